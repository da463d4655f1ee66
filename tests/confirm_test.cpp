// The cancel confirmation and its clean-up of the download's files, drawn in headless frames with
// the real fonts and working on real files in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/product.hpp"
#include "app/app_state.hpp"
#include "app/confirm.hpp"
#include "downloader/files.hpp"
#include "downloader/target_lock.hpp"
#include "platform/gui/widgets.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "support/actions_fixture.hpp"
#include "support/app_fixture.hpp"
#include "support/download_harness.hpp"
#include "support/headless_ui.hpp"
#include "support/log_capture.hpp"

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
using test::touch;
using test::wait_until;

class ConfirmTest : public ActionsTest {
  protected:
    // Draws the confirmation only while show_cancel_confirm is set. floating_window_end runs even
    // when begin returns false, so each begin is paired with an end.
    void draw_window(gui::GuiContext&) {
        if (!app.show_cancel_confirm) {
            return;
        }
        if (gui::floating_window_begin("confirm", CONFIRM_CANCEL_TITLE)) {
            draw_cancel_confirm_window(app);
        }
        gui::floating_window_end();
    }
    // Wraps draw_window as the per-frame callback that HeadlessUi drives.
    test::HeadlessUi::Draw draw() {
        return [this](gui::GuiContext& ctx) { draw_window(ctx); };
    }

    // Installs a fake download and opens the dialog. started_at is set 3 s back so later elapsed
    // checks have a floor. The cancel token is copied out before the handle moves into app, so
    // callers can still see whether it was cancelled.
    platform::CancellationToken open_with_download(DownloadPhase phase) {
        FakeDownload fake = FakeDownload::make(phase);
        tx_.emplace(std::move(fake.tx));
        platform::CancellationToken token = fake.handle.cancel_token;
        app.download.emplace(std::move(fake.handle));
        app.status = phase;
        app.started_at = platform::Clock::now() - 3s;
        app.show_cancel_confirm = true;
        ui.settle(draw());
        return token;
    }

    // Holds the fake download's status sender for the fixture's lifetime.
    std::optional<downloader::StatusSender> tx_;
};

// All four texts must appear, laid out top to bottom: question, note, then the buttons. Yes and
// Keep share a row, with Yes wholly left of Keep.
TEST_F(ConfirmTest, WindowContents) {
    open_with_download(DownloadPhase::downloading());
    for (std::string_view text :
         {CONFIRM_CANCEL_QUESTION, CONFIRM_CANCEL_NOTE, CONFIRM_CANCEL_YES, CONFIRM_CANCEL_KEEP}) {
        EXPECT_TRUE(ui.item(text)) << text;
    }
    const auto question = *ui.item(CONFIRM_CANCEL_QUESTION);
    const auto note = *ui.item(CONFIRM_CANCEL_NOTE);
    const auto yes = *ui.item(CONFIRM_CANCEL_YES);
    const auto keep = *ui.item(CONFIRM_CANCEL_KEEP);
    EXPECT_LT(question.y, note.y);
    EXPECT_LT(note.y, yes.y);
    EXPECT_FLOAT_EQ(yes.y, keep.y);
    EXPECT_LT(yes.x + yes.width, keep.x);
}

TEST_F(ConfirmTest, EscapeAndKeepDownloadingCloseOnly) {
    // Way 0 closes with Escape and way 1 with the Keep button; both must only close the dialog.
    for (int way = 0; way < 2; ++way) {
        const platform::CancellationToken token = open_with_download(DownloadPhase::downloading());
        const auto started = app.started_at;
        test::LogCapture capture;
        if (way == 0) {
            ui.press_escape(draw());
        } else {
            ASSERT_TRUE(ui.click(CONFIRM_CANCEL_KEEP, draw()));
        }
        EXPECT_FALSE(app.show_cancel_confirm) << way;
        EXPECT_FALSE(token.is_cancelled()) << way;
        EXPECT_TRUE(app.download) << way;
        EXPECT_EQ(app.status, DownloadPhase::downloading()) << way;
        EXPECT_EQ(app.started_at, started) << way;
        EXPECT_FALSE(app.restart_cooldown_until) << way;
        // Closing without confirming writes no log records.
        EXPECT_TRUE(capture.records().empty()) << way;
        // Drops the download so the next way starts from a fresh handle.
        app.download.reset();
    }
}

TEST_F(ConfirmTest, ConfirmDuringDownloading) {
    // Names the file and folder that the background clean-up works on.
    app.last_started = StartedDownload{"Pallix.bin", dir};
    touch(dir / "Pallix.bin.part0");
    const platform::CancellationToken token = open_with_download(DownloadPhase::downloading());
    // Clears earlier repaint requests, so the check below counts only what follows the click.
    ui.backend().clear();
    test::LogCapture capture;
    // before and after bracket the click, so the 2 s cooldown must end between before + 2 s and
    // after + 2 s.
    const Instant before = platform::Clock::now();
    ASSERT_TRUE(ui.click(CONFIRM_CANCEL_YES, draw()));
    const Instant after = platform::Clock::now();

    std::vector<std::pair<log::Level, std::string>> warns;
    for (const auto& r : capture.records()) {
        if (r.level == log::Level::Warn) {
            warns.emplace_back(r.level, r.target + ": " + r.message);
        }
    }
    // The user confirmation is logged first, then the downloader's cancel request.
    ASSERT_GE(warns.size(), 2u);
    EXPECT_EQ(warns[0].second, "ZelvoraDownloaderV3::app::actions: ui: cancel confirmed by user");
    EXPECT_EQ(warns[1].second, "ZelvoraDownloaderV3::downloader: cancel requested");
    EXPECT_FALSE(app.show_cancel_confirm);
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_FALSE(app.download);
    EXPECT_EQ(app.status, DownloadPhase::cancelled());
    ASSERT_TRUE(app.restart_cooldown_until);
    EXPECT_GE(*app.restart_cooldown_until, before + 2s);
    EXPECT_LE(*app.restart_cooldown_until, after + 2s);
    EXPECT_FALSE(app.started_at);
    ASSERT_TRUE(app.elapsed);
    // Elapsed is frozen at cancel and is at least the 3 s set up by open_with_download.
    EXPECT_GE(*app.elapsed, Duration(3s));
    EXPECT_GE(ui.backend().repaint_requests(), 1);
    // The clean-up of the cancelled download's own files runs in the background.
    EXPECT_TRUE(wait_until([&] { return !fs::exists(dir / "Pallix.bin.part0"); }));

    // Right after the confirmation the row offers Download and Restart, both disabled.
    app.selected_product = api::Product::Pallix;
    // Drawn at the instant before the click, which falls inside the restart cooldown, so both
    // buttons are disabled.
    draw_row(before);
    EXPECT_EQ(shown_buttons(), (std::vector<std::pair<std::string, bool>>{
                                   {std::string(texts().download_button), false},
                                   {std::string(texts().restart_button), false}}));
}

// No download is running and last_started is unset, so cleanup is skipped and no cancel is
// requested. The status still becomes cancelled, the 7 s stays frozen and a cooldown is set.
TEST_F(ConfirmTest, ConfirmAfterTheDownloadEndedKeepsTheFrozenTime) {
    app.status = DownloadPhase::done();
    app.elapsed = 7s;
    app.show_cancel_confirm = true;
    test::LogCapture capture;
    confirm_cancel(app);
    EXPECT_EQ(app.status, DownloadPhase::cancelled());
    EXPECT_EQ(app.elapsed, Duration(7s));
    EXPECT_TRUE(app.restart_cooldown_until);
    EXPECT_TRUE(capture.contains("ui: cancel cleanup skipped (no selected download)"));
    EXPECT_FALSE(capture.contains("cancel requested"));
}

// The first call has no last_started and the second has a started download without a file name;
// each logs its own Debug skip, in that order.
TEST_F(ActionsTest, CleanupSkipsWithoutAStartedDownloadOrUsableName) {
    test::LogCapture capture;
    cancel_cleanup(app);
    app.last_started = StartedDownload{std::nullopt, dir};
    cancel_cleanup(app);
    std::vector<std::pair<log::Level, std::string>> got;
    for (const auto& r : capture.records()) {
        got.emplace_back(r.level, r.message);
    }
    EXPECT_EQ(got, (std::vector<std::pair<log::Level, std::string>>{
                       {log::Level::Debug, "ui: cancel cleanup skipped (no selected download)"},
                       {log::Level::Debug, "ui: cancel cleanup skipped (no usable file name)"}}));
}

// Part 2 is absent and produces no log line; parts 0, 1 and 3 are each logged as removed. The
// missing info file gives one Debug line, and the whole clean-up asks for exactly one repaint.
TEST_F(ActionsTest, CleanupRecordsForPartsZeroOneAndThree) {
    for (int i : {0, 1, 3}) {
        touch(downloader::part_path(dir, "N.bin", i));
    }
    touch(dir / "N.bin");  // the target file is never touched
    test::LogCapture capture;
    auto done = app.runtime.spawn(
        [this] { cleanup_download_files("N.bin", dir, ui.context().repaint_handle()); });
    // The spawned task must finish before its logs and files are checked.
    ASSERT_TRUE(done.join());
    std::vector<std::pair<log::Level, std::string>> got;
    for (const auto& r : capture.records()) {
        if (r.target == log::target::ACTIONS) {
            got.emplace_back(r.level, r.message);
        }
    }
    // Builds full path strings as they appear in the log messages.
    const auto p = [&](std::string name) { return (dir / name).string(); };
    EXPECT_EQ(got, (std::vector<std::pair<log::Level, std::string>>{
                       {log::Level::Info, "ui: removed part file " + p("N.bin.part0")},
                       {log::Level::Info, "ui: removed part file " + p("N.bin.part1")},
                       {log::Level::Info, "ui: removed part file " + p("N.bin.part3")},
                       {log::Level::Debug,
                        "ui: no download info file found at " + p("N.bin.download_info")}}));
    EXPECT_TRUE(fs::exists(dir / "N.bin"));
    EXPECT_EQ(ui.backend().repaint_requests(), 1);
}

// The lock file of a download that was killed holds nothing: the clean-up takes its lock and
// removes it last, with the files it guarded.
TEST_F(ActionsTest, CleanupRemovesAStaleLockFileItCanLock) {
    // Uses the lock path that target_lock_path derives for N.bin, so the clean-up finds it.
    const fs::path lock = downloader::target_lock_path(dir, "N.bin");
    touch(lock);
    touch(dir / "N.bin.part0");
    touch(dir / "N.bin.download_info");
    auto done = app.runtime.spawn(
        [this] { cleanup_download_files("N.bin", dir, ui.context().repaint_handle()); });
    ASSERT_TRUE(done.join());
    // Lock, part and info files are all gone, leaving the folder empty.
    EXPECT_TRUE(test::folder_names(dir).empty());
}

TEST_F(ActionsTest, CleanupGoesOnAfterAFailedRemoval) {
    // A folder in place of part 2 cannot be removed as a file.
    fs::create_directory(dir / "N.bin.part2");
    touch(dir / "N.bin.part2" / "inside");
    // Part 4 is still removed after part 2's removal fails, and the missing part 3 is passed over
    // silently.
    touch(dir / "N.bin.part4");
    touch(dir / "N.bin.download_info");
    touch(dir / "N.bin.tmp");
    test::LogCapture capture;
    auto done = app.runtime.spawn(
        [this] { cleanup_download_files("N.bin", dir, ui.context().repaint_handle()); });
    ASSERT_TRUE(done.join());
    const auto p = [&](std::string name) { return (dir / name).string(); };
    // Messages come in order: part files, then the info file, then the legacy .tmp file. A failed
    // removal carries the OS error text.
    EXPECT_EQ(
        capture.messages(log::target::ACTIONS),
        (std::vector<std::string>{
            "ui: failed to remove part file " + p("N.bin.part2") + ": Is a directory (os error 21)",
            "ui: removed part file " + p("N.bin.part4"),
            "ui: removed download info file " + p("N.bin.download_info"),
            "ui: removed legacy temp file " + p("N.bin.tmp")}));
    EXPECT_FALSE(fs::exists(dir / "N.bin.tmp"));
}

}  // namespace
}  // namespace zelvora::app
