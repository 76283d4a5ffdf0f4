// The content encoding of a message and the moves of its body between the
// encoded and the decoded form, through temporary files.
#pragma once

#include <cstdint>
#include <string>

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
