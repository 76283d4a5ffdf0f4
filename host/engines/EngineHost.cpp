#include "EngineHost.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "DetectionWords.h"
#include "Verdicts.h"

namespace KxEngines {

namespace {

constexpr uint32_t kContentStartSize = 4;

bool DataRequest(const KxsmEngineRequest& r) {
    return r.data_scan == 1 && (r.data != nullptr || r.size == 0);
}

// Every set published by any host gets its own number, so a thread's kept
// copy is never taken for another host's at the same address.
std::atomic<uint64_t> g_generations{0};

bool AllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

std::string EngineHost::Explain(uint32_t feature, std::u16string_view text) const {
    const std::shared_ptr<EngineSet> set = Current();
    const std::vector<std::string> f = RecordFields(text);
    switch (feature) {
    case KXSM_FEATURE_HOST_FILTER:
        // URL | destination IP ("-" for the error page) | error indicator
        if (f.size() < 2) return {};
        return HostWords(set->config, set->host_filter, f[0], f[1] == "-" ? "" : f[1]);
    case KXSM_FEATURE_URL_FILTER:
        // URL filter: category | URL | code A | code B; content scan:
        // URL | score | threat type | (ends with the delimiter).
        if (f.size() == 4 && AllDigits(f[0]) && !f[3].empty())
            return UrlWords(set->config, set->url_rating, f[1]);
        if (std::string words = TakeWords(this, KXSM_FEATURE_URL_FILTER); !words.empty())
            return words;
        if (f.size() >= 3) return "content score " + f[1] + ", threat type " + f[2];
        return {};
    case KXSM_FEATURE_PRIVACY: {
        if (std::string words = TakeWords(this, KXSM_FEATURE_PRIVACY); !words.empty())
            return words;
        // Not scanned on this thread: named by the record's item name.
        if (f.empty()) return {};
        const std::vector<PrivacyPattern>& patterns = set->privacy.Patterns();
        for (size_t i = 0; i < patterns.size(); ++i) {
            if (patterns[i].name == f[0]) return PrivacyWords(set->config, patterns, {i}, "");
        }
        return {};
    }
    default:
        return {};
    }
}

std::shared_ptr<EngineHost::EngineSet> EngineHost::LoadSet(const EngineConfig& config,
                                                           std::string& error) {
    auto set = std::make_shared<EngineSet>();
    set->config = config;
    // The module looks in the local cache only with the asynchronous rating
    // on, which it also takes when it cannot read that setting.
    const auto failed = config.records.status.find(KxHost::ConfigRead::AsyncRating);
    const bool lookups = config.records.async_rating.enabled != 0 ||
                         (failed != config.records.status.end() && failed->second != 0);
    if (config.url_rating.enabled && !set->url_rating.Load(config.url_rating, error, lookups))
        return nullptr;
    if (config.host_filter.enabled && !set->host_filter.Load(config.host_filter.list, error))
        return nullptr;
    set->privacy.Load(config.privacy);
    set->content_scan.Load(config.content_scan);
    return set;
}

std::unique_ptr<EngineHost> EngineHost::Create(const EngineConfig& config, std::string& error) {
    std::unique_ptr<EngineHost> host(new EngineHost());
    std::shared_ptr<EngineSet> set = LoadSet(config, error);
    if (!set) return nullptr;
    host->Publish(std::move(set));
    if (!host->log_.Open(config.log_folder, config.spool_folder, error, config.file_access))
        return nullptr;

    std::string temp = config.temp_folder;
    if (temp.empty()) {
        temp = KxHost::SystemTempFolder();
    } else {
        // Bodies in transit: for this user's eyes only, whatever the group.
        if (!KxPlatform::PrepareOwnFolder(temp, KxPlatform::FileAccess{}, error)) {
            error = "[folders] temp: " + error;
            return nullptr;
        }
        if (temp.back() != '/') temp += '/';
    }
    host->temp_folder_ = temp;
    if (config.virus.enabled) {
        host->virus_ = VirusScanEngine::Load(config.virus, host->log_, error,
                                             config.temp_folder.empty() ? std::string() : temp);
        if (!host->virus_) return nullptr;
    }

    host->records_.Serve(config.records);
    return host;
}

std::shared_ptr<EngineHost::EngineSet> EngineHost::Current() const {
    struct Kept {
        const EngineHost* owner = nullptr;
        uint64_t generation = 0;
        std::shared_ptr<EngineSet> set;
    };
    thread_local Kept kept;
    if (kept.owner == this && kept.generation == generation_.load(std::memory_order_acquire))
        return kept.set;
    std::lock_guard<std::mutex> lock(publish_mu_);
    kept.owner = this;
    kept.generation = generation_.load(std::memory_order_relaxed);
    kept.set = engines_;
    return kept.set;
}

void EngineHost::Publish(std::shared_ptr<EngineSet> set) {
    std::lock_guard<std::mutex> lock(publish_mu_);
    engines_ = std::move(set);
    generation_.store(g_generations.fetch_add(1, std::memory_order_relaxed) + 1,
                      std::memory_order_release);
}

std::shared_ptr<const EngineConfig> EngineHost::Config() const {
    std::shared_ptr<EngineSet> set = Current();
    return std::shared_ptr<const EngineConfig>(set, &set->config);
}

bool EngineHost::Reload(EngineConfig next, ConfigChanges& changes, std::string& error) {
    std::lock_guard<std::mutex> lock(reload_mu_);
    const std::shared_ptr<EngineSet> old = Current();
    changes = DiffConfig(old->config, next);
    std::shared_ptr<EngineSet> set = LoadSet(next, error);
    if (!set) return false;
    // The lists themselves may have changed under the same settings.
    if (!set->host_filter.SameEntries(old->host_filter) ||
        set->host_filter.List() != old->host_filter.List())
        changes.features |= KXSM_FEATURE_HOST_FILTER;
    if (!set->url_rating.SameLists(old->url_rating)) changes.features |= KXSM_FEATURE_URL_FILTER;
    // Records first, then the engines, then the answers: a module that
    // hears of a change reads the new values.
    records_.Serve(next.records);
    Publish(std::move(set));
    if (changes.common) reload_common_.store(true);
    changed_.fetch_or(changes.features);
    return true;
}

EngineHost::~EngineHost() {
    // Whatever a module left behind goes with the host.
    for (void* b : blocks_.TakeAll()) std::free(b);
    for (void* o : outputs_.TakeAll()) std::free(o);
    for (void* c : contexts_.TakeAll()) delete static_cast<Context*>(c);
}

uint64_t EngineHost::OutstandingBlocks() const { return blocks_.Size(); }

uint64_t EngineHost::LiveEngineContexts() const { return contexts_.Size(); }

uint64_t EngineHost::OutstandingEngineOutputs() const { return outputs_.Size(); }

// ---- configuration ---------------------------------------------------------

int32_t EngineHost::ReadConfig(uint32_t cls, uint32_t feature, uint32_t section, void* buf,
                               uint32_t* size) {
    return records_.Read(false, cls, feature, section, buf, size);
}

int32_t EngineHost::ReadConfigEx(uint32_t cls, uint32_t feature, uint32_t subtype, uint32_t,
                                 void* buf, uint32_t* size) {
    return records_.Read(true, cls, feature, subtype, buf, size);
}

int32_t EngineHost::WriteConfig(uint32_t cls, uint32_t feature, uint32_t section,
                                const void* buf, uint32_t size) {
    return records_.Write(cls, feature, section, buf, size);
}

uint8_t EngineHost::IsConfigChanged(uint32_t, uint32_t feature) {
    // Each change is answered once, to the first creator that asks; it
    // reloads and empties the module's pool of contexts.
    if (feature == 0 || (feature & (feature - 1)) != 0) return 0;
    return (changed_.fetch_and(~feature) & feature) != 0 ? 1 : 0;
}

void EngineHost::GetTempFolder(char* buf, uint32_t size) {
    KxHost::FillTempFolder(temp_folder_, buf, size);
}

// ---- memory -------------------------------------------------------------------

void* EngineHost::AllocBlock(uint32_t size) {
    // Not zeroed: every caller fills or clears what it takes, and the
    // biggest blocks (a page, a body) are copied over whole at once.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) return nullptr;
    if (!blocks_.Insert(block)) {
        std::free(block);
        return nullptr;
    }
    return block;
}

void EngineHost::FreeBlock(void* block) {
    if (block == nullptr) return;
    // A pointer never given out is left alone.
    if (blocks_.Erase(block)) std::free(block);
}

// ---- reports ------------------------------------------------------------------

void EngineHost::ReportError(uint32_t proto, uint32_t module, int32_t status) {
    log_.Error(proto, module, status);
}

int32_t EngineHost::Notify(uint32_t proto, uint32_t feature, const void* rec, uint32_t size) {
    return log_.Notification(proto, feature, -1, rec, size);
}

int32_t EngineHost::NotifyEx(uint32_t proto, uint32_t feature, uint32_t subkind, const void* rec,
                             uint32_t size) {
    return log_.Notification(proto, feature, subkind, rec, size);
}

void EngineHost::PostEvent(uint32_t proto, uint32_t feature, uint32_t, const void* rec,
                           uint32_t size) {
    log_.FileEvent(proto, feature, rec, size);
}

int32_t EngineHost::WriteLog(uint32_t proto, uint32_t feature, const char16_t* text,
                             uint32_t extra) {
    if (text == nullptr) return KXSM_E_INVALID_ARG;
    return log_.Detection(proto, feature, text, extra, Explain(feature, BoundedText(text)));
}

int32_t EngineHost::WriteLogEx(uint32_t proto, uint32_t one, uint32_t kind, const char16_t* text,
                               uint32_t scan_type) {
    return log_.DetectionEx(proto, one, kind, text, scan_type);
}

int32_t EngineHost::SendFeedback(const void* blob, uint32_t size, const char* schema_id) {
    return log_.Feedback(blob, size, schema_id);
}

// ---- engines ------------------------------------------------------------------

void* EngineHost::CreateEngineContext(uint32_t proto, uint32_t feature) {
    return CreateEngineContextEx(proto, feature, 0);
}

void* EngineHost::CreateEngineContextEx(uint32_t proto, uint32_t feature, uint32_t sub) {
    // Only the engines this host has; the virus engine when it is loaded.
    const uint32_t known = KXSM_FEATURE_URL_FILTER | KXSM_FEATURE_HOST_FILTER |
                           KXSM_FEATURE_PRIVACY | KXSM_FEATURE_FILE_EVENT | KXSM_FEATURE_SAL |
                           (virus_ ? KXSM_FEATURE_VIRUS_SCAN : 0u);
    if ((feature & known) == 0 || (feature & (feature - 1)) != 0) return nullptr;
    auto* c = new (std::nothrow) Context{proto, feature, sub, Current(), {}, {}};
    if (c == nullptr) return nullptr;
    if (!contexts_.Insert(c)) {
        delete c;
        return nullptr;
    }
    return c;
}

void EngineHost::FreeEngineContext(void* engine) {
    if (contexts_.Erase(engine)) delete static_cast<Context*>(engine);
}

bool EngineHost::KnownContext(Context* c) const {
    return contexts_.Contains(c);
}

int32_t EngineHost::Answer(std::vector<uint8_t> bytes, KxsmEngineOutput* output) {
    if (bytes.empty()) return 0;
    void* data = std::malloc(bytes.size());
    if (data == nullptr) return KXSM_E_NO_MEMORY;
    std::memcpy(data, bytes.data(), bytes.size());
    return Adopt(data, bytes.size(), output);
}

int32_t EngineHost::Adopt(void* data, uint64_t size, KxsmEngineOutput* output) {
    if (!outputs_.Insert(data)) {
        std::free(data);
        return KXSM_E_NO_MEMORY;
    }
    *output = KxsmEngineOutput{size, data};
    return 0;
}

int32_t EngineHost::ScanVirus(const KxsmEngineRequest& request, KxsmEngineOutput* output) {
    void* data = nullptr;
    uint64_t size = 0;
    const int32_t status = virus_->Scan(request, data, size);
    if (status == 0 && data != nullptr) return Adopt(data, size, output);
    return status;
}

int32_t EngineHost::ScanUrl(EngineSet& set, const KxsmEngineRequest& request,
                            KxsmEngineOutput* output) {
    if (!DataRequest(request) || request.size != kUrlInputSize || request.data == nullptr)
        return KXSM_E_INVALID_ARG;
    if (!set.config.url_rating.enabled)
        return Answer(RecordBytes(KxsmUrlFilterVerdict{}), output);
    const std::string_view url = FieldText(request.data, kInputUrlBytes);
    const KxsmUrlFilterVerdict v = request.scan_type == kScanUrlLocalCache
                                       ? set.url_rating.Lookup(url)
                                       : set.url_rating.Rate(url);
    return Answer(RecordBytes(v), output);
}

int32_t EngineHost::ScanHost(const EngineSet& set, const KxsmEngineRequest& request,
                             KxsmEngineOutput* output) {
    if (!DataRequest(request) || request.size != kHostInputSize || request.data == nullptr)
        return KXSM_E_INVALID_ARG;
    const auto* input = static_cast<const uint8_t*>(request.data);
    const KxsmHostFilterVerdict v =
        set.host_filter.Rate(FieldText(input, kInputUrlBytes), input + kInputUrlBytes);
    return Answer(RecordBytes(v), output);
}

int32_t EngineHost::ScanPrivacy(const EngineSet& set, const KxsmEngineRequest& request,
                                KxsmEngineOutput* output) {
    if (!DataRequest(request)) return KXSM_E_INVALID_ARG;
    const std::string_view data(static_cast<const char*>(request.data),
                                static_cast<size_t>(request.size));
    std::vector<size_t> found;
    const std::vector<KxsmPrivacyItem> items = set.privacy.Scan(data, &found);
    if (found.empty()) {
        ForgetWords();
    } else {
        std::string_view url;
        if (request.optional != nullptr && request.optional_size != 0)
            url = FieldText(request.optional, static_cast<size_t>(request.optional_size));
        // The module hands over the query values of a GET and the body of
        // other requests; values taken from the URL are found in it.
        const bool in_url = !data.empty() && url.find(data) != std::string_view::npos;
        KeepWords(this, KXSM_FEATURE_PRIVACY,
                  PrivacyWords(set.config, set.privacy.Patterns(), found,
                               in_url ? "the request URL" : "the request body"));
    }
    return Answer(PrivacyVerdictBytes(items), output);
}

int32_t EngineHost::ScanContent(Context& c, const KxsmEngineRequest& request,
                                KxsmEngineOutput* output) {
    if (!DataRequest(request)) return KXSM_E_INVALID_ARG;
    std::lock_guard<std::mutex> lock(c.mu);
    if (request.scan_type == kScanContent) {
        if (request.size == kContentStartSize) {
            c.engines->content_scan.Start(c.content);
            return 0;
        }
        if (request.size != 0) return KXSM_E_INVALID_ARG;
        const KxsmContentScanVerdict v = c.engines->content_scan.Rate(c.content);
        if (v.result == 0) {
            ForgetWords();
        } else {
            KeepWords(this, KXSM_FEATURE_URL_FILTER,
                      ContentWords(c.engines->config, c.engines->content_scan.Rules(), c.content, v));
        }
        return Answer(RecordBytes(v), output);
    }
    c.engines->content_scan.Add(c.content, request.scan_type,
                      std::string_view(static_cast<const char*>(request.data),
                                       static_cast<size_t>(request.size)));
    return 0;
}

int32_t EngineHost::EngineScan(void* engine, const KxsmEngineRequest* request,
                               KxsmEngineOutput* output) {
    if (output != nullptr) *output = KxsmEngineOutput{0, nullptr};
    auto* c = static_cast<Context*>(engine);
    if (request == nullptr || output == nullptr || !KnownContext(c)) return KXSM_E_INVALID_ARG;
    switch (c->feature) {
    case KXSM_FEATURE_URL_FILTER:
        switch (request->scan_type) {
        case kScanUrlRating:
        case kScanUrlLocalCache:
            return ScanUrl(*c->engines, *request, output);
        case kScanContent:
        case kScanContentRequestHeader:
        case kScanContentResponseHeader:
        case kScanContentResponseBody:
            return ScanContent(*c, *request, output);
        default:
            return 0;
        }
    case KXSM_FEATURE_HOST_FILTER:
        if (request->scan_type == kScanHostFilter) return ScanHost(*c->engines, *request, output);
        return 0;
    case KXSM_FEATURE_PRIVACY:
        if (request->scan_type == kScanPrivacy) return ScanPrivacy(*c->engines, *request, output);
        return 0;
    case KXSM_FEATURE_VIRUS_SCAN:
        // Contexts of this feature exist only with the engine loaded.
        if (request->scan_type == kScanVirus) return ScanVirus(*request, output);
        return 0;
    default:
        // File events and script analysis: nothing found.
        return 0;
    }
}

void EngineHost::FreeEngineOutput(void*, KxsmEngineOutput* output) {
    if (output == nullptr) return;
    if (output->data != nullptr && outputs_.Erase(output->data)) std::free(output->data);
    *output = KxsmEngineOutput{0, nullptr};
}

// ---- neutral answers ------------------------------------------------------------

int32_t EngineHost::SharePreEvent(const void*, KxsmShareResult* result, uint64_t* cookie) {
    if (result != nullptr) *result = KxsmShareResult{0, 0};
    if (cookie != nullptr) *cookie = 0;
    return 0;
}

int32_t EngineHost::SharePostEvent(const void*, uint64_t) { return 0; }

void EngineHost::GetFileSha1(const char16_t*, uint8_t digest[20]) {
    if (digest != nullptr) std::memset(digest, 0, 20);
}

uint8_t EngineHost::GetProcessImagePath(uint32_t, char16_t* buf, uint32_t chars) {
    if (buf != nullptr && chars > 0) buf[0] = 0;
    return 0;
}

uint8_t EngineHost::CheckSha1SizeLimit(uint64_t, uint64_t* limit) {
    if (limit != nullptr) *limit = 0;
    return 0;
}

int32_t EngineHost::IsFeedbackEnabled(uint32_t) { return Current()->config.feedback_enabled; }
uint8_t EngineHost::IsFeedbackCacheEnabled(uint32_t) { return 0; }
uint8_t EngineHost::IsFeedbackAllowed(uint32_t) {
    return Current()->config.feedback_enabled != 0 ? 1 : 0;
}

void EngineHost::GetFeedbackCacheSettings(uint32_t* max_records, uint32_t* seconds) {
    if (max_records != nullptr) *max_records = 100;
    if (seconds != nullptr) *seconds = 3600;
}

uint8_t EngineHost::QueryProcInfo(uint32_t, char16_t* path, uint64_t* image_size, uint8_t sha1[20]) {
    if (path != nullptr) path[0] = 0;
    if (image_size != nullptr) *image_size = 0;
    if (sha1 != nullptr) std::memset(sha1, 0, 20);
    return 0;
}

}  // namespace KxEngines
