#pragma once
// The catalogue's record of one downloadable file, and the reader of the catalogue's JSON
// into records: the body is untrusted and read in one pass, with the cause of a refusal.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <version>

#include "platform/field_count.hpp"

#if defined(__cpp_lib_expected)
#include <expected>
#endif

namespace zelvora::api {

// One entry of the product catalogue. The declaration order is the order of the array form and
// the order in which missing required fields are reported.
struct ZelvoraDownload {
    std::string application_code;
    std::string filename;
    std::string product_grpoup;
    std::string description;
    std::optional<std::string> date;
    int64_t size = 0;
    std::string version;
    std::optional<std::string> uri_azure_us1;
    std::optional<std::string> uri_azure_us2;
    std::optional<std::string> uri_azure_us3;
    std::optional<std::string> uri_azure_eu1;
    std::optional<std::string> uri_azure_eu2;
    std::optional<std::string> uri_azure_eu3;
    std::optional<std::string> uri_ge1;
    std::optional<std::string> uri_ge2;
    std::optional<std::string> uri_ge3;
    std::optional<std::string> hash_sha512;
    std::optional<std::string> hash_sha256;

    bool operator==(const ZelvoraDownload&) const = default;
};

inline constexpr std::size_t ZELVORA_DOWNLOAD_FIELD_COUNT =
    platform::aggregate_field_count<ZelvoraDownload>();

ZelvoraDownload clone_zelvora_download(const ZelvoraDownload& record);

// "struct ZelvoraDownload": the expected-type text of the record in invalid-type errors.
std::string_view zelvora_download_expecting();

// "invalid length {len}, expected struct ZelvoraDownload with 18 elements".
std::string zelvora_download_invalid_length(std::size_t len);

// A JSON text read value by value in one pass: the position of the next byte to read and the
// cause of the first failed read. Holds a view: the text must outlive the cursor.
class JsonCursor {
  public:
    explicit JsonCursor(std::string_view text) : text_(text) {}

    std::string_view text() const { return text_; }
    std::size_t offset() const { return offset_; }
    bool at_end() const { return offset_ >= text_.size(); }
    // The next byte, or '\0' at the end of the text.
    char peek() const { return at_end() ? '\0' : text_[offset_]; }
    void advance(std::size_t n = 1) {
        offset_ = offset_ + n > text_.size() ? text_.size() : offset_ + n;
    }
    void skip_whitespace();

    bool failed() const { return error_.has_value(); }
    const std::string& error() const;
    // Records the cause of a failure; the first one is kept.
    void fail(std::string cause);

  private:
    std::string_view text_;
    std::size_t offset_ = 0;
    std::optional<std::string> error_;
};

// Reads one record from the JSON value at the cursor's position (object or array form) and moves
// the position past it. On failure returns none and leaves the cause in `cursor.error()`.
std::optional<ZelvoraDownload> deserialize_zelvora_download(JsonCursor& cursor);

// The catalogue decoder without std::expected, so that builds whose standard library lacks it
// (clang 14 with libstdc++ 12, used for fuzzing) can use it: the whole text must be one JSON
// array of records with only whitespace around it. On failure returns none and leaves the cause
// in `cursor.error()`; no partial list is returned.
std::optional<std::vector<ZelvoraDownload>> read_catalogue(JsonCursor& cursor);

#if defined(__cpp_lib_expected)
// The catalogue body as the records in array order, or the cause of the first failure.
[[nodiscard]] std::expected<std::vector<ZelvoraDownload>, std::string> decode_catalogue(
    std::string_view body);

// One record given as a whole JSON document.
[[nodiscard]] std::expected<ZelvoraDownload, std::string> parse_zelvora_download(
    std::string_view json);
#endif

}  // namespace zelvora::api
