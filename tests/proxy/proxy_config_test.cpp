// The [proxy] table of kxproxy's configuration file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProxyConfig.h"
#include "TempFolder.h"

namespace {

using KxProxy::ProxyOptions;

// Each case's text, written as `name`, is refused with a message holding
// the case's error.
template <typename Cases>
void ExpectRefused(const char* name, const Cases& cases) {
    TempFolder dir;
    for (const auto& c : cases) {
        dir.Write(name, c.text);
        ProxyOptions o;
        std::string error;
        EXPECT_FALSE(KxProxy::ReadProxyTable((dir.path() / name).string(), o, error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
    }
}

TEST(ProxyTable, SetsWhatItNamesAndLeavesTheRest) {
    TempFolder dir;
    dir.Write("p.toml",
              "[folders]\nlog = \"x\"\n"
              "[proxy]\nlisten = \"::1\"\nport = 0\nthreads = 4\n"
              "max_header = 2048\nmax_body = 10\ntimeout = 5\nmodule = \"lib/m.so\"\n"
              "io_threads = 2\nkeepalive_timeout = 3\nmax_connections = 500\n"
              "tunnel_ports = [443, 8443]\n");
    ProxyOptions o;
    std::string error;
    ASSERT_TRUE(KxProxy::ReadProxyTable((dir.path() / "p.toml").string(), o, error)) << error;
    EXPECT_EQ(o.listen, "::1");
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.threads, 4u);
    EXPECT_EQ(o.max_header, 2048u);
    EXPECT_EQ(o.max_body, 10u);
    EXPECT_EQ(o.timeout, 5u);
    EXPECT_EQ(o.io_threads, 2u);
    EXPECT_EQ(o.keepalive_timeout, 3u);
    EXPECT_EQ(o.max_connections, 500u);
    EXPECT_TRUE(o.max_connections_given) << "a bound the user set is never lowered to fit";
    EXPECT_EQ(o.module, (dir.path() / "lib/m.so").string()) << "relative to the file";
    EXPECT_EQ(o.tunnel_ports, (std::vector<uint16_t>{443, 8443}));

    dir.Write("none.toml", "[folders]\nlog = \"x\"\n");
    ProxyOptions untouched;
    ASSERT_TRUE(KxProxy::ReadProxyTable((dir.path() / "none.toml").string(), untouched, error));
    EXPECT_EQ(untouched.port, ProxyOptions{}.port);
    EXPECT_EQ(untouched.listen, ProxyOptions{}.listen);
    EXPECT_FALSE(untouched.max_connections_given);
    EXPECT_EQ(untouched.tunnel_ports, std::vector<uint16_t>{443}) << "https only by default";

    dir.Write("closed.toml", "[proxy]\ntunnel_ports = []\n");
    ASSERT_TRUE(KxProxy::ReadProxyTable((dir.path() / "closed.toml").string(), o, error)) << error;
    EXPECT_TRUE(o.tunnel_ports.empty()) << "no tunnel at all";
}

TEST(ProxyTable, BadValuesAreRefusedWithTheirPlace) {
    const struct {
        const char* text;
        const char* error;  // a part of the message
    } cases[] = {
        {"[proxy]\nport = 65536\n", "p.toml:2:8: \"port\" in [proxy] takes a number from 0 to 65535"},
        {"[proxy]\nport = \"80\"\n", "\"port\" in [proxy] takes a number"},
        {"[proxy]\nthreads = 0\n", "\"threads\" in [proxy] takes a number from 1"},
        {"[proxy]\nmax_header = 100\n", "\"max_header\""},
        {"[proxy]\nmax_connections = 0\n", "\"max_connections\" in [proxy] takes a number from 1"},
        {"[proxy]\nkeepalive_timeout = 0\n", "\"keepalive_timeout\" in [proxy] takes a number from 1"},
        {"[proxy]\nmax_body = 4294967296\n", "\"max_body\""},
        {"[proxy]\nlisten = \"\"\n", "\"listen\" in [proxy] must be a non-empty string"},
        {"[proxy]\nlisten = 1\n", "\"listen\" in [proxy] must be a non-empty string"},
        {"[proxy]\nbind = \"x\"\n", "unknown key \"bind\" in [proxy]"},
        {"[proxy]\ntunnel_ports = 443\n", "\"tunnel_ports\" in [proxy] must be a list of ports"},
        {"[proxy]\ntunnel_ports = [443, 0]\n",
         "p.toml:2:22: \"tunnel_ports\" in [proxy] takes ports from 1 to 65535"},
        {"[proxy]\ntunnel_ports = [\"443\"]\n", "\"tunnel_ports\" in [proxy] takes ports"},
        {"[proxy]\ntunnel_ports = [65536]\n", "\"tunnel_ports\" in [proxy] takes ports"},
        {"proxy = 3\n", "\"proxy\" must be a table"},
        {"[proxy\n", "p.toml:1:"},
    };
    ExpectRefused("p.toml", cases);
    TempFolder dir;
    ProxyOptions o;
    std::string error;
    EXPECT_FALSE(KxProxy::ReadProxyTable((dir.path() / "missing.toml").string(), o, error));
    EXPECT_NE(error.find("missing.toml"), std::string::npos) << error;
}

TEST(TlsTable, SetsInterceptionWithPathsFromTheFilesFolder) {
    TempFolder dir;
    dir.Write("t.toml",
              "[tls]\nintercept = true\nca = \"ca\"\nupstream_ca = \"/etc/o.pem\"\nleaf_cache = 7\n"
              "bypass = [\"Bank.Example.\", \"10.0.0.1\", \"[2001:DB8:0::1]\", \"under_score.test\"]\n");
    ProxyOptions o;
    std::string error;
    ASSERT_TRUE(KxProxy::ReadProxyTable((dir.path() / "t.toml").string(), o, error)) << error;
    EXPECT_TRUE(o.tls.intercept);
    EXPECT_EQ(o.tls.ca, (dir.path() / "ca").string());
    EXPECT_EQ(o.tls.upstream_ca, "/etc/o.pem");
    EXPECT_EQ(o.tls.leaf_cache, 7u);
    EXPECT_EQ(o.tls.bypass,
              (std::vector<std::string>{"bank.example", "10.0.0.1", "2001:db8::1", "under_score.test"}))
        << "matched in one spelling";

    dir.Write("off.toml", "[proxy]\nport = 1\n");
    ProxyOptions off;
    ASSERT_TRUE(KxProxy::ReadProxyTable((dir.path() / "off.toml").string(), off, error)) << error;
    EXPECT_FALSE(off.tls.intercept) << "off unless asked for";
    EXPECT_TRUE(off.tls.ca.empty());
    EXPECT_TRUE(off.tls.bypass.empty());
    EXPECT_EQ(off.tls.leaf_cache, 1000u);

    // A CA named but interception off: read, not required to exist.
    dir.Write("named.toml", "[tls]\nca = \"/nowhere\"\n");
    ASSERT_TRUE(KxProxy::ReadProxyTable((dir.path() / "named.toml").string(), off, error)) << error;
    EXPECT_FALSE(off.tls.intercept);
}

TEST(TlsTable, BadValuesAreRefusedWithTheirPlace) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"[tls]\nintercept = true\n", "t.toml:2:13: \"intercept\" in [tls] needs \"ca\""},
        {"[tls]\nintercept = 1\n", "t.toml:2:13: \"intercept\" in [tls] must be true or false"},
        {"[tls]\nintercept = \"yes\"\n", "\"intercept\" in [tls] must be true or false"},
        {"[tls]\nca = \"\"\n", "\"ca\" in [tls] must be a non-empty string"},
        {"[tls]\nca = 3\n", "\"ca\" in [tls] must be a non-empty string"},
        {"[tls]\nupstream_ca = []\n", "\"upstream_ca\" in [tls] must be a non-empty string"},
        {"[tls]\nleaf_cache = 0\n", "\"leaf_cache\" in [tls] takes a number from 1 to 1000000"},
        {"[tls]\nleaf_cache = 1000001\n", "\"leaf_cache\" in [tls] takes a number from 1"},
        {"[tls]\nleaf_cache = 1.5\n", "\"leaf_cache\" in [tls] takes a number"},
        {"[tls]\nbypass = \"bank.example\"\n", "\"bypass\" in [tls] must be a list of host names"},
        {"[tls]\nbypass = [\"ok.example\", \"*.bank.example\"]\n",
         "t.toml:2:25: \"bypass\" in [tls] takes host names and IP addresses"},
        {"[tls]\nbypass = [\"bank.example:443\"]\n", "t.toml:2:11: \"bypass\""},
        {"[tls]\nbypass = [\"https://bank.example\"]\n", "\"bypass\" in [tls] takes host names"},
        {"[tls]\nbypass = [\"\"]\n", "\"bypass\" in [tls] takes host names"},
        {"[tls]\nbypass = [443]\n", "\"bypass\" in [tls] takes host names"},
        {"[tls]\nbypass = [\"a..b\"]\n", "\"bypass\" in [tls] takes host names"},
        {"[tls]\nintercpt = true\n", "unknown key \"intercpt\" in [tls]"},
        {"tls = true\n", "\"tls\" must be a table"},
    };
    ExpectRefused("t.toml", cases);
}

}  // namespace
