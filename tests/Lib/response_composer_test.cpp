// Replacement responses and the Content-Length correction, compared byte for
// byte with the files in tests/data/composer: each file is the message as
// the host writes it (start line, header lines, empty line, body). All
// memory comes from a test host that counts every block still out.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "ContentBlock.h"
#include "HostBlockTest.h"
#include "HttpResponseComposer.h"
#include "TempFolder.h"
#include "TestHost.h"
#include "TraceCapture.h"

namespace {

namespace fs = std::filesystem;

std::string DataFile(const std::string& name) {
    std::ifstream in(std::string(KXSM_SOURCE_DIR) + "/tests/data/composer/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string kGet11 = "GET /bad HTTP/1.1\r\nHost: a.test\r\nAccept: */*\r\n\r\n";
const std::string kGet10 = "GET /bad HTTP/1.0\r\nHost: a.test\r\n\r\n";
const std::string kPost11 = "POST /form HTTP/1.1\r\nHost: a.test\r\nContent-Length: 7\r\n\r\ncard=42";
const std::string kResponse11 =
    "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 4\r\n\r\nPK\x03\x04";
const std::string kResponse10 = "HTTP/1.0 404 Not Found\r\nServer: x\r\n\r\n";

class Composer : public HostBlockTest {
protected:
    KxsmContentBlock* Build(const std::string& message, uint32_t direction, uint32_t flags = 0) {
        KxsmContentBlock* block =
            KxHost::BuildContentBlock(host_, direction, message, "http://a.test/bad", flags);
        EXPECT_NE(block, nullptr);
        return block;
    }
    KxsmContentBlock* Build(const std::string& message) {
        return Build(message, message.rfind("HTTP/", 0) == 0 ? KXSM_DIRECTION_RESPONSE
                                                             : KXSM_DIRECTION_REQUEST);
    }

    // Hands the block back and checks it record by record against `expected`:
    // the status line (type 2), one header record per line with its CR LF,
    // and a memory body record when `body` is set.
    void ExpectMessage(CHttpScanData& data, const std::string& expected, bool body) {
        KxsmContentBlock* block = data.GetScanData();
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(KxHost::ContentBlockText(block), expected);
        const size_t head_end = expected.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        std::vector<std::string> lines;
        for (size_t at = 0; at < head_end + 2;) {
            const size_t end = expected.find("\r\n", at) + 2;
            lines.push_back(expected.substr(at, end - at));
            at = end;
        }
        const KxsmPayload* p = block->payloads;
        for (size_t i = 0; i < lines.size(); ++i, p = p->next) {
            ASSERT_NE(p, nullptr) << "missing line " << lines[i];
            EXPECT_EQ(p->type, i == 0 ? KXSM_PAYLOAD_STATUS_LINE : KXSM_PAYLOAD_HEADER_LINE);
            EXPECT_EQ(p->storage, KXSM_STORAGE_MEMORY);
            EXPECT_EQ(std::string(static_cast<const char*>(p->data), p->size), lines[i]);
        }
        if (body) {
            ASSERT_NE(p, nullptr) << "no body record";
            EXPECT_EQ(p->type, KXSM_PAYLOAD_BODY);
            EXPECT_EQ(p->size, expected.size() - head_end - 4);
            p = p->next;
        }
        EXPECT_EQ(p, nullptr) << "records after the expected ones";
        KxHost::FreeContentBlock(host_, block);
    }

    // The start line and header lines of a handed-back block (a body file
    // is not read: it may be large).
    static std::string HeadText(const KxsmContentBlock* block) {
        std::string head;
        for (const KxsmPayload* p = block->payloads; p != nullptr; p = p->next) {
            if (p->type != KXSM_PAYLOAD_BODY) head.append(static_cast<const char*>(p->data), p->size);
        }
        return head;
    }
    // The files these tests put there as cleaned bodies count too.
    size_t TempFiles() const override {
        size_t n = 0;
        for (const auto& e : fs::recursive_directory_iterator(temp_.path())) {
            if (e.is_regular_file()) ++n;
        }
        return n;
    }
    // Replaces the body by a file in the host's temporary folder holding
    // `bytes`, as a cleaned download arrives.
    std::string AppendFileBody(CHttpScanData& data, const std::string& name, const std::string& bytes) {
        const std::string path = temp_.str() + name;
        std::ofstream(path, std::ios::binary) << bytes;
        char* data_path = HostString(path);
        EXPECT_EQ(data.AppendBody(data_path, KXSM_STORAGE_FILE, 0), 0);
        return path;
    }

};

enum class Page { kNone, kAlert, kEmpty };
enum class Shape { kBlock, kPage };

struct ComposeCase {
    const char* name;
    std::string message;
    uint32_t direction;
    uint32_t flags;
    Shape shape;
    Page page;
    const char* expected;  // file in tests/data/composer
    bool body;
};

const std::vector<ComposeCase>& ComposeCases() {
    static const std::vector<ComposeCase> cases = {
        {"page, HTTP/1.0 request", kGet10, KXSM_DIRECTION_REQUEST, 0, Shape::kPage, Page::kAlert,
         "page_http10.txt", true},
        {"page, HTTP/1.1 request", kGet11, KXSM_DIRECTION_REQUEST, 0, Shape::kPage, Page::kAlert,
         "page_http11.txt", true},
        {"page, POST body replaced", kPost11, KXSM_DIRECTION_REQUEST, 0, Shape::kPage, Page::kAlert,
         "page_http11.txt", true},
        {"page, response", kResponse11, KXSM_DIRECTION_RESPONSE, 0, Shape::kPage, Page::kAlert,
         "page_http11.txt", true},
        {"block, response with body", kResponse11, KXSM_DIRECTION_RESPONSE, 0, Shape::kBlock,
         Page::kNone, "block_http11.txt", false},
        {"block, HTTP/1.0 request", kGet10, KXSM_DIRECTION_REQUEST, 0, Shape::kBlock, Page::kNone,
         "block_http10.txt", false},
        {"block, HTTP/1.0 response", kResponse10, KXSM_DIRECTION_RESPONSE, 0, Shape::kBlock,
         Page::kNone, "block_http10.txt", false},
        {"block, HTTP/1.1 request", kGet11, KXSM_DIRECTION_REQUEST, 0, Shape::kBlock, Page::kNone,
         "block_http11.txt", false},
        {"page without a page text", kGet11, KXSM_DIRECTION_REQUEST, 0, Shape::kPage, Page::kNone,
         "cache_only_http11.txt", false},
        {"empty page", kGet10, KXSM_DIRECTION_REQUEST, 0, Shape::kPage, Page::kEmpty,
         "empty_page_http10.txt", true},
        {"request line in the status record before the first scan",
         "GET /x HTTP/1.0\r\nHost: a.test\r\n\r\n", KXSM_DIRECTION_RESPONSE, KXSM_CB_PRE_1ST_SCAN,
         Shape::kBlock, Page::kNone, "block_http10.txt", false},
        {"lower-case version prefix", "http/1.1 200 OK\r\n\r\n", KXSM_DIRECTION_RESPONSE, 0,
         Shape::kBlock, Page::kNone, "block_http11.txt", false},
    };
    return cases;
}

// `alert` sits in a block of exactly its size: a read past the counted
// bytes shows under the sanitizer.
bool Compose(const ComposeCase& c, std::string_view alert, CHttpScanData& data) {
    if (c.shape == Shape::kBlock) return SetBlockResponse(data);
    switch (c.page) {
        case Page::kAlert:
            return SetResponsePage(alert.data(), static_cast<uint32_t>(alert.size()), data);
        case Page::kEmpty:
            return SetResponsePage(alert.data(), 0, data);
        case Page::kNone:
            break;
    }
    return SetResponsePage(nullptr, 0, data);
}

TEST_F(Composer, ResponsesMatchTheExpectedFiles) {
    // UTF-8 text with two- to four-byte characters: the length counts bytes.
    const ExactBuffer page(DataFile("alert_page.html"));
    const std::string_view alert = page.view();
    ASSERT_EQ(alert.size(), 181u);
    for (const ComposeCase& c : ComposeCases()) {
        SCOPED_TRACE(c.name);
        Mark();
        CHttpScanData data = Wrap(Build(c.message, c.direction, c.flags));
        ASSERT_TRUE(Compose(c, alert, data));
        // The host's block and its fields are gone with the message.
        EXPECT_EQ(data.ContentBlock()->direction, 0u);
        EXPECT_EQ(data.ContentBlock()->flags, 0u);
        ExpectMessage(data, DataFile(c.expected), c.body);
        // The composer writes no trace; only the parser reports the line it
        // could not take as a status line.
        ExpectErrorsSince((c.flags & KXSM_CB_PRE_1ST_SCAN) != 0 ? "[HTTP] ParseStatusLine() failed (3)"
                                                                : nullptr);
    }
}

TEST_F(Composer, APageInPlaceOfAConnectRefusesTheTunnel) {
    // The page of an ordinary request, with the status line of a refusal.
    const std::string expected11 = DataFile("page_http11.txt");
    const std::string expected10 = DataFile("page_http10.txt");
    const struct {
        std::string message;
        std::string expected;
    } cases[] = {
        {"CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n",
         "HTTP/1.1 403 Forbidden\r\n" + expected11.substr(expected11.find("\r\n") + 2)},
        {"connect [::1]:8443 HTTP/1.0\r\n\r\n",
         "HTTP/1.0 403 Forbidden\r\n" + expected10.substr(expected10.find("\r\n") + 2)},
    };
    const ExactBuffer page(DataFile("alert_page.html"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        CHttpScanData data = Wrap(Build(c.message, KXSM_DIRECTION_REQUEST));
        ASSERT_TRUE(SetResponsePage(page.view().data(), static_cast<uint32_t>(page.view().size()),
                                    data));
        ExpectMessage(data, c.expected, true);
    }
}

TEST_F(Composer, RefusedResponsesLeaveTheMessageOrAnEmptyBlock) {
    constexpr uint32_t kReq = KXSM_DIRECTION_REQUEST;
    constexpr uint32_t kResp = KXSM_DIRECTION_RESPONSE;
    const struct {
        const char* name;
        std::string message;
        uint32_t direction;
        uint32_t flags;
        bool with_page;  // a page response, else a block response
        bool discarded;  // else the message is unchanged
    } cases[] = {
        {"HTTP/0.9 request, page", "GET /index.html\r\n\r\n", kReq, 0, true, true},
        {"HTTP/0.9 request, block", "GET /index.html\r\n\r\n", kReq, 0, false, true},
        {"status line that does not parse", "HTTP/1.1 20 OK\r\nServer: x\r\n\r\nbody", kResp, 0,
         false, false},
        {"request version that does not parse", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", kReq, 0, true,
         false},
        {"request line as status without the pre-scan flag", "GET /x HTTP/1.0\r\n\r\n", kResp, 0,
         false, false},
        {"pre-scan flag, neither line parses", "HTTP/1.1 2000 OK\r\n\r\n", kResp,
         KXSM_CB_PRE_1ST_SCAN, false, false},
    };
    const std::string page = "<p>blocked</p>";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KxsmContentBlock* block = Build(c.message, c.direction, c.flags);
        CHttpScanData data = Wrap(block);
        EXPECT_FALSE(c.with_page
                         ? SetResponsePage(page.data(), static_cast<uint32_t>(page.size()), data)
                         : SetBlockResponse(data));
        ASSERT_TRUE(data.HoldsBlock());
        if (c.discarded) {
            EXPECT_EQ(data.PayloadCount(), 0u);
            KxsmContentBlock* back = data.GetScanData();
            EXPECT_EQ(back->payloads, nullptr);
            EXPECT_EQ(back->direction, 0u);
            KxHost::FreeContentBlock(host_, back);
        } else {
            EXPECT_EQ(data.ContentBlock(), block);
            KxsmContentBlock* back = data.GetScanData();
            EXPECT_EQ(KxHost::ContentBlockText(back), c.message);
            KxHost::FreeContentBlock(host_, back);
        }
    }
}

TEST_F(Composer, EveryFailedAllocationAnswersFalseAndLeaksNothing) {
    const ExactBuffer page(DataFile("alert_page.html"));
    const std::string_view alert = page.view();
    for (const ComposeCase& c : ComposeCases()) {
        // Both fault shapes: one allocation fails, or every one from the n-th
        // on (then even the empty block for the retreat cannot be had).
        for (const bool from : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (from ? ", every allocation from n" : ", allocation n"));
            uint64_t n = 1;
            for (;; ++n) {
                ASSERT_LT(n, 20u) << "never succeeded";
                CHttpScanData data = Wrap(Build(c.message, c.direction, c.flags));
                const uint64_t calls = host_.AllocCalls();
                from ? host_.FailAllocFrom(n) : host_.FailAllocAt(n);
                const bool composed = Compose(c, alert, data);
                const bool reached = host_.AllocCalls() - calls >= n;
                host_.FailAllocAt(0);
                host_.FailAllocFrom(0);
                if (composed) {
                    EXPECT_FALSE(reached) << "composed past a failed allocation at " << n;
                    ExpectMessage(data, DataFile(c.expected), c.body);
                    break;
                }
                ASSERT_TRUE(reached);
                // Nothing half-composed is left for the host to send.
                if (data.HoldsBlock()) {
                    EXPECT_FALSE(from && n > 1) << "a block allocated after the fault";
                    EXPECT_EQ(data.PayloadCount(), 0u) << "allocation " << n;
                } else {
                    EXPECT_TRUE(from || n == 1) << "allocation " << n;
                }
                GiveBack(data);
                EXPECT_EQ(host_.OutstandingBlocks(), 0u) << "allocation " << n;
            }
            // New block, status line, at least one more record.
            EXPECT_GE(n, 4u);
        }
    }
}

TEST_F(Composer, ContentLengthFollowsAReplacedBodyFile) {
    const std::string cleaned = DataFile("cleaned_body.txt");
    ASSERT_EQ(cleaned.size(), 76u);  // 45 characters in UTF-8
    CHttpScanData data = Wrap(Build(DataFile("download_response.txt")));
    AppendFileBody(data, "htt1.tmp", cleaned);
    Mark();
    EXPECT_TRUE(AdjustContentLength(data));
    ExpectErrorsSince(nullptr);
    EXPECT_EQ(data.PayloadAt(data.PayloadCount() - 1)->storage, KXSM_STORAGE_FILE);
    KxsmContentBlock* back = data.GetScanData();
    EXPECT_EQ(KxHost::ContentBlockText(back), DataFile("download_adjusted.txt"));
    // One Content-Length record, the last before the body.
    std::vector<std::string> lines;
    for (const KxsmPayload* p = back->payloads; p->type != KXSM_PAYLOAD_BODY; p = p->next) {
        lines.emplace_back(static_cast<const char*>(p->data), p->size);
    }
    EXPECT_EQ(lines.back(), "Content-Length: 76\r\n");
    KxHost::FreeContentBlock(host_, back);
}

TEST_F(Composer, ContentLengthCases) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nServer: x\r\n";
    const struct {
        const char* name;
        std::string message;
        const char* body_file;  // file-kind body of this content; null: keep the body
        int64_t file_size;      // sparse file of this size instead
        bool expected_result;
        std::string expected_head;  // head after the call
        const char* error;
    } cases[] = {
        {"memory body counts its bytes", head + "\r\n\xC3\xA4\xC3\xB6\xE2\x82\xAC", nullptr, -1, true,
         "HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length: 7\r\n", nullptr},
        {"empty body file", head + "\r\nabc", "", -1, true,
         "HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length: 0\r\n", nullptr},
        {"body above 4 GiB keeps 64 bits", head + "\r\nabc", nullptr, 5368709120, true,
         "HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length: 5368709120\r\n", nullptr},
        {"no Content-Length: nothing added", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nabc", "12345", -1,
         true, "HTTP/1.1 200 OK\r\nServer: x\r\n", nullptr},
        {"name must carry the colon", "HTTP/1.1 200 OK\r\nContent-Length-X: 3\r\n\r\nabc", "12345", -1,
         true, "HTTP/1.1 200 OK\r\nContent-Length-X: 3\r\n", nullptr},
        {"no body", head + "\r\n", nullptr, -1, false, head, "AdjustContentLength: No body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CHttpScanData data = Wrap(Build(c.message));
        if (c.body_file != nullptr) AppendFileBody(data, "htt2.tmp", c.body_file);
        if (c.file_size >= 0) {
            const std::string path = AppendFileBody(data, "htt3.tmp", "");
            fs::resize_file(path, static_cast<uintmax_t>(c.file_size));
        }
        Mark();
        EXPECT_EQ(AdjustContentLength(data), c.expected_result);
        ExpectErrorsSince(c.error);
        KxsmContentBlock* back = data.GetScanData();
        EXPECT_EQ(HeadText(back), c.expected_head);
        KxHost::FreeContentBlock(host_, back);
    }
}

TEST_F(Composer, ContentLengthOfAMissingFileLeavesTheMessage) {
    const std::string message = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
    CHttpScanData data = Wrap(Build(message));
    const std::string path = AppendFileBody(data, "htt4.tmp", "abcdef");
    fs::remove(path);
    Mark();
    EXPECT_FALSE(AdjustContentLength(data));
    // The size utility traces its own failure first.
    const std::vector<std::string> errors = ErrorsSince();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "Failed to get file size (file=" + path + ")");
    KxsmContentBlock* back = data.GetScanData();
    const std::string text = KxHost::ContentBlockText(back);
    EXPECT_EQ(text, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n");
    KxHost::FreeContentBlock(host_, back);
}

TEST_F(Composer, ContentLengthAllocationFailureKeepsTheOldLines) {
    const std::string message = DataFile("download_response.txt");
    const std::string cleaned = DataFile("cleaned_body.txt");
    uint64_t n = 1;
    for (;; ++n) {
        ASSERT_LT(n, 10u) << "never succeeded";
        CHttpScanData data = Wrap(Build(message));
        AppendFileBody(data, "htt5.tmp", cleaned);
        const std::string before = message.substr(0, message.find("\r\n\r\n") + 4) + cleaned;
        host_.FailAllocAt(n);
        Mark();
        const bool adjusted = AdjustContentLength(data);
        host_.FailAllocAt(0);
        KxsmContentBlock* back = data.GetScanData();
        const std::string text = KxHost::ContentBlockText(back);
        KxHost::FreeContentBlock(host_, back);
        EXPECT_EQ(host_.OutstandingBlocks(), 0u);
        if (adjusted) {
            EXPECT_EQ(text, DataFile("download_adjusted.txt"));
            break;
        }
        ExpectErrorsSince("AdjustContentLength: No memory for the header (size=76)");
        EXPECT_EQ(text, before) << "allocation " << n;
    }
    // A record and its line.
    EXPECT_EQ(n, 3u);
}

}  // namespace
