#include "PrivacyEngine.h"

#include <algorithm>

#include "KxPlatform.h"
#include "ListFile.h"
#include "Verdicts.h"

namespace KxEngines {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsLocalChar(char c) {
    return IsAlnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}

constexpr size_t kCardMin = 13;
constexpr size_t kCardMax = 19;

}  // namespace

bool LuhnValid(std::string_view digits) {
    if (digits.empty()) return false;
    unsigned sum = 0;
    bool twice = false;
    for (size_t i = digits.size(); i-- > 0;) {
        if (!IsDigit(digits[i])) return false;
        unsigned d = static_cast<unsigned>(digits[i] - '0');
        if (twice) {
            d *= 2;
            if (d > 9) d -= 9;
        }
        sum += d;
        twice = !twice;
    }
    return sum % 10 == 0;
}

bool HasCardNumber(std::string_view data) {
    size_t i = 0;
    while (i < data.size()) {
        if (!IsDigit(data[i]) || (i > 0 && IsDigit(data[i - 1]))) {
            ++i;
            continue;
        }
        // A run of digits with single separators between them.
        std::string digits;
        size_t j = i;
        while (j < data.size() && digits.size() <= kCardMax) {
            if (IsDigit(data[j])) {
                digits += data[j++];
            } else if ((data[j] == ' ' || data[j] == '-') && j + 1 < data.size() &&
                       IsDigit(data[j + 1])) {
                ++j;
            } else {
                break;
            }
        }
        const bool ends = j >= data.size() || !IsDigit(data[j]);
        if (ends && digits.size() >= kCardMin && digits.size() <= kCardMax && LuhnValid(digits))
            return true;
        i = std::max(j, i + 1);
    }
    return false;
}

bool HasEmailAddress(std::string_view data) {
    for (size_t at = data.find('@'); at != std::string_view::npos; at = data.find('@', at + 1)) {
        if (at == 0 || !IsLocalChar(data[at - 1])) continue;
        // Domain: labels of letters, digits and '-', at least two, the last
        // of two letters or more.
        size_t j = at + 1;
        size_t labels = 0, label_len = 0, last_alpha = 0;
        bool ok = true;
        while (j < data.size()) {
            const char c = data[j];
            if (IsAlnum(c) || c == '-') {
                ++label_len;
                last_alpha = (IsAlnum(c) && !IsDigit(c)) ? last_alpha + 1 : 0;
                ++j;
            } else if (c == '.' && label_len > 0 && j + 1 < data.size() && IsAlnum(data[j + 1])) {
                ++labels;
                label_len = 0;
                last_alpha = 0;
                ++j;
            } else {
                break;
            }
        }
        if (label_len > 0) ++labels;
        ok = labels >= 2 && last_alpha >= 2 && last_alpha == label_len;
        if (ok) return true;
    }
    return false;
}

std::vector<KxsmPrivacyItem> PrivacyEngine::Scan(std::string_view data,
                                                  std::vector<size_t>* found_at) const {
    std::vector<KxsmPrivacyItem> items;
    std::string lowered;
    if (found_at != nullptr) found_at->clear();
    for (size_t index = 0; index < patterns_.size(); ++index) {
        const PrivacyPattern& p = patterns_[index];
        bool found = false;
        switch (p.kind) {
        case PrivacyKind::Text:
            if (lowered.empty()) lowered = KxPlatform::AsciiLowerCopy(data);
            found = lowered.find(KxPlatform::AsciiLowerCopy(p.text)) != std::string::npos;
            break;
        case PrivacyKind::Card:
            found = HasCardNumber(data);
            break;
        case PrivacyKind::Email:
            found = HasEmailAddress(data);
            break;
        }
        if (!found) continue;
        if (found_at != nullptr) found_at->push_back(index);
        KxsmPrivacyItem item{};
        item.result = p.block ? kPrivacyBlock : 0;
        item.value = p.value;
        std::u16string wide;
        KxPlatform::ToWide(KxPlatform::kCodePageUtf8, p.name.data(), p.name.size(), wide);
        // The name was checked to fit when the configuration was read.
        std::copy_n(wide.begin(), std::min<size_t>(wide.size(), KXSM_PRIVACY_NAME_CHARS - 1),
                    item.name);
        items.push_back(item);
    }
    return items;
}

}  // namespace KxEngines
