// Test users of the stand-in mail server: each with its own seed and a real
// store in a temporary directory, removed when the user goes. Header-only:
// it uses GoogleTest, which the support library does not link.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "account.h"
#include "address.h"
#include "bytes.h"
#include "client.h"
#include "crypto.h"
#include "mail_server.h"
#include "store.h"
#include "temp_dir.h"

struct Peer {
    // A random seed and an empty store in a directory of its own.
    explicit Peer(Address a) : seed(random_seed()), store(open_store(dir)), address(std::move(a)) {}

    TempDir dir;
    Key32 seed{};
    Store store;
    Address address;  // user@127.0.0.1:<port of the server>

    // The account as the application builds it: the seed and the stored
    // rotation index.
    Account account() const {
        auto index = store.rotations();
        EXPECT_TRUE(index) << index.error().fmt();
        auto a = Account::new_(seed, index.value_or(0));
        EXPECT_TRUE(a) << a.error().fmt();
        return std::move(a).value();
    }
    Key32 key() const { return account().me().public_key(); }
    std::string short_() const { return address.short_(); }

  private:
    static Key32 random_seed() {
        Key32 seed{};
        crypto::random_bytes(seed);
        return seed;
    }
    static Store open_store(const TempDir& dir) {
        auto s = Store::open((dir.path() / "lumetra.db").string());
        EXPECT_TRUE(s) << s.error().fmt();
        return std::move(s).value();
    }
};

// A user of the server with a random seed and an empty store; with `pin`,
// the server's key is pinned in it; with `registered`, the name is also
// registered (which needs the pin).
inline std::unique_ptr<Peer> make_peer(const MailServer& server, const std::string& user, bool pin = true,
                                       bool registered = true) {
    auto address = Address::parse(fmt::format("{}@127.0.0.1:{}", user, server.port()));
    EXPECT_TRUE(address) << address.error().fmt();
    auto peer = std::make_unique<Peer>(*address);
    if (pin) {
        auto pinned = peer->store.pin_server("127.0.0.1", server.port(), server.static_key());
        EXPECT_TRUE(pinned) << pinned.error().fmt();
    }
    if (registered) {
        auto r = client::register_(peer->store, peer->address, peer->account(), std::nullopt, 5);
        EXPECT_TRUE(r) << r.error().fmt();
    }
    return peer;
}

// A started server with two registered users, alice and bob.
class TwoUsers : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        alice = make_peer(server, "alice");
        bob = make_peer(server, "bob");
    }

    std::size_t waiting(const std::string& user) const {
        auto u = server.user(user);
        return u ? u->mailbox.size() : 0;
    }

    MailServer server;
    std::unique_ptr<Peer> alice, bob;
};
