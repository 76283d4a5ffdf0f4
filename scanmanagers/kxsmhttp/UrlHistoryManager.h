// The short list of the most recently requested URLs, newest first, mirrored
// into a text file in the module's folder (one URL per CR LF line). The whole
// file is rewritten after every addition, so it always holds exactly the list.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "KxpxLock.h"

class CUrlHistoryManager {
public:
    CUrlHistoryManager() = default;
    virtual ~CUrlHistoryManager() = default;
    CUrlHistoryManager(const CUrlHistoryManager&) = delete;
    CUrlHistoryManager& operator=(const CUrlHistoryManager&) = delete;

    // Starts an empty history in the folder of the module that contains
    // `module_handle` (asked only when `file_name` is not empty). A record's
    // char[260] field must be passed bounded, e.g. with strnlen.
    // 0, or -1 when the module's folder is unknown.
    int32_t Initialize(const void* module_handle, std::string_view file_name, uint32_t entry_limit);

    // The same with the folder given (ending in the separator); an empty
    // folder counts as an unknown one. An empty `file_name` switches the
    // history off. The list is emptied and the file truncated; an earlier
    // run's file is not read back. 0, -1, or -7 when memory is exhausted.
    int32_t InitializeInFolder(const std::string& folder, std::string_view file_name,
                               uint32_t entry_limit);

    // Records `url` without its query (cut at the first '?'), dropping the
    // oldest entry at the limit, and rewrites the file. 0 (also when the
    // history is off), -8 when the file was not written (the entry stays in
    // the list), -3 for a null URL, -7 when memory is exhausted.
    int32_t Add(const char* url);

private:
    // Both run under lock_.
    void Push(std::string_view url);
    int32_t WriteFile();

    uint32_t entry_limit_ = 0;
    std::string file_path_;
    std::deque<std::string> entries_;  // each ends in CR LF
    CKxCriticalSection lock_;
};
