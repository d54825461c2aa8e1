/*
 * Checks the SQLite-backed Store on real database files. It covers schema creation and the
 * version-1 to version-2 migration, typed reading of columns, account state, the cursor and
 * tokens. It also covers contacts, acceptances, key history, server pins, mail folders and
 * concurrent writers. Each test works in a TempDir whose file is path_, and Raw opens a second
 * connection to that file to plant rows the Store API cannot write and to read back what the Store
 * wrote. Table-driven tests use open_afresh so each case starts on an empty file, and most reads
 * return a Result of an optional, hence the double dereferences.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "account.h"
#include "crypto.h"
#include "store.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// fill writes every byte, so no initialiser is needed.
Key32 key_of(std::uint8_t b) {
    Key32 k;
    k.fill(b);
    return k;
}

// A second, raw connection to the database file, to build fixtures and to
// look at what the store wrote.
class Raw {
  public:
    // The 5000 ms busy timeout lets raw statements wait for a lock held by the Store's connection
    // instead of failing at once with SQLITE_BUSY.
    explicit Raw(const fs::path& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Raw() { sqlite3_close(db_); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    // Runs one or more statements. A failure is recorded with the SQL and SQLite's message, and
    // the test goes on.
    void exec(const std::string& sql) {
        char* err = nullptr;
        int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
        sqlite3_free(err);
    }
    // The first column of the first row as text ("NULL" for a NULL).
    std::string value(const std::string& sql) {
        // An empty result gives "<no row>", so an absent row can be told apart from a NULL value.
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        std::string out = "<no row>";
        if (sqlite3_step(st) == SQLITE_ROW) {
            auto p = sqlite3_column_text(st, 0);
            out = p ? reinterpret_cast<const char*>(p) : "NULL";
        }
        sqlite3_finalize(st);
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
};

class StoreTest : public ::testing::Test {
  protected:

    // Every call opens the same path_ file, so several Store objects in one test see one database.
    Store open() {
        auto s = Store::open(path_.string());
        if (!s) ADD_FAILURE() << s.error().fmt();
        return std::move(s).value();  // throws, failing the test, when the open failed
    }

    // A store of its own in an emptied directory, for each case of a table.
    Store open_afresh() {
        // Wiping and recreating the db subdirectory gives each case a new file, together with any
        // side files SQLite left there; path_ is not touched.
        std::filesystem::remove_all(dir_.path() / "db");
        std::filesystem::create_directory(dir_.path() / "db");
        auto s = Store::open((dir_.path() / "db" / "lumetra.db").string());
        if (!s) ADD_FAILURE() << s.error().fmt();
        return std::move(s).value();
    }

    TempDir dir_{"lumetra-store"};
    // Default-initialised after dir_, which is declared first, so the temporary directory exists
    // when the path is formed.
    fs::path path_ = dir_.path() / "lumetra.db";
};

template <class T>
void expect_storage(const Result<T>& r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().template is<Error::Storage>()) << r.error().fmt();
    EXPECT_EQ(r.error().fmt().rfind("storage error: ", 0), 0u) << r.error().fmt();
}

// The version-1 layout, with no history table and no kept column in inbox. Tests write it through
// Raw and set user_version to 1 to get a file the store must migrate.
const char* V1_SCHEMA = R"(
CREATE TABLE state (id INTEGER PRIMARY KEY CHECK (id = 1), username TEXT, host TEXT, port INTEGER,
    scheme TEXT, rotations  INTEGER NOT NULL DEFAULT 0, after_time INTEGER NOT NULL DEFAULT 0,
    after_id   BLOB    NOT NULL DEFAULT x'', sync_ok    INTEGER NOT NULL DEFAULT 1);
INSERT INTO state (id) VALUES (1);
CREATE TABLE servers (host TEXT PRIMARY KEY, static BLOB NOT NULL, pinned_at INTEGER NOT NULL);
CREATE TABLE contacts (address TEXT PRIMARY KEY, identity BLOB NOT NULL, verified INTEGER NOT NULL,
    seen_at INTEGER NOT NULL);
CREATE TABLE accepted (address TEXT PRIMARY KEY, identity BLOB NOT NULL, active INTEGER NOT NULL,
    added_at INTEGER NOT NULL);
CREATE TABLE tokens (address TEXT PRIMARY KEY, token BLOB NOT NULL, seen_at INTEGER NOT NULL);
CREATE TABLE seen (id BLOB PRIMARY KEY, at INTEGER NOT NULL);
CREATE TABLE inbox (id BLOB PRIMARY KEY, envelope BLOB NOT NULL, received_at INTEGER NOT NULL,
    tier INTEGER NOT NULL);
CREATE TABLE sent (id BLOB PRIMARY KEY, recipient TEXT NOT NULL, envelope BLOB NOT NULL,
    sent_at INTEGER NOT NULL);
)";

// An SQL blob literal, x'…', holding the key's hex.
std::string hex_blob(const Key32& k) { return "x'" + crypto::hex(k) + "'"; }

// ---- opening, schema and migration ----------------------------------------

TEST_F(StoreTest, FreshFileGetsTheWholeSchemaInWalMode) {
    {
        // A fresh file has no account, zero rotations, a zero cursor, and sync on with no tokens.
        Store s = open();
        auto account = s.account();
        ASSERT_TRUE(account.has_value());
        EXPECT_FALSE(account->has_value());
        EXPECT_EQ(*s.rotations(), 0u);
        auto cursor = s.cursor();
        ASSERT_TRUE(cursor.has_value());
        EXPECT_EQ(cursor->after_time, 0);
        EXPECT_EQ(cursor->after_id, Key32{});
        auto acct = Account::new_(key_of(1), 0);
        auto set = s.token_set(*acct);
        ASSERT_TRUE(set.has_value());
        EXPECT_TRUE(set->sync);
        EXPECT_TRUE(set->tokens.empty());
    }
    Raw raw(path_);
    // After creation the file has the full table set, history included, at user_version 2 and in
    // WAL mode.
    EXPECT_EQ(raw.value("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                        "WHERE type = 'table' ORDER BY name)"),
              "accepted,contacts,history,inbox,seen,sent,servers,state,tokens");
    EXPECT_EQ(raw.value("PRAGMA user_version"), "2");
    EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(raw.value("SELECT count(*) FROM state"), "1");
    // The single state row holds its defaults. after_id is an empty blob (length 0, type blob),
    // which cursor() reads as Key32{} above.
    EXPECT_EQ(raw.value("SELECT id || ',' || rotations || ',' || after_time || ',' || length(after_id) || ',' "
                        "|| typeof(after_id) || ',' || sync_ok || ',' || coalesce(username, host, port, scheme, "
                        "'null') FROM state"),
              "1,0,0,0,blob,1,null");
    // The stored CREATE text of state keeps the same column spacing as V1_SCHEMA.
    EXPECT_NE(raw.value("SELECT sql FROM sqlite_master WHERE name = 'state'")
                  .find("after_id   BLOB    NOT NULL DEFAULT x''"),
              std::string::npos);

    // Opening again must neither rewrite the schema nor add a second state row.
    std::string schema = raw.value("SELECT group_concat(sql, ';') FROM sqlite_master");
    ASSERT_TRUE(Store::open(path_.string()).has_value());
    EXPECT_EQ(raw.value("SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
    EXPECT_EQ(raw.value("SELECT count(*) FROM state"), "1");
}

TEST_F(StoreTest, InMemoryDatabaseKeepsItsJournalMode) {
    // SQLite does not put an in-memory database in WAL mode, so its journal mode stays memory
    // while the schema still reaches version 2.
    auto s = Store::open(":memory:");
    ASSERT_TRUE(s.has_value()) << s.error().fmt();
    EXPECT_EQ(**s->one<std::string>("PRAGMA journal_mode"), "memory");
    EXPECT_EQ(**s->one<std::int64_t>("PRAGMA user_version"), 2);
}

TEST_F(StoreTest, VersionOneIsMigratedWithItsMailIntact) {
    {
        // Builds a version-1 file with account fields, three rotations, two inbox rows of
        // different tiers and one sent row, then opens it through Store so it migrates.
        Raw raw(path_);
        raw.exec(V1_SCHEMA);
        raw.exec("UPDATE state SET username = 'ann', host = 'mail.example', port = 1962, scheme = 'tcp', "
                 "rotations = 3");
        raw.exec("INSERT INTO inbox VALUES (" + hex_blob(key_of(1)) + ", x'aa', 20, 0), (" +
                 hex_blob(key_of(2)) + ", x'bb', 10, 1)");
        raw.exec("INSERT INTO sent VALUES (" + hex_blob(key_of(3)) + ", 'bo@x.example', x'cc', 5)");
        raw.exec("PRAGMA user_version = 1");
    }
    Store s = open();
    Raw raw(path_);
    // Migration adds the history table and a kept column set to 0 on existing rows.
    EXPECT_EQ(raw.value("PRAGMA user_version"), "2");
    EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE name = 'history'"), "1");
    EXPECT_EQ(raw.value("SELECT group_concat(kept) FROM inbox"), "0,0");

    // all lists both inbox rows by time, so key_of(2) at time 10 comes before key_of(1) at 20
    // whatever their tier.
    auto all = s.mail("all");
    ASSERT_TRUE(all.has_value()) << all.error().fmt();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].id, key_of(2));
    EXPECT_EQ((*all)[0].envelope, Bytes{0xbb});
    EXPECT_EQ((*all)[1].envelope, Bytes{0xaa});
    EXPECT_FALSE((*all)[1].kept);
    auto sent = s.mail("sent");
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_EQ((*sent)[0].recipient, "bo@x.example");
    EXPECT_EQ(*s.rotations(), 3u);
    // Writing to the new history table must work on the migrated file.
    ASSERT_TRUE(s.save_history("bo@x.example", key_of(9), 1000).has_value());
}

TEST_F(StoreTest, FailedMigrationLeavesVersionOneUntouched) {
    // A version-1 file whose inbox already has the new column: the migration
    // fails part-way and must leave nothing behind.
    {
        Raw raw(path_);
        raw.exec(V1_SCHEMA);
        raw.exec("ALTER TABLE inbox ADD COLUMN kept INTEGER NOT NULL DEFAULT 0");
        raw.exec("PRAGMA user_version = 1");
    }
    // Adding kept a second time fails and the open reports a Storage error. The checks below
    // require that neither the version nor the set of tables changed.
    expect_storage(Store::open(path_.string()));
    Raw raw(path_);
    EXPECT_EQ(raw.value("PRAGMA user_version"), "1");
    EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE name = 'history'"), "0");
}

TEST_F(StoreTest, UnknownSchemaVersionsAreRefusedUntouched) {
    // A newer version and a negative one are both refused. The file is recreated each round, and
    // the error carries the found and expected versions.
    for (int version : {3, -1}) {
        fs::remove(path_);
        {
            Raw raw(path_);
            raw.exec("PRAGMA user_version = " + std::to_string(version));
        }
        auto s = Store::open(path_.string());
        ASSERT_FALSE(s.has_value());
        auto* e = s.error().get<Error::SchemaVersion>();
        ASSERT_NE(e, nullptr) << s.error().fmt();
        EXPECT_EQ(e->found, version);
        EXPECT_EQ(e->expected, 2);
        EXPECT_EQ(s.error().fmt(), "store schema version " + std::to_string(version) + " is not this build's 2");
        Raw raw(path_);
        // Nothing was created and the version was not overwritten.
        EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master"), "0");
        EXPECT_EQ(raw.value("PRAGMA user_version"), std::to_string(version));
    }
}

TEST_F(StoreTest, OpenFailuresAreStorageErrors) {
    // A path inside a nonexistent directory fails; so does a three-byte path with an embedded NUL
    // byte.
    expect_storage(Store::open((dir_.path() / "missing" / "lumetra.db").string()));
    expect_storage(Store::open(std::string("a\0b", 3)));
}

TEST_F(StoreTest, CopiesShareOneConnection) {
    std::optional<Store> copy;
    {
        Store s = open();
        // The copy outlives the Store it came from and still reads and writes, so the shared
        // connection stays open while a copy lives.
        copy = s;
    }
    ASSERT_TRUE(copy->set_rotations(4).has_value());
    EXPECT_EQ(*copy->rotations(), 4u);
}

// ---- reading rules ------------------------------------------------------------

TEST_F(StoreTest, OneGivesNoneWithoutARowAndRefusesNull) {
    // one<T> gives an empty optional when no row matches. It gives a Storage error for NULL read
    // into a plain type, for a value of the wrong storage class, for parameters that do not match
    // the SQL, and for a failed prepare.
    Store s = open();
    auto none = s.one<std::int64_t>("SELECT 1 FROM seen WHERE id = ?1", {key_of(1)});
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    expect_storage(s.one<std::int64_t>("SELECT NULL"));
    expect_storage(s.one<Bytes>("SELECT 'text'"));
    expect_storage(s.one<std::string>("SELECT x'00'"));
    expect_storage(s.one<std::int64_t>("SELECT ?1"));  // parameter count
    expect_storage(s.one<std::int64_t>("SELECT * FROM nowhere"));
    // optional<Bytes> takes NULL as nullopt instead of failing.
    auto null_blob = s.one<std::optional<Bytes>>("SELECT NULL");
    ASSERT_TRUE(null_blob.has_value());
    EXPECT_EQ(**null_blob, std::nullopt);
    auto empty = s.one<Bytes>("SELECT ?1", {Bytes{}});
    ASSERT_TRUE(empty.has_value()) << empty.error().fmt();
    EXPECT_EQ(**empty, Bytes{});  // an empty blob stays a blob, not a NULL
}

// SQLite lets any value sit in any column, so Raw writes each wrongly typed value and the matching
// reader must fail with Storage instead of converting it.
TEST_F(StoreTest, WronglyTypedColumnsFailTheRead) {
    struct Case {
        const char* name;
        const char* setup;
        std::function<bool(const Store&)> read_fails;
    };
    auto storage_failure = [](const auto& r) { return !r && r.error().template is<Error::Storage>(); };
    std::vector<Case> cases = {
        {"rotations as text", "UPDATE state SET rotations = 'x'",
         [&](const Store& s) { return storage_failure(s.rotations()); }},
        {"username as blob", "UPDATE state SET username = x'61', host = 'h.example'",
         [&](const Store& s) { return storage_failure(s.account()); }},
        {"port as text", "UPDATE state SET username = 'a', host = 'h.example', port = 'x'",
         [&](const Store& s) { return storage_failure(s.account()); }},
        {"cursor time as text", "UPDATE state SET after_time = 'x'",
         [&](const Store& s) { return storage_failure(s.cursor()); }},
        {"cursor id as text", "UPDATE state SET after_id = 'x'",
         [&](const Store& s) { return storage_failure(s.cursor()); }},
        {"sync flag as text", "UPDATE state SET sync_ok = 'x'",
         [&](const Store& s) { return storage_failure(s.token_set(*Account::new_(key_of(1), 0))); }},
        {"inbox id as text", "INSERT INTO inbox VALUES ('id', x'00', 1, 0, 0)",
         [&](const Store& s) { return storage_failure(s.mail("inbox")); }},
        {"envelope as integer", "INSERT INTO sent VALUES (x'01', 'a@b', 5, 1)",
         [&](const Store& s) { return storage_failure(s.mail("sent")); }},
        {"kept as text", "INSERT INTO inbox VALUES (x'01', x'00', 1, 0, 'x')",
         [&](const Store& s) { return storage_failure(s.mail("all")); }},
        {"contact flag as text", "INSERT INTO contacts VALUES ('a@b', x'00', 'yes', 1)",
         [&](const Store& s) { return storage_failure(s.contact_rows()); }},
        {"pin as text", "INSERT INTO servers VALUES ('h', 'key', 1)",
         [&](const Store& s) { return storage_failure(s.server_pin("h", 1961)); }},
        {"history time as real", "INSERT INTO history (address, identity, until) VALUES ('a@b', x'00', 1.5)",
         [&](const Store& s) { return storage_failure(s.history("a@b")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole temporary directory is replaced each round, so every case starts from a newly
        // created file. The previous round's Store has already been destroyed at the end of its
        // iteration.
        fs::remove_all(dir_.path());
        fs::create_directory(dir_.path());
        Store s = open();
        // The temporary Raw closes as soon as its statement is done.
        Raw(path_).exec(c.setup);
        EXPECT_TRUE(c.read_fails(s));
    }
}

// ---- account state, cursor and tokens -----------------------------------------

TEST_F(StoreTest, AccountRoundTripsAndReadsStoredRows) {
    Store s = open();
    auto addr = Address::parse("ann@mail.example:1962/" + crypto::b32(key_of(5)));
    ASSERT_TRUE(addr.has_value()) << addr.error().fmt();
    // set_account keeps user, host, port and scheme but not the key after the slash, so identity
    // reads back empty.
    ASSERT_TRUE(s.set_account(*addr).has_value());
    auto back = s.account();
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ((*back)->user, "ann");
    EXPECT_EQ((*back)->host, "mail.example");
    EXPECT_EQ((*back)->port, 1962);
    EXPECT_EQ((*back)->scheme, Scheme::Tcp);
    EXPECT_FALSE((*back)->identity.has_value());

    const std::string hash = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string update;
        std::optional<Address> want;
    };
    // In these planted rows, a NULL port reads as 1961 and a NULL scheme as tcp. An rns row reads
    // port 0 whatever port is stored, and a NULL host or username means no account, not an error.
    std::vector<Case> cases = {
        {"username = 'ann', host = 'h.example', port = NULL, scheme = 'tcp'",
         Address{"ann", "h.example", 1961, Scheme::Tcp, {}, {}}},
        {"username = 'ann', host = 'h.example', port = 80, scheme = NULL",
         Address{"ann", "h.example", 80, Scheme::Tcp, {}, {}}},
        {"username = 'ann', host = '" + hash + "', port = 1961, scheme = 'rns'",
         Address{"ann", hash, 0, Scheme::Rns, {}, {}}},
        {"username = 'ann', host = NULL, port = 1961, scheme = 'tcp'", std::nullopt},
        {"username = NULL, host = 'h.example', port = 1961, scheme = 'tcp'", std::nullopt},
    };
    Raw raw(path_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.update);
        raw.exec("UPDATE state SET " + c.update);
        auto got = s.account();
        ASSERT_TRUE(got.has_value()) << got.error().fmt();
        EXPECT_EQ(*got, c.want);
    }

    // Fields that exist but do not form an address give a Message error, unlike a NULL field.
    raw.exec("UPDATE state SET username = 'Not Valid', host = 'h.example'");
    auto bad = s.account();
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().is<Error::Message>());
    EXPECT_EQ(bad.error().fmt().rfind("stored account is not parseable: ", 0), 0u) << bad.error().fmt();

    auto rns = Address::parse("pliv+rns://bo@" + hash);
    ASSERT_TRUE(rns.has_value());
    ASSERT_TRUE(s.set_account(*rns).has_value());
    // An rns account is stored with port 0 and reads back equal to the parsed address.
    EXPECT_EQ(raw.value("SELECT port || scheme FROM state"), "0rns");
    EXPECT_EQ(**s.account(), *rns);
}

TEST_F(StoreTest, CursorAndTokens) {
    Store s = open();
    // Negative times are kept as given.
    ASSERT_TRUE(s.set_cursor(-5, key_of(7)).has_value());
    auto c = s.cursor();
    EXPECT_EQ(c->after_time, -5);
    EXPECT_EQ(c->after_id, key_of(7));
    Raw raw(path_);
    // An after_id that is not 32 bytes reads as Key32{} rather than failing.
    raw.exec("UPDATE state SET after_id = x'0102'");
    EXPECT_EQ(s.cursor()->after_id, Key32{});
    // With the state row gone, cursor() fails. rotations() still reads 0, and set_rotations
    // changes no row without error.
    raw.exec("DELETE FROM state");
    expect_storage(s.cursor());
    EXPECT_EQ(*s.rotations(), 0u);
    ASSERT_TRUE(s.set_rotations(2).has_value());  // no row: nothing changes, no error

    EXPECT_EQ(*s.token_of("a@b.example"), std::nullopt);
    // save_token replaces the token under an address; a stored token of the wrong length reads as
    // absent.
    ASSERT_TRUE(s.save_token("a@b.example", key_of(1)).has_value());
    ASSERT_TRUE(s.save_token("a@b.example", key_of(2)).has_value());
    EXPECT_EQ(*s.token_of("a@b.example"), key_of(2));
    raw.exec("UPDATE tokens SET token = x'01'");
    EXPECT_EQ(*s.token_of("a@b.example"), std::nullopt);
}

TEST_F(StoreTest, TokenSetFollowsSyncFlagAndAcceptances) {
    Store s = open();
    auto account = Account::new_(key_of(1), 0);
    ASSERT_TRUE(account.has_value());
    ASSERT_TRUE(s.accept("b@x.example", key_of(0xb)).has_value());
    ASSERT_TRUE(s.accept("a@x.example", key_of(0xa)).has_value());
    ASSERT_TRUE(s.accept("c@x.example", key_of(0xc)).has_value());
    Raw raw(path_);
    // added_at is rewritten so that a (1) precedes b (2). The two-byte key row and the blocked c
    // must both stay out of the set.
    raw.exec("UPDATE accepted SET added_at = 2 WHERE address = 'b@x.example'");
    raw.exec("UPDATE accepted SET added_at = 1 WHERE address = 'a@x.example'");
    raw.exec("INSERT INTO accepted VALUES ('short@x.example', x'0102', 1, 0)");
    ASSERT_EQ(*s.block("c@x.example"), true);

    // With sync off, the set is empty and marked as such.
    ASSERT_TRUE(s.set_sync_ok(false).has_value());
    auto off = s.token_set(*account);
    ASSERT_TRUE(off.has_value());
    EXPECT_FALSE(off->sync);
    EXPECT_TRUE(off->tokens.empty());

    // Accepting a@ with another key, no contact's key before, takes that key:
    // a new acceptance, after b's.
    ASSERT_TRUE(s.accept("a@x.example", key_of(0xee)).has_value());
    auto on = s.token_set(*account);
    ASSERT_TRUE(on.has_value());
    EXPECT_TRUE(on->sync);
    EXPECT_EQ(on->tokens, (std::vector<Key32>{account->token_for(key_of(0xb)), account->token_for(key_of(0xee))}));
}

// ---- contacts, acceptances, history, pins ------------------------------------

// A name is held by one key at a time: the contact's, now or before its own
// rotation. What an acceptance under an address comes to after accepting it
// again with a key: the identity it keeps, whether its token is uploaded and
// whether the contact there shows it.
TEST_F(StoreTest, AcceptanceKeysFollowTheKeyOfTheName) {
    // In each case, first is accepted and earlier may go into history with rotated as its chain
    // flag. contact may become the contact's key, and then again is accepted. kept is the identity
    // left in the row, uploaded says whether token_set and accepted_identity report it, and shown
    // is the contact's active state.
    struct Case {
        const char* what;
        std::optional<std::uint8_t> contact;  // the contact's key at pat@x.example
        std::optional<std::uint8_t> earlier;  // a key that contact held before
        bool rotated;                         // ... replaced by its own rotation
        std::uint8_t first, again;            // the keys accepted, in turn
        std::uint8_t kept;
        bool uploaded;
        std::optional<std::int64_t> shown;    // the contact's state
    };
    // Worked rows: in the frozen case the acceptance holds 0xa0, which the contact held before
    // rotating to 0xa1, so accepting 0xa1 leaves 0xa0 in place and still uploaded. A stranger's
    // 0xb0 under the contact's name, accepted again as 0xb0, is kept but not uploaded, and the
    // contact shows no acceptance.
    const std::vector<Case> cases = {
        {"no contact: the key pressed on", std::nullopt, std::nullopt, false, 0xb0, 0xa0, 0xa0, true, std::nullopt},
        {"a stranger's key under a contact's name", 0xa0, std::nullopt, false, 0xb0, 0xa0, 0xa0, true, 1},
        {"the contact's earlier key, frozen for its rotation", 0xa1, 0xa0, true, 0xa0, 0xa1, 0xa0, true, 1},
        {"a stranger's key under the name, not accepted again", 0xa0, std::nullopt, false, 0xb0, 0xb0, 0xb0, false,
         std::nullopt},
        // The user once took the stranger's key for the contact's, then
        // imported the real one: the stranger's is no earlier key of hers.
        {"a key the contact's import replaced", 0xa0, 0xb0, false, 0xb0, 0xa0, 0xa0, true, 1},
        {"a key the contact's import replaced, not accepted again", 0xa0, 0xb0, false, 0xb0, 0xb0, 0xb0, false,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh file per case; every call used below is const.
        const Store s = open_afresh();
        auto account = Account::new_(key_of(1), 0);
        ASSERT_TRUE(s.accept("pat@x.example", key_of(c.first)));
        if (c.earlier) ASSERT_TRUE(s.save_history("pat@X.example.", key_of(*c.earlier), 1, c.rotated));
        // Stored under another spelling of the same address.
        if (c.contact) ASSERT_TRUE(s.save_contact("pat@X.example.", key_of(*c.contact), true));
        ASSERT_TRUE(s.accept("pat@x.example", key_of(c.again)));
        // Reads the identity of the single acceptance row the case leaves.
        EXPECT_EQ(s.one<Bytes>("SELECT identity FROM accepted")->value(), Bytes(32, c.kept));
        const std::vector<Key32> uploaded{account->token_for(key_of(c.kept))};
        EXPECT_EQ(s.token_set(*account)->tokens, c.uploaded ? uploaded : std::vector<Key32>{});
        EXPECT_EQ(*s.accepted_identity("pat@x.example"),
                  c.uploaded ? std::optional(key_of(c.kept)) : std::nullopt);
        if (c.contact) EXPECT_EQ(s.contact_rows()->at(0).active, c.shown);
    }
}

// A contact's own acceptance keeps its name beside another contact whose
// address reads like it; one under the look-alike alone, with a key of
// neither, does not.
TEST_F(StoreTest, AContactsAcceptanceHoldsItsNameBesideALookAlikeContact) {
    struct Case {
        const char* what;
        std::string accepted;
        std::uint8_t key;
        bool holds;
    };
    // The two contacts differ in one character of the user, and the third address differs in the
    // host. That third address has no contact of its own, its key is neither contact's, and it is
    // not uploaded. The last case uses a contact's own address with the other contact's key and is
    // not held either.
    const std::vector<Case> cases = {
        {"the contact's own address and key", "bob@box.example", 0xb0, true},
        {"the look-alike contact's own address and key", "b0b@box.example", 0xd0, true},
        {"a third look-alike with a stranger's key", "bob@b0x.example", 0xe0, false},
        {"a contact's address with the other contact's key", "bob@box.example", 0xd0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Store s = open_afresh();
        auto account = Account::new_(key_of(1), 0);
        // The acceptance comes before either contact exists, so the outcome depends on contacts
        // saved afterwards.
        ASSERT_TRUE(s.accept(c.accepted, key_of(c.key)));
        ASSERT_TRUE(s.save_contact("bob@box.example", key_of(0xb0), true));
        ASSERT_TRUE(s.save_contact("b0b@box.example", key_of(0xd0), true));
        const std::vector<Key32> uploaded{account->token_for(key_of(c.key))};
        EXPECT_EQ(s.token_set(*account)->tokens, c.holds ? uploaded : std::vector<Key32>{});
        EXPECT_EQ(*s.accepted_identity(c.accepted), c.holds ? std::optional(key_of(c.key)) : std::nullopt);
    }
}

// Blocking acts on the key: every acceptance holding it, under any name, and
// every one under the address however its host is spelled; others stay.
TEST_F(StoreTest, BlockingActsOnTheKey) {
    Store s = open();
    ASSERT_TRUE(s.accept("one@x.example", key_of(0xb0)));
    ASSERT_TRUE(s.accept("two@y.example", key_of(0xb0)));
    ASSERT_TRUE(s.accept("one@X.example", key_of(0xc0)));
    ASSERT_TRUE(s.accept("carol@x.example", key_of(0xc1)));
    ASSERT_TRUE(s.accept("dave@x.example", key_of(0xd0)));
    EXPECT_EQ(*s.block("one@x.example"), true);
    // With a key given, acceptances holding it are blocked even though nobody@ has none; without a
    // key nothing matches and the result is false.
    EXPECT_EQ(*s.block("nobody@x.example", key_of(0xc1)), true);
    EXPECT_EQ(*s.block("nobody@x.example"), false);
    Raw raw(path_);
    EXPECT_EQ(raw.value("SELECT group_concat(address, ' ') FROM (SELECT address FROM accepted WHERE active = 1)"),
              "dave@x.example");
}

TEST_F(StoreTest, ContactsAndAcceptanceStates) {
    Store s = open();
    EXPECT_EQ(*s.contact("a@x.example"), std::nullopt);
    ASSERT_TRUE(s.save_contact("a@x.example", key_of(1), true).has_value());
    // Saving again overwrites both the key and the verified flag of an existing contact.
    ASSERT_TRUE(s.save_contact("a@x.example", key_of(2), false).has_value());
    ASSERT_TRUE(s.save_contact("b@x.example", key_of(3), true).has_value());
    auto a = s.contact("a@x.example");
    ASSERT_TRUE(a.has_value() && a->has_value());
    EXPECT_EQ((*a)->key, key_of(2));
    EXPECT_FALSE((*a)->verified);

    // Returns the active state of a listed contact; nullopt means the contact has no acceptance.
    auto state_of = [&](const std::string& address) {
        auto rows = s.contact_rows();
        EXPECT_TRUE(rows.has_value());
        for (const ContactRow& r : *rows)
            if (r.address == address) return r.active;
        ADD_FAILURE() << address << " not listed";
        return std::optional<std::int64_t>();
    };
    EXPECT_EQ(state_of("a@x.example"), std::nullopt);
    // Blocking an address with no acceptance returns false and creates no row.
    EXPECT_EQ(*s.block("a@x.example"), false);
    EXPECT_EQ(Raw(path_).value("SELECT count(*) FROM accepted"), "0");

    Raw raw(path_);
    ASSERT_TRUE(s.set_sync_ok(false).has_value());
    // accept turns the sync flag back on, as the raw read shows.
    ASSERT_TRUE(s.accept("a@x.example", key_of(2)).has_value());
    EXPECT_EQ(raw.value("SELECT sync_ok FROM state"), "1");
    EXPECT_EQ(state_of("a@x.example"), 1);
    // A known added_at shows that later accepts leave it alone.
    raw.exec("UPDATE accepted SET added_at = 42");
    // Blocking sets active to 0. Accepting again with key 9 sets it back to 1 but keeps the
    // contact's key 2 and added_at 42.
    EXPECT_EQ(*s.block("a@x.example"), true);
    EXPECT_EQ(state_of("a@x.example"), 0);
    ASSERT_TRUE(s.accept("a@x.example", key_of(9)).has_value());
    EXPECT_EQ(state_of("a@x.example"), 1);
    EXPECT_EQ(raw.value("SELECT lower(hex(identity)) || ',' || added_at FROM accepted"),
              crypto::hex(key_of(2)) + ",42");

    // An acceptance without a contact is not listed; a malformed key is left out.
    ASSERT_TRUE(s.accept("z@x.example", key_of(4)).has_value());
    // z has an acceptance but no contact, and m's one-byte key is left out of the list, which
    // leaves a and b.
    raw.exec("INSERT INTO contacts VALUES ('m@x.example', x'01', 0, 1)");
    auto rows = s.contact_rows();
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].address, "a@x.example");
    EXPECT_EQ((*rows)[1].address, "b@x.example");
    EXPECT_TRUE((*rows)[1].verified);
    EXPECT_EQ((*rows)[1].key, key_of(3));

    // Read on its own, the malformed contact is an error rather than skipped.
    auto bad = s.contact("m@x.example");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().fmt(), "stored contact identity is not 32 bytes");
}

TEST_F(StoreTest, HistoryKeepsTheFirstTimeInOrder) {
    Store s = open();
    // Repeating an address and key keeps its first until (3000, not 9000). Entries come back
    // ordered by until, and the one-byte identity is left out.
    ASSERT_TRUE(s.save_history("a@x.example", key_of(1), 3000).has_value());
    ASSERT_TRUE(s.save_history("a@x.example", key_of(1), 9000).has_value());
    ASSERT_TRUE(s.save_history("a@x.example", key_of(2), 1000).has_value());
    ASSERT_TRUE(s.save_history("b@x.example", key_of(3), 1000).has_value());
    Raw(path_).exec("INSERT INTO history (address, identity, until) VALUES ('a@x.example', x'01', 2000)");
    auto h = s.history("a@x.example");
    ASSERT_TRUE(h.has_value());
    ASSERT_EQ(h->size(), 2u);
    EXPECT_EQ((*h)[0].key, key_of(2));
    EXPECT_EQ((*h)[0].until, 1000);
    EXPECT_EQ((*h)[1].key, key_of(1));
    EXPECT_EQ((*h)[1].until, 3000);
}

// A key moved by the contact's own rotation is an earlier key; one the user's
// word put in place starts a chain of its own, and no key before it vouches,
// not even one a rotation had replaced. A rotation found later marks a key
// that was kept as replaced.
TEST_F(StoreTest, OnlyTheContactsOwnChainMakesEarlierKeys) {
    Store s = open();
    // Lists pat@'s history as (first key byte, chain flag) pairs, in the store's order.
    const auto chain = [&] {
        std::vector<std::pair<std::uint8_t, bool>> out;
        const auto history = s.history("pat@x.example");
        for (const HistoryEntry& h : *history) out.emplace_back(h.key[0], h.chain);
        return out;
    };
    using Chain = std::vector<std::pair<std::uint8_t, bool>>;
    ASSERT_TRUE(s.save_contact("pat@x.example", key_of(1), false));
    // A Rotation moves the contact to key 2 and records key 1 as a chain key.
    ASSERT_TRUE(s.move_contact_key("pat@x.example", key_of(1), key_of(2), false, KeyMove::Rotation));
    EXPECT_EQ(chain(), (Chain{{1, true}}));
    EXPECT_EQ((*s.contact("pat@x.example"))->key, key_of(2));
    EXPECT_FALSE((*s.contact("pat@x.example"))->verified) << "a rotation keeps the contact's trust";

    // A Replacement records key 2 without chain and also clears chain on key 1, and the contact is
    // now verified.
    ASSERT_TRUE(s.move_contact_key("pat@x.example", key_of(2), key_of(3), true, KeyMove::Replacement));
    EXPECT_EQ(chain(), (Chain{{1, false}, {2, false}}));
    EXPECT_EQ((*s.contact("pat@x.example"))->key, key_of(3));
    EXPECT_TRUE((*s.contact("pat@x.example"))->verified);

    // A later save_history with chain true marks key 2 as chain, and a following one with false
    // does not undo it.
    ASSERT_TRUE(s.save_history("pat@x.example", key_of(2), 5, true));
    ASSERT_TRUE(s.save_history("pat@x.example", key_of(2), 6, false));
    EXPECT_EQ(chain(), (Chain{{1, false}, {2, true}}));
}

// A file of an earlier version has no record of where a history key came
// from: every row of it vouches for nothing, the file stays at its version
// and opens again, and what a build that knows no chain adds vouches for
// nothing either.
TEST_F(StoreTest, HistoryOfAnEarlierVersionVouchesForNothing) {
    auto account = Account::new_(key_of(1), 0);
    {
        Store s = open();
        ASSERT_TRUE(s.save_contact("pat@x.example", key_of(0xa0), true));
        ASSERT_TRUE(s.accept("pat@x.example", key_of(0xb0)));
    }
    {
        Raw raw(path_);
        // Removes the chain column and adds a history row without it, holding the acceptance's key
        // 0xb0.
        raw.exec("ALTER TABLE history DROP COLUMN chain");
        raw.exec("INSERT INTO history (address, identity, until) VALUES ('pat@x.example', " +
                 hex_blob(key_of(0xb0)) + ", 1)");
    }
    // On reopening, that row reads with chain false, so 0xb0 is no earlier key of the contact. The
    // acceptance is then neither reported, uploaded nor shown as active.
    Store s = open();
    ASSERT_EQ(s.history("pat@x.example")->size(), 1u);
    EXPECT_FALSE(s.history("pat@x.example")->at(0).chain);
    EXPECT_EQ(*s.accepted_identity("pat@x.example"), std::nullopt);
    EXPECT_TRUE(s.token_set(*account)->tokens.empty());
    EXPECT_EQ(s.contact_rows()->at(0).active, std::nullopt);

    Raw raw(path_);
    // The file stays at version 2 and has a chain column again with default 0: the old row and a
    // row inserted without naming chain both read 0.
    EXPECT_EQ(raw.value("PRAGMA user_version"), "2");
    raw.exec("INSERT OR IGNORE INTO history (address, identity, until) VALUES ('pat@x.example', " +
             hex_blob(key_of(0xc0)) + ", 2)");
    EXPECT_EQ(raw.value("SELECT group_concat(chain) FROM history"), "0,0");
    ASSERT_TRUE(Store::open(path_.string()));
}

TEST_F(StoreTest, PinsAreKeyedByServerText) {
    Store s = open();
    // Pins are stored under the host alone for port 1961 and as host:port otherwise, as pins()
    // shows. Pinning the same server and port again replaces the key.
    ASSERT_TRUE(s.pin_server("mail.example", 1961, key_of(1)).has_value());
    ASSERT_TRUE(s.pin_server("mail.example", 1962, key_of(2)).has_value());
    EXPECT_EQ(*s.server_pin("mail.example", 1961), key_of(1));
    EXPECT_EQ(*s.server_pin("mail.example", 1962), key_of(2));
    EXPECT_EQ(*s.server_pin("mail.example", 1963), std::nullopt);
    ASSERT_TRUE(s.pin_server("mail.example", 1961, key_of(3)).has_value());
    EXPECT_EQ(*s.server_pin("mail.example", 1961), key_of(3));

    // A key that is not 32 bytes reads as absent and is left out of pins().
    Raw(path_).exec("INSERT INTO servers VALUES ('short.example', x'01', 1)");
    EXPECT_EQ(*s.server_pin("short.example", 1961), std::nullopt);
    auto pins = s.pins();
    ASSERT_TRUE(pins.has_value());
    ASSERT_EQ(pins->size(), 2u);
    EXPECT_EQ((*pins)[0].server, "mail.example");
    EXPECT_EQ((*pins)[0].key, key_of(3));
    EXPECT_EQ((*pins)[1].server, "mail.example:1962");

    // Removing a pin that is already gone still succeeds.
    ASSERT_TRUE(s.unpin_server("mail.example", 1962).has_value());
    ASSERT_TRUE(s.unpin_server("mail.example", 1962).has_value());
    EXPECT_EQ(*s.server_pin("mail.example", 1962), std::nullopt);
}

// Pins keep the text they were stored under, and are found for every
// spelling of their server: case, a final dot, an address literal written
// otherwise. A new key replaces the key of every pin of that server.
TEST_F(StoreTest, PinsAreFoundForEverySpellingOfTheirServer) {
    Store s = open();
    // Hosts match regardless of case or a final dot, but the port must match, and a longer name
    // does not match.
    ASSERT_TRUE(s.pin_server("LOCALHOST", 4000, key_of(1)));
    for (const char* host : {"localhost", "localhost.", "LocalHost"}) EXPECT_EQ(*s.server_pin(host, 4000), key_of(1));
    EXPECT_EQ(*s.server_pin("localhost", 4001), std::nullopt);
    EXPECT_EQ(*s.server_pin("localhost.example", 4000), std::nullopt);
    // pin_server under another spelling replaces the existing pin's key and keeps its stored text.
    // add_pin returns false and changes nothing when a pin exists.
    ASSERT_TRUE(s.pin_server("localhost.", 4000, key_of(2)));
    EXPECT_EQ(*s.add_pin("Localhost", 4000, key_of(3)), false);
    auto pins = s.pins();
    ASSERT_EQ(pins->size(), 1u);
    EXPECT_EQ((*pins)[0].server, "LOCALHOST:4000");
    EXPECT_EQ((*pins)[0].key, key_of(2));

    // A store that holds two spellings: each its own first, then the first
    // by text; a new key goes to both; removing one leaves the other.
    Raw(path_).exec("INSERT INTO servers VALUES ('localhost:4000', x'" + crypto::hex(key_of(4)) + "', 1)");
    // With two spellings stored, an exact text match wins; otherwise the first by text wins.
    // Byte-wise, "LOCALHOST:4000" sorts before "localhost:4000", so LocalHost gets key 2.
    EXPECT_EQ(*s.server_pin("localhost", 4000), key_of(4));
    EXPECT_EQ(*s.server_pin("LOCALHOST", 4000), key_of(2));
    EXPECT_EQ(*s.server_pin("LocalHost", 4000), key_of(2));
    // pin_server updates every spelling, so both hold 5, while unpin removes only the exact
    // spelling given.
    ASSERT_TRUE(s.pin_server("localhost", 4000, key_of(5)));
    EXPECT_EQ(*s.server_pin("LOCALHOST", 4000), key_of(5));
    EXPECT_EQ(s.pins()->size(), 2u);
    ASSERT_TRUE(s.unpin_server("localhost", 4000));
    EXPECT_EQ(*s.server_pin("localhost", 4000), key_of(5));
    ASSERT_TRUE(s.unpin_server("LOCALHOST", 4000));
    EXPECT_EQ(*s.server_pin("localhost", 4000), std::nullopt);

    ASSERT_TRUE(s.pin_server("127.0.0.1", 1961, key_of(6)));
    for (const char* host : {"127.1", "2130706433", "0x7f.0.0.1", "[::ffff:127.0.0.1]", "::ffff:7f00:1"})
        EXPECT_EQ(*s.server_pin(host, 1961), key_of(6)) << host;
    EXPECT_EQ(*s.server_pin("127.0.0.2", 1961), std::nullopt);
    ASSERT_TRUE(s.pin_server("::1", 2000, key_of(7)));
    EXPECT_EQ(*s.server_pin("[0:0::1]", 2000), key_of(7));
    EXPECT_EQ(*s.server_pin("::1", 2001), std::nullopt);
}

// A contact is found however the host of its address is spelled; the user
// is compared as stored.
TEST_F(StoreTest, ContactAddressIsFoundForEverySpellingOfItsHost) {
    Store s = open();
    // Only the host is normalised. The user must match as stored and so must the port, where no
    // port means 1961, and a name never matches an address literal.
    ASSERT_TRUE(s.save_contact("bob@localhost:4000", key_of(1), false));
    ASSERT_TRUE(s.save_contact("bobby@localhost:4000", key_of(2), false));
    EXPECT_EQ(*s.contact_address("bob@localhost:4000"), "bob@localhost:4000");
    EXPECT_EQ(*s.contact_address("bob@LOCALHOST.:4000"), "bob@localhost:4000");
    for (const char* other : {"bob@localhost", "bob@localhost:4001", "rob@localhost:4000", "bob@127.0.0.1:4000"})
        EXPECT_EQ(*s.contact_address(other), std::nullopt) << other;
    // With two spellings stored, an exact match wins; otherwise the first by text wins, which is
    // the upper-case one.
    ASSERT_TRUE(s.save_contact("bob@LOCALHOST:4000", key_of(3), false));
    EXPECT_EQ(*s.contact_address("bob@localhost:4000"), "bob@localhost:4000");
    EXPECT_EQ(*s.contact_address("bob@Localhost:4000"), "bob@LOCALHOST:4000");

    // IPv6 written out longhand with a port matches the bracketed compressed form. An IDNA A-label
    // matches the Unicode host the contact was saved under.
    ASSERT_TRUE(s.save_contact("carol@[2001:db8::1]", key_of(4), false));
    EXPECT_EQ(*s.contact_address("carol@2001:0db8:0:0::1:1961"), "carol@[2001:db8::1]");
    ASSERT_TRUE(s.save_contact("dave@b\u00fccher.example", key_of(5), false));
    EXPECT_EQ(*s.contact_address("dave@XN--BCHER-KVA.example"), "dave@b\u00fccher.example");
}

TEST_F(StoreTest, AddressOfPrefersContactsAndChecksHints) {
    Store s = open();
    // alice and twin hold the same key, and the contact saved first is the one returned.
    const Key32 alice = key_of(0xa1), twin = key_of(0xa1), stranger = key_of(0x5e), other = key_of(0x77);
    ASSERT_TRUE(s.save_contact("alice@x.example", alice, true).has_value());
    ASSERT_TRUE(s.save_contact("twin@x.example", twin, false).has_value());
    auto with_key = [](std::string a, const Key32& k) { return a + "/" + crypto::b32(k); };

    struct Case {
        const char* name;
        Bytes key;
        std::optional<std::string> hint;
        std::optional<std::string> want;
    };
    // A contact holding the key wins over any hint. Otherwise a hint counts only if it parses and
    // carries the signer's key, and it comes back in short form, without the scheme prefix but
    // with a non-default port. A key that is not 32 bytes gives nothing, and so does a hint naming
    // a stored contact's address under another key.
    std::vector<Case> cases = {
        {"contact first in database order", Bytes(alice.begin(), alice.end()), std::nullopt, "alice@x.example"},
        {"contact wins over hint", Bytes(alice.begin(), alice.end()), with_key("eve@x.example", alice),
         "alice@x.example"},
        {"no contact, no hint", Bytes(stranger.begin(), stranger.end()), std::nullopt, std::nullopt},
        {"hint without key", Bytes(stranger.begin(), stranger.end()), "sam@x.example", std::nullopt},
        {"hint with another key", Bytes(stranger.begin(), stranger.end()), with_key("sam@x.example", other),
         std::nullopt},
        {"hint that does not parse", Bytes(stranger.begin(), stranger.end()), "not an address", std::nullopt},
        {"hint with the signer's key", Bytes(stranger.begin(), stranger.end()),
         with_key("pliv://sam@x.example", stranger), "sam@x.example"},
        {"hint off the default port", Bytes(stranger.begin(), stranger.end()),
         with_key("sam@x.example:1962", stranger), "sam@x.example:1962"},
        {"key not 32 bytes", Bytes(31, 0x5e), with_key("sam@x.example", stranger), std::nullopt},
        // A stranger's hint naming a stored contact's address under the
        // stranger's own key must not pass as that contact.
        {"hint impersonating a contact", Bytes(stranger.begin(), stranger.end()),
         with_key("alice@x.example", stranger), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = s.address_of(c.key, c.hint);
        ASSERT_TRUE(got.has_value()) << got.error().fmt();
        EXPECT_EQ(*got, c.want);
    }
}

// A hint naming the bound account names the sender only under one of the
// keys the caller gives as the user's own; it is compared as the short form,
// however the hint writes it.
TEST_F(StoreTest, AddressOfKeepsTheUsersAddressForTheUsersKeys) {
    Store s = open();
    const Key32 own_first = key_of(0x01), own_current = key_of(0x02), stranger = key_of(0x5e);
    const std::vector<Key32> own = {own_first, own_current};
    auto with_key = [](std::string a, const Key32& k) { return a + "/" + crypto::b32(k); };
    struct Case {
        const char* name;
        std::string account;  // bound with set_account
        Key32 key;
        std::string hint;
        std::span<const Key32> own_keys;
        std::optional<std::string> want;
    };
    const std::string hash = "0123456789abcdef0123456789abcdef";
    // A hint naming the account under a key not in own_keys gives nothing, even with the default
    // port written out, since both compare as the same short form. Either of the user's own keys
    // gives the account's address. A different port or user is a different address and passes, and
    // an rns account's own address under a stranger's key is refused.
    const std::vector<Case> cases = {
        {"a stranger's key", "me@x.example", stranger, with_key("me@x.example", stranger), own, std::nullopt},
        {"the default port written out", "me@x.example", stranger, with_key("pliv://me@x.example:1961", stranger),
         own, std::nullopt},
        {"the current identity", "me@x.example", own_current, with_key("me@x.example", own_current), own,
         "me@x.example"},
        {"an earlier identity", "me@x.example", own_first, with_key("me@x.example", own_first), own,
         "me@x.example"},
        {"no own keys given", "me@x.example", own_current, with_key("me@x.example", own_current), {}, std::nullopt},
        {"another port", "me@x.example", stranger, with_key("me@x.example:1962", stranger), own,
         "me@x.example:1962"},
        {"an account off the default port", "me@x.example:1962", stranger, with_key("me@x.example:1962", stranger),
         own, std::nullopt},
        {"an account off the default port, hint on it", "me@x.example:1962", stranger,
         with_key("me@x.example", stranger), own, "me@x.example"},
        {"an rns account", "pliv+rns://me@" + hash, stranger, with_key("pliv+rns://me@" + hash, stranger), own,
         std::nullopt},
        {"another user at the account's server", "me@x.example", stranger, with_key("you@x.example", stranger), own,
         "you@x.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case binds its own account first. The listing form must equal the parsed account's
        // short form.
        ASSERT_TRUE(s.set_account(*Address::parse(c.account)).has_value());
        auto got = s.address_of(c.key, c.hint, c.own_keys);
        ASSERT_TRUE(got.has_value()) << got.error().fmt();
        EXPECT_EQ(*got, c.want);
        auto listed = s.account_short_for_listing();
        ASSERT_TRUE(listed.has_value()) << listed.error().fmt();
        EXPECT_EQ(*listed, (*s.account())->short_());
    }

    // A stored row that no longer parses as an address still keeps its name.
    Raw raw(path_);
    raw.exec("UPDATE state SET username = 'Me', host = 'x.example', port = 1961, scheme = 'tcp'");
    EXPECT_FALSE(s.account().has_value());
    EXPECT_EQ(*s.account_short_for_listing(), "Me@x.example");
    raw.exec("UPDATE state SET username = NULL");
    EXPECT_EQ(*s.account_short_for_listing(), std::nullopt);
    EXPECT_EQ(*s.address_of(stranger, with_key("me@x.example", stranger), own), "me@x.example");
}

// ---- mail tables ------------------------------------------------------------------

TEST_F(StoreTest, MailListsEachFolderByTimeThenId) {
    Store s = open();
    // A repeated id is ignored whatever its other fields. key_of(3) keeps envelope 3, time 20 and
    // tier 0, and the second sent row under key_of(5) is dropped.
    ASSERT_TRUE(s.store_inbox(key_of(3), Bytes{3}, 20, 0, false).has_value());
    ASSERT_TRUE(s.store_inbox(key_of(2), Bytes{2}, 20, 0, true).has_value());
    ASSERT_TRUE(s.store_inbox(key_of(1), Bytes{1}, 30, 0, false).has_value());
    ASSERT_TRUE(s.store_inbox(key_of(4), Bytes{4}, 10, 1, false).has_value());
    ASSERT_TRUE(s.store_inbox(key_of(3), Bytes{9}, 5, 1, true).has_value());  // ignored
    ASSERT_TRUE(s.store_sent(key_of(5), "bo@x.example", Bytes{5}, 7).has_value());
    ASSERT_TRUE(s.store_sent(key_of(5), "eve@x.example", Bytes{6}, 8).has_value());  // ignored

    // Collects the first byte of each listed id, in the order mail returns them.
    auto ids = [&](std::string_view folder) {
        std::vector<std::uint8_t> out;
        auto list = s.mail(folder);
        EXPECT_TRUE(list.has_value()) << list.error().fmt();
        for (const Stored& m : *list) out.push_back(m.id[0]);
        return out;
    };
    using V = std::vector<std::uint8_t>;
    // Folder names are case-sensitive: "", "Sent" and "Requests" list the inbox, "requests" lists
    // tier 1, "all" lists both tiers and "sent" lists the sent table. Order is by time then id, so
    // ids 2 and 3 at time 20 come before id 1 at 30.
    for (std::string_view inbox : {"inbox", "", "Sent", "Requests"}) EXPECT_EQ(ids(inbox), (V{2, 3, 1})) << inbox;
    EXPECT_EQ(ids("requests"), V{4});
    EXPECT_EQ(ids("all"), (V{4, 2, 3, 1}));
    EXPECT_EQ(ids("sent"), V{5});

    // Inbox rows carry no recipient, and sent rows are never kept.
    auto inbox = *s.mail("inbox");
    EXPECT_EQ(inbox[0].envelope, Bytes{2});
    EXPECT_TRUE(inbox[0].kept);
    EXPECT_EQ(inbox[1].envelope, Bytes{3});
    EXPECT_EQ(inbox[1].at, 20);
    EXPECT_FALSE(inbox[1].kept);
    EXPECT_EQ(inbox[1].recipient, std::nullopt);
    auto sent = *s.mail("sent");
    EXPECT_EQ(sent[0].recipient, "bo@x.example");
    EXPECT_EQ(sent[0].envelope, Bytes{5});
    EXPECT_EQ(sent[0].at, 7);
    EXPECT_FALSE(sent[0].kept);
    // The ignored duplicate left the tier unchanged.
    EXPECT_EQ(Raw(path_).value("SELECT tier FROM inbox WHERE id = " + hex_blob(key_of(3))), "0");
}

TEST_F(StoreTest, SeenStoredAndLocalDeletes) {
    Store s = open();
    // Storing to the inbox marks an id seen, storing a sent message does not, and stored checks
    // only the folder it is given.
    ASSERT_TRUE(s.store_inbox(key_of(1), Bytes{1}, 20, 1, false).has_value());
    ASSERT_TRUE(s.store_sent(key_of(2), "bo@x.example", Bytes{2}, 7).has_value());
    EXPECT_TRUE(*s.seen(key_of(1)));
    EXPECT_FALSE(*s.seen(key_of(2)));
    EXPECT_TRUE(*s.stored("requests", key_of(1)));
    EXPECT_FALSE(*s.stored("sent", key_of(1)));
    EXPECT_TRUE(*s.stored("sent", key_of(2)));

    // A local delete removes the row but marks the id seen, for an inbox message and a sent one
    // alike.
    ASSERT_TRUE(s.delete_local("requests", key_of(1)).has_value());
    EXPECT_FALSE(*s.stored("inbox", key_of(1)));
    EXPECT_TRUE(*s.seen(key_of(1)));
    ASSERT_TRUE(s.delete_local("sent", key_of(2)).has_value());
    EXPECT_FALSE(*s.stored("sent", key_of(2)));
    EXPECT_TRUE(*s.seen(key_of(2)));
    // Deleting an id that was never stored still records it as seen, stamped between the two now()
    // readings.
    std::int64_t before = store::now();
    ASSERT_TRUE(s.delete_local("inbox", key_of(3)).has_value());  // nothing there: still seen
    EXPECT_TRUE(*s.seen(key_of(3)));
    auto at = s.one<std::int64_t>("SELECT at FROM seen WHERE id = ?1", {key_of(3)});
    EXPECT_GE(**at, before);
    EXPECT_LE(**at, store::now());

    // A locally deleted id handed in again is stored again.
    ASSERT_TRUE(s.store_inbox(key_of(1), Bytes{1}, 20, 0, false).has_value());
    EXPECT_TRUE(*s.stored("inbox", key_of(1)));

    // The two-byte id is left out, so only the one well-formed inbox row is listed.
    Raw(path_).exec("INSERT INTO inbox VALUES (x'0102', x'00', 1, 0, 0)");
    EXPECT_EQ(s.mail("all")->size(), 1u);  // a malformed id is left out
}

// ---- concurrency --------------------------------------------------------------------

TEST_F(StoreTest, ConcurrentWritersLoseNoRow) {
    // Threads a and b share one connection through copies of shared, while c uses a second
    // connection to the same file. Writes therefore contend both within one connection and across
    // two.
    Store shared = open();
    auto second = Store::open(path_.string());  // another connection to the same file
    ASSERT_TRUE(second.has_value());
    constexpr int PER_THREAD = 150;
    // Takes the Store by value, so each thread holds its own copy. Each id is unique, with the tag
    // in byte 0 and i in byte 1; 150 fits in one byte.
    auto writer = [](Store s, std::uint8_t tag) {
        for (int i = 0; i < PER_THREAD; ++i) {
            Key32 id{};
            id[0] = tag;
            id[1] = std::uint8_t(i);
            auto r = s.store_inbox(id, Bytes{tag}, i, 0, false);
            ASSERT_TRUE(r.has_value()) << r.error().fmt();
            auto t = s.save_token(std::to_string(tag) + "-" + std::to_string(i) + "@x.example", id);
            ASSERT_TRUE(t.has_value()) << t.error().fmt();
        }
    };
    std::thread a(writer, shared, 1), b(writer, shared, 2), c(writer, *second, 3);
    a.join();
    b.join();
    c.join();
    // 3 × 150 = 450 inbox rows, each also seen, and 450 tokens, so no write was lost.
    EXPECT_EQ(shared.mail("inbox")->size(), 3u * PER_THREAD);
    EXPECT_EQ(**shared.one<std::int64_t>("SELECT count(*) FROM seen"), 3 * PER_THREAD);
    EXPECT_EQ(**shared.one<std::int64_t>("SELECT count(*) FROM tokens"), 3 * PER_THREAD);
}

}  // namespace
