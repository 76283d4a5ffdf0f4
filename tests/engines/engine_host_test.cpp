#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include "ScopedUmask.h"
#endif

#include "EngineHost.h"
#include "TempFolder.h"
#include "Verdicts.h"
#include "kxsm/KxsmRecords.h"

using namespace KxEngines;

namespace {

// Strict enough for what the logs write: objects, strings with escapes,
// integers, nothing after the value.
class JsonChecker {
public:
    explicit JsonChecker(std::string_view text) : s_(text) {}
    bool Valid() {
        bool ok = Value();
        Blank();
        return ok && i_ == s_.size();
    }

private:
    void Blank() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    }
    bool Value() {
        Blank();
        if (i_ >= s_.size()) return false;
        if (s_[i_] == '{') return Object();
        if (s_[i_] == '"') return String();
        return Number();
    }
    bool Object() {
        ++i_;
        Blank();
        if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
        for (;;) {
            Blank();
            if (!String()) return false;
            Blank();
            if (i_ >= s_.size() || s_[i_++] != ':') return false;
            if (!Value()) return false;
            Blank();
            if (i_ >= s_.size()) return false;
            if (s_[i_] == '}') return ++i_, true;
            if (s_[i_++] != ',') return false;
        }
    }
    bool String() {
        if (i_ >= s_.size() || s_[i_++] != '"') return false;
        while (i_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[i_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c == '\\') {
                if (i_ >= s_.size()) return false;
                const char e = s_[i_++];
                if (e == 'u') {
                    for (int k = 0; k < 4; ++k, ++i_) {
                        if (i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_])))
                            return false;
                    }
                } else if (std::strchr("\"\\/bfnrt", e) == nullptr) {
                    return false;
                }
            }
        }
        return false;
    }
    bool Number() {
        const size_t start = i_;
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        return i_ > start && std::isdigit(static_cast<unsigned char>(s_[i_ - 1]));
    }
    std::string_view s_;
    size_t i_ = 0;
};

std::vector<std::string> Lines(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct HostFixture : ::testing::Test {
    TempFolder dir;
    EngineConfig config;
    std::unique_ptr<EngineHost> host;

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(LoadEngineConfig(std::string(KXSM_SOURCE_DIR) + "/examples/kxproxy.toml",
                                     config, error))
            << error;
        config.log_folder = (dir.path() / "log").string();
        config.spool_folder = (dir.path() / "spool").string();
        config.temp_folder = (dir.path() / "tmp").string();
        config.content_scan.rules = {{"free casino bonus", 100, 3}};
        // The module then looks in the local cache first.
        config.records.async_rating.enabled = 1;
        host = EngineHost::Create(config, error);
        ASSERT_NE(host, nullptr) << error;
    }

    std::vector<uint8_t> Scan(void* engine, uint32_t type, const void* data, uint64_t size,
                              int32_t* status = nullptr) {
        KxsmEngineRequest request{};
        request.scan_type = type;
        request.data_scan = 1;
        request.size = size;
        request.data = data;
        KxsmEngineOutput output{};
        const int32_t s = host->EngineScan(engine, &request, &output);
        if (status != nullptr) *status = s;
        std::vector<uint8_t> out;
        if (output.data != nullptr) {
            const auto* p = static_cast<const uint8_t*>(output.data);
            out.assign(p, p + output.size);
        }
        host->FreeEngineOutput(engine, &output);
        EXPECT_EQ(output.data, nullptr);
        return out;
    }

    std::vector<uint8_t> RateUrl(void* engine, const char* url, uint32_t type = kScanUrlRating) {
        KxsmUrlFilterInput input{};
        std::strncpy(input.url, url, sizeof input.url - 1);
        return Scan(engine, type, &input, sizeof input);
    }
};

template <class T>
T As(const std::vector<uint8_t>& bytes) {
    T v{};
    EXPECT_EQ(bytes.size(), sizeof(T));
    if (bytes.size() == sizeof(T)) std::memcpy(&v, bytes.data(), sizeof(T));
    return v;
}

}  // namespace

TEST_F(HostFixture, EnginesAnswerInTheModulesLayouts) {
    void* url = host->CreateEngineContext(1, KXSM_FEATURE_URL_FILTER);
    void* hosts = host->CreateEngineContext(1, KXSM_FEATURE_HOST_FILTER);
    void* privacy = host->CreateEngineContext(1, KXSM_FEATURE_PRIVACY);
    ASSERT_NE(url, nullptr);
    ASSERT_NE(hosts, nullptr);
    ASSERT_NE(privacy, nullptr);
    EXPECT_EQ(host->CreateEngineContextEx(1, KXSM_FEATURE_VIRUS_SCAN, 1), nullptr);

    // URL filter: local cache first misses, the full rating fills it.
    EXPECT_EQ(As<KxsmUrlFilterVerdict>(RateUrl(url, "http://www.casino.test/", kScanUrlLocalCache))
                  .result,
              kUrlResultNotCached);
    const auto blocked = As<KxsmUrlFilterVerdict>(RateUrl(url, "http://www.casino.test/"));
    EXPECT_EQ(blocked.result, 1u);
    EXPECT_EQ(std::string(blocked.category_name), "Gambling");
    EXPECT_EQ(As<KxsmUrlFilterVerdict>(RateUrl(url, "http://www.casino.test/", kScanUrlLocalCache))
                  .result,
              1u);
    EXPECT_EQ(std::string(As<KxsmUrlFilterVerdict>(RateUrl(url, "http://www.example.com/"))
                              .category_code),
              "NW");

    // Host filter with the server address.
    KxsmHostFilterInput hin{};
    std::strcpy(hin.url, "http://files.malware.example/setup.exe");
    hin.address_family = KXSM_AF_INET;
    const uint8_t a[4] = {203, 0, 113, 66};
    std::memcpy(hin.address, a, 4);
    const auto hv = As<KxsmHostFilterVerdict>(Scan(hosts, kScanHostFilter, &hin, sizeof hin));
    EXPECT_EQ(hv.result, 1u);
    EXPECT_EQ(std::string(hv.dest_ip), "203.0.113.66");

    // Privacy: a valid card blocks, nothing found gives the null output.
    const std::string form = "name=Jane&card=4111 1111 1111 1111";
    const std::vector<uint8_t> pv = Scan(privacy, kScanPrivacy, form.data(), form.size());
    ASSERT_EQ(pv.size(), 8u + 80u);
    EXPECT_EQ(As<KxsmPrivacyVerdict>(std::vector<uint8_t>(pv.begin(), pv.begin() + 8)).result,
              kPrivacyBlock);
    const std::string clean = "name=Jane&card=4111 1111 1111 1112";
    EXPECT_TRUE(Scan(privacy, kScanPrivacy, clean.data(), clean.size()).empty());

    // Content scan on the combined context: start, parts, rate.
    const uint32_t one = 1;
    int32_t status = -1;
    EXPECT_TRUE(Scan(url, kScanContent, &one, sizeof one, &status).empty());
    EXPECT_EQ(status, 0);
    const std::string body = "<p>Free Casino Bonus!</p>";
    Scan(url, kScanContentResponseBody, body.data(), body.size());
    const auto cv = As<KxsmContentScanVerdict>(Scan(url, kScanContent, nullptr, 0));
    EXPECT_EQ(cv.result, 1u);
    EXPECT_EQ(cv.threat_type, 3u);

    // Malformed requests get a status, never an output.
    const struct {
        void* engine;
        uint32_t type;
        uint64_t size;
    } bad[] = {{url, kScanUrlRating, 100}, {hosts, kScanHostFilter, sizeof(KxsmHostFilterInput) + 1},
               {url, kScanContent, 3}};
    const std::vector<uint8_t> junk(4096, 0);
    for (const auto& b : bad) {
        Scan(b.engine, b.type, junk.data(), b.size, &status);
        EXPECT_EQ(status, KXSM_E_INVALID_ARG) << b.type << " " << b.size;
    }
    Scan(reinterpret_cast<void*>(&status), kScanUrlRating, junk.data(), 2352, &status);
    EXPECT_EQ(status, KXSM_E_INVALID_ARG);

    for (void* e : {url, hosts, privacy}) host->FreeEngineContext(e);
    EXPECT_EQ(host->LiveEngineContexts(), 0u);
    EXPECT_EQ(host->OutstandingEngineOutputs(), 0u);
}

TEST_F(HostFixture, ServesTheConfigurationRecords) {
    KxsmCommonConfig common{};
    uint32_t size = sizeof common;
    EXPECT_EQ(host->ReadConfig(KXSM_CONFIG_CLASS_MODULE, KXSM_MODULE_ID, KXSM_SECTION_COMMON,
                               &common, &size),
              0);
    EXPECT_EQ(size, KXSM_COMMON_CONFIG_SIZE);
    EXPECT_STREQ(common.host_alert_page, KxHost::DefaultCommonConfig().host_alert_page);
    KxsmSwitchConfig sw{};
    size = sizeof sw;
    EXPECT_EQ(host->ReadConfigEx(KXSM_CONFIG_CLASS_SWITCH, KXSM_FEATURE_URL_FILTER, 3, 0, &sw,
                                 &size),
              0);
    EXPECT_EQ(sw.on, 1u);
    size = sizeof sw;
    EXPECT_EQ(host->ReadConfig(7, 7, 7, &sw, &size), KXSM_E_FAIL);
    EXPECT_EQ(host->ReadConfig(0, KXSM_MODULE_ID, 0, nullptr, &size), KXSM_E_INVALID_ARG);

    char temp[300];
    host->GetTempFolder(temp, sizeof temp);
    EXPECT_EQ(std::string(temp), (dir.path() / "tmp").string() + "/");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "tmp"));
    char small[4];
    host->GetTempFolder(small, sizeof small);
    EXPECT_STREQ(small, "") << "a cut folder name is never handed out";
}

// Plain ASCII takes a shorter way than other text: both must give the same
// escapes, and text that is not valid becomes U+FFFD.
TEST(JsonString, EscapesAndRepairsText) {
    const struct {
        std::string utf8;
        std::string want;
    } narrow[] = {
        {"plain", "\"plain\""},
        {"q\"b\\n\nr\rt\t\x01\x7f", "\"q\\\"b\\\\n\\nr\\rt\\t\\u0001\\u007f\""},
        {"\xc3\xa9\"", "\"\xc3\xa9\\\"\""},
        {"esc\"\t then \xc3\xa9", "\"esc\\\"\\t then \xc3\xa9\""},
        {"a\xff", "\"a\xef\xbf\xbd\""},
        {"cut \xe4\xb8", "\"cut \xef\xbf\xbd\""},
        {std::string("nul\0", 4), "\"nul\\u0000\""},
    };
    for (const auto& c : narrow) EXPECT_EQ(JsonString(std::string_view(c.utf8)), c.want) << c.utf8;
    const struct {
        std::u16string utf16;
        std::string want;
    } wide[] = {
        {u"plain\t", "\"plain\\t\""},
        {u"a\"b\\c\x01\x7f\r\nend", "\"a\\\"b\\\\c\\u0001\\u007f\\r\\nend\""},
        {u"", "\"\""},
        {u"\u00e9\u4e2d\"", "\"\xc3\xa9\xe4\xb8\xad\\\"\""},
        {u"esc\"\t then \u00e9", "\"esc\\\"\\t then \xc3\xa9\""},
        {std::u16string(u"lone ") + char16_t(0xD800), "\"lone \xef\xbf\xbd\""},
    };
    for (const auto& c : wide) EXPECT_EQ(JsonString(std::u16string_view(c.utf16)), c.want);
}

TEST_F(HostFixture, LogsAreWellFormedJsonLines) {
    EXPECT_EQ(host->WriteLog(1, 4, u"GB,http://x.test/?q=\"<a>\"\\\t,GB,LE \u00e9\u4e2d", 7), 0);
    EXPECT_EQ(host->WriteLogEx(1, 1, 0, u"virus line", 1), 0);
    EXPECT_EQ(host->WriteLog(1, 4, nullptr, 0), KXSM_E_INVALID_ARG);
    KxsmCommonNotifyRecord common{};
    std::u16string url = u"http://blocked.test/";
    std::copy(url.begin(), url.end(), common.url);
    std::u16string name = u"Credit card";
    std::copy(name.begin(), name.end(), common.privacy_name);
    common.privacy_value = 1;
    EXPECT_EQ(host->Notify(1, KXSM_FEATURE_PRIVACY, &common, sizeof common), 0);
    KxsmUrlFilterNotifyRecord rating{};
    std::copy(url.begin(), url.end(), rating.url);
    rating.category = 12;
    rating.blocked = 1;
    std::strcpy(rating.real_ip, "\xff\x01");  // not UTF-8, a control byte
    EXPECT_EQ(host->NotifyEx(1, 4, KXSM_NOTIFY_URL_FILTER, &rating, sizeof rating), 0);
    const uint8_t odd[3] = {1, 2, 255};
    EXPECT_EQ(host->NotifyEx(1, 4, 9, odd, sizeof odd), 0);
    host->ReportError(1, KXSM_MODULE_ID, -7);
    host->PostEvent(1, KXSM_FEATURE_FILE_EVENT, 0, odd, sizeof odd);
    const char blob[] = "feedback\0bytes";
    EXPECT_EQ(host->SendFeedback(blob, sizeof blob, "schema/1"), 0);

    const std::filesystem::path log = dir.path() / "log", spool = dir.path() / "spool";
    const struct {
        std::filesystem::path file;
        size_t lines;
        std::vector<std::string> contains;
    } files[] = {
        {log / kDetectionLog, 2,
         {"\"text\":\"GB,http://x.test/?q=\\\"<a>\\\"\\\\\\t,GB,LE \xc3\xa9\xe4\xb8\xad\"",
          "\"extra\":7", "\"kind\":\"writelogEx\"", "\"scan_type\":1"}},
        {log / kNotificationLog, 3,
         {"\"privacy_name\":\"Credit card\"", "\"privacy_value\":1",
          "\"url\":\"http://blocked.test/\"", "\"category\":12", "\"blocked\":1",
          "\"real_ip\":\"\xef\xbf\xbd\\u0001\"", "\"subkind\":9", "\"data_hex\":\"0102ff\""}},
        {log / kErrorLog, 1, {"\"status\":-7"}},
        {spool / kEventLog, 1, {"\"feature\":256", "\"data_hex\":\"0102ff\""}},
        {spool / kFeedbackLog, 1, {"\"schema\":\"schema/1\"", "\"size\":15"}},
    };
    for (const auto& f : files) {
        const std::vector<std::string> lines = Lines(f.file);
        EXPECT_EQ(lines.size(), f.lines) << f.file;
        std::string all;
        for (const std::string& line : lines) {
            EXPECT_TRUE(JsonChecker(line).Valid()) << line;
            all += line + "\n";
        }
        for (const std::string& text : f.contains)
            EXPECT_NE(all.find(text), std::string::npos) << f.file << " lacks " << text << "\n" << all;
    }
    // The blob itself, byte for byte.
    size_t blobs = 0;
    for (const auto& e : std::filesystem::directory_iterator(spool)) {
        if (e.path().extension() != ".bin") continue;
        ++blobs;
        std::ifstream in(e.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, std::string(blob, sizeof blob));
    }
    EXPECT_EQ(blobs, 1u);
}

#ifndef _WIN32
// Every file the host writes, the feedback blobs too, is its owner's only
// (0640 with a group), whatever the umask; the temporary folder is the
// owner's only either way.
TEST(EngineHostFiles, ModesOfEveryFileAndFolder) {
    const ScopedUmask open_umask;
    for (const bool with_group : {false, true}) {
        SCOPED_TRACE(with_group);
        TempFolder dir;
        EngineConfig config;
        config.log_folder = (dir.path() / "state" / "log").string();
        config.spool_folder = (dir.path() / "state" / "spool").string();
        config.temp_folder = (dir.path() / "state" / "temp").string();
        if (with_group) config.file_access.group = getegid();
        std::string error;
        std::unique_ptr<EngineHost> host = EngineHost::Create(config, error);
        ASSERT_NE(host, nullptr) << error;
        const char blob[] = "feedback";
        EXPECT_EQ(host->SendFeedback(blob, sizeof blob, "schema/1"), 0);
        host.reset();
        size_t files = 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path() / "state")) {
            struct stat st {};
            ASSERT_EQ(stat(e.path().c_str(), &st), 0);
            const bool temp = e.path().filename() == "temp";
            const unsigned want = e.is_directory() ? (with_group && !temp ? 0750u : 0700u)
                                                   : (with_group ? 0640u : 0600u);
            EXPECT_EQ(st.st_mode & 07777, want) << e.path();
            files += e.is_regular_file() ? 1 : 0;
        }
        EXPECT_EQ(files, 6u);  // five logs and the blob
    }
}
#endif

TEST_F(HostFixture, LocalCacheIsKeptOnlyWhileTheModuleLooksInIt) {
    auto rate = [&](uint32_t type) {
        void* url = host->CreateEngineContext(1, KXSM_FEATURE_URL_FILTER);
        const auto v = As<KxsmUrlFilterVerdict>(RateUrl(url, "http://www.casino.test/", type));
        host->FreeEngineContext(url);
        return v.result;
    };
    EngineConfig off = config;
    off.records.async_rating.enabled = 0;
    ConfigChanges changes;
    std::string error;
    ASSERT_TRUE(host->Reload(off, changes, error)) << error;
    // The module is told through its common record, not as a list change.
    EXPECT_EQ(changes.features, 0u);
    EXPECT_TRUE(changes.common);
    EXPECT_EQ(rate(kScanUrlRating), 1u);
    EXPECT_EQ(host->CachedUrls(), 0u);
    EXPECT_EQ(rate(kScanUrlLocalCache), kUrlResultNotCached);

    // Off, but the module cannot read that and takes it as on.
    off.records.status[KxHost::ConfigRead::AsyncRating] = KXSM_E_FAIL;
    for (const EngineConfig* on : {&off, &config}) {
        ASSERT_TRUE(host->Reload(*on, changes, error)) << error;
        EXPECT_EQ(changes.features, 0u);
        EXPECT_EQ(rate(kScanUrlRating), 1u);
        EXPECT_EQ(host->CachedUrls(), 1u);
        EXPECT_EQ(rate(kScanUrlLocalCache), 1u);
    }
}

TEST_F(HostFixture, CallsFromManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            void* e = host->CreateEngineContext(1, KXSM_FEATURE_URL_FILTER);
            for (int i = 0; i < 300; ++i) {
                void* block = host->AllocBlock(static_cast<uint32_t>(16 + i));
                const std::string url = "http://casino.test/" + std::to_string((i + t) % 50);
                const auto v = As<KxsmUrlFilterVerdict>(
                    RateUrl(e, url.c_str(), i % 2 ? kScanUrlLocalCache : kScanUrlRating));
                if (v.result != kUrlResultNotCached && v.result != 1) ++wrong;
                if (i % 50 == 0) host->WriteLog(1, 4, u"line", static_cast<uint32_t>(i));
                host->FreeBlock(block);
            }
            host->FreeEngineContext(e);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(host->OutstandingBlocks(), 0u);
    EXPECT_EQ(host->LiveEngineContexts(), 0u);
    EXPECT_EQ(host->OutstandingEngineOutputs(), 0u);
    const std::vector<std::string> lines = Lines(dir.path() / "log" / kDetectionLog);
    EXPECT_EQ(lines.size(), 8u * 6u);
    for (const std::string& line : lines) EXPECT_TRUE(JsonChecker(line).Valid()) << line;
}
