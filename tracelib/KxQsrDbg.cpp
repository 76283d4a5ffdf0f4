// The trace library: each handle appends the lines it is given to the file
// "<LogFolder><LogPrefix><LogFile>.<LogExtension>" of its configuration,
// one write per line, serialised by the handle's lock. Lines carry URLs:
// the file is its owner's only (0600) and the folders made for it 0700. The settings
// are answered from a copy that readers take without a lock: the module
// asks for them before every trace call, from every thread.
// LogProcess, LogUnitType, Robust and Debugger are kept and answered back
// but do not change where or how lines are written.
#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "KxPlatform.h"
#include "kxsm/KxDbg.h"

#if defined(_WIN32)
#define KXDBG_API extern "C" __declspec(dllexport)
#else
#define KXDBG_API extern "C" __attribute__((visibility("default")))
#endif

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kInvalidArgument = -3;
constexpr int32_t kNoMemory = -7;
constexpr int32_t kFileError = -8;

// Bytes 0..35 (session kind up to the level) are the same in both records.
constexpr size_t kCommonBytes = offsetof(KxDebugConfig, module_name);
static_assert(offsetof(KxDebugConfigW, module_name) == kCommonBytes);

// The narrow settings behind a sequence counter: a writer makes the counter
// odd, rewrites the words and makes it even again; a reader copies the words
// and keeps the copy only when the counter was even and unchanged around it.
// Readers never write shared memory, so they never slow each other down.
// (Release stores and acquire loads on the words keep the counter's reads and
// writes on the right side of them, without fences.)
class SettingsCopy {
public:
    void Store(const KxDebugConfig& config) {
        uint64_t words[kWords];
        std::memcpy(words, &config, sizeof config);
        const uint32_t seq = seq_.load(std::memory_order_relaxed);
        seq_.store(seq + 1, std::memory_order_relaxed);
        for (size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_release);
        seq_.store(seq + 2, std::memory_order_release);
    }
    void Load(KxDebugConfig& config) const {
        uint64_t words[kWords];
        for (;;) {
            const uint32_t before = seq_.load(std::memory_order_acquire);
            if (before & 1) {
                KxPlatform::Sleep(0);
                continue;
            }
            for (size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_acquire);
            if (seq_.load(std::memory_order_relaxed) == before) break;
        }
        std::memcpy(&config, words, sizeof config);
    }
    uint32_t Sequence() const { return seq_.load(std::memory_order_acquire); }

private:
    static constexpr size_t kWords = sizeof(KxDebugConfig) / sizeof(uint64_t);
    static_assert(sizeof(KxDebugConfig) % sizeof(uint64_t) == 0, "settings copied in whole words");
    std::atomic<uint32_t> seq_{0};
    std::atomic<uint64_t> words_[kWords] = {};
};

struct TraceLog {
    // Guards the file, its path and the wide settings; Store of `narrow`
    // happens under it, so there is one writer at a time.
    KxPlatform::CriticalSection lock;
    KxDebugConfigW config{};
    SettingsCopy narrow;
    std::string path;
    int file = -1;
};

template <class CharT>
size_t FieldLength(const CharT* field, size_t cap) {
    size_t n = 0;
    while (n < cap && field[n] != CharT(0)) ++n;
    return n;
}

std::string ToNarrow(const char16_t* field, size_t cap) {
    std::string out;
    KxPlatform::FromWide(KxPlatform::kCodePageAnsi, field, FieldLength(field, cap), out);
    return out;
}

// Copies into a fixed narrow field, cut at a character boundary, NUL-terminated.
void StoreNarrow(char* field, size_t cap, const char16_t* wide, size_t wide_cap) {
    const std::string text = ToNarrow(wide, wide_cap);
    size_t n = text.size();
    if (n > cap - 1) {
        n = cap - 1;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(field, text.data(), n);
    field[n] = 0;
}

// Copies into a fixed UTF-16 field without splitting a surrogate pair.
void StoreWide(char16_t* field, size_t cap, const char* narrow, size_t narrow_cap) {
    std::u16string text;
    KxPlatform::ToWide(KxPlatform::kCodePageAnsi, narrow, FieldLength(narrow, narrow_cap), text);
    size_t n = text.size();
    if (n > cap - 1) {
        n = cap - 1;
        if (text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    }
    std::memcpy(field, text.data(), n * sizeof(char16_t));
    field[n] = 0;
}

#define KXDBG_FIELD_CAP(record, field) (sizeof(record::field) / sizeof(record::field[0]))

std::string FolderOf(const KxDebugConfigW& c) {
    std::string folder = ToNarrow(c.log_folder, KXDBG_FIELD_CAP(KxDebugConfigW, log_folder));
    KxPlatform::AppendSeparator(folder);
    return folder;
}

std::string LogPath(const KxDebugConfigW& c) {
    return FolderOf(c) + ToNarrow(c.log_prefix, KXDBG_FIELD_CAP(KxDebugConfigW, log_prefix)) +
           ToNarrow(c.log_file, KXDBG_FIELD_CAP(KxDebugConfigW, log_file)) + "." +
           ToNarrow(c.log_extension, KXDBG_FIELD_CAP(KxDebugConfigW, log_extension));
}

// Creates every folder along `folder` (which ends in the separator), for
// this user only.
void MakeFolders(const std::string& folder) {
    for (size_t pos = folder.find(KxPlatform::kPathSeparator, 1); pos != std::string::npos;
         pos = folder.find(KxPlatform::kPathSeparator, pos + 1)) {
        bool existed = false;
        int error = 0;
        KxPlatform::MakeFolder(folder.substr(0, pos).c_str(), &existed, &error, true);
    }
}

KxDebugConfig NarrowOf(const KxDebugConfigW& c) {
    KxDebugConfig out;
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, &c, kCommonBytes);
    StoreNarrow(out.module_name, sizeof out.module_name, c.module_name,
                KXDBG_FIELD_CAP(KxDebugConfigW, module_name));
    StoreNarrow(out.log_folder, sizeof out.log_folder, c.log_folder,
                KXDBG_FIELD_CAP(KxDebugConfigW, log_folder));
    StoreNarrow(out.log_prefix, sizeof out.log_prefix, c.log_prefix,
                KXDBG_FIELD_CAP(KxDebugConfigW, log_prefix));
    StoreNarrow(out.log_file, sizeof out.log_file, c.log_file,
                KXDBG_FIELD_CAP(KxDebugConfigW, log_file));
    StoreNarrow(out.log_extension, sizeof out.log_extension, c.log_extension,
                KXDBG_FIELD_CAP(KxDebugConfigW, log_extension));
    return out;
}

// -1 when the file cannot be opened; also when a link or another user's
// file is in its place, as can happen in a shared folder such as /tmp.
int OpenLog(const KxDebugConfigW& c, std::string& path) {
    path = LogPath(c);
    MakeFolders(FolderOf(c));
    KxPlatform::FileAccess access;
    access.own_files_only = true;
    int error = 0;
    return KxPlatform::OpenAppendFile(path.c_str(), &error, access);
}

}  // namespace

KXDBG_API int32_t KxDbgInitialize(void** handle, const KxDebugConfigW* config) {
    if (handle == nullptr || config == nullptr) return kInvalidArgument;
    *handle = nullptr;
    try {
        auto* log = new TraceLog;
        log->config = *config;
        log->narrow.Store(NarrowOf(*config));
        log->file = OpenLog(log->config, log->path);
        if (log->file < 0) {
            delete log;
            return kFileError;
        }
        *handle = log;
        return kOk;
    } catch (...) {
        return kNoMemory;
    }
}

KXDBG_API int32_t KxDbgUninitialize(void* handle) {
    if (handle == nullptr) return kInvalidArgument;
    auto* log = static_cast<TraceLog*>(handle);
    KxPlatform::CloseAppendFile(log->file);
    delete log;
    return kOk;
}

KXDBG_API int32_t KxDbgTrace(void* handle, const KxSystemTime* /*time: the line carries it*/, const char16_t* line) {
    if (handle == nullptr || line == nullptr) return kInvalidArgument;
    auto* log = static_cast<TraceLog*>(handle);
    try {
        std::string text;
        KxPlatform::FromWide(KxPlatform::kCodePageUtf8, line, FieldLength(line, SIZE_MAX), text);
        KxPlatform::ScopedLock hold(log->lock);
        return KxPlatform::AppendToFile(log->file, text.data(), text.size()) ? kOk : kFileError;
    } catch (...) {
        return kNoMemory;
    }
}

KXDBG_API int32_t KxDbgGetDebugConfig(void* handle, KxDebugConfig* config) {
    if (handle == nullptr || config == nullptr) return kInvalidArgument;
    static_cast<const TraceLog*>(handle)->narrow.Load(*config);
    return kOk;
}

KXDBG_API int32_t KxDbgGetConfigSequence(void* handle, uint32_t* sequence) {
    if (handle == nullptr || sequence == nullptr) return kInvalidArgument;
    *sequence = static_cast<const TraceLog*>(handle)->narrow.Sequence();
    return kOk;
}

// Replaces the settings; a changed file name moves the log to the new file,
// and when that cannot be opened nothing changes.
KXDBG_API int32_t KxDbgSetDebugConfig(void* handle, const KxDebugConfig* config) {
    if (handle == nullptr || config == nullptr) return kInvalidArgument;
    auto* log = static_cast<TraceLog*>(handle);
    try {
        KxDebugConfigW next;
        std::memset(&next, 0, sizeof next);
        std::memcpy(&next, config, kCommonBytes);
        StoreWide(next.module_name, KXDBG_FIELD_CAP(KxDebugConfigW, module_name), config->module_name,
                  sizeof config->module_name);
        StoreWide(next.log_folder, KXDBG_FIELD_CAP(KxDebugConfigW, log_folder), config->log_folder,
                  sizeof config->log_folder);
        StoreWide(next.log_prefix, KXDBG_FIELD_CAP(KxDebugConfigW, log_prefix), config->log_prefix,
                  sizeof config->log_prefix);
        StoreWide(next.log_file, KXDBG_FIELD_CAP(KxDebugConfigW, log_file), config->log_file, sizeof config->log_file);
        StoreWide(next.log_extension, KXDBG_FIELD_CAP(KxDebugConfigW, log_extension), config->log_extension,
                  sizeof config->log_extension);
        KxPlatform::ScopedLock hold(log->lock);
        if (LogPath(next) != log->path) {
            std::string path;
            const int file = OpenLog(next, path);
            if (file < 0) return kFileError;
            KxPlatform::CloseAppendFile(log->file);
            log->file = file;
            log->path = path;
        }
        log->config = next;
        log->narrow.Store(NarrowOf(next));
        return kOk;
    } catch (...) {
        return kNoMemory;
    }
}
