// A contact's key moves only along its own verified rotation or by the
// user's import: no reply, draft or key kept from before hands pat's name
// to bob. Driven through the model against the stand-in server.
#include "named_users.h"

#include <tuple>

#include "message.h"

namespace {

using named::only;
using M = Message;

class KeyMoves : public named::Users {
  protected:
    std::string pat_uri(const Key32& key) const {
        return fmt::format("pliv://{}/{}", at_server("pat"), crypto::b32(key));
    }
    std::string import(const std::string& text) { return run(PendingOp::ImportContact{text}); }

    // bob writes as pat while nobody holds the name; the user presses Reply.
    void reply_to_bob_as_pat() {
        bob_sends("posing", as_bob("pat"));
        ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
        ASSERT_EQ(row("posing").second.from, at_server("pat")) << "nobody is known as pat yet";
        open("posing");
        m().handle(M::ReplyPressed{});
        ASSERT_TRUE(m().compose);
        ASSERT_EQ(m().compose->to, as_bob("pat"));
    }
    // The user writes back to bob's key and accepts him as pat while the
    // name is free, so that contact pat holds bob's key, as the user then
    // believed.
    void take_bob_for_pat() {
        ASSERT_NO_FATAL_FAILURE(reply_to_bob_as_pat());
        m().handle(M::ComposeBodyChanged{"hi pat"});
        const std::string sent = run(only<PendingOp::Send>(m().handle(M::SendPressed{})));
        ASSERT_TRUE(sent.starts_with("sent to")) << sent;
        ASSERT_EQ(accept("posing"), "accepted " + text::isolated(at_server("pat")));
        ASSERT_EQ((*alice->store.contact(at_server("pat")))->key, bob->key());
        bob_holds_his_token();
        ASSERT_EQ(tokens_on_server(), std::vector<Key32>{token_of(*bob)});
    }
    // The user learns better and imports pat's own key.
    void import_pat() {
        EXPECT_EQ(import(pat_uri(pat->key())), "imported " + text::isolated(at_server("pat")) + " (verified)");
        EXPECT_EQ((*alice->store.contact(at_server("pat")))->key, pat->key());
        const auto history = *alice->store.history(at_server("pat"));
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].key, bob->key());
        EXPECT_FALSE(history[0].chain) << "an import is no rotation of pat's";
    }

    // A reply drafted to bob's key while pat's name was free, sent once pat
    // is a contact: learned by a send, or imported.
    void send_old_draft(bool by_import) {
        const std::string pat_address = at_server("pat");
        ASSERT_NO_FATAL_FAILURE(reply_to_bob_as_pat());
        m().handle(M::ComposeBodyChanged{"the figures you asked for"});
        for (const PendingOp& op : m().handle(M::GotoMail{Folder::Inbox})) run(op);
        ASSERT_FALSE(m().compose);
        ASSERT_TRUE(draft_to(as_bob("pat")));
        const ops::Draft before = *draft_to(as_bob("pat"));

        if (by_import)
            import(pat_uri(pat->key()));
        else
            ASSERT_NO_FATAL_FAILURE(write_to_pat());
        ASSERT_EQ((*alice->store.contact(pat_address))->key, pat->key());
        const auto sends = server.requests(MailServer::SEND).size();

        m().handle(M::MessageSelected{Folder::Drafts, before.id});
        ASSERT_TRUE(m().compose);
        const std::string note = run(only<PendingOp::Send>(m().handle(M::SendPressed{})));
        EXPECT_TRUE(m().note_is_error);
        EXPECT_EQ(note, fmt::format("not sent: the contact {} holds another key, and its server shows no rotation "
                                    "from it to the key this address carries\n  contact's key: {}\n  this "
                                    "address:  {}\nImporting the address from the contacts panel replaces the "
                                    "contact's key with the one it carries. {}",
                                    text::isolated(pat_address), crypto::fingerprint(pat->key()),
                                    crypto::fingerprint(bob->key()), SEND_REFUSED));

        EXPECT_EQ(server.requests(MailServer::SEND).size(), sends);
        EXPECT_EQ(sealed_to_bob(), 0u);
        EXPECT_EQ(**alice->store.contact(pat_address), (ContactKey{pat->key(), by_import}));
        EXPECT_TRUE(alice->store.history(pat_address)->empty());
        const ops::Draft* after = draft_to(as_bob("pat"));
        ASSERT_TRUE(after);
        EXPECT_EQ(std::tie(after->subject, after->body, after->headers, after->reply),
                  std::tie(before.subject, before.body, before.headers, before.reply));
        EXPECT_FALSE(after->maybe_delivered);
    }

    // How many envelopes waiting for pat open with bob's key.
    std::size_t sealed_to_bob() const {
        std::size_t n = 0;
        const auto pat_box = server.user("pat");
        for (const auto& item : pat_box->mailbox)
            if (message::unseal(bob->account().keys(), item.envelope, store::now())) ++n;
        return n;
    }
    const ops::Draft* draft_to(const std::string& to) const {
        for (const ops::Draft& d : m_drafts())
            if (d.to == to) return &d;
        return nullptr;
    }
    const std::vector<ops::Draft>& m_drafts() const { return model->drafts; }
};

// A reply drafted to bob's key while pat's name was free, sent once pat is a
// contact: refused, nothing sealed to bob, pat keeps her key, the draft is
// back as it was, and the note says what the user can do.
TEST_F(KeyMoves, ADraftToBobsKeySentOncePatIsLearnedIsRefused) { send_old_draft(false); }
TEST_F(KeyMoves, ADraftToBobsKeySentOncePatIsImportedIsRefused) { send_old_draft(true); }

// bob's key, kept in pat's history because the user's import replaced it,
// vouches for nothing: his token leaves the server, his next mail is a
// request named by its key, and a reply to it writes no recipient. Accept on
// pat's own mail then accepts pat's key.
TEST_F(KeyMoves, AKeyAnImportReplacedGivesBobNothingOfPats) {
    const std::string pat_address = at_server("pat");
    ASSERT_NO_FATAL_FAILURE(take_bob_for_pat());
    ASSERT_NO_FATAL_FAILURE(import_pat());
    EXPECT_TRUE(tokens_on_server().empty());

    bob_sends("posing again", as_bob("pat"));
    pat_sends("from pat");
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
    EXPECT_TRUE(tokens_on_server().empty());
    const std::string nobody = client::short_key_name(bob->key());
    EXPECT_EQ(row("posing again").first, Folder::Requests);
    EXPECT_EQ(row("posing again").second.from, nobody);
    EXPECT_EQ(row("from pat").second.from, pat_address);
    open("posing again");
    m().handle(M::ReplyPressed{});
    ASSERT_TRUE(m().compose);
    EXPECT_EQ(m().compose->to, "");
    EXPECT_EQ(m().note, "the sender's reply address reads like " + text::isolated(pat_address));
    m().handle(M::ComposeClosed{});

    EXPECT_EQ(row("from pat").first, Folder::Requests);
    EXPECT_EQ(accept("from pat"), "accepted " + text::isolated(pat_address));
    EXPECT_EQ(accepted_key(pat_address), pat->key());
    EXPECT_EQ(tokens_on_server(), std::vector<Key32>{token_of(*pat)});
}

// The same start with bob blocked, then Accept on pat's mail: the frozen key
// of the acceptance, bob's, is no earlier key of pat's, so the acceptance
// takes pat's key, and bob's next mail stays among the requests.
TEST_F(KeyMoves, BlockingBobThenAcceptingPatAcceptsPatsKey) {
    const std::string pat_address = at_server("pat");
    ASSERT_NO_FATAL_FAILURE(take_bob_for_pat());
    EXPECT_EQ(block("posing"), "blocked " + text::isolated(pat_address));
    ASSERT_NO_FATAL_FAILURE(import_pat());
    pat_sends("from pat");
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
    EXPECT_EQ(accept("from pat"), "accepted " + text::isolated(pat_address));
    EXPECT_EQ(accepted_key(pat_address), pat->key());
    EXPECT_EQ(tokens_on_server(), std::vector<Key32>{token_of(*pat)});

    bob_sends("posing again", as_bob("pat"));
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
    EXPECT_EQ(row("posing again").first, Folder::Requests);
    EXPECT_EQ(row("posing again").second.from, client::short_key_name(bob->key()));
}

// pat, a contact accepted under her first key, rotates: the user writes to
// the address carrying her new key, the send follows the chain her server
// shows, and her first key stays an earlier key, so that her acceptance and
// its token hold.
TEST_F(KeyMoves, AContactsOwnRotationIsFollowedThroughAnAddressCarryingItsKey) {
    const std::string pat_address = at_server("pat");
    ASSERT_NO_FATAL_FAILURE(write_to_pat());
    pat_sends("from pat");
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
    accept("from pat");
    const Key32 first = pat->key();
    auto rotated = client::rotate(pat->store, pat->account(), std::nullopt, 5);
    ASSERT_TRUE(rotated) << rotated.error().fmt();

    m().handle(M::ComposePressed{});
    m().handle(M::ComposeToChanged{pat_uri(rotated->first)});
    m().handle(M::ComposeBodyChanged{"to your new key"});
    const std::string sent = run(only<PendingOp::Send>(m().handle(M::SendPressed{})));
    EXPECT_TRUE(sent.ends_with("; contact rotated to a new key (chain verified)")) << sent;
    EXPECT_EQ((*alice->store.contact(pat_address))->key, rotated->first);
    const auto history = *alice->store.history(pat_address);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].key, first);
    EXPECT_TRUE(history[0].chain);
    ASSERT_TRUE(client::fetch_with(pat->store, pat->account(), FetchOptions{}));
    EXPECT_EQ(pat->store.mail("all")->size(), 2u) << "both mails open for pat";

    EXPECT_EQ(accepted_key(pat_address), first);
    EXPECT_EQ(tokens_on_server(), std::vector<Key32>{alice->account().token_for(first)})
        << "the token pat was handed stays";
    pat_sends("rotated");
    ASSERT_NO_FATAL_FAILURE(fetch_and_refresh());
    EXPECT_EQ(row("rotated").second.from, pat_address);
    ASSERT_TRUE(contact(pat_address));
    EXPECT_EQ(contact(pat_address)->accepted, true);
}

}  // namespace
