#include "HostFilterEngine.h"

#include "ListFile.h"
#include "Verdicts.h"

namespace KxEngines {

bool HostFilterEngine::Load(const std::string& list, std::string& error) {
    hosts_.clear();
    auto entry = [&](int, std::string_view line, std::string& what) {
        const size_t blank = line.find_first_of(" \t");
        const std::string host = NormalizeHost(line.substr(0, blank));
        if (host.empty()) {
            what = "\"" + std::string(line.substr(0, blank)) + "\" is not a host name";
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
        hosts_.emplace(host, a);
        return true;
    };
    return ReadListFile(list, entry, error);
}

KxsmHostFilterVerdict HostFilterEngine::Rate(std::string_view url,
                                             const uint8_t* address_record) const {
    KxsmHostFilterVerdict v{};
    const std::string host = KxPlatform::AsciiLowerCopy(UrlHost(url));
    const std::string address = AddressText(address_record);
    const HostAction* found = nullptr;
    std::string_view h(host);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    while (!h.empty() && found == nullptr) {
        if (auto it = hosts_.find(std::string(h)); it != hosts_.end()) found = &it->second;
        const size_t dot = h.find('.');
        if (dot == std::string_view::npos) break;
        h.remove_prefix(dot + 1);
    }
    if (found == nullptr && !address.empty()) {
        if (auto it = hosts_.find(address); it != hosts_.end()) found = &it->second;
    }
    if (found == nullptr) return v;
    v.result = 1;
    v.error = *found == HostAction::Error ? 1 : 0;
    v.log_only = *found == HostAction::LogOnly ? 1 : 0;
    const std::string& ip = address.empty() ? host : address;
    SetField(v.dest_ip, ip.substr(0, sizeof v.dest_ip - 1));
    return v;
}

}  // namespace KxEngines
