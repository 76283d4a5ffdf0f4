#include "IcapProcess.h"

#include <algorithm>
#include <filesystem>

#include "EngineConfig.h"
#include "HostServices.h"
#include "KxPlatform.h"

namespace KxIcap {

namespace {

const char kAnchor = 0;

// libKxsmHttp.so beside the service's own file.
std::string ModulePath(const ServiceOptions& options) {
    if (!options.module.empty()) return options.module;
    std::string self;
    if (!KxPlatform::ModuleFilePath(&kAnchor, self)) return "libKxsmHttp.so";
    return (std::filesystem::path(self).parent_path() / "libKxsmHttp.so").string();
}

}  // namespace

bool CheckOptions(const ServiceOptions& options, std::string& error) {
    if (options.engine_config.empty()) {
        error = "no engine configuration: set kxsm.EngineConfig to the engines' TOML file";
        return false;
    }
    KxEngines::EngineConfig config;
    if (!KxEngines::LoadEngineConfig(options.engine_config, config, error)) return false;
    const std::string module = ModulePath(options);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(module, ec)) {
        error = "the module " + module + " is not there (kxsm.Module names it)";
        return false;
    }
    return true;
}

std::unique_ptr<ScanProcess> ScanProcess::Start(const ServiceOptions& options,
                                                std::string& error) {
    KxEngines::EngineConfig config;
    if (!KxEngines::LoadEngineConfig(options.engine_config, config, error)) return nullptr;
    std::unique_ptr<ScanProcess> p(new ScanProcess);
    p->host_ = KxEngines::EngineHost::Create(config, error);
    if (!p->host_) return nullptr;
    // Bodies past the module's scan limits are not scanned: the same limit
    // kxproxy applies.
    if (config.virus.enabled) {
        const auto& r = config.records;
        uint32_t kb = 0;
        if (r.file_scan_on) kb = std::max(kb, r.file_scan.size_limit_kb);
        if (r.web_mail_on) kb = std::max(kb, r.web_mail.size_limit_kb);
        p->scan_limit_ = std::max<uint64_t>(1, uint64_t{kb} * 1024);
    }
    const KxsmHostTable* table = KxHost::BindHostServices(p->host_.get());
    // In place: the module's settings and alert pages lie beside it.
    p->loaded_ = std::make_unique<KxHost::LoadedModule>(ModulePath(options), KxHost::InPlace{});
    if (!p->loaded_->ok()) {
        error = p->loaded_->error();
        return nullptr;
    }
    p->session_ = std::make_unique<KxHost::ModuleSession>(*p->loaded_);
    if (const int32_t init = p->session_->Init(table); init != KXSM_OK) {
        error = "KxsmInit failed with status " + std::to_string(init);
        return nullptr;
    }
    return p;
}

ScanProcess::~ScanProcess() {
    if (session_ && live.load() != 0) {
        // KxsmExit would wait for contexts a stopped thread still holds:
        // the process is ending, so the module is left as it is.
        (void)session_.release();
        (void)loaded_.release();
        (void)host_.release();
        return;
    }
    session_.reset();
    loaded_.reset();
    if (host_) KxHost::BindHostServices(nullptr);
}

}  // namespace KxIcap
