#include "HostFilterEngine.h"

#include "ListFile.h"
#include "Verdicts.h"

namespace KxEngines {

bool HostFilterEngine::Load(const std::string& list, std::string& error) {
    hosts_.clear();
    list_ = list;
    auto entry = [&](int number, std::string_view line, std::string& what) {
        const size_t blank = line.find_first_of(" \t");
        const std::string_view name = line.substr(0, blank);
        const std::string host = NormalizeHost(name);
        if (host.empty()) {
            std::string_view bare;
            uint16_t port = 0;
            if (SplitHostPort(name, bare, port) && port != 0 && !NormalizeHost(bare).empty()) {
                what = "\"" + std::string(name) +
                       "\" names a port: a host list entry takes the host alone and covers "
                       "every port of it";
            } else {
                what = "\"" + std::string(name) + "\" is not a host name";
            }
            return false;
        }
        std::string_view action;
        if (blank != std::string_view::npos) {
            action = line.substr(blank);
            action.remove_prefix(action.find_first_not_of(" \t"));
        }
        HostAction a = HostAction::Block;
        if (action == "error") {
            a = HostAction::Error;
        } else if (action == "log-only") {
            a = HostAction::LogOnly;
        } else if (!action.empty() && action != "block") {
            what = "action must be block, error or log-only, found \"" + std::string(action) + "\"";
            return false;
        }
        hosts_.emplace(host, Entry{a, number, std::string(line)});
        return true;
    };
    return ReadListFile(list, entry, error);
}

const HostFilterEngine::Entry* HostFilterEngine::Find(std::string_view url,
                                                      std::string_view address,
                                                      std::string* key) const {
    const std::string host = KxPlatform::AsciiLowerCopy(UrlHost(url));
    std::string_view h(host);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    while (!h.empty()) {
        if (auto it = hosts_.find(std::string(h)); it != hosts_.end()) {
            if (key != nullptr) *key = it->first;
            return &it->second;
        }
        const size_t dot = h.find('.');
        if (dot == std::string_view::npos) break;
        h.remove_prefix(dot + 1);
    }
    if (!address.empty()) {
        // Entries hold addresses in their short form, a mapped IPv4 as IPv4.
        if (auto it = hosts_.find(NormalizeHost(address)); it != hosts_.end()) {
            if (key != nullptr) *key = it->first;
            return &it->second;
        }
    }
    return nullptr;
}

KxsmHostFilterVerdict HostFilterEngine::Rate(std::string_view url,
                                             const uint8_t* address_record) const {
    KxsmHostFilterVerdict v{};
    const std::string address = AddressText(address_record);
    const Entry* found = Find(url, address, nullptr);
    if (found == nullptr) return v;
    v.result = 1;
    v.error = found->action == HostAction::Error ? 1 : 0;
    v.log_only = found->action == HostAction::LogOnly ? 1 : 0;
    const std::string host = KxPlatform::AsciiLowerCopy(UrlHost(url));
    const std::string& ip = address.empty() ? host : address;
    SetField(v.dest_ip, ip.substr(0, sizeof v.dest_ip - 1));
    return v;
}

}  // namespace KxEngines
