// Configuration of the scan manager: the records read through the host,
// their conversion into setting values, and the reload that the host
// triggers through IsConfigChanged.
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "AltContents.h"
#include "HttpScanManager.h"
#include "KxAscii.h"
#include "KxComn_String.h"
#include "KxTrace.h"
#include "features/ContentScan.h"
#include "features/UrlFilter.h"

using KxCommon::kLevelError;
using KxCommon::kLevelInfo;
using KxCommon::kLevelTrace;

namespace {

constexpr uint32_t kFileEventDefaultMethods = 1;
constexpr uint32_t kFileEventDefaultSizeLimit = 0x4000000;
constexpr uint32_t kContinueBrowseDefaultLifetime = 60;

}  // namespace

bool KbToBytes(uint32_t kb, uint32_t* bytes) {
    if (kb > kMaxSizeKb) {
        *bytes = 0xFFFFFFFFu;
        return false;
    }
    *bytes = kb * 1024u;
    return true;
}

KxsmCommonConfig CHttpScanManager::CommonConfig() const {
    KxpxSingleLock lock(&config_lock_);
    return common_config_;
}

// ---- host reads -------------------------------------------------------------

int32_t CHttpScanManager::ReadConfiguration() {
    KxsmCommonConfig record{};
    uint32_t size = sizeof(record);
    const int32_t status = HostTable()->KxpxReadConfig(KXSM_CONFIG_CLASS_MODULE, KXSM_MODULE_ID,
                                                       KXSM_SECTION_COMMON, &record, &size);
    if (status != KXSM_OK) return status;
    KxpxSingleLock lock(&config_lock_);
    common_config_ = record;
    return KXSM_OK;
}

int32_t CHttpScanManager::ReadSection(uint32_t section, void* buffer, uint32_t size) {
    std::memset(buffer, 0, size);
    return HostTable()->KxpxReadConfig(KXSM_CONFIG_CLASS_MODULE, KXSM_MODULE_ID, section, buffer,
                                       &size);
}

int32_t CHttpScanManager::ReadSwitch(uint32_t feature, bool* on) {
    KxsmSwitchConfig record{};
    uint32_t size = sizeof(record);
    const int32_t status =
        HostTable()->KxpxReadConfig(KXSM_CONFIG_CLASS_SWITCH, feature, 0, &record, &size);
    if (status == KXSM_OK) *on = record.on != 0;
    return status;
}

int32_t CHttpScanManager::ReadSwitchEx(uint32_t feature, uint32_t subtype, bool* on) {
    KxsmSwitchConfig record{};
    uint32_t size = sizeof(record);
    const int32_t status = HostTable()->KxpxReadConfigEx(KXSM_CONFIG_CLASS_SWITCH, feature,
                                                         subtype, 0, &record, &size);
    if (status == KXSM_OK) *on = record.on != 0;
    return status;
}

// ---- feature loads ----------------------------------------------------------

int32_t CHttpScanManager::LoadWebMailSettings() {
    settings_.web_mail_action_mode = 1;
    KxsmWebMailConfig section;
    int32_t status = ReadSection(KXSM_SECTION_WEB_MAIL, &section, sizeof(section));
    if (status != KXSM_OK) {
        KXTRACE(kLevelError, "KxpxReadConfig - Failed to read Web Mail setting(%d)", status);
        return status;
    }
    uint32_t bytes = 0;
    if (!KbToBytes(section.size_limit_kb, &bytes))
        KXTRACE(kLevelError, "MaxWebMailScanSize %lu KB is too big, trancated to %lu KB",
                section.size_limit_kb, kMaxSizeKb);
    settings_.web_mail_size_limit = bytes;
    if (!KbToBytes(section.change_size_limit_kb, &bytes))
        KXTRACE(kLevelError,
                "Web Mail Scan Action Size Threshold %lu KB is too big, trancated to %lu KB",
                section.change_size_limit_kb, kMaxSizeKb);
    settings_.web_mail_change_size_limit = bytes;

    KxsmWebMailVirusConfig virus{};
    uint32_t size = sizeof(virus);
    status = HostTable()->KxpxReadConfigEx(KXSM_CONFIG_CLASS_VIRUS, KXSM_FEATURE_VIRUS_SCAN, 0, 0,
                                           &virus, &size);
    if (status != KXSM_OK) {
        KXTRACE(kLevelError, "readConfigurationEx - Failed to read Web Mail Virus Config(%d)",
                status);
        return status;
    }
    const uint32_t a = virus.values[0];
    const uint32_t b = virus.values[9];
    if (a == 4 && b == 4)
        settings_.web_mail_action_mode = 3;
    else if (a == 3 || b == 3)
        settings_.web_mail_action_mode = 1;
    else if (a == 0 && b == 0)
        settings_.web_mail_action_mode = 0;
    return KXSM_OK;
}

int32_t CHttpScanManager::LoadContinueBrowseData() {
    KxsmContinueBrowseConfig section;
    const int32_t status = ReadSection(KXSM_SECTION_CONTINUE_BROWSE, &section, sizeof(section));
    if (status != KXSM_OK) {
        KXTRACE(kLevelError, "[CB] LoadContinueBrowseData() failed (ret=%ld). Use Default values.",
                status);
        ReportError(0, status);
        settings_.continue_browse_on = false;
        settings_.continue_browse_token_lifetime = kContinueBrowseDefaultLifetime;
        settings_.continue_browse_security_mode = 0;
        settings_.continue_browse_challenge_digits = 0;
        return KXSM_OK;
    }
    settings_.continue_browse_on = section.enabled == 1;
    settings_.continue_browse_token_lifetime = section.token_lifetime;
    // Only the plain (0) and challenge (1) modes exist.
    settings_.continue_browse_security_mode = section.security_mode > 1 ? 0 : section.security_mode;
    settings_.continue_browse_challenge_digits = section.challenge_digits;
    return KXSM_OK;
}

void CHttpScanManager::LoadWebMailAndFileScanSwitches() {
    // Both are off unless the host says otherwise.
    bool web_mail = false;
    bool file_scan = false;
    int32_t status = ReadSwitchEx(KXSM_FEATURE_VIRUS_SCAN, 0, &web_mail);
    if (status != KXSM_OK)
        KXTRACE(kLevelError, "KxpxReadConfigEx - Failed to read Web Mail setting(%d)", status);
    status = ReadSwitchEx(KXSM_FEATURE_VIRUS_SCAN, 1, &file_scan);
    if (status != KXSM_OK)
        KXTRACE(kLevelError, "KxpxReadConfigEx - Failed to read HTTP File Scan setting(%d)",
                status);
    settings_.web_mail_on = web_mail;
    settings_.file_scan_on = file_scan;
}

void CHttpScanManager::LoadUrlFilterAndContentScanSwitches() {
    bool url_filter = settings_.url_filter_on;
    bool content_scan = settings_.content_scan_on;
    int32_t status = ReadSwitchEx(KXSM_FEATURE_URL_FILTER, 3, &url_filter);
    if (status != KXSM_OK)
        KXTRACE(kLevelError, "KxpxReadConfigEx - Failed to read URL Filter setting(%d)", status);
    status = ReadSwitchEx(KXSM_FEATURE_URL_FILTER, 4, &content_scan);
    if (status != KXSM_OK)
        KXTRACE(kLevelError, "KxpxReadConfigEx - Failed to read HTTP Content Scan setting(%d)",
                status);
    settings_.url_filter_on = url_filter;
    settings_.content_scan_on = content_scan;
}

int32_t CHttpScanManager::ReadFileScanConfig() {
    KxsmFileScanConfig record{};
    uint32_t size = sizeof(record);
    const int32_t status = HostTable()->KxpxReadConfigEx(
        KXSM_CONFIG_CLASS_MODULE, KXSM_FEATURE_VIRUS_SCAN, 1, 0, &record, &size);
    if (status != KXSM_OK) {
        KXTRACE(kLevelError, "readConfigurationEx() failed for HTTP File Scan (ret=%ld)", status);
        ReportError(0, status);
        return status;
    }
    settings_.file_scan_action_mode = record.action_mode;
    uint32_t bytes = 0;
    if (!KbToBytes(record.size_limit_kb, &bytes))
        KXTRACE(kLevelError, "MaxHttpFileScanSize %lu KB is too big, trancated to %lu KB",
                record.size_limit_kb, kMaxSizeKb);
    settings_.file_size_limit = bytes;
    if (!KbToBytes(record.change_size_limit_kb, &bytes))
        KXTRACE(kLevelError,
                "HTTP File Scan Action Size Threshold %lu KB is too big, trancated to %lu KB",
                record.change_size_limit_kb, kMaxSizeKb);
    settings_.file_scan_change_size_limit = bytes;
    LoadTargetFileTypes(record.target_types, sizeof(record.target_types));
    return KXSM_OK;
}

int32_t CHttpScanManager::LoadHfeConfig() {
    bool on = settings_.file_event_on;
    int32_t status = ReadSwitch(KXSM_FEATURE_FILE_EVENT, &on);
    if (status != KXSM_OK)
        KXTRACE(kLevelError, "KxpxReadConfig - Failed to read Hfe setting(%d)", status);
    settings_.file_event_on = on;

    KxsmFileEventConfig section;
    status = ReadSection(KXSM_SECTION_FILE_EVENT, &section, sizeof(section));
    if (status != KXSM_OK) {
        KXTRACE(kLevelError, "CHttpScanManager::LoadHfeConfig() failed (ret=%ld)", status);
        ReportError(0, status);
        section.method_mask = kFileEventDefaultMethods;
        section.size_limit = kFileEventDefaultSizeLimit;
    }
    settings_.file_event_method_mask = section.method_mask;
    // Given in bytes, unlike the other limits.
    settings_.file_event_size_limit = section.size_limit;
    return KXSM_OK;
}

int32_t CHttpScanManager::LoadSalConfig() {
    bool on = false;
    const int32_t status = ReadSwitch(KXSM_FEATURE_SAL, &on);
    if (status != KXSM_OK) {
        KXTRACE(kLevelTrace, "[SAL][LoadSalConfig] Failed to read SAL setting(%d)", status);
        on = false;
    }
    settings_.sal_on = on;
    return KXSM_OK;
}

int32_t CHttpScanManager::LoadSafeSearchConfig() {
    bool on = false;
    int32_t status = ReadSwitchEx(KXSM_MODULE_ID, KXSM_SWITCH_SAFE_SEARCH, &on);
    if (status != KXSM_OK) {
        KXTRACE(kLevelTrace, "[SS][LoadSafeSearchConfig] Failed to read SafeSearch setting(%d)",
                status);
        on = false;
    }
    settings_.safe_search_on = on;

    KxsmSafeSearchConfig section;
    status = ReadSection(KXSM_SECTION_SAFE_SEARCH, &section, sizeof(section));
    if (status != KXSM_OK) {
        KXTRACE(kLevelTrace, "[SS][LoadSafeSearchConfig] Failed to read SafeSearch setting(%d)",
                status);
        ReportError(0, status);
        // Unknown engine settings: enforce on every service.
        section = {1, 1, 1, 1};
    }
    settings_.safe_search_google = section.google != 0;
    settings_.safe_search_bing = section.bing != 0;
    settings_.safe_search_yahoo = section.yahoo != 0;
    settings_.safe_search_youtube = section.youtube != 0;
    return KXSM_OK;
}

void CHttpScanManager::LoadFeatureConfigs() {
    // A failed read here only leaves its defaults; it never stops KxsmInit.
    LoadWebMailSettings();
    LoadWebMailAndFileScanSwitches();
    LoadUrlFilterAndContentScanSwitches();
    if (settings_.file_scan_on) ReadFileScanConfig();
    if (settings_.content_scan_on) CContentScan::ReadConfig(*this, settings_);
    LoadHfeConfig();
    LoadSalConfig();
    CUrlFilter::LoadAsyncWTPConfig(*this, settings_);
    LoadSafeSearchConfig();
}

// ---- target file types and exclusion extensions ------------------------------

void CHttpScanManager::LoadTargetFileTypes(const char* text, size_t size) {
    std::set<std::string, std::less<>> types;
    bool scan_all = false;
    try {
        CCsv list;
        list.Split(KxCommon::String::FieldView(text, size));
        for (const std::string& item : list.Fields()) {
            if (item == "*") {
                scan_all = true;
                types.clear();
                break;
            }
            types.insert(item);
        }
    } catch (const std::bad_alloc&) {
        KXTRACE(kLevelError, "CHttpScanManager::LoadTargetFileTypes - No memory, keeps the old list");
        return;
    }
    KxpxSingleLock lock(&target_type_lock_);
    target_types_.swap(types);
    scan_all_file_types_ = scan_all;
}

bool CHttpScanManager::IsHttpFileScanTargetType(int32_t type) {
    char text[16];
    std::snprintf(text, sizeof(text), "%ld", static_cast<long>(type));
    KxpxSingleLock lock(&target_type_lock_);
    if (target_types_.find(std::string_view(text)) == target_types_.end()) return false;
    KXTRACE(kLevelTrace, "CHttpScanManager::IsHttpFileScanTargetType - Target File Type: '%s'",
            text);
    return true;
}

bool CHttpScanManager::IsScanAllFileTypes() {
    KxpxSingleLock lock(&target_type_lock_);
    return scan_all_file_types_;
}

std::set<std::string, std::less<>> CHttpScanManager::TargetFileTypes() {
    KxpxSingleLock lock(&target_type_lock_);
    return target_types_;
}

void CHttpScanManager::LoadExclusionExtensions(const KxsmCommonConfig& record) {
    std::set<std::string, std::less<>> extensions;
    try {
        for (const auto& entry : record.exclusion_extensions) {
            const std::string_view extension = KxCommon::String::FieldView(entry);
            if (extension.empty()) break;
            extensions.insert(KxPlatform::AsciiLowerCopy(extension));
        }
    } catch (const std::bad_alloc&) {
        KXTRACE(kLevelError,
                "CHttpScanManager::LoadExclusionExtensions - No memory, keeps the old list");
        return;
    }
    exclusion_extensions_.swap(extensions);
}

bool CHttpScanManager::IsExclusionExtension(const char* extension) const {
    if (!extension) return false;
    // No entry is longer than its 6-byte field, so a longer text cannot match.
    char lower[sizeof(KxsmCommonConfig::exclusion_extensions[0]) + 1];
    const size_t length = strnlen(extension, sizeof(lower));
    if (length >= sizeof(lower)) return false;
    for (size_t i = 0; i < length; ++i) lower[i] = KxPlatform::AsciiLower(extension[i]);
    if (exclusion_extensions_.find(std::string_view(lower, length)) == exclusion_extensions_.end())
        return false;
    KXTRACE(kLevelTrace, "Exclusion extension: '%s'", extension);
    return true;
}

// ---- reload -----------------------------------------------------------------

bool CHttpScanManager::IsChanged(uint32_t feature, CConfigReloadLock& lock) {
    const bool changed = HostTable()->IsConfigChanged(KXSM_PROTOCOL_ID, feature) != 0;
    if (changed) lock.Take();
    return changed;
}

int32_t CHttpScanManager::ReloadCommonConfig() {
    const int32_t status = ReadConfiguration();
    if (status != KXSM_OK) {
        KXTRACE(kLevelError, "readConfiguration() failed (err=%ld)", status);
        ReportError(0, status);
        return status;
    }
    // The exclusion extensions and the URL history keep what KxsmInit loaded.
    LoadWebMailSettings();
    LoadContinueBrowseData();
    LoadHfeConfig();
    LoadSalConfig();
    CUrlFilter::LoadAsyncWTPConfig(*this, settings_);
    LoadSafeSearchConfig();
    const int32_t pages = alert_pages_.Initialize(
        module_handle_, common_config_, [this](int32_t failed) { ReportError(0, failed); });
    if (pages != KXSM_OK) {
        KXTRACE(kLevelError, "Failed to reload alert pages (err=%ld", pages);
        return pages;
    }
    return KXSM_OK;
}

int32_t CHttpScanManager::CheckAndReloadConfig(const KxsmContextConfig& config) {
    // Two creators reloading at once would interleave their host reads and
    // could leave older values on top of newer ones; the lock is taken at the
    // first change, so creators that find nothing changed never wait.
    CConfigReloadLock lock(&config_lock_);
    bool changed = false;
    // A reload that fails half-way has already replaced some values, so
    // pooled contexts must not outlive it either.
    auto fail = [this]() {
        FreeReusableContexts();
        return KXSM_E_FAIL;
    };

    if (config.reload != 0) {
        lock.Take();
        KXTRACE(kLevelInfo, "Reload HTTP Scan Manager configurations");
        const int32_t status = ReloadCommonConfig();
        if (status != KXSM_OK) {
            KXTRACE(kLevelError, "Failed to reload common configuration (err=%ld", status);
            return KXSM_E_FAIL;
        }
        changed = true;
    }
    if (IsChanged(KXSM_FEATURE_VIRUS_SCAN, lock)) {
        KXTRACE(kLevelInfo, "Reload HTTP ZXAPI Scan Sub Type Features");
        LoadWebMailAndFileScanSwitches();
        if (settings_.file_scan_on && ReadFileScanConfig() != KXSM_OK) {
            KXTRACE(kLevelError, "Failed to reload HTTP File Scan Configurations.");
            return fail();
        }
        changed = true;
    }
    if (IsChanged(KXSM_FEATURE_HOST_FILTER, lock)) {
        KXTRACE(kLevelInfo,
                "CHttpScanManager::CheckAndReloadConfig - Need reload reusable contexts for Hosts "
                "Filter");
        changed = true;
    }
    if (IsChanged(KXSM_FEATURE_URL_FILTER, lock)) {
        KXTRACE(kLevelInfo,
                "CHttpScanManager::CheckAndReloadConfig - Need reload reusable contexts for URL "
                "Filter");
        LoadUrlFilterAndContentScanSwitches();
        if (settings_.content_scan_on && CContentScan::ReadConfig(*this, settings_) != KXSM_OK) {
            KXTRACE(kLevelError, "Failed to reload HTTP Content Scan Configurations.");
            return fail();
        }
        changed = true;
    }
    if (IsChanged(KXSM_FEATURE_PRIVACY, lock)) {
        KXTRACE(kLevelInfo,
                "CHttpScanManager::CheckAndReloadConfig - Need reload reusable contexts for "
                "Privacy Data Protection");
        changed = true;
    }
    if (IsChanged(KXSM_FEATURE_FILE_EVENT, lock)) {
        LoadHfeConfig();
        changed = true;
    }
    if (IsChanged(KXSM_FEATURE_SAL, lock)) {
        LoadSalConfig();
        changed = true;
    }
    if (IsChanged(KXSM_MODULE_ID, lock)) {
        LoadSafeSearchConfig();
        FreeReusableContexts();
    } else if (changed) {
        FreeReusableContexts();
    }
    return KXSM_OK;
}
