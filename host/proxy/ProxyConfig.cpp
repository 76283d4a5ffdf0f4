#include "ProxyConfig.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <sstream>

#include <toml++/toml.h>

#include "CertAuthority.h"

namespace KxProxy {

namespace {

std::string Where(const std::string& path, const toml::node& node) {
    std::ostringstream out;
    out << path;
    if (node.source().begin.line != 0)
        out << ':' << node.source().begin.line << ':' << node.source().begin.column;
    return out.str();
}

// A path of the file, taken from the file's folder when relative.
std::string FromBase(const std::filesystem::path& base, const std::string& text) {
    const std::filesystem::path p(text);
    return p.is_absolute() ? text : (base / p).string();
}

// The [tls] table: interception of the tunnels CONNECT opens.
bool ReadTlsTable(const std::string& path, const toml::node& node, const std::filesystem::path& base,
                  TlsOptions& tls, std::string& error) {
    if (!node.is_table()) {
        error = Where(path, node) + ": \"tls\" must be a table";
        return false;
    }
    const toml::node* intercept_node = nullptr;
    for (const auto& entry : *node.as_table()) {
        const std::string key(entry.first.str());
        const toml::node& value = entry.second;
        auto fail = [&](const std::string& what) {
            error = Where(path, value) + ": " + what;
            return false;
        };
        if (key == "intercept") {
            if (!value.is_boolean()) return fail("\"intercept\" in [tls] must be true or false");
            tls.intercept = value.as_boolean()->get();
            intercept_node = &value;
        } else if (key == "ca" || key == "upstream_ca") {
            if (!value.is_string() || value.as_string()->get().empty())
                return fail("\"" + key + "\" in [tls] must be a non-empty string");
            const std::string text = value.as_string()->get();
            if (text.find('\0') != std::string::npos)
                return fail("\"" + key + "\" in [tls] holds a NUL character");
            (key == "ca" ? tls.ca : tls.upstream_ca) = FromBase(base, text);
        } else if (key == "leaf_cache") {
            const auto v = value.value<int64_t>();
            if (!value.is_integer() || !v || *v < 1 || *v > 1000000)
                return fail("\"leaf_cache\" in [tls] takes a number from 1 to 1000000");
            tls.leaf_cache = static_cast<size_t>(*v);
        } else if (key == "bypass") {
            const toml::array* list = value.as_array();
            if (list == nullptr) return fail("\"bypass\" in [tls] must be a list of host names");
            std::vector<std::string> hosts;
            for (const toml::node& item : *list) {
                std::string text = item.is_string() ? item.as_string()->get() : std::string();
                // [::1] as in a URL is ::1.
                if (text.size() > 2 && text.front() == '[' && text.back() == ']')
                    text = text.substr(1, text.size() - 2);
                std::string host;
                if (!KxProxy::CanonicalTlsHost(text, host)) {
                    error = Where(path, item) +
                            ": \"bypass\" in [tls] takes host names and IP addresses (no wildcards, "
                            "no ports)";
                    return false;
                }
                hosts.push_back(std::move(host));
            }
            tls.bypass = std::move(hosts);
        } else {
            return fail("unknown key \"" + key + "\" in [tls]");
        }
    }
    if (tls.intercept && tls.ca.empty()) {
        error = Where(path, *intercept_node) +
                ": \"intercept\" in [tls] needs \"ca\", the folder made by kxproxy --make-ca DIR";
        return false;
    }
    return true;
}

}  // namespace

bool ReadProxyTable(const std::string& path, ProxyOptions& o, std::string& error) {
    toml::table root;
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        std::ostringstream out;
        out << path << ':' << e.source().begin.line << ':' << e.source().begin.column << ": "
            << e.description();
        error = out.str();
        return false;
    }
    // Paths in the file are taken from the file's folder.
    const std::filesystem::path base = std::filesystem::path(path).parent_path();
    if (const toml::node* tls = root.get("tls"); tls != nullptr) {
        if (!ReadTlsTable(path, *tls, base, o.tls, error)) return false;
    }
    const toml::node* node = root.get("proxy");
    if (node == nullptr) return true;
    if (!node->is_table()) {
        error = Where(path, *node) + ": \"proxy\" must be a table";
        return false;
    }

    for (const auto& entry : *node->as_table()) {
        const std::string key(entry.first.str());
        const toml::node& value = entry.second;
        auto fail = [&](const std::string& what) {
            error = Where(path, value) + ": " + what;
            return false;
        };
        auto number = [&](int64_t min, int64_t max, int64_t& out) {
            const auto v = value.value<int64_t>();
            if (!value.is_integer() || !v || *v < min || *v > max) return false;
            out = *v;
            return true;
        };
        auto range = [&](int64_t min, int64_t max) {
            return "\"" + key + "\" in [proxy] takes a number from " + std::to_string(min) +
                   " to " + std::to_string(max);
        };
        int64_t n = 0;
        if (key == "listen" || key == "module") {
            if (!value.is_string() || value.as_string()->get().empty())
                return fail("\"" + key + "\" in [proxy] must be a non-empty string");
            const std::string text = value.as_string()->get();
            if (key == "listen") {
                o.listen = text;
            } else {
                o.module = FromBase(base, text);
            }
        } else if (key == "port") {
            if (!number(0, 65535, n)) return fail(range(0, 65535));
            o.port = static_cast<uint16_t>(n);
        } else if (key == "threads") {
            if (!number(1, 1024, n)) return fail(range(1, 1024));
            o.threads = static_cast<unsigned>(n);
        } else if (key == "io_threads") {
            if (!number(0, 1024, n)) return fail(range(0, 1024));
            o.io_threads = static_cast<unsigned>(n);
        } else if (key == "max_connections") {
            if (!number(1, 1 << 20, n)) return fail(range(1, 1 << 20));
            o.max_connections = static_cast<size_t>(n);
            o.max_connections_given = true;
        } else if (key == "spool_threshold") {
            constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
            if (!number(0, kMax, n)) return fail(range(0, kMax));
            o.spool_threshold = static_cast<uint64_t>(n);
        } else if (key == "keepalive_timeout") {
            if (!number(1, 86400, n)) return fail(range(1, 86400));
            o.keepalive_timeout = static_cast<unsigned>(n);
        } else if (key == "max_header") {
            if (!number(1024, 16 << 20, n)) return fail(range(1024, 16 << 20));
            o.max_header = static_cast<uint32_t>(n);
        } else if (key == "max_body") {
            // A content block's body size is 32 bits.
            constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
            if (!number(0, kMax, n)) return fail(range(0, kMax));
            o.max_body = static_cast<uint64_t>(n);
        } else if (key == "timeout") {
            if (!number(1, 86400, n)) return fail(range(1, 86400));
            o.timeout = static_cast<unsigned>(n);
        } else if (key == "tunnel_ports") {
            const toml::array* list = value.as_array();
            if (list == nullptr) return fail("\"tunnel_ports\" in [proxy] must be a list of ports");
            std::vector<uint16_t> ports;
            for (const toml::node& item : *list) {
                const auto v = item.value<int64_t>();
                if (!item.is_integer() || !v || *v < 1 || *v > 65535) {
                    error = Where(path, item) + ": \"tunnel_ports\" in [proxy] takes ports from 1 to 65535";
                    return false;
                }
                ports.push_back(static_cast<uint16_t>(*v));
            }
            o.tunnel_ports = std::move(ports);
        } else {
            return fail("unknown key \"" + key + "\" in [proxy]");
        }
    }
    return true;
}

}  // namespace KxProxy
