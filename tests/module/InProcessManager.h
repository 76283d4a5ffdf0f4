// A scan manager of this process (not the loaded module) over a test host,
// for tests that read a context's own state; one context with `features`.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ContentBlock.h"
#include "ConfigRecords.h"
#include "HttpScanContext.h"
#include "HttpScanManager.h"
#include "TestHost.h"

class InProcessManager {
public:
    // Check `ok()` before use: gtest assertions cannot stop a constructor.
    explicit InProcessManager(uint32_t features,
                              const KxHost::HostConfiguration& config = KxHost::HostConfiguration{}) {
        static const int anchor = 0;
        host.ServeConfiguration(config);
        const KxsmHostTable* table = KxHost::BindHostServices(&host);
        manager_ = std::make_unique<CHttpScanManager>();
        if (manager_->Init(table, &anchor) != 0) return;
        KxsmContextConfig context{KXSM_PROTOCOL_ID, features, 0};
        handle_ = manager_->CreateContextExport(&context);
    }
    // Frees everything and checks that the module held nothing back.
    ~InProcessManager() {
        if (handle_ != 0) manager_->FreeContext(handle_);
        manager_->Exit();
        manager_.reset();
        KxHost::BindHostServices(nullptr);
        EXPECT_EQ(host.OutstandingBlocks(), 0u);
        EXPECT_EQ(host.OutstandingEngineOutputs(), 0u);
        EXPECT_EQ(host.BadFrees(), 0u);
        EXPECT_EQ(host.LiveEngineContexts(), 0u);
    }
    InProcessManager(const InProcessManager&) = delete;
    InProcessManager& operator=(const InProcessManager&) = delete;

    bool ok() const { return handle_ != 0; }
    const CHttpScanContext& context() const {
        return *reinterpret_cast<const CHttpScanContext*>(handle_);
    }

    // One request scan; the block the module hands back is freed.
    int32_t ScanRequest(const std::string& message, const std::string& url, uint32_t flags) {
        return Scan(KXSM_DIRECTION_REQUEST, message, url, flags);
    }
    int32_t Scan(uint32_t direction, const std::string& message, const std::string& url,
                 uint32_t flags) {
        KxsmContentBlock* block = KxHost::BuildContentBlock(host, direction, message, url, flags);
        if (block == nullptr) return KXSM_RESULT_FAILED;
        KxsmDescriptor d = KxHost::MakeDescriptor(block);
        const int32_t result = manager_->Scan(handle_, &d);
        KxHost::FreeContentBlock(host, d.block);
        return result;
    }

    KxHost::TestHost host;

private:
    std::unique_ptr<CHttpScanManager> manager_;
    uint64_t handle_ = 0;
};
