#include "KxComn_String.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "KxPlatform.h"

namespace KxCommon::String {

namespace {
const char* ThisFile() { return KxPlatform::FileNamePart(__FILE__); }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void SetError(uint32_t* error, uint32_t code) {
    if (error != nullptr) *error = code;
}

// Copies a converted text into a buffer of exactly `measured` elements
// (terminator included) allocated for the caller.
template <typename Char>
bool HandOver(const std::basic_string<Char>& converted, size_t measured, Char** out, uint32_t* error) {
    Char* buffer = new (std::nothrow) Char[measured];
    if (buffer == nullptr) {
        SetError(error, kErrorNoBuffer);
        return false;
    }
    if (converted.size() + 1 != measured) {
        delete[] buffer;
        SetError(error, kErrorLengthMismatch);
        return false;
    }
    std::memcpy(buffer, converted.c_str(), measured * sizeof(Char));
    *out = buffer;
    return true;
}
}  // namespace

bool ReplaceAll(std::string& text, const char* search, const char* replacement) {
    if (search == nullptr || replacement == nullptr || *search == '\0') return false;
    return ReplaceAll(text, std::string(search), std::string(replacement));
}

bool ReplaceAll(std::string& text, const std::string& search, const std::string& replacement) {
    if (search.empty()) return false;
    try {
        // Built in one pass: replacing in place moves the rest of the text
        // once per match.
        size_t found = text.find(search);
        if (found == std::string::npos) return true;
        std::string out;
        out.reserve(text.size() + (replacement.size() > search.size() ? 4 * replacement.size() : 0));
        size_t pos = 0;
        do {
            out.append(text, pos, found - pos);
            out += replacement;
            pos = found + search.size();
            found = text.find(search, pos);
        } while (found != std::string::npos);
        out.append(text, pos, std::string::npos);
        text.swap(out);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

bool WideToMultiByte(uint32_t code_page, const char16_t* text, char** out, uint32_t* error) {
    if (out == nullptr) {
        SetError(error, kErrorInvalidParameter);
        return false;
    }
    *out = nullptr;
    if (text == nullptr) {
        SetError(error, kErrorInvalidParameter);
        return false;
    }
    try {
        std::string converted;
        if (!KxPlatform::FromWide(code_page, text, std::char_traits<char16_t>::length(text), converted)) {
            SetError(error, kErrorInvalidParameter);
            return false;
        }
        return HandOver(converted, converted.size() + 1, out, error);
    } catch (const std::bad_alloc&) {
        SetError(error, kErrorNoMemory);
        return false;
    }
}

bool MultiByteToWide(uint32_t code_page, const char* text, char16_t** out, uint32_t* error) {
    if (out == nullptr) {
        SetError(error, kErrorInvalidParameter);
        return false;
    }
    *out = nullptr;
    if (text == nullptr) {
        SetError(error, kErrorInvalidParameter);
        return false;
    }
    try {
        std::u16string converted;
        if (!KxPlatform::ToWide(code_page, text, std::strlen(text), converted)) {
            SetError(error, kErrorInvalidParameter);
            return false;
        }
        return HandOver(converted, converted.size() + 1, out, error);
    } catch (const std::bad_alloc&) {
        SetError(error, kErrorNoMemory);
        return false;
    }
}

int64_t PercentDecode(const char* text, char* out) {
    if (text == nullptr || out == nullptr) return -1;
    size_t written = 0;
    for (size_t i = 0; text[i] != '\0'; ++i) {
        if (text[i] == '%') {
            // text[i + 1] is NUL at the end, so text[i + 2] is read only when valid.
            const int high = HexValue(text[i + 1]);
            const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
            if (low >= 0) {
                out[written++] = static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out[written++] = text[i];
    }
    out[written] = '\0';
    return static_cast<int64_t>(written);
}

void FormatString(std::string& out, const char* format, ...) {
    out.clear();
    if (format == nullptr) return;
    constexpr size_t kStep = 256;
    size_t size = kStep;
    for (;;) {
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]());
        if (!buffer) throw new Exception(kErrorNoBuffer, 0, ThisFile());
        va_list args;
        va_start(args, format);
        const int needed = std::vsnprintf(buffer.get(), size, format, args);
        va_end(args);
        if (needed < 0) return;  // an encoding error: retrying would not help
        if (static_cast<size_t>(needed) < size) {
            try {
                out.assign(buffer.get(), static_cast<size_t>(needed));
            } catch (const std::bad_alloc&) {
                throw new Exception(kErrorNoBuffer, 0, ThisFile());
            }
            return;
        }
        // Grow in steps of 256 straight to the first size that fits.
        size = (static_cast<size_t>(needed) / kStep + 1) * kStep;
    }
}

}  // namespace KxCommon::String
