#pragma once

// Who has which message of the broker link. The ledger knows what was handed
// to the MQTT library in which session (by message id), what the broker
// acknowledged and the history has still to mark delivered, and what a
// session that ended left to send again. It does no I/O: the link tells it
// what it sent and what the library reported, asks it which history rows the
// backlog is to send, and hands the history the rows to mark.
//
// Every session starts afresh in the library (nothing of an earlier one is
// re-sent by it, nor acknowledged), so the give-up is by session: a message
// stays in flight as long as its session lives, however long the broker
// takes, and when the session ends whatever it left unacknowledged is sent
// once more in the next one (history rows from the history, as backlog;
// other kept messages from here). Delivery is at least once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace gateway::north {

class DeliveryLedger {
public:
    // A message that is not a history row but must not be lost with its
    // session (an alarm, a command's result): kept while in flight.
    struct Message {
        std::string topic;
        std::string payload;
        bool retain = false;
    };

    using Clock = std::chrono::steady_clock;

    // What the backlog scan does with an undelivered history row.
    enum class Backlog {
        Send, // nobody has it
        Skip, // in flight, or acknowledged and not yet marked
        Wait, // a row of this run whose live round has not come yet: it comes live
    };

    // A port stores a round's row a moment before its values reach the
    // link. A row whose live round has not come after this long is taken
    // as one whose values never will (they could not be read, or the queue
    // was full) and goes from the backlog.
    static constexpr std::chrono::seconds kLiveWait{2};

    // Row ids from first on are this run's: their live rounds come as events.
    void OwnRowsFrom(int64_t first) { first_own_ = first; }

    // A connection was accepted: a session begins.
    void Begin();
    // The session ended. What was in flight of it can no longer be
    // acknowledged: its rows are undelivered again (the backlog sends them),
    // its kept messages wait in Resend(). No session: nothing happens.
    void End();
    bool InSession() const { return in_session_; }
    uint64_t Session() const { return session_; }

    // A message handed to the library in this session as mid. row: the
    // history row it carries, -1 for none. A mid still in flight is replaced
    // (the library reuses ids only after its counter wraps).
    void Sent(int mid, int64_t row, bool backlog);
    void Sent(int mid, Message kept);
    // The library reports mid done: acknowledged (PUBACK at QoS 1, PUBCOMP at
    // QoS 2) or, at QoS 0, written. Unknown ids change nothing.
    void Done(int mid);

    // A live round of this run reached the link (connected or not). A
    // device's rounds come in the order of their rows; different devices'
    // do not.
    void SeenLive(uint32_t data_id, int64_t row);
    // A backlog scan starts from the oldest undelivered row.
    void NewScan();
    // The verdict on the row of data_id read by the scan at now.
    Backlog ForBacklog(int64_t row, uint32_t data_id, Clock::time_point now);

    bool InFlight(int64_t row) const { return rows_.count(row) != 0; }
    size_t InFlight() const { return inflight_.size(); }
    size_t BacklogInFlight() const { return backlog_inflight_; }

    // Acknowledged rows the history has not been told of, oldest first.
    const std::vector<int64_t>& Delivered() const { return delivered_; }
    std::vector<int64_t> TakeDelivered();
    // Kept messages whose session ended unacknowledged, in the order sent.
    std::vector<Message> TakeResend();

    // Since the start: rows acknowledged, and rows given up with a session.
    uint64_t Acknowledged() const { return acknowledged_; }
    uint64_t GivenUp() const { return given_up_; }

private:
    struct Entry {
        int64_t row = -1;
        uint64_t order = 0; // when sent: kept messages go again in this order
        bool backlog = false;
        bool kept = false;
        Message message;    // kept only
    };

    // A row the scan found with its live round still to come.
    struct Waiting {
        Clock::time_point since;
        uint64_t scan = 0; // the last scan that found it so
    };

    bool LiveCame(uint32_t data_id, int64_t row) const;
    void Add(int mid, Entry e);
    void Remove(std::unordered_map<int, Entry>::iterator it);

    std::unordered_map<int, Entry> inflight_;   // this session's, by message id
    std::unordered_map<int64_t, int> rows_;     // rows in flight: how many messages carry each
    size_t backlog_inflight_ = 0;
    std::vector<int64_t> delivered_;
    std::unordered_set<int64_t> unmarked_;      // the rows of delivered_
    std::vector<Message> resend_;
    uint64_t session_ = 0;
    bool in_session_ = false;
    uint64_t order_ = 0;
    int64_t first_own_ = 0;
    std::unordered_map<uint32_t, int64_t> live_; // per device: newest row a live round brought
    std::unordered_map<int64_t, Waiting> waiting_;
    uint64_t scan_ = 0;
    uint64_t acknowledged_ = 0;
    uint64_t given_up_ = 0;
};

} // namespace gateway::north
