#include "platform/gui/folder_dialog.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/runtime.hpp"

namespace zelvora::gui {

namespace {

// The answer of one pick, filled on the GTK thread and waited for on the caller's.
struct PickState {
    std::mutex mutex;
    std::optional<std::optional<std::filesystem::path>> answer;
    platform::WakeList waiters;

    void deliver(std::optional<std::filesystem::path> folder) {
        {
            std::lock_guard lock(mutex);
            answer.emplace(std::move(folder));
        }
        waiters.wake_all();
    }
};

class AnsweredEvent final : public platform::Event {
  public:
    explicit AnsweredEvent(std::shared_ptr<PickState> state) : state_(std::move(state)) {}
    ~AnsweredEvent() override { unsubscribe(); }
    bool ready() override {
        std::lock_guard lock(state_->mutex);
        return state_->answer.has_value();
    }
    void subscribe(const std::shared_ptr<platform::Waker>& waker) override {
        key_ = state_->waiters.add(waker);
    }
    void unsubscribe() override {
        if (key_ != 0) {
            state_->waiters.remove(key_);
            key_ = 0;
        }
    }

  private:
    std::shared_ptr<PickState> state_;
    uint64_t key_ = 0;
};

struct PickRequest {
    std::string start;
    std::shared_ptr<PickState> state;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PickRequest> request(static_cast<PickRequest*>(data));
    std::optional<std::filesystem::path> folder;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            folder.emplace(name);
            g_free(name);
        }
    }
    g_object_unref(dialog);
    request->state->deliver(std::move(folder));
}

// Runs on the GTK thread. The dialog is shown without a nested main loop; its response signal
// delivers the answer.
gboolean show_dialog(gpointer data) {
    auto* request = static_cast<PickRequest*>(data);
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    if (!request->start.empty()) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(native), request->start.c_str());
    }
    g_signal_connect(native, "response", G_CALLBACK(on_response), request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    return G_SOURCE_REMOVE;
}

class GtkThread {
  public:
    static GtkThread& instance() {
        // Never destroyed: the thread lives as long as the process.
        static GtkThread* thread = new GtkThread();
        return *thread;
    }

    // False when GTK could not be initialised (no display).
    bool available() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return state_ != State::Starting; });
        return state_ == State::Ready;
    }

  private:
    enum class State { Starting, Ready, NoDisplay };

    GtkThread() {
        std::thread([this] { run(); }).detach();
    }

    void run() {
        // GTK would otherwise call setlocale() for the whole process from this thread.
        gtk_disable_setlocale();
        const bool ok = gtk_init_check(nullptr, nullptr);
        if (ok) {
            // Owning the default context from here on makes every g_main_context_invoke() from
            // another thread queue its call to this thread instead of running it in place.
            g_main_context_acquire(g_main_context_default());
        }
        {
            std::lock_guard lock(mutex_);
            state_ = ok ? State::Ready : State::NoDisplay;
        }
        cv_.notify_all();
        if (!ok) {
            return;
        }
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(loop);
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    State state_ = State::Starting;
};

}  // namespace

std::optional<std::filesystem::path> pick_folder(std::filesystem::path start) {
    if (!GtkThread::instance().available()) {
        return std::nullopt;
    }
    auto state = std::make_shared<PickState>();
    auto* request = new PickRequest{start.string(), state};
    g_main_context_invoke(nullptr, show_dialog, request);
    AnsweredEvent answered(state);
    platform::wait_first({&answered});
    std::lock_guard lock(state->mutex);
    // The outer optional only says that the dialog answered; the inner one is the answer, and is
    // empty when the dialog was dismissed.
    return std::move(*state->answer);
}

}  // namespace zelvora::gui
