#include "gateway/north/MqttLink.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include "gateway/ThreadName.h"
#include "gateway/north/Commands.h"
#include "gateway/north/DeliveryLedger.h"
#include "gateway/north/MqttClient.h"
#include "gateway/north/Payloads.h"

namespace gateway::north {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPollTurn(20);        // socket waits while stopping
// Turns of a busy link at least this far apart: what came in meanwhile
// (events, acknowledgements) is handled in one go, and its messages leave
// in few segments. Idle, the link sleeps until something comes.
constexpr milliseconds kMinTurn(50);
// Keep-alive answers, pruned rows and failed publishes reported.
constexpr milliseconds kHousekeeping(1000);
constexpr milliseconds kMinBacklogStep(10);  // between backlog batches, at most this often
constexpr milliseconds kStatsGather(1000);   // waiting for the devices' counters
// Delivery marks go to the history in batches: one write per batch. A crash
// loses at most this much of them, which only sends those rows once more.
constexpr milliseconds kMarkEvery(200);
constexpr size_t kMarkBatch = 512;
constexpr milliseconds kConnectTimeout(5000);
constexpr milliseconds kBackoffMin(500);     // first reconnect delay, doubled per failure
constexpr milliseconds kBackoffMax(30000);
constexpr milliseconds kRescan(5000);        // another look for undelivered rows
constexpr milliseconds kStopGrace(2000);     // waiting for acknowledgements at stop
constexpr milliseconds kPruneReport(10000);
// Backlog rows in flight at most: a quarter of a second of the rate, so
// that acknowledgements, read a turn later, never hold the rate back.
constexpr size_t kMinBacklogInflight = 64;
constexpr size_t kMaxBacklogInflight = 4096;
constexpr size_t kMaxHeld = 1000;       // alarms and results kept while not connected
constexpr size_t kBacklogBatch = 1024;  // rows of one history read: a turn at kMaxBacklogPerS
constexpr size_t kMaxQueuedEvents = 100000;  // beyond: dropped (rows stay in the history)
constexpr const char* kSimulatedSuffix = "-simulated";
constexpr const char* kOnline = "online";
constexpr const char* kOffline = "offline";

// What the link takes of an event: only what it publishes, copied on the
// emitting thread (the event object is not the link's to keep).
struct Note {
    enum class Kind { State, Stats, Alarm, Publish };
    Kind kind = Kind::State;
    uint32_t data_id = 0;
    RoundState state;        // State
    int comm_state = 0;      // Stats
    Json::Value counters;    // Stats, when asked for; null otherwise
    std::string topic;       // Publish
    std::string payload;     // Alarm (its message as a line), Publish
    std::string alarm_id;    // Alarm; empty for a "change" event
};

// What the observer remembers of a device between its events, so that a
// stats event becomes a note only when the link needs it.
struct Watch {
    std::atomic<int> comm_state{-1};    // last one told to the link
    std::atomic<bool> want_counters{false};
};
using Watches = std::map<uint32_t, std::shared_ptr<Watch>>; // by data id

// A reload's new set of devices, for the link thread to take.
struct DeviceUpdate {
    std::vector<LinkDevice> devices;
    std::vector<uint32_t> recreated;
};

// Shared with the event observer, which the sink keeps for good: outlives the link.
struct Inbox {
    std::mutex mutex;
    std::deque<Note> notes;
    uint64_t dropped = 0;
    bool simulated = false; // set before the observer starts
    bool closed = false;
    bool stop = false;
    // Readable while notes wait: the link sleeps in poll(2) on it and the
    // broker's socket. Signalled only when the queue stops being empty.
    const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Replaced whole by a reload, read without the mutex (WatchesNow).
    std::shared_ptr<const Watches> watches = std::make_shared<Watches>();
    std::optional<DeviceUpdate> update; // under mutex

    Inbox() = default;
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;
    ~Inbox()
    {
        if (wake_fd >= 0)
            ::close(wake_fd);
    }

    // False when the note was dropped (a full queue, a closed link).
    bool Push(Note n)
    {
        bool first = false;
        if (!Queue(std::move(n), &first))
            return false;
        if (first)
            Signal();
        return true;
    }

    // first: the note is the first to wait, the link is to be woken.
    bool Queue(Note n, bool* first)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return false;
        if (notes.size() >= kMaxQueuedEvents) {
            ++dropped;
            return false;
        }
        *first = notes.empty();
        notes.push_back(std::move(n));
        return true;
    }

    void Signal() const
    {
        const uint64_t one = 1;
        // Full (it never is) or closed: the link is awake or gone.
        (void)!::write(wake_fd, &one, sizeof(one));
    }

    void Clear() const
    {
        uint64_t count = 0;
        (void)!::read(wake_fd, &count, sizeof(count));
    }

    std::shared_ptr<const Watches> WatchesNow() const { return std::atomic_load(&watches); }

    // A watch for each of the devices, those of devices kept as they were.
    void Follow(const std::vector<LinkDevice>& devices)
    {
        const std::shared_ptr<const Watches> old = WatchesNow();
        auto now = std::make_shared<Watches>();
        for (const LinkDevice& d : devices) {
            const auto it = old->find(d.data_id);
            (*now)[d.data_id] = it != old->end() ? it->second : std::make_shared<Watch>();
        }
        std::atomic_store(&watches, std::shared_ptr<const Watches>(std::move(now)));
    }

    // The observer: on a port's thread, for every event of the gateway.
    void Observe(const Json::Value& e);
    void ObserveStats(const Json::Value& e);
};

bool is_kind(const Json::Value& kind, const char* name)
{
    const char* begin = nullptr;
    const char* end = nullptr;
    if (!kind.getString(&begin, &end))
        return false;
    const size_t n = std::strlen(name);
    return static_cast<size_t>(end - begin) == n && std::memcmp(begin, name, n) == 0;
}

void Inbox::Observe(const Json::Value& e)
{
    if (!e.isObject())
        return;
    const Json::Value& kind = e["event"];
    if (is_kind(kind, "values")) {
        Note n;
        if (StateFromValuesEvent(e, &n.state)) {
            n.data_id = n.state.data_id;
            Push(std::move(n));
        }
    } else if (is_kind(kind, "stats")) {
        ObserveStats(e);
    } else if (is_kind(kind, "alarm")) {
        Note n;
        n.kind = Note::Kind::Alarm;
        n.data_id = e["data_id"].asUInt();
        n.alarm_id = e["alarm_id"].asString();
        n.payload = Compact(AlarmPayload(e, simulated));
        Push(std::move(n));
    } else if (is_kind(kind, "change")) {
        Note n;
        n.kind = Note::Kind::Alarm;
        n.data_id = e["data_id"].asUInt();
        Json::Value p = e;
        if (simulated)
            p["simulated"] = true;
        n.payload = Compact(p);
        Push(std::move(n));
    }
}

// A stats event comes with every poll: a note only when the device's
// communication state changed or the link asked for its counters.
void Inbox::ObserveStats(const Json::Value& e)
{
    const uint32_t id = e["data_id"].asUInt();
    const int state = e["comm_state"].asInt() == 1 ? 1 : 0;
    const std::shared_ptr<const Watches> all = WatchesNow();
    const auto found = all->find(id);
    Watch* w = found == all->end() ? nullptr : found->second.get();
    const bool changed = !w || w->comm_state.exchange(state) != state;
    const bool counters = w && w->want_counters.exchange(false);
    if (!changed && !counters)
        return;
    Note n;
    n.kind = Note::Kind::Stats;
    n.data_id = id;
    n.comm_state = state;
    if (counters) {
        n.counters = Json::Value(Json::objectValue);
        // The event's counters, as they are.
        for (auto it = e.begin(); it != e.end(); ++it) {
            const std::string key = it.name();
            if (key != "event" && key != "ts" && key != "data_id" && key != "ok")
                n.counters[key] = *it;
        }
    }
    // A dropped change is told again with the next stats event.
    if (!Push(std::move(n)) && w)
        w->comm_state.store(-1);
}

// Rows pruned before delivery, told in a "backlog" event at most every
// kPruneReport per device while an outage outlasts the history's bound.
class PruneReport {
public:
    explicit PruneReport(EventSink& events) : events_(events) {}

    void Add(uint32_t data_id, uint64_t count)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Device& d = devices_[data_id];
        d.pending += count;
        d.total += count;
        Flush(data_id, d, false);
    }

    void FlushAll(bool force)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, d] : devices_)
            Flush(id, d, force);
    }

private:
    struct Device {
        uint64_t pending = 0;
        uint64_t total = 0;
        std::chrono::steady_clock::time_point last{};
    };

    void Flush(uint32_t data_id, Device& d, bool force)
    {
        const auto now = std::chrono::steady_clock::now();
        if (d.pending == 0 || (!force && now - d.last < kPruneReport))
            return;
        Json::Value e = MakeEvent("backlog");
        e["data_id"] = data_id;
        e["pruned_undelivered"] = static_cast<Json::UInt64>(d.pending);
        e["pruned_total"] = static_cast<Json::UInt64>(d.total);
        d.pending = 0;
        d.last = now;
        events_.Emit(e);
    }

    EventSink& events_;
    std::mutex mutex_;
    std::map<uint32_t, Device> devices_;
};

std::string host_name()
{
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0 || !name[0])
        return "gateway";
    return name;
}

bool read_password(const std::string& path, std::string* password, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "mqtt.password_file " + path + ": cannot read it (" + std::strerror(errno) + ")";
        return false;
    }
    std::getline(in, *password);
    if (!password->empty() && password->back() == '\r')
        password->pop_back();
    return true;
}

std::vector<LinkDevice> link_devices(const GatewayConfig& gw,
                                     const std::map<uint32_t, std::string>& types)
{
    std::vector<LinkDevice> out;
    for (const DeviceConfig& d : gw.devices) {
        const auto it = types.find(d.data_id);
        out.push_back({d.data_id, it == types.end() ? "" : it->second, ConfiguredAlarms(d)});
    }
    return out;
}

// A kept message's topic under a new base topic.
void rebase(std::string& topic, const std::string& from, const std::string& to)
{
    if (from != to && topic.size() > from.size() && topic.compare(0, from.size(), from) == 0 &&
        topic[from.size()] == '/')
        topic = to + topic.substr(from.size());
}

} // namespace

// What the link keeps across a restart: the events it follows, the rows
// pruned undelivered, its counters.
struct MqttLink::Shared {
    explicit Shared(EventSink& sink) : pruned(std::make_shared<PruneReport>(sink)) {}
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    std::shared_ptr<PruneReport> pruned; // shared with the history's writer
    std::atomic<uint64_t> published{0};  // read by Counts from any thread
    std::atomic<uint64_t> acknowledged{0};
    bool observing = false;              // the observer was added to the events
};

struct MqttLink::Impl {
    Impl(const GatewayConfig& gw, EventSink& sink, HistoryStore& store, Shared& kept)
        : config(*gw.mqtt), gateway_file(gw.file), history_path(gw.history), events(sink),
          history(store), inbox(kept.inbox), pruned(kept.pruned), devices(link_devices(gw, {})),
          published(kept.published), acknowledged(kept.acknowledged)
    {
    }

    // Fixed after Open.
    MqttConfig config;
    std::string gateway_file;
    std::string history_path;
    EventSink& events;
    HistoryStore& history;
    std::shared_ptr<Inbox> inbox;
    std::shared_ptr<PruneReport> pruned; // shared with the history's writer
    std::vector<LinkDevice> devices;
    WriteFn write;
    Topics topics;
    std::string gateway;
    std::string client_id;
    MqttClient client;
    std::thread thread;
    bool started = false;

    // The link thread's own.
    bool connected = false;  // CONNACK accepted
    std::atomic<uint64_t>& published;    // the link's, across restarts
    std::atomic<uint64_t>& acknowledged;
    bool refused = false;    // this attempt's CONNACK refused
    bool announce = false;   // connected: status, availability, discovery to send
    std::string last_state;  // state + reason of the last "mqtt" event
    milliseconds backoff = kBackoffMin;
    Clock::time_point next_attempt{};
    Clock::time_point connect_deadline{};
    DeliveryLedger ledger;             // who has which message
    Clock::time_point marked{};
    bool scanning = false;
    int64_t cursor = 0;
    Clock::time_point next_scan{};
    double tokens = 0;
    Clock::time_point refilled{};
    std::deque<DeliveryLedger::Message> held; // alarms and results, waiting for a session
    std::map<std::string, std::string> discovered; // this session's discovery configs
    std::map<uint32_t, int> comm_state;
    // Each alarm's current state as its retained message, by device and alarm id.
    std::map<std::pair<uint32_t, std::string>, DeliveryLedger::Message> alarm_states;
    std::map<uint32_t, uint64_t> rounds_seen;
    std::map<uint32_t, Json::Value> stats;
    Clock::time_point next_stats{};
    bool gathering = false;            // counters asked for, the stats message waits
    Clock::time_point gather_until{};
    std::set<uint32_t> stats_awaited;
    Clock::time_point next_housekeeping{};
    Clock::time_point woke{};          // the last wake-up
    uint64_t reported_drops = 0;
    uint64_t unsent = 0;               // live rounds neither stored nor sent
    uint64_t failed_publishes = 0;
    std::string publish_error;         // the last one's reason

    // Commands: their own thread, as a write waits for the line.
    std::thread command_thread;
    CommandQueue commands;

    // The topics, the client id and the client for config; false with a reason.
    bool Prepare(std::string* error);

    std::string Broker() const { return config.host + ":" + std::to_string(config.Port()); }

    void Event(const char* state, const std::string& reason, bool retry)
    {
        const std::string key = std::string(state) + "\n" + reason;
        if (key == last_state)
            return;
        last_state = key;
        Json::Value e = MakeEvent("mqtt");
        e["state"] = state;
        e["broker"] = Broker();
        e["client_id"] = client_id;
        if (!reason.empty())
            e["reason"] = reason;
        if (retry)
            e["retry_ms"] = static_cast<Json::Int64>(backoff.count());
        events.Emit(e);
    }

    // Hands a message to the library and tells the ledger; false when the
    // library refused it (counted, told at the next housekeeping).
    bool Send(const std::string& topic, const std::string& payload, bool retain, int* mid,
              bool* written)
    {
        std::string why;
        *mid = client.Publish(topic, payload, config.qos, retain, written, &why);
        if (*mid >= 0) {
            published.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        ++failed_publishes;
        publish_error = why;
        return false;
    }

    // row: the history row the message carries (marked once it is done), -1 for none.
    bool Publish(const std::string& topic, const std::string& payload, bool retain, int64_t row = -1,
                 bool backlog = false)
    {
        int mid = 0;
        bool written = false;
        if (!Send(topic, payload, retain, &mid, &written))
            return false;
        if (row < 0)
            return true;
        ledger.Sent(mid, row, backlog);
        if (written)
            ledger.Done(mid);
        return true;
    }

    // A message that is no history row but must not be lost with its
    // session: the ledger keeps it until it is done.
    void PublishKept(DeliveryLedger::Message m)
    {
        int mid = 0;
        bool written = false;
        if (!Send(m.topic, m.payload, m.retain, &mid, &written) || written)
            return;
        ledger.Sent(mid, std::move(m));
    }

    // Alarms and results while no session is there: the oldest go first
    // when too many wait.
    void Hold(DeliveryLedger::Message m)
    {
        if (held.size() >= kMaxHeld)
            held.pop_front();
        held.push_back(std::move(m));
    }

    void PublishState(RoundState s)
    {
        // A stored round is history: on its own topic, never retained, so
        // that it is not taken for the present.
        s.simulated = config.simulated;
        // A restored state is the device's present told again, not its
        // row's delivery: that row goes (or went) on its own.
        const bool queued = Publish(topics.Device(s.data_id, s.backlog ? "history" : "state"),
                                    StatePayload(s), !s.backlog, s.restored ? -1 : s.history_id,
                                    s.backlog);
        if (!queued && s.history_id < 0)
            ++unsent;
    }

    void PublishAvailability(uint32_t data_id, int state)
    {
        Publish(topics.Device(data_id, "availability"), state == 1 ? kOnline : kOffline, true);
    }

    // --- events from the gateway -------------------------------------------

    void Handle(Note& n)
    {
        switch (n.kind) {
        case Note::Kind::State:
            OnValues(n.state);
            break;
        case Note::Kind::Stats:
            OnStats(n);
            break;
        case Note::Kind::Alarm:
            OnAlarm(n.data_id, n.alarm_id, std::move(n.payload));
            break;
        case Note::Kind::Publish:
            Send(DeliveryLedger::Message{std::move(n.topic), std::move(n.payload), false});
            break;
        }
    }

    // Every live round goes out while connected, whatever the backlog sent
    // or has in flight: a round is never dropped for its id. Not connected,
    // the row waits in the history for the backlog.
    void OnValues(const RoundState& s)
    {
        if (s.history_id >= 0 && !s.restored)
            ledger.SeenLive(s.data_id, s.history_id);
        ClearedUnlessRaised(s.data_id);
        if (connected)
            PublishState(s);
        else if (s.history_id < 0)
            ++unsent;
    }

    // Alarms are not in the history: held in memory while the broker is
    // away, sent once connected, kept until done. Each goes on the device's
    // alarm stream and, retained, as its alarm's current state.
    void OnAlarm(uint32_t data_id, const std::string& alarm_id, std::string payload)
    {
        if (!alarm_id.empty())
            SetAlarmState(data_id, alarm_id, payload);
        Send(DeliveryLedger::Message{topics.Device(data_id, "alarm"), std::move(payload), false});
    }

    void Send(DeliveryLedger::Message m)
    {
        if (connected)
            PublishKept(std::move(m));
        else
            Hold(std::move(m));
    }

    // An alarm starts cleared and only a raise is told, so a configured
    // alarm nothing was told of by a device's second answered round (its
    // first round's checks have run by then) is cleared: its retained state
    // then says so, not what an earlier run left there.
    void ClearedUnlessRaised(uint32_t data_id)
    {
        if (++rounds_seen[data_id] != 2)
            return;
        for (const LinkDevice& d : devices) {
            if (d.data_id != data_id)
                continue;
            for (const ConfiguredAlarm& a : d.alarms) {
                if (alarm_states.count({data_id, a.id}))
                    continue;
                Json::Value p(Json::objectValue);
                p["data_id"] = data_id;
                p["alarm_id"] = a.id;
                p["state"] = "cleared";
                p["value"] = Json::Value();
                if (config.simulated)
                    p["simulated"] = true;
                SetAlarmState(data_id, a.id, Compact(p));
            }
        }
    }

    // Not connected, the state waits in alarm_states: Announce sends it.
    void SetAlarmState(uint32_t data_id, const std::string& alarm_id, const std::string& payload)
    {
        DeliveryLedger::Message m{topics.Alarm(data_id, alarm_id), payload, true};
        alarm_states[{data_id, alarm_id}] = m;
        if (connected)
            PublishKept(std::move(m));
    }

    void OnStats(Note& n)
    {
        const uint32_t id = n.data_id;
        if (!n.counters.isNull()) {
            stats[id] = std::move(n.counters);
            stats_awaited.erase(id);
        }
        const int state = n.comm_state;
        const auto it = comm_state.find(id);
        if (it != comm_state.end() && it->second == state)
            return;
        comm_state[id] = state;
        if (connected)
            PublishAvailability(id, state);
    }

    // --- the connection --------------------------------------------------

    void Attempt()
    {
        refused = false;
        std::string why;
        if (!client.Connect(kConnectTimeout, &why)) {
            Failed("failed", why);
            return;
        }
        connect_deadline = Clock::now() + kConnectTimeout;
    }

    void Failed(const char* state, const std::string& why)
    {
        connected = false;
        scanning = false;
        EndSession();
        Event(state, why, true);
        next_attempt = Clock::now() + backoff;
        backoff = std::min(backoff * 2, kBackoffMax);
    }

    void OnConnack(int rc, const std::string& reason)
    {
        if (rc != 0) {
            refused = true;
            Failed("refused", reason);
            return;
        }
        connected = true;
        ledger.Begin();
        announce = true; // after the callback: the library's calls do not nest
        backoff = kBackoffMin;
        Event("connected", "", false);
    }

    void Announce()
    {
        announce = false;
        Publish(topics.Status(), kOnline, true);
        for (const auto& [id, state] : comm_state)
            PublishAvailability(id, state);
        discovered.clear(); // a new session: every config goes again
        Discovery();
        std::deque<DeliveryLedger::Message> waiting;
        waiting.swap(held);
        for (DeliveryLedger::Message& m : waiting)
            PublishKept(std::move(m));
        // Each alarm's current state last, after whatever older state was
        // held or left to send again: the retained one is the newest (also
        // for a broker that restarted without its store).
        for (const auto& [key, m] : alarm_states)
            PublishKept(m);
        if (config.commands) {
            std::string why;
            if (!client.Subscribe(topics.SetFilter(), config.qos, &why))
                Event("connected", "cannot subscribe to commands: " + why, false);
        }
        StartScan();
        refilled = Clock::now();
        tokens = 0;
    }

    void OnLost(const std::string& reason)
    {
        if (refused)
            return; // told already
        Failed(connected ? "lost" : "failed", reason);
    }

    void OnAcked(int mid)
    {
        acknowledged.fetch_add(1, std::memory_order_relaxed);
        ledger.Done(mid);
    }

    // The session is over: its rows in flight go again from the backlog
    // (the next session's scan starts at the oldest row), its kept
    // messages before those that waited meanwhile.
    void EndSession()
    {
        ledger.End();
        std::vector<DeliveryLedger::Message> again = ledger.TakeResend();
        for (auto it = again.rbegin(); it != again.rend(); ++it) {
            if (held.size() >= kMaxHeld)
                break; // the newest waiting stay
            held.push_front(std::move(*it));
        }
    }

    void FlushDelivered(bool now = false)
    {
        const size_t n = ledger.Delivered().size();
        if (n == 0)
            return;
        const auto t = Clock::now();
        if (!now && n < kMarkBatch && t - marked < kMarkEvery)
            return;
        marked = t;
        history.MarkDelivered(ledger.TakeDelivered());
    }

    // Publishes the library refused and rounds that reached neither the
    // history nor the broker: told, with their counts, once per housekeeping.
    void ReportFailures()
    {
        if (failed_publishes) {
            Json::Value e = MakeEvent("error");
            e["where"] = "mqtt publish";
            e["what"] = std::to_string(failed_publishes) + " messages refused by the client: " +
                        publish_error;
            events.Emit(e);
            failed_publishes = 0;
        }
        if (unsent) {
            Json::Value e = MakeEvent("error");
            e["where"] = "mqtt";
            e["what"] = std::to_string(unsent) + " rounds neither stored in the history nor sent";
            events.Emit(e);
            unsent = 0;
        }
    }

    // --- backlog -----------------------------------------------------------

    void Backlog()
    {
        const auto now = Clock::now();
        if (!connected)
            return;
        if (!scanning) {
            if (now < next_scan)
                return;
            StartScan();
        }
        const double rate = config.backlog_per_s;
        tokens = std::min(rate, tokens + rate * std::chrono::duration<double>(now - refilled).count());
        refilled = now;
        const size_t cap = std::clamp(static_cast<size_t>(rate / 4), kMinBacklogInflight,
                                      kMaxBacklogInflight);
        const size_t room = cap - std::min(ledger.BacklogInFlight(), cap);
        const size_t budget = std::min({static_cast<size_t>(tokens), room, kBacklogBatch});
        if (budget == 0)
            return;
        FlushDelivered(true); // rows acknowledged since are not undelivered
        std::vector<HistoryRow> rows;
        std::string why;
        if (!history.Undelivered(cursor, budget, &rows, &why)) {
            Json::Value e = MakeEvent("error");
            e["where"] = "mqtt backlog";
            e["what"] = why;
            events.Emit(e);
            EndScan(now);
            return;
        }
        for (const HistoryRow& row : rows) {
            cursor = row.id;
            if (ledger.ForBacklog(row.id, row.data_id, now) != DeliveryLedger::Backlog::Send)
                continue;
            SendRow(row);
            tokens -= 1;
        }
        if (rows.size() < budget)
            EndScan(now);
    }

    void StartScan()
    {
        scanning = true;
        cursor = 0;
        ledger.NewScan();
    }

    void EndScan(Clock::time_point now)
    {
        scanning = false;
        next_scan = now + kRescan;
    }

    void SendRow(const HistoryRow& row)
    {
        RoundState s;
        if (!StateFromRecord(row.record, &s)) {
            // Not a record this gateway decodes: sent as it is, never dropped.
            Json::Value p(Json::objectValue);
            p["data_id"] = row.data_id;
            static const char digits[] = "0123456789abcdef";
            std::string hex;
            for (unsigned char c : row.record) {
                hex += digits[c >> 4];
                hex += digits[c & 15];
            }
            p["record_hex"] = hex;
            p["backlog"] = true;
            p["history_id"] = static_cast<Json::Int64>(row.id);
            p["seq"] = static_cast<Json::Int64>(row.id);
            if (config.simulated)
                p["simulated"] = true;
            Publish(topics.Device(row.data_id, "history"), Compact(p), false, row.id, true);
            return;
        }
        s.data_id = row.data_id;
        s.backlog = true;
        s.history_id = row.id;
        PublishState(s);
    }

    // --- discovery ---------------------------------------------------------

    std::string DiscoveryFile() const { return history_path + ".mqtt-discovery"; }

    std::set<std::string> Remembered() const
    {
        std::set<std::string> out;
        std::ifstream in(DiscoveryFile());
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                out.insert(line);
        return out;
    }

    void Remember(const std::set<std::string>& topics_now) const
    {
        const std::string path = DiscoveryFile();
        if (topics_now.empty()) {
            (void)std::remove(path.c_str()); // none kept: no file
            return;
        }
        const std::string tmp = path + ".new";
        {
            std::ofstream out(tmp, std::ios::trunc);
            for (const auto& t : topics_now)
                out << t << '\n';
        }
        if (std::rename(tmp.c_str(), path.c_str()) != 0) {
            Json::Value e = MakeEvent("error");
            e["where"] = "mqtt discovery";
            e["what"] = "cannot write " + path + ": " + std::strerror(errno);
            events.Emit(e);
        }
    }

    // The configs of the devices now: those this session has not sent as
    // they are go out, those of devices gone (or an earlier run's) are cleared.
    void Discovery()
    {
        std::set<std::string> now;
        std::map<std::string, std::string> sent;
        const auto publish = [&](const std::vector<DiscoveryConfig>& configs) {
            for (const DiscoveryConfig& c : configs) {
                const auto it = discovered.find(c.topic);
                if (it == discovered.end() || it->second != c.payload)
                    Publish(c.topic, c.payload, true);
                now.insert(c.topic);
                sent[c.topic] = c.payload;
            }
        };
        if (config.discovery) {
            std::vector<uint32_t> ids;
            for (const LinkDevice& d : devices)
                ids.push_back(d.data_id);
            publish(GatewayDiscoveryConfigs(config, topics, gateway, ids));
            for (const LinkDevice& d : devices)
                publish(DiscoveryConfigs(config, topics, gateway, d));
        }
        // Configs of devices no longer in the file: an empty retained message clears them.
        std::set<std::string> before = Remembered();
        for (const auto& [topic, payload] : discovered)
            before.insert(topic);
        for (const std::string& old : before)
            if (!now.count(old))
                Publish(old, "", true);
        discovered = std::move(sent);
        Remember(now);
    }

    // A reload's devices: what the link keeps of those gone or created
    // again is dropped (their alarms start again), the new set announced.
    void OnDevices(DeviceUpdate& u)
    {
        std::set<uint32_t> kept;
        for (const LinkDevice& d : u.devices)
            kept.insert(d.data_id);
        const auto forget = [&](uint32_t id) {
            return !kept.count(id) ||
                   std::find(u.recreated.begin(), u.recreated.end(), id) != u.recreated.end();
        };
        for (auto it = alarm_states.begin(); it != alarm_states.end();)
            it = forget(it->first.first) ? alarm_states.erase(it) : std::next(it);
        for (auto it = rounds_seen.begin(); it != rounds_seen.end();)
            it = forget(it->first) ? rounds_seen.erase(it) : std::next(it);
        for (auto it = comm_state.begin(); it != comm_state.end();)
            it = kept.count(it->first) ? std::next(it) : comm_state.erase(it);
        for (auto it = stats.begin(); it != stats.end();)
            it = kept.count(it->first) ? std::next(it) : stats.erase(it);
        devices = std::move(u.devices);
        if (connected)
            Discovery();
    }

    // From the stopped link this one replaces: its session ended (what it
    // had in flight is undelivered again or held), what it knew of the
    // devices carries over, its held messages to the new topics.
    void TakeOver(Impl& old, const std::vector<uint32_t>& recreated)
    {
        ledger = std::move(old.ledger);
        held = std::move(old.held);
        for (DeliveryLedger::Message& m : held)
            rebase(m.topic, old.topics.base, topics.base);
        alarm_states = std::move(old.alarm_states);
        for (auto& [key, m] : alarm_states)
            m.topic = topics.Alarm(key.first, key.second);
        comm_state = std::move(old.comm_state);
        rounds_seen = std::move(old.rounds_seen);
        stats = std::move(old.stats);
        reported_drops = old.reported_drops;
        DeviceUpdate u{devices, recreated};
        OnDevices(u); // not connected: nothing is sent yet
    }

    // --- stats -------------------------------------------------------------

    // Every stats_interval_s. The counters come with the devices' next stats
    // events, asked for then (not copied with every poll): the message goes
    // once every device has brought them, or after kStatsGather with the
    // latest known of the rest.
    void Stats(Clock::time_point now)
    {
        if (!config.stats_interval_s || !connected)
            return;
        if (!gathering) {
            if (now < next_stats)
                return;
            next_stats = now + std::chrono::seconds(config.stats_interval_s);
            gathering = true;
            gather_until = now + kStatsGather;
            for (const auto& [id, watch] : *inbox->WatchesNow()) {
                stats_awaited.insert(id);
                watch->want_counters.store(true);
            }
        }
        if (!stats_awaited.empty() && now < gather_until)
            return;
        gathering = false;
        stats_awaited.clear();
        Json::Value p(Json::objectValue);
        p["devices"] = Json::Value(Json::objectValue);
        for (const auto& [id, counters] : stats)
            p["devices"][std::to_string(id)] = counters;
        if (config.simulated)
            p["simulated"] = true;
        Publish(topics.Stats(), Compact(p), false);
    }

    // --- the threads -------------------------------------------------------

    bool Drain()
    {
        std::deque<Note> batch;
        std::optional<DeviceUpdate> update;
        bool stop;
        uint64_t dropped;
        {
            std::lock_guard<std::mutex> lock(inbox->mutex);
            batch.swap(inbox->notes);
            update.swap(inbox->update);
            stop = inbox->stop;
            dropped = inbox->dropped;
        }
        // The events before the new devices were emitted before the reload.
        for (Note& n : batch)
            Handle(n);
        if (update)
            OnDevices(*update);
        if (dropped != reported_drops) {
            Json::Value e = MakeEvent("error");
            e["where"] = "mqtt";
            e["what"] = "events queue full: " + std::to_string(dropped - reported_drops) +
                        " events dropped (their rows stay undelivered in the history)";
            reported_drops = dropped;
            events.Emit(e);
        }
        return !stop;
    }

    // The timers: connecting, backlog, stats, delivery marks, housekeeping.
    void Work(Clock::time_point now)
    {
        if (!client.Socket()) {
            connected = false;
            if (now >= next_attempt)
                Attempt();
        } else if (!connected && !refused && now > connect_deadline) {
            client.Disconnect();
            Failed("failed", "no answer to CONNECT in time");
        }
        Backlog();
        Stats(now);
        if (now >= next_housekeeping) {
            next_housekeeping = now + kHousekeeping;
            pruned->FlushAll(false);
            ReportFailures();
        }
        FlushDelivered();
    }

    // When the next timer of Work is due.
    Clock::time_point NextDue(Clock::time_point now) const
    {
        Clock::time_point due = next_housekeeping;
        if (!client.Socket())
            due = std::min(due, next_attempt);
        else if (!connected && !refused)
            due = std::min(due, connect_deadline + milliseconds(1));
        if (connected && scanning)
            due = std::min(due, now + BacklogStep());
        else if (connected)
            due = std::min(due, next_scan);
        if (connected && config.stats_interval_s)
            due = std::min(due, gathering ? gather_until : next_stats);
        if (!ledger.Delivered().empty())
            due = std::min(due, marked + kMarkEvery);
        return due;
    }

    milliseconds BacklogStep() const
    {
        const int rate = std::max(config.backlog_per_s, 1);
        return std::max(kMinBacklogStep, milliseconds(1000 / rate));
    }

    // Sleeps until a note comes, the broker's socket is ready or a timer is
    // due, then serves the socket.
    void Wait()
    {
        // Under load turns keep a little apart, so that each takes what came
        // meanwhile in one go; an idle link sleeps until something happens.
        std::this_thread::sleep_until(woke + kMinTurn);
        const int fd = client.Fd();
        const auto in = static_cast<short>(POLLIN);
        const auto out = static_cast<short>(client.WantsWrite() ? POLLIN | POLLOUT : POLLIN);
        pollfd fds[2] = {{inbox->wake_fd, in, 0}, {fd, out, 0}};
        const auto now = Clock::now();
        const auto due = NextDue(now);
        const int timeout = due <= now ? 0
                            : static_cast<int>(std::chrono::ceil<milliseconds>(due - now).count());
        const int n = ::poll(fds, fd >= 0 ? 2 : 1, timeout);
        woke = Clock::now();
        if (n > 0 && (fds[0].revents & POLLIN))
            inbox->Clear(); // before the queue is taken: a note after it signals again
        if (fd >= 0)
            client.Serve(n > 0 ? fds[1].revents : short{0});
        if (announce && connected)
            Announce();
    }

    void Run()
    {
        SetThreadName("mqtt");
        for (;;) {
            // The messages of one turn leave together.
            client.Cork(true);
            const bool go = Drain();
            if (go)
                Work(Clock::now());
            client.Cork(false);
            if (!go)
                break;
            Wait();
        }
        Close();
    }

    void Close()
    {
        if (connected) {
            Publish(topics.Status(), kOffline, true);
            const auto until = Clock::now() + kStopGrace;
            while (client.Socket() && ledger.InFlight() > 0 && Clock::now() < until)
                client.Poll(kPollTurn);
            client.Disconnect();
        }
        connected = false;
        EndSession(); // kept messages in flight wait in held for a successor
        FlushDelivered(true);
        ReportFailures();
        Event("stopped", "", false);
    }

    void RunCommands()
    {
        SetThreadName("mqtt commands");
        CommandMessage m;
        while (commands.Pop(&m)) {
            // Nothing from the broker may end the process: whatever throws
            // is the command's refusal.
            WriteCommand cmd;
            Json::Value result;
            try {
                result = RunCommand(m, &cmd);
            } catch (const std::exception& e) {
                cmd = WriteCommand();
                result = Refusal(Json::Value(), std::string("cannot run the command: ") + e.what());
            } catch (...) {
                cmd = WriteCommand();
                result = Refusal(Json::Value(), "cannot run the command");
            }
            Answer(m, cmd.code ? &cmd : nullptr, result);
        }
    }

    // The result, cmd->code set when the write was asked of the worker.
    Json::Value RunCommand(const CommandMessage& m, WriteCommand* cmd)
    {
        const uint32_t data_id = m.data_id;
        if (!inbox->WatchesNow()->count(data_id)) // the devices now, whatever a reload did
            return Refusal(Json::Value(), "no device with data id " + std::to_string(data_id));
        std::string why;
        if (!ParseWriteCommand(m.payload, config, cmd, &why))
            return Refusal(cmd->id, why);
        Json::Value r = write(data_id, cmd->code, cmd->words);
        if (!cmd->id.isNull())
            r["id"] = cmd->id;
        return r;
    }

    // The result on the device's result topic, and the command's audit event.
    // From either thread: the result goes out as a note of the link.
    void Answer(const CommandMessage& m, const WriteCommand* written, const Json::Value& result)
    {
        try {
            Json::Value e = CommandEvent(m, written, result);
            events.Emit(e);
            Note out;
            out.kind = Note::Kind::Publish;
            out.topic = topics.Device(m.data_id, "result");
            out.payload = Compact(result);
            inbox->Push(std::move(out));
        } catch (const std::exception&) {
            // Out of memory: the command goes unanswered, the gateway goes on.
        }
    }

    // On the link thread, inside the library's call. The refusals that need
    // no reading are answered here; the rest wait for the command thread.
    void OnMessage(const std::string& topic, std::string_view payload, bool retained) noexcept
    {
        uint32_t data_id = 0;
        if (!config.commands || !topics.ParseSet(topic, &data_id))
            return;
        try {
            CommandMessage m;
            m.data_id = data_id;
            m.topic = topic;
            m.retained = retained;
            m.bytes = payload.size();
            std::string why;
            if (retained)
                why = kRetainedIgnored;
            else if (payload.size() > kMaxCommandBytes)
                why = TooLarge(payload.size());
            if (why.empty()) {
                m.payload.assign(payload.data(), payload.size());
                const CommandQueue::Pushed pushed = commands.Push(m);
                if (pushed == CommandQueue::Pushed::Taken)
                    return;
                why = pushed == CommandQueue::Pushed::Stopped
                          ? "the gateway is stopping"
                          : "too many commands waiting (at most " + std::to_string(kMaxPendingCommands) +
                                " or " + std::to_string(kMaxPendingCommandBytes) + " bytes); " +
                                std::to_string(commands.Refused()) + " refused so far";
                m.payload = std::string(); // not kept while refused
            }
            Answer(m, nullptr, Refusal(Json::Value(), why));
        } catch (...) {
            // Out of memory: the message goes unanswered, the gateway goes on.
        }
    }
};

MqttLink::MqttLink(const GatewayConfig& config, EventSink& events, HistoryStore& history)
    : shared_(std::make_shared<Shared>(events)),
      impl_(std::make_unique<Impl>(config, events, history, *shared_))
{
}

MqttLink::~MqttLink()
{
    Stop();
    shared_->pruned->FlushAll(true); // the history has closed by now
}

void MqttLink::AttachHistory() { impl_->history.TrackDelivery(true); }

void MqttLink::PrunedUndelivered(uint32_t data_id, uint64_t count)
{
    shared_->pruned->Add(data_id, count);
}

bool MqttLink::Impl::Prepare(std::string* error)
{
    const std::string host = host_name();
    gateway = config.gateway.empty() ? TopicSafe(host) : config.gateway;
    client_id = config.client_id.empty() ? DefaultClientId(host, gateway_file) : config.client_id;
    if (config.simulated) {
        // Off the real gateway's topics, and not taking over its session.
        gateway += kSimulatedSuffix;
        client_id += kSimulatedSuffix;
    }
    topics.base = config.topic_prefix + "/" + gateway;
    std::string password;
    if (!config.password_file.empty() && !read_password(config.password_file, &password, error))
        return false;
    MqttClient::Callbacks cb;
    cb.on_connack = [this](int rc, const std::string& reason) { OnConnack(rc, reason); };
    cb.on_lost = [this](const std::string& reason) { OnLost(reason); };
    cb.on_acked = [this](int mid) { OnAcked(mid); };
    cb.on_message = [this](const std::string& t, std::string_view p, bool retained) {
        OnMessage(t, p, retained);
    };
    const bool ok = client.Init(config, client_id, password, topics.Status(), cb, error);
    std::fill(password.begin(), password.end(), '\0');
    if (!ok)
        return false;
    if (inbox->wake_fd < 0) {
        *error = std::string("MQTT link: no eventfd: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool MqttLink::Open(const std::map<uint32_t, std::string>& device_types, WriteFn write,
                    std::string* error, int64_t own_rows_from)
{
    Impl& d = *impl_;
    // Opened before any round ran: rows from the next id on come live.
    d.ledger.OwnRowsFrom(own_rows_from < 0 ? d.history.NextId() : own_rows_from);
    for (LinkDevice& dev : d.devices) {
        const auto it = device_types.find(dev.data_id);
        dev.device_type = it == device_types.end() ? "" : it->second;
    }
    d.write = std::move(write);
    d.inbox->simulated = d.config.simulated;
    if (!d.Prepare(error))
        return false;
    d.inbox->Follow(d.devices);
    if (!shared_->observing) {
        std::shared_ptr<Inbox> inbox = d.inbox;
        d.events.AddObserver([inbox](const Json::Value& e) { inbox->Observe(e); });
        shared_->observing = true;
    }
    return true;
}

bool MqttLink::Restart(const GatewayConfig& config, const std::map<uint32_t, std::string>& device_types,
                       const std::vector<uint32_t>& recreated, std::string* error)
{
    Impl& old = *impl_;
    auto next = std::make_unique<Impl>(config, old.events, old.history, *shared_);
    next->devices = link_devices(config, device_types);
    next->write = old.write;
    if (!next->Prepare(error))
        return false;
    const bool was_started = old.started;
    Halt(false);
    next->TakeOver(old, recreated);
    shared_->inbox->Follow(next->devices);
    impl_ = std::move(next);
    if (was_started)
        Start();
    return true;
}

void MqttLink::SetDevices(const GatewayConfig& config, const std::map<uint32_t, std::string>& device_types,
                          const std::vector<uint32_t>& recreated)
{
    DeviceUpdate u{link_devices(config, device_types), recreated};
    Inbox& inbox = *shared_->inbox;
    inbox.Follow(u.devices);
    {
        std::lock_guard<std::mutex> lock(inbox.mutex);
        if (inbox.update) // two reloads before the link's next turn: the later set, both recreations
            u.recreated.insert(u.recreated.end(), inbox.update->recreated.begin(),
                               inbox.update->recreated.end());
        inbox.update = std::move(u);
    }
    inbox.Signal();
}

void MqttLink::Start()
{
    Impl& d = *impl_;
    if (d.started)
        return;
    d.started = true;
    d.thread = std::thread([&d] { d.Run(); });
    if (d.config.commands)
        d.command_thread = std::thread([&d] { d.RunCommands(); });
}

// Ends the threads; for good (the inbox closed) or for a successor, which
// takes the notes that wait.
void MqttLink::Halt(bool for_good)
{
    Impl& d = *impl_;
    d.commands.Stop();
    if (d.command_thread.joinable())
        d.command_thread.join();
    {
        std::lock_guard<std::mutex> lock(d.inbox->mutex);
        d.inbox->stop = true;
    }
    d.inbox->Signal();
    if (d.thread.joinable())
        d.thread.join();
    std::lock_guard<std::mutex> lock(d.inbox->mutex);
    if (!for_good) {
        d.inbox->stop = false;
        return;
    }
    d.inbox->closed = true;
    d.inbox->notes.clear();
    d.inbox->update.reset();
}

void MqttLink::Stop() { Halt(true); }

MqttLink::Figures MqttLink::Counts() const
{
    Figures f;
    f.published = shared_->published.load(std::memory_order_relaxed);
    f.acknowledged = shared_->acknowledged.load(std::memory_order_relaxed);
    return f;
}

} // namespace gateway::north
