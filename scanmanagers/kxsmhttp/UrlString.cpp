#include "UrlString.h"

#include <algorithm>
#include <string_view>

#include "KxAscii.h"
#include "UrlHostForms.h"

CUrlString::CUrlString(const char* url) {
    if (!url) return;
    std::string_view rest(url);

    struct Scheme {
        std::string_view prefix;  // lower case
        uint32_t id;
        const char* default_port;
    };
    static constexpr Scheme kSchemes[] = {
        {"http://", kUrlSchemeHttp, "80"},
        {"https://", kUrlSchemeHttps, "443"},
        {"dns://", kUrlSchemeDns, "53"},
    };
    const Scheme* scheme = &kSchemes[0];
    for (const Scheme& candidate : kSchemes) {
        if (KxPlatform::AsciiStartsWithNoCase(rest, candidate.prefix)) {
            scheme = &candidate;
            rest.remove_prefix(candidate.prefix.size());
            break;
        }
    }
    scheme_ = scheme->id;

    std::string_view host_part = rest;
    const size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
        path_.assign(rest.substr(slash));
        host_part = rest.substr(0, slash);
    } else {
        path_ = "/";
    }

    // The last colon separates the port, except inside a bare IPv6 literal
    // ("[::1]"), whose colons all belong to the host.
    const size_t colon = host_part.rfind(':');
    const bool splits = colon != std::string_view::npos &&
                        (colon == 0 || host_part.front() != '[' || host_part[colon - 1] == ']');
    if (splits) {
        host_.assign(host_part.substr(0, colon));
        port_.assign(host_part.substr(colon + 1));
    } else {
        host_.assign(host_part);
    }
    if (port_.empty()) port_ = scheme->default_port;
}

const std::string& CUrlString::GetFileName() {
    if (!file_name_done_) {
        std::string_view name(path_);
        name = name.substr(0, name.find('?'));
        const size_t slash = name.rfind('/');
        if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
        file_name_.assign(name);
        file_name_done_ = true;
    }
    return file_name_;
}

const std::string& CUrlString::GetFileExtension() {
    if (!file_extension_done_) {
        const std::string& name = GetFileName();
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot + 1 < name.size()) file_extension_ = name.substr(dot + 1);
        file_extension_done_ = true;
    }
    return file_extension_;
}

namespace KxUrl {

namespace {

// "." and ".." segments resolved from left to right as a URL reference is
// merged; ".." at the root stays at the root.
std::string RemoveDotSegments(std::string_view in) {
    std::string out;
    const auto starts = [&in](std::string_view prefix) { return in.substr(0, prefix.size()) == prefix; };
    const auto drop_last_segment = [&out] {
        const size_t slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (starts("../")) {
            in.remove_prefix(3);
        } else if (starts("./")) {
            in.remove_prefix(2);
        } else if (starts("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (starts("/../")) {
            in.remove_prefix(3);
            drop_last_segment();
        } else if (in == "/..") {
            in = "/";
            drop_last_segment();
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            const size_t next = in.find('/', 1);
            const size_t n = next == std::string_view::npos ? in.size() : next;
            out.append(in.substr(0, n));
            in.remove_prefix(n);
        }
    }
    return out;
}

bool IsSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string NormalizedPath(std::string_view path) {
    // Most paths are already in this form: no escape, no empty or dot
    // segment. They are copied as they are, without the passes below.
    if (path.find('%') == std::string_view::npos && path.find("//") == std::string_view::npos &&
        path.find("/.") == std::string_view::npos && (path.empty() || path.front() == '/')) {
        return std::string(path);
    }
    const size_t end = KxPlatform::FindFirstOf(path, "?#");
    const std::string decoded = NormalizePercentEncoding(path.substr(0, end));
    std::string single;
    single.reserve(decoded.size());
    for (char c : decoded) {
        if (c == '/' && !single.empty() && single.back() == '/') continue;
        single.push_back(c);
    }
    std::string out = RemoveDotSegments(single);
    if (end != std::string_view::npos) out += NormalizePercentEncoding(path.substr(end));
    return out;
}

std::string CanonicalUrl(std::string_view url) {
    std::string out;
    const size_t scheme = url.find("://");
    if (scheme != std::string_view::npos && scheme > 0 && scheme < KxPlatform::FindFirstOf(url, "/?#") &&
        std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(scheme), IsSchemeChar)) {
        out = KxPlatform::AsciiLowerCopy(url.substr(0, scheme + 3));
        url.remove_prefix(scheme + 3);
    }
    const size_t authority_end = KxPlatform::FindFirstOf(url, "/?#");
    std::string_view authority = url.substr(0, authority_end);
    // User info says who asks, never where the request goes.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    size_t host_end = authority.size();
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close != std::string_view::npos) host_end = close + 1;
    } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host_end = colon;
    }
    out += CanonicalHost(authority.substr(0, host_end));
    out.append(authority.substr(host_end));
    if (authority_end != std::string_view::npos) out += NormalizedPath(url.substr(authority_end));
    return out;
}

}  // namespace KxUrl
