#include "Verdicts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "KxAscii.h"

namespace KxEngines {

bool SetField(char* field, size_t size, std::string_view value) {
    if (size == 0 || value.size() >= size || value.find('\0') != std::string_view::npos)
        return false;
    std::memset(field, 0, size);
    std::memcpy(field, value.data(), value.size());
    return true;
}

std::string_view FieldText(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    return std::string_view(p, strnlen(p, size));
}

std::string_view UrlHost(std::string_view url) {
    const size_t scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    rest = rest.substr(0, KxPlatform::FindFirstOf(rest, "/?#"));
    const size_t at = rest.rfind('@');
    if (at != std::string_view::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        return close == std::string_view::npos ? rest : rest.substr(0, close + 1);
    }
    return rest.substr(0, rest.find(':'));
}

std::string AddressText(const uint8_t* record) {
    if (record == nullptr) return {};
    uint32_t family = 0;
    std::memcpy(&family, record, sizeof family);
    const uint8_t* a = record + 4;
    if (std::all_of(a, a + 16, [](uint8_t b) { return b == 0; })) return {};
    char text[48];
    if (family == KXSM_AF_INET) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        return text;
    }
    if (family == KXSM_AF_INET6) {
        std::string out;
        for (int i = 0; i < 16; i += 2) {
            std::snprintf(text, sizeof text, "%s%x", i ? ":" : "", (a[i] << 8) | a[i + 1]);
            out += text;
        }
        return out;
    }
    return {};
}

std::vector<uint8_t> PrivacyVerdictBytes(const std::vector<KxsmPrivacyItem>& items) {
    if (items.empty()) return {};
    KxsmPrivacyVerdict head{};
    head.item_count = static_cast<uint32_t>(items.size());
    for (const KxsmPrivacyItem& item : items) {
        if (item.result == kPrivacyBlock) head.result = kPrivacyBlock;
    }
    std::vector<uint8_t> out = RecordBytes(head);
    for (const KxsmPrivacyItem& item : items) {
        const std::vector<uint8_t> bytes = RecordBytes(item);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

}  // namespace KxEngines
