#include "api/zelvora_download.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace zelvora::api {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// Members as raw JSON values, so that a test can write any value, malformed ones included.
Members required_members() {
    return {
        {"application_code", R"("ZV9QT")"},
        {"filename", R"("setup.exe")"},
        {"product_grpoup", R"("group")"},
        {"description", R"("desc")"},
        {"size", "123"},
        {"version", R"("1.2.3")"},
    };
}

Members all_members() {
    return {
        {"application_code", R"("ZV9QT")"},
        {"filename", R"("dir/setup.exe")"},
        {"product_grpoup", R"("group")"},
        {"description", R"("desc")"},
        {"date", R"("2024-01-01")"},
        {"size", "123"},
        {"version", R"("1.2.3")"},
        {"uri_azure_us1", R"("https://us1/f")"},
        {"uri_azure_us2", R"("https://us2/f")"},
        {"uri_azure_us3", R"("https://us3/f")"},
        {"uri_azure_eu1", R"("https://eu1/f")"},
        {"uri_azure_eu2", R"("https://eu2/f")"},
        {"uri_azure_eu3", R"("https://eu3/f")"},
        {"uri_ge1", R"("https://ge1/f")"},
        {"uri_ge2", R"("https://ge2/f")"},
        {"uri_ge3", R"("https://ge3/f")"},
        {"hash_sha512", R"("abc512")"},
        {"hash_sha256", R"("abc256")"},
    };
}

std::string object_of(const Members& members) {
    std::string json = "{";
    for (const auto& [key, value] : members) {
        if (json.size() > 1) {
            json += ",";
        }
        json += "\"" + key + "\":" + value;
    }
    return json + "}";
}

std::string array_of(const Members& members) {
    std::string json = "[";
    for (const auto& member : members) {
        if (json.size() > 1) {
            json += ",";
        }
        json += member.second;
    }
    return json + "]";
}

Members with(Members members, const std::string& key, const std::string& value) {
    for (auto& member : members) {
        if (member.first == key) {
            member.second = value;
            return members;
        }
    }
    members.emplace_back(key, value);
    return members;
}

Members without(Members members, std::initializer_list<std::string> keys) {
    std::erase_if(members, [&](const auto& member) {
        return std::find(keys.begin(), keys.end(), member.first) != keys.end();
    });
    return members;
}

std::string error_of(std::string_view json) {
    auto result = parse_zelvora_download(json);
    EXPECT_FALSE(result.has_value()) << json;
    return result.has_value() ? std::string() : result.error();
}

ZelvoraDownload expected_full_record() {
    return ZelvoraDownload{
        .application_code = "ZV9QT",
        .filename = "dir/setup.exe",
        .product_grpoup = "group",
        .description = "desc",
        .date = "2024-01-01",
        .size = 123,
        .version = "1.2.3",
        .uri_azure_us1 = "https://us1/f",
        .uri_azure_us2 = "https://us2/f",
        .uri_azure_us3 = "https://us3/f",
        .uri_azure_eu1 = "https://eu1/f",
        .uri_azure_eu2 = "https://eu2/f",
        .uri_azure_eu3 = "https://eu3/f",
        .uri_ge1 = "https://ge1/f",
        .uri_ge2 = "https://ge2/f",
        .uri_ge3 = "https://ge3/f",
        .hash_sha512 = "abc512",
        .hash_sha256 = "abc256",
    };
}

TEST(ZelvoraDownloadObject, ReadsEveryFieldInAnyOrder) {
    Members reversed = all_members();
    std::reverse(reversed.begin(), reversed.end());
    for (const Members& members : {all_members(), reversed}) {
        auto record = parse_zelvora_download(object_of(members));
        ASSERT_TRUE(record.has_value()) << record.error();
        EXPECT_EQ(*record, expected_full_record());
    }
}

TEST(ZelvoraDownloadObject, RequiredKeysOnlyLeaveOptionalFieldsNone) {
    auto record = parse_zelvora_download(object_of(required_members()));
    ASSERT_TRUE(record.has_value()) << record.error();
    ZelvoraDownload expected;
    expected.application_code = "ZV9QT";
    expected.filename = "setup.exe";
    expected.product_grpoup = "group";
    expected.description = "desc";
    expected.size = 123;
    expected.version = "1.2.3";
    EXPECT_EQ(*record, expected);
}

TEST(ZelvoraDownloadObject, NullIsNoneAndEmptyStringStaysEmpty) {
    auto null_date = parse_zelvora_download(object_of(with(required_members(), "date", "null")));
    ASSERT_TRUE(null_date.has_value()) << null_date.error();
    EXPECT_EQ(null_date->date, std::nullopt);

    auto empty_date = parse_zelvora_download(object_of(with(required_members(), "date", R"("")")));
    ASSERT_TRUE(empty_date.has_value()) << empty_date.error();
    EXPECT_EQ(empty_date->date, std::optional<std::string>(""));
}

TEST(ZelvoraDownloadObject, DecodesEscapesInValuesAndKeys) {
    Members members =
        with(required_members(), "description", R"("caf\u00e9\n\"q\" \ud83d\ude00 \/ \\")");
    // An escaped key selects the field it spells once decoded.
    members = without(members, {"version"});
    members.emplace_back("\\u0076ersion", R"("9")");
    auto record = parse_zelvora_download(object_of(members));
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(record->description, "caf\xC3\xA9\n\"q\" \xF0\x9F\x98\x80 / \\");
    EXPECT_EQ(record->version, "9");
}

TEST(ZelvoraDownloadObject, RejectsTextsThatAreNotUtf8) {
    EXPECT_FALSE(
        parse_zelvora_download(object_of(with(required_members(), "description", "\"\xC3\x28\"")))
            .has_value());
    EXPECT_FALSE(
        parse_zelvora_download(object_of(with(required_members(), "description", R"("\udc00")")))
            .has_value());
    EXPECT_FALSE(
        parse_zelvora_download(object_of(with(required_members(), "description", R"("\ud800x")")))
            .has_value());
}

TEST(ZelvoraDownloadObject, KeyErrors) {
    struct Case {
        const char* name;
        std::string json;
        std::string error;
    };
    Members twice_ge2 = with(required_members(), "uri_ge2", "null");
    twice_ge2.emplace_back("uri_ge2", "null");
    Members twice_size_lacking_version = without(required_members(), {"version"});
    twice_size_lacking_version.emplace_back("size", "1");
    std::string malformed_repeat = object_of(required_members());
    malformed_repeat.pop_back();
    malformed_repeat += R"(,"filename": tru)";

    const Case cases[] = {
        {"optional key twice", object_of(twice_ge2), "duplicate field `uri_ge2`"},
        {"duplicate before the missing check", object_of(twice_size_lacking_version),
         "duplicate field `size`"},
        {"repeated value not read", malformed_repeat, "duplicate field `filename`"},
        {"empty object", "{}", "missing field `application_code`"},
        {"first missing in declaration order",
         object_of(without(required_members(), {"version", "filename"})),
         "missing field `filename`"},
        {"key case counts", object_of(with(without(required_members(), {"size"}), "Size", "5")),
         "missing field `size`"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(c.json), c.error) << c.name;
    }
}

TEST(ZelvoraDownloadObject, MissingRequiredFieldsAreReportedInDeclarationOrder) {
    const std::vector<std::string> order = {"application_code", "filename", "product_grpoup",
                                            "description",      "size",     "version"};
    for (std::size_t first = 0; first < order.size(); ++first) {
        Members members = required_members();
        for (std::size_t i = first; i < order.size(); ++i) {
            members = without(members, {order[i]});
        }
        // Optional members do not stand in for a missing required one.
        members = with(members, "date", R"("d")");
        EXPECT_EQ(error_of(object_of(members)), "missing field `" + order[first] + "`");
        // Removing only the last one of them names it.
        EXPECT_EQ(error_of(object_of(without(required_members(), {order[first]}))),
                  "missing field `" + order[first] + "`");
    }
}

TEST(ZelvoraDownloadObject, UnknownKeysAreSkippedWhateverTheyHold) {
    Members members = required_members();
    members.emplace_back("extra", R"({"a":[1,2,{"b":null}],"size":"not the field"})");
    members.emplace_back("extra", "[]");
    members.emplace_back("Size", "1.5e3");
    members.emplace_back("other", R"("x")");
    auto record = parse_zelvora_download(object_of(members));
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(record->size, 123);

    // Skipped, but still required to be well formed.
    members.emplace_back("broken", "[1,}");
    EXPECT_FALSE(parse_zelvora_download(object_of(members)).has_value());
}

TEST(ZelvoraDownloadObject, DeeplyNestedUnknownMemberIsSkipped) {
    for (const std::size_t depth : {std::size_t{500}, std::size_t{100000}}) {
        std::string nested;
        for (std::size_t i = 0; i < depth; ++i) {
            nested += i % 2 == 0 ? "[" : R"({"k":)";
        }
        nested += "0";
        for (std::size_t i = depth; i-- > 0;) {
            nested += i % 2 == 0 ? "]" : "}";
        }
        Members members = required_members();
        members.insert(members.begin() + 2, {"deep", nested});
        auto record = parse_zelvora_download(object_of(members));
        ASSERT_TRUE(record.has_value()) << depth << ": " << record.error();
        EXPECT_EQ(record->version, "1.2.3");
    }
}

TEST(ZelvoraDownloadObject, UnknownMemberMayHoldAnyWellFormedNumber) {
    const std::string digits(400, '7');
    const std::string numbers[] = {
        "1e400",      "-1e400",      "1E+400",
        "2.5e400",    "1e-400",      digits,
        "-" + digits, digits + ".5", "0." + digits + "e4000",
    };
    // Where the number sits inside the ignored value: alone, among siblings, deep inside.
    const std::string places[] = {
        "{}",
        "[{}]",
        "[0, {}, true]",
        R"({{"a": {{"b": [[{}]]}}}})",
        R"([{{"size": {}, "x": null}}])",
    };
    for (const std::string& number : numbers) {
        for (const std::string& place : places) {
            const std::string value = fmt::format(fmt::runtime(place), number);
            Members members = required_members();
            members.insert(members.begin(), {"first", value});
            members.insert(members.begin() + 3, {"middle", value});
            members.emplace_back("last", value);
            auto record = parse_zelvora_download(object_of(members));
            ASSERT_TRUE(record.has_value()) << value.substr(0, 60) << ": " << record.error();
            EXPECT_EQ(record->size, 123);

            auto catalogue = decode_catalogue("[" + object_of(required_members()) + "," +
                                              object_of(members) + "]");
            ASSERT_TRUE(catalogue.has_value()) << value.substr(0, 60) << ": " << catalogue.error();
            EXPECT_EQ(catalogue->size(), 2u);
        }
    }
}

TEST(ZelvoraDownloadObject, NumbersBeyondTheFloatingRangeInAFieldAreWrongTypes) {
    const std::string digits(400, '7');
    EXPECT_EQ(error_of(object_of(with(required_members(), "size", "1e400"))),
              "invalid type: floating point `1e400`, expected i64");
    EXPECT_EQ(error_of(object_of(with(required_members(), "size", digits))),
              "invalid type: floating point `" + digits + "`, expected i64");
    EXPECT_EQ(error_of(object_of(with(required_members(), "version", "-1e400"))),
              "invalid type: floating point `-1e400`, expected a string");
}

TEST(ZelvoraDownloadSize, AcceptsTheSigned64BitRangeOnly) {
    struct Case {
        std::string value;
        std::optional<int64_t> size;
        std::string error_prefix;
    };
    const Case cases[] = {
        {"0", 0, ""},
        {"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
        {"-1", -1, ""},
        {"9223372036854775808", std::nullopt, "invalid value: "},
        {"18446744073709551615", std::nullopt, "invalid value: "},
        {"18446744073709551616", std::nullopt, "invalid type: "},
        {"-9223372036854775809", std::nullopt, "invalid type: "},
        {"1.0", std::nullopt, "invalid type: "},
        {"1e3", std::nullopt, "invalid type: "},
        {"1E3", std::nullopt, "invalid type: "},
        {"-0", std::nullopt, "invalid type: "},
        {"-0.0", std::nullopt, "invalid type: "},
        {R"("12")", std::nullopt, "invalid type: "},
        {"true", std::nullopt, "invalid type: "},
        {"null", std::nullopt, "invalid type: "},
        {"[]", std::nullopt, "invalid type: "},
        {"{}", std::nullopt, "invalid type: "},
    };
    for (const Case& c : cases) {
        auto record = parse_zelvora_download(object_of(with(required_members(), "size", c.value)));
        if (c.size) {
            ASSERT_TRUE(record.has_value()) << c.value << ": " << record.error();
            EXPECT_EQ(record->size, *c.size) << c.value;
        } else {
            ASSERT_FALSE(record.has_value()) << c.value;
            EXPECT_TRUE(record.error().starts_with(c.error_prefix))
                << c.value << ": " << record.error();
            EXPECT_TRUE(record.error().ends_with(", expected i64"))
                << c.value << ": " << record.error();
        }
    }
    EXPECT_EQ(error_of(object_of(with(required_members(), "size", R"("12")"))),
              R"(invalid type: string "12", expected i64)");
}

TEST(ZelvoraDownloadTexts, WrongTypesExpectAString) {
    const std::pair<std::string, std::string> cases[] = {
        {"application_code", "5"}, {"filename", "null"},   {"version", "true"},
        {"description", "[]"},     {"date", "{}"},         {"uri_ge1", "1.5"},
        {"hash_sha256", "false"},  {"uri_azure_us1", "0"},
    };
    for (const auto& [key, value] : cases) {
        const std::string error = error_of(object_of(with(required_members(), key, value)));
        EXPECT_TRUE(error.starts_with("invalid type: ")) << key << ": " << error;
        EXPECT_TRUE(error.ends_with(", expected a string")) << key << ": " << error;
    }
    EXPECT_EQ(error_of(object_of(with(required_members(), "application_code", "5"))),
              "invalid type: integer `5`, expected a string");
}

TEST(ZelvoraDownloadArray, EighteenValuesInDeclarationOrder) {
    auto record = parse_zelvora_download(array_of(all_members()));
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(*record, expected_full_record());

    Members with_nulls = with(with(all_members(), "date", "null"), "hash_sha512", "null");
    auto nulls = parse_zelvora_download(array_of(with_nulls));
    ASSERT_TRUE(nulls.has_value()) << nulls.error();
    EXPECT_EQ(nulls->date, std::nullopt);
    EXPECT_EQ(nulls->hash_sha512, std::nullopt);
    EXPECT_EQ(nulls->hash_sha256, "abc256");
}

TEST(ZelvoraDownloadArray, WrongLengths) {
    Members seventeen = all_members();
    seventeen.pop_back();
    EXPECT_EQ(error_of(array_of(seventeen)),
              "invalid length 17, expected struct ZelvoraDownload with 18 elements");
    EXPECT_EQ(error_of("[]"), "invalid length 0, expected struct ZelvoraDownload with 18 elements");
    EXPECT_EQ(zelvora_download_invalid_length(3),
              "invalid length 3, expected struct ZelvoraDownload with 18 elements");

    Members nineteen = all_members();
    nineteen.emplace_back("extra", "null");
    const std::string too_long = error_of(array_of(nineteen));
    EXPECT_FALSE(too_long.empty());
    EXPECT_FALSE(too_long.starts_with("invalid length")) << too_long;

    std::string trailing_comma = array_of(all_members());
    trailing_comma.insert(trailing_comma.size() - 1, ",");
    EXPECT_FALSE(error_of(trailing_comma).empty());

    // Each value is read with the type of its position.
    Members shifted = all_members();
    std::swap(shifted[4], shifted[5]);
    EXPECT_TRUE(error_of(array_of(shifted)).starts_with("invalid type: "))
        << error_of(array_of(shifted));
}

TEST(ZelvoraDownloadScalars, AreNotRecords) {
    for (const char* json : {R"("text")", "12", "-0", "true", "false", "null"}) {
        const std::string error = error_of(json);
        EXPECT_TRUE(error.starts_with("invalid type: ")) << json << ": " << error;
        EXPECT_TRUE(error.ends_with(", expected struct ZelvoraDownload")) << json << ": " << error;

        auto catalogue = decode_catalogue(std::string("[") + json + "]");
        ASSERT_FALSE(catalogue.has_value()) << json;
        EXPECT_TRUE(catalogue.error().ends_with(", expected struct ZelvoraDownload"))
            << catalogue.error();
    }
    EXPECT_EQ(zelvora_download_expecting(), "struct ZelvoraDownload");
}

TEST(ZelvoraDownloadDocument, NeedsExactlyOneValue) {
    const std::string record = object_of(required_members());
    EXPECT_TRUE(parse_zelvora_download(" \t\r\n" + record + " \n").has_value());
    EXPECT_FALSE(parse_zelvora_download(record + " {}").has_value());
    EXPECT_FALSE(parse_zelvora_download("").has_value());
    EXPECT_FALSE(parse_zelvora_download("\xEF\xBB\xBF" + record).has_value());
    EXPECT_FALSE(parse_zelvora_download(record.substr(0, record.size() - 1)).has_value());
}

TEST(ZelvoraDownloadClone, CopiesEveryField) {
    const ZelvoraDownload original = expected_full_record();
    ZelvoraDownload copy = clone_zelvora_download(original);
    EXPECT_EQ(copy, original);
    copy.uri_ge3.reset();
    EXPECT_EQ(original.uri_ge3, "https://ge3/f");
}

std::string record_json(const std::string& code) {
    return object_of(with(required_members(), "application_code", "\"" + code + "\""));
}

TEST(Catalogue, ReadsRecordsInArrayOrder) {
    auto records = decode_catalogue("\n [ " + record_json("A") + " ,\n" + array_of(all_members()) +
                                    " , " + record_json("C") + "] \r\n");
    ASSERT_TRUE(records.has_value()) << records.error();
    ASSERT_EQ(records->size(), 3u);
    EXPECT_EQ((*records)[0].application_code, "A");
    EXPECT_EQ((*records)[1], expected_full_record());
    EXPECT_EQ((*records)[2].application_code, "C");
}

TEST(Catalogue, EmptyArrayIsAnEmptyCatalogue) {
    for (const char* body : {"[]", " [ ] ", "\n[\n]\n"}) {
        auto records = decode_catalogue(body);
        ASSERT_TRUE(records.has_value()) << body << ": " << records.error();
        EXPECT_TRUE(records->empty());
    }
}

TEST(Catalogue, RejectsWhatIsNotOneArrayOfRecords) {
    const std::string rec = record_json("A");
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"empty body", ""},
        {"only whitespace", "  \n"},
        {"top-level object", rec},
        {"top-level string", R"("[]")"},
        {"data after the array", "[" + rec + "] x"},
        {"second array", "[] []"},
        {"extra bracket", "[]]"},
        {"byte-order mark", "\xEF\xBB\xBF[]"},
        {"byte-order mark before a record", "[\xEF\xBB\xBF" + rec + "]"},
        {"NUL after the array", std::string("[]\0", 3)},
        {"trailing comma", "[" + rec + ",]"},
        {"missing comma", "[" + rec + " " + rec + "]"},
        {"unterminated", "[" + rec + ","},
        {"unterminated after a record", "[" + rec},
        {"leading comma", "[," + rec + "]"},
        {"third element lacks size", "[" + rec + "," + rec + "," +
                                         object_of(without(required_members(), {"size"})) + "," +
                                         rec + "]"},
    };
    for (const Case& c : cases) {
        auto records = decode_catalogue(c.body);
        ASSERT_FALSE(records.has_value()) << c.name;
        EXPECT_FALSE(records.error().empty()) << c.name;
    }

    EXPECT_EQ(decode_catalogue(rec).error(), "invalid type: map, expected a sequence");
    EXPECT_EQ(decode_catalogue("12").error(), "invalid type: integer `12`, expected a sequence");
    EXPECT_EQ(decode_catalogue("[" + rec + "," + rec + "," +
                               object_of(without(required_members(), {"size"})) + "]")
                  .error(),
              "missing field `size`");
}

TEST(Catalogue, CoreDecoderReportsThroughTheCursor) {
    const std::string body = "[" + record_json("A") + "]";
    JsonCursor cursor(body);
    auto records = read_catalogue(cursor);
    ASSERT_TRUE(records.has_value()) << cursor.error();
    EXPECT_EQ(records->size(), 1u);
    EXPECT_FALSE(cursor.failed());

    JsonCursor broken("[{}]");
    EXPECT_FALSE(read_catalogue(broken).has_value());
    EXPECT_EQ(broken.error(), "missing field `application_code`");
}

}  // namespace
}  // namespace zelvora::api
