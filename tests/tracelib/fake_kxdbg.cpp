// A scriptable trace library for the logger tests: it keeps the lines it is
// given in memory and answers KxDbgInitialize and KxDbgGetDebugConfig as the
// test tells it through the FakeKxDbg* control functions. Built twice, once
// without KxDbgSetDebugConfig (FAKE_WITHOUT_SET) to model an incomplete
// library.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kxsm/KxDbg.h"

#if defined(_WIN32)
#define FAKE_API extern "C" __declspec(dllexport)
#else
#define FAKE_API extern "C" __attribute__((visibility("default")))
#endif

namespace {

struct State {
    std::mutex mutex;
    std::vector<std::u16string> lines;
    KxDebugConfigW init_record{};
    int32_t init_status = 0;
    bool init_null_handle = false;
    int32_t config_status = -1;  // until scripted: "no answer", the logger keeps its settings
    uint8_t config_enable = 0;
    uint32_t config_level = 0;
    int32_t trace_status = 0;
    int init_calls = 0;
    int uninit_calls = 0;
    int config_calls = 0;
    int handle_token = 0;
};

State& S() {
    static State state;
    return state;
}

}  // namespace

FAKE_API int32_t KxDbgInitialize(void** handle, const KxDebugConfigW* config) {
    std::lock_guard<std::mutex> hold(S().mutex);
    ++S().init_calls;
    if (config != nullptr) S().init_record = *config;
    *handle = S().init_null_handle ? nullptr : &S().handle_token;
    return S().init_status;
}

FAKE_API int32_t KxDbgUninitialize(void* handle) {
    std::lock_guard<std::mutex> hold(S().mutex);
    ++S().uninit_calls;
    return handle == &S().handle_token ? 0 : -3;
}

FAKE_API int32_t KxDbgTrace(void* handle, const KxSystemTime* time, const char16_t* line) {
    std::lock_guard<std::mutex> hold(S().mutex);
    if (handle != &S().handle_token || time == nullptr || line == nullptr) return -3;
    if (S().trace_status != 0) return S().trace_status;
    S().lines.emplace_back(line);
    return 0;
}

FAKE_API int32_t KxDbgGetDebugConfig(void* handle, KxDebugConfig* config) {
    std::lock_guard<std::mutex> hold(S().mutex);
    ++S().config_calls;
    if (handle != &S().handle_token) return -3;
    if (S().config_status != 0) return S().config_status;
    config->enable = S().config_enable;
    config->level = S().config_level;
    return 0;
}

#ifndef FAKE_WITHOUT_SET
FAKE_API int32_t KxDbgSetDebugConfig(void* handle, const KxDebugConfig* config) {
    std::lock_guard<std::mutex> hold(S().mutex);
    if (handle != &S().handle_token || config == nullptr) return -3;
    S().config_status = 0;
    S().config_enable = config->enable;
    S().config_level = config->level;
    return 0;
}
#endif

// ---- control --------------------------------------------------------------

FAKE_API void FakeKxDbgScriptInitialize(int32_t status, bool null_handle) {
    std::lock_guard<std::mutex> hold(S().mutex);
    S().init_status = status;
    S().init_null_handle = null_handle;
}

// status 0: answer `enable` and `level`; otherwise fail with that status.
FAKE_API void FakeKxDbgScriptConfig(int32_t status, uint8_t enable, uint32_t level) {
    std::lock_guard<std::mutex> hold(S().mutex);
    S().config_status = status;
    S().config_enable = enable;
    S().config_level = level;
}

FAKE_API void FakeKxDbgScriptTrace(int32_t status) {
    std::lock_guard<std::mutex> hold(S().mutex);
    S().trace_status = status;
}

FAKE_API size_t FakeKxDbgLineCount() {
    std::lock_guard<std::mutex> hold(S().mutex);
    return S().lines.size();
}

// Copies line `index` (NUL-terminated, cut to `cap`); answers its full length.
FAKE_API size_t FakeKxDbgLine(size_t index, char16_t* out, size_t cap) {
    std::lock_guard<std::mutex> hold(S().mutex);
    if (index >= S().lines.size()) return 0;
    const std::u16string& line = S().lines[index];
    if (cap == 0) return line.size();
    const size_t n = line.size() < cap - 1 ? line.size() : cap - 1;
    std::memcpy(out, line.data(), n * sizeof(char16_t));
    out[n] = 0;
    return line.size();
}

FAKE_API void FakeKxDbgInitRecord(KxDebugConfigW* out) {
    std::lock_guard<std::mutex> hold(S().mutex);
    *out = S().init_record;
}

// Calls of KxDbgInitialize, KxDbgUninitialize and KxDbgGetDebugConfig.
FAKE_API void FakeKxDbgCounts(int* init, int* uninit, int* config) {
    std::lock_guard<std::mutex> hold(S().mutex);
    *init = S().init_calls;
    *uninit = S().uninit_calls;
    *config = S().config_calls;
}
