// Sealed envelopes (signed by the sender, encrypted to one recipient) and the
// frontmatter block of header lines at the start of a message body.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account.h"
#include "bytes.h"
#include "error.h"

// An opened envelope: who signed it, the body without padding, when it was sealed.
struct Unsealed {
    Key32 sender_key{};
    Bytes body;
    std::int64_t at = 0;
};

// A parsed body: header names lower-cased, values trimmed, first occurrence
// of a name wins.
struct Frontmatter {
    std::map<std::string, std::string> headers;
    std::string body;
};

namespace message {

inline constexpr std::size_t HEADER_SIZE = 69;          // "PLIV", version, recipient, ephemeral key
inline constexpr std::size_t TAG_SIZE = 16;             // Poly1305 tag
inline constexpr std::size_t MIN_ENVELOPE = HEADER_SIZE + TAG_SIZE;
inline constexpr std::size_t PAYLOAD_HEADER_SIZE = 45;  // version, sender key, time, body length
inline constexpr std::size_t PAYLOAD_OVERHEAD = PAYLOAD_HEADER_SIZE + 64;  // plus the signature
inline constexpr std::size_t PAD_BLOCK = 1024;
inline constexpr std::int64_t MAX_CLOCK_SKEW = 86400;   // how far ahead a sealed time may be

// Signs and encrypts the body for the recipient's Ed25519 key under a fresh
// ephemeral key. With pad, the payload is zero-padded to a multiple of 1024 bytes.
Result<Bytes> seal(const Identity& sender, const Key32& recipient, ByteView body, std::uint64_t time,
                   bool pad);

// Opens an envelope addressed to any of the identities; `now` is the caller's
// wall clock in Unix seconds.
Result<Unsealed> unseal(const std::vector<Identity>& identities, ByteView envelope, std::int64_t now);

// For tests: sealing with a chosen ephemeral secret, and encrypting a
// ready-made payload plaintext, so that envelopes can be built exactly.
Result<Bytes> seal_with_ephemeral(const Identity& sender, const Key32& recipient, ByteView body,
                                  std::uint64_t time, bool pad, const Key32& ephemeral_secret);
Result<Bytes> encrypt_payload(const Key32& recipient, const Key32& ephemeral_secret, ByteView plaintext);

// The frontmatter block ("---", one "name: value" line per pair, "---") in
// front of the body; the body alone when there are no pairs and it does not
// itself begin with a fence line.
std::string build_frontmatter(const std::vector<std::pair<std::string, std::string>>& headers,
                              std::string_view body);
// Refuses pairs whose block parse_frontmatter would not take as headers: a
// bad name, a line feed in a value, more than 64 lines or more than 4096
// bytes of header lines. Built from such pairs, the whole block would be
// read as body.
Result<void> check_headers(const std::vector<std::pair<std::string, std::string>>& headers);
// Never fails: text without a well-formed block is all body.
Frontmatter parse_frontmatter(std::string_view text);
// The 32-byte accept token in the "accept" header, if it holds one.
std::optional<Key32> accept_field(const std::map<std::string, std::string>& headers);

}  // namespace message
