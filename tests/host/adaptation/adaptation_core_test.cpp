// The adaptation core's hold-or-stream policy against a module that sets
// the flags a test asks for and answers the results it queues, over the
// test host (which fails allocations on demand).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Adaptation.h"
#include "KxPlatform.h"
#include "ModuleLoader.h"
#include "RecordingFixture.h"
#include "TempFolder.h"
#include "TestHost.h"

namespace {

using KxAdapt::Action;
using KxAdapt::AdaptTransaction;
using KxAdapt::Decision;

constexpr uint64_t kBlock = KxHost::Transaction::kBlockBytes;
const std::string kUrl = "http://example.test/file.bin";

std::string Head(uint64_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string Body(size_t n) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + (i * 7) % 26);
    return b;
}

class CoreTest : public RecordingModuleTest {
protected:
    void TearDown() override {
        RecordingModuleTest::TearDown();
        // No held body is left in the spool folder.
        EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
    }

    KxAdapt::BodyLimits Limits(uint64_t hold) const {
        KxAdapt::BodyLimits l;
        l.hold_limit = hold;
        l.spool_folder = dir_.path().string() + "/";
        l.spool_threshold = 100 * 1024;  // larger bodies go to a file
        return l;
    }
    std::unique_ptr<AdaptTransaction> New(uint64_t hold, KxAdapt::NotScannedLog log = {}) {
        KxAdapt::BodyLimits l = Limits(hold);
        return std::make_unique<AdaptTransaction>(session_, host_, KXSM_FEATURE_VIRUS_SCAN, kUrl, l,
                                                  std::move(log));
    }

    // Pushes `body` in `piece`-byte pieces, taking what may go on after
    // each; stops at the first decision. `out` gets what went on,
    // `most_before_end` the most that had gone on before the last piece.
    struct Run {
        Decision last;
        std::string out;
        uint64_t before_end = 0;
        bool held_throughout = true;
    };
    Run Push(AdaptTransaction& t, const std::string& body, size_t piece) {
        Run r;
        std::string got;
        for (size_t at = 0; at < body.size(); at += piece) {
            const size_t n = std::min(piece, body.size() - at);
            r.last = t.ResponseBody(body.data() + at, n);
            if (!t.Holding()) r.held_throughout = false;
            if (r.last.action != Action::Continue) return r;
            while (t.Releasable() > 0) {
                EXPECT_TRUE(t.TakeReleasable(50000, got));
                r.out += got;
            }
            if (at + n < body.size()) r.before_end = r.out.size();
        }
        r.last = t.EndResponse();
        if (r.last.action == Action::Pass) {
            while (t.Releasable() > 0) {
                EXPECT_TRUE(t.TakeReleasable(1 << 20, got));
                r.out += got;
            }
        }
        return r;
    }

    TempFolder dir_;
};

// Scans of a response, in order: pre-pass, header scan, then what the flags
// ask. `results` are queued from the header scan on.
TEST_F(CoreTest, HoldOrStreamByWhatTheHostCanKeepAndWhatTheModuleWants) {
    const uint64_t size = 3 * kBlock + 500;
    const uint64_t tail = KxAdapt::BodyLimits{}.tail;
    const struct {
        const char* name;
        uint32_t flags;   // set at the header scan
        uint64_t hold;    // what the host can keep
        std::vector<int32_t> results;  // header scan on
        Action end;
        bool held;        // nothing went on before the decision
        uint64_t most_before_end;  // most bytes passed on before the end
    } cases[] = {
        // The body fits: held whole, the verdict can still replace it.
        {"hold pass", KXSM_CB_BODY_REQUIRED, 1 << 20, {0, 0}, Action::Pass, true, 0},
        {"hold blocked", KXSM_CB_BODY_REQUIRED, 1 << 20, {0, KXSM_RESULT_BLOCKED},
         Action::Replace, true, 0},
        {"hold cleaned", KXSM_CB_BODY_REQUIRED, 1 << 20, {0, KXSM_RESULT_CLEANED},
         Action::Replace, true, 0},
        {"hold reset", KXSM_CB_BODY_REQUIRED, 1 << 20, {0, KXSM_RESULT_RESET},
         Action::BreakOff, true, 0},
        {"hold failed", KXSM_CB_BODY_REQUIRED, 1 << 20, {0, KXSM_RESULT_FAILED},
         Action::Replace, true, 0},
        // Too large to hold: streamed, the tail waits for the verdict.
        {"stream pass", KXSM_CB_BODY_REQUIRED, 64 * 1024, {0, 0}, Action::Pass, false,
         size - tail},
        {"stream late detection", KXSM_CB_BODY_REQUIRED, 64 * 1024, {0, KXSM_RESULT_BLOCKED},
         Action::BreakOff, false, size - tail},
        {"stream reset", KXSM_CB_BODY_REQUIRED | KXSM_CB_RESET_MODE, 0,
         {0, KXSM_RESULT_RESET}, Action::BreakOff, false, size - tail},
        // Blocks only: each goes on once the module has seen it.
        {"blocks pass", KXSM_CB_BLOCKS_REQUIRED, 0, {0, 0, 0, 0, 0}, Action::Pass, false,
         3 * kBlock},
        {"block detection", KXSM_CB_BLOCKS_REQUIRED, 0, {0, 0, KXSM_RESULT_BLOCKED},
         Action::BreakOff, false, kBlock},
    };
    const std::string body = Body(size);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_();
        flags_(0, c.flags);
        queue_(0);  // the pre-pass
        for (int32_t r : c.results) queue_(r);
        auto t = New(c.hold);
        ASSERT_TRUE(t->ok());
        EXPECT_EQ(t->ResponseHead(Head(size), true, size).action, Action::Continue);
        EXPECT_EQ(t->Holding(), c.held);
        const Run r = Push(*t, body, 16 * 1024);
        EXPECT_EQ(r.last.action, c.end);
        EXPECT_EQ(r.held_throughout, c.held);
        EXPECT_LE(r.before_end, c.most_before_end);
        if (c.end == Action::Pass) {
            EXPECT_TRUE(r.out == body) << r.out.size();
        } else {
            EXPECT_LT(r.out.size(), body.size());
        }
        if (c.end == Action::Replace) {
            KxAdapt::ResponseParts parts;
            EXPECT_TRUE(KxAdapt::SplitResponse(r.last.message, parts)) << r.last.message;
        }
        // Streamed, the body went on as far as it could before its end.
        if (!c.held && c.end == Action::Pass) {
            EXPECT_GE(r.before_end + 16 * 1024, c.most_before_end);
        }
    }
}

TEST_F(CoreTest, NothingGoesOnBeforeTheTypeIsIdentifiedThenAllOfIt) {
    // Streamed: the rest goes on as it comes. Held: scanned at the end.
    for (uint64_t hold : {uint64_t{0}, uint64_t{1} << 20}) {
        SCOPED_TRACE(hold);
        reset_();
        flags_(0, KXSM_CB_IDENTIFY_TYPE);
        auto t = New(hold);
        ASSERT_EQ(t->ResponseHead(Head(10000), true, 10000).action, Action::Continue);
        EXPECT_EQ(t->Holding(), hold != 0);
        const std::string body = Body(10000);
        t->ResponseBody(body.data(), 4000);
        EXPECT_EQ(t->Releasable(), 0u);
        t->ResponseBody(body.data() + 4000, 2000);
        EXPECT_EQ(t->Holding(), hold != 0);
        EXPECT_EQ(t->Releasable(), hold != 0 ? 0u : 6000u);
        EXPECT_EQ(BlockCount(), hold != 0 ? 2u : 3u) << "the identify pass ran";
        std::string out, got;
        ASSERT_TRUE(t->TakeReleasable(1 << 20, out));
        t->ResponseBody(body.data() + 6000, 4000);
        EXPECT_EQ(t->EndResponse().action, Action::Pass);
        EXPECT_EQ(BlockCount(), 3u);
        ASSERT_TRUE(t->TakeReleasable(1 << 20, got));
        EXPECT_TRUE(out + got == body);
        EXPECT_FALSE(t->Unscanned());
    }
}

TEST_F(CoreTest, ABodyOfUnknownLengthIsHeldUntilItOutgrowsTheHost) {
    flags_(0, KXSM_CB_BODY_REQUIRED);
    auto t = New(40000);
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_EQ(t->ResponseHead(head, true, std::nullopt).action, Action::Continue);
    EXPECT_TRUE(t->Holding());
    const std::string body = Body(300000);
    t->ResponseBody(body.data(), 40000);
    EXPECT_TRUE(t->Holding());
    EXPECT_EQ(t->Releasable(), 0u);
    t->ResponseBody(body.data() + 40000, 260000);
    EXPECT_FALSE(t->Holding());
    EXPECT_EQ(t->Releasable(), 300000 - KxAdapt::BodyLimits{}.tail);
    EXPECT_EQ(t->EndResponse().action, Action::Pass);
}

TEST_F(CoreTest, PastTheScanLimitTheBodyGoesOnUnscannedAndIsLogged) {
    flags_(0, KXSM_CB_BODY_REQUIRED);
    std::vector<uint64_t> logged;
    KxAdapt::BodyLimits l = Limits(0);
    l.scan_limit = 100000;
    AdaptTransaction t(session_, host_, KXSM_FEATURE_VIRUS_SCAN, kUrl, l,
                       [&logged](const std::string&, uint64_t size) { logged.push_back(size); });
    const std::string body = Body(250000);
    ASSERT_EQ(t.ResponseHead(Head(body.size()), true, body.size()).action, Action::Continue);
    const Run r = Push(t, body, 30000);
    EXPECT_EQ(r.last.action, Action::Pass);
    EXPECT_TRUE(t.Unscanned());
    EXPECT_TRUE(r.out == body);
    EXPECT_EQ(logged, std::vector<uint64_t>{body.size()});
}

TEST_F(CoreTest, WithoutAScanLimitABodyPastTheMaximumIsRefused) {
    flags_(0, KXSM_CB_BODY_REQUIRED);
    for (uint64_t hold : {uint64_t{0}, uint64_t{1} << 20}) {
        KxAdapt::BodyLimits l = Limits(hold);
        l.max_body = 50000;
        l.hold_limit = std::min(hold, l.max_body);
        AdaptTransaction t(session_, host_, KXSM_FEATURE_VIRUS_SCAN, kUrl, l);
        const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        ASSERT_EQ(t.ResponseHead(head, true, std::nullopt).action, Action::Continue);
        const std::string body = Body(60000);
        const Run r = Push(t, body, 20000);
        // Held: a page says why; streamed: broken off.
        EXPECT_EQ(r.last.action, hold != 0 ? Action::Replace : Action::BreakOff) << hold;
        EXPECT_LT(r.out.size(), body.size());
    }
}

// A body exactly at a limit is within it; one byte more is past it.
TEST_F(CoreTest, ABodyAtALimitIsWithinIt) {
    constexpr uint64_t n = 100000;
    const std::string body = Body(n);
    const struct {
        const char* name;
        uint64_t hold, max_body, scan_limit;
        bool length_known;
        Action end;
        bool held, unscanned;
    } cases[] = {
        {"held at the hold limit", n, n, 0, true, Action::Pass, true, false},
        {"streamed past the hold limit", n - 1, n, 0, true, Action::Pass, false, false},
        {"unknown length held up to the hold limit", n, n, 0, false, Action::Pass, true, false},
        {"unknown length streamed past it", n - 1, n, 0, false, Action::Pass, false, false},
        {"refused past the maximum", n, n - 1, 0, true, Action::BreakOff, false, false},
        {"scanned at the scan limit", 0, 1 << 20, n, true, Action::Pass, false, false},
        {"unscanned past the scan limit", 0, 1 << 20, n - 1, true, Action::Pass, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_();
        flags_(0, KXSM_CB_BODY_REQUIRED);
        KxAdapt::BodyLimits l = Limits(c.hold);
        l.max_body = c.max_body;
        l.scan_limit = c.scan_limit;
        int logged = 0;
        AdaptTransaction t(session_, host_, KXSM_FEATURE_VIRUS_SCAN, kUrl, l,
                           [&logged](const std::string&, uint64_t) { ++logged; });
        const std::string head = c.length_known
                                     ? Head(n)
                                     : "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        ASSERT_EQ(t.ResponseHead(head, true, c.length_known ? std::optional<uint64_t>(n)
                                                            : std::nullopt)
                      .action,
                  Action::Continue);
        const Run r = Push(t, body, 25000);
        EXPECT_EQ(r.last.action, c.end);
        EXPECT_EQ(r.held_throughout, c.held);
        EXPECT_EQ(t.Unscanned(), c.unscanned);
        EXPECT_EQ(logged, c.unscanned ? 1 : 0);
        // Scanned whole: the module saw every byte at the end.
        if (c.end == Action::Pass && !c.unscanned) {
            EXPECT_EQ(BodySizes().back(), n);
            EXPECT_TRUE(r.out == body);
        }
    }
}

TEST_F(CoreTest, ARequestBodyIsHeldForTheModuleAndThenPassedOrReplaced) {
    const std::string head = "POST http://example.test/form HTTP/1.1\r\nHost: example.test\r\n"
                             "Content-Length: 200000\r\n\r\n";
    const std::string body = Body(200000);
    const struct {
        uint32_t flags;
        std::vector<int32_t> results;
        Action head_action, end_action;
    } cases[] = {
        {0, {0}, Action::Pass, Action::Pass},
        {KXSM_CB_BODY_REQUIRED, {0, 0}, Action::Continue, Action::Pass},
        {KXSM_CB_BODY_REQUIRED, {0, KXSM_RESULT_BLOCKED}, Action::Continue, Action::Replace},
        {0, {KXSM_RESULT_BLOCKED}, Action::Replace, Action::Replace},
    };
    for (const auto& c : cases) {
        reset_();
        flags_(c.flags, 0);
        for (int32_t r : c.results) queue_(r);
        auto t = New(0);
        const Decision d = t->RequestHead(head, true);
        ASSERT_EQ(d.action, c.head_action);
        if (d.action != Action::Continue) continue;
        for (size_t at = 0; at < body.size(); at += 70000) {
            ASSERT_EQ(t->RequestBody(body.data() + at, std::min<size_t>(70000, body.size() - at))
                          .action,
                      Action::Continue);
            EXPECT_EQ(t->Releasable(), 0u);
        }
        const Decision end = t->EndRequest();
        EXPECT_EQ(end.action, c.end_action);
        if (end.action == Action::Pass) {
            std::string out, got;
            while (t->Releasable() > 0) {
                ASSERT_TRUE(t->TakeReleasable(65536, got));
                out += got;
            }
            EXPECT_TRUE(out == body);
        }
    }
}

// Every allocation of the host failing in turn: the message never goes on
// whole, and nothing is left allocated.
TEST_F(CoreTest, AFailedAllocationNeverLetsTheMessageThrough) {
    const std::string body = Body(2 * kBlock + 10);
    for (uint64_t hold : {uint64_t{1} << 20, uint64_t{0}}) {
        for (uint64_t n = 1;; ++n) {
            SCOPED_TRACE(testing::Message() << "hold " << hold << ", allocation " << n);
            reset_();
            flags_(0, KXSM_CB_BODY_REQUIRED | KXSM_CB_BLOCKS_REQUIRED);
            const uint64_t before = host_.AllocCalls();
            host_.FailAllocAt(n);
            auto t = New(hold);
            Decision d = t->ResponseHead(Head(body.size()), true, body.size());
            Run r;
            if (d.action == Action::Continue) {
                r = Push(*t, body, 30000);
                d = r.last;
            }
            const bool failed = host_.AllocCalls() - before >= n;
            host_.FailAllocAt(0);
            if (!failed) {
                EXPECT_EQ(d.action, Action::Pass);  // every allocation tried and served
                break;
            }
            EXPECT_NE(d.action, Action::Pass);
            EXPECT_NE(d.action, Action::Continue);
            EXPECT_LT(r.out.size(), body.size());
            if (d.action == Action::Replace) {
                EXPECT_NE(d.message.find("502 Bad Gateway"), std::string::npos);
            }
        }
    }
}

TEST(SplitResponse, TakesTheMessageApartAndLeavesTheFramingToTheHost) {
    KxAdapt::ResponseParts p;
    ASSERT_TRUE(KxAdapt::SplitResponse(
        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\ncontent-length: 4\r\n"
        "Connection: close\r\nX-A:  b \r\n\r\nbody",
        p));
    EXPECT_EQ(p.status, 403u);
    EXPECT_EQ(p.reason, "Forbidden");
    ASSERT_EQ(p.fields.size(), 2u);
    EXPECT_EQ(p.fields[0], (std::pair<std::string, std::string>{"Content-Type", "text/html"}));
    EXPECT_EQ(p.fields[1], (std::pair<std::string, std::string>{"X-A", "b"}));
    EXPECT_EQ(p.body, "body");
    for (const char* bad : {"", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 2x0 OK\r\n\r\n",
                            "HTTP/1.1 200 OK\r\nno end"}) {
        EXPECT_FALSE(KxAdapt::SplitResponse(bad, p)) << bad;
    }
    const std::string page = KxAdapt::HostPage(502, "502 Bad Gateway", "a <b> & c");
    ASSERT_TRUE(KxAdapt::SplitResponse(page, p));
    EXPECT_EQ(p.status, 502u);
    EXPECT_NE(p.body.find("a &lt;b&gt; &amp; c"), std::string::npos);
    EXPECT_NE(page.find("Content-Length: " + std::to_string(p.body.size()) + "\r\n"),
              std::string::npos);
}

// A page's fields go to a host that writes them out again one by one: no
// field may carry a line break (or a bare CR, which some receivers take
// for one) into that output, nor a folded line become a field of its own.
TEST(SplitResponse, KeepsHostileFieldsAndStatusLinesOutOfTheRebuiltHead) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* name;
        std::string message;
        bool ok;
        Fields fields;
        std::string reason;
    } cases[] = {
        {"bare CR in a value", "HTTP/1.1 403 Forbidden\r\nX-A: a\rSet-Cookie: s=1\r\nX-B: b\r\n\r\n",
         true, {{"X-B", "b"}}, "Forbidden"},
        {"bare CR in a name", "HTTP/1.1 403 Forbidden\r\nX\rSet-Cookie: s=1\r\n\r\n", true, {},
         "Forbidden"},
        {"NUL in a value", std::string("HTTP/1.1 403 Forbidden\r\nX-A: a\0b\r\n\r\n", 37), true,
         {}, "Forbidden"},
        {"space in a name", "HTTP/1.1 403 Forbidden\r\nSet Cookie: s=1\r\nX-B: b\r\n\r\n", true,
         {{"X-B", "b"}}, "Forbidden"},
        {"folded line", "HTTP/1.1 403 Forbidden\r\nX-A: a\r\n Set-Cookie: s=1\r\n\r\n", true,
         {{"X-A", "a"}}, "Forbidden"},
        {"tab in a value", "HTTP/1.1 403 Forbidden\r\nX-A: a\tb\r\n\r\n", true, {{"X-A", "a\tb"}},
         "Forbidden"},
        {"bare CR in the reason", "HTTP/1.1 403 Forbidden\rSet-Cookie: s=1\r\n\r\n", true, {}, ""},
        {"huge reason", "HTTP/1.1 403 " + std::string(1000, 'x') + "\r\n\r\n", true, {}, ""},
        {"informational status", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", false,
         {}, ""},
        {"status 600", "HTTP/1.1 600 Odd\r\n\r\n", false, {}, ""},
        {"LF-only head before a CRLF pair in the body",
         "HTTP/1.1 403 Forbidden\nX-A: a\n\nbody\r\nX-Evil: 1\r\n\r\nmore", true, {{"X-A", "a"}},
         "Forbidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KxAdapt::ResponseParts p;
        ASSERT_EQ(KxAdapt::SplitResponse(c.message, p), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(p.status, 403u);
        EXPECT_EQ(p.fields, c.fields);
        EXPECT_EQ(p.reason, c.reason);
    }
    KxAdapt::ResponseParts p;
    ASSERT_TRUE(KxAdapt::SplitResponse(
        "HTTP/1.1 403 Forbidden\nX-A: a\n\nbody\r\nX-Evil: 1\r\n\r\nmore", p));
    EXPECT_EQ(p.body, "body\r\nX-Evil: 1\r\n\r\nmore");
}

}  // namespace
