#include "HttpBodyEncoding.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

#include "HttpParseUtil.h"
#include "KxAscii.h"

#include "KxTrace.h"

using KxCommon::kLevelError;

CompressType GetContentEncoding(const CHttpScanDataBase& data) {
    std::string value;
    if (!data.GetHeaderValue("Content-Encoding:", value)) return kCompressNone;
    return CompressTypeOfEncoding(value.c_str());
}

int32_t DecodeBodyToFile(CHttpScanData& data, const std::string& folder, uint64_t size_limit,
                         std::string& decoded) {
    if (!data.HasBody()) return KXSM_E_FAIL;
    const int32_t moved = data.ConvertBodyToFile(folder);
    if (moved != KXSM_OK) return moved;
    CCompression coder(folder);
    coder.SetFile(static_cast<const char*>(data.GetBody()));
    return coder.GetUncompressedFile(GetContentEncoding(data), decoded, size_limit);
}

int32_t EncodeFileToBody(CHttpScanData& data, const std::string& folder, const std::string& plain) {
    if (!data.HasBody()) return KXSM_E_FAIL;
    const KxsmPayload* body = data.PayloadAt(data.PayloadCount() - 1);
    if (body->storage != KXSM_STORAGE_FILE || body->data == nullptr) return KXSM_E_FAIL;
    const char* body_path = static_cast<const char*>(body->data);

    CCompression coder(folder);
    coder.SetFile(plain);
    std::string encoded;
    const int32_t status = coder.GetCompressedFile(GetContentEncoding(data), encoded);
    if (status != KXSM_OK) return status;
    // The body record keeps its path; the encoded file takes its place
    // (where rename does not replace a file, the old one goes first).
    if (std::rename(encoded.c_str(), body_path) != 0 &&
        (std::remove(body_path) != 0 || std::rename(encoded.c_str(), body_path) != 0)) {
        KXTRACE(kLevelError, "::rename() failed (errno=%d, from=%s, to=%s)", errno,
                encoded.c_str(), body_path);
        std::remove(encoded.c_str());
        return KXSM_E_FILE_IO;
    }
    return KXSM_OK;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool SameWord(std::string_view a, std::string_view b) {
    return a.size() == b.size() && KxPlatform::AsciiStartsWithNoCase(a, b);
}

// More layers than any client applies: a longer list only costs work.
constexpr size_t kMaxCodings = 8;

enum class Coding { Identity, Gzip, Deflate, Unknown };

Coding CodingOf(std::string_view token) {
    if (SameWord(token, "identity")) return Coding::Identity;
    if (SameWord(token, "gzip") || SameWord(token, "x-gzip")) return Coding::Gzip;
    if (SameWord(token, "deflate")) return Coding::Deflate;
    return Coding::Unknown;
}

// The entries of the list, blank ones left out.
std::vector<std::string_view> CodingTokens(std::string_view codings) {
    std::vector<std::string_view> tokens;
    size_t pos = 0;
    while (pos <= codings.size()) {
        size_t end = codings.find(',', pos);
        if (end == std::string_view::npos) end = codings.size();
        const std::string_view token = Trimmed(codings.substr(pos, end - pos));
        if (!token.empty()) tokens.push_back(token);
        pos = end + 1;
    }
    return tokens;
}

// A zlib header (RFC 1950) rather than a bare deflate stream: senders use
// both for "deflate".
bool HasZlibHeader(std::string_view data) {
    if (data.size() < 2) return false;
    const auto cmf = static_cast<unsigned char>(data[0]);
    const auto flg = static_cast<unsigned char>(data[1]);
    return (cmf & 0x0F) == Z_DEFLATED && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

// One inflate pass over the whole input; gzip members may follow one
// another, any other trailing byte is a fault.
int32_t Inflate(std::string_view in, bool gzip, uint64_t limit, std::string& out) {
    const char* name = gzip ? "gzip" : "deflate";
    if (in.size() > UINT32_MAX) {
        KXTRACE(kLevelError, "Content-Encoding: %s body too large to decode", name);
        return CCompression::kNotSupported;
    }
    const int window = gzip ? 16 + MAX_WBITS : (HasZlibHeader(in) ? MAX_WBITS : -MAX_WBITS);
    z_stream s{};
    if (inflateInit2(&s, window) != Z_OK) return KXSM_E_NO_MEMORY;
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    std::vector<char> chunk(64 * 1024);
    out.clear();
    int32_t result = KXSM_OK;
    try {
        for (;;) {
            s.next_out = reinterpret_cast<Bytef*>(chunk.data());
            s.avail_out = static_cast<uInt>(chunk.size());
            const int ret = inflate(&s, Z_NO_FLUSH);
            if (ret == Z_MEM_ERROR) {
                result = KXSM_E_NO_MEMORY;
                break;
            }
            if (ret != Z_OK && ret != Z_STREAM_END) {
                KXTRACE(kLevelError, "Content-Encoding: %s stream corrupt (%s)", name,
                        s.msg != nullptr ? s.msg : "no progress");
                result = CCompression::kNotSupported;
                break;
            }
            const size_t n = chunk.size() - s.avail_out;
            if (out.size() + n > limit) {
                KXTRACE(kLevelError, "Content-Encoding: %s decodes past the limit (limit=%I64u)",
                        name, limit);
                result = CCompression::kSizeLimitExceeded;
                break;
            }
            out.append(chunk.data(), n);
            if (ret == Z_STREAM_END) {
                if (s.avail_in == 0) break;
                if (!gzip) {
                    KXTRACE(kLevelError, "Content-Encoding: %s stream followed by %lu bytes", name,
                            static_cast<uint32_t>(s.avail_in));
                    result = CCompression::kNotSupported;
                    break;
                }
                inflateReset(&s);
                continue;
            }
            if (s.avail_in == 0 && s.avail_out != 0) {
                KXTRACE(kLevelError, "Content-Encoding: %s stream cut short", name);
                result = CCompression::kNotSupported;
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        result = KXSM_E_NO_MEMORY;
    }
    inflateEnd(&s);
    if (result != KXSM_OK) out.clear();
    return result;
}

}  // namespace

bool ContentCodingsOf(const CHttpScanDataBase& data, std::string& codings) {
    bool found = false;
    codings.clear();
    for (size_t i = 0; i < data.PayloadCount(); ++i) {
        const KxsmPayload* p = data.PayloadAt(i);
        if (p->type != KXSM_PAYLOAD_HEADER_LINE || p->data == nullptr) continue;
        const std::string_view line(static_cast<const char*>(p->data), p->size);
        std::string value;
        if (!CHttpHeaderContainer::NameMatches(line, "Content-Encoding:") ||
            !CHttpHeaderContainer::ValueOf(line, &value)) {
            continue;
        }
        if (found) codings += ", ";
        codings += value;
        found = true;
    }
    return found;
}

bool NeedsDecoding(std::string_view codings) {
    for (const std::string_view token : CodingTokens(codings)) {
        if (CodingOf(token) != Coding::Identity) return true;
    }
    return false;
}

int32_t DecodeContentCodings(std::string_view codings, std::string_view encoded,
                             uint64_t size_limit, std::string& decoded) {
    try {
        const std::vector<std::string_view> tokens = CodingTokens(codings);
        if (tokens.size() > kMaxCodings) {
            KXTRACE(kLevelError, "Content-Encoding: more than %lu codings (%s)",
                    static_cast<uint32_t>(kMaxCodings), std::string(codings).c_str());
            return CCompression::kNotSupported;
        }
        for (const std::string_view token : tokens) {
            if (CodingOf(token) == Coding::Unknown) {
                KXTRACE(kLevelError, "Content-Encoding: %s cannot be decoded",
                        std::string(token).c_str());
                return CCompression::kNotSupported;
            }
        }
        // Each step reads the result of the one before; the body itself is
        // not copied.
        std::string_view current = encoded;
        bool stepped = false;
        std::string next;
        for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
            const Coding coding = CodingOf(*it);
            if (coding == Coding::Identity) continue;
            const int32_t status = Inflate(current, coding == Coding::Gzip, size_limit, next);
            if (status != KXSM_OK) {
                decoded.clear();
                return status;
            }
            decoded.swap(next);
            current = decoded;
            stepped = true;
        }
        if (!stepped) decoded.assign(encoded);
        return KXSM_OK;
    } catch (const std::bad_alloc&) {
        decoded.clear();
        return KXSM_E_NO_MEMORY;
    }
}
