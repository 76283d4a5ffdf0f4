#include "Utility.h"

#include "KxPlatform.h"
#include "KxTrace.h"

namespace KxCommon {

std::string GetApplicationPath(const void* module_handle) {
    std::string path;
    if (!KxPlatform::ModuleFilePath(module_handle, path)) {
        KXTRACE(kLevelError, "GetApplicationPath // GetModuleFileName error (%u)",
                static_cast<uint32_t>(KxPlatform::LastError()));
        return std::string();
    }
    const size_t cut = path.rfind(KxPlatform::kPathSeparator);
    if (cut == std::string::npos) return std::string();
    path.resize(cut + 1);
    return path;
}

bool CreateDirectories(const std::string& path) {
    const char sep = KxPlatform::kPathSeparator;
    if (path.size() < 4) {
        KxPlatform::SetLastError(KxPlatform::kErrorInvalidData);
        return false;
    }
    // The root: up to the first separator (after a doubled leading separator,
    // the first one after position 2), or the whole text without one.
    const bool doubled = path[0] == sep && path[1] == sep;
    const size_t first = path.find(sep, doubled ? 2 : 0);
    const std::string root = first == std::string::npos ? path : path.substr(0, first + 1);
    if (!KxPlatform::FileExists(root.c_str())) {
        KxPlatform::SetLastError(KxPlatform::kErrorPathNotFound);
        return false;
    }
    if (first == std::string::npos) return true;
    for (size_t next = path.find(sep, first + 1); next != std::string::npos;
         next = path.find(sep, next + 1)) {
        const std::string folder = path.substr(0, next + 1);
        bool existed = false;
        int error = 0;
        if (!KxPlatform::MakeFolder(folder.c_str(), &existed, &error)) {
            KxPlatform::SetLastError(error);
            return false;
        }
    }
    return true;
}

void AppendBackslash(std::string& path) { KxPlatform::AppendSeparator(path); }

int64_t GetFileSize(const char* path) {
    int error = 0;
    bool open_failed = false;
    const int64_t size = KxPlatform::FileSize(path, &error, &open_failed);
    if (size < 0) {
        if (open_failed) {
            KXTRACE(kLevelError, "GetFileSize // ::open failed (errno=%d, file=%s)", error, path);
        } else {
            KXTRACE(kLevelError, "GetFileSize // ::filelengthi64 failed (errno=%d, file=%s)", error,
                    path);
        }
        return -1;
    }
    return size;
}

int64_t GetFileSizeW(const char16_t* path) {
    int error = 0;
    bool open_failed = false;
    const int64_t size = KxPlatform::FileSizeW(path, &error, &open_failed);
    if (size < 0) {
        if (open_failed) {
            KXTRACEW(kLevelError, u"GetFileSizeW // ::open failed (errno=%d, file=%s)", error, path);
        } else {
            KXTRACEW(kLevelError, u"GetFileSizeW // ::filelengthi64 failed (errno=%d, file=%s)",
                     error, path);
        }
        return -1;
    }
    return size;
}

bool IsServiceSession(bool* is_service) {
    if (is_service == nullptr) return false;
    switch (KxPlatform::QuerySessionModel()) {
        case KxPlatform::SessionModel::kSessionId: {
            uint32_t session = 0;
            if (!KxPlatform::QuerySessionId(&session)) return false;
            *is_service = session == 0;
            return true;
        }
        case KxPlatform::SessionModel::kLocalSystem:
            return IsLocalSystem(is_service);
        case KxPlatform::SessionModel::kUnknown:
            break;
    }
    return false;
}

bool IsLocalSystem(bool* is_system) {
    if (is_system == nullptr) return false;
    bool member = false;
    if (!KxPlatform::QueryLocalSystem(&member)) return false;
    *is_system = member;
    return true;
}

}  // namespace KxCommon
