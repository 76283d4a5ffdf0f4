// The configuration records a host serves to the module: every section and
// switch the module reads, held in one struct, and the list of reads that
// serves them. Shared by the test host and the engine host.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "kxsm/KxsmHttp.h"

namespace KxHost {

// The configuration reads of the module, to name one in
// HostConfiguration::status.
enum class ConfigRead {
    Common,           // section 0
    WebMail,          // section 1
    ContinueBrowse,   // section 2
    FileEvent,        // section 3
    AsyncRating,      // section 5
    SafeSearch,       // section 6
    WebMailVirus,     // KxpxReadConfigEx(3, 1, 0)
    FileScan,         // KxpxReadConfigEx(0, 1, 1)
    ContentScan,      // KxpxReadConfigEx(0, 4, 4)
    WebMailSwitch,    // KxpxReadConfigEx(10003, 1, 0)
    FileScanSwitch,   // KxpxReadConfigEx(10003, 1, 1)
    UrlFilterSwitch,  // KxpxReadConfigEx(10003, 4, 3)
    ContentScanSwitch,  // KxpxReadConfigEx(10003, 4, 4)
    SafeSearchSwitch,   // KxpxReadConfigEx(10003, 0x20000, 6)
    FileEventSwitch,  // KxpxReadConfig(10003, 0x100, 0)
    SalSwitch,        // KxpxReadConfig(10003, 0x200, 0)
};

// A common configuration record that names the shipped alert pages
// (AlertPages/ beside the module); every other field is zero.
KxsmCommonConfig DefaultCommonConfig();

// Every record and switch the module reads. All zero (every feature off)
// unless set, except that the common record names the shipped alert pages.
struct HostConfiguration {
    KxsmCommonConfig common = DefaultCommonConfig();
    KxsmWebMailConfig web_mail{};
    KxsmContinueBrowseConfig continue_browse{};
    KxsmFileEventConfig file_event{};
    KxsmAsyncRatingConfig async_rating{};
    KxsmSafeSearchConfig safe_search{};
    KxsmWebMailVirusConfig web_mail_virus{};
    KxsmFileScanConfig file_scan{};
    KxsmContentScanConfig content_scan{};
    // Switches: the first u32 of their 260-byte record.
    uint32_t web_mail_on = 0;
    uint32_t file_scan_on = 0;
    uint32_t url_filter_on = 0;
    uint32_t content_scan_on = 0;
    uint32_t safe_search_on = 0;
    uint32_t file_event_on = 0;
    uint32_t sal_on = 0;
    // A read listed here answers this status (its record is still served).
    std::map<ConfigRead, int32_t> status;
};

// One read of the module and what it is answered: KxpxReadConfigEx when
// `ex` (section is then the sub-type), else KxpxReadConfig.
struct ConfigRecord {
    bool ex = false;
    uint32_t cls = 0;
    uint32_t feature = 0;
    uint32_t section = 0;
    std::vector<uint8_t> bytes;
    int32_t status = 0;
};

// Every read that serves `config`.
std::vector<ConfigRecord> ConfigRecords(const HostConfiguration& config);

// The records a host serves, by read; WriteConfig stores its record as the
// answer of the same KxpxReadConfig. Thread-safe.
class ConfigStore {
public:
    // Serves every read of `config`, replacing what those reads served.
    void Serve(const HostConfiguration& config);
    void Set(bool ex, uint32_t cls, uint32_t feature, uint32_t section,
             std::vector<uint8_t> bytes, int32_t status = 0);
    // Copies the record (cut to *size, which is set to the bytes copied) and
    // answers its status; a read not served answers `missing` and leaves the
    // buffer alone; a null buffer or size answers -3.
    int32_t Read(bool ex, uint32_t cls, uint32_t feature, uint32_t section, void* buf,
                 uint32_t* size, int32_t missing = KXSM_E_FAIL) const;
    // -3 for a null record with a size; 0 once stored.
    int32_t Write(uint32_t cls, uint32_t feature, uint32_t section, const void* buf,
                  uint32_t size);

private:
    using Key = std::tuple<bool, uint32_t, uint32_t, uint32_t>;
    mutable std::mutex mu_;
    std::map<Key, std::pair<std::vector<uint8_t>, int32_t>> records_;
};

}  // namespace KxHost
