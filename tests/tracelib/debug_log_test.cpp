// The trace logger against a scriptable fake trace library staged, with an
// optional KxProxy.ini, in a fresh folder the way the module finds them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "AnsiText.h"
#include "DebugLog.h"
#include "KxComn_Storage.h"
#include "KxPlatform.h"
#include "KxTrace.h"
#include "TempFolder.h"

namespace {

using KxCommon::DebugLog;
using KxCommon::Storage::Key;

std::string U8(const std::u16string& w) {
    std::string out;
    KxPlatform::FromWide(KxPlatform::kCodePageUtf8, w.data(), w.size(), out);
    return out;
}

// Both sections, since the test may run in either kind of session.
std::string Ini(const std::string& body) {
    return "[ServiceSession]\r\n" + body + "[InteractiveSession]\r\n" + body;
}

const std::string kOnAll = Ini("Enable=1\r\nLevel=273\r\n");

class Staged {
public:
    explicit Staged(const char* library = FAKE_KXDBG_PATH, const std::string& ini = kOnAll) {
        if (!ini.empty()) dir_.Write("KxProxy.ini", ini);
        if (library == nullptr) return;
        const auto path = dir_.path() / KxPlatform::LibraryFileName("KxQsrDbg.dll");
        std::filesystem::copy_file(library, path);
        // The logger's own load of the same file reaches this instance.
        lib_ = KxPlatform::LoadLibrary(path.string().c_str());
        EXPECT_NE(nullptr, lib_);
        Resolve(script_init_, "FakeKxDbgScriptInitialize");
        Resolve(script_config_, "FakeKxDbgScriptConfig");
        Resolve(script_trace_, "FakeKxDbgScriptTrace");
        Resolve(line_count_, "FakeKxDbgLineCount");
        Resolve(line_, "FakeKxDbgLine");
        Resolve(init_record_, "FakeKxDbgInitRecord");
        Resolve(counts_, "FakeKxDbgCounts");
    }
    ~Staged() {
        if (lib_ != nullptr) KxPlatform::FreeLibrary(lib_);
    }
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

    Key key(uint32_t kind = KxCommon::Storage::kKindIniFile) const { return Key(kind, dir_.str(), "KxProxy.ini"); }
    const TempFolder& dir() const { return dir_; }

    void ScriptInitialize(int32_t status, bool null_handle) { script_init_(status, null_handle); }
    void ScriptConfig(int32_t status, uint8_t enable, uint32_t level) { script_config_(status, enable, level); }
    void ScriptTrace(int32_t status) { script_trace_(status); }

    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        for (size_t i = 0, n = line_count_(); i < n; ++i) {
            std::u16string line(line_(i, nullptr, 0), u'\0');
            line_(i, line.data(), line.size() + 1);
            out.push_back(U8(line));
        }
        return out;
    }
    std::u16string WideLine(size_t i) const {
        std::u16string line(line_(i, nullptr, 0), u'\0');
        line_(i, line.data(), line.size() + 1);
        return line;
    }
    KxDebugConfigW InitRecord() const {
        KxDebugConfigW record;
        init_record_(&record);
        return record;
    }
    struct Counts {
        int init = 0, uninit = 0, config = 0;
    };
    Counts counts() const {
        Counts c;
        counts_(&c.init, &c.uninit, &c.config);
        return c;
    }

private:
    template <class Fn>
    void Resolve(Fn& fn, const char* name) {
        fn = reinterpret_cast<Fn>(KxPlatform::GetSymbol(lib_, name));
        ASSERT_NE(nullptr, fn) << name;
    }

    TempFolder dir_;
    KxPlatform::LibraryHandle lib_ = nullptr;
    void (*script_init_)(int32_t, bool) = nullptr;
    void (*script_config_)(int32_t, uint8_t, uint32_t) = nullptr;
    void (*script_trace_)(int32_t) = nullptr;
    size_t (*line_count_)() = nullptr;
    size_t (*line_)(size_t, char16_t*, size_t) = nullptr;
    void (*init_record_)(KxDebugConfigW*) = nullptr;
    void (*counts_)(int*, int*, int*) = nullptr;
};

// date time pid:tid tag <module> message - file(line) CR LF
const std::regex kLine(
    R"(^(\d{2})/(\d{2})/(\d{4}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}) ([0-9a-f]{4,}):([0-9a-f]{4,}) (.{3}) <KxsmHttp> (.*) - ([^ ]+)\((\d+)\)\r\n$)");

std::string MessageOf(const std::string& line) {
    std::smatch m;
    return std::regex_match(line, m, kLine) ? m[11].str() : "<no match: " + line + ">";
}

TEST(DebugLog, LineCarriesTimeIdsTagModuleMessageAndSourcePlace) {
    Staged staged;
    DebugLog log;
    ASSERT_TRUE(log.Initialize("KxsmHttp", staged.key()));
    KxPlatform::SystemTime before;
    KxPlatform::GetLocalTime(&before);
    EXPECT_TRUE(log.Trace("/build/src/module/HttpScanManager.cpp", 123, 1, "Created %d contexts (%s)", 2, "pool"));
    EXPECT_TRUE(log.Trace("C:\\src\\Lib\\HttpParseUtil.cpp", 7, 16, "windows path"));
    EXPECT_TRUE(log.Trace("bare.cpp", 4294967, 256, "bare"));

    const auto lines = staged.Lines();
    ASSERT_EQ(3u, lines.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
    EXPECT_EQ(before.day, std::stoi(m[1]));
    EXPECT_EQ(before.month, std::stoi(m[2]));
    EXPECT_EQ(before.year, std::stoi(m[3]));
    EXPECT_EQ(KxPlatform::CurrentProcessId(), std::stoul(m[8], nullptr, 16));
    EXPECT_EQ(KxPlatform::CurrentThreadId(), std::stoul(m[9], nullptr, 16));
    EXPECT_EQ(".w.", m[10]);
    EXPECT_EQ("Created 2 contexts (pool)", m[11]);
    EXPECT_EQ("HttpScanManager.cpp", m[12]);
    EXPECT_EQ("123", m[13]);
    EXPECT_NE(std::string::npos, lines[1].find("@@@ <KxsmHttp> windows path - HttpParseUtil.cpp(7)\r\n")) << lines[1];
    EXPECT_NE(std::string::npos, lines[2].find("!!! <KxsmHttp> bare - bare.cpp(4294967)\r\n")) << lines[2];
}

TEST(DebugLog, LevelMaskFiltersAndTagsNameTheLevel) {
    const struct {
        uint32_t mask;
        uint32_t level;
        bool written;
        const char* tag;
    } cases[] = {
        {256, 1, false, nullptr}, {256, 16, false, nullptr}, {256, 256, true, "!!!"},
        {273, 1, true, ".w."},    {273, 16, true, "@@@"},    {273, 256, true, "!!!"},
        {0xFFFF, 2, true, "???"}, {0xFFFF, 17, true, "???"}, {16, 17, true, "???"},
        {0, 256, false, nullptr},
    };
    Staged staged;
    DebugLog log;
    ASSERT_TRUE(log.Initialize("KxsmHttp", staged.key()));
    size_t expected_lines = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mask " << c.mask << " level " << c.level);
        staged.ScriptConfig(0, 1, c.mask);
        EXPECT_EQ(c.written, log.Trace("f.cpp", 1, c.level, "x"));
        EXPECT_EQ(c.mask, log.LevelMask());
        const auto lines = staged.Lines();
        if (c.written) ++expected_lines;
        ASSERT_EQ(expected_lines, lines.size());
        if (c.written) {
            EXPECT_NE(std::string::npos, lines.back().find(std::string(" ") + c.tag + " <KxsmHttp> x"));
        }
    }
}

TEST(DebugLog, SettingsComeFromTheIniAndTheLibraryAnswerWins) {
    // Mask 256 from the INI, while the library gives no answer.
    {
        Staged staged(FAKE_KXDBG_PATH, Ini("Enable=1\r\nLevel=256\r\n"));
        DebugLog log;
        ASSERT_TRUE(log.Initialize("KxsmHttp", staged.key()));
        EXPECT_TRUE(log.IsEnabled());
        EXPECT_FALSE(log.Trace("f.cpp", 1, 1, "trace"));
        EXPECT_FALSE(log.Trace("f.cpp", 1, 16, "info"));
        EXPECT_TRUE(log.Trace("f.cpp", 1, 256, "error"));
        ASSERT_EQ(1u, staged.Lines().size());
        EXPECT_EQ("error", MessageOf(staged.Lines()[0]));
    }
    // No INI: Enable 0 and Level 256; the library is loaded but nothing is
    // written until its configuration says otherwise.
    {
        Staged staged(FAKE_KXDBG_PATH, "");
        DebugLog log;
        ASSERT_TRUE(log.Initialize("KxsmHttp", staged.key()));
        EXPECT_FALSE(log.IsEnabled());
        EXPECT_EQ(256u, log.LevelMask());
        EXPECT_TRUE(log.Trace("f.cpp", 1, 256, "off"));  // disabled: true, nothing written
        EXPECT_TRUE(staged.Lines().empty());
        staged.ScriptConfig(0, 1, 1);
        EXPECT_TRUE(log.Trace("f.cpp", 1, 1, "on"));
        EXPECT_FALSE(log.Trace("f.cpp", 1, 256, "filtered"));
        staged.ScriptConfig(-1, 0, 0);  // a failing answer keeps the last settings
        EXPECT_TRUE(log.Trace("f.cpp", 1, 1, "still on"));
        const auto lines = staged.Lines();
        ASSERT_EQ(2u, lines.size());
        EXPECT_EQ("on", MessageOf(lines[0]));
        EXPECT_EQ("still on", MessageOf(lines[1]));
    }
}

TEST(DebugLog, EveryCallRefreshesOnceEvenWhenDisabled) {
    Staged staged(FAKE_KXDBG_PATH, "");
    DebugLog log;
    ASSERT_TRUE(log.Initialize("KxsmHttp", staged.key()));
    const int before = staged.counts().config;
    log.Trace("f.cpp", 1, 1, "a");
    log.TraceText("f.cpp", 1, 1, "b");
    log.TraceW(u"f.cpp", 1, 1, u"c");
    log.DumpMemory("f.cpp", 1, 16, "d", 1);
    EXPECT_EQ(before + 4, staged.counts().config);
    EXPECT_TRUE(staged.Lines().empty());
}

TEST(DebugLog, InitRecordCarriesSettingsAndDefaults) {
    Staged staged(FAKE_KXDBG_PATH,
                  Ini("Enable=1\r\nLevel=17\r\nLogProcess=3\r\nLogUnitType=4\r\nLogFolder=/var/log/x/\r\n"
                      "LogPrefix=P_\r\nLogFile=F\r\nLogExtension=txt\r\nRobust=5\r\nDebugger=0\r\n"));
    DebugLog log;
    ASSERT_TRUE(log.Initialize("KxsmHttp", staged.key()));
    KxDebugConfigW r = staged.InitRecord();
    EXPECT_EQ(1, r.enable);
    EXPECT_EQ(17u, r.level);
    EXPECT_EQ(3u, r.log_process);
    EXPECT_EQ(4u, r.log_unit_type);
    EXPECT_EQ(0u, r.unit_kind);
    EXPECT_EQ(1, r.robust);
    EXPECT_EQ(0, r.debugger);
    EXPECT_LE(r.session_kind, 1);
    KxPlatform::SystemTime now;
    KxPlatform::GetLocalTime(&now);
    EXPECT_EQ(now.year, r.read_time.year);
    EXPECT_EQ("KxsmHttp", U8(r.module_name));
    EXPECT_EQ("/var/log/x/", U8(r.log_folder));
    EXPECT_EQ("P_", U8(r.log_prefix));
    EXPECT_EQ("F", U8(r.log_file));
    EXPECT_EQ("txt", U8(r.log_extension));

    Staged defaults(FAKE_KXDBG_PATH, "");
    DebugLog other;
    ASSERT_TRUE(other.Initialize("A-module-name-that-is-longer-than-31-chars", defaults.key()));
    r = defaults.InitRecord();
    EXPECT_EQ(0, r.enable);
    EXPECT_EQ(256u, r.level);
    EXPECT_EQ("A-module-name-that-is-longer-th", U8(r.module_name));
    EXPECT_EQ(KxPlatform::DefaultLogFolder(), U8(r.log_folder));
    EXPECT_EQ("QSR_", U8(r.log_prefix));
    EXPECT_EQ("KxProxy", U8(r.log_file));
    EXPECT_EQ("log", U8(r.log_extension));
    // The line carries the whole name.
    defaults.ScriptConfig(0, 1, 1);
    EXPECT_TRUE(other.Trace("f.cpp", 1, 1, "m"));
    EXPECT_NE(std::string::npos, defaults.Lines().at(0).find("<A-module-name-that-is-longer-than-31-chars> m"));
}

TEST(DebugLog, TracingStaysOffWithoutAUsableLibrary) {
    // Library absent.
    {
        Staged staged(nullptr);
        DebugLog log;
        EXPECT_FALSE(log.Initialize("KxsmHttp", staged.key()));
        EXPECT_FALSE(log.IsInitialized());
        EXPECT_FALSE(log.Trace("f.cpp", 1, 256, "x"));
        EXPECT_FALSE(log.TraceText("f.cpp", 1, 256, "x"));
        EXPECT_FALSE(log.TraceW(u"f.cpp", 1, 256, u"x"));
        EXPECT_FALSE(log.DumpMemory("f.cpp", 1, 16, "x", 1));
        EXPECT_FALSE(log.Uninitialize());
    }
    // Four of the five entry points: not used at all.
    {
        Staged staged(FAKE_KXDBG_NOSET_PATH);
        DebugLog log;
        EXPECT_FALSE(log.Initialize("KxsmHttp", staged.key()));
        EXPECT_FALSE(log.Trace("f.cpp", 1, 256, "x"));
        EXPECT_EQ(0, staged.counts().init);
        EXPECT_EQ(0, staged.counts().config);
    }
    // The library refuses to start, by status or by a null handle.
    for (const bool null_handle : {false, true}) {
        Staged staged;
        staged.ScriptInitialize(null_handle ? 0 : -1, null_handle);
        DebugLog log;
        EXPECT_FALSE(log.Initialize("KxsmHttp", staged.key()));
        EXPECT_FALSE(log.Trace("f.cpp", 1, 256, "x"));
        EXPECT_EQ(1, staged.counts().init);
        EXPECT_EQ(0, staged.counts().config);
        EXPECT_TRUE(staged.Lines().empty());
    }
    // An unknown storage kind fails before anything is loaded.
    {
        Staged staged;
        DebugLog log;
        EXPECT_FALSE(log.Initialize("KxsmHttp", staged.key(7)));
        EXPECT_EQ(0, staged.counts().init);
    }
}

TEST(DebugLog, RegistryKindsKeepTheDefaultsWhereThereIsNoRegistry) {
    for (const uint32_t kind : {KxCommon::Storage::kKindRegistry, KxCommon::Storage::kKindRegistryAlt}) {
        Staged staged;
        DebugLog log;
        ASSERT_TRUE(log.Initialize("KxsmHttp", staged.key(kind)));
        EXPECT_FALSE(log.IsEnabled());
        EXPECT_EQ(256u, log.LevelMask());
        EXPECT_EQ(0, staged.InitRecord().enable);
    }
}

TEST(DebugLog, InitializeTwiceKeepsTheRunningLibraryAndRereadsSettings) {
    Staged staged;
    DebugLog log;
    ASSERT_TRUE(log.Initialize("KxsmHttp", staged.key()));
    staged.dir().Write("KxProxy.ini", Ini("Enable=1\r\nLevel=256\r\n"));
    EXPECT_TRUE(log.Initialize("KxsmHttp", staged.key()));
    EXPECT_EQ(1, staged.counts().init);
    EXPECT_EQ(256u, log.LevelMask());
}

TEST(DebugLog, UninitializeStopsTheLibraryAndLaterCallsAnswerFalse) {
    Staged staged;
    DebugLog log;
    ASSERT_TRUE(log.Initialize("KxsmHttp", staged.key()));
    EXPECT_TRUE(log.Trace("f.cpp", 1, 1, "before"));
    EXPECT_TRUE(log.Uninitialize());
    EXPECT_EQ(1, staged.counts().uninit);
    EXPECT_FALSE(log.IsEnabled());
    EXPECT_EQ(0u, log.LevelMask());
    EXPECT_FALSE(log.Trace("f.cpp", 1, 1, "after"));
    EXPECT_FALSE(log.Uninitialize());
    EXPECT_EQ(1u, staged.Lines().size());
    // and it can start again
    EXPECT_TRUE(log.Initialize("KxsmHttp", staged.key()));
    EXPECT_TRUE(log.Trace("f.cpp", 1, 1, "again"));
}

TEST(DebugLog, LibraryRefusingALineAnswersFalse) {
    Staged staged;
    DebugLog log;
    ASSERT_TRUE(log.Initialize("KxsmHttp", staged.key()));
    staged.ScriptTrace(-8);
    EXPECT_FALSE(log.Trace("f.cpp", 1, 1, "x"));
    EXPECT_FALSE(log.DumpMemory("f.cpp", 1, 16, "x", 1));
}

TEST(DebugLog, MessagesThatCannotBeFormatted) {
    Staged staged;
    DebugLog log;
    ASSERT_TRUE(log.Initialize("KxsmHttp", staged.key()));
    const std::string big(5000, 'x');
    EXPECT_TRUE(log.Trace("f.cpp", 1, 1, "%s", big.c_str()));
    EXPECT_TRUE(log.Trace("f.cpp", 2, 1, KxCommon::RuntimeFormat(static_cast<const char*>(nullptr))));
    EXPECT_TRUE(log.Trace("f.cpp", 3, 1, KxCommon::RuntimeFormat("%s"), 5));
    EXPECT_TRUE(log.TraceText("f.cpp", 4, 1, nullptr));
    EXPECT_TRUE(log.TraceW(u"f.cpp", 5, 1, KxCommon::RuntimeFormat(u"%d")));
    const std::string kept(4095, 'y');
    EXPECT_TRUE(log.Trace("f.cpp", 6, 1, "%s", kept.c_str()));
    const auto lines = staged.Lines();
    ASSERT_EQ(6u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("<KxsmHttp>  - f.cpp(1)\r\n")) << lines[0];
    EXPECT_EQ("(debug log error) NULL _lpctszFormat", MessageOf(lines[1]));
    EXPECT_EQ("(debug log error)", MessageOf(lines[2]));
    EXPECT_EQ("(debug log error) NULL _lpctszFormat", MessageOf(lines[3]));
    EXPECT_EQ("(debug log error)", MessageOf(lines[4]));
    EXPECT_EQ(kept, MessageOf(lines[5]));
}

TEST(DebugLog, WideTraceFormatsUtf16AndTakesTheWidePathsFileName) {
    Staged staged;
    DebugLog log;
    ASSERT_TRUE(log.Initialize("KxsmHttp", staged.key()));
    EXPECT_TRUE(log.TraceW(u"C:\\downloads\\FileScan.cpp", 42, 16, u"file %s (%S) size %I64d", u"r\u00e9sum\u00e9 \u20ac.pdf",
                           ("narrow " + Ansi(u"\u00e9")).c_str(), int64_t{1} << 40));
    const std::u16string line = staged.WideLine(0);
    EXPECT_NE(std::u16string::npos,
              line.find(u" @@@ <KxsmHttp> file r\u00e9sum\u00e9 \u20ac.pdf (narrow \u00e9) size 1099511627776 - "
                        u"FileScan.cpp(42)\r\n"))
        << U8(line);
    std::smatch m;
    const std::string utf8 = U8(line);
    EXPECT_TRUE(std::regex_match(utf8, m, kLine)) << utf8;
    // Narrow lines reach the library as UTF-16 converted from the ANSI code page.
    EXPECT_TRUE(log.Trace("f.cpp", 1, 1, "%s", Ansi(u"\u20ac").c_str()));
    EXPECT_NE(std::u16string::npos, staged.WideLine(1).find(u"<KxsmHttp> \u20ac - "));
}

TEST(DebugLog, DumpMemoryRows) {
    Staged staged;
    DebugLog log;
    ASSERT_TRUE(log.Initialize("KxsmHttp", staged.key()));
    const std::string row16 = " 30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46   0123456789ABCDEF\r\n";

    ASSERT_TRUE(log.DumpMemory("dir/Dump.cpp", 9, 16, "0123456789ABCDEF", 16));
    std::string line = staged.Lines().at(0);
    std::string head = line.substr(0, line.find("\r\n") + 2);
    EXPECT_EQ(">>> dump memory", MessageOf(head));
    EXPECT_NE(std::string::npos, head.find(" @@@ <KxsmHttp> >>> dump memory - Dump.cpp(9)\r\n"));
    EXPECT_EQ(row16, line.substr(head.size()));

    const unsigned char seventeen[17] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F', 0x7F};
    ASSERT_TRUE(log.DumpMemory("Dump.cpp", 10, 16, seventeen, sizeof seventeen));
    line = staged.Lines().at(1);
    head = line.substr(0, line.find("\r\n") + 2);
    EXPECT_EQ(row16 + " 7f" + std::string(15 * 3, ' ') + "   ." + std::string(15, ' ') + "\r\n", line.substr(head.size()));

    std::vector<unsigned char> big(2000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i);
    ASSERT_TRUE(log.DumpMemory("Dump.cpp", 11, 16, big.data(), big.size()));
    line = staged.Lines().at(2);
    head = line.substr(0, line.find("\r\n") + 2);
    EXPECT_EQ(">>> dump memory??? size too big, dump 1800 bytes only!", MessageOf(head));
    const std::string rows = line.substr(head.size());
    size_t count = 0;
    for (size_t at = 0; (at = rows.find("\r\n", at)) != std::string::npos; at += 2) ++count;
    EXPECT_EQ(113u, count);
    EXPECT_EQ(113u * row16.size(), rows.size());  // every row padded to the same width
    // Row 3 holds bytes 0x20..0x2F, all printable; byte 1799 (0x07) ends the dump.
    EXPECT_EQ(" 20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f    !\"#$%&'()*+,-./\r\n", rows.substr(2 * row16.size(), row16.size()));
    EXPECT_EQ(" 00 01 02 03 04 05 06 07" + std::string(8 * 3, ' ') + "   ........" + std::string(8, ' ') + "\r\n",
              rows.substr(112 * row16.size()));
}

TEST(DebugLog, DumpMemoryIsAlwaysInformation) {
    Staged staged;
    DebugLog log;
    ASSERT_TRUE(log.Initialize("KxsmHttp", staged.key()));
    staged.ScriptConfig(0, 1, 256);
    EXPECT_FALSE(log.DumpMemory("f.cpp", 1, 256, "ab", 2));
    staged.ScriptConfig(0, 1, 16);
    EXPECT_TRUE(log.DumpMemory("f.cpp", 1, 1, "ab", 2));
    EXPECT_FALSE(log.DumpMemory("f.cpp", 1, 16, nullptr, 4));  // nothing to read
    ASSERT_EQ(1u, staged.Lines().size());
    EXPECT_NE(std::string::npos, staged.Lines()[0].find(" @@@ <KxsmHttp> >>> dump memory"));
}

TEST(DebugLog, ConcurrentCallsWriteWholeLines) {
    Staged staged;
    DebugLog log;
    ASSERT_TRUE(log.Initialize("KxsmHttp", staged.key()));
    constexpr int kPerThread = 300;
    auto worker = [&log](int id) {
        for (int i = 0; i < kPerThread; ++i) log.Trace("worker.cpp", id, 16, "thread %d line %d", id, i);
    };
    std::thread a(worker, 1), b(worker, 2);
    a.join();
    b.join();
    const auto lines = staged.Lines();
    ASSERT_EQ(2u * kPerThread, lines.size());
    int next[3] = {0, 0, 0};
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
        const int id = std::stoi(m[13]);
        ASSERT_TRUE(id == 1 || id == 2);
        EXPECT_EQ("thread " + std::to_string(id) + " line " + std::to_string(next[id]++), m[11].str());
    }
}

TEST(DebugLog, ProcessWideLoggerBehindTheMacros) {
    Staged staged;
    DebugLog& log = DebugLog::Instance();
    EXPECT_EQ(&log, &DebugLog::Instance());
    EXPECT_FALSE(KXTRACE(KxCommon::kLevelError, "before init"));
    ASSERT_TRUE(log.Initialize("KxsmHttp", staged.key()));
    const int line = __LINE__ + 1;
    EXPECT_TRUE(KXTRACE(KxCommon::kLevelError, "count=%lu", uint32_t{3}));
    EXPECT_TRUE(KXTRACEW(KxCommon::kLevelInfo, u"path=%s", u"C:\\x"));
    EXPECT_TRUE(KxCommon::TraceText("Sha1.cpp", 77, KxCommon::kLevelTrace, "digest done"));
    EXPECT_TRUE(KXDUMP(16, "abc", 3));
    EXPECT_TRUE(log.Uninitialize());
    EXPECT_FALSE(KXTRACE(KxCommon::kLevelError, "after exit"));

    const auto lines = staged.Lines();
    ASSERT_EQ(4u, lines.size());
    EXPECT_NE(std::string::npos,
              lines[0].find("!!! <KxsmHttp> count=3 - debug_log_test.cpp(" + std::to_string(line) + ")\r\n"));
    EXPECT_NE(std::string::npos, lines[1].find("@@@ <KxsmHttp> path=C:\\x - debug_log_test.cpp("));
    EXPECT_NE(std::string::npos, lines[2].find(".w. <KxsmHttp> digest done - Sha1.cpp(77)\r\n"));
    EXPECT_NE(std::string::npos, lines[3].find(" 61 62 63" + std::string(13 * 3, ' ') + "   abc"));
}

TEST(DebugLog, TracesAfterTheLoggerIsDestroyedAtUnloadAnswerFalse) {
    Staged staged;
    KxPlatform::LibraryHandle lib = KxPlatform::LoadLibrary(LATE_TRACER_PATH);
    ASSERT_NE(nullptr, lib);
    auto start = reinterpret_cast<bool (*)(const char*, int*)>(KxPlatform::GetSymbol(lib, "LateTracerStart"));
    ASSERT_NE(nullptr, start);
    int late_result = -1;
    ASSERT_TRUE(start(staged.dir().str().c_str(), &late_result));
    KxPlatform::FreeLibrary(lib);  // runs the library's static destructors
    EXPECT_EQ(0, late_result);
    EXPECT_EQ(1, staged.counts().uninit);  // the logger shut the library down on its way out
    const auto lines = staged.Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("early", MessageOf(lines[0]));
}

}  // namespace
