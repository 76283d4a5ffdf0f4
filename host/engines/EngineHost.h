// The proxy's host services over real engines: configuration records from
// the TOML file, URL rating with its local cache, host filter, privacy,
// content scan and the virus engine (when web mail or file scan is on),
// JSON-line logs, a spool folder, plain heap blocks. Every
// call may come from any thread.
//
// Reload builds a whole new set of engines beside the running one and
// publishes it at once: engine contexts made from then on use it, those
// made before keep the set they were made with, so a transaction in flight
// is rated by one configuration from start to end.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "ConfigRecords.h"
#include "ConfigDiff.h"
#include "ContentScanEngine.h"
#include "EngineConfig.h"
#include "EventLog.h"
#include "HostFilterEngine.h"
#include "HostServices.h"
#include "PointerRegistry.h"
#include "PrivacyEngine.h"
#include "UrlRating.h"
#include "VirusScanEngine.h"

namespace KxEngines {

class EngineHost : public KxHost::HostServices {
public:
    // Loads the lists, creates the folders and opens the logs; null with
    // `error` set when any of it fails.
    static std::unique_ptr<EngineHost> Create(const EngineConfig& config, std::string& error);
    ~EngineHost() override;

    // The configuration in force now.
    std::shared_ptr<const EngineConfig> Config() const;
    // The feature mask for the module's scan contexts.
    uint32_t ContextFeatures() const { return Config()->ContextFeatures(); }

    // Loads the lists of `next` and puts them in force; false with `error`
    // when a list cannot be read, and the running engines stay. `changes`
    // says what the module will be told. Reloads on one thread at a time.
    bool Reload(EngineConfig next, ConfigChanges& changes, std::string& error);
    // Opens the log and spool files again at their paths (rotated by
    // renaming them); a file that cannot be opened keeps its old one.
    bool Reopen(std::string& error) { return log_.Reopen(error); }
    // A reload failure or a setting that needs a restart, in the error log.
    void LogConfigProblem(std::string_view what, std::string_view text) {
        log_.ConfigProblem(what, text);
    }
    // Whether the next context's record should ask the module to reload
    // its common configuration; answered true once per change.
    bool TakeConfigReload() override { return reload_common_.exchange(false); }
    void GiveBackConfigReload() override { reload_common_.store(true); }

    // What the module still holds.
    uint64_t OutstandingBlocks() const;
    uint64_t LiveEngineContexts() const;
    uint64_t OutstandingEngineOutputs() const;
    size_t CachedUrls() const { return Current()->url_rating.CachedEntries(); }
    // Logs a body passed on without a virus scan (`size` 0: not known yet).
    void LogNotScanned(std::string_view url, uint64_t size, uint64_t limit) {
        log_.NotScanned(url, size, limit);
    }

    // ---- HostServices ---------------------------------------------------
    void ReportError(uint32_t proto, uint32_t module, int32_t status) override;
    void GetTempFolder(char* buf, uint32_t size) override;
    int32_t ReadConfig(uint32_t cls, uint32_t feature, uint32_t section, void* buf,
                       uint32_t* size) override;
    int32_t WriteConfig(uint32_t cls, uint32_t feature, uint32_t section, const void* buf,
                        uint32_t size) override;
    int32_t ReadConfigEx(uint32_t cls, uint32_t feature, uint32_t subtype, uint32_t zero,
                         void* buf, uint32_t* size) override;
    void* AllocBlock(uint32_t size) override;
    void FreeBlock(void* block) override;
    int32_t Notify(uint32_t proto, uint32_t feature, const void* rec, uint32_t size) override;
    int32_t NotifyEx(uint32_t proto, uint32_t feature, uint32_t subkind, const void* rec,
                     uint32_t size) override;
    void PostEvent(uint32_t proto, uint32_t feature, uint32_t zero, const void* rec,
                   uint32_t size) override;
    int32_t WriteLog(uint32_t proto, uint32_t feature, const char16_t* text,
                     uint32_t extra) override;
    int32_t WriteLogEx(uint32_t proto, uint32_t one, uint32_t kind, const char16_t* text,
                       uint32_t scan_type) override;
    void* CreateEngineContext(uint32_t proto, uint32_t feature) override;
    void* CreateEngineContextEx(uint32_t proto, uint32_t feature, uint32_t sub) override;
    void FreeEngineContext(void* engine) override;
    int32_t EngineScan(void* engine, const KxsmEngineRequest* request,
                       KxsmEngineOutput* output) override;
    void FreeEngineOutput(void* engine, KxsmEngineOutput* output) override;
    uint8_t IsConfigChanged(uint32_t proto, uint32_t feature) override;
    int32_t SharePreEvent(const void* header, KxsmShareResult* result,
                          uint64_t* cookie) override;
    int32_t SharePostEvent(const void* record, uint64_t cookie) override;
    int32_t SendFeedback(const void* blob, uint32_t size, const char* schema_id) override;
    void GetFileSha1(const char16_t* path, uint8_t digest[20]) override;
    uint8_t GetProcessImagePath(uint32_t pid, char16_t* buf, uint32_t chars) override;
    uint8_t CheckSha1SizeLimit(uint64_t file_size, uint64_t* limit) override;
    int32_t IsFeedbackEnabled(uint32_t kind) override;
    uint8_t IsFeedbackCacheEnabled(uint32_t one) override;
    uint8_t IsFeedbackAllowed(uint32_t one) override;
    void GetFeedbackCacheSettings(uint32_t* max_records, uint32_t* seconds) override;
    uint8_t QueryProcInfo(uint32_t pid, char16_t* path, uint64_t* image_size,
                          uint8_t sha1[20]) override;
    // No file digests or process lookups in this host.
    bool HasGetFileSha1() const override { return false; }
    bool HasGetProcessImagePath() const override { return false; }
    bool HasQueryProcInfo() const override { return false; }

private:
    // The engines of one configuration.
    struct EngineSet {
        EngineConfig config;
        UrlRating url_rating;
        HostFilterEngine host_filter;
        PrivacyEngine privacy;
        ContentScanEngine content_scan;
    };
    struct Context {
        uint32_t proto;
        uint32_t feature;
        uint32_t sub;
        std::shared_ptr<EngineSet> engines;  // the set in force when it was made
        std::mutex mu;  // the content-scan state
        ContentState content;
    };
    EngineHost() = default;
    static std::shared_ptr<EngineSet> LoadSet(const EngineConfig& config, std::string& error);
    // The set in force: a thread takes the lock only on its first call after
    // a reload, else it answers from the copy it keeps.
    std::shared_ptr<EngineSet> Current() const;
    void Publish(std::shared_ptr<EngineSet> set);
    // The module's detection record `text` of `feature` in words: which
    // rule, list file and line decided.
    std::string Explain(uint32_t feature, std::u16string_view text) const;
    bool KnownContext(Context* c) const;
    int32_t Answer(std::vector<uint8_t> bytes, KxsmEngineOutput* output);
    // Hands out a malloc'd block as the output, which the host frees later;
    // when it cannot be registered it is freed at once (-7).
    int32_t Adopt(void* data, uint64_t size, KxsmEngineOutput* output);
    int32_t ScanUrl(EngineSet& set, const KxsmEngineRequest& request, KxsmEngineOutput* output);
    int32_t ScanHost(const EngineSet& set, const KxsmEngineRequest& request,
                     KxsmEngineOutput* output);
    int32_t ScanPrivacy(const EngineSet& set, const KxsmEngineRequest& request,
                        KxsmEngineOutput* output);
    int32_t ScanContent(Context& c, const KxsmEngineRequest& request, KxsmEngineOutput* output);
    int32_t ScanVirus(const KxsmEngineRequest& request, KxsmEngineOutput* output);

    mutable std::mutex publish_mu_;       // engines_ and generation_ change together
    std::shared_ptr<EngineSet> engines_;  // under publish_mu_
    std::atomic<uint64_t> generation_{0};  // unique across hosts: names engines_
    std::mutex reload_mu_;  // one reload at a time
    // IsConfigChanged's answers still to give, by feature bit.
    std::atomic<uint32_t> changed_{0};
    std::atomic<bool> reload_common_{false};
    std::string temp_folder_;
    EventLog log_;
    std::unique_ptr<VirusScanEngine> virus_;  // logs into log_; null when not configured

    KxHost::ConfigStore records_;

    KxHost::PointerRegistry blocks_;
    KxHost::PointerRegistry contexts_;
    KxHost::PointerRegistry outputs_;
};

}  // namespace KxEngines
