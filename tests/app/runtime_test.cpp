// The component framework on a real GLib main loop: the two queues, the
// drain, shutdown, the blocking pool and the fetch ticker.
#include "runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "background.h"
#include "temp_dir.h"
#include "turn.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Turns the default main context until `done` holds or the deadline passes.
template <class F>
bool turn_until(F done, std::chrono::milliseconds limit = 60s) {
    return test_wait::turn_until(done, limit);
}

// Turns the default main context for a while, dispatching whatever comes.
void turn_for(std::chrono::milliseconds span) {
    auto until = Clock::now() + span;
    while (Clock::now() < until) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
}

std::string text_of(const runtime::Input& input) {
    if (auto* message = std::get_if<Message>(&input)) {
        if (auto* to = std::get_if<Message::ComposeToChanged>(&message->v)) return "m" + to->text;
        if (std::holds_alternative<Message::FetchTick>(message->v)) return "tick";
        return "m?";
    }
    auto& result = std::get<OpResult>(input);
    if (auto* generic = std::get_if<OpResult::Generic>(&result.v)) return "r" + generic->value.value_or("?");
    return "r?";
}

Message to_changed(std::string text) { return Message::ComposeToChanged{std::move(text)}; }
OpResult generic(std::string text) {
    OpResult::Generic result;
    result.value = std::move(text);
    return result;
}

TEST(Runtime, PostsFromManyThreadsArriveOnceEachInOrderPerQueue) {
    runtime::Component component;
    std::vector<std::string> seen;
    component.start([&](runtime::Input input) { seen.push_back(text_of(input)); });

    constexpr int THREADS = 8, EACH = 400;
    std::vector<std::thread> posters;
    for (int t = 0; t < THREADS; ++t)
        posters.emplace_back([sender = component.sender(), t] {
            for (int i = 0; i < EACH; ++i) {
                EXPECT_TRUE(sender.post(to_changed(fmt::format("{}:{}", t, i))));
                EXPECT_TRUE(sender.post(generic(fmt::format("{}:{}", t, i))));
            }
        });
    bool all = turn_until([&] { return seen.size() == 2u * THREADS * EACH; });
    for (auto& poster : posters) poster.join();
    ASSERT_TRUE(all) << seen.size();
    turn_for(50ms);
    ASSERT_EQ(seen.size(), 2u * THREADS * EACH);  // nothing twice

    // Per queue and poster, every input once and in posting order.
    std::map<std::string, int> next;  // "m3" / "r3" -> next index expected
    for (const std::string& text : seen) {
        auto colon = text.find(':');
        ASSERT_NE(colon, std::string::npos) << text;
        std::string key = text.substr(0, colon);
        EXPECT_EQ(std::stoi(text.substr(colon + 1)), next[key]++) << text;
    }
    for (auto& [key, count] : next) EXPECT_EQ(count, EACH) << key;
}

TEST(Runtime, APostNeverRunsTheUpdateAndTheQueuesTakeTurns) {
    runtime::Component component;
    std::vector<std::string> seen;
    // Posted before the drain starts: kept, not handled.
    auto sender = component.sender();
    for (const char* text : {"1", "2", "3"}) ASSERT_TRUE(sender.post(to_changed(text)));
    for (const char* text : {"a", "b"}) ASSERT_TRUE(sender.post(generic(text)));
    component.start([&](runtime::Input input) {
        seen.push_back(text_of(input));
        // Posting from inside an update queues the input for a later turn.
        if (seen.size() == 1) {
            EXPECT_TRUE(sender.post(to_changed("4")));
            EXPECT_EQ(seen.size(), 1u);
        }
    });
    EXPECT_TRUE(seen.empty());
    ASSERT_TRUE(g_main_context_iteration(nullptr, FALSE));
    EXPECT_EQ(seen.size(), 1u) << "one input per dispatch";
    ASSERT_TRUE(turn_until([&] { return seen.size() == 6; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"m1", "ra", "m2", "rb", "m3", "m4"}));
}

TEST(Runtime, ShutdownRefusesLaterPostsAndDropsWhatIsQueued) {
    int handled = 0;
    runtime::Sender kept;
    {
        runtime::Component component;
        component.start([&](runtime::Input) { ++handled; });
        kept = component.sender();
        EXPECT_TRUE(kept.alive());
        EXPECT_TRUE(kept.post(to_changed("late")));
        component.shutdown();  // returns after one more turn: it must not hang
        EXPECT_FALSE(kept.alive());
        EXPECT_FALSE(kept.post(to_changed("x")));
        EXPECT_FALSE(kept.post(generic("x")));
        component.shutdown();  // twice is harmless
    }
    // A sender outliving its component, on another thread too.
    std::thread([kept] { EXPECT_FALSE(kept.post(generic("y"))); }).join();
    turn_for(20ms);
    EXPECT_EQ(handled, 0);
    EXPECT_FALSE(runtime::Sender().post(to_changed("none")));
}

struct NoWindow final : runtime::Display {
    int renders = 0;
    void render(Lumetra&, const runtime::Sender&) override { ++renders; }
    void copy_to_clipboard(const std::string&) override {}
};

// A running component whose model has one message being sent, as SendPressed
// leaves it; the Send itself is not started: the tests post its result.
struct OneSend {
    TempDir dir;
    std::optional<PendingOp> send;
    std::shared_ptr<std::atomic<bool>> stop;
    runtime::Component component;
    NoWindow window;

    OneSend() {
        Lumetra model(dir.path(), Store::open(dir.file("lumetra.db")).value());
        model.seed = Key32{7};
        model.compose = Compose{"bob@mail.example", "Hi", "text", {}, {}};
        auto ops = model.handle(Message::SendPressed{});
        EXPECT_EQ(ops.size(), 1u);
        if (!ops.empty()) send.emplace(std::move(ops[0]));
        stop = model.stop;
        stop->store(false);  // as a running fetch would have it
        component.start(std::move(model), window);
    }
    std::vector<ops::Draft> on_disk() const { return ops::load_drafts(dir.path() / "drafts.txt"); }
};

// When the window closes while a send runs, the process waits for its result
// so that drafts.txt learns whether the message went: a sent one never comes
// back as a draft, a failed one stays an ordinary draft. Nothing is rendered
// or started meanwhile, and a running fetch is told to stop.
TEST(Shutdown, WaitsForASendsResultAndSettlesItsDraft) {
    for (const bool sent : {true, false}) {
        SCOPED_TRACE(sent ? "sent" : "not sent");
        OneSend app;
        ASSERT_TRUE(app.send);
        ASSERT_EQ(app.on_disk().size(), 1u);
        EXPECT_TRUE(app.on_disk()[0].sending);
        const int renders = app.window.renders;
        // The result arrives while shutdown waits (or before: either way it
        // is applied).
        std::thread task([sender = app.component.sender(), op = *app.send, sent] {
            std::this_thread::sleep_for(50ms);
            Outcome<std::string> value = std::string("sent to bob@mail.example (1280 bytes)");
            if (!sent) value = std::unexpected(std::string("unknown user bob"));
            EXPECT_TRUE(sender.post(OpResult::generic(op, std::move(value))));
        });
        app.component.shutdown();
        task.join();
        EXPECT_TRUE(app.stop->load());
        EXPECT_EQ(app.window.renders, renders);
        const auto drafts = app.on_disk();
        if (sent) {
            EXPECT_TRUE(drafts.empty());
        } else {
            ASSERT_EQ(drafts.size(), 1u);
            EXPECT_FALSE(drafts[0].sending);
            EXPECT_EQ(drafts[0].body, "text");
        }
    }
}

// A send that outlasts the grace keeps its draft marked as being sent: after
// a restart it comes back with a caution, neither lost nor silently sent twice.
TEST(Shutdown, GivesUpOnASendAfterItsGrace) {
    OneSend app;
    runtime::Sender sender = app.component.sender();
    const Lumetra& model = *app.component.model();
    EXPECT_GT(model.close_wait(), std::chrono::seconds(model.timeout)) << "the close waits past the send's timeout";
    app.component.shutdown(30ms);
    EXPECT_FALSE(sender.alive());
    ASSERT_EQ(app.on_disk().size(), 1u);
    EXPECT_TRUE(app.on_disk()[0].sending);
    EXPECT_FALSE(sender.post(OpResult::generic(*app.send, std::string("sent to bob@mail.example (1280 bytes)"))));
}

// The display gone, the component ends without turning the main loop (the
// toolkit's sources would use the lost connection): the form's edits still
// queued are handled and the form kept as a draft, and a send's result is
// taken from the queue as it arrives, whether sent or not.
TEST(Shutdown, WithoutTheLoopKeepsTheFormAndWaitsForASend) {
    for (const bool sent : {true, false}) {
        SCOPED_TRACE(sent ? "sent" : "not sent");
        OneSend app;
        runtime::Sender sender = app.component.sender();
        for (Message message : {Message(Message::ComposePressed{}), Message(Message::ComposeToChanged{"carol@b"}),
                                Message(Message::ComposeBodyChanged{"typed before the display went"})})
            ASSERT_TRUE(sender.post(std::move(message)));
        bool turned = false;
        const guint watch = g_idle_add(
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &turned);
        std::thread task([sender, op = *app.send, sent] {
            std::this_thread::sleep_for(50ms);
            Outcome<std::string> value = std::string("sent to bob@mail.example (1280 bytes)");
            if (!sent) value = std::unexpected(std::string("unknown user bob"));
            EXPECT_TRUE(sender.post(OpResult::generic(op, std::move(value))));
        });
        const auto kept = app.component.end_without_loop();
        task.join();
        EXPECT_TRUE(kept) << kept.error();
        EXPECT_FALSE(turned) << "the main loop was turned";
        EXPECT_FALSE(sender.alive());
        EXPECT_TRUE(app.stop->load());
        std::vector<std::string> bodies;
        for (const ops::Draft& draft : app.on_disk()) {
            EXPECT_FALSE(draft.sending) << draft.body;
            bodies.push_back(draft.body);
        }
        std::ranges::sort(bodies);
        const std::vector<std::string> wanted =
            sent ? std::vector<std::string>{"typed before the display went"}
                 : std::vector<std::string>{"text", "typed before the display went"};
        EXPECT_EQ(bodies, wanted);
        g_source_remove(watch);
    }
}

// Closing the window keeps the open compose as a draft with the edits
// still queued when the close came, as leaving the form for another folder
// does: an opened draft that may have been delivered keeps that mark (its
// record was in the file all along), and an untouched fresh form saves
// nothing. When drafts.txt cannot be written the form stays open as it was,
// with the reason, and the file keeps what it held.
TEST(Shutdown, ClosingKeepsTheOpenComposeAsADraft) {
    enum class Form { Fresh, Opened, Unwritable };
    for (const Form form : {Form::Fresh, Form::Opened, Form::Unwritable}) {
        SCOPED_TRACE(int(form));
        TempDir dir;
        const auto path = dir.file("drafts.txt");
        ops::Draft cautioned{"0a1b2c3d4e5f6071", "bob@mail.example", "Hi", "first", {"X-Tag: a"}, {}, 42};
        cautioned.maybe_delivered = true;
        ASSERT_TRUE(ops::save_drafts(path, {cautioned}));
        NoWindow window;
        runtime::Component component;
        {
            auto started = Lumetra::init(dir.path());
            ASSERT_TRUE(started);
            started->model.handle(Message::GotoMail{Folder::Drafts});
            if (form == Form::Fresh) {
                started->model.handle(Message::ComposePressed{});
            } else {
                started->model.handle(Message::MessageSelected{Folder::Drafts, cautioned.id});
                ASSERT_EQ(ops::load_drafts(path), std::vector<ops::Draft>{cautioned}) << "an opened draft stays";
            }
            component.start(std::move(started->model), window);
        }
        if (form != Form::Fresh) {
            ASSERT_TRUE(component.sender().post(Message::ComposeBodyChanged{"edited"}));
        }
        if (form == Form::Unwritable) {
            // A directory in the file's place: the rename over it fails.
            std::filesystem::remove(path);
            std::filesystem::create_directory(path);
            std::ofstream(std::filesystem::path(path) / "inside") << "x";
        }
        const auto kept = component.keep_compose();
        if (form == Form::Unwritable) {
            ASSERT_FALSE(kept);
            EXPECT_TRUE(kept.error().starts_with("drafts not saved: ")) << kept.error();
            ASSERT_TRUE(component.model()->compose);
            EXPECT_EQ(component.model()->compose->body, "edited");
            EXPECT_EQ(component.model()->compose->draft, cautioned.id);
            EXPECT_EQ(component.model()->drafts, std::vector<ops::Draft>{cautioned});
            component.shutdown();
            continue;
        }
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_FALSE(component.model()->compose);
        component.shutdown();

        const auto on_disk = ops::load_drafts(path);
        if (form == Form::Fresh) {
            EXPECT_EQ(on_disk, std::vector<ops::Draft>{cautioned}) << "nothing added";
            continue;
        }
        ASSERT_EQ(on_disk.size(), 1u) << "the edited draft replaces its record";
        EXPECT_EQ(on_disk[0].body, "edited");
        EXPECT_EQ(on_disk[0].headers, cautioned.headers);
        EXPECT_TRUE(on_disk[0].maybe_delivered);
        EXPECT_FALSE(on_disk[0].sending);
    }
}

// A component running the model that start-up gives in a temporary
// directory, with no window.
struct Running {
    TempDir dir;
    NoWindow window;
    runtime::Component component;
    Running() {
        auto started = Lumetra::init(dir.path());
        EXPECT_TRUE(started);
        if (started) component.start(std::move(started->model), window);
    }
};

// A directory in the file's place: a rewrite (a rename over it) fails.
void block(const std::filesystem::path& path) {
    std::filesystem::create_directory(path);
    std::ofstream(path / "inside") << "x";
}

// A draft left for another folder while drafts.txt could not be written is
// in memory alone: closing tries it once more and reports a failure, and
// keeps it once the file can be written again.
TEST(Shutdown, ClosingRetriesADraftWhoseWriteFailed) {
    Running app;
    runtime::Component& component = app.component;
    const auto path = app.dir.file("drafts.txt");
    block(path);
    ASSERT_TRUE(component.sender().post(Message::ComposePressed{}));
    ASSERT_TRUE(component.sender().post(Message::ComposeBodyChanged{"typed"}));
    ASSERT_TRUE(component.sender().post(Message::GotoMail{Folder::Sent}));
    auto kept = component.keep_compose();
    ASSERT_FALSE(kept);
    EXPECT_TRUE(kept.error().starts_with("drafts not saved: ")) << kept.error();
    EXPECT_FALSE(component.model()->compose);
    ASSERT_EQ(component.model()->drafts.size(), 1u);

    std::filesystem::remove_all(path);
    kept = component.keep_compose();
    ASSERT_TRUE(kept) << kept.error();
    component.shutdown();
    const auto on_disk = ops::load_drafts(path);
    ASSERT_EQ(on_disk.size(), 1u);
    EXPECT_EQ(on_disk[0].body, "typed");
}

// The component's timer posts DraftDue when the model's draft_due comes:
// what is typed reaches drafts.txt with no other input, the form still
// open, and a rewrite that failed is made good on its own once it can be.
TEST(Runtime, TheDraftsTimerWritesTheTypingAndTriesAFailureAgain) {
    Running app;
    const auto path = app.dir.file("drafts.txt");
    ASSERT_TRUE(app.component.model());
    const Lumetra& model = *app.component.model();
    auto holds = [&](const std::string& body) {
        const auto drafts = ops::load_drafts(path);
        return drafts.size() == 1 && drafts[0].body == body && model.compose && model.compose->draft == drafts[0].id;
    };
    runtime::Sender sender = app.component.sender();
    for (Message message : {Message(Message::ComposePressed{}), Message(Message::ComposeToChanged{"bob@mail.example"}),
                            Message(Message::ComposeBodyChanged{"typed, never left"})})
        ASSERT_TRUE(sender.post(std::move(message)));
    EXPECT_TRUE(turn_until([&] { return holds("typed, never left"); }));

    const auto moved = app.dir.path() / "drafts.before";
    std::filesystem::rename(path, moved);
    block(path);
    ASSERT_TRUE(sender.post(Message::ComposeBodyChanged{"typed on"}));
    EXPECT_TRUE(turn_until([&] { return model.note && model.note->starts_with("drafts not saved: "); }))
        << model.note.value_or("");
    std::filesystem::remove_all(path);
    std::filesystem::rename(moved, path);
    EXPECT_TRUE(turn_until([&] { return holds("typed on"); }));
    EXPECT_EQ(model.note, std::string(DRAFTS_SAVED));
    EXPECT_FALSE(model.draft_due());
    app.component.shutdown();
}

// What the pool tests share with their tasks; owned by the tasks too, since
// a pool thread may still be leaving a task when the test ends.
struct PoolProbe {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0, most = 0, finished = 0, let_go = 0;
    std::vector<int> order;
};

TEST(Runtime, BlockingPoolRunsEveryTaskWithAtMost512AtOnce) {
    constexpr int TASKS = 600;
    constexpr int LIMIT = int(runtime::MAX_BLOCKING_THREADS);
    auto probe = std::make_shared<PoolProbe>();
    for (int i = 0; i < TASKS; ++i)
        runtime::spawn_blocking([probe] {
            std::unique_lock lock(probe->mutex);
            probe->most = std::max(probe->most, ++probe->running);
            probe->changed.notify_all();
            probe->changed.wait(lock, [&] { return probe->let_go > 0; });
            --probe->running;
            ++probe->finished;
            probe->changed.notify_all();
        });
    std::unique_lock lock(probe->mutex);
    // The pool grows to its limit while every task blocks ...
    ASSERT_TRUE(probe->changed.wait_for(lock, 60s, [&] { return probe->running == LIMIT; }))
        << probe->running << " running";
    // ... and no further: the rest wait in the queue.
    probe->changed.wait_for(lock, 300ms, [&] { return probe->running > LIMIT; });
    EXPECT_EQ(probe->running, LIMIT);
    EXPECT_EQ(probe->finished, 0);
    probe->let_go = 1;
    probe->changed.notify_all();
    ASSERT_TRUE(probe->changed.wait_for(lock, 60s, [&] { return probe->finished == TASKS; }))
        << probe->finished << " finished";
    EXPECT_EQ(probe->most, LIMIT);
}

TEST(Runtime, BlockingPoolIsFifoBeyondItsLimit) {
    // Every thread is held; queued tasks then wait, and the one thread let
    // go takes them from the queue in the order they came.
    constexpr int LIMIT = int(runtime::MAX_BLOCKING_THREADS);
    auto probe = std::make_shared<PoolProbe>();
    for (int i = 0; i < LIMIT; ++i)
        runtime::spawn_blocking([probe] {
            std::unique_lock lock(probe->mutex);
            ++probe->running;
            probe->changed.notify_all();
            probe->changed.wait(lock, [&] { return probe->let_go > 0; });
            --probe->let_go;
            --probe->running;
            probe->changed.notify_all();
        });
    {
        std::unique_lock lock(probe->mutex);
        ASSERT_TRUE(probe->changed.wait_for(lock, 60s, [&] { return probe->running == LIMIT; }));
    }
    for (int i = 0; i < 20; ++i)
        runtime::spawn_blocking([probe, i] {
            std::lock_guard lock(probe->mutex);
            probe->order.push_back(i);
            probe->changed.notify_all();
        });
    std::unique_lock lock(probe->mutex);
    EXPECT_TRUE(probe->order.empty());
    probe->let_go = 1;
    probe->changed.notify_all();
    ASSERT_TRUE(probe->changed.wait_for(lock, 60s, [&] { return probe->order.size() == 20; }));
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(probe->order, expected);
    // Free the pool for the tests that follow.
    probe->let_go = LIMIT;
    probe->changed.notify_all();
    ASSERT_TRUE(probe->changed.wait_for(lock, 60s, [&] { return probe->running == 0; }));
}

// Standard error goes to an unnamed file while this lives; text() reads what
// came so far, so that a test can wait for a line another thread writes.
class StderrCapture {
  public:
    StderrCapture() : file_(std::tmpfile()) {
        if (!file_) throw std::runtime_error("no temporary file");
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const {
        std::string out;
        char chunk[4096];
        ssize_t n;
        for (off_t at = 0; (n = ::pread(::fileno(file_), chunk, sizeof chunk, at)) > 0; at += n) out.append(chunk, n);
        return out;
    }

  private:
    std::FILE* file_;
    int saved_ = -1;
};

// Read marks whose append failed are tried once more when the program
// ends, without waiting: written when the file can take them now, else
// standard error says they were not saved.
TEST(Shutdown, EndingTriesTheReadMarksOnceMore) {
    for (const bool writable : {true, false}) {
        SCOPED_TRACE(writable ? "writable by then" : "still not writable");
        Running app;
        const auto path = app.dir.file("read.txt");
        block(path);
        const std::string id(64, 'a');
        ASSERT_TRUE(app.component.sender().post(Message::MessageSelected{Folder::Inbox, id}));
        const Lumetra& model = *app.component.model();
        EXPECT_TRUE(turn_until([&] { return model.read.ids.contains(id); }));
        EXPECT_EQ(model.read.unwritten, std::vector{id});
        if (writable) std::filesystem::remove_all(path);
        std::string said;
        {
            StderrCapture captured;
            app.component.shutdown();
            said = captured.text();
        }
        if (writable) {
            EXPECT_EQ(said, "");
            EXPECT_EQ(ops::load_read_marks(path).ids, std::set{id});
        } else {
            EXPECT_EQ(said, "The read marks of this run were not saved (could not write read.txt: Is a directory).\n");
        }
    }
}

TEST(Runtime, ATaskThatThrowsEndsAloneWithItsTextOnStandardError) {
    auto probe = std::make_shared<PoolProbe>();
    std::string text;
    {
        StderrCapture captured;
        runtime::spawn_blocking([] { throw std::runtime_error("clock before 1970"); });
        runtime::spawn_blocking([] { throw 7; });
        for (int i = 0; i < 2; ++i)
            runtime::spawn_blocking([probe] {
                std::lock_guard lock(probe->mutex);
                ++probe->finished;
                probe->changed.notify_all();
            });
        {
            std::unique_lock lock(probe->mutex);
            ASSERT_TRUE(probe->changed.wait_for(lock, 60s, [&] { return probe->finished == 2; }));
        }
        // The throwing tasks ran beside the others: wait for their lines.
        auto both = [&] {
            text = captured.text();
            return text.find("clock before 1970\n") != std::string::npos &&
                   text.find("internal error\n") != std::string::npos;
        };
        turn_until(both, 60s);
    }
    EXPECT_NE(text.find("clock before 1970\n"), std::string::npos) << text;
    EXPECT_NE(text.find("internal error\n"), std::string::npos) << text;
}

TEST(Runtime, TickerSleepsOnePeriodBeforeEachTickAndEndsAtTheFlag) {
    // The ticker's loop against a clock of the test's own: every sleep and
    // every tick is one event, and the flag goes up during a chosen one.
    struct Case {
        const char* what;
        std::size_t raised_during;  // 0: raised before the ticker starts
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"raised before the start", 0, {}},
        {"raised during the first sleep", 1, {"sleep 250ms"}},
        {"raised during the third sleep", 5, {"sleep 250ms", "tick", "sleep 250ms", "tick", "sleep 250ms"}},
        {"raised while the second tick is posted", 4, {"sleep 250ms", "tick", "sleep 250ms", "tick"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> stop{c.raised_during == 0};
        std::vector<std::string> events;
        auto happen = [&](std::string event) {
            events.push_back(std::move(event));
            if (events.size() == c.raised_during || events.size() > 50) stop = true;
        };
        background::run_fetch_ticker(
            stop, background::TICK_PERIOD,
            [&](std::chrono::milliseconds span) { happen(fmt::format("sleep {}ms", span.count())); },
            [&] { happen("tick"); });
        EXPECT_EQ(events, c.events);
    }
}

TEST(Runtime, TickerPostsFetchTicksNoSoonerThanItsPeriodsAndStopsAtTheFlag) {
    runtime::Component component;
    std::vector<Clock::time_point> ticks;
    component.start([&](runtime::Input input) {
        if (text_of(input) == "tick") ticks.push_back(Clock::now());
    });
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const auto began = Clock::now();
    background::start_fetch_ticker(stop, component.sender());
    ASSERT_TRUE(turn_until([&] { return ticks.size() >= 3; }, 60s)) << ticks.size() << " ticks";
    // The k-th tick follows k whole sleeps of the period. A loaded machine
    // may hand over ticks late and in a bunch, never early.
    for (std::size_t k = 0; k < ticks.size(); ++k)
        EXPECT_GE(ticks[k] - began, int(k + 1) * background::TICK_PERIOD) << "tick " << k + 1;

    // Once the flag is up, the ticks already queued arrive and at most one
    // more: the one whose check came before the flag.
    stop->store(true);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    const std::size_t drained = ticks.size();
    turn_for(4 * background::TICK_PERIOD);
    EXPECT_LE(ticks.size(), drained + 1);
}

TEST(Runtime, TickerWithTheFlagAlreadyRaisedPostsNothing) {
    runtime::Component component;
    int ticks = 0;
    component.start([&](runtime::Input) { ++ticks; });
    auto stop = std::make_shared<std::atomic<bool>>(true);
    background::start_fetch_ticker(stop, component.sender(), 10ms);
    turn_for(200ms);
    EXPECT_EQ(ticks, 0);
}

TEST(Runtime, TickerEndsQuietlyOnceTheComponentIsGone) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
        runtime::Component component;
        background::start_fetch_ticker(stop, component.sender(), 5ms);
        turn_for(30ms);
    }
    // The ticker's posts are refused now; it keeps going until the flag.
    std::this_thread::sleep_for(30ms);
    stop->store(true);
    std::this_thread::sleep_for(30ms);
}

}  // namespace
