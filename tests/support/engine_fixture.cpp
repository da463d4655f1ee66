/*
 * Engine test helpers: request matchers for the mirror, a one-call setup of the breaker, client
 * and retry timing, and a download fixture. Each fixture builds its own runtime in SetUp. A
 * download is started through RecordedDownload, which attaches a recorder to the handle's status
 * receiver. The download is cancelled in TearDown before its runtime is dropped.
 */
#include "support/engine_fixture.hpp"

#include <utility>

#include "downloader/downloader.hpp"
#include "downloader/retry.hpp"
#include "platform/repaint.hpp"
#include "support/wait_until.hpp"

namespace zelvora::test {

using namespace std::chrono_literals;

// Unset fields match any request; for example, `gets("bytes=0-99", 1)` matches only the next GET
// carrying that exact range.
When requests_of(std::optional<std::string> method, std::optional<std::string> range,
                 std::optional<size_t> times) {
    When when;
    when.method = std::move(method);
    when.range = std::move(range);
    when.times = times;
    return when;
}

When gets(std::optional<std::string> range, std::optional<size_t> times) {
    return requests_of("GET", std::move(range), times);
}

void set_up_engine_for_tests() {
    // The client setting takes effect only before the shared client's first use in the process.
    circuit_breaker::CIRCUIT_BREAKER().reset_for_testing();
    configure_client_for_tests(2s);
    downloader::set_retry_second_for_testing(1ms);
}

// `recorder_` is declared before `handle_`, so it already exists when its RepaintHandle is passed
// to spawn_download.
RecordedDownload::RecordedDownload(const platform::RuntimeHandle& runtime,
                                   api::ZelvoraDownload record, const std::filesystem::path& dir,
                                   downloader::DownloadMethod method, bool start_anew)
    : recorder_(std::make_shared<StatusRecorder>()),
      handle_(downloader::spawn_download(runtime, std::move(record), dir, method,
                                         platform::RepaintHandle(recorder_), start_anew)) {
    // Repaint requests made before this call wait inside the recorder; the recorder keeps a
    // pointer to this member, so the object must not move.
    recorder_->attach(&handle_.status_rx);
}

DownloadFixture::DownloadFixture(std::string_view dir_label, std::string file_name,
                                 std::string mirror_path)
    : dir_(dir_label), file_name_(std::move(file_name)), mirror_path_(std::move(mirror_path)) {}

void DownloadFixture::SetUp() {
    set_up_engine_for_tests();
    auto rt = platform::Runtime::build();
    ASSERT_TRUE(rt.has_value());
    runtime_ = std::move(*rt);
}

void DownloadFixture::TearDown() {
    // Cancels the running download first, and only then drops the runtime and the recorded
    // download.
    if (started_) {
        started_->handle().cancel();
    }
    runtime_.reset();
    started_.reset();
}

void DownloadFixture::start(api::ZelvoraDownload record, downloader::DownloadMethod method) {
    start_in(dir_.path(), std::move(record), method);
}

void DownloadFixture::start_in(const std::filesystem::path& dir, api::ZelvoraDownload record,
                               downloader::DownloadMethod method, bool start_anew) {
    // Emplacing replaces any earlier download, so the fixture records one download at a time.
    started_.emplace(runtime_->handle(), std::move(record), dir, method, start_anew);
}

std::vector<downloader::DownloadStatus> DownloadFixture::finish() {
    // On a timeout the expectation fails but the statuses published so far are still returned.
    EXPECT_TRUE(wait_until([&] { return handle().status_rx.is_closed(); }, 60s))
        << "the download did not end";
    return published();
}

std::vector<downloader::DownloadStatus> DownloadFixture::download(api::ZelvoraDownload record) {
    start(std::move(record));
    return finish();
}

api::ZelvoraDownload DownloadFixture::record(std::string_view path, int64_t size) const {
    return mirror_record(mirror_.url(path), file_name_, size);
}

}  // namespace zelvora::test
