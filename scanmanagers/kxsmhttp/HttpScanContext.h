// One scan context per HTTP transaction: its features, engine contexts and
// per-transaction state, and the dispatch of content blocks by direction.
#pragma once

#include <cstdint>

#include "KxPlatform.h"
#include "kxsm/KxsmHttp.h"
#include "kxsm/KxsmRecords.h"

class CHttpScanData;
class CHttpScanManager;

// Detail flags of the event record: which detection details it points at.
constexpr uint32_t kDetailVirus = 0x1;
constexpr uint32_t kDetailUrlFilter = 0x2;
constexpr uint32_t kDetailPrivacy = 0x4;
constexpr uint32_t kDetailHostFilter = 0x10;
constexpr uint32_t kDetailContentScan = 0x20;

// Action modes of a response body detection.
constexpr uint32_t kActionPass = 0;
constexpr uint32_t kActionChange = 1;
constexpr uint32_t kActionReset = 2;

class CHttpScanContext {
public:
    CHttpScanContext() = default;
    virtual ~CHttpScanContext();
    CHttpScanContext(const CHttpScanContext&) = delete;
    CHttpScanContext& operator=(const CHttpScanContext&) = delete;

    // Sets the context up from the host's configuration record: 0 or -1.
    // Engine contexts created before a failing step stay and are freed by
    // the destructor.
    int32_t Setup(CHttpScanManager* manager, const KxsmContextConfig& config);

    // Validates the descriptor, routes the block by direction and answers
    // the transaction result.
    int32_t Dispatch(KxsmDescriptor* descriptor);

    // Cleared by the manager when contexts set up under old settings must
    // not be handed out again; guarded by the manager's registry lock.
    uint8_t reuse_flag_ = 1;

    // Engine context handles, for the features and for tests.
    void* url_filter_engine() const { return url_filter_engine_; }
    void* privacy_engine() const { return privacy_engine_; }
    void* host_filter_engine() const { return host_filter_engine_; }
    void* file_scan_engine() const { return file_scan_engine_; }
    void* sal_engine() const { return sal_engine_; }

    // The request and response sequences (HttpScanContext.cpp); each answers
    // the transaction result.
    int32_t ScanRequestData(CHttpScanData& scan_data, void* result_copy);
    int32_t ScanResponseData(CHttpScanData& scan_data);
    // Settles the content-scan and file-scan action modes; always 0.
    int32_t ArbitrateActionMode(CHttpScanData& scan_data);

    // Per-transaction state, for the features and for tests.
    const KxsmEventRecord& event_record() const { return event_record_; }
    int32_t transaction_result() const { return event_record_.result; }
    bool event_result_ready() const { return event_result_ready_ != 0; }
    uint32_t arbitrated_action_mode() const { return arbitrated_action_mode_; }
    void set_content_scan_action_mode(uint32_t mode) { content_scan_action_mode_ = mode; }
    void set_file_scan_action_mode(uint32_t mode) { file_scan_action_mode_ = mode; }

    // ---- Feature entries. Each answers a transaction decision: 0 = nothing
    // decided, any other value is the result. Tests (Is*) answer whether the
    // feature takes part at this stage. ----

    // Host filter (HostFilter.cpp). Sets details->verdict to 0 on entry.
    int32_t HostFilter(CHttpScanData& scan_data, KxsmHostFilterDetails* details);

    // URL filter (UrlFilter.cpp). The request entry: rates the URL
    // synchronously or starts the asynchronous rating thread; result_copy is
    // the descriptor's optional KXSM_RESULT_COPY_SIZE buffer.
    int32_t UrlFilter(CHttpScanData& scan_data, void* result_copy,
                      KxsmUrlFilterDetails* details);
    // Verdict handling shared by the entry and the deferred verdict.
    int32_t HandleUrlFilterVerdict(CHttpScanData& scan_data, const KxsmUrlFilterVerdict& verdict,
                                   void* result_copy, KxsmUrlFilterDetails* details);
    // Response pre-pass: applies the saved verdict of the asynchronous
    // rating (no result copy, no details). Called after the rating thread
    // has been waited for and its handle closed.
    int32_t UrlFilterPrePass(CHttpScanData& scan_data);

    // Privacy protection (Privacy.cpp): the query of a GET, the body of a POST.
    int32_t PrivacyGetCheck(CHttpScanData& scan_data, KxsmPrivacyDetails* details);
    int32_t PrivacyPostCheck(CHttpScanData& scan_data, KxsmPrivacyDetails* details);

    // HTTP content scan (PendingFeatures.cpp until built).
    bool IsHttpContentScan(CHttpScanData& scan_data);
    int32_t DoHttpContentScan(CHttpScanData& scan_data, KxsmContentScanDetails* details);
    // Sets the content-scan action mode: 0 decided, -1 unreadable header.
    int32_t DecideContentScanActionMode(CHttpScanData& scan_data);

    // Virus scans of web mail and downloads, type identification
    // (PendingFeatures.cpp until built).
    bool IsWebMail(CHttpScanData& scan_data);
    bool IsHttpFileScan(CHttpScanData& scan_data);
    // The body is of a target type; marks the context as file-scan target.
    bool IsFileScanTargetType(CHttpScanData& scan_data);
    // Set the web-mail / file-scan action mode: 0 decided, -1 unreadable header.
    int32_t DecideWebMailActionMode(CHttpScanData& scan_data);
    int32_t DecideFileScanActionMode(CHttpScanData& scan_data);
    int32_t DoWebMailScan(CHttpScanData& scan_data, KxsmVirusDetails* details);
    int32_t DoHttpFileScan(CHttpScanData& scan_data, KxsmVirusDetails* details);

    // HTTP file event and script analysis (PendingFeatures.cpp until built).
    bool IsHttpFileEvent(CHttpScanData& scan_data);
    void DoHttpFileEvent(CHttpScanData& scan_data);
    // Feeds the request or response (headers, body, body blocks); always 0.
    int32_t SalFeed(CHttpScanData& scan_data);

    // SafeSearch (PendingFeatures.cpp until built): may rewrite the request.
    void DoSafeSearch(CHttpScanData& scan_data);

    // Event sharing hooks around the sequences (PendingFeatures.cpp until
    // built). A pre hook answering non-zero decides the transaction.
    int32_t ESPreRequest(CHttpScanData& scan_data);
    void ESPostRequest(CHttpScanData& scan_data);
    int32_t ESPreResponse(CHttpScanData& scan_data);
    void ESPostResponse(CHttpScanData& scan_data);

private:
    int32_t RejectDescriptor(const char* file, int line) const;
    void ReportError(int32_t status) const;
    // Stores r as the transaction result and marks the result ready.
    int32_t Decide(int32_t r);
    void SetDetail(uint32_t flag);

    // Privacy protection (Privacy.cpp): runs the privacy engine on `size`
    // bytes of request data; 0, 2 blocked with the alert page, -1.
    int32_t PrivacyScan(const void* data, uint32_t size, CHttpScanData& scan_data,
                        KxsmPrivacyDetails* details);

    CHttpScanManager* manager_ = nullptr;
    const KxsmHostTable* host_ = nullptr;
    uint32_t protocol_id_ = 0;

    void* url_filter_engine_ = nullptr;
    void* privacy_engine_ = nullptr;
    void* host_filter_engine_ = nullptr;
    void* file_scan_engine_ = nullptr;
    void* sal_engine_ = nullptr;

    bool web_mail_on_ = false;
    bool file_scan_on_ = false;
    bool url_filter_on_ = false;
    bool async_rating_on_ = false;
    uint32_t async_rating_value_ = 0;
    // Asynchronous URL rating thread; null when none runs.
    KxPlatform::ThreadHandle rating_thread_ = nullptr;
    // URL filter (UrlFilter.cpp): the input of the pending full rating and
    // the verdict slot its thread fills. Only the rating thread touches them
    // while it runs; readers join it first.
    KxsmUrlFilterInput saved_rating_input_{};
    KxsmUrlFilterVerdict saved_verdict_{};
    static uint32_t AsyncWTPThread(void* context);
    void DoUrlFilterAsync();
    int32_t SetUrlFilterPage(CHttpScanData& scan_data, const KxsmUrlFilterVerdict& verdict);

    bool safe_search_on_ = false;
    bool content_scan_on_ = false;
    bool file_event_on_ = false;
    bool sal_on_ = false;

    uint32_t web_mail_size_limit_ = 0;
    uint32_t file_size_limit_ = 0;
    uint32_t file_scan_action_mode_ = 0;
    uint32_t web_mail_action_mode_ = 1;
    uint32_t file_event_size_limit_ = 0;
    uint64_t event_id_ = 0;
    uint32_t content_scan_action_mode_ = 0;

    // Event record: transaction result, detail flags and pointers.
    KxsmEventRecord event_record_{};
    KxsmContentScanDetails content_scan_details_{};
    KxsmUrlFilterDetails url_filter_details_{};
    KxsmHostFilterDetails host_filter_details_{};
    KxsmVirusDetails virus_details_{};
    KxsmPrivacyDetails privacy_details_{};
    uint64_t event_cookie_ = 0;

    uint32_t arbitrated_action_mode_ = 0;
    uint8_t content_scanned_ = 0;
    uint8_t file_scan_target_ = 0;
    uint8_t event_result_ready_ = 0;
};
