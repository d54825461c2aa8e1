// The operations layer: the application's only road into the core library.
// Each operation is a plain function over the shared Store, the seed and its
// arguments, returning its value or the text the user sees. None keeps state
// between calls, except the process-wide cache of message headings
// (open_cache.h), which holds only what never changes once a message is
// stored.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account.h"
#include "address.h"
#include "bytes.h"
#include "client.h"
#include "error.h"
#include "outcome.h"
#include "store.h"

// The folder selected on the Mail page. The first three are stored mail; the
// number is also the index into the message lists.
enum class Folder : std::uint8_t { Inbox = 0, Requests = 1, Sent = 2, Drafts = 3 };

// One entry of a message list.
struct Row {
    std::string id;       // 64 lower-case hexadecimal digits
    std::string from;     // the sender as described; for Sent the stored recipient (or empty)
    std::string subject;  // empty when the message has none
    std::int64_t at = 0;  // the time sealed in the message, not the time of arrival
    bool unread = true;   // the read marks do not hold the id
    bool maybe_delivered = false;  // a draft whose earlier send may have reached its recipient

    bool operator==(const Row&) const = default;
};

// Inbox, Requests and Sent, in this order.
using Lists = std::array<std::vector<Row>, 3>;

struct Contact {
    std::string address;
    std::string key;          // base32
    std::string fingerprint;  // crypto::fingerprint of the key
    bool verified = false;
    std::optional<bool> accepted;  // none: never accepted; false: blocked

    bool operator==(const Contact&) const = default;
};

// The own identity.
struct Who {
    std::string address;  // short address of the bound account, empty without one
    std::string key;      // base32 of the current public key
    std::string fingerprint;
    std::uint32_t rotations = 0;

    bool operator==(const Who&) const = default;
};

// What the sidebar, the message lists and the settings page show.
struct Snapshot {
    Lists lists;
    std::vector<Contact> contacts;  // by address
    std::vector<Pin> pins;          // (server text, key) as Store::pins gives them
    Who who;
};

// One stored message opened for the detail view.
struct OpenedMsg {
    std::string id;           // exactly as the caller passed it
    std::string counterpart;  // for Sent the stored recipient (or empty), else the sender
    std::string subject;
    std::string body;
    std::string key;  // base32 of the signer's key
    std::vector<std::pair<std::string, std::string>> headers;  // without accept, subject, reply-to; by name
    std::optional<std::string> reply_to;
    std::int64_t at = 0;  // the sealed time
    bool kept = false;    // a copy still exists on the server

    bool operator==(const OpenedMsg&) const = default;
};

namespace ops {

// The account every operation uses: the seed with the stored rotation
// index. Without a seed, NO_IDENTITY: an identity derived from a stand-in
// seed would be anyone's.
Outcome<Account> account_of(const Store& store, const Seed& seed);

// The rotation index that an operation on the own server stored before it
// went on, when it found the store behind the server (see with_own_account).
using CaughtUp = std::optional<std::uint32_t>;

// What the note line adds, after "; ", when an operation caught up.
inline constexpr std::string_view CAUGHT_UP_NOTE = "account brought up to the server's rotation {}";

// Runs `call` with the account (account_of). When the own server refuses it
// (authentication failed, or not permitted) and the key bound to the user's
// address there is a later identity of the seed (a rotation whose answer
// never reached the store), stores that index and runs `call` once more with
// the account it gives; `caught_up`, when given, then holds the index. Any
// other failure is `call`'s own, unchanged.
Outcome<void> with_own_account(const Store& store, const Seed& seed, std::uint64_t timeout,
                               const std::function<Result<void>(const Account&)>& call,
                               CaughtUp* caught_up = nullptr);

// Mail: lists, opening, sending, fetching, deleting.

// The display text of a core error.
std::string explain(Error error);

// Exactly 64 hexadecimal digits (either case), no trimming; else
// "message ids are 64 hex characters".
Outcome<Key32> hex32(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string b32_hex(ByteView bytes);

// The store's folder text: "inbox", "requests", "sent", "drafts".
std::string_view folder_text(Folder folder);

// The three message lists with their unread marks (`read`: the ids opened at
// least once). A folder whose listing fails shows empty; a message that does
// not open is left out. Cheap once the cache is warm: runs on the interface
// thread on every fetch tick.
Outcome<Lists> lists(const Store& store, const Seed& seed, const std::set<std::string>& read);

// What ops::reread_lists kept from its last call: each folder's rows with
// what they were built from (the store's write generations, the sender
// names, the read marks, the identity). An empty memo starts from what the
// last ops::snapshot built, when no other memo took it yet. Copying gives an
// empty memo; moving keeps it. Used by one thread at a time.
class ListsMemo {
  public:
    ListsMemo();
    ~ListsMemo();
    ListsMemo(const ListsMemo&);
    ListsMemo& operator=(const ListsMemo&);
    ListsMemo(ListsMemo&&) noexcept;
    ListsMemo& operator=(ListsMemo&&) noexcept;

    struct State;  // private to ops_mail.cpp

  private:
    friend Outcome<void> reread_lists(const Store&, const Seed&, const std::set<std::string>&, ListsMemo&, Lists&);
    friend Outcome<Snapshot> snapshot(const Store&, const Seed&, const std::set<std::string>&);  // leaves its state
    std::unique_ptr<State> state_;
};

// Brings `lists` to exactly what ops::lists would give now, or fails as it
// would (leaving `lists` as it was). A folder none of whose sources changed
// since the memo's last call is not built again, and a rebuilt folder reuses
// the rows of the messages it still holds; `lists` is changed in place only
// where it differs, whatever it held before. This is the fetch tick's call.
Outcome<void> reread_lists(const Store& store, const Seed& seed, const std::set<std::string>& read, ListsMemo& memo,
                           Lists& lists);

namespace detail {
// Runs in ops::reread_lists once it has taken the store's write generations
// and before it reads any table; tests set it to land writes at that point.
// A plain function in an atomic: worker threads read it without a lock, and
// it has nothing to destroy at exit while one may still run.
using Hook = void (*)();
inline constinit std::atomic<Hook> after_generations{nullptr};
}  // namespace detail

// The lists, the contacts, the pinned server keys and the own identity. Opens
// the envelopes not yet cached in parallel across the machine's cores.
Outcome<Snapshot> snapshot(const Store& store, const Seed& seed, const std::set<std::string>& read);

// One stored message of a folder; "message not found" when the folder does
// not hold the id.
Outcome<OpenedMsg> open(const Store& store, const Seed& seed, std::string_view id, Folder folder);

// Seals and submits one message; the outcome line ("sent to {} ({} bytes)"...).
// On failure, `stage` (when given) tells whether the message may have reached
// the recipient's server all the same.
Outcome<std::string> send(const Store& store, const Seed& seed, std::string_view to,
                          std::optional<std::string> subject, std::string body,
                          std::optional<std::string> in_reply_to,
                          std::vector<std::pair<std::string, std::string>> headers, std::uint64_t timeout,
                          SendStage* stage = nullptr);

// Collects the waiting mail from the own server, deleting what it stored
// there; `stop` is only read. The outcome line ("{} fetched, {} stored"...).
// Catches up with the server's rotation (with_own_account).
Outcome<std::string> fetch(const Store& store, const Seed& seed, const std::atomic<bool>& stop,
                           std::uint64_t timeout, CaughtUp* caught_up = nullptr);

// Deletes one message locally (always first) and, when `everywhere`, from
// the own server. The seed is needed only for the server step, which
// catches up with the server's rotation (with_own_account).
Outcome<void> delete_(const Store& store, const Seed& seed, std::string_view id, Folder folder, bool everywhere,
                      std::uint64_t timeout, CaughtUp* caught_up = nullptr);

// Identity, servers, contacts and backups.

// 64 hexadecimal digits, else base32; trimmed. "a seed is 32 bytes".
Outcome<Key32> parse_seed(std::string_view text);

// Base32 only; trimmed. "keys are 32 bytes of base32".
Outcome<Key32> parse_key(std::string_view text);

// Binds the address's user name to the current identity at its server. A
// server that refuses it while the name is bound there to the current key
// already (an earlier registration whose answer was lost) counts as done:
// the account is bound and the result is true. On failure, `stage` (when
// given) tells whether the server may hold the name for this key all the
// same.
Outcome<bool> register_(const Store& store, const Seed& seed, const Address& address,
                        std::optional<std::string_view> invite, std::uint64_t timeout,
                        SendStage* stage = nullptr);

// The key the server presents, for the user to pin; none when a key is
// already pinned (then nothing is contacted). Stores nothing.
Outcome<std::optional<Key32>> learn_key(const Store& store, const Address& address, std::uint64_t timeout);

// Removes the pin of a server text as Store::pins gives it ("host" for port
// 1961, else "host:port"). Fails with "no pinned key for {}" when no pin was
// removed.
Outcome<void> unpin(const Store& store, std::string_view server);

// Moves to the next identity; the new index and the base32 of its key.
// A store behind the server first catches up (with_own_account), and the
// rotation then goes on from the server's identity. On failure, `stage`
// (when given) tells whether the server may have rotated all the same.
Outcome<std::pair<std::uint32_t, std::string>> rotate(const Store& store, const Seed& seed,
                                                      std::uint64_t timeout, CaughtUp* caught_up = nullptr,
                                                      SendStage* stage = nullptr);

// Accepts a sender (locally first), then uploads the token set (catching up
// as with_own_account does). On failure, `stage` (when given) tells whether
// the server may hold the new token set all the same.
Outcome<void> accept_contact(const Store& store, const Seed& seed, std::string_view address, const Key32& key,
                             std::uint64_t timeout, CaughtUp* caught_up = nullptr, SendStage* stage = nullptr);

// Blocks a sender (locally first): the acceptance under its address and
// every one holding its key (Store::block); then uploads the token set. True
// when an acceptance was changed. `stage` as for accept_contact.
Outcome<bool> block_contact(const Store& store, const Seed& seed, std::string_view address,
                            const std::optional<Key32>& key, std::uint64_t timeout, CaughtUp* caught_up = nullptr,
                            SendStage* stage = nullptr);

// Saves a key-carrying address as a verified contact; (short address, base32
// key).
Outcome<std::pair<std::string, std::string>> import_contact(const Store& store, std::string_view text);

// The accept tokens the own server is to hold, as they stand; none without
// an identity or a bound account, or when they cannot be read.
std::optional<TokenSet> tokens_due(const Store& store, const Seed& seed);

// A contact learned or imported takes its name from an acceptance that held
// it under another key, and with it that acceptance's token: when the set
// due differs from `before`, it is uploaded at once rather than at the next
// authentication. What the note adds (after "; ") when that upload failed.
std::optional<std::string> follow_tokens(const Store& store, const Seed& seed, const std::optional<TokenSet>& before,
                                         std::uint64_t timeout);
inline constexpr std::string_view TOKENS_NOT_FOLLOWED =
    "the accept tokens at the server were not brought in line: {}; the next fetch does it";

// Writes lumetra-backup-<seconds>.gpliv in `dir`; (path written, backup text).
// Whether a file name is one that export_backup writes.
bool is_backup_name(std::string_view name);
Outcome<std::pair<std::string, std::string>> export_backup(const Store& store, const Seed& seed,
                                                           const std::string& dir);

// Merges a pasted backup text; the summary line. A failure says what it
// failed on; one while merging also says how many of the backup's messages
// and contacts the store holds, and that importing it again completes it.
Outcome<std::string> import_backup(const Store& store, const Seed& seed, std::string_view text);

}  // namespace ops
