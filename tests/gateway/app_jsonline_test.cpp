// The events' own JSON line writer against jsoncpp's stream writer with the
// settings the events had before it (no indentation, UTF-8 kept, 15
// digits): a table of tricky values, then a few thousand random trees. It
// allocates nothing of its own: heap allocations are counted here.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/writer.h>

#include "gateway/events/EventSink.h"
#include "gateway/events/JsonLine.h"

namespace {
// Each test builds jsoncpp values and hands the same value to ours() and reference(), which must
// return identical strings, so no expected JSON is spelled out here. The cases move from chosen
// values, through digit and escape boundaries, to trees and doubles drawn from fixed seeds. The
// replaced global allocation operators feed this counter, which the last test reads just before
// and just after one AppendJsonLine call.
std::atomic<uint64_t> g_allocs{0};
}

namespace {
void* counted_new(std::size_t n)
{
    // Relaxed order is enough, as the count publishes no other data.
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhaustion here, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
} // namespace

// Replacements must sit in the global namespace and then serve the whole program, the standard
// containers included. Since memory comes from malloc, every delete form below has to end in free.
void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using gateway::AppendJsonLine;

namespace {

std::string reference(const Json::Value& v)
{
    Json::StreamWriterBuilder builder;
    // An empty indentation keeps the whole value on one line.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    builder["precision"] = 15;
    std::ostringstream s;
    std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter())->write(v, &s);
    return s.str();
}

std::string ours(const Json::Value& v)
{
    // Starting from seven bytes of existing text shows whether the writer appends or overwrites;
    // the same seven are cut off before comparing.
    std::string out = "prefix ";
    AppendJsonLine(v, out);
    EXPECT_EQ(out.compare(0, 7, "prefix "), 0) << "appends, keeps what was there";
    return out.substr(7);
}

// Passing both ends keeps zero bytes, where a plain C string would stop at the first one.
Json::Value text(const std::string& s) { return Json::Value(s.data(), s.data() + s.size()); }

// Copies the bit pattern unchanged, which reaches values awkward to write as literals: 1 gives the
// smallest subnormal, about 5e-324.
double bits_double(uint64_t bits)
{
    double d;
    static_assert(sizeof(d) == sizeof(bits), "IEEE double");
    std::memcpy(&d, &bits, sizeof(d));
    return d;
}

TEST(JsonLine, TrickyValuesAreWrittenAsJsoncppWritesThem)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Many doubles sit beside a change of form at 15 digits: 999999999999999.0 keeps its digits
    // while 999999999999999.9 rounds up to 1e+15, and 1e-4 prints as 0.0001 while 1e-5 needs an
    // exponent. The order matters in one place, because scalars[6], the smallest Int64, is picked
    // by index below.
    const std::vector<Json::Value> scalars = {
        Json::Value(), true, false, 0, -1, 2147483647, Json::Value(Json::Int64(-9223372036854775807LL - 1)),
        Json::Value(Json::UInt64(18446744073709551615ULL)), Json::Value(Json::UInt64(9223372036854775808ULL)),
        Json::Value(0u), 0.0, -0.0, 25.3, 25.0, -10.5, 0.1 + 0.2, 3.0000000000000004, 1e15, 1e16,
        123456789012345.0, 1234567890123456.0, 1e21, 1e-5, 1e-7, 5e-324, 2.2250738585072014e-308,
        1.7976931348623157e308, -1.7976931348623157e308, std::nan(""), inf, -inf, 25.299999237060547,
        0.1, 79.900001525878906, 123456789012345678.0, 999999999999999.0, 999999999999999.9, 1e-4,
        9.99999999999999e-5, 9.9999999999999995e-5, 1e14, 100.0, -1e21, bits_double(0x000FFFFFFFFFFFFF),
        bits_double(0x8000000000000001), -2.2250738585072014e-308, std::nan("") * -1.0, 0.122449,
        -12.345678, 0.0001234, 0.00012345678, 99999999999999.9, 0.30000001192092896, 1e-9, 4.35,
        Json::Value(""), Json::Value("plain"), text("温度值 \"quoted\" \\ / \x01 tab\t"),
        text("\b\f\n\r\x1f\x7f"), text(std::string("nul\0inside", 10)), text("\xff\xfe lone bytes \x80"),
        text("\xf0\x9f\x98\x80 four bytes"), Json::Value(Json::StaticString("static")),
        Json::Value(Json::stringValue), Json::Value(Json::arrayValue), Json::Value(Json::objectValue)};
    for (const Json::Value& v : scalars) {
        SCOPED_TRACE(reference(v));
        EXPECT_EQ(ours(v), reference(v));
    }
    Json::Value nested(Json::objectValue);
    // "b" goes in before "a" on purpose or not, but jsoncpp keeps members sorted by name, so the
    // output order differs from this one.
    nested["b"]["list"].append(1);
    nested["b"]["list"].append("two");
    nested["b"]["list"].append(Json::Value(Json::objectValue));
    nested["b"]["list"].append(Json::Value(Json::arrayValue));
    nested["a"] = 1.5;
    nested[""] = "empty name";
    nested[std::string("n\0ul", 4)] = "a name with a zero byte";
    nested["湿度值"] = 60.2;
    nested["\"q\"\n"] = Json::Value();
    // An array's size is its highest index plus one, so this one has four elements and must be
    // written as [null,null,null,7].
    nested["sparse"][3] = 7; // 0 to 2 are gaps
    Json::Value deep = 1;
    for (int i = 0; i < 40; ++i) {
        // Each pass wraps the previous value in a new array, ending with 1 inside 40 pairs of
        // brackets.
        Json::Value next(Json::arrayValue);
        next.append(deep);
        deep = next;
    }
    nested["deep"] = deep;
    Json::Value top(Json::arrayValue);
    top.append(nested);
    top.append(scalars[6]);
    for (const Json::Value& v : {nested, top}) {
        SCOPED_TRACE(reference(v));
        EXPECT_EQ(ours(v), reference(v));
    }
}

// Doubles where the digit count or the notation turns: around every power
// of ten (a few units in the last place either way, and just short of it,
// which rounds up to it at 15 digits), values of 15, 16 and 17 digits, and
// subnormals of every width.
TEST(JsonLine, DoublesAtTheirDigitEdgesAreWrittenAsJsoncppWritesThem)
{
    std::vector<double> doubles;
    // These are the exponents at which a power of ten is neither zero nor infinite as a double;
    // 1e-323 is already subnormal.
    for (int e = -323; e <= 308; ++e) {
        const double p = std::pow(10.0, e);
        double up = p;
        double down = p;
        for (int step = 0; step < 3; ++step) {
            up = std::nextafter(up, HUGE_VAL);
            // Stepping towards zero keeps the value from turning negative; from 1e-323 the second
            // step reaches zero and the third stays there.
            down = std::nextafter(down, 0.0);
            doubles.insert(doubles.end(), {up, down});
        }
        // At exponent 308 the larger multipliers overflow, so infinity is compared here as well.
        for (const double m : {1.0, 9.99999999999999, 9.999999999999995, 9.9999999999999995, 1.23456789012345,
                               1.234567890123456, 1.2345678901234567, 5.0000000000000005})
            doubles.push_back(m * p);
    }
    for (int bit = 0; bit < 52; ++bit) {
        doubles.push_back(bits_double(uint64_t{1} << bit));
        // Sets the lowest bit + 1 bits: for bit 2 it is 3 + 4 = 7. At bit 51 all 52 fraction bits
        // are set and the exponent is still zero, which is the largest subnormal.
        doubles.push_back(bits_double((uint64_t{1} << bit) - 1 + (uint64_t{1} << bit)));
    }
    for (const double d : doubles) {
        for (const double v : {d, -d}) {
            const Json::Value value(v);
            // Stops at the first mismatch instead of reporting thousands; hexfloat shows the exact
            // double, which a rounded decimal would hide.
            ASSERT_EQ(ours(value), reference(value)) << std::hexfloat << v;
        }
    }
}

// Each byte that needs an escape, at the start, inside and at the end of
// texts whose lengths straddle a machine word and the writer's buffer.
TEST(JsonLine, EscapesAtEveryPlaceAreWrittenAsJsoncppWritesThem)
{
    // The zero byte needs the counted constructor, since "\0" would convert to an empty string.
    // The two-byte entry makes its text one byte longer than the nominal length.
    const std::string specials[] = {"\"", "\\", "\n", "\t", std::string(1, '\0'), "\x1f", "\x7f", "\xc3\xa9", "\xff"};
    Json::Value texts(Json::arrayValue);
    Json::Value members(Json::objectValue);
    for (const size_t length : {1, 3, 7, 8, 9, 15, 16, 17, 255, 256, 257, 511, 512, 513, 1030}) {
        for (const std::string& special : specials) {
            // For length 1 all three places are 0, so the same text repeats: the array gains
            // duplicates, the object just overwrites its member.
            for (const size_t at : {size_t{0}, length / 2, length - 1}) {
                std::string s(length, 'a');
                s.replace(at, 1, special);
                texts.append(text(s));
                // The text serves as a member name too, so names get the same escapes tested as
                // values.
                members[s] = text(s);
                SCOPED_TRACE(s);
                ASSERT_EQ(ours(texts[texts.size() - 1]), reference(texts[texts.size() - 1]));
            }
        }
    }
    EXPECT_EQ(ours(texts), reference(texts));
    EXPECT_EQ(ours(members), reference(members));
}

// Random trees: every kind of value, in objects and arrays, to some depth.
class RandomTree {
public:
    explicit RandomTree(uint64_t seed) : rng_(seed) {}

    Json::Value Make(int depth)
    {
        // At depth 0 the draw stops at 6, so no container can be chosen and the recursion ends.
        // Text owns two cases and is twice as likely as any other kind.
        switch (Below(depth > 0 ? 9 : 7)) {
        case 0: return Json::Value();
        case 1: return Below(2) == 1;
        // The random shift spreads the magnitudes, from full 64-bit numbers down to a few bits;
        // shifting after the signed cast keeps negatives negative.
        case 2: return Json::Value(static_cast<Json::Int64>(rng_()) >> Below(64));
        case 3: return Json::Value(static_cast<Json::UInt64>(rng_() >> Below(64)));
        case 4: return Double();
        case 5:
        case 6: return Text();
        case 7: return Array(depth - 1);
        default: return Object(depth - 1);
        }
    }

private:
    // Gives 0 to n - 1; n must not be zero.
    unsigned Below(unsigned n) { return static_cast<unsigned>(rng_() % n); }

    double Double()
    {
        switch (Below(6)) {
        case 0: return bits_double(rng_()); // NaN, infinities, subnormals too
        case 1: return static_cast<int>(Below(20001)) / 10.0 - 1000.0; // tenths
        case 2: return static_cast<double>(static_cast<int64_t>(rng_() >> Below(64))); // whole
        // The division is done in float, so widening exposes its error: 253 / 10.0f becomes
        // 25.299999237060547.
        case 3: return static_cast<float>(static_cast<int>(Below(2001)) - 1000) / 10.0f; // widened
        // Dropping 11 bits leaves 53, which a double holds exactly, so ldexp scales a full-width
        // significand.
        case 4: return std::ldexp(static_cast<double>(rng_() >> 11), static_cast<int>(Below(200)) - 150);
        default: return std::pow(10.0, static_cast<int>(Below(60)) - 30) * (Below(2) ? -1 : 1);
        }
    }

    Json::Value Text()
    {
        // Pieces are joined without regard to UTF-8, so stray bytes occur alone and may also
        // combine: "\xc3" followed by "\x80" forms a valid character.
        static const std::vector<std::string> pieces = {
            "a", "Z", "0", " ", "\"", "\\", "/", "\b", "\f", "\n", "\r", "\t", std::string(1, '\0'),
            "\x01", "\x1f", "\x7f", "温", "度", "\xf0\x9f\x98\x80", "\x80", "\xff", "\xc3", "e", "."};
        std::string s;
        for (unsigned n = Below(10); n > 0; --n)
            s += pieces[Below(static_cast<unsigned>(pieces.size()))];
        return text(s);
    }

    Json::Value Array(int depth)
    {
        Json::Value a(Json::arrayValue);
        const unsigned n = Below(5);
        for (unsigned i = 0; i < n; ++i) {
            if (Below(8) == 0)
                a[a.size() + Below(3)] = Make(depth); // leaves gaps
            else
                a.append(Make(depth));
        }
        return a;
    }

    Json::Value Object(int depth)
    {
        Json::Value o(Json::objectValue);
        for (unsigned n = Below(6); n > 0; --n) {
            const Json::Value name = Text();
            // A name drawn twice, the empty one for instance, replaces the earlier member, so the
            // object can end up smaller than the count drawn.
            o[name.asString()] = Make(depth);
        }
        return o;
    }

    // All draws share this one generator, so adding or reordering a draw changes every tree after
    // it.
    std::mt19937_64 rng_;
};

TEST(JsonLine, RandomTreesAreWrittenAsJsoncppWritesThem)
{
    RandomTree tree(20261218);
    for (int i = 0; i < 3000; ++i) {
        // Depth 4 allows up to four nested containers with scalars inside the innermost. The
        // generator runs on between trees, so tree i can be rebuilt only by making those before
        // it.
        const Json::Value v = tree.Make(4);
        const std::string expected = reference(v);
        ASSERT_EQ(ours(v), expected) << "tree " << i;
    }
}

// Doubles of every magnitude and digit count, alone: the number text is
// where a writer of our own could drift from printf's "%.15g".
TEST(JsonLine, RandomDoublesAreWrittenAsJsoncppWritesThem)
{
    std::mt19937_64 rng(1218); // NOLINT(cert-msc51-cpp): the same values on every run
    for (int i = 0; i < 20000; ++i) {
        double v = 0;
        // Taking turns gives each kind 5000 values: raw bit patterns, tenths up to 100000 either
        // way, hundredths widened from float, and scaled 53-bit integers.
        switch (i % 4) {
        case 0: v = bits_double(rng()); break;
        case 1: v = static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / 10.0; break;
        case 2: v = static_cast<float>(static_cast<int64_t>(rng() % 200001) - 100000) / 100.0f; break;
        default: v = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 140) - 100); break;
        }
        const Json::Value value(v);
        ASSERT_EQ(ours(value), reference(value)) << i;
    }
}

TEST(JsonLine, AnEventIsWrittenWithoutAHeapAllocation)
{
    Json::Value e = gateway::MakeEvent("values");
    e["data_id"] = 1000;
    e["round"] = Json::UInt64(12345678901ULL);
    e["restored"] = false;
    e["text"] = "{\"\\u6e29\\u5ea6\\u503c\":25.299999237060547}";
    e["values"]["温度值"] = 25.3;
    e["values"]["更新时间"] = "2026-12-18 13:20:01";
    e["values"]["list"].append(-0.0);
    e["ts"] = "2026-12-18T13:20:01.250";
    std::string out;
    // Without room reserved up front, growth of the string itself would be counted against the
    // writer.
    out.reserve(4096);
    // The event is already built and the checks come later, so their allocations fall outside the
    // two readings.
    const uint64_t before = g_allocs.load();
    AppendJsonLine(e, out);
    const uint64_t after = g_allocs.load();
    EXPECT_EQ(after - before, 0u);
    EXPECT_EQ(out, reference(e));
}

} // namespace
