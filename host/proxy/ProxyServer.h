// The forward proxy: an acceptor on its own thread, and a pool of worker
// threads that each serve one client connection at a time, run the I/O of
// its sockets on their own event loop and call the module for every
// transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "HostServices.h"
#include "TransactionDriver.h"

namespace KxProxy {

struct ProxyOptions {
    std::string listen = "127.0.0.1";
    uint16_t port = 3128;
    std::string port_file;             // the bound port is written here
    std::string config;                // the engines' TOML file
    std::string module;                // empty: beside the executable
    unsigned threads = 32;             // workers: client connections served at once
    uint32_t max_header = 64 * 1024;   // bytes of a request or response header
    uint64_t max_body = 64ull << 20;   // bytes of a body held for scanning
    unsigned timeout = 30;             // seconds of idle time before a connection closes
};

class ProxyServer {
public:
    ProxyServer(const ProxyOptions& options, const KxHost::ModuleSession& module,
                KxHost::HostServices& host, uint32_t features);
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    // Binds the listening socket; false with `error` when it cannot.
    bool Bind(std::string& error);
    uint16_t BoundPort() const;
    // Serves until SIGINT or SIGTERM, then closes every connection.
    void Run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace KxProxy
