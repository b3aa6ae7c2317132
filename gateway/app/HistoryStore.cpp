/*
 * Stores device records as rows of one SQLite table and hands back the newest or the count for a
 * device. Open prepares each statement once; Insert, Latest and Count then bind, step and reset
 * these shared statements, so mutex_ is held for the whole of every such call. Exec, Prepare, Step
 * and Finalize take no lock themselves and rely on the caller holding it.
 */
#include "gateway/app/HistoryStore.h"

#include <chrono>

#include <sqlite3.h>

namespace gateway {

namespace {

constexpr int kBusyTimeoutMs = 2000;

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " data_id INTEGER NOT NULL,"
    " time_ms INTEGER NOT NULL,"
    " record BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS history_device ON history (data_id, id);";

// Resets a statement when the scope ends, whatever the way out.
struct StmtReset {
    sqlite3_stmt* stmt;
    ~StmtReset()
    {
        // A reset keeps the bound values, so they are cleared separately. The reset also ends a
        // SELECT that stopped on its row, which would otherwise keep its read transaction open.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

// Wall clock, which may jump back; "newest" is therefore decided by id in the queries, not by this
// time.
long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

HistoryStore::~HistoryStore() { Close(); }

bool HistoryStore::IsOpen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return db_ != nullptr;
}

bool HistoryStore::Exec(const char* sql, std::string* error)
{
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK)
        return true;
    if (error)
        *error = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return false;
}

bool HistoryStore::Step(sqlite3_stmt* stmt)
{
    // For statements without parameters or result rows: a returned row would count as failure, as
    // any error does.
    StmtReset r{stmt};
    return sqlite3_step(stmt) == SQLITE_DONE;
}

bool HistoryStore::Prepare(const char* sql, sqlite3_stmt** stmt, std::string* error)
{
    if (sqlite3_prepare_v2(db_, sql, -1, stmt, nullptr) == SQLITE_OK)
        return true;
    if (error)
        *error = sqlite3_errmsg(db_);
    return false;
}

bool HistoryStore::Open(const std::string& path, int max_rows, std::string* error)
{
    // Close locks mutex_ itself, so it must run before the lock below; the mutex is not recursive.
    Close();
    std::lock_guard<std::mutex> lock(mutex_);
    // At least 1, because with a bound of 0 the prune would delete the row just inserted.
    max_rows_ = max_rows < 1 ? 1 : max_rows;
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        if (error)
            *error = "cannot open history " + path + ": " +
                     (db_ ? sqlite3_errmsg(db_) : "out of memory");
        // SQLite usually hands out a handle even when opening fails, and it must still be closed.
        // It is null when memory ran out, which sqlite3_close accepts.
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // The chain stops at its first failure, leaving the later statements null. The prune skips the
    // newest max_rows_ ids and deletes from the next one down: with a bound of 3 and ids 1 to 4,
    // OFFSET 3 yields id 1 and only that row goes. With 3 rows or fewer the subquery is NULL, the
    // comparison is never true and nothing is deleted.
    std::string why;
    // NORMAL with WAL: a crash of the process loses nothing committed; a power
    // cut may lose the last commits, and the flash is not synced every round.
    const bool ok = Exec("PRAGMA journal_mode=WAL;", &why) &&
                    Exec("PRAGMA synchronous=NORMAL;", &why) && Exec(kSchema, &why) &&
                    Prepare("BEGIN IMMEDIATE", &begin_, &why) &&
                    Prepare("COMMIT", &commit_, &why) && Prepare("ROLLBACK", &rollback_, &why) &&
                    Prepare("INSERT INTO history (data_id, time_ms, record) VALUES (?1, ?2, ?3)",
                            &insert_, &why) &&
                    Prepare("DELETE FROM history WHERE data_id = ?1 AND id <= "
                            "(SELECT id FROM history WHERE data_id = ?1 "
                            "ORDER BY id DESC LIMIT 1 OFFSET ?2)",
                            &prune_, &why) &&
                    Prepare("SELECT record FROM history WHERE data_id = ?1 "
                            "ORDER BY id DESC LIMIT 1",
                            &latest_, &why) &&
                    Prepare("SELECT count(*) FROM history WHERE data_id = ?1", &count_, &why);
    if (!ok) {
        if (error)
            *error = "history " + path + ": " + why;
        // Finalize rather than Close, since the lock is already held here.
        Finalize();
        return false;
    }
    return true;
}

void HistoryStore::Finalize()
{
    // Statements go before the connection, as sqlite3_close refuses while one is left. Null
    // entries are fine, so a half-finished Open can be undone here too.
    for (sqlite3_stmt** s : {&begin_, &commit_, &rollback_, &insert_, &prune_, &latest_, &count_}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    if (db_) {
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }
}

void HistoryStore::Close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    Finalize();
}

bool HistoryStore::Insert(uint32_t data_id, const unsigned char* data, unsigned int len,
                          std::string* error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_) {
        if (error)
            *error = "history is closed";
        return false;
    }
    if (!data || len == 0 || len > static_cast<unsigned>(kMaxRecordBytes)) {
        if (error)
            *error = "record of " + std::to_string(len) + " bytes refused";
        return false;
    }
    // IMMEDIATE takes the write lock now, so waiting for another connection happens before
    // anything is written, and a failure here needs no rollback.
    if (!Step(begin_)) {
        if (error)
            *error = sqlite3_errmsg(db_);
        return false;
    }
    bool ok;
    {
        StmtReset r1{insert_};
        sqlite3_bind_int64(insert_, 1, data_id);
        sqlite3_bind_int64(insert_, 2, now_ms());
        // TRANSIENT makes SQLite copy the bytes, so the caller's buffer need not outlive the call.
        // The length check above keeps the cast to int in range.
        sqlite3_bind_blob(insert_, 3, data, static_cast<int>(len), SQLITE_TRANSIENT);
        ok = sqlite3_step(insert_) == SQLITE_DONE;
    }
    if (ok) {
        StmtReset r2{prune_};
        sqlite3_bind_int64(prune_, 1, data_id);
        sqlite3_bind_int(prune_, 2, max_rows_);
        ok = sqlite3_step(prune_) == SQLITE_DONE;
    }
    if (ok)
        ok = Step(commit_);
    // The message is copied before the rollback, whose own outcome would replace it. The
    // rollback's result is ignored because SQLite may already have rolled back by itself after
    // some errors.
    if (!ok) {
        if (error)
            *error = sqlite3_errmsg(db_);
        Step(rollback_);
        return false;
    }
    return true;
}

bool HistoryStore::Latest(uint32_t data_id, std::vector<unsigned char>* record, std::string* error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared first, so that false with an empty error can only mean the device has no record.
    if (error)
        error->clear();
    if (!db_) {
        if (error)
            *error = "history is closed";
        return false;
    }
    StmtReset r{latest_};
    sqlite3_bind_int64(latest_, 1, data_id);
    const int rc = sqlite3_step(latest_);
    if (rc == SQLITE_DONE)
        return false;
    if (rc != SQLITE_ROW) {
        if (error)
            *error = sqlite3_errmsg(db_);
        return false;
    }
    // The blob belongs to the statement and is valid only until its reset, so it is copied before
    // r goes out of scope. A null blob gives an empty record.
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(latest_, 0));
    const int n = sqlite3_column_bytes(latest_, 0);
    record->assign(p, p + (p ? n : 0));
    return true;
}

long long HistoryStore::Count(uint32_t data_id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_)
        return -1;
    StmtReset r{count_};
    sqlite3_bind_int64(count_, 1, data_id);
    // count(*) returns a row even for an unknown device, so that case gives 0, not -1.
    if (sqlite3_step(count_) != SQLITE_ROW)
        return -1;
    return sqlite3_column_int64(count_, 0);
}

} // namespace gateway
