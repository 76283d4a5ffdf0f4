// Content scan from phrase rules: the parts of one transaction (request
// header, response header, response body blocks) are fed in turn; the
// rating adds the scores of the phrases found (ASCII case ignored, each
// phrase counted once) and blocks from the block score. Parts are scanned
// as they arrive, with a tail kept so a phrase split between two body
// blocks is still found; nothing is buffered whole. A response body the
// response header says is gzip or deflate encoded is scanned as decoded,
// block by block, up to kMaxDecodedBytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "EngineConfig.h"
#include "kxsm/KxsmRecords.h"

namespace KxEngines {

struct Inflater;
struct InflaterFree {
    void operator()(Inflater* i) const;
};

// What one transaction has shown so far (one per engine context).
struct ContentState {
    std::vector<bool> found;
    std::string tail;       // the end of the last part, lower case
    uint32_t part = 0;      // scan type of the last part
    bool encoded = false;   // the response header names gzip or deflate
    std::unique_ptr<Inflater, InflaterFree> inflater;  // the body's decoder, once started
    uint64_t decoded = 0;   // body bytes decoded so far
};

// Decoded body bytes scanned at most: past them a compressed body (a small
// one may expand a thousand times) is not decoded further.
constexpr uint64_t kMaxDecodedBytes = uint64_t{64} << 20;

class ContentScanEngine {
public:
    void Load(const ContentScanRules& rules);
    void Start(ContentState& state) const;
    // `part` is the scan type of the part (11, 13, 14); a new part does not
    // continue the text of the one before.
    void Add(ContentState& state, uint32_t part, std::string_view data) const;
    // Result 0 clean, 1 block, 2 suspicious; the score is the sum, the
    // threat type that of the highest-scoring phrase found.
    KxsmContentScanVerdict Rate(const ContentState& state) const;
    const ContentScanRules& Rules() const { return rules_; }

private:
    void Scan(ContentState& state, uint32_t part, std::string_view data) const;
    // Decodes `data` into Scan; false when it is not a valid stream, so the
    // caller scans it as it is.
    bool ScanDecoded(ContentState& state, uint32_t part, std::string_view data) const;

    ContentScanRules rules_;
    std::vector<std::string> lowered_;
    size_t longest_ = 0;
};

}  // namespace KxEngines
