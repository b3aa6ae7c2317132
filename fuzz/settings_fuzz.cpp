// Settings: a JSON settings text and an INI threshold file, written into a
// private working folder where the plug-in looks for "./ini/...", then
// InitSetting (twice: tables are kept or rebuilt) and rounds that check the
// loaded tables.
//
// Input (text): a first line with one digit choosing where the threshold
// file goes (0-7: the eight candidates in search order, 8: no file, 9: a
// folder in the place of ./ini/42.ini), the settings text, the line
// "--ini--", then the threshold file. Settings text that is not JSON is
// handed over as a JSON string.
//
// The contract lets three errors out of InitSetting: the INI reader's, the
// property tree's missing section ("No such node"), and the JSON library's
// wrong-type error. Anything else that escapes is a finding.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <json/reader.h>
#include <json/value.h>

#include "device/FENTRA_M4.h"
#include "fuzz/FuzzSupport.h"

namespace {

const char* const kCandidates[] = {
    "ini/42.yaml",        "ini/42.ini",        "ini/fentra_m4.yaml",        "ini/fentra_m4.ini",
    "ini/corvan/42.yaml", "ini/corvan/42.ini", "ini/corvan/fentra_m4.yaml", "ini/corvan/fentra_m4.ini",
};
constexpr int kNoFile = 8;
constexpr int kFolder = 9;
const std::string kSeparator = "\n--ini--\n";

// Rounds whose values cross every threshold of the seeds, up and back.
const uint16_t kRounds[][2] = {{250, 500}, {400, 900}, {0xFE70, 0xFF00}, {250, 500}};

Json::Value parse_settings(const std::string& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errs;
    if (!reader->parse(text.data(), text.data() + text.size(), &v, &errs))
        return Json::Value(text);
    return v;
}

void place_file(int where, const std::string& ini)
{
    std::error_code ec;
    std::filesystem::remove_all("ini", ec);
    if (where == kFolder)
        std::filesystem::create_directories("ini/42.ini", ec);
    else if (where >= 0 && where < kNoFile)
        fuzz::WriteFile(kCandidates[where], ini);
}

// InitSetting; false when it ended with one of the errors the contract lets out.
bool init(FENTRA_M4& dev, const Json::Value& settings)
{
    try {
        dev.InitSetting(settings);
        return true;
    } catch (const boost::property_tree::ini_parser::ini_parser_error&) {
    } catch (const boost::property_tree::ptree_bad_path&) {
    } catch (const Json::LogicError&) {
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::SilenceStdout();
    fuzz::EnterPrivateDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t nl = text.find('\n');
    const std::string head = text.substr(0, nl);
    const std::string body = nl == std::string::npos ? std::string() : text.substr(nl + 1);
    const int where = head.size() == 1 && head[0] >= '0' && head[0] <= '9' ? head[0] - '0' : 3;
    const size_t sep = body.find(kSeparator);
    const std::string json = body.substr(0, sep);
    const std::string ini = sep == std::string::npos ? std::string() : body.substr(sep + kSeparator.size());
    place_file(where, ini);

    const Json::Value settings = parse_settings(json);
    fuzz::LastRequest wire;
    FENTRA_M4 dev;
    dev.data_id_ = 42;
    dev.SetTransport(&wire);
    dev.threshold_levels_["temperature"] = 2;
    if (!init(dev, settings) || !init(dev, settings))
        return 0;
    for (const auto& words : kRounds) {
        dev.RefreshStatus();
        dev.deliver_reply(SPModbus::TAB_INPUT_REGISTERS, words, 2);
    }
    return 0;
}
