// Trace calls from many threads into the real trace library while another
// thread switches tracing on and off and changes the level through the
// library: every line in the file is whole, each thread's lines keep their
// order, and the times never go back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "DebugLog.h"
#include "KxComn_Storage.h"
#include "KxPlatform.h"
#include "TempFolder.h"

namespace {

using KxCommon::DebugLog;

constexpr int kWriters = 8;
constexpr int kLinesEach = 400;

std::string Ini(const std::string& folder) {
    const std::string body = "Enable=1\r\nLevel=273\r\nLogFolder=" + folder +
                             "\r\nLogPrefix=QSR_\r\nLogFile=Threads\r\nLogExtension=log\r\n";
    return "[ServiceSession]\r\n" + body + "[InteractiveSession]\r\n" + body;
}

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// The payload of line `i` of thread `t`: its length varies so that torn or
// mixed lines show.
std::string Payload(int t, int i) { return std::string(1 + static_cast<size_t>((t * 131 + i * 17) % 700), char('a' + t)); }

struct Parsed {
    std::string stamp;  // "dd/mm/yyyy hh:mm:ss.mmm"
    int thread = -1;
    int line = -1;
};

// "dd/mm/yyyy hh:mm:ss.mmm pid:tid TAG <KxsmHttp> t=T i=I PAYLOAD - threads.cpp(T)"
bool Parse(const std::string& text, Parsed& out, std::string& why) {
    auto digits = [&](size_t at, size_t n) {
        for (size_t k = at; k < at + n; ++k)
            if (k >= text.size() || text[k] < '0' || text[k] > '9') return false;
        return true;
    };
    if (text.size() < 24 || !digits(0, 2) || text[2] != '/' || !digits(3, 2) || text[5] != '/' ||
        !digits(6, 4) || text[10] != ' ' || !digits(11, 2) || text[13] != ':' || !digits(14, 2) ||
        text[16] != ':' || !digits(17, 2) || text[19] != '.' || !digits(20, 3) || text[23] != ' ') {
        why = "bad time";
        return false;
    }
    out.stamp = text.substr(6, 4) + text.substr(3, 2) + text.substr(0, 2) + text.substr(11, 12);
    const size_t tag = text.find(' ', 24);
    if (tag == std::string::npos) return why = "no tag", false;
    const std::string rest = text.substr(tag + 1);
    const char* tags[] = {".w. ", "@@@ ", "!!! "};
    bool tagged = false;
    for (const char* t : tags) tagged = tagged || rest.compare(0, 4, t) == 0;
    if (!tagged) return why = "bad tag", false;
    const std::string head = "<KxsmHttp> t=";
    if (rest.compare(4, head.size(), head) != 0) return why = "bad module", false;
    int t = -1, i = -1, consumed = 0;
    if (std::sscanf(rest.c_str() + 4 + head.size(), "%d i=%d %n", &t, &i, &consumed) != 2 || t < 0 ||
        t >= kWriters || i < 0 || i >= kLinesEach)
        return why = "bad numbers", false;
    const std::string body = rest.substr(4 + head.size() + static_cast<size_t>(consumed));
    const std::string expected = Payload(t, i) + " - threads.cpp(" + std::to_string(t) + ")";
    if (body != expected) return why = "bad payload or tail", false;
    out.thread = t;
    out.line = i;
    return true;
}

TEST(TraceThreads, LinesStayWholeWhileTheLibrarySettingsChange) {
    TempFolder dir;
    const std::string logs = dir.str() + "logs" + KxPlatform::kPathSeparator;
    std::filesystem::create_directory(logs);
    dir.Write("KxProxy.ini", Ini(logs));
    std::filesystem::copy_file(KXSM_TRACELIB_PATH, dir.path() / KxPlatform::LibraryFileName("KxQsrDbg.dll"));

    DebugLog log;
    ASSERT_TRUE(log.Initialize("KxsmHttp", KxCommon::Storage::Key(KxCommon::Storage::kKindIniFile, dir.str(),
                                                                 "KxProxy.ini")));

    std::atomic<int> running{kWriters};
    std::atomic<int> switches{0};
    std::thread switcher([&] {
        KxDebugConfig config;
        std::memset(&config, 0, sizeof config);
        Put(config.module_name, "KxsmHttp");
        Put(config.log_folder, logs);
        Put(config.log_prefix, "QSR_");
        Put(config.log_file, "Threads");
        Put(config.log_extension, "log");
        const uint32_t levels[] = {273, 1, 16, 256, 17};
        for (unsigned n = 0; running.load() > 0; ++n) {
            config.enable = n % 3 != 2;
            config.level = levels[n % 5];
            EXPECT_TRUE(log.SetLibraryConfig(config));
            switches.fetch_add(1);
            std::this_thread::yield();
        }
        config.enable = 1;
        config.level = 273;
        EXPECT_TRUE(log.SetLibraryConfig(config));
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
        writers.emplace_back([&, t] {
            const uint32_t levels[] = {1, 16, 256};
            for (int i = 0; i < kLinesEach; ++i) {
                const std::string payload = Payload(t, i);
                log.Trace("src/threads.cpp", t, levels[i % 3], "t=%d i=%d %s", t, i, payload.c_str());
            }
            running.fetch_sub(1);
        });
    }
    for (std::thread& w : writers) w.join();
    switcher.join();
    // One line after the last switch: tracing is on again.
    EXPECT_TRUE(log.Trace("src/threads.cpp", 0, 256, "t=%d i=%d %s", 0, 0, Payload(0, 0).c_str()));
    ASSERT_TRUE(log.Uninitialize());
    EXPECT_GT(switches.load(), 0);

    std::ifstream in(std::filesystem::path(logs) / "QSR_Threads.log", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    int last[kWriters];
    std::fill(std::begin(last), std::end(last), -1);
    std::string last_stamp;
    size_t lines = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "line without CR LF at byte " << at;
        const std::string line = text.substr(at, end - at);
        at = end + 2;
        Parsed p;
        std::string why;
        ASSERT_TRUE(Parse(line, p, why)) << why << ": " << line.substr(0, 200);
        ++lines;
        if (at == text.size()) break;  // the closing line repeats thread 0's first
        EXPECT_GT(p.line, last[p.thread]) << "thread " << p.thread << " out of order";
        last[p.thread] = p.line;
        EXPECT_GE(p.stamp, last_stamp) << "time went back: " << line.substr(0, 24);
        last_stamp = p.stamp;
    }
    EXPECT_GT(lines, 1u);
}

}  // namespace
