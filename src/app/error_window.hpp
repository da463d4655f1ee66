#pragma once
// The Error window and the bug report that it offers.
#include <optional>
#include <string>
#include <string_view>

#include "app/texts.hpp"

namespace zelvora::app {

void draw_error_window(const std::string& error_text, const UiTexts& texts,
                       std::optional<std::string>& error);
void draw_error_buttons(const std::string& error_text, const UiTexts& texts,
                        std::optional<std::string>& error);
std::string url_query_encode(std::string_view text);
std::string bug_report_body(std::string_view error_text);
std::string bug_report_link(std::string_view error_text);

}  // namespace zelvora::app
