// Replacement responses that a blocking feature puts in place of the message
// in a scan data, and the Content-Length correction after a body was
// replaced. The host relays whatever the scan data holds when it is handed
// back; the empty line before a body is the host's to write.
#pragma once

#include <cstdint>

#include "HttpScanData.h"

// Extra code of the content scan: with no page it asks for a block response.
constexpr int32_t kComposeExtraContentScan = 4;

// Replaces the message by a response in the version of the message
// (HTTP/1.1 or HTTP/1.0):
//  - a block response (403 Forbidden, no body) for feature code 0 (event
//    sharing) and KXSM_FEATURE_VIRUS_SCAN, and for KXSM_FEATURE_URL_FILTER
//    with extra code 4, a null page and length 0;
//  - a page response (200 OK, no caching, the page as a text/html body) for
//    KXSM_FEATURE_URL_FILTER otherwise, KXSM_FEATURE_PRIVACY and
//    KXSM_FEATURE_HOST_FILTER. A null page gives the status line and the
//    cache headers only.
// `page` holds `length` bytes, sent as they are (no NUL needed).
// False when the start line does not parse: the message is left unchanged.
// False after the message was discarded (the scan data then holds an empty
// block) for another feature code, a version other than 1.1 and 1.0, and an
// allocation failure; when even the empty block cannot be allocated the scan
// data holds no block. Writes no trace: the callers trace their own step.
bool SetResponsePage(uint32_t feature, const char* page, uint32_t length, CHttpScanData& data,
                     int32_t extra);

// Rewrites "Content-Length:" to the size of the body: every such line goes
// and one new line holding the size is placed before the body. A message
// without the header gets none. True when the size could be read (whether or
// not a line was rewritten). False, with an error trace and the message
// unchanged, when there is no body, the body file's size cannot be read or
// the new line cannot be made.
bool AdjustContentLength(CHttpScanData& data);
