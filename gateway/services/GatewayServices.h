#pragma once

// The gateway's host services: records and alarms become events, records go
// to the history. Devices call in from their port workers' threads. Events
// are buffered: whoever called into the device flushes the sink afterwards.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "gateway/config/GatewayConfig.h"
#include "gateway/events/EventSink.h"
#include "gateway/history/HistoryStore.h"
#include "gateway/history/Record.h"
#include "host/HostServices.h"

namespace gateway {

// Control code the gateway uses to read the outcome of the last register
// write: the driver serves no such code, so it reports the result and passes
// the request on to the host, which answers 0.
constexpr int kCtrlWriteResult = 999;

class GatewayServices : public HostServices {
public:
    // history may be null (records are then not stored).
    GatewayServices(EventSink& events, HistoryStore* history);

    // Before the devices run: the host-side rules, limits of a device.
    void AddDevice(const DeviceConfig& device);
    // After its worker stopped polling it (a reload): forgets its rules,
    // limits and alarm states.
    void RemoveDevice(uint32_t data_id);

    int SendSP(SMDVDevice& dev, int data_type, const unsigned char* data, unsigned int len,
               bool delayed) override;
    int SaveDeviceHistory(SMDVDevice& dev, const unsigned char* data, unsigned int len) override;
    int CheckThreshold(SMDVDevice& dev, const std::string& id, const std::string& name,
                       float value, int flag) override;
    int CheckThresholdBool(SMDVDevice& dev, int level, const std::string& key,
                           const std::string& alarm_id, const std::string& value_text,
                           const std::string& message, bool active, unsigned short flag) override;
    unsigned char DoBatchCheckThreshold(SMDVDevice& dev,
                                        const std::vector<rule_value>& rules) override;
    int CheckAOReport(SMDVDevice& dev, const std::string& id, float value) override;
    int DeviceIoControl(SMDVDevice& dev, int code, const void* in, int in_len, void* out,
                        int out_len, int& out_used) override;

    // Marks the calls made on this thread while it lives as part of a restore
    // from the history, so their record events say "restored": true.
    // The record handed back is one the history holds already: it is not
    // stored again, and the round's history id is the row it came from.
    class RestoreScope {
    public:
        RestoreScope();
        ~RestoreScope();
        RestoreScope(const RestoreScope&) = delete;
        RestoreScope& operator=(const RestoreScope&) = delete;
    };

    // Row id of the device's newest stored record, -1 before the first.
    int64_t LastHistoryId(uint32_t data_id) const;
    // Before a restore: the row the restored record comes from.
    void RestoredFrom(uint32_t data_id, int64_t row);

    // Alarms now raised, as "data_id/alarm_id".
    std::vector<std::string> ActiveAlarms() const;

    // Sees each decoded record a poll forwards (not a restore's), on the
    // port's worker, whether or not anyone observes the record events. Set
    // before the devices run; it must not block.
    std::function<void(uint32_t data_id, const TempHumRecord& record)> on_record;

private:
    // The members every record event has, in this order.
    enum RecordMember {
        kRecordDataId, kRecordDataType, kRecordLen, kRecordDelayed, kRecordRestored, kRecordHex,
        kRecordMembers
    };
    // A record event and its decoded record.
    struct RecordScratch {
        Json::Value event;
        TempHumRecord record;
        EventMembers<kRecordMembers> base;
        EventMembers<kRecordFields> fields; // bound only while the event has them
        std::string line; // the event's line, for a sink nobody observes
    };
    // The state of one of a device's alarms; source is a literal.
    struct AlarmState {
        const char* source;
        std::string alarm_id;
        bool active;
    };
    struct DeviceInfo {
        std::vector<rule_value> rules;
        std::map<std::string, ThresholdLimit> limits;
        // Its port's, reused by the rounds of every device there: they run
        // on the port's worker, one at a time.
        RecordScratch* record = nullptr;
        std::vector<AlarmState> alarms; // under alarms_mutex_
    };

    // Records the state of (device, source, alarm id); true when it changed.
    // The event is built only then: most rounds change nothing.
    bool Changes(uint32_t data_id, const char* source, const std::string& alarm_id, bool active);
    // Completes and emits an alarm event; source is a literal.
    void EmitAlarm(Json::Value& event, const char* source, const std::string& alarm_id,
                   bool active);
    static void WriteRecordLine(std::string& line, uint32_t data_id, int data_type,
                                const unsigned char* data, unsigned len, bool delayed,
                                const TempHumRecord* rec);
    const DeviceInfo* Info(uint32_t data_id) const;
    DeviceInfo* Info(uint32_t data_id);

    EventSink& events_;
    HistoryStore* history_;
    // Changed by a reload while other ports poll; an entry's node stays put
    // while its device runs.
    mutable std::shared_mutex devices_mutex_;
    std::map<uint32_t, DeviceInfo> devices_;
    std::map<std::string, RecordScratch> port_records_; // by port name
    // The alarms of a device: its DeviceInfo's, else (a device that was not
    // added) its entry in other_alarms_. With alarms_mutex_ held.
    std::vector<AlarmState>& AlarmsOf(uint32_t data_id);

    mutable std::mutex alarms_mutex_;
    // A few a device, kept with it: a map node per alarm cost a few hundred
    // bytes a device at thousands of devices.
    std::map<uint32_t, std::vector<AlarmState>> other_alarms_;
    mutable std::mutex rows_mutex_;
    std::map<uint32_t, int64_t> last_rows_;
};

} // namespace gateway
