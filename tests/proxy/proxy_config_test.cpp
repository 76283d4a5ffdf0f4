// The proxy's side of the boundary: what its content blocks carry besides
// the message, and the [proxy] table of its configuration file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "KxPlatform.h"
#include "ModuleDriver.h"
#include "ProxyConfig.h"
#include "TempFolder.h"
#include "TestHost.h"

namespace {

using KxProxy::ProxyOptions;

const std::string kRequest = "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n";

struct Recorded {
    const KxsmContentBlock* blocks = nullptr;
    size_t count = 0;
};

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(module_.Load(KXSM_RECORDING_MODULE, error)) << error;
        recorded_ = reinterpret_cast<RecordedFn>(
            KxPlatform::GetSymbol(KxPlatform::LoadLibrary(KXSM_RECORDING_MODULE), "RecordedBlocks"));
        ASSERT_NE(recorded_, nullptr);
    }
    const KxsmContentBlock& Last() const {
        size_t n = 0;
        const KxsmContentBlock* b = recorded_(&n);
        EXPECT_GT(n, 0u);
        return b[n - 1];
    }
    using RecordedFn = const KxsmContentBlock* (*)(size_t*);
    KxHost::TestHost host_;
    KxProxy::ScanModule module_;
    RecordedFn recorded_ = nullptr;
};

TEST_F(DriverTest, BlocksCarryServerAddressUserAgentAndTime) {
    KxProxy::Transaction t(module_, host_, KXSM_FEATURE_URL_FILTER, "http://example.test/");
    t.ScanRequest(kRequest, "");
    EXPECT_EQ(Last().address_family, 0u) << "no address before the origin is connected";

    const uint8_t v4[4] = {127, 0, 0, 9};
    t.SetServerAddress(v4, sizeof v4);
    t.SetUserAgent(std::string(400, 'u'));
    const auto before = std::chrono::system_clock::now();
    t.ScanResponseHead("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false);
    const KxsmContentBlock& b = Last();
    EXPECT_EQ(b.address_family, KXSM_AF_INET);
    EXPECT_EQ(std::memcmp(b.server_address, "\x7f\x00\x00\x09\x00\x00\x00\x00", 8), 0);
    EXPECT_EQ(std::strlen(b.user_agent), KXSM_USER_AGENT_CHARS - 1);
    // FILETIME of now, within a minute.
    const uint64_t unix_100ns = b.timestamp - 116444736000000000ull;
    const auto at = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(unix_100ns * 100)));
    EXPECT_LT(std::chrono::abs(at - before), std::chrono::minutes(1));

    uint8_t v6[16] = {};
    v6[15] = 1;
    t.SetServerAddress(v6, sizeof v6);
    t.ScanResponseHead("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false);
    EXPECT_EQ(Last().address_family, KXSM_AF_INET6);
    EXPECT_EQ(std::memcmp(Last().server_address, v6, 16), 0);

    // A size that is neither keeps the last address.
    t.SetServerAddress(v4, 3);
    t.ScanResponseHead("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false);
    EXPECT_EQ(Last().address_family, KXSM_AF_INET6);
    EXPECT_EQ(host_.OutstandingBlocks(), 0u);
}

TEST(ProxyTable, SetsWhatItNamesAndLeavesTheRest) {
    TempFolder dir;
    dir.Write("p.toml",
              "[folders]\nlog = \"x\"\n"
              "[proxy]\nlisten = \"::1\"\nport = 0\nthreads = 4\n"
              "max_header = 2048\nmax_body = 10\ntimeout = 5\nmodule = \"lib/m.so\"\n");
    ProxyOptions o;
    std::string error;
    ASSERT_TRUE(KxProxy::ReadProxyTable((dir.path() / "p.toml").string(), o, error)) << error;
    EXPECT_EQ(o.listen, "::1");
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.threads, 4u);
    EXPECT_EQ(o.max_header, 2048u);
    EXPECT_EQ(o.max_body, 10u);
    EXPECT_EQ(o.timeout, 5u);
    EXPECT_EQ(o.module, (dir.path() / "lib/m.so").string()) << "relative to the file";

    dir.Write("none.toml", "[folders]\nlog = \"x\"\n");
    ProxyOptions untouched;
    ASSERT_TRUE(KxProxy::ReadProxyTable((dir.path() / "none.toml").string(), untouched, error));
    EXPECT_EQ(untouched.port, ProxyOptions{}.port);
    EXPECT_EQ(untouched.listen, ProxyOptions{}.listen);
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
        {"[proxy]\nmax_body = 4294967296\n", "\"max_body\""},
        {"[proxy]\nlisten = \"\"\n", "\"listen\" in [proxy] must be a non-empty string"},
        {"[proxy]\nlisten = 1\n", "\"listen\" in [proxy] must be a non-empty string"},
        {"[proxy]\nbind = \"x\"\n", "unknown key \"bind\" in [proxy]"},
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
