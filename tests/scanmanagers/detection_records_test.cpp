// Detection records: the engine output holder, the text helpers, and each
// feature's log record, notification record and details block as the test
// host receives them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../Lib/TraceCapture.h"
#include "DetectionRecords.h"
#include "TestHost.h"

namespace {

std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::u16string Field(const char16_t* text, size_t chars) {
    size_t n = 0;
    while (n < chars && text[n] != u'\0') ++n;
    return std::u16string(text, n);
}

template <class T>
T RecordOf(const KxHost::HostCall& call) {
    T record;
    EXPECT_EQ(call.data.size(), sizeof(T));
    std::memcpy(&record, call.data.data(), std::min(sizeof(T), call.data.size()));
    return record;
}

// True when every byte of `record` in [from, to) is zero.
template <class T>
bool ZeroBetween(const T& record, size_t from, size_t to) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    for (size_t i = from; i < to; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

class DetectionRecords : public TraceCapture {
protected:
    void SetUp() override {
        TraceCapture::SetUp();
        table_ = KxHost::BindHostServices(&host_);
        channel_ = DetectionChannel{table_, KXSM_PROTOCOL_ID};
    }
    void TearDown() override {
        EXPECT_EQ(host_.OutstandingEngineOutputs(), 0u);
        EXPECT_EQ(host_.BadFrees(), 0u);
        KxHost::BindHostServices(nullptr);
    }
    KxsmContentBlock Block(const std::string& url, uint32_t flags = 0) {
        KxsmContentBlock block{};
        std::memcpy(block.url, url.data(), std::min(url.size(), sizeof(block.url) - 1));
        block.flags = flags;
        block.pid = 4321;
        block.tid = 8765;
        block.ra_count = 2;
        block.ra_list = reinterpret_cast<void*>(uintptr_t{0x1234});
        return block;
    }
    KxHost::HostCall Only(const std::string& name) {
        const auto calls = host_.CallsNamed(name);
        EXPECT_EQ(calls.size(), 1u) << name;
        return calls.empty() ? KxHost::HostCall{} : calls.front();
    }

    KxHost::TestHost host_;
    const KxsmHostTable* table_ = nullptr;
    DetectionChannel channel_{};
};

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

TEST_F(DetectionRecords, PrivacyOutputShape) {
    void* engine = table_->CreateEngineContext(KXSM_PROTOCOL_ID, KXSM_FEATURE_PRIVACY);
    const auto verdict = [](uint32_t count, size_t size) {
        std::vector<uint8_t> bytes(size, 0);
        if (size >= 8) std::memcpy(bytes.data() + 4, &count, 4);
        return KxHost::EngineVerdict{0, bytes};
    };
    const struct {
        uint32_t count;
        size_t size;
        bool valid;
    } cases[] = {{0, 8, true}, {2, 168, true}, {2, 167, false}, {2, 169, false},
                 {1, 4, false}, {0xFFFFFFFFu, 8, false}};
    for (const auto& c : cases) {
        host_.QueueEngineVerdict(KXSM_FEATURE_PRIVACY, verdict(c.count, c.size));
        CProxyEngineOutput output(table_, engine);
        const char data[] = "secret";
        ASSERT_EQ(output.Scan(MakeDataScanRequest(3, data, 6)), 0);
        EXPECT_EQ(output.IsPrivacyShape(), c.valid) << c.count << "/" << c.size;
    }
    table_->FreeEngineContext(engine);
}

// ---- host filter ------------------------------------------------------------------

KxsmHostFilterVerdict HostVerdict(const char* ip, uint32_t error) {
    KxsmHostFilterVerdict v{};
    v.result = 1;
    std::strncpy(v.dest_ip, ip, sizeof(v.dest_ip));
    v.error = error;
    return v;
}

TEST_F(DetectionRecords, HostFilterRecordsFieldByField) {
    KxsmHostFilterDetails details{};
    const KxsmContentBlock block = Block("http://bad.test:8080/50%|off", KXSM_CB_EVENT_SHARING);
    ASSERT_EQ(ReportHostFilterBlock(channel_, block, HostVerdict("10.1.2.3", 0), &details), 0);

    const auto log = Only("writelog");
    EXPECT_EQ(log.args, (std::vector<uint64_t>{3, 128, 1, 0}));
    EXPECT_EQ(log.text, u"http://bad.test:8080/50%%%Ioff|10.1.2.3|0");

    const auto call = Only("notify");
    EXPECT_EQ(call.args, (std::vector<uint64_t>{3, 128, 1, 2544}));
    const auto rec = RecordOf<KxsmCommonNotifyRecord>(call);
    EXPECT_EQ(Field(rec.url, 513), u"http://bad.test:8080/50%|off");
    EXPECT_EQ(Field(rec.host, 257), u"bad.test");
    EXPECT_EQ(Field(rec.dest_ip, 49), u"10.1.2.3");
    EXPECT_TRUE(ZeroBetween(rec, 2 * 513, offsetof(KxsmCommonNotifyRecord, host)));
    EXPECT_TRUE(ZeroBetween(rec, 2536, 2544));

    EXPECT_EQ(details.verdict, 3u);
    ASSERT_NE(details.dest_ip, nullptr);
    EXPECT_EQ(std::u16string(details.dest_ip), u"10.1.2.3");
    ClearDetails(details);
    EXPECT_EQ(details.dest_ip, nullptr);
    ExpectErrorsSince(nullptr);
}

TEST_F(DetectionRecords, HostFilterCases) {
    const struct {
        const char* name;
        std::string url;
        uint32_t flags;
        uint32_t error;
        std::u16string log;
        bool notified;
        bool ip_copied;
        const char* error_line;
    } cases[] = {
        {"error_indicator_logs_dash", "http://a.test/", KXSM_CB_EVENT_SHARING, 7,
         u"http://a.test/|-|7", false, false, nullptr},
        {"no_copy_without_flag", "http://a.test/", 0, 0, u"http://a.test/|1.2.3.4|0", true, false,
         nullptr},
        {"empty_url_empty_field", "", 0, 0, u"|1.2.3.4|0", true, false,
         "Host Filter: failed to escape delimiter ()"},
    };
    for (const auto& c : cases) {
        host_.ClearCalls();
        Mark();
        KxsmHostFilterDetails details{};
        ASSERT_EQ(ReportHostFilterBlock(channel_, Block(c.url, c.flags),
                                        HostVerdict("1.2.3.4", c.error), &details),
                  0)
            << c.name;
        EXPECT_EQ(Only("writelog").text, c.log) << c.name;
        EXPECT_EQ(host_.CountCalls("notify"), c.notified ? 1u : 0u) << c.name;
        EXPECT_EQ(details.verdict, 3u) << c.name;
        EXPECT_EQ(details.dest_ip != nullptr, c.ip_copied) << c.name;
        ExpectErrorsSince(c.error_line);
        ClearDetails(details);
    }
}

TEST_F(DetectionRecords, HostFilterHostCallFailures) {
    const struct {
        const char* slot;
        const char* error_line;
        size_t notifies;
    } cases[] = {
        {"writelog", "Host Filter writelog() failed (ret=-9)", 0},
        {"notify", "Host Filter: notify() failed (ret=-9)", 1},
    };
    for (const auto& c : cases) {
        KxHost::TestHost host;
        host.SetReportStatus(c.slot, -9);
        const KxsmHostTable* table = KxHost::BindHostServices(&host);
        Mark();
        KxsmHostFilterDetails details{};
        EXPECT_EQ(ReportHostFilterBlock(DetectionChannel{table, 3}, Block("http://a.test/"),
                                        HostVerdict("1.2.3.4", 0), &details),
                  -1);
        EXPECT_EQ(details.verdict, 3u);  // kept once a blocking verdict was seen
        EXPECT_EQ(host.CountCalls("notify"), c.notifies);
        ExpectErrorsSince(c.error_line);
        ClearDetails(details);
        KxHost::BindHostServices(&host_);
    }
}

// ---- URL filter -------------------------------------------------------------------

KxsmUrlFilterVerdict UrlVerdict(uint32_t result) {
    KxsmUrlFilterVerdict v{};
    v.result = result;
    v.category = 42;
    std::strcpy(v.group_code, "AD");
    std::strcpy(v.group_name, "Adult");
    std::strcpy(v.category_code, "PO");
    std::strcpy(v.category_name, "Pornography");
    v.credibility = 3;
    std::strcpy(v.credibility_text, "Dangerous");
    v.score = 49;
    std::strcpy(v.real_ip, "192.0.2.7");
    v.block_kind = 16;
    v.log_value = 77;
    std::strcpy(v.log_code_a, "LA");
    std::strcpy(v.log_code_b, "LB");
    v.continue_browse = 5;
    return v;
}

TEST_F(DetectionRecords, UrlFilterNotificationChannelsAndRecord) {
    const struct {
        const char* name;
        uint32_t flags;
        const char* slot;
        std::vector<uint64_t> args;
        std::u16string url;
        bool requester;
    } cases[] = {
        {"plain", 0, "notifyEx", {3, 4, 3, 1, 2568}, u"http://u.test:81/p?q=1", true},
        {"host_part", KXSM_CB_URLF_NOTIFY_HOST, "notifyEx", {3, 4, 3, 1, 2568}, u"u.test", true},
        {"url_only_notify", KXSM_CB_URL_ONLY | KXSM_CB_URLF_NOTIFY, "notify", {8, 4, 1, 2568},
         u"http://u.test:81/p?q=1", false},
        {"url_only_notify_host", KXSM_CB_URL_ONLY | KXSM_CB_URLF_NOTIFY_HOST, "notify",
         {9, 4, 1, 2568}, u"u.test", false},
        {"url_only", KXSM_CB_URL_ONLY, "notifyEx", {3, 4, 5, 1, 2568}, u"http://u.test:81/p?q=1",
         false},
    };
    for (const auto& c : cases) {
        host_.ClearCalls();
        const KxsmContentBlock block = Block("http://u.test:81/p?q=1", c.flags);
        char16_t url[kRecordUrlBufferChars];
        PrepareUrlFilterUrl(block, url);
        ASSERT_EQ(ReportUrlFilterVerdict(channel_, block, UrlVerdict(0), url, nullptr, nullptr), 0)
            << c.name;
        EXPECT_EQ(host_.CountCalls("notify") + host_.CountCalls("notifyEx"), 1u) << c.name;
        const auto call = Only(c.slot);
        EXPECT_EQ(call.args, c.args) << c.name;
        const auto rec = RecordOf<KxsmUrlFilterNotifyRecord>(call);
        EXPECT_EQ(Field(rec.url, 513), c.url) << c.name;
        EXPECT_EQ(rec.category, 42u);
        EXPECT_EQ(Field(rec.group_code, 3), u"AD");
        EXPECT_EQ(Field(rec.group_name, 128), u"Adult");
        EXPECT_EQ(rec.credibility, 3u);
        EXPECT_EQ(rec.score, 49u);
        EXPECT_STREQ(rec.real_ip, "192.0.2.7");
        EXPECT_EQ(rec.block_kind, 16u);
        EXPECT_EQ(rec.blocked, 0u);
        EXPECT_TRUE(ZeroBetween(rec, 1572, 2536));
        EXPECT_EQ(rec.has_requester, c.requester ? 1u : 0u) << c.name;
        EXPECT_EQ(rec.pid, c.requester ? 4321u : 0u);
        EXPECT_EQ(rec.tid, c.requester ? 8765u : 0u);
        // Packed u64 fields: read by value, never bound to a reference.
        const uint64_t ra_count = rec.ra_count;
        const uint64_t ra_list = rec.ra_list;
        EXPECT_EQ(ra_count, c.requester ? 2u : 0u);
        EXPECT_EQ(ra_list, c.requester ? 0x1234u : 0u);
        EXPECT_EQ(host_.CountCalls("writelog"), 0u) << "a passing verdict is not logged";
    }
}

TEST_F(DetectionRecords, UrlFilterBlockLogsDetailsAndResultCopy) {
    const std::string long_url = "http://u.test/" + Repeat('x', 600) + "|end";
    const KxsmContentBlock block =
        Block(long_url, KXSM_CB_URL_ONLY | KXSM_CB_EVENT_SHARING);
    char16_t url[kRecordUrlBufferChars];
    PrepareUrlFilterUrl(block, url);
    EXPECT_EQ(std::u16string(url), U16(long_url)) << "not shortened before the feedback";
    KxsmUrlFilterResultCopy copy;
    std::memset(&copy, 0xEE, sizeof copy);
    KxsmUrlFilterDetails details{};
    ASSERT_EQ(ReportUrlFilterVerdict(channel_, block, UrlVerdict(1), url, &copy, &details), 0);

    const std::u16string shortened =
        U16(long_url.substr(0, 255)) + u"..." + U16(long_url.substr(long_url.size() - 254));
    const auto log = Only("writelog");
    EXPECT_EQ(log.args, (std::vector<uint64_t>{3, 4, 1, 77}));
    std::u16string escaped = shortened;
    escaped.replace(escaped.size() - 4, 1, u"%I");
    EXPECT_EQ(log.text, u"42|" + escaped + u"|LA|LB");

    EXPECT_EQ(Field(copy.url, 513), shortened);
    EXPECT_EQ(copy.category, 42u);
    EXPECT_EQ(copy.credibility, 3u);
    EXPECT_EQ(copy.score, 49u);
    EXPECT_EQ(copy.block_kind, 16u);
    EXPECT_EQ(copy.blocked, 1u);
    EXPECT_EQ(Field(copy.category_name, 128), u"Pornography");
    EXPECT_EQ(Field(copy.group_code, 3), u"AD");
    EXPECT_EQ(Field(copy.group_name, 128), u"Adult");
    EXPECT_EQ(Field(copy.credibility_text, 128), u"Dangerous");
    EXPECT_STREQ(copy.real_ip, "192.0.2.7");
    EXPECT_EQ(copy.continue_browse, 5u);
    EXPECT_TRUE(ZeroBetween(copy, 1026, 1028));

    EXPECT_EQ(details.verdict, 3u);
    EXPECT_EQ(details.category, 42u);
    EXPECT_EQ(std::u16string(details.group_code), u"AD");
    EXPECT_EQ(std::u16string(details.group_name), u"Adult");
    EXPECT_EQ(details.credibility, 3u);
    EXPECT_EQ(details.score, 49u);
    EXPECT_EQ(std::u16string(details.real_ip), u"192.0.2.7");
    EXPECT_EQ(details.block_kind, 16u);
    EXPECT_EQ(details.blocked, 1u);

    // A second verdict on the same details replaces the copies.
    host_.ClearCalls();
    PrepareUrlFilterUrl(block, url);
    ASSERT_EQ(ReportUrlFilterVerdict(channel_, block, UrlVerdict(0), url, nullptr, &details), 0);
    EXPECT_EQ(details.verdict, 0u);
    ClearDetails(details);
}

TEST_F(DetectionRecords, UrlFilterHostCallFailures) {
    const struct {
        const char* slot;
        const char* error_line;
        size_t logs;
    } cases[] = {
        {"notifyEx", "URL Filter: notify() failed (ret=-2)", 0},
        {"writelog", "URL Filter writelog() failed (ret=-2)", 1},
    };
    for (const auto& c : cases) {
        KxHost::TestHost host;
        host.SetReportStatus(c.slot, -2);
        const KxsmHostTable* table = KxHost::BindHostServices(&host);
        Mark();
        const KxsmContentBlock block = Block("http://u.test/");
        char16_t url[kRecordUrlBufferChars];
        PrepareUrlFilterUrl(block, url);
        EXPECT_EQ(ReportUrlFilterVerdict(DetectionChannel{table, 3}, block, UrlVerdict(1), url,
                                         nullptr, nullptr),
                  -1);
        EXPECT_EQ(host.CountCalls("writelog"), c.logs);
        ExpectErrorsSince(c.error_line);
        KxHost::BindHostServices(&host_);
    }
}

// ---- privacy ----------------------------------------------------------------------

KxsmPrivacyItem PrivacyItem(uint32_t result, const std::u16string& name, uint32_t value) {
    KxsmPrivacyItem item{};
    item.result = result;
    std::copy(name.begin(), name.begin() + std::min<size_t>(name.size(), 36), item.name);
    item.value = value;
    return item;
}

TEST_F(DetectionRecords, PrivacyItems) {
    const char* narrow = "http://p.test/form|1";
    const char16_t* url = u"http://p.test/form|1";
    const std::u16string full_name(36, u'N');  // fills the field, no terminator
    const struct {
        const char* name;
        KxsmPrivacyItem item;
        bool copy;
        std::u16string log;
        bool notified;
        int32_t details_value;
    } cases[] = {
        {"passed_item_only_logged", PrivacyItem(0, u"Card", 5), true,
         u"Card|0|http://p.test/form%I1|", false, 0},
        {"blocked_item_copied", PrivacyItem(101, u"Card", 5), true,
         u"Card|101|http://p.test/form%I1|", true, 101},
        {"blocked_item_without_flag", PrivacyItem(101, u"Card", 5), false,
         u"Card|101|http://p.test/form%I1|", true, 0},
        {"unterminated_name", PrivacyItem(101, full_name, 9), true,
         full_name + u"|101|http://p.test/form%I1|", true, 101},
    };
    for (const auto& c : cases) {
        host_.ClearCalls();
        KxsmPrivacyDetails details{};
        ASSERT_EQ(LogAndNotifyPrivacyItem(channel_, narrow, c.item, url, &details, c.copy), 0)
            << c.name;
        const auto log = Only("writelog");
        EXPECT_EQ(log.args, (std::vector<uint64_t>{3, 8, 1, 0})) << c.name;
        EXPECT_EQ(log.text, c.log) << c.name;
        EXPECT_EQ(details.value, c.details_value) << c.name;
        EXPECT_EQ(details.item_name != nullptr, c.details_value == 101) << c.name;
        if (details.item_name != nullptr) {
            EXPECT_EQ(std::u16string(details.item_name), Field(c.item.name, 36));
        }
        ASSERT_EQ(host_.CountCalls("notify"), c.notified ? 1u : 0u) << c.name;
        if (c.notified) {
            const auto call = Only("notify");
            EXPECT_EQ(call.args, (std::vector<uint64_t>{3, 8, 1, 2544}));
            const auto rec = RecordOf<KxsmCommonNotifyRecord>(call);
            EXPECT_EQ(Field(rec.url, 513), url) << "unescaped in the notification";
            EXPECT_EQ(Field(rec.privacy_name, 36), Field(c.item.name, 35)) << c.name;
            EXPECT_EQ(rec.privacy_value, c.item.value);
            EXPECT_TRUE(ZeroBetween(rec, 1026, 1848));
            EXPECT_TRUE(ZeroBetween(rec, 1924, 2544));
        }
        ClearDetails(details);
    }
}

TEST_F(DetectionRecords, PrivacyHostFailuresAnswerTheHostStatus) {
    for (const char* slot : {"writelog", "notify"}) {
        KxHost::TestHost host;
        host.SetReportStatus(slot, -4);
        const KxsmHostTable* table = KxHost::BindHostServices(&host);
        Mark();
        KxsmPrivacyDetails details{};
        EXPECT_EQ(LogAndNotifyPrivacyItem(DetectionChannel{table, 3}, "u",
                                          PrivacyItem(101, u"Card", 1), u"u", &details, false),
                  -4)
            << slot;
        ExpectErrorsSince(std::string(slot) == "writelog"
                              ? "Privacy Protection: writelog() failed (ret=-4)"
                              : "Privacy Protection: notify() failed (ret=-4)");
        KxHost::BindHostServices(&host_);
    }
}

// ---- content scan -------------------------------------------------------------------

TEST_F(DetectionRecords, ContentScanVerdicts) {
    const struct {
        const char* name;
        uint32_t result;
        uint32_t mode;
        uint32_t blocked;
        int32_t value;
        bool logged;
    } cases[] = {
        {"mode0_block_notified_as_pass", 1, 0, 0, 3, true},
        {"mode1_block", 1, 1, 1, 3, true},
        {"mode2_block", 1, 2, 1, 3, true},
        {"suspicious_not_block", 2, 1, 0, 3, false},
        {"clean", 0, 1, 0, 0, false},
    };
    for (const auto& c : cases) {
        host_.ClearCalls();
        KxsmContentScanDetails details{-1, 0, 0};
        const KxsmContentScanVerdict verdict{c.result, 85, 7};
        ASSERT_EQ(ReportContentScanVerdict(channel_, Block("http://c.test/a|b"), verdict, c.mode,
                                           c.mode, &details),
                  0)
            << c.name;
        const auto call = Only("notifyEx");
        EXPECT_EQ(call.args, (std::vector<uint64_t>{3, 4, 4, 1, 1044}));
        const auto rec = RecordOf<KxsmContentScanNotifyRecord>(call);
        EXPECT_EQ(Field(rec.url, 513), u"http://c.test/a|b");
        EXPECT_TRUE(ZeroBetween(rec, 1026, 1028));
        EXPECT_EQ(rec.score, 85u);
        EXPECT_EQ(rec.threat_type, 7u);
        EXPECT_EQ(rec.action_mode, c.mode);
        EXPECT_EQ(rec.blocked, c.blocked) << c.name;
        EXPECT_EQ(details.value, c.value) << c.name;
        EXPECT_EQ(details.score, 85u);
        EXPECT_EQ(details.threat_type, 7u);
        ASSERT_EQ(host_.CountCalls("writelog"), c.logged ? 1u : 0u) << c.name;
        if (c.logged) {
            const auto log = Only("writelog");
            EXPECT_EQ(log.args, (std::vector<uint64_t>{3, 4, 1, 0}));
            EXPECT_EQ(log.text, u"http://c.test/a%Ib|85|7|");
        }
    }
}

TEST_F(DetectionRecords, ContentScanHostFailures) {
    for (const char* slot : {"notifyEx", "writelog"}) {
        KxHost::TestHost host;
        host.SetReportStatus(slot, -6);
        const KxsmHostTable* table = KxHost::BindHostServices(&host);
        Mark();
        KxsmContentScanDetails details{};
        EXPECT_EQ(ReportContentScanVerdict(DetectionChannel{table, 3}, Block("http://c.test/"),
                                           KxsmContentScanVerdict{1, 1, 1}, 1, 1, &details),
                  -1)
            << slot;
        EXPECT_EQ(host.CountCalls("writelog"), std::string(slot) == "writelog" ? 1u : 0u);
        ExpectErrorsSince(std::string(slot) == "writelog" ? "Content scan writelog() failed (ret=-6)"
                                                          : "Content scan notify() failed (ret=-6)");
        KxHost::BindHostServices(&host_);
    }
}

// ---- virus scan -----------------------------------------------------------------------

KxsmVirusItem VirusItem(uint32_t scan_type, const std::u16string& name, uint32_t base) {
    KxsmVirusItem item{};
    item.scan_type = scan_type;
    item.first_action = base + 1;
    item.first_result = base + 2;
    item.second_action = base + 3;
    item.second_result = base + 4;
    std::strcpy(item.file_name, "setup.exe");
    std::strcpy(item.archive_name, "pack.zip");
    std::copy(name.begin(), name.end(), item.virus_name);
    item.number = 1;
    item.type = 2;
    return item;
}

KxsmVirusOutput VirusOutput(const std::vector<KxsmVirusItem>& items) {
    KxsmVirusOutput out{};
    out.result = 2;
    out.item_count = static_cast<uint32_t>(items.size());
    out.items = items.data();
    for (uint32_t i = 0; i < 4; ++i) out.info[i] = 100 + i;
    for (uint32_t i = 0; i < 3; ++i) out.virus_words[i] = 200 + i;
    for (uint32_t i = 0; i < 3; ++i) out.spyware_words[i] = 300 + i;
    return out;
}

TEST_F(DetectionRecords, VirusFileDownloadItems) {
    const std::vector<KxsmVirusItem> items = {VirusItem(0, u"EICAR", 0), VirusItem(1, u"Spy", 10),
                                              VirusItem(9, u"Odd", 20)};
    for (uint32_t mode : {1u, 2u}) {
        host_.ClearCalls();
        KxsmVirusDetails details{};
        ASSERT_TRUE(ReportVirusItems(channel_, Block("http://v.test/f|1", KXSM_CB_EVENT_SHARING),
                                     kVirusKindFile, VirusOutput(items), mode, &details));
        const auto logs = host_.CallsNamed("writelogEx");
        const auto notes = host_.CallsNamed("notifyEx");
        ASSERT_EQ(logs.size(), 3u);
        ASSERT_EQ(notes.size(), 3u);
        ASSERT_EQ(details.item_count, 3u);
        ASSERT_NE(details.items, nullptr);
        const uint32_t scan_types[] = {0, 1, 0};  // unknown 9 goes out as 0
        for (size_t i = 0; i < 3; ++i) {
            const uint32_t b = static_cast<uint32_t>(i) * 10;
            EXPECT_EQ(logs[i].args, (std::vector<uint64_t>{3, 1, 1, 1, scan_types[i]}));
            EXPECT_EQ(logs[i].text, Field(items[i].virus_name, 128) + u"|http://v.test/f%I1||" +
                                        U16(std::to_string(b + 1) + "|" + std::to_string(b + 2) +
                                            "|" + std::to_string(b + 3) + "|" +
                                            std::to_string(b + 4)));
            EXPECT_EQ(notes[i].args, (std::vector<uint64_t>{3, 1, 1, 1, 1332}));
            const auto rec = RecordOf<KxsmFileVirusNotifyRecord>(notes[i]);
            EXPECT_EQ(Field(rec.url, 513), u"http://v.test/f|1");
            EXPECT_EQ(rec.scan_type, scan_types[i]);
            EXPECT_EQ(Field(rec.virus_name, 128), Field(items[i].virus_name, 128));
            const uint32_t want_actions[4] = {mode == 1 ? b + 1 : 0, mode == 1 ? b + 2 : 0,
                                              mode == 1 ? b + 3 : 0, mode == 1 ? b + 4 : 0};
            EXPECT_EQ(0, std::memcmp(rec.actions, want_actions, sizeof want_actions)) << mode;
            EXPECT_EQ(rec.virus_words[0], scan_types[i] == 1 ? 300u : 200u);
            EXPECT_EQ(rec.info[3], 103u);
            const KxsmVirusItemCopy& copy = details.items[i];
            EXPECT_EQ(copy.scan_type, scan_types[i]);
            EXPECT_EQ(Field(copy.virus_name, 128), Field(items[i].virus_name, 128));
            EXPECT_EQ(copy.first_action, want_actions[0]);
            EXPECT_EQ(copy.second_result, want_actions[3]);
        }
        ClearDetails(details);
    }
}

TEST_F(DetectionRecords, VirusWebMailItemsAndFailures) {
    const std::vector<KxsmVirusItem> items = {VirusItem(0, u"EICAR", 0)};
    KxsmVirusDetails details{};
    ASSERT_TRUE(ReportVirusItems(channel_, Block("http://mail.test/"), kVirusKindWebMail,
                                 VirusOutput(items), 2, &details));
    EXPECT_EQ(details.item_count, 0u) << "no copies without 0x4000";
    EXPECT_EQ(Only("writelogEx").args, (std::vector<uint64_t>{3, 1, 0, 1, 0}));
    const auto call = Only("notify");
    EXPECT_EQ(call.args, (std::vector<uint64_t>{3, 1, 1, 2544}));
    const auto rec = RecordOf<KxsmCommonNotifyRecord>(call);
    EXPECT_EQ(Field(rec.url, 513), u"http://mail.test/");
    EXPECT_EQ(rec.scan_type, 0u);
    EXPECT_EQ(Field(rec.virus_name, 128), u"EICAR");
    EXPECT_EQ(rec.actions[0], 1u);
    EXPECT_EQ(rec.actions[3], 4u);
    EXPECT_TRUE(ZeroBetween(rec, 1848, 2544));

    // No items: nothing reported, success.
    host_.ClearCalls();
    EXPECT_TRUE(ReportVirusItems(channel_, Block("u"), kVirusKindFile, VirusOutput({}), 1, nullptr));
    EXPECT_EQ(host_.Calls().size(), 0u);

    for (const char* slot : {"writelogEx", "notify"}) {
        KxHost::TestHost host;
        host.SetReportStatus(slot, -3);
        const KxsmHostTable* table = KxHost::BindHostServices(&host);
        Mark();
        EXPECT_FALSE(ReportVirusItems(DetectionChannel{table, 3}, Block("http://mail.test/"),
                                      kVirusKindWebMail, VirusOutput(items), 1, nullptr));
        ExpectErrorsSince(std::string(slot) == "notify" ? "notify() failed (ret=-3)"
                                                        : "Virus Scan: writelog() failed (ret=-3)");
        KxHost::BindHostServices(&host_);
    }
}

}  // namespace
