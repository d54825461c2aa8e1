// The stand-in server itself: its answers must be right for the client tests
// that lean on them.
#include "mail_server.h"

#include <gtest/gtest.h>

#include "client.h"
#include "crypto.h"
#include "tcp.h"

namespace {

// Returns a key with every one of its 32 bytes set to b, so each distinct b gives a fixed,
// distinct seed or key for the tests.
Key32 filled(std::uint8_t b) {
    Key32 k{};
    k.fill(b);
    return k;
}

// Builds a REGISTER request body: a one-byte name length, the name, the public key, a signature,
// then invite and certificate, each behind a one-byte length. The signed message binds the label,
// the server's static key, the name and the public key, so a body signed for another server key
// fails.
Bytes register_body(const std::string& name, const Identity& id, const Key32& server_key, std::string_view invite = "",
                    const Bytes& cert = {}) {
    // This message is only signed, never sent. Signing over a server key other than the running
    // server's is how the first registration below gets AUTH_FAILED.
    Bytes msg;
    append(msg, crypto::label::REGISTER);
    append(msg, server_key);
    append(msg, name);
    append(msg, id.public_key());
    Bytes body = {std::uint8_t(name.size())};
    append(body, name);
    append(body, id.public_key());
    append(body, id.sign(msg));
    body.push_back(std::uint8_t(invite.size()));
    append(body, invite);
    body.push_back(std::uint8_t(cert.size()));
    append(body, cert);
    return body;
}

Bytes envelope_to(const Key32& key, std::uint8_t fill) {
    Bytes env = {'P', 'L', 'I', 'V', 1};
    append(env, key);
    env.resize(200, fill);
    return env;
}

// Starts the server before connecting, since its port is only known after start. The transport is
// optional so it can be emplaced only once the loopback connection succeeds.
class StandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        auto t = TcpTransport::connect("127.0.0.1", server.port(), std::nullopt, 5);
        ASSERT_TRUE(t) << t.error().fmt();
        transport.emplace(std::move(*t));
    }

    // Sends one request and returns its status. A transport failure is recorded as a test failure
    // and yields 0xFF, so the caller's comparison fails instead of dereferencing an empty result.
    std::uint8_t status(std::uint8_t op, const Bytes& body) {
        auto r = transport->request(op, body);
        EXPECT_TRUE(r) << r.error().fmt();
        return r ? r->status : 0xFF;
    }

    MailServer server;
    std::optional<TcpTransport> transport;
};

}  // namespace

// Registration with a wrong server key is refused. Repeating the same name and key succeeds again,
// but the same name with another key is refused. Once an invite is required, it gates only the new
// name.
TEST_F(StandIn, RegistersChecksSignaturesAndInvitesAndRotates) {
    const auto alice = Identity::from_seed(filled(1));
    const auto other = Identity::from_seed(filled(2));
    EXPECT_EQ(status(MailServer::REGISTER, register_body("alice", alice, filled(0))), MailServer::AUTH_FAILED);
    EXPECT_EQ(status(MailServer::REGISTER, register_body("alice", alice, server.static_key())), MailServer::OK);
    EXPECT_EQ(status(MailServer::REGISTER, register_body("alice", alice, server.static_key())), MailServer::OK);
    EXPECT_EQ(status(MailServer::REGISTER, register_body("alice", other, server.static_key())),
              MailServer::NOT_PERMITTED);
    // The length byte claims a five-byte name but only one byte follows.
    EXPECT_EQ(status(MailServer::REGISTER, Bytes{5, 'a'}), MailServer::MALFORMED);

    server.require_invite("letmein");
    EXPECT_EQ(status(MailServer::REGISTER, register_body("bob", other, server.static_key())),
              MailServer::NOT_PERMITTED);
    EXPECT_EQ(status(MailServer::REGISTER, register_body("bob", other, server.static_key(), "letmein")),
              MailServer::OK);

    // A rotation must run from the current key to the signed key.
    const auto next = Identity::from_seed(filled(3));
    // The certificate is signed by alice's current key and names next. Presenting it with an
    // unrelated key fails, while presenting it with next replaces the registered key.
    const auto cert = RotationCert::build(alice, next, "alice", 1700000000);
    const Bytes cert_bytes(cert.begin(), cert.end());
    EXPECT_EQ(status(MailServer::REGISTER, register_body("alice", other, server.static_key(), "", cert_bytes)),
              MailServer::AUTH_FAILED);
    EXPECT_EQ(status(MailServer::REGISTER, register_body("alice", next, server.static_key(), "", cert_bytes)),
              MailServer::OK);
    // Resolving now returns the rotated key together with the one certificate that links it to the
    // old key.
    auto resolved = client::resolve(*transport, "alice");
    ASSERT_TRUE(resolved) << resolved.error().fmt();
    EXPECT_EQ(resolved->key, next.public_key());
    ASSERT_EQ(resolved->certs.size(), 1u);
    EXPECT_EQ(resolved->certs[0], cert);
    // Mail sealed to the earlier key still reaches the user.
    Bytes send = {0};
    append(send, envelope_to(alice.public_key(), 1));
    EXPECT_EQ(status(MailServer::SEND, send), MailServer::OK);
    EXPECT_EQ(server.user("alice")->mailbox.size(), 1u);
}

// The MAC is HMAC-SHA256 keyed with the per-sender token over the MAC label and the message id.
// Only envelope 1 carries a good MAC on first delivery, so it alone lands in tier 0.
TEST_F(StandIn, SendSortsByTheAcceptTokenMac) {
    auto account = Account::new_(filled(4), 0);
    ASSERT_TRUE(account);
    server.add_user("alice", account->me().public_key());
    auto store = Store::open(":memory:");
    ASSERT_TRUE(store);
    const Key32 sender = Identity::from_seed(filled(5)).public_key();
    ASSERT_TRUE(store->accept("bob@127.0.0.1", sender));
    ASSERT_TRUE(client::authenticate(*transport, "alice", *account, *store));
    const Key32 token = account->token_for(sender);

    // Body layout: a MAC length byte (32 or 0), the MAC, then the envelope.
    auto send = [&](const Bytes& env, std::optional<Key32> mac_key) {
        Bytes body;
        if (mac_key) {
            Bytes input;
            append(input, crypto::label::MAC);
            append(input, client::message_id(env));
            body.push_back(32);
            append(body, crypto::hmac_sha256(*mac_key, input));
        } else {
            body.push_back(0);
        }
        append(body, env);
        return status(MailServer::SEND, body);
    };
    const Key32 me = account->me().public_key();
    EXPECT_EQ(send(envelope_to(me, 1), token), MailServer::OK);
    EXPECT_EQ(send(envelope_to(me, 2), std::nullopt), MailServer::OK);
    EXPECT_EQ(send(envelope_to(me, 3), filled(9)), MailServer::OK);
    // The earlier copy with a wrong MAC already set this id's tier. The check below expects tier 1
    // for it, so a later good MAC does not promote a stored duplicate.
    EXPECT_EQ(send(envelope_to(me, 3), token), MailServer::OK);  // the same id again: kept once
    EXPECT_EQ(send(envelope_to(filled(8), 4), std::nullopt), MailServer::UNKNOWN_USER);
    // A header with no recipient key is refused as MALFORMED, not looked up.
    EXPECT_EQ(send(Bytes{'P', 'L', 'I', 'V', 1}, std::nullopt), MailServer::MALFORMED);

    auto box = server.user("alice")->mailbox;
    ASSERT_EQ(box.size(), 3u);
    for (const auto& item : box) {
        // Only the envelope filled with 1 was first sent with the right token.
        EXPECT_EQ(item.tier, item.envelope.back() == 1 ? 0 : 1);
        EXPECT_EQ(item.id, client::message_id(item.envelope));
    }
}

// Uses a page size of 2 with three deliveries, so paging needs two full fetches plus an empty one.
// Results come back ordered by the time given as the fourth argument, not by delivery order.
TEST_F(StandIn, FetchPagesAfterTheCursor) {
    auto account = Account::new_(filled(6), 0);
    ASSERT_TRUE(account);
    server.add_user("alice", account->me().public_key());
    server.set_page_size(2);
    const Key32 me = account->me().public_key();
    server.deliver("alice", envelope_to(me, 1), 0, 20);
    server.deliver("alice", envelope_to(me, 2), 1, 10);
    server.deliver("alice", envelope_to(me, 3), 0, 10);

    // Fetching before authenticate is refused.
    auto first = transport->request(MailServer::FETCH, MailServer::fetch_body(0, {}));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, MailServer::AUTH_REQUIRED);

    auto store = Store::open(":memory:");
    ASSERT_TRUE(store);
    ASSERT_TRUE(client::authenticate(*transport, "alice", *account, *store));
    std::uint64_t after_time = 0;
    Key32 after_id{};
    std::vector<std::uint64_t> times;
    std::vector<std::size_t> pages;
    // Each page is a u16 count followed by items. Each item is an id, a u64 time, one byte, a u32
    // length and the envelope. The last item read becomes the (time, id) cursor, and an empty page
    // ends the loop.
    for (;;) {
        auto r = transport->request(MailServer::FETCH, MailServer::fetch_body(after_time, after_id));
        ASSERT_TRUE(r && r->status == 0);
        Reader reader(r->body);
        auto k = reader.u16();
        ASSERT_TRUE(k);
        pages.push_back(*k);
        if (*k == 0) break;
        for (unsigned i = 0; i < *k; ++i) {
            after_id = *reader.key();
            after_time = *reader.u64();
            ASSERT_TRUE(reader.u8());
            auto len = reader.u32();
            ASSERT_TRUE(len);
            auto env = reader.bytes(*len);
            ASSERT_TRUE(env);
            EXPECT_EQ(client::message_id(*env), after_id);
            times.push_back(after_time);
        }
        // Checks that no bytes trail the last item of the page.
        ASSERT_TRUE(reader.done());
    }
    EXPECT_EQ(pages, (std::vector<std::size_t>{2, 1, 0}));
    EXPECT_EQ(times, (std::vector<std::uint64_t>{10, 10, 20}));
}
