/*
 * Tests the Noise handshake and transport wrapper, from shared JSON vectors through fresh keys to
 * refused inputs. The initiator writes first, the responder reads and replies, and the initiator
 * reads. After that, both sides call split to get transport cipher states that encrypt and decrypt
 * in turn. Calls made out of that order, short or tampered messages, a mismatched prologue and
 * low-order keys must all fail with a Noise error. The fixed keys in the vectors make every
 * handshake and transport byte predictable.
 */
#include "noise.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Turns each pair of hex digits into one byte. A final odd digit is dropped, and stoi throws on a
// non-hex pair.
Bytes unhex(std::string_view s) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back(std::uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

Key32 key_of(const nlohmann::json& v) { return to_key(unhex(v.get<std::string>())); }

// Reads the vector file from the test-data directory given by the build macro and returns its
// "vectors" array.
nlohmann::json vectors() {
    std::ifstream in(LUMETRA_TESTDATA "/noise/nx_25519_chachapoly_sha256.json");
    EXPECT_TRUE(in.good());
    return nlohmann::json::parse(in)["vectors"];
}

struct Pair {
    noise::HandshakeState init;
    noise::HandshakeState resp;
};

// Both sides use the same prologue by default, and the responder gets a freshly generated static
// key.
Pair fresh_pair(std::string_view prologue = "plivmail/1") {
    return {noise::HandshakeState::initiator(as_bytes(prologue)),
            noise::HandshakeState::responder(as_bytes(prologue), noise::KeyPair::generate().secret)};
}

}  // namespace

// Each vector is played through both roles at once: every byte that one side
// writes must equal the vector's ciphertext and must read back on the other.
TEST(Noise, ReproducesEveryVectorInBothRoles) {
    auto all = vectors();
    ASSERT_GE(all.size(), 2u);
    for (const auto& v : all) {
        SCOPED_TRACE(v["init_prologue"].get<std::string>());
        ASSERT_EQ(v["protocol_name"], std::string(noise::PROTOCOL));
        const Bytes init_prologue = unhex(v["init_prologue"].get<std::string>());
        const Bytes resp_prologue = unhex(v["resp_prologue"].get<std::string>());
        // Fixing the initiator's ephemeral key and the responder's static and ephemeral keys from
        // the vector makes every written byte deterministic.
        auto init = noise::HandshakeState::initiator(init_prologue, key_of(v["init_ephemeral"]));
        auto resp = noise::HandshakeState::responder(resp_prologue, key_of(v["resp_static"]),
                                                     key_of(v["resp_ephemeral"]));
        const auto& msgs = v["messages"];
        ASSERT_GE(msgs.size(), 2u);

        // The first two messages are the handshake: the initiator writes message 0 and the
        // responder writes message 1.
        for (int i = 0; i < 2; ++i) {
            auto& writer = i == 0 ? init : resp;
            auto& reader = i == 0 ? resp : init;
            const Bytes payload = unhex(msgs[i]["payload"].get<std::string>());
            const Bytes expected = unhex(msgs[i]["ciphertext"].get<std::string>());
            auto written = writer.write_message(payload);
            ASSERT_TRUE(written) << written.error().fmt();
            EXPECT_EQ(*written, expected) << "handshake message " << i;
            // The reader gets the vector's bytes rather than the written ones, so a write mismatch
            // does not also hide a read check.
            auto read = reader.read_message(expected);
            ASSERT_TRUE(read) << read.error().fmt();
            EXPECT_EQ(*read, payload);
        }
        ASSERT_TRUE(init.finished());
        ASSERT_TRUE(resp.finished());
        EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
        // Only some vectors carry the handshake hash, so it is compared only when present.
        if (v.contains("handshake_hash")) {
            EXPECT_EQ(Bytes(init.handshake_hash().begin(), init.handshake_hash().end()),
                      unhex(v["handshake_hash"].get<std::string>()));
        }
        // After the handshake, the initiator has learned the responder's static key. It must equal
        // the public key derived from the vector's secret.
        ASSERT_TRUE(init.remote_static());
        EXPECT_EQ(*init.remote_static(), noise::KeyPair::from_secret(key_of(v["resp_static"])).public_key);

        auto ti = init.split();
        auto tr = resp.split();
        ASSERT_TRUE(ti && tr);
        for (std::size_t i = 2; i < msgs.size(); ++i) {
            // Transport messages alternate, starting with the initiator.
            auto& writer = i % 2 == 0 ? *ti : *tr;
            auto& reader = i % 2 == 0 ? *tr : *ti;
            const Bytes payload = unhex(msgs[i]["payload"].get<std::string>());
            const Bytes expected = unhex(msgs[i]["ciphertext"].get<std::string>());
            auto ct = writer.encrypt(payload);
            ASSERT_TRUE(ct);
            EXPECT_EQ(*ct, expected) << "transport message " << i;
            auto pt = reader.decrypt(expected);
            ASSERT_TRUE(pt) << pt.error().fmt();
            EXPECT_EQ(*pt, payload);
        }
    }
}

TEST(Noise, FreshKeysAgreeAndExposeTheServerKey) {
    const auto server = noise::KeyPair::generate();
    auto init = noise::HandshakeState::initiator(as_bytes("plivmail/1"));
    auto resp = noise::HandshakeState::responder(as_bytes("plivmail/1"), server.secret);
    auto m1 = init.write_message({});
    ASSERT_TRUE(m1);
    // The first message is only the 32-byte ephemeral key, since the payload is empty.
    EXPECT_EQ(m1->size(), 32u);
    ASSERT_TRUE(resp.read_message(*m1));
    auto m2 = resp.write_message({});
    ASSERT_TRUE(m2);
    // The second message is the ephemeral key (32), the encrypted static key (32 plus a 16-byte
    // tag) and the empty payload's tag (16).
    EXPECT_EQ(m2->size(), 32u + 48u + 16u);
    ASSERT_TRUE(init.read_message(*m2));
    EXPECT_EQ(init.remote_static(), server.public_key);
    EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());

    auto ti = init.split();
    auto tr = resp.split();
    ASSERT_TRUE(ti && tr);
    const Bytes hello = {1, 2, 3};
    auto ct = ti->encrypt(hello);
    ASSERT_TRUE(ct);
    // A replayed or reordered message fails: the nonce has moved on.
    ASSERT_EQ(tr->decrypt(*ct), hello);
    // Decrypting the same ciphertext a second time fails.
    auto again = tr->decrypt(*ct);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is<Error::Noise>());
}

TEST(Noise, RefusesTamperedOrMismatchedHandshakes) {
    struct Case {
        const char* name;
        std::string_view resp_prologue;
        std::size_t flip;  // byte of message 2 to flip; SIZE_MAX for none
    };
    // Message 2 is laid out as ephemeral 0..31, encrypted static 32..79 and payload tag 80..95, so
    // each flip lands in one field. A different prologue changes the transcript and fails without
    // any flip.
    const Case cases[] = {
        {"other prologue", "plivmail/2", SIZE_MAX},
        {"flipped ephemeral", "plivmail/1", 3},
        {"flipped static key", "plivmail/1", 40},
        {"flipped payload tag", "plivmail/1", 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto init = noise::HandshakeState::initiator(as_bytes("plivmail/1"));
        auto resp = noise::HandshakeState::responder(as_bytes(c.resp_prologue), noise::KeyPair::generate().secret);
        auto m1 = init.write_message({});
        ASSERT_TRUE(m1 && resp.read_message(*m1));
        auto m2 = resp.write_message({});
        ASSERT_TRUE(m2);
        if (c.flip != SIZE_MAX) (*m2)[c.flip] ^= 1;
        auto r = init.read_message(*m2);
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().is<Error::Noise>());
        EXPECT_TRUE(r.error().fmt().starts_with("noise error: "));
    }
}

TEST(Noise, RefusesShortMessagesOutOfTurnCallsAndLowOrderKeys) {
    auto p = fresh_pair();
    // Each call is refused for being out of turn or too short, before any state advances.
    EXPECT_FALSE(p.init.read_message(Bytes(96)));    // initiator writes first
    EXPECT_FALSE(p.resp.write_message({}));          // responder reads first
    EXPECT_FALSE(p.resp.read_message(Bytes(31)));    // shorter than a key
    EXPECT_FALSE(p.init.split());                    // not finished

    auto m1 = p.init.write_message({});
    ASSERT_TRUE(m1);
    // The initiator cannot write twice in a row.
    EXPECT_FALSE(p.init.write_message({}));
    // An all-zero ephemeral key is of low order: the DH result would be zero.
    auto low = fresh_pair();
    ASSERT_TRUE(low.init.write_message({}));
    // Reading the all-zero key succeeds; the refusal comes at the responder's write, when key
    // agreement is computed.
    ASSERT_TRUE(low.resp.read_message(Bytes(32, 0)));
    auto w = low.resp.write_message({});
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().is<Error::Noise>());

    ASSERT_TRUE(p.resp.read_message(*m1));
    auto m2 = p.resp.write_message({});
    ASSERT_TRUE(m2);
    // 95 bytes is one short of the 96-byte second message.
    EXPECT_FALSE(p.init.read_message(ByteView(*m2).first(95)));
}

TEST(Noise, TransportMessagesHaveALimit) {
    auto p = fresh_pair();
    auto m1 = p.init.write_message({});
    ASSERT_TRUE(m1 && p.resp.read_message(*m1));
    auto m2 = p.resp.write_message({});
    ASSERT_TRUE(m2 && p.init.read_message(*m2));
    auto t = p.init.split();
    ASSERT_TRUE(t);
    // A plaintext of exactly MAX_PLAINTEXT produces a message of exactly MAX_MESSAGE bytes, and
    // one byte more is refused.
    auto full = t->encrypt(Bytes(noise::MAX_PLAINTEXT));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), noise::MAX_MESSAGE);
    EXPECT_FALSE(t->encrypt(Bytes(noise::MAX_PLAINTEXT + 1)));
    // 15 bytes cannot hold the 16-byte authentication tag.
    EXPECT_FALSE(t->decrypt(Bytes(15)));
}
