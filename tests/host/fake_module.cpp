// A minimal module for the loader tests: counts its initialisations in
// static state (so separate loads can be told apart) and reports the count
// to the host. Built once more without KxsmScan.
#include "kxsm/KxsmHttp.h"

namespace {
int32_t g_inits = 0;
}

extern "C" {

KXSM_EXPORT int32_t KxsmInit(const KxsmHostTable* table) {
    if (table == nullptr) return KXSM_E_INVALID_ARG;
    ++g_inits;
    table->ReportError(0, KXSM_MODULE_ID, g_inits);
    return g_inits;
}

KXSM_EXPORT int32_t KxsmExit(void) { return 0; }

KXSM_EXPORT uint64_t KxsmCreateContext(const KxsmContextConfig* config) {
    return config != nullptr ? config->features : 0;
}

KXSM_EXPORT void KxsmFreeContext(uint64_t) {}

#ifndef FAKE_WITHOUT_SCAN
KXSM_EXPORT int32_t KxsmScan(uint64_t handle, KxsmDescriptor*) {
    return static_cast<int32_t>(handle);
}
#endif

}  // extern "C"
