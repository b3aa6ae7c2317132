#pragma once

// The device history: every record a device stores, in one SQLite file
// (write-ahead log), newest rows kept up to a bound per device.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace gateway {

constexpr int kDefaultHistoryRows = 10000; // rows kept per device
constexpr int kMaxRecordBytes = 1024;      // larger blobs are refused

class HistoryStore {
public:
    HistoryStore() = default;
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Opens or creates the file; max_rows >= 1 rows are kept per device.
    bool Open(const std::string& path, int max_rows, std::string* error);
    // Checkpoints the log into the database file and closes it.
    void Close();
    bool IsOpen() const;

    // Stores one record and drops the device's rows beyond the bound, in one
    // transaction. Safe from any thread.
    bool Insert(uint32_t data_id, const unsigned char* data, unsigned int len,
                std::string* error);
    // The newest record of the device; false with an empty error when none.
    bool Latest(uint32_t data_id, std::vector<unsigned char>* record, std::string* error);
    // Rows held for the device, -1 on error.
    long long Count(uint32_t data_id);

private:
    bool Prepare(const char* sql, sqlite3_stmt** stmt, std::string* error);
    bool Exec(const char* sql, std::string* error);
    bool Step(sqlite3_stmt* stmt);
    void Finalize();

    mutable std::mutex mutex_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* rollback_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* prune_ = nullptr;
    sqlite3_stmt* latest_ = nullptr;
    sqlite3_stmt* count_ = nullptr;
    int max_rows_ = kDefaultHistoryRows;
};

} // namespace gateway
