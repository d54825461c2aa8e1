// Identities derived from the master seed, the account that holds them,
// rotation certificates and accept tokens.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "error.h"

// One rotation index's key set: an Ed25519 signing key and the X25519 secret
// that opens envelopes sealed to it. Both secrets are wiped on destruction.
class Identity {
  public:
    static Identity from_seed(const Key32& identity_seed);

    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
    Identity(Identity&& other) noexcept;
    Identity& operator=(Identity&& other) noexcept;
    ~Identity();

    const Key32& public_key() const { return public_; }
    // The X25519 static secret (clamped) that opens envelopes sealed to us.
    const Key32& x25519() const { return x25519_; }
    // Deterministic Ed25519 signature (RFC 8032).
    Sig64 sign(ByteView message) const;

  private:
    Identity() = default;
    void wipe();
    std::array<std::uint8_t, 64> signing_{};  // libsodium's seed || public key form
    Key32 public_{};
    Key32 x25519_{};
};

// The unlocked account: the seed and the identities of indices 0 to index.
// The last identity is the current one.
class Account {
  public:
    static Result<Account> new_(const Key32& seed, std::uint32_t index);

    // The current identity; an account without one is a Fault.
    const Identity& me() const;
    const std::vector<Identity>& keys() const { return keys_; }
    const Key32& seed() const { return seed_; }
    std::uint32_t index() const { return index_; }
    // HMAC of the peer's key under a key derived from the seed alone, so it
    // survives rotations.
    Key32 token_for(const Key32& peer_public) const;

  private:
    std::vector<Identity> keys_;
    Key32 seed_{};
    std::uint32_t index_ = 0;
};

namespace account {

inline constexpr std::uint32_t ROTATION_LIMIT = ::ROTATION_LIMIT;

Key32 identity_seed(const Key32& master_seed, std::uint32_t index);
// The index 0 to 16 whose identity has this public key, if any.
std::optional<std::uint32_t> find_rotation_index(const Key32& seed, const Key32& public_key);
Bytes rotate_message(std::string_view user, const Key32& old_public, const Key32& new_public,
                     const std::array<std::uint8_t, 8>& time_be);
// Strict Ed25519 verification; any failure is simply false.
bool verify_sig(ByteView public_key, ByteView signature, ByteView message);

}  // namespace account

// The 200-byte certificate that links an old identity to the next one.
struct RotationCert {
    static constexpr std::size_t SIZE = 200;

    Key32 old_key{};
    Key32 new_key{};
    std::array<std::uint8_t, 8> time{};  // big-endian, exactly as on the wire
    Sig64 old_sig{};
    Sig64 new_sig{};

    static std::array<std::uint8_t, SIZE> build(const Identity& old_identity, const Identity& new_identity,
                                                std::string_view user, std::uint64_t time);
    // Decodes a 200-byte record; any other length is refused.
    static std::optional<RotationCert> decode(ByteView record);
    std::array<std::uint8_t, SIZE> encode() const;
    bool verify(std::string_view user) const;
};
