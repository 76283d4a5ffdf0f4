#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "EngineConfig.h"
#include "EngineHost.h"
#include "TempFolder.h"

using namespace KxEngines;

namespace {

const std::string kExample = std::string(KXSM_SOURCE_DIR) + "/examples/kxproxy.toml";

std::string Text(const char (&field)[257]) { return std::string(field); }

}  // namespace

TEST(EngineConfig, ExampleFileGivesEnginesAndRecords) {
    EngineConfig c;
    std::string error;
    ASSERT_TRUE(LoadEngineConfig(kExample, c, error)) << error;
    EXPECT_TRUE(c.url_rating.enabled);
    ASSERT_EQ(c.url_rating.categories.size(), 2u);
    const Category& g = c.url_rating.categories[0];
    EXPECT_EQ(g.key, "gambling");
    EXPECT_EQ(g.code, "GB");
    EXPECT_EQ(g.group_code, "LE");
    EXPECT_TRUE(g.block);
    EXPECT_FALSE(c.url_rating.categories[1].block);
    EXPECT_EQ(std::filesystem::path(c.url_rating.lists),
              std::filesystem::path(KXSM_SOURCE_DIR) / "examples/lists/categories");
    EXPECT_TRUE(c.host_filter.enabled);
    ASSERT_EQ(c.privacy.patterns.size(), 2u);
    EXPECT_EQ(c.privacy.patterns[0].kind, PrivacyKind::Card);
    EXPECT_TRUE(c.privacy.patterns[0].block);
    EXPECT_EQ(c.privacy.patterns[1].kind, PrivacyKind::Email);
    EXPECT_FALSE(c.privacy.patterns[1].block);
    EXPECT_EQ(c.content_scan.rules.size(), 2u);

    // The records: URL filter on, content scan off, shipped alert pages.
    EXPECT_EQ(c.records.url_filter_on, 1u);
    EXPECT_EQ(c.records.content_scan_on, 0u);
    EXPECT_EQ(c.records.content_scan.action_mode, 1u);
    const KxsmCommonConfig pages = KxHost::DefaultCommonConfig();
    EXPECT_EQ(Text(c.records.common.host_alert_page), Text(pages.host_alert_page));
    EXPECT_EQ(Text(c.records.common.url_alert_definition), Text(pages.url_alert_definition));
    EXPECT_EQ(c.ContextFeatures(),
              KXSM_FEATURE_URL_FILTER | KXSM_FEATURE_HOST_FILTER | KXSM_FEATURE_PRIVACY);
}

TEST(EngineConfig, EveryRecordFieldIsServed) {
    const std::string text = R"(
[pages]
host_alert = "Pages/host.html"
[module]
url_history_file = "history.dat"
url_history_limit = 500
exclusion_extensions = ["jpg", "woff2"]
[async_rating]
enabled = true
value = 7
[continue_browse]
token_lifetime = 600
security_mode = 1
challenge_digits = 6
[file_event]
method_mask = 3
size_limit = 1048576
[safe_search]
bing = true
[sal]
enabled = true
[content_scan]
action_mode = 2
change_size_limit_kb = 64
[[content_scan.rule]]
phrase = "casino"
score = 100
[feedback]
enabled = 2
)";
    EngineConfig c;
    std::string error;
    ASSERT_TRUE(ParseEngineConfig(text, "t.toml", "/base", c, error)) << error;
    const KxHost::HostConfiguration& h = c.records;
    EXPECT_EQ(Text(h.common.host_alert_page), "Pages/host.html");
    EXPECT_EQ(std::string(h.common.url_history_file), "history.dat");
    EXPECT_EQ(h.common.url_history_limit, 500u);
    EXPECT_EQ(std::string(h.common.exclusion_extensions[1]), "woff2");
    EXPECT_EQ(h.async_rating.enabled, 1u);
    EXPECT_EQ(h.async_rating.value, 7u);
    EXPECT_EQ(h.continue_browse.enabled, 1u);
    EXPECT_EQ(h.continue_browse.token_lifetime, 600u);
    EXPECT_EQ(h.continue_browse.security_mode, 1u);
    EXPECT_EQ(h.continue_browse.challenge_digits, 6u);
    EXPECT_EQ(h.file_event_on, 1u);
    EXPECT_EQ(h.file_event.method_mask, 3u);
    EXPECT_EQ(h.file_event.size_limit, 1048576u);
    EXPECT_EQ(h.safe_search_on, 1u);
    EXPECT_EQ(h.safe_search.bing, 1u);
    EXPECT_EQ(h.safe_search.google, 0u);
    EXPECT_EQ(h.sal_on, 1u);
    EXPECT_EQ(h.content_scan_on, 1u);
    EXPECT_EQ(h.content_scan.action_mode, 2u);
    EXPECT_EQ(h.content_scan.change_size_limit_kb, 64u);
    EXPECT_EQ(c.feedback_enabled, 2);
    EXPECT_EQ(c.log_folder, "/base/t.toml.state/log");
    EXPECT_EQ(c.ContextFeatures(),
              KXSM_FEATURE_URL_FILTER | KXSM_FEATURE_FILE_EVENT | KXSM_FEATURE_SAL);
}

TEST(EngineConfig, VirusScanRecords) {
    const char text[] = R"(
[file_scan]
enabled = true
action_mode = 2
size_limit_kb = 2048
change_size_limit_kb = 512
target_types = "7,12"
[web_mail]
enabled = true
action_mode = 3
change_size_limit_kb = 100
)";
    EngineConfig c;
    std::string error;
    ASSERT_TRUE(ParseEngineConfig(text, "t.toml", "/base", c, error)) << error;
    const KxHost::HostConfiguration& h = c.records;
    EXPECT_TRUE(c.virus.enabled);
    EXPECT_EQ(h.file_scan.action_mode, 2u);
    EXPECT_EQ(h.file_scan.size_limit_kb, 2048u);
    EXPECT_EQ(h.file_scan.change_size_limit_kb, 512u);
    EXPECT_EQ(std::string(h.file_scan.target_types), "7,12");
    // Web mail's mode travels in the virus record: 4 decides, 3 changes.
    EXPECT_EQ(h.web_mail_virus.values[0], 4u);
    EXPECT_EQ(h.web_mail_virus.values[9], 4u);
    EXPECT_EQ(h.web_mail.size_limit_kb, kDefaultScanLimitKb);
    EXPECT_EQ(h.web_mail.change_size_limit_kb, 100u);

    EngineConfig d;
    ASSERT_TRUE(ParseEngineConfig("[file_scan]\nenabled = true\n[web_mail]\n", "t.toml", "/base",
                                  d, error))
        << error;
    EXPECT_EQ(d.records.file_scan.action_mode, 1u);
    EXPECT_EQ(std::string(d.records.file_scan.target_types), "*");
    EXPECT_EQ(d.records.web_mail_virus.values[0], 3u);
}

// The body size past which hosts pass bodies on unscanned: the larger
// limit of the scans that are on, none with the virus scan off.
TEST(EngineConfig, ScanLimitIsTheLargerLimitOfTheScansOn) {
    struct Case {
        const char* text;
        uint64_t bytes;
    } const cases[] = {
        {"", 0},
        {"[file_scan]\nenabled = true\nsize_limit_kb = 2048\n"
         "[web_mail]\nenabled = true\nsize_limit_kb = 4096\n", 4096u * 1024},
        {"[file_scan]\nenabled = true\nsize_limit_kb = 2048\n"
         "[web_mail]\nenabled = false\nsize_limit_kb = 4096\n", 2048u * 1024},
        {"[file_scan]\nenabled = true\nsize_limit_kb = 0\n", 1},
    };
    for (const Case& c : cases) {
        EngineConfig config;
        std::string error;
        ASSERT_TRUE(ParseEngineConfig(c.text, "t.toml", "/base", config, error)) << error;
        EXPECT_EQ(config.ScanLimitBytes(), c.bytes) << c.text;
    }
}

TEST(EngineConfig, ErrorsNameFileLineAndWhat) {
    const struct {
        const char* text;
        const char* error;  // the whole message starts "t.toml:"
    } cases[] = {
        {"[folders]\nlog = \n", "t.toml:2:"},                      // TOML syntax
        {"[nonsense]\n", "t.toml:1:1: unknown table \"nonsense\""},
        {"\n[host_filter]\nlist = \"h\"\ncolour = 1\n",
         "t.toml:4:10: unknown key \"colour\" in [host_filter]"},
        {"[url_filter]\nenabled = \"yes\"\nlists = \"l\"\n", "t.toml:2:11: enabled must be true or false"},
        {"[module]\nurl_history_limit = -1\n",
         "t.toml:2:21: url_history_limit must be between 0 and 4294967295"},
        {"[url_filter]\nlists = \"l\"\n[url_filter.categories.x]\ncode = \"ABC\"\ngroup = \"01\"\n",
         "t.toml:4:8: code is longer than 2 bytes"},
        {"[url_filter]\nlists = \"l\"\n[url_filter.categories.x]\ncode = \"A\"\ngroup = \"01\"\n",
         "t.toml:4:8: code must be two characters"},
        {"[url_filter]\nlists = \"l\"\n[url_filter.categories.x]\ncode = \"AB\"\ngroup = \"01\"\n"
         "action = \"maybe\"\n",
         "t.toml:6:10: action must be \"block\" or \"pass\""},
        {"[url_filter]\nenabled = true\n", "t.toml:1:1: [url_filter] needs lists (a folder)"},
        {"[host_filter]\n", "t.toml:1:1: [host_filter] needs list (a file)"},
        {"[[privacy.pattern]]\nkind = \"phone\"\n",
         "t.toml:2:8: kind must be \"text\", \"card\" or \"email\""},
        {"[[privacy.pattern]]\nkind = \"text\"\n", "t.toml:1:1: a text pattern needs a non-empty text"},
        {"[[privacy.pattern]]\nkind = \"card\"\nname = \"0123456789012345678901234567890123456\"\n",
         "t.toml:3:8: a pattern name has 1 to 35 characters"},
        {"[[content_scan.rule]]\nscore = 5\n", "t.toml:1:1: a rule needs a non-empty phrase"},
        {"[content_scan]\nblock_score = 0\n", "t.toml:2:15: block_score must be above 0"},
        {"[file_scan]\nenabled = true\nsize_limit_kb = -5\n",
         "t.toml:3:17: size_limit_kb must be between 0 and 4294967295"},
        {"[file_scan]\naction_mode = 4\n", "t.toml:2:15: action_mode must be 1, 2 or 3"},
        {"[web_mail]\naction_mode = 2\n", "t.toml:2:15: action_mode must be 1 or 3"},
        {"[module]\nexclusion_extensions = [\"toolong\"]\n",
         "t.toml:2:25: an extension has 1 to 5 characters"},
        {"pages = 3\n", "t.toml:1:9: \"pages\" must be a table"},
        {"[folders]\ngroup = \"no-such-group-kx\"\n",
         "t.toml:2:9: [folders] group \"no-such-group-kx\" is not a group of this system"},
        {"[folders]\nowner = \"x\"\n", "t.toml:2:9: unknown key \"owner\" in [folders]"},
    };
    for (const auto& c : cases) {
        EngineConfig config;
        config.log_folder = "kept";
        std::string error;
        EXPECT_FALSE(ParseEngineConfig(c.text, "t.toml", "/base", config, error)) << c.text;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << "\n  got: " << error;
        EXPECT_EQ(config.log_folder, "kept") << "a failed parse leaves the config alone";
    }
}

// Each configuration file has folders of its own unless it names them; a
// group makes the log and spool files readable by it.
TEST(EngineConfig, FoldersAreTheInstancesOwnByDefault) {
    struct Case {
        std::string text, source, log, spool, temp;
    };
    const Case cases[] = {
        {"", "/etc/kx/a.toml", "/base/a.toml.state/log", "/base/a.toml.state/spool",
         "/base/a.toml.state/temp"},
        {"", "b.toml", "/base/b.toml.state/log", "/base/b.toml.state/spool",
         "/base/b.toml.state/temp"},
        {"[folders]\nlog = \"\"\nspool = \"s\"\n", "a.toml", "/base/a.toml.state/log",
         "/base/s", "/base/a.toml.state/temp"},
        {"[folders]\nlog = \"/var/log/kx\"\ntemp = \"t\"\n", "a.toml", "/var/log/kx",
         "/base/a.toml.state/spool", "/base/t"},
    };
    for (const Case& c : cases) {
        EngineConfig config;
        std::string error;
        ASSERT_TRUE(ParseEngineConfig(c.text, c.source, "/base", config, error)) << error;
        EXPECT_EQ(config.log_folder, c.log) << c.text;
        EXPECT_EQ(config.spool_folder, c.spool) << c.text;
        EXPECT_EQ(config.temp_folder, c.temp) << c.text;
        EXPECT_EQ(config.file_access.group, KxPlatform::kNoGroup);
    }
#ifndef _WIN32
    // A group of this system by name: "root" has id 0 everywhere.
    EngineConfig config;
    std::string error;
    ASSERT_TRUE(ParseEngineConfig("[folders]\ngroup = \"root\"\n", "a.toml", "/base", config,
                                  error))
        << error;
    EXPECT_EQ(config.file_group, "root");
    EXPECT_EQ(config.file_access.group, 0u);
#endif
}

TEST(EngineConfig, UnreadableFileIsAnError) {
    EngineConfig c;
    std::string error;
    EXPECT_FALSE(LoadEngineConfig("/nonexistent/kxproxy.toml", c, error));
    EXPECT_EQ(error, "/nonexistent/kxproxy.toml: cannot read the file");
}

TEST(EngineConfig, ListErrorsNameTheFileAndLine) {
    TempFolder dir;
    std::filesystem::create_directories(dir.path() / "cats/gambling");
    std::filesystem::create_directories(dir.path() / "cats/unlisted");
    dir.Write("cats/gambling/domains", "casino.test\n\nbad host!\n");
    dir.Write("hosts", "# comment\nok.test\nbad.test maybe\n");
    const std::string base = dir.path().string();
    const std::string cat_table =
        "[url_filter.categories.gambling]\ncode = \"GB\"\ngroup = \"LE\"\n";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"[url_filter]\nlists = \"cats\"\n" + cat_table,
         base + "/cats/unlisted: no [url_filter.categories.unlisted] table"},
        {"[url_filter]\nlists = \"nothere\"\n", base + "/nothere: not a folder of category lists"},
        {"[host_filter]\nlist = \"hosts\"\n",
         base + "/hosts:3: action must be block, error or log-only, found \"maybe\""},
        {"[host_filter]\nlist = \"missing\"\n", base + "/missing: cannot read the file"},
    };
    for (const auto& c : cases) {
        EngineConfig config;
        std::string error;
        ASSERT_TRUE(ParseEngineConfig(c.text + "[folders]\nlog = \"log\"\nspool = \"spool\"\n",
                                      "t.toml", base, config, error))
            << error;
        EXPECT_EQ(EngineHost::Create(config, error), nullptr) << c.text;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << "\n  got: " << error;
    }
    // A bad line in a category list.
    std::filesystem::remove_all(dir.path() / "cats/unlisted");
    EngineConfig config;
    std::string error;
    ASSERT_TRUE(ParseEngineConfig("[url_filter]\nlists = \"cats\"\n" + cat_table, "t.toml", base,
                                  config, error));
    EXPECT_EQ(EngineHost::Create(config, error), nullptr);
    EXPECT_EQ(error, base + "/cats/gambling/domains:3: \"bad host!\" is neither a domain nor a URL prefix");
}
