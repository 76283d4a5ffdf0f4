// Text helpers of the foundation library: replacement, conversions between
// the narrow code pages and UTF-16, percent decoding and printf formatting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "KxComn_Exception.h"

namespace KxCommon::String {

// Thrown by pointer (`throw new Exception(...)`); the catcher deletes it.
class Exception : public KxCommon::Exception::Base {
public:
    using Base::Base;
};

// Error codes of the conversions.
constexpr uint32_t kErrorNoBuffer = 6;         // the output buffer could not be allocated
constexpr uint32_t kErrorNoMemory = 8;         // memory ran out during the conversion
constexpr uint32_t kErrorLengthMismatch = 13;  // converted length differs from the measured one
constexpr uint32_t kErrorInvalidParameter = 87;  // null text or unknown code page

// Replaces every occurrence of `search` present before the call, left to
// right; inserted text is never searched again. False for a null or empty
// search text, a null replacement or memory exhaustion.
bool ReplaceAll(std::string& text, const char* search, const char* replacement);
bool ReplaceAll(std::string& text, const std::string& search, const std::string& replacement);

// Converts the NUL-terminated `text` into a new[]-allocated NUL-terminated
// buffer that the caller releases with delete[]. On false `*out` is null and
// `*error` (when given) holds one of the codes above.
bool WideToMultiByte(uint32_t code_page, const char16_t* text, char** out, uint32_t* error = nullptr);
bool MultiByteToWide(uint32_t code_page, const char* text, char16_t** out, uint32_t* error = nullptr);

// Decodes %XX escapes of `text` into `out` (at least as large as the text
// with its NUL); a '%' not followed by two hex digits stays as it is.
// Answers the bytes written before the NUL, -1 for a null argument.
int64_t PercentDecode(const char* text, char* out);

// The text of a fixed-size field that a host, an engine or a file may leave
// unterminated: up to its first NUL, never past `bytes`.
inline std::string_view FieldView(const char* field, size_t bytes) {
    if (field == nullptr) return {};
    const void* end = std::memchr(field, '\0', bytes);
    return std::string_view(
        field, end == nullptr ? bytes : static_cast<size_t>(static_cast<const char*>(end) - field));
}
template <size_t N>
std::string_view FieldView(const char (&field)[N]) {
    return FieldView(field, N);
}

#if defined(__GNUC__) || defined(__clang__)
#define KX_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define KX_PRINTF_FORMAT(fmt, first)
#endif

// printf into `out`. A null format gives an empty text, and so does an
// encoding error. Throws Exception (code 6) only when memory is exhausted.
void FormatString(std::string& out, const char* format, ...) KX_PRINTF_FORMAT(2, 3);

}  // namespace KxCommon::String
