// Mail addresses: a user at a mail server, optionally carrying the owner's
// current public key (a self-certifying address).
#pragma once

#include <array>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bytes.h"
#include "error.h"

enum class Scheme : std::uint8_t { Tcp = 0, Rns = 1 };

struct Address {
    std::string user;
    std::string host;
    std::uint16_t port = DEFAULT_PORT;  // always 0 for Scheme::Rns
    Scheme scheme = Scheme::Tcp;
    std::optional<Key32> identity;
    std::optional<std::string> dial;  // a host to connect to instead of `host`

    // Reads user@host[:port][/key], pliv://user@host[:port]/key or
    // pliv+rns://user@hash[/key]. A host that is not plain (text::is_plain_name)
    // is refused like a malformed address.
    static Result<Address> parse(std::string_view text);
    // user@host, then ":port" for a TCP address off the default port.
    std::string short_() const;
    // The scheme text, the short form, "/" and the base32 text of the key.
    std::string uri(const Key32& key) const;
    Address with_dial(std::string_view host) const;

    bool operator==(const Address&) const = default;
};

// The debug form: the six fields in order, the scheme as "Tcp" or "Rns".
std::ostream& operator<<(std::ostream& out, Scheme scheme);
std::ostream& operator<<(std::ostream& out, const Address& address);

namespace address {
// Exactly 32 characters of 0-9 and a-f: a Reticulum destination hash.
bool is_destination_hash(std::string_view text);

// One form of a host, the same for every spelling of it that reaches the
// same server: letters in lower case, an internationalised name in its UTS 46
// ASCII form (text::idna_ascii; a name that UTS 46 refuses keeps its other
// characters as written), no final dot, an IPv4 address in dotted decimal
// however the resolver reads it, whatever its length ("127.1", "0x7f.0.0.1",
// "0177.0.0.1", "2130706433", "127.000.000.001" are all "127.0.0.1"), an
// IPv4-mapped IPv6 address as that IPv4 address, and any other IPv6 address,
// with or without brackets or a zone after "%", as inet_ntop writes it,
// without brackets or zone. The connection dials this form, so that no
// spelling reaches a server past the pin kept for it.
std::string canonical_host(std::string_view host);

// A server in one form, for comparing two servers: the canonical host (an
// IPv6 address in brackets), ":" and the port, always written. Never shown,
// never stored.
std::string canonical_server(std::string_view host, std::uint16_t port);

// A server text as the store keeps it (server_text: the host alone on the
// default port, else "host:port") in canonical_server form. The digits after
// the last ":" are the port, as Address::parse reads them, except where the
// whole text is an IPv6 address and what they leave is none.
std::string canonical_server_text(std::string_view server);

// A short address, user "@" server, with its server in
// canonical_server_text form: two short addresses of one user at one server
// have the same canonical short form, however their hosts are spelled.
std::string canonical_short(std::string_view short_form);

// The forms in which a short address is read (text::look_alike_forms),
// taken after dropping what never tells two addresses apart: the default
// port written out (":1961", also where a parse left it in the host) and
// one final dot of the host (the same server to the resolver); an IPv6
// address is read in one form, in brackets, however it is written (with or
// without brackets, leading zeros, zeros compressed or not). Two addresses
// read alike when a form of one equals a form of the other: so
// "alice@Bank.example.", "alice@b\u0430nk.example" (a Cyrillic letter),
// "a1ice@bank.example", "alice@\u0392\u0391\u039d\u039a.example" (Greek capitals) and
// "alice@bank.example:1961" all read as "alice@bank.example". Another port
// stays another address.
std::array<std::string, 2> likenesses(std::string_view short_form);

// Hashes of the likenesses and of the canonical short form, to compare many
// addresses cheaply: two that read alike, or name one user at one server
// however its host is spelled, always share one; two that do not rarely do,
// and then a hint is refused that could have passed, never the other way
// round.
struct Likeness {
    std::array<std::size_t, 3> hashes{};
    bool shares_any(const Likeness& other) const;
    bool operator==(const Likeness&) const = default;
};
Likeness likeness_of(std::string_view short_form);

// likeness_of an address the store keeps (a contact's or the user's),
// remembered for the process: every listing asks again for the same few,
// and each costs microseconds to work out. Never for a stranger's text,
// which would fill the memory.
Likeness kept_likeness(std::string_view short_form);

// Whether the two short addresses read alike, or are one address however
// its host is spelled (canonical_short).
bool read_alike(std::string_view a, std::string_view b);

// Whether a host is short enough to be a name: at most 253 bytes (one final
// dot aside) in labels of at most 63 bytes, as written. Nothing longer is
// read further, so that no crafted host costs more than a real one.
bool within_name_limits(std::string_view host);

// Whether an address may name a sender that no one knows yet. A TCP host
// must be fit to be shown as browsers decide for a host name: a host
// holding ':' or in brackets is an IPv6 address without a zone (not a name
// with a port left in it); any other is within_name_limits, holds none of
// the characters a browser refuses in a host ("#%<>?@[\]^|"), passes
// text::is_idna_host, and every label that is not plain ASCII passes
// text::is_identifier_label (no Braille blank, no Latin mixed with Cyrillic
// in one label, no mark hidden in the letter before it).
bool may_name(const Address& address);

// What naming a sender needs of a self-certifying hint (a Reply-To) that
// carries exactly the signer's key: its short form, how that reads, and
// whether it may name a newcomer.
struct Hint {
    std::string short_form;
    // None when the host is past within_name_limits: such a hint names
    // nobody, and how it reads is never worked out.
    std::optional<Likeness> likeness;
    bool fit = false;  // may_name
};
Hint hint_of(const Address& address);
// The hint in a text that parses and carries exactly `key`; none otherwise.
std::optional<Hint> self_named(std::string_view text, ByteView key);

// An acceptance as naming reads it: the address and identity as stored,
// whether it is active, and whether it holds its name: a name is held by one
// key at a time, and a contact's address (canonical_short) is held by the
// contact's key, so an acceptance under it with another key, one that is
// none of the contact's earlier keys, holds nothing.
struct Acceptance {
    std::string address;
    Bytes identity;
    bool active = false;
    bool holds_name = false;
};

// The addresses the user holds a key for, read once to name the senders of
// many messages: the user's own, the contacts' and the accepted (or blocked)
// senders'. It decides who sent a message, and what a stranger's
// self-certifying hint names, which must not pass for any of them.
class KnownAddresses {
  public:
    KnownAddresses() = default;
    // The contacts as (address, key bytes) in the store's order, the
    // acceptances in order of acceptance, the bound account's short form
    // (none when no account is bound) and the public keys of the user's
    // identities (none: no hint names the user).
    // With `earlier`, the keys that contacts held before their current ones.
    KnownAddresses(std::vector<std::pair<std::string, Bytes>> contacts, std::vector<Acceptance> accepted,
                   std::optional<std::string> user, std::vector<Key32> user_keys, std::vector<Key32> earlier = {});

    // Whether the user knows the key: one of the user's own, a contact's
    // now or before, or an acceptance's (active or blocked) that holds its
    // name. Mail signed by any other key is a request, whatever tier the
    // server filed it in.
    bool knows(const Key32& key) const;
    // The acceptance whose name a hint carrying `key` would take over: one
    // (active or blocked) under an address the hint reads like, holding
    // another key, where no contact and not the user reads like the hint and
    // its host may name a newcomer. Accepting the signer then replaces the
    // acceptance's key. None when the hint names someone already, or none
    // such is found.
    std::optional<std::string> taken_over(const Hint& hint, const Key32& key) const;

    // Who sent a message signed by `key` whose reply-to hint carries exactly
    // that key (null: none does), decided once in this order:
    // - the first contact, in the store's order, that holds the key;
    // - else the acceptance (active or blocked) that holds the key and its
    //   name: an accepted sender keeps the name it was accepted under,
    //   whatever its hint says (when the key holds several: the active one
    //   the hint names, else the first active one, else the blocked one the
    //   hint names, else the first);
    // - else what the hint names (hint_name).
    // None when nobody is named.
    std::optional<std::string> name(const Key32& key, const Hint* hint) const;
    // The same decision as the address that a reply, an acceptance or a
    // block goes to: where the hint names the user, the user's address as
    // stored (vouched).
    std::optional<std::string> sender(const Key32& key, const Hint* hint) const;

    // The address of the first contact, in the store's order, that holds
    // the key; null when none does.
    const std::string* holder_of(const Key32& key) const;

    // What a hint carrying the signer's `key` names:
    // - the hint as written, when it reads like the user and the key is one
    //   of the user's own: the user's mail is the user's, whatever contact
    //   reads like it;
    // - else the contact that reads like it (the one at exactly its address
    //   first, else the first in the store's order) and holds the key: that
    //   address, never its look-alike;
    // - else, when it reads like the user, a contact or an accepted sender
    //   (an acceptance names only through name: never by a hint, so that
    //   one under a contact's address with another key names nobody), or
    //   its host is unfit to name a newcomer, nobody;
    // - else the hint as written.
    // A hint without a likeness (too long to be a name) names nobody.
    std::optional<std::string> hint_name(const Hint& hint, const Key32& key) const;
    // The address that the hint vouches for: what hint_name names, except
    // that a hint naming the user gives the user's address as stored, as
    // one naming a contact gives the contact's.
    std::optional<std::string> vouched(const Hint& hint, const Key32& key) const;
    // The known address that an address reads like, whatever key it comes
    // with: the user's, else the first contact's or accepted sender's in the
    // store's order; none when it reads like none (or has no likeness).
    std::optional<std::string> read_like(const Hint& hint) const;

  private:
    bool reads_like_user(const Hint& hint) const;
    bool is_users(const Key32& key) const;
    // The acceptance that holds the key and its name, as name decides.
    const std::string* accepted_as(const Key32& key, const Hint* hint) const;
    // A contact or, after all of them, an accepted sender.
    struct Contact {
        std::string address;
        std::optional<Key32> key;  // none when the stored key is not 32 bytes
        bool accepted = false;     // an acceptance, not a contact
        bool active = false;       // an active acceptance
        bool holds_name = false;   // an acceptance that holds its name
    };
    struct KeyHash {
        std::size_t operator()(const Key32& k) const;
    };
    std::vector<Contact> contacts_;
    // (likeness hash, place in contacts_), sorted: each contact under both
    // of its hashes.
    std::vector<std::pair<std::size_t, std::size_t>> by_likeness_;
    std::unordered_map<Key32, std::size_t, KeyHash> first_holder_;
    // The acceptances holding each key and their name, in order of acceptance.
    std::unordered_map<Key32, std::vector<std::size_t>, KeyHash> accepted_holders_;
    std::optional<std::string> user_;
    Likeness user_likeness_;
    std::vector<Key32> user_keys_;
    std::unordered_set<Key32, KeyHash> earlier_;
};
}  // namespace address
