// Files made once and read back with care: the CA's key and certificate.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "KxPlatform.h"
#include "TempFolder.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr size_t kMax = 1 << 16;

#ifndef _WIN32
unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0xFFFFu;
}

// A umask that would take the group's and others' bits.
class TightUmask {
public:
    TightUmask() : saved_(::umask(077)) {}
    ~TightUmask() { ::umask(saved_); }
    TightUmask(const TightUmask&) = delete;
    TightUmask& operator=(const TightUmask&) = delete;

private:
    mode_t saved_;
};
#endif

TEST(WriteNewFile, WritesANewFileAndNeverReplacesOne) {
    TempFolder dir;
    const std::string path = NativePath((dir.path() / "ca.key").string());
    std::string error;
    ASSERT_TRUE(KxPlatform::WriteNewFile(path, "secret\n", 7, 0600, error)) << error;
    EXPECT_EQ(dir.Read("ca.key"), "secret\n");

    EXPECT_FALSE(KxPlatform::WriteNewFile(path, "other", 5, 0600, error));
    EXPECT_EQ(error, "\"" + path + "\" exists already; it is never overwritten");
    EXPECT_EQ(dir.Read("ca.key"), "secret\n");

    const std::string missing = NativePath((dir.path() / "no" / "ca.crt").string());
    error.clear();
    EXPECT_FALSE(KxPlatform::WriteNewFile(missing, "x", 1, 0644, error));
    EXPECT_EQ(error.rfind("\"" + missing + "\": ", 0), 0u) << error;
    EXPECT_FALSE(fs::exists(missing));
}

#ifndef _WIN32
TEST(WriteNewFile, GivesTheModeAskedWhateverTheUmask) {
    TightUmask tight;
    TempFolder dir;
    std::string error;
    const std::string cert = (dir.path() / "ca.crt").string();
    const std::string key = (dir.path() / "ca.key").string();
    ASSERT_TRUE(KxPlatform::WriteNewFile(cert, "c", 1, 0644, error)) << error;
    ASSERT_TRUE(KxPlatform::WriteNewFile(key, "k", 1, 0600, error)) << error;
    EXPECT_EQ(ModeOf(cert), 0644u);
    EXPECT_EQ(ModeOf(key), 0600u);
}

// A link planted in the file's place, even one to nowhere, is not written
// through: the file it names is never made.
TEST(WriteNewFile, WritesNoFileThroughALink) {
    TempFolder dir;
    const fs::path target = dir.path() / "elsewhere";
    const std::string link = (dir.path() / "ca.key").string();
    fs::create_symlink(target, link);
    std::string error;
    EXPECT_FALSE(KxPlatform::WriteNewFile(link, "secret", 6, 0600, error));
    EXPECT_EQ(error, "\"" + link + "\" exists already; it is never overwritten");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(KxPlatform::EntryExists(link));
    EXPECT_FALSE(KxPlatform::EntryExists(target.string()));
}

TEST(ReadOwnPrivateFile, ReadsTheOwnersFileAndRefusesOthers) {
    TempFolder dir;
    dir.Write("ca.key", "key bytes");
    const std::string key = (dir.path() / "ca.key").string();
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    std::string text, error;
    ASSERT_TRUE(KxPlatform::ReadOwnPrivateFile(key, kMax, text, error)) << error;
    EXPECT_EQ(text, "key bytes");

    const std::string link = (dir.path() / "link.key").string();
    fs::create_symlink(key, link);
    dir.Write("big.key", std::string(kMax + 1, 'k'));
    const std::string big = (dir.path() / "big.key").string();
    ASSERT_EQ(::chmod(big.c_str(), 0600), 0);
    dir.Write("open.key", "key bytes");
    const std::string open = (dir.path() / "open.key").string();
    const std::string folder = (dir.path() / "folder.key").string();
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    const std::string missing = (dir.path() / "missing.key").string();

    struct Case {
        std::string path;
        unsigned mode;  // 0: leave as it is
        std::string error;
    } cases[] = {
        {link, 0, "\"" + link + "\" is a symbolic link; use the key file itself"},
        {open, 0644, "\"" + open + "\" is readable by group or others (mode 0644); run chmod 600 on it"},
        {open, 0640, "\"" + open + "\" is readable by group or others (mode 0640); run chmod 600 on it"},
        {folder, 0, "\"" + folder + "\" is not a regular file"},
        {big, 0, "\"" + big + "\": cannot be read: File too large"},
        {missing, 0, "\"" + missing + "\": No such file or directory"},
    };
    for (const Case& c : cases) {
        if (c.mode != 0) {
            ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
        }
        text = "left over";
        error.clear();
        EXPECT_FALSE(KxPlatform::ReadOwnPrivateFile(c.path, kMax, text, error)) << c.path;
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(text.empty()) << c.path;
    }

    // Another user's file, however tight its mode; only root can make one.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chmod(open.c_str(), 0600), 0);
        ASSERT_EQ(::chown(open.c_str(), 65534, static_cast<gid_t>(-1)), 0);
        EXPECT_FALSE(KxPlatform::ReadOwnPrivateFile(open, kMax, text, error));
        EXPECT_EQ(error, "\"" + open + "\" belongs to another user (uid 65534); the key must be this user's own");
    }
}
#endif

TEST(ReadRegularFile, ReadsFilesAndRefusesFoldersAndLargeOnes) {
    TempFolder dir;
    dir.Write("ca.crt", "certificate");
    const std::string cert = NativePath((dir.path() / "ca.crt").string());
    std::string text, error;
    ASSERT_TRUE(KxPlatform::ReadRegularFile(cert, kMax, text, error)) << error;
    EXPECT_EQ(text, "certificate");

    const std::string folder = NativePath(dir.path().string());
    EXPECT_FALSE(KxPlatform::ReadRegularFile(folder, kMax, text, error));
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(error.rfind("\"" + folder + "\"", 0), 0u) << error;

    dir.Write("big.crt", std::string(kMax + 1, 'c'));
    const std::string big = NativePath((dir.path() / "big.crt").string());
    EXPECT_FALSE(KxPlatform::ReadRegularFile(big, kMax, text, error));
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(error.rfind("\"" + big + "\": cannot be read: ", 0), 0u) << error;

#ifdef _WIN32
    // Windows knows no owner or mode bits to check; the key's reading is the plain one.
    ASSERT_TRUE(KxPlatform::ReadOwnPrivateFile(cert, kMax, text, error)) << error;
    EXPECT_EQ(text, "certificate");
#endif
}

TEST(RemoveFile, RemovesAFile) {
    TempFolder dir;
    dir.Write("gone", "x");
    const std::string path = NativePath((dir.path() / "gone").string());
    EXPECT_TRUE(KxPlatform::EntryExists(path));
    EXPECT_TRUE(KxPlatform::RemoveFile(path));
    EXPECT_FALSE(KxPlatform::EntryExists(path));
    EXPECT_FALSE(KxPlatform::RemoveFile(path));
}

// The shortest spelling: the longest run of zero groups (the first of
// equal ones, never a single group) becomes "::", hex in lower case.
TEST(FormatIpv6, ShortestSpelling) {
    const struct {
        uint16_t groups[8];
        const char* text;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
        {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
        {{1, 0, 0, 2, 0, 0, 0, 3}, "1:0:0:2::3"},
        {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},
        {{0xfe80, 0, 0, 0, 0, 0, 0, 0}, "fe80::"},
        {{0xABCD, 0xEF01, 0, 0, 0, 0, 0xffff, 0x1234}, "abcd:ef01::ffff:1234"},
        {{0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}, "::ffff:192.0.2.1"},
    };
    for (const auto& c : cases) {
        uint8_t bytes[16];
        for (int i = 0; i < 8; ++i) {
            bytes[2 * i] = static_cast<uint8_t>(c.groups[i] >> 8);
            bytes[2 * i + 1] = static_cast<uint8_t>(c.groups[i] & 0xff);
        }
        EXPECT_EQ(KxPlatform::FormatIpv6(bytes), c.text);
    }
}

}  // namespace
