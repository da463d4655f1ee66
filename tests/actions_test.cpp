// The control row and its actions, drawn in headless frames with the real fonts and working on
// real files in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/product.hpp"
#include "app/actions.hpp"
#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/confirm.hpp"
#include "downloader/files.hpp"
#include "downloader/target_lock.hpp"
#include "platform/file.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "support/actions_fixture.hpp"
#include "support/app_fixture.hpp"
#include "support/lock_holder.hpp"
#include "support/log_capture.hpp"
#include "support/test_mirror.hpp"

namespace zelvora::app {
namespace {

namespace fs = std::filesystem;
using downloader::DownloadPhase;
using downloader::DownloadStatus;
using downloader::PhaseKind;
using namespace std::chrono_literals;

using test::ActionsTest;
using test::FakeDownload;
using test::PATIENCE;
using test::record_for;
using test::touch;
using test::wait_until;

// The table runs once per language because the expected labels come from that language's texts.
// Each case pairs a phase with the exact buttons that must be shown, in order, and whether each
// one is enabled.
TEST_F(ActionsTest, ButtonsFollowTheDisplayedPhase) {
    for (Language lang : {Language::En, Language::Ka}) {
        app.language = lang;
        const UiTexts& t = texts();
        const std::string download(t.download_button), pause(t.pause_button),
            resume(t.resume_button), cancel(t.cancel_button), restart(t.restart_button),
            verifying(t.status_verifying);
        struct Case {
            DownloadPhase phase;
            std::vector<std::pair<std::string, bool>> buttons;
        };
        // Verifying and assembling both show a single disabled button that carries the verifying
        // status text rather than an action. The three ended phases each offer download and
        // restart.
        const std::vector<Case> cases = {
            {DownloadPhase::idle(), {{download, true}}},
            {DownloadPhase::downloading(), {{pause, true}, {cancel, true}}},
            {DownloadPhase::retrying(3, 4), {{pause, true}, {cancel, true}}},
            {DownloadPhase::paused(), {{resume, true}, {cancel, true}}},
            {DownloadPhase::verifying(), {{verifying, false}}},
            {DownloadPhase::assembling(), {{verifying, false}}},
            {DownloadPhase::done(), {{download, true}, {restart, true}}},
            {DownloadPhase::failed(), {{download, true}, {restart, true}}},
            {DownloadPhase::cancelled(), {{download, true}, {restart, true}}},
        };
        // A product is selected, so download and restart are expected enabled. The next test
        // covers the row with no selection.
        app.selected_product = api::Product::Tovrin;
        for (const Case& c : cases) {
            app.status = c.phase;
            draw_row();
            // The phase kind is printed as a number so that a failing case can be identified.
            EXPECT_EQ(shown_buttons(), c.buttons) << static_cast<int>(c.phase.kind);
        }
    }
}

// With no product selected, download is disabled in idle, and after a failure both download and
// restart are disabled.
TEST_F(ActionsTest, NoSelectionDisablesDownloadAndRestart) {
    const std::string download(texts().download_button), restart(texts().restart_button);
    app.status = DownloadPhase::idle();
    draw_row();
    EXPECT_EQ(shown_buttons(), (std::vector<std::pair<std::string, bool>>{{download, false}}));
    app.status = DownloadPhase::failed();
    draw_row();
    EXPECT_EQ(shown_buttons(),
              (std::vector<std::pair<std::string, bool>>{{download, false}, {restart, false}}));
}

// Tests the cool-down boundary using the instant passed to draw_row. With end = now + 10s, end -
// 1ns leaves both buttons disabled, while end itself and end + 1ns enable them.
TEST_F(ActionsTest, CooldownEndCountsAsOver) {
    const std::string download(texts().download_button), restart(texts().restart_button);
    app.selected_product = api::Product::Tovrin;
    const Instant end = platform::Clock::now() + 10s;
    app.restart_cooldown_until = end;
    struct Case {
        Instant now;
        bool enabled;
    };
    for (const Case& c : {Case{end - 1ns, false}, Case{end, true}, Case{end + 1ns, true}}) {
        app.status = DownloadPhase::cancelled();
        draw_row(c.now);
        EXPECT_EQ(shown_buttons(), (std::vector<std::pair<std::string, bool>>{
                                       {download, c.enabled}, {restart, c.enabled}}));
        // In Idle the cool-down is not looked at.
        app.status = DownloadPhase::idle();
        draw_row(c.now);
        EXPECT_EQ(shown_buttons(), (std::vector<std::pair<std::string, bool>>{{download, true}}));
    }
}

// Starts from a retrying fake download and clicks pause, resume and cancel in turn. The handle's
// paused pointer is copied before the handle is moved into app.download, so the flag can still be
// read afterwards.
TEST_F(ActionsTest, PauseResumeAndCancelRequest) {
    test::LogCapture capture;
    FakeDownload fake = FakeDownload::make(DownloadPhase::retrying(2, 2));
    const auto paused = fake.handle.paused;
    app.download.emplace(std::move(fake.handle));
    draw_row();
    ASSERT_TRUE(click_in_row(texts().pause_button));
    EXPECT_TRUE(paused->load());
    draw_row();
    // Retrying with the flag set shows as Paused, which offers Resume.
    EXPECT_EQ(shown_buttons().front().first, std::string(texts().resume_button));
    ASSERT_TRUE(click_in_row(texts().resume_button));
    EXPECT_FALSE(paused->load());
    draw_row();
    EXPECT_EQ(shown_buttons().front().first, std::string(texts().pause_button));
    // Both clicks must log under the downloader target, in the order they were clicked.
    EXPECT_EQ(capture.messages(log::target::DOWNLOADER),
              (std::vector<std::string>{"pause requested", "resume requested"}));

    // Cancel only opens the confirmation; the token stays uncancelled until the user confirms.
    ASSERT_TRUE(click_in_row(texts().cancel_button));
    EXPECT_TRUE(app.show_cancel_confirm);
    EXPECT_FALSE(app.download->cancel_token.is_cancelled());
}

// The mirror holds every request at its head, so a started job stays at its initial Idle status
// and writes no file.
class StalledMirrorTest : public ActionsTest {
  protected:
    // The mirror serves 1000 generated bytes, and the fault holds each request for up to 60
    // seconds before its head is answered.
    void SetUp() override {
        ActionsTest::SetUp();
        mirror.add_file("/f.bin", test::FileContent::generated(1000, 7));
        mirror.add_fault("/f.bin", test::Fault{.stall_before_head = 60s});
    }
    // Clears any file fault a test set, then releases the mirror's held requests once the fixture
    // has torn down.
    void TearDown() override {
        platform::set_file_fault_for_testing({});
        ActionsTest::TearDown();
        mirror.release_stalls();
    }
    test::TestMirror mirror;
};

// The first job is still Idle when download is clicked again, and the row shows that as an enabled
// download button. The second click must cancel the first job's token and hold a new, uncancelled
// one.
TEST_F(StalledMirrorTest, DownloadTwiceBeforeTheFirstStatusRunsOneJob) {
    select_with_record("Pallix.bin", mirror.url("/f.bin"));
    test::LogCapture capture;
    draw_row();
    ASSERT_TRUE(click_in_row(texts().download_button));
    ASSERT_TRUE(app.download);
    const platform::CancellationToken first = app.download->cancel_token;
    EXPECT_EQ(displayed_phase(app), DownloadPhase::idle());
    EXPECT_TRUE(app.started_at);
    ASSERT_EQ(
        shown_buttons(),
        (std::vector<std::pair<std::string, bool>>{{std::string(texts().download_button), true}}));

    ASSERT_TRUE(click_in_row(texts().download_button));
    ASSERT_TRUE(app.download);
    EXPECT_TRUE(first.is_cancelled());
    EXPECT_FALSE(app.download->cancel_token.is_cancelled());

    // Keeps only the downloader's start lines (matched by the prefix with two spaces) and its
    // cancel requests, each reduced to one word, so the order start, cancel, start can be
    // compared. The cancel must be logged as a warning.
    std::vector<std::string> seen;
    for (const auto& r : capture.records()) {
        if (r.target == log::target::DOWNLOADER &&
            (r.message.starts_with("start  ") || r.message == "cancel requested")) {
            seen.push_back(r.message.starts_with("start") ? "start" : r.message);
            if (r.message == "cancel requested") {
                EXPECT_EQ(r.level, log::Level::Warn);
            }
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"start", "cancel requested", "start"}));
    // The last start records the bare file name and the test folder.
    ASSERT_TRUE(app.last_started);
    EXPECT_EQ(app.last_started->file_name, "Pallix.bin");
    EXPECT_EQ(app.last_started->folder, dir);
}

// Starting sets the status to idle, records a start time and clears the elapsed time, saved path
// and cool-down. An error text the user has not closed is kept.
TEST_F(StalledMirrorTest, StartResetsTheRunAndKeepsAnOpenError) {
    select_with_record("Pallix.bin", mirror.url("/f.bin"));
    app.status = DownloadPhase::cancelled();
    app.error = "earlier";
    app.saved_path = "old";
    app.elapsed = 5s;
    app.restart_cooldown_until = platform::Clock::now() - 1s;
    start_download(app, texts());
    ASSERT_TRUE(app.download);
    EXPECT_EQ(app.status, DownloadPhase::idle());
    EXPECT_TRUE(app.started_at);
    EXPECT_FALSE(app.elapsed);
    EXPECT_FALSE(app.saved_path);
    EXPECT_FALSE(app.restart_cooldown_until);
    EXPECT_EQ(app.error, "earlier");
}

// Five part files, indices 0 to 4, are created beside names that only resemble them: a sixth part,
// the info, tmp and finished files, and a part of another name. Restart must remove exactly the
// five.
TEST_F(StalledMirrorTest, RestartDeletesExactlyTheFivePartFiles) {
    // A filename with folder parts: only the text after the last separator names the files.
    select_with_record("builds\\win/Pallix.bin", mirror.url("/f.bin"));
    const std::vector<std::string> kept = {"Pallix.bin.part5", "Pallix.bin.download_info",
                                           "Pallix.bin.tmp", "Pallix.bin", "Other.bin.part0"};
    for (int i = 0; i < 5; ++i) {
        touch(downloader::part_path(dir, "Pallix.bin", i));
    }
    for (const auto& name : kept) {
        touch(dir / name);
    }
    app.status = DownloadPhase::failed();
    draw_row();
    ASSERT_TRUE(click_in_row(texts().restart_button));
    ASSERT_TRUE(app.download);
    // The new download removes them once it holds the target, before its first request.
    EXPECT_TRUE(wait_until([&] {
        for (int i = 0; i < 5; ++i) {
            if (fs::exists(downloader::part_path(dir, "Pallix.bin", i))) {
                return false;
            }
        }
        return true;
    }));
    for (const auto& name : kept) {
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    }
}

// Another program's download of the same target (a second window on the folder) holds its
// files: neither Restart nor the clean-up after a confirmed cancel removes one of them, and the
// user is told why.
TEST_F(StalledMirrorTest, RestartAndCleanupLeaveAnotherProgramsDownloadAlone) {
    select_with_record("Pallix.bin", mirror.url("/f.bin"));
    app.last_started = StartedDownload{"Pallix.bin", dir};
    std::vector<fs::path> held = {dir / "Pallix.bin.download_info", dir / "Pallix.bin.tmp"};
    for (int i = 0; i < 5; ++i) {
        held.push_back(downloader::part_path(dir, "Pallix.bin", i));
    }
    for (const auto& path : held) {
        touch(path);
    }
    // The target's lock file is held for the whole test and added to the files that must survive.
    const fs::path lock = downloader::target_lock_path(dir, "Pallix.bin");
    const auto holder = test::LockHolder::start(lock);
    ASSERT_TRUE(holder);
    held.push_back(lock);
    // The refusal reaches app only through poll_background, so the test keeps polling until an
    // error text appears.
    const auto refusal_shown = [&] {
        return wait_until([&] {
            poll_background(app);
            return app.error.has_value();
        });
    };

    app.status = DownloadPhase::failed();
    draw_row();
    ASSERT_TRUE(click_in_row(texts().restart_button));
    ASSERT_TRUE(refusal_shown());
    EXPECT_EQ(app.error, std::string(downloader::HELD_ELSEWHERE_TEXT));
    for (const auto& path : held) {
        EXPECT_TRUE(fs::exists(path)) << "Restart removed " << path;
    }

    // The error is reset so that the second wait sees only the clean-up's refusal.
    app.error.reset();
    app.show_cancel_confirm = true;
    confirm_cancel(app);
    ASSERT_TRUE(refusal_shown());
    EXPECT_EQ(app.error, std::string(downloader::HELD_ELSEWHERE_TEXT));
    for (const auto& path : held) {
        EXPECT_TRUE(fs::exists(path)) << "the clean-up removed " << path;
    }
    // No request reaches the mirror in either step.
    EXPECT_TRUE(mirror.requests().empty());
}

// No lock file exists and none can be made (the file system has no free inode): then no other
// program can hold the target, so Restart and the clean-up after a confirmed cancel still remove
// the download's files.
TEST_F(StalledMirrorTest, RestartAndCleanupWorkWhereNoLockFileCanBeMade) {
    select_with_record("Pallix.bin", mirror.url("/f.bin"));
    const fs::path lock = downloader::target_lock_path(dir, "Pallix.bin");
    // Every open of the lock path fails with ENOSPC; any other file operation is let through.
    platform::set_file_fault_for_testing(
        [lock](platform::FileOp op, const fs::path& path) -> std::optional<int> {
            return op == platform::FileOp::Open && path == lock ? std::optional<int>(ENOSPC)
                                                                : std::nullopt;
        });
    const auto parts_left = [&] {
        std::vector<std::string> left;
        for (int i = 0; i < 5; ++i) {
            if (fs::exists(downloader::part_path(dir, "Pallix.bin", i))) {
                left.push_back(downloader::part_path(dir, "Pallix.bin", i).filename().string());
            }
        }
        return left;
    };
    for (int i = 0; i < 5; ++i) {
        touch(downloader::part_path(dir, "Pallix.bin", i));
    }
    test::LogCapture capture;

    app.status = DownloadPhase::failed();
    draw_row();
    ASSERT_TRUE(click_in_row(texts().restart_button));
    ASSERT_TRUE(app.download);
    // On failure, the message gives the number of parts still left.
    EXPECT_TRUE(wait_until([&] { return parts_left().empty(); })) << parts_left().size();

    // What the restarted download would have left by the time it is cancelled.
    for (int i = 0; i < 5; ++i) {
        touch(downloader::part_path(dir, "Pallix.bin", i));
    }
    touch(dir / "Pallix.bin.download_info");
    app.show_cancel_confirm = true;
    confirm_cancel(app);
    // The clean-up after a confirmed cancel must empty the folder completely, the info file
    // included.
    EXPECT_TRUE(wait_until([&] { return test::folder_names(dir).empty(); }))
        << ::testing::PrintToString(test::folder_names(dir));
    platform::set_file_fault_for_testing({});
    // No log line may say the clean-up was skipped, and no error may be shown: failing to create
    // the lock file is not treated as another holder.
    for (const auto& r : capture.records()) {
        EXPECT_FALSE(r.message.starts_with("ui: cancel cleanup skipped")) << r.message;
    }
    EXPECT_FALSE(app.error) << *app.error;
}

// Only another product has a catalogue record. Restart then cancels and drops the current
// download, leaves the part file in place and shows the catalogue text.
TEST_F(ActionsTest, RestartWithoutARecordDeletesNothingAndRefuses) {
    app.products = {record_for(api::Product::Tovrin, "Pallix.bin", "http://127.0.0.1:1/x")};
    app.selected_product = api::Product::Pallix;
    touch(dir / "Pallix.bin.part0");
    FakeDownload fake = FakeDownload::make(DownloadPhase::done());
    const platform::CancellationToken token = fake.handle.cancel_token;
    app.download.emplace(std::move(fake.handle));
    restart_download(app, texts());
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_FALSE(app.download);
    EXPECT_TRUE(fs::exists(dir / "Pallix.bin.part0"));
    EXPECT_EQ(app.error, std::string(texts().catalogue_failed_message));
}

// Each refused start must cancel and drop the held download and change only the error text. The
// status, start time, elapsed time, saved path and last start stay as they were set before the
// call.
TEST_F(ActionsTest, RefusalsChangeOnlyTheErrorText) {
    struct Case {
        const char* what;
        std::optional<api::Product> selected;
        std::vector<api::ZelvoraDownload> records;
        std::function<std::string(const UiTexts&)> message;
    };
    const auto pallix = [](std::string filename, std::optional<std::string> uri) {
        return record_for(api::Product::Pallix, std::move(filename), std::move(uri));
    };
    auto no_uris = pallix("Pallix.bin", std::nullopt);
    no_uris.uri_ge1 = "";                                 // present but empty counts as absent
    no_uris.uri_azure_us2 = "http://127.0.0.1:1/unused";  // not one of the three looked at
    // The three file-name cases cover a trailing separator, a parent-folder part after a
    // backslash, and a drive prefix. Together with the missing URI, they expect the same fixed
    // English text in both languages.
    const std::vector<Case> cases = {
        {"no selection",
         std::nullopt,
         {pallix("Pallix.bin", "http://127.0.0.1:1/x")},
         [](const UiTexts& t) { return std::string(t.select_product_first_message); }},
        {"no record",
         api::Product::Pallix,
         {record_for(api::Product::Tovrin, "T.bin", "http://127.0.0.1:1/x")},
         [](const UiTexts& t) { return std::string(t.catalogue_failed_message); }},
        {"no uri",
         api::Product::Pallix,
         {no_uris},
         [](const UiTexts&) { return std::string("No CDN URI available for this product."); }},
        {"name ends in a separator",
         api::Product::Pallix,
         {pallix("builds/", "http://127.0.0.1:1/x")},
         [](const UiTexts&) { return std::string("No usable file name for this product."); }},
        {"parent folder",
         api::Product::Pallix,
         {pallix("a\\..", "http://127.0.0.1:1/x")},
         [](const UiTexts&) { return std::string("No usable file name for this product."); }},
        {"drive",
         api::Product::Pallix,
         {pallix("C:setup.bin", "http://127.0.0.1:1/x")},
         [](const UiTexts&) { return std::string("No usable file name for this product."); }},
    };
    for (Language lang : {Language::En, Language::Ka}) {
        for (const Case& c : cases) {
            // Every field is set again on each pass because the previous case may have changed it.
            app.language = lang;
            app.selected_product = c.selected;
            app.products = c.records;
            app.status = DownloadPhase::failed();
            app.started_at.reset();
            app.elapsed = 3s;
            app.saved_path = "kept";
            app.error = "previous";
            FakeDownload fake = FakeDownload::make(DownloadPhase::idle());
            const platform::CancellationToken token = fake.handle.cancel_token;
            app.download.emplace(std::move(fake.handle));

            // The fake handle was emplaced just before this call, so the token check below shows
            // the refusal giving it up.
            start_download(app, texts());

            EXPECT_EQ(app.error, c.message(texts())) << c.what;
            // The held handle is given up first, whatever follows.
            EXPECT_TRUE(token.is_cancelled()) << c.what;
            EXPECT_FALSE(app.download) << c.what;
            EXPECT_EQ(app.status, DownloadPhase::failed()) << c.what;
            EXPECT_FALSE(app.started_at) << c.what;
            EXPECT_EQ(app.elapsed, Duration(3s)) << c.what;
            EXPECT_EQ(app.saved_path, "kept") << c.what;
            EXPECT_FALSE(app.last_started) << c.what;
        }
    }
    // The two languages must differ for this text, so the loop over languages really compares
    // different strings.
    EXPECT_NE(ui_texts(Language::Ka).select_product_first_message,
              ui_texts(Language::En).select_product_first_message);
}

}  // namespace
}  // namespace zelvora::app
