#include <mutex>

#include "app/actions.hpp"
#include "platform/gui/folder_dialog.hpp"
#include "platform/gui/widgets.hpp"

namespace zelvora::app {

namespace {

std::mutex picker_mutex;
FolderPicker& picker_slot() {
    static FolderPicker picker;
    return picker;
}

std::optional<std::filesystem::path> run_picker(const std::filesystem::path& start) {
    FolderPicker picker;
    {
        std::lock_guard lock(picker_mutex);
        picker = picker_slot();
    }
    if (picker) {
        return picker(start);
    }
    return gui::pick_folder(start);
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it does not start with one.
size_t valid_sequence_length(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        return 1;
    }
    size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        lo = b0 == 0xF0 ? 0x90 : 0x80;
        hi = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (s.size() < len) {
        return 0;
    }
    for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) {
            return 0;
        }
    }
    return len;
}

}  // namespace

std::string path_display_text(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    std::string out;
    out.reserve(bytes.size());
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const size_t len = valid_sequence_length(rest);
        if (len == 0) {
            out += "\uFFFD";
            rest.remove_prefix(1);
        } else {
            out.append(rest.substr(0, len));
            rest.remove_prefix(len);
        }
    }
    return out;
}

void set_folder_picker(FolderPicker picker) {
    std::lock_guard lock(picker_mutex);
    picker_slot() = std::move(picker);
}

void draw_save_to_row(DownloaderApp& app, const UiTexts& texts, bool download_active) {
    gui::row("save_to_row", [&] {
        gui::label(texts.save_to_label);
        gui::read_only_text_field("save_dir", path_display_text(app.save_dir), 280);
        const bool enabled = !app.folder_rx.has_value() && !download_active;
        if (gui::button(texts.browse_button, std::nullopt, std::nullopt, enabled)) {
            auto [tx, rx] = platform::bounded_channel<std::filesystem::path>(1);
            app.folder_rx.emplace(std::move(rx));
            app.runtime.spawn(
                [start = app.save_dir, tx = std::move(tx), ctx = app.ctx.repaint]() mutable {
                    pick_folder_task(std::move(start), std::move(tx), std::move(ctx));
                });
        }
    });
}

void pick_folder_task(std::filesystem::path start_dir, platform::Sender<std::filesystem::path> tx,
                      platform::RepaintHandle ctx) {
    std::optional<std::filesystem::path> folder = run_picker(start_dir);
    if (!folder) {
        // Dropping the sender closes the channel: the update ends the pending pick on its own
        // next frame, so no repaint is asked for.
        return;
    }
    // Only one value is ever sent, so there is always room; a receiver that is gone just makes
    // the path come back unused.
    (void)tx.send(std::move(*folder));
    tx.release();
    ctx.request_repaint();
}

}  // namespace zelvora::app
