#include "downloader/verify.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <vector>

#include "downloader/progress.hpp"
#include "platform/file.hpp"
#include "platform/log.hpp"

namespace zelvora::downloader {

namespace target = log::target;
using platform::IoError;

namespace {

struct DigestContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string lower_hex(const unsigned char* bytes, unsigned int len) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(static_cast<size_t>(len) * 2);
    for (unsigned int i = 0; i < len; ++i) {
        text.push_back(DIGITS[bytes[i] >> 4]);
        text.push_back(DIGITS[bytes[i] & 0x0f]);
    }
    return text;
}

void publish_percent(StatusSender& tx, const platform::RepaintHandle& repaint, uint8_t percent,
                     uint64_t downloaded, uint64_t total) {
    DownloadStatus status;
    status.phase = DownloadPhase::verifying();
    status.downloaded = downloaded;
    status.total = total;
    status.speed = static_cast<double>(percent);
    status.eta = 0.0;
    publish_status(tx, repaint, std::move(status));
}

[[nodiscard]] std::expected<std::string, IoError> hash_file(
    const std::filesystem::path& path, const platform::CancellationToken& token,
    const std::string& algorithm, StatusSender& tx, const platform::RepaintHandle& repaint,
    uint64_t downloaded, uint64_t total) {
    auto file = platform::open_file(path, platform::OpenMode::Read);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    auto size = file->size();
    if (!size) {
        return std::unexpected(std::move(size.error()));
    }
    const uint64_t length = *size;
    // Only a hint for a larger read-ahead; the hashing is the same without it.
    file->advise_sequential();

    std::vector<uint8_t> buffer(HASH_BUFFER_SIZE, 0);
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> md(EVP_MD_CTX_new());
    const EVP_MD* kind = algorithm == "sha512" ? EVP_sha512() : EVP_sha256();
    if (!md || EVP_DigestInit_ex(md.get(), kind, nullptr) != 1) {
        return std::unexpected(
            IoError::other("digest could not be started", platform::FileOp::Hash, path));
    }

    uint64_t hashed = 0;
    uint8_t last_percent = 0;
    for (;;) {
        if (token.is_cancelled()) {
            log::warn(target::VERIFY, "hash verification cancelled");
            return std::unexpected(IoError::cancelled());
        }
        auto n = file->read(buffer);
        if (!n) {
            return std::unexpected(std::move(n.error()));
        }
        if (*n == 0) {
            break;
        }
        if (EVP_DigestUpdate(md.get(), buffer.data(), *n) != 1) {
            return std::unexpected(
                IoError::other("digest update failed", platform::FileOp::Hash, path));
        }
        hashed += static_cast<uint64_t>(*n);
        if (length != 0) {
            // Kept in 8 bits like the published percentage, so that a file that grew while it was
            // hashed wraps instead of overflowing the step test.
            const auto percent = static_cast<uint8_t>(hashed * 100 / length);
            if (percent >= static_cast<uint8_t>(last_percent + VERIFY_REPORT_STEP)) {
                publish_percent(tx, repaint, percent, downloaded, total);
                last_percent = percent;
            }
        }
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    if (EVP_DigestFinal_ex(md.get(), digest, &digest_len) != 1) {
        return std::unexpected(
            IoError::other("digest could not be finished", platform::FileOp::Hash, path));
    }
    return lower_hex(digest, digest_len);
}

}  // namespace

std::expected<std::string, IoError> verify_file_hash(std::filesystem::path path,
                                                     platform::CancellationToken token,
                                                     std::string algorithm, StatusSender status_tx,
                                                     platform::RepaintHandle repaint,
                                                     uint64_t downloaded, uint64_t total) {
    try {
        return hash_file(path, token, algorithm, status_tx, repaint, downloaded, total);
    } catch (const std::exception& e) {
        return std::unexpected(IoError::other(e.what(), platform::FileOp::Hash, path));
    } catch (...) {
        return std::unexpected(
            IoError::other("unknown failure while hashing", platform::FileOp::Hash, path));
    }
}

DownloadError verify_panic_error(const platform::JoinError& e) {
    return DownloadError::other(
        fmt::format("hash verification thread panicked: {}", e.description));
}

}  // namespace zelvora::downloader
