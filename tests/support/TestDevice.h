#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "device/FENTRA_M4_Data.h"
#include "support/RecordingHost.h"
#include "unidata/UniDataDevice.h"

using TestBase = UniDataDevice<FENTRA_M4_Data_t, SPModbus, 5156>;

// A bare data device: its hooks are recorded in the host's call list, and
// GenJsonData applies whatever the test puts into `render`.
class TestDevice : public TestBase {
public:
    explicit TestDevice(RecordingHost* host = nullptr) : host_(host) { SetHostServices(host); }

    int process_payload(SPModbus::tab_type, unsigned int) override { return 0; }
    void RunCheckThreshold() override { Note("hook RunCheckThreshold"); }
    void GenJsonData() override
    {
        Note("hook GenJsonData");
        std::lock_guard<std::mutex> lock(json_mutex_); // proves the caller does not hold it
        if (render)
            render(json_);
    }

    std::function<void(Json::Value&)> render;

private:
    void Note(const char* what)
    {
        if (!host_)
            return;
        host_->Sync();
        host_->calls.push_back(what);
    }
    RecordingHost* host_;
};
