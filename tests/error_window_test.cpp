// The Error window and the bug report: the mailto link, its encoding and the launch of the link.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "app/error_window.hpp"
#include "platform/gui/widgets.hpp"
#include "support/actions_fixture.hpp"
#include "support/headless_ui.hpp"
#include "support/wait_until.hpp"

namespace zelvora::app {
namespace {

namespace fs = std::filesystem;
using downloader::DownloadPhase;
using downloader::DownloadStatus;
using downloader::PhaseKind;
using namespace std::chrono_literals;

using test::ActionsTest;
using test::FakeDownload;
using test::PATIENCE;
using test::touch;
using test::wait_until;

TEST(BugReport, QueryEncodingTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {" ", "%20"},
        {"\n", "%0A"},
        {":", "%3A"},
        {"&", "%26"},
        {"&=?#%+", "%26%3D%3F%23%25%2B"},
        {"/", "%2F"},
        {"ü", "%C3%BC"},
        {"შეცდომა", "%E1%83%A8%E1%83%94%E1%83%AA%E1%83%93%E1%83%9D%E1%83%9B%E1%83%90"},
        {std::string("\x00\xff", 2), "%00%FF"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(url_query_encode(in), out) << in;
    }
}

TEST(BugReport, BodyAndLink) {
    EXPECT_EQ(bug_report_body("Hash mismatch"),
              "Application: ZelvoraDownloader v3.0.10\n\nError:\nHash mismatch");
    EXPECT_EQ(bug_report_body(""), "Application: ZelvoraDownloader v3.0.10\n\nError:\n");
    EXPECT_EQ(bug_report_link("a&b"),
              std::string("mailto:") + ZELVORA_SUPPORT_ADDRESS +
                  "?subject=Zelvora%20Downloader%20-%20Bug%20Report"
                  "&body=Application%3A%20ZelvoraDownloader%20v3.0.10%0A%0AError%3A%0Aa%26b");
}

class ErrorWindowTest : public ActionsTest {
  protected:
    test::HeadlessUi::Draw draw() {
        return [this](gui::GuiContext&) {
            if (!app.error) {
                return;
            }
            const std::string text = *app.error;
            if (gui::floating_window_begin("error", texts().error_title)) {
                draw_error_window(text, texts(), app.error);
            }
            gui::floating_window_end();
        };
    }
};

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(ErrorWindowTest, ReportBugOpensTheLinkAndCloseClears) {
    // A stand-in for the desktop's launcher that writes down its arguments and its ignored
    // signals, then stays until the test lets it go, as a mail program in the foreground would.
    const fs::path bin = dir / "bin";
    fs::create_directory(bin);
    const fs::path got = dir / "link.txt";
    const fs::path release = dir / "release";
    const fs::path exited = dir / "exited";
    {
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\n"
               << "cd '" << dir.string() << "'\n"
               << "grep '^SigIgn:' /proc/self/status > sigign\n"
               << "printf '%s' \"$#\" > argc\n"
               << "printf '%s' \"$$\" > pid\n"
               << "printf '%s' \"$1\" > link.tmp && mv link.tmp link.txt\n"
               << "i=0; while [ ! -e release ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
               << ": > exited\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    // As in the program, which ignores it for its own writes.
    const auto old_sigpipe = std::signal(SIGPIPE, SIG_IGN);

    app.language = Language::Ka;
    app.error = "ჩამოტვირთვა: 50% & more";
    ui.settle(draw());
    const auto text = ui.item(*app.error);
    ASSERT_TRUE(text);
    const auto close = ui.item(texts().close_button);
    const auto report = ui.item(texts().report_bug_button);
    ASSERT_TRUE(close && report);
    EXPECT_LT(text->y, close->y);
    EXPECT_FLOAT_EQ(close->y, report->y);
    EXPECT_LT(close->x, report->x);

    ASSERT_TRUE(ui.click(texts().report_bug_button, draw()));
    ::setenv("PATH", old_path.c_str(), 1);
    std::signal(SIGPIPE, old_sigpipe);
    // The frames went on while the launcher still runs.
    EXPECT_FALSE(fs::exists(exited));
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(got); }));
    EXPECT_EQ(read_text(got), bug_report_link("ჩამოტვირთვა: 50% & more"));
    EXPECT_EQ(read_text(dir / "argc"), "1");
    // SIGPIPE (signal 13, bit 12 of the mask) is back at its default in the launcher.
    const std::string sigign = read_text(dir / "sigign");
    ASSERT_GE(sigign.size(), 9U);
    const unsigned long long ignored =
        std::stoull(sigign.substr(sigign.find(':') + 1), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0ULL) << sigign;

    // Let it go: it is reaped, so no zombie is left behind.
    const std::string pid = read_text(dir / "pid");
    ASSERT_FALSE(pid.empty());
    std::ofstream{release};
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists("/proc/" + pid); }));
    EXPECT_TRUE(fs::exists(exited));
    EXPECT_EQ(app.error, "ჩამოტვირთვა: 50% & more");

    ASSERT_TRUE(ui.click(texts().close_button, draw()));
    EXPECT_FALSE(app.error);
    ui.frame(draw());
    EXPECT_FALSE(ui.item(texts().close_button));
}

}  // namespace
}  // namespace zelvora::app
