#include "IcapMessage.h"

#include <cctype>

namespace KxIcap {

namespace {

bool NameIs(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) !=
            std::tolower(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

// Framing belongs to each hop; the sender of the new message sets it.
bool IsFraming(std::string_view line) {
    return NameIs(line, "content-length") || NameIs(line, "transfer-encoding") ||
           NameIs(line, "connection") || NameIs(line, "keep-alive");
}

}  // namespace

std::string HeadText(const std::vector<std::string_view>& lines) {
    std::string out;
    if (lines.empty()) return out;
    for (std::string_view l : lines) {
        out.append(l);
        out.append("\r\n");
    }
    out.append("\r\n");
    return out;
}

std::string WithBodyFraming(std::string head) {
    if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) return head;
    size_t at = head.find("\r\n");
    while (at + 2 < head.size() - 2) {
        const size_t next = head.find("\r\n", at + 2);
        const std::string_view line(head.data() + at + 2, next - at - 2);
        if (NameIs(line, "content-length") || NameIs(line, "transfer-encoding")) return head;
        at = next;
    }
    head.insert(head.size() - 2, "Transfer-Encoding: chunked\r\n");
    return head;
}

bool SplitMessage(std::string_view message, Replacement& out) {
    out.lines.clear();
    out.body.clear();
    const size_t end = message.find("\r\n\r\n");
    if (end == std::string_view::npos || end == 0) return false;
    std::string_view head = message.substr(0, end + 2);
    while (!head.empty()) {
        const size_t eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        head.remove_prefix(eol + 2);
        if (line.empty()) return false;
        // A folded line belongs to the field before it.
        if ((line[0] == ' ' || line[0] == '\t') && out.lines.size() > 1) {
            out.lines.back().append(" ").append(line.substr(line.find_first_not_of(" \t")));
            continue;
        }
        if (out.lines.empty() || !IsFraming(line)) out.lines.emplace_back(line);
    }
    out.body.assign(message.substr(end + 4));
    out.lines.push_back("Content-Length: " + std::to_string(out.body.size()));
    return true;
}

Replacement BarePageFor(std::string_view what) {
    Replacement r;
    r.body = "<!DOCTYPE html>\n<html><head><title>403 Forbidden</title></head>\n<body>"
             "<h1>403 Forbidden</h1>\n<p>The ";
    r.body.append(what);
    r.body.append(" was blocked: the virus scan found a threat in it, or in the file it is "
                  "part of.</p>\n</body></html>\n");
    r.lines = {"HTTP/1.1 403 Forbidden", "Content-Type: text/html; charset=utf-8",
               "Cache-Control: no-store", "Content-Length: " + std::to_string(r.body.size())};
    return r;
}

bool StatusIs(const Replacement& r, int code) {
    if (r.lines.empty()) return false;
    const std::string& first = r.lines.front();
    const size_t sp = first.find(' ');
    if (sp == std::string::npos) return false;
    return first.compare(sp + 1, 3, std::to_string(code)) == 0 &&
           (first.size() == sp + 4 || first[sp + 4] == ' ');
}

}  // namespace KxIcap
