// The words beside a detection record name the list file as seen from the
// configuration's folder; the names worked out are kept per thread, so they
// must follow a change of file or of folder on the same thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "CategoryTestLists.h"
#include "DetectionWords.h"
#include "EngineConfig.h"
#include "HostFilterEngine.h"
#include "TempFolder.h"
#include "UrlRating.h"

using namespace KxEngines;

namespace {

TEST(DetectionWords, ListFileNamedFromTheFolderInForceOnEveryCall) {
    TempFolder dir;
    const UrlRatingConfig config = GamblingLists(dir.path());
    // More files than a thread keeps names for.
    constexpr int kFiles = 7;
    for (int i = 0; i < kFiles; ++i) {
        dir.Write("cats/gambling/f" + std::to_string(i),
                  "# list " + std::to_string(i) + "\nsite" + std::to_string(i) + ".test\n");
    }
    UrlRating rating;
    std::string error;
    ASSERT_TRUE(rating.Load(config, error)) << error;

    const std::string top = dir.path().string();
    const struct {
        std::string base;
        std::string shown;  // what the file names start with
    } bases[] = {
        {top, "cats/gambling/"},
        {top + "/cats", "gambling/"},
        {"", top + "/cats/gambling/"},
        {top + "/elsewhere", top + "/cats/gambling/"},  // outside: the full path
    };
    // Round after round, folders and files interleaved, so a name kept for
    // another file or folder would show.
    for (int round = 0; round < 3; ++round) {
        for (const auto& b : bases) {
            EngineConfig engines;
            engines.base = b.base;
            for (int k = 0; k < kFiles; ++k) {
                const int i = (k * 3 + round) % kFiles;
                const std::string n = std::to_string(i);
                EXPECT_EQ(UrlWords(engines, rating, "http://site" + n + ".test/"),
                          "URL category Gambling from " + b.shown + "f" + n + ":2 (\"site" + n +
                              ".test\"), action block")
                    << "base '" << b.base << "', round " << round;
            }
        }
    }
    EngineConfig engines;
    engines.base = top;
    EXPECT_EQ(UrlWords(engines, rating, "http://other.test/"),
              "URL http://other.test/: no entry of the category lists matches it now");
}

// The record holds the URL as it was written; the words name the entry
// that rated it in its canonical spelling, as the list entries are read.
TEST(DetectionWords, EntryFoundForTheUrlAsWritten) {
    TempFolder dir;
    const UrlRatingConfig config = GamblingLists(dir.path());
    dir.Write("cats/gambling/domains", "casino.test\nexample.test\n[fd00::7]\n");
    dir.Write("cats/gambling/urls", "example.test/a/b/\n");
    UrlRating rating;
    std::string error;
    ASSERT_TRUE(rating.Load(config, error)) << error;
    EngineConfig engines;
    engines.base = dir.path().string();
    const std::string casino = "URL category Gambling from cats/gambling/domains:1 (\"casino.test\"), action block";
    const std::string prefix = "URL category Gambling from cats/gambling/urls:1 (\"example.test/a/b/\"), action block";
    const std::string domain = "URL category Gambling from cats/gambling/domains:2 (\"example.test\"), action block";
    const struct {
        const char* url;
        const std::string& words;
    } cases[] = {
        {"http://casino.test/", casino},
        {"http://WWW.Casino.TEST./", casino},
        {"HTTP://user@casino.test:80/x", casino},
        {"http://example.test/a/b/c", prefix},
        {"http://Example.Test./a//b/./c", prefix},
        {"http://example.test/a/%62/c", prefix},
        {"http://example.test/a/x/../b/", prefix},
        {"http://example.test/a/c", domain},
        {"http://[FD00:0::7]:8080/", "URL category Gambling from cats/gambling/domains:3 (\"[fd00::7]\"), action block"},
    };
    for (const auto& k : cases) EXPECT_EQ(UrlWords(engines, rating, k.url), k.words) << k.url;

    dir.Write("hosts", "blocked.test\n");
    HostFilterEngine hosts;
    ASSERT_TRUE(hosts.Load((dir.path() / "hosts").string(), error)) << error;
    EXPECT_EQ(HostWords(engines, hosts, "http://WWW.Blocked.TEST./", ""),
              "host www.blocked.test. matched hosts:1 (\"blocked.test\"), block");
    EXPECT_EQ(HostWords(engines, hosts, "http://blocked.test:8080/", ""),
              "host blocked.test matched hosts:1 (\"blocked.test\"), block");
}

}  // namespace
