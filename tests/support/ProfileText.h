// Comparing INI file texts left behind by writes: byte for byte on POSIX,
// where the platform layer writes the file itself; on Windows the system's
// writer owns the layout (and may rewrite the whole file in its own form),
// so only the meaning is compared there.
#pragma once

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
// What an INI text says, without its layout: one line per comment, section
// or "key=value"; blanks around names, values and inside section brackets,
// and blank lines, dropped.
inline std::string ProfileMeaning(const std::string& text) {
    auto trim = [](const std::string& t) {
        const size_t a = t.find_first_not_of(" \t\r");
        if (a == std::string::npos) return std::string();
        return t.substr(a, t.find_last_not_of(" \t\r") - a + 1);
    };
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        const size_t eq = line.find('=');
        const size_t close = line.find(']');
        if (line[0] == '[' && close != std::string::npos) {
            line = "[" + trim(line.substr(1, close - 1)) + "]";
        } else if (line[0] != ';' && eq != std::string::npos) {
            line = trim(line.substr(0, eq)) + "=" + trim(line.substr(eq + 1));
        }
        out += line + "\n";
    }
    return out;
}
#define EXPECT_PROFILE_TEXT(actual, expected) EXPECT_EQ(ProfileMeaning(actual), ProfileMeaning(expected))
#else
#define EXPECT_PROFILE_TEXT(actual, expected) EXPECT_EQ(actual, expected)
#endif
