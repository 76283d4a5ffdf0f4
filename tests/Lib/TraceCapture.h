// Runs the process-wide logger into a temporary folder for one test suite,
// so tests can read the error lines a call wrote.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DebugLog.h"
#include "KxComn_Storage.h"
#include "KxPlatform.h"
#include "TempFolder.h"

class TraceCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<TempFolder>();
        std::filesystem::copy_file(KXSM_TRACELIB_PATH,
                                   folder_->path() / KxPlatform::LibraryFileName("KxQsrDbg.dll"));
        const std::string section = "Enable=1\nLevel=273\nLogFolder=" + folder_->str() +
                                    "\nLogPrefix=QSR_\nLogFile=KxProxy\nLogExtension=log\n";
        folder_->Write("KxProxy.ini", "[ServiceSession]\n" + section + "[InteractiveSession]\n" + section);
        const KxCommon::Storage::Key key(KxCommon::Storage::kKindIniFile, folder_->str(), "KxProxy.ini");
        ASSERT_TRUE(KxCommon::DebugLog::Instance().Initialize("KxsmHttp", key));
    }
    static void TearDownTestSuite() {
        KxCommon::DebugLog::Instance().Uninitialize();
        folder_.reset();
    }

    void SetUp() override { Mark(); }

    // Forgets what was written so far.
    void Mark() { mark_ = Log().size(); }

    // Messages of the error lines written since the last Mark, in order.
    std::vector<std::string> ErrorsSince() const {
        static const std::string kTag = " !!! <KxsmHttp> ";
        const std::string text = Log().substr(mark_);
        std::vector<std::string> errors;
        for (size_t at = text.find(kTag); at != std::string::npos; at = text.find(kTag, at + 1)) {
            const size_t begin = at + kTag.size();
            // The source location follows the last " - " of the line; the
            // message itself may hold " - " too.
            const size_t end = text.rfind(" - ", text.find("\r\n", begin));
            errors.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        }
        return errors;
    }

    // The one error expected from a call, or none for null.
    void ExpectErrorsSince(const char* expected) const {
        const std::vector<std::string> errors = ErrorsSince();
        if (expected == nullptr) {
            EXPECT_TRUE(errors.empty()) << "first: " << errors.front();
        } else {
            ASSERT_EQ(errors.size(), 1u) << Log().substr(mark_);
            EXPECT_EQ(errors[0], expected);
        }
    }

private:
    static std::string Log() { return folder_->Read("QSR_KxProxy.log"); }

    static inline std::unique_ptr<TempFolder> folder_;
    size_t mark_ = 0;
};

// A copy of `text` in a block of exactly its size, with no NUL after it, so
// the sanitizer catches any read past the end.
class ExactBuffer {
public:
    explicit ExactBuffer(const std::string& text) : size_(text.size()), data_(new char[text.size()]) {
        text.copy(data_.get(), size_);
    }
    std::string_view view() const { return {data_.get(), size_}; }

private:
    size_t size_;
    std::unique_ptr<char[]> data_;
};
