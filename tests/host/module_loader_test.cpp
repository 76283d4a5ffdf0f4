// Private module copies: staging, export resolution, fresh static state per
// load, failures, and clean-up of the folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "HostServices.h"
#include "ModuleLoader.h"
#include "TempFolder.h"
#include "TestHost.h"

#ifndef _WIN32
#include "ScopedUmask.h"
#endif

namespace {

namespace fs = std::filesystem;
using KxHost::LoadedModule;
using KxHost::ModuleOptions;

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ModuleLoaderTest : public ::testing::Test {
protected:
    void TearDown() override { KxHost::BindHostServices(nullptr); }
    KxHost::TestHost host_;
    const KxsmHostTable* table_ = KxHost::BindHostServices(&host_);
};

TEST_F(ModuleLoaderTest, StagesAPrivateCopyWithItsFilesAndRemovesIt) {
    TempFolder src;
    const std::string tracelib = src.str() + "libKxQsrDbg.so";
    std::ofstream(tracelib, std::ios::binary) << "trace library bytes";

    ModuleOptions options{FAKE_MODULE_PATH, tracelib, "[ServiceSession]\nEnable=1\n"};
    std::string folder;
    {
#ifndef _WIN32
        ScopedUmask open_umask;
#endif
        LoadedModule module(options);
        ASSERT_TRUE(module.ok()) << module.error();
        folder = module.folder();
        ASSERT_FALSE(folder.empty());
        EXPECT_EQ(folder.back(), KxPlatform::kPathSeparator);
        const fs::path dir(folder);
        EXPECT_TRUE(fs::exists(dir / fs::path(FAKE_MODULE_PATH).filename()));
        EXPECT_EQ(ReadAll(dir / "libKxQsrDbg.so"), "trace library bytes");
        EXPECT_EQ(ReadAll(dir / "KxProxy.ini"), options.ini_text);
#ifndef _WIN32
        // The module is loaded from it: nobody else may enter, let alone
        // swap it, whatever the umask (open here).
        EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
#endif

        EXPECT_EQ(module.Init(table_), 1);
        EXPECT_EQ(module.Init(table_), 2);
        KxsmContextConfig config{KXSM_PROTOCOL_ID, 0x84, 0};
        EXPECT_EQ(module.CreateContext(&config), 0x84u);
        EXPECT_EQ(module.Scan(5, nullptr), 5);
        module.FreeContext(5);
        EXPECT_EQ(module.Exit(), 0);
        EXPECT_EQ(host_.ReportedErrors(), (std::vector<int32_t>{1, 2}));

        module.Unload();
        EXPECT_FALSE(module.ok());
        EXPECT_EQ(module.Init, nullptr);
        EXPECT_EQ(module.Scan, nullptr);
        EXPECT_TRUE(fs::exists(dir)); // stays until destruction
    }
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ModuleLoaderTest, EachLoadStartsWithFreshStaticState) {
    ModuleOptions options{FAKE_MODULE_PATH, "", ""};
    LoadedModule first(options);
    LoadedModule second(options);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_NE(first.folder(), second.folder());
    EXPECT_FALSE(fs::exists(first.folder() + "KxProxy.ini")); // none asked for
    EXPECT_EQ(first.Init(table_), 1);
    EXPECT_EQ(first.Init(table_), 2);
    EXPECT_EQ(second.Init(table_), 1);
}

TEST_F(ModuleLoaderTest, FailuresSayWhatWentWrong) {
    TempFolder src;
    const std::string not_a_library = src.str() + "libKxsmHttp.so";
    std::ofstream(not_a_library, std::ios::binary) << "not an ELF file";
    struct Case {
        const char* what;
        ModuleOptions options;
        const char* error_part;
    };
    const Case cases[] = {
        {"no path", {"", "", ""}, "no module path"},
        {"missing module", {src.str() + "absent.so", "", ""}, "absent.so"},
        {"missing trace library", {FAKE_MODULE_PATH, src.str() + "libKxQsrDbg.so", ""},
         "trace library"},
        {"not a library", {not_a_library, "", ""}, "cannot load"},
        {"missing export", {FAKE_MODULE_NOSCAN_PATH, "", ""}, "KxsmScan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string folder;
        {
            LoadedModule module(c.options);
            EXPECT_FALSE(module.ok());
            EXPECT_NE(module.error().find(c.error_part), std::string::npos) << module.error();
            EXPECT_EQ(module.Init, nullptr);
            EXPECT_EQ(module.Scan, nullptr);
            folder = module.folder();
        }
        if (!folder.empty()) {
            EXPECT_FALSE(fs::exists(folder));
        }
    }
}

TEST_F(ModuleLoaderTest, InPlaceLoadsTheModuleWhereItLiesAndLeavesItsFolder) {
    const fs::path path(FAKE_MODULE_PATH);
    {
        LoadedModule module(FAKE_MODULE_PATH, KxHost::InPlace{});
        ASSERT_TRUE(module.ok()) << module.error();
        EXPECT_EQ(fs::path(module.folder()), fs::path(path.parent_path().string() +
                                                      KxPlatform::kPathSeparator));
        EXPECT_GE(module.Init(table_), 1) << "the module runs";
    }
    EXPECT_TRUE(fs::exists(path)) << "nothing of an in-place module is removed";

    for (const std::string& bad : {std::string(), path.string() + ".absent"}) {
        LoadedModule module(bad, KxHost::InPlace{});
        EXPECT_FALSE(module.ok());
        EXPECT_FALSE(module.error().empty());
        EXPECT_EQ(module.Scan, nullptr);
    }
    LoadedModule noscan(FAKE_MODULE_NOSCAN_PATH, KxHost::InPlace{});
    EXPECT_NE(noscan.error().find("KxsmScan"), std::string::npos) << noscan.error();
}

TEST(TraceLog, ReadsTheLogNamedByTheIniText) {
    TempFolder logs;
    const std::string ini = KxHost::TraceIniText(logs.str(), 273);
    for (const char* section : {"[ServiceSession]", "[InteractiveSession]"}) {
        const size_t at = ini.find(section);
        ASSERT_NE(at, std::string::npos) << section;
        const std::string rest = ini.substr(at);
        for (const std::string key : {"Enable=1\n", "Level=273\n", "LogPrefix=QSR_\n",
                                      "LogFile=KxProxy\n", "LogExtension=log\n"}) {
            EXPECT_NE(rest.find(key), std::string::npos) << section << " " << key;
        }
        EXPECT_NE(rest.find("LogFolder=" + logs.str() + "\n"), std::string::npos);
    }

    EXPECT_EQ(KxHost::ReadTraceLog(logs.str()), "");
    logs.Write("QSR_KxProxy.log", "line 1\r\nline 2\r\n");
    EXPECT_EQ(KxHost::ReadTraceLog(logs.str()), "line 1\r\nline 2\r\n");
    EXPECT_EQ(KxHost::ReadTraceLog(logs.path().string()), "line 1\r\nline 2\r\n");
}

#if defined(KXSM_MODULE_PATH) && defined(KXSM_TRACELIB_PATH)
// The staged INI and trace library together turn the module's trace on.
TEST_F(ModuleLoaderTest, TraceSettingsReachTheRealModule) {
    TempFolder logs;
    // The default record names the alert pages built beside the module.
    host_.ServeConfiguration(KxHost::HostConfiguration{});
    {
        LoadedModule module(
            {KXSM_MODULE_PATH, KXSM_TRACELIB_PATH, KxHost::TraceIniText(logs.str(), 273)},
            {(std::filesystem::path(KXSM_MODULE_PATH).parent_path() / "AlertPages").string()});
        ASSERT_TRUE(module.ok()) << module.error();
        ASSERT_EQ(module.Init(table_), 0);
        module.Exit();
    }
    const std::string log = KxHost::ReadTraceLog(logs.str());
    EXPECT_NE(log.find("KxsmInit() called"), std::string::npos) << log;
    EXPECT_EQ(host_.OutstandingBlocks(), 0u);
}
#endif

}  // namespace
