// The scan side of one c-icap process: the engines of the TOML file behind
// the host services and the module between KxsmInit and KxsmExit. c-icap
// forks its children after loading the service, and the module starts
// threads, so each child sets up its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "EngineHost.h"
#include "ModuleLoader.h"
#include "TransactionDriver.h"

namespace KxIcap {

struct ServiceOptions {
    std::string engine_config;  // the engines' TOML file (kxproxy's format)
    std::string module;         // libKxsmHttp.so; empty: beside the service
};

class ScanProcess {
public:
    // Null with `error` set when the configuration, the engines or the
    // module cannot be set up.
    static std::unique_ptr<ScanProcess> Start(const ServiceOptions& options, std::string& error);
    ~ScanProcess();
    ScanProcess(const ScanProcess&) = delete;
    ScanProcess& operator=(const ScanProcess&) = delete;

    const KxHost::ModuleSession& Module() const { return *session_; }
    KxEngines::EngineHost& Host() { return *host_; }
    uint32_t Features() const { return host_->ContextFeatures(); }
    // The largest body the module scans (0: no limit); a larger one goes
    // on unscanned and is logged.
    uint64_t ScanLimit() const { return scan_limit_; }
    void LogNotScanned(const std::string& url, uint64_t size) {
        host_->LogNotScanned(url, size, scan_limit_);
    }

    // Transactions alive, so that KxsmExit is not waited for in vain.
    std::atomic<int> live{0};

private:
    ScanProcess() = default;
    std::unique_ptr<KxEngines::EngineHost> host_;
    std::unique_ptr<KxHost::LoadedModule> loaded_;
    std::unique_ptr<KxHost::ModuleSession> session_;
    uint64_t scan_limit_ = 0;
};

// Checks the options without starting anything (the master process, before
// the children fork): the file reads and names its engines. False with
// `error`.
bool CheckOptions(const ServiceOptions& options, std::string& error);

}  // namespace KxIcap
