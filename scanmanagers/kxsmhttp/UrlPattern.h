// URL patterns with '*' wildcards and the request URLs they are matched
// against. Both sides are percent-decoded and ASCII lower-cased, numeric
// IPv6 hosts are written in full, and hosts with non-ASCII characters are
// also matched in their "xn--" form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One compiled wildcard pattern.
class CUrlWildCardMatch {
public:
    CUrlWildCardMatch() = default;
    virtual ~CUrlWildCardMatch() = default;

    // Compiles `pattern`; a null or empty one matches every subject. False
    // only when memory runs out (the matcher is then empty).
    bool Set(const char* pattern);
    bool Set(std::string_view pattern);
    bool Match(std::string_view subject) const;

private:
    std::string prefix_;               // the subject begins with it
    std::string suffix_;               // the subject ends with it
    std::vector<std::string> middle_;  // found in order between them
    bool exact_ = false;               // no star: the subject equals the prefix
};

// A request URL in the form the matchers compare.
class CMatchingUrl {
public:
    static constexpr uint32_t kPlain = 1;
    static constexpr uint32_t kAsciiCompatible = 2;  // the host holds "xn--"

    CMatchingUrl() = default;
    virtual ~CMatchingUrl() = default;

    // False for a null URL or when memory runs out.
    bool Set(const char* url);

    uint32_t Kind() const { return kind_; }
    const std::string& AsciiCompatibleText() const { return ace_scheme_host_; }
    const std::string& SchemeHost() const { return scheme_host_; }
    const std::string& Path() const { return path_; }

private:
    uint32_t kind_ = 0;
    std::string ace_scheme_host_;
    std::string scheme_host_;
    std::string path_;
};

// A stored URL pattern: host matchers in both forms and a path matcher.
class CMatchingUrlRecord {
public:
    static constexpr uint32_t kWrittenForm = 1;
    static constexpr uint32_t kAsciiCompatibleForm = 2;
    static constexpr uint32_t kNonAsciiHost = 4;

    CMatchingUrlRecord() = default;
    virtual ~CMatchingUrlRecord() = default;

    // False for a null or empty pattern, or when memory runs out.
    bool Set(const char* pattern);
    // Whether `url` falls under this pattern.
    bool Test(const CMatchingUrl& url) const;

    uint32_t Kind() const { return kind_; }

private:
    uint32_t kind_ = 0;
    CUrlWildCardMatch ace_host_;
    CUrlWildCardMatch host_;
    CUrlWildCardMatch path_;
};

namespace KxUrl {

// Splits at the first '/' after "://" (or the first '/' when there is none):
// the scheme-and-host text and the path from that '/' on (empty when none).
void SplitSchemeHost(std::string_view url, std::string& scheme_host, std::string& path);

}  // namespace KxUrl
