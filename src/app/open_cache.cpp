#include "open_cache.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Below this many envelopes per core a thread costs more than it saves.
constexpr std::size_t MIN_PER_THREAD = 32;
// Envelopes handed to a helper thread at once: a few small ones, or one
// large one.
constexpr std::size_t OPENED_TOGETHER = 16;
constexpr std::size_t BYTES_OPENED_TOGETHER = 64 * 1024;
// Envelopes opened at once past which the memory they used is given back.
constexpr std::size_t TRIM_AFTER = 256;

}  // namespace

OpenCache& OpenCache::process() {
    // Never destroyed: background tasks are not waited for at exit, and one
    // may still be opening envelopes while the process ends.
    static OpenCache& cache = *new OpenCache;
    return cache;
}

OpenCache::Owner OpenCache::owner_of(const Account& account) {
    return {account.keys().front().public_key(), account.index()};
}

std::size_t OpenCache::KeyHash::operator()(const Key& k) const {
    // Message ids are SHA-256 digests: their first bytes are as good as any hash.
    std::size_t h = 0;
    std::memcpy(&h, k.id.data(), sizeof h);
    return h ^ std::size_t(k.table);
}

std::optional<Heading> OpenCache::find(const Owner& owner, Table table, const Key32& id) const {
    return std::move(find_all(owner, table, std::span(&id, 1)).front());
}

std::vector<std::optional<Heading>> OpenCache::find_all(const Owner& owner, Table table,
                                                        std::span<const Key32> ids) const {
    std::vector<std::optional<Heading>> out(ids.size());
    std::shared_lock lock(mu_);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto it = entries_.find(Key{ids[i], table});
        if (it != entries_.end() && owner.sees(owners_[it->second.owner])) out[i] = heading_of(it->second);
    }
    return out;
}

Heading OpenCache::heading_of(const Entry& entry) const {
    const Sender& sender = senders_[entry.sender];
    return Heading{entry.subject, sender.key, entry.at, sender.self_named};
}

void OpenCache::put(const Owner& owner, Table table, const Key32& id, const Opened& opened) {
    const Heading heading = client::heading_of(opened);
    std::unique_lock lock(mu_);
    keep(Key{id, table}, owner, heading);
}

void OpenCache::keep(const Key& key, const Owner& owner, const Heading& heading) {
    // Copies, not moves: what is kept for long is allocated by the keeping
    // thread, and the helper threads that opened the messages keep nothing.
    Entry entry{0, 0, heading.at, heading.subject};
    const auto known = std::ranges::find(owners_, owner);
    entry.owner = std::uint32_t(known - owners_.begin());
    if (known == owners_.end()) owners_.push_back(owner);

    std::string sender_text(as_text(heading.sender_key));
    if (heading.self_named) sender_text += "\n" + heading.self_named->short_form;  // after the key's fixed 32 bytes
    auto [place, added] = sender_places_.try_emplace(std::move(sender_text), std::uint32_t(senders_.size()));
    if (added) senders_.push_back(Sender{heading.sender_key, heading.self_named});
    entry.sender = place->second;

    auto [it, inserted] = entries_.insert_or_assign(key, std::move(entry));
    if (!inserted) changes_.fetch_add(1, std::memory_order_release);
}

std::vector<std::optional<Heading>> OpenCache::fill(const Store& store, const Account& account,
                                                    std::string_view folder, std::span<const Key32> ids) {
    const Owner owner = owner_of(account);
    const Table table = cache_table(folder);
    // Read here, through the store's one listing connection, and opened on
    // the helper threads a few at a time; each envelope is dropped as soon
    // as its heading is taken, and the headings are kept here once all are
    // opened.
    std::vector<std::optional<Heading>> headings(ids.size());
    using Batch = std::vector<std::pair<std::size_t, Stored>>;
    auto open_batch = [&account, &headings](const Batch& batch) {
        for (const auto& [place, stored] : batch) {
            if (auto opened = client::open_stored(account, stored.envelope))
                headings[place] = client::heading_of(*opened);
        }
    };
    auto read_all = [&](const std::function<void(Task)>& hand) {
        Batch batch;
        std::size_t bytes = 0;
        auto hand_batch = [&] {
            hand([&open_batch, batch = std::move(batch)] { open_batch(batch); });
            batch.clear();
            bytes = 0;
        };
        // A read that fails leaves the messages after it out, as ones that
        // do not open are.
        static_cast<void>(store.each_mail(folder, ids, [&](std::size_t place, Stored stored) {
            bytes += stored.envelope.size();
            batch.emplace_back(place, std::move(stored));
            if (batch.size() == OPENED_TOGETHER || bytes >= BYTES_OPENED_TOGETHER) hand_batch();
        }));
        if (!batch.empty()) hand_batch();
    };
    hand_over_in_parallel(ids.size(), MIN_PER_THREAD, read_all);
    std::unique_lock lock(mu_);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (headings[i]) keep(Key{ids[i], table}, owner, *headings[i]);
    }
    lock.unlock();
    // Many envelopes came and went through the heaps of every thread: hand
    // the pages they leave free back to the system rather than keep them.
    if (ids.size() >= TRIM_AFTER) malloc_trim(0);
    return headings;
}

void OpenCache::forget(Table table, const Key32& id) {
    std::unique_lock lock(mu_);
    if (entries_.erase(Key{id, table}) > 0) changes_.fetch_add(1, std::memory_order_release);
}

void OpenCache::clear() {
    std::unique_lock lock(mu_);
    entries_.clear();
    owners_.clear();
    senders_.clear();
    sender_places_.clear();
    changes_.fetch_add(1, std::memory_order_release);
}

std::size_t OpenCache::size() const {
    std::shared_lock lock(mu_);
    return entries_.size();
}

void hand_over_in_parallel(std::size_t expected, std::size_t min_per_thread,
                           const std::function<void(const std::function<void(Task)>& hand)>& produce) {
    std::mutex mu;
    std::condition_variable ready;  // a task waits, or nothing more will come
    std::deque<Task> waiting;
    bool done = false;
    // A fault in a helper (the core raises its faults as exceptions) must
    // end the operation on the calling thread, not the whole process.
    std::exception_ptr fault;
    auto fail = [&](std::exception_ptr e) {
        std::lock_guard lock(mu);
        if (!fault) fault = std::move(e);
        waiting.clear();
        done = true;
        ready.notify_all();
    };
    auto take = [&](bool wait) -> Task {
        std::unique_lock lock(mu);
        if (wait) ready.wait(lock, [&] { return !waiting.empty() || done; });
        if (waiting.empty()) return nullptr;
        Task task = std::move(waiting.front());
        waiting.pop_front();
        return task;
    };
    auto help = [&] {
        try {
            while (Task task = take(true)) task();
        } catch (...) {
            fail(std::current_exception());
        }
    };

    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t helpers = std::min(cores, expected / std::max<std::size_t>(min_per_thread, 1) + 1) - 1;
    std::vector<std::jthread> threads;
    threads.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back(help);
        } catch (const std::system_error&) {
            break;  // fewer helpers: the calling thread runs what they would have
        }
    }
    // Enough for every helper to find one while the calling thread runs one.
    const std::size_t most_waiting = 2 * threads.size();
    try {
        produce([&](Task task) {
            {
                std::unique_lock lock(mu);
                if (fault) std::rethrow_exception(fault);  // a helper failed: produce no more
                if (waiting.size() < most_waiting) {
                    waiting.push_back(std::move(task));
                    lock.unlock();
                    ready.notify_one();
                    return;
                }
            }
            task();
        });
        {
            std::lock_guard lock(mu);
            done = true;
        }
        ready.notify_all();
        while (Task task = take(false)) task();  // the calling thread helps with what is left
    } catch (...) {
        fail(std::current_exception());
    }
    threads.clear();  // joins the helpers
    if (fault) std::rethrow_exception(fault);
}
