// A test host bound as the host service table, with a temporary folder of
// its own; every test must give back every block and leave no temporary
// body file behind.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "ContentBlock.h"
#include "HttpScanData.h"
#include "TempFolder.h"
#include "TestHost.h"
#include "TraceCapture.h"

class HostBlockTest : public TraceCapture {
protected:
    void SetUp() override {
        TraceCapture::SetUp();
        host_.SetTempFolder(temp_.str());
        table_ = KxHost::BindHostServices(&host_);
    }
    void TearDown() override {
        EXPECT_EQ(host_.OutstandingBlocks(), 0u);
        EXPECT_EQ(host_.BadFrees(), 0u);
        EXPECT_EQ(TempFiles(), 0u);
        KxHost::BindHostServices(nullptr);
    }

    // Temporary body files the module made ("htt" is their prefix).
    virtual size_t TempFiles() const {
        size_t n = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(temp_.path())) {
            if (e.path().filename().string().rfind("htt", 0) == 0) ++n;
        }
        return n;
    }

    CHttpScanData Wrap(KxsmContentBlock* block) {
        return CHttpScanData(table_->AllocBlock, table_->FreeBlock, block);
    }
    // Hands the block back and frees it as the host does.
    void GiveBack(CHttpScanData& data) { KxHost::FreeContentBlock(host_, data.GetScanData()); }
    // A host block holding `text` with its NUL, as a file-kind body wants it.
    char* HostString(const std::string& text) {
        auto* p = static_cast<char*>(table_->AllocBlock(static_cast<uint32_t>(text.size() + 1)));
        std::memcpy(p, text.c_str(), text.size() + 1);
        return p;
    }

    TempFolder temp_;
    KxHost::TestHost host_;
    const KxsmHostTable* table_ = nullptr;
};
