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
//
// Faults: a batch that cannot be committed is held in memory and tried
// again (a bounded number of records, the oldest given up first and
// counted); row ids are never given twice. On a full disk the log is
// checkpointed and truncated after every commit and the oldest rows of each
// device are pruned when a commit finds no room, until free space returns.
// A file deleted (or replaced) while open is noticed within a few seconds and
// a new one opened at its path.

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
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace gateway {

constexpr int kDefaultHistoryRows = 10000; // rows kept per device
constexpr int kMaxRecordBytes = 1024;      // larger blobs are refused
constexpr int kDefaultHistoryLogKb = 2048; // the log's size between checkpoints
constexpr size_t kDefaultHeldRecords = 20000; // records held while commits fail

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

    // Record deliveries and count rows pruned undelivered: before Open, or
    // later (a reload that adds a broker) for the rows written from then on.
    // Without it every row is stored as delivered.
    void TrackDelivery(bool on);
    // Before Open: called when rows are pruned before they were delivered
    // (only with TrackDelivery), also rows pruned for room.
    std::function<void(uint32_t data_id, uint64_t count)> on_pruned_undelivered;
    // Before Open: called when the file refused a record (a constraint); that
    // record is lost, the rest of its batch is stored.
    std::function<void(const std::string& error)> on_write_error;
    // Before Open: called with the first and last row id of each batch of
    // records once it is committed (a crash of the process no longer loses
    // them). A batch held after a failed try is reported when a later try
    // commits it.
    std::function<void(int64_t first_id, int64_t last_id)> on_stored;

    enum class State {
        kOk,      // commits go through
        kFull,    // less room than two logs, or a commit found none: the file
                  // stops growing (a share of each device's oldest rows is
                  // pruned for a batch), the log is cut after every commit
        kFailing, // commits fail for another cause: records wait in memory
    };
    static const char* StateName(State state); // "ok", "full", "failing"
    // The trouble for a status line, from a state's name: "" when "ok" and
    // nothing waits, else e.g. "history full: <error>; 120 records wait in
    // memory".
    static std::string StatusWords(const std::string& state, const std::string& error,
                                   uint64_t held);
    struct Condition {
        State state = State::kOk;
        bool changed = false;  // state, or whether records wait, is not as reported last
        bool replaced = false; // the file was gone from its path: a new one is open there
        std::string error;     // the last failure's words (kFull, kFailing)
        uint64_t held = 0;     // records waiting in memory for a commit
        uint64_t dropped = 0;  // records given up (oldest first) since the last report
        uint64_t pruned = 0;   // rows pruned for room since the last report
        uint64_t dropped_total = 0;
        uint64_t pruned_total = 0;
        uint64_t carried = 0;  // with replaced: rows carried into the new file
    };
    // Before Open: called on a state change, when records begin or end
    // waiting in memory, when the file was replaced, and for records dropped
    // or rows pruned for room (at most once per kReportEvery between changes,
    // and at Close).
    std::function<void(const Condition&)> on_condition;
    // These run on the thread that commits, before Flush and the reading
    // calls see their batch as done, so they must not call the store.

    // Before Open: while records keep coming, one commit per window at
    // most; a record waits for its commit up to that long. 0 commits what
    // is queued whenever the writer wakes.
    void SetCommitWindow(std::chrono::milliseconds window);
    // Before Open: the log's size between checkpoints (at least 64 KB), and
    // how many records (and delivery marks) wait in memory while commits fail.
    void LimitLog(int kb);
    void HoldAtMost(size_t records);

    // Opens or creates the file; max_rows >= 1 rows are kept per device,
    // up to PruneStep(max_rows) - 1 more between prunes.
    bool Open(const std::string& path, int max_rows, std::string* error);
    // Commits the queue (one last try for what is held; what still fails is
    // counted as dropped), checkpoints the log into the database file and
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
    // Waits until everything queued so far is written, or held after a failed
    // try; false with the last error when a record was refused or writes
    // were left held since the last call.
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
    // Log pages before a checkpoint: LimitLog over the page size. A batch
    // rewrites one index page per device in it, the same pages batch after
    // batch: a longer log lets one checkpoint copy, and sync, them for more
    // batches.
    int CheckpointPages() const { return checkpoint_pages_.load(); }
    // While commits fail, they are tried again this often; the free space and
    // the file at the path are looked at this often.
    static constexpr std::chrono::seconds kRetryEvery{1};
    static constexpr std::chrono::seconds kSpaceCheckEvery{1};
    static constexpr std::chrono::seconds kFileCheckEvery{2};
    static constexpr std::chrono::seconds kReportEvery{10};
    // A prune for room drops this share of each device's rows (its newest kept).
    static constexpr int kRoomShare = 8;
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
    // Rows in the file, records committed and batches that failed since
    // Open; read without a lock, from any thread (a status page).
    struct Totals {
        long long rows = 0;
        uint64_t inserts = 0;
        uint64_t failed_batches = 0;
    };
    Totals Figures() const;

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
    struct DeviceRows {
        long long rows = 0;
        int64_t last_id = 0;       // its newest row
        bool over = false;         // listed in over_
        uint64_t txn = 0;          // the last transaction that changed rows
        long long rows_before = 0; // rows and newest row before it, for a rollback
        int64_t last_id_before = 0;
    };
    using Counts = std::unordered_map<uint32_t, DeviceRows>;
    using Clock = std::chrono::steady_clock;
    // One transaction's outcome.
    struct Attempt {
        bool ok = true;
        int code = 0; // SQLite's primary result code
        std::string error;
    };
    // What one commit turn leaves to report, once the database is let go.
    struct Turn {
        std::vector<std::string> refused; // records the file refused
        // Row ids committed, as runs first..last (a refused record splits one).
        std::vector<std::pair<int64_t, int64_t>> stored;
        std::string held_error;           // set when ops were left held
        bool report = false;
        Condition condition;
        bool writer_only = false;         // idle-time commits hand over to the writer
        Clock::time_point retry_at = Clock::time_point::max();
    };
    struct FileId {
        bool known = false;
        uint64_t dev = 0;
        uint64_t ino = 0;
        bool operator==(const FileId& o) const { return known && o.known && dev == o.dev && ino == o.ino; }
    };
    static FileId IdOf(const std::string& path);

    bool OpenDb(const std::string& path, std::string* error);
    bool LoadState(std::string* error);
    bool LoadCounts(std::string* error);
    bool QueryInt(const char* sql, int64_t* value, std::string* error);
    void KnowFiles();
    bool Prepare(const char* sql, sqlite3_stmt** stmt, std::string* error);
    bool Exec(const char* sql, std::string* error);
    bool Step(sqlite3_stmt* stmt);
    void Finalize(bool checkpoint = true);
    void WaitQueued(std::unique_lock<std::mutex>& lock);
    std::unique_lock<std::mutex> LockForReading(std::string* error);
    bool BatchDue() const;
    bool WaitForBatch(std::unique_lock<std::mutex>& lock, bool windowed);
    void WriterLoop();
    enum class IdleTake { kNone, kKeep, kCommit };
    IdleTake TakeIdleBatch(std::chrono::steady_clock::time_point wake, uint64_t* end_seq);
    void CommitBatch(std::vector<Op>& batch, uint64_t end_seq, bool by_writer);
    void Report(const Turn& turn);
    static int OnWalCommit(void* store, sqlite3* db, const char* name, int pages);
    void Store(std::vector<Op>& batch, bool by_writer, Turn* turn);
    Attempt MakeRoom(const Attempt& failed, Turn* turn);
    void Hold(std::vector<Op>& batch);
    void Conclude(Clock::time_point now, Turn* turn, bool force = false);
    Attempt WriteOps(std::vector<Op>& ops, Turn* turn);
    Attempt TryOps(const std::vector<Op>& ops, size_t* failed_at);
    Attempt Failed();
    void Touch(Counts::value_type& device);
    void RestoreCounts();
    void PublishRows();
    bool WriteInsert(const Op& op);
    bool PruneOver(std::vector<Pruned>* pruned);
    bool WriteCounts();
    bool PruneOldest(uint32_t data_id, long long excess, std::vector<Pruned>* pruned);
    bool PruneForRoom();
    bool WriteMark(const Op& op);
    void TruncateLog();
    void LookAtSpace(Clock::time_point now);
    void KeepRoomFor(const std::vector<Op>& ops);
    long long FreePages();
    void CheckFile(Turn* turn);
    void ReopenReplaced(Turn* turn);
    bool CarryRows(uint64_t* carried, std::string* error);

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
    bool writer_only_ = false;  // held ops or a full disk: only the writer commits
    Clock::time_point retry_at_ = Clock::time_point::max(); // the writer's next look without work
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
    sqlite3_stmt* freelist_ = nullptr;
    Counts counts_;
    std::vector<Counts::value_type*> over_; // devices due for a prune in this batch
    uint64_t txn_ = 0;                      // transactions begun
    // Devices whose count this transaction changes: their history_count
    // rows are written before it commits, their counts restored if it fails.
    std::vector<Counts::value_type*> touched_;
    std::vector<Op> batch_;     // the writer's, swapped with pending_
    std::vector<Op> idle_batch_; // CommitIdle's, while in_flight_
    std::vector<Pruned> pruned_undelivered_; // of the batch being written
    std::atomic<int> wal_pages_{0}; // in the log after the last commit
    std::atomic<int> checkpoint_pages_{kDefaultHistoryLogKb / 4};
    int max_rows_ = kDefaultHistoryRows;
    long long rows_ = 0;                      // the sum of counts_, kept as they change
    std::atomic<long long> rows_total_{0};    // rows_ as last committed
    std::atomic<uint64_t> inserts_total_{0};  // committed
    std::atomic<uint64_t> failed_batches_{0};
    std::atomic<bool> track_delivery_{false};
    int log_kb_ = kDefaultHistoryLogKb;
    size_t max_held_ = kDefaultHeldRecords;
    // Faults.
    std::string path_;
    std::string dir_;             // the file's folder, for its free space
    FileId file_, wal_, shm_;     // as opened
    std::vector<Op> held_;        // ops not committed yet, oldest first
    State state_ = State::kOk;
    State reported_ = State::kOk;
    bool reported_holding_ = false;
    std::string state_error_;
    uint64_t dropped_ = 0, dropped_total_ = 0; // records given up
    uint64_t pruned_ = 0, pruned_total_ = 0;   // rows pruned for room
    Clock::time_point retry_due_ = Clock::time_point::max();
    Clock::time_point last_report_{};
    Clock::time_point next_file_check_{};
    Clock::time_point next_space_check_{};
    unsigned long long unseen_bytes_ = 0; // of records since the last look at the free space
    long long page_size_ = 4096;
    int64_t last_committed_id_ = 0; // the newest row id committed
    int64_t carry_from_ = 0;        // rows from here on were committed since the file was seen
    bool replace_failed_ = false;   // told that no new file could be made at the path
};

} // namespace gateway
