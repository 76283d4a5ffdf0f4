// A module for the driver tests: it keeps a copy of every content block it
// is handed and passes everything.
#include <cstring>
#include <vector>

#include "kxsm/KxsmHttp.h"

namespace {
std::vector<KxsmContentBlock> g_blocks;
uint64_t g_next = 1;
}  // namespace

extern "C" {

KXSM_EXPORT int32_t KxsmInit(const KxsmHostTable*) { return KXSM_OK; }
KXSM_EXPORT int32_t KxsmExit(void) { return KXSM_OK; }
KXSM_EXPORT uint64_t KxsmCreateContext(const KxsmContextConfig*) { return g_next++; }
KXSM_EXPORT void KxsmFreeContext(uint64_t) {}
KXSM_EXPORT int32_t KxsmScan(uint64_t, KxsmDescriptor* descriptor) {
    KxsmContentBlock copy;
    std::memcpy(&copy, descriptor->block, sizeof copy);
    copy.payloads = nullptr;
    g_blocks.push_back(copy);
    return KXSM_RESULT_PASS;
}

// The blocks seen so far, oldest first; `count` receives how many.
KXSM_EXPORT const KxsmContentBlock* RecordedBlocks(size_t* count) {
    *count = g_blocks.size();
    return g_blocks.data();
}

}  // extern "C"
