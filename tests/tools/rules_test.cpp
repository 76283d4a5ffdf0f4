// Rules of kxsm-scan: parsing with line-numbered errors, and verdict records
// read back at the byte offsets the module reads them from.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Rules.h"

namespace {

using KxScan::Rules;

template <class T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
    T value{};
    EXPECT_LE(offset + sizeof(T), bytes.size());
    if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

std::string TextAt(const std::vector<uint8_t>& bytes, size_t offset, size_t size) {
    const char* p = reinterpret_cast<const char*>(bytes.data() + offset);
    return std::string(p, strnlen(p, size));
}

std::u16string WideAt(const std::vector<uint8_t>& bytes, size_t offset, size_t chars) {
    std::u16string out;
    for (size_t i = 0; i < chars; ++i) {
        const char16_t c = At<char16_t>(bytes, offset + 2 * i);
        if (c == 0) break;
        out += c;
    }
    return out;
}

void ParseOk(Rules& rules, const std::string& text) {
    std::string error;
    EXPECT_TRUE(rules.Parse(text, error)) << error;
}

TEST(RulesParse, BadLinesNameTheirLineAndFault) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"# rules\n\nfilter x block\n", "line 3: unknown rule kind \"filter\""},
        {"url *\n", "line 1: expected KIND SUBJECT ACTION"},
        {"url \"\" block\n", "line 1: url pattern is empty"},
        {"host * deny\n", "line 1: host action must be pass, block, error or log-only"},
        {"url * warn\n", "line 1: url action must be pass or block"},
        {"privacy secret drop\n", "line 1: privacy action must be pass or block"},
        {"privacy \"\" block\n", "line 1: privacy text is empty"},
        {"url * block colour=red\n", "line 1: unknown url field colour"},
        {"host * block score=3\n", "line 1: unknown host field score"},
        {"privacy x block ip=1\n", "line 1: unknown privacy field ip"},
        {"url * block score=high\n", "line 1: score needs a decimal number"},
        {"url * block score=-1\n", "line 1: score needs a decimal number"},
        {"url * block kind=4294967296\n", "line 1: kind needs a decimal number"},
        {"privacy x block value=\n", "line 1: value needs a decimal number"},
        {"url * block code=ABC\n", "line 1: code is longer than 2 bytes"},
        {"url * block group=1 group=2\n", "line 1: field group given twice"},
        {"url * block 16\n", "line 1: expected FIELD=VALUE, found \"16\""},
        {"url * block =5\n", "line 1: expected FIELD=VALUE"},
        {"url * block name=\"open\n", "line 1: unterminated quote"},
    };
    for (const Case& c : cases) {
        Rules rules;
        std::string error;
        EXPECT_FALSE(rules.Parse(c.text, error)) << c.text;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " gave: " << error;
    }
}

TEST(RulesParse, LimitsAreExactAndCrLfLinesCount) {
    Rules rules;
    std::string error;
    // 51 bytes of IP text fit the 52-byte field, 52 do not.
    EXPECT_TRUE(rules.Parse("host * block ip=" + std::string(51, '1'), error)) << error;
    EXPECT_FALSE(rules.Parse("host * block ip=" + std::string(52, '1'), error));
    EXPECT_EQ(error, "line 1: ip is longer than 51 bytes");
    // 35 UTF-16 characters fit an item name; the 36th does not.
    EXPECT_TRUE(rules.Parse("privacy x block name=" + std::string(35, 'n'), error)) << error;
    EXPECT_FALSE(rules.Parse("privacy x block name=" + std::string(36, 'n'), error));
    EXPECT_EQ(error.rfind("line 1: privacy name", 0), 0u) << error;
    EXPECT_TRUE(rules.Parse("url * block name=" + std::string(127, 'c'), error)) << error;
    EXPECT_FALSE(rules.Parse("url * block name=" + std::string(128, 'c'), error));
    EXPECT_TRUE(rules.Parse("url * block kind=4294967295", error)) << error;

    // CRLF line ends, indented comments and blank lines still count.
    EXPECT_FALSE(rules.Parse("url a pass\r\n  # note\r\n\r\nurl b maybe\r\n", error));
    EXPECT_EQ(error.rfind("line 4: ", 0), 0u) << error;
}

TEST(RulesParse, FailedParseKeepsTheRulesHeld) {
    Rules rules;
    ParseOk(rules, "url *a* block\nhost h pass\nprivacy p pass\n");
    std::string error;
    EXPECT_FALSE(rules.Parse("url *b* block\nbogus\n", error));
    ASSERT_EQ(rules.UrlRules().size(), 1u);
    EXPECT_EQ(rules.UrlRules()[0].pattern, "*a*");
    EXPECT_EQ(rules.HostRules().size(), 1u);
    EXPECT_EQ(rules.PrivacyRules().size(), 1u);
}

TEST(RulesParse, LoadReportsFileAndLine) {
    Rules rules;
    std::string error;
    EXPECT_FALSE(rules.Load("/nonexistent/rules.txt", error));
    EXPECT_EQ(error, "cannot read /nonexistent/rules.txt");
}

TEST(Glob, MatchesWholeTextIgnoringCase) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"*", "", true},
        {"*", "anything", true},
        {"", "", true},
        {"", "x", false},
        {"http://*.example.com/*", "http://www.EXAMPLE.com/a", true},
        {"http://*.example.com/*", "http://example.com/a", false},
        {"*casino*", "http://x/online-CASINO/", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*.example.com", "www.example.com.evil.net", false},
        {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"**x", "abx", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KxScan::GlobMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
    }
}

TEST(UrlVerdict, EveryFieldLandsAtItsOffset) {
    Rules rules;
    ParseOk(rules, 
        "url http://*.casino.test/* block category=17 code=GB name=\"Gambling <all>\" group=LE "
        "group-name=Leisure credibility=3 credibility-text=\"Very \\\"risky\\\"\" score=12 "
        "kind=16 ip=198.51.100.7 log=5 log-a=L1 log-b=L2 threshold=60 continue=2 version=9.1\n");
    int line = -1;
    const std::vector<uint8_t> v = rules.UrlVerdict("http://www.casino.test/play", &line);
    ASSERT_EQ(v.size(), 728u);
    EXPECT_EQ(line, 1);
    EXPECT_EQ(At<uint32_t>(v, 0), 1u);
    EXPECT_EQ(At<uint32_t>(v, 4), 17u);
    EXPECT_EQ(TextAt(v, 8, 3), "LE");
    EXPECT_EQ(TextAt(v, 11, 128), "Leisure");
    EXPECT_EQ(TextAt(v, 139, 3), "GB");
    EXPECT_EQ(TextAt(v, 142, 128), "Gambling <all>");
    EXPECT_EQ(At<uint32_t>(v, 272), 3u);
    EXPECT_EQ(TextAt(v, 276, 128), "Very \"risky\"");
    EXPECT_EQ(At<uint32_t>(v, 404), 12u);
    EXPECT_EQ(TextAt(v, 408, 257), "198.51.100.7");
    EXPECT_EQ(At<uint32_t>(v, 668), 16u);
    EXPECT_EQ(At<uint32_t>(v, 672), 5u);
    EXPECT_EQ(TextAt(v, 676, 3), "L1");
    EXPECT_EQ(TextAt(v, 679, 3), "L2");
    EXPECT_EQ(At<uint32_t>(v, 684), 60u);
    EXPECT_EQ(At<uint32_t>(v, 688), 2u);
    EXPECT_EQ(TextAt(v, 692, 36), "9.1");
}

TEST(UrlVerdict, FirstMatchWinsAndDefaults) {
    Rules rules;
    ParseOk(rules, 
        "url http://ok.test/* pass code=NW\n"
        "url *.test/* block\n"
        "url *quiet* block code=\"\"\n");
    struct Case {
        const char* url;
        int line;
        uint32_t result;
        const char* code;
    };
    const Case cases[] = {
        {"http://ok.test/a", 1, 0, "NW"},
        {"http://bad.test/a", 2, 1, "00"},  // the default category code
        {"http://quiet.example/", 3, 1, ""},
        {"http://elsewhere.example/", 0, 0, ""},  // no rule: pass, no code
    };
    for (const Case& c : cases) {
        int line = -1;
        const std::vector<uint8_t> v = rules.UrlVerdict(c.url, &line);
        ASSERT_EQ(v.size(), 728u);
        EXPECT_EQ(line, c.line) << c.url;
        EXPECT_EQ(At<uint32_t>(v, 0), c.result) << c.url;
        EXPECT_EQ(TextAt(v, 139, 3), c.code) << c.url;
    }
}

TEST(HostVerdict, ActionsHostPartAndAddress) {
    Rules rules;
    ParseOk(rules, 
        "host *.blocked.test block ip=203.0.113.9\n"
        "host broken.test error\n"
        "host audit.test log-only\n"
        "host fine.test pass\n"
        "host [2001:db8::1] block\n");
    struct Case {
        const char* url;
        int line;
        uint32_t result, error;
        uint8_t log_only;
        const char* ip;
    };
    uint8_t v4[20] = {KXSM_AF_INET, 0, 0, 0, 192, 0, 2, 33};
    const Case cases[] = {
        {"http://www.blocked.test/x?y", 1, 1, 0, 0, "203.0.113.9"},
        {"https://user:pw@www.BLOCKED.test:8443/", 1, 1, 0, 0, "203.0.113.9"},
        {"http://broken.test:81", 2, 1, 1, 0, "192.0.2.33"},
        {"broken.test/no-scheme", 2, 1, 1, 0, "192.0.2.33"},
        {"http://audit.test/", 3, 1, 0, 1, "192.0.2.33"},
        {"http://fine.test/", 4, 0, 0, 0, "192.0.2.33"},
        {"http://[2001:db8::1]:8080/", 5, 1, 0, 0, "192.0.2.33"},
        {"http://www.blocked.test.example/", 0, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        int line = -1;
        const std::vector<uint8_t> v = rules.HostVerdict(c.url, v4, &line);
        ASSERT_EQ(v.size(), 128u);
        EXPECT_EQ(line, c.line) << c.url;
        EXPECT_EQ(At<uint32_t>(v, 0), c.result) << c.url;
        EXPECT_EQ(TextAt(v, 4, 52), c.ip) << c.url;
        EXPECT_EQ(At<uint32_t>(v, 56), c.error) << c.url;
        EXPECT_EQ(At<uint8_t>(v, 125), c.log_only) << c.url;
    }
    // Without an IP in the rule: the IPv6 address, or nothing for none.
    uint8_t v6[20] = {KXSM_AF_INET6, 0, 0, 0, 0x20, 0x01, 0x0d, 0xb8};
    v6[19] = 1;
    EXPECT_EQ(TextAt(rules.HostVerdict("http://audit.test/", v6), 4, 52), "2001:db8:0:0:0:0:0:1");
    const uint8_t none[20] = {KXSM_AF_INET};
    EXPECT_EQ(TextAt(rules.HostVerdict("http://audit.test/", none), 4, 52), "");
}

TEST(PrivacyVerdict, ItemsInFileOrderAndBlockingResult) {
    Rules rules;
    ParseOk(rules, 
        "privacy 4111-1111 block name=\"Card number\" value=7\n"
        "privacy alice@example.com pass\n"
        "privacy \"Main Street\" pass name=Straße value=3\n");
    struct Case {
        const char* data;
        uint32_t result;
        std::vector<std::u16string> names;
    };
    const Case cases[] = {
        {"to=ALICE@example.com\nbody", 0, {u"alice@example.com"}},
        {"card 4111-1111 at 1 main street for alice@example.com", 101,
         {u"Card number", u"alice@example.com", u"Straße"}},
        {"nothing here", 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<int> lines;
        const std::vector<uint8_t> v = rules.PrivacyVerdict(c.data, &lines);
        if (c.names.empty()) {
            EXPECT_TRUE(v.empty()) << c.data;
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(v.size(), 8 + 80 * c.names.size()) << c.data;
        EXPECT_EQ(At<uint32_t>(v, 0), c.result) << c.data;
        EXPECT_EQ(At<uint32_t>(v, 4), c.names.size());
        EXPECT_EQ(lines.size(), c.names.size());
        for (size_t i = 0; i < c.names.size(); ++i) {
            EXPECT_EQ(WideAt(v, 8 + 80 * i + 4, 36), c.names[i]) << c.data;
        }
    }
    const std::vector<uint8_t> v = rules.PrivacyVerdict("4111-1111");
    ASSERT_EQ(v.size(), 88u);
    EXPECT_EQ(At<uint32_t>(v, 8), 101u);      // item result
    EXPECT_EQ(At<uint32_t>(v, 8 + 76), 7u);   // item value
}

TEST(Answer, DispatchesOnFeatureAndScanTypeAndChecksTheInput) {
    Rules rules;
    ParseOk(rules, 
        "url http://shop.test/* block code=SH\n"
        "host shop.test block ip=192.0.2.1\n"
        "privacy secret block\n");
    std::vector<uint8_t> url_input(2352, 0), host_input(2104, 0);
    const char url[] = "http://shop.test/cart";
    std::memcpy(url_input.data(), url, sizeof url);
    std::memcpy(host_input.data(), url, sizeof url);
    const std::string data = "my secret";

    auto request = [](uint32_t type, const void* p, size_t size) {
        KxsmEngineRequest r{};
        r.scan_type = type;
        r.data_scan = 1;
        r.size = size;
        r.data = p;
        return r;
    };
    std::vector<uint8_t> out;
    for (uint32_t type : {2u, 16u}) {
        ASSERT_TRUE(rules.Answer(KXSM_FEATURE_URL_FILTER,
                                 request(type, url_input.data(), url_input.size()), out));
        ASSERT_EQ(out.size(), 728u);
        EXPECT_EQ(TextAt(out, 139, 3), "SH");
    }
    ASSERT_TRUE(rules.Answer(KXSM_FEATURE_HOST_FILTER,
                             request(7, host_input.data(), host_input.size()), out));
    ASSERT_EQ(out.size(), 128u);
    EXPECT_EQ(At<uint32_t>(out, 0), 1u);
    ASSERT_TRUE(rules.Answer(KXSM_FEATURE_PRIVACY, request(3, data.data(), data.size()), out));
    EXPECT_EQ(out.size(), 88u);
    ASSERT_TRUE(rules.Answer(KXSM_FEATURE_PRIVACY, request(3, "clean", 5), out));
    EXPECT_TRUE(out.empty());

    const auto matches = rules.TakeMatches();
    ASSERT_EQ(matches.size(), 5u);
    EXPECT_STREQ(matches[0].engine, "url");
    EXPECT_EQ(matches[0].subject, url);
    EXPECT_EQ(matches[2].subject, "shop.test");
    EXPECT_EQ(matches[2].line, 2);
    EXPECT_EQ(matches[3].line, 3);
    EXPECT_EQ(matches[4].line, 0);
    EXPECT_TRUE(rules.TakeMatches().empty());

    // Other engines, other scan types and malformed inputs are not answered.
    const struct {
        uint32_t feature;
        KxsmEngineRequest request;
    } refused[] = {
        {KXSM_FEATURE_VIRUS_SCAN, request(2, url_input.data(), url_input.size())},
        {KXSM_FEATURE_URL_FILTER, request(4, url_input.data(), url_input.size())},
        {KXSM_FEATURE_URL_FILTER, request(2, url_input.data(), 2351)},
        {KXSM_FEATURE_URL_FILTER, request(2, nullptr, 2352)},
        {KXSM_FEATURE_HOST_FILTER, request(7, host_input.data(), 2103)},
        {KXSM_FEATURE_PRIVACY, request(3, nullptr, 4)},
    };
    for (const auto& r : refused) {
        EXPECT_FALSE(rules.Answer(r.feature, r.request, out)) << r.feature;
    }
    KxsmEngineRequest file_scan = request(3, "path", 4);
    file_scan.data_scan = 0;
    EXPECT_FALSE(rules.Answer(KXSM_FEATURE_PRIVACY, file_scan, out));
    EXPECT_TRUE(rules.TakeMatches().empty());
}

}  // namespace
