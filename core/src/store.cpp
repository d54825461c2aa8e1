#include "store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "account.h"

struct Store::Shared {
    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    std::mutex mu;
    std::unique_ptr<sqlite3, Closer> db;
    // A second, read-only connection for listing a large mailbox, so that
    // such a read never queues behind a write, its sync or a checkpoint on
    // `db` (readers of a write-ahead log do not wait for the writer). Opened
    // on first use; none for a database in memory.
    std::mutex read_mu;
    std::unique_ptr<sqlite3, Closer> reader;
    bool reader_tried = false;

    // Store::generations: moved on by a Bump once its write is done.
    static std::uint64_t next_generation() {
        static std::atomic<std::uint64_t> counter{0};
        return counter.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    std::atomic<std::uint64_t> inbox_gen{next_generation()};
    std::atomic<std::uint64_t> sent_gen{next_generation()};
    std::atomic<std::uint64_t> contacts_gen{next_generation()};
    std::atomic<std::uint64_t> inbox_removed_gen{next_generation()};
    std::atomic<std::uint64_t> sent_removed_gen{next_generation()};
    // Store::listing_index_misses.
    std::atomic<std::uint64_t> listing_index_misses{0};

    // Declared before a writer takes the lock, so that it moves the
    // generation on only once the write is committed and visible to the
    // listing connection (also after a failure: a spare change is harmless).
    class Bump {
      public:
        explicit Bump(std::atomic<std::uint64_t>& gen) : gen_(&gen) {}
        Bump(const Bump&) = delete;
        Bump& operator=(const Bump&) = delete;
        ~Bump() { gen_->store(next_generation()); }

      private:
        std::atomic<std::uint64_t>* gen_;
    };
    std::atomic<std::uint64_t>& table_gen(std::string_view folder) {
        return folder == "sent" ? sent_gen : inbox_gen;
    }

    // Writes that may remove or change stored messages, under way. While
    // one is, Store::generations gives a removal generation never seen
    // before: a reader that compares the generations taken before and after
    // its reads then cannot miss a removal committed in between whose
    // generation has not moved yet.
    std::atomic<std::uint32_t> inbox_removing{0};
    std::atomic<std::uint32_t> sent_removing{0};

    // Declared before a writer that may remove takes the lock: counted as
    // under way from before the write until its generation has moved on.
    class Removal {
      public:
        Removal(std::atomic<std::uint64_t>& gen, std::atomic<std::uint32_t>& under_way)
            : gen_(&gen), under_way_(&under_way) {
            under_way_->fetch_add(1);
        }
        Removal(const Removal&) = delete;
        Removal& operator=(const Removal&) = delete;
        ~Removal() {
            gen_->store(next_generation());
            under_way_->fetch_sub(1);
        }

      private:
        std::atomic<std::uint64_t>* gen_;
        std::atomic<std::uint32_t>* under_way_;
    };
    Removal removal(std::string_view folder) {
        if (folder == "sent") return {sent_removed_gen, sent_removing};
        return {inbox_removed_gen, inbox_removing};
    }
    // The removal generation as a reader compares it.
    static std::uint64_t removed(const std::atomic<std::uint64_t>& gen, const std::atomic<std::uint32_t>& under_way) {
        if (under_way.load() > 0) return next_generation();
        return gen.load();
    }
};

namespace store {

std::int64_t now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) throw Fault("clock before 1970");
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

}  // namespace store

namespace {

using store::Param;

std::unexpected<Error> storage(int code, std::string text) {
    return fail(Error::Storage{code, std::move(text)});
}

std::unexpected<Error> db_error(sqlite3* db) {
    return storage(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

const char* type_name(int type) {
    switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
    }
}

std::optional<Key32> key32(const Bytes& b) {
    if (b.size() != 32) return std::nullopt;
    return to_key(b);
}

// A prepared statement, finalized when it goes out of scope. Used only while
// the store's mutex is held.
class Stmt {
  public:
    static Result<Stmt> prepare(sqlite3* db, std::string_view sql) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &raw, nullptr) != SQLITE_OK)
            return db_error(db);
        if (raw == nullptr) return storage(SQLITE_MISUSE, "empty statement");
        return Stmt(db, raw);
    }

    Result<void> bind(std::initializer_list<Param> params) {
        if (std::size_t(sqlite3_bind_parameter_count(st_.get())) != params.size())
            return storage(SQLITE_RANGE, fmt::format("statement takes {} parameters, {} given",
                                                     sqlite3_bind_parameter_count(st_.get()), params.size()));
        int i = 0;
        for (const Param& p : params) {
            ++i;
            int rc = std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, std::int64_t>) {
                        return sqlite3_bind_int64(st_.get(), i, v);
                    } else if constexpr (std::is_same_v<T, std::string_view>) {
                        // An empty view may have no data pointer, which would bind NULL.
                        return sqlite3_bind_text64(st_.get(), i, v.empty() ? "" : v.data(), v.size(),
                                                   SQLITE_STATIC, SQLITE_UTF8);
                    } else {
                        if (v.empty()) return sqlite3_bind_zeroblob(st_.get(), i, 0);
                        return sqlite3_bind_blob64(st_.get(), i, v.data(), v.size(), SQLITE_STATIC);
                    }
                },
                p.value());
            if (rc != SQLITE_OK) return db_error(db_);
        }
        return {};
    }

    // True when a row is ready to read, false when the statement is done.
    Result<bool> step() {
        int rc = sqlite3_step(st_.get());
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return db_error(db_);
    }

    Result<std::int64_t> integer(int col) const {
        TRY(expect(col, SQLITE_INTEGER));
        return sqlite3_column_int64(st_.get(), col);
    }
    Result<std::string> text(int col) const {
        TRY(expect(col, SQLITE_TEXT));
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_.get(), col));
        int n = sqlite3_column_bytes(st_.get(), col);
        if (p == nullptr) return std::string();
        return std::string(p, std::size_t(n));
    }
    Result<Bytes> blob(int col) const {
        TRY(expect(col, SQLITE_BLOB));
        auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_.get(), col));
        int n = sqlite3_column_bytes(st_.get(), col);
        if (p == nullptr) return Bytes();  // a zero-length blob
        return Bytes(p, p + n);
    }
    bool is_null(int col) const { return sqlite3_column_type(st_.get(), col) == SQLITE_NULL; }
    // For a listing that reads its columns itself.
    sqlite3_stmt* raw() const { return st_.get(); }

    // Makes the statement ready to run again, with new values.
    Result<void> rebind(std::initializer_list<Param> params) {
        sqlite3_reset(st_.get());
        sqlite3_clear_bindings(st_.get());
        return bind(params);
    }

    // Runs the statement again with new values; gives the rows it changed.
    Result<int> rerun(std::initializer_list<Param> params) {
        TRY(rebind(params));
        while (TRY(step())) {
        }
        return sqlite3_changes(db_);
    }

  private:
    struct Finalizer {
        void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
    };

    Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}

    Result<void> expect(int col, int type) const {
        if (col >= sqlite3_column_count(st_.get()))
            return storage(SQLITE_RANGE, fmt::format("no column {}", col));
        int found = sqlite3_column_type(st_.get(), col);
        if (found == type) return {};
        const char* name = sqlite3_column_name(st_.get(), col);
        return storage(SQLITE_MISMATCH, fmt::format("column {} ({}) holds {}, expected {}", col,
                                                    name ? name : "?", type_name(found), type_name(type)));
    }

    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, Finalizer> st_;
};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// Reads column `col` as T; only an optional T accepts a NULL.
template <class T>
Result<T> read(const Stmt& st, int col) {
    if constexpr (is_optional<T>) {
        if (st.is_null(col)) return T();
        auto v = TRY(read<typename T::value_type>(st, col));
        return T(std::move(v));
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return st.integer(col);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return st.text(col);
    } else {
        static_assert(std::is_same_v<T, Bytes>);
        return st.blob(col);
    }
}

// Reads the first columns of the current row as Cols..., in order; the first
// column that cannot be read fails the row.
template <class... Cols, std::size_t... I>
Result<std::tuple<Cols...>> columns(const Stmt& st, std::index_sequence<I...>) {
    std::tuple<Result<Cols>...> got{read<Cols>(st, int(I))...};
    std::optional<Error> err;
    ((err || std::get<I>(got) ? void() : void(err = std::get<I>(got).error())), ...);
    if (err) return fail(std::move(*err));
    return std::tuple<Cols...>{std::move(*std::get<I>(got))...};
}

// Prepares and binds one statement on a connection whose mutex is held.
Result<Stmt> prepared(sqlite3* db, std::string_view sql, std::initializer_list<Param> params) {
    auto st = TRY(Stmt::prepare(db, sql));
    TRY(st.bind(params));
    return st;
}

// Runs a statement that returns no rows of interest; gives the number of rows
// it changed.
Result<int> run_on(sqlite3* db, std::string_view sql, std::initializer_list<Param> params) {
    auto st = TRY(prepared(db, sql, params));
    for (;;) {
        auto more = TRY(st.step());
        if (!more) break;
    }
    return sqlite3_changes(db);
}

// Runs one statement, reads each row's columns as Cols... and hands them to
// `make`; a row for which `make` gives none is left out, a row that cannot be
// read fails the whole listing.
template <class T, class... Cols, class Make>
Result<std::vector<T>> rows_on(sqlite3* db, std::string_view sql, std::initializer_list<Param> params, Make&& make) {
    auto st = TRY(prepared(db, sql, params));
    std::vector<T> out;
    for (;;) {
        auto more = TRY(st.step());
        if (!more) return out;
        auto cols = TRY(columns<Cols...>(st, std::index_sequence_for<Cols...>{}));
        std::optional<T> item = std::apply(make, std::move(cols));
        if (item) out.push_back(std::move(*item));
    }
}

// Runs a batch of statements, each in its own implicit transaction unless
// one is already open.
Result<void> batch(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return db_error(db);
    return {};
}

// An open transaction, rolled back when it goes out of scope uncommitted
// (after a failure, or when an exception unwinds through it).
class Transaction {
  public:
    static Result<Transaction> begin(sqlite3* db) {
        TRY(batch(db, "BEGIN IMMEDIATE"));
        return Transaction(db);
    }
    Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction() {
        if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Result<void> commit() {
        TRY(batch(db_, "COMMIT"));
        db_ = nullptr;
        return {};
    }

  private:
    explicit Transaction(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

// The first column of the first row of a pragma query.
template <class T>
Result<T> pragma(sqlite3* db, const char* sql) {
    auto st = TRY(prepared(db, sql, {}));
    auto row = TRY(st.step());
    if (!row) return storage(SQLITE_ERROR, fmt::format("{} returned no row", sql));
    return read<T>(st, 0);
}

Result<std::int32_t> user_version(sqlite3* db) {
    auto v = TRY(pragma<std::int64_t>(db, "PRAGMA user_version"));
    return std::int32_t(v);
}

// `chain` is 1 while the key lies on the contact's own verified rotation
// chain to its current key: only then is it one of the contact's earlier
// keys. A key replaced otherwise (an import, a row of an older version whose
// origin is unknown) is kept with 0 and vouches for nothing.
#define HISTORY_TABLE                                                          \
    "CREATE TABLE IF NOT EXISTS history (\n"                                   \
    "    address TEXT NOT NULL, identity BLOB NOT NULL, until INTEGER NOT NULL,\n" \
    "    chain INTEGER NOT NULL DEFAULT 0,\n"                                   \
    "    PRIMARY KEY (address, identity));\n"

// The whole schema, for a new or empty file. Every statement creates only
// what is missing, so a batch that stopped part-way can run again.
constexpr const char* CREATE_V2 =
    "CREATE TABLE IF NOT EXISTS state (\n"
    "    id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "    username TEXT,\n"
    "    host TEXT,\n"
    "    port INTEGER,\n"
    "    scheme TEXT,\n"
    "    rotations  INTEGER NOT NULL DEFAULT 0,\n"
    "    after_time INTEGER NOT NULL DEFAULT 0,\n"
    "    after_id   BLOB    NOT NULL DEFAULT x'',\n"
    "    sync_ok    INTEGER NOT NULL DEFAULT 1\n"
    ");\n"
    "INSERT OR IGNORE INTO state (id) VALUES (1);\n"
    "CREATE TABLE IF NOT EXISTS servers (\n"
    "    host TEXT PRIMARY KEY,\n"
    "    static BLOB NOT NULL,\n"
    "    pinned_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS contacts (\n"
    "    address TEXT PRIMARY KEY,\n"
    "    identity BLOB NOT NULL,\n"
    "    verified INTEGER NOT NULL,\n"
    "    seen_at INTEGER NOT NULL\n"
    ");\n"
    "-- the identity is frozen at the first acceptance: the token handed out derives from it\n"
    "CREATE TABLE IF NOT EXISTS accepted (\n"
    "    address TEXT PRIMARY KEY,\n"
    "    identity BLOB NOT NULL,\n"
    "    active INTEGER NOT NULL,\n"
    "    added_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS tokens (\n"
    "    address TEXT PRIMARY KEY,\n"
    "    token BLOB NOT NULL,\n"
    "    seen_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS seen (id BLOB PRIMARY KEY, at INTEGER NOT NULL);\n"
    "-- tier 0 main inbox, 1 requests; kept 1 while a server copy exists\n"
    "CREATE TABLE IF NOT EXISTS inbox (\n"
    "    id BLOB PRIMARY KEY,\n"
    "    envelope BLOB NOT NULL,\n"
    "    received_at INTEGER NOT NULL,\n"
    "    tier INTEGER NOT NULL,\n"
    "    kept INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS sent (\n"
    "    id BLOB PRIMARY KEY,\n"
    "    recipient TEXT NOT NULL,\n"
    "    envelope BLOB NOT NULL,\n"
    "    sent_at INTEGER NOT NULL\n"
    ");\n"
    "-- until is in milliseconds\n"
    HISTORY_TABLE;

constexpr const char* MIGRATE_V1 =
    "ALTER TABLE inbox ADD COLUMN kept INTEGER NOT NULL DEFAULT 0;\n"
    HISTORY_TABLE;

#undef HISTORY_TABLE

// Creates or migrates the schema together with the new version number in one
// transaction, so that a failure leaves the file as it was. The version is
// read again inside the transaction in case another connection moved it.
Result<void> upgrade(sqlite3* db) {
    TRY(batch(db, "BEGIN IMMEDIATE"));
    auto body = [&]() -> Result<void> {
        auto version = TRY(user_version(db));
        const char* steps = nullptr;
        switch (version) {
        case store::SCHEMA_VERSION: return {};
        case 1: steps = MIGRATE_V1; break;
        case 0: steps = CREATE_V2; break;
        default: return fail(Error::SchemaVersion{version, store::SCHEMA_VERSION});
        }
        TRY(batch(db, steps));
        TRY(batch(db, "PRAGMA user_version = 2"));
        return batch(db, "COMMIT");
    };
    auto done = body();
    if (!done || sqlite3_get_autocommit(db) == 0) {
        // Either a failure or nothing to do: leave the file untouched.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return done;
}

// Files written before earlier keys were told apart lack the history's
// `chain` column. It is added with 0 for every row there: where a key came
// from (a rotation, an import, a key a message carried) was not recorded,
// so none of them vouches. The version stays, so that an older build still
// opens the file; what it adds to the history vouches for nothing either.
Result<void> add_history_chain(sqlite3* db) {
    constexpr const char* HAS = "SELECT count(*) FROM pragma_table_info('history') WHERE name = 'chain'";
    if (TRY(pragma<std::int64_t>(db, HAS))) return {};
    // Looked at again under the write lock, in case another connection added it.
    TRY(batch(db, "BEGIN IMMEDIATE"));
    auto body = [&]() -> Result<void> {
        if (TRY(pragma<std::int64_t>(db, HAS))) return batch(db, "COMMIT");
        TRY(batch(db, "ALTER TABLE history ADD COLUMN chain INTEGER NOT NULL DEFAULT 0"));
        return batch(db, "COMMIT");
    };
    auto done = body();
    if (!done) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return done;
}

const char* table_of(std::string_view folder) { return folder == "sent" ? "sent" : "inbox"; }

std::optional<Stored> row_stored(Bytes id, Bytes envelope, std::int64_t at, std::optional<std::string> recipient,
                                 std::int64_t kept) {
    auto key = key32(id);
    if (!key) return std::nullopt;  // never written by this store; left out like other listings
    return Stored{*key, std::move(envelope), at, std::move(recipient), kept != 0};
}

}  // namespace

// ---- opening -------------------------------------------------------------

Result<Store> Store::open(const std::string& path) {
    if (path.find('\0') != std::string::npos) return storage(SQLITE_CANTOPEN, "path holds a NUL byte");
    sqlite3* raw = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    if (rc != SQLITE_OK) {
        auto err = raw ? db_error(raw) : storage(rc, sqlite3_errstr(rc));
        sqlite3_close_v2(raw);
        return err;
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    return init(raw);
}

namespace {
void add_listing_indexes(sqlite3* db);  // with the reading of a large mailbox, at the end
}  // namespace

Result<Store> Store::init(sqlite3* raw) {
    auto shared = std::make_shared<Shared>();
    shared->db.reset(raw);  // closed with `shared` on any failure below
    sqlite3* db = raw;

    auto mode = TRY(pragma<std::string>(db, "PRAGMA journal_mode"));
    if (mode != "memory") {
        TRY(run_on(db, "PRAGMA journal_mode = WAL", {}));
        // Every commit reaches the disk before it returns: a fetched page is
        // acknowledged to the server only once it is safe here.
        TRY(run_on(db, "PRAGMA synchronous = FULL", {}));
    }
    sqlite3_busy_timeout(db, 5000);

    auto version = TRY(user_version(db));
    if (version != store::SCHEMA_VERSION) {
        if (version != 0 && version != 1) return fail(Error::SchemaVersion{version, store::SCHEMA_VERSION});
        TRY(upgrade(db));
    }
    TRY(add_history_chain(db));
    add_listing_indexes(db);
    return Store(std::move(shared));
}

// ---- single values ---------------------------------------------------------

template <class T>
Result<std::optional<T>> Store::one(std::string_view sql, std::initializer_list<Param> params) const {
    // Any statement may come through here: one that can write counts as a
    // write of every listed table.
    std::optional<Shared::Bump> inbox, sent, contacts;
    std::optional<Shared::Removal> inbox_removed, sent_removed;
    std::lock_guard lock(shared_->mu);
    auto st = TRY(prepared(shared_->db.get(), sql, params));
    if (!sqlite3_stmt_readonly(st.raw())) {
        inbox.emplace(shared_->inbox_gen);
        sent.emplace(shared_->sent_gen);
        contacts.emplace(shared_->contacts_gen);
        inbox_removed.emplace(shared_->inbox_removed_gen, shared_->inbox_removing);
        sent_removed.emplace(shared_->sent_removed_gen, shared_->sent_removing);
    }
    auto row = TRY(st.step());
    if (!row) return std::optional<T>();
    auto v = TRY(read<T>(st, 0));
    return std::optional<T>(std::move(v));
}

template Result<std::optional<std::int64_t>> Store::one(std::string_view, std::initializer_list<Param>) const;
template Result<std::optional<std::string>> Store::one(std::string_view, std::initializer_list<Param>) const;
template Result<std::optional<Bytes>> Store::one(std::string_view, std::initializer_list<Param>) const;
template Result<std::optional<std::optional<Bytes>>> Store::one(std::string_view,
                                                                std::initializer_list<Param>) const;

namespace {

// One statement under one taking of the store's mutex.
Result<int> run(Store::Shared& s, std::string_view sql, std::initializer_list<Param> params) {
    std::lock_guard lock(s.mu);
    return run_on(s.db.get(), sql, params);
}

template <class T, class... Cols, class Make>
Result<std::vector<T>> rows(Store::Shared& s, std::string_view sql, std::initializer_list<Param> params, Make&& make) {
    std::lock_guard lock(s.mu);
    return rows_on<T, Cols...>(s.db.get(), sql, params, std::forward<Make>(make));
}

// Drops the count of changed rows.
Result<void> done(Result<int> r) {
    TRY(std::move(r));
    return {};
}

}  // namespace

// ---- account state, fetch cursor, accept tokens ------------------------------

Result<void> Store::set_account(const Address& address) const {
    // The account's address is a name that senders may not take.
    Shared::Bump after(shared_->contacts_gen);
    bool rns = address.scheme == Scheme::Rns;
    return done(run(*shared_, "UPDATE state SET username = ?1, host = ?2, port = ?3, scheme = ?4 WHERE id = 1",
                    {address.user, address.host, rns ? 0 : std::int64_t(address.port), rns ? "rns" : "tcp"}));
}

namespace {

// The state row's account columns: username, host, port, scheme.
using AccountRow = std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::int64_t>,
                              std::optional<std::string>>;

Result<std::optional<AccountRow>> account_row_on(sqlite3* db) {
    using Text = std::optional<std::string>;
    auto got = TRY(rows_on<AccountRow, Text, Text, std::optional<std::int64_t>, Text>(
        db, "SELECT username, host, port, scheme FROM state WHERE id = 1", {},
        [](auto... cols) -> std::optional<AccountRow> { return AccountRow{std::move(cols)...}; }));
    if (got.empty()) return std::nullopt;
    const auto& [user, host, port, scheme] = got.front();
    if (!user || !host) return std::nullopt;
    return std::move(got.front());
}

bool is_rns(const AccountRow& row) { return std::get<3>(row).value_or("tcp") == "rns"; }

Result<Address> account_of_row(const AccountRow& row) {
    const auto& [user, host, port, scheme] = row;
    std::string text = is_rns(row) ? fmt::format("pliv+rns://{}@{}", *user, *host) : fmt::format("{}@{}", *user, *host);
    auto parsed = Address::parse(text);
    if (!parsed) return fail_msg("stored account is not parseable: " + parsed.error().fmt());
    if (parsed->scheme == Scheme::Tcp) parsed->port = port ? std::uint16_t(*port) : DEFAULT_PORT;
    return std::move(*parsed);
}

// The short form of the bound account's address, the name the user goes by;
// none when no account is bound. A row that does not parse back is named
// from its columns as they stand.
Result<std::optional<std::string>> account_short_on(sqlite3* db) {
    auto row = TRY(account_row_on(db));
    if (!row) return std::nullopt;
    if (auto address = account_of_row(*row)) return address->short_();
    const auto& [user, host, port, scheme] = *row;
    if (is_rns(*row)) return fmt::format("{}@{}", *user, *host);
    return fmt::format("{}@{}", *user, server_text(*host, port ? std::uint16_t(*port) : DEFAULT_PORT));
}

// Whether a key is held by the contacts at an address, each a key of the
// contact's own: its current key or one of its earlier keys (those its own
// verified rotation chain replaced).
struct NameKeys {
    // The contacts stored under any spelling of one address
    // (address::canonical_short), as (address, key bytes).
    std::vector<std::pair<std::string, Bytes>> contacts;
    std::vector<std::pair<std::string, Bytes>> history;  // (contact address, earlier key)

    // True when no contact is stored at the address, or every one that is
    // holds the key now or held it before.
    bool allow(ByteView key) const {
        return std::ranges::all_of(contacts, [&](const auto& contact) {
            if (std::ranges::equal(contact.second, key)) return true;
            return std::ranges::any_of(history, [&](const auto& earlier) {
                return earlier.first == contact.first && std::ranges::equal(earlier.second, key);
            });
        });
    }
    bool any_contact() const { return !contacts.empty(); }
};

// The contacts, and their earlier keys, stored for the same user at the same
// server as `address`, however the host is spelled: the keys that hold its
// name.
Result<NameKeys> name_keys_on(sqlite3* db, std::string_view address) {
    using Row = std::pair<std::string, Bytes>;
    const auto make = [](std::string a, Bytes k) -> std::optional<Row> { return Row{std::move(a), std::move(k)}; };
    NameKeys out;
    const auto at = address.find('@');
    // Only the host may be spelled otherwise: the user is compared as stored.
    const std::string_view prefix = address.substr(0, at == std::string_view::npos ? address.size() : at + 1);
    auto same_user = TRY(rows_on<Row, std::string, Bytes>(
        db, "SELECT address, identity FROM contacts WHERE substr(address, 1, ?2) = ?1", {prefix,
        std::int64_t(prefix.size())}, make));
    const std::string wanted = address::canonical_short(address);
    for (Row& row : same_user)
        if (row.first == address || address::canonical_short(row.first) == wanted) out.contacts.push_back(std::move(row));
    for (const auto& contact : out.contacts) {
        auto earlier = TRY(rows_on<Row, std::string, Bytes>(
            db, "SELECT address, identity FROM history WHERE address = ?1 AND chain = 1", {contact.first}, make));
        std::ranges::move(earlier, std::back_inserter(out.history));
    }
    return out;
}

// Every contact as (address, key bytes), with each by the hashes of its
// likeness (address::Likeness), so that the contacts an address reads like
// are found without comparing it with every one.
struct ContactKeys {
    std::vector<std::pair<std::string, Bytes>> contacts;
    std::unordered_multimap<std::size_t, std::size_t> by_likeness;  // hash -> place in contacts
};

Result<ContactKeys> contact_keys_on(sqlite3* db) {
    ContactKeys out;
    out.contacts = TRY(rows_on<std::pair<std::string, Bytes>, std::string, Bytes>(
        db, "SELECT address, identity FROM contacts ORDER BY address", {}, [](std::string a, Bytes k) {
            return std::optional(std::pair{std::move(a), std::move(k)});
        }));
    out.by_likeness.reserve(3 * out.contacts.size());
    for (std::size_t place = 0; place < out.contacts.size(); ++place)
        for (const std::size_t hash : address::kept_likeness(out.contacts[place].first).hashes)
            out.by_likeness.emplace(hash, place);
    return out;
}

// Whether an acceptance under `address` with `identity` holds that name.
// A contact stored at the address itself decides alone, so that another
// contact whose address merely reads like it takes nothing from it.
// Otherwise a name that reads like a contact's is that contact's too: an
// acceptance under a look-alike of it (made before the contact was known)
// holds it only with a key of that contact's.
Result<bool> holds_name_on(sqlite3* db, std::string_view address, ByteView identity, const ContactKeys& known) {
    const NameKeys keys = TRY(name_keys_on(db, address));
    if (keys.any_contact()) return keys.allow(identity);
    for (const std::size_t hash : address::kept_likeness(address).hashes) {
        const auto [first, last] = known.by_likeness.equal_range(hash);
        for (auto it = first; it != last; ++it) {
            const auto& [contact, key] = known.contacts[it->second];
            if (std::ranges::equal(key, identity)) continue;
            if (!TRY(name_keys_on(db, contact)).allow(identity)) return false;
        }
    }
    return true;
}

// Every acceptance, active or blocked, in order of acceptance, with whether
// it holds its name (address::Acceptance).
Result<std::vector<address::Acceptance>> acceptances_on(sqlite3* db) {
    using Row = std::tuple<std::string, Bytes, std::int64_t>;
    auto got = TRY(rows_on<Row, std::string, Bytes, std::int64_t>(
        db, "SELECT address, identity, active FROM accepted ORDER BY added_at, rowid", {},
        [](std::string address, Bytes identity, std::int64_t active) -> std::optional<Row> {
            return Row{std::move(address), std::move(identity), active};
        }));
    std::vector<address::Acceptance> out;
    out.reserve(got.size());
    ContactKeys contacts;
    if (!got.empty()) contacts = TRY(contact_keys_on(db));
    for (auto& [address, identity, active] : got) {
        const bool holds = TRY(holds_name_on(db, address, identity, contacts));
        out.push_back(address::Acceptance{std::move(address), std::move(identity), active == 1, holds});
    }
    return out;
}

// The pins stored for the same server as (host, port), however their hosts
// are spelled (address::canonical_server), as (server text, key bytes or
// NULL): the one stored under exactly its server text first, then the others
// by text.
using PinRow = std::pair<std::string, std::optional<Bytes>>;
Result<std::vector<PinRow>> same_server_pins_on(sqlite3* db, std::string_view host, std::uint16_t port) {
    const std::string exact = server_text(host, port);
    const std::string wanted = address::canonical_server(host, port);
    auto all = TRY(rows_on<PinRow, std::string, std::optional<Bytes>>(
        db, "SELECT host, static FROM servers ORDER BY host", {}, [](std::string text, std::optional<Bytes> key) {
            return std::optional(PinRow{std::move(text), std::move(key)});
        }));
    std::vector<PinRow> same;
    for (PinRow& row : all) {
        if (row.first == exact) same.insert(same.begin(), std::move(row));
        else if (address::canonical_server_text(row.first) == wanted) same.push_back(std::move(row));
    }
    return same;
}

}  // namespace

Result<std::optional<Address>> Store::account() const {
    std::optional<AccountRow> row;
    {
        std::lock_guard lock(shared_->mu);
        row = TRY(account_row_on(shared_->db.get()));
    }
    if (!row) return std::nullopt;
    return std::optional<Address>(TRY(account_of_row(*row)));
}

Result<void> Store::set_rotations(std::uint32_t index) const {
    // The identities that may sign as the account's address change with it.
    Shared::Bump after(shared_->contacts_gen);
    return done(run(*shared_, "UPDATE state SET rotations = ?1 WHERE id = 1", {index}));
}

Result<std::uint32_t> Store::rotations() const {
    auto v = TRY(one<std::int64_t>("SELECT rotations FROM state WHERE id = 1"));
    return std::uint32_t(v.value_or(0));
}

Result<void> Store::set_cursor(std::int64_t after_time, const Key32& after_id) const {
    return done(run(*shared_, "UPDATE state SET after_time = ?1, after_id = ?2 WHERE id = 1", {after_time, after_id}));
}

Result<Cursor> Store::cursor() const {
    auto got = TRY(rows<Cursor, std::int64_t, Bytes>(*shared_, "SELECT after_time, after_id FROM state WHERE id = 1", {},
                                                     [](std::int64_t time, const Bytes& id) -> std::optional<Cursor> {
                                                         return Cursor{time, key32(id).value_or(Key32{})};
                                                     }));
    if (got.empty()) return storage(SQLITE_ERROR, "the state row is missing");
    return got.front();
}

Result<void> Store::set_sync_ok(bool flag) const {
    return done(run(*shared_, "UPDATE state SET sync_ok = ?1 WHERE id = 1", {flag ? 1 : 0}));
}

Result<void> Store::save_token(std::string_view address, const Key32& token) const {
    return done(run(*shared_,
                    "INSERT INTO tokens (address, token, seen_at) VALUES (?1, ?2, ?3) "
                    "ON CONFLICT (address) DO UPDATE SET token = ?2, seen_at = ?3",
                    {address, token, store::now()}));
}

Result<std::optional<Key32>> Store::token_of(std::string_view address) const {
    auto v = TRY(one<Bytes>("SELECT token FROM tokens WHERE address = ?1", {address}));
    if (!v) return std::nullopt;
    return key32(*v);
}

Result<TokenSet> Store::token_set(const Account& account) const {
    auto sync = TRY(one<std::int64_t>("SELECT sync_ok FROM state WHERE id = 1"));
    if (sync && *sync == 0) return TokenSet{false, {}};
    // Only an acceptance that holds its name vouches for its key: one under
    // a contact's address with another key lets no one in.
    std::vector<address::Acceptance> accepted;
    {
        std::lock_guard lock(shared_->mu);
        accepted = TRY(acceptances_on(shared_->db.get()));
    }
    TokenSet set{true, {}};
    for (const auto& acceptance : accepted)
        if (acceptance.active && acceptance.holds_name)
            if (auto id = key32(acceptance.identity)) set.tokens.push_back(account.token_for(*id));
    return set;
}

// ---- contacts, acceptances, history, pins ----------------------------------

Result<void> Store::save_contact(std::string_view address, const Key32& key, bool verified) const {
    Shared::Bump after(shared_->contacts_gen);
    return done(run(*shared_,
                    "INSERT INTO contacts (address, identity, verified, seen_at) VALUES (?1, ?2, ?3, ?4) "
                    "ON CONFLICT (address) DO UPDATE SET identity = ?2, verified = ?3, seen_at = ?4",
                    {address, key, verified ? 1 : 0, store::now()}));
}

Result<bool> Store::add_contact(std::string_view address, const Key32& key, bool verified) const {
    Shared::Bump after(shared_->contacts_gen);
    auto added = TRY(one<std::int64_t>(
        "INSERT INTO contacts (address, identity, verified, seen_at) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (address) DO NOTHING RETURNING 1",
        {address, key, verified ? 1 : 0, store::now()}));
    return added.has_value();
}

Result<std::optional<ContactKey>> Store::contact(std::string_view address) const {
    using Row = std::pair<Bytes, std::int64_t>;
    auto got = TRY(rows<Row, Bytes, std::int64_t>(*shared_, "SELECT identity, verified FROM contacts WHERE address = ?1",
                                                  {address}, [](Bytes key, std::int64_t verified) -> std::optional<Row> {
                                                      return Row{std::move(key), verified};
                                                  }));
    if (got.empty()) return std::nullopt;
    auto key = key32(got.front().first);
    if (!key) return fail_msg("stored contact identity is not 32 bytes");
    return ContactKey{*key, got.front().second != 0};
}

Result<std::optional<std::string>> Store::contact_address(std::string_view short_form) const {
    auto exact = TRY(one<std::string>("SELECT address FROM contacts WHERE address = ?1", {short_form}));
    if (exact) return exact;
    // Only the host may be spelled otherwise: the user is compared as stored.
    const auto at = short_form.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view prefix = short_form.substr(0, at + 1);
    auto same_user = TRY(rows<std::string, std::string>(
        *shared_, "SELECT address FROM contacts WHERE substr(address, 1, ?2) = ?1 ORDER BY address",
        {prefix, std::int64_t(prefix.size())}, [](std::string address) { return std::optional(std::move(address)); }));
    const std::string wanted = address::canonical_short(short_form);
    for (std::string& address : same_user)
        if (address::canonical_short(address) == wanted) return std::move(address);
    return std::nullopt;
}

Result<std::vector<ContactRow>> Store::contact_rows() const {
    std::lock_guard lock(shared_->mu);
    sqlite3* db = shared_->db.get();
    auto contacts = TRY(rows_on<ContactRow, std::string, Bytes, std::int64_t>(
        db, "SELECT address, identity, verified FROM contacts ORDER BY address", {},
        [](std::string address, const Bytes& key, std::int64_t verified) -> std::optional<ContactRow> {
            auto k = key32(key);
            if (!k) return std::nullopt;
            return ContactRow{std::move(address), *k, verified != 0, std::nullopt};
        }));
    auto accepted = TRY(acceptances_on(db));
    if (accepted.empty()) return contacts;
    // A contact is accepted or blocked by an acceptance under its address
    // (however its host is spelled) that holds its key or one of its earlier
    // keys; one active such acceptance makes it accepted. Only the host may
    // be spelled otherwise, so only a contact whose user has an acceptance
    // is looked at closer.
    const auto user_of = [](std::string_view a) { return a.substr(0, a.find('@')); };
    std::unordered_map<std::string_view, std::vector<std::pair<const address::Acceptance*, std::string>>> by_user;
    for (const auto& acceptance : accepted)
        by_user[user_of(acceptance.address)].emplace_back(&acceptance, address::canonical_short(acceptance.address));
    for (ContactRow& contact : contacts) {
        auto same_user = by_user.find(user_of(contact.address));
        if (same_user == by_user.end()) continue;
        const std::string wanted = address::canonical_short(contact.address);
        std::optional<std::vector<Key32>> earlier;
        for (const auto& [acceptance, canonical] : same_user->second) {
            if (canonical != wanted) continue;
            bool holds = std::ranges::equal(acceptance->identity, contact.key);
            if (!holds) {
                if (!earlier)
                    earlier = TRY(rows_on<Key32, Bytes>(
                        db, "SELECT identity FROM history WHERE address = ?1 AND chain = 1", {contact.address},
                        key32));
                holds = std::ranges::any_of(*earlier,
                                            [&](const Key32& k) { return std::ranges::equal(acceptance->identity, k); });
            }
            if (!holds) continue;
            if (acceptance->active) contact.active = 1;
            else if (!contact.active) contact.active = 0;
        }
    }
    return contacts;
}

Result<std::optional<std::string>> Store::address_of(ByteView key, std::optional<std::string_view> hint,
                                                     std::span<const Key32> own_keys) const {
    using Row = std::pair<std::string, Bytes>;
    std::lock_guard lock(shared_->mu);
    auto got = TRY(rows_on<Row, std::string, Bytes>(shared_->db.get(), "SELECT address, identity FROM contacts", {},
                                                    [](std::string address, Bytes identity) -> std::optional<Row> {
                                                        return Row{std::move(address), std::move(identity)};
                                                    }));
    for (const auto& [address, identity] : got) {
        if (std::ranges::equal(identity, key)) return address;
    }
    if (key.size() != 32) return std::nullopt;
    std::optional<address::Hint> named;
    if (hint) named = address::self_named(*hint, key);
    // No contact holds this key: an acceptance holding it and its name, else
    // the hint, which must pass for no contact and no accepted sender, nor
    // for the user unless the key is one of the user's own.
    auto accepted = TRY(acceptances_on(shared_->db.get()));
    if (!named && accepted.empty()) return std::nullopt;
    auto own = TRY(account_short_on(shared_->db.get()));
    const address::KnownAddresses known(std::move(got), std::move(accepted), std::move(own),
                                        std::vector<Key32>(own_keys.begin(), own_keys.end()));
    return known.name(to_key(key), named ? &*named : nullptr);
}

Result<void> Store::save_history(std::string_view address, const Key32& key, std::int64_t until_ms,
                                 bool chain) const {
    // An earlier key of a contact keeps the name for an acceptance holding
    // it. A key found on the chain later is marked so; a mark is never taken
    // back here (move_contact_key does, when the chain is left).
    Shared::Bump after(shared_->contacts_gen);
    return done(run(*shared_,
                    "INSERT INTO history (address, identity, until, chain) VALUES (?1, ?2, ?3, ?4) "
                    "ON CONFLICT (address, identity) DO UPDATE SET chain = max(chain, ?4)",
                    {address, key, until_ms, chain ? 1 : 0}));
}

namespace {

// The history of the contact at an address, or of every contact: what
// history and earlier_keys read, alike.
Result<std::vector<HistoryEntry>> history_on(sqlite3* db, std::optional<std::string_view> address) {
    const auto make = [](const Bytes& k, std::int64_t until, std::int64_t chain) -> std::optional<HistoryEntry> {
        auto key = key32(k);
        if (!key) return std::nullopt;
        return HistoryEntry{*key, until, chain == 1};
    };
    if (address)
        return rows_on<HistoryEntry, Bytes, std::int64_t, std::int64_t>(
            db, "SELECT identity, until, chain FROM history WHERE address = ?1 ORDER BY until", {*address}, make);
    return rows_on<HistoryEntry, Bytes, std::int64_t, std::int64_t>(
        db,
        "SELECT h.identity, h.until, h.chain FROM history h JOIN contacts c ON c.address = h.address "
        "ORDER BY h.until",
        {}, make);
}

}  // namespace

Result<std::vector<HistoryEntry>> Store::history(std::string_view address) const {
    std::lock_guard lock(shared_->mu);
    return history_on(shared_->db.get(), address);
}

Result<void> Store::move_contact_key(std::string_view address, const Key32& from, const Key32& to, bool verified,
                                     KeyMove how) const {
    Shared::Bump after(shared_->contacts_gen);
    std::lock_guard lock(shared_->mu);
    sqlite3* db = shared_->db.get();
    auto tx = TRY(Transaction::begin(db));
    const bool rotation = how == KeyMove::Rotation;
    // A key put in place by anything but the contact's own rotation starts a
    // chain of its own: no key before it is an earlier key of the contact.
    if (!rotation) TRY(run_on(db, "UPDATE history SET chain = 0 WHERE address = ?1", {address}));
    TRY(run_on(db,
               "INSERT INTO history (address, identity, until, chain) VALUES (?1, ?2, ?3, ?4) "
               "ON CONFLICT (address, identity) DO UPDATE SET chain = ?4",
               {address, from, store::now() * 1000, rotation ? 1 : 0}));
    TRY(run_on(db,
               "INSERT INTO contacts (address, identity, verified, seen_at) VALUES (?1, ?2, ?3, ?4) "
               "ON CONFLICT (address) DO UPDATE SET identity = ?2, verified = ?3, seen_at = ?4",
               {address, to, verified ? 1 : 0, store::now()}));
    return tx.commit();
}

Result<void> Store::accept(std::string_view address, const Key32& identity) const {
    // An accepted sender's address is one that no stranger may pass for.
    Shared::Bump after(shared_->contacts_gen);
    std::lock_guard lock(shared_->mu);
    sqlite3* db = shared_->db.get();
    auto tx = TRY(Transaction::begin(db));
    auto held = TRY(rows_on<Bytes, Bytes>(db, "SELECT identity FROM accepted WHERE address = ?1", {address},
                                          [](Bytes b) { return std::optional(std::move(b)); }));
    if (held.empty()) {
        TRY(run_on(db, "INSERT INTO accepted (address, identity, active, added_at) VALUES (?1, ?2, 1, ?3)",
                   {address, identity, store::now()}));
    } else {
        // Accepting takes the key it is given. The key frozen at the first
        // acceptance stays only where it is one of the contact's earlier
        // keys: its holder rotated and keeps the token handed out then. Any
        // other key is not this name's, and with it goes its token.
        const NameKeys keys = TRY(name_keys_on(db, address));
        const bool kept = std::ranges::equal(held.front(), identity) ||
                          (keys.any_contact() && keys.allow(held.front()));
        if (kept)
            TRY(run_on(db, "UPDATE accepted SET active = 1 WHERE address = ?1", {address}));
        else
            TRY(run_on(db, "UPDATE accepted SET identity = ?2, active = 1, added_at = ?3 WHERE address = ?1",
                       {address, identity, store::now()}));
    }
    TRY(run_on(db, "UPDATE state SET sync_ok = 1 WHERE id = 1", {}));
    return tx.commit();
}

Result<bool> Store::block(std::string_view address, std::optional<Key32> key) const {
    // Blocking acts on the sender's key: every acceptance holding it, under
    // whatever name, and every acceptance under the address however its
    // host is spelled, with the keys they hold for it.
    Shared::Bump after(shared_->contacts_gen);
    std::lock_guard lock(shared_->mu);
    sqlite3* db = shared_->db.get();
    auto tx = TRY(Transaction::begin(db));
    const auto accepted = TRY(acceptances_on(db));
    const std::string wanted = address::canonical_short(address);
    const auto at_address = [&](const address::Acceptance& a) {
        return a.address == address || address::canonical_short(a.address) == wanted;
    };
    std::vector<Bytes> keys;
    if (key) keys.emplace_back(key->begin(), key->end());
    for (const auto& acceptance : accepted)
        if (acceptance.holds_name && at_address(acceptance)) keys.push_back(acceptance.identity);
    int changed = 0;
    for (const auto& acceptance : accepted) {
        const bool holds_key = std::ranges::any_of(keys, [&](const Bytes& k) { return k == acceptance.identity; });
        if (holds_key || at_address(acceptance))
            changed += TRY(run_on(db, "UPDATE accepted SET active = 0 WHERE address = ?1", {acceptance.address}));
    }
    TRY(tx.commit());
    return changed > 0;
}

Result<void> Store::pin_server(std::string_view host, std::uint16_t port, const Key32& key) const {
    // A pin stored for the same server under another spelling takes the new
    // key and keeps its text: one server, one key.
    std::lock_guard lock(shared_->mu);
    sqlite3* db = shared_->db.get();
    auto tx = TRY(Transaction::begin(db));
    const auto same = TRY(same_server_pins_on(db, host, port));
    for (const auto& [text, _] : same)
        TRY(run_on(db, "UPDATE servers SET static = ?2, pinned_at = ?3 WHERE host = ?1", {text, key, store::now()}));
    if (same.empty())
        TRY(run_on(db, "INSERT INTO servers (host, static, pinned_at) VALUES (?1, ?2, ?3)",
                   {server_text(host, port), key, store::now()}));
    return tx.commit();
}

Result<bool> Store::add_pin(std::string_view host, std::uint16_t port, const Key32& key) const {
    std::lock_guard lock(shared_->mu);
    sqlite3* db = shared_->db.get();
    // Read and insert under one taking of the lock: no other writer of this
    // store comes between.
    if (!TRY(same_server_pins_on(db, host, port)).empty()) return false;
    auto added = TRY(run_on(db,
                            "INSERT INTO servers (host, static, pinned_at) VALUES (?1, ?2, ?3) "
                            "ON CONFLICT (host) DO NOTHING",
                            {server_text(host, port), key, store::now()}));
    return added > 0;
}

Result<std::optional<Key32>> Store::server_pin(std::string_view host, std::uint16_t port) const {
    std::lock_guard lock(shared_->mu);
    sqlite3* db = shared_->db.get();
    // The first of them that holds a key; a row without one is no pin.
    for (const auto& [_, key] : TRY(same_server_pins_on(db, host, port)))
        if (key)
            if (auto usable = key32(*key)) return usable;
    return std::nullopt;
}

Result<void> Store::unpin_server(std::string_view host, std::uint16_t port) const {
    return done(run(*shared_, "DELETE FROM servers WHERE host = ?1", {server_text(host, port)}));
}

Result<std::vector<Pin>> Store::pins() const {
    return rows<Pin, std::string, Bytes>(*shared_, "SELECT host, static FROM servers ORDER BY host", {},
                                         [](std::string host, const Bytes& k) -> std::optional<Pin> {
                                             auto key = key32(k);
                                             if (!key) return std::nullopt;
                                             return Pin{std::move(host), *key};
                                         });
}

// ---- mail tables ----------------------------------------------------------

Result<void> Store::store_inbox(const Key32& id, ByteView envelope, std::int64_t received_at, std::uint8_t tier,
                                bool kept) const {
    Shared::Bump after(shared_->inbox_gen);
    TRY(run(*shared_, "INSERT OR IGNORE INTO inbox (id, envelope, received_at, tier, kept) VALUES (?1, ?2, ?3, ?4, ?5)",
            {id, envelope, received_at, tier, kept ? 1 : 0}));
    return done(run(*shared_, "INSERT OR IGNORE INTO seen (id, at) VALUES (?1, ?2)", {id, received_at}));
}

Result<std::vector<bool>> Store::store_page(std::span<const Incoming> page, std::optional<Cursor> cursor) const {
    // Read before the lock: a Fault from the clock must not leave a transaction open.
    const std::int64_t now = store::now();
    Shared::Bump after(shared_->inbox_gen);
    std::lock_guard lock(shared_->mu);
    sqlite3* db = shared_->db.get();
    auto tx = TRY(Transaction::begin(db));
    // Recording the id as seen first tells, in the same statement, whether
    // it was seen before.
    auto mark_seen = TRY(Stmt::prepare(db, "INSERT OR IGNORE INTO seen (id, at) VALUES (?1, ?2)"));
    auto insert = TRY(Stmt::prepare(
        db, "INSERT OR IGNORE INTO inbox (id, envelope, received_at, tier, kept) VALUES (?1, ?2, ?3, ?4, ?5)"));
    std::optional<Stmt> file_token;
    std::vector<bool> stored;
    stored.reserve(page.size());
    for (const Incoming& in : page) {
        const bool fresh = TRY(mark_seen.rerun({in.id, in.received_at})) > 0;
        stored.push_back(fresh);
        if (!fresh) continue;
        TRY(insert.rerun({in.id, in.envelope, in.received_at, in.tier, in.kept ? 1 : 0}));
        if (!in.token) continue;
        if (!file_token) {
            file_token = TRY(Stmt::prepare(db, "INSERT INTO tokens (address, token, seen_at) VALUES (?1, ?2, ?3) "
                                               "ON CONFLICT (address) DO UPDATE SET token = ?2, seen_at = ?3"));
        }
        TRY(file_token->rerun({in.token->first, in.token->second, now}));
    }
    if (cursor) {
        TRY(run_on(db, "UPDATE state SET after_time = ?1, after_id = ?2 WHERE id = 1",
                   {cursor->after_time, cursor->after_id}));
    }
    TRY(tx.commit());
    return stored;
}

Result<void> Store::store_sent(const Key32& id, std::string_view recipient, ByteView envelope,
                               std::int64_t sent_at) const {
    Shared::Bump after(shared_->sent_gen);
    return done(run(*shared_,
                    "INSERT OR IGNORE INTO sent (id, recipient, envelope, sent_at) VALUES (?1, ?2, ?3, ?4)",
                    {id, recipient, envelope, sent_at}));
}

Result<std::vector<Stored>> Store::mail(std::string_view folder) const {
    using Opt = std::optional<std::string>;
    auto list = [&](std::string_view sql, std::initializer_list<Param> params) {
        return rows<Stored, Bytes, Bytes, std::int64_t, Opt, std::int64_t>(*shared_, sql, params, row_stored);
    };
    constexpr const char* BY_TIER =
        "SELECT id, envelope, received_at, NULL, kept FROM inbox WHERE tier = ?1 ORDER BY received_at, id";
    if (folder == "sent") return list("SELECT id, envelope, sent_at, recipient, 0 FROM sent ORDER BY sent_at, id", {});
    if (folder == "requests") return list(BY_TIER, {1});
    if (folder == "all") return list("SELECT id, envelope, received_at, NULL, kept FROM inbox ORDER BY received_at, id", {});
    return list(BY_TIER, {0});
}

Result<void> Store::delete_local(std::string_view folder, const Key32& id) const {
    Shared::Bump after(shared_->table_gen(folder));
    Shared::Removal removed = shared_->removal(folder);
    // The table name is one of two fixed texts, never the caller's.
    TRY(run(*shared_, fmt::format("DELETE FROM {} WHERE id = ?1", table_of(folder)), {id}));
    return done(run(*shared_, "INSERT OR IGNORE INTO seen (id, at) VALUES (?1, ?2)", {id, store::now()}));
}

Result<bool> Store::seen(const Key32& id) const {
    auto v = TRY(one<std::int64_t>("SELECT 1 FROM seen WHERE id = ?1", {id}));
    return v.has_value();
}

Result<bool> Store::stored(std::string_view table, const Key32& id) const {
    auto v = TRY(one<std::int64_t>(fmt::format("SELECT 1 FROM {} WHERE id = ?1", table_of(table)), {id}));
    return v.has_value();
}

// ---- reading a large mailbox cheaply ----------------------------------------

namespace {

// The part of a folder listing after its columns, as `Store::mail` chooses
// it; ?1 is the tier where one is named. The folder texts map onto fixed
// texts, never the caller's.
struct FolderQuery {
    const char* from;     // "sent" or "inbox"
    const char* where;    // tier condition, or empty
    std::int64_t tier;    // bound when `where` is not empty
};

// Indexes that hold every column of a folder's index in listing order, so
// that listing a large folder reads them alone and never the envelopes. They
// change no table: a store without them (or one that cannot take them) works
// the same, only slower.
void add_listing_indexes(sqlite3* db) {
    sqlite3_exec(db,
                 "CREATE INDEX IF NOT EXISTS inbox_listing ON inbox (tier, received_at, id, kept);\n"
                 "CREATE INDEX IF NOT EXISTS sent_listing ON sent (sent_at, id, recipient);",
                 nullptr, nullptr, nullptr);
}

// The connection a listing reads through, locked for as long as it lives:
// the store's read-only second connection when it has one, else its own.
class ListingConnection {
  public:
    explicit ListingConnection(Store::Shared& s) {
        std::unique_lock read(s.read_mu);
        if (!s.reader_tried) {
            s.reader_tried = true;
            s.reader.reset(open_reader(s));
        }
        if (s.reader) {
            lock_ = std::move(read);
            db = s.reader.get();
        } else {
            lock_ = std::unique_lock(s.mu);
            db = s.db.get();
        }
    }
    sqlite3* db = nullptr;

  private:
    static sqlite3* open_reader(Store::Shared& s) {
        std::string path;
        {
            std::lock_guard lock(s.mu);
            const char* name = sqlite3_db_filename(s.db.get(), "main");
            auto mode = pragma<std::string>(s.db.get(), "PRAGMA journal_mode");
            // Only a file in write-ahead-log mode lets a reader pass a writer.
            if (name == nullptr || *name == '\0' || !mode || *mode != "wal") return nullptr;
            path = name;
        }
        sqlite3* raw = nullptr;
        if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(raw);
            return nullptr;  // listings go through the main connection instead
        }
        sqlite3_extended_result_codes(raw, 1);
        sqlite3_busy_timeout(raw, 5000);
        // No memory map: a read error on a mapped page would end the process
        // rather than fail the read with a storage error.
        return raw;
    }

    std::unique_lock<std::mutex> lock_;
};

FolderQuery folder_query(std::string_view folder) {
    if (folder == "sent") return {"sent", "", 0};
    if (folder == "requests") return {"inbox", "tier = ?1", 1};
    if (folder == "all") return {"inbox", "", 0};
    return {"inbox", "tier = ?1", 0};
}

const char* time_column(const FolderQuery& q) { return q.from == std::string_view("sent") ? "sent_at" : "received_at"; }
const char* recipient_column(const FolderQuery& q) { return q.from == std::string_view("sent") ? "recipient" : "NULL"; }
const char* kept_column(const FolderQuery& q) { return q.from == std::string_view("sent") ? "0" : "kept"; }
const char* listing_index(const FolderQuery& q) {
    return q.from == std::string_view("sent") ? " INDEXED BY sent_listing" : " INDEXED BY inbox_listing";
}

}  // namespace

namespace {

// Reads the rows of a folder index statement (columns: id, time, recipient,
// kept) straight from SQLite rather than through `rows`: this runs on every
// refresh of a list, over every message of a folder.
Result<std::vector<Store::MailEntry>> index_rows(Stmt& st) {
    sqlite3_stmt* raw = st.raw();
    std::vector<Store::MailEntry> out;
    for (;;) {
        auto more = st.step();
        if (!more) return fail(more.error());
        if (!*more) return out;
        const int recipient_type = sqlite3_column_type(raw, 2);
        if (sqlite3_column_type(raw, 0) != SQLITE_BLOB || sqlite3_column_type(raw, 1) != SQLITE_INTEGER ||
            (recipient_type != SQLITE_TEXT && recipient_type != SQLITE_NULL) ||
            sqlite3_column_type(raw, 3) != SQLITE_INTEGER) {
            return storage(SQLITE_MISMATCH, "a mail index column holds a value of another type");
        }
        if (sqlite3_column_bytes(raw, 0) != 32) continue;  // left out, as `mail` leaves it out
        Store::MailEntry entry;
        std::memcpy(entry.id.data(), sqlite3_column_blob(raw, 0), 32);
        entry.at = sqlite3_column_int64(raw, 1);
        if (recipient_type == SQLITE_TEXT) {
            entry.recipient.emplace(reinterpret_cast<const char*>(sqlite3_column_text(raw, 2)),
                                    std::size_t(sqlite3_column_bytes(raw, 2)));
        }
        entry.kept = sqlite3_column_int64(raw, 3) != 0;
        out.push_back(std::move(entry));
    }
}

// Up to this many rows stored since a reading are read from the table by row
// number; beyond it, from the listing index.
constexpr std::int64_t FEW_ROWS_SINCE = 256;

std::string index_sql(const FolderQuery& q) {
    return fmt::format("SELECT id, {0}, {1}, {2} FROM {3}{4}{5} ORDER BY {0}, id", time_column(q), recipient_column(q),
                       kept_column(q), q.from, *q.where ? " WHERE " : "", q.where);
}

}  // namespace

Result<std::vector<Store::MailEntry>> Store::mail_index(std::string_view folder) const {
    const FolderQuery q = folder_query(folder);
    ListingConnection conn(*shared_);
    auto st = *q.where ? prepared(conn.db, index_sql(q), {q.tier}) : prepared(conn.db, index_sql(q), {});
    if (!st) return fail(st.error());
    return index_rows(*st);
}

Result<Store::MailIndex> Store::mail_index_since(std::string_view folder, std::optional<std::int64_t> after) const {
    const FolderQuery q = folder_query(folder);
    ListingConnection conn(*shared_);
    // The entries and the greatest row number from one snapshot of the
    // database: one read transaction, ended whatever happens.
    if (auto began = batch(conn.db, "BEGIN"); !began) return fail(began.error());
    struct End {
        sqlite3* db;
        ~End() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
    } end{conn.db};
    MailIndex out;
    auto last = TRY(prepared(conn.db, fmt::format("SELECT coalesce(max(rowid), 0) FROM {}", q.from), {}));
    if (!TRY(last.step())) return storage(SQLITE_ERROR, "no greatest row number");
    out.last_row = TRY(last.integer(0));

    Result<Stmt> st = fail(Error::Storage{SQLITE_MISUSE, "unset"});
    if (!after) {
        st = *q.where ? prepared(conn.db, index_sql(q), {q.tier}) : prepared(conn.db, index_sql(q), {});
    } else {
        // Only the rows stored since. A few are read by row number from the
        // table itself; many (a fetch stores thousands between two readings)
        // are picked by row number from the listing index, which holds every
        // column read here: reading them from the table would read their
        // envelopes too, which lie before the inbox's columns. Both give the
        // same rows; a store without the index reads the table either way.
        auto since = [&](const char* source) {
            const std::string sql =
                fmt::format("SELECT id, {0}, {1}, {2} FROM {3}{4} WHERE rowid > ?1{5} ORDER BY {0}, id",
                            time_column(q), recipient_column(q), kept_column(q), q.from, source,
                            *q.where ? " AND tier = ?2" : "");
            return *q.where ? prepared(conn.db, sql, {*after, q.tier}) : prepared(conn.db, sql, {*after});
        };
        const bool many = out.last_row - *after > FEW_ROWS_SINCE;
        st = since(many ? listing_index(q) : " NOT INDEXED");
        if (!st && many) {  // no listing index: the table, row by row
            shared_->listing_index_misses.fetch_add(1, std::memory_order_relaxed);
            st = since(" NOT INDEXED");
        }
    }
    if (!st) return fail(st.error());
    out.entries = TRY(index_rows(*st));
    return out;
}

std::uint64_t Store::listing_index_misses() const {
    return shared_->listing_index_misses.load(std::memory_order_relaxed);
}

Result<std::optional<Stored>> Store::find_mail(std::string_view folder, const Key32& id) const {
    std::optional<Stored> found;
    TRY(each_mail(folder, std::span(&id, 1), [&](std::size_t, Stored stored) { found = std::move(stored); }));
    return found;
}

Result<void> Store::each_mail(std::string_view folder, std::span<const Key32> ids,
                              const std::function<void(std::size_t place, Stored stored)>& each) const {
    const FolderQuery q = folder_query(folder);
    const std::string sql = fmt::format("SELECT id, envelope, {}, {}, {} FROM {} WHERE id = ?1{}", time_column(q),
                                        recipient_column(q), kept_column(q), q.from,
                                        *q.where ? " AND tier = ?2" : "");
    // Prepared once, but used, reset and finalized only while the connection
    // is held; it is let go while `each` runs.
    std::optional<Stmt> st;
    struct Finalize {
        Shared& shared;
        std::optional<Stmt>& st;
        ~Finalize() {
            if (!st) return;
            ListingConnection conn(shared);
            st.reset();
        }
    } finalize{*shared_, st};
    auto read = [&](const Key32& id) -> Result<std::optional<Stored>> {
        TRY(*q.where ? st->rebind({id, q.tier}) : st->rebind({id}));
        std::optional<Stored> found;
        while (TRY(st->step())) {
            using Opt = std::optional<std::string>;
            auto cols = TRY((columns<Bytes, Bytes, std::int64_t, Opt, std::int64_t>(*st, std::make_index_sequence<5>{})));
            found = std::apply(row_stored, std::move(cols));
        }
        return found;
    };
    // A few at a time: enough that the lock is not taken for every small
    // message, few enough that the envelopes held at once stay small.
    constexpr std::size_t GROUP_BYTES = 64 * 1024;
    constexpr std::size_t GROUP_COUNT = 16;
    std::vector<std::pair<std::size_t, Stored>> group;
    for (std::size_t place = 0; place < ids.size();) {
        group.clear();
        std::size_t bytes = 0;
        {
            ListingConnection conn(*shared_);
            if (!st) st = TRY(Stmt::prepare(conn.db, sql));
            std::optional<Error> failed;
            for (; place < ids.size() && group.size() < GROUP_COUNT && bytes < GROUP_BYTES && !failed; ++place) {
                auto found = read(ids[place]);
                // No read transaction stays open once the connection is let go.
                sqlite3_reset(st->raw());
                if (!found) {
                    failed = std::move(found.error());
                } else if (*found) {
                    bytes += (*found)->envelope.size();
                    group.emplace_back(place, std::move(**found));
                }
            }
            if (failed) return fail(std::move(*failed));
        }
        for (auto& [at, stored] : group) each(at, std::move(stored));
    }
    return {};
}

Result<std::vector<std::pair<std::string, Bytes>>> Store::contact_keys() const {
    using Row = std::pair<std::string, Bytes>;
    // The statement of `address_of`, so that rows come in the same order.
    ListingConnection conn(*shared_);
    return rows_on<Row, std::string, Bytes>(conn.db, "SELECT address, identity FROM contacts", {},
                                            [](std::string address, Bytes identity) -> std::optional<Row> {
                                                return Row{std::move(address), std::move(identity)};
                                            });
}

Result<std::vector<Key32>> Store::earlier_keys() const {
    ListingConnection conn(*shared_);
    auto entries = TRY(history_on(conn.db, std::nullopt));
    std::vector<Key32> keys;
    keys.reserve(entries.size());
    // Only a key the contact's own rotation replaced is one of its earlier keys.
    for (const HistoryEntry& entry : entries)
        if (entry.chain) keys.push_back(entry.key);
    return keys;
}

Result<std::vector<address::Acceptance>> Store::acceptances() const {
    ListingConnection conn(*shared_);
    return acceptances_on(conn.db);
}

Result<std::optional<Key32>> Store::accepted_identity(std::string_view address) const {
    std::lock_guard lock(shared_->mu);
    sqlite3* db = shared_->db.get();
    using Row = std::pair<Bytes, std::int64_t>;
    auto got = TRY(rows_on<Row, Bytes, std::int64_t>(db, "SELECT identity, active FROM accepted WHERE address = ?1",
                                                     {address}, [](Bytes identity, std::int64_t active) {
                                                         return std::optional(Row{std::move(identity), active});
                                                     }));
    if (got.empty() || got.front().second != 1) return std::nullopt;
    if (!TRY(holds_name_on(db, address, got.front().first, TRY(contact_keys_on(db))))) return std::nullopt;
    return key32(got.front().first);
}

Result<std::optional<std::string>> Store::account_short_for_listing() const {
    ListingConnection conn(*shared_);
    return account_short_on(conn.db);
}

Result<bool> Store::unpin_server_counted(std::string_view host, std::uint16_t port) const {
    auto r = run(*shared_, "DELETE FROM servers WHERE host = ?1", {server_text(host, port)});
    if (!r) return fail(r.error());
    return *r > 0;
}

Result<std::uint32_t> Store::rotations_for_listing() const {
    ListingConnection conn(*shared_);
    auto got = rows_on<std::int64_t, std::int64_t>(conn.db, "SELECT rotations FROM state WHERE id = 1", {},
                                                   [](std::int64_t index) { return std::optional(index); });
    if (!got) return fail(got.error());
    return std::uint32_t(got->empty() ? 0 : got->front());
}

Store::Generations Store::generations() const {
    return {shared_->inbox_gen.load(), shared_->sent_gen.load(), shared_->contacts_gen.load(),
            Shared::removed(shared_->inbox_removed_gen, shared_->inbox_removing),
            Shared::removed(shared_->sent_removed_gen, shared_->sent_removing)};
}
