// alice's model against the stand-in server, as the window drives it, for
// the tests of who holds a name: alice is the user, bob a stranger, pat a
// real user of the same server. Header-only, like mail_peer.h.
#pragma once

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "background.h"
#include "mail_peer.h"
#include "model.h"

// The one operation of kind T among `ops`; a failure when there is not
// exactly one.
template <class T>
T only(const std::vector<PendingOp>& ops) {
    if (ops.size() != 1 || !std::holds_alternative<T>(ops[0].v)) {
        ADD_FAILURE() << "expected one operation of kind " << PendingOp{T{}}.v.index() << ", got " << ops.size();
        return T{};
    }
    return std::get<T>(ops[0].v);
}

class AliceModel : public TwoUsers {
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

    std::string at_server(const std::string& user) const {
        return fmt::format("{}@127.0.0.1:{}", user, server.port());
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

    std::vector<Key32> tokens_on_server() const { return server.user("alice")->tokens; }
    std::optional<Key32> accepted_key(const std::string& address) const {
        auto got = alice->store.one<Bytes>("SELECT identity FROM accepted WHERE address = ?1", {address});
        if (!got || !*got || (*got)->size() != 32) return std::nullopt;
        return to_key(**got);
    }

    std::unique_ptr<Peer> pat;
    std::optional<Lumetra> model;
};
