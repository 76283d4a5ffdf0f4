// The ICAP side of a transaction over the real module and engines: what is
// answered to the preview and at the end, when the answer may start, what
// goes back to squid, and which message replaces squid's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Adaptation.h"
#include "EngineTestFiles.h"
#include "IcapExchange.h"
#include "IcapMessage.h"
#include "TempFolder.h"

namespace {

using KxIcap::Exchange;
using Answer = Exchange::Answer;

const std::string kEicar = TestVirus();

class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        KxAdapt::ServiceOptions o;
        o.config = WriteExampleEngineConfig(dir_.path().string(), KXSM_MODULE_PATH);
        o.module = KXSM_MODULE_PATH;
        o.private_copy = true;
        std::string error;
        service_ = KxAdapt::Service::Open(o, error);
        ASSERT_NE(service_, nullptr) << error;
    }
    void TearDown() override {
        if (!service_) return;
        service_->Stop();
        EXPECT_EQ(service_->Leftovers(), "");
        service_.reset();
    }

    // What squid saw of one ICAP transaction.
    struct Seen {
        Answer preview = Answer::Continue;
        Answer end = Answer::Continue;
        bool ended = false;          // the end was reached (not decided at the preview)
        bool answered_early = false; // the answer started before the end of the body
        uint64_t answer_at = 0;      // body bytes squid had sent when it started
        bool replaced = false;
        std::string status;          // the replacement's status line
        bool page_body = false;      // the replacement has a body
        std::string out;             // body bytes sent back
        bool broken = false;
        std::string before_end;      // body bytes sent back before the end
    };

    // Drives `x` as c-icap does: the preview, then the rest in pieces, with
    // the output pulled after each piece.
    static Seen Drive(Exchange& x, const std::string& body, size_t preview, size_t piece) {
        Seen s;
        auto pull = [&] {
            char buf[8192];
            for (;;) {
                size_t n = 0;
                const Exchange::Out o = x.Pull(buf, sizeof buf, n);
                s.out.append(buf, n);
                if (n == 0 || o != Exchange::Out::More) return o;
            }
        };
        auto apply = [&](uint64_t at) {
            if (auto r = x.TakeReplacement()) {
                s.replaced = true;
                s.status = r->lines.front();
                s.page_body = r->has_body;
            }
            if (x.Unlocked() && !s.answered_early && !s.ended) {
                s.answered_early = true;
                s.answer_at = at;
            }
        };
        const size_t first = std::min(preview, body.size());
        s.preview = x.Preview(std::string_view(body).substr(0, first));
        apply(first);
        if (s.preview != Answer::Continue) return s;
        for (size_t at = first; at < body.size(); at += piece) {
            x.Take(std::string_view(body).substr(at, piece));
            apply(std::min(body.size(), at + piece));
            if (x.Unlocked()) pull();
        }
        s.before_end = s.out;
        s.ended = true;
        s.end = x.End();
        // c-icap closes the connection on a failed end: squid breaks off.
        s.broken = s.end == Answer::Fail;
        apply(body.size());
        if (s.end == Answer::Continue) {
            for (int i = 0; i < 100000 && pull() == Exchange::Out::More; ++i) {
            }
        }
        return s;
    }

    Exchange::Start Response(const std::string& path, const std::string& body, bool length,
                             bool allow204, bool preview, bool found) {
        Exchange::Start s;
        s.kind = Exchange::Kind::Response;
        s.url = "http://files.example" + path;
        s.request_head = "GET " + s.url + " HTTP/1.1\r\nHost: files.example\r\n\r\n";
        s.response_head = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                          "\r\nContent-Type: application/octet-stream\r\n" +
                          (length ? "Content-Length: " + std::to_string(body.size()) + "\r\n"
                                  : std::string()) +
                          "\r\n";
        s.has_body = !body.empty();
        if (length) s.length = body.size();
        s.allow204 = allow204;
        s.preview = preview;
        return s;
    }

    TempFolder dir_;
    std::shared_ptr<KxAdapt::Service> service_;
};

TEST_F(ExchangeTest, ResponsesHeldOnlyWhenSquidKeepsThem) {
    const std::string page = RandomBytes(300000, 7);
    const std::string text(300000, 'a');  // a type the file scan takes
    const std::string small_text(20000, 'a');
    const struct {
        const char* name;
        std::string body;
        bool length, allow204, preview;
        Answer preview_answer, end_answer;
        bool early;       // the answer starts before the body's end
        bool replaced;    // a page in place of the response
        bool broken;
        bool found = true;  // 200, else 404
    } cases[] = {
        // Nothing to scan in the body (not a 200): 204 to the preview;
        // without preview and 204 the body goes back unchanged.
        {"not found, preview", page, true, false, true, Answer::Allow204, Answer::Continue, false,
         false, false, false},
        {"not found, no preview, no 204", page, true, false, false, Answer::Continue,
         Answer::Continue, true, false, false, false},
        // Squid keeps it: held, answered at the end.
        {"small infected, kept by squid", small_text + kEicar, true, true, true,
         Answer::Continue, Answer::Continue, false, true, false},
        {"small clean, kept by squid", small_text, true, true, true, Answer::Continue,
         Answer::Allow204, false, false, false},
        // Not kept: short enough to answer at the end, still a page.
        {"small infected, unknown length", small_text + kEicar, false, false, true,
         Answer::Continue, Answer::Continue, false, true, false},
        // Long: the answer starts early, the end waits for the verdict.
        {"long infected, unknown length", text + kEicar, false, false, true, Answer::Continue,
         Answer::Fail, true, false, true},
        {"long infected, with length", text + kEicar, true, false, true, Answer::Continue,
         Answer::Fail, true, false, true},
        {"long clean, with length", text, true, false, true, Answer::Continue,
         Answer::Continue, true, false, false},
        // The whole body in the preview; no preview at all.
        {"short infected, all in the preview", kEicar, true, true, true, Answer::Continue,
         Answer::Continue, false, true, false},
        {"short infected, all in the preview, no 204", kEicar, false, false, true,
         Answer::Continue, Answer::Continue, false, true, false},
        {"small infected, no preview", small_text + kEicar, true, true, false, Answer::Continue,
         Answer::Continue, false, true, false},
        {"small clean, no preview", small_text, true, true, false, Answer::Continue,
         Answer::Allow204, false, false, false},
        {"long infected, no preview", text + kEicar, true, false, false, Answer::Continue,
         Answer::Fail, true, false, true},
        {"long clean, no preview", text, false, false, false, Answer::Continue,
         Answer::Continue, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x(*service_, Response("/f.bin", c.body, c.length, c.allow204, c.preview, c.found));
        const Seen s = Drive(x, c.body, c.preview ? 4096 : 0, 16384);
        EXPECT_EQ(s.preview, c.preview_answer);
        if (s.preview != Answer::Continue) continue;
        EXPECT_EQ(s.end, c.end_answer);
        EXPECT_EQ(s.answered_early, c.early);
        // squid never waits for the start of an answer past this.
        if (s.answered_early) {
            EXPECT_LE(s.answer_at, Exchange::kAnswerBy + 16384);
        }
        EXPECT_EQ(s.replaced, c.replaced);
        EXPECT_EQ(s.broken, c.broken);
        EXPECT_EQ(s.before_end.find("EICAR"), std::string::npos);
        if (c.replaced) {
            EXPECT_EQ(s.status, "HTTP/1.1 403 Forbidden");
            EXPECT_NE(s.out.find("found a threat"), std::string::npos);
        } else if (!c.broken && c.end_answer == Answer::Continue) {
            EXPECT_EQ(s.out, c.body);
        }
        if (c.broken) {
            EXPECT_EQ(s.out.find("EICAR"), std::string::npos);
        }
    }
}

// squid gives up on a transaction at any point (the connection closes):
// what the exchange held, in memory or spooled to a file, goes with it
// (TearDown checks the module kept nothing).
TEST_F(ExchangeTest, DroppedMidwayLeavesNothing) {
    const std::string big(3000000, 'a');  // past the spool threshold
    const struct {
        const char* name;
        Exchange::Kind kind;
        size_t taken;  // body bytes squid sent before it gave up
    } cases[] = {
        {"response, after the preview", Exchange::Kind::Response, 4096},
        {"response, streamed, spooled", Exchange::Kind::Response, 2000000},
        {"request, held, spooled", Exchange::Kind::Request, 2000000},
    };
    const std::string tmp = dir_.path().string() + "/tmp";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange::Start s = Response("/f.bin", big, true, false, true, true);
        if (c.kind == Exchange::Kind::Request) {
            s.kind = c.kind;
            s.url = "http://shop.example/pay";
            s.request_head = "POST " + s.url +
                             " HTTP/1.1\r\nHost: shop.example\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: " +
                             std::to_string(big.size()) + "\r\n\r\n";
            s.response_head.clear();
        }
        {
            Exchange x(*service_, std::move(s));
            ASSERT_EQ(x.Preview(std::string_view(big).substr(0, 4096)), Answer::Continue);
            for (size_t at = 4096; at < c.taken; at += 65536) {
                x.Take(std::string_view(big).substr(at, std::min<size_t>(65536, c.taken - at)));
                char buf[65536];
                size_t n = 0;
                while (x.Pull(buf, sizeof buf, n) == Exchange::Out::More && n > 0) {
                }
            }
            if (c.taken > 1500000) {
                EXPECT_FALSE(std::filesystem::is_empty(tmp)) << "nothing was spooled";
            }
        }
        EXPECT_TRUE(std::filesystem::is_empty(tmp));
    }
}

TEST_F(ExchangeTest, RequestsPagedOrPassedWholeAsSquidAllows) {
    const std::string card = "card=4111 1111 1111 1111";
    const std::string big(200000, 'p');
    const struct {
        const char* name;
        std::string url, method, body;
        bool allow204;
        Answer preview_answer, end_answer;
        bool replaced;
    } cases[] = {
        {"blocked category", "http://casino.example/", "GET", "", true, Answer::Continue,
         Answer::Continue, true},
        // The answer to a HEAD: the page's fields, no body.
        {"blocked host, HEAD", "http://www.blocked.test/", "HEAD", "", true, Answer::Continue,
         Answer::Continue, true},
        {"clean GET", "http://news.example/", "GET", "", true, Answer::Allow204,
         Answer::Continue, false},
        {"card in a POST", "http://shop.example/pay", "POST", card, true, Answer::Continue,
         Answer::Continue, true},
        {"clean POST, 204 allowed", "http://shop.example/pay", "POST", "a=1", true,
         Answer::Continue, Answer::Allow204, false},
        // Larger than squid keeps: the body goes back as it came.
        {"large clean POST, no 204", "http://shop.example/pay", "POST", big, false,
         Answer::Continue, Answer::Continue, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange::Start s;
        s.kind = Exchange::Kind::Request;
        s.url = c.url;
        s.request_head = c.method + " " + c.url + " HTTP/1.1\r\nHost: x\r\n" +
                         (c.body.empty() ? std::string()
                                         : "Content-Type: application/x-www-form-urlencoded\r\n"
                                           "Content-Length: " +
                                               std::to_string(c.body.size()) + "\r\n") +
                         "\r\n";
        s.has_body = !c.body.empty();
        s.allow204 = c.allow204;
        s.preview = s.has_body;
        Exchange x(*service_, std::move(s));
        const Seen seen = Drive(x, c.body, 4096, 16384);
        EXPECT_EQ(seen.preview, c.preview_answer);
        EXPECT_EQ(seen.replaced, c.replaced);
        if (c.replaced) {
            const bool head = c.method == "HEAD";
            EXPECT_EQ(seen.page_body, !head);
            EXPECT_EQ(seen.out.empty(), head);
        }
        if (seen.preview != Answer::Continue) continue;
        // A request body is held whole: nothing goes back before its end.
        EXPECT_TRUE(seen.before_end.empty());
        if (c.body.empty()) continue;
        EXPECT_EQ(seen.end, c.end_answer);
        if (!c.replaced && seen.end == Answer::Continue) {
            EXPECT_EQ(seen.out, c.body);
        }
    }
}

TEST(IcapMessage, HeadsAndReplacements) {
    EXPECT_EQ(KxIcap::HeadText({}), "");
    EXPECT_EQ(KxIcap::HeadText({"HTTP/1.1 200 OK", "A: b"}), "HTTP/1.1 200 OK\r\nA: b\r\n\r\n");

    // A body of unknown length is marked chunked for the module; one with
    // either framing field stays as it is.
    const struct {
        std::string head, want;
    } framing[] = {
        {"HTTP/1.1 200 OK\r\nX: y\r\n\r\n",
         "HTTP/1.1 200 OK\r\nX: y\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
        // A field whose name only starts like one of them does not count.
        {"HTTP/1.1 200 OK\r\nContent-Length-X: 5\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length-X: 5\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"not a head", "not a head"},
    };
    for (const auto& f : framing) EXPECT_EQ(KxIcap::WithBodyFraming(f.head), f.want) << f.head;

    KxIcap::Replacement r;
    ASSERT_TRUE(KxIcap::SplitReplacement(
        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 99\r\n"
        "Connection: close\r\n\r\n<p>no</p>",
        r));
    EXPECT_EQ(r.lines, (std::vector<std::string>{"HTTP/1.1 403 Forbidden",
                                                 "Content-Type: text/html",
                                                 "Content-Length: 9"}));
    EXPECT_EQ(r.body, "<p>no</p>");
    EXPECT_FALSE(KxIcap::SplitReplacement("GET / HTTP/1.1\r\n\r\n", r));

    // c-icap sends each line as it is: one holding a control character is
    // left out, so page text cannot start a field or message of its own.
    ASSERT_TRUE(KxIcap::SplitReplacement(
        std::string("HTTP/1.1 403 No\rX-Evil: 1\r\nLocation: /a\rSet-Cookie: s=1\r\n"
                    "X-Nul: a") +
            '\0' + "b\r\nX-Tab: a\tb\r\nX-Del: \x7f\r\nX-Ok: fine\r\n\r\nbody",
        r));
    EXPECT_EQ(r.lines, (std::vector<std::string>{"HTTP/1.1 403", "X-Tab: a\tb", "X-Ok: fine",
                                                 "Content-Length: 4"}));
}

}  // namespace
