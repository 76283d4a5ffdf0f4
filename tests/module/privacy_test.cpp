// Privacy protection through the loaded module: what a request's query and
// body hand to the engine, the verdicts with their log records,
// notifications and page, engine and host failures, and (in this process,
// where the context can be read) the detection details.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "HttpScanContext.h"
#include "features/Privacy.h"
#include "HttpScanManager.h"
#include "FeatureFixture.h"
#include "GzipData.h"
#include "InProcessManager.h"
#include "kxsm/KxsmRecords.h"

namespace {

using KxHost::EngineVerdict;
using KxHost::HostCall;
using KxHost::HostConfiguration;

constexpr uint32_t kPrivacy = KXSM_FEATURE_PRIVACY;
constexpr uint32_t kFirstScan = KXSM_CB_1ST_SCAN | KXSM_CB_BODY_NOT_EXIST;
const char* const kPageMark = "Your private information was not sent";

struct Item {
    uint32_t result;
    std::u16string name;
    uint32_t value = 0;
};

EngineVerdict Output(uint32_t result, const std::vector<Item>& items) {
    std::vector<uint8_t> bytes(sizeof(KxsmPrivacyVerdict) + items.size() * sizeof(KxsmPrivacyItem));
    const KxsmPrivacyVerdict head{result, static_cast<uint32_t>(items.size())};
    std::memcpy(bytes.data(), &head, sizeof(head));
    for (size_t i = 0; i < items.size(); ++i) {
        KxsmPrivacyItem item{};
        item.result = items[i].result;
        std::copy_n(items[i].name.begin(),
                    std::min<size_t>(items[i].name.size(), KXSM_PRIVACY_NAME_CHARS - 1), item.name);
        item.value = items[i].value;
        std::memcpy(bytes.data() + sizeof(head) + i * sizeof(item), &item, sizeof(item));
    }
    EngineVerdict e;
    e.output = std::move(bytes);
    return e;
}

std::string GetMessage(const std::string& url) {
    return "GET " + url + " HTTP/1.1\r\nHost: shop.example\r\n\r\n";
}

std::string PostMessage(const std::string& content_type, const std::string& body) {
    std::string m = "POST /form HTTP/1.1\r\nHost: shop.example\r\n";
    if (!content_type.empty()) m += "Content-Type: " + content_type + "\r\n";
    return m + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

const std::string kPostUrl = "http://shop.example/form";

class PrivacyTest : public FeatureTest {
protected:
    void Start(const HostConfiguration& config = HostConfiguration{}) {
        host_.ServeConfiguration(config);
        Init();
        handle_ = Create(kPrivacy);
        ASSERT_NE(handle_, 0u);
    }

    Outcome Scan(const std::string& message, const std::string& url, uint32_t flags) {
        return ScanBlock(handle_, KXSM_DIRECTION_REQUEST, message, url, flags);
    }

    Outcome Get(const std::string& url) { return Scan(GetMessage(url), url, kFirstScan); }
    Outcome Post(const std::string& type, const std::string& body) {
        return Scan(PostMessage(type, body), kPostUrl, KXSM_CB_1ST_SCAN);
    }

    std::vector<HostCall> Scans() const { return EngineScansOf(kPrivacy); }

    uint64_t handle_ = 0;
};

}  // namespace

// The names and values of a query, one per line, with "+" as a space and
// percent escapes decoded; a query without "=" or "&" is one value whose "+" break
// lines. The engine also gets the URL with its terminator.
TEST_F(PrivacyTest, AGetQueryHandsItsDecodedValuesToTheEngine) {
    Start();
    struct Case {
        const char* query;
        std::string data;  // empty: nothing scanned
    };
    const Case cases[] = {
        {"a=1&b=hello+world", "a\n1\nb\nhello world"},
        {"hello+world", "hello\nworld"},
        {"a=%41%4", "a\nA%4"},
        {"q=caf%c3%A9+%2B1", "q\ncaf\xC3\xA9 +1"},
        {"=x&&y", "x\ny"},
        {"a=b=c&d", "a\nb\nc\nd"},
        {"n=%00z&%34%31=1", std::string("n\n\0z\n41\n1", 9)},
        {"a=&b=", "a\nb"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        host_.ClearCalls();
        const std::string url = std::string("http://shop.example/find?") + c.query;
        EXPECT_EQ(Get(url).result, KXSM_RESULT_PASS);
        const auto scans = Scans();
        ASSERT_EQ(scans.size(), c.data.empty() ? 0u : 1u);
        if (c.data.empty()) continue;
        EXPECT_EQ(scans[0].args, (std::vector<uint64_t>{kPrivacy, 0, 3, 1, c.data.size(),
                                                        url.size() + 1}));
        EXPECT_EQ(Bytes(scans[0].data), c.data);
        EXPECT_EQ(Bytes(scans[0].extra), url + '\0');
    }
    EXPECT_EQ(CountTraced("Privacy Protection (GET): a=1&b=hello+world"), 1u);
    EXPECT_EQ(CountTraced("Privacy Protection: Data size is zero"), 1u);
    EXPECT_EQ(CountTraced("Privacy Protection: result=PASS"), 8u);
    ExpectNothingHeld();

    // No query, nothing to scan.
    host_.ClearCalls();
    EXPECT_EQ(Get("http://shop.example/find").result, KXSM_RESULT_PASS);
    EXPECT_TRUE(Scans().empty());
}

TEST_F(PrivacyTest, TheLongestQueryIsScannedWhole) {
    Start();
    const std::string head = "http://shop.example/?v=";
    const std::string url = head + std::string(KXSM_URL_CHARS - 1 - head.size(), 'x');
    ASSERT_EQ(url.size(), 2084u);
    EXPECT_EQ(Scan(GetMessage("/"), url, kFirstScan).result, KXSM_RESULT_PASS);
    const auto scans = Scans();
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(Bytes(scans[0].data), "v\n" + url.substr(head.size()));
}

// Every body is scanned: a form body is decoded as a whole ("+" first, then
// the escapes), the others (JSON and any other type too) go as they are.
TEST_F(PrivacyTest, APostBodyIsScannedByItsContentType) {
    Start();
    struct Case {
        const char* type;
        std::string body;
        std::string data;  // empty: not scanned
        const char* trace;
    };
    const Case cases[] = {
        {"application/x-www-form-urlencoded; charset=UTF-8", "a=x+y%21&b=%2B%4", "a=x y!&b=+%4",
         "Content-Type: application/x-www-form-urlencoded; charset=UTF-8"},
        {"Application/X-WWW-Form-Urlencoded", "card=4111+1111", "card=4111 1111",
         "Content-Type: Application/X-WWW-Form-Urlencoded"},
        {"multipart/form-data; boundary=zz", "--zz\r\nx+%41\r\n--zz--", "--zz\r\nx+%41\r\n--zz--",
         "Content-Type: multipart/form-data; boundary=zz"},
        {"TEXT/plain", "a+%41", "a+%41", "Content-Type: TEXT/plain"},
        {"", std::string("raw\0+%41", 8), std::string("raw\0+%41", 8),
         "Content-Type not specified"},
        {"application/json", "{\"card\":\"4111+%41\"}", "{\"card\":\"4111+%41\"}",
         "Privacy Protection (POST): Content-Type not targeted, scanned as bytes"},
        {"textual/x", "abc", "abc",
         "Privacy Protection (POST): Content-Type not targeted, scanned as bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        host_.ClearCalls();
        EXPECT_EQ(Post(c.type, c.body).result, KXSM_RESULT_PASS);
        EXPECT_GE(CountTraced(c.trace), 1u);
        const auto scans = Scans();
        ASSERT_EQ(scans.size(), c.data.empty() ? 0u : 1u);
        if (c.data.empty()) continue;
        EXPECT_EQ(Bytes(scans[0].data), c.data);
        EXPECT_EQ(scans[0].args.at(5), kPostUrl.size() + 1);
        EXPECT_EQ(Bytes(scans[0].extra), kPostUrl + '\0');
    }
    EXPECT_EQ(CountTraced("Privacy Protection (POST): size=16"), 1u);
    ExpectNothingHeld();
}

// The query and the body of every method go to the engine, whatever the
// Content-Type: a card number sent with PUT, PATCH or DELETE, or in a JSON
// or text body, is blocked like one in a POST form.
TEST_F(PrivacyTest, EveryMethodHasItsQueryAndBodyChecked) {
    Start();
    const std::string card = "4111 1111 1111 1111";
    struct Case {
        std::string method;
        std::string target;  // of the request line and the block
        std::string type;    // Content-Type, none when empty
        std::string body;    // none when empty
        std::string scanned;
    };
    const Case cases[] = {
        {"PUT", "/doc", "application/json", "{\"card\":\"" + card + "\"}",
         "{\"card\":\"" + card + "\"}"},
        {"POST", "/doc", "application/json", "{\"card\":\"" + card + "\"}",
         "{\"card\":\"" + card + "\"}"},
        {"PUT", "/doc", "text/plain", card, card},
        {"POST", "/doc", "text/plain", card, card},
        {"PATCH", "/doc", "application/x-www-form-urlencoded", "c=4111+1111%201111+1111", "c=" + card},
        {"DELETE", "/doc", "application/octet-stream", card, card},
        {"PUT", "/doc", "", card, card},
        // A query of any method, also beside a body.
        {"POST", "/find?c=4111+1111+1111+1111", "", "", "c\n" + card},
        {"HEAD", "/find?c=4111+1111+1111+1111", "", "", "c\n" + card},
        {"OPTIONS", "/find?c=4111+1111+1111+1111", "", "", "c\n" + card},
        {"PUT", "/find?c=4111+1111+1111+1111", "text/plain", "harmless", "c\n" + card},
        // A card number as a query name, and one past a NUL byte of a form.
        {"GET", "/find?4111+1111+1111+1111=1", "", "", card + "\n1"},
        {"POST", "/doc", "application/x-www-form-urlencoded",
         std::string("a=b\0&c=4111+1111%201111+1111", 28), std::string("a=b\0&c=", 7) + card},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.type);
        host_.ClearCalls();
        host_.QueueEngineVerdict(kPrivacy, Output(101, {{101, u"Credit card", 1}}));
        const std::string url = "http://shop.example" + c.target;
        std::string message = c.method + " " + url + " HTTP/1.1\r\nHost: shop.example\r\n";
        if (!c.type.empty()) message += "Content-Type: " + c.type + "\r\n";
        if (!c.body.empty()) message += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
        message += "\r\n" + c.body;
        const Outcome out =
            Scan(message, url, KXSM_CB_1ST_SCAN | (c.body.empty() ? KXSM_CB_BODY_NOT_EXIST : 0));
        EXPECT_EQ(out.result, KXSM_RESULT_BLOCKED);
        EXPECT_NE(out.message.find(kPageMark), std::string::npos);
        const auto scans = Scans();
        ASSERT_EQ(scans.size(), 1u);
        EXPECT_EQ(Bytes(scans[0].data), c.scanned);
        EXPECT_EQ(host_.CountCalls("writelog"), 1u);
        ExpectNothingHeld();
    }
}

// A body still to come is asked for when the request is a POST or its
// header frames one; the second scan checks it whatever the method.
TEST_F(PrivacyTest, ABodyStillToComeIsAskedForWhenTheHeaderFramesOne) {
    Start();
    struct Case {
        std::string head;
        bool asked;
    };
    const Case cases[] = {
        {"PUT /up HTTP/1.1\r\nContent-Length: 19\r\n\r\n", true},
        {"PATCH /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true},
        {"DELETE /up HTTP/1.1\r\nContent-Length: x\r\n\r\n", true},
        {"POST /up HTTP/1.1\r\n\r\n", true},
        {"PUT /up HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false},
        {"GET /up HTTP/1.1\r\n\r\n", false},
        {"DELETE /up HTTP/1.1\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        host_.ClearCalls();
        const Outcome first = Scan(c.head, kPostUrl, KXSM_CB_1ST_SCAN);
        EXPECT_EQ(first.result, KXSM_RESULT_PASS);
        EXPECT_EQ((first.flags & KXSM_CB_BODY_REQUIRED) != 0, c.asked);
        EXPECT_EQ((first.flags & KXSM_CB_NO_2ND_SCAN) != 0, !c.asked);
        EXPECT_TRUE(Scans().empty());
        if (!c.asked) continue;
        host_.QueueEngineVerdict(kPrivacy, Output(101, {{101, u"Credit card", 1}}));
        const Outcome second = Scan(c.head + "4111 1111 1111 1111", kPostUrl, KXSM_CB_2ND_SCAN);
        EXPECT_EQ(second.result, KXSM_RESULT_BLOCKED);
        ASSERT_EQ(Scans().size(), 1u);
        EXPECT_EQ(Bytes(Scans()[0].data), "4111 1111 1111 1111");
    }
    ExpectNothingHeld();
}

// The content block's URL field holds 2084 characters; the request line
// holds the whole target, and the whole query is checked from it.
TEST_F(PrivacyTest, AQueryLongerThanTheBlockUrlIsCheckedToItsEnd) {
    Start();
    const std::string url =
        "http://shop.example/find?pad=" + std::string(2100, 'x') + "&c=4111+1111+1111+1111";
    host_.QueueEngineVerdict(kPrivacy, Output(101, {{101, u"Credit card", 1}}));
    const Outcome out = Scan(GetMessage(url), url, kFirstScan);
    EXPECT_EQ(out.result, KXSM_RESULT_BLOCKED);
    const auto scans = Scans();
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(Bytes(scans[0].data), "pad\n" + std::string(2100, 'x') + "\nc\n4111 1111 1111 1111");
    // The engine and the records get the URL as the block holds it.
    EXPECT_EQ(Bytes(scans[0].extra), url.substr(0, KXSM_URL_CHARS - 1) + '\0');
    const auto logs = host_.CallsNamed("writelog");
    ASSERT_EQ(logs.size(), 1u);
    const std::string cut = url.substr(0, KXSM_URL_CHARS - 1);
    EXPECT_EQ(logs[0].text,
              u"Credit card|101|" + U16(cut.substr(0, 255) + "..." + cut.substr(cut.size() - 254)) +
                  u"|");
    ExpectNothingHeld();
}

// Two Content-Type lines: the origin may read the body as the other type,
// so the request is not passed.
TEST_F(PrivacyTest, ABodyWithTwoContentTypesIsNotPassed) {
    Start();
    const std::string body = "c=4111%201111%201111%201111";
    const std::string message =
        "POST /form HTTP/1.1\r\nContent-Type: application/json\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(Scan(message, kPostUrl, KXSM_CB_1ST_SCAN).result, KXSM_RESULT_FAILED);
    EXPECT_TRUE(Scans().empty());
    EXPECT_EQ(CountTraced("Privacy Protection (POST): More than one Content-Type, not passed"), 1u);
    ExpectNothingHeld();
}

// The deflate forms from a gzip member of zlib's (10-byte header, no
// name): the bare stream, or the stream in a zlib wrapper.
std::string RawDeflate(const std::string& data) {
    const std::string gz = GzipBytes(data);
    return gz.substr(10, gz.size() - 18);
}

std::string ZlibDeflate(const std::string& data) {
    const uLong adler =
        adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uInt>(data.size()));
    std::string out = "\x78\x9C" + RawDeflate(data);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((adler >> shift) & 0xFF));
    return out;
}

// A body the origin reads with its content codings undone is scanned so;
// one whose codings cannot be undone (unknown, corrupt, cut, decoding past
// 64 MiB) is not passed, and the engine never sees it.
TEST_F(PrivacyTest, AnEncodedBodyIsScannedDecodedOrNotPassed) {
    Start();
    const std::string form = "card=4111+1111+1111+1111";
    const std::string scanned = "card=4111 1111 1111 1111";
    const std::string gz = GzipBytes(form);
    std::string corrupt = gz;
    corrupt[corrupt.size() / 2] ^= 0x55;
    // Eight layers are undone; a ninth is more than any client applies.
    std::string eight = form;
    for (int i = 0; i < 8; ++i) eight = GzipBytes(eight);
    std::string list = "gzip";
    for (int i = 1; i < 8; ++i) list += ",gzip";
    struct Case {
        const char* what;
        std::vector<std::string> encodings;  // one header line each
        std::string body;
        bool decoded;
    };
    const Case cases[] = {
        {"gzip", {"gzip"}, gz, true},
        {"x-gzip", {"X-Gzip"}, gz, true},
        {"gzip twice", {"gzip, gzip"}, GzipBytes(gz), true},
        {"gzip on two lines", {"gzip", "gzip"}, GzipBytes(gz), true},
        {"two members", {"gzip"}, GzipBytes("card=4111+1111") + GzipBytes("+1111+1111"), true},
        {"deflate, zlib wrapper", {"deflate"}, ZlibDeflate(form), true},
        {"deflate, bare", {"deflate"}, RawDeflate(form), true},
        {"gzip after deflate", {"deflate , gzip, identity"}, GzipBytes(ZlibDeflate(form)), true},
        {"identity", {"identity"}, form, true},
        {"eight layers", {list}, eight, true},
        {"nine layers", {list, "gzip"}, GzipBytes(eight), false},
        {"br", {"br"}, form, false},
        {"compress", {"compress"}, form, false},
        {"unknown beside gzip", {"gzip, zstd"}, gz, false},
        {"corrupt", {"gzip"}, corrupt, false},
        {"cut", {"gzip"}, gz.substr(0, gz.size() - 6), false},
        {"not gzip at all", {"gzip"}, form, false},
        {"once where twice is said", {"gzip, gzip"}, gz, false},
        {"trailing bytes", {"deflate"}, ZlibDeflate(form) + "x", false},
        {"bomb", {"gzip"}, GzipZeroBomb(65), false},
    };
    const auto refusals = [this] {
        const std::string log = Log();
        size_t n = 0;
        for (size_t at = 0; (at = log.find("not decoded (ret=", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host_.ClearCalls();
        const size_t refused_before = refusals();
        std::string message =
            "PUT /form HTTP/1.1\r\nHost: shop.example\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n";
        for (const std::string& e : c.encodings) message += "Content-Encoding: " + e + "\r\n";
        message += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
        if (c.decoded) host_.QueueEngineVerdict(kPrivacy, Output(101, {{101, u"Credit card", 1}}));
        const Outcome out = Scan(message, kPostUrl, KXSM_CB_1ST_SCAN);
        const auto scans = Scans();
        if (c.decoded) {
            EXPECT_EQ(out.result, KXSM_RESULT_BLOCKED);
            ASSERT_EQ(scans.size(), 1u);
            EXPECT_EQ(Bytes(scans[0].data), scanned);
        } else {
            EXPECT_EQ(out.result, KXSM_RESULT_FAILED);
            EXPECT_TRUE(scans.empty());
            EXPECT_EQ(refusals(), refused_before + 1);
        }
        ExpectNothingHeld();
    }
}

// A POST whose body is still to come asks for it; the second scan then
// checks it, and a second scan without a body has nothing to scan.
TEST_F(PrivacyTest, APostWithoutBodyIsCheckedOnTheSecondScan) {
    Start();
    const std::string head = "POST /form HTTP/1.1\r\nHost: shop.example\r\n\r\n";
    KxsmContentBlock* block =
        KxHost::BuildContentBlock(host_, KXSM_DIRECTION_REQUEST, head, kPostUrl, KXSM_CB_1ST_SCAN);
    ASSERT_NE(block, nullptr);
    KxsmDescriptor d = KxHost::MakeDescriptor(block);
    EXPECT_EQ(module_->Scan(handle_, &d), KXSM_RESULT_PASS);
    EXPECT_NE(d.block->flags & KXSM_CB_BODY_REQUIRED, 0u);
    KxHost::FreeContentBlock(host_, d.block);
    EXPECT_TRUE(Scans().empty());

    host_.QueueEngineVerdict(kPrivacy, Output(101, {{101, u"Card", 4}}));
    const Outcome second = Scan(PostMessage("", "pin=1234"), kPostUrl, KXSM_CB_2ND_SCAN);
    EXPECT_EQ(second.result, KXSM_RESULT_BLOCKED);
    EXPECT_NE(second.message.find(kPageMark), std::string::npos);

    host_.ClearCalls();
    EXPECT_EQ(Scan(head, kPostUrl, KXSM_CB_2ND_SCAN).result, KXSM_RESULT_PASS);
    EXPECT_EQ(CountTraced("Privacy Protection (POST): No message-body"), 1u);
    EXPECT_TRUE(Scans().empty());
    ExpectNothingHeld();
}

// Every found item is logged; items that may pass are not notified, the
// first item that must not leave is notified and the page goes in place.
TEST_F(PrivacyTest, VerdictsDecideTheRecordsAndThePage) {
    Start();
    struct Case {
        const char* label;
        EngineVerdict verdict;
        int32_t result;
        std::vector<std::u16string> logs;
        std::vector<std::pair<std::u16string, uint32_t>> notes;  // name, value
    };
    const std::u16string u = u"http://shop.example/find?card=4111";
    const Case cases[] = {
        {"nothing found", EngineVerdict{}, 0, {}, {}},
        {"three passing items",
         Output(0, {{0, u"Card", 1}, {0, u"Mail", 2}, {0, u"Phone", 3}}),
         0,
         {u"Card|0|" + u + u"|", u"Mail|0|" + u + u"|", u"Phone|0|" + u + u"|"},
         {}},
        {"unknown item result skipped", Output(0, {{0, u"Card", 1}, {7, u"Odd", 2}, {0, u"Mail", 3}}),
         0, {u"Card|0|" + u + u"|", u"Mail|0|" + u + u"|"}, {}},
        {"two blocked items", Output(101, {{101, u"Card", 11}, {101, u"Mail", 12}}), 2,
         {u"Card|101|" + u + u"|"}, {{u"Card", 11}}},
        {"blocked after a passed item", Output(101, {{0, u"Mail", 5}, {101, u"Card", 6}}), 2,
         {u"Card|101|" + u + u"|"}, {{u"Card", 6}}},
        {"block without a blocked item", Output(101, {{0, u"Mail", 5}}), 2, {}, {}},
        {"block without items", Output(101, {}), 2, {}, {}},
        {"passing without items", Output(0, {}), 0, {}, {}},
        {"unknown result", Output(5, {{101, u"Card", 1}}), -1, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        host_.ClearCalls();
        host_.QueueEngineVerdict(kPrivacy, c.verdict);
        const Outcome out = Get("http://shop.example/find?card=4111");
        EXPECT_EQ(out.result, c.result);
        if (c.result == KXSM_RESULT_BLOCKED) {
            EXPECT_EQ(out.message.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out.message;
            EXPECT_NE(out.message.find(kPageMark), std::string::npos);
        } else {
            EXPECT_EQ(out.message, GetMessage("http://shop.example/find?card=4111"));
        }
        const auto logs = host_.CallsNamed("writelog");
        ASSERT_EQ(logs.size(), c.logs.size());
        for (size_t i = 0; i < logs.size(); ++i) {
            EXPECT_EQ(logs[i].text, c.logs[i]);
            EXPECT_EQ(logs[i].args, (std::vector<uint64_t>{KXSM_PROTOCOL_ID, kPrivacy, 1, 0}));
        }
        const auto notes = host_.CallsNamed("notify");
        ASSERT_EQ(notes.size(), c.notes.size());
        for (size_t i = 0; i < notes.size(); ++i) {
            EXPECT_EQ(notes[i].args, (std::vector<uint64_t>{KXSM_PROTOCOL_ID, kPrivacy, 1, 2544}));
            const auto record = RecordOf<KxsmCommonNotifyRecord>(notes[i]);
            EXPECT_EQ(std::u16string(record.url), u);
            EXPECT_EQ(std::u16string(record.privacy_name), c.notes[i].first);
            EXPECT_EQ(record.privacy_value, c.notes[i].second);
            EXPECT_TRUE(AllZero(record.reserved0, sizeof(record.reserved0)));
            EXPECT_EQ(record.scan_type, 0u);
            EXPECT_TRUE(AllZero(record.virus_name, sizeof(record.virus_name)));
            EXPECT_TRUE(AllZero(record.actions, sizeof(record.actions)));
            EXPECT_TRUE(AllZero(record.host, sizeof(record.host)));
            EXPECT_TRUE(AllZero(record.dest_ip, sizeof(record.dest_ip)));
            EXPECT_TRUE(AllZero(record.reserved1, sizeof(record.reserved1)));
        }
        EXPECT_TRUE(host_.ReportedErrors().empty());
        ExpectNothingHeld();
    }
    EXPECT_EQ(CountTraced("Unknown dwItemResult: 7"), 1u);
    EXPECT_EQ(CountTraced("Unknown dwResult: 5"), 1u);
    EXPECT_EQ(CountTraced("Privacy Protection: result=FOUND"), 8u);
}

// The privacy page names the item that was kept back (the first blocked
// one, in UTF-8) and the URL it was going to, both escaped; placeholders of
// other pages stay as they are.
TEST_F(PrivacyTest, ThePageNamesTheItemAndWhereItWasGoing) {
    std::ofstream(module_->folder() + "own-privacy.html", std::ios::binary)
        << "<html><body>[%PrivacyItem%] to [%URL%] %DestIP%</body></html>";
    HostConfiguration config;
    std::memset(config.common.privacy_alert_page, 0, sizeof(config.common.privacy_alert_page));
    std::strcpy(config.common.privacy_alert_page, "own-privacy.html");
    Start(config);

    host_.QueueEngineVerdict(kPrivacy, Output(101, {{0, u"Mail", 1}, {101, u"Carte <b>\u00e9", 2}}));
    const std::string url = "http://shop.example/a<b>?q=%PrivacyItem%";
    std::string message = PostMessage("text/plain", "4111");
    message.replace(5, 5, url);  // the request line's target
    const Outcome out = Scan(message, url, KXSM_CB_1ST_SCAN);
    EXPECT_EQ(out.result, KXSM_RESULT_BLOCKED);
    const std::string page = "<html><body>[Carte&nbsp;&lt;b&gt;\xC3\xA9] to "
                             "[http://shop.example/a&lt;b&gt;?q=%PrivacyItem%] %DestIP%</body></html>";
    EXPECT_EQ(out.message, "HTTP/1.1 200 OK\r\nConnection: close\r\nCache-Control: no-cache\r\n"
                           "Expires: 0\r\nContent-Type: text/html\r\nContent-Length: " +
                               std::to_string(page.size()) + "\r\n\r\n" + page);
}

// Engine failures and unusable outputs fail the request and release the
// output; only an unusable output is reported to the host.
TEST_F(PrivacyTest, EngineFailuresFailTheRequestAndReleaseTheOutput) {
    Start();
    struct Case {
        const char* label;
        EngineVerdict verdict;
        const char* trace;
        bool reported;
    };
    EngineVerdict failed;
    failed.status = -4;
    EngineVerdict failed_with_output = Output(101, {{101, u"Card", 1}});
    failed_with_output.status = -6;
    EngineVerdict short_head;
    short_head.output = {0, 0, 0, 0, 0, 0, 0};
    EngineVerdict short_item = Output(0, {{0, u"Card", 1}});
    short_item.output.pop_back();
    EngineVerdict count_too_big = Output(0, {{0, u"Card", 1}});
    count_too_big.output[4] = 2;
    EngineVerdict null_data;
    null_data.null_data_size = 88;
    const char* invalid = "Privacy Protection: Engine returns invalid output";
    const Case cases[] = {
        {"status", failed, "Privacy Protection: Engine failed (ret=-4)", false},
        {"status with output", failed_with_output, "Privacy Protection: Engine failed (ret=-6)",
         false},
        {"7 bytes", short_head, invalid, true},
        {"item cut short", short_item, invalid, true},
        {"count beyond the items", count_too_big, invalid, true},
        {"null data of 88 bytes", null_data, invalid, true},
    };
    size_t invalid_seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        host_.ClearCalls();
        host_.QueueEngineVerdict(kPrivacy, c.verdict);
        const Outcome out = Post("", "4111");
        EXPECT_EQ(out.result, KXSM_RESULT_FAILED);
        EXPECT_EQ(out.message, PostMessage("", "4111"));
        EXPECT_EQ(CountTraced(c.trace), c.reported ? ++invalid_seen : 1u);
        EXPECT_EQ(host_.ReportedErrors(), c.reported ? std::vector<int32_t>{-1}
                                                     : std::vector<int32_t>{});
        EXPECT_EQ(host_.CountCalls("writelog"), 0u);
        EXPECT_EQ(host_.CountCalls("FreeEngineOutput"), 1u);
        ExpectNothingHeld();
    }
}

TEST_F(PrivacyTest, AFailingLogOrNotificationFailsTheRequest) {
    Start();
    struct Case {
        const char* slot;
        uint32_t result;
        const char* trace;
    };
    const Case cases[] = {
        {"writelog", 0, "Privacy Protection: writelog() failed (ret=6)"},
        {"writelog", 101, "Privacy Protection: writelog() failed (ret=6)"},
        {"notify", 101, "Privacy Protection: notify() failed (ret=6)"},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.slot) + " " + std::to_string(c.result));
        host_.ClearCalls();
        host_.SetReportStatus(c.slot, 6);
        host_.QueueEngineVerdict(kPrivacy, Output(c.result, {{c.result, u"Card", 1}}));
        const Outcome out = Post("", "4111");
        host_.SetReportStatus(c.slot, 0);
        EXPECT_EQ(out.result, KXSM_RESULT_FAILED);
        EXPECT_EQ(out.message, PostMessage("", "4111"));
        EXPECT_EQ(CountTraced("Privacy Protection: LogAndNotifyPrivacyItem() failed (ret=6)"),
                  ++seen);
        EXPECT_GE(CountTraced(c.trace), 1u);
        EXPECT_TRUE(host_.ReportedErrors().empty());
        ExpectNothingHeld();
    }
}

// A body in a file that cannot be read fails the check with the copy's
// status, reported to the host.
TEST_F(PrivacyTest, AnUnreadableBodyFileFailsTheRequest) {
    Start();
    KxsmContentBlock* block = KxHost::BuildContentBlock(
        host_, KXSM_DIRECTION_REQUEST, PostMessage("", "4111"), kPostUrl, KXSM_CB_1ST_SCAN);
    ASSERT_NE(block, nullptr);
    KxsmPayload* body = block->payloads;
    while (body->next != nullptr) body = body->next;
    ASSERT_EQ(body->type, KXSM_PAYLOAD_BODY);
    const std::string path = logs_.str() + "missing-body";
    host_.FreeBlock(body->data);
    body->data = host_.AllocBlock(static_cast<uint32_t>(path.size() + 1));
    ASSERT_NE(body->data, nullptr);
    std::memcpy(body->data, path.c_str(), path.size() + 1);
    body->storage = KXSM_STORAGE_FILE;
    body->size = 0;

    KxsmDescriptor d = KxHost::MakeDescriptor(block);
    EXPECT_EQ(module_->Scan(handle_, &d), KXSM_RESULT_FAILED);
    KxHost::FreeContentBlock(host_, d.block);
    EXPECT_EQ(CountTraced("Privacy Protection (POST): Failed to copy the body"), 1u);
    EXPECT_EQ(host_.ReportedErrors(), std::vector<int32_t>{KXSM_E_FILE_IO});
    EXPECT_TRUE(Scans().empty());
    ExpectNothingHeld();
}

// The details, read from a context of this process: 0 passed, 2 blocked
// (with the blocked item's name only under the details flag), -1 failed;
// the event record points at them only when the check decided.
TEST(PrivacyDetails, FollowTheVerdictAndTheDetailsFlag) {
    InProcessManager m(kPrivacy);
    ASSERT_TRUE(m.ok());
    KxHost::TestHost& host = m.host;

    EngineVerdict failed;
    failed.status = -1;
    struct Case {
        const char* label;
        EngineVerdict verdict;
        uint32_t flags;
        int32_t result;
        const char16_t* name;  // null: no copy
    };
    const Case cases[] = {
        {"passed with flag", Output(0, {{0, u"Card", 2}}), KXSM_CB_EVENT_SHARING, 0, nullptr},
        {"blocked with flag", Output(101, {{0, u"Mail", 1}, {101, u"Card", 2}}),
         KXSM_CB_EVENT_SHARING, 2, u"Card"},
        {"blocked without flag", Output(101, {{101, u"Card", 2}}), 0, 2, nullptr},
        {"engine failure", failed, KXSM_CB_EVENT_SHARING, -1, nullptr},
        {"unknown result", Output(9, {}), KXSM_CB_EVENT_SHARING, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        host.QueueEngineVerdict(kPrivacy, c.verdict);
        EXPECT_EQ(m.ScanRequest(GetMessage("/find?card=4111"), "http://shop.example/find?card=4111",
                                kFirstScan | c.flags),
                  c.result);

        // The pass runs first, before any decision has set the pointer.
        const KxsmEventRecord& record = m.context().event_record();
        if (c.result == 0) {
            EXPECT_EQ(record.privacy, nullptr);
            continue;
        }
        ASSERT_NE(record.privacy, nullptr);
        EXPECT_NE(record.detail_flags & CPrivacyProtection::kDetailFlag, 0u);
        EXPECT_EQ(record.privacy->value, c.result);
        if (c.name == nullptr) {
            EXPECT_EQ(record.privacy->item_name, nullptr);
        } else {
            ASSERT_NE(record.privacy->item_name, nullptr);
            EXPECT_EQ(std::u16string(record.privacy->item_name), c.name);
        }
    }
}

// ---- the records, built in this process ------------------------------

namespace {

class PrivacyRecords : public RecordTest {};

TEST_F(PrivacyRecords, OutputShape) {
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
        EXPECT_EQ(IsPrivacyShape(output), c.valid) << c.count << "/" << c.size;
    }
    table_->FreeEngineContext(engine);
}

KxsmPrivacyItem PrivacyItem(uint32_t result, const std::u16string& name, uint32_t value) {
    KxsmPrivacyItem item{};
    item.result = result;
    std::copy(name.begin(), name.begin() + std::min<size_t>(name.size(), 36), item.name);
    item.value = value;
    return item;
}

TEST_F(PrivacyRecords, Items) {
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

TEST_F(PrivacyRecords, HostFailuresAnswerTheHostStatus) {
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

}  // namespace
