// Which host names a bypass entry covers, in the spelling certificates and
// lists compare.
#include <gtest/gtest.h>

#include "TlsStream.h"

namespace {

TEST(TlsNames, CanonicalSpelling) {
    EXPECT_EQ(KxProxy::CanonicalHost("WWW.Example.COM."), "www.example.com");
    EXPECT_EQ(KxProxy::CanonicalHost("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(KxProxy::CanonicalHost("FD00::1"), "fd00::1");
    EXPECT_EQ(KxProxy::CanonicalHost("0:0:0:0:0:0:0:1"), "::1");
    EXPECT_EQ(KxProxy::CanonicalHost("FD00:0::0:1"), "fd00::1");
    EXPECT_EQ(KxProxy::CanonicalHost("."), "");
}

TEST(TlsNames, EntryCoversHostAndSubdomains) {
    struct Case {
        const char* host;
        const char* entry;
        bool covered;
    };
    const Case cases[] = {
        {"bank.test", "bank.test", true},
        {"www.bank.test", "bank.test", true},
        {"a.b.bank.test", "bank.test", true},
        {"mybank.test", "bank.test", false},  // not a subdomain, only the same end
        {"bank.test.evil", "bank.test", false},
        {"test", "bank.test", false},
        {"bank.test", "", false},
        {"10.0.0.1", "10.0.0.1", true},
        {"110.0.0.1", "10.0.0.1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KxProxy::CoveredBy(c.host, c.entry), c.covered) << c.host << " by " << c.entry;
    }
}

}  // namespace
