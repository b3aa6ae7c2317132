// The values text must be exactly what the JSON library's FastWriter writes,
// for any value the device might hold.

#include <clocale>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include "unidata/CompactJson.h"

namespace {

// Runs the writer under test in the same call shape for each comparison.
std::string Compact(const Json::Value& v)
{
    // The text starts non-empty, so a writer that appended to its output instead of replacing it
    // would differ from FastWriter in every comparison.
    std::string out = "left over";
    unidata::write_compact_json(v, out);
    return out;
}

// Makes a failure message readable: bytes outside 0x20 to 0x7E appear as two hex digits in angle
// brackets, so 0xE6 prints as <e6>. A real '<' in the text is not marked, so the result is for
// reading only and cannot be turned back.
std::string Printable(const std::string& s)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // The bytes must be unsigned here: as a negative char, 0xE6 would give a negative index into
    // kHex.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += {'<', kHex[c >> 4], kHex[c & 0xF], '>'};
        }
    }
    return out;
}

// Counts the values whose text differs from FastWriter's and reports the
// first few.
class Compare {
public:
    void operator()(const Json::Value& v)
    {
        ++checked_;
        const std::string want = writer_.write(v);
        const std::string got = Compact(v);
        // The short circuit raises wrong_ on each mismatch and leaves it alone on a match. The
        // first five mismatches print their texts, later ones only count.
        if (got != want && ++wrong_ <= 5)
            ADD_FAILURE() << "got  " << Printable(got) << "\nwant " << Printable(want);
    }
    // The total is checked when the object goes out of scope, so a Compare has to live inside the
    // test it reports on. Copying is deleted, since a copy would report its count a second time.
    ~Compare() { EXPECT_EQ(wrong_, 0u) << "of " << checked_; }
    Compare() = default;
    Compare(const Compare&) = delete;
    Compare& operator=(const Compare&) = delete;

private:
    Json::FastWriter writer_;
    unsigned checked_ = 0;
    unsigned wrong_ = 0;
};

// Passing both ends keeps zero bytes inside the text; a plain C string would stop at the first
// one.
Json::Value Bytes(const std::string& s) { return Json::Value(s.data(), s.data() + s.size()); }

// Copying the bits reaches values no literal can name, such as a NaN with a chosen payload.
double FromBits(uint64_t bits)
{
    double v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
}

const double kEdgeReals[] = {0.0,
                             -0.0,
                             1.0,
                             -1.0,
                             0.1,
                             25.299999237060546875,
                             1e16,
                             1e17,
                             123456789012345678.0,
                             1e21,
                             1e-5,
                             1e-4,
                             0.5e-300,
                             std::numeric_limits<double>::max(),
                             -std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::epsilon(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(),
                             -std::numeric_limits<double>::quiet_NaN(),
                             FromBits(0x7FF0000000000001ull),
                             9007199254740993.0,
                             4294967296.0};

TEST(CompactJson, MatchesFastWriterOnScalars)
{
    Compare compare;
    for (double d : kEdgeReals)
        compare(Json::Value(d));
    for (Json::LargestInt n : {Json::LargestInt{0}, Json::LargestInt{-1}, Json::LargestInt{42},
                               std::numeric_limits<Json::LargestInt>::min(),
                               std::numeric_limits<Json::LargestInt>::max()})
        compare(Json::Value(n));
    // The largest unsigned value does not fit the signed type, so it needs the unsigned kind of
    // Value.
    for (Json::LargestUInt n : {Json::LargestUInt{0}, std::numeric_limits<Json::LargestUInt>::max()})
        compare(Json::Value(n));
    compare(Json::Value(std::numeric_limits<int>::min()));
    compare(Json::Value(std::numeric_limits<unsigned>::max()));
    compare(Json::Value(true));
    compare(Json::Value(false));
    compare(Json::Value());
    compare(Json::Value(Json::stringValue));
    compare(Json::Value(Json::StaticString(nullptr))); // a string without storage
    // A Value made from a StaticString refers to the caller's characters instead of copying them;
    // its quotes must be escaped all the same.
    compare(Json::Value(Json::StaticString("static \"text\"")));
    compare(Json::Value(""));
}

TEST(CompactJson, MatchesFastWriterOnTrickyStrings)
{
    std::vector<std::string> texts = {
        "plain", "a/b", "q\"b\\s", std::string("nul\0in", 6), "\x7f", "\x1f\x01",
        "\b\f\n\r\t\v", "温度值", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
        "\xF7\xBF\xBF\xBF",           // beyond U+10FFFF
        "\xED\xA0\x80",               // a surrogate
        "\xC0\xAF", "\xE0\x80\xAF",   // overlong
        "\xF0\x80\x80\xAF", "\xF8\x88\x80\x80\x80", "\xFF\xFE",
        "\x80\xBF", "\xBF\x80",       // continuation bytes first
        "\xC3", "x\xE6\xB8", "\xF0\x9F\x98", // cut off by the end
        "\xC3\"", "\xE6\\n", "\xC3\x01",     // a lead byte eats a quote, backslash, control
    };
    std::string long_mixed;
    // Each round adds six bytes, 600 in all, so three-byte sequences and escaped newlines recur
    // along the whole text.
    for (int i = 0; i < 100; ++i)
        long_mixed += "ab\xE6\xB8\xA9\n";
    texts.push_back(std::string(600, 'x')); // longer than the writer's block
    texts.push_back(long_mixed);
    Compare compare;
    Json::Value object(Json::objectValue);
    for (const std::string& t : texts) {
        compare(Bytes(t));
        // Each text also serves as a member name, so names go through the same escaping checks,
        // and the final comparison covers the order of all these names too.
        object[t] = Bytes(t);
    }
    compare(object);
}

// Every string of one and of two bytes, and three bytes from each lead byte.
TEST(CompactJson, MatchesFastWriterOnEveryShortString)
{
    Compare compare;
    for (int a = 0; a < 256; ++a) {
        compare(Bytes(std::string(1, static_cast<char>(a))));
        for (int b = 0; b < 256; ++b) {
            // The braces build a string of exactly these bytes, zeros included.
            compare(Bytes({static_cast<char>(a), static_cast<char>(b)}));
            // The third byte is a zero, a quote, a backslash, 0x7F, the first or last continuation
            // byte, or a byte that cannot continue a sequence. With 64 lead bytes and 256 second
            // bytes this adds 131072 strings.
            for (int c : {0x00, 0x22, 0x5C, 0x7F, 0x80, 0xBF, 0xC0, 0xFF})
                if (a >= 0xC0)
                    compare(Bytes({static_cast<char>(a), static_cast<char>(b),
                                   static_cast<char>(c)}));
        }
    }
}

TEST(CompactJson, MatchesFastWriterOnContainers)
{
    Compare compare;
    compare(Json::Value(Json::arrayValue));
    compare(Json::Value(Json::objectValue));
    Json::Value sparse(Json::arrayValue);
    sparse[3] = 1; // elements 0 to 2 are null
    compare(sparse);
    // Members are added out of order and three names begin with "a", so the text has to follow the
    // order in which Value keeps its names, not the order of insertion.
    Json::Value nested(Json::objectValue);
    nested["b"]["c"] = Json::Value(Json::arrayValue);
    nested["a"].append(Json::Value(Json::objectValue));
    nested["a"].append(sparse);
    nested["ab"] = 1.5;
    nested[std::string("a\0", 2)] = 2; // a name with a zero byte sorts after "a"
    compare(nested);
}

// Random trees: every value kind, reals from random bits, texts of random
// bytes mixed with valid and broken UTF-8, sparse arrays.
class RandomTree {
public:
    // A fixed seed repeats the same engine output on each run, so a failing tree comes back.
    explicit RandomTree(uint32_t seed) : rng_(seed) {}

    // With depth left, ten picks are possible: 7 is an array, 8 and 9 are objects. At depth 0 only
    // the seven leaf picks remain, which ends the recursion.
    Json::Value Make(int depth)
    {
        switch (Pick(depth > 0 ? 10 : 7)) {
        case 0: return Json::Value();
        case 1: return Json::Value(Pick(2) == 1);
        case 2: return Json::Value(static_cast<Json::LargestInt>(rng_()));
        case 3: return Json::Value(static_cast<Json::LargestUInt>(rng_()));
        case 4: return Json::Value(Real());
        case 5:
        case 6: return Bytes(Text());
        case 7: return Array(depth);
        default: return Object(depth);
        }
    }

private:
    // n must not be zero. The slight bias of the modulo does no harm here.
    unsigned Pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }

    double Real()
    {
        switch (Pick(5)) {
        case 0: return kEdgeReals[Pick(sizeof(kEdgeReals) / sizeof(kEdgeReals[0]))];
        case 1: return static_cast<double>(static_cast<int32_t>(rng_())) / 10.0;
        // Tenths computed as float and then widened, so 253 gives 25.299999237060546875, not 25.3.
        case 2: return static_cast<double>(static_cast<float>(static_cast<int16_t>(rng_())) / 10.0f);
        // Two picks in five take raw bits, which can also give NaNs, infinities and subnormal
        // numbers.
        default: return FromBits(rng_());
        }
    }

    // One UTF-8 sequence of a random code point of 1 to 4 bytes, maybe cut short.
    void Utf8(std::string& s)
    {
        const uint32_t limits[] = {0x80, 0x800, 0x10000, 0x110000};
        const unsigned bytes = Pick(4) + 1;
        // The code point is bounded only from above, so a small one gives an overlong form: 0x2F
        // in three bytes becomes E0 80 AF. Surrogates can come up as well.
        const uint32_t cp = static_cast<uint32_t>(rng_() % limits[bytes - 1]);
        std::string seq;
        if (bytes == 1) {
            seq += static_cast<char>(cp);
        } else {
            const unsigned char leads[] = {0, 0, 0xC0, 0xE0, 0xF0};
            seq += static_cast<char>(leads[bytes] | (cp >> (6 * (bytes - 1))));
            // Emits the remaining bits six at a time, highest first: 0x6E29 in three bytes has the
            // lead byte E6, then B8 and A9.
            for (unsigned i = bytes - 1; i-- > 0;)
                seq += static_cast<char>(0x80 | ((cp >> (6 * i)) & 0x3F));
        }
        // The new length is always below the old one, so at least the last byte goes, and a
        // one-byte sequence vanishes.
        if (Pick(8) == 0)
            seq.resize(Pick(static_cast<unsigned>(seq.size())));
        s += seq;
    }

    std::string Text()
    {
        static const char kEscapable[] = "\"\\/\b\f\n\r\t\x7f\x01\x1f";
        std::string s;
        for (unsigned n = Pick(12); n > 0; --n) {
            switch (Pick(4)) {
            case 0: s += static_cast<char>(rng_()); break;
            case 1: s += kEscapable[Pick(sizeof(kEscapable))]; break; // its zero byte too
            case 2: s += static_cast<char>('a' + Pick(26)); break;
            default: Utf8(s); break;
            }
        }
        return s;
    }

    Json::Value Array(int depth)
    {
        Json::Value a(Json::arrayValue);
        for (unsigned n = Pick(5); n > 0; --n) {
            // An offset of 0 acts like an append; 1 or 2 leaves that many null elements before the
            // new one.
            if (Pick(4) == 0)
                a[a.size() + Pick(3)] = Make(depth - 1); // leaves a gap
            else
                a.append(Make(depth - 1));
        }
        return a;
    }

    Json::Value Object(int depth)
    {
        Json::Value o(Json::objectValue);
        for (unsigned n = Pick(5); n > 0; --n) {
            const std::string name = Text();
            // A name drawn twice replaces the earlier member, so the object may end up with fewer
            // than n members.
            o[name] = Make(depth - 1);
        }
        return o;
    }

    std::mt19937_64 rng_;
};

TEST(CompactJson, MatchesFastWriterOnRandomTrees)
{
    Compare compare;
    RandomTree tree(20240305);
    for (int i = 0; i < 4000; ++i)
        compare(tree.Make(4));
}

// The library's real texts follow the C library's locale, a decimal comma
// turned back into a point; a decimal point of another kind stays.
TEST(CompactJson, MatchesFastWriterUnderOtherDecimalPoints)
{
    // Copied into a string, because later setlocale calls may overwrite the text the returned
    // pointer refers to.
    const std::string old = std::setlocale(LC_NUMERIC, nullptr);
    int found = 0;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8",
                             "ps_AF.UTF-8", "ps_AF.utf8"}) {
        if (std::setlocale(LC_NUMERIC, name) == nullptr)
            continue;
        ++found;
        SCOPED_TRACE(name);
        // Declared after the trace and inside the loop, so its final count is reported while the
        // locale's name is still attached.
        Compare compare;
        for (double d : kEdgeReals)
            compare(Json::Value(d));
    }
    // The old locale must be back before the skip below returns, or later tests in this process
    // would run with another decimal point.
    EXPECT_NE(std::setlocale(LC_NUMERIC, old.c_str()), nullptr);
    if (found == 0)
        GTEST_SKIP() << "no locale with another decimal point installed";
}

} // namespace
