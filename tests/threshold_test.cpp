// Four-level threshold evaluation: hysteresis, alarm texts and the one host
// call per evaluated entry per round.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/RecordingHost.h"
#include "support/TestDevice.h"

namespace {

const char* const kSignal = "温度值";

ThresholdEntry Entry(float threshold, float recover, bool active = false)
{
    return ThresholdEntry("A001", threshold, recover, active, 2);
}

// One signal, one table, evaluated round after round.
class ThresholdFixture : public ::testing::Test {
protected:
    ThresholdFixture() : dev(&host) {}

    // Sets the signal's value and evaluates the table once; returns the
    // host calls of that round.
    std::vector<std::string> Round(const Json::Value& value, bool upper)
    {
        dev.json_[kSignal] = value;
        host.calls.clear();
        std::lock_guard<std::mutex> lock(dev.json_mutex_);
        dev.CheckSignalThresholdMap(table, upper);
        return host.calls;
    }

    bool Active() { return std::get<unidata::kActive>(table.at(kSignal)); }

    RecordingHost host;
    TestDevice dev;
    ThresholdTable table;
};

struct HysteresisCase {
    const char* name;
    bool upper;
    float threshold;
    float recover;
    std::vector<double> values;
    std::vector<bool> active;
};

TEST_F(ThresholdFixture, HysteresisSequences)
{
    const HysteresisCase cases[] = {
        // Equal to the threshold raises, equal to the recover value clears.
        {"upper 30/28", true, 30, 28, {30, 29, 28, 29}, {true, true, false, false}},
        {"lower 5/7", false, 5, 7, {5, 6, 7, 6}, {true, true, false, false}},
        // A recover value beyond the threshold: a value between the two
        // raises and clears on alternate rounds.
        {"upper recover above", true, 30, 32, {31, 31, 31, 31}, {true, false, true, false}},
        {"lower recover below", false, 5, 3, {4, 4, 4, 4}, {true, false, true, false}},
    };
    for (const HysteresisCase& c : cases) {
        SCOPED_TRACE(c.name);
        table = {{kSignal, Entry(c.threshold, c.recover)}};
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            const std::vector<std::string> calls = Round(c.values[i], c.upper);
            ASSERT_EQ(calls.size(), 1u) << "round " << i;
            EXPECT_EQ(Active(), c.active[i]) << "round " << i;
            // The call carries the new flag; an inactive entry has no text.
            const std::string tail = c.active[i] ? "] 1 1" : " [] 0 1";
            EXPECT_EQ(calls[0].substr(calls[0].size() - tail.size()), tail) << calls[0];
        }
    }
}

TEST_F(ThresholdFixture, CallCarriesLevelKeyIdValueTextAndThreshold)
{
    struct Case {
        bool upper;
        float threshold;
        float recover;
        bool active_before;
        double value;
        const char* call;
    };
    const Case cases[] = {
        {true, 30, 28, false, 30.5,
         "CheckThresholdBool 2 温度值 A001 30.5 [当前值30.5高于阈值:30] 1 1"},
        {false, 5, 7, false, 4, "CheckThresholdBool 2 温度值 A001 4 [当前值4低于阈值:5] 1 1"},
        // Still active: the text quotes the threshold, never the recover value.
        {true, 30, 28, true, 29, "CheckThresholdBool 2 温度值 A001 29 [当前值29高于阈值:30] 1 1"},
        {false, 5, 7, true, 6, "CheckThresholdBool 2 温度值 A001 6 [当前值6低于阈值:5] 1 1"},
        // Numbers are written as a float is, with up to nine digits.
        {true, 20, 18, false, 23.4,
         "CheckThresholdBool 2 温度值 A001 23.3999996 [当前值23.3999996高于阈值:20] 1 1"},
        {true, 28.1f, 25, false, 30,
         "CheckThresholdBool 2 温度值 A001 30 [当前值30高于阈值:28.1000004] 1 1"},
        {false, 5, 7, false, 23.4, "CheckThresholdBool 2 温度值 A001 23.3999996 [] 0 1"},
    };
    for (const Case& c : cases) {
        table = {{kSignal, Entry(c.threshold, c.recover, c.active_before)}};
        EXPECT_EQ(Round(c.value, c.upper), std::vector<std::string>{c.call});
    }
}

TEST_F(ThresholdFixture, ValueIsComparedInSinglePrecision)
{
    // 29.9999999 is 30 as a float, so it reaches a threshold of 30.
    table = {{kSignal, Entry(30, 28)}};
    EXPECT_EQ(Round(29.9999999, true),
              std::vector<std::string>{
                  "CheckThresholdBool 2 温度值 A001 30 [当前值30高于阈值:30] 1 1"});
    // 28.0000001 is 28 as a float: equal to the recover value, it clears.
    Round(28.0000001, true);
    EXPECT_FALSE(Active());
}

TEST_F(ThresholdFixture, MembersThatAreNotNumbersAreSkippedAndKeepTheirState)
{
    dev.json_["text"] = "31";
    dev.json_["null"] = Json::Value();
    dev.json_["flag"] = true;
    table = {{"absent", Entry(30, 28, true)},
             {"text", Entry(30, 28, false)},
             {"null", Entry(30, 28, true)},
             {"flag", Entry(0.5f, 0, false)},
             {"z", Entry(30, 28, false)}};
    dev.json_["z"] = 31;
    std::lock_guard<std::mutex> lock(dev.json_mutex_);
    dev.CheckSignalThresholdMap(table, true);

    // Only the number is evaluated, and the look-ups add no members.
    EXPECT_EQ(host.calls,
              std::vector<std::string>{"CheckThresholdBool 2 z A001 31 [当前值31高于阈值:30] 1 1"});
    EXPECT_TRUE(std::get<unidata::kActive>(table.at("absent")));
    EXPECT_FALSE(std::get<unidata::kActive>(table.at("text")));
    EXPECT_TRUE(std::get<unidata::kActive>(table.at("null")));
    EXPECT_FALSE(std::get<unidata::kActive>(table.at("flag")));
    EXPECT_FALSE(dev.json_.isMember("absent"));
}

TEST_F(ThresholdFixture, NoMembersAtAllSkipsEveryEntry)
{
    table = {{kSignal, Entry(30, 28, true)}};
    std::lock_guard<std::mutex> lock(dev.json_mutex_);
    dev.CheckSignalThresholdMap(table, true);
    EXPECT_TRUE(host.calls.empty());
    EXPECT_TRUE(Active());
    EXPECT_TRUE(dev.json_.isNull());
}

TEST_F(ThresholdFixture, EmptyTableMakesNoCall)
{
    table.clear();
    EXPECT_TRUE(Round(31, true).empty());
    EXPECT_TRUE(Round(1, false).empty());
}

TEST_F(ThresholdFixture, EveryEntryIsEvaluatedInKeyOrderEveryRound)
{
    dev.json_["b"] = 10;
    dev.json_["a"] = 40;
    table = {{"b", ThresholdEntry("B001", 30, 28, false, 3)},
             {"a", ThresholdEntry("A001", 30, 28, false, 1)}};
    const std::vector<std::string> expected = {
        "CheckThresholdBool 1 a A001 40 [当前值40高于阈值:30] 1 1",
        "CheckThresholdBool 3 b B001 10 [] 0 1",
    };
    for (int round = 0; round < 2; ++round) {
        host.calls.clear();
        std::lock_guard<std::mutex> lock(dev.json_mutex_);
        dev.CheckSignalThresholdMap(table, true);
        EXPECT_EQ(host.calls, expected) << "round " << round;
    }
}

} // namespace
