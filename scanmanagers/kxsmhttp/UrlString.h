// A URL split into scheme, host, port and path, with the file name and
// extension of the path derived on first use. The text is taken as written:
// no case folding, no decoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

constexpr uint32_t kUrlSchemeNone = 0;  // built from a null URL
constexpr uint32_t kUrlSchemeHttp = 1;  // also when no scheme is written
constexpr uint32_t kUrlSchemeHttps = 2;
constexpr uint32_t kUrlSchemeDns = 3;

class CUrlString {
public:
    // `url` is NUL-terminated; a null URL leaves every field empty.
    explicit CUrlString(const char* url);
    virtual ~CUrlString() = default;

    // Host as written, brackets of an IPv6 literal kept.
    const std::string& GetHost() const { return host_; }
    // Port digits as written, or the scheme's default.
    const std::string& GetPort() const { return port_; }
    // From the first "/" after the scheme to the end, query included; "/"
    // when the URL has no path.
    const std::string& GetPath() const { return path_; }
    uint32_t GetScheme() const { return scheme_; }

    // Last segment of the path before any query; may be empty.
    const std::string& GetFileName();
    // Text after the last "." of the file name, case kept; may be empty.
    const std::string& GetFileExtension();

private:
    std::string host_;
    std::string port_;
    std::string path_;
    std::string file_name_;
    std::string file_extension_;
    uint32_t scheme_ = kUrlSchemeNone;
    bool file_name_done_ = false;
    bool file_extension_done_ = false;
};

namespace KxUrl {

// A path with its query as matching compares it: unreserved characters
// percent-decoded and other escapes in upper case, repeated slashes made
// one, and "." and ".." segments resolved, never above the root. The query
// and fragment only get the escapes normalized.
std::string NormalizedPath(std::string_view path);

// The URL the rating engines are given, so that spellings of one resource
// rate alike: scheme in lower case, user info dropped, the host canonical
// (KxUrl::CanonicalHost), the port as written, the path normalized. The
// request itself is not changed by this.
std::string CanonicalUrl(std::string_view url);

}  // namespace KxUrl
