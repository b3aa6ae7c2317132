// Change reporting: absolute step, percentage and period rules over the
// host's change-report settings.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/RecordingHost.h"
#include "support/TestClock.h"
#include "support/TestDevice.h"

namespace {

using Setting = SMDVDevice::BAOSetting;

const char* const kSignalId = "abcdefghij";
const char* const kAlarmFormId = "abc6efgh1j";

// A new record holds zeroes and cleared flags, wherever it is made (on a
// stack or heap that held other bytes before).
TEST(ChangeReportSetting, NewRecordIsAllZero)
{
    alignas(Setting) unsigned char raw[sizeof(Setting)];
    std::memset(raw, 0xA5, sizeof(raw));
    asm volatile("" : : "r"(raw) : "memory"); // the old bytes are really there
    const Setting* s = new (raw) Setting;
    EXPECT_FALSE(s->delta_on);
    EXPECT_FALSE(s->percent_on);
    EXPECT_FALSE(s->period_on);
    EXPECT_EQ(s->delta, 0.0f);
    EXPECT_EQ(s->percent, 0.0f);
    EXPECT_EQ(s->period_min, 0.0f);
    EXPECT_EQ(s->last_time, 0u);
    EXPECT_EQ(s->last_value, 0.0f);
}

// Tests compare whole records, so every field gets a value.
Setting Blank()
{
    Setting s;
    s.delta = 0;
    s.percent = 0;
    s.period_min = 0;
    s.last_time = 0;
    s.last_value = 0;
    return s;
}

Setting Delta(float delta, float last_value)
{
    Setting s = Blank();
    s.delta_on = true;
    s.delta = delta;
    s.last_value = last_value;
    return s;
}

Setting Percent(float percent, float last_value)
{
    Setting s = Blank();
    s.percent_on = true;
    s.percent = percent;
    s.last_value = last_value;
    return s;
}

Setting Period(float minutes, uint32_t last_time)
{
    Setting s = Blank();
    s.period_on = true;
    s.period_min = minutes;
    s.last_time = last_time;
    return s;
}

void ExpectSame(const Setting& a, const Setting& b)
{
    EXPECT_EQ(a.delta_on, b.delta_on);
    EXPECT_EQ(a.delta, b.delta);
    EXPECT_EQ(a.percent_on, b.percent_on);
    EXPECT_EQ(a.percent, b.percent);
    EXPECT_EQ(a.period_on, b.period_on);
    EXPECT_EQ(a.period_min, b.period_min);
    EXPECT_EQ(a.last_time, b.last_time);
    EXPECT_EQ(a.last_value, b.last_value);
}

struct ValueCase {
    Setting setting;
    float value;
    bool reports;
};

class ChangeReport : public ::testing::Test {
protected:
    ChangeReport() : dev(&host) {}

    // Installs one setting under the signal id and offers it one value.
    int Offer(const Setting& s, float v)
    {
        dev.ao_settings_.clear();
        dev.ao_settings_[kSignalId] = s;
        host.calls.clear();
        return dev.CheckAOReport(kAlarmFormId, kSignalId, v);
    }

    const Setting& Stored() { return dev.ao_settings_.at(kSignalId); }

    // A report remembers the value and the time and names the signal id; no
    // report leaves the setting as it was and calls nothing.
    void CheckValueCases(const std::vector<ValueCase>& cases)
    {
        for (const ValueCase& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << "last " << c.setting.last_value << " value " << c.value);
            EXPECT_EQ(Offer(c.setting, c.value), c.reports ? 1 : 0);
            if (c.reports) {
                EXPECT_EQ(Stored().last_value, c.value);
                EXPECT_EQ(Stored().last_time, static_cast<uint32_t>(TestClock::epoch()));
                ASSERT_EQ(host.calls.size(), 1u);
                EXPECT_EQ(host.calls[0].rfind(std::string("CheckAOReport ") + kSignalId + " ", 0),
                          0u)
                    << host.calls[0];
            } else {
                ExpectSame(Stored(), c.setting);
                EXPECT_TRUE(host.calls.empty());
            }
        }
    }

    TestClock clock;
    RecordingHost host;
    TestDevice dev;
};

TEST_F(ChangeReport, AbsoluteStepIsStrictOnBothSides)
{
    CheckValueCases({
                               {Delta(0.5f, 20), 20.5f, false},
                               {Delta(0.5f, 20), 20.6f, true},
                               {Delta(0.5f, 20), 19.4f, true},
                               {Delta(0.5f, 20), 19.5f, false},
                               {Delta(0.5f, 20), 20, false},
                           });
}

TEST_F(ChangeReport, PercentageOfTheLastValue)
{
    CheckValueCases({
                               // Bounds 22 and 18.
                               {Percent(10, 20), 22.5f, true},
                               {Percent(10, 20), 21, false},
                               {Percent(10, 20), 22, false},
                               {Percent(10, 20), 18, false},
                               {Percent(10, 20), 17.5f, true},
                               // The bounds are computed step by step in single
                               // precision, so these values lie exactly on them.
                               {Percent(10, 1), 1.1f, false},
                               {Percent(10, 0.9f), 0.99f, false},
                               {Percent(10, 1.7f), 1.53f, false},
                               // From 0 both bounds are 0: any other value reports.
                               {Percent(10, 0), 0, false},
                               {Percent(10, 0), 0.001f, true},
                               {Percent(10, 0), -0.001f, true},
                               // A negative percentage is taken as written:
                               // the bounds 18 and 22 cross, any value reports.
                               {Percent(-10, 20), 20, true},
                           });
}

TEST_F(ChangeReport, NegativeLastValueReportsOnlyOutsideItsBand)
{
    // From -20 the band is -22 to -18, whichever way the bounds come out.
    CheckValueCases({
                               {Percent(10, -20), -19, false},
                               {Percent(10, -20), -21, false},
                               {Percent(10, -20), -20, false},
                               {Percent(10, -20), -18, false},
                               {Percent(10, -20), -22, false},
                               {Percent(10, -20), -17.9f, true},
                               {Percent(10, -20), -22.1f, true},
                               {Percent(10, -20), 5, true},
                           });
}

TEST_F(ChangeReport, RulesAreTestedTogether)
{
    Setting s = Delta(100, 20);
    s.percent_on = true;
    s.percent = 10;
    s.period_on = true;
    s.period_min = 1;
    s.last_time = static_cast<uint32_t>(TestClock::epoch()) - 61;
    // Neither step rule fires; the period does.
    EXPECT_EQ(Offer(s, 21), 1);
    // Only the percentage rule fires.
    s.last_time = static_cast<uint32_t>(TestClock::epoch());
    EXPECT_EQ(Offer(s, 25), 1);
    // None fires.
    EXPECT_EQ(Offer(s, 21), 0);
}

TEST_F(ChangeReport, OnePeriodMustPassWholly)
{
    // Around multiples of 128 s (where a float holds today's epoch values)
    // and halfway between them, a one-minute period fires only once more
    // than 60 s have passed.
    const std::time_t multiples[] = {1700000000, 1766016000, 2000000000};
    const int offsets[] = {-65, -64, -63, -2, -1, 0, 1, 2, 63, 64, 65};
    const struct {
        int elapsed;
        bool reports;
    } steps[] = {{0, false}, {1, false}, {2, false}, {59, false},
                 {60, false}, {61, true}, {62, true}, {127, true}};
    for (std::time_t multiple : multiples) {
        ASSERT_EQ(multiple % 128, 0);
        for (int offset : offsets) {
            const uint32_t last = static_cast<uint32_t>(multiple + offset);
            for (const auto& step : steps) {
                TestClock::epoch() = static_cast<std::time_t>(last) + step.elapsed;
                EXPECT_EQ(Offer(Period(1, last), 7), step.reports ? 1 : 0)
                    << "last " << last << " elapsed " << step.elapsed;
            }
        }
    }
}

TEST_F(ChangeReport, ClockSetBackBeforeTheLastReportDoesNotFire)
{
    const uint32_t last = 1766016000;
    for (std::time_t now : {std::time_t(last) - 1, std::time_t(last) - 3600, std::time_t(0)}) {
        TestClock::epoch() = now;
        EXPECT_EQ(Offer(Period(1, last), 7), 0) << now;
        EXPECT_EQ(Offer(Period(0, last), 7), 0) << now;
    }
    // A last time near the top of the unsigned range lies in the future.
    TestClock::epoch() = 1766016000;
    EXPECT_EQ(Offer(Period(1, 0xFFFFFFF0u), 7), 0);
}

TEST_F(ChangeReport, FractionalPeriod)
{
    const uint32_t last = 1766016000;
    // Half a minute: 30 s does not fire, 31 s does.
    TestClock::epoch() = last + 30;
    EXPECT_EQ(Offer(Period(0.5f, last), 7), 0);
    TestClock::epoch() = last + 31;
    EXPECT_EQ(Offer(Period(0.5f, last), 7), 1);
}

// Advances one second on every read, to tell the reads apart.
std::time_t TickingEpoch() { return TestClock::epoch()++; }

TEST_F(ChangeReport, LastTimeIsReadAfterTheTests)
{
    unidata::device_clock().epoch_now = &TickingEpoch; // TestClock restores it
    TestClock::epoch() = 1766016000;
    EXPECT_EQ(Offer(Period(1, 1766016000 - 61), 7), 1);
    EXPECT_EQ(Stored().last_time, 1766016001u);

    // Without the period rule only the report itself reads the clock.
    TestClock::epoch() = 1766016100;
    EXPECT_EQ(Offer(Delta(0.5f, 20), 21), 1);
    EXPECT_EQ(Stored().last_time, 1766016100u);
}

TEST_F(ChangeReport, FirstUseCopiesTheSettingOfTheAlarmFormId)
{
    const uint32_t now = static_cast<uint32_t>(TestClock::epoch());
    Setting borrowed = Delta(0.5f, 20);
    borrowed.period_on = true;
    borrowed.period_min = 1;
    borrowed.last_time = now - 30;
    dev.ao_settings_[kAlarmFormId] = borrowed;

    // The copy carries the last value and time: neither rule fires.
    EXPECT_EQ(dev.CheckAOReport(kAlarmFormId, kSignalId, 20.2f), 0);
    ASSERT_EQ(dev.ao_settings_.count(kSignalId), 1u);
    ExpectSame(Stored(), borrowed);
    EXPECT_TRUE(host.calls.empty());

    // From now on the signal id's own entry is used and reported.
    dev.ao_settings_[kAlarmFormId].delta = 100;
    EXPECT_EQ(dev.CheckAOReport(kAlarmFormId, kSignalId, 21), 1);
    EXPECT_EQ(host.calls, std::vector<std::string>{"CheckAOReport abcdefghij 21"});
    EXPECT_EQ(Stored().last_value, 21.0f);
    EXPECT_EQ(Stored().last_time, now);
    EXPECT_EQ(dev.ao_settings_.at(kAlarmFormId).last_value, 20.0f);
    EXPECT_EQ(dev.ao_settings_.at(kAlarmFormId).last_time, now - 30);
}

TEST_F(ChangeReport, NoSettingUnderEitherIdReportsNothingAndAddsNothing)
{
    dev.ao_settings_["other"] = Delta(0.5f, 20);
    for (float v : {0.0f, 1e6f, -1e6f})
        EXPECT_EQ(dev.CheckAOReport(kAlarmFormId, kSignalId, v), 0);
    EXPECT_EQ(dev.ao_settings_.size(), 1u);
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(ChangeReport, AllRulesOffNeverReports)
{
    Setting off = Delta(0.5f, 20);
    off.last_time = 1;
    off.delta_on = false;
    off.percent = 10;
    off.period_min = 1;
    dev.ao_settings_[kSignalId] = off;
    for (float v : {20.0f, 1e6f, -1e6f}) {
        EXPECT_EQ(dev.CheckAOReport(kAlarmFormId, kSignalId, v), 0);
        ExpectSame(Stored(), off);
    }
    EXPECT_TRUE(host.calls.empty());
}

} // namespace
