// The gzip body file coder: round trips, damaged and hostile input, the
// statuses, and never a new file left behind when it fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "Compression.h"
#include "GzipData.h"
#include "TempFolder.h"
#include "TraceCapture.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kNoLimit = ~uint64_t{0};

std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// Text-like data that compresses well but not trivially.
std::string TextLike(size_t n) {
    static const char* kWords[] = {"scan ", "proxy ", "body ", "gzip ", "header\r\n", "0123 "};
    std::mt19937 rng(7);
    std::string s;
    while (s.size() < n) s += kWords[rng() % 6];
    s.resize(n);
    return s;
}

std::string Sha1Hex(const std::string& data) {
    SHA1Context c;
    SHA1Reset(&c);
    SHA1Input(&c, reinterpret_cast<const uint8_t*>(data.data()), static_cast<unsigned>(data.size()));
    uint8_t d[20];
    SHA1Result(&c, d);
    std::string s;
    for (uint8_t b : d) {
        s += "0123456789abcdef"[b >> 4];
        s += "0123456789abcdef"[b & 15];
    }
    return s;
}

class Compression : public TraceCapture {
protected:
    void TearDown() override { EXPECT_EQ(TempFiles(), 0u); }

    // Files the coder made ("htt" names) still in the folder.
    size_t TempFiles() const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            if (e.path().filename().string().rfind("htt", 0) == 0) ++n;
        }
        return n;
    }
    std::string Source(const std::string& bytes) {
        dir_.Write("source.bin", bytes);
        return (dir_.path() / "source.bin").string();
    }
    static std::string ReadAndRemove(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        fs::remove(path);
        return s;
    }
    int32_t Decode(const std::string& gz, std::string& plain, uint64_t limit = kNoLimit) {
        CCompression c(dir_.str());
        c.SetFile(Source(gz));
        std::string path;
        const int32_t r = c.GetUncompressedFile(kCompressGzip, path, limit);
        if (r == 0) plain = ReadAndRemove(path);
        return r;
    }
    int32_t Encode(const std::string& plain, std::string& gz) {
        CCompression c(dir_.str());
        c.SetFile(Source(plain));
        std::string path;
        const int32_t r = c.GetCompressedFile(kCompressGzip, path);
        if (r == 0) gz = ReadAndRemove(path);
        return r;
    }

    TempFolder dir_;
};

TEST_F(Compression, RoundTrips) {
    const std::string bodies[] = {"", "hello, gzip", TextLike(10u << 20), RandomBytes(2u << 20, 3),
                                  std::string(511, 'a') + std::string(513, 'b')};
    for (const std::string& body : bodies) {
        std::string gz, back;
        ASSERT_EQ(Encode(body, gz), 0) << body.size();
        EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");
        ASSERT_EQ(Decode(gz, back), 0) << body.size();
        EXPECT_TRUE(back == body) << body.size();
        // zlib's own one-shot output decodes the same way.
        ASSERT_EQ(Decode(GzipBytes(body), back), 0);
        EXPECT_TRUE(back == body);
    }
    std::string gz;
    ASSERT_EQ(Encode(TextLike(10u << 20), gz), 0);
    EXPECT_LT(gz.size(), size_t{3u << 20});
}

TEST_F(Compression, SizeAndDigestInOnePass) {
    const std::string cases[] = {"", "abc", TextLike(300000)};
    for (const std::string& body : cases) {
        CCompression c(dir_.str());
        c.SetFile(Source(GzipBytes(body)));
        uint8_t digest[20];
        int64_t size = -5;
        ASSERT_EQ(c.GetUncompressedFileSizeAndSHA1(kCompressGzip, digest, &size, kNoLimit), 0);
        EXPECT_EQ(size, static_cast<int64_t>(body.size()));
        std::string hex;
        for (uint8_t b : digest) {
            hex += "0123456789abcdef"[b >> 4];
            hex += "0123456789abcdef"[b & 15];
        }
        EXPECT_EQ(hex, Sha1Hex(body));
    }
    CCompression c(dir_.str());
    c.SetFile(Source(GzipBytes("x")));
    uint8_t digest[20];
    int64_t size = 0;
    EXPECT_EQ(c.GetUncompressedFileSizeAndSHA1(kCompressDeflate, digest, &size, kNoLimit), -14);
    EXPECT_EQ(size, -1);
}

TEST_F(Compression, ConcatenatedMembersDecodeAsOne) {
    std::string back;
    ASSERT_EQ(Decode(GzipBytes("first ") + GzipBytes("") + GzipBytes("second"), back), 0);
    EXPECT_EQ(back, "first second");
}

TEST_F(Compression, DamagedInputFailsWithoutAFile) {
    const std::string body = TextLike(200000);
    const std::string gz = GzipBytes(body);
    std::string corrupt = gz;
    corrupt[gz.size() / 2] = static_cast<char>(corrupt[gz.size() / 2] ^ 0x55);
    std::string bad_crc = gz;
    bad_crc[gz.size() - 6] = static_cast<char>(bad_crc[gz.size() - 6] ^ 1);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"cut in the data", gz.substr(0, gz.size() / 2)},
        {"cut in the trailer", gz.substr(0, gz.size() - 3)},
        {"header only", gz.substr(0, 10)},
        {"flipped data byte", corrupt},
        {"wrong CRC", bad_crc},
        {"second member cut", gz + gz.substr(0, 100)},
    };
    for (const auto& c : cases) {
        Mark();
        std::string back;
        EXPECT_EQ(Decode(c.bytes, back), CCompression::kNotSupported) << c.what;
        EXPECT_EQ(TempFiles(), 0u) << c.what;
        const auto errors = ErrorsSince();
        ASSERT_FALSE(errors.empty()) << c.what;
        EXPECT_EQ(errors.front().rfind("gz", 0), 0u) << c.what << ": " << errors.front();

        CCompression sha(dir_.str());
        sha.SetFile(Source(c.bytes));
        uint8_t digest[20];
        int64_t size = 0;
        EXPECT_EQ(sha.GetUncompressedFileSizeAndSHA1(kCompressGzip, digest, &size, kNoLimit),
                  CCompression::kNotSupported)
            << c.what;
        EXPECT_EQ(size, -1);
    }
}

TEST_F(Compression, NonGzipSourcePassesThrough) {
    std::string back;
    ASSERT_EQ(Decode("plain text, not gzip", back), 0);
    EXPECT_EQ(back, "plain text, not gzip");
}

TEST_F(Compression, BombStopsAtTheLimit) {
    // About 10 MB that would inflate to 10 GiB.
    const std::string bomb = GzipZeroBomb(10240);
    ASSERT_GT(bomb.size(), size_t{9u << 20});
    Mark();
    std::string back;
    const uint64_t limit = 32u << 20;
    EXPECT_EQ(Decode(bomb, back, limit), CCompression::kSizeLimitExceeded);
    EXPECT_EQ(TempFiles(), 0u);
    const auto errors = ErrorsSince();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Uncompressed size exceeds the limit (limit=33554432", 0), 0u)
        << errors[0];

    CCompression sha(dir_.str());
    sha.SetFile(Source(bomb));
    uint8_t digest[20];
    int64_t size = 0;
    EXPECT_EQ(sha.GetUncompressedFileSizeAndSHA1(kCompressGzip, digest, &size, limit),
              CCompression::kSizeLimitExceeded);
    EXPECT_EQ(size, -1);

    // The construction itself is sound: a small one decodes to its zeros,
    // and exactly the limit is still accepted.
    ASSERT_EQ(Decode(GzipZeroBomb(3), back, 3u << 20), 0);
    EXPECT_EQ(back, std::string(3u << 20, '\0'));
}

TEST_F(Compression, StatusesAndNoFileLeft) {
    std::string path = "unchanged";
    {
        CCompression c(dir_.str());
        c.SetFile(Source("data"));
        EXPECT_EQ(c.GetUncompressedFile(kCompressDeflate, path, kNoLimit), -14);
        EXPECT_EQ(c.GetCompressedFile(kCompressCompress, path), -14);
        EXPECT_EQ(c.GetCompressedFile(kCompressNone, path), -14);
    }
    {
        CCompression c(dir_.str());
        c.SetFile((dir_.path() / "missing.gz").string());
        EXPECT_EQ(c.GetCompressedFile(kCompressGzip, path), -8);
        EXPECT_EQ(c.GetUncompressedFile(kCompressGzip, path, kNoLimit), -14);
        // A plain side that opens but cannot be read (a folder) is a file
        // fault, not a gzip one.
        c.SetFile(dir_.str());
        EXPECT_EQ(c.GetCompressedFile(kCompressGzip, path), -8);
    }
    {
        CCompression c((dir_.path() / "no-such-folder").string());
        c.SetFile(Source("data"));
        EXPECT_EQ(c.GetCompressedFile(kCompressGzip, path), -13);
        EXPECT_EQ(c.GetUncompressedFile(kCompressGzip, path, kNoLimit), -13);
    }
    EXPECT_EQ(path, "unchanged");
}

TEST_F(Compression, EncodingNames) {
    const struct {
        const char* value;
        CompressType type;
    } cases[] = {
        {"gzip", kCompressGzip},       {"GZIP", kCompressGzip},         {"gzip, br", kCompressGzip},
        {"compress", kCompressCompress}, {"Deflate", kCompressDeflate}, {"identity", kCompressNone},
        {"x-gzip", kCompressNone},     {"br", kCompressNone},           {"gzi", kCompressNone},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompressTypeOfEncoding(c.value), c.type) << c.value;
    }
    EXPECT_EQ(CompressTypeOfEncoding(nullptr), kCompressNone);
}

}  // namespace
