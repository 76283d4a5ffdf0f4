// The forward proxy: a few I/O threads, each with its own event loop, serve
// every connection asynchronously, so an idle or slow connection costs a
// socket and a little memory, never a thread. The module's scans run on a
// separate, bounded pool of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <cstddef>
#include <string>
#include <vector>

#include "HostServices.h"
#include "KxPlatform.h"
#include "TransactionDriver.h"

namespace KxProxy {

// The CPUs this process may run on.
unsigned DefaultThreads();

// The [tls] table: interception of the tunnels CONNECT opens.
struct TlsOptions {
    bool intercept = false;         // off: every tunnel is passed through untouched
    std::string ca;                 // the CA folder (kxproxy --make-ca)
    std::vector<std::string> bypass;  // hosts (and their subdomains) tunnelled untouched
    std::string upstream_ca;        // PEM file trusted for origins; empty: the system store
    size_t leaf_cache = 1000;       // leaf certificates kept in memory
};

struct ProxyOptions {
    std::string listen = "127.0.0.1";
    uint16_t port = 3128;
    std::string port_file;             // the bound port is written here
    std::string config;                // the engines' TOML file
    std::string module;                // empty: beside the executable
    unsigned threads = DefaultThreads();  // scan threads
    unsigned io_threads = 0;              // event loops; 0: one per CPU
    uint32_t max_header = 64 * 1024;      // bytes of a request or response header
    uint64_t max_body = 64ull << 20;      // bytes of a body held for scanning
    uint64_t spool_threshold = 1u << 20;  // bytes of a held body kept in memory; more go to a file
    unsigned timeout = 30;                // seconds one read or write may wait
    unsigned keepalive_timeout = 5;       // seconds a connection may wait for its next request
    size_t max_connections = 10000;       // client connections at once; more get 503
    bool max_connections_given = false;   // set by the user: never lowered to fit
    // The ports CONNECT may open a tunnel to; empty: none.
    std::vector<uint16_t> tunnel_ports{443};
    // The access log, one JSON line per transaction; empty: none.
    std::string access_log;
    KxPlatform::FileAccess access_log_access;  // its mode and group
    // The largest body the virus scan takes (bytes); 0: no virus scan. A
    // larger one is passed on as it comes, unscanned, and logged.
    uint64_t scan_limit = 0;
    TlsOptions tls;
};

class CertAuthority;

class ProxyServer {
public:
    // `ca` signs the certificates of intercepted tunnels; it must outlive
    // the server, and is required when options.tls.intercept is set.
    ProxyServer(const ProxyOptions& options, const KxHost::ModuleSession& module,
                KxHost::HostServices& host, uint32_t features,
                const CertAuthority* ca = nullptr);
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    // Binds the listening socket; false with `error` when it cannot.
    bool Bind(std::string& error);
    uint16_t BoundPort() const;
    // The bound on client connections, after Bind fitted it to the
    // descriptors.
    size_t MaxConnections() const;
    // Called (on any thread) for each body passed on unscanned because it
    // is larger than the scan limit; `size` is what was known of it.
    void SetNotScannedLog(std::function<void(const std::string& url, uint64_t size)> log);
    // The feature mask of the scan contexts made from now on (any thread).
    void SetFeatures(uint32_t features);
    // Opens the access log again at its path (rotated by renaming it); when
    // it cannot, the old file stays in use and `error` says why. Any thread.
    bool ReopenLogs(std::string& error);
    // Serves until SIGINT or SIGTERM, then closes every connection.
    void Run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace KxProxy
