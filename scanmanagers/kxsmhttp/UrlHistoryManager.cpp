#include "UrlHistoryManager.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <system_error>

#include "KxPlatform.h"
#include "KxTrace.h"
#include "Utility.h"
#include "kxsm/KxsmHttp.h"

using KxCommon::kLevelError;

namespace {

// Thread-safe text of a C library error number (strerror is not).
std::string ErrnoText(int error) {
    try {
        return std::generic_category().message(error);
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}

}  // namespace

int32_t CUrlHistoryManager::Initialize(const void* module_handle, std::string_view file_name,
                                       uint32_t entry_limit) {
    std::string folder;
    if (!file_name.empty()) {
        folder = KxCommon::GetApplicationPath(module_handle);
        if (folder.empty()) {
            KXTRACE(kLevelError, "GetApplicationPath() failed");
            return KXSM_E_FAIL;
        }
    }
    return InitializeInFolder(folder, file_name, entry_limit);
}

int32_t CUrlHistoryManager::InitializeInFolder(const std::string& folder,
                                               std::string_view file_name,
                                               uint32_t entry_limit) {
    std::string path;
    if (!file_name.empty()) {
        if (folder.empty()) {
            KXTRACE(kLevelError, "GetApplicationPath() failed");
            return KXSM_E_FAIL;
        }
        try {
            path = folder;
            KxCommon::AppendBackslash(path);
            path.append(file_name);
        } catch (const std::bad_alloc&) {
            KXTRACE(kLevelError, "CUrlHistoryManager::Initialize - No memory");
            return KXSM_E_NO_MEMORY;
        }
    }
    KxpxSingleLock lock(&lock_);
    entry_limit_ = entry_limit;
    entries_.clear();
    file_path_.swap(path);
    // Empties the file left by an earlier run; a failure shows again at the
    // first addition.
    if (!file_path_.empty()) WriteFile();
    return KXSM_OK;
}

int32_t CUrlHistoryManager::Add(const char* url) {
    if (url == nullptr) {
        KXTRACE(kLevelError, "CUrlHistoryManager::Add - URL is NULL");
        return KXSM_E_INVALID_ARG;
    }
    std::string_view entry(url);
    const size_t query = entry.find('?');
    if (query != std::string_view::npos) entry = entry.substr(0, query);

    KxpxSingleLock lock(&lock_);
    if (file_path_.empty()) return KXSM_OK;
    try {
        Push(entry);
    } catch (const std::bad_alloc&) {
        KXTRACE(kLevelError, "CUrlHistoryManager::Add - No memory");
        return KXSM_E_NO_MEMORY;
    }
    return WriteFile();
}

void CUrlHistoryManager::Push(std::string_view url) {
    if (entry_limit_ == 0) return;
    std::string entry;
    entry.reserve(url.size() + 2);
    entry.append(url).append("\r\n");
    // Insert first: a failed insertion must not cost the oldest entry.
    entries_.push_front(std::move(entry));
    while (entries_.size() > entry_limit_) entries_.pop_back();
}

int32_t CUrlHistoryManager::WriteFile() {
    // URLs are private: readable by the owner only, whatever the umask.
    std::FILE* file = KxPlatform::OpenDataFile(file_path_.c_str());
    if (file == nullptr) {
        const int error = errno;
        KXTRACE(kLevelError, "Failed to open URL history (file='%s', errno=%d: %s)",
                file_path_.c_str(), error, ErrnoText(error).c_str());
        return KXSM_E_FILE_IO;
    }
    int error = 0;
    errno = 0;
    for (const std::string& entry : entries_) {
        if (std::fwrite(entry.data(), 1, entry.size(), file) != entry.size()) {
            error = errno != 0 ? errno : EIO;
            break;
        }
    }
    // Buffered data reaches the disk only at the flush and the close; losing
    // it there is as much a failed write as a short fwrite.
    if (error == 0 && std::fflush(file) != 0) error = errno != 0 ? errno : EIO;
    if (std::fclose(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    if (error != 0) {
        KXTRACE(kLevelError, "Failed to write URL history (file='%s', errno=%d: %s)",
                file_path_.c_str(), error, ErrnoText(error).c_str());
        return KXSM_E_FILE_IO;
    }
    return KXSM_OK;
}
