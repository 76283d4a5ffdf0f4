#include "KxTraceFormat.h"

#include <climits>
#include <cstdio>
#include <new>
#include <string>

#include "KxPlatform.h"

namespace KxCommon::TraceFormat {
namespace {

// Bounded output with vsnprintf semantics: counts everything, stores what
// fits in front of the terminating NUL.
template <class CharT>
class Sink {
public:
    Sink(CharT* buf, size_t cap) : buf_(buf), cap_(cap) {}

    size_t length() const { return len_; }
    size_t Room() const { return (cap_ > 0 && len_ + 1 < cap_) ? cap_ - 1 - len_ : 0; }

    void Put(CharT c) {
        if (Room() > 0) buf_[len_] = c;
        ++len_;
    }
    void Fill(CharT c, size_t n) {
        const size_t k = n < Room() ? n : Room();
        for (size_t i = 0; i < k; ++i) buf_[len_ + i] = c;
        len_ += n;
    }
    template <class SrcT>
    void Write(const SrcT* s, size_t n) {
        const size_t k = n < Room() ? n : Room();
        for (size_t i = 0; i < k; ++i) buf_[len_ + i] = static_cast<CharT>(s[i]);
        len_ += n;
    }
    // Counts characters that no longer fit (the buffer is full already).
    void Advance(size_t n) { len_ += n; }
    void Terminate() {
        if (cap_ > 0) buf_[len_ < cap_ ? len_ : cap_ - 1] = CharT(0);
    }

private:
    CharT* buf_;
    size_t cap_;
    size_t len_ = 0;
};

template <class CharT>
size_t StrLen(const CharT* s, size_t max = SIZE_MAX) {
    size_t n = 0;
    while (n < max && s[n] != CharT(0)) ++n;
    return n;
}

// Bytes of a UTF-8 text that make at most `units` UTF-16 units plus one more
// character (the caller cuts after converting), never reading past its NUL.
size_t NarrowPrefixFor(const char* s, size_t units) {
    size_t i = 0;
    size_t made = 0;
    while (s[i] != 0 && made <= units) {
        const auto b = static_cast<unsigned char>(s[i]);
        const size_t len = b < 0x80 ? 1 : (b >= 0xF0 && b <= 0xF4) ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 1;
        size_t j = 1;
        while (j < len && s[i + j] != 0) ++j;
        i += j;
        made += len == 4 ? 2 : 1;
    }
    return i;
}

template <class CharT>
void PadBefore(Sink<CharT>& out, const Directive& s, size_t body, bool zero_allowed) {
    if (s.minus || static_cast<size_t>(s.width) <= body) return;
    out.Fill((zero_allowed && s.zero) ? CharT('0') : CharT(' '), static_cast<size_t>(s.width) - body);
}

template <class CharT>
void PadAfter(Sink<CharT>& out, const Directive& s, size_t body) {
    if (s.minus && static_cast<size_t>(s.width) > body) out.Fill(CharT(' '), static_cast<size_t>(s.width) - body);
}

template <class CharT, class SrcT>
void EmitText(Sink<CharT>& out, const Directive& s, const SrcT* text, size_t n) {
    PadBefore(out, s, n, true);
    out.Write(text, n);
    PadAfter(out, s, n);
}

template <class CharT>
void EmitInteger(Sink<CharT>& out, const Directive& s, unsigned bits, uint64_t value) {
    const bool is_signed = s.conv == 'd' || s.conv == 'i';
    const unsigned shift = 64 - bits;
    uint64_t magnitude = (value << shift) >> shift;
    bool negative = false;
    if (is_signed) {
        const int64_t v = static_cast<int64_t>(value << shift) >> shift;
        negative = v < 0;
        magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    }
    const unsigned base = (s.conv == 'x' || s.conv == 'X') ? 16 : s.conv == 'o' ? 8 : 10;
    const char* digit_set = s.conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[24];
    size_t n = 0;
    for (uint64_t v = magnitude; v != 0; v /= base) digits[n++] = digit_set[v % base];
    const size_t precision = s.precision < 0 ? 1 : static_cast<size_t>(s.precision);
    size_t zeros = precision > n ? precision - n : 0;
    if (s.hash && base == 8 && zeros == 0 && (n == 0 || digits[n - 1] != '0')) zeros = 1;

    char prefix[2];
    size_t prefix_len = 0;
    if (is_signed) {
        if (negative) prefix[prefix_len++] = '-';
        else if (s.plus) prefix[prefix_len++] = '+';
        else if (s.space) prefix[prefix_len++] = ' ';
    } else if (s.hash && base == 16 && magnitude != 0) {
        prefix[prefix_len++] = '0';
        prefix[prefix_len++] = s.conv;
    }
    size_t body = prefix_len + zeros + n;
    if (s.zero && !s.minus && s.precision < 0 && static_cast<size_t>(s.width) > body) {
        zeros += static_cast<size_t>(s.width) - body;
        body = static_cast<size_t>(s.width);
    }
    PadBefore(out, s, body, false);
    for (size_t i = 0; i < prefix_len; ++i) out.Put(static_cast<CharT>(prefix[i]));
    out.Fill(CharT('0'), zeros);
    for (size_t i = n; i > 0; --i) out.Put(static_cast<CharT>(digits[i - 1]));
    PadAfter(out, s, body);
}

void AppendNumber(char* pattern, size_t& k, int v) {
    char tmp[12];
    size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) pattern[k++] = tmp[--n];
}

int FormatDouble(char* buf, size_t size, const char* pattern, double d) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    // The pattern is built from a validated conversion and takes one double.
    return std::snprintf(buf, size, pattern, d);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

template <class CharT>
Status EmitDouble(Sink<CharT>& out, const Directive& s, double d) {
    char pattern[40];
    size_t k = 0;
    pattern[k++] = '%';
    if (s.minus) pattern[k++] = '-';
    if (s.plus) pattern[k++] = '+';
    if (s.space) pattern[k++] = ' ';
    if (s.hash) pattern[k++] = '#';
    if (s.zero) pattern[k++] = '0';
    if (s.width > 0) AppendNumber(pattern, k, s.width);
    if (s.precision >= 0) {
        pattern[k++] = '.';
        AppendNumber(pattern, k, s.precision);
    }
    pattern[k++] = s.conv;
    pattern[k] = 0;

    char small[128];
    const int n = FormatDouble(small, sizeof small, pattern, d);
    if (n < 0) return Status::BadConversion;
    const auto need = static_cast<size_t>(n);
    if (need < sizeof small) {
        out.Write(small, need);
        return Status::Ok;
    }
    const size_t keep = need < out.Room() ? need : out.Room();
    if (keep > 0) {
        std::string big(keep + 1, '\0');
        FormatDouble(big.data(), big.size(), pattern, d);
        out.Write(big.data(), keep);
    }
    out.Advance(need - keep);
    return Status::Ok;
}

template <class CharT>
void EmitNull(Sink<CharT>& out, const Directive& s) {
    static constexpr char kNull[] = "(null)";
    size_t n = sizeof kNull - 1;
    if (s.precision >= 0 && static_cast<size_t>(s.precision) < n) n = static_cast<size_t>(s.precision);
    EmitText(out, s, kNull, n);
}

void EmitString(Sink<char>& out, const Directive& s, const Requirement& r, const Arg& a) {
    if (a.kind == ArgKind::Null || (r.wide ? a.wide == nullptr : a.narrow == nullptr)) return EmitNull(out, s);
    const size_t limit = s.precision >= 0 ? static_cast<size_t>(s.precision) : SIZE_MAX;
    if (!r.wide) return EmitText(out, s, a.narrow, StrLen(a.narrow, limit));
    const size_t units = StrLen(a.wide, limit);
    std::string text;
    KxPlatform::FromWide(KxPlatform::kCodePageAnsi, a.wide, units, text);
    if (text.size() > limit) {
        // Whole characters only, as the runtime converts them one by one;
        // byte patterns cannot tell where a character of the code page ends.
        text.clear();
        std::string one;
        for (size_t i = 0; i < units;) {
            const bool pair = i + 1 < units && a.wide[i] >= 0xD800 && a.wide[i] <= 0xDBFF &&
                              a.wide[i + 1] >= 0xDC00 && a.wide[i + 1] <= 0xDFFF;
            const size_t step = pair ? 2 : 1;
            KxPlatform::FromWide(KxPlatform::kCodePageAnsi, a.wide + i, step, one);
            if (text.size() + one.size() > limit) break;
            text += one;
            i += step;
        }
    }
    EmitText(out, s, text.data(), text.size());
}

void EmitString(Sink<char16_t>& out, const Directive& s, const Requirement& r, const Arg& a) {
    if (a.kind == ArgKind::Null || (r.wide ? a.wide == nullptr : a.narrow == nullptr)) return EmitNull(out, s);
    const size_t limit = s.precision >= 0 ? static_cast<size_t>(s.precision) : SIZE_MAX;
    if (r.wide) return EmitText(out, s, a.wide, StrLen(a.wide, limit));
    const size_t bytes = s.precision >= 0 ? NarrowPrefixFor(a.narrow, limit) : StrLen(a.narrow);
    std::u16string text;
    KxPlatform::ToWide(KxPlatform::kCodePageAnsi, a.narrow, bytes, text);
    size_t n = text.size();
    if (n > limit) {
        n = limit;
        if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF && text[n] >= 0xDC00 && text[n] <= 0xDFFF) --n;
    }
    EmitText(out, s, text.data(), n);
}

void EmitChar(Sink<char>& out, const Directive& s, const Requirement& r, uint64_t bits) {
    if (!r.wide) {
        const char c = static_cast<char>(static_cast<unsigned char>(bits));
        return EmitText(out, s, &c, 1);
    }
    const auto u = static_cast<char16_t>(bits);
    std::string text;
    KxPlatform::FromWide(KxPlatform::kCodePageAnsi, &u, 1, text);
    EmitText(out, s, text.data(), text.size());
}

void EmitChar(Sink<char16_t>& out, const Directive& s, const Requirement& r, uint64_t bits) {
    if (r.wide) {
        const auto u = static_cast<char16_t>(bits);
        return EmitText(out, s, &u, 1);
    }
    const char c = static_cast<char>(static_cast<unsigned char>(bits));
    std::u16string text;
    KxPlatform::ToWide(KxPlatform::kCodePageAnsi, &c, 1, text);
    EmitText(out, s, text.data(), text.size());
}

int32_t StarValue(const Arg& a) { return static_cast<int32_t>(static_cast<uint32_t>(a.bits)); }

template <class CharT>
Status Format(Sink<CharT>& out, const CharT* fmt, const Arg* args, size_t count) {
    if (fmt == nullptr) return Status::NullFormat;
    const bool wide = sizeof(CharT) == 2;
    size_t used = 0;
    for (size_t i = 0; fmt[i] != CharT(0);) {
        if (fmt[i] != CharT('%')) {
            size_t j = i;
            while (fmt[j] != CharT(0) && fmt[j] != CharT('%')) ++j;
            out.Write(fmt + i, j - i);
            i = j;
            continue;
        }
        ++i;
        Directive s;
        Status st = ParseDirective(fmt, i, s);
        if (st != Status::Ok) return st;
        Requirement r;
        if ((st = RequirementOf(s, wide, r)) != Status::Ok) return st;
        if (s.width_star) {
            if (used == count) return Status::TooFewArguments;
            const Arg& a = args[used++];
            if ((st = StarFits({a.kind, a.size})) != Status::Ok) return st;
            const long long w = StarValue(a);
            if (w < 0) s.minus = true;
            const long long abs_w = w < 0 ? -w : w;
            s.width = abs_w > INT_MAX ? INT_MAX : static_cast<int>(abs_w);
        }
        if (s.precision_star) {
            if (used == count) return Status::TooFewArguments;
            const Arg& a = args[used++];
            if ((st = StarFits({a.kind, a.size})) != Status::Ok) return st;
            const int32_t p = StarValue(a);
            s.precision = p < 0 ? -1 : p;
        }
        if (r.need == Need::Literal) {
            out.Put(CharT('%'));
            continue;
        }
        if (used == count) return Status::TooFewArguments;
        const Arg& a = args[used++];
        if ((st = Fits(r, {a.kind, a.size})) != Status::Ok) return st;
        switch (r.need) {
            case Need::Integer:
                EmitInteger(out, s, r.bits, a.bits);
                break;
            case Need::Char:
                EmitChar(out, s, r, a.bits);
                break;
            case Need::String:
                EmitString(out, s, r, a);
                break;
            case Need::Pointer: {
                // 16 upper-case digits, zero-padded, no prefix.
                Directive p;
                p.minus = s.minus;
                p.width = s.width;
                p.precision = 16;
                p.conv = 'X';
                const void* pointer = a.kind == ArgKind::NarrowString ? static_cast<const void*>(a.narrow)
                                      : a.kind == ArgKind::WideString ? static_cast<const void*>(a.wide)
                                                                      : a.pointer;
                EmitInteger(out, p, 64, reinterpret_cast<uintptr_t>(pointer));
                break;
            }
            case Need::Double:
                if ((st = EmitDouble(out, s, a.real)) != Status::Ok) return st;
                break;
            case Need::Literal:
                break;
        }
    }
    return used == count ? Status::Ok : Status::TooManyArguments;
}

template <class CharT>
Result FormatToImpl(CharT* buf, size_t cap, const CharT* fmt, const Arg* args, size_t count) noexcept {
    Sink<CharT> out(buf, cap);
    Status st;
    try {
        st = Format(out, fmt, args, count);
    } catch (...) {  // only allocation in text conversions can throw
        st = Status::OutOfMemory;
    }
    out.Terminate();
    return {st, out.length()};
}

template <class CharT>
struct Texts;
template <>
struct Texts<char> {
    static constexpr const char* kError = "(debug log error)";
    static constexpr const char* kNullFormat = "(debug log error) NULL _lpctszFormat";
};
template <>
struct Texts<char16_t> {
    static constexpr const char16_t* kError = u"(debug log error)";
    static constexpr const char16_t* kNullFormat = u"(debug log error) NULL _lpctszFormat";
};

}  // namespace

Result FormatTo(char* buf, size_t cap, const char* fmt, const Arg* args, size_t count) noexcept {
    return FormatToImpl(buf, cap, fmt, args, count);
}

Result FormatTo(char16_t* buf, size_t cap, const char16_t* fmt, const Arg* args, size_t count) noexcept {
    return FormatToImpl(buf, cap, fmt, args, count);
}

template <class CharT>
bool Message<CharT>::Format(const CharT* fmt, const Arg* args, size_t count) noexcept {
    delete[] heap_;
    heap_ = nullptr;
    text_ = kEmpty;
    length_ = 0;
    if (fmt == nullptr) {
        text_ = Texts<CharT>::kNullFormat;
        length_ = StrLen(text_);
        return true;
    }
    constexpr size_t kCount = sizeof kSteps / sizeof kSteps[0];
    for (size_t step = 0; step < kCount; ++step) {
        const size_t size = kSteps[step];
        CharT* buf = new (std::nothrow) CharT[size];
        if (buf == nullptr) return false;
        const Result r = FormatTo(buf, size, fmt, args, count);
        if (r.status == Status::Ok && r.length < size) {
            heap_ = buf;
            text_ = buf;
            length_ = r.length;
            return true;
        }
        delete[] buf;
        if (r.status == Status::OutOfMemory) return false;
        if (r.status != Status::Ok) {
            text_ = Texts<CharT>::kError;
            length_ = StrLen(text_);
            return true;
        }
        // Skip the sizes that cannot hold it either.
        while (step + 1 < kCount && r.length >= kSteps[step + 1]) ++step;
    }
    return true;  // too long for the largest buffer: empty text
}

template class Message<char>;
template class Message<char16_t>;

}  // namespace KxCommon::TraceFormat
