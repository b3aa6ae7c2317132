#pragma once

// A reload (SIGHUP): the gateway file and its threshold files read again,
// checked as --check checks them, and applied to the running gateway where
// something changed; refused as a whole, with the old configuration still
// polling, when anything is fatal or a member changed that only a restart
// can change.

#include <cstdio>
#include <functional>
#include <string>

#include <json/value.h>

#include "gateway/app/Gateway.h"
#include "gateway/events/EventSink.h"

namespace gateway {

// The members of the gateway file a reload compares: the first three only
// a restart changes, the links' are restarted when they differ.
struct Fixed {
    std::string history, plugin, workdir, mqtt, http;
};

class Reloader {
public:
    // path: the gateway file; plugin, history: the command line's
    // overrides ("" for none), applied to every reading.
    Reloader(Gateway& gw, EventSink& events, std::string path, std::string plugin,
             std::string history, std::string host_name);

    // After the devices, ports and broker link were applied: the status
    // endpoint restarted (http_changed: its member differs; started or
    // stopped with it added or gone) or rebuilt for the new devices and
    // ports. state: "restarted", "started", "stopped", "" untouched; false
    // with the reason when it cannot listen.
    std::function<bool(bool http_changed, const ConfigChanges& c, std::string* state, std::string* error)> web;

    // Reads, checks and applies; emits one "reload" event and writes one
    // line on standard error when refused or failed. True when applied.
    bool Run();
    // "2026-12-19T08:25:34Z 1a2b3c4d": the running configuration's time
    // and a digest of its file, for the status text.
    std::string Version() const;

    // A file's text in a short digest (FNV-1a, 8 hex digits).
    static std::string Digest(const std::string& text);

private:
    bool Load(GatewayConfig* config, Fixed* fixed, std::string* text, std::string* error) const;
    void Refuse(Json::Value& e, const std::string& why);

    Gateway& gw_;
    EventSink& events_;
    std::string path_, plugin_, history_, host_name_;
    Fixed fixed_;       // as the running configuration has them
    std::string digest_;
    std::string loaded_at_;
    bool primed_ = false;
};

} // namespace gateway
