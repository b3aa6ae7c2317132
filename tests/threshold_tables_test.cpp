// Threshold tables as InitSetting fills them: the INI file's "AI" and
// "ALARM" sections, the mode-3 alarm ids and the mode-5 four-level maps.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <gtest/gtest.h>

#include "support/ConfiguredDevice.h"
#include "support/CoutCapture.h"
#include "support/JsonText.h"
#include "support/TempWorkDir.h"

namespace {

using AiTable = std::map<std::string, std::pair<std::string, std::string>>;
using TextTable = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

const char* const kIniPath = "ini/42.ini";
// Matched as a prefix, since the rest of the line does not matter here. The line is written even
// when there is no threshold file, as the row tests below rely on.
const char* const kParseLine = "parse ini/yaml filename:";

// The smallest settings for a load in one mode. Link().baud reads 19200 after a load that
// completes and 9600 after one that throws, which is how the tests tell whether the serial
// settings were reached.
Json::Value ModeSettings(int mode)
{
    Json::Value s;
    s["appSetting"]["b_mode"] = mode;
    s["serial"]["baud"] = 19200; // shows whether the host's own step ran
    return s;
}

// Lines written after the "parse ini/yaml filename:" line.
Lines AfterParseLine(const Lines& lines)
{
    // Stops at the first match. With two loads in one capture the result would still hold the
    // second load's parse line, so such a test has to pick its lines from the end.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].compare(0, std::strlen(kParseLine), kParseLine) == 0)
            return Lines(lines.begin() + static_cast<long>(i) + 1, lines.end());
    // The failure is recorded here because many callers expect an empty result, and would
    // otherwise pass when the parse line itself is absent.
    ADD_FAILURE() << "no parse line";
    return {};
}

// Expected where a threshold goes beyond float's largest finite value, about 3.4e38: the text
// "1e39" becomes this, and "-1e39" its negative.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds an expected entry. The fourth constructor argument is false in all of them, so only the
// id, the two values and the level vary between cases.
ThresholdEntry Entry(const std::string& id, float threshold, float recover, int level)
{
    return ThresholdEntry(id, threshold, recover, false, level);
}

// An id, values and level that no case expects, so a leftover entry cannot be mistaken for a
// loaded one.
const ThresholdEntry kStale = Entry("OLD001", 9.0f, 9.0f, 9);

// Puts the leftover under the same key in all four tables. It tells two outcomes apart: mode 5
// empties the tables before it fills them, while a load that fails earlier leaves the entry in
// place.
void FillStale(TestDevice& dev)
{
    for (ThresholdTable* t : {&dev.up_thresholds_, &dev.up2_thresholds_, &dev.low_thresholds_,
                              &dev.low2_thresholds_})
        (*t)["stale"] = kStale;
}

// Called after InitSetting has thrown, to show that the exception did not leave json_mutex_
// locked. The probe takes the mutex itself and so has to give it back.
void ExpectLockFree(TestDevice& dev)
{
    EXPECT_TRUE(dev.json_mutex_.try_lock());
    dev.json_mutex_.unlock();
}

// INI file ---------------------------------------------------------------------

class IniTables : public InTempDir<> {
protected:
    // Writes the threshold file for data id 42 and configures the device.
    int Load(ConfiguredDevice& dev, const std::string& ini, int mode)
    {
        // The path is relative, so the file lands in the test's own directory, where InitSetting
        // finds it as "./ini/42.ini". It must be written before the load.
        WriteFile(kIniPath, ini);
        return dev.InitSetting(ModeSettings(mode));
    }
};

// Each key shows one shape of value. "A,B,C" splits into "A" and "B,C"; "A, B" keeps the blank in
// " B"; "A" without a comma serves as both halves; an empty value gives two empty halves. The
// blanks around the '=' of the first entry are removed by the INI reader, not by the split. Alarms
// keep only the part before the comma, so "=,y" leaves an empty text, and [OTHER] is ignored.
TEST_F(IniTables, ValuesSplitAtTheFirstCommaUntrimmed)
{
    ConfiguredDevice dev;
    CoutCapture out;

    EXPECT_EQ(Load(dev,
                   "; comment\n"
                   "# comment\n"
                   "[AI]\n"
                   "温度值 = 0101001001,温度\n"
                   "k3=A, B\n"
                   "k1=A,B,C\n"
                   "\n"
                   "k2=A\n"
                   "k4=\n"
                   "[OTHER]\n"
                   "k5=ignored,too\n"
                   "[ALARM]\n"
                   "a1=x,y\n"
                   "a2=x\n"
                   "a3=,y\n",
                   1),
              0);

    EXPECT_EQ(dev.ai_signals_, (AiTable{{"温度值", {"0101001001", "温度"}},
                                        {"k1", {"A", "B,C"}},
                                        {"k2", {"A", "A"}},
                                        {"k3", {"A", " B"}},
                                        {"k4", {"", ""}}}));
    EXPECT_EQ(dev.ini_alarms_, (TextTable{{"a1", "x"}, {"a2", "x"}, {"a3", ""}}));
    // The dump follows key order, not file order.
    EXPECT_EQ(AfterParseLine(out.Lines()), (Lines{"AI 42", "first:k1 second:A name:B,C",
                                                  "first:k2 second:A name:A",
                                                  "first:k3 second:A name: B",
                                                  "first:k4 second: name:",
                                                  "first:温度值 second:0101001001 name:温度"}));
    // The value from ModeSettings, so the load went on past the tables to the serial settings.
    EXPECT_EQ(dev.Link().baud, 19200);
}

// Section names are compared byte for byte: [ai] is not "AI". Modes that do
// not read "AI" take the same file.
TEST_F(IniTables, LowercaseAiSectionIsMissingInModeOne)
{
    const char* const ini = "[ai]\nk=S,N\n[ALARM]\na=x\n";
    ConfiguredDevice dev;
    CoutCapture out;

    try {
        Load(dev, ini, 1);
        ADD_FAILURE() << "no error";
    } catch (const boost::property_tree::ptree_bad_path& e) {
        // Only a part of the text is compared, because Boost adds the path it looked for to the
        // message.
        EXPECT_NE(std::string(e.what()).find("No such node"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(dev.ai_signals_.empty());
    // "AI" is looked up before "ALARM", so its absence ends the load although the alarm section is
    // valid.
    EXPECT_TRUE(dev.ini_alarms_.empty());
    EXPECT_TRUE(AfterParseLine(out.Lines()).empty()); // no dump
    EXPECT_EQ(dev.Link().baud, 9600);
    ExpectLockFree(dev);

    for (int mode : {3, 5}) {
        // A fresh device for each mode, because the INI tables are not cleared between loads and
        // an entry from mode 3 would hide a failure in mode 5.
        ConfiguredDevice other;
        EXPECT_EQ(Load(other, ini, mode), 0) << mode;
        EXPECT_EQ(other.ini_alarms_, (TextTable{{"a", "x"}})) << mode;
    }
}

class EmptyAlarmSection : public InTempDir<::testing::TestWithParam<int>> {};

// A section without entries is dropped by the reader, so it is missing in
// every mode. What was written before the error stays.
TEST_P(EmptyAlarmSection, FailsWithNoSuchNode)
{
    const int mode = GetParam();
    WriteFile(kIniPath, "[AI]\nk=S,N\n[ALARM]\n; nothing here\n");
    ConfiguredDevice dev;
    // Gives the mode 5 run something to lose: its loader empties these tables first, so a
    // surviving entry shows that it never started.
    FillStale(dev);
    CoutCapture out;

    try {
        dev.InitSetting(ModeSettings(mode));
        ADD_FAILURE() << "no error";
    } catch (const boost::property_tree::ptree_bad_path& e) {
        EXPECT_NE(std::string(e.what()).find("No such node"), std::string::npos) << e.what();
    }

    // Mode 1 has already stored its "AI" entries when the lookup of "ALARM" fails, and nothing
    // takes them back. The other modes skip that section, so their table stays empty.
    if (mode == 1)
        EXPECT_EQ(dev.ai_signals_, (AiTable{{"k", {"S", "N"}}}));
    else
        EXPECT_TRUE(dev.ai_signals_.empty());
    EXPECT_TRUE(dev.ini_alarms_.empty());
    // No dump, no mode loader, no host step.
    EXPECT_TRUE(AfterParseLine(out.Lines()).empty());
    // Checked in one table only; FillStale put the same entry in all four.
    EXPECT_EQ(dev.up_thresholds_.at("stale"), kStale);
    EXPECT_EQ(dev.Link().baud, 9600);
    ExpectLockFree(dev);
}

INSTANTIATE_TEST_SUITE_P(Modes, EmptyAlarmSection, ::testing::Values(1, 3, 5));

TEST_F(IniTables, ModesThreeAndFiveDoNotReadTheAiSection)
{
    for (int mode : {3, 5}) {
        SCOPED_TRACE(mode);
        ConfiguredDevice dev;
        CoutCapture out;

        EXPECT_EQ(Load(dev, "[AI]\n温度值=S,N\n[ALARM]\na=x,y\n", mode), 0);

        EXPECT_TRUE(dev.ai_signals_.empty());
        EXPECT_EQ(dev.ini_alarms_, (TextTable{{"a", "x"}}));
        const Lines after = AfterParseLine(out.Lines());
        // Must end the test when it fails, because front() on an empty vector is undefined.
        ASSERT_FALSE(after.empty());
        // The heading comes even when the table has no entries. Mode 3 goes on with its own lines
        // after it, so the loop below looks for entry lines instead of comparing the whole list.
        EXPECT_EQ(after.front(), "AI 42");
        for (const std::string& line : after)
            EXPECT_NE(line.compare(0, 6, "first:"), 0) << line;
    }
}

// The tables are never cleared: a second file replaces what it names and
// leaves the rest.
TEST_F(IniTables, SecondLoadKeepsOlderKeys)
{
    ConfiguredDevice dev;
    CoutCapture out;
    // "a" and "x" are named only by this first file, "b" and "y" by both. Afterwards the former
    // keep their first values and the latter carry those of the second file.
    ASSERT_EQ(Load(dev, "[AI]\na=1,A\nb=2,B\n[ALARM]\nx=X1\ny=Y1\n", 1), 0);
    ASSERT_EQ(Load(dev, "[AI]\nb=3,B2\n[ALARM]\ny=Y2\n", 1), 0);

    EXPECT_EQ(dev.ai_signals_, (AiTable{{"a", {"1", "A"}}, {"b", {"3", "B2"}}}));
    EXPECT_EQ(dev.ini_alarms_, (TextTable{{"x", "X1"}, {"y", "Y2"}}));
    // Taken from the end, since the capture holds the output of both loads. The last three lines
    // are the second dump, which lists the merged table: "a" appears although the second file does
    // not name it.
    const Lines lines = out.Lines();
    // Without three lines, end() - 3 would point before the start of the vector.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
              (Lines{"AI 42", "first:a second:1 name:A", "first:b second:3 name:B2"}));
}

// One malformed file and the error the reader must report for it. The line number counts from 1
// and names the line where the fault is noticed: for a repeated section or key that is the second
// occurrence, not the first.
struct ReaderErrorCase {
    const char* name;
    const char* ini;
    const char* message;
    unsigned long line;
};

class IniReaderError : public InTempDir<::testing::TestWithParam<ReaderErrorCase>> {};

// The reader fails before any table changes, even where the sections in
// front of the fault are valid.
TEST_P(IniReaderError, ReportsFileAndLineAndChangesNothing)
{
    const ReaderErrorCase& c = GetParam();
    WriteFile(kIniPath, c.ini);
    ConfiguredDevice dev;
    // Entries from before the load, so the test can tell unchanged tables from tables that were
    // emptied.
    dev.ai_signals_["old"] = {"O", "N"};
    dev.ini_alarms_["old"] = "O";
    const AiTable ai_before = dev.ai_signals_;
    const TextTable alarms_before = dev.ini_alarms_;
    CoutCapture out;

    try {
        dev.InitSetting(ModeSettings(1));
        ADD_FAILURE() << "no error";
    } catch (const boost::property_tree::ini_parser_error& e) {
        EXPECT_EQ(e.message(), c.message);
        // The name as InitSetting passes it to the reader, with a leading "./" that kIniPath does
        // not have.
        EXPECT_EQ(e.filename(), "./ini/42.ini");
        EXPECT_EQ(e.line(), c.line);
    }
    EXPECT_EQ(dev.ai_signals_, ai_before);
    EXPECT_EQ(dev.ini_alarms_, alarms_before);
    EXPECT_TRUE(AfterParseLine(out.Lines()).empty());
    EXPECT_EQ(dev.Link().baud, 9600);
}

const ReaderErrorCase kReaderErrors[] = {
    {"UnmatchedBracket", "[ALARM]\na=x\n[AI\nk=S,N\n", "unmatched '['", 3},
    {"DuplicateSection", "[AI]\nk=S,N\n[ALARM]\na=x\n[AI]\nj=S,N\n", "duplicate section name", 5},
    {"NoEquals", "[AI]\nk=S,N\n[ALARM]\njust text\n", "'=' character not found in line", 4},
    {"NoKey", "[AI]\nk=S,N\n[ALARM]\n=x\n", "key expected", 4},
    {"DuplicateKey", "[AI]\nk=S,N\n[ALARM]\na=x\na=y\n", "duplicate key name", 5},
};

INSTANTIATE_TEST_SUITE_P(Texts, IniReaderError, ::testing::ValuesIn(kReaderErrors),
                         [](const ::testing::TestParamInfo<ReaderErrorCase>& i) {
                             // Becomes the end of the test's name, so it may hold only letters,
                             // digits and underscores and must differ from case to case.
                             return i.param.name;
                         });

// A candidate that exists but cannot be opened: a socket cannot be opened
// for reading by anyone, root included.
TEST_F(IniTables, SocketNamedLikeTheFileCannotBeOpened)
{
    // bind creates the socket's node but not the folder it goes into.
    std::filesystem::create_directories("ini");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Nothing is open when this check fails.
    // cppcheck-suppress resourceLeak
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure starts out zeroed and the last byte is left alone, so the path is always
    // terminated.
    std::strncpy(addr.sun_path, kIniPath, sizeof(addr.sun_path) - 1);
    // Creates a node at the path the load will look for. The node outlives the descriptor, so
    // closing it below does not take the candidate away; it goes with the test directory.
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    ::close(fd);
    ASSERT_EQ(bound, 0) << std::strerror(errno);

    ConfiguredDevice dev;
    CoutCapture out;
    try {
        dev.InitSetting(ModeSettings(1));
        ADD_FAILURE() << "no error";
    } catch (const boost::property_tree::ini_parser_error& e) {
        EXPECT_EQ(e.message(), "cannot open file");
        EXPECT_EQ(e.filename(), "./ini/42.ini");
        // No line had been read when opening failed, so the reader reports 0.
        EXPECT_EQ(e.line(), 0u);
    }
    EXPECT_TRUE(dev.ini_alarms_.empty());
}

TEST_F(IniTables, UnreadableFileCannotBeOpened)
{
    // Root bypasses the permission bits, so the load would succeed and the test would fail for no
    // fault of the code. The socket test above covers the same error for root.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads files without read permission";
    WriteFile(kIniPath, "[ALARM]\na=x\n");
    // Takes all permissions from the file. TearDown can still delete it, since removing a file
    // depends on the rights to its folder and not on those to the file.
    ASSERT_EQ(::chmod(kIniPath, 0), 0);
    ConfiguredDevice dev;
    CoutCapture out;
    try {
        dev.InitSetting(ModeSettings(1));
        ADD_FAILURE() << "no error";
    } catch (const boost::property_tree::ini_parser_error& e) {
        EXPECT_EQ(e.message(), "cannot open file");
    }
    EXPECT_TRUE(dev.ini_alarms_.empty());
}

// Mode 3 -----------------------------------------------------------------------

// Configures the device in a mode with the given thresholdSetting (nullptr:
// none) and returns the lines written after the file-name line.
Lines Configure(ConfiguredDevice& dev, int mode, const char* rows)
{
    // No INI file is written on this path, so the result comes from the settings alone and no "AI
    // 42" dump precedes the mode's own lines.
    Json::Value s = ModeSettings(mode);
    // nullptr leaves the member out altogether, while the text "null" creates it with a null
    // value. The tables below hold a case for each.
    if (rows)
        s["thresholdSetting"] = ParseJson(rows);
    // Ends with this function, so a second call on the same device returns only its own lines.
    CoutCapture out;
    EXPECT_EQ(dev.InitSetting(s), 0);
    return AfterParseLine(out.Lines());
}

// For single tests that need the temporary directory but no case table. The directory holds no
// "ini" folder, so no threshold file is found.
class Rows : public InTempDir<> {};

// One thresholdSetting for mode 3 with the output and the tables it must lead to. The lines are
// compared in full and in order.
struct Mode3Case {
    const char* name;
    const char* rows; // thresholdSetting, nullptr: missing
    Lines lines;
    TextTable alarm_ids;
    TextTable signal_names;
    std::map<std::string, int> levels; // threshold_levels_ afterwards
};

class Mode3 : public InTempDir<::testing::TestWithParam<Mode3Case>> {};

TEST_P(Mode3, LogsAndFillsAlarmIds)
{
    const Mode3Case& c = GetParam();
    ConfiguredDevice dev;
    EXPECT_EQ(Configure(dev, 3, c.rows), c.lines);
    EXPECT_EQ(dev.alarm_ids_, c.alarm_ids);
    EXPECT_EQ(dev.signal_names_, c.signal_names);
    EXPECT_EQ(dev.threshold_levels_, c.levels);
    // A row that is logged leaves an entry in both maps, with 0 where nothing was set before. The
    // levels are compared by content, the values only by count.
    EXPECT_EQ(dev.threshold_values_.size(), c.levels.size());
}

// The stored text is NMAlarmID, ID and SignalNumber with a ';' after each, so an ID of 7 alone
// gives ";7;;". A null field counts as missing and is reported, but the row is still stored; a
// missing SignalName is not reported and just adds no name. Members that are not objects get their
// "here" line and nothing more. "here 2" is written for a setting that is neither missing nor
// null, even one without rows such as "rows" or 5.
const Mode3Case kMode3Cases[] = {
    {"OnlyId7",
     R"({"r":{"ID":7}})",
     {"here 1", "here 2", "here r", "42 NMAlarmID is missing", "42 SignalNumber is missing",
      "mobile:r:;7;; level:0 value:0"},
     {{"r", ";7;;"}},
     {},
     {{"r", 0}}},
    {"NullSignalName",
     R"({"r":{"SignalName":null,"NMAlarmID":"N","ID":"I","SignalNumber":"S"}})",
     {"here 1", "here 2", "here r", "mobile:r:N;I;S; level:0 value:0"},
     {{"r", "N;I;S;"}},
     {},
     {{"r", 0}}},
    {"NullFieldsCountAsMissing",
     R"({"r":{"SignalName":"n","NMAlarmID":null,"ID":null,"SignalNumber":null}})",
     {"here 1", "here 2", "here r", "42 NMAlarmID is missing", "42 ID is missing",
      "42 SignalNumber is missing", "mobile:r:;;; level:0 value:0"},
     {{"r", ";;;"}},
     {{"r", "n"}},
     {{"r", 0}}},
    {"NonObjectMembers",
     R"({"d":null,"c":[1],"b":5,"a":"text"})",
     {"here 1", "here 2", "here a", "here b", "here c", "here d"},
     {},
     {},
     {}},
    {"SettingString", R"("rows")", {"here 1", "here 2"}, {}, {}, {}},
    {"SettingNumber", R"(5)", {"here 1", "here 2"}, {}, {}, {}},
    {"SettingEmptyArray", R"([])", {"here 1", "here 2"}, {}, {}, {}},
    {"SettingNull", R"(null)", {"here 1"}, {}, {}, {}},
    {"SettingMissing", nullptr, {"here 1"}, {}, {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, Mode3, ::testing::ValuesIn(kMode3Cases),
                         [](const ::testing::TestParamInfo<Mode3Case>& i) { return i.param.name; });

// Members go in byte order of their names; text forms of numbers and
// booleans; the level signed, the value with six significant digits; a
// second load keeps what it does not name.
TEST_F(Rows, Mode3OrderFormatsAndSecondLoad)
{
    ConfiguredDevice dev;
    // Set before the load to show that mode 3 only reads them for its log line: the level comes
    // out as -3, and 12.345678 as 12.3457, rounded to six digits.
    dev.threshold_levels_["b"] = -3;
    dev.threshold_values_["b"] = 12.345678f;
    // Written in the order b, a, B but handled as B, a, b, because capital letters have lower byte
    // values than small ones. Row "B" has empty texts rather than missing ones, so it is stored as
    // ";;;" without a "is missing" line.
    const Lines lines = Configure(dev, 3, R"({
        "b":{"SignalName":"温度值","NMAlarmID":"N","ID":"I","SignalNumber":3},
        "a":{"SignalName":5,"NMAlarmID":1.5,"ID":true,"SignalNumber":"x"},
        "B":{"SignalName":"s","NMAlarmID":"","ID":"","SignalNumber":""}})");

    EXPECT_EQ(lines, (Lines{"here 1", "here 2", "here B", "mobile:B:;;; level:0 value:0", "here a",
                            "mobile:a:1.5;true;x; level:0 value:0", "here b",
                            "mobile:b:N;I;3; level:-3 value:12.3457"}));
    EXPECT_EQ(dev.signal_names_, (TextTable{{"B", "s"}, {"a", "5"}, {"b", "温度值"}}));

    // Names only "b" and gives it no SignalName: its alarm text is replaced, while its old signal
    // name and the rows "a" and "B" stay.
    Configure(dev, 3, R"({"b":{"NMAlarmID":"N2","ID":"I2","SignalNumber":"S2"}})");
    EXPECT_EQ(dev.alarm_ids_, (TextTable{{"B", ";;;"}, {"a", "1.5;true;x;"}, {"b", "N2;I2;S2;"}}));
    EXPECT_EQ(dev.signal_names_, (TextTable{{"B", "s"}, {"a", "5"}, {"b", "温度值"}}));
}

// An array's first element is looked up by its index as a member name,
// which the JSON library refuses.
TEST_F(Rows, Mode3ArrayWithElementsFailsAfterItsFirstLine)
{
    ConfiguredDevice dev;
    Json::Value s = ModeSettings(3);
    // The element would be a valid row if it were a named member, so the failure comes from the
    // array alone.
    s["thresholdSetting"] = ParseJson(R"([{"ID":1}])");
    CoutCapture out;

    EXPECT_THROW(dev.InitSetting(s), Json::Exception);

    // "here 0" shows the index used as a name; the exception follows before anything is stored. An
    // empty array has no element to look up and therefore passes, as in "SettingEmptyArray".
    EXPECT_EQ(AfterParseLine(out.Lines()), (Lines{"here 1", "here 2", "here 0"}));
    EXPECT_TRUE(dev.alarm_ids_.empty());
    EXPECT_EQ(dev.Link().baud, 9600);
    ExpectLockFree(dev);
}

// A field without a text form fails; earlier rows, and the row's own signal
// name, stay.
TEST_F(Rows, Mode3FieldWithoutTextFormKeepsEarlierEffects)
{
    ConfiguredDevice dev;
    Json::Value s = ModeSettings(3);
    // Row "a" is complete and sorts first. Row "b" has a signal name, but its NMAlarmID is an
    // object, which JsonCpp cannot turn into a string.
    s["thresholdSetting"] = ParseJson(R"({"a":{"NMAlarmID":"N","ID":1,"SignalNumber":"S"},
                                          "b":{"SignalName":"n","NMAlarmID":{}}})");
    CoutCapture out;

    EXPECT_THROW(dev.InitSetting(s), Json::Exception);

    // Row "b" is absent here but present in the names below: the signal name is stored before the
    // alarm fields are read, and the alarm text only once all three are known.
    EXPECT_EQ(dev.alarm_ids_, (TextTable{{"a", "N;1;S;"}}));
    EXPECT_EQ(dev.signal_names_, (TextTable{{"b", "n"}}));
    const Lines after = AfterParseLine(out.Lines());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), "here b");
    EXPECT_EQ(dev.Link().baud, 9600);
    ExpectLockFree(dev);
}

// Mode 5 -----------------------------------------------------------------------

struct Mode5Case {
    const char* name;
    const char* rows; // thresholdSetting, nullptr: missing
    // Expected content, keyed by signal name. An empty table is a real expectation too, since each
    // one held the "stale" entry before the load.
    ThresholdTable up, up2, low, low2;
};

class Mode5 : public InTempDir<::testing::TestWithParam<Mode5Case>> {};

// Every load starts from four empty tables, whatever they held, and writes
// no line.
TEST_P(Mode5, RebuildsTheFourTables)
{
    const Mode5Case& c = GetParam();
    ConfiguredDevice dev;
    // Fills every table first, so a case that expects nothing fails if the loader returns early
    // without emptying them, for example on a missing or null setting.
    FillStale(dev);

    EXPECT_TRUE(Configure(dev, 5, c.rows).empty());

    EXPECT_EQ(dev.up_thresholds_, c.up);
    EXPECT_EQ(dev.up2_thresholds_, c.up2);
    EXPECT_EQ(dev.low_thresholds_, c.low);
    EXPECT_EQ(dev.low2_thresholds_, c.low2);
}

// A group is stored only when its value, recover value and level are all present and not empty,
// and the row has an ID and a SignalName. The entry's id is the row's ID plus 001 for Up, 002 for
// Up2, 003 for Low and 004 for Low2, so "T7" gives "T7001". An ID of 0 counts as present and gives
// "0001". Texts convert as far as they are numeric: "-3.5x" is -3.5, "abc" is 0, and level "2.7"
// is 2. Level "4294967301" is 2^32 + 5; cut to 32 bits it would be 5, but 2147483647 is expected.
const Mode5Case kMode5Cases[] = {
    {"TemperatureUpperOnly",
     R"({"row":{"ID":"T7","SignalName":"温度值",
        "UpValue":"35","UpReconverValue":"33","UpAlarmLevel":"2"}})",
     {{"温度值", Entry("T7001", 35.0f, 33.0f, 2)}},
     {},
     {},
     {}},
    {"AllFourGroups",
     R"({"row":{"ID":"H","SignalName":"湿度值",
        "UpValue":"80","UpReconverValue":"78","UpAlarmLevel":"1",
        "Up2Value":"90","Up2ReconverValue":"88","Up2AlarmLevel":"2",
        "LowValue":"20","LowReconverValue":"22","LowAlarmLevel":"3",
        "Low2Value":"10","Low2ReconverValue":"12","Low2AlarmLevel":"4"}})",
     {{"湿度值", Entry("H001", 80.0f, 78.0f, 1)}},
     {{"湿度值", Entry("H002", 90.0f, 88.0f, 2)}},
     {{"湿度值", Entry("H003", 20.0f, 22.0f, 3)}},
     {{"湿度值", Entry("H004", 10.0f, 12.0f, 4)}}},
    {"EmptyTextDropsTheGroup",
     R"({"row":{"ID":"E","SignalName":"n",
        "UpValue":"","UpReconverValue":"1","UpAlarmLevel":"1",
        "Up2Value":"1","Up2ReconverValue":"","Up2AlarmLevel":"1",
        "LowValue":"1","LowReconverValue":"1","LowAlarmLevel":"",
        "Low2Value":"1","Low2ReconverValue":"1","Low2AlarmLevel":"1"}})",
     {},
     {},
     {},
     {{"n", Entry("E004", 1.0f, 1.0f, 1)}}},
    {"MissingOrNullKeyDropsTheGroup",
     R"({"row":{"ID":"M","SignalName":"n",
        "UpValue":"1","UpReconverValue":"1",
        "Up2Value":"1","Up2ReconverValue":null,"Up2AlarmLevel":"1",
        "LowReconverValue":"1","LowAlarmLevel":"1",
        "Low2Value":"1","Low2ReconverValue":"1","Low2AlarmLevel":"1"}})",
     {},
     {},
     {},
     {{"n", Entry("M004", 1.0f, 1.0f, 1)}}},
    {"TextsConvertLikeAtofAndAtoi",
     R"({"row":{"ID":"X","SignalName":"n",
        "UpValue":"abc","UpReconverValue":"-3.5x","UpAlarmLevel":"2.7",
        "LowValue":" 7","LowReconverValue":"1e1","LowAlarmLevel":"x"}})",
     {{"n", Entry("X001", 0.0f, -3.5f, 2)}},
     {},
     {{"n", Entry("X003", 7.0f, 10.0f, 0)}},
     {}},
    // Outside int a level saturates, and beyond float's range a value is an
    // infinity, the same on every platform.
    {"NumbersOutOfRangeSaturate",
     R"({"row":{"ID":"S","SignalName":"n",
        "UpValue":"1e39","UpReconverValue":"-1e39","UpAlarmLevel":"4294967301",
        "Up2Value":"3.4028234e38","Up2ReconverValue":"1e-50","Up2AlarmLevel":"-4294967301",
        "LowValue":1e300,"LowReconverValue":-1e300,"LowAlarmLevel":1e10,
        "Low2Value":"2147483648","Low2ReconverValue":"1","Low2AlarmLevel":"99999999999999999999"}})",
     {{"n", Entry("S001", kInf, -kInf, 2147483647)}},
     {{"n", Entry("S002", FLT_MAX, 0.0f, -2147483647 - 1)}},
     {{"n", Entry("S003", kInf, -kInf, 2147483647)}},
     {{"n", Entry("S004", 2147483648.0f, 1.0f, 2147483647)}}},
    {"JsonNumbersLikeTheirDigits",
     R"({"row":{"ID":17,"SignalName":"n",
        "UpValue":35,"UpReconverValue":33.5,"UpAlarmLevel":2,
        "Up2Value":-1.25,"Up2ReconverValue":0,"Up2AlarmLevel":2.7}})",
     {{"n", Entry("17001", 35.0f, 33.5f, 2)}},
     {{"n", Entry("17002", -1.25f, 0.0f, 2)}},
     {},
     {}},
    {"IdZero",
     R"({"row":{"ID":0,"SignalName":"n",
        "UpValue":1,"UpReconverValue":1,"UpAlarmLevel":1,
        "Up2Value":2,"Up2ReconverValue":2,"Up2AlarmLevel":2,
        "LowValue":3,"LowReconverValue":3,"LowAlarmLevel":3,
        "Low2Value":4,"Low2ReconverValue":4,"Low2AlarmLevel":4}})",
     {{"n", Entry("0001", 1.0f, 1.0f, 1)}},
     {{"n", Entry("0002", 2.0f, 2.0f, 2)}},
     {{"n", Entry("0003", 3.0f, 3.0f, 3)}},
     {{"n", Entry("0004", 4.0f, 4.0f, 4)}}},
    // "b" sorts after "a" although written first: its upper group wins, and
    // the lower group it lacks stays from "a".
    {"SameSignalNameLaterMemberWinsPerGroup",
     R"({"b":{"ID":"B","SignalName":"n","UpValue":2,"UpReconverValue":2,"UpAlarmLevel":2},
         "a":{"ID":"A","SignalName":"n","UpValue":1,"UpReconverValue":1,"UpAlarmLevel":1,
              "LowValue":1,"LowReconverValue":1,"LowAlarmLevel":1}})",
     {{"n", Entry("B001", 2.0f, 2.0f, 2)}},
     {},
     {{"n", Entry("A003", 1.0f, 1.0f, 1)}},
     {}},
    {"IncompleteRowsSkipped",
     R"({"a":{"ID":"A","SignalName":"","UpValue":1,"UpReconverValue":1,"UpAlarmLevel":1},
         "b":{"SignalName":"n","UpValue":1,"UpReconverValue":1,"UpAlarmLevel":1},
         "c":{"ID":"","SignalName":"n","UpValue":1,"UpReconverValue":1,"UpAlarmLevel":1},
         "d":{"ID":null,"SignalName":"n","UpValue":1,"UpReconverValue":1,"UpAlarmLevel":1},
         "e":{"ID":"E","SignalName":null,"UpValue":1,"UpReconverValue":1,"UpAlarmLevel":1},
         "f":{"ID":"F","UpValue":1,"UpReconverValue":1,"UpAlarmLevel":1},
         "g":5,
         "h":{"ID":"H","SignalName":"ok","UpValue":1,"UpReconverValue":1,"UpAlarmLevel":1}})",
     {{"ok", Entry("H001", 1.0f, 1.0f, 1)}},
     {},
     {},
     {}},
    {"SettingMissing", nullptr, {}, {}, {}, {}},
    {"SettingNull", "null", {}, {}, {}, {}},
    {"SettingString", R"("rows")", {}, {}, {}, {}},
    {"SettingArray",
     R"([{"ID":"A","SignalName":"n","UpValue":1,"UpReconverValue":1,"UpAlarmLevel":1}])",
     {},
     {},
     {},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, Mode5, ::testing::ValuesIn(kMode5Cases),
                         [](const ::testing::TestParamInfo<Mode5Case>& i) { return i.param.name; });

// A value without a text form fails; earlier rows and earlier groups of the
// same row stay.
TEST_F(Rows, Mode5ValueWithoutTextFormKeepsEarlierEntries)
{
    ConfiguredDevice dev;
    Json::Value s = ModeSettings(5);
    // Row "a" is complete in two groups. In row "b" the Up group is complete, Up2Value is an
    // object and cannot become text, and the Low group behind it is complete again, to show where
    // the load stops.
    s["thresholdSetting"] = ParseJson(R"({
        "a":{"ID":"A","SignalName":"n1","UpValue":1,"UpReconverValue":1,"UpAlarmLevel":1,
             "Up2Value":1,"Up2ReconverValue":1,"Up2AlarmLevel":1},
        "b":{"ID":"B","SignalName":"n2","UpValue":2,"UpReconverValue":2,"UpAlarmLevel":2,
             "Up2Value":{"v":2},"Up2ReconverValue":2,"Up2AlarmLevel":2,
             "LowValue":2,"LowReconverValue":2,"LowAlarmLevel":2}})");
    CoutCapture out;

    EXPECT_THROW(dev.InitSetting(s), Json::Exception);

    // Holds both rows: "B001" was stored before the fault in the next group was met, and it is not
    // taken back.
    EXPECT_EQ(dev.up_thresholds_, (ThresholdTable{{"n1", Entry("A001", 1.0f, 1.0f, 1)},
                                                  {"n2", Entry("B001", 2.0f, 2.0f, 2)}}));
    // Only row "a" is here, because the fault in "b" comes before its Up2 entry is built.
    EXPECT_EQ(dev.up2_thresholds_, (ThresholdTable{{"n1", Entry("A002", 1.0f, 1.0f, 1)}}));
    // The Low group of "b" has all its fields but comes after the failing group, so it is never
    // reached.
    EXPECT_TRUE(dev.low_thresholds_.empty());
    EXPECT_EQ(dev.Link().baud, 9600);
    ExpectLockFree(dev);
}

} // namespace
