// Punycode against the published samples, IPv6 text forms, wildcard
// patterns and the matching of stored URL patterns against request URLs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AnsiText.h"
#include "KxPlatform.h"
#include "UrlHostForms.h"
#include "UrlPattern.h"

namespace {

std::u32string CodePoints(const std::string& utf8) {
    std::u16string wide;
    EXPECT_TRUE(KxPlatform::ToWide(KxPlatform::kCodePageUtf8, utf8.data(), utf8.size(), wide));
    std::u32string out;
    for (size_t i = 0; i < wide.size(); ++i) {
        char16_t c = wide[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            out.push_back(0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(wide[++i]) - 0xDC00));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The samples of the Punycode standard, as Unicode text and encoding with
// the annotation of basic capitals only.
const struct {
    const char* unicode;
    const char* encoded;
} kSamples[] = {
    {"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
     "egbpdaj6bu4bxfgehfvwxn"},
    {"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
    {"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587", "ihqwctvzc91f659drss3x8bo0yb"},
    {"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"},
    {"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1\u05E8\u05D9\u05DD\u05E2\u05D1\u05E8\u05D9\u05EA",
     "4dbcagdahymbxekheh6e0a7fei0b"},
    {"\u092F\u0939\u0932\u094B\u0917\u0939\u093F\u0928\u094D\u0926\u0940\u0915\u094D\u092F\u094B\u0902\u0928\u0939\u0940\u0902\u092C\u094B\u0932\u0938\u0915\u0924\u0947\u0939\u0948\u0902",
     "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
    {"\u306A\u305C\u307F\u3093\u306A\u65E5\u672C\u8A9E\u3092\u8A71\u3057\u3066\u304F\u308C\u306A\u3044\u306E\u304B",
     "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
    {"\uC138\uACC4\uC758\uBAA8\uB4E0\uC0AC\uB78C\uB4E4\uC774\uD55C\uAD6D\uC5B4\uB97C\uC774\uD574\uD55C\uB2E4\uBA74\uC5BC\uB9C8\uB098\uC88B\uC744\uAE4C",
     "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
    {"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433\u043E\u0432\u043E\u0440\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
     "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
    {"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol", "PorqunopuedensimplementehablarenEspaol-fmd56a"},
    {"T\u1EA1isaoh\u1ECDkh\u00F4ngth\u1EC3ch\u1EC9n\u00F3iti\u1EBFngVi\u1EC7t",
     "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
    {"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
    {"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS", "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
    {"Hello-Another-Way-\u305D\u308C\u305E\u308C\u306E\u5834\u6240", "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
    {"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2", "2-u9tlzr9756bt3uc0v"},
    {"Maji\u3067Koi\u3059\u308B5\u79D2\u524D", "MajiKoi5-783gue6qz075azm5e"},
    {"\u30D1\u30D5\u30A3\u30FCde\u30EB\u30F3\u30D0", "de-jg4avhby1noc0d"},
    {"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
    {"-> $1.00 <-", "-> $1.00 <--"},
};

TEST(Punycode, PublishedSamplesBothWays) {
    for (const auto& s : kSamples) {
        const std::u32string points = CodePoints(s.unicode);
        std::vector<bool> flags(points.size());
        for (size_t i = 0; i < points.size(); ++i) flags[i] = points[i] >= U'A' && points[i] <= U'Z';
        std::string encoded;
        ASSERT_TRUE(KxUrl::PunycodeEncode(points, &flags, encoded)) << s.encoded;
        EXPECT_EQ(encoded, s.encoded);
        std::u32string back;
        std::vector<bool> back_flags;
        ASSERT_TRUE(KxUrl::PunycodeDecode(s.encoded, back, &back_flags)) << s.encoded;
        EXPECT_TRUE(back == points) << s.encoded;
        EXPECT_EQ(back_flags, flags) << s.encoded;
    }
}

TEST(Punycode, AnnotationOnNonBasicCodePoints) {
    // The Russian sample as published marks its first letter.
    const std::u32string points = CodePoints(kSamples[8].unicode);
    std::vector<bool> flags(points.size());
    flags[0] = true;
    std::string encoded;
    ASSERT_TRUE(KxUrl::PunycodeEncode(points, &flags, encoded));
    EXPECT_EQ(encoded, "b1abfaaepdrnnbgefbaDotcwatmq2g4l");
    std::u32string back;
    std::vector<bool> back_flags;
    ASSERT_TRUE(KxUrl::PunycodeDecode(encoded, back, &back_flags));
    EXPECT_TRUE(back == points);
    EXPECT_EQ(back_flags, flags);
}

TEST(Punycode, RejectsBadInput) {
    std::u32string out;
    for (const char* bad : {"a\xC3\xA9-abc", "abc-!!", "b1abfaaepdrnnbgefbadotcwatmq2g4", "99999999999999a"}) {
        EXPECT_FALSE(KxUrl::PunycodeDecode(bad, out)) << bad;
    }
    std::string encoded;
    EXPECT_TRUE(KxUrl::PunycodeEncode(U"", nullptr, encoded));
    EXPECT_EQ(encoded, "");
}

TEST(AsciiCompatibleUrl, HostLabelsOnly) {
    // Narrow texts are in the ANSI code page.
    const std::string u = Ansi(u"\u00fc");
    const struct {
        std::string url;
        bool has_form;
        std::string ace;
    } cases[] = {
        // The path keeps its text.
        {"http://b" + u + "cher.example/b" + u + "cher", true, "http://xn--bcher-kva.example/b" + u + "cher"},
        {"http://B" + u + "cher.example", true, "http://xn--Bcher-kva.example"},
        {"user@m" + u + "nchen.de:8080/x", true, "user@xn--mnchen-3ya.de:8080/x"},
        {"http://plain.example/" + u, false, ""},
        {"http://plain.example", false, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(KxUrl::AsciiCompatibleUrl(c.url, out), c.has_form) << c.url;
        if (c.has_form) {
            EXPECT_EQ(out, c.ace);
        }
    }
}

TEST(Ipv6, TextForms) {
    // Spellings of one address from the recommendation on IPv6 text.
    for (const char* spelling :
         {"2001:db8:0:0:1:0:0:1", "2001:0db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", "2001:db8::0:1:0:0:1",
          "2001:0db8::1:0:0:1", "2001:db8:0:0:1::1", "2001:db8:0000:0:1::1", "2001:DB8:0:0:1::1"}) {
        std::array<uint16_t, 8> g{};
        ASSERT_TRUE(KxUrl::ParseIpv6(spelling, g)) << spelling;
        EXPECT_EQ(KxUrl::Ipv6CanonicalText(g), "2001:db8::1:0:0:1") << spelling;
        EXPECT_EQ(KxUrl::Ipv6FullText(g), "2001:0db8:0000:0000:0001:0000:0000:0001") << spelling;
    }
    const struct {
        const char* in;
        const char* canonical;
    } cases[] = {
        {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
        {"2001:DB8::ABCD", "2001:db8::abcd"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
    };
    for (const auto& c : cases) {
        std::array<uint16_t, 8> g{};
        ASSERT_TRUE(KxUrl::ParseIpv6(c.in, g)) << c.in;
        EXPECT_EQ(KxUrl::Ipv6CanonicalText(g), c.canonical) << c.in;
    }
    for (const char* bad : {"", ":", ":1::", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::",
                            "1:2:3:4:5:6:7:", "[::1]", "::1%eth0", "g::1", "::1.2.3", "::256.1.1.1",
                            "1:2:3:4:5:6:7:1.2.3.4", "::01.2.3.4"}) {
        std::array<uint16_t, 8> g{};
        EXPECT_FALSE(KxUrl::ParseIpv6(bad, g)) << bad;
    }
    EXPECT_EQ(KxUrl::CanonicalIpv6Host("[::1]"), "[::1]");
    EXPECT_EQ(KxUrl::CanonicalIpv6Host("a.example"), "a.example");
    EXPECT_EQ(KxUrl::CanonicalIpv6Host("::1"), "0000:0000:0000:0000:0000:0000:0000:0001");
}

TEST(WildCard, Table) {
    const struct {
        const char* pattern;
        const char* subject;
        bool match;
    } cases[] = {
        {"a*b*c", "aXbYc", true},   {"a*b*c", "abc", true},   {"a*b*c", "acb", false},
        {"a*b*c", "ab", false},     {"abc", "abc", true},     {"abc", "abcd", false},
        {"abc", "ab", false},       {"*", "", true},          {"*", "anything", true},
        {"", "anything", true},     {"a**b", "ab", true},     {"*b", "aab", true},
        {"*b", "ba", false},        {"a*", "a", true},        {"*x*", "axb", true},
        {"*x*", "ab", false},       {"*x*y*", "yx", false},   {"%41b*", "abz", true},
        {"A%2aB", "a*b", true},     {"a%2Ab", "axb", false},  {"ab*ab", "ab", false},
        {"ab*ab", "abab", true},    {"*aa*aa", "aaa", false},
    };
    for (const auto& c : cases) {
        CUrlWildCardMatch m;
        ASSERT_TRUE(m.Set(c.pattern));
        EXPECT_EQ(m.Match(c.subject), c.match) << c.pattern << " ~ " << c.subject;
    }
    CUrlWildCardMatch empty;
    ASSERT_TRUE(empty.Set(static_cast<const char*>(nullptr)));
    EXPECT_TRUE(empty.Match("x"));
}

bool Matches(const std::string& pattern, const std::string& url) {
    CMatchingUrlRecord record;
    EXPECT_TRUE(record.Set(pattern.c_str())) << pattern;
    CMatchingUrl request;
    EXPECT_TRUE(request.Set(url.c_str())) << url;
    return record.Test(request);
}

TEST(MatchingUrl, Table) {
    const std::string bucher = "http://b" + Ansi(u"\u00fc") + "cher.example";
    const struct {
        std::string pattern;
        std::string url;
        bool match;
    } cases[] = {
        {"http://a.example/file.zip", "http://a.example/file.zip", true},
        {"http://a.example/file.zip", "http://a.example/file.zip?x", false},
        {"http://a.example", "http://a.example/", true},
        {"http://a.example", "http://a.example", true},
        {"http://a.example", "http://a.example/x", false},
        {"http://a.example*", "http://a.example/any/path", true},
        {"http://a.example*", "http://a.example.evil/x", true},
        {"http://*.example/*.exe", "http://dl.example/setup.exe", true},
        {"http://*.example/*.exe", "http://dl.example/setup.zip", false},
        {"a.example/f", "http://a.example/f", false},   // no scheme in the pattern
        {"*a.example/f", "http://a.example/f", true},
        {"HTTP://A.Example/F%20G", "http://a.example/f g", true},
        {"http://a.example/f g", "HTTP://A.EXAMPLE/F%20G", true},
        {"http://2001:db8::1/f", "http://2001:0db8:0:0:0:0:0:1/f", true},
        {"http://2001:0DB8:0000::1/f", "http://2001:db8::1/f", true},
        {"http://[2001:db8::1]/f", "http://[2001:db8::1]/f", true},
        {"http://[2001:db8::1]/f", "http://[2001:0db8::1]/f", false},  // bracketed: as written
        {bucher + "/f", "http://xn--bcher-kva.example/f", true},
        {bucher + "/f", bucher + "/f", true},
        {"http://xn--bcher-kva.example/f", "http://xn--BCHER-kva.example/f", true},
        {"http://xn--bcher-kva.example/f", bucher + "/f", false},
        {bucher + "*", "http://xn--bcher-kva.example/deep/f", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Matches(c.pattern, c.url), c.match) << c.pattern << " ~ " << c.url;
    }
    CMatchingUrlRecord record;
    EXPECT_FALSE(record.Set(nullptr));
    EXPECT_FALSE(record.Set(""));
    CMatchingUrl url;
    EXPECT_FALSE(url.Set(nullptr));
    ASSERT_TRUE(url.Set("http://a.example"));
    EXPECT_EQ(url.Path(), "/");
    EXPECT_EQ(url.Kind(), CMatchingUrl::kPlain);
    ASSERT_TRUE(record.Set((bucher + "/").c_str()));
    EXPECT_EQ(record.Kind(), 7u);
}

}  // namespace
