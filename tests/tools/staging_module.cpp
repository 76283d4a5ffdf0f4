// A stand-in module that asks for every response stage (identify type, body
// blocks, the body) and reports, for each block it is given, the flags it
// came with plus 0x10000 when it carried a body. This checks how the
// command-line host drives a transaction, apart from any real scanning.
#include "kxsm/KxsmHttp.h"

namespace {
const KxsmHostTable* g_table = nullptr;
}

extern "C" {

KXSM_EXPORT int32_t KxsmInit(const KxsmHostTable* table) {
    g_table = table;
    return table != nullptr ? KXSM_OK : KXSM_E_INVALID_ARG;
}

KXSM_EXPORT int32_t KxsmExit(void) { return KXSM_OK; }

KXSM_EXPORT uint64_t KxsmCreateContext(const KxsmContextConfig*) { return 1; }

KXSM_EXPORT void KxsmFreeContext(uint64_t) {}

KXSM_EXPORT int32_t KxsmScan(uint64_t, KxsmDescriptor* d) {
    KxsmContentBlock* block = d->block;
    bool has_body = false;
    for (const KxsmPayload* p = block->payloads; p != nullptr; p = p->next) {
        if (p->type == KXSM_PAYLOAD_BODY && p->size > 0) has_body = true;
    }
    const uint32_t flags = block->flags;
    g_table->ReportError(KXSM_PROTOCOL_ID, KXSM_MODULE_ID,
                         static_cast<int32_t>(flags | (has_body ? 0x10000u : 0u)));
    if (flags & KXSM_CB_1ST_SCAN) {
        block->flags &= ~KXSM_CB_1ST_SCAN;
        block->flags |= block->direction == KXSM_DIRECTION_RESPONSE
                            ? KXSM_CB_IDENTIFY_TYPE | KXSM_CB_BLOCKS_REQUIRED |
                                  KXSM_CB_BODY_REQUIRED
                            : KXSM_CB_BODY_REQUIRED;
    } else if (flags & KXSM_CB_IDENTIFY_TYPE) {
        block->flags &= ~KXSM_CB_IDENTIFY_TYPE;
    }
    return KXSM_RESULT_PASS;
}

}  // extern "C"
