// The module's response sent without a full parse: the head scan, and the
// bytes the client gets against a full parse of the same text.

// Boost 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "MessageHead.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using KxProxy::ComposeResponse;
using KxProxy::OutgoingResponse;
using KxProxy::ResponseHead;
using KxProxy::ScanResponseHead;

TEST(ResponseHeadScan, Cases) {
    struct Case {
        const char* what;
        std::string text;
        bool ok;
        unsigned status;
        std::vector<std::pair<std::string, std::string>> fields;
        size_t body_at;
    };
    const std::vector<Case> cases = {
        {"well formed", "HTTP/1.1 200 OK\r\nA: 1\r\nB:  two words \r\n\r\nbody", true, 200,
         {{"A", "1"}, {"B", "two words"}}, 41},
        {"HTTP/1.0, no fields", "HTTP/1.0 403 Forbidden\r\n\r\n", true, 403, {}, 26},
        {"empty value", "HTTP/1.1 200 OK\r\nX:\r\n\r\n", true, 200, {{"X", ""}}, 23},
        {"odd status and reason", "HTTP/1.1 599 Very Odd \xc3\xa9\r\n\r\n", true, 599, {}, 28},
        {"LF only", "HTTP/1.1 200 OK\nA: 1\n\n", false, 0, {}, 0},
        {"LF only in a field", "HTTP/1.1 200 OK\r\nA: 1\n\r\n", false, 0, {}, 0},
        {"no empty line", "HTTP/1.1 200 OK\r\nA: 1\r\n", false, 0, {}, 0},
        {"no line end", "HTTP/1.1 200 OK", false, 0, {}, 0},
        {"CR in a value", "HTTP/1.1 200 OK\r\nA: x\ry\r\n\r\n", false, 0, {}, 0},
        {"NUL in a value", std::string("HTTP/1.1 200 OK\r\nA: x\0y\r\n\r\n", 26), false, 0, {}, 0},
        {"folded field", "HTTP/1.1 200 OK\r\nA: 1\r\n 2\r\n\r\n", false, 0, {}, 0},
        {"space before colon", "HTTP/1.1 200 OK\r\nA : 1\r\n\r\n", false, 0, {}, 0},
        {"no colon", "HTTP/1.1 200 OK\r\nA 1\r\n\r\n", false, 0, {}, 0},
        {"empty name", "HTTP/1.1 200 OK\r\n: 1\r\n\r\n", false, 0, {}, 0},
        {"no reason", "HTTP/1.1 200 \r\n\r\n", false, 0, {}, 0},
        {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", false, 0, {}, 0},
        {"letter in status", "HTTP/1.1 2x0 OK\r\n\r\n", false, 0, {}, 0},
        {"status below 100", "HTTP/1.1 099 Low\r\n\r\n", false, 0, {}, 0},
        {"HTTP/2", "HTTP/2.0 200 OK\r\n\r\n", false, 0, {}, 0},
        {"a request", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, 0, {}, 0},
        {"empty", "", false, 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResponseHead head;
        ASSERT_EQ(ScanResponseHead(c.text, head), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(head.status, c.status);
        EXPECT_EQ(head.body_at, c.body_at);
        ASSERT_EQ(head.fields.size(), c.fields.size());
        for (size_t i = 0; i < c.fields.size(); ++i) {
            EXPECT_EQ(head.fields[i].name, c.fields[i].first);
            EXPECT_EQ(head.fields[i].value, c.fields[i].second);
        }
    }
}

// The bytes a full parse gave the client: the message parsed whole, the
// hop-by-hop fields and those Connection names dropped, framing set anew.
std::string FullParse(const std::string& text, bool keep_alive) {
    http::response_parser<http::string_body> p;
    p.eager(true);
    beast::error_code ec;
    size_t used = 0;
    while (!ec && used < text.size() && !p.is_done()) {
        used += p.put(boost::asio::buffer(text.data() + used, text.size() - used), ec);
    }
    if (!ec && !p.is_done()) p.put_eof(ec);
    if (ec || !p.is_done()) return "unparsed";
    http::response<http::string_body> res = p.release();
    res.version(11);
    std::vector<std::string> named;
    for (auto it = res.find(http::field::connection);
         it != res.end() && it->name() == http::field::connection; ++it) {
        std::string list(it->value());
        for (size_t at = 0; at <= list.size();) {
            size_t comma = list.find(',', at);
            if (comma == std::string::npos) comma = list.size();
            std::string token = list.substr(at, comma - at);
            token.erase(0, token.find_first_not_of(" \t"));
            token.erase(token.find_last_not_of(" \t") + 1);
            if (!token.empty() && !beast::iequals(token, "content-length") &&
                !beast::iequals(token, "host")) {
                named.push_back(token);
            }
            at = comma + 1;
        }
    }
    for (const std::string& n : named) res.erase(n);
    for (http::field f : {http::field::connection, http::field::keep_alive,
                          http::field::proxy_connection, http::field::proxy_authorization,
                          http::field::proxy_authenticate, http::field::te, http::field::trailer,
                          http::field::transfer_encoding, http::field::upgrade}) {
        res.erase(f);
    }
    res.keep_alive(keep_alive);
    res.prepare_payload();
    std::ostringstream os;
    os << res;
    return os.str();
}

TEST(ComposeResponse, SameBytesAsAFullParse) {
    const std::string page = "<html><body>Blocked: 100%</body></html>\n";
    const std::string length = std::to_string(page.size());
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"alert page",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nCache-Control: no-cache\r\nExpires: 0\r\n"
         "Content-Type: text/html\r\nContent-Length: " + length + "\r\n\r\n" + page},
        {"HTTP/1.0 alert page",
         "HTTP/1.0 200 OK\r\nPragma: no-cache\r\nExpires: 0\r\nContent-Type: text/html\r\n"
         "Content-Length: " + length + "\r\n\r\n" + page},
        {"bare 403 with Connection", "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n"},
        {"bare 403", "HTTP/1.0 403 Forbidden\r\n\r\n"},
        {"no length, body to the end", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + page},
        {"cleaned response",
         "HTTP/1.1 200 OK\r\nServer: origin\r\ncontent-length: " + length +
             "\r\nkeep-alive: timeout=5\r\nX-One: 1\r\nX-One: 2\r\nUPGRADE: h2c\r\n\r\n" + page},
        {"fields Connection names, in any case",
         "HTTP/1.1 200 OK\r\nCONNECTION: X-Hop, , content-length ,Host\r\nx-hop: 1\r\n"
         "Host: kept\r\nTE: trailers\r\nTrailer: X\r\nProxy-Authenticate: Basic\r\n"
         "Proxy-Connection: keep-alive\r\nProxy-Authorization: x\r\nContent-Length: " + length +
             "\r\n\r\n" + page},
        {"odd status", "HTTP/1.1 299 Odd One\r\nA:\tb \r\n\r\nxy"},
    };
    for (const auto& [what, text] : cases) {
        for (bool keep_alive : {true, false}) {
            SCOPED_TRACE(std::string(what) + (keep_alive ? ", kept" : ", closed"));
            OutgoingResponse out;
            ASSERT_TRUE(ComposeResponse(text, keep_alive, out));
            EXPECT_EQ(out.head + std::string(out.body), FullParse(text, keep_alive));
            // The body is the message's own bytes, not a copy.
            EXPECT_EQ(out.body.data() + out.body.size(), text.data() + text.size());
        }
    }
}

TEST(ComposeResponse, LeavesTheRestToAFullParse) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"bad head", "HTTP/1.1 200 OK\nContent-Length: 2\n\nab"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"},
        {"other coding", "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip\r\n\r\nab"},
        {"length short of the body", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nab"},
        {"length past the body", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab"},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab"},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nab"},
        {"leading zero", "HTTP/1.1 200 OK\r\nContent-Length: 02\r\n\r\nab"},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n"},
        {"not modified", "HTTP/1.1 304 Not Modified\r\n\r\n"},
        {"informational", "HTTP/1.1 101 Switching\r\n\r\n"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        OutgoingResponse out;
        EXPECT_FALSE(ComposeResponse(text, true, out));
    }
}

}  // namespace
