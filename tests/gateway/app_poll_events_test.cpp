// The lines of a poll's events (record, stats, values) that the gateway
// writes straight from the poll's figures into a sink nobody observes: byte
// for byte those it writes from the event values for an observed sink.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "device/FENTRA_M4_Data.h"
#include "gateway/events/EventSink.h"
#include "gateway/history/Record.h"
#include "gateway/services/GatewayServices.h"
#include "gateway/services/PollEvents.h"
#include "support/TempWorkDir.h"
#include "tests/gateway/app_support.h"

using namespace gateway;

namespace {

constexpr uint32_t kDataId = 42;

// One port's events written to a file: through the lines of their own
// (nobody observes the sink) or through the event values (an observer does).
class Port {
public:
    Port(const std::string& path, bool observed) : path_(path), services_(sink_, nullptr)
    {
        std::string error;
        EXPECT_TRUE(sink_.OpenFile(path, &error)) << error;
        if (observed)
            sink_.SetObserver([](const Json::Value&) {});
        DeviceConfig dc;
        dc.data_id = kDataId;
        dc.port = "bus0";
        services_.AddDevice(dc);
    }
    EventSink& Sink() { return sink_; }
    GatewayServices& Services() { return services_; }
    PollEvents& Events() { return events_; }
    // The lines so far, their time stamps masked.
    std::vector<std::string> Lines()
    {
        sink_.Flush();
        std::ifstream in(path_);
        std::vector<std::string> out;
        const std::regex ts("\"ts\":\"[0-9T:.-]+\"");
        for (std::string l; std::getline(in, l);)
            out.push_back(std::regex_replace(l, ts, "\"ts\":\"T\""));
        return out;
    }

private:
    std::string path_;
    EventSink sink_{nullptr};
    GatewayServices services_;
    PollEvents events_;
};

std::vector<unsigned char> temp_hum(int16_t t, int16_t h, uint32_t data_id = kDataId)
{
    FENTRA_M4_Data_t r{};
    r.data_id = data_id;
    r.temperature = t;
    r.humidity = h;
    r.update_time = ttime{2026, 12, 18, 9, 5, 3};
    std::vector<unsigned char> out(sizeof(r));
    std::memcpy(out.data(), &r, sizeof(r));
    return out;
}

class AppPollEvents : public InTempDir<> {
protected:
    // Runs f on a port of each kind and expects the same lines of both.
    template <class F>
    void ExpectSameLines(F f)
    {
        Port direct("direct.jsonl", false);
        Port observed("observed.jsonl", true);
        f(direct);
        f(observed);
        const auto a = direct.Lines();
        const auto b = observed.Lines();
        ASSERT_FALSE(b.empty());
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i)
            EXPECT_EQ(a[i], b[i]) << "line " << i;
    }
};

} // namespace

TEST_F(AppPollEvents, StatsLinesAreThoseOfTheEvent)
{
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    ExpectSameLines([&](Port& p) {
        DeviceStats s;
        p.Events().Stats(p.Sink(), kDataId, true, 1, s);
        for (double rtt : {0.122449, 23.1, 3.0, 1e-7, 1234.5678901234567, 0.1 + 0.2}) {
            s.polls += 7;
            s.good += 5;
            s.timeouts = 1;
            s.crc_errors = 2;
            s.exceptions = 3;
            s.last_exception = 4;
            s.malformed = 5;
            s.link_errors = 6;
            s.retries = 7;
            s.foreign_frames = 8;
            s.late_frames = 9;
            s.consecutive_failures = 10;
            s.last_rtt_ms = rtt;
            p.Events().Stats(p.Sink(), kDataId + 1, rtt > 1, rtt > 1 ? 65535 : 0, s);
        }
        s.polls = s.good = s.timeouts = s.retries = kMax;
        s.consecutive_failures = std::numeric_limits<uint32_t>::max();
        p.Events().Stats(p.Sink(), std::numeric_limits<uint32_t>::max(), false, 0, s);
    });
}

TEST_F(AppPollEvents, ValuesLinesAreThoseOfTheEventWhateverTheText)
{
    const char* const texts[] = {
        // As the plug-in renders them: names escaped, floats widened.
        R"({"\u66f4\u65b0\u65f6\u95f4":"2026-12-18 22:48:28","\u6e29\u5ea6\u503c":15.600000381469727,"\u6e7f\u5ea6\u503c":78.699996948242188})",
        R"({"a":1,"b":-25,"c":0,"d":-0.0,"e":1.5e3,"f":2.25E-2})",
        R"({"t":true,"f":false,"n":null})",
        R"({"s":"a\"b\\c\u0001\u00e9\/x\ty\n"})",
        "  { \"a\" : 1 ,\n \"b\" : \"x\" }  ",
        "{}",
        R"({"a":1,"ab":2,"b":3})",
        // For the full reader: out of order, repeated, nested, a surrogate,
        // a long integer, not JSON at all.
        R"({"b":1,"a":2})",
        R"({"ab":1,"a":2})",
        R"({"a":1,"a":2})",
        R"({"a":{"b":1},"c":[1,2]})",
        R"({"s":"\ud83d\ude00"})",
        R"({"n":12345678901234567890})",
        "not json",
        "",
    };
    ExpectSameLines([&](Port& p) {
        int64_t id = -1;
        uint64_t round = 0;
        for (const char* t : texts) {
            const char* end = t + std::strlen(t);
            p.Events().Values(p.Sink(), kDataId, round, round % 2 == 0, id, t, end);
            // Again: the second time the same members are set in place.
            p.Events().Values(p.Sink(), kDataId, round + 1, false, id + 1, t, end);
            round += 2;
            id += 2;
        }
        // Back and forth between two texts: each line has its own text's
        // members, not those of the line before.
        for (int i = 0; i < 4; ++i) {
            const char* t = texts[i % 2];
            p.Events().Values(p.Sink(), kDataId, round++, false, id++, t, t + std::strlen(t));
        }
    });
}

TEST_F(AppPollEvents, RecordLinesAreThoseOfTheEventDecodedOrNot)
{
    ExpectSameLines([&](Port& p) {
        BareDevice dev(kDataId);
        BareDevice stranger(7); // no settings: a scratch of its own
        for (const auto& [t, h] : {std::pair<int16_t, int16_t>{156, 787}, {-400, 0}, {32767, 1000}}) {
            const auto rec = temp_hum(t, h);
            p.Services().SendSP(dev, kDataTypeTempHum, rec.data(), 15, false);
            p.Services().SendSP(dev, kDataTypeTempHum, rec.data(), 15, true);
        }
        const auto rec = temp_hum(250, 456);
        {
            GatewayServices::RestoreScope restoring;
            p.Services().SendSP(dev, kDataTypeTempHum, rec.data(), 15, false);
        }
        p.Services().SendSP(dev, kDataTypeTempHum, rec.data(), 14, false); // not the record
        const std::vector<unsigned char> long_one(100, 0xa5);
        p.Services().SendSP(dev, 17, long_one.data(), 100, false);
        p.Services().SendSP(dev, 17, nullptr, 0, false);
        p.Services().SendSP(stranger, kDataTypeTempHum, rec.data(), 15, false);
        p.Services().SendSP(dev, kDataTypeTempHum, rec.data(), 15, false); // decoded again
    });
}

// An observer of some kinds sees those only; while none wants a poll's
// kinds, the poll's lines go on as plain lines and reach no observer.
TEST_F(AppPollEvents, AnObserverOfOtherKindsSeesThoseOnlyAndLeavesThePollsLines)
{
    Port p("kinds.jsonl", false);
    std::vector<std::string> seen;
    p.Sink().AddObserver([&seen](const Json::Value& e) { seen.push_back(e["event"].asString()); },
                         {"port", "mqtt"});
    EXPECT_FALSE(p.Sink().Observed());
    Json::Value port = MakeEvent("port");
    port["port"] = "bus0";
    p.Sink().Emit(port);
    p.Sink().Emit(MakeEvent("stored"));
    const std::vector<unsigned char> r = temp_hum(156, 787);
    SMDVDevice dev;
    dev.data_id_ = kDataId;
    p.Services().SendSP(dev, kDataTypeTempHum, r.data(), static_cast<unsigned>(r.size()), false);
    p.Events().Stats(p.Sink(), kDataId, true, 1, DeviceStats{});
    EXPECT_EQ(seen, std::vector<std::string>{"port"});
    const std::vector<std::string> lines = p.Lines();
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_NE(lines[2].find("\"event\":\"record\""), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("\"event\":\"stats\""), std::string::npos) << lines[3];

    // One that wants a poll's kind takes the poll's events as values again.
    p.Sink().AddObserver([&seen](const Json::Value& e) { seen.push_back(e["event"].asString()); },
                         {"stats"});
    EXPECT_TRUE(p.Sink().Observed());
    p.Events().Stats(p.Sink(), kDataId, true, 1, DeviceStats{});
    EXPECT_EQ(seen, (std::vector<std::string>{"port", "stats"}));
}

// One that sees every kind but a poll's leaves the poll's lines plain; the
// record a poll forwards reaches the services' hook all the same, a
// restore's does not.
TEST_F(AppPollEvents, AnObserverOfAllButThePollsKindsLeavesTheirLinesAndTheRecordHookSeesPolls)
{
    Port p("except.jsonl", false);
    std::vector<std::string> seen;
    p.Sink().AddObserverExcept([&seen](const Json::Value& e) { seen.push_back(e["event"].asString()); },
                               {"record", "stats", "values"});
    EXPECT_FALSE(p.Sink().Observed());
    std::vector<std::pair<uint32_t, int16_t>> hooked;
    p.Services().on_record = [&hooked](uint32_t id, const TempHumRecord& r) {
        hooked.emplace_back(id, r.temperature);
    };
    Json::Value port = MakeEvent("port");
    port["port"] = "bus0";
    p.Sink().Emit(port);
    p.Sink().Emit(MakeEvent("stored"));
    SMDVDevice dev;
    dev.data_id_ = kDataId;
    const std::vector<unsigned char> polled = temp_hum(156, 787);
    p.Services().SendSP(dev, kDataTypeTempHum, polled.data(), static_cast<unsigned>(polled.size()), false);
    {
        GatewayServices::RestoreScope restore;
        const std::vector<unsigned char> restored = temp_hum(201, 500);
        p.Services().SendSP(dev, kDataTypeTempHum, restored.data(), static_cast<unsigned>(restored.size()),
                            false);
    }
    p.Events().Stats(p.Sink(), kDataId, true, 1, DeviceStats{});
    EXPECT_EQ(seen, (std::vector<std::string>{"port", "stored"}));
    EXPECT_EQ(hooked, (std::vector<std::pair<uint32_t, int16_t>>{{kDataId, 156}}));
    const std::vector<std::string> lines = p.Lines();
    ASSERT_EQ(lines.size(), 5U);
    EXPECT_NE(lines[2].find("\"event\":\"record\""), std::string::npos) << lines[2];
    EXPECT_NE(lines[4].find("\"event\":\"stats\""), std::string::npos) << lines[4];
}

// The kinds the gateway file leaves out stay out of the file on both paths:
// lines written straight from a poll's figures as well as events.
TEST_F(AppPollEvents, KindsTheFileLeavesOutStayOutOnBothPaths)
{
    ExpectSameLines([](Port& p) {
        p.Sink().SetUnwritten({"record", "stats", "values"});
        SMDVDevice dev;
        dev.data_id_ = kDataId;
        const std::vector<unsigned char> r = temp_hum(156, 787);
        p.Services().SendSP(dev, kDataTypeTempHum, r.data(), static_cast<unsigned>(r.size()), false);
        p.Events().Stats(p.Sink(), kDataId, true, 1, DeviceStats{});
        const std::string text = R"({"a":1})";
        p.Events().Values(p.Sink(), kDataId, 1, false, 1, text.data(), text.data() + text.size());
        Json::Value port = MakeEvent("port");
        port["port"] = "bus0";
        p.Sink().Emit(port);
        const std::vector<std::string> lines = p.Lines();
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_NE(lines[0].find("\"event\":\"port\""), std::string::npos) << lines[0];
    });
}
