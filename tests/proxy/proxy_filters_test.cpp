// The proxy's parts that decide and tell: which feature decided (from the
// records the module hands over), the access log line, whether a tunnel
// target is the proxy itself, and the proxy's own pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "AccessLog.h"
#include "HostServices.h"
#include "OwnAddress.h"
#include "ProxyPage.h"
#include "TempFolder.h"
#include "TestHost.h"

namespace {

using KxProxy::AccessEntry;
using KxProxy::FeatureTap;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- which feature decided ------------------------------------------------------

class FeatureTapTest : public ::testing::Test {
protected:
    void SetUp() override { table_ = KxHost::BindHostServices(&host_); }
    void TearDown() override { KxHost::BindHostServices(nullptr); }
    KxHost::TestHost host_;
    const KxsmHostTable* table_ = nullptr;
};

// Records as the module's features make them, through the table.
enum Step { HostLog, HostNotice, UrlNotice, UrlLog, ContentNotice, ContentLog, PrivacyLog,
            PrivacyNotice, VirusLog, VirusNotice, FileEventLog };

void Make(const KxsmHostTable& t, Step s) {
    static char rec[8];
    switch (s) {
        case HostLog: t.writelog(3, 128, u"h", 0); break;
        case HostNotice: t.notify(3, 128, rec, sizeof rec); break;
        case UrlNotice: t.notifyEx(3, 4, 3, rec, sizeof rec); break;
        case UrlLog: t.writelog(3, 4, u"u", 7); break;
        case ContentNotice: t.notifyEx(3, 4, 4, rec, sizeof rec); break;
        case ContentLog: t.writelog(3, 4, u"c", 0); break;
        case PrivacyLog: t.writelog(3, 8, u"p", 0); break;
        case PrivacyNotice: t.notify(3, 8, rec, sizeof rec); break;
        case VirusLog: t.writelogEx(3, 1, 1, u"v", 0); break;
        case VirusNotice: t.notifyEx(3, 1, 1, rec, sizeof rec); break;
        case FileEventLog: t.writelog(3, 0x100, u"f", 0); break;
    }
}

std::vector<std::string> Names(uint32_t bits) {
    std::vector<std::string> out;
    const char* const* names = KxProxy::FeatureNames();
    for (uint32_t i = 0; names[i] != nullptr; ++i) {
        if (bits & (1u << i)) out.emplace_back(names[i]);
    }
    return out;
}

TEST_F(FeatureTapTest, TheLastRecordOfTheDecidingScanNamesTheFeature) {
    const struct {
        const char* name;
        std::vector<Step> steps;
        const char* decider;  // null: none
        std::vector<std::string> reported;
    } cases[] = {
        {"host filter", {HostLog, HostNotice}, "host_filter", {"host_filter"}},
        {"URL filter", {UrlNotice, UrlLog}, "url_filter", {"url_filter"}},
        {"content scan: the URL filter's code, told by its notice", {ContentNotice, ContentLog},
         "content_scan", {"content_scan"}},
        {"a rated URL passed, then privacy blocked", {UrlNotice, PrivacyLog, PrivacyNotice},
         "privacy", {"privacy"}},
        {"a rating notice alone is no detection", {UrlNotice}, "url_filter", {}},
        {"virus scan of a download", {VirusLog, VirusNotice}, "virus_scan", {"virus_scan"}},
        {"a record that did not fit: the notice tells", {HostNotice}, "host_filter", {}},
        {"a code of no feature that decides", {FileEventLog}, nullptr, {}},
        {"nothing reported", {}, nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeatureTap tap;
        auto scan = [&] {
            for (Step s : c.steps) Make(*table_, s);
            return 0;
        };
        KxProxy::WithTap(&tap, scan);
        if (c.decider == nullptr) {
            EXPECT_EQ(tap.Decider(), nullptr);
        } else {
            ASSERT_NE(tap.Decider(), nullptr);
            EXPECT_STREQ(tap.Decider(), c.decider);
        }
        EXPECT_EQ(Names(tap.Reported()), c.reported);
    }
}

TEST_F(FeatureTapTest, EachScanHasItsOwnDeciderAndTheTransactionKeepsEveryReport) {
    FeatureTap tap;
    // A log-only host on the request head, then a card number in the body.
    auto head = [&] {
        Make(*table_, HostLog);
        return 0;
    };
    auto body = [&] {
        Make(*table_, PrivacyLog);
        return 0;
    };
    auto quiet = [] { return 0; };
    KxProxy::WithTap(&tap, head);
    KxProxy::WithTap(&tap, body);
    EXPECT_STREQ(tap.Decider(), "privacy");
    KxProxy::WithTap(&tap, quiet);
    EXPECT_EQ(tap.Decider(), nullptr) << "a scan that reported nothing decided nothing";
    EXPECT_EQ(Names(tap.Reported()), (std::vector<std::string>{"host_filter", "privacy"}));
    // Outside a scan nothing is seen.
    Make(*table_, VirusLog);
    EXPECT_EQ(Names(tap.Reported()), (std::vector<std::string>{"host_filter", "privacy"}));
}

// ---- the access log line -------------------------------------------------------

AccessEntry SampleEntry() {
    AccessEntry e;
    // 2026-01-31T12:34:56.789Z
    e.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1769862896789));
    e.started = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
    e.client = "127.0.0.1";
    e.client_port = 40000;
    e.method = "GET";
    e.url = "http://a.test/";
    e.status = 200;
    e.bytes = 1234;
    e.verdict = "pass";
    return e;
}

TEST(AccessLine, HoldsEveryFieldAndEscapesWhatTheClientWrote) {
    AccessEntry e = SampleEntry();
    const auto end = e.started + std::chrono::microseconds(2500);
    EXPECT_EQ(KxProxy::FormatAccessLine(e, end),
              "{\"time\":\"2026-01-31T12:34:56.789Z\",\"client\":\"127.0.0.1\",\"client_port\":40000,"
              "\"method\":\"GET\",\"url\":\"http://a.test/\",\"status\":200,\"bytes\":1234,"
              "\"duration_ms\":2.500,\"verdict\":\"pass\",\"feature\":null,\"reported\":[]}");

    // Quotes, backslashes, control characters and bytes that are not UTF-8.
    e.url = "http://a.test/\"x\\y\x01\x7f\xff\xc3(/\xc3\xa9";
    e.verdict = "refused";
    e.feature = "proxy";
    e.detail = "bad \"request\"\n";
    const std::string line = KxProxy::FormatAccessLine(e, end);
    EXPECT_NE(line.find("\"url\":\"http://a.test/\\\"x\\\\y\\u0001\\u007f\xef\xbf\xbd\xef\xbf\xbd(/\xc3\xa9\""),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("\"feature\":\"proxy\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"detail\":\"bad \\\"request\\\"\\n\"}"), std::string::npos) << line;
    for (char ch : line) {
        EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << "a raw control character in " << line;
    }
}

TEST(AccessLine, ListsTheFeaturesThatReported) {
    KxHost::TestHost host;
    const KxsmHostTable* t = KxHost::BindHostServices(&host);
    AccessEntry e = SampleEntry();
    auto scan = [&] {
        t->writelog(3, 128, u"h", 0);
        t->writelog(3, 8, u"p", 0);
        return 0;
    };
    KxProxy::WithTap(&e.tap, scan);
    KxHost::BindHostServices(nullptr);
    e.verdict = "blocked";
    e.feature = e.tap.Decider();
    const std::string line = KxProxy::FormatAccessLine(e, e.started);
    EXPECT_NE(line.find("\"verdict\":\"blocked\",\"feature\":\"privacy\","
                        "\"reported\":[\"host_filter\",\"privacy\"]"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("\"duration_ms\":0.000"), std::string::npos) << line;
}

TEST(AccessLine, TimesAndDurationsOneAfterAnother) {
    // The same thread formats line after line: each gets its own second and
    // its own milliseconds, whatever the line before it had.
    using std::chrono::milliseconds;
    using std::chrono::microseconds;
    using Sys = std::chrono::system_clock;
    struct Case {
        int64_t epoch_ms;
        int64_t duration_us;
        const char* time;
        const char* duration;
    } cases[] = {
        {1769862896789, 2500, "2026-01-31T12:34:56.789Z", "2.500"},
        {1769862896001, 7, "2026-01-31T12:34:56.001Z", "0.007"},
        {1769862897000, 1234567, "2026-01-31T12:34:57.000Z", "1234.567"},
        {1769817600999, 999, "2026-01-31T00:00:00.999Z", "0.999"},
        {951782400000, -5, "2000-02-29T00:00:00.000Z", "0.000"},  // a clock that went back
        {1769862896789, 0, "2026-01-31T12:34:56.789Z", "0.000"},
    };
    AccessEntry e = SampleEntry();
    for (const Case& c : cases) {
        e.time = Sys::time_point(milliseconds(c.epoch_ms));
        const std::string line = KxProxy::FormatAccessLine(e, e.started + microseconds(c.duration_us));
        EXPECT_NE(line.find(std::string("{\"time\":\"") + c.time + "\","), std::string::npos) << line;
        EXPECT_NE(line.find(std::string("\"duration_ms\":") + c.duration + ","), std::string::npos)
            << line;
    }
}

TEST(AccessLogFile, AppendsOneLineAPerEntry) {
    TempFolder dir;
    const std::string path = (dir.path() / "access.jsonl").string();
    std::string error;
    {
        KxProxy::AccessLog log;
        ASSERT_TRUE(log.Open(path, error)) << error;
        AccessEntry e = SampleEntry();
        EXPECT_TRUE(log.Write(e, e.started));
        // A long line, then a short one: nothing of the first is left over.
        e.url = "http://long.test/" + std::string(100000, 'x');
        EXPECT_TRUE(log.Write(e, e.started));
        e.url = "http://b.test/";
        EXPECT_TRUE(log.Write(e, e.started));
    }
    {
        KxProxy::AccessLog again;  // appends, never truncates
        ASSERT_TRUE(again.Open(path, error)) << error;
        AccessEntry e = SampleEntry();
        EXPECT_TRUE(again.Write(e, e.started));
    }
    const std::string text = ReadAll(path);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    const std::string short_line = KxProxy::FormatAccessLine(SampleEntry(), SampleEntry().started);
    EXPECT_EQ(text.substr(0, short_line.size() + 1), short_line + "\n") << "as FormatAccessLine writes it";
    AccessEntry b = SampleEntry();
    b.url = "http://b.test/";
    EXPECT_NE(text.find("\n" + KxProxy::FormatAccessLine(b, b.started) + "\n"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');

    KxProxy::AccessLog none;
    EXPECT_TRUE(none.Open("", error)) << "no path: no log";
    EXPECT_FALSE(none.IsOpen());
    EXPECT_TRUE(none.Write(SampleEntry(), {}));
    KxProxy::AccessLog bad;
    EXPECT_FALSE(bad.Open((dir.path() / "missing" / "access.jsonl").string(), error));
    EXPECT_NE(error.find("access.jsonl"), std::string::npos) << error;
}

// ---- a tunnel to the proxy itself ------------------------------------------------

TEST(OwnAddress, EveryNameOfTheListeningSocketCounts) {
    using boost::asio::ip::make_address;
    const auto no_other = [](const boost::asio::ip::address&) { return false; };
    const auto lan_is_local = [](const boost::asio::ip::address& a) {
        return a == make_address("192.168.7.5");
    };
    const struct {
        const char* target;
        uint16_t port;
        const char* listen;
        bool lan_local;
        bool reaches;
    } cases[] = {
        {"127.0.0.1", 3128, "127.0.0.1", false, true},
        {"127.0.0.1", 3129, "127.0.0.1", false, false},  // another port
        {"127.0.0.2", 3128, "127.0.0.1", false, true},   // a loopback alias
        {"::1", 3128, "127.0.0.1", false, true},
        {"::ffff:127.0.0.1", 3128, "127.0.0.1", false, true},
        {"0.0.0.0", 3128, "127.0.0.1", false, true},     // this host
        {"::", 3128, "127.0.0.1", false, true},
        {"10.1.1.1", 3128, "127.0.0.1", false, false},
        {"127.0.0.1", 3128, "::1", false, true},
        {"192.168.7.5", 3128, "192.168.7.5", false, true},
        {"::ffff:192.168.7.5", 3128, "192.168.7.5", false, true},
        {"127.0.0.1", 3128, "192.168.7.5", false, false},  // not listening there
        {"192.168.7.6", 3128, "192.168.7.5", false, false},
        {"192.168.7.5", 3128, "0.0.0.0", true, true},      // a wildcard: any local address
        {"127.0.0.9", 3128, "0.0.0.0", true, true},
        {"192.168.7.6", 3128, "0.0.0.0", true, false},
        {"192.168.7.5", 3128, "::", true, true},
        {"192.168.7.5", 443, "::", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.target << ":" << c.port << " listening on "
                                          << c.listen);
        EXPECT_EQ(KxProxy::ReachesProxy(make_address(c.target), c.port, make_address(c.listen),
                                        3128, c.lan_local ? lan_is_local : no_other),
                  c.reaches);
    }
}

TEST(OwnAddress, LoopbackIsLocalAndADocumentationAddressIsNot) {
    using boost::asio::ip::make_address;
    EXPECT_TRUE(KxProxy::IsLocalAddress(make_address("127.0.0.1")));
    EXPECT_TRUE(KxProxy::IsLocalAddress(make_address("::ffff:127.0.0.1")));
    EXPECT_FALSE(KxProxy::IsLocalAddress(make_address("192.0.2.1")));
}

// ---- the proxy's own pages --------------------------------------------------------

TEST(ProxyPage, TheShippedTemplateGetsEveryValueEscapedOnce) {
    KxProxy::ProxyPage page;
    ASSERT_TRUE(page.Load(std::string(KXSM_SOURCE_DIR) + "/resources/" + KxProxy::kProxyPageFile));
    const std::string html =
        page.Render("400 Bad Request", "It said <b>%URL%</b> & more",
                    "http://x.test/<script>alert(\"1\")</script>%Title%");
    EXPECT_NE(html.find("<title>400 Bad Request</title>"), std::string::npos);
    EXPECT_NE(html.find("It said &lt;b&gt;%URL%&lt;/b&gt; &amp; more"), std::string::npos)
        << "a value that names a placeholder stays text";
    EXPECT_NE(html.find("http://x.test/&lt;script&gt;alert(&quot;1&quot;)&lt;/script&gt;%Title%"),
              std::string::npos);
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_EQ(html.find("%Detail%"), std::string::npos);
    EXPECT_NE(html.find("class=\"card\""), std::string::npos) << "the alert pages' look";
    EXPECT_NE(html.find("overflow-wrap: anywhere"), std::string::npos) << "long URLs wrap";
    EXPECT_NE(page.Render("431", "d", "").find("(not known)"), std::string::npos);
}

TEST(ProxyPage, WithoutATemplateThePlainPageIsStillEscaped) {
    TempFolder dir;
    dir.Write("bad.html", "<html>no placeholders</html>");
    KxProxy::ProxyPage page;
    EXPECT_FALSE(page.Load((dir.path() / "missing.html").string()));
    EXPECT_FALSE(page.Load((dir.path() / "bad.html").string())) << "not a template";
    EXPECT_FALSE(page.Loaded());
    const std::string html = page.Render("502 <Bad>", "a & b", "http://x/<i>");
    EXPECT_NE(html.find("<title>502 &lt;Bad&gt;</title>"), std::string::npos) << html;
    EXPECT_NE(html.find("a &amp; b"), std::string::npos) << html;
    EXPECT_NE(html.find("http://x/&lt;i&gt;"), std::string::npos) << html;
    EXPECT_EQ(html.find("<i>"), std::string::npos) << html;
}

}  // namespace
