// Host filter from a host list: one host a line (a host covers its
// sub-domains; IP address texts match the server address too), optionally
// followed by "block" (the default), "error" (the host error page) or
// "log-only" (recorded, no page). Thread-safe once loaded.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "EngineConfig.h"
#include "kxsm/KxsmRecords.h"

namespace KxEngines {

class HostFilterEngine {
public:
    bool Load(const std::string& list, std::string& error);
    // The verdict for the request URL and the server address record (u32
    // family and 16 bytes; may be null). The destination IP text is the
    // server address, or the host when the address is not known.
    KxsmHostFilterVerdict Rate(std::string_view url, const uint8_t* address_record) const;
    size_t Entries() const { return hosts_.size(); }

private:
    std::unordered_map<std::string, HostAction> hosts_;
};

}  // namespace KxEngines
