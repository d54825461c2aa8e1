#include "open_cache.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Below this many envelopes per core a thread costs more than it saves.
constexpr std::size_t MIN_PER_THREAD = 32;
// Envelopes a worker takes at a time from the shared position.
constexpr std::size_t BATCH = 16;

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

std::shared_ptr<const Opened> OpenCache::find(const Owner& owner, Table table, const Key32& id) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(Key{id, table});
    if (it == entries_.end() || !owner.sees(it->second.owner)) return nullptr;
    return it->second.opened;
}

std::vector<std::shared_ptr<const Opened>> OpenCache::find_all(const Owner& owner, Table table,
                                                               std::span<const Key32> ids) const {
    std::vector<std::shared_ptr<const Opened>> out(ids.size());
    std::shared_lock lock(mu_);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto it = entries_.find(Key{ids[i], table});
        if (it != entries_.end() && owner.sees(it->second.owner)) out[i] = it->second.opened;
    }
    return out;
}

void OpenCache::put(const Owner& owner, Table table, const Key32& id, Opened opened) {
    client::read_hint(opened);
    auto shared = std::make_shared<const Opened>(std::move(opened));
    std::unique_lock lock(mu_);
    keep(Key{id, table}, Entry{owner, std::move(shared)});
}

void OpenCache::keep(const Key& key, Entry entry) {
    auto [it, added] = entries_.insert_or_assign(key, std::move(entry));
    if (!added) changes_.fetch_add(1, std::memory_order_release);
}

void OpenCache::fill(const Account& account, Table table, std::span<const Stored> messages) {
    const Owner owner = owner_of(account);
    std::vector<const Stored*> todo;
    for (const Stored& m : messages) {
        if (!find(owner, table, m.id)) todo.push_back(&m);
    }
    in_parallel(todo.size(), MIN_PER_THREAD, [&](std::size_t begin, std::size_t end) {
        std::vector<std::pair<Key32, std::shared_ptr<const Opened>>> got;
        for (std::size_t i = begin; i < end; ++i) {
            auto opened = client::open_stored(account, todo[i]->envelope);
            if (!opened) continue;
            client::read_hint(*opened);
            got.emplace_back(todo[i]->id, std::make_shared<const Opened>(std::move(*opened)));
        }
        std::unique_lock lock(mu_);
        for (auto& [id, opened] : got) keep(Key{id, table}, Entry{owner, std::move(opened)});
    });
}

void OpenCache::forget(Table table, const Key32& id) {
    std::unique_lock lock(mu_);
    if (entries_.erase(Key{id, table}) > 0) changes_.fetch_add(1, std::memory_order_release);
}

void OpenCache::clear() {
    std::unique_lock lock(mu_);
    entries_.clear();
    changes_.fetch_add(1, std::memory_order_release);
}

std::size_t OpenCache::size() const {
    std::shared_lock lock(mu_);
    return entries_.size();
}

void in_parallel(std::size_t count, std::size_t min_per_thread,
                 const std::function<void(std::size_t begin, std::size_t end)>& work) {
    if (count == 0) return;
    // Every thread takes batches from a shared position until none is left.
    std::atomic<std::size_t> next{0};
    // A fault in a helper (the core raises its faults as exceptions) must
    // end the operation on the calling thread, not the whole process.
    std::exception_ptr fault;
    std::mutex fault_mu;
    auto run = [&] {
        try {
            for (;;) {
                const std::size_t begin = next.fetch_add(BATCH, std::memory_order_relaxed);
                if (begin >= count) break;
                work(begin, std::min(count, begin + BATCH));
            }
        } catch (...) {
            std::lock_guard lock(fault_mu);
            if (!fault) fault = std::current_exception();
            next = count;  // the others stop at their next batch
        }
    };

    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t helpers = std::min(cores, count / std::max<std::size_t>(min_per_thread, 1) + 1) - 1;
    std::vector<std::jthread> threads;
    threads.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back(run);
        } catch (const std::system_error&) {
            break;  // fewer helpers: the calling thread still does everything that is left
        }
    }
    run();
    threads.clear();  // joins the helpers
    if (fault) std::rethrow_exception(fault);
}
