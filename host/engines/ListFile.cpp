#include "ListFile.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "KxPlatform.h"
#include "KxAscii.h"
#include "KxNumericHost.h"

namespace KxEngines {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Dotted(uint32_t v4) {
    return std::to_string(v4 >> 24) + "." + std::to_string((v4 >> 16) & 0xFF) + "." +
           std::to_string((v4 >> 8) & 0xFF) + "." + std::to_string(v4 & 0xFF);
}


}  // namespace

std::string Ipv6Text(const uint8_t bytes[16]) {
    std::array<uint16_t, 8> g{};
    for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>((bytes[2 * k] << 8) | bytes[2 * k + 1]);
    if (std::all_of(g.begin(), g.begin() + 5, [](uint16_t v) { return v == 0; }) && g[5] == 0xFFFF)
        return Dotted((uint32_t{g[6]} << 16) | g[7]);
    // The longest run of two zero groups or more (the first of equal runs)
    // as "::", lower-case hex without leading zeros.
    int best = -1, best_len = 1;
    for (int k = 0; k < 8;) {
        int end = k;
        while (end < 8 && g[end] == 0) ++end;
        if (end - k > best_len) {
            best = k;
            best_len = end - k;
        }
        k = end == k ? k + 1 : end;
    }
    std::string out;
    char group[8];
    for (int k = 0; k < 8; ++k) {
        if (k == best) {
            out += "::";
            k += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out.push_back(':');
        std::snprintf(group, sizeof group, "%x", g[k]);
        out += group;
    }
    return out;
}

std::string NormalizedPath(std::string_view path) {
    static const char kHex[] = "0123456789ABCDEF";
    const auto escapes = [](std::string_view text) {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            const int high = text[i] == '%' && i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
            const int low = high >= 0 ? HexDigit(text[i + 2]) : -1;
            if (low < 0) {
                out.push_back(text[i]);
                continue;
            }
            const char c = static_cast<char>(high * 16 + low);
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~') {
                out.push_back(c);
            } else {
                out += {'%', kHex[high], kHex[low]};
            }
            i += 2;
        }
        return out;
    };
    const size_t end = KxPlatform::FindFirstOf(path, "?#");
    std::string single;
    for (char c : escapes(path.substr(0, end))) {
        if (c == '/' && !single.empty() && single.back() == '/') continue;
        single.push_back(c);
    }
    // "." and ".." segments, never above the root.
    std::string out;
    std::string_view in(single);
    const auto starts = [&in](std::string_view p) { return in.substr(0, p.size()) == p; };
    const auto drop_last = [&out] {
        const size_t slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (starts("../")) {
            in.remove_prefix(3);
        } else if (starts("./") || starts("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (starts("/../")) {
            in.remove_prefix(3);
            drop_last();
        } else if (in == "/..") {
            in = "/";
            drop_last();
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            const size_t next = std::min(in.size(), in.find('/', 1));
            out.append(in.substr(0, next));
            in.remove_prefix(next);
        }
    }
    if (end != std::string_view::npos) out += escapes(path.substr(end));
    return out;
}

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
        // One text per address, as the URLs rated spell it.
        const std::string text(host);
        uint8_t bytes[16];
        if (!KxPlatform::ParseIpv6Text(text.c_str(), bytes)) return {};
        return Ipv6Text(bytes);
    }
    uint32_t v4 = 0;
    if (KxPlatform::ParseNumericIpv4(host, v4)) return Dotted(v4);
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
    rest = rest.substr(0, KxPlatform::FindFirstOf(rest, "/?#"));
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
