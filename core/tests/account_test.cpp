/*
 * Tests the account keys: identities derived from a seed and a rotation index, the X25519 secret
 * that pairs with each Ed25519 key, the per-peer accept token, rotation certificates, and strict
 * signature checks. Expected values are either a fixed Ed25519 test vector or are recomputed here
 * with the same HKDF and HMAC helpers that the account code is compared against.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "account.h"
#include "crypto.h"

namespace {

// Fills a 32-byte key from 64 hex digits.
Key32 key_from_hex(std::string_view h) {
    Key32 out{};
    sodium_hex2bin(out.data(), out.size(), h.data(), h.size(), nullptr, nullptr, nullptr);
    return out;
}

// A seed of 32 equal bytes, so each test can name a distinct seed by a single byte.
Key32 seed_of(std::uint8_t b) {
    Key32 s;
    s.fill(b);
    return s;
}

TEST(AccountTest, IdentityMatchesRfc8032Vector1) {
    Identity id = Identity::from_seed(key_from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    EXPECT_EQ(crypto::hex(id.public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // Ed25519 signing is deterministic, so signing the empty message must give the vector's
    // signature exactly.
    Sig64 sig = id.sign({});
    EXPECT_EQ(crypto::hex(sig),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
              "d25bf5f0595bbe24655141438e7a100b");
    EXPECT_TRUE(account::verify_sig(id.public_key(), sig, {}));
}

TEST(AccountTest, X25519SecretMatchesConvertedPublicKey) {
    for (std::uint32_t i = 0; i < 4; ++i) {
        Identity id = Identity::from_seed(account::identity_seed(seed_of(9), i));
        Key32 x_public;
        // Derives the X25519 public key from the secret and compares it with the one converted
        // from the Ed25519 public key, so both halves describe one key pair.
        crypto_scalarmult_base(x_public.data(), id.x25519().data());
        EXPECT_EQ(x_public, *crypto::ed25519_to_x25519(id.public_key()));
        // The secret must be a clamped scalar: the low three bits of the first byte are clear, and
        // the last byte has its top bit clear and the next bit set.
        EXPECT_EQ(id.x25519()[0] & 7, 0);
        EXPECT_EQ(id.x25519()[31] & 0xc0, 0x40);
    }
}

TEST(AccountTest, IdentitySeedIsHkdfOfSeedAndIndex) {
    Bytes info;
    // The info is the label followed by the index as four bytes, with an empty salt. The next
    // check shows that index 6 gives another seed.
    append(info, as_bytes("plivmail/1 identity"));
    put_u32(info, 5);
    EXPECT_EQ(account::identity_seed(seed_of(1), 5), crypto::hkdf_key(seed_of(1), {}, info));
    EXPECT_NE(account::identity_seed(seed_of(1), 5), account::identity_seed(seed_of(1), 6));
}

TEST(AccountTest, NewHoldsOneIdentityPerIndexUpToTheLimit) {
    // Index 0 holds one identity and index 16 holds seventeen (0 through 16). Index 17 is refused
    // with RotationLimit.
    auto zero = Account::new_(seed_of(7), 0);
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->keys().size(), 1u);

    auto full = Account::new_(seed_of(7), 16);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->keys().size(), 17u);
    EXPECT_EQ(full->index(), 16u);
    EXPECT_EQ(full->me().public_key(),
              Identity::from_seed(account::identity_seed(seed_of(7), 16)).public_key());
    EXPECT_EQ(full->keys()[0].public_key(), zero->me().public_key());

    auto over = Account::new_(seed_of(7), 17);
    ASSERT_FALSE(over.has_value());
    EXPECT_TRUE(over.error().is<Error::RotationLimit>());
    EXPECT_EQ(over.error().fmt(), "rotation index 17 exceeds the chain limit of 16");
}

TEST(AccountTest, FindRotationIndex) {
    Key32 seed = seed_of(3);
    // The search covers indices 0 to 16 only. The key of index 17, and a key from another seed,
    // both give nullopt.
    auto id = [&](std::uint32_t i) { return Identity::from_seed(account::identity_seed(seed, i)).public_key(); };
    EXPECT_EQ(account::find_rotation_index(seed, id(0)), 0u);
    EXPECT_EQ(account::find_rotation_index(seed, id(16)), 16u);
    EXPECT_EQ(account::find_rotation_index(seed, id(17)), std::nullopt);
    EXPECT_EQ(account::find_rotation_index(seed_of(4), id(2)), std::nullopt);
}

TEST(AccountTest, AcceptTokenDependsOnSeedAndPeerOnly) {
    Key32 peer = seed_of(0x55);
    auto a0 = Account::new_(seed_of(1), 0);
    auto a5 = Account::new_(seed_of(1), 5);
    auto b0 = Account::new_(seed_of(2), 0);
    // The token depends on the seed, not the rotation index, so a0 and a5 agree. It is HMAC-SHA256
    // of the peer key under an HKDF key with its own label.
    EXPECT_EQ(a0->token_for(peer), a5->token_for(peer));
    EXPECT_NE(a0->token_for(peer), b0->token_for(peer));
    EXPECT_NE(a0->token_for(peer), a0->token_for(seed_of(0x56)));
    Key32 k = crypto::hkdf_key(seed_of(1), {}, as_bytes("plivmail/1 accept"));
    EXPECT_EQ(a0->token_for(peer), crypto::hmac_sha256(k, peer));
}

TEST(AccountTest, RotationCertificates) {
    auto account = Account::new_(seed_of(8), 1);
    const Identity& old_id = account->keys()[0];
    const Identity& new_id = account->keys()[1];
    // A record for user alice at time 1,700,000,000. Decoding it and encoding again must give back
    // the same bytes.
    auto record = RotationCert::build(old_id, new_id, "alice", 1'700'000'000);

    auto cert = RotationCert::decode(record);
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(cert->encode(), record);
    EXPECT_EQ(cert->old_key, old_id.public_key());
    EXPECT_EQ(cert->new_key, new_id.public_key());
    EXPECT_EQ(get_u64(cert->time.data()), 1'700'000'000u);
    // The signed message is 89 bytes plus the user name: 94 bytes for "alice".
    EXPECT_EQ(account::rotate_message("alice", cert->old_key, cert->new_key, cert->time).size(), 89u + 5u);
    EXPECT_TRUE(cert->verify("alice"));

    // Each change must fail verification: another name, a changed time, swapped keys, or a flipped
    // bit in the new key's signature.
    EXPECT_FALSE(cert->verify("alicf"));
    EXPECT_FALSE(cert->verify(""));
    RotationCert later = *cert;
    later.time[7] ^= 1;
    EXPECT_FALSE(later.verify("alice"));
    RotationCert swapped = *cert;
    std::swap(swapped.old_key, swapped.new_key);
    EXPECT_FALSE(swapped.verify("alice"));
    RotationCert bad_second = *cert;
    bad_second.new_sig[0] ^= 1;
    EXPECT_FALSE(bad_second.verify("alice"));

    EXPECT_FALSE(RotationCert::decode(Bytes(199)).has_value());
    EXPECT_FALSE(RotationCert::decode(Bytes(201)).has_value());
}

TEST(AccountTest, VerifySigIsStrictAndNeverFails) {
    Identity id = Identity::from_seed(seed_of(6));
    Bytes message = {1, 2, 3};
    Sig64 sig = id.sign(message);
    EXPECT_TRUE(account::verify_sig(id.public_key(), sig, message));
    // A 31-byte key and a 65-byte signature give false rather than an error.
    EXPECT_FALSE(account::verify_sig(ByteView(id.public_key()).first(31), sig, message));
    Bytes long_sig(sig.begin(), sig.end());
    long_sig.push_back(0);
    EXPECT_FALSE(account::verify_sig(id.public_key(), long_sig, message));
    // Flips a byte to show the message is covered, then flips it back so later checks use the
    // signed message.
    message[0] ^= 1;
    EXPECT_FALSE(account::verify_sig(id.public_key(), sig, message));
    message[0] ^= 1;
    // A non-canonical S (S + L) is refused.
    Sig64 malleable = sig;
    static constexpr std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    // Adds L to the second half of the signature (bytes 32 to 63) as a little-endian number with
    // carry, leaving the first half unchanged.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        unsigned sum = malleable[std::size_t(32 + i)] + L[i] + carry;
        malleable[std::size_t(32 + i)] = std::uint8_t(sum);
        carry = sum >> 8;
    }
    EXPECT_FALSE(account::verify_sig(id.public_key(), malleable, message));
    // A small-order public key never verifies.
    Key32 identity_point{};
    identity_point[0] = 1;
    EXPECT_FALSE(account::verify_sig(identity_point, Sig64{}, message));
}

}  // namespace
