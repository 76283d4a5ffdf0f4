// Logs rotated by renaming them: after a reopen, lines go to new files at
// the same paths and the renamed ones keep what was written before.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "EventLog.h"
#include "ScopedUmask.h"
#include "TempFolder.h"

using namespace KxEngines;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> Lines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

unsigned ModeOf(const fs::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

struct LogFolders {
    TempFolder dir;
    fs::path log = dir.path() / "log";
    fs::path spool = dir.path() / "spool";
    EventLog events;
    void Open() {
        std::string error;
        ASSERT_TRUE(events.Open(log.string(), spool.string(), error)) << error;
    }
};

// Each file with a call that writes one line to it, marked with `n`.
struct FileCase {
    const char* name;
    bool spool;
    std::function<void(EventLog&, uint32_t n)> write;
};

const std::vector<FileCase>& Cases() {
    static const std::vector<FileCase> cases = {
        {kDetectionLog, false,
         [](EventLog& l, uint32_t n) { EXPECT_EQ(l.Detection(1, 4, u"line", n), 0); }},
        {kNotificationLog, false,
         [](EventLog& l, uint32_t n) { EXPECT_EQ(l.Notification(1, n, -1, nullptr, 0), 0); }},
        {kErrorLog, false, [](EventLog& l, uint32_t n) { l.Error(1, n, -1); }},
        {kEventLog, true, [](EventLog& l, uint32_t n) { l.FileEvent(1, n, nullptr, 0); }},
        {kFeedbackLog, true,
         [](EventLog& l, uint32_t n) {
             EXPECT_EQ(l.Feedback("x", 1, ("schema/" + std::to_string(n)).c_str()), 0);
         }},
    };
    return cases;
}

}  // namespace

TEST(EventLogReopen, RenamedFilesGetNewOnesWithTheSameMode) {
    const ScopedUmask open_umask;
    LogFolders f;
    f.Open();
    for (const FileCase& c : Cases()) c.write(f.events, 1);
    for (const FileCase& c : Cases()) {
        const fs::path path = (c.spool ? f.spool : f.log) / c.name;
        fs::rename(path, path.string() + ".1");
    }
    std::string error;
    ASSERT_TRUE(f.events.Reopen(error)) << error;
    for (const FileCase& c : Cases()) c.write(f.events, 2);

    for (const FileCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const fs::path path = (c.spool ? f.spool : f.log) / c.name;
        const std::vector<std::string> before = Lines(path.string() + ".1");
        const std::vector<std::string> after = Lines(path);
        ASSERT_EQ(before.size(), 1u);
        ASSERT_EQ(after.size(), 1u);
        // The marks differ, so each line is the one written at its time.
        EXPECT_NE(before[0], after[0]);
        EXPECT_EQ(ModeOf(path), 0600u);
    }
    // Reopening files that were not moved appends to them.
    ASSERT_TRUE(f.events.Reopen(error)) << error;
    for (const FileCase& c : Cases()) c.write(f.events, 3);
    for (const FileCase& c : Cases()) {
        EXPECT_EQ(Lines((c.spool ? f.spool : f.log) / c.name).size(), 2u) << c.name;
    }
}

// A new file that cannot be made (the folder gone, a symbolic link planted
// at the path) leaves the old one in use, and the reopen says which.
TEST(EventLogReopen, FailedReopenKeepsTheOldFile) {
    LogFolders f;
    f.Open();
    const fs::path moved = f.dir.path() / "log.old";
    fs::rename(f.log, moved);
    std::string error;
    EXPECT_FALSE(f.events.Reopen(error));
    EXPECT_NE(error.find(kDetectionLog), std::string::npos) << error;
    EXPECT_EQ(error.find(kEventLog), std::string::npos) << "the spool files reopened: " << error;
    EXPECT_EQ(f.events.Detection(1, 4, u"still", 1), 0);
    EXPECT_EQ(Lines(moved / kDetectionLog).size(), 1u);

    fs::create_directory(f.log);
    const fs::path elsewhere = f.dir.path() / "elsewhere.jsonl";
    std::ofstream(elsewhere).put('\n');
    fs::create_symlink(elsewhere, f.log / kDetectionLog);
    error.clear();
    EXPECT_FALSE(f.events.Reopen(error));
    EXPECT_NE(error.find(kDetectionLog), std::string::npos) << error;
    EXPECT_EQ(f.events.Detection(1, 4, u"still", 2), 0);
    EXPECT_EQ(Lines(moved / kDetectionLog).size(), 2u);
    EXPECT_EQ(fs::file_size(elsewhere), 1u) << "written through the link";
}

// Threads write while the files are renamed and reopened again and again:
// every line lands whole in one of the files, none is lost, none goes to a
// closed descriptor.
TEST(EventLogReopen, ManyThreadsWriteWhileReopening) {
    LogFolders f;
    f.Open();
    constexpr int kThreads = 8;
    constexpr uint32_t kLines = 1000;
    constexpr int kRotations = 20;
    std::atomic<int> failed{0};
    std::atomic<bool> start{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            while (!start.load()) std::this_thread::yield();
            for (uint32_t i = 0; i < kLines; ++i) {
                if (f.events.Detection(1, 4, u"line", i) != 0) ++failed;
            }
        });
    }
    start.store(true);
    std::string error;
    int rotated = 0;
    for (; rotated < kRotations; ++rotated) {
        fs::rename(f.log / kDetectionLog,
                   f.log / (std::string(kDetectionLog) + "." + std::to_string(rotated)));
        ASSERT_TRUE(f.events.Reopen(error)) << error;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);

    size_t total = 0;
    for (const auto& e : fs::directory_iterator(f.log)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(kDetectionLog, 0) != 0) continue;
        for (const std::string& line : Lines(e.path())) {
            ++total;
            EXPECT_EQ(line.front(), '{') << name;
            EXPECT_EQ(line.back(), '}') << name;
        }
    }
    EXPECT_EQ(total, size_t{kThreads} * kLines);
    // The last lines went to the file at the path, not to a renamed one.
    EXPECT_EQ(f.events.Detection(1, 4, u"last", 0), 0);
    const std::vector<std::string> current = Lines(f.log / kDetectionLog);
    ASSERT_FALSE(current.empty());
    EXPECT_NE(current.back().find("\"last\""), std::string::npos);
}

#endif  // _WIN32
