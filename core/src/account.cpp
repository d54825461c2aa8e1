/*
 * Derives each rotation index's Ed25519 signing key and X25519 secret from one master seed, keeps
 * them in an account, and builds and checks the 200-byte certificates that link an old key to a
 * new one. Account::new_ turns each index into its own seed with identity_seed, expands it with
 * Identity::from_seed, and wipes the per-index seed afterwards. RotationCert::build signs one
 * rotate_message with both identities. RotationCert::verify rebuilds that message and checks both
 * signatures. Identities cannot be copied, and a move wipes the source's secrets.
 */
#include "account.h"

#include <algorithm>

#include <sodium.h>

#include "crypto.h"

Identity Identity::from_seed(const Key32& identity_seed) {
    Identity id;
    // libsodium keeps the RFC 8032 private key as seed || public key and wipes
    // the expanded key itself.
    crypto_sign_seed_keypair(id.public_.data(), id.signing_.data(), identity_seed.data());
    // The clamped first half of SHA-512(seed): the scalar Ed25519 uses, so its
    // X25519 public key is the Montgomery form of the Ed25519 key.
    crypto_sign_ed25519_sk_to_curve25519(id.x25519_.data(), id.signing_.data());
    return id;
}

// Copies the arrays and then wipes the source, so only one object still holds the secret keys.
Identity::Identity(Identity&& other) noexcept
    : signing_(other.signing_), public_(other.public_), x25519_(other.x25519_) {
    other.wipe();
}

Identity& Identity::operator=(Identity&& other) noexcept {
    if (this != &other) {
        signing_ = other.signing_;
        public_ = other.public_;
        x25519_ = other.x25519_;
        other.wipe();
    }
    return *this;
}

Identity::~Identity() { wipe(); }

// Only the two secrets are wiped. The public key stays readable.
void Identity::wipe() {
    crypto::wipe(signing_);
    crypto::wipe(x25519_);
}

Sig64 Identity::sign(ByteView message) const {
    Sig64 sig;
    crypto_sign_detached(sig.data(), nullptr, nonnull_data(message), message.size(), signing_.data());
    return sig;
}

Result<Account> Account::new_(const Key32& seed, std::uint32_t index) {
    // The limit is inclusive: an index equal to ROTATION_LIMIT is accepted.
    if (index > ROTATION_LIMIT) return fail(Error::RotationLimit{index});
    Account account;
    account.seed_ = seed;
    account.index_ = index;
    account.keys_.reserve(index + 1);
    // Derives every identity from 0 through index. For index 2 that is three identities, and
    // keys_.back() is the one for index 2.
    for (std::uint32_t i = 0; i <= index; ++i) {
        Key32 identity_seed = account::identity_seed(seed, i);
        account.keys_.push_back(Identity::from_seed(identity_seed));
        crypto::wipe(identity_seed);
    }
    return account;
}

const Identity& Account::me() const {
    if (keys_.empty()) throw Fault("at least one key");
    return keys_.back();
}

Key32 Account::token_for(const Key32& peer_public) const {
    // The key depends only on seed_ and the ACCEPT label, not on index_, and it is wiped once the
    // HMAC is taken.
    Key32 k = crypto::hkdf_key(seed_, {}, as_bytes(crypto::label::ACCEPT));
    Key32 token = crypto::hmac_sha256(k, peer_public);
    crypto::wipe(k);
    return token;
}

namespace account {

// The info string is the IDENTITY label followed by the index from put_u32, so every index feeds
// HKDF a different info for the same master seed.
Key32 identity_seed(const Key32& master_seed, std::uint32_t index) {
    Bytes info;
    append(info, crypto::label::IDENTITY);
    put_u32(info, index);
    return crypto::hkdf_key(master_seed, {}, info);
}

std::optional<std::uint32_t> find_rotation_index(const Key32& seed, const Key32& public_key) {
    // Derives a full key pair for each index in turn and stops at the first public key that
    // matches, so the cost grows with the index found.
    for (std::uint32_t i = 0; i <= ROTATION_LIMIT; ++i) {
        Key32 identity_seed = account::identity_seed(seed, i);
        bool match = Identity::from_seed(identity_seed).public_key() == public_key;
        crypto::wipe(identity_seed);
        if (match) return i;
    }
    return std::nullopt;
}

Bytes rotate_message(std::string_view user, const Key32& old_public, const Key32& new_public,
                     const std::array<std::uint8_t, 8>& time_be) {
    Bytes m;
    // The layout is the label, the user, the old key, the new key and the time. The user carries
    // no length prefix.
    m.reserve(89 + user.size());
    append(m, crypto::label::ROTATE);
    append(m, user);
    append(m, old_public);
    append(m, new_public);
    append(m, time_be);
    return m;
}

bool verify_sig(ByteView public_key, ByteView signature, ByteView message) {
    // Wrong lengths are refused before libsodium reads its fixed-size key and signature buffers.
    if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
    // libsodium's detached verification is the strict one: canonical S, no
    // small-order key or R, no cofactor, and the key must decode to a point.
    return crypto_sign_verify_detached(signature.data(), nonnull_data(message), message.size(), public_key.data()) == 0;
}

}  // namespace account

std::array<std::uint8_t, RotationCert::SIZE> RotationCert::build(const Identity& old_identity,
                                                                  const Identity& new_identity,
                                                                  std::string_view user, std::uint64_t time) {
    RotationCert cert;
    cert.old_key = old_identity.public_key();
    cert.new_key = new_identity.public_key();
    Bytes t;
    put_u64(t, time);
    // The signed message is built from these same time bytes, so verify rebuilds exactly what was
    // signed.
    std::copy(t.begin(), t.end(), cert.time.begin());
    Bytes m = account::rotate_message(user, cert.old_key, cert.new_key, cert.time);
    cert.old_sig = old_identity.sign(m);
    cert.new_sig = new_identity.sign(m);
    return cert.encode();
}

std::optional<RotationCert> RotationCert::decode(ByteView record) {
    if (record.size() != SIZE) return std::nullopt;
    RotationCert cert;
    auto take = [&](auto& field, std::size_t offset) {
        std::copy_n(record.begin() + std::ptrdiff_t(offset), field.size(), field.begin());
    };
    // The offsets are old key 0, new key 32, time 64, old signature 72 and new signature 136,
    // ending at 200. encode uses the same offsets.
    take(cert.old_key, 0);
    take(cert.new_key, 32);
    take(cert.time, 64);
    take(cert.old_sig, 72);
    take(cert.new_sig, 136);
    // Only the length is checked here. The signatures are checked by verify.
    return cert;
}

std::array<std::uint8_t, RotationCert::SIZE> RotationCert::encode() const {
    std::array<std::uint8_t, SIZE> out{};
    auto put = [&](const auto& field, std::size_t offset) {
        std::copy(field.begin(), field.end(), out.begin() + std::ptrdiff_t(offset));
    };
    put(old_key, 0);
    put(new_key, 32);
    put(time, 64);
    put(old_sig, 72);
    put(new_sig, 136);
    return out;
}

bool RotationCert::verify(std::string_view user) const {
    Bytes m = account::rotate_message(user, old_key, new_key, time);
    // Both keys must have signed the same user, key pair and time, so one valid signature alone is
    // refused.
    return account::verify_sig(old_key, old_sig, m) && account::verify_sig(new_key, new_sig, m);
}
