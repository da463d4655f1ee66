// The control row and its actions, the save-to row and the folder pick, the cancel confirmation
// and its clean-up, and the Error window with the bug report, drawn in headless frames with the
// real fonts and working on real files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/product.hpp"
#include "app/actions.hpp"
#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/confirm.hpp"
#include "app/error_window.hpp"
#include "app/save_to.hpp"
#include "downloader/files.hpp"
#include "downloader/target_lock.hpp"
#include "platform/gui/folder_dialog.hpp"
#include "platform/gui/widgets.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "support/app_fixture.hpp"
#include "support/download_harness.hpp"
#include "support/headless_ui.hpp"
#include "support/lock_holder.hpp"
#include "support/log_capture.hpp"
#include "support/test_mirror.hpp"
#include "support/wait_until.hpp"

namespace zelvora::app {
namespace {

namespace fs = std::filesystem;
using downloader::DownloadPhase;
using downloader::DownloadStatus;
using downloader::PhaseKind;
using namespace std::chrono_literals;

using test::eventually;
using test::FakeDownload;
using test::PATIENCE;
using test::touch;

api::ZelvoraDownload record_for(api::Product product, std::string filename,
                                std::optional<std::string> uri) {
    return test::product_record(product, std::move(filename), 1000, "3.0.10", std::move(uri));
}

// The rows are drawn where the program draws them: in the full-window panel.
template <class Body>
void in_panel(Body&& body) {
    gui::central_panel_begin();
    body();
    gui::central_panel_end();
}

// Texts of the control row's buttons, in both languages.
std::vector<std::string> row_buttons(const UiTexts& t) {
    return {std::string(t.download_button), std::string(t.pause_button),
            std::string(t.resume_button),   std::string(t.cancel_button),
            std::string(t.restart_button),  std::string(t.status_verifying)};
}

class ActionsTest : public test::AppFixture {
  protected:
    void SetUp() override {
        AppFixture::SetUp();
        app.ctx = AppContext{ui.context().repaint_handle(), [this](std::chrono::milliseconds d) {
                                 ui.backend().request_repaint_after(d);
                             }};
        dir = test::make_temp_dir("zelvora-actions");
        app.save_dir = dir;
    }

    void TearDown() override {
        set_folder_picker({});
        if (app.download) {
            app.download->cancel();
        }
        app.download.reset();
        app.folder_rx.reset();
        AppFixture::TearDown();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    const UiTexts& texts() const { return ui_texts(app.language); }

    void draw_row(std::optional<Instant> now = std::nullopt) {
        ui.frame([&](gui::GuiContext&) {
            in_panel([&] {
                if (now) {
                    draw_control_buttons(app, texts(), *now);
                } else {
                    draw_control_buttons(app, texts());
                }
            });
        });
    }

    // The control row's buttons of the last frame, left to right, with their enabled flags.
    std::vector<std::pair<std::string, bool>> shown_buttons() const {
        const auto known = row_buttons(texts());
        std::vector<gui::ItemInfo> items;
        for (const auto& item : gui::ItemRegistry::items()) {
            if (std::find(known.begin(), known.end(), item.id) != known.end()) {
                items.push_back(item);
            }
        }
        std::sort(items.begin(), items.end(),
                  [](const auto& a, const auto& b) { return a.x < b.x; });
        std::vector<std::pair<std::string, bool>> out;
        for (const auto& item : items) {
            out.emplace_back(item.id, item.enabled);
        }
        return out;
    }

    bool click_in_row(std::string_view id) {
        return ui.click(
            id, [&](gui::GuiContext&) { in_panel([&] { draw_control_buttons(app, texts()); }); });
    }

    void select_with_record(std::string filename, std::optional<std::string> uri) {
        app.products = {record_for(api::Product::Pallix, std::move(filename), std::move(uri))};
        app.selected_product = api::Product::Pallix;
    }

    fs::path dir;
};

// ---- Control row ------------------------------------------------------------------------------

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
        app.selected_product = api::Product::Tovrin;
        for (const Case& c : cases) {
            app.status = c.phase;
            draw_row();
            EXPECT_EQ(shown_buttons(), c.buttons) << static_cast<int>(c.phase.kind);
        }
    }
}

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

TEST_F(ActionsTest, PauseResumeAndCancelRequest) {
    log::Capture capture;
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
    EXPECT_EQ(capture.messages(log::target::DOWNLOADER),
              (std::vector<std::string>{"pause requested", "resume requested"}));

    ASSERT_TRUE(click_in_row(texts().cancel_button));
    EXPECT_TRUE(app.show_cancel_confirm);
    EXPECT_FALSE(app.download->cancel_token.is_cancelled());
}

// The mirror holds every request at its head, so a started job stays at its initial Idle status
// and writes no file.
class StalledMirrorTest : public ActionsTest {
  protected:
    void SetUp() override {
        ActionsTest::SetUp();
        mirror.add_file("/f.bin", testing::FileContent::generated(1000, 7));
        mirror.add_fault("/f.bin", testing::Fault{.stall_before_head = 60s});
    }
    void TearDown() override {
        ActionsTest::TearDown();
        mirror.release_stalls();
    }
    testing::TestMirror mirror;
};

TEST_F(StalledMirrorTest, DownloadTwiceBeforeTheFirstStatusRunsOneJob) {
    select_with_record("Pallix.bin", mirror.url("/f.bin"));
    log::Capture capture;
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
    ASSERT_TRUE(app.last_started);
    EXPECT_EQ(app.last_started->file_name, "Pallix.bin");
    EXPECT_EQ(app.last_started->folder, dir);
}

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
    EXPECT_TRUE(eventually([&] {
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
    const fs::path lock = downloader::target_lock_path(dir, "Pallix.bin");
    const auto holder = testing::LockHolder::start(lock);
    ASSERT_TRUE(holder);
    held.push_back(lock);
    const auto refusal_shown = [&] {
        return eventually([&] {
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

    app.error.reset();
    app.show_cancel_confirm = true;
    confirm_cancel(app);
    ASSERT_TRUE(refusal_shown());
    EXPECT_EQ(app.error, std::string(downloader::HELD_ELSEWHERE_TEXT));
    for (const auto& path : held) {
        EXPECT_TRUE(fs::exists(path)) << "the clean-up removed " << path;
    }
    EXPECT_TRUE(mirror.requests().empty());
}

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
    EXPECT_NE(ui_texts(Language::Ka).select_product_first_message,
              ui_texts(Language::En).select_product_first_message);
}

// ---- Cancel confirmation ----------------------------------------------------------------------

class ConfirmTest : public ActionsTest {
  protected:
    void draw_window(gui::GuiContext&) {
        if (!app.show_cancel_confirm) {
            return;
        }
        if (gui::floating_window_begin("confirm", CONFIRM_CANCEL_TITLE)) {
            draw_cancel_confirm_window(app);
        }
        gui::floating_window_end();
    }
    test::HeadlessUi::Draw draw() {
        return [this](gui::GuiContext& ctx) { draw_window(ctx); };
    }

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

    std::optional<downloader::StatusSender> tx_;
};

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
    for (int way = 0; way < 2; ++way) {
        const platform::CancellationToken token = open_with_download(DownloadPhase::downloading());
        const auto started = app.started_at;
        log::Capture capture;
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
        EXPECT_TRUE(capture.records().empty()) << way;
        app.download.reset();
    }
}

TEST_F(ConfirmTest, ConfirmDuringDownloading) {
    app.last_started = StartedDownload{"Pallix.bin", dir};
    touch(dir / "Pallix.bin.part0");
    const platform::CancellationToken token = open_with_download(DownloadPhase::downloading());
    ui.backend().clear();
    log::Capture capture;
    const Instant before = platform::Clock::now();
    ASSERT_TRUE(ui.click(CONFIRM_CANCEL_YES, draw()));
    const Instant after = platform::Clock::now();

    std::vector<std::pair<log::Level, std::string>> warns;
    for (const auto& r : capture.records()) {
        if (r.level == log::Level::Warn) {
            warns.emplace_back(r.level, r.target + ": " + r.message);
        }
    }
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
    EXPECT_GE(*app.elapsed, Duration(3s));
    EXPECT_GE(ui.backend().repaint_requests(), 1);
    // The clean-up of the cancelled download's own files runs in the background.
    EXPECT_TRUE(eventually([&] { return !fs::exists(dir / "Pallix.bin.part0"); }));

    // Right after the confirmation the row offers Download and Restart, both disabled.
    app.selected_product = api::Product::Pallix;
    draw_row(before);
    EXPECT_EQ(shown_buttons(), (std::vector<std::pair<std::string, bool>>{
                                   {std::string(texts().download_button), false},
                                   {std::string(texts().restart_button), false}}));
}

TEST_F(ConfirmTest, ConfirmAfterTheDownloadEndedKeepsTheFrozenTime) {
    app.status = DownloadPhase::done();
    app.elapsed = 7s;
    app.show_cancel_confirm = true;
    log::Capture capture;
    confirm_cancel(app);
    EXPECT_EQ(app.status, DownloadPhase::cancelled());
    EXPECT_EQ(app.elapsed, Duration(7s));
    EXPECT_TRUE(app.restart_cooldown_until);
    EXPECT_TRUE(capture.contains("ui: cancel cleanup skipped (no selected download)"));
    EXPECT_FALSE(capture.contains("cancel requested"));
}

TEST_F(ActionsTest, CleanupSkipsWithoutAStartedDownloadOrUsableName) {
    log::Capture capture;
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

TEST_F(ActionsTest, CleanupRecordsForPartsZeroOneAndThree) {
    for (int i : {0, 1, 3}) {
        touch(downloader::part_path(dir, "N.bin", i));
    }
    touch(dir / "N.bin");  // the target file is never touched
    log::Capture capture;
    auto done = app.runtime.spawn(
        [this] { cleanup_download_files("N.bin", dir, ui.context().repaint_handle()); });
    ASSERT_TRUE(done.join());
    std::vector<std::pair<log::Level, std::string>> got;
    for (const auto& r : capture.records()) {
        if (r.target == log::target::ACTIONS) {
            got.emplace_back(r.level, r.message);
        }
    }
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
    const fs::path lock = downloader::target_lock_path(dir, "N.bin");
    touch(lock);
    touch(dir / "N.bin.part0");
    touch(dir / "N.bin.download_info");
    auto done = app.runtime.spawn(
        [this] { cleanup_download_files("N.bin", dir, ui.context().repaint_handle()); });
    ASSERT_TRUE(done.join());
    EXPECT_TRUE(testing::folder_names(dir).empty());
}

TEST_F(ActionsTest, CleanupGoesOnAfterAFailedRemoval) {
    // A folder in place of part 2 cannot be removed as a file.
    fs::create_directory(dir / "N.bin.part2");
    touch(dir / "N.bin.part2" / "inside");
    touch(dir / "N.bin.part4");
    touch(dir / "N.bin.download_info");
    touch(dir / "N.bin.tmp");
    log::Capture capture;
    auto done = app.runtime.spawn(
        [this] { cleanup_download_files("N.bin", dir, ui.context().repaint_handle()); });
    ASSERT_TRUE(done.join());
    const auto p = [&](std::string name) { return (dir / name).string(); };
    EXPECT_EQ(
        capture.messages(log::target::ACTIONS),
        (std::vector<std::string>{
            "ui: failed to remove part file " + p("N.bin.part2") + ": Is a directory (os error 21)",
            "ui: removed part file " + p("N.bin.part4"),
            "ui: removed download info file " + p("N.bin.download_info"),
            "ui: removed legacy temp file " + p("N.bin.tmp")}));
    EXPECT_FALSE(fs::exists(dir / "N.bin.tmp"));
}

// ---- Save-to row and folder pick --------------------------------------------------------------

class SaveToTest : public ActionsTest {
  protected:
    test::HeadlessUi::Draw draw(bool active = false) {
        return [this, active](gui::GuiContext&) {
            in_panel([&] { draw_save_to_row(app, texts(), active); });
        };
    }
    bool browse_enabled() {
        const auto item = ui.item(texts().browse_button);
        return item && item->enabled;
    }
};

TEST_F(SaveToTest, RowShowsTheFolderAndBrowseFollowsItsRules) {
    ui.settle(draw());
    const auto field = ui.item("save_dir");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->text, dir.string());
    EXPECT_TRUE(ui.item(texts().save_to_label));
    EXPECT_TRUE(browse_enabled());
    ui.frame(draw(true));
    EXPECT_FALSE(browse_enabled());
}

TEST_F(SaveToTest, ChosenFolderArrivesWithARepaint) {
    std::promise<fs::path> asked;
    auto asked_future = asked.get_future();
    std::promise<void> answer;
    auto answer_future = answer.get_future().share();
    set_folder_picker([&, answer_future](const fs::path& start) -> std::optional<fs::path> {
        asked.set_value(start);
        answer_future.wait();
        return fs::path("/chosen/folder");
    });
    ui.settle(draw());
    ui.backend().clear();
    ASSERT_TRUE(ui.click(texts().browse_button, draw()));
    ASSERT_TRUE(app.folder_rx);
    ui.frame(draw());
    EXPECT_FALSE(browse_enabled());  // a pick is pending
    ASSERT_EQ(asked_future.wait_for(PATIENCE), std::future_status::ready);
    EXPECT_EQ(asked_future.get(), dir);
    EXPECT_EQ(app.folder_rx->try_recv().error(), platform::TryRecvError::Empty);
    answer.set_value();
    ASSERT_TRUE(eventually([&] { return ui.backend().repaint_requests() == 1; }));
    EXPECT_EQ(app.folder_rx->try_recv().value(), fs::path("/chosen/folder"));
}

TEST_F(SaveToTest, DismissedPickClosesTheChannelWithoutRepaint) {
    std::atomic<bool> asked_empty{false};
    set_folder_picker([&](const fs::path& start) -> std::optional<fs::path> {
        asked_empty = start.empty();
        return std::nullopt;
    });
    app.save_dir.clear();
    ui.settle(draw());
    ui.backend().clear();
    ASSERT_TRUE(ui.click(texts().browse_button, draw()));
    ASSERT_TRUE(app.folder_rx);
    ASSERT_TRUE(eventually(
        [&] { return app.folder_rx->try_recv().error() == platform::TryRecvError::Closed; }));
    EXPECT_TRUE(asked_empty);
    EXPECT_EQ(ui.backend().repaint_requests(), 0);
}

TEST(PathDisplayText, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"/home/ana/Downloads", "/home/ana/Downloads"},
        {"/tmp/ჩამოტვირთვა ü", "/tmp/ჩამოტვირთვა ü"},
        {"/tmp/a\xFF"
         "b",
         "/tmp/a\uFFFD"
         "b"},
        {"x\xC3", "x\uFFFD"},                      // cut short
        {"\xC0\xAF", "\uFFFD\uFFFD"},              // overlong
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},    // surrogate
        {"\xF0\x9F\x93\x81", "\xF0\x9F\x93\x81"},  // four bytes, kept
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(path_display_text(fs::path(in)), out) << in;
    }
}

TEST(FolderDialog, WithoutADisplayThereIsNoAnswer) {
    if (std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr) {
        GTEST_SKIP() << "a display is available";
    }
    EXPECT_EQ(gui::pick_folder(fs::temp_directory_path()), std::nullopt);
}

// ---- Error window and bug report --------------------------------------------------------------

TEST(BugReport, QueryEncodingTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {" ", "%20"},
        {"\n", "%0A"},
        {":", "%3A"},
        {"&", "%26"},
        {"&=?#%+", "%26%3D%3F%23%25%2B"},
        {"/", "%2F"},
        {"ü", "%C3%BC"},
        {"შეცდომა", "%E1%83%A8%E1%83%94%E1%83%AA%E1%83%93%E1%83%9D%E1%83%9B%E1%83%90"},
        {std::string("\x00\xff", 2), "%00%FF"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(url_query_encode(in), out) << in;
    }
}

TEST(BugReport, BodyAndLink) {
    EXPECT_EQ(bug_report_body("Hash mismatch"),
              "Application: ZelvoraDownloader v3.0.10\n\nError:\nHash mismatch");
    EXPECT_EQ(bug_report_body(""), "Application: ZelvoraDownloader v3.0.10\n\nError:\n");
    EXPECT_EQ(bug_report_link("a&b"),
              std::string("mailto:") + ZELVORA_SUPPORT_ADDRESS +
                  "?subject=Zelvora%20Downloader%20-%20Bug%20Report"
                  "&body=Application%3A%20ZelvoraDownloader%20v3.0.10%0A%0AError%3A%0Aa%26b");
}

class ErrorWindowTest : public ActionsTest {
  protected:
    test::HeadlessUi::Draw draw() {
        return [this](gui::GuiContext&) {
            if (!app.error) {
                return;
            }
            const std::string text = *app.error;
            if (gui::floating_window_begin("error", texts().error_title)) {
                draw_error_window(text, texts(), app.error);
            }
            gui::floating_window_end();
        };
    }
};

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(ErrorWindowTest, ReportBugOpensTheLinkAndCloseClears) {
    // A stand-in for the desktop's launcher that writes down its arguments and its ignored
    // signals, then stays until the test lets it go, as a mail program in the foreground would.
    const fs::path bin = dir / "bin";
    fs::create_directory(bin);
    const fs::path got = dir / "link.txt";
    const fs::path release = dir / "release";
    const fs::path exited = dir / "exited";
    {
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\n"
               << "cd '" << dir.string() << "'\n"
               << "grep '^SigIgn:' /proc/self/status > sigign\n"
               << "printf '%s' \"$#\" > argc\n"
               << "printf '%s' \"$$\" > pid\n"
               << "printf '%s' \"$1\" > link.tmp && mv link.tmp link.txt\n"
               << "i=0; while [ ! -e release ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
               << ": > exited\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    // As in the program, which ignores it for its own writes.
    const auto old_sigpipe = std::signal(SIGPIPE, SIG_IGN);

    app.language = Language::Ka;
    app.error = "ჩამოტვირთვა: 50% & more";
    ui.settle(draw());
    const auto text = ui.item(*app.error);
    ASSERT_TRUE(text);
    const auto close = ui.item(texts().close_button);
    const auto report = ui.item(texts().report_bug_button);
    ASSERT_TRUE(close && report);
    EXPECT_LT(text->y, close->y);
    EXPECT_FLOAT_EQ(close->y, report->y);
    EXPECT_LT(close->x, report->x);

    ASSERT_TRUE(ui.click(texts().report_bug_button, draw()));
    ::setenv("PATH", old_path.c_str(), 1);
    std::signal(SIGPIPE, old_sigpipe);
    // The frames went on while the launcher still runs.
    EXPECT_FALSE(fs::exists(exited));
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(got); }));
    EXPECT_EQ(read_text(got), bug_report_link("ჩამოტვირთვა: 50% & more"));
    EXPECT_EQ(read_text(dir / "argc"), "1");
    // SIGPIPE (signal 13, bit 12 of the mask) is back at its default in the launcher.
    const std::string sigign = read_text(dir / "sigign");
    ASSERT_GE(sigign.size(), 9U);
    const unsigned long long ignored =
        std::stoull(sigign.substr(sigign.find(':') + 1), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0ULL) << sigign;

    // Let it go: it is reaped, so no zombie is left behind.
    const std::string pid = read_text(dir / "pid");
    ASSERT_FALSE(pid.empty());
    std::ofstream{release};
    EXPECT_TRUE(testing::wait_until([&] { return !fs::exists("/proc/" + pid); }));
    EXPECT_TRUE(fs::exists(exited));
    EXPECT_EQ(app.error, "ჩამოტვირთვა: 50% & more");

    ASSERT_TRUE(ui.click(texts().close_button, draw()));
    EXPECT_FALSE(app.error);
    ui.frame(draw());
    EXPECT_FALSE(ui.item(texts().close_button));
}

}  // namespace
}  // namespace zelvora::app
