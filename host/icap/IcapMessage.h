// HTTP message text as the ICAP service hands it on: header lines joined
// into the head the module reads, and a message put in place of squid's
// split into the lines and body c-icap sends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace KxIcap {

// The head text of `lines` (start line first), each ended with CRLF, and
// the empty line. Empty when there are no lines.
std::string HeadText(const std::vector<std::string_view>& lines);

// squid hands a response on without its hop-by-hop framing: a body of
// unknown length comes with neither Content-Length nor Transfer-Encoding,
// which the module would take for a message it need not scan. For such a
// head this adds "Transfer-Encoding: chunked" (the body the module gets is
// decoded, as from any proxy); other heads are returned unchanged.
std::string WithBodyFraming(std::string head);

// A whole HTTP response split for c-icap: the status line and fields
// (framing left out, a Content-Length of the body last) and the body.
struct Replacement {
    std::vector<std::string> lines;
    std::string body;
    bool has_body = true;  // false: the answer to a HEAD, its fields only
};

// False when `message` is no HTTP response.
bool SplitReplacement(const std::string& message, Replacement& out);

}  // namespace KxIcap
