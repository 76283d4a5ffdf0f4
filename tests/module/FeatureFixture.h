// The fixtures of the feature tests, one header for all of them: scans
// through the loaded module, the feature's record builders in this process
// against a test host, and the helpers both read records with.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../Lib/TraceCapture.h"
#include "DetectionRecords.h"
#include "ModuleFixture.h"
#include "kxsm/KxsmRecords.h"

// A record a host call carried, checked for its size.
template <class T>
T RecordOf(const KxHost::HostCall& call) {
    T record{};
    EXPECT_EQ(call.data.size(), sizeof(T));
    std::memcpy(&record, call.data.data(), std::min(call.data.size(), sizeof(T)));
    return record;
}

inline bool AllZero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + n, [](uint8_t x) { return x == 0; });
}

// True when every byte of `record` in [from, to) is zero.
template <class T>
bool ZeroBetween(const T& record, size_t from, size_t to) {
    return AllZero(reinterpret_cast<const uint8_t*>(&record) + from, to - from);
}

inline std::u16string U16(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// A UTF-16 record field up to its terminator, never past `chars`.
inline std::u16string Field(const char16_t* text, size_t chars) {
    size_t n = 0;
    while (n < chars && text[n] != u'\0') ++n;
    return std::u16string(text, n);
}

// What a scan answered and the message and flags of the block handed back.
struct Outcome {
    int32_t result = 0;
    std::string message;
    uint32_t flags = 0;
};

// Scans through the loaded module.
class FeatureTest : public ModuleTest {
protected:
    // One content block through KxsmScan; the block handed back is read and
    // freed.
    Outcome ScanBlock(uint64_t h, uint32_t direction, const std::string& message,
                      const std::string& url, uint32_t flags, void* result_copy = nullptr) {
        KxsmContentBlock* block = KxHost::BuildContentBlock(host_, direction, message, url, flags);
        EXPECT_NE(block, nullptr);
        if (block == nullptr) return {};
        PrepareBlock(*block);
        KxsmDescriptor d = KxHost::MakeDescriptor(block, result_copy);
        Outcome out;
        out.result = module_->Scan(h, &d);
        if (d.block != nullptr) {
            out.message = KxHost::ContentBlockText(d.block);
            out.flags = d.block->flags;
            KxHost::FreeContentBlock(host_, d.block);
        }
        return out;
    }
    // Fills what a test wants in each block before it is scanned.
    virtual void PrepareBlock(KxsmContentBlock&) {}
};

// A feature's record builders in this process, reporting to a test host;
// the error lines they trace are read back.
class RecordTest : public TraceCapture {
protected:
    void SetUp() override {
        TraceCapture::SetUp();
        table_ = KxHost::BindHostServices(&host_);
        channel_ = DetectionChannel{table_, KXSM_PROTOCOL_ID};
    }
    void TearDown() override {
        EXPECT_EQ(host_.OutstandingEngineOutputs(), 0u);
        EXPECT_EQ(host_.BadFrees(), 0u);
        KxHost::BindHostServices(nullptr);
    }
    // A block of the request `url` with fixed requester fields.
    KxsmContentBlock Block(const std::string& url, uint32_t flags = 0) {
        KxsmContentBlock block{};
        std::memcpy(block.url, url.data(), std::min(url.size(), sizeof(block.url) - 1));
        block.flags = flags;
        block.pid = 4321;
        block.tid = 8765;
        block.ra_count = 2;
        block.ra_list = reinterpret_cast<void*>(uintptr_t{0x1234});
        return block;
    }
    // The one call of that name.
    KxHost::HostCall Only(const std::string& name) {
        const auto calls = host_.CallsNamed(name);
        EXPECT_EQ(calls.size(), 1u) << name;
        return calls.empty() ? KxHost::HostCall{} : calls.front();
    }

    KxHost::TestHost host_;
    const KxsmHostTable* table_ = nullptr;
    DetectionChannel channel_{};
};
