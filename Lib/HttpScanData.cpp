#include "HttpScanData.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "KxPlatform.h"
#include "KxTrace.h"
#include "Utility.h"

using KxCommon::kLevelError;

namespace {

constexpr int64_t kMaxMemoryBody = 0xFFFFFFFFll;

// Closes the stream; a failing close means buffered bytes never reached the file.
bool CloseFile(FILE* file) { return std::fclose(file) == 0; }

}  // namespace

int32_t CHttpScanData::CopyPayloadToMemory(const KxsmPayload* payload, void* buffer,
                                           uint32_t* size) const {
    if (payload == nullptr || size == nullptr) return KXSM_E_INVALID_ARG;
    const uint32_t capacity = *size;
    if (payload->storage != KXSM_STORAGE_FILE) {
        if (capacity < payload->size) {
            KXTRACE(kLevelError,
                    "CHttpScanData::CopyPayloadToMemory: Insufficient buffer (buffer size=%lu, "
                    "size=%lu)",
                    capacity, payload->size);
            return kBufferTooSmall;
        }
        if (payload->size != 0) {
            if (buffer == nullptr || payload->data == nullptr) return KXSM_E_INVALID_ARG;
            std::memcpy(buffer, payload->data, payload->size);
        }
        *size = payload->size;
        return KXSM_OK;
    }

    const char* path = static_cast<const char*>(payload->data);
    if (path == nullptr) {
        KXTRACE(kLevelError, "CHttpScanData::CopyPayloadToMemory: filename is NULL");
        return KXSM_E_INVALID_ARG;
    }
    const int64_t file_size = KxCommon::GetFileSize(path);
    if (file_size < 0) {
        KXTRACE(kLevelError, "CHttpScanData::CopyPayloadToMemory: Failed to get file size");
        return KXSM_E_FILE_IO;
    }
    if (static_cast<int64_t>(capacity) < file_size) {
        KXTRACE(kLevelError,
                "CHttpScanData::CopyPayloadToMemory: Insufficient buffer (buffer size=%lu, "
                "size=%I64d)",
                capacity, file_size);
        return kBufferTooSmall;
    }
    if (file_size != 0 && buffer == nullptr) return KXSM_E_INVALID_ARG;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        const int error = errno;
        KXTRACE(kLevelError,
                "CHttpScanData::CopyPayloadToMemory: ::fopen failed (errno=%d, file=%s)", error,
                path);
        return KXSM_E_FILE_IO;
    }
    const size_t wanted = static_cast<size_t>(file_size);
    if (wanted != 0 && std::fread(buffer, 1, wanted, file) < wanted && std::ferror(file)) {
        const int error = errno;
        KXTRACE(kLevelError,
                "CHttpScanData::ConvertPayloadToMemory: ::fread failed (errno=%d, file=%s)", error,
                path);
        std::fclose(file);
        return KXSM_E_FILE_IO;
    }
    std::fclose(file);
    *size = static_cast<uint32_t>(file_size);
    return KXSM_OK;
}

int32_t CHttpScanData::ConvertPayloadToMemory(KxsmPayload* payload) {
    if (payload == nullptr) return KXSM_E_INVALID_ARG;
    if (payload->storage != KXSM_STORAGE_FILE) return KXSM_OK;
    char* path = static_cast<char*>(payload->data);
    if (path == nullptr) return KXSM_E_INVALID_ARG;
    const int64_t file_size = KxCommon::GetFileSize(path);
    if (file_size < 0) {
        KXTRACE(kLevelError, "CHttpScanData::ConvertPayloadToMemory: Failed to get file size");
        return KXSM_E_FILE_IO;
    }
    if (file_size > kMaxMemoryBody) {
        KXTRACE(kLevelError,
                "CHttpScanData::ConvertPayloadToMemory: Too big file (file=%s, size=%I64d)", path,
                file_size);
        return kBufferTooSmall;
    }
    uint32_t size = static_cast<uint32_t>(file_size);
    void* data = alloc_(size);
    if (data == nullptr) {
        KXTRACE(kLevelError, "CHttpScanData::ConvertPayloadToMemory: No memory (file=%s, size=%lu)",
                path, size);
        return KXSM_E_NO_MEMORY;
    }
    const int32_t status = CopyPayloadToMemory(payload, data, &size);
    if (status != KXSM_OK) {
        release_(data);
        return status;
    }
    std::remove(path);
    release_(path);
    payload->storage = KXSM_STORAGE_MEMORY;
    payload->data = data;
    payload->size = size;
    return KXSM_OK;
}

int32_t CHttpScanData::ConvertPayloadToFile(KxsmPayload* payload, const std::string& folder) {
    if (payload == nullptr) return KXSM_E_INVALID_ARG;
    if (payload->storage == KXSM_STORAGE_FILE) return KXSM_OK;
    if (payload->data == nullptr) return KXSM_E_INVALID_ARG;

    if (!KxPlatform::FileExists(folder.c_str())) {
        // Every missing level, the folder itself included, for this user
        // only: the bodies in it are what users send and fetch, and in a
        // folder others could enter they could swap a file between its
        // creation and its writing.
        std::string error;
        if (!KxPlatform::PrepareOwnFolder(folder, KxPlatform::FileAccess{}, error)) {
            KXTRACE(kLevelError, "CHttpScanData::ConvertPayloadToFile: %s", error.c_str());
            return kNoTempFileName;
        }
    }
    std::string name;
    if (!KxPlatform::TempFileName(folder, kTempPrefix, name)) {
        KXTRACE(kLevelError,
                "CHttpScanData::ConvertPayloadToFile: ::GetTempFileName() failed (error=%lu)",
                static_cast<uint32_t>(KxPlatform::LastError()));
        return kNoTempFileName;
    }
    // From here on the new file is ours: no failure leaves it behind.
    const uint32_t path_size = static_cast<uint32_t>(name.size() + 1);
    char* path = static_cast<char*>(alloc_(path_size));
    if (path == nullptr) {
        KXTRACE(kLevelError, "CHttpScanData::ConvertPayloadToFile: No memory (file=%s, size=%lu)",
                name.c_str(), path_size);
        std::remove(name.c_str());
        return KXSM_E_NO_MEMORY;
    }
    std::memcpy(path, name.c_str(), path_size);
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        const int error = errno;
        KXTRACE(kLevelError,
                "CHttpScanData::ConvertPayloadToFile: ::fopen() failed (errno=%d, file=%s)", error,
                path);
        std::remove(path);
        release_(path);
        return KXSM_E_FILE_IO;
    }
    const size_t written =
        payload->size == 0 ? 0 : std::fwrite(payload->data, 1, payload->size, file);
    const bool closed = CloseFile(file);
    if (written < payload->size || !closed) {
        const int error = errno;
        KXTRACE(kLevelError,
                "CHttpScanData::ConvertPayloadToFile: ::fwrite() failed (errno=%d, file=%s)", error,
                path);
        std::remove(path);
        release_(path);
        return KXSM_E_FILE_IO;
    }
    release_(payload->data);
    payload->storage = KXSM_STORAGE_FILE;
    payload->data = path;
    payload->size = 0;
    return KXSM_OK;
}

int32_t CHttpScanData::CopyBodyToMemory(void* buffer, uint32_t* size) const {
    const KxsmPayload* body = BodyPayload();
    if (body == nullptr) return KXSM_E_FAIL;
    return CopyPayloadToMemory(body, buffer, size);
}

int32_t CHttpScanData::ConvertBodyToMemory() {
    KxsmPayload* body = BodyPayload();
    if (body == nullptr) return KXSM_E_FAIL;
    return ConvertPayloadToMemory(body);
}

int32_t CHttpScanData::ConvertBodyToFile(const std::string& folder) {
    KxsmPayload* body = BodyPayload();
    if (body == nullptr) return KXSM_E_FAIL;
    return ConvertPayloadToFile(body, folder);
}
