// The user alice, driven through the model as the window drives it, against
// the stand-in server: bob a stranger who writes Reply-To addresses of his
// choosing under his own key, pat a real user of the same server whom alice
// comes to know. Header-only, for the tests of who holds a name.
#pragma once

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "background.h"
#include "crypto.h"
#include "mail_peer.h"
#include "model.h"
#include "text.h"

namespace named {

using M = Message;

template <class T>
T only(const std::vector<PendingOp>& ops) {
    if (ops.size() != 1 || !std::holds_alternative<T>(ops[0].v)) {
        ADD_FAILURE() << "expected one operation of kind " << PendingOp{T{}}.v.index() << ", got " << ops.size();
        return T{};
    }
    return std::get<T>(ops[0].v);
}

class Users : public TwoUsers {
  protected:
    void SetUp() override {
        TwoUsers::SetUp();
        pat = make_peer(server, "pat");
        std::ofstream(alice->dir.path() / "lumetra.key", std::ios::binary)
            .write(reinterpret_cast<const char*>(alice->seed.data()), 32);
        auto started = Lumetra::init(alice->dir.path());
        ASSERT_TRUE(started) << started.error();
        model.emplace(std::move(started->model));
    }

    Lumetra& m() { return *model; }

    // A self-certifying address at the stand-in server with bob's key.
    std::string as_bob(const std::string& user) const {
        return fmt::format("pliv://{}@127.0.0.1:{}/{}", user, server.port(), crypto::b32(bob->key()));
    }
    std::string at_server(const std::string& user) const {
        return fmt::format("{}@127.0.0.1:{}", user, server.port());
    }

    // bob writes to alice with this Reply-To (his own when none, no Reply-To
    // at all when empty), and with the accept token alice handed him when
    // she holds one for him.
    void bob_sends(const std::string& subject, std::optional<std::string> reply_to) {
        Outgoing out;
        out.to = alice->address;
        out.subject = subject;
        out.body = "hello";
        if (reply_to && !reply_to->empty()) out.headers = {{"Reply-To", *reply_to}};
        out.no_reply_to = reply_to.has_value();
        auto sent = client::send(bob->store, bob->account(), out, 5);
        ASSERT_TRUE(sent) << sent.error().fmt();
    }
    // The token that alice's reply to bob carries, which bob files as his
    // fetch would.
    void bob_holds_his_token() {
        ASSERT_TRUE(bob->store.save_token(alice->short_(), alice->account().token_for(bob->key())));
    }
    void pat_sends(const std::string& subject) {
        Outgoing out;
        out.to = alice->address;
        out.subject = subject;
        out.body = "it is me";
        auto sent = client::send(pat->store, pat->account(), out, 5);
        ASSERT_TRUE(sent) << sent.error().fmt();
    }

    // Runs an operation as its background task would and applies its
    // result, then the refresh that follows; the note the result showed.
    std::string run(const PendingOp& op) {
        auto next = m().apply(background::run_op({m().store, m().seed, 5}, op));
        const std::string note = m().note.value_or("");
        for (const PendingOp& then : next) run(then);
        return note;
    }
    void fetch_and_refresh() {
        run(PendingOp::Fetch{std::make_shared<std::atomic<bool>>(false)});
        ASSERT_FALSE(m().note_is_error) << m().note.value_or("");
        run(PendingOp::Snapshot{});
    }
    // The folder and row of the message with this subject, which must be
    // listed exactly once.
    std::pair<Folder, Row> row(const std::string& subject) {
        std::vector<std::pair<Folder, Row>> found;
        for (Folder f : {Folder::Inbox, Folder::Requests})
            for (const Row& r : m().lists[std::size_t(f)])
                if (r.subject == subject) found.emplace_back(f, r);
        if (found.size() != 1) {
            ADD_FAILURE() << subject << " listed " << found.size() << " times";
            return {Folder::Inbox, Row{}};
        }
        return found.front();
    }
    void open(const std::string& subject) {
        const auto [folder, r] = row(subject);
        m().handle(M::MessageSelected{folder, r.id});
        ASSERT_TRUE(m().opened) << m().note.value_or("");
    }
    std::string accept(const std::string& subject) {
        open(subject);
        return run(only<PendingOp::Accept>(m().handle(M::AcceptPressed{})));
    }
    std::string block(const std::string& subject) {
        open(subject);
        auto ops = m().handle(M::BlockPressed{});
        EXPECT_EQ(ops.size(), 1u) << m().note.value_or("");
        return run(only<PendingOp::Block>(ops));
    }
    // The user writes to pat by pat's plain address: pat's key is learned
    // from the server.
    std::string send_to_pat(const std::string& body) {
        m().handle(M::ComposePressed{});
        m().handle(M::ComposeToChanged{pat->short_()});
        m().handle(M::ComposeBodyChanged{body});
        return run(only<PendingOp::Send>(m().handle(M::SendPressed{})));
    }
    void write_to_pat() {
        const std::string sent = send_to_pat("hello pat");
        ASSERT_TRUE(sent.starts_with("sent to")) << sent;
        run(PendingOp::Snapshot{});
    }

    std::vector<Key32> tokens_on_server() const { return server.user("alice")->tokens; }
    Key32 token_of(const Peer& sender) const { return alice->account().token_for(sender.key()); }
    std::optional<Key32> accepted_key(const std::string& address) const {
        auto got = alice->store.one<Bytes>("SELECT identity FROM accepted WHERE address = ?1", {address});
        if (!got || !*got || (*got)->size() != 32) return std::nullopt;
        return to_key(**got);
    }
    const Contact* contact(const std::string& address) {
        for (const Contact& c : m().snapshot->contacts)
            if (c.address == address) return &c;
        return nullptr;
    }

    std::unique_ptr<Peer> pat;
    std::optional<Lumetra> model;
};

}  // namespace named
