#include "ToolHost.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace KxScan {

ToolHost::ToolHost() : temp_folder_(KxHost::SystemTempFolder()) {}

ToolHost::~ToolHost() {
    // Whatever the module left behind goes with the host.
    for (void* b : blocks_.TakeAll()) std::free(b);
    for (void* o : outputs_.TakeAll()) std::free(o);
    for (void* e : engines_.TakeAll()) delete static_cast<Engine*>(e);
}

void ToolHost::SetDefaultOutput(uint32_t feature, std::vector<uint8_t> output) {
    default_outputs_[feature] = std::move(output);
}

void ToolHost::SetContentVerdict(const KxsmContentScanVerdict& verdict) {
    content_verdict_ = verdict;
    content_scripted_ = true;
}

namespace {

bool IsContentScanType(uint32_t type) {
    return type == KXSM_SCAN_CONTENT || type == KXSM_SCAN_CONTENT_REQUEST_HEADER ||
           type == KXSM_SCAN_CONTENT_RESPONSE_HEADER || type == KXSM_SCAN_CONTENT_RESPONSE_BODY;
}

}  // namespace

void ToolHost::Count(const char* name) {
    if (std::this_thread::get_id() == tool_thread_ && !in_module_) return;
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_[name];
}

std::map<std::string, size_t> ToolHost::CallCounts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
}

std::vector<int32_t> ToolHost::ReportedErrors() const {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
}

uint64_t ToolHost::EnginesCreated() const {
    std::lock_guard<std::mutex> lock(mu_);
    return engines_created_;
}

uint64_t ToolHost::EnginesFreed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return engines_freed_;
}

// ---- configuration and folders ----------------------------------------------------

void ToolHost::ReportError(uint32_t, uint32_t, int32_t status) {
    Count("ReportError");
    std::lock_guard<std::mutex> lock(mu_);
    errors_.push_back(status);
}

void ToolHost::GetTempFolder(char* buf, uint32_t size) {
    Count("GetTempFolder");
    KxHost::FillTempFolder(temp_folder_, buf, size);
}

int32_t ToolHost::ReadConfig(uint32_t cls, uint32_t feature, uint32_t section, void* buf,
                             uint32_t* size) {
    Count("KxpxReadConfig");
    return config_.Read(false, cls, feature, section, buf, size);
}

int32_t ToolHost::WriteConfig(uint32_t cls, uint32_t feature, uint32_t section,
                              const void* buf, uint32_t size) {
    Count("WriteConfig");
    return config_.Write(cls, feature, section, buf, size);
}

int32_t ToolHost::ReadConfigEx(uint32_t cls, uint32_t feature, uint32_t subtype, uint32_t,
                               void* buf, uint32_t* size) {
    Count("KxpxReadConfigEx");
    return config_.Read(true, cls, feature, subtype, buf, size);
}

uint8_t ToolHost::IsConfigChanged(uint32_t, uint32_t) {
    Count("IsConfigChanged");
    return 0;
}

// ---- memory ------------------------------------------------------------------------

void* ToolHost::AllocBlock(uint32_t size) {
    Count("AllocBlock");
    // Zero-filled, so every run shows the same bytes.
    void* block = std::calloc(size == 0 ? 1 : size, 1);
    if (block != nullptr && !blocks_.Insert(block)) {
        std::free(block);
        return nullptr;
    }
    return block;
}

void ToolHost::FreeBlock(void* block) {
    Count("FreeBlock");
    if (block == nullptr) return;
    if (blocks_.Erase(block)) {
        std::free(block);
    } else {
        ++bad_frees_;  // not ours, or freed before: the memory is left alone
    }
}

// ---- reports ---------------------------------------------------------------------

int32_t ToolHost::Notify(uint32_t, uint32_t, const void*, uint32_t) {
    Count("notify");
    return 0;
}

int32_t ToolHost::NotifyEx(uint32_t, uint32_t, uint32_t, const void*, uint32_t) {
    Count("notifyEx");
    return 0;
}

void ToolHost::PostEvent(uint32_t, uint32_t, uint32_t, const void*, uint32_t) {
    Count("PostEvent");
}

int32_t ToolHost::WriteLog(uint32_t, uint32_t, const char16_t*, uint32_t) {
    Count("writelog");
    return 0;
}

int32_t ToolHost::WriteLogEx(uint32_t, uint32_t, uint32_t, const char16_t*, uint32_t) {
    Count("writelogEx");
    return 0;
}

int32_t ToolHost::SendFeedback(const void*, uint32_t, const char*) {
    Count("SendFeedback");
    return 0;
}

// ---- engines ----------------------------------------------------------------------

void* ToolHost::NewEngine(const char* name, uint32_t feature) {
    Count(name);
    auto* engine = new (std::nothrow) Engine{feature};
    if (engine == nullptr) return nullptr;
    if (!engines_.Insert(engine)) {
        delete engine;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mu_);
    ++engines_created_;
    return engine;
}

void* ToolHost::CreateEngineContext(uint32_t, uint32_t feature) {
    return NewEngine("CreateEngineContext", feature);
}

void* ToolHost::CreateEngineContextEx(uint32_t, uint32_t feature, uint32_t) {
    return NewEngine("CreateEngineContextEx", feature);
}

void ToolHost::FreeEngineContext(void* engine) {
    Count("FreeEngineContext");
    if (!engines_.Erase(engine)) {
        ++bad_frees_;  // null, unknown or freed twice
        return;
    }
    delete static_cast<Engine*>(engine);
    std::lock_guard<std::mutex> lock(mu_);
    ++engines_freed_;
}

int32_t ToolHost::EngineScan(void* engine, const KxsmEngineRequest* request,
                             KxsmEngineOutput* output) {
    Count("EngineScan");
    if (output != nullptr) *output = KxsmEngineOutput{0, nullptr};
    if (request == nullptr || output == nullptr || !engines_.Contains(engine)) {
        return KXSM_E_INVALID_ARG;
    }
    const uint32_t feature = static_cast<Engine*>(engine)->feature;
    std::vector<uint8_t> bytes;
    if (content_scripted_ && feature == KXSM_FEATURE_URL_FILTER &&
        IsContentScanType(request->scan_type)) {
        // Parts are taken in (nothing to answer); the rating gives the verdict.
        if (request->scan_type == KXSM_SCAN_CONTENT && request->size == 0) {
            const auto* p = reinterpret_cast<const uint8_t*>(&content_verdict_);
            bytes.assign(p, p + sizeof(content_verdict_));
        }
    } else if (!answer_ || !answer_(feature, *request, bytes)) {
        auto d = default_outputs_.find(feature);
        if (d != default_outputs_.end()) bytes = d->second;
    }
    if (bytes.empty()) return 0;
    void* data = std::malloc(bytes.size());
    if (data == nullptr) return KXSM_E_NO_MEMORY;
    std::memcpy(data, bytes.data(), bytes.size());
    if (!outputs_.Insert(data)) {
        std::free(data);
        return KXSM_E_NO_MEMORY;
    }
    *output = KxsmEngineOutput{bytes.size(), data};
    return 0;
}

void ToolHost::FreeEngineOutput(void* engine, KxsmEngineOutput* output) {
    Count("FreeEngineOutput");
    if (!engines_.Contains(engine)) {
        ++bad_frees_;
        return;
    }
    if (output == nullptr) return;
    if (output->data != nullptr) {
        if (!outputs_.Erase(output->data)) {
            ++bad_frees_;
            return;
        }
        std::free(output->data);
    }
    *output = KxsmEngineOutput{0, nullptr};
}

// ---- neutral answers: no event sharing, feedback, digests or process lookups --------

int32_t ToolHost::SharePreEvent(const void*, KxsmShareResult* result, uint64_t* cookie) {
    Count("SharePreEvent");
    if (result != nullptr) *result = KxsmShareResult{};
    if (cookie != nullptr) *cookie = 0;
    return 0;
}

int32_t ToolHost::SharePostEvent(const void*, uint64_t) {
    Count("SharePostEvent");
    return 0;
}

void ToolHost::GetFileSha1(const char16_t*, uint8_t digest[20]) {
    Count("GetFileSha1");
    if (digest != nullptr) std::memset(digest, 0, 20);
}

uint8_t ToolHost::GetProcessImagePath(uint32_t, char16_t* buf, uint32_t chars) {
    Count("GetProcessImagePath");
    if (buf != nullptr && chars > 0) buf[0] = 0;
    return 0;
}

uint8_t ToolHost::CheckSha1SizeLimit(uint64_t, uint64_t* limit) {
    Count("CheckSha1SizeLimit");
    if (limit != nullptr) *limit = 0;
    return 0;
}

int32_t ToolHost::IsFeedbackEnabled(uint32_t) {
    Count("IsFeedbackEnabled");
    return 0;
}

uint8_t ToolHost::IsFeedbackCacheEnabled(uint32_t) {
    Count("IsFeedbackCacheEnabled");
    return 0;
}

uint8_t ToolHost::IsFeedbackAllowed(uint32_t) {
    Count("IsFeedbackAllowed");
    return 0;
}

void ToolHost::GetFeedbackCacheSettings(uint32_t* max_records, uint32_t* seconds) {
    Count("GetFeedbackCacheSettings");
    // An idle sender thread for the length of a run.
    if (max_records != nullptr) *max_records = 100;
    if (seconds != nullptr) *seconds = 3600;
}

uint8_t ToolHost::QueryProcInfo(uint32_t, char16_t* path, uint64_t* image_size,
                                uint8_t sha1[20]) {
    Count("queryProcInfo");
    if (path != nullptr) path[0] = 0;
    if (image_size != nullptr) *image_size = 0;
    if (sha1 != nullptr) std::memset(sha1, 0, 20);
    return 0;
}

}  // namespace KxScan
