// The local store: one SQLite database holding the bound account, the fetch
// cursor, pinned server keys, contacts and their earlier keys, acceptances,
// accept tokens, every message id ever fetched, and the sealed copies of
// received and sent mail.
//
// `Store` is itself the shared handle: it holds a std::shared_ptr to one open
// connection and its mutex, so copying a Store shares the connection (pass it
// by value or by const reference, from any thread). The connection closes
// when the last copy is destroyed. Each statement takes the mutex for itself
// alone, so a method that runs two statements is not atomic; store_page alone
// holds it across its own statements, one transaction for a fetched page
// (never across the network). Every failure of
// the database layer is Error::Storage; a column holding NULL or a value of
// another type than the one read is such a failure too, never converted.
// Listings leave out rows whose key or id is not 32 bytes; single look-ups
// read such a value as none, except `contact`, which fails.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "address.h"
#include "bytes.h"
#include "error.h"

class Account;
struct sqlite3;

namespace store {

// The schema version this build reads and writes.
inline constexpr std::int32_t SCHEMA_VERSION = 2;

// Wall-clock seconds since the Unix epoch; every time the store writes on
// its own comes from here. A clock before 1970 raises Fault "clock before
// 1970" (error.h).
std::int64_t now();

// One value bound to a numbered parameter (?1, ?2 ...): an integer, a text or
// a blob. Texts and blobs are borrowed for the duration of the call.
class Param {
  public:
    template <std::integral I>
        requires(std::is_signed_v<I> || sizeof(I) < 8)
    Param(I v) : v_(std::int64_t(v)) {}
    Param(std::string_view v) : v_(v) {}
    Param(const char* v) : v_(std::string_view(v)) {}
    Param(const std::string& v) : v_(std::string_view(v)) {}
    Param(ByteView v) : v_(v) {}
    Param(const Bytes& v) : v_(ByteView(v)) {}
    Param(const Key32& v) : v_(ByteView(v)) {}

    const std::variant<std::int64_t, std::string_view, ByteView>& value() const { return v_; }

  private:
    std::variant<std::int64_t, std::string_view, ByteView> v_;
};

}  // namespace store

// One sealed message as a folder listing returns it.
struct Stored {
    Key32 id{};
    Bytes envelope;
    std::int64_t at = 0;                   // received_at (inbox) or sent_at (sent)
    std::optional<std::string> recipient;  // sent rows only
    bool kept = false;                     // inbox rows whose server copy still exists
};

// The fetch cursor: received time and id of the last envelope read.
struct Cursor {
    std::int64_t after_time = 0;
    Key32 after_id{};  // 32 zero bytes until first set
};

// The accept tokens uploaded at authentication.
struct TokenSet {
    bool sync = true;  // the set may replace the one the server holds
    std::vector<Key32> tokens;  // in order of acceptance
    bool operator==(const TokenSet&) const = default;
};

// One envelope of a fetched page, for Store::store_page.
struct Incoming {
    Key32 id{};
    ByteView envelope;  // borrowed for the call
    std::int64_t received_at = 0;
    std::uint8_t tier = 0;  // 0 main inbox, 1 requests
    bool kept = false;
    // The accept token the envelope carries and the address it is filed
    // under, when it carries one and its signer has an address.
    std::optional<std::pair<std::string, Key32>> token;
};

// A contact's current key.
struct ContactKey {
    Key32 key{};
    bool verified = false;
    bool operator==(const ContactKey&) const = default;
};

// One row of the contact listing.
struct ContactRow {
    std::string address;
    Key32 key{};
    bool verified = false;
    std::optional<std::int64_t> active;  // none: never accepted; 1 accepted; 0 blocked
};

// A key a contact held before and when it stopped being current.
struct HistoryEntry {
    Key32 key{};
    std::int64_t until = 0;  // milliseconds since the Unix epoch
    // On the contact's own verified rotation chain to its current key: one
    // of its earlier keys. Otherwise the key was replaced (an import, or a
    // row of an older version) and vouches for nothing.
    bool chain = false;
};

// How a contact's key moved, for Store::move_contact_key.
enum class KeyMove : std::uint8_t {
    Rotation,     // along the contact's own verified rotation chain
    Replacement,  // the user's word (an import): a chain of its own begins
};

// A pinned server key, keyed by server text (see server_text in error.h).
struct Pin {
    std::string server;
    Key32 key{};
};

class Store {
  public:
    // Opens (creating when missing) the database file and brings its schema
    // to the current version. A path may be a "file:" URI; ":memory:" opens
    // a private in-memory database.
    static Result<Store> open(const std::string& path);

    // Runs a statement and returns the first column of its first row, or
    // none without a row. T is std::int64_t, std::string, Bytes, or
    // std::optional<Bytes> (which alone accepts a NULL).
    template <class T>
    Result<std::optional<T>> one(std::string_view sql, std::initializer_list<store::Param> params = {}) const;

    // Account state, fetch cursor and accept tokens.
    Result<void> set_account(const Address& address) const;
    Result<std::optional<Address>> account() const;
    Result<void> set_rotations(std::uint32_t index) const;
    Result<std::uint32_t> rotations() const;
    Result<void> set_cursor(std::int64_t after_time, const Key32& after_id) const;
    Result<Cursor> cursor() const;
    Result<void> set_sync_ok(bool flag) const;
    Result<void> save_token(std::string_view address, const Key32& token) const;
    Result<std::optional<Key32>> token_of(std::string_view address) const;
    Result<TokenSet> token_set(const Account& account) const;

    // Contacts, acceptances, key history and server pins.
    Result<void> save_contact(std::string_view address, const Key32& key, bool verified) const;
    // Adds a contact unless one is stored for the address; true when added.
    Result<bool> add_contact(std::string_view address, const Key32& key, bool verified) const;
    Result<std::optional<ContactKey>> contact(std::string_view address) const;
    // The address, as stored, of the contact that a short address names:
    // the one stored under exactly that text, else the first (by address)
    // of the same user at the same server however its host is spelled
    // (address::canonical_short); none when no contact is.
    Result<std::optional<std::string>> contact_address(std::string_view short_form) const;
    Result<std::vector<ContactRow>> contact_rows() const;
    // The short address that names the holder of a key, decided as
    // address::KnownAddresses::name decides: a stored contact first, else an
    // acceptance holding the key and its name (an accepted sender keeps the
    // name it was accepted under), else a self-certifying hint carrying
    // exactly that key, unless a contact or an accepted (or blocked) sender
    // already holds the hint's address, or the hint names the bound account
    // and its key is none of `own_keys` (the public keys of the user's
    // identities; without them no hint names the user). An address that
    // only reads like one of theirs (address::read_alike) counts as that
    // address, and a hint whose host is unfit to be shown (address::may_name)
    // names nobody. Reads every contact: to name many senders, read them
    // once with client::SenderNames.
    Result<std::optional<std::string>> address_of(ByteView key, std::optional<std::string_view> hint,
                                                  std::span<const Key32> own_keys = {}) const;
    // Keeps a key the contact held before; `chain` marks it as replaced by
    // the contact's own verified rotation (a mark never taken back here).
    Result<void> save_history(std::string_view address, const Key32& key, std::int64_t until_ms,
                              bool chain = false) const;
    Result<std::vector<HistoryEntry>> history(std::string_view address) const;
    // Replaces the contact's key `from` with `to`, in one transaction, and
    // keeps `from` in the history: an earlier key after a rotation; after a
    // replacement, a key that vouches for nothing, as every key before it
    // from then on.
    Result<void> move_contact_key(std::string_view address, const Key32& from, const Key32& to, bool verified,
                                  KeyMove how) const;
    // Accepts the address with this key, in one transaction with the
    // upload flag. An acceptance already stored keeps its key only when it
    // is this key, or the contact's at that address now or one its rotation
    // replaced (a correspondent who rotated keeps the token handed out); any
    // other key is replaced, and with it the token.
    Result<void> accept(std::string_view address, const Key32& identity) const;
    // Blocks the sender at the address, with its key when given: every
    // acceptance under the address (however its host is spelled) and every
    // acceptance, under whatever name, that holds the key or a key held by
    // the address. True when an acceptance row was changed.
    Result<bool> block(std::string_view address, std::optional<Key32> key = std::nullopt) const;
    // The identity whose token goes to the address: that of its acceptance
    // when active and holding its name (address::Acceptance); none otherwise.
    Result<std::optional<Key32>> accepted_identity(std::string_view address) const;
    // Pins are kept under the server text as first stored, and found for
    // every spelling of the same server (address::canonical_server): a new
    // key replaces the key of every pin stored for that server, and goes in
    // under this server text only when there is none.
    Result<void> pin_server(std::string_view host, std::uint16_t port, const Key32& key) const;
    // Pins a server unless it has a pin already, under any spelling; true
    // when added.
    Result<bool> add_pin(std::string_view host, std::uint16_t port, const Key32& key) const;
    // The key pinned under exactly this server text, else under another
    // spelling of the same server (the first by text that holds a key).
    Result<std::optional<Key32>> server_pin(std::string_view host, std::uint16_t port) const;
    // Removes the pin stored under exactly this server text.
    Result<void> unpin_server(std::string_view host, std::uint16_t port) const;
    Result<std::vector<Pin>> pins() const;

    // Mail tables. Folder texts for `mail`: "sent", "requests", "all", and
    // anything else for the main inbox. `delete_local` and `stored` name a
    // table: "sent", or anything else for the inbox.
    Result<void> store_inbox(const Key32& id, ByteView envelope, std::int64_t received_at, std::uint8_t tier,
                             bool kept) const;
    // Stores a fetched page as one transaction, synced to disk before it
    // returns, under one taking of the lock: each envelope whose id was never
    // seen goes to the inbox, is recorded as seen and has its token filed;
    // with a cursor, the fetch cursor moves there in the same transaction.
    // Gives, envelope by envelope, whether it was newly stored (false: seen
    // before, or earlier in the page). A failure stores nothing of the page.
    Result<std::vector<bool>> store_page(std::span<const Incoming> page, std::optional<Cursor> cursor) const;
    Result<void> store_sent(const Key32& id, std::string_view recipient, ByteView envelope,
                            std::int64_t sent_at) const;
    Result<std::vector<Stored>> mail(std::string_view folder) const;
    Result<void> delete_local(std::string_view folder, const Key32& id) const;
    Result<bool> seen(const Key32& id) const;
    Result<bool> stored(std::string_view table, const Key32& id) const;

    // ---- Reading a large mailbox cheaply -----------------------------------
    // One entry of a folder's index: a Stored without its envelope.
    struct MailEntry {
        Key32 id{};
        std::int64_t at = 0;
        std::optional<std::string> recipient;  // sent rows only
        bool kept = false;
    };
    // The folder's index in the order of `mail` (same folder texts), without
    // reading or copying any envelope.
    Result<std::vector<MailEntry>> mail_index(std::string_view folder) const;
    // The folder's index as mail_index gives it, or with `after` only the
    // entries of messages stored after that moment, in the same order; and
    // the moment of this reading: the greatest row number in the folder's
    // table (0 when empty). A message stored later gets a greater one, as
    // long as nothing is removed from the table (the `removed` generations).
    struct MailIndex {
        std::vector<MailEntry> entries;
        std::int64_t last_row = 0;
    };
    Result<MailIndex> mail_index_since(std::string_view folder, std::optional<std::int64_t> after) const;
    // How many readings of mail_index_since found no listing index to read
    // many rows from and read the table row by row instead: the same rows,
    // only slower (a store that lacks the index).
    std::uint64_t listing_index_misses() const;
    // The one message with this id among those `mail` would list for the
    // folder; none when the folder does not hold it.
    Result<std::optional<Stored>> find_mail(std::string_view folder, const Key32& id) const;
    // Hands `each` the message of each id that the folder holds, in the
    // order of the ids, with the place of its id among them. The envelopes
    // are read a few at a time (about 64 KiB of them, at least one) and the
    // lock is not held while `each` runs, so that little is held at once
    // whatever the number or size of the messages. The first read that
    // fails ends the walk.
    Result<void> each_mail(std::string_view folder, std::span<const Key32> ids,
                           const std::function<void(std::size_t place, Stored stored)>& each) const;
    // Every contact as (address, key bytes), in the order `address_of` walks
    // them; keys are returned as stored, whatever their length.
    Result<std::vector<std::pair<std::string, Bytes>>> contact_keys() const;
    // Every acceptance, active or blocked, in order of acceptance, with
    // whether it holds its name; read like contact_keys, identities as
    // stored.
    Result<std::vector<address::Acceptance>> acceptances() const;
    // The earlier keys of every contact, each as `history` gives it for the
    // contact's address; read like contact_keys.
    Result<std::vector<Key32>> earlier_keys() const;
    // The short form of the bound account's address, the one address_of
    // keeps for the user's own keys; none when no account is bound. Read
    // like contact_keys.
    Result<std::optional<std::string>> account_short_for_listing() const;
    // As unpin_server; true when a pin was there and is now gone.
    Result<bool> unpin_server_counted(std::string_view host, std::uint16_t port) const;
    // As rotations. Like mail_index, find_mail and contact_keys it reads
    // through a second, read-only connection where the store has one, so
    // that the interface thread never waits behind a write and its sync.
    Result<std::uint32_t> rotations_for_listing() const;

    // Write generations of the tables the message lists are built from: each
    // changes, after the write is committed, whenever a method of any copy of
    // this handle may have written that table (and all three after a writing
    // statement run through `one`). Values come from one counter for the
    // whole process, so two stores never show the same generations. Read
    // them before reading the tables: equal generations later mean nothing
    // was written since through this handle. Writes by another connection to
    // the same file are not counted.
    //
    // A removal generation read while a write that may remove is under way
    // is a value never given before, equal to no other reading. So a reader
    // that reads the generations, then the tables, then the generations
    // again, and finds the removal generation unchanged, knows that no
    // removal was committed between its two readings of the generations,
    // even one whose generation has not yet moved.
    struct Generations {
        std::uint64_t inbox = 0;     // the inbox table: the Inbox and Requests folders
        std::uint64_t sent = 0;      // the sent table
        // The contacts, the bound account and the rotation index: what names
        // the senders.
        std::uint64_t contacts = 0;
        // Moved by what may remove or change a stored message (delete_local,
        // a write through `one`), not by storing one.
        std::uint64_t inbox_removed = 0;
        std::uint64_t sent_removed = 0;
        bool operator==(const Generations&) const = default;
    };
    Generations generations() const;

    struct Shared;  // the connection and its mutex; private to store.cpp

  private:
    explicit Store(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    static Result<Store> init(sqlite3* db);

    std::shared_ptr<Shared> shared_;
};
