// Body files between their content encoding and plain form. Only gzip is
// handled (through zlib's gz file functions); the other encodings answer
// "not supported" and the callers then work on the body as it is.
//
// One object per operation: construct with the temporary folder, SetFile
// with the source, call one operation. New files come from the temporary
// folder ("htt" names) and belong to the caller on success; on any failure
// no new file is left behind and the source is never changed.
#pragma once

#include <cstdint>
#include <string>

#include "sha1.h"

enum CompressType : int32_t {
    kCompressNone = 0,      // no header, "identity", or not recognised
    kCompressGzip = 1,
    kCompressCompress = 2,
    kCompressDeflate = 3,
};

// The CompressType of a "Content-Encoding:" value: only its start counts,
// ASCII case ignored. Unknown values answer kCompressNone with an
// information trace; a null value answers kCompressNone silently.
CompressType CompressTypeOfEncoding(const char* value);

class CCompression {
public:
    static constexpr int32_t kOk = 0;
    // The decoded content passes the caller's size limit (the decoding stops
    // there); the caller treats the body as one over its limit.
    static constexpr int32_t kSizeLimitExceeded = -2;
    static constexpr int32_t kFileIo = -8;  // a plain file cannot be opened, read or written
    static constexpr int32_t kNoTempFileName = -13;
    // The type is not gzip, or the gzip side cannot be opened or read
    // (corrupt or truncated data included).
    static constexpr int32_t kNotSupported = -14;

    explicit CCompression(std::string temp_folder);
    virtual ~CCompression();
    CCompression(const CCompression&) = delete;
    CCompression& operator=(const CCompression&) = delete;

    void SetFile(const std::string& path);

    // A new gzip file holding the source: 0 with its path, else a status.
    int32_t GetCompressedFile(int32_t type, std::string& path);
    // A new file holding the decoded source, at most `size_limit` bytes:
    // 0 with its path, else a status (kSizeLimitExceeded past the limit).
    int32_t GetUncompressedFile(int32_t type, std::string& path, uint64_t size_limit);
    // The SHA-1 and size of the decoded source in one pass, no file written:
    // 0, else a status with `*size` = -1 (kSizeLimitExceeded past the limit).
    // The digest context is not reset, so one object computes one digest.
    int32_t GetUncompressedFileSizeAndSHA1(int32_t type, uint8_t digest[SHA1HashSize],
                                           int64_t* size, uint64_t size_limit);

private:
    SHA1Context sha_;
    std::string temp_folder_;
    std::string file_;
};
