// The broker link's pure parts: the mqtt member of the gateway file, state
// payloads and times, topics, and the checks commands pass before a write.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/config/GatewayConfig.h"
#include "gateway/events/EventSink.h"
#include "gateway/north/Commands.h"
#include "gateway/north/Payloads.h"
#include "tests/gateway/north_support.h"

using namespace gateway;
using gateway::EventSink;
using namespace gateway::north;

namespace {

// The text is pasted in unescaped as the value of "mqtt", after one valid port and one valid
// device. A refusal by the parser therefore comes from the pasted text, and a case can hand over
// broken strings or stray bytes just as a file would hold them.
std::string file_with(const std::string& mqtt)
{
    return R"({"ports": [{"name": "bus0", "path": "/dev/null"}],
 "devices": [{"data_id": 7, "port": "bus0"}],
 "mqtt": )" + mqtt + "}";
}

// The name "gw.json" and the base "/base" are fixed here because the tests rely on both: errors
// have to begin with "gw.json:", and a relative path such as "pw" has to come back as "/base/pw".
bool parse(const std::string& mqtt, GatewayConfig* config, std::string* error)
{
    return ParseGatewayText(file_with(mqtt), "gw.json", "/base", config, error);
}

} // namespace

TEST(NorthConfig, WithoutTheMemberThereIsNoLink)
{
    GatewayConfig c;
    std::string error;
    // The configuration is spelled out because file_with would put an "mqtt" member into it.
    // Parsing has to succeed with the optional left empty, so code that uses the link must test
    // has_value() before it dereferences.
    ASSERT_TRUE(ParseGatewayText(R"({"ports": [{"name": "bus0", "path": "/dev/null"}],
 "devices": [{"data_id": 7, "port": "bus0"}]})", "gw.json", "/base", &c, &error)) << error;
    EXPECT_FALSE(c.mqtt.has_value());
}

TEST(NorthConfig, DefaultsAndResolvedPaths)
{
    GatewayConfig c;
    std::string error;
    ASSERT_TRUE(parse(R"({"host": "broker", "username": "u", "password_file": "pw",
                          "tls": {"ca_file": "ca.crt"}, "writable": [[10, 19], [40, 40]]})",
                      &c, &error))
        << error;
    const MqttConfig& m = *c.mqtt;
    EXPECT_EQ(m.host, "broker");
    // The text gives no port, so Port() has to work one out, and the "tls" member is what leads it
    // to 8883.
    EXPECT_EQ(m.Port(), 8883); // TLS
    EXPECT_EQ(m.qos, 1);
    EXPECT_EQ(m.topic_prefix, "fentra");
    EXPECT_EQ(m.discovery_prefix, "homeassistant");
    EXPECT_FALSE(m.commands);
    EXPECT_FALSE(m.discovery);
    EXPECT_TRUE(m.tls.verify);
    EXPECT_EQ(m.password_file, "/base/pw");
    EXPECT_EQ(m.tls.ca_file, "/base/ca.crt");
    // Writable takes a first address and a count, and the whole run has to be covered. With [10,
    // 19] and [40, 40], ten registers from 10 end exactly at 19 and pass, while two from 19 reach
    // 20 and fail. Both ends of a range are inclusive, which is why [40, 40] admits one register.
    EXPECT_TRUE(m.Writable(10, 10));
    EXPECT_TRUE(m.Writable(40, 1));
    EXPECT_FALSE(m.Writable(19, 2));
    EXPECT_FALSE(m.Writable(9, 1));
    EXPECT_FALSE(m.Writable(41, 1));
}

TEST(NorthConfig, FaultsNameTheMember)
{
    const struct {
        const char* mqtt;
        const char* part;
    } cases[] = {
        {R"({"port": 1883})", "member \"host\" is missing"},
        {R"({"host": "b", "prot": 1})", "mqtt.prot: unknown member"},
        {R"({"host": "b", "port": 0})", "mqtt.port: must be an integer from 1 to 65535"},
        {R"({"host": "b", "qos": 3})", "mqtt.qos"},
        {R"({"host": "b", "keepalive_s": 2})", "mqtt.keepalive_s"},
        {R"({"host": "b", "topic_prefix": "a/#"})", "mqtt.topic_prefix: must not hold"},
        {R"({"host": "b", "gateway": "a/b"})", "mqtt.gateway: must not hold"},
        {R"({"host": "b", "password_file": "pw"})", "password_file needs a username"},
        {R"({"host": "b", "tls": {"cert_file": "c"}})", "member \"ca_file\" is missing"},
        {R"({"host": "b", "tls": {"ca_file": "a", "cert_file": "c"}})", "go together"},
        {R"({"host": "b", "writable": [[5, 4]]})", "mqtt.writable[0]: must be [first, last]"},
        {R"({"host": "b", "writable": [[0, 65536]]})", "mqtt.writable[0]"},
        {R"({"host": "b", "commands": "yes"})", "mqtt.commands: must be true or false"},
        // Names the broker sees: cut at a NUL, dropped or refused by it.
        {R"({"host": "b", "gateway": "gw\u0000x"})", "mqtt.gateway: must not hold control characters"},
        {R"({"host": "b", "gateway": "gw\u001bx"})", "mqtt.gateway: must not hold control characters"},
        {R"({"host": "b", "topic_prefix": "a\u0085"})", "mqtt.topic_prefix: must not hold control characters"},
        {R"({"host": "b", "gateway": "gw)" "\xff" R"("})", "mqtt.gateway: must be UTF-8 text"},
        {R"({"host": "b", "topic_prefix": "\udc00"})", "mqtt.topic_prefix: must be UTF-8 text"},
        {R"({"host": "b", "gateway": "a+"})", "mqtt.gateway: must not hold"},
        {R"({"host": "b", "discovery_prefix": "ha/#"})", "mqtt.discovery_prefix: must not hold"},
        {R"({"host": "b", "topic_prefix": "$SYS"})", "mqtt.topic_prefix: must not begin with \"$\""},
        {R"({"host": "b", "gateway": "$gw"})", "mqtt.gateway: must not begin with \"$\""},
        {R"({"host": "b", "client_id": "id\u0000"})", "mqtt.client_id: must not hold control characters"},
        {R"({"host": "b", "client_id": "id)" "\xc3" R"("})", "mqtt.client_id: must be UTF-8 text"},
    };
    // Config and error are new for each row, so a message left over from the row before cannot
    // satisfy the search for this row's part.
    for (const auto& t : cases) {
        GatewayConfig c;
        std::string error;
        EXPECT_FALSE(parse(t.mqtt, &c, &error)) << t.mqtt;
        EXPECT_NE(error.find(t.part), std::string::npos) << t.mqtt << " -> " << error;
        // With position 0, rfind can match at the start of the string and nowhere else, so this
        // checks that the message begins with the file name.
        EXPECT_EQ(error.rfind("gw.json:", 0), 0u) << error;
        // The length 3 is needed: built from the bare literal, the string would end before its NUL
        // and the search would miss that byte. Rows with control characters in a name depend on
        // this check, since a message quoting them raw could be split over lines or cut short.
        EXPECT_EQ(error.find_first_of(std::string("\n\r\0", 3)), std::string::npos) << error;
    }
    // Text beyond ASCII is fine, and a "$" only matters at a topic's start.
    GatewayConfig c;
    std::string error;
    ASSERT_TRUE(parse(R"({"host": "b", "gateway": "Gäste-Haus", "topic_prefix": "site/a$",
                          "client_id": "$gw-1"})", &c, &error)) << error;
    EXPECT_EQ(c.mqtt->gateway, "Gäste-Haus");
}

// The TZ text follows POSIX, where the sign is reversed: CET-1 lies one hour east of UTC and is
// printed as +01:00. Each setenv is followed by tzset so that the C library takes up the new zone.
// The environment belongs to the whole process, so a test that depends on a zone has to set it for
// itself.
TEST(NorthPayloads, StateFromAValuesEventHasTenthsAndAZonedTime)
{
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    Json::Value e(Json::objectValue);
    e["data_id"] = 42;
    e["history_id"] = 17;
    e["restored"] = false;
    e["text"] = "{...}";
    // This is 25.3 held as a float and widened to double. Rounded to tenths it becomes 253 and
    // prints as 25.3; cutting off the rest instead would give 252 and print 25.2.
    e["values"]["温度值"] = 25.299999237060546875;
    e["values"]["湿度值"] = -10.5;
    // The fields come without leading zeros and have to be padded, so 7:4:9 turns into 07:04:09.
    // The offset is +01:00 because 5 March lies before the last Sunday of March, when this zone
    // changes to summer time.
    e["values"]["更新时间"] = "2024-3-5 7:4:9";
    RoundState s;
    ASSERT_TRUE(StateFromValuesEvent(e, &s));
    EXPECT_EQ(s.history_id, 17);
    const Json::Value p = north_test::ParseJson(StatePayload(s));
    // The ten are history_id, seq, data_id, temperature, humidity, text, update_time, comm_state,
    // restored and backlog. A false simulated is left out rather than written, so it must not turn
    // up as an eleventh.
    EXPECT_EQ(p.size(), 10u);
    EXPECT_EQ(p["history_id"].asInt64(), 17);
    EXPECT_EQ(p["seq"].asInt64(), 17); // by which a consumer drops a message sent twice
    EXPECT_FALSE(p.isMember("simulated"));
    EXPECT_EQ(EventSink::Line(p["temperature"]), "25.3");
    EXPECT_EQ(EventSink::Line(p["humidity"]), "-10.5");
    EXPECT_EQ(p["update_time"].asString(), "2024-03-05T07:04:09+01:00");
    EXPECT_EQ(p["text"].asString(), "{...}");
    // The event has no comm_state and no backlog. The 1 here and the false below are therefore
    // what a round gets when its event is silent about them.
    EXPECT_EQ(p["comm_state"].asInt(), 1);
    EXPECT_FALSE(p["restored"].asBool());
    EXPECT_FALSE(p["backlog"].asBool());
    // Summer time has its own offset.
    EXPECT_EQ(IsoLocalTime(2024, 7, 1, 12, 0, 0), "2024-07-01T12:00:00+02:00");
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    EXPECT_EQ(IsoLocalTime(2025, 1, 1, 0, 0, 0), "2025-01-01T00:00:00+00:00");
    // A null "values" holds no readings, so the conversion has to report failure. Callers must
    // look at the result before they use the state, which here still belongs to a variable filled
    // by the earlier call.
    e["values"] = Json::Value();
    EXPECT_FALSE(StateFromValuesEvent(e, &s));
}

// The state payload is written directly: byte for byte what the JSON
// writer gives for the same members.
TEST(NorthPayloads, StatePayloadIsTheWritersTextOfItsMembers)
{
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    // Readings are whole tenths, so 253 stands for 25.3. The -5 matters for a writer that splits
    // the number itself: -5 / 10 is 0 in integers, which loses the sign of -0.5. The texts cover
    // characters that JSON must escape, an empty text, and bytes that are not valid UTF-8.
    const struct {
        int temperature, humidity;
        const char* text;
        bool restored, backlog;
        int comm_state;
        bool simulated;
    } cases[] = {
        {253, -105, "{\"温度值\":25.3,\"湿度值\":-10.5}", false, false, 1, false},
        {0, -5, "", true, true, 0, true},
        {2500, 1, "quote \" backslash \\ slash / tab \t line \n bell \x07 del \x7f", false, true, 1, true},
        {-32768, 32767, "\xff\xfe odd bytes \xe6\xb8", true, false, 1, false},
    };
    for (const auto& c : cases) {
        RoundState s;
        // This is the largest 32-bit unsigned value; a writer that treated the id as signed would
        // print -1.
        s.data_id = 4294967295u;
        s.temperature_tenths = c.temperature;
        s.humidity_tenths = c.humidity;
        s.year = 2024, s.month = 10, s.day = 27, s.hour = 1, s.minute = 59, s.second = 59;
        s.text = c.text;
        s.restored = c.restored;
        s.backlog = c.backlog;
        s.comm_state = c.comm_state;
        s.simulated = c.simulated;
        // The large number is 2^53 + 1. Passed through a double it would become 9007199254740992,
        // so equal text shows that the id stays an integer all the way. A negative id means there
        // is none, and then both history_id and seq are left out.
        s.history_id = c.restored ? -1 : 9007199254740993; // none, or past a double's integers
        Json::Value p(Json::objectValue);
        if (s.history_id >= 0) {
            p["history_id"] = static_cast<Json::Int64>(s.history_id);
            p["seq"] = static_cast<Json::Int64>(s.history_id);
        }
        if (c.simulated)
            p["simulated"] = true;
        p["data_id"] = s.data_id;
        p["temperature"] = c.temperature / 10.0;
        p["humidity"] = c.humidity / 10.0;
        // The expected object repeats the payload's rules for optional members: an empty text is
        // omitted, not written as "", and simulated appears only when it is true.
        if (!s.text.empty())
            p["text"] = s.text;
        p["update_time"] = "2024-10-27T01:59:59+02:00";
        p["comm_state"] = c.comm_state;
        p["restored"] = c.restored;
        p["backlog"] = c.backlog;
        // JsonCpp keeps the members of an object sorted by name, so the order of the assignments
        // above has no effect on the expected text. StatePayload has to put out its members in
        // that same sorted order, and a member added to it needs the right place as well as the
        // right value.
        EXPECT_EQ(StatePayload(s), Compact(p)) << c.text;
    }
    // Offsets across a change of summer time and of the zone, one after the other.
    EXPECT_EQ(IsoLocalTime(2024, 10, 27, 1, 59, 59), "2024-10-27T01:59:59+02:00");
    EXPECT_EQ(IsoLocalTime(2024, 10, 27, 3, 0, 0), "2024-10-27T03:00:00+01:00");
    EXPECT_EQ(IsoLocalTime(2024, 3, 31, 3, 0, 0), "2024-03-31T03:00:00+02:00");
    EXPECT_EQ(IsoLocalTime(2024, 3, 31, 1, 59, 59), "2024-03-31T01:59:59+01:00");
    EXPECT_EQ(IsoLocalTime(2000, 2, 29, 23, 59, 59), "2000-02-29T23:59:59+01:00");
    ::setenv("TZ", "EST5", 1);
    ::tzset();
    // This repeats the local time asked for just before, now in another zone. An offset remembered
    // from the last call would give +01:00, so anything kept between calls has to be dropped when
    // the zone changes.
    EXPECT_EQ(IsoLocalTime(2000, 2, 29, 23, 59, 59), "2000-02-29T23:59:59-05:00");
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    // A date in 2100 lies beyond what a signed 32-bit count of seconds since 1970 can hold, so the
    // time arithmetic needs a wider type.
    EXPECT_EQ(IsoLocalTime(2100, 12, 31, 0, 0, 0), "2100-12-31T00:00:00+00:00");
}

TEST(NorthPayloads, SetTopicsAndIds)
{
    // The prefix covers everything before the device id, so ParseSet has to find exactly one level
    // of digits between it and "/set". 4294967295 is the highest id that fits; 4294967296 has to
    // be refused, since in 32 bits it would wrap to 0 and name another device.
    Topics t{"fentra/gw"};
    uint32_t id = 0;
    EXPECT_TRUE(t.ParseSet("fentra/gw/42/set", &id));
    EXPECT_EQ(id, 42u);
    EXPECT_TRUE(t.ParseSet("fentra/gw/4294967295/set", &id));
    for (const char* bad : {"fentra/gw/4294967296/set", "fentra/gw//set", "fentra/gw/4a/set",
                            "fentra/gw/42/result", "fentra/other/42/set", "fentra/gw/1/2/set"})
        EXPECT_FALSE(t.ParseSet(bad, &id)) << bad;
    // The default has to be the same on each start and yet differ between two configuration files
    // on one host. An MQTT broker drops the existing connection when another client arrives with
    // the same id, so two gateways sharing one would keep pushing each other off.
    EXPECT_EQ(DefaultClientId("box", "/etc/a.json"), DefaultClientId("box", "/etc/a.json"));
    EXPECT_NE(DefaultClientId("box", "/etc/a.json"), DefaultClientId("box", "/etc/b.json"));
    // "/" would add a topic level, and "+" and "#" are wildcards that may not stand in a published
    // topic, so each becomes "_". An empty host name would leave an empty level, hence the fixed
    // word "gateway".
    const struct {
        const char* host;
        const char* level;
    } safe[] = {
        {"a/b+c#", "a_b_c_"},
        {"tab\there", "tab_here"},
        {"", "gateway"},
        {"$SYS", "_SYS"},      // the broker's own topics begin with "$"
        {"box$1", "box$1"},    // only at the start
    };
    for (const auto& c : safe)
        EXPECT_EQ(TopicSafe(c.host), c.level) << c.host;
}

TEST(NorthCommands, OnlyWritableWellFormedRequestsPass)
{
    MqttConfig config;
    config.writable = {{10, 19}};
    // One byte over the limit, so the row that uses it fails on the length of the id and not on
    // its content.
    const std::string long_id(kMaxCommandIdBytes + 1, 'i');
    // Each row is one message checked against the range 10 to 19. A run has to fit as a whole:
    // three values from 17 end at 19 and pass, three from 18 reach 20 and are refused. The row of
    // 200000 brackets breaks both the size and the depth limit and expects the size message, so
    // the length is judged before the nesting.
    const struct {
        std::string payload;
        int code;           // 0: refused
        // The address comes first and the values follow it, so a write of 1234 to register 10
        // gives {10, 1234}. The code tells the two kinds of write apart.
        std::vector<uint16_t> words;
        const char* reason; // part of the refusal
    } cases[] = {
        {R"({"write": {"address": 10, "value": 1234}})", 206, {10, 1234}, ""},
        {R"({"write": {"address": 19, "value": 65535}, "id": "a"})", 206, {19, 65535}, ""},
        {R"({"write_many": {"address": 17, "values": [1, 2, 3]}})", 210, {17, 1, 2, 3}, ""},
        {R"({"write_many": {"address": 18, "values": [1, 2, 3]}})", 0, {}, "not writable"},
        {R"({"write": {"address": 20, "value": 1}})", 0, {}, "registers 20 to 20 are not writable"},
        {R"({"write": {"address": 9, "value": 1}})", 0, {}, "not writable"},
        {R"({"write": {"address": 10, "value": 65536}})", 0, {}, "from 0 to 65535"},
        {R"({"write": {"address": 19, "value": -1}})", 0, {}, "from 0 to 65535"},
        {R"({"write": {"address": -1, "value": 1}})", 0, {}, "\"address\""},
        {R"({"write": {"address": 10, "value": 1.5}})", 0, {}, "whole number"},
        {R"({"write": {"address": 10, "value": 1e2}})", 0, {}, "whole number"},
        {R"({"write": {"address": 10, "value": "1"}})", 0, {}, "whole number"},
        {R"({"write": {"address": 10, "value": 012}})", 0, {}, "leading zeros"},
        {R"({"write": {"address": 10, "value": +12}})", 0, {}, "no \"+\""},
        {R"({"write": {"address": 010, "value": 1}})", 0, {}, "leading zeros"},
        {R"({"write": {"address": 10}})", 0, {}, "\"value\""},
        {R"({"write": {"address": 10, "value": 1, "mask": 3}})", 0, {}, "unknown member \"mask\" in \"write\""},
        {R"({"write": {"address": 10, "value": 1}, "when": 0})", 0, {}, "unknown member \"when\""},
        {R"({"write_many": {"address": 10, "values": [1], "value": 2}})", 0, {}, "unknown member \"value\""},
        {R"({"write_many": {"address": 10, "values": []}})", 0, {}, "1 to 123 values"},
        {R"({"write_many": {"address": 10, "values": [1, -1]}})", 0, {}, "from 0 to 65535"},
        {R"({"write": {"address": 10, "value": 1}, "write_many": {}})", 0, {}, "either"},
        {R"({"write": {"address": 10, "value": 1}, "id": ")" + long_id + R"("})", 0, {}, "\"id\""},
        {R"({"write": {"address": 10, "value": 1}, "id": [1]})", 0, {}, "\"id\""},
        {R"({"write": {"address": 10, "value": 1}, "id": "a\u0000b"})", 0, {}, "\"id\""},
        {R"({"write": {"address": 10, "value": 1}, "id": "\udc00"})", 0, {}, "\"id\""},
        {R"({"write": [10, 1]})", 0, {}, "must be an object"},
        {R"({"write": {"address": 10, "value": 1}, "write": {"address": 11, "value": 1}})", 0, {}, "not a JSON object"},
        {R"([1, 2])", 0, {}, "not a JSON object"},
        {R"("write")", 0, {}, "not a JSON object"},
        {R"(not json)", 0, {}, "not a JSON object"},
        {R"({"write": {"address": 10, "value": 1}} // more)", 0, {}, "not a JSON object"},
        {"[[[[[[[[[]]]]]]]]]", 0, {}, "nested deeper than 8 levels"},
        {std::string(100000, '[') + std::string(100000, ']'), 0, {}, "more than 4096"},
        {R"({"write": {"address": 10, "value": 1}, "id": "caf)" "\xc3\xa9" R"("})", 206, {10, 1}, ""},
        {R"({"write": {"address": 10, "value": 1}, "id": ")" "\xc3\x28" R"("})", 0, {}, "not UTF-8"},
        {R"({"write": {"address": 10, "value": 1}, "id": ")" "\xed\xa0\x80" R"("})", 0, {}, "not UTF-8"},
        {R"({"write": {"address": 10, "value": 1}, "id": ")" "\xc0\xaf" R"("})", 0, {}, "not UTF-8"},
    };
    for (const auto& t : cases) {
        WriteCommand cmd;
        std::string why;
        const bool ok = ParseWriteCommand(t.payload, config, &cmd, &why);
        // One payload is 200000 bytes long; failure messages show its first 80.
        const std::string shown = t.payload.substr(0, 80);
        EXPECT_EQ(ok, t.code != 0) << shown << ": " << why;
        if (ok) {
            EXPECT_EQ(cmd.code, t.code) << shown;
            EXPECT_EQ(cmd.words, t.words) << shown;
        } else {
            // A refused message has to leave the code at 0, so a command that failed its checks
            // cannot be mistaken for a write.
            EXPECT_EQ(cmd.code, 0) << shown;
            EXPECT_NE(why.find(t.reason), std::string::npos) << shown << ": " << why;
        }
    }
    // Nothing is writable unless configured.
    WriteCommand cmd;
    std::string why;
    // A default MqttConfig has no ranges, and an empty list must refuse everything, not admit
    // everything. Address 0 is used because it is a valid register, which leaves the missing range
    // as the reason.
    EXPECT_FALSE(ParseWriteCommand(R"({"write": {"address": 0, "value": 1}})", MqttConfig{}, &cmd, &why));
    EXPECT_NE(why.find("not writable"), std::string::npos) << why;
}

// A refusal echoes the id once it is known to be fit, never an unfit one.
TEST(NorthCommands, ARefusalEchoesAFitIdOnly)
{
    MqttConfig config;
    config.writable = {{10, 19}};
    WriteCommand cmd;
    std::string why;
    // The id is fine and address 30 lies outside 10 to 19, so the refusal comes after the id was
    // accepted and can carry it back to the sender.
    ASSERT_FALSE(ParseWriteCommand(R"({"id": "x7", "write": {"address": 30, "value": 1}})", config, &cmd, &why));
    EXPECT_EQ(Refusal(cmd.id, why)["id"].asString(), "x7");
    // The command is reused on purpose: it still holds "x7" from the call above. The parser has to
    // clear the id before it rejects the new one, or this refusal would be answered under the id
    // of another request.
    ASSERT_FALSE(ParseWriteCommand(R"({"id": {"a": 1}, "write": {"address": 10, "value": 1}})", config, &cmd, &why));
    EXPECT_FALSE(Refusal(cmd.id, why).isMember("id"));
}

TEST(NorthCommands, TheQueueHoldsAFixedNumberOfCommandsAndBytes)
{
    CommandQueue q;
    // The size is stored in its own field, set here to the payload's length. Code that builds a
    // message has to set it too, as the queue is not shown to fill it in.
    const auto message = [](size_t bytes) {
        CommandMessage m;
        m.topic = "fentra/gw/7/set";
        m.payload.assign(bytes, 'x');
        m.bytes = bytes;
        return m;
    };
    // Messages of 10 bytes are small enough for the count to run out first. The second half of the
    // test uses the largest ones to reach the other bound.
    for (size_t i = 0; i < kMaxPendingCommands; ++i) {
        CommandMessage m = message(10);
        ASSERT_EQ(q.Push(m), CommandQueue::Pushed::Taken) << i;
    }
    // A refused Push must leave topic and payload as they were, because the caller still needs
    // them to tell the sender that the queue is full.
    CommandMessage extra = message(10);
    EXPECT_EQ(q.Push(extra), CommandQueue::Pushed::Full);
    EXPECT_EQ(extra.payload.size(), 10u) << "a refused message is left to answer";
    EXPECT_EQ(extra.topic, "fentra/gw/7/set");
    EXPECT_EQ(q.Refused(), 1u);
    CommandMessage out;
    ASSERT_TRUE(q.Pop(&out));
    EXPECT_EQ(out.payload.size(), 10u);
    EXPECT_EQ(q.Push(extra), CommandQueue::Pushed::Taken) << "room again after one was taken";
    // The queue is full again at this point, yet Pop returns false after Stop: waiting commands
    // are not handed out any more. A later Push reports Stopped instead of Full and leaves the
    // refusal count at 1.
    q.Stop();
    EXPECT_FALSE(q.Pop(&out));
    CommandMessage late = message(10);
    EXPECT_EQ(q.Push(late), CommandQueue::Pushed::Stopped);
    EXPECT_EQ(q.Refused(), 1u) << "not a full queue";

    // The bytes bound: the largest commands fill it before the count does.
    CommandQueue big;
    size_t taken = 0;
    for (;;) {
        CommandMessage m = message(kMaxCommandBytes);
        if (big.Push(m) != CommandQueue::Pushed::Taken)
            break;
        ++taken;
    }
    // The quotient is exact only if the queue's byte limit is a multiple of the largest command.
    // The one-byte message below depends on that too: with any remainder left over it would still
    // fit.
    EXPECT_EQ(taken, kMaxPendingCommandBytes / kMaxCommandBytes);
    EXPECT_LT(taken, kMaxPendingCommands);
    CommandMessage small = message(1);
    EXPECT_EQ(big.Push(small), CommandQueue::Pushed::Full) << "the bytes are taken, whatever the count";
    // One refusal ended the loop and the other was the one-byte message.
    EXPECT_EQ(big.Refused(), 2u);
}

TEST(NorthPayloads, DiscoveryHasSensorsAndABinarySensorPerAlarm)
{
    DeviceConfig d;
    d.data_id = 42;
    // The threshold entry T42 has an upper and a lower value and yields two alarms, T42001 and
    // T42003; the rule R1 adds a third. ConfiguredAlarms collects all three, and each gets its own
    // binary sensor.
    d.settings = north_test::ParseJson(R"({"appSetting": {"b_mode": 5}, "thresholdSetting":
        {"t": {"ID": "T42", "SignalName": "温度值", "UpValue": 35, "LowValue": 18}}})");
    rule_value rule;
    rule.id = "R1";
    rule.name = "温度值";
    d.rules.push_back(rule);
    MqttConfig config;
    const LinkDevice device{d.data_id, "fentra_m4", ConfiguredAlarms(d)};
    const auto configs = DiscoveryConfigs(config, Topics{"fentra/gw"}, "gw", device);
    std::vector<std::string> topics;
    topics.reserve(configs.size());
    for (const auto& c : configs)
        topics.push_back(c.topic);
    // The order is part of the check: the two sensors first, then the alarms from the settings,
    // then those from the rules. The level gw_42 joins gateway and data_id, which keeps devices of
    // different gateways apart.
    EXPECT_EQ(topics, (std::vector<std::string>{
                          "homeassistant/sensor/gw_42/temperature/config",
                          "homeassistant/sensor/gw_42/humidity/config",
                          "homeassistant/binary_sensor/gw_42/alarm_T42001/config",
                          "homeassistant/binary_sensor/gw_42/alarm_T42003/config",
                          "homeassistant/binary_sensor/gw_42/alarm_R1/config"}));
}

// Ids outside a-z, A-Z, 0-9, _ and - are made fit for discovery topics and
// unique_id; the names keep them as written.
TEST(NorthPayloads, DiscoveryIdsAreSanitisedAndNamesKeptReadable)
{
    // Replacement goes by character, not by byte: "ü" takes two bytes in UTF-8 but becomes one
    // "_", and "温度" becomes two. Bytes that are not UTF-8 count one each. An empty id becomes "_"
    // so that no topic level is empty.
    const struct {
        const char* id;
        const char* safe;
    } ids[] = {{"gw-1_A", "gw-1_A"},   {"gw.1", "gw_1"},        {"my host", "my_host"},
               {"Halle Süd", "Halle_S_d"}, {"温度", "__"},       {"a/b+c#", "a_b_c_"},
               {"R\"1' %}{{ 7 }}\\\x01", "R_1_______7_____"}, {"", "_"}, {"\xff\xfe", "__"}};
    for (const auto& c : ids)
        EXPECT_EQ(DiscoveryId(c.id), c.safe) << c.id;

    DeviceConfig d;
    d.data_id = 42;
    rule_value rule;
    // The space, the dot and the two characters after it each become "_", which makes T_1___ in
    // topics and unique_id.
    rule.id = "T 1.温度";
    d.rules.push_back(rule);
    const LinkDevice device{d.data_id, "fentra_m4", ConfiguredAlarms(d)};
    const Topics topics{"fentra/Halle Süd"};
    MqttConfig config;
    const auto configs = DiscoveryConfigs(config, topics, "Halle Süd", device);
    ASSERT_EQ(configs.size(), 3u);
    EXPECT_EQ(configs[0].topic, "homeassistant/sensor/Halle_S_d_42/temperature/config");
    EXPECT_EQ(configs[2].topic, "homeassistant/binary_sensor/Halle_S_d_42/alarm_T_1___/config");
    const Json::Value alarm = north_test::ParseJson(configs[2].payload);
    ASSERT_TRUE(alarm.isObject()) << configs[2].payload;
    EXPECT_EQ(alarm["name"].asString(), "Alarm " + rule.id);
    EXPECT_EQ(alarm["unique_id"].asString(), "Halle_S_d_42_alarm_T_1___");
    // The two parts are treated differently: the gateway level keeps its name as configured,
    // because that is the prefix the link publishes under, while the alarm level uses the
    // sanitised id. A subscriber would get nothing if this differed from the topic the alarm is
    // published on.
    EXPECT_EQ(alarm["state_topic"].asString(), "fentra/Halle Süd/42/alarm/T_1___");
    EXPECT_EQ(alarm["value_template"].asString(), "{{ value_json.state }}");
    EXPECT_EQ(alarm["device"]["via_device"].asString(), "Halle_S_d");
    EXPECT_EQ(alarm["device"]["manufacturer"].asString(), "Fentra");
    EXPECT_EQ(alarm["origin"]["name"].asString(), "fentra-gateway");
    EXPECT_FALSE(alarm["origin"]["sw_version"].asString().empty());

    // The gateway is a device of its own, the one via_device names.
    config.stats_interval_s = 60;
    const auto own = GatewayDiscoveryConfigs(config, topics, "Halle Süd", {42});
    ASSERT_GE(own.size(), 2u);
    EXPECT_EQ(own[0].topic, "homeassistant/binary_sensor/Halle_S_d/status/config");
    const Json::Value status = north_test::ParseJson(own[0].payload);
    EXPECT_EQ(status["device_class"].asString(), "connectivity");
    EXPECT_EQ(status["state_topic"].asString(), "fentra/Halle Süd/status");
    EXPECT_EQ(status["device"]["identifiers"][0].asString(), "Halle_S_d");
    EXPECT_EQ(status["device"]["name"].asString(), "Fentra gateway Halle Süd");
    EXPECT_EQ(status["device"]["sw_version"], alarm["origin"]["sw_version"]);
    EXPECT_EQ(status["device"]["manufacturer"].asString(), "Fentra");
    // Entry 0 is the connection status, checked above. The rest are counters read from the stats
    // topic, so they have to carry the gateway's own identifier and be marked as diagnostic.
    for (size_t i = 1; i < own.size(); ++i) {
        const Json::Value c = north_test::ParseJson(own[i].payload);
        EXPECT_EQ(c["entity_category"].asString(), "diagnostic") << own[i].topic;
        EXPECT_EQ(c["state_topic"].asString(), "fentra/Halle Süd/stats") << own[i].topic;
        EXPECT_EQ(c["device"]["identifiers"][0].asString(), "Halle_S_d") << own[i].topic;
        EXPECT_EQ(own[i].topic.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-/"),
                  std::string::npos) << own[i].topic;
    }
    config.stats_interval_s = 0; // no stats message: no counters to show
    EXPECT_EQ(GatewayDiscoveryConfigs(config, topics, "Halle Süd", {42}).size(), 1u);
}

// The alarm message has one shape in every mode: "value" a number (or null),
// "level" where the alarm has one.
TEST(NorthPayloads, AlarmValueIsOneTypeInEveryMode)
{
    // A number sent as text, "36.2", has to arrive as a number, and text that is none, "high", as
    // null. The batch row has no level, and the payload must then omit the member instead of
    // making one up.
    const struct {
        const char* event;
        const char* value; // as written, "null" for none
        bool level;
    } cases[] = {
        {R"({"event":"alarm","source":"mode5","alarm_id":"T42001","state":"raised","level":2,"value":"36.2","message":"m"})", "36.2", true},
        {R"({"event":"alarm","source":"mode5","alarm_id":"T42001","state":"raised","level":2,"value":"high"})", "null", true},
        {R"({"event":"alarm","source":"threshold","alarm_id":"L1","state":"raised","level":1,"value":36.2,"limit":30})", "36.2", true},
        {R"({"event":"alarm","source":"batch","alarm_id":"R1","state":"cleared","value":-3.5,"limit":0,"above":false})", "-3.5", false},
    };
    for (const auto& c : cases) {
        const Json::Value p = AlarmPayload(north_test::ParseJson(c.event), false);
        EXPECT_TRUE(p["value"].isNull() || p["value"].isDouble()) << c.event;
        EXPECT_EQ(EventSink::Line(p["value"]), c.value) << c.event;
        EXPECT_EQ(p.isMember("level"), c.level) << c.event;
        EXPECT_FALSE(p.isMember("event")) << c.event;
        EXPECT_FALSE(p.isMember("simulated")) << c.event;
    }
    // The second argument alone decides about simulated: the same event gave no such member above
    // and gives true here.
    EXPECT_TRUE(AlarmPayload(north_test::ParseJson(cases[0].event), true)["simulated"].asBool());
}
