/* ABI of the trace library (KxQsrDbg): its five entry points, one optional
 * one, and the two debug configuration records.  Plain C, fixed-width,
 * little-endian. */
#ifndef KXSM_KXDBG_H
#define KXSM_KXDBG_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The 16-byte Windows SYSTEMTIME layout. */
typedef struct KxSystemTime {
    uint16_t year;
    uint16_t month;       /* 1..12 */
    uint16_t day_of_week; /* 0 = Sunday */
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t milliseconds;
} KxSystemTime;

#define KXDBG_CONFIG_SIZE  1096u
#define KXDBG_CONFIGW_SIZE 2156u

/* Narrow debug configuration record (what KxDbgGetDebugConfig fills). */
typedef struct KxDebugConfig {
    uint8_t session_kind;   /*    0: 1 service session, 0 interactive */
    uint8_t robust;         /*    1 */
    uint8_t debugger;       /*    2 */
    uint8_t enable;         /*    3 */
    KxSystemTime read_time; /*    4 */
    uint32_t log_process;   /*   20 */
    uint32_t log_unit_type; /*   24 */
    uint32_t unit_kind;     /*   28: always 0 */
    uint32_t level;         /*   32: level mask */
    char module_name[32];   /*   36 */
    char log_folder[260];   /*   68 */
    char log_prefix[256];   /*  328 */
    char log_file[256];     /*  584 */
    char log_extension[256];/*  840 */
} KxDebugConfig;

/* Wide record handed to KxDbgInitialize: bytes 0..35 as in the narrow one. */
typedef struct KxDebugConfigW {
    uint8_t session_kind;
    uint8_t robust;
    uint8_t debugger;
    uint8_t enable;
    KxSystemTime read_time;
    uint32_t log_process;
    uint32_t log_unit_type;
    uint32_t unit_kind;
    uint32_t level;
    char16_t module_name[32];    /*   36 */
    char16_t log_folder[260];    /*  100 */
    char16_t log_prefix[256];    /*  620 */
    char16_t log_file[256];      /* 1132 */
    char16_t log_extension[256]; /* 1644 */
} KxDebugConfigW;

typedef int32_t (*KxDbgInitializeFn)(void** handle, const KxDebugConfigW* config);
typedef int32_t (*KxDbgUninitializeFn)(void* handle);
typedef int32_t (*KxDbgTraceFn)(void* handle, const KxSystemTime* time, const char16_t* line);
typedef int32_t (*KxDbgGetDebugConfigFn)(void* handle, KxDebugConfig* config);
typedef int32_t (*KxDbgSetDebugConfigFn)(void* handle, const KxDebugConfig* config);
/* Optional: a number that changes whenever the settings change (odd while a
 * change is being made), so a caller copies them again only after a change.
 * A library without it is asked for the whole record on every call. */
typedef int32_t (*KxDbgGetConfigSequenceFn)(void* handle, uint32_t* sequence);

#ifdef __cplusplus
} /* extern "C" */
#define KXDBG_CHECK_OFFSET(type, field, off) \
    static_assert(offsetof(type, field) == (off), #type "." #field " offset")
#else
#define KXDBG_CHECK_OFFSET(type, field, off) \
    _Static_assert(offsetof(type, field) == (off), #type "." #field " offset")
#endif

#ifdef __cplusplus
static_assert(sizeof(KxSystemTime) == 16, "SYSTEMTIME size");
static_assert(sizeof(KxDebugConfig) == KXDBG_CONFIG_SIZE, "debug configuration size");
static_assert(sizeof(KxDebugConfigW) == KXDBG_CONFIGW_SIZE, "wide debug configuration size");
#endif
KXDBG_CHECK_OFFSET(KxSystemTime, milliseconds, 14);
KXDBG_CHECK_OFFSET(KxDebugConfig, enable, 3);
KXDBG_CHECK_OFFSET(KxDebugConfig, read_time, 4);
KXDBG_CHECK_OFFSET(KxDebugConfig, log_process, 20);
KXDBG_CHECK_OFFSET(KxDebugConfig, log_unit_type, 24);
KXDBG_CHECK_OFFSET(KxDebugConfig, unit_kind, 28);
KXDBG_CHECK_OFFSET(KxDebugConfig, level, 32);
KXDBG_CHECK_OFFSET(KxDebugConfig, module_name, 36);
KXDBG_CHECK_OFFSET(KxDebugConfig, log_folder, 68);
KXDBG_CHECK_OFFSET(KxDebugConfig, log_prefix, 328);
KXDBG_CHECK_OFFSET(KxDebugConfig, log_file, 584);
KXDBG_CHECK_OFFSET(KxDebugConfig, log_extension, 840);
KXDBG_CHECK_OFFSET(KxDebugConfigW, level, 32);
KXDBG_CHECK_OFFSET(KxDebugConfigW, module_name, 36);
KXDBG_CHECK_OFFSET(KxDebugConfigW, log_folder, 100);
KXDBG_CHECK_OFFSET(KxDebugConfigW, log_prefix, 620);
KXDBG_CHECK_OFFSET(KxDebugConfigW, log_file, 1132);
KXDBG_CHECK_OFFSET(KxDebugConfigW, log_extension, 1644);

#endif /* KXSM_KXDBG_H */
