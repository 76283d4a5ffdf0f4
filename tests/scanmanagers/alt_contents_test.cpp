// Alert page templates: the comma list, reading a page file with its base
// element, the two page-list grammars with their lookups and error lines,
// the initialisation order with its report, and lookups during a reload.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../Lib/TraceCapture.h"
#include "AltContents.h"

namespace {

void SetField(char* field, size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size));
}
#define SET_FIELD(record, name, text) SetField((record).name, sizeof((record).name), (text))

KxsmCommonConfig Record(const std::string& url_list, const std::string& credibility_list,
                        const std::string& host = "", const std::string& host_error = "",
                        const std::string& privacy = "", const std::string& content = "") {
    KxsmCommonConfig record{};
    SET_FIELD(record, url_alert_definition, url_list);
    SET_FIELD(record, url_credibility_definition, credibility_list);
    SET_FIELD(record, host_alert_page, host);
    SET_FIELD(record, host_error_page, host_error);
    SET_FIELD(record, privacy_alert_page, privacy);
    SET_FIELD(record, content_scan_alert_page, content);
    return record;
}

class AltContentsTest : public TraceCapture {
protected:
    void SetUp() override {
        TraceCapture::SetUp();
        // Page files hold their own name, so a lookup shows which one it found.
        for (const char* name : {"a.html", "b.html", "d.html", "r.html", "q,1.html", "x.html"})
            pages_.Write(name, name);
    }
    std::string Folder() const { return pages_.str(); }

    std::string Url(const CAlertPages& pages, const std::string& code) const {
        std::string page = "stale";
        EXPECT_EQ(pages.UrlAlertPage(code, page), 0);
        return page;
    }
    std::string Credibility(const CAlertPages& pages, const std::string& key) const {
        std::string page = "stale";
        EXPECT_EQ(pages.CredibilityPage(key, page), 0);
        return page;
    }
    std::string Single(const CAlertPages& pages, CAlertPages::Single which) const {
        std::string page = "stale";
        EXPECT_EQ(pages.SinglePage(which, page), 0);
        return page;
    }

    TempFolder pages_;
};

TEST(Csv, SplitAndJoin) {
    struct Case {
        const char* text;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a,", {"a", ""}},
        {",", {"", ""}},
        {" a , b", {" a ", " b"}},
        {"\"x,y\",z", {"x,y", "z"}},
        {"a\"\"b", {"a\"b"}},
        {"\"a\"\"b,c\"", {"a\"b,c"}},
        {"p\"q,r\"s,t", {"pq,rs", "t"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CCsv csv;
        csv.Split("stale,fields");
        csv.Split(c.text);
        EXPECT_EQ(csv.Fields(), c.fields);
    }
    // Join quotes a field with a comma and doubles its quotes; Split reads
    // the result back to the same fields.
    CCsv csv;
    csv.Split("\"x,y\",q\"\"r,,01");
    EXPECT_EQ(csv.Join(), "\"x,y\",q\"\"r,,01");
    CCsv again;
    again.Split(csv.Join());
    EXPECT_EQ(again.Fields(), csv.Fields());
}

TEST_F(AltContentsTest, LoadInsertsTheBaseElementBeforeTheFirstHeadEndTag) {
    const std::string base = "<base href=\"file://" + Folder() + "\">";
    const std::string big(1500, 'x');  // spans several read chunks
    struct Case {
        std::string file;
        std::string expected;
    };
    const Case cases[] = {
        {"<html><head><title>t</title></head><body></body></html>",
         "<html><head><title>t</title>" + base + "</head><body></body></html>"},
        {"<HTML><HEAD></HEAD></HTML>", "<HTML><HEAD>" + base + "</HEAD></HTML>"},
        {"<head></HeAd></head>", "<head>" + base + "</HeAd></head>"},
        {big + "</b></h></head>" + big, big + "</b></h>" + base + "</head>" + big},
        // No head end tag: kept byte for byte, NUL bytes included.
        {std::string("<p>a\0b</p></body>", 17), std::string("<p>a\0b</p></body>", 17)},
        {"<head>x</hea", "<head>x</hea"},
        {"</", "</"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.substr(0, 40));
        pages_.Write("page.html", c.file);
        CAltContents page;
        ASSERT_EQ(page.LoadFromFolder(Folder(), "page.html"), 0);
        EXPECT_EQ(page.Text(), c.expected);
    }
    ExpectErrorsSince(nullptr);
}

TEST_F(AltContentsTest, LoadFailures) {
    CAltContents page;
    pages_.Write("page.html", "old");
    ASSERT_EQ(page.LoadFromFolder(Folder(), "page.html"), 0);

    // An empty name is no failure: the page is just empty.
    EXPECT_EQ(page.LoadFromFolder(Folder(), ""), 0);
    EXPECT_EQ(page.Text(), "");
    EXPECT_EQ(page.LoadFromFolder(Folder(), nullptr), 0);
    ExpectErrorsSince(nullptr);

    ASSERT_EQ(page.LoadFromFolder(Folder(), "page.html"), 0);
    EXPECT_EQ(page.LoadFromFolder(Folder(), "none.html"), KXSM_E_FILE_NOT_FOUND);
    EXPECT_EQ(page.Text(), "");
    ExpectErrorsSince(("::fopen() failed (file='" + Folder() +
                       "none.html', errno=2: No such file or directory)")
                          .c_str());

    Mark();
    EXPECT_EQ(page.LoadFromFolder("", "page.html"), KXSM_E_FAIL);
    ExpectErrorsSince("GetApplicationPath() failed");

    // A folder cannot be read as a page (the open or the read fails).
    Mark();
    std::filesystem::create_directory(pages_.path() / "sub");
    EXPECT_EQ(page.LoadFromFolder(Folder(), "sub"), KXSM_E_FILE_IO);
    EXPECT_EQ(page.Text(), "");
    const std::vector<std::string> errors = ErrorsSince();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].rfind("::fread() failed (file='" + Folder() + "sub', errno=", 0) == 0 ||
                errors[0].rfind("::fopen() failed (file='" + Folder() + "sub', errno=", 0) == 0)
        << errors[0];
}

// The URL alert page list: which page each group code finds, or the error
// lines of a list that is refused.
TEST_F(AltContentsTest, UrlAlertPageList) {
    struct Case {
        const char* setting;
        int32_t status;
        std::vector<std::string> errors;                         // without the init line
        std::vector<std::pair<const char*, const char*>> finds;  // code -> page
    };
    const Case cases[] = {
        {"d.html", 0, {}, {{"01", "d.html"}, {"DT", "d.html"}, {"", "d.html"}}},
        {"a.html<01:0a>,d.html",
         0,
         {},
         {{"01", "a.html"}, {"0A", "a.html"}, {"0a", "d.html"}, {"02", "d.html"}}},
        // The default may come first; a later entry wins a key.
        {"d.html,a.html<01:02>,b.html<02>", 0, {}, {{"01", "a.html"}, {"02", "b.html"}}},
        // No ">": the keys run to the end of the entry; text after ">" is ignored.
        {"a.html<01:02,b.html<03>zz,d.html",
         0,
         {},
         {{"02", "a.html"}, {"03", "b.html"}, {"ZZ", "d.html"}}},
        {"a.html<>,d.html", 0, {}, {{"01", "d.html"}}},
        // Quotes keep a comma inside one entry's file name.
        {"\"q,1.html\"", 0, {}, {{"01", "q,1.html"}}},
        {"a.html,b.html", -3, {"Default URL aleart file appears 2 times: a.html,b.html"}, {}},
        {"a.html<01>", -3, {"Default URL aleart file appears 0 times: a.html<01>"}, {}},
        {"", -3, {"Default URL aleart file appears 0 times: "}, {}},
        {"a.html<01:1>,d.html", -3, {"Group code must be 2 bytes: 01,1"}, {}},
        {"a.html<01:>,d.html", -3, {"Group code must be 2 bytes: 01,"}, {}},
        {"<01>,d.html", -3, {"URL alert file is empty"}, {}},
        {"d.html,", -3, {"URL alert file is empty"}, {}},
        {"a.html<01>,none.html",
         -6,
         {"::fopen() failed (file='" + Folder() + "none.html', errno=2: No such file or directory)"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        Mark();
        CAlertPages pages;
        std::vector<int32_t> reports;
        const int32_t status = pages.InitializeInFolder(
            Folder(), Record(c.setting, "d.html"), [&](int32_t s) { reports.push_back(s); });
        EXPECT_EQ(status, c.status);
        std::vector<std::string> errors = c.errors;
        if (c.status != 0) {
            errors.push_back("Failed to initialize URL alert page (err=" +
                             std::to_string(c.status) + ")");
            EXPECT_EQ(reports, std::vector<int32_t>{c.status});
        } else {
            EXPECT_TRUE(reports.empty());
        }
        EXPECT_EQ(ErrorsSince(), errors);
        for (const auto& [code, page] : c.finds) EXPECT_EQ(Url(pages, code), page) << code;
    }
}

TEST_F(AltContentsTest, CredibilityPageList) {
    struct Case {
        const char* setting;
        int32_t status;
        std::vector<std::string> errors;
        std::vector<std::pair<const char*, const char*>> finds;  // key -> page
    };
    const Case cases[] = {
        // Keys are taken as written: any length, no case change.
        {"r.html<3:01:0a:123>,d.html",
         0,
         {},
         {{"3", "r.html"},
          {"01", "r.html"},
          {"0a", "r.html"},
          {"0A", "d.html"},
          {"123", "r.html"},
          {"DT", "d.html"},
          {"4", "d.html"}}},
        {"r.html<3>,a.html<3>,d.html", 0, {}, {{"3", "a.html"}}},
        {"r.html,d.html", -3, {"Default URL aleart file appears 2 times: r.html,d.html"}, {}},
        {"r.html<3>", -3, {"Default URL aleart file appears 0 times: r.html<3>"}, {}},
        {"<3>,d.html", -3, {"URL alert file is empty"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        Mark();
        CAlertPages pages;
        std::vector<int32_t> reports;
        const int32_t status = pages.InitializeInFolder(
            Folder(), Record("d.html", c.setting), [&](int32_t s) { reports.push_back(s); });
        EXPECT_EQ(status, c.status);
        std::vector<std::string> errors = c.errors;
        if (c.status != 0) {
            errors.push_back("Failed to initialize URL credibility alert page (err=" +
                             std::to_string(c.status) + ")");
            EXPECT_EQ(reports, std::vector<int32_t>{c.status});
        }
        EXPECT_EQ(ErrorsSince(), errors);
        for (const auto& [key, page] : c.finds) EXPECT_EQ(Credibility(pages, key), page) << key;
    }
}

TEST_F(AltContentsTest, LookupsOfPagesNeverLoadedAreEmpty) {
    CAlertPages pages;
    EXPECT_EQ(Url(pages, "01"), "");
    EXPECT_EQ(Credibility(pages, "DT"), "");
    EXPECT_EQ(Single(pages, CAlertPages::Single::HostAlert), "");
}

// Each step's failure: its line, one report, and the pages of the steps
// after it keep what the previous load gave them.
TEST_F(AltContentsTest, InitializationStopsAtTheFirstFailingStep) {
    using S = CAlertPages::Single;
    struct Case {
        int step;  // field that names a missing file: 0..5
        const char* line;
    };
    const Case cases[] = {
        {0, "Failed to initialize URL alert page (err=-6)"},
        {1, "Failed to initialize URL credibility alert page (err=-6)"},
        {2, "Failed to initialize Host alert page (err=-6)"},
        {3, "Failed to initialize Host error page (err=-6)"},
        {4, "Failed to initialize Privacy Protection alert page (err=-6)"},
        {5, "Failed to initialize Http Content Scan alert page (err=-6)"},
    };
    const S singles[] = {S::HostAlert, S::HostError, S::Privacy, S::ContentScan};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CAlertPages pages;
        ASSERT_EQ(pages.InitializeInFolder(
                      Folder(), Record("a.html", "a.html", "a.html", "a.html", "a.html", "a.html"),
                      nullptr),
                  0);
        std::string fields[6] = {"b.html", "b.html", "b.html", "b.html", "b.html", "b.html"};
        fields[c.step] = "none.html";
        Mark();
        std::vector<int32_t> reports;
        EXPECT_EQ(pages.InitializeInFolder(
                      Folder(),
                      Record(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]),
                      [&](int32_t s) { reports.push_back(s); }),
                  KXSM_E_FILE_NOT_FOUND);
        EXPECT_EQ(reports, std::vector<int32_t>{KXSM_E_FILE_NOT_FOUND});
        const std::vector<std::string> errors = ErrorsSince();
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[1], c.line);

        // Steps before the failure have the new pages, the failed one is
        // empty, the later ones keep the old pages.
        auto expected = [&](int step) {
            return step < c.step ? "b.html" : step == c.step ? "" : "a.html";
        };
        EXPECT_EQ(Url(pages, "01"), expected(0));
        EXPECT_EQ(Credibility(pages, "01"), expected(1));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(Single(pages, singles[i]), expected(2 + i)) << i;
    }
}

TEST_F(AltContentsTest, EmptySinglePageNamesAreNoFailure) {
    CAlertPages pages;
    ASSERT_EQ(pages.InitializeInFolder(Folder(), Record("d.html", "d.html", "a.html", "b.html",
                                                        "r.html", "x.html"),
                                       nullptr),
              0);
    std::vector<int32_t> reports;
    EXPECT_EQ(pages.InitializeInFolder(Folder(), Record("d.html", "d.html"),
                                       [&](int32_t s) { reports.push_back(s); }),
              0);
    EXPECT_TRUE(reports.empty());
    ExpectErrorsSince(nullptr);
    for (auto which : {CAlertPages::Single::HostAlert, CAlertPages::Single::HostError,
                       CAlertPages::Single::Privacy, CAlertPages::Single::ContentScan})
        EXPECT_EQ(Single(pages, which), "");
}

// A name field filled to its last byte has no NUL: exactly its 257 bytes
// are the name, not the field after it.
TEST_F(AltContentsTest, RecordFieldsWithoutTerminatorAreBounded) {
    KxsmCommonConfig record = Record("d.html", "d.html");
    std::memset(record.host_alert_page, 'h', sizeof(record.host_alert_page));
    std::memset(record.host_error_page, 'e', sizeof(record.host_error_page));
    CAlertPages pages;
    EXPECT_NE(pages.InitializeInFolder(Folder(), record, nullptr), 0);
    const std::vector<std::string> errors = ErrorsSince();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("(file='" + Folder() + std::string(257, 'h') + "', errno="),
              std::string::npos)
        << errors[0];
    EXPECT_EQ(errors[1].rfind("Failed to initialize Host alert page (err=", 0), 0u);
}

// Reloads alternate between two page sets while other threads look pages
// up: every lookup sees one whole set, never a cleared map.
TEST_F(AltContentsTest, LookupsDuringReloadSeeOneWholeSet) {
    const KxsmCommonConfig first = Record("a.html<01>,b.html", "a.html<3>,b.html", "a.html");
    const KxsmCommonConfig second = Record("b.html<01>,a.html", "b.html<3>,a.html", "b.html");
    CAlertPages pages;
    ASSERT_EQ(pages.InitializeInFolder(Folder(), first, nullptr), 0);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            std::string page;
            for (int i = 0; i < 20000 && !done; ++i) {
                for (int32_t s : {pages.UrlAlertPage("01", page), pages.CredibilityPage("3", page),
                                  pages.UrlAlertPage("02", page)}) {
                    if (s != 0 || (page != "a.html" && page != "b.html")) ++bad;
                }
            }
        });
    }
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(pages.InitializeInFolder(Folder(), i % 2 ? first : second, nullptr), 0);
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
