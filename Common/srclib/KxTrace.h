// Trace front end: the one process-wide logger and the macros that call it.
// Formats have the Windows C runtime meaning on every platform and are
// checked against the argument types at compile time; a format known only
// at run time goes in as KxCommon::RuntimeFormat(fmt) and is checked when
// it is formatted ("(debug log error)" on a mismatch).
//
//   KXTRACE(kLevelError, "readConfiguration() failed (ret=%ld)", status);
//   KXTRACEW(kLevelInfo, u"file %s", wide_path);
//   KXDUMP(kLevelInfo, data, size);
#pragma once

#include <cstddef>
#include <cstdint>

namespace KxCommon {

constexpr uint32_t kLevelTrace = 1;
constexpr uint32_t kLevelInfo = 16;
constexpr uint32_t kLevelError = 256;

}  // namespace KxCommon

#include "KxTraceImpl.h"  // Trace/TraceW templates, TraceText, DumpMemory

#define KXTRACE(level, fmt, ...) \
    ::KxCommon::Trace(__FILE__, __LINE__, (level), fmt __VA_OPT__(, ) __VA_ARGS__)
#define KXTRACEW(level, fmt, ...) \
    ::KxCommon::TraceW(u"" __FILE__, __LINE__, (level), fmt __VA_OPT__(, ) __VA_ARGS__)
#define KXDUMP(level, data, size) \
    ::KxCommon::DumpMemory(__FILE__, __LINE__, (level), (data), (size))
