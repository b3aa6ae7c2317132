/*
 * Follows the state of each port and of the broker link from their events, and tells changes but
 * not repeats. LinkStates holds the states and words them; LinkWatch puts a lock around it, prints
 * the lines, hands the new status to the notify callback and wakes whoever waits for the broker.
 * Events enter through LinkWatch::OnEvent, which finds the handler in a table and runs it with the
 * lock held, so the handlers take no lock themselves.
 */
#include "gateway/console/LinkStates.h"

#include <utility>

#include "gateway/history/HistoryStore.h"

namespace gateway {

namespace {

const char* const kOpen = "open";
const char* const kConnected = "connected";
const char* const kLost = "lost";
const char* const kFailed = "failed";
const char* const kRefused = "refused";

} // namespace

LinkStates::LinkStates(const GatewayConfig& config)
{
    // The state starts empty, which matches no event, so a port's first event always counts as a
    // change.
    for (const PortConfig& p : config.ports)
        ports_.push_back({p.name, p.options.link.port, "", "", false});
    if (config.mqtt) {
        broker_ = true;
        broker_address_ = config.mqtt->host + ":" + std::to_string(config.mqtt->Port());
    }
}

bool LinkStates::Update(const Json::Value& e, std::string* line, bool* trouble)
{
    const std::string kind = e["event"].asString();
    if (kind == "port")
        return UpdatePort(e, line, trouble);
    if (kind == "mqtt")
        return UpdateBroker(e, line, trouble);
    return false;
}

bool LinkStates::UpdatePort(const Json::Value& e, std::string* line, bool* trouble)
{
    const std::string name = e["port"].asString();
    Port* port = nullptr;
    for (Port& p : ports_)
        if (p.name == name)
            port = &p;
    // A port that the configuration did not name is added and from then on counts in the status.
    // The pointer is taken after push_back, which may move the elements.
    if (!port) {
        ports_.push_back({name, "", "", "", false});
        port = &ports_.back();
    }
    const std::string state = e["state"].asString();
    if (e.isMember("path"))
        port->path = e["path"].asString();
    // Path and error are stored before the test for a repeat, so Status() gives the newest reason
    // even when no line is told. An event without an error clears the old one.
    port->error = e["error"].asString();
    if (state == port->state)
        return false;
    // Must be read before was_open is updated below, or the first opening would already say
    // "back". The order open, lost, open gives "open", "lost", "back".
    const bool back = state == kOpen && port->was_open;
    port->state = state;
    port->was_open = port->was_open || state == kOpen;
    std::string l = "port " + name + " ";
    if (state == kOpen)
        l += back ? "back" : "open";
    else if (state == "unavailable")
        l += "cannot be opened";
    else
        l += state;
    l += " (" + port->path + ")";
    if (!port->error.empty())
        l += ": " + port->error;
    if (state == "unavailable" || state == kLost)
        l += "; retrying";
    *line = l;
    *trouble = state != kOpen && state != "closed";
    return true;
}

bool LinkStates::UpdateBroker(const Json::Value& e, std::string* line, bool* trouble)
{
    const std::string state = e["state"].asString();
    const std::string reason = e["reason"].asString();
    const std::string before = broker_state_;
    if (e.isMember("broker"))
        broker_address_ = e["broker"].asString();
    // Attempts after a loss that fail too are the same outage; a stop says
    // nothing an operator needs.
    const bool same = state == before || (state == kFailed && before == kLost) || state == "stopped";
    // After connected, lost, failed, failed only the loss is told, yet the stored state and reason
    // move on to the last failure. A stop changes neither, so BrokerTrouble still gives the last
    // real outcome.
    if (state != "stopped") {
        broker_state_ = state;
        broker_reason_ = reason;
    }
    if (same)
        return false;
    std::string l = "broker " + broker_address_ + " ";
    if (state == kConnected) {
        // The flag is never cleared, so later connections say "back" and BrokerAccepted() means
        // accepted at least once.
        l += accepted_ ? "back" : "connected";
        accepted_ = true;
    } else if (state == kRefused) {
        l += "refused the link";
    } else if (state == kFailed) {
        l += "unreachable";
    } else {
        l += state;
    }
    if (!reason.empty())
        l += ": " + reason;
    if (state == kRefused || state == kFailed || state == kLost)
        l += "; retrying";
    *line = l;
    *trouble = state != kConnected;
    return true;
}

bool LinkStates::UpdateHistory(const Json::Value& e)
{
    if (e["event"].asString() != "history")
        return false;
    std::string words =
        HistoryStore::StatusWords(e["state"].asString(), e["error"].asString(), e["held"].asUInt64());
    // The wording is compared, not the event, so events that lead to the same words count as no
    // change.
    if (words == history_)
        return false;
    history_ = std::move(words);
    return true;
}

std::string LinkStates::BrokerTrouble() const
{
    if (broker_state_.empty() || broker_state_ == kConnected)
        return "";
    // States other than refused and lost, failed among them, read as "unreachable".
    const std::string what = broker_state_ == kRefused ? "refused" : broker_state_ == kLost ? "lost" : "unreachable";
    return broker_reason_.empty() ? what : what + ": " + broker_reason_;
}

std::string LinkStates::Status() const
{
    size_t open = 0;
    std::string down;
    for (const Port& p : ports_) {
        if (p.state == kOpen) {
            ++open;
            continue;
        }
        // A port that is not open is listed with its error or, lacking one, its state. With bus0
        // open and bus1 lost without an error the text is "polling 1 of 2 port(s); bus1: lost".
        down += "; " + p.name + ": ";
        if (!p.error.empty())
            down += p.error;
        else
            down += p.state.empty() ? "opening" : p.state;
    }
    std::string s = "polling " + std::to_string(open) + " of " + std::to_string(ports_.size()) +
                    " port(s)" + down;
    if (broker_) {
        const std::string trouble = BrokerTrouble();
        s += "; broker: ";
        // An empty state means no attempt has ended yet; an empty trouble after that means the
        // link is up.
        s += broker_state_.empty() ? "connecting" : trouble.empty() ? "connected" : trouble;
    }
    if (!history_.empty())
        s += "; " + history_;
    if (!config_.empty())
        s += "; " + config_;
    return s;
}

LinkWatch::LinkWatch(const GatewayConfig& config, std::FILE* lines) : states_(config), lines_(lines) {}

void LinkWatch::SetConfig(const std::string& version)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing is sent to notify here; the version goes out with the next status.
    states_.SetConfig(version);
}

const LinkWatch::Handler LinkWatch::kHandlers[] = {
    {"port", &LinkWatch::OnLink},
    {"mqtt", &LinkWatch::OnLink},
    {"history", &LinkWatch::OnHistory},
    {"reload", &LinkWatch::OnReload},
};

std::vector<std::string> LinkWatch::Kinds()
{
    std::vector<std::string> kinds;
    for (const Handler& h : kHandlers)
        kinds.emplace_back(h.kind);
    return kinds;
}

void LinkWatch::OnEvent(const Json::Value& event)
{
    const std::string kind = event["event"].asString();
    // The lock stays held while a handler calls notify, and the mutex is not recursive, so the
    // callback must not call back into this object or it would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Handler& h : kHandlers)
        if (kind == h.kind) {
            (this->*h.handle)(event);
            return;
        }
}

void LinkWatch::OnReload(const Json::Value& event)
{
    // A reload that failed or names no configuration leaves the status as it is.
    if (!event["ok"].asBool() || !event.isMember("config"))
        return;
    // A refusal tells its own line; where nobody reads the events (the
    // journal) what was applied gets one as well.
    if (lines_) {
        (void)std::fprintf(lines_, "fentra-gateway: reload %s\n", event["summary"].asString().c_str());
        (void)std::fflush(lines_);
    }
    // Stored before the status is built, so the text sent already names the new configuration.
    states_.SetConfig(event["config"].asString());
    if (notify)
        notify("STATUS=" + states_.Status());
}

void LinkWatch::OnHistory(const Json::Value& event)
{
    if (states_.UpdateHistory(event) && notify)
        notify("STATUS=" + states_.Status());
}

// A port's or the broker's event.
void LinkWatch::OnLink(const Json::Value& event)
{
    std::string line;
    bool trouble = false;
    if (!states_.Update(event, &line, &trouble))
        return;
    // At the stop a port closes: nothing to tell, the stop is the operator's.
    if (lines_ && event["state"].asString() != "closed") {
        (void)std::fprintf(lines_, "fentra-gateway: %s\n", line.c_str());
        (void)std::fflush(lines_);
    }
    if (notify)
        notify("STATUS=" + states_.Status());
    // Port events wake the waiter too; WaitBroker tests its condition again and goes on waiting.
    told_.notify_all();
}

void LinkWatch::Notify(const std::string& state)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // State and status go out in one call, for example "READY=1", a line break, then "STATUS=...".
    if (notify)
        notify(state + "\nSTATUS=" + states_.Status());
}

std::string LinkWatch::Status() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return states_.Status();
}

bool LinkWatch::WaitBroker(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The lock is released while waiting, so events can still come in. The condition is tested
    // before the first wait, so an outcome that came earlier returns at once. A refusal also ends
    // the wait, and the result is then false unless the link was accepted before.
    told_.wait_for(lock, timeout, [this] { return states_.BrokerTold(); });
    return states_.BrokerAccepted();
}

LinkStates LinkWatch::States() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
}

} // namespace gateway
