#include "downloader/error.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"

namespace zelvora::downloader {

namespace {

std::string ascii_upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

}  // namespace

DownloadError DownloadError::network(std::string text) {
    return {ErrorKind::Network, std::move(text)};
}

DownloadError DownloadError::io(std::string text, bool final) {
    return {ErrorKind::Io, std::move(text), {}, final};
}

DownloadError DownloadError::hash_mismatch(std::string expected, std::string got) {
    return {ErrorKind::HashMismatch, ascii_upper(std::move(expected)), ascii_upper(std::move(got))};
}

DownloadError DownloadError::no_cdn_uri() {
    return {ErrorKind::NoCdnUri};
}

DownloadError DownloadError::cancelled() {
    return {ErrorKind::Cancelled};
}

DownloadError DownloadError::circuit_open() {
    return {ErrorKind::CircuitOpen};
}

DownloadError DownloadError::assembly(std::string text, bool final) {
    return {ErrorKind::Assembly, std::move(text), {}, final};
}

DownloadError DownloadError::other(std::string text, bool final, ErrorCause cause) {
    return {ErrorKind::Other, std::move(text), {}, final, cause};
}

std::string DownloadError::message() const {
    switch (kind_) {
        case ErrorKind::Network:
            return fmt::format("Network error: {}", text_);
        case ErrorKind::Io:
            return fmt::format("I/O error: {}", text_);
        case ErrorKind::HashMismatch:
            return fmt::format("Hash mismatch \u2014 expected {}, got {}", text_, got_);
        case ErrorKind::NoCdnUri:
            return "Download has no valid CDN URI";
        case ErrorKind::Cancelled:
            return "Download was cancelled";
        case ErrorKind::CircuitOpen:
            return "Service unavailable \u2014 circuit breaker is open";
        case ErrorKind::Assembly:
            return fmt::format("File assembly failed: {}", text_);
        case ErrorKind::Other:
            return text_;
    }
    return text_;
}

DownloadError from_io_error(const platform::IoError& e, ErrorKind as) {
    if (e.is_cancelled()) {
        return DownloadError::cancelled();
    }
    log::debug(log::target::DOWNLOADER, "file operation failed  op={}  path={}  err: {}",
               platform::operation_name(e.op), e.path.string(), e.text);
    return as == ErrorKind::Assembly ? DownloadError::assembly(e.text, e.cannot_be_retried())
                                     : DownloadError::io(e.text, e.cannot_be_retried());
}

}  // namespace zelvora::downloader
