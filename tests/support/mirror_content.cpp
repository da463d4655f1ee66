#include "support/mirror_content.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace zelvora::test {

namespace {

std::uint64_t mix(std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Word `index` of the generated content; a counter-based generator, so any offset can be
// produced without generating what lies before it.
std::uint64_t generated_word(std::uint64_t seed, std::uint64_t index) {
    return mix(mix(seed) + (index + 1) * 0x9E3779B97F4A7C15ULL);
}

class Digest {
  public:
    explicit Digest(DigestAlgorithm algorithm) : ctx_(EVP_MD_CTX_new()) {
        const EVP_MD* md = algorithm == DigestAlgorithm::Sha256 ? EVP_sha256() : EVP_sha512();
        if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, md, nullptr) != 1) {
            throw std::runtime_error("cannot start digest");
        }
    }
    ~Digest() { EVP_MD_CTX_free(ctx_); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(const char* data, std::size_t size) {
        if (EVP_DigestUpdate(ctx_, data, size) != 1) {
            throw std::runtime_error("digest update failed");
        }
    }

    std::string hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx_, out, &len) != 1) {
            throw std::runtime_error("digest final failed");
        }
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        text.reserve(len * 2);
        for (unsigned int i = 0; i < len; ++i) {
            text.push_back(digits[out[i] >> 4]);
            text.push_back(digits[out[i] & 0x0F]);
        }
        return text;
    }

  private:
    EVP_MD_CTX* ctx_;
};

}  // namespace

FileContent::FileContent() : bytes_(std::make_shared<const std::string>()) {}

FileContent FileContent::from_bytes(std::string bytes) {
    FileContent content;
    content.size_ = bytes.size();
    content.bytes_ = std::make_shared<const std::string>(std::move(bytes));
    return content;
}

FileContent FileContent::generated(std::uint64_t size, std::uint64_t seed) {
    FileContent content;
    content.bytes_.reset();
    content.size_ = size;
    content.seed_ = seed;
    return content;
}

void FileContent::read(std::uint64_t offset, std::span<char> out) const {
    if (offset > size_ || out.size() > size_ - offset) {
        throw std::out_of_range("read beyond the end of the content");
    }
    if (bytes_) {
        std::memcpy(out.data(), bytes_->data() + offset, out.size());
        return;
    }
    std::size_t done = 0;
    while (done < out.size()) {
        const std::uint64_t at = offset + done;
        const std::uint64_t word = generated_word(seed_, at / 8);
        const std::size_t skip = at % 8;
        const std::size_t take = std::min<std::size_t>(8 - skip, out.size() - done);
        for (std::size_t i = 0; i < take; ++i) {
            out[done + i] = static_cast<char>((word >> (8 * (skip + i))) & 0xFF);
        }
        done += take;
    }
}

std::string FileContent::slice(std::uint64_t offset, std::uint64_t length) const {
    std::string out(length, '\0');
    read(offset, out);
    return out;
}

std::string FileContent::digest_hex(DigestAlgorithm algorithm) const {
    Digest digest(algorithm);
    if (bytes_) {
        digest.update(bytes_->data(), bytes_->size());
        return digest.hex();
    }
    std::vector<char> buffer(1 << 20);
    for (std::uint64_t at = 0; at < size_;) {
        const std::size_t n = std::min<std::uint64_t>(buffer.size(), size_ - at);
        read(at, std::span(buffer.data(), n));
        digest.update(buffer.data(), n);
        at += n;
    }
    return digest.hex();
}

std::string digest_hex(DigestAlgorithm algorithm, std::string_view data) {
    Digest digest(algorithm);
    digest.update(data.data(), data.size());
    return digest.hex();
}

std::string file_digest_hex(DigestAlgorithm algorithm, const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path.string());
    }
    Digest digest(algorithm);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        digest.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return digest.hex();
}

}  // namespace zelvora::test
