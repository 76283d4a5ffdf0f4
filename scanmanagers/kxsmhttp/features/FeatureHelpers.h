// Small helpers the body-scanning features share: content block flags set
// on the block the scan data holds now, and header values read as numbers.
#pragma once

#include <cstdint>
#include <string_view>

#include "HttpScanData.h"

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
