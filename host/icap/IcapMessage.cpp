#include "IcapMessage.h"

#include "Adaptation.h"
#include "KxAscii.h"

namespace KxIcap {

namespace {

bool NameIs(std::string_view line, std::string_view name) {
    return line.size() > name.size() && line[name.size()] == ':' &&
           KxPlatform::AsciiEqualsNoCase(line.substr(0, name.size()), name);
}

// c-icap writes a field line as it is given: a control character (a bare
// CR above all) would let the page's text start another field or message.
bool Clean(std::string_view text) {
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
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
    // The fields, after the start line.
    for (size_t at = head.find("\r\n"); at + 4 < head.size();) {
        const size_t next = head.find("\r\n", at + 2);
        const std::string_view line(head.data() + at + 2, next - at - 2);
        if (NameIs(line, "content-length") || NameIs(line, "transfer-encoding")) return head;
        at = next;
    }
    head.insert(head.size() - 2, "Transfer-Encoding: chunked\r\n");
    return head;
}

bool SplitReplacement(const std::string& message, Replacement& out) {
    out = Replacement{};
    KxAdapt::ResponseParts parts;
    if (!KxAdapt::SplitResponse(message, parts)) return false;
    std::string status = "HTTP/1.1 " + std::to_string(parts.status);
    if (!parts.reason.empty() && Clean(parts.reason)) status += " " + parts.reason;
    out.lines.push_back(std::move(status));
    for (const auto& [name, value] : parts.fields) {
        if (Clean(name) && Clean(value)) out.lines.push_back(name + ": " + value);
    }
    out.lines.push_back("Content-Length: " + std::to_string(parts.body.size()));
    out.body = std::move(parts.body);
    return true;
}

}  // namespace KxIcap
