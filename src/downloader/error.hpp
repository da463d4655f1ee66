#pragma once
// The download engine's error: what went wrong, as a kind the code acts on and a text the user
// reads, and the file-system errors of its jobs turned into it.
#include <cstdint>
#include <string>
#include <utility>

#include "platform/io_error.hpp"

namespace zelvora::downloader {

enum class ErrorKind : uint8_t {
    Network,
    Io,
    HashMismatch,
    NoCdnUri,
    Cancelled,
    CircuitOpen,
    Assembly,
    Other,
};

// Why an error came about, for the code that acts on it: the text is for the user alone and is
// never compared.
enum class ErrorCause : uint8_t {
    Unnamed,
    TargetHeldElsewhere,  // another process holds the download's files
};

// The single error type of the download engine (the catalogue client uses it too). Only the
// display text of an error ever reaches the user, so the inner errors of Network, Io and Other
// are kept as their texts.
class DownloadError {
  public:
    static DownloadError network(std::string text);
    static DownloadError io(std::string text, bool final = false);
    // Both digests are kept in upper case, whatever case the catalogue or the hasher used.
    static DownloadError hash_mismatch(std::string expected, std::string got);
    static DownloadError no_cdn_uri();
    static DownloadError cancelled();
    static DownloadError circuit_open();
    static DownloadError assembly(std::string text, bool final = false);
    static DownloadError other(std::string text, bool final = false,
                               ErrorCause cause = ErrorCause::Unnamed);

    ErrorKind kind() const { return kind_; }
    ErrorCause cause() const { return cause_; }
    // The inner text of Network, Io, Assembly and Other; empty for the other kinds.
    const std::string& text() const { return text_; }
    // The digests of HashMismatch; empty for the other kinds.
    const std::string& expected() const { return text_; }
    const std::string& got() const { return got_; }

    std::string message() const;
    // An error that a new attempt cannot mend (a full disk, a name that cannot be used): the
    // retry loop ends with it at once.
    bool is_final() const { return final_; }

    bool operator==(const DownloadError&) const = default;

  private:
    DownloadError(ErrorKind kind, std::string text = {}, std::string got = {}, bool final = false,
                  ErrorCause cause = ErrorCause::Unnamed)
        : kind_(kind), text_(std::move(text)), got_(std::move(got)), final_(final), cause_(cause) {}

    ErrorKind kind_;
    std::string text_;  // also the expected digest of HashMismatch
    std::string got_;
    bool final_ = false;
    ErrorCause cause_ = ErrorCause::Unnamed;
};

// A file-system error of the engine's work as the engine's error: the job's answer to its
// cancellation is Cancelled; any other failure is `as` (Io, or Assembly for the join) with the
// file system's text, and final when a retry cannot mend it. The display text does not name the
// operation or the file, so both are logged here.
DownloadError from_io_error(const platform::IoError& e, ErrorKind as = ErrorKind::Io);

}  // namespace zelvora::downloader
