#pragma once

// Events of the gateway as JSON lines: one compact object per line, each
// with "event" naming its kind. They go to their own stream (a file or
// standard error), never to standard output, which carries the plug-in's
// diagnostic lines.
//
// Lines are written with write(2) from a buffer of the sink. A write that
// fails (a full disk, a closed stream) keeps the lines for the next event,
// is counted, and is reported once on standard error until a write succeeds
// again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

namespace gateway {

class EventSink {
public:
    // Writes to `out` (not owned), e.g. stderr; null writes nowhere.
    explicit EventSink(std::FILE* out = stderr);
    ~EventSink(); // writes what is buffered
    EventSink(const EventSink&) = delete;
    EventSink& operator=(const EventSink&) = delete;

    // Appends to the file at path instead; false with a message on failure.
    bool OpenFile(const std::string& path, std::string* error);
    // Opens the file of OpenFile again (after logrotate moved it); on failure
    // the old stream stays. Without a file, nothing to do.
    bool Reopen(std::string* error);

    // Sets "ts" (local time with milliseconds) in the event and writes the
    // line at once. Safe to call from any thread; lines never interleave.
    // The event is not copied: a caller may keep and reuse it.
    void Emit(Json::Value& event);
    void Emit(Json::Value&& event) { Emit(event); }
    // The same, but the line waits in the buffer for the next Flush or Emit:
    // the events of one poll go out with one write.
    void EmitBuffered(Json::Value& event);
    void EmitBuffered(Json::Value&& event) { EmitBuffered(event); }
    // A line its caller wrote (AppendJsonLine's text of the event of this
    // kind, "ts" from EventStamp, no line end), buffered as EmitBuffered
    // does, for a sink nobody observes: observers are not called. A kind
    // the gateway file leaves out is not written, as an event of it is not.
    void EmitBufferedLine(const char* kind, const std::string& line);
    // Whether events of this kind are written: a caller need not make the
    // line of one that is not.
    bool Writes(const char* kind) const;
    // Whether an observer wants the events callers may write as their own
    // lines ("record", "stats", "values"): a caller emits them as values
    // instead while one does.
    bool Observed() const { return observed_.load(std::memory_order_relaxed); }
    // Writes the buffered lines.
    void Flush();
    // Writes the buffered lines if the oldest has waited kHold by `at`, or
    // they fill kHoldBytes: a busy gateway writes the lines of many polls
    // at once. Without a later call, Flush or Emit, they keep waiting: a
    // caller about to go quiet passes the time it wakes up again.
    void FlushDue(std::chrono::steady_clock::time_point at);
    static constexpr std::chrono::milliseconds kHold{50};
    static constexpr size_t kHoldBytes = size_t{64} << 10;

    // Kinds of event not written; the observers still see them. Empty (the
    // default) writes every event.
    void SetUnwritten(std::vector<std::string> kinds);

    // Failed write attempts so far.
    uint64_t WriteFailures() const;

    // Sees every event after it was written (tests wait on events). Replaces
    // the observers added before.
    void SetObserver(std::function<void(const Json::Value&)> observer);
    // One more observer (the console, the broker link): called on the
    // emitting thread, after the line was written; it must not block.
    void AddObserver(std::function<void(const Json::Value&)> observer);
    // One that sees only the events of these kinds: one that wants none of
    // a poll's lines leaves them written straight from the poll's figures.
    void AddObserver(std::function<void(const Json::Value&)> observer,
                     std::vector<std::string> kinds);
    // One that sees every kind but these: one that leaves out a poll's
    // lines (taking their figures another way) keeps them written straight.
    void AddObserverExcept(std::function<void(const Json::Value&)> observer,
                           std::vector<std::string> kinds);

    // One compact line of JSON, UTF-8 kept as is, without the line end:
    // what the sink writes, here through jsoncpp's own writer.
    static std::string Line(const Json::Value& event);

private:
    void Add(Json::Value& event, bool flush);
    void WriteOut(); // with mutex_ held
    bool Written(const Json::Value& event) const; // with mutex_ held
    bool WrittenKind(const char* kind) const;     // with mutex_ held
    void CloseOwned();

    mutable std::mutex mutex_;
    int fd_ = -1;
    bool owned_ = false;
    std::string path_;
    std::vector<std::string> unwritten_; // kinds left out of the stream
    std::string pending_;   // lines not yet written
    std::chrono::steady_clock::time_point pending_since_{}; // of the oldest line waiting
    uint64_t failures_ = 0;
    bool failing_ = false;  // reported, until a write succeeds
    struct Observer {
        std::function<void(const Json::Value&)> fn;
        std::vector<std::string> kinds; // empty: every kind
        bool except = false;            // every kind but kinds
        bool Sees(const char* kind) const;
    };
    using Observers = std::vector<Observer>;
    void Append(Observer observer);
    void Install(std::shared_ptr<Observers> next); // with mutex_ held
    std::shared_ptr<const Observers> observers_; // replaced, never changed in place
    std::atomic<bool> observed_{false};           // one of observers_ sees a line kind
};

// The groups the gateway file's "events" selects from. Kinds in no group
// ("error", "warning") are always written.
struct EventGroup {
    const char* name;
    std::vector<const char*> kinds;
};
const std::vector<EventGroup>& EventGroups();
// The "ts" of an event made now: local time with milliseconds,
// "2026-12-18T13:20:01.250".
void EventStamp(char (&out)[32]);

// A new event object of the given kind. The kind is not copied: it must
// live as long as the program (a literal).
Json::Value MakeEvent(const char* kind);

// Sets a member of a reused event to a text; a text that did not change is
// not copied again.
void SetText(Json::Value& member, const char* begin, const char* end);
inline void SetText(Json::Value& member, const std::string& text)
{
    SetText(member, text.data(), text.data() + text.size());
}

} // namespace gateway
