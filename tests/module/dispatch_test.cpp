// Dispatch through the loaded module: each content block is wrapped in scan
// data for the call and handed back rebuilt; a broken block goes back to the
// host exactly as it came.
#include <cstring>
#include <string>
#include <vector>

#include "ModuleFixture.h"
#include "BlockSnapshot.h"

namespace {

// FreeBlock calls on real blocks (a null block may be handed back freely).
size_t BlocksFreed(const KxHost::TestHost& host) {
    size_t n = 0;
    for (const KxHost::HostCall& c : host.CallsNamed("FreeBlock")) n += c.args.at(0) != 0;
    return n;
}

struct Message {
    const char* label;
    uint32_t direction;
    std::string text;
    uint32_t flags;
    uint32_t flags_out;  // the stage flags the sequence hands back
};

}  // namespace

TEST_F(ModuleTest, BlocksGoBackRebuiltAndUnchanged) {
    Init();
    const uint64_t h = Create(KXSM_FEATURE_HOST_FILTER | KXSM_FEATURE_PRIVACY);
    ASSERT_NE(h, 0u);
    // The host filter passes every destination (a 128-byte verdict of 0).
    host_.SetDefaultEngineVerdict(KXSM_FEATURE_HOST_FILTER, {0, std::vector<uint8_t>(128, 0), 0});
    std::string many = "GET /many HTTP/1.1\r\n";
    for (int i = 0; i < 30; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
    many += "\r\n";
    const Message messages[] = {
        {"get", KXSM_DIRECTION_REQUEST, many, KXSM_CB_1ST_SCAN | KXSM_CB_BODY_NOT_EXIST,
         KXSM_CB_BODY_NOT_EXIST | KXSM_CB_NO_2ND_SCAN},
        {"post body", KXSM_DIRECTION_REQUEST,
         "POST /f HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3\r\n\r\nx=1", KXSM_CB_2ND_SCAN,
         KXSM_CB_2ND_SCAN},
        {"response head", KXSM_DIRECTION_RESPONSE, "HTTP/1.1 204 No Content\r\n\r\n",
         KXSM_CB_1ST_SCAN, KXSM_CB_1ST_SCAN},
        {"8 MiB body", KXSM_DIRECTION_RESPONSE,
         "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n" + std::string(8u << 20, 'z'),
         KXSM_CB_2ND_SCAN, KXSM_CB_2ND_SCAN},
        {"no records", KXSM_DIRECTION_REQUEST, "", 0, 0},
    };
    for (const Message& m : messages) {
        SCOPED_TRACE(m.label);
        KxsmContentBlock* block =
            KxHost::BuildContentBlock(host_, m.direction, m.text, "http://a.test/", m.flags);
        ASSERT_NE(block, nullptr);
        const std::vector<uint8_t> before = Snapshot(block);
        const uint64_t outstanding = host_.OutstandingBlocks();
        KxsmDescriptor d = KxHost::MakeDescriptor(block);
        host_.ClearCalls();
        EXPECT_EQ(module_->Scan(h, &d), KXSM_RESULT_PASS);
        ASSERT_EQ(d.block, block);
        EXPECT_EQ(d.block->flags, m.flags_out);
        d.block->flags = m.flags;
        EXPECT_EQ(Snapshot(d.block), before);
        EXPECT_EQ(host_.OutstandingBlocks(), outstanding);
        EXPECT_EQ(BlocksFreed(host_), 0u);
        KxHost::FreeContentBlock(host_, d.block);
        EXPECT_EQ(host_.OutstandingBlocks(), 0u);
        EXPECT_EQ(host_.BadFrees(), 0u);
    }
    EXPECT_TRUE(host_.ReportedErrors().empty());
    Free(h);
}

TEST_F(ModuleTest, ABrokenBlockIsNeitherFreedNorRelinked) {
    Init();
    const uint64_t h = Create(0);
    ASSERT_NE(h, 0u);
    for (uint32_t direction : {0u, 3u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(direction);
        KxsmContentBlock* block = KxHost::BuildContentBlock(
            host_, KXSM_DIRECTION_REQUEST,
            "POST /f HTTP/1.1\r\nHost: a.test\r\nContent-Length: 2\r\n\r\nab", "http://a.test/f",
            KXSM_CB_2ND_SCAN);
        ASSERT_NE(block, nullptr);
        block->direction = direction;
        const std::vector<uint8_t> before = Snapshot(block);
        const uint64_t outstanding = host_.OutstandingBlocks();
        KxsmDescriptor d = KxHost::MakeDescriptor(block);
        host_.ClearCalls();
        EXPECT_EQ(module_->Scan(h, &d), KXSM_RESULT_FAILED);
        EXPECT_EQ(d.block, block);
        EXPECT_EQ(BlocksFreed(host_), 0u);
        EXPECT_EQ(host_.OutstandingBlocks(), outstanding);
        EXPECT_EQ(Snapshot(block), before);
        EXPECT_EQ(host_.ReportedErrors(), std::vector<int32_t>{KXSM_E_INVALID_ARG});
        KxHost::FreeContentBlock(host_, block);
        EXPECT_EQ(host_.BadFrees(), 0u);
    }
    // The context is still sound for the next block.
    KxsmContentBlock* block = KxHost::BuildContentBlock(
        host_, KXSM_DIRECTION_REQUEST, "GET / HTTP/1.1\r\n\r\n", "http://a.test/", 0);
    ASSERT_NE(block, nullptr);
    KxsmDescriptor d = KxHost::MakeDescriptor(block);
    EXPECT_EQ(module_->Scan(h, &d), KXSM_RESULT_PASS);
    EXPECT_EQ(KxHost::ContentBlockText(d.block), "GET / HTTP/1.1\r\n\r\n");
    KxHost::FreeContentBlock(host_, d.block);
    Free(h);
}
