// One scan context per HTTP transaction: the transaction state, its
// features in the fixed order of the request and response sequences with
// the rules between them, and the dispatch of content blocks by direction.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "features/HttpFeature.h"
#include "kxsm/KxsmHttp.h"
#include "kxsm/KxsmRecords.h"

class CHttpScanData;
class CHttpScanManager;
class CVirusScan;

class CHttpScanContext {
public:
    CHttpScanContext() = default;
    virtual ~CHttpScanContext();
    CHttpScanContext(const CHttpScanContext&) = delete;
    CHttpScanContext& operator=(const CHttpScanContext&) = delete;

    // Sets the context up from the host's configuration record: 0 or -1.
    // Features set up before a failing step stay and are freed by the
    // destructor.
    int32_t Setup(CHttpScanManager* manager, const KxsmContextConfig& config);

    // Validates the descriptor, routes the block by direction and answers
    // the transaction result.
    int32_t Dispatch(KxsmDescriptor* descriptor);

    // Cleared by the manager when contexts set up under old settings must
    // not be handed out again; guarded by the manager's registry lock.
    uint8_t reuse_flag_ = 1;

    // The request and response sequences; each answers the transaction
    // result.
    int32_t ScanRequestData(CHttpScanData& scan_data, void* result_copy);
    int32_t ScanResponseData(CHttpScanData& scan_data);
    // Settles the content-scan and file-scan action modes; always 0.
    int32_t ArbitrateActionMode(CHttpScanData& scan_data);

    // Per-transaction state, for tests.
    const KxsmEventRecord& event_record() const { return event_record_; }
    int32_t transaction_result() const { return event_record_.result; }
    bool event_result_ready() const { return event_result_ready_ != 0; }
    uint32_t arbitrated_action_mode() const { return action_modes_.arbitrated; }
    uint32_t content_scan_action_mode() const { return action_modes_.content_scan; }
    void set_content_scan_action_mode(uint32_t mode) { action_modes_.content_scan = mode; }
    void set_file_scan_action_mode(uint32_t mode) { action_modes_.file_scan = mode; }
    uint32_t file_scan_action_mode() const { return action_modes_.file_scan; }
    uint32_t web_mail_action_mode() const { return action_modes_.web_mail; }

    // The features, by their place in the context.
    enum FeatureId : uint8_t {
        kHostFilter,
        kUrlFilter,
        kContentScan,
        kPrivacy,
        kWebMail,
        kFileScan,
        kFeatureCount
    };

private:
    struct StageResult {
        int32_t result = KXSM_RESULT_PASS;
        bool decided = false;
        bool body_required = false;
    };
    // Runs one stage on the features of `order`, in that order, until one
    // decides. `url_only` skips the features that URL-only requests skip.
    template <class Call>
    StageResult RunStage(std::span<const FeatureId> order, CHttpScanData& scan_data,
                         bool url_only, Call call);

    int32_t ScanRequestBody(CHttpScanData& scan_data);
    int32_t ScanResponseHeaders(CHttpScanData& scan_data, bool body_required);
    void AddToUrlHistory(const char* url);
    // The virus scan a transaction belongs to at this stage: web mail
    // first, and a web-mail transaction is never also a file download.
    CVirusScan* VirusScanOf(CHttpScanData& scan_data);
    void ClearVirusDetails();
    // Runs a virus scan stage; a decision is always the host's to learn,
    // whether or not the details hold items.
    StageResult RunVirusStage(CHttpScanData& scan_data, Decision decision, CVirusScan& scan);

    // A descriptor or block the module cannot take: reported to the host as
    // an invalid argument. The caller traces why first.
    int32_t RejectDescriptor() const;
    void ReportError(int32_t status) const;
    // Stores r as the transaction result and marks the result ready.
    int32_t Decide(int32_t r);

    CHttpScanManager* manager_ = nullptr;
    const KxsmHostTable* host_ = nullptr;
    uint32_t protocol_id_ = 0;

    std::unique_ptr<CHttpFeature> features_[kFeatureCount];

    // The engine context of script analysis, which is not part of the
    // module yet; the host still gets it when it asks for the feature.
    void* sal_engine_ = nullptr;
    // Script analysis asks for the body of a 200 response and its blocks.
    bool sal_on_ = false;

    // The action modes the features decide and ArbitrateActionMode settles.
    ActionModes action_modes_;

    // Event record: transaction result, detail flags and the pointers to the
    // features' details.
    KxsmEventRecord event_record_{};
    uint8_t event_result_ready_ = 0;
};
