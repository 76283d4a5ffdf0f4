/* Public ABI of the HTTP scan module: the five exports, the host service
 * table and every record that crosses the boundary.  Plain C, fixed-width
 * types, UTF-16 as char16_t; built for a 64-bit target only. */
#ifndef KXSM_KXSMHTTP_H
#define KXSM_KXSMHTTP_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define KXSM_EXPORT __declspec(dllexport)
#else
#define KXSM_EXPORT __attribute__((visibility("default")))
#endif

/* ---- identifiers and codes ------------------------------------------- */

#define KXSM_MODULE_ID   0x20000u /* the module's id in host calls */
#define KXSM_PROTOCOL_ID 3u       /* HTTP */

/* Statuses. */
#define KXSM_OK               0
#define KXSM_E_FAIL          (-1)
#define KXSM_E_INVALID_ARG   (-3)
#define KXSM_E_FILE_NOT_FOUND (-6)
#define KXSM_E_NO_MEMORY     (-7)
#define KXSM_E_FILE_IO       (-8)

/* Transaction results returned by KxsmScan. */
#define KXSM_RESULT_PASS     0
#define KXSM_RESULT_CLEANED  1
#define KXSM_RESULT_BLOCKED  2
#define KXSM_RESULT_RESET    102
#define KXSM_RESULT_FAILED   (-1)

/* Feature bits: context configuration and feature code of host calls. */
#define KXSM_FEATURE_VIRUS_SCAN   0x1u
#define KXSM_FEATURE_URL_FILTER   0x4u /* also HTTP content scan */
#define KXSM_FEATURE_PRIVACY      0x8u
#define KXSM_FEATURE_HOST_FILTER  0x80u
#define KXSM_FEATURE_FILE_EVENT   0x100u
#define KXSM_FEATURE_SAL          0x200u

/* KxsmFreeContext(KXSM_FREE_ALL_REUSABLE) destroys every pooled context. */
#define KXSM_FREE_ALL_REUSABLE 65521u

/* ---- context configuration record (KxsmCreateContext) ---------------- */

typedef struct KxsmContextConfig {
    uint32_t protocol_id; /* must be KXSM_PROTOCOL_ID */
    uint32_t features;    /* KXSM_FEATURE_* bits; others ignored */
    uint32_t reload;      /* non-zero: reload the common configuration */
} KxsmContextConfig;

/* ---- payload record (chain hanging from a content block) ------------- */

#define KXSM_PAYLOAD_REQUEST_LINE 1u
#define KXSM_PAYLOAD_STATUS_LINE  2u
#define KXSM_PAYLOAD_HEADER_LINE  3u
#define KXSM_PAYLOAD_BODY         4u

#define KXSM_STORAGE_MEMORY 1u
#define KXSM_STORAGE_FILE   2u

typedef struct KxsmPayload {
    struct KxsmPayload* next; /* null at the end of the chain */
    uint32_t type;            /* KXSM_PAYLOAD_* */
    uint32_t storage;         /* KXSM_STORAGE_* */
    void* data;               /* bytes, or NUL-terminated file path */
    uint32_t size;            /* memory: byte count; file: 0 */
    uint8_t reserved[4];
} KxsmPayload;

/* ---- content block (2440 bytes of host memory) ----------------------- */

#define KXSM_CONTENT_BLOCK_SIZE 2440u
#define KXSM_URL_CHARS          2085u
#define KXSM_USER_AGENT_CHARS   259u

#define KXSM_DIRECTION_REQUEST  1u
#define KXSM_DIRECTION_RESPONSE 2u

/* Content block flags. */
#define KXSM_CB_BODY_NOT_EXIST     0x1u
#define KXSM_CB_BODY_REQUIRED      0x2u
#define KXSM_CB_2ND_SCAN           0x4u
#define KXSM_CB_1ST_SCAN           0x8u
#define KXSM_CB_BLOCKS_REQUIRED    0x10u
#define KXSM_CB_IDENTIFY_TYPE      0x20u
#define KXSM_CB_RESET_MODE         0x40u
#define KXSM_CB_FILE_EVENT         0x80u
#define KXSM_CB_URLF_NOTIFY        0x100u
#define KXSM_CB_URL_ONLY           0x200u
#define KXSM_CB_URL_TRUNCATED      0x400u
#define KXSM_CB_URLF_NOTIFY_HOST   0x1000u
#define KXSM_CB_NO_2ND_SCAN        0x2000u
#define KXSM_CB_EVENT_SHARING      0x4000u
#define KXSM_CB_PRE_1ST_SCAN       0x8000u

#define KXSM_AF_INET  2u
#define KXSM_AF_INET6 23u

typedef struct KxsmContentBlock {
    KxsmPayload* payloads;                  /*    0 */
    uint32_t direction;                     /*    8 */
    uint32_t flags;                         /*   12 */
    char url[KXSM_URL_CHARS];               /*   16 */
    char user_agent[KXSM_USER_AGENT_CHARS]; /* 2101 */
    uint32_t address_family;                /* 2360 */
    uint8_t server_address[16];             /* 2364 */
    uint32_t pid;                           /* 2380 */
    uint32_t tid;                           /* 2384 */
    uint32_t method;                        /* 2388 */
    uint8_t body_sha1[20];                  /* 2392 */
    uint8_t reserved0[4];                   /* 2412 */
    uint64_t timestamp;                     /* 2416, a FILETIME */
    uint32_t ra_count;                      /* 2424 */
    uint8_t reserved1[4];                   /* 2428 */
    void* ra_list;                          /* 2432 */
} KxsmContentBlock;

/* ---- content block descriptor (KxsmScan; 56 bytes, host-owned) ------- */

#define KXSM_CONTENT_TYPE_A 3u
#define KXSM_CONTENT_TYPE_B 10u
#define KXSM_CONTENT_TYPE_C 15u
#define KXSM_RESOURCE_MEMORY 1u
#define KXSM_RESULT_COPY_SIZE 2084u

typedef struct KxsmDescriptor {
    uint32_t content_type;   /*  0: 3, 10 or 15 */
    uint32_t resource;       /*  4: must be KXSM_RESOURCE_MEMORY */
    uint32_t data_size;      /*  8: must be KXSM_CONTENT_BLOCK_SIZE */
    uint8_t reserved0[4];    /* 12 */
    KxsmContentBlock* block; /* 16: in and out */
    uint8_t reserved1[24];   /* 24 */
    void* result_copy;       /* 48: optional, KXSM_RESULT_COPY_SIZE bytes */
} KxsmDescriptor;

/* ---- common configuration record (section 0, 2196 bytes) ------------- */

#define KXSM_COMMON_CONFIG_SIZE 2196u
#define KXSM_EXCLUSION_EXTENSIONS 64u

typedef struct KxsmCommonConfig {
    char url_history_file[260];                     /*    0 */
    uint32_t url_history_limit;                     /*  260 */
    char exclusion_extensions[KXSM_EXCLUSION_EXTENSIONS][6]; /* 264 */
    char url_alert_definition[257];                 /*  648 */
    char url_credibility_definition[257];           /*  905 */
    char host_alert_page[257];                      /* 1162 */
    char host_error_page[257];                      /* 1419 */
    char privacy_alert_page[257];                   /* 1676 */
    char content_scan_alert_page[257];              /* 1933 */
    uint8_t reserved[6];                            /* 2190 */
} KxsmCommonConfig;

/* ---- feature configuration records (KxpxReadConfig / KxpxReadConfigEx) - */

/* Configuration classes of the read calls. */
#define KXSM_CONFIG_CLASS_MODULE 0u     /* sections of the module, feature records */
#define KXSM_CONFIG_CLASS_VIRUS  3u     /* web-mail virus record */
#define KXSM_CONFIG_CLASS_SWITCH 10003u /* feature switches */

/* Sections of the module (class 0, feature KXSM_MODULE_ID). */
#define KXSM_SECTION_COMMON          0u
#define KXSM_SECTION_WEB_MAIL        1u
#define KXSM_SECTION_CONTINUE_BROWSE 2u
#define KXSM_SECTION_FILE_EVENT      3u
#define KXSM_SECTION_ASYNC_RATING    5u
#define KXSM_SECTION_SAFE_SEARCH     6u

/* Sub-type of the SafeSearch switch (feature KXSM_MODULE_ID). */
#define KXSM_SWITCH_SAFE_SEARCH 6u

/* A switch: on when the first u32 is non-zero. */
typedef struct KxsmSwitchConfig {
    uint32_t on;
    uint8_t reserved[256];
} KxsmSwitchConfig;

typedef struct KxsmWebMailConfig {
    uint32_t reserved;            /* 0: not read */
    uint32_t size_limit_kb;       /* 4 */
    uint32_t change_size_limit_kb; /* 8 */
} KxsmWebMailConfig;

/* The module reads the first and the last value. */
typedef struct KxsmWebMailVirusConfig {
    uint32_t values[10];
} KxsmWebMailVirusConfig;

typedef struct KxsmContinueBrowseConfig {
    uint32_t enabled;          /*  0: on only when 1 */
    uint32_t token_lifetime;   /*  4: seconds */
    uint32_t security_mode;    /*  8: 0 or 1 */
    uint32_t challenge_digits; /* 12 */
    uint8_t reserved[16];      /* 16: not read */
} KxsmContinueBrowseConfig;

typedef struct KxsmFileEventConfig {
    uint32_t method_mask; /* 0 */
    uint32_t size_limit;  /* 4: bytes */
} KxsmFileEventConfig;

typedef struct KxsmAsyncRatingConfig {
    uint32_t enabled; /* 0: non-zero = on */
    uint32_t value;   /* 4 */
} KxsmAsyncRatingConfig;

typedef struct KxsmSafeSearchConfig {
    uint32_t google;  /*  0 */
    uint32_t bing;    /*  4 */
    uint32_t yahoo;   /*  8 */
    uint32_t youtube; /* 12 */
} KxsmSafeSearchConfig;

typedef struct KxsmFileScanConfig {
    uint32_t action_mode;          /*  0 */
    uint32_t size_limit_kb;        /*  4 */
    uint32_t change_size_limit_kb; /*  8 */
    char target_types[260];        /* 12: comma-separated, quotes allowed */
} KxsmFileScanConfig;

typedef struct KxsmContentScanConfig {
    uint32_t action_mode;          /* 0 */
    uint32_t change_size_limit_kb; /* 4 */
    uint32_t reserved;             /* 8: not read */
} KxsmContentScanConfig;

/* ---- engine call records --------------------------------------------- */

typedef struct KxsmEngineRequest {
    uint32_t scan_type;     /*  0 */
    uint32_t data_scan;     /*  4: 1 data scan, 0 virus file scan */
    uint64_t size;          /*  8 */
    const void* data;       /* 16: data, or NUL-terminated file path */
    uint64_t optional_size; /* 24 */
    const void* optional;   /* 32 */
    uint8_t zero[16];       /* 40 */
} KxsmEngineRequest;

typedef struct KxsmEngineOutput {
    uint64_t size;
    void* data;
} KxsmEngineOutput;

typedef struct KxsmShareResult {
    uint32_t task_handler_id;
    uint32_t action;
} KxsmShareResult;

/* ---- host service table: 31 slots, slot n at byte 8n ----------------- */

typedef void (*KxsmReportErrorFn)(uint32_t proto, uint32_t module, int32_t status);
typedef void (*KxsmGetTempFolderFn)(char* buf, uint32_t size);
typedef int32_t (*KxsmReadConfigFn)(uint32_t cls, uint32_t feature, uint32_t section,
                                    void* buf, uint32_t* size);
typedef int32_t (*KxsmWriteConfigFn)(uint32_t cls, uint32_t feature, uint32_t section,
                                     const void* buf, uint32_t size);
typedef int32_t (*KxsmReadConfigExFn)(uint32_t cls, uint32_t feature, uint32_t subtype,
                                      uint32_t zero, void* buf, uint32_t* size);
typedef void* (*KxsmAllocBlockFn)(uint32_t size);
typedef void (*KxsmFreeBlockFn)(void* block);
typedef int32_t (*KxsmNotifyFn)(uint32_t proto, uint32_t feature, const void* rec,
                                uint32_t size);
typedef int32_t (*KxsmNotifyExFn)(uint32_t proto, uint32_t feature, uint32_t subkind,
                                  const void* rec, uint32_t size);
typedef void (*KxsmPostEventFn)(uint32_t proto, uint32_t feature, uint32_t zero,
                                const void* rec, uint32_t size);
typedef int32_t (*KxsmWriteLogFn)(uint32_t proto, uint32_t feature, const char16_t* text,
                                  uint32_t extra);
typedef int32_t (*KxsmWriteLogExFn)(uint32_t proto, uint32_t one, uint32_t kind,
                                    const char16_t* text, uint32_t scan_type);
typedef void* (*KxsmCreateEngineContextFn)(uint32_t proto, uint32_t feature);
typedef void* (*KxsmCreateEngineContextExFn)(uint32_t proto, uint32_t feature, uint32_t sub);
typedef void (*KxsmFreeEngineContextFn)(void* engine);
typedef int32_t (*KxsmEngineScanFn)(void* engine, const KxsmEngineRequest* request,
                                    KxsmEngineOutput* output);
typedef void (*KxsmFreeEngineOutputFn)(void* engine, KxsmEngineOutput* output);
typedef uint8_t (*KxsmIsConfigChangedFn)(uint32_t proto, uint32_t feature);
typedef int32_t (*KxsmSharePreEventFn)(const void* header, KxsmShareResult* result,
                                       uint64_t* cookie);
typedef int32_t (*KxsmSharePostEventFn)(const void* record, uint64_t cookie);
typedef int32_t (*KxsmSendFeedbackFn)(const void* blob, uint32_t size, const char* schema_id);
typedef void (*KxsmGetFileSha1Fn)(const char16_t* path, uint8_t digest[20]);
typedef uint8_t (*KxsmGetProcessImagePathFn)(uint32_t pid, char16_t* buf, uint32_t chars);
typedef uint8_t (*KxsmCheckSha1SizeLimitFn)(uint64_t file_size, uint64_t* limit);
typedef int32_t (*KxsmIsFeedbackEnabledFn)(uint32_t kind);
typedef uint8_t (*KxsmIsFeedbackCacheEnabledFn)(uint32_t one);
typedef uint8_t (*KxsmIsFeedbackAllowedFn)(uint32_t one);
typedef void (*KxsmGetFeedbackCacheSettingsFn)(uint32_t* max_records, uint32_t* seconds);
typedef uint8_t (*KxsmQueryProcInfoFn)(uint32_t pid, char16_t* path /* 261 chars */,
                                       uint64_t* image_size, uint8_t sha1[20]);

#define KXSM_HOST_TABLE_SLOTS 31u
#define KXSM_PROCESS_PATH_CHARS 261u

typedef struct KxsmHostTable {
    KxsmReportErrorFn ReportError;                   /*  0 */
    KxsmGetTempFolderFn GetTempFolder;               /*  1 */
    KxsmReadConfigFn KxpxReadConfig;                 /*  2 */
    KxsmWriteConfigFn WriteConfig;                   /*  3 */
    KxsmReadConfigExFn KxpxReadConfigEx;             /*  4 */
    void* reserved5;                                 /*  5: never called */
    KxsmAllocBlockFn AllocBlock;                     /*  6 */
    KxsmFreeBlockFn FreeBlock;                       /*  7: null tolerated */
    KxsmNotifyFn notify;                             /*  8 */
    KxsmNotifyExFn notifyEx;                         /*  9 */
    KxsmPostEventFn PostEvent;                       /* 10 */
    KxsmWriteLogFn writelog;                         /* 11 */
    KxsmWriteLogExFn writelogEx;                     /* 12 */
    KxsmCreateEngineContextFn CreateEngineContext;   /* 13 */
    KxsmCreateEngineContextExFn CreateEngineContextEx; /* 14 */
    KxsmFreeEngineContextFn FreeEngineContext;       /* 15 */
    KxsmEngineScanFn EngineScan;                     /* 16 */
    KxsmFreeEngineOutputFn FreeEngineOutput;         /* 17 */
    KxsmIsConfigChangedFn IsConfigChanged;           /* 18 */
    KxsmSharePreEventFn SharePreEvent;               /* 19 */
    KxsmSharePostEventFn SharePostEvent;             /* 20 */
    KxsmSendFeedbackFn SendFeedback;                 /* 21 */
    KxsmGetFileSha1Fn GetFileSha1;                   /* 22: may be null */
    KxsmGetProcessImagePathFn GetProcessImagePath;   /* 23: may be null */
    KxsmCheckSha1SizeLimitFn CheckSha1SizeLimit;     /* 24 */
    KxsmIsFeedbackEnabledFn IsFeedbackEnabled;       /* 25 */
    void* reserved26;                                /* 26: never called */
    KxsmIsFeedbackCacheEnabledFn IsFeedbackCacheEnabled; /* 27 */
    KxsmIsFeedbackAllowedFn IsFeedbackAllowed;       /* 28 */
    KxsmGetFeedbackCacheSettingsFn GetFeedbackCacheSettings; /* 29 */
    KxsmQueryProcInfoFn queryProcInfo;               /* 30: may be null */
} KxsmHostTable;

/* ---- exports ---------------------------------------------------------- */

KXSM_EXPORT int32_t KxsmInit(const KxsmHostTable* table);
KXSM_EXPORT int32_t KxsmExit(void);
KXSM_EXPORT uint64_t KxsmCreateContext(const KxsmContextConfig* config);
KXSM_EXPORT void KxsmFreeContext(uint64_t handle);
KXSM_EXPORT int32_t KxsmScan(uint64_t handle, KxsmDescriptor* descriptor);

typedef int32_t (*KxsmInitFn)(const KxsmHostTable*);
typedef int32_t (*KxsmExitFn)(void);
typedef uint64_t (*KxsmCreateContextFn)(const KxsmContextConfig*);
typedef void (*KxsmFreeContextFn)(uint64_t);
typedef int32_t (*KxsmScanFn)(uint64_t, KxsmDescriptor*);

#ifdef __cplusplus
} /* extern "C" */

#define KXSM_CHECK_OFFSET(type, field, off) \
    static_assert(offsetof(type, field) == (off), #type "." #field " offset")
#else
#define KXSM_CHECK_OFFSET(type, field, off) \
    _Static_assert(offsetof(type, field) == (off), #type "." #field " offset")
#ifndef static_assert
#define static_assert _Static_assert
#endif
#endif

static_assert(sizeof(void*) == 8, "the boundary is defined for 64-bit pointers");
static_assert(sizeof(char16_t) == 2, "UTF-16 code units are 2 bytes");

static_assert(sizeof(KxsmContextConfig) == 12, "context configuration record size");
KXSM_CHECK_OFFSET(KxsmContextConfig, protocol_id, 0);
KXSM_CHECK_OFFSET(KxsmContextConfig, features, 4);
KXSM_CHECK_OFFSET(KxsmContextConfig, reload, 8);

static_assert(sizeof(KxsmPayload) == 32, "payload record size");
KXSM_CHECK_OFFSET(KxsmPayload, next, 0);
KXSM_CHECK_OFFSET(KxsmPayload, type, 8);
KXSM_CHECK_OFFSET(KxsmPayload, storage, 12);
KXSM_CHECK_OFFSET(KxsmPayload, data, 16);
KXSM_CHECK_OFFSET(KxsmPayload, size, 24);

static_assert(sizeof(KxsmContentBlock) == KXSM_CONTENT_BLOCK_SIZE, "content block size");
KXSM_CHECK_OFFSET(KxsmContentBlock, payloads, 0);
KXSM_CHECK_OFFSET(KxsmContentBlock, direction, 8);
KXSM_CHECK_OFFSET(KxsmContentBlock, flags, 12);
KXSM_CHECK_OFFSET(KxsmContentBlock, url, 16);
KXSM_CHECK_OFFSET(KxsmContentBlock, user_agent, 2101);
KXSM_CHECK_OFFSET(KxsmContentBlock, address_family, 2360);
KXSM_CHECK_OFFSET(KxsmContentBlock, server_address, 2364);
KXSM_CHECK_OFFSET(KxsmContentBlock, pid, 2380);
KXSM_CHECK_OFFSET(KxsmContentBlock, tid, 2384);
KXSM_CHECK_OFFSET(KxsmContentBlock, method, 2388);
KXSM_CHECK_OFFSET(KxsmContentBlock, body_sha1, 2392);
KXSM_CHECK_OFFSET(KxsmContentBlock, timestamp, 2416);
KXSM_CHECK_OFFSET(KxsmContentBlock, ra_count, 2424);
KXSM_CHECK_OFFSET(KxsmContentBlock, ra_list, 2432);

static_assert(sizeof(KxsmDescriptor) == 56, "content block descriptor size");
KXSM_CHECK_OFFSET(KxsmDescriptor, content_type, 0);
KXSM_CHECK_OFFSET(KxsmDescriptor, resource, 4);
KXSM_CHECK_OFFSET(KxsmDescriptor, data_size, 8);
KXSM_CHECK_OFFSET(KxsmDescriptor, block, 16);
KXSM_CHECK_OFFSET(KxsmDescriptor, result_copy, 48);

static_assert(sizeof(KxsmCommonConfig) == KXSM_COMMON_CONFIG_SIZE, "common configuration size");
KXSM_CHECK_OFFSET(KxsmCommonConfig, url_history_file, 0);
KXSM_CHECK_OFFSET(KxsmCommonConfig, url_history_limit, 260);
KXSM_CHECK_OFFSET(KxsmCommonConfig, exclusion_extensions, 264);
KXSM_CHECK_OFFSET(KxsmCommonConfig, url_alert_definition, 648);
KXSM_CHECK_OFFSET(KxsmCommonConfig, url_credibility_definition, 905);
KXSM_CHECK_OFFSET(KxsmCommonConfig, host_alert_page, 1162);
KXSM_CHECK_OFFSET(KxsmCommonConfig, host_error_page, 1419);
KXSM_CHECK_OFFSET(KxsmCommonConfig, privacy_alert_page, 1676);
KXSM_CHECK_OFFSET(KxsmCommonConfig, content_scan_alert_page, 1933);

static_assert(sizeof(KxsmSwitchConfig) == 260, "switch record size");
static_assert(sizeof(KxsmWebMailConfig) == 12, "web-mail section size");
static_assert(sizeof(KxsmWebMailVirusConfig) == 40, "web-mail virus record size");
static_assert(sizeof(KxsmContinueBrowseConfig) == 32, "continue-browse section size");
static_assert(sizeof(KxsmFileEventConfig) == 8, "file-event section size");
static_assert(sizeof(KxsmAsyncRatingConfig) == 8, "asynchronous rating section size");
static_assert(sizeof(KxsmSafeSearchConfig) == 16, "SafeSearch section size");
static_assert(sizeof(KxsmFileScanConfig) == 272, "file-scan record size");
KXSM_CHECK_OFFSET(KxsmFileScanConfig, target_types, 12);
static_assert(sizeof(KxsmContentScanConfig) == 12, "content-scan record size");
KXSM_CHECK_OFFSET(KxsmContentScanConfig, action_mode, 0);
KXSM_CHECK_OFFSET(KxsmContentScanConfig, change_size_limit_kb, 4);
KXSM_CHECK_OFFSET(KxsmContentScanConfig, reserved, 8);

static_assert(sizeof(KxsmEngineRequest) == 56, "engine request size");
KXSM_CHECK_OFFSET(KxsmEngineRequest, scan_type, 0);
KXSM_CHECK_OFFSET(KxsmEngineRequest, data_scan, 4);
KXSM_CHECK_OFFSET(KxsmEngineRequest, size, 8);
KXSM_CHECK_OFFSET(KxsmEngineRequest, data, 16);
KXSM_CHECK_OFFSET(KxsmEngineRequest, optional_size, 24);
KXSM_CHECK_OFFSET(KxsmEngineRequest, optional, 32);
KXSM_CHECK_OFFSET(KxsmEngineRequest, zero, 40);

static_assert(sizeof(KxsmEngineOutput) == 16, "engine output size");
KXSM_CHECK_OFFSET(KxsmEngineOutput, size, 0);
KXSM_CHECK_OFFSET(KxsmEngineOutput, data, 8);
static_assert(sizeof(KxsmShareResult) == 8, "share result size");

static_assert(sizeof(KxsmHostTable) == 8 * KXSM_HOST_TABLE_SLOTS, "host table: 31 slots");
KXSM_CHECK_OFFSET(KxsmHostTable, ReportError, 0);
KXSM_CHECK_OFFSET(KxsmHostTable, GetTempFolder, 8);
KXSM_CHECK_OFFSET(KxsmHostTable, KxpxReadConfig, 16);
KXSM_CHECK_OFFSET(KxsmHostTable, WriteConfig, 24);
KXSM_CHECK_OFFSET(KxsmHostTable, KxpxReadConfigEx, 32);
KXSM_CHECK_OFFSET(KxsmHostTable, reserved5, 40);
KXSM_CHECK_OFFSET(KxsmHostTable, AllocBlock, 48);
KXSM_CHECK_OFFSET(KxsmHostTable, FreeBlock, 56);
KXSM_CHECK_OFFSET(KxsmHostTable, notify, 64);
KXSM_CHECK_OFFSET(KxsmHostTable, notifyEx, 72);
KXSM_CHECK_OFFSET(KxsmHostTable, PostEvent, 80);
KXSM_CHECK_OFFSET(KxsmHostTable, writelog, 88);
KXSM_CHECK_OFFSET(KxsmHostTable, writelogEx, 96);
KXSM_CHECK_OFFSET(KxsmHostTable, CreateEngineContext, 104);
KXSM_CHECK_OFFSET(KxsmHostTable, CreateEngineContextEx, 112);
KXSM_CHECK_OFFSET(KxsmHostTable, FreeEngineContext, 120);
KXSM_CHECK_OFFSET(KxsmHostTable, EngineScan, 128);
KXSM_CHECK_OFFSET(KxsmHostTable, FreeEngineOutput, 136);
KXSM_CHECK_OFFSET(KxsmHostTable, IsConfigChanged, 144);
KXSM_CHECK_OFFSET(KxsmHostTable, SharePreEvent, 152);
KXSM_CHECK_OFFSET(KxsmHostTable, SharePostEvent, 160);
KXSM_CHECK_OFFSET(KxsmHostTable, SendFeedback, 168);
KXSM_CHECK_OFFSET(KxsmHostTable, GetFileSha1, 176);
KXSM_CHECK_OFFSET(KxsmHostTable, GetProcessImagePath, 184);
KXSM_CHECK_OFFSET(KxsmHostTable, CheckSha1SizeLimit, 192);
KXSM_CHECK_OFFSET(KxsmHostTable, IsFeedbackEnabled, 200);
KXSM_CHECK_OFFSET(KxsmHostTable, reserved26, 208);
KXSM_CHECK_OFFSET(KxsmHostTable, IsFeedbackCacheEnabled, 216);
KXSM_CHECK_OFFSET(KxsmHostTable, IsFeedbackAllowed, 224);
KXSM_CHECK_OFFSET(KxsmHostTable, GetFeedbackCacheSettings, 232);
KXSM_CHECK_OFFSET(KxsmHostTable, queryProcInfo, 240);

#endif /* KXSM_KXSMHTTP_H */
