// Sending mail and settling recipient keys, against the stand-in server.
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client.h"
#include "crypto.h"
#include "mail_peer.h"
#include "mail_server.h"
#include "message.h"
#include "store.h"

namespace {

// Tests for the client's send path and for settling which key a recipient address maps to. Each
// test runs one or more `client::send` calls against a scripted `MailServer`. It then checks four
// places: the `SendReport` or error, the sender's store (contacts, key history, sent mail), the
// recipient's mailbox on the server, and the server's request log. The `Send` fixture builds on
// `TwoUsers`, which supplies `alice`, `bob` and the server. The helpers at the top build an
// `Outgoing`, open a delivered envelope as the recipient, and find bytes that decode to no curve
// point. The last test calls `client::walk_chain` directly on hand-built rotation certificates,
// with no server involved.
Outgoing mail_to(const Peer& peer, std::string body = "hello") {
    Outgoing out;
    out.body = std::move(body);
    out.to = peer.address;
    return out;
}

// The text of an envelope, opened with the peer's keys.
std::string opened(const Peer& peer, const Bytes& envelope) {
    // Unsealing is checked against the current time, so an envelope that fails to open records a
    // non-fatal test failure and yields an empty string rather than aborting the test.
    auto u = message::unseal(peer.account().keys(), envelope, store::now());
    EXPECT_TRUE(u) << u.error().fmt();
    return u ? std::string(as_text(u->body)) : std::string();
}

// Bytes that encode no point of the curve, so no Ed25519 public key.
Key32 no_point() {
    // Tries every key made of one repeated byte, 0 through 255, and returns the first one for
    // which the Ed25519-to-X25519 conversion fails.
    for (int b = 0; b < 256; ++b) {
        Key32 k{};
        k.fill(std::uint8_t(b));
        if (!crypto::ed25519_to_x25519(k)) return k;
    }
    // If all 256 candidates convert, the calling test is marked failed and an all-zero key comes
    // back, so later checks in that test are not meaningful.
    ADD_FAILURE() << "no invalid key found";
    return Key32{};
}

class Send : public TwoUsers {
  protected:
    // Every send in the fixture uses a timeout of 5, so only the tests that call `client::send`
    // directly with 1 exercise the short-timeout path.
    Result<SendReport> send(const Peer& from, const Outgoing& out) {
        return client::send(from.store, from.account(), out, 5);
    }

    // The envelope with this id in the user's mailbox on the server.
    Bytes envelope(const std::string& user, const Key32& id) const {
        // Matches on the exact id; with no match it records a non-fatal failure and returns empty
        // bytes, which then fail to open in `opened`.
        for (const auto& item : mailbox(user)) {
            if (item.id == id) return item.envelope;
        }
        ADD_FAILURE() << "no such envelope for " << user;
        return {};
    }

    // The envelopes waiting for the user on the server.
    std::vector<MailServer::Item> mailbox(const std::string& user) const {
        // An unknown user yields an empty mailbox instead of an error, so tests can assert
        // "nothing delivered" for users the server never saw.
        auto u = server.user(user);
        return u ? u->mailbox : std::vector<MailServer::Item>{};
    }
};

TEST_F(Send, FirstUseSavesAnUnverifiedContactBeforeSending) {
    std::optional<bool> contact_at_send;
    // The hook runs when the server sees the SEND request, so it captures whether the contact
    // already existed at that moment, not after the call returns.
    server.on_request([&](const MailServer::Request& r) {
        if (r.opcode == MailServer::SEND) contact_at_send = bool(*alice->store.contact(bob->short_()));
    });
    auto report = send(*alice, mail_to(*bob));
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(report->trust, client::trust::FIRST_USE_PINNED);
    EXPECT_FALSE(report->token_attached);
    EXPECT_FALSE(report->warning);
    // This proves the unverified contact was written before the envelope left, not after a
    // successful reply.
    EXPECT_EQ(contact_at_send, std::optional<bool>(true));
    auto contact = alice->store.contact(bob->short_());
    ASSERT_TRUE(contact && *contact);
    EXPECT_EQ((*contact)->key, bob->key());
    EXPECT_FALSE((*contact)->verified);

    // The id and size are those of the envelope the server holds.
    const auto box = mailbox("bob");
    ASSERT_EQ(box.size(), 1u);
    EXPECT_EQ(box[0].id, report->id);
    EXPECT_EQ(box[0].envelope.size(), report->size);
    EXPECT_EQ(box[0].tier, 1);  // no MAC: the requests tier
    // The test expects the first byte of the SEND body to be zero.
    EXPECT_EQ(server.requests(MailServer::SEND).at(0).body.at(0), 0);

    // Without a pin for the recipient's server, and without a bound account.
    auto carol = make_peer(server, "carol", false, false);
    report = send(*carol, mail_to(*bob, "no headers"));
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(report->trust, client::trust::FIRST_USE_UNPINNED);
    EXPECT_FALSE((*carol->store.contact(bob->short_()))->verified);
    EXPECT_EQ(opened(*bob, envelope("bob", report->id)), "no headers");
}

TEST_F(Send, AStoredContactIsUsedWithoutAskingTheServer) {
    // Both an unverified and a verified stored contact count as KNOWN, and neither triggers a
    // lookup.
    for (bool verified : {false, true}) {
        ASSERT_TRUE(alice->store.save_contact(bob->short_(), bob->key(), verified));
        auto report = send(*alice, mail_to(*bob));
        ASSERT_TRUE(report) << report.error().fmt();
        EXPECT_EQ(report->trust, client::trust::KNOWN);
    }
    EXPECT_TRUE(server.requests(MailServer::RESOLVE).empty());
}

// A key that an address carries takes a name that another key holds only
// along the holder's own rotation, as the holder's server shows it: a key
// with no chain there is refused before anything is sealed or stored.
TEST_F(Send, AnAddressKeyTakesAStoredNameOnlyAlongTheHoldersRotation) {
    // `other` supplies a real key that has nothing to do with bob, so bob's name is stored against
    // a key no rotation of his can lead from.
    auto other = make_peer(server, "other", true, false);
    ASSERT_TRUE(alice->store.save_contact(bob->short_(), other->key(), false));
    Outgoing out = mail_to(*bob);
    out.to.identity = bob->key();
    auto refused = send(*alice, out);
    ASSERT_FALSE(refused);
    const auto* held = refused.error().get<Error::NoChain>();
    ASSERT_NE(held, nullptr) << refused.error().fmt();
    EXPECT_EQ(held->address, bob->short_());
    EXPECT_EQ(held->known, other->key());
    EXPECT_EQ(held->offered, bob->key());
    // After the refusal the stored contact, the key history, the server's SEND log and the sent
    // folder must all be unchanged.
    EXPECT_EQ((*alice->store.contact(bob->short_()))->key, other->key());
    EXPECT_TRUE(alice->store.history(bob->short_())->empty());
    EXPECT_TRUE(server.requests(MailServer::SEND).empty());
    EXPECT_TRUE(alice->store.mail("sent")->empty());

    // bob rotates: his new key, carried by an address, follows his old one.
    ASSERT_TRUE(alice->store.save_contact(bob->short_(), bob->key(), false));
    const Key32 old_key = bob->key();
    // After rotating, `rotated->first` is bob's new public key, and the chain from his old key is
    // what lets alice accept it.
    auto rotated = client::rotate(bob->store, bob->account(), std::nullopt, 5);
    ASSERT_TRUE(rotated) << rotated.error().fmt();
    out.to.identity = rotated->first;
    auto report = send(*alice, out);
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(report->trust, client::trust::ROTATED);
    EXPECT_EQ(**alice->store.contact(bob->short_()), (ContactKey{rotated->first, false}));
    auto history = alice->store.history(bob->short_());
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ(history->at(0).key, old_key);
    EXPECT_TRUE(history->at(0).chain);
    // `until` is compared in milliseconds: the old key's history entry must close no more than a
    // minute before now.
    EXPECT_GT(history->at(0).until, store::now() * 1000 - 60'000);
    // `ends_with` is used because headers such as Reply-To come before the body.
    EXPECT_TRUE(opened(*bob, envelope("bob", report->id)).ends_with("hello"));

    // The same key again asks no server and adds no history entry.
    const auto resolves = server.requests(MailServer::RESOLVE).size();
    report = send(*alice, out);
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(report->trust, client::trust::KNOWN);
    EXPECT_EQ(server.requests(MailServer::RESOLVE).size(), resolves);
    EXPECT_EQ(alice->store.history(bob->short_())->size(), 1u);

    // The old key, carried again (a draft written before), names bob still:
    // the mail goes to his key now, and nothing moves.
    out.to.identity = old_key;
    report = send(*alice, out);
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(report->trust, client::trust::KNOWN);
    EXPECT_EQ((*alice->store.contact(bob->short_()))->key, rotated->first);
    EXPECT_EQ(alice->store.history(bob->short_())->size(), 1u);
    const Bytes to_old = envelope("bob", report->id);
    // Bob's index-0 account holds the old key; it must fail to open this envelope, because the
    // mail was sealed to the key now on file.
    EXPECT_FALSE(message::unseal(Account::new_(bob->seed, 0)->keys(), to_old, store::now()))
        << "sealed to his key now";

    // A key the user's import replaced is no such key.
    auto other_again = make_peer(server, "other2", true, false);
    // The final argument marks this as a replacement rather than a rotation, so the rotated key no
    // longer counts as an earlier key of this contact.
    ASSERT_TRUE(alice->store.move_contact_key(bob->short_(), rotated->first, other_again->key(), true,
                                              KeyMove::Replacement));
    out.to.identity = rotated->first;
    ASSERT_FALSE(send(*alice, out));
    EXPECT_EQ((*alice->store.contact(bob->short_()))->key, other_again->key());
}

TEST_F(Send, AnAddressKeyThatIsNoCurvePointIsRefusedBeforeItIsSaved) {
    ASSERT_TRUE(alice->store.save_contact(bob->short_(), bob->key(), true));
    // The connection count is taken first, so the refusal can be shown to happen before any
    // connection is opened.
    const unsigned connections = server.connections();
    Outgoing out = mail_to(*bob);
    out.to.identity = no_point();
    auto report = send(*alice, out);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().fmt(), "not a valid Ed25519 public key");
    EXPECT_EQ((*alice->store.contact(bob->short_()))->key, bob->key());
    EXPECT_TRUE(alice->store.history(bob->short_())->empty());
    // An unchanged count means the bad key was caught locally, without resolving or sending.
    EXPECT_EQ(server.connections(), connections);
    // And later mail to the contact still goes.
    EXPECT_TRUE(send(*alice, mail_to(*bob)));
}

TEST_F(Send, HeadersComeInTheirOrder) {
    // Accepting bob is what makes alice's envelope carry an Accept header built from her token for
    // bob's key.
    ASSERT_TRUE(alice->store.accept(bob->short_(), bob->key()));
    Outgoing out = mail_to(*bob, "body text");
    out.subject = "Hi";
    out.in_reply_to = std::string(64, 'a');
    out.headers = {{"X-One", "1"}, {"X-Two", "2"}};
    auto report = send(*alice, out);
    ASSERT_TRUE(report) << report.error().fmt();
    // The expected order is Subject, In-Reply-To, custom headers in the order given, then Reply-To
    // and Accept, framed by `---` lines.
    const std::string want = "---\nSubject: Hi\nIn-Reply-To: " + std::string(64, 'a') +
                             "\nX-One: 1\nX-Two: 2\nReply-To: " + alice->address.uri(alice->key()) +
                             "\nAccept: " + crypto::b32(alice->account().token_for(bob->key())) +
                             "\n---\nbody text";
    EXPECT_EQ(opened(*bob, envelope("bob", report->id)), want);

    // Blocked: no Accept; no_reply_to: no Reply-To; nothing left: the body alone.
    ASSERT_TRUE(alice->store.block(bob->short_()));
    // With no subject, no custom headers, Accept dropped by the block and Reply-To suppressed, no
    // frontmatter block is written at all.
    out = mail_to(*bob, "just this");
    out.no_reply_to = true;
    report = send(*alice, out);
    ASSERT_TRUE(report);
    EXPECT_EQ(opened(*bob, envelope("bob", report->id)), "just this");
}

TEST_F(Send, HeadersThatTheRecipientWouldReadAsBodyAreRefused) {
    struct Case {
        const char* what;
        std::size_t subject_size;
        bool reply_to;
        std::string subject_extra;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string error;  // empty: sent
    };
    // The 64-line cases count the Subject line plus the custom headers: 1 + 63 = 64 is accepted, 1
    // + 64 = 65 is refused.
    const std::vector<Case> cases = {
        // "Subject: " and a line feed take 10 of the 4096 bytes.
        {"subject at the limit", 4086, false, "", {}, ""},
        {"subject one over", 4087, false, "", {}, "the message headers exceed the frontmatter limits"},
        {"fits until Reply-To is added", 4086, true, "", {}, "the message headers exceed the frontmatter limits"},
        {"line feed in the subject", 5, false, "\n---", {}, "a header value holds a line break"},
        {"64 lines", 1, false, "", std::vector<std::pair<std::string, std::string>>(63, {"X", "y"}), ""},
        {"65 lines", 1, false, "", std::vector<std::pair<std::string, std::string>>(64, {"X", "y"}),
         "the message headers exceed the frontmatter limits"},
        {"name with a space", 1, false, "", {{"Bad Name", "v"}}, "invalid header name \"Bad Name\""},
        {"name of 65 characters", 1, false, "", {{std::string(65, 'n'), "v"}},
         "invalid header name \"" + std::string(65, 'n') + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A recipient not yet known: a refusal must leave no contact and
        // make no connection.
        auto dave = make_peer(server, "dave" + std::to_string(&c - cases.data()));
        const unsigned connections = server.connections();
        Outgoing out = mail_to(*dave, "text");
        out.subject = std::string(c.subject_size, 's') + c.subject_extra;
        out.headers = c.headers;
        // Reply-To is left out unless the case asks for it, so only the third case shows that the
        // added header pushes a 4096-byte subject over the limit.
        out.no_reply_to = !c.reply_to;
        auto report = send(*alice, out);
        if (c.error.empty()) {
            ASSERT_TRUE(report) << report.error().fmt();
            // The recipient reads the subject back, not a body.
            const Frontmatter fm =
                message::parse_frontmatter(opened(*dave, envelope(dave->address.user, report->id)));
            EXPECT_EQ(fm.headers.at("subject"), *out.subject);
            EXPECT_EQ(fm.body, "text");
            continue;
        }
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().fmt(), c.error);
        // A refused header set must leave no contact for the new recipient and open no connection,
        // so validation runs before the address is resolved.
        EXPECT_FALSE(*alice->store.contact(dave->short_()));
        EXPECT_EQ(server.connections(), connections);
    }
}

TEST_F(Send, AnEnvelopeThatNoFetchCouldCarryIsRefused) {
    ASSERT_TRUE(alice->store.save_contact(bob->short_(), bob->key(), false));
    // Unpadded: the 69-byte header, the tag and 109 bytes of payload framing.
    const std::size_t largest_body = client::MAX_FETCHABLE_ENVELOPE - 69 - 16 - 109;
    Outgoing out = mail_to(*bob, std::string(largest_body + 1, 'x'));
    // Unpadded and without Reply-To, so the envelope size grows exactly one byte per body byte and
    // the arithmetic above holds.
    out.unpadded = true;
    out.no_reply_to = true;
    auto report = send(*alice, out);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().fmt(), "message too large to be fetched by the recipient");
    EXPECT_TRUE(server.requests(MailServer::SEND).empty());
    EXPECT_TRUE(alice->store.mail("sent")->empty());

    // Dropping one byte brings the envelope to exactly the maximum, which must both send and be
    // fetched by bob.
    out.body.pop_back();
    report = send(*alice, out);
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(report->size, client::MAX_FETCHABLE_ENVELOPE);
    auto fetched = client::fetch_with(bob->store, bob->account(), FetchOptions{});
    ASSERT_TRUE(fetched) << fetched.error().fmt();
    EXPECT_EQ(fetched->stored, 1u);
}

TEST_F(Send, TheServersReplyIsOnlyComparedWithTheId) {
    ASSERT_TRUE(alice->store.save_contact(bob->short_(), bob->key(), false));
    // Only an empty reply passes silently; any non-empty reply (31, 32 or 33 bytes of 7) differs
    // from the real id and triggers the warning.
    const std::vector<std::pair<Bytes, bool>> cases = {
        {{}, false},
        {Bytes(32, 7), true},
        {Bytes(31, 7), true},
        {Bytes(33, 7), true},
    };
    for (const auto& [reply, warns] : cases) {
        server.script(MailServer::Reply::with_body(reply), MailServer::SEND);
        auto report = send(*alice, mail_to(*bob));
        ASSERT_TRUE(report) << report.error().fmt();
        EXPECT_EQ(report->warning.has_value(), warns) << reply.size();
        if (warns) {
            EXPECT_EQ(*report->warning, client::FOREIGN_ID_WARNING);
        }
        // The reported id is always the client's own hash of the envelope the server holds,
        // whatever the server replied.
        EXPECT_EQ(report->id, client::message_id(envelope("bob", report->id)));
    }
    // A warning does not stop the copy being kept, so each of the four sends lands in the sent
    // folder.
    EXPECT_EQ(alice->store.mail("sent")->size(), cases.size());
}

TEST_F(Send, ARefusedSendKeepsNoSentCopy) {
    // A non-zero status on SEND makes the send fail; the error text must name the recipient
    // address.
    server.script(MailServer::Reply::with_status(6), MailServer::SEND);
    auto report = send(*alice, mail_to(*bob));
    ASSERT_FALSE(report);
    EXPECT_NE(report.error().fmt().find("sending to " + bob->short_()), std::string::npos) << report.error().fmt();
    EXPECT_TRUE(alice->store.mail("sent")->empty());
    // The contact learnt while resolving stays, even though the message was refused.
    EXPECT_TRUE(*alice->store.contact(bob->short_()));
}

TEST_F(Send, AServerThatNeverFinishesItsReplyTimesOut) {
    // Empty transport messages, each well within the timeout, hold the call
    // no longer than the timeout itself.
    ASSERT_TRUE(alice->store.save_contact(bob->short_(), bob->key(), false));
    // The server keeps sending empty messages, so the 1-second call must end on its overall
    // deadline; 1.8 seconds is the allowed slack.
    server.script(MailServer::Reply::empty_messages(), MailServer::SEND);
    const auto start = std::chrono::steady_clock::now();
    auto r = client::send(alice->store, alice->account(), mail_to(*bob), 1);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fmt(), "operation timed out");
    EXPECT_LT(took, 1.8);
    EXPECT_TRUE(alice->store.mail("sent")->empty());
}

TEST_F(Send, AFailureSaysWhetherTheServerMayHoldTheMessage) {
    // The refusals leave the server with nothing; once the request went out
    // whole, a missing or broken answer leaves the outcome open.
    struct Case {
        const char* name;
        std::optional<MailServer::Reply> reply;  // to the SEND
        bool wrong_pin;
        SendStage stage;
        std::size_t delivered;  // envelopes the server then holds
    };
    const std::vector<Case> cases{
        {"refused by status", MailServer::Reply::with_status(6), false, SendStage::NotSent, 0},
        {"pin mismatch", std::nullopt, true, SendStage::NotSent, 0},
        {"answer withheld", MailServer::Reply::withhold(), false, SendStage::Unanswered, 1},
        {"connection closed", MailServer::Reply::close(), false, SendStage::Unanswered, 0},
        {"garbled answer", MailServer::Reply::raw(Bytes{0, 0, 0, 1, 0}), false, SendStage::Unanswered, 0},
    };
    ASSERT_TRUE(alice->store.save_contact(bob->short_(), bob->key(), false));
    // `held` is the running total of envelopes the server should have kept, since cases share one
    // mailbox; only the withheld answer adds one.
    std::size_t held = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reply) server.script(*c.reply, MailServer::SEND);
        // Flipping one bit of the server's real static key gives a pin that can never match.
        Key32 wrong = server.static_key();
        wrong[0] ^= 1;
        if (c.wrong_pin) {
            ASSERT_TRUE(alice->store.pin_server(bob->address.host, bob->address.port, wrong));
        }
        // Starting from Accepted, which no case expects, proves the call overwrites `stage` on
        // every failure path.
        auto stage = SendStage::Accepted;
        auto r = client::send(alice->store, alice->account(), mail_to(*bob), 1, &stage);
        if (c.wrong_pin) {
            // Unpinning right after the call keeps the wrong pin from affecting later cases.
            ASSERT_TRUE(alice->store.unpin_server(bob->address.host, bob->address.port));
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(stage, c.stage) << r.error().fmt();
        held += c.delivered;
        EXPECT_EQ(mailbox("bob").size(), held);
    }
    EXPECT_TRUE(alice->store.mail("sent")->empty());

    // Here the start value is NotSent, so a success has to move it to Accepted.
    auto stage = SendStage::NotSent;
    ASSERT_TRUE(client::send(alice->store, alice->account(), mail_to(*bob), 5, &stage));
    EXPECT_EQ(stage, SendStage::Accepted);
}

// Every spelling of a server is that server: a send to it checks the pin
// the user holds, and finds the stored contact, however its host is written.
TEST_F(Send, EverySpellingOfAServerIsThatServer) {
    const std::uint16_t port = bob->address.port;
    Key32 wrong = server.static_key();
    wrong[0] ^= 1;
    // Wrong pins are set for both the name and the numeric loopback form, so every spelling below
    // must map to one of them and be refused.
    ASSERT_TRUE(alice->store.pin_server("localhost", port, wrong));
    ASSERT_TRUE(alice->store.pin_server("127.0.0.1", port, wrong));
    const std::string zeros(59, '0');
    // Each entry writes the loopback host differently: upper case, trailing dot, short form, hex,
    // a single 32-bit number, padded leading zeros, octal, and an IPv4-mapped IPv6 address with a
    // zone.
    for (const std::string& host :
         {std::string("LOCALHOST"), std::string("localhost."), std::string("LocalHost."), std::string("127.1"),
          std::string("0x7f.0.0.1"), std::string("2130706433"), "127.0.0." + zeros + "1", zeros + "0177.0.0.1",
          std::string("::ffff:127.0.0.1%0")}) {
        SCOPED_TRACE(host);
        Outgoing out = mail_to(*bob);
        out.to = *Address::parse(fmt::format("bob@{}:{}", host, port));
        auto r = send(*alice, out);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<Error::KeyMismatch>()) << r.error().fmt();
        // The error names the server as the address wrote it.
        EXPECT_NE(r.error().fmt().find(fmt::format("{}:{}", host, port)), std::string::npos) << r.error().fmt();
    }
    // The pin check fails before resolving, so no contact is saved, no RESOLVE is sent and nothing
    // is delivered.
    EXPECT_TRUE(alice->store.contact_rows()->empty());
    EXPECT_TRUE(server.requests(MailServer::RESOLVE).empty());
    EXPECT_TRUE(mailbox("bob").empty());

    // A contact stored under one spelling is the one another spelling
    // sends to: its key is used, and nothing new is learnt.
    ASSERT_TRUE(alice->store.pin_server("localhost", port, server.static_key()));
    const std::string stored = fmt::format("bob@localhost:{}", port);
    ASSERT_TRUE(alice->store.save_contact(stored, bob->key(), false));
    Outgoing out = mail_to(*bob, "to any spelling");
    // Upper case with a trailing dot must find the contact stored under `localhost` and reuse its
    // key without asking the server.
    out.to = *Address::parse(fmt::format("bob@LOCALHOST.:{}", port));
    auto report = send(*alice, out);
    ASSERT_TRUE(report) << report.error().fmt();
    EXPECT_EQ(report->trust, client::trust::KNOWN);
    EXPECT_TRUE(server.requests(MailServer::RESOLVE).empty());
    ASSERT_EQ(alice->store.contact_rows()->size(), 1u);
    // The sent copy records the stored spelling of the recipient, not the one the address used.
    EXPECT_EQ(alice->store.mail("sent")->at(0).recipient, stored);
    EXPECT_TRUE(opened(*bob, envelope("bob", report->id)).ends_with("to any spelling"));
}

TEST_F(Send, TheSentCopyOpensWithTheSendersOwnKey) {
    Outgoing out = mail_to(*bob, "copy");
    out.subject = "kept";
    auto report = send(*alice, out);
    ASSERT_TRUE(report) << report.error().fmt();
    auto sent = alice->store.mail("sent");
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_EQ(sent->at(0).id, report->id);
    EXPECT_EQ(sent->at(0).recipient, bob->short_());

    // `describe` opens the sent copy with alice's own keys; bob's account cannot open it, and
    // alice cannot open the envelope delivered to bob.
    auto own = client::describe(alice->store, alice->account(), sent->at(0));
    ASSERT_TRUE(own) << own.error().fmt();
    EXPECT_EQ(own->subject, "kept");
    EXPECT_EQ(own->body, "copy");
    EXPECT_EQ(own->sender_key, alice->key());
    EXPECT_FALSE(client::describe(bob->store, bob->account(), sent->at(0)));
    Stored theirs;
    theirs.envelope = mailbox("bob").at(0).envelope;
    EXPECT_FALSE(client::describe(alice->store, alice->account(), theirs));
}

// trust_key on an open session, for a contact that is already stored.
TEST_F(Send, AStoredKeyChangesOnlyAlongAVerifiedChain) {
    const Key32 old_key = alice->key();
    // Bob holds alice's old key as verified before she rotates, so `trust_key` must reach her new
    // key only through her chain.
    ASSERT_TRUE(bob->store.save_contact(alice->short_(), old_key, true));
    auto rotated = client::rotate(alice->store, alice->account(), std::nullopt, 5);
    ASSERT_TRUE(rotated) << rotated.error().fmt();

    // Each call opens a fresh session to alice's server and asks it to settle alice's key against
    // whatever `who` has stored.
    auto trust = [&](const Peer& who) {
        auto session = client::connect(who.store, alice->address, false, 5);
        EXPECT_TRUE(session) << session.error().fmt();
        return client::trust_key(who.store, *session->transport, alice->address);
    };
    auto settled = trust(*bob);
    ASSERT_TRUE(settled) << settled.error().fmt();
    EXPECT_EQ(settled->first, rotated->first);
    EXPECT_EQ(settled->second, client::trust::ROTATED);
    // Following a chain keeps the verified flag and moves the old key into history with its chain
    // marked.
    EXPECT_TRUE((*bob->store.contact(alice->short_()))->verified);
    ASSERT_EQ(bob->store.history(alice->short_())->size(), 1u);
    EXPECT_EQ(bob->store.history(alice->short_())->at(0).key, old_key);
    EXPECT_TRUE(bob->store.history(alice->short_())->at(0).chain);

    settled = trust(*bob);
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->second, client::trust::KNOWN);

    // A stored key that no chain leads from.
    auto carol = make_peer(server, "carol", true, false);
    // Carol stores her own key under alice's name; alice's server can show no chain from it, so
    // the stored key must stay as it was.
    ASSERT_TRUE(carol->store.save_contact(alice->short_(), carol->key(), false));
    settled = trust(*carol);
    ASSERT_FALSE(settled);
    ASSERT_TRUE(settled.error().is<Error::NoChain>());
    EXPECT_EQ(settled.error().get<Error::NoChain>()->offered, rotated->first);
    EXPECT_EQ((*carol->store.contact(alice->short_()))->key, carol->key());
}

TEST(WalkChain, FollowsOnlyAnUnbrokenVerifiedChain) {
    // Fills a 32-byte seed with one byte and derives the identity at the given index, so `a`, `b`,
    // `c` are three keys from one seed and `x`, `y` from another.
    auto identity = [](std::uint8_t seed, std::uint32_t index) {
        Key32 s{};
        s.fill(seed);
        return Identity::from_seed(account::identity_seed(s, index));
    };
    const Identity a = identity(1, 0), b = identity(1, 1), c = identity(1, 2);
    const Identity x = identity(2, 0), y = identity(2, 1);
    const client::Cert ab = RotationCert::build(a, b, "alice", 100);
    const client::Cert bc = RotationCert::build(b, c, "alice", 200);
    const client::Cert xy = RotationCert::build(x, y, "alice", 50);
    const client::Cert ab_other_user = RotationCert::build(a, b, "mallory", 100);
    client::Cert bc_bad_sig = bc;
    // Flipping a single bit of a copy leaves a certificate of the right shape whose signature must
    // no longer verify.
    bc_bad_sig[150] ^= 1;

    struct Case {
        const char* what;
        const Identity& known;
        const Identity& offered;
        std::vector<client::Cert> certs;
        bool ok;
    };
    // Certificates are followed from the known key and the walk must end on the offered key, so
    // the `{ab, bc}` chain toward `b` fails by going on past it. An unrelated certificate before
    // the first step is passed over, but one between steps breaks the chain. Seventeen
    // certificates are refused even when the first alone would do.
    const std::vector<Case> cases = {
        {"same key, no certificate", a, a, {}, true},
        {"other key, no certificate", a, b, {}, false},
        {"one step", a, b, {ab}, true},
        {"two steps", a, c, {ab, bc}, true},
        {"stops short of the list's end", a, b, {ab, bc}, false},
        {"unrelated certificate first", a, b, {xy, ab}, true},
        {"no certificate from the known key", a, c, {bc}, false},
        {"gap in the middle", a, c, {ab, xy, bc}, false},
        {"bad signature", a, c, {ab, bc_bad_sig}, false},
        {"signed for another user", a, b, {ab_other_user}, false},
        {"more than sixteen", a, b, std::vector<client::Cert>(17, ab), false},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(client::walk_chain("alice", k.known.public_key(), k.offered.public_key(), k.certs), k.ok)
            << k.what;
    }
}

}  // namespace
