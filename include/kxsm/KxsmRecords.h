/* Detection records exchanged with the host: the engine verdicts the
 * record builders read, the notification records handed to notify and
 * notifyEx, the URL-filter result copy and the detection details blocks
 * the event record points at.  Fixed layouts, 64-bit target. */
#ifndef KXSM_KXSMRECORDS_H
#define KXSM_KXSMRECORDS_H

#include "kxsm/KxsmHttp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Text sizes in characters (UTF-16) or bytes (narrow), terminator included. */
#define KXSM_RECORD_URL_CHARS      513u  /* shortened URL: 512 and NUL */
#define KXSM_VIRUS_NAME_CHARS      128u
#define KXSM_PRIVACY_NAME_CHARS    36u
#define KXSM_RECORD_HOST_CHARS     257u
#define KXSM_RECORD_IP_CHARS       49u
#define KXSM_CATEGORY_CODE_CHARS   3u
#define KXSM_CATEGORY_NAME_CHARS   128u
#define KXSM_REAL_IP_BYTES         257u

/* Notification sub-kinds of notifyEx. */
#define KXSM_NOTIFY_FILE_VIRUS       1u
#define KXSM_NOTIFY_URL_FILTER       3u
#define KXSM_NOTIFY_CONTENT_SCAN     4u
#define KXSM_NOTIFY_URL_FILTER_ONLY  5u

/* Detection details verdict of a blocking host-filter, URL-filter or
 * content-scan verdict. */
#define KXSM_DETAILS_BLOCKED 3u

/* ---- engine inputs ----------------------------------------------------- */

/* Content-scan engine requests, all data scans on the URL-filter engine
 * context: a start (KXSM_SCAN_CONTENT with a KxsmContentScanStart), the
 * parts of the transaction added in turn, then the rating
 * (KXSM_SCAN_CONTENT with no data). */
#define KXSM_SCAN_CONTENT                 4u
#define KXSM_SCAN_CONTENT_REQUEST_HEADER  11u
#define KXSM_SCAN_CONTENT_RESPONSE_HEADER 13u
#define KXSM_SCAN_CONTENT_RESPONSE_BODY   14u
/* An add the engine refuses because its content buffer is full. */
#define KXSM_CONTENT_BUFFER_FULL          (-2)

typedef struct KxsmContentScanStart {
    uint32_t new_buffer; /* 0: 1, start a new content buffer */
} KxsmContentScanStart;

/* URL-filter engine input (2352 bytes, zero-filled). */
#define KXSM_URLF_INPUT_URL_BYTES        2084u /* 2083 characters and NUL */
#define KXSM_URLF_INPUT_USER_AGENT_BYTES 260u  /* at most 256 bytes copied */
typedef struct KxsmUrlFilterInput {
    char url[KXSM_URLF_INPUT_URL_BYTES];               /*    0 */
    char user_agent[KXSM_URLF_INPUT_USER_AGENT_BYTES]; /* 2084 */
    uint32_t post;                                     /* 2344: 1 for POST */
    uint8_t reserved[4];                               /* 2348 */
} KxsmUrlFilterInput;

/* Host-filter engine input (2104 bytes, zero-filled). */
typedef struct KxsmHostFilterInput {
    char url[KXSM_URLF_INPUT_URL_BYTES]; /*    0: request URL */
    uint32_t address_family;             /* 2084: the block's server address */
    uint8_t address[16];                 /* 2088 */
} KxsmHostFilterInput;

/* ---- engine verdicts --------------------------------------------------- */

typedef struct KxsmHostFilterVerdict {
    uint32_t result;          /*   0: 1 block */
    char dest_ip[52];         /*   4 */
    uint32_t error;           /*  56: non-zero selects the error page */
    uint8_t reserved0[65];    /*  60 */
    uint8_t log_only;         /* 125 */
    uint8_t reserved1[2];     /* 126 */
} KxsmHostFilterVerdict;

typedef struct KxsmUrlFilterVerdict {
    uint32_t result;                   /*   0: 0 pass, 1 block, 2 not cached */
    uint32_t category;                 /*   4 */
    char group_code[3];                /*   8 */
    char group_name[128];              /*  11 */
    char category_code[3];             /* 139 */
    char category_name[128];           /* 142 */
    uint32_t credibility;              /* 272 */
    char credibility_text[128];        /* 276 */
    uint32_t score;                    /* 404 */
    char real_ip[KXSM_REAL_IP_BYTES];  /* 408 */
    uint32_t block_kind;               /* 668 */
    uint32_t log_value;                /* 672 */
    char log_code_a[3];                /* 676 */
    char log_code_b[3];                /* 679 */
    uint32_t score_threshold;          /* 684 */
    uint32_t continue_browse;          /* 688 */
    char engine_version[36];           /* 692: to the end */
} KxsmUrlFilterVerdict;

typedef struct KxsmPrivacyVerdict {
    uint32_t result;     /* 0 found, may pass; 101 must be blocked */
    uint32_t item_count; /* followed by item_count items */
} KxsmPrivacyVerdict;

typedef struct KxsmPrivacyItem {
    uint32_t result;                          /*  0: 0 passed, 101 block */
    char16_t name[KXSM_PRIVACY_NAME_CHARS];   /*  4 */
    uint32_t value;                           /* 76 */
} KxsmPrivacyItem;

typedef struct KxsmContentScanVerdict {
    uint32_t result;      /* 0: 0 clean, 1 block, other non-zero suspicious */
    uint32_t score;       /* 4 */
    uint32_t threat_type; /* 8 */
} KxsmContentScanVerdict;

/* Optional data of a virus engine request (16 bytes): three action words,
 * each KXSM_VIRUS_ACTION_RESET when the transaction is in reset mode. */
#define KXSM_VIRUS_ACTION_RESET 301u
typedef struct KxsmVirusOptionalData {
    uint32_t zero;           /* 0 */
    uint8_t reserved[4];     /* 4 */
    const uint32_t* actions; /* 8: three words */
} KxsmVirusOptionalData;

typedef struct KxsmVirusItem {
    uint32_t scan_type;                        /*   0: 0 virus, 1 spyware */
    uint32_t first_action;                     /*   4 */
    uint32_t first_result;                     /*   8 */
    uint32_t second_action;                    /*  12 */
    uint32_t second_result;                    /*  16 */
    char file_name[260];                       /*  20 */
    char archive_name[260];                    /* 280 */
    char16_t virus_name[KXSM_VIRUS_NAME_CHARS]; /* 540 */
    uint32_t number;                           /* 796 */
    uint32_t type;                             /* 800 */
} KxsmVirusItem;

typedef struct KxsmVirusOutput {
    uint32_t result;            /*  0 */
    uint32_t item_count;        /*  4 */
    const KxsmVirusItem* items; /*  8 */
    uint32_t info[4];           /* 16 */
    uint32_t virus_words[3];    /* 32 */
    uint32_t spyware_words[3];  /* 44 */
    uint32_t feedback_count;    /* 56 */
    uint8_t reserved[4];        /* 60 */
    const void* feedback_items; /* 64 */
} KxsmVirusOutput;

/* ---- notification records --------------------------------------------- */

/* Host filter, privacy and the virus scan of web mail (notify, 2544 bytes). */
typedef struct KxsmCommonNotifyRecord {
    char16_t url[KXSM_RECORD_URL_CHARS];               /*    0 */
    uint8_t reserved0[546];                            /* 1026 */
    uint32_t scan_type;                                /* 1572 */
    char16_t virus_name[KXSM_VIRUS_NAME_CHARS];        /* 1576 */
    uint32_t actions[4];                               /* 1832: action, result, action, result */
    char16_t privacy_name[KXSM_PRIVACY_NAME_CHARS];    /* 1848 */
    uint32_t privacy_value;                            /* 1920 */
    char16_t host[KXSM_RECORD_HOST_CHARS];             /* 1924 */
    char16_t dest_ip[KXSM_RECORD_IP_CHARS];            /* 2438 */
    uint8_t reserved1[8];                              /* 2536 */
} KxsmCommonNotifyRecord;

/* Virus found in a file download (notifyEx sub-kind 1, 1332 bytes). */
typedef struct KxsmFileVirusNotifyRecord {
    char16_t url[KXSM_RECORD_URL_CHARS];         /*    0 */
    uint8_t reserved[2];                         /* 1026 */
    uint32_t scan_type;                          /* 1028 */
    char16_t virus_name[KXSM_VIRUS_NAME_CHARS];  /* 1032 */
    uint32_t actions[4];                         /* 1288 */
    uint32_t virus_words[3];                     /* 1304 */
    uint32_t info[4];                            /* 1316 */
} KxsmFileVirusNotifyRecord;

/* URL-filter verdict (2568 bytes); the u64 fields sit on 4-byte bounds. */
#pragma pack(push, 4)
typedef struct KxsmUrlFilterNotifyRecord {
    char16_t url[KXSM_RECORD_URL_CHARS];                 /*    0 */
    uint8_t reserved0[2];                                /* 1026 */
    uint32_t category;                                   /* 1028 */
    char16_t group_code[KXSM_CATEGORY_CODE_CHARS];       /* 1032 */
    char16_t group_name[KXSM_CATEGORY_NAME_CHARS];       /* 1038 */
    uint8_t reserved1[2];                                /* 1294 */
    uint32_t credibility;                                /* 1296 */
    uint32_t score;                                      /* 1300 */
    char real_ip[KXSM_REAL_IP_BYTES];                    /* 1304 */
    uint8_t reserved2[3];                                /* 1561 */
    uint32_t block_kind;                                 /* 1564 */
    uint32_t blocked;                                    /* 1568 */
    uint8_t reserved3[964];                              /* 1572 */
    uint32_t has_requester;                              /* 2536 */
    uint32_t pid;                                        /* 2540 */
    uint32_t tid;                                        /* 2544 */
    uint64_t ra_count;                                   /* 2548 */
    uint64_t ra_list;                                    /* 2556 */
    uint8_t reserved4[4];                                /* 2564 */
} KxsmUrlFilterNotifyRecord;
#pragma pack(pop)

/* HTTP content scan (notifyEx sub-kind 4, 1044 bytes). */
typedef struct KxsmContentScanNotifyRecord {
    char16_t url[KXSM_RECORD_URL_CHARS]; /*    0 */
    uint8_t reserved[2];                 /* 1026 */
    uint32_t score;                      /* 1028 */
    uint32_t threat_type;                /* 1032 */
    uint32_t action_mode;                /* 1036 */
    uint32_t blocked;                    /* 1040: 1 BLOCK, 0 PASS */
} KxsmContentScanNotifyRecord;

/* URL-filter result copy for a URL-only request (KXSM_RESULT_COPY_SIZE). */
typedef struct KxsmUrlFilterResultCopy {
    char16_t url[KXSM_RECORD_URL_CHARS];                  /*    0 */
    uint8_t reserved0[2];                                 /* 1026 */
    uint32_t category;                                    /* 1028 */
    uint32_t credibility;                                 /* 1032 */
    uint32_t score;                                       /* 1036 */
    uint32_t block_kind;                                  /* 1040 */
    uint32_t blocked;                                     /* 1044 */
    char16_t category_name[KXSM_CATEGORY_NAME_CHARS];     /* 1048 */
    char16_t group_code[KXSM_CATEGORY_CODE_CHARS];        /* 1304 */
    char16_t group_name[KXSM_CATEGORY_NAME_CHARS];        /* 1310 */
    char16_t credibility_text[KXSM_CATEGORY_NAME_CHARS];  /* 1566 */
    char real_ip[KXSM_REAL_IP_BYTES];                     /* 1822 */
    uint8_t reserved1[1];                                 /* 2079 */
    uint32_t continue_browse;                             /* 2080 */
} KxsmUrlFilterResultCopy;

/* ---- detection details (module heap copies, NUL-terminated UTF-16) ---- */

typedef struct KxsmHostFilterDetails {
    uint32_t verdict;  /* 3 once a blocking verdict is seen */
    uint8_t reserved[4];
    char16_t* dest_ip; /* 8 */
} KxsmHostFilterDetails;

typedef struct KxsmUrlFilterDetails {
    uint32_t verdict;       /*  0: 3 blocked, 0 not */
    uint32_t category;      /*  4 */
    char16_t* group_code;   /*  8 */
    char16_t* group_name;   /* 16 */
    uint32_t credibility;   /* 24 */
    uint32_t score;         /* 28 */
    char16_t* real_ip;      /* 32 */
    uint32_t block_kind;    /* 40 */
    uint32_t blocked;       /* 44 */
} KxsmUrlFilterDetails;

typedef struct KxsmPrivacyDetails {
    int32_t value;         /*  0: 0 passed, 2 blocked, 101 reporting, -1 failed */
    uint8_t reserved0[4];
    char16_t* item_name;   /*  8 */
    uint8_t reserved1[8];  /* 16 */
} KxsmPrivacyDetails;

typedef struct KxsmVirusItemCopy {
    uint32_t scan_type;
    uint32_t first_action;
    uint32_t first_result;
    uint32_t second_action;
    uint32_t second_result;
    char16_t virus_name[KXSM_VIRUS_NAME_CHARS];
} KxsmVirusItemCopy;

typedef struct KxsmVirusDetails {
    int32_t result;            /* engine result, 2 refused, -1 failed */
    uint32_t item_count;       /* 4 */
    KxsmVirusItemCopy* items;  /* 8 */
} KxsmVirusDetails;

typedef struct KxsmContentScanDetails {
    int32_t value;        /* 0: 3 suspicious, 0 clean, 2 refused, -1 failed */
    uint32_t score;       /* 4 */
    uint32_t threat_type; /* 8 */
} KxsmContentScanDetails;

/* ---- event record (a copy goes to SharePostEvent) ---------------------- */

typedef struct KxsmEventRecord {
    uint64_t size;                               /*   0: 120 */
    uint32_t version;                            /*   8: 1 */
    uint8_t reserved0[4];                        /*  12 */
    uint64_t event_id;                           /*  16 */
    uint64_t time;                               /*  24: seconds since 1970 UTC */
    uint32_t pid;                                /*  32 */
    uint32_t tid;                                /*  36 */
    int32_t result;                              /*  40: transaction result */
    uint32_t task_id;                            /*  44 */
    uint32_t protocol_id;                        /*  48 */
    uint32_t detail_flags;                       /*  52 */
    uint32_t response;                           /*  56: 0 request, 1 response */
    uint8_t reserved1[4];                        /*  60 */
    char16_t* url;                               /*  64 */
    KxsmHostFilterDetails* host_filter;          /*  72 */
    KxsmUrlFilterDetails* url_filter;            /*  80 */
    KxsmVirusDetails* virus;                     /*  88 */
    KxsmPrivacyDetails* privacy;                 /*  96 */
    void* reserved2;                             /* 104: always null */
    KxsmContentScanDetails* content_scan;        /* 112 */
} KxsmEventRecord;

#ifdef __cplusplus
} /* extern "C" */
#endif

static_assert(sizeof(KxsmEventRecord) == 120, "event record size");
KXSM_CHECK_OFFSET(KxsmEventRecord, event_id, 16);
KXSM_CHECK_OFFSET(KxsmEventRecord, result, 40);
KXSM_CHECK_OFFSET(KxsmEventRecord, detail_flags, 52);
KXSM_CHECK_OFFSET(KxsmEventRecord, url, 64);
KXSM_CHECK_OFFSET(KxsmEventRecord, host_filter, 72);
KXSM_CHECK_OFFSET(KxsmEventRecord, privacy, 96);
KXSM_CHECK_OFFSET(KxsmEventRecord, content_scan, 112);

static_assert(sizeof(KxsmUrlFilterInput) == 2352, "URL-filter engine input size");
KXSM_CHECK_OFFSET(KxsmUrlFilterInput, user_agent, 2084);
KXSM_CHECK_OFFSET(KxsmUrlFilterInput, post, 2344);

static_assert(sizeof(KxsmHostFilterInput) == 2104, "host-filter input size");
KXSM_CHECK_OFFSET(KxsmHostFilterInput, address_family, 2084);
KXSM_CHECK_OFFSET(KxsmHostFilterInput, address, 2088);

static_assert(sizeof(KxsmHostFilterVerdict) == 128, "host-filter verdict size");
KXSM_CHECK_OFFSET(KxsmHostFilterVerdict, dest_ip, 4);
KXSM_CHECK_OFFSET(KxsmHostFilterVerdict, error, 56);
KXSM_CHECK_OFFSET(KxsmHostFilterVerdict, log_only, 125);

static_assert(sizeof(KxsmUrlFilterVerdict) == 728, "URL-filter verdict size");
KXSM_CHECK_OFFSET(KxsmUrlFilterVerdict, category, 4);
KXSM_CHECK_OFFSET(KxsmUrlFilterVerdict, group_code, 8);
KXSM_CHECK_OFFSET(KxsmUrlFilterVerdict, group_name, 11);
KXSM_CHECK_OFFSET(KxsmUrlFilterVerdict, category_code, 139);
KXSM_CHECK_OFFSET(KxsmUrlFilterVerdict, category_name, 142);
KXSM_CHECK_OFFSET(KxsmUrlFilterVerdict, credibility, 272);
KXSM_CHECK_OFFSET(KxsmUrlFilterVerdict, credibility_text, 276);
KXSM_CHECK_OFFSET(KxsmUrlFilterVerdict, score, 404);
KXSM_CHECK_OFFSET(KxsmUrlFilterVerdict, real_ip, 408);
KXSM_CHECK_OFFSET(KxsmUrlFilterVerdict, block_kind, 668);
KXSM_CHECK_OFFSET(KxsmUrlFilterVerdict, log_value, 672);
KXSM_CHECK_OFFSET(KxsmUrlFilterVerdict, log_code_a, 676);
KXSM_CHECK_OFFSET(KxsmUrlFilterVerdict, log_code_b, 679);
KXSM_CHECK_OFFSET(KxsmUrlFilterVerdict, score_threshold, 684);
KXSM_CHECK_OFFSET(KxsmUrlFilterVerdict, continue_browse, 688);
KXSM_CHECK_OFFSET(KxsmUrlFilterVerdict, engine_version, 692);

static_assert(sizeof(KxsmPrivacyVerdict) == 8, "privacy verdict header size");
static_assert(sizeof(KxsmPrivacyItem) == 80, "privacy item size");
KXSM_CHECK_OFFSET(KxsmPrivacyItem, name, 4);
KXSM_CHECK_OFFSET(KxsmPrivacyItem, value, 76);
static_assert(sizeof(KxsmContentScanStart) == 4, "content-scan start record size");
KXSM_CHECK_OFFSET(KxsmContentScanStart, new_buffer, 0);
static_assert(sizeof(KxsmContentScanVerdict) == 12, "content-scan verdict size");
KXSM_CHECK_OFFSET(KxsmContentScanVerdict, result, 0);
KXSM_CHECK_OFFSET(KxsmContentScanVerdict, score, 4);
KXSM_CHECK_OFFSET(KxsmContentScanVerdict, threat_type, 8);

static_assert(sizeof(KxsmVirusOptionalData) == 16, "virus optional data size");
KXSM_CHECK_OFFSET(KxsmVirusOptionalData, actions, 8);
static_assert(sizeof(KxsmVirusItem) == 804, "virus result item size");
KXSM_CHECK_OFFSET(KxsmVirusItem, scan_type, 0);
KXSM_CHECK_OFFSET(KxsmVirusItem, first_action, 4);
KXSM_CHECK_OFFSET(KxsmVirusItem, first_result, 8);
KXSM_CHECK_OFFSET(KxsmVirusItem, second_action, 12);
KXSM_CHECK_OFFSET(KxsmVirusItem, second_result, 16);
KXSM_CHECK_OFFSET(KxsmVirusItem, file_name, 20);
KXSM_CHECK_OFFSET(KxsmVirusItem, archive_name, 280);
KXSM_CHECK_OFFSET(KxsmVirusItem, virus_name, 540);
KXSM_CHECK_OFFSET(KxsmVirusItem, number, 796);
KXSM_CHECK_OFFSET(KxsmVirusItem, type, 800);
static_assert(sizeof(KxsmVirusOutput) == 72, "virus engine output size");
KXSM_CHECK_OFFSET(KxsmVirusOutput, result, 0);
KXSM_CHECK_OFFSET(KxsmVirusOutput, item_count, 4);
KXSM_CHECK_OFFSET(KxsmVirusOutput, items, 8);
KXSM_CHECK_OFFSET(KxsmVirusOutput, info, 16);
KXSM_CHECK_OFFSET(KxsmVirusOutput, virus_words, 32);
KXSM_CHECK_OFFSET(KxsmVirusOutput, spyware_words, 44);
KXSM_CHECK_OFFSET(KxsmVirusOutput, feedback_count, 56);
KXSM_CHECK_OFFSET(KxsmVirusOutput, feedback_items, 64);

static_assert(sizeof(KxsmCommonNotifyRecord) == 2544, "common notification record size");
KXSM_CHECK_OFFSET(KxsmCommonNotifyRecord, reserved0, 1026);
KXSM_CHECK_OFFSET(KxsmCommonNotifyRecord, scan_type, 1572);
KXSM_CHECK_OFFSET(KxsmCommonNotifyRecord, virus_name, 1576);
KXSM_CHECK_OFFSET(KxsmCommonNotifyRecord, actions, 1832);
KXSM_CHECK_OFFSET(KxsmCommonNotifyRecord, privacy_name, 1848);
KXSM_CHECK_OFFSET(KxsmCommonNotifyRecord, privacy_value, 1920);
KXSM_CHECK_OFFSET(KxsmCommonNotifyRecord, host, 1924);
KXSM_CHECK_OFFSET(KxsmCommonNotifyRecord, dest_ip, 2438);
KXSM_CHECK_OFFSET(KxsmCommonNotifyRecord, reserved1, 2536);

static_assert(sizeof(KxsmFileVirusNotifyRecord) == 1332, "file virus record size");
KXSM_CHECK_OFFSET(KxsmFileVirusNotifyRecord, scan_type, 1028);
KXSM_CHECK_OFFSET(KxsmFileVirusNotifyRecord, virus_name, 1032);
KXSM_CHECK_OFFSET(KxsmFileVirusNotifyRecord, actions, 1288);
KXSM_CHECK_OFFSET(KxsmFileVirusNotifyRecord, virus_words, 1304);
KXSM_CHECK_OFFSET(KxsmFileVirusNotifyRecord, info, 1316);

static_assert(sizeof(KxsmUrlFilterNotifyRecord) == 2568, "URL-filter record size");
KXSM_CHECK_OFFSET(KxsmUrlFilterNotifyRecord, category, 1028);
KXSM_CHECK_OFFSET(KxsmUrlFilterNotifyRecord, group_code, 1032);
KXSM_CHECK_OFFSET(KxsmUrlFilterNotifyRecord, group_name, 1038);
KXSM_CHECK_OFFSET(KxsmUrlFilterNotifyRecord, credibility, 1296);
KXSM_CHECK_OFFSET(KxsmUrlFilterNotifyRecord, score, 1300);
KXSM_CHECK_OFFSET(KxsmUrlFilterNotifyRecord, real_ip, 1304);
KXSM_CHECK_OFFSET(KxsmUrlFilterNotifyRecord, block_kind, 1564);
KXSM_CHECK_OFFSET(KxsmUrlFilterNotifyRecord, blocked, 1568);
KXSM_CHECK_OFFSET(KxsmUrlFilterNotifyRecord, has_requester, 2536);
KXSM_CHECK_OFFSET(KxsmUrlFilterNotifyRecord, pid, 2540);
KXSM_CHECK_OFFSET(KxsmUrlFilterNotifyRecord, tid, 2544);
KXSM_CHECK_OFFSET(KxsmUrlFilterNotifyRecord, ra_count, 2548);
KXSM_CHECK_OFFSET(KxsmUrlFilterNotifyRecord, ra_list, 2556);

static_assert(sizeof(KxsmContentScanNotifyRecord) == 1044, "content-scan record size");
KXSM_CHECK_OFFSET(KxsmContentScanNotifyRecord, url, 0);
KXSM_CHECK_OFFSET(KxsmContentScanNotifyRecord, reserved, 1026);
KXSM_CHECK_OFFSET(KxsmContentScanNotifyRecord, score, 1028);
KXSM_CHECK_OFFSET(KxsmContentScanNotifyRecord, threat_type, 1032);
KXSM_CHECK_OFFSET(KxsmContentScanNotifyRecord, action_mode, 1036);
KXSM_CHECK_OFFSET(KxsmContentScanNotifyRecord, blocked, 1040);

static_assert(sizeof(KxsmUrlFilterResultCopy) == KXSM_RESULT_COPY_SIZE, "result copy size");
KXSM_CHECK_OFFSET(KxsmUrlFilterResultCopy, category, 1028);
KXSM_CHECK_OFFSET(KxsmUrlFilterResultCopy, credibility, 1032);
KXSM_CHECK_OFFSET(KxsmUrlFilterResultCopy, score, 1036);
KXSM_CHECK_OFFSET(KxsmUrlFilterResultCopy, block_kind, 1040);
KXSM_CHECK_OFFSET(KxsmUrlFilterResultCopy, blocked, 1044);
KXSM_CHECK_OFFSET(KxsmUrlFilterResultCopy, category_name, 1048);
KXSM_CHECK_OFFSET(KxsmUrlFilterResultCopy, group_code, 1304);
KXSM_CHECK_OFFSET(KxsmUrlFilterResultCopy, group_name, 1310);
KXSM_CHECK_OFFSET(KxsmUrlFilterResultCopy, credibility_text, 1566);
KXSM_CHECK_OFFSET(KxsmUrlFilterResultCopy, real_ip, 1822);
KXSM_CHECK_OFFSET(KxsmUrlFilterResultCopy, continue_browse, 2080);

static_assert(sizeof(KxsmHostFilterDetails) == 16, "host-filter details size");
KXSM_CHECK_OFFSET(KxsmHostFilterDetails, dest_ip, 8);
static_assert(sizeof(KxsmUrlFilterDetails) == 48, "URL-filter details size");
KXSM_CHECK_OFFSET(KxsmUrlFilterDetails, group_code, 8);
KXSM_CHECK_OFFSET(KxsmUrlFilterDetails, group_name, 16);
KXSM_CHECK_OFFSET(KxsmUrlFilterDetails, credibility, 24);
KXSM_CHECK_OFFSET(KxsmUrlFilterDetails, score, 28);
KXSM_CHECK_OFFSET(KxsmUrlFilterDetails, real_ip, 32);
KXSM_CHECK_OFFSET(KxsmUrlFilterDetails, block_kind, 40);
KXSM_CHECK_OFFSET(KxsmUrlFilterDetails, blocked, 44);
static_assert(sizeof(KxsmPrivacyDetails) == 24, "privacy details size");
KXSM_CHECK_OFFSET(KxsmPrivacyDetails, item_name, 8);
static_assert(sizeof(KxsmVirusItemCopy) == 276, "virus item copy size");
KXSM_CHECK_OFFSET(KxsmVirusItemCopy, virus_name, 20);
static_assert(sizeof(KxsmVirusDetails) == 16, "virus details size");
KXSM_CHECK_OFFSET(KxsmVirusDetails, items, 8);
static_assert(sizeof(KxsmContentScanDetails) == 12, "content-scan details size");
KXSM_CHECK_OFFSET(KxsmContentScanDetails, value, 0);
KXSM_CHECK_OFFSET(KxsmContentScanDetails, score, 4);
KXSM_CHECK_OFFSET(KxsmContentScanDetails, threat_type, 8);

#endif /* KXSM_KXSMRECORDS_H */
