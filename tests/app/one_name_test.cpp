// A name is held by one key at a time, against the stand-in server, through
// the model as the window drives it: alice is the user, bob a stranger who
// writes Reply-To addresses of his choosing under his own key, pat a real
// user of the same server whom alice comes to know.
#include "named_users.h"

namespace {

using named::only;
using M = Message;

class OneName : public named::Users {};

// bob, accepted as pat before pat was known, loses the name once the user
// learns pat's key: his rows name nobody, his acceptance neither makes pat
// "accepted" nor uploads his token, and a reply to him writes no recipient,
// so that pat keeps her own key.
TEST_F(OneName, AStrangerAcceptedUnderANameLosesItToTheContactWhoHoldsIt) {
    const std::string pat_address = at_server("pat");
    bob_sends("posing", as_bob("pat"));
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
    EXPECT_EQ(row("posing").second.from, pat_address) << "nobody is known as pat yet";
    EXPECT_EQ(accept("posing"), "accepted " + text::isolated(pat_address));
    EXPECT_EQ(tokens_on_server(), std::vector<Key32>{token_of(*bob)});

    ASSERT_NO_FATAL_FAILURE(write_to_pat());
    EXPECT_EQ((*alice->store.contact(pat_address))->key, pat->key());
    // The mail to pat carried no token: bob's acceptance vouches for nothing,
    // and his token left the server with the send that learned pat.
    ASSERT_TRUE(client::fetch_with(pat->store, pat->account(), FetchOptions{}));
    EXPECT_EQ(*pat->store.token_of(alice->short_()), std::nullopt);
    EXPECT_TRUE(tokens_on_server().empty());

    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
    EXPECT_TRUE(tokens_on_server().empty());
    pat_sends("from pat");
    bob_holds_his_token();
    bob_sends("posing again", as_bob("pat"));
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());

    const std::string nobody = client::short_key_name(bob->key());
    EXPECT_EQ(row("from pat").second.from, pat_address);
    EXPECT_EQ(row("posing again").first, Folder::Requests);
    EXPECT_EQ(row("posing again").second.from, nobody);
    EXPECT_EQ(row("posing").second.from, nobody);
    open("posing again");
    EXPECT_EQ(m().opened->second.counterpart, nobody);
    ASSERT_TRUE(contact(pat_address));
    EXPECT_EQ(contact(pat_address)->accepted, std::nullopt) << "bob's acceptance is not pat's";

    m().handle(M::ReplyPressed{});
    ASSERT_TRUE(m().compose);
    EXPECT_EQ(m().compose->to, "");
    EXPECT_EQ(m().note, "the sender's reply address reads like " + text::isolated(pat_address));
    EXPECT_TRUE(m().handle(M::SendPressed{}).empty());
    EXPECT_EQ((*alice->store.contact(pat_address))->key, pat->key());
}

// A send that learns pat's key and then fails (here: too large to be
// fetched) has still taken the name from bob: his token leaves the server
// with it, not at some later fetch.
TEST_F(OneName, ASendThatFailsAfterLearningTheHolderStillTakesTheTokenOff) {
    const std::string pat_address = at_server("pat");
    bob_sends("posing", as_bob("pat"));
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
    accept("posing");
    EXPECT_EQ(tokens_on_server(), std::vector<Key32>{token_of(*bob)});

    const std::string failed = send_to_pat(std::string(client::MAX_FETCHABLE_ENVELOPE, 'x'));
    EXPECT_TRUE(m().note_is_error) << failed;
    EXPECT_EQ((*alice->store.contact(pat_address))->key, pat->key());
    EXPECT_TRUE(tokens_on_server().empty()) << failed;
}

// bob, accepted as pat and then blocked, stays out when the user accepts
// the real pat: Accept takes pat's key in place of bob's, and the token set
// holds pat's token alone.
TEST_F(OneName, AcceptingTheRealHolderReplacesTheKeyOfTheName) {
    const std::string pat_address = at_server("pat");
    bob_sends("posing", as_bob("pat"));
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
    accept("posing");
    EXPECT_EQ(block("posing"), "blocked " + text::isolated(pat_address));
    EXPECT_TRUE(tokens_on_server().empty());

    ASSERT_NO_FATAL_FAILURE(write_to_pat());
    pat_sends("from pat");
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
    EXPECT_EQ(row("from pat").first, Folder::Requests);
    EXPECT_EQ(accept("from pat"), "accepted " + text::isolated(pat_address));
    EXPECT_EQ(accepted_key(pat_address), pat->key());
    EXPECT_EQ(tokens_on_server(), std::vector<Key32>{token_of(*pat)});
    run(PendingOp::Snapshot{});
    EXPECT_EQ(contact(pat_address)->accepted, true);

    bob_holds_his_token();
    bob_sends("posing again", as_bob("pat"));
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
    EXPECT_EQ(row("posing again").first, Folder::Requests);
    EXPECT_EQ(row("posing again").second.from, client::short_key_name(bob->key()));
}

// bob, accepted under two names of his own, is blocked under both by a block
// of one: his token leaves the server, and his next mail, naming itself by
// the blocked name, lands among the requests.
TEST_F(OneName, BlockActsOnTheKeyUnderEveryName) {
    const std::string one = at_server("one"), two = at_server("two");
    bob_sends("as one", as_bob("one"));
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
    EXPECT_EQ(accept("as one"), "accepted " + text::isolated(one));
    bob_sends("as two", as_bob("two"));
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
    EXPECT_EQ(row("as two").second.from, one) << "an accepted sender keeps the name it was accepted under";
    // A second name for the same key, as an earlier version let the user give.
    run(PendingOp::Accept{two, bob->key()});
    bob_holds_his_token();

    EXPECT_EQ(block("as one"), "blocked " + text::isolated(one));
    EXPECT_EQ(accepted_key(two), bob->key());
    EXPECT_EQ(*alice->store.one<std::int64_t>("SELECT count(*) FROM accepted WHERE active = 1"), 0);
    EXPECT_TRUE(tokens_on_server().empty());

    bob_sends("one again", as_bob("one"));
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
    EXPECT_EQ(row("one again").first, Folder::Requests);
    EXPECT_EQ(row("one again").second.from, one);

    // Accepted again as two alone, he is two in the Inbox, whatever he calls
    // himself: never the name that stays blocked.
    EXPECT_EQ(row("as two").second.from, two);
    EXPECT_EQ(accept("as two"), "accepted " + text::isolated(two));
    bob_sends("one once more", as_bob("one"));
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
    EXPECT_EQ(row("one once more").first, Folder::Inbox);
    EXPECT_EQ(row("one once more").second.from, two);
}

// bob, accepted under his own address, writes as ceo@bank.example: the Inbox
// still names him by the name he was accepted under, a reply goes to that
// name with his key (no contact is learned under the name he chose), and
// Block blocks him.
TEST_F(OneName, AnAcceptedSenderKeepsTheNameItWasAcceptedUnder) {
    const std::string bob_address = bob->short_();
    bob_sends("hello", std::nullopt);
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
    EXPECT_EQ(accept("hello"), "accepted " + text::isolated(bob_address));
    bob_holds_his_token();
    bob_sends("renamed", fmt::format("pliv://ceo@bank.example/{}", crypto::b32(bob->key())));
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
    EXPECT_EQ(row("renamed").first, Folder::Inbox);
    EXPECT_EQ(row("renamed").second.from, bob_address);
    open("renamed");
    EXPECT_EQ(m().opened->second.counterpart, bob_address);

    m().handle(M::ReplyPressed{});
    ASSERT_TRUE(m().compose);
    EXPECT_EQ(m().compose->to, fmt::format("pliv://{}/{}", bob_address, crypto::b32(bob->key())));
    const std::string sent = run(only<PendingOp::Send>(m().handle(M::SendPressed{})));
    EXPECT_TRUE(sent.starts_with("sent to " + text::isolated(bob_address))) << sent;
    EXPECT_EQ((*alice->store.contact(bob_address))->key, bob->key());
    EXPECT_EQ(*alice->store.contact("ceo@bank.example"), std::nullopt);

    EXPECT_EQ(block("renamed"), "blocked " + text::isolated(bob_address));
    EXPECT_TRUE(tokens_on_server().empty());
}

// bob, accepted under his own address, writes with no Reply-To at all: the
// rows still name him by his key, and Block and Accept act on him from
// them.
TEST_F(OneName, AnAcceptedSenderWithoutAReplyToIsBlockedAndAcceptedByHisKey) {
    const std::string bob_address = bob->short_();
    bob_sends("hello", std::nullopt);
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
    accept("hello");
    bob_holds_his_token();
    bob_sends("bare", "");
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
    EXPECT_EQ(row("bare").first, Folder::Inbox);
    EXPECT_EQ(row("bare").second.from, bob_address);

    EXPECT_EQ(block("bare"), "blocked " + text::isolated(bob_address));
    EXPECT_TRUE(tokens_on_server().empty());
    bob_sends("bare again", "");
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
    EXPECT_EQ(row("bare again").first, Folder::Requests);
    EXPECT_EQ(row("bare again").second.from, bob_address);

    EXPECT_EQ(accept("bare again"), "accepted " + text::isolated(bob_address));
    EXPECT_EQ(tokens_on_server(), std::vector<Key32>{token_of(*bob)});
}

}  // namespace
