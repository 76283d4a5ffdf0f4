// Who may read the files and folders the process makes for its own data.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "KxPlatform.h"
#include "TempFolder.h"

#ifndef _WIN32
#include <grp.h>

#include "ScopedUmask.h"
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// A folder made inside `dir`, then the same call again: both answer true.
TEST(PrepareOwnFolder, CreatesMissingParentsAndAcceptsItsOwn) {
    TempFolder dir;
    const std::string nested = (dir.path() / "a" / "b" / "log").string();
    std::string error;
    ASSERT_TRUE(KxPlatform::PrepareOwnFolder(nested, {}, error)) << error;
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_TRUE(KxPlatform::PrepareOwnFolder(nested, {}, error)) << error;

    dir.Write("file", "x");
    EXPECT_FALSE(KxPlatform::PrepareOwnFolder((dir.path() / "file").string(), {}, error));
    EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
    EXPECT_FALSE(KxPlatform::PrepareOwnFolder("", {}, error));
}

#ifndef _WIN32

// The umask of the test run must not hide a mode the code leaves open.
class OpenUmask : public ::testing::Test {
    ScopedUmask open_umask_;
};

unsigned ModeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

gid_t GroupOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_gid;
}

// A group the process may give its files, other than its own where one is.
gid_t OtherGroup() {
    if (geteuid() == 0) {
        for (const char* name : {"nogroup", "daemon", "users"}) {
            uint32_t id = 0;
            if (KxPlatform::LookupGroup(name, &id) && id != getegid()) return id;
        }
    }
    gid_t groups[64];
    const int n = getgroups(64, groups);
    for (int i = 0; i < n; ++i)
        if (groups[i] != getegid()) return groups[i];
    return getegid();
}

TEST_F(OpenUmask, TempFilesAreTheOwnersOnly) {
    TempFolder dir;
    for (int i = 0; i < 20; ++i) {
        std::string path;
        ASSERT_TRUE(KxPlatform::TempFileName(dir.str(), "htt", path));
        EXPECT_EQ(ModeOf(path), 0600u) << path;
    }
}

TEST_F(OpenUmask, DataFilesGetTheOwnersModeOrTheGroups) {
    TempFolder dir;
    const gid_t group = OtherGroup();
    const struct {
        KxPlatform::FileAccess access;
        unsigned mode;
        gid_t group;
    } cases[] = {
        {{}, 0600u, getegid()},
        {{group}, 0640u, group},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // New files of both kinds.
        const fs::path log = dir.path() / ("new" + std::to_string(i) + ".jsonl");
        const fs::path blob = dir.path() / ("new" + std::to_string(i) + ".bin");
        int error = 0;
        const int fd = KxPlatform::OpenAppendFile(log.c_str(), &error, c.access);
        ASSERT_GE(fd, 0) << error;
        ASSERT_TRUE(KxPlatform::AppendToFile(fd, "a\n", 2));
        KxPlatform::CloseAppendFile(fd);
        std::FILE* f = KxPlatform::OpenDataFile(blob.c_str(), c.access);
        ASSERT_NE(f, nullptr);
        std::fputs("blob", f);
        std::fclose(f);
        EXPECT_EQ(ModeOf(log), c.mode);
        EXPECT_EQ(ModeOf(blob), c.mode);
        EXPECT_EQ(GroupOf(log), c.group);
        EXPECT_EQ(GroupOf(blob), c.group);

        // Existing files left readable by everyone (an earlier run's) are
        // closed up; appending keeps, writing replaces the content.
        chmod(log.c_str(), 0666);
        chmod(blob.c_str(), 0644);
        const int again = KxPlatform::OpenAppendFile(log.c_str(), &error, c.access);
        ASSERT_GE(again, 0) << error;
        ASSERT_TRUE(KxPlatform::AppendToFile(again, "b\n", 2));
        KxPlatform::CloseAppendFile(again);
        f = KxPlatform::OpenDataFile(blob.c_str(), c.access);
        ASSERT_NE(f, nullptr);
        std::fputs("new", f);
        std::fclose(f);
        EXPECT_EQ(ModeOf(log), c.mode);
        EXPECT_EQ(ModeOf(blob), c.mode);
        EXPECT_EQ(dir.Read(log.filename().string()), "a\nb\n");
        EXPECT_EQ(dir.Read(blob.filename().string()), "new");
        ++i;
    }
    EXPECT_EQ(KxPlatform::OpenDataFile((dir.path() / "no" / "f").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// A link planted where a log or data file goes is not written through: the
// records would land in a file of the planter's choosing. A file of
// another user is refused where only this user's own may be used.
TEST_F(OpenUmask, NoLinkIsFollowedAndForeignFilesCanBeRefused) {
    TempFolder dir;
    dir.Write("target", "keep");
    chmod((dir.path() / "target").c_str(), 0644);
    const fs::path link = dir.path() / "access.jsonl";
    ASSERT_EQ(symlink((dir.path() / "target").c_str(), link.c_str()), 0);
    int error = 0;
    EXPECT_EQ(KxPlatform::OpenAppendFile(link.c_str(), &error), -1);
    EXPECT_EQ(error, ELOOP);
    EXPECT_EQ(KxPlatform::OpenDataFile(link.c_str()), nullptr);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(dir.Read("target"), "keep");
    EXPECT_EQ(ModeOf(dir.path() / "target"), 0644u);

    if (geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
    const fs::path theirs = dir.path() / "theirs.log";
    dir.Write("theirs.log", "");
    chmod(theirs.c_str(), 0666);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    KxPlatform::FileAccess own;
    own.own_files_only = true;
    EXPECT_EQ(KxPlatform::OpenAppendFile(theirs.c_str(), &error, own), -1);
    EXPECT_EQ(error, EPERM);
    EXPECT_EQ(ModeOf(theirs), 0666u);
    // Without the flag it is used as it is (a log a root-owned folder holds).
    const int fd = KxPlatform::OpenAppendFile(theirs.c_str(), &error);
    EXPECT_GE(fd, 0) << error;
    KxPlatform::CloseAppendFile(fd);
}

TEST_F(OpenUmask, FoldersAreTheOwnersOrTheGroups) {
    TempFolder dir;
    std::string error;
    ASSERT_TRUE(KxPlatform::PrepareOwnFolder((dir.path() / "s" / "log").string(), {}, error))
        << error;
    EXPECT_EQ(ModeOf(dir.path() / "s"), 0700u);
    EXPECT_EQ(ModeOf(dir.path() / "s" / "log"), 0700u);

    const gid_t group = OtherGroup();
    ASSERT_TRUE(KxPlatform::PrepareOwnFolder((dir.path() / "g" / "log").string(), {group}, error))
        << error;
    EXPECT_EQ(ModeOf(dir.path() / "g" / "log"), 0750u);
    EXPECT_EQ(GroupOf(dir.path() / "g" / "log"), group);

    // An existing folder of this user is used as it is.
    fs::create_directory(dir.path() / "mine");
    chmod((dir.path() / "mine").c_str(), 0755);
    EXPECT_TRUE(KxPlatform::PrepareOwnFolder((dir.path() / "mine").string(), {}, error)) << error;
    EXPECT_EQ(ModeOf(dir.path() / "mine"), 0755u);
}

TEST_F(OpenUmask, FoldersOthersCanChangeAreRefused) {
    TempFolder dir;
    std::string error;
    const fs::path open = dir.path() / "open";
    fs::create_directory(open);
    for (unsigned mode : {0777u, 01777u, 0703u}) {
        chmod(open.c_str(), mode);
        EXPECT_FALSE(KxPlatform::PrepareOwnFolder(open.string(), {}, error)) << mode;
        EXPECT_NE(error.find("every user may write"), std::string::npos) << error;
        EXPECT_EQ(error.rfind(open.string(), 0), 0u) << error;
    }
    if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    const fs::path theirs = dir.path() / "theirs";
    fs::create_directory(theirs);
    chmod(theirs.c_str(), 0700);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(KxPlatform::PrepareOwnFolder(theirs.string(), {}, error));
    EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
}

// A file renamed into a name, with the same size and time as the one it
// replaces, is still another file.
TEST(FileIdentity, TellsAFileRenamedIntoPlace) {
    TempFolder dir;
    dir.Write("list", "a\n");
    dir.Write("next", "b\n");
    const std::string list = (dir.path() / "list").string();
    fs::last_write_time(dir.path() / "next", fs::last_write_time(list));
    const uint64_t before = KxPlatform::FileIdentity(list.c_str());
    EXPECT_NE(before, 0u);
    EXPECT_EQ(KxPlatform::FileIdentity(list.c_str()), before);
    fs::rename(dir.path() / "next", list);
    EXPECT_NE(KxPlatform::FileIdentity(list.c_str()), before);
    EXPECT_EQ(KxPlatform::FileIdentity((dir.path() / "missing").string().c_str()), 0u);
}

TEST(LookupGroup, NamesOfThisSystem) {
    const group* own = getgrgid(getegid());
    ASSERT_NE(own, nullptr);
    uint32_t id = 12345;
    ASSERT_TRUE(KxPlatform::LookupGroup(own->gr_name, &id));
    EXPECT_EQ(id, getegid());
    EXPECT_FALSE(KxPlatform::LookupGroup("no-such-group-kx", &id));
    EXPECT_FALSE(KxPlatform::LookupGroup("", &id));
}

#endif

}  // namespace
