#include "EngineHost.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "Verdicts.h"

namespace KxEngines {

namespace {

constexpr uint32_t kContentStartSize = 4;

bool DataRequest(const KxsmEngineRequest& r) {
    return r.data_scan == 1 && (r.data != nullptr || r.size == 0);
}

}  // namespace

std::unique_ptr<EngineHost> EngineHost::Create(const EngineConfig& config, std::string& error) {
    std::unique_ptr<EngineHost> host(new EngineHost());
    host->config_ = config;
    if (config.url_rating.enabled && !host->url_rating_.Load(config.url_rating, error))
        return nullptr;
    if (config.host_filter.enabled && !host->host_filter_.Load(config.host_filter.list, error))
        return nullptr;
    host->privacy_.Load(config.privacy);
    host->content_scan_.Load(config.content_scan);
    if (!host->log_.Open(config.log_folder, config.spool_folder, error, config.file_access))
        return nullptr;
    if (config.virus.enabled) {
        host->virus_ = VirusScanEngine::Load(config.virus, host->log_, error);
        if (!host->virus_) return nullptr;
    }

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

    host->records_.Serve(config.records);
    return host;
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

uint8_t EngineHost::IsConfigChanged(uint32_t, uint32_t) { return 0; }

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
    return log_.Detection(proto, feature, text, extra);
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
    auto* c = new (std::nothrow) Context{proto, feature, sub, {}, {}};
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

int32_t EngineHost::ScanUrl(const KxsmEngineRequest& request, KxsmEngineOutput* output) {
    if (!DataRequest(request) || request.size != kUrlInputSize || request.data == nullptr)
        return KXSM_E_INVALID_ARG;
    if (!config_.url_rating.enabled) return Answer(RecordBytes(KxsmUrlFilterVerdict{}), output);
    const std::string_view url = FieldText(request.data, kInputUrlBytes);
    const KxsmUrlFilterVerdict v = request.scan_type == kScanUrlLocalCache
                                       ? url_rating_.Lookup(url)
                                       : url_rating_.Rate(url);
    return Answer(RecordBytes(v), output);
}

int32_t EngineHost::ScanHost(const KxsmEngineRequest& request, KxsmEngineOutput* output) {
    if (!DataRequest(request) || request.size != kHostInputSize || request.data == nullptr)
        return KXSM_E_INVALID_ARG;
    const auto* input = static_cast<const uint8_t*>(request.data);
    const KxsmHostFilterVerdict v =
        host_filter_.Rate(FieldText(input, kInputUrlBytes), input + kInputUrlBytes);
    return Answer(RecordBytes(v), output);
}

int32_t EngineHost::ScanPrivacy(const KxsmEngineRequest& request, KxsmEngineOutput* output) {
    if (!DataRequest(request)) return KXSM_E_INVALID_ARG;
    const std::string_view data(static_cast<const char*>(request.data),
                                static_cast<size_t>(request.size));
    return Answer(PrivacyVerdictBytes(privacy_.Scan(data)), output);
}

int32_t EngineHost::ScanContent(Context& c, const KxsmEngineRequest& request,
                                KxsmEngineOutput* output) {
    if (!DataRequest(request)) return KXSM_E_INVALID_ARG;
    std::lock_guard<std::mutex> lock(c.mu);
    if (request.scan_type == kScanContent) {
        if (request.size == kContentStartSize) {
            content_scan_.Start(c.content);
            return 0;
        }
        if (request.size != 0) return KXSM_E_INVALID_ARG;
        return Answer(RecordBytes(content_scan_.Rate(c.content)), output);
    }
    content_scan_.Add(c.content, request.scan_type,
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
            return ScanUrl(*request, output);
        case kScanContent:
        case kScanContentRequestHeader:
        case kScanContentResponseHeader:
        case kScanContentResponseBody:
            return ScanContent(*c, *request, output);
        default:
            return 0;
        }
    case KXSM_FEATURE_HOST_FILTER:
        if (request->scan_type == kScanHostFilter) return ScanHost(*request, output);
        return 0;
    case KXSM_FEATURE_PRIVACY:
        if (request->scan_type == kScanPrivacy) return ScanPrivacy(*request, output);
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

int32_t EngineHost::IsFeedbackEnabled(uint32_t) { return config_.feedback_enabled; }
uint8_t EngineHost::IsFeedbackCacheEnabled(uint32_t) { return 0; }
uint8_t EngineHost::IsFeedbackAllowed(uint32_t) { return config_.feedback_enabled != 0 ? 1 : 0; }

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
