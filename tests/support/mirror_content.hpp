#pragma once
// Bytes served by the test mirror: held in memory, or generated from the byte offset so that
// files of hundreds of MiB cost no memory and every range can be produced on its own.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zelvora::test {

enum class DigestAlgorithm { Sha256, Sha512 };

class FileContent {
  public:
    // An empty file.
    FileContent();

    static FileContent from_bytes(std::string bytes);
    // Deterministic pseudo-random bytes: the same size and seed always give the same content, and
    // different seeds give unrelated contents.
    static FileContent generated(std::uint64_t size, std::uint64_t seed);

    std::uint64_t size() const { return size_; }

    // Fills `out` with the bytes from `offset`; the range must lie inside the content.
    void read(std::uint64_t offset, std::span<char> out) const;
    std::string slice(std::uint64_t offset, std::uint64_t length) const;
    // The whole content; meant for small files.
    std::string bytes() const { return slice(0, size_); }

    // Lower-case hexadecimal digest of the whole content, computed by streaming it.
    std::string digest_hex(DigestAlgorithm algorithm) const;
    std::string sha256_hex() const { return digest_hex(DigestAlgorithm::Sha256); }
    std::string sha512_hex() const { return digest_hex(DigestAlgorithm::Sha512); }

  private:
    std::shared_ptr<const std::string> bytes_;
    std::uint64_t size_ = 0;
    std::uint64_t seed_ = 0;
};

// Lower-case hexadecimal digests of a text and of a file on disk (read in pieces); the file
// variant throws std::runtime_error when the file cannot be read.
std::string digest_hex(DigestAlgorithm algorithm, std::string_view data);
std::string file_digest_hex(DigestAlgorithm algorithm, const std::filesystem::path& path);

}  // namespace zelvora::test
