// Detection records: the engine output holder and the text helpers that
// every feature's records share.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../module/FeatureFixture.h"
#include "DetectionRecords.h"

namespace {

class DetectionRecords : public RecordTest {};

// ---- text helpers ----------------------------------------------------------------

TEST(RecordText, ShortenUrlKeepsHeadAndTail) {
    for (size_t length : {0u, 511u, 512u, 513u, 1000u, 2083u}) {
        std::u16string url;
        for (size_t i = 0; i < length; ++i) url.push_back(static_cast<char16_t>(u'A' + i % 26));
        std::vector<char16_t> buffer(kRecordUrlBufferChars, u'\0');
        std::copy(url.begin(), url.end(), buffer.begin());
        ShortenUrl(buffer.data());
        const std::u16string got(buffer.data());
        if (length <= 512) {
            EXPECT_EQ(got, url) << length;
        } else {
            EXPECT_EQ(got, url.substr(0, 255) + u"..." + url.substr(length - 254)) << length;
            EXPECT_EQ(got.size(), 512u);
        }
    }
}

TEST(RecordText, EscapeDoublesEscapeThenReplacesDelimiter) {
    const struct {
        const char* value;
        const char* escaped;
        int32_t status;
    } cases[] = {
        {"50%|off", "50%%%Ioff", 0}, {"a|b|c", "a%Ib%Ic", 0}, {"%I", "%%I", 0},
        {"100%", "100%%", 0},        {"plain", "plain", 0},   {"", "", -1},
    };
    const DelimiterChanger changer;
    for (const auto& c : cases) {
        std::u16string wide = u"stale";
        EXPECT_EQ(changer.Escape(U16(c.value), wide), c.status) << c.value;
        EXPECT_EQ(wide, U16(c.escaped)) << c.value;
        std::string narrow = "stale";
        EXPECT_EQ(changer.Escape(std::string(c.value), narrow), c.status) << c.value;
        EXPECT_EQ(narrow, c.escaped) << c.value;
    }
}

bool TestLeadByte(uint8_t byte) { return byte >= 0x81 && byte <= 0xFE; }

TEST(RecordText, HtmlEscapingOfPageValues) {
    const struct {
        std::string value;
        std::string text;       // between tags
        std::string attribute;  // in a quoted attribute
    } cases[] = {
        {"a<b &", "a&lt;b&nbsp;&amp;", "a&lt;b &amp;"},
        {"http://x.test/?q=<script>alert(\"1\")</script>&r='2'",
         "http://x.test/?q=&lt;script&gt;alert(&quot;1&quot;)&lt;/script&gt;&amp;r=&#39;2&#39;",
         "http://x.test/?q=&lt;script&gt;alert(&quot;1&quot;)&lt;/script&gt;&amp;r=&#39;2&#39;"},
        {"", "", ""},
        {"\xE2\x82\xAC<", "\xE2\x82\xAC&lt;", "\xE2\x82\xAC&lt;"},  // UTF-8 bytes untouched
    };
    for (const auto& c : cases) {
        std::string text = c.value;
        HtmlEscape(text);
        EXPECT_EQ(text, c.text);
        std::string attribute = c.value;
        HtmlEscapeAttribute(attribute);
        EXPECT_EQ(attribute, c.attribute);
        for (char bad : {'<', '>', '"', '\''}) {
            EXPECT_EQ(text.find(bad), std::string::npos) << c.value;
            EXPECT_EQ(attribute.find(bad), std::string::npos) << c.value;
        }
    }
    // A double-byte character whose trail byte is ">" stays whole; the
    // lone ">" after it is escaped. A lead byte at the very end is copied.
    std::string dbcs = "\x81>>\x81";
    HtmlEscape(dbcs, TestLeadByte);
    EXPECT_EQ(dbcs, "\x81>&gt;\x81");
}

TEST(RecordText, PagePlaceholdersFilledInOnePass) {
    const struct {
        const char* what;
        std::string page;
        std::string url;
        std::string expected;
    } cases[] = {
        {"each kind, twice, escaped", "<a href=\"%URL%\">%URL%</a> %Category%/%CategoryGroup% %Score%",
         "http://x.test/?a=1&b=<2>", 
         "<a href=\"http://x.test/?a=1&amp;b=&lt;2&gt;\">http://x.test/?a=1&amp;b=&lt;2&gt;</a> Games/Leisure 42"},
        {"no placeholder", "plain page", "u", "plain page"},
        {"stray and doubled percent signs", "100% %%URL%% %URL %Unknown%", "u", "100% %u% %URL %Unknown%"},
        {"at both ends", "%URL%mid%Score%", "u", "umid42"},
        // A value is text, never a template: outside input cannot pull in
        // another placeholder's value.
        {"placeholder inside a value", "[%URL%] [%Category%]", "http://x.test/%Category%%Score%",
         "[http://x.test/%Category%%Score%] [Games]"},
        {"empty value", "[%URL%]", "", "[]"},
    };
    for (const auto& c : cases) {
        std::string page = c.page;
        EXPECT_TRUE(FillPagePlaceholders(page, {{"%URL%", c.url},
                                                {"%Category%", "Games"},
                                                {"%CategoryGroup%", "Leisure"},
                                                {"%Score%", "42"}}))
            << c.what;
        EXPECT_EQ(page, c.expected) << c.what;
    }
    for (std::string_view bad : {"", "%", "URL%", "%URL"}) {
        std::string page = "%URL%";
        EXPECT_FALSE(FillPagePlaceholders(page, {{bad, "x"}})) << bad;
        EXPECT_EQ(page, "%URL%");
    }
}

TEST(RecordText, FormatRecordFitsOnlyWithRoomForTheTerminator) {
    char16_t buffer[8];
    EXPECT_TRUE(FormatRecord(buffer, 8, u"%s%s%lu%s%d", {u"ab", u"|", 7u, u"|", -3}));
    EXPECT_EQ(std::u16string(buffer), u"ab|7|-3");  // 7 characters and the NUL
    EXPECT_FALSE(FormatRecord(buffer, 8, u"%s%lu", {u"abcdefg", 1u}));
    EXPECT_EQ(buffer[0], u'\0');  // zero-filled, nothing written
    EXPECT_FALSE(FormatRecord(buffer, 8, u"%lu", {u"text"}));  // wrong argument type
    EXPECT_FALSE(FormatRecord(buffer, 8, u"%s%s", {u"a"}));    // too few arguments
    EXPECT_FALSE(FormatRecord(buffer, 8, u"%s", {u""}));       // empty text fails as printf's 0
}

// ---- engine output --------------------------------------------------------------

TEST_F(DetectionRecords, EngineOutputIsFreedOnceOnEveryPath) {
    void* engine = table_->CreateEngineContext(KXSM_PROTOCOL_ID, KXSM_FEATURE_HOST_FILTER);
    ASSERT_NE(engine, nullptr);
    const struct {
        const char* name;
        KxHost::EngineVerdict verdict;
        bool exact;      // HasSize(128)
        bool empty;      // IsEmpty()
    } cases[] = {
        {"valid", {0, std::vector<uint8_t>(128, 1)}, true, false},
        {"short", {0, std::vector<uint8_t>(127, 1)}, false, false},
        {"long", {0, std::vector<uint8_t>(129, 1)}, false, false},
        {"nothing", {0, {}}, false, true},
        {"null_data_with_size", {0, {}, 128}, false, false},
        {"engine_failed", {-5, std::vector<uint8_t>(128, 1)}, true, false},
    };
    for (const auto& c : cases) {
        host_.ClearCalls();
        host_.QueueEngineVerdict(KXSM_FEATURE_HOST_FILTER, c.verdict);
        const char input[] = "x";
        {
            CProxyEngineOutput output(table_, engine);
            EXPECT_EQ(output.Scan(MakeDataScanRequest(7, input, sizeof input)), c.verdict.status)
                << c.name;
            EXPECT_EQ(output.HasSize(128), c.exact) << c.name;
            EXPECT_EQ(output.IsEmpty(), c.empty) << c.name;
            if (!c.exact && !c.empty) output.ReportInvalid(KXSM_PROTOCOL_ID);
        }
        EXPECT_EQ(host_.CountCalls("FreeEngineOutput"), 1u) << c.name;
        EXPECT_EQ(host_.OutstandingEngineOutputs(), 0u) << c.name;
        const bool invalid = !c.exact && !c.empty;
        EXPECT_EQ(host_.ReportedErrors(), invalid ? std::vector<int32_t>{-1} : std::vector<int32_t>{})
            << c.name;
        const auto scan = Only("EngineScan");
        EXPECT_EQ(scan.args, (std::vector<uint64_t>{KXSM_FEATURE_HOST_FILTER, 0, 7, 1, 2, 0}));
    }
    // A holder that never reached the engine still hands its empty pair back.
    host_.ClearCalls();
    { CProxyEngineOutput unused(table_, engine); }
    EXPECT_EQ(host_.CountCalls("FreeEngineOutput"), 1u);
    EXPECT_EQ(host_.CountCalls("ReportError"), 0u);
    table_->FreeEngineContext(engine);
}

}  // namespace
