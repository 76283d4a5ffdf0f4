// Reading the list files of the engines: one entry a line, blank lines and
// lines starting with # skipped, and checking domain names.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "KxAscii.h"

namespace KxEngines {

// Calls `entry(line_number, trimmed_line)` for each entry of `path`; the
// callback answers false with `error` set to stop. False with `error` as
// "FILE:LINE: what" or "FILE: cannot read the file".
bool ReadListFile(const std::string& path,
                  const std::function<bool(int, std::string_view, std::string&)>& entry,
                  std::string& error);

// A host name of letters, digits, '-', '_' and dots, or an IPv4 or
// bracketless IPv6 address text, in lower case; empty when not valid. A
// leading "*." or "." (meaning "and its sub-domains", which every entry
// covers) is dropped, and so are the brackets of "[v6]". A host with a
// port ("10.0.0.1:8080") is not a host name. Numeric addresses come out in
// one spelling: IPv4 in any numeric form and IPv4-mapped IPv6 as dotted
// decimal, other IPv6 in its short form (Ipv6Text).
std::string NormalizeHost(std::string_view host);

// An IPv6 address in its recommended short form, or dotted decimal when it
// maps an IPv4 address.
std::string Ipv6Text(const uint8_t bytes[16]);

// A path with its query as URLs are rated: unreserved characters
// percent-decoded and other escapes in upper case, repeated slashes made
// one, "." and ".." segments resolved, never above the root; the query
// only gets its escapes normalized.
std::string NormalizedPath(std::string_view path);

// Splits "host", "host:port", "[v6]" or "[v6]:port" (a bare IPv6 text has
// no port); `port` 0 when none is given. False for a port that is not 1 to
// 65535 or a broken bracket.
bool SplitHostPort(std::string_view authority, std::string_view& host, uint16_t& port);

// The port a URL goes to: the one it names, else 80 for http and 443 for
// https; 0 when neither tells.
uint16_t UrlPort(std::string_view url);

// `path` relative to `base` when it lies under it (what an operator reads
// in a record), else as it is.
std::string ShownPath(const std::string& path, const std::string& base);

// Whether `host` is `domain` or one of its sub-domains (both lower case).
bool HostInDomain(std::string_view host, std::string_view domain);

}  // namespace KxEngines
