// The library's one door to its cryptographic primitives (libsodium) and to
// the base32 text of keys.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "bytes.h"
#include "error.h"

namespace crypto {

// Domain-separation labels: every hash, signature, key derivation and MAC
// starts from one of these, used as raw bytes without terminator.
namespace label {
inline constexpr std::string_view IDENTITY = "plivmail/1 identity";
inline constexpr std::string_view ACCEPT = "plivmail/1 accept";
inline constexpr std::string_view ROTATE = "plivmail/1 rotate";
inline constexpr std::string_view SEAL = "plivmail/1 seal";
inline constexpr std::string_view MSG = "plivmail/1 msg";
inline constexpr std::string_view PROLOGUE = "plivmail/1";
inline constexpr std::string_view AUTH = "plivmail/1 auth";
inline constexpr std::string_view ID = "plivmail/1 id";
inline constexpr std::string_view REGISTER = "plivmail/1 register";
inline constexpr std::string_view MAC = "plivmail/1 mac";
inline constexpr std::string_view EXPORT = "gpliv/1 export";
}  // namespace label

// SHA-256 of the concatenation of the parts, in order.
Key32 sha256(std::initializer_list<ByteView> parts);
// HMAC-SHA-256; the key may have any length, the empty key included.
Key32 hmac_sha256(ByteView key, ByteView message);
// HKDF-SHA-256 (RFC 5869). Lengths above 8160 bytes yield no key material.
Result<Bytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);
// The 32-byte HKDF output that every caller of the library asks for.
Key32 hkdf_key(ByteView ikm, ByteView salt, ByteView info);

// Lower-case RFC 4648 base32 without padding.
std::string b32(ByteView bytes);
// Lenient decoding: surrounding white space, upper case and trailing "=" are
// accepted. Fails with "undecodable base32: {name} at {position}".
Result<Bytes> unb32(std::string_view text);
// The first 20 base32 characters of a key in five groups of four.
std::string fingerprint(const Key32& key);

// X25519; refuses an all-zero shared secret (a low-order peer key).
Result<Key32> agree(const Key32& secret, const Key32& peer);
// The Montgomery u-coordinate of an Ed25519 public key; refuses bytes that
// RFC 8032 decoding refuses (no point of the curve, y of p or more, x = 0
// with the sign bit set).
Result<Key32> ed25519_to_x25519(const Key32& ed_public);

// Fills the buffer with random bytes from the operating system.
void random_bytes(std::span<std::uint8_t> out);
// Overwrites memory that held a secret.
void wipe(std::span<std::uint8_t> secret);

// Lower-case hexadecimal text, as message ids are shown.
std::string hex(ByteView bytes);

}  // namespace crypto
