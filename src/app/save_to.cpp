#include "app/save_to.hpp"

#include <mutex>

#include "platform/gui/folder_dialog.hpp"
#include "platform/gui/widgets.hpp"
#include "platform/utf8.hpp"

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

}  // namespace

std::string path_display_text(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    std::string out;
    out.reserve(bytes.size());
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const platform::Utf8Char c = platform::decode_utf8(rest);
        if (c.valid) {
            out.append(rest.substr(0, c.length));
        } else {
            out += "\uFFFD";
        }
        rest.remove_prefix(c.length);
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
                [start = app.save_dir, tx = std::move(tx), repaint = app.ctx.repaint]() mutable {
                    pick_folder_task(std::move(start), std::move(tx), std::move(repaint));
                });
        }
    });
}

void pick_folder_task(std::filesystem::path start_dir, platform::Sender<std::filesystem::path> tx,
                      platform::RepaintHandle repaint) {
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
    repaint.request_repaint();
}

}  // namespace zelvora::app
