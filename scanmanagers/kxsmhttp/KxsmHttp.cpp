// The five exports: thin forwarders to the one scan manager. No C++
// exception may cross into the host.
#include <new>

#include "HttpScanManager.h"
#include "KxTrace.h"
#include "kxsm/KxsmHttp.h"

namespace {

CHttpScanManager g_manager;

// Any address inside this module identifies its file.
const void* ModuleHandle() { return reinterpret_cast<const void*>(&g_manager); }

}  // namespace

extern "C" {

KXSM_EXPORT int32_t KxsmInit(const KxsmHostTable* table) {
    try {
        return g_manager.Init(table, ModuleHandle());
    } catch (const std::bad_alloc&) {
        return KXSM_E_NO_MEMORY;
    } catch (...) {
        return KXSM_E_FAIL;
    }
}

KXSM_EXPORT int32_t KxsmExit(void) {
    try {
        return g_manager.Exit();
    } catch (...) {
        return KXSM_E_FAIL;
    }
}

KXSM_EXPORT uint64_t KxsmCreateContext(const KxsmContextConfig* config) {
    try {
        return g_manager.CreateContextExport(config);
    } catch (...) {
        return 0;
    }
}

KXSM_EXPORT void KxsmFreeContext(uint64_t handle) {
    try {
        g_manager.FreeContext(handle);
    } catch (...) {
    }
}

KXSM_EXPORT int32_t KxsmScan(uint64_t handle, KxsmDescriptor* descriptor) {
    try {
        return g_manager.Scan(handle, descriptor);
    } catch (...) {
        return KXSM_RESULT_FAILED;
    }
}

}  // extern "C"
