// Narrow texts in the ANSI code page, for tests whose expected output
// depends on it: UTF-8 on POSIX, the system's own code page on Windows.
#pragma once

#include <string>

#include "KxPlatform.h"

// The ANSI form of a UTF-16 text.
inline std::string Ansi(const std::u16string& text) {
    std::string out;
    KxPlatform::FromWide(KxPlatform::kCodePageAnsi, text.data(), text.size(), out);
    return out;
}

enum class AnsiCodePage { kUtf8, kWestern1252, kOther };

// Told by how the ANSI conversion writes "é€".
inline AnsiCodePage DetectAnsiCodePage() {
    const std::string probe = Ansi(u"\u00e9\u20ac");
    if (probe == "\xc3\xa9\xe2\x82\xac") return AnsiCodePage::kUtf8;
    if (probe == "\xe9\x80") return AnsiCodePage::kWestern1252;
    return AnsiCodePage::kOther;
}
