// A host for tests: records every call with copies of what it was handed,
// serves configuration from per-test tables, scripts engine verdicts and
// configuration changes, injects faults and counts what the module still
// holds (blocks, engine contexts, engine outputs). Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>
#include <deque>

#include "HostServices.h"

namespace KxHost {

struct HostCall {
    std::string name;           // slot name as in the table, e.g. "ReportError"
    std::vector<uint64_t> args; // integer arguments in order (pointers as 0/1)
    int32_t status = 0;         // what the host answered, where it answers a status
    std::vector<uint8_t> data;  // copy of a record or buffer handed over
    std::u16string text;        // copy of a UTF-16 text handed over
    std::string str;            // copy of a narrow text handed over
};

struct EngineVerdict {
    int32_t status = 0;
    std::vector<uint8_t> output; // empty: size 0 and null data
};

class TestHost : public HostServices {
public:
    TestHost();
    ~TestHost() override;

    // ---- configuration ----------------------------------------------------
    // KxpxReadConfig(cls, feature, section): copy `bytes` (truncated to the
    // caller's size) and answer `status`. Unlisted reads answer
    // `missing_status` (default -1) and leave the buffer untouched.
    void SetConfig(uint32_t cls, uint32_t feature, uint32_t section,
                   std::vector<uint8_t> bytes, int32_t status = 0);
    void SetConfigEx(uint32_t cls, uint32_t feature, uint32_t subtype,
                     std::vector<uint8_t> bytes, int32_t status = 0);
    template <class T>
    void SetConfigRecord(uint32_t cls, uint32_t feature, uint32_t section, const T& rec,
                         int32_t status = 0) {
        const auto* p = reinterpret_cast<const uint8_t*>(&rec);
        SetConfig(cls, feature, section, std::vector<uint8_t>(p, p + sizeof(T)), status);
    }
    void SetMissingConfigStatus(int32_t status);
    // Serves an all-zero common configuration record (section 0).
    void ServeEmptyCommonConfig();
    // IsConfigChanged(proto, feature) answers `changed` (default 0).
    void SetConfigChanged(uint32_t proto, uint32_t feature, bool changed);
    void SetTempFolder(const std::string& folder);

    // ---- engines ----------------------------------------------------------
    // CreateEngineContext(Ex) for `feature` answers null while set.
    void FailEngineContext(uint32_t feature, bool fail);
    // Verdicts for EngineScan on contexts of `feature`, taken in order; when
    // none is queued the scan answers status 0 with an empty output.
    void QueueEngineVerdict(uint32_t feature, EngineVerdict verdict);

    // ---- faults -----------------------------------------------------------
    // The n-th AllocBlock call from now (1-based) answers null; 0 disables.
    void FailAllocAt(uint64_t n);
    // Every AllocBlock from the n-th on fails (for "fail each in turn" loops).
    void FailAllocFrom(uint64_t n);
    uint64_t AllocCalls() const;

    // ---- what the module holds -------------------------------------------
    uint64_t OutstandingBlocks() const;
    uint64_t LiveEngineContexts() const;
    uint64_t OutstandingEngineOutputs() const;

    // ---- recorded calls ---------------------------------------------------
    std::vector<HostCall> Calls() const;
    std::vector<HostCall> CallsNamed(const std::string& name) const;
    size_t CountCalls(const std::string& name) const;
    // Status arguments of every ReportError call, in order.
    std::vector<int32_t> ReportedErrors() const;
    void ClearCalls();

    // ---- HostServices -----------------------------------------------------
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

private:
    struct Engine;
    void Record(HostCall call);

    mutable std::mutex mu_;
    std::vector<HostCall> calls_;
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::pair<std::vector<uint8_t>, int32_t>>
        config_, config_ex_;
    int32_t missing_status_ = -1;
    std::map<std::pair<uint32_t, uint32_t>, bool> changed_;
    std::string temp_folder_;
    std::set<uint32_t> failing_engines_;
    std::map<uint32_t, std::deque<EngineVerdict>> verdicts_;
    std::set<void*> blocks_;
    std::set<Engine*> engines_;
    std::set<void*> outputs_;
    uint64_t alloc_calls_ = 0;
    uint64_t fail_alloc_at_ = 0;
    uint64_t fail_alloc_from_ = 0;
};

}  // namespace KxHost
