// List entries are read in the spelling the module gives the URLs it has
// rated, so an entry written another way still matches: the engines' own
// reading is checked against the module's on the same texts.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "CategoryTestLists.h"
#include "DetectionWords.h"
#include "EngineConfig.h"
#include "HostFilterEngine.h"
#include "KxAscii.h"
#include "ListFile.h"
#include "TempFolder.h"
#include "UrlRating.h"
#include "UrlString.h"

using namespace KxEngines;

namespace {

// The module's spelling of "http://" + host + path, scheme and IPv6
// brackets dropped and in lower case, as the engines compare it.
std::string ModuleForm(const std::string& host, const std::string& path) {
    std::string url = KxUrl::CanonicalUrl("http://" + host + path).substr(7);
    if (!url.empty() && url[0] == '[') {
        const size_t close = url.find(']');
        url = url.substr(1, close - 1) + url.substr(close + 1);
    }
    return KxPlatform::AsciiLowerCopy(url);
}

TEST(EntrySpelling, HostsAndPathsReadAsTheModuleRatesThem) {
    const char* hosts[] = {
        "example.com",   "Example.COM.",       "EXAMPLE.com",         "2130706433",
        "0x7f.1",        "0177.0.0.1",         "127.1",               "0x7F000001",
        "10.0.0.1.",     "[::FFFF:127.0.0.1]", "[::ffff:7f00:1]",     "[0:0:0:0:0:0:0:1]",
        "[2001:DB8::1]", "[2001:db8:0:0:0:0:0:1]", "[fd00:0:0:1::]", "[1:0:0:2:0:0:0:3]",
        "[1:0:0:2:0:0:3:4]", "[::1.2.3.4]",    "[1:2:3:4:5:6:7:8]",   "xn--bcher-kva.example",
        "[::]",          "[::ffff:0.0.0.0]",   "[0:0:0:0:0:FFFF:FFFF:FFFF]", "4294967295",
        "0xffffffff",    "4294967296",         "08.1.1.1",            "256.1.1.1",
        "1.2.3.256",     "0x.1",               "1.2.3.4.5",           "0.0.0.0",
    };
    const char* paths[] = {
        "/",          "/%7Euser",      "/a//b",        "/a/./b/../c", "/%2fx",   "/%2Fx",
        "/%41BC",     "/x?q=%7e%2f//", "/a/%2E%2E/b",  "/../../x",    "?only=1", "/a%zz",
        "/a%4",       "/a/..",         "/.",           "//a///b/",    "/a/b/.",  "/%2e%2e/a",
    };
    for (const char* host : hosts) {
        std::string_view bare;
        uint16_t port = 0;
        ASSERT_TRUE(SplitHostPort(host, bare, port)) << host;
        const std::string name = NormalizeHost(bare);
        ASSERT_FALSE(name.empty()) << host;
        for (const char* path : paths) {
            EXPECT_EQ(name + KxPlatform::AsciiLowerCopy(NormalizedPath(path)), ModuleForm(host, path))
                << host << path;
        }
    }
}

TEST(EntrySpelling, EntriesWrittenAnotherWayMatchTheRatedUrls) {
    TempFolder dir;
    const UrlRatingConfig config = GamblingLists(dir.path());
    dir.Write("cats/gambling/domains", "Casino.TEST.\n0x0a.1\n[::ffff:10.0.0.9]\n[FD00:0:0::7]\n");
    dir.Write("cats/gambling/urls",
              "example.com/%7Euser/\nExample.COM/a//b\nexample.com./x\n"
              "http://example.com/p/./q/../r\nexample.com/%2Fenc\n");
    UrlRating rating;
    std::string error;
    ASSERT_TRUE(rating.Load(config, error)) << error;
    const struct {
        const char* url;
        bool blocked;
    } cases[] = {
        {"http://example.com/~user/page", true},
        {"http://example.com/%7euser/page", true},
        {"http://example.com/a/b", true},
        {"http://example.com/x", true},
        {"http://EXAMPLE.com./x/y", true},
        {"http://example.com/p/r", true},
        {"http://example.com/%2fenc", true},
        {"http://casino.test/", true},
        {"http://10.0.0.1/", true},
        {"http://[::ffff:a00:1]/", true},
        {"http://10.0.0.9/", true},
        {"http://[fd00::7]/", true},
        {"http://[FD00:0::0:7]:81/", true},
        // Other resources.
        {"http://example.com/", false},
        {"http://example.com/user/", false},
        {"http://example.com/a/c", false},
        {"http://example.com/p/q", false},
        {"http://example.com/enc", false},
        {"http://10.0.0.2/", false},
        {"http://[fd00::8]/", false},
    };
    for (const auto& k : cases) {
        const std::string rated = KxUrl::CanonicalUrl(k.url);
        EXPECT_EQ(rating.Rate(rated).result == 1u, k.blocked) << k.url << " rated as " << rated;
    }

    // Host list: entries in another spelling, and the server's address in
    // its long form or mapped into IPv6.
    dir.Write("hosts", "Hostile.Example.\n0x7f.1\n[FD00:0:0::1]\n");
    HostFilterEngine hosts;
    ASSERT_TRUE(hosts.Load((dir.path() / "hosts").string(), error)) << error;
    EXPECT_EQ(hosts.Rate(KxUrl::CanonicalUrl("http://www.hostile.example/"), nullptr).result, 1u);
    EXPECT_EQ(hosts.Rate(KxUrl::CanonicalUrl("http://2130706433/"), nullptr).result, 1u);
    EXPECT_EQ(hosts.Rate(KxUrl::CanonicalUrl("http://[fd00::1]/"), nullptr).result, 1u);
    uint8_t record[20] = {};
    const uint32_t v6 = KXSM_AF_INET6;
    std::memcpy(record, &v6, 4);
    record[4] = 0xfd;
    record[19] = 1;
    EXPECT_EQ(hosts.Rate("http://elsewhere.example/", record).result, 1u);
    std::memset(record + 4, 0, 16);
    record[14] = record[15] = 0xff;
    record[16] = 127;
    record[19] = 1;
    EXPECT_EQ(hosts.Rate("http://elsewhere.example/", record).result, 1u);
    record[19] = 2;
    EXPECT_EQ(hosts.Rate("http://elsewhere.example/", record).result, 0u);

    // The record's words name the entry an address in another form matched.
    EngineConfig engines;
    engines.base = dir.path().string();
    EXPECT_EQ(HostWords(engines, hosts, "http://elsewhere.example/", "0:0:0:0:0:ffff:7f00:1"),
              "server address 127.0.0.1 matched hosts:2 (\"0x7f.1\"), block");
    EXPECT_EQ(HostWords(engines, hosts, "http://elsewhere.example/", "fd00:0:0:0:0:0:0:1"),
              "server address fd00::1 matched hosts:3 (\"[FD00:0:0::1]\"), block");
    EXPECT_EQ(HostWords(engines, hosts, "http://[fd00::1]/", "fd00:0:0:0:0:0:0:1"),
              "host [fd00::1] matched hosts:3 (\"[FD00:0:0::1]\"), block");
}

}  // namespace
