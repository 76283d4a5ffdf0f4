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
#include <functional>
#include <condition_variable>

#include "ConfigRecords.h"
#include "HostServices.h"

namespace KxHost {

// One recorded host call. args holds the arguments in order, pointers as
// 0/1, except that an in/out size pointer is recorded as the size handed in
// (0 when null). Where a call takes a record, data holds a copy of it:
//   notify, notifyEx, PostEvent, WriteConfig, SendFeedback: `size` bytes;
//   SharePreEvent: the 72-byte event header, extra the event data (48 or 56
//     bytes, as the header's data size says), texts the event data's UTF-16
//     texts in layout order (host, URL, then User-Agent or the body file);
//   SharePostEvent: the 120-byte event record, texts the URL;
//   EngineScan: data the data block (data scans), str the file path (file
//     scans), extra the optional block.
// Calls on an engine context record the context's feature and sub-feature
// (0, 0 for one the host does not know) in place of the handle: EngineScan
// then adds the request's scan type, data-scan word, size and optional
// size; FreeEngineOutput adds the output pointer as 0/1.
// Handle-returning calls record status 0 for a handle and -1 for null;
// FreeBlock, FreeEngineContext and FreeEngineOutput record -1 for a pointer
// the host never gave out (or gave back already).
struct HostCall {
    std::string name;           // slot name as in the table, e.g. "ReportError"
    std::vector<uint64_t> args; // integer arguments in order (see above)
    int32_t status = 0;         // what the host answered, where it answers a status
    std::vector<uint8_t> data;  // copy of a record or buffer handed over
    std::u16string text;        // copy of a UTF-16 text handed over
    std::string str;            // copy of a narrow text handed over
    std::vector<uint8_t> extra;        // a second record handed over
    std::vector<std::u16string> texts; // UTF-16 texts a record points to
};

struct EngineVerdict {
    int32_t status = 0;
    std::vector<uint8_t> output; // empty: size 0 and null data
    // With an empty output: the size handed back with the null data.
    uint64_t null_data_size = 0;
};

// What the content engine answers to one rating request.
struct ContentRating {
    EngineVerdict verdict;  // status and output of the rating call
    // Nothing found: status 0, the null output.
    static ContentRating Clean() { return {}; }
    // A 12-byte verdict (result 1 blocks; another non-zero one is suspicious).
    static ContentRating Malicious(uint32_t score, uint32_t threat_type, uint32_t result = 1);
    // The engine fails to rate: `status` and no output.
    static ContentRating Failure(int32_t status) { return ContentRating{{status, {}, 0}}; }
};

// The scripted virus engine: virus scans (scan type 0) on engine contexts of
// the virus scan feature search the file (data word 0) or the memory (data
// word 1) for `marker`. Nothing found: status 0 and the null output. A find:
// one KxsmVirusOutput with `items` items after it in one block, each named
// `name`; result 1 when `cleaned` is set (the file then holds `cleaned`),
// else 102 when the optional data asks for reset (action word 301), else 2.
struct VirusEngineScript {
    std::string marker;  // empty: the engine is off
    bool clean = false;
    std::string cleaned;
    uint32_t items = 1;
    std::u16string name = u"Test.Marker";
    uint32_t feedback_count = 0;
    // Non-zero: every virus scan answers this status and no output.
    int32_t fail_status = 0;
};

class TestHost : public HostServices {
public:
    TestHost();
    ~TestHost() override;

    // ---- configuration ----------------------------------------------------
    // KxpxReadConfig(cls, feature, section): copy `bytes` (truncated to the
    // caller's size, which is set to the bytes copied) and answer `status`.
    // Unlisted reads answer `missing_status` (default -1) and leave the
    // buffer untouched. WriteConfig stores its record here (status 0), so a
    // read after a write sees it. SetConfigEx keys by (cls, feature, subtype).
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
    // Serves every read of `config`, replacing what was served before for
    // those reads.
    void ServeConfiguration(const HostConfiguration& config);
    // IsConfigChanged(proto, feature) answers `changed` (default 0).
    void SetConfigChanged(uint32_t proto, uint32_t feature, bool changed);
    void SetTempFolder(const std::string& folder);

    // ---- engines ----------------------------------------------------------
    // CreateEngineContext(Ex) for `feature` answers null while set.
    void FailEngineContext(uint32_t feature, bool fail);
    // Verdicts for EngineScan on contexts of `feature`, taken in order; when
    // none is queued the scan answers the default verdict of the feature
    // (as set below; status 0 with an empty output unless set).
    void QueueEngineVerdict(uint32_t feature, EngineVerdict verdict);
    void SetDefaultEngineVerdict(uint32_t feature, EngineVerdict verdict);
    // Answers EngineScan from the request when nothing is queued: true means
    // `verdict` holds the answer, false falls back to the default verdict.
    // Runs under the host's lock, so it must not call the host. Null removes it.
    using EngineScript = std::function<bool(uint32_t feature, uint32_t sub,
                                            const KxsmEngineRequest& request,
                                            EngineVerdict& verdict)>;
    void SetEngineScript(EngineScript script);
    // EngineScan calls of `scan_type` wait, before they are answered, until
    // the hold is lifted (hold false); for calls made on another thread.
    void HoldEngineScans(uint32_t scan_type, bool hold);
    // Waits until `count` calls are held; false after `timeout_ms`.
    bool WaitForHeldEngineScans(size_t count, uint32_t timeout_ms) const;

    // ---- content engine ---------------------------------------------------
    // The content-scan requests (scan types 4, 11, 13, 14) on engine contexts
    // made with CreateEngineContextEx(proto, 4, 4) reach a content engine
    // with one buffer per context, before any queued verdict: a start (type
    // 4 with 4 bytes) empties the buffer, an add appends its bytes, a rating
    // (type 4 with no data) answers the next queued rating (clean when none
    // is queued). On a context made without the content scan those requests
    // answer -3.
    void QueueContentRating(ContentRating rating);
    // An add that would take the buffer past `bytes` answers -2 (buffer
    // full) and adds nothing; 0 (the default) is no limit.
    void SetContentBufferLimit(uint64_t bytes);
    // Adds of `scan_type` answer `status` (0 removes the fault) and add
    // nothing.
    void FailContentAdds(uint32_t scan_type, int32_t status);
    // What each rating saw: the buffer's bytes in the order they were added.
    std::vector<std::string> RatedContent() const;
    // The buffer of the content engine context used last.
    std::string ContentBuffer() const;

    // ---- virus engine -----------------------------------------------------
    // Answers virus scans after the queued verdicts of feature 1 (so a
    // queued verdict still injects one answer).
    void SetVirusEngine(VirusEngineScript script);
    // Type identification requests (scan type 9, data word 1) on virus scan
    // contexts answer this 4-byte type number; 0 answers the null output.
    void SetIdentifiedType(int32_t type);
    // What the files the virus engine was asked to scan held (emptied with
    // the calls).
    std::vector<std::string> ScannedFileContents() const;
    // The names of the files left in the temporary folder.
    std::vector<std::string> TempFiles() const;

    // ---- other answers ----------------------------------------------------
    // SharePreEvent fills `result` and `cookie` with these (default all 0).
    void SetShareAnswer(KxsmShareResult result, uint64_t cookie);
    // IsFeedbackEnabled, IsFeedbackCacheEnabled, IsFeedbackAllowed answers.
    void SetFeedbackAnswers(int32_t enabled, bool cache_enabled, bool allowed);
    // notify, notifyEx, writelog and writelogEx answer `status` from now
    // (default 0); the call is still recorded.
    void SetReportStatus(const std::string& slot, int32_t status);
    // GetFeedbackCacheSettings answers (default 100 records, 3600 seconds, so
    // a sender thread stays idle during a test).
    void SetFeedbackCacheSettings(uint32_t max_records, uint32_t seconds);
    // Which optional slots (22, 23, 30) the table offers; read when the
    // table is bound, so call before BindHostServices. Default: all.
    void SetOptionalSlots(bool file_sha1, bool process_image_path, bool proc_info);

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
    // Frees of blocks, engine contexts or engine outputs that the host never
    // gave out or that were freed already.
    uint64_t BadFrees() const;

    // ---- recorded calls ---------------------------------------------------
    std::vector<HostCall> Calls() const;
    std::vector<HostCall> CallsNamed(const std::string& name) const;
    size_t CountCalls(const std::string& name) const;
    // Status arguments of every ReportError call, in order.
    std::vector<int32_t> ReportedErrors() const;
    void ClearCalls();
    // Off: calls are answered but not kept (for benchmarks).
    void SetRecording(bool on);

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
    bool HasGetFileSha1() const override;
    bool HasGetProcessImagePath() const override;
    bool HasQueryProcInfo() const override;

private:
    struct Engine;
    void RecordLocked(HostCall call);
    // Answers a content-scan request on `engine`; false when the request is
    // not one.
    bool ContentScanLocked(Engine& engine, const KxsmEngineRequest& request,
                           EngineVerdict& verdict);
    bool recording_ = true;
    void* CreateEngineLocked(HostCall& call, uint32_t proto, uint32_t feature, uint32_t sub);

    mutable std::mutex mu_;
    std::vector<HostCall> calls_;
    ConfigStore config_;
    int32_t missing_status_ = -1;
    std::map<std::pair<uint32_t, uint32_t>, bool> changed_;
    std::string temp_folder_;
    std::set<uint32_t> failing_engines_;
    std::map<uint32_t, std::deque<EngineVerdict>> verdicts_;
    std::map<uint32_t, EngineVerdict> default_verdicts_;
    EngineScript engine_script_;
    std::deque<ContentRating> content_ratings_;
    uint64_t content_limit_ = 0;
    std::map<uint32_t, int32_t> content_add_faults_;
    std::vector<std::string> rated_content_;
    // Answers a virus engine request; false when the request is not one.
    bool VirusScanLocked(const Engine& engine, const KxsmEngineRequest& request,
                         EngineVerdict& verdict, bool* has_items);
    VirusEngineScript virus_;
    int32_t identified_type_ = 0;
    std::vector<std::string> scanned_files_;
    std::string last_content_;
    // Held engine scans (their own lock: a held call keeps none of mu_).
    void WaitWhileHeld(uint32_t scan_type);
    mutable std::mutex hold_mu_;
    mutable std::condition_variable hold_cv_;
    std::set<uint32_t> held_scan_types_;
    size_t held_scans_ = 0;
    KxsmShareResult share_result_{};
    uint64_t share_cookie_ = 0;
    std::map<std::string, int32_t> report_status_;
    int32_t ReportStatusLocked(const std::string& slot) const;
    int32_t feedback_enabled_ = 0;
    bool feedback_cache_enabled_ = false;
    bool feedback_allowed_ = false;
    uint32_t feedback_max_records_ = 100;
    uint32_t feedback_seconds_ = 3600;
    bool offer_file_sha1_ = true;
    bool offer_image_path_ = true;
    bool offer_proc_info_ = true;
    uint64_t bad_frees_ = 0;
    std::set<void*> blocks_;
    std::set<Engine*> engines_;
    std::set<void*> outputs_;
    uint64_t alloc_calls_ = 0;
    uint64_t fail_alloc_at_ = 0;
    uint64_t fail_alloc_from_ = 0;
};

}  // namespace KxHost
