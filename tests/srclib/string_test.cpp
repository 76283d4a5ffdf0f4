// KxCommon::String: replacement, percent decoding, conversions, formatting.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "AnsiText.h"
#include "KxComn_String.h"

namespace {

namespace S = KxCommon::String;

TEST(ReplaceAll, Cases) {
    const struct {
        const char* text;
        const char* search;
        const char* replacement;
        const char* expected;
    } cases[] = {
        {"%URL% and %URL%", "%URL%", "http://x/", "http://x/ and http://x/"},
        // Inserted text is never searched again, so this terminates.
        {"[P][P]", "[P]", "<[P]>", "<[P]><[P]>"},
        {"aaa", "a", "aa", "aaaaaa"},
        {"aaaa", "aa", "b", "bb"},
        {"aaa", "aa", "x", "xa"},
        {"%A%B%A%", "%A%", "-", "-B-"},
        {"abc", "abcd", "x", "abc"},
        {"abc", "abc", "", ""},
        {"no match", "zz", "x", "no match"},
        {"", "x", "y", ""},
        {"tail%", "%", "%%", "tail%%"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_TRUE(S::ReplaceAll(text, c.search, c.replacement)) << c.text << " / " << c.search;
        EXPECT_EQ(text, c.expected) << c.text << " / " << c.search;
    }
}

TEST(ReplaceAll, RefusesEmptyOrNullTexts) {
    std::string text = "keep";
    EXPECT_FALSE(S::ReplaceAll(text, "", "x"));
    EXPECT_FALSE(S::ReplaceAll(text, nullptr, "x"));
    EXPECT_FALSE(S::ReplaceAll(text, "k", nullptr));
    EXPECT_FALSE(S::ReplaceAll(text, std::string(), std::string("x")));
    EXPECT_EQ(text, "keep");
    EXPECT_TRUE(S::ReplaceAll(text, std::string("ee"), std::string("oo")));
    EXPECT_EQ(text, "koop");
}

TEST(PercentDecode, Cases) {
    const struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a%41%2", "aA%2"},
        {"%", "%"},
        {"%%", "%%"},
        {"%4G", "%4G"},
        {"%G4", "%G4"},
        {"%zz%41", "%zzA"},
        {"%4a%4A", "JJ"},
        {"%e9t%C3%A9", "\xE9t\xC3\xA9"},
        {"x%00y", std::string("x\0y", 3)},
        {"%%41", "%A"},
        {"100%", "100%"},
        {"a+b", "a+b"},
    };
    for (const auto& c : cases) {
        char out[64];
        std::memset(out, 'Z', sizeof out);
        const int64_t n = S::PercentDecode(c.text, out);
        ASSERT_EQ(n, static_cast<int64_t>(c.expected.size())) << c.text;
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.expected) << c.text;
        EXPECT_EQ(out[n], '\0') << c.text;
    }
    char out[4];
    EXPECT_EQ(S::PercentDecode(nullptr, out), -1);
    EXPECT_EQ(S::PercentDecode("x", nullptr), -1);
}

TEST(Conversions, WideToMultiByteAllocatesExactly) {
    char* out = nullptr;
    uint32_t error = 0;
    ASSERT_TRUE(S::WideToMultiByte(65001, u"caf\u00E9 \U0001F600", &out, &error));
    std::unique_ptr<char[]> owned(out);
    EXPECT_STREQ(out, "caf\xC3\xA9 \xF0\x9F\x98\x80");

    ASSERT_TRUE(S::WideToMultiByte(0, u"", &out));
    owned.reset(out);
    EXPECT_STREQ(out, "");
}

TEST(Conversions, MultiByteToWideAllocatesExactly) {
    char16_t* out = nullptr;
    uint32_t error = 0;
    // From the ANSI code page: UTF-8 on POSIX, the system's on Windows.
    const AnsiCodePage code_page = DetectAnsiCodePage();
#ifndef _WIN32
    ASSERT_EQ(code_page, AnsiCodePage::kUtf8);
#endif
    if (code_page == AnsiCodePage::kOther) GTEST_SKIP() << "expected texts are known for UTF-8 and 1252 only";
    const bool utf8 = code_page == AnsiCodePage::kUtf8;
    ASSERT_TRUE(S::MultiByteToWide(0, utf8 ? "Stra\xC3\x9F" "e \xFF" : "Stra\xDF" "e \xFF", &out, &error));
    std::unique_ptr<char16_t[]> owned(out);
    EXPECT_EQ(std::u16string(out), utf8 ? u"Stra\u00DFe \uFFFD" : u"Stra\u00DFe \u00FF");
}

TEST(Conversions, ErrorCodes) {
    const struct {
        const char* name;
        uint32_t code_page;
        bool null_text;
    } cases[] = {
        {"unknown code page", 1252, false},
        {"another unknown code page", 932, false},
        {"null text", 0, true},
    };
    for (const auto& c : cases) {
        char* narrow = reinterpret_cast<char*>(1);
        uint32_t error = 0;
        EXPECT_FALSE(S::WideToMultiByte(c.code_page, c.null_text ? nullptr : u"x", &narrow, &error))
            << c.name;
        EXPECT_EQ(narrow, nullptr) << c.name;
        EXPECT_EQ(error, S::kErrorInvalidParameter) << c.name;

        char16_t* wide = reinterpret_cast<char16_t*>(2);
        error = 0;
        EXPECT_FALSE(S::MultiByteToWide(c.code_page, c.null_text ? nullptr : "x", &wide, &error))
            << c.name;
        EXPECT_EQ(wide, nullptr) << c.name;
        EXPECT_EQ(error, S::kErrorInvalidParameter) << c.name;
    }
    // The error code is optional; the output is not.
    char* narrow = nullptr;
    EXPECT_FALSE(S::WideToMultiByte(1252, u"x", &narrow));
    uint32_t error = 0;
    EXPECT_FALSE(S::WideToMultiByte(0, u"x", nullptr, &error));
    EXPECT_EQ(error, S::kErrorInvalidParameter);
    EXPECT_FALSE(S::MultiByteToWide(0, "x", nullptr, &error));
}

TEST(FormatString, GrowsUntilTheTextFits) {
    for (size_t length : {0u, 1u, 254u, 255u, 256u, 257u, 511u, 512u, 5000u}) {
        const std::string text(length, 'x');
        std::string out = "stale";
        S::FormatString(out, "%s", text.c_str());
        EXPECT_EQ(out, text) << length;
    }
    std::string out;
    S::FormatString(out, "%d-%u-%s-%05.1f-%llx", -3, 4294967295u, "s", 2.3, 0xABCull);
    EXPECT_EQ(out, "-3-4294967295-s-002.3-abc");
}

TEST(FormatString, NullFormatGivesEmptyText) {
    std::string out = "stale";
    const char* format = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    S::FormatString(out, format);
#pragma GCC diagnostic pop
    EXPECT_EQ(out, "");
}

}  // namespace
