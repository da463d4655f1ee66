/*
 * Drives the widget layer through test::HeadlessUi in a 640 by 480 window. Every step receives the
 * same draw function, because a widget exists only while it is drawn: settle runs frames until the
 * layout stops changing, item looks up a drawn widget's rectangle in ItemRegistry by its text or
 * id, and click reports false when no such widget was drawn. The remaining tests leave the widgets
 * for the parts around them: NativeBackend's repaint requests from other threads, the rules for
 * the state-file path, window geometry saved and restored by WindowStateFile, and the switch that
 * turns the registry on and off.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "platform/gui/gui_runner.hpp"
#include "platform/gui/widgets.hpp"
#include "platform/gui/window_state.hpp"
#include "platform/log.hpp"
#include "support/headless_ui.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace zelvora::gui {
namespace {

using test::HeadlessUi;

TEST(HeadlessUi, ButtonClickTogglesAndTheRegistryKnowsItsRectangle) {
    HeadlessUi ui;
    bool flag = false;
    const auto draw = [&flag](GuiContext&) {
        central_panel_begin();
        label("Some text above");
        if (button("⬇  Download", Rgb{34, 120, 34}, Rgb{255, 255, 255})) {
            flag = !flag;
        }
        // A disabled button is still recorded, with enabled set to false.
        button("Never", std::nullopt, std::nullopt, false);
        central_panel_end();
    };
    ui.settle(draw);

    const auto item = ui.item("⬇  Download");
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->enabled);
    EXPECT_EQ(item->text, "⬇  Download");
    EXPECT_GE(item->x, 8.0f);  // inside the panel's margin
    EXPECT_GT(item->y, 8.0f);  // below the label
    EXPECT_GT(item->width, 40.0f);
    EXPECT_GT(item->height, 10.0f);
    EXPECT_LT(item->x + item->width, 640.0f);

    ASSERT_TRUE(ui.click("⬇  Download", draw));
    EXPECT_TRUE(flag);
    // Each click toggles the flag, so two clicks bring it back to false.
    ASSERT_TRUE(ui.click("⬇  Download", draw));
    EXPECT_FALSE(flag);

    const auto never = ui.item("Never");
    ASSERT_TRUE(never);
    EXPECT_FALSE(never->enabled);
    // click gives false for a text that no widget drew.
    EXPECT_FALSE(ui.click("not drawn", draw));
}

TEST(HeadlessUi, DisabledButtonIgnoresClicks) {
    HeadlessUi ui;
    int clicks = 0;
    bool enabled = false;
    const auto draw = [&](GuiContext&) {
        central_panel_begin();
        // begin_disabled(false) leaves the block enabled, so whether the button is disabled comes
        // only from its own argument.
        begin_disabled(false);
        if (button("Restart", Rgb{160, 80, 0}, Rgb{255, 255, 255}, enabled)) {
            ++clicks;
        }
        end_disabled();
        central_panel_end();
    };
    ui.settle(draw);
    // The click finds the button and returns true, but a disabled button reports no press.
    ASSERT_TRUE(ui.click("Restart", draw));
    EXPECT_EQ(clicks, 0);
    enabled = true;
    // One frame runs after enabling, so the registry records the enabled state before the click.
    ui.frame(draw);
    ASSERT_TRUE(ui.click("Restart", draw));
    EXPECT_EQ(clicks, 1);
}

TEST(HeadlessUi, RowsCentreTheirItemsAndRightToLeftStartsAtTheRightEdge) {
    HeadlessUi ui;
    const auto draw = [](GuiContext&) {
        central_panel_begin();
        card(Rgb{24, 30, 45}, 8, {10, 10, 8, 8}, [] {
            row("header_row", [] {
                label_sized("📦", 22);
                label("Title", TextStyle::Heading);
                right_to_left([] {
                    button("EN");
                    vertical_separator();
                    label("Version 3.0.10", TextStyle::Small);
                });
            });
        });
        label("below the card");
        central_panel_end();
    };
    ui.settle(draw);
    const auto icon = ui.item("📦");
    const auto title = ui.item("Title");
    const auto lang = ui.item("EN");
    const auto version = ui.item("Version 3.0.10");
    const auto below = ui.item("below the card");
    ASSERT_TRUE(icon && title && lang && version && below);

    // A row centres its items on one line, to within 1 pixel, whatever their heights.
    EXPECT_NEAR(icon->center_y(), title->center_y(), 1.0f);
    EXPECT_NEAR(lang->center_y(), title->center_y(), 1.0f);
    EXPECT_NEAR(version->center_y(), title->center_y(), 1.0f);
    EXPECT_LT(icon->x + icon->width, title->x);
    // The panel's inner edge is at 640 - 8, the card's margin takes 10 more.
    EXPECT_NEAR(lang->x + lang->width, 640 - 8 - 10, 1.0f);
    // Each later item of right_to_left goes to the left of the one before it.
    EXPECT_LT(version->x + version->width, lang->x);
    EXPECT_GT(version->x, title->x + title->width);
    // The card ends below its tallest item plus its bottom margin.
    EXPECT_GE(below->y, icon->y + icon->height + 8);
}

TEST(HeadlessUi, ComboOpensAndSelects) {
    HeadlessUi ui;
    int selected = -1;
    const char* names[] = {"Zelvora Tovrin", "Zelvora Pallix"};
    const auto draw = [&](GuiContext&) {
        central_panel_begin();
        // The id "product_list" is the registry key, while the item's text is the preview string
        // shown in the box.
        if (combo_begin("product_list", selected < 0 ? "— choose a product —" : names[selected],
                        320, true)) {
            for (int i = 0; i < 2; ++i) {
                if (combo_item(names[i], i == selected)) {
                    selected = i;
                }
            }
            combo_end();
        }
        central_panel_end();
    };
    ui.settle(draw);
    const auto box = ui.item("product_list");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text, "— choose a product —");
    EXPECT_NEAR(box->width, 320.0f, 0.5f);

    ASSERT_TRUE(ui.click("product_list", draw));
    // Opening the list takes frames to lay out its entries, so settle runs before they are looked
    // up.
    ui.settle(draw);
    ASSERT_TRUE(ui.item("Zelvora Pallix"));
    ASSERT_TRUE(ui.click("Zelvora Pallix", draw));
    EXPECT_EQ(selected, 1);
    ui.settle(draw);
    EXPECT_FALSE(ui.item("Zelvora Pallix")) << "the list closes after a choice";
    EXPECT_EQ(ui.item("product_list")->text, "Zelvora Pallix");
}

TEST(HeadlessUi, DisabledComboCannotOpen) {
    HeadlessUi ui;
    const auto draw = [](GuiContext&) {
        central_panel_begin();
        if (combo_begin("method_list", "HTTP (current)", 220, false)) {
            combo_item("Azure Blob SDK", false);
            combo_end();
        }
        central_panel_end();
    };
    ui.settle(draw);
    EXPECT_FALSE(ui.item("method_list")->enabled);
    // The click still finds the box, but a disabled combo never opens its list.
    ASSERT_TRUE(ui.click("method_list", draw));
    ui.settle(draw);
    EXPECT_FALSE(ui.item("Azure Blob SDK"));
}

TEST(HeadlessUi, EscapeIsSeenOncePerPress) {
    HeadlessUi ui;
    int presses = 0;
    const auto draw = [&presses](GuiContext&) {
        if (floating_window_begin("confirm_window", "⚠  Confirm Cancel")) {
            label("Are you sure you want to cancel the download?");
        }
        if (escape_pressed()) {
            ++presses;
        }
        floating_window_end();
    };
    ui.settle(draw);
    ui.press_escape(draw);
    // The frame after the press must not count the same press again.
    ui.frame(draw);
    EXPECT_EQ(presses, 1);
}

TEST(HeadlessUi, FloatingWindowIsCentredAndSettlesBeforeItsButtonsAreUsed) {
    HeadlessUi ui;
    int reports = 0;
    // Georgian letters are in no text registered before: the first frames draw them without
    // glyphs, the window changes size once the atlas has them, and settle() must wait for that.
    const auto draw = [&reports](GuiContext&) {
        // The window is drawn before the panel, and a click has to reach the window.
        if (floating_window_begin("error_window", "შეცდომა")) {
            space(8);
            label("ჩამოტვირთვა: 50% & more", TextStyle::Body, Rgb{255, 0, 0});
            space(12);
            row("error_buttons", [&reports] {
                button("დახურვა");
                if (button("შეცდომის გაგზავნა")) {
                    ++reports;
                }
            });
        }
        floating_window_end();
        central_panel_begin();
        label("panel");
        central_panel_end();
    };
    ui.settle(draw);
    const auto window = ui.item("error_window");
    ASSERT_TRUE(window);
    // (320, 240) is the middle of the 640 by 480 window.
    EXPECT_NEAR(window->center_x(), 320.0f, 1.0f);
    EXPECT_NEAR(window->center_y(), 240.0f, 1.0f);
    const auto text = ui.item("ჩამოტვირთვა: 50% & more");
    const auto close = ui.item("დახურვა");
    ASSERT_TRUE(text && close);
    EXPECT_GT(window->width, text->width);
    // The close button lies below the text by at least the 12-pixel space that separates them.
    EXPECT_GT(close->y, text->y + text->height + 12);
    // The panel drawn after the window does not cover it: the window takes the click.
    ASSERT_TRUE(ui.click("შეცდომის გაგზავნა", draw));
    EXPECT_EQ(reports, 1);
}

// The window's own backend behind the context, as background tasks reach it: a request from any
// thread wakes the event loop once and leaves the flag that the loop takes; a request after the
// window has gone does not touch the toolkit any more.
TEST(HeadlessUi, ContextCountsRepaintsFromAnyThread) {
    std::atomic<int> wakes{0};
    // The callback counts wake-ups of the event loop, which is how this test sees each request.
    auto backend = std::make_shared<NativeBackend>([&wakes] { ++wakes; });
    const GuiContext ctx(backend);
    const platform::RepaintHandle handle = ctx.repaint_handle();
    EXPECT_FALSE(backend->repaint_pending());
    std::thread worker([handle] {
        for (int i = 0; i < 3; ++i) {
            handle.request_repaint();
        }
    });
    worker.join();
    // Each of the three requests wakes the loop once.
    EXPECT_EQ(wakes.load(), 3);
    EXPECT_TRUE(backend->repaint_pending());
    // take_repaint clears the flag, so a second call returns false.
    EXPECT_TRUE(backend->take_repaint());
    EXPECT_FALSE(backend->take_repaint());

    // Timed requests of a frame: the earliest one holds.
    EXPECT_FALSE(backend->deadline());
    const auto before = NativeBackend::Clock::now();
    ctx.request_repaint_after(std::chrono::milliseconds(300));
    ctx.request_repaint_after(std::chrono::milliseconds(100));
    ctx.request_repaint_after(std::chrono::milliseconds(200));
    ASSERT_TRUE(backend->deadline());
    EXPECT_GE(*backend->deadline(), before + std::chrono::milliseconds(100));
    // The deadline lies below the 200 ms mark, which shows the 100 ms request won over the later
    // 200 ms one.
    EXPECT_LT(*backend->deadline(), before + std::chrono::milliseconds(200));
    backend->clear_deadline();
    EXPECT_FALSE(backend->deadline());

    backend->shut_down();
    handle.request_repaint();
    // After shut_down a request no longer wakes the loop, but the flag is still set.
    EXPECT_EQ(wakes.load(), 3);
    EXPECT_TRUE(backend->take_repaint());
}

TEST(GuiStateFile, FollowsTheDataFolderRules) {
    // The process environment is changed for good here, so later tests in the same process see
    // these values.
    setenv("HOME", "/home/tester", 1);
    setenv("XDG_DATA_HOME", "/data/xdg", 1);
    EXPECT_EQ(gui_state_file("ZelvoraDownloader"), "/data/xdg/ZelvoraDownloader/gui-state.ini");
    // A relative XDG_DATA_HOME is ignored, and the path falls back to HOME/.local/share, just as
    // when the variable is unset.
    setenv("XDG_DATA_HOME", "relative/dir", 1);
    EXPECT_EQ(gui_state_file("ZelvoraDownloader"),
              "/home/tester/.local/share/ZelvoraDownloader/gui-state.ini");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(gui_state_file("ZelvoraDownloader"),
              "/home/tester/.local/share/ZelvoraDownloader/gui-state.ini");
}

// The geometry comes back at the next start; a state that cannot be saved is logged and lost.
TEST(WindowStateFile, KeepsTheGeometryAcrossStartsAndLogsAFailedSave) {
    test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::filesystem::path file = dir / "ZelvoraDownloader" / "gui-state.ini";
    // A negative position is stored too, and the last field is set to true.
    const WindowGeometry live{std::pair{-40, 25}, std::pair{900, 700}, true};
    {
        HeadlessUi ui;
        WindowStateFile state(file);
        EXPECT_EQ(state.saved(), WindowGeometry{});
        state.follow(live);
        auto saved = state.save();
        ASSERT_TRUE(saved.has_value()) << saved.error().text;
    }
    // Saving leaves only the state file in the folder.
    EXPECT_EQ(test::folder_names(dir / "ZelvoraDownloader"),
              std::vector<std::string>{"gui-state.ini"});
    {
        HeadlessUi ui;
        // A new WindowStateFile in a new UI reads back exactly the geometry saved before.
        EXPECT_EQ(WindowStateFile(file).saved(), live);
    }

    // A plain file stands where the folder must go, so the save cannot create the folder and
    // fails.
    test::write_whole_file(dir / "blocked", "a file where the folder would go");
    const std::filesystem::path blocked = dir / "blocked" / "gui-state.ini";
    HeadlessUi ui;
    WindowStateFile state(blocked);
    state.follow(live);
    test::LogCapture capture;
    ASSERT_FALSE(state.save().has_value());
    const auto warned = test::messages_starting(capture, log::target::ROOT,
                                                "window state not saved to " + blocked.string());
    // The failed save logs one warning with this prefix, not more.
    EXPECT_EQ(warned.size(), 1u);
    EXPECT_EQ(test::level_of(capture, warned.front()), log::Level::Warn);
}

// The shipped program leaves the registry off: nothing is recorded, not even under its lock.
TEST(ItemRegistry, RecordsOnlyWhileSwitchedOn) {
    HeadlessUi ui;  // the harness switches it on
    const auto draw = [](GuiContext&) {
        central_panel_begin();
        button("Counted");
        central_panel_end();
    };
    ui.frame(draw);
    ASSERT_TRUE(ItemRegistry::find("Counted"));

    // With recording off a frame records nothing, and items found before are no longer found.
    ItemRegistry::set_recording(false);
    ui.frame(draw);
    EXPECT_FALSE(ItemRegistry::find("Counted"));
    EXPECT_TRUE(ItemRegistry::items().empty());

    // Switching recording back on records again from the next frame.
    ItemRegistry::set_recording(true);
    ui.frame(draw);
    EXPECT_TRUE(ItemRegistry::find("Counted"));
}

}  // namespace
}  // namespace zelvora::gui
