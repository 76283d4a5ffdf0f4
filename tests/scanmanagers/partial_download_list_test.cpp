// The list of stopped downloads: refresh, the entry limit, expiry on an
// injected clock, and concurrent use (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ConfigRecords.h"
#include "HttpScanManager.h"
#include "PartialDownloadUrlList.h"
#include "TestHost.h"

namespace {

class PartialDownloads : public ::testing::Test {
protected:
    void SetUp() override {
        list_.SetTimeout(300);
        list_.SetMaxEntries(100);
        list_.SetClock([this] { return now_.load(); });
    }
    static std::string Url(int i) { return "http://dl.example/file" + std::to_string(i) + ".zip"; }

    std::atomic<uint32_t> now_{1000};
    CPartialDownloadUrlList list_;
};

TEST_F(PartialDownloads, AddTwiceKeepsOneRefreshedEntry) {
    EXPECT_FALSE(list_.Lookup("http://dl.example/a.zip"));
    EXPECT_TRUE(list_.AddUrl("http://dl.example/a.zip"));
    now_ = 1200;
    EXPECT_TRUE(list_.AddUrl("http://dl.example/a.zip"));
    EXPECT_EQ(list_.Count(), 1u);
    // Refreshed at 1200: still there at 1499, gone at 1500.
    now_ = 1499;
    list_.RemoveOldEntries();
    EXPECT_EQ(list_.Count(), 1u);
    now_ = 1500;
    list_.RemoveOldEntries();
    EXPECT_EQ(list_.Count(), 0u);
}

TEST_F(PartialDownloads, ExpiryAfterTheTimeout) {
    ASSERT_TRUE(list_.AddUrl(Url(1).c_str()));
    now_ = 1150;
    ASSERT_TRUE(list_.AddUrl(Url(2).c_str()));
    now_ = 1299;
    EXPECT_FALSE(list_.Lookup("http://other.example/"));  // a miss purges too
    EXPECT_EQ(list_.Count(), 2u);
    now_ = 1300;
    EXPECT_FALSE(list_.Lookup("http://other.example/"));
    EXPECT_EQ(list_.Count(), 1u);
    // An old entry that a lookup reaches is refreshed before the purge.
    now_ = 1450 + 5000;
    EXPECT_TRUE(list_.Lookup(Url(2).c_str()));
    EXPECT_EQ(list_.Count(), 1u);
    // A URL that cannot be read is not found and purges nothing.
    now_ = 1450 + 5000 + 300;
    EXPECT_FALSE(list_.Lookup(nullptr));
    EXPECT_EQ(list_.Count(), 1u);
}

TEST_F(PartialDownloads, WrappedClockMakesStampsOld) {
    now_ = 0xFFFFFFF0u;
    ASSERT_TRUE(list_.AddUrl(Url(1).c_str()));
    now_ = 0x10;  // 32 seconds later, after the wrap
    list_.RemoveOldEntries();
    EXPECT_EQ(list_.Count(), 1u);
    now_ = 0xFFFFFFF0u + 300;  // wraps to 284
    list_.RemoveOldEntries();
    EXPECT_EQ(list_.Count(), 0u);
}

TEST_F(PartialDownloads, LimitPushesOutTheLeastRecentlyUsed) {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(list_.AddUrl(Url(i).c_str()));
    EXPECT_EQ(list_.Count(), 100u);
    // Using entry 0 makes entry 1 the oldest.
    EXPECT_TRUE(list_.Lookup(Url(0).c_str()));
    ASSERT_TRUE(list_.AddUrl(Url(100).c_str()));
    EXPECT_EQ(list_.Count(), 100u);
    EXPECT_TRUE(list_.Lookup(Url(0).c_str()));
    EXPECT_FALSE(list_.Lookup(Url(1).c_str()));
    EXPECT_TRUE(list_.Lookup(Url(2).c_str()));
    EXPECT_TRUE(list_.Lookup(Url(100).c_str()));
    list_.Clear();
    EXPECT_EQ(list_.Count(), 0u);
}

TEST_F(PartialDownloads, StoredUrlsAreWildcardPatterns) {
    ASSERT_TRUE(list_.AddUrl("http://dl.example/*.zip"));
    EXPECT_TRUE(list_.Lookup("http://dl.example/any.zip"));
    EXPECT_FALSE(list_.Lookup("http://dl.example/any.exe"));
    EXPECT_FALSE(list_.Add(""));
    EXPECT_EQ(list_.Count(), 1u);
}

TEST_F(PartialDownloads, ZeroMeansNoLimit) {
    list_.SetTimeout(0);
    list_.SetMaxEntries(0);
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(list_.Add(Url(i).c_str()));
    now_ = 1000000;
    list_.RemoveOldEntries();
    EXPECT_EQ(list_.Count(), 150u);
}

TEST_F(PartialDownloads, ConcurrentAddsAndLookups) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 400; ++i) {
                const std::string url = Url((t * 37 + i) % 160);
                if (i % 3 == 0) {
                    list_.AddUrl(url.c_str());
                } else {
                    list_.Lookup(url.c_str());
                }
                if (i % 50 == 0) now_.fetch_add(7);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(list_.Count(), 100u);
    EXPECT_GT(list_.Count(), 0u);
}

TEST(PartialDownloadsOfTheManager, InitSetsTheLimits) {
    KxHost::TestHost host;
    host.ServeConfiguration(KxHost::HostConfiguration{});
    const KxsmHostTable* table = KxHost::BindHostServices(&host);
    static const int anchor = 0;
    {
        CHttpScanManager manager;
        ASSERT_EQ(manager.Init(table, &anchor), 0);
        CPartialDownloadUrlList& list = manager.PartialDownloads();
        std::atomic<uint32_t> now{50};
        list.SetClock([&now] { return now.load(); });
        for (int i = 0; i < 101; ++i) {
            ASSERT_TRUE(list.AddUrl(("http://m.example/" + std::to_string(i)).c_str()));
        }
        EXPECT_EQ(list.Count(), 100u);
        now = 349;
        list.RemoveOldEntries();
        EXPECT_EQ(list.Count(), 100u);
        now = 350;
        list.RemoveOldEntries();
        EXPECT_EQ(list.Count(), 0u);
        list.SetClock(nullptr);
        manager.Exit();
    }
    KxHost::BindHostServices(nullptr);
}

}  // namespace
