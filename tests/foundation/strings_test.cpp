#include "foundation/strings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/host_locale.h"

namespace {

// Splits the whole text, checking every status; NULL tokens end the list.
std::vector<std::string> split_all(const char *text, char separator) {
    std::vector<std::string> tokens;
    char *cursor = const_cast<char *>(text);
    for (int guard = 0; guard < 100; ++guard) {
        char *token = reinterpret_cast<char *>(1);
        EXPECT_EQ(zv_string_split(&cursor, separator, &token), ZV_STATUS_SUCCESS);
        if (!token) break;
        tokens.emplace_back(token);
        free(token);
    }
    return tokens;
}

std::string take(char *text) {
    EXPECT_NE(text, nullptr);
    std::string s = text ? text : "<null>";
    free(text);
    return s;
}

}  // namespace

TEST(Strings, Format) {
    EXPECT_EQ(take(zv_string_format("%s/%s.dmp", "dir", "name")), "dir/name.dmp");
    EXPECT_EQ(take(zv_string_format("%d|%5.2f|%c", -42, 3.14159, 'z')), "-42| 3.14|z");
    EXPECT_EQ(take(zv_string_format("%s", "")), "");
    const std::string long_text = take(zv_string_format("%1000d", 7));
    EXPECT_EQ(long_text.size(), 1000u);
    EXPECT_EQ(long_text.back(), '7');
}

// A formatting error gives a negative length from vsnprintf: NULL, not a
// wild allocation. A wide character with no single-byte form in the C locale
// is such an error.
TEST(Strings, FormatErrorGivesNull) {
    const wchar_t wide[] = {0x00e9, 0};
    EXPECT_EQ(zv_string_format("x%lsy", wide), nullptr);
}

TEST(Strings, Concatenate) {
    EXPECT_EQ(take(zv_string_concatenate("", "")), "");
    EXPECT_EQ(take(zv_string_concatenate("ab", "")), "ab");
    EXPECT_EQ(take(zv_string_concatenate("", "cd")), "cd");
    EXPECT_EQ(take(zv_string_concatenate("ab", "cde")), "abcde");
}

TEST(Strings, StartsWith) {
    struct Case {
        const char *text, *prefix;
        int32_t expected;
    } cases[] = {
        {"", "", 1},      {"abc", "", 1},     {"abc", "a", 1},   {"abc", "abc", 1},
        {"ab", "abc", 0}, {"abc", "abd", 0},  {"", "a", 0},      {"abc", "B", 0},
        {"\xc9\x94i", "\xc9\x94", 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(zv_string_starts_with(c.text, c.prefix), c.expected) << c.text << " / " << c.prefix;
    }
}

TEST(Strings, Split) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split_all("ab,,c", ','), (V{"ab", "", "c"}));
    EXPECT_EQ(split_all("ab,", ','), (V{"ab"}));  // no empty last token
    EXPECT_EQ(split_all("", ','), V{});
    EXPECT_EQ(split_all(",", ','), (V{""}));
    EXPECT_EQ(split_all(",,x", ','), (V{"", "", "x"}));
    EXPECT_EQ(split_all("no separator", ','), (V{"no separator"}));
    EXPECT_EQ(split_all("a b  c", ' '), (V{"a", "b", "", "c"}));
    // A NUL separator never steps over the terminator.
    EXPECT_EQ(split_all("abc", '\0'), (V{"abc"}));
}

TEST(Strings, SplitLeavesTextAndMovesCursor) {
    char text[] = "one;two";
    char *cursor = text;
    char *token = nullptr;
    ASSERT_EQ(zv_string_split(&cursor, ';', &token), ZV_STATUS_SUCCESS);
    EXPECT_STREQ(token, "one");
    EXPECT_EQ(cursor, text + 4);
    free(token);
    ASSERT_EQ(zv_string_split(&cursor, ';', &token), ZV_STATUS_SUCCESS);
    EXPECT_STREQ(token, "two");
    EXPECT_EQ(cursor, text + 7);  // at the terminator
    free(token);
    EXPECT_EQ(std::string(text, sizeof text - 1), "one;two");
}

TEST(Strings, TimeIsTheWallClock) {
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    const int64_t now = zv_time();
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    EXPECT_GT(now, INT64_C(1600000000));  // after September 2020
}

// What <ctype.h> gives in the C locale, on every byte: a-z and A-Z, the six
// spaces, the ten digits, and nothing above 0x7F.
TEST(Strings, AsciiClassesAreTheCLocalesOnEveryByte) {
    ASSERT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(zv_ascii_toupper(c), c >= 'a' && c <= 'z' ? c - 32 : c);
        EXPECT_EQ(zv_ascii_toupper(c), std::toupper(c));
        EXPECT_EQ(zv_ascii_isspace(c), std::isspace(c) != 0);
        EXPECT_EQ(zv_ascii_isspace(c), c == ' ' || (c >= '\t' && c <= '\r'));
        EXPECT_EQ(zv_ascii_isdigit(c), std::isdigit(c) != 0);
        EXPECT_EQ(zv_ascii_isdigit(c), c >= '0' && c <= '9');
    }
}

namespace {

std::string printf_fixed(double value, int precision) {
    char text[400];
    std::snprintf(text, sizeof text, "%.*f", precision, value);
    return text;
}

std::string fixed(double value, int32_t precision) {
    char text[ZV_STRING_FIXED_SIZE];
    const int32_t length = zv_string_fixed(value, precision, text, sizeof text);
    EXPECT_EQ(length, static_cast<int32_t>(std::strlen(text)));
    return text;
}

const double kFixedValues[] = {
    0.0, -0.0, 1.0, -1.176091, 0.5, 0.25, 0.05, 0.15, 2.5, 0.0005, 0.00049999999999999999, 1e-7, -1e-7,
    -0.04, 16.0, 123456789.0125, 0.1 + 0.2, 1e21, 1e300, -1.7976931348623157e308, 4.9e-324,
    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
};

}  // namespace

// printf's "%.Nf" in the C locale, byte for byte: round half to even on
// exact ties, negative zero, inf and nan, a 309-digit value.
TEST(Strings, FixedIsPrintfsTextInTheCLocale) {
    ASSERT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
    for (double v : kFixedValues) {
        for (int32_t precision : {0, 1, 3, 6, 16}) {
            EXPECT_EQ(fixed(v, precision), printf_fixed(v, precision)) << v << " at " << precision;
        }
    }
    EXPECT_EQ(fixed(-0.0, 3), "-0.000");
    EXPECT_EQ(fixed(0.25, 1), "0.2");
    EXPECT_EQ(fixed(-std::numeric_limits<double>::quiet_NaN(), 6), "-nan");
    EXPECT_EQ(fixed(-std::numeric_limits<double>::infinity(), 1), "-inf");
    EXPECT_EQ(fixed(-1.7976931348623157e308, 16).size(), 1 + 309 + 1 + 16u);
    // Too small a buffer: -1 and an empty text.
    char small[5] = "xxxx";
    EXPECT_EQ(zv_string_fixed(12.25, 2, small, sizeof small), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(zv_string_fixed(12.25, 1, small, sizeof small), 4);
    EXPECT_STREQ(small, "12.2");
}

namespace {

struct Read {
    float value;
    int32_t in_range;
};

// strtof in the C locale, ERANGE as the range flag.
Read strtof_read(const std::string &text) {
    errno = 0;
    const float value = std::strtof(text.c_str(), nullptr);
    return {value, errno == 0};
}

Read our_read(const std::string &text) {
    Read r{-7.0f, -1};
    r.in_range = zv_string_to_float(text.c_str(), &r.value);
    return r;
}

bool same_float(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
    return std::memcmp(&a, &b, sizeof a) == 0;  // tells -0 from 0
}

// Texts strtof and strtol read in ways worth matching: spaces, signs, hex,
// inf and nan, a 0x or a point without digits, exponents without digits, of
// two signs (no exponent: the number ends before its letter) or far out of
// range, and the edges of the float range (the largest float and
// the overflow after it, subnormals exact and not, the band just below the
// least normal float that rounds up to it and still counts as tiny).
const char *const kNumberTexts[] = {
    "", "-", "+", "-x", " \t\n\v\f\r1.5", "\xa0" "1", "0x", "0x.", "0x.8", "0X1P3", "-0x1.8p1", "0xg", "0xinf", "-0",
    "-0.0", "+.5", ".", "-.e1", "1.", "1e", "1e+", "1e-", "1.5e+3x", "0,5", "2,5", "1.000,5", "INF", "Infinity",
    "-inFINity", "infin", "nan", "-NaN", "nan(123)", "nAn(", "0e9999999", "00000.0000e-99999999999999",
    "1e99999999999999999", "0x1p99999999999999999999", "0x1p-99999999999999999999", "1e39", "-1e39", "1e99",
    "3.4028235e38", "3.40282356e38", "3.40282357e38", "340282356779733661637539395458142568447",
    "340282356779733661637539395458142568448", "1e-40", "1e-46", "7e-46", "7.1e-46", "1.4e-45",
    "0x1p-149", "0x1p-150", "0x1.8p-150", "0x1.000002p-149", "0x0.0000000000000001p-60", "1.1754942e-38",
    "1.1754943e-38", "1.17549431578e-38", "1.17549431579e-38", "1.1754943157898259e-38", "1.175494315789826e-38",
    "0x1.fffffep-127", "0x1.fffffe8p-127", "0x1.fffffefp-127", "0x1.ffffffp-127", "0x1.ffffff1p-127", "0x1p-126",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "99999999999999999999999", "+-5", "-+5", "++5", "  -12abc", "0x10", "007", "\xef\xbc\x91",
    "0x1p+-1", "+0X07p+-40", "0x.8p+-1", "0x1.p-+3", "0x1p--3", "0x1P++3", "0xAp+", "1e+-5", "1.5E-+3", "1e--5",
    "1e++5", ".5e+-1",
};

}  // namespace

// strtof and strtol of the C locale, on what they accept, the value they
// give and where they report a range error.
TEST(Strings, NumbersReadAsStrtofAndStrtolInTheCLocale) {
    ASSERT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
    std::vector<std::string> texts(std::begin(kNumberTexts), std::end(kNumberTexts));
    // Every subnormal float near the bottom, exactly and with 9 digits, and
    // random texts of number characters.
    for (int k = 1; k < 64; ++k) {
        char text[400];
        const double v = std::ldexp(static_cast<double>(k), -149);
        std::snprintf(text, sizeof text, "%.150e", v);
        texts.push_back(text);
        std::snprintf(text, sizeof text, "%.8e", v);
        texts.push_back(text);
    }
    std::mt19937 random(7);
    const std::string characters = "0123456789.eE+-xXpPabcdefABCDEFinfatyINFATY() \t";
    for (int i = 0; i < 100000; ++i) {
        std::string text;
        for (int n = 1 + static_cast<int>(random() % 14); n > 0; --n) text += characters[random() % characters.size()];
        texts.push_back(text);
    }
    // Floats at the top and the bottom of the range, and the midpoints
    // between neighbours, in decimal at every precision and in hex.
    for (int i = 0; i < 20000; ++i) {
        const uint32_t pick = random();
        const uint32_t bits = i % 3 == 0   ? pick & 0x00ffffffu
                              : i % 3 == 1 ? 0x7f7fff00u + (pick & 0x1ffu)
                                           : 0x00800000u - 256 + (pick & 0x1ffu);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        if (std::isnan(f)) continue;
        const double next = std::nextafter(static_cast<double>(f), pick & 0x200u ? 1e300 : -1e300);
        const double v = pick & 0x400u ? (static_cast<double>(f) + next) / 2 : f;
        char text[400];
        std::snprintf(text, sizeof text, "%.*e", static_cast<int>(pick >> 27) % 20, v);
        texts.push_back(text);
        std::snprintf(text, sizeof text, "%a", v);
        texts.push_back(text);
    }
    int failures = 0;
    for (const std::string &text : texts) {
        const Read expected = strtof_read(text);
        const Read got = our_read(text);
        errno = 0;
        const long expected_long = std::strtol(text.c_str(), nullptr, 10);
        const int32_t expected_long_in_range = errno == 0;
        long got_long = -7;
        const int32_t got_long_in_range = zv_string_to_long(text.c_str(), &got_long);
        const bool same = same_float(got.value, expected.value) && got.in_range == expected.in_range &&
                          got_long == expected_long && got_long_in_range == expected_long_in_range;
        EXPECT_TRUE(same) << "'" << text << "': strtof " << expected.value << " (in range " << expected.in_range
                          << "), read " << got.value << " (" << got.in_range << "); strtol " << expected_long << " ("
                          << expected_long_in_range << "), read " << got_long << " (" << got_long_in_range << ")";
        if (!same && ++failures == 20) break;
    }
    // Where glibc's strtof slips: in hex it drops the 25th bit of a
    // subnormal, so it misses that the first value is inexact and rounds the
    // second, just above half the least subnormal, to 0. Written in decimal
    // (%.150e is exact) it reads both right; so does this, in either form.
    const std::pair<const char *, double> slips[] = {{"0x1.000001p-149", 0x1.000001p-149},
                                                     {"0x1.000001p-150", 0x1.000001p-150}};
    for (const auto &[hex, value] : slips) {
        SCOPED_TRACE(hex);
        char decimal[400];
        std::snprintf(decimal, sizeof decimal, "%.150e", value);
        EXPECT_TRUE(same_float(strtof_read(decimal).value, 0x1p-149f));
        EXPECT_EQ(strtof_read(decimal).in_range, 0);
        for (const std::string &text : {std::string(hex), std::string(decimal)}) {
            EXPECT_TRUE(same_float(our_read(text).value, 0x1p-149f));
            EXPECT_EQ(our_read(text).in_range, 0);
        }
    }
}

// Under a host locale with a decimal comma, printf and strtof change; these
// don't.
TEST(Strings, NumbersIgnoreADecimalCommaLocale) {
    zv_test::HostLocale german("de_DE", "UTF-8");
    if (!german.missing().empty()) GTEST_SKIP() << german.missing();
    std::vector<std::string> texts_in_c;
    for (double v : kFixedValues) texts_in_c.push_back(fixed(v, 3));
    ASSERT_TRUE(german.use());
    ASSERT_EQ(printf_fixed(0.5, 1), "0,5");  // the locale bites
    for (size_t i = 0; i < texts_in_c.size(); ++i) EXPECT_EQ(fixed(kFixedValues[i], 3), texts_in_c[i]);
    EXPECT_TRUE(same_float(our_read("0.5").value, 0.5f));
    EXPECT_TRUE(same_float(our_read("0,5").value, 0.0f));
    EXPECT_TRUE(same_float(our_read("-1.25e-3").value, -1.25e-3f));
    long value = 0;
    EXPECT_EQ(zv_string_to_long("1.000", &value), 1);
    EXPECT_EQ(value, 1);
}
