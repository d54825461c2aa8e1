// The component framework of the application: a small layer over GLib (no
// GTK) that feeds the root model its two kinds of input on the interface
// thread, and the pool that runs blocking work beside it.
//
//   widgets, ticker ──post(Message)──►┐
//                                     ├─► Component (main GMainContext):
//   background tasks ─post(OpResult)─►┘     one input at a time: update the
//                                           model, spawn its operations,
//                                           render through the Display
//
// A Sender may be copied freely and used from any thread. A post only queues
// the input and wakes the main context; the update never runs inside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <glib.h>

#include "model.h"

namespace runtime {

class Sender;

// What the update cycle needs from the toolkit; the window implements it.
class Display {
  public:
    virtual ~Display() = default;
    // Brings the whole widget tree in line with the model. The model is the
    // component's own: rendering lowers its compose_fresh once the compose
    // form has been filled.
    virtual void render(Lumetra& model, const Sender& sender) = 0;
    // Puts the text on the default display's clipboard; does nothing when
    // there is no display.
    virtual void copy_to_clipboard(const std::string& text) = 0;
};

namespace detail {
struct Channel;
}

// The handle through which widgets and the ticker post messages and
// background tasks post results. A post says whether the input was taken:
// false once the component has shut down (or for a default-made Sender).
class Sender {
  public:
    Sender() = default;
    bool post(Message message) const;
    bool post(OpResult result) const;
    // False once the component has shut down.
    bool alive() const;

  private:
    friend class Component;
    explicit Sender(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<detail::Channel> channel_;
};

// One input as the component takes it from its two queues.
using Input = std::variant<Message, OpResult>;

// The root component's two queues and their drain on a GMainContext. Both
// queues are unbounded and FIFO; when both hold inputs they take turns, so
// neither has priority. Each main-loop dispatch handles exactly one input.
class Component {
  public:
    // The queues exist from here on (posts are taken and kept); nothing is
    // handled before start. The context defaults to the global default one.
    explicit Component(GMainContext* context = nullptr);
    // Shuts down when that has not happened yet.
    ~Component();
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    Sender sender() const;

    // Takes the model and starts draining: each Message through
    // update_with_view, each OpResult through update_cmd_with_view. Spawns
    // the operations start-up asked for (Lumetra::Started::ops), then renders
    // once, so the window shows the model before the first input. After each
    // input a timer is armed for the model's Lumetra::draft_due, which posts
    // Message::DraftDue when it comes.
    void start(Lumetra model, Display& display, std::vector<PendingOp> initial = {});
    // Starts draining into a handler of one's own (tests, tools).
    void start(std::function<void(Input)> handler);

    // The window is closing: the inputs already queued (the form's last
    // edits among them) are handled, then an open compose is kept as a
    // draft, as leaving it for another folder does (a blank one is dropped).
    // When drafts.txt cannot be written the compose stays open, as it was,
    // and the failure's text is given.
    Outcome<void> keep_compose();

    // The model given to start, while the component runs; null otherwise.
    Lumetra* model();

    // Ends the component when its window has closed. With a model: the stop
    // flag is raised (a running fetch ends at its next check, its ticker
    // too), and while what a close waits for (a send, an operation that
    // changes the account, a backup being written: Lumetra::close_waits)
    // still runs, the drain goes on for up to `grace` (by default the
    // model's close_wait, past their network timeout), applying results to
    // the model only (a sent message's draft goes, a failed one's comes
    // back; nothing is rendered or started). A send that takes longer keeps
    // its draft marked as being sent, so that the next start brings it back
    // with a caution; a backup still being written is told of on standard
    // error, and so are read marks whose append failed and fails once more
    // now (the close never waits for them). Then the sender goes dead
    // (every later post is refused and inputs still queued are dropped),
    // the drain is detached, and the main loop turns once more. Other
    // tasks are neither joined nor waited for: what they use outlives them.
    // Must run on the thread that owns the context. Safe to call twice.
    void shutdown(std::optional<std::chrono::milliseconds> grace = std::nullopt);

    // Ends the component where its main loop may no longer be turned (the
    // window's display has gone, and the toolkit's sources would use the
    // lost connection): as a close does, asking nothing, the inputs queued
    // are handled and the compose kept (keep_compose, whose failure is
    // given), then the results of what a close waits for are taken straight
    // from the queue as they arrive, for up to `grace`, read marks still
    // waiting are tried once more as by shutdown, and the sender goes
    // dead. Nothing else is dispatched, and the process is to end right
    // after. Also from inside shutdown's wait, which then ends with it.
    Outcome<void> end_without_loop(std::optional<std::chrono::milliseconds> grace = std::nullopt);

  private:
    struct Source;
    // Hands one input to the handler; a fault in it ends the process.
    void deliver(Input input);
    void settle_running(std::chrono::milliseconds grace);
    // Says on standard error when the end leaves a backup unwritten.
    void tell_cut_short();
    // Appends the read marks still waiting once more; says on standard
    // error when they could not be saved. Once.
    void last_read_marks();
    // (Re)arms the drafts' timer when the model's draft_due has changed.
    void arm_draft_timer();
    void drop_draft_timer();
    GMainContext* context_;
    std::shared_ptr<detail::Channel> channel_;
    Source* source_ = nullptr;
    std::function<void(Input)> handler_;
    std::optional<Lumetra> model_;
    bool down_ = false;
    bool settling_ = false;  // only results are taken, applied to the model alone
    bool told_cut_short_ = false;
    bool read_marks_ended_ = false;
    GSource* draft_timer_ = nullptr;
    std::optional<std::chrono::steady_clock::time_point> draft_timer_due_;
};

// The two update steps of the root component; both run on the interface
// thread. A message is handled by the model, each operation it queues is
// spawned (in list order), then the display renders. A result is applied
// to the model (which may queue a refresh), then the display renders.
void update_with_view(Lumetra& model, Display& display, Message message, const Sender& sender);
void update_cmd_with_view(Lumetra& model, Display& display, OpResult result, const Sender& sender);

// Blocking work: a process-wide pool that grows to at most
// MAX_BLOCKING_THREADS threads and queues further tasks in FIFO order. Tasks
// are detached: nothing joins them, at exit either (only the results of what
// a close waits for are awaited, for a while, by Component::shutdown), so
// whatever process-wide object a task uses is never destroyed. An exception
// that escapes a task ends that task alone (the background tasks turn their
// faults into results before that).
inline constexpr std::size_t MAX_BLOCKING_THREADS = 512;
void spawn_blocking(std::move_only_function<void()> task);

// Starts a detached thread of its own (the fetch ticker). A thread that
// cannot be started is a fatal fault: "failed to spawn thread" on standard
// error, then the process aborts.
void spawn_thread(std::move_only_function<void()> body);

}  // namespace runtime
