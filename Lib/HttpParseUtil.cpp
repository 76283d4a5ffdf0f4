#include "HttpParseUtil.h"

#include "KxAscii.h"
#include "KxTrace.h"

using KxCommon::kLevelError;

namespace {

constexpr std::string_view kSeparators = " \t";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kBlanksAndLineEnd = " \t\r\n";

std::string_view TrimTrailing(std::string_view text, std::string_view chars) {
    const size_t last = text.find_last_not_of(chars);
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

// Exactly three decimal digits. A sign or leading white space, which a
// plain strtoul would let through, is not a status code.
bool ReadStatusCode(std::string_view text, uint32_t& code) {
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    code = value;
    return true;
}

}  // namespace

bool CHttpParseUtil::ParseRequestLine(std::string_view line, std::string* method, std::string* uri,
                                      std::string* version) {
    const size_t method_end = KxPlatform::FindFirstOf(line, kSeparators);
    if (method_end == std::string_view::npos || method_end == 0) {
        KXTRACE(kLevelError, "[HTTP] ParseRequestLine() failed (1)");
        return false;
    }
    const std::string_view method_text = line.substr(0, method_end);
    if (method) method->assign(method_text);

    const size_t uri_begin = KxPlatform::FindFirstNotOf(line, kSeparators, method_end);
    if (uri_begin == std::string_view::npos) {
        KXTRACE(kLevelError, "[HTTP] ParseRequestLine() failed (2)");
        return false;
    }
    const size_t uri_end = KxPlatform::FindFirstOf(line, kSeparators, uri_begin);
    if (uri_end == std::string_view::npos) {
        // Two parts: only a simple GET of HTTP/0.9 is written this way.
        if (method_text != "GET") {
            KXTRACE(kLevelError, "[HTTP] ParseRequestLine() failed (3)");
            return false;
        }
        if (uri) {
            const std::string_view rest = TrimTrailing(line.substr(uri_begin), kLineEnd);
            if (rest.empty()) {
                KXTRACE(kLevelError, "[HTTP] ParseRequestLine() failed (4)");
                return false;
            }
            uri->assign(rest);
        }
        if (version) version->assign("HTTP/0.9");
        return true;
    }

    if (uri) uri->assign(line.substr(uri_begin, uri_end - uri_begin));
    if (version) {
        const size_t version_begin = KxPlatform::FindFirstNotOf(line, kSeparators, uri_end);
        if (version_begin == std::string_view::npos) {
            KXTRACE(kLevelError, "[HTTP] ParseRequestLine() failed (5)");
            return false;
        }
        version->assign(TrimTrailing(line.substr(version_begin), kLineEnd));
    }
    return true;
}

bool CHttpParseUtil::ParseStatusLine(std::string_view line, std::string* version, uint32_t* status_code,
                                     std::string* reason) {
    const size_t version_end = KxPlatform::FindFirstOf(line, kSeparators);
    if (version_end == std::string_view::npos || version_end == 0) {
        KXTRACE(kLevelError, "[HTTP] ParseStatusLine() failed (1)");
        return false;
    }
    if (version) version->assign(line.substr(0, version_end));

    const size_t code_begin = KxPlatform::FindFirstNotOf(line, kSeparators, version_end);
    if (code_begin == std::string_view::npos) {
        KXTRACE(kLevelError, "[HTTP] ParseStatusLine() failed (2)");
        return false;
    }
    const size_t code_end = KxPlatform::FindFirstOf(line, kSeparators, code_begin);
    const std::string_view code_text =
        code_end == std::string_view::npos ? TrimTrailing(line.substr(code_begin), kLineEnd)
                                           : line.substr(code_begin, code_end - code_begin);
    if (code_text.size() != 3) {
        KXTRACE(kLevelError, "[HTTP] ParseStatusLine() failed (3)");
        return false;
    }
    uint32_t code = 0;
    if (!ReadStatusCode(code_text, code)) {
        KXTRACE(kLevelError, "[HTTP] ParseStatusLine() failed (4)");
        return false;
    }
    if (status_code) *status_code = code;

    if (code_end != std::string_view::npos) {
        const size_t reason_begin = KxPlatform::FindFirstNotOf(line, kSeparators, code_end);
        if (reason_begin == std::string_view::npos) {
            KXTRACE(kLevelError, "[HTTP] ParseStatusLine() failed (5)");
            return false;
        }
        if (reason) reason->assign(TrimTrailing(line.substr(reason_begin), kLineEnd));
    }
    return true;
}

bool CHttpParseUtil::ParseVersion(std::string_view version, uint32_t* major, uint32_t* minor) {
    constexpr std::string_view kPrefix = "HTTP/";
    if (version.size() < kPrefix.size() + 1) return false;
    if (!KxPlatform::AsciiEqualsNoCase(version.substr(0, kPrefix.size()), kPrefix)) {
        KXTRACE(kLevelError, "[HTTP] ParseVersion() failed (1)");
        return false;
    }
    if (!major || !minor) return true;

    struct Known {
        std::string_view text;
        uint32_t major;
        uint32_t minor;
    };
    static constexpr Known kKnown[] = {{"1.1", 1, 1}, {"1.0", 1, 0}, {"0.9", 0, 9}};
    const std::string_view number = version.substr(kPrefix.size());
    for (const Known& known : kKnown) {
        if (number == known.text) {
            *major = known.major;
            *minor = known.minor;
            return true;
        }
    }
    KXTRACE(kLevelError, "[HTTP] ParseVersion() failed (2)");
    return false;
}

bool CHttpParseUtil::SetRequestLine(std::string_view line) {
    std::string version;
    return ParseRequestLine(line, &method_, &uri_, &version) && ParseVersion(version, &major_, &minor_);
}

bool CHttpParseUtil::SetStatusLine(std::string_view line) {
    std::string version;
    return ParseStatusLine(line, &version, &status_code_, &reason_) && ParseVersion(version, &major_, &minor_);
}

CHttpHeaderContainer::~CHttpHeaderContainer() { lines_.clear(); }

void CHttpHeaderContainer::Add(std::string_view line) { lines_.emplace_back(line); }

bool CHttpHeaderContainer::GetValue(std::string_view name, std::string* value) const {
    for (const std::string& line : lines_) {
        if (NameMatches(line, name)) return ValueOf(line, value);
    }
    return false;
}

bool CHttpHeaderContainer::NameMatches(std::string_view line, std::string_view name) {
    return KxPlatform::AsciiStartsWithNoCase(line, name);
}

bool CHttpHeaderContainer::ValueOf(std::string_view line, std::string* value) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const size_t begin = KxPlatform::FindFirstNotOf(line, kSeparators, colon + 1);
    const std::string_view text =
        begin == std::string_view::npos ? std::string_view{} : TrimTrailing(line.substr(begin), kBlanksAndLineEnd);
    if (value) value->assign(text);
    return true;
}
