#include "gateway/history/HistoryStore.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include <sqlite3.h>

#include "gateway/ThreadName.h"

namespace gateway {

namespace {

constexpr int kBusyTimeoutMs = 2000;

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS history ("
    " id INTEGER PRIMARY KEY," // the store gives the ids
    " data_id INTEGER NOT NULL,"
    " time_ms INTEGER NOT NULL,"
    " record BLOB NOT NULL,"
    " delivered INTEGER NOT NULL DEFAULT 1);"
    "CREATE INDEX IF NOT EXISTS history_device ON history (data_id, id);"
    // Rows per device and the device's newest row, kept in the transaction
    // of every batch: an opening reads them instead of counting every row.
    "CREATE TABLE IF NOT EXISTS history_count ("
    " data_id INTEGER PRIMARY KEY,"
    " rows INTEGER NOT NULL,"
    " last_id INTEGER NOT NULL);";
// The counts from the rows themselves, for files without the table or with
// rows it does not know: one pass over the index.
const char* const kRecount =
    "BEGIN IMMEDIATE;"
    "DELETE FROM history_count;"
    "INSERT INTO history_count (data_id, rows, last_id)"
    " SELECT data_id, count(*), max(id) FROM history GROUP BY data_id;"
    "COMMIT;";
// Files of earlier versions: their rows count as delivered.
const char* const kAddDelivered =
    "ALTER TABLE history ADD COLUMN delivered INTEGER NOT NULL DEFAULT 1;";
const char* const kUndeliveredIndex =
    "CREATE INDEX IF NOT EXISTS history_undelivered ON history (id) WHERE delivered = 0;";

// Resets a statement when the scope ends, whatever the way out.
struct StmtReset {
    sqlite3_stmt* stmt;
    ~StmtReset()
    {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void set_error(std::string* error, const std::string& what)
{
    if (error)
        *error = what;
}

// Every Open gets a new number: a thread's choice to commit in its idle time
// holds for one opening of one store, not for a later store at its address.
std::atomic<uint64_t> g_opens{0};

// The opening whose records this thread commits in its idle time, whether it
// left any since its last CommitIdle, and the store whose writer it is.
thread_local uint64_t t_idle_open = 0;
thread_local bool t_deferred = false;
thread_local const void* t_writer_of = nullptr;

} // namespace

HistoryStore::~HistoryStore() { Close(); }

void HistoryStore::TrackDelivery(bool on) { track_delivery_ = on; }

void HistoryStore::SetCommitWindow(std::chrono::milliseconds window)
{
    window_ = std::max(window, std::chrono::milliseconds(0));
}

bool HistoryStore::IsOpen() const
{
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return open_;
}

bool HistoryStore::Exec(const char* sql, std::string* error)
{
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK)
        return true;
    set_error(error, msg ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return false;
}

// BEGIN, COMMIT and ROLLBACK: nothing bound, nothing to clear.
bool HistoryStore::Step(sqlite3_stmt* stmt)
{
    const bool done = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_reset(stmt);
    return done;
}

bool HistoryStore::Prepare(const char* sql, sqlite3_stmt** stmt, std::string* error)
{
    if (sqlite3_prepare_v2(db_, sql, -1, stmt, nullptr) == SQLITE_OK)
        return true;
    set_error(error, sqlite3_errmsg(db_));
    return false;
}

bool HistoryStore::OpenDb(const std::string& path, std::string* error)
{
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        set_error(error, "cannot open history " + path + ": " +
                             (db_ ? sqlite3_errmsg(db_) : "out of memory"));
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    wal_pages_ = 0;
    sqlite3_wal_hook(db_, &HistoryStore::OnWalCommit, this);
    std::string why;
    sqlite3_stmt* probe = nullptr;
    // NORMAL with WAL: a crash of the process loses nothing committed; a power
    // cut may lose the last commits, and the flash is not synced every batch.
    bool ok = Exec("PRAGMA journal_mode=WAL;", &why) && Exec("PRAGMA synchronous=NORMAL;", &why) &&
              Exec(kSchema, &why);
    if (ok && sqlite3_prepare_v2(db_, "SELECT delivered FROM history LIMIT 0", -1, &probe,
                                 nullptr) != SQLITE_OK)
        ok = Exec(kAddDelivered, &why);
    sqlite3_finalize(probe);
    ok = ok && Exec(kUndeliveredIndex, &why) && Prepare("BEGIN IMMEDIATE", &begin_, &why) &&
         Prepare("COMMIT", &commit_, &why) && Prepare("ROLLBACK", &rollback_, &why) &&
         Prepare("INSERT INTO history (id, data_id, time_ms, record, delivered) "
                 "VALUES (?1, ?2, ?3, ?4, ?5)",
                 &insert_, &why) &&
         Prepare("SELECT id, delivered FROM history WHERE data_id = ?1 ORDER BY id LIMIT ?2",
                 &oldest_, &why) &&
         Prepare("DELETE FROM history WHERE data_id = ?1 AND id <= ?2", &prune_, &why) &&
         Prepare("UPDATE history SET delivered = 1 WHERE id BETWEEN ?1 AND ?2 AND delivered = 0", &mark_,
                 &why) &&
         Prepare("SELECT record, id FROM history WHERE data_id = ?1 ORDER BY id DESC LIMIT 1",
                 &latest_, &why) &&
         Prepare("SELECT id, data_id, record FROM history WHERE delivered = 0 AND id > ?1 "
                 "ORDER BY id LIMIT ?2",
                 &undelivered_, &why) &&
         Prepare("INSERT OR REPLACE INTO history_count (data_id, rows, last_id) "
                 "VALUES (?1, ?2, ?3)",
                 &count_, &why) &&
         LoadState(&why);
    if (!ok) {
        set_error(error, "history " + path + ": " + why);
        Finalize();
    }
    return ok;
}

bool HistoryStore::QueryInt(const char* sql, int64_t* value, std::string* error)
{
    sqlite3_stmt* st = nullptr;
    if (!Prepare(sql, &st, error))
        return false;
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW)
        *value = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW)
        set_error(error, sqlite3_errmsg(db_));
    return rc == SQLITE_ROW;
}

// Rows per device from the counts table: one row per device, whatever the
// rows held. The table holds when it knows the newest row, as every batch
// of this store leaves it; otherwise (a file of an earlier version, rows
// added without it) it is counted again from the rows.
bool HistoryStore::LoadCounts(std::string* error)
{
    counts_.clear();
    over_.clear();
    dirty_.clear();
    int64_t newest = 0;
    int64_t known = 0;
    if (!QueryInt("SELECT coalesce(max(id), 0) FROM history", &newest, error) ||
        !QueryInt("SELECT coalesce(max(last_id), 0) FROM history_count", &known, error))
        return false;
    if (newest != known && !Exec(kRecount, error)) {
        Exec("ROLLBACK", nullptr);
        return false;
    }
    sqlite3_stmt* st = nullptr;
    if (!Prepare("SELECT data_id, rows FROM history_count", &st, error))
        return false;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        counts_[static_cast<uint32_t>(sqlite3_column_int64(st, 0))].rows =
            sqlite3_column_int64(st, 1);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        set_error(error, sqlite3_errmsg(db_));
        return false;
    }
    return true;
}

// Rows per device and the next row id, once at open.
bool HistoryStore::LoadState(std::string* error)
{
    if (!LoadCounts(error))
        return false;
    sqlite3_stmt* st = nullptr;
    int rc;
    // A device's newest row is never pruned, so the largest id ever given
    // is still in the table. Files of earlier versions (AUTOINCREMENT) also
    // remember it in sqlite_sequence.
    if (!Prepare("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'", &st, error))
        return false;
    rc = sqlite3_step(st);
    const bool sequence = rc == SQLITE_ROW && sqlite3_column_int(st, 0) > 0;
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW) {
        set_error(error, sqlite3_errmsg(db_));
        return false;
    }
    if (!Prepare(sequence ? "SELECT max(coalesce((SELECT seq FROM sqlite_sequence"
                            " WHERE name = 'history'), 0), coalesce((SELECT max(id) FROM history), 0))"
                          : "SELECT coalesce(max(id), 0) FROM history",
                 &st, error))
        return false;
    rc = sqlite3_step(st);
    const int64_t last = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW) {
        set_error(error, sqlite3_errmsg(db_));
        return false;
    }
    std::lock_guard<std::mutex> lock(queue_mutex_);
    next_id_ = last + 1;
    return true;
}

bool HistoryStore::Open(const std::string& path, int max_rows, std::string* error)
{
    Close();
    {
        std::lock_guard<std::mutex> lock(db_mutex_);
        max_rows_ = max_rows < 1 ? 1 : max_rows;
        if (!OpenDb(path, error))
            return false;
    }
    std::lock_guard<std::mutex> lock(queue_mutex_);
    open_ = true;
    open_id_ = ++g_opens;
    stop_ = false;
    write_error_.clear();
    stats_ = {};
    writer_ = std::thread([this] { WriterLoop(); });
    return true;
}

void HistoryStore::Finalize()
{
    for (sqlite3_stmt** s : {&begin_, &commit_, &rollback_, &insert_, &oldest_, &prune_, &mark_,
                             &latest_, &undelivered_, &count_}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    if (db_) {
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }
    counts_.clear();
    over_.clear();
    dirty_.clear();
}

void HistoryStore::Close()
{
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        open_ = false; // no more inserts; the writer drains what is queued
        stop_ = true;
    }
    queue_cv_.notify_all();
    if (writer_.joinable())
        writer_.join();
    std::lock_guard<std::mutex> lock(db_mutex_);
    Finalize();
}

int64_t HistoryStore::Insert(uint32_t data_id, const unsigned char* data, unsigned int len,
                             std::string* error)
{
    if (!data || len == 0 || len > static_cast<unsigned>(kMaxRecordBytes)) {
        set_error(error, "record of " + std::to_string(len) + " bytes refused");
        return -1;
    }
    const long long time = now_ms();
    bool wake;
    int64_t id;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (!open_) {
            set_error(error, "history is closed");
            return -1;
        }
        pending_.emplace_back();
        // Inside a window the writer wakes by itself when it ends; a thread
        // that commits in its idle time lets a sleeping writer sleep on.
        const bool defer = idle_ && t_idle_open == open_id_ && pending_.size() < kMaxBatch;
        if (defer)
            deferred_ = t_deferred = true;
        wake = !defer && (std::exchange(idle_, false) || pending_.size() == kMaxBatch);
        Op& op = pending_.back();
        id = op.id = next_id_++;
        op.data_id = data_id;
        op.time_ms = time;
        op.len = len;
        if (len <= kInlineBytes)
            std::memcpy(op.small.data(), data, len);
        else
            op.big.assign(data, data + len);
        ++queued_seq_;
    }
    if (wake)
        queue_cv_.notify_one();
    return id;
}

void HistoryStore::MarkDelivered(const std::vector<int64_t>& ids)
{
    if (ids.empty())
        return;
    std::vector<int64_t> sorted(ids);
    std::sort(sorted.begin(), sorted.end());
    bool wake;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (!open_ || !track_delivery_)
            return;
        wake = std::exchange(idle_, false);
        // Acknowledgements come mostly in id order: each run of consecutive
        // ids is one statement.
        for (size_t i = 0; i < sorted.size();) {
            size_t j = i + 1;
            while (j < sorted.size() && sorted[j] <= sorted[j - 1] + 1)
                ++j;
            pending_.emplace_back();
            pending_.back().id = sorted[i];
            pending_.back().last_id = sorted[j - 1];
            pending_.back().mark = true;
            ++queued_seq_;
            i = j;
        }
    }
    if (wake)
        queue_cv_.notify_one();
}

void HistoryStore::WaitQueued(std::unique_lock<std::mutex>& lock)
{
    // The writer drains the whole queue even when stopping, so this ends.
    const uint64_t target = queued_seq_;
    if (done_seq_ >= target)
        return;
    flush_wanted_ = true; // no batching window for a reader
    queue_cv_.notify_one();
    done_cv_.wait(lock, [&] { return done_seq_ >= target; });
}

bool HistoryStore::Flush(std::string* error)
{
    std::unique_lock<std::mutex> lock(queue_mutex_);
    WaitQueued(lock);
    if (!write_error_.empty()) {
        set_error(error, write_error_);
        write_error_.clear();
        return false;
    }
    return true;
}

HistoryStore::WriterStats HistoryStore::Writer() const
{
    std::lock_guard<std::mutex> lock(queue_mutex_);
    WriterStats s = stats_;
    s.idle = idle_;
    return s;
}

bool HistoryStore::BatchDue() const
{
    return stop_ || flush_wanted_ || pending_.size() >= kMaxBatch;
}

// Sleeps until the next batch is due; true when it gathered over a window.
// While records keep coming the writer sleeps out each window and Insert
// leaves it alone: one wake-up per commit. A window that brought nothing
// ends the run: the writer waits untimed and the first record after the
// quiet spell, which wakes it, is committed at once.
bool HistoryStore::WaitForBatch(std::unique_lock<std::mutex>& lock, bool windowed)
{
    const auto until = last_commit_ + window_;
    const auto sleep_out_window = [&] {
        if (BatchDue() || std::chrono::steady_clock::now() >= until)
            return false;
        queue_cv_.wait_until(lock, until, [&] { return BatchDue(); });
        ++stats_.wakeups;
        return true;
    };
    if (windowed || !pending_.empty())
        sleep_out_window();
    if (!pending_.empty() || stop_)
        return true;
    idle_ = true;
    queue_cv_.wait(lock, [&] { return stop_ || !pending_.empty(); });
    idle_ = false;
    ++stats_.wakeups;
    // Records soon after a lone commit: the rest of its window gathers them.
    return sleep_out_window();
}

void HistoryStore::WriterLoop()
{
    SetThreadName("history");
    t_writer_of = this;
    bool windowed = false;
    for (;;) {
        uint64_t end_seq;
        {
            std::unique_lock<std::mutex> lock(queue_mutex_);
            windowed = WaitForBatch(lock, windowed);
            done_cv_.wait(lock, [&] { return !in_flight_; }); // CommitIdle's batch goes first
            if (pending_.empty())
                return; // stopped and drained
            flush_wanted_ = false;
            deferred_ = false;
            batch_.swap(pending_);
            end_seq = queued_seq_;
        }
        CommitBatch(batch_, end_seq, true);
    }
}

void HistoryStore::CommitIdle(std::chrono::steady_clock::time_point wake)
{
    t_idle_open = open_id_.load(std::memory_order_relaxed);
    if (!std::exchange(t_deferred, false))
        return;
    uint64_t end_seq = 0;
    switch (TakeIdleBatch(wake, &end_seq)) {
    case IdleTake::kCommit: CommitBatch(idle_batch_, end_seq, false); break;
    case IdleTake::kKeep: t_deferred = true; break; // looked at again after the next work
    case IdleTake::kNone: break;
    }
}

// The records left for CommitIdle: taken when the thread has time, the
// writer sleeps and the log needs no checkpoint, unless the thread's next
// work comes inside the commit window (they wait for it then); handed to
// the writer otherwise.
HistoryStore::IdleTake HistoryStore::TakeIdleBatch(std::chrono::steady_clock::time_point wake,
                                                   uint64_t* end_seq)
{
    bool hand_off;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (!std::exchange(deferred_, false) || pending_.empty())
            return IdleTake::kNone; // the writer or another thread took them
        const bool quiet = wake - std::chrono::steady_clock::now() >= kIdleCommitMargin;
        if (quiet && idle_ && !in_flight_ && wal_pages_.load() < kCheckpointPages) {
            if (wake < last_commit_ + window_) {
                deferred_ = true;
                return IdleTake::kKeep;
            }
            in_flight_ = true;
            idle_batch_.swap(pending_);
            *end_seq = queued_seq_;
            return IdleTake::kCommit;
        }
        hand_off = std::exchange(idle_, false);
    }
    if (hand_off)
        queue_cv_.notify_one();
    return IdleTake::kNone;
}

namespace {

// The first and last row id the batch inserts; false when it inserts none.
template <class Ops>
bool inserted_ids(const Ops& batch, int64_t* first, int64_t* last)
{
    bool any = false;
    for (const auto& op : batch) {
        if (op.mark)
            continue;
        if (!any)
            *first = op.id;
        *last = op.id;
        any = true;
    }
    return any;
}

} // namespace

// Writes one batch taken from the queue and marks it done; on the writer,
// or on a thread in its idle time (one batch at a time either way).
void HistoryStore::CommitBatch(std::vector<Op>& batch, uint64_t end_seq, bool by_writer)
{
    std::string why;
    bool ok;
    pruned_.clear();
    {
        std::lock_guard<std::mutex> lock(db_mutex_);
        ok = WriteBatch(batch, &pruned_, &why);
    }
    int64_t first = 0, last = 0;
    const bool stored = ok && on_stored && inserted_ids(batch, &first, &last);
    batch.clear(); // keeps its capacity for the next swap
    const auto committed = std::chrono::steady_clock::now();
    // Reported before the batch counts as done: a Flush that returns
    // has seen its batches' reports.
    if (!ok && on_write_error)
        on_write_error(why);
    if (stored)
        on_stored(first, last);
    if (on_pruned_undelivered)
        for (const Pruned& p : pruned_)
            on_pruned_undelivered(p.data_id, p.count);
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        last_commit_ = committed;
        done_seq_ = end_seq;
        if (done_seq_ == queued_seq_)
            flush_wanted_ = false; // every reader is served: the next batch has its window
        ++(by_writer ? stats_.commits : stats_.idle_commits);
        in_flight_ = false;
        if (!ok)
            write_error_ = why;
    }
    done_cv_.notify_all();
}

// After every commit, in place of SQLite's own auto-checkpoint: the same
// passive checkpoint, but only on the writer. A checkpoint syncs the file,
// and a thread committing in its idle time must not wait for the disk.
int HistoryStore::OnWalCommit(void* store, sqlite3* db, const char* name, int pages)
{
    auto* self = static_cast<HistoryStore*>(store);
    if (pages >= kCheckpointPages && t_writer_of == self) {
        int log = 0, done = 0;
        if (sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &log, &done) ==
                SQLITE_OK &&
            done == log)
            pages = 0; // the next commit starts the log over
    }
    self->wal_pages_ = pages;
    return SQLITE_OK;
}

bool HistoryStore::WriteBatch(const std::vector<Op>& batch, std::vector<Pruned>* pruned,
                              std::string* error)
{
    if (!Step(begin_)) {
        set_error(error, sqlite3_errmsg(db_));
        return false;
    }
    bool ok = true;
    for (const Op& op : batch) {
        ok = op.mark ? WriteMark(op) : WriteInsert(op);
        if (!ok)
            break;
    }
    ok = ok && PruneOver(pruned) && WriteCounts() && Step(commit_);
    if (ok)
        return true;
    set_error(error, sqlite3_errmsg(db_));
    Step(rollback_);
    pruned->clear();
    std::string ignored;
    LoadState(&ignored); // the counts of the rolled-back batch are void
    return false;
}

bool HistoryStore::WriteInsert(const Op& op)
{
    {
        StmtReset r{insert_};
        sqlite3_bind_int64(insert_, 1, op.id);
        sqlite3_bind_int64(insert_, 2, op.data_id);
        sqlite3_bind_int64(insert_, 3, op.time_ms);
        sqlite3_bind_blob(insert_, 4, op.Data(), static_cast<int>(op.len), SQLITE_STATIC);
        sqlite3_bind_int(insert_, 5, track_delivery_ ? 0 : 1);
        if (sqlite3_step(insert_) != SQLITE_DONE)
            return false;
    }
    Counts::value_type& device = *counts_.try_emplace(op.data_id).first;
    DeviceRows& d = device.second;
    d.last_id = op.id;
    if (!d.dirty) {
        d.dirty = true;
        dirty_.push_back(&device);
    }
    // A step past the bound starts the device's prune.
    if (++d.rows >= static_cast<long long>(max_rows_) + PruneStep(max_rows_) && !d.over) {
        d.over = true;
        over_.push_back(&device); // map nodes stay put: no second lookup
    }
    return true;
}

// The counts of the devices the batch inserted for, after their prunes.
bool HistoryStore::WriteCounts()
{
    for (Counts::value_type* device : dirty_) {
        DeviceRows& d = device->second;
        d.dirty = false;
        StmtReset r{count_};
        sqlite3_bind_int64(count_, 1, device->first);
        sqlite3_bind_int64(count_, 2, d.rows);
        sqlite3_bind_int64(count_, 3, d.last_id);
        if (sqlite3_step(count_) != SQLITE_DONE)
            return false; // the rollback reloads every count, the flags too
    }
    dirty_.clear();
    return true;
}

// Drops the rows beyond the bound of every device the batch brought a step past it.
bool HistoryStore::PruneOver(std::vector<Pruned>* pruned)
{
    for (Counts::value_type* device : over_) {
        DeviceRows& d = device->second;
        if (!PruneOldest(device->first, d.rows - max_rows_, pruned))
            return false;
        d.rows = max_rows_;
        d.over = false;
    }
    over_.clear();
    return true;
}

// Drops the device's `excess` oldest rows: found through the (data_id, id)
// index, so the cost does not grow with the bound.
bool HistoryStore::PruneOldest(uint32_t data_id, long long excess, std::vector<Pruned>* pruned)
{
    int64_t last = 0;
    uint64_t undelivered = 0;
    {
        StmtReset r{oldest_};
        sqlite3_bind_int64(oldest_, 1, data_id);
        sqlite3_bind_int64(oldest_, 2, excess);
        int rc;
        while ((rc = sqlite3_step(oldest_)) == SQLITE_ROW) {
            last = sqlite3_column_int64(oldest_, 0);
            if (sqlite3_column_int(oldest_, 1) == 0)
                ++undelivered;
        }
        if (rc != SQLITE_DONE)
            return false;
    }
    StmtReset r{prune_};
    sqlite3_bind_int64(prune_, 1, data_id);
    sqlite3_bind_int64(prune_, 2, last);
    if (sqlite3_step(prune_) != SQLITE_DONE)
        return false;
    if (track_delivery_ && undelivered > 0) {
        if (!pruned->empty() && pruned->back().data_id == data_id)
            pruned->back().count += undelivered;
        else
            pruned->push_back({data_id, undelivered});
    }
    return true;
}

bool HistoryStore::WriteMark(const Op& op)
{
    StmtReset r{mark_};
    sqlite3_bind_int64(mark_, 1, op.id);
    sqlite3_bind_int64(mark_, 2, op.last_id);
    return sqlite3_step(mark_) == SQLITE_DONE;
}

int64_t HistoryStore::NextId() const
{
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return next_id_;
}

bool HistoryStore::Undelivered(int64_t after_id, size_t limit, std::vector<HistoryRow>* rows,
                               std::string* error)
{
    rows->clear();
    {
        std::unique_lock<std::mutex> queue(queue_mutex_);
        WaitQueued(queue);
    }
    std::lock_guard<std::mutex> lock(db_mutex_);
    if (!db_) {
        set_error(error, "history is closed");
        return false;
    }
    StmtReset r{undelivered_};
    sqlite3_bind_int64(undelivered_, 1, after_id);
    sqlite3_bind_int64(undelivered_, 2, static_cast<sqlite3_int64>(limit));
    int rc;
    while ((rc = sqlite3_step(undelivered_)) == SQLITE_ROW) {
        HistoryRow row;
        row.id = sqlite3_column_int64(undelivered_, 0);
        row.data_id = static_cast<uint32_t>(sqlite3_column_int64(undelivered_, 1));
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(undelivered_, 2));
        const int n = sqlite3_column_bytes(undelivered_, 2);
        row.record.assign(p, p + (p ? n : 0));
        rows->push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
        set_error(error, sqlite3_errmsg(db_));
        return false;
    }
    return true;
}

bool HistoryStore::Latest(uint32_t data_id, std::vector<unsigned char>* record, std::string* error,
                          int64_t* id)
{
    if (error)
        error->clear();
    {
        std::unique_lock<std::mutex> queue(queue_mutex_);
        WaitQueued(queue);
    }
    std::lock_guard<std::mutex> lock(db_mutex_);
    if (!db_) {
        set_error(error, "history is closed");
        return false;
    }
    StmtReset r{latest_};
    sqlite3_bind_int64(latest_, 1, data_id);
    const int rc = sqlite3_step(latest_);
    if (rc == SQLITE_DONE)
        return false;
    if (rc != SQLITE_ROW) {
        set_error(error, sqlite3_errmsg(db_));
        return false;
    }
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(latest_, 0));
    const int n = sqlite3_column_bytes(latest_, 0);
    record->assign(p, p + (p ? n : 0));
    if (id)
        *id = sqlite3_column_int64(latest_, 1);
    return true;
}

long long HistoryStore::Count(uint32_t data_id)
{
    {
        std::unique_lock<std::mutex> queue(queue_mutex_);
        WaitQueued(queue);
    }
    std::lock_guard<std::mutex> lock(db_mutex_);
    if (!db_)
        return -1;
    const auto it = counts_.find(data_id);
    return it == counts_.end() ? 0 : it->second.rows;
}

} // namespace gateway
