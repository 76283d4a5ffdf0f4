// Formats that must not compile. Each KX_CASE is compiled on its own by
// expect_compile_error.cmake; case 0 must compile, so a broken include path
// or flag cannot pass the test by accident.
#include <cstdint>
#include <string>

#include "KxTrace.h"

void Probe(const char* s, const char16_t* w, int32_t i32, int64_t i64, uint64_t u64, long l, double d,
           void* p) {
#if KX_CASE == 0
    KXTRACE(1, "%s %S %ld %I64d %f %p %%", s, w, i32, i64, d, p);
    KXTRACEW(1, u"%s %S", w, s);
    KXTRACE(1, KxCommon::RuntimeFormat(s), l);
#elif KX_CASE == 1
    KXTRACE(1, "%ld", i64);  // 64-bit value for a 32-bit conversion
#elif KX_CASE == 2
    KXTRACE(1, "%u", u64);  // unsigned 64-bit value for a 32-bit conversion
#elif KX_CASE == 3
    KXTRACE(1, "%s", w);  // UTF-16 string for %s in a narrow format
#elif KX_CASE == 4
    KXTRACEW(1, u"%s", s);  // narrow string for %s in a wide format
#elif KX_CASE == 5
    KXTRACE(1, "%d %d", i32);
#elif KX_CASE == 6
    KXTRACE(1, "%d", i32, i32);
#elif KX_CASE == 7
    KXTRACE(1, "%d", d);
#elif KX_CASE == 8
    KXTRACE(1, "%s", i32);
#elif KX_CASE == 9
    KXTRACE(1, "%n", p);
#elif KX_CASE == 10
    KXTRACE(1, "%s", std::string(s));
#elif KX_CASE == 11
    KXTRACE(1, s);  // a format not known at compile time needs RuntimeFormat
#endif
    (void)s, (void)w, (void)i32, (void)i64, (void)u64, (void)l, (void)d, (void)p;
}
