#pragma once

// Events of the gateway as JSON lines: one compact object per line, each
// with "event" naming its kind. They go to their own stream (a file or
// standard error), never to standard output, which carries the plug-in's
// diagnostic lines.

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

namespace gateway {

class EventSink {
public:
    // Writes to `out` (not owned), e.g. stderr; null writes nowhere.
    explicit EventSink(std::FILE* out = stderr);
    ~EventSink();
    EventSink(const EventSink&) = delete;
    EventSink& operator=(const EventSink&) = delete;

    // Appends to the file at path instead; false with a message on failure.
    bool OpenFile(const std::string& path, std::string* error);
    // Opens the file of OpenFile again (after logrotate moved it); on failure
    // the old stream stays. Without a file, nothing to do.
    bool Reopen(std::string* error);

    // Adds "ts" (local time with milliseconds) and writes the line, flushed.
    // Safe to call from any thread; lines never interleave.
    void Emit(Json::Value event);

    // Sees every event after it was written (tests wait on events). Replaces
    // the observers added before.
    void SetObserver(std::function<void(const Json::Value&)> observer);
    // One more observer (the console, the broker link): called on the
    // emitting thread, after the line was written; it must not block.
    void AddObserver(std::function<void(const Json::Value&)> observer);

    // One compact line of JSON, UTF-8 kept as is, without the line end.
    static std::string Line(const Json::Value& event);

private:
    std::mutex mutex_;
    std::FILE* out_;
    bool owned_ = false;
    std::string path_; // of OpenFile
    std::vector<std::function<void(const Json::Value&)>> observers_;
};

// A new event object of the given kind.
Json::Value MakeEvent(const char* kind);

} // namespace gateway
