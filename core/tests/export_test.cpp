/*
 * Tests the encrypted backup. The export reads a Store and writes its rows as a bundle of JSON. It
 * seals the bundle with a key derived from a seed and wraps the base64 nonce and ciphertext in a
 * container of JSON. The import reverses these steps and merges rows into a store, returning
 * per-kind counts in an ImportSummary; rows already stored are never replaced. The tests cover the
 * container format, round trips, conflicts, spellings of a host, imports cut short and reported
 * through ImportReach, a table of hostile backups, and the base64, hex, server-name and bundle
 * helpers.
 */
#include "export.h"

#include <cctype>
#include <functional>
#include <regex>
#include <variant>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "crypto.h"
#include "temp_dir.h"

namespace {

Key32 key_of(std::uint8_t fill) {
    Key32 k;
    k.fill(fill);
    return k;
}

// Every backup here is sealed with this seed unless a test passes another.
const Key32 SEED = key_of(7);

// Stores in a fresh directory, removed with the fixture.
class TempStores : public ::testing::Test {
  protected:
    // Each name becomes a file in the fixture's own temporary directory, so the tests share no
    // store.
    std::string path(const std::string& name) const { return dir_.file(name); }
    Store open(const std::string& name) {
        auto s = Store::open(path(name));
        EXPECT_TRUE(s.has_value()) << s.error().fmt();
        return std::move(s).value();
    }

    TempDir dir_{"lumetra-export"};
};

// Records a failure but returns an empty value, so the test goes on and reports later mismatches
// too.
std::string unwrap(const Result<std::string>& r) {
    EXPECT_TRUE(r.has_value()) << r.error().fmt();
    return r.value_or("");
}

ImportSummary unwrap(const Result<ImportSummary>& r) {
    EXPECT_TRUE(r.has_value()) << r.error().fmt();
    return r.value_or(ImportSummary{});
}

// The plaintext bundle of a backup written with SEED.
std::string bundle_of(const std::string& backup) {
    // Unwraps a backup with SEED: read the container, decode the base64 nonce and ciphertext, then
    // open them with the key derived from the seed.
    auto c = export_::read_container(backup);
    EXPECT_TRUE(c.has_value());
    auto plain = export_::open(export_::export_key(SEED), *export_::unb64(c->nonce), *export_::unb64(c->ciphertext));
    EXPECT_TRUE(plain.has_value());
    return std::string(as_text(*plain));
}

// A backup around any bundle text, as the export would wrap it.
std::string wrap(std::string_view bundle, const Key32& seed = SEED) {
    // Seals the bundle with a fresh nonce and wraps it as a version-2 container dated 1000, the
    // shape the export writes.
    auto sealed = export_::seal(export_::export_key(seed), as_bytes(bundle));
    return *export_::write_container({2, 1000, export_::b64(sealed.nonce), export_::b64(sealed.ciphertext)});
}

TEST_F(TempStores, EmptyStoreGivesTheSmallestBackup) {
    Store store = open("a.db");
    std::int64_t before = store::now();
    std::string text = unwrap(export_::export_(store, SEED));
    std::int64_t after = store::now();

    // The container is indented JSON with four members in fixed order. The nonce is 16 base64
    // characters, which are 12 bytes. The ciphertext is 88 characters with one "=", which are 65
    // bytes: the 49-byte empty bundle plus 16 more.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m,
                                 std::regex("\\{\n"
                                            "  \"gplivExport\": 2,\n"
                                            "  \"exportedAt\": (\\d+),\n"
                                            "  \"nonce\": \"([A-Za-z0-9+/]{16})\",\n"
                                            "  \"ciphertext\": \"([A-Za-z0-9+/]{87}=)\"\n"
                                            "\\}")))
        << text;
    std::int64_t at = std::stoll(m[1]);
    // exportedAt is in milliseconds and falls on a whole second between the two clock readings,
    // which are in seconds.
    EXPECT_EQ(at % 1000, 0);
    EXPECT_GE(at, before * 1000);
    EXPECT_LE(at, after * 1000);
    EXPECT_EQ(export_::unb64(m[3].str())->size(), 65u);
    EXPECT_EQ(bundle_of(text), R"({"servers":{},"contacts":{},"inbox":[],"sent":[]})");
    EXPECT_EQ(bundle_of(text).size(), 49u);

    // Importing the store's own empty backup counts nothing in any field.
    ImportSummary sum = unwrap(export_::import(store, SEED, text));
    EXPECT_EQ(sum, ImportSummary{});
    EXPECT_EQ(sum.fmt(), "0 messages, 0 contacts (0 conflicted), 0 server keys (0 conflicted), 0 malformed");

    // A second export draws a new nonce; the bundle is the same.
    std::string again = unwrap(export_::export_(store, SEED));
    EXPECT_NE(export_::read_container(again)->nonce, export_::read_container(text)->nonce);
    EXPECT_EQ(bundle_of(again), bundle_of(text));
}

// The text orders the counts as messages, contacts, server keys and malformed, whatever order the
// fields are set in.
TEST(ImportSummaryText, FillsEveryCounterInOrder) {
    ImportSummary s{.servers = 4, .servers_conflicted = 5, .contacts = 2, .contacts_conflicted = 3, .messages = 1,
                    .malformed = 6};
    EXPECT_EQ(s.fmt(), "1 messages, 2 contacts (3 conflicted), 4 server keys (5 conflicted), 6 malformed");
}

// The rows a backup carries, each list in the order the store returns it.
struct Snapshot {
    std::vector<Pin> pins;
    std::vector<ContactRow> contacts;
    std::vector<std::vector<HistoryEntry>> history;
    std::vector<Stored> inbox, requests, sent;
};

Snapshot snapshot(const Store& s) {
    // Each Result is dereferenced unchecked, so a store failure here ends the test.
    Snapshot out{*s.pins(), *s.contact_rows(), {}, *s.mail("inbox"), *s.mail("requests"), *s.mail("sent")};
    for (auto& c : out.contacts) {
        // The histories are gathered in contact order, so history[i] belongs to contacts[i].
        out.history.push_back(*s.history(c.address));
        c.active.reset();  // acceptances are not part of a backup
    }
    return out;
}

// Compares position by position, so both stores must list pins, contacts and mail in the same
// order.
void expect_same(const Snapshot& a, const Snapshot& b) {
    ASSERT_EQ(a.pins.size(), b.pins.size());
    for (std::size_t i = 0; i < a.pins.size(); ++i) {
        EXPECT_EQ(a.pins[i].server, b.pins[i].server);
        EXPECT_EQ(a.pins[i].key, b.pins[i].key);
    }
    ASSERT_EQ(a.contacts.size(), b.contacts.size());
    for (std::size_t i = 0; i < a.contacts.size(); ++i) {
        EXPECT_EQ(a.contacts[i].address, b.contacts[i].address);
        EXPECT_EQ(a.contacts[i].key, b.contacts[i].key);
        EXPECT_EQ(a.contacts[i].verified, b.contacts[i].verified);
        ASSERT_EQ(a.history[i].size(), b.history[i].size());
        for (std::size_t j = 0; j < a.history[i].size(); ++j) {
            EXPECT_EQ(a.history[i][j].key, b.history[i][j].key);
            EXPECT_EQ(a.history[i][j].until, b.history[i][j].until);
            EXPECT_EQ(a.history[i][j].chain, b.history[i][j].chain);
        }
    }
    // An ASSERT inside the lambda returns only from the lambda, so a size mismatch skips that one
    // mailbox and the others are still compared.
    auto same_mail = [](const std::vector<Stored>& x, const std::vector<Stored>& y) {
        ASSERT_EQ(x.size(), y.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            EXPECT_EQ(x[i].id, y[i].id);
            EXPECT_EQ(x[i].envelope, y[i].envelope);
            EXPECT_EQ(x[i].at, y[i].at);
            EXPECT_EQ(x[i].recipient, y[i].recipient);
            EXPECT_EQ(x[i].kept, y[i].kept);
        }
    };
    same_mail(a.inbox, b.inbox);
    same_mail(a.requests, b.requests);
    same_mail(a.sent, b.sent);
}

// A store with something of every kind the backup carries.
void fill(const Store& s) {
    ASSERT_TRUE(s.pin_server("mail.example", 1961, key_of(1)));
    ASSERT_TRUE(s.pin_server("other.example", 1962, key_of(2)));
    ASSERT_TRUE(s.save_contact("alice@mail.example", key_of(3), true));
    ASSERT_TRUE(s.save_history("alice@mail.example", key_of(4), 1000));
    ASSERT_TRUE(s.save_history("alice@mail.example", key_of(5), 2000, /*chain=*/true));
    ASSERT_TRUE(s.save_contact("bob@other.example:1962", key_of(6), false));
    ASSERT_TRUE(s.save_contact("\"odd\\\x01\tname\"@h\xC3\xA9", key_of(9), false));
    ASSERT_TRUE(s.accept("alice@mail.example", key_of(3)));
    // The request arrived before the inbox mail: it is still written after it.
    ASSERT_TRUE(s.store_inbox(key_of(10), Bytes{1, 2, 3}, 200, 0, false));
    ASSERT_TRUE(s.store_inbox(key_of(11), Bytes{4, 5}, 300, 0, true));
    ASSERT_TRUE(s.store_inbox(key_of(12), Bytes{6}, 100, 1, false));
    ASSERT_TRUE(s.store_sent(key_of(13), "alice@mail.example", Bytes{7, 8, 9, 10}, 400));
    ASSERT_TRUE(s.store_sent(key_of(14), "", Bytes{11}, 500));
}

TEST_F(TempStores, RoundTripIntoAFreshStore) {
    Store source = open("source.db");
    fill(source);
    std::string text = unwrap(export_::export_(source, SEED));

    // The bundle is one line of JSON, with no line break anywhere.
    std::string bundle = bundle_of(text);
    EXPECT_EQ(bundle.find('\n'), std::string::npos);
    // Requests follow the main inbox; the odd address is escaped, the
    // non-ASCII one raw; a contact without earlier keys has no history.
    EXPECT_LT(bundle.find(crypto::hex(key_of(11))), bundle.find(crypto::hex(key_of(12))));
    EXPECT_NE(bundle.find(R"("tier":1,"keptOnServer":false)"), std::string::npos);
    // The quote, the backslash, byte 0x01 and the tab are written as JSON escapes, while the two
    // UTF-8 bytes stay raw.
    EXPECT_NE(bundle.find("\"\\\"odd\\\\\\u0001\\tname\\\"@h\xC3\xA9\":{\"key\":"), std::string::npos) << bundle;
    EXPECT_NE(bundle.find(R"("verified":false},)"), std::string::npos);
    EXPECT_NE(bundle.find(R"("history":[{"key":")" + crypto::b32(key_of(4)) + R"(","until":1000},)"),
              std::string::npos);
    // A rotation entry is written with "rotated":true; one without a rotation has no such member.
    EXPECT_NE(bundle.find(R"(","until":2000,"rotated":true}])"), std::string::npos) << bundle;

    Store target = open("target.db");
    ImportSummary first = unwrap(export_::import(target, SEED, text));
    // Five messages: three received and two sent. Nothing conflicts or is malformed in a fresh
    // store.
    EXPECT_EQ(first, (ImportSummary{.servers = 2, .contacts = 3, .messages = 5}));
    expect_same(snapshot(source), snapshot(target));
    // Importing a received message also marks its id as seen.
    EXPECT_TRUE(*target.seen(key_of(12)));
    // The acceptance made in fill is not restored, since backups leave it out.
    EXPECT_EQ(target.contact_rows()->at(1).active, std::nullopt);

    // Twice adds nothing; into the source store it adds nothing either.
    EXPECT_EQ(unwrap(export_::import(target, SEED, text)), ImportSummary{});
    EXPECT_EQ(unwrap(export_::import(source, SEED, text)), ImportSummary{});

    // Only the mail table counts: a message deleted locally comes back.
    ASSERT_TRUE(target.delete_local("sent", key_of(13)));
    // The deleted sent message is counted and restored; everything else is still present and not
    // counted.
    EXPECT_EQ(unwrap(export_::import(target, SEED, text)).messages, 1u);
    expect_same(snapshot(source), snapshot(target));
}

TEST_F(TempStores, ConflictsAreCountedAndNothingIsReplaced) {
    Store source = open("source.db");
    fill(source);
    std::string text = unwrap(export_::export_(source, SEED));

    Store target = open("target.db");
    // mail.example gets a different key and other.example the same one as the backup; only the
    // different key counts as a conflict.
    ASSERT_TRUE(target.pin_server("mail.example", 1961, key_of(20)));
    ASSERT_TRUE(target.pin_server("other.example", 1962, key_of(2)));
    // alice differs from the backup and counts as a conflict; bob has the same key and is not
    // counted. The odd-named contact is new, which gives contacts = 1.
    ASSERT_TRUE(target.save_contact("alice@mail.example", key_of(21), false));
    ASSERT_TRUE(target.save_contact("bob@other.example:1962", key_of(6), true));
    // Message id 10 already exists in tier 1, so the backup's copy is skipped, leaving 4 messages
    // of 5.
    ASSERT_TRUE(target.store_inbox(key_of(10), Bytes{99}, 1, 1, false));

    ImportSummary expected{.servers = 0, .servers_conflicted = 1, .contacts = 1, .contacts_conflicted = 1,
                           .messages = 4};
    EXPECT_EQ(unwrap(export_::import(target, SEED, text)), expected);
    EXPECT_EQ(**target.server_pin("mail.example", 1961), key_of(20));
    EXPECT_EQ((*target.contact("alice@mail.example"))->key, key_of(21));
    // The stored contact keeps its key and its verified flag: alice stays unverified, and bob
    // stays verified although the backup says false.
    EXPECT_FALSE((*target.contact("alice@mail.example"))->verified);
    EXPECT_TRUE((*target.contact("bob@other.example:1962"))->verified);
    EXPECT_EQ(target.mail("requests")->at(0).envelope, Bytes{99});
    // A conflicting contact still brings the keys it held before, but its
    // rotation led to another key than the one stored: none is an earlier
    // key of the contact stored.
    ASSERT_EQ(target.history("alice@mail.example")->size(), 2u);
    EXPECT_FALSE(target.history("alice@mail.example")->at(1).chain);

    // A second import adds nothing but counts the same two conflicts again.
    expected.servers = expected.contacts = expected.messages = 0;
    EXPECT_EQ(unwrap(export_::import(target, SEED, text)), expected);
}

// A contact or a pin stored under another spelling of the same host is the
// same one: the import adds nothing beside it, counts a differing key as a
// conflict, and files the earlier keys under the address as stored.
TEST_F(TempStores, AnotherSpellingOfAHostIsTheSameContactAndServer) {
    Store source = open("source.db");
    // The host is written with capitals and a trailing dot, "LOCALHOST" with capitals, and 127.1
    // is a short form of 127.0.0.1.
    ASSERT_TRUE(source.pin_server("MAIL.example.", 1961, key_of(1)));
    ASSERT_TRUE(source.save_contact("bob@LOCALHOST:4000", key_of(2), true));
    ASSERT_TRUE(source.save_history("bob@LOCALHOST:4000", key_of(3), 5));
    ASSERT_TRUE(source.save_contact("carol@127.1:4000", key_of(4), true));
    std::string text = unwrap(export_::export_(source, SEED));

    Store target = open("target.db");
    ASSERT_TRUE(target.pin_server("mail.example", 1961, key_of(1)));
    ASSERT_TRUE(target.save_contact("bob@localhost:4000", key_of(2), false));
    ASSERT_TRUE(target.save_contact("carol@127.0.0.1:4000", key_of(9), false));
    // Only carol, whose key differs (4 against 9), counts; the pin and bob match and add nothing.
    EXPECT_EQ(unwrap(export_::import(target, SEED, text)), (ImportSummary{.contacts_conflicted = 1}));
    EXPECT_EQ(target.contact_rows()->size(), 2u);
    EXPECT_EQ(target.pins()->size(), 1u);
    EXPECT_EQ((*target.contact("carol@127.0.0.1:4000"))->key, key_of(9));
    // bob's earlier key is filed under the target's spelling of the address.
    EXPECT_EQ(target.history("bob@localhost:4000")->size(), 1u);
}

// Another operation that pins a server or saves a contact after the import
// looked for one, simulated by triggers that store a row just before the
// import's own insertion: the import must leave that row alone.
TEST_F(TempStores, RowStoredMeanwhileIsNotReplaced) {
    Store source = open("source.db");
    ASSERT_TRUE(source.pin_server("mail.example", 1961, key_of(1)));
    ASSERT_TRUE(source.save_contact("alice@mail.example", key_of(3), true));
    std::string text = unwrap(export_::export_(source, SEED));

    Store target = open("target.db");
    // A second connection to the same file adds triggers that the Store then runs on its own
    // inserts.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path("target.db").c_str(), &db), SQLITE_OK);
    // Each trigger inserts a row with a zero key and a time of 0, which the trigger's own WHEN
    // clause skips, so it does not recurse; the import's row then meets the one stored just before
    // it.
    const char* triggers =
        "CREATE TRIGGER pin_meanwhile BEFORE INSERT ON servers WHEN NEW.pinned_at > 0 BEGIN "
        "INSERT INTO servers VALUES (NEW.host, zeroblob(32), 0); END;"
        "CREATE TRIGGER contact_meanwhile BEFORE INSERT ON contacts WHEN NEW.seen_at > 0 BEGIN "
        "INSERT INTO contacts VALUES (NEW.address, zeroblob(32), 0, 0); END;";
    ASSERT_EQ(sqlite3_exec(db, triggers, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    EXPECT_EQ(unwrap(export_::import(target, SEED, text)),
              (ImportSummary{.servers_conflicted = 1, .contacts_conflicted = 1}));
    // The import counts both as conflicts and keeps the rows the triggers stored, whose keys are
    // 32 zero bytes.
    EXPECT_EQ(**target.server_pin("mail.example", 1961), key_of(0));
    EXPECT_EQ((*target.contact("alice@mail.example"))->key, key_of(0));
}

TEST_F(TempStores, AnotherSeedCannotDecrypt) {
    Store store = open("a.db");
    fill(store);
    std::string text = unwrap(export_::export_(store, SEED));
    // A key from another seed cannot open the sealed bundle, and the error says so.
    auto r = export_::import(store, key_of(8), text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().fmt(), "couldn't decrypt \u2014 exported by a different identity, or the file is corrupted");
}

TEST_F(TempStores, StoreFailuresArePassedOn) {
    Store source = open("source.db");
    fill(source);
    std::string text = unwrap(export_::export_(source, SEED));

    Store target = open("target.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path("target.db").c_str(), &db), SQLITE_OK);
    // With the contacts table gone, the import fails when it reaches contacts, after the pins are
    // merged.
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE contacts", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    auto r = export_::import(target, SEED, text);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<Error::Storage>()) << r.error().fmt();
    // Pins merged before the failure stay, so the import is not all or nothing.
    EXPECT_EQ(target.pins()->size(), 2u);  // merged before the failure, kept

    // The export passes a store failure on unchanged too.
    auto exported = export_::export_(target, SEED);
    ASSERT_FALSE(exported.has_value());
    EXPECT_TRUE(exported.error().is<Error::Storage>()) << exported.error().fmt();
}

// An import cut short by the store (a full disk; here a trigger refuses the
// third inbox row) keeps what it merged and says how far it got; the same
// backup again adds the rest and nothing twice. A backup that cannot be read
// stops before merging anything.
TEST_F(TempStores, AnImportCutShortSaysHowFarItGot) {
    Store source = open("source.db");
    fill(source);
    std::string text = unwrap(export_::export_(source, SEED));

    Store target = open("target.db");
    export_::ImportReach reach;
    // A backup that cannot be decrypted leaves reach at its default: no merging started.
    EXPECT_FALSE(export_::import(target, key_of(8), text, &reach));
    EXPECT_EQ(reach, export_::ImportReach{});

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path("target.db").c_str(), &db), SQLITE_OK);
    // The trigger aborts any insert into inbox once it holds two rows, so the third received
    // message fails.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER full_disk BEFORE INSERT ON inbox WHEN (SELECT count(*) FROM inbox) >= 2 "
                           "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    auto cut = export_::import(target, SEED, text, &reach);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().fmt(), "storage error: database or disk is full");
    // Contacts (3 of 3) are merged before messages, and 2 of the 5 messages got in before the
    // abort.
    EXPECT_EQ(reach, (export_::ImportReach{.merging = true, .counted = true, .messages = 2, .messages_in_backup = 5,
                                           .contacts = 3, .contacts_in_backup = 3}));

    ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER full_disk", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // Run again without the trigger, the import adds only the 3 missing messages, and the stores
    // then match.
    EXPECT_EQ(unwrap(export_::import(target, SEED, text, &reach)), ImportSummary{.messages = 3});
    expect_same(snapshot(source), snapshot(target));
}

TEST_F(TempStores, TextThatIsNotUtf8CannotBeWritten) {
    Store store = open("a.db");
    // The store takes an address with byte 0xFF, which is not UTF-8, but the export cannot write
    // it as JSON text.
    ASSERT_TRUE(store.save_contact("bad\xFF@host", key_of(1), false));
    auto r = export_::export_(store, SEED);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().fmt().starts_with("export serialization failed: ")) << r.error().fmt();
}

// ---------------------------------------------------------------------------
// Hostile and malformed backups, one table. Each case is either a whole
// backup text or a bundle text that is encrypted with the right seed; the
// outcome is an error text or a summary, and some cases check the store.

const std::string K1 = crypto::b32(key_of(1));
// Upper-cases ASCII letters only; the cast keeps bytes above 0x7F from reaching toupper as
// negative values.
std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
const std::string K2 = crypto::b32(key_of(2));
// 64 hex digits make a 32-byte message id, and 'a' repeated gives bytes of 0xaa.
const std::string ID = std::string(64, 'a');
const std::string ID_UPPER = std::string(64, 'A');

// Fills the four members of a bundle with raw JSON text, so a case can place any members,
// duplicates or broken values.
std::string bundle_with(std::string servers, std::string contacts, std::string inbox, std::string sent) {
    return R"({"servers":{)" + servers + R"(},"contacts":{)" + contacts + R"(},"inbox":[)" + inbox +
           R"(],"sent":[)" + sent + "]}";
}
// One received row in object form, with a fixed time of 5 and kept-on-server false.
std::string inbox_row(const std::string& id, const std::string& envelope, int tier = 0) {
    return R"({"id":")" + id + R"(","receivedAt":5,"envelope":")" + envelope + R"(","tier":)" +
           std::to_string(tier) + R"(,"keptOnServer":false})";
}
std::string empty_bundle() { return bundle_with("", "", "", ""); }

// A valid container with one member's text swapped for another.
std::string container(const std::string& gplivExport, const std::string& exportedAt, const std::string& nonce,
                      const std::string& ciphertext) {
    // Joins the four members in standard order, each value inserted as raw JSON text.
    return "{\"gplivExport\":" + gplivExport + ",\"exportedAt\":" + exportedAt + ",\"nonce\":" + nonce +
           ",\"ciphertext\":" + ciphertext + "}";
}

// Each case builds its backup only when run, and every sealing draws a new nonce. An outcome that
// is a string is the expected error; an ImportSummary is the expected success, with check then run
// on the store.
struct Case {
    std::string name;
    std::function<std::string()> backup;  // the whole text
    std::variant<std::string, ImportSummary> outcome;
    std::function<void(const Store&)> check = nullptr;
};


// Builds a container around the empty bundle and edits its JSON text.
std::function<std::string()> edited(std::function<std::string(const std::string& nonce, const std::string& ct)> f) {
    // Passes the nonce and the ciphertext to f already quoted as JSON strings, so f can swap,
    // damage or drop them.
    return [f] {
        auto c = *export_::read_container(wrap(empty_bundle()));
        return f("\"" + c.nonce + "\"", "\"" + c.ciphertext + "\"");
    };
}
// Wraps the bundle text exactly as given, sealed with SEED.
std::function<std::string()> sealed(std::string bundle) {
    return [bundle] { return wrap(bundle); };
}

// The error text for anything that cannot be read as a backup, before decryption or after it.
const std::string NOT = std::string(export_::NOT_AN_EXPORT);
const std::string DECRYPT = std::string(export_::CANNOT_DECRYPT);

std::vector<Case> cases() {
    // 100000 nested arrays in an ignored member must not make the import fail.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    return {
        // The container.
        {"not json", [] { return std::string("hello"); }, NOT},
        {"empty object", [] { return std::string("{}"); }, NOT},
        {"version 1", edited([](auto n, auto c) { return container("1", "0", n, c); }), NOT},
        {"version 256", edited([](auto n, auto c) { return container("256", "0", n, c); }), NOT},
        {"byte-order mark", [] { return "\xEF\xBB\xBF" + wrap(empty_bundle()); }, NOT},
        {"second value", [] { return wrap(empty_bundle()) + " {}"; }, NOT},
        {"NUL after the value", [] { return wrap(empty_bundle()) + std::string("\0 {}", 4); }, NOT},
        {"white space around", [] { return " \t\r\n" + wrap(empty_bundle()) + "\n "; }, ImportSummary{}},
        {"nonce twice",
         edited([](auto n, auto c) { return container("2", "0", n, c + ",\"nonce\":" + n); }), NOT},
        {"exportedAt missing",
         edited([](auto n, auto c) { return "{\"gplivExport\":2,\"nonce\":" + n + ",\"ciphertext\":" + c + "}"; }),
         NOT},
        {"exportedAt a fraction", edited([](auto n, auto c) { return container("2", "1.0", n, c); }), NOT},
        {"exportedAt with exponent", edited([](auto n, auto c) { return container("2", "1e3", n, c); }), NOT},
        {"exportedAt null", edited([](auto n, auto c) { return container("2", "null", n, c); }), NOT},
        {"exportedAt above i64",
         edited([](auto n, auto c) { return container("2", "9223372036854775808", n, c); }), NOT},
        {"exportedAt i64 extremes",
         edited([](auto n, auto c) { return container("2", "-9223372036854775808", n, c); }), ImportSummary{}},
        {"leading zero", edited([](auto n, auto c) { return container("02", "0", n, c); }), NOT},
        {"trailing comma", edited([](auto n, auto c) { return container("2", "0", n, c + ","); }), NOT},
        {"comment", edited([](auto n, auto c) { return container("2", "0 /* x */", n, c); }), NOT},
        {"other order, extra members",
         edited([](auto n, auto c) {
             // Members may come in any order, and unknown members are ignored, even when repeated.
             return "{\"x\":null,\"ciphertext\":" + c + ",\"x\":[{\"a\":1.5e9}],\"nonce\":" + n +
                    ",\"exportedAt\":-1,\"gplivExport\":2,\"y\":true}";
         }),
         ImportSummary{}},
        {"deeply nested extra member",
         edited([deep](auto n, auto c) { return container("2", "0", n, c + ",\"deep\":" + deep); }),
         ImportSummary{}},
        {"array form", edited([](auto n, auto c) { return "[2,0," + n + "," + c + "]"; }), ImportSummary{}},
        {"array form too short", edited([](auto n, auto) { return "[2,0," + n + "]"; }), NOT},
        {"nonce with a line break", edited([](auto n, auto c) { return container("2", "0", n.insert(9, "\\n"), c); }),
         NOT},
        {"ciphertext without padding",
         edited([](auto n, auto c) { return container("2", "0", n, c.erase(c.size() - 2, 1)); }), NOT},
        {"nonce of 11 bytes", edited([](auto, auto c) { return container("2", "0", "\"AAAAAAAAAAAAAAA=\"", c); }),
         DECRYPT},
        {"nonce of 13 bytes",
         edited([](auto, auto c) { return container("2", "0", "\"AAAAAAAAAAAAAAAAAA==\"", c); }), DECRYPT},
        {"ciphertext shorter than a tag", edited([](auto n, auto) { return container("2", "0", n, "\"AAAA\""); }),
         DECRYPT},
        {"damaged ciphertext", edited([](auto n, auto c) { return container("2", "0", n, c.replace(1, 1, c[1] == 'A' ? "B" : "A")); }),
         DECRYPT},

        // The bundle: unreadable.
        {"bundle not json", sealed("{"), NOT},
        {"bundle NUL after the value", sealed(empty_bundle() + std::string("\0x", 2)), NOT},
        {"bundle missing sent", sealed(R"({"servers":{},"contacts":{},"inbox":[]})"), NOT},
        {"bundle array form", sealed(R"([{},{},[],[]])"), ImportSummary{}},
        {"bundle raw control character", sealed(bundle_with("\"a\tb\":\"" + K1 + "\"", "", "", "")), NOT},
        {"bundle unpaired surrogate", sealed(bundle_with("\"a\\ud800\":\"" + K1 + "\"", "", "", "")), NOT},
        {"bundle invalid UTF-8", sealed(bundle_with("\"a\xC3\":\"" + K1 + "\"", "", "", "")), NOT},
        {"server value not a string", sealed(bundle_with("\"h\":1", "", "", "")), NOT},
        {"servers an array", sealed(R"({"servers":[],"contacts":{},"inbox":[],"sent":[]})"), NOT},
        {"inbox row id twice",
         sealed(bundle_with("", "", R"({"id":"x","id":"y","receivedAt":5,"envelope":"AA==","tier":0,"keptOnServer":false})", "")),
         NOT},
        {"tier 256", sealed(bundle_with("", "", inbox_row(ID, "AA==", 256), "")), NOT},
        {"tier -1", sealed(bundle_with("", "", inbox_row(ID, "AA==", -1), "")), NOT},
        {"keptOnServer 0",
         sealed(bundle_with("", "", R"({"id":"x","receivedAt":5,"envelope":"","tier":0,"keptOnServer":0})", "")),
         NOT},
        {"history null", sealed(bundle_with("", "\"a\":{\"key\":\"" + K1 + "\",\"verified\":true,\"history\":null}", "", "")),
         NOT},
        {"contact array of one", sealed(bundle_with("", "\"a\":[\"" + K1 + "\"]", "", "")), NOT},
        {"contact array of four", sealed(bundle_with("", "\"a\":[\"" + K1 + "\",true,[],1]", "", "")), NOT},
        {"replaced contact still read",
         sealed(bundle_with("", "\"a\":{\"key\":1,\"verified\":true},\"a\":{\"key\":\"" + K1 + "\",\"verified\":true}", "", "")),
         NOT},
        {"sent row of three values", sealed(bundle_with("", "", "", "[\"" + ID + "\",\"r\",1]")), NOT},

        // The bundle: readable, with items that do not decode.
        {"server key not base32", sealed(bundle_with("\"h\":\"!!\"", "", "", "")), ImportSummary{.malformed = 1}},
        {"server key of 31 bytes",
         sealed(bundle_with("\"h\":\"" + crypto::b32(Bytes(31, 1)) + "\"", "", "", "")),
         ImportSummary{.malformed = 1}},
        {"server key leniently written",
         sealed(bundle_with("\"h\":\" " + upper(K1) + "====\\n\"", "", "", "")),
         ImportSummary{.servers = 1}},
        {"server name given twice keeps the later",
         sealed(bundle_with("\"h\":\"" + K1 + "\",\"h\":\"" + K2 + "\"", "", "", "")), ImportSummary{.servers = 1},
         [](const Store& s) { EXPECT_EQ(**s.server_pin("h", 1961), key_of(2)); }},
        {"server names and ports",
         sealed(bundle_with("\"a\":\"" + K1 + "\",\"b:70000\":\"" + K1 + "\",\"c:\":\"" + K1 + "\",\"d:8x\":\"" + K1 +
                                "\",\"e:+0080\":\"" + K1 + "\",\"f:1961\":\"" + K1 + "\"",
                            "", "", "")),
         ImportSummary{.servers = 6},
         [](const Store& s) {
             // Pins list the server as stored. The default port 1961 is dropped, a signed port
             // like +0080 is stored as 80, and a port out of range or not a number stays part of
             // the name.
             std::vector<std::string> names;
             auto pins = *s.pins();
             for (const auto& p : pins) names.push_back(p.server);
             EXPECT_EQ(names, (std::vector<std::string>{"a", "b:70000", "c:", "d:8x", "e:80", "f"}));
         }},
        {"contact key bad, earlier keys kept",
         sealed(bundle_with("", "\"a\":{\"key\":\"zz\",\"verified\":true,\"history\":[{\"key\":\"" + K1 +
                                    "\",\"until\":1},[\"" + K2 + "\",2],{\"key\":\"1\",\"until\":3}]}",
                            "", "")),
         ImportSummary{.malformed = 2},
         [](const Store& s) {
             // The contact's key "zz" does not decode, so no contact is stored. Its two good
             // earlier keys are still kept, in object and array form, and the bad key "1" makes
             // the second malformed item.
             EXPECT_EQ(*s.contact("a"), std::nullopt);
             EXPECT_EQ(s.history("a")->size(), 2u);
         }},
        {"contact as an array of two",
         sealed(bundle_with("", "\"a\":[\"" + K1 + "\",true]", "", "")), ImportSummary{.contacts = 1},
         [](const Store& s) { EXPECT_TRUE((*s.contact("a"))->verified); }},
        {"upper-case id",
         sealed(bundle_with("", "", inbox_row(ID_UPPER, "AA=="), "")), ImportSummary{.messages = 1},
         [](const Store& s) { EXPECT_TRUE(*s.stored("inbox", key_of(0xaa))); }},
        {"id digits with a sign", sealed(bundle_with("", "", inbox_row("+a" + ID.substr(2), "AA=="), "")),
         ImportSummary{.messages = 1}},
        {"tiers", sealed(bundle_with("", "",
                                     inbox_row(std::string(64, '1'), "AA==", 1) + "," +
                                         inbox_row(std::string(64, '2'), "AA==", 0) + "," +
                                         inbox_row(std::string(64, '3'), "AA==", 2) + "," +
                                         inbox_row(std::string(64, '4'), "AA==", 255),
                                     "")),
         ImportSummary{.messages = 4},
         [](const Store& s) {
             // Only tier 1 goes to requests; tiers 0, 2 and 255 go to the main inbox.
             EXPECT_EQ(s.mail("requests")->size(), 1u);
             EXPECT_EQ(s.mail("inbox")->size(), 3u);
         }},
        {"bad ids and envelopes",
         sealed(bundle_with("", "",
                            inbox_row(std::string(62, 'a'), "AA==") + "," + inbox_row(std::string(66, 'a'), "AA==") +
                                "," + inbox_row("g" + ID.substr(1), "AA==") + "," +
                                inbox_row(ID.substr(2) + "\xC3\xA9", "AA==") + "," + inbox_row(ID, "") + "," +
                                inbox_row(ID, "AA") + "," + inbox_row(ID, "AB==") + "," + inbox_row(ID, "AA\\n==") +
                                "," + inbox_row("x", "!"),
                            "")),
         ImportSummary{.malformed = 9}},
        {"padded group before the last",
         sealed(bundle_with("", "", inbox_row(ID, "AA==AQ=="), "")), ImportSummary{.messages = 1},
         [](const Store& s) { EXPECT_EQ(s.mail("inbox")->at(0).envelope, (Bytes{0, 1})); }},
        {"sent row with empty recipient",
         sealed(bundle_with("", "", "", "{\"id\":\"" + ID + "\",\"recipient\":\"\",\"sentAt\":9,\"envelope\":\"AQID\"}")),
         ImportSummary{.messages = 1},
         [](const Store& s) {
             // A sent row keeps an empty recipient as it is, together with its time and decoded
             // envelope.
             auto sent = *s.mail("sent");
             ASSERT_EQ(sent.size(), 1u);
             EXPECT_EQ(sent[0].recipient, "");
             EXPECT_EQ(sent[0].envelope, (Bytes{1, 2, 3}));
             EXPECT_EQ(sent[0].at, 9);
         }},
    };
}

// Each case imports into its own new store file.
TEST_F(TempStores, MalformedBackups) {
    std::size_t n = 0;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Store store = open("case" + std::to_string(n++) + ".db");
        auto r = export_::import(store, SEED, c.backup());
        if (const auto* text = std::get_if<std::string>(&c.outcome)) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().fmt(), *text);
            // Every failure here is a plain message error, and no pin was merged before it.
            EXPECT_TRUE(r.error().is<Error::Message>());
            EXPECT_TRUE(store.pins()->empty());
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().fmt();
            EXPECT_EQ(*r, std::get<ImportSummary>(c.outcome)) << r->fmt();
            if (c.check) c.check(store);
        }
    }
}

// ---------------------------------------------------------------------------
// Encodings.

TEST(Encodings, Base64IsStrict) {
    // Base64 uses "+" and "/" with "=" padding, and decoding is strict. The length must be a
    // multiple of 4, with no white space and no URL alphabet, and the unused bits before padding
    // must be zero, which rules out "AB==".
    EXPECT_EQ(export_::b64(Bytes{}), "");
    EXPECT_EQ(export_::b64(Bytes{0xfb, 0xff}), "+/8=");
    EXPECT_EQ(export_::unb64(""), Bytes{});
    EXPECT_EQ(export_::unb64("+/8="), (Bytes{0xfb, 0xff}));
    EXPECT_EQ(export_::unb64("AAAA"), (Bytes{0, 0, 0}));
    for (std::string bad : {"A", "AA", "AAA=A", "A===", "AAA", "AB==", "AAB=", "-_8=", "AA ==", " AAAA", "AA=A",
                            "====", "AAAA\n"})
        EXPECT_EQ(export_::unb64(bad), std::nullopt) << bad;
}

// Decoding accepts either case, and a pair may start with "+", so "+f" gives 0x0f; a "-", a space,
// or a "+" without a digit after it is refused.
TEST(Encodings, HexAndUnhex) {
    EXPECT_EQ(crypto::hex(Bytes{}), "");
    EXPECT_EQ(crypto::hex(Bytes{0x00, 0xab, 0x0f}), "00ab0f");
    EXPECT_EQ(export_::unhex(""), Bytes{});
    EXPECT_EQ(export_::unhex("00AbfF+f"), (Bytes{0, 0xab, 0xff, 0x0f}));
    for (std::string bad : {"0", "f+", "++", "-1", " 1", "0g", "\xC3\xA9"})
        EXPECT_EQ(export_::unhex(bad), std::nullopt) << bad;
}

// Splits at the last colon when what follows is a port from 0 to 65535; any other text is the
// whole host with port 1961.
TEST(Encodings, ServerNames) {
    using P = std::pair<std::string, std::uint16_t>;
    EXPECT_EQ(export_::split_server("host"), (P{"host", 1961}));
    EXPECT_EQ(export_::split_server("host:1962"), (P{"host", 1962}));
    EXPECT_EQ(export_::split_server("a:b:0"), (P{"a:b", 0}));
    EXPECT_EQ(export_::split_server("host:65535"), (P{"host", 65535}));
    for (std::string whole : {"host:65536", "host:70000", "host:", "host:+", "host:-1", "host:1a"})
        EXPECT_EQ(export_::split_server(whole), (P{whole, 1961})) << whole;
}

// Writes object members in byte order, so "plain" comes before the UTF-8 name. It leaves out an
// empty history and writes 0x7F and "/" raw. Reading the text back gives an equal Bundle.
TEST(Format, BundleReadsBackWhatItWrote) {
    export_::Bundle b;
    b.servers["\"q\\\x7f/\n"] = "k";
    b.contacts["\xC3\xA9"] = {"k2", true, {{"k3", -5}}};
    b.contacts["plain"] = {"k4", false, {}};
    b.inbox.push_back({"id", -1, "env", 255, true});
    b.sent.push_back({"id2", "", 7, "env2"});
    std::string text = *export_::write_bundle(b);
    EXPECT_EQ(text, "{\"servers\":{\"\\\"q\\\\\x7f/\\n\":\"k\"},\"contacts\":{\"plain\":{\"key\":\"k4\",\"verified\":"
                    "false},\"\xC3\xA9\":{\"key\":\"k2\",\"verified\":true,\"history\":[{\"key\":\"k3\",\"until\":-5}]}},"
                    "\"inbox\":[{\"id\":\"id\",\"receivedAt\":-1,\"envelope\":\"env\",\"tier\":255,\"keptOnServer\":"
                    "true}],\"sent\":[{\"id\":\"id2\",\"recipient\":\"\",\"sentAt\":7,\"envelope\":\"env2\"}]}");
    EXPECT_EQ(export_::read_bundle(text), b);

    // An explicit empty history reads like a missing one.
    auto with_empty = export_::read_bundle(R"({"servers":{},"contacts":{"a":{"history":[],"verified":true,"key":"k"}},"inbox":[],"sent":[]})");
    // A contact written as an array of key and verified flag reads like the object form with no
    // history.
    auto without = export_::read_bundle(R"({"servers":{},"contacts":{"a":["k",true]},"inbox":[],"sent":[]})");
    ASSERT_TRUE(with_empty && without);
    EXPECT_EQ(*with_empty, *without);
}

}  // namespace
