// Host filter from a host list: one host a line (a host covers its
// sub-domains; IP address texts match the server address too), optionally
// followed by "block" (the default), "error" (the host error page) or
// "log-only" (recorded, no page). An entry names a host, never a port: the
// filter takes every port of it. Thread-safe once loaded.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "EngineConfig.h"
#include "kxsm/KxsmRecords.h"

namespace KxEngines {

class HostFilterEngine {
public:
    struct Entry {
        HostAction action = HostAction::Block;
        int line = 0;          // in the list file
        std::string text;      // the line as written
        bool operator==(const Entry&) const = default;
    };

    bool Load(const std::string& list, std::string& error);
    // The verdict for the request URL and the server address record (u32
    // family and 16 bytes; may be null). The destination IP text is the
    // server address, or the host when the address is not known.
    KxsmHostFilterVerdict Rate(std::string_view url, const uint8_t* address_record) const;
    // The entry that decides for the URL's host, else for `address` (an
    // address text; may be empty); null when none. `key` is set to the
    // listed host that matched.
    const Entry* Find(std::string_view url, std::string_view address, std::string* key) const;
    size_t Entries() const { return hosts_.size(); }
    const std::string& List() const { return list_; }
    bool SameEntries(const HostFilterEngine& other) const { return hosts_ == other.hosts_; }

private:
    std::string list_;
    std::unordered_map<std::string, Entry> hosts_;
};

}  // namespace KxEngines
