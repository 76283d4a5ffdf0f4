#include "TestHost.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "kxsm/KxsmRecords.h"

namespace KxHost {

struct TestHost::Engine {
    uint32_t proto;
    uint32_t feature;
    uint32_t sub;
    std::string content;  // the content engine's buffer
};

namespace {

constexpr uint32_t kEventHeaderSize = 72;
constexpr uint32_t kEventRecordSize = 120;
constexpr uint32_t kRequestEventDataSize = 48;
constexpr uint32_t kResponseEventDataSize = 56;
// Texts handed over are NUL-terminated; a runaway read stops here.
constexpr size_t kMaxTextChars = size_t{1} << 20;

HostCall MakeCall(std::string name, std::vector<uint64_t> args) {
    HostCall call;
    call.name = std::move(name);
    call.args = std::move(args);
    return call;
}

uint64_t Flag(const void* p) { return p != nullptr ? 1 : 0; }

std::vector<uint8_t> CopyBytes(const void* p, uint64_t size) {
    if (p == nullptr || size == 0) return {};
    const auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + size);
}

std::u16string CopyText(const char16_t* p) {
    if (p == nullptr) return {};
    size_t n = 0;
    while (n < kMaxTextChars && p[n] != 0) ++n;
    return std::u16string(p, n);
}

std::string CopyText(const char* p) {
    if (p == nullptr) return {};
    size_t n = 0;
    while (n < kMaxTextChars && p[n] != 0) ++n;
    return std::string(p, n);
}

template <class T>
T ReadAt(const std::vector<uint8_t>& bytes, size_t offset) {
    T v{};
    if (offset + sizeof(T) <= bytes.size()) std::memcpy(&v, bytes.data() + offset, sizeof(T));
    return v;
}

std::u16string TextAt(const std::vector<uint8_t>& bytes, size_t offset) {
    return CopyText(ReadAt<const char16_t*>(bytes, offset));
}

}  // namespace

ContentRating ContentRating::Malicious(uint32_t score, uint32_t threat_type, uint32_t result) {
    const KxsmContentScanVerdict v{result, score, threat_type};
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    return ContentRating{{0, std::vector<uint8_t>(p, p + sizeof(v)), 0}};
}

TestHost::TestHost() : temp_folder_(SystemTempFolder()) {}

TestHost::~TestHost() {
    // Whatever a module left behind goes with the host, so tests stay leak-free.
    for (void* b : blocks_) std::free(b);
    for (void* o : outputs_) std::free(o);
    for (Engine* e : engines_) delete e;
}

void TestHost::RecordLocked(HostCall call) {
    if (recording_) calls_.push_back(std::move(call));
}

void TestHost::SetRecording(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    recording_ = on;
}

// ---- configuration ---------------------------------------------------------

void TestHost::SetConfig(uint32_t cls, uint32_t feature, uint32_t section,
                         std::vector<uint8_t> bytes, int32_t status) {
    config_.Set(false, cls, feature, section, std::move(bytes), status);
}

void TestHost::SetConfigEx(uint32_t cls, uint32_t feature, uint32_t subtype,
                           std::vector<uint8_t> bytes, int32_t status) {
    config_.Set(true, cls, feature, subtype, std::move(bytes), status);
}

void TestHost::SetMissingConfigStatus(int32_t status) {
    std::lock_guard<std::mutex> lock(mu_);
    missing_status_ = status;
}

void TestHost::ServeEmptyCommonConfig() {
    SetConfig(0, KXSM_MODULE_ID, 0, std::vector<uint8_t>(KXSM_COMMON_CONFIG_SIZE, 0));
}

void TestHost::ServeConfiguration(const HostConfiguration& config) { config_.Serve(config); }

void TestHost::SetConfigChanged(uint32_t proto, uint32_t feature, bool changed) {
    std::lock_guard<std::mutex> lock(mu_);
    changed_[{proto, feature}] = changed;
}

void TestHost::SetTempFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mu_);
    temp_folder_ = folder;
}

// ---- engines and other answers ---------------------------------------------

void TestHost::FailEngineContext(uint32_t feature, bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail) {
        failing_engines_.insert(feature);
    } else {
        failing_engines_.erase(feature);
    }
}

void TestHost::QueueEngineVerdict(uint32_t feature, EngineVerdict verdict) {
    std::lock_guard<std::mutex> lock(mu_);
    verdicts_[feature].push_back(std::move(verdict));
}

void TestHost::SetDefaultEngineVerdict(uint32_t feature, EngineVerdict verdict) {
    std::lock_guard<std::mutex> lock(mu_);
    default_verdicts_[feature] = std::move(verdict);
}

void TestHost::SetEngineScript(EngineScript script) {
    std::lock_guard<std::mutex> lock(mu_);
    engine_script_ = std::move(script);
}

void TestHost::HoldEngineScans(uint32_t scan_type, bool hold) {
    {
        std::lock_guard<std::mutex> lock(hold_mu_);
        if (hold) {
            held_scan_types_.insert(scan_type);
        } else {
            held_scan_types_.erase(scan_type);
        }
    }
    hold_cv_.notify_all();
}

bool TestHost::WaitForHeldEngineScans(size_t count, uint32_t timeout_ms) const {
    std::unique_lock<std::mutex> lock(hold_mu_);
    return hold_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return held_scans_ >= count; });
}

void TestHost::WaitWhileHeld(uint32_t scan_type) {
    std::unique_lock<std::mutex> lock(hold_mu_);
    if (held_scan_types_.count(scan_type) == 0) return;
    ++held_scans_;
    hold_cv_.notify_all();
    hold_cv_.wait(lock, [&] { return held_scan_types_.count(scan_type) == 0; });
    --held_scans_;
}

void TestHost::QueueContentRating(ContentRating rating) {
    std::lock_guard<std::mutex> lock(mu_);
    content_ratings_.push_back(std::move(rating));
}

void TestHost::SetContentBufferLimit(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    content_limit_ = bytes;
}

void TestHost::FailContentAdds(uint32_t scan_type, int32_t status) {
    std::lock_guard<std::mutex> lock(mu_);
    if (status == 0) {
        content_add_faults_.erase(scan_type);
    } else {
        content_add_faults_[scan_type] = status;
    }
}

std::vector<std::string> TestHost::RatedContent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return rated_content_;
}

std::string TestHost::ContentBuffer() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_content_;
}

bool TestHost::ContentScanLocked(Engine& engine, const KxsmEngineRequest& request,
                                 EngineVerdict& verdict) {
    const uint32_t type = request.scan_type;
    if (engine.feature != KXSM_FEATURE_URL_FILTER ||
        (type != KXSM_SCAN_CONTENT && type != KXSM_SCAN_CONTENT_REQUEST_HEADER &&
         type != KXSM_SCAN_CONTENT_RESPONSE_HEADER && type != KXSM_SCAN_CONTENT_RESPONSE_BODY)) {
        return false;
    }
    verdict = EngineVerdict{};
    // Only a context made for the content scan has a content buffer.
    if (engine.sub != KXSM_FEATURE_URL_FILTER || request.data_scan != 1) {
        verdict.status = KXSM_E_INVALID_ARG;
        return true;
    }
    const auto* bytes = static_cast<const char*>(request.data);
    if (type == KXSM_SCAN_CONTENT) {
        if (request.size == sizeof(KxsmContentScanStart) && bytes != nullptr) {
            engine.content.clear();
        } else if (request.size == 0) {
            rated_content_.push_back(engine.content);
            if (!content_ratings_.empty()) {
                verdict = std::move(content_ratings_.front().verdict);
                content_ratings_.pop_front();
            }
        } else {
            verdict.status = KXSM_E_INVALID_ARG;
        }
    } else if (auto fault = content_add_faults_.find(type); fault != content_add_faults_.end()) {
        verdict.status = fault->second;
    } else if (request.size != 0 && bytes == nullptr) {
        verdict.status = KXSM_E_INVALID_ARG;
    } else if (content_limit_ != 0 && engine.content.size() + request.size > content_limit_) {
        verdict.status = KXSM_CONTENT_BUFFER_FULL;
    } else {
        engine.content.append(bytes == nullptr ? "" : bytes, request.size);
    }
    last_content_ = engine.content;
    return true;
}

void TestHost::SetVirusEngine(VirusEngineScript script) {
    std::lock_guard<std::mutex> lock(mu_);
    virus_ = std::move(script);
}

void TestHost::SetIdentifiedType(int32_t type) {
    std::lock_guard<std::mutex> lock(mu_);
    identified_type_ = type;
}

std::vector<std::string> TestHost::ScannedFileContents() const {
    std::lock_guard<std::mutex> lock(mu_);
    return scanned_files_;
}

std::vector<std::string> TestHost::TempFiles() const {
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(mu_);
        folder = temp_folder_;
    }
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        out.push_back(entry.path().filename().string());
    }
    return out;
}

bool TestHost::VirusScanLocked(const Engine& engine, const KxsmEngineRequest& request,
                               EngineVerdict& verdict, bool* has_items) {
    if (engine.feature != KXSM_FEATURE_VIRUS_SCAN) return false;
    if (request.scan_type == 9 && request.data_scan == 1) {
        verdict = EngineVerdict{};
        if (identified_type_ != 0) {
            const auto* p = reinterpret_cast<const uint8_t*>(&identified_type_);
            verdict.output.assign(p, p + sizeof(identified_type_));
        }
        return true;
    }
    if (request.scan_type != 0 || virus_.marker.empty()) return false;
    verdict = EngineVerdict{};
    if (virus_.fail_status != 0) {
        verdict.status = virus_.fail_status;
        return true;
    }
    std::string bytes;
    const char* path = nullptr;
    if (request.data_scan == 1) {
        if (request.data != nullptr) bytes.assign(static_cast<const char*>(request.data), request.size);
    } else {
        path = static_cast<const char*>(request.data);
        std::ifstream in(path == nullptr ? "" : path, std::ios::binary);
        if (!in) {
            verdict.status = KXSM_E_FILE_NOT_FOUND;
            return true;
        }
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        scanned_files_.push_back(bytes);
    }
    if (bytes.find(virus_.marker) == std::string::npos) return true;

    bool reset = false;
    if (request.optional != nullptr && request.optional_size == sizeof(KxsmVirusOptionalData)) {
        const auto* optional = static_cast<const KxsmVirusOptionalData*>(request.optional);
        reset = optional->actions != nullptr && optional->actions[0] == KXSM_VIRUS_ACTION_RESET;
    }
    KxsmVirusOutput output{};
    output.result = virus_.clean ? 1u : reset ? 102u : 2u;
    output.item_count = virus_.items;
    output.info[0] = 7;
    output.virus_words[0] = virus_.items;
    output.spyware_words[0] = 9;
    output.feedback_count = virus_.feedback_count;
    if (virus_.clean && path != nullptr) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << virus_.cleaned;
    }
    const auto* head = reinterpret_cast<const uint8_t*>(&output);
    verdict.output.assign(head, head + sizeof(output));
    for (uint32_t i = 0; i < virus_.items; ++i) {
        KxsmVirusItem item{};
        item.first_action = reset ? KXSM_VIRUS_ACTION_RESET : 2;
        item.first_result = 2;
        item.number = i;
        if (path != nullptr) {
            std::strncpy(item.file_name, path, sizeof(item.file_name) - 1);
        }
        const size_t n = std::min<size_t>(virus_.name.size(), KXSM_VIRUS_NAME_CHARS - 1);
        std::memcpy(item.virus_name, virus_.name.data(), n * sizeof(char16_t));
        const auto* p = reinterpret_cast<const uint8_t*>(&item);
        verdict.output.insert(verdict.output.end(), p, p + sizeof(item));
    }
    *has_items = virus_.items != 0;
    return true;
}

void TestHost::SetShareAnswer(KxsmShareResult result, uint64_t cookie) {
    std::lock_guard<std::mutex> lock(mu_);
    share_result_ = result;
    share_cookie_ = cookie;
}

void TestHost::SetReportStatus(const std::string& slot, int32_t status) {
    std::lock_guard<std::mutex> lock(mu_);
    report_status_[slot] = status;
}

int32_t TestHost::ReportStatusLocked(const std::string& slot) const {
    auto it = report_status_.find(slot);
    return it == report_status_.end() ? 0 : it->second;
}

void TestHost::SetFeedbackAnswers(int32_t enabled, bool cache_enabled, bool allowed) {
    std::lock_guard<std::mutex> lock(mu_);
    feedback_enabled_ = enabled;
    feedback_cache_enabled_ = cache_enabled;
    feedback_allowed_ = allowed;
}

void TestHost::SetFeedbackCacheSettings(uint32_t max_records, uint32_t seconds) {
    std::lock_guard<std::mutex> lock(mu_);
    feedback_max_records_ = max_records;
    feedback_seconds_ = seconds;
}

void TestHost::SetOptionalSlots(bool file_sha1, bool process_image_path, bool proc_info) {
    std::lock_guard<std::mutex> lock(mu_);
    offer_file_sha1_ = file_sha1;
    offer_image_path_ = process_image_path;
    offer_proc_info_ = proc_info;
}

bool TestHost::HasGetFileSha1() const {
    std::lock_guard<std::mutex> lock(mu_);
    return offer_file_sha1_;
}

bool TestHost::HasGetProcessImagePath() const {
    std::lock_guard<std::mutex> lock(mu_);
    return offer_image_path_;
}

bool TestHost::HasQueryProcInfo() const {
    std::lock_guard<std::mutex> lock(mu_);
    return offer_proc_info_;
}

// ---- faults ----------------------------------------------------------------

void TestHost::FailAllocAt(uint64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_alloc_at_ = n == 0 ? 0 : alloc_calls_ + n;
}

void TestHost::FailAllocFrom(uint64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_alloc_from_ = n == 0 ? 0 : alloc_calls_ + n;
}

uint64_t TestHost::AllocCalls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return alloc_calls_;
}

// ---- what the module holds ------------------------------------------------

uint64_t TestHost::OutstandingBlocks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return blocks_.size();
}

uint64_t TestHost::LiveEngineContexts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return engines_.size();
}

uint64_t TestHost::OutstandingEngineOutputs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return outputs_.size();
}

uint64_t TestHost::BadFrees() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bad_frees_;
}

// ---- recorded calls -----------------------------------------------------------

std::vector<HostCall> TestHost::Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
}

std::vector<HostCall> TestHost::CallsNamed(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<HostCall> out;
    for (const HostCall& c : calls_) {
        if (c.name == name) out.push_back(c);
    }
    return out;
}

size_t TestHost::CountCalls(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(),
                                             [&](const HostCall& c) { return c.name == name; }));
}

std::vector<int32_t> TestHost::ReportedErrors() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<int32_t> out;
    for (const HostCall& c : calls_) {
        if (c.name == "ReportError" && c.args.size() == 3) {
            out.push_back(static_cast<int32_t>(static_cast<uint32_t>(c.args[2])));
        }
    }
    return out;
}

void TestHost::ClearCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
    scanned_files_.clear();
}

// ---- HostServices ---------------------------------------------------------------

void TestHost::ReportError(uint32_t proto, uint32_t module, int32_t status) {
    std::lock_guard<std::mutex> lock(mu_);
    // The status is recorded as its 32 bits, like every other argument.
    RecordLocked(MakeCall("ReportError", {proto, module, static_cast<uint32_t>(status)}));
}

void TestHost::GetTempFolder(char* buf, uint32_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    HostCall call = MakeCall("GetTempFolder", {Flag(buf), size});
    if (buf != nullptr && size > 0) {
        size_t n = std::min<size_t>(temp_folder_.size(), size - 1);
        std::memcpy(buf, temp_folder_.data(), n);
        buf[n] = '\0';
        call.str.assign(buf, n);
    }
    RecordLocked(std::move(call));
}

int32_t TestHost::ReadConfig(uint32_t cls, uint32_t feature, uint32_t section, void* buf,
                             uint32_t* size) {
    std::lock_guard<std::mutex> lock(mu_);
    HostCall call =
        MakeCall("KxpxReadConfig", {cls, feature, section, Flag(buf), size ? *size : 0u});
    call.status = config_.Read(false, cls, feature, section, buf, size, missing_status_);
    int32_t status = call.status;
    RecordLocked(std::move(call));
    return status;
}

int32_t TestHost::WriteConfig(uint32_t cls, uint32_t feature, uint32_t section,
                              const void* buf, uint32_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    HostCall call = MakeCall("WriteConfig", {cls, feature, section, Flag(buf), size});
    // A later read of the same section sees what was written, as with a real store.
    call.status = config_.Write(cls, feature, section, buf, size);
    if (call.status == KXSM_OK) call.data = CopyBytes(buf, size);
    int32_t status = call.status;
    RecordLocked(std::move(call));
    return status;
}

int32_t TestHost::ReadConfigEx(uint32_t cls, uint32_t feature, uint32_t subtype,
                               uint32_t zero, void* buf, uint32_t* size) {
    std::lock_guard<std::mutex> lock(mu_);
    HostCall call = MakeCall("KxpxReadConfigEx",
                             {cls, feature, subtype, zero, Flag(buf), size ? *size : 0u});
    call.status = config_.Read(true, cls, feature, subtype, buf, size, missing_status_);
    int32_t status = call.status;
    RecordLocked(std::move(call));
    return status;
}

void* TestHost::AllocBlock(uint32_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    ++alloc_calls_;
    HostCall call = MakeCall("AllocBlock", {size});
    bool fail = false;
    if (fail_alloc_at_ != 0 && alloc_calls_ == fail_alloc_at_) {
        fail = true;
        fail_alloc_at_ = 0;
    }
    if (fail_alloc_from_ != 0 && alloc_calls_ >= fail_alloc_from_) fail = true;
    // Zero-filled so tests see the same bytes on every run; size 0 still
    // gets a distinct block.
    void* block = fail ? nullptr : std::calloc(size == 0 ? 1 : size, 1);
    if (block != nullptr) blocks_.insert(block);
    call.status = block != nullptr ? 0 : KXSM_E_NO_MEMORY;
    RecordLocked(std::move(call));
    return block;
}

void TestHost::FreeBlock(void* block) {
    std::lock_guard<std::mutex> lock(mu_);
    HostCall call = MakeCall("FreeBlock", {Flag(block)});
    if (block != nullptr) {
        if (blocks_.erase(block) == 1) {
            std::free(block);
        } else {
            // Not ours or freed before: count it and leave the memory alone.
            call.status = -1;
            ++bad_frees_;
        }
    }
    RecordLocked(std::move(call));
}

int32_t TestHost::Notify(uint32_t proto, uint32_t feature, const void* rec, uint32_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    HostCall call = MakeCall("notify", {proto, feature, Flag(rec), size});
    call.data = CopyBytes(rec, size);
    call.status = ReportStatusLocked("notify");
    const int32_t status = call.status;
    RecordLocked(std::move(call));
    return status;
}

int32_t TestHost::NotifyEx(uint32_t proto, uint32_t feature, uint32_t subkind, const void* rec,
                           uint32_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    HostCall call = MakeCall("notifyEx", {proto, feature, subkind, Flag(rec), size});
    call.data = CopyBytes(rec, size);
    call.status = ReportStatusLocked("notifyEx");
    const int32_t status = call.status;
    RecordLocked(std::move(call));
    return status;
}

void TestHost::PostEvent(uint32_t proto, uint32_t feature, uint32_t zero, const void* rec,
                         uint32_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    HostCall call = MakeCall("PostEvent", {proto, feature, zero, Flag(rec), size});
    call.data = CopyBytes(rec, size);
    RecordLocked(std::move(call));
}

int32_t TestHost::WriteLog(uint32_t proto, uint32_t feature, const char16_t* text,
                           uint32_t extra) {
    std::lock_guard<std::mutex> lock(mu_);
    HostCall call = MakeCall("writelog", {proto, feature, Flag(text), extra});
    call.text = CopyText(text);
    call.status = ReportStatusLocked("writelog");
    const int32_t status = call.status;
    RecordLocked(std::move(call));
    return status;
}

int32_t TestHost::WriteLogEx(uint32_t proto, uint32_t one, uint32_t kind, const char16_t* text,
                             uint32_t scan_type) {
    std::lock_guard<std::mutex> lock(mu_);
    HostCall call = MakeCall("writelogEx", {proto, one, kind, Flag(text), scan_type});
    call.text = CopyText(text);
    call.status = ReportStatusLocked("writelogEx");
    const int32_t status = call.status;
    RecordLocked(std::move(call));
    return status;
}

void* TestHost::CreateEngineLocked(HostCall& call, uint32_t proto, uint32_t feature,
                                   uint32_t sub) {
    Engine* engine = nullptr;
    if (failing_engines_.count(feature) == 0) {
        engine = new Engine{proto, feature, sub, {}};
        engines_.insert(engine);
    }
    call.status = engine != nullptr ? 0 : -1;
    return engine;
}

void* TestHost::CreateEngineContext(uint32_t proto, uint32_t feature) {
    std::lock_guard<std::mutex> lock(mu_);
    HostCall call = MakeCall("CreateEngineContext", {proto, feature});
    void* engine = CreateEngineLocked(call, proto, feature, 0);
    RecordLocked(std::move(call));
    return engine;
}

void* TestHost::CreateEngineContextEx(uint32_t proto, uint32_t feature, uint32_t sub) {
    std::lock_guard<std::mutex> lock(mu_);
    HostCall call = MakeCall("CreateEngineContextEx", {proto, feature, sub});
    void* engine = CreateEngineLocked(call, proto, feature, sub);
    RecordLocked(std::move(call));
    return engine;
}

void TestHost::FreeEngineContext(void* engine) {
    std::lock_guard<std::mutex> lock(mu_);
    HostCall call = MakeCall("FreeEngineContext", {0, 0});
    auto* e = static_cast<Engine*>(engine);
    if (engines_.erase(e) == 1) {
        call.args = {e->feature, e->sub};
        delete e;
    } else {
        // Null, unknown or freed twice: the module must never do this.
        call.status = -1;
        ++bad_frees_;
    }
    RecordLocked(std::move(call));
}

int32_t TestHost::EngineScan(void* engine, const KxsmEngineRequest* request,
                             KxsmEngineOutput* output) {
    if (request != nullptr) WaitWhileHeld(request->scan_type);
    std::lock_guard<std::mutex> lock(mu_);
    HostCall call = MakeCall("EngineScan", {});
    auto* e = static_cast<Engine*>(engine);
    bool known = engines_.count(e) == 1;
    call.args = {known ? e->feature : 0u, known ? e->sub : 0u};
    if (request != nullptr) {
        call.args.insert(call.args.end(), {request->scan_type, request->data_scan,
                                           request->size, request->optional_size});
        if (request->data_scan != 0) {
            call.data = CopyBytes(request->data, request->size);
        } else {
            call.str = CopyText(static_cast<const char*>(request->data));
        }
        call.extra = CopyBytes(request->optional, request->optional_size);
    }
    if (!known || request == nullptr || output == nullptr) {
        call.status = KXSM_E_INVALID_ARG;
        if (output != nullptr) *output = KxsmEngineOutput{0, nullptr};
        RecordLocked(std::move(call));
        return KXSM_E_INVALID_ARG;
    }

    EngineVerdict verdict;
    bool virus_items = false;
    auto queued = verdicts_.find(e->feature);
    if (ContentScanLocked(*e, *request, verdict)) {
        // answered by the content engine
    } else if (queued != verdicts_.end() && !queued->second.empty()) {
        verdict = std::move(queued->second.front());
        queued->second.pop_front();
    } else if (VirusScanLocked(*e, *request, verdict, &virus_items)) {
        // answered by the virus engine
    } else if (engine_script_ && engine_script_(e->feature, e->sub, *request, verdict)) {
        // scripted from the request
    } else if (auto d = default_verdicts_.find(e->feature); d != default_verdicts_.end()) {
        verdict = d->second;
    }
    *output = KxsmEngineOutput{verdict.output.empty() ? verdict.null_data_size : 0, nullptr};
    if (!verdict.output.empty()) {
        void* data = std::malloc(verdict.output.size());
        if (data == nullptr) {
            call.status = KXSM_E_NO_MEMORY;
            RecordLocked(std::move(call));
            return KXSM_E_NO_MEMORY;
        }
        std::memcpy(data, verdict.output.data(), verdict.output.size());
        if (virus_items) {
            // The items follow the output in the same block.
            auto* head = static_cast<KxsmVirusOutput*>(data);
            head->items = reinterpret_cast<const KxsmVirusItem*>(head + 1);
        }
        outputs_.insert(data);
        *output = KxsmEngineOutput{verdict.output.size(), data};
    }
    call.status = verdict.status;
    RecordLocked(std::move(call));
    return verdict.status;
}

void TestHost::FreeEngineOutput(void* engine, KxsmEngineOutput* output) {
    std::lock_guard<std::mutex> lock(mu_);
    auto* e = static_cast<Engine*>(engine);
    bool known = engines_.count(e) == 1;
    HostCall call = MakeCall("FreeEngineOutput",
                             {known ? e->feature : 0u, known ? e->sub : 0u, Flag(output)});
    if (!known) {
        call.status = -1;
        ++bad_frees_;
    } else if (output != nullptr) {
        if (output->data == nullptr) {
            *output = KxsmEngineOutput{0, nullptr};
        } else if (outputs_.erase(output->data) == 1) {
            std::free(output->data);
            *output = KxsmEngineOutput{0, nullptr};
        } else {
            call.status = -1;
            ++bad_frees_;
        }
    }
    RecordLocked(std::move(call));
}

uint8_t TestHost::IsConfigChanged(uint32_t proto, uint32_t feature) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = changed_.find({proto, feature});
    uint8_t changed = (it != changed_.end() && it->second) ? 1 : 0;
    HostCall call = MakeCall("IsConfigChanged", {proto, feature});
    call.status = changed;
    RecordLocked(std::move(call));
    return changed;
}

int32_t TestHost::SharePreEvent(const void* header, KxsmShareResult* result,
                                uint64_t* cookie) {
    std::lock_guard<std::mutex> lock(mu_);
    HostCall call = MakeCall("SharePreEvent", {Flag(header), Flag(result), Flag(cookie)});
    if (header != nullptr) {
        call.data = CopyBytes(header, kEventHeaderSize);
        uint64_t data_size = ReadAt<uint64_t>(call.data, 56);
        const void* event_data = ReadAt<const void*>(call.data, 64);
        uint32_t event_type = ReadAt<uint32_t>(call.data, 44);
        if (event_data != nullptr &&
            (data_size == kRequestEventDataSize || data_size == kResponseEventDataSize)) {
            call.extra = CopyBytes(event_data, data_size);
            call.texts.push_back(TextAt(call.extra, 16)); // host
            call.texts.push_back(TextAt(call.extra, 24)); // URL
            if (event_type == 0 && data_size == kRequestEventDataSize) {
                call.texts.push_back(TextAt(call.extra, 32)); // User-Agent
            } else if (data_size == kResponseEventDataSize &&
                       ReadAt<uint32_t>(call.extra, 32) == 1) {
                call.texts.push_back(TextAt(call.extra, 48)); // body file
            }
        }
    }
    if (result != nullptr) *result = share_result_;
    if (cookie != nullptr) *cookie = share_cookie_;
    RecordLocked(std::move(call));
    return 0;
}

int32_t TestHost::SharePostEvent(const void* record, uint64_t cookie) {
    std::lock_guard<std::mutex> lock(mu_);
    HostCall call = MakeCall("SharePostEvent", {Flag(record), cookie});
    if (record != nullptr) {
        call.data = CopyBytes(record, kEventRecordSize);
        call.texts.push_back(TextAt(call.data, 64));
    }
    RecordLocked(std::move(call));
    return 0;
}

int32_t TestHost::SendFeedback(const void* blob, uint32_t size, const char* schema_id) {
    std::lock_guard<std::mutex> lock(mu_);
    HostCall call = MakeCall("SendFeedback", {Flag(blob), size, Flag(schema_id)});
    call.data = CopyBytes(blob, size);
    call.str = CopyText(schema_id);
    RecordLocked(std::move(call));
    return 0;
}

void TestHost::GetFileSha1(const char16_t* path, uint8_t digest[20]) {
    std::lock_guard<std::mutex> lock(mu_);
    HostCall call = MakeCall("GetFileSha1", {Flag(path), Flag(digest)});
    call.text = CopyText(path);
    if (digest != nullptr) std::memset(digest, 0, 20);
    RecordLocked(std::move(call));
}

uint8_t TestHost::GetProcessImagePath(uint32_t pid, char16_t* buf, uint32_t chars) {
    std::lock_guard<std::mutex> lock(mu_);
    RecordLocked(MakeCall("GetProcessImagePath", {pid, Flag(buf), chars}));
    return 0;
}

uint8_t TestHost::CheckSha1SizeLimit(uint64_t file_size, uint64_t* limit) {
    std::lock_guard<std::mutex> lock(mu_);
    RecordLocked(MakeCall("CheckSha1SizeLimit", {file_size, Flag(limit)}));
    if (limit != nullptr) *limit = 0;
    return 0;
}

int32_t TestHost::IsFeedbackEnabled(uint32_t kind) {
    std::lock_guard<std::mutex> lock(mu_);
    HostCall call = MakeCall("IsFeedbackEnabled", {kind});
    call.status = feedback_enabled_;
    RecordLocked(std::move(call));
    return feedback_enabled_;
}

uint8_t TestHost::IsFeedbackCacheEnabled(uint32_t one) {
    std::lock_guard<std::mutex> lock(mu_);
    HostCall call = MakeCall("IsFeedbackCacheEnabled", {one});
    call.status = feedback_cache_enabled_ ? 1 : 0;
    RecordLocked(std::move(call));
    return feedback_cache_enabled_ ? 1 : 0;
}

uint8_t TestHost::IsFeedbackAllowed(uint32_t one) {
    std::lock_guard<std::mutex> lock(mu_);
    HostCall call = MakeCall("IsFeedbackAllowed", {one});
    call.status = feedback_allowed_ ? 1 : 0;
    RecordLocked(std::move(call));
    return feedback_allowed_ ? 1 : 0;
}

void TestHost::GetFeedbackCacheSettings(uint32_t* max_records, uint32_t* seconds) {
    std::lock_guard<std::mutex> lock(mu_);
    RecordLocked(MakeCall("GetFeedbackCacheSettings", {Flag(max_records), Flag(seconds)}));
    if (max_records != nullptr) *max_records = feedback_max_records_;
    if (seconds != nullptr) *seconds = feedback_seconds_;
}

uint8_t TestHost::QueryProcInfo(uint32_t pid, char16_t* path, uint64_t* image_size,
                                uint8_t sha1[20]) {
    std::lock_guard<std::mutex> lock(mu_);
    RecordLocked(MakeCall("queryProcInfo", {pid, Flag(path), Flag(image_size), Flag(sha1)}));
    return 0;
}

}  // namespace KxHost
