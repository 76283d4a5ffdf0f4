// Templates behind the KXTRACE macros. The arguments are captured into a
// tagged array on the caller's stack (the format was checked against their
// types at compile time) and handed to the process-wide logger, which
// formats only when the level passes its mask. No exception leaves a call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KxTraceFormat.h"

namespace KxCommon {

// The non-template ends, on the one logger of the process (DebugLog.cpp).
// All answer false when nothing was written because the logger is not
// initialised, the level is filtered out or the library refused the line;
// true when a line was written or tracing is switched off by its settings.
bool TraceArgs(const char* file, int line, uint32_t level, const char* fmt,
               const TraceFormat::Arg* args, size_t count) noexcept;
bool TraceWArgs(const char16_t* file, int line, uint32_t level, const char16_t* fmt,
                const TraceFormat::Arg* args, size_t count) noexcept;
// An already formatted narrow message.
bool TraceText(const char* file, int line, uint32_t level, const char* message) noexcept;
// Hex dump of at most 1,800 bytes, always written at level 16.
bool DumpMemory(const char* file, int line, uint32_t level, const void* data, size_t size) noexcept;

template <class... Args>
inline bool Trace(const char* file, int line, uint32_t level,
                  TraceFormat::FormatString<Args...> fmt, const Args&... args) noexcept {
    const TraceFormat::Arg packed[sizeof...(Args) + 1] = {TraceFormat::MakeArg(args)..., TraceFormat::Arg{}};
    return TraceArgs(file, line, level, fmt.get(), packed, sizeof...(Args));
}

template <class... Args>
inline bool TraceW(const char16_t* file, int line, uint32_t level,
                   TraceFormat::WFormatString<Args...> fmt, const Args&... args) noexcept {
    const TraceFormat::Arg packed[sizeof...(Args) + 1] = {TraceFormat::MakeArg(args)..., TraceFormat::Arg{}};
    return TraceWArgs(file, line, level, fmt.get(), packed, sizeof...(Args));
}

using TraceFormat::RuntimeFormat;

}  // namespace KxCommon
