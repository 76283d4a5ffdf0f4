// The scan manager: one static instance behind the exports. It owns the
// host service table, the settings and every scan context (active map and
// pool).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "AltContents.h"
#include "KxpxLock.h"
#include "PartialDownloadUrlList.h"
#include "UrlHistoryManager.h"
#include "kxsm/KxsmHttp.h"

class CHttpScanContext;

// Largest size in KB whose byte count fits in 32 bits.
constexpr uint32_t kMaxSizeKb = 0x3FFFFF;
// Bytes of a size configured in KB; false when it does not fit, and the
// size is then taken as unlimited (0xFFFFFFFF).
bool KbToBytes(uint32_t kb, uint32_t* bytes);

// A setting word that a configuration reload rewrites while scan threads
// read it: relaxed atomic loads and stores, so a reader sees either the old
// or the new value and never a torn one.
template <class T>
class CSettingWord {
public:
    constexpr CSettingWord(T value = T{}) noexcept : value_(value) {}
    CSettingWord(const CSettingWord&) = delete;
    CSettingWord& operator=(const CSettingWord&) = delete;
    operator T() const noexcept { return value_.load(std::memory_order_relaxed); }
    CSettingWord& operator=(T value) noexcept {
        value_.store(value, std::memory_order_relaxed);
        return *this;
    }

private:
    std::atomic<T> value_;
};

// Setting values read from the host. Everything is 0/off until the host's
// configuration has been read. Sizes are in bytes unless named otherwise.
struct CHttpScanSettings {
    // Web mail.
    CSettingWord<uint32_t> web_mail_size_limit;
    CSettingWord<uint32_t> web_mail_change_size_limit;
    CSettingWord<uint32_t> web_mail_action_mode;
    CSettingWord<bool> web_mail_on;
    // HTTP file scan.
    CSettingWord<bool> file_scan_on;
    CSettingWord<uint32_t> file_scan_action_mode;
    CSettingWord<uint32_t> file_size_limit;
    CSettingWord<uint32_t> file_scan_change_size_limit;
    // URL filter and HTTP content scan.
    CSettingWord<bool> url_filter_on;
    CSettingWord<bool> content_scan_on;
    CSettingWord<uint32_t> content_scan_action_mode;
    CSettingWord<uint32_t> content_scan_change_size_limit;
    // HTTP file event and script analysis.
    CSettingWord<bool> file_event_on;
    CSettingWord<uint32_t> file_event_method_mask;
    CSettingWord<uint32_t> file_event_size_limit;
    CSettingWord<bool> sal_on;
    // Asynchronous URL rating.
    CSettingWord<bool> async_rating_on;
    CSettingWord<uint32_t> async_rating_value;
    // SafeSearch.
    CSettingWord<bool> safe_search_on;
    CSettingWord<bool> safe_search_google;
    CSettingWord<bool> safe_search_bing;
    CSettingWord<bool> safe_search_yahoo;
    CSettingWord<bool> safe_search_youtube;
    // Continue browse.
    CSettingWord<bool> continue_browse_on;
    CSettingWord<uint32_t> continue_browse_token_lifetime;  // seconds
    CSettingWord<uint32_t> continue_browse_security_mode;
    CSettingWord<uint32_t> continue_browse_challenge_digits;
};

// The configuration lock as a reload check holds it: taken at the first
// change found (Take), released at the end of the check.
class CConfigReloadLock {
public:
    explicit CConfigReloadLock(CKxCriticalSection* lock) : lock_(lock) {}
    ~CConfigReloadLock() {
        if (held_) lock_->Unlock();
    }
    CConfigReloadLock(const CConfigReloadLock&) = delete;
    CConfigReloadLock& operator=(const CConfigReloadLock&) = delete;
    void Take() {
        if (!held_) {
            lock_->Lock();
            held_ = true;
        }
    }

private:
    CKxCriticalSection* lock_;
    bool held_ = false;
};

class CHttpScanManager {
public:
    // At most this many freed contexts are kept for reuse.
    static constexpr size_t kPoolLimit = 20;
    // A stopped download's URL is refused for this long after its last use.
    static constexpr uint32_t kPartialDownloadTimeout = 300;
    static constexpr uint32_t kPartialDownloadMaxEntries = 100;

    CHttpScanManager() = default;
    virtual ~CHttpScanManager() = default;
    CHttpScanManager(const CHttpScanManager&) = delete;
    CHttpScanManager& operator=(const CHttpScanManager&) = delete;

    // The exports forward here. `module_handle` identifies the module file
    // (on POSIX: any address inside it).
    int32_t Init(const KxsmHostTable* table, const void* module_handle);
    int32_t Exit();
    uint64_t CreateContextExport(const KxsmContextConfig* config);
    void FreeContext(uint64_t handle);
    int32_t Scan(uint64_t handle, KxsmDescriptor* descriptor);

    // Destroys every pooled context and marks every active one to be
    // destroyed when freed; true when both maps were empty already.
    bool FreeReusableContexts();

    const KxsmHostTable* HostTable() const { return table_.load(std::memory_order_acquire); }
    const CHttpScanSettings& Settings() const { return settings_; }
    CUrlHistoryManager& UrlHistory() { return url_history_; }
    // The URLs of downloads stopped in reset mode (the infected-URL list).
    CPartialDownloadUrlList& PartialDownloads() { return partial_downloads_; }
    // The alert page templates; lookups take the alert page lock.
    const CAlertPages& AlertPages() const { return alert_pages_; }
    // A copy: a reload may replace the record while another thread reads it.
    KxsmCommonConfig CommonConfig() const;

    // ---- configuration (HttpScanConfig.cpp) -------------------------------
    // Asks the host which features changed and reloads them; flushes the
    // pool when anything changed. 0, or -1 when a reload failed.
    int32_t CheckAndReloadConfig(const KxsmContextConfig& config);
    // Whether the identification type number is a file-scan target.
    bool IsHttpFileScanTargetType(int32_t type);
    // True when the target list is "*".
    bool IsScanAllFileTypes();
    // Whether the extension (any case, without the dot) is excluded.
    bool IsExclusionExtension(const char* extension) const;

    // Replace the target types from the file-scan record's text (at most
    // `size` bytes, NUL-terminated earlier or not) and the exclusion set
    // from a common record.
    void LoadTargetFileTypes(const char* text, size_t size);
    void LoadExclusionExtensions(const KxsmCommonConfig& record);
    // The target types as loaded, for tests and tools.
    std::set<std::string, std::less<>> TargetFileTypes();
    const std::set<std::string, std::less<>>& ExclusionExtensions() const {
        return exclusion_extensions_;
    }

    // Reads of the host's configuration for the loads here and in the
    // features: 0 or the host's status. A section is read into a zero-filled
    // buffer; a switch is on when its record's first word is non-zero.
    int32_t ReadSection(uint32_t section, void* buffer, uint32_t size);
    int32_t ReadSwitch(uint32_t feature, bool* on);
    int32_t ReadSwitchEx(uint32_t feature, uint32_t subtype, bool* on);

    // ReportError(proto, module id, status); nothing when no table is held.
    void ReportError(uint32_t proto, int32_t status) const;

    // Counts for tests and tools.
    size_t ActiveCount();
    size_t PooledCount();

private:
    uint64_t CreateContext(const KxsmContextConfig& config);
    uint64_t TakePooledContext();
    int32_t ReadConfiguration();

    // Configuration loads; each returns 0 or the host's status of the read
    // that failed (the callers decide which failures matter).
    int32_t LoadWebMailSettings();
    int32_t LoadContinueBrowseData();
    void LoadWebMailAndFileScanSwitches();
    void LoadUrlFilterAndContentScanSwitches();
    int32_t ReadFileScanConfig();
    int32_t LoadHfeConfig();
    int32_t LoadSalConfig();
    int32_t LoadSafeSearchConfig();
    void LoadFeatureConfigs();
    int32_t ReloadCommonConfig();
    // Asks the host; a change takes the reload lock before the caller reloads.
    bool IsChanged(uint32_t feature, CConfigReloadLock& lock);

    std::atomic<const KxsmHostTable*> table_{nullptr};
    CUrlHistoryManager url_history_;
    // The URL alert page maps, the four single pages and the alert page lock.
    CAlertPages alert_pages_;
    // Kept for the alert page reload, which reads files beside the module.
    const void* module_handle_ = nullptr;

    // The registry. The active map is spread over shards by handle, each
    // with its own lock, so scans on different contexts do not meet; the
    // pool has the registry lock. Lock order: registry lock, then shard
    // locks in index order. Holding all of them holds the whole registry.
    static constexpr size_t kActiveShards = 16;
    struct alignas(64) CActiveShard {
        CKxCriticalSection lock;
        std::map<uint64_t, CHttpScanContext*> contexts;
    };
    CActiveShard& ShardOf(uint64_t handle);
    CActiveShard active_[kActiveShards];
    std::map<uint64_t, CHttpScanContext*> pool_;
    CKxCriticalSection registry_lock_;

    // Written only by KxsmInit, before any context exists.
    std::set<std::string, std::less<>> exclusion_extensions_;
    // Guarded by target_type_lock_.
    std::set<std::string, std::less<>> target_types_;
    bool scan_all_file_types_ = false;
    CPartialDownloadUrlList partial_downloads_;
    CKxCriticalSection target_type_lock_;
    // Serialises KxsmInit's loads and the reloads of concurrent
    // KxsmCreateContext calls, and guards the common record.
    mutable CKxCriticalSection config_lock_;
    KxsmCommonConfig common_config_{};

    CHttpScanSettings settings_;
};
