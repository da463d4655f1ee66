#pragma once
// The application's tests of the control row, the save-to row, the cancel confirmation and the
// Error window: one DownloaderApp saving into a scratch folder, its rows drawn where the program
// draws them.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "api/product.hpp"
#include "api/zelvora_download.hpp"
#include "app/actions.hpp"
#include "app/app_state.hpp"
#include "app/save_to.hpp"
#include "app/texts.hpp"
#include "platform/gui/item_registry.hpp"
#include "platform/gui/widgets.hpp"
#include "support/app_fixture.hpp"
#include "support/headless_ui.hpp"
#include "support/temp_dir.hpp"

namespace zelvora::test {

inline api::ZelvoraDownload record_for(api::Product product, std::string filename,
                                       std::optional<std::string> uri) {
    return product_record(product, std::move(filename), 1000, "3.0.10", std::move(uri));
}

// The rows are drawn where the program draws them: in the full-window panel.
template <class Body>
void in_panel(Body&& body) {
    gui::central_panel_begin();
    body();
    gui::central_panel_end();
}

// Texts of the control row's buttons, in both languages.
inline std::vector<std::string> row_buttons(const app::UiTexts& t) {
    return {std::string(t.download_button), std::string(t.pause_button),
            std::string(t.resume_button),   std::string(t.cancel_button),
            std::string(t.restart_button),  std::string(t.status_verifying)};
}

class ActionsTest : public AppFixture {
  protected:
    void SetUp() override {
        AppFixture::SetUp();
        app.ctx = app::AppContext{
            ui.context().repaint_handle(),
            [this](std::chrono::milliseconds d) { ui.backend().request_repaint_after(d); }};
        dir = scratch_.path();
        app.save_dir = dir;
    }

    void TearDown() override {
        app::set_folder_picker({});
        if (app.download) {
            app.download->cancel();
        }
        app.download.reset();
        app.folder_rx.reset();
        AppFixture::TearDown();
    }

    const app::UiTexts& texts() const { return app::ui_texts(app.language); }

    void draw_row(std::optional<app::Instant> now = std::nullopt) {
        ui.frame([&](gui::GuiContext&) {
            in_panel([&] {
                if (now) {
                    app::draw_control_buttons(app, texts(), *now);
                } else {
                    app::draw_control_buttons(app, texts());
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
        return ui.click(id, [&](gui::GuiContext&) {
            in_panel([&] { app::draw_control_buttons(app, texts()); });
        });
    }

    void select_with_record(std::string filename, std::optional<std::string> uri) {
        app.products = {record_for(api::Product::Pallix, std::move(filename), std::move(uri))};
        app.selected_product = api::Product::Pallix;
    }

    std::filesystem::path dir;

  private:
    TempDir scratch_{"actions"};
};

}  // namespace zelvora::test
