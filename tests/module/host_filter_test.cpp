// Host filter through the loaded module: the engine input, the verdicts
// (pass, block, error, log-only) with their pages, log records and
// notifications, engine and host failures, and (in this process, where the
// context can be read) the detection details.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "HttpScanContext.h"
#include "features/HostFilter.h"
#include "HttpScanManager.h"
#include "FeatureFixture.h"
#include "InProcessManager.h"
#include "kxsm/KxsmRecords.h"

namespace {

using KxHost::EngineVerdict;
using KxHost::HostCall;
using KxHost::HostConfiguration;

constexpr uint32_t kFirstScan = KXSM_CB_1ST_SCAN | KXSM_CB_BODY_NOT_EXIST;
constexpr uint32_t kHostFilter = KXSM_FEATURE_HOST_FILTER;
const char* const kAlertMark = "The connection to this server was blocked";
const char* const kErrorMark = "The connection to this server was stopped";

struct Verdict {
    uint32_t result = 1;
    std::string ip = "192.0.2.9";
    uint32_t error = 0;
    uint8_t log_only = 0;
};

EngineVerdict Output(const Verdict& v, size_t size = sizeof(KxsmHostFilterVerdict)) {
    KxsmHostFilterVerdict record{};
    record.result = v.result;
    std::memcpy(record.dest_ip, v.ip.data(), std::min(v.ip.size(), sizeof(record.dest_ip) - 1));
    record.error = v.error;
    record.log_only = v.log_only;
    EngineVerdict e;
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    e.output.assign(p, p + std::min(size, sizeof(record)));
    e.output.resize(size, 0);
    return e;
}

std::string GetMessage(const std::string& url, const char* version = " HTTP/1.1") {
    return "GET " + url + version + "\r\nHost: bad.example\r\n\r\n";
}

class HostFilterTest : public FeatureTest {
protected:
    void Start(const HostConfiguration& config = HostConfiguration{}) {
        host_.ServeConfiguration(config);
        Init();
        handle_ = Create(kHostFilter);
        ASSERT_NE(handle_, 0u);
    }

    void PrepareBlock(KxsmContentBlock& block) override {
        block.address_family = 2;
        const uint8_t address[4] = {192, 0, 2, 9};
        std::memcpy(block.server_address, address, sizeof(address));
    }

    Outcome Scan(const std::string& message, const std::string& url, uint32_t flags = kFirstScan) {
        return ScanBlock(handle_, KXSM_DIRECTION_REQUEST, message, url, flags);
    }

    Outcome Get(const std::string& url = "http://bad.example:8080/x?y=1") {
        return Scan(GetMessage(url), url);
    }

    std::vector<HostCall> Ratings() const { return EngineScansOf(kHostFilter); }

    uint64_t handle_ = 0;
};

}  // namespace

// The engine gets the URL and the server address of the block, and the
// verdict decides: only result 1 blocks, log-only reports and passes, an
// error indicator selects the error page and suppresses the notification.
TEST_F(HostFilterTest, VerdictsDecideThePageTheLogRecordAndTheNotification) {
    Start();
    struct Case {
        const char* label;
        Verdict verdict;
        int32_t result;
        const char* page;  // null: the request goes on unchanged
        std::u16string log;  // empty: no log record
        bool notified;
    };
    const std::u16string url = u"http://bad.example:8080/x?y=1";
    const Case cases[] = {
        {"pass", {0, "192.0.2.9", 0, 0}, 0, nullptr, u"", false},
        {"other result", {2, "192.0.2.9", 0, 0}, 0, nullptr, u"", false},
        {"block", {1, "192.0.2.9", 0, 0}, 2, kAlertMark, url + u"|192.0.2.9|0", true},
        {"error", {1, "192.0.2.9", 5, 0}, 2, kErrorMark, url + u"|-|5", false},
        {"negative error", {1, "192.0.2.9", 0xFFFFFFFFu, 0}, 2, kErrorMark, url + u"|-|-1", false},
        {"log only", {1, "192.0.2.9", 0, 1}, 0, nullptr, url + u"|192.0.2.9|0", true},
        {"log only with error", {1, "192.0.2.9", 7, 1}, 0, nullptr, url + u"|-|7", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        host_.ClearCalls();
        host_.QueueEngineVerdict(kHostFilter, Output(c.verdict));
        const Outcome out = Get();
        EXPECT_EQ(out.result, c.result);
        if (c.page == nullptr) {
            EXPECT_EQ(out.message, GetMessage("http://bad.example:8080/x?y=1"));
        } else {
            EXPECT_EQ(out.message.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out.message;
            EXPECT_NE(out.message.find(c.page), std::string::npos);
        }

        const auto ratings = Ratings();
        ASSERT_EQ(ratings.size(), 1u);
        EXPECT_EQ(ratings[0].args, (std::vector<uint64_t>{kHostFilter, 0, 7, 1, 2104, 0}));
        const auto input = RecordOf<KxsmHostFilterInput>(ratings[0]);
        EXPECT_STREQ(input.url, "http://bad.example:8080/x?y=1");
        EXPECT_EQ(input.address_family, 2u);
        const uint8_t address[16] = {192, 0, 2, 9};
        EXPECT_EQ(std::memcmp(input.address, address, sizeof(address)), 0);

        const auto logs = host_.CallsNamed("writelog");
        ASSERT_EQ(logs.size(), c.log.empty() ? 0u : 1u);
        if (!c.log.empty()) {
            EXPECT_EQ(logs[0].text, c.log);
            EXPECT_EQ(logs[0].args, (std::vector<uint64_t>{KXSM_PROTOCOL_ID, kHostFilter, 1, 0}));
        }
        EXPECT_EQ(host_.CountCalls("notify"), c.notified ? 1u : 0u);
        EXPECT_TRUE(host_.ReportedErrors().empty());
        ExpectNothingHeld();
    }
    EXPECT_EQ(CountTraced("Host Filter: url = http://bad.example:8080/x?y=1"), 7u);
    EXPECT_EQ(CountTraced("Host Filter: result=1"), 5u);
    EXPECT_EQ(CountTraced("Host Filter: result=0"), 1u);
}

TEST_F(HostFilterTest, TheNotificationCarriesTheUrlTheHostAndTheIp) {
    Start();
    host_.QueueEngineVerdict(kHostFilter, Output({1, "2001:db8::7", 0, 0}));
    EXPECT_EQ(Get().result, KXSM_RESULT_BLOCKED);
    const auto notes = host_.CallsNamed("notify");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].args, (std::vector<uint64_t>{KXSM_PROTOCOL_ID, kHostFilter, 1, 2544}));
    const auto record = RecordOf<KxsmCommonNotifyRecord>(notes[0]);
    EXPECT_EQ(std::u16string(record.url), u"http://bad.example:8080/x?y=1");
    EXPECT_EQ(std::u16string(record.host), u"bad.example");
    EXPECT_EQ(std::u16string(record.dest_ip), u"2001:db8::7");
    // The fields of the other features stay zero.
    EXPECT_TRUE(AllZero(record.reserved0, sizeof(record.reserved0)));
    EXPECT_EQ(record.scan_type, 0u);
    EXPECT_TRUE(AllZero(record.virus_name, sizeof(record.virus_name)));
    EXPECT_TRUE(AllZero(record.actions, sizeof(record.actions)));
    EXPECT_TRUE(AllZero(record.privacy_name, sizeof(record.privacy_name)));
    EXPECT_EQ(record.privacy_value, 0u);
    EXPECT_TRUE(AllZero(record.reserved1, sizeof(record.reserved1)));
}

// "%URL%" and "%DestIP%" get their escaped texts everywhere: the engine
// names the destination by the request's host when it has no address, and
// a hostile host must not bring markup into the page. The page goes out as
// a complete 200 response.
TEST_F(HostFilterTest, PlaceholdersAreFilledInEveryPlace) {
    std::ofstream(module_->folder() + "own-host.html", std::ios::binary)
        << "<html><head></head><body>[%URL%] [%DestIP%] again [%URL%] [%DestIP%]</body></html>";
    HostConfiguration config;
    std::memset(config.common.host_alert_page, 0, sizeof(config.common.host_alert_page));
    std::strcpy(config.common.host_alert_page, "own-host.html");
    Start(config);

    host_.QueueEngineVerdict(kHostFilter, Output({1, "x<img src=1 onerror=alert(1)>", 0, 0}));
    // A URL naming the other placeholder keeps it as text.
    const std::string url = "http://bad.example/a<b>&c\"d%DestIP%";
    const Outcome out = Scan(GetMessage(url), url);
    ASSERT_EQ(out.result, KXSM_RESULT_BLOCKED);
    const std::string escaped = "http://bad.example/a&lt;b&gt;&amp;c&quot;d%DestIP%";
    const std::string ip = "x&lt;img&nbsp;src=1&nbsp;onerror=alert(1)&gt;";
    const std::string body =
        "[" + escaped + "] [" + ip + "] again [" + escaped + "] [" + ip + "]</body></html>";
    EXPECT_EQ(out.message.find("<img"), std::string::npos);
    EXPECT_NE(out.message.find(body), std::string::npos) << out.message;
    const size_t head_end = out.message.find("\r\n\r\n");
    EXPECT_EQ(out.message.substr(0, out.message.find("Content-Length:")),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nCache-Control: no-cache\r\nExpires: "
              "0\r\nContent-Type: text/html\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::string page = out.message.substr(head_end + 4);
    EXPECT_NE(out.message.find("Content-Length: " + std::to_string(page.size()) + "\r\n"),
              std::string::npos);
}

// A page that is not configured is sent empty; a request the composer
// cannot answer (no HTTP version) fails after the detection was reported.
TEST_F(HostFilterTest, AnEmptyPageIsSentAndAnUnanswerableRequestFails) {
    HostConfiguration config;
    std::memset(config.common.host_error_page, 0, sizeof(config.common.host_error_page));
    Start(config);

    host_.QueueEngineVerdict(kHostFilter, Output({1, "192.0.2.9", 3, 0}));
    const Outcome empty = Get();
    EXPECT_EQ(empty.result, KXSM_RESULT_BLOCKED);
    EXPECT_NE(empty.message.find("Content-Length: 0\r\n"), std::string::npos) << empty.message;

    host_.ClearCalls();
    host_.QueueEngineVerdict(kHostFilter, Output({1, "192.0.2.9", 0, 0}));
    const Outcome old = Scan("GET /x\r\n\r\n", "http://bad.example/x");
    EXPECT_EQ(old.result, KXSM_RESULT_FAILED);
    EXPECT_EQ(CountTraced("Host Filter: Failed to set the alert page"), 1u);
    EXPECT_EQ(host_.CountCalls("writelog"), 1u);
    EXPECT_EQ(host_.CountCalls("notify"), 1u);
    ExpectNothingHeld();
}

// Engine failures and unusable outputs fail the request with -1, leave it
// unchanged and release the output; only an unusable output is reported.
TEST_F(HostFilterTest, EngineFailuresFailTheRequestAndReleaseTheOutput) {
    Start();
    struct Case {
        const char* label;
        EngineVerdict verdict;
        const char* trace;
        bool reported;
    };
    EngineVerdict failed_with_output = Output({1, "192.0.2.9", 0, 0});
    failed_with_output.status = -5;
    EngineVerdict null_data;
    null_data.null_data_size = sizeof(KxsmHostFilterVerdict);
    EngineVerdict failed;
    failed.status = -2;
    const Case cases[] = {
        {"status", failed, "Host Filter: Engine failed (ret=-2)", false},
        {"status with output", failed_with_output, "Host Filter: Engine failed (ret=-5)", false},
        {"127 bytes", Output({1, "192.0.2.9", 0, 0}, 127), "Host Filter: Engine returns invalid output",
         true},
        {"129 bytes", Output({1, "192.0.2.9", 0, 0}, 129), "Host Filter: Engine returns invalid output",
         true},
        {"nothing", EngineVerdict{}, "Host Filter: Engine returns invalid output", true},
        {"null data of 128 bytes", null_data, "Host Filter: Engine returns invalid output", true},
    };
    size_t invalid = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        host_.ClearCalls();
        host_.QueueEngineVerdict(kHostFilter, c.verdict);
        const Outcome out = Get();
        EXPECT_EQ(out.result, KXSM_RESULT_FAILED);
        EXPECT_EQ(out.message, GetMessage("http://bad.example:8080/x?y=1"));
        EXPECT_EQ(CountTraced(c.trace), c.reported ? ++invalid : 1u);
        if (c.reported) {
            EXPECT_EQ(host_.ReportedErrors(), std::vector<int32_t>{-1});
            EXPECT_EQ(host_.CallsNamed("ReportError").at(0).args,
                      (std::vector<uint64_t>{KXSM_PROTOCOL_ID, KXSM_MODULE_ID, 0xFFFFFFFFu}));
        } else {
            EXPECT_TRUE(host_.ReportedErrors().empty());
        }
        EXPECT_EQ(host_.CountCalls("writelog"), 0u);
        EXPECT_EQ(host_.CountCalls("FreeEngineOutput"), 1u);
        ExpectNothingHeld();
        // The context stays usable.
        host_.QueueEngineVerdict(kHostFilter, Output({0, "", 0, 0}));
        EXPECT_EQ(Get().result, KXSM_RESULT_PASS);
    }
}

TEST_F(HostFilterTest, AFailingLogOrNotificationFailsTheRequest) {
    Start();
    struct Case {
        const char* slot;
        const char* trace;
        size_t notifies;
    };
    const Case cases[] = {
        {"writelog", "Host Filter writelog() failed (ret=9)", 0},
        {"notify", "Host Filter: notify() failed (ret=9)", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        host_.ClearCalls();
        host_.SetReportStatus(c.slot, 9);
        host_.QueueEngineVerdict(kHostFilter, Output({1, "192.0.2.9", 0, 0}));
        const Outcome out = Get();
        host_.SetReportStatus(c.slot, 0);
        EXPECT_EQ(out.result, KXSM_RESULT_FAILED);
        EXPECT_EQ(out.message, GetMessage("http://bad.example:8080/x?y=1"));
        EXPECT_EQ(CountTraced(c.trace), 1u);
        EXPECT_EQ(host_.CountCalls("notify"), c.notifies);
        EXPECT_TRUE(host_.ReportedErrors().empty());
        ExpectNothingHeld();
    }
}

// A URL longer than the engine input keeps its first 2083 characters there.
TEST_F(HostFilterTest, TheEngineInputHoldsAtMost2083UrlCharacters) {
    Start();
    const std::string url = "http://bad.example/" + std::string(KXSM_URL_CHARS - 1 - 19, 'p');
    ASSERT_EQ(url.size(), 2084u);
    host_.QueueEngineVerdict(kHostFilter, Output({0, "", 0, 0}));
    EXPECT_EQ(Scan(GetMessage("/p"), url).result, KXSM_RESULT_PASS);
    const auto ratings = Ratings();
    ASSERT_EQ(ratings.size(), 1u);
    const auto input = RecordOf<KxsmHostFilterInput>(ratings[0]);
    EXPECT_EQ(std::string(input.url), url.substr(0, 2083));
}

// The details, read from a context of this process: verdict 3 for every
// blocking verdict (also when the request fails later), the IP copy only
// with the details flag and a sent notification; the event record points
// at them whenever the verdict is set.
TEST(HostFilterDetails, FollowTheVerdictAndTheDetailsFlag) {
    InProcessManager m(kHostFilter);
    ASSERT_TRUE(m.ok());
    KxHost::TestHost& host = m.host;

    struct Case {
        const char* label;
        Verdict verdict;
        uint32_t flags;
        const char* failing_slot;
        int32_t result;
        uint32_t details_verdict;
        const char16_t* ip;  // null: no copy
    };
    const Case cases[] = {
        {"pass", {0, "192.0.2.9", 0, 0}, KXSM_CB_EVENT_SHARING, nullptr, 0, 0, nullptr},
        {"block with flag", {1, "192.0.2.9", 0, 0}, KXSM_CB_EVENT_SHARING, nullptr, 2, 3,
         u"192.0.2.9"},
        {"block without flag", {1, "192.0.2.9", 0, 0}, 0, nullptr, 2, 3, nullptr},
        {"error with flag", {1, "192.0.2.9", 4, 0}, KXSM_CB_EVENT_SHARING, nullptr, 2, 3, nullptr},
        {"log only with flag", {1, "198.51.100.1", 0, 1}, KXSM_CB_EVENT_SHARING, nullptr, 0, 3,
         u"198.51.100.1"},
        {"writelog fails", {1, "192.0.2.9", 0, 0}, KXSM_CB_EVENT_SHARING, "writelog", -1, 3,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.failing_slot) host.SetReportStatus(c.failing_slot, 1);
        host.QueueEngineVerdict(kHostFilter, Output(c.verdict));
        EXPECT_EQ(m.ScanRequest(GetMessage("/x"), "http://bad.example/x", kFirstScan | c.flags),
                  c.result);
        if (c.failing_slot) host.SetReportStatus(c.failing_slot, 0);

        const KxsmEventRecord& record = m.context().event_record();
        const bool pointed = (record.detail_flags & CHostFilter::kDetailFlag) != 0;
        EXPECT_EQ(pointed, c.details_verdict != 0);
        if (!pointed) continue;
        ASSERT_NE(record.host_filter, nullptr);
        EXPECT_EQ(record.host_filter->verdict, c.details_verdict);
        if (c.ip == nullptr) {
            EXPECT_EQ(record.host_filter->dest_ip, nullptr);
        } else {
            ASSERT_NE(record.host_filter->dest_ip, nullptr);
            EXPECT_EQ(std::u16string(record.host_filter->dest_ip), c.ip);
        }
    }
}

// ---- the records, built in this process ------------------------------

namespace {

class HostFilterRecords : public RecordTest {};

KxsmHostFilterVerdict HostVerdict(const char* ip, uint32_t error) {
    KxsmHostFilterVerdict v{};
    v.result = 1;
    std::strncpy(v.dest_ip, ip, sizeof(v.dest_ip));
    v.error = error;
    return v;
}

TEST_F(HostFilterRecords, FieldByField) {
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

TEST_F(HostFilterRecords, Cases) {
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

TEST_F(HostFilterRecords, HostCallFailures) {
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

}  // namespace
