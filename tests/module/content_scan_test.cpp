// HTTP content scan through the loaded module: what the content engine is
// given (request header, response header, body blocks), when it rates, the
// full buffer, the action modes with their page or reset, the records, and
// engine and host failures; in this process, the detection details.
#include <string>
#include <utility>
#include <vector>

#include "FeatureFixture.h"
#include "HttpScanContext.h"
#include "HttpScanData.h"
#include "InProcessManager.h"
#include "TempFolder.h"
#include "kxsm/KxsmRecords.h"

namespace {

using KxHost::ContentRating;
using KxHost::EngineVerdict;
using KxHost::HostConfiguration;

using namespace CbFlags;

const std::string kUrl = "http://news.test/news/today.html";
const std::string kRequest = "GET /news/today.html HTTP/1.1\r\nHost: news.test\r\n\r\n";
// The request header as the engine gets it: the records without the empty line.
const std::string kRequestHeader = "GET /news/today.html HTTP/1.1\r\nHost: news.test\r\n";
const char* const kPageTitle = "<title>Harmful content blocked</title>";

std::string HeadOf(const std::string& length_header, const std::string& version = "HTTP/1.1") {
    return version + " 200 OK\r\nContent-Type: text/html\r\n" + length_header + "\r\n";
}
std::string HeadWithLength(size_t length) {
    return HeadOf("Content-Length: " + std::to_string(length) + "\r\n");
}
// The response header as the engine gets it.
std::string HeaderPart(const std::string& head) { return head.substr(0, head.size() - 2); }

HostConfiguration ContentScanOn(uint32_t mode, uint32_t change_kb = 1) {
    HostConfiguration config;
    config.content_scan_on = 1;
    config.content_scan = KxsmContentScanConfig{mode, change_kb, 0};
    return config;
}

class ContentScanTest : public FeatureTest {
protected:
    // The module with the content scan on and one context.
    void Start(uint32_t mode, uint32_t change_kb = 1) {
        host_.ServeConfiguration(ContentScanOn(mode, change_kb));
        Init();
        h_ = Create(KXSM_FEATURE_URL_FILTER);
        ASSERT_NE(h_, 0u);
    }
    // A new context under another action mode setting.
    void Restart(uint32_t mode) {
        host_.ServeConfiguration(ContentScanOn(mode));
        host_.SetConfigChanged(KXSM_PROTOCOL_ID, KXSM_FEATURE_URL_FILTER, true);
        Free(h_);
        h_ = Create(KXSM_FEATURE_URL_FILTER);
        host_.SetConfigChanged(KXSM_PROTOCOL_ID, KXSM_FEATURE_URL_FILTER, false);
        ASSERT_NE(h_, 0u);
    }

    Outcome Request(const std::string& message = kRequest, const std::string& url = {},
                    uint32_t flags = kFirst | kNoBody) {
        return ScanBlock(h_, KXSM_DIRECTION_REQUEST, message, url.empty() ? url_ : url, flags);
    }
    Outcome Head(const std::string& head, uint32_t flags = kFirst) {
        return ScanBlock(h_, KXSM_DIRECTION_RESPONSE, head, url_, flags);
    }
    Outcome Piece(const std::string& head, const std::string& piece) {
        return ScanBlock(h_, KXSM_DIRECTION_RESPONSE, head + piece, url_, kBlocks | kBodyRequired);
    }
    Outcome Body(const std::string& head, const std::string& body) {
        return ScanBlock(h_, KXSM_DIRECTION_RESPONSE, head + body, url_, kSecond | kBlocks);
    }
    // One whole transaction: request, header, one block, the body.
    Outcome Transaction(const std::string& head, const std::string& body) {
        Request();
        Head(head);
        const Outcome piece = Piece(head, body);
        if (piece.result != 0) return piece;
        return Body(head, body);
    }

    // The content-scan requests made: scan type and data size.
    std::vector<std::pair<uint64_t, uint64_t>> ContentRequests() const {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (const KxHost::HostCall& c : EngineScansOf(KXSM_FEATURE_URL_FILTER)) {
            out.emplace_back(c.args.at(2), c.args.at(4));
        }
        return out;
    }

    uint64_t h_ = 0;
    // The URL of the transactions; a reset one is refused from then on.
    std::string url_ = kUrl;
};

using Requests = std::vector<std::pair<uint64_t, uint64_t>>;

}  // namespace

TEST_F(ContentScanTest, GetRequestsOfPlainHttpUrlsStartTheBufferWithTheirHeader) {
    Start(1);
    // The context asked for the URL filter's engine context with the content scan.
    ASSERT_EQ(host_.CountCalls("CreateEngineContextEx"), 1u);
    EXPECT_EQ(host_.CallsNamed("CreateEngineContextEx")[0].args,
              (std::vector<uint64_t>{KXSM_PROTOCOL_ID, 4, 4}));
    const struct {
        const char* label;
        std::string message;
        std::string url;
        uint32_t flags;
        bool scanned;
    } cases[] = {
        {"GET", kRequest, kUrl, kFirst | kNoBody, true},
        {"GET asking for a URL rating only", kRequest, kUrl, kFirst | kNoBody | KXSM_CB_URL_ONLY,
         true},
        {"GET of an https URL", kRequest, "https://news.test/news/today.html", kFirst | kNoBody,
         false},
        {"POST", "POST /news/today.html HTTP/1.1\r\nHost: news.test\r\n\r\n", kUrl,
         kFirst | kNoBody, false},
        {"lower-case get", "get /news/today.html HTTP/1.1\r\nHost: news.test\r\n\r\n", kUrl,
         kFirst | kNoBody, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        host_.ClearCalls();
        const Outcome out = Request(c.message, c.url, c.flags);
        EXPECT_EQ(out.result, KXSM_RESULT_PASS);
        if (c.scanned) {
            EXPECT_EQ(ContentRequests(),
                      (Requests{{KXSM_SCAN_CONTENT, 4},
                                {KXSM_SCAN_CONTENT_REQUEST_HEADER, kRequestHeader.size()}}));
            EXPECT_EQ(host_.ContentBuffer(), kRequestHeader);
            // The start record holds 1.
            const auto scans = EngineScansOf(KXSM_FEATURE_URL_FILTER);
            EXPECT_EQ(scans.at(0).data, (std::vector<uint8_t>{1, 0, 0, 0}));
        } else {
            EXPECT_TRUE(ContentRequests().empty());
        }
    }
    EXPECT_EQ(CountTraced("HTTP Content Scan: Add HTTP Request Header (size=" +
                          std::to_string(kRequestHeader.size()) + ")"),
              2u);
    EXPECT_TRUE(host_.ReportedErrors().empty());
    ExpectNothingHeld();
}

TEST_F(ContentScanTest, BlocksDeliveredInPiecesAreRatedOnceWithTheWholeTransaction) {
    Start(1);
    const std::string head = HeadWithLength(18);
    ASSERT_EQ(Request().result, 0);
    const Outcome first = Head(head);
    EXPECT_EQ(first.result, 0);
    // The body and its blocks are asked for; change mode holds the body.
    EXPECT_EQ(first.flags, kBodyRequired | kBlocks);
    EXPECT_TRUE(host_.RatedContent().empty());
    for (const char* piece : {"first ", "second", " third"}) {
        const Outcome out = Piece(head, piece);
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(out.flags, kBlocks | kBodyRequired);
    }
    EXPECT_TRUE(host_.RatedContent().empty());
    host_.QueueContentRating(ContentRating::Clean());
    EXPECT_EQ(Body(head, "first second third").result, 0);
    ASSERT_EQ(host_.RatedContent().size(), 1u);
    EXPECT_EQ(host_.RatedContent()[0],
              kRequestHeader + HeaderPart(head) + "first second third");
    EXPECT_EQ(CountTraced("HTTP Content Scan: No suspicious content"), 1u);
    // Nothing found: nothing is notified.
    EXPECT_EQ(host_.CountCalls("notifyEx"), 0u);

    // Once rated, later blocks of the transaction are not.
    EXPECT_EQ(Piece(head, "late").result, 0);
    EXPECT_EQ(host_.RatedContent().size(), 1u);
    EXPECT_EQ(CountTraced("IsHttpContentScanned() = 1"), 1u);

    // The next transaction on the pooled context is rated again; a POST,
    // which started no buffer, has its response start one.
    Free(h_);
    h_ = Create(KXSM_FEATURE_URL_FILTER);
    ASSERT_NE(h_, 0u);
    Request("POST /form HTTP/1.1\r\nHost: news.test\r\n\r\n", kUrl, kFirst | kNoBody);
    Head(head);
    Piece(head, "answer");
    host_.QueueContentRating(ContentRating::Malicious(85, 3));
    EXPECT_EQ(Body(head, "answer").result, KXSM_RESULT_BLOCKED);
    ASSERT_EQ(host_.RatedContent().size(), 2u);
    EXPECT_EQ(host_.RatedContent()[1], HeaderPart(head) + "answer");
    ExpectNothingHeld();
}

TEST_F(ContentScanTest, ABodyBlockHeldInAFileIsReadForTheEngine) {
    Start(1);
    const std::string head = HeadWithLength(12);
    Request();
    Head(head);
    TempFolder temp;
    KxsmContentBlock* block = KxHost::BuildContentBlock(host_, KXSM_DIRECTION_RESPONSE,
                                                        head + "from a file!", kUrl, kBlocks);
    ASSERT_NE(block, nullptr);
    {
        CHttpScanData data(table_->AllocBlock, table_->FreeBlock, block);
        ASSERT_EQ(data.ConvertBodyToFile(temp.str()), 0);
        block = data.GetScanData();
    }
    ASSERT_NE(block, nullptr);
    KxsmDescriptor d = KxHost::MakeDescriptor(block);
    EXPECT_EQ(module_->Scan(h_, &d), 0);
    KxHost::FreeContentBlock(host_, d.block);
    EXPECT_EQ(host_.ContentBuffer(), kRequestHeader + HeaderPart(head) + "from a file!");
    ExpectNothingHeld();
}

TEST_F(ContentScanTest, OnlyResponsesOfStatus200AreRated) {
    Start(1);
    Request();
    host_.ClearCalls();
    const Outcome out = Head("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n\r\n");
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.flags, kFirst);
    EXPECT_TRUE(ContentRequests().empty());
    // A response without a body is added but not rated, and asks for nothing.
    const Outcome empty = Head(HeadWithLength(0), kFirst | kNoBody);
    EXPECT_EQ(empty.flags & (kBodyRequired | kBlocks), 0u);
    EXPECT_EQ(ContentRequests(), (Requests{{KXSM_SCAN_CONTENT_RESPONSE_HEADER,
                                            HeaderPart(HeadWithLength(0)).size()}}));
    ExpectNothingHeld();
}

TEST_F(ContentScanTest, AFullBufferIsRatedWithWhatItHoldsAndAsksForNoMoreBlocks) {
    Start(1);
    const std::string head = HeadWithLength(100);
    const std::string held = kRequestHeader + HeaderPart(head) + "0123456789";
    host_.SetContentBufferLimit(held.size());
    Request();
    Head(head);
    EXPECT_EQ(Piece(head, "0123456789").flags, kBlocks | kBodyRequired);
    host_.QueueContentRating(ContentRating::Clean());
    const Outcome full = Piece(head, "abc");
    EXPECT_EQ(full.result, 0);
    EXPECT_EQ(full.flags, kBodyRequired);
    ASSERT_EQ(host_.RatedContent().size(), 1u);
    EXPECT_EQ(host_.RatedContent()[0], held);
    EXPECT_EQ(CountTraced("HTTP Content Scan: Engine failed to add contents (ret=-2) because "
                          "buffer is full"),
              1u);
    // The body that follows is not rated again.
    EXPECT_EQ(Body(head, std::string(100, 'x')).result, 0);
    EXPECT_EQ(host_.RatedContent().size(), 1u);

    // A first scan that brings the body and fills the buffer at once is
    // rated there, under the action mode of the setting.
    host_.SetContentBufferLimit(kRequestHeader.size() + HeaderPart(head).size() + 4);
    Request();
    host_.QueueContentRating(ContentRating::Malicious(85, 3));
    const Outcome at_once = Head(head + "far too long", kFirst);
    EXPECT_EQ(at_once.result, KXSM_RESULT_BLOCKED);
    EXPECT_NE(at_once.message.find(kPageTitle), std::string::npos);
    ExpectNothingHeld();
}

TEST_F(ContentScanTest, AMaliciousResponseIsBlockedWithThePageOrResetByItsActionMode) {
    Start(1);
    const struct Case {
        const char* label;
        uint32_t setting;
        std::string head;
        ContentRating rating;
        int32_t result;
        bool reset_flag;    // 0x40 after the response header
        uint32_t notified_mode;
        uint32_t notified_blocked;
        bool logged;
    } cases[] = {
        {"notify only", 0, HeadWithLength(7), ContentRating::Malicious(85, 3), 0, false, 0, 0,
         true},
        {"change", 1, HeadWithLength(7), ContentRating::Malicious(85, 3), 2, false, 1, 1, true},
        {"reset", 2, HeadWithLength(7), ContentRating::Malicious(85, 3), 102, true, 2, 1, true},
        {"decided: length at the limit", 3, HeadWithLength(1024),
         ContentRating::Malicious(85, 3), 2, false, 1, 1, true},
        {"decided: one byte over", 3, HeadWithLength(1025), ContentRating::Malicious(85, 3), 102,
         true, 2, 1, true},
        {"decided: chunked", 3, HeadOf("Transfer-Encoding: Chunked\r\n"),
         ContentRating::Malicious(85, 3), 102, true, 2, 1, true},
        {"decided: HTTP/1.0", 3, HeadOf("", "HTTP/1.0"), ContentRating::Malicious(85, 3), 102,
         true, 2, 1, true},
        {"decided: no length", 3, HeadOf(""), ContentRating::Malicious(85, 3), 102, true, 2, 1,
         true},
        {"decided: unreadable length", 3, HeadOf("Content-Length: 12abc\r\n"),
         ContentRating::Malicious(85, 3), 102, true, 2, 1, true},
        {"a setting out of range streams, so it resets", 7, HeadWithLength(7),
         ContentRating::Malicious(85, 3), 102, true, 7, 1, true},
        {"suspicious, change", 1, HeadWithLength(7), ContentRating::Malicious(40, 9, 2), 2, false,
         1, 0, false},
        {"rated clean with a score", 1, HeadWithLength(7), ContentRating::Malicious(10, 0, 0), 0,
         false, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Restart(c.setting);
        host_.ClearCalls();
        Request();
        const Outcome head = Head(c.head);
        EXPECT_EQ(head.result, 0);
        EXPECT_EQ((head.flags & kResetMode) != 0, c.reset_flag);
        EXPECT_EQ(head.flags & (kBodyRequired | kBlocks), kBodyRequired | kBlocks);
        EXPECT_EQ(Piece(c.head, "payload").result, 0);
        host_.QueueContentRating(c.rating);
        const Outcome out = Body(c.head, "payload");
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.message.find(kPageTitle) != std::string::npos, c.result == 2);
        if (c.result == 2) {
            EXPECT_NE(out.message.find("<dd>" + kUrl + "</dd>"), std::string::npos);
            EXPECT_NE(out.message.find("<dd>" + std::to_string(c.rating.verdict.output[4]) +
                                       "</dd>"),
                      std::string::npos);
            EXPECT_EQ(out.message.find("%HCSScore%"), std::string::npos);
            EXPECT_EQ(out.message.find("%ThreatType%"), std::string::npos);
        }

        const auto notes = host_.CallsNamed("notifyEx");
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].args, (std::vector<uint64_t>{KXSM_PROTOCOL_ID, 4, 4, 1, 1044}));
        const auto record = RecordOf<KxsmContentScanNotifyRecord>(notes[0]);
        EXPECT_EQ(Field(record.url, KXSM_RECORD_URL_CHARS), U16(kUrl));
        EXPECT_EQ(record.action_mode, c.notified_mode);
        EXPECT_EQ(record.blocked, c.notified_blocked);
        EXPECT_TRUE(ZeroBetween(record, 1026, 1028));
        const auto logs = host_.CallsNamed("writelog");
        ASSERT_EQ(logs.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(logs[0].args, (std::vector<uint64_t>{KXSM_PROTOCOL_ID, 4, 1, 0}));
            EXPECT_EQ(logs[0].text, U16(kUrl + "|85|3|"));
        }
        ExpectNothingHeld();
    }
    EXPECT_EQ(CountTraced("Http Content Scan: Can't find header (Content-Length) in response, "
                          "so we use reset mode"),
              1u);
}

TEST_F(ContentScanTest, PageValuesAreEscapedAndCutToSevenCharacters) {
    Start(1);
    const std::string url = "http://news.test/a<b>&c";
    Request("GET /a<b>&c HTTP/1.1\r\nHost: news.test\r\n\r\n", url);
    const std::string head = HeadWithLength(4);
    ScanBlock(h_, KXSM_DIRECTION_RESPONSE, head, url, kFirst);
    ScanBlock(h_, KXSM_DIRECTION_RESPONSE, head + "body", url, kBlocks | kBodyRequired);
    host_.QueueContentRating(ContentRating::Malicious(123456789, 85));
    const Outcome out = ScanBlock(h_, KXSM_DIRECTION_RESPONSE, head + "body", url, kSecond);
    ASSERT_EQ(out.result, KXSM_RESULT_BLOCKED);
    EXPECT_NE(out.message.find("<dd>http://news.test/a&lt;b&gt;&amp;c</dd>"), std::string::npos);
    EXPECT_NE(out.message.find("<dd>1234567</dd>"), std::string::npos);
    EXPECT_NE(out.message.find("<dd>85</dd>"), std::string::npos);
    ExpectNothingHeld();
}

TEST_F(ContentScanTest, EngineAndHostFailuresGiveAStatusAndHoldNothing) {
    Start(1);
    const struct Case {
        const char* label;
        uint32_t setting;
        ContentRating rating;
        const char* fault_slot;  // a report call that fails, or null
        int32_t result;
        const char* trace;
        bool reported;  // ReportError(-1)
    } cases[] = {
        {"the rating fails", 1, ContentRating::Failure(-5), nullptr, 0,
         "HTTP Content Scan: Engine failed to scan (ret=-5)", false},
        {"null output with a size", 1, ContentRating{EngineVerdict{0, {}, 12}}, nullptr, 0,
         "HTTP Content Scan: Engine returns invalid output (1)", true},
        {"short verdict", 1, ContentRating{EngineVerdict{0, std::vector<uint8_t>(8, 1), 0}},
         nullptr, 0, "HTTP Content Scan: Engine returns invalid output (2)", true},
        {"notify fails, notify only", 0, ContentRating::Malicious(85, 3), "notifyEx", 0,
         "Content scan notify() failed (ret=-9)", false},
        {"notify fails, change", 1, ContentRating::Malicious(85, 3), "notifyEx", -1,
         "Content scan notify() failed (ret=-9)", false},
        {"notify fails, reset", 2, ContentRating::Malicious(85, 3), "notifyEx", 102,
         "Content scan notify() failed (ret=-9)", false},
        {"writelog fails, change", 1, ContentRating::Malicious(85, 3), "writelog", -1,
         "Content scan writelog() failed (ret=-9)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Restart(c.setting);
        host_.ClearCalls();
        if (c.fault_slot) host_.SetReportStatus(c.fault_slot, -9);
        host_.QueueContentRating(c.rating);
        const size_t before = CountTraced(c.trace);
        const Outcome out = Transaction(HeadWithLength(7), "payload");
        if (c.fault_slot) host_.SetReportStatus(c.fault_slot, 0);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.message.find(kPageTitle), std::string::npos);
        EXPECT_EQ(CountTraced(c.trace) - before, 1u);
        EXPECT_EQ(host_.ReportedErrors(), c.reported ? std::vector<int32_t>{-1}
                                                     : std::vector<int32_t>{});
        ExpectNothingHeld();
    }

    // An add that fails for another reason also ends the blocks: what the
    // buffer holds is rated. (The reset above listed the URL.)
    url_ = "http://news.test/news/other.html";
    Restart(1);
    host_.FailContentAdds(KXSM_SCAN_CONTENT_RESPONSE_BODY, -6);
    host_.QueueContentRating(ContentRating::Malicious(85, 3));
    Request();
    const std::string head = HeadWithLength(7);
    Head(head);
    const Outcome out = Piece(head, "payload");
    host_.FailContentAdds(KXSM_SCAN_CONTENT_RESPONSE_BODY, 0);
    EXPECT_EQ(out.result, KXSM_RESULT_BLOCKED);
    EXPECT_EQ(host_.RatedContent().back(), kRequestHeader + HeaderPart(head));
    EXPECT_EQ(CountTraced("HTTP Content Scan: Engine failed to add contents (ret=-6)"), 1u);
    ExpectNothingHeld();
}

TEST_F(ContentScanTest, AllocationFailuresWhileSettingThePageFailTheScanAndLeakNothing) {
    Start(1);
    const std::string head = HeadWithLength(7);
    bool blocked = false;
    for (uint64_t n = 1; n < 64 && !blocked; ++n) {
        SCOPED_TRACE(n);
        Request();
        Head(head);
        Piece(head, "payload");
        host_.QueueContentRating(ContentRating::Malicious(85, 3));
        KxsmContentBlock* block = KxHost::BuildContentBlock(host_, KXSM_DIRECTION_RESPONSE,
                                                            head + "payload", kUrl, kSecond);
        ASSERT_NE(block, nullptr);
        KxsmDescriptor d = KxHost::MakeDescriptor(block);
        host_.FailAllocAt(n);
        const int32_t result = module_->Scan(h_, &d);
        host_.FailAllocAt(0);
        if (d.block != nullptr) KxHost::FreeContentBlock(host_, d.block);
        ASSERT_TRUE(result == KXSM_RESULT_FAILED || result == KXSM_RESULT_BLOCKED) << result;
        blocked = result == KXSM_RESULT_BLOCKED;
        ExpectNothingHeld();
    }
    EXPECT_TRUE(blocked);
    EXPECT_GE(CountTraced("HTTP Content Scan: Failed to set response page"), 1u);
}

// In the request, the content scan comes after the URL filter and before
// privacy, and a URL filter that blocks ends the request before it.
TEST_F(ContentScanTest, RunsAfterTheUrlFilterAndBeforePrivacy) {
    HostConfiguration config = ContentScanOn(1);
    config.url_filter_on = 1;
    host_.ServeConfiguration(config);
    Init();
    h_ = Create(KXSM_FEATURE_URL_FILTER | KXSM_FEATURE_PRIVACY);
    ASSERT_NE(h_, 0u);
    const std::string query = "GET /news/today.html?q=1 HTTP/1.1\r\nHost: news.test\r\n\r\n";
    const std::string url = kUrl + "?q=1";

    // A URL verdict without a category code passes.
    host_.QueueEngineVerdict(KXSM_FEATURE_URL_FILTER,
                             EngineVerdict{0, std::vector<uint8_t>(sizeof(KxsmUrlFilterVerdict)), 0});
    EXPECT_EQ(Request(query, url).result, 0);
    std::vector<std::pair<uint64_t, uint64_t>> order;  // feature, scan type
    for (const KxHost::HostCall& c : host_.CallsNamed("EngineScan")) {
        order.emplace_back(c.args.at(0), c.args.at(2));
    }
    EXPECT_EQ(order, (Requests{{KXSM_FEATURE_URL_FILTER, 2},
                               {KXSM_FEATURE_URL_FILTER, KXSM_SCAN_CONTENT},
                               {KXSM_FEATURE_URL_FILTER, KXSM_SCAN_CONTENT_REQUEST_HEADER},
                               {KXSM_FEATURE_PRIVACY, 3}}));

    // A blocking URL verdict: no content-scan request follows.
    KxsmUrlFilterVerdict block{};
    block.result = 1;
    std::memcpy(block.category_code, "01", 2);
    std::memcpy(block.group_code, "AB", 2);
    const auto* p = reinterpret_cast<const uint8_t*>(&block);
    host_.QueueEngineVerdict(KXSM_FEATURE_URL_FILTER,
                             EngineVerdict{0, std::vector<uint8_t>(p, p + sizeof(block)), 0});
    host_.ClearCalls();
    EXPECT_EQ(Request(query, url).result, KXSM_RESULT_BLOCKED);
    const auto scans = host_.CallsNamed("EngineScan");
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].args.at(2), 2u);
    ExpectNothingHeld();
}

// The details block and the event record's pointer to it, read from a
// context of this process.
TEST(ContentScanDetails, HoldTheVerdictOrTheFailure) {
    const struct {
        const char* label;
        ContentRating rating;
        KxsmContentScanDetails expected;
    } cases[] = {
        {"blocked", ContentRating::Malicious(85, 3), {3, 85, 3}},
        {"suspicious", ContentRating::Malicious(40, 9, 2), {3, 40, 9}},
        {"clean", ContentRating::Clean(), {0, 0, 0}},
        {"failed", ContentRating::Failure(-1), {-1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        InProcessManager m(KXSM_FEATURE_URL_FILTER, ContentScanOn(1));
        ASSERT_TRUE(m.ok());
        const std::string head = HeadWithLength(7);
        EXPECT_EQ(m.Scan(KXSM_DIRECTION_REQUEST, kRequest, kUrl, kFirst | kNoBody), 0);
        EXPECT_EQ(m.Scan(KXSM_DIRECTION_RESPONSE, head, kUrl, kFirst), 0);
        EXPECT_EQ(m.Scan(KXSM_DIRECTION_RESPONSE, head + "payload", kUrl, kBlocks), 0);
        m.host.QueueContentRating(c.rating);
        m.Scan(KXSM_DIRECTION_RESPONSE, head + "payload", kUrl, kSecond);
        const KxsmEventRecord& record = m.context().event_record();
        EXPECT_EQ(record.detail_flags & 0x20, 0x20u);
        ASSERT_NE(record.content_scan, nullptr);
        EXPECT_EQ(record.content_scan->value, c.expected.value);
        EXPECT_EQ(record.content_scan->score, c.expected.score);
        EXPECT_EQ(record.content_scan->threat_type, c.expected.threat_type);
    }
}
