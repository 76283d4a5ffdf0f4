// Loads the module: as it lies (a proxy, whose settings and pages sit beside
// it), or a private copy in a fresh temporary folder, so each load starts
// with clean static state and its own files beside it (the module reads
// KxProxy.ini and loads the trace library from its folder).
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

// Asks for the module where it lies: nothing is copied or written beside it.
struct InPlace {};

class LoadedModule {
public:
    // `extra_folders` are copied beside a private copy with everything in
    // them (for instance the alert pages, as "AlertPages/").
    explicit LoadedModule(const ModuleOptions& options,
                          const std::vector<std::string>& extra_folders = {});
    LoadedModule(const std::string& module_path, InPlace);
    ~LoadedModule(); // unloads and removes a private folder
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool ok() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }
    // The module's folder (the private one for a copy), ending in the separator.
    const std::string& folder() const { return folder_; }
    // Unloads the module now (the folder stays until destruction).
    void Unload();

    KxsmInitFn Init = nullptr;
    KxsmExitFn Exit = nullptr;
    KxsmCreateContextFn CreateContext = nullptr;
    KxsmFreeContextFn FreeContext = nullptr;
    KxsmScanFn Scan = nullptr;

private:
    bool Resolve(void* library);

    void* handle_ = nullptr;
    std::string folder_;
    bool private_folder_ = false;
    std::string error_;
};

// A fresh folder "<prefix>-<pid>-..." under the system temporary folder,
// ending in the separator; empty with `error` set when none can be made.
std::string MakeTempFolder(const std::string& prefix, std::string& error);

// The folder of the program this host code is linked into, ending in the
// separator (empty when unknown), and the module file a host loads by
// default: the one beside the program.
std::string ProgramFolder();
std::string DefaultModulePath();

// INI text that turns tracing on at `level` with the log written to
// "<log_folder>QSR_KxProxy.log" (both session sections are filled).
std::string TraceIniText(const std::string& log_folder, unsigned level);

// The trace log written under TraceIniText(log_folder, ...): the content of
// "<log_folder>QSR_KxProxy.log", empty when there is none.
std::string ReadTraceLog(const std::string& log_folder);

}  // namespace KxHost
