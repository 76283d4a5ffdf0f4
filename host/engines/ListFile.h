// Reading the list files of the engines: one entry a line, blank lines and
// lines starting with # skipped, and checking domain names.
#pragma once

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
// covers) is dropped.
std::string NormalizeHost(std::string_view host);

// Whether `host` is `domain` or one of its sub-domains (both lower case).
bool HostInDomain(std::string_view host, std::string_view domain);

}  // namespace KxEngines
