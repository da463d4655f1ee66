#pragma once
// Header, loading view, product, file-information and controls cards, saved-to row.
#include <string>

#include "app/app_state.hpp"
#include "app/texts.hpp"

namespace zelvora::app {

// The icon (size 16, monospace family) and the strong blue title, drawn into the current row.
void draw_card_header(std::string_view icon, std::string_view title);
// The same as a row of its own, for cards whose header stands alone.
void draw_card_header_row(std::string_view icon, std::string_view title);

void draw_header_card(const UiTexts& texts, Language& language);
void draw_loading_view(const UiTexts& texts);
void draw_product_card(DownloaderApp& app, std::string_view select_product,
                       std::string_view choose_product);
void draw_file_info_card(const UiTexts& texts, const DownloaderApp& app);
void draw_controls_card(const UiTexts& texts, DownloaderApp& app, bool download_active);
void draw_saved_to_row(const UiTexts& texts, const std::string& saved_path);

}  // namespace zelvora::app
