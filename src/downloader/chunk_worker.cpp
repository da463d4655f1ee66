#include "downloader/chunk_worker.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "api/shared_client.hpp"
#include "circuit_breaker/circuit_breaker.hpp"
#include "downloader/detail/pool_job.hpp"
#include "platform/file.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"

namespace zelvora::downloader {

struct PartFile {
    explicit PartFile(platform::File opened) : file(std::move(opened)) {}

    std::mutex mutex;
    platform::File file;
};

namespace {

namespace http = platform::http;
using circuit_breaker::CIRCUIT_BREAKER;
using platform::Clock;
using platform::IoError;

constexpr std::string_view TARGET = log::target::CHUNK_WORKER;

std::unexpected<DownloadError> fail(DownloadError e) {
    return std::unexpected(std::move(e));
}

void send_report(platform::Sender<ChunkReport>& progress, uint64_t index, uint64_t received,
                 uint64_t withdrawn = 0) {
    // Never waits for room: a lost report only makes the displayed count lag behind the disk.
    (void)progress.try_send(ChunkReport{index, received, withdrawn});
}

// What one pass of the chunk loop ended with, when it did not end the task with an error.
enum class PassEnd { Complete, Resumed };

struct Pass {
    ChunkWorkerArgs& args;
    uint64_t length;
    uint64_t already;
};

// Sends the ranged GET and waits for its head, raced against the token. The breaker is told
// exactly about the requests that were sent and not abandoned.
[[nodiscard]] std::expected<http::Response, DownloadError> request_range(const Pass& pass) {
    ChunkWorkerArgs& a = pass.args;
    const auto connect_cancelled = [&] {
        log::debug(TARGET, "chunk{}  cancelled during connect", a.index);
        return fail(DownloadError::cancelled());
    };
    if (a.cancel_token.is_cancelled()) {
        return connect_cancelled();
    }
    auto& breaker = CIRCUIT_BREAKER();
    if (!breaker.allow_request()) {
        return fail(DownloadError::circuit_open());
    }
    const api::SharedClient client = api::shared_client();
    if (!client) {
        // Nothing was sent, so the mirror is not to blame.
        return fail(DownloadError::network(client.error().text()));
    }
    http::Request request{
        .method = http::Method::Get,
        .url = a.uri,
        .headers = {{"Range", fmt::format("bytes={}-{}", a.start + pass.already, a.end)}},
    };
    auto response = (*client)->send(request, &a.cancel_token);
    if (!response) {
        const http::Error& e = response.error();
        if (e.is_cancelled()) {
            return connect_cancelled();
        }
        if (e.kind() != http::ErrorKind::Builder) {
            breaker.record_failure();
        }
        return fail(DownloadError::network(e.text()));
    }
    // A head that arrived together with the cancellation loses to it.
    if (a.cancel_token.is_cancelled()) {
        return connect_cancelled();
    }
    if (auto status_error = response->error_for_status()) {
        breaker.record_failure();
        return fail(DownloadError::network(status_error->text()));
    }
    breaker.record_success();
    return std::move(*response);
}

bool covers_whole_file(const ChunkWorkerArgs& a) {
    return a.start == 0 && a.end + 1 == a.total;
}

// An answer is taken only when its body is the asked range (206) or the whole file (200): any
// other body would end up in the part file as if it were the chunk's bytes. A 206 of a file of
// another size than planned contradicts the plan, and the joined file would have the wrong length.
std::optional<std::string> refusal(const Pass& pass, const http::Response& response) {
    const ChunkWorkerArgs& a = pass.args;
    const long status = response.status();
    const std::string url = http::url_for_display(a.uri);
    if (status == 206) {
        const auto value = response.header("content-range");
        const auto range = value ? http::parse_content_range(*value) : std::nullopt;
        if (!range || range->first != a.start + pass.already) {
            return fmt::format(
                "refused partial answer with Content-Range \"{}\" to the range bytes={}-{} for "
                "url ({})",
                value.value_or(""), a.start + pass.already, a.end, url);
        }
        if (range->total && *range->total != a.total) {
            return fmt::format(
                "refused partial answer for a file of {} bytes where {} bytes were planned "
                "(Content-Range \"{}\") for url ({})",
                *range->total, a.total, *value, url);
        }
        return std::nullopt;
    }
    if (status == 200) {
        const auto length = response.content_length();
        if (!length) {
            // The plan came from a mirror that said it serves ranges: reading the whole file for
            // one chunk of it would fetch the file once per chunk.
            if (!covers_whole_file(a)) {
                return fmt::format(
                    "refused whole-file answer of unknown length to the range bytes={}-{} for url "
                    "({})",
                    a.start + pass.already, a.end, url);
            }
            return std::nullopt;
        }
        if (*length == a.total) {
            return std::nullopt;
        }
        return fmt::format(
            "refused whole-file answer of {} bytes for a file of {} bytes for url ({})", *length,
            a.total, url);
    }
    return fmt::format("refused answer with status {} to a range request for url ({})", status,
                       url);
}

// Takes the part file back to `length` bytes. A file that cannot be cut goes altogether, so that
// no later pass resumes after bytes that are not the range's.
[[nodiscard]] std::expected<void, IoError> cut_part_file(PartFile& part, uint64_t length) {
    std::lock_guard lock(part.mutex);
    auto cut = part.file.truncate(length);
    if (!cut) {
        // The cut's error is the one reported, whatever the removal ends with.
        (void)platform::remove_file(part.file.path());
    }
    return cut;
}

[[nodiscard]] std::expected<void, DownloadError> cut_on_pool(const SharedPartFile& part,
                                                             uint64_t length) {
    return run_pool_job([part, length] { return cut_part_file(*part, length); }, write_panic_error);
}

// The part file read back from its start, one batch after the other, to be compared with an
// answer that brings its bytes again.
struct PartReadBack {
    std::filesystem::path path;
    platform::File file;  // opened by the first batch
};

constexpr size_t READ_BACK_BATCH = FLUSH_THRESHOLD;

// The next `length` bytes of the part file; fewer only at its end. A job for the blocking pool.
[[nodiscard]] std::expected<std::vector<uint8_t>, IoError> read_back_batch(PartReadBack& back,
                                                                           size_t length) {
    if (!back.file) {
        auto opened = platform::open_file(back.path, platform::OpenMode::Read);
        if (!opened) {
            return std::unexpected(std::move(opened.error()));
        }
        back.file = std::move(*opened);
    }
    std::vector<uint8_t> batch(length);
    size_t filled = 0;
    while (filled < length) {
        auto n = back.file.read(std::span(batch).subspan(filled));
        if (!n) {
            return std::unexpected(std::move(n.error()));
        }
        if (*n == 0) {
            break;
        }
        filled += *n;
    }
    batch.resize(filled);
    return batch;
}

[[nodiscard]] std::expected<SharedPartFile, DownloadError> open_on_pool(
    const std::filesystem::path& path, bool append) {
    return run_pool_job([path, append] { return open_part_file(path, append); },
                        chunk_open_panic_error);
}

// After the chunk's last byte the body should be at its end; one short look lets a body that
// is complete finish, so that its connection goes back to the pool instead of being closed.
void let_finished_body_end(http::Response& response, const platform::CancellationToken& token) {
    (void)response.next_piece(&token, PAUSE_POLL_INTERVAL);
}

[[nodiscard]] std::expected<PassEnd, DownloadError> run_pass(const Pass& pass) {
    ChunkWorkerArgs& a = pass.args;
    auto response = request_range(pass);
    if (!response) {
        return fail(std::move(response.error()));
    }
    if (auto refused = refusal(pass, *response)) {
        return fail(DownloadError::network(std::move(*refused)));
    }
    // A 200 is the file from its first byte. Only the chunk's own bytes are kept,
    // and reading stops at the chunk's last byte, also when a 206 body runs longer than asked.
    const bool whole_file = response->status() != 206;
    uint64_t skip = whole_file ? a.start : 0;
    // The bytes of a 200 that the part file holds already are compared with it, not trusted: a
    // crash may have left bytes of an answer that never proved to be the file.
    uint64_t compare_left = whole_file ? pass.already : 0;
    uint64_t compared = 0;
    // A 200 of unknown length is the file only when its body ends right after the planned last
    // byte; that byte waits here until the end is seen, so that the part file is never complete
    // before.
    const bool unconfirmed = whole_file && !response->content_length();
    std::optional<uint8_t> held_last_byte;
    uint64_t remaining = pass.length - pass.already;

    auto opened = open_on_pool(a.part_path, pass.already > 0);
    if (!opened) {
        return fail(std::move(opened.error()));
    }
    const SharedPartFile part_file = std::move(*opened);

    std::vector<uint8_t> buffer;
    buffer.reserve(READ_BUFFER_CAPACITY);
    uint64_t unreported_bytes = 0;
    // What the chunk's count holds: the part file's bytes when the pass began and what this
    // pass's reports added, so that all of it can be taken back.
    uint64_t counted = pass.already;
    Clock::time_point last_report = Clock::now();
    std::shared_ptr<PartReadBack> read_back;
    std::vector<uint8_t> batch;
    size_t batch_used = 0;

    const auto report = [&](uint64_t received, uint64_t withdrawn = 0) {
        send_report(a.progress, a.index, received, withdrawn);
        counted = counted + received > withdrawn ? counted + received - withdrawn : 0;
    };
    // When a write fails, the buffer's bytes that earlier reports counted are taken back, so
    // that only bytes on disk count as progress.
    const auto write_buffer = [&] [[nodiscard]] () -> std::expected<void, DownloadError> {
        const uint64_t buffered = buffer.size();
        auto w = write_part_buffer(std::move(buffer), part_file);
        buffer = std::vector<uint8_t>();
        if (!w) {
            report(unreported_bytes, buffered);
            unreported_bytes = 0;
        }
        return w;
    };
    const auto write_and_report = [&] [[nodiscard]] () -> std::expected<void, DownloadError> {
        if (auto w = write_buffer(); !w) {
            return w;
        }
        report(unreported_bytes);
        unreported_bytes = 0;
        return {};
    };
    const auto body_failed =
        [&] [[nodiscard]] (const http::Error& e) -> std::expected<PassEnd, DownloadError> {
        log::warn(TARGET, "chunk{}  stream error: {}", a.index, e.text());
        // What arrived is kept for the next attempt; a failed write of it does not replace the
        // broken body, which a retry may mend.
        (void)write_and_report();
        return fail(DownloadError::network(e.text()));
    };
    // From byte `at` on, the part file's bytes give way to this answer's; the count loses them.
    const auto write_anew_from =
        [&] [[nodiscard]] (uint64_t at) -> std::expected<void, DownloadError> {
        compare_left = 0;
        remaining = pass.length - at;
        read_back.reset();
        batch = std::vector<uint8_t>();
        auto cut = cut_on_pool(part_file, at);
        // A file that could not be cut is gone.
        report(0, cut ? counted - at : counted);
        return cut;
    };
    // Compares the front of `data` with the part file and drops what is equal.
    const auto compare = [&] [[nodiscard]] (std::span<const uint8_t> &
                                            data) -> std::expected<void, DownloadError> {
        while (compare_left > 0 && !data.empty()) {
            if (batch_used == batch.size()) {
                if (!read_back) {
                    read_back = std::make_shared<PartReadBack>(PartReadBack{a.part_path, {}});
                }
                auto read = run_pool_job(
                    [back = read_back, n = std::min<uint64_t>(READ_BACK_BATCH, compare_left)] {
                        return read_back_batch(*back, static_cast<size_t>(n));
                    },
                    write_panic_error);
                if (!read || read->empty()) {
                    log::warn(TARGET,
                              "chunk{}  part file cannot be read back ({}); written anew "
                              "from byte {}",
                              a.index, read ? "shorter than measured" : read.error().text(),
                              compared);
                    return write_anew_from(compared);
                }
                batch = std::move(*read);
                batch_used = 0;
            }
            const size_t n = std::min(data.size(), batch.size() - batch_used);
            const auto batch_at = batch.begin() + static_cast<std::ptrdiff_t>(batch_used);
            const size_t same = static_cast<size_t>(
                std::mismatch(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n), batch_at)
                    .first -
                data.begin());
            compared += same;
            compare_left -= same;
            batch_used += same;
            data = data.subspan(same);
            if (same < n) {
                log::warn(TARGET,
                          "chunk{}  part file differs from the answer at byte {}; written "
                          "anew from there",
                          a.index, compared);
                return write_anew_from(compared);
            }
        }
        if (compare_left == 0 && read_back) {
            read_back.reset();
            batch = std::vector<uint8_t>();
        }
        return {};
    };
    // A body that goes on past the planned last byte is not the planned file: nothing of it
    // stays, nor what the part file held, which either matched it or came from it.
    const auto refuse_longer = [&] [[nodiscard]] () -> std::expected<PassEnd, DownloadError> {
        buffer = std::vector<uint8_t>();
        unreported_bytes = 0;
        auto cut = cut_on_pool(part_file, 0);
        report(0, counted);
        if (!cut) {
            return fail(std::move(cut.error()));
        }
        return fail(DownloadError::network(
            fmt::format("refused whole-file answer longer than the planned {} bytes for url ({})",
                        a.total, http::url_for_display(a.uri))));
    };

    for (;;) {
        if (a.paused->load(std::memory_order_relaxed)) {
            if (auto w = write_and_report(); !w) {
                return fail(std::move(w.error()));
            }
            // The response stays open during the wait; the next pass asks for the rest anew.
            if (auto p = wait_while_paused(a.index, *a.paused, *a.resume_notify, a.cancel_token);
                !p) {
                return fail(std::move(p.error()));
            }
            return PassEnd::Resumed;
        }

        http::BodyEvent event = response->next_piece(&a.cancel_token, PAUSE_POLL_INTERVAL);
        switch (event.kind) {
            case http::BodyEventKind::Cancelled:
                log::debug(TARGET, "chunk{}  cancelled", a.index);
                report(unreported_bytes);
                return fail(DownloadError::cancelled());
            case http::BodyEventKind::Tick:
                continue;
            case http::BodyEventKind::Failed:
                return body_failed(event.error.value_or(http::Error::body()));
            case http::BodyEventKind::End:
                if (held_last_byte) {
                    buffer.push_back(*held_last_byte);
                    ++unreported_bytes;
                    if (auto w = write_and_report(); !w) {
                        return fail(std::move(w.error()));
                    }
                    return PassEnd::Complete;
                }
                // Reading stops at the chunk's last byte, so an end seen here is a short body.
                return body_failed(http::Error::body());
            case http::BodyEventKind::Data:
                break;
        }

        std::span<const uint8_t> data = event.data;
        const size_t dropped = static_cast<size_t>(std::min<uint64_t>(skip, data.size()));
        skip -= dropped;
        data = data.subspan(dropped);
        if (auto c = compare(data); !c) {
            return fail(std::move(c.error()));
        }
        if (data.empty()) {
            continue;
        }
        if (unconfirmed) {
            if (held_last_byte || data.size() > remaining) {
                return refuse_longer();
            }
            if (data.size() == remaining) {
                held_last_byte = data.back();
                data = data.first(data.size() - 1);
            }
        } else if (data.size() > remaining) {
            data = data.first(static_cast<size_t>(remaining));
        }
        buffer.insert(buffer.end(), data.begin(), data.end());
        unreported_bytes += data.size();
        remaining -= data.size();
        if (remaining == 0) {
            if (auto w = write_and_report(); !w) {
                return fail(std::move(w.error()));
            }
            let_finished_body_end(*response, a.cancel_token);
            return PassEnd::Complete;
        }
        if (buffer.size() >= FLUSH_THRESHOLD) {
            if (auto w = write_buffer(); !w) {
                return fail(std::move(w.error()));
            }
            buffer.reserve(READ_BUFFER_CAPACITY);
        }
        const Clock::time_point now = Clock::now();
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_report) >=
            PROGRESS_INTERVAL) {
            report(unreported_bytes);
            unreported_bytes = 0;
            last_report = now;
        }
    }
}

}  // namespace

uint64_t part_file_resume_size(const std::filesystem::path& path, uint64_t chunk_length) {
    auto joined = platform::join_blocking([path] { return platform::file_size(path).value_or(0); });
    if (!joined) {
        return 0;
    }
    // Longer than its chunk: the file does not hold this range and is started anew.
    return *joined > chunk_length ? 0 : *joined;
}

std::expected<void, DownloadError> run_chunk_worker(ChunkWorkerArgs args) {
    const uint64_t length = args.end - args.start + 1;
    for (;;) {
        if (auto p =
                wait_while_paused(args.index, *args.paused, *args.resume_notify, args.cancel_token);
            !p) {
            return p;
        }
        if (args.cancel_token.is_cancelled()) {
            return fail(DownloadError::cancelled());
        }
        const uint64_t already = part_file_resume_size(args.part_path, length);
        if (already == length) {
            return {};
        }
        log::debug(TARGET, "chunk{}  connect  range={}-{}  already={}", args.index,
                   args.start + already, args.end, already);
        auto pass = run_pass(Pass{args, length, already});
        if (!pass) {
            return fail(std::move(pass.error()));
        }
        if (*pass == PassEnd::Complete) {
            return {};
        }
    }
}

std::expected<void, DownloadError> wait_while_paused(uint64_t index,
                                                     const std::atomic<bool>& paused,
                                                     platform::Notify& resume_notify,
                                                     const platform::CancellationToken& token) {
    if (!paused.load(std::memory_order_relaxed)) {
        return {};
    }
    for (;;) {
        log::debug(TARGET, "chunk{} paused; waiting for resume/cancel", index);
        platform::CancelledEvent cancelled(token);
        platform::NotifiedEvent notified(resume_notify);
        platform::TimerEvent tick(PAUSE_POLL_INTERVAL);
        if (platform::wait_first({&cancelled, &notified, &tick}) == 0) {
            log::debug(TARGET, "chunk{} cancelled while paused", index);
            return fail(DownloadError::cancelled());
        }
        if (!paused.load(std::memory_order_relaxed)) {
            return {};
        }
    }
}

std::expected<SharedPartFile, IoError> open_part_file(const std::filesystem::path& path,
                                                      bool append) {
    return platform::transform(
        platform::open_file(
            path, append ? platform::OpenMode::Append : platform::OpenMode::CreateTruncate),
        [](platform::File&& file) { return std::make_shared<PartFile>(std::move(file)); });
}

std::expected<void, IoError> write_chunk_buffer(std::vector<uint8_t> buffer,
                                                SharedPartFile part_file) {
    std::lock_guard lock(part_file->mutex);
    return part_file->file.write_all(buffer);
}

std::expected<void, DownloadError> write_part_buffer(std::vector<uint8_t> buffer,
                                                     const SharedPartFile& part_file) {
    if (buffer.empty()) {
        return {};
    }
    return run_pool_job(
        [buffer = std::move(buffer), part_file]() mutable {
            return write_chunk_buffer(std::move(buffer), std::move(part_file));
        },
        write_panic_error);
}

DownloadError chunk_open_panic_error(const platform::JoinError& e) {
    return DownloadError::other(fmt::format("chunk open panicked: {}", e.description));
}

DownloadError write_panic_error(const platform::JoinError& e) {
    return DownloadError::other(fmt::format("write thread panicked: {}", e.description));
}

}  // namespace zelvora::downloader
