// The application's listing of a 10,000-message mailbox, in one run, with the
// ratios printed at the end:
//   - describing every message with the contacts read once (2,000 of them),
//     against opening the envelopes bare (target 1.10 or less);
//   - ops::lists with a warm cache (target 16 ms or less, one frame);
//   - the cold snapshot against opening one by one (target: a speed-up of at
//     least half the number of cores);
//   - the model's re-reading of the lists (ops::reread_lists) when nothing
//     changed and when one message arrived, against ops::lists;
//   - the tick while 10,000 messages arrive (no call over 16 ms): the model's
//     re-reading, with ops::lists on the same ticks beside it.
//   make bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "account.h"
#include "client.h"
#include "crypto.h"
#include "mail_server.h"
#include "message.h"
#include "open_cache.h"
#include "ops.h"
#include "store.h"
#include "bench_support.h"
#include "temp_dir.h"

namespace {

constexpr int MESSAGES = 10'000;
constexpr int CONTACTS = 2'000;
constexpr int SENDERS = 200;  // half of them contacts, half named by a self-certifying Reply-To
constexpr std::int64_t NOW = 1'700'000'000;

using Clock = std::chrono::steady_clock;
std::map<std::string, double> seconds_per_call;  // by benchmark, for the ratios

using bench::random_key;
using bench::insert_all;

Account account_of(const Key32& seed) { return std::move(*Account::new_(seed, 0)); }


// A mailbox of 10,000 messages from 200 senders, with 2,000 contacts, in a
// store on disk.
struct Mailbox {
    TempDir dir;
    Key32 seed = random_key();
    Account me = account_of(seed);
    std::vector<Account> senders;
    std::vector<Bytes> envelopes;
    std::string path = dir.file("lumetra.db");
    Store store = *Store::open(path);

    Mailbox() {
        for (int i = 0; i < SENDERS; ++i) senders.push_back(account_of(random_key()));
        std::vector<std::pair<std::string, Key32>> contacts;
        for (int i = 0; i < CONTACTS; ++i) {
            const Key32 key = i < SENDERS / 2 ? senders[std::size_t(i)].me().public_key() : random_key();
            contacts.emplace_back(fmt::format("contact{}@host{}.example", i, i % 13), key);
        }
        insert_all(path, "INSERT INTO contacts (address, identity, verified, seen_at) VALUES (?1, ?2, 1, 0)",
                   [&](sqlite3_stmt* st, int i) {
                       const auto& [address, key] = contacts[std::size_t(i)];
                       sqlite3_bind_text(st, 1, address.c_str(), -1, SQLITE_TRANSIENT);
                       sqlite3_bind_blob(st, 2, key.data(), 32, SQLITE_TRANSIENT);
                   },
                   CONTACTS);
        for (int i = 0; i < MESSAGES; ++i) {
            const Account& from = senders[std::size_t(i % SENDERS)];
            const std::string text =
                fmt::format("---\nSubject: message {}\nReply-To: pliv://sender{}@mail.example/{}\n---\nbody {}", i,
                            i % SENDERS, crypto::b32(from.me().public_key()), i);
            envelopes.push_back(*message::seal(from.me(), me.me().public_key(), as_bytes(text),
                                               std::uint64_t(NOW + i), true));
        }
        insert_all(path,
                   "INSERT INTO inbox (id, envelope, received_at, tier, kept) VALUES (?1, ?2, ?3, ?4, 0)",
                   [&](sqlite3_stmt* st, int i) {
                       const Bytes& env = envelopes[std::size_t(i)];
                       const Key32 id = client::message_id(env);
                       sqlite3_bind_blob(st, 1, id.data(), 32, SQLITE_TRANSIENT);
                       sqlite3_bind_blob(st, 2, env.data(), int(env.size()), SQLITE_TRANSIENT);
                       sqlite3_bind_int64(st, 3, NOW + i);
                       sqlite3_bind_int(st, 4, i % 5 == 0 ? 1 : 0);
                   },
                   MESSAGES);
    }
};

Mailbox& mailbox() {
    static Mailbox m;
    return m;
}

void record(benchmark::State& state, const std::string& name, Clock::duration total) {
    const double per_call = std::chrono::duration<double>(total).count() / double(state.iterations());
    seconds_per_call[name] = per_call;
    state.counters["ms_per_call"] = per_call * 1e3;
}

// ---- describing against opening bare ----------------------------------------

// Both in every iteration, one after the other, so that a change in the
// machine's load falls on both sides of the ratio.
void BM_DescribeVsOpenBare(benchmark::State& state) {
    Mailbox& m = mailbox();
    auto all = *m.store.mail("all");
    Clock::duration bare{}, described{};
    for (auto _ : state) {
        auto start = Clock::now();
        for (const Stored& s : all) benchmark::DoNotOptimize(message::unseal(m.me.keys(), s.envelope, NOW + 10));
        bare += Clock::now() - start;
        start = Clock::now();
        auto names = client::SenderNames::read(m.store, m.me);
        for (const Stored& s : all) benchmark::DoNotOptimize(client::describe(*names, m.me, s));
        described += Clock::now() - start;
    }
    record(state, "open_bare", bare);
    record(state, "describe_listing", described);
    state.counters.erase("ms_per_call");
    state.counters["bare_ms"] = seconds_per_call["open_bare"] * 1e3;
    state.counters["described_ms"] = seconds_per_call["describe_listing"] * 1e3;
}

// ---- the lists and the snapshot ----------------------------------------------

void BM_ListsWarm(benchmark::State& state) {
    Mailbox& m = mailbox();
    const std::set<std::string> read;
    ops::snapshot(m.store, m.seed, read);  // warms the cache
    Clock::duration total{};
    for (auto _ : state) {
        const auto start = Clock::now();
        auto lists = ops::lists(m.store, m.seed, read);
        total += Clock::now() - start;
        if (!lists || lists->at(0).size() + lists->at(1).size() != std::size_t(MESSAGES))
            state.SkipWithError("the lists lost messages");
    }
    record(state, "lists_warm", total);
}

// The model's call on a fetch tick, with its memo, when nothing changed
// since the last tick, and when one message arrived (stored in the inbox).
void BM_RereadUnchanged(benchmark::State& state) {
    Mailbox& m = mailbox();
    const std::set<std::string> read;
    ops::ListsMemo memo;
    Lists lists;
    ops::reread_lists(m.store, m.seed, read, memo, lists);
    Clock::duration total{};
    for (auto _ : state) {
        const auto start = Clock::now();
        auto done = ops::reread_lists(m.store, m.seed, read, memo, lists);
        total += Clock::now() - start;
        if (!done || lists[0].size() + lists[1].size() != std::size_t(MESSAGES))
            state.SkipWithError("the lists lost messages");
    }
    record(state, "reread_unchanged", total);
}

void BM_RereadOneArrived(benchmark::State& state) {
    Mailbox& m = mailbox();
    const std::set<std::string> read;
    ops::ListsMemo memo;
    Lists lists;
    ops::reread_lists(m.store, m.seed, read, memo, lists);
    const Account sender = account_of(random_key());
    Clock::duration total{};
    std::vector<Key32> arrived;
    for (auto _ : state) {
        state.PauseTiming();
        const Bytes envelope = *message::seal(sender.me(), m.me.me().public_key(), as_bytes("arrived"),
                                              std::uint64_t(NOW), true);
        arrived.push_back(client::message_id(envelope));
        m.store.store_inbox(arrived.back(), envelope, NOW + MESSAGES, 0, false);
        state.ResumeTiming();
        const auto start = Clock::now();
        auto done = ops::reread_lists(m.store, m.seed, read, memo, lists);
        total += Clock::now() - start;
        if (!done || lists[0].size() + lists[1].size() != std::size_t(MESSAGES) + arrived.size())
            state.SkipWithError("the lists lost messages");
    }
    for (const Key32& id : arrived) m.store.delete_local("inbox", id);  // the mailbox as it was
    record(state, "reread_one_arrived", total);
}

// The work of a cold listing done one message at a time: every envelope
// opened in turn, then the rows built.
void BM_OpenOneByOne(benchmark::State& state) {
    Mailbox& m = mailbox();
    const std::set<std::string> read;
    Clock::duration total{};
    for (auto _ : state) {
        const auto start = Clock::now();
        auto names = client::SenderNames::read(m.store, m.me);
        for (const char* folder : {"inbox", "requests", "sent"}) {
            auto listed = m.store.mail(folder);
            for (const Stored& s : *listed) {
                auto opened = client::open_stored(m.me, s.envelope);
                benchmark::DoNotOptimize(names->name(*opened));
            }
        }
        total += Clock::now() - start;
    }
    record(state, "one_by_one", total);
}

void BM_SnapshotCold(benchmark::State& state) {
    Mailbox& m = mailbox();
    const std::set<std::string> read;
    Clock::duration total{};
    for (auto _ : state) {
        OpenCache::process().clear();
        const auto start = Clock::now();
        auto snap = ops::snapshot(m.store, m.seed, read);
        total += Clock::now() - start;
        if (!snap || snap->lists[0].size() + snap->lists[1].size() != std::size_t(MESSAGES))
            state.SkipWithError("the snapshot lost messages");
    }
    record(state, "snapshot_cold", total);
}

// ---- a fetch tick while 10,000 messages arrive -------------------------------

void BM_TickDuringFetch(benchmark::State& state) {
    for (auto _ : state) {
        MailServer server;
        server.start();
        TempDir dir;
        Store store = *Store::open(dir.file("lumetra.db"));
        const Key32 seed = random_key();
        const Account me = account_of(seed);
        const Account sender = account_of(random_key());
        auto address = *Address::parse(fmt::format("bob@127.0.0.1:{}", server.port()));
        store.pin_server("127.0.0.1", server.port(), server.static_key());
        client::register_(store, address, me, std::nullopt, 30);
        for (int i = 0; i < MESSAGES; ++i) {
            server.deliver("bob", *message::seal(sender.me(), me.me().public_key(),
                                                 as_bytes(fmt::format("message {}", i)), std::uint64_t(NOW), true));
        }
        std::atomic<bool> stop{false}, done{false};
        std::string outcome;
        std::thread fetching([&] {
            auto line = ops::fetch(store, seed, stop, 30);
            outcome = line ? *line : line.error();
            done = true;
        });
        std::vector<double> calls, plain_calls;
        const std::set<std::string> read;
        ops::ListsMemo memo;
        Lists shown_lists;
        std::size_t shown = 0;
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            auto start = Clock::now();
            auto reread = ops::reread_lists(store, seed, read, memo, shown_lists);
            calls.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            if (reread) shown = shown_lists[0].size();
            start = Clock::now();
            benchmark::DoNotOptimize(ops::lists(store, seed, read));
            plain_calls.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        fetching.join();
        auto lists = ops::lists(store, seed, read);
        if (!lists || lists->at(0).size() != std::size_t(MESSAGES)) state.SkipWithError(outcome.c_str());
        const double worst = calls.empty() ? 0 : *std::ranges::max_element(calls);
        seconds_per_call["tick_worst"] = worst;
        seconds_per_call["tick_worst_plain"] = plain_calls.empty() ? 0 : *std::ranges::max_element(plain_calls);
        state.counters["worst_plain_lists_ms"] = seconds_per_call["tick_worst_plain"] * 1e3;
        state.counters["ticks"] = double(calls.size());
        state.counters["worst_tick_ms"] = worst * 1e3;
        std::ranges::sort(calls);
        state.counters["median_tick_ms"] = calls.empty() ? 0 : calls[calls.size() / 2] * 1e3;
        state.counters["ticks_over_16ms"] = double(std::ranges::count_if(calls, [](double c) { return c > 0.016; }));
        state.counters["shown_at_last_tick"] = double(shown);
    }
}

}  // namespace

BENCHMARK(BM_DescribeVsOpenBare)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();
BENCHMARK(BM_ListsWarm)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_RereadUnchanged)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();
BENCHMARK(BM_RereadOneArrived)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_OpenOneByOne)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SnapshotCold)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TickDuringFetch)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto at = [](const char* name) { return seconds_per_call.contains(name) ? seconds_per_call[name] : 0.0; };
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("\nListing a mailbox of %d messages with %d contacts (%u cores):\n", MESSAGES, CONTACTS, cores);
    if (at("open_bare") > 0)
        std::printf("  describing / opening bare      %6.2f  (target <= 1.10)\n", at("describe_listing") / at("open_bare"));
    std::printf("  ops::lists, warm cache         %6.2f ms (target <= 16 ms)\n", at("lists_warm") * 1e3);
    if (at("snapshot_cold") > 0)
        std::printf("  cold snapshot speed-up         %6.2f  (target >= %.1f, half the cores)\n",
                    at("one_by_one") / at("snapshot_cold"), cores / 2.0);
    std::printf("  re-read, nothing changed       %6.2f ms (%.1fx faster than ops::lists)\n",
                at("reread_unchanged") * 1e3, at("lists_warm") / std::max(at("reread_unchanged"), 1e-9));
    std::printf("  re-read, one message arrived   %6.2f ms (%.1fx faster than ops::lists)\n",
                at("reread_one_arrived") * 1e3, at("lists_warm") / std::max(at("reread_one_arrived"), 1e-9));
    std::printf("  worst tick during a fetch      %6.2f ms (target <= 16 ms; ops::lists on the same ticks %.2f ms)\n",
                at("tick_worst") * 1e3, at("tick_worst_plain") * 1e3);
    return 0;
}
