#include "HttpScanManager.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "DebugLog.h"
#include "HttpScanContext.h"
#include "KxComn_Storage.h"
#include "KxTrace.h"
#include "Utility.h"

using KxCommon::kLevelError;
using KxCommon::kLevelInfo;
using KxCommon::kLevelTrace;

namespace {

constexpr char kModuleName[] = "KxsmHttp";
constexpr char kSettingsFile[] = "KxProxy.ini";

// Slots the module calls unconditionally; 5 and 26 are reserved and
// 22, 23 and 30 are optional.
bool MissingRequiredSlot(const KxsmHostTable* table, uint32_t* slot) {
    const auto* slots = reinterpret_cast<void* const*>(table);
    for (uint32_t i = 0; i < KXSM_HOST_TABLE_SLOTS; ++i) {
        if (i == 5 || i == 26 || i == 22 || i == 23 || i == 30) continue;
        if (!slots[i]) {
            *slot = i;
            return true;
        }
    }
    return false;
}

}  // namespace

void CHttpScanManager::ReportError(uint32_t proto, int32_t status) const {
    if (const KxsmHostTable* table = HostTable()) table->ReportError(proto, KXSM_MODULE_ID, status);
}

int32_t CHttpScanManager::Init(const KxsmHostTable* table, const void* module_handle) {
    const std::string folder = KxCommon::GetApplicationPath(module_handle);
    KxCommon::Storage::Key key(KxCommon::Storage::kKindIniFile, folder, kSettingsFile);
    KxCommon::DebugLog::Instance().Initialize(kModuleName, key);

    KXTRACE(kLevelTrace, "KxsmInit() called");
    if (!table) {
        KXTRACE(kLevelError, "KxsmInit() - host service table is NULL");
        return KXSM_E_INVALID_ARG;
    }
    uint32_t slot = 0;
    if (MissingRequiredSlot(table, &slot)) {
        // Nothing can be reported without a usable table.
        KXTRACE(kLevelError, "KxsmInit() - host service table slot %lu is NULL", slot);
        return KXSM_E_INVALID_ARG;
    }
    table_.store(table, std::memory_order_release);
    module_handle_ = module_handle;

    KxpxSingleLock config_lock(&config_lock_);
    int32_t status = ReadConfiguration();
    if (status != KXSM_OK) {
        KXTRACE(kLevelError, "readConfiguration() failed (ret=%ld)", status);
        ReportError(0, status);
        return status;
    }
    LoadContinueBrowseData();

    const std::string_view history_file(
        common_config_.url_history_file,
        strnlen(common_config_.url_history_file, sizeof(common_config_.url_history_file)));
    status = url_history_.Initialize(module_handle, history_file, common_config_.url_history_limit);
    if (status != KXSM_OK) {
        KXTRACE(kLevelError, "Failed to initialize URL history (err=%ld)", status);
        ReportError(0, status);
        return status;
    }
    // The loader reports its own failure to the host.
    status = alert_pages_.Initialize(module_handle, common_config_,
                                     [this](int32_t failed) { ReportError(0, failed); });
    if (status != KXSM_OK) {
        KXTRACE(kLevelError, "Failed to initialize alert pages (err=%ld)", status);
        return status;
    }

    LoadExclusionExtensions(common_config_);
    LoadFeatureConfigs();
    config_lock.Unlock();

    partial_downloads_.SetTimeout(kPartialDownloadTimeout);
    partial_downloads_.SetMaxEntries(kPartialDownloadMaxEntries);

    KXTRACE(kLevelTrace, "KxsmInit() returns");
    return KXSM_OK;
}

int32_t CHttpScanManager::Exit() {
    KxCommon::DebugLog::Instance().Uninitialize();
    // Waits for the host to free every live context.
    while (!FreeReusableContexts()) KxPlatform::Sleep(50);
    return KXSM_OK;
}

CHttpScanManager::CActiveShard& CHttpScanManager::ShardOf(uint64_t handle) {
    // Handles are heap addresses: the bits above the alignment, mixed.
    static_assert(kActiveShards == 16, "four bits pick the shard");
    return active_[((handle >> 4) * 0x9E3779B97F4A7C15ull) >> 60];
}

bool CHttpScanManager::FreeReusableContexts() {
    KxpxSingleLock lock(&registry_lock_);
    for (CActiveShard& shard : active_) shard.lock.Lock();
    bool empty = pool_.empty();
    for (const CActiveShard& shard : active_) empty = empty && shard.contexts.empty();
    if (!empty) {
        for (auto& entry : pool_) delete entry.second;
        pool_.clear();
        for (CActiveShard& shard : active_) {
            for (auto& entry : shard.contexts) entry.second->reuse_flag_ = 0;
        }
    }
    for (size_t i = kActiveShards; i-- > 0;) active_[i].lock.Unlock();
    return empty;
}

uint64_t CHttpScanManager::TakePooledContext() {
    KxpxSingleLock lock(&registry_lock_);
    if (pool_.empty()) return 0;
    // The entry moves between the maps as it is: nothing is allocated or
    // freed under the locks.
    auto entry = pool_.extract(pool_.begin());  // smallest handle
    const uint64_t handle = entry.key();
    CActiveShard& shard = ShardOf(handle);
    KxpxSingleLock shard_lock(&shard.lock);
    shard.contexts.insert(std::move(entry));
    return handle;
}

uint64_t CHttpScanManager::CreateContextExport(const KxsmContextConfig* config) {
    KXTRACE(kLevelTrace, "KxsmCreateContext() called");
    if (!config) {
        KXTRACE(kLevelError, "Config is NULL");
        ReportError(0, KXSM_E_INVALID_ARG);
        return 0;
    }
    if (!HostTable()) {
        KXTRACE(kLevelError, "KxsmCreateContext() called before KxsmInit()");
        return 0;
    }
    const int32_t status = CheckAndReloadConfig(*config);
    if (status != KXSM_OK) {
        KXTRACE(kLevelError, "Failed to reload configuration (err=%ld", status);
        return 0;
    }
    const uint64_t handle = CreateContext(*config);
    KXTRACE(kLevelTrace, "KxsmCreateContext() return");
    return handle;
}

uint64_t CHttpScanManager::CreateContext(const KxsmContextConfig& config) {
    if (const uint64_t pooled = TakePooledContext()) {
        // A pooled context keeps the features it was set up with.
        KXTRACE(kLevelInfo, "CHttpScanManager::CreateContext - Reused a context");
        return pooled;
    }
    KXTRACE(kLevelInfo, "CHttpScanManager::CreateContext - Use new context");
    if (config.protocol_id != KXSM_PROTOCOL_ID) {
        KXTRACE(kLevelError, "Unexpected protocol (type=%d)", config.protocol_id);
        ReportError(0, KXSM_E_INVALID_ARG);
        return 0;
    }
    auto* context = new (std::nothrow) CHttpScanContext();
    if (!context) {
        KXTRACE(kLevelError, "No memory when creating new context");
        ReportError(0, KXSM_E_NO_MEMORY);
        return 0;
    }
    if (context->Setup(this, config) != KXSM_OK) {
        delete context;
        KXTRACE(kLevelError, "Failed to initialize new context");
        ReportError(0, KXSM_E_FAIL);
        return 0;
    }
    const auto handle = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context));
    try {
        CActiveShard& shard = ShardOf(handle);
        KxpxSingleLock lock(&shard.lock);
        shard.contexts.emplace(handle, context);
    } catch (const std::bad_alloc&) {
        delete context;
        KXTRACE(kLevelError, "No memory when creating new context");
        ReportError(0, KXSM_E_NO_MEMORY);
        return 0;
    }
    return handle;
}

void CHttpScanManager::FreeContext(uint64_t handle) {
    KXTRACE(kLevelTrace, "KxsmFreeContext() called");
    if (handle == KXSM_FREE_ALL_REUSABLE) {
        FreeReusableContexts();
        KXTRACE(kLevelTrace, "Freed all reusable contexts - KxsmFreeContext() return");
        return;
    }
    {
        KxpxSingleLock lock(&registry_lock_);
        CActiveShard& shard = ShardOf(handle);
        KxpxSingleLock shard_lock(&shard.lock);
        auto it = shard.contexts.find(handle);
        if (it == shard.contexts.end()) {
            KXTRACE(kLevelError, "Invalid scan context passed to KxsmFreeContext()");
            ReportError(0, KXSM_E_INVALID_ARG);
        } else {
            auto entry = shard.contexts.extract(it);
            shard_lock.Unlock();  // the registry lock keeps the flush out
            CHttpScanContext* context = entry.mapped();
            if (pool_.size() < kPoolLimit && context->reuse_flag_ == 1) {
                pool_.insert(std::move(entry));
            } else {
                delete context;
            }
        }
    }
    KXTRACE(kLevelTrace, "KxsmFreeContext() return");
}

int32_t CHttpScanManager::Scan(uint64_t handle, KxsmDescriptor* descriptor) {
    KXTRACE(kLevelTrace, "KxsmScan() called");
    CHttpScanContext* context = nullptr;
    {
        CActiveShard& shard = ShardOf(handle);
        KxpxSingleLock lock(&shard.lock);
        auto it = shard.contexts.find(handle);
        if (it != shard.contexts.end()) context = it->second;
    }
    if (!context) {
        KXTRACE(kLevelError, "Invalid scan context passed to KxsmScan()");
        ReportError(0, KXSM_E_INVALID_ARG);
        return KXSM_RESULT_FAILED;
    }
    if (!descriptor) {
        KXTRACE(kLevelError, "Content Block passed to KxsmScan() is NULL");
        ReportError(0, KXSM_E_INVALID_ARG);
        return KXSM_RESULT_FAILED;
    }
    const int32_t result = context->Dispatch(descriptor);
    KXTRACE(kLevelTrace, "KxsmScan() return (result=%d)", result);
    return result;
}

size_t CHttpScanManager::ActiveCount() {
    size_t count = 0;
    for (CActiveShard& shard : active_) {
        KxpxSingleLock lock(&shard.lock);
        count += shard.contexts.size();
    }
    return count;
}

size_t CHttpScanManager::PooledCount() {
    KxpxSingleLock lock(&registry_lock_);
    return pool_.size();
}
