#pragma once

// The device history: every record a device stores, in one SQLite file
// (write-ahead log), newest rows kept up to a bound per device.
//
// Inserts only queue the record: a writer thread of the store commits the
// queue in batched transactions, so a serial line never waits for the disk.
// While records keep coming it commits at most once per commit window (a
// setting, 1 s by default) and wakes once per commit (Insert does not wake
// it then); a record after a quiet spell goes at once, or, from a thread
// that commits in its idle time (a port worker, see CommitIdle), when that
// thread goes quiet past the window.
// Every reading call first waits for the writes queued before it. Pruning
// keeps a count of rows per device, so an insert costs the same at any
// bound; a device's excess rows go in steps (PruneStep), one statement each.
// The counts are kept in the file too, so an opening reads one row per
// device, not every row.
// A crash of the process loses nothing that was committed.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace gateway {

constexpr int kDefaultHistoryRows = 10000; // rows kept per device
constexpr int kMaxRecordBytes = 1024;      // larger blobs are refused

struct HistoryRow {
    int64_t id = 0;
    uint32_t data_id = 0;
    std::vector<unsigned char> record;
    bool delivered = false;
};

class HistoryStore {
public:
    // A device's rows are pruned back to the bound once they pass it by a
    // step: one contiguous delete per step instead of one per batch, which
    // dirties far fewer pages. Bounds below 200 stay exact.
    static constexpr int kMaxPruneStep = 64;
    static constexpr int PruneStep(int max_rows)
    {
        return std::max(1, std::min(kMaxPruneStep, max_rows / 100));
    }

    HistoryStore() = default;
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Before Open: record deliveries and count rows pruned undelivered.
    // Without it every row is stored as delivered.
    void TrackDelivery(bool on);
    // Before Open: called on the writer thread when rows are pruned before
    // they were delivered (only with TrackDelivery).
    std::function<void(uint32_t data_id, uint64_t count)> on_pruned_undelivered;
    // Before Open: called on the writer thread when a batch could not be
    // committed; its records are lost.
    std::function<void(const std::string& error)> on_write_error;
    // Before Open: called with the first and last row id of each batch of
    // records once it is committed (a crash of the process no longer loses
    // them), on the thread that committed it.
    std::function<void(int64_t first_id, int64_t last_id)> on_stored;
    // All three run before Flush and the reading calls see their batch as
    // done, so they must not call the store.

    // Before Open: while records keep coming, one commit per window at
    // most; a record waits for its commit up to that long. 0 commits what
    // is queued whenever the writer wakes.
    void SetCommitWindow(std::chrono::milliseconds window);

    // Opens or creates the file; max_rows >= 1 rows are kept per device,
    // up to PruneStep(max_rows) - 1 more between prunes.
    bool Open(const std::string& path, int max_rows, std::string* error);
    // Commits the queue, checkpoints the log into the database file and
    // closes it.
    void Close();
    bool IsOpen() const;

    // Queues one record; the writer stores it and drops the device's rows
    // beyond the bound. Returns the record's row id (ids only grow), or -1.
    // Safe from any thread.
    int64_t Insert(uint32_t data_id, const unsigned char* data, unsigned int len,
                   std::string* error);
    // On a thread that inserts and then waits for its next piece of work
    // (a port worker between polls): called after each piece of work with the
    // time of the next one. Its first call makes the thread one whose records,
    // inserted while the writer sleeps, wait for this call instead of waking
    // the writer. They are committed here when the thread is quiet for at
    // least kIdleCommitMargin, and handed to the writer otherwise: an idle
    // port stores its poll without waking another thread, a busy line never
    // waits for the disk. A quiet thread whose next work comes before the
    // commit window ends keeps its records for that work's, so they share
    // one commit. The log's checkpoints stay on the writer.
    void CommitIdle(std::chrono::steady_clock::time_point wake);
    // Marks rows as delivered (queued like the inserts); a run of
    // consecutive ids is one statement.
    void MarkDelivered(const std::vector<int64_t>& ids);
    // Waits until everything queued so far is written; false with the
    // writer's last error when a batch failed since the last call.
    bool Flush(std::string* error);

    // The row id the next Insert gives (after Open).
    int64_t NextId() const;
    // Undelivered rows with id > after_id, oldest first, at most limit.
    bool Undelivered(int64_t after_id, size_t limit, std::vector<HistoryRow>* rows,
                     std::string* error);
    // The newest record of the device (and its row id); false with an empty
    // error when none.
    bool Latest(uint32_t data_id, std::vector<unsigned char>* record, std::string* error,
                int64_t* id = nullptr);
    // Rows held for the device, as in the file (a step may lie above the
    // bound), -1 when closed.
    long long Count(uint32_t data_id);

    // The commit window without SetCommitWindow: at the 43 polls a second
    // of a 9600 baud line some 40 records share a commit.
    static constexpr std::chrono::milliseconds kDefaultCommitWindow{1000};
    // The most records of one commit, whatever the window.
    static constexpr size_t kMaxBatch = 4096;
    // A commit takes well under a millisecond; a thread with less time than
    // this before its next piece of work leaves it to the writer.
    static constexpr std::chrono::milliseconds kIdleCommitMargin{50};
    // Log pages before a checkpoint (a log of about 16 MB). A batch rewrites
    // one index page per device in it, the same pages batch after batch: a
    // longer log lets one checkpoint copy, and sync, them for more batches.
    static constexpr int kCheckpointPages = 4000;
    // What the writer did since Open: batches it committed (or failed) and
    // the sleeps it woke from; batches committed by inserting threads in
    // their idle time; whether it now sleeps until woken.
    struct WriterStats {
        uint64_t commits = 0;
        uint64_t wakeups = 0;
        uint64_t idle_commits = 0;
        bool idle = false;
    };
    WriterStats Writer() const;

private:
    static constexpr size_t kInlineBytes = 32;
    struct Op {
        int64_t id = 0;         // row id (insert) or the first row to mark
        int64_t last_id = 0;    // the last row to mark, every one between them too
        uint32_t data_id = 0;
        bool mark = false;      // MarkDelivered instead of an insert
        long long time_ms = 0;
        unsigned len = 0;
        std::array<unsigned char, kInlineBytes> small{};
        std::vector<unsigned char> big; // records longer than kInlineBytes
        const unsigned char* Data() const { return len <= kInlineBytes ? small.data() : big.data(); }
    };
    struct Pruned {
        uint32_t data_id;
        uint64_t count;
    };

    bool OpenDb(const std::string& path, std::string* error);
    bool LoadState(std::string* error);
    bool LoadCounts(std::string* error);
    bool QueryInt(const char* sql, int64_t* value, std::string* error);
    bool Prepare(const char* sql, sqlite3_stmt** stmt, std::string* error);
    bool Exec(const char* sql, std::string* error);
    bool Step(sqlite3_stmt* stmt);
    void Finalize();
    void WaitQueued(std::unique_lock<std::mutex>& lock);
    bool BatchDue() const;
    bool WaitForBatch(std::unique_lock<std::mutex>& lock, bool windowed);
    void WriterLoop();
    enum class IdleTake { kNone, kKeep, kCommit };
    IdleTake TakeIdleBatch(std::chrono::steady_clock::time_point wake, uint64_t* end_seq);
    void CommitBatch(std::vector<Op>& batch, uint64_t end_seq, bool by_writer);
    static int OnWalCommit(void* store, sqlite3* db, const char* name, int pages);
    bool WriteBatch(const std::vector<Op>& batch, std::vector<Pruned>* pruned, std::string* error);
    bool WriteInsert(const Op& op);
    bool PruneOver(std::vector<Pruned>* pruned);
    bool WriteCounts();
    bool PruneOldest(uint32_t data_id, long long excess, std::vector<Pruned>* pruned);
    bool WriteMark(const Op& op);

    // Queue side: guarded by queue_mutex_.
    mutable std::mutex queue_mutex_;
    std::condition_variable queue_cv_; // the writer waits for work
    std::condition_variable done_cv_;  // Flush waits for the writer
    std::vector<Op> pending_;
    uint64_t queued_seq_ = 0;   // ops queued so far
    uint64_t done_seq_ = 0;     // ops the writer has finished
    int64_t next_id_ = 1;
    bool open_ = false;
    std::atomic<uint64_t> open_id_{0}; // this opening's number (CommitIdle reads it unlocked)
    bool stop_ = false;
    bool flush_wanted_ = false; // a reader waits: commit without a window
    bool idle_ = false;         // the writer waits untimed, not yet woken
    bool deferred_ = false;     // pending_ holds records left for CommitIdle
    bool in_flight_ = false;    // CommitIdle is writing a batch: the writer waits
    WriterStats stats_;
    std::chrono::steady_clock::time_point last_commit_{};
    std::chrono::milliseconds window_ = kDefaultCommitWindow; // set before Open
    std::string write_error_;   // last failed batch, until Flush reports it
    std::thread writer_;

    // Database side: guarded by db_mutex_.
    std::mutex db_mutex_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* rollback_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* oldest_ = nullptr;
    sqlite3_stmt* prune_ = nullptr;
    sqlite3_stmt* mark_ = nullptr;
    sqlite3_stmt* latest_ = nullptr;
    sqlite3_stmt* undelivered_ = nullptr;
    sqlite3_stmt* count_ = nullptr;
    struct DeviceRows {
        long long rows = 0;
        int64_t last_id = 0; // its newest row (set by this opening's inserts)
        bool over = false;   // listed in over_
        bool dirty = false;  // listed in dirty_
    };
    using Counts = std::unordered_map<uint32_t, DeviceRows>;
    Counts counts_;
    std::vector<Counts::value_type*> over_; // devices due for a prune in this batch
    std::vector<Counts::value_type*> dirty_; // devices whose count the batch changes
    std::vector<Op> batch_;     // the writer's, swapped with pending_
    std::vector<Op> idle_batch_; // CommitIdle's, while in_flight_
    std::vector<Pruned> pruned_; // of the batch being written
    std::atomic<int> wal_pages_{0}; // in the log after the last commit
    int max_rows_ = kDefaultHistoryRows;
    bool track_delivery_ = false;
};

} // namespace gateway
