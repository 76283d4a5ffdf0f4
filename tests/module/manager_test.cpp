// The exports and the scan manager, driven through a private copy of the
// built module.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ModuleFixture.h"

namespace {

using KxHost::HostCall;

std::vector<HostCall> ReportsOf(const KxHost::TestHost& host) {
    return host.CallsNamed("ReportError");
}

}  // namespace

TEST_F(ModuleTest, InitWithNullTableFailsAndReportsNothing) {
    EXPECT_EQ(module_->Init(nullptr), KXSM_E_INVALID_ARG);
    EXPECT_TRUE(host_.Calls().empty());
    EXPECT_EQ(CountTraced("KxsmInit() called"), 1u);
}

TEST_F(ModuleTest, InitWithMissingRequiredSlotFails) {
    KxsmHostTable partial = *table_;
    partial.AllocBlock = nullptr;
    EXPECT_EQ(module_->Init(&partial), KXSM_E_INVALID_ARG);
    EXPECT_TRUE(host_.Calls().empty());

    // The optional slots may be missing.
    KxsmHostTable optional = *table_;
    optional.GetFileSha1 = nullptr;
    optional.GetProcessImagePath = nullptr;
    optional.queryProcInfo = nullptr;
    EXPECT_EQ(module_->Init(&optional), KXSM_OK);
    initialized_ = true;
}

TEST_F(ModuleTest, InitReadsTheCommonConfiguration) {
    Init();
    auto reads = host_.CallsNamed("KxpxReadConfig");
    // The feature sections and switches are read too; the common record once.
    std::erase_if(reads, [](const KxHost::HostCall& c) {
        return c.args.size() < 3 || c.args[0] != 0 || c.args[2] != 0;
    });
    ASSERT_EQ(reads.size(), 1u);
    ASSERT_GE(reads[0].args.size(), 4u);
    EXPECT_EQ(reads[0].args[0], 0u);
    EXPECT_EQ(reads[0].args[1], KXSM_MODULE_ID);
    EXPECT_EQ(reads[0].args[2], 0u);
    EXPECT_EQ(reads[0].args.back(), KXSM_COMMON_CONFIG_SIZE);
    EXPECT_EQ(CountTraced("KxsmInit() returns"), 1u);
}

TEST_F(ModuleTest, InitFailsWithTheHostStatusWhenTheConfigurationCannotBeRead) {
    for (int32_t status : {-1, -8, -3}) {
        SCOPED_TRACE(status);
        host_.SetConfig(0, KXSM_MODULE_ID, 0, {}, status);
        host_.ClearCalls();
        EXPECT_EQ(module_->Init(table_), status);
        const auto reports = ReportsOf(host_);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].args, (std::vector<uint64_t>{0, KXSM_MODULE_ID,
                                                          static_cast<uint32_t>(status)}));
        // A negative status is traced as a signed 32-bit number.
        EXPECT_EQ(CountTraced("readConfiguration() failed (ret=" + std::to_string(status) + ")"),
                  1u);
    }
}

TEST_F(ModuleTest, TraceLinesCarryTagModuleAndSourceFileName) {
    Init();
    const uint64_t h = Create(0);
    ASSERT_NE(h, 0u);
    Free(h);
    const std::regex line(
        R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} [0-9a-f]{4,}:[0-9a-f]{4,} @@@ <KxsmHttp> )"
        R"(CHttpScanManager::CreateContext - Use new context - HttpScanManager\.cpp\(\d+\)$)");
    EXPECT_TRUE(std::regex_match(LineOf("CHttpScanManager::CreateContext - Use new context"), line))
        << Log();
    EXPECT_NE(LineOf("KxsmCreateContext() called").find(" .w. <KxsmHttp> "), std::string::npos);
}

TEST_F(ModuleTest, CreateContextRejectsNullConfig) {
    Init();
    host_.ClearCalls();
    EXPECT_EQ(module_->CreateContext(nullptr), 0u);
    const auto reports = ReportsOf(host_);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].args, (std::vector<uint64_t>{0, KXSM_MODULE_ID,
                                                      static_cast<uint32_t>(KXSM_E_INVALID_ARG)}));
    EXPECT_EQ(CountTraced("Config is NULL"), 1u);
}

TEST_F(ModuleTest, ProtocolIsCheckedOnlyForNewContexts) {
    Init();
    host_.ClearCalls();
    EXPECT_EQ(Create(0, 2), 0u);
    EXPECT_EQ(host_.ReportedErrors(), std::vector<int32_t>{KXSM_E_INVALID_ARG});
    EXPECT_EQ(CountTraced("Unexpected protocol (type=2)"), 1u);

    const uint64_t first = Create(0);
    ASSERT_NE(first, 0u);
    Free(first);
    host_.ClearCalls();
    const uint64_t reused = Create(0, 2);
    EXPECT_EQ(reused, first);
    EXPECT_TRUE(host_.ReportedErrors().empty());
    EXPECT_EQ(CountTraced("CHttpScanManager::CreateContext - Reused a context"), 1u);
}

TEST_F(ModuleTest, PoolHoldsTwentyContextsAndHandsOutTheSmallestHandle) {
    Init();
    std::vector<uint64_t> handles;
    for (int i = 0; i < 21; ++i) handles.push_back(Create(KXSM_FEATURE_HOST_FILTER));
    for (uint64_t h : handles) ASSERT_NE(h, 0u);
    EXPECT_EQ(host_.LiveEngineContexts(), 21u);
    for (uint64_t h : handles) Free(h);
    // The 21st freed context is destroyed, not pooled.
    EXPECT_EQ(host_.LiveEngineContexts(), 20u);
    EXPECT_EQ(host_.CountCalls("FreeEngineContext"), 1u);

    std::sort(handles.begin(), handles.begin() + 20);
    const uint64_t reused = Create(KXSM_FEATURE_HOST_FILTER);
    EXPECT_EQ(reused, handles[0]);
    Free(reused);
}

TEST_F(ModuleTest, FreeAllReusableDestroysPooledAndMarksActiveContexts) {
    Init();
    std::vector<uint64_t> handles;
    for (int i = 0; i < 5; ++i) handles.push_back(Create(KXSM_FEATURE_HOST_FILTER));
    for (int i = 0; i < 3; ++i) Free(handles[i]);
    ASSERT_EQ(host_.LiveEngineContexts(), 5u);

    module_->FreeContext(KXSM_FREE_ALL_REUSABLE);
    EXPECT_EQ(host_.LiveEngineContexts(), 2u);
    EXPECT_EQ(CountTraced("Freed all reusable contexts - KxsmFreeContext() return"), 1u);

    // The two active contexts go when freed, they are not pooled.
    Free(handles[3]);
    Free(handles[4]);
    EXPECT_EQ(host_.LiveEngineContexts(), 0u);
    EXPECT_NE(Create(0), 0u);
    EXPECT_EQ(CountTraced("CHttpScanManager::CreateContext - Reused a context"), 0u);
}

TEST_F(ModuleTest, UnknownHandlesAreRejectedAndReported) {
    Init();
    const uint64_t live = Create(0);
    ASSERT_NE(live, 0u);
    const uint64_t bogus = live + 8;
    KxsmDescriptor d{};
    host_.ClearCalls();
    EXPECT_EQ(module_->Scan(bogus, &d), KXSM_RESULT_FAILED);
    EXPECT_EQ(CountTraced("Invalid scan context passed to KxsmScan()"), 1u);
    module_->FreeContext(bogus);
    EXPECT_EQ(CountTraced("Invalid scan context passed to KxsmFreeContext()"), 1u);
    module_->FreeContext(bogus);
    EXPECT_EQ(host_.ReportedErrors(), (std::vector<int32_t>(3, KXSM_E_INVALID_ARG)));
    for (const auto& call : ReportsOf(host_)) EXPECT_EQ(call.args[0], 0u);

    // The live context is untouched by all this.
    EXPECT_EQ(module_->Scan(live, nullptr), KXSM_RESULT_FAILED);
    EXPECT_EQ(CountTraced("Content Block passed to KxsmScan() is NULL"), 1u);
    Free(live);
    // Two bad frees traced, the good one not.
    EXPECT_EQ(CountTraced("Invalid scan context passed to KxsmFreeContext()"), 2u);
    // The null descriptor was reported too.
    EXPECT_EQ(host_.ReportedErrors().size(), 4u);
}

TEST_F(ModuleTest, PooledContextKeepsItsFirstFeatureSet) {
    Init();
    const uint64_t h = Create(KXSM_FEATURE_HOST_FILTER);
    ASSERT_NE(h, 0u);
    Free(h);
    host_.ClearCalls();
    const uint64_t again = Create(KXSM_FEATURE_PRIVACY | KXSM_FEATURE_URL_FILTER);
    EXPECT_EQ(again, h);
    EXPECT_EQ(host_.CountCalls("CreateEngineContext"), 0u);
    EXPECT_EQ(host_.LiveEngineContexts(), 1u);
    Free(again);
}

TEST_F(ModuleTest, ExitWaitsForTheLastContext) {
    Init();
    const uint64_t h = Create(KXSM_FEATURE_HOST_FILTER);
    ASSERT_NE(h, 0u);
    live_.erase(h);
    std::atomic<bool> freed{false};
    std::thread host_thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        freed = true;
        module_->FreeContext(h);
    });
    EXPECT_EQ(module_->Exit(), KXSM_OK);
    EXPECT_TRUE(freed.load());
    EXPECT_EQ(host_.LiveEngineContexts(), 0u);
    host_thread.join();
    initialized_ = false;
}

TEST_F(ModuleTest, ContextsFromManyThreads) {
    Init();
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                KxsmContextConfig config{KXSM_PROTOCOL_ID, KXSM_FEATURE_HOST_FILTER, 0};
                const uint64_t h = module_->CreateContext(&config);
                if (!h) {
                    ++failures;
                    continue;
                }
                KxsmDescriptor d{};
                if (module_->Scan(h, &d) != KXSM_RESULT_FAILED) ++failures;
                module_->FreeContext(h);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Only pooled contexts remain, and the pool is bounded.
    EXPECT_LE(host_.LiveEngineContexts(), 20u);
}
