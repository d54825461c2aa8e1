#include <cstdint>

#include "account.h"
#include "fuzz_input.h"
#include "store.h"

// A store file is outside input too: whatever the rows hold, reading them
// back must fail cleanly or give well-formed values.
namespace {

// Binds a field as NULL, an integer, a text or a blob, as the input chooses,
// so that the readers meet every storage class in every column.
struct AnyValue {
    int kind;
    std::int64_t number;
    Bytes bytes;
};

AnyValue any_value(FuzzInput& in) {
    int kind = in.byte() % 4;
    return {kind, std::int64_t(in.u64()), in.field()};
}

std::string column(const AnyValue& v, int index) {
    static const char* forms[] = {"NULL", "?%d", "CAST(?%d AS TEXT)", "CAST(?%d AS BLOB)"};
    char buf[32];
    std::snprintf(buf, sizeof buf, forms[v.kind], index);
    return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    // One store for the whole run (opening one is slow); each input starts
    // from empty tables.
    static const Result<Store> store = Store::open(":memory:");
    if (!store) __builtin_trap();
    for (const char* table : {"contacts", "inbox", "sent", "servers", "history", "tokens", "accepted"})
        (void)store->one<std::int64_t>(std::string("DELETE FROM ") + table);

    AnyValue values[8];
    for (auto& v : values) v = any_value(in);
    auto param = [&](int i) -> store::Param {
        const AnyValue& v = values[i];
        if (v.kind == 1) return v.number;
        return ByteView(v.bytes);
    };
    auto run = [&](const std::string& sql, std::initializer_list<store::Param> params) {
        (void)store->one<std::int64_t>(sql, params);
    };
    // The forms above only use ?N for the kinds that bind something; every
    // statement binds all its parameters so the count always matches.
    std::string state = "UPDATE state SET username = " + column(values[0], 1) + ", host = " + column(values[1], 2) +
                        ", port = " + column(values[2], 3) + ", scheme = " + column(values[3], 4) +
                        ", after_id = coalesce(" + column(values[4], 5) + ", x'') WHERE id = 1 AND ?1 IS ?1 AND ?2 IS ?2 AND ?3 IS ?3 AND ?4 IS ?4 AND ?5 IS ?5";
    run(state, {param(0), param(1), param(2), param(3), param(4)});
    run("INSERT OR REPLACE INTO contacts VALUES (" + column(values[5], 1) + ", coalesce(" + column(values[6], 2) +
            ", x''), 1, 0) RETURNING 1 AND ?1 IS ?1 AND ?2 IS ?2",
        {param(5), param(6)});
    run("INSERT OR REPLACE INTO inbox VALUES (coalesce(" + column(values[6], 1) + ", x''), coalesce(" +
            column(values[7], 2) + ", x''), 0, 1, 0) RETURNING 1 AND ?1 IS ?1 AND ?2 IS ?2",
        {param(6), param(7)});
    run("INSERT OR REPLACE INTO servers VALUES ('h', coalesce(" + column(values[6], 1) +
            ", x''), 0) RETURNING 1 AND ?1 IS ?1",
        {param(6)});
    run("INSERT OR REPLACE INTO history VALUES ('h', coalesce(" + column(values[6], 1) +
            ", x''), 0) RETURNING 1 AND ?1 IS ?1",
        {param(6)});

    Key32 seed{};
    auto account = Account::new_(seed, 0);
    (void)store->account();
    (void)store->cursor();
    (void)store->rotations();
    (void)store->token_set(*account);
    (void)store->contact_rows();
    (void)store->contact(std::string(values[5].bytes.begin(), values[5].bytes.end()));
    (void)store->address_of(values[6].bytes, std::string_view(as_text(values[1].bytes)));
    (void)store->pins();
    (void)store->history("h");
    for (const char* folder : {"all", "sent", "requests", "inbox"}) {
        auto rows = store->mail(folder);
        if (rows)
            for (const auto& row : *rows)
                if (row.id.size() != 32) __builtin_trap();
    }
    return 0;
}
