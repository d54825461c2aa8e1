// The Inbox lists only keys the user knows, whatever tier the server filed a
// message in, and Accept gives a name held only by an acceptance of another
// key to the key it is pressed on. Against the stand-in server, through the
// model as the window drives it: alice is the user, bob a sender she
// accepted, carol a stranger, pat the real owner of pat@ at the server.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "named_users.h"
#include "crypto.h"
#include "text.h"

namespace {

using named::only;
using M = Message;

class KnownKeys : public named::Users {
  protected:
    void SetUp() override {
        named::Users::SetUp();
        carol = make_peer(server, "carol");
    }

    // A self-certifying address with the sender's current key.
    static std::string uri(const std::string& address, const Peer& sender) {
        return fmt::format("pliv://{}/{}", address, crypto::b32(sender.key()));
    }

    // The sender writes to alice with this Reply-To (the sender's own when
    // none), and with whatever accept token the sender's store holds.
    void sends(const Peer& sender, const std::string& subject, std::optional<std::string> reply_to = std::nullopt) {
        Outgoing out;
        out.to = alice->address;
        out.subject = subject;
        out.body = "hello";
        if (reply_to) out.headers = {{"Reply-To", *reply_to}};
        out.no_reply_to = reply_to.has_value();
        auto sent = client::send(sender.store, sender.account(), out, 5);
        ASSERT_TRUE(sent) << sent.error().fmt();
    }
    // The sender's store holds the token alice issued for `key`, as its fetch
    // of her reply would have filed it.
    void holds_token(const Peer& sender, const Key32& key) {
        ASSERT_TRUE(sender.store.save_token(alice->short_(), alice->account().token_for(key)));
    }

    // The tier the server filed the message in.
    std::int64_t tier(const std::string& subject) {
        auto id = ops::hex32(row(subject).second.id);
        EXPECT_TRUE(id);
        return alice->store.one<std::int64_t>("SELECT tier FROM inbox WHERE id = ?1", {*id})->value_or(-1);
    }
    std::size_t unread_requests() {
        const auto& rows = m().lists[std::size_t(Folder::Requests)];
        return std::size_t(std::ranges::count_if(rows, &Row::unread));
    }
    PendingOp::Accept accept_op(const std::string& subject) {
        open(subject);
        return only<PendingOp::Accept>(m().handle(M::AcceptPressed{}));
    }
    // bob's first mail is a request; accepted, he holds his token and his
    // next mail, "known", is in the Inbox.
    void bob_accepted() {
        sends(*bob, "hello");
        ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
        EXPECT_EQ(accept("hello"), "accepted " + text::isolated(bob->short_()));
        ASSERT_NO_FATAL_FAILURE(holds_token(*bob, bob->key()));
        sends(*bob, "known");
        ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
        ASSERT_EQ(row("known").first, Folder::Inbox);
    }

    Key32 token_for(const Key32& key) const { return alice->account().token_for(key); }

    std::unique_ptr<Peer> carol;
};

// Who writes with bob's token and which name its Reply-To claims.
struct Claim {
    const char* what;
    bool bob_rotates;     // else carol writes with bob's token
    const char* claimed;  // a user at the server, or an address with "@"
};

void PrintTo(const Claim& claim, std::ostream* os) { *os << claim.what; }

class KnownKeysClaim : public KnownKeys, public ::testing::WithParamInterface<Claim> {};

// A key that holds bob's token but is neither bob's nor anyone's the user
// knows: the server files its mail in the main tier, and the client lists it
// with the requests, named as requests are, never as bob. Block and Accept
// act on its key, leaving bob's acceptance alone; once accepted, its mail is
// in the Inbox.
TEST_P(KnownKeysClaim, AKeyNobodyAcceptedIsARequestWhateverItsTier) {
    const Claim& c = GetParam();
    const std::string named =
        std::string_view(c.claimed).contains('@') ? std::string(c.claimed) : at_server(c.claimed);
    const std::string bob_address = bob->short_();
    const Key32 bob_first = bob->key();
    ASSERT_NO_FATAL_FAILURE(bob_accepted());
    if (c.bob_rotates) ASSERT_TRUE(client::rotate(bob->store, bob->account(), std::nullopt, 5));
    Peer& writer = c.bob_rotates ? *bob : *carol;
    const Key32 signer = writer.key();
    ASSERT_NE(signer, bob_first);
    ASSERT_NO_FATAL_FAILURE(holds_token(writer, bob_first));
    sends(writer, "claim", uri(named, writer));
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());

    ASSERT_EQ(tier("claim"), 0) << "the server took the token";
    EXPECT_EQ(row("claim").first, Folder::Requests);
    EXPECT_EQ(row("claim").second.from, named);
    EXPECT_EQ(unread_requests(), 2u) << "bob's first mail and this one";
    {  // a listing afresh and the model's re-reading place every row alike
        ops::ListsMemo memo;
        Lists reread;
        ASSERT_TRUE(ops::reread_lists(m().store, m().seed, m().read.ids, memo, reread));
        EXPECT_EQ(reread, *ops::lists(m().store, m().seed, m().read.ids));
        EXPECT_EQ(reread[std::size_t(Folder::Requests)].size(), 2u);
    }
    open("claim");
    EXPECT_EQ(m().opened->first, Folder::Requests);
    EXPECT_EQ(m().opened->second.counterpart, named);

    // Block acts on this key: bob stays accepted and keeps his token.
    const auto block = only<PendingOp::Block>(m().handle(M::BlockPressed{}));
    EXPECT_EQ(block.address, named);
    EXPECT_EQ(block.key, signer);
    run(block);
    EXPECT_EQ(accepted_key(bob_address), bob_first);
    EXPECT_EQ(tokens_on_server(), std::vector<Key32>{token_for(bob_first)});
    EXPECT_EQ(row("claim").first, Folder::Requests);

    const auto op = accept_op("claim");
    EXPECT_EQ(op.address, named);
    EXPECT_EQ(op.key, signer);
    EXPECT_EQ(run(op), "accepted " + text::isolated(named));
    EXPECT_EQ(accepted_key(named), signer);
    EXPECT_EQ(row("claim").first, Folder::Inbox);
    EXPECT_EQ(row("claim").second.from, named);
    EXPECT_EQ(m().opened->first, Folder::Inbox) << "the detail view follows its row";
    EXPECT_EQ(row("known").first, Folder::Inbox);
    EXPECT_EQ(row("known").second.from, bob_address);
}

INSTANTIATE_TEST_SUITE_P(, KnownKeysClaim,
                         ::testing::Values(Claim{"BobRotatedClaimingPat", true, "pat"},
                                           Claim{"AFreshKeyWithBobsToken", false, "ceo@bank.example"}),
                         [](const auto& info) { return std::string(info.param.what); });

// bob's rotated key names itself bob: the name is held by bob's acceptance
// of his first key, so the row is named by its key, and the message opened
// from the Requests cannot pass for bob; its Reply gives no recipient.
TEST_F(KnownKeys, ARotatedKeyClaimingTheAcceptedNameIsNamedByItsKey) {
    const std::string bob_address = bob->short_();
    ASSERT_NO_FATAL_FAILURE(bob_accepted());
    ASSERT_TRUE(client::rotate(bob->store, bob->account(), std::nullopt, 5));
    sends(*bob, "rotated", uri(bob_address, *bob));
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());

    ASSERT_EQ(tier("rotated"), 0);
    EXPECT_EQ(row("rotated").first, Folder::Requests);
    EXPECT_EQ(row("rotated").second.from, client::short_key_name(bob->key()));
    EXPECT_EQ(row("known").first, Folder::Inbox);
    // Each opens from the folder that lists it only.
    for (const auto& [subject, folder] : {std::pair{"known", Folder::Requests}, std::pair{"rotated", Folder::Inbox}}) {
        auto opened = ops::open(m().store, m().seed, row(subject).second.id, folder);
        ASSERT_FALSE(opened) << subject;
        EXPECT_EQ(opened.error(), "message not found");
    }
}

// bob is accepted as pat while pat is no contact. Accept on pat's own mail
// gives pat the name: the acceptance's key and the server's token become
// pat's at once, and the note says that another key held the name. bob's
// next mail is a request named by its key; pat's, once she holds her token,
// is in the Inbox under her name.
TEST_F(KnownKeys, AcceptingTheOwnerReplacesTheKeyAnAcceptanceHeld) {
    const std::string pat_address = at_server("pat");
    const std::string nobody = client::short_key_name(bob->key());
    sends(*bob, "posing", uri(pat_address, *bob));
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
    EXPECT_EQ(accept("posing"), "accepted " + text::isolated(pat_address));
    ASSERT_NO_FATAL_FAILURE(holds_token(*bob, bob->key()));
    sends(*pat, "from pat");
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
    EXPECT_EQ(row("from pat").first, Folder::Requests);
    EXPECT_EQ(row("from pat").second.from, client::short_key_name(pat->key()));

    EXPECT_EQ(accept("from pat"),
              "accepted " + text::isolated(pat_address) + "; another key was accepted under that name before");
    EXPECT_EQ(accepted_key(pat_address), pat->key());
    EXPECT_EQ(tokens_on_server(), std::vector<Key32>{token_for(pat->key())});
    EXPECT_EQ(row("from pat").second.from, pat_address);
    EXPECT_EQ(row("posing").second.from, nobody);

    // The reply to pat carries her token.
    m().handle(M::ReplyPressed{});
    ASSERT_TRUE(m().compose);
    EXPECT_EQ(m().compose->to, uri(pat_address, *pat));
    const std::string sent = run(only<PendingOp::Send>(m().handle(M::SendPressed{})));
    EXPECT_TRUE(sent.starts_with("sent to " + text::isolated(pat_address) + " (")) << sent;
    ASSERT_TRUE(client::fetch_with(pat->store, pat->account(), FetchOptions{}));

    sends(*pat, "pat again");
    sends(*bob, "posing again", uri(pat_address, *bob));
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
    EXPECT_EQ(row("pat again").first, Folder::Inbox);
    EXPECT_EQ(row("pat again").second.from, pat_address);
    EXPECT_EQ(tier("posing again"), 1) << "bob's token left the server";
    EXPECT_EQ(row("posing again").first, Folder::Requests);
    EXPECT_EQ(row("posing again").second.from, nobody);
}

}  // namespace
