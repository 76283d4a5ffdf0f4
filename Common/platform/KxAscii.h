// ASCII-only case handling. Protocol tokens (header names, methods, schemes,
// host names, INI names) compare without regard to the C locale, which
// would treat bytes above 0x7F by the process's locale.
#pragma once

#include <string>
#include <string_view>

namespace KxPlatform {

constexpr char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr bool AsciiEqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

constexpr bool AsciiStartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && AsciiEqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// The first character of `text` at or past `from` that is (FindFirstOf) or
// is not (FindFirstNotOf) one of `set`; npos when none. One pass with the
// set compared inline: the standard find_first_of calls memchr over the set
// for every character, which URL and request-line splitting paid on each
// request.
constexpr size_t FindFirstOf(std::string_view text, std::string_view set, size_t from = 0) {
    for (size_t i = from; i < text.size(); ++i) {
        for (const char c : set) {
            if (text[i] == c) return i;
        }
    }
    return std::string_view::npos;
}
constexpr size_t FindFirstNotOf(std::string_view text, std::string_view set, size_t from = 0) {
    for (size_t i = from; i < text.size(); ++i) {
        bool in_set = false;
        for (const char c : set) in_set = in_set || text[i] == c;
        if (!in_set) return i;
    }
    return std::string_view::npos;
}

inline void AsciiLowerInPlace(std::string& text) {
    for (char& c : text) c = AsciiLower(c);
}
inline std::string AsciiLowerCopy(std::string_view text) {
    std::string out(text);
    AsciiLowerInPlace(out);
    return out;
}

}  // namespace KxPlatform
