// A load client for https on loopback, for what wrk cannot do: TLS through
// a proxy's CONNECT tunnel. N connections on a few event-loop threads, each
// either TLS straight to the origin or CONNECT through the proxy and then
// TLS, with SNI and the certificate checked against a given CA file and
// host name (never unverified). Each connection GETs one path over and
// over (keep-alive), or, with --new-connection, once per connection, so
// every request pays a full handshake. Every answer must be 200 with a body
// of the given length. At the end one line:
//   KXBENCH requests=.. duration_us=.. rps=.. p50_us=.. p90_us=.. p99_us=..
//   max_us=.. connections=.. connect=.. tunnel=.. handshake=.. read=..
//   write=.. status=.. length=.. timeout=..
// Latency: from sending the request to the last body byte; with
// --new-connection from the start of the TCP connect (tunnel and handshake
// included). Exit 0 when requests were made and none failed, 1 otherwise,
// 2 on bad arguments.
#include <utility>  // before Asio 1.74, whose awaitable.hpp needs std::exchange

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

struct Options {
    std::string host;  // the TLS server name: SNI, certificate check, CONNECT target
    uint16_t port = 0;
    std::string proxy_ip;  // empty: direct
    uint16_t proxy_port = 0;
    std::string cafile;
    std::string path;
    uint64_t length = 0;
    unsigned connections = 16;
    unsigned threads = 2;
    unsigned duration_s = 5;
    unsigned warmup_s = 0;
    unsigned timeout_s = 10;
    bool new_connection = false;
};

// Latency counts in buckets of under 1% width: exact below 256 us, then
// 128 buckets per power of two. Fixed size, so memory does not grow with
// the run's length.
class Histogram {
public:
    static constexpr int kSub = 128;
    static constexpr int kShifts = 30;  // up to 2^37 us
    static constexpr size_t kSize = 256 + kShifts * kSub;

    void Add(uint64_t us) {
        us = std::min<uint64_t>(us, (uint64_t{1} << 37) - 1);
        ++counts_[Index(us)];
        ++total_;
        max_ = std::max(max_, us);
    }
    void Merge(const Histogram& o) {
        for (size_t i = 0; i < kSize; ++i) counts_[i] += o.counts_[i];
        total_ += o.total_;
        max_ = std::max(max_, o.max_);
    }
    uint64_t Total() const { return total_; }
    uint64_t Max() const { return max_; }
    // The middle of the bucket that holds the q-th fraction of the samples.
    uint64_t Percentile(double q) const {
        if (total_ == 0) return 0;
        const auto want = static_cast<uint64_t>(q * static_cast<double>(total_) + 0.5);
        uint64_t seen = 0;
        for (size_t i = 0; i < kSize; ++i) {
            seen += counts_[i];
            if (seen >= std::max<uint64_t>(want, 1)) return std::min(Middle(i), max_);
        }
        return max_;
    }

private:
    static size_t Index(uint64_t v) {
        if (v < 256) return static_cast<size_t>(v);
        const int shift = std::bit_width(v) - 8;  // v >> shift is in [128, 256)
        return 256 + static_cast<size_t>(shift - 1) * kSub + static_cast<size_t>((v >> shift) - 128);
    }
    static uint64_t Middle(size_t i) {
        if (i < 256) return i;
        const size_t shift = (i - 256) / kSub + 1;
        const uint64_t low = (128 + (i - 256) % kSub) << shift;
        return low + (uint64_t{1} << shift) / 2;
    }
    std::array<uint64_t, kSize> counts_{};
    uint64_t total_ = 0;
    uint64_t max_ = 0;
};

enum Error { kConnect, kTunnel, kHandshake, kRead, kWrite, kStatus, kLength, kTimeout, kErrors };
constexpr const char* kErrorNames[kErrors] = {"connect", "tunnel", "handshake", "read",
                                              "write",   "status", "length",    "timeout"};

// One connection's socket, for the thread's deadline sweep.
struct Slot {
    tcp::socket* socket = nullptr;
    Clock::time_point deadline = Clock::time_point::max();
    bool timed_out = false;
};

// Everything one event-loop thread owns; touched by that thread only until
// it has finished.
struct Loop {
    asio::io_context io{1};
    asio::ssl::context tls{asio::ssl::context::tls_client};
    std::vector<Slot> slots;
    Histogram latency;
    uint64_t requests = 0;
    uint64_t connections = 0;
    std::array<uint64_t, kErrors> errors{};
    bool stopping = false;
    // Requests done in [measure_from, measure_until) are counted.
    Clock::time_point measure_from, measure_until;
    std::string first_error;
};

bool IsIpLiteral(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Sets up the client TLS context: peer verification against the CA file,
// TLS 1.2 or later, ALPN http/1.1, no session reuse (each new connection is
// a full handshake).
bool SetUpTls(asio::ssl::context& ctx, const std::string& cafile, std::string& error) {
    error_code ec;
    ctx.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert, ec);
    if (!ec) ctx.load_verify_file(cafile, ec);
    if (ec) {
        error = "CA file " + cafile + ": " + ec.message();
        return false;
    }
    SSL_CTX* native = ctx.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    if (SSL_CTX_set_alpn_protos(native, kAlpn, sizeof kAlpn) != 0) {
        error = "cannot offer ALPN";
        return false;
    }
    return true;
}

// SNI and the name (or address) the certificate must carry.
bool NameTheServer(SSL* ssl, const std::string& host) {
    if (IsIpLiteral(host)) {
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    }
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

std::string Authority(const Options& o) {
    const bool v6 = o.host.find(':') != std::string::npos;
    return (v6 ? "[" + o.host + "]" : o.host) + ":" + std::to_string(o.port);
}

auto Redirect(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

class Client {
public:
    Client(const Options& o, tcp::endpoint target, Loop& loop, size_t slot)
        : o_(o), target_(target), loop_(loop), slot_(slot) {
        request_ = "GET " + o.path + " HTTP/1.1\r\nHost: " + Authority(o) +
                   "\r\nUser-Agent: tls_load\r\nAccept: */*\r\n" +
                   (o.new_connection ? "Connection: close\r\n" : "") + "\r\n";
        connect_ = "CONNECT " + Authority(o) + " HTTP/1.1\r\nHost: " + Authority(o) + "\r\n\r\n";
    }

    asio::awaitable<void> Run() {
        while (!loop_.stopping) {
            const bool ok = co_await OneConnection();
            // After a failure, a pause: a refusing server is not hammered.
            if (!ok && !loop_.stopping) {
                asio::steady_timer pause(loop_.io, std::chrono::milliseconds(20));
                error_code ec;
                co_await pause.async_wait(Redirect(ec));
            }
        }
    }

private:
    // False when the connection ended in an error.
    asio::awaitable<bool> OneConnection() {
        asio::ssl::stream<tcp::socket> tls(loop_.io, loop_.tls);
        Slot& slot = loop_.slots[slot_];
        slot.socket = &tls.next_layer();
        slot.timed_out = false;
        struct Unregister {
            Slot& s;
            ~Unregister() {
                s.socket = nullptr;
                s.deadline = Clock::time_point::max();
            }
        } unregister{slot};

        const Clock::time_point opened = Clock::now();
        error_code ec;
        Arm();
        co_await tls.next_layer().async_connect(target_, Redirect(ec));
        if (ec) co_return Fail(kConnect, ec);
        tls.next_layer().set_option(tcp::no_delay(true), ec);
        ++loop_.connections;

        if (!o_.proxy_ip.empty()) {
            Arm();
            co_await asio::async_write(tls.next_layer(), asio::buffer(connect_), Redirect(ec));
            if (ec) co_return Fail(kWrite, ec);
            // The tunnel's answer: a head alone; nothing may follow it before
            // the server's first TLS record, which waits for our hello.
            std::string head;
            Arm();
            const size_t n = co_await asio::async_read_until(
                tls.next_layer(), asio::dynamic_buffer(head, 16384), "\r\n\r\n", Redirect(ec));
            if (ec) co_return Fail(kTunnel, ec);
            if (n != head.size() || head.compare(0, 9, "HTTP/1.1 ") != 0 ||
                head.compare(9, 3, "200") != 0) {
                co_return Fail(kTunnel, {}, head.substr(0, head.find('\r')));
            }
        }

        if (!NameTheServer(tls.native_handle(), o_.host)) {
            co_return Fail(kHandshake, {}, "cannot set the server name " + o_.host);
        }
        Arm();
        co_await tls.async_handshake(asio::ssl::stream_base::client, Redirect(ec));
        if (ec) {
            const long verify = SSL_get_verify_result(tls.native_handle());
            co_return Fail(kHandshake, ec,
                           verify == X509_V_OK ? ec.message()
                                               : ec.message() + ": " + X509_verify_cert_error_string(verify));
        }

        beast::flat_buffer buffer;
        for (bool first = true; !loop_.stopping; first = false) {
            const Clock::time_point sent = Clock::now();
            Arm();
            co_await asio::async_write(tls, asio::buffer(request_), Redirect(ec));
            if (ec) co_return Fail(kWrite, ec);
            http::response_parser<http::string_body> parser;
            parser.body_limit(o_.length + 1);
            Arm();
            co_await http::async_read(tls, buffer, parser, Redirect(ec));
            if (ec == http::error::body_limit) co_return Fail(kLength, {}, "body over the length");
            if (ec) co_return Fail(kRead, ec);
            const auto& res = parser.get();
            if (res.result_int() != 200) {
                co_return Fail(kStatus, {}, "status " + std::to_string(res.result_int()));
            }
            if (res.body().size() != o_.length) {
                co_return Fail(kLength, {}, "body of " + std::to_string(res.body().size()) + " bytes");
            }
            const Clock::time_point done = Clock::now();
            if (done >= loop_.measure_from && done < loop_.measure_until) {
                ++loop_.requests;
                const auto from = o_.new_connection && first ? opened : sent;
                loop_.latency.Add(static_cast<uint64_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(done - from).count()));
            }
            if (o_.new_connection || !res.keep_alive()) break;
        }
        // No close_notify wait: the server closes (Connection: close) or the
        // run is over.
        tls.next_layer().close(ec);
        co_return true;
    }

    void Arm() {
        loop_.slots[slot_].deadline = Clock::now() + std::chrono::seconds(o_.timeout_s);
    }

    bool Fail(Error kind, error_code ec, const std::string& what = {}) {
        if (loop_.stopping) return false;  // cut off by the end of the run
        if (loop_.slots[slot_].timed_out) kind = kTimeout;
        // Warm-up failures count too: a wrong answer is wrong at any time.
        ++loop_.errors[kind];
        if (loop_.first_error.empty()) {
            loop_.first_error = std::string(kErrorNames[kind]) + ": " + (what.empty() ? ec.message() : what);
        }
        return false;
    }

    const Options& o_;
    tcp::endpoint target_;
    Loop& loop_;
    size_t slot_;
    std::string request_;
    std::string connect_;
};

// Closes the sockets of operations past their deadline, every 100 ms, until
// the run ends; then closes every socket so the connections finish.
asio::awaitable<void> Sweep(Loop& loop, Clock::time_point end) {
    asio::steady_timer timer(loop.io);
    error_code ec;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        timer.expires_after(std::min<Clock::duration>(std::chrono::milliseconds(100), end - now));
        co_await timer.async_wait(Redirect(ec));
        const auto swept = Clock::now();
        for (Slot& s : loop.slots) {
            if (s.socket && swept > s.deadline) {
                s.timed_out = true;
                s.deadline = Clock::time_point::max();
                s.socket->close(ec);
            }
        }
    }
    loop.stopping = true;
    for (Slot& s : loop.slots) {
        if (s.socket) s.socket->close(ec);
    }
}

bool ParseUnsigned(const char* text, uint64_t low, uint64_t high, uint64_t& out) {
    char* end = nullptr;
    if (!*text || *text == '-') return false;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (*end || v < low || v > high) return false;
    out = v;
    return true;
}

bool ParseHostPort(const std::string& text, std::string& host, uint16_t& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return false;
    }
    uint64_t p = 0;
    if (!ParseUnsigned(text.c_str() + colon + 1, 1, 65535, p)) return false;
    port = static_cast<uint16_t>(p);
    return true;
}

int Usage(const std::string& why) {
    std::cerr << "tls_load: " << why << "\n"
              << "usage: tls_load --connect HOST:PORT --cafile FILE --path PATH --length BYTES\n"
                 "                [--proxy 127.0.0.1:PORT] [--connections N] [--threads N]\n"
                 "                [--duration S] [--warmup S] [--timeout S] [--new-connection]\n"
                 "Loopback only: HOST must be a loopback address or a name for one, the proxy a\n"
                 "loopback address.\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::string connect, proxy;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--new-connection") {
            o.new_connection = true;
            continue;
        }
        if (i + 1 >= argc) return Usage(opt + " needs a value");
        const char* value = argv[++i];
        uint64_t n = 0;
        if (opt == "--connect") {
            connect = value;
        } else if (opt == "--proxy") {
            proxy = value;
        } else if (opt == "--cafile") {
            o.cafile = value;
        } else if (opt == "--path") {
            o.path = value;
        } else if (opt == "--length" && ParseUnsigned(value, 0, uint64_t{1} << 31, n)) {
            o.length = n;
        } else if (opt == "--connections" && ParseUnsigned(value, 1, 10000, n)) {
            o.connections = static_cast<unsigned>(n);
        } else if (opt == "--threads" && ParseUnsigned(value, 1, 64, n)) {
            o.threads = static_cast<unsigned>(n);
        } else if (opt == "--duration" && ParseUnsigned(value, 1, 3600, n)) {
            o.duration_s = static_cast<unsigned>(n);
        } else if (opt == "--warmup" && ParseUnsigned(value, 0, 600, n)) {
            o.warmup_s = static_cast<unsigned>(n);
        } else if (opt == "--timeout" && ParseUnsigned(value, 1, 120, n)) {
            o.timeout_s = static_cast<unsigned>(n);
        } else {
            return Usage("bad option or value: " + opt + " " + value);
        }
    }
    if (connect.empty() || o.cafile.empty() || o.path.empty() || o.path.front() != '/') {
        return Usage("--connect, --cafile and --path (starting with /) are needed");
    }
    if (o.path.find_first_of(" \r\n") != std::string::npos) return Usage("--path with a space or line break");
    if (!ParseHostPort(connect, o.host, o.port)) return Usage("--connect takes HOST:PORT, not " + connect);
    o.threads = std::min(o.threads, o.connections);

    // Where the TCP connections go: the proxy, or the host itself. Only
    // loopback addresses are used.
    asio::io_context resolve_io;
    tcp::endpoint target;
    error_code ec;
    if (!proxy.empty()) {
        if (!ParseHostPort(proxy, o.proxy_ip, o.proxy_port)) return Usage("--proxy takes IP:PORT, not " + proxy);
        const auto ip = asio::ip::make_address(o.proxy_ip, ec);
        if (ec || !ip.is_loopback()) return Usage("--proxy must be a loopback address, not " + o.proxy_ip);
        target = tcp::endpoint(ip, o.proxy_port);
    }
    {
        // The host must name loopback even through a proxy: the proxy would
        // connect to it.
        tcp::resolver resolver(resolve_io);
        const auto results = resolver.resolve(o.host, std::to_string(o.port), ec);
        if (ec) return Usage("cannot resolve " + o.host + ": " + ec.message());
        bool found = false;
        for (const auto& r : results) {
            if (!r.endpoint().address().is_loopback()) {
                return Usage(o.host + " names a non-loopback address: " + r.endpoint().address().to_string());
            }
            // IPv4 first, as the test servers listen there.
            if (!found || (r.endpoint().address().is_v4() && !target.address().is_v4())) {
                if (proxy.empty()) target = r.endpoint();
                found = true;
            }
        }
        if (!found) return Usage("cannot resolve " + o.host);
    }

    std::vector<std::unique_ptr<Loop>> loops;
    for (unsigned t = 0; t < o.threads; ++t) {
        auto loop = std::make_unique<Loop>();
        std::string error;
        if (!SetUpTls(loop->tls, o.cafile, error)) {
            std::cerr << "tls_load: " << error << "\n";
            return 2;
        }
        loops.push_back(std::move(loop));
    }
    std::vector<std::unique_ptr<Client>> clients;
    for (unsigned c = 0; c < o.connections; ++c) {
        Loop& loop = *loops[c % o.threads];
        loop.slots.emplace_back();
    }
    size_t next_slot[64] = {};
    for (unsigned c = 0; c < o.connections; ++c) {
        const unsigned t = c % o.threads;
        clients.push_back(std::make_unique<Client>(o, target, *loops[t], next_slot[t]++));
    }

    const Clock::time_point start = Clock::now();
    const Clock::time_point measure_from = start + std::chrono::seconds(o.warmup_s);
    const Clock::time_point end = measure_from + std::chrono::seconds(o.duration_s);
    for (auto& loop : loops) {
        loop->measure_from = measure_from;
        loop->measure_until = end;
    }
    for (unsigned c = 0; c < o.connections; ++c) {
        Loop& loop = *loops[c % o.threads];
        asio::co_spawn(loop.io, clients[c]->Run(), asio::detached);
    }
    for (auto& loop : loops) asio::co_spawn(loop->io, Sweep(*loop, end), asio::detached);
    std::vector<std::thread> threads;
    for (auto& loop : loops) threads.emplace_back([&loop] { loop->io.run(); });
    for (auto& t : threads) t.join();
    const auto elapsed_us =
        std::chrono::duration_cast<std::chrono::microseconds>(end - measure_from).count();

    Histogram all;
    uint64_t requests = 0, connections = 0, failed = 0;
    std::array<uint64_t, kErrors> errors{};
    std::string first_error;
    for (auto& loop : loops) {
        all.Merge(loop->latency);
        requests += loop->requests;
        connections += loop->connections;
        for (int e = 0; e < kErrors; ++e) errors[e] += loop->errors[e];
        if (first_error.empty()) first_error = loop->first_error;
    }
    const double secs = static_cast<double>(elapsed_us) / 1e6;
    std::printf("KXBENCH requests=%llu duration_us=%lld rps=%.1f p50_us=%llu p90_us=%llu "
                "p99_us=%llu max_us=%llu connections=%llu",
                static_cast<unsigned long long>(requests), static_cast<long long>(elapsed_us),
                secs > 0 ? static_cast<double>(requests) / secs : 0.0,
                static_cast<unsigned long long>(all.Percentile(0.50)),
                static_cast<unsigned long long>(all.Percentile(0.90)),
                static_cast<unsigned long long>(all.Percentile(0.99)),
                static_cast<unsigned long long>(all.Max()),
                static_cast<unsigned long long>(connections));
    for (int e = 0; e < kErrors; ++e) {
        std::printf(" %s=%llu", kErrorNames[e], static_cast<unsigned long long>(errors[e]));
        failed += errors[e];
    }
    std::printf("\n");
    std::fflush(stdout);
    if (failed) std::cerr << "tls_load: " << failed << " failed; the first: " << first_error << "\n";
    if (requests == 0) std::cerr << "tls_load: no request completed\n";
    return failed == 0 && requests > 0 ? 0 : 1;
}
