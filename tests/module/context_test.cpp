// Scan context setup from the host's configuration record, and the
// validation and routing of content blocks.
#include <cstring>
#include <ostream>
#include <vector>

#include "ModuleFixture.h"

namespace {

struct EngineCall {
    const char* name;
    uint32_t feature;
};

struct SetupCase {
    const char* label;
    uint32_t features;
    std::vector<EngineCall> engines;  // engine contexts created, in order
    bool ok;
    const char* traced;               // a trace the setup must write
};

void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.label; }

}  // namespace

class ContextSetupTest : public ModuleTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(ContextSetupTest, CreatesTheEngineContextsOfItsFeatures) {
    const SetupCase& c = GetParam();
    Init();
    host_.ClearCalls();
    const uint64_t h = Create(c.features);
    EXPECT_EQ(h != 0, c.ok);

    const auto calls = host_.Calls();
    std::vector<std::pair<std::string, uint64_t>> engines;
    for (const auto& call : calls) {
        if (call.name == "CreateEngineContext" || call.name == "CreateEngineContextEx") {
            EXPECT_EQ(call.args[0], KXSM_PROTOCOL_ID);
            engines.emplace_back(call.name, call.args[1]);
        }
    }
    ASSERT_EQ(engines.size(), c.engines.size());
    for (size_t i = 0; i < engines.size(); ++i) {
        EXPECT_EQ(engines[i].first, c.engines[i].name);
        EXPECT_EQ(engines[i].second, c.engines[i].feature);
    }
    if (c.traced) {
        EXPECT_EQ(CountTraced(c.traced), 1u) << Log();
    }
    if (!c.ok) {
        EXPECT_EQ(CountTraced("Failed to initialize new context"), 1u);
        EXPECT_EQ(host_.ReportedErrors(), std::vector<int32_t>{KXSM_E_FAIL});
        EXPECT_EQ(host_.LiveEngineContexts(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Features, ContextSetupTest,
    ::testing::Values(
        // With the settings not read, file scan is off: no engine, success.
        SetupCase{"virus", KXSM_FEATURE_VIRUS_SCAN, {}, true, "Enabled: ZXAPI"},
        SetupCase{"host", KXSM_FEATURE_HOST_FILTER, {{"CreateEngineContext", 0x80}}, true,
                  "Enabled: Host Filter"},
        SetupCase{"url", KXSM_FEATURE_URL_FILTER, {{"CreateEngineContext", 4}}, true,
                  "Enabled: URL Filter"},
        SetupCase{"privacy", KXSM_FEATURE_PRIVACY, {{"CreateEngineContext", 8}}, true,
                  "Enabled: Privacy Protection"},
        SetupCase{"file-event", KXSM_FEATURE_FILE_EVENT, {}, true, "Enabled: HTTP File Event"},
        // Script analysis asked for while it is off in the settings.
        SetupCase{"sal-off", KXSM_FEATURE_SAL, {}, false,
                  "[SAL]Faild to create scan context for SAL"},
        SetupCase{"all", 0x1 | 0x4 | 0x8 | 0x80 | 0x100,
                  {{"CreateEngineContext", 0x80}, {"CreateEngineContext", 4},
                   {"CreateEngineContext", 8}},
                  true, nullptr},
        SetupCase{"other-bits", 0x2 | 0x10 | 0x400, {}, true, nullptr}),
    [](const auto& param_info) {
        std::string name = param_info.param.label;
        for (char& ch : name)
            if (ch == '-') ch = '_';
        return name;
    });

TEST_F(ModuleTest, EngineContextFailureFailsSetupAndFreesWhatWasCreated) {
    struct Case {
        uint32_t failing;
        const char* traced;
    };
    const Case cases[] = {
        {KXSM_FEATURE_HOST_FILTER, "Faild to create scan context for Host Filter"},
        {KXSM_FEATURE_URL_FILTER, "Faild to create scan context for URL Filter"},
        {KXSM_FEATURE_PRIVACY, "Faild to create scan context for Privacy Protection"},
    };
    Init();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.traced);
        host_.FailEngineContext(c.failing, true);
        host_.ClearCalls();
        EXPECT_EQ(Create(KXSM_FEATURE_HOST_FILTER | KXSM_FEATURE_URL_FILTER | KXSM_FEATURE_PRIVACY),
                  0u);
        host_.FailEngineContext(c.failing, false);
        EXPECT_EQ(CountTraced(c.traced), 1u);
        EXPECT_EQ(host_.ReportedErrors(), std::vector<int32_t>{KXSM_E_FAIL});
        EXPECT_EQ(host_.LiveEngineContexts(), 0u);
    }
}

namespace {

struct DescriptorCase {
    const char* label;
    uint32_t content_type;
    uint32_t resource;
    uint32_t data_size;
    bool null_block;
    int32_t result;
    const char* traced;
};

void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.label; }

}  // namespace

class DispatchTest : public ModuleTest, public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(DispatchTest, ValidatesTheDescriptor) {
    const DescriptorCase& c = GetParam();
    Init();
    const uint64_t h = Create(0);
    ASSERT_NE(h, 0u);
    KxsmContentBlock* block =
        KxHost::BuildContentBlock(host_, KXSM_DIRECTION_REQUEST,
                                  "GET /a HTTP/1.1\r\nHost: example.test\r\n\r\n",
                                  "http://example.test/a", KXSM_CB_1ST_SCAN);
    ASSERT_NE(block, nullptr);
    std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(block),
                                reinterpret_cast<uint8_t*>(block) + sizeof(*block));
    KxsmDescriptor d = KxHost::MakeDescriptor(c.null_block ? nullptr : block);
    d.content_type = c.content_type;
    d.resource = c.resource;
    d.data_size = c.data_size;
    host_.ClearCalls();

    EXPECT_EQ(module_->Scan(h, &d), c.result);
    if (c.traced) {
        EXPECT_EQ(CountTraced(c.traced), 1u) << Log();
        const auto reports = host_.CallsNamed("ReportError");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].args, (std::vector<uint64_t>{KXSM_PROTOCOL_ID, KXSM_MODULE_ID,
                                                          static_cast<uint32_t>(-3)}));
    } else {
        EXPECT_TRUE(host_.ReportedErrors().empty());
        EXPECT_EQ(d.block, block);
        // The first scan ends and needs no second one; nothing else changes.
        EXPECT_EQ(block->flags, KXSM_CB_NO_2ND_SCAN);
        block->flags = KXSM_CB_1ST_SCAN;
    }
    EXPECT_EQ(std::memcmp(before.data(), block, before.size()), 0);
    EXPECT_EQ(KxHost::ContentBlockText(block), "GET /a HTTP/1.1\r\nHost: example.test\r\n\r\n");
    KxHost::FreeContentBlock(host_, block);
    Free(h);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, DispatchTest,
    ::testing::Values(
        DescriptorCase{"type3", 3, 1, 2440, false, 0, nullptr},
        DescriptorCase{"type10", 10, 1, 2440, false, 0, nullptr},
        DescriptorCase{"type15", 15, 1, 2440, false, 0, nullptr},
        DescriptorCase{"type4", 4, 1, 2440, false, -1, "Invalid content block (contentType=0x4)"},
        DescriptorCase{"type0", 0, 1, 2440, false, -1, "Invalid content block (contentType=0x0)"},
        DescriptorCase{"resource2", 3, 2, 2440, false, -1, "Invalid content block (resouce=0x2)"},
        DescriptorCase{"nullblock", 3, 1, 2440, true, -1, "Invalid content block (memblock is NULL)"},
        DescriptorCase{"size2439", 3, 1, 2439, false, -1,
                       "Invalid content block (dataSize=2439 must be 2440)"},
        DescriptorCase{"size2441", 3, 1, 2441, false, -1,
                       "Invalid content block (dataSize=2441 must be 2440)"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(ModuleTest, BlocksAreRoutedByDirection) {
    Init();
    const uint64_t h = Create(KXSM_FEATURE_HOST_FILTER | KXSM_FEATURE_URL_FILTER);
    ASSERT_NE(h, 0u);
    // The host filter passes every destination (a 128-byte verdict of 0).
    host_.SetDefaultEngineVerdict(KXSM_FEATURE_HOST_FILTER, {0, std::vector<uint8_t>(128, 0), 0});
    const std::string request = "POST /form HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3\r\n\r\nx=1";
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
    for (uint32_t flags : {0u, KXSM_CB_EVENT_SHARING}) {
        for (auto [direction, text] : {std::pair{KXSM_DIRECTION_REQUEST, request},
                                       std::pair{KXSM_DIRECTION_RESPONSE, response}}) {
            KxsmContentBlock* block = KxHost::BuildContentBlock(
                host_, direction, text, "http://a.test/form", KXSM_CB_1ST_SCAN | flags);
            ASSERT_NE(block, nullptr);
            KxsmDescriptor d = KxHost::MakeDescriptor(block);
            EXPECT_EQ(module_->Scan(h, &d), KXSM_RESULT_PASS);
            ASSERT_EQ(d.block, block);
            EXPECT_EQ(KxHost::ContentBlockText(d.block), text);
            KxHost::FreeContentBlock(host_, d.block);
        }
    }
    EXPECT_TRUE(host_.ReportedErrors().empty());
    EXPECT_EQ(CountTraced("KxsmScan() return (result=0)"), 4u);
    Free(h);
}

TEST_F(ModuleTest, BrokenDirectionIsDumpedReportedAndLeftToTheHost) {
    Init();
    const uint64_t h = Create(0);
    KxsmContentBlock* block = KxHost::BuildContentBlock(
        host_, KXSM_DIRECTION_REQUEST, "GET / HTTP/1.1\r\n\r\n", "http://a.test/", 0);
    ASSERT_NE(block, nullptr);
    block->direction = 3;
    KxsmDescriptor d = KxHost::MakeDescriptor(block);
    host_.ClearCalls();
    EXPECT_EQ(module_->Scan(h, &d), KXSM_RESULT_FAILED);
    EXPECT_EQ(d.block, block);
    EXPECT_EQ(CountTraced("Scan data may be broken"), 1u);
    const std::string log = Log();
    EXPECT_NE(log.find("@@@ <KxsmHttp> >>> dump memory"), std::string::npos) << log;
    // 2,440 bytes are more than a dump shows: the header says so.
    EXPECT_NE(log.find("??? size too big, dump 1800 bytes only!"), std::string::npos);
    // The first dump row shows the payload pointer's bytes, then direction 3.
    EXPECT_NE(log.find(" 03 00 00 00 00 00 00 00   "), std::string::npos);
    const auto reports = host_.CallsNamed("ReportError");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].args[0], KXSM_PROTOCOL_ID);
    EXPECT_EQ(host_.CountCalls("SharePreEvent") + host_.CountCalls("SharePostEvent"), 0u);
    KxHost::FreeContentBlock(host_, block);
    Free(h);
}
