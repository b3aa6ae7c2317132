#pragma once

// The events of every poll on one port: "stats" when a poll ends and
// "values" after an answered one (or a restore). Touched only on the port's
// worker thread. Into a sink nobody observes they are written as lines
// straight from the poll's figures (the text AppendJsonLine gives the
// event); for observers they are reused events shared by the port's
// devices, whose members a poll only sets again.

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "gateway/events/EventMembers.h"
#include "gateway/events/EventSink.h"
#include "gateway/events/FlatObject.h"
#include "gateway/events/JsonLine.h"
#include "gateway/rtu/PortWorker.h"

namespace gateway {

class PollEvents {
public:
    // Buffers the "stats" event of a poll that ended.
    void Stats(EventSink& sink, uint32_t data_id, bool ok, int comm_state,
               const DeviceStats& stats);
    // Buffers the "values" event: the device's values text [text, end) as
    // it rendered it, and the same parsed.
    void Values(EventSink& sink, uint32_t data_id, uint64_t round, bool restored,
                int64_t history_id, const char* text, const char* end);

private:
    void StatsEvent(uint32_t data_id, bool ok, int comm_state, const DeviceStats& stats);
    void ValuesEvent(uint32_t data_id, uint64_t round, bool restored, int64_t history_id,
                     const char* text, const char* end);
    // The "values" member of the line.
    void WriteValues(JsonLineWriter& w, const char* text, const char* end);

    // A values text and its two members in the line: the "text" string
    // and the "values" object. Both follow from the text alone.
    struct Rendered {
        std::string text;
        std::string quoted;
        std::string values;
    };
    // The members of [text, end): those of the port's last line again when
    // its text was the same (a device polled twice within its clock's
    // second, devices reading alike), else written anew.
    const Rendered& Render(const char* text, const char* end);

    // The members of the events, in the order they are set.
    enum StatsMember {
        kStatsDataId, kStatsOk, kStatsCommState, kStatsPolls, kStatsRequests, kStatsGood, kStatsTimeouts,
        kStatsCrcErrors, kStatsExceptions, kStatsLastException, kStatsMalformed, kStatsLinkErrors,
        kStatsRetries, kStatsForeignFrames, kStatsLateFrames, kStatsConsecutiveFailures,
        kStatsLastRttMs, kStatsMembers
    };
    enum ValuesMember {
        kValuesDataId, kValuesRound, kValuesRestored, kValuesHistoryId, kValuesText, kValuesValues,
        kValuesMembers
    };

    Json::Value stats_event_;
    Json::Value values_event_;
    EventMembers<kStatsMembers> stats_;
    EventMembers<kValuesMembers> values_;
    std::string line_;                 // the line being written
    std::vector<FlatMember> members_;  // the values text, read
    Rendered last_;                    // of the port's last "values" line
    Json::Value parsed_;               // the values text the flat reader refused
};

} // namespace gateway
