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
#include <variant>

namespace zelvora::api {

namespace {

// Where a field's value goes; the member's type says how the value is read.
using FieldMember =
    std::variant<std::string ZelvoraDownload::*, std::optional<std::string> ZelvoraDownload::*,
                 int64_t ZelvoraDownload::*>;

struct FieldSpec {
    std::string_view key;
    FieldMember member;
    bool required;
};

// In declaration order, which is also the order of the array form and the order in which a
// missing required field is reported. Sized by its list: a fixed size would pad a short list
// with empty entries that pass the checks below.
constexpr auto FIELDS = std::to_array<FieldSpec>({
    {"application_code", &ZelvoraDownload::application_code, true},
    {"filename", &ZelvoraDownload::filename, true},
    {"product_grpoup", &ZelvoraDownload::product_grpoup, true},
    {"description", &ZelvoraDownload::description, true},
    {"date", &ZelvoraDownload::date, false},
    {"size", &ZelvoraDownload::size, true},
    {"version", &ZelvoraDownload::version, true},
    {"uri_azure_us1", &ZelvoraDownload::uri_azure_us1, false},
    {"uri_azure_us2", &ZelvoraDownload::uri_azure_us2, false},
    {"uri_azure_us3", &ZelvoraDownload::uri_azure_us3, false},
    {"uri_azure_eu1", &ZelvoraDownload::uri_azure_eu1, false},
    {"uri_azure_eu2", &ZelvoraDownload::uri_azure_eu2, false},
    {"uri_azure_eu3", &ZelvoraDownload::uri_azure_eu3, false},
    {"uri_ge1", &ZelvoraDownload::uri_ge1, false},
    {"uri_ge2", &ZelvoraDownload::uri_ge2, false},
    {"uri_ge3", &ZelvoraDownload::uri_ge3, false},
    {"hash_sha512", &ZelvoraDownload::hash_sha512, false},
    {"hash_sha256", &ZelvoraDownload::hash_sha256, false},
});

// A field that has no none to stand for its absence must be required: otherwise a record
// without it would carry an invented default.
constexpr bool absent_only_where_optional() {
    for (const FieldSpec& field : FIELDS) {
        const bool optional =
            std::holds_alternative<std::optional<std::string> ZelvoraDownload::*>(field.member);
        if (!optional && !field.required) {
            return false;
        }
    }
    return true;
}

static_assert(FIELDS.size() == ZELVORA_DOWNLOAD_FIELD_COUNT,
              "a field of ZelvoraDownload is missing from FIELDS");
static_assert(platform::all_distinct(FIELDS, &FieldSpec::member) &&
                  platform::all_distinct(FIELDS, &FieldSpec::key),
              "a field of ZelvoraDownload is in FIELDS twice");
static_assert(absent_only_where_optional(), "a field that cannot be none must be required");

constexpr std::string_view EXPECTING_STRING = "a string";
constexpr std::string_view EXPECTING_SIZE = "i64";
constexpr std::string_view EXPECTING_SEQUENCE = "a sequence";

// The JSON library's value type, used only for the types of its SAX events. Its floating type is
// long double: the library refuses a number whose value overflows that type even where the reader
// only skips it, and long double reaches about 1.19e4932 where double stops at 1.8e308.
using Json =
    nlohmann::basic_json<std::map, std::vector, std::string, bool, int64_t, uint64_t, long double>;

std::optional<std::size_t> field_named(std::string_view key) {
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
        if (FIELDS[i].key == key) {
            return i;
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
                return read_field(FIELDS[*std::exchange(pending_field_, std::nullopt)], value);
            case Form::Array:
                if (array_count_ == ZELVORA_DOWNLOAD_FIELD_COUNT) {
                    return fail(fmt::format("trailing value after the {} elements of {}",
                                            ZELVORA_DOWNLOAD_FIELD_COUNT,
                                            zelvora_download_expecting()));
                }
                return read_field(FIELDS[array_count_++], value);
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
        if (seen_.test(*field)) {
            return fail(fmt::format("duplicate field `{}`", key));
        }
        seen_.set(*field);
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
        for (std::size_t i = 0; i < FIELDS.size(); ++i) {
            if (FIELDS[i].required && !seen_.test(i)) {
                return fail(fmt::format("missing field `{}`", FIELDS[i].key));
            }
        }
        return true;
    }

    ZelvoraDownload& record() { return record_; }
    const std::optional<std::string>& error() const { return error_; }

  private:
    enum class Form { None, Object, Array };

    bool read_field(const FieldSpec& field, const ValueEvent& value) {
        return std::visit([&](auto member) { return read_value(record_.*member, value); },
                          field.member);
    }

    bool read_value(std::string& text, const ValueEvent& value) {
        if (value.kind != ValueEvent::Kind::String) {
            return fail(invalid_type(value, EXPECTING_STRING));
        }
        text.assign(value.text);
        return true;
    }

    bool read_value(std::optional<std::string>& text, const ValueEvent& value) {
        if (value.kind == ValueEvent::Kind::Null) {
            text.reset();
            return true;
        }
        if (value.kind != ValueEvent::Kind::String) {
            return fail(invalid_type(value, EXPECTING_STRING));
        }
        text.emplace(value.text);
        return true;
    }

    bool read_value(int64_t& size, const ValueEvent& value) {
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
                size = static_cast<int64_t>(number.unsigned_value);
                return true;
            case JsonNumber::Kind::Negative:
                size = number.negative_value;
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
    std::optional<std::size_t> pending_field_;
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
    ZelvoraDownload copy;
    for (const FieldSpec& field : FIELDS) {
        std::visit([&](auto member) { copy.*member = record.*member; }, field.member);
    }
    return copy;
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
