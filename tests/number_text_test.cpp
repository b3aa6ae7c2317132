// The float texts of the alarm checks must be exactly what
// boost::lexical_cast<std::string>(float) writes.

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "unidata/NumberText.h"

namespace {

std::string Text(float v)
{
    char buf[unidata::kFloatTextSize];
    return std::string(buf, unidata::float_text(v, buf));
}

float FromBits(uint32_t bits)
{
    float v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
}

// Counts the values whose text differs and reports the first few.
class Compare {
public:
    void operator()(float v)
    {
        ++checked_;
        const std::string want = boost::lexical_cast<std::string>(v);
        const std::string got = Text(v);
        if (got != want && ++wrong_ <= 10)
            ADD_FAILURE() << "bits " << std::hex << Bits(v) << ": got " << got << ", want "
                          << want;
    }
    ~Compare() { EXPECT_EQ(wrong_, 0u) << "of " << checked_; }
    Compare() = default;
    Compare(const Compare&) = delete;
    Compare& operator=(const Compare&) = delete;

private:
    static uint32_t Bits(float v)
    {
        uint32_t b;
        std::memcpy(&b, &v, sizeof(b));
        return b;
    }
    unsigned checked_ = 0;
    unsigned wrong_ = 0;
};

TEST(FloatText, EdgeValuesMatchLexicalCast)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> edges = {
        0.0f, -0.0f, FLT_MIN, -FLT_MIN, FLT_MAX, -FLT_MAX, FLT_TRUE_MIN, -FLT_TRUE_MIN,
        std::nextafter(FLT_MIN, 0.0f), FLT_EPSILON, 1.0f - FLT_EPSILON / 2, inf, -inf, nan,
        -nan, std::numeric_limits<float>::signaling_NaN(), FromBits(0x7fc12345u),
        FromBits(0xffc00001u), 23.4f, 25.3f, 30.0f, 30.5f, -10.5f, 0.1f, 0.5f, 1.0f, 99.99f,
        123456789.0f, 987654321.0f, 999999999.0f, 1e9f, 1e10f, 16777216.0f, 16777217.0f,
        0.0001f, 0.00001f, 0.000123456789f, 1.5e-45f, 3.4e38f, -3276.8f, 3276.7f,
    };
    Compare cmp;
    for (const float v : edges)
        cmp(v);
    // The known texts of the alarm rules.
    EXPECT_EQ(Text(23.4f), "23.3999996");
    EXPECT_EQ(Text(30.0f), "30");
    EXPECT_EQ(Text(-0.0f), "-0");
    EXPECT_EQ(Text(inf), "inf");
    EXPECT_EQ(Text(-nan), "-nan");
}

// Around every power of ten, where the exponent form starts and the last
// digit rounds, with the neighbouring floats on both sides.
TEST(FloatText, PowersOfTenAndTheirNeighboursMatchLexicalCast)
{
    Compare cmp;
    for (int e = -45; e <= 38; ++e) {
        const float p = static_cast<float>(std::pow(10.0, e));
        float lo = p;
        float hi = p;
        for (int step = 0; step < 4; ++step) {
            for (const float v : {lo, hi, -lo, -hi, 5 * lo, 5 * hi})
                cmp(v);
            lo = std::nextafter(lo, 0.0f);
            hi = std::nextafter(hi, FLT_MAX);
        }
    }
}

// Every value the sensor can publish: a raw 16-bit word in tenths.
TEST(FloatText, EverySensorValueMatchesLexicalCast)
{
    Compare cmp;
    for (int raw = -32768; raw <= 32767; ++raw)
        cmp(static_cast<float>(raw) / 10.0f);
}

// Random bit patterns over the whole float range, and random values of the
// sizes thresholds have.
TEST(FloatText, RandomFloatsMatchLexicalCast)
{
    std::mt19937 gen(20240305); // NOLINT(cert-msc51-cpp): the same values on every run
    std::uniform_int_distribution<uint32_t> bits;
    std::uniform_real_distribution<float> plain(-1000.0f, 1000.0f);
    Compare cmp;
    for (int i = 0; i < 100000; ++i) {
        cmp(FromBits(bits(gen)));
        cmp(plain(gen));
    }
}

TEST(FloatText, CacheGivesTheFormattedTextThroughEvictions)
{
    unidata::FloatTextCache cache;
    std::mt19937 gen(7); // NOLINT(cert-msc51-cpp): the same values on every run
    std::uniform_int_distribution<int> pick(0, 11); // more values than slots
    const float values[12] = {23.4f, -0.0f, 0.0f, 30.0f, 30.5f, -10.5f, 1e-5f, 7.0f, 8.0f, 9.0f,
                              std::numeric_limits<float>::quiet_NaN(), -FLT_MAX};
    for (int i = 0; i < 2000; ++i) {
        const float v = values[pick(gen)];
        ASSERT_EQ(std::string(cache.Text(v)), boost::lexical_cast<std::string>(v)) << i;
    }
}

TEST(UnsignedText, PlainDecimalDigits)
{
    const unsigned long long cases[] = {0, 7, 10, 255, 65535, 4294967295ull,
                                        18446744073709551615ull};
    for (const unsigned long long n : cases) {
        char buf[unidata::kUnsignedTextSize];
        EXPECT_EQ(std::string(buf, unidata::unsigned_text(n, buf)), std::to_string(n));
    }
}

} // namespace

namespace {

// Under a locale with a decimal comma the C library, and so lexical_cast,
// writes a comma; the texts follow it.
TEST(FloatText, FollowsTheLocalesDecimalPoint)
{
    const std::string old = std::setlocale(LC_NUMERIC, nullptr);
    const char* found = nullptr;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"})
        if ((found = std::setlocale(LC_NUMERIC, name)) != nullptr)
            break;
    if (found == nullptr)
        GTEST_SKIP() << "no locale with a decimal comma installed";
    Compare cmp;
    for (const float v : {23.4f, -0.5f, 1e-7f, 30.0f, std::numeric_limits<float>::infinity()})
        cmp(v);
    EXPECT_NE(std::setlocale(LC_NUMERIC, old.c_str()), nullptr);
}

} // namespace
