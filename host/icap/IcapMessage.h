// HTTP message text as the ICAP service hands it on: header lines joined
// into the head the module reads, and a message the module put in place
// split back into the lines and body c-icap sends.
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
// which the module would take for a message without a length it can
// judge. For such a head with a body this adds "Transfer-Encoding: chunked"
// (the body the module gets is decoded, as from any proxy); other heads are
// returned unchanged.
std::string WithBodyFraming(std::string head);

// A whole HTTP message split for sending on: the start line and header
// lines, without the framing fields (Content-Length, Transfer-Encoding,
// Connection, Keep-Alive), and the body; a Content-Length of the body's
// size is the last line.
struct Replacement {
    std::vector<std::string> lines;
    std::string body;
};

// False when `message` has no start line or no end of head.
bool SplitMessage(std::string_view message, Replacement& out);

// The 403 answer for a block that came without a page (a virus found in a
// range of a file): a short page saying why.
Replacement BarePageFor(std::string_view what);

// Whether the head in `lines` (a response head) carries the status code
// `code` in its start line.
bool StatusIs(const Replacement& r, int code);

}  // namespace KxIcap
