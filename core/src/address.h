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
}  // namespace address
