// The request sequence through the loaded module: which stage runs, the
// flags it hands back (body required, no second scan), the URL history step
// and the decisions of the features that are built.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ModuleFixture.h"
#include "kxsm/KxsmRecords.h"

namespace {

struct Outcome {
    int32_t result;
    uint32_t flags;
};

using namespace CbFlags;
constexpr uint32_t kNo2nd = KXSM_CB_NO_2ND_SCAN;

const char kGet[] = "GET /index.html HTTP/1.1\r\nHost: a.test\r\n\r\n";
const char kPostHead[] = "POST /form HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3\r\n\r\n";
const char kPostBody[] = "POST /form HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3\r\n\r\nx=1";
const char kBadLine[] = "GET /index.html FTP/1.0\r\nHost: a.test\r\n\r\n";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class RequestSequenceTest : public ModuleTest {
protected:
    Outcome Scan(uint64_t h, const std::string& message, const std::string& url, uint32_t flags) {
        KxsmContentBlock* block =
            KxHost::BuildContentBlock(host_, KXSM_DIRECTION_REQUEST, message, url, flags);
        EXPECT_NE(block, nullptr);
        if (!block) return {KXSM_RESULT_FAILED, 0};
        KxsmDescriptor d = KxHost::MakeDescriptor(block);
        const int32_t result = module_->Scan(h, &d);
        const Outcome out{result, d.block->flags};
        KxHost::FreeContentBlock(host_, d.block);
        return out;
    }
};

}  // namespace

TEST_F(RequestSequenceTest, StageFlagsTellTheHostWhetherTheBodyIsNeeded) {
    Init();
    const uint64_t plain = Create(0);
    const uint64_t privacy = Create(KXSM_FEATURE_PRIVACY);
    ASSERT_NE(plain, 0u);
    ASSERT_NE(privacy, 0u);
    struct Case {
        const char* label;
        bool with_privacy;
        const char* message;
        uint32_t flags_in;
        Outcome expected;
        size_t second_scan_traces;  // "Set PDP second scan"
    } const cases[] = {
        {"GET, first scan", false, kGet, kFirst, {0, kNo2nd}, 0},
        {"GET with privacy, no query", true, kGet, kFirst, {0, kNo2nd}, 0},
        {"POST head, privacy asks for the body", true, kPostHead, kFirst, {0, kBodyRequired}, 1},
        {"POST head without a body to come", true, kPostHead, kFirst | kNoBody,
         {0, kNoBody | kNo2nd}, 0},
        {"POST head, URL only skips privacy", true, kPostHead, kFirst | kUrlOnly,
         {0, kUrlOnly | kNo2nd}, 0},
        {"POST head, privacy off", false, kPostHead, kFirst, {0, kNo2nd}, 0},
        {"POST body at the second scan", false, kPostBody, kSecond, {0, kSecond}, 0},
        {"no stage flag", true, kPostHead, 0, {0, 0}, 0},
        {"unparsable line at the first scan", false, kBadLine, kFirst, {-1, kFirst}, 0},
        {"unparsable line at the second scan", true, kBadLine, kSecond, {-1, kSecond}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t before = CountTraced("Set PDP second scan");
        const Outcome out = Scan(c.with_privacy ? privacy : plain, c.message,
                                 "http://a.test/index.html", c.flags_in);
        EXPECT_EQ(out.result, c.expected.result);
        EXPECT_EQ(out.flags, c.expected.flags);
        EXPECT_EQ(CountTraced("Set PDP second scan") - before, c.second_scan_traces);
    }
    // Only the failed parses traced an error; nothing was reported to the host.
    EXPECT_TRUE(host_.ReportedErrors().empty());
    EXPECT_EQ(CountTraced("Have no second scan, set the flag"), 5u);
}

TEST_F(RequestSequenceTest, UrlHistoryTakesHttpAndHttpsUrlsOutsideTheExcludedExtensions) {
    KxHost::HostConfiguration config;
    std::strcpy(config.common.url_history_file, "UrlHistory.dat");
    config.common.url_history_limit = 10;
    std::strcpy(config.common.exclusion_extensions[0], "jpg");
    host_.ServeConfiguration(config);
    Init();
    const uint64_t h = Create(0);
    ASSERT_NE(h, 0u);
    const struct {
        const char* url;
        uint32_t flags;
    } requests[] = {
        {"http://a.test/page?q=1", kFirst},
        {"https://b.test/photo.jpg", kFirst},
        {"http://b.test/PHOTO.JPG", kFirst},
        {"dns://c.test/", kFirst},
        {"https://b.test/y", kFirst},
        // Only the first scan records the URL.
        {"http://d.test/body", kSecond},
        // URL only still records it.
        {"http://e.test/only", kFirst | kUrlOnly},
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(r.url);
        EXPECT_EQ(Scan(h, kGet, r.url, r.flags).result, KXSM_RESULT_PASS);
    }
    EXPECT_EQ(ReadFile(module_->folder() + "UrlHistory.dat"),
              "http://e.test/only\r\nhttps://b.test/y\r\nhttp://a.test/page\r\n");
    EXPECT_TRUE(host_.ReportedErrors().empty());

    // A history that cannot be written is reported and the request still passes.
    const std::string path = module_->folder() + "UrlHistory.dat";
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    const Outcome out = Scan(h, kGet, "http://f.test/", kFirst);
    EXPECT_EQ(out.result, KXSM_RESULT_PASS);
    EXPECT_EQ(out.flags, kNo2nd);
    EXPECT_EQ(CountTraced("Failed to add URL history"), 1u);
    EXPECT_EQ(host_.ReportedErrors(), std::vector<int32_t>{KXSM_E_FILE_IO});
    std::filesystem::remove(path);
}

TEST_F(RequestSequenceTest, TheFirstDecidingFeatureEndsTheSequence) {
    KxHost::HostConfiguration config;
    config.url_filter_on = 1;
    host_.ServeConfiguration(config);
    Init();
    const uint64_t h = Create(KXSM_FEATURE_HOST_FILTER | KXSM_FEATURE_URL_FILTER);
    ASSERT_NE(h, 0u);
    auto host_verdict = [](uint32_t result, uint8_t log_only) {
        KxsmHostFilterVerdict v{};
        v.result = result;
        std::strcpy(v.dest_ip, "192.0.2.7");
        v.log_only = log_only;
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        return KxHost::EngineVerdict{0, std::vector<uint8_t>(p, p + sizeof v), 0};
    };
    KxsmUrlFilterVerdict pass{};
    const auto* pp = reinterpret_cast<const uint8_t*>(&pass);
    host_.SetDefaultEngineVerdict(KXSM_FEATURE_URL_FILTER,
                                  {0, std::vector<uint8_t>(pp, pp + sizeof pass), 0});
    struct Case {
        const char* label;
        KxHost::EngineVerdict host_filter;
        Outcome expected;
        size_t url_filter_scans;
        bool page_in_place;
    } const cases[] = {
        {"host filter passes, URL filter runs", host_verdict(0, 0), {0, kNo2nd}, 1, false},
        // The page comes in a fresh block: no flags of the request's.
        {"host filter blocks", host_verdict(1, 0), {KXSM_RESULT_BLOCKED, 0}, 0, true},
        {"log-only block goes on", host_verdict(1, 1), {0, kNo2nd}, 1, false},
        {"host filter engine fails", {-5, {}, 0}, {KXSM_RESULT_FAILED, kFirst}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        host_.QueueEngineVerdict(KXSM_FEATURE_HOST_FILTER, c.host_filter);
        KxsmContentBlock* block =
            KxHost::BuildContentBlock(host_, KXSM_DIRECTION_REQUEST, kGet, "http://a.test/", kFirst);
        ASSERT_NE(block, nullptr);
        KxsmDescriptor d = KxHost::MakeDescriptor(block);
        host_.ClearCalls();
        EXPECT_EQ(module_->Scan(h, &d), c.expected.result);
        EXPECT_EQ(d.block->flags, c.expected.flags);
        size_t url_scans = 0;
        for (const KxHost::HostCall& call : host_.CallsNamed("EngineScan"))
            url_scans += call.args.at(0) == KXSM_FEATURE_URL_FILTER;
        EXPECT_EQ(url_scans, c.url_filter_scans);
        const std::string text = KxHost::ContentBlockText(d.block);
        EXPECT_EQ(text.rfind("HTTP/1.1 ", 0) == 0, c.page_in_place) << text;
        KxHost::FreeContentBlock(host_, d.block);
    }
}

namespace {

template <class T>
KxHost::EngineVerdict VerdictOf(const T& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return KxHost::EngineVerdict{0, std::vector<uint8_t>(p, p + sizeof record), 0};
}

KxHost::EngineVerdict UrlVerdict(uint32_t result) {
    KxsmUrlFilterVerdict v{};
    v.result = result;
    std::strcpy(v.group_code, "AB");
    std::strcpy(v.category_code, "01");
    return VerdictOf(v);
}

KxHost::EngineVerdict PrivacyBlock() {
    struct {
        KxsmPrivacyVerdict head;
        KxsmPrivacyItem item;
    } output{};
    output.head = {101, 1};
    output.item.result = 101;
    output.item.name[0] = u'C';
    return VerdictOf(output);
}

}  // namespace

// Host filter, URL filter, privacy: each runs only when the ones before it
// passed, and a URL-only request asks the URL filter alone.
TEST_F(RequestSequenceTest, FeaturesRunInTheirOrderUntilOneDecides) {
    KxHost::HostConfiguration config;
    config.url_filter_on = 1;
    host_.ServeConfiguration(config);
    Init();
    const uint64_t h =
        Create(KXSM_FEATURE_HOST_FILTER | KXSM_FEATURE_URL_FILTER | KXSM_FEATURE_PRIVACY);
    ASSERT_NE(h, 0u);
    KxsmHostFilterVerdict host_pass{};
    host_.SetDefaultEngineVerdict(KXSM_FEATURE_HOST_FILTER, VerdictOf(host_pass));
    const struct {
        const char* label;
        KxHost::EngineVerdict url_filter;
        bool privacy_blocks;
        uint32_t flags;
        int32_t result;
        std::vector<uint32_t> engines;  // the features asked, in order
    } cases[] = {
        {"all pass", UrlVerdict(0), false, kFirst, KXSM_RESULT_PASS, {0x80, 4, 8}},
        {"URL filter blocks", UrlVerdict(1), false, kFirst, KXSM_RESULT_BLOCKED, {0x80, 4}},
        {"privacy blocks", UrlVerdict(0), true, kFirst, KXSM_RESULT_BLOCKED, {0x80, 4, 8}},
        {"URL only", UrlVerdict(0), true, kFirst | kUrlOnly, KXSM_RESULT_PASS, {4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        host_.QueueEngineVerdict(KXSM_FEATURE_URL_FILTER, c.url_filter);
        host_.SetDefaultEngineVerdict(KXSM_FEATURE_PRIVACY,
                                      c.privacy_blocks ? PrivacyBlock() : KxHost::EngineVerdict{});
        host_.ClearCalls();
        const Outcome out = Scan(h, "GET /find?card=4111 HTTP/1.1\r\nHost: a.test\r\n\r\n",
                                 "http://a.test/find?card=4111", c.flags);
        EXPECT_EQ(out.result, c.result);
        std::vector<uint32_t> engines;
        for (const KxHost::HostCall& call : host_.CallsNamed("EngineScan")) {
            engines.push_back(static_cast<uint32_t>(call.args.at(0)));
        }
        EXPECT_EQ(engines, c.engines);
    }
    EXPECT_EQ(host_.OutstandingEngineOutputs(), 0u);
}
