#include "gateway/history/HistoryStore.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <sqlite3.h>

#include "gateway/ThreadName.h"

namespace gateway {

namespace {

constexpr int kBusyTimeoutMs = 2000;
constexpr int kMinLogKb = 64;
// Prunes for room, each followed by another try, in one turn at most.
constexpr int kRoomRounds = 4;

// The tables in the given schema ("main." or an attached one).
std::string history_tables(const char* schema)
{
    return std::string("CREATE TABLE IF NOT EXISTS ") + schema +
           "history ("
           " id INTEGER PRIMARY KEY," // the store gives the ids
           " data_id INTEGER NOT NULL,"
           " time_ms INTEGER NOT NULL,"
           " record BLOB NOT NULL,"
           " delivered INTEGER NOT NULL DEFAULT 1);"
           // Rows per device and the device's newest row, kept in the
           // transaction of every batch: an opening reads them instead of
           // counting every row.
           "CREATE TABLE IF NOT EXISTS " +
           schema +
           "history_count ("
           " data_id INTEGER PRIMARY KEY,"
           " rows INTEGER NOT NULL,"
           " last_id INTEGER NOT NULL);";
}
const char* const kDeviceIndex = "CREATE INDEX IF NOT EXISTS history_device ON history (data_id, id);";
// The counts from the rows themselves, for files without the table or with
// rows it does not know: one pass over the index.
std::string recount(const char* schema)
{
    return std::string("DELETE FROM ") + schema + "history_count;INSERT INTO " + schema +
           "history_count (data_id, rows, last_id) SELECT data_id, count(*), max(id) FROM " +
           schema + "history GROUP BY data_id;";
}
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

// Errors of one record, not of the file: that record is dropped, the rest
// of its batch tried again.
bool refused(int code)
{
    return code == SQLITE_CONSTRAINT || code == SQLITE_MISMATCH || code == SQLITE_TOOBIG ||
           code == SQLITE_RANGE;
}

std::string parent_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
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

void HistoryStore::LimitLog(int kb) { log_kb_ = std::max(kMinLogKb, kb); }

void HistoryStore::HoldAtMost(size_t records) { max_held_ = std::max<size_t>(1, records); }

const char* HistoryStore::StateName(State state)
{
    switch (state) {
    case State::kFull:
        return "full";
    case State::kFailing:
        return "failing";
    case State::kOk:
        break;
    }
    return "ok";
}

std::string HistoryStore::StatusWords(const std::string& state, const std::string& error,
                                      uint64_t held)
{
    if (state == StateName(State::kOk) && held == 0)
        return "";
    std::string text = "history " + state;
    if (!error.empty())
        text += ": " + error;
    if (held > 0)
        text += "; " + std::to_string(held) + " records wait in memory";
    return text;
}

HistoryStore::FileId HistoryStore::IdOf(const std::string& path)
{
    struct stat st {};
    FileId id;
    if (::stat(path.c_str(), &st) == 0) {
        id.known = true;
        id.dev = static_cast<uint64_t>(st.st_dev);
        id.ino = static_cast<uint64_t>(st.st_ino);
    }
    return id;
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
    // A log reset after a checkpoint is cut back to its bound.
    const std::string log_limit =
        "PRAGMA journal_size_limit=" + std::to_string(static_cast<long long>(log_kb_) * 1024) + ";";
    bool ok = Exec("PRAGMA journal_mode=WAL;", &why) && Exec("PRAGMA synchronous=NORMAL;", &why) &&
              Exec(log_limit.c_str(), &why) && Exec(history_tables("main.").c_str(), &why) &&
              Exec(kDeviceIndex, &why);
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
         Prepare("PRAGMA freelist_count", &freelist_, &why) && LoadState(&why);
    if (!ok) {
        set_error(error, "history " + path + ": " + why);
        Finalize(false);
        return false;
    }
    path_ = path;
    dir_ = parent_of(path);
    KnowFiles();
    return true;
}

// The file, its log and its index as they are now at the path, and the log's
// bound in pages of this file.
void HistoryStore::KnowFiles()
{
    file_ = IdOf(path_);
    wal_ = IdOf(path_ + "-wal");
    shm_ = IdOf(path_ + "-shm");
    next_file_check_ = Clock::now() + kFileCheckEvery;
    sqlite3_stmt* st = nullptr;
    int page = 4096;
    if (sqlite3_prepare_v2(db_, "PRAGMA page_size", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        page = std::max(512, sqlite3_column_int(st, 0));
    sqlite3_finalize(st);
    page_size_ = page;
    checkpoint_pages_ = std::max(1, static_cast<int>(static_cast<long long>(log_kb_) * 1024 / page));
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
    touched_.clear();
    rows_ = 0;
    int64_t newest = 0;
    int64_t known = 0;
    if (!QueryInt("SELECT coalesce(max(id), 0) FROM history", &newest, error) ||
        !QueryInt("SELECT coalesce(max(last_id), 0) FROM history_count", &known, error))
        return false;
    if (newest != known) {
        const std::string again = "BEGIN IMMEDIATE;" + recount("main.") + "COMMIT;";
        if (!Exec(again.c_str(), error)) {
            Exec("ROLLBACK", nullptr);
            return false;
        }
    }
    sqlite3_stmt* st = nullptr;
    if (!Prepare("SELECT data_id, rows, last_id FROM history_count", &st, error))
        return false;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        DeviceRows& d = counts_[static_cast<uint32_t>(sqlite3_column_int64(st, 0))];
        d.rows = sqlite3_column_int64(st, 1);
        d.last_id = sqlite3_column_int64(st, 2);
        rows_ += d.rows;
    }
    sqlite3_finalize(st);
    PublishRows();
    if (rc != SQLITE_DONE) {
        set_error(error, sqlite3_errmsg(db_));
        return false;
    }
    return true;
}

// Rows per device and the next row id, at open (also of a new file at the path).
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
    last_committed_id_ = last;
    carry_from_ = last + 1;
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // Ids given by this store stay given, also into a new file at the path.
    next_id_ = std::max(next_id_, last + 1);
    return true;
}

bool HistoryStore::Open(const std::string& path, int max_rows, std::string* error)
{
    Close();
    {
        std::lock_guard<std::mutex> lock(db_mutex_);
        max_rows_ = max_rows < 1 ? 1 : max_rows;
        held_.clear();
        state_ = reported_ = State::kOk;
        reported_holding_ = false;
        state_error_.clear();
        dropped_ = dropped_total_ = pruned_ = pruned_total_ = 0;
        retry_due_ = Clock::time_point::max();
        {
            std::lock_guard<std::mutex> queue(queue_mutex_);
            next_id_ = 1;
        }
        if (!OpenDb(path, error))
            return false;
    }
    std::lock_guard<std::mutex> lock(queue_mutex_);
    open_ = true;
    open_id_ = ++g_opens;
    stop_ = false;
    write_error_.clear();
    writer_only_ = false;
    retry_at_ = Clock::time_point::max();
    stats_ = {};
    inserts_total_ = 0;
    failed_batches_ = 0;
    writer_ = std::thread([this] { WriterLoop(); });
    return true;
}

// Without a checkpoint for a file gone from its path: nothing would read it.
void HistoryStore::Finalize(bool checkpoint)
{
    for (sqlite3_stmt** s : {&begin_, &commit_, &rollback_, &insert_, &oldest_, &prune_, &mark_,
                             &latest_, &undelivered_, &count_, &freelist_}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    if (db_) {
        if (checkpoint)
            sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }
    counts_.clear();
    over_.clear();
    touched_.clear();
    rows_ = 0;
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
    Turn last, given_up;
    {
        std::lock_guard<std::mutex> lock(db_mutex_);
        pruned_undelivered_.clear();
        if (db_ && !held_.empty()) {
            retry_due_ = Clock::time_point::min(); // a last try
            std::vector<Op> none;
            Store(none, true, &last);
        }
        if (!held_.empty()) {
            // What still cannot be stored is given up, and counted.
            uint64_t records = 0;
            for (const Op& op : held_)
                records += op.mark ? 0 : 1;
            dropped_ += records;
            dropped_total_ += records;
            held_.clear();
        }
        if (dropped_ > 0 || pruned_ > 0) // counts not told yet
            Conclude(Clock::now(), &given_up, true);
        Finalize();
    }
    Report(last);
    Report(given_up);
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
// ends the run: the writer waits until woken (or until a held batch is due
// again) and the first record after the quiet spell, which wakes it, is
// committed at once.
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
    // retry_at_ may come closer while waiting (a batch a thread in its idle
    // time could not commit).
    const auto woken = [&] { return stop_ || !pending_.empty() || Clock::now() >= retry_at_; };
    while (!woken()) {
        if (retry_at_ == Clock::time_point::max())
            queue_cv_.wait(lock);
        else
            queue_cv_.wait_until(lock, retry_at_);
    }
    idle_ = false;
    ++stats_.wakeups;
    if (pending_.empty())
        return false; // a held batch is due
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
            if (pending_.empty() && stop_)
                return; // stopped and drained; Close tries what is held once more
            if (pending_.empty() && Clock::now() < retry_at_)
                continue;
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
// writer sleeps, the log needs no checkpoint and nothing is held, unless the
// thread's next work comes inside the commit window (they wait for it then);
// handed to the writer otherwise.
HistoryStore::IdleTake HistoryStore::TakeIdleBatch(std::chrono::steady_clock::time_point wake,
                                                   uint64_t* end_seq)
{
    bool hand_off;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (!std::exchange(deferred_, false) || pending_.empty())
            return IdleTake::kNone; // the writer or another thread took them
        const bool quiet = wake - std::chrono::steady_clock::now() >= kIdleCommitMargin;
        if (quiet && idle_ && !in_flight_ && !writer_only_ &&
            wal_pages_.load() < checkpoint_pages_.load()) {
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

// The row ids the committed ops insert, as runs of consecutive ids (ids
// only grow within ops; a record refused from among them splits a run).
template <class Ops>
void add_runs(const Ops& ops, std::vector<std::pair<int64_t, int64_t>>* runs)
{
    for (const auto& op : ops) {
        if (op.mark)
            continue;
        if (!runs->empty() && runs->back().second + 1 == op.id)
            runs->back().second = op.id;
        else
            runs->emplace_back(op.id, op.id);
    }
}

} // namespace

// Writes one batch taken from the queue and marks it done; on the writer,
// or on a thread in its idle time (one batch at a time either way).
void HistoryStore::CommitBatch(std::vector<Op>& batch, uint64_t end_seq, bool by_writer)
{
    Turn turn;
    pruned_undelivered_.clear();
    {
        std::lock_guard<std::mutex> lock(db_mutex_);
        CheckFile(&turn);
        Store(batch, by_writer, &turn);
    }
    batch.clear(); // keeps its capacity for the next swap
    const auto committed = std::chrono::steady_clock::now();
    // Reported before the batch counts as done: a Flush that returns
    // has seen its batches' reports.
    Report(turn);
    bool wake;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        last_commit_ = committed;
        done_seq_ = end_seq;
        if (done_seq_ == queued_seq_)
            flush_wanted_ = false; // every reader is served: the next batch has its window
        ++(by_writer ? stats_.commits : stats_.idle_commits);
        in_flight_ = false;
        if (!turn.refused.empty())
            write_error_ = turn.refused.back();
        if (!turn.held_error.empty())
            write_error_ = turn.held_error;
        writer_only_ = turn.writer_only;
        retry_at_ = turn.retry_at;
        // A batch held by a thread in its idle time: the writer tries it again.
        wake = !by_writer && turn.writer_only && std::exchange(idle_, false);
    }
    done_cv_.notify_all();
    if (wake)
        queue_cv_.notify_one();
}

void HistoryStore::Report(const Turn& turn)
{
    if (on_write_error)
        for (const std::string& why : turn.refused)
            on_write_error(why);
    if (on_stored)
        for (const auto& run : turn.stored)
            on_stored(run.first, run.second);
    if (on_pruned_undelivered)
        for (const Pruned& p : pruned_undelivered_)
            on_pruned_undelivered(p.data_id, p.count);
    pruned_undelivered_.clear();
    if (turn.report && on_condition)
        on_condition(turn.condition);
}

// After every commit, in place of SQLite's own auto-checkpoint: the same
// passive checkpoint, but only on the writer. A checkpoint syncs the file,
// and a thread committing in its idle time must not wait for the disk.
int HistoryStore::OnWalCommit(void* store, sqlite3* db, const char* name, int pages)
{
    auto* self = static_cast<HistoryStore*>(store);
    if (pages >= self->checkpoint_pages_.load() && t_writer_of == self) {
        int log = 0, done = 0;
        if (sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &log, &done) ==
                SQLITE_OK &&
            done == log)
            pages = 0; // the next commit starts the log over
    }
    self->wal_pages_ = pages;
    return SQLITE_OK;
}

// Writes the batch after what earlier turns held. What cannot be committed
// is held (bounded) and tried again by the writer: at once when a thread in
// its idle time failed, else every kRetryEvery. On a full disk the writer
// makes room first.
void HistoryStore::Store(std::vector<Op>& batch, bool by_writer, Turn* turn)
{
    const auto now = Clock::now();
    for (const Op& op : batch)
        unseen_bytes_ += op.len;
    LookAtSpace(now);
    std::vector<Op>* ops = &batch;
    if (!held_.empty() || !db_) {
        Hold(batch);
        ops = &held_;
    }
    Attempt a;
    std::string why;
    if (ops == &held_ && now < retry_due_) {
        a = {false, 0, state_error_}; // not due yet: held as it is
    } else if (!db_ && !OpenDb(path_, &why)) {
        a = {false, SQLITE_CANTOPEN, why}; // the new file at the path, once more
    } else if (!ops->empty()) {
        if (state_ == State::kFull && by_writer)
            KeepRoomFor(*ops);
        a = WriteOps(*ops, turn);
    }
    if (!a.ok && ops != &held_)
        Hold(batch);
    if (!a.ok && a.code == SQLITE_FULL && by_writer)
        a = MakeRoom(a, turn);
    if (a.ok) {
        held_.clear();
        if (state_ == State::kFailing)
            state_ = State::kOk;
        retry_due_ = state_ == State::kFull ? now + kRetryEvery : Clock::time_point::max();
    } else {
        if (a.code != 0) { // a try that failed, not one put off
            state_ = a.code == SQLITE_FULL ? State::kFull : State::kFailing;
            state_error_ = a.error;
            retry_due_ = by_writer ? now + kRetryEvery : now;
        }
        turn->held_error = "history holds " + std::to_string(held_.size()) +
                           " writes it could not commit: " + state_error_;
    }
    Conclude(now, turn);
}

// Every kSpaceCheckEvery, or sooner after a quarter of a log's worth of
// records: less room than two logs counts as a full disk before any commit
// fails for it, so the log's checkpoint still fits; room for three ends it.
void HistoryStore::LookAtSpace(Clock::time_point now)
{
    const auto log_bytes = static_cast<unsigned long long>(log_kb_) * 1024ULL;
    if (!db_ || (now < next_space_check_ && unseen_bytes_ < log_bytes / 4))
        return;
    next_space_check_ = now + kSpaceCheckEvery;
    unseen_bytes_ = 0;
    struct statvfs fs {};
    if (::statvfs(dir_.c_str(), &fs) != 0)
        return;
    const auto free_bytes =
        static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_frsize);
    if (state_ == State::kOk && free_bytes < 2 * log_bytes) {
        state_ = State::kFull;
        state_error_ = "less than " + std::to_string(2 * log_kb_) + " KB free on " + dir_;
    } else if (state_ == State::kFull && free_bytes >= 3 * log_bytes) {
        state_ = State::kOk;
    }
}

// On a full disk the file does not grow: a batch goes into pages that
// prunes freed, and the log is cut after each of them.
void HistoryStore::KeepRoomFor(const std::vector<Op>& ops)
{
    constexpr long long kRowOverhead = 32; // row and index entry beside the record
    long long bytes = 0;
    for (const Op& op : ops)
        bytes += op.mark ? 0 : static_cast<long long>(op.len) + kRowOverhead;
    const long long pages = 2 + 2 * bytes / page_size_; // the table's and the index's
    for (int round = 0; round < kRoomRounds && FreePages() < pages && PruneForRoom(); ++round)
        TruncateLog();
}

long long HistoryStore::FreePages()
{
    StmtReset r{freelist_};
    return sqlite3_step(freelist_) == SQLITE_ROW ? sqlite3_column_int64(freelist_, 0) : 0;
}

// After a commit failed on a full disk: the log checkpointed and cut to
// nothing, then, while that is not room enough, a share of each device's
// oldest rows pruned.
HistoryStore::Attempt HistoryStore::MakeRoom(const Attempt& failed, Turn* turn)
{
    state_ = State::kFull;
    state_error_ = failed.error;
    Attempt a = failed;
    for (int round = 0; round < kRoomRounds && !a.ok && a.code == SQLITE_FULL; ++round) {
        TruncateLog();
        a = WriteOps(held_, turn);
        if (a.ok || a.code != SQLITE_FULL || !PruneForRoom())
            break;
        TruncateLog();
        a = WriteOps(held_, turn);
    }
    return a;
}

// Appends the batch to what is held; past the bound the oldest go first.
void HistoryStore::Hold(std::vector<Op>& batch)
{
    held_.insert(held_.end(), std::make_move_iterator(batch.begin()),
                 std::make_move_iterator(batch.end()));
    if (held_.size() <= max_held_)
        return;
    const auto excess = static_cast<std::ptrdiff_t>(held_.size() - max_held_);
    uint64_t records = 0;
    for (auto it = held_.begin(); it != held_.begin() + excess; ++it)
        records += it->mark ? 0 : 1; // a mark given up: the row is sent again
    held_.erase(held_.begin(), held_.begin() + excess);
    dropped_ += records;
    dropped_total_ += records;
}

// What the turn leaves: a report when the state changed or records began or
// ended waiting in memory, or a new file was opened; else for counts at most
// every kReportEvery (force: now). And who commits next, and when the
// writer looks again without work.
void HistoryStore::Conclude(Clock::time_point now, Turn* turn, bool force)
{
    const bool holding = !held_.empty();
    turn->writer_only = holding || state_ != State::kOk;
    turn->retry_at = retry_due_;
    const bool changed = state_ != reported_ || holding != reported_holding_;
    const bool counts = dropped_ > 0 || pruned_ > 0;
    if (!(changed || turn->condition.replaced || force ||
          (counts && now - last_report_ >= kReportEvery)))
        return;
    Condition& c = turn->condition;
    c.state = state_;
    c.changed = changed;
    c.error = state_ == State::kOk ? std::string() : state_error_;
    c.held = 0;
    for (const Op& op : held_)
        c.held += op.mark ? 0 : 1;
    c.dropped = std::exchange(dropped_, 0);
    c.pruned = std::exchange(pruned_, 0);
    c.dropped_total = dropped_total_;
    c.pruned_total = pruned_total_;
    turn->report = true;
    reported_ = state_;
    reported_holding_ = holding;
    last_report_ = now;
}

// One transaction of ops; a record the file refuses (a constraint) is
// dropped and reported, and the rest tried again. The inserts of a commit
// go to the turn's stored runs.
HistoryStore::Attempt HistoryStore::WriteOps(std::vector<Op>& ops, Turn* turn)
{
    for (;;) {
        const size_t pruned_before = pruned_undelivered_.size();
        size_t failed_at = ops.size();
        Attempt a = TryOps(ops, &failed_at);
        if (a.ok) {
            add_runs(ops, &turn->stored); // reported as stored only now
            if (state_ == State::kFull && t_writer_of == this)
                TruncateLog(); // the room it held is the disk's again
            return a;
        }
        pruned_undelivered_.resize(pruned_before, Pruned{0, 0});
        if (failed_at == ops.size() || !refused(a.code))
            return a;
        turn->refused.push_back(a.error);
        ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(failed_at));
    }
}

HistoryStore::Attempt HistoryStore::TryOps(const std::vector<Op>& ops, size_t* failed_at)
{
    if (!Step(begin_))
        return Failed();
    ++txn_;
    int64_t last_id = last_committed_id_;
    bool ok = true;
    uint64_t inserts = 0;
    for (size_t i = 0; ok && i < ops.size(); ++i) {
        const Op& op = ops[i];
        ok = op.mark ? WriteMark(op) : WriteInsert(op);
        if (!ok) {
            *failed_at = i;
        } else if (!op.mark) {
            last_id = op.id; // ids of inserts only grow within ops
            ++inserts;
        }
    }
    ok = ok && PruneOver(&pruned_undelivered_) && WriteCounts() && Step(commit_);
    if (ok) {
        touched_.clear();
        last_committed_id_ = last_id;
        inserts_total_ += inserts;
        PublishRows();
        return {};
    }
    return Failed();
}

// The failure of the open transaction, rolled back; the row counts it
// changed come back.
HistoryStore::Attempt HistoryStore::Failed()
{
    Attempt a{false, sqlite3_extended_errcode(db_) & 0xff, sqlite3_errmsg(db_)};
    if (!sqlite3_get_autocommit(db_))
        Step(rollback_);
    RestoreCounts();
    ++failed_batches_;
    return a;
}

// The rows held, for readers on other threads: the running total as it
// stands after a commit (a rollback brings it back to the last one).
void HistoryStore::PublishRows() { rows_total_.store(rows_, std::memory_order_relaxed); }

// Before a transaction first changes the device's count: what a rollback
// brings back, and a row of history_count to write before the commit.
void HistoryStore::Touch(Counts::value_type& device)
{
    DeviceRows& d = device.second;
    if (d.txn == txn_)
        return;
    d.txn = txn_;
    d.rows_before = d.rows;
    d.last_id_before = d.last_id;
    touched_.push_back(&device);
}

void HistoryStore::RestoreCounts()
{
    for (Counts::value_type* device : touched_) {
        DeviceRows& d = device->second;
        rows_ -= d.rows - d.rows_before;
        d.rows = d.rows_before;
        d.last_id = d.last_id_before;
        d.over = false;
    }
    touched_.clear();
    for (Counts::value_type* device : over_)
        device->second.over = false;
    over_.clear();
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
    Touch(device);
    d.last_id = op.id;
    ++rows_;
    // A step past the bound starts the device's prune.
    if (++d.rows >= static_cast<long long>(max_rows_) + PruneStep(max_rows_) && !d.over) {
        d.over = true;
        over_.push_back(&device); // map nodes stay put: no second lookup
    }
    return true;
}

// The counts of the devices the transaction changed, after their prunes,
// in the same transaction; touched_ stays for a rollback until it commits.
bool HistoryStore::WriteCounts()
{
    for (const Counts::value_type* device : touched_) {
        const DeviceRows& d = device->second;
        StmtReset r{count_};
        sqlite3_bind_int64(count_, 1, device->first);
        sqlite3_bind_int64(count_, 2, d.rows);
        sqlite3_bind_int64(count_, 3, d.last_id);
        if (sqlite3_step(count_) != SQLITE_DONE)
            return false;
    }
    return true;
}

// Drops the rows beyond the bound of every device the batch brought a step past it.
bool HistoryStore::PruneOver(std::vector<Pruned>* pruned)
{
    for (Counts::value_type* device : over_) {
        DeviceRows& d = device->second;
        if (!PruneOldest(device->first, d.rows - max_rows_, pruned))
            return false;
        rows_ -= d.rows - max_rows_;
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
    if (track_delivery_ && undelivered > 0)
        pruned->push_back({data_id, undelivered});
    return true;
}

// Room on a full disk: each device keeps its newest rows and loses a
// kRoomShare of the oldest, in one transaction whose pages the next
// commits reuse. False when it could not be written or there was nothing
// left to prune.
bool HistoryStore::PruneForRoom()
{
    if (!Step(begin_)) {
        Failed();
        return false;
    }
    ++txn_;
    uint64_t rows = 0;
    for (Counts::value_type& device : counts_) {
        DeviceRows& d = device.second;
        if (d.rows <= 1)
            continue;
        const long long excess = std::max(1LL, d.rows / kRoomShare);
        Touch(device);
        if (!PruneOldest(device.first, excess, &pruned_undelivered_)) {
            Failed();
            return false;
        }
        d.rows -= excess;
        rows_ -= excess;
        rows += static_cast<uint64_t>(excess);
    }
    if (rows == 0) { // nothing to prune: no failure either
        Step(rollback_);
        touched_.clear();
        return false;
    }
    if (!WriteCounts() || !Step(commit_)) {
        Failed();
        return false;
    }
    touched_.clear();
    pruned_ += rows;
    pruned_total_ += rows;
    PublishRows();
    return true;
}

bool HistoryStore::WriteMark(const Op& op)
{
    StmtReset r{mark_};
    sqlite3_bind_int64(mark_, 1, op.id);
    sqlite3_bind_int64(mark_, 2, op.last_id);
    return sqlite3_step(mark_) == SQLITE_DONE;
}

// The log copied into the file and cut to nothing: on a full disk the room
// it held is what the next commit needs.
void HistoryStore::TruncateLog()
{
    int log = 0, done = 0;
    if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done) ==
        SQLITE_OK)
        wal_pages_ = 0;
}

// Every kFileCheckEvery: is the open file still the one at the path? A file
// deleted (or replaced) while open would take every later row with it.
void HistoryStore::CheckFile(Turn* turn)
{
    const auto now = Clock::now();
    if (!db_ || now < next_file_check_)
        return;
    next_file_check_ = now + kFileCheckEvery;
    if (IdOf(path_) == file_) {
        carry_from_ = last_committed_id_ + 1; // rows up to here are in the file at the path
        return;
    }
    ReopenReplaced(turn);
}

// A new file at the path, holding the rows the broker still waits for and
// those committed since the file was last seen at its path; later rows go
// there. The open file's own log and index at the path go first, so that no
// file there takes them for its own.
void HistoryStore::ReopenReplaced(Turn* turn)
{
    if (IdOf(path_ + "-wal") == wal_)
        ::unlink((path_ + "-wal").c_str());
    if (IdOf(path_ + "-shm") == shm_)
        ::unlink((path_ + "-shm").c_str());
    uint64_t carried = 0;
    std::string why;
    if (!CarryRows(&carried, &why)) {
        // The path cannot take a file now (its folder went too): the open
        // file goes on, and the next look tries again. Told once.
        if (!std::exchange(replace_failed_, true))
            turn->refused.push_back("history " + path_ + " is gone and cannot be made again: " +
                                    why);
        return;
    }
    replace_failed_ = false;
    Finalize(false);
    std::string error;
    if (!OpenDb(path_, &error)) {
        state_ = State::kFailing;
        state_error_ = error;
        retry_due_ = Clock::now() + kRetryEvery;
    }
    turn->condition.replaced = true;
    turn->condition.carried = carried;
}

bool HistoryStore::CarryRows(uint64_t* carried, std::string* error)
{
    sqlite3_stmt* st = nullptr;
    if (!Prepare("ATTACH DATABASE ?1 AS fresh", &st, error))
        return false;
    sqlite3_bind_text(st, 1, path_.c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        set_error(error, sqlite3_errmsg(db_));
        return false;
    }
    bool ok = Exec(history_tables("fresh.").c_str(), error) &&
              Prepare("INSERT OR IGNORE INTO fresh.history (id, data_id, time_ms, record, delivered)"
                      " SELECT id, data_id, time_ms, record, delivered FROM main.history"
                      " WHERE delivered = 0 OR id >= ?1",
                      &st, error);
    if (ok) {
        sqlite3_bind_int64(st, 1, carry_from_);
        ok = sqlite3_step(st) == SQLITE_DONE;
        if (!ok)
            set_error(error, sqlite3_errmsg(db_));
        *carried = static_cast<uint64_t>(sqlite3_changes(db_));
    }
    sqlite3_finalize(st);
    // The new file's counts from its rows, those carried and any it had: an
    // opening of it reads them as they are. (Each statement is atomic; a
    // table left empty is counted again at the opening.)
    ok = ok && Exec(recount("fresh.").c_str(), error);
    std::string ignored;
    Exec("DETACH DATABASE fresh", &ignored);
    return ok;
}

int64_t HistoryStore::NextId() const
{
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return next_id_;
}

// Every reading call: the writes queued before it done, then the database
// locked; not locked, with the error, when the history is closed.
std::unique_lock<std::mutex> HistoryStore::LockForReading(std::string* error)
{
    {
        std::unique_lock<std::mutex> queue(queue_mutex_);
        WaitQueued(queue);
    }
    std::unique_lock<std::mutex> lock(db_mutex_);
    if (!db_) {
        lock.unlock();
        set_error(error, "history is closed");
    }
    return lock;
}

bool HistoryStore::Undelivered(int64_t after_id, size_t limit, std::vector<HistoryRow>* rows,
                               std::string* error)
{
    rows->clear();
    const auto lock = LockForReading(error);
    if (!lock)
        return false;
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
    const auto lock = LockForReading(error);
    if (!lock)
        return false;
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
    const auto lock = LockForReading(nullptr);
    if (!lock)
        return -1;
    const auto it = counts_.find(data_id);
    return it == counts_.end() ? 0 : it->second.rows;
}

HistoryStore::Totals HistoryStore::Figures() const
{
    Totals t;
    t.rows = rows_total_.load(std::memory_order_relaxed);
    t.inserts = inserts_total_.load(std::memory_order_relaxed);
    t.failed_batches = failed_batches_.load(std::memory_order_relaxed);
    return t;
}

} // namespace gateway
