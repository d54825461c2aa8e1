// What opening a stored envelope yields, kept by message id for the life of
// the process. A stored envelope never changes, so neither does what it
// opens to; the sender's name (from the contacts) and the unread mark depend
// on the store and are worked out afresh by every listing.
//
// Safe to use from the interface thread and the worker threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "account.h"
#include "bytes.h"
#include "client.h"
#include "store.h"

class OpenCache {
  public:
    // The two tables of stored mail: one id may be in both (mail sent to
    // oneself), with two different envelopes.
    enum class Table : std::uint8_t { Inbox, Sent };

    // The one cache of the process.
    static OpenCache& process();

    // Entries belong to the identity chain that opened them: the account's
    // first public key names the seed, and the rotation index how far along
    // the chain it reached. An entry is found by the same seed at that index
    // or a later one (a rotation only adds identities, so they still open
    // it), never by another seed, nor at an earlier index, whose identities
    // might not open it.
    struct Owner {
        Key32 first{};
        std::uint32_t index = 0;
        bool operator==(const Owner&) const = default;
        // Whether an entry kept for `opener` is valid for this account.
        bool sees(const Owner& opener) const { return first == opener.first && index >= opener.index; }
    };
    static Owner owner_of(const Account& account);

    std::shared_ptr<const Opened> find(const Owner& owner, Table table, const Key32& id) const;
    // find for many ids under one lock taking; null where none is kept.
    std::vector<std::shared_ptr<const Opened>> find_all(const Owner& owner, Table table,
                                                        std::span<const Key32> ids) const;
    // Keeps what opening gave, its reply-to hint read (client::read_hint).
    void put(const Owner& owner, Table table, const Key32& id, Opened opened);

    // Opens the messages that are not cached yet, spread over the machine's
    // cores when there are many, and keeps what opens. Messages that do not
    // open are left out without a word.
    void fill(const Account& account, Table table, std::span<const Stored> messages);

    // A message deleted locally: its id may come back with another envelope.
    void forget(Table table, const Key32& id);
    void clear();
    std::size_t size() const;

    // Moves on whenever a kept entry is dropped or replaced, so that one a
    // listing found may now be missing or hidden; adding an entry for a new
    // id leaves it alone.
    std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

  private:
    struct Key {
        Key32 id{};
        Table table = Table::Inbox;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };
    struct Entry {
        Owner owner;
        std::shared_ptr<const Opened> opened;
    };

    // Under the unique lock: inserts or replaces, counting a replacement.
    void keep(const Key& key, Entry entry);

    mutable std::shared_mutex mu_;
    std::unordered_map<Key, Entry, KeyHash> entries_;
    std::atomic<std::uint64_t> changes_{0};
};

// The cache table of a store folder text.
inline OpenCache::Table cache_table(std::string_view folder) {
    return folder == "sent" ? OpenCache::Table::Sent : OpenCache::Table::Inbox;
}

// Runs work(begin, end) over the items [0, count) in small batches, on the
// calling thread and, when there are at least `min_per_thread` items for
// each, on up to one helper thread per further core. A failure thrown by any
// batch is thrown again on the calling thread once every helper has stopped.
void in_parallel(std::size_t count, std::size_t min_per_thread,
                 const std::function<void(std::size_t begin, std::size_t end)>& work);
