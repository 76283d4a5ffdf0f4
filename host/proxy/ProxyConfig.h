// The [proxy] and [tls] tables of the TOML file: the proxy's own settings,
// which the command line overrides.
#pragma once

#include <string>

#include "ProxyServer.h"

namespace KxProxy {

// Sets the options that [proxy] and [tls] name in `path`; a missing table
// changes nothing. False with `error` ("file:line:column: what") on a bad
// value, an unknown key, interception without a CA or a file that cannot be
// read.
bool ReadProxyTable(const std::string& path, ProxyOptions& options, std::string& error);

}  // namespace KxProxy
