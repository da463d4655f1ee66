#include "platform/log.hpp"

#include "platform/ascii.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

namespace zelvora::log {

namespace {

constexpr int64_t UNIX_EPOCH_TICKS = 116'444'736'000'000'000;

std::atomic<bool> installed{false};
std::atomic<int> configured_level{0};

std::atomic<detail::RecordObserver> observer{nullptr};

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::Error:
            return spdlog::level::err;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Info:
            return spdlog::level::info;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Off:
            break;
    }
    return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::err:
        case spdlog::level::critical:
            return Level::Error;
        case spdlog::level::warn:
            return Level::Warn;
        case spdlog::level::info:
            return Level::Info;
        case spdlog::level::debug:
            return Level::Debug;
        case spdlog::level::trace:
            return Level::Trace;
        default:
            return Level::Off;
    }
}

class LineFormatter final : public spdlog::formatter {
  public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        std::string line =
            format_log_line(from_spdlog(msg.level),
                            std::string_view(msg.payload.data(), msg.payload.size()), msg.time);
        line.push_back('\n');
        dest.append(line.data(), line.data() + line.size());
    }
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>();
    }
};

// spdlog's own stderr sink drops write errors unseen; this one reports them.
class StderrLineSink final : public spdlog::sinks::base_sink<std::mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        write_line(stderr, std::string_view(line.data(), line.size()));
    }
    void flush_() override { std::fflush(stderr); }
};

bool write_whole(std::FILE* stream, std::string_view text) {
    std::clearerr(stream);
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
           std::fflush(stream) == 0;
}

std::shared_ptr<StderrLineSink>& shared_sink() {
    static std::shared_ptr<StderrLineSink> sink;
    return sink;
}

// One logger per target, all writing to the one stderr sink.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
    std::string name(target);
    if (auto l = spdlog::get(name)) {
        return l;
    }
    static std::mutex m;
    std::lock_guard lock(m);
    if (auto l = spdlog::get(name)) {
        return l;
    }
    auto l = std::make_shared<spdlog::logger>(name, shared_sink());
    l->set_level(spdlog::level::trace);
    l->set_error_handler([](const std::string& err) {
        static std::atomic<bool> reported{false};
        if (!reported.exchange(true)) {
            std::fprintf(stderr, "log write failed: %s\n", err.c_str());
        }
    });
    spdlog::register_logger(l);
    return l;
}

}  // namespace

std::atomic<int> detail::max_level{0};

Level level_from_value(std::optional<std::string_view> value) {
    if (!value) {
        return Level::Debug;
    }
    auto eq = [&](std::string_view word) { return platform::ascii::iequals(*value, word); };
    if (eq("off"))
        return Level::Off;
    if (eq("error"))
        return Level::Error;
    if (eq("warn"))
        return Level::Warn;
    if (eq("info"))
        return Level::Info;
    if (eq("debug"))
        return Level::Debug;
    if (eq("trace"))
        return Level::Trace;
    return Level::Debug;
}

Level level_from_env() {
    const char* v = std::getenv(LEVEL_VARIABLE);
    return level_from_value(v ? std::optional<std::string_view>(v) : std::nullopt);
}

std::expected<void, std::string> init_logger(Level configured) {
    if (installed.exchange(true)) {
        return std::unexpected(std::string("a logger is already installed"));
    }
    auto sink = std::make_shared<StderrLineSink>();
    sink->set_formatter(std::make_unique<LineFormatter>());
    shared_sink() = sink;
    configured_level.store(static_cast<int>(configured));
    int cap =
        observer.load() != nullptr ? static_cast<int>(Level::Trace) : static_cast<int>(configured);
    detail::max_level.store(cap);
    return {};
}

bool target_enabled(std::string_view t) {
    if (!t.starts_with(target::ROOT)) {
        return false;
    }
    auto rest = t.substr(target::ROOT.size());
    return rest.empty() || rest.starts_with("::");
}

std::string time_field(int64_t ticks) {
    if (ticks < UNIX_EPOCH_TICKS) {
        return "0.000";
    }
    int64_t since = ticks - UNIX_EPOCH_TICKS;
    int64_t secs = since / 10'000'000;
    int64_t frac_ticks = since % 10'000'000;
    double value = static_cast<double>(secs) + static_cast<double>(frac_ticks * 100) / 1e9;
    return fmt::format("{:.3f}", value);
}

int64_t ticks_since_1601(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return ns / 100 + UNIX_EPOCH_TICKS;
}

std::string_view level_word(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        case Level::Off:
            break;
    }
    return "OFF";
}

std::string format_log_line(Level level, std::string_view message,
                            std::chrono::system_clock::time_point t) {
    return fmt::format("[{}] [{}] {}", time_field(ticks_since_1601(t)), level_word(level), message);
}

bool write_line(std::FILE* stream, std::string_view line) {
    flockfile(stream);
    errno = 0;
    const bool written = write_whole(stream, line);
    if (!written) {
        const int error = errno;
        const std::string report = fmt::format(
            "log write failed: {}\n",
            error != 0 ? std::generic_category().message(error) : std::string("short write"));
        (void)write_whole(stream, report);
    }
    funlockfile(stream);
    return written;
}

void detail::write(Level level, std::string_view t, std::string_view message) {
    if (auto seen = observer.load()) {
        seen(level, t, message);
    }
    if (!installed.load() || static_cast<int>(level) > configured_level.load() ||
        level == Level::Off || !target_enabled(t)) {
        return;
    }
    logger_for(t)->log(to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
}

void detail::set_record_observer(RecordObserver o) {
    observer.store(o);
    detail::max_level.store(o != nullptr ? static_cast<int>(Level::Trace)
                                         : (installed.load() ? configured_level.load() : 0));
}

}  // namespace zelvora::log
