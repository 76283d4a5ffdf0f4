// HTTP content scan: the request header, the response header and the
// response body of one transaction go to the host's content engine, which
// rates them as a whole. Every rating is notified, a blocking one logged,
// and by the transaction's action mode the response passes, is replaced by
// the content-scan alert page or is reset. Shares the URL filter's engine
// context. Takes part in the request start and headers, the response
// headers (where it decides its action mode), the body blocks and the body.
#pragma once

#include <memory>

#include "DetectionRecords.h"
#include "HttpFeature.h"

struct CHttpScanSettings;

class CContentScan : public CHttpFeature {
public:
    // Its flag among the detail flags of the event record.
    static constexpr uint32_t kDetailFlag = 0x20;

    // The feature over the URL filter's engine context `shared_engine`,
    // which it does not own; null without one or without memory.
    static std::unique_ptr<CContentScan> Create(const FeatureEnv& env, void* shared_engine);
    ~CContentScan() override = default;

    // Its own settings: the content-scan record (action mode setting and
    // change-mode size limit). 0, or the host's status (traced, reported).
    static int32_t ReadConfig(CHttpScanManager& manager, CHttpScanSettings& settings);

    void RequestStart() override;
    // GET requests of plain HTTP URLs: a new content buffer with the
    // request header.
    Decision RequestHeaders(CHttpScanData& scan_data, const RequestInfo& request) override;
    // The response header is added and the action mode decided; the body
    // and its blocks are asked for.
    Decision ResponseHeaders(CHttpScanData& scan_data) override;
    Decision BodyBlock(CHttpScanData& scan_data) override;
    Decision WholeBody(CHttpScanData& scan_data) override;
    void ClearDetails() override { details_ = KxsmContentScanDetails{}; }
    void AttachDetails(KxsmEventRecord& record) override;

    const KxsmContentScanDetails& details() const { return details_; }

    // Whether the content scan takes part in this response stage.
    bool IsHttpContentScan(CHttpScanData& scan_data) const;
    // The content-scan action mode of this response: 0 decided, -1 when
    // the response header cannot be read.
    int32_t DecideActionMode(CHttpScanData& scan_data);

private:
    friend class CHttpFeature;
    CContentScan(const FeatureEnv& env, void* shared_engine)
        : CHttpFeature(env, nullptr), engine_context_(shared_engine) {}

    // A transaction result: 0 (nothing to do yet, or passed), 2, 102, -1.
    int32_t DoHttpContentScan(CHttpScanData& scan_data);
    int32_t ScanRequest(CHttpScanData& scan_data);
    int32_t ScanResponse(CHttpScanData& scan_data);
    // Starts a new content buffer for the transaction.
    void StartBuffer();
    // Copies the header records and adds them as `scan_type`; false when
    // the copy could not be allocated (reported).
    bool AddHeader(CHttpScanData& scan_data, uint32_t scan_type);
    // 0, -4 when the engine's buffer is full, -1 on any other failure.
    int32_t AddContent(uint32_t scan_type, const void* data, uint64_t size);
    int32_t AddBody(CHttpScanData& scan_data);
    // The action mode of this response, decided once before a rating.
    void SettleActionMode(CHttpScanData& scan_data);
    // The rating and what follows from its verdict.
    int32_t Rate(CHttpScanData& scan_data, bool* verdict_stands);
    int32_t HandleVerdict(CHttpScanData& scan_data, const KxsmContentScanVerdict& verdict,
                          bool* verdict_stands);
    int32_t Notify(const KxsmContentScanVerdict& verdict, uint32_t mode, const char16_t* url);
    int32_t WriteLog(const KxsmContentBlock& block, const KxsmContentScanVerdict& verdict,
                     const char16_t* url);
    int32_t SetPage(CHttpScanData& scan_data, const KxsmContentScanVerdict& verdict);

    // The URL filter's; freed with it.
    void* const engine_context_;
    KxsmContentScanDetails details_{};
    // The rating has run for this transaction.
    bool scanned_ = false;
    // A content buffer was started for this transaction.
    bool started_ = false;
    // The action mode was decided for this response.
    bool mode_decided_ = false;
};
