// printf-style formatting for the trace log, with the Windows C runtime's
// meaning of every conversion on every platform (long is 32-bit, %I64d,
// %Iu, %S is the other width's string, %p prints 16 upper-case digits).
//
// Arguments travel as a small tagged array instead of C varargs, and a
// literal format is checked against the argument types at compile time by
// BasicFormatString's consteval constructor. Formats known only at run time
// go through RuntimeFormat() and are checked while they are formatted.
//
// Kept free of heavy includes: KxTraceImpl.h pulls it into every file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace KxCommon::TraceFormat {

// ---- captured arguments ----------------------------------------------------

enum class ArgKind : uint8_t {
    None,
    Signed,        // integer, value sign-extended to 64 bits
    Unsigned,      // integer, value zero-extended to 64 bits
    Double,
    NarrowString,  // const char*
    WideString,    // const char16_t*
    Pointer,       // any other object pointer
    Null,          // nullptr: fits strings and %p
    Unsupported,
};

struct ArgInfo {
    ArgKind kind = ArgKind::None;
    uint8_t size = 0;  // bytes after integer promotion; 8 for pointers and doubles
};

struct Arg {
    ArgKind kind = ArgKind::None;
    uint8_t size = 0;
    union {
        uint64_t bits = 0;
        double real;
        const char* narrow;
        const char16_t* wide;
        const void* pointer;
    };
};

// How an argument of type T is seen by the format check. Integers smaller
// than int are promoted to int, as they would be through C varargs; bool
// and enumerations count as their promoted integer. wchar_t is rejected:
// it is 4 bytes on Linux and 2 on Windows, so it has no portable meaning.
template <class T>
constexpr ArgInfo InfoOf() {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        return {ArgKind::Signed, 4};
    } else if constexpr (std::is_same_v<U, wchar_t>) {
        return {ArgKind::Unsupported, 0};
    } else if constexpr (std::is_enum_v<U>) {
        return InfoOf<std::underlying_type_t<U>>();
    } else if constexpr (std::is_integral_v<U>) {
        if constexpr (sizeof(U) < sizeof(int)) {
            return {ArgKind::Signed, 4};
        } else {
            return {std::is_signed_v<U> ? ArgKind::Signed : ArgKind::Unsigned,
                    static_cast<uint8_t>(sizeof(U))};
        }
    } else if constexpr (std::is_floating_point_v<U>) {
        return {ArgKind::Double, 8};
    } else if constexpr (std::is_null_pointer_v<U>) {
        return {ArgKind::Null, 8};
    } else if constexpr (std::is_pointer_v<U>) {
        using P = std::remove_cv_t<std::remove_pointer_t<U>>;
        if constexpr (std::is_same_v<P, char>) {
            return {ArgKind::NarrowString, 8};
        } else if constexpr (std::is_same_v<P, char16_t>) {
            return {ArgKind::WideString, 8};
        } else if constexpr (std::is_same_v<P, wchar_t> || std::is_function_v<P>) {
            return {ArgKind::Unsupported, 0};
        } else {
            return {ArgKind::Pointer, 8};
        }
    } else {
        return {ArgKind::Unsupported, 0};
    }
}

template <class T>
Arg MakeArg(const T& value) noexcept {
    using U = std::decay_t<T>;  // a string literal is a const char*
    constexpr ArgInfo info = InfoOf<U>();
    static_assert(info.kind != ArgKind::Unsupported, "unsupported trace argument type");
    Arg a;
    a.kind = info.kind;
    a.size = info.size;
    if constexpr (std::is_enum_v<U>) {
        a.bits = MakeArg(static_cast<std::underlying_type_t<U>>(value)).bits;
    } else if constexpr (std::is_integral_v<U>) {
        if constexpr (std::is_signed_v<U> || sizeof(U) < sizeof(int)) {
            // Promoted values below int's size are non-negative for unsigned types.
            a.bits = static_cast<uint64_t>(static_cast<int64_t>(value));
        } else {
            a.bits = static_cast<uint64_t>(value);
        }
    } else if constexpr (std::is_floating_point_v<U>) {
        a.real = static_cast<double>(value);
    } else if constexpr (std::is_null_pointer_v<U>) {
        a.pointer = nullptr;
    } else if constexpr (info.kind == ArgKind::NarrowString) {
        a.narrow = value;
    } else if constexpr (info.kind == ArgKind::WideString) {
        a.wide = value;
    } else {
        a.pointer = const_cast<const void*>(static_cast<const volatile void*>(value));
    }
    return a;
}

// ---- format parsing (shared by the compile-time and run-time checks) ------

enum class Status : uint8_t {
    Ok,
    NullFormat,
    MissingConversion,   // '%' at the end of the format
    BadConversion,       // unknown conversion character
    PercentN,            // %n writes through a pointer: never allowed
    LengthNotAllowed,    // e.g. %Lx, %hs in a conversion that has no such length
    NumberTooLarge,      // width or precision beyond int
    TooFewArguments,
    TooManyArguments,
    NotAnInteger,
    IntegerSize,         // e.g. a 64-bit value for %ld
    NotAChar,
    NotAString,
    StringWidth,         // e.g. a char16_t* for %s in a narrow format
    NotAPointer,
    NotAFloat,
    StarNotInt,          // '*' width or precision needs an int
    UnsupportedArgument,
    OutOfMemory,         // run time only: a conversion could not get memory
};

enum class Length : uint8_t { None, hh, h, l, ll, I, I32, I64, z, t, j, L, w };

struct Directive {
    bool minus = false;
    bool plus = false;
    bool space = false;
    bool hash = false;
    bool zero = false;
    bool width_star = false;
    bool precision_star = false;
    int width = 0;
    int precision = -1;  // -1: none
    Length length = Length::None;
    char conv = 0;  // ASCII conversion character, '%' for "%%"
};

enum class Need : uint8_t { Literal, Integer, Char, String, Pointer, Double };

struct Requirement {
    Need need = Need::Literal;
    uint8_t size = 0;   // integers: bytes the promoted argument must have
    uint8_t bits = 0;   // integers: width of the printed value
    bool wide = false;  // chars and strings: UTF-16 source
};

// Parses the conversion that starts right after a '%' at fmt[i]; on success
// i is left on the character after the conversion.
template <class CharT>
constexpr Status ParseDirective(const CharT* fmt, size_t& i, Directive& s) {
    s = Directive{};
    if (fmt[i] == CharT('%')) {
        s.conv = '%';
        ++i;
        return Status::Ok;
    }
    for (;; ++i) {
        const CharT c = fmt[i];
        if (c == CharT('-')) s.minus = true;
        else if (c == CharT('+')) s.plus = true;
        else if (c == CharT(' ')) s.space = true;
        else if (c == CharT('#')) s.hash = true;
        else if (c == CharT('0')) s.zero = true;
        else break;
    }
    auto number = [&](int& out) -> bool {
        long long v = 0;
        while (fmt[i] >= CharT('0') && fmt[i] <= CharT('9')) {
            v = v * 10 + static_cast<long long>(fmt[i] - CharT('0'));
            if (v > 0x7FFFFFFF) return false;
            ++i;
        }
        out = static_cast<int>(v);
        return true;
    };
    if (fmt[i] == CharT('*')) {
        s.width_star = true;
        ++i;
    } else if (!number(s.width)) {
        return Status::NumberTooLarge;
    }
    if (fmt[i] == CharT('.')) {
        ++i;
        if (fmt[i] == CharT('*')) {
            s.precision_star = true;
            ++i;
        } else if (!number(s.precision)) {
            return Status::NumberTooLarge;
        }
    }
    switch (fmt[i]) {
        case CharT('h'):
            ++i;
            if (fmt[i] == CharT('h')) {
                ++i;
                s.length = Length::hh;
            } else {
                s.length = Length::h;
            }
            break;
        case CharT('l'):
            ++i;
            if (fmt[i] == CharT('l')) {
                ++i;
                s.length = Length::ll;
            } else {
                s.length = Length::l;
            }
            break;
        case CharT('I'):
            ++i;
            if (fmt[i] == CharT('6') && fmt[i + 1] == CharT('4')) {
                i += 2;
                s.length = Length::I64;
            } else if (fmt[i] == CharT('3') && fmt[i + 1] == CharT('2')) {
                i += 2;
                s.length = Length::I32;
            } else {
                s.length = Length::I;
            }
            break;
        case CharT('z'): ++i; s.length = Length::z; break;
        case CharT('t'): ++i; s.length = Length::t; break;
        case CharT('j'): ++i; s.length = Length::j; break;
        case CharT('L'): ++i; s.length = Length::L; break;
        case CharT('w'): ++i; s.length = Length::w; break;
        default: break;
    }
    const CharT c = fmt[i];
    if (c == CharT(0)) return Status::MissingConversion;
    constexpr char kConversions[] = "diouxXcCsSpfFeEgGaA";
    for (const char k : kConversions) {
        if (k != 0 && c == CharT(k)) {
            s.conv = k;
            ++i;
            return Status::Ok;
        }
    }
    return c == CharT('n') ? Status::PercentN : Status::BadConversion;
}

// What argument a parsed conversion takes. `wide_format` tells the width of
// the format itself (%s and %c follow it, %S and %C take the other width).
constexpr Status RequirementOf(const Directive& s, bool wide_format, Requirement& r) {
    r = Requirement{};
    switch (s.conv) {
        case '%':
            r.need = Need::Literal;
            return Status::Ok;
        case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
            r.need = Need::Integer;
            switch (s.length) {
                case Length::None: case Length::l: case Length::I32: r.size = 4; r.bits = 32; break;
                case Length::hh: r.size = 4; r.bits = 8; break;
                case Length::h: r.size = 4; r.bits = 16; break;
                case Length::ll: case Length::I: case Length::I64:
                case Length::z: case Length::t: case Length::j: r.size = 8; r.bits = 64; break;
                default: return Status::LengthNotAllowed;
            }
            return Status::Ok;
        case 'c': case 'C': case 's': case 'S':
            r.need = (s.conv == 'c' || s.conv == 'C') ? Need::Char : Need::String;
            switch (s.length) {
                case Length::None: r.wide = (s.conv == 'c' || s.conv == 's') ? wide_format : !wide_format; break;
                case Length::h: r.wide = false; break;
                case Length::l: case Length::w: r.wide = true; break;
                default: return Status::LengthNotAllowed;
            }
            if (r.need == Need::Char) r.size = 4;
            return Status::Ok;
        case 'p':
            r.need = Need::Pointer;
            return s.length == Length::None ? Status::Ok : Status::LengthNotAllowed;
        default:  // f F e E g G a A
            r.need = Need::Double;
            return (s.length == Length::None || s.length == Length::l || s.length == Length::L)
                       ? Status::Ok
                       : Status::LengthNotAllowed;
    }
}

constexpr Status StarFits(const ArgInfo& a) {
    if (a.kind == ArgKind::Unsupported) return Status::UnsupportedArgument;
    return ((a.kind == ArgKind::Signed || a.kind == ArgKind::Unsigned) && a.size == 4)
               ? Status::Ok
               : Status::StarNotInt;
}

constexpr Status Fits(const Requirement& r, const ArgInfo& a) {
    if (a.kind == ArgKind::Unsupported) return Status::UnsupportedArgument;
    const bool integer = a.kind == ArgKind::Signed || a.kind == ArgKind::Unsigned;
    switch (r.need) {
        case Need::Literal:
            return Status::Ok;
        case Need::Integer:
            if (!integer) return Status::NotAnInteger;
            return a.size == r.size ? Status::Ok : Status::IntegerSize;
        case Need::Char:
            if (!integer) return Status::NotAChar;
            return a.size == r.size ? Status::Ok : Status::IntegerSize;
        case Need::String:
            if (a.kind == ArgKind::Null) return Status::Ok;
            if (a.kind == ArgKind::NarrowString) return r.wide ? Status::StringWidth : Status::Ok;
            if (a.kind == ArgKind::WideString) return r.wide ? Status::Ok : Status::StringWidth;
            return Status::NotAString;
        case Need::Pointer:
            return (a.kind == ArgKind::Pointer || a.kind == ArgKind::Null ||
                    a.kind == ArgKind::NarrowString || a.kind == ArgKind::WideString)
                       ? Status::Ok
                       : Status::NotAPointer;
        case Need::Double:
            return a.kind == ArgKind::Double ? Status::Ok : Status::NotAFloat;
    }
    return Status::BadConversion;
}

// Checks a whole format against the argument types.
template <class CharT>
constexpr Status Check(const CharT* fmt, const ArgInfo* args, size_t count) {
    if (fmt == nullptr) return Status::NullFormat;
    const bool wide = sizeof(CharT) == 2;
    size_t used = 0;
    for (size_t i = 0; fmt[i] != CharT(0);) {
        if (fmt[i] != CharT('%')) {
            ++i;
            continue;
        }
        ++i;
        Directive s;
        Status st = ParseDirective(fmt, i, s);
        if (st != Status::Ok) return st;
        Requirement r;
        st = RequirementOf(s, wide, r);
        if (st != Status::Ok) return st;
        if (s.width_star) {
            if (used == count) return Status::TooFewArguments;
            if ((st = StarFits(args[used++])) != Status::Ok) return st;
        }
        if (s.precision_star) {
            if (used == count) return Status::TooFewArguments;
            if ((st = StarFits(args[used++])) != Status::Ok) return st;
        }
        if (r.need == Need::Literal) continue;
        if (used == count) return Status::TooFewArguments;
        if ((st = Fits(r, args[used++])) != Status::Ok) return st;
    }
    return used == count ? Status::Ok : Status::TooManyArguments;
}

// ---- compile-time checked format ------------------------------------------

namespace detail {
// Never defined: naming one of them in a constant evaluation is what turns a
// bad format into a compile error, and its name is the diagnostic.
void trace_format_error_null_format();
void trace_format_error_percent_at_end();
void trace_format_error_unknown_conversion();
void trace_format_error_percent_n_not_allowed();
void trace_format_error_length_not_allowed_for_conversion();
void trace_format_error_width_or_precision_too_large();
void trace_format_error_too_few_arguments();
void trace_format_error_too_many_arguments();
void trace_format_error_integer_conversion_needs_integer();
void trace_format_error_integer_size_does_not_match_conversion();
void trace_format_error_char_conversion_needs_integer();
void trace_format_error_string_conversion_needs_string();
void trace_format_error_string_width_does_not_match_conversion();
void trace_format_error_pointer_conversion_needs_pointer();
void trace_format_error_float_conversion_needs_floating_point();
void trace_format_error_star_needs_int();
void trace_format_error_unsupported_argument_type();

consteval void Fail(Status s) {
    switch (s) {
        case Status::Ok: break;
        case Status::NullFormat: trace_format_error_null_format(); break;
        case Status::MissingConversion: trace_format_error_percent_at_end(); break;
        case Status::BadConversion: trace_format_error_unknown_conversion(); break;
        case Status::PercentN: trace_format_error_percent_n_not_allowed(); break;
        case Status::LengthNotAllowed: trace_format_error_length_not_allowed_for_conversion(); break;
        case Status::NumberTooLarge: trace_format_error_width_or_precision_too_large(); break;
        case Status::TooFewArguments: trace_format_error_too_few_arguments(); break;
        case Status::TooManyArguments: trace_format_error_too_many_arguments(); break;
        case Status::NotAnInteger: trace_format_error_integer_conversion_needs_integer(); break;
        case Status::IntegerSize: trace_format_error_integer_size_does_not_match_conversion(); break;
        case Status::NotAChar: trace_format_error_char_conversion_needs_integer(); break;
        case Status::NotAString: trace_format_error_string_conversion_needs_string(); break;
        case Status::StringWidth: trace_format_error_string_width_does_not_match_conversion(); break;
        case Status::NotAPointer: trace_format_error_pointer_conversion_needs_pointer(); break;
        case Status::NotAFloat: trace_format_error_float_conversion_needs_floating_point(); break;
        case Status::StarNotInt: trace_format_error_star_needs_int(); break;
        case Status::UnsupportedArgument: trace_format_error_unsupported_argument_type(); break;
        case Status::OutOfMemory: break;
    }
}
}  // namespace detail

// A format not known at compile time; checked while it is formatted.
template <class CharT>
struct RuntimeFormatString {
    const CharT* str;
};

inline RuntimeFormatString<char> RuntimeFormat(const char* fmt) noexcept { return {fmt}; }
inline RuntimeFormatString<char16_t> RuntimeFormat(const char16_t* fmt) noexcept { return {fmt}; }

template <class CharT, class... Args>
class BasicFormatString {
public:
    consteval BasicFormatString(const CharT* fmt) : str_(fmt) {  // NOLINT: implicit by design
        constexpr ArgInfo infos[sizeof...(Args) + 1] = {InfoOf<Args>()..., ArgInfo{}};
        detail::Fail(Check(fmt, infos, sizeof...(Args)));
    }
    BasicFormatString(RuntimeFormatString<CharT> fmt) noexcept : str_(fmt.str) {}  // NOLINT

    const CharT* get() const noexcept { return str_; }

private:
    const CharT* str_;
};

// Parameter types for front ends: the arguments are deduced from the other
// parameters and decayed (a string literal argument counts as const char*).
template <class... Args>
using FormatString = BasicFormatString<char, std::decay_t<Args>...>;
template <class... Args>
using WFormatString = BasicFormatString<char16_t, std::decay_t<Args>...>;

// ---- run-time formatting ----------------------------------------------------

struct Result {
    Status status = Status::Ok;
    size_t length = 0;  // characters the whole output needs, without the NUL
};

// Formats into buf (capacity cap characters, NUL included) with vsnprintf
// truncation: at most cap-1 characters are stored and the text is always
// terminated when cap > 0. The format is checked against the argument kinds;
// on a mismatch the status tells why and the buffer content is unspecified.
Result FormatTo(char* buf, size_t cap, const char* fmt, const Arg* args, size_t count) noexcept;
Result FormatTo(char16_t* buf, size_t cap, const char16_t* fmt, const Arg* args, size_t count) noexcept;

// A trace message: formatted into a heap buffer of 256, then 1,024, then
// 4,096 characters, never more. A text that does not fit in 4,096 (NUL
// included) is empty; a null format gives "(debug log error) NULL
// _lpctszFormat" and a format that does not fit its arguments
// "(debug log error)".
template <class CharT>
class Message {
public:
    static constexpr size_t kSteps[] = {256, 1024, 4096};

    Message() noexcept = default;
    ~Message() { delete[] heap_; }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    // False when no buffer could be allocated; the text is then empty.
    bool Format(const CharT* fmt, const Arg* args, size_t count) noexcept;

    const CharT* text() const noexcept { return text_; }
    size_t length() const noexcept { return length_; }

private:
    static constexpr CharT kEmpty[1] = {};
    CharT* heap_ = nullptr;
    const CharT* text_ = kEmpty;
    size_t length_ = 0;
};

extern template class Message<char>;
extern template class Message<char16_t>;

}  // namespace KxCommon::TraceFormat
