// libFuzzer target for the catalogue decoder. clang 14 with libstdc++ 12 has no std::expected,
// so this calls the decoder's core, read_catalogue, which decode_catalogue wraps unchanged.
//
// Each input is used twice: as a body as it stands, where only the decoder's own invariants can
// be checked, and as the choices of a generator that writes a catalogue whose decoding is known
// in advance: the records it wrote, or the one error that it put into one record on purpose.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/zelvora_download.hpp"

namespace {

using zelvora::api::ZelvoraDownload;

// Prints the failure, at most the first 2000 bytes of the body, and the detail, then aborts so
// that libFuzzer keeps the input that caused it.
[[noreturn]] void fail(std::string_view what, std::string_view body, std::string_view detail) {
    std::fprintf(stderr, "%.*s\nbody: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(body.size() > 2000 ? 2000 : body.size()), body.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// Decodes the raw input as it stands. The outcome must agree with the cursor's failed flag, a
// failure must carry a non-empty error text, and each decoded record must compare equal to its
// clone.
void check_invariants(std::string_view body) {
    zelvora::api::JsonCursor cursor(body);
    const auto records = zelvora::api::read_catalogue(cursor);
    // A failure always carries its cause, a success never does.
    if (records.has_value() == cursor.failed() || (!records && cursor.error().empty())) {
        fail("cause and outcome disagree", body, cursor.error());
    }
    if (records) {
        for (const auto& record : *records) {
            if (!(zelvora::api::clone_zelvora_download(record) == record)) {
                fail("a copy differs", body, record.application_code);
            }
        }
    }
}

// The keys in the record's field order. An index into this array names the same field in Field
// arrays, in the written values and in to_record.
constexpr std::array<std::string_view, 18> KEYS = {
    "application_code", "filename",      "product_grpoup",
    "description",      "date",          "size",
    "version",          "uri_azure_us1", "uri_azure_us2",
    "uri_azure_us3",    "uri_azure_eu1", "uri_azure_eu2",
    "uri_azure_eu3",    "uri_ge1",       "uri_ge2",
    "uri_ge3",          "hash_sha512",   "hash_sha256",
};
// Index of "size", the only field written as a JSON integer rather than a string.
constexpr std::size_t SIZE = 5;
// Indices of the fields that must be present; to_record dereferences the text of each of them
// other than SIZE, which is always set because they are never left null.
constexpr std::array<std::size_t, 6> REQUIRED = {0, 1, 2, 3, 5, 6};

bool is_required(std::size_t index) {
    for (std::size_t r : REQUIRED) {
        if (r == index) {
            return true;
        }
    }
    return false;
}

// The generator's own view of a record: each field as a value, in declaration order.
struct Field {
    // For a required field this is always set; for an optional one it may stay empty.
    std::optional<std::string> text;  // none: null (or absent, for an optional field)
    // Only meaningful at index SIZE.
    int64_t size = 0;
};

// Standard UTF-8 encoding by range. For example, 0xE9 becomes 0xC3 0xA9. codepoint() never yields
// surrogates, so the output is valid UTF-8.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Turns the fuzzer's bytes into choices and writes JSON text, in some methods also returning the
// value that text should decode to. Every call consumes input, and an exhausted provider answers 0
// or false, so each loop here ends once the input runs out.
class Writer {
  public:
    explicit Writer(FuzzedDataProvider& in) : in_(in) {}

    std::string whitespace() {
        std::string ws;
        // Writes at most three whitespace characters and stops at the first false.
        while (ws.size() < 3 && in_.ConsumeBool()) {
            ws += " \t\n\r"[in_.ConsumeIntegralInRange(0, 3)];
        }
        return ws;
    }

    // A text and the JSON string that spells it, with escapes chosen by the input.
    std::pair<std::string, std::string> text(std::size_t max_chars = 12) {
        std::string value;
        std::string json = "\"";
        // The count is in code points, not bytes.
        const std::size_t n = in_.ConsumeIntegralInRange<std::size_t>(0, max_chars);
        for (std::size_t i = 0; i < n; ++i) {
            const uint32_t cp = codepoint();
            append_utf8(value, cp);
            write_char(json, cp);
        }
        return {value, json + "\""};
    }

    // Spells the given text, which is plain ASCII, with some characters escaped.
    std::string spell(std::string_view plain) {
        std::string json = "\"";
        for (char c : plain) {
            write_char(json, static_cast<unsigned char>(c));
        }
        return json + "\"";
    }

    std::string number() {
        std::string n;
        if (in_.ConsumeBool()) {
            n += '-';
        }
        // Usually 1 to 3 digits, otherwise up to 450, which reaches integers far beyond any 64-bit
        // range.
        const std::size_t digits = in_.ConsumeBool() ? in_.ConsumeIntegralInRange(1, 3)
                                                     : in_.ConsumeIntegralInRange(1, 450);
        // The first digit is 1 to 9, so no number is written with a leading zero.
        n += static_cast<char>('1' + in_.ConsumeIntegralInRange(0, 8));
        if (in_.ConsumeBool() && digits == 1) {
            // A one-digit number may become 0 instead, which gives "-0" when a sign was written.
            n = n.substr(0, n.size() - 1) + "0";
        } else {
            for (std::size_t i = 1; i < digits; ++i) {
                n += static_cast<char>('0' + in_.ConsumeIntegralInRange(0, 9));
            }
        }
        if (in_.ConsumeBool()) {
            n += '.';
            // The fraction digits come from a 16-bit value, 0 to 65535, which always forms a valid
            // JSON fraction.
            n += std::to_string(in_.ConsumeIntegral<uint16_t>());
        }
        if (in_.ConsumeBool()) {
            n += in_.ConsumeBool() ? 'e' : 'E';
            const int sign = in_.ConsumeIntegralInRange(0, 2);
            if (sign > 0) {
                n += sign == 1 ? '+' : '-';
            }
            // Up to three digits: the value stays within the library's floating range.
            n += std::to_string(in_.ConsumeIntegralInRange(0, 999));
        }
        return n;
    }

    // Any well-formed JSON value, for a member the reader must skip.
    std::string any_value(int depth = 0) {
        // Beyond depth 3 only scalars and empty containers are chosen, so arrays and objects stop
        // nesting; the deep case is reachable only at depth 3 or less.
        const int kind = in_.ConsumeIntegralInRange(0, depth > 3 ? 4 : 7);
        switch (kind) {
            case 0:
                return "null";
            case 1:
                return in_.ConsumeBool() ? "true" : "false";
            case 2:
                return number();
            case 3:
                return text().second;
            case 4:
                return in_.ConsumeBool() ? "[]" : "{}";
            case 5: {
                std::string a = "[" + whitespace();
                const int n = in_.ConsumeIntegralInRange(0, 3);
                for (int i = 0; i < n; ++i) {
                    a += (i ? "," : "") + any_value(depth + 1) + whitespace();
                }
                return a + "]";
            }
            case 6: {
                std::string o = "{" + whitespace();
                const int n = in_.ConsumeIntegralInRange(0, 3);
                for (int i = 0; i < n; ++i) {
                    // Inside an ignored value, the record's own keys mean nothing.
                    const std::string key = in_.ConsumeBool()
                                                ? spell(KEYS[in_.ConsumeIntegralInRange(0, 17)])
                                                : text(4).second;
                    o += (i ? "," : "") + key + whitespace() + ":" + whitespace() +
                         any_value(depth + 1);
                }
                return o + "}";
            }
            // Alternates arrays and one-member objects up to 3000 levels deep around a number.
            // With 3 levels it writes [{"k":[5]}].
            default: {
                const std::size_t levels = in_.ConsumeIntegralInRange(1, 3000);
                std::string deep;
                for (std::size_t i = 0; i < levels; ++i) {
                    deep += i % 2 ? "{\"k\":" : "[";
                }
                deep += number();
                for (std::size_t i = levels; i-- > 0;) {
                    deep += i % 2 ? "}" : "]";
                }
                return deep;
            }
        }
    }

    // A key that selects no field: near misses of the real keys included.
    std::string unknown_key() {
        switch (in_.ConsumeIntegralInRange(0, 3)) {
            case 0: {
                std::string key(KEYS[in_.ConsumeIntegralInRange(0, 17)]);
                key[0] = static_cast<char>(key[0] - 'a' + 'A');
                return spell(key);
            }
            case 1:
                return spell(std::string(KEYS[in_.ConsumeIntegralInRange(0, 17)]) + " ");
            case 2:
                return spell("extra");
            default: {
                auto [value, json] = text(6);
                for (std::string_view k : KEYS) {
                    if (value == k) {
                        return spell("x");
                    }
                }
                return json;
            }
        }
    }

    FuzzedDataProvider& input() { return in_; }

  private:
    // Picks from control characters, the three characters with short escapes, and ranges of BMP
    // and supplementary characters that skip the surrogates, with printable ASCII as the default.
    uint32_t codepoint() {
        switch (in_.ConsumeIntegralInRange(0, 5)) {
            case 0:
                return in_.ConsumeIntegralInRange<uint32_t>(0, 0x1F);
            case 1:
                return "\"\\/"[in_.ConsumeIntegralInRange(0, 2)];
            case 2:
                return in_.ConsumeIntegralInRange<uint32_t>(0x80, 0xD7FF);
            case 3:
                return in_.ConsumeIntegralInRange<uint32_t>(0xE000, 0xFFFF);
            case 4:
                return in_.ConsumeIntegralInRange<uint32_t>(0x10000, 0x10FFFF);
            default:
                return in_.ConsumeIntegralInRange<uint32_t>(0x20, 0x7E);
        }
    }

    // Control characters, the quote and the backslash are always escaped; any other character is
    // escaped one time in four, and also whenever the input is exhausted.
    void write_char(std::string& json, uint32_t cp) {
        const bool must_escape = cp < 0x20 || cp == '"' || cp == '\\';
        if (!must_escape && in_.ConsumeIntegralInRange(0, 3) != 0) {
            append_utf8(json, cp);
            return;
        }
        const char* shorts = nullptr;
        switch (cp) {
            case '"':
                shorts = "\\\"";
                break;
            case '\\':
                shorts = "\\\\";
                break;
            case '/':
                shorts = "\\/";
                break;
            case '\b':
                shorts = "\\b";
                break;
            case '\f':
                shorts = "\\f";
                break;
            case '\n':
                shorts = "\\n";
                break;
            case '\r':
                shorts = "\\r";
                break;
            case '\t':
                shorts = "\\t";
                break;
        }
        if (shorts != nullptr && in_.ConsumeBool()) {
            json += shorts;
            return;
        }
        // The input picks lowercase or uppercase hex; both must decode the same.
        const char* hex = in_.ConsumeBool() ? "%04x" : "%04X";
        char buf[8];
        if (cp >= 0x10000) {
            const uint32_t v = cp - 0x10000;
            std::snprintf(buf, sizeof buf, hex, 0xD800 + (v >> 10));
            json += std::string("\\u") + buf;
            std::snprintf(buf, sizeof buf, hex, 0xDC00 + (v & 0x3FF));
            json += std::string("\\u") + buf;
        } else {
            std::snprintf(buf, sizeof buf, hex, cp);
            json += std::string("\\u") + buf;
        }
    }

    FuzzedDataProvider& in_;
};

// The one error a record is given on purpose, or none.
enum class Fault { None, Duplicate, Missing, SizeOutOfRange, SizeNotInteger, TextNotString };

// One written record: its JSON text, the record it should decode to when there is no error, and
// the exact error text the decoder should report otherwise.
struct Written {
    std::string json;
    ZelvoraDownload record;
    std::optional<std::string> error;
};

// Only called when no fault was written, so every required text is set.
ZelvoraDownload to_record(const std::array<Field, 18>& f) {
    ZelvoraDownload r;
    r.application_code = *f[0].text;
    r.filename = *f[1].text;
    r.product_grpoup = *f[2].text;
    r.description = *f[3].text;
    r.date = f[4].text;
    r.size = f[5].size;
    r.version = *f[6].text;
    r.uri_azure_us1 = f[7].text;
    r.uri_azure_us2 = f[8].text;
    r.uri_azure_us3 = f[9].text;
    r.uri_azure_eu1 = f[10].text;
    r.uri_azure_eu2 = f[11].text;
    r.uri_azure_eu3 = f[12].text;
    r.uri_ge1 = f[13].text;
    r.uri_ge2 = f[14].text;
    r.uri_ge3 = f[15].text;
    r.hash_sha512 = f[16].text;
    r.hash_sha256 = f[17].text;
    return r;
}

// Writes a size near zero, one of the two 64-bit extremes, or any 64-bit value, all of which
// std::stoll reads back exactly.
std::string size_text(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return std::to_string(in.ConsumeIntegralInRange<int64_t>(-5, 5));
        case 1:
            return in.ConsumeBool() ? "9223372036854775807" : "-9223372036854775808";
        default:
            return std::to_string(in.ConsumeIntegral<int64_t>());
    }
}

// The exact message expected for an array form with n elements instead of 18.
std::string invalid_length(std::size_t n) {
    return "invalid length " + std::to_string(n) +
           ", expected struct ZelvoraDownload with 18 elements";
}

Written write_record(Writer& w) {
    FuzzedDataProvider& in = w.input();
    Written out;
    std::array<Field, 18> fields;
    std::array<std::string, 18> values;
    for (std::size_t i = 0; i < KEYS.size(); ++i) {
        if (i == SIZE) {
            values[i] = size_text(in);
            // The text is read back so the expected record holds the same size the JSON spells.
            fields[i].size = std::stoll(values[i]);
        } else if (is_required(i) || in.ConsumeBool()) {
            auto [text, json] = w.text();
            fields[i].text = text;
            values[i] = json;
        } else {
            values[i] = "null";
        }
    }

    // Three values in ten (7, 8 and 9) give a fault, and an exhausted input gives none.
    const Fault fault = in.ConsumeIntegralInRange(0, 9) < 7
                            ? Fault::None
                            : static_cast<Fault>(in.ConsumeIntegralInRange(1, 5));
    if (fault == Fault::SizeOutOfRange) {
        // Both values are just past the 64-bit signed maximum.
        values[SIZE] = in.ConsumeBool() ? "9223372036854775808" : "18446744073709551615";
        out.error = "invalid value: integer `" + values[SIZE] + "`, expected i64";
    } else if (fault == Fault::SizeNotInteger) {
        // "-0", a fraction or an exponent, or an integer far beyond 64 bits.
        std::string number = in.ConsumeBool() ? "-0" : w.number();
        // A plain integer of at most 21 characters might fit in 64 bits, so it gets ".0" or "e0"
        // to make it a float. A longer one is left as it is and is still expected to be reported
        // as floating point.
        if (number != "-0" && number.find_first_of(".eE") == std::string::npos &&
            number.size() <= 21) {
            number += in.ConsumeBool() ? ".0" : "e0";
        }
        values[SIZE] = number;
        out.error = "invalid type: floating point `" + number + "`, expected i64";
    } else if (fault == Fault::TextNotString) {
        std::size_t target = in.ConsumeIntegralInRange<std::size_t>(0, 16);
        // Skips SIZE, so targets 0..16 cover each of the 17 text fields: 0..4 stay and 5..16
        // become 6..17.
        target += target >= SIZE ? 1 : 0;
        const bool boolean = in.ConsumeBool();
        values[target] = boolean ? "true" : "[]";
        fields[target].text = "";  // so that an optional one is written, never left out
        out.error = std::string("invalid type: ") + (boolean ? "boolean `true`" : "sequence") +
                    ", expected a string";
    }

    // In the array form the values are written in key order, and optional fields are written as
    // null rather than left out.
    if (in.ConsumeBool()) {
        // Array form. The faults that need keys become an array cut short.
        std::size_t n = KEYS.size();
        if (fault == Fault::Duplicate || fault == Fault::Missing) {
            // A short array of 0 to 17 elements; its length error replaces the duplicate or
            // missing message chosen below.
            n = in.ConsumeIntegralInRange<std::size_t>(0, 17);
            out.error = invalid_length(n);
        }
        std::string json = "[" + w.whitespace();
        for (std::size_t i = 0; i < n; ++i) {
            json += (i ? "," + w.whitespace() : "") + values[i] + w.whitespace();
        }
        out.json = json + "]";
        // The expected record is filled only when the text should decode; otherwise only the error
        // is compared.
        if (!out.error) {
            out.record = to_record(fields);
        }
        return out;
    }

    // Object form: the fields in an order of the input's choosing, optional ones without a value
    // sometimes left out, ignored members anywhere.
    std::vector<std::size_t> pool;
    for (std::size_t i = 0; i < KEYS.size(); ++i) {
        pool.push_back(i);
    }
    // The missing field is always a required one; leaving out an optional field is not an error.
    std::optional<std::size_t> missing;
    if (fault == Fault::Missing) {
        missing = REQUIRED[in.ConsumeIntegralInRange<std::size_t>(0, REQUIRED.size() - 1)];
        out.error = "missing field `" + std::string(KEYS[*missing]) + "`";
    }
    std::optional<std::size_t> duplicate;
    if (fault == Fault::Duplicate) {
        duplicate = in.ConsumeIntegralInRange<std::size_t>(0, 17);
        out.error = "duplicate field `" + std::string(KEYS[*duplicate]) + "`";
    }
    std::string json = "{" + w.whitespace();
    bool first = true;
    // Joins members with commas and input-chosen whitespace around the separators.
    auto member = [&](const std::string& key, const std::string& value) {
        json += (first ? "" : "," + w.whitespace()) + key + w.whitespace() + ":" + w.whitespace() +
                value + w.whitespace();
        first = false;
    };
    while (!pool.empty()) {
        // Removes a random index from the pool, so each field is written once, in an order the
        // input decides.
        const std::size_t pick = in.ConsumeIntegralInRange<std::size_t>(0, pool.size() - 1);
        const std::size_t i = pool[pick];
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(pick));
        // An exhausted input reads as 0: every loop ends on it.
        for (int k = 0; k < 2 && in.ConsumeIntegralInRange(0, 3) == 3; ++k) {
            member(w.unknown_key(), w.any_value());
        }
        // Leaves out the missing field. An optional field holding null is sometimes left out too,
        // except when it is the duplicate, which must appear twice.
        if (missing == i ||
            (!is_required(i) && !fields[i].text && duplicate != i && in.ConsumeBool())) {
            continue;
        }
        member(w.spell(KEYS[i]), values[i]);
        if (duplicate == i) {
            // The repeated value is never read, so it may be of any type.
            member(w.spell(KEYS[i]), w.any_value());
        }
    }
    // Optionally ends the object with one more ignored member, after the last field.
    if (in.ConsumeBool()) {
        member(w.unknown_key(), w.any_value());
    }
    out.json = json + "}";
    if (!out.error) {
        out.record = to_record(fields);
    }
    return out;
}

// Writes a top-level array of 0 to 3 records with whitespace around it. The expected result is
// either all records or the first record's error, because decoding stops at the first failure;
// records after an error are still written but not expected.
void check_round_trip(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Writer w(in);
    std::string body = w.whitespace() + "[" + w.whitespace();
    std::vector<ZelvoraDownload> expected;
    std::optional<std::string> expected_error;
    const int count = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < count; ++i) {
        Written record = write_record(w);
        body += (i ? "," + w.whitespace() : "") + record.json + w.whitespace();
        if (!expected_error) {
            if (record.error) {
                expected_error = record.error;
            } else {
                expected.push_back(std::move(record.record));
            }
        }
    }
    body += "]" + w.whitespace();

    zelvora::api::JsonCursor cursor(body);
    const auto records = zelvora::api::read_catalogue(cursor);
    if (expected_error) {
        // The error must match the expected text exactly, not just be reported.
        if (records || cursor.error() != *expected_error) {
            fail("a written fault was not reported as such", body,
                 "expected: " + *expected_error + "\ngot: " + cursor.error());
        }
        return;
    }
    if (!records) {
        fail("a written catalogue was refused", body, cursor.error());
    }
    // The decoded records must equal the written ones field for field and in order.
    if (*records != expected) {
        fail("a written catalogue came back different", body, "");
    }
}

}  // namespace

// Each input is first decoded as a raw body and then used as generator choices; it returns 0
// because failures abort inside the checks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    check_invariants(body);
    check_round_trip(data, size);
    return 0;
}
