// Configuration: the records read through the host, the values they give,
// the reload on KxsmCreateContext and its pool flush. Value checks drive a
// manager in this process; host calls and traces go through the module.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HttpScanManager.h"
#include "ModuleFixture.h"

namespace {

using KxHost::ConfigRead;
using KxHost::HostCall;
using KxHost::HostConfiguration;

constexpr uint32_t kModule = KXSM_MODULE_ID;
const int kAnchor = 0;  // any address inside the test program

void SetTargetTypes(HostConfiguration& config, const char* text) {
    std::memset(config.file_scan.target_types, 0, sizeof(config.file_scan.target_types));
    std::memcpy(config.file_scan.target_types, text, std::strlen(text));
}

void SetExclusions(KxsmCommonConfig& common, const std::vector<std::string>& entries) {
    std::memset(common.exclusion_extensions, 0, sizeof(common.exclusion_extensions));
    for (size_t i = 0; i < entries.size(); ++i)
        std::memcpy(common.exclusion_extensions[i], entries[i].data(),
                    std::min(entries[i].size(), sizeof(common.exclusion_extensions[i])));
}

// A manager of this process, initialised against its own test host.
struct InProcess {
    explicit InProcess(const HostConfiguration& config) {
        host.ServeConfiguration(config);
        table = KxHost::BindHostServices(&host);
        status = manager->Init(table, &kAnchor);
    }
    ~InProcess() {
        for (uint64_t h : handles) manager->FreeContext(h);
        manager->Exit();
        KxHost::BindHostServices(nullptr);
    }
    InProcess(const InProcess&) = delete;
    InProcess& operator=(const InProcess&) = delete;

    uint64_t Create(uint32_t features, uint32_t reload = 0) {
        KxsmContextConfig config{KXSM_PROTOCOL_ID, features, reload};
        const uint64_t h = manager->CreateContextExport(&config);
        if (h) handles.push_back(h);
        return h;
    }
    const CHttpScanSettings& settings() const { return manager->Settings(); }

    KxHost::TestHost host;
    const KxsmHostTable* table = nullptr;
    std::unique_ptr<CHttpScanManager> manager = std::make_unique<CHttpScanManager>();
    int32_t status = -100;
    std::vector<uint64_t> handles;
};

HostConfiguration AllFeaturesOn() {
    HostConfiguration config;
    config.web_mail_on = config.file_scan_on = config.url_filter_on = 1;
    config.content_scan_on = config.safe_search_on = config.file_event_on = config.sal_on = 1;
    return config;
}

}  // namespace

// ---- target file types and exclusion extensions -------------------------------

TEST(TargetFileTypes, ListIsSplitAsQuotedCsv) {
    struct Case {
        const char* text;
        std::set<std::string, std::less<>> types;
        bool scan_all;
    };
    const Case cases[] = {
        {"*,3,7", {}, true},
        {"3,7", {"3", "7"}, false},
        {"\"1,2\",3", {"1,2", "3"}, false},
        {"3,*,7", {}, true},  // the asterisk also drops what came before
        {"a\"\"b,\"x\"\"y\"", {"a\"b", "x\"y"}, false},
        {"", {}, false},
        {"-5,10", {"-5", "10"}, false},
    };
    CHttpScanManager manager;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        manager.LoadTargetFileTypes(c.text, std::strlen(c.text) + 1);
        EXPECT_EQ(manager.TargetFileTypes(), c.types);
        EXPECT_EQ(manager.IsScanAllFileTypes(), c.scan_all);
    }
    // A later list replaces the flag and the set.
    manager.LoadTargetFileTypes("*", 2);
    manager.LoadTargetFileTypes("7", 2);
    EXPECT_FALSE(manager.IsScanAllFileTypes());
    EXPECT_EQ(manager.TargetFileTypes(), (std::set<std::string, std::less<>>{"7"}));

    // The record's text need not be NUL-terminated within its 260 bytes.
    char full[260];
    std::memset(full, '9', sizeof(full));
    manager.LoadTargetFileTypes(full, sizeof(full));
    EXPECT_EQ(manager.TargetFileTypes(), (std::set<std::string, std::less<>>{std::string(260, '9')}));
}

TEST(TargetFileTypes, TypeNumbersAreLookedUpAsSignedDecimals) {
    CHttpScanManager manager;
    const char list[] = "3,-5,2147483647,-2147483648,07";
    manager.LoadTargetFileTypes(list, sizeof(list));
    for (int32_t type : {3, -5, 2147483647, static_cast<int32_t>(-2147483648LL)})
        EXPECT_TRUE(manager.IsHttpFileScanTargetType(type)) << type;
    for (int32_t type : {7, 5, 0, 30})
        EXPECT_FALSE(manager.IsHttpFileScanTargetType(type)) << type;
    // "Scan all" is a flag of its own, not a member.
    manager.LoadTargetFileTypes("*", 2);
    EXPECT_FALSE(manager.IsHttpFileScanTargetType(3));
}

TEST(ExclusionExtensions, ListEndsAtTheFirstEmptyEntryAndIsLowerCased) {
    struct Case {
        std::vector<std::string> entries;
        std::set<std::string, std::less<>> expected;
    };
    std::vector<std::string> sixty_four;
    for (int i = 0; i < 64; ++i) sixty_four.push_back("E" + std::to_string(i));
    std::set<std::string, std::less<>> sixty_four_lower;
    for (int i = 0; i < 64; ++i) sixty_four_lower.insert("e" + std::to_string(i));
    const Case cases[] = {
        {{"JPG", "", "gif"}, {"jpg"}},
        {{}, {}},
        {{"Mp4", "EXE", "exe"}, {"mp4", "exe"}},
        {{"ABCDEF", "z"}, {"abcdef", "z"}},  // a full 6-byte entry without its NUL
        {sixty_four, sixty_four_lower},
    };
    for (const Case& c : cases) {
        CHttpScanManager manager;
        KxsmCommonConfig common{};
        SetExclusions(common, c.entries);
        manager.LoadExclusionExtensions(common);
        EXPECT_EQ(manager.ExclusionExtensions(), c.expected);
    }
}

TEST(ExclusionExtensions, TestIgnoresCase) {
    CHttpScanManager manager;
    KxsmCommonConfig common{};
    SetExclusions(common, {"JPG", "", "gif"});
    manager.LoadExclusionExtensions(common);
    for (const char* yes : {"jpg", "JPG", "jPg"}) EXPECT_TRUE(manager.IsExclusionExtension(yes)) << yes;
    for (const char* no : {"gif", "", "jp", "jpgx", "jpg.", "jpgjpgjpg"})
        EXPECT_FALSE(manager.IsExclusionExtension(no)) << no;
    EXPECT_FALSE(manager.IsExclusionExtension(nullptr));
}

// ---- values --------------------------------------------------------------------

TEST(ConfigValues, SizesInKbAreConvertedAndClamped) {
    struct Case {
        uint32_t kb;
        uint32_t bytes;
    };
    const Case cases[] = {{0, 0},
                          {1, 1024},
                          {4194303, 4294966272u},
                          {4194304, 0xFFFFFFFFu},
                          {0xFFFFFFFFu, 0xFFFFFFFFu}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kb);
        HostConfiguration config = AllFeaturesOn();
        config.web_mail.size_limit_kb = c.kb;
        config.web_mail.change_size_limit_kb = c.kb;
        config.file_scan.size_limit_kb = c.kb;
        config.file_scan.change_size_limit_kb = c.kb;
        config.content_scan.change_size_limit_kb = c.kb;
        config.file_event.size_limit = c.kb;  // given in bytes: taken as it is
        InProcess p(config);
        ASSERT_EQ(p.status, 0);
        const CHttpScanSettings& s = p.settings();
        EXPECT_EQ(s.web_mail_size_limit, c.bytes);
        EXPECT_EQ(s.web_mail_change_size_limit, c.bytes);
        EXPECT_EQ(s.file_size_limit, c.bytes);
        EXPECT_EQ(s.file_scan_change_size_limit, c.bytes);
        EXPECT_EQ(s.content_scan_change_size_limit, c.bytes);
        EXPECT_EQ(s.file_event_size_limit, c.kb);
    }
}

TEST(ConfigValues, RecordsGiveTheirSettings) {
    HostConfiguration config = AllFeaturesOn();
    config.file_scan.action_mode = 2;
    SetTargetTypes(config, "3,7");
    config.content_scan.action_mode = 1;
    config.file_event = {0x6, 1000};
    config.async_rating = {5, 9};
    config.safe_search = {1, 0, 7, 0};
    config.continue_browse = {1, 120, 1, 4, {}};
    InProcess p(config);
    ASSERT_EQ(p.status, 0);
    const CHttpScanSettings& s = p.settings();
    EXPECT_TRUE(s.web_mail_on && s.file_scan_on && s.url_filter_on && s.content_scan_on);
    EXPECT_TRUE(s.safe_search_on && s.file_event_on && s.sal_on);
    EXPECT_EQ(s.file_scan_action_mode, 2u);
    EXPECT_EQ(p.manager->TargetFileTypes(), (std::set<std::string, std::less<>>{"3", "7"}));
    EXPECT_EQ(s.content_scan_action_mode, 1u);
    EXPECT_EQ(s.file_event_method_mask, 0x6u);
    EXPECT_EQ(s.file_event_size_limit, 1000u);
    EXPECT_TRUE(s.async_rating_on);
    EXPECT_EQ(s.async_rating_value, 9u);
    EXPECT_TRUE(s.safe_search_google);
    EXPECT_FALSE(s.safe_search_bing);
    EXPECT_TRUE(s.safe_search_yahoo);
    EXPECT_FALSE(s.safe_search_youtube);
    EXPECT_TRUE(s.continue_browse_on);
    EXPECT_EQ(s.continue_browse_token_lifetime, 120u);
    EXPECT_EQ(s.continue_browse_security_mode, 1u);
    EXPECT_EQ(s.continue_browse_challenge_digits, 4u);
    EXPECT_TRUE(p.host.ReportedErrors().empty());
}

TEST(ConfigValues, ContinueBrowseSwitchAndSecurityMode) {
    struct Case {
        uint32_t enabled, mode;
        bool on;
        uint32_t stored_mode;
    };
    for (const Case& c : {Case{1, 0, true, 0}, Case{2, 1, false, 1}, Case{0, 5, false, 0},
                          Case{1, 2, true, 0}}) {
        HostConfiguration config;
        config.continue_browse.enabled = c.enabled;
        config.continue_browse.security_mode = c.mode;
        InProcess p(config);
        EXPECT_EQ(p.settings().continue_browse_on, c.on) << c.enabled;
        EXPECT_EQ(p.settings().continue_browse_security_mode, c.stored_mode) << c.mode;
    }
}

TEST(ConfigValues, WebMailActionModeFromTheVirusRecord) {
    struct Case {
        uint32_t a, b, mode;
    };
    const Case cases[] = {{4, 4, 3}, {3, 0, 1}, {0, 3, 1}, {4, 3, 1},
                          {0, 0, 0}, {4, 0, 1}, {1, 2, 1}};
    for (const Case& c : cases) {
        HostConfiguration config;
        config.web_mail_virus.values[0] = c.a;
        config.web_mail_virus.values[9] = c.b;
        config.web_mail_virus.values[1] = 4;  // the middle values are not read
        InProcess p(config);
        EXPECT_EQ(p.settings().web_mail_action_mode, c.mode) << c.a << "," << c.b;
    }
}

TEST(ConfigValues, FailedReadsTakeTheirDefaults) {
    struct Case {
        const char* name;
        ConfigRead read;
        bool reported;
        std::function<void(const CHttpScanSettings&)> check;
    };
    const Case cases[] = {
        {"async", ConfigRead::AsyncRating, true,
         [](const CHttpScanSettings& s) {
             EXPECT_TRUE(s.async_rating_on);
             EXPECT_EQ(s.async_rating_value, 0u);
         }},
        {"continue browse", ConfigRead::ContinueBrowse, true,
         [](const CHttpScanSettings& s) {
             EXPECT_FALSE(s.continue_browse_on);
             EXPECT_EQ(s.continue_browse_token_lifetime, 60u);
             EXPECT_EQ(s.continue_browse_security_mode, 0u);
             EXPECT_EQ(s.continue_browse_challenge_digits, 0u);
         }},
        {"file event", ConfigRead::FileEvent, true,
         [](const CHttpScanSettings& s) {
             EXPECT_EQ(s.file_event_method_mask, 1u);
             EXPECT_EQ(s.file_event_size_limit, 0x4000000u);
             EXPECT_TRUE(s.file_event_on);
         }},
        {"SafeSearch engines", ConfigRead::SafeSearch, true,
         [](const CHttpScanSettings& s) {
             EXPECT_TRUE(s.safe_search_google && s.safe_search_bing && s.safe_search_yahoo &&
                         s.safe_search_youtube);
             EXPECT_TRUE(s.safe_search_on);
         }},
        {"SafeSearch switch", ConfigRead::SafeSearchSwitch, false,
         [](const CHttpScanSettings& s) {
             EXPECT_FALSE(s.safe_search_on);
             EXPECT_FALSE(s.safe_search_google);  // the section was read
         }},
        {"SAL switch", ConfigRead::SalSwitch, false,
         [](const CHttpScanSettings& s) { EXPECT_FALSE(s.sal_on); }},
        {"web mail", ConfigRead::WebMail, false,
         [](const CHttpScanSettings& s) {
             EXPECT_EQ(s.web_mail_size_limit, 0u);
             EXPECT_EQ(s.web_mail_action_mode, 1u);  // virus record not read
         }},
        {"web mail virus", ConfigRead::WebMailVirus, false,
         [](const CHttpScanSettings& s) {
             EXPECT_EQ(s.web_mail_size_limit, 2048u);
             EXPECT_EQ(s.web_mail_action_mode, 1u);
         }},
        {"file scan switch", ConfigRead::FileScanSwitch, false,
         [](const CHttpScanSettings& s) {
             EXPECT_FALSE(s.file_scan_on);
             EXPECT_TRUE(s.web_mail_on);
             EXPECT_EQ(s.file_size_limit, 0u);  // record not read
         }},
        {"file scan record", ConfigRead::FileScan, true,
         [](const CHttpScanSettings& s) {
             EXPECT_TRUE(s.file_scan_on);
             EXPECT_EQ(s.file_size_limit, 0u);
         }},
        {"content scan record", ConfigRead::ContentScan, true,
         [](const CHttpScanSettings& s) {
             EXPECT_TRUE(s.content_scan_on);
             EXPECT_EQ(s.content_scan_action_mode, 0u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostConfiguration config = AllFeaturesOn();
        config.async_rating = {0, 9};
        config.continue_browse = {1, 5, 1, 3, {}};
        config.file_event = {4, 100};
        config.web_mail = {0, 2, 2};
        config.web_mail_virus.values[0] = config.web_mail_virus.values[9] = 4;
        config.file_scan = {2, 3, 3, {}};
        config.content_scan = {2, 3, 0};
        config.status[c.read] = -9;
        InProcess p(config);
        ASSERT_EQ(p.status, 0);  // a feature read never fails KxsmInit
        c.check(p.settings());
        EXPECT_EQ(p.host.ReportedErrors(), c.reported ? std::vector<int32_t>{-9}
                                                      : std::vector<int32_t>{});
    }
}

TEST(ConfigValues, ReloadedValuesReachNewContexts) {
    HostConfiguration config;
    InProcess p(config);
    ASSERT_EQ(p.status, 0);
    EXPECT_FALSE(p.settings().file_scan_on);

    config.file_scan_on = 1;
    config.file_scan.size_limit_kb = 10;
    SetTargetTypes(config, "*");
    config.sal_on = 1;
    p.host.ServeConfiguration(config);
    // Nothing reported as changed: nothing is read again.
    p.host.ClearCalls();
    ASSERT_NE(p.Create(0), 0u);
    EXPECT_EQ(p.host.CountCalls("KxpxReadConfigEx") + p.host.CountCalls("KxpxReadConfig"), 0u);
    EXPECT_FALSE(p.settings().file_scan_on);

    p.host.SetConfigChanged(KXSM_PROTOCOL_ID, KXSM_FEATURE_VIRUS_SCAN, true);
    p.host.SetConfigChanged(KXSM_PROTOCOL_ID, KXSM_FEATURE_SAL, true);
    p.host.ClearCalls();
    ASSERT_NE(p.Create(KXSM_FEATURE_VIRUS_SCAN | KXSM_FEATURE_SAL), 0u);
    EXPECT_TRUE(p.settings().file_scan_on);
    EXPECT_TRUE(p.settings().sal_on);
    EXPECT_EQ(p.settings().file_size_limit, 10240u);
    EXPECT_TRUE(p.manager->IsScanAllFileTypes());
    // The new context was set up with the reloaded switches.
    EXPECT_EQ(p.host.CountCalls("CreateEngineContextEx"), 1u);
    EXPECT_EQ(p.host.CountCalls("CreateEngineContext"), 1u);
}

TEST(ConfigValues, TargetTypesStayWholeWhileReloadsReplaceThem) {
    HostConfiguration config;
    config.file_scan_on = 1;
    SetTargetTypes(config, "3,7");
    InProcess p(config);
    ASSERT_EQ(p.status, 0);
    p.host.SetConfigChanged(KXSM_PROTOCOL_ID, KXSM_FEATURE_VIRUS_SCAN, true);
    p.host.SetRecording(false);

    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // Both lists hold 3; neither holds 5.
                if (!p.manager->IsHttpFileScanTargetType(3)) ++misses;
                if (p.manager->IsHttpFileScanTargetType(5)) ++misses;
            }
        });
    }
    for (int i = 0; i < 300; ++i) {
        SetTargetTypes(config, i % 2 ? "3,7" : "1,\"2,4\",3,9,11");
        p.host.ServeConfiguration(config);
        KxsmContextConfig create{KXSM_PROTOCOL_ID, 0, 0};
        const uint64_t h = p.manager->CreateContextExport(&create);
        ASSERT_NE(h, 0u);
        p.manager->FreeContext(h);
    }
    stop.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(misses.load(), 0);
}

// ---- through the module ------------------------------------------------------

namespace {

struct Read {
    std::string name;
    std::vector<uint64_t> args;
    bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Read& r) {
    os << r.name << "(";
    for (uint64_t a : r.args) os << a << ",";
    return os << ")";
}

std::vector<Read> ConfigReads(const KxHost::TestHost& host) {
    std::vector<Read> reads;
    for (const HostCall& c : host.Calls())
        if (c.name == "KxpxReadConfig" || c.name == "KxpxReadConfigEx")
            reads.push_back({c.name, c.args});
    return reads;
}

Read Section(uint32_t section, uint32_t size) {
    return {"KxpxReadConfig", {0, kModule, section, 1, size}};
}
Read Switch(uint32_t feature) { return {"KxpxReadConfig", {10003, feature, 0, 1, 260}}; }
Read SwitchEx(uint32_t feature, uint32_t subtype) {
    return {"KxpxReadConfigEx", {10003, feature, subtype, 0, 1, 260}};
}
Read RecordEx(uint32_t cls, uint32_t feature, uint32_t subtype, uint32_t size) {
    return {"KxpxReadConfigEx", {cls, feature, subtype, 0, 1, size}};
}

class ConfigModuleTest : public ModuleTest {
protected:
    void Serve(const HostConfiguration& config) { host_.ServeConfiguration(config); }

    uint64_t CreateWith(uint32_t features, uint32_t reload) {
        KxsmContextConfig config{KXSM_PROTOCOL_ID, features, reload};
        const uint64_t h = module_->CreateContext(&config);
        if (h) live_.insert(h);
        return h;
    }

    std::string TagOf(const std::string& message) const {
        const std::string line = LineOf(message);
        const size_t pos = line.find(" <KxsmHttp> ");
        return pos == std::string::npos || pos < 3 ? std::string() : line.substr(pos - 3, 3);
    }
};

const std::vector<uint32_t> kChangeQuestions = {1, 0x80, 4, 8, 0x100, 0x200, 0x20000};

}  // namespace

TEST_F(ConfigModuleTest, InitReadsEveryRecordInOrder) {
    for (bool scans_on : {true, false}) {
        SCOPED_TRACE(scans_on);
        HostConfiguration config = AllFeaturesOn();
        config.file_scan_on = config.content_scan_on = scans_on ? 1 : 0;
        Serve(config);
        host_.ClearCalls();
        ASSERT_EQ(module_->Init(table_), 0);
        initialized_ = true;
        std::vector<Read> expected = {
            Section(0, KXSM_COMMON_CONFIG_SIZE),
            Section(2, 32),
            Section(1, 12),
            RecordEx(3, 1, 0, 40),
            SwitchEx(1, 0),
            SwitchEx(1, 1),
            SwitchEx(4, 3),
            SwitchEx(4, 4),
        };
        if (scans_on) {
            expected.push_back(RecordEx(0, 1, 1, 272));
            expected.push_back(RecordEx(0, 4, 4, 12));
        }
        for (const Read& r : {Switch(0x100), Section(3, 8), Switch(0x200), Section(5, 8),
                              SwitchEx(kModule, 6), Section(6, 16)})
            expected.push_back(r);
        EXPECT_EQ(ConfigReads(host_), expected);
        EXPECT_TRUE(host_.ReportedErrors().empty());
        EXPECT_EQ(host_.CountCalls("IsConfigChanged"), 0u);
    }
}

TEST_F(ConfigModuleTest, SizeTooBigIsTracedWithTheLimit) {
    struct Case {
        std::function<void(HostConfiguration&, uint32_t)> set;
        const char* message;  // with the value and the limit in place of %lu
    };
    const Case cases[] = {
        {[](HostConfiguration& c, uint32_t kb) { c.web_mail.size_limit_kb = kb; },
         "MaxWebMailScanSize %v KB is too big, trancated to 4194303 KB"},
        {[](HostConfiguration& c, uint32_t kb) { c.web_mail.change_size_limit_kb = kb; },
         "Web Mail Scan Action Size Threshold %v KB is too big, trancated to 4194303 KB"},
        {[](HostConfiguration& c, uint32_t kb) { c.file_scan.size_limit_kb = kb; },
         "MaxHttpFileScanSize %v KB is too big, trancated to 4194303 KB"},
        {[](HostConfiguration& c, uint32_t kb) { c.file_scan.change_size_limit_kb = kb; },
         "HTTP File Scan Action Size Threshold %v KB is too big, trancated to 4194303 KB"},
        {[](HostConfiguration& c, uint32_t kb) { c.content_scan.change_size_limit_kb = kb; },
         "HTTP Content Scan Action Size Threshold %v KB is too big, truncated to 4194303 KB"},
    };
    auto message = [](const char* pattern, uint32_t kb) {
        std::string m = pattern;
        m.replace(m.find("%v"), 2, std::to_string(kb));
        return m;
    };
    HostConfiguration config = AllFeaturesOn();
    for (const Case& c : cases) c.set(config, 4194304);
    Serve(config);
    Init();
    for (const Case& c : cases) {
        EXPECT_EQ(CountTraced(message(c.message, 4194304)), 1u) << c.message;
        EXPECT_EQ(TagOf(message(c.message, 4194304)), "!!!");
    }

    // Reloaded: traced again; the largest size that fits is not traced.
    for (const Case& c : cases) c.set(config, 4194303);
    config.web_mail.size_limit_kb = 4294967295u;
    Serve(config);
    host_.SetConfigChanged(KXSM_PROTOCOL_ID, KXSM_FEATURE_VIRUS_SCAN, true);
    ASSERT_NE(CreateWith(0, 1), 0u);
    for (const Case& c : cases) EXPECT_EQ(CountTraced(message(c.message, 4194303)), 0u);
    EXPECT_EQ(CountTraced(message(cases[0].message, 4294967295u)), 1u);
}

TEST_F(ConfigModuleTest, FailedReadsAreTracedAndReportedAsTheyShould) {
    struct Case {
        ConfigRead read;
        const char* message;
        const char* tag;
        bool reported;
    };
    const Case cases[] = {
        {ConfigRead::WebMail, "KxpxReadConfig - Failed to read Web Mail setting(-5)", "!!!", false},
        {ConfigRead::WebMailVirus, "readConfigurationEx - Failed to read Web Mail Virus Config(-5)",
         "!!!", false},
        {ConfigRead::ContinueBrowse,
         "[CB] LoadContinueBrowseData() failed (ret=-5). Use Default values.", "!!!", true},
        {ConfigRead::WebMailSwitch, "KxpxReadConfigEx - Failed to read Web Mail setting(-5)", "!!!",
         false},
        {ConfigRead::FileScanSwitch, "KxpxReadConfigEx - Failed to read HTTP File Scan setting(-5)",
         "!!!", false},
        {ConfigRead::UrlFilterSwitch, "KxpxReadConfigEx - Failed to read URL Filter setting(-5)",
         "!!!", false},
        {ConfigRead::ContentScanSwitch,
         "KxpxReadConfigEx - Failed to read HTTP Content Scan setting(-5)", "!!!", false},
        {ConfigRead::FileScan, "readConfigurationEx() failed for HTTP File Scan (ret=-5)", "!!!",
         true},
        {ConfigRead::ContentScan, "readConfigurationEx() failed for HTTP Content Scan (ret=-5)",
         "!!!", true},
        {ConfigRead::FileEventSwitch, "KxpxReadConfig - Failed to read Hfe setting(-5)", "!!!",
         false},
        {ConfigRead::FileEvent, "CHttpScanManager::LoadHfeConfig() failed (ret=-5)", "!!!", true},
        {ConfigRead::SalSwitch, "[SAL][LoadSalConfig] Failed to read SAL setting(-5)", ".w.",
         false},
        {ConfigRead::AsyncRating, "CHttpScanManager::LoadAsyncWTPConfig() failed (ret=-5)", "!!!",
         true},
        {ConfigRead::SafeSearchSwitch,
         "[SS][LoadSafeSearchConfig] Failed to read SafeSearch setting(-5)", ".w.", false},
        {ConfigRead::SafeSearch, "[SS][LoadSafeSearchConfig] Failed to read SafeSearch setting(-5)",
         ".w.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        HostConfiguration config = AllFeaturesOn();
        config.status[c.read] = -5;
        Serve(config);
        const size_t before = CountTraced(c.message);
        host_.ClearCalls();
        ASSERT_EQ(module_->Init(table_), 0);
        initialized_ = true;
        EXPECT_EQ(CountTraced(c.message), before + 1);
        EXPECT_EQ(TagOf(c.message), c.tag);
        const auto reports = host_.CallsNamed("ReportError");
        if (c.reported) {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].args, (std::vector<uint64_t>{0, kModule, uint32_t(-5)}));
        } else {
            EXPECT_TRUE(reports.empty());
        }
    }
}

TEST_F(ConfigModuleTest, EachChangedFeatureIsReloadedAndFlushesThePool) {
    struct Case {
        uint32_t feature;
        const char* message;  // empty: the branch traces nothing of its own
        std::vector<Read> reads;
    };
    const Case cases[] = {
        {1, "Reload HTTP ZXAPI Scan Sub Type Features",
         {SwitchEx(1, 0), SwitchEx(1, 1), RecordEx(0, 1, 1, 272)}},
        {0x80, "CHttpScanManager::CheckAndReloadConfig - Need reload reusable contexts for Hosts Filter",
         {}},
        {4, "CHttpScanManager::CheckAndReloadConfig - Need reload reusable contexts for URL Filter",
         {SwitchEx(4, 3), SwitchEx(4, 4), RecordEx(0, 4, 4, 12)}},
        {8,
         "CHttpScanManager::CheckAndReloadConfig - Need reload reusable contexts for Privacy Data "
         "Protection",
         {}},
        {0x100, "", {Switch(0x100), Section(3, 8)}},
        {0x200, "", {Switch(0x200)}},
        {0x20000, "", {SwitchEx(kModule, 6), Section(6, 16)}},
    };
    Serve(AllFeaturesOn());
    Init();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.feature);
        // One pooled context holding an engine context.
        const uint64_t pooled = Create(KXSM_FEATURE_HOST_FILTER);
        ASSERT_NE(pooled, 0u);
        Free(pooled);
        ASSERT_EQ(host_.LiveEngineContexts(), 1u);

        host_.SetConfigChanged(KXSM_PROTOCOL_ID, c.feature, true);
        host_.ClearCalls();
        const size_t traced = c.message[0] ? CountTraced(c.message) : 0;
        const size_t reused = CountTraced("CHttpScanManager::CreateContext - Reused a context");
        const uint64_t h = Create(0);
        ASSERT_NE(h, 0u);
        host_.SetConfigChanged(KXSM_PROTOCOL_ID, c.feature, false);

        if (c.message[0]) {
            EXPECT_EQ(CountTraced(c.message), traced + 1);
            EXPECT_EQ(TagOf(c.message), "@@@");
        }
        EXPECT_EQ(ConfigReads(host_), c.reads);
        // Every question is asked, in order, whatever the answers.
        const auto questions = host_.CallsNamed("IsConfigChanged");
        ASSERT_EQ(questions.size(), kChangeQuestions.size());
        for (size_t i = 0; i < questions.size(); ++i)
            EXPECT_EQ(questions[i].args, (std::vector<uint64_t>{3, kChangeQuestions[i]}));
        // The pooled context was destroyed, not handed out.
        EXPECT_EQ(host_.CountCalls("FreeEngineContext"), 1u);
        EXPECT_EQ(CountTraced("CHttpScanManager::CreateContext - Reused a context"), reused);
        EXPECT_EQ(host_.LiveEngineContexts(), 0u);
        Free(h);
        module_->FreeContext(KXSM_FREE_ALL_REUSABLE);
    }
    EXPECT_TRUE(host_.ReportedErrors().empty());
}

TEST_F(ConfigModuleTest, ReloadFieldReloadsTheCommonConfiguration) {
    Serve(AllFeaturesOn());
    Init();
    const uint64_t pooled = Create(KXSM_FEATURE_HOST_FILTER);
    ASSERT_NE(pooled, 0u);
    Free(pooled);
    host_.ClearCalls();
    ASSERT_NE(CreateWith(0, 1), 0u);
    EXPECT_EQ(CountTraced("Reload HTTP Scan Manager configurations"), 1u);
    EXPECT_EQ(TagOf("Reload HTTP Scan Manager configurations"), "@@@");
    const std::vector<Read> expected = {
        Section(0, KXSM_COMMON_CONFIG_SIZE), Section(1, 12), RecordEx(3, 1, 0, 40), Section(2, 32),
        Switch(0x100), Section(3, 8), Switch(0x200), Section(5, 8), SwitchEx(kModule, 6),
        Section(6, 16)};
    EXPECT_EQ(ConfigReads(host_), expected);
    EXPECT_EQ(host_.CountCalls("FreeEngineContext"), 1u);
    EXPECT_EQ(host_.CountCalls("IsConfigChanged"), kChangeQuestions.size());
}

TEST_F(ConfigModuleTest, NoChangeLeavesThePoolUntouched) {
    Serve(AllFeaturesOn());
    Init();
    const uint64_t pooled = Create(KXSM_FEATURE_HOST_FILTER);
    ASSERT_NE(pooled, 0u);
    Free(pooled);
    host_.ClearCalls();
    EXPECT_EQ(Create(0), pooled);
    EXPECT_EQ(CountTraced("CHttpScanManager::CreateContext - Reused a context"), 1u);
    EXPECT_EQ(host_.CountCalls("IsConfigChanged"), kChangeQuestions.size());
    EXPECT_TRUE(ConfigReads(host_).empty());
    EXPECT_EQ(host_.CountCalls("FreeEngineContext"), 0u);
}

TEST_F(ConfigModuleTest, FailedReloadCreatesNoContext) {
    struct Case {
        const char* name;
        uint32_t reload;
        uint32_t changed;  // feature reported as changed, 0 for none
        ConfigRead read;
        std::vector<std::string> messages;
        bool flushes;  // settings were replaced before the failure
    };
    const Case cases[] = {
        {"common", 1, 0, ConfigRead::Common,
         {"readConfiguration() failed (err=-8)", "Failed to reload common configuration (err=-8"},
         false},
        {"file scan", 0, 1, ConfigRead::FileScan,
         {"readConfigurationEx() failed for HTTP File Scan (ret=-8)",
          "Failed to reload HTTP File Scan Configurations."},
         true},
        {"content scan", 0, 4, ConfigRead::ContentScan,
         {"readConfigurationEx() failed for HTTP Content Scan (ret=-8)",
          "Failed to reload HTTP Content Scan Configurations."},
         true},
    };
    Serve(AllFeaturesOn());
    Init();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Serve(AllFeaturesOn());
        const uint64_t pooled = Create(KXSM_FEATURE_HOST_FILTER);
        ASSERT_NE(pooled, 0u);
        Free(pooled);

        HostConfiguration broken = AllFeaturesOn();
        broken.status[c.read] = -8;
        Serve(broken);
        if (c.changed) host_.SetConfigChanged(KXSM_PROTOCOL_ID, c.changed, true);
        host_.ClearCalls();
        std::vector<size_t> before;
        for (const std::string& m : c.messages) before.push_back(CountTraced(m));
        const size_t failed = CountTraced("Failed to reload configuration (err=-1");
        EXPECT_EQ(CreateWith(0, c.reload), 0u);
        if (c.changed) host_.SetConfigChanged(KXSM_PROTOCOL_ID, c.changed, false);

        for (size_t i = 0; i < c.messages.size(); ++i)
            EXPECT_EQ(CountTraced(c.messages[i]), before[i] + 1) << c.messages[i];
        EXPECT_EQ(CountTraced("Failed to reload configuration (err=-1"), failed + 1);
        // Only the failing read is reported; KxsmCreateContext adds nothing.
        EXPECT_EQ(host_.ReportedErrors(), std::vector<int32_t>{-8});
        // The questions after the failing step are not asked.
        EXPECT_LT(host_.CountCalls("IsConfigChanged"), kChangeQuestions.size());
        EXPECT_EQ(host_.CountCalls("FreeEngineContext"), c.flushes ? 1u : 0u);

        // Once the host answers again the next context is created.
        Serve(AllFeaturesOn());
        const uint64_t h = Create(0);
        EXPECT_NE(h, 0u);
        if (!c.flushes) {
            EXPECT_EQ(h, pooled);
        }
        Free(h);
        module_->FreeContext(KXSM_FREE_ALL_REUSABLE);
    }
}

TEST_F(ConfigModuleTest, ReloadsFromManyThreads) {
    Serve(AllFeaturesOn());
    Init();
    // Every creation reloads and flushes the pool while the others create,
    // scan and free.
    host_.SetConfigChanged(KXSM_PROTOCOL_ID, KXSM_FEATURE_VIRUS_SCAN, true);
    host_.SetConfigChanged(KXSM_PROTOCOL_ID, KXSM_FEATURE_URL_FILTER, true);
    host_.SetRecording(false);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 150; ++i) {
                KxsmContextConfig config{KXSM_PROTOCOL_ID,
                                         KXSM_FEATURE_HOST_FILTER | KXSM_FEATURE_VIRUS_SCAN,
                                         static_cast<uint32_t>((i + t) % 4 == 0)};
                const uint64_t h = module_->CreateContext(&config);
                if (!h) {
                    ++failures;
                    continue;
                }
                module_->FreeContext(h);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    module_->FreeContext(KXSM_FREE_ALL_REUSABLE);
    EXPECT_EQ(host_.LiveEngineContexts(), 0u);
}

TEST_F(ConfigModuleTest, InitOpensTheUrlHistoryNamedByTheCommonRecord) {
    const std::string path = module_->folder() + "UrlHistory.dat";
    HostConfiguration config;
    std::strcpy(config.common.url_history_file, "UrlHistory.dat");
    config.common.url_history_limit = 10;
    Serve(config);
    {
        // An earlier run's file is emptied.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("http://old.test/\r\n", f);
        std::fclose(f);
    }
    Init();
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::exists(path, ec));
    EXPECT_EQ(std::filesystem::file_size(path, ec), 0u);
    EXPECT_EQ(CountTraced("KxsmInit() returns"), 1u);
    EXPECT_TRUE(host_.ReportedErrors().empty());
}
