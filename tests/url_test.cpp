// The normalised form of URLs, and the form every text shows.
#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace zelvora::platform;
using namespace zelvora::platform::http;

TEST(HttpClient, UrlsAreNormalised) {
    EXPECT_EQ(normalize_url("HTTP://Example.COM:80"), "http://example.com/");
    EXPECT_EQ(normalize_url("https://h.example:443/a/../b?q=1"), "https://h.example/b?q=1");
    EXPECT_EQ(normalize_url("https://h.example:8443"), "https://h.example:8443/");
    EXPECT_FALSE(normalize_url("not a url").has_value());
}

// A signed URL carries its secret in the query (or, handed on by a page, in the fragment):
// texts keep the names of the query's items and nothing of their values or of the fragment. An
// item without "=" is all value.
TEST(HttpClient, UrlsAreShownWithoutTheValuesOfTheirQuery) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"https://blob.example/f.bin?sv=2024-01&se=2030&sig=abc%2Bdef%3D",
         "https://blob.example/f.bin?sv=…&se=…&sig=…"},
        {"https://blob.example/f.bin?token=abc#access_token=xyz",
         "https://blob.example/f.bin?token=…#…"},
        {"https://blob.example/f.bin#xyz", "https://blob.example/f.bin#…"},
        {"https://blob.example/f.bin?abc123", "https://blob.example/f.bin?…"},
        {"https://blob.example/f.bin?a=1&&flag&b==2&c=?d=3;e=4",
         "https://blob.example/f.bin?a=…&&…&b=…&c=…"},
        {"https://blob.example/f.bin?sig=abc&", "https://blob.example/f.bin?sig=…&"},
        {"https://blob.example/f.bin?", "https://blob.example/f.bin"},
        {"HTTPS://joe:hunter2@Blob.example:443/x/../f.bin?sig=abc",
         "https://blob.example/f.bin?sig=…"},
        // Not parsed (port out of range, no scheme): cleaned all the same.
        {"https://joe:hunter2@blob.example:99999/f.bin?sig=abc#xyz",
         "https://blob.example:99999/f.bin?sig=…#…"},
        {"blob.example/f.bin?sig=abc", "blob.example/f.bin?sig=…"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(url_for_display(c.url), c.shown);
    }
}
