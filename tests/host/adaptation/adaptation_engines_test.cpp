// The adaptation core over the real module and the engines kxproxy uses:
// pages, held and streamed downloads with the virus scan, a request body
// the privacy scan needs, and many transactions at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Adaptation.h"
#include "EngineTestFiles.h"
#include "GzipData.h"
#include "TempFolder.h"

namespace {

using KxAdapt::Action;
using KxAdapt::Decision;

const std::string kEicar = TestVirus();

class EnginesTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = WriteExampleEngineConfig(dir_.path().string(), KXSM_MODULE_PATH);
        KxAdapt::ServiceOptions o;
        o.config = config_;
        o.module = KXSM_MODULE_PATH;
        o.private_copy = true;
        o.spool_threshold = 256 * 1024;
        std::string error;
        service_ = KxAdapt::Service::Open(o, error);
        ASSERT_NE(service_, nullptr) << error;
    }
    void TearDown() override {
        if (!service_) return;
        service_->Stop();
        EXPECT_EQ(service_->Leftovers(), "");
        service_.reset();
        EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "tmp"));
    }

    struct Result {
        Decision decision;
        std::string out;  // body bytes that went on
        bool held = true;
    };
    // A download of `body` in `piece`-byte pieces by a host that can keep
    // `hold` bytes.
    Result Download(const std::string& path, const std::string& head_fields,
                    const std::string& body, uint64_t hold, size_t piece = 32 * 1024) {
        Result r;
        auto t = service_->NewTransaction("http://files.example" + path, hold);
        EXPECT_TRUE(t->ok());
        r.decision = t->RequestHead("GET http://files.example" + path +
                                        " HTTP/1.1\r\nHost: files.example\r\n\r\n",
                                    false);
        if (r.decision.action != Action::Pass) return r;
        const std::string head = "HTTP/1.1 200 OK\r\n" + head_fields + "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n";
        r.decision = t->ResponseHead(head, true, body.size());
        if (r.decision.action != Action::Continue) return r;
        std::string got;
        auto take = [&] {
            while (t->Releasable() > 0) {
                EXPECT_TRUE(t->TakeReleasable(64 * 1024, got));
                r.out += got;
            }
        };
        for (size_t at = 0; at < body.size(); at += piece) {
            r.decision = t->ResponseBody(body.data() + at, std::min(piece, body.size() - at));
            if (!t->Holding()) r.held = false;
            if (r.decision.action != Action::Continue) return r;
            take();
        }
        r.decision = t->EndResponse();
        if (r.decision.action == Action::Pass) take();
        return r;
    }

    TempFolder dir_;
    std::string config_;
    std::shared_ptr<KxAdapt::Service> service_;
};

TEST_F(EnginesTest, DownloadsHeldOrStreamedByWhatTheHostCanKeep) {
    const std::string big = RandomBytes(3 << 20, 1);
    const std::string small = RandomBytes(20000, 2);
    const struct {
        const char* name;
        std::string fields;
        std::string body;
        uint64_t hold;
        Action end;
        bool held;
    } cases[] = {
        {"small infected, held: page", "", kEicar, 60000, Action::Replace, true},
        {"gzip infected, held: page", "Content-Encoding: gzip\r\n", GzipBytes(small + kEicar),
         60000, Action::Replace, true},
        {"infected at the end, streamed: broken off", "", big + kEicar, 60000,
         Action::BreakOff, false},
        {"gzip infected at the end, streamed: broken off", "Content-Encoding: gzip\r\n",
         GzipBytes(big + kEicar), 60000, Action::BreakOff, false},
        {"clean, streamed", "", big, 60000, Action::Pass, false},
        {"clean, held", "", small, 60000, Action::Pass, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = Download("/file.bin", c.fields, c.body, c.hold);
        ASSERT_EQ(r.decision.action, c.end) << r.decision.result;
        EXPECT_EQ(r.held, c.held);
        if (c.end == Action::Pass) {
            EXPECT_TRUE(r.out == c.body) << r.out.size();
        } else {
            // The receiver never has it whole; held, it got nothing at all.
            EXPECT_LT(r.out.size(), c.body.size());
            if (c.held) {
                EXPECT_EQ(r.out.size(), 0u);
            } else {
                EXPECT_GT(r.out.size(), c.body.size() / 2);
            }
        }
        if (c.end == Action::Replace) {
            KxAdapt::ResponseParts page;
            ASSERT_TRUE(KxAdapt::SplitResponse(r.decision.message, page));
            EXPECT_FALSE(page.body.empty());
            EXPECT_EQ(r.decision.message.find(kEicar), std::string::npos);
        }
    }
}

TEST_F(EnginesTest, RequestsGetTheModulesPages) {
    // A blocked category, on the head alone.
    {
        auto t = service_->NewTransaction("http://casino.test/", 60000);
        const Decision d =
            t->RequestHead("GET http://casino.test/ HTTP/1.1\r\nHost: casino.test\r\n\r\n", false);
        ASSERT_EQ(d.action, Action::Replace);
        KxAdapt::ResponseParts page;
        ASSERT_TRUE(KxAdapt::SplitResponse(d.message, page));
        EXPECT_NE(page.body.find("casino.test"), std::string::npos);
    }
    // Private data in a POST body: the body is asked for, held, and blocked.
    const struct {
        std::string body;
        Action end;
    } posts[] = {
        {"name=Jane+Doe&card=4111+1111+1111+1111&expiry=12%2F29", Action::Replace},
        {"name=Jane+Doe&note=nothing+private", Action::Pass},
    };
    for (const auto& p : posts) {
        auto t = service_->NewTransaction("http://shop.example/checkout/pay", 60000);
        const std::string head =
            "POST http://shop.example/checkout/pay HTTP/1.1\r\nHost: shop.example\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(p.body.size()) + "\r\n\r\n";
        ASSERT_EQ(t->RequestHead(head, true).action, Action::Continue) << p.body;
        ASSERT_EQ(t->RequestBody(p.body.data(), p.body.size()).action, Action::Continue);
        const Decision d = t->EndRequest();
        EXPECT_EQ(d.action, p.end) << p.body;
        if (d.action == Action::Pass) {
            std::string got;
            ASSERT_TRUE(t->TakeReleasable(1 << 20, got));
            EXPECT_EQ(got, p.body);
        }
    }
}

TEST_F(EnginesTest, ManyTransactionsAtOnce) {
    const std::string clean = RandomBytes(300000, 3);
    const std::string infected = RandomBytes(200000, 4) + kEicar;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < 6; ++k) {
                const bool bad = (i + k) % 2 == 0;
                const Result r = Download("/f" + std::to_string(i) + "-" + std::to_string(k),
                                          "", bad ? infected : clean, k % 3 == 0 ? 1 << 20 : 0);
                const Action want = bad ? (k % 3 == 0 ? Action::Replace : Action::BreakOff)
                                        : Action::Pass;
                if (r.decision.action != want || (!bad && r.out != clean)) ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(EnginesTest, OneServicePerProcess) {
    KxAdapt::ServiceOptions same;
    same.config = config_;
    same.module = KXSM_MODULE_PATH;
    std::string error;
    EXPECT_EQ(KxAdapt::Service::Open(same, error), service_);
    KxAdapt::ServiceOptions other = same;
    other.config = config_ + ".other";
    EXPECT_EQ(KxAdapt::Service::Open(other, error), nullptr);
    EXPECT_NE(error.find("already in use"), std::string::npos) << error;
}

// The request and the response are transactions of their own (squid's
// REQMOD and RESPMOD): a URL verdict the module puts off to the response
// would be lost with the request's context, and the blocked site would
// come through. So the request's own scan must decide, whatever the
// configuration says about rating on a thread.
TEST_F(EnginesTest, AURLVerdictIsNotPutOffPastTheRequestsOwnTransaction) {
    service_->Stop();
    service_.reset();
    std::ifstream in(config_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string off = "[async_rating]\nenabled = false";
    ASSERT_NE(text.find(off), std::string::npos);
    text.replace(text.find(off), off.size(), "[async_rating]\nenabled = true");
    const std::string config = config_ + ".async.toml";
    std::ofstream(config) << text;
    KxAdapt::ServiceOptions o;
    o.config = config;
    o.module = KXSM_MODULE_PATH;
    o.private_copy = true;
    std::string error;
    service_ = KxAdapt::Service::Open(o, error);
    ASSERT_NE(service_, nullptr) << error;
    for (const char* host : {"casino.test", "www.casino.example"}) {
        SCOPED_TRACE(host);
        const std::string url = std::string("http://") + host + "/";
        auto request = service_->NewTransaction(url, 0);
        const Decision d = request->RequestHead(
            "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", false);
        EXPECT_EQ(d.action, Action::Replace);
        // What the response's own transaction would see.
        auto response = service_->NewTransaction(url, 1 << 20);
        Decision r = response->ResponseHead(
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\n", true,
            5);
        if (r.action == Action::Continue) r = response->ResponseBody("hello", 5);
        if (r.action == Action::Continue) r = response->EndResponse();
        if (d.action != Action::Replace) {
            EXPECT_NE(r.action, Action::Pass) << "the site came through";
        }
    }
}

// What cannot start says why, binds nothing and leaves the way free for a
// service that can.
TEST(ServiceOpen, AFailedStartSaysWhyAndLeavesNothingBound) {
    TempFolder dir;
    const std::string config = WriteExampleEngineConfig(dir.path().string(), KXSM_MODULE_PATH);
    std::ofstream(dir.path() / "broken.toml") << "[file_scan\nenabled = true\n";
    const struct {
        std::string config, module, says;
    } cases[] = {
        {(dir.path() / "missing.toml").string(), KXSM_MODULE_PATH, "missing.toml"},
        {(dir.path() / "broken.toml").string(), KXSM_MODULE_PATH, "broken.toml"},
        {config, (dir.path() / "libnone.so").string(), "libnone.so"},
    };
    for (const auto& c : cases) {
        KxAdapt::ServiceOptions o;
        o.config = c.config;
        o.module = c.module;
        std::string error;
        EXPECT_EQ(KxAdapt::Service::Open(o, error), nullptr) << c.config;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    KxAdapt::ServiceOptions good;
    good.config = config;
    good.module = KXSM_MODULE_PATH;
    std::string error;
    auto service = KxAdapt::Service::Open(good, error);
    ASSERT_NE(service, nullptr) << error;
    auto t = service->NewTransaction("http://casino.test/", 0);
    EXPECT_EQ(t->RequestHead("GET http://casino.test/ HTTP/1.1\r\nHost: casino.test\r\n\r\n", false)
                  .action,
              Action::Replace);
}

}  // namespace
