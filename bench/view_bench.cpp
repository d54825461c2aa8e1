// The window over a store of 10,000 received and 10,000 sent messages: what
// one render costs when the rows did not change, what a fetch tick costs
// (the model re-reads the lists from the store, then the window renders),
// and how long a switch to another folder of 10,000 rows takes until it is
// painted; then what opening a crafted message costs (a megabyte body on one
// line, thousands of characters in a subject or header, stacked combining
// marks) against a plain one, and its reply dialog. For scale, the last
// benchmark fills a plain list box with the same 10,000 rows, as a rebuild on
// every render would. Targets: a render with unchanged rows and a tick's
// render under 16 ms (one frame), a folder switch painted within 100 ms, any
// message shown within one second with the window never waiting more than
// 100 ms to take input. Runs under Xvfb (make bench).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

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
        // Contacts: mail from a key nobody knows would be listed with the requests.
        for (int i = 0; i < 20; ++i) {
            senders.push_back(*Account::new_(random_key(), 0));
            if (!store->save_contact(fmt::format("sender{}@mail.example", i), senders.back().me().public_key(), true))
                std::abort();
        }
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

// ---- opening a crafted message ------------------------------------------

// The messages a stranger can craft against the detail pane, each beside a
// plain one (a 1 KB body and two header lines), opened in the same run.
struct Crafted {
    const char* name;
    OpenedMsg message;
};

std::string marked_letter(int marks) {
    std::string s = "a";
    for (int i = 0; i < marks; ++i) s += "\u0301";
    return s;
}

std::vector<Crafted> crafted_messages() {
    OpenedMsg plain;
    plain.id = std::string(64, 'c');
    plain.counterpart = "bob@mail.example";
    plain.subject = "a plain message";
    for (int i = 0; i < 14; ++i) plain.body += "A plain line of a plain message, some seventy characters long.\n";
    plain.headers = {{"x-mood", "sunny"}, {"x-tag", "plain"}};
    plain.reply_to = "bob@mail.example";
    std::vector<Crafted> out{{"plain message", plain}};
    auto add = [&](const char* name, auto craft) {
        OpenedMsg m = plain;
        craft(m);
        out.push_back({name, std::move(m)});
    };
    constexpr std::size_t MB = 1 << 20;
    add("1 MB body on one line", [](OpenedMsg& m) { m.body = std::string(MB, 'a'); });
    add("1 MB body of words on one line", [](OpenedMsg& m) {
        m.body.clear();
        while (m.body.size() < MB) m.body += "lorem ipsum ";
    });
    add("1 MB of line breaks", [](OpenedMsg& m) { m.body = std::string(MB, '\n'); });
    add("1 MB of combining marks on one letter", [](OpenedMsg& m) { m.body = marked_letter(int(MB / 2)); });
    // The most marks a letter shows, on every letter: the longest clusters
    // the body view lays out, one after another, and as words of a long line.
    add("1 MB of letters with the most combining marks shown", [](OpenedMsg& m) {
        m.body.clear();
        while (m.body.size() < MB) m.body += marked_letter(int(view::BODY_MAX_CLUSTER) - 1);
    });
    add("1 MB of words of one letter with the most marks shown", [](OpenedMsg& m) {
        m.body.clear();
        while (m.body.size() < MB) m.body += marked_letter(int(view::BODY_MAX_CLUSTER) - 1) + " ";
    });
    add("4,000-character subject", [](OpenedMsg& m) { m.subject = std::string(4000, 's'); });
    add("3,900-character header value", [](OpenedMsg& m) { m.headers = {{"x-long", std::string(3900, 'v')}}; });
    add("62 header lines", [](OpenedMsg& m) {
        m.headers.clear();
        for (int i = 0; i < 62; ++i) m.headers.emplace_back(fmt::format("x-field-{:02}", i), "value");
    });
    add("500 combining marks in subject, sender, header and body", [](OpenedMsg& m) {
        m.subject = marked_letter(500);
        m.counterpart = marked_letter(500) + "@mail.example";
        m.headers = {{"x-marks", marked_letter(500)}};
        m.body = marked_letter(500);
    });
    return out;
}

const std::vector<Crafted>& crafted() {
    static const std::vector<Crafted> messages = crafted_messages();
    return messages;
}

// Turns the main loop until nothing is left to do (the body view lays out
// what is off screen in idle steps); returns the longest step, the longest
// the window would keep input waiting.
Clock::duration settle() {
    Clock::duration worst{};
    for (;;) {
        const auto start = Clock::now();
        if (!g_main_context_iteration(nullptr, FALSE)) return worst;
        worst = std::max(worst, Clock::now() - start);
    }
}

// Opens the message from an empty detail pane: the render, then the render
// until the first frame is painted (`open_ms`), then the layout of the rest
// in idle steps (`settled_ms`, with the longest step `worst_step_ms`).
struct Opening {
    Clock::duration render{}, painted{}, settled{}, worst_step{};
};

Opening open(Fixture& f, const OpenedMsg& message) {
    f.model->opened.reset();
    f.render();
    f.painted();
    settle();
    Opening o;
    const auto start = Clock::now();
    f.model->opened = std::make_pair(Folder::Requests, message);
    f.render();
    o.render = Clock::now() - start;
    f.painted();
    o.painted = Clock::now() - start;
    o.worst_step = settle();
    o.settled = Clock::now() - start;
    return o;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// `open_ms` against the plain message opened in the same iteration is the
// ratio `vs_plain`.
void BM_OpenCraftedMessage(benchmark::State& state) {
    Fixture& f = fixture();
    const Crafted& c = crafted()[std::size_t(state.range(0))];
    f.model->folder = Folder::Requests;
    Opening total, plain_total;
    Clock::duration worst{};
    for (auto _ : state) {
        const Opening plain = open(f, crafted()[0].message);
        const Opening o = open(f, c.message);
        total.render += o.render;
        total.painted += o.painted;
        total.settled += o.settled;
        plain_total.painted += plain.painted;
        worst = std::max({worst, o.worst_step, o.painted});
    }
    const double n = double(state.iterations());
    state.counters["render_ms"] = ms(total.render) / n;
    state.counters["open_ms"] = ms(total.painted) / n;
    state.counters["settled_ms"] = ms(total.settled) / n;
    state.counters["longest_wait_ms"] = ms(worst);
    state.counters["vs_plain"] = ms(total.painted) / ms(plain_total.painted);
    state.SetLabel(c.name);
    f.model->opened.reset();
}
BENCHMARK(BM_OpenCraftedMessage)->DenseRange(1, 10)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The reply dialog of a message with 62 fields, one of 3,900 characters,
// until presented and painted.
void BM_ReplyDialogOfManyFields(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<std::string> fields{"X-Long: " + std::string(3900, 'v')};
    for (int i = 0; i < 61; ++i) fields.push_back(fmt::format("X-Field-{:02}: value {}", i, i));
    for (auto _ : state) {
        f.model->dialog = Dialog::Reply{"bob@mail.example", "Re: x", std::string(64, 'c'), fields};
        f.render();
        GtkWidget* dialog = f.widgets->presented_dialog->dialog.widget();
        while (!gtk_widget_get_mapped(dialog)) g_main_context_iteration(nullptr, TRUE);
        state.PauseTiming();
        f.model->dialog.reset();
        f.render();
        settle();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ReplyDialogOfManyFields)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// For scale, what the body view would cost without its added breaks: one
// line of 32 KiB without white space laid out whole in a text view like it,
// until painted. The time grows with the square of the line's length.
void BM_OneLineLaidOutWholeBaseline(benchmark::State& state) {
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 1080, 640);
    GtkWidget* scroller = gtk_scrolled_window_new();
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), view);
    gtk_window_set_child(GTK_WINDOW(window), scroller);
    gtk_window_present(GTK_WINDOW(window));
    auto painted = [&] {
        GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
        bool done = false;
        const gulong handler =
            g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](bool* d) { *d = true; }), &done);
        gtk_widget_queue_draw(window);
        while (!done) g_main_context_iteration(nullptr, TRUE);
        g_signal_handler_disconnect(clock, handler);
    };
    while (!gtk_widget_get_mapped(window)) g_main_context_iteration(nullptr, TRUE);
    painted();
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    const std::string line(32 * 1024, 'a');
    for (auto _ : state) {
        gtk_text_buffer_set_text(buffer, line.c_str(), int(line.size()));
        painted();
        state.PauseTiming();
        gtk_text_buffer_set_text(buffer, "", 0);
        painted();
        state.ResumeTiming();
    }
    gtk_window_destroy(GTK_WINDOW(window));
    settle();
}
BENCHMARK(BM_OneLineLaidOutWholeBaseline)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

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
