// Files, folders, module paths, libraries and path conventions.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KxPlatform.h"
#include "TempFolder.h"

namespace fs = std::filesystem;

namespace {

// Where the systems answer differently: each platform layer passes on its
// system's own codes and names.
#ifdef _WIN32
constexpr int kTempInMissingFolder = 267;  // ERROR_DIRECTORY
constexpr int kMissingParent = 3;          // ERROR_PATH_NOT_FOUND
constexpr int kOpenFolder = EACCES;        // the C runtime opens no folder
const char kSystemLibrary[] = "kernel32.dll";
const char kSystemSymbol[] = "GetTickCount";
// The system picks the case of the hex digits and their number.
const char kTempShape[] = "[0-9A-Fa-f]{1,4}\\.tmp";
#else
constexpr int kTempInMissingFolder = ENOENT;
constexpr int kMissingParent = ENOENT;
constexpr int kOpenFolder = EISDIR;
const char kSystemLibrary[] = "libc.so.6";
const char kSystemSymbol[] = "strlen";
const char kTempShape[] = "[0-9A-F]{4}\\.tmp";
#endif

// The running test program, found without the platform layer.
fs::path SelfPath() {
#ifdef _WIN32
    return fs::canonical(fs::path(KXSM_MODULE_PATH).parent_path() / "platform_test.exe");
#else
    return fs::canonical("/proc/self/exe");
#endif
}

TEST(TempFileName, CreatesDistinctEmptyFiles) {
    TempFolder dir;
    const std::regex shape(std::string("htt") + kTempShape);
    std::set<std::string> names;
    for (int i = 0; i < 200; ++i) {
        std::string path;
        // Alternate the two spellings of the folder.
        const std::string folder = (i % 2 == 0) ? dir.str() : dir.path().string();
        ASSERT_TRUE(KxPlatform::TempFileName(folder, "htt", path)) << i;
        ASSERT_EQ(fs::path(path).parent_path(), dir.path()) << path;
        EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(), shape)) << path;
        EXPECT_TRUE(fs::is_regular_file(path));
        EXPECT_EQ(fs::file_size(path), 0u);
        names.insert(path);
    }
    EXPECT_EQ(names.size(), 200u);
}

TEST(TempFileName, UsesThreePrefixCharacters) {
    TempFolder dir;
    std::string path;
    ASSERT_TRUE(KxPlatform::TempFileName(dir.str(), "abcdef", path));
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                                 std::regex(std::string("abc") + kTempShape)))
        << path;
    ASSERT_TRUE(KxPlatform::TempFileName(dir.str(), "", path));
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                                 std::regex(kTempShape)))
        << path;
}

TEST(TempFileName, FailsInAMissingFolder) {
    TempFolder dir;
    std::string path = "unchanged";
    EXPECT_FALSE(KxPlatform::TempFileName(dir.str() + "missing/", "htt", path));
    EXPECT_EQ(KxPlatform::LastError(), kTempInMissingFolder);
    EXPECT_EQ(path, "unchanged");
}

TEST(ModuleFilePath, FindsTheExecutableAndSharedLibraries) {
    const fs::path self = SelfPath();
    std::string path;
    static int inside_the_test_binary = 0;
    ASSERT_TRUE(KxPlatform::ModuleFilePath(&inside_the_test_binary, path));
    EXPECT_EQ(fs::path(path), self);
    ASSERT_TRUE(KxPlatform::ModuleFilePath(nullptr, path));
    EXPECT_EQ(fs::canonical(path), self);

    // An address inside a shared library names the library, not the caller.
    KxPlatform::LibraryHandle libc = KxPlatform::LoadLibrary(kSystemLibrary);
    ASSERT_NE(libc, nullptr);
    const void* strlen_in_libc = KxPlatform::GetSymbol(libc, kSystemSymbol);
    ASSERT_NE(strlen_in_libc, nullptr);
    ASSERT_TRUE(KxPlatform::ModuleFilePath(strlen_in_libc, path));
    std::string file = fs::path(path).filename().string();
    for (char& ch : file) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(file.rfind(std::string(kSystemLibrary).substr(0, 4), 0), 0u) << path;
    EXPECT_TRUE(fs::path(path).is_absolute());
    EXPECT_EQ(fs::canonical(path), fs::path(path));
    KxPlatform::FreeLibrary(libc);
}

TEST(ModuleFilePath, FailsForAnAddressOutsideEveryModule) {
    std::string path = "unchanged";
    EXPECT_FALSE(KxPlatform::ModuleFilePath(reinterpret_cast<const void*>(uintptr_t{16}), path));
    EXPECT_EQ(path, "unchanged");
}

TEST(Library, LoadLookUpAndFree) {
    EXPECT_EQ(KxPlatform::LoadLibrary("/nonexistent/libnothing.so"), nullptr);
    EXPECT_EQ(KxPlatform::LoadLibrary(nullptr), nullptr);
    EXPECT_EQ(KxPlatform::LoadLibrary(""), nullptr);
    KxPlatform::LibraryHandle lib = KxPlatform::LoadLibrary(kSystemLibrary);
    ASSERT_NE(lib, nullptr);
    EXPECT_NE(KxPlatform::GetSymbol(lib, kSystemSymbol), nullptr);
    EXPECT_EQ(KxPlatform::GetSymbol(lib, "no_such_symbol_here"), nullptr);
    EXPECT_EQ(KxPlatform::GetSymbol(nullptr, kSystemSymbol), nullptr);
    KxPlatform::FreeLibrary(lib);
    KxPlatform::FreeLibrary(nullptr);
}

// Records from many threads at once, of lengths past a page: each arrives
// whole and once, after what the file held before.
TEST(AppendFile, ThreadsAppendWholeRecords) {
    TempFolder dir;
    const std::string path = (dir.path() / "records.log").string();
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("before\n", f);
        std::fclose(f);
    }
    int error = -1;
    const int file = KxPlatform::OpenAppendFile(path.c_str(), &error);
    ASSERT_GE(file, 0);
    EXPECT_EQ(error, 0);
    constexpr int kThreads = 8, kRecords = 400;
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRecords; ++i) {
                const std::string record = std::to_string(t) + ":" + std::to_string(i) + ":" +
                                           std::string(static_cast<size_t>(1 + (i * 37) % 6000),
                                                       static_cast<char>('a' + t)) +
                                           "\n";
                if (!KxPlatform::AppendToFile(file, record.data(), record.size())) ++failed;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    KxPlatform::CloseAppendFile(file);
    EXPECT_EQ(failed.load(), 0);

    std::ifstream in(path, std::ios::binary);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "before");
    std::set<std::pair<int, int>> seen;
    while (std::getline(in, line)) {
        int t = -1, i = -1;
        char sep = 0;
        std::istringstream head(line);
        head >> t >> sep >> i >> sep;
        ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kRecords) << line.substr(0, 40);
        const std::string want = std::to_string(t) + ":" + std::to_string(i) + ":" +
                                 std::string(static_cast<size_t>(1 + (i * 37) % 6000),
                                             static_cast<char>('a' + t));
        EXPECT_EQ(line, want) << "record " << t << ":" << i << " is not whole";
        EXPECT_TRUE(seen.insert({t, i}).second) << "record " << t << ":" << i << " twice";
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
}

TEST(AppendFile, MissingFolderIsAnError) {
    TempFolder dir;
    int error = 0;
    EXPECT_EQ(KxPlatform::OpenAppendFile((dir.path() / "no" / "such.log").string().c_str(), &error), -1);
    EXPECT_NE(error, 0);
    EXPECT_EQ(KxPlatform::OpenAppendFile(nullptr, &error), -1);
    EXPECT_NE(error, 0);
}

TEST(FileSize, KnownFileMissingFileAndFolder) {
    TempFolder dir;
    dir.Write("five", "12345");
    int error = -1;
    bool open_failed = true;
    EXPECT_EQ(KxPlatform::FileSize((dir.str() + "five").c_str(), &error, &open_failed), 5);
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(open_failed);
    dir.Write("empty", "");
    EXPECT_EQ(KxPlatform::FileSize((dir.str() + "empty").c_str(), nullptr), 0);

    EXPECT_EQ(KxPlatform::FileSize((dir.str() + "missing").c_str(), &error, &open_failed), -1);
    EXPECT_EQ(error, ENOENT);
    EXPECT_TRUE(open_failed);
    EXPECT_EQ(KxPlatform::FileSize(dir.path().string().c_str(), &error), -1);
    EXPECT_EQ(error, kOpenFolder);
    EXPECT_EQ(KxPlatform::FileSize(nullptr, &error), -1);
    EXPECT_EQ(error, EINVAL);
}

TEST(MakeFolder, NewExistingAndMissingParent) {
    TempFolder dir;
    bool existed = true;
    int error = -1;
    const std::string sub = dir.str() + "sub";
    EXPECT_TRUE(KxPlatform::MakeFolder(sub.c_str(), &existed, &error));
    EXPECT_FALSE(existed);
    EXPECT_TRUE(fs::is_directory(sub));
    EXPECT_TRUE(KxPlatform::MakeFolder((sub + "/").c_str(), &existed, &error));
    EXPECT_TRUE(existed);
    EXPECT_FALSE(KxPlatform::MakeFolder((dir.str() + "a/b").c_str(), &existed, &error));
    EXPECT_EQ(error, kMissingParent);
    EXPECT_TRUE(KxPlatform::FileExists(sub.c_str()));
    EXPECT_FALSE(KxPlatform::FileExists((dir.str() + "a").c_str()));
    EXPECT_FALSE(KxPlatform::FileExists(nullptr));
}

TEST(Paths, LibraryFileNames) {
    const struct {
        const char* windows;
        const char* posix;
    } cases[] = {
        {"KxQsrDbg.dll", "libKxQsrDbg.so"},
        {"KxQsrDbg.DLL", "libKxQsrDbg.so"},
        {"KxsmHttp.Dll", "libKxsmHttp.so"},
        {"/opt/kx/KxQsrDbg.dll", "/opt/kx/libKxQsrDbg.so"},
        {"name", "libname.so"},
        {"a.dll.dll", "liba.dll.so"},
        {".dll", "lib.dll.so"},
    };
    for (const auto& c : cases) {
#ifdef _WIN32
        EXPECT_EQ(KxPlatform::LibraryFileName(c.windows), c.windows);
#else
        EXPECT_EQ(KxPlatform::LibraryFileName(c.windows), c.posix) << c.windows;
#endif
    }
}

TEST(Paths, FileNamePartAndSeparators) {
    EXPECT_STREQ(KxPlatform::FileNamePart("/a/b/c.cpp"), "c.cpp");
    EXPECT_STREQ(KxPlatform::FileNamePart("C:\\src\\lib\\x.cpp"), "x.cpp");
    EXPECT_STREQ(KxPlatform::FileNamePart("mixed\\dir/y.cpp"), "y.cpp");
    EXPECT_STREQ(KxPlatform::FileNamePart("plain.cpp"), "plain.cpp");
    EXPECT_STREQ(KxPlatform::FileNamePart("dir/"), "");
    EXPECT_EQ(std::u16string(KxPlatform::FileNamePart(u"d:\\w\\z.cpp")), u"z.cpp");
    EXPECT_EQ(KxPlatform::FileNamePart(static_cast<const char*>(nullptr)), nullptr);

    const char sep = KxPlatform::kPathSeparator;
#ifdef _WIN32
    EXPECT_EQ(sep, '\\');
    EXPECT_EQ(KxPlatform::DefaultLogFolder(), "c:\\temp\\");
#else
    EXPECT_EQ(sep, '/');
#endif
    std::string path;
    KxPlatform::AppendSeparator(path);
    EXPECT_EQ(path, "");
    path = "tmp";
    KxPlatform::AppendSeparator(path);
    EXPECT_EQ(path, std::string("tmp") + sep);
    KxPlatform::AppendSeparator(path);
    EXPECT_EQ(path, std::string("tmp") + sep);

#ifndef _WIN32
    const std::string log = KxPlatform::DefaultLogFolder();
    EXPECT_EQ(log.front(), '/');
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(log.substr(log.size() - 6), "/kxsm/");
    EXPECT_EQ(log.find("//"), std::string::npos);
#endif
}

TEST(Session, AnswersForThisProcess) {
    EXPECT_TRUE(KxPlatform::SessionQuerySupported());
    EXPECT_EQ(KxPlatform::QuerySessionModel(), KxPlatform::SessionModel::kSessionId);
    bool is_system = false;
    ASSERT_TRUE(KxPlatform::QueryLocalSystem(&is_system));
#ifndef _WIN32
    EXPECT_EQ(is_system, std::system("test \"$(id -u)\" = 0") == 0);
#endif
    EXPECT_FALSE(KxPlatform::QueryLocalSystem(nullptr));

    uint32_t id = 12345;
#ifdef _WIN32
    // Tests never run as a service: this is a user session.
    ASSERT_TRUE(KxPlatform::QuerySessionId(&id));
    EXPECT_NE(id, 0u);
    EXPECT_FALSE(is_system);
#else
    if (KxPlatform::FileExists("/proc/self/sessionid")) {
        std::FILE* f = std::fopen("/proc/self/sessionid", "r");
        ASSERT_NE(f, nullptr);
        unsigned long long raw = 0;
        ASSERT_EQ(std::fscanf(f, "%llu", &raw), 1);
        std::fclose(f);
        ASSERT_TRUE(KxPlatform::QuerySessionId(&id));
        EXPECT_EQ(id, raw == 4294967295ull ? 0u : static_cast<uint32_t>(raw));
    } else {
        EXPECT_FALSE(KxPlatform::QuerySessionId(&id));
    }
#endif
    EXPECT_FALSE(KxPlatform::QuerySessionId(nullptr));
}

}  // namespace
