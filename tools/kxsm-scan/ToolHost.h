// The host services of kxsm-scan: the configuration it serves, engines that
// answer from the rules (or find nothing), and a count of every call the
// module makes, apart from the tool's own, with what the module still holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConfigRecords.h"
#include "HostServices.h"
#include "PointerRegistry.h"
#include "kxsm/KxsmRecords.h"

namespace KxScan {

class ToolHost : public KxHost::HostServices {
public:
    // Answers an engine request: true with the output bytes (empty: the
    // engine's null output), false to leave it to the default answer.
    using EngineAnswer = std::function<bool(uint32_t feature, const KxsmEngineRequest& request,
                                            std::vector<uint8_t>& output)>;

    // The thread that builds the host is the tool's: its calls count as the
    // module's only inside a ModuleCall.
    ToolHost();
    ~ToolHost() override;

    void ServeConfiguration(const KxHost::HostConfiguration& config) { config_.Serve(config); }
    void SetEngineAnswer(EngineAnswer answer) { answer_ = std::move(answer); }
    // What an engine of `feature` answers when nothing else does (default:
    // an empty output).
    void SetDefaultOutput(uint32_t feature, std::vector<uint8_t> output);
    // From now the URL-filter engine takes the content-scan requests (start,
    // request and response header, body) in and answers every rating with
    // `verdict`. Call before the module runs.
    void SetContentVerdict(const KxsmContentScanVerdict& verdict);

    // Marks the tool's calls into the module for as long as it lives.
    class ModuleCall {
    public:
        explicit ModuleCall(ToolHost& host) : host_(host) { host_.EnterModule(); }
        ~ModuleCall() { host_.LeaveModule(); }
        ModuleCall(const ModuleCall&) = delete;
        ModuleCall& operator=(const ModuleCall&) = delete;

    private:
        ToolHost& host_;
    };
    void EnterModule() { in_module_ = true; }
    void LeaveModule() { in_module_ = false; }

    // Calls the module made, by slot name.
    std::map<std::string, size_t> CallCounts() const;
    std::vector<int32_t> ReportedErrors() const;
    uint64_t EnginesCreated() const;
    uint64_t EnginesFreed() const;
    uint64_t OutstandingBlocks() const { return blocks_.Size(); }
    uint64_t LiveEngineContexts() const { return engines_.Size(); }
    uint64_t OutstandingEngineOutputs() const { return outputs_.Size(); }
    // Frees of blocks, engine contexts or outputs never given out, or given
    // back already.
    uint64_t BadFrees() const { return bad_frees_; }

    // ---- HostServices -------------------------------------------------------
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
    struct Engine {
        uint32_t feature;
    };
    // Counts a call of the module (not the tool's own).
    void Count(const char* name);
    void* NewEngine(const char* name, uint32_t feature);

    const std::thread::id tool_thread_ = std::this_thread::get_id();
    std::atomic<bool> in_module_{false};
    std::string temp_folder_;
    KxHost::ConfigStore config_;
    EngineAnswer answer_;
    std::map<uint32_t, std::vector<uint8_t>> default_outputs_;
    bool content_scripted_ = false;
    KxsmContentScanVerdict content_verdict_{};

    mutable std::mutex mu_;  // the counts below
    std::map<std::string, size_t> calls_;
    std::vector<int32_t> errors_;
    uint64_t engines_created_ = 0;
    uint64_t engines_freed_ = 0;

    std::atomic<uint64_t> bad_frees_{0};
    KxHost::PointerRegistry blocks_;
    KxHost::PointerRegistry engines_;
    KxHost::PointerRegistry outputs_;
};

}  // namespace KxScan
