// A store that fell behind its server: a rotation that the server took but
// whose answer never reached the store, a registration whose answer was
// lost. Against the stand-in server, through the background tasks and the
// note lines they post.
#include "background.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "crypto.h"
#include "mail_peer.h"
#include "mail_server.h"

namespace {

std::string named(const std::string& text) { return "\u2068" + text + "\u2069"; }

std::string generic_text(const OpResult& result) {
    auto* generic = std::get_if<OpResult::Generic>(&result.v);
    if (!generic) return "not a Generic result";
    return generic->value ? *generic->value : "error: " + generic->value.error();
}

std::string caught_up(std::uint32_t index) {
    return fmt::format("; account brought up to the server's rotation {}", index);
}

class CatchingUp : public TwoUsers {
  protected:
    std::string note(const Peer& peer, PendingOp op) const {
        return generic_text(background::run_op({peer.store, Seed(peer.seed), 5}, op));
    }
    // The server moves the user to the next identity and the store keeps the
    // index it had: what a kill, a full disk or a lost answer during Rotate
    // leaves behind.
    static void rotate_on_the_server_only(Peer& peer) {
        const std::uint32_t before = peer.store.rotations().value();
        auto rotated = client::rotate(peer.store, peer.account(), std::nullopt, 5);
        ASSERT_TRUE(rotated) << rotated.error().fmt();
        ASSERT_TRUE(peer.store.set_rotations(before));
    }
    // The refusal that a fetch with the stored index meets, as the note shows it.
    static std::string refusal(const Peer& peer) {
        auto fetched = client::fetch_with(peer.store, peer.account(), FetchOptions{});
        return fetched ? "fetched" : "error: " + fetched.error().fmt();
    }
    static std::shared_ptr<std::atomic<bool>> running() { return std::make_shared<std::atomic<bool>>(false); }
    // The store can no longer take a rotation index, as on a full disk.
    static void refuse_rotations(const Peer& peer) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((peer.dir.path() / "lumetra.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TRIGGER full_disk BEFORE UPDATE OF rotations ON state "
                               "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
};

TEST_F(CatchingUp, ARotationWhoseAnswerWasLostIsCaughtUpAtTheNextFetch) {
    rotate_on_the_server_only(*bob);
    ASSERT_TRUE(refusal(*bob).starts_with("error: authentication failed")) << refusal(*bob);

    // Alice learns bob's key from the server: the new one.
    const std::string sent = note(*alice, PendingOp::Send{bob->short_(), "after", "to the new key", {}, std::nullopt, ""});
    ASSERT_TRUE(sent.starts_with("sent to")) << sent;

    EXPECT_EQ(note(*bob, PendingOp::Fetch{running()}), "1 fetched, 1 stored" + caught_up(1));
    EXPECT_EQ(bob->store.rotations().value(), 1u);
    auto lists = ops::lists(bob->store, bob->seed, {});
    ASSERT_TRUE(lists) << lists.error();
    ASSERT_EQ(lists->at(std::size_t(Folder::Requests)).size(), 1u);
    const auto opened = ops::open(bob->store, bob->seed, lists->at(1)[0].id, Folder::Requests);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->body, "to the new key");

    // Caught up once: the next fetch says nothing of it.
    EXPECT_EQ(note(*bob, PendingOp::Fetch{running()}), "0 fetched, 0 stored");
}

// Every operation that authenticates to the own server, or rotates there,
// catches up and goes on; a rotation then goes on from the server's identity.
TEST_F(CatchingUp, EveryOperationOnTheOwnServerCatchesUpAndGoesOn) {
    const std::string alice_named = named(alice->short_());
    struct Case {
        const char* what;
        PendingOp op;
        std::string note;
        std::uint32_t moved = 0;  // rotations beyond the server's
    };
    const Case cases[] = {
        {"fetch", PendingOp::Fetch{running()}, "0 fetched, 0 stored"},
        {"accept", PendingOp::Accept{alice->short_(), alice->key()}, "accepted " + alice_named},
        {"block", PendingOp::Block{alice->short_()}, "blocked " + alice_named},
        {"delete everywhere", PendingOp::Delete{std::string(64, 'a'), true, Folder::Inbox}, "deleted"},
        {"rotate", PendingOp::Rotate{}, "rotated to index {}; new key {}\u2026", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rotate_on_the_server_only(*bob);
        const std::uint32_t server_index = bob->store.rotations().value() + 1;
        std::string expected = c.note;
        if (c.moved) {
            const std::uint32_t next = server_index + c.moved;
            const Key32 key = Account::new_(bob->seed, next).value().me().public_key();
            expected = fmt::format(fmt::runtime(c.note), next, crypto::b32(key).substr(0, 12));
        }
        EXPECT_EQ(note(*bob, c.op), expected + caught_up(server_index));
        EXPECT_EQ(bob->store.rotations().value(), server_index + c.moved);
        EXPECT_EQ(server.user("bob")->key, bob->key());
    }
}

// Only a later identity of the seed is caught up to: a key of another seed,
// or an earlier identity of this one, keeps the refusal and the store as
// they were.
TEST_F(CatchingUp, AKeyThatIsNoLaterIdentityOfTheSeedKeepsTheRefusal) {
    server.add_user("bob", alice->key());
    const std::string foreign = refusal(*bob);
    ASSERT_TRUE(foreign.starts_with("error: authentication failed")) << foreign;
    EXPECT_EQ(note(*bob, PendingOp::Fetch{running()}), foreign);
    EXPECT_EQ(note(*bob, PendingOp::Rotate{}).substr(0, 7), "error: ");
    EXPECT_EQ(bob->store.rotations().value(), 0u);
    EXPECT_EQ(server.user("bob")->key, alice->key());

    server.add_user("bob", Account::new_(bob->seed, 0).value().me().public_key());
    ASSERT_TRUE(bob->store.set_rotations(2));
    const std::string ahead = refusal(*bob);
    ASSERT_TRUE(ahead.starts_with("error: authentication failed")) << ahead;
    EXPECT_EQ(note(*bob, PendingOp::Fetch{running()}), ahead);
    EXPECT_EQ(bob->store.rotations().value(), 2u);
}

// A store that cannot take the server's index (a full disk) stays behind,
// and the note says so after the refusal.
TEST_F(CatchingUp, AnIndexTheStoreCannotTakeIsSaid) {
    rotate_on_the_server_only(*bob);
    const std::string refused = refusal(*bob);
    refuse_rotations(*bob);
    const std::string said = note(*bob, PendingOp::Fetch{running()});
    EXPECT_TRUE(said.starts_with(refused + "; ")) << said;
    EXPECT_NE(said.find("database or disk is full"), std::string::npos) << said;
    EXPECT_EQ(bob->store.rotations().value(), 0u);
}

// The server bound the name and its answer never came: the store has no
// account. Registering again finds the name bound to the user's own key and
// binds the account; a name bound to another key stays refused.
TEST_F(CatchingUp, ARegistrationWhoseAnswerWasLostRegistersOnTheSecondTry) {
    server.refuse_taken_names();
    auto carol = make_peer(server, "carol", true, false);
    server.add_user("carol", carol->key());
    ASSERT_FALSE(carol->store.account().value());

    EXPECT_EQ(note(*carol, PendingOp::Register{carol->address, "", std::nullopt}),
              "registered; the name was already bound to this key");
    ASSERT_TRUE(carol->store.account().value());
    EXPECT_EQ(carol->store.account().value()->short_(), carol->short_());
    EXPECT_EQ(note(*carol, PendingOp::Fetch{running()}), "0 fetched, 0 stored");

    auto dave = make_peer(server, "dave", true, false);
    server.add_user("dave", alice->key());
    const std::string taken = note(*dave, PendingOp::Register{dave->address, "", std::nullopt});
    EXPECT_TRUE(taken.starts_with("error: ") && taken.find("not permitted") != std::string::npos) << taken;
    EXPECT_FALSE(dave->store.account().value());
}

// A change of the account whose answer never came (a timeout, a dropped
// connection) may have been taken by the server: its note says so, and
// what brings the account level, which the next operation then does. A
// refusal changed nothing at the server and says nothing of the kind.
TEST_F(CatchingUp, AChangeWhoseAnswerNeverCameSaysTheServerMayHaveTakenIt) {
    auto carol = make_peer(server, "carol", true, false);
    const std::string level = "; the next operation on the server brings the account level.";
    struct Case {
        const char* what;
        Peer& peer;
        PendingOp op;
        MailServer::Reply reply;
        std::uint8_t opcode;
        std::string said;  // after the failure text; empty: nothing more
        PendingOp next;    // the operation that brings the account level
        std::string next_said;
    };
    const Case cases[] = {
        {"rotation, answer withheld", *bob, PendingOp::Rotate{}, MailServer::Reply::withhold(), MailServer::REGISTER,
         "The server may have taken the rotation all the same" + level, PendingOp::Fetch{running()},
         "0 fetched, 0 stored" + caught_up(1)},
        {"rotation, connection dropped", *alice, PendingOp::Rotate{}, MailServer::Reply::close(),
         MailServer::REGISTER, "The server may have taken the rotation all the same" + level,
         PendingOp::Fetch{running()}, "0 fetched, 0 stored"},
        {"rotation refused", *alice, PendingOp::Rotate{}, MailServer::Reply::with_status(MailServer::NOT_PERMITTED),
         MailServer::REGISTER, "", PendingOp::Fetch{running()}, "0 fetched, 0 stored"},
        {"registration, answer withheld", *carol, PendingOp::Register{carol->address, "", std::nullopt},
         MailServer::Reply::withhold(), MailServer::REGISTER,
         "The server may have taken the registration all the same; registering again brings the account level.",
         PendingOp::Register{carol->address, "", std::nullopt}, "registered"},
        {"token upload, answer withheld", *alice, PendingOp::Block{bob->short_()}, MailServer::Reply::withhold(),
         MailServer::AUTH, "The server may have taken the new set of accept tokens all the same" + level,
         PendingOp::Fetch{running()}, "0 fetched, 0 stored"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.script(c.reply, c.opcode);
        const std::string failed = generic_text(background::run_op({c.peer.store, Seed(c.peer.seed), 2}, c.op));
        ASSERT_TRUE(failed.starts_with("error: ")) << failed;
        if (c.said.empty())
            EXPECT_EQ(failed.find("The server"), std::string::npos) << failed;
        else
            EXPECT_TRUE(failed.ends_with(". " + c.said)) << failed;
        EXPECT_EQ(note(c.peer, c.next), c.next_said);
    }
    EXPECT_EQ(bob->store.rotations().value(), 1u);
    EXPECT_EQ(server.user("bob")->key, bob->key());
    ASSERT_TRUE(carol->store.account().value());
}

// The server took the rotation and the store could not keep its index (a
// full disk): the note says that the server took it.
TEST_F(CatchingUp, ARotationTheStoreCannotKeepSaysTheServerTookIt) {
    refuse_rotations(*bob);
    const std::string said = note(*bob, PendingOp::Rotate{});
    EXPECT_TRUE(said.starts_with("error: ") && said.find("database or disk is full") != std::string::npos) << said;
    EXPECT_TRUE(said.ends_with(". The server took the rotation, but it could not be kept here; the next operation on "
                               "the server brings the account level."))
        << said;
    EXPECT_EQ(server.user("bob")->key, Account::new_(bob->seed, 1).value().me().public_key());
}

}  // namespace
