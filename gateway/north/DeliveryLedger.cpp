/*
 * Tracks each message from the hand-over to the MQTT library until it is acknowledged or its
 * session ends. Sent puts it in flight under its id; Done takes it out and queues its row for
 * TakeDelivered, while End moves kept messages to the resend list and frees the rows for
 * ForBacklog to offer again. rows_ and backlog_inflight_ are tallies of inflight_, so whatever
 * changes one must change the others. Nothing here locks, so calls must not overlap.
 */
#include "gateway/north/DeliveryLedger.h"

#include <algorithm>
#include <utility>

namespace gateway::north {

void DeliveryLedger::Begin()
{
    End(); // a session not told ended is over all the same
    ++session_;
    in_session_ = true;
}

void DeliveryLedger::End()
{
    if (!in_session_)
        return;
    in_session_ = false;
    std::vector<Entry> kept;
    for (auto& [mid, e] : inflight_) {
        if (e.row >= 0)
            ++given_up_;
        if (e.kept)
            kept.push_back(std::move(e));
    }
    // The map has no order of its own; the numbers given in Add restore the order of sending.
    std::sort(kept.begin(), kept.end(),
              [](const Entry& a, const Entry& b) { return a.order < b.order; });
    for (Entry& e : kept)
        resend_.push_back(std::move(e.message));
    // delivered_ and unmarked_ stay: those rows were acknowledged and still have to be marked.
    inflight_.clear();
    rows_.clear();
    backlog_inflight_ = 0;
}

void DeliveryLedger::Add(int mid, Entry e)
{
    const auto old = inflight_.find(mid);
    if (old != inflight_.end())
        Remove(old);
    e.order = ++order_;
    // A row sent both live and from the backlog counts 2, so it stays in flight after the first of
    // its two acknowledgements.
    if (e.row >= 0)
        ++rows_[e.row];
    if (e.backlog)
        ++backlog_inflight_;
    inflight_.emplace(mid, std::move(e));
}

void DeliveryLedger::Sent(int mid, int64_t row, bool backlog)
{
    if (!in_session_)
        return; // nothing can acknowledge it: the row stays undelivered
    Entry e;
    e.row = row;
    e.backlog = backlog && row >= 0;
    Add(mid, std::move(e));
}

void DeliveryLedger::Sent(int mid, Message kept)
{
    if (!in_session_) {
        resend_.push_back(std::move(kept));
        return;
    }
    Entry e;
    e.kept = true;
    e.message = std::move(kept);
    Add(mid, std::move(e));
}

void DeliveryLedger::Remove(std::unordered_map<int, Entry>::iterator it)
{
    const Entry& e = it->second;
    if (e.row >= 0) {
        const auto r = rows_.find(e.row);
        if (r != rows_.end() && --r->second == 0)
            rows_.erase(r);
    }
    if (e.backlog)
        --backlog_inflight_;
    inflight_.erase(it);
}

void DeliveryLedger::Done(int mid)
{
    const auto it = inflight_.find(mid);
    if (it == inflight_.end())
        return;
    // Copied first, as Remove destroys the entry.
    const int64_t row = it->second.row;
    Remove(it);
    // The insert fails for a row already acknowledged through another message, so it is listed and
    // counted once until taken.
    if (row >= 0 && unmarked_.insert(row).second) {
        delivered_.push_back(row);
        ++acknowledged_;
    }
}

void DeliveryLedger::SeenLive(uint32_t data_id, int64_t row)
{
    const auto [it, fresh] = live_.try_emplace(data_id, row);
    if (!fresh)
        it->second = std::max(it->second, row);
    waiting_.erase(row);
}

bool DeliveryLedger::LiveCame(uint32_t data_id, int64_t row) const
{
    const auto it = live_.find(data_id);
    return it != live_.end() && row <= it->second;
}

void DeliveryLedger::NewScan()
{
    // What the last scan did not find waiting is sent or delivered by now.
    for (auto it = waiting_.begin(); it != waiting_.end();)
        it = it->second.scan < scan_ ? waiting_.erase(it) : std::next(it);
    ++scan_;
}

DeliveryLedger::Backlog DeliveryLedger::ForBacklog(int64_t row, uint32_t data_id,
                                                   Clock::time_point now)
{
    if (rows_.count(row) || unmarked_.count(row))
        return Backlog::Skip;
    if (row < first_own_ || LiveCame(data_id, row))
        return Backlog::Send;
    // Another device's newer round may have come first: only this device's
    // own rounds say whether the row's round is still on its way.
    const auto it = waiting_.try_emplace(row, Waiting{now, scan_}).first;
    // try_emplace left an earlier since alone, so the wait runs on across scans: first found at 0
    // s, a row waits at 1.9 s and is sent at 2 s.
    it->second.scan = scan_;
    if (now - it->second.since < kLiveWait)
        return Backlog::Wait;
    waiting_.erase(it);
    return Backlog::Send;
}

std::vector<int64_t> DeliveryLedger::TakeDelivered()
{
    std::vector<int64_t> out;
    out.swap(delivered_);
    // From here ForBacklog no longer skips these rows, so the caller must mark them before it
    // reads undelivered rows again.
    unmarked_.clear();
    return out;
}

std::vector<DeliveryLedger::Message> DeliveryLedger::TakeResend()
{
    std::vector<Message> out;
    out.swap(resend_);
    return out;
}

} // namespace gateway::north
