// Describing a whole listing at once: the folder index without envelopes,
// one message found by id, the contacts read once to name every sender, and
// the opened part of a message handed out by the fetch.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "account.h"
#include "client.h"
#include "crypto.h"
#include "look_alike_cases.h"
#include "mail_peer.h"
#include "mail_server.h"
#include "message.h"
#include "store.h"
#include "temp_dir.h"

namespace {

Key32 random_key() {
    Key32 k{};
    crypto::random_bytes(k);
    return k;
}

Store open_store(const TempDir& dir) {
    auto s = Store::open(dir.file("lumetra.db"));
    EXPECT_TRUE(s) << s.error().fmt();
    return std::move(*s);
}

std::string uri(std::string_view user_host, const Key32& key) {
    return fmt::format("pliv://{}/{}", user_host, crypto::b32(key));
}

Account new_account(std::uint32_t index = 0) {
    auto a = Account::new_(random_key(), index);
    EXPECT_TRUE(a) << a.error().fmt();
    return std::move(*a);
}

std::vector<Key32> public_keys(const Account& account) {
    std::vector<Key32> keys;
    for (const Identity& identity : account.keys()) keys.push_back(identity.public_key());
    return keys;
}

// Both ways of naming a signer must agree, and give `expected`.
void expect_named(const Store& store, const Account& me, const Key32& key, std::optional<std::string> hint,
                  std::optional<std::string> expected) {
    auto names = client::SenderNames::read(store, me);
    ASSERT_TRUE(names) << names.error().fmt();
    std::optional<std::string_view> h;
    if (hint) h = *hint;
    auto slow = store.address_of(key, h, public_keys(me));
    ASSERT_TRUE(slow) << slow.error().fmt();
    EXPECT_EQ(*slow, expected) << (hint ? *hint : "(no hint)");
    EXPECT_EQ(names->address_of(key, h), expected) << (hint ? *hint : "(no hint)");
}

struct HintCase {
    const char* what;
    Key32 key;
    std::optional<std::string> hint;
    std::optional<std::string> expected;
};

// expect_named on each case, and a listing, which names the sender from
// the message's heading alone, by the same rule.
void expect_table(const Store& store, const Account& me, const std::vector<HintCase>& cases) {
    auto names = client::SenderNames::read(store, me);
    ASSERT_TRUE(names) << names.error().fmt();
    for (const HintCase& c : cases) {
        SCOPED_TRACE(c.what);
        expect_named(store, me, c.key, c.hint, c.expected);
        Opened opened;
        opened.sender_key = c.key;
        if (c.hint) opened.headers["reply-to"] = *c.hint;
        EXPECT_EQ(names->name(client::heading_of(opened)), c.expected.value_or(client::short_key_name(c.key)));
    }
}

TEST(SenderNames, FollowTheRuleOfAddressOf) {
    TempDir dir;
    Store store = open_store(dir);
    const Account me = new_account();
    const Key32 carol = random_key(), dave = random_key(), stranger = random_key(), shared = random_key();
    ASSERT_TRUE(store.save_contact("carol@mail.example", carol, true));
    ASSERT_TRUE(store.save_contact("dave@mail.example:2000", dave, false));
    ASSERT_TRUE(store.save_contact("twin-b@mail.example", shared, false));
    ASSERT_TRUE(store.save_contact("twin-a@mail.example", shared, false));
    auto first_holder = store.address_of(shared, std::nullopt);
    ASSERT_TRUE(first_holder && *first_holder);

    const std::vector<HintCase> cases = {
        {"a contact holds the key", carol, std::nullopt, "carol@mail.example"},
        {"a contact wins over any hint", carol, uri("eve@evil.example", carol), "carol@mail.example"},
        {"the port is kept", dave, std::nullopt, "dave@mail.example:2000"},
        {"two contacts with one key: the first in the store's order", shared, std::nullopt, **first_holder},
        {"no contact, no hint", stranger, std::nullopt, std::nullopt},
        {"a hint carrying exactly the key", stranger, uri("sam@mail.example", stranger), "sam@mail.example"},
        {"a bare hint with the key", stranger, "sam@mail.example:1962/" + crypto::b32(stranger),
         "sam@mail.example:1962"},
        {"a hint on the default port shows no port", stranger, uri("sam@mail.example:1961", stranger),
         "sam@mail.example"},
        {"a hint carrying another key", stranger, uri("sam@mail.example", carol), std::nullopt},
        {"a hint without a key", stranger, "sam@mail.example", std::nullopt},
        {"a hint that does not parse", stranger, "not an address", std::nullopt},
        {"a hint naming a contact held under another key", stranger, uri("carol@mail.example", stranger),
         std::nullopt},
    };
    expect_table(store, me, cases);
}

// Whom the user knows, for the Inbox: the user's own keys, a contact's keys
// now and before, and an acceptance holding its name, blocked or not; and
// the acceptance whose name accepting a newcomer takes over.
TEST(SenderNames, KnowTheUserContactsAndAcceptancesAndWhoseNameAnOwnerTakes) {
    TempDir dir;
    Store store = open_store(dir);
    const Account me = new_account(1);
    const Key32 carol = random_key(), carol_before = random_key(), bob = random_key(), eve = random_key(),
                dan = random_key(), stranger = random_key();
    ASSERT_TRUE(store.save_contact("carol@mail.example", carol, true));
    ASSERT_TRUE(store.save_history("carol@mail.example", carol_before, 1, true));  // her own rotation
    const Key32 carol_replaced = random_key();
    ASSERT_TRUE(store.save_history("carol@mail.example", carol_replaced, 2, false));  // an import replaced it
    ASSERT_TRUE(store.accept("bob@mail.example", bob));
    ASSERT_TRUE(store.accept("dan@mail.example", dan));
    ASSERT_TRUE(store.block("dan@mail.example"));
    // Under the contact's name with another key: it holds nothing.
    ASSERT_TRUE(store.accept("carol@mail.example", eve));
    auto names = client::SenderNames::read(store, me);
    ASSERT_TRUE(names) << names.error().fmt();

    const std::pair<const char*, Key32> known[] = {
        {"the user now", me.me().public_key()}, {"the user before", me.keys().front().public_key()},
        {"a contact", carol},                    {"a contact's earlier key", carol_before},
        {"an acceptance", bob},                  {"a blocked acceptance", dan},
    };
    for (const auto& [what, key] : known) EXPECT_TRUE(names->knows(key)) << what;
    EXPECT_FALSE(names->knows(eve)) << "an acceptance that holds no name";
    EXPECT_FALSE(names->knows(carol_replaced)) << "a key an import replaced vouches for nothing";
    EXPECT_FALSE(names->knows(stranger));

    const auto over = [&](std::string_view reply_to, const Key32& key) -> std::optional<std::string> {
        auto address = Address::parse(uri(reply_to, key));
        EXPECT_TRUE(address) << reply_to;
        if (!address) return "does not parse";
        return names->taken_over(key, *address);
    };
    EXPECT_EQ(over("bob@mail.example", stranger), "bob@mail.example");
    EXPECT_EQ(over("b0b@mail.example", stranger), "bob@mail.example") << "a look-alike names the acceptance";
    EXPECT_EQ(over("dan@mail.example", stranger), "dan@mail.example") << "blocked, the name is still held";
    EXPECT_EQ(over("bob@mail.example", bob), std::nullopt) << "the key holds it already";
    EXPECT_EQ(over("carol@mail.example", stranger), std::nullopt) << "a contact's name";
    EXPECT_EQ(over("sam@mail.example", stranger), std::nullopt) << "nobody holds it";
    EXPECT_EQ(names->taken_over(stranger, Address::parse(uri("bob@mail.example", eve)).value()), std::nullopt)
        << "the Reply-To carries another key";
}

TEST(SenderNames, AgreeWithAddressOfOverTwoThousandContacts) {
    auto opened = Store::open(":memory:");  // 2,000 commits on disk take long
    ASSERT_TRUE(opened);
    const Store& store = *opened;
    std::vector<Key32> keys;
    for (int i = 0; i < 2000; ++i) {
        keys.push_back(random_key());
        ASSERT_TRUE(store.save_contact(fmt::format("user{}@host{}.example", i, i % 7), keys.back(), i % 2 == 0));
    }
    const Account me = new_account();
    auto names = client::SenderNames::read(store, me);
    ASSERT_TRUE(names);
    for (int i = 0; i < 2000; i += 37) {
        EXPECT_EQ(names->address_of(keys[i], std::nullopt), fmt::format("user{}@host{}.example", i, i % 7));
    }
    // Hints for strangers: one free address, one held by a contact.
    const Key32 stranger = random_key();
    expect_named(store, me, stranger, uri("new@host.example", stranger), "new@host.example");
    expect_named(store, me, stranger, uri("user5@host5.example", stranger), std::nullopt);
    expect_named(store, me, stranger, std::nullopt, std::nullopt);
}

TEST(SenderNames, ReadTheContactsOnceWhileTheStoreChanges) {
    TempDir dir;
    Store store = open_store(dir);
    const Key32 carol = random_key();
    const Account me = new_account();
    auto before = client::SenderNames::read(store, me);
    ASSERT_TRUE(before);
    ASSERT_TRUE(store.save_contact("carol@mail.example", carol, true));
    EXPECT_EQ(before->address_of(carol, std::nullopt), std::nullopt);
    auto after = client::SenderNames::read(store, me);
    EXPECT_EQ(after->address_of(carol, std::nullopt), "carol@mail.example");
}

// A sender may name itself only where it passes for no one else: not for the
// user (unless it signs with one of the user's own identities), not for a
// contact, and not with an address that is drawn like theirs.
TEST(SenderNames, NoHintPassesForTheUserOrAContact) {
    TempDir dir;
    Store store = open_store(dir);
    const Account me = new_account(2);
    ASSERT_TRUE(store.set_account(*Address::parse("me@127.0.0.1")));
    const Key32 alice = random_key(), stranger = random_key();
    ASSERT_TRUE(store.save_contact("alice@127.0.0.1", alice, true));
    const Key32 first_own = me.keys().front().public_key(), current_own = me.me().public_key();
    const std::string s = crypto::b32(stranger);

    const std::vector<HintCase> cases = {
        {"the user's address under a stranger's key", stranger, uri("me@127.0.0.1", stranger), std::nullopt},
        {"the same with the default port written out", stranger, uri("me@127.0.0.1:1961", stranger), std::nullopt},
        {"the same as a bare address with a key", stranger, "me@127.0.0.1/" + s, std::nullopt},
        {"the user's address under the current identity", current_own, uri("me@127.0.0.1", current_own),
         "me@127.0.0.1"},
        {"the user's address under an earlier identity", first_own, uri("me@127.0.0.1", first_own),
         "me@127.0.0.1"},
        {"another port is another address", stranger, uri("me@127.0.0.1:1962", stranger), "me@127.0.0.1:1962"},
        {"a contact's address under another key", stranger, uri("alice@127.0.0.1", stranger), std::nullopt},
        {"a contact's address under the user's key", current_own, uri("alice@127.0.0.1", current_own),
         std::nullopt},
        // Look-alikes of the contact and of the user.
        {"zero-width space", stranger, uri("alice@127.0.0.1\u200b", stranger), std::nullopt},
        {"NUL byte", stranger, uri(std::string("alice@127.0.0.1\0x", 17), stranger), std::nullopt},
        {"right-to-left override", stranger, uri("alice@\u202e1.0.0.721", stranger), std::nullopt},
        {"zero-width joiner after the user's host", stranger, uri("me@127.0.0.1\u200d", stranger), std::nullopt},
        {"byte order mark", stranger, uri("alice@\ufeff127.0.0.1", stranger), std::nullopt},
        {"word joiner", stranger, uri("alice@127.0\u2060.0.1", stranger), std::nullopt},
        {"first-strong isolate", stranger, uri("me@\u2068127.0.0.1\u2069", stranger), std::nullopt},
        {"variation selector", stranger, uri("alice@127.0.0.1\ufe0f", stranger), std::nullopt},
        {"no-break space", stranger, uri("alice@127.0.0.1\u00a0", stranger), std::nullopt},
        {"line separator", stranger, uri("alice@127.0.0.1\u2028", stranger), std::nullopt},
        {"escape sequence", stranger, uri("alice@127.0.0.1\x1b[8m", stranger), std::nullopt},
        {"invalid UTF-8", stranger, uri("alice@127.0.0.1\xc0", stranger), std::nullopt},
        // A free address in plain letters still names its holder.
        {"a free address", stranger, uri("sam@127.0.0.1", stranger), "sam@127.0.0.1"},
        {"a free address in another script", stranger, uri("sam@b\u00fccher.example", stranger),
         "sam@b\u00fccher.example"},
    };
    expect_table(store, me, cases);

    // Without an account bound there is no one to pass for.
    TempDir unbound_dir;
    Store unbound = open_store(unbound_dir);
    expect_named(unbound, me, stranger, uri("me@127.0.0.1", stranger), "me@127.0.0.1");
}

// Nor with an address that reads like theirs: the same host in other letter
// case or with a final dot (one server to the resolver), or the same
// confusable skeleton (letters of another script, "rn" for "m").
TEST(SenderNames, NoHintReadsLikeTheUserOrAContact) {
    TempDir dir;
    Store store = open_store(dir);
    const Account me = new_account(1);
    ASSERT_TRUE(store.set_account(*Address::parse("me@mail.example")));
    const Key32 alice = random_key(), stranger = random_key(), own = me.me().public_key();
    ASSERT_TRUE(store.save_contact("alice@bank.example", alice, true));
    ASSERT_TRUE(store.save_contact("carol@pay.example:2000", random_key(), false));

    const std::vector<HintCase> cases = {
        {"the user's host in capitals", stranger, uri("me@Mail.example", stranger), std::nullopt},
        {"the user's host with a final dot", stranger, uri("me@mail.example.", stranger), std::nullopt},
        {"both at once", stranger, uri("me@MAIL.EXAMPLE.", stranger), std::nullopt},
        {"rn for m in the user's name", stranger, uri("rne@mail.example", stranger), std::nullopt},
        {"a contact's host in capitals", stranger, uri("alice@Bank.example", stranger), std::nullopt},
        {"a contact's host with a final dot", stranger, uri("alice@bank.example.", stranger), std::nullopt},
        {"a Cyrillic letter in a contact's host", stranger, uri("alice@b\u0430nk.example", stranger),
         std::nullopt},
        {"a digit one for a letter l", stranger, uri("a1ice@bank.example", stranger), std::nullopt},
        {"a Cyrillic letter, capitals and a final dot", stranger, uri("alice@B\u0430NK.example.", stranger),
         std::nullopt},
        {"a contact off the default port, in capitals", stranger, uri("carol@PAY.example:2000", stranger),
         std::nullopt},
        {"U+FFFD in a contact's host", stranger, uri("alice@bank.example\ufffd", stranger), std::nullopt},
        {"U+FFFD for a byte that was not text", stranger, uri("alice@bank\ufffd.example", stranger), std::nullopt},
        // The user's own identities may name the user however they write it.
        {"the user's host in capitals, the user's key", own, uri("me@Mail.example", own), "me@Mail.example"},
        // Addresses that only share a part are others.
        {"another server", stranger, uri("alice@bank.example.org", stranger), "alice@bank.example.org"},
        {"another port", stranger, uri("alice@bank.example:1962", stranger), "alice@bank.example:1962"},
        {"a contact's server at another port", stranger, uri("carol@pay.example", stranger), "carol@pay.example"},
        {"another user", stranger, uri("alicia@bank.example", stranger), "alicia@bank.example"},
    };
    expect_table(store, me, cases);
}

// The keys of look_alike::Who: the user's from an account, the others at random.
struct LookAlikeKeys {
    Account me = new_account();
    std::map<look_alike::Who, Key32> others{{look_alike::Who::Stranger, random_key()},
                                            {look_alike::Who::Carol, random_key()},
                                            {look_alike::Who::Bob, random_key()},
                                            {look_alike::Who::Dave, random_key()},
                                            {look_alike::Who::Erin, random_key()},
                                            {look_alike::Who::Frank, random_key()},
                                            {look_alike::Who::Alice, random_key()},
                                            {look_alike::Who::Mallory, random_key()}};
    Key32 of(look_alike::Who who) const {
        return who == look_alike::Who::User ? me.me().public_key() : others.at(who);
    }
};

// A store bound to look_alike::USER that holds these contacts and the
// accepted senders.
void hold(const Store& store, const LookAlikeKeys& keys, const std::vector<look_alike::Contact>& contacts) {
    ASSERT_TRUE(store.set_account(*Address::parse(look_alike::USER)));
    for (const auto& contact : contacts) ASSERT_TRUE(store.save_contact(contact.address, keys.of(contact.who), true));
    for (const auto& sender : look_alike::accepted()) ASSERT_TRUE(store.accept(sender.address, keys.of(sender.who)));
    for (const auto& earlier : look_alike::replaced())
        ASSERT_TRUE(store.save_history(earlier.address, keys.of(earlier.who), 1, /*chain=*/false));
}

// Every hint that reads like the user or a contact, or whose host is unfit to
// be shown, names nobody: not through the store, not in a listing.
TEST(SenderNames, NoLookAlikeOfTheUserOrAContactNamesAnyone) {
    TempDir dir;
    Store store = open_store(dir);
    const LookAlikeKeys keys;
    hold(store, keys, look_alike::contacts());
    std::vector<HintCase> cases;
    for (const auto& c : look_alike::refused()) {
        const Key32 signer = keys.of(c.signer);
        cases.push_back({c.what, signer, look_alike::reply_to(c.hint, signer), std::nullopt});
    }
    expect_table(store, keys.me, cases);
}

// A hint that reads like the entry holding its key is that entry; the user's
// own mail is the user's beside a contact that reads like the user; a host in
// one script of its own, or an address literal, names its holder.
TEST(SenderNames, ARealContactOrTheUserKeepsItsName) {
    for (const auto& c : look_alike::kept()) {
        TempDir dir;
        Store store = open_store(dir);
        const LookAlikeKeys keys;
        hold(store, keys, c.contacts);
        const Key32 signer = keys.of(c.signer);
        expect_table(store, keys.me, {{c.what, signer, look_alike::reply_to(c.hint, signer), c.named}});
    }
}

// A store with messages in every folder, sealed by one sender to one account.
class Listing : public ::testing::Test {
  protected:
    void SetUp() override {
        auto a = Account::new_(random_key(), 0);
        ASSERT_TRUE(a);
        me.emplace(std::move(*a));
        auto s = Account::new_(random_key(), 0);
        ASSERT_TRUE(s);
        sender.emplace(std::move(*s));
    }

    Bytes sealed(std::string_view text, std::uint64_t at = 1700000000) { return sealed_by(*sender, text, at); }
    Bytes sealed_by(const Account& signer, std::string_view text, std::uint64_t at = 1700000000) {
        auto env = message::seal(signer.me(), me->me().public_key(), as_bytes(text), at, true);
        EXPECT_TRUE(env) << env.error().fmt();
        return *env;
    }

    Key32 put_inbox(std::string_view text, std::int64_t at, std::uint8_t tier, bool kept = false) {
        return put_inbox_by(*sender, text, at, tier, kept);
    }
    Key32 put_inbox_by(const Account& signer, std::string_view text, std::int64_t at, std::uint8_t tier,
                       bool kept = false) {
        Bytes env = sealed_by(signer, text);
        const Key32 id = client::message_id(env);
        EXPECT_TRUE(store.store_inbox(id, env, at, tier, kept));
        return id;
    }

    TempDir dir;
    Store store = open_store(dir);
    std::optional<Account> me, sender;
};

TEST_F(Listing, IndexMatchesTheFolderListingWithoutEnvelopes) {
    put_inbox("b", 200, 0, true);
    put_inbox("a", 100, 0);
    put_inbox("same time 1", 150, 0);
    put_inbox("same time 2", 150, 0);
    put_inbox("request", 120, 1);
    Bytes own = sealed("sent");
    ASSERT_TRUE(store.store_sent(random_key(), "bob@mail.example", own, 300));
    ASSERT_TRUE(store.store_sent(random_key(), "", own, 90));

    for (const char* folder : {"inbox", "requests", "sent", "all", "", "Sent"}) {
        SCOPED_TRACE(folder);
        auto full = store.mail(folder);
        auto index = store.mail_index(folder);
        ASSERT_TRUE(full && index);
        ASSERT_EQ(full->size(), index->size());
        for (std::size_t i = 0; i < full->size(); ++i) {
            EXPECT_EQ((*index)[i].id, (*full)[i].id);
            EXPECT_EQ((*index)[i].at, (*full)[i].at);
            EXPECT_EQ((*index)[i].recipient, (*full)[i].recipient);
            EXPECT_EQ((*index)[i].kept, (*full)[i].kept);
        }
    }
    EXPECT_EQ(store.mail_index("inbox")->size(), 4u);
    EXPECT_EQ(store.mail_index("requests")->size(), 1u);
    EXPECT_EQ(store.mail_index("sent")->size(), 2u);
}

// What was stored since an index was read, for a folder that only grew: the
// same entries as the whole index gives for them, in the same order, even
// when the other folder of the table grew meanwhile.
TEST_F(Listing, IndexSinceGivesWhatWasStoredSince) {
    put_inbox("old", 500, 0);
    auto whole = store.mail_index_since("requests", std::nullopt);
    ASSERT_TRUE(whole) << whole.error().fmt();
    EXPECT_TRUE(whole->entries.empty());
    EXPECT_GT(whole->last_row, 0);  // the table's, not the folder's
    auto inbox = store.mail_index_since("inbox", std::nullopt);
    ASSERT_EQ(inbox->entries.size(), 1u);

    put_inbox("later request", 50, 1);
    put_inbox("later b", 700, 0);
    put_inbox("later a", 10, 0);
    ASSERT_TRUE(store.store_sent(random_key(), "bob@mail.example", sealed("sent"), 5));
    auto added = store.mail_index_since("inbox", inbox->last_row);
    ASSERT_TRUE(added) << added.error().fmt();
    const auto now = *store.mail_index("inbox");
    ASSERT_EQ(added->entries.size(), 2u);
    EXPECT_EQ(added->entries.at(0).id, now.at(0).id);  // time 10, before the old one
    EXPECT_EQ(added->entries.at(1).id, now.at(2).id);
    EXPECT_GT(added->last_row, inbox->last_row);
    auto requests = store.mail_index_since("requests", whole->last_row);
    ASSERT_EQ(requests->entries.size(), 1u);
    EXPECT_EQ(requests->entries.at(0).at, 50);
    EXPECT_TRUE(store.mail_index_since("requests", requests->last_row)->entries.empty());

    auto sent = store.mail_index_since("sent", 0);
    ASSERT_EQ(sent->entries.size(), 1u);
    EXPECT_EQ(sent->entries.at(0).recipient, "bob@mail.example");
    EXPECT_EQ(sent->entries.at(0).at, 5);
    EXPECT_TRUE(store.mail_index_since("sent", sent->last_row)->entries.empty());
    auto memory = Store::open(":memory:");  // one connection only
    ASSERT_TRUE(memory);
    auto empty = memory->mail_index_since("inbox", std::nullopt);
    ASSERT_TRUE(empty) << empty.error().fmt();
    EXPECT_EQ(empty->last_row, 0);
}

// A fetch stores thousands of messages between two readings: read then
// through the listing index rather than row by row, they must be the same
// entries, in the same order, for every folder; and without the index (a
// store that lacks it) the same again, read from the table.
TEST_F(Listing, IndexSinceGivesWhatWasStoredSinceWhenMuchWasStored) {
    put_inbox("old", 500, 0);
    ASSERT_TRUE(store.store_sent(random_key(), "old@mail.example", sealed("sent"), 500));
    const char* const folders[] = {"inbox", "requests", "sent", "all"};
    std::map<std::string, std::int64_t> before;
    for (const char* folder : folders) before[folder] = store.mail_index_since(folder, std::nullopt)->last_row;

    const Bytes env = sealed("many");
    std::set<Key32> added;
    for (int i = 0; i < 900; ++i) {  // more than a few for each table
        const Key32 id = random_key();
        added.insert(id);
        const std::int64_t at = 1000 - (i * 37) % 900;  // not in the order stored, some at one time
        if (i % 3 == 2) {
            ASSERT_TRUE(store.store_sent(id, fmt::format("r{}@mail.example", i), env, at));
        } else {
            ASSERT_TRUE(store.store_inbox(id, env, at, std::uint8_t(i % 3), i % 5 == 0));
        }
    }
    auto read_every_folder = [&] {
        for (const char* folder : folders) {
            SCOPED_TRACE(folder);
            auto since = store.mail_index_since(folder, before[folder]);
            ASSERT_TRUE(since) << since.error().fmt();
            auto whole = store.mail_index(folder);
            ASSERT_TRUE(whole);
            std::vector<Store::MailEntry> expected;
            for (const Store::MailEntry& e : *whole) {
                if (added.contains(e.id)) expected.push_back(e);
            }
            ASSERT_GT(expected.size(), 200u);
            ASSERT_EQ(since->entries.size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(since->entries[i].id, expected[i].id);
                EXPECT_EQ(since->entries[i].at, expected[i].at);
                EXPECT_EQ(since->entries[i].recipient, expected[i].recipient);
                EXPECT_EQ(since->entries[i].kept, expected[i].kept);
            }
            EXPECT_TRUE(store.mail_index_since(folder, since->last_row)->entries.empty());
        }
    };
    read_every_folder();
    EXPECT_EQ(store.listing_index_misses(), 0u) << "a folder's reading of many rows did not use its listing index";

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("lumetra.db").c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "DROP INDEX inbox_listing; DROP INDEX sent_listing;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    read_every_folder();
    EXPECT_EQ(store.listing_index_misses(), std::size(folders));
}

TEST_F(Listing, FindMailLooksOnlyInTheFolder) {
    const Key32 main_id = put_inbox("main", 100, 0, true);
    const Key32 request_id = put_inbox("request", 110, 1);
    Bytes own = sealed("sent");
    const Key32 sent_id = random_key();
    ASSERT_TRUE(store.store_sent(sent_id, "bob@mail.example", own, 300));

    auto found = store.find_mail("inbox", main_id);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->id, main_id);
    EXPECT_TRUE((*found)->kept);
    EXPECT_EQ((*found)->at, 100);
    EXPECT_EQ((*found)->envelope, store.mail("inbox")->at(0).envelope);

    EXPECT_FALSE(*store.find_mail("inbox", request_id));  // a request is not in the main inbox
    EXPECT_TRUE(*store.find_mail("requests", request_id));
    EXPECT_FALSE(*store.find_mail("requests", main_id));
    EXPECT_TRUE(*store.find_mail("all", request_id));
    EXPECT_FALSE(*store.find_mail("sent", main_id));
    auto sent = store.find_mail("sent", sent_id);
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ((*sent)->recipient, "bob@mail.example");
    EXPECT_FALSE((*sent)->kept);
    EXPECT_FALSE(*store.find_mail("inbox", random_key()));

    // Many, one at a time: what the folder holds, in the order asked, each
    // with the place of its id.
    const Key32 asked[] = {request_id, main_id, random_key(), sent_id};
    auto walk = [&](const char* folder) {
        std::vector<std::pair<std::size_t, Stored>> got;
        auto done = store.each_mail(folder, asked, [&](std::size_t place, Stored m) {
            // The store is free for others while a message is handed out.
            EXPECT_TRUE(store.find_mail("sent", sent_id));
            got.emplace_back(place, std::move(m));
        });
        EXPECT_TRUE(done) << done.error().fmt();
        return got;
    };
    auto all = walk("all");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].first, 0u);
    EXPECT_EQ(all[0].second.id, request_id);
    EXPECT_EQ(all[1].first, 1u);
    EXPECT_EQ(all[1].second.id, main_id);
    EXPECT_EQ(all[1].second.envelope, (*store.find_mail("inbox", main_id))->envelope);
    auto in_sent = walk("sent");
    ASSERT_EQ(in_sent.size(), 1u);
    EXPECT_EQ(in_sent[0].first, 3u);
    EXPECT_EQ(in_sent[0].second.recipient, "bob@mail.example");
    EXPECT_TRUE(store.each_mail("requests", {}, [](std::size_t, Stored) { ADD_FAILURE(); }));
}

TEST_F(Listing, DescribeWithSenderNamesEqualsDescribe) {
    const std::string reply_to = uri("sender@mail.example", sender->me().public_key());
    put_inbox("---\nSubject: hello\nReply-To: " + reply_to + "\nX-Tag: 1\n---\nbody text", 100, 0);
    put_inbox("no frontmatter, unknown sender", 101, 0);
    put_inbox("bad utf-8 \xff\xfe end", 102, 0);
    for (int round = 0; round < 2; ++round) {
        auto names = client::SenderNames::read(store, *me);
        ASSERT_TRUE(names);
        auto inbox = store.mail("inbox");
        ASSERT_TRUE(inbox);
        for (const Stored& m : *inbox) {
            auto slow = client::describe(store, *me, m);
            auto fast = client::describe(*names, *me, m);
            ASSERT_TRUE(slow && fast);
            EXPECT_EQ(fast->sender, slow->sender);
            EXPECT_EQ(fast->subject, slow->subject);
            EXPECT_EQ(fast->body, slow->body);
            EXPECT_EQ(fast->sender_key, slow->sender_key);
            EXPECT_EQ(fast->at, slow->at);
            EXPECT_EQ(fast->headers, slow->headers);
            // Naming from the heading, its hint read once, gives the same name.
            auto opened = client::open_stored(*me, m.envelope);
            ASSERT_TRUE(opened);
            const Heading heading = client::heading_of(*opened);
            EXPECT_EQ(names->name(heading), slow->sender);
            EXPECT_EQ(heading.subject, slow->subject);
            EXPECT_EQ(heading.at, slow->at);
            EXPECT_EQ(heading.sender_key, slow->sender_key);
        }
        // The second round: the sender is a contact under another address.
        ASSERT_TRUE(store.save_contact("known@mail.example", sender->me().public_key(), true));
    }
    auto names = client::SenderNames::read(store, *me);
    EXPECT_EQ(names->name(client::heading_of(*client::open_stored(*me, store.mail("inbox")->at(0).envelope))),
              "known@mail.example");

    // A message to someone else does not open.
    auto other = Account::new_(random_key(), 0);
    EXPECT_FALSE(client::describe(*names, *other, store.mail("inbox")->at(0)));
    EXPECT_FALSE(client::open_stored(*other, store.mail("inbox")->at(0).envelope));
}

// Opened messages are named alike by describe, by the contacts read once and
// by a hint read once: a stranger's Reply-To in the user's name, or in a name
// drawn like it, leaves the stranger nameless; the user's own mail keeps it.
TEST_F(Listing, EveryWayOfNamingRefusesTheUsersAddressToAStranger) {
    ASSERT_TRUE(store.set_account(*Address::parse("me@mail.example")));
    const std::string nobody = client::short_key_name(sender->me().public_key());
    struct Case {
        const Account* signer;
        std::string reply_to;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {&*sender, uri("me@mail.example", sender->me().public_key()), nobody},
        {&*sender, uri("me@mail.example\u200b", sender->me().public_key()), nobody},
        {&*sender, uri("me@\u202email.example", sender->me().public_key()), nobody},
        {&*me, uri("me@mail.example", me->me().public_key()), "me@mail.example"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.reply_to);
        const std::string text = "---\nReply-To: " + c.reply_to + "\n---\nhi";
        const Key32 id = put_inbox_by(*c.signer, text, 100 + std::int64_t(i), 1);
        auto stored = store.find_mail("requests", id);
        ASSERT_TRUE(stored && *stored);
        auto slow = client::describe(store, *me, **stored);
        ASSERT_TRUE(slow) << slow.error().fmt();
        EXPECT_EQ(slow->sender, c.expected);
        auto names = client::SenderNames::read(store, *me);
        ASSERT_TRUE(names);
        EXPECT_EQ(client::describe(*names, *me, **stored)->sender, c.expected);
        auto opened = client::open_stored(*me, (*stored)->envelope);
        ASSERT_TRUE(opened);
        EXPECT_EQ(names->name(client::heading_of(*opened)), c.expected);
    }
}

TEST_F(Listing, ANobodyIsNamedByTheStartOfTheKey) {
    put_inbox("hi", 100, 0);
    auto names = client::SenderNames::read(store, *me);
    auto opened = client::open_stored(*me, store.mail("inbox")->at(0).envelope);
    ASSERT_TRUE(opened);
    EXPECT_EQ(names->name(client::heading_of(*opened)),
              "<" + crypto::b32(sender->me().public_key()).substr(0, 20) + "\u2026>");
    EXPECT_EQ(opened->reply_to(), std::nullopt);
}

TEST_F(Listing, IndexReadWhileAnotherThreadStoresSeesEveryCommittedRow) {
    constexpr int N = 120;
    std::vector<Bytes> envelopes;
    for (int i = 0; i < N; ++i) envelopes.push_back(sealed(fmt::format("m{}", i)));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < N; ++i) {
            EXPECT_TRUE(store.store_inbox(client::message_id(envelopes[std::size_t(i)]), envelopes[std::size_t(i)],
                                          i, 0, false));
        }
        done = true;
    });
    std::size_t last = 0;
    while (!done) {
        auto index = store.mail_index("inbox");
        ASSERT_TRUE(index) << index.error().fmt();
        EXPECT_GE(index->size(), last);  // rows only ever arrive
        last = index->size();
    }
    writer.join();
    EXPECT_EQ(store.mail_index("inbox")->size(), std::size_t(N));  // a write is seen as soon as it returns
}

// A reader that takes the generations before and after reading the tables
// must see a removal committed in between, even before its generation has
// moved: while a removal is under way, every reading of its generation is
// one never given before. Here the removal waits on a write lock that
// another connection holds.
TEST_F(Listing, ARemovalUnderWayShowsARemovalGenerationNeverSeenBefore) {
    const Key32 id = put_inbox("doomed", 100, 0);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("lumetra.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const Store::Generations before = store.generations();
    std::thread removing([&] { EXPECT_TRUE(store.delete_local("inbox", id)); });

    // The removal is under way once its generation moves: it cannot finish
    // while the other connection holds the lock.
    bool under_way = false;
    for (int waits = 0; waits < 30'000 && !under_way; ++waits) {
        under_way = store.generations().inbox_removed != before.inbox_removed;
        if (!under_way) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const Store::Generations first = store.generations(), second = store.generations();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    removing.join();
    ASSERT_TRUE(under_way);
    EXPECT_NE(first.inbox_removed, second.inbox_removed);
    EXPECT_NE(first.inbox_removed, before.inbox_removed);
    EXPECT_EQ(first.sent_removed, before.sent_removed);  // the other table is not being removed from
    EXPECT_EQ(second.inbox, before.inbox);               // nothing written yet

    EXPECT_FALSE(*store.find_mail("inbox", id));
    // Done: one generation again, and not one given while it was under way.
    const Store::Generations after = store.generations();
    EXPECT_EQ(store.generations(), after);
    EXPECT_NE(after.inbox_removed, first.inbox_removed);
    EXPECT_NE(after.inbox_removed, second.inbox_removed);
    EXPECT_NE(after.inbox, before.inbox);
}

TEST(MemoryStore, ListsThroughItsOneConnection) {
    auto opened = Store::open(":memory:");
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->store_sent(random_key(), "bob@mail.example", Bytes(10, 1), 5));
    auto index = opened->mail_index("sent");
    ASSERT_TRUE(index) << index.error().fmt();
    ASSERT_EQ(index->size(), 1u);
    EXPECT_EQ(index->at(0).recipient, "bob@mail.example");
    ASSERT_TRUE(opened->save_contact("carol@mail.example", random_key(), true));
    EXPECT_EQ(opened->contact_keys()->size(), 1u);
}

// A listing built at some generations is rebuilt only when they move: every
// method that writes the inbox, the sent table or the contacts must move
// that table's generation, and what writes none of them moves none.
TEST_F(Listing, EveryWriterMovesTheGenerationOfWhatItWrites) {
    enum Moved { INBOX = 1, SENT = 2, CONTACTS = 4, INBOX_REMOVED = 8, SENT_REMOVED = 16 };
    const Key32 sent_id = random_key(), page_id = random_key(), kept_id = put_inbox("kept", 100, 0);
    const Bytes env = sealed("paged");
    struct Case {
        const char* what;
        std::function<bool()> write;
        int moved;
    };
    const std::vector<Case> cases = {
        {"store_inbox", [&] { return bool(store.store_inbox(random_key(), env, 5, 1, false)); }, INBOX},
        {"store_page",
         [&] {
             const Incoming in{page_id, env, 7, 0, false, std::nullopt};
             return bool(store.store_page(std::span(&in, 1), Cursor{7, page_id}));
         },
         INBOX},
        {"store_sent", [&] { return bool(store.store_sent(sent_id, "bob@mail.example", env, 9)); }, SENT},
        {"delete_local inbox", [&] { return bool(store.delete_local("inbox", kept_id)); }, INBOX | INBOX_REMOVED},
        {"delete_local requests", [&] { return bool(store.delete_local("requests", page_id)); },
         INBOX | INBOX_REMOVED},
        {"delete_local sent", [&] { return bool(store.delete_local("sent", sent_id)); }, SENT | SENT_REMOVED},
        {"save_contact", [&] { return bool(store.save_contact("carol@mail.example", random_key(), true)); }, CONTACTS},
        {"add_contact", [&] { return bool(store.add_contact("dave@mail.example", random_key(), false)); }, CONTACTS},
        {"a writing statement through one",
         [&] { return bool(store.one<std::int64_t>("DELETE FROM inbox WHERE received_at < 0 RETURNING 1")); },
         INBOX | SENT | CONTACTS | INBOX_REMOVED | SENT_REMOVED},
        {"a reading statement through one",
         [&] { return bool(store.one<std::int64_t>("SELECT count(*) FROM inbox")); }, 0},
        // An accepted or blocked sender's address is one no stranger may
        // take: it names senders as the contacts do.
        {"accept", [&] { return bool(store.accept("carol@mail.example", random_key())); }, CONTACTS},
        {"block", [&] { return bool(store.block("carol@mail.example")); }, CONTACTS},
        // The account and its identities decide who may take the user's
        // own address: they name senders as the contacts do.
        {"set_rotations", [&] { return bool(store.set_rotations(1)); }, CONTACTS},
        {"set_account",
         [&] { return bool(store.set_account(*Address::parse("me@mail.example"))); }, CONTACTS},
        {"pin_server", [&] { return bool(store.pin_server("mail.example", 1961, random_key())); }, 0},
        {"a listing", [&] { return bool(store.mail_index("inbox")) && bool(store.contact_keys()); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Store::Generations before = store.generations();
        ASSERT_TRUE(c.write());
        const Store::Generations after = store.generations();
        // A writer may move more than it must (add_contact writes through
        // `one`); what is not a write moves nothing.
        if (c.moved & INBOX) {
            EXPECT_NE(after.inbox, before.inbox);
        }
        if (c.moved & SENT) {
            EXPECT_NE(after.sent, before.sent);
        }
        if (c.moved & CONTACTS) {
            EXPECT_NE(after.contacts, before.contacts);
        }
        if (c.moved & INBOX_REMOVED) {
            EXPECT_NE(after.inbox_removed, before.inbox_removed);
        }
        if (c.moved & SENT_REMOVED) {
            EXPECT_NE(after.sent_removed, before.sent_removed);
        }
        if (std::string_view(c.what).starts_with("store_")) {  // storing never counts as a removal
            EXPECT_EQ(after.inbox_removed, before.inbox_removed);
            EXPECT_EQ(after.sent_removed, before.sent_removed);
        }
        if (c.moved == 0) {
            EXPECT_EQ(after, before);
        }
    }

    // A fetch stores pages: the sent folder and the names stay as they are.
    const Store::Generations before_page = store.generations();
    const Key32 next_id = random_key();
    const Incoming in{next_id, env, 11, 0, false, std::nullopt};
    ASSERT_TRUE(store.store_page(std::span(&in, 1), Cursor{11, next_id}));
    EXPECT_EQ(store.generations().sent, before_page.sent);
    EXPECT_EQ(store.generations().contacts, before_page.contacts);

    // Copies of the handle share the generations; another store never
    // shows the same ones.
    const Store copy = store;
    ASSERT_TRUE(copy.store_sent(random_key(), "bob@mail.example", env, 10));
    EXPECT_EQ(copy.generations(), store.generations());
    TempDir other_dir;
    const Store other = open_store(other_dir);
    const Store::Generations mine = store.generations(), theirs = other.generations();
    EXPECT_NE(mine.inbox, theirs.inbox);
    EXPECT_NE(mine.sent, theirs.sent);
    EXPECT_NE(mine.contacts, theirs.contacts);
}

TEST(UnpinCounted, TellsWhetherAPinWasRemoved) {
    TempDir dir;
    Store store = open_store(dir);
    ASSERT_TRUE(store.pin_server("mail.example", 1961, random_key()));
    ASSERT_TRUE(store.pin_server("mail.example", 2000, random_key()));
    EXPECT_EQ(store.unpin_server_counted("mail.example", 2000), true);
    EXPECT_EQ(store.unpin_server_counted("mail.example", 2000), false);
    EXPECT_TRUE(*store.server_pin("mail.example", 1961));
    EXPECT_EQ(store.unpin_server_counted("mail.example", 1961), true);
    EXPECT_TRUE(store.pins()->empty());
}

class FetchHook : public TwoUsers {};

TEST_F(FetchHook, HandsOutWhatEachStoredEnvelopeOpenedTo) {
    for (int i = 0; i < 3; ++i) {
        Outgoing out;
        out.to = bob->address;
        out.subject = fmt::format("note {}", i);
        out.body = "body";
        ASSERT_TRUE(client::send(alice->store, alice->account(), out, 5));
    }
    std::vector<std::pair<Key32, Opened>> handed;
    FetchOptions options;
    options.timeout = 5;
    options.on_stored = [&](const Key32& id, const Opened& opened) { handed.emplace_back(id, opened); };
    auto got = client::fetch_with(bob->store, bob->account(), options);
    ASSERT_TRUE(got) << got.error().fmt();
    ASSERT_EQ(handed.size(), 3u);
    auto requests = bob->store.mail("requests");
    ASSERT_EQ(requests->size(), 3u);
    for (const auto& [id, opened] : handed) {
        auto stored = bob->store.find_mail("requests", id);
        ASSERT_TRUE(stored && *stored);
        auto again = client::open_stored(bob->account(), (*stored)->envelope);
        ASSERT_TRUE(again);
        EXPECT_EQ(opened.body, again->body);
        EXPECT_EQ(opened.subject, again->subject);
        EXPECT_EQ(opened.headers, again->headers);
        EXPECT_EQ(opened.at, again->at);
        EXPECT_EQ(opened.sender_key, alice->key());
    }

    // Nothing new: the hook is not called for envelopes seen before.
    handed.clear();
    ASSERT_TRUE(client::fetch_with(bob->store, bob->account(), options));
    EXPECT_TRUE(handed.empty());
}

}  // namespace
