#include "UrlHostForms.h"

#include <algorithm>
#include <climits>

#include "KxAscii.h"
#include "KxNumericHost.h"
#include "KxPlatform.h"

namespace KxUrl {

namespace {

// RFC 3492 parameters.
constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr uint32_t kInitialBias = 72, kInitialN = 0x80;
constexpr uint32_t kMaxInt = UINT32_MAX;

bool IsBasic(char32_t c) { return c < 0x80; }

char EncodeDigit(uint32_t d, bool upper) {
    // 0..25 are letters, 26..35 digits.
    if (d < 26) return static_cast<char>((upper ? 'A' : 'a') + d);
    return static_cast<char>('0' + (d - 26));
}

bool DecodeDigit(char c, uint32_t& d) {
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0') + 26;
    else if (c >= 'A' && c <= 'Z') d = static_cast<uint32_t>(c - 'A');
    else if (c >= 'a' && c <= 'z') d = static_cast<uint32_t>(c - 'a');
    else return false;
    return true;
}

uint32_t Adapt(uint32_t delta, uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

uint32_t Threshold(uint32_t k, uint32_t bias) {
    if (k <= bias) return kTMin;
    if (k >= bias + kTMax) return kTMax;
    return k - bias;
}

char ForceCase(char c, bool upper) {
    return upper ? KxPlatform::AsciiUpper(c) : KxPlatform::AsciiLower(c);
}

// UTF-16 to code points; lone surrogates fail.
bool ToCodePoints(const std::u16string& text, std::u32string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            out.push_back(0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        } else {
            out.push_back(c);
        }
    }
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ParseIpv4(std::string_view text, uint8_t out[4]) {
    int part = 0;
    size_t i = 0;
    while (part < 4) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
        unsigned value = 0;
        const size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            if (value > 255 || i - start >= 3) return false;
            ++i;
        }
        if (i - start > 1 && text[start] == '0') return false;  // no octal look-alikes
        out[part++] = static_cast<uint8_t>(value);
        if (part < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    return i == text.size();
}

bool IsUnreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}

std::string DottedQuad(uint32_t v4) {
    return std::to_string(v4 >> 24) + "." + std::to_string((v4 >> 16) & 0xFF) + "." +
           std::to_string((v4 >> 8) & 0xFF) + "." + std::to_string(v4 & 0xFF);
}

bool IsIpv4Mapped(const std::array<uint16_t, 8>& groups) {
    return std::all_of(groups.begin(), groups.begin() + 5, [](uint16_t g) { return g == 0; }) &&
           groups[5] == 0xFFFF;
}

uint32_t MappedIpv4(const std::array<uint16_t, 8>& groups) {
    return (uint32_t{groups[6]} << 16) | groups[7];
}

}  // namespace

bool PunycodeEncode(const std::u32string& input, const std::vector<bool>* case_flags,
                    std::string& output) {
    if (case_flags != nullptr && case_flags->size() != input.size()) return false;
    std::string out;
    for (size_t j = 0; j < input.size(); ++j) {
        if (IsBasic(input[j])) {
            const char c = static_cast<char>(input[j]);
            out.push_back(case_flags != nullptr ? ForceCase(c, (*case_flags)[j]) : c);
        }
    }
    const uint32_t basic = static_cast<uint32_t>(out.size());
    uint32_t handled = basic;
    if (basic > 0) out.push_back('-');
    if (input.size() >= kMaxInt) return false;

    uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
    const uint32_t length = static_cast<uint32_t>(input.size());
    while (handled < length) {
        // The smallest code point not yet handled.
        uint32_t m = kMaxInt;
        for (char32_t c : input) {
            if (c >= n && c < m) m = static_cast<uint32_t>(c);
        }
        if (m - n > (kMaxInt - delta) / (handled + 1)) return false;
        delta += (m - n) * (handled + 1);
        n = m;
        for (size_t j = 0; j < input.size(); ++j) {
            const uint32_t c = static_cast<uint32_t>(input[j]);
            if (c < n && ++delta == 0) return false;
            if (c == n) {
                uint32_t q = delta;
                for (uint32_t k = kBase;; k += kBase) {
                    const uint32_t t = Threshold(k, bias);
                    if (q < t) break;
                    out.push_back(EncodeDigit(t + (q - t) % (kBase - t), false));
                    q = (q - t) / (kBase - t);
                }
                out.push_back(EncodeDigit(q, case_flags != nullptr && (*case_flags)[j]));
                bias = Adapt(delta, handled + 1, handled == basic);
                delta = 0;
                ++handled;
            }
        }
        ++delta;
        ++n;
    }
    output = std::move(out);
    return true;
}

bool PunycodeDecode(std::string_view input, std::u32string& output, std::vector<bool>* case_flags) {
    std::u32string out;
    std::vector<bool> flags;
    // Everything before the last '-' is basic code points.
    const size_t dash = input.rfind('-');
    size_t in = 0;
    if (dash != std::string_view::npos) {
        for (size_t j = 0; j < dash; ++j) {
            const unsigned char c = static_cast<unsigned char>(input[j]);
            if (c >= 0x80) return false;
            out.push_back(c);
            flags.push_back(c >= 'A' && c <= 'Z');
        }
        in = dash + 1;
    }
    uint32_t n = kInitialN, i = 0, bias = kInitialBias;
    while (in < input.size()) {
        const uint32_t old_i = i;
        uint32_t w = 1;
        for (uint32_t k = kBase;; k += kBase) {
            if (in >= input.size()) return false;
            const char c = input[in++];
            uint32_t digit = 0;
            if (!DecodeDigit(c, digit)) return false;
            if (digit > (kMaxInt - i) / w) return false;
            i += digit * w;
            const uint32_t t = Threshold(k, bias);
            if (digit < t) {
                const size_t points = out.size() + 1;
                bias = Adapt(i - old_i, static_cast<uint32_t>(points), old_i == 0);
                if (i / points > kMaxInt - n) return false;
                n += i / static_cast<uint32_t>(points);
                i %= static_cast<uint32_t>(points);
                if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF) || IsBasic(n)) return false;
                out.insert(out.begin() + i, static_cast<char32_t>(n));
                // The case of the closing digit is the annotation.
                flags.insert(flags.begin() + i, c >= 'A' && c <= 'Z');
                ++i;
                break;
            }
            if (w > kMaxInt / (kBase - t)) return false;
            w *= kBase - t;
        }
    }
    output = std::move(out);
    if (case_flags != nullptr) *case_flags = std::move(flags);
    return true;
}

bool AsciiCompatibleUrl(std::string_view url, std::string& output) {
    size_t host_start = 0;
    const size_t scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos) host_start = scheme_end + 3;
    size_t host_end = url.find('/', host_start);
    if (host_end == std::string_view::npos) host_end = url.size();
    const std::string_view host = url.substr(host_start, host_end - host_start);
    if (std::none_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) > 127; })) {
        return false;
    }
    std::string out(url.substr(0, host_start));
    size_t at = 0;
    while (at <= host.size()) {
        size_t cut = host.find_first_of(".@:", at);
        if (cut == std::string_view::npos) cut = host.size();
        const std::string_view label = host.substr(at, cut - at);
        if (std::any_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) > 127; })) {
            std::u16string wide;
            std::u32string points;
            if (!KxPlatform::ToWide(KxPlatform::kCodePageAnsi, label.data(), label.size(), wide) ||
                !ToCodePoints(wide, points)) {
                return false;
            }
            std::vector<bool> flags(points.size());
            for (size_t j = 0; j < points.size(); ++j) flags[j] = points[j] >= U'A' && points[j] <= U'Z';
            std::string encoded;
            if (!PunycodeEncode(points, &flags, encoded)) return false;
            out += "xn--";
            out += encoded;
        } else {
            out += label;
        }
        if (cut < host.size()) out.push_back(host[cut]);
        at = cut + 1;
    }
    out += url.substr(host_end);
    output = std::move(out);
    return true;
}

bool ParseIpv6(std::string_view text, std::array<uint16_t, 8>& groups) {
    std::array<uint16_t, 8> head{}, tail{};
    int heads = 0, tails = 0;
    bool gap = false;
    size_t i = 0;
    if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
        gap = true;
        i = 2;
        if (i == text.size()) {
            groups = {};
            return true;
        }
    } else if (!text.empty() && text[0] == ':') {
        return false;
    }
    while (i < text.size()) {
        std::array<uint16_t, 8>& into = gap ? tail : head;
        int& count = gap ? tails : heads;
        // A dotted IPv4 tail takes the last two groups.
        const size_t next_colon = text.find(':', i);
        const std::string_view field = text.substr(i, next_colon == std::string_view::npos ? std::string_view::npos : next_colon - i);
        if (next_colon == std::string_view::npos && field.find('.') != std::string_view::npos) {
            uint8_t v4[4];
            if (!ParseIpv4(field, v4) || heads + tails + 2 > 8) return false;
            into[count++] = static_cast<uint16_t>((v4[0] << 8) | v4[1]);
            into[count++] = static_cast<uint16_t>((v4[2] << 8) | v4[3]);
            i = text.size();
            break;
        }
        if (field.empty() || field.size() > 4 || heads + tails >= 8) return false;
        unsigned value = 0;
        for (char c : field) {
            const int h = HexValue(c);
            if (h < 0) return false;
            value = value * 16 + static_cast<unsigned>(h);
        }
        into[count++] = static_cast<uint16_t>(value);
        if (next_colon == std::string_view::npos) {
            i = text.size();
            break;
        }
        i = next_colon + 1;
        if (i < text.size() && text[i] == ':') {
            if (gap) return false;  // a second "::"
            gap = true;
            ++i;
            if (i == text.size()) break;
        } else if (i == text.size()) {
            return false;  // ends in a single ':'
        }
    }
    const int total = heads + tails;
    if (gap ? total > 7 : total != 8) return false;
    groups = {};
    for (int k = 0; k < heads; ++k) groups[k] = head[k];
    for (int k = 0; k < tails; ++k) groups[8 - tails + k] = tail[k];
    return true;
}

std::string Ipv6FullText(const std::array<uint16_t, 8>& groups) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (int k = 0; k < 8; ++k) {
        if (k > 0) s.push_back(':');
        for (int shift = 12; shift >= 0; shift -= 4) s.push_back(kHex[(groups[k] >> shift) & 15]);
    }
    return s;
}

std::string Ipv6CanonicalText(const std::array<uint16_t, 8>& groups) {
    static const char kHex[] = "0123456789abcdef";
    auto group = [&](uint16_t g) {
        std::string s;
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int d = (g >> shift) & 15;
            if (d != 0 || started || shift == 0) {
                s.push_back(kHex[d]);
                started = true;
            }
        }
        return s;
    };
    // IPv4-mapped: ::ffff:a.b.c.d
    if (IsIpv4Mapped(groups)) return "::ffff:" + DottedQuad(MappedIpv4(groups));
    int best = -1, best_len = 0;
    for (int k = 0; k < 8;) {
        if (groups[k] != 0) {
            ++k;
            continue;
        }
        int end = k;
        while (end < 8 && groups[end] == 0) ++end;
        if (end - k > best_len) {
            best = k;
            best_len = end - k;
        }
        k = end;
    }
    if (best_len < 2) best = -1;
    std::string s;
    for (int k = 0; k < 8; ++k) {
        if (k == best) {
            s += "::";
            k += best_len - 1;
            continue;
        }
        if (!s.empty() && s.back() != ':') s.push_back(':');
        s += group(groups[k]);
    }
    return s;
}

std::string NormalizePercentEncoding(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const int high = text[i] == '%' && i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
        const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
        if (low < 0) {
            out.push_back(text[i]);
            continue;
        }
        const char decoded = static_cast<char>(high * 16 + low);
        if (IsUnreserved(decoded)) {
            out.push_back(decoded);
        } else {
            out.push_back('%');
            out.push_back(kHex[high]);
            out.push_back(kHex[low]);
        }
        i += 2;
    }
    return out;
}

bool ParseNumericIpv4(std::string_view text, uint32_t& address) {
    return KxPlatform::ParseNumericIpv4(text, address);
}

std::string CanonicalHost(std::string_view host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        std::string inner(host.substr(1, host.size() - 2));
        KxPlatform::AsciiLowerInPlace(inner);
        std::array<uint16_t, 8> groups{};
        if (!ParseIpv6(inner, groups)) return "[" + inner + "]";
        if (IsIpv4Mapped(groups)) return DottedQuad(MappedIpv4(groups));
        return "[" + Ipv6CanonicalText(groups) + "]";
    }
    std::string name = NormalizePercentEncoding(host);
    KxPlatform::AsciiLowerInPlace(name);
    // The root's dot: "example." is "example".
    if (name.size() > 1 && name.back() == '.') name.pop_back();
    uint32_t v4 = 0;
    return ParseNumericIpv4(name, v4) ? DottedQuad(v4) : name;
}

std::string CanonicalIpv6Host(std::string_view host) {
    std::array<uint16_t, 8> groups{};
    if (std::count(host.begin(), host.end(), ':') >= 2 && ParseIpv6(host, groups)) {
        return Ipv6FullText(groups);
    }
    return std::string(host);
}

}  // namespace KxUrl
