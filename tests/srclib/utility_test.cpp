// KxCommon utilities: folders, file sizes, the application path, sessions.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "AnsiText.h"
#include "KxPlatform.h"
#include "TempFolder.h"
#include "Utility.h"

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr int kNotAFolder = 3;  // ERROR_PATH_NOT_FOUND
#else
constexpr int kNotAFolder = ENOTDIR;
#endif

size_t CountEntries(const fs::path& dir) {
    size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
    return n;
}

TEST(CreateDirectories, RefusesShortPathsAndMissingRoots) {
    const struct {
        std::string path;
        int error;
    } cases[] = {
        {"", KxPlatform::kErrorInvalidData},
        {NativePath("/"), KxPlatform::kErrorInvalidData},
        {NativePath("/a/"), KxPlatform::kErrorInvalidData},
        // A relative path's root is its first folder, which must exist.
        {"kxsm-no-such-root-" + std::to_string(KxPlatform::CurrentProcessId()) + NativePath("/a/b/"),
         KxPlatform::kErrorPathNotFound},
        {"kxsm-no-such-file-" + std::to_string(KxPlatform::CurrentProcessId()),
         KxPlatform::kErrorPathNotFound},
    };
    for (const auto& c : cases) {
        KxPlatform::SetLastError(0);
        EXPECT_FALSE(KxCommon::CreateDirectories(c.path)) << c.path;
        EXPECT_EQ(KxPlatform::LastError(), c.error) << c.path;
        EXPECT_FALSE(fs::exists(c.path.substr(0, c.path.find(KxPlatform::kPathSeparator)))) << c.path;
    }
}

TEST(CreateDirectories, CreatesEveryFolderUpToTheLastSeparator) {
    TempFolder dir;
    ASSERT_TRUE(KxCommon::CreateDirectories(dir.str() + NativePath("a/b/c/")));
    EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b" / "c"));

    // The text after the last separator is not a folder.
    ASSERT_TRUE(KxCommon::CreateDirectories(dir.str() + NativePath("x/y/file.tmp")));
    EXPECT_TRUE(fs::is_directory(dir.path() / "x" / "y"));
    EXPECT_FALSE(fs::exists(dir.path() / "x" / "y" / "file.tmp"));

    // A doubled separator inside the path names the same folders.
    ASSERT_TRUE(KxCommon::CreateDirectories(dir.str() + NativePath("d//e/")));
    EXPECT_TRUE(fs::is_directory(dir.path() / "d" / "e"));
#ifndef _WIN32
    // So does a doubled leading one here (on Windows it starts a UNC name).
    ASSERT_TRUE(KxCommon::CreateDirectories("/" + dir.str() + "f//g/"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "f" / "g"));
#endif
}

TEST(CreateDirectories, ExistingFoldersChangeNothing) {
    TempFolder dir;
    ASSERT_TRUE(KxCommon::CreateDirectories(dir.str() + NativePath("a/b/")));
    dir.Write("a/b/keep.txt", "data");
    const size_t before = CountEntries(dir.path());
    EXPECT_TRUE(KxCommon::CreateDirectories(dir.str() + NativePath("a/b/")));
    EXPECT_TRUE(KxCommon::CreateDirectories(dir.str() + NativePath("a/b/keep.txt")));
    EXPECT_EQ(CountEntries(dir.path()), before);
    EXPECT_EQ(dir.Read("a/b/keep.txt"), "data");
}

TEST(CreateDirectories, AFileInThePathFails) {
    TempFolder dir;
    dir.Write("plain", "x");
    KxPlatform::SetLastError(0);
    EXPECT_FALSE(KxCommon::CreateDirectories(dir.str() + NativePath("plain/sub/")));
    EXPECT_EQ(KxPlatform::LastError(), kNotAFolder);
}

TEST(GetFileSize, NarrowAndWidePaths) {
    TempFolder dir;
    dir.Write("known.bin", std::string(1234, 'k'));
    // Named in UTF-16 so the narrow calls get the name in the ANSI code page.
    const std::u16string name = u"gr\u00F6\u00DFe.bin";
    std::ofstream(dir.path() / fs::path(name), std::ios::binary) << "12345";
    EXPECT_EQ(KxCommon::GetFileSize((dir.str() + "known.bin").c_str()), 1234);
    EXPECT_EQ(KxCommon::GetFileSize((dir.str() + Ansi(name)).c_str()), 5);
    EXPECT_EQ(KxCommon::GetFileSize((dir.str() + "missing.bin").c_str()), -1);
    EXPECT_EQ(KxCommon::GetFileSize(dir.path().string().c_str()), -1);
    EXPECT_EQ(KxCommon::GetFileSize(nullptr), -1);

    std::u16string wide_dir;
    ASSERT_TRUE(KxPlatform::ToWide(0, dir.str().data(), dir.str().size(), wide_dir));
    EXPECT_EQ(KxCommon::GetFileSizeW((wide_dir + name).c_str()), 5);
    EXPECT_EQ(KxCommon::GetFileSizeW((wide_dir + u"known.bin").c_str()), 1234);
    EXPECT_EQ(KxCommon::GetFileSizeW((wide_dir + u"missing.bin").c_str()), -1);
    EXPECT_EQ(KxCommon::GetFileSizeW(nullptr), -1);
}

TEST(GetApplicationPath, FolderOfTheModuleWithSeparator) {
    static int inside_this_binary = 0;
#ifdef _WIN32
    const std::string expected = fs::path(KXSM_BINARY_DIR).make_preferred().string() + "\\";
#else
    const std::string expected = fs::canonical("/proc/self/exe").parent_path().string() + "/";
#endif
    EXPECT_EQ(KxCommon::GetApplicationPath(&inside_this_binary), expected);
    EXPECT_EQ(KxCommon::GetApplicationPath(nullptr), expected);
    EXPECT_EQ(KxCommon::GetApplicationPath(reinterpret_cast<const void*>(uintptr_t{16})), "");
}

TEST(Session, AnswersFollowThePlatform) {
    bool is_service = false;
    uint32_t id = 0;
    if (KxPlatform::QuerySessionId(&id)) {
        ASSERT_TRUE(KxCommon::IsServiceSession(&is_service));
        EXPECT_EQ(is_service, id == 0);
    } else {
        EXPECT_FALSE(KxCommon::IsServiceSession(&is_service));
    }
    bool is_system = false, expected = false;
    ASSERT_TRUE(KxPlatform::QueryLocalSystem(&expected));
    ASSERT_TRUE(KxCommon::IsLocalSystem(&is_system));
    EXPECT_EQ(is_system, expected);
    EXPECT_FALSE(KxCommon::IsServiceSession(nullptr));
    EXPECT_FALSE(KxCommon::IsLocalSystem(nullptr));
}

}  // namespace
