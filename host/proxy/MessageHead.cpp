#include "MessageHead.h"

#include <array>

#include "KxAscii.h"

namespace KxProxy {

namespace {

bool IsTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

// Visible characters, space, tab and bytes past ASCII.
bool IsTextChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

std::string_view Trim(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool NoCase(std::string_view a, std::string_view b) { return KxPlatform::AsciiEqualsNoCase(a, b); }

// Hop-by-hop and framing fields: the client gets its own.
bool AlwaysDropped(std::string_view name) {
    static constexpr std::array<std::string_view, 10> kNames = {
        "connection", "keep-alive", "proxy-connection", "proxy-authorization",
        "proxy-authenticate", "te", "trailer", "transfer-encoding", "upgrade",
        "content-length"};
    for (std::string_view n : kNames) {
        if (NoCase(name, n)) return true;
    }
    return false;
}

}  // namespace

bool ScanResponseHead(std::string_view text, ResponseHead& head) {
    head = ResponseHead{};
    size_t eol = text.find("\r\n");
    if (eol == std::string_view::npos) return false;
    const std::string_view line = text.substr(0, eol);
    // "HTTP/1.1 200 " is the shortest line; the reason may not be empty.
    if (line.size() < 14 || line.substr(0, 7) != "HTTP/1." || (line[7] != '0' && line[7] != '1') ||
        line[8] != ' ' || line[12] != ' ') {
        return false;
    }
    head.version = line[7] == '1' ? 11 : 10;
    for (size_t i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
        head.status = head.status * 10 + static_cast<unsigned>(line[i] - '0');
    }
    if (head.status < 100) return false;
    head.reason = line.substr(13);
    for (unsigned char c : head.reason) {
        if (!IsTextChar(c)) return false;
    }
    head.fields.reserve(16);  // the module's pages have 4-6
    size_t at = eol + 2;
    for (;;) {
        eol = text.find("\r\n", at);
        if (eol == std::string_view::npos) return false;
        const std::string_view field = text.substr(at, eol - at);
        at = eol + 2;
        if (field.empty()) break;
        const size_t colon = field.find(':');
        if (colon == 0 || colon == std::string_view::npos) return false;
        const std::string_view name = field.substr(0, colon);
        for (unsigned char c : name) {
            if (!IsTokenChar(c)) return false;
        }
        const std::string_view value = field.substr(colon + 1);
        for (unsigned char c : value) {
            if (!IsTextChar(c)) return false;
        }
        head.fields.push_back({name, Trim(value)});
    }
    head.body_at = at;
    return true;
}

bool ComposeResponse(std::string_view text, bool keep_alive, OutgoingResponse& out) {
    ResponseHead head;
    if (!ScanResponseHead(text, head)) return false;
    // Statuses that carry no body, and the informational ones, go the long way.
    if (head.status < 200 || head.status == 204 || head.status == 304) return false;
    const std::string_view body = text.substr(head.body_at);
    // Fields the Connection field names go too, except the ones every
    // recipient needs.
    std::vector<std::string_view> named;
    int lengths = 0;
    for (const HeadField& f : head.fields) {
        if (NoCase(f.name, "transfer-encoding")) return false;
        if (NoCase(f.name, "content-length")) {
            if (++lengths > 1 || f.value.empty() || f.value != std::to_string(body.size())) {
                return false;
            }
        }
        if (!NoCase(f.name, "connection")) continue;
        for (size_t i = 0; i <= f.value.size();) {
            size_t comma = f.value.find(',', i);
            if (comma == std::string_view::npos) comma = f.value.size();
            const std::string_view token = Trim(f.value.substr(i, comma - i));
            if (!token.empty() && !NoCase(token, "content-length") && !NoCase(token, "host")) {
                named.push_back(token);
            }
            i = comma + 1;
        }
    }
    std::string& h = out.head;
    h.clear();
    h.reserve(head.body_at + 48);
    h.append("HTTP/1.1 ").append(text.substr(9, 3)).append(" ").append(head.reason).append("\r\n");
    for (const HeadField& f : head.fields) {
        if (AlwaysDropped(f.name)) continue;
        bool drop = false;
        for (std::string_view n : named) drop = drop || NoCase(f.name, n);
        if (drop) continue;
        h.append(f.name).append(": ").append(f.value).append("\r\n");
    }
    if (!keep_alive) h.append("Connection: close\r\n");
    h.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    out.status = head.status;
    out.body = body;
    return true;
}

}  // namespace KxProxy
