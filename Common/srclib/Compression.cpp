#include "Compression.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "KxAscii.h"
#include "KxPlatform.h"
#include "KxTrace.h"

using KxCommon::kLevelError;
using KxCommon::kLevelInfo;

namespace {

// The unit every read and write moves.
constexpr unsigned kChunk = 512;
// zlib's and stdio's own buffers: large enough that the small chunks cost
// little beside the coding itself.
constexpr unsigned kZlibBuffer = 128 * 1024;
constexpr size_t kStdioBuffer = 64 * 1024;
constexpr int32_t kInvalidArgument = -3;

// Bytes gathered before one write of the decoded file.
constexpr size_t kWriteBlock = 64 * 1024;

bool WriteAll(FILE* file, const char* data, size_t size) {
    return size == 0 || std::fwrite(data, 1, size, file) == size;
}

const char* GzErrorText(gzFile gz) {
    int code = Z_OK;
    const char* text = gzerror(gz, &code);
    return text != nullptr ? text : "";
}

bool StartsWithNoCase(const char* value, const char* word) {
    return KxPlatform::AsciiStartsWithNoCase(value, word);
}

// A new "htt" file in the folder, or -13 with the trace.
int32_t NewTempFile(const std::string& folder, std::string& path) {
    if (!KxPlatform::TempFileName(folder, "htt", path)) {
        KXTRACE(kLevelError, "::GetTempFileName() failed (error=%lu)",
                static_cast<uint32_t>(KxPlatform::LastError()));
        return CCompression::kNoTempFileName;
    }
    return CCompression::kOk;
}

// The decoded side of a gzip file, read in 512-byte pieces, with every
// zlib error traced and turned into a status.
class GzipReader {
public:
    GzipReader(const std::string& file, uint64_t limit) : file_(file), limit_(limit) {}
    ~GzipReader() { Close(CCompression::kOk); }
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    int32_t Open() {
        gz_ = gzopen(file_.c_str(), "rb");
        if (gz_ == nullptr) {
            KXTRACE(kLevelError, "gzopen() failed (file=%s)", file_.c_str());
            return CCompression::kNotSupported;
        }
        gzbuffer(gz_, kZlibBuffer);
        return CCompression::kOk;
    }

    // Up to 512 bytes into `buffer`: their count, 0 at a clean end, or a
    // negative status.
    int32_t Read(void* buffer) {
        const int n = gzread(gz_, buffer, kChunk);
        if (n < 0) {
            KXTRACE(kLevelError, "gzread() failed (%s)", GzErrorText(gz_));
            return CCompression::kNotSupported;
        }
        if (n == 0) {
            // zlib answers a cut stream with its data and then 0; only the
            // error state tells it from a whole one.
            int code = Z_OK;
            const char* text = gzerror(gz_, &code);
            if (code != Z_OK) {
                KXTRACE(kLevelError, "gzread() failed (%s)", text != nullptr ? text : "");
                return CCompression::kNotSupported;
            }
            return 0;
        }
        if (total_ + static_cast<uint64_t>(n) > limit_) {
            KXTRACE(kLevelError, "Uncompressed size exceeds the limit (limit=%I64u, file=%s)",
                    limit_, file_.c_str());
            return CCompression::kSizeLimitExceeded;
        }
        total_ += static_cast<uint64_t>(n);
        return n;
    }

    // Closes the file; a failing close turns success into -14.
    int32_t Close(int32_t result) {
        if (gz_ == nullptr) return result;
        const int closed = gzclose(gz_);
        gz_ = nullptr;
        if (closed != Z_OK && result == CCompression::kOk) {
            KXTRACE(kLevelError, "gzclose() failed (err=%d, file=%s)", closed, file_.c_str());
            return CCompression::kNotSupported;
        }
        return result;
    }

    uint64_t Total() const { return total_; }

private:
    const std::string& file_;
    uint64_t limit_;
    uint64_t total_ = 0;
    gzFile gz_ = nullptr;
};

}  // namespace

CompressType CompressTypeOfEncoding(const char* value) {
    if (value == nullptr) return kCompressNone;
    if (StartsWithNoCase(value, "gzip")) return kCompressGzip;
    if (StartsWithNoCase(value, "compress")) return kCompressCompress;
    if (StartsWithNoCase(value, "deflate")) return kCompressDeflate;
    if (StartsWithNoCase(value, "identity")) return kCompressNone;
    KXTRACE(KxCommon::kLevelInfo, "Unknown encoding: \"Content-Encoding: %s\"", value);
    return kCompressNone;
}

CCompression::CCompression(std::string temp_folder) : temp_folder_(std::move(temp_folder)) {
    SHA1Reset(&sha_);
}

CCompression::~CCompression() = default;

void CCompression::SetFile(const std::string& path) { file_ = path; }

int32_t CCompression::GetCompressedFile(int32_t type, std::string& path) {
    std::string target;
    int32_t result = NewTempFile(temp_folder_, target);
    if (result != kOk) return result;

    FILE* source = std::fopen(file_.c_str(), "rb");
    if (source == nullptr) {
        KXTRACE(kLevelError, "::fopen() failed (errno=%d, file=%s)", errno, file_.c_str());
        std::remove(target.c_str());
        return kFileIo;
    }
    std::setvbuf(source, nullptr, _IOFBF, kStdioBuffer);
    if (type != kCompressGzip) {
        KXTRACE(kLevelError, "Compression not supported (CompressType=%d)", type);
        result = kNotSupported;
    } else {
        KXTRACE(kLevelInfo, "Compressiong (gzip: CompressType=%d, from=%s, to=%s)", type,
                file_.c_str(), target.c_str());
        gzFile gz = gzopen(target.c_str(), "wb");
        if (gz == nullptr) {
            KXTRACE(kLevelError, "gzopen() failed (file=%s)", target.c_str());
            result = kNotSupported;
        } else {
            gzbuffer(gz, kZlibBuffer);
            char chunk[kChunk];
            for (;;) {
                const size_t n = std::fread(chunk, 1, sizeof chunk, source);
                if (n == 0) {
                    if (std::ferror(source)) {
                        KXTRACE(kLevelError, "::fread() failed (errno=%d, file=%s)", errno,
                                file_.c_str());
                        result = kFileIo;  // the plain side: not a gzip fault
                    }
                    break;
                }
                if (gzwrite(gz, chunk, static_cast<unsigned>(n)) == 0) {
                    KXTRACE(kLevelError, "gzwrite() failed (%s)", GzErrorText(gz));
                    result = kFileIo;
                    break;
                }
            }
            // Closing writes what is buffered and the trailer; a failure
            // there leaves a cut file.
            const int closed = gzclose(gz);
            if (closed != Z_OK && result == kOk) {
                KXTRACE(kLevelError, "gzclose() failed (err=%d, file=%s)", closed, target.c_str());
                result = kFileIo;
            }
        }
    }
    std::fclose(source);
    if (result != kOk) {
        std::remove(target.c_str());
        return result;
    }
    path = target;
    KXTRACE(kLevelInfo, "Compressed (CompressType=%d)", type);
    return kOk;
}

int32_t CCompression::GetUncompressedFile(int32_t type, std::string& path, uint64_t size_limit) {
    std::string target;
    int32_t result = NewTempFile(temp_folder_, target);
    if (result != kOk) return result;

    // The name's file exists and is empty: open it without truncating, which
    // on some filesystems would force the data out to disk at close.
    FILE* out = std::fopen(target.c_str(), "r+b");
    if (out == nullptr) {
        KXTRACE(kLevelError, "::fopen() failed (errno=%d, file=%s)", errno, target.c_str());
        std::remove(target.c_str());
        return kFileIo;
    }
    std::setvbuf(out, nullptr, _IOFBF, kStdioBuffer);
    if (type != kCompressGzip) {
        KXTRACE(kLevelError, "Uncompression not supported (CompressType=%d)", type);
        result = kNotSupported;
    } else {
        KXTRACE(kLevelInfo, "Uncompressiong (gzip: CompressType=%d, from=%s, to=%s)", type,
                file_.c_str(), target.c_str());
        GzipReader reader(file_, size_limit);
        result = reader.Open();
        // The 512-byte reads are gathered and written in large pieces: a
        // write call per read costs more than the inflating.
        std::vector<char> pending(result == kOk ? kWriteBlock : 0);
        size_t filled = 0;
        while (result == kOk) {
            if (filled + kChunk > pending.size()) {
                if (!WriteAll(out, pending.data(), filled)) {
                    KXTRACE(kLevelError, "::fwrite() failed (errno=%d, file=%s)", errno,
                            target.c_str());
                    result = kFileIo;
                    break;
                }
                filled = 0;
            }
            const int32_t n = reader.Read(pending.data() + filled);
            if (n <= 0) {
                result = n;
                break;
            }
            filled += static_cast<size_t>(n);
        }
        if (result == kOk && !WriteAll(out, pending.data(), filled)) {
            KXTRACE(kLevelError, "::fwrite() failed (errno=%d, file=%s)", errno, target.c_str());
            result = kFileIo;
        }
        result = reader.Close(result);
    }
    if (std::fclose(out) != 0 && result == kOk) {
        KXTRACE(kLevelError, "::fwrite() failed (errno=%d, file=%s)", errno, target.c_str());
        result = kFileIo;
    }
    if (result != kOk) {
        std::remove(target.c_str());
        return result;
    }
    path = target;
    KXTRACE(kLevelInfo, "Uncompressed (CompressType=%d)", type);
    return kOk;
}

int32_t CCompression::GetUncompressedFileSizeAndSHA1(int32_t type, uint8_t digest[SHA1HashSize],
                                                     int64_t* size, uint64_t size_limit) {
    int64_t ignored = 0;
    if (size == nullptr) size = &ignored;
    *size = 0;
    if (type != kCompressGzip) {
        KXTRACE(kLevelError, "Uncompression not supported (CompressType=%d)", type);
        *size = -1;
        return kNotSupported;
    }
    KXTRACE(kLevelInfo, "Uncompressiong (gzip: CompressType=%d, from=%s)", type, file_.c_str());
    GzipReader reader(file_, size_limit);
    int32_t result = reader.Open();
    uint8_t chunk[kChunk];
    while (result == kOk) {
        const int32_t n = reader.Read(chunk);
        if (n <= 0) {
            result = n;
            break;
        }
        SHA1Input(&sha_, chunk, static_cast<unsigned>(n));
    }
    result = reader.Close(result);
    if (result != kOk) {
        *size = -1;
        return result;
    }
    if (digest == nullptr || SHA1Result(&sha_, digest) != shaSuccess) {
        *size = -1;
        return kInvalidArgument;
    }
    *size = static_cast<int64_t>(reader.Total());
    return kOk;
}
