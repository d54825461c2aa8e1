// The Noise Protocol Framework (revision 34), limited to the one protocol the
// mail servers speak: Noise_NX_25519_ChaChaPoly_SHA256, in both roles.
//
//   NX:  -> e
//        <- e, ee, s, es
//
// The initiator has no static key; the responder proves its static key in the
// second message. After the handshake, split() yields the two cipher states of
// the transport phase.
#pragma once

#include <cstdint>
#include <optional>

#include "bytes.h"
#include "error.h"

namespace noise {

inline constexpr std::string_view PROTOCOL = "Noise_NX_25519_ChaChaPoly_SHA256";
// The largest Noise message, handshake or transport.
inline constexpr std::size_t MAX_MESSAGE = 65535;
inline constexpr std::size_t TAG = 16;
inline constexpr std::size_t MAX_PLAINTEXT = MAX_MESSAGE - TAG;

// One direction of the channel: a key (once set) and a 64-bit nonce counter.
class CipherState {
  public:
    CipherState() = default;
    CipherState(const CipherState&) = delete;
    CipherState& operator=(const CipherState&) = delete;
    CipherState(CipherState&& other) noexcept;
    CipherState& operator=(CipherState&& other) noexcept;
    ~CipherState();

    void initialize_key(const Key32& key);
    bool has_key() const { return has_key_; }
    // Without a key both return the input unchanged, as Noise defines.
    Result<Bytes> encrypt_with_ad(ByteView ad, ByteView plaintext);
    Result<Bytes> decrypt_with_ad(ByteView ad, ByteView ciphertext);

  private:
    void wipe();
    Key32 k_{};
    bool has_key_ = false;
    std::uint64_t n_ = 0;
};

// The transport phase: one cipher state for each direction.
struct TransportState {
    CipherState send;
    CipherState recv;

    Result<Bytes> encrypt(ByteView plaintext) { return send.encrypt_with_ad({}, plaintext); }
    Result<Bytes> decrypt(ByteView ciphertext) { return recv.decrypt_with_ad({}, ciphertext); }
};

// An X25519 key pair; the secret is wiped on destruction.
struct KeyPair {
    Key32 secret{};
    Key32 public_key{};

    KeyPair() = default;
    KeyPair(const KeyPair&) = default;
    KeyPair& operator=(const KeyPair&) = default;
    ~KeyPair();

    static KeyPair generate();
    // The public key of a given secret (tests inject fixed keys this way).
    static KeyPair from_secret(const Key32& secret);
};

class HandshakeState {
  public:
    // `ephemeral` exists for tests that must reproduce fixed vectors; in use
    // it is left empty and a fresh key is drawn.
    static HandshakeState initiator(ByteView prologue, std::optional<Key32> ephemeral = std::nullopt);
    static HandshakeState responder(ByteView prologue, const Key32& static_secret,
                                    std::optional<Key32> ephemeral = std::nullopt);

    HandshakeState(HandshakeState&&) noexcept = default;
    HandshakeState& operator=(HandshakeState&&) noexcept = default;
    ~HandshakeState();

    // Writes our next handshake message carrying `payload`.
    Result<Bytes> write_message(ByteView payload);
    // Reads the peer's next handshake message and returns its payload.
    Result<Bytes> read_message(ByteView message);

    bool finished() const { return step_ >= 2; }
    bool is_initiator() const { return initiator_; }
    // The responder's static key, once the initiator has read it.
    const std::optional<Key32>& remote_static() const { return rs_; }
    const Key32& handshake_hash() const { return h_; }
    // Ends the handshake: the first key of the split encrypts what the
    // initiator sends. Fails before the handshake has finished.
    Result<TransportState> split();

  private:
    HandshakeState() = default;
    void mix_hash(ByteView data);
    void mix_key(ByteView ikm);
    Result<Bytes> encrypt_and_hash(ByteView plaintext);
    Result<Bytes> decrypt_and_hash(ByteView ciphertext);
    Result<void> mix_dh(const Key32& secret, const Key32& peer);

    bool initiator_ = true;
    int step_ = 0;  // handshake messages processed so far
    Key32 ck_{};
    Key32 h_{};
    CipherState cipher_;
    KeyPair s_;  // the responder's static key pair
    KeyPair e_;
    std::optional<Key32> fixed_e_;
    std::optional<Key32> re_;
    std::optional<Key32> rs_;
};

}  // namespace noise
