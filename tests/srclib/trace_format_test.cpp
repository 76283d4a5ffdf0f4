// The trace formatter: Windows C runtime meaning of every conversion, both
// widths, the bounded message buffer and run-time checking.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "AnsiText.h"
#include "KxPlatform.h"
#include "KxTraceFormat.h"

namespace {

using namespace KxCommon::TraceFormat;

template <class CharT, class... Args>
std::basic_string<CharT> Fmt(const CharT* fmt, const Args&... args) {
    const Arg packed[sizeof...(Args) + 1] = {MakeArg(args)..., Arg{}};
    Message<CharT> m;
    EXPECT_TRUE(m.Format(fmt, packed, sizeof...(Args)));
    return std::basic_string<CharT>(m.text(), m.length());
}

// Checked at compile time, like the KXTRACE front end.
template <class... Args>
std::string N(FormatString<Args...> fmt, const Args&... args) {
    return Fmt(fmt.get(), args...);
}
template <class... Args>
std::u16string W(WFormatString<Args...> fmt, const Args&... args) {
    return Fmt(fmt.get(), args...);
}

// UTF-16 results are compared as UTF-8 so a failure prints readable text.
std::string U8(const std::u16string& w) {
    std::string out;
    KxPlatform::FromWide(KxPlatform::kCodePageUtf8, w.data(), w.size(), out);
    return out;
}

template <class CharT>
struct Case {
    std::basic_string<CharT> expected;
    std::basic_string<CharT> actual;
    int line;
};

enum class Small : uint8_t { Seven = 7 };
enum Plain { kPlainTwo = 2 };

TEST(TraceFormat, NarrowConversions) {
    const char* null_text = nullptr;
    const Case<char> cases[] = {
        // integer widths follow the Windows runtime: long is 32-bit
        {"-3", N("%ld", int32_t{-3}), __LINE__},
        {"4294967293", N("%lu", uint32_t{4294967293u}), __LINE__},
        {"-3", N("%d", uint32_t{4294967293u}), __LINE__},
        {"4294967293", N("%u", -3), __LINE__},
        {"-9223372036854775808", N("%I64d", INT64_MIN), __LINE__},
        {"18446744073709551615", N("%I64u", UINT64_MAX), __LINE__},
        {"1234567890abcdef", N("%I64x", uint64_t{0x1234567890abcdefull}), __LINE__},
        {"-5 -6", N("%lld %I64i", int64_t{-5}, int64_t{-6}), __LINE__},
        {"42 42 2a", N("%Iu %zu %Ix", size_t{42}, size_t{42}, size_t{42}), __LINE__},
        {"-1 1 -1", N("%hd %hu %hhd", 65535, 65537, 255), __LINE__},
        {"1 7 2 65", N("%d %d %d %d", true, Small::Seven, kPlainTwo, 'A'), __LINE__},
        // flags, width, precision
        {"ff FF 0xff 0XFF 0", N("%x %X %#x %#X %#x", 255, 255, 255, 255, 0), __LINE__},
        {"0000beef", N("%08x", 0xbeef), __LINE__},
        {"10 010 0", N("%o %#o %#o", 8, 8, 0), __LINE__},
        {"42   |   42|", N("%-5d|%5d|", 42, 42), __LINE__},
        {"+5 -5  5", N("%+d %+d % d", 5, -5, 5), __LINE__},
        {"-0042", N("%05d", -42), __LINE__},
        {"007|     007|7       |", N("%.3d|%8.3d|%-08d|", 7, 7, 7), __LINE__},
        {"[]", N("[%.0d]", 0), __LINE__},
        {"   42|7   |7   |", N("%*d|%-*d|%*d|", 5, 42, 4, 7, -4, 7), __LINE__},
        {"5 ab", N("%.*d %.*s", -1, 5, 2, "abc"), __LINE__},
        // floating point, C99 formatting
        {" 3.14", N("%5.2f", 3.14159), __LINE__},
        {"1.234568e+04 1.234568E+04", N("%e %E", 12345.678, 12345.678), __LINE__},
        {"0.0001 1E-10", N("%g %G", 0.0001, 1e-10), __LINE__},
        {"0x1p+0", N("%a", 1.0), __LINE__},
        {"-00001.500", N("%010.3f", -1.5), __LINE__},
        {"0.500000 2.000000", N("%f %lf", 0.5f, 2.0), __LINE__},
        // pointers: 16 upper-case digits, no prefix
        {"0000000000001234", N("%p", reinterpret_cast<void*>(0x1234)), __LINE__},
        {"ABCDEF0123456789", N("%p", reinterpret_cast<const int*>(0xABCDEF0123456789ull)), __LINE__},
        {"0000000000000000|", N("%p|", nullptr), __LINE__},
        {"0000000000000020 0000000000000030", N("%p %p", reinterpret_cast<const char*>(0x20),
                                                reinterpret_cast<const char16_t*>(0x30)), __LINE__},
        {"    0000000000000010", N("%20p", reinterpret_cast<void*>(16)), __LINE__},
        // strings and characters
        {"abc (null) (null)", N("%s %s %s", "abc", null_text, nullptr), __LINE__},
        {"abc|(nu|", N("%.3s|%.3s|", "abcdef", null_text), __LINE__},
        {"ab    |    ab|", N("%-6s|%6s|", "ab", "ab"), __LINE__},
        {"wide text x", N("%S %ls%ws", u"wide", u"text ", u"x"), __LINE__},
        {"narrow", N("%hs", "narrow"), __LINE__},
        {"wi|", N("%.2S|", u"wide"), __LINE__},
        {"   x", N("%4S", u"x"), __LINE__},
        {"A  x", N("%c%3c", 'A', 'x'), __LINE__},
        {"y B", N("%C %hc", u'y', 'B'), __LINE__},
        {"100% 1", N("100%% %d", 1), __LINE__},
        {"plain text", N("plain text"), __LINE__},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.expected, c.actual);
    }
}

TEST(TraceFormat, WideConversions) {
    const char16_t* null_text = nullptr;
    const Case<char16_t> cases[] = {
        {u"wide (null)", W(u"%s %s", u"wide", null_text), __LINE__},
        {u"narrow x", W(u"%S %hs", "narrow", "x"), __LINE__},
        {u"x y", W(u"%ls %ws", u"x", u"y"), __LINE__},
        {u"\u00e9 A B", W(u"%c %C %hc", u'\u00e9', 'A', 'B'), __LINE__},
        {u"-3 4294967293 -9223372036854775808", W(u"%ld %lu %I64d", -3, uint32_t{4294967293u}, INT64_MIN), __LINE__},
        {u"0x1f 7   |", W(u"%#x %-4d|", 31, 7), __LINE__},
        {u"na|ab", W(u"%.2S|%.2s", "narrow", u"abc"), __LINE__},
        {u"000000000000BEEF", W(u"%p", reinterpret_cast<void*>(0xbeef)), __LINE__},
        {u" 3.14 1.5e+00", W(u"%5.2f %.1e", 3.14159, 1.5), __LINE__},
        {u"50%", W(u"%d%%", 50), __LINE__},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(U8(c.expected), U8(c.actual));
    }
}

// Text crossing between the widths goes through the ANSI code page: UTF-8 on
// POSIX, the system's code page on Windows (tables for 1252 there).
TEST(TraceFormat, AnsiConversions) {
    const AnsiCodePage code_page = DetectAnsiCodePage();
#ifndef _WIN32
    ASSERT_EQ(code_page, AnsiCodePage::kUtf8);
#endif
    if (code_page == AnsiCodePage::kOther) GTEST_SKIP() << "expected texts are known for UTF-8 and 1252 only";
    const bool utf8 = code_page == AnsiCodePage::kUtf8;
    const std::string emoji = Ansi(u"\U0001F600");  // no 1252 form: the system's default character(s)
    const Case<char> narrow[] = {
        {Ansi(u"h\u00e9llo \u20ac \u20ac"), N("%S %ls %ws", u"h\u00e9llo", u"\u20ac", u"\u20ac"), __LINE__},
        {Ansi(u"\u00e9 \u20ac B"), N("%C %lc %hc", u'\u00e9', char16_t{0x20AC}, 'B'), __LINE__},
        // precision counts output bytes and never splits a character
        {utf8 ? "\xc3\xa9|\xc3\xa9|\xc3\xa9\xe2\x82\xac|" : "\xe9\x80|\xe9\x80|\xe9\x80|",
         N("%.2S|%.4S|%.5S|", u"\u00e9\u20ac", u"\u00e9\u20ac", u"\u00e9\u20ac"), __LINE__},
        {utf8 ? "\xe2\x82\xac||" : "\x80\xa9|\x80|", N("%.4S|%.1S|", u"\u20ac\u00a9", u"\u20ac\u00a9"),
         __LINE__},
        {"[" + (emoji.size() <= 3 ? emoji : std::string()) + "]" + emoji, N("[%.3S]%S", u"\U0001F600", u"\U0001F600"),
         __LINE__},
    };
    for (const auto& c : narrow) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.expected, c.actual);
    }
    const Case<char16_t> wide[] = {
        {u"h\u00e9llo \u20ac", W(u"%S %hs", Ansi(u"h\u00e9llo").c_str(), Ansi(u"\u20ac").c_str()), __LINE__},
        // one byte: a whole character in 1252, a broken sequence in UTF-8
        {utf8 ? u"\uFFFD" : u"\u00e9", W(u"%C", Ansi(u"\u00e9")[0]), __LINE__},
        // precision counts UTF-16 units
        {u"\u20ac|\u20ac\u00a9", W(u"%.1S|%.2S", Ansi(u"\u20ac\u00a9x").c_str(), Ansi(u"\u20ac\u00a9x").c_str()),
         __LINE__},
    };
    for (const auto& c : wide) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(U8(c.expected), U8(c.actual));
    }
    if (!utf8) return;
    // a surrogate pair is never split
    EXPECT_EQ(U8(u"[]|\U0001F600"), U8(W(u"[%.1S]|%.2S", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80")));
}

TEST(TraceFormat, MessageMustFitWithItsNulInto4096) {
    const struct {
        size_t length;
        bool kept;
    } cases[] = {{0, true}, {255, true}, {256, true}, {1023, true}, {1024, true},
                 {4095, true}, {4096, false}, {5000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string text(c.length, 'x');
        EXPECT_EQ(c.kept ? text : std::string(), N("%s", text.c_str()));
        const std::u16string wide(c.length, u'y');
        EXPECT_TRUE((c.kept ? wide : std::u16string()) == W(u"%s", wide.c_str()));
    }
}

TEST(TraceFormat, PaddedOutputCountsLikeText) {
    // Width padding goes through the same bound as text.
    EXPECT_EQ(std::string(4094, ' ') + "7", N("%4095d", 7));
    EXPECT_EQ("", N("%4096d", 7));
    EXPECT_EQ("", N("%.5000f", 1.0));
}

TEST(TraceFormat, RuntimeFormatsAreCheckedWhileFormatting) {
    const char* bad_formats[] = {"%d", "%ld", "%s", "%n", "%q", "abc %", "%d %d %d", "%Lx", "%.*d", "%hs %ls"};
    for (const char* fmt : bad_formats) {
        SCOPED_TRACE(fmt);
        // Each is given (int64_t, const char*), which none of them fits.
        EXPECT_EQ("(debug log error)", Fmt(fmt, int64_t{1}, "s"));
    }
    EXPECT_EQ("(debug log error)", Fmt("%d %d", 1));
    EXPECT_EQ("(debug log error)", Fmt("%d", 1, 2));
    EXPECT_EQ("(debug log error) NULL _lpctszFormat", Fmt(static_cast<const char*>(nullptr), 1));
    EXPECT_EQ("a=1 b=x", Fmt("a=%d b=%s", 1, "x"));

    EXPECT_TRUE(u"(debug log error)" == Fmt(u"%s", "narrow"));
    EXPECT_TRUE(u"(debug log error) NULL _lpctszFormat" == Fmt(static_cast<const char16_t*>(nullptr)));
    EXPECT_TRUE(u"n=3" == Fmt(u"n=%d", 3));
}

TEST(TraceFormat, FormatToTruncatesLikeVsnprintf) {
    const Arg args[] = {MakeArg("abcdefgh")};
    char buf[5] = {'?', '?', '?', '?', '?'};
    Result r = FormatTo(buf, sizeof buf, "%s", args, 1);
    EXPECT_EQ(Status::Ok, r.status);
    EXPECT_EQ(8u, r.length);
    EXPECT_STREQ("abcd", buf);

    r = FormatTo(buf, 0, "%s!", args, 1);  // nothing stored, length still counted
    EXPECT_EQ(9u, r.length);
    EXPECT_EQ('a', buf[0]);

    char16_t wbuf[3];
    const Arg wargs[] = {MakeArg(u"xyz")};
    r = FormatTo(wbuf, 3, u"%s", wargs, 1);
    EXPECT_EQ(3u, r.length);
    EXPECT_TRUE(std::u16string(u"xy") == wbuf);

    EXPECT_EQ(Status::TooFewArguments, FormatTo(buf, sizeof buf, "%s %s", args, 1).status);
    const Arg big[] = {MakeArg(int64_t{1})};
    EXPECT_EQ(Status::IntegerSize, FormatTo(buf, sizeof buf, "%ld", big, 1).status);
}

TEST(TraceFormat, CompileTimeCheckAgreesWithArgumentTypes) {
    // The same check runs at compile time; spot-check its verdicts here so a
    // regression in the shared code shows as a failing test too.
    constexpr ArgInfo i32 = InfoOf<int32_t>(), i64 = InfoOf<int64_t>(), u16 = InfoOf<uint16_t>();
    constexpr ArgInfo s = InfoOf<const char*>(), w = InfoOf<const char16_t*>(), d = InfoOf<float>();
    static_assert(Check("%ld", &i32, 1) == Status::Ok);
    static_assert(Check("%ld", &i64, 1) == Status::IntegerSize);
    static_assert(Check("%I64d", &i64, 1) == Status::Ok);
    static_assert(Check("%hd", &u16, 1) == Status::Ok);  // promoted to int
    static_assert(Check("%s", &w, 1) == Status::StringWidth);
    static_assert(Check("%S", &w, 1) == Status::Ok);
    static_assert(Check(u"%s", &w, 1) == Status::Ok);
    static_assert(Check(u"%s", &s, 1) == Status::StringWidth);
    static_assert(Check("%d", &d, 1) == Status::NotAnInteger);
    static_assert(Check("%n", &i32, 1) == Status::PercentN);
    static_assert(Check("%d %d", &i32, 1) == Status::TooFewArguments);
    static_assert(InfoOf<long>().size == sizeof(long));
    static_assert(InfoOf<wchar_t>().kind == ArgKind::Unsupported);
    SUCCEED();
}

}  // namespace
