// Alert pages in the module: KxsmInit loads the pages the common record
// names, stops on a page that cannot be loaded, and the reload of the common
// configuration loads them again. The shipped pages are checked for the
// placeholders their features fill.
#include <algorithm>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "HttpScanManager.h"
#include "ModuleFixture.h"

namespace {

using KxHost::HostConfiguration;

const int kAnchor = 0;  // any address inside the test program, which sits beside the pages

template <size_t N>
void SetName(char (&field)[N], const char* text) {
    std::memset(field, 0, N);
    std::strncpy(field, text, N - 1);
}

class AlertPagesModuleTest : public ModuleTest {
protected:
    std::vector<KxHost::HostCall> Reports() const { return host_.CallsNamed("ReportError"); }
    uint64_t CreateReloading() {
        KxsmContextConfig config{KXSM_PROTOCOL_ID, 0, 1};
        const uint64_t h = module_->CreateContext(&config);
        if (h) live_.insert(h);
        return h;
    }
};

}  // namespace

TEST_F(AlertPagesModuleTest, InitLoadsEveryPageTheRecordNames) {
    Init();
    for (const char* field :
         {"AlertPages/url-block.html", "AlertPages/url-reputation.html", "AlertPages/host-block.html",
          "AlertPages/host-error.html", "AlertPages/privacy-block.html",
          "AlertPages/content-block.html"}) {
        EXPECT_EQ(CountTraced(std::string("Loading: '") + field + "'"), 1u) << field;
    }
    EXPECT_TRUE(Reports().empty());
    EXPECT_EQ(CountTraced("KxsmInit() returns"), 1u);
}

TEST_F(AlertPagesModuleTest, APageThatCannotBeLoadedStopsInit) {
    struct Case {
        const char* what;
        void (*set)(KxsmCommonConfig&);
        int32_t status;
        const char* line;
    };
    const Case cases[] = {
        {"missing host alert page",
         [](KxsmCommonConfig& c) { SetName(c.host_alert_page, "AlertPages/none.html"); }, -6,
         "Failed to initialize Host alert page (err=-6)"},
        {"missing credibility page",
         [](KxsmCommonConfig& c) { SetName(c.url_credibility_definition, "none.html"); }, -6,
         "Failed to initialize URL credibility alert page (err=-6)"},
        {"no URL alert pages at all",
         [](KxsmCommonConfig& c) { SetName(c.url_alert_definition, ""); }, -3,
         "Failed to initialize URL alert page (err=-3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh module copy per case; the log folder is shared, so count
        // what this case added.
        TearDown();
        SetUp();
        const std::string outer = "Failed to initialize alert pages (err=" +
                                  std::to_string(c.status) + ")";
        const size_t lines_before = CountTraced(c.line), outer_before = CountTraced(outer),
                     returns_before = CountTraced("KxsmInit() returns");
        HostConfiguration config;
        c.set(config.common);
        host_.ServeConfiguration(config);
        host_.ClearCalls();
        EXPECT_EQ(module_->Init(table_), c.status);
        const auto reports = Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].args, (std::vector<uint64_t>{0, KXSM_MODULE_ID,
                                                          static_cast<uint32_t>(c.status)}));
        EXPECT_EQ(CountTraced(c.line), lines_before + 1);
        EXPECT_EQ(CountTraced(outer), outer_before + 1);
        EXPECT_EQ(CountTraced("KxsmInit() returns"), returns_before);
    }
}

TEST_F(AlertPagesModuleTest, EmptySinglePageNamesLetInitSucceed) {
    HostConfiguration config;
    SetName(config.common.host_alert_page, "");
    SetName(config.common.host_error_page, "");
    SetName(config.common.privacy_alert_page, "");
    SetName(config.common.content_scan_alert_page, "");
    host_.ServeConfiguration(config);
    Init();
    EXPECT_TRUE(Reports().empty());
    EXPECT_EQ(CountTraced("Loading: 'AlertPages/host-block.html'"), 0u);
}

TEST_F(AlertPagesModuleTest, ReloadLoadsThePagesAgainAndFailsOnAMissingOne) {
    Init();
    HostConfiguration broken;
    SetName(broken.common.privacy_alert_page, "AlertPages/none.html");
    host_.ServeConfiguration(broken);
    host_.ClearCalls();
    EXPECT_EQ(CreateReloading(), 0u);
    const auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].args, (std::vector<uint64_t>{0, KXSM_MODULE_ID,
                                                      static_cast<uint32_t>(-6)}));
    EXPECT_EQ(CountTraced("Failed to initialize Privacy Protection alert page (err=-6)"), 1u);
    EXPECT_EQ(CountTraced("Failed to reload alert pages (err=-6"), 1u);
    EXPECT_EQ(CountTraced("Failed to reload common configuration (err=-6"), 1u);

    host_.ServeConfiguration(HostConfiguration{});
    host_.ClearCalls();
    EXPECT_NE(CreateReloading(), 0u);
    EXPECT_TRUE(Reports().empty());
    // Loaded at init, at the failed reload and at this one.
    EXPECT_EQ(CountTraced("Loading: 'AlertPages/url-block.html'"), 3u);
}

// The pages shipped beside the module, as the manager holds them: each has a
// head (so it gets the base element) and exactly the placeholders its
// feature fills; the URL pages carry the continue-browse sections.
TEST(ShippedAlertPages, CarryThePlaceholdersOfTheirFeature) {
    KxHost::TestHost host;
    host.ServeConfiguration(HostConfiguration{});
    const KxsmHostTable* table = KxHost::BindHostServices(&host);
    auto manager = std::make_unique<CHttpScanManager>();
    ASSERT_EQ(manager->Init(table, &kAnchor), 0);
    const CAlertPages& pages = manager->AlertPages();

    const std::vector<std::string> all = {
        "%URL%",    "%Category%",       "%CategoryGroup%", "%CredibilityLevel%",
        "%OZKScore%", "%DestIP%",       "%HCSScore%",      "%ThreatType%",
        "%Challenge%", "%AddToWhiteList%", "%AllowOnce%", "%PrivacyItem%"};
    const std::vector<std::string> url = {"%URL%",       "%Category%",      "%CategoryGroup%",
                                          "%CredibilityLevel%", "%OZKScore%", "%Challenge%",
                                          "%AddToWhiteList%",   "%AllowOnce%"};
    struct Page {
        const char* name;
        std::string text;
        std::vector<std::string> placeholders;
    };
    std::vector<Page> shipped(6);
    shipped[0] = {"URL alert", {}, url};
    ASSERT_EQ(pages.UrlAlertPage("01", shipped[0].text), 0);
    shipped[1] = {"credibility", {}, url};
    ASSERT_EQ(pages.CredibilityPage("DT", shipped[1].text), 0);
    shipped[2] = {"host alert", {}, {"%URL%", "%DestIP%"}};
    ASSERT_EQ(pages.SinglePage(CAlertPages::Single::HostAlert, shipped[2].text), 0);
    shipped[3] = {"host error", {}, {"%URL%", "%DestIP%"}};
    ASSERT_EQ(pages.SinglePage(CAlertPages::Single::HostError, shipped[3].text), 0);
    shipped[4] = {"privacy", {}, {"%URL%", "%PrivacyItem%"}};
    ASSERT_EQ(pages.SinglePage(CAlertPages::Single::Privacy, shipped[4].text), 0);
    shipped[5] = {"content scan", {}, {"%URL%", "%HCSScore%", "%ThreatType%"}};
    ASSERT_EQ(pages.SinglePage(CAlertPages::Single::ContentScan, shipped[5].text), 0);

    const std::regex base("<base href=\"file://[^\"]+\"></head>");
    for (const Page& page : shipped) {
        SCOPED_TRACE(page.name);
        EXPECT_TRUE(std::regex_search(page.text, base));
        EXPECT_NE(page.text.find("<meta charset=\"utf-8\">"), std::string::npos);
        // Nothing is fetched from elsewhere.
        EXPECT_EQ(page.text.find("src="), std::string::npos);
        EXPECT_EQ(page.text.find("<link"), std::string::npos);
        for (const std::string& p : all) {
            const bool wanted = std::find(page.placeholders.begin(), page.placeholders.end(), p) !=
                                page.placeholders.end();
            EXPECT_EQ(page.text.find(p) != std::string::npos, wanted) << p;
        }
        // A placeholder filled with escaped text never sits in a single-quoted attribute.
        EXPECT_EQ(page.text.find("='%"), std::string::npos);
        // A long URL wraps where the line ends, short values stay whole:
        // the values are in <dd>, spaces made &nbsp;.
        EXPECT_NE(page.text.find("dd { margin: 0; min-width: 0; overflow-wrap: anywhere; }"),
                  std::string::npos);
        EXPECT_EQ(page.text.find("break-all"), std::string::npos);
        // No page of a block shows the check mark that reads as "safe".
        EXPECT_EQ(page.text.find("l5 5 9-10"), std::string::npos);
        const bool url_page = page.placeholders == url;
        for (const char* marker :
             {"<!--KxpxContinueBrowse-->", "<!--/KxpxContinueBrowse-->", "<!--KxpxLowSecurity-->",
              "<!--/KxpxLowSecurity-->", "<!--KxpxHighSecurity-->", "<!--/KxpxHighSecurity-->"})
            EXPECT_EQ(page.text.find(marker) != std::string::npos, url_page) << marker;
        if (url_page) {
            // The challenge answer goes out as "?Response=" after the link.
            EXPECT_NE(page.text.find("action=\"%AllowOnce%\""), std::string::npos);
            EXPECT_NE(page.text.find("name=\"Response\""), std::string::npos);
        }
    }
    // The host error page is what a host the administrator listed gets: it
    // must not send the user looking for a network fault.
    for (const char* advice : {"reload the page.", "connected to the Internet", "could not be checked"})
        EXPECT_EQ(shipped[3].text.find(advice), std::string::npos) << advice;
    EXPECT_NE(shipped[3].text.find("Reloading the page will not help"), std::string::npos);
    manager->Exit();
    manager.reset();
    KxHost::BindHostServices(nullptr);
}
