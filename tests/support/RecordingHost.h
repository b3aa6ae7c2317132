/*
 * Stands in for the host: each service call becomes one line of text in `calls`, and the payloads
 * of SendSP and SaveDeviceHistory are copied as bytes as well. Before a line is added, the
 * standard output that is new since the last look goes into the same list, so log lines and calls
 * read as one timeline. Output written after the last call appears there only once something calls
 * Sync again.
 */
#pragma once

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "host/HostServices.h"
#include "support/CoutCapture.h"

// A host back-end that records every service call, in order, as one text
// line each ("SendSP 5156 15 0"). With a CoutCapture attached, the standard
// output lines written between calls are recorded in place as "out: ...".
class RecordingHost : public HostServices {
public:
    explicit RecordingHost(CoutCapture* out = nullptr) : out_(out) {}

    std::vector<std::string> calls;
    std::vector<std::vector<unsigned char>> sent;    // SendSP payloads
    std::vector<std::vector<unsigned char>> history; // SaveDeviceHistory payloads
    unsigned char batch_result = 0;
    int ioctl_result = 0;
    int ioctl_seen_result = -99; // first 4 output bytes when the handler ran
    unsigned comm_state_at_reset = 0xFFFF;

    // Lines recorded for calls whose text starts with prefix.
    std::vector<std::string> Named(const std::string& prefix) const
    {
        // A plain prefix match: "CheckThreshold" also returns the "CheckThresholdBool" lines, so
        // add a trailing blank to get only the former.
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.compare(0, prefix.size(), prefix) == 0)
                out.push_back(c);
        return out;
    }

    void Sync()
    {
        if (!out_)
            return;
        for (const auto& line : out_->TakeNewLines())
            calls.push_back("out: " + line);
    }

    int SendSP(SMDVDevice&, int type, const unsigned char* data, unsigned len, bool d) override
    {
        sent.emplace_back(data, data + len);
        return Add("SendSP", type, len, d);
    }
    int SaveDeviceHistory(SMDVDevice&, const unsigned char* data, unsigned len) override
    {
        history.emplace_back(data, data + len);
        return Add("SaveDeviceHistory", len);
    }
    int CheckThreshold(SMDVDevice&, const std::string& id, const std::string& name, float v,
                       int flag) override
    {
        return Add("CheckThreshold", id, name, v, flag);
    }
    int CheckThresholdBool(SMDVDevice&, int level, const std::string& key, const std::string& id,
                           const std::string& value, const std::string& msg, bool active,
                           unsigned short flag) override
    {
        // The brackets keep an empty message visible as "[]".
        return Add("CheckThresholdBool", level, key, id, value, "[" + msg + "]", active, flag);
    }
    unsigned char DoBatchCheckThreshold(SMDVDevice&, const std::vector<rule_value>& r) override
    {
        Add("DoBatchCheckThreshold", r.size());
        return batch_result;
    }
    int CheckAOReport(SMDVDevice&, const std::string& id, float v) override
    {
        return Add("CheckAOReport", id, v);
    }
    int Reset(SMDSPDevice& dev) override
    {
        // Read before returning, so it shows the state the device was in when it asked for the
        // reset.
        comm_state_at_reset = dev.comm_state_;
        return Add("Reset");
    }
    int OpenPort(SMDSPDevice&) override { return Add("OpenPort"); }
    int RefreshStatus(SMDSPDevice&) override { return Add("RefreshStatus"); }
    int DeviceIoControl(SMDVDevice&, int code, const void*, int in_len, void* out, int out_len,
                        int& out_used) override
    {
        // Copied before the return, so a test sees what the caller had put in the buffer
        // beforehand.
        if (out && out_len >= 4)
            std::memcpy(&ioctl_seen_result, out, 4);
        Add("DeviceIoControl", code, in_len, out_len, out_used);
        return ioctl_result;
    }

private:
    template <typename... A>
    int Add(const char* name, const A&... args)
    {
        Sync();
        std::ostringstream line;
        // Add("SendSP", 5156, 15, false) gives "SendSP 5156 15 0": a blank before each argument,
        // and bools as 0 or 1.
        line << name;
        ((line << ' ' << args), ...);
        calls.push_back(line.str());
        return 0;
    }

    CoutCapture* out_;
};
