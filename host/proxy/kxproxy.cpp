// kxproxy: an HTTP/1.1 forward proxy that hands every transaction to the
// scan module, with the engines of a TOML file behind the host services.
#include <utility>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "CertAuthority.h"
#include "EngineConfig.h"
#include "EngineHost.h"
#include "HostServices.h"
#include "KxPlatform.h"
#include "ProxyConfig.h"
#include "ProxyServer.h"
#include "TransactionDriver.h"

namespace {

// How often the configuration file and its lists are looked at for a change.
constexpr std::chrono::seconds kWatchInterval{2};

// The [proxy] and [tls] settings that differ: they need a restart.
std::vector<std::string> ProxyTableChanges(const KxProxy::ProxyOptions& a,
                                           const KxProxy::ProxyOptions& b) {
    std::vector<std::string> out;
    const char* table = "[proxy] ";
    auto check = [&out, &table](bool same, const char* name) {
        if (!same) out.push_back(std::string(table) + name);
    };
    check(a.listen == b.listen, "listen");
    check(a.port == b.port, "port");
    check(a.module == b.module, "module");
    check(a.threads == b.threads, "threads");
    check(a.io_threads == b.io_threads, "io_threads");
    check(a.max_header == b.max_header, "max_header");
    check(a.max_body == b.max_body, "max_body");
    check(a.spool_threshold == b.spool_threshold, "spool_threshold");
    check(a.timeout == b.timeout, "timeout");
    check(a.keepalive_timeout == b.keepalive_timeout, "keepalive_timeout");
    check(a.max_connections == b.max_connections, "max_connections");
    check(a.tunnel_ports == b.tunnel_ports, "tunnel_ports");
    table = "[tls] ";
    check(a.tls.intercept == b.tls.intercept, "intercept");
    check(a.tls.ca == b.tls.ca, "ca");
    check(a.tls.bypass == b.tls.bypass, "bypass");
    check(a.tls.upstream_ca == b.tls.upstream_ca, "upstream_ca");
    check(a.tls.leaf_cache == b.tls.leaf_cache, "leaf_cache");
    return out;
}

// What the files of a configuration look like now: each path with its
// modification time and size. A change of any of them reloads.
std::string FilesFingerprint(const std::string& config_path, const KxEngines::EngineConfig& c) {
    namespace fs = std::filesystem;
    std::ostringstream out;
    auto add = [&out](const fs::path& p) {
        std::error_code ec;
        const auto time = fs::last_write_time(p, ec);
        const auto size = fs::is_regular_file(p, ec) ? fs::file_size(p, ec) : 0;
        // A file renamed into place may keep the old one's time and size.
        const uint64_t inode = KxPlatform::FileIdentity(p.string().c_str());
        out << p.string() << '\t' << (ec ? -1 : time.time_since_epoch().count()) << '\t' << size
            << '\t' << inode << '\n';
    };
    add(config_path);
    if (c.host_filter.enabled) add(c.host_filter.list);
    if (c.url_rating.enabled) {
        std::error_code ec;
        add(c.url_rating.lists);
        for (fs::recursive_directory_iterator it(c.url_rating.lists, ec), end; !ec && it != end;
             it.increment(ec))
            add(it->path());
    }
    return out.str();
}

// Reloads the configuration on SIGHUP and when its files change, on a
// thread of its own; the scans go on meanwhile with what they started with.
class ConfigWatcher {
public:
    ConfigWatcher(std::string path, KxProxy::ProxyOptions file_options,
                  KxEngines::EngineHost& host, KxProxy::ProxyServer& server)
        : path_(std::move(path)),
          file_options_(std::move(file_options)),
          host_(host),
          server_(server),
          hangup_(io_, SIGHUP),
          timer_(io_) {
        seen_ = FilesFingerprint(path_, *host_.Config());
        WaitForHangup();
        WaitForTick();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ConfigWatcher() {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    ConfigWatcher(const ConfigWatcher&) = delete;
    ConfigWatcher& operator=(const ConfigWatcher&) = delete;

private:
    void WaitForHangup() {
        hangup_.async_wait([this](const boost::system::error_code& ec, int) {
            if (ec) return;
            ReopenLogs();
            Reload("SIGHUP");
            WaitForHangup();
        });
    }
    void WaitForTick() {
        timer_.expires_after(kWatchInterval);
        timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;
            // A file half written fails to load and is tried again once it
            // changes once more, not every tick.
            if (FilesFingerprint(path_, *host_.Config()) != seen_) Reload("a changed file");
            WaitForTick();
        });
    }
    // Logs rotated by renaming them: new lines go to files made afresh at
    // the same paths. One that cannot be made keeps the old file.
    void ReopenLogs() {
        std::string error;
        const bool engines = host_.Reopen(error);
        std::string access_error;
        const bool access = server_.ReopenLogs(access_error);
        if (!access) error += (error.empty() ? "" : "; ") + access_error;
        if (engines && access) return;
        std::cerr << "kxproxy: reopening the logs on SIGHUP failed; the old files stay in use: "
                  << error << std::endl;
        host_.LogConfigProblem("reopen_failed", error);
    }
    void Reload(const char* why) {
        // Looked at before the files are read: a change made while they
        // load shows at the next tick instead of passing for loaded.
        const std::string before = FilesFingerprint(path_, *host_.Config());
        std::string error;
        KxProxy::ProxyOptions fresh;
        KxEngines::EngineConfig next;
        KxEngines::ConfigChanges changes;
        const bool ok = KxProxy::ReadProxyTable(path_, fresh, error) &&
                        KxEngines::LoadEngineConfig(path_, next, error) &&
                        host_.Reload(std::move(next), changes, error);
        // What was tried; a failed load is not tried again until it changes.
        seen_ = before;
        if (!ok) {
            std::cerr << "kxproxy: reload on " << why << " failed; the running configuration "
                      << "stays: " << error << std::endl;
            host_.LogConfigProblem("reload_failed", error);
            return;
        }
        server_.SetFeatures(host_.ContextFeatures());
        std::vector<std::string> restart = ProxyTableChanges(file_options_, fresh);
        restart.insert(restart.end(), changes.restart.begin(), changes.restart.end());
        for (const std::string& setting : restart) {
            const std::string text =
                path_ + ": " + setting + " changed; it takes effect after a restart";
            std::cerr << "kxproxy: " << text << std::endl;
            host_.LogConfigProblem("restart_needed", text);
        }
        std::string what = KxEngines::ChangedFeatureNames(changes.features);
        if (changes.common) what += std::string(what.empty() ? "" : ", ") + "module settings";
        std::cout << "kxproxy: reloaded " << path_ << " on " << why << " ("
                  << (what.empty() ? "nothing the scans use changed" : "changed: " + what) << ")"
                  << std::endl;
    }

    const std::string path_;
    const KxProxy::ProxyOptions file_options_;  // the [proxy] table as read at start
    KxEngines::EngineHost& host_;
    KxProxy::ProxyServer& server_;
    boost::asio::io_context io_;
    boost::asio::signal_set hangup_;
    boost::asio::steady_timer timer_;
    std::string seen_;  // the files as last loaded or tried; on the thread only
    std::thread thread_;
};


void PrintHelp() {
    const KxProxy::ProxyOptions d;
    std::cout
        << "usage: kxproxy --config FILE [options]\n"
           "       kxproxy --make-ca DIR\n"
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
           "  --make-ca DIR       make a local CA for TLS interception in DIR (made 0700):\n"
           "                      ca.key (0600, never overwritten) and ca.crt, then say\n"
           "                      how to trust ca.crt; nothing else is done\n"
           "  --help              this text\n"
           "\n"
           "files: logs, spool and temporary files go to the folders of the TOML file's\n"
           "[folders] table (log, spool, temp); each one left out is a folder of this\n"
           "instance beside the TOML file, named after it: for kx.toml, kx.toml.state/log,\n"
           "kx.toml.state/spool and kx.toml.state/temp. Files are 0600 and new folders\n"
           "0700; [folders] group = \"NAME\" makes log and spool files 0640 with that group.\n"
           "An existing folder of another user, or one every user may write to, is refused.\n"
           "\n"
           "TLS interception (off by default): with [tls] intercept = true and ca = DIR\n"
           "(made by --make-ca), CONNECT tunnels are opened, scanned as https and passed\n"
           "on; the clients must trust DIR/ca.crt. kxproxy refuses to start when\n"
           "DIR/ca.key is a link, not its user's, or readable by group or others. [tls]\n"
           "bypass lists hosts (and their subdomains) tunnelled untouched; leaf_cache\n"
           "bounds the certificates kept in memory (default 1000); upstream_ca is a PEM\n"
           "file trusted for origins instead of the system store.\n"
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
           "SIGINT or SIGTERM stop the proxy. SIGHUP reopens the log files (rotate them by\n"
           "renaming, then SIGHUP). SIGHUP, or a change of the file or of a list\n"
           "it names (looked at every 2 seconds), reloads them: scans under way finish\n"
           "with the old configuration; a file that does not load keeps the old one and\n"
           "says why on stderr and in errors.jsonl. [proxy], [tls] and [folders] settings, the\n"
           "[virus] table, whether web mail or file scan run (and their size limits), the\n"
           "URL history and the exclusion extensions take effect after a restart.\n";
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

// kxproxy --make-ca DIR: the CA, and how to trust it. 0, or 2 with why.
int MakeCa(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "--make-ca") {
        std::cerr << "kxproxy: --make-ca DIR takes a folder and no other option\n";
        return 2;
    }
    std::error_code ec;
    std::string dir = std::filesystem::absolute(argv[2], ec).lexically_normal().string();
    if (ec || argv[2][0] == '\0') {
        std::cerr << "kxproxy: --make-ca needs a folder\n";
        return 2;
    }
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string error;
    if (!KxProxy::MakeCertAuthority(dir, error)) {
        std::cerr << "kxproxy: cannot make a CA in " << dir << ": " << error << "\n";
        return 2;
    }
    const std::string cert = dir + "/" + KxProxy::kCaCertFile;
    const std::string key = dir + "/" + KxProxy::kCaKeyFile;
    std::cout
        << "kxproxy: made a local CA for TLS interception\n"
        << "  certificate: " << cert << "\n"
        << "  key:         " << key << " (mode 0600)\n"
        << "\n"
        << "Keep the key private: whoever holds it can pose as any web site to every\n"
           "client that trusts this certificate. Never copy it; only the certificate\n"
           "goes to the clients.\n"
           "\n"
           "Trust the certificate where the clients look for it:\n"
        << "  curl:      curl --cacert " << cert << " --proxy http://127.0.0.1:3128 https://...\n"
        << "  system store (Debian):\n"
        << "             sudo cp " << cert << " /usr/local/share/ca-certificates/kxproxy.crt\n"
        << "             sudo update-ca-certificates\n"
        << "  Chromium (NSS database):\n"
        << "             certutil -d sql:$HOME/.pki/nssdb -A -t \"C,,\" -n kxproxy -i " << cert << "\n"
        << "\n"
        << "Then set, in the TOML file:\n"
        << "  [tls]\n"
        << "  intercept = true\n"
        << "  ca = \"" << dir << "\"\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--make-ca") return MakeCa(argc, argv);
    // Until the watcher takes it, a SIGHUP (a reload asked for while the
    // lists and the module load) must not end the proxy; what it would
    // reload is being read anyway.
    std::signal(SIGHUP, SIG_IGN);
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

    KxProxy::ProxyOptions file_options;  // the [proxy] table alone, for reloads
    KxEngines::EngineConfig config;
    std::string error;
    if (!KxProxy::ReadProxyTable(options.config, file_options, error)) {
        std::cerr << "kxproxy: " << error << "\n";
        return 2;
    }
    if (!KxEngines::LoadEngineConfig(options.config, config, error)) {
        std::cerr << "kxproxy: " << error << "\n";
        return 2;
    }
    // The CA is read only when it is used; a key others could read stops
    // the start, before anything listens.
    std::unique_ptr<KxProxy::CertAuthority> ca;
    if (options.tls.intercept) {
        ca = KxProxy::CertAuthority::Load(options.tls.ca, options.tls.leaf_cache, error);
        if (!ca) {
            std::cerr << "kxproxy: cannot use the CA of [tls] ca: " << error << "\n";
            return 2;
        }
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
    options.access_log_access = config.file_access;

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
            KxProxy::ProxyServer server(options, module, *host, host->ContextFeatures(), ca.get());
            KxEngines::EngineHost* engines = host.get();
            const uint64_t limit = options.scan_limit;
            server.SetNotScannedLog([engines, limit](const std::string& url, uint64_t size) {
                engines->LogNotScanned(url, size, limit);
            });
            // Before the port is announced: from then on SIGHUP reloads.
            const ConfigWatcher watcher(options.config, file_options, *host, server);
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
