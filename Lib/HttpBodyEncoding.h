// The content encoding of a message and the moves of its body between the
// encoded and the decoded form, through temporary files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Compression.h"
#include "HttpScanData.h"

// CompressType of the message's "Content-Encoding:" header; kCompressNone
// without one.
CompressType GetContentEncoding(const CHttpScanDataBase& data);

// Moves the body into a file in `folder` (it stays there, file kind) and
// writes its decoded content, at most `size_limit` bytes, to a new file in
// the same folder: 0 with `decoded` set (the caller owns that file), -1
// without a body, else the status of the body move or of the decoding
// (CCompression::kSizeLimitExceeded past the limit). No new file is left
// on failure.
int32_t DecodeBodyToFile(CHttpScanData& data, const std::string& folder, uint64_t size_limit,
                         std::string& decoded);

// Encodes `plain` with the message's encoding and puts the result in place
// of the body's file: 0, -1 without a file body, else the coder's status
// (-8 also when the new file cannot take the body's place). `plain` stays
// the caller's; on failure the body is unchanged and no new file is left.
int32_t EncodeFileToBody(CHttpScanData& data, const std::string& folder, const std::string& plain);

// The codings of every "Content-Encoding:" line, in order, as one list
// ("gzip" and "gzip" on two lines give "gzip, gzip"). False without one.
bool ContentCodingsOf(const CHttpScanDataBase& data, std::string& codings);

// The list holds a coding other than "identity" (blank entries ignored).
bool NeedsDecoding(std::string_view codings);

// Undoes the codings of a Content-Encoding list, the last applied first,
// in memory: gzip and x-gzip (members in a row), deflate (zlib-wrapped or
// raw), identity. No step may give more than `size_limit` bytes. 0 with
// `decoded` set; CCompression::kNotSupported for a coding it does not know
// or a corrupt or cut stream, CCompression::kSizeLimitExceeded past the
// limit, KXSM_E_NO_MEMORY; each failure traced with its reason.
int32_t DecodeContentCodings(std::string_view codings, std::string_view encoded,
                             uint64_t size_limit, std::string& decoded);
