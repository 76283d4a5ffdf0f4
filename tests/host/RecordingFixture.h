// A fixture over the recording module (recording_module.cpp) and the test
// host: the module as a loaded session, and its recording functions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "KxPlatform.h"
#include "ModuleLoader.h"
#include "TestHost.h"
#include "TransactionDriver.h"

class RecordingModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(loaded_.ok()) << loaded_.error();
        ASSERT_EQ(session_.Init(table_), KXSM_OK);
        auto* lib = KxPlatform::LoadLibrary(KXSM_RECORDING_MODULE);  // the same, already loaded
        ASSERT_NE(lib, nullptr);
        blocks_ = reinterpret_cast<BlocksFn>(KxPlatform::GetSymbol(lib, "RecordedBlocks"));
        bodies_ = reinterpret_cast<BodiesFn>(KxPlatform::GetSymbol(lib, "RecordedBodySizes"));
        reset_ = reinterpret_cast<void (*)()>(KxPlatform::GetSymbol(lib, "ResetRecording"));
        flags_ = reinterpret_cast<void (*)(uint32_t, uint32_t)>(
            KxPlatform::GetSymbol(lib, "SetFirstScanFlags"));
        queue_ = reinterpret_cast<void (*)(int32_t)>(KxPlatform::GetSymbol(lib, "QueueResult"));
        ASSERT_TRUE(blocks_ && bodies_ && reset_ && flags_ && queue_);
        reset_();
        KxPlatform::FreeLibrary(lib);
    }
    void TearDown() override {
        session_.Exit();
        KxHost::BindHostServices(nullptr);
        EXPECT_EQ(host_.OutstandingBlocks(), 0u);
        EXPECT_EQ(host_.BadFrees(), 0u);
    }
    // The last content block the module was handed, and how many it was.
    const KxsmContentBlock& Last() const {
        size_t n = 0;
        const KxsmContentBlock* b = blocks_(&n);
        EXPECT_GT(n, 0u);
        return b[n - 1];
    }
    size_t BlockCount() const {
        size_t n = 0;
        blocks_(&n);
        return n;
    }
    std::vector<uint64_t> BodySizes() const {
        size_t n = 0;
        const uint64_t* b = bodies_(&n);
        return std::vector<uint64_t>(b, b + n);
    }
    using BlocksFn = const KxsmContentBlock* (*)(size_t*);
    using BodiesFn = const uint64_t* (*)(size_t*);
    KxHost::TestHost host_;
    const KxsmHostTable* table_ = KxHost::BindHostServices(&host_);
    KxHost::LoadedModule loaded_{KXSM_RECORDING_MODULE, KxHost::InPlace{}};
    KxHost::ModuleSession session_{loaded_};
    BlocksFn blocks_ = nullptr;
    BodiesFn bodies_ = nullptr;
    void (*reset_)() = nullptr;                    // forget what was seen and asked for
    void (*flags_)(uint32_t, uint32_t) = nullptr;  // flags set at each first scan
    void (*queue_)(int32_t) = nullptr;             // the next scans' results
};
