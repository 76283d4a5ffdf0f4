#include "ProxyServer.h"

// Boost 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "AccessLog.h"
#include "CertAuthority.h"
#include "KxAscii.h"
#include "MessageHead.h"
#include "OwnAddress.h"
#include "ProxyPage.h"
#include "SpoolBody.h"
#include "TlsStream.h"

namespace KxProxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using KxHost::Transaction;
using KxHost::Verdict;
using KxHost::SpoolBody;

namespace {

auto Redirect(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

bool EqualsNoCase(beast::string_view a, beast::string_view b) { return beast::iequals(a, b); }

// Hop-by-hop fields, and the ones the Connection field names.
template <class Fields>
void StripHopByHop(Fields& fields) {
    std::vector<std::string> named;
    for (auto it = fields.find(http::field::connection); it != fields.end() &&
                                                         it->name() == http::field::connection;
         ++it) {
        const std::string_view list(it->value().data(), it->value().size());
        for (size_t at = 0; at < list.size();) {
            size_t comma = list.find(',', at);
            if (comma == std::string_view::npos) comma = list.size();
            const std::string_view token = list.substr(at, comma - at);
            const size_t b = token.find_first_not_of(" \t");
            const size_t e = token.find_last_not_of(" \t");
            if (b != std::string_view::npos) named.emplace_back(token.substr(b, e - b + 1));
            at = comma + 1;
        }
    }
    // A field every recipient needs stays, whatever Connection names: without
    // its length a kept connection would be read to its close.
    for (const std::string& name : named) {
        if (KxPlatform::AsciiEqualsNoCase(name, "content-length") ||
            KxPlatform::AsciiEqualsNoCase(name, "host")) {
            continue;
        }
        fields.erase(name);
    }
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
    bool literal = false;  // an IPv6 address, written in brackets
    // host[:port] as a URL or a Host field carries it; the default port
    // of the scheme is left out.
    std::string Authority(const char* default_port) const {
        const std::string h = literal ? "[" + host + "]" : host;
        return port == default_port ? h : h + ":" + port;
    }
};

// A host name's characters, or an IPv6 literal's between its brackets: the
// name the resolver gets is the one the module rated, with nothing in it
// that a URL parser could read another way (user info, escapes, paths).
bool PlainHost(std::string_view host, bool literal) {
    if (host.empty() || host.size() > 253 + (literal ? 0 : 1)) return false;
    for (char c : host) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        const bool ok = literal ? (hex || c == ':' || c == '.')
                                : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                                   (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_');
        if (!ok) return false;
    }
    return true;
}

bool SplitHostPort(beast::string_view authority, const char* default_port, Target& t) {
    std::string a(authority);
    if (a.empty()) return false;
    if (a.front() == '[') {  // IPv6 literal
        const size_t close = a.find(']');
        if (close == std::string::npos) return false;
        t.host = a.substr(1, close - 1);
        t.literal = true;
        if (!PlainHost(t.host, true)) return false;
        // Only an IPv6 address: the resolver would take "[127.1]" or
        // "[cafe.de]" as the IPv4 address or the name inside, which the
        // module never rated as such.
        error_code ec;
        asio::ip::make_address_v6(t.host, ec);
        if (ec) return false;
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
    if (!t.literal && !PlainHost(t.host, false)) return false;
    for (char c : t.port) {
        if (c < '0' || c > '9') return false;
    }
    const unsigned long n = std::stoul(t.port);
    return n > 0 && n <= 65535;
}

bool ParseAbsolute(beast::string_view target, beast::string_view scheme, const char* default_port,
                   Target& t) {
    if (target.size() <= scheme.size() || !EqualsNoCase(target.substr(0, scheme.size()), scheme)) {
        return false;
    }
    beast::string_view rest = target.substr(scheme.size());
    size_t end = rest.find_first_of("/?#");
    if (end == beast::string_view::npos) end = rest.size();
    beast::string_view authority = rest.substr(0, end);
    if (authority.find('@') != beast::string_view::npos) return false;  // no user info
    if (!SplitHostPort(authority, default_port, t)) return false;
    std::string path(rest.substr(end));
    if (const size_t hash = path.find('#'); hash != std::string::npos) path.resize(hash);
    if (path.empty() || path.front() != '/') path.insert(0, "/");
    t.path = path;
    return true;
}

bool ParseAbsoluteHttp(beast::string_view target, Target& t) {
    return ParseAbsolute(target, "http://", "80", t);
}

bool ParseAbsoluteHttps(beast::string_view target, Target& t) {
    return ParseAbsolute(target, "https://", "443", t);
}

// The header as it goes on the wire; the same bytes as writing it to a
// stream, without the stream.
std::string Flatten(http::fields::writer& fr) {
    const auto buffers = fr.get();
    std::string out;
    out.reserve(asio::buffer_size(buffers));
    for (const asio::const_buffer b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
    }
    return out;
}

template <bool IsRequest>
std::string HeadText(const http::header<IsRequest>& h) {
    if constexpr (IsRequest) {
        http::fields::writer fr{h, h.version(), h.method()};
        return Flatten(fr);
    } else {
        http::fields::writer fr{h, h.version(), h.result_int()};
        return Flatten(fr);
    }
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

// The origin's address as the content blocks carry it: an IPv4 address
// mapped into IPv6 goes as IPv4. Empty when the socket has no peer.
std::string PeerAddressBytes(TlsStream& upstream) {
    error_code ec;
    const tcp::endpoint peer = upstream.socket().remote_endpoint(ec);
    if (ec) return {};
    asio::ip::address a = peer.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    if (a.is_v4()) {
        const auto bytes = a.to_v4().to_bytes();
        return std::string(bytes.begin(), bytes.end());
    }
    const auto bytes = a.to_v6().to_bytes();
    return std::string(bytes.begin(), bytes.end());
}

// Checks a request's framing before its body is read. Only chunked is
// decoded, and it must be the last coding, once; with it a Content-Length
// or an HTTP/1.0 request is an attempt to read the body two ways. Empty
// when the request is sound, else the status and why.
struct FramingFault {
    http::status status = http::status::ok;
    std::string why;
};

bool IsTokenChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

FramingFault CheckRequestFraming(const http::request_parser<http::buffer_body>& p) {
    const auto& req = p.get();
    if (req.count(http::field::host) > 1) {
        return {http::status::bad_request, "The request has more than one Host field."};
    }
    // Two types make the body two things: one for the scan, another for
    // the origin.
    if (req.count(http::field::content_type) > 1) {
        return {http::status::bad_request, "The request has more than one Content-Type field."};
    }
    std::vector<std::string> codings;
    bool any = false;
    for (auto it = req.find(http::field::transfer_encoding);
         it != req.end() && it->name() == http::field::transfer_encoding; ++it) {
        any = true;
        std::string list(it->value());
        size_t at = 0;
        while (at <= list.size()) {
            size_t comma = list.find(',', at);
            if (comma == std::string::npos) comma = list.size();
            std::string token = list.substr(at, comma - at);
            const size_t b = token.find_first_not_of(" \t");
            const size_t e = token.find_last_not_of(" \t");
            token = b == std::string::npos ? std::string() : token.substr(b, e - b + 1);
            if (!token.empty()) codings.push_back(token);
            at = comma + 1;
        }
    }
    if (!any) return {};
    const FramingFault bad{http::status::bad_request,
                           "The request's Transfer-Encoding does not end in chunked, so its "
                           "length cannot be known."};
    if (codings.empty()) return bad;
    for (const std::string& c : codings) {
        for (char ch : c) {
            if (!IsTokenChar(ch)) return bad;  // parameters, a folded line, junk
        }
    }
    if (!beast::iequals(codings.back(), "chunked")) return bad;
    for (size_t i = 0; i + 1 < codings.size(); ++i) {
        if (beast::iequals(codings[i], "chunked")) return bad;
    }
    if (codings.size() > 1) {
        return {http::status::not_implemented,
                "This proxy decodes no transfer coding but chunked."};
    }
    if (req.find(http::field::content_length) != req.end()) {
        return {http::status::bad_request,
                "The request has both Transfer-Encoding and Content-Length."};
    }
    if (req.version() < 11) {
        return {http::status::bad_request, "An HTTP/1.0 request cannot be chunked."};
    }
    return {};
}

// A chunked message's trailer fields are added to its header fields as
// they are parsed; they never become header fields of the message passed
// on, so the header is kept as it was and put back after the body.
template <bool IsRequest, class Body>
std::optional<http::header<IsRequest>> KeepHeader(const http::parser<IsRequest, Body>& p) {
    if (!p.chunked()) return std::nullopt;
    return p.get().base();
}

template <bool IsRequest, class Body>
void DropTrailers(http::message<IsRequest, Body>& m,
                  const std::optional<http::header<IsRequest>>& header) {
    if (header) m.base() = *header;
}

bool Idempotent(http::verb v) {
    switch (v) {
        case http::verb::get:
        case http::verb::head:
        case http::verb::options:
        case http::verb::trace:
        case http::verb::put:
        case http::verb::delete_:
            return true;
        default:
            return false;
    }
}

// A buffer for body bytes in passing: not zeroed, and no larger than the
// body needs, so a small page does not pay for a large buffer.
class Scratch {
public:
    explicit Scratch(size_t n) : data_(n != 0 ? new char[n] : nullptr), size_(n) {}
    char* data() { return data_.get(); }
    size_t size() const { return size_; }

private:
    std::unique_ptr<char[]> data_;
    size_t size_;
};

// The buffer for a body of `length` bytes (unknown: nullopt), at most `cap`.
size_t BufferFor(const boost::optional<uint64_t>& length, size_t cap) {
    if (!length) return cap;
    return static_cast<size_t>(std::clamp<uint64_t>(*length, 1, cap));
}

// A request body passed on as it comes: a known length is read straight
// from the socket in large reads, after what the header's read left in the
// buffer; a chunked one through the parser, which keeps the trailers.
struct Upload {
    Upload(http::request_parser<http::buffer_body>& p, beast::flat_buffer& b, bool is_chunked,
           uint64_t length, size_t buffer_size)
        : parser(p), buffer(b), chunked(is_chunked), left(length), piece(buffer_size) {}
    http::request_parser<http::buffer_body>& parser;
    beast::flat_buffer& buffer;
    const bool chunked;
    uint64_t left;  // known length: bytes still to come
    Scratch piece;
    error_code error;  // why the client's side of the body failed
};

// What a client connection's read buffer may hold: a header, and what came
// with it. The parser keeps a chunk's size line and the trailers in it
// until they end, so without a bound a line that never ends grows it.
constexpr size_t kReadAhead = 128 * 1024;

struct Loop;

// A tunnel whose TLS the proxy ends: the host the client asked for, and
// what its handshake found.
struct Inside {
    Target target;  // host canonical; port as asked
    ClientHello hello;
    bool open = false;  // the client's handshake is done
    // The origin's TLS sessions are kept by the name they were verified
    // for, as well as by its address.
    std::string session_key;
};

// Sends close_notify on a TLS stream that is done with, without holding
// up its connection; bounded in time, then the socket closes.
void RetireTls(TlsStream stream);
// Keeps the session of an upstream TLS connection for the loop's next one.
void KeepSession(Loop& loop, const std::string& key, SSL* ssl);

// One client connection: its sockets, and one deadline for whatever I/O is
// pending on them. The deadline moves with every operation; the timer is
// only re-armed when it fires early or must fire sooner, so a busy
// connection does not set a timer per read.
struct Connection {
    Connection(tcp::socket s, Loop& l)
        : client(std::move(s)), loop(l), timer(client.get_executor()) {}

    TlsStream client;
    Loop& loop;
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    int pending = 0;         // operations the deadline covers
    bool timed_out = false;  // the watchdog cancelled them
    bool shut = false;       // the connection is ending: start nothing new
    bool head_request = false;  // the request being answered is a HEAD: no body goes back
    // The connection broke off in the middle of a message: over TLS it
    // ends without close_notify, so the client cannot take what it has as
    // whole.
    bool broken = false;
    std::unique_ptr<Inside> inside;  // an intercepted tunnel
    // The client's bytes not parsed yet; here rather than in a coroutine
    // frame of its own, so an idle plain connection holds one frame.
    beast::flat_buffer buffer;

    // The request being answered, for the access log.
    AccessEntry entry;
    bool entry_open = false;

    std::optional<TlsStream> upstream;
    std::string upstream_key;  // "host:port"
    std::string upstream_address;  // its peer address, looked up once per connection
    beast::flat_buffer upstream_buffer;

    void Arm(Clock::duration limit) {
        ++pending;
        deadline = Clock::now() + limit;
        if (deadline < timer.expiry()) timer.expires_at(deadline);
    }
    void Disarm() {
        if (--pending == 0) deadline = Clock::time_point::max();
    }
    void CancelIo() {
        error_code ignored;
        client.socket().cancel(ignored);
        if (upstream) upstream->socket().cancel(ignored);
    }
    void CloseUpstream() {
        if (upstream) {
            if (upstream->is_tls() && !shut) {
                KeepSession(loop, inside ? inside->session_key : upstream_key, upstream->native());
                RetireTls(std::move(*upstream));
            } else {
                error_code ignored;
                upstream->socket().shutdown(tcp::socket::shutdown_both, ignored);
                upstream->socket().close(ignored);
            }
            upstream.reset();
        }
        upstream_key.clear();
        upstream_address.clear();
        upstream_buffer.clear();
        upstream_buffer.shrink_to_fit();
    }
    // Ends everything; pending operations complete with an error.
    void Shut() {
        shut = true;
        error_code ignored;
        client.socket().shutdown(tcp::socket::shutdown_both, ignored);
        client.socket().close(ignored);
        if (upstream) {
            upstream->socket().shutdown(tcp::socket::shutdown_both, ignored);
            upstream->socket().close(ignored);
        }
        timer.cancel();
    }
};

// Covers one operation with the connection's deadline.
struct Armed {
    Armed(Connection& c, Clock::duration limit) : c_(c) { c_.Arm(limit); }
    ~Armed() { c_.Disarm(); }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;

private:
    Connection& c_;
};

// An operation the watchdog cancelled reports a timeout.
void NoteTimeout(Connection& c, error_code& ec) {
    if (!c.timed_out) return;
    c.timed_out = false;
    if (ec) ec = beast::error::timeout;
}

// One I/O thread's event loop and the connections it serves; the set is
// only touched on that thread.
struct Loop {
    asio::io_context io{1};
    std::set<Connection*> live;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    SessionCache sessions;  // upstream TLS, by "host:port"
};

void KeepSession(Loop& loop, const std::string& key, SSL* ssl) { loop.sessions.Keep(key, ssl); }

// CPUs this process may run on.
unsigned UsableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

void RetireTls(TlsStream stream) {
    auto s = std::make_shared<TlsStream>(std::move(stream));
    if (SSL_is_init_finished(s->native()) != 1) {
        error_code ignored;
        s->socket().close(ignored);
        return;
    }
    auto limit = std::make_shared<asio::steady_timer>(s->get_executor());
    limit->expires_after(std::chrono::seconds(1));
    limit->async_wait([s](error_code ec) {
        error_code ignored;
        if (!ec) s->socket().close(ignored);
    });
    s->tls().async_shutdown([s, limit](error_code) {
        limit->cancel();
        error_code ignored;
        s->socket().close(ignored);
    });
}

}  // namespace

unsigned DefaultThreads() { return UsableCpus(); }

struct ProxyServer::Impl {
    Impl(const ProxyOptions& o, const KxHost::ModuleSession& m, KxHost::HostServices& h, uint32_t f)
        : options(o), module(m), host(h), features(f), pool(std::max(1u, o.threads)) {
        char folder[4096] = {};
        host.GetTempFolder(folder, sizeof folder);
        spool_folder = folder[0] != '\0' ? folder : "/tmp/";
        if (spool_folder.back() != '/') spool_folder += '/';
        // The look of the module's alert pages, from the folder beside it.
        if (!options.module.empty()) {
            page.Load((std::filesystem::path(options.module).parent_path() / kProxyPageFile).string());
        }
    }

    // The event loops, the acceptor and the signals; false with `error`
    // when the descriptors do not suffice.
    bool SetUp(std::string& error) {
        const unsigned n = std::max(1u, options.io_threads == 0 ? UsableCpus() : options.io_threads);
        try {
            for (unsigned i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
            // Each loop's reactor is made on first use: made now, it fails now.
            for (const std::unique_ptr<Loop>& l : loops) asio::steady_timer start_reactor(l->io);
            acceptor.emplace(loops[0]->io);
            signals.emplace(loops[0]->io, SIGINT, SIGTERM);
            accept_retry.emplace(loops[0]->io);
        } catch (const std::exception& e) {
            accept_retry.reset();
            signals.reset();
            acceptor.reset();
            loops.clear();
            error = "cannot set up " + std::to_string(n) + " I/O threads: " + e.what() +
                    " (each needs 3 file descriptors: raise ulimit -n or lower --io-threads)";
            return false;
        }
        return true;
    }

    ProxyOptions options;
    const KxHost::ModuleSession& module;
    KxHost::HostServices& host;
    std::atomic<uint32_t> features;  // a reload may switch features on or off
    std::string spool_folder;  // held bodies past the threshold
    std::function<void(const std::string&, uint64_t)> not_scanned;
    ProxyPage page;
    AccessLog access_log;
    // The listening socket's address, once bound: no tunnel goes there.
    asio::ip::address listen_address;
    uint16_t listen_port = 0;

    // Scans run here, never on the I/O threads.
    asio::thread_pool pool;
    std::vector<std::unique_ptr<Loop>> loops;
    // On the first loop: accepting and the signals.
    std::optional<tcp::acceptor> acceptor;
    std::optional<asio::signal_set> signals;
    std::optional<asio::steady_timer> accept_retry;
    std::atomic<size_t> connections{0};
    bool stopping = false;  // first loop only
    const CertAuthority* ca = nullptr;
    TlsContexts tls;                  // made by Bind when interception is on
    std::vector<std::string> bypass;  // canonical

    Clock::duration Idle() const { return std::chrono::seconds(options.timeout); }
    Clock::duration KeepAlive() const { return std::chrono::seconds(options.keepalive_timeout); }

    awaitable<void> AcceptLoop();
    void Refuse(tcp::socket s);
    void Start(Loop& l, tcp::socket s);
    void Stop();
    awaitable<void> Watchdog(std::shared_ptr<Connection> c);
    // The requests of a connection, or of the TLS inside its tunnel.
    awaitable<void> ServeRequests(Connection& c, beast::flat_buffer& buffer);
    // Waits for a request's first bytes over TLS; false when the
    // connection ends instead.
    awaitable<bool> FirstTlsBytes(Connection& c, beast::flat_buffer& buffer);
    awaitable<void> RefuseNestedTunnel(Connection& c);
    // Ends TLS from the client inside the tunnel `c` has just opened, then
    // serves the requests that come through it.
    awaitable<void> Intercept(Connection& c, beast::flat_buffer& client_buffer,
                              const Target& target);
    // TLS to the origin of an intercepted tunnel on a new upstream
    // connection; false with `error`.
    awaitable<bool> UpstreamHandshake(Connection& c, std::string& error);
    // Waits for the first bytes after a new upstream handshake and has
    // them acknowledged at once.
    awaitable<bool> AckFirstBytes(Connection& c, TlsStream& up, std::string& error);
    awaitable<void> Linger(Connection& c);
    // One request from its header on: the module sees the head, then the
    // body is held for it or relayed to the origin as it comes. False when
    // the client connection must close.
    awaitable<bool> Transact(Connection& c, http::request_parser<http::buffer_body>& rp,
                             beast::flat_buffer& buffer, bool expect_continue, bool keep_alive);
    // Answers a request whose body is not read whole, then drains what the
    // client still sends; false, for the connection ends.
    awaitable<bool> CloseWith(Connection& c, http::status status, const std::string& title,
                              const std::string& detail);
    // "100 Continue" to the client; false when it cannot be written.
    awaitable<bool> Continue(Connection& c);
    // The answer to a request body that broke off before any of it went
    // on; false, for the connection ends.
    awaitable<bool> BodyFault(Connection& c, error_code ec);
    // Reads a body the module must see whole into `body`; false when the
    // connection was answered or lost and ends.
    awaitable<bool> HoldBody(Connection& c, http::request_parser<http::buffer_body>& rp,
                             beast::flat_buffer& buffer, SpoolBody& body);
    // The next piece of a streamed request body into its buffer; 0 with no
    // error when the body is over.
    awaitable<size_t> ReadPiece(Connection& c, Upload& in, error_code& ec);
    // Relays a streamed request body to `up`, `n` bytes of it read already.
    // `started` is set once a byte of it is on its way: from then on the
    // request cannot be sent again.
    enum class Relayed { Whole, ClientFailed, UpstreamFailed };
    awaitable<Relayed> RelayUpload(Connection& c, TlsStream& up, Upload& in, size_t n,
                                   bool& started);
    // Writes a held body after its header; false when the write fails.
    awaitable<bool> SendBody(Connection& c, TlsStream& to, const SpoolBody& body);
    // CONNECT: the target is rated like the https URL it leads to, and only
    // a port of tunnel_ports other than the proxy's own is opened.
    awaitable<void> Tunnel(Connection& c, beast::flat_buffer& client_buffer,
                           const http::request_header<>& req);
    awaitable<void> RefuseTunnel(Connection& c, http::status status, const std::string& title,
                                 const std::string& detail);
    // Whether the TLS inside a tunnel to `target` is opened.
    bool Intercepted(const Target& target) const;
    awaitable<void> Pipe(Connection& c, TlsStream& from, TlsStream& to, bool& clean);
    // With `to_self` (a tunnel), an address that reaches the proxy itself
    // is not connected to: false with *to_self set.
    awaitable<bool> Connect(Connection& c, const std::string& name, const std::string& port,
                            std::string& error, bool* to_self = nullptr);
    awaitable<bool> SendPage(Connection& c, http::status status, const std::string& title,
                             const std::string& detail, bool keep_alive);
    awaitable<bool> SendMessage(Connection& c, http::response<http::string_body>& res,
                                bool keep_alive);
    awaitable<bool> ApplyVerdict(Connection& c, const Verdict& v, bool keep_alive,
                                 const char* where);
    awaitable<bool> Relay(Connection& c, http::response_parser<http::buffer_body>& p,
                          bool has_body, bool keep_alive);
    // A response sent while its body still comes: the header, then body
    // bytes (chunk-framed when the length is not known), then the end.
    awaitable<bool> StreamHead(Connection& c, const http::response_header<>& base,
                               const boost::optional<uint64_t>& length, bool keep_alive);
    awaitable<bool> StreamBytes(Connection& c, const char* data, size_t n, bool chunked);
    awaitable<bool> StreamEnd(Connection& c, bool chunked);
    // The same towards any socket (a request body to the origin).
    awaitable<bool> StreamBytes(Connection& c, TlsStream& to, const char* data, size_t n,
                                bool chunked);
    awaitable<bool> StreamEnd(Connection& c, TlsStream& to, bool chunked);
    // A request's access log entry begins: what is known of the client.
    void BeginEntry(Connection& c);
    // Writes the entry of the request just answered, once.
    void EndEntry(Connection& c);
    // What a scan said, for the access log.
    static void NoteVerdict(Connection& c, const Verdict& v);
    // Whether a tunnel to `endpoint` would reach the proxy itself.
    bool ReachesSelf(const tcp::endpoint& endpoint) const;
    void NotScanned(const std::string& url, uint64_t size) {
        if (not_scanned) not_scanned(url, size);
    }
    // Runs a scan on the pool and resumes on the connection's loop. A scan
    // that throws fails closed.
    template <class F>
    awaitable<Verdict> OnPool(F f, FeatureTap* tap);
    // Runs a scan where it costs least: a few bytes in memory on the
    // connection's own loop, since the hand-off to the pool and back costs
    // more than such a scan (one profile: 29,000 against 194,000 req/s on 8
    // CPUs); a body in a file, a large one or any virus scan on the pool, so
    // it never holds up the loop's other connections.
    template <class F>
    awaitable<Verdict> Scan(F f, uint64_t bytes, bool in_memory, FeatureTap* tap);
    static constexpr uint64_t kLoopScanBytes = 64 * 1024;
};

// A scan that throws fails closed. `tap` learns which features reported.
template <class F>
Verdict RunScan(F& f, FeatureTap* tap) {
    try {
        return WithTap(tap, f);
    } catch (...) {
        Verdict v;
        v.result = KXSM_RESULT_FAILED;
        return v;
    }
}

template <class F>
awaitable<Verdict> ProxyServer::Impl::OnPool(F f, FeatureTap* tap) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Verdict)>(
        [this, f = std::move(f), tap](auto handler) mutable {
            auto ex = asio::get_associated_executor(handler);
            auto work = asio::make_work_guard(ex);
            asio::post(pool, [f = std::move(f), tap, handler = std::move(handler),
                              work = std::move(work)]() mutable {
                Verdict v = RunScan(f, tap);
                auto ex2 = work.get_executor();
                asio::post(ex2, [handler = std::move(handler), v = std::move(v)]() mutable {
                    handler(std::move(v));
                });
            });
        },
        asio::use_awaitable);
}

template <class F>
awaitable<Verdict> ProxyServer::Impl::Scan(F f, uint64_t bytes, bool in_memory, FeatureTap* tap) {
    if (in_memory && bytes <= kLoopScanBytes &&
        (features.load(std::memory_order_relaxed) & KXSM_FEATURE_VIRUS_SCAN) == 0) {
        co_return RunScan(f, tap);
    }
    co_return co_await OnPool(std::move(f), tap);
}

// Connections are spread over the loops in turn. Beyond the bound a
// client gets a short 503 and the connection closes: it never waits
// unanswered in the backlog.
awaitable<void> ProxyServer::Impl::AcceptLoop() {
    size_t next = 0;
    for (;;) {
        Loop& l = *loops[next++ % loops.size()];
        error_code ec;
        tcp::socket s = co_await acceptor->async_accept(l.io, Redirect(ec));
        if (stopping || !acceptor->is_open()) co_return;
        if (ec) {
            // Out of descriptors, say: try again shortly instead of spinning.
            accept_retry->expires_after(std::chrono::milliseconds(50));
            error_code wec;
            co_await accept_retry->async_wait(Redirect(wec));
            if (stopping) co_return;
            continue;
        }
        // Headers and bodies go out in separate writes: without this, the
        // second waits for the client's delayed acknowledgement.
        error_code ignored;
        s.set_option(tcp::no_delay(true), ignored);
        if (connections.load(std::memory_order_relaxed) >= options.max_connections) {
            Refuse(std::move(s));
            continue;
        }
        connections.fetch_add(1, std::memory_order_relaxed);
        asio::post(l.io, [this, &l, s = std::move(s)]() mutable { Start(l, std::move(s)); });
    }
}

// Without blocking: the answer fits the socket's send buffer, and what the
// client sent already is read first so closing does not reset the answer.
void ProxyServer::Impl::Refuse(tcp::socket s) {
    static const std::string kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nConnection: close\r\n"
        "Retry-After: 1\r\nContent-Length: 52\r\n\r\n"
        "kxproxy is serving as many connections as it may.\r\n";
    error_code ec;
    AccessEntry e;
    e.time = std::chrono::system_clock::now();
    e.started = Clock::now();
    if (const tcp::endpoint peer = s.remote_endpoint(ec); !ec) {
        e.client = peer.address().to_string();
        e.client_port = peer.port();
    }
    s.non_blocking(true, ec);
    std::array<char, 4096> sink;
    s.read_some(asio::buffer(sink), ec);
    s.write_some(asio::buffer(kBusy), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
    s.close(ec);
    e.status = 503;
    e.verdict = "refused";
    e.feature = "proxy";
    e.detail = "kxproxy is serving as many connections as it may.";
    access_log.Write(e, Clock::now());
}

void ProxyServer::Impl::BeginEntry(Connection& c) {
    c.entry.tap.Clear();
    AccessEntry& e = c.entry;
    e.time = std::chrono::system_clock::now();
    e.started = Clock::now();
    if (e.client.empty()) {  // the same for every request of the connection
        error_code ec;
        if (const tcp::endpoint peer = c.client.socket().remote_endpoint(ec); !ec) {
            e.client = peer.address().to_string();
            e.client_port = peer.port();
        }
    }
    e.method.clear();
    e.url.clear();
    e.status = 0;
    e.bytes = 0;
    e.verdict.clear();
    e.feature.clear();
    e.detail.clear();
    c.entry_open = true;
}

void ProxyServer::Impl::EndEntry(Connection& c) {
    if (!c.entry_open) return;
    c.entry_open = false;
    try {
        access_log.Write(c.entry, Clock::now());
    } catch (...) {
        // Out of memory for one line: the transaction is over all the same.
    }
}

void ProxyServer::Impl::NoteVerdict(Connection& c, const Verdict& v) {
    AccessEntry& e = c.entry;
    switch (v.result) {
        case KXSM_RESULT_PASS:
            if (e.verdict.empty()) e.verdict = "pass";
            return;
        case KXSM_RESULT_BLOCKED: e.verdict = "blocked"; break;
        case KXSM_RESULT_CLEANED: e.verdict = "cleaned"; break;
        case KXSM_RESULT_RESET: e.verdict = "reset"; break;
        default: e.verdict = "failed"; break;
    }
    const char* decider = e.tap.Decider();
    e.feature = decider != nullptr ? decider : "";
}

bool ProxyServer::Impl::ReachesSelf(const tcp::endpoint& endpoint) const {
    return ReachesProxy(endpoint.address(), endpoint.port(), listen_address, listen_port,
                        IsLocalAddress);
}

void ProxyServer::Impl::Start(Loop& l, tcp::socket s) {
    auto c = std::make_shared<Connection>(std::move(s), l);
    if (!l.guard) {  // stopping already
        c->Shut();
        connections.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    l.live.insert(c.get());
    asio::co_spawn(l.io, Watchdog(c), asio::detached);
    c->buffer.max_size(options.max_header + kReadAhead);
    asio::co_spawn(l.io, ServeRequests(*c, c->buffer), [this, c](std::exception_ptr) {
        c->Shut();
        c->loop.live.erase(c.get());
        connections.fetch_sub(1, std::memory_order_relaxed);
    });
}

awaitable<void> ProxyServer::Impl::Watchdog(std::shared_ptr<Connection> c) {
    while (!c->shut) {
        c->timer.expires_at(c->deadline);
        error_code ec;
        co_await c->timer.async_wait(Redirect(ec));
        if (c->shut) break;
        if (c->pending > 0 && Clock::now() >= c->deadline) {
            c->timed_out = true;
            c->deadline = Clock::time_point::max();
            c->CancelIo();
        }
    }
}

// Runs on the first loop (the signal handler).
void ProxyServer::Impl::Stop() {
    stopping = true;
    error_code ignored;
    acceptor->close(ignored);
    accept_retry->cancel();
    for (const std::unique_ptr<Loop>& l : loops) {
        Loop* lp = l.get();
        asio::post(lp->io, [lp] {
            for (Connection* c : lp->live) c->Shut();
            lp->guard.reset();
        });
    }
}

awaitable<bool> ProxyServer::Impl::SendMessage(Connection& c,
                                               http::response<http::string_body>& res,
                                               bool keep_alive) {
    res.version(11);
    StripHopByHop(res);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    error_code ec;
    c.entry.status = res.result_int();
    {
        Armed a(c, Idle());
        if (c.head_request) {
            // The answer to a HEAD has the page's header and no body.
            http::response_serializer<http::string_body> sr(res);
            co_await http::async_write_header(c.client, sr, Redirect(ec));
        } else {
            co_await http::async_write(c.client, res, Redirect(ec));
            if (!ec) c.entry.bytes += res.body().size();
        }
    }
    NoteTimeout(c, ec);
    co_return !ec && keep_alive;
}

awaitable<bool> ProxyServer::Impl::SendPage(Connection& c, http::status status,
                                            const std::string& title, const std::string& detail,
                                            bool keep_alive) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = page.Render(title, detail, c.entry.url);
    // Answered by the proxy before any scan: its own refusal.
    if (c.entry.verdict.empty()) {
        c.entry.verdict = "refused";
        c.entry.feature = "proxy";
    }
    c.entry.detail = detail;
    co_return co_await SendMessage(c, res, keep_alive);
}

// What a bare 403 from the module (a virus found, part of an infected
// download asked for) is explained with.
namespace {
std::string BareBlockDetail(const char* where) {
    return std::string("kxproxy blocked the ") + where +
           ": the virus scan found a threat in it, or in the file it is part of.";
}
}  // namespace

// Blocked or cleaned: the module's message goes to the client. Reset
// closes the connection. A failed scan is not passed: the client gets an
// error page, so content the module could not judge never goes through.
awaitable<bool> ProxyServer::Impl::ApplyVerdict(Connection& c, const Verdict& v, bool keep_alive,
                                                const char* where) {
    switch (v.result) {
        case KXSM_RESULT_BLOCKED:
        case KXSM_RESULT_CLEANED: {
            // The usual page goes out as the module wrote it: its head
            // rewritten, its body written from the message in place.
            if (OutgoingResponse out; ComposeResponse(v.message, keep_alive, out)) {
                if (v.result == KXSM_RESULT_BLOCKED && out.status == 403 && out.body.empty()) {
                    co_return co_await SendPage(c, http::status::forbidden, "403 Forbidden",
                                                BareBlockDetail(where), keep_alive);
                }
                error_code ec;
                c.entry.status = out.status;
                {
                    Armed a(c, Idle());
                    // The answer to a HEAD has the page's header and no body.
                    const std::array<asio::const_buffer, 2> parts{
                        asio::buffer(out.head),
                        asio::buffer(out.body.data(), c.head_request ? 0 : out.body.size())};
                    co_await asio::async_write(c.client, parts, Redirect(ec));
                    if (!ec && !c.head_request) c.entry.bytes += out.body.size();
                }
                NoteTimeout(c, ec);
                co_return !ec && keep_alive;
            }
            http::response<http::string_body> res;
            if (ParseMessage<false>(v.message, res)) {
                // A bare 403 (a virus found, part of an infected download
                // asked for) gets a page saying why, not a blank screen.
                if (v.result == KXSM_RESULT_BLOCKED && res.result() == http::status::forbidden &&
                    res.body().empty()) {
                    co_return co_await SendPage(c, http::status::forbidden, "403 Forbidden",
                                                BareBlockDetail(where), keep_alive);
                }
                co_return co_await SendMessage(c, res, keep_alive);
            }
            co_return co_await SendPage(c, http::status::forbidden, "403 Forbidden",
                                        std::string("The ") + where + " was blocked.", keep_alive);
        }
        case KXSM_RESULT_RESET:
            c.broken = true;
            co_return false;
        default:
            co_return co_await SendPage(c, http::status::bad_gateway, "502 Bad Gateway",
                                        std::string("The ") + where +
                                            " could not be scanned (status " +
                                            std::to_string(v.result) + "), so it was not passed on.",
                                        keep_alive);
    }
}

// Apart from ServeRequests: what lives across a co_await there is held by
// every idle plain connection.
awaitable<bool> ProxyServer::Impl::FirstTlsBytes(Connection& c, beast::flat_buffer& buffer) {
    // TLS may hold decrypted bytes the socket no longer shows: the first
    // bytes are read with the short timeout instead.
    error_code wec;
    size_t n = 0;
    {
        Armed a(c, KeepAlive());
        n = co_await c.client.async_read_some(
            buffer.prepare(std::min<size_t>(16 * 1024, buffer.max_size())), Redirect(wec));
    }
    NoteTimeout(c, wec);
    if (wec) co_return false;
    buffer.commit(n);
    co_return true;
}

awaitable<void> ProxyServer::Impl::RefuseNestedTunnel(Connection& c) {
    co_await CloseWith(c, http::status::bad_request, "400 Bad Request",
                       "A tunnel cannot be opened inside a tunnel.");
}

awaitable<void> ProxyServer::Impl::ServeRequests(Connection& c, beast::flat_buffer& buffer) {
    // Answers a request that ends the connection, then drains what the
    // client still sends.
    auto refuse = [&](http::status status, const std::string& title,
                      const std::string& detail) -> awaitable<void> {
        co_await CloseWith(c, status, title, detail);
    };
    while (!c.shut) {
        if (buffer.size() == 0 && !c.client.is_tls()) {
            // Idle between requests: no buffer held, and the short timeout.
            buffer.shrink_to_fit();
            error_code wec;
            {
                Armed a(c, KeepAlive());
                co_await c.client.socket().async_wait(tcp::socket::wait_read, Redirect(wec));
            }
            NoteTimeout(c, wec);
            if (wec) co_return;
        } else if (buffer.size() == 0 && !co_await FirstTlsBytes(c, buffer)) {
            co_return;
        }
        // Each request's line goes to the access log when it is answered
        // or the connection ends.
        BeginEntry(c);
        struct EntryEnd {
            Impl& m;
            Connection& c;
            ~EntryEnd() { m.EndEntry(c); }
        } entry_end{*this, c};
        http::request_parser<http::buffer_body> rp;
        c.head_request = false;
        rp.header_limit(options.max_header);
        // Only a body held for the module is bounded; that is known once
        // the module has seen the head.
        rp.body_limit(std::numeric_limits<uint64_t>::max());
        error_code ec;
        {
            Armed a(c, Idle());
            co_await http::async_read_header(c.client, buffer, rp, Redirect(ec));
        }
        NoteTimeout(c, ec);
        // What was read of the request line, also of a request refused.
        // Assigned, not replaced: the strings keep their room from the last request.
        const beast::string_view method = rp.get().method_string();
        const beast::string_view target = rp.get().target();
        c.entry.method.assign(method.data(), method.size());
        c.entry.url.assign(target.data(), target.size());
        if (ec == http::error::header_limit) {
            co_await refuse(http::status::request_header_fields_too_large,
                            "431 Request Header Fields Too Large",
                            "The request header is larger than " +
                                std::to_string(options.max_header) + " bytes.");
            co_return;
        }
        if (ec == http::error::end_of_stream || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
            ec == asio::error::bad_descriptor || ec == asio::ssl::error::stream_truncated) {
            // Gone before a request: nothing to log.
            if (c.entry.method.empty()) c.entry_open = false;
            co_return;
        }
        if (ec == beast::error::timeout) {
            co_await refuse(http::status::request_timeout, "408 Request Timeout",
                            "The request header did not arrive in time.");
            co_return;
        }
        if (ec) {
            co_await refuse(http::status::bad_request, "400 Bad Request",
                            "The request could not be read: " + ec.message() + ".");
            co_return;
        }
        if (const FramingFault f = CheckRequestFraming(rp); f.status != http::status::ok) {
            co_await refuse(f.status,
                            std::to_string(static_cast<unsigned>(f.status)) + " " +
                                std::string(http::obsolete_reason(f.status)),
                            f.why);
            co_return;
        }
        auto& req = rp.get();
        c.head_request = req.method() == http::verb::head;
        if (req.method() == http::verb::connect) {
            if (c.inside) {
                co_await RefuseNestedTunnel(c);
                co_return;
            }
            co_await Tunnel(c, buffer, req);
            co_return;
        }
        const bool expect_continue = beast::iequals(req[http::field::expect], "100-continue");
        if (expect_continue) {
            // Answered here, and only once the body is to be read: the
            // origin never sees the expectation.
            req.erase(http::field::expect);
        } else if (req.find(http::field::expect) != req.end()) {
            co_await refuse(http::status::expectation_failed, "417 Expectation Failed",
                            "Only the expectation 100-continue is supported.");
            co_return;
        }
        const bool keep_alive = req.keep_alive();
        if (!co_await Transact(c, rp, buffer, expect_continue, keep_alive) || !keep_alive) {
            co_return;
        }
    }
}

// After an answer that ends the connection before the request was read
// whole: the client may still be sending, and closing with its data unread
// resets the connection, which can drop the answer before the client reads
// it. So the sending side closes first and what still comes is read and
// dropped, bounded in time and bytes, until the client closes too.
awaitable<void> ProxyServer::Impl::Linger(Connection& c) {
    constexpr uint64_t kBytes = 8u << 20;
    error_code ec;
    // Over TLS the answer's end is told by close_notify when the
    // connection ends; a TCP half close would cut it off.
    if (!c.client.is_tls()) {
        c.client.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) co_return;
    }
    const Clock::duration limit = std::min<Clock::duration>(std::chrono::seconds(2), Idle());
    const auto until = Clock::now() + limit;
    std::vector<char> sink(16 * 1024);
    for (uint64_t dropped = 0; dropped < kBytes;) {
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) co_return;
        size_t n = 0;
        {
            Armed a(c, left);
            n = co_await c.client.async_read_some(asio::buffer(sink), Redirect(ec));
        }
        NoteTimeout(c, ec);
        if (ec) co_return;
        dropped += n;
    }
}

// A kept upstream connection is used again only while nothing is waiting
// on it: stray bytes or its end mean the origin is out of step or gone.
// One look without waiting and without switching the socket's mode. Over
// TLS 1.3 a close_notify is an encrypted record like any other, so a
// waiting record is taken as the origin's end too: a session ticket costs
// a resumed handshake, a close_notify taken for one a failed request.
// Records read off the socket with the last answer but not yet opened
// count as waiting.
static bool UpstreamStillClean(TlsStream& s, beast::flat_buffer& buffer) {
    if (buffer.size() != 0) return false;
    if (SSL* ssl = s.native()) {
        if (SSL_pending(ssl) > 0 || SSL_has_pending(ssl) == 1 ||
            BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0)
            return false;
    }
    char byte;
    ssize_t r;
    do {
        r = ::recv(s.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

awaitable<bool> ProxyServer::Impl::Connect(Connection& c, const std::string& name,
                                           const std::string& port, std::string& error,
                                           bool* to_self) {
    const std::string key = name + ":" + port;
    if (c.upstream && c.upstream_key == key) co_return true;
    c.CloseUpstream();
    if (c.shut) {
        error = "the proxy is stopping";
        co_return false;
    }
    tcp::resolver resolver(c.client.get_executor());
    error_code ec;
    tcp::resolver::results_type endpoints;
    {
        Armed a(c, Idle());
        endpoints = co_await resolver.async_resolve(name, port, Redirect(ec));
    }
    NoteTimeout(c, ec);
    if (ec || c.shut) {
        error = "cannot resolve " + name + ": " + (ec ? ec.message() : "stopping");
        co_return false;
    }
    if (to_self != nullptr) {
        // Any of them: the name is refused, not tried address by address.
        *to_self = false;
        for (const auto& entry : endpoints) {
            if (ReachesSelf(entry.endpoint())) {
                *to_self = true;
                error = key + " is this proxy";
                co_return false;
            }
        }
    }
    c.upstream.emplace(c.client.get_executor());
    {
        Armed a(c, Idle());
        co_await asio::async_connect(c.upstream->socket(), endpoints, Redirect(ec));
    }
    NoteTimeout(c, ec);
    if (ec) {
        c.CloseUpstream();
        error = "cannot connect to " + key + ": " + ec.message();
        co_return false;
    }
    c.upstream->socket().set_option(tcp::no_delay(true), ec);
    c.upstream_key = key;
    co_return true;
}

awaitable<bool> ProxyServer::Impl::SendBody(Connection& c, TlsStream& to,
                                            const SpoolBody& body) {
    error_code ec;
    if (body.InMemory()) {
        {
            Armed a(c, Idle());
            co_await asio::async_write(to, asio::buffer(body.Memory()), Redirect(ec));
        }
        NoteTimeout(c, ec);
        co_return !ec;
    }
    std::string piece;
    for (uint64_t at = 0; at < body.Size(); at += piece.size()) {
        if (!body.Read(at, 256 * 1024, piece) || piece.empty()) co_return false;
        {
            Armed a(c, Idle());
            co_await asio::async_write(to, asio::buffer(piece), Redirect(ec));
        }
        NoteTimeout(c, ec);
        if (ec) co_return false;
    }
    co_return true;
}

awaitable<bool> ProxyServer::Impl::CloseWith(Connection& c, http::status status,
                                             const std::string& title, const std::string& detail) {
    co_await SendPage(c, status, title, detail, false);
    co_await Linger(c);
    co_return false;
}

awaitable<bool> ProxyServer::Impl::Continue(Connection& c) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    error_code ec;
    {
        Armed a(c, Idle());
        co_await asio::async_write(c.client, asio::buffer(kContinue), Redirect(ec));
    }
    NoteTimeout(c, ec);
    co_return !ec;
}

awaitable<bool> ProxyServer::Impl::BodyFault(Connection& c, error_code ec) {
    if (ec == http::error::body_limit) {
        co_return co_await CloseWith(c, http::status::payload_too_large, "413 Payload Too Large",
                                     "The request body is larger than " +
                                         std::to_string(options.max_body) + " bytes.");
    }
    if (ec == beast::error::timeout) {
        co_return co_await CloseWith(c, http::status::bad_request, "400 Bad Request",
                                     "The request body did not arrive in time.");
    }
    if (ec == http::error::buffer_overflow) {
        co_return co_await CloseWith(c, http::status::bad_request, "400 Bad Request",
                                     "A chunk size line or the trailers of the request body are "
                                     "longer than " +
                                         std::to_string(options.max_header + kReadAhead) +
                                         " bytes.");
    }
    if (ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor) {
        co_return false;
    }
    co_return co_await CloseWith(c, http::status::bad_request, "400 Bad Request",
                                 "The request body could not be read: " + ec.message() + ".");
}

awaitable<bool> ProxyServer::Impl::HoldBody(Connection& c,
                                            http::request_parser<http::buffer_body>& rp,
                                            beast::flat_buffer& buffer, SpoolBody& body) {
    // In pieces: the timeout is the idle time between them, not the whole
    // upload.
    Scratch piece(BufferFor(rp.content_length(), 64 * 1024));
    auto& into = rp.get().body();
    while (!rp.is_done()) {
        into.data = piece.data();
        into.size = piece.size();
        error_code ec;
        {
            Armed a(c, Idle());
            co_await http::async_read_some(c.client, buffer, rp, Redirect(ec));
        }
        NoteTimeout(c, ec);
        if (ec == http::error::need_buffer) ec = {};
        std::string spool_error;
        if (!body.Append(piece.data(), piece.size() - into.size, spool_error)) {
            co_return co_await CloseWith(c, http::status::service_unavailable,
                                         "503 Service Unavailable",
                                         "The request body could not be held for scanning: " +
                                             spool_error + ".");
        }
        if (ec) co_return co_await BodyFault(c, ec);
    }
    co_return true;
}

awaitable<size_t> ProxyServer::Impl::ReadPiece(Connection& c, Upload& in, error_code& ec) {
    ec = {};
    if (!in.chunked) {
        if (in.left == 0) co_return 0;
        const auto to = asio::buffer(in.piece.data(),
                                     static_cast<size_t>(std::min<uint64_t>(in.left, in.piece.size())));
        size_t n = 0;
        if (in.buffer.size() != 0) {  // read with the header
            n = asio::buffer_copy(to, in.buffer.data());
            in.buffer.consume(n);
        } else {
            {
                Armed a(c, Idle());
                n = co_await c.client.async_read_some(to, Redirect(ec));
            }
            NoteTimeout(c, ec);
            if (ec == asio::error::eof) ec = http::error::partial_message;
            if (ec) co_return 0;
        }
        in.left -= n;
        co_return n;
    }
    auto& into = in.parser.get().body();
    while (!in.parser.is_done()) {
        into.data = in.piece.data();
        into.size = in.piece.size();
        {
            Armed a(c, Idle());
            co_await http::async_read_some(c.client, in.buffer, in.parser, Redirect(ec));
        }
        NoteTimeout(c, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return 0;
        // A chunk's size line or the trailers alone carry no body bytes.
        if (const size_t n = in.piece.size() - into.size; n != 0) co_return n;
    }
    co_return 0;
}

awaitable<ProxyServer::Impl::Relayed> ProxyServer::Impl::RelayUpload(Connection& c,
                                                                   TlsStream& up, Upload& in,
                                                                   size_t n, bool& started) {
    for (;;) {
        if (n != 0) {
            started = true;
            if (!co_await StreamBytes(c, up, in.piece.data(), n, in.chunked)) {
                co_return Relayed::UpstreamFailed;
            }
        }
        error_code ec;
        n = co_await ReadPiece(c, in, ec);
        if (ec) {
            in.error = ec;
            co_return Relayed::ClientFailed;
        }
        if (n == 0) break;
    }
    started = true;
    if (!co_await StreamEnd(c, up, in.chunked)) co_return Relayed::UpstreamFailed;
    co_return Relayed::Whole;
}

awaitable<bool> ProxyServer::Impl::Transact(Connection& c,
                                            http::request_parser<http::buffer_body>& rp,
                                            beast::flat_buffer& buffer, bool expect_continue,
                                            bool keep_alive) {
    // While the body is unread, an answer ends the connection: the rest of
    // the body would be read as the next request.
    const bool body_follows = !rp.is_done();
    // The header as it came: a chunked body's trailers are added to the
    // parser's fields, and never reach the origin as header fields. Without
    // a body the parser is done with it.
    http::request_header<> req =
        body_follows ? rp.get().base() : std::move(rp.get().base());
    Target target;
    std::string url;
    const char* const default_port = c.inside ? "443" : "80";
    // A request that is not forwarded: its status and why.
    http::status refused = http::status::ok;
    std::string title;
    std::string refusal;
    if (c.inside) {
        // Inside a tunnel the origin is the tunnel's: origin-form targets,
        // or absolute https ones naming it, and no Host naming another
        // (that would reach a host the module never rated).
        std::string misdirected;
        target = c.inside->target;
        const beast::string_view asked = req.target();
        Target named;
        if (!asked.empty() && asked.front() == '/') {
            target.path = std::string(asked.substr(0, asked.find('#')));
        } else if (ParseAbsoluteHttps(asked, named)) {
            if (CanonicalHost(named.host) != target.host || named.port != target.port) {
                misdirected = named.Authority("443");
            }
            target.path = named.path;
        } else {
            refused = http::status::bad_request;
            title = "400 Bad Request";
            refusal = "Inside a tunnel this proxy takes paths (/path) or absolute URLs of the form "
                  "https://host[:port]/path naming the tunnel's host.";
        }
        if (refused == http::status::ok && misdirected.empty()) {
            if (auto h = req.find(http::field::host); h != req.end()) {
                Target named_host;
                if (!SplitHostPort(h->value(), "443", named_host) ||
                    CanonicalHost(named_host.host) != target.host ||
                    named_host.port != target.port) {
                    misdirected = std::string(h->value());
                }
            }
        }
        if (refused == http::status::ok) {
            url = "https://" + target.Authority("443") + target.path;
            c.entry.url = url;
            // The module reads the URL off the request line, as a proxy gets it.
            req.target(url);
        }
        if (!misdirected.empty()) {
            refused = http::status::misdirected_request;
            title = "421 Misdirected Request";
            refusal = "This tunnel leads to " + target.Authority("443") + "; the request names " +
                  misdirected + ".";
        }
    } else if (ParseAbsoluteHttp(req.target(), target)) {
        url = std::string(req.target());
    } else {
        refused = http::status::bad_request;
        title = "400 Bad Request";
        refusal = "This proxy takes absolute URLs of the form http://host[:port]/path, with a host "
              "name or address and no user name or password; https goes through CONNECT.";
    }
    if (refused != http::status::ok) {
        if (body_follows) co_return co_await CloseWith(c, refused, title, refusal);
        co_return co_await SendPage(c, refused, title, refusal, keep_alive);
    }
    Transaction t(module, host, features.load(std::memory_order_relaxed), url);
    if (auto ua = req.find(http::field::user_agent); ua != req.end()) {
        t.SetUserAgent({ua->value().data(), ua->value().size()});
    }
    // The origin is the one the URI names and the module rated, whatever
    // Host the client sent; the module sees the Host the origin will get.
    const std::string authority = target.Authority(default_port);
    req.set(http::field::host, authority);
    FeatureTap* const tap = &c.entry.tap;
    // Lambdas handed to co_await capture by reference only: g++ 12 destroys
    // a by-value capture of such a temporary twice.
    const std::string request_head = HeadText(req);
    Verdict v = co_await Scan(
        [&t, &request_head, &body_follows] { return t.ScanRequestHead(request_head, body_follows); },
        request_head.size(), true, tap);
    NoteVerdict(c, v);
    // The body is held for the module when it asks for it, or when it
    // rewrote the request (its message replaces the body, which is read and
    // dropped as before); any other body goes to the origin as it comes.
    const bool hold = body_follows && (v.result == KXSM_RESULT_CLEANED ||
                                       (v.result == KXSM_RESULT_PASS && t.RequestBodyNeeded()));
    const bool streamed = body_follows && !hold && v.result == KXSM_RESULT_PASS;
    if (body_follows && !hold && !streamed) {
        // Decided on the head: the body is never read, so no 100 Continue.
        if (v.result == KXSM_RESULT_RESET) {
            c.broken = true;
            co_return false;
        }
        co_await ApplyVerdict(c, v, false, "request");
        co_await Linger(c);
        co_return false;
    }
    SpoolBody body(spool_folder, options.spool_threshold);
    if (hold) {
        // Only a held body is bounded: it is kept until the module saw it.
        if (rp.content_length() && *rp.content_length() > options.max_body) {
            co_return co_await BodyFault(c, http::error::body_limit);
        }
        rp.body_limit(options.max_body);
        if (expect_continue && !co_await Continue(c)) co_return false;
        if (!co_await HoldBody(c, rp, buffer, body)) co_return false;
        if (v.result == KXSM_RESULT_PASS) {
            v = co_await Scan(
                [&t, &request_head, &body] { return t.ScanRequestBody(request_head, body); },
                request_head.size() + body.Size(), body.InMemory(), tap);
            NoteVerdict(c, v);
        }
    }
    if (v.result == KXSM_RESULT_CLEANED) {
        http::request<http::string_body> cleaned;
        if (!ParseMessage<true>(v.message, cleaned)) {
            v.result = KXSM_RESULT_FAILED;
        } else {
            req = std::move(cleaned.base());
            body.Replace(std::move(cleaned.body()));
            v.result = KXSM_RESULT_PASS;
        }
    }
    if (v.result != KXSM_RESULT_PASS) co_return co_await ApplyVerdict(c, v, keep_alive, "request");

    // A body passed on as it comes. Its first piece is read before the
    // origin is asked: a body that never comes costs no upstream connection
    // and gets its 400, since nothing of it went on.
    std::optional<Upload> upload;
    size_t first = 0;
    if (streamed) {
        if (expect_continue && !co_await Continue(c)) co_return false;
        const bool chunked = rp.chunked();
        upload.emplace(rp, buffer, chunked, rp.content_length().value_or(0),
                       chunked ? 64 * 1024 : BufferFor(rp.content_length(), 256 * 1024));
        error_code rec;
        first = co_await ReadPiece(c, *upload, rec);
        if (rec) co_return co_await BodyFault(c, rec);
    }

    http::request<http::empty_body> out{http::request_header<>(req)};
    StripHopByHop(out);
    out.erase(http::field::expect);
    out.target(target.path);
    out.version(11);
    out.set(http::field::host, authority);
    out.keep_alive(true);
    const http::verb method = req.method();
    if (streamed) {
        // Framed as it came: a known length, or chunks of what arrived.
        if (upload->chunked) {
            out.erase(http::field::content_length);
            out.chunked(true);
        } else {
            out.content_length(*rp.content_length());
        }
    } else if (body.Size() != 0 || method == http::verb::post || method == http::verb::put ||
               method == http::verb::patch) {
        // A held body goes framed by its length.
        out.content_length(body.Size());
    } else {
        out.erase(http::field::content_length);
    }

    std::optional<http::response_parser<http::buffer_body>> p;
    std::string error;
    // A kept connection may have been closed by the origin meanwhile. The
    // request goes again on a fresh one only when it is idempotent, no byte
    // of an answer came and no byte of a streamed body went: a POST never
    // reaches the origin twice, and a body read from the client is gone.
    const std::string key = target.host + ":" + target.port;
    const bool retry = Idempotent(req.method());
    bool body_started = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (c.upstream) {
            if (c.upstream_key != key || !UpstreamStillClean(*c.upstream, c.upstream_buffer))
                c.CloseUpstream();
        }
        const bool reused = c.upstream.has_value();
        bool handshaken = false;  // TLS to the origin began with this request
        if (c.inside) {
            // A tunnel's origin again: still never the proxy itself.
            bool to_self = false;
            if (!co_await Connect(c, target.host, target.port, error, &to_self)) break;
            if (!c.upstream->is_tls()) {
                if (!co_await UpstreamHandshake(c, error)) break;
                handshaken = true;
            }
        } else if (!co_await Connect(c, target.host, target.port, error)) {
            break;
        }
        TlsStream& up = *c.upstream;
        error_code wec;
        {
            Armed a(c, Idle());
            // The header alone: written whole, an empty chunked body would
            // end with it.
            http::request_serializer<http::empty_body> sr(out);
            co_await http::async_write_header(up, sr, Redirect(wec));
        }
        NoteTimeout(c, wec);
        if (!wec && streamed) {
            const Relayed r = co_await RelayUpload(c, up, *upload, first, body_started);
            if (r == Relayed::ClientFailed) {
                // The origin has part of a request, and the client sent no
                // whole one: only closing both tells them. A client that
                // is still there but framed its body wrongly is told why.
                c.CloseUpstream();
                const error_code& why = upload->error;
                if (why == beast::error::timeout || why == http::error::partial_message ||
                    why == asio::error::eof) {
                    co_return false;
                }
                co_return co_await BodyFault(c, why);
            }
            if (r == Relayed::UpstreamFailed) wec = asio::error::broken_pipe;
        } else if (!wec && body.Size() != 0 && !co_await SendBody(c, up, body)) {
            wec = asio::error::broken_pipe;
        }
        bool answered = false;  // a byte of an answer came
        if (wec) {
            error = "cannot send the request: " + wec.message();
        } else if (handshaken && !co_await AckFirstBytes(c, up, error)) {
            // `error` says why: nothing came
        } else {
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
                error_code rec;
                {
                    Armed a(c, Idle());
                    co_await http::async_read_header(up, c.upstream_buffer, *p, Redirect(rec));
                }
                NoteTimeout(c, rec);
                if (rec) {
                    answered = answered || c.upstream_buffer.size() != 0;
                    error = rec == http::error::header_limit
                                ? "the response header is larger than " +
                                      std::to_string(options.max_header) + " bytes"
                                : "no valid response: " + rec.message();
                    break;
                }
                answered = true;
                const unsigned status = p->get().result_int();
                if (status < 100 || status >= 200 || status == 101) break;
            }
        }
        if (error.empty()) break;
        c.CloseUpstream();
        if (!(reused && retry && !answered && !body_started) || c.shut) break;
    }
    if (!error.empty()) {
        c.CloseUpstream();
        const std::string detail = "kxproxy could not get a response from " + target.host + ":" +
                                   target.port + ": " + error + ".";
        // A streamed body may still be coming: the connection ends.
        if (streamed) {
            co_return co_await CloseWith(c, http::status::bad_gateway, "502 Bad Gateway", detail);
        }
        co_return co_await SendPage(c, http::status::bad_gateway, "502 Bad Gateway", detail,
                                    keep_alive);
    }
    if (c.upstream_address.empty()) c.upstream_address = PeerAddressBytes(*c.upstream);
    if (!c.upstream_address.empty()) {
        t.SetServerAddress(reinterpret_cast<const uint8_t*>(c.upstream_address.data()),
                           c.upstream_address.size());
    }
    auto& res = p->get();
    if (res.result_int() == 101) {
        c.CloseUpstream();
        co_return co_await SendPage(c, http::status::bad_gateway, "502 Bad Gateway",
                                    "The origin switched protocols, which this proxy does not relay.",
                                    false);
    }
    const unsigned status = res.result_int();
    const bool has_body = req.method() != http::verb::head && status != 204 && status != 304 &&
                          !(p->content_length() && *p->content_length() == 0);
    const auto response_header = KeepHeader(*p);
    const std::string head = HeadText(res.base());
    // A small body that came with the header is scanned in the same pass:
    // one hand-off to the scan threads instead of two.
    const auto length = p->content_length();
    const bool here = has_body && length && *length <= options.spool_threshold &&
                      *length <= options.max_body &&
                      *length <= c.upstream_buffer.size();
    // Copied only once the module says it wants the body.
    const char* const early_data = static_cast<const char*>(c.upstream_buffer.data().data());
    const size_t early_size = here ? static_cast<size_t>(*length) : 0;
    std::string early;
    bool scanned_whole = false;
    Verdict rv = co_await Scan(
        [&t, &head, has_body, here, early_data, early_size, &early, &scanned_whole] {
            Verdict verdict = t.ScanResponseHead(head, has_body);
            if (verdict.result == KXSM_RESULT_PASS && here && t.ResponseBodyNeeded()) {
                scanned_whole = true;
                early.assign(early_data, early_size);
                verdict = t.ScanResponseBody(head, early);
            }
            return verdict;
        },
        head.size() + early_size, true, tap);
    NoteVerdict(c, rv);
    if (rv.result != KXSM_RESULT_PASS) {
        c.CloseUpstream();  // the body is not read
        co_return co_await ApplyVerdict(c, rv, keep_alive, "response");
    }
    if (!(has_body && t.ResponseBodyNeeded())) {
        // The module takes no body past the scan limit: it goes on unscanned.
        if (has_body && options.scan_limit != 0 && length && *length > options.scan_limit &&
            status == 200) {
            NotScanned(url, *length);
        }
        co_return co_await Relay(c, *p, has_body, keep_alive);
    }

    // The module wants the body: it is held (bounded) and scanned whole.
    SpoolBody held(spool_folder, options.spool_threshold);
    bool upstream_reusable = false;
    if (scanned_whole) {
        c.upstream_buffer.consume(static_cast<size_t>(*length));
        // Bytes past the response's end: the origin is out of step.
        upstream_reusable = p->keep_alive() && c.upstream_buffer.size() == 0;
        held.Replace(std::move(early));
        // Scanned in the same pass, but past the limit the module skips it.
        if (options.scan_limit != 0 && *length > options.scan_limit && status == 200 &&
            rv.result == KXSM_RESULT_PASS) {
            NotScanned(url, *length);
        }
    } else {
        // Reset mode: the body goes to the client as it comes, all but its
        // last part, which waits for the verdict; a reset breaks the
        // connection off, so the client never has the whole body.
        const bool reset_mode = (t.ResponseFlags() & KXSM_CB_RESET_MODE) != 0;
        // Past the scan limit the body is not scanned: it goes on as it
        // comes, and the log says so.
        const uint64_t hold_limit = options.scan_limit != 0
                                        ? std::min(options.scan_limit, options.max_body)
                                        : options.max_body;
        const bool chunked_out = !length;
        bool streaming = false;
        bool unscanned = false;
        std::string tail;  // reset mode: the held-back end
        const http::response_header<> out_head(res.base());
        auto stream_error = [&c]() -> bool {
            c.CloseUpstream();
            c.broken = true;
            return false;
        };
        auto refuse_too_large = [&]() -> awaitable<bool> {
            c.CloseUpstream();
            co_return co_await SendPage(c, http::status::bad_gateway, "502 Bad Gateway",
                                        "The response is larger than " +
                                            std::to_string(options.max_body) +
                                            " bytes and cannot be scanned whole, so it was not "
                                            "passed on.",
                                        keep_alive);
        };
        // A length past the limit is known from the header: nothing of it
        // is held, it goes on at once (or is refused at once when nothing
        // may pass unscanned).
        if (length && *length > hold_limit) {
            if (options.scan_limit == 0) co_return co_await refuse_too_large();
            unscanned = true;
            NotScanned(url, *length);
        }
        if (reset_mode || unscanned) {
            if (!co_await StreamHead(c, out_head, length, keep_alive)) co_return stream_error();
            streaming = true;
        }
        std::optional<Scratch> chunk(std::in_place, BufferFor(p->content_length(), 64 * 1024));
        c.upstream_buffer.reserve(64 * 1024);
        TlsStream& up = *c.upstream;
        while (!p->is_done()) {
            res.body().data = chunk->data();
            res.body().size = chunk->size();
            error_code rec;
            {
                Armed a(c, Idle());
                co_await http::async_read_some(up, c.upstream_buffer, *p, Redirect(rec));
            }
            NoteTimeout(c, rec);
            if (rec && rec != http::error::need_buffer) {
                if (streaming) co_return stream_error();  // only closing tells the client
                c.CloseUpstream();
                co_return co_await SendPage(c, http::status::bad_gateway, "502 Bad Gateway",
                                            "The response body from " + target.host +
                                                " could not be read: " + rec.message() + ".",
                                            keep_alive);
            }
            const size_t got = chunk->size() - res.body().size;
            if (unscanned) {
                if (!co_await StreamBytes(c, chunk->data(), got, chunked_out)) co_return stream_error();
                continue;
            }
            std::string spool_error;
            if (!held.Append(chunk->data(), got, spool_error)) {
                if (streaming) co_return stream_error();
                c.CloseUpstream();
                co_return co_await SendPage(c, http::status::bad_gateway, "502 Bad Gateway",
                                            "The response could not be held for scanning: " +
                                                spool_error + ".",
                                            keep_alive);
            }
            if (reset_mode) {
                constexpr size_t kHoldBack = 64 * 1024;
                tail.append(chunk->data(), got);
                if (tail.size() > kHoldBack) {
                    const size_t n = tail.size() - kHoldBack;
                    if (!co_await StreamBytes(c, tail.data(), n, chunked_out)) co_return stream_error();
                    tail.erase(0, n);
                }
            }
            if (held.Size() <= hold_limit) continue;
            if (options.scan_limit == 0) {
                // Nothing may pass unscanned: the body is refused.
                if (streaming) co_return stream_error();
                co_return co_await refuse_too_large();
            }
            unscanned = true;
            NotScanned(url, length ? *length : held.Size());
            if (streaming) {
                if (!co_await StreamBytes(c, tail.data(), tail.size(), chunked_out))
                    co_return stream_error();
                std::string().swap(tail);
            } else {
                if (!co_await StreamHead(c, out_head, length, keep_alive)) co_return stream_error();
                streaming = true;
                std::string piece;
                for (uint64_t at = 0; at < held.Size(); at += piece.size()) {
                    if (!held.Read(at, 256 * 1024, piece) || piece.empty()) co_return stream_error();
                    if (!co_await StreamBytes(c, piece.data(), piece.size(), chunked_out))
                        co_return stream_error();
                }
            }
            held.Replace({});
        }
        DropTrailers(res, response_header);
        // Bytes past the response's end: the origin is out of step.
        upstream_reusable = p->keep_alive() && !p->need_eof() && c.upstream_buffer.size() == 0;
        chunk.reset();
        if (unscanned) {
            if (!upstream_reusable) c.CloseUpstream();
            if (!co_await StreamEnd(c, chunked_out)) co_return false;
            co_return keep_alive;
        }
        rv = co_await Scan([&t, &head, &held] { return t.ScanResponseBody(head, held); },
                           head.size() + held.Size(), held.InMemory(), tap);
        NoteVerdict(c, rv);
        if (streaming) {
            if (!upstream_reusable) c.CloseUpstream();
            // The client has the header and most of the body: only the
            // rest, or breaking off, is left to say.
            if (rv.result != KXSM_RESULT_PASS) {
                std::cerr << "kxproxy: " << url << ": broken off (scan result " << rv.result
                          << ")" << std::endl;
                co_return stream_error();
            }
            if (!co_await StreamBytes(c, tail.data(), tail.size(), chunked_out) ||
                !co_await StreamEnd(c, chunked_out)) {
                co_return false;
            }
            co_return keep_alive;
        }
    }
    if (!upstream_reusable) c.CloseUpstream();
    if (rv.result != KXSM_RESULT_PASS) co_return co_await ApplyVerdict(c, rv, keep_alive, "response");
    error_code wec;
    if (held.InMemory()) {
        // Header and body in one write: one segment and one wake-up of the
        // client instead of two.
        http::response<http::span_body<const char>> whole{http::response_header<>(res.base())};
        StripHopByHop(whole);
        whole.version(11);
        whole.keep_alive(keep_alive);
        whole.body() = {held.Memory().data(), held.Memory().size()};
        whole.content_length(held.Size());
        c.entry.status = whole.result_int();
        {
            Armed a(c, Idle());
            co_await http::async_write(c.client, whole, Redirect(wec));
        }
        NoteTimeout(c, wec);
        if (!wec) c.entry.bytes += held.Size();
        co_return !wec && keep_alive;
    }
    http::response<http::empty_body> whole{http::response_header<>(res.base())};
    StripHopByHop(whole);
    whole.version(11);
    whole.keep_alive(keep_alive);
    whole.content_length(held.Size());
    c.entry.status = whole.result_int();
    {
        Armed a(c, Idle());
        co_await http::async_write(c.client, whole, Redirect(wec));
    }
    NoteTimeout(c, wec);
    if (wec || !co_await SendBody(c, c.client, held)) co_return false;
    c.entry.bytes += held.Size();
    co_return keep_alive;
}

awaitable<bool> ProxyServer::Impl::StreamHead(Connection& c, const http::response_header<>& base,
                                              const boost::optional<uint64_t>& length,
                                              bool keep_alive) {
    http::response<http::empty_body> head{base};
    StripHopByHop(head);
    head.version(11);
    head.keep_alive(keep_alive);
    if (length) {
        head.content_length(*length);
    } else {
        head.chunked(true);
    }
    http::serializer<false, http::empty_body> sr{head};
    error_code ec;
    c.entry.status = head.result_int();
    {
        Armed a(c, Idle());
        co_await http::async_write_header(c.client, sr, Redirect(ec));
    }
    NoteTimeout(c, ec);
    co_return !ec;
}

awaitable<bool> ProxyServer::Impl::StreamBytes(Connection& c, const char* data, size_t n,
                                               bool chunked) {
    const bool sent = co_await StreamBytes(c, c.client, data, n, chunked);
    if (sent) c.entry.bytes += n;
    co_return sent;
}

awaitable<bool> ProxyServer::Impl::StreamBytes(Connection& c, TlsStream& to, const char* data,
                                               size_t n, bool chunked) {
    if (n == 0) co_return true;
    error_code ec;
    {
        Armed a(c, Idle());
        if (chunked) {
            char size_line[32];
            const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
            const std::array<asio::const_buffer, 3> parts{
                asio::buffer(size_line, static_cast<size_t>(len)), asio::buffer(data, n),
                asio::buffer("\r\n", 2)};
            co_await asio::async_write(to, parts, Redirect(ec));
        } else {
            co_await asio::async_write(to, asio::buffer(data, n), Redirect(ec));
        }
    }
    NoteTimeout(c, ec);
    co_return !ec;
}

awaitable<bool> ProxyServer::Impl::StreamEnd(Connection& c, bool chunked) {
    co_return co_await StreamEnd(c, c.client, chunked);
}

awaitable<bool> ProxyServer::Impl::StreamEnd(Connection& c, TlsStream& to, bool chunked) {
    if (!chunked) co_return true;
    error_code ec;
    {
        Armed a(c, Idle());
        co_await asio::async_write(to, asio::buffer("0\r\n\r\n", 5), Redirect(ec));
    }
    NoteTimeout(c, ec);
    co_return !ec;
}

// The body goes on as it arrives: each read passes on what came, however
// little, so a slow origin's bytes reach the client without delay.
awaitable<bool> ProxyServer::Impl::Relay(Connection& c, http::response_parser<http::buffer_body>& p,
                                         bool has_body, bool keep_alive) {
    auto& res = p.get();
    const bool sized = p.content_length().has_value();
    StripHopByHop(res);
    res.version(11);
    // Chunked and close-delimited bodies go to the client chunked.
    if (has_body && !sized) res.chunked(true);
    res.keep_alive(keep_alive);
    http::serializer<false, http::buffer_body> sr{res};
    TlsStream& up = *c.upstream;
    Scratch chunk(has_body ? BufferFor(p.content_length(), sized ? 256 * 1024 : 64 * 1024) : 0);
    error_code hec;
    c.entry.status = res.result_int();
    {
        Armed a(c, Idle());
        co_await http::async_write_header(c.client, sr, Redirect(hec));
    }
    NoteTimeout(c, hec);
    if (hec) {
        c.CloseUpstream();
        co_return false;
    }
    if (has_body && sized) {
        // A body of known length goes through as it is, in large reads,
        // without the parser: the length alone frames it.
        uint64_t left = *p.content_length();
        const size_t buffered = static_cast<size_t>(std::min<uint64_t>(left, c.upstream_buffer.size()));
        error_code ec;
        if (buffered != 0) {
            {
                Armed a(c, Idle());
                co_await asio::async_write(
                    c.client, asio::buffer(c.upstream_buffer.data(), buffered), Redirect(ec));
            }
            NoteTimeout(c, ec);
            if (ec) {
                c.CloseUpstream();
                c.broken = true;
                co_return false;
            }
            c.entry.bytes += buffered;
            c.upstream_buffer.consume(buffered);
            left -= buffered;
        }
        while (left != 0) {
            size_t n = 0;
            {
                Armed a(c, Idle());
                n = co_await up.async_read_some(
                    asio::buffer(chunk.data(), static_cast<size_t>(std::min<uint64_t>(left, chunk.size()))),
                    Redirect(ec));
            }
            NoteTimeout(c, ec);
            if (ec) {  // short of its length: only closing tells the client
                c.CloseUpstream();
                c.broken = true;
                co_return false;
            }
            {
                Armed a(c, Idle());
                co_await asio::async_write(c.client, asio::buffer(chunk.data(), n), Redirect(ec));
            }
            NoteTimeout(c, ec);
            if (ec) {
                c.CloseUpstream();
                c.broken = true;
                co_return false;
            }
            c.entry.bytes += n;
            left -= n;
        }
        // More than the length said, or no keep-alive: not used again.
        if (!p.keep_alive() || c.upstream_buffer.size() != 0) {
            c.CloseUpstream();
        } else {
            c.upstream_buffer.shrink_to_fit();
        }
        co_return true;
    }
    // Other bodies through the parser, with room for large reads.
    if (has_body) c.upstream_buffer.reserve(64 * 1024);
    do {
        if (!p.is_done()) {
            res.body().data = chunk.data();
            res.body().size = chunk.size();
            error_code rec;
            {
                Armed a(c, Idle());
                co_await http::async_read_some(up, c.upstream_buffer, p, Redirect(rec));
            }
            NoteTimeout(c, rec);
            if (rec && rec != http::error::need_buffer) {
                // The client has the header already: only closing tells it.
                c.CloseUpstream();
                c.broken = true;
                co_return false;
            }
            res.body().size = chunk.size() - res.body().size;
            res.body().data = chunk.data();
            res.body().more = !p.is_done();
            if (res.body().size == 0 && res.body().more) continue;
        } else {
            res.body().data = nullptr;
            res.body().size = 0;
            res.body().more = false;
        }
        error_code wec;
        const size_t piece = res.body().size;
        {
            Armed a(c, Idle());
            co_await http::async_write(c.client, sr, Redirect(wec));
        }
        NoteTimeout(c, wec);
        if (wec && wec != http::error::need_buffer) {
            c.CloseUpstream();
            c.broken = true;
            co_return false;
        }
        c.entry.bytes += piece;
    } while (!p.is_done() || !sr.is_done());
    // Bytes past the response's end (a body on a 204, more than the
    // Content-Length): that connection is out of step and not used again.
    const bool upstream_reusable =
        p.keep_alive() && !p.need_eof() && c.upstream_buffer.size() == 0;
    if (!upstream_reusable) {
        c.CloseUpstream();
    } else {
        c.upstream_buffer.shrink_to_fit();
    }
    co_return true;
}

// Copies one direction of a tunnel until end of stream or an error.
awaitable<void> ProxyServer::Impl::Pipe(Connection& c, TlsStream& from, TlsStream& to,
                                        bool& clean) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
        error_code ec;
        size_t n = 0;
        {
            Armed a(c, Idle());
            n = co_await from.async_read_some(asio::buffer(buf), Redirect(ec));
        }
        NoteTimeout(c, ec);
        if (ec) {
            // End of stream goes on as a half close; anything else ends both.
            error_code ignored;
            to.socket().shutdown(tcp::socket::shutdown_send, ignored);
            clean = ec == asio::error::eof;
            co_return;
        }
        {
            Armed a(c, Idle());
            co_await asio::async_write(to, asio::buffer(buf.data(), n), Redirect(ec));
        }
        NoteTimeout(c, ec);
        if (ec) {
            clean = false;
            co_return;
        }
        if (&to == &c.client) c.entry.bytes += n;
    }
}

awaitable<void> ProxyServer::Impl::RefuseTunnel(Connection& c, http::status status,
                                                const std::string& title,
                                                const std::string& detail) {
    co_await SendPage(c, status, title, detail, false);
    co_await Linger(c);
}

bool ProxyServer::Impl::Intercepted(const Target& target) const {
    if (!options.tls.intercept || !tls.server) return false;
    const std::string name = CanonicalHost(target.host);
    for (const std::string& entry : bypass) {
        if (CoveredBy(name, entry)) return false;
    }
    return true;
}

awaitable<void> ProxyServer::Impl::Intercept(Connection& c, beast::flat_buffer& client_buffer,
                                             const Target& target) {
    c.inside = std::make_unique<Inside>();
    Inside& in = *c.inside;
    in.target = target;
    in.target.host = CanonicalHost(target.host);
    in.hello.connect_host = in.target.host;
    error_code ec;
    asio::ip::make_address(in.target.host, ec);
    in.hello.connect_is_ip = !ec;
    ec = {};
    c.client.StartTls(*tls.server);
    AttachHello(c.client.native(), &in.hello);
    {
        Armed a(c, Idle());
        if (client_buffer.size() != 0) {  // the hello came with the CONNECT
            co_await c.client.tls().async_handshake(asio::ssl::stream_base::server,
                                                    client_buffer.data(), Redirect(ec));
        } else {
            co_await c.client.tls().async_handshake(asio::ssl::stream_base::server, Redirect(ec));
        }
    }
    NoteTimeout(c, ec);
    AttachHello(c.client.native(), nullptr);
    client_buffer.clear();
    if (ec) {
        // The CONNECT's line says why nothing came through.
        c.entry.verdict = "refused";
        c.entry.feature = "proxy";
        c.entry.detail = "TLS from the client failed: " +
                         (!in.hello.refused.empty() ? in.hello.refused
                          : ec == beast::error::timeout
                              ? std::string("no handshake in time")
                              : TlsFailure(nullptr, in.target.host, ec));
        if (!c.shut) c.CloseUpstream();
        co_return;
    }
    in.open = true;
    EndEntry(c);
    co_await ServeRequests(c, client_buffer);
    // The connection ends with the tunnel. The origin's TLS ends with
    // close_notify too, and its session is kept.
    if (c.shut) co_return;
    c.CloseUpstream();
    if (c.broken) {
        // No close_notify: what the client has is not the whole.
        error_code ignored;
        c.client.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
        error_code sec;
        Armed a(c, std::min<Clock::duration>(std::chrono::seconds(2), Idle()));
        co_await c.client.tls().async_shutdown(Redirect(sec));
    }
}

awaitable<bool> ProxyServer::Impl::UpstreamHandshake(Connection& c, std::string& error) {
    TlsStream& up = *c.upstream;
    Inside& in = *c.inside;
    const Target& target = in.target;
    // The origin must prove the name the client's certificate was made for:
    // in a tunnel to an address that is the name the client asked TLS for.
    std::string name = in.hello.leaf_host.empty() ? target.host : in.hello.leaf_host;
    bool is_ip = in.hello.connect_is_ip;
    if (name != target.host) {
        error_code bad;
        asio::ip::make_address(name, bad);
        is_ip = !bad;
    }
    up.StartTls(*tls.client);
    if (!PrepareUpstream(up.native(), name, is_ip)) {
        error = "cannot set up TLS to " + name;
        co_return false;
    }
    // A resumed session is not verified again: it is only offered for the
    // name it was verified for.
    in.session_key = name + " " + c.upstream_key;
    if (SSL_SESSION* kept = c.loop.sessions.Find(in.session_key)) SSL_set_session(up.native(), kept);
    error_code ec;
    {
        Armed a(c, Idle());
        co_await up.tls().async_handshake(asio::ssl::stream_base::client, Redirect(ec));
    }
    NoteTimeout(c, ec);
    if (ec) {
        error = ec == beast::error::timeout ? "the TLS handshake did not end in time"
                                            : TlsFailure(up.native(), name, ec);
        co_return false;
    }
    co_return true;
}

// A TLS 1.3 origin sends its session tickets after reading our Finished,
// when the request is already on its way. An origin with Nagle's
// algorithm on then holds its answer until the tickets are acknowledged,
// and our kernel, seeing a request-answer exchange, delays that ACK by up
// to 40 ms. So once the tickets (or the answer) are here, the ACK goes at
// once; TCP_QUICKACK is no lasting mode, so later exchanges are as usual.
awaitable<bool> ProxyServer::Impl::AckFirstBytes(Connection& c, TlsStream& up,
                                                std::string& error) {
#ifdef TCP_QUICKACK
    error_code ec;
    {
        Armed a(c, Idle());
        co_await up.socket().async_wait(tcp::socket::wait_read, Redirect(ec));
    }
    NoteTimeout(c, ec);
    if (ec) {
        error = "no valid response: " + ec.message();
        co_return false;
    }
    const int on = 1;
    // Best effort: without it the answer is only later.
    (void)::setsockopt(up.socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)c, (void)up, (void)error;
#endif
    co_return true;
}

// The answer that opens a tunnel; the module rates it as the tunnel's
// response before it is sent.
const std::string kTunnelOpened = "HTTP/1.1 200 Connection Established\r\n\r\n";

awaitable<void> ProxyServer::Impl::Tunnel(Connection& c, beast::flat_buffer& client_buffer,
                                          const http::request_header<>& req) {
    Target target;
    if (!SplitHostPort(req.target(), "443", target)) {
        co_await RefuseTunnel(c, http::status::bad_request, "400 Bad Request",
                              "CONNECT takes host:port.");
        co_return;
    }
    const auto port = static_cast<uint16_t>(std::stoul(target.port));
    const auto& allowed = options.tunnel_ports;
    if (std::find(allowed.begin(), allowed.end(), port) == allowed.end()) {
        // Built before the co_await: g++ 12 destroys a temporary of a
        // conditional expression in a co_await's arguments twice.
        std::string why = "kxproxy opens no tunnels.";
        if (!allowed.empty()) {
            std::string ports;
            for (uint16_t p : allowed) {
                if (!ports.empty()) ports += ", ";
                ports += std::to_string(p);
            }
            why = "kxproxy opens tunnels only to port " + ports + "; port " + target.port +
                  " is not one of them.";
        }
        co_await RefuseTunnel(c, http::status::forbidden, "403 Forbidden", why);
        co_return;
    }
    // Rated as the https URL the tunnel leads to, before anything is
    // resolved or connected: a blocked host is never contacted.
    const std::string where = target.Authority("");
    {
        Transaction t(module, host, features.load(std::memory_order_relaxed),
                      "https://" + target.Authority("443") + "/");
        if (auto ua = req.find(http::field::user_agent); ua != req.end()) {
            t.SetUserAgent({ua->value().data(), ua->value().size()});
        }
        http::request_header<> rated(req);
        rated.set(http::field::host, where);
        const std::string head = HeadText(rated);
        // The answer the tunnel gets goes through the response pre-pass too:
        // there a rating left to the asynchronous thread is applied, which a
        // tunnel would otherwise never wait for.
        const Verdict v = co_await Scan(
            [&t, &head] {
                Verdict verdict = t.ScanRequestHead(head, false);
                if (verdict.result == KXSM_RESULT_PASS || verdict.result == KXSM_RESULT_CLEANED) {
                    Verdict answer = t.ScanResponseHead(kTunnelOpened, false);
                    if (answer.result != KXSM_RESULT_PASS) verdict = std::move(answer);
                }
                return verdict;
            },
            head.size(), true, &c.entry.tap);
        NoteVerdict(c, v);
        if (v.result == KXSM_RESULT_RESET) co_return;
        if (v.result == KXSM_RESULT_BLOCKED) {
            // The module's page, as a refusal: a 200 would open the tunnel.
            http::response<http::string_body> page_res;
            if (ParseMessage<false>(v.message, page_res) && !page_res.body().empty()) {
                http::response<http::string_body> res{http::status::forbidden, 11};
                const auto type = page_res.find(http::field::content_type);
                res.set(http::field::content_type,
                        type != page_res.end() ? type->value() : beast::string_view("text/html"));
                res.set(http::field::cache_control, "no-store");
                res.body() = std::move(page_res.body());
                co_await SendMessage(c, res, false);
                co_await Linger(c);
                co_return;
            }
            co_await RefuseTunnel(c, http::status::forbidden, "403 Forbidden",
                                  "kxproxy blocked the tunnel to " + where + ".");
            co_return;
        }
        // A rewritten CONNECT head has nothing to rewrite in a tunnel: it
        // opens as asked.
        if (v.result != KXSM_RESULT_PASS && v.result != KXSM_RESULT_CLEANED) {
            co_await RefuseTunnel(c, http::status::bad_gateway, "502 Bad Gateway",
                                  "The tunnel to " + where + " could not be rated (status " +
                                      std::to_string(v.result) + "), so it was not opened.");
            co_return;
        }
    }
    std::string error;
    c.CloseUpstream();  // a tunnel never shares a kept connection
    bool to_self = false;
    if (!co_await Connect(c, target.host, target.port, error, &to_self)) {
        if (to_self) {
            co_await RefuseTunnel(c, http::status::forbidden, "403 Forbidden",
                                  "kxproxy does not open a tunnel to itself (" + where + ").");
        } else {
            co_await RefuseTunnel(c, http::status::bad_gateway, "502 Bad Gateway",
                                  "kxproxy could not open the tunnel: " + error + ".");
        }
        co_return;
    }
    error_code ec;
    {
        Armed a(c, Idle());
        co_await asio::async_write(c.client, asio::buffer(kTunnelOpened), Redirect(ec));
    }
    if (ec) co_return;
    c.entry.status = 200;
    if (Intercepted(target)) {
        co_await Intercept(c, client_buffer, target);
        co_return;
    }
    TlsStream& up = *c.upstream;
    if (client_buffer.size() != 0) {  // sent before the answer came
        {
            Armed a(c, Idle());
            co_await asio::async_write(up, client_buffer.data(), Redirect(ec));
        }
        if (ec) co_return;
        client_buffer.clear();
    }
    // Both directions run on the connection's loop until both have ended;
    // one that fails ends the other.
    int remaining = 2;
    asio::steady_timer both_done(c.client.get_executor(), Clock::time_point::max());
    auto finish = [&](bool clean) {
        if (!clean) {
            error_code ignored;
            c.client.socket().close(ignored);
            if (c.upstream) c.upstream->socket().close(ignored);
        }
        if (--remaining == 0) both_done.cancel();
    };
    bool clean_up = false, clean_down = false;
    auto ex = c.client.get_executor();
    asio::co_spawn(ex, Pipe(c, c.client, up, clean_up),
                   [&](std::exception_ptr) { finish(clean_up); });
    asio::co_spawn(ex, Pipe(c, up, c.client, clean_down),
                   [&](std::exception_ptr) { finish(clean_down); });
    while (remaining > 0) {
        error_code wec;
        co_await both_done.async_wait(Redirect(wec));
    }
}

ProxyServer::ProxyServer(const ProxyOptions& options, const KxHost::ModuleSession& module,
                         KxHost::HostServices& host, uint32_t features, const CertAuthority* ca)
    : impl_(std::make_unique<Impl>(options, module, host, features)) {
    impl_->ca = ca;
    for (const std::string& entry : options.tls.bypass) {
        std::string name = entry;
        if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
            name = name.substr(1, name.size() - 2);
        }
        name = CanonicalHost(name);
        if (!name.empty()) impl_->bypass.push_back(std::move(name));
    }
}

ProxyServer::~ProxyServer() = default;

bool ProxyServer::Bind(std::string& error) {
    Impl& m = *impl_;
    error_code ec;
    const auto address = asio::ip::make_address(m.options.listen, ec);
    if (ec) {
        error = "not an IP address: " + m.options.listen;
        return false;
    }
    // Each client connection takes a descriptor, and one more while it
    // talks to an origin: the soft limit goes up to the hard one, and a
    // bound the descriptors cannot hold is refused now, not found short
    // under load. The default bound shrinks to fit instead.
    struct rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        if (lim.rlim_cur < lim.rlim_max) {
            const rlim_t before = lim.rlim_cur;
            lim.rlim_cur = lim.rlim_max;
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0) lim.rlim_cur = before;
        }
        const unsigned loops = std::max(1u, m.options.io_threads == 0 ? UsableCpus()
                                                                      : m.options.io_threads);
        const uint64_t reserve = 64 + 3 * static_cast<uint64_t>(loops);
        const uint64_t fit = lim.rlim_cur > reserve ? (lim.rlim_cur - reserve) : 0;
        if (m.options.max_connections > fit) {
            if (m.options.max_connections_given || fit == 0) {
                error = "cannot hold " + std::to_string(m.options.max_connections) +
                        " client connections with " + std::to_string(lim.rlim_cur) +
                        " file descriptors (raise ulimit -n or lower --max-connections)";
                return false;
            }
            m.options.max_connections = static_cast<size_t>(fit);
        }
    }
    if (m.options.tls.intercept) {
        if (m.ca == nullptr) {
            error = "[tls] intercept is on, but no CA is loaded (set [tls] ca to a folder made "
                    "by kxproxy --make-ca)";
            return false;
        }
        if (!MakeTlsContexts(*m.ca, m.options.tls.upstream_ca, m.tls, error)) return false;
    }
    if (!m.SetUp(error)) return false;
    const tcp::endpoint endpoint(address, m.options.port);
    tcp::acceptor& a = *m.acceptor;
    if (!a.open(endpoint.protocol(), ec) && !a.set_option(tcp::acceptor::reuse_address(true), ec) &&
        !a.bind(endpoint, ec) && !a.listen(asio::socket_base::max_listen_connections, ec)) {
        const tcp::endpoint bound = a.local_endpoint(ec);
        m.listen_address = address;
        m.listen_port = ec ? m.options.port : bound.port();
        return m.access_log.Open(m.options.access_log, error, m.options.access_log_access);
    }
    error = "cannot listen on " + m.options.listen + ":" + std::to_string(m.options.port) + ": " +
            ec.message();
    return false;
}

uint16_t ProxyServer::BoundPort() const {
    if (!impl_->acceptor) return 0;
    error_code ec;
    const auto endpoint = impl_->acceptor->local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void ProxyServer::SetNotScannedLog(std::function<void(const std::string&, uint64_t)> log) {
    impl_->not_scanned = std::move(log);
}

size_t ProxyServer::MaxConnections() const { return impl_->options.max_connections; }

void ProxyServer::SetFeatures(uint32_t features) {
    impl_->features.store(features, std::memory_order_relaxed);
}

bool ProxyServer::ReopenLogs(std::string& error) { return impl_->access_log.Reopen(error); }

void ProxyServer::Run() {
    Impl& m = *impl_;
    for (const std::unique_ptr<Loop>& l : m.loops) l->guard.emplace(l->io.get_executor());
    m.signals->async_wait([&m](error_code ec, int) {
        if (!ec) m.Stop();
    });
    asio::co_spawn(m.loops[0]->io, m.AcceptLoop(), asio::detached);
    std::vector<std::thread> threads;
    for (size_t i = 1; i < m.loops.size(); ++i) {
        threads.emplace_back([l = m.loops[i].get()] { l->io.run(); });
    }
    m.loops[0]->io.run();
    for (std::thread& t : threads) t.join();
    m.pool.join();
}

}  // namespace KxProxy
