// The utilities trace their failures with the texts other tools look for.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "DebugLog.h"
#include "KxComn_Storage.h"
#include "KxPlatform.h"
#include "TempFolder.h"
#include "Utility.h"

namespace fs = std::filesystem;

namespace {

// The system error for an address inside no module.
#ifdef _WIN32
const std::string kNoModule = "126";  // ERROR_MOD_NOT_FOUND
#else
const std::string kNoModule = "2";  // ENOENT
#endif

TEST(UtilityTraces, FailuresWriteTheirErrorLines) {
    TempFolder dir;
    fs::copy_file(KXSM_TRACELIB_PATH, dir.path() / KxPlatform::LibraryFileName("KxQsrDbg.dll"));
    const std::string section =
        "Enable=1\nLevel=273\nLogFolder=" + dir.str() +
        "\nLogPrefix=QSR_\nLogFile=KxProxy\nLogExtension=log\n";
    dir.Write("KxProxy.ini", "[ServiceSession]\n" + section + "[InteractiveSession]\n" + section);
    const KxCommon::Storage::Key key(KxCommon::Storage::kKindIniFile, dir.str(), "KxProxy.ini");
    ASSERT_TRUE(KxCommon::DebugLog::Instance().Initialize("KxsmHttp", key));

    const std::string missing = dir.str() + "missing.bin";
    EXPECT_EQ(KxCommon::GetFileSize(missing.c_str()), -1);
    EXPECT_EQ(KxCommon::GetFileSizeW(u"/nonexistent/w\u00E9.bin"), -1);
    EXPECT_EQ(KxCommon::GetApplicationPath(reinterpret_cast<const void*>(uintptr_t{16})), "");
    KxCommon::DebugLog::Instance().Uninitialize();

    const std::string log = dir.Read("QSR_KxProxy.log");
    const std::string expected[] = {
        " !!! <KxsmHttp> GetFileSize // ::open failed (errno=2, file=" + missing + ") - Utility.cpp(",
        " !!! <KxsmHttp> GetFileSizeW // ::open failed (errno=2, file=/nonexistent/w\xC3\xA9.bin) - "
        "Utility.cpp(",
        " !!! <KxsmHttp> GetApplicationPath // GetModuleFileName error (" + kNoModule + ") - Utility.cpp(",
    };
    for (const std::string& line : expected) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
    }
}

}  // namespace
