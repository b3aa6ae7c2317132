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
    std::sort(kept.begin(), kept.end(),
              [](const Entry& a, const Entry& b) { return a.order < b.order; });
    for (Entry& e : kept)
        resend_.push_back(std::move(e.message));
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
    const int64_t row = it->second.row;
    Remove(it);
    if (row >= 0 && unmarked_.insert(row).second) {
        delivered_.push_back(row);
        ++acknowledged_;
    }
}

void DeliveryLedger::SeenLive(int64_t row) { horizon_ = std::max(horizon_, row); }

DeliveryLedger::Backlog DeliveryLedger::ForBacklog(int64_t row) const
{
    if (row >= first_own_ && row > horizon_)
        return Backlog::Stop;
    if (rows_.count(row) || unmarked_.count(row))
        return Backlog::Skip;
    return Backlog::Send;
}

std::vector<int64_t> DeliveryLedger::TakeDelivered()
{
    std::vector<int64_t> out;
    out.swap(delivered_);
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
