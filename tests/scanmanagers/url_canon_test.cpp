// The one spelling of a URL the rating engines get: every way of writing a
// host or a path that reaches the same resource comes out the same, and
// what is not an equivalent spelling is left alone.
#include <gtest/gtest.h>

#include <string>

#include "UrlHostForms.h"
#include "UrlString.h"

namespace {

struct Case {
    const char* in;
    const char* out;
};

TEST(CanonicalHost, EverySpellingOfAHostComesOutTheSame) {
    const Case cases[] = {
        // Case, the root's dot, escapes of unreserved characters.
        {"EVIL.example", "evil.example"},
        {"evil.example.", "evil.example"},
        {"Evil.Example.", "evil.example"},
        {"evil%2eexample", "evil.example"},
        {"%65vil.example", "evil.example"},
        {"%45VIL%2Eexample%2E", "evil.example"},
        // Numeric IPv4 forms the resolver connects to.
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.1.", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"0x7f000001", "127.0.0.1"},
        {"0X7F000001", "127.0.0.1"},
        {"017700000001", "127.0.0.1"},
        {"0177.0.0.1", "127.0.0.1"},
        {"0x7f.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"127.0.1", "127.0.0.1"},
        {"0x7f.1", "127.0.0.1"},
        {"127.000.000.001", "127.0.0.1"},
        {"010.0.0.1", "8.0.0.1"},
        {"192.168.0x1.0377", "192.168.1.255"},
        {"0", "0.0.0.0"},
        // IPv6 literals: mapped ones as IPv4, the rest in the recommended form.
        {"[::ffff:127.0.0.1]", "127.0.0.1"},
        {"[::ffff:7f00:1]", "127.0.0.1"},
        {"[::FFFF:7F00:0001]", "127.0.0.1"},
        {"[0:0:0:0:0:ffff:0102:0304]", "1.2.3.4"},
        {"[0:0:0:0:0:0:0:1]", "[::1]"},
        {"[2001:DB8::0:1]", "[2001:db8::1]"},
        {"[::127.0.0.1]", "[::7f00:1]"},
        // Not addresses: kept, only lower-cased.
        {"256.0.0.1", "256.0.0.1"},
        {"1.2.3.4.5", "1.2.3.4.5"},
        {"4294967296", "4294967296"},
        {"1.16777216", "1.16777216"},
        {"08.0.0.1", "08.0.0.1"},
        {"0x1g.0.0.1", "0x1g.0.0.1"},
        {"1..2", "1..2"},
        {"123.example", "123.example"},
        {"example.123x", "example.123x"},
        {"[fe80::1%25eth0]", "[fe80::1%25eth0]"},
        {"[not-an-address]", "[not-an-address]"},
        // Escapes of reserved bytes stay escapes.
        {"evil%2Fexample", "evil%2fexample"},
        {"evil%40example", "evil%40example"},
        {"evil%zzexample%4", "evil%zzexample%4"},
        {".", "."},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(KxUrl::CanonicalHost(c.in), c.out) << c.in;
}

TEST(NormalizedPath, DotSegmentsSlashesAndEscapes) {
    const Case cases[] = {
        {"/blocked", "/blocked"},
        {"/a/../blocked", "/blocked"},
        {"/./blocked", "/blocked"},
        {"//blocked", "/blocked"},
        {"///a//b///", "/a/b/"},
        {"/%62locked", "/blocked"},
        {"/%2e/blocked", "/blocked"},
        {"/x/%2E%2E/blocked", "/blocked"},
        {"/x/.%2e/blocked", "/blocked"},
        {"/a//../blocked", "/blocked"},
        {"/a/b/c/./../../g", "/a/g"},
        {"/a/b/../../../../blocked", "/blocked"},
        {"/../blocked", "/blocked"},
        {"/..", "/"},
        {"/.", "/"},
        {"/a/.", "/a/"},
        {"/a/..", "/"},
        {"/a/b/..", "/a/"},
        {"/a/..b/c.", "/a/..b/c."},
        {"/.../x", "/.../x"},
        {"/%7Euser/%7euser", "/~user/~user"},
        // Other escapes stay, hex digits upper case; a lone '%' stays.
        {"/a%2fb", "/a%2Fb"},
        {"/a%2f..%2fb", "/a%2F..%2Fb"},
        {"/%e2%82%ac", "/%E2%82%AC"},
        {"/100%", "/100%"},
        {"/%4", "/%4"},
        {"/%%41", "/%A"},
        // The query and fragment keep their slashes and dots.
        {"/a/../b?x=/../y&%63=%2f", "/b?x=/../y&c=%2F"},
        {"/a?b//c", "/a?b//c"},
        {"/a#/../b", "/a#/../b"},
        {"?q=1", "?q=1"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(KxUrl::NormalizedPath(c.in), c.out) << c.in;
}

TEST(CanonicalUrl, HostAndPathTogetherAndTheRestAsWritten) {
    const Case cases[] = {
        {"http://EVIL.example./a/../blocked", "http://evil.example/blocked"},
        {"HTTP://evil.example:8080//blocked", "http://evil.example:8080/blocked"},
        {"https://[::ffff:7f00:1]:443/%62locked", "https://127.0.0.1:443/blocked"},
        {"http://[::1]/", "http://[::1]/"},
        {"http://[0::1]:81", "http://[::1]:81"},
        {"http://2130706433:80/./x", "http://127.0.0.1:80/x"},
        {"http://user:pass@EVIL.example/x", "http://evil.example/x"},
        {"http://allowed.example@evil.example/", "http://evil.example/"},
        {"http://evil.example?q=/../x", "http://evil.example?q=/../x"},
        {"http://evil.example", "http://evil.example"},
        {"http://evil.example:", "http://evil.example:"},
        // Without a scheme the text starts with the host.
        {"EVIL.example:8080/./x", "evil.example:8080/x"},
        {"evil.example/a?u=http://x/../y", "evil.example/a?u=http://x/../y"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(KxUrl::CanonicalUrl(c.in), c.out) << c.in;
}

TEST(CanonicalUrl, TheSameSpellingTwiceIsStable) {
    // Rating the canonical URL again must not move it further.
    const char* urls[] = {"http://EVIL.example./a/%2e%2e/%7Eb//c?%41=%2f",
                          "http://[::FFFF:7f00:1]:8/x/../../y", "http://0x7f.1/%25%32%65/"};
    for (const char* url : urls) {
        const std::string once = KxUrl::CanonicalUrl(url);
        EXPECT_EQ(KxUrl::CanonicalUrl(once), once) << url;
    }
}

}  // namespace
