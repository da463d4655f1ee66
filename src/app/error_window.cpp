#include "app/error_window.hpp"

#include <fmt/format.h>

#include "app/palette.hpp"
#include "platform/gui/launcher.hpp"
#include "platform/gui/widgets.hpp"

namespace zelvora::app {

namespace {

constexpr std::string_view BUG_REPORT_SUBJECT = "Zelvora Downloader - Bug Report";

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

void draw_error_window(const std::string& error_text, const UiTexts& texts,
                       std::optional<std::string>& error) {
    gui::space(8);
    gui::label(error_text, gui::TextStyle::Body, ERROR_RED);
    gui::space(12);
    draw_error_buttons(error_text, texts, error);
}

void draw_error_buttons(const std::string& error_text, const UiTexts& texts,
                        std::optional<std::string>& error) {
    gui::row("error_buttons", [&] {
        const bool close = gui::button(texts.close_button);
        const bool report = gui::button(texts.report_bug_button);
        if (close) {
            error.reset();
        } else if (report) {
            gui::open_url(bug_report_link(error_text));
        }
    });
}

std::string url_query_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0x0F]);
        }
    }
    return out;
}

std::string bug_report_body(std::string_view error_text) {
    return fmt::format("Application: ZelvoraDownloader v{}\n\nError:\n{}", APP_VERSION, error_text);
}

std::string bug_report_link(std::string_view error_text) {
    return fmt::format("mailto:{}?subject={}&body={}", ZELVORA_SUPPORT_ADDRESS,
                       url_query_encode(BUG_REPORT_SUBJECT),
                       url_query_encode(bug_report_body(error_text)));
}

}  // namespace zelvora::app
