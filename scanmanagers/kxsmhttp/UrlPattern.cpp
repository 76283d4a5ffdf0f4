#include "UrlPattern.h"

#include <cstring>
#include <new>

#include "KxAscii.h"
#include "KxComn_String.h"
#include "UrlHostForms.h"

namespace {

std::string Decoded(std::string_view text) {
    const std::string in(text);
    std::string out(in.size() + 1, '\0');
    const int64_t n = KxCommon::String::PercentDecode(in.c_str(), out.data());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

std::string DecodedLower(std::string_view text) {
    std::string s = Decoded(text);
    KxPlatform::AsciiLowerInPlace(s);
    return s;
}

bool ContainsNoCase(const std::string& text, std::string_view word) {
    std::string lower = text;
    KxPlatform::AsciiLowerInPlace(lower);
    return lower.find(word) != std::string::npos;
}

bool HasHighByte(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) > 127) return true;
    }
    return false;
}

// The host inside a scheme-and-host text: after "://" when there is one.
size_t HostStart(const std::string& scheme_host) {
    const size_t scheme = scheme_host.find("://");
    return scheme == std::string::npos ? 0 : scheme + 3;
}

// Rewrites the host part [start, end) of `text` in full IPv6 form when it
// is a numeric IPv6 address.
void CanonicalizeHost(std::string& text, size_t start, size_t end) {
    const std::string host = text.substr(start, end - start);
    const std::string canonical = KxUrl::CanonicalIpv6Host(host);
    if (canonical != host) text.replace(start, end - start, canonical);
}

}  // namespace

namespace KxUrl {

void SplitSchemeHost(std::string_view url, std::string& scheme_host, std::string& path) {
    const size_t scheme = url.find("://");
    const size_t slash = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    if (slash == std::string_view::npos) {
        scheme_host.assign(url);
        path.clear();
    } else {
        scheme_host.assign(url.substr(0, slash));
        path.assign(url.substr(slash));
    }
}

}  // namespace KxUrl

bool CUrlWildCardMatch::Set(const char* pattern) {
    return Set(pattern == nullptr ? std::string_view() : std::string_view(pattern));
}

bool CUrlWildCardMatch::Set(std::string_view pattern) {
    prefix_.clear();
    suffix_.clear();
    middle_.clear();
    exact_ = false;
    if (pattern.empty()) return true;
    try {
        std::vector<std::string> pieces;
        size_t at = 0;
        while (at <= pattern.size()) {
            size_t star = pattern.find('*', at);
            if (star == std::string_view::npos) star = pattern.size();
            if (star > at) pieces.push_back(DecodedLower(pattern.substr(at, star - at)));
            at = star + 1;
        }
        const bool leading_star = pattern.front() == '*';
        const bool trailing_star = pattern.back() == '*';
        size_t first = 0, last = pieces.size();
        if (!leading_star && !pieces.empty()) {
            prefix_ = std::move(pieces[first++]);
            exact_ = first == last && !trailing_star;
        }
        if (!trailing_star && first < last) suffix_ = std::move(pieces[--last]);
        for (size_t i = first; i < last; ++i) middle_.push_back(std::move(pieces[i]));
    } catch (const std::bad_alloc&) {
        prefix_.clear();
        suffix_.clear();
        middle_.clear();
        exact_ = false;
        return false;
    }
    return true;
}

bool CUrlWildCardMatch::Match(std::string_view subject) const {
    size_t pos = 0;
    if (!prefix_.empty() || exact_) {
        if (subject.substr(0, prefix_.size()) != prefix_) return false;
        if (exact_) return subject.size() == prefix_.size();
        pos = prefix_.size();
    }
    for (const std::string& piece : middle_) {
        if (pos >= subject.size()) return false;
        const size_t found = subject.find(piece, pos);
        if (found == std::string_view::npos) return false;
        pos = found + piece.size();
    }
    if (!suffix_.empty()) {
        if (subject.size() - pos < suffix_.size()) return false;
        return subject.substr(subject.size() - suffix_.size()) == suffix_;
    }
    return true;
}

bool CMatchingUrl::Set(const char* url) {
    kind_ = 0;
    if (url == nullptr) return false;
    try {
        std::string scheme_host, path;
        KxUrl::SplitSchemeHost(url, scheme_host, path);
        if (path.empty()) path = "/";
        scheme_host = Decoded(scheme_host);
        path = Decoded(path);
        CanonicalizeHost(scheme_host, HostStart(scheme_host), scheme_host.size());
        KxPlatform::AsciiLowerInPlace(scheme_host);
        KxPlatform::AsciiLowerInPlace(path);
        scheme_host_ = std::move(scheme_host);
        path_ = std::move(path);
        if (scheme_host_.find("xn--") != std::string::npos) {
            kind_ = kAsciiCompatible;
            ace_scheme_host_ = scheme_host_;
        } else {
            kind_ = kPlain;
            ace_scheme_host_.clear();
        }
    } catch (const std::bad_alloc&) {
        kind_ = 0;
        return false;
    }
    return true;
}

bool CMatchingUrlRecord::Set(const char* pattern) {
    kind_ = 0;
    if (pattern == nullptr || *pattern == '\0') return false;
    try {
        std::string scheme_host, path;
        KxUrl::SplitSchemeHost(pattern, scheme_host, path);
        const size_t host_start = HostStart(scheme_host);
        size_t host_end = scheme_host.size();
        if (path.empty()) {
            if (!scheme_host.empty() && scheme_host.back() == '*') {
                // Any path; the host checks leave the star out.
                path = "*";
                if (host_end > host_start) --host_end;
            } else {
                path = "/";
            }
        }
        const size_t tail = scheme_host.size() - host_end;
        CanonicalizeHost(scheme_host, host_start, host_end);
        host_end = scheme_host.size() - tail;
        const std::string host = scheme_host.substr(host_start, host_end - host_start);

        if (ContainsNoCase(host, "xn--")) {
            kind_ = kAsciiCompatibleForm;
        } else if (HasHighByte(host)) {
            kind_ = kWrittenForm | kNonAsciiHost;
        } else {
            kind_ = kWrittenForm;
        }
        if (kind_ & kAsciiCompatibleForm) {
            if (!ace_host_.Set(scheme_host)) kind_ &= ~kAsciiCompatibleForm;
        }
        if (kind_ & kNonAsciiHost) {
            std::string ace;
            if (KxUrl::AsciiCompatibleUrl(scheme_host, ace) && ace_host_.Set(ace)) {
                kind_ |= kAsciiCompatibleForm;
            }
        }
        return host_.Set(scheme_host) && path_.Set(path);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool CMatchingUrlRecord::Test(const CMatchingUrl& url) const {
    if ((kind_ & kAsciiCompatibleForm) && (url.Kind() & CMatchingUrl::kAsciiCompatible) &&
        ace_host_.Match(url.AsciiCompatibleText()) && path_.Match(url.Path())) {
        return true;
    }
    return (kind_ & kWrittenForm) && (url.Kind() & CMatchingUrl::kPlain) &&
           host_.Match(url.SchemeHost()) && path_.Match(url.Path());
}
