// Reloading the engine host: what the module is told, what a scan in flight
// keeps, and the detection records in words.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ConfigDiff.h"
#include "DetectionWords.h"
#include "EngineHost.h"
#include "TempFolder.h"
#include "Verdicts.h"

using namespace KxEngines;

namespace {

// The example configuration with its lists copied, so a test may edit them.
struct ReloadFixture : ::testing::Test {
    TempFolder dir;
    std::string toml;
    std::unique_ptr<EngineHost> host;

    void SetUp() override {
        namespace fs = std::filesystem;
        const fs::path examples = fs::path(KXSM_SOURCE_DIR) / "examples";
        fs::copy(examples / "lists", dir.path() / "lists", fs::copy_options::recursive);
        std::ifstream in(examples / "kxproxy.toml");
        toml.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        Replace("log = \"\"", "log = \"log\"");
        Replace("spool = \"\"", "spool = \"spool\"");
        EngineConfig config;
        ASSERT_TRUE(Load(config));
        std::string error;
        host = EngineHost::Create(config, error);
        ASSERT_NE(host, nullptr) << error;
    }

    void Replace(const std::string& from, const std::string& to) {
        const size_t at = toml.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        toml.replace(at, from.size(), to);
    }
    bool Load(EngineConfig& config) {
        std::string error;
        const std::string path = (dir.path() / "kxproxy.toml").string();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << toml;
        const bool ok = LoadEngineConfig(path, config, error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }
    // Reloads the edited file; the changes it told.
    ConfigChanges Reload() {
        EngineConfig config;
        ConfigChanges changes;
        if (!Load(config)) return changes;
        std::string error;
        EXPECT_TRUE(host->Reload(config, changes, error)) << error;
        return changes;
    }
    // What IsConfigChanged answers now for each bit the module asks about.
    uint32_t Answers() {
        uint32_t out = 0;
        for (uint32_t bit : {KXSM_FEATURE_VIRUS_SCAN, KXSM_FEATURE_HOST_FILTER,
                             KXSM_FEATURE_URL_FILTER, KXSM_FEATURE_PRIVACY,
                             KXSM_FEATURE_FILE_EVENT, KXSM_FEATURE_SAL, KXSM_MODULE_ID}) {
            if (host->IsConfigChanged(3, bit) != 0) out |= bit;
        }
        return out;
    }
    bool HostBlocked(void* engine, const char* url) {
        KxsmHostFilterInput input{};
        std::strncpy(input.url, url, sizeof input.url - 1);
        KxsmEngineRequest request{};
        request.scan_type = kScanHostFilter;
        request.data_scan = 1;
        request.size = sizeof input;
        request.data = &input;
        KxsmEngineOutput output{};
        EXPECT_EQ(host->EngineScan(engine, &request, &output), 0);
        KxsmHostFilterVerdict v{};
        if (output.size == sizeof v) std::memcpy(&v, output.data, sizeof v);
        host->FreeEngineOutput(engine, &output);
        return v.result == 1;
    }
    void AppendToHosts(const std::string& line) {
        std::ofstream(dir.path() / "lists/hosts", std::ios::app) << line << "\n";
    }
    std::string LastDetection() {
        std::ifstream in(dir.path() / "log/detections.jsonl");
        std::string line, last;
        while (std::getline(in, line)) last = line;
        return last;
    }
};

}  // namespace

TEST_F(ReloadFixture, EachChangedSettingIsToldOnceThroughItsBit) {
    const struct {
        const char* from;
        const char* to;
        uint32_t features;
        bool common;
    } cases[] = {
        {"[host_filter]\nenabled = true", "[host_filter]\nenabled = false", KXSM_FEATURE_HOST_FILTER, false},
        {"cache_entries = 4096", "cache_entries = 100", KXSM_FEATURE_URL_FILTER, false},
        {"score = 18", "score = 19", KXSM_FEATURE_URL_FILTER, false},
        {"phrase = \"free casino bonus\"", "phrase = \"free bonus\"", KXSM_FEATURE_URL_FILTER, false},
        {"action_mode = 1\nblock_score", "action_mode = 2\nblock_score", KXSM_FEATURE_URL_FILTER, false},
        {"action = \"pass\"            # found", "action = \"block\" # found", KXSM_FEATURE_PRIVACY, false},
        {"[safe_search]\nenabled = false", "[safe_search]\nenabled = true", KXSM_MODULE_ID, false},
        {"[async_rating]\nenabled = false", "[async_rating]\nenabled = true", 0, true},
        {"# [pages]\n# url_alert = \"AlertPages/url-block.html\"",
         "[pages]\nurl_alert = \"AlertPages/other.html\"", 0, true},
        {"[feedback]", "[sal]\nenabled = true\n[file_event]\nmethod_mask = 3\n[feedback]",
         KXSM_FEATURE_SAL | KXSM_FEATURE_FILE_EVENT, false},
        {"# target_types = \"*\"", "target_types = \"3,7\"", KXSM_FEATURE_VIRUS_SCAN, false},
    };
    for (const auto& c : cases) {
        const std::string before = toml;
        Replace(c.from, c.to);
        const ConfigChanges changes = Reload();
        EXPECT_EQ(changes.features, c.features) << c.to;
        EXPECT_EQ(changes.common, c.common) << c.to;
        EXPECT_TRUE(changes.restart.empty()) << c.to;
        // Told once: the first creator to ask reloads and flushes the pool.
        EXPECT_EQ(Answers(), c.features) << c.to;
        EXPECT_EQ(Answers(), 0u) << c.to;
        EXPECT_EQ(host->TakeConfigReload(), c.common) << c.to;
        EXPECT_FALSE(host->TakeConfigReload()) << c.to;
        toml = before;
        Reload();
        Answers();
        host->TakeConfigReload();
    }
    // Nothing changed: nothing told.
    EXPECT_FALSE(Reload().Any());
    EXPECT_EQ(Answers(), 0u);
}

TEST_F(ReloadFixture, RestartOnlySettingsAreNamedAndKept) {
    Replace("log = \"log\"", "log = \"elsewhere\"");
    Replace("[web_mail]\nenabled = false", "[web_mail]\nenabled = true");
    Replace("max_file_mb = 100", "max_file_mb = 50");
    Replace("score = 18", "score = 19");
    Replace("# [module]\n# url_history_file = \"\"", "[module]\nurl_history_file = \"h.dat\"");
    const ConfigChanges changes = Reload();
    EXPECT_EQ(changes.restart, (std::vector<std::string>{"[folders] log", "[web_mail] enabled",
                                                         "[virus]", "[module] url_history_file"}));
    EXPECT_FALSE(changes.common);  // nothing else of the common record changed
    // The rest is taken; the kept settings keep their old values.
    EXPECT_EQ(changes.features, KXSM_FEATURE_URL_FILTER);
    const std::shared_ptr<const EngineConfig> now = host->Config();
    EXPECT_EQ(now->records.web_mail_on, 0u);
    EXPECT_FALSE(now->virus.enabled);
    EXPECT_EQ(now->virus.max_file_mb, 100u);
    EXPECT_EQ(std::filesystem::path(now->log_folder).filename(), "log");
    EXPECT_EQ(now->url_rating.categories[0].score, 19u);
    EXPECT_EQ(now->records.common.url_history_file[0], '\0');
    EXPECT_EQ(host->ContextFeatures() & KXSM_FEATURE_VIRUS_SCAN, 0u);
}

TEST_F(ReloadFixture, ScansInFlightKeepTheirListsAndFailuresKeepTheOldOnes) {
    void* before = host->CreateEngineContext(3, KXSM_FEATURE_HOST_FILTER);
    ASSERT_NE(before, nullptr);
    EXPECT_FALSE(HostBlocked(before, "http://added.test/"));
    AppendToHosts("added.test");
    // The list changed under the same settings: told all the same.
    EXPECT_EQ(Reload().features, KXSM_FEATURE_HOST_FILTER);
    void* after = host->CreateEngineContext(3, KXSM_FEATURE_HOST_FILTER);
    EXPECT_TRUE(HostBlocked(after, "http://added.test/"));
    EXPECT_FALSE(HostBlocked(before, "http://added.test/"));  // made before the reload

    // A list that does not load: an error naming file and line, the old lists stay.
    AppendToHosts("bad!host");
    EngineConfig config;
    ASSERT_TRUE(Load(config));
    ConfigChanges changes;
    std::string error;
    EXPECT_FALSE(host->Reload(config, changes, error));
    EXPECT_NE(error.find("lists/hosts:"), std::string::npos) << error;
    EXPECT_NE(error.find("\"bad!host\" is not a host name"), std::string::npos) << error;
    void* later = host->CreateEngineContext(3, KXSM_FEATURE_HOST_FILTER);
    EXPECT_TRUE(HostBlocked(later, "http://added.test/"));
    EXPECT_EQ(Answers(), KXSM_FEATURE_HOST_FILTER);  // only the good reload's answer
    EXPECT_EQ(Answers(), 0u);
    for (void* e : {before, after, later}) host->FreeEngineContext(e);
}

TEST_F(ReloadFixture, DetectionRecordsSayWhichEntryDecided) {
    auto write = [&](uint32_t feature, const char16_t* text) {
        EXPECT_EQ(host->WriteLog(3, feature, text, 0), 0);
        return LastDetection();
    };
    // The module's record text is kept; the words go beside it.
    std::string line = write(KXSM_FEATURE_HOST_FILTER, u"http://www.blocked.test/a|10.0.0.9|0");
    EXPECT_NE(line.find("\"text\":\"http://www.blocked.test/a|10.0.0.9|0\""), std::string::npos);
    EXPECT_NE(line.find("\"detail\":\"host www.blocked.test matched lists/hosts:3 "
                        "(\\\"blocked.test\\\"), block\""),
              std::string::npos)
        << line;
    line = write(KXSM_FEATURE_HOST_FILTER, u"http://unreachable.test/|-|1");
    EXPECT_NE(line.find("lists/hosts:5 (\\\"unreachable.test error\\\"), error page"),
              std::string::npos)
        << line;
    // An escaped URL field ("%I" is "|", "%%" is "%") is read back.
    line = write(KXSM_FEATURE_URL_FILTER, u"12|http://casino.example/50%%%Ioff|GB|LE");
    EXPECT_NE(line.find("\"detail\":\"URL category Gambling from "
                        "lists/categories/gambling/domains:3 (\\\"casino.example\\\"), action block\""),
              std::string::npos)
        << line;
    line = write(KXSM_FEATURE_URL_FILTER, u"12|http://games.test/poker/x|GB|LE");
    EXPECT_NE(line.find("gambling/urls:2 (\\\"http://games.test/poker/\\\")"), std::string::npos)
        << line;

    // Privacy: what was found where, as the scan on this thread saw it.
    void* privacy = host->CreateEngineContext(3, KXSM_FEATURE_PRIVACY);
    const std::string body = "card=4111 1111 1111 1111";
    KxsmEngineRequest request{};
    request.scan_type = kScanPrivacy;
    request.data_scan = 1;
    request.size = body.size();
    request.data = body.data();
    KxsmEngineOutput output{};
    ASSERT_EQ(host->EngineScan(privacy, &request, &output), 0);
    host->FreeEngineOutput(privacy, &output);
    host->FreeEngineContext(privacy);
    const size_t pattern_line = toml.substr(0, toml.find("[[privacy.pattern]]")).size();
    const int toml_line =
        1 + static_cast<int>(std::count(toml.begin(), toml.begin() + pattern_line, '\n'));
    line = write(KXSM_FEATURE_PRIVACY, u"Credit card|101|http://x.test/|");
    EXPECT_NE(line.find("\"detail\":\"card number (Luhn) in the request body, pattern "
                        "\\\"Credit card\\\" (kxproxy.toml:" +
                        std::to_string(toml_line) + "), action block\""),
              std::string::npos)
        << line;
    // Without a scan on this thread: named from the record, no place.
    line = write(KXSM_FEATURE_PRIVACY, u"Credit card|101|http://x.test/|");
    EXPECT_NE(line.find("\"detail\":\"card number (Luhn), pattern"), std::string::npos) << line;
}

TEST(RecordFields, SplitsAndUndoesTheEscapes) {
    EXPECT_EQ(RecordFields(u"a%Ib|50%%%Ioff||"),
              (std::vector<std::string>{"a|b", "50%|off", "", ""}));
    EXPECT_EQ(RecordFields(u""), (std::vector<std::string>{""}));
    // A lone '%' stays as it is, at the end too.
    EXPECT_EQ(RecordFields(u"5%x|%|a%"), (std::vector<std::string>{"5%x", "%", "a%"}));
    EXPECT_EQ(RecordFields(u"%I%%|\u00e9|"), (std::vector<std::string>{"|%", "\xc3\xa9", ""}));
}

TEST_F(ReloadFixture, ReloadsWhileManyThreadsScan) {
    // Scanners make a context per transaction and rate one host twice; a
    // transaction sees one list from start to end, whatever reloads meanwhile.
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, transactions{0};
    std::vector<std::thread> scanners;
    for (int t = 0; t < 4; ++t) {
        scanners.emplace_back([&] {
            while (!stop.load()) {
                void* e = host->CreateEngineContext(3, KXSM_FEATURE_HOST_FILTER);
                if (e == nullptr) continue;
                const bool first = HostBlocked(e, "http://flip.test/");
                if (HostBlocked(e, "http://flip.test/") != first) ++torn;
                host->FreeEngineContext(e);
                ++transactions;
            }
        });
    }
    const std::string hosts = (dir.path() / "lists/hosts").string();
    std::string original;
    {
        std::ifstream in(hosts);
        original.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (int i = 0; i < 40; ++i) {
        std::ofstream(hosts, std::ios::trunc) << original << (i % 2 == 0 ? "flip.test\n" : "");
        Reload();
        Answers();
    }
    stop = true;
    for (std::thread& t : scanners) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(transactions.load(), 0);
    EXPECT_EQ(host->LiveEngineContexts(), 0u);
}
