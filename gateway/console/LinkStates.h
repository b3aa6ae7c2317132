#pragma once

// What is up and what is down: each port and the broker link, followed from
// their "port" and "mqtt" events. A state change gives one line, a retry
// that fails the same way gives none; the whole is one status text for the
// service manager ("polling 1 of 2 port(s); bus1: ...; broker: ..."), with
// the history's trouble from its "history" events (told elsewhere as lines).

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "gateway/config/GatewayConfig.h"

namespace gateway {

class LinkStates {
public:
    explicit LinkStates(const GatewayConfig& config);

    // For a "port" or "mqtt" event that changes a state: true, with what
    // changed ("port bus0 lost (/dev/ttyUSB0): ...", "broker host:1883
    // refused the link: ...") and whether it is trouble. False for other
    // events and for repeats.
    bool Update(const Json::Value& event, std::string* line, bool* trouble);
    // For a "history" event: true when it changes the status text.
    bool UpdateHistory(const Json::Value& event);

    std::string Status() const;
    // "config <time> <digest>": the running configuration, at the status's end.
    void SetConfig(const std::string& version) { config_ = version; }
    bool BrokerConfigured() const { return broker_; }
    // The broker answered at least once: accepted, refused or unreachable.
    bool BrokerTold() const { return !broker_state_.empty(); }
    bool BrokerAccepted() const { return accepted_; }
    const std::string& BrokerAddress() const { return broker_address_; }
    // Why the link is down ("" while connected or before the first attempt).
    std::string BrokerTrouble() const;

private:
    struct Port {
        std::string name;
        std::string path;
        std::string state; // "" until its first event
        std::string error;
        bool was_open = false;
    };

    bool UpdatePort(const Json::Value& e, std::string* line, bool* trouble);
    bool UpdateBroker(const Json::Value& e, std::string* line, bool* trouble);

    std::vector<Port> ports_;
    bool broker_ = false;
    std::string broker_address_;
    std::string broker_state_; // the last "mqtt" state, "" before the first
    std::string broker_reason_;
    bool accepted_ = false;
    std::string config_;
    std::string history_; // the history's trouble, "" while it has none
};

// LinkStates behind a lock, as an EventSink observer: writes each change as
// "fentra-gateway: <line>" to `lines` (when not null) and hands every new
// status to `notify` (the service manager's STATUS=).
class LinkWatch {
public:
    LinkWatch(const GatewayConfig& config, std::FILE* lines);

    // Called under the watch's lock with "STATUS=..." on every change, and
    // by Notify; set it before the events flow.
    std::function<void(const std::string&)> notify;

    void OnEvent(const Json::Value& event);
    // The kinds of event OnEvent reads: those of its handlers.
    static std::vector<std::string> Kinds();
    // Hands state (e.g. "READY=1") with the current status to notify, under
    // the lock, so that no change slips in between.
    void Notify(const std::string& state);
    std::string Status() const;
    // The running configuration's version for the status (see LinkStates);
    // a "reload" event that applied sets it too.
    void SetConfig(const std::string& version);

    // Waits until the broker's first attempt has an outcome, or the time
    // has passed; then whether it ever accepted the link.
    bool WaitBroker(std::chrono::milliseconds timeout);
    // A copy of the states, for the closing words.
    LinkStates States() const;

private:
    // A kind of event and what OnEvent does with it, under the lock. One
    // table for both OnEvent and Kinds: a kind handled is a kind subscribed.
    struct Handler {
        const char* kind;
        void (LinkWatch::*handle)(const Json::Value& event);
    };
    static const Handler kHandlers[];

    // cppcheck-suppress unusedPrivateFunction ; called through kHandlers
    void OnLink(const Json::Value& event);
    // cppcheck-suppress unusedPrivateFunction ; called through kHandlers
    void OnHistory(const Json::Value& event);
    // cppcheck-suppress unusedPrivateFunction ; called through kHandlers
    void OnReload(const Json::Value& event);

    mutable std::mutex mutex_;
    std::condition_variable told_;
    LinkStates states_;
    std::FILE* lines_;
};

} // namespace gateway
