#include "ListFile.h"

#include <filesystem>
#include <fstream>
#include <algorithm>

namespace KxEngines {

std::string NormalizeHost(std::string_view host) {
    if (host.substr(0, 2) == "*.") host.remove_prefix(2);
    if (!host.empty() && host[0] == '.') host.remove_prefix(1);
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host.remove_prefix(1);
        host.remove_suffix(1);
    }
    if (host.empty() || host.size() > 253) return {};
    bool has_colon = false;
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '.' || c == ':';
        if (!ok) return {};
        has_colon = has_colon || c == ':';
    }
    if (host.find("..") != std::string_view::npos) return {};
    // A colon only in IPv6 texts, which are hexadecimal and have two at
    // least: "10.0.0.1:8080" is an address with a port, not a host.
    if (has_colon) {
        if (std::count(host.begin(), host.end(), ':') < 2) return {};
        for (char c : host) {
            const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                             (c >= 'A' && c <= 'F') || c == ':' || c == '.';
            if (!hex) return {};
        }
    }
    return KxPlatform::AsciiLowerCopy(host);
}

bool SplitHostPort(std::string_view authority, std::string_view& host, uint16_t& port) {
    port = 0;
    std::string_view digits;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (rest.empty()) return true;
        if (rest[0] != ':') return false;
        digits = rest.substr(1);
    } else {
        const size_t colon = authority.find(':');
        // Two colons or more: a bare IPv6 address, which has no port.
        if (colon == std::string_view::npos || authority.find(':', colon + 1) != std::string_view::npos) {
            host = authority;
            return true;
        }
        host = authority.substr(0, colon);
        digits = authority.substr(colon + 1);
    }
    if (digits.empty() || digits.size() > 5) return false;
    uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

uint16_t UrlPort(std::string_view url) {
    const size_t scheme_end = url.find("://");
    std::string_view scheme;
    std::string_view rest = url;
    if (scheme_end != std::string_view::npos) {
        scheme = url.substr(0, scheme_end);
        rest = url.substr(scheme_end + 3);
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const size_t at = rest.rfind('@');
    if (at != std::string_view::npos) rest = rest.substr(at + 1);
    std::string_view host;
    uint16_t port = 0;
    if (SplitHostPort(rest, host, port) && port != 0) return port;
    if (KxPlatform::AsciiEqualsNoCase(scheme, "http")) return 80;
    if (KxPlatform::AsciiEqualsNoCase(scheme, "https")) return 443;
    return 0;
}

std::string ShownPath(const std::string& path, const std::string& base) {
    if (base.empty()) return path;
    const std::filesystem::path relative =
        std::filesystem::path(path).lexically_relative(std::filesystem::path(base));
    const std::string text = relative.string();
    if (text.empty() || text.rfind("..", 0) == 0) return path;
    return text;
}

bool HostInDomain(std::string_view host, std::string_view domain) {
    if (host.size() < domain.size() || domain.empty()) return false;
    if (host.substr(host.size() - domain.size()) != domain) return false;
    return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
}

bool ReadListFile(const std::string& path,
                  const std::function<bool(int, std::string_view, std::string&)>& entry,
                  std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot read the file";
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string_view text(line);
        const size_t first = text.find_first_not_of(" \t\r");
        if (first == std::string_view::npos || text[first] == '#') continue;
        text.remove_prefix(first);
        text = text.substr(0, text.find_last_not_of(" \t\r") + 1);
        std::string what;
        if (!entry(number, text, what)) {
            error = path + ":" + std::to_string(number) + ": " + what;
            return false;
        }
    }
    if (in.bad()) {
        error = path + ": cannot read the file";
        return false;
    }
    return true;
}

}  // namespace KxEngines
