// Replacement responses that a blocking feature puts in place of the message
// in a scan data, and the Content-Length correction after a body was
// replaced. The host relays whatever the scan data holds when it is handed
// back; the empty line before a body is the host's to write.
#pragma once

#include <cstdint>

#include "HttpScanData.h"

// Replace the message by a response in the version of the message (HTTP/1.1
// or HTTP/1.0). The caller chooses the shape:
//  - SetBlockResponse: 403 Forbidden, no body;
//  - SetResponsePage: 200 OK, no caching, `page` (`length` bytes, sent as
//    they are, no NUL needed) as a text/html body. A null page gives the
//    status line and the cache headers only. In place of a CONNECT the
//    status is 403 Forbidden: a 200 would tell the client the tunnel is open.
// False when the start line does not parse: the message is left unchanged.
// False after the message was discarded (the scan data then holds an empty
// block) for a version other than 1.1 and 1.0 and an allocation failure;
// when even the empty block cannot be allocated the scan data holds no
// block. Write no trace: the callers trace their own step.
bool SetBlockResponse(CHttpScanData& data);
bool SetResponsePage(const char* page, uint32_t length, CHttpScanData& data);

// Rewrites "Content-Length:" to the size of the body: every such line goes
// and one new line holding the size is placed before the body. A message
// without the header gets none. True when the size could be read (whether or
// not a line was rewritten). False, with an error trace and the message
// unchanged, when there is no body, the body file's size cannot be read or
// the new line cannot be made.
bool AdjustContentLength(CHttpScanData& data);
