// Virus scanning of downloads and web-mail attachments through the loaded
// module, against the test host's scripted virus engine: targets, action
// modes, plain and gzip bodies, cleaning, size limits, partial downloads
// and the infected-URL list, records, and every failure without leaks or
// temporary files left behind.
#include <cstdio>
#include <fstream>
#include <map>
#include <tuple>
#include <utility>
#include <iterator>
#include <string>
#include <vector>

#include "Compression.h"
#include "FeatureFixture.h"
#include "HttpScanContext.h"
#include "InProcessManager.h"
#include "TempFolder.h"
#include "kxsm/KxsmRecords.h"

namespace {

using KxHost::EngineVerdict;
using KxHost::HostConfiguration;
using KxHost::VirusEngineScript;

using namespace CbFlags;

const std::string kUrl = "http://dl.test/files/setup.exe";
const std::string kRequest = "GET /files/setup.exe HTTP/1.1\r\nHost: dl.test\r\n\r\n";

// The standard antivirus test string, put together here so that no file
// holds it whole.
std::string Marker() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS" +
           "-TEST-FILE!$H+H*";
}

std::string Head(size_t length, const std::string& extra = {}) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + extra +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// gzip of `plain` through the module's own coder, in `folder`.
std::string Gzip(const std::string& plain, const std::string& folder) {
    const std::string source = NativePath(folder + "/plain.bin");
    { std::ofstream(source, std::ios::binary) << plain; }
    CCompression coder(folder);
    coder.SetFile(source);
    std::string packed;
    EXPECT_EQ(coder.GetCompressedFile(kCompressGzip, packed), 0);
    std::string bytes = ReadAll(packed);
    std::remove(packed.c_str());
    std::remove(source.c_str());
    return bytes;
}

std::string Gunzip(const std::string& bytes, const std::string& folder) {
    const std::string source = NativePath(folder + "/packed.gz");
    { std::ofstream(source, std::ios::binary) << bytes; }
    CCompression coder(folder);
    coder.SetFile(source);
    std::string plain_path;
    EXPECT_EQ(coder.GetUncompressedFile(kCompressGzip, plain_path, UINT64_MAX), 0);
    std::string plain = ReadAll(plain_path);
    std::remove(plain_path.c_str());
    std::remove(source.c_str());
    return plain;
}

std::string BodyOf(const std::string& message) {
    const size_t end = message.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : message.substr(end + 4);
}

struct Settings {
    uint32_t file_mode = 1;
    uint32_t file_limit_kb = 1;
    const char* types = "*";
    bool web_mail = false;
    uint32_t web_mail_limit_kb = 1;
    uint32_t web_mail_a = 3;  // action mode record: 3 gives change, 4/4 decide
    uint32_t web_mail_b = 0;
    bool file_scan = true;
};

class VirusScanTest : public FeatureTest {
protected:
    void Start(const Settings& s = {}) {
        host_.SetTempFolder(temp_.str());
        HostConfiguration config;
        config.file_scan_on = s.file_scan ? 1 : 0;
        config.file_scan.action_mode = s.file_mode;
        config.file_scan.size_limit_kb = s.file_limit_kb;
        config.file_scan.change_size_limit_kb = 1;
        std::snprintf(config.file_scan.target_types, sizeof(config.file_scan.target_types), "%s",
                      s.types);
        config.web_mail_on = s.web_mail ? 1 : 0;
        config.web_mail = KxsmWebMailConfig{0, s.web_mail_limit_kb, 1};
        config.web_mail_virus.values[0] = s.web_mail_a;
        config.web_mail_virus.values[9] = s.web_mail_b;
        host_.ServeConfiguration(config);
        Init();
        h_ = Create(KXSM_FEATURE_VIRUS_SCAN);
        ASSERT_NE(h_, 0u);
        VirusEngineScript engine;
        engine.marker = Marker();
        host_.SetVirusEngine(engine);
    }
    void Engine(VirusEngineScript script) {
        if (script.marker.empty()) script.marker = Marker();
        host_.SetVirusEngine(std::move(script));
    }

    Outcome Request(const std::string& url = kUrl, const std::string& extra = {}) {
        const std::string path = url.substr(url.find('/', 7));
        return ScanBlock(h_, KXSM_DIRECTION_REQUEST,
                         "GET " + path + " HTTP/1.1\r\nHost: dl.test\r\n" + extra + "\r\n", url,
                         kFirst | kNoBody);
    }
    // Request, response header, then the whole body at the second scan.
    Outcome Download(const std::string& head, const std::string& body, uint32_t flags = 0,
                     const std::string& url = kUrl) {
        Request(url);
        const Outcome first = ScanBlock(h_, KXSM_DIRECTION_RESPONSE, head, url, kFirst | flags);
        EXPECT_EQ(first.result, 0);
        EXPECT_TRUE(first.flags & kBodyRequired);
        return ScanBlock(h_, KXSM_DIRECTION_RESPONSE, head + body, url, kSecond | flags);
    }

    // One block scanned with the n-th allocation of the scan failing: the
    // result, and true when the scan made fewer than n allocations. The
    // block handed back is freed.
    std::pair<int32_t, bool> ScanFailingAlloc(uint32_t direction, const std::string& message,
                                              const std::string& url, uint32_t flags, uint64_t n) {
        KxsmContentBlock* block = KxHost::BuildContentBlock(host_, direction, message, url, flags);
        EXPECT_NE(block, nullptr);
        if (block == nullptr) return {0, true};
        const uint64_t base = host_.AllocCalls();
        host_.FailAllocAt(n);
        KxsmDescriptor d = KxHost::MakeDescriptor(block);
        const int32_t r = module_->Scan(h_, &d);
        const bool passed = host_.AllocCalls() - base < n;
        host_.FailAllocAt(0);
        if (d.block != nullptr) KxHost::FreeContentBlock(host_, d.block);
        return {r, passed};
    }

    // A new module over the same host, for one case of a table.
    void Fresh() {
        TearDown();
        initialized_ = false;
        SetUp();
        host_.ClearCalls();
        h_ = 0;
    }

    // Nothing held, no file left once the host freed what it got back.
    void ExpectClean() {
        ExpectNothingHeld();
        // Every trace format matched its arguments.
        EXPECT_EQ(Log().find("(debug log error)"), std::string::npos);
        EXPECT_TRUE(host_.TempFiles().empty()) << host_.TempFiles().front();
    }

    TempFolder temp_;
    TempFolder work_;
    uint64_t h_ = 0;
};

}  // namespace

TEST_F(VirusScanTest, ACleanDownloadPassesUntouched) {
    Start();
    const std::string body = "just an ordinary installer";
    const std::string head = Head(body.size());
    const Outcome out = Download(head, body);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.message, head + body);
    ASSERT_EQ(host_.ScannedFileContents().size(), 1u);
    EXPECT_EQ(host_.ScannedFileContents()[0], body);
    // Change mode needs no optional data.
    const auto scans = EngineScansOf(KXSM_FEATURE_VIRUS_SCAN);
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].args.at(5), 0u);
    EXPECT_EQ(host_.CountCalls("notifyEx"), 0u);
    EXPECT_EQ(CountTraced("HTTP File Scan: No virus"), 1u);
    ExpectClean();
}

TEST_F(VirusScanTest, InfectedDownloadsAreBlockedOrResetPerActionModeWithOrWithoutDetails) {
    const struct {
        const char* label;
        uint32_t mode;
        bool gzip;
        uint32_t flags;
        int32_t result;
    } cases[] = {
        {"change, plain", 1, false, 0, 2},
        {"change, plain, details", 1, false, kSharing, 2},
        {"change, gzip", 1, true, 0, 2},
        {"reset, plain", 2, false, 0, 102},
        {"reset, gzip, details", 2, true, kSharing, 102},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Start(Settings{c.mode});
        const std::string plain = "MZ header " + Marker() + " trailer";
        const std::string body = c.gzip ? Gzip(plain, work_.str()) : plain;
        const std::string head =
            Head(body.size(), c.gzip ? "Content-Encoding: gzip\r\n" : std::string());
        const Outcome out = Download(head, body, c.flags);
        // The host learns the decision whether or not it asked for details.
        EXPECT_EQ(out.result, c.result);
        ASSERT_EQ(host_.ScannedFileContents().size(), 1u);
        EXPECT_EQ(host_.ScannedFileContents()[0], plain);
        if (c.result == 2) {
            EXPECT_EQ(out.message.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << out.message;
            EXPECT_EQ(out.message.find(Marker()), std::string::npos);
        } else {
            // Reset mode told the engine so.
            const auto scans = EngineScansOf(KXSM_FEATURE_VIRUS_SCAN);
            ASSERT_EQ(scans.back().extra.size(), sizeof(KxsmVirusOptionalData));
        }
        // One log record and one file-download notification.
        const auto logs = host_.CallsNamed("writelogEx");
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].args.at(2), 1u);  // kind: file
        EXPECT_EQ(logs[0].text.substr(0, 12), u"Test.Marker|");
        const auto notes = host_.CallsNamed("notifyEx");
        ASSERT_EQ(notes.size(), 1u);
        const auto record = RecordOf<KxsmFileVirusNotifyRecord>(notes[0]);
        EXPECT_EQ(Field(record.url, KXSM_RECORD_URL_CHARS), U16(kUrl));
        EXPECT_EQ(Field(record.virus_name, KXSM_VIRUS_NAME_CHARS), u"Test.Marker");
        EXPECT_EQ(record.info[0], 7u);
        // Action words only in change mode.
        EXPECT_EQ(record.actions[0], c.mode == 1 ? 2u : 0u);
        ExpectClean();
        Fresh();
    }
}

TEST_F(VirusScanTest, ACleanedBodyTakesThePlaceOfTheInfectedOneReEncodedWhenGzip) {
    for (const bool gzip : {false, true}) {
        SCOPED_TRACE(gzip ? "gzip" : "plain");
        Start();
        VirusEngineScript script;
        script.clean = true;
        script.cleaned = "cleaned installer, somewhat shorter";
        Engine(script);
        const std::string plain = "MZ " + Marker() + " and a lot more padding to be cut away";
        const std::string body = gzip ? Gzip(plain, work_.str()) : plain;
        const std::string head = Head(body.size(), gzip ? "Content-Encoding: gzip\r\n" : "");
        const Outcome out = Download(head, body);
        EXPECT_EQ(out.result, 1);
        const std::string got = BodyOf(out.message);
        EXPECT_EQ(gzip ? Gunzip(got, work_.str()) : got, script.cleaned);
        EXPECT_NE(out.message.find("Content-Length: " + std::to_string(got.size()) + "\r\n"),
                  std::string::npos)
            << out.message;
        EXPECT_EQ(out.message.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
                  std::string::npos);
        ExpectClean();
        Fresh();
    }
}

TEST_F(VirusScanTest, BodiesOverTheSizeLimitPassUnscanned) {
    Start(Settings{2, 1});  // 1 KB, reset mode
    // Exactly the limit is scanned.
    std::string body = Marker() + std::string(1024 - Marker().size(), 'a');
    EXPECT_EQ(Download(Head(body.size()), body).result, 102);
    ExpectClean();

    // The announced length over the limit is no file-scan target at all.
    body += "b";
    host_.ClearCalls();
    Request("http://dl.test/other.exe");
    const Outcome first =
        ScanBlock(h_, KXSM_DIRECTION_RESPONSE, Head(body.size()), "http://dl.test/other.exe", kFirst);
    EXPECT_EQ(first.result, 0);
    EXPECT_FALSE(first.flags & kBodyRequired);

    // A chunked body over the limit is a target but passes unscanned.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    EXPECT_EQ(Download(chunked, body, 0, "http://dl.test/big.exe").result, 0);
    EXPECT_EQ(CountTraced("HTTP File Scan: Size limit exceeded (size=1025)"), 1u);

    // A gzip body small on the wire that inflates past the limit.
    const std::string packed = Gzip(Marker() + std::string(4096, 'z'), work_.str());
    ASSERT_LT(packed.size(), 1024u);
    const Outcome out = Download(Head(packed.size(), "Content-Encoding: gzip\r\n"), packed, 0,
                                 "http://dl.test/bomb.exe");
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(BodyOf(out.message), packed);
    EXPECT_EQ(CountTraced("HTTP File Scan: Size limit exceeded (size=1025)"), 2u);
    EXPECT_EQ(EngineScansOf(KXSM_FEATURE_VIRUS_SCAN).size(), 0u);
    ExpectClean();
}

TEST_F(VirusScanTest, RangeRequestsForAUrlStoppedInResetModeAreRefused) {
    Start(Settings{2});
    const std::string body = Marker();
    EXPECT_EQ(Download(Head(body.size()), body).result, 102);
    ExpectClean();

    const struct {
        const char* label;
        std::string url;
        std::string extra;
        int32_t result;
    } cases[] = {
        {"range of the stopped URL", kUrl, "Range: bytes=100-\r\n", 2},
        {"range of another URL", "http://dl.test/files/other.exe", "Range: bytes=100-\r\n", 0},
        {"whole request of the stopped URL", kUrl, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome out = Request(c.url, c.extra);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.message.rfind("HTTP/1.1 403 Forbidden\r\n", 0) == 0, c.result == 2);
    }
    EXPECT_EQ(CountTraced("CHttpScanContext::DoHttpFileScan: Partial Download - URL: " + kUrl +
                          " found in lookup table, block URL."),
              1u);
    EXPECT_EQ(CountTraced("CHttpScanContext::DoHttpFileScan: Partial Download - URL: "
                          "http://dl.test/files/other.exe not-found in lookup table, allow URL."),
              1u);
    ExpectClean();
}

TEST_F(VirusScanTest, WebMailAttachmentsAreFoundAndScannedBeforeTheFileScan) {
    Start(Settings{.web_mail = true});
    const struct {
        const char* label;
        std::string url;
        std::string headers;
        bool web_mail;
    } cases[] = {
        {"HMServer", "http://mail.test/get", "Content-Disposition: Attachment; f=a\r\nHMServer: x\r\n", true},
        {"no disposition", "http://mail.test/get", "HMServer: x\r\n", false},
        {"AOL server", "http://mail.test/get", "Content-Disposition: inline\r\nServer: AOLserver/4\r\n", true},
        {"AOL host", "http://webmail.MAIL.AOL.test/x", "Content-Disposition: inline\r\n", true},
        {"path with query", "http://m.test/ya/download?x=1", "Content-Disposition: inline\r\n", true},
        {"query before a slash", "http://m.test/x?/ya/download", "Content-Disposition: inline\r\n", true},
        {"path in the query only", "http://m.test/?a=/ya/download", "Content-Disposition: inline\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        host_.ClearCalls();
        const std::string body = "attached " + Marker();
        const std::string head = Head(body.size(), c.headers);
        const Outcome out = Download(head, body, 0, c.url);
        // Both scans block; the web-mail one notifies through notify.
        EXPECT_EQ(out.result, 2);
        EXPECT_EQ(host_.CountCalls("notify"), c.web_mail ? 1u : 0u);
        EXPECT_EQ(host_.CountCalls("notifyEx"), c.web_mail ? 0u : 1u);
        // Web mail makes an engine context per scan.
        EXPECT_EQ(host_.CountCalls("CreateEngineContext"), c.web_mail ? 1u : 0u);
        if (c.web_mail) {
            const auto record = RecordOf<KxsmCommonNotifyRecord>(host_.CallsNamed("notify")[0]);
            EXPECT_EQ(Field(record.virus_name, KXSM_VIRUS_NAME_CHARS), u"Test.Marker");
            EXPECT_EQ(host_.CallsNamed("writelogEx").at(0).args.at(2), 0u);
        }
        ExpectClean();
    }
}

TEST_F(VirusScanTest, TheTypeIdentificationPassDecidesWhetherTheBodyIsScanned) {
    Start(Settings{.types = "7,9"});
    for (const int32_t type : {7, 3, 0}) {
        SCOPED_TRACE(type);
        host_.ClearCalls();
        host_.SetIdentifiedType(type);
        const std::string body = "MZ " + Marker();
        const std::string head = Head(body.size());
        Request();
        const Outcome first = ScanBlock(h_, KXSM_DIRECTION_RESPONSE, head, kUrl, kFirst);
        EXPECT_TRUE(first.flags & kIdentify);
        EXPECT_FALSE(first.flags & kBodyRequired);
        const Outcome identify =
            ScanBlock(h_, KXSM_DIRECTION_RESPONSE, head + "MZ", kUrl, first.flags & ~kFirst);
        EXPECT_FALSE(identify.flags & kIdentify);
        EXPECT_EQ((identify.flags & kBodyRequired) != 0, type == 7);
        // Change mode decided for a target; the others keep what the first scan set.
        EXPECT_EQ((identify.flags & kResetMode) != 0, type != 7);
        const Outcome second = ScanBlock(h_, KXSM_DIRECTION_RESPONSE, head + body, kUrl, kSecond);
        EXPECT_EQ(second.result, type == 7 ? 2 : 0);
        EXPECT_EQ(host_.ScannedFileContents().size(), type == 7 ? 1u : 0u);
        ExpectClean();
    }
}

TEST_F(VirusScanTest, EngineFailuresGiveAStatusAndHoldNothing) {
    const struct {
        const char* label;
        uint32_t mode;
        EngineVerdict verdict;
        int32_t result;
        const char* trace;
        std::vector<int32_t> reported;
    } cases[] = {
        {"engine fails, change", 1, EngineVerdict{-5, {}, 0}, 2,
         "HTTP File Scan: Engine failed (ret=-5)", {}},
        {"engine fails, reset", 2, EngineVerdict{-5, {}, 0}, 102,
         "HTTP File Scan: Engine failed (ret=-5)", {}},
        {"null output with a size", 1, EngineVerdict{0, {}, 72}, 2,
         "HTTP File Scan: Engine returns invalid output (1)", {-1}},
        {"short output", 1, EngineVerdict{0, std::vector<uint8_t>(8, 0), 0}, 2,
         "HTTP File Scan: Engine returns invalid output (1)", {-1}},
        {"items missing", 1,
         [] {
             KxsmVirusOutput o{};
             o.result = 2;
             o.item_count = 3;
             const auto* p = reinterpret_cast<const uint8_t*>(&o);
             return EngineVerdict{0, std::vector<uint8_t>(p, p + sizeof(o)), 0};
         }(),
         2, "HTTP File Scan: Engine returns invalid output (2)", {-1}},
    };
    std::map<std::string, size_t> traced;
    size_t errors = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Start(Settings{c.mode});
        host_.QueueEngineVerdict(KXSM_FEATURE_VIRUS_SCAN, c.verdict);
        const std::string body = "anything at all";
        const Outcome out = Download(Head(body.size()), body);
        EXPECT_EQ(out.result, c.result);
        // The trace log outlives the module: count what this case added.
        EXPECT_EQ(CountTraced(c.trace), ++traced[c.trace]);
        EXPECT_EQ(CountTraced("HTTP File Scan: Engine returned KXPX_SCAN_RESULT_ERROR"), ++errors);
        EXPECT_EQ(host_.ReportedErrors(), c.reported);
        ExpectClean();
        Fresh();
    }

    // Records that cannot be written fail the reporting; the download is
    // still stopped.
    for (const char* slot : {"writelogEx", "notifyEx"}) {
        SCOPED_TRACE(slot);
        Start();
        host_.SetReportStatus(slot, -9);
        const std::string body = Marker();
        EXPECT_EQ(Download(Head(body.size()), body).result, 2);
        host_.SetReportStatus(slot, 0);
        EXPECT_EQ(host_.ReportedErrors(), std::vector<int32_t>{-1});
        ExpectClean();
        Fresh();
    }

    // Web mail without an engine context fails.
    Start(Settings{.web_mail = true});
    host_.FailEngineContext(KXSM_FEATURE_VIRUS_SCAN, true);
    const std::string body = Marker();
    const std::string head = Head(body.size(), "Content-Disposition: inline\r\nHMServer: x\r\n");
    EXPECT_EQ(Download(head, body).result, -1);
    EXPECT_EQ(CountTraced("WebMail Scan: Faild to create scan context"), 1u);
    host_.FailEngineContext(KXSM_FEATURE_VIRUS_SCAN, false);
    ExpectClean();
}

TEST_F(VirusScanTest, AllocationFailuresOnEveryPathGiveAStatusAndLeaveNothing) {
    for (const bool gzip : {false, true}) {
        for (const uint32_t mode : {1u, 2u}) {
            for (const bool clean : {false, true}) {
                SCOPED_TRACE(std::string(gzip ? "gzip" : "plain") + " mode " +
                             std::to_string(mode) + (clean ? " cleaned" : " infected"));
                Start(Settings{mode});
                VirusEngineScript script;
                script.clean = clean;
                script.cleaned = "clean now";
                Engine(script);
                const std::string plain = "MZ " + Marker();
                const std::string body = gzip ? Gzip(plain, work_.str()) : plain;
                const std::string head = Head(body.size(), gzip ? "Content-Encoding: gzip\r\n" : "");
                const int32_t expected = clean ? 1 : mode == 2 ? 102 : 2;
                bool passed = false;
                for (uint64_t n = 1; n < 64 && !passed; ++n) {
                    Request();
                    ScanBlock(h_, KXSM_DIRECTION_RESPONSE, head, kUrl, kFirst);
                    int32_t r = 0;
                    std::tie(r, passed) =
                        ScanFailingAlloc(KXSM_DIRECTION_RESPONSE, head + body, kUrl, kSecond, n);
                    // Never a pass for an infected body.
                    if (passed) {
                        EXPECT_EQ(r, expected) << n;
                    } else {
                        EXPECT_TRUE(r == expected || r == -1) << n << ": " << r;
                    }
                    ExpectClean();
                }
                EXPECT_TRUE(passed);
                Fresh();
            }
        }
    }
}

TEST_F(VirusScanTest, TheContentScanRefusesAndListsUrlsStoppedInResetMode) {
    host_.SetTempFolder(temp_.str());
    HostConfiguration config;
    config.content_scan_on = 1;
    config.content_scan = KxsmContentScanConfig{2, 1, 0};
    host_.ServeConfiguration(config);
    Init();
    h_ = Create(KXSM_FEATURE_URL_FILTER);
    ASSERT_NE(h_, 0u);
    const std::string url = "http://news.test/page.html";
    const std::string request = "GET /page.html HTTP/1.1\r\nHost: news.test\r\nRange: bytes=1-\r\n\r\n";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    EXPECT_EQ(ScanBlock(h_, KXSM_DIRECTION_REQUEST, request, url, kFirst | kNoBody).result, 0);
    EXPECT_EQ(CountTraced("CHttpScanContext::IsHttpContentScan: Partial Download - URL: " + url +
                          ", query to lookup table."),
              1u);
    EXPECT_EQ(CountTraced("CHttpScanContext::DoHttpContentScan: Partial Download - URL: " + url +
                          " not-found in lookup table, allow URL."),
              1u);
    ScanBlock(h_, KXSM_DIRECTION_RESPONSE, head, url, kFirst);
    host_.QueueContentRating(KxHost::ContentRating::Malicious(90, 2));
    EXPECT_EQ(ScanBlock(h_, KXSM_DIRECTION_RESPONSE, head + "bytes", url, kSecond).result, 102);

    // The next request for it is refused before any response.
    const Outcome again = ScanBlock(h_, KXSM_DIRECTION_REQUEST, request, url, kFirst | kNoBody);
    EXPECT_EQ(again.result, 2);
    EXPECT_EQ(again.message.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
    EXPECT_EQ(CountTraced("CHttpScanContext::DoHttpContentScan: Partial Download - URL: " + url +
                          " found in lookup table, block URL."),
              1u);
    ExpectClean();
}

TEST_F(VirusScanTest, FirstScanTargetsAndTheActionModeDecidedPerResponse) {
    // Decide per response; the change-mode limit is 1 KB.
    Start(Settings{3, 4});
    const struct {
        const char* label;
        std::string head;
        bool target;
        bool reset;  // flag 0x40 after the decision
    } cases[] = {
        {"length at the change limit", Head(1024), true, false},
        {"one byte more", Head(1025), true, true},
        {"length 0", Head(0), false, true},
        {"length with letters", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", false, true},
        {"length over the file limit", Head(4097), false, true},
        {"no length", "HTTP/1.1 200 OK\r\n\r\n", false, true},
        {"chunked, any length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n"
                                "Content-Length: 99999\r\n\r\n", true, true},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n", true, true},
        {"partial content", "HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\n\r\n", false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Request();
        const Outcome out = ScanBlock(h_, KXSM_DIRECTION_RESPONSE, c.head, kUrl, kFirst);
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ((out.flags & kBodyRequired) != 0, c.target);
        // Every 200 response starts in reset mode; a change decision clears it.
        EXPECT_EQ((out.flags & kResetMode) != 0, c.reset);
    }
    ExpectClean();
}

TEST_F(VirusScanTest, TheWebMailActionModeIsDecidedFromItsOwnSettings) {
    // A = 4 and B = 4: decide per response.
    Start(Settings{.web_mail = true, .web_mail_a = 4, .web_mail_b = 4});
    const std::string mail = "Content-Disposition: attachment\r\nHMServer: x\r\n";
    const struct {
        const char* label;
        std::string head;
        bool reset;
    } cases[] = {
        {"small", Head(1024, mail), false},
        {"over the change limit", Head(1025, mail), true},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\n" + mail + "\r\n", true},
        {"no length", "HTTP/1.1 200 OK\r\n" + mail + "\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Request();
        const Outcome out = ScanBlock(h_, KXSM_DIRECTION_RESPONSE, c.head, kUrl, kFirst);
        EXPECT_TRUE(out.flags & kBodyRequired);
        EXPECT_EQ((out.flags & kResetMode) != 0, c.reset);
    }
    EXPECT_EQ(CountTraced("Can't find Content-Length and set ActionMode as RESET"), 1u);

    // A reset detection of an attachment answers 102 and lists the URL.
    const std::string body = Marker();
    const std::string head = "HTTP/1.0 200 OK\r\n" + mail + "\r\n";
    EXPECT_EQ(Download(head, body).result, 102);
    const Outcome range = Request(kUrl, "Range: bytes=5-\r\n");
    EXPECT_EQ(range.result, 2);
    EXPECT_EQ(CountTraced("CHttpScanContext::DoWebMailScan: Partial Download - URL: " + kUrl +
                          " found in lookup table, block URL."),
              1u);
    ExpectClean();
}

TEST_F(VirusScanTest, OutputsWithoutItemsOrFeedbackPointer) {
    Start();
    // Cleaned with no items: the body is replaced, nothing is recorded.
    VirusEngineScript script;
    script.clean = true;
    script.cleaned = "ok";
    script.items = 0;
    Engine(script);
    std::string body = "MZ " + Marker();
    Outcome out = Download(Head(body.size()), body);
    EXPECT_EQ(out.result, 1);
    EXPECT_EQ(BodyOf(out.message), "ok");
    EXPECT_EQ(host_.CountCalls("writelogEx") + host_.CountCalls("notifyEx"), 0u);

    // Feedback announced without its items: traced, the items still reported.
    script = VirusEngineScript{};
    script.feedback_count = 3;
    Engine(script);
    out = Download(Head(body.size()), body);
    EXPECT_EQ(out.result, 2);
    EXPECT_EQ(CountTraced("HTTP File Scan: ORB Feedback found (items=3)"), 1u);
    EXPECT_EQ(CountTraced("HTTP File Scan: Engine returns invalid feedback"), 1u);
    EXPECT_EQ(CountTraced("Result[0] Scan=Virus, Virus name=Test.Marker, number=0, type=0"), 1u);
    EXPECT_EQ(host_.CountCalls("notifyEx"), 1u);
    ExpectClean();
}

// The details block and the event record's pointer to it, read from a
// context of this process: the result always, the item copies with 0x4000.
TEST(VirusScanDetails, HoldTheResultAndWithDetailsTheItems) {
    for (const uint32_t sharing : {0u, kSharing}) {
        SCOPED_TRACE(sharing);
        TempFolder temp;
        HostConfiguration config;
        config.file_scan_on = 1;
        config.file_scan.action_mode = 1;
        config.file_scan.size_limit_kb = 1;
        std::snprintf(config.file_scan.target_types, sizeof(config.file_scan.target_types), "*");
        InProcessManager m(KXSM_FEATURE_VIRUS_SCAN, config);
        ASSERT_TRUE(m.ok());
        m.host.SetTempFolder(temp.str());
        VirusEngineScript script;
        script.marker = Marker();
        script.items = 2;
        m.host.SetVirusEngine(script);
        const std::string body = Marker();
        const std::string head = Head(body.size());
        EXPECT_EQ(m.Scan(KXSM_DIRECTION_REQUEST, kRequest, kUrl, kFirst | kNoBody), 0);
        EXPECT_EQ(m.Scan(KXSM_DIRECTION_RESPONSE, head, kUrl, kFirst | sharing), 0);
        EXPECT_EQ(m.Scan(KXSM_DIRECTION_RESPONSE, head + body, kUrl, kSecond | sharing), 2);
        const KxsmEventRecord& record = m.context().event_record();
        EXPECT_EQ(record.result, 2);
        EXPECT_EQ(record.detail_flags & 0x1, 0x1u);
        ASSERT_NE(record.virus, nullptr);
        EXPECT_EQ(record.virus->result, 2);
        if (sharing == 0) {
            EXPECT_EQ(record.virus->item_count, 0u);
            EXPECT_EQ(record.virus->items, nullptr);
        } else {
            ASSERT_EQ(record.virus->item_count, 2u);
            ASSERT_NE(record.virus->items, nullptr);
            EXPECT_EQ(Field(record.virus->items[1].virus_name, KXSM_VIRUS_NAME_CHARS),
                      u"Test.Marker");
            EXPECT_EQ(record.virus->items[1].first_action, 2u);  // change mode
        }
        EXPECT_EQ(m.host.CountCalls("notifyEx"), 2u);
    }
}

TEST_F(VirusScanTest, AllocationFailuresOnRefusalsAndWebMailNeverLetThemThrough) {
    Start(Settings{.file_mode = 2, .web_mail = true, .web_mail_a = 4, .web_mail_b = 4});
    const std::string mail = "Content-Disposition: attachment\r\nHMServer: x\r\n";
    const std::string body = Marker();
    // HTTP/1.0: the web-mail mode is reset.
    const std::string head = "HTTP/1.0 200 OK\r\n" + mail + "\r\n";
    bool passed = false;
    for (uint64_t n = 1; n < 64 && !passed; ++n) {
        SCOPED_TRACE(n);
        Request();
        ScanBlock(h_, KXSM_DIRECTION_RESPONSE, head, kUrl, kFirst);
        int32_t r = 0;
        std::tie(r, passed) = ScanFailingAlloc(KXSM_DIRECTION_RESPONSE, head + body, kUrl, kSecond, n);
        EXPECT_TRUE(r == 102 || (!passed && r == -1)) << r;
        ExpectClean();
    }
    EXPECT_TRUE(passed);

    // The URL is listed now: its partial requests are refused, or fail.
    const std::string range = "GET /files/setup.exe HTTP/1.1\r\nHost: dl.test\r\nRange: bytes=9-\r\n\r\n";
    passed = false;
    for (uint64_t n = 1; n < 64 && !passed; ++n) {
        SCOPED_TRACE(n);
        int32_t r = 0;
        std::tie(r, passed) = ScanFailingAlloc(KXSM_DIRECTION_REQUEST, range, kUrl, kFirst | kNoBody, n);
        EXPECT_TRUE(r == 2 || (!passed && r == -1)) << r;
        ExpectClean();
    }
    EXPECT_TRUE(passed);
    EXPECT_GE(CountTraced("Web Mail Scan: Failed to set response page"), 1u);
}
