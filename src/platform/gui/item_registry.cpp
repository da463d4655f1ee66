/*
 * Keeps one process-wide record of the items drawn in a frame. record adds to the frame being
 * built, end_frame turns it into the last completed frame that find and items read, and
 * begin_frame discards any partial one. Each entry point takes the mutex; the recording entry
 * points read the atomic flag first and return at once when it is off.
 */
#include "platform/gui/item_registry.hpp"

#include <imgui.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "platform/ascii.hpp"

namespace zelvora::gui {

namespace {

// current is the frame being built and last the latest completed one; frames counts completed
// frames only while recording is on.
struct Registry {
    // Read without the mutex on every item: when off, recording costs one load.
    std::atomic<bool> on = false;
    std::mutex mutex;
    std::vector<ItemInfo> current;
    std::vector<ItemInfo> last;
    std::uint64_t frames = 0;
    bool trace = false;
};

// A function-local static: it is built on first use, and the language makes that initialisation
// thread-safe.
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

std::optional<ItemInfo> ItemRegistry::find(std::string_view id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& item : r.last) {
        if (item.id == id) {
            return item;
        }
    }
    return std::nullopt;
}

std::vector<ItemInfo> ItemRegistry::items() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.last;
}

std::uint64_t ItemRegistry::frames() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.frames;
}

// Switching off clears both frames but keeps the frame count.
void ItemRegistry::set_recording(bool on) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.on = on;
    if (!on) {
        r.current.clear();
        r.last.clear();
    }
}

bool ItemRegistry::recording() {
    return registry().on.load(std::memory_order_relaxed);
}

// Switching the trace off leaves recording as it was.
void ItemRegistry::set_trace(bool on) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.trace = on;
    if (on) {
        r.on = true;
    }
}

void ItemRegistry::begin_frame() {
    if (!recording()) {
        return;
    }
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.current.clear();
}

void ItemRegistry::end_frame() {
    if (!recording()) {
        return;
    }
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // The swap hands last's old storage to current, which is cleared for reuse.
    r.last.swap(r.current);
    r.current.clear();
    ++r.frames;
    if (!r.trace) {
        return;
    }
    // The whole frame goes out in one write and is flushed at once.
    std::string out;
    for (const auto& item : r.last) {
        out += fmt::format(
            "ui-item frame={} id=\"{}\" x={:.0f} y={:.0f} w={:.0f} h={:.0f} enabled={} "
            "text=\"{}\"\n",
            r.frames, platform::ascii::escape_in_quotes(item.id), item.x, item.y, item.width,
            item.height, item.enabled ? 1 : 0, platform::ascii::escape_in_quotes(item.text));
    }
    out += fmt::format("ui-frame {} items={}\n", r.frames, r.last.size());
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

void ItemRegistry::record(ItemInfo item) {
    if (!recording()) {
        return;
    }
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.current.push_back(std::move(item));
}

void ItemRegistry::record_last_item(std::string_view id, std::string_view text, bool enabled) {
    if (!recording()) {
        return;
    }
    // Reads the toolkit's last item, so this call must follow that item's drawing in the same
    // frame.
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 size = ImGui::GetItemRectSize();
    record({std::string(id), min.x, min.y, size.x, size.y, enabled, std::string(text)});
}

}  // namespace zelvora::gui
