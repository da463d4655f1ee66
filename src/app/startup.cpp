#include "app/startup.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <system_error>

#include "app/actions.hpp"
#include "app/app.hpp"
#include "app/catalogue_task.hpp"
#include "app/confirm.hpp"
#include "app/texts.hpp"
#include "platform/file.hpp"
#include "platform/gui/folder_dialog.hpp"
#include "platform/gui/ico.hpp"
#include "platform/gui/launcher.hpp"
#include "platform/gui/widgets.hpp"
#include "platform/log.hpp"

namespace zelvora::app {

namespace {

constexpr int FATAL_EXIT = 101;

// The 33 letters of the modern Georgian alphabet: the Georgian font role is there for them, and a
// file that lacks them (fontconfig answers `:lang=ka` with its best match, Georgian or not) is
// not taken.
constexpr std::u32string_view GEORGIAN_LETTERS =
    U"\u10D0\u10D1\u10D2\u10D3\u10D4\u10D5\u10D6\u10D7\u10D8\u10D9\u10DA\u10DB\u10DC\u10DD"
    U"\u10DE\u10DF\u10E0\u10E1\u10E2\u10E3\u10E4\u10E5\u10E6\u10E7\u10E8\u10E9\u10EA\u10EB"
    U"\u10EC\u10ED\u10EE\u10EF\u10F0";

// Texts that the window shows outside the two text tables, and every icon.
constexpr std::string_view FIXED_TEXTS[] = {
    "Retrying (attempt 0123456789)… s",
    "Assembling…",
    "B KB MB GB KB/s MB/s --:-- % / bytes ( ) . :",
    "EN KA",
    "—",
    "📦 ● ℹ ⚙ 📊 📶 ⏱ 🕐 📁",
    "○ 🔵 🟡 🔄 🔍 🔧 ✅ ❌ ⛔ ✓",
    "⚠ ✕ ◀ ▶ ⏸ ⬇ ↺",
    CONFIRM_CANCEL_TITLE,
    CONFIRM_CANCEL_QUESTION,
    CONFIRM_CANCEL_NOTE,
    CONFIRM_CANCEL_YES,
    CONFIRM_CANCEL_KEEP,
    NO_CDN_URI_MESSAGE,
    NO_USABLE_FILE_NAME_MESSAGE,
    APP_VERSION,
};

void register_texts(const UiTexts& texts) {
    for (const auto member : UI_TEXT_FIELDS) {
        gui::add_glyph_text(texts.*member);
    }
}

[[noreturn]] void fatal(const std::string& message) {
    std::fputs(message.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::exit(FATAL_EXIT);
}

gui::WindowOptions window_options(gui::Icon icon) {
    gui::WindowOptions options;
    // English whatever the language chosen later: the title is set once.
    options.title = std::string(ui_texts(Language::En).app_title);
    options.inner_width = 640;
    options.inner_height = 480;
    options.min_width = 480;
    options.min_height = 380;
    options.resizable = true;
    options.icon = std::move(icon);
    return options;
}

}  // namespace

void DownloaderGuiApp::update(gui::GuiContext&) {
    app::update(state_);
}

AppContext app_context(const gui::GuiContext& ctx) {
    return AppContext{ctx.repaint_handle(),
                      [ctx](std::chrono::milliseconds delay) { ctx.request_repaint_after(delay); }};
}

gui::FontDefinitions program_font_definitions(const gui::SystemFontPaths& paths) {
    gui::FontDefinitions defs = gui::default_font_definitions();
    auto& proportional = defs.family(gui::FontFamily::Proportional);
    std::size_t placed = 0;
    if (auto data = gui::read_font_file("SegoeUI", paths.segoe_ui)) {
        defs.font_data.insert_or_assign("SegoeUI", std::move(*data));
        proportional.insert(proportional.begin(), "SegoeUI");
        ++placed;
    }
    if (auto data = gui::read_font_file("Sylfaen", paths.sylfaen, GEORGIAN_LETTERS)) {
        defs.font_data.insert_or_assign("Sylfaen", std::move(*data));
        proportional.insert(proportional.begin() + static_cast<std::ptrdiff_t>(placed), "Sylfaen");
    }
    defs.font_data.insert_or_assign("NotoSans", gui::builtin_noto_sans());
    proportional.emplace_back("NotoSans");
    return defs;
}

void register_program_glyphs() {
    register_texts(ui_texts(Language::En));
    register_texts(ui_texts(Language::Ka));
    for (const auto& names : PRODUCT_NAMES) {
        for (const std::string_view name : names) {
            gui::add_glyph_text(name);
        }
    }
    for (const std::string_view text : FIXED_TEXTS) {
        gui::add_glyph_text(text);
    }
}

std::filesystem::path default_save_dir(const std::optional<std::filesystem::path>& executable) {
    // A path without a parent: the empty one, or a root alone.
    if (!executable || executable->empty() ||
        (executable->has_root_path() && executable->relative_path().empty())) {
        return ".";
    }
    return executable->parent_path();
}

std::optional<std::filesystem::path> executable_path() {
    return platform::executable_path();
}

std::unique_ptr<gui::App> create_app(gui::CreationContext& creation,
                                     platform::RuntimeHandle runtime) {
    creation.install_fonts(program_font_definitions(gui::system_font_paths()));
    register_program_glyphs();

    auto [tx, rx] = platform::bounded_channel<api::CatalogueResult>(1);
    const gui::GuiContext& ctx = creation.gui_context();
    // Unwatched: the task's only way back is the channel and its repaint request.
    (void)runtime.spawn([tx = std::move(tx), repaint = ctx.repaint_handle()]() mutable {
        catalogue_fetch_task(std::move(tx), std::move(repaint));
    });

    DownloaderApp state;
    state.runtime = std::move(runtime);
    state.save_dir = default_save_dir(executable_path());
    state.catalogue_rx = std::move(rx);
    state.ctx = app_context(ctx);
    return std::make_unique<DownloaderGuiApp>(std::move(state));
}

int run_program() {
    // Before any thread exists, so that every thread inherits it: a write to a pipe whose reader
    // has gone (standard error, a connection) fails with EPIPE instead of ending the program.
    std::signal(SIGPIPE, SIG_IGN);
#ifdef ZELVORA_UI_TRACE
    gui::ItemRegistry::set_trace(true);
#endif
    const log::Level level = log::level_from_env();
    if (auto installed = log::init_logger(level); !installed) {
        fatal(fmt::format("failed to init logger: {}", installed.error()));
    }

    auto built = platform::Runtime::build();
    if (!built) {
        fatal(fmt::format("failed to build the async runtime: {}", built.error()));
    }
    std::unique_ptr<platform::Runtime> runtime = std::move(*built);
    const platform::RuntimeHandle handle = runtime->handle();

    auto icon = gui::decode_ico(gui::builtin_app_ico());
    if (!icon) {
        runtime.reset();
        fatal("failed to load app.ico window icon");
    }
    log::info(log::target::ROOT, "window icon loaded from app.ico");

    auto ran = gui::run_native(
        APP_NAME, window_options(std::move(*icon)),
        [handle](gui::CreationContext& creation) { return create_app(creation, handle); });
    if (!ran) {
        runtime.reset();
        fatal(fmt::format("failed to start the GUI: {}", ran.error()));
    }
    // Shuts the runtime down: running blocking jobs (an assembly, a digest) are waited for.
    runtime.reset();
    // No thread of the program may run on while `main` returns and the process's static
    // destructors and library clean-up run.
    gui::stop_folder_dialog();
    gui::stop_waiting_for_launched();
    return 0;
}

}  // namespace zelvora::app
