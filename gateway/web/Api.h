#pragma once

// The read-only JSON API: the gateway and its ports, the devices, a device's
// history in buckets, the configuration. Times go as ISO 8601 (UTC) and as
// epoch milliseconds side by side.

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "gateway/web/Metrics.h"
#include "gateway/web/StatusBoard.h"
#include "gateway/web/StatusSource.h"

struct sqlite3;
struct sqlite3_stmt;

namespace gateway::web {

constexpr const char* kUnitTemperature = "°C";
constexpr const char* kUnitHumidity = "%";

// "2026-12-18T12:20:01.250Z"
std::string IsoTime(int64_t epoch_ms);
// Epoch ms from digits, or from ISO 8601 with "Z" or a "+hh:mm" offset (none: UTC).
bool ParseTime(const std::string& text, int64_t* epoch_ms);

struct ServerInfo {
    std::string version;
    std::string config_file;
    std::string history_file; // read through a connection of the server's own
};

Json::Value StatusJson(const StatusBoard& board, const StatusSource& source, const ServerInfo& info,
                       const ServerFigures& server);
// The stream's event of a device's newest round: its values (to tenths),
// readings with units, comm state and when it last answered.
Json::Value ValuesEventJson(const StatusBoard& board, size_t device);
// Every device, or only the one at index `only`.
Json::Value DevicesJson(const StatusBoard& board, long only = -1);

// ?from=&to=&points=N of a history request.
struct HistoryQuery {
    int64_t from_ms = 0;
    int64_t to_ms = 0;
    int points = 0;
    static constexpr int kDefaultPoints = 300;
    static constexpr int kMaxPoints = 5000;
    static constexpr int64_t kDefaultSpanMs = int64_t{3600} * 1000;
};
// The query string after '?' (may be empty); false with a one-line reason.
bool ParseHistoryQuery(const std::string& query, int64_t now_ms, HistoryQuery* q, std::string* error);

// The history file read-only, on the server's thread: WAL lets it read
// beside the gateway's writer.
class HistoryReader {
public:
    struct Bucket {
        int64_t start_ms = 0;
        uint32_t count = 0;
        double t_min = 0, t_max = 0, t_sum = 0;
        double h_min = 0, h_max = 0, h_sum = 0;
    };

    explicit HistoryReader(std::string path) : path_(std::move(path)) {}
    ~HistoryReader();
    HistoryReader(const HistoryReader&) = delete;
    HistoryReader& operator=(const HistoryReader&) = delete;

    // The device's records in [from, to) in q.points buckets of equal
    // width; empty buckets are left out.
    bool Query(uint32_t data_id, const HistoryQuery& q, const StatusSource& decoder,
               std::vector<Bucket>* buckets, uint64_t* rows, std::string* error);
    // Undelivered rows and the time of the oldest (0: none).
    bool Backlog(long long* rows, int64_t* oldest_ms, std::string* error);

private:
    bool Ready(std::string* error);

    std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* range_ = nullptr;
    sqlite3_stmt* count_ = nullptr;
    sqlite3_stmt* oldest_ = nullptr;
};

// A copy with the value of every member whose name speaks of a secret
// (password, token, secret, key_file) replaced by "***", at any depth.
Json::Value Redacted(const Json::Value& v);

Json::Value HistoryJson(uint32_t data_id, const HistoryQuery& q,
                        const std::vector<HistoryReader::Bucket>& buckets, uint64_t rows);

} // namespace gateway::web
