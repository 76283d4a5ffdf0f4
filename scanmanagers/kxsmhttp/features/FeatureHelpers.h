// Small helpers the body-scanning features share: content block flags set
// on the block the scan data holds now, and header values read as numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "HttpFeature.h"
#include "HttpParseUtil.h"
#include "HttpScanData.h"
#include "KxAscii.h"

// A feature may have replaced the whole message (a page in its place),
// which gives the scan data a new block: flags go to the block it holds.
inline void SetBlockFlags(CHttpScanData& data, uint32_t bits) {
    if (KxsmContentBlock* b = data.ContentBlock()) b->flags |= bits;
}
inline void ClearBlockFlags(CHttpScanData& data, uint32_t bits) {
    if (KxsmContentBlock* b = data.ContentBlock()) b->flags &= ~bits;
}

// A plain decimal number, the whole text consumed; values past 64 bits
// stay at the largest.
inline bool PlainDecimal(std::string_view text, uint64_t* value) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
    }
    *value = v;
    return true;
}

inline bool IsChunked(const CHttpScanData& data) {
    std::string value;
    return data.GetHeaderValue("Transfer-Encoding:", value) &&
           KxPlatform::AsciiEqualsNoCase(value, "chunked");
}

// The action mode of a response whose setting asks for a decision: HTTP/1.0,
// a chunked body and a Content-Length above `change_limit` reset, a smaller
// one changes; an HTTP/1.1 response without either header resets too and
// sets `*no_length`. Other versions leave `*mode`. 0, or -1 when the status
// line or the Content-Length value cannot be read (`*mode` untouched).
inline int32_t DecideModeOfResponse(CHttpScanData& data, uint32_t change_limit, uint32_t* mode,
                                    bool* no_length) {
    *no_length = false;
    CHttpParseUtil parser;
    if (!parser.SetStatusLine(data.GetStatusLine())) return KXSM_RESULT_FAILED;
    if (parser.GetMajor() != 1) return KXSM_OK;
    if (parser.GetMinor() == 0) {
        *mode = kActionReset;
    } else if (parser.GetMinor() == 1) {
        std::string value;
        if (IsChunked(data)) {
            *mode = kActionReset;
        } else if (data.GetHeaderValue("Content-Length:", value)) {
            uint64_t length = 0;
            if (!PlainDecimal(value, &length)) return KXSM_RESULT_FAILED;
            *mode = length > change_limit ? kActionReset : kActionChange;
        } else {
            *no_length = true;
            *mode = kActionReset;
        }
    }
    return KXSM_OK;
}
