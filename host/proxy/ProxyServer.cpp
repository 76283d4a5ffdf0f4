#include "ProxyServer.h"

// Boost 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace KxProxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;
using KxHost::Transaction;
using KxHost::Verdict;

namespace {

// Every socket of a connection lives on the event loop of the worker that
// serves it, and the worker runs that loop itself while it waits: the
// operation and its completion stay on one thread, with no hand-off.
asio::io_context& LoopOf(beast::tcp_stream& stream) {
    return static_cast<asio::io_context&>(
        asio::query(stream.get_executor(), asio::execution::context));
}

// Runs `loop` until `done()` holds; false when the loop ran out of work first.
template <class Done>
bool RunUntil(asio::io_context& loop, Done&& done) {
    while (!done()) {
        if (loop.stopped()) loop.restart();
        if (loop.run_one() == 0 && !done()) return false;
    }
    return true;
}

// Starts an operation on `stream` (`start` is given the completion handler)
// and waits for it on the worker's own loop.
template <class Start>
std::pair<error_code, size_t> Await(beast::tcp_stream& stream, std::chrono::steady_clock::duration timeout,
                                    Start&& start) {
    std::optional<std::pair<error_code, size_t>> result;
    stream.expires_after(timeout);
    start([&result](error_code ec, size_t n) { result.emplace(ec, n); });
    if (!RunUntil(LoopOf(stream), [&result] { return result.has_value(); })) {
        return {asio::error::operation_aborted, 0};
    }
    return *result;
}

std::string HtmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

bool EqualsNoCase(beast::string_view a, beast::string_view b) { return beast::iequals(a, b); }

// Hop-by-hop fields, and the ones the Connection field names.
template <class Fields>
void StripHopByHop(Fields& fields) {
    std::vector<std::string> named;
    for (auto it = fields.find(http::field::connection); it != fields.end() &&
                                                         it->name() == http::field::connection;
         ++it) {
        std::string list(it->value());
        std::istringstream in(list);
        std::string token;
        while (std::getline(in, token, ',')) {
            const size_t b = token.find_first_not_of(" \t");
            const size_t e = token.find_last_not_of(" \t");
            if (b != std::string::npos) named.push_back(token.substr(b, e - b + 1));
        }
    }
    for (const std::string& name : named) fields.erase(name);
    for (http::field f : {http::field::connection, http::field::keep_alive,
                          http::field::proxy_connection, http::field::proxy_authorization,
                          http::field::proxy_authenticate, http::field::te,
                          http::field::trailer, http::field::transfer_encoding,
                          http::field::upgrade}) {
        fields.erase(f);
    }
}

// host and port of "http://host[:port]/..." or of a CONNECT "host:port".
struct Target {
    std::string host;
    std::string port;
    std::string path;  // origin form, "/" at least
};

bool SplitHostPort(beast::string_view authority, const char* default_port, Target& t) {
    std::string a(authority);
    if (a.empty()) return false;
    if (a.front() == '[') {  // IPv6 literal
        const size_t close = a.find(']');
        if (close == std::string::npos) return false;
        t.host = a.substr(1, close - 1);
        const std::string rest = a.substr(close + 1);
        if (rest.empty()) {
            t.port = default_port;
        } else if (rest.front() == ':' && rest.size() > 1) {
            t.port = rest.substr(1);
        } else {
            return false;
        }
    } else {
        const size_t colon = a.rfind(':');
        if (colon == std::string::npos) {
            t.host = a;
            t.port = default_port;
        } else {
            t.host = a.substr(0, colon);
            t.port = a.substr(colon + 1);
        }
    }
    if (t.host.empty() || t.port.empty() || t.port.size() > 5) return false;
    for (char c : t.port) {
        if (c < '0' || c > '9') return false;
    }
    const unsigned long n = std::stoul(t.port);
    return n > 0 && n <= 65535;
}

bool ParseAbsoluteHttp(beast::string_view target, Target& t) {
    constexpr beast::string_view scheme = "http://";
    if (target.size() <= scheme.size() || !EqualsNoCase(target.substr(0, scheme.size()), scheme)) {
        return false;
    }
    beast::string_view rest = target.substr(scheme.size());
    size_t end = rest.find_first_of("/?#");
    if (end == beast::string_view::npos) end = rest.size();
    beast::string_view authority = rest.substr(0, end);
    if (authority.find('@') != beast::string_view::npos) return false;  // no user info
    if (!SplitHostPort(authority, "80", t)) return false;
    std::string path(rest.substr(end));
    if (const size_t hash = path.find('#'); hash != std::string::npos) path.resize(hash);
    if (path.empty() || path.front() != '/') path.insert(0, "/");
    t.path = path;
    return true;
}

template <bool IsRequest, class Body>
std::string HeadText(const http::message<IsRequest, Body>& m) {
    std::ostringstream out;
    out << m.base();
    return out.str();
}

// A message the module composed (an alert page, a cleaned response).
template <bool IsRequest>
bool ParseMessage(const std::string& text, http::message<IsRequest, http::string_body>& out) {
    http::parser<IsRequest, http::string_body> p;
    p.eager(true);
    p.header_limit(static_cast<uint32_t>(std::min<size_t>(text.size() + 1, UINT32_MAX)));
    p.body_limit(text.size());
    error_code ec;
    size_t used = 0;
    while (!ec && used < text.size() && !p.is_done()) {
        used += p.put(asio::buffer(text.data() + used, text.size() - used), ec);
    }
    if (!ec && !p.is_done()) p.put_eof(ec);
    if (ec || !p.is_done()) return false;
    out = p.release();
    return true;
}

struct Upstream {
    std::optional<beast::tcp_stream> stream;
    std::string key;  // "host:port"
    beast::flat_buffer buffer;
    void Close() {
        if (stream) {
            error_code ignored;
            stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
            stream->close();
            stream.reset();
        }
        key.clear();
        buffer.clear();
    }
};

// One connection's sockets, reachable from the shutdown path.
struct Connection {
    beast::tcp_stream client;
    Upstream upstream;
    explicit Connection(tcp::socket socket) : client(std::move(socket)) {}
    // Closes both sides, so any wait on them ends. The sockets stay in
    // place: the shutdown path runs this while the worker may still hold them.
    void Shut() {
        error_code ignored;
        client.socket().shutdown(tcp::socket::shutdown_both, ignored);
        client.close();
        if (upstream.stream) {
            upstream.stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
            upstream.stream->close();
        }
    }
};

// Copies one direction of a tunnel until end of stream or an error.
class Pipe : public std::enable_shared_from_this<Pipe> {
public:
    Pipe(beast::tcp_stream& from, beast::tcp_stream& to, std::chrono::seconds idle,
         std::function<void(bool)> done)
        : from_(from), to_(to), idle_(idle), done_(std::move(done)) {}
    void Start() { Read(); }

private:
    void Read() {
        from_.expires_after(idle_);
        from_.async_read_some(asio::buffer(buf_),
                              [self = shared_from_this()](error_code ec, size_t n) {
                                  self->OnRead(ec, n);
                              });
    }
    void OnRead(error_code ec, size_t n) {
        if (ec) {
            // End of stream goes on as a half close; anything else ends both.
            error_code ignored;
            to_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            done_(ec == asio::error::eof);
            return;
        }
        to_.expires_after(idle_);
        asio::async_write(to_, asio::buffer(buf_.data(), n),
                          [self = shared_from_this()](error_code wec, size_t) {
                              if (wec) {
                                  self->done_(false);
                                  return;
                              }
                              self->Read();
                          });
    }
    beast::tcp_stream& from_;
    beast::tcp_stream& to_;
    std::chrono::seconds idle_;
    std::function<void(bool)> done_;
    std::array<char, 16 * 1024> buf_;
};

// The origin's address into the transaction's content blocks; an IPv4
// address mapped into IPv6 goes as IPv4.
void SetServerAddress(Transaction& t, beast::tcp_stream& upstream) {
    error_code ec;
    const tcp::endpoint peer = upstream.socket().remote_endpoint(ec);
    if (ec) return;
    asio::ip::address a = peer.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    if (a.is_v4()) {
        const auto bytes = a.to_v4().to_bytes();
        t.SetServerAddress(bytes.data(), bytes.size());
    } else {
        const auto bytes = a.to_v6().to_bytes();
        t.SetServerAddress(bytes.data(), bytes.size());
    }
}

}  // namespace

// A worker thread and the event loop it runs while it waits for its
// connection's sockets. `next` is the connection the acceptor hands over.
struct WorkerSlot {
    asio::io_context loop{1};
    std::optional<tcp::socket> next;
    std::condition_variable handed;
};

struct ProxyServer::Impl {
    Impl(const ProxyOptions& o, const KxHost::ModuleSession& m, KxHost::HostServices& h, uint32_t f)
        : options(o), module(m), host(h), features(f), acceptor(io), signals(io, SIGINT, SIGTERM) {}

    const ProxyOptions options;
    const KxHost::ModuleSession& module;
    KxHost::HostServices& host;
    const uint32_t features;

    // Before io: an accept still pending in io refers to a worker's loop.
    std::vector<std::unique_ptr<WorkerSlot>> slots;

    // The acceptor and the signals; one thread runs it.
    asio::io_context io;
    tcp::acceptor acceptor;
    asio::signal_set signals;
    asio::steady_timer accept_retry{io};  // after a failed accept

    std::mutex mu;
    std::vector<WorkerSlot*> idle;  // workers waiting for a connection
    bool accepting = false;         // an accept is pending
    std::set<std::shared_ptr<Connection>> live;
    bool stopping = false;

    std::chrono::seconds Idle() const { return std::chrono::seconds(options.timeout); }

    void Accept();
    void Stop();
    void Worker(WorkerSlot& w);
    void Serve(Connection& c);
    void Linger(beast::tcp_stream& client);
    // False when the client connection must close.
    bool Transact(Connection& c, http::request<http::string_body>& req, bool keep_alive);
    void Tunnel(Connection& c, beast::flat_buffer& client_buffer,
                const http::request<http::string_body>& req);
    bool Connect(Upstream& up, const Target& t, beast::tcp_stream& client, std::string& error);
    bool SendPage(beast::tcp_stream& client, http::status status, const std::string& title,
                  const std::string& detail, bool keep_alive);
    bool SendMessage(beast::tcp_stream& client, http::response<http::string_body>& res,
                     bool keep_alive);
    bool ApplyVerdict(beast::tcp_stream& client, const Verdict& v, bool keep_alive,
                      const char* where);
    bool Relay(Connection& c, http::response_parser<http::buffer_body>& p, bool has_body,
               bool keep_alive);
};

// One connection is accepted at a time, for an idle worker and straight
// onto its loop; while every worker is busy, new connections wait in the
// listen backlog. Runs on the io thread only.
void ProxyServer::Impl::Accept() {
    WorkerSlot* w = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping || accepting || idle.empty()) return;
        accepting = true;
        w = idle.back();
        idle.pop_back();
    }
    acceptor.async_accept(w->loop, [this, w](error_code ec, tcp::socket socket) {
        {
            std::lock_guard<std::mutex> lock(mu);
            accepting = false;
            if (stopping) return;
            if (ec) {
                idle.push_back(w);
            } else {
                // Headers and bodies go out in separate writes: without this,
                // the second waits for the client's delayed acknowledgement.
                error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                w->next.emplace(std::move(socket));
                w->handed.notify_one();
            }
        }
        if (ec && !acceptor.is_open()) return;
        if (!ec) {
            Accept();
            return;
        }
        // Out of descriptors, say: try again shortly instead of spinning.
        accept_retry.expires_after(std::chrono::milliseconds(50));
        accept_retry.async_wait([this](error_code wec) {
            if (!wec) Accept();
        });
    });
}

// Runs on the io thread (the signal handler).
void ProxyServer::Impl::Stop() {
    error_code ignored;
    acceptor.close(ignored);
    accept_retry.cancel();
    std::lock_guard<std::mutex> lock(mu);
    stopping = true;
    // Closing the sockets ends every wait of the workers; the close runs on
    // the worker's loop, the only thread that touches those sockets.
    for (const std::shared_ptr<Connection>& c : live) {
        asio::post(c->client.get_executor(), [c] { c->Shut(); });
    }
    for (const std::unique_ptr<WorkerSlot>& w : slots) w->handed.notify_all();
}

void ProxyServer::Impl::Worker(WorkerSlot& w) {
    for (;;) {
        std::shared_ptr<Connection> c;
        {
            std::unique_lock<std::mutex> lock(mu);
            if (stopping) break;
            idle.push_back(&w);
        }
        asio::post(io, [this] { Accept(); });
        {
            std::unique_lock<std::mutex> lock(mu);
            w.handed.wait(lock, [this, &w] { return stopping || w.next.has_value(); });
            if (stopping) break;
            c = std::make_shared<Connection>(std::move(*w.next));
            w.next.reset();
            live.insert(c);
        }
        Serve(*c);
        c->Shut();
        std::lock_guard<std::mutex> lock(mu);
        live.erase(c);
    }
    w.next.reset();
    // The closes Stop posted for connections that had ended meanwhile.
    w.loop.restart();
    w.loop.poll();
}

bool ProxyServer::Impl::SendMessage(beast::tcp_stream& client,
                                    http::response<http::string_body>& res, bool keep_alive) {
    res.version(11);
    StripHopByHop(res);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    auto [ec, n] = Await(client, Idle(), [&](auto h) { http::async_write(client, res, h); });
    return !ec && keep_alive;
}

bool ProxyServer::Impl::SendPage(beast::tcp_stream& client, http::status status,
                                 const std::string& title, const std::string& detail,
                                 bool keep_alive) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = "<!DOCTYPE html>\n<html><head><title>" + HtmlEscape(title) +
                 "</title></head>\n<body><h1>" + HtmlEscape(title) + "</h1>\n<p>" +
                 HtmlEscape(detail) + "</p>\n<hr><p>kxproxy</p></body></html>\n";
    return SendMessage(client, res, keep_alive);
}

// Blocked or cleaned: the module's message goes to the client. Reset
// closes the connection. A failed scan is not passed: the client gets an
// error page, so content the module could not judge never goes through.
bool ProxyServer::Impl::ApplyVerdict(beast::tcp_stream& client, const Verdict& v,
                                     bool keep_alive, const char* where) {
    switch (v.result) {
        case KXSM_RESULT_BLOCKED:
        case KXSM_RESULT_CLEANED: {
            http::response<http::string_body> res;
            if (ParseMessage<false>(v.message, res)) return SendMessage(client, res, keep_alive);
            return SendPage(client, http::status::forbidden, "403 Forbidden",
                            std::string("The ") + where + " was blocked.", keep_alive);
        }
        case KXSM_RESULT_RESET:
            return false;
        default:
            return SendPage(client, http::status::bad_gateway, "502 Bad Gateway",
                            std::string("The ") + where +
                                " could not be scanned (status " + std::to_string(v.result) +
                                "), so it was not passed on.",
                            keep_alive);
    }
}

void ProxyServer::Impl::Serve(Connection& c) {
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> rp;
        rp.header_limit(options.max_header);
        rp.body_limit(options.max_body);
        auto [ec, n] = Await(c.client, Idle(), [&](auto h) { http::async_read_header(c.client, buffer, rp, h); });
        if (ec == http::error::header_limit) {
            SendPage(c.client, http::status::request_header_fields_too_large,
                     "431 Request Header Fields Too Large",
                     "The request header is larger than " + std::to_string(options.max_header) +
                         " bytes.",
                     false);
            Linger(c.client);
            return;
        }
        if (ec == http::error::body_limit) {  // the Content-Length says so already
            SendPage(c.client, http::status::payload_too_large, "413 Payload Too Large",
                     "The request body is larger than " + std::to_string(options.max_body) +
                         " bytes.",
                     false);
            Linger(c.client);
            return;
        }
        if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
            ec == asio::error::eof || ec == asio::error::connection_reset ||
            ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
            return;
        }
        if (ec) {
            SendPage(c.client, http::status::bad_request, "400 Bad Request",
                     "The request could not be read: " + ec.message() + ".", false);
            Linger(c.client);
            return;
        }
        http::request<http::string_body>& req = rp.get();
        if (req.method() == http::verb::connect) {
            Tunnel(c, buffer, req);
            return;
        }
        if (EqualsNoCase(req[http::field::expect], "100-continue")) {
            // Answered here: the origin never sees the expectation.
            req.erase(http::field::expect);
            if (!rp.is_done()) {
                static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [wec, wn] = Await(c.client, Idle(), [&](auto h) {
                    asio::async_write(c.client, asio::buffer(kContinue), h);
                });
                if (wec) return;
            }
        } else if (req.find(http::field::expect) != req.end()) {
            SendPage(c.client, http::status::expectation_failed, "417 Expectation Failed",
                     "Only the expectation 100-continue is supported.", false);
            Linger(c.client);
            return;
        }
        if (!rp.is_done()) {
            auto [bec, bn] = Await(c.client, Idle(), [&](auto h) { http::async_read(c.client, buffer, rp, h); });
            if (bec == http::error::body_limit) {
                SendPage(c.client, http::status::payload_too_large, "413 Payload Too Large",
                         "The request body is larger than " + std::to_string(options.max_body) +
                             " bytes.",
                         false);
                Linger(c.client);
                return;
            }
            if (bec) {
                if (bec != beast::error::timeout && bec != http::error::partial_message) return;
                SendPage(c.client, http::status::bad_request, "400 Bad Request",
                         "The request body could not be read: " + bec.message() + ".", false);
                Linger(c.client);
                return;
            }
        }
        const bool keep_alive = req.keep_alive();
        http::request<http::string_body> request = rp.release();
        if (!Transact(c, request, keep_alive) || !keep_alive) return;
    }
}

// After an answer that ends the connection before the request was read
// whole: the client may still be sending, and closing with its data unread
// resets the connection, which can drop the answer before the client reads
// it. So the sending side closes first and what still comes is read and
// dropped, bounded in time and bytes, until the client closes too.
void ProxyServer::Impl::Linger(beast::tcp_stream& client) {
    constexpr auto kTime = std::chrono::seconds(2);
    constexpr uint64_t kBytes = 8u << 20;
    error_code ec;
    client.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    const auto until = std::chrono::steady_clock::now() + std::min<std::chrono::steady_clock::duration>(kTime, Idle());
    std::array<char, 16 * 1024> sink;
    for (uint64_t dropped = 0; dropped < kBytes;) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        auto [rec, n] = Await(client, left, [&](auto h) { client.async_read_some(asio::buffer(sink), h); });
        if (rec) return;
        dropped += n;
    }
}

bool ProxyServer::Impl::Connect(Upstream& up, const Target& t, beast::tcp_stream& client,
                                std::string& error) {
    const std::string key = t.host + ":" + t.port;
    if (up.stream && up.key == key) return true;
    up.Close();
    tcp::resolver resolver(LoopOf(client));
    error_code ec;
    auto endpoints = resolver.resolve(t.host, t.port, ec);
    if (ec) {
        error = "cannot resolve " + t.host + ": " + ec.message();
        return false;
    }
    // The upstream socket lives on the client's loop, with its other sockets.
    up.stream.emplace(client.get_executor());
    up.stream->expires_after(Idle());
    std::optional<error_code> done;
    up.stream->async_connect(endpoints, [&done](error_code cec, const tcp::endpoint&) { done = cec; });
    ec = RunUntil(LoopOf(client), [&done] { return done.has_value(); }) ? *done
                                                                        : asio::error::operation_aborted;
    if (ec) {
        up.Close();
        error = "cannot connect to " + key + ": " + ec.message();
        return false;
    }
    up.stream->socket().set_option(tcp::no_delay(true), ec);
    up.key = key;
    return true;
}

bool ProxyServer::Impl::Transact(Connection& c, http::request<http::string_body>& req,
                                 bool keep_alive) {
    Target target;
    if (!ParseAbsoluteHttp(req.target(), target)) {
        return SendPage(c.client, http::status::bad_request, "400 Bad Request",
                        "This proxy takes absolute http:// URLs; https goes through CONNECT.",
                        keep_alive);
    }
    const std::string url(req.target());
    Transaction t(module, host, features, url);
    if (auto ua = req.find(http::field::user_agent); ua != req.end()) t.SetUserAgent({ua->value().data(), ua->value().size()});
    Verdict v = t.ScanRequest(HeadText(req), req.body());
    if (v.result == KXSM_RESULT_CLEANED) {
        http::request<http::string_body> cleaned;
        if (!ParseMessage<true>(v.message, cleaned)) {
            v.result = KXSM_RESULT_FAILED;
        } else {
            req = std::move(cleaned);
            v.result = KXSM_RESULT_PASS;
        }
    }
    if (v.result != KXSM_RESULT_PASS) return ApplyVerdict(c.client, v, keep_alive, "request");

    http::request<http::string_body> out = req;
    StripHopByHop(out);
    out.erase(http::field::expect);
    out.target(target.path);
    out.version(11);
    if (out.find(http::field::host) == out.end()) {
        out.set(http::field::host, target.port == "80" ? target.host
                                                       : target.host + ":" + target.port);
    }
    out.keep_alive(true);
    out.prepare_payload();

    std::optional<http::response_parser<http::buffer_body>> p;
    std::string error;
    // A kept connection may have been closed by the origin meanwhile: one
    // more try on a fresh one.
    const bool reused = c.upstream.stream && c.upstream.key == target.host + ":" + target.port;
    for (int attempt = 0; attempt < (reused ? 2 : 1); ++attempt) {
        if (attempt > 0) c.upstream.Close();
        if (!Connect(c.upstream, target, c.client, error)) break;
        beast::tcp_stream& up = *c.upstream.stream;
        auto [wec, wn] = Await(up, Idle(), [&](auto h) { http::async_write(up, out, h); });
        if (wec) {
            error = "cannot send the request: " + wec.message();
            continue;
        }
        error.clear();
        // Interim answers are dropped, a bounded number of them.
        for (int interim = 0;; ++interim) {
            if (interim == 8) {
                error = "too many interim responses";
                break;
            }
            p.emplace();
            p->header_limit(options.max_header);
            // Pass-through bodies are streamed, so only held ones are bounded.
            p->body_limit(std::numeric_limits<uint64_t>::max());
            if (req.method() == http::verb::head) p->skip(true);
            auto [rec, rn] = Await(up, Idle(), [&](auto h) {
                http::async_read_header(up, c.upstream.buffer, *p, h);
            });
            if (rec) {
                error = rec == http::error::header_limit
                            ? "the response header is larger than " +
                                  std::to_string(options.max_header) + " bytes"
                            : "no valid response: " + rec.message();
                break;
            }
            const unsigned status = p->get().result_int();
            if (status < 100 || status >= 200 || status == 101) break;
        }
        if (error.empty()) break;
        // Nothing came back on a kept connection: worth the fresh try.
        if (!reused || c.upstream.buffer.size() != 0) break;
    }
    if (!error.empty()) {
        c.upstream.Close();
        return SendPage(c.client, http::status::bad_gateway, "502 Bad Gateway",
                        "kxproxy could not get a response from " + target.host + ":" +
                            target.port + ": " + error + ".",
                        keep_alive);
    }
    SetServerAddress(t, *c.upstream.stream);
    auto& res = p->get();
    if (res.result_int() == 101) {
        c.upstream.Close();
        return SendPage(c.client, http::status::bad_gateway, "502 Bad Gateway",
                        "The origin switched protocols, which this proxy does not relay.",
                        false);
    }
    const unsigned status = res.result_int();
    const bool has_body = req.method() != http::verb::head && status != 204 && status != 304 &&
                          !(p->content_length() && *p->content_length() == 0);
    const std::string head = HeadText(res);
    Verdict rv = t.ScanResponseHead(head, has_body);
    if (rv.result != KXSM_RESULT_PASS) {
        c.upstream.Close();  // the body is not read
        return ApplyVerdict(c.client, rv, keep_alive, "response");
    }
    if (!(has_body && t.ResponseBodyNeeded())) return Relay(c, *p, has_body, keep_alive);

    // The module wants the body: it is held (bounded) and scanned whole.
    std::string body;
    std::array<char, 64 * 1024> chunk;
    beast::tcp_stream& up = *c.upstream.stream;
    while (!p->is_done()) {
        res.body().data = chunk.data();
        res.body().size = chunk.size();
        auto [rec, rn] = Await(up, Idle(), [&](auto h) { http::async_read(up, c.upstream.buffer, *p, h); });
        if (rec && rec != http::error::need_buffer) {
            c.upstream.Close();
            return SendPage(c.client, http::status::bad_gateway, "502 Bad Gateway",
                            "The response body from " + target.host + " could not be read: " +
                                rec.message() + ".",
                            keep_alive);
        }
        body.append(chunk.data(), chunk.size() - res.body().size);
        if (body.size() > options.max_body) {
            c.upstream.Close();
            return SendPage(c.client, http::status::bad_gateway, "502 Bad Gateway",
                            "The response is larger than " + std::to_string(options.max_body) +
                                " bytes and cannot be scanned whole, so it was not passed on.",
                            keep_alive);
        }
    }
    const bool upstream_reusable = p->keep_alive() && !p->need_eof();
    rv = t.ScanResponseBody(head, body);
    if (!upstream_reusable) c.upstream.Close();
    if (rv.result != KXSM_RESULT_PASS) return ApplyVerdict(c.client, rv, keep_alive, "response");
    http::response<http::string_body> whole{res.result(), 11};
    for (const auto& f : res) whole.insert(f.name_string(), f.value());
    whole.reason(res.reason());
    whole.body() = std::move(body);
    return SendMessage(c.client, whole, keep_alive);
}

bool ProxyServer::Impl::Relay(Connection& c, http::response_parser<http::buffer_body>& p,
                              bool has_body, bool keep_alive) {
    auto& res = p.get();
    const bool upstream_reusable = p.keep_alive() && !p.need_eof();
    const bool sized = p.content_length().has_value();
    StripHopByHop(res);
    res.version(11);
    // Chunked and close-delimited bodies go to the client chunked.
    if (has_body && !sized) res.chunked(true);
    res.keep_alive(keep_alive);
    http::serializer<false, http::buffer_body> sr{res};
    beast::tcp_stream& up = *c.upstream.stream;
    std::array<char, 64 * 1024> chunk;
    auto [hec, hn] = Await(c.client, Idle(), [&](auto h) { http::async_write_header(c.client, sr, h); });
    if (hec) {
        c.upstream.Close();
        return false;
    }
    do {
        if (!p.is_done()) {
            res.body().data = chunk.data();
            res.body().size = chunk.size();
            auto [rec, rn] = Await(up, Idle(), [&](auto h) { http::async_read(up, c.upstream.buffer, p, h); });
            if (rec && rec != http::error::need_buffer) {
                // The client has the header already: only closing tells it.
                c.upstream.Close();
                return false;
            }
            res.body().size = chunk.size() - res.body().size;
            res.body().data = chunk.data();
            res.body().more = !p.is_done();
        } else {
            res.body().data = nullptr;
            res.body().size = 0;
            res.body().more = false;
        }
        auto [wec, wn] = Await(c.client, Idle(), [&](auto h) { http::async_write(c.client, sr, h); });
        if (wec && wec != http::error::need_buffer) {
            c.upstream.Close();
            return false;
        }
    } while (!p.is_done() || !sr.is_done());
    if (!upstream_reusable) c.upstream.Close();
    return true;
}

void ProxyServer::Impl::Tunnel(Connection& c, beast::flat_buffer& client_buffer,
                               const http::request<http::string_body>& req) {
    Target target;
    if (!SplitHostPort(req.target(), "443", target)) {
        SendPage(c.client, http::status::bad_request, "400 Bad Request",
                 "CONNECT takes host:port.", false);
        return;
    }
    std::string error;
    if (!Connect(c.upstream, target, c.client, error)) {
        SendPage(c.client, http::status::bad_gateway, "502 Bad Gateway",
                 "kxproxy could not open the tunnel: " + error + ".", false);
        return;
    }
    static const std::string kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
    auto [wec, wn] = Await(c.client, Idle(), [&](auto h) { asio::async_write(c.client, asio::buffer(kEstablished), h); });
    if (wec) return;
    beast::tcp_stream& up = *c.upstream.stream;
    if (client_buffer.size() != 0) {  // sent before the answer came
        auto [ec, n] = Await(up, Idle(), [&](auto h) { asio::async_write(up, client_buffer.data(), h); });
        if (ec) return;
        client_buffer.clear();
    }
    // Both directions run on the worker's loop until both have ended.
    int remaining = 2;
    auto on_done = [&c, &remaining](bool clean) {
        if (!clean) {
            error_code ignored;
            c.client.socket().close(ignored);
            if (c.upstream.stream) c.upstream.stream->socket().close(ignored);
        }
        --remaining;
    };
    auto to_origin = std::make_shared<Pipe>(c.client, up, Idle(), on_done);
    auto to_client = std::make_shared<Pipe>(up, c.client, Idle(), on_done);
    to_origin->Start();
    to_client->Start();
    RunUntil(LoopOf(c.client), [&remaining] { return remaining == 0; });
}

ProxyServer::ProxyServer(const ProxyOptions& options, const KxHost::ModuleSession& module,
                         KxHost::HostServices& host, uint32_t features)
    : impl_(std::make_unique<Impl>(options, module, host, features)) {}

ProxyServer::~ProxyServer() = default;

bool ProxyServer::Bind(std::string& error) {
    error_code ec;
    const auto address = asio::ip::make_address(impl_->options.listen, ec);
    if (ec) {
        error = "not an IP address: " + impl_->options.listen;
        return false;
    }
    // Every worker's event loop takes a few descriptors: better refused now
    // than found short under load.
    const unsigned n = std::max(1u, impl_->options.threads);
    try {
        while (impl_->slots.size() < n) {
            auto slot = std::make_unique<WorkerSlot>();
            asio::steady_timer start_reactor(slot->loop);
            impl_->slots.push_back(std::move(slot));
        }
    } catch (const std::exception& e) {
        impl_->slots.clear();
        error = "cannot set up " + std::to_string(n) + " workers: " + e.what() +
                " (each needs 3 file descriptors: raise ulimit -n or lower --threads)";
        return false;
    }
    const tcp::endpoint endpoint(address, impl_->options.port);
    tcp::acceptor& a = impl_->acceptor;
    if (!a.open(endpoint.protocol(), ec) && !a.set_option(tcp::acceptor::reuse_address(true), ec) &&
        !a.bind(endpoint, ec) && !a.listen(asio::socket_base::max_listen_connections, ec)) {
        return true;
    }
    error = "cannot listen on " + impl_->options.listen + ":" +
            std::to_string(impl_->options.port) + ": " + ec.message();
    return false;
}

uint16_t ProxyServer::BoundPort() const {
    error_code ec;
    const auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void ProxyServer::Run() {
    Impl& m = *impl_;
    m.signals.async_wait([&m](error_code ec, int) {
        if (!ec) m.Stop();
    });
    const size_t n = m.slots.size();  // made by Bind
    // Workers post the accepts; the io thread runs until the workers are done.
    auto keep = asio::make_work_guard(m.io);
    std::thread io_thread([&m] { m.io.run(); });
    std::vector<std::thread> workers;
    for (size_t i = 0; i < n; ++i) {
        workers.emplace_back([&m, i] { m.Worker(*m.slots[i]); });
    }
    for (std::thread& w : workers) w.join();
    keep.reset();
    m.io.stop();
    io_thread.join();
}

}  // namespace KxProxy
