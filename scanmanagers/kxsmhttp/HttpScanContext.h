// One scan context per HTTP transaction: its features, engine contexts and
// per-transaction state, and the dispatch of content blocks by direction.
#pragma once

#include <cstdint>

#include "KxPlatform.h"
#include "kxsm/KxsmHttp.h"

class CHttpScanData;
class CHttpScanManager;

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

private:
    int32_t RejectDescriptor(const char* file, int line) const;
    int32_t ScanRequestData(CHttpScanData& scan_data, void* result_copy);
    int32_t ScanResponseData(CHttpScanData& scan_data);
    void ReportError(int32_t status) const;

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
    uint32_t arbitrated_action_mode_ = 0;
};
