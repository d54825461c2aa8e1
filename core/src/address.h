// Mail addresses: a user at a mail server, optionally carrying the owner's
// current public key (a self-certifying address).
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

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

// The one form of the short addresses that a reader takes for one another:
// the host with its ASCII letters lowered and one final dot dropped (the
// same server to the resolver), then the confusable skeleton of the whole
// address (text::skeleton). So "alice@Bank.example.", "alice@b\u0430nk.example"
// (a Cyrillic letter) and "a1ice@bank.example" all read as
// "alice@bank.example". The port stays as written.
std::string likeness(std::string_view short_form);

// A hash of the likeness, to compare many addresses cheaply: two that read
// alike always have the same one; two that do not rarely do, and then a
// hint is refused that could have passed, never the other way round.
std::size_t likeness_hash(std::string_view short_form);

// likeness_hash of an address the store keeps (a contact's or the user's),
// remembered for the process: every listing asks again for the same few,
// and each costs about a microsecond to work out. Never for a stranger's
// text, which would fill the memory.
std::size_t kept_likeness_hash(std::string_view short_form);
}  // namespace address
