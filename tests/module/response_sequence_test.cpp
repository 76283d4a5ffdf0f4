// The response sequence through the loaded module: which stage a call is,
// what each stage answers and the flags it hands back; and the arbitration
// of the content-scan and file-scan action modes.
#include <string>

#include "HttpScanContext.h"
#include "HttpScanData.h"
#include "ModuleFixture.h"

namespace {

struct Outcome {
    int32_t result;
    uint32_t flags;
};

using namespace CbFlags;
constexpr uint32_t kNo2nd = KXSM_CB_NO_2ND_SCAN;

const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
const char kOkBody[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
const char kNotModified[] = "HTTP/1.1 304 Not Modified\r\n\r\n";
const char kBadStatus[] = "HTTP/2.0 200 OK\r\n\r\n";

class ResponseSequenceTest : public ModuleTest {
protected:
    Outcome Scan(uint64_t h, const std::string& message, uint32_t flags) {
        KxsmContentBlock* block = KxHost::BuildContentBlock(host_, KXSM_DIRECTION_RESPONSE, message,
                                                            "http://a.test/file", flags);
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

TEST_F(ResponseSequenceTest, EachStageAnswersAndHandsBackItsFlags) {
    Init();
    const uint64_t h = Create(0);
    ASSERT_NE(h, 0u);
    struct Case {
        const char* label;
        const char* message;
        uint32_t flags_in;
        Outcome expected;
        const char* trace;  // a message the stage traces, or null
    } const cases[] = {
        {"pre-pass without a rating thread", kOk, kPre | kFirst, {0, kFirst}, nullptr},
        {"304 at the first scan", kNotModified, kFirst, {0, kFirst}, "Status 200:0."},
        {"200 at the first scan", kOk, kFirst, {0, kResetMode}, "Http Body required:1."},
        {"200 without a second scan", kOk, kFirst | kNo2nd, {0, kResetMode | kNo2nd},
         "Http Body required:0."},
        {"200 without a body", kOk, kFirst | kNoBody, {0, kResetMode | kNoBody}, "Status 200:1."},
        {"unreadable status line", kBadStatus, kFirst, {-1, kFirst}, nullptr},
        {"identify-type pass", kOkBody, kIdentify, {0, 0}, nullptr},
        {"second scan, empty body", kOk, kSecond, {0, kSecond},
         "2nd Scan Pre-Event Sharing: Skip 2nd Scan (Body size = 0)"},
        {"second scan with a body", kOkBody, kSecond, {0, kSecond}, nullptr},
        {"body block", kOkBody, kBlocks, {0, kBlocks}, nullptr},
        {"no stage flag", kOkBody, 0, {0, 0}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t before = c.trace ? CountTraced(c.trace) : 0;
        const Outcome out = Scan(h, c.message, c.flags_in);
        EXPECT_EQ(out.result, c.expected.result);
        EXPECT_EQ(out.flags, c.expected.flags);
        if (c.trace) {
            EXPECT_EQ(CountTraced(c.trace) - before, 1u);
        }
    }
    EXPECT_TRUE(host_.ReportedErrors().empty());
    // The pre-pass runs alone: the first scan of that call did not run.
    EXPECT_EQ(CountTraced("Status 200:1."), 3u);
}

TEST_F(ResponseSequenceTest, ScriptAnalysisAsksForTheBodyAndItsBlocks) {
    KxHost::HostConfiguration config;
    config.sal_on = 1;
    host_.ServeConfiguration(config);
    Init();
    const uint64_t h = Create(KXSM_FEATURE_SAL);
    ASSERT_NE(h, 0u);
    const struct {
        const char* label;
        const char* message;
        uint32_t flags_in;
        uint32_t flags_out;
    } cases[] = {
        {"body to come", kOk, kFirst, kResetMode | kBodyRequired | kBlocks},
        {"no body", kOk, kFirst | kNoBody, kResetMode | kNoBody},
        {"not 200", kNotModified, kFirst, kFirst},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Outcome out = Scan(h, c.message, c.flags_in);
        EXPECT_EQ(out.result, KXSM_RESULT_PASS);
        EXPECT_EQ(out.flags, c.flags_out);
    }
}

// Arbitration runs inside the module only once the file scan decides an
// action mode, so its table is checked on a context directly.
TEST(ArbitrateActionMode, SettlesEveryPairOfModes) {
    KxHost::TestHost host;
    const KxsmHostTable* table = KxHost::BindHostServices(&host);
    struct Case {
        uint32_t content_scan;
        uint32_t file_scan;
        bool reset_mode_after;
        uint32_t arbitrated;
    } const cases[] = {
        {0, 0, true, 0}, {0, 1, false, 1}, {0, 2, true, 2},
        {1, 0, false, 0}, {1, 1, true, 0}, {1, 2, false, 0},
        {2, 0, true, 0}, {2, 1, false, 1}, {2, 2, true, 0},
        {3, 1, true, 0}, {0, 3, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "HCS " << c.content_scan << ", HFS " << c.file_scan);
        KxsmContentBlock* block = KxHost::BuildContentBlock(host, KXSM_DIRECTION_RESPONSE, kOk,
                                                            "http://a.test/", kResetMode | kFirst);
        ASSERT_NE(block, nullptr);
        {
            CHttpScanContext context;
            context.set_content_scan_action_mode(c.content_scan);
            context.set_file_scan_action_mode(c.file_scan);
            CHttpScanData scan_data(table->AllocBlock, table->FreeBlock, block);
            ASSERT_TRUE(scan_data.HoldsBlock());
            EXPECT_EQ(context.ArbitrateActionMode(scan_data), 0);
            EXPECT_EQ(context.arbitrated_action_mode(), c.arbitrated);
            block = scan_data.GetScanData();
        }
        EXPECT_EQ((block->flags & kResetMode) != 0, c.reset_mode_after);
        EXPECT_EQ(block->flags & ~kResetMode, kFirst);
        KxHost::FreeContentBlock(host, block);
    }
    EXPECT_EQ(host.OutstandingBlocks(), 0u);
    KxHost::BindHostServices(nullptr);
}
