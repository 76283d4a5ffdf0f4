// UTF-8 <-> UTF-16 conversions of the platform layer.
#include <gtest/gtest.h>

#include <string>

#include "KxAscii.h"
#include "KxPlatform.h"

namespace {

// Code pages that are UTF-8 here: on Windows the ANSI code page is the
// system's own and is not.
#ifdef _WIN32
constexpr uint32_t kUtf8CodePages[] = {KxPlatform::kCodePageUtf8};
#else
constexpr uint32_t kUtf8CodePages[] = {KxPlatform::kCodePageAnsi, KxPlatform::kCodePageUtf8};
#endif

struct ToWideCase {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

TEST(ToWide, ConvertsAndReplacesInvalidSequences) {
    const ToWideCase cases[] = {
        {"empty", "", u""},
        {"ascii", "GET /index.html", u"GET /index.html"},
        {"embedded nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"two bytes", "caf\xC3\xA9", u"caf\u00E9"},
        {"three bytes", "\xE2\x82\xAC 1", u"\u20AC 1"},
        {"four bytes to surrogate pair", "\xF0\x9F\x98\x80!", u"\U0001F600!"},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"lone continuation", "a\x80z", u"a\uFFFDz"},
        {"invalid lead bytes", "\xC0\xC1\xF5\xFF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"truncated sequence then ascii", "\xE2\x82z", u"\uFFFDz"},
        {"truncated at the end", "ok\xF0\x9F\x98", u"ok\uFFFD"},
        {"lead followed by lead", "\xC3\xC3\xA9", u"\uFFFD\u00E9"},
    };
    for (const ToWideCase& c : cases) {
        for (uint32_t cp : kUtf8CodePages) {
            std::u16string out = u"stale";
            ASSERT_TRUE(KxPlatform::ToWide(cp, c.utf8.data(), c.utf8.size(), out)) << c.name;
#ifdef _WIN32
            // How many U+FFFD stand for a run of bad bytes is the system's choice.
            if (!c.utf16.empty() && c.utf16.find_first_not_of(u'\uFFFD') == std::u16string::npos) {
                EXPECT_FALSE(out.empty()) << c.name;
                EXPECT_EQ(out.find_first_not_of(u'\uFFFD'), std::u16string::npos) << c.name;
                continue;
            }
#endif
            EXPECT_EQ(out, c.utf16) << c.name << " cp=" << cp;
        }
    }
}

TEST(ToWide, HonoursTheLengthNotTheTerminator) {
    std::u16string out;
    ASSERT_TRUE(KxPlatform::ToWide(KxPlatform::kCodePageUtf8, "abcdef", 3, out));
    EXPECT_EQ(out, u"abc");
    // A sequence cut by the length is incomplete even if the buffer goes on.
    ASSERT_TRUE(KxPlatform::ToWide(KxPlatform::kCodePageUtf8, "\xC3\xA9", 1, out));
    EXPECT_EQ(out, u"\uFFFD");
}

TEST(FromWide, ConvertsAndReplacesLoneSurrogates) {
    const struct {
        const char* name;
        std::u16string utf16;
        std::string utf8;
    } cases[] = {
        {"empty", u"", ""},
        {"ascii", u"KxsmHttp", "KxsmHttp"},
        {"two and three bytes", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
        {"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"lone high surrogate", std::u16string{0xD83D, u'x'}, "\xEF\xBF\xBDx"},
        {"lone low surrogate", std::u16string{u'x', 0xDE00}, "x\xEF\xBF\xBD"},
        {"high at the end", std::u16string{u'a', 0xD800}, "a\xEF\xBF\xBD"},
        {"reversed pair", std::u16string{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        for (uint32_t cp : kUtf8CodePages) {
            std::string out = "stale";
            ASSERT_TRUE(KxPlatform::FromWide(cp, c.utf16.data(), c.utf16.size(), out)) << c.name;
            EXPECT_EQ(out, c.utf8) << c.name << " cp=" << cp;
        }
    }
}

TEST(Conversions, RoundTripOfValidText) {
    const std::string text = "Stra\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x90\x8D\x88 end";
    for (uint32_t cp : kUtf8CodePages) {
        std::u16string wide;
        ASSERT_TRUE(KxPlatform::ToWide(cp, text.data(), text.size(), wide));
        std::string back;
        ASSERT_TRUE(KxPlatform::FromWide(cp, wide.data(), wide.size(), back));
        EXPECT_EQ(back, text) << cp;
    }
    // ASCII is the same in every ANSI code page.
    std::u16string wide;
    ASSERT_TRUE(KxPlatform::ToWide(KxPlatform::kCodePageAnsi, "Host: a.b", 9, wide));
    EXPECT_EQ(wide, u"Host: a.b");
}

TEST(Conversions, UnknownCodePagesAndNullText) {
    std::u16string wide = u"stale";
    std::string narrow = "stale";
    for (uint32_t cp : {1u, 437u, 1252u, 65000u}) {
        EXPECT_FALSE(KxPlatform::ToWide(cp, "a", 1, wide)) << cp;
        EXPECT_FALSE(KxPlatform::FromWide(cp, u"a", 1, narrow)) << cp;
    }
    EXPECT_TRUE(KxPlatform::ToWide(KxPlatform::kCodePageUtf8, nullptr, 0, wide));
    EXPECT_TRUE(wide.empty());
    EXPECT_FALSE(KxPlatform::ToWide(KxPlatform::kCodePageUtf8, nullptr, 4, wide));
    EXPECT_FALSE(KxPlatform::FromWide(KxPlatform::kCodePageUtf8, nullptr, 4, narrow));
}

}  // namespace

// The one-pass searches answer as the standard ones do, from any start.
TEST(AsciiFind, AnswersAsTheStandardSearches) {
    const std::string_view texts[] = {"",          "/",         "host",      "host/p?q#f",
                                      "a?b/c",     "#x",        " \t lead",  "trail \t",
                                      "GET  /x\t1", std::string_view("n\0l/", 4)};
    const std::string_view sets[] = {"/?#", "/?", " \t", "?", "", std::string_view("\0", 1)};
    for (const std::string_view text : texts) {
        for (const std::string_view set : sets) {
            for (size_t from = 0; from <= text.size() + 1; ++from) {
                EXPECT_EQ(KxPlatform::FindFirstOf(text, set, from), text.find_first_of(set, from))
                    << "'" << text << "' set '" << set << "' from " << from;
                EXPECT_EQ(KxPlatform::FindFirstNotOf(text, set, from),
                          text.find_first_not_of(set, from))
                    << "'" << text << "' set '" << set << "' from " << from;
            }
        }
    }
    static_assert(KxPlatform::FindFirstOf("ab/c", "/?#") == 2);
}
