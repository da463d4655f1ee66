// The save-to row and the folder pick, drawn in headless frames with the real fonts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/save_to.hpp"
#include "platform/gui/folder_dialog.hpp"
#include "platform/gui/widgets.hpp"
#include "platform/runtime.hpp"
#include "support/actions_fixture.hpp"
#include "support/app_fixture.hpp"
#include "support/headless_ui.hpp"

namespace zelvora::app {
namespace {

namespace fs = std::filesystem;
using downloader::DownloadPhase;
using downloader::DownloadStatus;
using downloader::PhaseKind;
using namespace std::chrono_literals;

using test::ActionsTest;
using test::FakeDownload;
using test::in_panel;
using test::PATIENCE;
using test::touch;
using test::wait_until;

// Saves into the scratch folder `dir` that ActionsTest puts into `app.save_dir`, and restores the
// folder picker at teardown.
class SaveToTest : public ActionsTest {
  protected:
    // `active` goes straight to draw_save_to_row; the first test shows that true disables Browse.
    test::HeadlessUi::Draw draw(bool active = false) {
        return [this, active](gui::GuiContext&) {
            in_panel([&] { draw_save_to_row(app, texts(), active); });
        };
    }
    // Also false when the last frame drew no item with the browse button's text.
    bool browse_enabled() {
        const auto item = ui.item(texts().browse_button);
        return item && item->enabled;
    }
};

// The field is looked up by the id "save_dir" and shows `dir` as its text.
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

// The picker blocks on `answer_future` while `click` has already returned, so it runs on another
// thread; the test can look at the row while the pick is pending.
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
    // Zeroes the repaint count, so the wait below sees exactly the one repaint that the answer
    // causes.
    ui.backend().clear();
    ASSERT_TRUE(ui.click(texts().browse_button, draw()));
    ASSERT_TRUE(app.folder_rx);
    ui.frame(draw());
    EXPECT_FALSE(browse_enabled());  // a pick is pending
    ASSERT_EQ(asked_future.wait_for(PATIENCE), std::future_status::ready);
    // The picker is opened at the current save folder.
    EXPECT_EQ(asked_future.get(), dir);
    // Until the picker answers, the channel is open but empty.
    EXPECT_EQ(app.folder_rx->try_recv().error(), platform::TryRecvError::Empty);
    answer.set_value();
    ASSERT_TRUE(wait_until([&] { return ui.backend().repaint_requests() == 1; }));
    EXPECT_EQ(app.folder_rx->try_recv().value(), fs::path("/chosen/folder"));
}

// With save_dir cleared, the picker gets an empty start path; returning nullopt closes the channel
// with no value and no repaint.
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
    ASSERT_TRUE(wait_until(
        [&] { return app.folder_rx->try_recv().error() == platform::TryRecvError::Closed; }));
    EXPECT_TRUE(asked_empty);
    EXPECT_EQ(ui.backend().repaint_requests(), 0);
}

// Valid UTF-8, including four-byte sequences, passes through unchanged; a cut-short lead byte
// gives one replacement, while the overlong and surrogate cases give one replacement per byte.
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
        // Streaming `in` names the failing input.
        EXPECT_EQ(path_display_text(fs::path(in)), out) << in;
    }
}

// Skipped when DISPLAY or WAYLAND_DISPLAY is set; only then is pick_folder expected to return
// nullopt.
TEST(FolderDialog, WithoutADisplayThereIsNoAnswer) {
    if (std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr) {
        GTEST_SKIP() << "a display is available";
    }
    EXPECT_EQ(gui::pick_folder(fs::temp_directory_path()), std::nullopt);
}

}  // namespace
}  // namespace zelvora::app
