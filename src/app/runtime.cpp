#include "runtime.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "background.h"

namespace runtime {

namespace {

constexpr const char* LOG_DOMAIN = "lumetra";

[[noreturn]] void fatal(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    std::abort();
}

}  // namespace

namespace detail {

// The two queues, shared by the component and every copy of its sender.
struct Channel {
    explicit Channel(GMainContext* ctx) : context(g_main_context_ref(ctx)) {}
    ~Channel() { g_main_context_unref(context); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    template <class T>
    bool push(std::deque<T>& queue, T&& input) {
        {
            std::lock_guard lock(mutex);
            if (dead) return false;
            queue.push_back(std::move(input));
        }
        // Wakes a main loop blocked in poll so that it prepares the drain
        // again; safe from any thread. A drain without the main loop waits
        // on the condition instead.
        g_main_context_wakeup(context);
        arrived.notify_all();
        return true;
    }

    // Waits until an input is queued or the deadline passes; false then.
    bool wait_for_input(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex);
        return arrived.wait_until(lock, deadline, [&] { return !messages.empty() || !results.empty(); });
    }

    bool pending() {
        std::lock_guard lock(mutex);
        return !messages.empty() || !results.empty();
    }

    // The next input: the front of one queue, the queues taking turns while
    // both hold inputs.
    std::optional<Input> take() {
        std::lock_guard lock(mutex);
        bool from_results = results_next ? !results.empty() : messages.empty();
        if (from_results) {
            if (results.empty()) return std::nullopt;
            Input input(std::in_place_index<1>, std::move(results.front()));
            results.pop_front();
            results_next = false;
            return input;
        }
        if (messages.empty()) return std::nullopt;
        Input input(std::in_place_index<0>, std::move(messages.front()));
        messages.pop_front();
        results_next = true;
        return input;
    }

    // The sender goes dead; what is still queued can no longer be delivered
    // and is destroyed outside the lock.
    void close() {
        std::deque<Message> dropped_messages;
        std::deque<OpResult> dropped_results;
        {
            std::lock_guard lock(mutex);
            dead = true;
            dropped_messages.swap(messages);
            dropped_results.swap(results);
        }
    }

    bool alive() {
        std::lock_guard lock(mutex);
        return !dead;
    }

    GMainContext* const context;
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Message> messages;
    std::deque<OpResult> results;
    bool results_next = false;
    bool dead = false;
};

}  // namespace detail

bool Sender::post(Message message) const {
    return channel_ && channel_->push(channel_->messages, std::move(message));
}

bool Sender::post(OpResult result) const {
    return channel_ && channel_->push(channel_->results, std::move(result));
}

bool Sender::alive() const { return channel_ && channel_->alive(); }

// The drain: a GSource that is ready while either queue holds an input and
// hands one input to the component per dispatch, so the toolkit's own events
// get their turns between inputs.
struct Component::Source {
    GSource base;
    Component* component;

    static gboolean prepare(GSource* source, gint* timeout) {
        *timeout = -1;
        return reinterpret_cast<Source*>(source)->component->channel_->pending();
    }
    static gboolean check(GSource* source) {
        return reinterpret_cast<Source*>(source)->component->channel_->pending();
    }
    static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
        Component* component = reinterpret_cast<Source*>(source)->component;
        auto input = component->channel_->take();
        if (!input) return G_SOURCE_CONTINUE;
        component->deliver(std::move(*input));
        return G_SOURCE_CONTINUE;
    }

    // With G_MESSAGES_DEBUG naming "lumetra", each input's diagnostic form
    // goes to the log as it is taken. The forms carry what the user types
    // (mail included; never the seed), so the catch-all "all" does not turn
    // it on.
    static void trace(const Input& input) {
        static const bool wanted = [] {
            const char* domains = g_getenv("G_MESSAGES_DEBUG");
            if (!domains) return false;
            gchar** names = g_strsplit_set(domains, " ,:", -1);
            bool named = g_strv_contains(names, LOG_DOMAIN);
            g_strfreev(names);
            return named;
        }();
        if (!wanted) return;
        std::string text = std::visit([](const auto& in) { return to_string(in); }, input);
        g_log(LOG_DOMAIN, G_LOG_LEVEL_DEBUG, "%s", text.c_str());
    }
    static inline GSourceFuncs funcs = {prepare, check, dispatch, nullptr, nullptr, nullptr};
};

Component::Component(GMainContext* context)
    : context_(context ? context : g_main_context_default()),
      channel_(std::make_shared<detail::Channel>(context_)) {}

Component::~Component() { shutdown(); }

Sender Component::sender() const { return Sender(channel_); }

void Component::start(std::function<void(Input)> handler) {
    if (source_ || down_) return;
    handler_ = std::move(handler);
    GSource* source = g_source_new(&Source::funcs, sizeof(Source));
    reinterpret_cast<Source*>(source)->component = this;
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_name(source, "lumetra component");
    g_source_attach(source, context_);
    source_ = reinterpret_cast<Source*>(source);
}

void Component::start(Lumetra model, Display& display, std::vector<PendingOp> initial) {
    if (source_ || down_) return;
    model_.emplace(std::move(model));
    Display* shown = &display;
    start([this, shown](Input input) {
        Sender sender = this->sender();  // each step holds its own reference
        if (auto* message = std::get_if<Message>(&input))
            update_with_view(*model_, *shown, std::move(*message), sender);
        else
            update_cmd_with_view(*model_, *shown, std::move(std::get<OpResult>(input)), sender);
        arm_draft_timer();
    });
    Sender sender = this->sender();
    for (PendingOp& op : initial) view::spawn_op(*model_, std::move(op), sender);
    display.render(*model_, sender);
    arm_draft_timer();
}

void Component::arm_draft_timer() {
    const auto due = model_->draft_due();
    if (due == draft_timer_due_ && (draft_timer_ || !due)) return;
    drop_draft_timer();
    if (!due) return;
    // Rounded up: a timer that fires before the model's moment would only
    // be armed again.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - model_->clock_now());
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, G_MAXUINT);
    draft_timer_ = g_timeout_source_new(guint(ms));
    draft_timer_due_ = due;
    g_source_set_name(draft_timer_, "lumetra drafts");
    g_source_set_callback(
        draft_timer_,
        [](gpointer self) -> gboolean {
            auto* component = static_cast<Component*>(self);
            // Fired: the model says after DraftDue whether, and when, next.
            g_source_unref(component->draft_timer_);
            component->draft_timer_ = nullptr;
            component->draft_timer_due_.reset();
            component->sender().post(Message::DraftDue{});
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(draft_timer_, context_);
}

void Component::drop_draft_timer() {
    if (draft_timer_) {
        g_source_destroy(draft_timer_);
        g_source_unref(draft_timer_);
        draft_timer_ = nullptr;
    }
    draft_timer_due_.reset();
}

void Component::deliver(Input input) {
    Source::trace(input);
    try {
        // While the component ends, a result only settles the model;
        // messages (the ticker's, a late widget's) have nothing left to act
        // on.
        if (settling_) {
            if (auto* result = std::get_if<OpResult>(&input)) (void)model_->apply(std::move(*result));
            return;
        }
        handler_(std::move(input));
    } catch (const std::exception& e) {
        // An update that faults may have left the model half changed;
        // going on could act on it. The exception must not unwind
        // through GLib either.
        fatal(e.what());
    } catch (...) {
        fatal("unknown fault in an update");
    }
}

Outcome<void> Component::keep_compose() {
    if (!model_ || down_ || !source_) return {};
    while (auto input = channel_->take()) deliver(std::move(*input));
    return model_->stash_for_close();
}

Lumetra* Component::model() { return model_ && !down_ ? &*model_ : nullptr; }

void Component::shutdown(std::optional<std::chrono::milliseconds> grace) {
    if (down_) return;
    down_ = true;
    drop_draft_timer();
    if (model_) settle_running(grace.value_or(model_->close_wait()));
    last_read_marks();
    tell_cut_short();
    channel_->close();
    if (source_) {
        g_source_destroy(&source_->base);
        g_source_unref(&source_->base);
        source_ = nullptr;
    }
    // One more turn of the main loop, so that what the run left behind (a
    // destroyed source, a last idle) is dispatched. The idle guarantees that
    // the blocking iteration has something to dispatch and returns.
    GSource* last = g_idle_source_new();
    g_source_set_callback(last, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(last, context_);
    g_source_unref(last);
    g_main_context_iteration(context_, TRUE);
}

void Component::settle_running(std::chrono::milliseconds grace) {
    model_->stop->store(true);
    if (!source_ || !model_->close_waits()) return;
    settling_ = true;
    bool expired = false;
    GSource* timer = g_timeout_source_new(guint(grace.count()));
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(timer, context_);
    while (model_->close_waits() && !expired) g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
}

void Component::tell_cut_short() {
    // A send cut short comes back at the next start with its caution; a
    // backup has nothing that would tell of it.
    if (model_ && model_->exports_running > 0 && !told_cut_short_) {
        told_cut_short_ = true;
        std::fprintf(stderr, "%.*s\n", int(EXPORT_CUT_SHORT.size()), EXPORT_CUT_SHORT.data());
    }
}

void Component::last_read_marks() {
    if (!model_ || std::exchange(read_marks_ended_, true)) return;
    // Read marks are not mail: nothing waits for them, but their loss is told.
    if (auto written = model_->write_read_marks(); !written)
        std::fprintf(stderr, "%s\n", fmt::format(fmt::runtime(READ_MARKS_LOST), written.error()).c_str());
}

Outcome<void> Component::end_without_loop(std::optional<std::chrono::milliseconds> grace) {
    Outcome<void> kept;
    if (!down_) kept = keep_compose();
    down_ = true;
    drop_draft_timer();
    // A shutdown that has ended has had its wait already.
    if (model_ && channel_->alive()) {
        model_->stop->store(true);
        settling_ = true;
        const auto deadline = std::chrono::steady_clock::now() + grace.value_or(model_->close_wait());
        while (model_->close_waits()) {
            if (auto input = channel_->take())
                deliver(std::move(*input));
            else if (!channel_->wait_for_input(deadline))
                break;
        }
    }
    last_read_marks();
    tell_cut_short();
    channel_->close();
    // Detached, not dispatched: nothing may call into this component later.
    if (source_) {
        g_source_destroy(&source_->base);
        g_source_unref(&source_->base);
        source_ = nullptr;
    }
    return kept;
}

void update_with_view(Lumetra& model, Display& display, Message message, const Sender& sender) {
    for (PendingOp& op : model.handle(std::move(message))) view::spawn_op(model, std::move(op), sender);
    if (auto text = std::exchange(model.copy_request, std::nullopt)) display.copy_to_clipboard(*text);
    display.render(model, sender);
}

void update_cmd_with_view(Lumetra& model, Display& display, OpResult result, const Sender& sender) {
    for (PendingOp& op : model.apply(std::move(result))) view::spawn_op(model, std::move(op), sender);
    display.render(model, sender);
}

namespace {

using Task = std::move_only_function<void()>;

void run_task(gpointer data, gpointer) {
    std::unique_ptr<Task> task(static_cast<Task*>(data));
    try {
        (*task)();
    } catch (const std::exception& e) {
        // Tasks turn their own faults into results; anything left ends this
        // task alone, its text on standard error, and never leaves the pool
        // thread.
        std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "internal error\n");
    }
}

GThreadPool* blocking_pool() {
    // Never freed: tasks are detached and may outlive every component.
    static GThreadPool* const pool = [] {
        GError* error = nullptr;
        GThreadPool* made = g_thread_pool_new(run_task, nullptr, int(MAX_BLOCKING_THREADS), FALSE, &error);
        if (!made) fatal("failed to spawn thread");
        return made;
    }();
    return pool;
}

}  // namespace

void spawn_blocking(std::move_only_function<void()> task) {
    GThreadPool* pool = blocking_pool();
    GError* error = nullptr;
    // The task is queued even when a new thread cannot be started; it then
    // waits for a thread of the pool to come free.
    if (!g_thread_pool_push(pool, new Task(std::move(task)), &error)) {
        g_clear_error(&error);
        if (g_thread_pool_get_num_threads(pool) == 0) fatal("failed to spawn thread");
    }
}

void spawn_thread(std::move_only_function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        fatal("failed to spawn thread");
    }
}

}  // namespace runtime
