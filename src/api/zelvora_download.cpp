#include "api/zelvora_download.hpp"

#include <fmt/format.h>

#include <array>
#include <bitset>
#include <cassert>
#include <cstddef>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

namespace zelvora::api {

namespace {

// The record's fields in declaration order, which is also the order of the array form.
enum class Field : std::size_t {
    ApplicationCode,
    Filename,
    ProductGrpoup,
    Description,
    Date,
    Size,
    Version,
    UriAzureUs1,
    UriAzureUs2,
    UriAzureUs3,
    UriAzureEu1,
    UriAzureEu2,
    UriAzureEu3,
    UriGe1,
    UriGe2,
    UriGe3,
    HashSha512,
    HashSha256,
};

constexpr std::size_t index_of(Field field) {
    return static_cast<std::size_t>(field);
}

static_assert(index_of(Field::HashSha256) + 1 == ZELVORA_DOWNLOAD_FIELD_COUNT);

// Indexed by Field.
constexpr std::array<std::string_view, ZELVORA_DOWNLOAD_FIELD_COUNT> FIELD_KEYS = {
    "application_code", "filename",      "product_grpoup",
    "description",      "date",          "size",
    "version",          "uri_azure_us1", "uri_azure_us2",
    "uri_azure_us3",    "uri_azure_eu1", "uri_azure_eu2",
    "uri_azure_eu3",    "uri_ge1",       "uri_ge2",
    "uri_ge3",          "hash_sha512",   "hash_sha256",
};

// In the order in which a missing one is reported.
constexpr std::array<Field, 6> REQUIRED_FIELDS = {
    Field::ApplicationCode, Field::Filename, Field::ProductGrpoup,
    Field::Description,     Field::Size,     Field::Version,
};

constexpr std::string_view EXPECTING_STRING = "a string";
constexpr std::string_view EXPECTING_SIZE = "i64";
constexpr std::string_view EXPECTING_SEQUENCE = "a sequence";

// The JSON library's value type, used only for the types of its SAX events. Its floating type is
// long double: the library refuses a number whose value overflows that type even where the reader
// only skips it, and long double reaches about 1.19e4932 where double stops at 1.8e308.
using Json =
    nlohmann::basic_json<std::map, std::vector, std::string, bool, int64_t, uint64_t, long double>;

std::string* text_field(ZelvoraDownload& r, Field field) {
    switch (field) {
        case Field::ApplicationCode:
            return &r.application_code;
        case Field::Filename:
            return &r.filename;
        case Field::ProductGrpoup:
            return &r.product_grpoup;
        case Field::Description:
            return &r.description;
        case Field::Version:
            return &r.version;
        default:
            return nullptr;
    }
}

std::optional<std::string>* optional_field(ZelvoraDownload& r, Field field) {
    switch (field) {
        case Field::Date:
            return &r.date;
        case Field::UriAzureUs1:
            return &r.uri_azure_us1;
        case Field::UriAzureUs2:
            return &r.uri_azure_us2;
        case Field::UriAzureUs3:
            return &r.uri_azure_us3;
        case Field::UriAzureEu1:
            return &r.uri_azure_eu1;
        case Field::UriAzureEu2:
            return &r.uri_azure_eu2;
        case Field::UriAzureEu3:
            return &r.uri_azure_eu3;
        case Field::UriGe1:
            return &r.uri_ge1;
        case Field::UriGe2:
            return &r.uri_ge2;
        case Field::UriGe3:
            return &r.uri_ge3;
        case Field::HashSha512:
            return &r.hash_sha512;
        case Field::HashSha256:
            return &r.hash_sha256;
        default:
            return nullptr;
    }
}

std::optional<Field> field_named(std::string_view key) {
    for (std::size_t i = 0; i < FIELD_KEYS.size(); ++i) {
        if (FIELD_KEYS[i] == key) {
            return static_cast<Field>(i);
        }
    }
    return std::nullopt;
}

// The three kinds a JSON number is read as. Anything with a fraction or an exponent, an integer
// outside both 64-bit ranges and "-0" are floating point.
struct JsonNumber {
    enum class Kind { Unsigned, Negative, Float } kind = Kind::Unsigned;
    uint64_t unsigned_value = 0;
    int64_t negative_value = 0;
};

// One SAX event that stands for a value (or the start of one).
struct ValueEvent {
    enum class Kind { Null, Bool, Number, String, StartObject, StartArray } kind;
    // A string's value or a number's text.
    std::string_view text = {};
    bool flag = false;
    JsonNumber number = {};

    bool opens_container() const { return kind == Kind::StartObject || kind == Kind::StartArray; }
};

std::string describe(const ValueEvent& value) {
    switch (value.kind) {
        case ValueEvent::Kind::Null:
            return "null";
        case ValueEvent::Kind::Bool:
            return fmt::format("boolean `{}`", value.flag);
        case ValueEvent::Kind::Number:
            return value.number.kind == JsonNumber::Kind::Float
                       ? fmt::format("floating point `{}`", value.text)
                       : fmt::format("integer `{}`", value.text);
        case ValueEvent::Kind::String:
            return fmt::format("string {:?}", value.text);
        case ValueEvent::Kind::StartObject:
            return "map";
        case ValueEvent::Kind::StartArray:
            return "sequence";
    }
    return "value";
}

std::string invalid_type(const ValueEvent& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// A syntax error of the JSON library: its position counts from the first byte it was given.
struct SyntaxError {
    std::size_t position = 0;
    std::string reason;
};

// The library's text names a line and a column of the piece it was given and quotes the token
// read so far, which can be as long as the body; the reason alone is kept, with an offset added
// by the caller.
std::string syntax_reason(const Json::exception& error) {
    if (error.id == 406) {
        return "number out of range";
    }
    std::string_view text = error.what();
    if (const auto colon = text.find(": "); colon != std::string_view::npos) {
        text.remove_prefix(colon + 2);
    }
    if (const auto quote = text.find("; last read: "); quote != std::string_view::npos) {
        text = text.substr(0, quote);
    }
    return std::string(text);
}

// The SAX handler interface of the JSON library, turned into value events.
template <typename Derived>
class ValueEvents {
  public:
    bool null() { return self().on_value({ValueEvent::Kind::Null}); }
    bool boolean(bool b) { return self().on_value({ValueEvent::Kind::Bool, {}, b}); }
    // Only negative integers come here, and "-0" as 0. JSON writes an integer in one way only,
    // so the value gives back its text.
    bool number_integer(int64_t value) {
        if (value == 0) {
            return number({JsonNumber::Kind::Float}, "-0");
        }
        const fmt::format_int text(value);
        return number({JsonNumber::Kind::Negative, 0, value}, {text.data(), text.size()});
    }
    bool number_unsigned(uint64_t value) {
        const fmt::format_int text(value);
        return number({JsonNumber::Kind::Unsigned, value}, {text.data(), text.size()});
    }
    bool number_float(long double, const std::string& text) {
        return number({JsonNumber::Kind::Float}, text);
    }
    bool string(std::string& value) { return self().on_value({ValueEvent::Kind::String, value}); }
    // Only the library's binary formats produce these.
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return self().on_value({ValueEvent::Kind::StartObject}); }
    bool start_array(std::size_t) { return self().on_value({ValueEvent::Kind::StartArray}); }
    bool key(std::string& key) { return self().on_key(key); }
    bool end_object() { return self().on_end(); }
    bool end_array() { return self().on_end(); }
    bool parse_error(std::size_t position, const std::string&, const Json::exception& error) {
        syntax_error_ = SyntaxError{position, syntax_reason(error)};
        return false;
    }

    const std::optional<SyntaxError>& syntax_error() const { return syntax_error_; }

  private:
    Derived& self() { return static_cast<Derived&>(*this); }
    bool number(JsonNumber number, std::string_view text) {
        return self().on_value({ValueEvent::Kind::Number, text, false, number});
    }

    std::optional<SyntaxError> syntax_error_;
};

// Fills one record from the events of one JSON value, failing at the first event that breaks
// the record's rules; unknown members are skipped by counting the containers they open.
class RecordHandler : public ValueEvents<RecordHandler> {
  public:
    bool on_value(const ValueEvent& value) {
        if (skipping_) {
            if (value.opens_container()) {
                ++skip_depth_;
            } else if (skip_depth_ == 0) {
                skipping_ = false;
            }
            return true;
        }
        switch (form_) {
            case Form::None:
                if (value.kind == ValueEvent::Kind::StartObject) {
                    form_ = Form::Object;
                    return true;
                }
                if (value.kind == ValueEvent::Kind::StartArray) {
                    form_ = Form::Array;
                    return true;
                }
                return fail(invalid_type(value, zelvora_download_expecting()));
            case Form::Object:
                assert(pending_field_.has_value());
                return read_field(*std::exchange(pending_field_, std::nullopt), value);
            case Form::Array:
                if (array_count_ == ZELVORA_DOWNLOAD_FIELD_COUNT) {
                    return fail(fmt::format("trailing value after the {} elements of {}",
                                            ZELVORA_DOWNLOAD_FIELD_COUNT,
                                            zelvora_download_expecting()));
                }
                return read_field(static_cast<Field>(array_count_++), value);
        }
        return false;
    }

    bool on_key(std::string_view key) {
        if (skipping_) {
            return true;
        }
        const auto field = field_named(key);
        if (!field) {
            skipping_ = true;
            skip_depth_ = 0;
            return true;
        }
        if (seen_.test(index_of(*field))) {
            return fail(fmt::format("duplicate field `{}`", key));
        }
        seen_.set(index_of(*field));
        pending_field_ = field;
        return true;
    }

    bool on_end() {
        if (skipping_) {
            if (--skip_depth_ == 0) {
                skipping_ = false;
            }
            return true;
        }
        if (form_ == Form::Array) {
            if (array_count_ < ZELVORA_DOWNLOAD_FIELD_COUNT) {
                return fail(zelvora_download_invalid_length(array_count_));
            }
            return true;
        }
        for (const Field field : REQUIRED_FIELDS) {
            if (!seen_.test(index_of(field))) {
                return fail(fmt::format("missing field `{}`", FIELD_KEYS[index_of(field)]));
            }
        }
        return true;
    }

    ZelvoraDownload& record() { return record_; }
    const std::optional<std::string>& error() const { return error_; }

  private:
    enum class Form { None, Object, Array };

    bool read_field(Field field, const ValueEvent& value) {
        if (field == Field::Size) {
            return read_size(value);
        }
        if (auto* text = text_field(record_, field)) {
            if (value.kind != ValueEvent::Kind::String) {
                return fail(invalid_type(value, EXPECTING_STRING));
            }
            text->assign(value.text);
            return true;
        }
        auto* optional = optional_field(record_, field);
        assert(optional != nullptr);
        if (value.kind == ValueEvent::Kind::Null) {
            optional->reset();
            return true;
        }
        if (value.kind != ValueEvent::Kind::String) {
            return fail(invalid_type(value, EXPECTING_STRING));
        }
        optional->emplace(value.text);
        return true;
    }

    bool read_size(const ValueEvent& value) {
        if (value.kind != ValueEvent::Kind::Number) {
            return fail(invalid_type(value, EXPECTING_SIZE));
        }
        const JsonNumber& number = value.number;
        switch (number.kind) {
            case JsonNumber::Kind::Unsigned:
                if (number.unsigned_value >
                    static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                    return fail(fmt::format("invalid value: integer `{}`, expected {}", value.text,
                                            EXPECTING_SIZE));
                }
                record_.size = static_cast<int64_t>(number.unsigned_value);
                return true;
            case JsonNumber::Kind::Negative:
                record_.size = number.negative_value;
                return true;
            case JsonNumber::Kind::Float:
                break;
        }
        return fail(invalid_type(value, EXPECTING_SIZE));
    }

    bool fail(std::string cause) {
        error_ = std::move(cause);
        return false;
    }

    Form form_ = Form::None;
    std::bitset<ZELVORA_DOWNLOAD_FIELD_COUNT> seen_;
    std::optional<Field> pending_field_;
    bool skipping_ = false;
    std::size_t skip_depth_ = 0;
    std::size_t array_count_ = 0;
    ZelvoraDownload record_;
    std::optional<std::string> error_;
};

// Only looks at the first event of a value, to name what was found where something else was
// expected.
class DescribeHandler : public ValueEvents<DescribeHandler> {
  public:
    bool on_value(const ValueEvent& value) {
        description_ = describe(value);
        return false;
    }
    bool on_key(std::string_view) { return false; }
    bool on_end() { return false; }

    const std::optional<std::string>& description() const { return description_; }

  private:
    std::optional<std::string> description_;
};

// Hands the library the text from the cursor's position on and keeps the position of the next
// byte it takes, so that the cursor can go on after the value: the library takes no byte past
// the bracket that closes a container.
class CountingIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* at, const char** next) : at_(at), next_(next) {}

    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        *next_ = ++at_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

  private:
    const char* at_;
    const char** next_;
};

bool starts_value(char c) {
    return std::string_view("{[\"-0123456789tfn").find(c) != std::string_view::npos;
}

// Runs the JSON reader over the one value at the cursor's position. On success the position
// moves past the value; on failure the cause is the handler's own or the library's syntax error.
template <typename Handler>
bool parse_value(JsonCursor& cursor, Handler& handler) {
    cursor.skip_whitespace();
    if (cursor.at_end()) {
        cursor.fail(fmt::format("EOF while parsing a value at offset {}", cursor.offset()));
        return false;
    }
    // The library would skip a byte-order mark at the start of what it is given.
    if (!starts_value(cursor.peek())) {
        cursor.fail(fmt::format("expected value at offset {}", cursor.offset()));
        return false;
    }
    const char* const begin = cursor.text().data() + cursor.offset();
    const char* const end = cursor.text().data() + cursor.text().size();
    const char* next = begin;
    const bool parsed =
        Json::sax_parse(CountingIterator(begin, &next), CountingIterator(end, &next), &handler,
                        Json::input_format_t::json, /*strict=*/false);
    if (!parsed) {
        if (const auto& error = handler.syntax_error()) {
            cursor.fail(
                fmt::format("{} at offset {}", error->reason, cursor.offset() + error->position));
        }
        return false;
    }
    cursor.advance(static_cast<std::size_t>(next - begin));
    return true;
}

std::string at_offset(std::string_view what, const JsonCursor& cursor) {
    return fmt::format("{} at offset {}", what, cursor.offset());
}

}  // namespace

ZelvoraDownload clone_zelvora_download(const ZelvoraDownload& record) {
    return ZelvoraDownload{
        .application_code = record.application_code,
        .filename = record.filename,
        .product_grpoup = record.product_grpoup,
        .description = record.description,
        .date = record.date,
        .size = record.size,
        .version = record.version,
        .uri_azure_us1 = record.uri_azure_us1,
        .uri_azure_us2 = record.uri_azure_us2,
        .uri_azure_us3 = record.uri_azure_us3,
        .uri_azure_eu1 = record.uri_azure_eu1,
        .uri_azure_eu2 = record.uri_azure_eu2,
        .uri_azure_eu3 = record.uri_azure_eu3,
        .uri_ge1 = record.uri_ge1,
        .uri_ge2 = record.uri_ge2,
        .uri_ge3 = record.uri_ge3,
        .hash_sha512 = record.hash_sha512,
        .hash_sha256 = record.hash_sha256,
    };
}

std::string_view zelvora_download_expecting() {
    return "struct ZelvoraDownload";
}

std::string zelvora_download_invalid_length(std::size_t len) {
    return fmt::format("invalid length {}, expected {} with {} elements", len,
                       zelvora_download_expecting(), ZELVORA_DOWNLOAD_FIELD_COUNT);
}

void JsonCursor::skip_whitespace() {
    while (!at_end()) {
        const char c = text_[offset_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            break;
        }
        ++offset_;
    }
}

const std::string& JsonCursor::error() const {
    static const std::string none;
    return error_ ? *error_ : none;
}

void JsonCursor::fail(std::string cause) {
    if (!error_) {
        error_ = std::move(cause);
    }
}

std::optional<ZelvoraDownload> deserialize_zelvora_download(JsonCursor& cursor) {
    RecordHandler handler;
    if (!parse_value(cursor, handler)) {
        if (handler.error()) {
            cursor.fail(*handler.error());
        }
        return std::nullopt;
    }
    return std::move(handler.record());
}

std::optional<std::vector<ZelvoraDownload>> read_catalogue(JsonCursor& cursor) {
    cursor.skip_whitespace();
    if (cursor.peek() != '[' || cursor.at_end()) {
        DescribeHandler handler;
        if (!parse_value(cursor, handler) && handler.description()) {
            cursor.fail(fmt::format("invalid type: {}, expected {}", *handler.description(),
                                    EXPECTING_SEQUENCE));
        }
        cursor.fail("invalid catalogue");
        return std::nullopt;
    }
    cursor.advance();
    cursor.skip_whitespace();

    std::vector<ZelvoraDownload> records;
    if (cursor.peek() == ']' && !cursor.at_end()) {
        cursor.advance();
    } else {
        while (true) {
            auto record = deserialize_zelvora_download(cursor);
            if (!record) {
                return std::nullopt;
            }
            records.push_back(std::move(*record));
            cursor.skip_whitespace();
            if (cursor.at_end()) {
                cursor.fail(at_offset("EOF while parsing a list", cursor));
                return std::nullopt;
            }
            const char next = cursor.peek();
            if (next != ',' && next != ']') {
                cursor.fail(at_offset("expected `,` or `]`", cursor));
                return std::nullopt;
            }
            cursor.advance();
            if (next == ']') {
                break;
            }
            cursor.skip_whitespace();
            if (cursor.peek() == ']' && !cursor.at_end()) {
                cursor.fail(at_offset("trailing comma", cursor));
                return std::nullopt;
            }
        }
    }

    cursor.skip_whitespace();
    if (!cursor.at_end()) {
        cursor.fail(at_offset("trailing characters", cursor));
        return std::nullopt;
    }
    return records;
}

#if defined(__cpp_lib_expected)
std::expected<std::vector<ZelvoraDownload>, std::string> decode_catalogue(std::string_view body) {
    JsonCursor cursor(body);
    auto records = read_catalogue(cursor);
    if (!records) {
        return std::unexpected(cursor.error());
    }
    return std::move(*records);
}

std::expected<ZelvoraDownload, std::string> parse_zelvora_download(std::string_view json) {
    JsonCursor cursor(json);
    auto record = deserialize_zelvora_download(cursor);
    if (!record) {
        return std::unexpected(cursor.error());
    }
    cursor.skip_whitespace();
    if (!cursor.at_end()) {
        return std::unexpected(at_offset("trailing characters", cursor));
    }
    return std::move(*record);
}
#endif

}  // namespace zelvora::api
