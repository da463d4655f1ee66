#pragma once
// The progress card: the bar, the status line and the speed and time-left row.
#include <string_view>

#include "app/app_state.hpp"
#include "app/palette.hpp"
#include "app/texts.hpp"

namespace zelvora::app {

void draw_progress_card(const UiTexts& texts, const downloader::DownloadPhase& displayed,
                        DownloaderApp& app);
void draw_status_line(std::string_view icon, Rgb color, std::string_view text,
                      const DownloaderApp& app);
void draw_speed_eta_row(const UiTexts& texts, const downloader::DownloadStatus& status);

}  // namespace zelvora::app
