// A gzip body through the scan data: decoded into a temporary file, a
// cleaned file encoded back in its place, the host's allocator failing on
// the way, and no temporary file left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ContentBlock.h"
#include "HostBlockTest.h"
#include "GzipData.h"
#include "HttpBodyEncoding.h"
#include "TempFolder.h"
#include "TestHost.h"
#include "TraceCapture.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kNoLimit = ~uint64_t{0};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class BodyEncoding : public HostBlockTest {
protected:
    KxsmContentBlock* Response(const std::string& encoding, const std::string& body) {
        const std::string message = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n" +
                                    (encoding.empty() ? "" : "Content-Encoding: " + encoding + "\r\n") +
                                    "\r\n" + body;
        return KxHost::BuildContentBlock(host_, KXSM_DIRECTION_RESPONSE, message, "http://a.test/f",
                                         0);
    }

};

TEST_F(BodyEncoding, ContentEncodingOfTheMessage) {
    const struct {
        const char* header;
        CompressType type;
    } cases[] = {{"", kCompressNone}, {"GZIP", kCompressGzip}, {"br", kCompressNone},
                 {"deflate", kCompressDeflate}};
    for (const auto& c : cases) {
        CHttpScanData data = Wrap(Response(c.header, "x"));
        EXPECT_EQ(GetContentEncoding(data), c.type) << c.header;
        GiveBack(data);
    }
}

TEST_F(BodyEncoding, DecodeCleanEncodeBack) {
    const std::string body(100000, 'v');
    CHttpScanData data = Wrap(Response("gzip", GzipBytes(body)));
    std::string decoded;
    ASSERT_EQ(DecodeBodyToFile(data, temp_.str(), kNoLimit, decoded), 0);
    EXPECT_EQ(ReadFile(decoded), body);
    // The "cleaned" file goes back gzip-encoded in place of the body.
    { std::ofstream(decoded, std::ios::binary | std::ios::trunc) << "cleaned"; }
    const std::string body_path = static_cast<const char*>(data.GetBody());
    ASSERT_EQ(EncodeFileToBody(data, temp_.str(), decoded), 0);
    EXPECT_EQ(static_cast<const char*>(data.GetBody()), body_path);
    fs::remove(decoded);
    std::string again;
    ASSERT_EQ(DecodeBodyToFile(data, temp_.str(), kNoLimit, again), 0);
    EXPECT_EQ(ReadFile(again), "cleaned");
    fs::remove(again);
    EXPECT_EQ(data.GetBodySize(), static_cast<int64_t>(ReadFile(body_path).size()));
    GiveBack(data);
}

TEST_F(BodyEncoding, FailuresLeaveNoDecodedFile) {
    const std::string gz = GzipBytes(std::string(5000, 'q'));
    const struct {
        const char* what;
        std::string encoding;
        std::string body;
        uint64_t limit;
        int32_t status;
    } cases[] = {
        {"truncated", "gzip", gz.substr(0, gz.size() / 2), kNoLimit, -14},
        {"over the limit", "gzip", gz, 4999, CCompression::kSizeLimitExceeded},
        {"deflate", "deflate", "raw", kNoLimit, -14},
        {"no encoding", "", "raw", kNoLimit, -14},
    };
    for (const auto& c : cases) {
        CHttpScanData data = Wrap(Response(c.encoding, c.body));
        std::string decoded = "none";
        EXPECT_EQ(DecodeBodyToFile(data, temp_.str(), c.limit, decoded), c.status) << c.what;
        EXPECT_EQ(decoded, "none");
        // Only the body's own file remains, and it is unchanged.
        EXPECT_EQ(TempFiles(), 1u) << c.what;
        EXPECT_EQ(ReadFile(static_cast<const char*>(data.GetBody())), c.body);
        GiveBack(data);
    }
    // Exactly at the limit is fine.
    CHttpScanData data = Wrap(Response("gzip", gz));
    std::string decoded;
    ASSERT_EQ(DecodeBodyToFile(data, temp_.str(), 5000, decoded), 0);
    fs::remove(decoded);
    GiveBack(data);
}

TEST_F(BodyEncoding, AllocationFailureOnTheBody) {
    CHttpScanData data = Wrap(Response("gzip", GzipBytes("payload")));
    // The body's move into a file needs one block for its path.
    host_.FailAllocAt(1);
    std::string decoded = "none";
    EXPECT_EQ(DecodeBodyToFile(data, temp_.str(), kNoLimit, decoded), KXSM_E_NO_MEMORY);
    EXPECT_EQ(decoded, "none");
    EXPECT_EQ(TempFiles(), 0u);
    // The body is still in memory, whole.
    ASSERT_TRUE(data.HasBody());
    EXPECT_EQ(data.PayloadAt(data.PayloadCount() - 1)->storage, uint32_t{KXSM_STORAGE_MEMORY});
    host_.FailAllocAt(0);
    ASSERT_EQ(DecodeBodyToFile(data, temp_.str(), kNoLimit, decoded), 0);
    EXPECT_EQ(ReadFile(decoded), "payload");
    fs::remove(decoded);
    GiveBack(data);
}

TEST_F(BodyEncoding, EncodeNeedsAFileBody) {
    CHttpScanData data = Wrap(Response("gzip", "in memory"));
    temp_.Write("plain.txt", "x");
    EXPECT_EQ(EncodeFileToBody(data, temp_.str(), (temp_.path() / "plain.txt").string()), -1);
    GiveBack(data);
}

}  // namespace
