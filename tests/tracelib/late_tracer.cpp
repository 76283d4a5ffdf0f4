// A shared library with its own copy of the logger and a global object
// built at load, before the logger: at unload the logger goes first, and the
// global's destructor then traces, as a module's late destructors may.
#include "DebugLog.h"
#include "KxComn_Storage.h"
#include "KxTrace.h"

namespace {

struct LateTracer {
    int* result = nullptr;
    ~LateTracer() {
        if (result != nullptr) *result = KXTRACE(KxCommon::kLevelError, "late %d", 1) ? 1 : 0;
    }
};

LateTracer g_late;

}  // namespace

#if defined(_WIN32)
#define LATE_API extern "C" __declspec(dllexport)
#else
#define LATE_API extern "C" __attribute__((visibility("default")))
#endif

LATE_API bool LateTracerStart(const char* folder, int* result) {
    g_late.result = result;
    const KxCommon::Storage::Key key(KxCommon::Storage::kKindIniFile, folder, "KxProxy.ini");
    return KxCommon::DebugLog::Instance().Initialize("KxsmHttp", key) && KXTRACE(KxCommon::kLevelError, "early");
}
