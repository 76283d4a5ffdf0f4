// The scan data over host content blocks: the records come from and go
// back to a test host, which counts every block still out; each test has its
// own temporary folder, which must hold no body file when the test ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "BlockSnapshot.h"
#include "ContentBlock.h"
#include "HostBlockTest.h"
#include "HttpScanData.h"
#include "TempFolder.h"
#include "TestHost.h"
#include "TraceCapture.h"

#ifndef _WIN32
#include "ScopedUmask.h"
#endif

namespace {

namespace fs = std::filesystem;

const std::string kPost = "POST /form HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3\r\n\r\nx=1";
const std::string kGet = "GET /a HTTP/1.1\r\nHost: a.test\r\nRange: bytes=0-\r\n\r\n";
const std::string kResponse = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<p>hi</p>";

using Chain = std::vector<std::pair<uint32_t, std::string>>;

// Type and bytes of every record, following the block's own links.
Chain ChainOf(const KxsmContentBlock* block) {
    Chain chain;
    for (const KxsmPayload* p = block->payloads; p != nullptr; p = p->next) {
        chain.emplace_back(p->type, p->storage == KXSM_STORAGE_FILE
                                        ? "file:" + std::string(static_cast<const char*>(p->data))
                                        : std::string(static_cast<const char*>(p->data), p->size));
    }
    return chain;
}

// The message as the scan data's list holds it, file bodies read (the
// block's links are rebuilt only when it is handed back).
std::string ListText(const CHttpScanData& data) {
    std::string lines, body;
    for (size_t i = 0; i < data.PayloadCount(); ++i) {
        const KxsmPayload* p = data.PayloadAt(i);
        std::string& into = p->type == KXSM_PAYLOAD_BODY ? body : lines;
        if (p->storage == KXSM_STORAGE_FILE) {
            std::ifstream in(static_cast<const char*>(p->data), std::ios::binary);
            into.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else {
            into.append(static_cast<const char*>(p->data), p->size);
        }
    }
    return lines.empty() ? body : lines + "\r\n" + body;
}

class ScanData : public HostBlockTest {
protected:
    KxsmContentBlock* Build(const std::string& message, uint32_t flags = 0) {
        const uint32_t direction =
            message.rfind("HTTP/", 0) == 0 ? KXSM_DIRECTION_RESPONSE : KXSM_DIRECTION_REQUEST;
        KxsmContentBlock* block =
            KxHost::BuildContentBlock(host_, direction, message, "http://a.test/", flags);
        EXPECT_NE(block, nullptr);
        return block;
    }

    // The folder the host names for temporary files.
    std::string HostTempFolder() const {
        char buf[260];
        table_->GetTempFolder(buf, sizeof buf);
        return buf;
    }

};

TEST_F(ScanData, UnchangedMessagesGoBackByteForByte) {
    const std::string big_body(8u << 20, 'b');
    const std::string many_headers = [] {
        std::string m = "GET /many HTTP/1.1\r\n";
        for (int i = 0; i < 40; ++i) m += "X-H" + std::to_string(i) + ": v\r\n";
        return m + "\r\n";
    }();
    for (const std::string& message :
         {kPost, kGet, kResponse, many_headers, "HTTP/1.1 200 OK\r\n\r\n" + big_body,
          std::string("GET / HTTP/1.1\r\n\r\n")}) {
        SCOPED_TRACE(message.substr(0, 20));
        KxsmContentBlock* block = Build(message, KXSM_CB_1ST_SCAN);
        const std::vector<uint8_t> before = Snapshot(block);
        // One record per line of the head, and one for a body.
        const size_t head = message.find("\r\n\r\n");
        const size_t records =
            static_cast<size_t>(std::count(message.begin(), message.begin() + head, '\n')) + 1 +
            (message.size() > head + 4 ? 1 : 0);
        CHttpScanData data = Wrap(block);
        EXPECT_EQ(data.PayloadCount(), records);
        host_.ClearCalls();
        KxsmContentBlock* back = data.GetScanData();
        EXPECT_EQ(back, block);
        EXPECT_EQ(Snapshot(back), before);
        EXPECT_EQ(KxHost::ContentBlockText(back), message);
        // Handing back allocates and frees nothing.
        EXPECT_EQ(host_.CountCalls("AllocBlock") + host_.CountCalls("FreeBlock"), 0u);
        EXPECT_EQ(data.PayloadCount(), 0u);
        KxHost::FreeContentBlock(host_, back);
        EXPECT_EQ(host_.OutstandingBlocks(), 0u);
    }
}

TEST_F(ScanData, DestroyingWithoutHandingBackReleasesEverything) {
    {
        CHttpScanData data = Wrap(Build(kPost));
        ASSERT_EQ(data.ConvertBodyToFile(HostTempFolder()), 0);
        EXPECT_EQ(TempFiles(), 1u);
    }
    EXPECT_EQ(host_.OutstandingBlocks(), 0u);
    EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(ScanData, HeaderSizeAndCopyStopBeforeARecordThatDoesNotFit) {
    CHttpScanData data = Wrap(Build(kPost));
    const std::string lines[] = {"POST /form HTTP/1.1\r\n", "Host: a.test\r\n",
                                 "Content-Length: 3\r\n"};
    const uint32_t total =
        static_cast<uint32_t>(lines[0].size() + lines[1].size() + lines[2].size());
    EXPECT_EQ(data.GetHeaderSize(), total);
    const struct {
        uint32_t capacity;
        std::string expected;
    } cases[] = {
        {0, ""},
        {static_cast<uint32_t>(lines[0].size() - 1), ""},
        {static_cast<uint32_t>(lines[0].size() + lines[1].size() + 5), lines[0] + lines[1]},
        {total, lines[0] + lines[1] + lines[2]},
        {total + 100, lines[0] + lines[1] + lines[2]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        std::string buffer(c.capacity + 8, '#');
        EXPECT_EQ(data.CopyHeader(buffer.data(), c.capacity), c.expected.size());
        EXPECT_EQ(buffer.substr(0, c.expected.size()), c.expected);
        EXPECT_EQ(buffer.substr(c.expected.size()),
                  std::string(buffer.size() - c.expected.size(), '#'));
    }
    GiveBack(data);
}

TEST_F(ScanData, HeaderLookupsUseTheNameAndValueRules) {
    CHttpScanData data = Wrap(
        Build("GET /a HTTP/1.1\r\nRange-Unit: x\r\nRange:   bytes=0- \t\r\nCOOKIE: a=b; c=d\r\n"
              "Cookie: second\r\nX-Empty:\r\nNoColon\r\n\r\n"));
    const struct {
        const char* name;
        bool found;
        const char* value;
    } cases[] = {
        {"Range:", true, "bytes=0-"},
        {"range-unit:", true, "x"},
        {"cookie:", true, "a=b; c=d"},  // the first of two lines wins
        {"X-Empty:", true, ""},
        {"NoColon", false, "untouched"},
        {"Host:", false, "untouched"},
        {"GET", false, "untouched"},  // the request line is no header
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string value = "untouched";
        EXPECT_EQ(data.GetHeaderValue(c.name, value), c.found);
        EXPECT_EQ(value, c.value);
    }
    EXPECT_EQ(data.FindHeader("Range:"), 2u);
    EXPECT_EQ(data.FindHeader("Host:"), data.PayloadCount());

    EXPECT_TRUE(data.RemoveHeader("cookie:"));
    std::string value;
    EXPECT_TRUE(data.GetHeaderValue("Cookie:", value));
    EXPECT_EQ(value, "second");
    EXPECT_FALSE(data.RemoveHeader("Host:"));
    KxsmContentBlock* back = data.GetScanData();
    EXPECT_EQ(KxHost::ContentBlockText(back),
              "GET /a HTTP/1.1\r\nRange-Unit: x\r\nRange:   bytes=0- \t\r\nCookie: second\r\n"
              "X-Empty:\r\nNoColon\r\n\r\n");
    KxHost::FreeContentBlock(host_, back);
}

TEST_F(ScanData, NewLinesTakeTheirPlacesInTheRebuiltChain) {
    KxsmContentBlock* block = Build(kPost);
    CHttpScanData data = Wrap(block);
    EXPECT_EQ(data.GetRequestLine(), "POST /form HTTP/1.1\r\n");
    EXPECT_EQ(data.GetStatusLine(), "");
    ASSERT_EQ(data.AddHeader("X-New: 1\r\n"), 0);
    EXPECT_TRUE(data.RemoveRequestLine());
    EXPECT_FALSE(data.RemoveRequestLine());
    EXPECT_EQ(data.GetRequestLine(), "");
    ASSERT_EQ(data.AddRequestLine("GET /b HTTP/1.0\r\n"), 0);
    EXPECT_EQ(data.AddRequestLine(static_cast<const char*>(nullptr)), KXSM_E_INVALID_ARG);
    EXPECT_EQ(data.AddStatusLine(static_cast<const char*>(nullptr)), KXSM_E_INVALID_ARG);
    // Lines the scan data makes carry a NUL after their counted bytes.
    const KxsmPayload* first = data.PayloadAt(0);
    EXPECT_EQ(static_cast<const char*>(first->data)[first->size], '\0');

    ASSERT_EQ(data.GetScanData(), block);
    EXPECT_EQ(ChainOf(block), (Chain{{KXSM_PAYLOAD_REQUEST_LINE, "GET /b HTTP/1.0\r\n"},
                                     {KXSM_PAYLOAD_HEADER_LINE, "Host: a.test\r\n"},
                                     {KXSM_PAYLOAD_HEADER_LINE, "Content-Length: 3\r\n"},
                                     {KXSM_PAYLOAD_HEADER_LINE, "X-New: 1\r\n"},
                                     {KXSM_PAYLOAD_BODY, "x=1"}}));
    KxHost::FreeContentBlock(host_, block);

    // Without a body a header goes to the end; a start line into an empty list.
    CHttpScanData fresh(table_->AllocBlock, table_->FreeBlock, nullptr);
    ASSERT_EQ(fresh.NewBlock(), 0);
    ASSERT_EQ(fresh.AddHeader("A: 1\r\n"), 0);
    ASSERT_EQ(fresh.AddStatusLine(std::string_view("HTTP/1.1 403 Forbidden\r\n")), 0);
    ASSERT_EQ(fresh.AddHeader("B: 2\r\n"), 0);
    EXPECT_EQ(fresh.GetStatusLine(), "HTTP/1.1 403 Forbidden\r\n");
    KxsmContentBlock* made = fresh.GetScanData();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(ChainOf(made), (Chain{{KXSM_PAYLOAD_STATUS_LINE, "HTTP/1.1 403 Forbidden\r\n"},
                                    {KXSM_PAYLOAD_HEADER_LINE, "A: 1\r\n"},
                                    {KXSM_PAYLOAD_HEADER_LINE, "B: 2\r\n"}}));
    KxHost::FreeContentBlock(host_, made);
}

TEST_F(ScanData, ResetAndNewBlockReplaceTheHostsMessage) {
    KxsmContentBlock* block = Build(kResponse, KXSM_CB_1ST_SCAN);
    block->flags |= KXSM_CB_RESET_MODE;
    CHttpScanData data = Wrap(block);
    data.Reset();
    EXPECT_EQ(host_.OutstandingBlocks(), 0u);
    EXPECT_FALSE(data.HoldsBlock());
    EXPECT_FALSE(data.TestFlags(0));
    EXPECT_EQ(data.GetMethodCode(), 0u);
    Mark();
    EXPECT_EQ(data.GetScanData(), nullptr);
    ExpectErrorsSince("[KxsmHttp] GetScanData() failed: No scan data");

    ASSERT_EQ(data.NewBlock(), 0);
    const KxsmContentBlock* made = data.ContentBlock();
    const std::vector<uint8_t> zero(sizeof *made, 0);
    EXPECT_EQ(std::memcmp(made, zero.data(), zero.size()), 0);
    ASSERT_EQ(data.AddStatusLine("HTTP/1.1 200 OK\r\n"), 0);
    ASSERT_EQ(data.AddHeader("Content-Length: 2\r\n"), 0);
    ASSERT_EQ(data.AppendBodyCopy("ok", 2), 0);
    KxsmContentBlock* back = data.GetScanData();
    EXPECT_EQ(KxHost::ContentBlockText(back), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    Mark();
    EXPECT_EQ(data.GetScanData(), nullptr);
    ExpectErrorsSince("[KxsmHttp] GetScanData() failed: No scan data");
    KxHost::FreeContentBlock(host_, back);
}

TEST_F(ScanData, BlockFieldsReadThroughTheScanData) {
    KxsmContentBlock* block = Build(kGet, KXSM_CB_1ST_SCAN | KXSM_CB_EVENT_SHARING);
    block->method = 0x21;
    for (uint8_t i = 0; i < 20; ++i) block->body_sha1[i] = static_cast<uint8_t>(i + 1);
    CHttpScanData data = Wrap(block);
    EXPECT_TRUE(data.Is1stScan());
    EXPECT_TRUE(data.TestFlags(KXSM_CB_1ST_SCAN | KXSM_CB_EVENT_SHARING));
    EXPECT_FALSE(data.TestFlags(KXSM_CB_1ST_SCAN | KXSM_CB_2ND_SCAN));
    EXPECT_EQ(data.GetMethodCode(), 0x21u);
    uint8_t digest[20] = {};
    data.GetBodySha1(digest);
    EXPECT_EQ(std::memcmp(digest, block->body_sha1, 20), 0);
    data.GetBodySha1(nullptr);
    GiveBack(data);
}

TEST_F(ScanData, AMessageWithoutBodyHasNoneToMove) {
    CHttpScanData data = Wrap(Build(kGet));
    EXPECT_FALSE(data.HasBody());
    EXPECT_EQ(data.GetBody(), nullptr);
    EXPECT_EQ(data.GetBodySize(), 0);
    uint32_t size = 10;
    char buffer[10];
    Mark();
    EXPECT_EQ(data.CopyBodyToMemory(buffer, &size), KXSM_E_FAIL);
    EXPECT_EQ(data.ConvertBodyToMemory(), KXSM_E_FAIL);
    EXPECT_EQ(data.ConvertBodyToFile(HostTempFolder()), KXSM_E_FAIL);
    EXPECT_EQ(data.CopyPayloadToMemory(nullptr, buffer, &size), KXSM_E_INVALID_ARG);
    EXPECT_EQ(data.CopyPayloadToMemory(data.PayloadAt(0), buffer, nullptr), KXSM_E_INVALID_ARG);
    EXPECT_EQ(data.ConvertPayloadToMemory(nullptr), KXSM_E_INVALID_ARG);
    EXPECT_EQ(data.ConvertPayloadToFile(nullptr, HostTempFolder()), KXSM_E_INVALID_ARG);
    ExpectErrorsSince(nullptr);
    GiveBack(data);
}

TEST_F(ScanData, BodiesMoveToATemporaryFileAndBack) {
    for (const size_t size : {size_t{0}, size_t{1}, size_t{8u << 20}}) {
        SCOPED_TRACE(size);
        std::string body(size, '\0');
        for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7 + i / 251);
        const std::string message = "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n";
        KxsmContentBlock* block = Build(message);
        CHttpScanData data = Wrap(block);
        ASSERT_EQ(data.AppendBodyCopy(body.data(), static_cast<uint32_t>(size)), 0);
        ASSERT_TRUE(data.HasBody());
        EXPECT_EQ(data.GetBodySize(), static_cast<int64_t>(size));

        ASSERT_EQ(data.ConvertBodyToFile(HostTempFolder()), 0);
        const KxsmPayload* rec = data.PayloadAt(data.PayloadCount() - 1);
        ASSERT_EQ(rec->storage, KXSM_STORAGE_FILE);
        EXPECT_EQ(rec->size, 0u);
        const fs::path file(static_cast<const char*>(data.GetBody()));
        EXPECT_EQ(file.parent_path(), temp_.path());
        EXPECT_EQ(file.filename().string().substr(0, 3), "htt");
        EXPECT_EQ(file.extension(), ".tmp");
        EXPECT_EQ(temp_.Read(file.filename().string()), body);
        EXPECT_EQ(data.GetBodySize(), static_cast<int64_t>(size));
        // Already a file: nothing to do.
        ASSERT_EQ(data.ConvertBodyToFile(HostTempFolder()), 0);
        EXPECT_EQ(data.GetBody(), rec->data);
        EXPECT_EQ(TempFiles(), 1u);

        std::string copy(size + 1, '#');
        uint32_t copied = static_cast<uint32_t>(copy.size());
        ASSERT_EQ(data.CopyBodyToMemory(copy.data(), &copied), 0);
        EXPECT_EQ(copied, size);
        EXPECT_EQ(copy.substr(0, size), body);
        EXPECT_EQ(rec->storage, KXSM_STORAGE_FILE);

        ASSERT_EQ(data.ConvertBodyToMemory(), 0);
        EXPECT_EQ(rec->storage, KXSM_STORAGE_MEMORY);
        EXPECT_EQ(rec->size, size);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(std::string(static_cast<const char*>(data.GetBody()), size), body);
        ASSERT_EQ(data.ConvertBodyToMemory(), 0);  // already in memory

        KxsmContentBlock* back = data.GetScanData();
        EXPECT_EQ(KxHost::ContentBlockText(back), message + body);
        KxHost::FreeContentBlock(host_, back);
        EXPECT_EQ(host_.OutstandingBlocks(), 0u);
    }
}

TEST_F(ScanData, AFileBodyGoesToTheHostAsAFile) {
    CHttpScanData data = Wrap(Build(kPost));
    const fs::path folder = temp_.path() / "a" / "b";  // missing levels are created
    {
#ifndef _WIN32
        ScopedUmask open_umask;  // this user's only, whatever the umask
#endif
        ASSERT_EQ(data.ConvertBodyToFile(folder.string()), 0);
    }
#ifndef _WIN32
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder.parent_path()).permissions(), fs::perms::owner_all);
#endif
    const fs::path file(static_cast<const char*>(data.GetBody()));
    EXPECT_EQ(file.parent_path(), folder);
    KxsmContentBlock* back = data.GetScanData();
    EXPECT_EQ(ChainOf(back).back(),
              (std::pair<uint32_t, std::string>{KXSM_PAYLOAD_BODY, "file:" + file.string()}));
    EXPECT_EQ(KxHost::ContentBlockText(back), kPost);
    KxHost::FreeContentBlock(host_, back);  // the host removes the file
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(ScanData, CopiesIntoTooSmallBuffersFail) {
    CHttpScanData data = Wrap(Build(kPost));
    char buffer[8] = {};
    uint32_t size = 2;
    Mark();
    EXPECT_EQ(data.CopyBodyToMemory(buffer, &size), -2);
    ExpectErrorsSince(
        "CHttpScanData::CopyPayloadToMemory: Insufficient buffer (buffer size=2, size=3)");
    EXPECT_EQ(size, 2u);
    ASSERT_EQ(data.ConvertBodyToFile(HostTempFolder()), 0);
    Mark();
    EXPECT_EQ(data.CopyBodyToMemory(buffer, &size), -2);
    ExpectErrorsSince(
        "CHttpScanData::CopyPayloadToMemory: Insufficient buffer (buffer size=2, size=3)");
    size = 3;
    EXPECT_EQ(data.CopyBodyToMemory(buffer, &size), 0);
    EXPECT_EQ(std::string(buffer, 3), "x=1");
    GiveBack(data);
}

TEST_F(ScanData, AFileTooBigForMemoryStaysAFile) {
    const fs::path big = temp_.path() / "big.bin";
    { std::ofstream(big, std::ios::binary) << "x"; }
    fs::resize_file(big, 5ull << 30);  // sparse: no 5 GB written
    CHttpScanData data(table_->AllocBlock, table_->FreeBlock, nullptr);
    ASSERT_EQ(data.NewBlock(), 0);
    ASSERT_EQ(data.AddStatusLine("HTTP/1.1 200 OK\r\n"), 0);
    ASSERT_EQ(data.AppendBody(HostString(big.string()), KXSM_STORAGE_FILE, 123), 0);
    EXPECT_EQ(data.PayloadAt(1)->size, 0u);  // a file body has no size field
    EXPECT_EQ(data.GetBodySize(), int64_t{5} << 30);
    Mark();
    EXPECT_EQ(data.ConvertBodyToMemory(), -2);
    ExpectErrorsSince(("CHttpScanData::ConvertPayloadToMemory: Too big file (file=" + big.string() +
                       ", size=5368709120)")
                          .c_str());
    EXPECT_EQ(data.PayloadAt(1)->storage, KXSM_STORAGE_FILE);
    uint32_t size = 100;
    char buffer[100];
    Mark();
    EXPECT_EQ(data.CopyBodyToMemory(buffer, &size), -2);
    ExpectErrorsSince(
        "CHttpScanData::CopyPayloadToMemory: Insufficient buffer (buffer size=100, "
        "size=5368709120)");
    EXPECT_TRUE(fs::exists(big));
    data.Reset();  // the record owns its file
    EXPECT_FALSE(fs::exists(big));
}

TEST_F(ScanData, AVanishedBodyFileIsAReadFailure) {
    CHttpScanData data = Wrap(Build(kPost));
    ASSERT_EQ(data.ConvertBodyToFile(HostTempFolder()), 0);
    const std::string file = static_cast<const char*>(data.GetBody());
    fs::remove(file);
    const std::string open_failed = "GetFileSize // ::open failed (errno=2, file=" + file + ")";
    Mark();
    EXPECT_EQ(data.GetBodySize(), -1);
    uint32_t size = 10;
    char buffer[10];
    EXPECT_EQ(data.CopyBodyToMemory(buffer, &size), KXSM_E_FILE_IO);
    EXPECT_EQ(data.ConvertBodyToMemory(), KXSM_E_FILE_IO);
    EXPECT_EQ(
        ErrorsSince(),
        (std::vector<std::string>{
            open_failed, open_failed, "CHttpScanData::CopyPayloadToMemory: Failed to get file size",
            open_failed, "CHttpScanData::ConvertPayloadToMemory: Failed to get file size"}));
    EXPECT_EQ(data.PayloadAt(data.PayloadCount() - 1)->storage, KXSM_STORAGE_FILE);
    EXPECT_EQ(data.GetBody(), data.PayloadAt(data.PayloadCount() - 1)->data);
    GiveBack(data);
}

TEST_F(ScanData, NoTemporaryFileNameLeavesTheBodyInMemory) {
    temp_.Write("plain", "not a folder");
    CHttpScanData data = Wrap(Build(kPost));
    void* bytes = data.GetBody();
    Mark();
    EXPECT_EQ(data.ConvertBodyToFile((temp_.path() / "plain").string()), -13);
    // The system's own code for "not a folder" follows.
    const std::string prefix =
        "CHttpScanData::ConvertPayloadToFile: ::GetTempFileName() failed (error=";
    const std::vector<std::string> errors = ErrorsSince();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].substr(0, prefix.size()), prefix);
    EXPECT_NE(errors[0], prefix + "0)");
    EXPECT_EQ(errors[0].back(), ')');
    EXPECT_EQ(data.GetBody(), bytes);
    EXPECT_EQ(data.PayloadAt(data.PayloadCount() - 1)->storage, KXSM_STORAGE_MEMORY);
    GiveBack(data);
}

TEST_F(ScanData, ASecondBodyReplacesTheFirstAndItsFile) {
    CHttpScanData data = Wrap(Build(kPost));
    ASSERT_EQ(data.ConvertBodyToFile(HostTempFolder()), 0);
    const std::string old_file = static_cast<const char*>(data.GetBody());
    const size_t count = data.PayloadCount();
    Mark();
    ASSERT_EQ(data.AppendBodyCopy("new body", 8), 0);
    ExpectErrorsSince("A body exists in a scan data when appending another one");
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_EQ(data.PayloadCount(), count);
    KxsmContentBlock* back = data.GetScanData();
    EXPECT_EQ(KxHost::ContentBlockText(back),
              "POST /form HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3\r\n\r\nnew body");
    KxHost::FreeContentBlock(host_, back);
}

TEST_F(ScanData, ABodyNeedsAMessageToJoin) {
    CHttpScanData data(table_->AllocBlock, table_->FreeBlock, nullptr);
    ASSERT_EQ(data.NewBlock(), 0);
    Mark();
    // The copy is not lost when the body is refused.
    EXPECT_EQ(data.AppendBodyCopy("abc", 3), KXSM_E_FAIL);
    ExpectErrorsSince("No payload in a scan data when appending a body payload");
    EXPECT_EQ(host_.OutstandingBlocks(), 1u);  // the block only
    // Handed in directly, the data stays the caller's.
    void* mine = table_->AllocBlock(4);
    EXPECT_EQ(data.AppendBody(mine, KXSM_STORAGE_MEMORY, 4), KXSM_E_FAIL);
    table_->FreeBlock(mine);
    EXPECT_FALSE(data.HasBody());
    GiveBack(data);
}

// Each operation is run with the n-th host allocation failing, n = 1, 2, ...
// until it succeeds: every failure answers -7, leaves the message as it was
// and leaks no block and no file.
struct AllocCase {
    const char* name;
    std::string message;
    std::function<int32_t(CHttpScanData&, const std::string& folder)> prepare;
    std::function<int32_t(CHttpScanData&, const std::string& folder)> run;
    std::string after;  // the message once the operation succeeded
};

TEST_F(ScanData, EveryAllocationFailureIsAStatusAndLeaksNothing) {
    auto none = [](CHttpScanData&, const std::string&) { return 0; };
    const AllocCase cases[] = {
        {"AddHeader", kGet, none,
         [](CHttpScanData& d, const std::string&) { return d.AddHeader("X: 1\r\n"); },
         "GET /a HTTP/1.1\r\nHost: a.test\r\nRange: bytes=0-\r\nX: 1\r\n\r\n"},
        {"AddRequestLine", kGet, none,
         [](CHttpScanData& d, const std::string&) {
             return d.AddRequestLine("GET /z HTTP/1.1\r\n");
         },
         "GET /z HTTP/1.1\r\n" + kGet},
        {"AddStatusLine", kResponse, none,
         [](CHttpScanData& d, const std::string&) { return d.AddStatusLine("HTTP/1.1 403 X\r\n"); },
         "HTTP/1.1 403 X\r\n" + kResponse},
        {"AppendBodyCopy", kGet, none,
         [](CHttpScanData& d, const std::string&) { return d.AppendBodyCopy("body", 4); },
         kGet + "body"},
        {"AppendBodyCopy over a body", kPost, none,
         [](CHttpScanData& d, const std::string&) { return d.AppendBodyCopy("y=2", 3); },
         "POST /form HTTP/1.1\r\nHost: a.test\r\nContent-Length: 3\r\n\r\ny=2"},
        {"ConvertBodyToFile", kPost, none,
         [](CHttpScanData& d, const std::string& f) { return d.ConvertBodyToFile(f); }, kPost},
        {"ConvertBodyToMemory", kPost,
         [](CHttpScanData& d, const std::string& f) { return d.ConvertBodyToFile(f); },
         [](CHttpScanData& d, const std::string&) { return d.ConvertBodyToMemory(); }, kPost},
        {"NewBlock", kPost, none, [](CHttpScanData& d, const std::string&) { return d.NewBlock(); },
         ""},
    };
    for (const AllocCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = HostTempFolder();
        uint64_t n = 1;
        for (;; ++n) {
            ASSERT_LT(n, 16u) << "never succeeded";
            CHttpScanData data = Wrap(Build(c.message));
            ASSERT_EQ(c.prepare(data, folder), 0);
            const uint32_t kind_before =
                data.HasBody() ? data.PayloadAt(data.PayloadCount() - 1)->storage : 0;
            const size_t files_before = TempFiles();
            host_.FailAllocAt(n);
            const uint64_t calls = host_.AllocCalls();
            const int32_t status = c.run(data, folder);
            const bool failed_one = host_.AllocCalls() - calls >= n;
            host_.FailAllocAt(0);
            if (status == 0) {
                EXPECT_FALSE(failed_one) << "succeeded past a failed allocation at " << n;
                EXPECT_EQ(ListText(data), c.after);
                GiveBack(data);
                break;
            }
            EXPECT_EQ(status, KXSM_E_NO_MEMORY) << "allocation " << n;
            EXPECT_EQ(TempFiles(), files_before);
            if (std::string(c.name) == "NewBlock") {
                EXPECT_FALSE(data.HoldsBlock());
            } else {
                EXPECT_EQ(ListText(data), c.message);
                if (kind_before != 0) {
                    EXPECT_EQ(data.PayloadAt(data.PayloadCount() - 1)->storage, kind_before);
                }
                GiveBack(data);
            }
            EXPECT_EQ(host_.OutstandingBlocks(), 0u) << "allocation " << n;
            EXPECT_EQ(TempFiles(), 0u);
        }
        EXPECT_GT(n, 1u) << "the operation allocates nothing";
    }
}

}  // namespace
