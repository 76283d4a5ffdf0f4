// A small origin server for the proxy tests: fixed routes over HTTP on one
// loopback port and a TCP echo on another, both picked by the system and
// written to a file as "HTTP_PORT ECHO_PORT".
//   /page        200 with Content-Length
//   /chunked     a chunked body in several chunks
//   /close       an HTTP/1.0 answer delimited by closing the connection
//   /large       kLargeBytes of a fixed pattern (also given by --print-large)
//   /echo        the request body back (any method)
//   /drip        chunked, 5 bytes every 0.4 s, 8 times (a slow stream)
//   /flaky       answers the first request of a connection; a later one is
//                read, counted and answered by closing the connection
//   /hits        how many requests /flaky has read
//   /extra-TYPE  200 with Content-Length 5 of TYPE (html or bin), then the
//                bytes of a second, unasked-for response
//   /extra-204   204 carrying a body, which is a second response
//   /trailers    the request's header fields back, one a line, name first
//   /host        the request's Host field back
//   /connection-length  200 with Content-Length 5 that its Connection field
//                names, as if the length were hop-by-hop
//   /html/N      N bytes of HTML with Content-Length (also --print-html N)
//   /file/N      N bytes of a fixed pattern, application/octet-stream
//   /upload      the request body back, read piece by piece as it comes,
//                with "X-Framing: chunked" or "X-Framing: length"
//   /uploads     "STARTED COMPLETE PARTIAL BYTES": uploads begun, read
//                whole, broken off before their end, and the bytes of the
//                last one so far
//   every answer carries "X-Conn: N", the origin's connection number
// With --v6-port-file FILE2 the HTTP routes are also served on [::1].
// With --tls-cert CERT --tls-key KEY --tls-port-file FILE3 they are also
// served over TLS (1.2 or later, ALPN http/1.1) on a third loopback port,
// written to FILE3. That port sets TCP_NODELAY unless --tls-nagle is given.
#include <utility>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <fstream>
#include <optional>
#include <iostream>
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

namespace {

constexpr size_t kLargeBytes = 50u << 20;
const std::string kPage =
    "<!DOCTYPE html>\n<html><head><title>Origin page</title></head>\n"
    "<body><p>Plain content, nothing to see.</p></body></html>\n";

std::string Html(size_t n) {
    static const std::string kLine = "<p>Plain content, nothing to see, line after line.</p>\n";
    std::string s;
    s.reserve(n);
    while (s.size() < n) s += kLine;
    s.resize(n);
    return s;
}

// The N of "/prefix/N", or false.
bool SizeAfter(const std::string& target, const std::string& prefix, size_t& n) {
    if (target.compare(0, prefix.size(), prefix) != 0 || target.size() == prefix.size() ||
        target.size() > prefix.size() + 10) {
        return false;
    }
    n = 0;
    for (size_t i = prefix.size(); i < target.size(); ++i) {
        if (target[i] < '0' || target[i] > '9') return false;
        n = n * 10 + static_cast<size_t>(target[i] - '0');
    }
    return n <= (1ull << 31);
}

std::string Pattern(size_t from, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) * 7 % 251);
    return s;
}

std::atomic<unsigned> g_connections{0};
std::atomic<unsigned> g_flaky_hits{0};
std::atomic<unsigned> g_uploads_started{0}, g_uploads_complete{0}, g_uploads_partial{0};
std::atomic<size_t> g_upload_bytes{0};
const std::string kSmuggled =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\nsmuggled";

template <class Stream>
void Write(Stream& s, const std::string& text) { asio::write(s, asio::buffer(text)); }

// Ends the connection at once (both directions), as the routes that close
// early want; over TLS after a close_notify.
void CloseNow(tcp::socket& s, beast::error_code& ec) { s.shutdown(tcp::socket::shutdown_both, ec); }
void CloseNow(TlsStream& s, beast::error_code& ec) {
    s.shutdown(ec);
    s.next_layer().shutdown(tcp::socket::shutdown_both, ec);
}

template <class Stream>
void ServeHttp(Stream& s) {
    const unsigned id = ++g_connections;
    const std::string conn = "X-Conn: " + std::to_string(id) + "\r\n";
    beast::error_code ec;
    beast::flat_buffer buf;
    for (unsigned on_connection = 0;; ++on_connection) {
        http::request_parser<http::string_body> p;
        p.body_limit(64u << 20);
        http::read_header(s, buf, p, ec);
        if (ec) return;
        const std::string target(p.get().target());
        if (target == "/upload") {
            // How much of the body is here, while it still comes.
            ++g_uploads_started;
            g_upload_bytes = 0;
            while (!ec && !p.is_done()) {
                http::read_some(s, buf, p, ec);
                g_upload_bytes = p.get().body().size();
            }
            if (ec) {
                ++g_uploads_partial;
                return;
            }
            ++g_uploads_complete;
        } else {
            http::read(s, buf, p, ec);
            if (ec) return;
        }
        const auto& req = p.get();
        try {
            if (target == "/page") {
                Write(s, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + conn +
                             "Content-Length: " + std::to_string(kPage.size()) + "\r\n\r\n" + kPage);
            } else if (target == "/chunked") {
                Write(s, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + conn +
                             "Transfer-Encoding: chunked\r\n\r\n");
                for (int i = 0; i < 20; ++i) {
                    const std::string piece = Pattern(static_cast<size_t>(i) * 1000, 1000 + i);
                    char size[16];
                    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                    Write(s, size + piece + "\r\n");
                }
                Write(s, "0\r\n\r\n");
            } else if (target == "/close") {
                Write(s, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n" + conn + "\r\n" +
                             Pattern(0, 30000));
                CloseNow(s, ec);
                return;
            } else if (target == "/large") {
                Write(s, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + conn +
                             "Content-Length: " + std::to_string(kLargeBytes) + "\r\n\r\n");
                for (size_t at = 0; at < kLargeBytes; at += 1u << 20) Write(s, Pattern(at, 1u << 20));
            } else if (target == "/drip") {
                Write(s, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + conn +
                             "Transfer-Encoding: chunked\r\n\r\n");
                for (int i = 0; i < 8; ++i) {
                    Write(s, "5\r\ndrip" + std::to_string(i) + "\r\n");
                    std::this_thread::sleep_for(std::chrono::milliseconds(400));
                }
                Write(s, "0\r\n\r\n");
            } else if (target == "/flaky") {
                ++g_flaky_hits;
                if (on_connection > 0) {
                    CloseNow(s, ec);
                    return;
                }
                Write(s, "HTTP/1.1 200 OK\r\n" + conn + "Content-Length: 2\r\n\r\nok");
            } else if (target == "/hits") {
                const std::string n = std::to_string(g_flaky_hits.load());
                Write(s, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + conn +
                             "Content-Length: " + std::to_string(n.size()) + "\r\n\r\n" + n);
            } else if (target == "/extra-html" || target == "/extra-bin") {
                const std::string type = target == "/extra-html" ? "text/html" : "application/octet-stream";
                Write(s, "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n" + conn +
                             "Content-Length: 5\r\n\r\nfirst" + kSmuggled);
            } else if (target == "/extra-204") {
                Write(s, "HTTP/1.1 204 No Content\r\n" + conn + "\r\n" + kSmuggled);
            } else if (target == "/trailers") {
                std::string fields;
                for (const auto& f : req) fields += std::string(f.name_string()) + "\n";
                Write(s, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + conn +
                             "Content-Length: " + std::to_string(fields.size()) + "\r\n\r\n" +
                             fields);
            } else if (target == "/host") {
                const std::string host(req[http::field::host]);
                Write(s, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + conn +
                             "Content-Length: " + std::to_string(host.size()) + "\r\n\r\n" + host);
            } else if (target == "/connection-length") {
                Write(s, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + conn +
                             "Connection: content-length\r\nContent-Length: 5\r\n\r\nfirst");
            } else if (size_t n = 0; SizeAfter(target, "/html/", n)) {
                Write(s, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + conn +
                             "Content-Length: " + std::to_string(n) + "\r\n\r\n" + Html(n));
            } else if (SizeAfter(target, "/file/", n)) {
                Write(s, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + conn +
                             "Content-Length: " + std::to_string(n) + "\r\n\r\n");
                for (size_t at = 0; at < n; at += 1u << 20) {
                    Write(s, Pattern(at, std::min<size_t>(1u << 20, n - at)));
                }
            } else if (target == "/upload") {
                Write(s, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + conn +
                             "X-Framing: " + (p.chunked() ? "chunked" : "length") +
                             "\r\nContent-Length: " + std::to_string(req.body().size()) +
                             "\r\n\r\n" + req.body());
            } else if (target == "/uploads") {
                const std::string counts = std::to_string(g_uploads_started.load()) + " " +
                                      std::to_string(g_uploads_complete.load()) + " " +
                                      std::to_string(g_uploads_partial.load()) + " " +
                                      std::to_string(g_upload_bytes.load());
                Write(s, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + conn +
                             "Content-Length: " + std::to_string(counts.size()) + "\r\n\r\n" +
                             counts);
            } else if (target == "/echo") {
                Write(s, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" + conn +
                             "Content-Length: " + std::to_string(req.body().size()) + "\r\n\r\n" +
                             req.body());
            } else {
                Write(s, "HTTP/1.1 404 Not Found\r\n" + conn + "Content-Length: 0\r\n\r\n");
            }
        } catch (const std::exception&) {
            return;
        }
        if (!req.keep_alive()) return;
    }
}

void ServeEcho(tcp::socket s) {
    char data[16384];
    beast::error_code ec;
    for (;;) {
        const size_t n = s.read_some(asio::buffer(data), ec);
        if (ec) return;
        asio::write(s, asio::buffer(data, n), ec);
        if (ec) return;
    }
}

void ServePlain(tcp::socket s) { ServeHttp(s); }

// The TLS context of the https port: the given certificate chain and key,
// TLS 1.2 or later, http/1.1 chosen when the client offers ALPN.
bool MakeTlsContext(asio::ssl::context& ctx, const std::string& cert, const std::string& key) {
    beast::error_code ec;
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1,
                    ec);
    if (!ec) ctx.use_certificate_chain_file(cert, ec);
    if (!ec) ctx.use_private_key_file(key, asio::ssl::context::pem, ec);
    if (ec) {
        std::cerr << "origin: TLS certificate or key not usable (" << cert << ", " << key
                  << "): " << ec.message() << "\n";
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_alpn_select_cb(
        ctx.native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned inlen, void*) -> int {
            static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
            unsigned char* chosen = nullptr;
            if (SSL_select_next_proto(&chosen, outlen, kHttp11, sizeof kHttp11, in, inlen) !=
                OPENSSL_NPN_NEGOTIATED) {
                return SSL_TLSEXT_ERR_ALERT_FATAL;
            }
            *out = chosen;
            return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    return true;
}

void ServeTls(tcp::socket s, asio::ssl::context& ctx, bool nagle) {
    beast::error_code ec;
    // As most web servers do: without it, the response waits behind the
    // unacked session tickets of TLS 1.3 for a peer's delayed ACK (about
    // 40 ms). --tls-nagle leaves it off, as the others do.
    if (!nagle) s.set_option(tcp::no_delay(true), ec);
    TlsStream tls(std::move(s), ctx);
    tls.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    ServeHttp(tls);
}

template <class Serve>
void AcceptLoop(tcp::acceptor& a, Serve serve) {
    for (;;) {
        beast::error_code ec;
        tcp::socket s(a.get_executor());
        a.accept(s, ec);
        if (ec) return;
        std::thread(serve, std::move(s)).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--print-large") {
        for (size_t at = 0; at < kLargeBytes; at += 1u << 20) std::cout << Pattern(at, 1u << 20);
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--print-chunked") {
        for (int i = 0; i < 20; ++i) std::cout << Pattern(static_cast<size_t>(i) * 1000, 1000 + i);
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--print-close") {
        std::cout << Pattern(0, 30000);
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--print-html") {
        std::cout << Html(std::stoul(argv[2]));
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--print-page") {
        std::cout << kPage;
        return 0;
    }
    // --port-file FILE [--v6-port-file FILE2: the same routes on [::1] too,
    // its port in FILE2 (0 when this host has no IPv6 loopback)]
    // [--tls-cert CERT --tls-key KEY --tls-port-file FILE3 [--tls-nagle]].
    std::string port_file, v6_port_file, tls_cert, tls_key, tls_port_file;
    bool tls_nagle = false;
    for (int i = 1; i < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--tls-nagle" && !tls_nagle) {
            tls_nagle = true;
            --i;  // takes no value
            continue;
        }
        std::string* into = opt == "--port-file"       ? &port_file
                            : opt == "--v6-port-file"  ? &v6_port_file
                            : opt == "--tls-cert"      ? &tls_cert
                            : opt == "--tls-key"       ? &tls_key
                            : opt == "--tls-port-file" ? &tls_port_file
                                                       : nullptr;
        if (!into || i + 1 >= argc || !into->empty() || !*argv[i + 1]) {
            port_file.clear();
            break;
        }
        *into = argv[i + 1];
    }
    const bool tls = !tls_cert.empty() || !tls_key.empty() || !tls_port_file.empty();
    if (port_file.empty() ||
        (tls && (tls_cert.empty() || tls_key.empty() || tls_port_file.empty())) ||
        (tls_nagle && !tls)) {
        std::cerr << "usage: origin --port-file FILE [--v6-port-file FILE2] [--tls-cert CERT "
                     "--tls-key KEY --tls-port-file FILE3 [--tls-nagle]] | --print-large | --print-chunked | "
                     "--print-close | --print-page | --print-html N\n";
        return 2;
    }
    asio::ssl::context tls_ctx(asio::ssl::context::tls_server);
    if (tls && !MakeTlsContext(tls_ctx, tls_cert, tls_key)) return 1;
    asio::io_context io;
    const tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    tcp::acceptor web(io, any), echo(io, any);
    // Written before the plain ports, so a caller that waits for those finds
    // this one too.
    std::optional<tcp::acceptor> web_tls;
    std::thread web_tls_thread;
    if (tls) {
        web_tls.emplace(io, any);
        const std::string temp = tls_port_file + ".tmp";
        std::ofstream(temp) << web_tls->local_endpoint().port() << "\n";
        std::rename(temp.c_str(), tls_port_file.c_str());
        web_tls_thread = std::thread([&web_tls, &tls_ctx, tls_nagle] {
            AcceptLoop(*web_tls, [&tls_ctx, tls_nagle](tcp::socket s) {
                ServeTls(std::move(s), tls_ctx, tls_nagle);
            });
        });
    }
    {
        const std::string temp = port_file + ".tmp";
        std::ofstream(temp) << web.local_endpoint().port() << " " << echo.local_endpoint().port()
                            << "\n";
        std::rename(temp.c_str(), port_file.c_str());
    }
    std::thread echo_thread([&echo] { AcceptLoop(echo, ServeEcho); });
    std::optional<tcp::acceptor> web6;
    std::thread web6_thread;
    if (!v6_port_file.empty()) {
        beast::error_code ec;
        web6.emplace(io);
        const tcp::endpoint loopback6(asio::ip::make_address("::1"), 0);
        if (web6->open(loopback6.protocol(), ec) || web6->bind(loopback6, ec) ||
            web6->listen(asio::socket_base::max_listen_connections, ec)) {
            web6.reset();
        }
        const std::string temp = v6_port_file + ".tmp";
        std::ofstream(temp) << (web6 ? web6->local_endpoint().port() : 0) << "\n";
        std::rename(temp.c_str(), v6_port_file.c_str());
        if (web6) web6_thread = std::thread([&web6] { AcceptLoop(*web6, ServePlain); });
    }
    AcceptLoop(web, ServePlain);
    echo_thread.join();
    if (web6_thread.joinable()) web6_thread.join();
    if (web_tls_thread.joinable()) web_tls_thread.join();
    return 0;
}
