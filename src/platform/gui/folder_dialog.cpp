#include "platform/gui/folder_dialog.hpp"

#include <gtk/gtk.h>
#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Seen in the system's list of the process's threads.
constexpr const char* THREAD_NAME = "zelvora-gtk";

struct PickRequest {
    std::string start;
    std::shared_ptr<PickState> state;
};

// The dialogs on screen, so that the end of the GTK thread can answer them, and whether that end
// has come. Touched on the GTK thread only.
std::vector<GtkNativeDialog*> open_dialogs;
bool loop_ending = false;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PickRequest> request(static_cast<PickRequest*>(data));
    std::optional<std::filesystem::path> folder;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            folder.emplace(name);
            g_free(name);
        }
    }
    std::erase(open_dialogs, dialog);
    g_object_unref(dialog);
    request->state->deliver(std::move(folder));
}

// Runs on the GTK thread. The dialog is shown without a nested main loop; its response signal
// delivers the answer.
gboolean show_dialog(gpointer data) {
    auto* request = static_cast<PickRequest*>(data);
    if (loop_ending) {
        // Queued before the end but run after it: nothing may stay open once the loop is gone.
        std::unique_ptr<PickRequest> owned(request);
        owned->state->deliver(std::nullopt);
        return G_SOURCE_REMOVE;
    }
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    if (!request->start.empty()) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(native), request->start.c_str());
    }
    g_signal_connect(native, "response", G_CALLBACK(on_response), request);
    open_dialogs.push_back(GTK_NATIVE_DIALOG(native));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    return G_SOURCE_REMOVE;
}

// Runs on the GTK thread: the dialogs still open are dismissed, then the loop ends.
gboolean end_loop(gpointer data) {
    loop_ending = true;
    while (!open_dialogs.empty()) {
        GtkNativeDialog* dialog = open_dialogs.back();
        // Hiding aborts the dialog without a response of its own, so it is given one.
        gtk_native_dialog_hide(dialog);
        g_signal_emit_by_name(dialog, "response", GTK_RESPONSE_CANCEL);
    }
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
}

// GTK runs on this one thread from the first pick until `stop`, which joins it: a thread left
// running would go on past the end of `main`, while the process tears down what it uses.
class GtkThread {
  public:
    // The thread, started at the first call; none once stopped.
    static GtkThread* instance() {
        std::lock_guard lock(instance_mutex());
        if (stopped()) {
            return nullptr;
        }
        if (thread() == nullptr) {
            // Never destroyed: a pick may still hold it while the process ends.
            thread() = new GtkThread();
        }
        return thread();
    }

    static void stop() {
        GtkThread* t = nullptr;
        {
            std::lock_guard lock(instance_mutex());
            stopped() = true;
            t = thread();
        }
        if (t != nullptr) {
            t->end();
        }
    }

    // Hands the request to the GTK thread; false once its end has begun.
    bool submit(PickRequest* request) {
        std::lock_guard lock(mutex_);
        if (ending_) {
            return false;
        }
        g_main_context_invoke(nullptr, show_dialog, request);
        return true;
    }

    // False when GTK could not be initialised (no display).
    bool available() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return state_ != State::Starting; });
        return state_ == State::Ready;
    }

  private:
    enum class State { Starting, Ready, NoDisplay };

    static std::mutex& instance_mutex() {
        static std::mutex m;
        return m;
    }
    static GtkThread*& thread() {
        static GtkThread* t = nullptr;
        return t;
    }
    static bool& stopped() {
        static bool s = false;
        return s;
    }

    GtkThread() : thread_([this] { run(); }) {}

    void end() {
        if (available()) {
            // Queued to the GTK thread, which owns the default context; it runs once the loop
            // does, so an end that comes before the loop runs is not lost. No request follows
            // it: once the thread has released the context, an invoke would run in place.
            std::lock_guard lock(mutex_);
            ending_ = true;
            g_main_context_invoke(nullptr, end_loop, loop_);
        }
        thread_.join();
    }

    void run() {
        pthread_setname_np(pthread_self(), THREAD_NAME);
        // GTK would otherwise call setlocale() for the whole process from this thread.
        gtk_disable_setlocale();
        const bool ok = gtk_init_check(nullptr, nullptr);
        if (ok) {
            // Owning the default context from here on makes every g_main_context_invoke() from
            // another thread queue its call to this thread instead of running it in place.
            g_main_context_acquire(g_main_context_default());
            loop_ = g_main_loop_new(nullptr, FALSE);
        }
        {
            std::lock_guard lock(mutex_);
            state_ = ok ? State::Ready : State::NoDisplay;
        }
        cv_.notify_all();
        if (!ok) {
            return;
        }
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        g_main_context_release(g_main_context_default());
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    State state_ = State::Starting;
    bool ending_ = false;
    GMainLoop* loop_ = nullptr;  // written before Ready is announced, then only read
    std::thread thread_;
};

}  // namespace

std::optional<std::filesystem::path> pick_folder(std::filesystem::path start) {
    GtkThread* gtk = GtkThread::instance();
    if (gtk == nullptr || !gtk->available()) {
        return std::nullopt;
    }
    auto state = std::make_shared<PickState>();
    auto request = std::make_unique<PickRequest>(PickRequest{start.string(), state});
    if (!gtk->submit(request.get())) {
        return std::nullopt;
    }
    (void)request.release();  // the GTK thread owns it from here on
    AnsweredEvent answered(state);
    platform::wait_first({&answered});
    std::lock_guard lock(state->mutex);
    // The outer optional only says that the dialog answered; the inner one is the answer, and is
    // empty when the dialog was dismissed.
    return std::move(*state->answer);
}

void stop_folder_dialog() {
    GtkThread::stop();
}

}  // namespace zelvora::gui
