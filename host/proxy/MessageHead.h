#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace KxProxy {

struct HeadField {
    std::string_view name;
    std::string_view value;  // without the white space around it
};

// The head of a response as text, viewed in place.
struct ResponseHead {
    unsigned version = 0;  // 10 or 11
    unsigned status = 0;
    std::string_view reason;
    std::vector<HeadField> fields;
    size_t body_at = 0;  // past the empty line
};

// A strict scan: "HTTP/1.x DDD reason", token ":" value lines, each ended
// by CRLF, then an empty line. False on anything else (bare LF or CR,
// folded or empty-named fields, control characters, no empty line).
bool ScanResponseHead(std::string_view text, ResponseHead& head);

// A response the module composed, ready for the client: the status line
// and the fields it keeps, then "Connection: close" when the connection is
// not kept and its Content-Length; the body is a view into the text.
struct OutgoingResponse {
    unsigned status = 0;
    std::string head;
    std::string_view body;
};

// False when the text is not one this form sends unchanged (a bad head,
// chunked or other transfer codings, a length that does not match the body,
// a status without a body); the caller then parses it whole.
bool ComposeResponse(std::string_view text, bool keep_alive, OutgoingResponse& out);

}  // namespace KxProxy
