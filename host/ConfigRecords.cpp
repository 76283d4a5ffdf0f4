#include "ConfigRecords.h"

#include "AlertPageDefaults.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace KxHost {

namespace {

template <class T>
std::vector<uint8_t> RecordBytes(const T& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return std::vector<uint8_t>(p, p + sizeof(T));
}

std::vector<uint8_t> SwitchBytes(uint32_t on) {
    KxsmSwitchConfig record{};
    record.on = on;
    return RecordBytes(record);
}

}  // namespace

KxsmCommonConfig DefaultCommonConfig() {
    KxsmCommonConfig record{};
    auto set = [](char* field, size_t size, const char* text) {
        std::strncpy(field, text, size - 1);
    };
    set(record.url_alert_definition, sizeof(record.url_alert_definition),
        KXSM_DEFAULT_URL_ALERT_PAGES);
    set(record.url_credibility_definition, sizeof(record.url_credibility_definition),
        KXSM_DEFAULT_URL_CREDIBILITY_PAGES);
    set(record.host_alert_page, sizeof(record.host_alert_page), KXSM_DEFAULT_HOST_ALERT_PAGE);
    set(record.host_error_page, sizeof(record.host_error_page), KXSM_DEFAULT_HOST_ERROR_PAGE);
    set(record.privacy_alert_page, sizeof(record.privacy_alert_page),
        KXSM_DEFAULT_PRIVACY_ALERT_PAGE);
    set(record.content_scan_alert_page, sizeof(record.content_scan_alert_page),
        KXSM_DEFAULT_CONTENT_SCAN_ALERT_PAGE);
    return record;
}

std::vector<ConfigRecord> ConfigRecords(const HostConfiguration& config) {
    auto status = [&config](ConfigRead read) {
        auto it = config.status.find(read);
        return it == config.status.end() ? 0 : it->second;
    };
    constexpr uint32_t kModule = KXSM_CONFIG_CLASS_MODULE;
    constexpr uint32_t kSwitch = KXSM_CONFIG_CLASS_SWITCH;
    auto read = [&](uint32_t cls, uint32_t feature, uint32_t section, std::vector<uint8_t> bytes,
                    ConfigRead which) {
        return ConfigRecord{false, cls, feature, section, std::move(bytes), status(which)};
    };
    auto read_ex = [&](uint32_t cls, uint32_t feature, uint32_t subtype,
                       std::vector<uint8_t> bytes, ConfigRead which) {
        return ConfigRecord{true, cls, feature, subtype, std::move(bytes), status(which)};
    };
    return {
        read(kModule, KXSM_MODULE_ID, KXSM_SECTION_COMMON, RecordBytes(config.common),
             ConfigRead::Common),
        read(kModule, KXSM_MODULE_ID, KXSM_SECTION_WEB_MAIL, RecordBytes(config.web_mail),
             ConfigRead::WebMail),
        read(kModule, KXSM_MODULE_ID, KXSM_SECTION_CONTINUE_BROWSE,
             RecordBytes(config.continue_browse), ConfigRead::ContinueBrowse),
        read(kModule, KXSM_MODULE_ID, KXSM_SECTION_FILE_EVENT, RecordBytes(config.file_event),
             ConfigRead::FileEvent),
        read(kModule, KXSM_MODULE_ID, KXSM_SECTION_ASYNC_RATING, RecordBytes(config.async_rating),
             ConfigRead::AsyncRating),
        read(kModule, KXSM_MODULE_ID, KXSM_SECTION_SAFE_SEARCH, RecordBytes(config.safe_search),
             ConfigRead::SafeSearch),
        read(kSwitch, KXSM_FEATURE_FILE_EVENT, 0, SwitchBytes(config.file_event_on),
             ConfigRead::FileEventSwitch),
        read(kSwitch, KXSM_FEATURE_SAL, 0, SwitchBytes(config.sal_on), ConfigRead::SalSwitch),
        read_ex(KXSM_CONFIG_CLASS_VIRUS, KXSM_FEATURE_VIRUS_SCAN, 0,
                RecordBytes(config.web_mail_virus), ConfigRead::WebMailVirus),
        read_ex(kModule, KXSM_FEATURE_VIRUS_SCAN, 1, RecordBytes(config.file_scan),
                ConfigRead::FileScan),
        read_ex(kModule, KXSM_FEATURE_URL_FILTER, 4, RecordBytes(config.content_scan),
                ConfigRead::ContentScan),
        read_ex(kSwitch, KXSM_FEATURE_VIRUS_SCAN, 0, SwitchBytes(config.web_mail_on),
                ConfigRead::WebMailSwitch),
        read_ex(kSwitch, KXSM_FEATURE_VIRUS_SCAN, 1, SwitchBytes(config.file_scan_on),
                ConfigRead::FileScanSwitch),
        read_ex(kSwitch, KXSM_FEATURE_URL_FILTER, 3, SwitchBytes(config.url_filter_on),
                ConfigRead::UrlFilterSwitch),
        read_ex(kSwitch, KXSM_FEATURE_URL_FILTER, 4, SwitchBytes(config.content_scan_on),
                ConfigRead::ContentScanSwitch),
        read_ex(kSwitch, KXSM_MODULE_ID, KXSM_SWITCH_SAFE_SEARCH,
                SwitchBytes(config.safe_search_on), ConfigRead::SafeSearchSwitch),
    };
}

void ConfigStore::Serve(const HostConfiguration& config) {
    for (ConfigRecord& r : ConfigRecords(config)) {
        Set(r.ex, r.cls, r.feature, r.section, std::move(r.bytes), r.status);
    }
}

void ConfigStore::Set(bool ex, uint32_t cls, uint32_t feature, uint32_t section,
                      std::vector<uint8_t> bytes, int32_t status) {
    std::lock_guard<std::mutex> lock(mu_);
    records_[{ex, cls, feature, section}] = {std::move(bytes), status};
}

int32_t ConfigStore::Read(bool ex, uint32_t cls, uint32_t feature, uint32_t section, void* buf,
                          uint32_t* size, int32_t missing) const {
    if (buf == nullptr || size == nullptr) return KXSM_E_INVALID_ARG;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find({ex, cls, feature, section});
    if (it == records_.end()) return missing;
    const auto& [bytes, status] = it->second;
    const auto n = static_cast<uint32_t>(std::min<size_t>(*size, bytes.size()));
    if (n > 0) std::memcpy(buf, bytes.data(), n);
    *size = n;
    return status;
}

int32_t ConfigStore::Write(uint32_t cls, uint32_t feature, uint32_t section, const void* buf,
                           uint32_t size) {
    if (buf == nullptr && size > 0) return KXSM_E_INVALID_ARG;
    const auto* p = static_cast<const uint8_t*>(buf);
    Set(false, cls, feature, section, std::vector<uint8_t>(p, p + size));
    return KXSM_OK;
}

}  // namespace KxHost
