// The device history: one SQLite file in WAL mode, newest record per
// device, rows bounded per device.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <boost/date_time/c_time.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/FENTRA_M4_Data.h"
#include "gateway/history/HistoryStore.h"
#include "gateway/north/Payloads.h"
#include "host/ttime.h"
#include "support/SmallDisk.h"
#include "support/TempWorkDir.h"

using gateway::HistoryStore;

namespace {

std::vector<unsigned char> record(unsigned char tag)
{
    std::vector<unsigned char> r(15, 0);
    r[0] = tag;
    r[14] = static_cast<unsigned char>(tag + 1);
    return r;
}

class AppHistory : public InTempDir<> {
protected:
    bool Put(HistoryStore& h, uint32_t id, unsigned char tag)
    {
        const auto r = record(tag);
        std::string error;
        const int64_t row = h.Insert(id, r.data(), static_cast<unsigned>(r.size()), &error);
        EXPECT_GT(row, 0) << error;
        return row > 0;
    }
};

} // namespace

TEST_F(AppHistory, KeepsTheNewestRowsOfEachDeviceUpToTheBound)
{
    HistoryStore h;
    std::string error;
    ASSERT_TRUE(h.Open("h.db", 3, &error)) << error;
    for (unsigned char tag = 1; tag <= 5; ++tag)
        Put(h, 42, tag);
    Put(h, 7, 99);
    EXPECT_EQ(h.Count(42), 3);
    EXPECT_EQ(h.Count(7), 1);
    std::vector<unsigned char> latest;
    ASSERT_TRUE(h.Latest(42, &latest, &error)) << error;
    EXPECT_EQ(latest, record(5));
    ASSERT_TRUE(h.Latest(7, &latest, &error));
    EXPECT_EQ(latest, record(99));
    EXPECT_FALSE(h.Latest(8, &latest, &error));
    EXPECT_EQ(error, "");
}

TEST_F(AppHistory, RowsSurviveCloseAndTheFileIsInWalMode)
{
    {
        HistoryStore h;
        std::string error;
        ASSERT_TRUE(h.Open("h.db", 10, &error)) << error;
        Put(h, 42, 1);
        Put(h, 42, 2);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open("h.db", &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    sqlite3_close(db);

    HistoryStore again;
    std::string error;
    ASSERT_TRUE(again.Open("h.db", 10, &error)) << error;
    EXPECT_EQ(again.Count(42), 2);
    std::vector<unsigned char> latest;
    ASSERT_TRUE(again.Latest(42, &latest, &error));
    EXPECT_EQ(latest, record(2));
}

TEST_F(AppHistory, RefusesEmptyRecordsAndWorkWhenClosed)
{
    HistoryStore h;
    std::string error;
    ASSERT_TRUE(h.Open("h.db", 10, &error)) << error;
    const unsigned char byte = 1;
    EXPECT_EQ(h.Insert(1, &byte, 0, &error), -1);
    EXPECT_EQ(h.Insert(1, nullptr, 15, &error), -1);
    EXPECT_EQ(h.Count(1), 0);
    h.Close();
    EXPECT_EQ(h.Insert(1, &byte, 1, &error), -1);
    EXPECT_EQ(error, "history is closed");
    EXPECT_EQ(h.Count(1), -1);
}

TEST_F(AppHistory, AFileThatCannotBeMadeIsAnError)
{
    HistoryStore h;
    std::string error;
    EXPECT_FALSE(h.Open("no/such/folder/h.db", 10, &error));
    EXPECT_NE(error.find("no/such/folder/h.db"), std::string::npos) << error;
}

namespace {

// Opens the file with plain SQLite, beside the store.
class RawDb {
public:
    explicit RawDb(const char* path) { sqlite3_open(path, &db_); }
    ~RawDb() { sqlite3_close(db_); }
    long long Int(const char* sql)
    {
        sqlite3_stmt* st = nullptr;
        long long v = -1;
        if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return v;
    }
    std::string Text(const char* sql)
    {
        sqlite3_stmt* st = nullptr;
        std::string v;
        if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        return v;
    }
    bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

private:
    sqlite3* db_ = nullptr;
};

std::vector<int64_t> ids_of(const std::vector<gateway::HistoryRow>& rows)
{
    std::vector<int64_t> out;
    out.reserve(rows.size());
    for (const auto& r : rows)
        out.push_back(r.id);
    return out;
}

} // namespace

TEST_F(AppHistory, RowIdsAreGivenAtOnceAndOnlyGrowAcrossPrunesAndReopens)
{
    std::vector<int64_t> ids;
    std::string error;
    for (int run = 0; run < 2; ++run) {
        HistoryStore h;
        ASSERT_TRUE(h.Open("h.db", 2, &error)) << error;
        for (unsigned char tag = 1; tag <= 4; ++tag) {
            const auto r = record(tag);
            ids.push_back(h.Insert(run == 0 ? 42 : 7, r.data(), 15, &error));
        }
    }
    for (size_t i = 1; i < ids.size(); ++i)
        EXPECT_EQ(ids[i], ids[i - 1] + 1) << i;
    EXPECT_EQ(ids.front(), 1);
    // The rows pruned last run keep their ids taken.
    HistoryStore h;
    ASSERT_TRUE(h.Open("h.db", 2, &error)) << error;
    const auto r = record(9);
    EXPECT_EQ(h.Insert(42, r.data(), 15, &error), ids.back() + 1);
}

TEST_F(AppHistory, ReadsSeeEveryQueuedWrite)
{
    HistoryStore h;
    std::string error;
    ASSERT_TRUE(h.Open("h.db", 100000, &error)) << error;
    // Enough inserts that several batches are in flight while reading.
    for (int i = 0; i < 2000; ++i) {
        const auto r = record(static_cast<unsigned char>(i));
        ASSERT_GT(h.Insert(static_cast<uint32_t>(i % 3), r.data(), 15, &error), 0) << error;
        if (i % 500 == 499) {
            std::vector<unsigned char> latest;
            ASSERT_TRUE(h.Latest(static_cast<uint32_t>(i % 3), &latest, &error)) << error;
            EXPECT_EQ(latest, record(static_cast<unsigned char>(i)));
        }
    }
    EXPECT_EQ(h.Count(0) + h.Count(1) + h.Count(2), 2000);
    EXPECT_TRUE(h.Flush(&error)) << error;
}

TEST_F(AppHistory, ABoundLoweredOnReopenPrunesOnTheNextInsert)
{
    std::string error;
    {
        HistoryStore h;
        ASSERT_TRUE(h.Open("h.db", 10, &error)) << error;
        for (unsigned char tag = 1; tag <= 8; ++tag)
            Put(h, 42, tag);
    }
    HistoryStore h;
    ASSERT_TRUE(h.Open("h.db", 3, &error)) << error;
    EXPECT_EQ(h.Count(42), 8);
    Put(h, 42, 9);
    EXPECT_EQ(h.Count(42), 3);
    h.Close();
    RawDb db("h.db");
    EXPECT_EQ(db.Text("SELECT hex(substr(min(record), 1, 1)) FROM history"), "07");
    EXPECT_EQ(db.Int("SELECT count(*) FROM history"), 3);
}

TEST_F(AppHistory, UndeliveredRowsComeOldestFirstUntilMarked)
{
    HistoryStore h;
    h.TrackDelivery(true);
    std::string error;
    ASSERT_TRUE(h.Open("h.db", 100, &error)) << error;
    std::vector<int64_t> ids;
    for (unsigned char tag = 1; tag <= 5; ++tag) {
        const auto r = record(tag);
        ids.push_back(h.Insert(tag % 2 ? 42 : 7, r.data(), 15, &error));
    }
    std::vector<gateway::HistoryRow> rows;
    ASSERT_TRUE(h.Undelivered(0, 10, &rows, &error)) << error;
    EXPECT_EQ(ids_of(rows), ids);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[1].data_id, 7u);
    EXPECT_EQ(rows[1].record, record(2));
    EXPECT_FALSE(rows[1].delivered);

    h.MarkDelivered({ids[0], ids[2]});
    ASSERT_TRUE(h.Undelivered(0, 2, &rows, &error)) << error;
    EXPECT_EQ(ids_of(rows), (std::vector<int64_t>{ids[1], ids[3]}));
    ASSERT_TRUE(h.Undelivered(ids[3], 10, &rows, &error)) << error;
    EXPECT_EQ(ids_of(rows), (std::vector<int64_t>{ids[4]}));
    h.Close();

    // Marks are stored: a restart sends only what is still undelivered.
    HistoryStore again;
    again.TrackDelivery(true);
    ASSERT_TRUE(again.Open("h.db", 100, &error)) << error;
    ASSERT_TRUE(again.Undelivered(0, 10, &rows, &error)) << error;
    EXPECT_EQ(ids_of(rows), (std::vector<int64_t>{ids[1], ids[3], ids[4]}));
}

// Marks go as runs of consecutive ids: a run never covers a row between
// two runs, whatever order the ids come in.
TEST_F(AppHistory, MarksInRunsLeaveTheGapsBetweenThemUndelivered)
{
    struct Case {
        std::vector<int> marked; // indexes of the rows marked, in the order told
        std::vector<int> left;   // indexes still undelivered
    };
    const std::vector<Case> cases = {
        {{0, 1, 2, 4, 5, 7}, {3, 6}},
        {{7, 5, 4, 2, 1, 0}, {3, 6}},
        {{2, 2, 3, 1}, {0, 4, 5, 6, 7}},
        {{0, 1, 2, 3, 4, 5, 6, 7}, {}},
        {{6}, {0, 1, 2, 3, 4, 5, 7}},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        HistoryStore h;
        h.TrackDelivery(true);
        std::string error;
        const std::string file = "runs" + std::to_string(c) + ".db";
        ASSERT_TRUE(h.Open(file, 100, &error)) << error;
        std::vector<int64_t> ids;
        for (unsigned char tag = 1; tag <= 8; ++tag) {
            const auto r = record(tag);
            ids.push_back(h.Insert(tag, r.data(), 15, &error));
        }
        std::vector<int64_t> marked, left;
        for (int i : cases[c].marked)
            marked.push_back(ids[static_cast<size_t>(i)]);
        for (int i : cases[c].left)
            left.push_back(ids[static_cast<size_t>(i)]);
        h.MarkDelivered(marked);
        std::vector<gateway::HistoryRow> rows;
        ASSERT_TRUE(h.Undelivered(0, 100, &rows, &error)) << error;
        EXPECT_EQ(ids_of(rows), left) << "case " << c;
    }
}

TEST_F(AppHistory, WithoutDeliveryTrackingNothingIsUndelivered)
{
    HistoryStore h;
    std::string error;
    ASSERT_TRUE(h.Open("h.db", 100, &error)) << error;
    Put(h, 42, 1);
    std::vector<gateway::HistoryRow> rows;
    ASSERT_TRUE(h.Undelivered(0, 10, &rows, &error)) << error;
    EXPECT_TRUE(rows.empty());
}

TEST_F(AppHistory, PrunedUndeliveredRowsAreCountedPerDevice)
{
    HistoryStore h;
    h.TrackDelivery(true);
    std::vector<std::pair<uint32_t, uint64_t>> pruned;
    std::mutex m;
    h.on_pruned_undelivered = [&](uint32_t id, uint64_t n) {
        std::lock_guard<std::mutex> lock(m);
        pruned.push_back({id, n});
    };
    std::string error;
    ASSERT_TRUE(h.Open("h.db", 2, &error)) << error;
    std::vector<int64_t> ids;
    for (unsigned char tag = 1; tag <= 3; ++tag) {
        const auto r = record(tag);
        ids.push_back(h.Insert(42, r.data(), 15, &error));
    }
    ASSERT_TRUE(h.Flush(&error)) << error;
    h.MarkDelivered({ids[1]});
    Put(h, 42, 4); // prunes ids[1], delivered: not counted
    Put(h, 7, 1);
    ASSERT_TRUE(h.Flush(&error)) << error;
    uint64_t total = 0;
    {
        std::lock_guard<std::mutex> lock(m);
        for (const auto& [id, n] : pruned) {
            EXPECT_EQ(id, 42u);
            total += n;
        }
    }
    EXPECT_EQ(total, 1u);
    EXPECT_EQ(h.Count(42), 2);
}

TEST_F(AppHistory, AFileOfTheFormerLayoutKeepsItsRowsAsDelivered)
{
    {
        RawDb db("h.db");
        ASSERT_TRUE(db.Exec("CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                            " data_id INTEGER NOT NULL, time_ms INTEGER NOT NULL,"
                            " record BLOB NOT NULL);"
                            "INSERT INTO history (data_id, time_ms, record) VALUES (42, 1, x'01');"
                            "INSERT INTO history (data_id, time_ms, record) VALUES (42, 2, x'02');"));
    }
    HistoryStore h;
    h.TrackDelivery(true);
    std::string error;
    ASSERT_TRUE(h.Open("h.db", 10, &error)) << error;
    EXPECT_EQ(h.Count(42), 2);
    std::vector<unsigned char> latest;
    ASSERT_TRUE(h.Latest(42, &latest, &error)) << error;
    EXPECT_EQ(latest, std::vector<unsigned char>{2});
    std::vector<gateway::HistoryRow> rows;
    ASSERT_TRUE(h.Undelivered(0, 10, &rows, &error)) << error;
    EXPECT_TRUE(rows.empty());
    const auto r = record(3);
    EXPECT_EQ(h.Insert(42, r.data(), 15, &error), 3);
}

TEST_F(AppHistory, AFailedBatchIsReportedAndTheStoreGoesOn)
{
    HistoryStore h;
    std::vector<std::string> failures;
    std::mutex m;
    h.on_write_error = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(m);
        failures.push_back(what);
    };
    std::string error;
    ASSERT_TRUE(h.Open("h.db", 10, &error)) << error;
    {
        // A trigger that refuses one record stands in for a failing disk.
        RawDb db("h.db");
        ASSERT_TRUE(db.Exec("CREATE TRIGGER refuse BEFORE INSERT ON history WHEN NEW.data_id = 13"
                            " BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    }
    Put(h, 42, 1);
    ASSERT_TRUE(h.Flush(&error)) << error;
    Put(h, 13, 1);
    EXPECT_FALSE(h.Flush(&error));
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
    Put(h, 42, 2);
    EXPECT_TRUE(h.Flush(&error)) << error;
    EXPECT_EQ(h.Count(42), 2);
    EXPECT_EQ(h.Count(13), 0);
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(failures.size(), 1u);
}

TEST_F(AppHistory, ABurstPastTheBoundKeepsTheNewestRowsAndCountsEveryPrunedOne)
{
    HistoryStore h;
    h.TrackDelivery(true);
    std::map<uint32_t, uint64_t> pruned;
    std::mutex m;
    h.on_pruned_undelivered = [&](uint32_t id, uint64_t n) {
        std::lock_guard<std::mutex> lock(m);
        pruned[id] += n;
    };
    std::string error;
    ASSERT_TRUE(h.Open("h.db", 3, &error)) << error;
    // Queued faster than the writer commits: many rows of a device share a batch.
    std::vector<int64_t> ids42;
    for (int i = 0; i < 200; ++i) {
        const auto r = record(static_cast<unsigned char>(i));
        ids42.push_back(h.Insert(42, r.data(), 15, &error));
        if (i % 40 == 0)
            Put(h, 7, static_cast<unsigned char>(i));
    }
    ASSERT_TRUE(h.Flush(&error)) << error;
    EXPECT_EQ(h.Count(42), 3);
    EXPECT_EQ(h.Count(7), 3);
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(pruned[42], 197u);
        EXPECT_EQ(pruned[7], 2u);
    }
    std::vector<gateway::HistoryRow> rows;
    ASSERT_TRUE(h.Undelivered(0, 10, &rows, &error)) << error;
    ASSERT_EQ(rows.size(), 6u);
    std::vector<int64_t> kept42;
    for (const auto& row : rows)
        if (row.data_id == 42)
            kept42.push_back(row.id);
    EXPECT_EQ(kept42, (std::vector<int64_t>(ids42.end() - 3, ids42.end())));
    h.Close();
    RawDb db("h.db");
    EXPECT_EQ(db.Int("SELECT count(*) FROM history"), 6);
}

namespace {

// The oldest row of a store whose rows all wait for delivery.
int64_t oldest_id(HistoryStore& h)
{
    std::vector<gateway::HistoryRow> rows;
    std::string error;
    EXPECT_TRUE(h.Undelivered(0, 1, &rows, &error)) << error;
    return rows.empty() ? -1 : rows.front().id;
}

} // namespace

TEST_F(AppHistory, PastTheBoundTheOldestRowsArePrunedInSteps)
{
    struct Case {
        int bound;
        int step;
    };
    // 1 % of the bound, at most 64 rows: bounds below 200 stay exact.
    const Case cases[] = {{1, 1}, {150, 1}, {1000, 10}, {6400, 64}, {10000, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound);
        EXPECT_EQ(HistoryStore::PruneStep(c.bound), c.step);
        HistoryStore h;
        h.TrackDelivery(true);
        std::atomic<uint64_t> pruned{0};
        h.on_pruned_undelivered = [&](uint32_t, uint64_t n) { pruned += n; };
        std::string error;
        ASSERT_TRUE(h.Open("h" + std::to_string(c.bound) + ".db", c.bound, &error)) << error;
        // One device per file from id 1: `last` rows were inserted in all.
        const auto r = record(1);
        int64_t last = 0;
        const auto put = [&] {
            last = h.Insert(42, r.data(), 15, &error);
            ASSERT_GT(last, 0) << error;
        };
        // Less than a step above the bound, however the batches fall: no prune.
        for (int i = 0; i < c.bound + c.step - 1; ++i)
            put();
        EXPECT_EQ(h.Count(42), c.bound + c.step - 1);
        EXPECT_EQ(pruned.load(), 0u);
        // A batch per insert: the last of each step prunes back to the bound.
        for (int k = 1; k <= 2 * c.step; ++k) {
            put();
            const long long held = h.Count(42);
            EXPECT_EQ(held, c.bound + (k - 1) % c.step) << k;
            EXPECT_EQ(oldest_id(h), last - held + 1) << k;
        }
        // A burst shared by batches ends within a step as well.
        for (int i = 0; i < 3 * c.step + 1; ++i)
            put();
        const long long held = h.Count(42);
        EXPECT_GE(held, c.bound);
        EXPECT_LT(held, c.bound + c.step);
        EXPECT_EQ(oldest_id(h), last - held + 1);
        EXPECT_EQ(pruned.load(), static_cast<uint64_t>(last - held));
    }
}

TEST_F(AppHistory, AReopenOverMoreThanAStepAboveTheBoundPrunesOnTheNextInsert)
{
    struct Case {
        int filled;
        long long held; // after one more insert at a bound of 1000 (a step of 10)
    };
    const Case cases[] = {{1100, 1000}, {1009, 1000}, {1005, 1006}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filled);
        const std::string path = "h" + std::to_string(c.filled) + ".db";
        std::string error;
        {
            HistoryStore h;
            ASSERT_TRUE(h.Open(path, 100000, &error)) << error;
            for (int i = 0; i < c.filled; ++i)
                Put(h, 42, 1);
        }
        HistoryStore h;
        ASSERT_TRUE(h.Open(path, 1000, &error)) << error;
        EXPECT_EQ(h.Count(42), c.filled);
        Put(h, 42, 2);
        EXPECT_EQ(h.Count(42), c.held);
        h.Close();
        RawDb db(path.c_str());
        EXPECT_EQ(db.Int("SELECT min(id) FROM history"), c.filled + 1 - c.held + 1);
        EXPECT_EQ(db.Int("SELECT count(*) FROM history"), c.held);
    }
}

// An opening reads the rows per device from the counts the batches keep in
// the file (one row per device), and counts the rows again only when rows
// came without them: a file of an earlier version, rows added by one.
TEST_F(AppHistory, AnOpeningReadsTheCountsKeptInTheFileAndRecountsRowsAddedWithoutThem)
{
    const struct {
        const char* name;
        const char* change; // made to the closed file
        long long rows_42, rows_7, rows_9;
    } cases[] = {
        {"as the store left it", "", 5, 3, 0},
        {"rows added without the counts",
         "INSERT INTO history (data_id, time_ms, record) VALUES (42, 1, x'01'), (9, 1, x'02');",
         6, 3, 1},
        {"a file of an earlier version", "DROP TABLE history_count;", 5, 3, 0},
        // The kept counts are trusted: what the opening reads, not the rows.
        {"counts kept", "UPDATE history_count SET rows = 4 WHERE data_id = 42;", 4, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove("h.db");
        std::string error;
        {
            HistoryStore h;
            ASSERT_TRUE(h.Open("h.db", 100, &error)) << error;
            for (unsigned char tag = 1; tag <= 5; ++tag)
                Put(h, 42, tag);
            for (unsigned char tag = 1; tag <= 3; ++tag)
                Put(h, 7, tag);
        }
        {
            RawDb db("h.db");
            EXPECT_EQ(db.Int("SELECT rows FROM history_count WHERE data_id = 42"), 5);
            EXPECT_EQ(db.Int("SELECT last_id FROM history_count WHERE data_id = 7"), 8);
            ASSERT_TRUE(db.Exec(c.change));
        }
        HistoryStore h;
        ASSERT_TRUE(h.Open("h.db", 100, &error)) << error;
        EXPECT_EQ(h.Count(42), c.rows_42);
        EXPECT_EQ(h.Count(7), c.rows_7);
        EXPECT_EQ(h.Count(9), c.rows_9);
        Put(h, 7, 9); // kept from there on
        h.Close();
        RawDb db("h.db");
        EXPECT_EQ(db.Int("SELECT rows FROM history_count WHERE data_id = 7"), c.rows_7 + 1);
        EXPECT_EQ(db.Int("SELECT max(last_id) FROM history_count"),
                  db.Int("SELECT max(id) FROM history"));
    }
}

// Pruning goes on from the kept counts after a reopen, as from counted ones.
TEST_F(AppHistory, AfterAReopenThePruneKeepsTheBoundFromTheKeptCounts)
{
    std::string error;
    for (int run = 0; run < 3; ++run) {
        HistoryStore h;
        ASSERT_TRUE(h.Open("h.db", 300, &error)) << error; // a step of 3
        for (int i = 0; i < 250; ++i)
            Put(h, 42, static_cast<unsigned char>(i));
        h.Close();
        RawDb db("h.db");
        const long long held = db.Int("SELECT count(*) FROM history WHERE data_id = 42");
        EXPECT_EQ(db.Int("SELECT rows FROM history_count WHERE data_id = 42"), held) << run;
        if (run == 0) {
            EXPECT_EQ(held, 250);
        } else {
            EXPECT_GE(held, 300) << run;
            EXPECT_LT(held, 303) << run;
        }
        // The oldest went: the newest `held` ids are left.
        EXPECT_EQ(db.Int("SELECT min(id) FROM history"),
                  db.Int("SELECT max(id) FROM history") - held + 1) << run;
    }
}

TEST_F(AppHistory, AnOlderFileGoesOnPastTheIdsItsSequenceRemembers)
{
    {
        // Earlier versions let SQLite remember the ids: the newest row
        // removed by hand leaves its id taken.
        RawDb db("h.db");
        ASSERT_TRUE(db.Exec("CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                            " data_id INTEGER NOT NULL, time_ms INTEGER NOT NULL,"
                            " record BLOB NOT NULL, delivered INTEGER NOT NULL DEFAULT 1);"
                            "INSERT INTO history (data_id, time_ms, record) VALUES (42, 1, x'01');"
                            "INSERT INTO history (data_id, time_ms, record) VALUES (42, 2, x'02');"
                            "INSERT INTO history (data_id, time_ms, record) VALUES (42, 3, x'03');"
                            "DELETE FROM history WHERE id = 3;"));
    }
    HistoryStore h;
    std::string error;
    ASSERT_TRUE(h.Open("h.db", 10, &error)) << error;
    EXPECT_EQ(h.NextId(), 4);
    const auto r = record(4);
    EXPECT_EQ(h.Insert(42, r.data(), 15, &error), 4);
    EXPECT_EQ(h.Count(42), 3);
}

namespace {

// The commit window of the tests of the writer's timing: short, so that
// they wait for it often and fast.
constexpr std::chrono::milliseconds kWindow{25};

// Polls `done` for up to 10 s: what the writer does on its own, seen without Flush.
template <class Done>
bool eventually(Done done)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

TEST_F(AppHistory, RecordsComingSteadilyShareCommitsAndWakeTheWriterOncePerCommit)
{
    HistoryStore h;
    std::string error;
    h.SetCommitWindow(kWindow);
    ASSERT_TRUE(h.Open("h.db", 1000, &error)) << error;
    Put(h, 42, 0);
    ASSERT_TRUE(h.Flush(&error)) << error;
    std::this_thread::sleep_for(2 * kWindow); // a quiet start
    const auto before = h.Writer();
    const auto start = std::chrono::steady_clock::now();
    constexpr int kRecords = 120;
    uint64_t stalls = 0; // gaps a loaded machine stretched past half a window
    auto last = start;
    for (int i = 1; i <= kRecords; ++i) {
        Put(h, static_cast<uint32_t>(i % 4), static_cast<unsigned char>(i));
        const auto now = std::chrono::steady_clock::now();
        stalls += now - last > kWindow / 2 ? 1 : 0;
        last = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto after = h.Writer();
    const uint64_t commits = after.commits - before.commits;
    const uint64_t wakeups = after.wakeups - before.wakeups;
    // At most one commit a window; besides the start of the run, each stall
    // of this thread may cost the writer a wake-up that finds nothing.
    EXPECT_LE(commits, static_cast<uint64_t>(elapsed / kWindow) + 2);
    EXPECT_LE(wakeups, commits + stalls + 2) << commits << " commits, " << stalls << " stalls";
    EXPECT_EQ(h.Count(0) + h.Count(1) + h.Count(2) + h.Count(3), kRecords);
}

TEST_F(AppHistory, ALoneRecordAfterAQuietSpellIsCommittedWithOneWakeUp)
{
    HistoryStore h;
    std::string error;
    h.SetCommitWindow(kWindow);
    ASSERT_TRUE(h.Open("h.db", 10, &error)) << error;
    Put(h, 42, 1);
    ASSERT_TRUE(h.Flush(&error)) << error;
    RawDb db("h.db");
    for (int round = 2; round <= 4; ++round) {
        std::this_thread::sleep_for(4 * kWindow);
        const auto before = h.Writer();
        Put(h, 42, static_cast<unsigned char>(round));
        EXPECT_TRUE(eventually([&] { return db.Int("SELECT count(*) FROM history") == round; }))
            << round;
        EXPECT_TRUE(eventually([&] { return h.Writer().commits == before.commits + 1; })) << round;
        EXPECT_EQ(h.Writer().wakeups, before.wakeups + 1) << round;
    }
}

namespace {

using Clock = std::chrono::steady_clock;

// The time of a thread's next piece of work, far enough for it to commit.
Clock::time_point quiet_until() { return Clock::now() + 4 * HistoryStore::kIdleCommitMargin; }

} // namespace

TEST_F(AppHistory, AThreadGoingQuietCommitsItsOwnRecordsAndTheWriterSleepsOn)
{
    HistoryStore h;
    std::string error;
    h.SetCommitWindow(kWindow);
    ASSERT_TRUE(h.Open("h.db", 10, &error)) << error;
    RawDb db("h.db");
    h.CommitIdle(quiet_until()); // from now on this thread commits in its idle time
    ASSERT_TRUE(eventually([&] { return h.Writer().idle; }));
    const auto before = h.Writer();
    for (int n = 1; n <= 3; ++n) {
        Put(h, 42, static_cast<unsigned char>(n));
        EXPECT_EQ(db.Int("SELECT count(*) FROM history"), n - 1) << "left for this thread";
        h.CommitIdle(quiet_until());
        EXPECT_EQ(db.Int("SELECT count(*) FROM history"), n) << "committed when it returns";
    }
    const auto after = h.Writer();
    EXPECT_EQ(after.idle_commits, before.idle_commits + 3);
    EXPECT_EQ(after.commits, before.commits);
    EXPECT_EQ(after.wakeups, before.wakeups);
    EXPECT_TRUE(after.idle);
}

TEST_F(AppHistory, AThreadWithoutTimeBeforeItsNextWorkHandsItsRecordsToTheWriter)
{
    const struct {
        const char* name;
        Clock::duration until_next;
    } cases[] = {
        {"next poll due already", -std::chrono::milliseconds(1)},
        {"next poll due at once", std::chrono::milliseconds(0)},
        {"less than the margin", HistoryStore::kIdleCommitMargin / 2},
    };
    for (const auto& c : cases) {
        HistoryStore h;
        std::string error;
        h.SetCommitWindow(kWindow);
        ASSERT_TRUE(h.Open("h.db", 10, &error)) << error;
        h.CommitIdle(quiet_until());
        ASSERT_TRUE(eventually([&] { return h.Writer().idle; })) << c.name;
        const auto before = h.Writer();
        const long long rows = h.Count(42);
        Put(h, 42, 1);
        h.CommitIdle(Clock::now() + c.until_next);
        EXPECT_TRUE(eventually([&] { return h.Writer().commits == before.commits + 1; })) << c.name;
        EXPECT_EQ(h.Writer().idle_commits, before.idle_commits) << c.name;
        EXPECT_EQ(h.Count(42), rows + 1) << c.name;
    }
}

TEST_F(AppHistory, RecordsLeftForAQuietThreadReachReadersAndSurviveClose)
{
    std::string error;
    {
        HistoryStore h;
        h.SetCommitWindow(kWindow);
        ASSERT_TRUE(h.Open("h.db", 10, &error)) << error;
        h.CommitIdle(quiet_until());
        ASSERT_TRUE(eventually([&] { return h.Writer().idle; }));
        Put(h, 42, 7); // left for this thread, which reads instead
        std::vector<unsigned char> latest;
        ASSERT_TRUE(h.Latest(42, &latest, &error)) << error;
        EXPECT_EQ(latest, record(7));
        ASSERT_TRUE(eventually([&] { return h.Writer().idle; }));
        Put(h, 42, 8); // left again, then the store closes
    }
    HistoryStore h;
    h.SetCommitWindow(kWindow);
    ASSERT_TRUE(h.Open("h.db", 10, &error)) << error;
    EXPECT_EQ(h.Count(42), 2);
    h.CommitIdle(quiet_until()); // nothing left by this thread: a no-op
    EXPECT_EQ(h.Writer().idle_commits, 0u);
}

// A checkpoint syncs the file: commits in idle time never run one, so once
// the log is long the writer takes over, and the log starts over.
TEST_F(AppHistory, TheLogIsCheckpointedThoughEveryCommitIsMadeInIdleTime)
{
    HistoryStore h;
    std::string error;
    h.SetCommitWindow(kWindow);
    ASSERT_TRUE(h.Open("h.db", 1000, &error)) << error;
    h.CommitIdle(quiet_until());
    ASSERT_TRUE(eventually([&] { return h.Writer().idle; }));
    const std::vector<unsigned char> big(1000, 0x5a);
    const int kRecords = 2 * h.CheckpointPages(); // two pages a commit at least
    for (int i = 0; i < kRecords; ++i) {
        ASSERT_GT(h.Insert(static_cast<uint32_t>(i % 50), big.data(),
                           static_cast<unsigned>(big.size()), &error),
                  0)
            << error;
        h.CommitIdle(quiet_until());
        // Handed over: the writer commits, then goes back to sleep.
        ASSERT_TRUE(eventually([&] { return h.Writer().idle; })) << i;
    }
    ASSERT_TRUE(h.Flush(&error)) << error;
    const auto w = h.Writer();
    EXPECT_EQ(w.idle_commits + w.commits, static_cast<uint64_t>(kRecords));
    EXPECT_GE(w.commits, 2u) << "the writer took over for each checkpoint";
    EXPECT_LE(w.commits, 10u) << "and only then";
    // Without checkpoints the log would hold every page written: 2 * kRecords
    // or more.
    std::error_code ec;
    const auto wal_bytes = std::filesystem::file_size("h.db-wal", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_LT(wal_bytes, 3u * static_cast<unsigned>(h.CheckpointPages()) / 2 * 4096u);
}

namespace {

// A VFS over the default one whose writes fail while `failing` is set: a
// disk that refuses every write for a while. Registered as the default for
// the test's length, so the store opens its files through it.
class FaultVfs {
public:
    FaultVfs()
    {
        base_ = sqlite3_vfs_find(nullptr);
        vfs_ = *base_;
        vfs_.zName = "fault";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
        vfs_.pAppData = this;
        vfs_.xOpen = &FaultVfs::Open;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~FaultVfs()
    {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(base_, 1);
    }
    FaultVfs(const FaultVfs&) = delete;
    FaultVfs& operator=(const FaultVfs&) = delete;

    std::atomic<bool> failing{false};
    std::atomic<uint64_t> refused{0}; // writes failed so far

private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
        FaultVfs* vfs;
    };
    static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

    static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags)
    {
        auto* self = static_cast<FaultVfs*>(vfs->pAppData);
        auto* f = reinterpret_cast<File*>(file);
        f->base.pMethods = nullptr;
        f->real = reinterpret_cast<sqlite3_file*>(f + 1);
        f->vfs = self;
        const int rc = self->base_->xOpen(self->base_, name, f->real, flags, out_flags);
        if (f->real->pMethods)
            f->base.pMethods = &kMethods;
        return rc;
    }
    static int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
    static int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off)
    {
        return Real(f)->pMethods->xRead(Real(f), buf, n, off);
    }
    static int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off)
    {
        FaultVfs* self = reinterpret_cast<File*>(f)->vfs;
        if (self->failing) {
            ++self->refused;
            return SQLITE_IOERR_WRITE;
        }
        return Real(f)->pMethods->xWrite(Real(f), buf, n, off);
    }
    static int Truncate(sqlite3_file* f, sqlite3_int64 size)
    {
        return Real(f)->pMethods->xTruncate(Real(f), size);
    }
    static int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
    static int FileSize(sqlite3_file* f, sqlite3_int64* size)
    {
        return Real(f)->pMethods->xFileSize(Real(f), size);
    }
    static int Lock(sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); }
    static int Unlock(sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); }
    static int CheckReserved(sqlite3_file* f, int* out)
    {
        return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
    }
    static int FileControl(sqlite3_file* f, int op, void* arg)
    {
        return Real(f)->pMethods->xFileControl(Real(f), op, arg);
    }
    static int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
    static int Characteristics(sqlite3_file* f)
    {
        return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
    }
    static int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out)
    {
        return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, out);
    }
    static int ShmLock(sqlite3_file* f, int offset, int n, int flags)
    {
        return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
    }
    static void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
    static int ShmUnmap(sqlite3_file* f, int del) { return Real(f)->pMethods->xShmUnmap(Real(f), del); }

    // Version 2: no memory-mapped reads, so every page goes through Read.
    static constexpr sqlite3_io_methods kMethods = {
        2, &Close, &Read, &Write, &Truncate, &Sync, &FileSize, &Lock, &Unlock, &CheckReserved,
        &FileControl, &SectorSize, &Characteristics, &ShmMap, &ShmLock, &ShmBarrier, &ShmUnmap,
        nullptr, nullptr};

    sqlite3_vfs* base_ = nullptr;
    sqlite3_vfs vfs_{};
};

// The store's condition reports, as they come.
class Conditions {
public:
    void Attach(HistoryStore& h)
    {
        h.on_condition = [this](const HistoryStore::Condition& c) {
            std::lock_guard<std::mutex> lock(m_);
            seen_.push_back(c);
        };
    }
    std::vector<HistoryStore::Condition> All() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return seen_;
    }
    // The states reported as changes, in order.
    std::vector<std::string> Changes() const
    {
        std::vector<std::string> out;
        for (const auto& c : All())
            if (c.changed)
                out.push_back(HistoryStore::StateName(c.state));
        return out;
    }
    bool Now(HistoryStore::State state) const
    {
        const auto all = All();
        return !all.empty() && all.back().state == state;
    }
    uint64_t Sum(uint64_t HistoryStore::Condition::*count) const
    {
        uint64_t n = 0;
        for (const auto& c : All())
            n += c.*count;
        return n;
    }

private:
    mutable std::mutex m_;
    std::vector<HistoryStore::Condition> seen_;
};

// Devices whose history_count row differs from their rows (or that only
// one side has): 0 when the counts kept in the file hold.
long long count_mismatches(const char* path)
{
    RawDb db(path);
    return db.Int("WITH g AS (SELECT data_id, count(*) AS n, max(id) AS m FROM history GROUP BY data_id)"
                  " SELECT (SELECT count(*) FROM g LEFT JOIN history_count AS c USING (data_id)"
                  "         WHERE c.rows IS NOT g.n OR c.last_id IS NOT g.m)"
                  " + (SELECT count(*) FROM history_count WHERE data_id NOT IN (SELECT data_id FROM g))");
}

// The "stored" reports, as they come: the ids they name.
class StoredIds {
public:
    void Attach(HistoryStore& h)
    {
        h.on_stored = [this](int64_t first, int64_t last) {
            std::lock_guard<std::mutex> lock(m_);
            for (int64_t id = first; id <= last; ++id)
                ids_.push_back(id);
        };
    }
    std::vector<int64_t> All() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return ids_;
    }

private:
    mutable std::mutex m_;
    std::vector<int64_t> ids_;
};

std::vector<int64_t> stored_ids(const char* path)
{
    sqlite3* db = nullptr;
    std::vector<int64_t> ids;
    if (sqlite3_open(path, &db) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT id FROM history ORDER BY id", -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                ids.push_back(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return ids;
}

} // namespace

// A commit that fails used to reload the next id from the table, below the
// ids handed out already, and lose its batch.
TEST_F(AppHistory, ABatchThatCannotBeCommittedIsHeldAndStoredOnceWritesGoThroughAgain)
{
    FaultVfs vfs;
    Conditions conditions; // outlive the store, which reports as it closes
    StoredIds reported;
    HistoryStore h;
    h.TrackDelivery(true);
    conditions.Attach(h);
    reported.Attach(h);
    std::string error;
    ASSERT_TRUE(h.Open("h.db", 1000, &error)) << error;
    std::vector<int64_t> ids;
    const auto put = [&](uint32_t device) {
        const auto r = record(static_cast<unsigned char>(ids.size()));
        ids.push_back(h.Insert(device, r.data(), 15, &error));
        ASSERT_GT(ids.back(), 0) << error;
    };
    for (int i = 0; i < 5; ++i)
        put(42);
    ASSERT_TRUE(h.Flush(&error)) << error;

    vfs.failing = true;
    for (int i = 0; i < 40; ++i)
        put(i % 2 ? 42 : 7);
    h.MarkDelivered({ids[0], ids[6]}); // marks wait with the records
    EXPECT_FALSE(h.Flush(&error));
    EXPECT_NE(error.find("could not commit"), std::string::npos) << error;
    ASSERT_TRUE(eventually([&] { return conditions.Now(HistoryStore::State::kFailing); }));
    // Tried again every second while the fault lasts; the ids go on.
    const uint64_t refused = vfs.refused;
    ASSERT_TRUE(eventually([&] { return vfs.refused > refused; })) << "no second try";
    for (int i = 0; i < 10; ++i)
        put(42);
    EXPECT_FALSE(h.Flush(&error));
    for (size_t i = 1; i < ids.size(); ++i)
        ASSERT_EQ(ids[i], ids[i - 1] + 1) << i;
    EXPECT_EQ(h.NextId(), ids.back() + 1);
    EXPECT_EQ(h.Count(42) + h.Count(7), 5) << "nothing new is in the file yet";
    EXPECT_EQ(reported.All(), std::vector<int64_t>(ids.begin(), ids.begin() + 5))
        << "a held batch is not reported as stored";

    vfs.failing = false;
    ASSERT_TRUE(eventually([&] { return h.Count(42) + h.Count(7) == 55; }))
        << h.Count(42) + h.Count(7);
    // Told right after that commit.
    ASSERT_TRUE(eventually([&] { return conditions.Now(HistoryStore::State::kOk); }));
    EXPECT_TRUE(h.Flush(&error)) << error;
    std::vector<gateway::HistoryRow> rows;
    ASSERT_TRUE(h.Undelivered(0, 100, &rows, &error)) << error;
    std::vector<int64_t> undelivered = ids;
    undelivered.erase(undelivered.begin() + 6);
    undelivered.erase(undelivered.begin());
    EXPECT_EQ(ids_of(rows), undelivered);
    EXPECT_EQ(conditions.Changes(), (std::vector<std::string>{"failing", "ok"}));
    EXPECT_EQ(conditions.Sum(&HistoryStore::Condition::dropped), 0u);
    EXPECT_EQ(reported.All(), ids) << "each once, when it was committed";
    h.Close();
    EXPECT_EQ(stored_ids("h.db"), ids);
    EXPECT_EQ(count_mismatches("h.db"), 0) << "the counts kept through the failed tries";
    HistoryStore again;
    ASSERT_TRUE(again.Open("h.db", 1000, &error)) << error;
    EXPECT_EQ(again.NextId(), ids.back() + 1);
}

TEST_F(AppHistory, WhileCommitsFailTheOldestHeldRecordsAreGivenUpPastTheBoundAndCounted)
{
    FaultVfs vfs;
    Conditions conditions; // outlives the store, which reports as it closes
    HistoryStore h;
    h.HoldAtMost(30);
    conditions.Attach(h);
    std::string error;
    ASSERT_TRUE(h.Open("h.db", 1000, &error)) << error;
    Put(h, 42, 0);
    ASSERT_TRUE(h.Flush(&error)) << error;
    vfs.failing = true;
    std::vector<int64_t> ids;
    for (int i = 1; i <= 100; ++i) {
        const auto r = record(static_cast<unsigned char>(i));
        ids.push_back(h.Insert(42, r.data(), 15, &error));
        if (i % 10 == 0) {
            EXPECT_FALSE(h.Flush(&error)); // batches of ten, each held
        }
    }
    vfs.failing = false;
    ASSERT_TRUE(eventually([&] { return h.Count(42) == 31; })) << h.Count(42);
    h.Close();
    std::vector<int64_t> kept = stored_ids("h.db");
    ASSERT_EQ(kept.size(), 31u);
    EXPECT_EQ(count_mismatches("h.db"), 0);
    kept.erase(kept.begin());
    EXPECT_EQ(kept, std::vector<int64_t>(ids.end() - 30, ids.end())) << "the newest are kept";
    EXPECT_EQ(conditions.Sum(&HistoryStore::Condition::dropped), 70u);
    ASSERT_FALSE(conditions.All().empty());
    EXPECT_EQ(conditions.All().back().dropped_total, 70u);
}

TEST_F(AppHistory, ARecordAQuietThreadCouldNotCommitIsLeftToTheWriter)
{
    FaultVfs vfs;
    HistoryStore h;
    h.SetCommitWindow(kWindow); // a quiet spell outlasts it: the thread commits at once
    std::string error;
    ASSERT_TRUE(h.Open("h.db", 10, &error)) << error;
    h.CommitIdle(quiet_until());
    ASSERT_TRUE(eventually([&] { return h.Writer().idle; }));
    vfs.failing = true;
    Put(h, 42, 1);
    h.CommitIdle(quiet_until()); // fails here, held for the writer
    EXPECT_EQ(h.Writer().idle_commits, 1u);
    vfs.failing = false;
    ASSERT_TRUE(eventually([&] { return h.Count(42) == 1; }));
    // Writes go through again: the thread commits its own records once more.
    ASSERT_TRUE(eventually([&] { return h.Writer().idle; }));
    EXPECT_GE(h.Writer().commits, 1u) << "the writer's";
    Put(h, 42, 2);
    h.CommitIdle(quiet_until());
    EXPECT_EQ(h.Writer().idle_commits, 2u);
    EXPECT_EQ(h.Count(42), 2);
}

// The row figure of the status page is a running total: it must follow the
// rows in the file through the bound's prunes, a commit rolled back (its
// inserts and prunes taken back) and a reopen, whose counts come from the file.
TEST_F(AppHistory, TheRowFigureFollowsTheFileThroughPrunesRollbacksAndReopens)
{
    FaultVfs vfs;
    const auto rows_in_file = [] { return RawDb("h.db").Int("SELECT count(*) FROM history"); };
    std::string error;
    {
        HistoryStore h;
        ASSERT_TRUE(h.Open("h.db", 3, &error)) << error; // a bound below 200 stays exact
        EXPECT_EQ(h.Figures().rows, 0);
        for (unsigned char tag = 1; tag <= 2; ++tag)
            Put(h, 42, tag);
        for (unsigned char tag = 1; tag <= 5; ++tag)
            Put(h, 7, tag); // two pruned
        ASSERT_TRUE(h.Flush(&error)) << error;
        EXPECT_EQ(h.Figures().rows, 5);
        EXPECT_EQ(rows_in_file(), 5);

        // A batch that inserts and prunes, then fails to commit.
        vfs.failing = true;
        for (unsigned char tag = 3; tag <= 6; ++tag)
            Put(h, 42, tag);
        Put(h, 9, 1);
        EXPECT_FALSE(h.Flush(&error));
        EXPECT_GT(vfs.refused, 0u);
        EXPECT_EQ(h.Figures().rows, 5) << "the rolled back batch is not counted";

        vfs.failing = false;
        ASSERT_TRUE(eventually([&] { return h.Count(9) == 1; }));
        ASSERT_TRUE(h.Flush(&error)) << error;
        EXPECT_EQ(h.Figures().rows, 7) << "each held record counted once";
        EXPECT_EQ(rows_in_file(), 7);
    }
    HistoryStore h;
    ASSERT_TRUE(h.Open("h.db", 2, &error)) << error;
    EXPECT_EQ(h.Figures().rows, 7) << "the figure read from the file";
    Put(h, 42, 7); // the lower bound prunes this device
    ASSERT_TRUE(h.Flush(&error)) << error;
    EXPECT_EQ(h.Figures().rows, 6);
    EXPECT_EQ(rows_in_file(), 6);
}

namespace {

// A record of 1000 bytes that tells its insert apart.
std::vector<unsigned char> big_record(int n)
{
    std::vector<unsigned char> r(1000, 0x5a);
    r[0] = static_cast<unsigned char>(n);
    r[1] = static_cast<unsigned char>(n >> 8);
    return r;
}

} // namespace

// On a tmpfs of 4 MB with 1 MB left to the history: it fills that, keeps
// storing by pruning the oldest rows, says so once, and grows again once
// the rest of the disk is freed.
TEST_F(AppHistory, OnAFullDiskTheOldestRowsGiveWayUntilSpaceReturns)
{
    SmallDisk disk("small", 4ULL << 20);
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Why() << " (needs root; CI runs it)";
    ASSERT_TRUE(disk.Fill("filler", 1ULL << 20));
    constexpr int kLogKb = 128;
    Conditions conditions; // outlives the store, which reports as it closes
    HistoryStore h;
    h.LimitLog(kLogKb);
    conditions.Attach(h);
    std::string error;
    ASSERT_TRUE(h.Open("small/h.db", 100000, &error)) << error;
    std::vector<int64_t> ids;
    std::vector<unsigned char> newest[2];
    const auto put = [&](int n) {
        const auto r = big_record(n);
        ids.push_back(h.Insert(static_cast<uint32_t>(n % 2), r.data(), 1000, &error));
        ASSERT_GT(ids.back(), 0) << error;
        newest[n % 2] = r;
    };
    int n = 0;
    // About a thousand rows fill the megabyte.
    for (; n < 3000 && !conditions.Now(HistoryStore::State::kFull); ++n) {
        put(n);
        if (n % 20 == 19) {
            ASSERT_TRUE(h.Flush(&error)) << n << ": " << error;
        }
    }
    ASSERT_TRUE(conditions.Now(HistoryStore::State::kFull)) << "the disk never counted as full";
    const long long at_full = h.Count(0) + h.Count(1);
    // Another 1.5 MB of records: more than the disk has left.
    for (const int end = n + 1500; n < end; ++n) {
        put(n);
        if (n % 20 == 19) {
            ASSERT_TRUE(h.Flush(&error)) << n << ": " << error;
        }
    }
    ASSERT_TRUE(h.Flush(&error)) << error;
    const long long kept = h.Count(0) + h.Count(1);
    EXPECT_GT(kept, at_full / 2);
    EXPECT_LE(kept, at_full + 64) << "the file went on growing";
    EXPECT_EQ(conditions.Changes(), (std::vector<std::string>{"full"})) << "told once";
    const auto pruned = static_cast<uint64_t>(ids.size() - kept);
    EXPECT_GT(pruned, 0u);
    for (uint32_t device : {0u, 1u}) {
        std::vector<unsigned char> latest;
        ASSERT_TRUE(h.Latest(device, &latest, &error)) << error;
        EXPECT_EQ(latest, newest[device]) << device;
    }
    {
        // The newest rows are all there, and the log stays short.
        RawDb db("small/h.db");
        const std::string newest_ids =
            "SELECT count(*) FROM history WHERE id > " + std::to_string(ids[ids.size() - 100]);
        EXPECT_EQ(db.Int(newest_ids.c_str()), 99);
        EXPECT_EQ(db.Int("SELECT count(*) FROM history"), kept);
    }
    EXPECT_EQ(h.Figures().rows, kept) << "the prunes for room taken off the figure";
    std::error_code ec;
    EXPECT_LT(std::filesystem::file_size("small/h.db-wal", ec), 2u * kLogKb * 1024);

    // The rest of the disk freed: the store says so by itself and grows again.
    std::filesystem::remove("small/filler");
    ASSERT_TRUE(eventually([&] { return conditions.Now(HistoryStore::State::kOk); }));
    for (const int end = n + 300; n < end; ++n)
        put(n);
    ASSERT_TRUE(h.Flush(&error)) << error;
    EXPECT_EQ(h.Count(0) + h.Count(1), kept + 300);
    EXPECT_EQ(h.Figures().rows, kept + 300);
    EXPECT_EQ(conditions.Changes(), (std::vector<std::string>{"full", "ok"}));
    EXPECT_EQ(conditions.Sum(&HistoryStore::Condition::pruned), pruned) << "every pruned row told";
    EXPECT_EQ(conditions.All().back().pruned_total, pruned);
    EXPECT_EQ(conditions.Sum(&HistoryStore::Condition::dropped), 0u);
    h.Close();
    EXPECT_EQ(stored_ids("small/h.db").size(), static_cast<size_t>(kept + 300));
    EXPECT_EQ(count_mismatches("small/h.db"), 0) << "the counts kept through the prunes for room";
}

// Another program takes the last byte, also the room the cut log gave
// back: no commit goes through, so records wait in memory, and are stored
// once there is room again.
TEST_F(AppHistory, ADiskFilledToTheLastByteHoldsTheRecordsUntilSpaceReturns)
{
    SmallDisk disk("small", 2ULL << 20);
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Why() << " (needs root; CI runs it)";
    Conditions conditions; // outlives the store, which reports as it closes
    HistoryStore h;
    h.LimitLog(64);
    conditions.Attach(h);
    std::string error;
    ASSERT_TRUE(h.Open("small/h.db", 100000, &error)) << error;
    int n = 0;
    std::vector<int64_t> ids;
    const auto put = [&] {
        const auto r = big_record(n++);
        ids.push_back(h.Insert(42, r.data(), 1000, &error));
        ASSERT_GT(ids.back(), 0) << error;
    };
    for (int i = 0; i < 50; ++i)
        put();
    ASSERT_TRUE(h.Flush(&error)) << error;
    ASSERT_TRUE(disk.Fill("filler", 0));
    // Seen by the free space (prunes then make room) or by a commit that
    // finds none: if the log cannot be checkpointed either, nothing can be
    // written and the records wait at once.
    for (int i = 0; i < 100 && !conditions.Now(HistoryStore::State::kFull); ++i) {
        put();
        h.Flush(&error);
    }
    ASSERT_TRUE(conditions.Now(HistoryStore::State::kFull));
    ASSERT_TRUE(disk.Fill("filler2", 0));
    const size_t before_held = ids.size();
    for (int i = 0; i < 20; ++i)
        put();
    EXPECT_FALSE(h.Flush(&error));
    EXPECT_NE(error.find("full"), std::string::npos) << error;
    const auto held = conditions.All().back();
    EXPECT_EQ(held.state, HistoryStore::State::kFull);
    EXPECT_GE(held.held, 1u);
    EXPECT_NE(held.error.find("full"), std::string::npos) << held.error;

    std::filesystem::remove("small/filler");
    std::filesystem::remove("small/filler2");
    ASSERT_TRUE(eventually([&] {
        const auto all = conditions.All();
        return all.back().state == HistoryStore::State::kOk && all.back().held == 0;
    }));
    ASSERT_TRUE(h.Flush(&error)) << error;
    h.Close();
    // The held records are stored, after every one before them that the
    // prunes for room left.
    const std::vector<int64_t> stored = stored_ids("small/h.db");
    ASSERT_GE(stored.size(), 20u);
    EXPECT_EQ(stored, std::vector<int64_t>(ids.end() - static_cast<std::ptrdiff_t>(stored.size()),
                                           ids.end()));
    EXPECT_EQ(count_mismatches("small/h.db"), 0);
    EXPECT_LT(ids.size() - stored.size(), before_held);
    EXPECT_EQ(conditions.Sum(&HistoryStore::Condition::dropped), 0u);
}

// A history deleted while the store runs: within a few seconds a new file
// at the path holds what the old one had not yet given away and every later
// record.
TEST_F(AppHistory, AFileDeletedWhileOpenIsReplacedByANewOneAtItsPath)
{
    const struct {
        const char* name;
        std::vector<std::string> deleted;
    } cases[] = {
        {"the file alone", {"h.db"}},
        {"the file, its log and its index", {"h.db", "h.db-wal", "h.db-shm"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        for (const char* f : {"h.db", "h.db-wal", "h.db-shm"})
            std::filesystem::remove(f, ec);
        Conditions conditions;
        HistoryStore h;
        h.TrackDelivery(true);
        h.SetCommitWindow(kWindow); // about a commit per record: only the last is not carried
        conditions.Attach(h);
        std::string error;
        ASSERT_TRUE(h.Open("h.db", 1000, &error)) << error;
        std::vector<int64_t> ids;
        const auto put = [&] {
            const auto r = record(static_cast<unsigned char>(ids.size()));
            ids.push_back(h.Insert(42, r.data(), 15, &error));
        };
        for (int i = 0; i < 10; ++i)
            put();
        ASSERT_TRUE(h.Flush(&error)) << error;
        h.MarkDelivered(std::vector<int64_t>(ids.begin(), ids.begin() + 8)); // two still owed
        ASSERT_TRUE(h.Flush(&error)) << error;
        for (const std::string& f : c.deleted)
            ASSERT_TRUE(std::filesystem::remove(f)) << f;
        // Records go on coming: one of their commits finds the file gone.
        ASSERT_TRUE(eventually([&] {
            put();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto all = conditions.All();
            return !all.empty() && all.back().replaced;
        }));
        for (int i = 0; i < 5; ++i)
            put();
        ASSERT_TRUE(h.Flush(&error)) << error;
        const auto replaced = conditions.All().back();
        EXPECT_EQ(replaced.state, HistoryStore::State::kOk);
        ASSERT_TRUE(std::filesystem::exists("h.db"));
        // Owed rows (8, 9) and every record since the deletion are in the new file.
        std::vector<int64_t> expected(ids.begin() + 8, ids.end());
        std::vector<int64_t> in_file = stored_ids("h.db");
        const size_t rows_in_file = in_file.size();
        // Rows committed before the last look at the file may come along too.
        std::vector<int64_t> since(in_file.begin(),
                                   std::find(in_file.begin(), in_file.end(), ids[8]));
        for (int64_t id : since)
            EXPECT_LT(id, ids[8]);
        in_file.erase(in_file.begin(), in_file.begin() + static_cast<std::ptrdiff_t>(since.size()));
        EXPECT_EQ(in_file, expected);
        // Carried: the owed rows and those the old file took since; rows
        // still queued when the file was replaced went to the new one
        // straight (many, on a slow machine).
        EXPECT_GE(replaced.carried, 2u);
        EXPECT_LE(replaced.carried, rows_in_file);
        std::vector<gateway::HistoryRow> rows;
        ASSERT_TRUE(h.Undelivered(0, 1000, &rows, &error)) << error;
        EXPECT_EQ(ids_of(rows), expected) << "what the broker waits for";
        EXPECT_EQ(h.Count(42), static_cast<long long>(stored_ids("h.db").size()));
        h.Close();
        EXPECT_EQ(count_mismatches("h.db"), 0) << "the new file has its counts";
        HistoryStore again;
        ASSERT_TRUE(again.Open("h.db", 1000, &error)) << error;
        EXPECT_EQ(again.NextId(), ids.back() + 1);
    }
}

namespace {

// TZ set for the scope, as the gateway's zone.
class ScopedZone {
public:
    explicit ScopedZone(const char* tz)
    {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedZone()
    {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

private:
    bool had_ = false;
    std::string old_;
};

} // namespace

// Past January 2038 a 32-bit time_t overflows: on the 32-bit target this
// holds only with the build's 64-bit time. The instant takes the plug-in's
// path to local time (from a time_t, through localtime), becomes a record,
// is stored, read back after a reopen and published with the zone offset
// of its own date (mktime).
TEST_F(AppHistory, ARecordDated2040IsStoredReadBackAndPublishedWithItsZone)
{
    ScopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const std::time_t utc = 2224751400; // 2040-07-01T10:30:00Z
    ASSERT_EQ(static_cast<long long>(utc), 2224751400LL) << "time_t holds no date after 2038";
    // As the plug-in's clock (second_clock::local_time) makes its time:
    // localtime of a time_t, then a ptime of the fields. (Boost's
    // from_time_t narrows to long, 32 bits on armhf: not usable here.)
    std::tm fields{};
    ASSERT_NE(boost::date_time::c_time::localtime(&utc, &fields), nullptr);
    const boost::posix_time::ptime local = boost::posix_time::ptime_from_tm(fields);
    EXPECT_EQ(boost::posix_time::to_simple_string(local), "2040-Jul-01 12:30:00");

    FENTRA_M4_Data_t rec{};
    rec.data_id = 42;
    rec.temperature = 253;
    rec.humidity = 481;
    rec.update_time = get_ttime(local);
    std::vector<unsigned char> bytes(sizeof(rec));
    std::memcpy(bytes.data(), &rec, sizeof(rec));

    std::string error;
    {
        HistoryStore h;
        h.TrackDelivery(true);
        ASSERT_TRUE(h.Open("h.db", 100, &error)) << error;
        ASSERT_GT(h.Insert(42, bytes.data(), static_cast<unsigned>(bytes.size()), &error), 0) << error;
        h.Close();
    }
    HistoryStore h;
    h.TrackDelivery(true);
    ASSERT_TRUE(h.Open("h.db", 100, &error)) << error;
    std::vector<gateway::HistoryRow> rows;
    ASSERT_TRUE(h.Undelivered(0, 10, &rows, &error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].record, bytes);

    gateway::north::RoundState state;
    ASSERT_TRUE(gateway::north::StateFromRecord(rows[0].record, &state));
    EXPECT_EQ(state.year, 2040);
    EXPECT_EQ(state.hour, 12);
    const std::string payload = gateway::north::StatePayload(state);
    EXPECT_NE(payload.find("\"update_time\":\"2040-07-01T12:30:00+02:00\""), std::string::npos) << payload;
    // Winter time of the same year: the offset is looked up for each date.
    EXPECT_EQ(gateway::north::IsoLocalTime(2040, 1, 15, 8, 0, 0), "2040-01-15T08:00:00+01:00");
}

// At the default window the records of a slow line (a poll every 23 ms at
// 9600 baud) share commits, whether they go to the writer or come from a
// thread whose next poll is due at once; each commit is reported with its
// ids once another connection sees them.
TEST_F(AppHistory, AtTheDefaultWindowTheRecordsOfASlowLineShareCommitsReportedOnceStored)
{
    const struct {
        const char* name;
        bool idle_thread;
    } cases[] = {{"records to the writer", false}, {"a port thread polling back to back", true}};
    for (const auto& c : cases) {
        std::filesystem::remove("h.db");
        HistoryStore h;
        std::mutex mutex;
        std::vector<std::pair<int64_t, int64_t>> stored;
        long long unseen = 0; // reported rows another connection did not see
        RawDb db("h.db");
        h.on_stored = [&](int64_t first, int64_t last) {
            const std::string sql = "SELECT count(*) FROM history WHERE id BETWEEN " +
                                    std::to_string(first) + " AND " + std::to_string(last);
            const long long seen = db.Int(sql.c_str());
            std::lock_guard<std::mutex> lock(mutex);
            stored.emplace_back(first, last);
            unseen += last - first + 1 - seen;
        };
        std::string error;
        ASSERT_TRUE(h.Open("h.db", 1000, &error)) << error;
        if (c.idle_thread)
            h.CommitIdle(Clock::now());
        constexpr int kRecords = 50;
        const auto start = Clock::now();
        for (int i = 1; i <= kRecords; ++i) {
            Put(h, 42, static_cast<unsigned char>(i));
            if (c.idle_thread)
                h.CommitIdle(Clock::now()); // the next poll is due: handed to the writer
            std::this_thread::sleep_for(std::chrono::milliseconds(23));
        }
        const auto elapsed = Clock::now() - start;
        ASSERT_TRUE(h.Flush(&error)) << error;
        const auto w = h.Writer();
        EXPECT_LE(w.commits + w.idle_commits,
                  static_cast<uint64_t>(elapsed / HistoryStore::kDefaultCommitWindow) + 2)
            << c.name;
        EXPECT_EQ(h.Count(42), kRecords) << c.name;
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(unseen, 0) << c.name;
        // Every id once, in order.
        int64_t next = 1;
        for (const auto& [first, last] : stored) {
            EXPECT_EQ(first, next) << c.name;
            next = last + 1;
        }
        EXPECT_EQ(next, kRecords + 1) << c.name;
    }
}

// A thread with time to commit whose next work comes inside the window
// keeps its records for that work's, and commits them all once its next
// work lies past the window.
TEST_F(AppHistory, AQuietThreadKeepsItsRecordsForItsNextWorkInsideTheWindow)
{
    HistoryStore h;
    std::string error;
    ASSERT_TRUE(h.Open("h.db", 10, &error)) << error;
    RawDb db("h.db");
    h.CommitIdle(quiet_until());
    ASSERT_TRUE(eventually([&] { return h.Writer().idle; }));
    const auto before = h.Writer();
    Put(h, 42, 1);
    h.CommitIdle(quiet_until()); // the first after a quiet spell: at once
    EXPECT_EQ(db.Int("SELECT count(*) FROM history"), 1);
    for (unsigned char tag = 2; tag <= 3; ++tag) {
        Put(h, 42, tag);
        h.CommitIdle(quiet_until());
        EXPECT_EQ(db.Int("SELECT count(*) FROM history"), 1) << "kept for the window";
    }
    h.CommitIdle(Clock::now() + 2 * HistoryStore::kDefaultCommitWindow); // no record this time
    EXPECT_EQ(db.Int("SELECT count(*) FROM history"), 3);
    const auto after = h.Writer();
    EXPECT_EQ(after.idle_commits, before.idle_commits + 2);
    EXPECT_EQ(after.commits, before.commits);
    EXPECT_EQ(after.wakeups, before.wakeups);
}
