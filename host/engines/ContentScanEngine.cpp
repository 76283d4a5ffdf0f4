#include "ContentScanEngine.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "ListFile.h"
#include "kxsm/KxsmRecords.h"

namespace KxEngines {

struct Inflater {
    z_stream z{};
};

void InflaterFree::operator()(Inflater* i) const {
    inflateEnd(&i->z);
    delete i;
}

namespace {

// Whether a response header's Content-Encoding is one gzip or deflate
// coding, which the body is then decoded from; any other (or a chain of
// codings) is scanned as it comes.
bool NamesGzipOrDeflate(std::string_view header) {
    bool found = false;
    while (!header.empty()) {
        const size_t end = header.find('\n');
        std::string_view line = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos ||
            !KxPlatform::AsciiEqualsNoCase(line.substr(0, colon), "content-encoding"))
            continue;
        std::string_view value = line.substr(colon + 1);
        const size_t first = value.find_first_not_of(" \t");
        value = first == std::string_view::npos ? std::string_view() : value.substr(first);
        value = value.substr(0, value.find_last_not_of(" \t\r") + 1);
        if (found) return false;  // two fields: a chain
        found = KxPlatform::AsciiEqualsNoCase(value, "gzip") ||
                KxPlatform::AsciiEqualsNoCase(value, "x-gzip") ||
                KxPlatform::AsciiEqualsNoCase(value, "deflate");
        if (!found) return false;
    }
    return found;
}

}  // namespace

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
    state.encoded = false;
    state.inflater.reset();
    state.decoded = 0;
}

void ContentScanEngine::Add(ContentState& state, uint32_t part, std::string_view data) const {
    if (state.found.size() != lowered_.size()) Start(state);
    if (part == KXSM_SCAN_CONTENT_RESPONSE_HEADER) {
        state.encoded = NamesGzipOrDeflate(data);
        state.inflater.reset();
        state.decoded = 0;
    }
    if (part == KXSM_SCAN_CONTENT_RESPONSE_BODY && state.encoded && ScanDecoded(state, part, data))
        return;
    Scan(state, part, data);
}

bool ContentScanEngine::ScanDecoded(ContentState& state, uint32_t part,
                                    std::string_view data) const {
    if (!state.inflater) {
        std::unique_ptr<Inflater, InflaterFree> i(new Inflater);
        // 32 more window bits: a gzip or a zlib header, told from its bytes.
        if (inflateInit2(&i->z, 32 + MAX_WBITS) != Z_OK) {
            delete i.release();
            state.encoded = false;
            return false;
        }
        state.inflater = std::move(i);
    }
    z_stream& z = state.inflater->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    char out[16384];
    while (z.avail_in > 0 && state.decoded < kMaxDecodedBytes) {
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = sizeof out;
        const int status = inflate(&z, Z_NO_FLUSH);
        const size_t got = sizeof out - z.avail_out;
        state.decoded += got;
        Scan(state, part, std::string_view(out, got));
        if (status == Z_STREAM_END) {
            // Members of a gzip file one after another.
            if (z.avail_in == 0 || inflateReset(&z) != Z_OK) break;
            continue;
        }
        if (status != Z_OK && status != Z_BUF_ERROR) {
            // Not what the header said: the rest is scanned as it is.
            state.encoded = false;
            Scan(state, part, std::string_view(reinterpret_cast<const char*>(z.next_in), z.avail_in));
            return true;
        }
        if (status == Z_BUF_ERROR && got == 0) break;
    }
    return true;
}

void ContentScanEngine::Scan(ContentState& state, uint32_t part, std::string_view data) const {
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
