// The reason phrases shown for HTTP status codes.
#include "platform/http.hpp"

#include <gtest/gtest.h>

using namespace zelvora::platform;
using namespace zelvora::platform::http;

TEST(HttpClient, ReasonPhrases) {
    EXPECT_EQ(displayed_reason_phrase(404, ""), "Not Found");
    EXPECT_EQ(displayed_reason_phrase(404, "Not Found"), "Not Found");
    // Control characters in a server's phrase are escaped as backslash sequences instead of being
    // shown raw.
    EXPECT_EQ(displayed_reason_phrase(404, "Nope\r\n\t"), "Nope\\r\\n\\t");
    // A code with no standard phrase and an empty server phrase gets a placeholder.
    EXPECT_EQ(displayed_reason_phrase(599, ""), "<unknown status code>");
    EXPECT_EQ(displayed_reason_phrase(599, "Custom \xff"), "Custom \\xff");
    EXPECT_EQ(standard_reason_phrase(416), "Range Not Satisfiable");
    // 299 has no standard phrase.
    EXPECT_FALSE(standard_reason_phrase(299).has_value());
}
