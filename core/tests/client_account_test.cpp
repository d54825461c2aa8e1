// Registration, recall, rotation, token upload and deletion against the
// stand-in server over loopback.
#include <gtest/gtest.h>

#include "client.h"
#include "crypto.h"
#include "mail_peer.h"
#include "message.h"
#include "mail_server.h"

namespace {

class AccountOps : public ::testing::Test {
  protected:
    // An ASSERT in SetUp ends the test before its body runs when the server cannot start, and each
    // test gets its own server, so request logs, users and connection counts start empty.
    void SetUp() override { ASSERT_TRUE(server.start()); }

    // Derives the public key the client holds at rotation index `index` of `seed`; tests compare
    // returned or server-held keys against it to show which index produced them.
    Key32 identity_key(const Key32& seed, std::uint32_t index) const {
        return Identity::from_seed(account::identity_seed(seed, index)).public_key();
    }

    MailServer server;
};

TEST_F(AccountOps, RegisterBindsTheNameAndTheAccount) {
    // As the later tests show, a peer made with the last flag false has no bound account and one
    // made with the first flag false has no pinned server key, so register_ does the binding here.
    auto alice = make_peer(server, "alice", true, false);
    auto r = client::register_(alice->store, alice->address, alice->account(), std::nullopt, 5);
    ASSERT_TRUE(r) << r.error().fmt();

    auto bound = alice->store.account();
    // account() yields a result around an optional, so both the read and the binding must hold
    // before the double dereference.
    ASSERT_TRUE(bound && *bound);
    EXPECT_EQ((*bound)->short_(), alice->short_());
    ASSERT_TRUE(server.user("alice"));
    EXPECT_EQ(server.user("alice")->key, alice->key());
    // No invite token and no certificate: the body ends with two zero lengths.
    const Bytes body = server.requests(MailServer::REGISTER).at(0).body;
    // The invite-token length byte comes second to last and the certificate length byte last,
    // matching the layout checked in the rotation test.
    EXPECT_EQ(body[body.size() - 2], 0);
    EXPECT_EQ(body.back(), 0);
}

TEST_F(AccountOps, RegisterNeedsAPinAndTheInviteToken) {
    server.require_invite("letmein");
    auto nopin = make_peer(server, "nopin", false, false);
    auto r = client::register_(nopin->store, nopin->address, nopin->account(), std::nullopt, 5);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<Error::NoPinnedKey>());
    // nopin has no pinned server key, so the call fails before dialing, and connections() stays 0.
    EXPECT_EQ(server.connections(), 0u);

    auto bob = make_peer(server, "bob", true, false);
    r = client::register_(bob->store, bob->address, bob->account(), "wrong", 5);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<Error::NotPermitted>()) << r.error().fmt();
    // A wrong token reaches the server and is refused; the error text names the account being
    // registered.
    EXPECT_NE(r.error().fmt().find("registering " + bob->short_()), std::string::npos) << r.error().fmt();
    // A refused registration binds nothing locally.
    EXPECT_FALSE(*bob->store.account());

    // A token of 255 bytes still goes out; one of 256 does not.
    r = client::register_(bob->store, bob->address, bob->account(), std::string(255, 'x'), 5);
    // 255 is the largest length one byte holds, so this token is encoded and sent, and the server
    // refuses it as wrong.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<Error::NotPermitted>()) << r.error().fmt();
    // Counting requests before the oversized call shows that it sends none.
    const std::size_t before = server.requests().size();
    r = client::register_(bob->store, bob->address, bob->account(), std::string(256, 'x'), 5);
    ASSERT_FALSE(r);
    // 256 does not fit one length byte, so encoding fails locally with this text.
    EXPECT_EQ(r.error().fmt(), "field longer than one length byte");
    EXPECT_EQ(server.requests().size(), before);

    r = client::register_(bob->store, bob->address, bob->account(), "letmein", 5);
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_TRUE(*bob->store.account());
}

TEST_F(AccountOps, RestoreFindsTheRotationIndexAndStartsAfresh) {
    auto old = make_peer(server, "carol", true, false);
    // The server binds carol to the key of index 3, so restore has to search indices rather than
    // use a stored value.
    server.add_user("carol", identity_key(old->seed, 3));

    // The new installation: same seed, a stored index that is too high, a
    // cursor somewhere and an accepted sender.
    Peer fresh(old->address);
    fresh.seed = old->seed;
    // A stored index of 5 overshoots the real one; the checks below show restore replaces it with
    // 3.
    ASSERT_TRUE(fresh.store.set_rotations(5));
    // A nonzero cursor and an accepted sender let the checks below show that restore zeroes the
    // cursor and marks the token set unsynced.
    ASSERT_TRUE(fresh.store.set_cursor(42, Key32{1}));
    ASSERT_TRUE(fresh.store.accept("dave@example.org", Key32{9}));

    // Returns the index whose derived key matches the key the server holds for the address.
    auto index = client::restore(fresh.store, fresh.seed, fresh.address, 5);
    ASSERT_TRUE(index) << index.error().fmt();
    EXPECT_EQ(*index, 3u);
    EXPECT_EQ(*fresh.store.rotations(), 3u);
    EXPECT_EQ((*fresh.store.account())->short_(), fresh.short_());
    EXPECT_EQ(fresh.store.cursor()->after_time, 0);
    EXPECT_EQ(fresh.store.cursor()->after_id, Key32{});
    EXPECT_FALSE(fresh.store.token_set(fresh.account())->sync);

    // Another seed's key: nothing is stored.
    Peer stranger(old->address);
    // stranger's own seed derives no key matching carol's within the 16 indices searched, so
    // restore fails.
    auto refused = client::restore(stranger.store, stranger.seed, stranger.address, 5);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().fmt(), "the key bound to " + stranger.short_() +
                                         " is not derived from this master within 16 rotations");
    // On failure the store keeps no binding and its rotation index stays 0.
    EXPECT_FALSE(*stranger.store.account());
    EXPECT_EQ(*stranger.store.rotations(), 0u);
}

TEST_F(AccountOps, RotatePublishesACertificateThatResolveReturns) {
    auto alice = make_peer(server, "alice");
    const Key32 old_key = alice->key();

    // On success yields the new key and the encoded rotation certificate; the first rotation moves
    // from index 0 to 1.
    auto rotated = client::rotate(alice->store, alice->account(), std::nullopt, 5);
    ASSERT_TRUE(rotated) << rotated.error().fmt();
    const auto& [new_key, cert] = *rotated;
    EXPECT_EQ(new_key, identity_key(alice->seed, 1));
    EXPECT_EQ(*alice->store.rotations(), 1u);

    auto decoded = RotationCert::decode(cert);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->old_key, old_key);
    EXPECT_EQ(decoded->new_key, new_key);
    // verify takes the account name, so the certificate binds the key change to "alice".
    EXPECT_TRUE(decoded->verify("alice"));

    // The REGISTER of a rotation carries the new key, signed by it.
    const Bytes body = server.requests(MailServer::REGISTER).back().body;
    // Layout: name length 1 byte, 5 name bytes, the 32-byte new key at offset 6, the 64-byte
    // signature at 38, the invite length byte at 102 (zero), the certificate length byte at 103
    // (200), then 200 certificate bytes: 304 in all.
    ASSERT_EQ(body.size(), 1 + 5 + 32 + 64 + 1 + 1 + 200u);
    EXPECT_TRUE(std::equal(new_key.begin(), new_key.end(), body.begin() + 6));
    Bytes signed_bytes;
    // The signed bytes join the REGISTER label, the server's static key, the name and the new key,
    // tying the signature to this server and name.
    append(signed_bytes, crypto::label::REGISTER);
    append(signed_bytes, server.static_key());
    append(signed_bytes, std::string_view("alice"));
    append(signed_bytes, new_key);
    EXPECT_TRUE(account::verify_sig(new_key, ByteView(body).subspan(38, 64), signed_bytes));
    EXPECT_EQ(body[103], 200);

    // A correspondent resolving alice now follows the chain.
    auto bob = make_peer(server, "bob");
    auto session = client::connect(bob->store, alice->address, false, 5);
    ASSERT_TRUE(session);
    auto resolved = client::resolve(*session->transport, "alice");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->key, new_key);
    ASSERT_EQ(resolved->certs.size(), 1u);
    // walk_chain accepts the single certificate as the link from old_key to new_key.
    EXPECT_TRUE(client::walk_chain("alice", old_key, new_key, resolved->certs));

    // Recalling finds the rotated index.
    Peer again(alice->address);
    again.seed = alice->seed;
    // value_or(99) makes a failed restore show up as 99 instead of throwing.
    EXPECT_EQ(client::restore(again.store, again.seed, again.address, 5).value_or(99), 1u);
}

TEST_F(AccountOps, RotateRefusesBeforeConnecting) {
    auto alice = make_peer(server, "alice");
    // With 16 stored, the next index would be 17, one past the chain limit of 16.
    ASSERT_TRUE(alice->store.set_rotations(16));
    const unsigned before = server.connections();
    auto r = client::rotate(alice->store, alice->account(), std::nullopt, 5);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<Error::RotationLimit>());
    EXPECT_EQ(r.error().get<Error::RotationLimit>()->index, 17u);
    EXPECT_EQ(r.error().fmt(), "rotation index 17 exceeds the chain limit of 16");
    // The limit is checked before connecting: no new connection is made and the stored index is
    // unchanged.
    EXPECT_EQ(server.connections(), before);
    EXPECT_EQ(*alice->store.rotations(), 16u);

    auto loner = make_peer(server, "loner", true, false);
    r = client::rotate(loner->store, loner->account(), std::nullopt, 5);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<Error::NotRegistered>());
}

TEST_F(AccountOps, ARefusedRotationLeavesTheIndexAsItWas) {
    auto alice = make_peer(server, "alice");
    const Key32 old_key = alice->key();
    // The server's next REGISTER reply is NOT_PERMITTED, which the error text shows as code 9.
    server.script(MailServer::Reply::with_status(MailServer::NOT_PERMITTED), MailServer::REGISTER);
    auto r = client::rotate(alice->store, alice->account(), std::nullopt, 5);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<Error::NotPermitted>());
    EXPECT_EQ(r.error().fmt(), "rotating failed: not permitted (9)");
    // The stored index, the local key and the server's key all stay as before, so the index
    // advances only once the server accepts.
    EXPECT_EQ(*alice->store.rotations(), 0u);
    EXPECT_EQ(alice->key(), old_key);
    EXPECT_EQ(server.user("alice")->key, old_key);
}

TEST_F(AccountOps, RotateFromFifteenReachesSixteen) {
    auto alice = make_peer(server, "alice", true, false);
    // The server holds the index-15 key and the store is bound by hand, as for an account already
    // rotated 15 times.
    server.add_user("alice", identity_key(alice->seed, 15));
    ASSERT_TRUE(alice->store.set_account(alice->address));
    ASSERT_TRUE(alice->store.set_rotations(15));
    auto r = client::rotate(alice->store, alice->account(), std::nullopt, 5);
    ASSERT_TRUE(r) << r.error().fmt();
    // Index 16 equals the limit and is still allowed; only indices above 16 are refused.
    EXPECT_EQ(r->first, identity_key(alice->seed, 16));
    EXPECT_EQ(*alice->store.rotations(), 16u);
}

TEST_F(AccountOps, PushTokensUploadsTheAcceptedSet) {
    auto unbound = make_peer(server, "nobody", true, false);
    // An unbound store uploads nothing: the call succeeds with an empty count and opens no
    // connection.
    auto none = client::push_tokens(unbound->store, unbound->account(), std::nullopt, 5);
    ASSERT_TRUE(none) << none.error().fmt();
    EXPECT_FALSE(*none);
    EXPECT_EQ(server.connections(), 0u);

    auto alice = make_peer(server, "alice");
    const Account account = alice->account();
    ASSERT_TRUE(alice->store.accept("bob@example.org", Key32{1}));
    ASSERT_TRUE(alice->store.accept("carol@example.org", Key32{2}));
    auto count = client::push_tokens(alice->store, account, std::nullopt, 5);
    ASSERT_TRUE(count) << count.error().fmt();
    EXPECT_EQ(*count, std::optional<std::uint16_t>(2));
    // The server holds token_for of each accepted sender's key, in the order they were accepted.
    const std::vector<Key32> want{account.token_for(Key32{1}), account.token_for(Key32{2})};
    EXPECT_EQ(server.user("alice")->tokens, want);
}

TEST_F(AccountOps, DeleteAuthenticatesThenDeletes) {
    auto alice = make_peer(server, "alice");
    const Bytes envelope = *message::seal(alice->account().me(), alice->key(), as_bytes("hi"), 1, true);
    server.deliver("alice", envelope);
    // delete_ takes the id message_id derives from the envelope, the same id the server lists it
    // under.
    const Key32 id = client::message_id(envelope);

    auto removed = client::delete_(alice->store, alice->account(), std::vector<Key32>{id}, std::nullopt, 5);
    ASSERT_TRUE(removed) << removed.error().fmt();
    EXPECT_EQ(*removed, 1);
    EXPECT_TRUE(server.user("alice")->mailbox.empty());
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    // delete_ authenticates first: the second-to-last request is AUTH and the last is DELETE.
    EXPECT_EQ(requests[requests.size() - 2].opcode, MailServer::AUTH);
    // The DELETE body is a big-endian 16-bit count, here 1, followed by each 32-byte id.
    Bytes want{0, 1};
    append(want, id);
    EXPECT_EQ(requests.back().opcode, MailServer::DELETE);
    EXPECT_EQ(requests.back().body, want);

    auto loner = make_peer(server, "loner", true, false);
    auto refused = client::delete_(loner->store, loner->account(), std::vector<Key32>{id}, std::nullopt, 5);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<Error::NotRegistered>());
}

}  // namespace
