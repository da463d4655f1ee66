#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.hpp"

namespace zelvora::platform {
namespace {

// Both the path display and the window's texts take their verdict from here: a sequence that is
// not well-formed is one invalid byte, whatever follows it.
TEST(DecodeUtf8, TakesWellFormedSequencesAndOneByteOfAnythingElse) {
    struct Case {
        std::string_view bytes;
        char32_t codepoint;
        std::size_t length;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"A", U'A', 1, true},
        {"\xC3\xBC", U'ü', 2, true},
        {"\xE1\x83\xA9", U'ჩ', 3, true},
        {"\xF0\x9F\x93\xA6", U'📦', 4, true},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
        {"\xC3", REPLACEMENT_CHARACTER, 1, false},              // cut short
        {"\xF0\x9F\x93", REPLACEMENT_CHARACTER, 1, false},      // cut short
        {"\xC0\xAF", REPLACEMENT_CHARACTER, 1, false},          // overlong
        {"\xE0\x80\xAF", REPLACEMENT_CHARACTER, 1, false},      // overlong
        {"\xED\xA0\x80", REPLACEMENT_CHARACTER, 1, false},      // surrogate
        {"\xF4\x90\x80\x80", REPLACEMENT_CHARACTER, 1, false},  // above U+10FFFF
        {"\xC3("
         "x",
         REPLACEMENT_CHARACTER, 1, false},  // no continuation byte
        {"\x80", REPLACEMENT_CHARACTER, 1, false},
        {"\xFF", REPLACEMENT_CHARACTER, 1, false},
    };
    for (const Case& c : cases) {
        const Utf8Char got = decode_utf8(c.bytes);
        EXPECT_EQ(got.codepoint, c.codepoint) << testing::PrintToString(std::string(c.bytes));
        EXPECT_EQ(got.length, c.length) << testing::PrintToString(std::string(c.bytes));
        EXPECT_EQ(got.valid, c.valid) << testing::PrintToString(std::string(c.bytes));
    }
}

TEST(AppendUtf8, WritesWhatDecodeReads) {
    for (const char32_t c : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFD', U'\uFFFF',
                             U'\U00010000', U'\U0010FFFF'}) {
        std::string out;
        append_utf8(out, c);
        const Utf8Char back = decode_utf8(out);
        EXPECT_TRUE(back.valid) << static_cast<unsigned>(c);
        EXPECT_EQ(back.codepoint, c);
        EXPECT_EQ(back.length, out.size());
    }
}

}  // namespace
}  // namespace zelvora::platform
