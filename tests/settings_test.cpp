// InitSetting: the threshold mode from appSetting, the choice of the
// threshold file, and what an error leaves behind.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <gtest/gtest.h>

#include "support/ConfiguredDevice.h"
#include "support/CoutCapture.h"
#include "support/JsonText.h"
#include "support/TempWorkDir.h"

namespace {

constexpr unsigned kDataId = ConfiguredDevice::kDataId;
constexpr int kUntouchedMode = 7; // selects nothing, so "unchanged" shows

const char* const kNotFound = "data_id:42 model:fentra_m4 b ini not found";

bool StartsWith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> WithPrefix(const std::vector<std::string>& lines, const std::string& p)
{
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (StartsWith(l, p))
            out.push_back(l);
    return out;
}

// Mode 5, one threshold row for "n", and a link setting that only the
// host's own step applies.
const char* const kModeFiveWithRow = R"({"appSetting":{"b_mode":5},"serial":{"baud":19200},
    "thresholdSetting":{"r":{"ID":"T","SignalName":"n",
                             "UpValue":1,"UpReconverValue":1,"UpAlarmLevel":1}}})";

// A valid threshold file whose alarm text tells which file was read.
std::string IniNamed(const std::string& tag)
{
    return "[AI]\n温度值=S-" + tag + ",T-" + tag + "\n[ALARM]\na=from " + tag + "\n";
}

// b_mode ---------------------------------------------------------------------

struct BModeCase {
    const char* name;
    const char* settings;
    int mode;  // b_mode_ afterwards
    bool line; // "InitSetting 42 b_mode_:<mode>" written
};

class BMode : public InTempDir<::testing::TestWithParam<BModeCase>> {};

TEST_P(BMode, SetsModeFromTextFormAndLogsIt)
{
    const BModeCase& c = GetParam();
    ConfiguredDevice dev;
    dev.b_mode_ = kUntouchedMode;
    CoutCapture out;

    EXPECT_EQ(dev.InitSetting(ParseJson(c.settings)), 0);

    EXPECT_EQ(dev.b_mode_, c.mode);
    const std::vector<std::string> lines = out.Lines();
    const std::vector<std::string> mode_lines = WithPrefix(lines, "InitSetting ");
    if (c.line) {
        ASSERT_EQ(mode_lines.size(), 1u);
        EXPECT_EQ(lines.front(), "InitSetting 42 b_mode_:" + std::to_string(c.mode));
    } else {
        EXPECT_TRUE(mode_lines.empty());
        EXPECT_EQ(lines.front(), kNotFound);
    }
}

const BModeCase kBModeCases[] = {
    {"String5", R"({"appSetting":{"b_mode":"5"}})", 5, true},
    {"Number5", R"({"appSetting":{"b_mode":5}})", 5, true},
    {"Real5_9", R"({"appSetting":{"b_mode":5.9}})", 5, true},
    {"BlanksThen3x", R"({"appSetting":{"b_mode":"  3x"}})", 3, true},
    {"Letters", R"({"appSetting":{"b_mode":"abc"}})", 0, true},
    {"EmptyString", R"({"appSetting":{"b_mode":""}})", 0, true},
    {"True", R"({"appSetting":{"b_mode":true}})", 0, true},
    {"NegativeText", R"({"appSetting":{"b_mode":"-2"}})", -2, true},
    // Outside int the value saturates, the same on every platform (4294967301
    // is 2^32 + 5: it must not wrap to mode 5).
    {"IntMaxText", R"({"appSetting":{"b_mode":"2147483647"}})", 2147483647, true},
    {"IntMinText", R"({"appSetting":{"b_mode":"-2147483648"}})", -2147483647 - 1, true},
    {"JustAboveIntText", R"({"appSetting":{"b_mode":"2147483648"}})", 2147483647, true},
    {"JustBelowIntText", R"({"appSetting":{"b_mode":"-2147483649"}})", -2147483647 - 1, true},
    {"TwoPow32Plus5Text", R"({"appSetting":{"b_mode":"4294967301"}})", 2147483647, true},
    {"MinusTwoPow32Plus5Text", R"({"appSetting":{"b_mode":"-4294967301"}})", -2147483647 - 1,
     true},
    {"BeyondInt64Text", R"({"appSetting":{"b_mode":"99999999999999999999999"}})", 2147483647,
     true},
    {"BelowInt64Text", R"({"appSetting":{"b_mode":"-99999999999999999999999"}})",
     -2147483647 - 1, true},
    {"TwoPow32Plus5Number", R"({"appSetting":{"b_mode":4294967301}})", 2147483647, true},
    {"Real1e10", R"({"appSetting":{"b_mode":1e10}})", 2147483647, true},
    {"RealMinus1e10", R"({"appSetting":{"b_mode":-1e10}})", -2147483647 - 1, true},
    {"BlanksSignDigitsThenText", R"({"appSetting":{"b_mode":" \t-0042abc"}})", -42, true},
    {"Null", R"({"appSetting":{"b_mode":null}})", kUntouchedMode, false},
    {"BModeMissing", R"({"appSetting":{}})", kUntouchedMode, false},
    {"AppSettingMissing", R"({})", kUntouchedMode, false},
    {"AppSettingNull", R"({"appSetting":null})", kUntouchedMode, false},
    {"AppSettingString", R"({"appSetting":"5"})", kUntouchedMode, false},
    {"AppSettingArray", R"({"appSetting":[{"b_mode":5}]})", kUntouchedMode, false},
};

INSTANTIATE_TEST_SUITE_P(Inputs, BMode, ::testing::ValuesIn(kBModeCases),
                         [](const ::testing::TestParamInfo<BModeCase>& i) { return i.param.name; });

class Settings : public InTempDir<> {};

// An object or array has no text form: the error leaves at once, the data id
// already copied, the mode unchanged, nothing further done.
TEST_F(Settings, BModeWithoutTextFormThrowsAndStopsThere)
{
    for (const char* s : {R"({"appSetting":{"b_mode":{"v":5}},"serial":{"baud":19200}})",
                          R"({"appSetting":{"b_mode":[5]},"serial":{"baud":19200}})"}) {
        SCOPED_TRACE(s);
        WriteFile("ini/42.ini", IniNamed("id"));
        ConfiguredDevice dev;
        dev.b_mode_ = kUntouchedMode;
        CoutCapture out;

        EXPECT_THROW(dev.InitSetting(ParseJson(s)), Json::Exception);

        EXPECT_EQ(dev.RecordId(), kDataId);
        EXPECT_EQ(dev.b_mode_, kUntouchedMode);
        EXPECT_TRUE(out.Lines().empty());
        EXPECT_TRUE(dev.ini_alarms_.empty());
        EXPECT_EQ(dev.Link().baud, 9600); // the host's own step did not run
    }
}

// Every mode other than 1, 3 and 5 still reads "ALARM" and ignores
// thresholdSetting, even one that modes 3 and 5 would choke on.
TEST_F(Settings, OtherModesReadOnlyTheAlarmSection)
{
    for (const char* mode : {"0", "2", "4", "6"}) {
        SCOPED_TRACE(mode);
        WriteFile("ini/42.ini", IniNamed("id"));
        ConfiguredDevice dev;
        dev.up_thresholds_["stale"] = ThresholdEntry("X001", 1.0f, 1.0f, false, 1);
        const Json::Value settings = ParseJson(std::string(R"({"appSetting":{"b_mode":)") + mode +
                                               R"(},"thresholdSetting":[{"ID":{}}]})");
        CoutCapture out;

        EXPECT_EQ(dev.InitSetting(settings), 0);

        EXPECT_EQ(dev.b_mode_, std::stoi(mode));
        EXPECT_EQ(dev.ini_alarms_, (std::map<std::string, std::string>{{"a", "from id"}}));
        EXPECT_TRUE(dev.ai_signals_.empty());
        EXPECT_EQ(dev.up_thresholds_.count("stale"), 1u);
        EXPECT_TRUE(dev.alarm_ids_.empty());
        EXPECT_EQ(out.Lines(), (std::vector<std::string>{
                                   "InitSetting 42 b_mode_:" + std::string(mode),
                                   "parse ini/yaml filename:./ini/42.ini", "AI 42"}));
    }
}

// File selection ---------------------------------------------------------------

const char* const kCandidates[] = {
    "ini/42.yaml",        "ini/42.ini",
    "ini/fentra_m4.yaml", "ini/fentra_m4.ini",
    "ini/corvan/42.yaml", "ini/corvan/42.ini",
    "ini/corvan/fentra_m4.yaml", "ini/corvan/fentra_m4.ini",
};

// With all eight present, each call takes the first one left; removing it
// hands the choice to the next, down to none.
TEST_F(Settings, CandidatesAreTriedInOrderAtEveryCall)
{
    for (const char* c : kCandidates)
        WriteFile(c, IniNamed(c));
    ConfiguredDevice dev;
    for (const char* c : kCandidates) {
        SCOPED_TRACE(c);
        CoutCapture out;
        EXPECT_EQ(dev.InitSetting(ParseJson("{}")), 0);
        const std::vector<std::string> lines = out.Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), std::string("parse ini/yaml filename:./") + c);
        std::filesystem::remove(c);
    }
    CoutCapture out;
    EXPECT_EQ(dev.InitSetting(ParseJson("{}")), 0);
    EXPECT_EQ(out.Lines(), (std::vector<std::string>{kNotFound, "parse ini/yaml filename:"}));
}

TEST_F(Settings, TypeFileChosenWhenOnlyItExists)
{
    WriteFile("ini/fentra_m4.ini", IniNamed("type"));
    ConfiguredDevice dev;
    CoutCapture out;

    EXPECT_EQ(dev.InitSetting(ParseJson("{}")), 0);

    EXPECT_EQ(out.Lines(), (std::vector<std::string>{"parse ini/yaml filename:./ini/fentra_m4.ini",
                                                     "AI 42",
                                                     "first:温度值 second:S-type name:T-type"}));
    EXPECT_EQ(dev.ini_alarms_.at("a"), "from type");
}

// The yaml file ends the search unread (it does not even parse as INI), and
// the ".ini" beside it is not read either; the dump is still written.
TEST_F(Settings, YamlBesideIniIsChosenAndNothingIsRead)
{
    WriteFile("ini/42.yaml", "[unterminated\n: not ini\n");
    WriteFile("ini/42.ini", IniNamed("id"));
    ConfiguredDevice dev;
    CoutCapture out;

    EXPECT_EQ(dev.InitSetting(ParseJson("{}")), 0);

    EXPECT_EQ(out.Lines(),
              (std::vector<std::string>{"parse ini/yaml filename:./ini/42.yaml", "AI 42"}));
    EXPECT_TRUE(dev.ai_signals_.empty());
    EXPECT_TRUE(dev.ini_alarms_.empty());
}

TEST_F(Settings, IniDirectoryBeatsCorvanFileForTheDataId)
{
    WriteFile("ini/fentra_m4.ini", IniNamed("type"));
    WriteFile("ini/corvan/42.ini", IniNamed("corvan"));
    ConfiguredDevice dev;
    CoutCapture out;

    EXPECT_EQ(dev.InitSetting(ParseJson("{}")), 0);

    EXPECT_EQ(out.Lines().front(), "parse ini/yaml filename:./ini/fentra_m4.ini");
    EXPECT_EQ(dev.ini_alarms_.at("a"), "from type");
}

// Only existence is tested, so a directory is chosen and the INI reader's
// error leaves InitSetting: earlier effects stay, later steps do not run.
TEST_F(Settings, DirectoryNamedLikeTheFileFailsInTheReader)
{
    std::filesystem::create_directories("ini/42.ini");
    WriteFile("ini/fentra_m4.ini", IniNamed("type"));
    ConfiguredDevice dev;
    dev.up_thresholds_["stale"] = ThresholdEntry("X001", 1.0f, 1.0f, false, 1);
    const Json::Value settings = ParseJson(kModeFiveWithRow);
    CoutCapture out;

    try {
        dev.InitSetting(settings);
        ADD_FAILURE() << "no error";
    } catch (const boost::property_tree::ini_parser_error& e) {
        EXPECT_EQ(e.message(), "read error");
        EXPECT_EQ(e.filename(), "./ini/42.ini");
        EXPECT_EQ(e.line(), 1u);
    }

    EXPECT_EQ(dev.RecordId(), kDataId);
    EXPECT_EQ(dev.b_mode_, 5);
    EXPECT_EQ(out.Lines(), (std::vector<std::string>{"InitSetting 42 b_mode_:5",
                                                     "parse ini/yaml filename:./ini/42.ini"}));
    // Neither the mode-5 tables nor the host's link were touched.
    EXPECT_EQ(dev.up_thresholds_.count("stale"), 1u);
    EXPECT_EQ(dev.up_thresholds_.count("n"), 0u);
    EXPECT_EQ(dev.Link().baud, 9600);
    EXPECT_TRUE(dev.json_mutex_.try_lock());
    dev.json_mutex_.unlock();
}

// No file is no error: the two lines, no dump, and the mode loader and the
// host's own step both run, the latter's result passed back.
TEST_F(Settings, NoCandidateStillLoadsModeTablesAndRunsHostStep)
{
    std::filesystem::create_directories("ini/corvan");
    ConfiguredDevice dev;
    CoutCapture out;

    EXPECT_EQ(dev.InitSetting(ParseJson(kModeFiveWithRow)), 0);

    EXPECT_EQ(out.Lines(), (std::vector<std::string>{"InitSetting 42 b_mode_:5", kNotFound,
                                                     "parse ini/yaml filename:"}));
    EXPECT_EQ(dev.up_thresholds_.count("n"), 1u);
    EXPECT_EQ(dev.Link().baud, 19200);

    // The host's result comes back as it is, a failure included.
    EXPECT_EQ(dev.InitSetting(ParseJson(R"({"serial":"not an object"})")), -1);
}

// The data id is written as an unsigned decimal, in the file names too.
TEST_F(Settings, LargestDataIdIsWrittenUnsigned)
{
    WriteFile("ini/4294967295.ini", IniNamed("max"));
    ConfiguredDevice dev;
    dev.data_id_ = 4294967295u;
    CoutCapture out;

    EXPECT_EQ(dev.InitSetting(ParseJson(R"({"appSetting":{"b_mode":1}})")), 0);

    EXPECT_EQ(dev.RecordId(), 4294967295u);
    EXPECT_EQ(out.Lines(),
              (std::vector<std::string>{"InitSetting 4294967295 b_mode_:1",
                                        "parse ini/yaml filename:./ini/4294967295.ini",
                                        "AI 4294967295", "first:温度值 second:S-max name:T-max"}));

    std::filesystem::remove("ini/4294967295.ini");
    CoutCapture missing;
    dev.InitSetting(ParseJson("{}"));
    EXPECT_EQ(missing.Lines().front(), "data_id:4294967295 model:fentra_m4 b ini not found");
}

} // namespace
