// Splitting content-block URLs into their parts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "UrlString.h"

namespace {

struct UrlCase {
    const char* name;
    const char* url;
    uint32_t scheme;
    const char* host;
    const char* port;
    const char* path;
    const char* file_name;
    const char* extension;
};

TEST(UrlString, SplitsIntoItsParts) {
    const UrlCase cases[] = {
        {"https_in_capitals", "HTTPS://SrvA/a/b.EXE?x=1.zip", kUrlSchemeHttps, "SrvA", "443", "/a/b.EXE?x=1.zip",
         "b.EXE", "EXE"},
        {"no_scheme_with_port", "SrvA:8080", kUrlSchemeHttp, "SrvA", "8080", "/", "", ""},
        {"mixed_case_http", "hTtP://h:8080/a/b/c.tar.gz", kUrlSchemeHttp, "h", "8080", "/a/b/c.tar.gz",
         "c.tar.gz", "gz"},
        {"dns_without_path", "dns://SrvA", kUrlSchemeDns, "SrvA", "53", "/", "", ""},
        {"dns_with_port", "DNS://SrvA:5353/q", kUrlSchemeDns, "SrvA", "5353", "/q", "q", ""},
        {"ipv6_with_port", "http://[::1]:81/x", kUrlSchemeHttp, "[::1]", "81", "/x", "x", ""},
        {"ipv6_alone", "http://[::1]", kUrlSchemeHttp, "[::1]", "80", "/", "", ""},
        {"ipv6_colon_last", "https://[fe80::1]:/", kUrlSchemeHttps, "[fe80::1]", "443", "/", "", ""},
        {"colon_last", "http://SrvA:", kUrlSchemeHttp, "SrvA", "80", "/", "", ""},
        {"colon_first", "http://:81/", kUrlSchemeHttp, "", "81", "/", "", ""},
        {"port_not_digits", "http://h:abc/", kUrlSchemeHttp, "h", "abc", "/", "", ""},
        {"dot_in_folder_only", "http://h/dir.d/file", kUrlSchemeHttp, "h", "80", "/dir.d/file", "file", ""},
        {"dot_last", "http://h/file.", kUrlSchemeHttp, "h", "80", "/file.", "file.", ""},
        {"dot_first", "http://h/.htaccess", kUrlSchemeHttp, "h", "80", "/.htaccess", ".htaccess", "htaccess"},
        {"slash_in_query", "https://h/dir/?q=a/b.exe", kUrlSchemeHttps, "h", "443", "/dir/?q=a/b.exe", "", ""},
        {"no_decoding", "http://h/Dir%20X/A%2Ebin", kUrlSchemeHttp, "h", "80", "/Dir%20X/A%2Ebin", "A%2Ebin",
         ""},
        // An unknown scheme is part of the host text.
        {"unknown_scheme", "ftp://h/x.txt", kUrlSchemeHttp, "ftp", "80", "//h/x.txt", "x.txt", "txt"},
        {"empty", "", kUrlSchemeHttp, "", "80", "/", "", ""},
        {"scheme_only", "https://", kUrlSchemeHttps, "", "443", "/", "", ""},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A heap copy of exactly the text and its NUL, so a read past the
        // end shows under the sanitizer.
        const size_t size = std::strlen(c.url) + 1;
        const std::unique_ptr<char[]> text(new char[size]);
        std::memcpy(text.get(), c.url, size);
        CUrlString url(text.get());
        EXPECT_EQ(url.GetScheme(), c.scheme);
        EXPECT_EQ(url.GetHost(), c.host);
        EXPECT_EQ(url.GetPort(), c.port);
        EXPECT_EQ(url.GetPath(), c.path);
        EXPECT_EQ(url.GetFileName(), c.file_name);
        EXPECT_EQ(url.GetFileExtension(), c.extension);

        // The extension asked first derives the file name on the way.
        CUrlString extension_first(text.get());
        EXPECT_EQ(extension_first.GetFileExtension(), c.extension);
        EXPECT_EQ(extension_first.GetFileName(), c.file_name);
    }
}

TEST(UrlString, NullUrlLeavesEveryFieldEmpty) {
    CUrlString url(nullptr);
    EXPECT_EQ(url.GetScheme(), kUrlSchemeNone);
    EXPECT_EQ(url.GetHost(), "");
    EXPECT_EQ(url.GetPort(), "");
    EXPECT_EQ(url.GetPath(), "");
    EXPECT_EQ(url.GetFileName(), "");
    EXPECT_EQ(url.GetFileExtension(), "");
}

}  // namespace
