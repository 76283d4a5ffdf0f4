// Content blocks built from message text through the host's allocator.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ContentBlock.h"
#include "KxPlatform.h"
#include "TempFolder.h"
#include "TestHost.h"

namespace {

using KxHost::BuildContentBlock;
using KxHost::ContentBlockText;
using KxHost::FreeContentBlock;
using KxHost::TestHost;

struct Record {
    uint32_t type;
    std::string bytes;
};

std::vector<Record> Chain(const KxsmContentBlock* block) {
    std::vector<Record> out;
    for (const KxsmPayload* p = block->payloads; p != nullptr; p = p->next) {
        EXPECT_EQ(p->storage, KXSM_STORAGE_MEMORY);
        const char* data = static_cast<const char*>(p->data);
        EXPECT_EQ(data[p->size], '\0') << "no NUL after the counted bytes";
        out.push_back({p->type, std::string(data, p->size)});
    }
    return out;
}

TEST(ContentBlock, MessagesSplitIntoRecordsAndReadBack) {
    struct Case {
        const char* what;
        uint32_t direction;
        std::string message;
        std::vector<Record> records;
        std::string text; // what ContentBlockText gives back
    };
    const Case cases[] = {
        {"request with body", 1,
         "POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nx=1",
         {{1, "POST /f HTTP/1.1\r\n"}, {3, "Host: a\r\n"}, {3, "Content-Length: 3\r\n"},
          {4, "x=1"}},
         "POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nx=1"},
        {"response", 2, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<p>\r\n</p>",
         {{2, "HTTP/1.1 200 OK\r\n"}, {3, "Content-Type: text/html\r\n"}, {4, "<p>\r\n</p>"}},
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<p>\r\n</p>"},
        {"bare LF becomes CR LF, body kept as is", 1, "GET / HTTP/1.1\nHost: a\n\nb\nc",
         {{1, "GET / HTTP/1.1\r\n"}, {3, "Host: a\r\n"}, {4, "b\nc"}},
         "GET / HTTP/1.1\r\nHost: a\r\n\r\nb\nc"},
        {"no body", 1, "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
         {{1, "GET / HTTP/1.1\r\n"}, {3, "Host: a\r\n"}}, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"headers without the empty line", 1, "GET / HTTP/1.0\r\nHost: a",
         {{1, "GET / HTTP/1.0\r\n"}, {3, "Host: a\r\n"}}, "GET / HTTP/1.0\r\nHost: a\r\n\r\n"},
        {"start line only", 2, "HTTP/1.1 304 Not Modified",
         {{2, "HTTP/1.1 304 Not Modified\r\n"}}, "HTTP/1.1 304 Not Modified\r\n\r\n"},
        {"empty message", 1, "", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHost host;
        KxsmContentBlock* block =
            BuildContentBlock(host, c.direction, c.message, "http://a/", KXSM_CB_1ST_SCAN);
        ASSERT_NE(block, nullptr);
        const auto records = Chain(block);
        ASSERT_EQ(records.size(), c.records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].type, c.records[i].type) << i;
            EXPECT_EQ(records[i].bytes, c.records[i].bytes) << i;
        }
        EXPECT_EQ(ContentBlockText(block), c.text);
        EXPECT_EQ(block->direction, c.direction);
        EXPECT_EQ(block->flags, KXSM_CB_1ST_SCAN);
        EXPECT_STREQ(block->url, "http://a/");
        EXPECT_EQ(block->pid, KxPlatform::CurrentProcessId());
        EXPECT_EQ(block->tid, KxPlatform::CurrentThreadId());
        // One block, one record and one data block per part.
        EXPECT_EQ(host.OutstandingBlocks(), 1 + 2 * c.records.size());
        FreeContentBlock(host, block);
        EXPECT_EQ(host.OutstandingBlocks(), 0u);
        EXPECT_EQ(host.BadFrees(), 0u);
    }
}

TEST(ContentBlock, UrlIsTruncatedTo2084Characters) {
    for (size_t length : {size_t{0}, size_t{2083}, size_t{2084}, size_t{2085}, size_t{5000}}) {
        SCOPED_TRACE(length);
        TestHost host;
        const std::string url(length, 'u');
        KxsmContentBlock* block = BuildContentBlock(host, 1, "GET / HTTP/1.1\r\n\r\n", url, 0);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(std::strlen(block->url), std::min<size_t>(length, 2084));
        // Nothing beyond the field was written.
        EXPECT_EQ(block->user_agent[0], '\0');
        FreeContentBlock(host, block);
    }
}

TEST(ContentBlock, EveryAllocationFailingInTurnLeavesNothingBehind) {
    const std::string message = "POST /f HTTP/1.1\r\nHost: a\r\nCookie: c\r\n\r\nbody";
    uint64_t needed = 0;
    {
        TestHost host;
        KxsmContentBlock* block = BuildContentBlock(host, 1, message, "http://a/f", 0);
        ASSERT_NE(block, nullptr);
        needed = host.AllocCalls();
        FreeContentBlock(host, block);
    }
    ASSERT_EQ(needed, 1u + 2 * 4);
    for (uint64_t n = 1; n <= needed; ++n) {
        SCOPED_TRACE(n);
        TestHost host;
        host.FailAllocAt(n);
        EXPECT_EQ(BuildContentBlock(host, 1, message, "http://a/f", 0), nullptr);
        EXPECT_EQ(host.OutstandingBlocks(), 0u);
        EXPECT_EQ(host.BadFrees(), 0u);
    }
}

TEST(ContentBlock, FileBodiesAreReadBackAndRemovedWithTheBlock) {
    TempFolder folder;
    const std::string body_path = folder.str() + "htt1A2B.tmp";
    std::ofstream(body_path, std::ios::binary) << "file body";

    TestHost host;
    KxsmContentBlock* block =
        BuildContentBlock(host, 2, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", "http://a/", 0);
    ASSERT_NE(block, nullptr);
    // Append a file-kind body as the module leaves it after moving a body out.
    auto* rec = static_cast<KxsmPayload*>(host.AllocBlock(sizeof(KxsmPayload)));
    auto* path = static_cast<char*>(host.AllocBlock(static_cast<uint32_t>(body_path.size() + 1)));
    std::memcpy(path, body_path.c_str(), body_path.size() + 1);
    rec->type = KXSM_PAYLOAD_BODY;
    rec->storage = KXSM_STORAGE_FILE;
    rec->data = path;
    block->payloads->next->next = rec;

    EXPECT_EQ(ContentBlockText(block), "HTTP/1.1 200 OK\r\nA: b\r\n\r\nfile body");
    FreeContentBlock(host, block);
    EXPECT_FALSE(std::filesystem::exists(body_path));
    EXPECT_EQ(host.OutstandingBlocks(), 0u);

    FreeContentBlock(host, nullptr);
    EXPECT_EQ(ContentBlockText(nullptr), "");
}

TEST(ContentBlock, DescriptorDescribesTheBlock) {
    KxsmContentBlock block{};
    char copy[KXSM_RESULT_COPY_SIZE];
    const KxsmDescriptor d = KxHost::MakeDescriptor(&block, copy);
    EXPECT_EQ(d.content_type, KXSM_CONTENT_TYPE_A);
    EXPECT_EQ(d.resource, KXSM_RESOURCE_MEMORY);
    EXPECT_EQ(d.data_size, KXSM_CONTENT_BLOCK_SIZE);
    EXPECT_EQ(d.block, &block);
    EXPECT_EQ(d.result_copy, copy);
    EXPECT_EQ(KxHost::MakeDescriptor(&block).result_copy, nullptr);
}

}  // namespace
