// The window over a store of 10,000 received and 10,000 sent messages: what
// one render costs when the rows did not change, what a fetch tick costs
// (the model re-reads the lists from the store, then the window renders),
// and how long a switch to another folder of 10,000 rows takes until it is
// painted. For scale, the last benchmark fills a plain list box with the
// same 10,000 rows, as a rebuild on every render would. Targets: a render
// with unchanged rows and a tick's render under 16 ms (one frame), a folder
// switch painted within 100 ms. Runs under Xvfb (make bench).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "account.h"
#include "client.h"
#include "crypto.h"
#include "helpers.h"
#include "message.h"
#include "runtime.h"
#include "bench_support.h"
#include "temp_dir.h"
#include "texts.h"
#include "widgets.h"

namespace {

constexpr int MESSAGES = 10'000;  // in the inbox, and as many in sent
constexpr int TICK_POOL = 4'000;  // sealed ahead for the fetch ticks
constexpr std::int64_t NOW = 1'700'000'000;
using Clock = std::chrono::steady_clock;

using bench::random_key;
using bench::insert_all;

Bytes seal(const Account& from, const Key32& to, int i) {
    const std::string text = fmt::format("---\nSubject: message {} about <things> & stuff\n---\nbody {}", i, i);
    return *message::seal(from.me(), to, as_bytes(text), std::uint64_t(NOW + i), true);
}


void bind_envelope(sqlite3_stmt* st, const Bytes& envelope, int id_column, int envelope_column) {
    const Key32 id = client::message_id(envelope);
    sqlite3_bind_blob(st, id_column, id.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, envelope_column, envelope.data(), int(envelope.size()), SQLITE_TRANSIENT);
}

// The window with its widget tree over the model of such a store, on the
// Mail page, its lists read as the model reads them.
struct Fixture {
    TempDir dir{"lumetra-view-bench"};
    Key32 seed = random_key();
    Account me = *Account::new_(seed, 0);
    std::vector<Bytes> arriving;  // envelopes that the fetch ticks store one by one
    runtime::Component component;
    std::optional<Lumetra> model;
    std::optional<LumetraWidgets> widgets;

    Fixture() {
        const std::string path = (dir.path() / "lumetra.db").string();
        auto store = Store::open(path);
        if (!store) std::abort();
        std::vector<Account> senders;
        for (int i = 0; i < 20; ++i) senders.push_back(*Account::new_(random_key(), 0));
        insert_all(path, "INSERT INTO inbox (id, envelope, received_at, tier, kept) VALUES (?1, ?2, ?3, 0, 0)",
                   [&](sqlite3_stmt* st, int i) {
                       bind_envelope(st, seal(senders[std::size_t(i % 20)], me.me().public_key(), i), 1, 2);
                       sqlite3_bind_int64(st, 3, NOW + i);
                   },
                   MESSAGES);
        insert_all(path, "INSERT INTO sent (id, recipient, envelope, sent_at) VALUES (?1, ?2, ?3, ?4)",
                   [&](sqlite3_stmt* st, int i) {
                       bind_envelope(st, seal(me, me.me().public_key(), MESSAGES + i), 1, 3);
                       sqlite3_bind_text(st, 2, fmt::format("friend{}@mail.example", i % 97).c_str(), -1,
                                         SQLITE_TRANSIENT);
                       sqlite3_bind_int64(st, 4, NOW + i);
                   },
                   MESSAGES);
        for (int i = 0; i < TICK_POOL; ++i)
            arriving.push_back(seal(senders[std::size_t(i % 20)], me.me().public_key(), 3 * MESSAGES + i));

        model.emplace(dir.path(), std::move(*store));
        model->seed = seed;
        model->page = Page::Mail;
        // As at start-up: the first snapshot fills the lists.
        model->lists = ops::snapshot(model->store, model->seed, model->read.ids)->lists;
        GtkWindow* window = view::new_window();
        widgets.emplace(LumetraWidgets::new_(window, component.sender()));
        gtk_window_present(window);
        render();
        painted();
    }

    void render() { view::render(*model, *widgets, component.sender()); }

    // Turns the main loop until the window has painted a frame.
    void painted() {
        GdkFrameClock* clock = gtk_widget_get_frame_clock(widgets->window.widget());
        bool done = false;
        const gulong handler =
            g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](bool* d) { *d = true; }), &done);
        gtk_widget_queue_draw(widgets->window.widget());
        while (!done) g_main_context_iteration(nullptr, TRUE);
        g_signal_handler_disconnect(clock, handler);
    }

    // One more message arrives, as a running fetch stores it.
    void arrive() {
        static std::size_t next = 0;
        const Bytes& envelope = arriving[next++ % arriving.size()];
        (void)model->store.store_inbox(client::message_id(envelope), envelope, NOW + MESSAGES, 0, false);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void report(benchmark::State& state, const char* name, Clock::duration total) {
    state.counters[name] = std::chrono::duration<double, std::milli>(total).count() / double(state.iterations());
}

void BM_RenderUnchangedRows(benchmark::State& state) {
    Fixture& f = fixture();
    f.model->folder = Folder::Inbox;
    f.model->busy.reset();
    f.render();
    f.painted();
    for (auto _ : state) f.render();
}
BENCHMARK(BM_RenderUnchangedRows)->Unit(benchmark::kMillisecond);

// A fetch tick while mail arrives: FetchTick re-reads the lists from the
// store (Lumetra::handle), then the window renders; `handle_ms` and
// `render_ms` are their shares, `worst_tick_ms` the slowest handle and
// render together, `painted_ms` the time from the render until the frame is
// on screen.
void BM_FetchTick(benchmark::State& state) {
    Fixture& f = fixture();
    f.model->folder = Folder::Inbox;
    f.model->busy = "fetching";
    Clock::duration handling{}, rendering{}, painting{}, worst{};
    for (auto _ : state) {
        state.PauseTiming();
        f.arrive();
        state.ResumeTiming();
        const auto ticked = Clock::now();
        f.model->handle(Message::FetchTick{});
        const auto start = Clock::now();
        f.render();
        const auto rendered = Clock::now();
        f.painted();
        handling += start - ticked;
        rendering += rendered - start;
        painting += Clock::now() - start;
        worst = std::max(worst, rendered - ticked);
    }
    report(state, "handle_ms", handling);
    report(state, "render_ms", rendering);
    state.counters["worst_tick_ms"] = std::chrono::duration<double, std::milli>(worst).count();
    report(state, "painted_ms", painting);
    f.model->busy.reset();
}
BENCHMARK(BM_FetchTick)->Unit(benchmark::kMillisecond)->Iterations(100);

// From a folder of 10,000 rows to another of 10,000 rows, until painted.
void BM_SwitchFolderUntilPainted(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        f.model->folder = f.model->folder == Folder::Inbox ? Folder::Sent : Folder::Inbox;
        f.render();
        f.painted();
    }
}
BENCHMARK(BM_SwitchFolderUntilPainted)->Unit(benchmark::kMillisecond);

// The rebuild that the list view spares: 10,000 action rows into a list box.
void BM_ListBoxRebuildBaseline(benchmark::State& state) {
    Fixture& f = fixture();
    GtkWidget* list = gtk_list_box_new();
    g_object_ref_sink(list);
    for (auto _ : state) {
        while (GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list), 0))
            gtk_list_box_remove(GTK_LIST_BOX(list), GTK_WIDGET(row));
        for (const Row& r : f.model->lists[0]) {
            GtkWidget* row = adw_action_row_new();
            adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), view::escape(r.subject).c_str());
            adw_action_row_add_suffix(ADW_ACTION_ROW(row), view::label(view::cut_sender(r.from), "caption"));
            adw_action_row_add_suffix(ADW_ACTION_ROW(row), view::label(view::utc_minute(r.at), "caption numeric"));
            gtk_list_box_append(GTK_LIST_BOX(list), row);
        }
    }
    g_object_unref(list);
}
BENCHMARK(BM_ListBoxRebuildBaseline)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    gtk_init();
    adw_init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
