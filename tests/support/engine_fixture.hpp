#pragma once
// What the download engine's tests share: the names they use unqualified, matchers for the
// mirror's faults, a download whose every status is recorded, and a fixture that runs whole
// downloads against its own mirror into its own temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/zelvora_download.hpp"
#include "circuit_breaker/circuit_breaker.hpp"
#include "downloader/handle.hpp"
#include "downloader/status.hpp"
#include "platform/runtime.hpp"
#include "support/download_harness.hpp"
#include "support/test_mirror.hpp"

namespace zelvora::test {

// A test file takes these with `using namespace zelvora::test::engine_names;`.
namespace engine_names {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zelvora;
using namespace zelvora::test;
using circuit_breaker::CIRCUIT_BREAKER;
using downloader::DownloadMethod;
using downloader::DownloadStatus;
using downloader::PhaseKind;
}  // namespace engine_names

// The next `times` requests (none: all of them) of `method` (none: any) with exactly `range`.
When requests_of(std::optional<std::string> method, std::optional<std::string> range = {},
                 std::optional<size_t> times = {});
When gets(std::optional<std::string> range = {}, std::optional<size_t> times = {});

// A closed breaker, retry waits of a millisecond a "second", and a shared client whose read
// time-out is short enough for the stall tests and long enough for a loaded machine.
void set_up_engine_for_tests();

// A running download whose every published status is recorded. It stays where it was made: the
// recorder reads the handle's receiver in place.
class RecordedDownload {
  public:
    RecordedDownload(const platform::RuntimeHandle& runtime, api::ZelvoraDownload record,
                     const std::filesystem::path& dir,
                     downloader::DownloadMethod method = downloader::DownloadMethod::Http,
                     bool start_anew = false);
    RecordedDownload(const RecordedDownload&) = delete;
    RecordedDownload& operator=(const RecordedDownload&) = delete;

    const downloader::DownloadHandle& handle() const { return handle_; }
    std::vector<downloader::DownloadStatus> statuses() const { return recorder_->statuses(); }

  private:
    std::shared_ptr<StatusRecorder> recorder_;
    downloader::DownloadHandle handle_;
};

// Whole downloads of `file_name` at `mirror_path` on mirror_ into dir_, one at a time.
class DownloadFixture : public ::testing::Test {
  protected:
    DownloadFixture(std::string_view dir_label, std::string file_name,
                    std::string mirror_path = "/file.bin");

    void SetUp() override;
    void TearDown() override;

    // Starts the download and records every status it publishes.
    void start(api::ZelvoraDownload record,
               downloader::DownloadMethod method = downloader::DownloadMethod::Http);
    void start_in(const std::filesystem::path& dir, api::ZelvoraDownload record,
                  downloader::DownloadMethod method = downloader::DownloadMethod::Http,
                  bool start_anew = false);
    // Waits for the download task's end (its status channel closes) and returns what it published.
    std::vector<downloader::DownloadStatus> finish();
    std::vector<downloader::DownloadStatus> download(api::ZelvoraDownload record);
    std::vector<downloader::DownloadStatus> download() { return download(record()); }

    // The started download's handle, and what it has published so far.
    const downloader::DownloadHandle& handle() const { return started_.value().handle(); }
    std::vector<downloader::DownloadStatus> published() const {
        return started_.value().statuses();
    }

    api::ZelvoraDownload record(int64_t size = 0) const { return record(mirror_path_, size); }
    api::ZelvoraDownload record(std::string_view path, int64_t size = 0) const;
    std::filesystem::path target() const { return dir_ / file_name_; }

    TestMirror mirror_;
    TempDir dir_;
    std::unique_ptr<platform::Runtime> runtime_;

  private:
    std::string file_name_;
    std::string mirror_path_;
    std::optional<RecordedDownload> started_;
};

}  // namespace zelvora::test
