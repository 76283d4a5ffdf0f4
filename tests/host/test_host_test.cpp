// The test host itself: configuration tables, allocation faults and
// ownership accounting, engine verdicts, and the records it copies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KxPlatform.h"
#include "TempFolder.h"
#include "TestHost.h"
#include "kxsm/KxsmRecords.h"

namespace {

using KxHost::EngineVerdict;
using KxHost::HostCall;
using KxHost::TestHost;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(TestHostConfig, ReadsCopyWhatFitsAndAnswerTheTableStatus) {
    struct Case {
        const char* what;
        std::string stored;
        uint32_t buffer;
        int32_t status;
        uint32_t expected_size;
    };
    const Case cases[] = {
        {"fits", "abcd", 8, 0, 4},
        {"exact", "abcdefgh", 8, 0, 8},
        {"truncated", "abcdefghijkl", 8, 0, 8},
        {"empty record", "", 8, 0, 0},
        {"failing status still copies", "xy", 8, -8, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHost host;
        host.SetConfig(0, 4, 1, Bytes(c.stored), c.status);
        std::vector<char> buf(c.buffer, '#');
        uint32_t size = c.buffer;
        EXPECT_EQ(host.ReadConfig(0, 4, 1, buf.data(), &size), c.status);
        EXPECT_EQ(size, c.expected_size);
        EXPECT_EQ(std::string(buf.data(), size), c.stored.substr(0, size));
        // Bytes past the copy stay as they were.
        for (uint32_t i = size; i < c.buffer; ++i) EXPECT_EQ(buf[i], '#');
        const auto reads = host.CallsNamed("KxpxReadConfig");
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].args, (std::vector<uint64_t>{0, 4, 1, 1, c.buffer}));
        EXPECT_EQ(reads[0].status, c.status);
    }
}

TEST(TestHostConfig, KeysAreSeparateAndUnlistedReadsAnswerTheMissingStatus) {
    TestHost host;
    host.SetConfig(0, 4, 1, Bytes("plain"));
    host.SetConfigEx(0, 4, 1, Bytes("extended"));
    char buf[16] = "untouched";
    uint32_t size = sizeof buf;

    EXPECT_EQ(host.ReadConfig(0, 4, 2, buf, &size), -1);      // other section
    EXPECT_EQ(host.ReadConfig(10003, 4, 1, buf, &size), -1);  // other class
    EXPECT_EQ(host.ReadConfigEx(0, 4, 2, 0, buf, &size), -1); // other subtype
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(size, sizeof buf);
    host.SetMissingConfigStatus(KXSM_E_FILE_NOT_FOUND);
    EXPECT_EQ(host.ReadConfig(0, 8, 0, buf, &size), KXSM_E_FILE_NOT_FOUND);

    EXPECT_EQ(host.ReadConfigEx(0, 4, 1, 0, buf, &size), 0);
    EXPECT_EQ(std::string(buf, size), "extended");
    size = sizeof buf;
    EXPECT_EQ(host.ReadConfig(0, 4, 1, buf, &size), 0);
    EXPECT_EQ(std::string(buf, size), "plain");

    EXPECT_EQ(host.ReadConfig(0, 4, 1, nullptr, &size), KXSM_E_INVALID_ARG);
    EXPECT_EQ(host.ReadConfig(0, 4, 1, buf, nullptr), KXSM_E_INVALID_ARG);
}

TEST(TestHostConfig, EmptyCommonConfigAndWriteBack) {
    TestHost host;
    host.ServeEmptyCommonConfig();
    std::vector<uint8_t> rec(KXSM_COMMON_CONFIG_SIZE + 10, 0xAA);
    uint32_t size = static_cast<uint32_t>(rec.size());
    EXPECT_EQ(host.ReadConfig(0, KXSM_MODULE_ID, 0, rec.data(), &size), 0);
    EXPECT_EQ(size, KXSM_COMMON_CONFIG_SIZE);
    for (uint32_t i = 0; i < KXSM_COMMON_CONFIG_SIZE; ++i) ASSERT_EQ(rec[i], 0) << i;

    // What the module writes is what it reads next.
    EXPECT_EQ(host.WriteConfig(0, 4, 1, "white", 5), 0);
    char buf[8] = {};
    size = sizeof buf;
    EXPECT_EQ(host.ReadConfig(0, 4, 1, buf, &size), 0);
    EXPECT_EQ(std::string(buf, size), "white");
    const auto writes = host.CallsNamed("WriteConfig");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].data, Bytes("white"));
}

TEST(TestHostConfig, TempFolderIsCopiedWithTruncation) {
    TestHost host;
    char buf[260];
    host.GetTempFolder(buf, sizeof buf);
    ASSERT_GT(std::strlen(buf), 0u);
    // One separator, the platform's: Windows gives its folder with one already.
    EXPECT_EQ(buf[std::strlen(buf) - 1], KxPlatform::kPathSeparator);
    const std::string folder(buf);
    EXPECT_TRUE(folder.size() < 2 || (folder[folder.size() - 2] != '/' &&
                                      folder[folder.size() - 2] != '\\')) << folder;

    host.SetTempFolder("/var/tmp/scan/");
    char small[6] = "#####";
    host.GetTempFolder(small, sizeof small);
    EXPECT_STREQ(small, "/var/");
    host.GetTempFolder(buf, 0); // nothing to write into
    EXPECT_EQ(host.CountCalls("GetTempFolder"), 3u);
}

TEST(TestHostAlloc, FaultsAtAndFromTheNthCall) {
    struct Case {
        const char* what;
        uint64_t at, from;
        std::vector<bool> expected; // success of calls 1..n
    };
    const Case cases[] = {
        {"no fault", 0, 0, {true, true, true, true}},
        {"third fails once", 3, 0, {true, true, false, true, true}},
        {"first fails once", 1, 0, {false, true}},
        {"from the second on", 0, 2, {true, false, false, false}},
        {"both", 1, 3, {false, true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHost host;
        host.FreeBlock(host.AllocBlock(8)); // counting starts from now
        host.FailAllocAt(c.at);
        host.FailAllocFrom(c.from);
        std::vector<void*> blocks;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            void* b = host.AllocBlock(16);
            EXPECT_EQ(b != nullptr, c.expected[i]) << "call " << i + 1;
            if (b) blocks.push_back(b);
        }
        EXPECT_EQ(host.AllocCalls(), c.expected.size() + 1);
        EXPECT_EQ(host.OutstandingBlocks(), blocks.size());
        for (void* b : blocks) host.FreeBlock(b);
        EXPECT_EQ(host.OutstandingBlocks(), 0u);
        EXPECT_EQ(host.BadFrees(), 0u);
    }
}

TEST(TestHostAlloc, BlocksAreZeroedAndDistinct) {
    TestHost host;
    auto* a = static_cast<uint8_t*>(host.AllocBlock(64));
    auto* b = static_cast<uint8_t*>(host.AllocBlock(0));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(a[i], 0);
    host.FreeBlock(a);
    host.FreeBlock(b);
    EXPECT_EQ(host.OutstandingBlocks(), 0u);
}

TEST(TestHostAlloc, BadFreesAreCountedNotFollowed) {
    TestHost host;
    void* block = host.AllocBlock(16);
    int on_stack = 0;
    host.FreeBlock(nullptr);   // tolerated
    host.FreeBlock(&on_stack); // never given out
    host.FreeBlock(block);
    host.FreeBlock(block);     // twice
    EXPECT_EQ(host.BadFrees(), 2u);
    std::vector<int32_t> statuses;
    for (const HostCall& c : host.CallsNamed("FreeBlock")) statuses.push_back(c.status);
    EXPECT_EQ(statuses, (std::vector<int32_t>{0, -1, 0, -1}));
    EXPECT_EQ(host.OutstandingBlocks(), 0u);
}

TEST(TestHostAlloc, ManyThreadsKeepTheAccountsRight) {
    TestHost host;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&host] {
            for (int i = 0; i < 500; ++i) {
                void* b = host.AllocBlock(32);
                host.ReportError(3, KXSM_MODULE_ID, -1);
                host.FreeBlock(b);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(host.AllocCalls(), 2000u);
    EXPECT_EQ(host.OutstandingBlocks(), 0u);
    EXPECT_EQ(host.BadFrees(), 0u);
    EXPECT_EQ(host.ReportedErrors().size(), 2000u);
}

TEST(TestHostEngine, ContextsRememberTheirFeatureAndCanBeMadeToFail) {
    TestHost host;
    host.FailEngineContext(8, true);
    EXPECT_EQ(host.CreateEngineContext(3, 8), nullptr);
    void* url = host.CreateEngineContextEx(3, 4, 4);
    void* hf = host.CreateEngineContext(3, 0x80);
    ASSERT_NE(url, nullptr);
    ASSERT_NE(hf, nullptr);
    host.FailEngineContext(8, false);
    void* pdp = host.CreateEngineContext(3, 8);
    ASSERT_NE(pdp, nullptr);
    EXPECT_EQ(host.LiveEngineContexts(), 3u);

    const auto creates = host.CallsNamed("CreateEngineContext");
    ASSERT_EQ(creates.size(), 3u);
    EXPECT_EQ(creates[0].status, -1);
    EXPECT_EQ(creates[0].args, (std::vector<uint64_t>{3, 8}));
    EXPECT_EQ(host.CallsNamed("CreateEngineContextEx")[0].args,
              (std::vector<uint64_t>{3, 4, 4}));

    int foreign = 0;
    host.FreeEngineContext(url);
    host.FreeEngineContext(url);      // twice
    host.FreeEngineContext(&foreign); // unknown
    host.FreeEngineContext(nullptr);  // the module frees only what it holds
    host.FreeEngineContext(hf);
    host.FreeEngineContext(pdp);
    EXPECT_EQ(host.BadFrees(), 3u);
    EXPECT_EQ(host.LiveEngineContexts(), 0u);
    const auto frees = host.CallsNamed("FreeEngineContext");
    ASSERT_EQ(frees.size(), 6u);
    EXPECT_EQ(frees[0].args, (std::vector<uint64_t>{4, 4}));
    EXPECT_EQ(frees[4].args, (std::vector<uint64_t>{0x80, 0}));
}

TEST(TestHostEngine, VerdictsAreTakenInOrderPerFeature) {
    TestHost host;
    void* url = host.CreateEngineContext(3, 4);
    void* hf = host.CreateEngineContext(3, 0x80);
    host.QueueEngineVerdict(4, {0, {1, 2, 3}});
    host.QueueEngineVerdict(4, {-2, {}});
    host.QueueEngineVerdict(0x80, {0, std::vector<uint8_t>(128, 7)});
    host.SetDefaultEngineVerdict(0x80, {5, {9}});

    const char data[] = "payload";
    KxsmEngineRequest req{};
    req.scan_type = 7;
    req.data_scan = 1;
    req.size = 7;
    req.data = data;
    KxsmEngineOutput out{};

    // Feature 0x80's queue is independent of feature 4's.
    EXPECT_EQ(host.EngineScan(hf, &req, &out), 0);
    EXPECT_EQ(out.size, 128u);
    host.FreeEngineOutput(hf, &out);
    EXPECT_EQ(host.EngineScan(url, &req, &out), 0);
    ASSERT_EQ(out.size, 3u);
    EXPECT_EQ(std::memcmp(out.data, "\1\2\3", 3), 0);
    host.FreeEngineOutput(url, &out);
    EXPECT_EQ(host.EngineScan(url, &req, &out), -2);
    EXPECT_EQ(out.size, 0u);
    EXPECT_EQ(out.data, nullptr);
    host.FreeEngineOutput(url, &out);
    // Queues empty: the default verdict, or status 0 with no output.
    EXPECT_EQ(host.EngineScan(hf, &req, &out), 5);
    EXPECT_EQ(out.size, 1u);
    host.FreeEngineOutput(hf, &out);
    EXPECT_EQ(host.EngineScan(url, &req, &out), 0);
    EXPECT_EQ(out.data, nullptr);
    host.FreeEngineOutput(url, &out);

    const auto scans = host.CallsNamed("EngineScan");
    ASSERT_EQ(scans.size(), 5u);
    EXPECT_EQ(scans[0].args, (std::vector<uint64_t>{0x80, 0, 7, 1, 7, 0}));
    EXPECT_EQ(scans[0].data, Bytes("payload"));
    EXPECT_EQ(scans[2].status, -2);
    EXPECT_EQ(host.OutstandingEngineOutputs(), 0u);
    EXPECT_EQ(host.BadFrees(), 0u);
    host.FreeEngineContext(url);
    host.FreeEngineContext(hf);
}

TEST(TestHostEngine, OutputsAreOwnedUntilFreedOnce) {
    TestHost host;
    void* engine = host.CreateEngineContext(3, 1);
    host.QueueEngineVerdict(1, {0, {1, 2, 3, 4}});
    host.QueueEngineVerdict(1, {0, {5}});
    const char path[] = "/tmp/body.tmp";
    KxsmEngineRequest file_scan{};
    file_scan.data = path;
    file_scan.optional_size = 2;
    file_scan.optional = "op";
    KxsmEngineOutput first{}, second{};
    ASSERT_EQ(host.EngineScan(engine, &file_scan, &first), 0);
    ASSERT_EQ(host.EngineScan(engine, &file_scan, &second), 0);
    EXPECT_NE(first.data, second.data);
    EXPECT_EQ(host.OutstandingEngineOutputs(), 2u);

    KxsmEngineOutput copy = first;
    host.FreeEngineOutput(engine, &first);
    EXPECT_EQ(first.size, 0u); // the pair is zeroed
    EXPECT_EQ(first.data, nullptr);
    EXPECT_EQ(host.OutstandingEngineOutputs(), 1u);
    host.FreeEngineOutput(engine, &copy); // the same data again
    EXPECT_EQ(host.BadFrees(), 1u);
    int foreign = 0;
    host.FreeEngineOutput(&foreign, &second); // unknown engine: not followed
    EXPECT_EQ(host.BadFrees(), 2u);
    EXPECT_EQ(host.OutstandingEngineOutputs(), 1u);
    host.FreeEngineOutput(engine, &second);
    EXPECT_EQ(host.OutstandingEngineOutputs(), 0u);

    const auto scans = host.CallsNamed("EngineScan");
    EXPECT_EQ(scans[0].str, path);
    EXPECT_EQ(scans[0].extra, Bytes("op"));
    KxsmEngineOutput out{3, &foreign};
    EXPECT_EQ(host.EngineScan(&foreign, &file_scan, &out), KXSM_E_INVALID_ARG);
    EXPECT_EQ(out.data, nullptr);
    host.FreeEngineContext(engine);
}

TEST(TestHostEngine, TheVirusEngineFindsItsMarkerInMemoryAndFilesAndCleansFiles) {
    TestHost host;
    void* engine = host.CreateEngineContextEx(3, 1, 1);
    void* other = host.CreateEngineContext(3, 4);
    // Put together at run time, as a real marker would be.
    const std::string marker = std::string("MARK") + "-ER";
    KxHost::VirusEngineScript script;
    script.marker = marker;
    script.items = 2;
    host.SetVirusEngine(script);
    TempFolder folder;
    folder.Write("body.bin", "head " + marker + " tail");
    folder.Write("clean.bin", "nothing here");
    const std::string path = folder.str() + "body.bin";
    const std::string clean_path = folder.str() + "clean.bin";

    const auto scan = [&](void* ctx, const void* data, uint32_t word, uint64_t size,
                          const KxsmVirusOptionalData* optional, KxsmEngineOutput& out) {
        KxsmEngineRequest request{};
        request.data_scan = word;
        request.data = data;
        request.size = size;
        request.optional = optional;
        request.optional_size = optional != nullptr ? sizeof(*optional) : 0;
        return host.EngineScan(ctx, &request, &out);
    };
    KxsmEngineOutput out{};
    ASSERT_EQ(scan(engine, clean_path.c_str(), 0, 0, nullptr, out), 0);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.size, 0u);

    // A find in a file: the output and its items in one block.
    ASSERT_EQ(scan(engine, path.c_str(), 0, 0, nullptr, out), 0);
    ASSERT_EQ(out.size, sizeof(KxsmVirusOutput) + 2 * sizeof(KxsmVirusItem));
    const auto* found = static_cast<const KxsmVirusOutput*>(out.data);
    EXPECT_EQ(found->result, 2u);
    ASSERT_EQ(found->item_count, 2u);
    EXPECT_EQ(found->items, reinterpret_cast<const KxsmVirusItem*>(found + 1));
    EXPECT_EQ(std::u16string(found->items[1].virus_name), u"Test.Marker");
    EXPECT_EQ(std::string(found->items[0].file_name), path);
    host.FreeEngineOutput(engine, &out);

    // In memory, asked for reset.
    const std::string bytes = "x" + marker;
    const uint32_t actions[3] = {KXSM_VIRUS_ACTION_RESET, KXSM_VIRUS_ACTION_RESET,
                                 KXSM_VIRUS_ACTION_RESET};
    KxsmVirusOptionalData optional{};
    optional.actions = actions;
    ASSERT_EQ(scan(engine, bytes.data(), 1, bytes.size(), &optional, out), 0);
    EXPECT_EQ(static_cast<const KxsmVirusOutput*>(out.data)->result, 102u);
    host.FreeEngineOutput(engine, &out);
    // Only virus scan contexts have the engine.
    ASSERT_EQ(scan(other, bytes.data(), 1, bytes.size(), nullptr, out), 0);
    EXPECT_EQ(out.data, nullptr);

    // Cleaning rewrites the file.
    script.clean = true;
    script.cleaned = "clean";
    host.SetVirusEngine(script);
    ASSERT_EQ(scan(engine, path.c_str(), 0, 0, nullptr, out), 0);
    EXPECT_EQ(static_cast<const KxsmVirusOutput*>(out.data)->result, 1u);
    host.FreeEngineOutput(engine, &out);
    EXPECT_EQ(folder.Read("body.bin"), "clean");
    ASSERT_EQ(host.ScannedFileContents().size(), 3u);
    EXPECT_EQ(host.ScannedFileContents()[1], "head " + marker + " tail");

    // Failures and a queued verdict come first; a missing file is a status.
    host.QueueEngineVerdict(1, EngineVerdict{-4, {}, 0});
    EXPECT_EQ(scan(engine, path.c_str(), 0, 0, nullptr, out), -4);
    EXPECT_EQ(scan(engine, (path + ".gone").c_str(), 0, 0, nullptr, out), KXSM_E_FILE_NOT_FOUND);
    script.fail_status = -5;
    host.SetVirusEngine(script);
    EXPECT_EQ(scan(engine, path.c_str(), 0, 0, nullptr, out), -5);

    // Identification answers the type set.
    host.SetIdentifiedType(7);
    KxsmEngineRequest identify{};
    identify.scan_type = 9;
    identify.data_scan = 1;
    identify.data = bytes.data();
    identify.size = bytes.size();
    ASSERT_EQ(host.EngineScan(engine, &identify, &out), 0);
    ASSERT_EQ(out.size, 4u);
    int32_t type = 0;
    std::memcpy(&type, out.data, 4);
    EXPECT_EQ(type, 7);
    host.FreeEngineOutput(engine, &out);
    EXPECT_EQ(host.OutstandingEngineOutputs(), 0u);
    host.FreeEngineContext(engine);
    host.FreeEngineContext(other);
}

TEST(TestHostRecords, CallsKeepCopiesOfWhatTheyWereHanded) {
    TestHost host;
    std::vector<uint8_t> rec = {1, 2, 3, 4, 5};
    host.Notify(3, 128, rec.data(), 5);
    host.NotifyEx(3, 4, 4, rec.data(), 3);
    host.PostEvent(3, 0x100, 0, rec.data(), 4);
    host.WriteLog(3, 8, u"a|b", 0);
    host.WriteLogEx(3, 1, 1, u"virus", 1);
    host.SendFeedback(rec.data(), 2, "QSR_KxProxy_URLF_002");
    rec.assign(5, 0); // the module may reuse its buffers at once

    const auto calls = host.Calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].name, "notify");
    EXPECT_EQ(calls[0].args, (std::vector<uint64_t>{3, 128, 1, 5}));
    EXPECT_EQ(calls[0].data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(calls[1].args, (std::vector<uint64_t>{3, 4, 4, 1, 3}));
    EXPECT_EQ(calls[1].data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(calls[2].data.size(), 4u);
    EXPECT_EQ(calls[3].text, u"a|b");
    EXPECT_EQ(calls[4].text, u"virus");
    EXPECT_EQ(calls[4].args, (std::vector<uint64_t>{3, 1, 1, 1, 1}));
    EXPECT_EQ(calls[5].data, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(calls[5].str, "QSR_KxProxy_URLF_002");

    host.ClearCalls();
    EXPECT_TRUE(host.Calls().empty());
}

// Event records are laid out as the module builds them.
TEST(TestHostRecords, ShareEventsCopyHeaderDataAndTexts) {
    TestHost host;
    host.SetShareAnswer({77, 2}, 0x1234);
    const char16_t* host_name = u"example.com";
    const char16_t* url = u"http://example.com/";
    const char16_t* agent = u"Agent/1";
    uint8_t data[48] = {};
    std::memcpy(data + 16, &host_name, 8);
    std::memcpy(data + 24, &url, 8);
    std::memcpy(data + 32, &agent, 8);
    uint8_t header[72] = {};
    const uint64_t header_size = 72, data_size = 48;
    const void* data_ptr = data;
    std::memcpy(header, &header_size, 8);
    std::memcpy(header + 56, &data_size, 8);
    std::memcpy(header + 64, &data_ptr, 8);

    KxsmShareResult result{};
    uint64_t cookie = 0;
    EXPECT_EQ(host.SharePreEvent(header, &result, &cookie), 0);
    EXPECT_EQ(result.task_handler_id, 77u);
    EXPECT_EQ(result.action, 2u);
    EXPECT_EQ(cookie, 0x1234u);

    uint8_t record[120] = {};
    std::memcpy(record + 64, &url, 8);
    host.SharePostEvent(record, cookie);
    host.SharePreEvent(nullptr, nullptr, nullptr);

    const auto pre = host.CallsNamed("SharePreEvent");
    ASSERT_EQ(pre.size(), 2u);
    EXPECT_EQ(pre[0].data.size(), 72u);
    EXPECT_EQ(pre[0].extra.size(), 48u);
    EXPECT_EQ(pre[0].texts, (std::vector<std::u16string>{host_name, url, agent}));
    EXPECT_TRUE(pre[1].data.empty());
    const auto post = host.CallsNamed("SharePostEvent");
    ASSERT_EQ(post.size(), 1u);
    EXPECT_EQ(post[0].data.size(), 120u);
    EXPECT_EQ(post[0].args, (std::vector<uint64_t>{1, 0x1234}));
    EXPECT_EQ(post[0].texts, (std::vector<std::u16string>{url}));
}

TEST(TestHostRecords, NeutralAnswersAndSettableOnes) {
    TestHost host;
    EXPECT_EQ(host.IsConfigChanged(3, 4), 0);
    host.SetConfigChanged(3, 4, true);
    EXPECT_EQ(host.IsConfigChanged(3, 4), 1);
    EXPECT_EQ(host.IsConfigChanged(3, 8), 0);
    host.SetConfigChanged(3, 4, false);
    EXPECT_EQ(host.IsConfigChanged(3, 4), 0);

    EXPECT_EQ(host.IsFeedbackEnabled(2), 0);
    host.SetFeedbackAnswers(1, true, true);
    EXPECT_EQ(host.IsFeedbackEnabled(2), 1);
    EXPECT_EQ(host.IsFeedbackCacheEnabled(1), 1);
    EXPECT_EQ(host.IsFeedbackAllowed(1), 1);
    uint32_t max = 0, seconds = 0;
    host.SetFeedbackCacheSettings(3, 30);
    host.GetFeedbackCacheSettings(&max, &seconds);
    EXPECT_EQ(max, 3u);
    EXPECT_EQ(seconds, 30u);

    uint8_t digest[20];
    std::memset(digest, 0xFF, sizeof digest);
    host.GetFileSha1(u"/bin/sh", digest);
    for (uint8_t d : digest) EXPECT_EQ(d, 0);
    EXPECT_EQ(host.CallsNamed("GetFileSha1")[0].text, u"/bin/sh");
    uint64_t limit = 9;
    EXPECT_EQ(host.CheckSha1SizeLimit(100, &limit), 0);
    EXPECT_EQ(limit, 0u);
    EXPECT_EQ(host.QueryProcInfo(1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(host.GetProcessImagePath(1, nullptr, 0), 0);
}

}  // namespace
