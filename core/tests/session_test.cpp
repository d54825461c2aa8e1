/*
 * Exercises the client's connect, authenticate, resolve, delete_ids and message_id against an
 * in-process MailServer reached over loopback. Each test gets a freshly started server, an
 * in-memory Store and an Account made from a seed of sevens, and open() dials that server to hand
 * back a Session. The tests then inspect the server's recorded requests, its connection count and
 * its user records. These show the exact bytes the client sent and whether it dialled at all.
 * ForeignHash wraps a live transport so that it reports a handshake hash the server never
 * produced.
 */
#include "client.h"

#include <gtest/gtest.h>

#include "crypto.h"
#include "mail_server.h"

namespace {

// Every byte is b, which gives distinct, recognisable keys, such as filled(0xAA) for a pin that
// cannot match the server's key.
Key32 filled(std::uint8_t b) {
    Key32 k{};
    k.fill(b);
    return k;
}

class SessionTest : public ::testing::Test {
  protected:
    // Order matters: the server must be listening before address() reads its port. Store and
    // Account each return a Result that has to be checked before it is kept, which is why both
    // fields are optionals filled here.
    void SetUp() override {
        ASSERT_TRUE(server.start());
        auto s = Store::open(":memory:");
        ASSERT_TRUE(s) << s.error().fmt();
        store.emplace(std::move(*s));
        auto a = Account::new_(filled(7), 0);
        ASSERT_TRUE(a);
        account.emplace(std::move(*a));
    }

    // Points at the loopback server's port; the user part defaults to alice, the name the auth
    // tests register.
    Address address(std::string user = "alice") const {
        Address a;
        a.user = std::move(user);
        a.host = "127.0.0.1";
        a.port = server.port();
        return a;
    }

    // With require_pin false by default, an unpinned server's key is accepted and reported in
    // Session::presented, as the second test shows.
    Session open(bool require_pin = false) {
        auto s = client::connect(*store, address(), require_pin, 5);
        EXPECT_TRUE(s) << s.error().fmt();
        return std::move(s).value();
    }

    MailServer server;
    std::optional<Store> store;
    std::optional<Account> account;
};

// Passes requests through but claims another connection's handshake hash.
class ForeignHash : public Transport {
  public:
    // Copies the inner binding and flips the lowest bit of the first hash byte. A signature made
    // over bind().hash then covers a hash the server never saw, while every request still travels
    // over the real connection.
    explicit ForeignHash(Transport& inner) : inner_(inner), bind_(inner.bind()) { bind_.hash[0] ^= 1; }
    Result<Response> request(std::uint8_t opcode, ByteView body) override { return inner_.request(opcode, body); }
    const TransportBindValues& bind() const override { return bind_; }
    bool pinned() const override { return inner_.pinned(); }
    void close() override { inner_.close(); }

  private:
    Transport& inner_;
    TransportBindValues bind_;
};

}  // namespace

// The address is refused before any dial: the server's connection count stays zero, and the error
// is a plain Message.
TEST_F(SessionTest, RnsAddressesAreRefusedWithoutDialling) {
    auto a = Address::parse("pliv+rns://alice@0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(a) << a.error().fmt();
    auto s = client::connect(*store, *a, true, 5);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is<Error::Message>());
    EXPECT_EQ(s.error().fmt(), "pliv+rns:// addresses need the rns feature, and this build does not include it");
    EXPECT_EQ(server.connections(), 0u);
}

// Without a pin, the server's static key comes back in presented. Once a matching pin exists,
// nothing is presented and the transport reports itself pinned, whether or not a pin was required.
TEST_F(SessionTest, PresentedKeyWithoutAPinAbsentWithAMatchingOne) {
    {
        Session s = open();
        EXPECT_EQ(s.presented, server.static_key());
        EXPECT_FALSE(s.transport->pinned());
        s.close();
    }
    ASSERT_TRUE(store->pin_server("127.0.0.1", server.port(), server.static_key()));
    for (bool require : {false, true}) {
        Session s = open(require);
        EXPECT_FALSE(s.presented);
        EXPECT_TRUE(s.transport->pinned());
        EXPECT_EQ(s.transport->bind().server_key, server.static_key());
        s.close();
    }
}

// When a pin is required and none is stored, connect fails before dialling (zero connections) and
// names the host and port it looked up.
TEST_F(SessionTest, PinRules) {
    auto none = client::connect(*store, address(), true, 5);
    ASSERT_FALSE(none);
    const auto* no_pin = none.error().get<Error::NoPinnedKey>();
    ASSERT_NE(no_pin, nullptr) << none.error().fmt();
    EXPECT_EQ(no_pin->host, "127.0.0.1");
    EXPECT_EQ(no_pin->port, server.port());
    EXPECT_EQ(server.connections(), 0u);

    // A wrong pin fails with KeyMismatch carrying both keys in either mode; require_pin only
    // decides what happens when no pin exists.
    ASSERT_TRUE(store->pin_server("127.0.0.1", server.port(), filled(0xAA)));
    for (bool require : {false, true}) {
        auto s = client::connect(*store, address(), require, 5);
        ASSERT_FALSE(s);
        const auto* m = s.error().get<Error::KeyMismatch>();
        ASSERT_NE(m, nullptr) << s.error().fmt();
        EXPECT_EQ(m->host, "127.0.0.1");
        EXPECT_EQ(m->port, server.port());
        EXPECT_EQ(m->pinned, filled(0xAA));
        EXPECT_EQ(m->presented, server.static_key());
    }
}

TEST_F(SessionTest, PinIsLookedUpByTheAddressHostWhenADialHostIsGiven) {
    Address a = address().with_dial("127.0.0.1");
    a.host = "mail.example";

    auto none = client::connect(*store, a, true, 5);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().fmt(), "no pinned key for \u2068mail.example:" + std::to_string(server.port()) + "\u2069");

    // A pin stored under the dial host does not count.
    ASSERT_TRUE(store->pin_server("127.0.0.1", server.port(), filled(0xAA)));
    // Only the pin under mail.example is consulted, since the 0xAA pin under the dial host would
    // otherwise mismatch. One connection is counted because the earlier refused attempt never
    // dialled.
    ASSERT_TRUE(store->pin_server("mail.example", server.port(), server.static_key()));
    auto s = client::connect(*store, a, true, 5);
    ASSERT_TRUE(s) << s.error().fmt();
    EXPECT_FALSE(s->presented);
    EXPECT_EQ(server.connections(), 1u);

    // With a wrong key pinned under mail.example, connect fails even with require_pin false, and
    // the mismatch names the address host rather than the dial host.
    ASSERT_TRUE(store->pin_server("mail.example", server.port(), filled(0xBB)));
    auto bad = client::connect(*store, a, false, 5);
    ASSERT_FALSE(bad);
    const auto* m = bad.error().get<Error::KeyMismatch>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->host, "mail.example");
}

// A junk handshake from the server surfaces as the transport's Noise error.
TEST_F(SessionTest, ConnectFailuresComeFromTheTransport) {
    server.fail_handshakes(MailServer::HandshakeFault::Junk);
    auto s = client::connect(*store, address(), false, 5);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is<Error::Noise>());
}

// The AUTH body is a one-byte length (5 for alice), the five name bytes, a 32-byte and a 64-byte
// field, the one-byte sync flag and two more bytes: 1+5+32+64+1+2 = 105. A fresh store has sync on
// and no acceptances, so the reply value is 0.
TEST_F(SessionTest, AuthSignsThisConnectionsHandshakeHashAndUploadsTokens) {
    server.add_user("alice", account->me().public_key());
    {
        Session s = open();
        auto n = client::authenticate(*s.transport, "alice", *account, *store);
        ASSERT_TRUE(n) << n.error().fmt();
        EXPECT_EQ(*n, 0);
        auto req = server.requests(MailServer::AUTH).back().body;
        ASSERT_EQ(req.size(), 1 + 5 + 32 + 64 + 1 + 2u);
        EXPECT_EQ(req[0], 5);
        EXPECT_EQ(req[1 + 5 + 32 + 64], 1);  // sync flag of a new store
    }
    {
        // The same signature over another connection's hash is refused.
        Session s = open();
        // The server answers status 5 for a signature over the altered hash, and the client
        // reports that as AuthFailed.
        ForeignHash foreign(*s.transport);
        auto n = client::authenticate(foreign, "alice", *account, *store);
        ASSERT_FALSE(n);
        EXPECT_TRUE(n.error().is<Error::AuthFailed>());
        EXPECT_EQ(n.error().fmt(), "authentication failed: auth failed (5)");
    }
    {
        // Two acceptances give two tokens. The server then holds exactly token_for of each key, in
        // acceptance order, and the returned value is 2.
        const Key32 bob = Identity::from_seed(filled(9)).public_key();
        const Key32 carol = Identity::from_seed(filled(10)).public_key();
        ASSERT_TRUE(store->accept("bob@127.0.0.1", bob));
        ASSERT_TRUE(store->accept("carol@127.0.0.1", carol));
        Session s = open();
        auto n = client::authenticate(*s.transport, "alice", *account, *store);
        ASSERT_TRUE(n) << n.error().fmt();
        EXPECT_EQ(*n, 2);
        auto held = server.user("alice")->tokens;
        ASSERT_EQ(held.size(), 2u);
        EXPECT_EQ(held[0], account->token_for(bob));
        EXPECT_EQ(held[1], account->token_for(carol));

        // With sync off the flag is 0 and no tokens go; the server keeps its set.
        ASSERT_TRUE(store->set_sync_ok(false));
        // The body has the same 105 bytes as the first auth, so the two trailing bytes are sent
        // whether or not tokens go; the value 2 still comes back from the server.
        auto again = client::authenticate(*s.transport, "alice", *account, *store);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, 2);
        auto req = server.requests(MailServer::AUTH).back().body;
        EXPECT_EQ(req.size(), 1 + 5 + 32 + 64 + 1 + 2u);
        EXPECT_EQ(req[1 + 5 + 32 + 64], 0);
    }
}

// 255 is the longest name a one-byte length can carry. Both calls send it and the server answers
// unknown user (3), and the resolve body is 1 + 255 = 256 bytes.
TEST_F(SessionTest, UserNamesUpTo255BytesAreSent) {
    Session s = open();
    const std::string longest(255, 'u');
    auto auth = client::authenticate(*s.transport, longest, *account, *store);
    ASSERT_FALSE(auth);
    EXPECT_TRUE(auth.error().is<Error::UnknownUser>());  // it reached the server
    auto res = client::resolve(*s.transport, longest);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().fmt(), "resolving " + longest + " failed: unknown user (3)");
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests().back().body.size(), 256u);

    // At 256 bytes both calls fail locally with a Message error; the request count stays at 2, so
    // nothing was sent.
    const std::string too_long(256, 'u');
    auto a = client::authenticate(*s.transport, too_long, *account, *store);
    auto r = client::resolve(*s.transport, too_long);
    for (const auto* e : {&a.error(), &r.error()}) {
        EXPECT_TRUE(e->is<Error::Message>());
        EXPECT_EQ(e->fmt(), "field longer than one length byte");
    }
    EXPECT_EQ(server.requests().size(), 2u);
}

// A resolve reply is read as a 32-byte key, a count byte and that many 200-byte certificates, with
// nothing left over. The request is the name behind its one-byte length, here {3, 'b', 'o', 'b'}.
TEST_F(SessionTest, ResolveReadsTheKeyAndCertificatesExactly) {
    const Key32 key = filled(0x42);
    server.add_user("bob", key);
    Session s = open();
    auto plain = client::resolve(*s.transport, "bob");
    ASSERT_TRUE(plain) << plain.error().fmt();
    EXPECT_EQ(plain->key, key);
    EXPECT_TRUE(plain->certs.empty());
    EXPECT_EQ(server.requests().back().body, (Bytes{3, 'b', 'o', 'b'}));

    // Builds a reply from the key, the count byte, certs certificates of 200 bytes filled with
    // i+1, then extra bytes of 0xEE. For example, body(1, 1, 1) is 32 + 1 + 200 + 1 = 234 bytes,
    // one more than a count of 1 needs.
    auto body = [&](std::uint8_t count, std::size_t certs, std::size_t extra) {
        Bytes b(key.begin(), key.end());
        b.push_back(count);
        for (std::size_t i = 0; i < certs; ++i) append(b, Bytes(200, std::uint8_t(i + 1)));
        b.resize(b.size() + extra, 0xEE);
        return b;
    };
    struct Case {
        const char* name;
        Bytes reply;
        std::optional<std::string> error;
        std::size_t certs = 0;
    };
    // The count byte decides how much is read. body(2, 1, 0) promises two certificates but holds
    // one, and body(1, 0, 199) holds 199 bytes where 200 are due, so both are truncated.
    const Case cases[] = {
        {"key only", Bytes(key.begin(), key.end()), "truncated response from server"},
        {"short key", Bytes(31, 1), "truncated response from server"},
        {"zero count", body(0, 0, 0), std::nullopt, 0},
        {"two certificates", body(2, 2, 0), std::nullopt, 2},
        {"one byte over", body(1, 1, 1), "trailing bytes in response"},
        {"missing certificate", body(2, 1, 0), "truncated response from server"},
        {"short certificate", body(1, 0, 199), "truncated response from server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server answers RESOLVE with this body, so one session serves every case.
        server.script(MailServer::Reply::with_body(c.reply), MailServer::RESOLVE);
        auto r = client::resolve(*s.transport, "bob");
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is<Error::Message>());
            EXPECT_EQ(r.error().fmt(), *c.error);
        } else {
            ASSERT_TRUE(r) << r.error().fmt();
            EXPECT_EQ(r->key, key);
            ASSERT_EQ(r->certs.size(), c.certs);
            for (std::size_t i = 0; i < c.certs; ++i) {
                EXPECT_EQ(Bytes(r->certs[i].begin(), r->certs[i].end()), Bytes(200, std::uint8_t(i + 1)));
            }
        }
    }
}

// Both calls return the first two reply bytes as a big-endian u16. {1, 2} gives 0x0102 and further
// bytes are ignored, while an empty or one-byte body gives 0 rather than an error.
TEST_F(SessionTest, AuthAndDeleteRepliesGiveTheirLeadingU16) {
    Session s = open();
    struct Case {
        Bytes reply;
        std::uint16_t value;
    };
    const Case cases[] = {{{}, 0}, {{7}, 0}, {{1, 2}, 0x0102}, {{1, 2, 3}, 0x0102}};
    for (const auto& c : cases) {
        server.script(MailServer::Reply::with_body(c.reply), MailServer::AUTH);
        auto a = client::authenticate(*s.transport, "alice", *account, *store);
        ASSERT_TRUE(a) << a.error().fmt();
        EXPECT_EQ(*a, c.value);
        server.script(MailServer::Reply::with_body(c.reply), MailServer::DELETE);
        // An empty id list goes out as a two-byte count of zero, which is checked after the loop.
        auto d = client::delete_ids(*s.transport, {});
        ASSERT_TRUE(d) << d.error().fmt();
        EXPECT_EQ(*d, c.value);
    }
    EXPECT_EQ(server.requests(MailServer::DELETE).back().body, (Bytes{0, 0}));

    // A non-zero status fails the call, and the error names the operation and status 10.
    server.script(MailServer::Reply::with_status(10), MailServer::DELETE);
    auto d = client::delete_ids(*s.transport, {});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().fmt(), "acknowledging failed: internal error (10)");
}

TEST_F(SessionTest, DeleteRemovesTheListedIdsAfterAuth) {
    server.add_user("alice", account->me().public_key());
    // Both envelopes share the same five leading bytes and differ only in their fill, so their ids
    // differ.
    Bytes env1 = {'P', 'L', 'I', 'V', 1}, env2 = env1;
    env1.resize(100, 1);
    env2.resize(100, 2);
    server.deliver("alice", env1);
    server.deliver("alice", env2);

    Session s = open();
    // Before authentication the server refuses the delete as AuthRequired.
    auto unauthenticated = client::delete_ids(*s.transport, std::vector<Key32>{client::message_id(env1)});
    ASSERT_FALSE(unauthenticated);
    EXPECT_TRUE(unauthenticated.error().is<Error::AuthRequired>());

    ASSERT_TRUE(client::authenticate(*s.transport, "alice", *account, *store));
    // The request is a two-byte big-endian count {0, 2}, then each 32-byte id in the given order.
    // Only env1's id matches, so the reply is 1 and env2 stays in the mailbox.
    const std::vector<Key32> ids = {client::message_id(env1), filled(3)};
    auto n = client::delete_ids(*s.transport, ids);
    ASSERT_TRUE(n) << n.error().fmt();
    EXPECT_EQ(*n, 1);
    Bytes expected = {0, 2};
    append(expected, ids[0]);
    append(expected, ids[1]);
    EXPECT_EQ(server.requests(MailServer::DELETE).back().body, expected);
    auto box = server.user("alice")->mailbox;
    ASSERT_EQ(box.size(), 1u);
    EXPECT_EQ(box[0].envelope, env2);
    s.close();
}

TEST_F(SessionTest, MessageIdIsTheHashTheServerDerives) {
    server.add_user("alice", account->me().public_key());
    // The 300-byte envelope is five header bytes, the account's public key, then fill.
    Bytes env = {'P', 'L', 'I', 'V', 1};
    append(env, account->me().public_key());
    env.resize(300, 9);

    const Key32 id = client::message_id(env);
    // The id is SHA-256 over the label and the envelope. The server's SEND reply carries the same
    // 32 bytes, so both sides agree on the ids later passed to delete.
    EXPECT_EQ(id, crypto::sha256({as_bytes("plivmail/1 id"), env}));

    Session s = open();
    // A raw SEND body is a zero byte followed by the envelope, sent straight over the transport
    // without authenticating.
    Bytes body = {0};
    append(body, env);
    auto r = s.transport->request(client::op::SEND, body);
    ASSERT_TRUE(r) << r.error().fmt();
    ASSERT_EQ(r->status, 0);
    EXPECT_EQ(r->body, Bytes(id.begin(), id.end()));
}
