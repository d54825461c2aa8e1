/*
 * Implements the Noise NX handshake with libsodium's X25519 and ChaCha20-Poly1305 (IETF), plus the
 * crypto helpers for SHA-256 and HMAC. HandshakeState keeps a chaining key ck_ and a handshake
 * hash h_: each public key and each ciphertext is folded into h_ by mix_hash, and each
 * Diffie-Hellman result goes into ck_ by mix_key, which also rekeys the inner CipherState. The
 * initiator writes first and the responder reads; then the responder writes and the initiator
 * reads, two messages in all. After that, split yields the TransportState whose two CipherStates
 * carry traffic. Temporary key material is wiped after use, and CipherState and KeyPair wipe their
 * secrets on destruction.
 */
#include "noise.h"

#include <algorithm>

#include <sodium.h>

#include "crypto.h"

namespace noise {

namespace {

constexpr std::size_t DHLEN = 32;

std::unexpected<Error> noise_fail(std::string text) { return fail(NoiseError{std::move(text)}); }

// The 12-byte ChaChaPoly nonce: four zero bytes, then the counter little-endian.
std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> nonce_of(std::uint64_t n) {
    std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> nonce{};
    // Counter 1 gives nonce bytes 00 00 00 00 01 00 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = std::uint8_t(n >> (8 * i));
    return nonce;
}

// Noise's HKDF with two outputs: temp = HMAC(ck, ikm), o1 = HMAC(temp, 0x01),
// o2 = HMAC(temp, o1 || 0x02).
void hkdf2(const Key32& ck, ByteView ikm, Key32& o1, Key32& o2) {
    Key32 temp = crypto::hmac_sha256(ck, ikm);
    const std::uint8_t one = 1;
    o1 = crypto::hmac_sha256(temp, ByteView(&one, 1));
    std::array<std::uint8_t, 33> o1_two{};
    std::copy(o1.begin(), o1.end(), o1_two.begin());
    o1_two[32] = 2;
    o2 = crypto::hmac_sha256(temp, o1_two);
    crypto::wipe(o1_two);
    crypto::wipe(temp);
}

}  // namespace

// --- CipherState -----------------------------------------------------------

CipherState::CipherState(CipherState&& other) noexcept : k_(other.k_), has_key_(other.has_key_), n_(other.n_) {
    // The moved-from state is left with no key and a zero counter, so it cannot encrypt under the
    // moved key.
    other.wipe();
}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
    if (this != &other) {
        k_ = other.k_;
        has_key_ = other.has_key_;
        n_ = other.n_;
        other.wipe();
    }
    return *this;
}

CipherState::~CipherState() { wipe(); }

void CipherState::wipe() {
    crypto::wipe(k_);
    has_key_ = false;
    n_ = 0;
}

void CipherState::initialize_key(const Key32& key) {
    k_ = key;
    has_key_ = true;
    n_ = 0;
}

Result<Bytes> CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext) {
    if (!has_key_) return Bytes(plaintext.begin(), plaintext.end());
    // 2^64 - 1 is reserved; a channel never gets near it, but must not wrap.
    if (n_ == UINT64_MAX) return noise_fail("nonce exhausted");
    if (plaintext.size() > MAX_PLAINTEXT) return noise_fail("message too long");
    // The output is sized for the worst case and trimmed to the length libsodium reports.
    Bytes out(plaintext.size() + TAG);
    unsigned long long len = 0;
    const auto nonce = nonce_of(n_);
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(), ad.data(),
                                              ad.size(), nullptr, nonce.data(), k_.data());
    out.resize(len);
    // The counter advances only after a successful encryption, so each nonce is used once per key.
    ++n_;
    return out;
}

Result<Bytes> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext) {
    if (!has_key_) return Bytes(ciphertext.begin(), ciphertext.end());
    if (n_ == UINT64_MAX) return noise_fail("nonce exhausted");
    if (ciphertext.size() < TAG) return noise_fail("message shorter than its tag");
    // A 48-byte ciphertext yields at most 32 bytes of plaintext.
    Bytes out(ciphertext.size() - TAG);
    unsigned long long len = 0;
    const auto nonce = nonce_of(n_);
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(), ciphertext.size(),
                                                  ad.data(), ad.size(), nonce.data(), k_.data()) != 0) {
        // On failure n_ is not advanced, so the peer's next message is still expected under the
        // same nonce.
        return noise_fail("decryption failed");
    }
    out.resize(len);
    ++n_;
    return out;
}

// --- KeyPair ---------------------------------------------------------------

KeyPair::~KeyPair() { crypto::wipe(secret); }

KeyPair KeyPair::generate() {
    Key32 secret{};
    crypto::random_bytes(secret);
    KeyPair kp = from_secret(secret);
    // Only the local copy is wiped; the returned pair holds its own copy until its destructor
    // runs.
    crypto::wipe(secret);
    return kp;
}

KeyPair KeyPair::from_secret(const Key32& secret) {
    KeyPair kp;
    kp.secret = secret;
    crypto_scalarmult_base(kp.public_key.data(), kp.secret.data());
    return kp;
}

// --- HandshakeState --------------------------------------------------------

HandshakeState HandshakeState::initiator(ByteView prologue, std::optional<Key32> ephemeral) {
    HandshakeState hs;
    hs.initiator_ = true;
    hs.fixed_e_ = ephemeral;
    // The protocol name is exactly HASHLEN bytes, so it is h as it stands.
    static_assert(PROTOCOL.size() == 32);
    // Because the name is exactly 32 bytes, h starts as its raw bytes, and ck starts equal to h.
    for (std::size_t i = 0; i < 32; ++i) hs.h_[i] = std::uint8_t(PROTOCOL[i]);
    hs.ck_ = hs.h_;
    // Both sides must mix the same prologue: h is the associated data of every encryption, so a
    // mismatch makes the second message fail to decrypt.
    hs.mix_hash(prologue);
    // This wipes only the by-value parameter, after it has been saved in fixed_e_.
    if (ephemeral) crypto::wipe(*ephemeral);
    return hs;
}

HandshakeState HandshakeState::responder(ByteView prologue, const Key32& static_secret,
                                         std::optional<Key32> ephemeral) {
    HandshakeState hs = initiator(prologue, std::move(ephemeral));
    hs.initiator_ = false;
    hs.s_ = KeyPair::from_secret(static_secret);
    return hs;
}

HandshakeState::~HandshakeState() {
    crypto::wipe(ck_);
    if (fixed_e_) crypto::wipe(*fixed_e_);
}

void HandshakeState::mix_hash(ByteView data) {
    h_ = crypto::sha256({h_, data});
}

void HandshakeState::mix_key(ByteView ikm) {
    Key32 ck{}, k{};
    hkdf2(ck_, ikm, ck, k);
    ck_ = ck;
    // A new key also resets the nonce counter to zero.
    cipher_.initialize_key(k);
    crypto::wipe(ck);
    crypto::wipe(k);
}

Result<Bytes> HandshakeState::encrypt_and_hash(ByteView plaintext) {
    auto c = cipher_.encrypt_with_ad(h_, plaintext);
    // Before any key is set, c is the plaintext itself, so the first NX payload is sent in the
    // clear but still bound into h.
    if (c) mix_hash(*c);
    return c;
}

Result<Bytes> HandshakeState::decrypt_and_hash(ByteView ciphertext) {
    auto p = cipher_.decrypt_with_ad(h_, ciphertext);
    // The ciphertext is hashed, not the plaintext, to match what the writer hashed.
    if (p) mix_hash(ciphertext);
    return p;
}

Result<void> HandshakeState::mix_dh(const Key32& secret, const Key32& peer) {
    Key32 shared{};
    // libsodium refuses a low-order peer key (an all-zero result).
    if (crypto_scalarmult(shared.data(), secret.data(), peer.data()) != 0) {
        return noise_fail("invalid public key from the peer");
    }
    mix_key(shared);
    crypto::wipe(shared);
    return {};
}

Result<Bytes> HandshakeState::write_message(ByteView payload) {
    // The initiator writes at step 0 and the responder at step 1.
    const bool ours = (step_ == 0) == initiator_;
    if (finished() || !ours) return noise_fail("not our turn to write a handshake message");
    if (payload.size() > MAX_MESSAGE) return noise_fail("handshake payload too long");

    // Each side writes exactly once, so exactly one ephemeral key is drawn per side.
    e_ = fixed_e_ ? KeyPair::from_secret(*fixed_e_) : KeyPair::generate();
    Bytes out(e_.public_key.begin(), e_.public_key.end());
    mix_hash(e_.public_key);

    if (step_ == 1) {
        // <- e, ee, s, es (the responder's turn)
        TRY(mix_dh(e_.secret, *re_));
        append(out, TRY(encrypt_and_hash(s_.public_key)));
        TRY(mix_dh(s_.secret, *re_));
    }
    append(out, TRY(encrypt_and_hash(payload)));
    // Checked after building: at step 1 the key, the encrypted static key and the tag add 96
    // bytes, so a payload that passed the earlier check can still overflow.
    if (out.size() > MAX_MESSAGE) return noise_fail("handshake message too long");
    ++step_;
    return out;
}

Result<Bytes> HandshakeState::read_message(ByteView message) {
    const bool theirs = (step_ == 0) != initiator_;
    if (finished() || !theirs) return noise_fail("not our turn to read a handshake message");
    if (message.size() > MAX_MESSAGE) return noise_fail("handshake message too long");
    // Step 0 needs only the 32-byte ephemeral key, because there is no key yet and so no tag. Step
    // 1 needs 32 + 48 + 16 = 96 bytes, even for an empty payload.
    const std::size_t needed = step_ == 0 ? DHLEN : DHLEN + DHLEN + TAG + TAG;
    if (message.size() < needed) return noise_fail("handshake message too short");

    re_ = to_key(message.first(DHLEN));
    mix_hash(*re_);
    std::size_t pos = DHLEN;
    if (step_ == 1) {
        // <- e, ee, s, es (read by the initiator)
        TRY(mix_dh(e_.secret, *re_));
        rs_ = to_key(TRY(decrypt_and_hash(message.subspan(pos, DHLEN + TAG))));
        pos += DHLEN + TAG;
        // The initiator's DH(e, rs) equals the responder's DH(s, re), which completes es.
        TRY(mix_dh(e_.secret, *rs_));
    }
    auto payload = TRY(decrypt_and_hash(message.subspan(pos)));
    ++step_;
    return payload;
}

Result<TransportState> HandshakeState::split() {
    if (!finished()) return noise_fail("handshake not finished");
    Key32 k1{}, k2{};
    // The split reads no input key material, only ck.
    hkdf2(ck_, {}, k1, k2);
    TransportState t;
    // k1 carries initiator-to-responder traffic, so the responder receives with k1 and sends with
    // k2.
    t.send.initialize_key(initiator_ ? k1 : k2);
    t.recv.initialize_key(initiator_ ? k2 : k1);
    crypto::wipe(k1);
    crypto::wipe(k2);
    crypto::wipe(ck_);
    e_ = KeyPair{};
    return t;
}

}  // namespace noise
