// The in-place reader of a device's values text against jsoncpp's reader:
// whatever it reads gives the members, types and values the full reader
// gives; what it does not know it leaves to the full reader.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include "gateway/events/FlatObject.h"
#include "gateway/events/JsonLine.h"

using gateway::UpdateFlatObject;

namespace {

// The reference for the comparisons. The check inside also makes a text that is not valid JSON for
// jsoncpp fail the test instead of comparing against a broken value.
Json::Value full_read(const std::string& text)
{
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    Json::Value v;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, nullptr)) << text;
    return v;
}

// Uses the gateway's own line writer, so a difference that shows only in the written text is
// caught too.
std::string line(const Json::Value& v)
{
    std::string out;
    gateway::AppendJsonLine(v, out);
    return out;
}

// Same members, same types, same values, same text.
void ExpectSame(const Json::Value& got, const Json::Value& want)
{
    // Fatal, because the loop below looks members up by name and means little once the names
    // differ.
    ASSERT_EQ(got.getMemberNames(), want.getMemberNames());
    // Types are compared one by one so that a failure names the member; the comparison of whole
    // objects after it would only say that something differs.
    for (const auto& name : want.getMemberNames())
        EXPECT_EQ(got[name].type(), want[name].type()) << name;
    EXPECT_EQ(got, want);
    EXPECT_EQ(line(got), line(want));
}

// Reads `text` over what the full reader made of `before`.
bool Update(const std::string& before, const std::string& text, Json::Value* out)
{
    *out = full_read(before);
    // The target must already hold the members of the earlier round. A false result means the text
    // is left to the full reader, not that it is bad JSON.
    return UpdateFlatObject(text.data(), text.data() + text.size(), *out);
}

TEST(FlatObject, ReadsWhatTheFullReaderReadsInPlace)
{
    const std::string before = R"({"a":0,"b":"old","c":null,"\u66f4\u65b0":1.5})";
    // The names stay the same while the types change from text to text: "b" goes from a string to
    // a number, "c" from null to a boolean and to a string. The in-place reader must replace the
    // type along with the value.
    const std::vector<std::string> texts = {
        R"({"a":25,"b":"new","c":true,"\u66f4\u65b0":25.299999237060547})",
        " {\n\t\"a\" : -105 ,\r\n\"b\":\"\" , \"c\":false,\"\\u66f4\\u65b0\": -0.0 }\n\n",
        R"({"a":123456789012345678,"b":"\"\\\/\b\f\n\r\t\u0000\u001f\u00e9\u4E2D","c":null,"\u66f4\u65b0":1e300})",
        R"({"a":-0,"b":"温度值 raw UTF-8","c":"now a string","\u66f4\u65b0":5e-324})",
        R"({"a":1E+2,"b":7,"c":-1.5e-7,"\u66f4\u65b0":0})",
        R"({"a":0.1,"b":{"x":1},"c":null,"\u66f4\u65b0":0})", // nesting: not read in place
    };
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        Json::Value got;
        const bool read = Update(before, texts[i], &got);
        // Only the last text, the one with a nested object, may be refused.
        EXPECT_EQ(read, i + 1 < texts.size());
        // What a refused text leaves in the target is not checked.
        if (read)
            ExpectSame(got, full_read(texts[i]));
    }
    // Members in the same order only: the object's own order.
    Json::Value got;
    EXPECT_TRUE(Update(R"({})", " { } ", &got));
    EXPECT_TRUE(got.isObject() && got.empty());
}

TEST(FlatObject, LeavesWhatItDoesNotKnowToTheFullReader)
{
    const std::string before = R"({"a":1,"b":2})";
    // Many of these are valid JSON that simply falls outside the in-place reader: members missing,
    // added or out of order, nesting, surrogate pairs. Numbers have limits as well: the 18-digit
    // integer of the test above is read but 19 digits are refused, and 1e300 is read but 1e400,
    // too large for a double, is refused.
    const std::vector<std::string> texts = {
        R"({"b":1,"a":2})",         R"({"a":1})",              R"({"a":1,"b":2,"c":3})",
        R"({"a":1,"a":2})",         R"({"a":[1],"b":2})",      R"({"a":1,"b":{}})",
        R"({"a":01,"b":2})",        R"({"a":1.,"b":2})",       R"({"a":.5,"b":2})",
        R"({"a":+1,"b":2})",        R"({"a":-,"b":2})",        R"({"a":1e,"b":2})",
        R"({"a":1234567890123456789,"b":2})",                  R"({"a":1e400,"b":2})",
        R"({"a":-1e400,"b":2})",    R"({"a":"\ud83d\ude00","b":2})",
        R"({"a":"\udc00","b":2})",  R"({"a":"\x","b":2})",     R"({"a":"\u12","b":2})",
        "{\"a\":\"raw\ttab\",\"b\":2}", R"({"a":1,"b":2} trailing)", R"(/*c*/{"a":1,"b":2})",
        R"({"a":1,"b":2,})",        R"({"a":1 "b":2})",        R"({"a":tru,"b":2})",
        R"({"a":1,"b":2)",          R"({"a":1,"b":"open)",     R"([1,2])",
        R"("text")",                "",                        R"({"\u0062":1,"b":2})",
        R"({'a':1,"b":2})",         R"({"a":NaN,"b":2})",      R"({"a":Infinity,"b":2})",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        Json::Value got;
        EXPECT_FALSE(Update(before, text, &got));
    }
    // A target that is no object is refused even when the text is well formed; the null value
    // below stands for a device without an earlier round.
    Json::Value not_object = 5;
    const std::string text = R"({"a":1})";
    EXPECT_FALSE(UpdateFlatObject(text.data(), text.data() + text.size(), not_object));
    Json::Value none; // the first round: no members yet
    EXPECT_FALSE(UpdateFlatObject(text.data(), text.data() + text.size(), none));
}

// Random flat objects as the plug-in renders them (jsoncpp's FastWriter,
// names and texts escaped): two rounds with the same names, the second
// read over the first.
class RandomFlat {
public:
    // A fixed seed repeats the same rounds on every run, so a reported round number can be found
    // again.
    explicit RandomFlat(uint64_t seed) : rng_(seed) {}

    std::vector<std::string> Names()
    {
        // From 0 to 7 names. A name drawn twice simply becomes one member, in both rounds alike,
        // because both are built from the same list.
        std::vector<std::string> names(Below(8));
        for (auto& n : names)
            n = Text();
        return names;
    }

    Json::Value Round(const std::vector<std::string>& names)
    {
        // Typed as an object from the start, or a round without names would be written as null
        // instead of {}.
        Json::Value o(Json::objectValue);
        for (const auto& n : names)
            o[n] = Scalar();
        return o;
    }

private:
    static constexpr Json::Int64 kOffset = Json::Int64(1) << 40; // negative integers too

    // The argument is a divisor and must not be 0. The result runs from 0 to n - 1.
    unsigned Below(unsigned n) { return static_cast<unsigned>(rng_() % n); }

    std::string Text()
    {
        // Up to three bytes in UTF-8: FastWriter's \u escapes need no pairs.
        static const std::vector<std::string> pieces = {
            "a", "Z", "9", " ", "\"", "\\", "/", "\b", "\f", "\n", "\r", "\t", std::string(1, '\0'),
            "\x01", "\x1f", "\x7f", "温", "度", "值", "é", "-", "."};
        std::string s;
        for (unsigned n = Below(8); n > 0; --n)
            s += pieces[Below(static_cast<unsigned>(pieces.size()))];
        return s;
    }

    Json::Value Scalar()
    {
        // Values 7 and 8 both reach the default, so strings come up twice as often as any other
        // kind.
        switch (Below(9)) {
        case 0: return Json::Value();
        case 1: return Below(2) == 1;
        // The shift runs from 10 to 63, below the 64 that would be undefined. At most 54 bits
        // remain, about 1.8e16 or 17 digits, which keeps under the length the in-place reader
        // refuses. Small results turn negative once 2^40 is taken off.
        case 2: return Json::Value(static_cast<Json::Int64>(rng_() >> (10 + Below(54))) - kOffset);
        // Tenths divided in float and widened, from -200 to 200, which gives long decimals such as
        // 25.299999237060547.
        case 3: return static_cast<float>(static_cast<int>(Below(4001)) - 2000) / 10.0f;
        case 4: return static_cast<int>(Below(20001)) / 10.0 - 1000.0;
        // A 53-bit integer scaled by 2^-300 to 2^99 fills the whole mantissa and varies the
        // exponent widely, yet stays far from overflowing a double.
        case 5: return std::ldexp(static_cast<double>(rng_() >> 11), static_cast<int>(Below(400)) - 300);
        case 6: return std::nan(""); // written as null
        default: {
            const std::string t = Text();
            // Built from both ends of the text, so a zero byte inside it does not cut the string
            // short.
            return Json::Value(t.data(), t.data() + t.size());
        }
        }
    }

    std::mt19937_64 rng_;
};

TEST(FlatObject, RandomRoundsOfADeviceAreReadAsTheFullReaderReadsThem)
{
    RandomFlat gen(1218);
    Json::FastWriter writer;
    for (int i = 0; i < 2000; ++i) {
        const auto names = gen.Names();
        const std::string before = writer.write(gen.Round(names));
        // The same names as in the first round, and jsoncpp writes members sorted by name, so both
        // texts list them in the same order, as the in-place reader requires.
        const std::string text = writer.write(gen.Round(names));
        Json::Value got;
        // Falling back is a failure here: every rendered round has to be read in place.
        ASSERT_TRUE(Update(before, text, &got)) << "round " << i << ": " << text;
        // Compared with what the full reader makes of the text, not with the generated object,
        // because a NaN has become null by then. The macro is needed since a fatal check inside
        // ExpectSame leaves only that function, and the loop would go on.
        ASSERT_NO_FATAL_FAILURE(ExpectSame(got, full_read(text))) << "round " << i << ": " << text;
    }
}

} // namespace
