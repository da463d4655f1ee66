// The local test mirror, checked with libcurl's easy interface and a raw socket: one check per
// kind of answer or fault that the engine's tests rely on.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_servers.hpp"
#include "support/test_mirror.hpp"
#include "support/wait_until.hpp"

using namespace zelvora::test;
using namespace std::chrono_literals;

namespace {

// Before any thread of a test starts a transfer.
const CURLcode curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT);

// What one transfer produced. When redirects are followed, each new status line replaces the
// stored head, so only the final response's head remains.
struct Fetched {
    // libcurl's result code; status stays 0 when no status line was parsed, as with a raw garbage
    // answer.
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string status_line;                // of the last response head
    std::vector<std::string> header_lines;  // of the last response head
    std::string body;

    // The name match ignores letter case and also needs the colon right after the name, so
    // "Content-Length" matches "Content-Length: 4096" (colon at 14 == size 14) but not
    // "Content-Length-X: 1". Leading spaces of the value are dropped, and the first match wins.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& line : header_lines) {
            const auto colon = line.find(':');
            if (colon != std::string::npos &&
                strncasecmp(line.c_str(), name.data(), name.size()) == 0 && colon == name.size()) {
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                return value;
            }
        }
        return std::nullopt;
    }
};

// Defaults: GET, no range, no redirects, 30 s timeout, libcurl's default CA store, no extra
// headers. The tests set fields with designated initializers, which must follow this declaration
// order.
struct FetchOptions {
    bool head = false;
    std::optional<std::string> range{};
    bool follow = false;
    long timeout_ms = 30000;
    std::string ca_file{};
    std::vector<std::string> extra_headers{};
};

// Returning size*count tells libcurl everything was taken; any other value would abort the
// transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<Fetched*>(out)->body.append(data, size * count);
    return size * count;
}

// libcurl calls this once per head line, CRLF included, and again for the blank line that ends the
// head. That blank line is skipped once trimmed, and a status line starts a fresh head.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* out) {
    auto& fetched = *static_cast<Fetched*>(out);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    if (line.starts_with("HTTP/")) {
        fetched.status_line = line;
        fetched.header_lines.clear();
    } else if (!line.empty()) {
        fetched.header_lines.push_back(line);
    }
    return size * count;
}

// Sends one request; `reuse` keeps the connection pool of an earlier request.
Fetched fetch(const std::string& url, const FetchOptions& options = {}, CURL* reuse = nullptr) {
    // curl_global_init ran during static initialization; checking its result here makes a failure
    // show up in every test that fetches.
    EXPECT_EQ(curl_ready, CURLE_OK);
    // curl_easy_reset clears the previous request's options (NOBODY, headers, range) but keeps the
    // handle's connection cache, which is what lets a reused handle stay on one kept-alive
    // connection.
    CURL* curl = reuse != nullptr ? reuse : curl_easy_init();
    curl_easy_reset(curl);
    Fetched fetched;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, options.head ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.follow ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeout_ms);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetched);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &fetched);
    // "*" bypasses any proxy named in the environment, so requests go straight to the local
    // mirror.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // With no CA file, the mirror's self-signed certificate fails verification; the TLS test
    // relies on this.
    if (!options.ca_file.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
    }
    // The range goes out as a plain header, so the server receives exactly the text given, for
    // example "bytes=1000-".
    curl_slist* headers = nullptr;
    if (options.range) {
        headers = curl_slist_append(headers, ("Range: " + *options.range).c_str());
    }
    for (const auto& h : options.extra_headers) {
        headers = curl_slist_append(headers, h.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    fetched.code = curl_easy_perform(curl);
    // Read even after a failed transfer; stays 0 if no status line arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &fetched.status);
    // The list is detached before it is freed, so a caller's reused handle holds no pointer to
    // freed memory.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    // Only a handle made here is cleaned up; a handle passed as `reuse` stays open and is the
    // caller's to clean up.
    if (reuse == nullptr) {
        curl_easy_cleanup(curl);
    }
    return fetched;
}

// Uses the steady clock, so wall-clock adjustments cannot distort the measured times.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// All cases and the HEAD go through one handle, and the recorded connection ids must all match.
TEST(TestMirror, ServesFilesWithRangesOnOneKeptAliveConnection) {
    TestMirror mirror;
    const std::uint64_t size = 1024 * 1024 + 3;
    const FileContent content = FileContent::generated(size, 7);
    mirror.add_file("/file.bin", content);
    const std::string total = std::to_string(size);

    struct Case {
        std::optional<std::string> range;
        long status;
        std::optional<std::string> content_range;
        std::uint64_t offset;
        std::uint64_t length;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 200, std::nullopt, 0, size},
        {"bytes=10-19", 206, "bytes 10-19/" + total, 10, 10},
        {"bytes=0-0", 206, "bytes 0-0/" + total, 0, 1},
        {"bytes=1000-", 206, "bytes 1000-" + std::to_string(size - 1) + "/" + total, 1000,
         size - 1000},
        {"bytes=5-99999999", 206, "bytes 5-" + std::to_string(size - 1) + "/" + total, 5, size - 5},
        {"bytes=" + total + "-", 416, "bytes */" + total, 0, 0},
    };
    CURL* curl = curl_easy_init();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range.value_or("no range"));
        const Fetched got = fetch(mirror.url("/file.bin"), {.range = c.range}, curl);
        ASSERT_EQ(got.code, CURLE_OK);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.header("Accept-Ranges"), "bytes");
        EXPECT_EQ(got.header("Content-Range"), c.content_range);
        EXPECT_EQ(got.header("Content-Length"), std::to_string(c.length));
        EXPECT_TRUE(got.body == content.slice(c.offset, c.length));
    }
    const Fetched head = fetch(mirror.url("/file.bin"), {.head = true}, curl);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), total);
    EXPECT_EQ(head.header("Accept-Ranges"), "bytes");
    curl_easy_cleanup(curl);

    const auto seen = mirror.requests();
    // Six cases plus the HEAD make seven; the final whole-file fetch below comes after this
    // snapshot.
    ASSERT_EQ(seen.size(), cases.size() + 1);
    for (const auto& r : seen) {
        EXPECT_EQ(r.connection, seen.front().connection);
    }
    EXPECT_EQ(seen[1].range, "bytes=10-19");
    EXPECT_EQ(seen.back().method, "HEAD");

    // The digests stream the generated content; they must agree with the bytes served.
    const Fetched whole = fetch(mirror.url("/file.bin"));
    EXPECT_EQ(digest_hex(DigestAlgorithm::Sha256, whole.body), content.sha256_hex());
    EXPECT_EQ(digest_hex(DigestAlgorithm::Sha512, whole.body), content.sha512_hex());
    // A different seed gives a different digest, so the equal digests above do not hold for any
    // content whatever.
    EXPECT_NE(FileContent::generated(size, 8).sha256_hex(), content.sha256_hex());
}

TEST(TestMirror, ServesRoutesAndRecordsRequests) {
    TestMirror mirror;
    // The route is matched by path; the query string stays in the recorded target but not in the
    // path used by requests_for.
    mirror.add_route("/api/zelvorapublicdownloads/v1/downloads", {.status = 203, .body = "[]"});
    const Fetched got = fetch(mirror.url("/api/zelvorapublicdownloads/v1/downloads?x=1"),
                              {.extra_headers = {"User-Agent: probe/1 (test)"}});
    EXPECT_EQ(got.status, 203);
    EXPECT_EQ(got.body, "[]");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_EQ(fetch(mirror.url("/missing")).status, 404);

    // The requests are read only after both are recorded: the route call and the 404.
    ASSERT_TRUE(mirror.wait_for_requests(2));
    const auto seen = mirror.requests_for("/api/zelvorapublicdownloads/v1/downloads");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/zelvorapublicdownloads/v1/downloads?x=1");
    // Header lookup on a recorded request ignores letter case.
    EXPECT_EQ(seen[0].header("user-agent"), "probe/1 (test)");
    EXPECT_EQ(seen[0].range, std::nullopt);
    mirror.clear_requests();
    EXPECT_TRUE(mirror.requests().empty());
    // After clearing, no request arrives, so a 50 ms wait for one must return false.
    EXPECT_FALSE(mirror.wait_for_requests(1, 50ms));
}

TEST(TestMirror, StatusFaultsWithReasonPhrasesApplyToMatchingRequests) {
    TestMirror mirror;
    mirror.add_file("/f", FileContent::from_bytes("0123456789"));
    // Three faults with different matchers: by method, by range limited to one use, and by a
    // predicate on the request's headers.
    mirror.add_fault("/f", {.status = 405}, {.method = "HEAD"});
    mirror.add_fault("/f", {.status = 404, .reason = "Nope", .body = "gone"},
                     {.range = "bytes=0-0", .times = 1});
    mirror.add_fault("/f", {.status = 503}, {.predicate = [](const RecordedRequest& r) {
                         return r.header("X-Flaky").has_value();
                     }});

    // The fault answer replaces the file answer entirely: custom reason phrase and body, and no
    // Accept-Ranges.
    const Fetched nope = fetch(mirror.url("/f"), {.range = "bytes=0-0"});
    EXPECT_EQ(nope.status_line, "HTTP/1.1 404 Nope");
    EXPECT_EQ(nope.body, "gone");
    EXPECT_EQ(nope.header("Accept-Ranges"), std::nullopt);
    // Its one time is used up: the same request is answered normally now.
    EXPECT_EQ(fetch(mirror.url("/f"), {.range = "bytes=0-0"}).status, 206);

    // With no reason given, the status's standard phrase is used.
    const Fetched head = fetch(mirror.url("/f"), {.head = true});
    EXPECT_EQ(head.status_line, "HTTP/1.1 405 Method Not Allowed");
    // A plain GET matches none of the faults, so the file is served.
    EXPECT_EQ(fetch(mirror.url("/f")).status, 200);
    EXPECT_EQ(fetch(mirror.url("/f"), {.extra_headers = {"X-Flaky: 1"}}).status_line,
              "HTTP/1.1 503 Service Unavailable");
    // Clearing removes every fault, including the unlimited HEAD one.
    mirror.clear_faults();
    EXPECT_EQ(fetch(mirror.url("/f"), {.head = true}).status, 200);
}

// Each case gets a fresh mirror, so one case's header fault cannot reach the next.
TEST(TestMirror, HeaderFaults) {
    struct Case {
        const char* name;
        bool head;
        std::optional<std::string> range;
        std::vector<HeaderChange> changes;
        std::string header;
        std::optional<std::string> expected;
        CURLcode code = CURLE_OK;
    };
    // In the last case the head announces 1000 bytes but only 100 arrive, so libcurl ends with
    // CURLE_PARTIAL_FILE.
    const std::vector<Case> cases = {
        {"HEAD without Accept-Ranges",
         true,
         {},
         {header_removed("Accept-Ranges")},
         "Accept-Ranges",
         std::nullopt},
        {"accept-ranges Bytes",
         true,
         {},
         {header_set("accept-ranges", "Bytes")},
         "accept-ranges",
         "Bytes"},
        {"accept-ranges none",
         false,
         {},
         {header_set("Accept-Ranges", "none")},
         "Accept-Ranges",
         "none"},
        {"Content-Range star",
         false,
         "bytes=0-0",
         {header_set("Content-Range", "bytes 0-0/*")},
         "Content-Range",
         "bytes 0-0/*"},
        {"Content-Range garbage",
         false,
         "bytes=0-0",
         {header_set("Content-Range", "garbage")},
         "Content-Range",
         "garbage"},
        {"no Content-Range",
         false,
         "bytes=0-0",
         {header_removed("Content-Range")},
         "Content-Range",
         std::nullopt},
        {"no Content-Length",
         false,
         {},
         {header_removed("Content-Length")},
         "Content-Length",
         std::nullopt},
        {"odd Content-Length on HEAD",
         true,
         {},
         {header_set("Content-Length", "12abc")},
         "Content-Length",
         "12abc"},
        {"Content-Length too large",
         false,
         {},
         {header_set("Content-Length", "1000")},
         "Content-Length",
         "1000",
         CURLE_PARTIAL_FILE},
    };
    const FileContent content = FileContent::generated(100, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestMirror mirror;
        mirror.add_file("/f", content);
        mirror.add_fault("/f", {.headers = c.changes});
        const Fetched got = fetch(mirror.url("/f"), {.head = c.head, .range = c.range});
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.header(c.header), c.expected);
        // Fetched::header ignores letter case, so only the exact line text can show that
        // "accept-ranges" keeps its lower case.
        if (c.expected) {
            // The name is written as given, letter case included.
            EXPECT_NE(std::find(got.header_lines.begin(), got.header_lines.end(),
                                c.header + ": " + *c.expected),
                      got.header_lines.end());
        }
        // Bodies are checked only for GETs that completed; range cases ask for byte 0 alone.
        if (!c.head && c.code == CURLE_OK) {
            EXPECT_EQ(got.body, c.range ? content.slice(0, 1) : content.bytes());
        }
    }
}

TEST(TestMirror, WholeFileAnswerToRangeRequest) {
    TestMirror mirror;
    const FileContent content = FileContent::generated(5000, 3);
    mirror.add_file("/f", content);
    // The range is ignored: one byte is asked for, and all 5000 come back with 200 and no
    // Content-Range.
    mirror.add_fault("/f", {.ignore_range = true});
    const Fetched got = fetch(mirror.url("/f"), {.range = "bytes=0-0"});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.header("Content-Range"), std::nullopt);
    EXPECT_TRUE(got.body == content.bytes());
}

TEST(TestMirror, BodyCutAfterBytes) {
    TestMirror mirror;
    const FileContent content = FileContent::generated(4096, 3);
    mirror.add_file("/f", content);
    // The head still announces 4096 bytes, then the connection closes after 1000, so libcurl sees
    // a short body.
    mirror.add_fault("/f", {.cut_after = 1000});
    EXPECT_EQ(mirror.cuts_reached(), 0u);
    const Fetched got = fetch(mirror.url("/f"));
    EXPECT_TRUE(mirror.wait_for_cuts(1));
    EXPECT_EQ(got.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(got.header("Content-Length"), "4096");
    EXPECT_TRUE(got.body == content.slice(0, 1000));
}

TEST(TestMirror, StallBeforeHeadEndsOnReleaseOrStop) {
    TestMirror mirror;
    mirror.add_file("/f", FileContent::from_bytes("abc"));
    // A one-hour stall outlasts any test; it ends only on release or when the mirror stops.
    mirror.add_fault("/f", {.stall_before_head = 1h});

    const Fetched timed_out = fetch(mirror.url("/f"), {.timeout_ms = 300});
    EXPECT_EQ(timed_out.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(timed_out.status_line, "");

    mirror.clear_requests();
    Fetched released;
    // The fetch runs on its own thread because it blocks until the stall is released.
    std::thread client([&] { released = fetch(mirror.url("/f")); });
    ASSERT_TRUE(mirror.wait_for_requests(1));
    // The request is recorded before the stall starts: release only the stall that has begun.
    ASSERT_TRUE(mirror.wait_for_stalls(2));
    // Ends the stalls already begun, so the waiting client gets its whole answer.
    mirror.release_stalls();
    client.join();
    EXPECT_EQ(released.code, CURLE_OK);
    EXPECT_EQ(released.body, "abc");
    // The first stall is still under way on the server; the destructor must end it.
}

TEST(TestMirror, StallInsideBody) {
    const FileContent content = FileContent::generated(1000, 5);
    struct Case {
        const char* name;
        BodyStall stall;
        long timeout_ms;
        CURLcode code;
        std::uint64_t received;
        // The points the mirror reports as reached: a stall without length is only a cut.
        std::size_t stalls;
        std::size_t cuts;
    };
    // {100, 50ms, false} pauses 50 ms after 100 bytes and then sends the other 900; {100, 0ms,
    // true} closes there and counts as a cut; with a one-hour pause the 400 ms timeout fires, and
    // offset 0 still delivers the head, so status is 200.
    const std::vector<Case> cases = {
        {"stall then continue", {100, 50ms, false}, 30000, CURLE_OK, 1000, 1, 0},
        {"stall then close", {100, 0ms, true}, 30000, CURLE_PARTIAL_FILE, 100, 0, 1},
        {"long stall", {100, 1h, false}, 400, CURLE_OPERATION_TIMEDOUT, 100, 1, 0},
        {"stall right after the head", {0, 1h, false}, 400, CURLE_OPERATION_TIMEDOUT, 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestMirror mirror;
        mirror.add_file("/f", content);
        mirror.add_fault("/f", {.body_stall = c.stall});
        const Fetched got = fetch(mirror.url("/f"), {.timeout_ms = c.timeout_ms});
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.status, 200);
        EXPECT_TRUE(got.body == content.slice(0, c.received));
        EXPECT_EQ(mirror.stalls_reached(), c.stalls);
        EXPECT_EQ(mirror.cuts_reached(), c.cuts);
    }
}

TEST(TestMirror, SlowAndRateLimitedBodiesArriveWhole) {
    TestMirror mirror;
    const FileContent small = FileContent::generated(100, 1);
    const FileContent large = FileContent::generated(100 * 1024, 2);
    mirror.add_file("/slow", small);
    mirror.add_file("/paced", large);
    mirror.add_fault("/slow", {.trickle = Trickle{10, 20ms}});
    mirror.add_fault("/paced", {.rate_bytes_per_sec = 200 * 1024});

    auto start = std::chrono::steady_clock::now();
    const Fetched slow = fetch(mirror.url("/slow"));
    // Lower bounds only: a loaded machine can make transfers slower but never faster. 100 bytes in
    // 10-byte pieces give ten pieces.
    EXPECT_GE(seconds_since(start), 0.18);  // nine pauses of 20 ms
    EXPECT_EQ(slow.code, CURLE_OK);
    EXPECT_TRUE(slow.body == small.bytes());

    start = std::chrono::steady_clock::now();
    const Fetched paced = fetch(mirror.url("/paced"));
    EXPECT_GE(seconds_since(start), 0.4);  // the last piece is due after 90 KiB at 200 KiB/s
    EXPECT_EQ(paced.code, CURLE_OK);
    EXPECT_TRUE(paced.body == large.bytes());
}

TEST(TestMirror, RandomCutsFollowTheirSeed) {
    const FileContent content = FileContent::generated(64 * 1024, 9);
    // Each call builds a fresh mirror, so the seeded sequence of cut points starts over; five
    // fetches must give the same sizes for seed 42 and different ones for 43.
    auto cuts = [&](std::uint64_t seed) {
        TestMirror mirror;
        mirror.add_file("/f", content);
        mirror.add_fault("/f", {.random_cut = RandomCut{seed, 32 * 1024}});
        std::vector<std::size_t> received;
        for (int i = 0; i < 5; ++i) {
            const Fetched got = fetch(mirror.url("/f"));
            EXPECT_EQ(got.code, CURLE_PARTIAL_FILE);
            // Whatever the cut point, the bytes received are a prefix of the file.
            EXPECT_TRUE(got.body == content.slice(0, got.body.size()));
            received.push_back(got.body.size());
        }
        return received;
    };
    const auto first = cuts(42);
    EXPECT_EQ(cuts(42), first);
    EXPECT_NE(cuts(43), first);
}

TEST(TestMirror, RedirectChainLandsOnTarget) {
    TestMirror mirror;
    mirror.add_file("/file.bin", FileContent::from_bytes("payload"));
    // From the expectations below: /r/3 redirects to /r/2, then /r/1, then the target, with
    // absolute URLs in Location.
    mirror.add_redirect_chain("/r", "/file.bin");

    const Fetched first_hop = fetch(mirror.url("/r/3"));
    EXPECT_EQ(first_hop.status, 302);
    EXPECT_EQ(first_hop.header("Location"), mirror.url("/r/2"));

    // Cleared so that only the four hops of the followed chain are recorded.
    mirror.clear_requests();
    const Fetched landed = fetch(mirror.url("/r/3"), {.follow = true});
    EXPECT_EQ(landed.status, 200);
    EXPECT_EQ(landed.body, "payload");
    std::vector<std::string> paths;
    for (const auto& r : mirror.requests()) {
        paths.push_back(r.path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/r/3", "/r/2", "/r/1", "/file.bin"}));
}

TEST(TestMirror, RawBrokenResponses) {
    TestMirror mirror;
    mirror.add_file("/garbage", FileContent::from_bytes("x"));
    mirror.add_file("/nothing", FileContent::from_bytes("x"));
    // The raw text replaces the whole answer: "garbage" is no status line, so libcurl fails with
    // status 0, and an empty answer closes with nothing, giving CURLE_GOT_NOTHING.
    mirror.add_fault("/garbage", {.raw_response = "garbage\r\n\r\n"});
    mirror.add_fault("/nothing", {.raw_response = ""});

    const Fetched garbage = fetch(mirror.url("/garbage"));
    EXPECT_NE(garbage.code, CURLE_OK);
    EXPECT_EQ(garbage.status, 0);
    EXPECT_EQ(fetch(mirror.url("/nothing")).code, CURLE_GOT_NOTHING);
}

namespace zelvora::test {
// Found by argument-dependent lookup in the enum's namespace, so Google Test prints EC or RSA for
// the parameter.
void PrintTo(TlsKeyType key, std::ostream* out) {
    *out << (key == TlsKeyType::Ec ? "EC" : "RSA");
}
}  // namespace zelvora::test

class TestMirrorTls : public ::testing::TestWithParam<TlsKeyType> {};

TEST_P(TestMirrorTls, ServesRangesWithSelfSignedCertificate) {
    // Held on the heap so it can be destroyed while the curl handle still keeps its connection
    // open.
    auto mirror = std::make_unique<TestMirror>(TestMirror::Options{.tls = true, .key = GetParam()});
    const FileContent content = FileContent::generated(10000, 4);
    mirror->add_file("/f", content);
    ASSERT_TRUE(mirror->url("/f").starts_with("https://127.0.0.1:"));

    // No CA file is given, so the self-signed certificate is not trusted.
    EXPECT_EQ(fetch(mirror->url("/f")).code, CURLE_PEER_FAILED_VERIFICATION);

    CURL* curl = curl_easy_init();
    const Fetched trusted =
        fetch(mirror->url("/f"),
              {.range = "bytes=100-199", .ca_file = mirror->certificate_path().string()}, curl);
    ASSERT_EQ(trusted.code, CURLE_OK);
    EXPECT_EQ(trusted.status, 206);
    EXPECT_EQ(trusted.header("Content-Range"), "bytes 100-199/10000");
    EXPECT_TRUE(trusted.body == content.slice(100, 100));
    EXPECT_EQ(mirror->requests_for("/f").at(0).range, "bytes=100-199");

    // The kept-alive connection idles in cpp-httplib's loop; stopping must not wait for it.
    mirror.reset();
    // The handle is cleaned only after the mirror has stopped, so the connection is still open
    // when the mirror stops.
    curl_easy_cleanup(curl);
}

// The generator must return names made of letters and digits; tests are reported as .../Ec and
// .../Rsa.
INSTANTIATE_TEST_SUITE_P(Keys, TestMirrorTls, ::testing::Values(TlsKeyType::Ec, TlsKeyType::Rsa),
                         [](const auto& info) {
                             return info.param == TlsKeyType::Ec ? "Ec" : "Rsa";
                         });

TEST(TestMirror, FiveParallelRangesAndAProbe) {
    TestMirror mirror;
    const std::uint64_t size = 5 * 1024 * 1024 + 11;
    const FileContent content = FileContent::generated(size, 12);
    mirror.add_file("/big", content);

    // Presized so each thread writes only its own slot, which needs no lock.
    std::vector<Fetched> parts(5);
    std::vector<std::thread> clients;
    // size is 5242891 and step is 1048578; parts 0 to 3 take step bytes each, and the last runs to
    // the end with 1048579 bytes.
    const std::uint64_t step = size / 5;
    for (std::uint64_t i = 0; i < 5; ++i) {
        const std::uint64_t first = i * step;
        const std::uint64_t last = i == 4 ? size - 1 : first + step - 1;
        // The index and bounds are captured by value because the loop variables change before the
        // threads run.
        clients.emplace_back([&, i, first, last] {
            parts[i] = fetch(mirror.url("/big"), {.range = "bytes=" + std::to_string(first) + "-" +
                                                           std::to_string(last)});
        });
    }
    clients.emplace_back([&] { EXPECT_EQ(fetch(mirror.url("/big"), {.head = true}).status, 200); });
    for (auto& c : clients) {
        c.join();
    }
    std::string joined;
    for (const auto& p : parts) {
        EXPECT_EQ(p.code, CURLE_OK);
        EXPECT_EQ(p.status, 206);
        joined += p.body;
    }
    EXPECT_EQ(digest_hex(DigestAlgorithm::Sha256, joined), content.sha256_hex());
    // Five ranges plus the HEAD make six requests.
    EXPECT_TRUE(mirror.wait_for_requests(6));
}

// HTTP/1.1 requires a Host header; the blank line ends the head.
static std::string request_text(std::string_view method, std::string_view path) {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE; a short
// send counts as failure and is not retried.
static bool send_text(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// A client of our own that sends one request and reads only when told.
static int send_raw_request(std::uint16_t port, std::string_view path,
                            std::string_view method = "GET") {
    // Returns a connected socket with the request already sent, or -1; the caller closes it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        !send_text(fd, request_text(method, path))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads exactly `n` bytes; what they are matters less than that none is left behind.
static std::string receive(int fd, std::size_t n) {
    // recv may return fewer bytes than asked, so it loops; on close or error it returns what
    // arrived, and a comparison then fails.
    std::string got(n, '\0');
    std::size_t at = 0;
    while (at < n) {
        const ssize_t r = ::recv(fd, got.data() + at, n - at, 0);
        if (r <= 0) {
            break;
        }
        at += static_cast<std::size_t>(r);
    }
    got.resize(at);
    return got;
}

TEST(TestMirror, StallAfterTheHeadAndBacklogFollowWhatTheClientReads) {
    TestMirror mirror;
    const FileContent content = FileContent::generated(100'000, 4);
    mirror.add_file("/f", content);
    mirror.add_fault("/f", {.stall_after_head = 1h, .body_stall = BodyStall{30'000, 1h, false}});
    // Nothing has been written yet, so there is nothing left unread and this returns at once.
    EXPECT_TRUE(mirror.wait_until_read()) << "nothing written yet";

    const int fd = send_raw_request(mirror.port(), "/f");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(mirror.wait_for_stalls(1));
    // Once nothing waits on the server side, the unread count is exactly the head's length, which
    // is then read byte for byte.
    ASSERT_TRUE(wait_until([&] { return mirror.backlog().unsent == 0; }));
    const std::uint64_t head = mirror.backlog().unread;
    const std::string head_text = receive(fd, head);
    EXPECT_TRUE(head_text.starts_with("HTTP/1.1 200")) << head_text;
    EXPECT_TRUE(head_text.ends_with("\r\n\r\n")) << "the head alone, no body byte";
    EXPECT_TRUE(mirror.wait_until_read());

    // Releasing the head stall lets the body run until the body stall at byte 30000, which is the
    // second stall reached.
    mirror.release_stalls();
    ASSERT_TRUE(mirror.wait_for_stalls(2));
    ASSERT_TRUE(wait_until([&] { return mirror.backlog().unsent == 0; }));
    EXPECT_EQ(mirror.backlog().unread, 30'000u) << "the bytes before the body stall";
    // The client has not read since the body was written, so a 50 ms wait must run out.
    EXPECT_FALSE(mirror.wait_until_read(50ms));
    EXPECT_TRUE(receive(fd, 30'000) == content.slice(0, 30'000));
    EXPECT_TRUE(mirror.wait_until_read());
    EXPECT_EQ(mirror.backlog().unread, 0u);
    ::close(fd);
}

TEST(TestMirror, StopsWhileAClientStallsMidBody) {
    auto mirror = std::make_unique<TestMirror>();
    // 256 MiB fills both the client's and the server's socket buffers long before the end, since
    // the client never reads.
    mirror->add_file("/big", FileContent::generated(256 * 1024 * 1024, 1));

    const int fd = send_raw_request(mirror->port(), "/big");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(mirror->wait_for_requests(1));
    // Bytes sitting on both sides show that the server is blocked in the middle of a write.
    ASSERT_TRUE(wait_until([&] {
        const TestMirror::Backlog b = mirror->backlog();
        return b.unread > 0 && b.unsent > 0;
    })) << "the client's socket is full and the server's bytes wait in its own";

    mirror.reset();  // must return although the client never reads
    ::close(fd);
}

// Up to and with the blank line that ends a head.
static std::string receive_head(int fd) {
    // Reads one byte at a time, so nothing past the blank line is consumed; the body or the stray
    // bytes after it stay in the socket.
    std::string head;
    char c = 0;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) {
        head.push_back(c);
    }
    return head;
}

// The client tests rely on where the stray bytes come: the file right after a HEAD answer's
// head, held bytes just before the next answer on the connection or when flushed.
TEST(KeptAliveServer, WritesStrayBytesAfterItsAnswers) {
    const FileContent content = FileContent::generated(1000, 5);
    // The HEAD answer is followed by the file, and a GET of /held leaves "STRAY" held back.
    KeptAliveServer server(
        {.file = content, .head_sends_body = true, .held = {{"GET", "/held", "STRAY"}}});
    const int fd = send_raw_request(server.port(), "/file", "HEAD");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(receive_head(fd).starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(receive(fd, 1000) == content.bytes()) << "the file after the HEAD answer";

    // On the first pass the held bytes are flushed at once; on the second they go out just before
    // the next answer. Either way they come before the 206 head.
    for (const bool flush : {true, false}) {
        SCOPED_TRACE(flush ? "flushed" : "before the next answer");
        ASSERT_TRUE(send_text(fd, request_text("GET", "/held")));
        EXPECT_TRUE(receive_head(fd).starts_with("HTTP/1.1 200 OK\r\n"));
        EXPECT_TRUE(receive(fd, 1000) == content.bytes());
        if (flush) {
            ASSERT_TRUE(server.flush_held());
        }
        ASSERT_TRUE(send_text(fd, "GET /file HTTP/1.1\r\nRange: bytes=10-19\r\n\r\n"));
        EXPECT_EQ(receive(fd, 5), "STRAY");
        const std::string head = receive_head(fd);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 206 Partial Content\r\n")) << head;
        EXPECT_NE(head.find("Content-Range: bytes 10-19/1000\r\n"), std::string::npos) << head;
        EXPECT_TRUE(receive(fd, 10) == content.slice(10, 10));
    }
    const auto requests = server.requests();
    // HEAD, then /held and /file twice, all on the one connection.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests.front().method, "HEAD");
    EXPECT_EQ(requests.back().range, "bytes=10-19");
    EXPECT_EQ(requests.back().connection, requests.front().connection);
    ::close(fd);
}
