// The process-wide trace logger. It reads the trace settings once, loads the
// trace library beside the module and hands it one finished UTF-16 line per
// trace call. Without the library (or with one that lacks an entry point or
// refuses to start) every call is a cheap no-op.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "KxComn_Library.h"
#include "KxComn_Sync.h"
#include "KxTraceFormat.h"
#include "kxsm/KxDbg.h"

namespace KxCommon {

namespace Storage {
class Key;
}

class DebugLog {
public:
    DebugLog();
    virtual ~DebugLog();  // shuts the library down when still running
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

    // The one logger of the process, used by the KXTRACE macros. After it
    // has been destroyed at unload only the free functions of KxTraceImpl.h
    // stay safe (they then answer false).
    static DebugLog& Instance();

    // Reads the settings from `key` and starts the trace library found in
    // the key's folder. False when the key kind is unknown or the library is
    // absent, incomplete or refuses; tracing then stays off.
    bool Initialize(const char* module_name, const Storage::Key& key);
    // Stops the library; false when the logger was not initialised.
    bool Uninitialize();

    // Answers as described in KxTraceImpl.h.
    template <class... Args>
    bool Trace(const char* file, int line, uint32_t level, TraceFormat::FormatString<Args...> fmt,
               const Args&... args) noexcept {
        const TraceFormat::Arg packed[sizeof...(Args) + 1] = {TraceFormat::MakeArg(args)..., TraceFormat::Arg{}};
        return TraceArgs(file, line, level, fmt.get(), packed, sizeof...(Args));
    }
    template <class... Args>
    bool TraceW(const char16_t* file, int line, uint32_t level, TraceFormat::WFormatString<Args...> fmt,
                const Args&... args) noexcept {
        const TraceFormat::Arg packed[sizeof...(Args) + 1] = {TraceFormat::MakeArg(args)..., TraceFormat::Arg{}};
        return TraceWArgs(file, line, level, fmt.get(), packed, sizeof...(Args));
    }
    bool TraceArgs(const char* file, int line, uint32_t level, const char* fmt, const TraceFormat::Arg* args,
                   size_t count) noexcept;
    bool TraceWArgs(const char16_t* file, int line, uint32_t level, const char16_t* fmt,
                    const TraceFormat::Arg* args, size_t count) noexcept;
    bool TraceText(const char* file, int line, uint32_t level, const char* message) noexcept;
    bool DumpMemory(const char* file, int line, uint32_t level, const void* data, size_t size) noexcept;

    bool IsInitialized();
    bool IsEnabled();
    uint32_t LevelMask();

private:
    enum class Gate { kNotInitialized, kDisabled, kFiltered, kPass };

    // Steps every call takes first (under the call lock).
    Gate Admit(uint32_t level);
    bool ReadSettings(const Storage::Key& key, KxDebugConfig& config);
    bool WriteLine(const KxPlatform::SystemTime& time, const std::u16string& line);
    bool WriteNarrow(const char* file, int line, uint32_t level, const char* message, const char* tail = nullptr,
                     size_t tail_length = 0);

    Synchronize::CriticalSection state_lock_;
    bool initialized_ = false;  // the three guarded by state_lock_
    bool enabled_ = false;
    uint32_t level_mask_ = 0;
    std::string module_name_;
    Library::KxDbg library_;
    void* handle_ = nullptr;
    Synchronize::CriticalSection call_lock_;
};

}  // namespace KxCommon
