// A module for the driver tests: it keeps a copy of every content block it
// is handed (with the size of its body), sets the flags a test asks for at
// each first scan and answers the results a test queues. A body in a file
// counts the file's size.
#include <cstring>
#include <deque>
#include <filesystem>
#include <system_error>
#include <vector>

#include "kxsm/KxsmHttp.h"

namespace {
std::vector<KxsmContentBlock> g_blocks;
std::vector<uint64_t> g_body_sizes;
int g_file_bodies = 0;
std::deque<int32_t> g_results;
uint32_t g_request_flags = 0;   // set at the request's first scan
uint32_t g_response_flags = 0;  // set at the response's first scan
uint64_t g_next = 1;
}  // namespace

extern "C" {

KXSM_EXPORT int32_t KxsmInit(const KxsmHostTable*) { return KXSM_OK; }
KXSM_EXPORT int32_t KxsmExit(void) { return KXSM_OK; }
KXSM_EXPORT uint64_t KxsmCreateContext(const KxsmContextConfig*) { return g_next++; }
KXSM_EXPORT void KxsmFreeContext(uint64_t) {}
KXSM_EXPORT int32_t KxsmScan(uint64_t, KxsmDescriptor* descriptor) {
    KxsmContentBlock* block = descriptor->block;
    uint64_t body = 0;
    for (const KxsmPayload* p = block->payloads; p != nullptr; p = p->next) {
        if (p->type != KXSM_PAYLOAD_BODY) continue;
        if (p->storage == KXSM_STORAGE_FILE) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(static_cast<const char*>(p->data), ec);
            body += ec ? 0 : static_cast<uint64_t>(size);
            ++g_file_bodies;
        } else {
            body += p->size;
        }
    }
    KxsmContentBlock copy;
    std::memcpy(&copy, block, sizeof copy);
    copy.payloads = nullptr;
    g_blocks.push_back(copy);
    g_body_sizes.push_back(body);
    // As the module does: the first scan and the passes that ask for one
    // clear their flag.
    if (copy.flags & KXSM_CB_1ST_SCAN) {
        block->flags &= ~KXSM_CB_1ST_SCAN;
        block->flags |= block->direction == KXSM_DIRECTION_REQUEST ? g_request_flags
                                                                   : g_response_flags;
    }
    if (copy.flags & KXSM_CB_IDENTIFY_TYPE) block->flags &= ~KXSM_CB_IDENTIFY_TYPE;
    if (copy.flags & KXSM_CB_PRE_1ST_SCAN) block->flags &= ~KXSM_CB_PRE_1ST_SCAN;
    if (g_results.empty()) return KXSM_RESULT_PASS;
    const int32_t r = g_results.front();
    g_results.pop_front();
    return r;
}

// The blocks seen so far, oldest first; `count` receives how many.
KXSM_EXPORT const KxsmContentBlock* RecordedBlocks(size_t* count) {
    *count = g_blocks.size();
    return g_blocks.data();
}

// Bytes of body of each block seen, in the same order.
KXSM_EXPORT const uint64_t* RecordedBodySizes(size_t* count) {
    *count = g_body_sizes.size();
    return g_body_sizes.data();
}

// How many blocks carried their body as a file.
KXSM_EXPORT int RecordedFileBodies(void) { return g_file_bodies; }

// Forgets what was seen and asked for.
KXSM_EXPORT void ResetRecording(void) {
    g_file_bodies = 0;
    g_blocks.clear();
    g_body_sizes.clear();
    g_results.clear();
    g_request_flags = g_response_flags = 0;
}

KXSM_EXPORT void SetFirstScanFlags(uint32_t request, uint32_t response) {
    g_request_flags = request;
    g_response_flags = response;
}

// The next scans answer these results, in order; then pass.
KXSM_EXPORT void QueueResult(int32_t result) { g_results.push_back(result); }

}  // extern "C"
