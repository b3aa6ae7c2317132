/*
 * Turns a finished poll's figures and a device's values text into "stats" and "values" events for
 * an EventSink. Both public methods take one of two routes: an observed sink gets a reused
 * Json::Value tree, an unobserved one that writes this kind of event gets a finished line of text,
 * and otherwise nothing is built. The two routes must agree on member names, order and rounding,
 * so a change to one needs the same change in the other. The trees, the line buffer and the last
 * rendering persist between calls without a lock, which is why an instance belongs to one thread.
 */
#include "gateway/services/PollEvents.h"

#include <memory>
#include <string_view>

#include <json/reader.h>

#include "gateway/events/FlatObject.h"
#include "gateway/history/Record.h"

namespace gateway {

namespace {

// In the order of PollEvents::StatsMember and PollEvents::ValuesMember.
constexpr const char* kStatsNames[] = {
    "data_id", "ok", "comm_state", "polls", "requests", "good", "timeouts", "crc_errors", "exceptions",
    "last_exception", "malformed", "link_errors", "retries", "foreign_frames", "late_frames",
    "consecutive_failures", "last_rtt_ms"};
constexpr const char* kValuesNames[] = {"data_id",    "round", "restored",
                                        "history_id", "text",  "values"};

// The "values" member: the 801 text as JSON. One reader per port thread.
Json::Value parse_values(const char* begin, const char* end)
{
    thread_local std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    Json::Value v;
    // No error text is asked for. Text that does not parse gives a null Value, so the event still
    // has its "values" member, as null.
    if (!reader->parse(begin, end, &v, nullptr))
        return Json::Value();
    return v;
}

// Names strictly ascending by their bytes: the order of jsoncpp's members,
// and none repeated.
bool ascending(const std::vector<FlatMember>& members)
{
    // Starting at 1 lets an empty or one-member list pass. The strict comparison also refuses
    // equal neighbours: "a", "a" fails because "a" is not less than itself.
    for (size_t i = 1; i < members.size(); ++i)
        if (!(members[i - 1].name < members[i].name))
            return false;
    return true;
}

} // namespace

void PollEvents::Stats(EventSink& sink, uint32_t data_id, bool ok, int comm_state,
                       const DeviceStats& stats)
{
    if (sink.Observed()) {
        StatsEvent(data_id, ok, comm_state, stats);
        sink.EmitBuffered(stats_event_);
        return;
    }
    // Asked before the time is taken or anything is formatted, so an unwanted event costs only
    // this call.
    if (!sink.Writes("stats"))
        return;
    char ts[32];
    EventStamp(ts);
    line_.clear();
    {
        // The writer lives in its own block, so it is gone before line_ is handed to the sink.
        JsonLineWriter w(line_);
        // The keys are spelled out in ascending byte order, with "event" and "ts" at their sorted
        // places, because jsoncpp keeps an object's members that way. A new counter goes in at its
        // sorted place here, and also into StatsMember, kStatsNames and StatsEvent.
        w.Put("{\"comm_state\":");
        w.Int(comm_state);
        w.Put(",\"consecutive_failures\":");
        w.UInt(stats.consecutive_failures);
        w.Put(",\"crc_errors\":");
        w.UInt(stats.crc_errors);
        w.Put(",\"data_id\":");
        w.UInt(data_id);
        w.Put(",\"event\":\"stats\",\"exceptions\":");
        w.UInt(stats.exceptions);
        w.Put(",\"foreign_frames\":");
        w.UInt(stats.foreign_frames);
        w.Put(",\"good\":");
        w.UInt(stats.good);
        w.Put(",\"last_exception\":");
        w.Int(stats.last_exception);
        w.Put(",\"last_rtt_ms\":");
        w.Double(stats.last_rtt_ms);
        w.Put(",\"late_frames\":");
        w.UInt(stats.late_frames);
        w.Put(",\"link_errors\":");
        w.UInt(stats.link_errors);
        w.Put(",\"malformed\":");
        w.UInt(stats.malformed);
        w.Put(",\"ok\":");
        w.Bool(ok);
        w.Put(",\"polls\":");
        w.UInt(stats.polls);
        w.Put(",\"requests\":");
        w.UInt(stats.requests);
        w.Put(",\"retries\":");
        w.UInt(stats.retries);
        w.Put(",\"timeouts\":");
        w.UInt(stats.timeouts);
        w.Put(",\"ts\":\"");
        w.Put(ts);
        w.Put("\"}");
    }
    sink.EmitBufferedLine("stats", line_);
}

void PollEvents::StatsEvent(uint32_t data_id, bool ok, int comm_state, const DeviceStats& stats)
{
    Json::Value& e = stats_event_;
    // Only the first observed poll finds a null event and builds it. Later ones assign through the
    // bound members, so replacing stats_event_ as a whole would call for a new Bind.
    if (e.isNull()) {
        e = MakeEvent("stats");
        stats_.Bind(e, kStatsNames);
    }
    const EventMembers<kStatsMembers>& m = stats_;
    m[kStatsDataId] = data_id;
    m[kStatsOk] = ok;
    m[kStatsCommState] = comm_state;
    m[kStatsPolls] = static_cast<Json::UInt64>(stats.polls);
    m[kStatsRequests] = static_cast<Json::UInt64>(stats.requests);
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
}

void PollEvents::Values(EventSink& sink, uint32_t data_id, uint64_t round, bool restored,
                        int64_t history_id, const char* text, const char* end)
{
    if (sink.Observed()) {
        ValuesEvent(data_id, round, restored, history_id, text, end);
        sink.EmitBuffered(values_event_);
        return;
    }
    if (!sink.Writes("values"))
        return;
    // r refers to last_, which the next Render may overwrite; it is used up within this call.
    // Round, history id and time differ between equal texts, so they are written outside the
    // cached part.
    const Rendered& r = Render(text, end);
    char ts[32];
    EventStamp(ts);
    line_.clear();
    {
        JsonLineWriter w(line_);
        w.Put("{\"data_id\":");
        w.UInt(data_id);
        w.Put(",\"event\":\"values\",\"history_id\":");
        w.Int(history_id);
        w.Put(",\"restored\":");
        w.Bool(restored);
        w.Put(",\"round\":");
        w.UInt(round);
        w.Put(",\"text\":");
        // Already quoted and escaped by Render, so it goes in raw; String would quote it a second
        // time.
        w.Put(r.quoted);
        w.Put(",\"ts\":\"");
        w.Put(ts);
        w.Put("\",\"values\":");
        w.Put(r.values);
        w.Put('}');
    }
    sink.EmitBufferedLine("values", line_);
}

const PollEvents::Rendered& PollEvents::Render(const char* text, const char* end)
{
    // A view, so comparing with the last text copies nothing; the text is copied only when it has
    // changed.
    const std::string_view given(text, static_cast<size_t>(end - text));
    // Nothing rendered yet has no quotes either.
    if (!last_.quoted.empty() && given == last_.text)
        return last_;
    last_.text.assign(given);
    last_.quoted.clear();
    last_.values.clear();
    {
        JsonLineWriter w(last_.quoted);
        w.String(text, end);
    }
    {
        JsonLineWriter w(last_.values);
        WriteValues(w, text, end);
    }
    return last_;
}

// The values text as the event's "values" member has it: parsed, every
// number to the resolution.
void PollEvents::WriteValues(JsonLineWriter& w, const char* text, const char* end)
{
    // Members are written below in the order they were read, which matches the tree's output only
    // if that order is sorted and free of repeats. With {"b":1,"a":2} the check fails, and the
    // tree puts "a" first.
    if (!ReadFlatMembers(text, end, members_) || !ascending(members_)) {
        // Out of order, repeated names, nested: the full reader's object.
        if (!UpdateFlatObject(text, end, parsed_))
            parsed_ = parse_values(text, end);
        RoundValues(parsed_);
        w.Value(parsed_);
        return;
    }
    w.Put('{');
    for (size_t i = 0; i < members_.size(); ++i) {
        const FlatMember& m = members_[i];
        if (i > 0)
            w.Put(',');
        w.String(m.name);
        w.Put(':');
        switch (m.kind) {
        case FlatMember::kString: w.String(m.text); break;
        // Rounded one by one here, since this path has no tree for RoundValues to go over.
        case FlatMember::kNumber: w.Double(ToResolution(m.number)); break;
        case FlatMember::kTrue: w.Bool(true); break;
        case FlatMember::kFalse: w.Bool(false); break;
        case FlatMember::kNull: w.Put("null"); break;
        }
    }
    w.Put('}');
}

void PollEvents::ValuesEvent(uint32_t data_id, uint64_t round, bool restored, int64_t history_id,
                             const char* text, const char* end)
{
    Json::Value& e = values_event_;
    if (e.isNull()) {
        e = MakeEvent("values");
        values_.Bind(e, kValuesNames);
    }
    const EventMembers<kValuesMembers>& m = values_;
    m[kValuesDataId] = data_id;
    m[kValuesRound] = static_cast<Json::UInt64>(round);
    m[kValuesRestored] = restored;
    m[kValuesHistoryId] = static_cast<Json::Int64>(history_id);
    SetText(m[kValuesText], text, end); // as the device rendered it
    // The same members as the port's last device had: their values are
    // replaced in place.
    Json::Value& values = m[kValuesValues];
    if (!UpdateFlatObject(text, end, values))
        values = parse_values(text, end);
    // Needed after either way of filling the object, as both take the numbers from the unrounded
    // text. The "text" member keeps the device's own digits.
    RoundValues(values);
}

} // namespace gateway
