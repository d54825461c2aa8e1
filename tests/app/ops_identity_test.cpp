// Identity, server, contact and backup operations against the stand-in
// server over loopback, with real stores in temporary directories.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto.h"
#include "export.h"
#include "mail_peer.h"
#include "mail_server.h"
#include "ops.h"
#include "small_disk.h"
#include "temp_dir.h"

#include <sqlite3.h>

namespace {

// Every operation given no seed returns this text as its error, as register_, rotate,
// accept_contact, block_contact, import_backup and export_backup show below; it is held as a
// std::string so that EXPECT_EQ compares it as text against the returned error.
const std::string NO_ID(NO_IDENTITY);

// A key whose 32 bytes all equal b; the tests pass different fill bytes wherever they need keys
// that differ from one another.
Key32 filled(std::uint8_t b) {
    Key32 k{};
    k.fill(b);
    return k;
}

std::string hex_of(const Key32& k) { return crypto::hex(k); }

// parse_seed trims white space around the text and reads the rest as hex in either case, or else
// as base32. Text that reads both ways is taken as hex. Either reading must yield exactly 32
// bytes.
TEST(ParseSeed, HexWinsThenBase32) {
    const Key32 seed = filled(0xa5);
    const std::string hex = hex_of(seed);
    std::string upper = hex;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(ops::parse_seed("  " + hex + "\n"), seed);
    EXPECT_EQ(ops::parse_seed(upper), seed);
    EXPECT_EQ(ops::parse_seed("\u00a0" + crypto::b32(seed) + "\u2003"), seed);  // Unicode white space trimmed
    EXPECT_EQ(ops::parse_seed(crypto::b32(seed)), seed);

    // 64 digits that are also base32 letters and digits: read as hex.
    const std::string digits(64, '2');
    Key32 twos{};
    twos.fill(0x22);
    EXPECT_EQ(ops::parse_seed(digits), twos);

    // Thirty-one bytes spelled in valid base32 still fail, on the length check, with the fixed
    // text.
    Bytes short_seed(31, 1);
    EXPECT_EQ(ops::parse_seed(crypto::b32(short_seed)).error(), "a seed is 32 bytes");
    auto not_base32 = ops::parse_seed(hex.substr(0, 62));  // 62 hex digits go to the base32 reader
    ASSERT_FALSE(not_base32);
    EXPECT_FALSE(not_base32.error().empty());
}

// parse_key takes base32 alone, trimming trailing spaces. The hex spelling of a valid key is
// refused, and a base32 key of 31 bytes gives the fixed length error.
TEST(ParseKey, Base32Only) {
    const Key32 key = filled(0x3c);
    EXPECT_EQ(ops::parse_key(crypto::b32(key) + "   "), key);
    auto hex = ops::parse_key(hex_of(key));
    ASSERT_FALSE(hex);
    EXPECT_FALSE(hex.error().empty());
    EXPECT_EQ(ops::parse_key(crypto::b32(Bytes(31, 2))).error(), "keys are 32 bytes of base32");
}

class OpsIdentity : public TwoUsers {
  protected:
    std::string server_name() const { return fmt::format("127.0.0.1:{}", server.port()); }
};

// With an invite required, registration without the code is refused and stores no account. With
// the code, the account is stored and the server holds carol's key. dave, made with the third
// argument false, is refused for lacking a pinned key, even though his invite is right.
TEST_F(OpsIdentity, RegisterWithAndWithoutAnInviteAndAPin) {
    server.require_invite("let-me-in");
    auto carol = make_peer(server, "carol", true, false);
    const Seed seed = carol->seed;

    auto refused = ops::register_(carol->store, seed, carol->address, std::nullopt, 5);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    EXPECT_FALSE(*carol->store.account());

    ASSERT_TRUE(ops::register_(carol->store, seed, carol->address, "let-me-in", 5));
    EXPECT_EQ((*carol->store.account())->short_(), carol->short_());
    EXPECT_EQ(server.user("carol")->key, carol->key());

    auto unpinned = make_peer(server, "dave", false, false);
    auto no_pin = ops::register_(unpinned->store, unpinned->seed, unpinned->address, "let-me-in", 5);
    EXPECT_EQ(no_pin.error(), fmt::format("no pinned key for \u2068{}\u2069", server_name()));

    // Given neither pin nor seed, the reported error is the missing identity, not the missing pin.
    EXPECT_EQ(ops::register_(unpinned->store, std::nullopt, unpinned->address, "let-me-in", 5).error(), NO_ID);
}

// Until the server is pinned, learn_key connects and offers the key the server presents, storing
// nothing. Once a pin exists, it returns nullopt without opening a connection, so the server's
// connection count stays the same.
TEST_F(OpsIdentity, LearnKeyOffersThePresentedKeyUntilPinned) {
    auto fresh = make_peer(server, "erin", false, false);
    auto offered = ops::learn_key(fresh->store, fresh->address, 5);
    ASSERT_TRUE(offered) << offered.error();
    EXPECT_EQ(*offered, std::optional<Key32>(server.static_key()));
    EXPECT_TRUE(fresh->store.pins()->empty());  // nothing stored

    ASSERT_TRUE(fresh->store.pin_server(fresh->address.host, fresh->address.port, **offered));
    const unsigned before = server.connections();
    auto again = ops::learn_key(fresh->store, fresh->address, 5);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::nullopt);
    EXPECT_EQ(server.connections(), before);
}

// Pins are stored by host and port, and unpin finds one from a single text. A text ending in a
// port that is not plain digits (x, empty, +2000) never matches mail.example's pin. A bare host,
// and the texts fe80::1 and odd:x, remove the pin stored under that whole text at port 1961.
TEST(Unpin, RemovesOnlyThePinStoredUnderTheText) {
    TempDir dir;
    auto opened = Store::open(dir.file("lumetra.db"));
    ASSERT_TRUE(opened);
    const Store& store = *opened;
    struct Pinned {
        const char* host;
        std::uint16_t port;
    };
    for (Pinned p : {Pinned{"mail.example", 1961}, Pinned{"mail.example", 2000}, Pinned{"fe80::1", 1961},
                     Pinned{"fe80:", 2}, Pinned{"odd:x", 1961}}) {
        ASSERT_TRUE(store.pin_server(p.host, p.port, filled(1)));
    }
    // server_pin returns a result holding an optional. Dereferencing the result assumes the lookup
    // itself succeeded, and has_value tells whether a pin is stored.
    auto pinned = [&](const char* host, std::uint16_t port) { return store.server_pin(host, port)->has_value(); };

    struct Case {
        const char* text;
        const char* outcome;  // empty: removed
    };
    const Case cases[] = {
        {"mail.example:x", "no pinned key for \u2068mail.example:x\u2069"},  // never the pin of mail.example
        {"mail.example:", "no pinned key for \u2068mail.example:\u2069"},
        {"mail.example:+2000", "no pinned key for \u2068mail.example:+2000\u2069"},
        {"mail.example:2000", ""},
        {"mail.example:2000", "no pinned key for \u2068mail.example:2000\u2069"},
        {"fe80::1", ""},
        {"odd:x", ""},
        {"nowhere.example", "no pinned key for \u2068nowhere.example\u2069"},
    };
    for (const Case& c : cases) {
        auto r = ops::unpin(store, c.text);
        if (*c.outcome) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.outcome);
        } else {
            EXPECT_TRUE(r) << c.text << ": " << r.error();
        }
    }
    EXPECT_TRUE(pinned("mail.example", 1961));
    EXPECT_FALSE(pinned("mail.example", 2000));
    EXPECT_FALSE(pinned("fe80::1", 1961));
    EXPECT_TRUE(pinned("fe80:", 2));
    EXPECT_FALSE(pinned("odd:x", 1961));
    // Pins at mail.example port 1961 and fe80: port 2 survive all the cases above, and only the
    // bare host text finally removes the 1961 one.
    EXPECT_TRUE(ops::unpin(store, "mail.example"));
    EXPECT_FALSE(pinned("mail.example", 1961));
}

// rotate returns the new identity index and the base32 of its key. The server and the stored
// rotation count both move to index 1; alice->key() is expected to be that key.
TEST_F(OpsIdentity, RotateMovesToTheNextIdentity) {
    auto rotated = ops::rotate(alice->store, alice->seed, 5);
    ASSERT_TRUE(rotated) << rotated.error();
    EXPECT_EQ(rotated->first, 1u);
    EXPECT_EQ(rotated->second, crypto::b32(alice->key()));  // the key of the stored index 1
    EXPECT_EQ(server.user("alice")->key, alice->key());
    EXPECT_EQ(*alice->store.rotations(), 1u);
    EXPECT_EQ(ops::rotate(alice->store, std::nullopt, 5).error(), NO_ID);
}

TEST_F(OpsIdentity, AcceptAndBlockReachTheServer) {
    // The token bob's account derives for alice's key. After accept_contact, the server's token
    // list for bob must be exactly this one.
    const Key32 token = bob->account().token_for(alice->key());
    auto tokens = [&] { return server.user("bob")->tokens; };

    ASSERT_TRUE(ops::accept_contact(bob->store, bob->seed, alice->short_(), alice->key(), 5));
    EXPECT_EQ(tokens(), std::vector<Key32>{token});

    auto blocked = ops::block_contact(bob->store, bob->seed, alice->short_(), std::nullopt, 5);
    ASSERT_TRUE(blocked) << blocked.error();
    EXPECT_TRUE(*blocked);
    EXPECT_TRUE(tokens().empty());

    // Never accepted: false, and the token set still goes up.
    const auto auths = server.requests(MailServer::AUTH).size();
    auto never = ops::block_contact(bob->store, bob->seed, "nobody@mail.example", std::nullopt, 5);
    ASSERT_TRUE(never) << never.error();
    EXPECT_FALSE(*never);
    EXPECT_EQ(server.requests(MailServer::AUTH).size(), auths + 1);

    // Local first: with the server gone the acceptance stays and the text is the failure.
    server.stop();
    auto offline = ops::accept_contact(bob->store, bob->seed, alice->short_(), alice->key(), 1);
    ASSERT_FALSE(offline);
    // The offline accept fails, yet the acceptance row stays active. Accepting never adds a
    // contact row, so the count stays zero.
    EXPECT_EQ(bob->store.contact_rows()->size(), 0u);
    EXPECT_EQ(*bob->store.one<std::int64_t>("SELECT active FROM accepted WHERE address = ?1", {alice->short_()}),
              std::optional<std::int64_t>(1));
}

// Without a seed, accept_contact writes no acceptance at all. block_contact leaves an existing
// acceptance active.
TEST_F(OpsIdentity, AcceptAndBlockWithoutASeedChangeNothing) {
    EXPECT_EQ(ops::accept_contact(bob->store, std::nullopt, alice->short_(), alice->key(), 5).error(), NO_ID);
    EXPECT_FALSE(*bob->store.one<std::int64_t>("SELECT 1 FROM accepted", {}));
    ASSERT_TRUE(bob->store.accept(alice->short_(), alice->key()));
    EXPECT_EQ(ops::block_contact(bob->store, std::nullopt, alice->short_(), std::nullopt, 5).error(), NO_ID);
    EXPECT_EQ(*bob->store.one<std::int64_t>("SELECT active FROM accepted", {}), std::optional<std::int64_t>(1));
}

// fay's peer is made with the last argument false and has no account at the server. Accepting
// succeeds locally and opens no connection.
TEST_F(OpsIdentity, WithoutABoundAccountAcceptIsLocalAlone) {
    auto loner = make_peer(server, "fay", true, false);
    const unsigned before = server.connections();
    EXPECT_TRUE(ops::accept_contact(loner->store, loner->seed, alice->short_(), alice->key(), 5));
    EXPECT_EQ(server.connections(), before);
}

TEST_F(OpsIdentity, ImportContactNeedsAKey) {
    EXPECT_EQ(ops::import_contact(bob->store, "carol@mail.example").error(),
              "import needs a self-certifying pliv:// address carrying a key");
    auto bad = ops::import_contact(bob->store, "not an address");
    ASSERT_FALSE(bad);

    const Key32 old_key = filled(4), key = alice->key();
    ASSERT_TRUE(bob->store.save_contact("carol@mail.example:2000", old_key, false));
    for (const std::string& text : {fmt::format("pliv://carol@mail.example:2000/{}", crypto::b32(key)),
                                    fmt::format("carol@mail.example:2000/{}", crypto::b32(key))}) {
        auto imported = ops::import_contact(bob->store, text);
        ASSERT_TRUE(imported) << imported.error();
        EXPECT_EQ(imported->first, "carol@mail.example:2000");
        EXPECT_EQ(imported->second, crypto::b32(key));
        auto stored = bob->store.contact("carol@mail.example:2000");
        EXPECT_EQ((*stored)->key, key);
        EXPECT_TRUE((*stored)->verified);
    }
}

// An imported key replaces the key of the contact stored under any spelling
// of the address, which stays one contact; the key replaced stays in its
// history as replaced, no earlier key of the contact's: an acceptance frozen
// on it loses its token.
TEST_F(OpsIdentity, AnImportedKeyReplacesTheStoredContactAndKeepsTheReplacedKeyVouchingForNothing) {
    struct Case {
        std::string stored, imported;
    };
    // In each case a contact is saved under one spelling and imported under another. The second
    // case differs in host case and a trailing dot. The third is an IPv4 spelling that must reach
    // the contact stored at 127.0.0.1.
    const std::vector<Case> cases = {
        {"carol@mail.example:2000", "carol@mail.example:2000"},
        {"dave@Mail.Example.:2000", "dave@mail.example:2000"},
        {"frank@127.0.0.1:4000", "frank@0177.0.0.1:4000"},
    };
    const Key32 key = alice->key();
    std::uint8_t fill = 10;
    for (const auto& [stored, imported] : cases) {
        const Key32 earlier = filled(fill++);
        ASSERT_TRUE(bob->store.save_contact(stored, earlier, true));
        ASSERT_TRUE(bob->store.accept(stored, earlier));
        auto done = ops::import_contact(bob->store, fmt::format("pliv://{}/{}", imported, crypto::b32(key)));
        ASSERT_TRUE(done) << done.error();
        // The import reports the stored spelling of the address, not the imported one.
        EXPECT_EQ(done->first, stored);
        // The user part with its '@' is used as a prefix to count contacts. Exactly one must
        // match, so no second contact was created under the imported spelling.
        const auto user = stored.substr(0, stored.find('@') + 1);
        EXPECT_EQ(*bob->store.one<std::int64_t>("SELECT count(*) FROM contacts WHERE substr(address, 1, ?2) = ?1",
                                                {user, std::int64_t(user.size())}),
                  1)
            << imported;
        EXPECT_EQ((*bob->store.contact(stored))->key, key) << imported;
        const auto history = bob->store.history(stored);
        ASSERT_TRUE(history);
        ASSERT_EQ(history->size(), 1u) << imported;
        // The history holds just the earlier key, with chain false.
        EXPECT_EQ(history->front().key, earlier);
        EXPECT_FALSE(history->front().chain);
        const auto tokens = bob->store.token_set(bob->account());
        ASSERT_TRUE(tokens);
        // The acceptance was made on the earlier key and is left in place, but the token set built
        // for bob's account no longer includes that key's token.
        EXPECT_EQ(std::ranges::count(tokens->tokens, bob->account().token_for(earlier)), 0) << imported;
    }
}

TEST_F(OpsIdentity, ExportThenImportIntoAFreshStore) {
    // alice sends bob a message and bob fetches it. His store then holds one message to back up,
    // beside the server pin in his store.
    Outgoing out;
    out.to = bob->address;
    out.body = "kept in the backup";
    ASSERT_TRUE(client::send(alice->store, alice->account(), out, 5));
    std::atomic<bool> stop{false};
    ASSERT_TRUE(ops::fetch(bob->store, bob->seed, stop, 5));

    TempDir config;
    auto written = ops::export_backup(bob->store, bob->seed, config.path().string());
    ASSERT_TRUE(written) << written.error();
    // The export returns the file's path and its text. The file sits directly in the given
    // directory, is named lumetra-backup-…gpliv, and holds exactly that text.
    const auto& [path, text] = *written;
    EXPECT_EQ(std::filesystem::path(path).parent_path(), config.path());
    EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("lumetra-backup-"));
    EXPECT_TRUE(path.ends_with(".gpliv"));
    std::ifstream in(path);
    std::stringstream whole;
    whole << in.rdbuf();
    EXPECT_EQ(whole.str(), text);

    // The same seed on a fresh store.
    TempDir other;
    auto fresh = Store::open(other.file("lumetra.db"));
    ASSERT_TRUE(fresh);
    auto summary = ops::import_backup(*fresh, bob->seed, text);
    ASSERT_TRUE(summary) << summary.error();
    // The fresh store takes the one message and the one server key. It gets no contacts, since bob
    // never stored one.
    EXPECT_EQ(*summary, "1 messages, 0 contacts (0 conflicted), 1 server keys (0 conflicted), 0 malformed");
    auto lists = ops::lists(*fresh, bob->seed, {});
    ASSERT_TRUE(lists) << lists.error();
    // alice was never accepted on the fresh store, so the message lists under Requests, index 1 of
    // the lists, and opens there with its body.
    ASSERT_EQ(lists->at(1).size(), 1u);
    EXPECT_EQ(ops::open(*fresh, bob->seed, lists->at(1)[0].id, Folder::Requests)->body, "kept in the backup");

    // Another seed cannot read it; no seed is refused.
    auto wrong = ops::import_backup(*fresh, alice->seed, text);
    EXPECT_FALSE(wrong);
    EXPECT_EQ(ops::import_backup(*fresh, std::nullopt, text).error(), NO_ID);
    EXPECT_EQ(ops::export_backup(bob->store, std::nullopt, config.path().string()).error(), NO_ID);
}

// The export directory does not exist, so the error names the full file path and the system's
// reason for the failed write.
TEST_F(OpsIdentity, ExportThatCannotWriteGivesPathAndReason) {
    TempDir config;
    const std::string missing = (config.path() / "gone").string();
    auto failed = ops::export_backup(bob->store, bob->seed, missing);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("could not write " + missing + "/lumetra-backup-")) << failed.error();
    EXPECT_TRUE(failed.error().ends_with(".gpliv: No such file or directory")) << failed.error();
}

// A write that fails midway (the disk fills; here a file size limit in a
// child process, the store opened there) leaves nothing under a backup's
// name, and no temporary file either; the note gives the path and why.
TEST(ExportBackup, AFailedWriteLeavesNoFileUnderTheBackupsName) {
    TempDir dir;
    const Key32 seed = filled(0x42);
    {
        auto store = Store::open(dir.file("lumetra.db"));
        ASSERT_TRUE(store);
        for (std::uint16_t port = 1; port <= 50; ++port) ASSERT_TRUE(store->pin_server("mail.example", port, filled(7)));
    }
    // The file-size limit and the ignored signal apply only in the forked child, so the test
    // process itself is unaffected. Each outcome is reported through the child's exit status.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto store = Store::open(dir.file("lumetra.db"));
        if (!store || !store->rotations()) ::_exit(10);
        ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG rather than ending the process
        const rlimit small{512, 512};
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(11);
        auto written = ops::export_backup(*store, seed, dir.path().string());
        if (written) ::_exit(12);
        const bool named = written.error().starts_with("could not write " + dir.path().string() + "/lumetra-backup-");
        ::_exit(named && written.error().ends_with(".gpliv: File too large") ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10, 11: set-up; 12: written; 13: the failure text";
    // Only the store's own files are there (its log files too: the child
    // ended without closing it).
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_TRUE(e.path().filename().string().starts_with("lumetra.db")) << e.path();
}

// A backup of 300 messages and 2 contacts imported into a store that fills
// up midway: the note says why the import stopped, how many of the backup's
// messages and contacts the store holds, and that importing it again
// completes it; once there is room, the same backup adds the rest, nothing
// twice. `fill` runs with the store open and empty; it gives the number of
// messages the store will still take, when it knows it.
void import_into_a_full_store(const std::filesystem::path& dir,
                              const std::function<std::optional<std::size_t>(const std::string& db)>& fill,
                              const std::function<void()>& make_room) {
    const Key32 seed = filled(0x42);
    TempDir source_dir;
    std::string backup;
    {
        auto source = Store::open(source_dir.file("lumetra.db"));
        ASSERT_TRUE(source);
        ASSERT_TRUE(source->save_contact("alice@mail.example", filled(1), true));
        ASSERT_TRUE(source->save_contact("bob@mail.example", filled(2), true));
        // Each of the 300 messages gets a random id and a random 1024-byte envelope, so none is
        // taken as a duplicate of another.
        for (int i = 0; i < 300; ++i) {
            Key32 id{};
            crypto::random_bytes(id);
            Bytes envelope(1024);
            crypto::random_bytes(envelope);
            ASSERT_TRUE(source->store_inbox(id, envelope, i, 0, false));
        }
        auto text = export_::export_(*source, seed);
        ASSERT_TRUE(text);
        backup = std::move(*text);
    }
    auto store = Store::open((dir / "lumetra.db").string());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->rotations());
    // fill runs after Store::open and rotations have created the schema, so a trigger on the inbox
    // table can be installed.
    const auto room = fill((dir / "lumetra.db").string());

    auto cut = ops::import_backup(*store, seed, backup);
    ASSERT_FALSE(cut);
    const std::size_t held = store->mail("inbox")->size();
    if (room) EXPECT_EQ(held, *room);
    EXPECT_LT(held, 300u);
    // The error counts the messages actually held, so the text is checked against held rather than
    // a fixed number.
    EXPECT_EQ(cut.error(), fmt::format("could not import the whole backup: storage error: database or disk is full. "
                                       "{} of its 300 messages and 2 of its 2 contacts are stored; importing the same "
                                       "backup again completes it without duplicates.",
                                       held));

    make_room();
    auto rest = ops::import_backup(*store, seed, backup);
    ASSERT_TRUE(rest) << rest.error();
    // The second import adds exactly the 300 − held messages that were missing. It adds no
    // contacts and no server keys, since the first import already stored both contacts.
    EXPECT_EQ(*rest, fmt::format("{} messages, 0 contacts (0 conflicted), 0 server keys (0 conflicted), 0 malformed",
                                 300 - held));
    EXPECT_EQ(store->mail("inbox")->size(), 300u);
    EXPECT_EQ(store->contact_rows()->size(), 2u);
}

// Always: the store refuses the 93rd message, as a full disk does.
TEST(ImportBackup, AnImportCutShortSaysHowFarItGot) {
    TempDir dir;
    sqlite3* db = nullptr;
    // db stays open from fill until make_room, which drops the trigger through the same handle and
    // closes it.
    import_into_a_full_store(
        dir.path(),
        [&](const std::string& path) -> std::optional<std::size_t> {
            EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
            // The trigger aborts any insert made while the inbox already holds 92 rows. With 92
            // rows stored, the next message fails as a full disk would.
            EXPECT_EQ(sqlite3_exec(db,
                                   "CREATE TRIGGER full_disk BEFORE INSERT ON inbox WHEN (SELECT count(*) FROM inbox) "
                                   ">= 92 BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
            return 92;
        },
        [&] {
            EXPECT_EQ(sqlite3_exec(db, "DROP TRIGGER full_disk", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        });
}

// Where root may mount one: the store on a tmpfs with room for part of the
// backup (once there is room, enough for the store's log, which takes a
// page or more for every message added).
TEST(ImportBackup, AnImportIntoAFullTmpfsSaysHowFarItGot) {
    TempDir dir;
    SmallDisk disk(dir.path(), "16m");
    // SmallDisk mounts a 16 MB tmpfs over the directory. The test is skipped where that mount is
    // not allowed.
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs may be mounted here";
    import_into_a_full_store(
        dir.path(),
        [&](const std::string&) -> std::optional<std::size_t> {
            // How many messages still fit here depends on the filesystem, so fill returns nullopt.
            // The helper then checks only that fewer than 300 were stored.
            disk.fill(128 * 1024);
            return std::nullopt;
        },
        [&] { disk.free(); });
}

}  // namespace
