#include "ContentScanEngine.h"

#include <algorithm>
#include <limits>

#include "ListFile.h"

namespace KxEngines {

void ContentScanEngine::Load(const ContentScanRules& rules) {
    rules_ = rules;
    lowered_.clear();
    longest_ = 0;
    for (const PhraseRule& r : rules_.rules) {
        lowered_.push_back(KxPlatform::AsciiLowerCopy(r.phrase));
        longest_ = std::max(longest_, r.phrase.size());
    }
}

void ContentScanEngine::Start(ContentState& state) const {
    state.found.assign(lowered_.size(), false);
    state.tail.clear();
    state.part = 0;
}

void ContentScanEngine::Add(ContentState& state, uint32_t part, std::string_view data) const {
    if (state.found.size() != lowered_.size()) Start(state);
    if (part != state.part) state.tail.clear();
    state.part = part;
    std::string text = state.tail + KxPlatform::AsciiLowerCopy(data);
    for (size_t i = 0; i < lowered_.size(); ++i) {
        if (!state.found[i] && text.find(lowered_[i]) != std::string::npos) state.found[i] = true;
    }
    const size_t keep = longest_ > 0 ? longest_ - 1 : 0;
    state.tail = text.size() > keep ? text.substr(text.size() - keep) : text;
}

KxsmContentScanVerdict ContentScanEngine::Rate(const ContentState& state) const {
    KxsmContentScanVerdict v{};
    uint64_t total = 0;
    uint32_t best = 0;
    bool any = false;
    for (size_t i = 0; i < state.found.size() && i < rules_.rules.size(); ++i) {
        if (!state.found[i]) continue;
        const PhraseRule& r = rules_.rules[i];
        total += r.score;
        if (!any || r.score > best) {
            best = r.score;
            v.threat_type = r.threat_type;
            any = true;
        }
    }
    v.score = static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max()));
    if (total >= rules_.block_score) {
        v.result = 1;
    } else if (rules_.suspicious_score != 0 && total >= rules_.suspicious_score) {
        v.result = 2;
    }
    if (v.result == 0) v.threat_type = 0;
    return v;
}

}  // namespace KxEngines
