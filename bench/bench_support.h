// What the application's benchmark programs share: random keys and filling a
// store file quickly.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <string>

#include "bytes.h"
#include "crypto.h"

namespace bench {

inline Key32 random_key() {
    Key32 k{};
    crypto::random_bytes(k);
    return k;
}

// Rows written in one transaction over a raw connection: the store's own
// methods commit (and sync) once per row, which would take minutes here.
inline void insert_all(const std::string& path, const std::string& sql,
                       const std::function<void(sqlite3_stmt*, int)>& bind, int count) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    for (int i = 0; i < count; ++i) {
        bind(st, i);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

}  // namespace bench
