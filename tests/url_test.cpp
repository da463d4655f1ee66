// The normalised form of URLs.
#include "platform/http.hpp"

#include <gtest/gtest.h>

using namespace zelvora::platform;
using namespace zelvora::platform::http;

TEST(HttpClient, UrlsAreNormalised) {
    EXPECT_EQ(normalize_url("HTTP://Example.COM:80"), "http://example.com/");
    EXPECT_EQ(normalize_url("https://h.example:443/a/../b?q=1"), "https://h.example/b?q=1");
    EXPECT_EQ(normalize_url("https://h.example:8443"), "https://h.example:8443/");
    EXPECT_FALSE(normalize_url("not a url").has_value());
}
