/*
 * Writes each event as one line of JSON to a stdio stream and passes it on to the registered
 * observers. Emit adds the time stamp, writes and flushes under the mutex, then calls the
 * observers after releasing it. The same mutex guards the stream, its path and the observer list.
 * OpenFile swaps the stream, and Reopen repeats that with the last path.
 */
#include "gateway/app/EventSink.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>

#include <json/writer.h>

namespace gateway {

namespace {

// "2026-12-18T13:20:01.250", local time.
std::string local_stamp()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    // Taken from the same clock reading as the seconds, so the two parts cannot disagree.
    const long ms = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[40];
    // Fixed-width stamps: 19 + 4 characters always fit.
    (void)std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
    char out[48];
    (void)std::snprintf(out, sizeof(out), "%s.%03ld", buf, ms);
    return out;
}

std::unique_ptr<Json::StreamWriter> make_writer()
{
    Json::StreamWriterBuilder builder;
    // No indentation also means no line breaks, which keeps an event on one line.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    // 15 significant digits: 25.3 stays 25.3; exact tenths go as integers too.
    builder["precision"] = 15;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

} // namespace

EventSink::EventSink(std::FILE* out) : out_(out) {}

EventSink::~EventSink()
{
    // A stream passed to the constructor stays open; only one from OpenFile is closed.
    if (owned_ && out_)
        std::fclose(out_);
}

bool EventSink::OpenFile(const std::string& path, std::string* error)
{
    // Opened before the old stream is touched, so a failure leaves the sink writing where it did.
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (!f) {
        if (error)
            *error = "cannot open events file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (owned_ && out_)
        std::fclose(out_);
    out_ = f;
    owned_ = true;
    path_ = path;
    return true;
}

bool EventSink::Reopen(std::string* error)
{
    std::string path;
    {
        // The lock is released before OpenFile takes it again; std::mutex is not recursive.
        std::lock_guard<std::mutex> lock(mutex_);
        path = path_;
    }
    // With no path there is nothing to reopen, and that counts as success.
    return path.empty() || OpenFile(path, error);
}

std::string EventSink::Line(const Json::Value& event)
{
    std::ostringstream out;
    make_writer()->write(event, &out);
    return out.str();
}

void EventSink::Emit(Json::Value event)
{
    event["ts"] = local_stamp();
    std::string line = Line(event);
    line += '\n';
    std::vector<std::function<void(const Json::Value&)>> observers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (out_) {
            std::fwrite(line.data(), 1, line.size(), out_);
            std::fflush(out_);
        }
        // Working on a copy lets an observer call back into the sink without deadlock.
        observers = observers_;
    }
    for (const auto& observer : observers)
        observer(event);
}

void EventSink::SetObserver(std::function<void(const Json::Value&)> observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Also drops those added by AddObserver; an empty function leaves none.
    observers_.clear();
    if (observer)
        observers_.push_back(std::move(observer));
}

void EventSink::AddObserver(std::function<void(const Json::Value&)> observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.push_back(std::move(observer));
}

Json::Value MakeEvent(const char* kind)
{
    Json::Value e(Json::objectValue);
    e["event"] = kind;
    return e;
}

} // namespace gateway
