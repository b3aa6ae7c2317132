// Round completion: the host calls of one round, in order, per mode.
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/CoutCapture.h"
#include "support/RecordingHost.h"
#include "support/TestClock.h"
#include "support/TestDevice.h"

namespace {

using Calls = std::vector<std::string>;

// Records, besides the calls, whether json_mutex_ was held during each one
// (probed from another thread, as try_lock on an owned mutex is not allowed),
// and throws from the service named in throw_on.
class ProbingHost : public RecordingHost {
public:
    using RecordingHost::RecordingHost;

    // While this is null, Probe skips the lock check and lock_seen stays empty.
    std::mutex* guarded = nullptr;
    // Compared with the service name given to Probe; empty matches none, so nothing is thrown.
    std::string throw_on;
    // One entry per probed call, in call order, such as "Reset free". Hook and output lines have
    // no entry, so indices here differ from those in calls.
    Calls lock_seen;

    // Like the other overrides, it records the call first and probes second, so a call that throws
    // is still the last one in calls.
    int SendSP(SMDVDevice& d, int type, const unsigned char* p, unsigned len, bool dl) override
    {
        RecordingHost::SendSP(d, type, p, len, dl);
        return Probe("SendSP");
    }
    int Reset(SMDSPDevice& d) override
    {
        RecordingHost::Reset(d);
        return Probe("Reset");
    }
    int CheckThreshold(SMDVDevice& d, const std::string& id, const std::string& name, float v,
                       int flag) override
    {
        RecordingHost::CheckThreshold(d, id, name, v, flag);
        return Probe("CheckThreshold");
    }
    int CheckThresholdBool(SMDVDevice& d, int level, const std::string& key, const std::string& id,
                           const std::string& value, const std::string& msg, bool active,
                           unsigned short flag) override
    {
        RecordingHost::CheckThresholdBool(d, level, key, id, value, msg, active, flag);
        return Probe("CheckThresholdBool");
    }
    int CheckAOReport(SMDVDevice& d, const std::string& id, float v) override
    {
        RecordingHost::CheckAOReport(d, id, v);
        return Probe("CheckAOReport");
    }
    // The base result has to be kept, because Probe returns 0 and the device takes its new alarm
    // flag from this return value.
    unsigned char DoBatchCheckThreshold(SMDVDevice& d, const std::vector<rule_value>& r) override
    {
        const unsigned char result = RecordingHost::DoBatchCheckThreshold(d, r);
        Probe("DoBatchCheckThreshold");
        return result;
    }
    int SaveDeviceHistory(SMDVDevice& d, const unsigned char* p, unsigned len) override
    {
        RecordingHost::SaveDeviceHistory(d, p, len);
        return Probe("SaveDeviceHistory");
    }

private:
    // Notes the lock state before it may throw, so a failing call is noted too. Returns 0
    // otherwise.
    int Probe(const std::string& name)
    {
        if (guarded != nullptr) {
            std::mutex* m = guarded;
            // The explicit async policy forces a second thread. With the default policy the lambda
            // could be deferred and run inside get() on the calling thread, which may own the
            // mutex. get() waits, so the state is taken while the service call is still in
            // progress.
            const bool held = std::async(std::launch::async, [m] {
                                  if (!m->try_lock())
                                      return true;
                                  m->unlock();
                                  return false;
                              }).get();
            lock_seen.push_back(name + (held ? " held" : " free"));
        }
        if (name == throw_on)
            throw std::runtime_error(name + " failed");
        return 0;
    }
};

// A row that starts inactive, with alarm level 2, which comes back as the first argument of
// CheckThresholdBool.
ThresholdEntry Entry(const char* id, float threshold, float recover)
{
    return ThresholdEntry(id, threshold, recover, false, 2);
}

// A setting that reports on change alone, measured from a last value of 0. With a delta of 0.5 a
// value of 21.5 is reported; with a delta of 100 a value of 48 is not.
SMDVDevice::BAOSetting Step(float delta)
{
    SMDVDevice::BAOSetting s;
    s.delta_on = true;
    s.delta = delta;
    s.percent = 0;
    s.period_min = 0;
    s.last_time = 0;
    s.last_value = 0;
    return s;
}

class Round : public ::testing::Test {
protected:
    Round() : host(&out), dev(&host)
    {
        // A fixed time lets the stamped record be compared byte for byte.
        TestClock::local() = boost::posix_time::time_from_string("2026-12-18 10:20:30");
        host.guarded = &dev.json_mutex_;
        dev.data_.data_id = 77;
        dev.data_.temperature = 215;
        dev.data_.humidity = 480;
        // State a round must overwrite.
        dev.comm_state_ = 7;
        dev.alarm_flag_ = 0x01;
        host.batch_result = 0x04;
        dev.batch_rules_.resize(2);
    }

    // The record as forwarded: the fields set above, stamped with the round's time.
    std::vector<unsigned char> Stamped() const
    {
        // Works on a copy, so asking for the expected bytes leaves the device's record as the
        // round left it.
        FENTRA_M4_Data_t d = dev.data_;
        const ttime t = get_ttime(TestClock::local());
        std::memcpy(static_cast<void*>(&d.update_time), &t, sizeof(t));
        std::vector<unsigned char> bytes(sizeof(d));
        std::memcpy(bytes.data(), &d, sizeof(d));
        return bytes;
    }

    // What every completed round does and leaves.
    void ExpectCompleted(std::size_t batch_size)
    {
        EXPECT_EQ(host.comm_state_at_reset, 7u); // set only after the reset
        EXPECT_EQ(dev.comm_state_, 1);
        // The bits differ on purpose: 0x01 would mean the flag was not written, and 0x05 that the
        // batch result was merged into the old flag without clearing it.
        EXPECT_EQ(dev.alarm_flag_, 0x04); // cleared, then the batch result
        EXPECT_TRUE(dev.batch_rules_.empty());
        EXPECT_TRUE(dev.data_ready_);
        EXPECT_EQ(dev.data_time_, TestClock::local());
        // A failed ASSERT leaves this helper and not the calling test; it protects the index
        // below.
        ASSERT_EQ(host.sent.size(), 1u);
        EXPECT_EQ(host.sent[0], Stamped());
        ASSERT_EQ(host.history.size(), 1u);
        EXPECT_EQ(host.history[0], Stamped());
        EXPECT_EQ(out.Lines(), Calls{"rvSize is " + std::to_string(batch_size)});
    }

    // The order of these members matters: host takes the address of out and dev that of host, so
    // each is built after what it points to and destroyed before it.
    TestClock clock;
    CoutCapture out;
    ProbingHost host;
    TestDevice dev;
};

// In mode 1 a rendered value goes first to the threshold check under the alarm form of the signal
// id, then to the change report under the plain id.
TEST_F(Round, ModeOneChecksEverySignalUnderTheLock)
{
    dev.ai_signals_ = {{"k1", {"abcdefghij", "温度"}}, {"k2", {"0123456789", "湿度"}}};
    // The first setting is stored under the alarm form of "abcdefghij", where position 3 becomes 6
    // and position 8 becomes 1. The signal's own id has no setting, so the round must fall back to
    // this one. The second is stored under the plain id, with a delta too large for 48 to be
    // reported.
    dev.ao_settings_["abc6efgh1j"] = Step(0.5f);
    dev.ao_settings_["0123456789"] = Step(100);
    dev.render = [](Json::Value& j) {
        j["k1"] = 21.5;
        j["k2"] = 48;
    };

    dev.RoundDone();

    // Both calls for k1 come before the one for k2, so signals are handled one after the other and
    // not check by check.
    EXPECT_EQ(host.calls, (Calls{
                              "SendSP 5156 15 0",
                              "Reset",
                              "hook RunCheckThreshold",
                              "hook GenJsonData",
                              "CheckThreshold abc6efgh1j 温度 21.5 1",
                              "CheckAOReport abcdefghij 21.5",
                              "CheckThreshold 0126456719 湿度 48 1",
                              "out: rvSize is 2",
                              "DoBatchCheckThreshold 2",
                              "SaveDeviceHistory 15",
                          }));
    // The lock spans the signal checks. The record is forwarded before it is taken, and the batch
    // check and the history save follow its release.
    EXPECT_EQ(host.lock_seen, (Calls{"SendSP free", "Reset free", "CheckThreshold held",
                                     "CheckAOReport held", "CheckThreshold held",
                                     "DoBatchCheckThreshold free", "SaveDeviceHistory free"}));
    ExpectCompleted(2);
    // The borrowed setting now lives under the signal id, and the table is untouched.
    ASSERT_EQ(dev.ao_settings_.count("abcdefghij"), 1u);
    // 21.5 is exact in binary, so comparing floats with == is sound. The reported value becomes
    // the base for the next change.
    EXPECT_EQ(dev.ao_settings_.at("abcdefghij").last_value, 21.5f);
    EXPECT_EQ(dev.ai_signals_.at("k1").first, "abcdefghij");
}

TEST_F(Round, ModeOneSkipsMembersThatAreNotNumbers)
{
    dev.ai_signals_ = {{"absent", {"aaaaaaaaaa", "A"}},
                       {"flag", {"bbbbbbbbbb", "B"}},
                       {"num", {"cccccccccc", "C"}},
                       {"text", {"dddddddddd", "D"}}};
    // "absent" is left out, and the boolean and the string "12" must be skipped although both
    // could be converted to a number.
    dev.render = [](Json::Value& j) {
        j["flag"] = true;
        j["num"] = -3.5;
        j["text"] = "12";
    };

    dev.RoundDone();

    EXPECT_EQ(host.Named("CheckThreshold"), Calls{"CheckThreshold ccc6cccc1c C -3.5 1"});
    // The look-up leaves the missing key behind as a null member.
    ASSERT_TRUE(dev.json_.isMember("absent"));
    EXPECT_TRUE(dev.json_["absent"].isNull());
    ExpectCompleted(2);
}

TEST_F(Round, ModeOneShortSignalIdsArePatchedOnlyWhereTheyReach)
{
    // Positions 3 and 8 are patched where the id has them; it never grows.
    const struct {
        const char* signal_id;
        const char* alarm_form_id;
    } cases[] = {
        {"", ""},
        {"ab", "ab"},
        {"abc", "abc"},
        {"abcd", "abc6"},
        {"abcdefgh", "abc6efgh"},
        {"abcdefghi", "abc6efgh1"},
        {"abcdefghijklm", "abc6efgh1jklm"},
    };
    // One device and host serve all cases, so settings and recorded calls are cleared each time.
    // "abcdefgh" ends at position 7 and gets just the 6; one more character reaches position 8 and
    // gets the 1.
    for (const auto& c : cases) {
        EXPECT_EQ(unidata::alarm_form_id(c.signal_id), c.alarm_form_id);
        dev.ai_signals_ = {{"k", {c.signal_id, "N"}}};
        dev.ao_settings_.clear();
        // For ids of up to three characters this key equals the signal id and is found directly;
        // for longer ones it is reached through the alarm form. Either way the value 5 exceeds the
        // delta of 0.5 and is reported.
        dev.ao_settings_[c.alarm_form_id] = Step(0.5f);
        dev.render = [](Json::Value& j) { j["k"] = 5; };
        host.calls.clear();

        dev.RoundDone();

        EXPECT_EQ(host.Named("Check"),
                  (Calls{std::string("CheckThreshold ") + c.alarm_form_id + " N 5 1",
                         std::string("CheckAOReport ") + c.signal_id + " 5"}))
            << c.signal_id;
        EXPECT_EQ(dev.ao_settings_.count(c.signal_id), 1u);
    }
}

TEST_F(Round, ModeFiveEvaluatesTheFourTablesInOrderUnderTheLock)
{
    dev.b_mode_ = 5;
    // The value 21.5 splits the four rows: above 20 but not above 30, and below 22 but not below
    // 10. The first row of each pair is thus active with a message, the second inactive with an
    // empty one.
    dev.up_thresholds_ = {{"温度值", Entry("U1", 20, 18)}};
    dev.up2_thresholds_ = {{"温度值", Entry("U2", 30, 28)}};
    dev.low_thresholds_ = {{"温度值", Entry("L1", 22, 24)}};
    dev.low2_thresholds_ = {{"温度值", Entry("L2", 10, 12)}};
    // A signal that mode 1 would check, present to show that mode 5 makes no CheckThreshold or
    // CheckAOReport call for it.
    dev.ai_signals_ = {{"温度值", {"abcdefghij", "T"}}};
    dev.render = [](Json::Value& j) { j["温度值"] = 21.5; };

    dev.RoundDone();

    EXPECT_EQ(host.calls, (Calls{
                              "SendSP 5156 15 0",
                              "Reset",
                              "hook RunCheckThreshold",
                              "hook GenJsonData",
                              "CheckThresholdBool 2 温度值 U1 21.5 [当前值21.5高于阈值:20] 1 1",
                              "CheckThresholdBool 2 温度值 U2 21.5 [] 0 1",
                              "CheckThresholdBool 2 温度值 L1 21.5 [当前值21.5低于阈值:22] 1 1",
                              "CheckThresholdBool 2 温度值 L2 21.5 [] 0 1",
                              "out: rvSize is 2",
                              "DoBatchCheckThreshold 2",
                              "SaveDeviceHistory 15",
                          }));
    EXPECT_EQ(host.Named("CheckThresholdBool").size(), 4u);
    // Entries 0 and 1 belong to SendSP and Reset, so the four threshold calls are at 2 to 5.
    for (std::size_t i = 2; i < 6; ++i)
        EXPECT_EQ(host.lock_seen[i], "CheckThresholdBool held");
    ExpectCompleted(2);
    // The rows started inactive, so the new state must have been written back into the tables and
    // not just passed to the host.
    EXPECT_TRUE(std::get<unidata::kActive>(dev.up_thresholds_.at("温度值")));
    EXPECT_TRUE(std::get<unidata::kActive>(dev.low_thresholds_.at("温度值")));
}

TEST_F(Round, OtherModesRenderAndCheckNothing)
{
    // Both a signal and a threshold row are filled in, so a check made by mistake would show up in
    // the calls. State, flag and rules are set anew because the previous round has overwritten
    // them.
    for (int mode : {0, 2, 3, 4, 6}) {
        dev.b_mode_ = mode;
        dev.ai_signals_ = {{"k", {"abcdefghij", "N"}}};
        dev.up_thresholds_ = {{"k", Entry("U1", 0, 0)}};
        dev.render = [](Json::Value& j) { j["k"] = 1; };
        dev.comm_state_ = 7;
        dev.alarm_flag_ = 0x01;
        dev.batch_rules_.resize(3);
        host.calls.clear();

        dev.RoundDone();

        // The RunCheckThreshold hook still runs, but GenJsonData does not, which is why json_
        // stays null below.
        EXPECT_EQ(host.calls, (Calls{"SendSP 5156 15 0", "Reset", "hook RunCheckThreshold",
                                     "out: rvSize is 3", "DoBatchCheckThreshold 3",
                                     "SaveDeviceHistory 15"}))
            << "mode " << mode;
        EXPECT_TRUE(dev.json_.isNull());
        EXPECT_EQ(dev.comm_state_, 1);
        EXPECT_EQ(dev.alarm_flag_, 0x04);
        EXPECT_TRUE(dev.batch_rules_.empty());
    }
}

TEST_F(Round, RestoredRecordCompletesARoundLikeAFreshOne)
{
    // Mode 1 with no signals: rendered, locked and released, nothing checked.
    dev.batch_rules_.clear();
    FENTRA_M4_Data_t cached{};
    cached.data_id = 77;
    cached.temperature = 215;
    cached.humidity = 480;
    // An old stamp that must not survive: ExpectCompleted compares the forwarded and saved records
    // with the round's own time.
    cached.update_time = get_ttime(boost::posix_time::time_from_string("2020-02-29 23:59:58"));
    const auto* p = reinterpret_cast<const unsigned char*>(&cached);
    // Wiping the values set by the fixture means that those found afterwards can come from the
    // cached bytes alone.
    dev.data_ = FENTRA_M4_Data_t{};

    ASSERT_EQ(dev.LoadFromCache(p, sizeof(cached)), 1);

    EXPECT_EQ(host.calls, (Calls{"SendSP 5156 15 0", "Reset", "hook RunCheckThreshold",
                                 "hook GenJsonData", "out: rvSize is 0",
                                 "DoBatchCheckThreshold 0", "SaveDeviceHistory 15"}));
    ExpectCompleted(0);
    EXPECT_EQ(dev.data_.data_id, 77u);
    EXPECT_EQ(dev.data_.temperature, 215);
    EXPECT_EQ(dev.data_.humidity, 480);
    ASSERT_TRUE(dev.json_mutex_.try_lock());
    dev.json_mutex_.unlock();
}

// A device whose own SendSP and Reset show which of them a round honours.
class OverridingDevice : public TestDevice {
public:
    using TestDevice::TestDevice;
    // Does not pass the call on, so a round that went through it would leave no SendSP among the
    // host's calls.
    int SendSP(int, const unsigned char*, unsigned int, bool) override
    {
        overridden_send = true;
        return 0;
    }
    // Counts the call and then passes it on, so the host still records its Reset.
    int Reset() override
    {
        ++own_resets;
        return TestDevice::Reset();
    }
    bool overridden_send = false;
    int own_resets = 0;
};

TEST_F(Round, ForwardsThroughTheHostAndResetsThroughTheDevice)
{
    // The host still probes the mutex of the fixture's device and not that of d, so lock_seen says
    // nothing about this round.
    OverridingDevice d(&host);
    d.b_mode_ = 3;
    d.RoundDone();
    EXPECT_FALSE(d.overridden_send);
    EXPECT_EQ(d.own_resets, 1);
    EXPECT_EQ(host.Named("SendSP"), Calls{"SendSP 5156 15 0"});
    EXPECT_EQ(host.Named("Reset"), Calls{"Reset"});
}

TEST_F(Round, AFailingStepEndsTheRoundAndReleasesTheLock)
{
    const struct {
        int mode;
        const char* throw_on; // empty: the JSON library throws
        // The call that threw, as it is recorded before the exception. In the JSON case no host
        // call throws; the error comes after the rendering hook, when the signal is looked up.
        const char* last_call;
    } cases[] = {
        {1, "Reset", "Reset"},
        {1, "CheckThreshold", "CheckThreshold abc6efgh1j N 5 1"},
        {1, "CheckAOReport", "CheckAOReport abcdefghij 5"},
        {1, "", "hook GenJsonData"},
        {5, "CheckThresholdBool", "CheckThresholdBool 2 k U1 5 [当前值5高于阈值:0] 1 1"},
        {5, "DoBatchCheckThreshold", "DoBatchCheckThreshold 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.throw_on);
        // Each case gets a new host and device, since an aborted round leaves its state behind.
        // The host has no mutex to probe here, so the lock is tested once at the end.
        ProbingHost h;
        TestDevice d(&h);
        h.throw_on = c.throw_on;
        d.b_mode_ = c.mode;
        d.batch_rules_.resize(2);
        d.ai_signals_ = {{"k", {"abcdefghij", "N"}}};
        // The same data serves both modes: mode 1 uses the signal and this setting, mode 5 the
        // threshold row below, whose limit of 0 makes the value 5 an alarm.
        d.ao_settings_["abcdefghij"] = Step(0.5f);
        d.up_thresholds_ = {{"k", Entry("U1", 0, 0)}};
        const bool json_fails = *c.throw_on == '\0';
        d.render = [json_fails](Json::Value& j) {
            // Looking up a member by name in a JSON array makes the library throw
            // Json::LogicError. That type does not derive from std::runtime_error, so the two
            // expectations below cannot be satisfied by each other's error.
            if (json_fails)
                j = Json::Value(Json::arrayValue); // names no member
            else
                j["k"] = 5;
        };

        if (json_fails)
            EXPECT_THROW(d.RoundDone(), Json::LogicError);
        else
            EXPECT_THROW(d.RoundDone(), std::runtime_error);

        ASSERT_FALSE(h.calls.empty());
        EXPECT_EQ(h.calls.back(), c.last_call);
        EXPECT_TRUE(h.history.empty());
        // The rules are dropped after the batch check has returned, so they remain even when that
        // check is the step that throws.
        EXPECT_EQ(d.batch_rules_.size(), 2u);
        // In the signal, threshold and JSON cases the exception leaves while the lock is held, so
        // unwinding has to release it. It is unlocked again at once because a mutex must not be
        // destroyed while owned.
        ASSERT_TRUE(d.json_mutex_.try_lock());
        d.json_mutex_.unlock();
    }
}

} // namespace
