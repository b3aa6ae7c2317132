/*
 * Turns events into JSON lines in one shared buffer and hands each event to the observers that
 * want its kind. Emit and EmitBuffered meet in Add, which stamps the event, appends its line under
 * the mutex and calls the observers after releasing it; EmitBufferedLine puts a ready line
 * straight into the buffer. WriteOut alone moves the buffer to the descriptor, for Emit, Flush,
 * FlushDue, OpenFile and the destructor. The mutex guards buffer, descriptor, path, filter and
 * observer list, and is not recursive, so helpers called with it held must not lock it.
 */
#include "gateway/events/EventSink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>

#include <json/writer.h>

#include "gateway/events/JsonLine.h"

namespace gateway {

namespace {

// Lines kept while the stream refuses them; beyond, the oldest are dropped.
constexpr size_t kMaxPendingBytes = 1 << 20;

// The event's "event" member, or null.
const char* kind_of(const Json::Value& event)
{
    static constexpr char kKey[] = "event";
    const Json::Value* kind = event.find(kKey, kKey + sizeof(kKey) - 1);
    return kind && kind->isString() ? kind->asCString() : nullptr;
}

} // namespace

// The seconds' text is made once a second per thread: the events of a poll
// share it.
void EventStamp(char (&out)[32])
{
    using namespace std::chrono;
    struct Second {
        // No current time gives -1, so a thread's first call renders the text.
        std::time_t secs = -1;
        char text[24] = {};
        size_t len = 0;
    };
    thread_local Second last;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    const auto ms = static_cast<unsigned>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    if (secs != last.secs) {
        std::tm tm{};
        localtime_r(&secs, &tm);
        last.len = std::strftime(last.text, sizeof(last.text), "%Y-%m-%dT%H:%M:%S", &tm);
        last.secs = secs;
    }
    // 19 characters of date and time, then the milliseconds digit by digit: 250 gives '2', '5',
    // '0'. With point and terminator that is 24 of the 32 bytes.
    std::memcpy(out, last.text, last.len);
    char* p = out + last.len;
    *p++ = '.';
    *p++ = static_cast<char>('0' + ms / 100);
    *p++ = static_cast<char>('0' + ms / 10 % 10);
    *p++ = static_cast<char>('0' + ms % 10);
    *p = '\0';
}

namespace {

// jsoncpp's writer with the settings of the lines (AppendJsonLine writes the
// same text).
std::unique_ptr<Json::StreamWriter> make_writer()
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    // 15 significant digits: 25.3 stays 25.3; exact tenths go as integers too.
    builder["precision"] = 15;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

} // namespace

// owned_ stays false, so this descriptor is written to but not closed here.
EventSink::EventSink(std::FILE* out)
    : fd_(out ? ::fileno(out) : -1)
{
}

EventSink::~EventSink()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Before CloseOwned, while the descriptor can still take the lines.
    WriteOut();
    CloseOwned();
}

// Leaves fd_ at its old number: the caller must replace it or be done with the sink.
void EventSink::CloseOwned()
{
    if (owned_ && fd_ >= 0)
        ::close(fd_);
    owned_ = false;
}

bool EventSink::OpenFile(const std::string& path, std::string* error)
{
    // Opened before the lock is taken and before anything changes, so a failure leaves the old
    // stream in use.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error)
            *error = "cannot open events file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    WriteOut(); // what was meant for the old stream
    CloseOwned();
    // Lines the old stream refused are still in pending_ and go to this file with the next write.
    fd_ = fd;
    owned_ = true;
    path_ = path;
    return true;
}

bool EventSink::Reopen(std::string* error)
{
    std::string path;
    {
        // Only the copy is made under the lock, because OpenFile takes the same mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        path = path_;
    }
    return path.empty() || OpenFile(path, error); // without a file, nothing to do
}

std::string EventSink::Line(const Json::Value& event)
{
    std::ostringstream line;
    make_writer()->write(event, &line);
    return line.str();
}

// Loops because write may take only part: of 100 bytes it takes 60, then is asked for the 40 from
// offset 60.
void EventSink::WriteOut()
{
    // Without a stream the lines are dropped, not kept, and no failure is counted.
    if (fd_ < 0) {
        pending_.clear();
        return;
    }
    size_t done = 0;
    int err = 0;
    while (done < pending_.size()) {
        const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno; EIO stands for it, and leaving the loop avoids
            // spinning without progress.
            err = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    pending_.erase(0, done);
    if (err == 0) {
        failing_ = false;
        return;
    }
    ++failures_;
    // With 100 bytes too many, the search for a line end starts at offset 100; found at 130, the
    // first 131 bytes go. The rest is then below the limit and starts with a whole line.
    if (pending_.size() > kMaxPendingBytes) {
        // Whole lines from the oldest end, so the kept ones stay lines.
        const size_t cut = pending_.find('\n', pending_.size() - kMaxPendingBytes);
        pending_.erase(0, cut == std::string::npos ? pending_.size() : cut + 1);
    }
    if (!failing_) {
        failing_ = true;
        (void)std::fprintf(stderr, "fentra-gateway: cannot write the events%s%s: %s (kept and retried)\n",
                     path_.empty() ? "" : " to ", path_.c_str(), std::strerror(err));
    }
}

bool EventSink::Written(const Json::Value& event) const
{
    return unwritten_.empty() || WrittenKind(kind_of(event));
}

bool EventSink::WrittenKind(const char* kind) const
{
    // An event without a kind cannot be named in the filter, so it is written.
    if (!kind)
        return true;
    for (const std::string& k : unwritten_)
        if (k == kind)
            return false;
    return true;
}

// The answer can be outdated once the lock is released; EmitBufferedLine therefore checks again.
bool EventSink::Writes(const char* kind) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ >= 0 && WrittenKind(kind);
}

void EventSink::Add(Json::Value& event, bool flush)
{
    char stamp[32];
    EventStamp(stamp);
    // Changes the caller's event, replacing the stamp of its last use.
    event[Json::StaticString("ts")] = stamp;
    std::shared_ptr<const Observers> observers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0 && Written(event)) {
            // The time belongs to the oldest waiting line, so it is set only when the buffer was
            // empty.
            if (pending_.empty())
                pending_since_ = std::chrono::steady_clock::now();
            AppendJsonLine(event, pending_);
            pending_ += '\n';
            // Writes the whole buffer, so lines buffered earlier go out ahead of this one.
            if (flush)
                WriteOut();
        }
        // The shared pointer keeps this list alive while it is walked below, even if another
        // thread installs a new one; an observer just replaced may thus still get this event.
        observers = observers_;
    }
    // Outside the lock: an observer may emit events itself.
    if (!observers)
        return;
    const char* kind = kind_of(event);
    for (const Observer& observer : *observers)
        if (observer.Sees(kind))
            observer.fn(event);
}

// With kinds {"alarm"}, "alarm" is seen and "change" is not; with except set it is the other way
// round. A null kind matches no entry, so only an except observer, or one without kinds, sees it.
bool EventSink::Observer::Sees(const char* kind) const
{
    if (kinds.empty())
        return true;
    for (const std::string& k : kinds)
        if (kind && k == kind)
            return !except;
    return except;
}

void EventSink::Emit(Json::Value& event) { Add(event, true); }

void EventSink::EmitBuffered(Json::Value& event) { Add(event, false); }

void EventSink::EmitBufferedLine(const char* kind, const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 || !WrittenKind(kind))
        return;
    if (pending_.empty())
        pending_since_ = std::chrono::steady_clock::now();
    pending_ += line;
    pending_ += '\n';
}

void EventSink::Flush()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pending_.empty())
        WriteOut();
}

void EventSink::FlushDue(std::chrono::steady_clock::time_point at)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Whichever comes first, 50 ms or 65536 bytes. Lines kept after a failed write keep their old
    // time, so later calls soon try them again.
    if (!pending_.empty() && (at - pending_since_ >= kHold || pending_.size() >= kHoldBytes))
        WriteOut();
}

void EventSink::SetUnwritten(std::vector<std::string> kinds)
{
    // Applies to lines added from now on; those already buffered still go out.
    std::lock_guard<std::mutex> lock(mutex_);
    unwritten_ = std::move(kinds);
}

uint64_t EventSink::WriteFailures() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
}

void EventSink::SetObserver(std::function<void(const Json::Value&)> observer)
{
    auto next = std::make_shared<Observers>();
    // An empty function installs an empty list, which removes all observers.
    if (observer)
        next->push_back({std::move(observer), {}});
    std::lock_guard<std::mutex> lock(mutex_);
    Install(std::move(next));
}

void EventSink::AddObserver(std::function<void(const Json::Value&)> observer)
{
    AddObserver(std::move(observer), {});
}

void EventSink::AddObserver(std::function<void(const Json::Value&)> observer,
                            std::vector<std::string> kinds)
{
    Append({std::move(observer), std::move(kinds)});
}

void EventSink::AddObserverExcept(std::function<void(const Json::Value&)> observer,
                                  std::vector<std::string> kinds)
{
    Append({std::move(observer), std::move(kinds), true});
}

void EventSink::Append(Observer observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied because emitting threads may be walking the old list without the lock. Copy and
    // install share one lock, so two adds at once cannot lose either.
    auto next = observers_ ? std::make_shared<Observers>(*observers_) : std::make_shared<Observers>();
    next->push_back(std::move(observer));
    Install(std::move(next));
}

void EventSink::Install(std::shared_ptr<Observers> next)
{
    bool lines = false;
    for (const Observer& o : *next)
        for (const char* kind : {"record", "stats", "values"})
            lines = lines || o.Sees(kind);
    // True when at least one observer sees one of the three kinds: one for {"alarm"} leaves it
    // false, one for all except "record" and "stats" sets it through "values". Atomic, since
    // Observed() reads it without the mutex.
    observed_ = lines;
    observers_ = std::move(next);
}

const std::vector<EventGroup>& EventGroups()
{
    static const std::vector<EventGroup> groups = {
        {"state", {"start", "stop", "port", "mqtt", "restore", "backlog", "reload", "history", "http"}},
        {"alarms", {"alarm"}},
        {"changes", {"change"}},
        {"writes", {"result", "control", "command"}},
        {"rounds", {"values", "stats", "record", "stored"}},
    };
    return groups;
}

Json::Value MakeEvent(const char* kind)
{
    Json::Value e(Json::objectValue);
    e[Json::StaticString("event")] = Json::StaticString(kind);
    return e;
}

void SetText(Json::Value& member, const char* begin, const char* end)
{
    const char* old_begin = nullptr;
    const char* old_end = nullptr;
    const size_t n = static_cast<size_t>(end - begin);
    // Compared by length and bytes, so embedded zeros count. A member that is not a string fails
    // getString and is replaced; n == 0 keeps memcmp away from pointers that may be null.
    if (member.getString(&old_begin, &old_end) && static_cast<size_t>(old_end - old_begin) == n &&
        (n == 0 || std::memcmp(old_begin, begin, n) == 0))
        return;
    member = Json::Value(begin, end);
}

} // namespace gateway
