// The application state, the per-frame update and the panels it draws, in headless frames with
// the real fonts; and the pure parts of start-up (fonts, default save folder).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/catalogue.hpp"
#include "api/product.hpp"
#include "app/actions.hpp"
#include "app/app.hpp"
#include "app/app_state.hpp"
#include "app/panels.hpp"
#include "app/startup.hpp"
#include "downloader/files.hpp"
#include "platform/gui/widgets.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "support/app_fixture.hpp"
#include "support/headless_ui.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace zelvora::app {
namespace {

namespace fs = std::filesystem;
using downloader::DownloadPhase;
using downloader::DownloadStatus;
using downloader::PhaseKind;
using namespace std::chrono_literals;

using test::FakeDownload;
using test::wait_until;

// Built here rather than through test::product_record: with the builder in another unit, GCC 12
// reports a false maybe-uninitialized inside Sender<CatalogueResult>::send in this one.
api::ZelvoraDownload record_for(api::Product product, std::string filename, int64_t size,
                                std::string version) {
    // Only the code, filename, size and version vary between records. Every record gets the same
    // example mirror URI, and no test here reads it.
    api::ZelvoraDownload r;
    r.application_code = std::string(api::product_code(product));
    r.filename = std::move(filename);
    r.size = size;
    r.version = std::move(version);
    r.uri_azure_us1 = "https://mirror.example/file";
    return r;
}

// Each test owns a DownloaderApp drawn into a headless UI. `draw` runs one update(app) per frame,
// and the fixture keeps the catalogue sender so a test decides when, and whether, the one
// catalogue result arrives.
class AppTest : public test::AppFixture {
  protected:
    void SetUp() override {
        AppFixture::SetUp();
        // Set before any frame, so each update that `draw` runs works against the headless UI's
        // context and not a real window.
        app.ctx = app_context(ui.context());
        // One slot is enough because the catalogue sends a single result. Holding the sender in an
        // optional lets a test reset it, which closes the channel with or without a result sent.
        auto [tx, rx] = platform::bounded_channel<api::CatalogueResult>(1);
        catalogue_tx.emplace(std::move(tx));
        app.catalogue_rx.emplace(std::move(rx));
    }

    // Through the blocking send: the channel has room, so it returns at once.
    bool deliver(api::CatalogueResult result) {
        // An empty result means the send failed, for example because the receiver is gone. load()
        // asserts on it so a test never waits on a result that was never queued.
        return catalogue_tx->send(std::move(result)).has_value();
    }

    void load(std::vector<api::ZelvoraDownload> records) {
        // An ASSERT inside a void helper only returns from the helper. A failure still marks the
        // test failed, but the test body keeps running.
        ASSERT_TRUE(deliver(api::CatalogueResult::records(std::move(records))));
        // One frame is enough for update to take the waiting result and leave Loading, as the next
        // line checks.
        frame();
        ASSERT_EQ(app.catalogue.kind, CatalogueState::Kind::Loaded);
    }

    // Holds a handle showing `status`, as a started download would.
    void hold(DownloadStatus status) {
        // The fake stays in the fixture so a test can publish statuses and flip its paused flag
        // after its handle has moved into app.download. A second hold replaces the first fake and
        // drops its sender.
        fake.emplace(FakeDownload::make(std::move(status)));
        app.download = std::move(fake->handle);
    }
    void hold(DownloadPhase phase) {
        DownloadStatus s;
        s.phase = phase;
        hold(std::move(s));
    }
    // The send result is discarded: tests only publish while the handle holding the receiver is
    // still in app.download.
    void publish(DownloadStatus status) { (void)fake->tx.send(std::move(status)); }

    void frame() { ui.frame(draw); }
    void settle() { ui.settle(draw); }
    // A click, then frames until a list that opened has measured itself.
    bool click(std::string_view id) {
        // The return value only says the id was drawn. A disabled list is still found and clicked
        // without opening, which the disabled-list test relies on.
        const bool found = ui.click(id, draw);
        settle();
        return found;
    }

    bool shown(std::string_view id) const { return ui.item(id).has_value(); }
    // The running-time row as drawn; how many seconds it shows depends on how fast the frames
    // ran, so tests compare it with the time they know rather than with a fixed text.
    std::optional<std::string> running_time_shown() const {
        // The row's whole text is its id. The first item starting with the clock and a space is
        // that row, or none when no running time is drawn.
        for (const auto& item : gui::ItemRegistry::items()) {
            if (item.id.starts_with("🕐 ")) {
                return item.id;
            }
        }
        return std::nullopt;
    }
    static std::string running_time_text(Duration d) {
        // Whole seconds, with minutes not wrapped into hours: 90 s gives "🕐 01:30" and 3725 s
        // gives "🕐 62:05". The two-digit padding makes string order match time order below 100
        // minutes, which the progress test's GE/LE comparisons use.
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
        return fmt::format("🕐 {:02}:{:02}", secs / 60, secs % 60);
    }

    std::vector<std::chrono::milliseconds> timed_requests_of_one_frame() {
        // Clearing first leaves only the requests made by this one frame in the returned list.
        ui.backend().clear();
        frame();
        return ui.backend().repaint_after_requests();
    }

    std::optional<platform::Sender<api::CatalogueResult>> catalogue_tx;
    std::optional<FakeDownload> fake;
    // The GuiContext argument is ignored: the app already draws through app.ctx, set in SetUp.
    test::HeadlessUi::Draw draw = [this](gui::GuiContext&) { update(app); };
};

// ---- Header, product list, file information --------------------------------------------------

TEST_F(AppTest, LanguageButtonTogglesAndVersionLabelFollows) {
    // An empty catalogue still reaches Loaded, which is enough for the header with its language
    // button and version label.
    load({});
    settle();
    ASSERT_TRUE(shown("EN"));
    EXPECT_TRUE(shown("Version 3.0.10"));
    EXPECT_FALSE(shown("KA"));

    // The button shows the current language's code, so one click on "EN" switches to Ka and
    // relabels it "KA". A second click switches back.
    ASSERT_TRUE(click("EN"));
    EXPECT_EQ(app.language, Language::Ka);
    settle();
    EXPECT_TRUE(shown("KA"));
    EXPECT_TRUE(shown("ვერსია 3.0.10"));
    EXPECT_TRUE(shown(ui_texts(Language::Ka).app_title));

    ASSERT_TRUE(click("KA"));
    EXPECT_EQ(app.language, Language::En);
}

TEST_F(AppTest, ChoosingAnEditionSetsTheSelectionAndClearsTheSavedPath) {
    load({record_for(api::Product::Pallix, "dir/zelvora-pallix.zip", 1048576, "3.0.10")});
    settle();
    const auto box = ui.item("product_list");
    ASSERT_TRUE(box);
    // With nothing selected, the list shows its placeholder and the file card shows "—" instead of
    // the record rows.
    EXPECT_EQ(box->text, "— choose a product —");
    EXPECT_TRUE(shown("—"));
    EXPECT_EQ(box->width, 320);

    // The saved path is set directly, so the test can see the "Saved to:" row that choosing an
    // edition must remove.
    app.saved_path = "/somewhere/file.zip";
    settle();
    EXPECT_TRUE(shown("Saved to:"));
    ASSERT_TRUE(click("product_list"));
    ASSERT_TRUE(click("Zelvora Pallix"));
    EXPECT_EQ(app.selected_product, api::Product::Pallix);
    EXPECT_FALSE(app.saved_path);
    settle();
    EXPECT_EQ(ui.item("product_list")->text, "Zelvora Pallix");
    EXPECT_FALSE(shown("Saved to:"));
    // The file card: the record's own filename, strong, and the size with one decimal.
    EXPECT_TRUE(shown("dir/zelvora-pallix.zip"));
    // 1048576 / 1048576 = 1.0, so "MB" here is 2^20 bytes. The raw byte count comes first, then
    // two spaces, then the rounded size.
    EXPECT_TRUE(shown("1048576 bytes  (1.0 MB)"));
    EXPECT_TRUE(shown("Version:"));
    EXPECT_FALSE(shown("—"));

    // The entry already selected clears the saved path too.
    app.saved_path = "/somewhere/file.zip";
    settle();
    ASSERT_TRUE(click("product_list"));
    ASSERT_TRUE(click("Zelvora Pallix"));
    EXPECT_EQ(app.selected_product, api::Product::Pallix);
    EXPECT_FALSE(app.saved_path);
}

TEST_F(AppTest, FileCardRowsFollowTheRecord) {
    load({record_for(api::Product::Tovrin, "t.zip", 0, ""),
          record_for(api::Product::Nurrow, "n.zip", 1536 * 1024, "9.1")});
    app.selected_product = api::Product::Tovrin;
    settle();
    EXPECT_TRUE(shown("0 bytes  (0.0 MB)"));
    EXPECT_FALSE(shown("Version:"));  // an empty version has no row

    app.selected_product = api::Product::Nurrow;
    settle();
    EXPECT_TRUE(shown("1572864 bytes  (1.5 MB)"));
    EXPECT_TRUE(shown("9.1"));

    // No record for the edition: the placeholder, and the list still offers every edition.
    app.selected_product = api::Product::Quenza;
    settle();
    EXPECT_TRUE(shown("—"));
    EXPECT_FALSE(shown("Size:"));
    ASSERT_TRUE(click("product_list"));
    // Row 0 of PRODUCT_NAMES holds the names drawn while the screen is in English. All of them are
    // offered although only two editions have records.
    for (const auto name : PRODUCT_NAMES[0]) {
        EXPECT_TRUE(shown(name)) << name;
    }
}

TEST_F(AppTest, ListsAreDisabledExactlyWhileADownloadIsActive) {
    load({record_for(api::Product::Pallix, "p.zip", 10, "1")});
    struct Case {
        DownloadPhase phase;
        bool paused;
        bool active;
    };
    // Each case gives the phase on the channel, whether the pause flag is set, and whether the
    // lists should be locked. A held Idle handle locks nothing, while the paused flag over
    // Downloading or a Paused phase still counts as active.
    const Case cases[] = {
        {DownloadPhase::idle(), false, false},      {DownloadPhase::downloading(), false, true},
        {DownloadPhase::downloading(), true, true}, {DownloadPhase::retrying(2, 4), false, true},
        {DownloadPhase::verifying(), false, true},  {DownloadPhase::assembling(), false, true},
        {DownloadPhase::paused(), false, true},
    };
    for (const Case& c : cases) {
        hold(c.phase);
        // The flag is shared with the handle, so setting it changes what the next frame shows
        // without publishing a new status.
        fake->paused->store(c.paused);
        settle();
        ASSERT_TRUE(app.download);
        // The phase kind is printed so a failing case can be identified.
        EXPECT_EQ(ui.item("product_list")->enabled, !c.active) << int(c.phase.kind);
        EXPECT_EQ(ui.item("method_list")->enabled, !c.active) << int(c.phase.kind);
        EXPECT_EQ(ui.item("method_list")->width, 220);
        // A disabled list cannot be opened.
        ASSERT_TRUE(click("product_list"));
        EXPECT_EQ(shown("Zelvora Tovrin"), !c.active) << int(c.phase.kind);
        // A click outside closes an open list before the next case.
        ASSERT_TRUE(click("Progress:"));
        EXPECT_FALSE(shown("Zelvora Tovrin"));
        // Dropped so the next case starts without a handle, since each case's expectation depends
        // only on its own fake.
        app.download.reset();
    }
    // The final phases, as the update leaves them without a handle.
    for (const DownloadPhase phase :
         {DownloadPhase::done(), DownloadPhase::failed(), DownloadPhase::cancelled()}) {
        // Without a handle the stored status is what gets drawn, so setting it directly reproduces
        // the state after a final phase.
        app.status = phase;
        settle();
        EXPECT_TRUE(ui.item("product_list")->enabled);
        EXPECT_TRUE(ui.item("method_list")->enabled);
    }
}

// A started download shows Idle until its first status, so the list can be open when the download
// becomes active: the widget layer ends a list left open inside its disabled block.
TEST_F(AppTest, ListLeftOpenClosesWhenTheDownloadBecomesActive) {
    load({record_for(api::Product::Pallix, "p.zip", 10, "1")});
    // An Idle handle leaves the lists enabled, so the list can be opened before the first
    // Downloading status arrives.
    hold(DownloadPhase::idle());
    settle();
    ASSERT_TRUE(click("product_list"));
    ASSERT_TRUE(shown("Zelvora Tovrin"));
    DownloadStatus s;
    s.phase = DownloadPhase::downloading();
    publish(s);
    settle();
    EXPECT_FALSE(ui.item("product_list")->enabled);
    EXPECT_FALSE(shown("Zelvora Tovrin"));
}

TEST_F(AppTest, MethodListSetsTheMethod) {
    load({});
    settle();
    // HTTP is the method selected before any choice.
    EXPECT_EQ(ui.item("method_list")->text, "HTTP (current)");
    EXPECT_TRUE(shown("Download method:"));
    ASSERT_TRUE(click("method_list"));
    ASSERT_TRUE(click("Azure Blob SDK"));
    EXPECT_EQ(app.method, downloader::DownloadMethod::AzureBlobSdk);
    settle();
    EXPECT_EQ(ui.item("method_list")->text, "Azure Blob SDK");
}

// ---- Catalogue states --------------------------------------------------------------------------

TEST_F(AppTest, LoadingShowsTheSpinnerAndItsText) {
    // No result is ever delivered, so the catalogue stays Loading and no product list is drawn.
    settle();
    EXPECT_TRUE(shown("spinner"));
    EXPECT_TRUE(shown("Loading product list…"));
    EXPECT_FALSE(shown("product_list"));
    // Centred under the header.
    const auto spinner = ui.item("spinner");
    // The spinner's centre has to land on x = 320, within 2 pixels, for it to count as centred.
    EXPECT_NEAR(spinner->center_x(), 320, 2);
    EXPECT_EQ(spinner->width, 40);
}

TEST_F(AppTest, FailedCatalogueShowsOnlyTheMessageAndItsText) {
    ASSERT_TRUE(deliver(api::CatalogueResult::error("Network error: refused")));
    settle();
    EXPECT_EQ(app.catalogue.kind, CatalogueState::Kind::Failed);
    const auto message = ui.item("Failed to load product list from server.");
    const auto failure = ui.item("Network error: refused");
    ASSERT_TRUE(message);
    ASSERT_TRUE(failure);
    // A larger y means the error detail is drawn below the fixed message.
    EXPECT_GT(failure->y, message->y);
    // A failed catalogue draws none of the loaded-state widgets, not even the lists or the
    // progress card.
    for (const std::string_view id : {"product_list", "method_list", "spinner", "Progress:"}) {
        EXPECT_FALSE(shown(id)) << id;
    }
    // The result comes once: a closed channel changes nothing afterwards.
    catalogue_tx.reset();
    settle();
    EXPECT_EQ(app.catalogue.kind, CatalogueState::Kind::Failed);
}

TEST_F(AppTest, EmptyCatalogueIsLoadedWithThePlaceholder) {
    load({});
    settle();
    EXPECT_TRUE(app.products.empty());
    EXPECT_TRUE(shown("product_list"));
    EXPECT_TRUE(shown("—"));
    EXPECT_TRUE(shown("Progress:"));
    EXPECT_TRUE(shown("Idle"));
    EXPECT_FALSE(shown("progress_bar"));
}

TEST_F(AppTest, CatalogueChannelClosedWithoutResultIsAFailure) {
    // The task died without its message (a panic, a dropped task): no endless "Loading".
    catalogue_tx.reset();
    settle();
    EXPECT_EQ(app.catalogue.kind, CatalogueState::Kind::Failed);
    // This is the text update records when the receiver reports closed with nothing received, and
    // both lines of it are drawn.
    EXPECT_EQ(app.catalogue.error, "Catalogue request failed: it ended without a result");
    EXPECT_TRUE(ui.item("Failed to load product list from server."));
    EXPECT_TRUE(ui.item("Catalogue request failed: it ended without a result"));
    EXPECT_FALSE(shown("spinner"));
}

// ---- Timed repaint -----------------------------------------------------------------------------

TEST_F(AppTest, TimedRepaintWhileSomethingIsUnderWay) {
    // While Loading, each frame asks for a repaint after 100 ms so the spinner moves without
    // input. A loaded, idle screen asks for none.
    EXPECT_EQ(timed_requests_of_one_frame(), std::vector{100ms});  // loading

    load({record_for(api::Product::Pallix, "p.zip", 10, "1")});
    EXPECT_TRUE(timed_requests_of_one_frame().empty());

    hold(DownloadPhase::downloading());
    // Asked for twice to show that an active download renews the 100 ms request on every frame,
    // not just once.
    EXPECT_EQ(timed_requests_of_one_frame(), std::vector{100ms});
    EXPECT_EQ(timed_requests_of_one_frame(), std::vector{100ms});

    // The frame that drops the handle on Done asks for nothing.
    DownloadStatus done;
    done.phase = DownloadPhase::done();
    publish(done);
    EXPECT_TRUE(timed_requests_of_one_frame().empty());
    EXPECT_FALSE(app.download);
    EXPECT_TRUE(timed_requests_of_one_frame().empty());

    // An open cancel-confirm window alone also keeps the timed repaint going, with no download or
    // loading under way.
    app.show_cancel_confirm = true;
    EXPECT_EQ(timed_requests_of_one_frame(), std::vector{100ms});
}

// ---- Final phases ------------------------------------------------------------------------------

TEST_F(AppTest, OnlyDoneFailedAndCancelledDropTheHandle) {
    // The boolean says whether the phase is final. Only final phases make update drop app.download
    // within the frame that sees them.
    const std::pair<DownloadPhase, bool> cases[] = {
        {DownloadPhase::idle(), false},      {DownloadPhase::downloading(), false},
        {DownloadPhase::paused(), false},    {DownloadPhase::retrying(1, 2), false},
        {DownloadPhase::verifying(), false}, {DownloadPhase::assembling(), false},
        {DownloadPhase::done(), true},       {DownloadPhase::failed(), true},
        {DownloadPhase::cancelled(), true},
    };
    for (const auto& [phase, final_phase] : cases) {
        hold(phase);
        frame();
        EXPECT_EQ(!app.download, final_phase) << static_cast<int>(phase.kind);
        app.download.reset();
    }
}

TEST_F(AppTest, DoneNamesTheRememberedDownloadDropsTheHandleAndFreezesTheTime) {
    // The record's filename and app.save_dir both differ from last_started. The saved path can
    // therefore only come from last_started: "/downloads" joined with "started.zip".
    load({record_for(api::Product::Pallix, "x/other.zip", 10, "1")});
    test::LogCapture capture;
    app.selected_product = api::Product::Pallix;
    app.save_dir = "/elsewhere";
    app.last_started = StartedDownload{"started.zip", "/downloads"};
    // Starting 3 s in the past means the frozen elapsed time must be at least 3 s.
    app.started_at = platform::Clock::now() - 3s;
    hold(DownloadPhase::downloading());
    // A Downloading frame keeps the handle and sets no saved path yet.
    frame();
    EXPECT_TRUE(app.download);
    EXPECT_FALSE(app.saved_path);

    DownloadStatus done;
    done.phase = DownloadPhase::done();
    publish(done);
    frame();
    EXPECT_FALSE(app.download);
    EXPECT_EQ(app.status, DownloadPhase::done());
    EXPECT_EQ(app.saved_path, "/downloads/started.zip");
    EXPECT_FALSE(app.started_at);
    ASSERT_TRUE(app.elapsed);
    EXPECT_GE(*app.elapsed, 3s);
    // Exactly one APP-target message is written, for the Done it saw.
    EXPECT_EQ(capture.messages(log::target::APP),
              std::vector<std::string>{"ui: observed terminal status Done"});
    settle();
    EXPECT_TRUE(shown("Saved to:"));
    EXPECT_TRUE(shown("/downloads/started.zip"));
    EXPECT_TRUE(shown("Download complete ✓"));
    // The time is frozen in app.elapsed, so the drawn row matches its text exactly, unlike during
    // a run.
    EXPECT_EQ(running_time_shown(), running_time_text(*app.elapsed));
    EXPECT_FALSE(shown("progress_bar"));

    // Seen once: later frames write nothing more.
    frame();
    EXPECT_EQ(capture.messages(log::target::APP).size(), 1U);
}

TEST_F(AppTest, DoneWithoutAUsableRememberedNameKeepsTheSavedPath) {
    load({});
    // With no remembered filename, Done leaves saved_path unset even though a folder is known.
    app.last_started = StartedDownload{std::nullopt, "/downloads"};
    hold(DownloadPhase::done());
    frame();
    EXPECT_FALSE(app.download);
    EXPECT_FALSE(app.saved_path);

    // An empty save folder names the bare file.
    app.last_started = StartedDownload{"f.zip", ""};
    hold(DownloadPhase::done());
    frame();
    EXPECT_EQ(app.saved_path, "f.zip");
}

TEST_F(AppTest, FailedShowsItsMessageAndFailedWithoutMessageClosesTheErrorWindow) {
    load({});
    test::LogCapture capture;
    DownloadStatus failed;
    failed.phase = DownloadPhase::failed();
    failed.message = "Network error: timed out";
    hold(failed);
    app.started_at = platform::Clock::now();
    frame();
    EXPECT_FALSE(app.download);
    // The status message becomes app.error, which drives the Error window.
    EXPECT_EQ(app.error, "Network error: timed out");
    EXPECT_TRUE(app.elapsed);
    // The Error window shows the message in the frame that saw the status.
    EXPECT_TRUE(shown("error_window"));
    EXPECT_TRUE(shown("Network error: timed out"));
    // records() covers every target, so Failed writes exactly one record overall, at Warn level.
    ASSERT_EQ(capture.records().size(), 1U);
    EXPECT_EQ(capture.records()[0].level, log::Level::Warn);
    EXPECT_EQ(capture.records()[0].message, "ui: observed terminal status Failed");

    // The same Failed phase without a message clears app.error, and with it the window.
    failed.message.reset();
    hold(failed);
    frame();
    EXPECT_FALSE(app.error);
    settle();
    EXPECT_FALSE(shown("error_window"));
}

TEST_F(AppTest, CancelledRunsTheCleanupBeforeFreezingTheTime) {
    load({});
    test::TempDir scratch("app");
    const fs::path dir = scratch.path();
    // The part file for chunk 0 of "c.zip" sits in the remembered folder, the place a cancelled
    // download's cleanup looks.
    const fs::path part = downloader::part_path(dir, "c.zip", 0);
    std::ofstream(part) << "x";
    test::LogCapture capture;
    app.last_started = StartedDownload{"c.zip", dir};
    app.started_at = platform::Clock::now();
    hold(DownloadPhase::cancelled());
    frame();
    EXPECT_FALSE(app.download);
    EXPECT_FALSE(app.started_at);
    EXPECT_TRUE(app.elapsed);
    EXPECT_EQ(app.status, DownloadPhase::cancelled());
    // Polled because the removal is allowed to finish after the frame that saw Cancelled has
    // returned.
    EXPECT_TRUE(wait_until([&] { return !fs::exists(part); }));
    const auto app_messages = capture.messages(log::target::APP);
    EXPECT_EQ(app_messages, std::vector<std::string>{"ui: observed terminal status Cancelled"});
}

TEST_F(AppTest, WindowsAreCentredWithTheirTitles) {
    load({});
    // Both windows are opened through state alone, with no clicks.
    app.error = "boom";
    app.show_cancel_confirm = true;
    settle();
    const auto error = ui.item("error_window");
    const auto confirm = ui.item("cancel_confirm_window");
    ASSERT_TRUE(error);
    ASSERT_TRUE(confirm);
    EXPECT_EQ(error->text, "Error");
    EXPECT_EQ(confirm->text, "⚠  Confirm Cancel");
    for (const auto& w : {*error, *confirm}) {
        // Each window's centre has to land on (320, 240) within 1.5 pixels.
        EXPECT_NEAR(w.center_x(), 320, 1.5);
        EXPECT_NEAR(w.center_y(), 240, 1.5);
    }
    app.language = Language::Ka;
    settle();
    // The Error title follows the language, while the confirm title stays in English in both
    // languages.
    EXPECT_EQ(ui.item("error_window")->text, "შეცდომა");
    EXPECT_EQ(ui.item("cancel_confirm_window")->text, "⚠  Confirm Cancel");
}

// ---- Displayed phase ---------------------------------------------------------------------------

// The folder step of the update, with the three states a pick's channel can be in when a frame
// begins; the Browse button of the same frame shows whether the pick is still pending.
TEST_F(AppTest, FolderStepTakesAPathKeepsAPendingPickAndEndsAClosedOne) {
    load({record_for(api::Product::Pallix, "p.zip", 10, "1")});
    const fs::path old_dir = "/old/folder";
    const std::string browse(ui_texts(Language::En).browse_button);
    struct Case {
        const char* name;
        std::optional<fs::path> sent;  // a path sent before the frame
        bool sender_dropped;
        fs::path save_dir_after;
        bool pending_after;
    };
    // A sent path with the sender dropped: the folder is taken and the pick ends. No path and a
    // live sender: the pick stays pending and Browse stays disabled. No path and a dropped sender:
    // the pick ends and the old folder stays.
    const Case cases[] = {
        {"path arrived", fs::path("/new/folder"), true, "/new/folder", false},
        {"still pending", std::nullopt, false, old_dir, true},
        {"ended without a folder", std::nullopt, true, old_dir, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.save_dir = old_dir;
        // A fresh one-slot channel per case, whose receiver the app holds as its pending folder
        // pick.
        auto [tx, rx] = platform::bounded_channel<fs::path>(1);
        app.folder_rx.emplace(std::move(rx));
        if (c.sent) {
            // The single slot is empty, so try_send succeeds without blocking.
            ASSERT_TRUE(tx.try_send(*c.sent).has_value());
        }
        // Keeping the sender alive models a dialog still open. Resetting it closes the channel,
        // which the app must treat as the pick having ended.
        std::optional<platform::Sender<fs::path>> sender(std::move(tx));
        if (c.sender_dropped) {
            sender.reset();
        }
        frame();
        EXPECT_EQ(app.save_dir, c.save_dir_after);
        EXPECT_EQ(app.folder_rx.has_value(), c.pending_after);
        ASSERT_TRUE(ui.item(browse));
        EXPECT_EQ(ui.item(browse)->enabled, !c.pending_after);
        // Cleared so the next case does not inherit a pending pick.
        app.folder_rx.reset();
    }
}

TEST(DisplayedPhaseTest, PausedFlagShowsOnlyOverDownloadingAndRetrying) {
    struct Case {
        DownloadPhase channel;
        DownloadPhase shown;
    };
    // Each pair gives the phase on the channel and the phase shown once the paused flag is set.
    // Only Downloading and Retrying turn into Paused.
    const Case cases[] = {
        {DownloadPhase::downloading(), DownloadPhase::paused()},
        {DownloadPhase::retrying(3, 4), DownloadPhase::paused()},
        {DownloadPhase::verifying(), DownloadPhase::verifying()},
        {DownloadPhase::assembling(), DownloadPhase::assembling()},
        {DownloadPhase::idle(), DownloadPhase::idle()},
        {DownloadPhase::done(), DownloadPhase::done()},
    };
    for (const Case& c : cases) {
        DownloaderApp app;
        FakeDownload fake = FakeDownload::make(c.channel);
        app.download = std::move(fake.handle);
        // With the flag clear, the channel's phase is shown as it is.
        EXPECT_EQ(displayed_phase(app), c.channel);
        fake.paused->store(true);
        EXPECT_EQ(displayed_phase(app), c.shown) << int(c.channel.kind);
        // Activity computed from the shown phase agrees with activity computed from the channel
        // phase, or from its turning into Paused.
        EXPECT_EQ(download_active(displayed_phase(app)),
                  download_active(c.channel) || c.shown.kind == PhaseKind::Paused);
    }
    // Without a handle the stored phase is shown as it is.
    DownloaderApp app;
    app.status = DownloadPhase::retrying(1, 2);
    EXPECT_EQ(displayed_phase(app), DownloadPhase::retrying(1, 2));
}

TEST(FreezeRunningTimeTest, MovesTheStartIntoElapsedOnce) {
    DownloaderApp app;
    // With no start time, freezing leaves an existing elapsed value alone.
    app.elapsed = 5s;
    freeze_running_time(app);
    EXPECT_EQ(app.elapsed, Duration(5s));  // no start: unchanged

    // A start in the future would give a negative duration. Freezing stores zero instead and still
    // clears started_at.
    app.started_at = platform::Clock::now() + 1h;  // a clock that reads earlier gives zero
    freeze_running_time(app);
    EXPECT_FALSE(app.started_at);
    EXPECT_EQ(app.elapsed, Duration::zero());
}

// ---- Progress card -----------------------------------------------------------------------------

TEST_F(AppTest, ProgressCardRowsFollowTheDisplayedPhase) {
    load({});
    settle();
    EXPECT_TRUE(shown("○"));
    EXPECT_TRUE(shown("Idle"));
    // Idle with no start time draws no running-time row.
    EXPECT_FALSE(running_time_shown());

    // Started, no status yet: running time and an empty bar, no speed row.
    const auto started = platform::Clock::now();
    app.started_at = started;
    // The initial status has no phase yet, so the bar reads 0% and no speed row is drawn.
    hold(DownloadStatus::initial());
    settle();
    const auto shown_time = running_time_shown();
    ASSERT_TRUE(shown_time);
    EXPECT_GE(*shown_time, running_time_text(Duration::zero()));
    EXPECT_LE(*shown_time, running_time_text(platform::Clock::now() - started));
    ASSERT_TRUE(shown("progress_bar"));
    EXPECT_EQ(ui.item("progress_bar")->text, "0%");
    EXPECT_EQ(ui.item("progress_bar")->height, 20);
    EXPECT_FALSE(shown("Speed:"));

    DownloadStatus s;
    s.phase = DownloadPhase::downloading();
    // 512 KiB of 2048 KiB is 25%. A speed of 1048576 B/s prints as "1.0 MB/s", and an eta of 90 s
    // prints as "01:30".
    s.downloaded = 512 * 1024;
    s.total = 2048 * 1024;
    s.speed = 1048576;
    s.eta = 90;
    publish(s);
    settle();
    EXPECT_TRUE(shown("🔵"));
    EXPECT_TRUE(shown("Downloading…"));
    EXPECT_TRUE(shown("Speed:"));
    EXPECT_TRUE(shown("1.0 MB/s"));
    EXPECT_TRUE(shown("01:30"));
    EXPECT_TRUE(shown("512.0 KB / 2.0 MB"));
    EXPECT_EQ(ui.item("progress_bar")->text, "25%");

    // Paused keeps the numbers.
    fake->paused->store(true);
    settle();
    EXPECT_TRUE(shown("Paused"));
    EXPECT_TRUE(shown("512.0 KB / 2.0 MB"));
    // Cleared so the next status shows its own label rather than Paused.
    fake->paused->store(false);

    s.phase = DownloadPhase::retrying(3, 4);
    s.downloaded = 3 * s.total;  // beyond the total: a full bar
    publish(s);
    settle();
    // retrying(3, 4) is drawn as attempt 3, with the 4 followed by "s".
    EXPECT_TRUE(shown("Retrying (attempt 3)… 4s"));
    EXPECT_EQ(ui.item("progress_bar")->text, "100%");

    s.phase = DownloadPhase::verifying();
    // While Verifying, the bar text comes from the speed field read as a percent. 99.9 truncates
    // to "99%", 300 shows "255%", and -4 shows "0%". There is no speed row in any of these cases.
    for (const auto& [percent, text] : {std::pair{99.9, "99%"}, std::pair{100.0, "100%"},
                                        std::pair{300.0, "255%"}, std::pair{-4.0, "0%"}}) {
        s.speed = percent;
        publish(s);
        settle();
        EXPECT_TRUE(shown(text)) << text;
        EXPECT_FALSE(shown("Speed:"));
    }

    s.phase = DownloadPhase::assembling();
    publish(s);
    settle();
    EXPECT_TRUE(shown("Assembling…"));
    EXPECT_FALSE(shown("Speed:"));
    // Assembling shows neither the speed row nor the last verify percent.
    EXPECT_FALSE(shown("99%"));
}

// ---- Start-up
// ------------------------------------------------------------------------------------

TEST(StartupTest, MissingSystemFontsWarnInOrderAndLeaveDefaultsThenNotoSans) {
    // The toolkit defaults are taken first, so the result can be compared against them unchanged.
    const gui::FontDefinitions defaults = gui::default_font_definitions();
    ::testing::internal::CaptureStderr();
    // Both paths are unreadable. Each one writes a single warning to stderr in argument order, and
    // neither name joins the families.
    gui::FontDefinitions defs =
        program_font_definitions({"/nonexistent/segoeui.ttf", "/nonexistent/sylfaen.ttf"});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "WARNING: Could not load font 'SegoeUI' from /nonexistent/segoeui.ttf\n"
              "WARNING: Could not load font 'Sylfaen' from /nonexistent/sylfaen.ttf\n");
    auto expected = defaults.families.at(gui::FontFamily::Proportional);
    expected.emplace_back("NotoSans");
    EXPECT_EQ(defs.family(gui::FontFamily::Proportional), expected);
    EXPECT_EQ(defs.family(gui::FontFamily::Monospace),
              defaults.families.at(gui::FontFamily::Monospace));
    // NotoSans comes from data built into the program rather than from a file.
    EXPECT_TRUE(defs.font_data.at("NotoSans").is_static());
}

TEST(StartupTest, ReadableSystemFontsComeFirstInOrder) {
    // Any readable TTF can fill either role. This one is common on Linux, and the test skips where
    // it is absent.
    const char* dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (!fs::exists(dejavu)) {
        GTEST_SKIP() << "no DejaVu Sans";
    }
    ::testing::internal::CaptureStderr();
    gui::FontDefinitions defs = program_font_definitions({"/nonexistent/segoeui.ttf", dejavu});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "WARNING: Could not load font 'SegoeUI' from /nonexistent/segoeui.ttf\n");
    // The second role loads and is named "Sylfaen" whatever the file is. With SegoeUI missing, it
    // comes first.
    EXPECT_EQ(defs.family(gui::FontFamily::Proportional).front(), "Sylfaen");

    ::testing::internal::CaptureStderr();
    // The same file for both roles loads both, with no warnings. The order is SegoeUI, Sylfaen,
    // the defaults, then NotoSans last.
    defs = program_font_definitions({dejavu, dejavu});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const auto& family = defs.family(gui::FontFamily::Proportional);
    ASSERT_GE(family.size(), 3U);
    EXPECT_EQ(family[0], "SegoeUI");
    EXPECT_EQ(family[1], "Sylfaen");
    EXPECT_EQ(family.back(), "NotoSans");
}

TEST(StartupTest, DefaultSaveFolderIsTheExecutablesFolder) {
    struct Case {
        std::optional<fs::path> exe;
        fs::path folder;
    };
    // A file at the root gives "/" and a bare file name gives an empty folder. "/" itself, an
    // empty path and no executable all fall back to ".".
    const Case cases[] = {
        {fs::path("/opt/zelvora/zelvora-downloader"), "/opt/zelvora"},
        {fs::path("/zelvora-downloader"), "/"},
        {fs::path("zelvora-downloader"), ""},
        {fs::path("/"), "."},
        {fs::path(""), "."},
        {std::nullopt, "."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(default_save_dir(c.exe), c.folder) << (c.exe ? c.exe->string() : "none");
    }
    // The real executable must resolve here, and its folder is the default.
    const auto exe = executable_path();
    ASSERT_TRUE(exe);
    EXPECT_EQ(default_save_dir(exe), exe->parent_path());
}

TEST(StartupTest, CreateAppStartsTheCatalogueLoadAndBuildsTheInitialState) {
    const gui::SystemFontPaths paths = gui::system_font_paths();
    // Both system font roles must exist for the exact family order checked below.
    if (!fs::exists(paths.segoe_ui) || !fs::exists(paths.sylfaen)) {
        GTEST_SKIP() << "the system font roles do not resolve here";
    }
    test::HeadlessUi ui;
    // value() requires the runtime to build. Its handle is what lets create_app start the
    // catalogue task.
    auto runtime = platform::Runtime::build().value();
    gui::CreationContext creation(ui.context());
    ::testing::internal::CaptureStderr();
    std::unique_ptr<gui::App> made = create_app(creation, runtime->handle());
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    // create_app returns the toolkit's App base class. The cast reaches the downloader's own
    // state.
    auto* downloader_app = dynamic_cast<DownloaderGuiApp*>(made.get());
    ASSERT_NE(downloader_app, nullptr);
    DownloaderApp& state = downloader_app->state();
    EXPECT_EQ(state.catalogue.kind, CatalogueState::Kind::Loading);
    EXPECT_EQ(state.save_dir, executable_path()->parent_path());
    EXPECT_EQ(state.language, Language::En);
    EXPECT_EQ(state.method, downloader::DownloadMethod::Http);
    // None of these is set before the user acts.
    EXPECT_FALSE(state.selected_product || state.download || state.error || state.saved_path);

    // The installed set: both system fonts in front (this machine has them), then the toolkit's
    // defaults in their order, then the built-in Noto Sans; monospace untouched.
    auto installed = ui.backend().take_pending_fonts();
    ASSERT_TRUE(installed);
    const gui::FontDefinitions defaults = gui::default_font_definitions();
    std::vector<std::string> expected = {"SegoeUI", "Sylfaen"};
    for (const auto& key : defaults.families.at(gui::FontFamily::Proportional)) {
        expected.push_back(key);
    }
    expected.emplace_back("NotoSans");
    EXPECT_EQ(installed->family(gui::FontFamily::Proportional), expected) << warnings;
    EXPECT_EQ(installed->family(gui::FontFamily::Monospace),
              defaults.families.at(gui::FontFamily::Monospace));
    std::ifstream segoe(paths.segoe_ui, std::ios::binary);
    const std::vector<char> segoe_bytes((std::istreambuf_iterator<char>(segoe)),
                                        std::istreambuf_iterator<char>());
    // Matching the size of the bytes on disk shows the Segoe UI file was read whole.
    EXPECT_EQ(installed->font_data.at("SegoeUI").bytes().size(), segoe_bytes.size());
    EXPECT_TRUE(installed->font_data.at("NotoSans").is_static());

    // The catalogue task runs: its one result arrives on the state's channel (the built-in
    // origin does not resolve here, so it is a failure) with a repaint request.
    EXPECT_TRUE(wait_until([&] {
        ui.frame(*made);
        return state.catalogue.kind != CatalogueState::Kind::Loading;
    }));
    EXPECT_GE(ui.backend().repaint_requests(), 1);
    // The app and its channel ends are released before the runtime that ran the catalogue task.
    made.reset();
    runtime.reset();
}

}  // namespace
}  // namespace zelvora::app
