// Fetching and describing mail, end to end against the stand-in server.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client.h"
#include "crypto.h"
#include "mail_peer.h"
#include "mail_server.h"
#include "message.h"
#include "store.h"
#include "temp_dir.h"

namespace {

// Adds sealing, delivery, page-building and SQL helpers around the alice, bob, server and
// waiting() members taken from TwoUsers.
class Fetch : public TwoUsers {
  protected:
    // Forces a timeout of 5 whatever the caller set, then fetches into the peer's own store for
    // its current account.
    Result<Fetched> fetch(const Peer& who, FetchOptions options = {}) {
        options.timeout = 5;
        return client::fetch_with(who.store, who.account(), options);
    }

    // An envelope from `from`'s current identity to `to`'s.
    Bytes sealed(const Peer& from, const Key32& to, std::string_view text) const {
        // Sealed with the current time; a sealing failure is reported through EXPECT before the
        // value is taken.
        auto env = message::seal(from.account().me(), to, as_bytes(text), std::uint64_t(store::now()), true);
        EXPECT_TRUE(env) << env.error().fmt();
        return std::move(env).value();
    }

    // Puts `n` envelopes from alice into bob's mailbox at times 100, 101 ...
    std::vector<Key32> deliver_to_bob(int n) {
        std::vector<Key32> ids;
        for (int i = 0; i < n; ++i) {
            Bytes env = sealed(*alice, bob->key(), "message " + std::to_string(i));
            ids.push_back(client::message_id(env));
            server.deliver("bob", std::move(env), 0, 100 + i);
        }
        return ids;
    }

    // A FETCH reply body listing these items.
    static Bytes page_of(const std::vector<MailServer::Item>& items) {
        Bytes page;
        put_u16(page, std::uint16_t(items.size()));
        for (const MailServer::Item& item : items) {
            append(page, item.id);
            put_u64(page, item.received_at);
            page.push_back(item.tier);
            put_u32(page, std::uint32_t(item.envelope.size()));
            append(page, item.envelope);
        }
        return page;
    }

    // Runs SQL on the user's store file through a connection of its own.
    static void exec_sql(const Peer& who, const std::string& sql) {
        sqlite3* db = nullptr;
        // A separate connection on lumetra.db, so triggers can be added to or dropped from the
        // store file underneath the client.
        ASSERT_EQ(sqlite3_open(who.dir.file("lumetra.db").c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        // sqlite3_free of a null pointer does nothing, so err needs no check here.
        sqlite3_free(err);
        sqlite3_close(db);
    }

    std::set<Key32> stored_ids(const Store& store) const {
        std::set<Key32> ids;
        // Collects ids across every folder so stored sets can be compared without regard to order.
        const std::vector<Stored> all = store.mail("all").value();
        for (const Stored& s : all) ids.insert(s.id);
        return ids;
    }
};

TEST_F(Fetch, RequestsUntilAcceptedThenTheInbox) {
    Outgoing first;
    first.to = bob->address;
    first.subject = "first";
    first.body = "hello bob";
    ASSERT_TRUE(client::send(alice->store, alice->account(), first, 5));

    // The first mail from a sender bob has not accepted is filed under requests, not the inbox.
    auto got = fetch(*bob);
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(got->fetched, 1u);
    EXPECT_EQ(got->stored, 1u);
    // deleted means the fetched mail was removed from the server, which waiting("bob") confirms.
    EXPECT_TRUE(got->deleted);
    EXPECT_FALSE(got->cancelled);
    EXPECT_TRUE(got->rejected.empty());
    EXPECT_EQ(waiting("bob"), 0u);
    EXPECT_TRUE(bob->store.mail("inbox")->empty());
    auto requests = bob->store.mail("requests");
    ASSERT_EQ(requests->size(), 1u);
    auto described = client::describe(bob->store, bob->account(), requests->at(0));
    ASSERT_TRUE(described) << described.error().fmt();
    EXPECT_EQ(described->sender, alice->short_());  // from the Reply-To that carries the signer's key
    EXPECT_EQ(described->subject, "first");
    EXPECT_EQ(described->body, "hello bob");
    EXPECT_EQ(described->sender_key, alice->key());

    // Bob accepts alice and uploads his tokens; his reply carries the token.
    ASSERT_TRUE(bob->store.accept(alice->short_(), alice->key()));
    // value_or(nullopt) turns a failed push into an empty count, so the comparison fails rather
    // than throwing.
    EXPECT_EQ(client::push_tokens(bob->store, bob->account(), std::nullopt, 5).value_or(std::nullopt),
              std::optional<std::uint16_t>(1));
    Outgoing reply;
    reply.to = alice->address;
    reply.body = "welcome";
    ASSERT_TRUE(client::send(bob->store, bob->account(), reply, 5));
    got = fetch(*alice);
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(got->stored, 1u);
    // Alice files the token carried by bob's reply under bob's short address; it equals token_for
    // of alice's key on bob's account.
    EXPECT_EQ(*alice->store.token_of(bob->short_()), bob->account().token_for(alice->key()));

    // Alice's next mail carries the MAC and reaches bob's inbox.
    auto sent = client::send(alice->store, alice->account(), first, 5);
    ASSERT_TRUE(sent) << sent.error().fmt();
    EXPECT_TRUE(sent->token_attached);
    // A SEND body opens with a length byte of 32, then the MAC: accept_mac of the token over the
    // new message id.
    const Bytes body = server.requests(MailServer::SEND).back().body;
    EXPECT_EQ(body[0], 32);
    EXPECT_EQ(Key32(to_key(ByteView(body).subspan(1, 32))),
              client::accept_mac(bob->account().token_for(alice->key()), sent->id));
    got = fetch(*bob);
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(got->stored, 1u);
    ASSERT_EQ(bob->store.mail("inbox")->size(), 1u);
    EXPECT_EQ(bob->store.mail("inbox")->at(0).id, sent->id);
}

TEST_F(Fetch, NothingWaiting) {
    // A stored cursor of 7 is ignored by a deleting fetch.
    ASSERT_TRUE(bob->store.set_cursor(7, Key32{7}));
    auto got = fetch(*bob);
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(got->fetched, 0u);
    EXPECT_EQ(got->stored, 0u);
    EXPECT_TRUE(got->deleted);
    EXPECT_FALSE(got->cancelled);
    // Nothing fetched means nothing to acknowledge, so no DELETE is sent.
    EXPECT_TRUE(server.requests(MailServer::DELETE).empty());
    // Without keep the first FETCH asks from the beginning, and the cursor
    // is left there.
    EXPECT_EQ(server.requests(MailServer::FETCH).at(0).body, MailServer::fetch_body(0, Key32{}));
    EXPECT_EQ(bob->store.cursor()->after_time, 0);
}

TEST_F(Fetch, KeepPagesFromTheStoredCursorWithoutDeleting) {
    // Two items a page: five messages come as pages of 2, 2 and 1, and an empty fourth page ends
    // the loop.
    server.set_page_size(2);
    const std::vector<Key32> ids = deliver_to_bob(5);
    FetchOptions keep;
    keep.keep = true;

    auto got = fetch(*bob, keep);
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(got->fetched, 5u);
    EXPECT_EQ(got->stored, 5u);
    EXPECT_FALSE(got->deleted);
    EXPECT_EQ(waiting("bob"), 5u);
    EXPECT_TRUE(server.requests(MailServer::DELETE).empty());
    const auto fetches = server.requests(MailServer::FETCH);
    ASSERT_EQ(fetches.size(), 4u);  // three pages, then an empty one
    EXPECT_EQ(fetches[0].body, MailServer::fetch_body(0, Key32{}));
    // Each later FETCH asks after the last item of the page before: ids[1] at 101, ids[3] at 103,
    // ids[4] at 104.
    EXPECT_EQ(fetches[1].body, MailServer::fetch_body(101, ids[1]));
    EXPECT_EQ(fetches[2].body, MailServer::fetch_body(103, ids[3]));
    EXPECT_EQ(fetches[3].body, MailServer::fetch_body(104, ids[4]));
    // With keep the cursor is saved at the last item read, and nothing is deleted.
    EXPECT_EQ(bob->store.cursor()->after_time, 104);
    EXPECT_EQ(bob->store.cursor()->after_id, ids[4]);
    const auto inbox = bob->store.mail("inbox");
    ASSERT_EQ(inbox->size(), 5u);
    for (const Stored& s : *inbox) EXPECT_TRUE(s.kept);

    // The next kept fetch starts after the cursor.
    got = fetch(*bob, keep);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->fetched, 0u);
    EXPECT_EQ(server.requests(MailServer::FETCH).back().body, MailServer::fetch_body(104, ids[4]));

    // A deleting fetch lists them again from the start, as seen before.
    got = fetch(*bob);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->fetched, 5u);
    EXPECT_EQ(got->stored, 0u);
    EXPECT_EQ(waiting("bob"), 0u);
    EXPECT_EQ(bob->store.cursor()->after_time, 0);

    // Reset sets the stored cursor back before a kept fetch.
    deliver_to_bob(1);
    // Even with the stored cursor at 104, reset makes this call's first FETCH start at 0; that
    // FETCH is the second-to-last, the last being the empty page.
    ASSERT_TRUE(bob->store.set_cursor(104, ids[4]));
    keep.reset = true;
    got = fetch(*bob, keep);
    ASSERT_TRUE(got);
    // Only the new message is on the server, the five before having been deleted.
    EXPECT_EQ(got->fetched, 1u);
    EXPECT_EQ(server.requests(MailServer::FETCH).at(server.requests(MailServer::FETCH).size() - 2).body,
              MailServer::fetch_body(0, Key32{}));
}

TEST_F(Fetch, ACancelFlagStopsBetweenEnvelopes) {
    server.set_page_size(2);
    const std::vector<Key32> ids = deliver_to_bob(5);
    // Raised before starting: no FETCH is sent and nothing is fetched.
    std::atomic<bool> stop{true};
    FetchOptions options;
    options.cancel = &stop;

    auto got = fetch(*bob, options);
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_TRUE(got->cancelled);
    EXPECT_EQ(got->fetched, 0u);
    EXPECT_TRUE(server.requests(MailServer::FETCH).empty());

    // Raised while the second page is on its way: the first page's
    // envelopes are stored and acknowledged, the rest stay.
    stop = false;
    int fetches = 0;
    // Raises the flag as the second FETCH arrives; that page's reply still comes back, but the
    // flag is checked before each envelope, so none of it is stored.
    server.on_request([&](const MailServer::Request& r) {
        if (r.opcode == MailServer::FETCH && ++fetches == 2) stop = true;
    });
    got = fetch(*bob, options);
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_TRUE(got->cancelled);
    EXPECT_EQ(got->fetched, 2u);
    EXPECT_EQ(got->stored, 2u);
    ASSERT_EQ(server.requests(MailServer::DELETE).size(), 1u);
    // Only the first page is acknowledged: a count of 2, then ids[0] and ids[1].
    Bytes acknowledged{0, 2};
    append(acknowledged, ids[0]);
    append(acknowledged, ids[1]);
    EXPECT_EQ(server.requests(MailServer::DELETE).at(0).body, acknowledged);
    EXPECT_EQ(waiting("bob"), 3u);

    // With keep, the cursor stops at the last envelope read.
    stop = false;
    fetches = 0;
    // ids[2] to ids[4] remain; this kept run reads ids[2] and ids[3] on its first page, stops on
    // the second FETCH and leaves the cursor after ids[3].
    options.keep = true;
    got = fetch(*bob, options);
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_TRUE(got->cancelled);
    EXPECT_EQ(got->fetched, 2u);
    EXPECT_EQ(bob->store.cursor()->after_id, ids[3]);
}

TEST_F(Fetch, RejectedEnvelopesStayOnTheServer) {
    auto carol = make_peer(server, "carol", true, false);
    const Bytes good = sealed(*alice, bob->key(), "good");
    const Bytes misnamed = sealed(*alice, bob->key(), "misnamed");
    // Sealed to carol's key, so bob's keys cannot open it.
    const Bytes foreign = sealed(*alice, carol->key(), "for carol");
    const Key32 wrong_id{42};
    server.deliver("bob", good, 0, 100);
    // Listed under id 42 rather than its message_id, so the client rejects it on the id check.
    server.deliver("bob", misnamed, 0, 101, wrong_id);
    server.deliver("bob", foreign, 0, 102);

    // Round 0 stores and deletes the good envelope; round 1 lists only the two rejects, stores
    // nothing and gives the same reasons, since rejected envelopes are never acknowledged.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto got = fetch(*bob);
        ASSERT_TRUE(got) << got.error().fmt();
        EXPECT_EQ(got->fetched, round == 0 ? 3u : 2u);
        EXPECT_EQ(got->stored, round == 0 ? 1u : 0u);
        ASSERT_EQ(got->rejected.size(), 2u);
        EXPECT_EQ(got->rejected[0].reason, "id does not match the envelope");
        EXPECT_EQ(got->rejected[0].id, wrong_id);
        EXPECT_EQ(got->rejected[1].reason,
                  message::unseal(bob->account().keys(), foreign, store::now()).error().fmt());
        EXPECT_EQ(got->rejected[1].id, client::message_id(foreign));
        EXPECT_EQ(waiting("bob"), 2u);
    }
    EXPECT_EQ(bob->store.mail("all")->size(), 1u);
}

TEST_F(Fetch, SeenBeforeIsAcknowledgedButNotStoredAgain) {
    // Sealed to bob's first identity; he has rotated since.
    const Bytes env = sealed(*alice, bob->key(), "once");
    // Bob rotates after alice sealed to his first key, yet the fetch below stores the envelope, so
    // the earlier identity's key still opens mail.
    ASSERT_TRUE(client::rotate(bob->store, bob->account(), std::nullopt, 5));
    server.deliver("bob", env);
    auto got = fetch(*bob);
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(got->stored, 1u);

    const Key32 id = client::message_id(env);
    // Removing the local copy keeps the seen record, so the redelivered envelope is acknowledged
    // and dropped without being stored again.
    ASSERT_TRUE(bob->store.delete_local("inbox", id));
    server.deliver("bob", env);
    got = fetch(*bob);
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(got->fetched, 1u);
    EXPECT_EQ(got->stored, 0u);
    EXPECT_EQ(waiting("bob"), 0u);
    EXPECT_TRUE(bob->store.mail("all")->empty());
}

TEST_F(Fetch, OnlyBitZeroOfTheTierCounts) {
    const Bytes to_requests = sealed(*alice, bob->key(), "three");
    const Bytes to_inbox = sealed(*alice, bob->key(), "two");
    // Tier 3 has bit 0 set and goes to requests; tier 2 has it clear and goes to the inbox,
    // whatever the higher bits hold.
    server.deliver("bob", to_requests, 3);
    server.deliver("bob", to_inbox, 2);
    ASSERT_TRUE(fetch(*bob));
    ASSERT_EQ(bob->store.mail("requests")->size(), 1u);
    EXPECT_EQ(bob->store.mail("requests")->at(0).id, client::message_id(to_requests));
    ASSERT_EQ(bob->store.mail("inbox")->size(), 1u);
    EXPECT_EQ(bob->store.mail("inbox")->at(0).id, client::message_id(to_inbox));
}

TEST_F(Fetch, AcceptTokensAreFiledUnderTheSignersAddress) {
    auto known = make_peer(server, "known", false, false);      // a stored contact of bob
    auto hinted = make_peer(server, "hinted", false, false);    // names itself in Reply-To
    auto silent = make_peer(server, "silent", false, false);    // no contact, no Reply-To
    auto shorty = make_peer(server, "shorty", false, false);    // a token of 31 bytes
    auto mimic = make_peer(server, "mimic", false, false);      // names itself like known, 0 for o
    ASSERT_TRUE(bob->store.save_contact(known->short_(), known->key(), false));
    ASSERT_TRUE(bob->store.save_contact(shorty->short_(), shorty->key(), false));
    const std::string token = crypto::b32(Key32{5});
    // Base32 of 31 bytes, one short of a key, so this token is not filed even for a stored
    // contact.
    const std::string short_token = crypto::b32(Bytes(31, 5));

    server.deliver("bob", sealed(*known, bob->key(), "---\nAccept: " + token + "\n---\n"));
    server.deliver("bob", sealed(*hinted, bob->key(),
                                 "---\nReply-To: " + hinted->address.uri(hinted->key()) + "\nAccept: " + token +
                                     "\n---\n"));
    server.deliver("bob", sealed(*silent, bob->key(), "---\nAccept: " + token + "\n---\n"));
    server.deliver("bob", sealed(*shorty, bob->key(), "---\nAccept: " + short_token + "\n---\n"));
    // An address that differs from known's only in one character, paired below with mimic's own
    // key.
    const std::string look_alike = fmt::format("kn0wn@127.0.0.1:{}", server.port());
    server.deliver("bob", sealed(*mimic, bob->key(),
                                 "---\nReply-To: " + Address::parse(look_alike)->uri(mimic->key()) +
                                     "\nAccept: " + crypto::b32(Key32{6}) + "\n---\n"));
    auto got = fetch(*bob);
    ASSERT_TRUE(got) << got.error().fmt();
    // All five envelopes are stored; only the filing of their Accept tokens differs.
    EXPECT_EQ(got->stored, 5u);

    // Tokens are filed for the stored contact and for the signer whose Reply-To carries its own
    // key; none for the silent signer, the short token or the look-alike address.
    EXPECT_EQ(*bob->store.token_of(known->short_()), std::optional<Key32>(Key32{5}));
    EXPECT_EQ(*bob->store.token_of(hinted->short_()), std::optional<Key32>(Key32{5}));
    EXPECT_FALSE(*bob->store.token_of(silent->short_()));
    EXPECT_FALSE(*bob->store.token_of(shorty->short_()));
    EXPECT_FALSE(*bob->store.token_of(look_alike));
}

TEST_F(Fetch, DescribeNamesAnUnknownSignerByItsKey) {
    auto stranger = make_peer(server, "stranger", false, false);
    Stored s;
    // A signer with no contact and no Reply-To, and a body mixing valid UTF-8 with two invalid
    // bytes.
    s.envelope = sealed(*stranger, bob->key(), "caf\xc3\xa9 \xff\xfe end");
    auto d = client::describe(bob->store, bob->account(), s);
    ASSERT_TRUE(d) << d.error().fmt();
    // An unknown signer shows as the first 20 base32 characters of its key and an ellipsis, in
    // angle brackets.
    EXPECT_EQ(d->sender, "<" + crypto::b32(stranger->key()).substr(0, 20) + "\u2026>");
    EXPECT_EQ(d->subject, "");
    EXPECT_TRUE(d->headers.empty());
    // Each invalid byte becomes U+FFFD while the valid two-byte character stays; with no header
    // block the subject is empty and no headers are parsed.
    EXPECT_EQ(d->body, "caf\xc3\xa9 \uFFFD\uFFFD end");
    EXPECT_EQ(d->sender_key, stranger->key());

    s.envelope = sealed(*stranger, alice->key(), "not for bob");
    // An envelope sealed to another key cannot be described.
    EXPECT_FALSE(client::describe(bob->store, bob->account(), s));
}

TEST_F(Fetch, NeedsABoundAccountAndAPin) {
    auto loner = make_peer(server, "loner", true, false);
    auto got = fetch(*loner);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is<Error::NotRegistered>());

    // Once the pin is removed the fetch fails with NoPinnedKey, and the unchanged connection count
    // shows nothing was dialed.
    ASSERT_TRUE(bob->store.unpin_server("127.0.0.1", server.port()));
    const unsigned connections = server.connections();
    got = fetch(*bob);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is<Error::NoPinnedKey>());
    EXPECT_EQ(server.connections(), connections);
}

TEST_F(Fetch, AMalformedPageIsNotAcknowledged) {
    const Key32 id = deliver_to_bob(1).at(0);
    // One item announced, none sent.
    server.script(MailServer::Reply::with_body(Bytes{0, 1}), MailServer::FETCH);
    auto got = fetch(*bob);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().fmt(), "truncated response from server");

    // The item, then a byte too many: stored, but not acknowledged.
    const MailServer::Item item = server.user("bob")->mailbox.at(0);
    Bytes page;
    put_u16(page, 1);
    append(page, item.id);
    put_u64(page, item.received_at);
    page.push_back(item.tier);
    put_u32(page, std::uint32_t(item.envelope.size()));
    append(page, item.envelope);
    // One byte past the single item.
    page.push_back(9);
    server.script(MailServer::Reply::with_body(page), MailServer::FETCH);
    got = fetch(*bob);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().fmt(), "trailing bytes in response");
    // The item is stored and marked seen, but the page as a whole is refused, so no DELETE is sent
    // and the envelope stays on the server.
    EXPECT_TRUE(server.requests(MailServer::DELETE).empty());
    EXPECT_EQ(waiting("bob"), 1u);
    EXPECT_TRUE(*bob->store.seen(id));

    // The next fetch treats it as seen before and acknowledges it.
    got = fetch(*bob);
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(got->stored, 0u);
    EXPECT_EQ(waiting("bob"), 0u);
}

}  // namespace

namespace {

TEST_F(Fetch, AServerThatIgnoresTheCursorEndsTheFetch) {
    // A rejected envelope stays on the server; a server that lists it again
    // whatever cursor it is asked with would otherwise be asked for ever.
    server.deliver("bob", sealed(*alice, bob->key(), "misnamed"), 0, 100, Key32{42});
    // A page listing the one envelope under a wrong id, scripted as the reply to both FETCHes
    // whatever cursor the client sends.
    const Bytes page = page_of(server.user("bob")->mailbox);
    server.script(MailServer::Reply::with_body(page), MailServer::FETCH);
    server.script(MailServer::Reply::with_body(page), MailServer::FETCH);
    auto got = fetch(*bob);
    ASSERT_FALSE(got);
    // The second reply repeats the first, so the client stops after two FETCHes with this error
    // and, having accepted nothing, sends no DELETE.
    EXPECT_EQ(got.error().fmt(), "server did not move past the fetch cursor");
    EXPECT_EQ(server.requests(MailServer::FETCH).size(), 2u);
    EXPECT_TRUE(server.requests(MailServer::DELETE).empty());
}

TEST_F(Fetch, StatusFailuresPartWayKeepWhatWasAcknowledged) {
    server.set_page_size(2);
    const std::vector<Key32> ids = deliver_to_bob(5);

    // A FETCH status after one good page: that page stays stored and acknowledged.
    int fetches = 0;
    server.on_request([&](const MailServer::Request& r) {
        // Scripted while the first FETCH is handled, the status 10 lands on the second FETCH, as
        // the stored ids below show.
        if (r.opcode == MailServer::FETCH && ++fetches == 1) server.script(MailServer::Reply::with_status(10), MailServer::FETCH);
    });
    auto got = fetch(*bob);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().fmt(), "fetching failed: internal error (10)");
    // The first page stays stored and acknowledged, and ids[2] to ids[4] remain on the server.
    EXPECT_EQ(stored_ids(bob->store), (std::set<Key32>{ids[0], ids[1]}));
    EXPECT_EQ(waiting("bob"), 3u);
    // Clears the callback so later FETCHes get no further scripted status.
    server.on_request(nullptr);

    // A DELETE status: the page is stored but stays on the server, and the
    // next fetch acknowledges it as seen before.
    server.script(MailServer::Reply::with_status(10), MailServer::DELETE);
    got = fetch(*bob);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().fmt(), "acknowledging failed: internal error (10)");
    EXPECT_EQ(stored_ids(bob->store), (std::set<Key32>{ids[0], ids[1], ids[2], ids[3]}));
    EXPECT_EQ(waiting("bob"), 3u);

    // The final fetch lists the three left, stores only ids[4], since the other two were seen, and
    // acknowledges all three.
    got = fetch(*bob);
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(got->fetched, 3u);
    EXPECT_EQ(got->stored, 1u);
    EXPECT_EQ(waiting("bob"), 0u);
    EXPECT_EQ(stored_ids(bob->store), std::set<Key32>(ids.begin(), ids.end()));
}

TEST_F(Fetch, AStorageFailureInAPageStoresAndAcknowledgesNoneOfThatPage) {
    server.set_page_size(2);
    const std::vector<Key32> ids = deliver_to_bob(4);
    // The store refuses the fourth envelope, the second of the second page.
    exec_sql(*bob, "CREATE TRIGGER refuse BEFORE INSERT ON inbox WHEN NEW.received_at = 103 "
                   "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    auto got = fetch(*bob);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is<Error::Storage>()) << got.error().fmt();
    EXPECT_EQ(got.error().fmt(), "storage error: disk is full");
    // The first page is stored and acknowledged by the single DELETE; ids[2], in the same page as
    // the refused ids[3], is neither stored nor marked seen.
    EXPECT_EQ(stored_ids(bob->store), (std::set<Key32>{ids[0], ids[1]}));
    EXPECT_FALSE(*bob->store.seen(ids[2]));
    EXPECT_EQ(server.requests(MailServer::DELETE).size(), 1u);
    EXPECT_EQ(waiting("bob"), 2u);

    // With keep, the refused page does not move the stored cursor either.
    FetchOptions keep;
    keep.keep = true;
    got = fetch(*bob, keep);
    ASSERT_FALSE(got);
    // With keep the cursor stays at 0 and the all-zero id.
    EXPECT_EQ(bob->store.cursor()->after_time, 0);
    EXPECT_EQ(bob->store.cursor()->after_id, Key32{});

    exec_sql(*bob, "DROP TRIGGER refuse");
    got = fetch(*bob);
    ASSERT_TRUE(got) << got.error().fmt();
    // With the trigger dropped, the two left are stored and acknowledged.
    EXPECT_EQ(got->stored, 2u);
    EXPECT_EQ(waiting("bob"), 0u);
    EXPECT_EQ(stored_ids(bob->store), std::set<Key32>(ids.begin(), ids.end()));
}

TEST_F(Fetch, AFetchKilledAtAnyPointLosesAndDuplicatesNothing) {
    server.set_page_size(3);
    // Bob's mail goes to a store of its own, which no connection of this
    // process holds open while a child process fetches into it.
    TempDir dir{"lumetra-killed"};
    const std::string path = dir.file("lumetra.db");
    {
        // Opened in its own scope, so this process holds no connection to the file once children
        // are forked.
        auto s = Store::open(path);
        ASSERT_TRUE(s) << s.error().fmt();
        ASSERT_TRUE(s->pin_server("127.0.0.1", server.port(), server.static_key()));
        ASSERT_TRUE(s->set_account(bob->address));
    }
    const Account account = bob->account();
    std::set<Key32> delivered;
    int killed = 0;
    // 16 rounds of 7 messages each, 112 in all, each with a distinct received_at of 1000 * round +
    // i.
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 7; ++i) {
            Bytes env = sealed(*alice, bob->key(), fmt::format("round {} message {}", round, i));
            delivered.insert(client::message_id(env));
            server.deliver("bob", std::move(env), 0, std::uint64_t(1000 * round + i));
        }
        // Even rounds die at their n-th request, as it reaches the server
        // (AUTH, a FETCH, a DELETE ...); odd ones after a pause that may end
        // inside a commit.
        const int kill_at = round % 2 == 0 ? round / 2 + 1 : 0;
        std::atomic<pid_t> child{0};
        int requests = 0;
        // Waits until the child's pid is published, since kill with a pid of 0 would signal the
        // whole process group, this test included.
        server.on_request([&](const MailServer::Request&) {
            if (kill_at == 0 || ++requests != kill_at) return;
            while (child == 0) std::this_thread::yield();
            ::kill(child, SIGKILL);
        });
        const pid_t pid = ::fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            auto s = Store::open(path);
            // The child opens its own connection and leaves through _exit, which skips the atexit
            // handlers and stdio flushing inherited from the test process.
            if (s) (void)client::fetch_with(*s, account, FetchOptions{});
            ::_exit(0);
        }
        child = pid;
        if (kill_at == 0) {
            // Odd rounds sleep 1500 * round microseconds, from 1.5 ms in round 1 to 22.5 ms in
            // round 15, then kill.
            std::this_thread::sleep_for(std::chrono::microseconds(1500 * round));
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // An odd-round child may finish before its kill, so only signalled exits are counted.
        if (WIFSIGNALED(status)) ++killed;
        // Clears the callback so the next round is not killed by this round's rule.
        server.on_request(nullptr);
    }
    EXPECT_GE(killed, 8);  // every even round at least

    auto s = Store::open(path);
    ASSERT_TRUE(s) << s.error().fmt();
    // A full fetch in this process drains whatever the killed children left on the server.
    auto got = client::fetch_with(*s, account, FetchOptions{});
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(waiting("bob"), 0u);
    const auto all = s->mail("all").value();
    // Equal count and equal id set: nothing is lost, and since the size matches the set of
    // distinct ids, nothing is stored twice.
    EXPECT_EQ(all.size(), delivered.size());
    EXPECT_EQ(stored_ids(*s), delivered);
}

}  // namespace
