// The mail server protocol client: sessions (one open connection each) and
// the requests that every operation shares.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account.h"
#include "address.h"
#include "bytes.h"
#include "error.h"
#include "store.h"
#include "transport.h"

// One open connection to one server, for the length of one operation.
struct Session {
    std::unique_ptr<Transport> transport;
    // The key the server presented, kept only when no pin was stored for it.
    std::optional<Key32> presented;

    // Shuts the connection down; the caller then drops the Session.
    void close() { transport->close(); }
};

// One message as the user wrote it, for client::send.
struct Outgoing {
    std::string body;
    Address to;  // its key, when it carries one, is the recipient's (see send)
    std::vector<std::pair<std::string, std::string>> headers;  // extra header lines, in order
    std::optional<std::string> subject;
    std::optional<std::string> in_reply_to;  // the answered message's id as text
    bool no_reply_to = false;                // leave out the Reply-To header
    bool unpadded = false;                   // seal without padding
};

// What client::send reports.
struct SendReport {
    std::optional<std::string> warning;  // about an id the server returned
    Key32 id{};                          // message id of the envelope sent
    std::uint64_t size = 0;              // its length in bytes
    bool token_attached = false;         // an accept-token MAC went with it
    std::uint8_t trust = 0;              // a client::trust value
};

// How far a request that changes what a server holds (a send; a
// registration, a rotation, an upload of the accept tokens) got when it
// failed: whether the server may hold the change all the same.
enum class SendStage : std::uint8_t {
    NotSent,     // failed before the request went out whole, or refused by the server
    Unanswered,  // the request went out and no answer came: the server may have taken it
    Accepted,    // the server took it; what the store was to keep of it failed
};

struct Opened;  // defined below, with the describing of a listing

// What client::fetch_with takes.
struct FetchOptions {
    std::optional<std::string> dial;  // a host to dial instead of the account's
    std::uint64_t timeout = 30;
    // Read with relaxed loads before every page and every envelope; a raised
    // flag ends the fetch there.
    const std::atomic<bool>* cancel = nullptr;
    // Leave the envelopes on the server and page from the stored cursor.
    bool keep = false;
    // Set the stored cursor back to the beginning first.
    bool reset = false;
    // Called on the fetching thread after each envelope is stored, with what
    // opening it gave, so that a caller can keep it and not open it again.
    std::function<void(const Key32& id, const Opened& opened)> on_stored;
};

// A fetched envelope that was refused; it stays on the server.
struct Rejected {
    std::string reason;
    Key32 id{};  // as the server listed it
};

// The outcome of a fetch.
struct Fetched {
    std::vector<Rejected> rejected;  // in the order met
    std::uint32_t fetched = 0;       // every envelope read, rejected ones included
    std::uint32_t stored = 0;        // newly stored in the inbox
    bool deleted = false;            // the fetch ran in the mode that deletes on the server
    bool cancelled = false;
};

// A stored envelope opened for display.
struct Described {
    std::string body;    // after the frontmatter
    std::string sender;  // the signer's address, else "<" 20 base32 characters "…>"
    std::string subject;
    Key32 sender_key{};
    std::int64_t at = 0;  // when the sender sealed it
    std::map<std::string, std::string> headers;  // names lower-cased
};

namespace client {

// Request opcodes.
namespace op {
inline constexpr std::uint8_t AUTH = 0;
inline constexpr std::uint8_t RESOLVE = 1;
inline constexpr std::uint8_t SEND = 2;
inline constexpr std::uint8_t FETCH = 3;
inline constexpr std::uint8_t DELETE = 4;
inline constexpr std::uint8_t REGISTER = 5;
}  // namespace op

using Cert = std::array<std::uint8_t, RotationCert::SIZE>;

// What RESOLVE returns: the key the server holds for the name and the
// rotation certificates in the server's order, undecoded and unchecked.
struct Resolved {
    Key32 key{};
    std::vector<Cert> certs;
};

// Opens the Noise channel to the server that the address names. The pin is
// looked up by the address's host (never the dial host); a stored pin must
// match the key the server proves, and `require_pin` refuses a server
// without one.
Result<Session> connect(const Store& store, const Address& address, bool require_pin, std::uint64_t timeout);

// AUTH: signs this connection's handshake hash and uploads the accept tokens.
// Returns the u16 of the reply (0 when the reply is shorter). On failure,
// `stage` (when given) tells whether the server may hold the tokens.
Result<std::uint16_t> authenticate(Transport& transport, std::string_view user, const Account& account,
                                   const Store& store, SendStage* stage = nullptr);

Result<Resolved> resolve(Transport& transport, std::string_view user);

// DELETE on an authenticated session; returns the u16 of the reply.
Result<std::uint16_t> delete_ids(Transport& transport, std::span<const Key32> ids);

// SHA-256 over "plivmail/1 id" and the whole sealed envelope.
Key32 message_id(ByteView envelope);

// Appends a field with its one-byte length; refuses one over 255 bytes.
Result<void> put_short_field(Bytes& out, std::string_view field);

// How a recipient's key was settled.
namespace trust {
inline constexpr std::uint8_t FIRST_USE_PINNED = 0;    // resolved from a pinned server, saved unverified
inline constexpr std::uint8_t FIRST_USE_UNPINNED = 1;  // resolved from an unpinned server, saved unverified
inline constexpr std::uint8_t ROTATED = 2;             // replaced along a verified rotation chain
inline constexpr std::uint8_t KNOWN = 3;               // carried by the address, stored, or unchanged
}  // namespace trust

inline constexpr std::string_view FOREIGN_ID_WARNING =
    "server returned an id we did not derive; it is not authoritative";

// The largest envelope that one FETCH reply can carry back: the 1 MiB frame
// less its status bytes, the item count and one item header.
inline constexpr std::size_t MAX_FETCHABLE_ENVELOPE = (std::size_t(1) << 20) - 2 - 2 - 45;

// Binds the address's user name to the account's current key on the
// address's server (which must be pinned), then binds the account locally.
// On failure, `stage` (when given) tells whether the server may have bound
// the name all the same.
Result<void> register_(const Store& store, const Address& address, const Account& account,
                       std::optional<std::string_view> invite, std::uint64_t timeout, SendStage* stage = nullptr);

// Recalls an address on a new installation: finds which rotation of the seed
// the server holds, binds the account and starts afresh (cursor at the
// beginning, token set not synchronised). Returns the rotation index.
Result<std::uint32_t> restore(const Store& store, const Key32& seed, const Address& address,
                              std::uint64_t timeout);

// The key that the address's server binds to its user name now, asked over
// a connection to that server with its pin required.
Result<Key32> bound_key(const Store& store, const Address& address, std::uint64_t timeout);

// Brings the stored rotation index up to the identity that the account's own
// server holds when that is a later identity of the seed: a rotation that the
// server took but whose answer never reached the store (the process ended, the
// disk was full, the connection dropped). Returns the index then stored; none
// when the server holds the stored identity, an earlier one, or a key that no
// identity of the seed has within the rotation limit (nothing is stored).
Result<std::optional<std::uint32_t>> catch_up(const Store& store, const Key32& seed,
                                              std::optional<std::string_view> dial, std::uint64_t timeout);

// Moves the bound account to its next identity and publishes the rotation
// certificate. Returns the new public key and the certificate. On failure,
// `stage` (when given) tells whether the server may have moved all the same.
Result<std::pair<Key32, Cert>> rotate(const Store& store, const Account& account,
                                      std::optional<std::string_view> dial, std::uint64_t timeout,
                                      SendStage* stage = nullptr);

// Uploads the accept tokens with an AUTH; none without a bound account. On
// failure, `stage` (when given) tells whether the server may hold them.
Result<std::optional<std::uint16_t>> push_tokens(const Store& store, const Account& account,
                                                 std::optional<std::string_view> dial, std::uint64_t timeout,
                                                 SendStage* stage = nullptr);

// Deletes messages from the account's own server.
Result<std::uint16_t> delete_(const Store& store, const Account& account, std::span<const Key32> ids,
                              std::optional<std::string_view> dial, std::uint64_t timeout);

// Seals the message to the recipient, submits it to the recipient's server
// and keeps the own sealed copy in the sent table. A key the recipient's
// address carries is taken in place of another key stored for that name
// only along the holder's own verified rotation chain, as the recipient's
// server shows it (trust::ROTATED); otherwise the send fails with
// Error::NoChain and nothing is stored or sent. On failure, `stage` (when
// given) tells whether the message may have reached the server.
Result<SendReport> send(const Store& store, const Account& account, const Outgoing& outgoing,
                        std::uint64_t timeout, SendStage* stage = nullptr);

// The user's word for a key an address carries (an imported contact, or a
// send's recipient under a name no other key holds): saved as the contact's
// at `to`, verified. A key it replaces stays in the contact's history as
// replaced, vouching for nothing, as every key before it; a key that is no
// curve point is refused.
Result<void> save_carried_key(const Store& store, std::string_view to, const Key32& key);

// Resolves the address's user on an open session and decides whether to use
// the key: saved on first use, accepted in place of a stored key only along a
// verified rotation chain. Returns the key and a trust value.
Result<std::pair<Key32, std::uint8_t>> trust_key(const Store& store, Transport& transport, const Address& address);

// True when the certificates, from the first whose old key is `known` to the
// last, link without a gap and verify for the user, ending at `offered`.
bool walk_chain(std::string_view user, const Key32& known, const Key32& offered, std::span<const Cert> certs);

// The MAC that proves to the recipient's server that we hold the accept
// token the recipient issued us.
Key32 accept_mac(const Key32& token, const Key32& id);

// Collects the envelopes waiting on the account's own server.
Result<Fetched> fetch_with(const Store& store, const Account& account, const FetchOptions& options);

// Opens a stored envelope again for display; writes nothing.
Result<Described> describe(const Store& store, const Account& account, const Stored& stored);

}  // namespace client

// ---- Describing a whole listing ---------------------------------------------
// Describing splits in two: opening an envelope, which gives the same result
// for ever, and naming its sender, which depends on the contacts of the
// moment. A listing keeps, by message id, only the Heading of what opened.

// What opening a stored envelope yields: a Described without the sender's name.
struct Opened {
    std::string body;  // after the frontmatter
    std::string subject;
    Key32 sender_key{};
    std::int64_t at = 0;
    std::map<std::string, std::string> headers;  // names lower-cased

    // The "reply-to" header, the hint for naming the sender.
    std::optional<std::string_view> reply_to() const;
};

// What a message list shows of an opened message and what naming its sender
// needs, and nothing more: a listing keeps one for every message it shows,
// however large the message.
struct Heading {
    std::string subject;
    Key32 sender_key{};
    std::int64_t at = 0;
    // The "reply-to" header when it is a self-certifying address carrying
    // exactly the signer's key (address::self_named): the name the message
    // gives its sender, read once so that naming it again parses nothing.
    std::optional<address::Hint> self_named;
};

namespace client {

// The contacts, the acceptances and the bound account read once, to name the
// senders of many messages with exactly the rule of Store::address_of given
// the account's keys, as address::KnownAddresses::name decides: a stored
// contact holding the key first (the first in the store's order), else the
// acceptance holding the key and its name, else a self-certifying hint
// carrying exactly that key.
class SenderNames {
  public:
    static Result<SenderNames> read(const Store& store, const Account& account);
    // The same with the user's public keys given (none: no hint names the user).
    static Result<SenderNames> read(const Store& store, std::vector<Key32> own_keys);

    std::optional<std::string> address_of(const Key32& key, std::optional<std::string_view> hint) const;
    // Described.sender: the address, else "<" 20 base32 characters "…>".
    std::string name(const Heading& opened) const;
    // Who sent a message signed by `key` whose Reply-To is `reply_to` (none:
    // it has none, or it does not parse), as its row names it and as Accept,
    // Block and Reply act on it: the one decision of
    // address::KnownAddresses::sender, the Reply-To counting only when it
    // carries exactly that key. None when nobody is named.
    std::optional<std::string> sender(const Key32& key, const std::optional<Address>& reply_to) const;
    // The known address (the user's, a contact's or an accepted sender's)
    // that an address reads like, whatever key it carries; none when none.
    std::optional<std::string> read_like(const Address& address) const;
    // Whether the user knows the signer (address::KnownAddresses::knows):
    // mail from any other key is listed with the requests.
    bool knows(const Key32& key) const;
    // The acceptance whose name accepting the signer of a message with this
    // Reply-To takes over (address::KnownAddresses::taken_over); none when
    // the Reply-To does not carry exactly that key.
    std::optional<std::string> taken_over(const Key32& key, const std::optional<Address>& reply_to) const;

  private:
    address::KnownAddresses known_;
};

// "<" the first 20 base32 characters of the key "…>": a sender no one names.
std::string short_key_name(const Key32& key);

// The heading of an opened message, its "reply-to" hint read.
Heading heading_of(const Opened& opened);

// Opens a stored envelope with all of the account's identities.
Result<Opened> open_stored(const Account& account, ByteView envelope);

// Joins an opened envelope and its sender's name into what describe gives.
Described described(Opened opened, std::string sender);

// client::describe with the contacts read once for a whole listing.
Result<Described> describe(const SenderNames& names, const Account& account, const Stored& stored);

}  // namespace client
