// The host's transaction driver against a module that records what it is
// handed: the stages and their flags, body blocks, the observer's view, and
// what the content blocks carry besides the message.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "KxPlatform.h"
#include "ModuleLoader.h"
#include "RecordingFixture.h"
#include "TestHost.h"
#include "TransactionDriver.h"

namespace {

using KxHost::Stage;

const std::string kRequest = "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n";
const std::string kResponseHead = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

struct Seen {
    Stage stage;
    size_t offset;
    uint32_t flags;
};

class StageLog : public KxHost::TransactionObserver {
public:
    void BeforeScan(Stage stage, size_t offset, const KxsmContentBlock& block) override {
        seen.push_back({stage, offset, block.flags});
    }
    void AfterScan(Stage, int32_t result, uint32_t, const KxsmContentBlock* back) override {
        results.push_back(result);
        handed_back += back != nullptr ? 1 : 0;
    }
    void NoRequestBody() override { ++no_body; }
    std::vector<Seen> seen;
    std::vector<int32_t> results;
    int handed_back = 0;
    int no_body = 0;
};

using DriverTest = RecordingModuleTest;

TEST_F(DriverTest, RequestBodyOnlyWhenTheModuleAsksAndTheRequestHasOne) {
    const struct {
        uint32_t asked;     // flags the module sets at the first scan
        std::string body;
        std::vector<uint32_t> flags;  // of each block handed over
        int no_body;
    } cases[] = {
        {0, "", {KXSM_CB_1ST_SCAN | KXSM_CB_BODY_NOT_EXIST}, 0},
        {0, "a=1", {KXSM_CB_1ST_SCAN}, 0},
        {KXSM_CB_BODY_REQUIRED, "", {KXSM_CB_1ST_SCAN | KXSM_CB_BODY_NOT_EXIST}, 1},
        // The stage flags do not go on; the others do.
        {KXSM_CB_BODY_REQUIRED | KXSM_CB_RESET_MODE, "a=1",
         {KXSM_CB_1ST_SCAN, KXSM_CB_2ND_SCAN | KXSM_CB_RESET_MODE}, 0},
    };
    for (const auto& c : cases) {
        reset_();
        flags_(c.asked, 0);
        StageLog log;
        KxHost::Transaction t(session_, host_, KXSM_FEATURE_PRIVACY, "http://example.test/", &log);
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(t.ScanRequest(kRequest, c.body).result, KXSM_RESULT_PASS);
        ASSERT_EQ(log.seen.size(), c.flags.size()) << c.body;
        for (size_t i = 0; i < c.flags.size(); ++i) EXPECT_EQ(log.seen[i].flags, c.flags[i]) << i;
        EXPECT_EQ(log.no_body, c.no_body);
        if (c.flags.size() == 2) {
            EXPECT_EQ(log.seen[1].stage, Stage::RequestBody);
            EXPECT_EQ(BodySizes().back(), c.body.size());
        }
    }
}

TEST_F(DriverTest, ResponseGetsThePrePassThenHeadersThenWhatTheFlagsAsk) {
    flags_(0, KXSM_CB_IDENTIFY_TYPE | KXSM_CB_BLOCKS_REQUIRED | KXSM_CB_BODY_REQUIRED);
    StageLog log;
    KxHost::Transaction t(session_, host_, KXSM_FEATURE_URL_FILTER, "http://example.test/", &log);
    const std::string body(2 * KxHost::Transaction::kBlockBytes + 100, 'b');
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n";
    EXPECT_EQ(t.ScanResponse(head, body).result, KXSM_RESULT_PASS);

    const uint32_t kept = KXSM_CB_BLOCKS_REQUIRED;
    const std::vector<Seen> expected = {
        {Stage::ResponsePrePass, 0, KXSM_CB_PRE_1ST_SCAN},
        {Stage::ResponseHeaders, 0, KXSM_CB_1ST_SCAN},
        {Stage::IdentifyType, 0, kept | KXSM_CB_IDENTIFY_TYPE | KXSM_CB_BODY_REQUIRED},
        {Stage::BodyBlock, 0, kept | KXSM_CB_BODY_REQUIRED},
        {Stage::BodyBlock, KxHost::Transaction::kBlockBytes, kept | KXSM_CB_BODY_REQUIRED},
        {Stage::BodyBlock, 2 * KxHost::Transaction::kBlockBytes, kept | KXSM_CB_BODY_REQUIRED},
        {Stage::ResponseBody, 0, kept | KXSM_CB_2ND_SCAN},
    };
    ASSERT_EQ(log.seen.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(log.seen[i].stage, expected[i].stage) << i;
        EXPECT_EQ(log.seen[i].offset, expected[i].offset) << i;
        EXPECT_EQ(log.seen[i].flags, expected[i].flags) << i;
    }
    EXPECT_EQ(BodySizes(), (std::vector<uint64_t>{0, 0, KxHost::Transaction::kIdentifyBytes,
                                                  KxHost::Transaction::kBlockBytes,
                                                  KxHost::Transaction::kBlockBytes, 100,
                                                  body.size()}));
    EXPECT_EQ(log.handed_back, static_cast<int>(expected.size()));
}

// A body that comes in pieces gets the same stages, offsets and flags as
// the same body scanned whole, each stage as soon as its bytes are there.
TEST_F(DriverTest, ABodyInPiecesGetsTheStagesOfTheWholeBody) {
    const uint32_t asked = KXSM_CB_IDENTIFY_TYPE | KXSM_CB_BLOCKS_REQUIRED | KXSM_CB_BODY_REQUIRED;
    const std::string body(2 * KxHost::Transaction::kBlockBytes + 100, 'b');
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n";
    flags_(0, asked);
    StageLog whole;
    {
        KxHost::Transaction t(session_, host_, KXSM_FEATURE_URL_FILTER, "http://example.test/",
                              &whole);
        ASSERT_EQ(t.ScanResponse(head, body).result, KXSM_RESULT_PASS);
    }
    for (size_t piece : {size_t{1000}, size_t{4096}, KxHost::Transaction::kBlockBytes,
                         size_t{100000}, body.size()}) {
        SCOPED_TRACE(piece);
        StageLog log;
        KxHost::Transaction t(session_, host_, KXSM_FEATURE_URL_FILTER, "http://example.test/",
                              &log);
        ASSERT_EQ(t.ScanResponseHead(head, true).result, KXSM_RESULT_PASS);
        std::string so_far;
        KxHost::MemoryBody held(so_far);
        for (size_t at = 0; at < body.size(); at += piece) {
            so_far.append(body, at, piece);
            const size_t stages = log.seen.size();
            ASSERT_EQ(t.ScanResponseBodyPart(head, held, false).result, KXSM_RESULT_PASS);
            // Identify once 4096 bytes are there; a block once it is full.
            EXPECT_EQ(t.IdentifyPending(), so_far.size() < KxHost::Transaction::kIdentifyBytes);
            EXPECT_EQ(t.BlocksScanned(), so_far.size() / KxHost::Transaction::kBlockBytes *
                                             KxHost::Transaction::kBlockBytes);
            EXPECT_TRUE(t.WholeBodyWanted());
            if (so_far.size() < KxHost::Transaction::kIdentifyBytes) {
                EXPECT_EQ(log.seen.size(), stages);
            }
        }
        ASSERT_EQ(t.ScanResponseBodyPart(head, held, true).result, KXSM_RESULT_PASS);
        ASSERT_EQ(log.seen.size(), whole.seen.size());
        for (size_t i = 0; i < log.seen.size(); ++i) {
            EXPECT_EQ(log.seen[i].stage, whole.seen[i].stage) << i;
            EXPECT_EQ(log.seen[i].offset, whole.seen[i].offset) << i;
            EXPECT_EQ(log.seen[i].flags, whole.seen[i].flags) << i;
        }
        // The scan is over: later calls scan nothing.
        EXPECT_EQ(t.ScanResponseBodyPart(head, held, true).result, KXSM_RESULT_PASS);
        EXPECT_EQ(log.seen.size(), whole.seen.size());
    }
}

// A body kept in a file: read in pieces for the blocks, handed whole as a
// file payload that the block owns and removes, and asked for once.
class FileBody : public KxHost::BodySource {
public:
    FileBody(std::filesystem::path path, const std::string& bytes) : path_(std::move(path)) {
        std::ofstream(path_, std::ios::binary) << bytes;
        bytes_ = bytes;
    }
    uint64_t Size() const override { return bytes_.size(); }
    bool Read(uint64_t offset, size_t n, std::string& out) const override {
        ++reads;
        if (offset > bytes_.size()) return false;
        out = bytes_.substr(static_cast<size_t>(offset), n);
        return true;
    }
    std::string TakeFileForBlock() override {
        ++taken;
        return path_.string();
    }
    mutable int reads = 0;
    int taken = 0;

private:
    std::filesystem::path path_;
    std::string bytes_;
};

TEST_F(DriverTest, ABodyInAFileGoesAsAFilePayloadAndTheBlockRemovesIt) {
    auto* lib = KxPlatform::LoadLibrary(KXSM_RECORDING_MODULE);
    ASSERT_NE(lib, nullptr);
    auto file_bodies = reinterpret_cast<int (*)()>(KxPlatform::GetSymbol(lib, "RecordedFileBodies"));
    ASSERT_NE(file_bodies, nullptr);
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("kx-driver-body-" + std::to_string(KxPlatform::CurrentProcessId()));
    const std::string bytes(KxHost::Transaction::kBlockBytes + 10, 'f');
    {
        flags_(0, KXSM_CB_BLOCKS_REQUIRED | KXSM_CB_BODY_REQUIRED);
        FileBody body(path, bytes);
        KxHost::Transaction t(session_, host_, KXSM_FEATURE_URL_FILTER, "http://example.test/");
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                 std::to_string(bytes.size()) + "\r\n\r\n";
        ASSERT_EQ(t.ScanResponseHead(head, true).result, KXSM_RESULT_PASS);
        EXPECT_EQ(t.ScanResponseBody(head, body).result, KXSM_RESULT_PASS);
        EXPECT_EQ(body.reads, 2) << "two blocks read from the source";
        EXPECT_EQ(body.taken, 1);
        EXPECT_EQ(file_bodies(), 1);
        EXPECT_EQ(BodySizes().back(), bytes.size()) << "the whole body, as the file";
        EXPECT_FALSE(std::filesystem::exists(path)) << "the block owned the file";
    }
    {
        // The request side, the same way.
        reset_();
        flags_(KXSM_CB_BODY_REQUIRED, 0);
        FileBody body(path, "a=1");
        KxHost::Transaction t(session_, host_, KXSM_FEATURE_PRIVACY, "http://example.test/");
        EXPECT_EQ(t.ScanRequest(kRequest, body).result, KXSM_RESULT_PASS);
        EXPECT_EQ(file_bodies(), 1);
        EXPECT_EQ(BodySizes().back(), 3u);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    KxPlatform::FreeLibrary(lib);
}

TEST_F(DriverTest, ABodylessResponseIsMarkedAndNeverAskedFor) {
    flags_(0, KXSM_CB_BODY_REQUIRED | KXSM_CB_BLOCKS_REQUIRED);
    StageLog log;
    KxHost::Transaction t(session_, host_, KXSM_FEATURE_URL_FILTER, "http://example.test/", &log);
    EXPECT_EQ(t.ScanResponseHead(kResponseHead, false).result, KXSM_RESULT_PASS);
    EXPECT_FALSE(t.ResponseBodyNeeded());
    ASSERT_EQ(log.seen.size(), 2u);
    EXPECT_EQ(log.seen[0].flags, KXSM_CB_PRE_1ST_SCAN | KXSM_CB_BODY_NOT_EXIST);
    EXPECT_EQ(log.seen[1].flags, KXSM_CB_1ST_SCAN | KXSM_CB_BODY_NOT_EXIST);
}

TEST_F(DriverTest, ADecisionEndsTheSequenceWithTheMessageInPlace) {
    // Blocked at the pre-pass: the headers are not scanned.
    queue_(KXSM_RESULT_BLOCKED);
    StageLog log;
    KxHost::Transaction t(session_, host_, KXSM_FEATURE_URL_FILTER, "http://example.test/", &log);
    const KxHost::Verdict v = t.ScanResponseHead(kResponseHead, false);
    EXPECT_EQ(v.result, KXSM_RESULT_BLOCKED);
    EXPECT_EQ(v.message, kResponseHead) << "the block handed back, as text";
    ASSERT_EQ(log.seen.size(), 1u);
    EXPECT_EQ(log.seen[0].stage, Stage::ResponsePrePass);

    // A failed request scan is passed on and asks for nothing more.
    flags_(KXSM_CB_BODY_REQUIRED, 0);
    queue_(KXSM_RESULT_FAILED);
    StageLog request_log;
    KxHost::Transaction r(session_, host_, KXSM_FEATURE_URL_FILTER, "http://example.test/",
                          &request_log);
    const KxHost::Verdict f = r.ScanRequest(kRequest, "a=1");
    EXPECT_EQ(f.result, KXSM_RESULT_FAILED);
    EXPECT_TRUE(f.message.empty());
    EXPECT_EQ(request_log.seen.size(), 1u);
}

TEST_F(DriverTest, BlocksCarryServerAddressUserAgentAndTime) {
    KxHost::Transaction t(session_, host_, KXSM_FEATURE_URL_FILTER, "http://example.test/");
    t.ScanRequest(kRequest, "");
    EXPECT_EQ(Last().address_family, 0u) << "no address before the origin is connected";

    const uint8_t v4[4] = {127, 0, 0, 9};
    t.SetServerAddress(v4, sizeof v4);
    t.SetUserAgent(std::string(400, 'u'));
    const auto before = std::chrono::system_clock::now();
    t.ScanResponseHead(kResponseHead, false);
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
    t.ScanResponseHead(kResponseHead, false);
    EXPECT_EQ(Last().address_family, KXSM_AF_INET6);
    EXPECT_EQ(std::memcmp(Last().server_address, v6, 16), 0);

    // A size that is neither keeps the last address.
    t.SetServerAddress(v4, 3);
    t.ScanResponseHead(kResponseHead, false);
    EXPECT_EQ(Last().address_family, KXSM_AF_INET6);
}

TEST(ModuleSession, CallsNothingUnlessInitialised) {
    KxHost::TestHost host;
    const KxsmHostTable* table = KxHost::BindHostServices(&host);
    KxHost::LoadedModule loaded(FAKE_MODULE_PATH, KxHost::InPlace{});
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    {
        KxHost::ModuleSession session(loaded);
        EXPECT_EQ(session.CreateContext(0x4), 0u);
        EXPECT_EQ(session.Scan(1, nullptr), KXSM_RESULT_FAILED);
        EXPECT_EQ(session.Exit(), KXSM_OK);
        EXPECT_GE(session.Init(table), 1) << "the fake module answers its call count";
        EXPECT_EQ(session.CreateContext(0x4), 0u) << "a failed KxsmInit leaves it uninitialised";
    }
    KxHost::BindHostServices(nullptr);
}

// The reload a context record carries is handed back when no context was
// made, so the module still learns of it with the next one.
TEST(ModuleSession, AReloadIsNotLostWithAContextThatWasNotMade) {
    struct ReloadHost : KxHost::TestHost {
        bool pending = true;
        bool TakeConfigReload() override { return std::exchange(pending, false); }
        void GiveBackConfigReload() override { pending = true; }
    } host;
    KxHost::LoadedModule loaded(FAKE_MODULE_PATH, KxHost::InPlace{});
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    KxHost::ModuleSession session(loaded);  // not initialised: no context is made
    {
        KxHost::Transaction t(session, host, 0x4, "http://example.test/");
    }
    EXPECT_TRUE(host.pending);
}

}  // namespace
