// Numeric IPv4 host names in every form the resolver takes: one to four
// parts, each decimal, octal ("0...") or hex ("0x..."), the last filling
// the bytes the others leave ("127.1", "2130706433", "0x7f.0.0.1"). The
// module and the host's list files read hosts the same way with it.
#pragma once

#include <cstdint>
#include <string_view>

namespace KxPlatform {

// One part; false when it is not a number or passes `limit`.
inline bool ParseIpv4Part(std::string_view part, uint64_t limit, uint64_t& value) {
    if (part.empty()) return false;
    unsigned base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    value = 0;
    for (char c : part) {
        unsigned digit = 16;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        if (digit >= base) return false;
        value = value * base + digit;
        if (value > limit) return false;
    }
    return true;
}

// The address `text` names; false when it is no numeric IPv4 form.
inline bool ParseNumericIpv4(std::string_view text, uint32_t& address) {
    std::string_view parts[4];
    size_t count = 0;
    for (size_t at = 0;;) {
        const size_t dot = text.find('.', at);
        if (count == 4) return false;
        parts[count++] = text.substr(at, dot == std::string_view::npos ? dot : dot - at);
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    uint64_t value = 0;
    for (size_t k = 0; k + 1 < count; ++k) {
        uint64_t part = 0;
        if (!ParseIpv4Part(parts[k], 255, part)) return false;
        value |= part << (8 * (3 - k));
    }
    // The last part fills the bytes left: all four of a lone number.
    const unsigned last_bytes = static_cast<unsigned>(5 - count);
    uint64_t last = 0;
    if (!ParseIpv4Part(parts[count - 1], (uint64_t{1} << (8 * last_bytes)) - 1, last)) return false;
    address = static_cast<uint32_t>(value | last);
    return true;
}

}  // namespace KxPlatform
