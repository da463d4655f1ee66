// The HTTP client layer against the local test mirror: default headers, connection reuse, status
// and redirect errors, time-outs, cancellation, task aborts, schemes and large bodies.
#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.hpp"
#include "platform/runtime.hpp"
#include "support/http_client_kit.hpp"
#include "support/raw_servers.hpp"
#include "support/test_mirror.hpp"
#include "support/wait_until.hpp"

using namespace zelvora::platform;
using namespace zelvora::platform::http;
using namespace zelvora::test;
using namespace std::chrono_literals;

namespace {

// Cancels a token after a delay, from another thread.
// Cancels once the mirror has reached `stalls` stalls, so that the wait it ends is under way and
// the request has taken its fault.
struct CancelAtStall {
    CancellationToken token;
    std::thread thread;
    CancelAtStall(const TestMirror& mirror, std::size_t stalls)
        : thread([t = token, &mirror, stalls] {
              (void)mirror.wait_for_stalls(stalls);
              t.cancel();
          }) {}
    ~CancelAtStall() { thread.join(); }
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

TEST(HttpClient, SendsDefaultHeadersAndReadsTheBody) {
    TestMirror mirror;
    mirror.add_route("/hello", {.status = 200, .body = "hello world"});
    auto client = make_client();

    auto r = get(*client, mirror.url("/hello"), {{"Range", "bytes=0-"}});
    ASSERT_TRUE(r.has_value()) << error_text(r);
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->url(), mirror.url("/hello"));
    EXPECT_EQ(r->content_length(), 11u);
    EXPECT_EQ(r->header("CONTENT-TYPE"), "application/json");
    EXPECT_FALSE(r->error_for_status().has_value());
    EXPECT_EQ(r->read_to_end().value(), "hello world");

    auto head = client->send({Method::Head, mirror.url("/hello"), {}});
    ASSERT_TRUE(head.has_value()) << error_text(head);
    EXPECT_EQ(head->content_length(), 11u);
    EXPECT_EQ(head->next_piece(nullptr, 1s).kind, BodyEventKind::End);

    auto requests = mirror.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("user-agent"), "ZelvoraTest/1.0 (tests)");
    EXPECT_EQ(requests[0].header("accept"), "*/*");
    EXPECT_EQ(requests[0].range, "bytes=0-");
    EXPECT_FALSE(requests[0].header("accept-encoding").has_value());
    EXPECT_EQ(requests[1].method, "HEAD");
    EXPECT_EQ(requests[1].connection, requests[0].connection) << "idle connection reused";
}

TEST(HttpClient, StatusErrorsCarryCodeReasonAndUrl) {
    TestMirror mirror;
    const std::string url = mirror.url("/s");
    struct Case {
        Fault fault;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{.status = 400}, "HTTP status client error (400 Bad Request) for url (" + url + ")"},
        {{.status = 404}, "HTTP status client error (404 Not Found) for url (" + url + ")"},
        {{.status = 503},
         "HTTP status server error (503 Service Unavailable) for url (" + url + ")"},
        {{.status = 404, .reason = "Gone Fishing"},
         "HTTP status client error (404 Gone Fishing) for url (" + url + ")"},
        {{.status = 500, .reason = "Bad\x01Thing"},
         "HTTP status server error (500 Bad\\x01Thing) for url (" + url + ")"},
        {{.raw_response = "HTTP/1.1 499\r\nContent-Length: 0\r\n\r\n"},
         "HTTP status client error (499 <unknown status code>) for url (" + url + ")"},
        {{.raw_response = "HTTP/1.1 599\r\nContent-Length: 0\r\n\r\n"},
         "HTTP status server error (599 <unknown status code>) for url (" + url + ")"},
    };
    auto client = make_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        mirror.clear_faults();
        mirror.add_route("/s", {.status = 200, .body = "x"});
        mirror.add_fault("/s", c.fault);
        auto r = get(*client, url);
        ASSERT_TRUE(r.has_value()) << error_text(r);  // any status is a response
        auto e = r->error_for_status();
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->kind(), ErrorKind::Status);
        EXPECT_EQ(e->text(), c.text);
    }
    mirror.clear_faults();
    mirror.add_fault("/s", {.status = 203});
    auto ok = get(*client, url);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->status(), 203);
    EXPECT_FALSE(ok->error_for_status().has_value());
}

TEST(HttpClient, FollowsTenRedirectsAndFailsOnTheEleventh) {
    TestMirror mirror;
    mirror.add_route("/target", {.status = 200, .body = "landed"});
    mirror.add_redirect_chain("/r", "/target");
    auto client = make_client();

    auto ten = get(*client, mirror.url("/r/10"));
    ASSERT_TRUE(ten.has_value()) << error_text(ten);
    EXPECT_EQ(ten->status(), 200);
    EXPECT_EQ(ten->url(), mirror.url("/target"));
    EXPECT_EQ(ten->read_to_end().value(), "landed");

    // The body of a redirect that is followed is not the response's body.
    mirror.add_route("/moved", {.status = 301,
                                .body = "see elsewhere",
                                .content_type = "text/plain",
                                .headers = {{"Location", "/target"}}});
    auto moved = get(*client, mirror.url("/moved"));
    ASSERT_TRUE(moved.has_value()) << error_text(moved);
    EXPECT_EQ(moved->status(), 200);
    EXPECT_EQ(moved->read_to_end().value(), "landed");

    // /r/1 sends the eleventh redirect in a row.
    auto eleven = get(*client, mirror.url("/r/11"));
    ASSERT_FALSE(eleven.has_value());
    EXPECT_EQ(eleven.error().kind(), ErrorKind::Redirect);
    EXPECT_EQ(eleven.error().text(),
              "error following redirect for url (" + mirror.url("/r/1") + ")");
}

TEST(HttpClient, TransportFailuresAreSendErrors) {
    auto client = make_client();
    {
        TestMirror tls({.tls = true});
        tls.add_route("/x", {.status = 200, .body = "secret"});
        auto r = get(*client, tls.url("/x"));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Request);
        EXPECT_EQ(r.error().text(), "error sending request for url (" + tls.url("/x") + ")");
    }
    const RefusedAddress nobody;
    const std::string refused = nobody.url("/x");
    auto r = get(*client, refused);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "error sending request for url (" + refused + ")");
}

TEST(HttpClient, OnlyHttpAndHttpsUrlsAreRequested) {
    TestMirror mirror;
    auto client = make_client();
    const std::string ftp = "ftp://127.0.0.1:" + std::to_string(mirror.port()) + "/x";
    struct Case {
        std::string url;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"file:///etc/passwd", "builder error for url (file:///etc/passwd)"},
        {ftp, "builder error for url (" + ftp + ")"},
        {"not a url", "builder error"},
        {"http://", "builder error"},
    };
    for (const auto& c : cases) {
        auto r = get(*client, c.url);
        ASSERT_FALSE(r.has_value()) << c.url;
        EXPECT_EQ(r.error().kind(), ErrorKind::Builder);
        EXPECT_EQ(r.error().text(), c.text);
    }
    // A redirect to another scheme is not followed either.
    mirror.add_route("/to-file",
                     {.status = 302, .body = "", .headers = {{"Location", "file:///etc/passwd"}}});
    auto r = get(*client, mirror.url("/to-file"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(),
              "error following redirect for url (" + mirror.url("/to-file") + ")");
}

TEST(HttpClient, ReadTimeOutBoundsTheHeadAndEachBodyPiece) {
    TestMirror mirror;
    mirror.add_file("/f", FileContent::generated(4000, 1));
    auto client = make_client();  // read time-out 1.5 s

    mirror.add_fault("/f", {.stall_before_head = 1h}, {.times = 1});
    auto no_head = get(*client, mirror.url("/f"));
    ASSERT_FALSE(no_head.has_value());
    EXPECT_EQ(no_head.error().text(), "error sending request for url (" + mirror.url("/f") + ")");

    mirror.add_fault("/f", {.body_stall = BodyStall{1000, 1h, false}}, {.times = 1});
    auto stalled = get(*client, mirror.url("/f"));
    ASSERT_TRUE(stalled.has_value()) << error_text(stalled);
    auto body = stalled->read_to_end();
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind(), ErrorKind::Body);
    EXPECT_EQ(body.error().text(), "error decoding response body");

    // Pieces every 0.5 s keep a body alive for longer than the read time-out in total.
    mirror.add_fault("/f", {.trickle = Trickle{800, 500ms}}, {.times = 1});
    auto slow = get(*client, mirror.url("/f"));
    ASSERT_TRUE(slow.has_value()) << error_text(slow);
    auto whole = slow->read_to_end();
    ASSERT_TRUE(whole.has_value()) << whole.error().text();
    EXPECT_TRUE(*whole == FileContent::generated(4000, 1).bytes());
}

TEST(HttpClient, BodyThatBreaksOffIsAnError) {
    TestMirror mirror;
    mirror.add_file("/f", FileContent::generated(100000, 2));
    mirror.add_fault("/f", {.cut_after = 5000});
    auto client = make_client();
    auto r = get(*client, mirror.url("/f"));
    ASSERT_TRUE(r.has_value());
    uint64_t received = 0;
    for (;;) {
        auto ev = r->next_piece(nullptr, 1s);
        if (ev.kind == BodyEventKind::Data) {
            received += ev.data.size();
            continue;
        }
        ASSERT_EQ(ev.kind, BodyEventKind::Failed);
        EXPECT_EQ(ev.error->text(), "error decoding response body");
        break;
    }
    EXPECT_EQ(received, 5000u);
}

TEST(HttpClient, NextPieceLooksAtTokenThenTickThenData) {
    TestMirror mirror;
    const FileContent content = FileContent::generated(3000, 3);
    mirror.add_file("/f", content);
    mirror.add_fault("/f", {.body_stall = BodyStall{1000, 400ms, false}});
    auto client = make_client();
    auto r = get(*client, mirror.url("/f"));
    ASSERT_TRUE(r.has_value());

    CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_EQ(r->next_piece(&cancelled, 1s).kind, BodyEventKind::Cancelled);

    std::string got;
    int ticks = 0;
    for (;;) {
        auto ev = r->next_piece(nullptr, 50ms);
        if (ev.kind == BodyEventKind::Tick) {
            ++ticks;
        } else if (ev.kind == BodyEventKind::Data) {
            got.append(reinterpret_cast<const char*>(ev.data.data()), ev.data.size());
        } else {
            ASSERT_EQ(ev.kind, BodyEventKind::End);
            break;
        }
    }
    EXPECT_GT(ticks, 0) << "the stall shows as ticks";
    EXPECT_TRUE(got == content.bytes());
}

TEST(HttpClient, CancellationEndsWaitsAtOnceAndTheClientStaysUsable) {
    TestMirror mirror;
    mirror.add_file("/f", FileContent::generated(5000, 4));
    ClientConfig config = test_config();
    config.read_timeout = 60s;  // only the token can end these waits
    auto client = make_client(config);

    mirror.add_fault("/f", {.stall_before_head = 1h}, {.times = 1});
    {
        CancelAtStall cancel(mirror, 1);
        auto start = Clock::now();
        auto r = get(*client, mirror.url("/f"), {}, &cancel.token);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
        EXPECT_LT(seconds_since(start), 10.0);
    }

    mirror.add_fault("/f", {.body_stall = BodyStall{100, 1h, false}}, {.times = 1});
    {
        auto r = get(*client, mirror.url("/f"));
        ASSERT_TRUE(r.has_value());
        CancelAtStall cancel(mirror, 2);
        auto start = Clock::now();
        auto body = r->read_to_end(&cancel.token);
        ASSERT_FALSE(body.has_value());
        EXPECT_EQ(body.error().kind(), ErrorKind::Cancelled);
        EXPECT_LT(seconds_since(start), 10.0);
    }

    mirror.clear_requests();
    for (int i = 0; i < 2; ++i) {
        auto r = get(*client, mirror.url("/f"));
        ASSERT_TRUE(r.has_value()) << error_text(r);
        EXPECT_EQ(r->read_to_end().value().size(), 5000u);
    }
    auto requests = mirror.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].connection, requests[1].connection);
}

TEST(HttpClient, TaskAbortEndsTheTaskDuringARequest) {
    TestMirror mirror;
    mirror.add_file("/f", FileContent::generated(5000, 5));
    ClientConfig config = test_config();
    config.read_timeout = 60s;
    auto client = make_client(config);
    auto runtime = Runtime::build();
    ASSERT_TRUE(runtime.has_value());

    mirror.add_fault("/f", {.stall_before_head = 1h}, {.times = 1});
    auto waiting_head = (*runtime)->handle().spawn([&] { (void)get(*client, mirror.url("/f")); });
    ASSERT_TRUE(mirror.wait_for_requests(1));
    waiting_head.abort();
    auto joined = waiting_head.join();
    ASSERT_FALSE(joined.has_value());
    EXPECT_TRUE(joined.error().is_cancelled());

    mirror.add_fault("/f", {.body_stall = BodyStall{100, 1h, false}}, {.times = 1});
    std::atomic<bool> in_body{false};
    auto reading = (*runtime)->handle().spawn([&] {
        auto r = get(*client, mirror.url("/f"));
        in_body = r.has_value();
        if (r) {
            r->discard_body();
        }
    });
    ASSERT_TRUE(wait_until([&] { return in_body || reading.is_finished(); }))
        << "the request neither got its head nor ended";
    reading.abort();
    joined = reading.join();
    ASSERT_FALSE(joined.has_value());
    EXPECT_TRUE(joined.error().is_cancelled());

    auto after = get(*client, mirror.url("/f"));
    ASSERT_TRUE(after.has_value()) << error_text(after);
    EXPECT_EQ(after->read_to_end().value().size(), 5000u);
}

TEST(HttpClient, LargeBodiesInParallelArriveIntact) {
    TestMirror mirror;
    const uint64_t size = 24u << 20;
    const FileContent content = FileContent::generated(size, 6);
    mirror.add_file("/big", content);
    auto client = make_client();

    constexpr int PARTS = 5;
    std::vector<std::string> digests(PARTS);
    std::vector<std::string> errors(PARTS);
    std::vector<std::thread> threads;
    const uint64_t part = size / PARTS;
    for (int i = 0; i < PARTS; ++i) {
        threads.emplace_back([&, i] {
            const uint64_t start = i * part;
            const uint64_t end = i == PARTS - 1 ? size - 1 : start + part - 1;
            auto r = get(*client, mirror.url("/big"),
                         {{"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end)}});
            if (!r) {
                errors[i] = r.error().text();
                return;
            }
            std::string body;
            size_t largest = 0;
            for (;;) {
                auto ev = r->next_piece(nullptr, 100ms);
                if (ev.kind == BodyEventKind::Data) {
                    largest = std::max(largest, ev.data.size());
                    body.append(reinterpret_cast<const char*>(ev.data.data()), ev.data.size());
                } else if (ev.kind == BodyEventKind::End) {
                    break;
                } else if (ev.kind != BodyEventKind::Tick) {
                    errors[i] = ev.error ? ev.error->text() : "cancelled";
                    return;
                }
            }
            if (largest > (2u << 20)) {
                errors[i] = "a piece of " + std::to_string(largest) + " bytes";
            }
            digests[i] =
                digest_hex(DigestAlgorithm::Sha256, body) ==
                        digest_hex(DigestAlgorithm::Sha256, content.slice(start, end - start + 1))
                    ? "ok"
                    : "mismatch";
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < PARTS; ++i) {
        EXPECT_EQ(errors[i], "") << "part " << i;
        EXPECT_EQ(digests[i], "ok") << "part " << i;
    }
}

TEST(HttpClient, ASlowReaderGetsBoundedPiecesOfAFastBody) {
    TestMirror mirror;
    const uint64_t size = 16u << 20;
    const FileContent content = FileContent::generated(size, 7);
    mirror.add_file("/big", content);
    auto client = make_client();
    auto r = get(*client, mirror.url("/big"));
    ASSERT_TRUE(r.has_value()) << error_text(r);
    std::string body;
    size_t largest = 0;
    for (;;) {
        // Time for the socket buffers to fill, so that curl finds much more than one piece.
        std::this_thread::sleep_for(5ms);
        auto ev = r->next_piece(nullptr, 1s);
        if (ev.kind == BodyEventKind::End) {
            break;
        }
        ASSERT_NE(ev.kind, BodyEventKind::Failed) << ev.error->text();
        if (ev.kind == BodyEventKind::Data) {
            largest = std::max(largest, ev.data.size());
            body.append(reinterpret_cast<const char*>(ev.data.data()), ev.data.size());
        }
    }
    EXPECT_LE(largest, 2u << 20);
    EXPECT_TRUE(body == content.bytes());
}

TEST(HttpClient, AnAnswerNeedsItsWholeHead) {
    TestMirror mirror;
    mirror.add_file("/f", FileContent::generated(1000, 8));
    const std::vector<std::string> cut_heads = {
        "HTTP/1.1 206 Partial Content\r\n",
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/1000\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r",
        // An interim head is not the answer, however whole it is.
        "HTTP/1.1 100 Continue\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </f>\r\n\r\n",
    };
    auto client = make_client();
    for (const auto& head : cut_heads) {
        SCOPED_TRACE(head);
        mirror.add_fault("/f", {.raw_response = head}, {.times = 1});
        auto r = get(*client, mirror.url("/f"), {{"Range", "bytes=0-0"}});
        ASSERT_FALSE(r.has_value()) << "status " << r->status();
        EXPECT_EQ(r.error().kind(), ErrorKind::Request);
        EXPECT_EQ(r.error().text(), "error sending request for url (" + mirror.url("/f") + ")");
    }
    // The same head with its blank line is an answer, also after interim heads.
    mirror.add_fault("/f",
                     {.raw_response = "HTTP/1.1 206 Partial Content\r\nContent-Length: 0\r\n\r\n"},
                     {.times = 1});
    auto whole = get(*client, mirror.url("/f"));
    ASSERT_TRUE(whole.has_value()) << error_text(whole);
    EXPECT_EQ(whole->status(), 206);
    mirror.add_fault("/f",
                     {.raw_response = "HTTP/1.1 100 Continue\r\n\r\n"
                                      "HTTP/1.1 103 Early Hints\r\nLink: </f>\r\n\r\n"
                                      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes "
                                      "0-1/1000\r\nContent-Length: 2\r\n\r\nab"},
                     {.times = 1});
    auto after_interim = get(*client, mirror.url("/f"), {{"Range", "bytes=0-1"}});
    ASSERT_TRUE(after_interim.has_value()) << error_text(after_interim);
    EXPECT_EQ(after_interim->status(), 206);
    EXPECT_EQ(after_interim->header("content-range"), "bytes 0-1/1000");
    EXPECT_FALSE(after_interim->header("link").has_value()) << "a header of an interim head";
    EXPECT_EQ(after_interim->read_to_end().value(), "ab");
}

// A head whose Content-Length does not say one length cannot frame its body: the bytes after it
// might be the body, part of it, or the next answer. No response comes out of it. Copies of one
// value are one length, and Transfer-Encoding frames the body instead of any Content-Length.
TEST(HttpClient, AHeadThatDoesNotSayOneLengthIsAFramingError) {
    TestMirror mirror;
    const std::string url = mirror.url("/f");
    const std::string conflicting =
        "invalid response framing (conflicting Content-Length values {}) for url (" + url + ")";
    const std::string malformed =
        "invalid response framing (malformed Content-Length) for url (" + url + ")";
    const auto with_lengths = [](std::string status, std::vector<std::string> lengths,
                                 std::string body) {
        std::string head = "HTTP/1.1 " + status + "\r\n";
        for (const auto& l : lengths) {
            head += "Content-Length:" + l + "\r\n";
        }
        return head + "\r\n" + body;
    };
    const std::string body(30, 'b');
    const std::string partial = "206 Partial Content\r\nContent-Range: bytes 0-29/1000";
    struct Case {
        const char* name;
        Method method;
        std::string response;
        std::string refused;  // the error text; empty: an answer
        std::optional<uint64_t> length{};
        std::string body{};
    };
    const auto refused_as = [](std::string text, std::string values) {
        return text.replace(text.find("{}"), 2, values);
    };
    const std::vector<Case> cases = {
        {"two values, the longer first", Method::Get, with_lengths(partial, {" 30", " 17"}, body),
         refused_as(conflicting, "30 and 17")},
        {"two values, the shorter first", Method::Get, with_lengths(partial, {" 17", " 30"}, body),
         refused_as(conflicting, "17 and 30")},
        {"two values in one line", Method::Get, with_lengths("200 OK", {" 5, 7"}, body),
         refused_as(conflicting, "5 and 7")},
        {"a third value that differs", Method::Get, with_lengths("200 OK", {"30", "30, 31"}, body),
         refused_as(conflicting, "30 and 31")},
        {"an answer to HEAD", Method::Head, with_lengths("200 OK", {" 1000", " 999"}, ""),
         refused_as(conflicting, "1000 and 999")},
        {"a redirect", Method::Get,
         "HTTP/1.1 302 Found\r\nLocation: /g\r\nContent-Length: 0\r\nContent-Length: "
         "5\r\n\r\n",
         refused_as(conflicting, "0 and 5")},
        {"a sign", Method::Get, with_lengths("200 OK", {" +5"}, body), malformed},
        {"a blank inside", Method::Get, with_lengths("200 OK", {" 5 7"}, body), malformed},
        {"an empty element", Method::Get, with_lengths("200 OK", {" 5,"}, body), malformed},
        {"a blank before the colon", Method::Get, "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\n",
         malformed},
        {"beyond what a transfer can count", Method::Get,
         with_lengths("200 OK", {" 9223372036854775808"}, body), malformed},
        // libcurl refuses these two itself.
        {"a negative value", Method::Get, with_lengths("200 OK", {" -5"}, body),
         "error sending request for url (" + url + ")"},
        {"an empty value", Method::Get, with_lengths("200 OK", {""}, body),
         "error sending request for url (" + url + ")"},
        {"copies of one value", Method::Get,
         with_lengths(partial, {" 30", "30", " 030, 30 "}, body), "", 30, body},
        {"chunked with a Content-Length", Method::Get,
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nabcde\r\n0\r\n\r\n",
         "", std::nullopt, "abcde"},
    };
    auto client = make_client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mirror.add_fault("/f", {.raw_response = c.response}, {.times = 1});
        auto r = client->send({c.method, url, {}});
        if (!c.refused.empty()) {
            if (r.has_value()) {
                ADD_FAILURE() << "an answer with status " << r->status() << " and length "
                              << r->content_length().value_or(0);
                continue;
            }
            EXPECT_EQ(r.error().text(), c.refused);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << error_text(r);
        EXPECT_EQ(r->content_length(), c.length);
        EXPECT_EQ(r->read_to_end().value(), c.body);
    }
}

TEST(HttpClient, TheHeadTimeOutRunsOnceFromTheRequestToTheWholeHead) {
    TestMirror mirror;
    mirror.add_route("/h", {.status = 200, .body = "head"});
    ClientConfig config = test_config();
    config.read_timeout = 1s;
    auto client = make_client(config);

    // Each line well within the time-out, the whole head far beyond it.
    mirror.add_fault("/h", {.head_trickle = HeadTrickle{300ms, 30}}, {.times = 1});
    auto start = Clock::now();
    auto slow = get(*client, mirror.url("/h"));
    const double took = seconds_since(start);
    ASSERT_FALSE(slow.has_value()) << "a head of " << took << " s was taken";
    EXPECT_EQ(slow.error().text(), "error sending request for url (" + mirror.url("/h") + ")");
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 5.0) << "the time-out was restarted by header lines";

    // A head that is whole within the time-out is an answer, however it was sent.
    mirror.add_fault("/h", {.head_trickle = HeadTrickle{100ms, 2}}, {.times = 1});
    auto trickled = get(*client, mirror.url("/h"));
    ASSERT_TRUE(trickled.has_value()) << error_text(trickled);
    EXPECT_EQ(trickled->read_to_end().value(), "head");
}

TEST(HttpClient, ConnectingIsBoundedByTheConnectTimeOutAlone) {
    UnansweredAddress silent;
    struct Case {
        std::chrono::milliseconds connect;
        std::chrono::milliseconds read;
        double at_least;
        double below;
    };
    // A read time-out shorter than the connect time-out does not end a connection attempt, and a
    // long read time-out does not stretch it.
    const std::vector<Case> cases = {{1500ms, 300ms, 1.45, 10.0}, {300ms, 20s, 0.29, 5.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connect.count());
        ClientConfig config = test_config();
        config.connect_timeout = c.connect;
        config.read_timeout = c.read;
        auto client = make_client(config);
        auto start = Clock::now();
        auto r = get(*client, silent.url("/x"));
        const double took = seconds_since(start);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Request);
        EXPECT_EQ(r.error().text(), "error sending request for url (" + silent.url("/x") + ")");
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
    }
}

TEST(HttpClient, CredentialsInUrlsNeverAppearInErrorTexts) {
    TestMirror mirror;
    const std::string port = std::to_string(mirror.port());
    mirror.add_route(
        "/to-missing",
        {.status = 302,
         .body = "",
         .headers = {{"Location", "http://joe:hunter2@127.0.0.1:" + port + "/missing"}}});
    const RefusedAddress nobody;
    const std::string refused =
        "http://joe:hunter2@127.0.0.1:" + std::to_string(nobody.port()) + "/x";
    auto client = make_client();
    const std::string missing = "http://127.0.0.1:" + port + "/missing";

    auto direct = get(*client, "http://joe:hunter2@127.0.0.1:" + port + "/missing");
    ASSERT_TRUE(direct.has_value()) << error_text(direct);
    EXPECT_EQ(direct->status_error().text(),
              "HTTP status client error (404 Not Found) for url (" + missing + ")");
    EXPECT_EQ(direct->status_error().url(), missing);

    auto redirected = get(*client, mirror.url("/to-missing"));
    ASSERT_TRUE(redirected.has_value()) << error_text(redirected);
    EXPECT_EQ(redirected->status_error().text(),
              "HTTP status client error (404 Not Found) for url (" + missing + ")");

    auto failed = get(*client, refused);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "error sending request for url (http://127.0.0.1:" +
                                         refused.substr(refused.rfind(':') + 1) + ")");

    auto unusable = get(*client, "ftp://joe:hunter2@files.example/x");
    ASSERT_FALSE(unusable.has_value());
    EXPECT_EQ(unusable.error().text(), "builder error for url (ftp://files.example/x)");

    for (const auto* text : {"http://joe:hunter2@h.example/a", "https://joe@h.example:8443/",
                             "http://:hunter2@h.example/?q=a@b", "http://h.example/a@b"}) {
        SCOPED_TRACE(text);
        const std::string shown = url_for_display(text);
        EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("joe"), std::string::npos) << shown;
        EXPECT_NE(shown.find("h.example"), std::string::npos) << shown;
    }
    EXPECT_EQ(url_for_display("http://h.example/a@b"), "http://h.example/a@b");
    EXPECT_EQ(url_for_display("HTTP://joe:hunter2@H.example:80/x/../a"), "http://h.example/a");
    EXPECT_EQ(url_for_display("not a url @ all"), "not a url @ all");
    EXPECT_EQ(url_for_display("http://joe:hunter2@h.example:99999/"), "http://h.example:99999/")
        << "a URL that does not parse is still cleaned";
    EXPECT_EQ(url_for_display("http://joe:hun@ter2@h.example:99999/"), "http://h.example:99999/")
        << "the user-info ends at the authority's last \"@\"";
}

TEST(HttpClient, CertificatesAndHostNamesAreVerified) {
    TestMirror trusted({.tls = true});
    trusted.add_route("/x", {.status = 200, .body = "trusted"});
    ClientConfig config = test_config();
    config.ca_file = trusted.certificate_path().string();
    auto r = get(*make_client(config), trusted.url("/x"));
    ASSERT_TRUE(r.has_value()) << error_text(r);
    EXPECT_EQ(r->read_to_end().value(), "trusted");

    // Trusted as a CA, but made out to another name than the one the client asked for.
    TestMirror other({.tls = true, .certificate_name = "other.example"});
    other.add_route("/x", {.status = 200, .body = "impostor"});
    config.ca_file = other.certificate_path().string();
    auto refused = get(*make_client(config), other.url("/x"));
    ASSERT_FALSE(refused.has_value()) << "a certificate for another name was accepted";
    EXPECT_EQ(refused.error().kind(), ErrorKind::Request);
    EXPECT_EQ(refused.error().text(), "error sending request for url (" + other.url("/x") + ")");
    EXPECT_TRUE(other.requests().empty());

    // A CA file that cannot be read is a client that cannot be built; it is read through the
    // file layer, like every file of the program.
    const std::filesystem::path ca = trusted.certificate_path();
    set_file_fault_for_testing([&](FileOp op, const std::filesystem::path& path) {
        return op == FileOp::Open && path == ca ? std::optional(EACCES) : std::nullopt;
    });
    config.ca_file = ca.string();
    auto refused_read = build_client(config);
    set_file_fault_for_testing({});
    ASSERT_FALSE(refused_read.has_value());
    EXPECT_EQ(refused_read.error().kind(), ErrorKind::Builder);
    config.ca_file = "/nonexistent/ca.pem";
    auto broken = build_client(config);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind(), ErrorKind::Builder);
}

namespace {

// A whole answer of its own, as a faulty server writes it where no answer is due.
std::string forged_partial_answer(uint64_t file_size) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/" +
           std::to_string(file_size) + "\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'F');
}

// Range requests and a whole GET, each of which must get its own answer.
void expect_own_answers(Client& client, const KeptAliveServer& server, const FileContent& content) {
    const uint64_t size = content.size();
    const std::vector<std::pair<uint64_t, uint64_t>> ranges = {
        {0, 99}, {100, size / 2}, {size - 10, size - 1}};
    for (const auto& [first, last] : ranges) {
        const std::string range = "bytes=" + std::to_string(first) + "-" + std::to_string(last);
        SCOPED_TRACE(range);
        auto r = get(client, server.url("/file"), {{"Range", range}});
        ASSERT_TRUE(r.has_value()) << error_text(r);
        EXPECT_EQ(r->status(), 206);
        EXPECT_EQ(r->header("content-range"), "bytes " + std::to_string(first) + "-" +
                                                  std::to_string(last) + "/" +
                                                  std::to_string(size));
        auto body = r->read_to_end();
        ASSERT_TRUE(body.has_value()) << body.error().text();
        EXPECT_TRUE(*body == content.slice(first, last - first + 1));
    }
    auto whole = get(client, server.url("/file"));
    ASSERT_TRUE(whole.has_value()) << error_text(whole);
    EXPECT_EQ(whole->status(), 200);
    auto body = whole->read_to_end();
    ASSERT_TRUE(body.has_value()) << body.error().text();
    EXPECT_TRUE(*body == content.bytes());
}

}  // namespace

// A server that answers HEAD like GET, or writes more after a HEAD answer, leaves bytes on the
// connection that belong to no request; they may arrive at any time after the head.
TEST(HttpClient, BytesAfterAHeadAnswerNeverBecomeTheNextAnswer) {
    const FileContent content = FileContent::generated((1u << 20) + 5, 31);
    struct Case {
        const char* name;
        KeptAliveServer::Options options;
        std::string head_path;
    };
    const std::vector<Case> cases = {
        {"the file after the head", {.file = content, .head_sends_body = true}, "/file"},
        {"a redirect's body, then the file", {.file = content, .head_sends_body = true}, "/moved"},
        {"a forged answer held for the next request",
         {.file = content, .held = {{"HEAD", "/file", forged_partial_answer(content.size())}}},
         "/file"},
    };
    const auto check = [&](const Case& c) {
        KeptAliveServer server(c.options);
        auto client = make_client();
        auto head = client->send({Method::Head, server.url(c.head_path), {}});
        ASSERT_TRUE(head.has_value()) << error_text(head);
        EXPECT_EQ(head->status(), 200);
        EXPECT_EQ(head->url(), server.url("/file"));
        EXPECT_EQ(head->content_length(), content.size());
        EXPECT_EQ(head->next_piece(nullptr, 1s).kind, BodyEventKind::End);
        expect_own_answers(*client, server, content);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

// The rest of an answer the caller left may still be on its way, or be followed by more.
TEST(HttpClient, AnAnswerDroppedBeforeItsEndLeavesNoConnectionBehind) {
    const FileContent content = FileContent::generated((1u << 20) + 7, 32);
    struct Case {
        const char* name;
        std::string range;  // of the dropped answer
        bool read_a_piece;
    };
    const std::vector<Case> cases = {
        {"whole in the client's hands, never read", "bytes=0-99", false},
        {"read in part", "", true},
    };
    const auto check = [&](const Case& c) {
        KeptAliveServer server(
            {.file = content,
             .held = {{"GET", "/dropped", forged_partial_answer(content.size())}}});
        auto client = make_client();
        {
            std::vector<std::pair<std::string, std::string>> headers;
            if (!c.range.empty()) {
                headers.emplace_back("Range", c.range);
            }
            auto dropped = get(*client, server.url("/dropped"), headers);
            ASSERT_TRUE(dropped.has_value()) << error_text(dropped);
            if (c.read_a_piece) {
                ASSERT_EQ(dropped->next_piece(nullptr, 5s).kind, BodyEventKind::Data);
            }
        }
        expect_own_answers(*client, server, content);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

// Bytes that reached a kept connection after its answer ended belong to no request.
TEST(HttpClient, AConnectionWithBytesWaitingIsNotUsedAgain) {
    const FileContent content = FileContent::generated(200000, 33);
    KeptAliveServer server(
        {.file = content, .held = {{"GET", "/first", forged_partial_answer(content.size())}}});
    auto client = make_client();
    auto first = get(*client, server.url("/first"), {{"Range", "bytes=0-99"}});
    ASSERT_TRUE(first.has_value()) << error_text(first);
    EXPECT_TRUE(first->read_to_end().value() == content.slice(0, 100));
    ASSERT_TRUE(server.flush_held());
    expect_own_answers(*client, server, content);

    // A sound answer read to its end leaves its connection for the next request.
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[requests.size() - 1].connection, requests[requests.size() - 2].connection);
}

// An idle connection serves only its own origin (scheme, host and port): handed to another, it
// would be lost for its own.
TEST(HttpClient, AnIdleConnectionIsKeptForItsOwnOrigin) {
    TestMirror first;
    TestMirror second;
    first.add_route("/x", {.status = 200, .body = "first"});
    second.add_route("/x", {.status = 200, .body = "second"});
    auto client = make_client();
    const std::vector<std::string> urls = {
        first.url("/x"), second.url("/x"),
        "http://localhost:" + std::to_string(first.port()) + "/x", first.url("/x")};
    for (const auto& url : urls) {
        auto r = get(*client, url);
        ASSERT_TRUE(r.has_value()) << error_text(r);
        ASSERT_TRUE(r->read_to_end().has_value());
    }
    const auto requests = first.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].connection, requests[0].connection)
        << "the first mirror's idle connection went to another origin";
    EXPECT_NE(requests[1].connection, requests[0].connection);
}
