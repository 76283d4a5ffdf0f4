#include "ConfigDiff.h"

#include <cstring>

#include "kxsm/KxsmHttp.h"

namespace KxEngines {

namespace {

template <class T>
bool SameBytes(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

}  // namespace

ConfigChanges DiffConfig(const EngineConfig& before, EngineConfig& after) {
    ConfigChanges c;
    KxHost::HostConfiguration& a = after.records;
    const KxHost::HostConfiguration& b = before.records;

    // The logs are open, the proxy's spool folder taken and the virus
    // engine loaded with its limits: these stay until a restart.
    auto keep = [&c](auto& now, const auto& was, const char* name) {
        if (now == was) return;
        c.restart.push_back(name);
        now = was;
    };
    keep(after.log_folder, before.log_folder, "[folders] log");
    keep(after.spool_folder, before.spool_folder, "[folders] spool");
    keep(after.temp_folder, before.temp_folder, "[folders] temp");
    keep(a.web_mail_on, b.web_mail_on, "[web_mail] enabled");
    keep(a.file_scan_on, b.file_scan_on, "[file_scan] enabled");
    keep(a.web_mail.size_limit_kb, b.web_mail.size_limit_kb, "[web_mail] size_limit_kb");
    keep(a.file_scan.size_limit_kb, b.file_scan.size_limit_kb, "[file_scan] size_limit_kb");
    keep(after.virus, before.virus, "[virus]");
    // The module opens its URL history and takes the exclusions at start only.
    auto keep_bytes = [&c](auto& now, const auto& was, const char* name) {
        if (SameBytes(now, was)) return;
        c.restart.push_back(name);
        std::memcpy(&now, &was, sizeof now);
    };
    keep_bytes(a.common.url_history_file, b.common.url_history_file, "[module] url_history_file");
    keep_bytes(a.common.url_history_limit, b.common.url_history_limit, "[module] url_history_limit");
    keep_bytes(a.common.exclusion_extensions, b.common.exclusion_extensions,
               "[module] exclusion_extensions");

    if (!SameBytes(a.file_scan, b.file_scan)) c.features |= KXSM_FEATURE_VIRUS_SCAN;
    if (!(after.host_filter == before.host_filter)) c.features |= KXSM_FEATURE_HOST_FILTER;
    if (a.url_filter_on != b.url_filter_on || a.content_scan_on != b.content_scan_on ||
        !SameBytes(a.content_scan, b.content_scan) || !(after.url_rating == before.url_rating) ||
        !(after.content_scan == before.content_scan))
        c.features |= KXSM_FEATURE_URL_FILTER;
    if (!(after.privacy == before.privacy)) c.features |= KXSM_FEATURE_PRIVACY;
    if (a.file_event_on != b.file_event_on || !SameBytes(a.file_event, b.file_event))
        c.features |= KXSM_FEATURE_FILE_EVENT;
    if (a.sal_on != b.sal_on) c.features |= KXSM_FEATURE_SAL;
    if (a.safe_search_on != b.safe_search_on || !SameBytes(a.safe_search, b.safe_search))
        c.features |= KXSM_MODULE_ID;
    c.common = !SameBytes(a.common, b.common) || !SameBytes(a.continue_browse, b.continue_browse) ||
               !SameBytes(a.async_rating, b.async_rating) || !SameBytes(a.web_mail, b.web_mail) ||
               !SameBytes(a.web_mail_virus, b.web_mail_virus);
    return c;
}

std::string ChangedFeatureNames(uint32_t features) {
    static const std::pair<uint32_t, const char*> kNames[] = {
        {KXSM_FEATURE_VIRUS_SCAN, "file scan"},
        {KXSM_FEATURE_HOST_FILTER, "host filter"},
        {KXSM_FEATURE_URL_FILTER, "URL filter and content scan"},
        {KXSM_FEATURE_PRIVACY, "privacy"},
        {KXSM_FEATURE_FILE_EVENT, "file events"},
        {KXSM_FEATURE_SAL, "script analysis"},
        {KXSM_MODULE_ID, "SafeSearch"},
    };
    std::string out;
    for (const auto& [bit, name] : kNames) {
        if ((features & bit) == 0) continue;
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

}  // namespace KxEngines
