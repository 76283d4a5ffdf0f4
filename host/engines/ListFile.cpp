#include "ListFile.h"

#include <fstream>

namespace KxEngines {

std::string NormalizeHost(std::string_view host) {
    if (host.substr(0, 2) == "*.") host.remove_prefix(2);
    if (!host.empty() && host[0] == '.') host.remove_prefix(1);
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return {};
    bool has_colon = false;
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '.' || c == ':';
        if (!ok) return {};
        has_colon = has_colon || c == ':';
    }
    if (host.find("..") != std::string_view::npos) return {};
    // A colon only in IPv6 texts, which are hexadecimal.
    if (has_colon) {
        for (char c : host) {
            const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                             (c >= 'A' && c <= 'F') || c == ':' || c == '.';
            if (!hex) return {};
        }
    }
    return KxPlatform::AsciiLowerCopy(host);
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
