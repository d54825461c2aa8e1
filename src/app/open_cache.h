// What the message lists keep of each stored message they have opened, by
// message id, for the life of the process: its heading (subject, sealed time,
// signer and the name the message gives its sender), never its body or its
// other headers, so that a mailbox of any size costs a few hundred bytes a
// message. A stored envelope never changes, so neither does its heading; the
// sender's name (from the contacts) and the unread mark depend on the store
// and are worked out afresh by every listing.
//
// Safe to use from the interface thread and the worker threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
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

    // A copy of the heading kept for the id; none where none is kept for
    // this owner.
    std::optional<Heading> find(const Owner& owner, Table table, const Key32& id) const;
    // find for many ids under one lock taking.
    std::vector<std::optional<Heading>> find_all(const Owner& owner, Table table, std::span<const Key32> ids) const;
    // Keeps the heading of what opening gave.
    void put(const Owner& owner, Table table, const Key32& id, const Opened& opened);

    // Opens the messages of the store folder with these ids, spread over the
    // machine's cores when there are many, keeps the heading of each that
    // opens and gives them in the order of the ids: none for a message that
    // is not stored or does not open. Each thread holds a few envelopes at
    // a time (Store::each_mail), whatever the folder's size.
    std::vector<std::optional<Heading>> fill(const Store& store, const Account& account, std::string_view folder,
                                             std::span<const Key32> ids);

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
    // A signer and the name its messages give it, kept once for all of its
    // messages: a mailbox holds many messages from each of few senders.
    struct Sender {
        Key32 key{};
        std::optional<address::Hint> self_named;
    };
    // One kept heading, its owner and sender by their place in `owners_`
    // and `senders_`.
    struct Entry {
        std::uint32_t owner = 0;
        std::uint32_t sender = 0;
        std::int64_t at = 0;
        std::string subject;
    };

    // Under the unique lock: inserts or replaces, counting a replacement.
    void keep(const Key& key, const Owner& owner, const Heading& heading);
    Heading heading_of(const Entry& entry) const;

    mutable std::shared_mutex mu_;
    std::unordered_map<Key, Entry, KeyHash> entries_;
    std::vector<Owner> owners_;
    std::vector<Sender> senders_;
    std::unordered_map<std::string, std::uint32_t> sender_places_;  // by key bytes, then the name
    std::atomic<std::uint64_t> changes_{0};
};

// The cache table of a store folder text.
inline OpenCache::Table cache_table(std::string_view folder) {
    return folder == "sent" ? OpenCache::Table::Sent : OpenCache::Table::Inbox;
}

// Runs `produce` on the calling thread, which passes each task it makes to
// `hand`. Each task runs on one of up to one helper thread per further core
// (when the work `expected` gives each helper at least `min_per_thread`, in
// the same unit), or on the calling thread itself when enough tasks wait
// already, so that what waits stays bounded however many tasks come. Returns
// once every task has run. A failure thrown by a task or by `produce` is
// thrown again on the calling thread once every helper has stopped; tasks not
// run by then are dropped.
using Task = std::function<void()>;
void hand_over_in_parallel(std::size_t expected, std::size_t min_per_thread,
                           const std::function<void(const std::function<void(Task)>& hand)>& produce);
