// The scan manager: one static instance behind the exports. It owns the
// host service table, the settings and every scan context (active map and
// pool).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "KxpxLock.h"
#include "kxsm/KxsmHttp.h"

class CHttpScanContext;

// Setting values the scan contexts copy at setup. Everything is off until
// the host's configuration has been read.
struct CHttpScanSettings {
    bool web_mail_on = false;
    bool file_scan_on = false;
    bool url_filter_on = false;
    bool content_scan_on = false;
    bool async_rating_on = false;
    uint32_t async_rating_value = 0;
    bool file_event_on = false;
    bool sal_on = false;
    bool safe_search_on = false;
    uint32_t web_mail_size_limit = 0;  // bytes
    uint32_t file_size_limit = 0;      // bytes
    uint32_t file_event_size_limit = 0;
};

class CHttpScanManager {
public:
    // At most this many freed contexts are kept for reuse.
    static constexpr size_t kPoolLimit = 20;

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
    const KxsmCommonConfig& CommonConfig() const { return common_config_; }

    // ReportError(proto, module id, status); nothing when no table is held.
    void ReportError(uint32_t proto, int32_t status) const;

    // Counts for tests and tools.
    size_t ActiveCount();
    size_t PooledCount();

private:
    uint64_t CreateContext(const KxsmContextConfig& config);
    uint64_t TakePooledContext();
    int32_t ReadConfiguration();

    std::atomic<const KxsmHostTable*> table_{nullptr};
    KxsmCommonConfig common_config_{};

    std::map<uint64_t, CHttpScanContext*> active_;
    std::map<uint64_t, CHttpScanContext*> pool_;
    CKxCriticalSection registry_lock_;

    CHttpScanSettings settings_;
};
