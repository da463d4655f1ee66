// The file layer on real files in a temporary folder, with the layer's test hooks where a disk
// would have to fail.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.hpp"
#include "support/temp_dir.hpp"

using namespace zelvora;
using namespace zelvora::test;
namespace fs = std::filesystem;
using platform::FileOp;

namespace {

// Clears the hooks however the test ends.
struct HooksCleared {
    ~HooksCleared() {
        platform::set_file_fault_for_testing({});
        platform::set_file_result_for_testing({});
    }
};

// Answers `err` in place of what the flushes of `path` answered, and counts the flushes that
// had run successfully before their answer was replaced.
std::shared_ptr<int> replace_flush_result(const fs::path& path, int err) {
    auto ran = std::make_shared<int>(0);
    platform::set_file_result_for_testing(
        [path, err, ran](FileOp op, const fs::path& p, int result) -> std::optional<int> {
            if (op != FileOp::Flush || p != path) {
                return std::nullopt;
            }
            *ran += result == 0 ? 1 : 0;
            return err;
        });
    return ran;
}

}  // namespace

// A flush that the disk fails has lost data; a file system that cannot flush at all has not.
TEST(FileLayer, AFailedFlushIsAnErrorAndAFlushTheFileSystemLacksIsNot) {
    struct Case {
        const char* name;
        bool folder;  // the folder's flush after a rename, else a file's data flush
        int err;
        bool fails;
    };
    const Case cases[] = {
        {"data flush, I/O error", false, EIO, true},
        {"data flush, not supported", false, ENOTSUP, false},
        {"data flush, invalid for this file", false, EINVAL, false},
        {"folder flush, I/O error", true, EIO, true},
        {"folder flush, invalid for this folder", true, EINVAL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        HooksCleared cleared;
        const fs::path file = dir / "f.bin";
        auto opened = platform::open_file(file, platform::OpenMode::CreateTruncate);
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        ASSERT_TRUE(opened->write_all(std::string_view("bytes")).has_value());
        const auto ran = replace_flush_result(c.folder ? dir.path() : file, c.err);
        const platform::IoResult r =
            c.folder ? platform::flush_folder_of(file) : opened->flush_data();
        EXPECT_EQ(*ran, 1) << "the flush itself ran";
        ASSERT_EQ(r.has_value(), !c.fails);
        if (c.fails) {
            EXPECT_EQ(r.error().code, c.err);
            EXPECT_EQ(r.error().op, FileOp::Flush);
            EXPECT_EQ(r.error().path, c.folder ? dir.path() : file);
        }
    }
}

TEST(FileLayer, ReplaceFileLeavesTheWholeNewTextAndNothingBeside) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const fs::path file = dir / "state.ini";
    ASSERT_TRUE(platform::replace_file(file, "first\n").has_value());
    EXPECT_EQ(read_whole_file(file), "first\n");
    auto r = platform::replace_file(file, "second, longer than the first\n");
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(read_whole_file(file), "second, longer than the first\n");
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"state.ini"});
}

// Whichever step fails, the file keeps its old text and the name written aside is gone.
TEST(FileLayer, AFailedReplaceKeepsTheOldFile) {
    struct Case {
        const char* name;
        FileOp op;
        int err;
        bool after_the_call;  // the call's answer replaced, else the call not made
    };
    const Case cases[] = {
        {"the new name cannot be created", FileOp::Open, EACCES, false},
        {"the disk is full", FileOp::Write, ENOSPC, false},
        {"the flush fails on the disk", FileOp::Flush, EIO, true},
        {"the rename fails", FileOp::Rename, EROFS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        const fs::path file = dir / "state.ini";
        write_whole_file(file, "old\n");
        platform::IoResult r;
        {
            HooksCleared cleared;
            const auto answer = [c](FileOp op) {
                return op == c.op ? std::optional<int>(c.err) : std::nullopt;
            };
            if (c.after_the_call) {
                platform::set_file_result_for_testing(
                    [answer](FileOp op, const fs::path&, int) { return answer(op); });
            } else {
                platform::set_file_fault_for_testing(
                    [answer](FileOp op, const fs::path&) { return answer(op); });
            }
            r = platform::replace_file(file, "new\n");
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().op, c.op);
        EXPECT_EQ(r.error().code, c.err);
        EXPECT_EQ(read_whole_file(file), "old\n");
        EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"state.ini"});
    }
}
