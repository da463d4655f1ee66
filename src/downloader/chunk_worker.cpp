#include "downloader/chunk_worker.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "api/shared_client.hpp"
#include "circuit_breaker/circuit_breaker.hpp"
#include "downloader/pool_job.hpp"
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

// The text the HTTP client gives a body that ends early; a short answer is treated the same way.
constexpr std::string_view SHORT_BODY_TEXT = "error decoding response body";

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
std::expected<http::Response, DownloadError> request_range(const Pass& pass) {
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

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uint64_t> decimal(std::string_view text) {
    uint64_t value = 0;
    if (!all_digits(text)) {
        return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// The first byte of a well-formed "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"), or none.
std::optional<uint64_t> content_range_first(std::string_view value) {
    value = trimmed(value);
    constexpr std::string_view UNIT = "bytes";
    if (value.size() <= UNIT.size() ||
        !std::equal(UNIT.begin(), UNIT.end(), value.begin(), [](char u, char c) {
            return u == (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        })) {
        return std::nullopt;
    }
    value.remove_prefix(UNIT.size());
    if (value.front() != ' ' && value.front() != '\t') {
        return std::nullopt;
    }
    value = trimmed(value);
    const size_t dash = value.find('-');
    const size_t slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return std::nullopt;
    }
    const auto first = decimal(value.substr(0, dash));
    const auto last = decimal(value.substr(dash + 1, slash - dash - 1));
    const std::string_view total = value.substr(slash + 1);
    if (!first || !last || *last < *first) {
        return std::nullopt;
    }
    if (total != "*") {
        const auto complete = decimal(total);
        if (!complete || *last >= *complete) {
            return std::nullopt;
        }
    }
    return first;
}

// An answer is taken only when its body is the asked range (206) or the whole file (200): any
// other body would end up in the part file as if it were the chunk's bytes.
std::optional<std::string> refusal(const Pass& pass, const http::Response& response) {
    const ChunkWorkerArgs& a = pass.args;
    const long status = response.status();
    if (status == 206) {
        const auto range = response.header("content-range");
        const auto first = range ? content_range_first(*range) : std::nullopt;
        if (first && *first == a.start + pass.already) {
            return std::nullopt;
        }
        return fmt::format(
            "refused partial answer with Content-Range \"{}\" to the range bytes={}-{} for url "
            "({})",
            range.value_or(""), a.start + pass.already, a.end, a.uri);
    }
    if (status == 200) {
        const auto length = response.content_length();
        if (!length || *length == a.total) {
            return std::nullopt;
        }
        return fmt::format(
            "refused whole-file answer of {} bytes for a file of {} bytes for url ({})", *length,
            a.total, a.uri);
    }
    return fmt::format("refused answer with status {} to a range request for url ({})", status,
                       a.uri);
}

std::expected<SharedPartFile, DownloadError> open_on_pool(const std::filesystem::path& path,
                                                          bool append) {
    return run_pool_job([path, append] { return open_part_file(path, append); },
                        chunk_open_panic_error);
}

// After the chunk's last byte the body should be at its end; one short look lets a body that
// is complete finish, so that its connection goes back to the pool instead of being closed.
void let_finished_body_end(http::Response& response, const platform::CancellationToken& token) {
    (void)response.next_piece(&token, PAUSE_POLL_INTERVAL);
}

std::expected<PassEnd, DownloadError> run_pass(const Pass& pass) {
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
    uint64_t skip = response->status() == 206 ? 0 : a.start + pass.already;
    uint64_t remaining = pass.length - pass.already;

    auto opened = open_on_pool(a.part_path, pass.already > 0);
    if (!opened) {
        return fail(std::move(opened.error()));
    }
    const SharedPartFile part_file = std::move(*opened);

    std::vector<uint8_t> buffer;
    buffer.reserve(READ_BUFFER_CAPACITY);
    uint64_t unreported_bytes = 0;
    Clock::time_point last_report = Clock::now();

    // When a write fails, the buffer's bytes that earlier reports counted are taken back, so
    // that only bytes on disk count as progress.
    const auto write_buffer = [&]() -> std::expected<void, DownloadError> {
        const uint64_t buffered = buffer.size();
        auto w = write_part_buffer(std::move(buffer), part_file);
        buffer = std::vector<uint8_t>();
        if (!w) {
            send_report(a.progress, a.index, unreported_bytes, buffered);
            unreported_bytes = 0;
        }
        return w;
    };
    const auto write_and_report = [&]() -> std::expected<void, DownloadError> {
        if (auto w = write_buffer(); !w) {
            return w;
        }
        send_report(a.progress, a.index, unreported_bytes);
        unreported_bytes = 0;
        return {};
    };
    const auto finish_body = [&]() -> std::expected<PassEnd, DownloadError> {
        if (auto w = write_and_report(); !w) {
            return fail(std::move(w.error()));
        }
        return PassEnd::Complete;
    };
    const auto body_failed = [&](const std::string& text) -> std::expected<PassEnd, DownloadError> {
        log::warn(TARGET, "chunk{}  stream error: {}", a.index, text);
        // What arrived is kept for the next attempt even when this write fails.
        (void)write_and_report();
        return fail(DownloadError::network(text));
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
                send_report(a.progress, a.index, unreported_bytes);
                return fail(DownloadError::cancelled());
            case http::BodyEventKind::Tick:
                continue;
            case http::BodyEventKind::Failed:
                return body_failed(event.error ? event.error->text()
                                               : std::string(SHORT_BODY_TEXT));
            case http::BodyEventKind::End:
                if (remaining > 0) {
                    return body_failed(std::string(SHORT_BODY_TEXT));
                }
                return finish_body();
            case http::BodyEventKind::Data:
                break;
        }

        std::span<const uint8_t> data = event.data;
        const size_t dropped = static_cast<size_t>(std::min<uint64_t>(skip, data.size()));
        skip -= dropped;
        data = data.subspan(dropped);
        if (data.empty()) {
            continue;
        }
        if (data.size() > remaining) {
            data = data.first(static_cast<size_t>(remaining));
        }
        buffer.insert(buffer.end(), data.begin(), data.end());
        unreported_bytes += data.size();
        remaining -= data.size();
        if (remaining == 0) {
            auto done = finish_body();
            if (done) {
                let_finished_body_end(*response, a.cancel_token);
            }
            return done;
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
            send_report(a.progress, a.index, unreported_bytes);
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
    auto file = platform::open_file(
        path, append ? platform::OpenMode::Append : platform::OpenMode::CreateTruncate);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    return std::make_shared<PartFile>(std::move(*file));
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
