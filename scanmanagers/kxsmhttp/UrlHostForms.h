// Host forms that URL matching compares: Punycode (with mixed-case
// annotation), the ASCII-compatible ("xn--") form of a URL's host, the
// text forms of numeric IPv6 addresses, and the one canonical spelling of a
// host that the rating engines are given.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace KxUrl {

// Punycode of `input`. With `case_flags` (one per code point) the digits
// that close a non-basic code point, and basic code points themselves, are
// written in upper case where the flag is set, lower case otherwise;
// without them basic code points are copied as they are. False when the
// input is too long to encode.
bool PunycodeEncode(const std::u32string& input, const std::vector<bool>* case_flags,
                    std::string& output);
// The inverse; `case_flags` (optional) gets the annotation. False for text
// that is not valid Punycode.
bool PunycodeDecode(std::string_view input, std::u32string& output,
                    std::vector<bool>* case_flags = nullptr);

// The URL with every host label that holds a byte above 127 (text in the
// ANSI code page) replaced by "xn--" and its Punycode, capital A-Z
// annotated. Labels are cut at '.', '@' and ':'; the scheme ("...://")
// and the path stay. False (no form) when no byte above 127 comes before
// the first '/' outside "://", or when a label cannot be encoded.
bool AsciiCompatibleUrl(std::string_view url, std::string& output);

// A numeric IPv6 address in any of its text forms (hex groups, one "::",
// a dotted IPv4 tail); no brackets, zone or prefix length.
bool ParseIpv6(std::string_view text, std::array<uint16_t, 8>& groups);
// Eight groups of four lower-case hex digits, no compression.
std::string Ipv6FullText(const std::array<uint16_t, 8>& groups);
// The recommended text form: lower case, no leading zeros, the longest run
// of two or more zero groups (the first of equal runs) as "::", and the
// dotted tail for IPv4-mapped addresses.
std::string Ipv6CanonicalText(const std::array<uint16_t, 8>& groups);

// `host` rewritten in full form when it holds at least two colons and
// parses as IPv6; unchanged otherwise (a bracketed host included).
std::string CanonicalIpv6Host(std::string_view host);

// `text` with each "%XX" of an unreserved character (letters, digits, '-',
// '.', '_', '~') decoded and the hex digits of every other "%XX" in upper
// case; a '%' not followed by two hex digits stays as it is.
std::string NormalizePercentEncoding(std::string_view text);

// An IPv4 address in any form the system resolver takes as numeric: one to
// four parts split by '.', each decimal, octal (leading "0") or hex
// ("0x"), the last part filling the bytes the others leave. False for
// anything else, a part too large included.
bool ParseNumericIpv4(std::string_view text, uint32_t& address);

// The host of a URL (no port, IPv6 literal in brackets) spelled one way, so
// that every spelling that reaches the same origin compares equal:
// percent-encoded unreserved characters decoded, ASCII lower case, a
// trailing dot dropped, a numeric IPv4 form as dotted decimal, an IPv6
// literal in its recommended form, and an IPv4-mapped IPv6 literal as its
// IPv4 address without brackets. Anything else keeps its bytes.
std::string CanonicalHost(std::string_view host);

}  // namespace KxUrl
