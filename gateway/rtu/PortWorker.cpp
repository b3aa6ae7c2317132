// The port's worker thread. Order of work on each turn of its loop:
//   1. a queued request (the master keeps the line's silence before it),
//   2. posted work (control requests, reads),
//   3. reopening a closed port when its back-off has run out,
//   4. the poll that is due first.
// A device call (posted work or RefreshStatus) only starts when no request is
// queued, so the request it submits goes out before any other device call
// can change the device's pending request kind.
#include "gateway/rtu/PortWorker.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/prctl.h>

#include "gateway/ThreadName.h"
#include "gateway/rtu/RtuMaster.h"

namespace gateway {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr int kMaxBackoffShift = 20;
constexpr int kDroppedResult = -1;

} // namespace

struct Slot {
    DeviceSlot cfg;
    DeviceStats stats;          // guarded by Impl::mu
    Clock::time_point next_due; // worker thread (and AddDevice before it is seen)
    Clock::time_point poll_started;
};

struct Pending {
    Slot* slot;
    ModbusRequest request;
    bool poll;
};

struct Job {
    std::function<int()> fn;
    std::promise<int> done;
};

struct PortWorker::Impl {
    explicit Impl(PortOptions o)
        : options(std::move(o)), master(options.link, {options.gap_ms, options.late_guard_ms})
    {
    }

    PortOptions options;
    RtuMaster master; // the worker thread's once started

    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<std::unique_ptr<Slot>> slots;
    std::map<const SPModbus*, Slot*> by_device;
    // Queued requests, served from next_request on; emptied (capacity kept)
    // once all are served, so a steady poll allocates nothing.
    std::vector<Pending> requests;
    size_t next_request = 0;
    std::deque<Job> jobs;
    Slot* polling = nullptr; // set while a device's RefreshStatus runs
    bool started = false;
    bool stopping = false;
    bool port_open = false;
    std::string port_error;
    uint64_t reopen_attempts = 0; // opens after a failed open or a lost port
    std::thread thread;

    // Worker thread only.
    Clock::time_point next_reopen;
    int reopen_delay_ms = 0;
    std::string announced;
    RtuReply reply; // of the transaction in hand, reused

    std::function<void(const DeviceSlot&, const DeviceStats&, bool)>* on_poll_done = nullptr;
    std::function<void(const std::string&, const std::string&)>* on_port_state = nullptr;
    std::function<void(const DeviceSlot&, const std::string&)>* on_fault = nullptr;
    std::function<void(Clock::time_point)>* on_idle = nullptr;
    bool idle_told = false; // on_idle ran since the last piece of work

    template <typename F>
    void Shielded(const Slot& s, const char* where, F&& f);
    void Fault(const Slot& s, const char* where, const char* what) const;

    void Run();
    bool Turn(std::unique_lock<std::mutex>& lk);
    Slot* FirstDue();
    void StartPoll(Slot* s);
    void Execute(const Pending& p);
    int Exchange(const Pending& p);
    void Account(const Pending& p, const RtuReply& r, int resent);
    void Deliver(const Pending& p, const RtuReply& r);
    void TryOpen();
    void PortLost(int error);
    void Announce(const std::string& state);
    int Interval(const Slot& s) const;
    void DropAll();
};

// Poll interval of a device: doubled per failed poll from backoff_after on,
// never above backoff_max_ms (nor below the device's own interval). A device
// polled back to back backs off from 1 ms.
int PortWorker::Impl::Interval(const Slot& s) const
{
    const int base = std::max(0, s.cfg.poll_interval_ms);
    const int over = static_cast<int>(s.stats.consecutive_failures) - options.backoff_after;
    if (over < 0)
        return base;
    const int shift = std::min(over + 1, kMaxBackoffShift);
    const long long v = static_cast<long long>(std::max(base, 1)) << shift;
    const long long cap = std::max(options.backoff_max_ms, base);
    return static_cast<int>(std::min(v, cap));
}

// A device or a callback that throws must not end the port's thread: the
// failure is reported and the worker goes on with its next turn.
template <typename F>
void PortWorker::Impl::Shielded(const Slot& s, const char* where, F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        Fault(s, where, e.what());
    } catch (...) {
        Fault(s, where, "unknown exception");
    }
}

void PortWorker::Impl::Fault(const Slot& s, const char* where, const char* what) const
{
    const std::string text = std::string(where) + ": " + what;
    try {
        if (on_fault && *on_fault) {
            (*on_fault)(s.cfg, text);
            return;
        }
    } catch (...) {
    }
    std::cerr << "port " << options.link.port << ": device " << s.cfg.name << ": " << text
              << std::endl;
}

void PortWorker::Impl::Announce(const std::string& state)
{
    if (state == announced)
        return;
    announced = state;
    if (on_port_state && *on_port_state)
        (*on_port_state)(options.link.port, state);
}

void PortWorker::Impl::TryOpen()
{
    std::string error;
    const bool ok = master.Open(&error);
    {
        std::lock_guard<std::mutex> lk(mu);
        if (announced == "unavailable" || announced == "lost")
            ++reopen_attempts;
        port_open = ok;
        if (!ok)
            port_error = error;
    }
    if (ok) {
        reopen_delay_ms = options.reopen_min_ms;
        Announce("open");
        return;
    }
    next_reopen = Clock::now() + Ms(reopen_delay_ms);
    reopen_delay_ms = std::min(2 * reopen_delay_ms, std::max(options.reopen_max_ms, 1));
    if (announced != "lost")
        Announce("unavailable");
}

void PortWorker::Impl::PortLost(int error)
{
    master.Close();
    {
        std::lock_guard<std::mutex> lk(mu);
        port_open = false;
        port_error = options.link.port + ": " + std::strerror(error ? error : EIO);
    }
    reopen_delay_ms = options.reopen_min_ms;
    next_reopen = Clock::now() + Ms(reopen_delay_ms);
    Announce("lost");
}

Slot* PortWorker::Impl::FirstDue()
{
    Slot* first = nullptr;
    for (auto& s : slots) {
        if (s->cfg.max_polls && s->stats.polls >= s->cfg.max_polls)
            continue; // done: its poll before this one ended (requests go first)
        if (!first || s->next_due < first->next_due)
            first = s.get();
    }
    return first;
}

void PortWorker::Impl::StartPoll(Slot* s)
{
    {
        std::lock_guard<std::mutex> lk(mu);
        polling = s;
    }
    s->poll_started = Clock::now();
    Shielded(*s, "RefreshStatus", [&] { s->cfg.device->RefreshStatus(); }); // submits the poll, or nothing
    std::lock_guard<std::mutex> lk(mu);
    polling = nullptr;
    s->next_due = s->poll_started + Ms(Interval(*s));
}

// Sends the request, resending while no reply comes, up to `retries` times;
// the outcome in `reply`. Returns the resends.
int PortWorker::Impl::Exchange(const Pending& p)
{
    master.Transact(p.slot->cfg.slave, p.request, reply); // not open: kNotOpen
    int resent = 0;
    while (resent < options.retries && reply.status == RtuStatus::kTimeout) {
        const int foreign = reply.foreign, late = reply.late;
        master.Transact(p.slot->cfg.slave, p.request, reply);
        reply.foreign += foreign;
        reply.late += late;
        ++resent;
    }
    return resent;
}

// Every counter of one request moves under one lock, so Stats never shows a
// resend whose outcome is not counted yet.
void PortWorker::Impl::Account(const Pending& p, const RtuReply& r, int resent)
{
    std::lock_guard<std::mutex> lk(mu);
    DeviceStats& st = p.slot->stats;
    ++st.requests;
    st.retries += static_cast<uint64_t>(resent);
    st.foreign_frames += static_cast<uint64_t>(r.foreign);
    st.late_frames += static_cast<uint64_t>(r.late);
    if (p.poll)
        ++st.polls;
    switch (r.status) {
    case RtuStatus::kOk: ++st.good; break;
    case RtuStatus::kTimeout: ++st.timeouts; break;
    case RtuStatus::kBadCrc: ++st.crc_errors; break;
    case RtuStatus::kException:
        ++st.exceptions;
        st.last_exception = r.exception_code;
        break;
    case RtuStatus::kMalformed: ++st.malformed; break;
    case RtuStatus::kLinkLost:
    case RtuStatus::kNotOpen: ++st.link_errors; break;
    }
    if (r.status == RtuStatus::kOk || r.status == RtuStatus::kException)
        st.last_rtt_ms = r.rtt_ms;
    if (!p.poll)
        return;
    // An exception is an answer: the link works, the device is not backed off.
    if (r.status == RtuStatus::kOk || r.status == RtuStatus::kException)
        st.consecutive_failures = 0;
    else
        ++st.consecutive_failures;
}

void PortWorker::Impl::Deliver(const Pending& p, const RtuReply& r)
{
    SPModbus& dev = *p.slot->cfg.device;
    if (r.status == RtuStatus::kOk) {
        Shielded(*p.slot, "process_payload", [&] {
            dev.deliver_reply(static_cast<SPModbus::tab_type>(p.request.function),
                              r.words.data(), static_cast<unsigned>(r.words.size()));
        });
        return;
    }
    Shielded(*p.slot, "on_error", [&] { dev.deliver_error(); });
}

void PortWorker::Impl::Execute(const Pending& p)
{
    const int resent = Exchange(p);
    const RtuReply& r = reply;
    if (r.status == RtuStatus::kBadCrc || r.status == RtuStatus::kMalformed)
        master.Resync();
    else if (r.status == RtuStatus::kLinkLost)
        PortLost(r.error);
    Account(p, r, resent);

    DeviceStats st;
    {
        std::lock_guard<std::mutex> lk(mu);
        st = p.slot->stats;
        if (p.poll)
            p.slot->next_due = p.slot->poll_started + Ms(Interval(*p.slot));
    }
    if (p.poll && st.consecutive_failures >= static_cast<uint32_t>(options.backoff_after))
        p.slot->cfg.device->comm_state_ = 0; // offline from the moment it is backed off
    Deliver(p, r);
    if (p.poll && on_poll_done && *on_poll_done)
        Shielded(*p.slot, "on_poll_done",
                 [&] { (*on_poll_done)(p.slot->cfg, st, r.status == RtuStatus::kOk); });
}

// One unit of work; false when there is nothing to do before `wake`.
bool PortWorker::Impl::Turn(std::unique_lock<std::mutex>& lk)
{
    const auto now = Clock::now();
    if (next_request < requests.size()) {
        const Pending p = std::move(requests[next_request++]);
        if (next_request == requests.size()) {
            requests.clear();
            next_request = 0;
        }
        idle_told = false;
        lk.unlock();
        Execute(p);
        lk.lock();
        return true;
    }
    if (!jobs.empty()) {
        Job job = std::move(jobs.front());
        jobs.pop_front();
        idle_told = false;
        lk.unlock();
        try {
            job.done.set_value(job.fn());
        } catch (...) {
            job.done.set_exception(std::current_exception()); // the poster sees it
        }
        lk.lock();
        return true;
    }
    if (!port_open && now >= next_reopen) {
        lk.unlock();
        TryOpen();
        lk.lock();
        return true;
    }
    Slot* due = FirstDue();
    if (due && due->next_due <= now) {
        lk.unlock();
        // No time before the next poll: told so, and the poll starts.
        if (!idle_told && *on_idle)
            (*on_idle)(now);
        idle_told = false;
        StartPoll(due);
        lk.lock();
        return true;
    }
    auto wake = now + Ms(3600 * 1000);
    if (due)
        wake = std::min(wake, due->next_due);
    if (!port_open)
        wake = std::min(wake, next_reopen);
    if (!idle_told && *on_idle) {
        // Once per quiet spell; the state is looked at again afterwards.
        idle_told = true;
        lk.unlock();
        (*on_idle)(wake);
        lk.lock();
        return true;
    }
    cv.wait_until(lk, wake);
    return false;
}

void PortWorker::Impl::Run()
{
    // The line's silences are a few hundred microseconds to milliseconds:
    // the default timer slack (50 us) would stretch every one of them.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // "rtu ttyUSB0": one thread per line, named after its device file.
    const std::string& path = options.link.port;
    SetThreadName("rtu " + path.substr(path.find_last_of('/') + 1));
    std::unique_lock<std::mutex> lk(mu);
    const bool open = port_open;
    lk.unlock();
    if (open)
        Announce("open");
    else
        TryOpen();
    lk.lock();
    while (!stopping)
        Turn(lk);
    lk.unlock();
    master.Close();
    {
        std::lock_guard<std::mutex> g(mu);
        port_open = false;
    }
    if (announced == "open")
        Announce("closed"); // a port that never opened, or was lost, closes nothing
}

void PortWorker::Impl::DropAll()
{
    std::deque<Job> dropped;
    {
        std::lock_guard<std::mutex> lk(mu);
        requests.clear();
        next_request = 0;
        dropped.swap(jobs);
    }
    for (Job& j : dropped)
        j.done.set_value(kDroppedResult);
}

PortWorker::PortWorker(PortOptions options) : impl_(std::make_unique<Impl>(std::move(options)))
{
    impl_->reopen_delay_ms = std::max(impl_->options.reopen_min_ms, 1);
    impl_->on_poll_done = &on_poll_done;
    impl_->on_fault = &on_fault;
    impl_->on_port_state = &on_port_state;
    impl_->on_idle = &on_idle;
}

PortWorker::~PortWorker() { Stop(); }

void PortWorker::AddDevice(const DeviceSlot& slot)
{
    if (!slot.device)
        return;
    auto s = std::make_unique<Slot>();
    s->cfg = slot;
    s->next_due = Clock::now();
    slot.device->SetTransport(this);
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->by_device[slot.device] = s.get();
    impl_->slots.push_back(std::move(s));
    impl_->cv.notify_all();
}

bool PortWorker::Open(std::string* error)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (impl_->started)
        return impl_->port_open;
    impl_->port_open = impl_->master.Open(error);
    if (!impl_->port_open && error)
        impl_->port_error = *error;
    return impl_->port_open;
}

void PortWorker::Start()
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (impl_->started || impl_->stopping)
        return;
    impl_->started = true;
    impl_->thread = std::thread([this] { impl_->Run(); });
}

void PortWorker::Stop()
{
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id())
        impl_->thread.join();
    if (!impl_->thread.joinable())
        impl_->master.Close(); // opened by Open but never started
    impl_->DropAll();
}

std::future<int> PortWorker::Post(std::function<int()> fn)
{
    Job job;
    job.fn = std::move(fn);
    std::future<int> f = job.done.get_future();
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (impl_->stopping) {
        job.done.set_value(kDroppedResult);
        return f;
    }
    impl_->jobs.push_back(std::move(job));
    impl_->cv.notify_all();
    return f;
}

int PortWorker::Submit(SPModbus& dev, const ModbusRequest& request)
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto it = impl_->by_device.find(&dev);
    if (impl_->stopping || it == impl_->by_device.end())
        return -1;
    if (!rtu_request_valid(request)) {
        ++it->second->stats.refused;
        return -1;
    }
    impl_->requests.push_back({it->second, request, impl_->polling == it->second});
    impl_->cv.notify_all();
    return 0;
}

DeviceStats PortWorker::Stats(const SPModbus* dev) const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    auto it = impl_->by_device.find(dev);
    return it == impl_->by_device.end() ? DeviceStats{} : it->second->stats;
}

const std::string& PortWorker::PortPath() const { return impl_->options.link.port; }

bool PortWorker::PortOpen() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->port_open;
}

std::string PortWorker::PortError() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->port_error;
}

uint64_t PortWorker::ReopenAttempts() const
{
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->reopen_attempts;
}

} // namespace gateway
