// The chunk task against the test mirror, with real part files in a temporary folder.
#include "downloader/chunk_worker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "circuit_breaker/circuit_breaker.hpp"
#include "platform/file.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "support/download_harness.hpp"
#include "support/log_capture.hpp"
#include "support/test_mirror.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zelvora;
using circuit_breaker::BreakerState;
using circuit_breaker::CIRCUIT_BREAKER;
using downloader::ChunkReport;
using downloader::DownloadError;
using downloader::ErrorKind;
using zelvora::test::Fault;
using zelvora::test::FileContent;
using zelvora::test::TempDir;
using zelvora::test::TestMirror;
using zelvora::test::wait_until;
using zelvora::test::When;
const auto read_file = zelvora::test::read_whole_file;
const auto write_file = zelvora::test::write_whole_file;

using WorkerResult = std::expected<void, DownloadError>;
using WorkerHandle = platform::JoinHandle<WorkerResult>;

constexpr std::string_view TARGET = log::target::CHUNK_WORKER;
constexpr auto GENEROUS = 30s;

When gets(std::optional<size_t> times = std::nullopt) {
    When when;
    when.method = "GET";
    when.times = times;
    return when;
}

// A 200 to a Range request without a Content-Length: chunked, or ended by closing the
// connection. Without a body of its own it is the whole file.
Fault whole_file_of_unknown_length(std::optional<std::string> body, bool chunked) {
    Fault f;
    f.ignore_range = true;
    f.body = std::move(body);
    f.chunked = chunked;
    if (!chunked) {
        f.headers = {zelvora::test::header_removed("Content-Length")};
    }
    return f;
}

size_t count_of(const std::vector<std::string>& messages, std::string_view text) {
    return static_cast<size_t>(std::count(messages.begin(), messages.end(), text));
}

class ChunkWorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CIRCUIT_BREAKER().reset_for_testing();
        zelvora::test::configure_client_for_tests(60s);
        auto rt = platform::Runtime::build();
        ASSERT_TRUE(rt.has_value());
        runtime_ = std::move(*rt);
    }

    void TearDown() override {
        platform::set_file_fault_for_testing({});
        runtime_.reset();  // ends any task a failed test left waiting
    }

    // Starts one chunk task for the inclusive range of `path` on the mirror.
    WorkerHandle start(uint64_t start, uint64_t end, const fs::path& part,
                       size_t capacity = downloader::PROGRESS_CHANNEL_CAPACITY) {
        auto [tx, rx] = platform::bounded_channel<ChunkReport>(capacity);
        rx_.emplace(std::move(rx));
        downloader::ChunkWorkerArgs args{
            .index = index_,
            .uri = uri_.empty() ? mirror_.url("/file.bin") : uri_,
            .start = start,
            .end = end,
            .total = total_,
            .part_path = part,
            .progress = std::move(tx),
            .paused = paused_,
            .resume_notify = notify_,
            .cancel_token = token_,
        };
        return runtime_->handle().spawn([args = std::move(args)]() mutable {
            return downloader::run_chunk_worker(std::move(args));
        });
    }

    static WorkerResult join(WorkerHandle& handle) {
        platform::JoinEvent<WorkerResult> finished(handle);
        platform::TimerEvent limit(GENEROUS);
        if (platform::wait_first({&finished, &limit}) != 0) {
            ADD_FAILURE() << "the chunk task did not end";
            return std::unexpected(DownloadError::other("timed out"));
        }
        auto joined = handle.join();
        if (!joined) {
            ADD_FAILURE() << "the chunk task ended without a result: "
                          << joined.error().description;
            return std::unexpected(DownloadError::other(joined.error().description));
        }
        return *joined;
    }

    // Takes every report that is waiting and adds it to the running sum.
    uint64_t reported() {
        while (auto r = rx_->try_recv()) {
            EXPECT_EQ(r->index, index_);
            reported_ += r->received;
            EXPECT_LE(r->withdrawn, reported_);
            reported_ -= r->withdrawn;
        }
        return reported_;
    }

    fs::path part(std::string_view name = "file.bin.part0") const { return dir_ / name; }

    // For a fault that stalls after the head and again inside the body (below one piece of the
    // HTTP layer): lets the body go once the worker has taken the answer (its part file exists),
    // then waits until the socket holds nothing unread. The worker reads its socket only while it
    // waits for a piece and takes what a read brings at once, so it now holds every byte before
    // the stall.
    void hand_over_the_bytes_before_the_stall() {
        ASSERT_TRUE(mirror_.wait_for_stalls(1));
        ASSERT_TRUE(wait_until([&] { return fs::exists(part()); })) << "the answer is taken";
        mirror_.release_stalls();
        ASSERT_TRUE(mirror_.wait_for_stalls(2));
        ASSERT_TRUE(mirror_.wait_until_read()) << "the bytes before the stall arrive";
    }

    void resume() {
        paused_->store(false);
        notify_->notify_waiters();
    }

    // One case of the whole-file chunk: its part file holds the file's first `already` bytes
    // (none: no part file), every GET is answered by `fault`, and the count starts there.
    void resume_whole_file_case(const FileContent& content, uint64_t already, const Fault& fault) {
        fs::remove(part());
        if (already > 0) {
            write_file(part(), content.slice(0, already));
        }
        mirror_.clear_faults();
        mirror_.add_fault("/file.bin", fault, gets());
        reported_ = already;
    }

    TestMirror mirror_;
    TempDir scratch_{"chunk"};
    fs::path dir_ = scratch_.path();
    std::unique_ptr<platform::Runtime> runtime_;
    uint64_t index_ = 0;
    uint64_t total_ = 1000;  // what a whole-file answer must hold: the size of most test files
    std::string uri_;        // empty: the mirror's /file.bin
    downloader::PausedFlag paused_ = std::make_shared<std::atomic<bool>>(false);
    downloader::ResumeNotify notify_ = std::make_shared<platform::Notify>();
    platform::CancellationToken token_;
    std::optional<platform::Receiver<ChunkReport>> rx_;
    uint64_t reported_ = 0;
};

TEST_F(ChunkWorkerTest, CompleteOrEmptyChunkEndsWithoutRequestOrFileChange) {
    const FileContent content = FileContent::generated(1000, 1);
    mirror_.add_file("/file.bin", content);
    write_file(part(), content.slice(200, 200));
    const auto old_time = fs::file_time_type::clock::now() - 1h;
    fs::last_write_time(part(), old_time);

    auto complete = start(200, 399, part());
    EXPECT_TRUE(join(complete).has_value());
    // A chunk of length 0 has its end one below its start.
    auto empty = start(5, 4, part("file.bin.part4"));
    EXPECT_TRUE(join(empty).has_value());

    EXPECT_TRUE(mirror_.requests().empty());
    EXPECT_EQ(read_file(part()), content.slice(200, 200));
    EXPECT_EQ(fs::last_write_time(part()), old_time);
    EXPECT_FALSE(fs::exists(part("file.bin.part4")));
    EXPECT_EQ(reported(), 0u);
}

TEST_F(ChunkWorkerTest, ResumesFromWhateverThePartFileHolds) {
    const FileContent content = FileContent::generated(1000, 2);
    mirror_.add_file("/file.bin", content);
    struct Case {
        const char* name;
        std::optional<std::string> on_disk;
        const char* range;
        uint64_t received;
    };
    const Case cases[] = {
        {"no part file", std::nullopt, "bytes=200-399", 200},
        {"empty part file", std::string(), "bytes=200-399", 200},
        {"partial part file", content.slice(200, 50), "bytes=250-399", 150},
        // Longer than the chunk: not this range's bytes, so the chunk starts anew.
        {"part file longer than its chunk", std::string(260, 'x'), "bytes=200-399", 200},
    };
    index_ = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(part());
        if (c.on_disk) {
            write_file(part(), *c.on_disk);
        }
        mirror_.clear_requests();
        reported_ = 0;
        CIRCUIT_BREAKER().record_failure();
        test::LogCapture capture;

        auto handle = start(200, 399, part());
        ASSERT_TRUE(join(handle).has_value());

        const auto requests = mirror_.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].range, c.range);
        EXPECT_EQ(read_file(part()), content.slice(200, 200));
        EXPECT_EQ(reported(), c.received);
        EXPECT_EQ(CIRCUIT_BREAKER().consecutive_failures(), 0u) << "a 206 answer is a success";
        const uint64_t already = 200 - c.received;
        EXPECT_EQ(capture.messages(TARGET),
                  std::vector<std::string>{fmt::format("chunk3  connect  range={}-399  already={}",
                                                       200 + already, already)});
    }
}

TEST_F(ChunkWorkerTest, AnswerOtherThan206KeepsOnlyTheChunksBytes) {
    const FileContent content = FileContent::generated(1000, 3);
    mirror_.add_file("/file.bin", content);
    Fault whole_file;
    whole_file.ignore_range = true;
    mirror_.add_fault("/file.bin", whole_file, gets());
    struct Case {
        const char* name;
        uint64_t start, end, already;
    };
    const Case cases[] = {
        {"single chunk resumed", 0, 999, 300},
        {"middle chunk resumed", 400, 599, 100},
        {"first of several chunks", 0, 199, 0},
        {"last chunk", 800, 999, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t length = c.end - c.start + 1;
        write_file(part(), content.slice(c.start, c.already));
        mirror_.clear_requests();
        reported_ = 0;

        auto handle = start(c.start, c.end, part());
        ASSERT_TRUE(join(handle).has_value());

        ASSERT_EQ(mirror_.requests().size(), 1u);
        EXPECT_EQ(mirror_.requests()[0].range,
                  fmt::format("bytes={}-{}", c.start + c.already, c.end));
        EXPECT_EQ(read_file(part()), content.slice(c.start, length));
        EXPECT_EQ(reported(), length - c.already) << "dropped bytes are not counted";
    }
}

TEST_F(ChunkWorkerTest, PartialAnswerLongerThanAskedIsCutAtTheChunksEnd) {
    const FileContent content = FileContent::generated(1000, 4);
    mirror_.add_file("/file.bin", content);
    Fault longer;
    longer.body = content.slice(200, 300);
    mirror_.add_fault("/file.bin", longer, gets());

    auto handle = start(200, 399, part());
    ASSERT_TRUE(join(handle).has_value());
    EXPECT_EQ(read_file(part()), content.slice(200, 200));
    EXPECT_EQ(reported(), 200u);
}

// The texts name the mirror as people may see it: normalised, without user name and password.
TEST_F(ChunkWorkerTest, AnswerThatIsNotTheRangeIsRefusedWithoutOpeningThePartFile) {
    const FileContent content = FileContent::generated(1000, 14);
    mirror_.add_file("/file.bin", content);
    Fault page;
    page.status = 200;
    page.body = "<html>not the file</html>";
    Fault moved;
    moved.status = 302;
    moved.body = "<html>moved</html>";
    Fault shifted;
    shifted.headers = {zelvora::test::header_set("Content-Range", "bytes 0-199/1000")};
    Fault larger;
    larger.headers = {zelvora::test::header_set("Content-Range", "bytes 200-399/2000")};
    Fault one_short;
    one_short.headers = {zelvora::test::header_set("Content-Range", "bytes 200-399/999")};
    // The plan came from a mirror that serves ranges: the whole file of unknown length is not
    // read through for one chunk of it.
    Fault chunked_whole;
    chunked_whole.ignore_range = true;
    chunked_whole.chunked = true;
    Fault close_delimited_whole;
    close_delimited_whole.ignore_range = true;
    close_delimited_whole.headers = {zelvora::test::header_removed("Content-Length")};
    struct Case {
        const char* name;
        Fault fault;
        std::string text;
    };
    uri_ = fmt::format("HTTP://joe:hunter2@127.0.0.1:{}/x/../file.bin", mirror_.port());
    const std::string url = mirror_.url("/file.bin");
    const Case cases[] = {
        {"short page with 200", page,
         fmt::format("refused whole-file answer of 25 bytes for a file of 1000 bytes for url ({})",
                     url)},
        {"302", moved,
         fmt::format("refused answer with status 302 to a range request for url ({})", url)},
        {"206 for another range", shifted,
         fmt::format("refused partial answer with Content-Range \"bytes 0-199/1000\" to the "
                     "range bytes=200-399 for url ({})",
                     url)},
        {"206 of a larger file", larger,
         fmt::format("refused partial answer for a file of 2000 bytes where 1000 bytes were "
                     "planned (Content-Range \"bytes 200-399/2000\") for url ({})",
                     url)},
        {"206 of a file one byte shorter", one_short,
         fmt::format("refused partial answer for a file of 999 bytes where 1000 bytes were "
                     "planned (Content-Range \"bytes 200-399/999\") for url ({})",
                     url)},
        {"chunked 200 to one chunk of several", chunked_whole,
         fmt::format("refused whole-file answer of unknown length to the range bytes=200-399 "
                     "for url ({})",
                     url)},
        {"close-delimited 200 to one chunk of several", close_delimited_whole,
         fmt::format("refused whole-file answer of unknown length to the range bytes=200-399 "
                     "for url ({})",
                     url)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mirror_.clear_faults();
        mirror_.add_fault("/file.bin", c.fault, gets());
        test::LogCapture capture;
        auto handle = start(200, 399, part());
        const WorkerResult result = join(handle);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), ErrorKind::Network);
        EXPECT_EQ(result.error().text(), c.text);
        EXPECT_FALSE(fs::exists(part()));
        EXPECT_EQ(reported(), 0u);
        for (const auto& message : capture.messages(TARGET)) {
            EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
        }
    }

    // A total the mirror does not know is no contradiction.
    mirror_.clear_faults();
    Fault unknown_total;
    unknown_total.headers = {zelvora::test::header_set("Content-Range", "bytes 200-399/*")};
    mirror_.add_fault("/file.bin", unknown_total, gets());
    auto handle = start(200, 399, part());
    ASSERT_TRUE(join(handle).has_value());
    EXPECT_EQ(read_file(part()), content.slice(200, 200));
}

// A 200 without a length to the chunk that covers the whole file may be a proxy's or portal's
// page, or the file's first bytes on a link that broke: what it brought stays, so that the next
// attempt resumes after it, and that attempt's answer is compared with it before it is trusted.
TEST_F(ChunkWorkerTest, WholeFileAnswerOfUnknownLengthThatEndsEarlyKeepsWhatArrived) {
    const FileContent content = FileContent::generated(1'200'000, 15);
    mirror_.add_file("/file.bin", content);
    total_ = content.size();
    const std::string page = "<html><body>Sign in to continue</body></html>\n";
    const std::string first_bytes = content.slice(0, 700'000);
    Fault broken = whole_file_of_unknown_length(std::nullopt, true);
    broken.cut_after = 700'000;
    struct Case {
        const char* name;
        Fault fault;
        uint64_t already;
        std::string kept;
    };
    const Case cases[] = {
        {"chunked page", whole_file_of_unknown_length(page, true), 0, page},
        {"close-delimited page", whole_file_of_unknown_length(page, false), 0, page},
        // Beyond the flush threshold.
        {"chunked, the file's first bytes only", whole_file_of_unknown_length(first_bytes, true), 0,
         first_bytes},
        {"close-delimited, resumed", whole_file_of_unknown_length(first_bytes, false), 1000,
         first_bytes},
        {"chunked, breaks off after a resume", broken, 1000, first_bytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resume_whole_file_case(content, c.already, c.fault);

        auto handle = start(0, total_ - 1, part());
        const WorkerResult result = join(handle);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "Network error: error decoding response body");
        EXPECT_TRUE(read_file(part()) == c.kept)
            << "the part file holds " << fs::file_size(part()) << " bytes";
        EXPECT_EQ(reported(), c.kept.size()) << "the count is what the part file holds";
    }
}

// ... and it is the file only when its body ends right after the planned last byte. A body that
// goes on is not the planned file (a HEAD that understated the size, or a page longer than the
// file): nothing of it stays, nor what earlier passes kept of it.
TEST_F(ChunkWorkerTest, WholeFileAnswerOfUnknownLengthIsTheFileOnlyWhenItEndsAtTheTotal) {
    const FileContent content = FileContent::generated(1'200'000, 17);
    mirror_.add_file("/file.bin", content);
    total_ = content.size();
    const std::string longer = content.bytes() + "<html>more</html>";
    Fault more_after_a_stall = whole_file_of_unknown_length(longer, true);
    more_after_a_stall.body_stall =
        zelvora::test::BodyStall{total_, std::chrono::milliseconds(GENEROUS), false};
    // Chunked, and cut without the last chunk that ends the body.
    Fault no_end = whole_file_of_unknown_length(longer, true);
    no_end.cut_after = total_;
    const std::string refused = fmt::format(
        "Network error: refused whole-file answer longer than the planned 1200000 bytes for url "
        "({})",
        mirror_.url("/file.bin"));
    const std::string broke_off = "Network error: error decoding response body";
    struct Case {
        const char* name;
        Fault fault;
        uint64_t already;
        std::optional<std::string> error;
        uint64_t on_disk;
    };
    const Case cases[] = {
        {"chunked, longer than planned", whole_file_of_unknown_length(longer, true), 0, refused, 0},
        {"close-delimited, longer than planned, resumed",
         whole_file_of_unknown_length(longer, false), 300'000, refused, 0},
        {"more bytes after a stall past the last planned byte", more_after_a_stall, 0, refused, 0},
        // Not known to end there: the chunk is not complete, so the next pass asks again.
        {"breaks off right after the last planned byte", no_end, 0, broke_off, total_ - 1},
        {"chunked, exactly the file", whole_file_of_unknown_length(content.bytes(), true), 0,
         std::nullopt, total_},
        {"close-delimited, exactly the file, resumed",
         whole_file_of_unknown_length(content.bytes(), false), 300'000, std::nullopt, total_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resume_whole_file_case(content, c.already, c.fault);
        const size_t stalls = mirror_.stalls_reached();

        auto handle = start(0, total_ - 1, part());
        if (c.fault.body_stall) {
            ASSERT_TRUE(mirror_.wait_for_stalls(stalls + 1));
            mirror_.release_stalls();
        }
        const WorkerResult result = join(handle);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message(), *c.error);
        } else {
            EXPECT_TRUE(result.has_value()) << result.error().message();
        }
        EXPECT_EQ(fs::file_size(part()), c.on_disk);
        EXPECT_TRUE(read_file(part()) == content.slice(0, c.on_disk)) << "wrong bytes";
        EXPECT_EQ(reported(), c.on_disk) << "the count is what the part file holds";
    }

    // A part file that cannot be cut back goes altogether rather than keep the answer's bytes.
    platform::set_file_fault_for_testing(
        [](platform::FileOp op, const fs::path&) -> std::optional<int> {
            return op == platform::FileOp::Truncate ? std::optional<int>(EIO) : std::nullopt;
        });
    mirror_.clear_faults();
    mirror_.add_fault("/file.bin", whole_file_of_unknown_length(longer, true), gets());
    write_file(part(), content.slice(0, 1000));
    auto uncut = start(0, total_ - 1, part());
    const WorkerResult failed = join(uncut);
    platform::set_file_fault_for_testing({});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
    EXPECT_FALSE(fs::exists(part()));
}

// A resumed chunk answered with 200 gets the file from its first byte again: the bytes up to the
// part file's end are compared with the part file, not trusted (a crash may have left bytes of
// an answer that was never confirmed). From the first byte that differs on, this answer's bytes
// replace the part file's, and the count loses what it held for the replaced bytes.
TEST_F(ChunkWorkerTest, ResumedChunkAnsweredWith200IsComparedWithItsPartFile) {
    const FileContent content = FileContent::generated(1'200'000, 18);
    mirror_.add_file("/file.bin", content);
    total_ = content.size();
    Fault whole;  // with a Content-Length of the whole file
    whole.ignore_range = true;
    const Fault chunked = whole_file_of_unknown_length(std::nullopt, true);
    struct Case {
        const char* name;
        Fault fault;
        uint64_t start, end, already;
        std::optional<uint64_t> differs_at;  // in the part file
        bool unreadable = false;
    };
    const uint64_t last = total_ - 1;
    const Case cases[] = {
        {"the same bytes", chunked, 0, last, 1'000'000, std::nullopt},
        {"differs at its first byte", whole, 0, last, 700'000, 0},
        {"differs beyond the first read of the part file", chunked, 0, last, 1'000'000, 900'000},
        {"differs at its last byte", whole, 0, last, 1000, 999},
        {"a middle chunk differs", whole, 400'000, 799'999, 300'000, 150'000},
        {"the part file cannot be read back", chunked, 0, last, 600'000, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t length = c.end - c.start + 1;
        std::string planted = content.slice(c.start, c.already);
        if (c.differs_at) {
            planted[*c.differs_at] = static_cast<char>(planted[*c.differs_at] ^ 0x5a);
        }
        write_file(part(), planted);
        mirror_.clear_faults();
        mirror_.add_fault("/file.bin", c.fault, gets());
        mirror_.clear_requests();
        reported_ = c.already;
        if (c.unreadable) {
            // The pass opens the part file to append first, then to read it back.
            auto opens = std::make_shared<std::atomic<int>>(0);
            platform::set_file_fault_for_testing(
                [opens, path = part()](platform::FileOp op,
                                       const fs::path& p) -> std::optional<int> {
                    return op == platform::FileOp::Open && p == path && ++*opens == 2
                               ? std::optional<int>(EIO)
                               : std::nullopt;
                });
        }

        auto handle = start(c.start, c.end, part());
        const WorkerResult result = join(handle);
        platform::set_file_fault_for_testing({});
        ASSERT_TRUE(result.has_value()) << result.error().message();
        ASSERT_EQ(mirror_.requests().size(), 1u);
        EXPECT_EQ(mirror_.requests()[0].range,
                  fmt::format("bytes={}-{}", c.start + c.already, c.end));
        EXPECT_TRUE(read_file(part()) == content.slice(c.start, length)) << "wrong bytes";
        EXPECT_EQ(reported(), length) << "the count is what the part file holds";
    }
}

// Pause and Cancel end a pass of a 200 without a length like any other: what reached the part
// file stays, and the next pass compares it with its own answer.
TEST_F(ChunkWorkerTest, WholeFileAnswerOfUnknownLengthKeepsItsBytesOnPauseAndCancel) {
    const uint64_t size = 2'000'000;
    const FileContent content = FileContent::generated(size, 16);
    mirror_.add_file("/file.bin", content);
    total_ = size;
    Fault stalls = whole_file_of_unknown_length(std::nullopt, false);
    stalls.body_stall =
        zelvora::test::BodyStall{1'500'000, std::chrono::milliseconds(GENEROUS), false};
    const auto flushed = [&] {
        return wait_until([&] { return fs::exists(part()) && fs::file_size(part()) > 0; });
    };
    mirror_.add_fault("/file.bin", whole_file_of_unknown_length(std::nullopt, false), gets());
    test::LogCapture capture;

    mirror_.add_fault("/file.bin", stalls, gets(1));
    auto paused = start(0, size - 1, part());
    ASSERT_TRUE(flushed()) << "bytes of the answer reached the part file";
    paused_->store(true);
    ASSERT_TRUE(wait_until([&] {
        return count_of(capture.messages(TARGET), "chunk0 paused; waiting for resume/cancel") >= 1;
    }));
    const uint64_t on_disk = fs::file_size(part());
    EXPECT_GE(on_disk, downloader::FLUSH_THRESHOLD);
    EXPECT_EQ(reported(), on_disk);
    resume();
    ASSERT_TRUE(join(paused).has_value());
    const auto requests = mirror_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, fmt::format("bytes={}-{}", on_disk, size - 1));
    EXPECT_TRUE(read_file(part()) == content.bytes()) << "wrong bytes";
    EXPECT_EQ(reported(), size);

    fs::remove(part());
    reported_ = 0;
    mirror_.add_fault("/file.bin", stalls, gets(1));
    auto cancelled = start(0, size - 1, part());
    ASSERT_TRUE(flushed()) << "bytes of the answer reached the part file";
    token_.cancel();
    const WorkerResult result = join(cancelled);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
    EXPECT_GE(fs::file_size(part()), downloader::FLUSH_THRESHOLD);
    EXPECT_TRUE(read_file(part()) == content.slice(0, fs::file_size(part()))) << "wrong bytes";
    mirror_.release_stalls();
}

TEST_F(ChunkWorkerTest, BodyThatEndsShortOrBreaksOffKeepsWhatArrived) {
    const FileContent content = FileContent::generated(1000, 5);
    mirror_.add_file("/file.bin", content);
    Fault short_answer;
    short_answer.body = content.slice(200, 120);
    Fault broken;
    broken.cut_after = 120;
    struct Case {
        const char* name;
        Fault fault;
        bool disk_full;  // the write of what arrived fails
    };
    for (const Case& c :
         {Case{"ends early", short_answer, false}, Case{"breaks off", broken, false},
          Case{"breaks off, and the disk is full", broken, true}}) {
        SCOPED_TRACE(c.name);
        fs::remove(part());
        mirror_.clear_faults();
        mirror_.add_fault("/file.bin", c.fault, gets());
        reported_ = 0;
        CIRCUIT_BREAKER().reset_for_testing();
        CIRCUIT_BREAKER().record_failure();
        if (c.disk_full) {
            platform::set_file_fault_for_testing([](platform::FileOp op,
                                                    const fs::path&) -> std::optional<int> {
                return op == platform::FileOp::Write ? std::optional<int>(ENOSPC) : std::nullopt;
            });
        }
        test::LogCapture capture;

        auto handle = start(200, 399, part());
        const WorkerResult result = join(handle);
        platform::set_file_fault_for_testing({});
        ASSERT_FALSE(result.has_value());
        // The broken body is the outcome: a retry may mend it, where a full disk alone would end
        // the download at once.
        EXPECT_EQ(result.error().kind(), ErrorKind::Network);
        EXPECT_FALSE(result.error().is_final());
        EXPECT_EQ(result.error().message(), "Network error: error decoding response body");
        const std::string kept = c.disk_full ? std::string() : content.slice(200, 120);
        EXPECT_EQ(read_file(part()), kept);
        EXPECT_EQ(reported(), kept.size());
        // The head was a success; the broken body is not counted against the mirror.
        EXPECT_EQ(CIRCUIT_BREAKER().consecutive_failures(), 0u);
        EXPECT_EQ(CIRCUIT_BREAKER().state(), BreakerState::Closed);
        const std::string record = "chunk0  stream error: error decoding response body";
        EXPECT_EQ(count_of(capture.messages(TARGET), record), 1u);
        EXPECT_EQ(test::level_of(capture, record), log::Level::Warn);
    }
}

TEST_F(ChunkWorkerTest, FailedRequestCountsOneBreakerFailureAndOpensNoFile) {
    const FileContent content = FileContent::generated(1000, 6);
    mirror_.add_file("/file.bin", content);
    Fault not_found;
    not_found.status = 404;
    Fault unavailable;
    unavailable.status = 503;
    Fault no_response;
    no_response.raw_response = "";
    struct Case {
        Fault fault;
        const char* text;
    };
    for (const Case& c : {Case{not_found, "HTTP status client error (404 Not Found)"},
                          Case{unavailable, "HTTP status server error (503 Service Unavailable)"},
                          Case{no_response, "error sending request"}}) {
        SCOPED_TRACE(c.text);
        // Failures counted before: an answer that is a failure must not reset them on its way.
        CIRCUIT_BREAKER().reset_for_testing();
        CIRCUIT_BREAKER().record_failure();
        CIRCUIT_BREAKER().record_failure();
        mirror_.clear_faults();
        mirror_.add_fault("/file.bin", c.fault, gets());

        auto handle = start(0, 499, part());
        const WorkerResult result = join(handle);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), ErrorKind::Network);
        EXPECT_EQ(result.error().message(),
                  fmt::format("Network error: {} for url ({})", c.text, mirror_.url("/file.bin")));
        EXPECT_EQ(CIRCUIT_BREAKER().consecutive_failures(), 3u);
        EXPECT_FALSE(fs::exists(part()));
        EXPECT_EQ(reported(), 0u);
    }
}

TEST_F(ChunkWorkerTest, OpenBreakerRefusesBeforeAnythingIsSent) {
    mirror_.add_file("/file.bin", FileContent::generated(1000, 7));
    for (int i = 0; i < 5; ++i) {
        CIRCUIT_BREAKER().record_failure();
    }
    ASSERT_EQ(CIRCUIT_BREAKER().state(), BreakerState::Open);
    test::LogCapture capture;

    auto handle = start(0, 999, part());
    const WorkerResult result = join(handle);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::CircuitOpen);
    EXPECT_TRUE(mirror_.requests().empty());
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_EQ(capture.messages(TARGET),
              std::vector<std::string>{"chunk0  connect  range=0-999  already=0"});
    EXPECT_EQ(CIRCUIT_BREAKER().consecutive_failures(), 5u);
}

TEST_F(ChunkWorkerTest, UnusableUriFailsWithoutTellingTheBreaker) {
    CIRCUIT_BREAKER().record_failure();
    auto [tx, rx] = platform::bounded_channel<ChunkReport>(4);
    downloader::ChunkWorkerArgs args{
        .index = 0,
        .uri = "not a url",
        .start = 0,
        .end = 9,
        .part_path = part(),
        .progress = std::move(tx),
        .paused = paused_,
        .resume_notify = notify_,
        .cancel_token = token_,
    };
    auto handle = runtime_->handle().spawn([args = std::move(args)]() mutable {
        return downloader::run_chunk_worker(std::move(args));
    });
    const WorkerResult result = join(handle);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Network);
    EXPECT_EQ(CIRCUIT_BREAKER().consecutive_failures(), 1u);
    EXPECT_FALSE(fs::exists(part()));
}

TEST_F(ChunkWorkerTest, PauseWhilePiecesFlowThenResumeAsksForTheRest) {
    const uint64_t size = 4u << 20;
    const FileContent content = FileContent::generated(size, 8);
    mirror_.add_file("/file.bin", content);
    total_ = content.size();
    Fault slow;
    slow.rate_bytes_per_sec = 2u << 20;
    mirror_.add_fault("/file.bin", slow, gets(1));
    test::LogCapture capture;

    auto handle = start(1000, size - 1, part());
    ASSERT_TRUE(wait_until([&] { return reported() > 0; })) << "no report while pieces flow";
    paused_->store(true);
    ASSERT_TRUE(wait_until([&] {
        return count_of(capture.messages(TARGET), "chunk0 paused; waiting for resume/cancel") >= 2;
    })) << "the paused record repeats while the pause lasts";

    // Before the wait the buffer was written and counted in one last report.
    const uint64_t on_disk = fs::file_size(part());
    EXPECT_GT(on_disk, 0u);
    EXPECT_LT(on_disk, size - 1000);
    EXPECT_EQ(reported(), on_disk);
    EXPECT_EQ(read_file(part()), content.slice(1000, on_disk));
    const auto records =
        count_of(capture.messages(TARGET), "chunk0 paused; waiting for resume/cancel");
    ASSERT_TRUE(wait_until([&] {
        return count_of(capture.messages(TARGET), "chunk0 paused; waiting for resume/cancel") >=
               records + 3;
    })) << "three more rounds of the pause";
    EXPECT_EQ(fs::file_size(part()), on_disk) << "nothing is written while paused";
    EXPECT_EQ(mirror_.requests().size(), 1u);

    resume();
    ASSERT_TRUE(join(handle).has_value());
    const auto requests = mirror_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, fmt::format("bytes={}-{}", 1000 + on_disk, size - 1));
    EXPECT_EQ(read_file(part()), content.slice(1000, size - 1000));
    EXPECT_EQ(reported(), size - 1000);
}

TEST_F(ChunkWorkerTest, PauseWhileTheBodyStallsIsSeenAtTheTick) {
    const uint64_t size = 1u << 20;
    const FileContent content = FileContent::generated(size, 9);
    mirror_.add_file("/file.bin", content);
    total_ = content.size();
    Fault stall;
    stall.stall_after_head = std::chrono::milliseconds(GENEROUS);
    stall.body_stall =
        zelvora::test::BodyStall{100'000, std::chrono::milliseconds(GENEROUS), false};
    mirror_.add_fault("/file.bin", stall, gets(1));
    test::LogCapture capture;

    auto handle = start(0, size - 1, part());
    ASSERT_NO_FATAL_FAILURE(hand_over_the_bytes_before_the_stall());
    paused_->store(true);
    ASSERT_TRUE(wait_until([&] {
        return count_of(capture.messages(TARGET), "chunk0 paused; waiting for resume/cancel") >= 1;
    }));
    EXPECT_EQ(fs::file_size(part()), 100'000u);
    EXPECT_EQ(reported(), 100'000u);

    resume();
    ASSERT_TRUE(join(handle).has_value());
    const auto requests = mirror_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, fmt::format("bytes=100000-{}", size - 1));
    EXPECT_EQ(read_file(part()), content.bytes());
}

// A write that fails ends the pass with a retryable Io error, and what never reached the part
// file is not counted: the reports add up to the bytes on disk, so the retry loop sees no progress
// that is not there.
TEST_F(ChunkWorkerTest, WriteThatFailsCountsOnlyTheBytesOnDisk) {
    const uint64_t size = 4u << 20;
    const FileContent content = FileContent::generated(size, 14);
    mirror_.add_file("/file.bin", content);
    total_ = content.size();
    Fault slow;  // a report goes out between two flushes
    slow.rate_bytes_per_sec = 1u << 20;
    mirror_.add_fault("/file.bin", slow, gets());
    struct Case {
        const char* name;
        bool pause;  // the failing write is the one before the pause wait
    };
    for (const Case c : {Case{"inside the body", false}, Case{"before the pause wait", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove(part());
        reported_ = 0;
        paused_->store(false);
        auto writes = std::make_shared<std::atomic<int>>(0);
        platform::set_file_fault_for_testing(
            [c, writes, paused = paused_](platform::FileOp op,
                                          const fs::path&) -> std::optional<int> {
                if (op != platform::FileOp::Write) {
                    return std::nullopt;
                }
                const bool fails = c.pause ? paused->load() : ++*writes == 2;
                return fails ? std::optional<int>(EIO) : std::nullopt;
            });
        test::LogCapture capture;

        auto handle = start(0, size - 1, part());
        if (c.pause) {
            ASSERT_TRUE(wait_until([&] { return reported() > 0; }));
            paused_->store(true);
        }
        const WorkerResult result = join(handle);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), ErrorKind::Io);
        EXPECT_FALSE(result.error().is_final());
        EXPECT_EQ(result.error().message(),
                  "I/O error: " + platform::IoError::from_errno(EIO).text);
        EXPECT_EQ(count_of(capture.messages(TARGET), "chunk0 paused; waiting for resume/cancel"),
                  0u);
        const uint64_t on_disk = fs::file_size(part());
        if (!c.pause) {
            EXPECT_GE(on_disk, downloader::FLUSH_THRESHOLD) << "the first flush was written";
            EXPECT_LT(on_disk, 2 * downloader::FLUSH_THRESHOLD);
        }
        EXPECT_EQ(read_file(part()), content.slice(0, on_disk));
        EXPECT_EQ(reported(), on_disk);
        platform::set_file_fault_for_testing({});
    }
}

TEST_F(ChunkWorkerTest, CancelWhileTheRequestWaitsForItsHead) {
    mirror_.add_file("/file.bin", FileContent::generated(1000, 10));
    Fault slow_head;
    slow_head.stall_before_head = std::chrono::milliseconds(GENEROUS);
    mirror_.add_fault("/file.bin", slow_head, gets());
    CIRCUIT_BREAKER().record_failure();
    CIRCUIT_BREAKER().record_failure();
    test::LogCapture capture;

    auto handle = start(0, 999, part());
    ASSERT_TRUE(mirror_.wait_for_requests(1));
    token_.cancel();
    const WorkerResult result = join(handle);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(count_of(capture.messages(TARGET), "chunk0  cancelled during connect"), 1u);
    EXPECT_EQ(CIRCUIT_BREAKER().consecutive_failures(), 2u) << "an abandoned request is not told";
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_EQ(reported(), 0u);
}

TEST_F(ChunkWorkerTest, CancelDuringTheBodyDiscardsTheBufferButCountsIt) {
    const FileContent content = FileContent::generated(1u << 20, 11);
    mirror_.add_file("/file.bin", content);
    total_ = content.size();
    Fault stall;
    stall.stall_after_head = std::chrono::milliseconds(GENEROUS);
    // More than a piece would leave bytes read from the socket but not yet handed to the worker.
    stall.body_stall =
        zelvora::test::BodyStall{200'000, std::chrono::milliseconds(GENEROUS), false};
    mirror_.add_fault("/file.bin", stall, gets());
    test::LogCapture capture;

    auto handle = start(0, content.size() - 1, part());
    ASSERT_NO_FATAL_FAILURE(hand_over_the_bytes_before_the_stall());
    token_.cancel();
    const WorkerResult result = join(handle);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(count_of(capture.messages(TARGET), "chunk0  cancelled"), 1u);
    // Below the flush threshold nothing had been written; the last report still counts it all.
    EXPECT_EQ(fs::file_size(part()), 0u);
    EXPECT_EQ(reported(), 200'000u);
}

TEST_F(ChunkWorkerTest, CancelWhilePausedSendsNothing) {
    mirror_.add_file("/file.bin", FileContent::generated(1000, 12));
    paused_->store(true);
    test::LogCapture capture;

    auto handle = start(0, 999, part());
    ASSERT_TRUE(wait_until([&] {
        return count_of(capture.messages(TARGET), "chunk0 paused; waiting for resume/cancel") >= 1;
    }));
    token_.cancel();
    const WorkerResult result = join(handle);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(count_of(capture.messages(TARGET), "chunk0 cancelled while paused"), 1u);
    EXPECT_TRUE(mirror_.requests().empty());
    EXPECT_FALSE(fs::exists(part()));
}

TEST_F(ChunkWorkerTest, FullProgressChannelNeverHoldsTheTaskUp) {
    const uint64_t size = 1u << 20;
    const FileContent content = FileContent::generated(size, 13);
    mirror_.add_file("/file.bin", content);
    total_ = content.size();
    Fault slow;
    slow.rate_bytes_per_sec = 2u << 20;
    mirror_.add_fault("/file.bin", slow, gets());

    // Nobody reads the channel while the task runs.
    auto handle = start(0, size - 1, part(), 1);
    ASSERT_TRUE(join(handle).has_value());
    EXPECT_EQ(read_file(part()), content.bytes());
    EXPECT_LE(reported(), size);
}

TEST_F(ChunkWorkerTest, PartFileJobs) {
    const fs::path path = part();
    auto missing = downloader::open_part_file(path, true);
    ASSERT_FALSE(missing.has_value()) << "appending never creates the file";
    EXPECT_EQ(missing.error().code, ENOENT);

    write_file(path, "old bytes");
    auto fresh = downloader::open_part_file(path, false);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fs::file_size(path), 0u) << "starting anew cuts the file to 0";
    ASSERT_TRUE(downloader::write_chunk_buffer({'a', 'b'}, *fresh).has_value());
    fresh->reset();

    auto appended = downloader::open_part_file(path, true);
    ASSERT_TRUE(appended.has_value());
    ASSERT_TRUE(downloader::write_chunk_buffer({'c'}, *appended).has_value());
    appended->reset();
    EXPECT_EQ(read_file(path), "abc");
}

}  // namespace
