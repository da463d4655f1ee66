// The download handle's controls: pause, resume and cancel, and what dropping a handle leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "downloader/handle.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/make_runtime.hpp"

using namespace zelvora;
using namespace zelvora::downloader;
using namespace zelvora::test;
using namespace std::chrono_literals;
using platform::CancellationToken;

namespace {

struct Controls {
    StatusSender tx;
    DownloadHandle handle;
};

Controls make_controls() {
    auto [tx, rx] = platform::watch_channel(DownloadStatus::initial());
    DownloadHandle handle{std::move(rx), std::make_shared<platform::Notify>(), CancellationToken{},
                          std::make_shared<std::atomic<bool>>(false)};
    return Controls{std::move(tx), std::move(handle)};
}

}  // namespace

TEST(EngineHandle, PauseTwiceThenResumeAndResumeWithNothingPaused) {
    test::LogCapture capture;
    auto c = make_controls();
    auto& h = c.handle;

    h.pause();
    h.pause();
    EXPECT_TRUE(h.is_paused());

    platform::NotifiedEvent registered_before(*h.resume_notify);
    h.resume();
    EXPECT_FALSE(h.is_paused());
    EXPECT_TRUE(registered_before.ready());

    platform::NotifiedEvent registered_after(*h.resume_notify);
    h.resume();  // nothing paused: the record, a clear flag, no stored wake-up for later waits
    EXPECT_FALSE(h.is_paused());
    platform::NotifiedEvent registered_later(*h.resume_notify);
    EXPECT_FALSE(registered_later.ready());
    EXPECT_TRUE(registered_after.ready());

    EXPECT_EQ(capture.messages(log::target::DOWNLOADER),
              (std::vector<std::string>{"pause requested", "pause requested", "resume requested",
                                        "resume requested"}));
    EXPECT_EQ(level_of(capture, "pause requested"), log::Level::Info);
    EXPECT_EQ(level_of(capture, "resume requested"), log::Level::Info);
    EXPECT_FALSE(h.cancel_token.is_cancelled());
}

TEST(EngineHandle, CancelWakesARegisteredWaitWithTheFlagAlreadyClear) {
    test::LogCapture capture;
    auto rt = make_runtime();
    auto c = make_controls();
    auto& h = c.handle;
    CancellationToken child = h.cancel_token.child_token();
    h.pause();

    std::promise<void> registered;
    auto waiter = rt->handle().spawn([&registered, notify = h.resume_notify, paused = h.paused] {
        platform::NotifiedEvent woken(*notify);
        registered.set_value();
        platform::wait_first({&woken});
        return paused->load(std::memory_order_relaxed);
    });
    registered.get_future().wait();
    h.cancel();

    auto paused_when_woken = waiter.join();
    ASSERT_TRUE(paused_when_woken.has_value());
    EXPECT_FALSE(*paused_when_woken);
    EXPECT_TRUE(h.cancel_token.is_cancelled());
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_FALSE(h.is_paused());
    EXPECT_EQ(level_of(capture, "cancel requested"), log::Level::Warn);

    h.cancel();  // a second cancel logs again; the token stays cancelled
    EXPECT_EQ(messages_starting(capture, log::target::DOWNLOADER, "cancel requested").size(), 2u);
    EXPECT_TRUE(h.cancel_token.is_cancelled());
}

TEST(EngineHandle, DroppingAHandleCancelsNothing) {
    test::LogCapture capture;
    auto c = make_controls();
    CancellationToken token = c.handle.cancel_token;
    CancellationToken child = token.child_token();
    PausedFlag paused = c.handle.paused;
    c.handle.pause();
    { DownloadHandle dropped = std::move(c.handle); }
    EXPECT_FALSE(token.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());
    EXPECT_TRUE(paused->load());
    EXPECT_FALSE(c.tx.send(DownloadStatus{}).has_value());  // nobody listens any more
    EXPECT_FALSE(capture.contains("cancel requested"));
}
