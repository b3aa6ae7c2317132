#pragma once

// Read-only looks into a history file from outside the gateway, as an
// operator's tool would: its own connection, beside the running writer.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace gwtest {

// Calls `row` for each row `sql` gives; false when the file or the query
// cannot be opened.
inline bool EachHistoryRow(const std::string& path, const char* sql,
                           const std::function<void(sqlite3_stmt*)>& row)
{
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    const bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                    sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK;
    while (ok && sqlite3_step(st) == SQLITE_ROW)
        row(st);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ok;
}

// The ids of the rows, oldest first.
inline std::vector<int64_t> HistoryIds(const std::string& path)
{
    std::vector<int64_t> out;
    EachHistoryRow(path, "SELECT id FROM history ORDER BY id",
                   [&out](sqlite3_stmt* st) { out.push_back(sqlite3_column_int64(st, 0)); });
    return out;
}

// Each row's delivered flag, by id.
inline std::map<int64_t, bool> DeliveredFlags(const std::string& path)
{
    std::map<int64_t, bool> out;
    EachHistoryRow(path, "SELECT id, delivered FROM history", [&out](sqlite3_stmt* st) {
        out[sqlite3_column_int64(st, 0)] = sqlite3_column_int(st, 1) != 0;
    });
    return out;
}

} // namespace gwtest
