/*
 * Tests envelope sealing and opening between two derived accounts, and the frontmatter header
 * format. The Envelope fixture seals from alice to any of bob's four identities.
 * seal_with_ephemeral takes a fixed ephemeral secret so byte offsets can be checked. Hand-built
 * payload plaintexts go through encrypt_payload so that payload checks after decryption are
 * reached with a valid outer layer. Together the tests pin the envelope layout (a 69-byte header,
 * the payload, a 16-byte tag), the order and texts of opening errors, padding sizes and time
 * limits. The Frontmatter tests cover the build/parse round trip, the name and size limits, and
 * the accept token field.
 */
#include "message.h"

#include <sys/mman.h>

#include <cctype>

#include <gtest/gtest.h>
#include <sodium.h>

#include "crypto.h"

namespace {

// A fixed clock passed to unseal, so the future-time checks give the same result on every run.
constexpr std::int64_t NOW = 1'700'000'000;

Key32 filled(std::uint8_t b) {
    Key32 k{};
    k.fill(b);
    return k;
}

// Derives an account from a filled seed and an index. EXPECT records a failure because this helper
// returns a value and cannot use ASSERT.
Account account(std::uint8_t seed_byte, std::uint32_t index) {
    auto a = Account::new_(filled(seed_byte), index);
    EXPECT_TRUE(a.has_value());
    return std::move(a).value();
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class Envelope : public ::testing::Test {
  protected:
    const Account alice = account(1, 0);
    const Account bob = account(2, 3);  // four identities; the last is current
    const Key32 ephemeral = filled(7);
    const Bytes body = text_bytes("hello, bob");

    // Seals the fixture body from alice's current identity to bob's identity at bob_index, with a
    // fresh ephemeral key chosen by seal.
    Bytes sealed_to(std::size_t bob_index, std::uint64_t time = NOW, bool pad = true) const {
        auto env = message::seal(alice.me(), bob.keys()[bob_index].public_key(), body, time, pad);
        EXPECT_TRUE(env.has_value());
        return std::move(env).value();
    }

    // A payload plaintext as a sender would build it, with every field open
    // to change: the signature covers `signed_recipient` and `signed_ephemeral`.
    Bytes payload(const Key32& signed_recipient, const Key32& signed_ephemeral, ByteView text,
                  std::uint64_t time = NOW) const {
        // Header layout: a version byte, the 32-byte sender key at 1..32, the u64 time at 33..40
        // and the u32 body length at 41..44. That makes 45 bytes, and with a 64-byte signature an
        // empty-body payload is 109 bytes.
        Bytes p;
        p.push_back(1);
        append(p, alice.me().public_key());
        put_u64(p, time);
        put_u32(p, std::uint32_t(text.size()));
        // The signed message is the MSG label, the recipient, the ephemeral public key, the
        // 45-byte header and the body. Changing any of them after signing breaks verification.
        Bytes m;
        append(m, crypto::label::MSG);
        append(m, signed_recipient);
        append(m, signed_ephemeral);
        append(m, ByteView(p));
        append(m, text);
        // The body is appended to p only after the header was copied into m, so m gets the header
        // alone followed by the text.
        append(p, text);
        append(p, alice.me().sign(m));
        return p;
    }

    // Derives the X25519 public key of the fixed ephemeral secret. It is used to check envelope
    // bytes 37..68 and to sign crafted payloads for the key that encrypt_payload will use.
    Key32 ephemeral_public() const {
        Key32 pub{};
        crypto_scalarmult_base(pub.data(), ephemeral.data());
        return pub;
    }

    // Encrypts any plaintext to bob's current key with the fixed ephemeral, then opens it with all
    // of bob's keys.
    Result<Unsealed> open_crafted(ByteView plaintext) const {
        auto env = message::encrypt_payload(bob.me().public_key(), ephemeral, plaintext);
        EXPECT_TRUE(env.has_value());
        return message::unseal(bob.keys(), *env, NOW);
    }
};

// Bob was built with index 3, so there are four keys, and each must open mail sealed to it.
TEST_F(Envelope, OpensForEveryIdentityOfTheAccount) {
    for (std::size_t i = 0; i < bob.keys().size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes env = sealed_to(i);
        auto opened = message::unseal(bob.keys(), env, NOW);
        ASSERT_TRUE(opened.has_value()) << opened.error().fmt();
        EXPECT_EQ(opened->sender_key, alice.me().public_key());
        EXPECT_EQ(opened->body, body);
        EXPECT_EQ(opened->at, NOW);
    }
    // A fresh ephemeral key each time: different envelopes, same contents.
    const Bytes a = sealed_to(3), b = sealed_to(3);
    EXPECT_NE(a, b);
    EXPECT_EQ(message::unseal(bob.keys(), a, NOW)->body, message::unseal(bob.keys(), b, NOW)->body);
}

TEST_F(Envelope, SealedLayoutAndPaddedSizes) {
    struct Size {
        std::size_t body;
        bool pad;
        std::size_t payload;
    };
    // Padded payloads round up to a multiple of 1024. For example, 915 + 109 = 1024 fits one
    // block, while 916 + 109 = 1025 takes 2048. Unpadded payloads are 109 + body, so 2000 gives
    // 2109.
    for (auto [len, pad, payload_len] : {Size{0, true, 1024}, Size{915, true, 1024}, Size{916, true, 2048},
                                         Size{2000, true, 3072}, Size{0, false, 109}, Size{916, false, 1025},
                                         Size{2000, false, 2109}}) {
        SCOPED_TRACE(testing::Message() << len << (pad ? " padded" : " unpadded"));
        const Bytes b(len, 'x');
        auto env = message::seal_with_ephemeral(alice.me(), bob.me().public_key(), b, NOW, pad, ephemeral);
        ASSERT_TRUE(env.has_value());
        // Size is the 69-byte header, then the payload, then the 16-byte tag.
        EXPECT_EQ(env->size(), 69 + payload_len + 16);
        // The first five bytes are the magic and version 1. The recipient key follows at 5..36 and
        // the ephemeral public key at 37..68.
        EXPECT_EQ(as_text(ByteView(*env).first(5)), std::string_view("PLIV\x01", 5));
        EXPECT_TRUE(std::equal(bob.me().public_key().begin(), bob.me().public_key().end(), env->begin() + 5));
        const Key32 eph = ephemeral_public();
        EXPECT_TRUE(std::equal(eph.begin(), eph.end(), env->begin() + 37));
        auto opened = message::unseal(bob.keys(), *env, NOW);
        ASSERT_TRUE(opened.has_value()) << opened.error().fmt();
        EXPECT_EQ(opened->body, b);
    }
}

// Opening checks run in this order: at least 85 bytes (header plus tag), magic, version, recipient
// among our keys, then low-order ephemeral, then decryption. Every later tampering gives the same
// decryption text, so the error does not reveal where a byte changed.
TEST_F(Envelope, OpeningChecksRunInOrderWithTheirTexts) {
    const Bytes good = sealed_to(0);
    const std::string decryption = "decryption failed: wrong key or corrupt envelope";
    struct Case {
        const char* what;
        Bytes env;
        std::string error;
    };
    auto changed = [&](std::size_t at, std::uint8_t value) {
        Bytes e = good;
        e[at] = value;
        return e;
    };
    auto flipped = [&](std::size_t at) { return changed(at, good[at] ^ 0x01); };
    // 85 bytes is the shortest length that passes the size check, leaving nothing to decrypt but a
    // tag that cannot match.
    Bytes header_only(good.begin(), good.begin() + 85);
    Bytes other_identity = good;  // names identity 1, which cannot open what was sealed to identity 0
    std::copy(bob.keys()[1].public_key().begin(), bob.keys()[1].public_key().end(), other_identity.begin() + 5);
    Bytes zero_ephemeral = good;
    // The ephemeral key field spans bytes 37..68, so zeroing it hits the key-agreement check
    // before decryption.
    std::fill(zero_ephemeral.begin() + 37, zero_ephemeral.begin() + 69, 0);

    const std::vector<Case> cases = {
        {"84 bytes", Bytes(good.begin(), good.begin() + 84), "envelope too short"},
        {"empty", Bytes(), "envelope too short"},
        {"85 bytes with a good header", header_only, decryption},
        {"magic", flipped(0), "not a Pliv Mail envelope"},
        {"version", changed(4, 2), "unsupported envelope version 2"},
        {"version 0", changed(4, 0), "unsupported envelope version 0"},
        {"recipient key of another identity", other_identity, decryption},
        {"ephemeral key byte", flipped(50), decryption},
        {"low-order ephemeral key", zero_ephemeral, "rejected all-zero key agreement output"},
        {"ciphertext byte", flipped(69 + 60), decryption},
        {"padding byte", flipped(69 + 600), decryption},
        {"tag byte", flipped(good.size() - 1), decryption},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = message::unseal(bob.keys(), c.env, NOW);
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().is<Error::Message>());
        EXPECT_EQ(got.error().fmt(), c.error);
    }
}

TEST_F(Envelope, ForeignRecipientQuotesSixteenBase32Characters) {
    const Account carol = account(3, 0);
    auto env = message::seal(alice.me(), carol.me().public_key(), body, NOW, true);
    ASSERT_TRUE(env.has_value());
    auto got = message::unseal(bob.keys(), *env, NOW);
    ASSERT_FALSE(got.has_value());
    // The error names the recipient by the first 16 characters of its base32 key, followed by an
    // ellipsis.
    EXPECT_EQ(got.error().fmt(),
              "addressed to " + crypto::b32(carol.me().public_key()).substr(0, 16) + "\u2026, not one of our keys");
    // The sender can open neither: sealing is to the recipient alone.
    EXPECT_FALSE(message::unseal(alice.keys(), *env, NOW).has_value());
}

TEST_F(Envelope, TimesUpToOneDayAheadAreAccepted) {
    // 86400 seconds ahead of NOW is accepted; one second more is refused.
    EXPECT_TRUE(message::unseal(bob.keys(), sealed_to(3, NOW + 86400), NOW).has_value());
    auto late = message::unseal(bob.keys(), sealed_to(3, NOW + 86401), NOW);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().fmt(), "payload is dated in the future");
    EXPECT_EQ(message::unseal(bob.keys(), sealed_to(3, 0), NOW)->at, 0);
    // The time is signed: the top bit set reads as a time long past.
    EXPECT_EQ(message::unseal(bob.keys(), sealed_to(3, UINT64_MAX), NOW)->at, -1);
    // A clock at the end of time neither overflows nor refuses.
    EXPECT_TRUE(message::unseal(bob.keys(), sealed_to(3, INT64_MAX), INT64_MAX).has_value());
}

TEST_F(Envelope, CraftedPayloads) {
    const Key32 me = bob.me().public_key();
    const Key32 eph = ephemeral_public();
    // A correctly signed payload must open first, so each failure below comes from the single
    // change it makes.
    const Bytes good = payload(me, eph, body);
    ASSERT_TRUE(open_crafted(good).has_value());

    auto expect_failure = [&](const char* what, const Bytes& plaintext, std::string_view error) {
        SCOPED_TRACE(what);
        auto got = open_crafted(plaintext);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().fmt(), error);
    };
    // One byte short of the 109-byte minimum. A payload that short is reported with the version
    // error, even though its version byte is 1.
    Bytes short_payload(108, 0);
    short_payload[0] = 1;
    expect_failure("108 bytes", short_payload, "unsupported payload version");
    Bytes version2 = good;
    version2[0] = 2;
    expect_failure("payload version 2", version2, "unsupported payload version");

    // Lengths that claim more than the payload holds, up to the field's maximum.
    for (std::uint32_t claimed : {std::uint32_t(body.size() + 1), 0x7FFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
        // Writes the claimed length big-endian into bytes 41..44. The largest values would wrap a
        // 32-bit sum with the 45-byte offset, and every value must still give the same error.
        Bytes p = good;
        p[41] = std::uint8_t(claimed >> 24), p[42] = std::uint8_t(claimed >> 16);
        p[43] = std::uint8_t(claimed >> 8), p[44] = std::uint8_t(claimed);
        expect_failure("body length", p, "payload body length exceeds the payload");
    }

    // Flips the last byte of the signature.
    Bytes bad_sig = good;
    bad_sig.back() ^= 0x01;
    expect_failure("signature byte", bad_sig, "signature does not verify");
    // Signed for bob's identity 0 but encrypted to his current key, so the signed recipient
    // differs.
    expect_failure("signed for another recipient", payload(bob.keys()[0].public_key(), eph, body),
                   "signature does not verify");
    expect_failure("signed for another ephemeral key", payload(me, filled(9), body), "signature does not verify");
    Bytes other_time = good;
    // Byte 40 is the last byte of the signed time.
    other_time[40] ^= 0x01;
    expect_failure("time changed after signing", other_time, "signature does not verify");

    // Padding is ignored, whatever it holds.
    Bytes padded = good;
    // Pads the 109 + 10 byte payload up to 1024 with 0xAB, a value the sealer would not
    // necessarily write.
    padded.resize(1024, 0xAB);
    auto opened = open_crafted(padded);
    ASSERT_TRUE(opened.has_value()) << opened.error().fmt();
    EXPECT_EQ(opened->body, body);
}

TEST_F(Envelope, SealRefusesWhatItCannotSeal) {
    Key32 not_a_point = filled(0);
    not_a_point[0] = 2;  // y = 2 has no x on the curve
    auto bad = message::seal(alice.me(), not_a_point, body, NOW, true);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().fmt(), "not a valid Ed25519 public key");

    Key32 identity_point = filled(0);
    identity_point[0] = 1;  // the neutral element: low order
    auto low = message::seal(alice.me(), identity_point, body, NOW, true);
    ASSERT_FALSE(low.has_value());
    EXPECT_EQ(low.error().fmt(), "rejected all-zero key agreement output");

    // A body the 32-bit length field cannot describe; the mapping is never touched.
    const std::size_t huge = std::size_t(1) << 32;
    // Reserves 2^32 readable bytes without committing memory. That is one more than the u32 body
    // length can express, so seal must refuse on size alone.
    void* region = mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    auto too_large = message::seal(alice.me(), bob.me().public_key(),
                                   ByteView(static_cast<const std::uint8_t*>(region), huge), NOW, false);
    munmap(region, huge);
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error().fmt(), "message body too large");
}

using Headers = std::map<std::string, std::string>;

// Asserts that parsing finds no headers and returns the whole text unchanged as the body.
void expect_all_body(std::string_view text) {
    const Frontmatter f = message::parse_frontmatter(text);
    EXPECT_TRUE(f.headers.empty());
    EXPECT_EQ(f.body, text);
}

TEST(Frontmatter, BuildsAndParsesBack) {
    const std::string body = "Hi Bob,\n---\nnot a fence at the start\n";
    const std::string built =
        message::build_frontmatter({{"Subject", "Lunch: today?"}, {"In-Reply-To", "abc"}, {"X-a", ""}}, body);
    EXPECT_EQ(built, "---\nSubject: Lunch: today?\nIn-Reply-To: abc\nX-a: \n---\n" + body);
    const Frontmatter f = message::parse_frontmatter(built);
    // Parsed names are lower-cased and sorted by the map. A value keeps any later colons, and a
    // fence inside the body is left alone.
    EXPECT_EQ(f.headers, (Headers{{"in-reply-to", "abc"}, {"subject", "Lunch: today?"}, {"x-a", ""}}));
    EXPECT_EQ(f.body, body);

    // No headers: the body alone, unless it would itself read as a block.
    EXPECT_EQ(message::build_frontmatter({}, body), body);
    expect_all_body(body);
    const std::string fenced = "---\nSubject: spoofed\n---\ntext";
    // A body that would parse as a block gets an empty block "---\n---\n" in front. Parsing strips
    // that block and returns the spoofed header lines as plain body text.
    const std::string guarded = message::build_frontmatter({}, fenced);
    EXPECT_EQ(guarded, "---\n---\n" + fenced);
    const Frontmatter g = message::parse_frontmatter(guarded);
    EXPECT_TRUE(g.headers.empty());
    EXPECT_EQ(g.body, fenced);
}

TEST(Frontmatter, ParsingRules) {
    const Frontmatter f = message::parse_frontmatter(
        "---\nSubject: one\nsubject: two\nX-Pad:\u00a0 spaced\t \nReply-To:pliv://a@b/c\n---\nbody\n");
    EXPECT_EQ(f.headers,
              (Headers{{"reply-to", "pliv://a@b/c"}, {"subject", "one"}, {"x-pad", "spaced"}}));
    EXPECT_EQ(f.body, "body\n");

    // A text that ends at the closing fence has an empty body, with or without the line feed.
    for (std::string text : {"---\nA: b\n---", "---\nA: b\n---\n"}) {
        const Frontmatter e = message::parse_frontmatter(text);
        EXPECT_EQ(e.headers, (Headers{{"a", "b"}}));
        EXPECT_EQ(e.body, "");
    }
    // The first two fences form an empty block, so the third fence is body text.
    const Frontmatter empty_block = message::parse_frontmatter("---\n---\n---\nx");
    EXPECT_TRUE(empty_block.headers.empty());
    EXPECT_EQ(empty_block.body, "---\nx");

    // A 64-character name is accepted; the 65-character name in the next list breaks the rule.
    const std::string name64(64, 'N');
    EXPECT_EQ(message::parse_frontmatter("---\n" + name64 + ": v\n---\n").headers,
              (Headers{{std::string(64, 'n'), "v"}}));

    // Any broken rule makes the whole text body, headers before it included.
    for (const std::string& text : std::vector<std::string>{
             "", "--", "---", "---\n", "x---\nA: b\n---\n", "---\nA: b\nno closing fence",
             "---\r\nA: b\r\n---\r\nbody", "---\nA: b\n---\r\nbody",
             "---\nA: b\n" + std::string(65, 'n') + ": v\n---\n", "---\nA: b\n: v\n---\n",
             "---\nA: b\nX Y: v\n---\n", "---\nA: b\nX_Y: v\n---\n", "---\nA: b\nno colon\n---\n",
             "---\nA: b\nCaf\u00e9: v\n---\n"}) {
        SCOPED_TRACE(text);
        expect_all_body(text);
    }
}

TEST(Frontmatter, LineAndByteLimits) {
    // Wraps lines in opening and closing fences, followed by a short body.
    auto block = [](const std::vector<std::string>& lines) {
        std::string t = "---\n";
        for (const auto& l : lines) t += l + "\n";
        return t + "---\nbody";
    };
    std::vector<std::string> lines;
    // 64 header lines parse, and a 65th makes the whole text body.
    for (int i = 0; i < 64; ++i) lines.push_back("H" + std::to_string(i) + ": v");
    EXPECT_EQ(message::parse_frontmatter(block(lines)).headers.size(), 64u);
    lines.push_back("H64: v");
    expect_all_body(block(lines));

    // One line of 4095 bytes plus its line feed is exactly the limit.
    const std::string at_limit = "X: " + std::string(4092, 'v');
    const Frontmatter ok = message::parse_frontmatter(block({at_limit}));
    EXPECT_EQ(ok.headers.at("x").size(), 4092u);
    EXPECT_EQ(ok.body, "body");
    expect_all_body(block({at_limit + "v"}));
    // Spread over lines the count is the same: two lines of 2047 bytes each plus line feeds.
    const std::string half = "X: " + std::string(2044, 'v');
    EXPECT_EQ(message::parse_frontmatter(block({half, "Y" + half.substr(1)})).headers.size(), 2u);
    expect_all_body(block({half, "Y" + half.substr(1) + "v"}));
}

TEST(Frontmatter, AcceptField) {
    // The token is read only from the lower-case "accept" key. It is trimmed, decoded from base32
    // in either case, and must decode to exactly 32 bytes.
    const Key32 token = filled(0x5A);
    const std::string k = crypto::b32(token);
    std::string upper = k;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(message::accept_field({{"accept", k}}), token);
    EXPECT_EQ(message::accept_field({{"accept", upper}}), token);
    EXPECT_EQ(message::accept_field({{"accept", " " + k + "\n"}}), token);
    EXPECT_EQ(message::accept_field(message::parse_frontmatter("---\nACCEPT:  " + k + "\n---\n").headers), token);
    EXPECT_EQ(message::accept_field({}), std::nullopt);
    EXPECT_EQ(message::accept_field({{"Accept", k}}), std::nullopt);  // parsed names are lower-case
    // Dropping the last character of the encoding, or encoding 31 bytes, fails the length rule.
    EXPECT_EQ(message::accept_field({{"accept", k.substr(0, 51)}}), std::nullopt);
    EXPECT_EQ(message::accept_field({{"accept", crypto::b32(Bytes(31, 1))}}), std::nullopt);
    EXPECT_EQ(message::accept_field({{"accept", "not base32!"}}), std::nullopt);
}

}  // namespace
