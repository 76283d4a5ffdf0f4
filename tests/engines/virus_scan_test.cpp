#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "EngineHost.h"
#include "TempFolder.h"
#include "EngineTestFiles.h"
#include "VirusScanEngine.h"
#include "kxsm/KxsmRecords.h"

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>
#endif

using namespace KxEngines;

namespace {

const char kMarker[] = "KXSM-TEST-MARKER-5f1c";
const char kVirusName[] = "Kxsm.Test.EICAR.UNOFFICIAL";
const char kMarkerName[] = "Kxsm.Test.Marker.UNOFFICIAL";

std::vector<std::string> Lines(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Gzip(const std::string& data) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// What an engine call answered, copied out before the output is released.
struct Answer {
    int32_t status = -99;
    uint64_t size = 0;
    bool null_output = true;
    KxsmVirusOutput head{};
    std::vector<KxsmVirusItem> items;
};

struct VirusFixture : ::testing::Test {
    TempFolder dir;
    std::unique_ptr<EngineHost> host;
    void* engine = nullptr;

    // A host with file scan on, the shipped signatures (the default folder
    // beside the program) and a 1 MB limit.
    void SetUp() override {
        EngineConfig config;
        std::string error;
        ASSERT_TRUE(ParseEngineConfig(
            "[file_scan]\nenabled = true\n[virus]\ndisable_cache = true\nmax_file_mb = 1\n"
            "[folders]\nlog = \"log\"\nspool = \"spool\"\n",
            "t.toml", dir.path().string(), config, error))
            << error;
        EXPECT_TRUE(config.virus.enabled);
        EXPECT_NE(config.ContextFeatures() & KXSM_FEATURE_VIRUS_SCAN, 0u);
        host = EngineHost::Create(config, error);
        ASSERT_NE(host, nullptr) << error;
        engine = host->CreateEngineContextEx(1, KXSM_FEATURE_VIRUS_SCAN, 1);
        ASSERT_NE(engine, nullptr);
    }
    void TearDown() override {
        if (host) {
            host->FreeEngineContext(engine);
            EXPECT_EQ(host->OutstandingEngineOutputs(), 0u);
            EXPECT_EQ(host->LiveEngineContexts(), 0u);
        }
    }

    std::string File(const std::string& name, const std::string& bytes) {
        dir.Write(name, bytes);
        return (dir.path() / name).string();
    }

    Answer Call(KxsmEngineRequest request, void* on = nullptr) {
        KxsmEngineOutput output{};
        Answer a;
        a.status = host->EngineScan(on != nullptr ? on : engine, &request, &output);
        a.size = output.size;
        a.null_output = output.data == nullptr;
        if (output.data != nullptr && output.size >= sizeof(KxsmVirusOutput)) {
            std::memcpy(&a.head, output.data, sizeof a.head);
            const auto* base = static_cast<const uint8_t*>(output.data);
            // The items live in the same block, right after the header.
            EXPECT_EQ(reinterpret_cast<const uint8_t*>(a.head.items),
                      a.head.item_count ? base + sizeof(KxsmVirusOutput) : nullptr);
            EXPECT_EQ(output.size,
                      sizeof(KxsmVirusOutput) + a.head.item_count * sizeof(KxsmVirusItem));
            for (uint32_t i = 0; i < a.head.item_count; ++i) a.items.push_back(a.head.items[i]);
        }
        host->FreeEngineOutput(on != nullptr ? on : engine, &output);
        EXPECT_EQ(output.data, nullptr);
        return a;
    }

    Answer ScanFile(const std::string& path, const KxsmVirusOptionalData* optional = nullptr) {
        KxsmEngineRequest r{};
        r.scan_type = kScanVirus;
        r.data_scan = 0;
        r.data = path.c_str();
        if (optional != nullptr) {
            r.optional_size = sizeof *optional;
            r.optional = optional;
        }
        return Call(r);
    }

    Answer ScanMemory(const std::string& bytes, const KxsmVirusOptionalData* optional = nullptr) {
        KxsmEngineRequest r{};
        r.scan_type = kScanVirus;
        r.data_scan = 1;
        r.size = bytes.size();
        r.data = bytes.data();
        if (optional != nullptr) {
            r.optional_size = sizeof *optional;
            r.optional = optional;
        }
        return Call(r);
    }
};

std::string Narrow(const char16_t* text) {
    std::string s;
    for (; *text != 0; ++text) s += static_cast<char>(*text);
    return s;
}

}  // namespace

TEST_F(VirusFixture, FindsTheSignaturesInFilesAndMemory) {
    const std::string filler(5000, 'q');
    const struct {
        const char* what;
        std::string bytes;
        const char* virus;  // null: clean
    } cases[] = {
        {"test virus alone", TestVirus(), kVirusName},
        {"test virus in a page", "<html>" + filler + TestVirus() + "\r\n" + filler, kVirusName},
        {"marker in text", filler + kMarker + filler, kMarkerName},
        // HTML is matched after libclamav's normalisation.
        {"marker in an HTML page", "<html><body><p>" + std::string(kMarker) + "</p></body></html>",
         kMarkerName},
        {"clean text", filler + "KXSM-TEST-MARKER-5f1d" + filler, nullptr},
        {"half the test virus", TestVirus().substr(0, 40), nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "download-" + std::to_string(n++) + ".bin";
        const std::string path = File(name, c.bytes);
        for (const bool in_file : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (in_file ? " (file)" : " (memory)"));
            const Answer a = in_file ? ScanFile(path) : ScanMemory(c.bytes);
            ASSERT_EQ(a.status, 0);
            if (c.virus == nullptr) {
                EXPECT_TRUE(a.null_output);
                EXPECT_EQ(a.size, 0u);
                continue;
            }
            ASSERT_EQ(a.items.size(), 1u);
            EXPECT_EQ(a.head.result, kVirusResultBlock);
            EXPECT_EQ(a.head.virus_words[0], 1u);
            EXPECT_EQ(a.head.feedback_count, 0u);
            EXPECT_EQ(a.head.feedback_items, nullptr);
            const KxsmVirusItem& item = a.items[0];
            EXPECT_EQ(item.scan_type, 0u);
            EXPECT_EQ(item.first_action, kVirusActionBlock);
            EXPECT_EQ(item.first_result, kVirusResultBlocked);
            EXPECT_EQ(item.second_action, 0u);
            EXPECT_EQ(Narrow(item.virus_name), c.virus);
            EXPECT_STREQ(item.file_name, in_file ? name.c_str() : "");
            EXPECT_STREQ(item.archive_name, "");
        }
    }
    // Every detection is in the detection log as one JSON line.
    const std::vector<std::string> lines = Lines(dir.path() / "log" / kDetectionLog);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_NE(lines[0].find("\"kind\":\"virus\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(std::string("\"virus_name\":\"") + kVirusName + "\""),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("download-0.bin"), std::string::npos) << lines[0];
}

#ifdef __linux__
// What libclamav unpacks while it scans goes to the instance's temporary
// folder, not the system's: its scan folder is made (and removed) there.
TEST_F(VirusFixture, LibclamavWorksInTheInstancesTemporaryFolder) {
    const std::filesystem::path temp = dir.path() / "t.toml.state" / "temp";
    ASSERT_TRUE(std::filesystem::is_directory(temp));
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, temp.c_str(), IN_CREATE), 0);
    ASSERT_EQ(ScanMemory(std::string(5000, 'q') + kMarker).status, 0);
    std::string created;
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) created += std::string(event->name) + " ";
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    close(watch);
    EXPECT_NE(created.find("scantemp"), std::string::npos) << created;
    EXPECT_TRUE(std::filesystem::is_empty(temp));  // nothing left behind
}
#endif

TEST_F(VirusFixture, ResetModeIsAnsweredInTheResult) {
    const std::string path = File("eicar.com", TestVirus());
    const uint32_t reset[3] = {KXSM_VIRUS_ACTION_RESET, KXSM_VIRUS_ACTION_RESET,
                               KXSM_VIRUS_ACTION_RESET};
    const uint32_t change[3] = {0, 0, 0};
    const KxsmVirusOptionalData reset_data{0, {}, reset}, change_data{0, {}, change};

    Answer a = ScanFile(path, &reset_data);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(a.items.size(), 1u);
    EXPECT_EQ(a.head.result, kVirusResultReset);
    EXPECT_EQ(a.items[0].first_action, KXSM_VIRUS_ACTION_RESET);
    EXPECT_EQ(ScanMemory(TestVirus(), &reset_data).head.result, kVirusResultReset);
    EXPECT_EQ(ScanFile(path, &change_data).head.result, kVirusResultBlock);
    // Reset mode changes nothing for a clean file.
    a = ScanMemory("nothing to see", &reset_data);
    EXPECT_EQ(a.status, 0);
    EXPECT_TRUE(a.null_output);
}

TEST_F(VirusFixture, NothingOverTheLimitIsReportedClean) {
    const uint64_t limit = 1u << 20;
    const std::string at_limit = std::string(limit - TestVirus().size(), 'a') + TestVirus();
    const std::string over(limit + 1, 'a');
    // At the limit the file is scanned whole: the test virus at its end is found.
    EXPECT_EQ(ScanFile(File("at-limit.bin", at_limit)).head.result, kVirusResultBlock);
    EXPECT_EQ(ScanMemory(at_limit).head.result, kVirusResultBlock);

    const std::string gz = Gzip(std::string(3 * limit, 'a'));
    ASSERT_LT(gz.size(), limit);
    const struct {
        const char* what;
        bool in_file;
        std::string bytes;
    } cases[] = {
        {"file one byte over", true, over},
        {"memory one byte over", false, over},
        // Small itself, but what it unpacks to is over the limit.
        {"gzip file of 3 MB", true, gz},
        {"gzip memory of 3 MB", false, gz},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer a = c.in_file ? ScanFile(File("big.bin", c.bytes)) : ScanMemory(c.bytes);
        EXPECT_NE(a.status, 0);
        EXPECT_TRUE(a.null_output);
    }
    const std::vector<std::string> errors = Lines(dir.path() / "log" / kErrorLog);
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_NE(errors[0].find("over max_file_mb = 1: not scanned"), std::string::npos) << errors[0];
    EXPECT_NE(errors[2].find("not scanned whole: Heuristics.Limits.Exceeded"), std::string::npos)
        << errors[2];
}

TEST_F(VirusFixture, BadRequestsGetAStatusAndNoOutput) {
    const std::string folder = dir.path().string();
    const std::string missing = (dir.path() / "missing.bin").string();
    const uint32_t words[3] = {KXSM_VIRUS_ACTION_RESET, 0, 0};
    const KxsmVirusOptionalData no_words{0, {}, nullptr}, good{0, {}, words};
    const std::string eicar = TestVirus(), empty;
    struct Case {
        const char* what;
        KxsmEngineRequest request;
        int32_t status;
    };
    auto file = [](const std::string& path) {
        KxsmEngineRequest r{};
        r.data = path.c_str();
        return r;
    };
    KxsmEngineRequest null_path{}, empty_path = file(empty), memory_null{}, odd_mode = file(eicar),
                      short_optional = file(folder), null_words = file(folder);
    memory_null.data_scan = 1;
    memory_null.size = 10;
    odd_mode.data_scan = 2;
    short_optional.optional = &good;
    short_optional.optional_size = 8;
    null_words.optional = &no_words;
    null_words.optional_size = sizeof no_words;
    const Case cases[] = {
        {"null path", null_path, KXSM_E_INVALID_ARG},
        {"empty path", empty_path, KXSM_E_INVALID_ARG},
        {"missing file", file(missing), KXSM_E_FILE_NOT_FOUND},
        {"a folder", file(folder), KXSM_E_FILE_IO},
        {"memory without data", memory_null, KXSM_E_INVALID_ARG},
        {"unknown data_scan", odd_mode, KXSM_E_INVALID_ARG},
        {"optional data of 8 bytes", short_optional, KXSM_E_INVALID_ARG},
        {"optional data without words", null_words, KXSM_E_INVALID_ARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer a = Call(c.request);
        EXPECT_EQ(a.status, c.status);
        EXPECT_TRUE(a.null_output);
    }
    EXPECT_EQ(Lines(dir.path() / "log" / kErrorLog).size(), std::size(cases));
    // Requests to a context the host never gave out.
    int bogus = 0;
    EXPECT_EQ(Call(file(missing), &bogus).status, KXSM_E_INVALID_ARG);
}

TEST_F(VirusFixture, ScansRunConcurrentlyOnOneEngine) {
    const std::string virus_path = File("v.bin", "head " + TestVirus());
    const std::string marker_path = File("m.bin", std::string("x") + kMarker);
    const std::string clean(20000, 'c');
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Web mail's way: one context per scan.
            for (int i = 0; i < 30; ++i) {
                void* e = host->CreateEngineContext(2, KXSM_FEATURE_VIRUS_SCAN);
                if (e == nullptr) {
                    ++wrong;
                    continue;
                }
                KxsmEngineRequest r{};
                const int kind = (i + t) % 3;
                if (kind == 0) {
                    r.data = virus_path.c_str();
                } else if (kind == 1) {
                    r.data = marker_path.c_str();
                } else {
                    r.data_scan = 1;
                    r.data = clean.data();
                    r.size = clean.size();
                }
                const Answer a = Call(r, e);
                const char* expected = kind == 0 ? kVirusName : kind == 1 ? kMarkerName : nullptr;
                if (a.status != 0 ||
                    (expected == nullptr ? !a.null_output
                                         : a.items.size() != 1 ||
                                               Narrow(a.items[0].virus_name) != expected))
                    ++wrong;
                host->FreeEngineContext(e);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(Lines(dir.path() / "log" / kDetectionLog).size(), 8u * 20u);
}

TEST(VirusOutput, NamesAreCutSafely) {
    const std::string long_name(300, 'n');
    std::string file_name(258, 'f');
    file_name += "\xc3\xa9\xc3\xa9";  // a two-byte character across the 259-byte edge
    std::string virus = std::string(126, 'v') + "\xf0\x9f\x98\x80";  // a pair at 126..127
    uint64_t size = 0;
    void* block = BuildVirusOutput({virus, long_name}, file_name, false, size);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(size, sizeof(KxsmVirusOutput) + 2 * sizeof(KxsmVirusItem));
    const auto* out = static_cast<const KxsmVirusOutput*>(block);
    EXPECT_EQ(out->item_count, 2u);
    EXPECT_EQ(out->virus_words[0], 2u);
    const KxsmVirusItem& first = out->items[0];
    EXPECT_EQ(std::strlen(first.file_name), 258u) << "no half character";
    EXPECT_EQ(std::u16string(first.virus_name).size(), 126u) << "no half surrogate pair";
    EXPECT_EQ(std::u16string(out->items[1].virus_name).size(), KXSM_VIRUS_NAME_CHARS - 1);
    std::free(block);
}

TEST(VirusConfig, LimitsAndFolders) {
    TempFolder dir;
    const std::string base = dir.path().string();
    EngineConfig c;
    std::string error;
    // Off unless web mail or file scan is on; limits above the module's.
    ASSERT_TRUE(ParseEngineConfig("[virus]\nsignatures = \"sigs\"\n", "t.toml", base, c, error));
    EXPECT_FALSE(c.virus.enabled);
    EXPECT_EQ(c.ContextFeatures() & KXSM_FEATURE_VIRUS_SCAN, 0u);
    EXPECT_EQ(c.virus.signatures, base + "/sigs");
    EXPECT_EQ(c.virus.max_file_mb, kDefaultVirusMaxFileMb);
    EXPECT_EQ(c.virus.max_scan_mb, kDefaultVirusMaxFileMb * kVirusScanPerFile);
    ASSERT_TRUE(ParseEngineConfig("[web_mail]\nenabled = true\nsize_limit_kb = 307200\n"
                                  "[file_scan]\nsize_limit_kb = 1024\n",
                                  "t.toml", base, c, error));
    EXPECT_TRUE(c.virus.enabled);
    EXPECT_EQ(c.records.web_mail_on, 1u);
    EXPECT_EQ(c.records.web_mail.size_limit_kb, 307200u);
    EXPECT_EQ(c.records.file_scan.size_limit_kb, 1024u);
    EXPECT_EQ(c.virus.max_file_mb, 301u);
    EXPECT_FALSE(c.virus.signatures.empty());

    const struct {
        const char* text;
        const char* error;
    } bad[] = {
        {"[virus]\nmax_file_mb = 0\n", "t.toml:2:15: max_file_mb must be between 1 and 2047"},
        {"[virus]\nmax_file_mb = 4096\n", "t.toml:2:15: max_file_mb must be between 1 and 2047"},
        {"[virus]\nmax_file_mb = 10\nmax_scan_mb = 9\n",
         "t.toml:3:15: max_scan_mb must be at least max_file_mb"},
        {"[virus]\ncache = true\n", "t.toml:2:9: unknown key \"cache\" in [virus]"},
        {"[file_scan]\nenabled = 1\n", "t.toml:2:11: enabled must be true or false"},
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(ParseEngineConfig(b.text, "t.toml", base, c, error)) << b.text;
        EXPECT_EQ(error, b.error);
    }

    // A folder the engine cannot load is an error of the host's creation.
    std::filesystem::create_directories(dir.path() / "empty");
    std::filesystem::create_directories(dir.path() / "broken");
    dir.Write("broken/bad.ndb", "Broken.Sig:0:*:zz-not-hex\n");
    const struct {
        const char* folder;
        const char* error;
    } folders[] = {
        {"nothere", "/nothere: not a folder of virus signatures"},
        {"empty", "/empty: "},
        {"broken", "/broken: cannot load the virus signatures: "},
    };
    for (const auto& f : folders) {
        SCOPED_TRACE(f.folder);
        ASSERT_TRUE(ParseEngineConfig(std::string("[file_scan]\nenabled = true\n[virus]\n"
                                                  "signatures = \"") +
                                          f.folder + "\"\n[folders]\nlog = \"log\"\n"
                                          "spool = \"spool\"\n",
                                      "t.toml", base, c, error))
            << error;
        EXPECT_EQ(EngineHost::Create(c, error), nullptr);
        EXPECT_EQ(error.rfind(base + f.error, 0), 0u) << error;
    }
}
