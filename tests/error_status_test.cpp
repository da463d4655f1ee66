/*
 * Checks the downloader's value types: the kind and display text of every DownloadError
 * constructor, the mapping of file-system errors through from_io_error, the upper-casing of hash
 * digests, phase equality, the chunk done flag, the initial status and its clone, and method
 * names. A few tests also pin the integer values of enum members.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>

#include "downloader/error.hpp"
#include "downloader/status.hpp"
#include "platform/io_error.hpp"

namespace zelvora::downloader {
namespace {

TEST(DownloadError, DisplayTexts) {
    struct Case {
        DownloadError error;
        ErrorKind kind;
        std::string message;
    };
    const Case cases[] = {
        {DownloadError::network("error sending request for url (https://x/)"), ErrorKind::Network,
         "Network error: error sending request for url (https://x/)"},
        {DownloadError::io("No space left on device"), ErrorKind::Io,
         "I/O error: No space left on device"},
        {DownloadError::hash_mismatch("ABC", "DEF"), ErrorKind::HashMismatch,
         "Hash mismatch \u2014 expected ABC, got DEF"},
        {DownloadError::no_cdn_uri(), ErrorKind::NoCdnUri, "Download has no valid CDN URI"},
        {DownloadError::cancelled(), ErrorKind::Cancelled, "Download was cancelled"},
        {DownloadError::circuit_open(), ErrorKind::CircuitOpen,
         "Service unavailable \u2014 circuit breaker is open"},
        {DownloadError::assembly("part 3 missing"), ErrorKind::Assembly,
         "File assembly failed: part 3 missing"},
        {DownloadError::other("chunk worker panicked: boom"), ErrorKind::Other,
         "chunk worker panicked: boom"},
        // Braces in an inner text are not placeholders.
        {DownloadError::other("{} {:x}"), ErrorKind::Other, "{} {:x}"},
    };
    for (const Case& c : cases) {
        // The expected message is streamed into the kind check so that a failing case can be
        // identified.
        EXPECT_EQ(c.error.kind(), c.kind) << c.message;
        EXPECT_EQ(c.error.message(), c.message);
    }
    // These pin the integer values of the first and last ErrorKind members.
    EXPECT_EQ(static_cast<int>(ErrorKind::Network), 0);
    EXPECT_EQ(static_cast<int>(ErrorKind::Other), 7);
}

// A file job's answer to its cancellation ends the download as cancelled, whichever kind its
// failures take; any other failure keeps the file system's text, final when a retry cannot mend it.
TEST(DownloadError, FromAFileError) {
    struct Case {
        platform::IoError error;
        ErrorKind as;
        DownloadError expected;
    };
    const auto eio = platform::IoError::from_errno(EIO);
    const auto enospc = platform::IoError::from_errno(ENOSPC);
    // What a cancelled job answers has this code too, but only the answer itself means cancelled.
    const auto eintr = platform::IoError::from_errno(EINTR);
    // A cancelled IoError maps to cancelled whatever the `as` kind; EIO becomes io or assembly
    // according to `as`. ENOSPC is the only case built with the second argument true, and its
    // is_final is compared with from_io_error's result.
    const Case cases[] = {
        {platform::IoError::cancelled(), ErrorKind::Io, DownloadError::cancelled()},
        {platform::IoError::cancelled(), ErrorKind::Assembly, DownloadError::cancelled()},
        {eio, ErrorKind::Io, DownloadError::io(eio.text)},
        {eio, ErrorKind::Assembly, DownloadError::assembly(eio.text)},
        {enospc, ErrorKind::Io, DownloadError::io(enospc.text, true)},
        {eintr, ErrorKind::Io, DownloadError::io(eintr.text)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.text);
        const DownloadError got = from_io_error(c.error, c.as);
        // Only the message and is_final are compared here, not the kind.
        EXPECT_EQ(got.message(), c.expected.message());
        EXPECT_EQ(got.is_final(), c.expected.is_final());
    }
}

TEST(DownloadError, HashMismatchKeepsBothDigestsInUpperCase) {
    // Mixed-case inputs come back upper-cased from both expected() and got(), and the message uses
    // the upper-cased values.
    const auto error = DownloadError::hash_mismatch("ab12cd", "Ef09");
    EXPECT_EQ(error.expected(), "AB12CD");
    EXPECT_EQ(error.got(), "EF09");
    EXPECT_EQ(error.message(), "Hash mismatch \u2014 expected AB12CD, got EF09");
}

TEST(DownloadPhase, NamedConstructorsAndEquality) {
    // Both numbers count in equality: changing either the first or the second makes two Retrying
    // phases unequal.
    EXPECT_EQ(DownloadPhase::retrying(3, 4), (DownloadPhase{PhaseKind::Retrying, 3, 4}));
    EXPECT_NE(DownloadPhase::retrying(3, 4), DownloadPhase::retrying(3, 8));
    EXPECT_NE(DownloadPhase::retrying(0, 1), DownloadPhase::retrying(1, 1));
    EXPECT_EQ(DownloadPhase::downloading(), DownloadPhase::downloading());
    EXPECT_NE(DownloadPhase::downloading(), DownloadPhase::paused());
    EXPECT_EQ(DownloadPhase{}, DownloadPhase::idle());
    // Pins the integer value of the Cancelled kind.
    EXPECT_EQ(static_cast<int>(DownloadPhase::cancelled().kind), 8);
}

TEST(ChunkProgress, DoneWhenDownloadedReachesSize) {
    // done is true when downloaded is at least size: 9 of 10 is false, 10 of 10 and 11 of 10 are
    // true, and 0 of 0 is true. The first argument is carried into the struct as given.
    EXPECT_FALSE(ChunkProgress::make(0, 9, 10).done);
    EXPECT_TRUE(ChunkProgress::make(1, 10, 10).done);
    EXPECT_TRUE(ChunkProgress::make(2, 11, 10).done);
    EXPECT_TRUE(ChunkProgress::make(3, 0, 0).done);
    EXPECT_EQ(ChunkProgress::make(4, 5, 10), (ChunkProgress{4, 5, 10, false}));
}

TEST(DownloadStatus, InitialAndClone) {
    const DownloadStatus initial = DownloadStatus::initial();
    EXPECT_EQ(initial.phase, DownloadPhase::idle());
    EXPECT_TRUE(initial.chunks.empty());
    EXPECT_EQ(initial.message, std::nullopt);
    EXPECT_EQ(initial.downloaded, 0u);
    EXPECT_EQ(initial.total, 0u);
    EXPECT_EQ(initial.speed, 0.0);
    EXPECT_EQ(initial.eta, 0.0);

    DownloadStatus status;
    status.chunks = {ChunkProgress::make(0, 5, 10), ChunkProgress::make(1, 10, 10)};
    status.message = "Network error: x";
    status.phase = DownloadPhase::retrying(1, 1);
    status.downloaded = 15;
    status.total = 20;
    status.speed = 3.5;
    // Infinity compares equal to itself, unlike NaN, so the copy still equals the original.
    status.eta = std::numeric_limits<double>::infinity();
    DownloadStatus copy = status.clone();
    EXPECT_EQ(copy, status);
    // Clearing the copy's chunks and message leaves the original's chunks and message unchanged.
    copy.chunks.clear();
    copy.message.reset();
    EXPECT_EQ(status.chunks.size(), 2u);
    EXPECT_EQ(status.message, "Network error: x");
}

TEST(DownloadMethod, Names) {
    EXPECT_EQ(name(DownloadMethod::Http), "Http");
    EXPECT_EQ(name(DownloadMethod::AzureBlobSdk), "AzureBlobSdk");
    // Pins the integer value of AzureBlobSdk at 1.
    EXPECT_EQ(static_cast<int>(DownloadMethod::AzureBlobSdk), 1);
}

}  // namespace
}  // namespace zelvora::downloader
