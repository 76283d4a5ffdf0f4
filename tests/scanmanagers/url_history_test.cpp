// The URL history file: what the file holds after each call, the failures
// and their error lines, re-initialisation, and concurrent additions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include "ScopedUmask.h"
#endif

#include "../Lib/TraceCapture.h"
#include "UrlHistoryManager.h"
#include "Utility.h"

namespace {

constexpr const char* kName = "UrlHistory.txt";

std::string ReadWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class UrlHistory : public TraceCapture {
protected:
    // The folder as the module's folder is given: ending in the platform
    // separator.
    std::string Folder() const {
        std::string folder = folder_.path().string();
        KxPlatform::AppendSeparator(folder);
        return folder;
    }
    std::string File() const { return folder_.Read(kName); }
    bool FileExists() const { return std::filesystem::exists(folder_.path() / kName); }

    TempFolder folder_;
};

struct ListCase {
    const char* name;
    uint32_t limit;
    std::vector<const char*> urls;
    std::string file;
};

// Before every addition the file gets stale text, so each row also shows
// that every addition rewrites the whole file.
TEST_F(UrlHistory, FileHoldsTheNewestEntriesUpToTheLimit) {
    const ListCase cases[] = {
        {"limit_drops_oldest", 3, {"a", "b", "c", "d"}, "d\r\nc\r\nb\r\n"},
        {"limit_one", 1, {"a", "b"}, "b\r\n"},
        {"limit_zero_stays_empty", 0, {"a", "b"}, ""},
        {"duplicates_kept", 3, {"a", "a"}, "a\r\na\r\n"},
        {"query_cut_at_first_mark", 5,
         {"http://h/p?q=1", "http://h/a?b?c", "http://h/?", "?only", "https://h/plain"},
         "https://h/plain\r\n\r\nhttp://h/\r\nhttp://h/a\r\nhttp://h/p\r\n"},
        {"bytes_unchanged", 2, {"http://h/\xE4%20x#f", "http://h/a b"},
         "http://h/a b\r\nhttp://h/\xE4%20x#f\r\n"},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        CUrlHistoryManager history;
        ASSERT_EQ(history.InitializeInFolder(Folder(), kName, c.limit), 0);
        for (const char* url : c.urls) {
            folder_.Write(kName, "stale\r\n");
            EXPECT_EQ(history.Add(url), 0);
        }
        EXPECT_EQ(File(), c.file);
    }
    ExpectErrorsSince(nullptr);
}

#ifndef _WIN32
// URLs are private: the file is its owner's only, new or left open by an
// earlier run, whatever the umask.
TEST_F(UrlHistory, FileIsReadableByItsOwnerOnly) {
    const ScopedUmask open_umask;
    CUrlHistoryManager history;
    ASSERT_EQ(history.InitializeInFolder(Folder(), kName, 3), 0);
    struct stat st {};
    ASSERT_EQ(stat((folder_.path() / kName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    chmod((folder_.path() / kName).c_str(), 0644);
    EXPECT_EQ(history.Add("http://h/secret"), 0);
    ASSERT_EQ(stat((folder_.path() / kName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ExpectErrorsSince(nullptr);
}
#endif

TEST_F(UrlHistory, EmptyFileNameSwitchesTheHistoryOff) {
    const std::unique_ptr<int> outside_any_module = std::make_unique<int>(0);
    CUrlHistoryManager by_folder;
    CUrlHistoryManager without_folder;
    CUrlHistoryManager by_handle;
    EXPECT_EQ(by_folder.InitializeInFolder(Folder(), "", 3), 0);
    EXPECT_EQ(without_folder.InitializeInFolder("", "", 3), 0);
    // The module's folder is not even asked for.
    EXPECT_EQ(by_handle.Initialize(outside_any_module.get(), "", 3), 0);
    for (CUrlHistoryManager* history : {&by_folder, &without_folder, &by_handle}) {
        EXPECT_EQ(history->Add("http://h/a"), 0);
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder_.path()));
    ExpectErrorsSince(nullptr);
}

TEST_F(UrlHistory, UnknownModuleFolderFailsInitialisation) {
    CUrlHistoryManager history;
    EXPECT_EQ(history.InitializeInFolder("", kName, 3), -1);
    ExpectErrorsSince("GetApplicationPath() failed");
    EXPECT_EQ(history.Add("http://h/a"), 0);  // still off

    Mark();
    const std::unique_ptr<int> outside_any_module = std::make_unique<int>(0);
    EXPECT_EQ(history.Initialize(outside_any_module.get(), kName, 3), -1);
    const std::vector<std::string> errors = ErrorsSince();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("GetApplicationPath // GetModuleFileName error (", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1], "GetApplicationPath() failed");
}

TEST_F(UrlHistory, ModuleHandleLocatesTheFileBesideTheModule) {
    // Any address inside the test program names the program's folder.
    static const int inside_this_program = 0;
    const std::string folder = KxCommon::GetApplicationPath(&inside_this_program);
    ASSERT_FALSE(folder.empty());
    const std::string name = "url-history-test-" + std::to_string(KxPlatform::CurrentProcessId()) + ".txt";
    const std::filesystem::path file = std::filesystem::path(folder) / name;
    {
        CUrlHistoryManager history;
        ASSERT_EQ(history.Initialize(&inside_this_program, name, 2), 0);
        EXPECT_EQ(history.Add("http://h/a?x"), 0);
        EXPECT_EQ(history.Add("http://h/b"), 0);
    }
    EXPECT_EQ(ReadWhole(file), "http://h/b\r\nhttp://h/a\r\n");
    std::filesystem::remove(file);
    ExpectErrorsSince(nullptr);
}

TEST_F(UrlHistory, UnopenableFileFailsEveryAdditionWhileTheListGoesOn) {
    const std::string path = Folder() + "missing/" + kName;
    const std::string open_error =
        "Failed to open URL history (file='" + path + "', errno=2: No such file or directory)";
    CUrlHistoryManager history;
    // Initialisation does not fail for it, but says so.
    EXPECT_EQ(history.InitializeInFolder(Folder(), std::string("missing/") + kName, 3), 0);
    ExpectErrorsSince(open_error.c_str());
    for (const char* url : {"a", "b", "c", "d", "e"}) {
        SCOPED_TRACE(url);
        Mark();
        EXPECT_EQ(history.Add(url), -8);
        ExpectErrorsSince(open_error.c_str());
    }
    // Once the file can be written it holds the list kept meanwhile.
    std::filesystem::create_directory(folder_.path() / "missing");
    Mark();
    EXPECT_EQ(history.Add("f"), 0);
    ExpectErrorsSince(nullptr);
    EXPECT_EQ(folder_.Read(std::string("missing/") + kName), "f\r\ne\r\nd\r\n");
}

#ifndef _WIN32
// The device accepts the open and the buffered writes; the data is lost
// only when it is flushed, which must count as a failed write.
TEST_F(UrlHistory, DataLostAtTheFlushIsAFailedWrite) {
    ASSERT_TRUE(std::filesystem::exists("/dev/full"));
    CUrlHistoryManager history;
    EXPECT_EQ(history.InitializeInFolder("/dev/", "full", 3), 0);
    ExpectErrorsSince(nullptr);  // nothing to write yet
    for (const char* url : {"a", "b"}) {
        Mark();
        EXPECT_EQ(history.Add(url), -8);
        ExpectErrorsSince(
            "Failed to write URL history (file='/dev/full', errno=28: No space left on device)");
    }
}
#endif

TEST_F(UrlHistory, NullUrlIsRefused) {
    CUrlHistoryManager history;
    ASSERT_EQ(history.InitializeInFolder(Folder(), kName, 3), 0);
    ASSERT_EQ(history.Add("a"), 0);
    Mark();
    EXPECT_EQ(history.Add(nullptr), -3);
    ExpectErrorsSince("CUrlHistoryManager::Add - URL is NULL");
    EXPECT_EQ(File(), "a\r\n");
}

// The file of a run stays on disk after the module stops; the next
// initialisation starts an empty list and empties the file.
TEST_F(UrlHistory, FileOutlivesTheRunUntilTheNextInitialisation) {
    {
        CUrlHistoryManager first_run;
        ASSERT_EQ(first_run.InitializeInFolder(Folder(), kName, 3), 0);
        ASSERT_EQ(first_run.Add("a"), 0);
        ASSERT_EQ(first_run.Add("b"), 0);
    }
    EXPECT_EQ(File(), "b\r\na\r\n");

    CUrlHistoryManager second_run;
    ASSERT_EQ(second_run.InitializeInFolder(Folder(), kName, 2), 0);
    EXPECT_TRUE(FileExists());
    EXPECT_EQ(File(), "");
    ASSERT_EQ(second_run.Add("c"), 0);
    EXPECT_EQ(File(), "c\r\n");

    // Re-initialising the same instance also forgets its entries and takes
    // the new limit.
    ASSERT_EQ(second_run.InitializeInFolder(Folder(), kName, 1), 0);
    EXPECT_EQ(File(), "");
    ASSERT_EQ(second_run.Add("d"), 0);
    ASSERT_EQ(second_run.Add("e"), 0);
    EXPECT_EQ(File(), "e\r\n");
    ExpectErrorsSince(nullptr);
}

// Every line must be one whole URL; each thread's URLs must appear newest
// first, and the ones kept must be that thread's newest.
TEST_F(UrlHistory, ConcurrentAdditionsLoseNothingAndCorruptNoLine) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    for (const uint32_t limit : {1000u, 5000u}) {
        SCOPED_TRACE(limit);
        CUrlHistoryManager history;
        ASSERT_EQ(history.InitializeInFolder(Folder(), kName, limit), 0);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&history, &failures, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    const std::string url = "http://t" + std::to_string(t) + ".test/p" +
                                            std::to_string(i) + "?q=" + std::to_string(i);
                    if (history.Add(url.c_str()) != 0) ++failures;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(failures.load(), 0);

        const std::string text = File();
        ASSERT_TRUE(text.empty() || text.substr(text.size() - 2) == "\r\n");
        std::vector<std::vector<int>> seen(kThreads);
        size_t lines = 0;
        for (size_t begin = 0; begin < text.size();) {
            const size_t end = text.find("\r\n", begin);
            ASSERT_NE(end, std::string::npos);
            const std::string line = text.substr(begin, end - begin);
            begin = end + 2;
            ++lines;
            int t = -1;
            int i = -1;
            char tail = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "http://t%d.test/p%d%c", &t, &i, &tail), 2) << line;
            ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kPerThread) << line;
            ASSERT_EQ(line, "http://t" + std::to_string(t) + ".test/p" + std::to_string(i));
            seen[t].push_back(i);
        }
        EXPECT_EQ(lines, std::min<size_t>(kThreads * kPerThread, limit));
        for (int t = 0; t < kThreads; ++t) {
            SCOPED_TRACE(t);
            // Newest first and no gaps: kPerThread-1, kPerThread-2, ...
            for (size_t k = 0; k < seen[t].size(); ++k) {
                ASSERT_EQ(seen[t][k], kPerThread - 1 - static_cast<int>(k));
            }
        }
    }
    ExpectErrorsSince(nullptr);
}

}  // namespace
