// Loads a private copy of the module from a fresh temporary folder, so each
// load starts with clean static state and its own files beside it (the
// module reads KxProxy.ini and loads the trace library from its folder).
#pragma once

#include <string>
#include <vector>

#include "kxsm/KxsmHttp.h"

namespace KxHost {

struct ModuleOptions {
    std::string module_path;        // the built libKxsmHttp.so / KxsmHttp.dll
    std::string trace_library_path; // copied beside the module when not empty
    std::string ini_text;           // written as "KxProxy.ini" when not empty
};

class LoadedModule {
public:
    // `extra_folders` are copied beside the module with everything in them
    // (for instance the alert pages, as "AlertPages/").
    explicit LoadedModule(const ModuleOptions& options,
                          const std::vector<std::string>& extra_folders = {});
    ~LoadedModule(); // unloads and removes the folder
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool ok() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }
    // The private folder, ending in the separator.
    const std::string& folder() const { return folder_; }
    // Unloads the module now (the folder stays until destruction).
    void Unload();

    KxsmInitFn Init = nullptr;
    KxsmExitFn Exit = nullptr;
    KxsmCreateContextFn CreateContext = nullptr;
    KxsmFreeContextFn FreeContext = nullptr;
    KxsmScanFn Scan = nullptr;

private:
    void* handle_ = nullptr;
    std::string folder_;
    std::string error_;
};

// INI text that turns tracing on at `level` with the log written to
// "<log_folder>QSR_KxProxy.log" (both session sections are filled).
std::string TraceIniText(const std::string& log_folder, unsigned level);

// The trace log written under TraceIniText(log_folder, ...): the content of
// "<log_folder>QSR_KxProxy.log", empty when there is none.
std::string ReadTraceLog(const std::string& log_folder);

}  // namespace KxHost
