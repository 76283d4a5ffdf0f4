// Every byte the host handed over with a content block: the block, each
// payload record and its counted data, in chain order.
#pragma once

#include <cstdint>
#include <vector>

#include "kxsm/KxsmHttp.h"

inline std::vector<uint8_t> Snapshot(const KxsmContentBlock* block) {
    const auto* b = reinterpret_cast<const uint8_t*>(block);
    std::vector<uint8_t> bytes(b, b + sizeof *block);
    for (const KxsmPayload* p = block->payloads; p != nullptr; p = p->next) {
        const auto* r = reinterpret_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), r, r + sizeof *p);
        const auto* d = static_cast<const uint8_t*>(p->data);
        bytes.insert(bytes.end(), d, d + p->size);
    }
    return bytes;
}
