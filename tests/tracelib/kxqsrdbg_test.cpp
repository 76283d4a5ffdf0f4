// The real trace library: through the logger as the module uses it, and its
// entry points directly.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "DebugLog.h"
#include "KxComn_Storage.h"
#include "KxPlatform.h"
#include "TempFolder.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include "ScopedUmask.h"

namespace {
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}
}  // namespace
#endif

namespace {

std::string Ini(const std::string& body) {
    return "[ServiceSession]\r\n" + body + "[InteractiveSession]\r\n" + body;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

template <size_t N>
void SetWide(char16_t (&field)[N], const std::u16string& text) {
    ASSERT_LT(text.size(), N);
    std::memcpy(field, text.c_str(), (text.size() + 1) * sizeof(char16_t));
}

class TraceLibrary : public testing::Test {
protected:
    void SetUp() override {
        lib_ = KxPlatform::LoadLibrary(KXSM_TRACELIB_PATH);
        ASSERT_NE(nullptr, lib_);
        Init = reinterpret_cast<KxDbgInitializeFn>(KxPlatform::GetSymbol(lib_, "KxDbgInitialize"));
        Uninit = reinterpret_cast<KxDbgUninitializeFn>(KxPlatform::GetSymbol(lib_, "KxDbgUninitialize"));
        Trace = reinterpret_cast<KxDbgTraceFn>(KxPlatform::GetSymbol(lib_, "KxDbgTrace"));
        Get = reinterpret_cast<KxDbgGetDebugConfigFn>(KxPlatform::GetSymbol(lib_, "KxDbgGetDebugConfig"));
        Set = reinterpret_cast<KxDbgSetDebugConfigFn>(KxPlatform::GetSymbol(lib_, "KxDbgSetDebugConfig"));
        Sequence = reinterpret_cast<KxDbgGetConfigSequenceFn>(KxPlatform::GetSymbol(lib_, "KxDbgGetConfigSequence"));
        ASSERT_TRUE(Init && Uninit && Trace && Get && Set && Sequence);
    }
    void TearDown() override {
        if (lib_ != nullptr) KxPlatform::FreeLibrary(lib_);
    }

    KxDebugConfigW Record(const std::string& folder) {
        KxDebugConfigW r;
        std::memset(&r, 0, sizeof r);
        r.session_kind = 1;
        r.robust = 1;
        r.enable = 1;
        r.read_time.year = 2024;
        r.log_process = 7;
        r.log_unit_type = 9;
        r.level = 273;
        SetWide(r.module_name, u"KxsmHttp");
        std::u16string wide_folder;
        KxPlatform::ToWide(KxPlatform::kCodePageUtf8, folder.data(), folder.size(), wide_folder);
        SetWide(r.log_folder, wide_folder);
        SetWide(r.log_prefix, u"QSR_");
        SetWide(r.log_file, u"KxProxy");
        SetWide(r.log_extension, u"log");
        return r;
    }

    KxPlatform::LibraryHandle lib_ = nullptr;
    KxDbgInitializeFn Init = nullptr;
    KxDbgUninitializeFn Uninit = nullptr;
    KxDbgTraceFn Trace = nullptr;
    KxDbgGetDebugConfigFn Get = nullptr;
    KxDbgSetDebugConfigFn Set = nullptr;
    KxDbgGetConfigSequenceFn Sequence = nullptr;
};

TEST(TraceLibraryThroughLogger, WritesAndAppendsTheLogFile) {
    TempFolder dir;
    std::filesystem::copy_file(KXSM_TRACELIB_PATH, dir.path() / KxPlatform::LibraryFileName("KxQsrDbg.dll"));
    const std::string logs = dir.str() + NativePath("logs/nested/");  // created by the library
    dir.Write("KxProxy.ini", Ini("Enable=1\r\nLevel=273\r\nLogFolder=" + logs + "\r\n"));
    const KxCommon::Storage::Key key(KxCommon::Storage::kKindIniFile, dir.str(), "KxProxy.ini");
    {
        KxCommon::DebugLog log;
        ASSERT_TRUE(log.Initialize("KxsmHttp", key));
        EXPECT_TRUE(log.Trace("src/First.cpp", 1, 1, "first %d", 1));
        EXPECT_TRUE(log.TraceW(u"Second.cpp", 2, 16, u"second %s", u"\u00e9\u20ac"));
        EXPECT_TRUE(log.Uninitialize());
    }
    {
        KxCommon::DebugLog log;
        ASSERT_TRUE(log.Initialize("KxsmHttp", key));
        EXPECT_TRUE(log.Trace("Third.cpp", 3, 256, "third"));
    }
    const std::string text = ReadFile(logs + "QSR_KxProxy.log");
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
    EXPECT_EQ(3u, lines) << text;
    EXPECT_NE(std::string::npos, text.find(" .w. <KxsmHttp> first 1 - First.cpp(1)\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find(" @@@ <KxsmHttp> second \xc3\xa9\xe2\x82\xac - Second.cpp(2)\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find(" !!! <KxsmHttp> third - Third.cpp(3)\r\n")) << text;
    EXPECT_LT(text.find("first"), text.find("third"));
}

// The logger keeps what it read until the library numbers a change: each
// change made in the library decides the very next call.
TEST(TraceLibraryThroughLogger, ChangedSettingsDecideTheNextCall) {
    TempFolder dir;
    std::filesystem::copy_file(KXSM_TRACELIB_PATH, dir.path() / KxPlatform::LibraryFileName("KxQsrDbg.dll"));
    const std::string logs = dir.str() + NativePath("logs/");
    dir.Write("KxProxy.ini", Ini("Enable=1\r\nLevel=1\r\nLogFolder=" + logs + "\r\n"));
    const KxCommon::Storage::Key key(KxCommon::Storage::kKindIniFile, dir.str(), "KxProxy.ini");
    KxCommon::DebugLog log;
    ASSERT_TRUE(log.Initialize("KxsmHttp", key));
    KxDebugConfig config{};
    std::strcpy(config.module_name, "KxsmHttp");
    std::strcpy(config.log_folder, logs.c_str());
    std::strcpy(config.log_prefix, "QSR_");
    std::strcpy(config.log_file, "KxProxy");
    std::strcpy(config.log_extension, "log");
    struct Step {
        uint8_t enable;  // 2: leave the settings as they are
        uint32_t mask;
        uint32_t level;
        bool answer;
        const char* message;  // nullptr: nothing written
    };
    const Step steps[] = {
        {2, 0, 1, true, "a"},        {2, 0, 16, false, nullptr}, {1, 16, 16, true, "b"},
        {2, 0, 1, false, nullptr},   {0, 16, 16, true, nullptr}, {2, 0, 16, true, nullptr},
        {1, 17, 1, true, "c"},       {2, 0, 16, true, "d"},
    };
    std::string expected;
    for (const Step& step : steps) {
        if (step.enable != 2) {
            config.enable = step.enable;
            config.level = step.mask;
            ASSERT_TRUE(log.SetLibraryConfig(config));
        }
        EXPECT_EQ(step.answer, log.Trace("f.cpp", 1, step.level, "%s", step.message ? step.message : "-"));
        if (step.message != nullptr) expected += step.message;
    }
    EXPECT_TRUE(log.Uninitialize());
    const std::string text = ReadFile(logs + "QSR_KxProxy.log");
    std::string got;
    for (size_t at = 0; (at = text.find("> ", at)) != std::string::npos; at += 2) got += text[at + 2];
    EXPECT_EQ(expected, got) << text;
}

TEST_F(TraceLibrary, ConfigRoundTripAndReplacement) {
    TempFolder dir;
    std::string folder = dir.str();
    folder.pop_back();  // the library adds the separator
    const KxDebugConfigW record = Record(folder);
    void* handle = nullptr;
    ASSERT_EQ(0, Init(&handle, &record));
    ASSERT_NE(nullptr, handle);

    KxDebugConfig got;
    std::memset(&got, 0xCC, sizeof got);
    ASSERT_EQ(0, Get(handle, &got));
    EXPECT_EQ(0, std::memcmp(&got, &record, offsetof(KxDebugConfig, module_name)));
    EXPECT_STREQ("KxsmHttp", got.module_name);
    EXPECT_EQ(folder, got.log_folder);
    EXPECT_STREQ("QSR_", got.log_prefix);
    EXPECT_STREQ("KxProxy", got.log_file);
    EXPECT_STREQ("log", got.log_extension);
    EXPECT_EQ(0, got.log_folder[sizeof got.log_folder - 1]);  // the rest is zeroed, not left over

    const KxSystemTime time{};
    EXPECT_EQ(0, Trace(handle, &time, u"one\r\n"));
    EXPECT_EQ("one\r\n", dir.Read("QSR_KxProxy.log"));

    // Switch off and move to another file.
    KxDebugConfig next = got;
    next.enable = 0;
    next.level = 256;
    std::strcpy(next.log_file, "Other");
    ASSERT_EQ(0, Set(handle, &next));
    ASSERT_EQ(0, Get(handle, &got));
    EXPECT_EQ(0, got.enable);
    EXPECT_EQ(256u, got.level);
    EXPECT_STREQ("Other", got.log_file);
    EXPECT_EQ(0, Trace(handle, &time, u"two \u20ac\r\n"));
    EXPECT_EQ("one\r\n", dir.Read("QSR_KxProxy.log"));
    EXPECT_EQ("two \xe2\x82\xac\r\n", dir.Read("QSR_Other.log"));

    // A file that cannot be opened changes nothing.
    dir.Write("blocker", "x");
    std::strcpy(next.log_folder, (dir.str() + NativePath("blocker/sub/")).c_str());
    EXPECT_NE(0, Set(handle, &next));
    ASSERT_EQ(0, Get(handle, &got));
    EXPECT_EQ(folder, got.log_folder);

    EXPECT_EQ(0, Uninit(handle));
}

// Callers copy the settings again only when the sequence moved, so every
// accepted change must move it and nothing else may.
TEST_F(TraceLibrary, ConfigSequenceMovesWithEachChangeOnly) {
    TempFolder dir;
    std::string folder = dir.str();
    folder.pop_back();
    const KxDebugConfigW record = Record(folder);
    void* handle = nullptr;
    ASSERT_EQ(0, Init(&handle, &record));
    uint32_t first = 1;
    ASSERT_EQ(0, Sequence(handle, &first));
    EXPECT_EQ(0u, first & 1);

    KxDebugConfig got;
    ASSERT_EQ(0, Get(handle, &got));
    const KxSystemTime time{};
    EXPECT_EQ(0, Trace(handle, &time, u"line\r\n"));
    uint32_t now = 1;
    ASSERT_EQ(0, Sequence(handle, &now));
    EXPECT_EQ(first, now);  // reads and writes are not changes

    struct Change {
        const char* what;
        uint8_t enable;
        uint32_t level;
        std::string folder;
        bool accepted;
    };
    dir.Write("blocker", "x");
    const Change changes[] = {
        {"switched off", 0, 273, folder, true},
        {"same settings again", 0, 273, folder, true},
        {"another level", 1, 16, folder, true},
        {"a folder that cannot be made", 1, 1, dir.str() + NativePath("blocker/sub/"), false},
    };
    uint32_t before = now;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        KxDebugConfig next = got;
        next.enable = change.enable;
        next.level = change.level;
        std::strcpy(next.log_folder, change.folder.c_str());
        EXPECT_EQ(change.accepted, Set(handle, &next) == 0);
        uint32_t after = 1;
        ASSERT_EQ(0, Sequence(handle, &after));
        EXPECT_EQ(0u, after & 1);
        if (change.accepted) {
            EXPECT_NE(before, after);
        } else {
            EXPECT_EQ(before, after);
        }
        before = after;
    }
    EXPECT_NE(0, Sequence(nullptr, &now));
    EXPECT_NE(0, Sequence(handle, nullptr));
    EXPECT_EQ(0, Uninit(handle));
}

TEST_F(TraceLibrary, BadArgumentsAnswerNonZero) {
    TempFolder dir;
    const KxDebugConfigW record = Record(dir.str());
    KxDebugConfig narrow{};
    const KxSystemTime time{};
    void* handle = &narrow;
    EXPECT_NE(0, Init(nullptr, &record));
    EXPECT_NE(0, Init(&handle, nullptr));
    EXPECT_NE(0, Uninit(nullptr));
    EXPECT_NE(0, Trace(nullptr, &time, u"x"));
    EXPECT_NE(0, Get(nullptr, &narrow));
    EXPECT_NE(0, Set(nullptr, &narrow));

    ASSERT_EQ(0, Init(&handle, &record));
    EXPECT_NE(0, Trace(handle, &time, nullptr));
    EXPECT_NE(0, Get(handle, nullptr));
    EXPECT_NE(0, Set(handle, nullptr));
    EXPECT_EQ(0, Uninit(handle));

    // A log folder below a plain file cannot be created: no handle.
    dir.Write("file", "x");
    handle = &narrow;
    const KxDebugConfigW blocked = Record(dir.str() + NativePath("file/logs/"));
    EXPECT_NE(0, Init(&handle, &blocked));
    EXPECT_EQ(nullptr, handle);
}

#ifndef _WIN32
// Trace lines carry the URLs users visit: the log is its owner's only, the
// folders made for it too, whatever the umask; a link or another user's
// file planted where the log goes (the folder may be a shared one such as
// /tmp) is refused, not written through.
TEST_F(TraceLibrary, TheLogIsTheOwnersOnlyAndNothingPlantedIsWrittenThrough) {
    ScopedUmask open_umask;
    TempFolder dir;
    const KxSystemTime time{};
    const std::string folder = dir.str() + "made/for/it";
    const KxDebugConfigW record = Record(folder);
    void* handle = nullptr;
    ASSERT_EQ(0, Init(&handle, &record));
    EXPECT_EQ(0, Trace(handle, &time, u"line\r\n"));
    EXPECT_EQ(0, Uninit(handle));
    const std::string log = folder + "/QSR_KxProxy.log";
    EXPECT_EQ(ModeOf(log), 0600u);
    EXPECT_EQ(ModeOf(dir.str() + "made"), 0700u);
    EXPECT_EQ(ModeOf(folder), 0700u);

    // A log an earlier run left readable by everyone is closed up.
    chmod(log.c_str(), 0644);
    ASSERT_EQ(0, Init(&handle, &record));
    EXPECT_EQ(0, Uninit(handle));
    EXPECT_EQ(ModeOf(log), 0600u);
    EXPECT_EQ(ReadFile(log), "line\r\n");

    // A link in the log's place: the target is left alone.
    ASSERT_EQ(unlink(log.c_str()), 0);
    dir.Write("target", "keep");
    ASSERT_EQ(symlink((dir.str() + "target").c_str(), log.c_str()), 0);
    handle = nullptr;
    EXPECT_NE(0, Init(&handle, &record));
    EXPECT_EQ(nullptr, handle);
    EXPECT_EQ(dir.Read("target"), "keep");

    if (geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
    ASSERT_EQ(unlink(log.c_str()), 0);
    dir.Write("made/for/it/QSR_KxProxy.log", "");
    ASSERT_EQ(chmod(log.c_str(), 0666), 0);
    ASSERT_EQ(chown(log.c_str(), 65534, 65534), 0);
    EXPECT_NE(0, Init(&handle, &record));
    EXPECT_EQ(ReadFile(log), "");
}
#endif

}  // namespace
