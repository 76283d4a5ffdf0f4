// The private-profile (INI) reader and writer: buffer limits and the exact
// file text that writes leave behind. Value semantics are covered through
// the settings storage in tests/srclib.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "KxPlatform.h"
#include "ProfileText.h"
#include "TempFolder.h"

namespace {

#ifdef _WIN32
constexpr int kRefused = 87;       // ERROR_INVALID_PARAMETER
constexpr int kMissingFolder = 3;  // ERROR_PATH_NOT_FOUND
#else
constexpr int kRefused = EINVAL;
constexpr int kMissingFolder = ENOENT;
#endif

class Profile : public ::testing::Test {
protected:
    std::string Path() const { return dir_.str() + "t.ini"; }
    void Write(const std::string& text) const { dir_.Write("t.ini", text); }
    std::string Text() const { return dir_.Read("t.ini"); }
    std::string Get(const char* section, const char* key, const char* def = "") const {
        char buffer[256];
        KxPlatform::ProfileGetString(section, key, def, buffer, sizeof buffer, Path().c_str());
        return buffer;
    }

    TempFolder dir_;
};

TEST_F(Profile, CopiesAtMostSizeMinusOne) {
    Write("[s]\nk=abcdef\n");
    const struct {
        uint32_t size;
        uint32_t count;
        const char* text;
    } cases[] = {{1, 0, ""}, {2, 1, "a"}, {6, 5, "abcde"}, {7, 6, "abcdef"}, {50, 6, "abcdef"}};
    for (const auto& c : cases) {
        char buffer[64];
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(KxPlatform::ProfileGetString("s", "k", "", buffer, c.size, Path().c_str()),
                  c.count)
            << c.size;
        EXPECT_STREQ(buffer, c.text) << c.size;
    }
    // The default is cut the same way.
    char small[4];
    EXPECT_EQ(KxPlatform::ProfileGetString("s", "none", "default", small, sizeof small,
                                           Path().c_str()),
              3u);
    EXPECT_STREQ(small, "def");
    EXPECT_EQ(KxPlatform::ProfileGetString("s", "k", "", small, 0, Path().c_str()), 0u);
    EXPECT_EQ(KxPlatform::ProfileGetString("s", "k", "", nullptr, 10, Path().c_str()), 0u);
}

TEST_F(Profile, NullNamesAnswerTheDefault) {
    Write("[s]\nk=v\n");
    EXPECT_EQ(Get(nullptr, "k", "d"), "d");
    EXPECT_EQ(Get("s", nullptr, "d"), "d");
    EXPECT_EQ(Get("s", "k", nullptr), "v");
    EXPECT_EQ(Get("s", "missing", nullptr), "");
    EXPECT_EQ(KxPlatform::ProfileGetInt(nullptr, "k", 9, Path().c_str()), 9u);
    EXPECT_EQ(KxPlatform::ProfileGetInt("s", "k", 9, nullptr), 9u);
}

TEST_F(Profile, WritesKeepEveryOtherLineByteForByte) {
    const std::string original =
        "; settings\r\n"
        "[First]\r\n"
        "  Alpha =  1 \r\n"
        "Beta=2\r\n"
        "\r\n"
        "[Second]\r\n"
        "Gamma=3\r\n";
    const struct {
        const char* name;
        const char* section;
        const char* key;
        const char* value;
        std::string expected;
    } cases[] = {
        {"replace keeps the key's spelling", "first", "ALPHA", "42",
         "; settings\r\n[First]\r\nAlpha=42\r\nBeta=2\r\n\r\n[Second]\r\nGamma=3\r\n"},
        {"new key goes to the end of its section", "First", "Delta", "4",
         "; settings\r\n[First]\r\n  Alpha =  1 \r\nBeta=2\r\nDelta=4\r\n\r\n[Second]\r\nGamma=3\r\n"},
        {"new section is appended", "Third", "Eps", "5", original + "[Third]\r\nEps=5\r\n"},
        {"null value deletes the key", "First", "Beta", nullptr,
         "; settings\r\n[First]\r\n  Alpha =  1 \r\n\r\n[Second]\r\nGamma=3\r\n"},
        {"null key deletes the section", "FIRST", nullptr, nullptr,
         "; settings\r\n[Second]\r\nGamma=3\r\n"},
        {"deleting a missing key changes nothing", "Second", "Nope", nullptr, original},
    };
    for (const auto& c : cases) {
        Write(original);
        ASSERT_TRUE(KxPlatform::ProfileWriteString(c.section, c.key, c.value, Path().c_str()))
            << c.name;
        EXPECT_PROFILE_TEXT(Text(), c.expected) << c.name;
    }
}

TEST_F(Profile, WritesIntoNewAndUnterminatedFiles) {
    ASSERT_TRUE(KxPlatform::ProfileWriteString("S", "k", "v", Path().c_str()));
    EXPECT_PROFILE_TEXT(Text(), "[S]\nk=v\n");
    ASSERT_TRUE(KxPlatform::ProfileWriteString("S", "k2", "w", Path().c_str()));
    EXPECT_PROFILE_TEXT(Text(), "[S]\nk=v\nk2=w\n");

    Write("[S]\nk=v");  // no line break at the end
    ASSERT_TRUE(KxPlatform::ProfileWriteString("S", "k", "new", Path().c_str()));
    EXPECT_PROFILE_TEXT(Text(), "[S]\nk=new");
    ASSERT_TRUE(KxPlatform::ProfileWriteString("S", "x", "1", Path().c_str()));
    EXPECT_PROFILE_TEXT(Text(), "[S]\nk=new\nx=1\n");

    // Deleting from a file that does not exist creates nothing.
    const std::string other = dir_.str() + "none.ini";
    EXPECT_TRUE(KxPlatform::ProfileWriteString("S", "k", nullptr, other.c_str()));
    EXPECT_FALSE(std::filesystem::exists(other));
    // Everything null is a flush.
    EXPECT_TRUE(KxPlatform::ProfileWriteString(nullptr, nullptr, nullptr, Path().c_str()));
}

TEST_F(Profile, RefusesLineBreaksAndUnwritablePaths) {
    Write("[S]\nk=v\n");
    EXPECT_FALSE(KxPlatform::ProfileWriteString("S", "k", "1\n[Other]\nx=2", Path().c_str()));
    EXPECT_EQ(KxPlatform::LastError(), kRefused);
    EXPECT_FALSE(KxPlatform::ProfileWriteString("S\r", "k", "1", Path().c_str()));
    EXPECT_FALSE(KxPlatform::ProfileWriteString("S", "k\n", "1", Path().c_str()));
    EXPECT_FALSE(KxPlatform::ProfileWriteString(nullptr, "k", "1", Path().c_str()));
    EXPECT_EQ(Text(), "[S]\nk=v\n");

    EXPECT_FALSE(KxPlatform::ProfileWriteString("S", "k", "1", (dir_.str() + "no/t.ini").c_str()));
    EXPECT_EQ(KxPlatform::LastError(), kMissingFolder);
}

}  // namespace
