// URL filtering through the loaded module: synchronous ratings with their
// pages and records, URL-only requests and their result copy, long URLs,
// the local-cache lookup with the rating thread whose verdict the response
// pre-pass applies, and the thread's life across pooling and destruction.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "FeatureFixture.h"
#include "features/UrlFilter.h"
#include "kxsm/KxsmRecords.h"

namespace {

using KxHost::EngineVerdict;
using KxHost::HostCall;
using KxHost::HostConfiguration;

constexpr uint32_t kFirstScan = KXSM_CB_1ST_SCAN;

template <size_t N>
void SetText(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

struct VerdictSpec {
    uint32_t result = 1;
    std::string group = "AB";
    std::string code = "01";
    std::string name = "Gambling";
    uint32_t block_kind = 0;
    uint32_t credibility = 3;
};

KxsmUrlFilterVerdict MakeVerdict(const VerdictSpec& fields) {
    KxsmUrlFilterVerdict v{};
    v.result = fields.result;
    v.category = 42;
    SetText(v.group_code, fields.group);
    SetText(v.group_name, "Risky & odd");
    SetText(v.category_code, fields.code);
    SetText(v.category_name, fields.name);
    v.credibility = fields.credibility;
    SetText(v.credibility_text, "Suspicious");
    v.score = 17;
    SetText(v.real_ip, "192.0.2.7");
    v.block_kind = fields.block_kind;
    v.log_value = 77;
    SetText(v.log_code_a, "LA");
    SetText(v.log_code_b, "LB");
    v.continue_browse = 5;
    return v;
}

EngineVerdict Output(const KxsmUrlFilterVerdict& v, size_t size = sizeof(KxsmUrlFilterVerdict)) {
    EngineVerdict e;
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    e.output.assign(p, p + std::min(size, sizeof(v)));
    e.output.resize(size, 0);
    return e;
}

EngineVerdict Output(const VerdictSpec& fields) { return Output(MakeVerdict(fields)); }

EngineVerdict NotCached() {
    VerdictSpec fields;
    fields.result = 2;
    fields.code = "";
    return Output(fields);
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class UrlFilterTest : public FeatureTest {
protected:
    void StartModule(bool async = false) {
        HostConfiguration config;
        config.url_filter_on = 1;
        config.async_rating.enabled = async ? 1 : 0;
        host_.ServeConfiguration(config);
        Init();
    }

    // Pages of our own beside the module, each naming its key, so the
    // selected page can be told apart.
    void StartWithOwnPages(bool async = false) {
        HostConfiguration config;
        config.url_filter_on = 1;
        config.async_rating.enabled = async ? 1 : 0;
        for (const char* key : {"ab", "dt", "c3", "cab", "cdt"}) {
            std::ofstream(module_->folder() + "p-" + key + ".html", std::ios::binary)
                << "<html><head></head><body>page " << key
                << " [%URL%] [%Category%] [%CategoryGroup%] [%CredibilityLevel%] [%OZKScore%]"
                << "<!--KxpxContinueBrowse-->offer<!--/KxpxContinueBrowse--> %URL% end"
                << "<!--KxpxContinueBrowse-->tail</body></html>";
        }
        SetText(config.common.url_alert_definition, "p-ab.html<AB>,p-dt.html");
        SetText(config.common.url_credibility_definition,
                "p-c3.html<3>,p-cab.html<AB>,p-cdt.html");
        host_.ServeConfiguration(config);
        Init();
    }

    Outcome Scan(uint64_t h, uint32_t direction, const std::string& message,
                 const std::string& url, uint32_t flags, void* result_copy = nullptr) {
        return ScanBlock(h, direction, message, url, flags, result_copy);
    }

    Outcome Get(uint64_t h, const std::string& url = "http://bad.example/x?y=1",
                uint32_t flags = kFirstScan, void* result_copy = nullptr,
                const std::string& method = "GET", const std::string& user_agent = "UA/1.0") {
        std::string message = method + " " + url + " HTTP/1.1\r\nHost: bad.example\r\n";
        if (!user_agent.empty()) message += "User-Agent: " + user_agent + "\r\n";
        message += "\r\n";
        return Scan(h, KXSM_DIRECTION_REQUEST, message, url, flags, result_copy);
    }

    Outcome PrePass(uint64_t h, const std::string& url = "http://bad.example/x?y=1") {
        return Scan(h, KXSM_DIRECTION_RESPONSE,
                    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\nhello", url,
                    KXSM_CB_PRE_1ST_SCAN);
    }

    // The URL-filter engine requests, in order.
    std::vector<HostCall> Ratings() const {
        std::vector<HostCall> out;
        for (const HostCall& c : host_.CallsNamed("EngineScan")) {
            if (c.args.size() > 2 && c.args[0] == KXSM_FEATURE_URL_FILTER) out.push_back(c);
        }
        return out;
    }
};

// The tests that run rating threads (also run under ThreadSanitizer).
class UrlFilterAsyncTest : public UrlFilterTest {};

}  // namespace

TEST_F(UrlFilterTest, ABlockingVerdictPutsTheGroupPageInPlaceAndReportsIt) {
    StartModule();
    const uint64_t h = Create(KXSM_FEATURE_URL_FILTER);
    ASSERT_NE(h, 0u);
    VerdictSpec fields;
    fields.name = "Cards <&> dice";
    host_.QueueEngineVerdict(KXSM_FEATURE_URL_FILTER, Output(fields));

    const Outcome out = Get(h);
    EXPECT_EQ(out.result, KXSM_RESULT_BLOCKED);
    EXPECT_EQ(out.message.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out.message;
    EXPECT_NE(out.message.find("This website is blocked"), std::string::npos);
    EXPECT_NE(out.message.find("<dd>Cards&nbsp;&lt;&amp;&gt;&nbsp;dice</dd>"), std::string::npos);
    EXPECT_NE(out.message.find("<dd>Risky&nbsp;&amp;&nbsp;odd</dd>"), std::string::npos);
    EXPECT_NE(out.message.find("<dd>http://bad.example/x?y=1</dd>"), std::string::npos);
    EXPECT_NE(out.message.find("<dd>Suspicious</dd>"), std::string::npos);
    EXPECT_NE(out.message.find("<dd>17</dd>"), std::string::npos);
    EXPECT_EQ(out.message.find("KxpxContinueBrowse"), std::string::npos);

    // Engine input: URL, User-Agent, not a POST; a full rating.
    const auto ratings = Ratings();
    ASSERT_EQ(ratings.size(), 1u);
    EXPECT_EQ(ratings[0].args[2], 2u);
    const auto input = RecordOf<KxsmUrlFilterInput>(ratings[0]);
    EXPECT_STREQ(input.url, "http://bad.example/x?y=1");
    EXPECT_STREQ(input.user_agent, "UA/1.0");
    EXPECT_EQ(input.post, 0u);

    const auto notes = host_.CallsNamed("notifyEx");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].args, (std::vector<uint64_t>{KXSM_PROTOCOL_ID, 4, 3, 1, 2568}));
    const auto record = RecordOf<KxsmUrlFilterNotifyRecord>(notes[0]);
    EXPECT_EQ(std::u16string(record.url), u"http://bad.example/x?y=1");
    EXPECT_EQ(record.blocked, 1u);
    EXPECT_EQ(record.has_requester, 1u);

    const auto logs = host_.CallsNamed("writelog");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].text, u"42|http://bad.example/x?y=1|LA|LB");
    EXPECT_EQ(logs[0].args.back(), 77u);
    EXPECT_EQ(CountTraced("URL Filter: result=1"), 1u);
    EXPECT_EQ(CountTraced("URL Filter: category group code=AB"), 1u);
    EXPECT_EQ(CountTraced("URL Filter: Real IP=192.0.2.7"), 1u);
}

TEST_F(UrlFilterTest, TheBlockKindChoosesThePage) {
    StartWithOwnPages();
    struct Case {
        uint32_t block_kind;
        std::string group;
        uint32_t credibility;
        const char* page;
    };
    const Case cases[] = {
        {0, "AB", 3, "page ab"},     {0, "ZZ", 3, "page dt"},     {16, "AB", 3, "page c3"},
        {16, "AB", 4, "page cdt"},   {32, "AB", 3, "page cdt"},   {128, "AB", 3, "page cab"},
        {128, "ZZ", 3, "page cdt"},  {64, "ab", 3, "page dt"},
    };
    const uint64_t h = Create(KXSM_FEATURE_URL_FILTER);
    ASSERT_NE(h, 0u);
    for (const Case& c : cases) {
        VerdictSpec fields;
        fields.block_kind = c.block_kind;
        fields.group = c.group;
        fields.credibility = c.credibility;
        fields.name = "a<b";
        host_.QueueEngineVerdict(KXSM_FEATURE_URL_FILTER, Output(fields));
        const Outcome out = Get(h, "http://x.example/\"q\"");
        EXPECT_EQ(out.result, KXSM_RESULT_BLOCKED) << c.page;
        EXPECT_NE(out.message.find(std::string(c.page) + " [http://x.example/&quot;q&quot;] "
                                   "[a&lt;b] [Risky&nbsp;&amp;&nbsp;odd] [Suspicious] [17]"
                                   " http://x.example/&quot;q&quot; end"
                                   "<!--KxpxContinueBrowse-->tail</body>"),
                  std::string::npos)
            << c.block_kind << " " << c.group << "\n"
            << out.message;
    }
}

TEST_F(UrlFilterTest, VerdictsThatDoNotBlock) {
    StartModule();
    const uint64_t h = Create(KXSM_FEATURE_URL_FILTER);
    ASSERT_NE(h, 0u);
    struct Case {
        const char* what;
        uint32_t result;
        const char* code;
        size_t notifications;
    };
    const Case cases[] = {
        {"block without a category code", 1, "", 0},
        {"pass with a category code", 0, "07", 1},
        {"pass without a category code", 0, "", 0},
    };
    for (const Case& c : cases) {
        host_.ClearCalls();
        VerdictSpec fields;
        fields.result = c.result;
        fields.code = c.code;
        host_.QueueEngineVerdict(KXSM_FEATURE_URL_FILTER, Output(fields));
        const Outcome out = Get(h);
        EXPECT_EQ(out.result, KXSM_RESULT_PASS) << c.what;
        EXPECT_EQ(out.message.rfind("GET http://bad.example/x?y=1 HTTP/1.1\r\n", 0), 0u) << c.what;
        EXPECT_EQ(host_.CountCalls("notifyEx"), c.notifications) << c.what;
        EXPECT_EQ(host_.CountCalls("writelog"), 0u) << c.what;
        if (c.notifications == 1) {
            EXPECT_EQ(RecordOf<KxsmUrlFilterNotifyRecord>(host_.CallsNamed("notifyEx")[0]).blocked,
                      0u);
        }
    }
}

TEST_F(UrlFilterTest, UnusableEngineAnswersFailTheRequest) {
    StartModule();
    const uint64_t h = Create(KXSM_FEATURE_URL_FILTER);
    ASSERT_NE(h, 0u);
    struct Case {
        const char* what;
        EngineVerdict verdict;
        const char* trace;
        bool reported;
    };
    EngineVerdict failed = Output(VerdictSpec{});
    failed.status = -5;
    EngineVerdict null_data;
    null_data.null_data_size = sizeof(KxsmUrlFilterVerdict);
    const Case cases[] = {
        {"engine status", failed, "URL Filter: Engine failed (ret=-5)", false},
        {"727 bytes", Output(MakeVerdict({}), 727), "URL Filter: Engine returns invalid output",
         true},
        {"729 bytes", Output(MakeVerdict({}), 729), "URL Filter: Engine returns invalid output",
         true},
        {"null data", null_data, "URL Filter: Engine returns invalid output", true},
    };
    size_t invalid = 0;
    for (const Case& c : cases) {
        host_.ClearCalls();
        host_.QueueEngineVerdict(KXSM_FEATURE_URL_FILTER, c.verdict);
        EXPECT_EQ(Get(h).result, KXSM_RESULT_FAILED) << c.what;
        if (c.reported) ++invalid;
        EXPECT_EQ(CountTraced(c.trace), c.reported ? invalid : 1u) << c.what;
        EXPECT_EQ(host_.ReportedErrors(),
                  c.reported ? std::vector<int32_t>{-1} : std::vector<int32_t>{})
            << c.what;
        EXPECT_EQ(host_.CountCalls("notifyEx"), 0u) << c.what;
        EXPECT_EQ(host_.OutstandingEngineOutputs(), 0u) << c.what;
    }
}

TEST_F(UrlFilterTest, MethodAndUserAgentShapeTheEngineInput) {
    StartModule();
    const uint64_t h = Create(KXSM_FEATURE_URL_FILTER);
    ASSERT_NE(h, 0u);
    host_.SetDefaultEngineVerdict(KXSM_FEATURE_URL_FILTER, Output(VerdictSpec{0, "", ""}));
    const std::string long_agent(300, 'u');
    struct Case {
        const char* method;
        std::string agent;
        bool rated;
        uint32_t post;
        std::string sent_agent;
    };
    const Case cases[] = {
        {"POST", "UA", true, 1, "UA"},
        {"post", "UA", true, 1, "UA"},
        {"get", "", true, 0, ""},
        {"GET", long_agent, true, 0, std::string(256, 'u')},
        // Methods other than POST are rated with the word 0.
        {"PUT", "UA", true, 0, "UA"},
        {"OPTIONS", "UA", true, 0, "UA"},
    };
    for (const Case& c : cases) {
        host_.ClearCalls();
        EXPECT_EQ(Get(h, "http://a.example/", kFirstScan | KXSM_CB_BODY_NOT_EXIST, nullptr,
                      c.method, c.agent)
                      .result,
                  KXSM_RESULT_PASS)
            << c.method;
        const auto ratings = Ratings();
        ASSERT_EQ(ratings.size(), c.rated ? 1u : 0u) << c.method;
        if (!c.rated) continue;
        const auto input = RecordOf<KxsmUrlFilterInput>(ratings[0]);
        EXPECT_EQ(input.post, c.post) << c.method;
        EXPECT_EQ(std::string(input.user_agent), c.sent_agent) << c.method;
    }
}

TEST_F(UrlFilterTest, EveryMethodToABlockedUrlIsBlocked) {
    StartModule();
    const uint64_t h = Create(KXSM_FEATURE_URL_FILTER);
    ASSERT_NE(h, 0u);
    host_.SetDefaultEngineVerdict(KXSM_FEATURE_URL_FILTER, Output(VerdictSpec{}));
    struct Case {
        std::string method;
        std::string url;     // of the content block
        std::string target;  // of the request line
    };
    const Case cases[] = {
        {"HEAD", "http://bad.example/x", "http://bad.example/x"},
        {"PUT", "http://bad.example/x", "http://bad.example/x"},
        {"DELETE", "http://bad.example/x", "http://bad.example/x"},
        {"PATCH", "http://bad.example/x", "http://bad.example/x"},
        {"OPTIONS", "http://bad.example/x", "http://bad.example/x"},
        {"options", "http://bad.example/x", "*"},
        // A tunnel: the request line names only the authority.
        {"CONNECT", "https://bad.example:443/", "bad.example:443"},
        {"CONNECT", "https://[2001:db8::1]:8443/", "[2001:db8::1]:8443"},
    };
    for (const Case& c : cases) {
        host_.ClearCalls();
        const std::string message =
            c.method + " " + c.target + " HTTP/1.1\r\nHost: bad.example\r\n\r\n";
        const Outcome out =
            Scan(h, KXSM_DIRECTION_REQUEST, message, c.url, kFirstScan | KXSM_CB_BODY_NOT_EXIST);
        EXPECT_EQ(out.result, KXSM_RESULT_BLOCKED) << c.method << " " << c.url;
        EXPECT_NE(out.message.find("This website is blocked"), std::string::npos) << c.method;
        const auto ratings = Ratings();
        ASSERT_EQ(ratings.size(), 1u) << c.method;
        const auto input = RecordOf<KxsmUrlFilterInput>(ratings[0]);
        EXPECT_EQ(std::string(input.url), c.url) << c.method;
        EXPECT_EQ(input.post, 0u) << c.method;
        ASSERT_EQ(host_.CallsNamed("writelog").size(), 1u) << c.method;
        EXPECT_EQ(host_.CallsNamed("writelog")[0].text, u"42|" + Wide(c.url) + u"|LA|LB")
            << c.method;
    }
}

TEST_F(UrlFilterTest, LongUrlsAreCutForTheEngineAndShortenedForRecords) {
    StartModule();
    const uint64_t h = Create(KXSM_FEATURE_URL_FILTER);
    ASSERT_NE(h, 0u);
    host_.QueueEngineVerdict(KXSM_FEATURE_URL_FILTER, Output(VerdictSpec{}));
    // 2084 characters: the content block holds them all, the engine input 2083.
    std::string url = "http://long.example/";
    for (size_t i = 0; url.size() < 2084; ++i) url += static_cast<char>('a' + i % 26);

    EXPECT_EQ(Get(h, url).result, KXSM_RESULT_BLOCKED);
    const auto ratings = Ratings();
    ASSERT_EQ(ratings.size(), 1u);
    const auto input = RecordOf<KxsmUrlFilterInput>(ratings[0]);
    EXPECT_EQ(std::string(input.url), url.substr(0, 2083));

    const auto record = RecordOf<KxsmUrlFilterNotifyRecord>(host_.CallsNamed("notifyEx")[0]);
    // Records start from the 2083 characters a record URL holds.
    const std::string cut = url.substr(0, 2083);
    const std::u16string expected = Wide(cut.substr(0, 255) + "..." + cut.substr(cut.size() - 254));
    EXPECT_EQ(std::u16string(record.url), expected);
    EXPECT_EQ(host_.CallsNamed("writelog")[0].text, u"42|" + expected + u"|LA|LB");
}

TEST_F(UrlFilterTest, UrlOnlyRequestsFillTheResultCopyAndPickTheirNotification) {
    StartModule(/*async=*/true);
    const uint64_t h = Create(KXSM_FEATURE_URL_FILTER);
    ASSERT_NE(h, 0u);
    struct Case {
        uint32_t flags;
        const char* slot;
        std::vector<uint64_t> args;
        std::u16string url;
    };
    const std::u16string full = u"http://bad.example:8080/x?y=1";
    const Case cases[] = {
        {KXSM_CB_URL_ONLY, "notifyEx", {KXSM_PROTOCOL_ID, 4, 5, 1, 2568}, full},
        {KXSM_CB_URL_ONLY | KXSM_CB_URLF_NOTIFY, "notify", {8, 4, 1, 2568}, full},
        {KXSM_CB_URL_ONLY | KXSM_CB_URLF_NOTIFY_HOST, "notify", {9, 4, 1, 2568}, u"bad.example"},
        {KXSM_CB_URL_ONLY | KXSM_CB_URLF_NOTIFY | KXSM_CB_URLF_NOTIFY_HOST, "notify",
         {8, 4, 1, 2568}, u"bad.example"},
    };
    for (const Case& c : cases) {
        host_.ClearCalls();
        VerdictSpec fields;
        fields.result = 0;
        host_.QueueEngineVerdict(KXSM_FEATURE_URL_FILTER, Output(fields));
        std::vector<uint8_t> copy(KXSM_RESULT_COPY_SIZE, 0xEE);
        EXPECT_EQ(Get(h, "http://bad.example:8080/x?y=1", kFirstScan | c.flags, copy.data()).result,
                  KXSM_RESULT_PASS)
            << c.flags;
        // URL-only requests are rated in full even with asynchronous rating on.
        const auto ratings = Ratings();
        ASSERT_EQ(ratings.size(), 1u);
        EXPECT_EQ(ratings[0].args[2], 2u);

        const auto calls = host_.CallsNamed(c.slot);
        ASSERT_EQ(calls.size(), 1u) << c.flags;
        EXPECT_EQ(host_.CountCalls("notify") + host_.CountCalls("notifyEx"), 1u);
        EXPECT_EQ(calls[0].args, c.args) << c.flags;
        const auto record = RecordOf<KxsmUrlFilterNotifyRecord>(calls[0]);
        EXPECT_EQ(std::u16string(record.url), c.url);
        EXPECT_EQ(record.has_requester, 0u);
        EXPECT_EQ(record.pid, 0u);

        KxsmUrlFilterResultCopy result{};
        std::memcpy(&result, copy.data(), sizeof(result));
        EXPECT_EQ(std::u16string(result.url), c.url);
        EXPECT_EQ(result.category, 42u);
        EXPECT_EQ(result.credibility, 3u);
        EXPECT_EQ(result.score, 17u);
        EXPECT_EQ(result.blocked, 0u);
        EXPECT_EQ(std::u16string(result.category_name), u"Gambling");
        EXPECT_EQ(std::u16string(result.group_code), u"AB");
        EXPECT_EQ(std::u16string(result.credibility_text), u"Suspicious");
        EXPECT_STREQ(result.real_ip, "192.0.2.7");
        EXPECT_EQ(result.continue_browse, 5u);
    }
}

TEST_F(UrlFilterTest, NotifyAndWritelogFailuresFailTheRequest) {
    StartModule();
    const uint64_t h = Create(KXSM_FEATURE_URL_FILTER);
    ASSERT_NE(h, 0u);
    for (const char* slot : {"notifyEx", "writelog"}) {
        host_.SetReportStatus("notifyEx", 0);
        host_.SetReportStatus("writelog", 0);
        host_.SetReportStatus(slot, -9);
        host_.QueueEngineVerdict(KXSM_FEATURE_URL_FILTER, Output(VerdictSpec{}));
        const Outcome out = Get(h);
        EXPECT_EQ(out.result, KXSM_RESULT_FAILED) << slot;
        EXPECT_EQ(out.message.find("blocked"), std::string::npos) << slot;
    }
    EXPECT_EQ(CountTraced("URL Filter: notify() failed (ret=-9)"), 1u);
    EXPECT_EQ(CountTraced("URL Filter writelog() failed (ret=-9)"), 1u);
}

TEST_F(UrlFilterAsyncTest, TheVerdictIsAppliedAtTheResponsePrePass) {
    StartModule(/*async=*/true);
    const uint64_t h = Create(KXSM_FEATURE_URL_FILTER);
    ASSERT_NE(h, 0u);
    host_.QueueEngineVerdict(KXSM_FEATURE_URL_FILTER, NotCached());
    host_.QueueEngineVerdict(KXSM_FEATURE_URL_FILTER, Output(VerdictSpec{}));

    const Outcome request = Get(h);
    EXPECT_EQ(request.result, KXSM_RESULT_PASS);
    EXPECT_EQ(CountTraced("Async WTP is enabled, check local cache first."), 1u);
    EXPECT_EQ(CountTraced("Async WTP, local cache no result, begin a thread to do async WTP."), 1u);

    const Outcome response = PrePass(h);
    EXPECT_EQ(response.result, KXSM_RESULT_BLOCKED);
    EXPECT_NE(response.message.find("This website is blocked"), std::string::npos);
    EXPECT_EQ(response.flags & KXSM_CB_PRE_1ST_SCAN, 0u);

    const auto ratings = Ratings();
    ASSERT_EQ(ratings.size(), 2u);
    EXPECT_EQ(ratings[0].args[2], 16u);
    EXPECT_EQ(ratings[1].args[2], 2u);
    EXPECT_EQ(ratings[1].data, ratings[0].data);
    EXPECT_EQ(host_.CountCalls("notifyEx"), 1u);
    EXPECT_EQ(host_.CountCalls("writelog"), 1u);
    for (const char* line : {"AsyncWTPThread : Start", "DoUrlFilterAsync : Start",
                             "DoUrlFilterAsync : End", "AsyncWTPThread : End"}) {
        EXPECT_EQ(CountTraced(line), 1u) << line;
    }
    // A second pre-pass finds no thread and decides nothing.
    EXPECT_EQ(PrePass(h).result, KXSM_RESULT_PASS);
    EXPECT_EQ(host_.CountCalls("notifyEx"), 1u);
}

TEST_F(UrlFilterAsyncTest, AFailedRatingPassesEvenAfterABlock) {
    StartModule(/*async=*/true);
    const uint64_t h = Create(KXSM_FEATURE_URL_FILTER);
    ASSERT_NE(h, 0u);
    // First transaction blocks through the thread.
    host_.QueueEngineVerdict(KXSM_FEATURE_URL_FILTER, NotCached());
    host_.QueueEngineVerdict(KXSM_FEATURE_URL_FILTER, Output(VerdictSpec{}));
    EXPECT_EQ(Get(h).result, KXSM_RESULT_PASS);
    EXPECT_EQ(PrePass(h).result, KXSM_RESULT_BLOCKED);

    // Then ratings that fail on the thread must not bring that verdict back.
    EngineVerdict failed;
    failed.status = -4;
    EngineVerdict short_output = Output(MakeVerdict({}), 100);
    for (const EngineVerdict& bad : {failed, short_output}) {
        host_.ClearCalls();
        host_.QueueEngineVerdict(KXSM_FEATURE_URL_FILTER, NotCached());
        host_.QueueEngineVerdict(KXSM_FEATURE_URL_FILTER, bad);
        EXPECT_EQ(Get(h).result, KXSM_RESULT_PASS);
        const Outcome response = PrePass(h);
        EXPECT_EQ(response.result, KXSM_RESULT_PASS);
        EXPECT_EQ(response.message.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html", 0), 0u);
        EXPECT_EQ(host_.CountCalls("notifyEx"), 0u);
    }
    EXPECT_EQ(CountTraced("Async URL Filter: Engine failed (ret=-4)"), 1u);
    EXPECT_EQ(CountTraced("Async URL Filter: Engine returns invalid output"), 1u);
    EXPECT_EQ(host_.ReportedErrors(), std::vector<int32_t>{-1});
}

TEST_F(UrlFilterAsyncTest, APooledContextReusedWhileItsThreadRunsWaitsForIt) {
    StartModule(/*async=*/true);
    const uint64_t h = Create(KXSM_FEATURE_URL_FILTER);
    ASSERT_NE(h, 0u);
    host_.QueueEngineVerdict(KXSM_FEATURE_URL_FILTER, NotCached());
    host_.QueueEngineVerdict(KXSM_FEATURE_URL_FILTER, Output(VerdictSpec{}));
    host_.HoldEngineScans(2, true);
    EXPECT_EQ(Get(h).result, KXSM_RESULT_PASS);
    ASSERT_TRUE(host_.WaitForHeldEngineScans(1, 10000));

    // Back to the pool and out again while the rating is held.
    Free(h);
    const uint64_t again = Create(KXSM_FEATURE_URL_FILTER);
    ASSERT_EQ(again, h);
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        host_.HoldEngineScans(2, false);
    });
    // The next request waits for the old rating and drops its verdict.
    VerdictSpec pass;
    pass.result = 0;
    pass.code = "";
    host_.QueueEngineVerdict(KXSM_FEATURE_URL_FILTER, Output(pass));
    const Outcome next = Get(again);
    release.join();
    EXPECT_EQ(next.result, KXSM_RESULT_PASS);
    EXPECT_EQ(CountTraced("End   --- (In ScanRequestData)Wait Async thread."), 1u);
    const auto ratings = Ratings();
    ASSERT_EQ(ratings.size(), 3u);
    // Recorded when answered: the held rating ends before the next lookup.
    EXPECT_EQ(ratings[1].args[2], 2u);
    EXPECT_EQ(ratings[2].args[2], 16u);
    EXPECT_EQ(PrePass(again).result, KXSM_RESULT_PASS);
    EXPECT_EQ(host_.CountCalls("notifyEx"), 0u);
}

TEST_F(UrlFilterAsyncTest, DestroyingAContextWaitsForItsThread) {
    StartModule(/*async=*/true);
    const uint64_t h = Create(KXSM_FEATURE_URL_FILTER);
    ASSERT_NE(h, 0u);
    host_.QueueEngineVerdict(KXSM_FEATURE_URL_FILTER, NotCached());
    host_.QueueEngineVerdict(KXSM_FEATURE_URL_FILTER, Output(VerdictSpec{}));
    host_.HoldEngineScans(2, true);
    EXPECT_EQ(Get(h).result, KXSM_RESULT_PASS);
    ASSERT_TRUE(host_.WaitForHeldEngineScans(1, 10000));

    Free(h);
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        host_.HoldEngineScans(2, false);
    });
    module_->FreeContext(KXSM_FREE_ALL_REUSABLE);
    release.join();
    EXPECT_EQ(host_.LiveEngineContexts(), 0u);
    EXPECT_EQ(host_.OutstandingEngineOutputs(), 0u);
    // The rating was answered and its output released before the engine
    // context went.
    const auto calls = host_.Calls();
    auto named = [&](const char* name, uint64_t feature, uint64_t scan_type) {
        return std::find_if(calls.begin(), calls.end(), [&](const HostCall& c) {
            return c.name == name && c.args.size() >= 1 && c.args[0] == feature &&
                   (scan_type == 0 || (c.args.size() > 2 && c.args[2] == scan_type));
        });
    };
    const auto rating = named("EngineScan", KXSM_FEATURE_URL_FILTER, 2);
    const auto freed = named("FreeEngineContext", KXSM_FEATURE_URL_FILTER, 0);
    ASSERT_NE(rating, calls.end());
    ASSERT_NE(freed, calls.end());
    EXPECT_LT(rating - calls.begin(), freed - calls.begin());
    EXPECT_EQ(CountTraced("End   --- Wait Async thread."), 1u);
    EXPECT_EQ(CountTraced("AsyncWTPThread : End"), 1u);
}

// Many host threads, each on its own contexts, rating synchronously and
// through the thread, pooling and reusing contexts as they go.
class UrlFilterStressTest : public UrlFilterTest {
protected:
    void SetUp() override {
        UrlFilterTest::SetUp();
        // Errors only: the point is the threads, not the trace volume.
        std::ofstream(module_->folder() + "KxProxy.ini", std::ios::binary)
            << KxHost::TraceIniText(logs_.str(), 256);
        host_.SetRecording(false);
    }
};

TEST_F(UrlFilterStressTest, SixteenThreadsOfAThousandTransactions) {
    // Small pages: copying the shipped ones would be most of the work.
    StartWithOwnPages(/*async=*/true);
    // Local-cache lookups miss for the paths "/miss"; full ratings block.
    host_.SetEngineScript([](uint32_t feature, uint32_t, const KxsmEngineRequest& request,
                             EngineVerdict& verdict) {
        if (feature != KXSM_FEATURE_URL_FILTER) return false;
        const auto* input = static_cast<const KxsmUrlFilterInput*>(request.data);
        const std::string_view url(input->url);
        const bool miss = url.size() >= 5 && url.substr(url.size() - 5) == "/miss";
        VerdictSpec fields;
        if (request.scan_type == 16) {
            fields.result = miss ? 2 : 0;
            fields.code = miss ? "" : "05";
        }
        verdict = Output(fields);
        return true;
    });
    constexpr int kThreads = 16;
    constexpr int kTransactions = 1000;
    // Each miss starts a rating thread; one in four keeps the run short.
    constexpr int kMissEvery = 4;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            KxsmContextConfig config{KXSM_PROTOCOL_ID, KXSM_FEATURE_URL_FILTER, 0};
            uint64_t h = 0;
            for (int i = 0; i < kTransactions; ++i) {
                if (h == 0) h = module_->CreateContext(&config);
                if (h == 0) {
                    ++wrong;
                    continue;
                }
                const bool miss = i % kMissEvery == 0;
                const std::string url =
                    "http://s" + std::to_string(t) + ".example/" + (miss ? "miss" : "hit");
                const Outcome request = Get(h, url);
                if (request.result != KXSM_RESULT_PASS) ++wrong;
                // Every few transactions the context goes back to the pool
                // with its thread still running, or skips the response.
                if (i % 7 == 3) {
                    module_->FreeContext(h);
                    h = 0;
                    continue;
                }
                if (i % 11 == 5) continue;
                const Outcome response = PrePass(h, url);
                if (response.result != (miss ? KXSM_RESULT_BLOCKED : KXSM_RESULT_PASS)) ++wrong;
            }
            if (h != 0) module_->FreeContext(h);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    module_->FreeContext(KXSM_FREE_ALL_REUSABLE);
    EXPECT_EQ(host_.LiveEngineContexts(), 0u);
    EXPECT_EQ(host_.OutstandingEngineOutputs(), 0u);
    EXPECT_EQ(host_.OutstandingBlocks(), 0u);
    EXPECT_EQ(Log().find("URL Filter"), std::string::npos) << Log();
}

// ---- the records, built in this process ------------------------------

namespace {

class UrlFilterRecords : public RecordTest {};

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

TEST_F(UrlFilterRecords, NotificationChannelsAndRecord) {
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

TEST_F(UrlFilterRecords, BlockLogsDetailsAndResultCopy) {
    const std::string long_url = "http://u.test/" + std::string(600, 'x') + "|end";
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

TEST_F(UrlFilterRecords, HostCallFailures) {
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

}  // namespace
