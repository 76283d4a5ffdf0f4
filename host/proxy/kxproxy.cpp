// kxproxy: an HTTP/1.1 forward proxy that hands every transaction to the
// scan module, with the engines of a TOML file behind the host services.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <string>

#include "EngineConfig.h"
#include "EngineHost.h"
#include "HostServices.h"
#include "KxPlatform.h"
#include "ProxyConfig.h"
#include "ProxyServer.h"
#include "TransactionDriver.h"

namespace {


void PrintHelp() {
    const KxProxy::ProxyOptions d;
    std::cout
        << "usage: kxproxy --config FILE [options]\n"
           "\n"
           "An HTTP/1.1 forward proxy that scans every request and response with the\n"
           "scan module. Clients send absolute-form requests (http://host/path); https\n"
           "and other protocols go through CONNECT: the host and URL filters rate the\n"
           "target first, and only the ports in [proxy] tunnel_ports (default 443) are\n"
           "opened; the tunnel's bytes are not scanned. Every transaction gets a line in\n"
           "access.jsonl in the log folder.\n"
           "\n"
           "options (each but --config and --port-file may also be set in the file's\n"
           "[proxy] table, as listen, port, module, threads, io_threads, max_header,\n"
           "max_body, spool_threshold, timeout, keepalive_timeout, max_connections; the\n"
           "command line wins)\n"
           "  --config FILE       the TOML file (required): engines, lists, logs, pages\n"
           "  --listen ADDRESS    address to listen on (default " << d.listen << ")\n"
           "  --port N            port to listen on; 0 picks a free one (default " << d.port << ")\n"
           "  --port-file FILE    write the bound port to FILE once listening\n"
           "  --module PATH       the scan module (default: beside kxproxy)\n"
           "  --threads N         threads that run the module's scans (default: one per\n"
           "                      CPU, here " << d.threads << "); connections do not hold them\n"
           "  --io-threads N      threads that serve the connections' I/O (default 0: one\n"
           "                      per CPU)\n"
           "  --max-connections N client connections at once (default " << d.max_connections << ",\n"
           "                      lowered to what the file descriptors allow); one more gets\n"
           "                      503 and is closed. At start the soft descriptor limit\n"
           "                      (ulimit -n) is raised to the hard one.\n"
           "  --max-header BYTES  largest request or response header (default " << d.max_header << ");\n"
           "                      a larger request header gets 431, a response header 502\n"
           "  --max-body BYTES    largest body held for scanning (default " << d.max_body << "):\n"
           "                      a held request body over it gets 413; a response body the module\n"
           "                      must see whole gets 502 when over it. Bodies the module\n"
           "                      does not need are streamed and not limited.\n"
           "  --spool-threshold BYTES\n"
           "                      largest held body kept in memory (default " << d.spool_threshold << ");\n"
           "                      a larger one goes to a temporary file (0600) in the\n"
           "                      temporary folder, removed when the transaction ends\n"
           "  --timeout SECONDS   longest wait of one read or write, and of a request\n"
           "                      header (default " << d.timeout << "); a request body that stops\n"
           "                      coming gets 400\n"
           "  --keepalive-timeout SECONDS\n"
           "                      longest wait for the next request on a kept connection\n"
           "                      (default " << d.keepalive_timeout << ")\n"
           "  --help              this text\n"
           "\n"
           "files: logs, spool and temporary files go to the folders of the TOML file's\n"
           "[folders] table (log, spool, temp); each one left out is a folder of this\n"
           "instance beside the TOML file, named after it: for kx.toml, kx.toml.state/log,\n"
           "kx.toml.state/spool and kx.toml.state/temp. Files are 0600 and new folders\n"
           "0700; [folders] group = \"NAME\" makes log and spool files 0640 with that group.\n"
           "An existing folder of another user, or one every user may write to, is refused.\n"
           "\n"
           "results of the module\n"
           "  pass                the message goes on\n"
           "  blocked             the client gets the page the module put in place\n"
           "  cleaned             the client gets the message the module put in place\n"
           "  reset               the client connection is closed\n"
           "  failure (-1)        fail closed: the client gets a 502 page saying the message\n"
           "                      could not be scanned; it is not passed on\n"
           "\n"
           "The module reads its alert pages and KxProxy.ini from its own folder.\n"

           "SIGINT or SIGTERM stop the proxy.\n";
}

bool ParseNumber(const std::string& text, uint64_t max, uint64_t& out) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
        v = v * 10 + digit;
    }
    if (v > max) return false;
    out = v;
    return true;
}

// 0: go on, 1: stop with success (help), 2: bad arguments.
int ParseArguments(int argc, char** argv, KxProxy::ProxyOptions& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintHelp();
            return 1;
        }
        if (i + 1 >= argc) {
            std::cerr << "kxproxy: " << arg << " needs a value (or is unknown; see --help)\n";
            return 2;
        }
        const std::string value = argv[++i];
        uint64_t n = 0;
        auto number = [&](uint64_t min, uint64_t max) {
            if (ParseNumber(value, max, n) && n >= min) return true;
            std::cerr << "kxproxy: " << arg << " takes a number from " << min << " to " << max
                      << ", not '" << value << "'\n";
            return false;
        };
        if (arg == "--config") {
            o.config = value;
        } else if (arg == "--listen") {
            o.listen = value;
        } else if (arg == "--port") {
            if (!number(0, 65535)) return 2;
            o.port = static_cast<uint16_t>(n);
        } else if (arg == "--port-file") {
            o.port_file = value;
        } else if (arg == "--module") {
            o.module = value;
        } else if (arg == "--threads") {
            if (!number(1, 1024)) return 2;
            o.threads = static_cast<unsigned>(n);
        } else if (arg == "--io-threads") {
            if (!number(0, 1024)) return 2;
            o.io_threads = static_cast<unsigned>(n);
        } else if (arg == "--max-connections") {
            if (!number(1, 1u << 20)) return 2;
            o.max_connections = static_cast<size_t>(n);
            o.max_connections_given = true;
        } else if (arg == "--spool-threshold") {
            if (!number(0, std::numeric_limits<uint32_t>::max())) return 2;
            o.spool_threshold = n;
        } else if (arg == "--keepalive-timeout") {
            if (!number(1, 86400)) return 2;
            o.keepalive_timeout = static_cast<unsigned>(n);
        } else if (arg == "--max-header") {
            if (!number(1024, 16u << 20)) return 2;
            o.max_header = static_cast<uint32_t>(n);
        } else if (arg == "--max-body") {
            // A content block's body size is 32 bits.
            if (!number(0, std::numeric_limits<uint32_t>::max())) return 2;
            o.max_body = n;
        } else if (arg == "--timeout") {
            if (!number(1, 86400)) return 2;
            o.timeout = static_cast<unsigned>(n);
        } else {
            std::cerr << "kxproxy: unknown option " << arg << " (see --help)\n";
            return 2;
        }
    }
    if (o.config.empty()) {
        std::cerr << "kxproxy: --config FILE is required (see --help)\n";
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The command line is read twice: first for --config, then over the
    // options that the file's [proxy] table set, so the command line wins.
    KxProxy::ProxyOptions options;
    if (const int r = ParseArguments(argc, argv, options); r != 0) return r == 1 ? 0 : 2;
    {
        KxProxy::ProxyOptions from_file;
        std::string error;
        if (!KxProxy::ReadProxyTable(options.config, from_file, error)) {
            std::cerr << "kxproxy: " << error << "\n";
            return 2;
        }
        ParseArguments(argc, argv, from_file);
        options = from_file;
    }

    KxEngines::EngineConfig config;
    std::string error;
    if (!KxEngines::LoadEngineConfig(options.config, config, error)) {
        std::cerr << "kxproxy: " << error << "\n";
        return 2;
    }
    std::unique_ptr<KxEngines::EngineHost> host = KxEngines::EngineHost::Create(config, error);
    if (!host) {
        std::cerr << "kxproxy: " << error << "\n";
        return 1;
    }
    if (options.module.empty()) {
        options.module = KxHost::DefaultModulePath();
    }
    // One line per transaction beside the detection log.
    options.access_log = config.log_folder + "/access.jsonl";

    int status = 0;
    const KxsmHostTable* table = KxHost::BindHostServices(host.get());
    {
        // In place: its settings and alert pages lie beside it.
        const KxHost::LoadedModule loaded(options.module, KxHost::InPlace{});
        KxHost::ModuleSession module(loaded);
        int32_t init = KXSM_E_FAIL;
        if (!loaded.ok()) {
            std::cerr << "kxproxy: " << loaded.error() << "\n";
            status = 1;
        } else if ((init = module.Init(table)) != KXSM_OK) {
            std::cerr << "kxproxy: KxsmInit failed with status " << init << "\n";
            status = 1;
        } else {
            // Bodies past the module's scan limits go on unscanned, logged.
            if (config.virus.enabled) options.scan_limit = config.ScanLimitBytes();
            KxProxy::ProxyServer server(options, module, *host, host->ContextFeatures());
            KxEngines::EngineHost* engines = host.get();
            const uint64_t limit = options.scan_limit;
            server.SetNotScannedLog([engines, limit](const std::string& url, uint64_t size) {
                engines->LogNotScanned(url, size, limit);
            });
            if (!server.Bind(error)) {
                std::cerr << "kxproxy: " << error << "\n";
                status = 1;
            } else {
                const uint16_t port = server.BoundPort();
                if (!options.port_file.empty()) {
                    // Written whole under another name first, so a reader never sees half.
                    const std::string temp = options.port_file + ".tmp";
                    std::ofstream(temp) << port << "\n";
                    std::rename(temp.c_str(), options.port_file.c_str());
                }
                std::cout << "kxproxy: listening on " << options.listen << ":" << port
                          << " (at most " << server.MaxConnections() << " connections)"
                          << std::endl;
                server.Run();
                std::cout << "kxproxy: stopped" << std::endl;
            }
        }
        module.Exit();
    }
    KxHost::BindHostServices(nullptr);
    if (status == 0 && (host->OutstandingBlocks() != 0 || host->LiveEngineContexts() != 0 ||
                        host->OutstandingEngineOutputs() != 0)) {
        std::cerr << "kxproxy: the module kept " << host->OutstandingBlocks() << " blocks, "
                  << host->LiveEngineContexts() << " engine contexts and "
                  << host->OutstandingEngineOutputs() << " engine outputs\n";
        status = 1;
    }
    return status;
}
