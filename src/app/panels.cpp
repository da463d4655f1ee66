#include "app/panels.hpp"

#include <fmt/format.h>

#include "app/actions.hpp"
#include "app/palette.hpp"
#include "app/save_to.hpp"
#include "platform/gui/widgets.hpp"

namespace zelvora::app {

namespace {

using gui::TextStyle;

constexpr float CARD_ICON_SIZE = 16;
constexpr float HEADER_ICON_SIZE = 22;
constexpr float SPINNER_SIZE = 40;
constexpr float PRODUCT_LIST_WIDTH = 320;
constexpr float METHOD_LIST_WIDTH = 220;

constexpr std::string_view PRODUCT_LIST_ID = "product_list";
constexpr std::string_view METHOD_LIST_ID = "method_list";
constexpr std::string_view FILE_INFO_GRID_ID = "file_info_grid";

constexpr double BYTES_PER_MB = 1048576.0;

void draw_header_row(const UiTexts& texts) {
    gui::label_sized("📦", HEADER_ICON_SIZE);
    gui::label(texts.app_title, TextStyle::Heading, HEADER_TITLE_BLUE);
}

void draw_language_and_version(const UiTexts& texts, Language& language) {
    gui::right_to_left([&] {
        if (gui::button(language == Language::En ? "EN" : "KA")) {
            language = language == Language::En ? Language::Ka : Language::En;
        }
        gui::vertical_separator();
        gui::label(fmt::format("{} {}", texts.version_label, APP_VERSION), TextStyle::Small,
                   GREY_TEXT);
    });
}

void draw_product_items(DownloaderApp& app) {
    for (const api::Product product : api::ALL_PRODUCTS) {
        if (gui::combo_item(product_name(app.language, product), app.selected_product == product)) {
            // Also on the entry already selected: choosing an edition always hides the last
            // saved path.
            app.selected_product = product;
            app.saved_path.reset();
        }
    }
}

void draw_product_combo(DownloaderApp& app, std::string_view choose_product, bool enabled) {
    const std::string_view preview =
        app.selected_product ? product_name(app.language, *app.selected_product) : choose_product;
    if (gui::combo_begin(PRODUCT_LIST_ID, preview, PRODUCT_LIST_WIDTH, enabled)) {
        draw_product_items(app);
        gui::combo_end();
    }
}

void draw_product_card_body(DownloaderApp& app, std::string_view select_product,
                            std::string_view choose_product, bool enabled) {
    gui::row("product_card_row", [&] {
        draw_card_header("●", select_product);
        gui::space(8);
        draw_product_combo(app, choose_product, enabled);
    });
}

void draw_file_info_rows(const UiTexts& texts, const api::ZelvoraDownload& record) {
    if (!gui::grid_begin(FILE_INFO_GRID_ID, 10, 2)) {
        return;
    }
    gui::grid_row();
    gui::grid_cell();
    gui::label(texts.file_label);
    gui::grid_cell();
    gui::label(record.filename, TextStyle::Strong);

    gui::grid_row();
    gui::grid_cell();
    gui::label(texts.size_label);
    gui::grid_cell();
    gui::label(fmt::format("{} bytes  ({:.1f} MB)", record.size,
                           static_cast<double>(record.size) / BYTES_PER_MB));

    if (!record.version.empty()) {
        gui::grid_row();
        gui::grid_cell();
        gui::label(texts.version_field_label);
        gui::grid_cell();
        gui::label(record.version);
    }
    gui::grid_end();
}

void draw_method_items(const UiTexts& texts, downloader::DownloadMethod& method) {
    using downloader::DownloadMethod;
    for (const DownloadMethod m : {DownloadMethod::Http, DownloadMethod::AzureBlobSdk}) {
        const std::string_view text =
            m == DownloadMethod::Http ? texts.method_http : texts.method_azure_blob_sdk;
        if (gui::combo_item(text, method == m) && method != m) {
            method = m;
        }
    }
}

void draw_method_combo(const UiTexts& texts, downloader::DownloadMethod& method, bool enabled) {
    const std::string_view preview = method == downloader::DownloadMethod::Http
                                         ? texts.method_http
                                         : texts.method_azure_blob_sdk;
    if (gui::combo_begin(METHOD_LIST_ID, preview, METHOD_LIST_WIDTH, enabled)) {
        draw_method_items(texts, method);
        gui::combo_end();
    }
}

void draw_method_row(const UiTexts& texts, downloader::DownloadMethod& method, bool enabled) {
    gui::right_to_left([&] {
        draw_method_combo(texts, method, enabled);
        gui::label(texts.method_label, TextStyle::Body, GREY_TEXT);
    });
}

void draw_controls_header_row(const UiTexts& texts, DownloaderApp& app, bool active) {
    gui::row("controls_header_row", [&] {
        draw_card_header("⚙", texts.status_label);
        draw_method_row(texts, app.method, !active);
    });
}

}  // namespace

// Rows do not nest: inside a row the two items join it, elsewhere they get a row of their own.
void draw_card_header(std::string_view icon, std::string_view title) {
    gui::label_sized(icon, CARD_ICON_SIZE, gui::FontFamily::Monospace);
    gui::label(title, TextStyle::Strong, CARD_TITLE_BLUE);
}

void draw_card_header_row(std::string_view icon, std::string_view title) {
    gui::row(icon, [&] { draw_card_header(icon, title); });
}

void draw_header_card(const UiTexts& texts, Language& language) {
    gui::row("header_row", [&] {
        draw_header_row(texts);
        draw_language_and_version(texts, language);
    });
}

void draw_loading_view(const UiTexts& texts) {
    gui::spinner(SPINNER_SIZE);
    gui::space(12);
    gui::label(texts.loading_products);
}

void draw_product_card(DownloaderApp& app, std::string_view select_product,
                       std::string_view choose_product) {
    const bool enabled = !download_active(displayed_phase(app));
    draw_product_card_body(app, select_product, choose_product, enabled);
}

void draw_file_info_card(const UiTexts& texts, const DownloaderApp& app) {
    draw_card_header_row("ℹ", texts.file_label);
    gui::space(2);
    const api::ZelvoraDownload* record =
        app.selected_product ? api::find_by_sku(app.products, *app.selected_product) : nullptr;
    if (record != nullptr) {
        draw_file_info_rows(texts, *record);
    } else {
        gui::label("—", TextStyle::Body, GREY_TEXT);
    }
}

void draw_controls_card(const UiTexts& texts, DownloaderApp& app, bool download_active) {
    draw_controls_header_row(texts, app, download_active);
    gui::space(6);
    draw_save_to_row(app, texts, download_active);
    gui::space(4);
    draw_control_buttons(app, texts);
}

void draw_saved_to_row(const UiTexts& texts, const std::string& saved_path) {
    gui::label(texts.saved_to_label);
    gui::label(saved_path, TextStyle::Small, SAVED_GREEN);
}

}  // namespace zelvora::app
