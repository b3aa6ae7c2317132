// The device history: one SQLite file in WAL mode, newest record per
// device, rows bounded per device.

#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/app/HistoryStore.h"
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
        const bool ok = h.Insert(id, r.data(), static_cast<unsigned>(r.size()), &error);
        EXPECT_TRUE(ok) << error;
        return ok;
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
    EXPECT_FALSE(h.Insert(1, &byte, 0, &error));
    EXPECT_FALSE(h.Insert(1, nullptr, 15, &error));
    EXPECT_EQ(h.Count(1), 0);
    h.Close();
    EXPECT_FALSE(h.Insert(1, &byte, 1, &error));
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
