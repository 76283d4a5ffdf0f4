#include "UrlString.h"

#include <string_view>

#include "KxAscii.h"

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
