#include "HttpBodyEncoding.h"

#include <cerrno>
#include <cstdio>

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
