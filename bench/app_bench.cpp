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
//     re-reading, with ops::lists on the same ticks beside it;
//   - the resident memory that listing 10,000 messages with 64 KiB bodies
//     adds, against the store's size on disk (target: a few hundred bytes a
//     message).
//   make bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
std::map<std::string, double> memory_bytes;      // by measurement

using bench::random_key;
using bench::insert_all;

Account account_of(const Key32& seed) { return std::move(*Account::new_(seed, 0)); }

// An envelope sealed to `to` by `from`, with a subject and a self-certifying
// Reply-To that names the sender.
Bytes sealed_message(const Account& from, const Account& to, int i, int sender, std::string_view body) {
    const std::string text = fmt::format("---\nSubject: message {}\nReply-To: pliv://sender{}@mail.example/{}\n---\n{}",
                                         i, sender, crypto::b32(from.me().public_key()), body);
    return *message::seal(from.me(), to.me().public_key(), as_bytes(text), std::uint64_t(NOW + i), true);
}

constexpr const char* INSERT_INBOX_ROW =
    "INSERT INTO inbox (id, envelope, received_at, tier, kept) VALUES (?1, ?2, ?3, ?4, 0)";

// Binds the i-th inbox row for INSERT_INBOX_ROW: every fifth a request.
void bind_inbox_row(sqlite3_stmt* st, const Bytes& envelope, int i) {
    const Key32 id = client::message_id(envelope);
    sqlite3_bind_blob(st, 1, id.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, envelope.data(), int(envelope.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, NOW + i);
    sqlite3_bind_int(st, 4, i % 5 == 0 ? 1 : 0);
}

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
            envelopes.push_back(
                sealed_message(senders[std::size_t(i % SENDERS)], me, i, i % SENDERS, fmt::format("body {}", i)));
        }
        insert_all(
            path, INSERT_INBOX_ROW,
            [&](sqlite3_stmt* st, int i) { bind_inbox_row(st, envelopes[std::size_t(i)], i); }, MESSAGES);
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
                benchmark::DoNotOptimize(names->name(client::heading_of(*opened)));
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
        // A contact: mail from a key nobody knows would be listed with the requests.
        store.save_contact("sender@mail.example", sender.me().public_key(), true);
        for (int i = 0; i < MESSAGES; ++i) {
            server.deliver("bob", *message::seal(sender.me(), me.me().public_key(),
                                                 as_bytes(fmt::format("message {}", i)), std::uint64_t(NOW), true));
        }
        std::vector<double> calls, plain_calls;
        const std::set<std::string> read;
        ops::ListsMemo memo;
        Lists shown_lists;
        std::size_t shown = 0;
        // As in the window, where the mail page's first snapshot has listed
        // the mailbox before anything is fetched.
        ops::reread_lists(store, seed, read, memo, shown_lists);
        std::atomic<bool> stop{false}, done{false};
        std::string outcome;
        std::thread fetching([&] {
            auto line = ops::fetch(store, seed, stop, 30);
            outcome = line ? *line : line.error();
            done = true;
        });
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

// ---- what a listing keeps resident --------------------------------------------

constexpr std::size_t BIG_BODY = 64 * 1024;
constexpr const char* MEMORY_CHILD_FLAG = "--listing-memory";

// The resident memory of this process, in bytes.
std::size_t resident_bytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    unsigned long size = 0, resident = 0;
    const int got = std::fscanf(statm, "%lu %lu", &size, &resident);
    std::fclose(statm);
    return got == 2 ? resident * std::size_t(sysconf(_SC_PAGESIZE)) : 0;
}

// Run in a fresh process of this program, so that no memory freed while the
// store was filled is there to be reused: lists the store cold and prints
// the resident memory before and after, while it holds the lists, and the
// number of rows.
int listing_memory_child(const std::string& path, std::string_view seed_hex) {
    auto store = Store::open(path);
    auto seed = ops::hex32(seed_hex);
    if (!store || !seed) return 1;
    const std::set<std::string> read;
    const std::size_t before = resident_bytes();
    auto lists = ops::lists(*store, Seed(*seed), read);
    const std::size_t after = resident_bytes();
    if (!lists) return 1;
    std::printf("%zu %zu %zu\n", before, after, lists->at(0).size() + lists->at(1).size() + lists->at(2).size());
    return 0;
}

// The resident memory that a cold listing of the store adds, measured in a
// fresh process, the least of a few runs (how the threads share out the work
// moves it a little); none when that process fails.
std::optional<double> listing_memory(const std::string& path, const Key32& seed) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::optional<double> least;
    for (int run = 0; run < 3; ++run) {
        std::FILE* child =
            popen(fmt::format("'{}' {} '{}' {}", self, MEMORY_CHILD_FLAG, path, crypto::hex(seed)).c_str(), "r");
        if (child == nullptr) return std::nullopt;
        std::size_t before = 0, after = 0, rows = 0;
        const bool read = std::fscanf(child, "%zu %zu %zu", &before, &after, &rows) == 3;
        if (pclose(child) != 0 || !read || rows == 0) return std::nullopt;
        least = std::min(least.value_or(HUGE_VAL), double(after) - double(before));
    }
    return least;
}

// Two stores in turn: the first 2,000 messages, then all 10,000. What the
// second listing adds beyond the first is the cost of each message; what is
// left of the first is what any cold listing adds once, whatever the count
// (the opening threads' working buffers, the listing connection's page
// cache).
void BM_ListingMemory(benchmark::State& state) {
    constexpr int FIRST = 2'000;
    for (auto _ : state) {
        TempDir dir;
        const std::string path = dir.file("lumetra.db");
        const Key32 seed = random_key();
        const Account me = account_of(seed);
        std::vector<Account> senders;
        for (int i = 0; i < 20; ++i) senders.push_back(account_of(random_key()));
        Store::open(path);  // the schema
        const std::string body(BIG_BODY, 'x');
        auto fill = [&](int from, int to) {
            insert_all(
                path, INSERT_INBOX_ROW,
                [&](sqlite3_stmt* st, int k) {
                    const int i = from + k;
                    const int sender = i % int(senders.size());
                    bind_inbox_row(st, sealed_message(senders[std::size_t(sender)], me, i, sender, body), i);
                },
                to - from);
        };
        fill(0, FIRST);
        const auto first = listing_memory(path, seed);
        fill(FIRST, MESSAGES);
        const auto all = listing_memory(path, seed);
        if (!first || !all) {
            state.SkipWithError("the listing in a fresh process failed");
            continue;
        }
        std::uintmax_t on_disk = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) on_disk += entry.file_size();
        const double per_message = (*all - *first) / (MESSAGES - FIRST);
        memory_bytes["added"] = *all;
        memory_bytes["per_message"] = per_message;
        memory_bytes["once"] = *first - FIRST * per_message;
        memory_bytes["on_disk"] = double(on_disk);
        state.counters["added_MB"] = *all / 1e6;
        state.counters["bytes_a_message"] = per_message;
        state.counters["once_MB"] = memory_bytes["once"] / 1e6;
        state.counters["on_disk_MB"] = double(on_disk) / 1e6;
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
BENCHMARK(BM_ListingMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == MEMORY_CHILD_FLAG) return listing_memory_child(argv[2], argv[3]);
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
    if (memory_bytes["on_disk"] > 0) {
        std::printf("  memory a cold listing adds     %6.0f bytes a message (target <= 500), and %.1f MB once\n",
                    memory_bytes["per_message"], memory_bytes["once"] / 1e6);
        std::printf("    in all %.1f MB for %d messages with 64 KiB bodies, %.0f MB on disk (%.2f%%)\n",
                    memory_bytes["added"] / 1e6, MESSAGES, memory_bytes["on_disk"] / 1e6,
                    100 * memory_bytes["added"] / memory_bytes["on_disk"]);
    }
    return 0;
}
