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

// Compares the bytes of an answer with those the part file holds already, reading the file back
// from its start on the blocking pool, one batch after the other.
class PartFileComparison {
  public:
    PartFileComparison(uint64_t index, std::filesystem::path path, uint64_t length)
        : index_(index), back_{std::move(path), {}}, left_(length) {}

    bool done() const { return left_ == 0; }
    // The part file's bytes found equal so far.
    uint64_t position() const { return position_; }

    // Drops the front of `data` that equals the part file's next bytes. False when a byte
    // differs, or the part file cannot be read there: from position() on it does not hold this
    // answer's bytes, and the comparison is over.
    [[nodiscard]] bool match(std::span<const uint8_t>& data) {
        while (left_ > 0 && !data.empty()) {
            if (used_ == batch_.size() && !read_batch()) {
                return false;
            }
            const size_t n = std::min(data.size(), batch_.size() - used_);
            const auto data_end = data.begin() + static_cast<std::ptrdiff_t>(n);
            const auto batch_at = batch_.begin() + static_cast<std::ptrdiff_t>(used_);
            const auto same = static_cast<size_t>(
                std::mismatch(data.begin(), data_end, batch_at).first - data.begin());
            position_ += same;
            left_ -= same;
            used_ += same;
            data = data.subspan(same);
            if (same < n) {
                log::warn(TARGET,
                          "chunk{}  part file differs from the answer at byte {}; written anew "
                          "from there",
                          index_, position_);
                stop();
                return false;
            }
        }
        if (left_ == 0) {
            stop();
        }
        return true;
    }

  private:
    [[nodiscard]] bool read_batch() {
        auto read = run_pool_job(
            [back = &back_, n = static_cast<size_t>(std::min<uint64_t>(READ_BACK_BATCH, left_))] {
                return read_back_batch(*back, n);
            },
            write_panic_error);
        if (!read || read->empty()) {
            log::warn(TARGET,
                      "chunk{}  part file cannot be read back ({}); written anew from byte {}",
                      index_, read ? "shorter than measured" : read.error().text(), position_);
            stop();
            return false;
        }
        batch_ = std::move(*read);
        used_ = 0;
        return true;
    }

    // Releases the file and the batch.
    void stop() {
        left_ = 0;
        back_.file = platform::File();
        batch_ = std::vector<uint8_t>();
        used_ = 0;
    }

    uint64_t index_;
    PartReadBack back_;
    uint64_t left_;
    uint64_t position_ = 0;
    std::vector<uint8_t> batch_;
    size_t used_ = 0;
};

// What ended a pass, or none while it reads on.
using PassOutcome = std::optional<std::expected<PassEnd, DownloadError>>;

// One pass of the chunk loop: one request, and its answer's body appended to the part file
// through the buffer, with the progress counted as it goes.
class ChunkPass {
  public:
    explicit ChunkPass(const Pass& pass)
        : pass_(pass),
          a_(pass.args),
          remaining_(pass.length - pass.already),
          counted_(pass.already),
          comparison_(pass.args.index, pass.args.part_path, 0) {}

    [[nodiscard]] std::expected<PassEnd, DownloadError> run() {
        if (auto started = start(); !started) {
            return fail(std::move(started.error()));
        }
        for (;;) {
            if (a_.paused->load(std::memory_order_relaxed)) {
                return pause();
            }
            http::BodyEvent event = response_->next_piece(&a_.cancel_token, PAUSE_POLL_INTERVAL);
            switch (event.kind) {
                case http::BodyEventKind::Cancelled:
                    return cancelled();
                case http::BodyEventKind::Tick:
                    continue;
                case http::BodyEventKind::Failed:
                    return body_failed(event.error.value_or(http::Error::body()));
                case http::BodyEventKind::End:
                    return body_ended();
                case http::BodyEventKind::Data:
                    if (PassOutcome ended = take(event.data)) {
                        return std::move(*ended);
                    }
                    continue;
            }
        }
    }

  private:
    // The request, the check of its answer and the part file to append to.
    [[nodiscard]] std::expected<void, DownloadError> start() {
        auto response = request_range(pass_);
        if (!response) {
            return fail(std::move(response.error()));
        }
        if (auto refused = refusal(pass_, *response)) {
            return fail(DownloadError::network(std::move(*refused)));
        }
        // A 200 is the file from its first byte. Only the chunk's own bytes are kept, and
        // reading stops at the chunk's last byte, also when a 206 body runs longer than asked.
        const bool whole_file = response->status() != 206;
        if (whole_file) {
            skip_ = a_.start;
            // The bytes that the part file holds already are compared with it, not trusted: a
            // crash may have left bytes of an answer that never proved to be the file.
            comparison_ = PartFileComparison(a_.index, a_.part_path, pass_.already);
            // A 200 of unknown length is the file only when its body ends right after the
            // planned last byte; that byte waits until the end is seen, so that the part file is
            // never complete before.
            unconfirmed_ = !response->content_length();
        }
        response_ = std::move(*response);
        auto opened = open_on_pool(a_.part_path, pass_.already > 0);
        if (!opened) {
            return fail(std::move(opened.error()));
        }
        part_file_ = std::move(*opened);
        buffer_.reserve(READ_BUFFER_CAPACITY);
        last_report_ = Clock::now();
        return {};
    }

    // One piece of the body.
    [[nodiscard]] PassOutcome take(std::span<const uint8_t> data) {
        const size_t dropped = static_cast<size_t>(std::min<uint64_t>(skip_, data.size()));
        skip_ -= dropped;
        data = data.subspan(dropped);
        if (!comparison_.done() && !comparison_.match(data)) {
            if (auto w = write_anew_from(comparison_.position()); !w) {
                return fail(std::move(w.error()));
            }
        }
        if (data.empty()) {
            return std::nullopt;
        }
        if (unconfirmed_) {
            if (held_last_byte_ || data.size() > remaining_) {
                return refuse_longer();
            }
            if (data.size() == remaining_) {
                held_last_byte_ = data.back();
                data = data.first(data.size() - 1);
            }
        } else if (data.size() > remaining_) {
            data = data.first(static_cast<size_t>(remaining_));
        }
        buffer_.insert(buffer_.end(), data.begin(), data.end());
        unreported_bytes_ += data.size();
        remaining_ -= data.size();
        if (remaining_ == 0) {
            if (auto w = write_and_report(); !w) {
                return fail(std::move(w.error()));
            }
            let_finished_body_end(*response_, a_.cancel_token);
            return PassEnd::Complete;
        }
        if (buffer_.size() >= FLUSH_THRESHOLD) {
            if (auto w = write_buffer(); !w) {
                return fail(std::move(w.error()));
            }
            buffer_.reserve(READ_BUFFER_CAPACITY);
        }
        report_when_due();
        return std::nullopt;
    }

    // The response stays open during the wait; the next pass asks for the rest anew.
    [[nodiscard]] std::expected<PassEnd, DownloadError> pause() {
        if (auto w = write_and_report(); !w) {
            return fail(std::move(w.error()));
        }
        if (auto p = wait_while_paused(a_.index, *a_.paused, *a_.resume_notify, a_.cancel_token);
            !p) {
            return fail(std::move(p.error()));
        }
        return PassEnd::Resumed;
    }

    [[nodiscard]] std::expected<PassEnd, DownloadError> cancelled() {
        log::debug(TARGET, "chunk{}  cancelled", a_.index);
        report(unreported_bytes_);
        return fail(DownloadError::cancelled());
    }

    [[nodiscard]] std::expected<PassEnd, DownloadError> body_ended() {
        if (!held_last_byte_) {
            // Reading stops at the chunk's last byte, so an end seen here is a short body.
            return body_failed(http::Error::body());
        }
        buffer_.push_back(*held_last_byte_);
        ++unreported_bytes_;
        if (auto w = write_and_report(); !w) {
            return fail(std::move(w.error()));
        }
        return PassEnd::Complete;
    }

    [[nodiscard]] std::expected<PassEnd, DownloadError> body_failed(const http::Error& e) {
        log::warn(TARGET, "chunk{}  stream error: {}", a_.index, e.text());
        // What arrived is kept for the next attempt; a failed write of it does not replace the
        // broken body, which a retry may mend.
        (void)write_and_report();
        return fail(DownloadError::network(e.text()));
    }

    // A body that goes on past the planned last byte is not the planned file: nothing of it
    // stays, nor what the part file held, which either matched it or came from it.
    [[nodiscard]] std::expected<PassEnd, DownloadError> refuse_longer() {
        buffer_ = std::vector<uint8_t>();
        unreported_bytes_ = 0;
        auto cut = cut_on_pool(part_file_, 0);
        report(0, counted_);
        if (!cut) {
            return fail(std::move(cut.error()));
        }
        return fail(DownloadError::network(
            fmt::format("refused whole-file answer longer than the planned {} bytes for url ({})",
                        a_.total, http::url_for_display(a_.uri))));
    }

    // From byte `at` on, the part file's bytes give way to this answer's; the count loses them.
    [[nodiscard]] std::expected<void, DownloadError> write_anew_from(uint64_t at) {
        remaining_ = pass_.length - at;
        auto cut = cut_on_pool(part_file_, at);
        // A file that could not be cut is gone.
        report(0, cut ? counted_ - at : counted_);
        return cut;
    }

    void report(uint64_t received, uint64_t withdrawn = 0) {
        send_report(a_.progress, a_.index, received, withdrawn);
        counted_ = counted_ + received > withdrawn ? counted_ + received - withdrawn : 0;
    }

    // The counter and the time restart whether or not the report could be queued.
    void report_when_due() {
        const Clock::time_point now = Clock::now();
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - last_report_) >=
            PROGRESS_INTERVAL) {
            report(unreported_bytes_);
            unreported_bytes_ = 0;
            last_report_ = now;
        }
    }

    // When a write fails, the buffer's bytes that earlier reports counted are taken back, so
    // that only bytes on disk count as progress.
    [[nodiscard]] std::expected<void, DownloadError> write_buffer() {
        const uint64_t buffered = buffer_.size();
        auto w = write_part_buffer(std::move(buffer_), part_file_);
        buffer_ = std::vector<uint8_t>();
        if (!w) {
            report(unreported_bytes_, buffered);
            unreported_bytes_ = 0;
        }
        return w;
    }

    [[nodiscard]] std::expected<void, DownloadError> write_and_report() {
        if (auto w = write_buffer(); !w) {
            return w;
        }
        report(unreported_bytes_);
        unreported_bytes_ = 0;
        return {};
    }

    const Pass pass_;
    ChunkWorkerArgs& a_;
    std::optional<http::Response> response_;
    SharedPartFile part_file_;
    // Received bytes not yet handed to a write job.
    std::vector<uint8_t> buffer_;
    // Bytes of the body still to come for the chunk, a held last byte included.
    uint64_t remaining_;
    // Bytes of a 200 before the chunk's range.
    uint64_t skip_ = 0;
    uint64_t unreported_bytes_ = 0;
    // What the chunk's count holds: the part file's bytes when the pass began and what this
    // pass's reports added, so that all of it can be taken back.
    uint64_t counted_;
    Clock::time_point last_report_;
    PartFileComparison comparison_;
    bool unconfirmed_ = false;
    std::optional<uint8_t> held_last_byte_;
};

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
        const Pass plan{args, length, already};
        auto pass = ChunkPass(plan).run();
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
