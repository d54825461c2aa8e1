/*
 * Tests the crypto helpers against fixed expected outputs and against libsodium. The helpers
 * covered are HKDF-SHA256 with its length limits, HMAC and SHA-256, a lowercase unpadded base32
 * with lenient decoding and positioned error texts, key fingerprints, X25519 agreement that
 * refuses an all-zero result, and Ed25519-to-X25519 conversion. Each test calls the crypto
 * namespace directly and compares hex, text or error strings. Libsodium makes the key pairs and
 * the reference conversions. Keys drawn at random make some checks counts within a range rather
 * than exact values.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "crypto.h"

namespace {

// Builds the bytes from..to with both ends included; range(0x00, 0x0c) gives 13 bytes. The counter
// is an int so that to = 0xff can end the loop, which a uint8_t counter never could.
Bytes range(std::uint8_t from, std::uint8_t to) {
    Bytes b;
    for (int i = from; i <= to; ++i) b.push_back(std::uint8_t(i));
    return b;
}

// Maps success to an empty string and failure to its text, so a single EXPECT_EQ can check either
// outcome.
std::string error_text(const auto& result) { return result.has_value() ? "" : result.error().fmt(); }

// Each case gives input key material, salt, info and the wanted length, with the expected output
// as hex; the third case has neither salt nor info.
TEST(CryptoTest, HkdfMatchesRfc5869) {
    struct Case {
        Bytes ikm, salt, info;
        std::size_t length;
        const char* okm;
    } cases[] = {
        {Bytes(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
         "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {Bytes(22, 0x0b), {}, {}, 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    // Every case must succeed, and its hex output must match exactly.
    for (const auto& c : cases) {
        auto okm = crypto::hkdf_sha256(c.ikm, c.salt, c.info, c.length);
        ASSERT_TRUE(okm.has_value());
        EXPECT_EQ(crypto::hex(*okm), c.okm);
    }
    // HKDF-SHA256 can expand to at most 255 blocks of 32 bytes, so 8160 is the largest length
    // accepted and 8161 is refused; length 0 gives an empty result.
    EXPECT_EQ(crypto::hkdf_sha256(Bytes(22, 0x0b), {}, {}, 0)->size(), 0u);
    EXPECT_EQ(crypto::hkdf_sha256(Bytes(22, 0x0b), {}, {}, 8160)->size(), 8160u);
    EXPECT_FALSE(crypto::hkdf_sha256(Bytes(22, 0x0b), {}, {}, 8161).has_value());
    // An empty salt is the same as 32 zero bytes.
    EXPECT_EQ(crypto::hkdf_key(Bytes(5, 1), {}, as_bytes("x")), crypto::hkdf_key(Bytes(5, 1), Bytes(32, 0), as_bytes("x")));
}

// hmac_sha256 takes the key first and the message second.
TEST(CryptoTest, HmacAndSha256) {
    EXPECT_EQ(crypto::hex(crypto::hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(crypto::hex(crypto::sha256({})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // sha256 takes a list of pieces and hashes them as one concatenation, so "ab" + "c" hashes
    // like "abc".
    EXPECT_EQ(crypto::sha256({as_bytes("ab"), as_bytes("c")}), crypto::sha256({as_bytes("abc")}));
    EXPECT_EQ(crypto::hex(crypto::sha256({as_bytes("abc")})),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The expected encodings are lowercase without "=" padding, and each must decode back to the plain
// text.
TEST(CryptoTest, Base32MatchesRfc4648) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},           {"f", "my"},           {"fo", "mzxq"},          {"foo", "mzxw6"},
        {"foob", "mzxw6yq"}, {"fooba", "mzxw6ytb"}, {"foobar", "mzxw6ytboi"},
    };
    for (auto [plain, encoded] : vectors) {
        EXPECT_EQ(crypto::b32(as_bytes(plain)), encoded);
        auto back = crypto::unb32(encoded);
        ASSERT_TRUE(back.has_value()) << encoded;
        EXPECT_EQ(as_text(*back), plain);
    }
    // 32 bytes are 256 bits, and at 5 bits per symbol that makes 52 symbols, the last one holding
    // a single data bit.
    Key32 key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i * 7 + 3);
    std::string text = crypto::b32(key);
    EXPECT_EQ(text.size(), 52u);
    EXPECT_EQ(text.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
    // Leniency: case, surrounding white space (ASCII and Unicode) and any trailing "=".
    for (std::string variant : {text, " \t" + text + "\n", std::string("MZXW6YTBOI"), text + "====",
                                "\u00a0" + text + "\u3000"}) {
        auto decoded = crypto::unb32(variant);
        ASSERT_TRUE(decoded.has_value()) << variant;
        // The upper-case variant is a separate text that should give "foobar"; every other variant
        // wraps the key's own encoding.
        if (variant == "MZXW6YTBOI") {
            EXPECT_EQ(as_text(*decoded), "foobar");
        } else {
            EXPECT_EQ(*decoded, Bytes(key.begin(), key.end()));
        }
    }
    // Text that is only white space decodes to no bytes rather than failing.
    EXPECT_EQ(crypto::unb32("   ")->size(), 0u);
}

TEST(CryptoTest, Base32Failures) {
    std::string key = crypto::b32(Key32{});
    std::string bad_tail = key;
    // The last of 52 symbols holds one data bit and four fill bits; 'b' has value 1, which sets a
    // fill bit.
    bad_tail.back() = 'b';
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"a", "undecodable base32: invalid length at 0"},
        {"ab1", "undecodable base32: invalid length at 2"},
        {" abcdef ", "undecodable base32: invalid length at 5"},
        {"1", "undecodable base32: invalid length at 0"},
        {"ab1d", "undecodable base32: invalid symbol at 2"},
        {"my8q", "undecodable base32: invalid symbol at 2"},
        {"m0xq", "undecodable base32: invalid symbol at 1"},
        {"m=xq", "undecodable base32: invalid symbol at 1"},
        {"m\u00e9xq", "undecodable base32: invalid symbol at 1"},
        {bad_tail, "undecodable base32: non-zero trailing bits at 51"},
        {"mz", "undecodable base32: non-zero trailing bits at 1"},
    };
    // An unb32 that succeeds yields "", which no expected text equals.
    for (const auto& c : cases) EXPECT_EQ(error_text(crypto::unb32(c.text)), c.error) << c.text;
    // 'q' has value 16, binary 10000, which sets only the data bit, so it decodes.
    std::string last_q = key;
    last_q.back() = 'q';
    EXPECT_TRUE(crypto::unb32(last_q).has_value());
}

// The fingerprint is the first 20 symbols of the key's base32, in five groups of four separated by
// spaces: 20 symbols plus 4 spaces make 24 characters.
TEST(CryptoTest, Fingerprint) {
    Key32 key;
    key.fill(0xa5);
    std::string full = crypto::b32(key);
    std::string fp = crypto::fingerprint(key);
    EXPECT_EQ(fp, full.substr(0, 4) + " " + full.substr(4, 4) + " " + full.substr(8, 4) + " " +
                      full.substr(12, 4) + " " + full.substr(16, 4));
    EXPECT_EQ(fp.size(), 24u);
}

// A peer key of u = 0 or u = 1 leads to an all-zero shared output, which agree refuses with the
// text shown.
TEST(CryptoTest, AgreeRefusesLowOrderPeers) {
    Key32 secret;
    crypto::random_bytes(secret);
    EXPECT_EQ(error_text(crypto::agree(secret, Key32{})), "rejected all-zero key agreement output");
    Key32 one{};
    one[0] = 1;
    EXPECT_EQ(error_text(crypto::agree(secret, one)), "rejected all-zero key agreement output");

    // Two random key pairs must each reach the same shared key from the other's public key.
    Key32 other, pub_a, pub_b;
    crypto::random_bytes(other);
    crypto_scalarmult_base(pub_a.data(), secret.data());
    crypto_scalarmult_base(pub_b.data(), other.data());
    EXPECT_EQ(*crypto::agree(secret, pub_b), *crypto::agree(other, pub_a));
}

// Across 64 fresh libsodium key pairs, the conversion must match libsodium's own.
TEST(CryptoTest, Ed25519ToX25519MatchesLibsodiumOnRealKeys) {
    for (int i = 0; i < 64; ++i) {
        Key32 pk;
        std::array<std::uint8_t, 64> sk;
        crypto_sign_keypair(pk.data(), sk.data());
        Key32 expected;
        ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(expected.data(), pk.data()), 0);
        auto converted = crypto::ed25519_to_x25519(pk);
        ASSERT_TRUE(converted.has_value());
        EXPECT_EQ(*converted, expected);
    }
}

TEST(CryptoTest, Ed25519ToX25519RefusesOnlyNonPoints) {
    // Random strings: whatever libsodium takes as a point must convert; about
    // half of all strings are no point at all and must be refused.
    int refused = 0;
    // For any candidate libsodium takes as a valid point, the conversion must succeed; every
    // refusal must carry the one fixed text.
    for (int i = 0; i < 400; ++i) {
        Key32 candidate;
        crypto::random_bytes(candidate);
        auto converted = crypto::ed25519_to_x25519(candidate);
        if (crypto_core_ed25519_is_valid_point(candidate.data())) {
            EXPECT_TRUE(converted.has_value());
        }
        if (!converted) {
            ++refused;
            EXPECT_EQ(converted.error().fmt(), "not a valid Ed25519 public key");
        }
    }
    // With 400 tries and about half refused, the bounds 100 and 300 leave a wide margin for
    // chance.
    EXPECT_GT(refused, 100);
    EXPECT_LT(refused, 300);
    // The identity point has low order: it converts (to u = 0) and the key
    // agreement refuses it later.
    Key32 identity{};
    // A first byte of 1 and all other bytes zero encode y = 1, the identity point.
    identity[0] = 1;
    auto u = crypto::ed25519_to_x25519(identity);
    ASSERT_TRUE(u.has_value());
    Key32 secret;
    crypto::random_bytes(secret);
    // The converted identity is refused only at agreement, where its all-zero output fails.
    EXPECT_FALSE(crypto::agree(secret, *u).has_value());
    // y = 2 gives x^2 = 3 / (4d + 1), which has no root.
    Key32 two{};
    two[0] = 2;
    EXPECT_EQ(error_text(crypto::ed25519_to_x25519(two)), "not a valid Ed25519 public key");
}

TEST(CryptoTest, Ed25519ToX25519RefusesNonCanonicalEncodings) {
    // RFC 8032 decoding: y must be below p = 2^255 - 19, and x = 0 (y = 1 or
    // y = -1) has no negative form. Each refused encoding stands next to the
    // canonical one of the same point, which converts.
    auto le = [](std::uint8_t low, std::uint8_t middle, std::uint8_t top) {
        // Fills all 32 bytes with middle, then sets the lowest and highest bytes; the key is read
        // little-endian, and 0x80 in the top byte is the sign bit of x.
        Key32 k;
        k.fill(middle);
        k[0] = low;
        k[31] = top;
        return k;
    };
    struct Case {
        const char* name;
        Key32 key;
        bool valid;
    };
    const Case cases[] = {
        {"y = 0", le(0x00, 0x00, 0x00), true},
        {"y = p, the same y not reduced", le(0xed, 0xff, 0x7f), false},
        {"y = 1, the identity", le(0x01, 0x00, 0x00), true},
        {"y = p + 1", le(0xee, 0xff, 0x7f), false},
        {"y = 1 with the sign bit", le(0x01, 0x00, 0x80), false},
        {"y = -1", le(0xec, 0xff, 0x7f), true},
        {"y = -1 with the sign bit", le(0xec, 0xff, 0xff), false},
        {"y = 2^255 - 1", le(0xff, 0xff, 0x7f), false},
    };
    // Valid cases must give no error, and every invalid one gives the same refusal text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_text(crypto::ed25519_to_x25519(c.key)), c.valid ? "" : "not a valid Ed25519 public key");
    }
}

}  // namespace
