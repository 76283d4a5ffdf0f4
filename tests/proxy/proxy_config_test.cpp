// The [proxy] table of kxproxy's configuration file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProxyConfig.h"
#include "TempFolder.h"

namespace {

using KxProxy::ProxyOptions;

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
    TempFolder dir;
    for (const auto& c : cases) {
        dir.Write("p.toml", c.text);
        ProxyOptions o;
        std::string error;
        EXPECT_FALSE(KxProxy::ReadProxyTable((dir.path() / "p.toml").string(), o, error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
    }
    ProxyOptions o;
    std::string error;
    EXPECT_FALSE(KxProxy::ReadProxyTable((dir.path() / "missing.toml").string(), o, error));
    EXPECT_NE(error.find("missing.toml"), std::string::npos) << error;
}

}  // namespace
