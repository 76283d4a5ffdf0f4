// The process-wide trace logger. It reads the trace settings once, loads the
// trace library beside the module and hands it one finished UTF-16 line per
// trace call. Without the library (or with one that lacks an entry point or
// refuses to start) every call is a cheap no-op.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

    // Hands the running library new settings (KxDbgSetDebugConfig); later
    // calls on every thread follow them. False when the logger is not
    // running or the library refuses.
    bool SetLibraryConfig(const KxDebugConfig& config) noexcept;

    bool IsInitialized();
    bool IsEnabled();
    uint32_t LevelMask();

private:
    enum class Gate { kNotInitialized, kDisabled, kFiltered, kPass };

    // Trace calls in flight, counted on one cache line per thread slot so
    // that calls on different threads share no written memory. Uninitialize
    // waits for the count to drain before it unloads the library.
    class InFlight {
    public:
        // Counts the call in; false (and counted out) when the logger is
        // not initialised once the call is counted.
        bool Enter(const std::atomic<bool>& initialized);
        void Leave();
        void WaitIdle() const;

    private:
        static constexpr size_t kSlots = 32;
        struct alignas(64) Slot {
            std::atomic<uint32_t> calls{0};
        };
        Slot slots_[kSlots];
    };
    class CallScope;

    // Steps every call takes first: the library's settings decide.
    Gate Admit(uint32_t level);
    bool ReadSettings(const Storage::Key& key, KxDebugConfig& config);
    // Stamps the line with the time and hands it to the library, one line
    // at a time, so lines are whole and their times in file order.
    bool WriteLine(std::u16string& line);
    bool WriteNarrow(const char* file, int line, uint32_t level, const char* message, const char* tail = nullptr,
                     size_t tail_length = 0);
    const std::string& ModuleName() const { return *module_name_.load(std::memory_order_acquire); }

    // Read by every call without a lock; written by Initialize and
    // Uninitialize and by calls that see the library answer differently.
    std::atomic<bool> initialized_{false};
    std::atomic<bool> enabled_{false};
    std::atomic<uint32_t> level_mask_{0};
    // The library's settings sequence with the enable flag and level mask
    // read at it, in one word so a reader never pairs one sequence with
    // another's settings; 0 until read (see Admit).
    std::atomic<uint64_t> seen_{0};
    // The current name; every name set stays alive with the logger, since a
    // call may still be composing a line with the one before.
    std::atomic<const std::string*> module_name_;
    std::vector<std::unique_ptr<std::string>> module_names_;
    // Set while no call can use them: before initialized_ is set, or after
    // it was cleared and the calls in flight drained.
    Library::KxDbg library_;
    void* handle_ = nullptr;
    // Serialises Initialize and Uninitialize.
    Synchronize::CriticalSection call_lock_;
    // Serialises the library's writes.
    Synchronize::CriticalSection write_lock_;
    InFlight in_flight_;
};

}  // namespace KxCommon
