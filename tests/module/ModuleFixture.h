// Loads a private copy of the module with the trace library beside it and
// tracing on at every level, bound to a fresh test host.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ContentBlock.h"
#include "ModuleLoader.h"
#include "TempFolder.h"
#include "TestHost.h"
#include "kxsm/KxsmHttp.h"

// Content block flags, short, for the tables of scan sequences.
namespace CbFlags {
constexpr uint32_t kFirst = KXSM_CB_1ST_SCAN;
constexpr uint32_t kSecond = KXSM_CB_2ND_SCAN;
constexpr uint32_t kPre = KXSM_CB_PRE_1ST_SCAN;
constexpr uint32_t kUrlOnly = KXSM_CB_URL_ONLY;
constexpr uint32_t kNoBody = KXSM_CB_BODY_NOT_EXIST;
constexpr uint32_t kBodyRequired = KXSM_CB_BODY_REQUIRED;
constexpr uint32_t kBlocks = KXSM_CB_BLOCKS_REQUIRED;
constexpr uint32_t kIdentify = KXSM_CB_IDENTIFY_TYPE;
constexpr uint32_t kResetMode = KXSM_CB_RESET_MODE;
constexpr uint32_t kSharing = KXSM_CB_EVENT_SHARING;
}  // namespace CbFlags

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every configuration read succeeds with all features off.
        host_.ServeConfiguration(KxHost::HostConfiguration{});
        table_ = KxHost::BindHostServices(&host_);
        KxHost::ModuleOptions options;
        options.module_path = KXSM_MODULE_PATH;
        options.trace_library_path = KXSM_TRACELIB_PATH;
        options.ini_text = KxHost::TraceIniText(logs_.str(), 273);
        // The default configuration names the shipped alert pages.
        module_ = std::make_unique<KxHost::LoadedModule>(
            options, std::vector<std::string>{AlertPagesFolder()});
        ASSERT_TRUE(module_->ok()) << module_->error();
    }

    // The shipped alert pages, built beside the module.
    static std::string AlertPagesFolder() {
        return (std::filesystem::path(KXSM_MODULE_PATH).parent_path() / "AlertPages").string();
    }

    void TearDown() override {
        for (uint64_t h : live_) module_->FreeContext(h);
        live_.clear();
        if (initialized_) module_->Exit();
        module_.reset();
        KxHost::BindHostServices(nullptr);
        EXPECT_EQ(host_.OutstandingBlocks(), 0u);
        EXPECT_EQ(host_.LiveEngineContexts(), 0u);
    }

    void Init() {
        ASSERT_EQ(module_->Init(table_), 0);
        initialized_ = true;
    }

    uint64_t Create(uint32_t features, uint32_t protocol = KXSM_PROTOCOL_ID) {
        KxsmContextConfig config{protocol, features, 0};
        const uint64_t h = module_->CreateContext(&config);
        if (h) live_.insert(h);
        return h;
    }

    void Free(uint64_t h) {
        live_.erase(h);
        module_->FreeContext(h);
    }

    std::string Log() const { return KxHost::ReadTraceLog(logs_.str()); }

    // The EngineScan calls made on engine contexts of `feature`.
    std::vector<KxHost::HostCall> EngineScansOf(uint32_t feature) const {
        std::vector<KxHost::HostCall> out;
        for (const KxHost::HostCall& c : host_.CallsNamed("EngineScan")) {
            if (c.args.at(0) == feature) out.push_back(c);
        }
        return out;
    }

    // Nothing the module took from the host is still out or was freed wrongly.
    void ExpectNothingHeld() const {
        EXPECT_EQ(host_.OutstandingEngineOutputs(), 0u);
        EXPECT_EQ(host_.BadFrees(), 0u);
        EXPECT_EQ(host_.OutstandingBlocks(), 0u);
    }

    // Trace lines whose message is exactly `message`, whatever the tag.
    size_t CountTraced(const std::string& message) const {
        const std::string log = Log();
        size_t n = 0;
        for (size_t pos = 0; (pos = log.find("> " + message + " - ", pos)) != std::string::npos;
             ++pos)
            ++n;
        return n;
    }

    // The first line that carries `message`, or empty.
    std::string LineOf(const std::string& message) const {
        const std::string log = Log();
        const size_t pos = log.find("> " + message + " - ");
        if (pos == std::string::npos) return {};
        const size_t nl = log.rfind('\n', pos);
        const size_t start = nl == std::string::npos ? 0 : nl + 1;
        const size_t end = log.find("\r\n", pos);
        return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }

    TempFolder logs_;
    KxHost::TestHost host_;
    const KxsmHostTable* table_ = nullptr;
    std::unique_ptr<KxHost::LoadedModule> module_;
    std::set<uint64_t> live_;
    bool initialized_ = false;
};
