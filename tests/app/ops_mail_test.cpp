// The mail operations against the stand-in server over loopback, with real
// stores in temporary directories: lists, snapshot, open, send, fetch and
// delete, with their exact outcome lines and failure texts.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's own count of the bytes handed out and not yet freed
// (its header is not installed with g++).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "client.h"
#include "crypto.h"
#include "mail_peer.h"
#include "mail_server.h"
#include "message.h"
#include "open_cache.h"
#include "ops.h"

// Rows as a failing comparison shows them.
void PrintTo(const Row& row, std::ostream* os) {
    *os << "{" << row.id.substr(0, 8) << " from " << ::testing::PrintToString(row.from) << " "
        << ::testing::PrintToString(row.subject) << " at " << row.at << (row.unread ? " unread}" : " read}");
}

namespace {

// An address as a note line names it: between U+2068 and U+2069, so that its
// direction cannot reorder the rest of the line.
std::string named(const std::string& address) { return "\u2068" + address + "\u2069"; }

const std::set<std::string> NONE_READ;

// The bytes the process holds allocated on the heap now.
std::ptrdiff_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return std::ptrdiff_t(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return std::ptrdiff_t(info.uordblks + info.hblkhd);  // small blocks, and large ones mapped alone
#endif
}

class OpsMail : public TwoUsers {
  protected:
    static Seed seed_of(const Peer& p) { return p.seed; }

    Outcome<std::string> send(const Peer& from, const std::string& to, std::optional<std::string> subject = {},
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
        return ops::send(from.store, seed_of(from), to, std::move(subject), "hello", std::nullopt,
                         std::move(headers), 5);
    }
    Outcome<std::string> fetch(const Peer& who) {
        std::atomic<bool> stop{false};
        return ops::fetch(who.store, seed_of(who), stop, 5);
    }
    // The size of the last envelope waiting for the user on the server.
    std::size_t last_size(const std::string& user) const { return server.user(user)->mailbox.back().envelope.size(); }

    // The lists exactly as describing every stored message one by one gives
    // them, with no cache: the reference the fast lists must equal.
    Lists described_lists(const Peer& who, const std::set<std::string>& read) const {
        Lists out;
        const char* texts[] = {"inbox", "requests", "sent"};
        // Mail from a key the user does not know is a request, whatever its
        // tier; the requests stay in the store's order.
        auto names = client::SenderNames::read(who.store, who.account());
        EXPECT_TRUE(names);
        std::vector<std::tuple<std::int64_t, Key32, Row>> requests;
        for (std::size_t f = 0; f < 3; ++f) {
            auto mail = who.store.mail(texts[f]);
            if (!mail) continue;
            for (const Stored& m : *mail) {
                auto d = client::describe(who.store, who.account(), m);
                if (!d) continue;
                Row row;
                row.id = crypto::hex(m.id);
                row.from = f == 2 ? m.recipient.value_or("") : d->sender;
                row.subject = d->subject;
                row.at = d->at;
                row.unread = !read.contains(row.id);
                if (f == 1 || (f == 0 && names && !names->knows(d->sender_key)))
                    requests.emplace_back(m.at, m.id, row);
                else
                    out[f].push_back(row);
            }
        }
        std::ranges::sort(requests, {}, [](const auto& r) { return std::pair(std::get<0>(r), std::get<1>(r)); });
        for (auto& r : requests) out[1].push_back(std::move(std::get<2>(r)));
        return out;
    }
};

TEST_F(OpsMail, SendLinesForEachWayTheRecipientKeyIsSettled) {
    // First use through the pinned own server.
    auto first = send(*alice, bob->short_(), "one");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, fmt::format("sent to {} ({} bytes); new contact learned (trust on first use)", named(bob->short_()),
                                  last_size("bob")));
    // Known now: the bare line.
    auto second = send(*alice, bob->short_());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, fmt::format("sent to {} ({} bytes)", named(bob->short_()), last_size("bob")));

    // A server that is not pinned.
    MailServer other;
    ASSERT_TRUE(other.start());
    auto carol = make_peer(other, "carol");
    auto unpinned = send(*alice, carol->short_());
    ASSERT_TRUE(unpinned) << unpinned.error();
    EXPECT_EQ(*unpinned,
              fmt::format("sent to {} ({} bytes); new contact learned from an unpinned server (unverified)",
                          named(carol->short_()), other.user("carol")->mailbox.back().envelope.size()));

    // (A key replaced along a rotation chain is settled by the core only
    // outside client::send, which uses a stored contact's key unchanged.)

    // A server that answers with an id of its own.
    Key32 foreign{};
    foreign.fill(7);
    server.script(MailServer::Reply::with_body(Bytes(foreign.begin(), foreign.end())), MailServer::SEND);
    auto warned = send(*alice, bob->short_());
    ASSERT_TRUE(warned) << warned.error();
    EXPECT_EQ(*warned, fmt::format("sent to {} ({} bytes); {}", named(bob->short_()), last_size("bob"),
                                   client::FOREIGN_ID_WARNING));
}

TEST_F(OpsMail, AcceptTokenAttachedAfterTheRecipientAccepts) {
    ASSERT_TRUE(send(*alice, bob->short_()));
    auto fetched = fetch(*bob);
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(*fetched, "1 fetched, 1 stored");
    ASSERT_TRUE(ops::accept_contact(bob->store, bob->seed, alice->short_(), alice->key(), 5));
    // Bob's reply to alice, whom he knows from her self-certifying Reply-To.
    auto reply = send(*bob, alice->short_());
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_TRUE(fetch(*alice));
    auto with_token = send(*alice, bob->short_());
    ASSERT_TRUE(with_token) << with_token.error();
    EXPECT_EQ(*with_token, fmt::format("sent to {} ({} bytes), accept token attached", named(bob->short_()),
                                       last_size("bob")));
    // And the accepted mail goes to bob's main inbox.
    ASSERT_TRUE(fetch(*bob));
    auto lists = ops::lists(bob->store, bob->seed, NONE_READ);
    ASSERT_TRUE(lists) << lists.error();
    EXPECT_EQ((*lists)[0].size(), 1u);
    EXPECT_EQ((*lists)[1].size(), 1u);
    EXPECT_EQ((*lists)[2].size(), 1u);
    EXPECT_EQ((*lists)[2][0].from, alice->short_());
}

TEST_F(OpsMail, SendFailuresAreTheirTexts) {
    auto bad = send(*alice, "no at sign");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), Address::parse("no at sign").error().fmt());
    server.script(MailServer::Reply::with_status(MailServer::NOT_PERMITTED), MailServer::SEND);
    auto refused = send(*alice, bob->short_());
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
}

TEST_F(OpsMail, FetchLines) {
    auto empty = fetch(*bob);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, "0 fetched, 0 stored");

    // Raised before the first page.
    std::atomic<bool> stop{true};
    auto cancelled = ops::fetch(bob->store, bob->seed, stop, 5);
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(*cancelled, "0 fetched, 0 stored (cancelled)");

    // Two rejected envelopes (an id that does not match, one that does not
    // open), then the flag raised while the second page is asked for.
    auto env = message::seal(alice->account().me(), bob->key(), as_bytes("x"), std::uint64_t(store::now()), true);
    ASSERT_TRUE(env);
    Key32 wrong{};
    wrong.fill(1);
    server.deliver("bob", *env, 0, 100, wrong);
    auto to_carol = message::seal(alice->account().me(), alice->key(), as_bytes("y"), std::uint64_t(store::now()), true);
    server.deliver("bob", *to_carol, 0, 101);
    ASSERT_TRUE(send(*alice, bob->short_()));
    server.set_page_size(2);
    stop = false;
    int fetches = 0;
    server.on_request([&](const MailServer::Request& r) {
        if (r.opcode == MailServer::FETCH && ++fetches == 2) stop = true;
    });
    auto partial = ops::fetch(bob->store, bob->seed, stop, 5);
    ASSERT_TRUE(partial) << partial.error();
    EXPECT_EQ(*partial, "2 fetched, 0 stored, 2 rejected (cancelled)");
    server.on_request(nullptr);

    stop = false;
    auto rest = ops::fetch(bob->store, bob->seed, stop, 5);
    ASSERT_TRUE(rest) << rest.error();
    EXPECT_EQ(*rest, "3 fetched, 1 stored, 2 rejected");

    // What the fetch stored is already opened in the cache.
    auto requests = bob->store.mail_index("requests");
    ASSERT_EQ(requests->size(), 1u);
    EXPECT_TRUE(OpenCache::process().find(OpenCache::owner_of(bob->account()), OpenCache::Table::Inbox,
                                          requests->at(0).id));
}

TEST_F(OpsMail, FetchFailureIsTheErrorText) {
    auto unpinned = make_peer(server, "dave", true, true);
    ASSERT_TRUE(unpinned->store.unpin_server("127.0.0.1", server.port()));
    auto failed = fetch(*unpinned);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), fmt::format("no pinned key for \u2068127.0.0.1:{}\u2069", server.port()));
}

TEST_F(OpsMail, ListsEqualDescribingEveryMessageAndFollowTheStore) {
    ASSERT_TRUE(send(*alice, bob->short_(), "first"));
    ASSERT_TRUE(send(*alice, bob->short_()));
    ASSERT_TRUE(send(*bob, alice->short_(), "to alice"));
    // A sent copy stored without a recipient, and an inbox row that does not open.
    auto own = message::seal(bob->account().me(), bob->key(), as_bytes("note"), std::uint64_t(store::now()), true);
    ASSERT_TRUE(bob->store.store_sent(client::message_id(*own), "", *own, 5));
    Key32 junk_id{};
    junk_id.fill(9);
    ASSERT_TRUE(bob->store.store_inbox(junk_id, Bytes(200, 1), 1, 1, false));
    ASSERT_TRUE(fetch(*bob));

    for (int pass = 0; pass < 2; ++pass) {  // cold, then warm
        auto lists = ops::lists(bob->store, bob->seed, NONE_READ);
        ASSERT_TRUE(lists) << lists.error();
        EXPECT_EQ(*lists, described_lists(*bob, NONE_READ));
        EXPECT_EQ((*lists)[1].size(), 2u);  // the junk row left out
        ASSERT_EQ((*lists)[2].size(), 2u);
        EXPECT_EQ((*lists)[2][0].from, "");  // stored at time 5, before the other
        EXPECT_EQ((*lists)[2][1].from, alice->short_());
        for (const auto& list : *lists)
            for (const Row& row : list) EXPECT_TRUE(row.unread);
    }

    // Read marks: only the marked row is read; unrelated ids change nothing.
    auto lists = ops::lists(bob->store, bob->seed, NONE_READ);
    const std::string opened_id = (*lists)[1][0].id;
    const std::set<std::string> read{opened_id, std::string(64, 'a')};
    auto marked = ops::lists(bob->store, bob->seed, read);
    EXPECT_EQ(*marked, described_lists(*bob, read));
    EXPECT_FALSE((*marked)[1][0].unread);
    EXPECT_TRUE((*marked)[1][1].unread);

    // Naming comes from the store of the moment, even with a warm cache.
    const Key32 alice_key = alice->key();
    ASSERT_TRUE(bob->store.save_contact("alice-renamed@elsewhere.example", alice_key, true));
    ASSERT_TRUE(bob->store.save_contact(alice->short_(), Key32{}, false));  // her address now holds another key
    auto renamed = ops::lists(bob->store, bob->seed, NONE_READ);
    EXPECT_EQ(*renamed, described_lists(*bob, NONE_READ));
    EXPECT_EQ((*renamed)[1][0].from, "alice-renamed@elsewhere.example");

    // A deleted message leaves the list.
    ASSERT_TRUE(ops::delete_(bob->store, bob->seed, opened_id, Folder::Requests, false, 5));
    auto after = ops::lists(bob->store, bob->seed, NONE_READ);
    EXPECT_EQ((*after)[1].size(), 1u);
    EXPECT_EQ(*after, described_lists(*bob, NONE_READ));
}

// The fetch tick's re-reading keeps the lists exactly as ops::lists gives
// them through every kind of change, building again only what changed.
TEST_F(OpsMail, RereadListsFollowsEveryChangeAsListsDoes) {
    ops::ListsMemo memo;
    Lists shown;
    std::set<std::string> read;
    auto expect_current = [&](const char* step) {
        SCOPED_TRACE(step);
        auto done = ops::reread_lists(bob->store, bob->seed, read, memo, shown);
        ASSERT_TRUE(done) << done.error();
        auto fresh = ops::lists(bob->store, bob->seed, read);
        ASSERT_TRUE(fresh) << fresh.error();
        EXPECT_EQ(shown, *fresh);
        EXPECT_EQ(shown, described_lists(*bob, read));
    };
    ASSERT_TRUE(send(*alice, bob->short_(), "first"));
    ASSERT_TRUE(send(*bob, alice->short_(), "to alice"));
    Key32 junk_id{};
    junk_id.fill(9);
    ASSERT_TRUE(bob->store.store_inbox(junk_id, Bytes(200, 1), 1, 1, false));  // never opens
    ASSERT_TRUE(fetch(*bob));
    expect_current("cold");
    ASSERT_EQ(shown[1].size(), 1u);
    ASSERT_EQ(shown[2].size(), 1u);

    const Row* sent_rows = shown[2].data();
    expect_current("nothing changed");
    ASSERT_TRUE(send(*alice, bob->short_(), "second"));
    ASSERT_TRUE(send(*alice, bob->short_(), "third"));
    ASSERT_TRUE(fetch(*bob));
    expect_current("mail arrived");
    EXPECT_EQ(shown[1].size(), 3u);
    EXPECT_EQ(shown[2].data(), sent_rows);  // the sent rows were left as they were
    // Stored with earlier times than all before, into both folders of the inbox.
    for (std::uint8_t tier : {0, 1}) {
        auto early = message::seal(alice->account().me(), bob->key(), as_bytes(fmt::format("early {}", tier)),
                                   std::uint64_t(store::now()), true);
        ASSERT_TRUE(early);
        ASSERT_TRUE(bob->store.store_inbox(client::message_id(*early), *early, 2, tier, false));
    }
    expect_current("mail stored before the rest");
    EXPECT_EQ(shown[0].size(), 1u);
    EXPECT_EQ(shown[1].size(), 4u);

    read = {shown[1][1].id};
    expect_current("a message read");
    EXPECT_FALSE(shown[1][1].unread);
    read.clear();
    expect_current("the read marks gone");

    ASSERT_TRUE(bob->store.save_contact("alice-renamed@elsewhere.example", alice->key(), true));
    ASSERT_TRUE(bob->store.save_contact(alice->short_(), Key32{}, false));
    expect_current("a contact renamed");
    EXPECT_EQ(shown[1][0].from, "alice-renamed@elsewhere.example");

    ASSERT_TRUE(ops::delete_(bob->store, bob->seed, shown[1][1].id, Folder::Requests, false, 5));
    expect_current("a message deleted");
    EXPECT_EQ(shown[1].size(), 3u);
    // Straight through the store, the cache keeping what it opened.
    ASSERT_TRUE(bob->store.delete_local("sent", *ops::hex32(shown[2][0].id)));
    expect_current("a sent message deleted");
    EXPECT_TRUE(shown[2].empty());
    auto note = message::seal(bob->account().me(), bob->key(), as_bytes("note"), std::uint64_t(store::now()), true);
    ASSERT_TRUE(note);
    ASSERT_TRUE(bob->store.store_sent(client::message_id(*note), "carol@mail.example", *note, 50));
    expect_current("a message sent");
    EXPECT_EQ(shown[2].size(), 1u);

    // Whatever the lists were given from elsewhere (a snapshot, a test), the
    // next re-reading brings them back.
    shown[1].erase(shown[1].begin());
    shown[0].push_back(Row{std::string(64, 'e'), "x", "y", 1, true});
    shown[2].clear();
    expect_current("the lists changed from outside");

    // Another rotation index, then another seed: nothing built for one
    // identity is shown to another.
    ASSERT_TRUE(bob->store.set_rotations(1));
    expect_current("rotated");
    ASSERT_TRUE(bob->store.set_rotations(0));
    expect_current("back at the first index");
    Key32 other{};
    other.fill(3);
    ASSERT_TRUE(ops::reread_lists(bob->store, other, read, memo, shown));
    EXPECT_TRUE(shown[0].empty() && shown[1].empty());
    expect_current("the own seed again");

    // A cache that dropped what it kept changes nothing that is shown.
    OpenCache::process().clear();
    expect_current("the cache emptied");

    // Without a seed, the failure of ops::lists, and the lists as they were.
    const Lists before = shown;
    auto refused = ops::reread_lists(bob->store, std::nullopt, read, memo, shown);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ops::lists(bob->store, std::nullopt, read).error());
    EXPECT_EQ(shown, before);

    // A copy of a memo starts empty and still gives the same lists.
    ops::ListsMemo copy = memo;
    Lists copied;
    ASSERT_TRUE(ops::reread_lists(bob->store, bob->seed, read, copy, copied));
    EXPECT_EQ(copied, shown);
}

// The first re-reading of a model starts from what the last snapshot built,
// which may be out of date, or be another identity's or another store's.
TEST_F(OpsMail, RereadAfterASnapshotStartsFromItAndStaysExact) {
    ASSERT_TRUE(send(*alice, bob->short_(), "first"));
    ASSERT_TRUE(fetch(*bob));
    ASSERT_TRUE(send(*alice, bob->short_(), "second"));
    auto expect_fresh_memo_current = [&](const std::set<std::string>& read, const char* step) {
        SCOPED_TRACE(step);
        ops::ListsMemo memo;
        Lists shown;
        ASSERT_TRUE(ops::reread_lists(bob->store, bob->seed, read, memo, shown));
        EXPECT_EQ(shown, *ops::lists(bob->store, bob->seed, read));
        EXPECT_EQ(shown, described_lists(*bob, read));
    };
    auto snap = ops::snapshot(bob->store, bob->seed, NONE_READ);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->lists, described_lists(*bob, NONE_READ));
    ASSERT_TRUE(fetch(*bob));
    const std::set<std::string> read{snap->lists[1][0].id};
    expect_fresh_memo_current(read, "mail arrived and one read since the snapshot");

    Key32 other{};
    other.fill(3);
    ASSERT_TRUE(ops::snapshot(bob->store, other, NONE_READ));
    expect_fresh_memo_current(NONE_READ, "the snapshot of another seed");
    ASSERT_TRUE(ops::snapshot(alice->store, alice->seed, NONE_READ));
    expect_fresh_memo_current(NONE_READ, "the snapshot of another store");
}

// Writes that land while a re-reading runs, after it has taken the store's
// generations and before it reads the tables: its lists still come out
// exactly as ops::lists gives them once the writes are done.
TEST_F(OpsMail, RereadStaysExactWhenWritesLandWhileItReads) {
    struct Message {
        Key32 id{};
        Bytes envelope;
        std::int64_t at = 0;
    };
    std::int64_t clock = 100;
    auto message = [&] {
        auto env = message::seal(alice->account().me(), bob->key(), as_bytes(fmt::format("at {}", clock)),
                                 std::uint64_t(store::now()), true);
        EXPECT_TRUE(env);
        return Message{client::message_id(*env), *env, clock++};
    };
    // Stores a message in the folder's table; storing one held already
    // writes nothing but still counts as a write of the table.
    auto put = [&](const char* folder, const Message& m) {
        if (std::string_view(folder) == "sent") {
            ASSERT_TRUE(bob->store.store_sent(m.id, "carol@mail.example", m.envelope, m.at));
        } else {
            ASSERT_TRUE(bob->store.store_inbox(m.id, m.envelope, m.at, 0, false));
        }
    };
    auto remove = [&](const char* folder, const Message& m) { ASSERT_TRUE(bob->store.delete_local(folder, m.id)); };

    struct Case {
        const char* what;
        const char* folder;
        // `first` and `last` are listed; `before` runs between two
        // re-readings, `meanwhile` inside the second.
        std::function<void(const Message& first, const Message& last)> before, meanwhile;
    };
    const std::vector<Case> cases = {
        {"a message deleted and stored again (a backup restored after a delete)", "inbox",
         [&](const Message&, const Message&) { put("inbox", message()); },
         [&](const Message& first, const Message&) {
             remove("inbox", first);
             put("inbox", first);
         }},
        {"the last row deleted and its number taken by a new message", "inbox",
         [&](const Message&, const Message& last) { put("inbox", last); },
         [&](const Message&, const Message& last) {
             remove("inbox", last);
             put("inbox", message());
         }},
        {"the last sent row deleted and its number taken by a new one", "sent",
         [&](const Message&, const Message& last) { put("sent", last); },
         [&](const Message&, const Message& last) {
             remove("sent", last);
             put("sent", message());
         }},
    };
    static std::function<void()> pending;  // the hook is a plain function: it captures nothing
    ops::detail::after_generations = [] {
        if (auto writes = std::exchange(pending, nullptr)) writes();
    };
    struct Unhook {
        ~Unhook() {
            ops::detail::after_generations = nullptr;
            pending = nullptr;
        }
    } unhook;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Message first = message(), last = message();
        put(c.folder, first);
        put(c.folder, last);
        ops::ListsMemo memo;
        Lists shown;
        ASSERT_TRUE(ops::reread_lists(bob->store, bob->seed, NONE_READ, memo, shown));
        c.before(first, last);
        pending = [&] { c.meanwhile(first, last); };
        ASSERT_TRUE(ops::reread_lists(bob->store, bob->seed, NONE_READ, memo, shown));
        EXPECT_FALSE(pending) << "the writes did not land";
        EXPECT_EQ(shown, *ops::lists(bob->store, bob->seed, NONE_READ));
        EXPECT_EQ(shown, described_lists(*bob, NONE_READ));
        ASSERT_TRUE(ops::reread_lists(bob->store, bob->seed, NONE_READ, memo, shown));
        EXPECT_EQ(shown, described_lists(*bob, NONE_READ));
    }
}

// The lists keep only what a row shows of each message, never its body:
// opening one opens it afresh. Measured as the heap the process holds after
// a listing or an opening is done with, so that whatever keeps a body, in
// the cache or beside it, shows.
TEST_F(OpsMail, ListsKeepNoBodyOfWhatTheyOpened) {
    OpenCache::process().clear();
    const std::string body(300'000, 'b');
    for (const char* subject : {"one", "two"}) {
        ASSERT_TRUE(ops::send(alice->store, alice->seed, bob->short_(), subject, body, std::nullopt, {}, 5));
    }
    ASSERT_TRUE(fetch(*bob));  // keeps what it opened while storing
    EXPECT_EQ(OpenCache::process().size(), 2u);
    // Far less than one body, far more than two headings with their places.
    constexpr std::ptrdiff_t BOUND = 32 * 1024;

    // Once before measuring: the store's connections, statements and page
    // cache take their size on first use.
    std::string id, subject;
    OpenCache::process().clear();
    {
        auto first = ops::lists(bob->store, bob->seed, NONE_READ);
        ASSERT_TRUE(first) << first.error();
        ASSERT_EQ((*first)[1].size(), 2u);
        id = (*first)[1][0].id;
        subject = (*first)[1][0].subject;
    }
    ASSERT_TRUE(ops::open(bob->store, bob->seed, id, Folder::Requests));

    OpenCache::process().clear();
    std::ptrdiff_t before = heap_in_use();
    {
        auto lists = ops::lists(bob->store, bob->seed, NONE_READ);  // opens them again
        ASSERT_TRUE(lists) << lists.error();
        ASSERT_EQ((*lists)[1].size(), 2u);
    }
    EXPECT_EQ(OpenCache::process().size(), 2u);
    EXPECT_LT(heap_in_use() - before, BOUND) << "the listing keeps more than the headings";

    before = heap_in_use();
    {
        auto opened = ops::open(bob->store, bob->seed, id, Folder::Requests);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(opened->body, body);
        EXPECT_EQ(opened->subject, subject);
    }
    EXPECT_EQ(OpenCache::process().size(), 2u);
    EXPECT_LT(heap_in_use() - before, BOUND) << "opening keeps what it opened";
}

TEST_F(OpsMail, SnapshotWithAndWithoutABoundAccount) {
    ASSERT_TRUE(send(*alice, bob->short_(), "hi"));
    ASSERT_TRUE(fetch(*bob));
    ASSERT_TRUE(ops::accept_contact(bob->store, bob->seed, alice->short_(), alice->key(), 5));
    ASSERT_TRUE(ops::import_contact(bob->store, alice->address.uri(alice->key())));
    ASSERT_TRUE(bob->store.save_contact("zed@mail.example", Key32{}, false));
    ASSERT_TRUE(bob->store.accept("zed@mail.example", Key32{}));
    ASSERT_TRUE(bob->store.block("zed@mail.example"));

    auto snap = ops::snapshot(bob->store, bob->seed, NONE_READ);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->lists, described_lists(*bob, NONE_READ));
    ASSERT_EQ(snap->contacts.size(), 2u);
    EXPECT_EQ(snap->contacts[0].address, alice->short_());
    EXPECT_EQ(snap->contacts[0].key, crypto::b32(alice->key()));
    EXPECT_EQ(snap->contacts[0].fingerprint, crypto::fingerprint(alice->key()));
    EXPECT_EQ(snap->contacts[0].accepted, std::optional<bool>(true));
    EXPECT_TRUE(snap->contacts[0].verified);
    EXPECT_EQ(snap->contacts[1].accepted, std::optional<bool>(false));
    EXPECT_FALSE(snap->contacts[1].verified);
    ASSERT_EQ(snap->pins.size(), 1u);
    EXPECT_EQ(snap->pins[0].server, fmt::format("127.0.0.1:{}", server.port()));
    EXPECT_EQ(snap->pins[0].key, server.static_key());
    EXPECT_EQ(snap->who.address, bob->short_());
    EXPECT_EQ(snap->who.key, crypto::b32(bob->key()));
    EXPECT_EQ(snap->who.fingerprint, crypto::fingerprint(bob->key()));
    EXPECT_EQ(snap->who.rotations, 0u);

    auto fresh = make_peer(server, "erin", false, false);
    auto lone = ops::snapshot(fresh->store, fresh->seed, NONE_READ);
    ASSERT_TRUE(lone) << lone.error();
    EXPECT_EQ(lone->who.address, "");
    EXPECT_EQ(lone->who.key, crypto::b32(fresh->key()));
    EXPECT_TRUE(lone->contacts.empty());
    EXPECT_TRUE(lone->lists[0].empty());
}

TEST_F(OpsMail, OpenShowsTheMessageAndRefusesWhatIsNotThere) {
    ASSERT_TRUE(send(*alice, bob->short_(), "the subject", {{"X-Tag", "blue"}, {"Accept", "nonsense"}}));
    ASSERT_TRUE(fetch(*bob));
    auto lists = ops::lists(bob->store, bob->seed, NONE_READ);
    ASSERT_EQ((*lists)[1].size(), 1u);
    const std::string id = (*lists)[1][0].id;

    std::string upper = id;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& text : {id, upper}) {
        auto msg = ops::open(bob->store, bob->seed, text, Folder::Requests);
        ASSERT_TRUE(msg) << msg.error();
        EXPECT_EQ(msg->id, text);
        EXPECT_EQ(msg->counterpart, alice->short_());
        EXPECT_EQ(msg->subject, "the subject");
        EXPECT_EQ(msg->body, "hello");
        EXPECT_EQ(msg->key, crypto::b32(alice->key()));
        EXPECT_EQ(msg->headers, (std::vector<std::pair<std::string, std::string>>{{"x-tag", "blue"}}));
        ASSERT_TRUE(msg->reply_to);
        EXPECT_EQ(Address::parse(*msg->reply_to)->identity, alice->key());
        EXPECT_EQ(msg->at, (*lists)[1][0].at);
        EXPECT_FALSE(msg->kept);
    }

    // In another folder, or not stored at all.
    EXPECT_EQ(ops::open(bob->store, bob->seed, id, Folder::Inbox).error(), "message not found");
    EXPECT_EQ(ops::open(bob->store, bob->seed, std::string(64, '0'), Folder::Requests).error(), "message not found");

    // The sent copy names the recipient.
    auto sent = ops::lists(alice->store, alice->seed, NONE_READ);
    auto mine = ops::open(alice->store, alice->seed, (*sent)[2][0].id, Folder::Sent);
    ASSERT_TRUE(mine) << mine.error();
    EXPECT_EQ(mine->counterpart, bob->short_());
    EXPECT_EQ(mine->key, crypto::b32(alice->key()));
}

TEST(OpsIds, Hex32AcceptsExactlySixtyFourHexDigits) {
    const std::string good(64, 'a');
    EXPECT_TRUE(ops::hex32(good));
    EXPECT_TRUE(ops::hex32(std::string(64, 'F')));
    Key32 expect{};
    expect.fill(0xab);
    std::string ab;
    for (int i = 0; i < 32; ++i) ab += "aB";
    EXPECT_EQ(ops::hex32(ab), expect);
    std::string lower_ab;
    for (int i = 0; i < 32; ++i) lower_ab += "ab";
    EXPECT_EQ(ops::b32_hex(expect), lower_ab);
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), " " + std::string(63, 'a'),
                                   "+" + std::string(63, 'a'), std::string(63, 'a') + "g", std::string()}) {
        EXPECT_EQ(ops::hex32(bad).error(), "message ids are 64 hex characters") << bad;
    }
    EXPECT_EQ(ops::b32_hex(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
}

TEST_F(OpsMail, DeleteLocallyAndEverywhere) {
    // A copy kept on the server, as a fetch that keeps leaves it.
    ASSERT_TRUE(send(*alice, bob->short_()));
    ASSERT_TRUE(send(*alice, bob->short_()));
    FetchOptions keep;
    keep.keep = true;
    keep.timeout = 5;
    ASSERT_TRUE(client::fetch_with(bob->store, bob->account(), keep));
    ASSERT_EQ(waiting("bob"), 2u);
    auto lists = ops::lists(bob->store, bob->seed, NONE_READ);
    ASSERT_EQ((*lists)[1].size(), 2u);
    const std::string here = (*lists)[1][0].id, everywhere = (*lists)[1][1].id;
    EXPECT_TRUE(ops::open(bob->store, bob->seed, here, Folder::Requests)->kept);

    // Locally: no connection, the server copy stays.
    const unsigned before = server.connections();
    ASSERT_TRUE(ops::delete_(bob->store, std::nullopt, here, Folder::Requests, false, 5));  // needs no seed
    EXPECT_EQ(server.connections(), before);
    EXPECT_EQ(waiting("bob"), 2u);
    EXPECT_EQ(ops::open(bob->store, bob->seed, here, Folder::Requests).error(), "message not found");

    // Everywhere: the server copy goes too.
    ASSERT_TRUE(ops::delete_(bob->store, bob->seed, everywhere, Folder::Requests, true, 5));
    EXPECT_EQ(waiting("bob"), 1u);
    EXPECT_TRUE(ops::lists(bob->store, bob->seed, NONE_READ)->at(1).empty());

    EXPECT_EQ(ops::delete_(bob->store, bob->seed, "xyz", Folder::Inbox, true, 5).error(),
              "message ids are 64 hex characters");
}

TEST_F(OpsMail, DeleteEverywhereWithTheServerGoneKeepsTheLocalDelete) {
    ASSERT_TRUE(send(*alice, bob->short_()));
    ASSERT_TRUE(fetch(*bob));
    auto lists = ops::lists(bob->store, bob->seed, NONE_READ);
    const std::string id = (*lists)[1][0].id;
    server.stop();
    auto gone = ops::delete_(bob->store, bob->seed, id, Folder::Requests, true, 1);
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().find("127.0.0.1"), std::string::npos) << gone.error();
    EXPECT_TRUE(ops::lists(bob->store, bob->seed, NONE_READ)->at(1).empty());
    EXPECT_TRUE(*bob->store.seen(*ops::hex32(id)));
}

TEST_F(OpsMail, WithoutASeedNothingOpensSealsOrSigns) {
    ASSERT_TRUE(send(*alice, bob->short_()));
    ASSERT_TRUE(fetch(*bob));
    auto lists = ops::lists(bob->store, bob->seed, NONE_READ);
    const std::string id = (*lists)[1][0].id;
    const std::string no_identity(NO_IDENTITY);
    std::atomic<bool> stop{false};
    const unsigned before = server.connections();

    EXPECT_EQ(ops::lists(bob->store, std::nullopt, NONE_READ).error(), no_identity);
    EXPECT_EQ(ops::snapshot(bob->store, std::nullopt, NONE_READ).error(), no_identity);
    EXPECT_EQ(ops::open(bob->store, std::nullopt, id, Folder::Requests).error(), no_identity);
    EXPECT_EQ(ops::send(bob->store, std::nullopt, alice->short_(), std::nullopt, "x", std::nullopt, {}, 5).error(),
              no_identity);
    EXPECT_EQ(ops::fetch(bob->store, std::nullopt, stop, 5).error(), no_identity);
    EXPECT_EQ(ops::delete_(bob->store, std::nullopt, id, Folder::Requests, true, 5).error(), no_identity);
    EXPECT_EQ(server.connections(), before);
    EXPECT_EQ(ops::lists(bob->store, bob->seed, NONE_READ)->at(1).size(), 1u);  // the delete did nothing
}

TEST_F(OpsMail, AnotherSeedNeverSeesWhatTheCacheHolds) {
    ASSERT_TRUE(send(*alice, bob->short_(), "secret"));
    ASSERT_TRUE(fetch(*bob));
    ASSERT_EQ(ops::lists(bob->store, bob->seed, NONE_READ)->at(1).size(), 1u);
    Key32 other{};
    other.fill(3);
    auto stranger = ops::lists(bob->store, other, NONE_READ);
    ASSERT_TRUE(stranger) << stranger.error();
    EXPECT_TRUE(stranger->at(1).empty());
}

// A message kept after a later identity opened it is not shown to an account
// back at an earlier rotation index, whose identities do not open it.
TEST_F(OpsMail, AnEarlierRotationIndexNeverSeesWhatALaterIdentityOpened) {
    auto count = [&] {
        auto lists = ops::lists(bob->store, bob->seed, NONE_READ);
        EXPECT_TRUE(lists) << lists.error();
        EXPECT_EQ(*lists, described_lists(*bob, NONE_READ));
        return (*lists)[0].size() + (*lists)[1].size();
    };
    ASSERT_TRUE(bob->store.set_rotations(1));
    auto env = message::seal(alice->account().me(), bob->key(), as_bytes("to the second identity"),
                             std::uint64_t(store::now()), true);
    ASSERT_TRUE(env);
    const Key32 id = client::message_id(*env);
    ASSERT_TRUE(bob->store.store_inbox(id, *env, 1, 1, false));
    ASSERT_EQ(count(), 1u);  // opened and kept at index 1
    const Folder folder = ops::lists(bob->store, bob->seed, NONE_READ)->at(0).empty() ? Folder::Requests : Folder::Inbox;
    ASSERT_TRUE(ops::open(bob->store, bob->seed, crypto::hex(id), folder));

    // Back at index 0 (a recall of an address bound to the first identity).
    ASSERT_TRUE(bob->store.set_rotations(0));
    EXPECT_EQ(count(), 0u);
    EXPECT_FALSE(ops::open(bob->store, bob->seed, crypto::hex(id), folder));

    // A later index opens it again.
    ASSERT_TRUE(bob->store.set_rotations(2));
    EXPECT_EQ(count(), 1u);
    EXPECT_TRUE(ops::open(bob->store, bob->seed, crypto::hex(id), folder));
}

TEST(HandOverInParallel, EveryTaskOnceAndAFailureComesBackToTheCaller) {
    constexpr std::size_t COUNT = 10'000;
    // Hands over COUNT tasks that count their runs; the one at `fail_at` fails.
    auto run_all = [&](std::size_t fail_at) {
        std::vector<std::atomic<int>> runs(COUNT);
        hand_over_in_parallel(COUNT, 32, [&](const std::function<void(Task)>& hand) {
            for (std::size_t i = 0; i < COUNT; ++i) {
                hand([&runs, i, fail_at] {
                    if (i == fail_at) throw std::runtime_error("fault");
                    ++runs[i];
                });
            }
        });
        return std::ranges::all_of(runs, [](const std::atomic<int>& n) { return n == 1; });
    };
    EXPECT_TRUE(run_all(COUNT));
    // A task that fails, early or last, and a producer that fails.
    EXPECT_THROW(run_all(5'000), std::runtime_error);
    EXPECT_THROW(run_all(COUNT - 1), std::runtime_error);
    EXPECT_THROW(hand_over_in_parallel(COUNT, 32,
                                       [](const std::function<void(Task)>& hand) {
                                           hand([] {});
                                           throw std::runtime_error("fault");
                                       }),
                 std::runtime_error);

    // Nothing to do, and fewer tasks than expected.
    hand_over_in_parallel(0, 32, [](const std::function<void(Task)>&) {});
    std::atomic<int> ran{0};
    hand_over_in_parallel(COUNT, 32, [&](const std::function<void(Task)>& hand) {
        for (int i = 0; i < 3; ++i) hand([&] { ++ran; });
    });
    EXPECT_EQ(ran, 3);
}

}  // namespace
