/*
 * Fills and emits the "stats" and "values" events of a poll. Each event is a JSON object built on
 * the first call and kept, with its members bound to indexed slots, so later calls only overwrite
 * values instead of building the object again. Nothing here locks, so one PollEvents must not be
 * used by two threads at once.
 */
#include "gateway/app/PollEvents.h"

#include <memory>

#include <json/reader.h>

#include "gateway/app/FlatObject.h"
#include "gateway/app/Record.h"

namespace gateway {

namespace {

// In the order of PollEvents::StatsMember and PollEvents::ValuesMember.
constexpr const char* kStatsNames[] = {
    "data_id", "ok", "comm_state", "polls", "good", "timeouts", "crc_errors", "exceptions",
    "last_exception", "malformed", "link_errors", "retries", "foreign_frames", "late_frames",
    "consecutive_failures", "last_rtt_ms"};
constexpr const char* kValuesNames[] = {"data_id",    "round", "restored",
                                        "history_id", "text",  "values"};

// The "values" member: the 801 text as JSON. One reader per port thread.
Json::Value parse_values(const char* begin, const char* end)
{
    thread_local std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    Json::Value v;
    // Text that does not parse gives a null value, so the event still goes out, without whatever
    // the reader had filled in.
    if (!reader->parse(begin, end, &v, nullptr))
        return Json::Value();
    return v;
}

} // namespace

void PollEvents::Stats(EventSink& sink, uint32_t data_id, bool ok, int comm_state,
                       const DeviceStats& stats)
{
    Json::Value& e = stats_event_;
    // Null only before the first call. The members must be bound after the event exists, since the
    // slots write into it.
    if (e.isNull()) {
        e = MakeEvent("stats");
        stats_.Bind(e, kStatsNames);
    }
    const EventMembers<kStatsMembers>& m = stats_;
    m[kStatsDataId] = data_id;
    m[kStatsOk] = ok;
    m[kStatsCommState] = comm_state;
    // The casts settle on one 64-bit JSON type, whatever integer type the counter has.
    m[kStatsPolls] = static_cast<Json::UInt64>(stats.polls);
    m[kStatsGood] = static_cast<Json::UInt64>(stats.good);
    m[kStatsTimeouts] = static_cast<Json::UInt64>(stats.timeouts);
    m[kStatsCrcErrors] = static_cast<Json::UInt64>(stats.crc_errors);
    m[kStatsExceptions] = static_cast<Json::UInt64>(stats.exceptions);
    m[kStatsLastException] = stats.last_exception;
    m[kStatsMalformed] = static_cast<Json::UInt64>(stats.malformed);
    m[kStatsLinkErrors] = static_cast<Json::UInt64>(stats.link_errors);
    m[kStatsRetries] = static_cast<Json::UInt64>(stats.retries);
    m[kStatsForeignFrames] = static_cast<Json::UInt64>(stats.foreign_frames);
    m[kStatsLateFrames] = static_cast<Json::UInt64>(stats.late_frames);
    m[kStatsConsecutiveFailures] = stats.consecutive_failures;
    m[kStatsLastRttMs] = stats.last_rtt_ms;
    sink.EmitBuffered(e);
}

void PollEvents::Values(EventSink& sink, uint32_t data_id, uint64_t round, bool restored,
                        int64_t history_id, const char* text, const char* end)
{
    Json::Value& e = values_event_;
    if (e.isNull()) {
        e = MakeEvent("values");
        values_.Bind(e, kValuesNames);
    }
    // Every slot is set on each call, as the object still holds the previous round, possibly of
    // another device on the port.
    const EventMembers<kValuesMembers>& m = values_;
    m[kValuesDataId] = data_id;
    m[kValuesRound] = static_cast<Json::UInt64>(round);
    m[kValuesRestored] = restored;
    m[kValuesHistoryId] = static_cast<Json::Int64>(history_id);
    SetText(m[kValuesText], text, end); // as the device rendered it
    // The same members as the port's last device had: their values are
    // replaced in place.
    Json::Value& values = m[kValuesValues];
    // When the text cannot be applied to the existing members, it is parsed in full and the whole
    // value replaced. Rounding follows either path, so both give the same kind of result, while
    // the "text" member keeps the digits unrounded.
    if (!UpdateFlatObject(text, end, values))
        values = parse_values(text, end);
    RoundValues(values);
    sink.EmitBuffered(e);
}

} // namespace gateway
