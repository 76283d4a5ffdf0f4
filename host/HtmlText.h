// Text that hosts put into the HTML pages they write themselves.
#pragma once

#include <string>
#include <string_view>

namespace KxHost {

// `text` with the characters that mean something to HTML escaped.
inline std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace KxHost
