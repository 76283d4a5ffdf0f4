// Virus scanning of web-mail attachments and file downloads with the host's
// virus engine. The two share everything after the target test: the action
// mode decision, the refusal of partial downloads of URLs stopped in reset
// mode, the scan of the body (decoded when gzip-encoded, re-encoded after a
// cleaning), the verdict and its records. Each is a feature of its own so
// that the scan context can settle which of them a transaction belongs to:
// a web-mail transaction is never also scanned as a file download.
#pragma once

#include <memory>
#include <string>

#include "DetectionRecords.h"
#include "HttpFeature.h"

class CVirusScan : public CHttpFeature {
public:
    // Its flag among the detail flags of the event record.
    static constexpr uint32_t kDetailFlag = 0x1;

    ~CVirusScan() override;

    // Whether the transaction is this scan's target at the current stage.
    virtual bool IsTarget(CHttpScanData& scan_data) = 0;

    // A "Range:" request (the target test found one): refused with a block
    // response when its URL is in the infected-URL list.
    Decision RequestHeaders(CHttpScanData& scan_data, const RequestInfo& request) override;
    // The second scan of a target: the body is scanned.
    Decision WholeBody(CHttpScanData& scan_data) override;
    void ClearDetails() override;
    void AttachDetails(KxsmEventRecord& record) override;

    const KxsmVirusDetails& details() const { return details_; }

    // The action mode of this response: 0 decided, -1 when the response
    // header cannot be read.
    int32_t DecideActionMode(CHttpScanData& scan_data);

    // The texts of one kind in its traces.
    struct Texts;

protected:
    enum class Kind : uint32_t { WebMail = 0, File = 1 };
    CVirusScan(const FeatureEnv& env, void* engine, Kind kind);

    // The scan of the body: 0 pass (also unscanned over the size limit), 1
    // cleaned body in place, 2 block response in place, 102 reset, -1
    // failure; other engine results as they are.
    int32_t ScanBody(CHttpScanData& scan_data);
    uint32_t& Mode() const;
    uint32_t SizeLimit() const;
    // Whether a first-scan request carries "Range:"; traces as `who`.
    static bool IsPartialRequest(CHttpScanData& scan_data, const char* who);

    const Kind kind_;
    const Texts& texts_;

private:
    int32_t PartialDownload(CHttpScanData& scan_data);
    int32_t ScanFile(CHttpScanData& scan_data, const std::string& folder, const std::string& file,
                     bool decoded);
    int32_t CallEngine(void* engine, const std::string& file, const KxsmContentBlock& block,
                       bool copy);
    int32_t ReportItems(const KxsmVirusOutput& output, const KxsmContentBlock& block, bool copy);
    int32_t Fail();

    KxsmVirusDetails details_{};
    std::unique_ptr<KxsmVirusItemCopy[]> copies_;
};

class CWebMailScan : public CVirusScan {
public:
    // Web mail creates its engine context for each scan.
    static std::unique_ptr<CWebMailScan> Create(const FeatureEnv& env);
    bool IsTarget(CHttpScanData& scan_data) override;
    // A body at hand is scanned; otherwise the action mode is decided and
    // the body asked for.
    Decision ResponseHeaders(CHttpScanData& scan_data) override;

private:
    friend class CHttpFeature;
    CWebMailScan(const FeatureEnv& env, void*) : CVirusScan(env, nullptr, Kind::WebMail) {}
};

class CHttpFileScan : public CVirusScan {
public:
    // Over the file-scan engine context, which it owns.
    static std::unique_ptr<CHttpFileScan> Create(const FeatureEnv& env, void* engine);
    bool IsTarget(CHttpScanData& scan_data) override;
    void RequestStart() override { target_ = false; }
    Decision ResponseHeaders(CHttpScanData& scan_data) override;
    // The first body data: identified, and a target's body asked for.
    Decision IdentifyPass(CHttpScanData& scan_data) override;
    Decision WholeBody(CHttpScanData& scan_data) override;

    bool marked_target() const { return target_; }

private:
    friend class CHttpFeature;
    CHttpFileScan(const FeatureEnv& env, void* engine) : CVirusScan(env, engine, Kind::File) {}

    bool IsResponseTarget(CHttpScanData& scan_data) const;
    // Whether the body is of a target type; marks the context.
    bool IsTargetType(CHttpScanData& scan_data);
    // The identification type number of the body, 0 when none.
    int32_t DoIdentifyType(CHttpScanData& scan_data);
    // The action mode is decided and, when it is, the body asked for.
    Decision AskForBody(CHttpScanData& scan_data);

    bool target_ = false;
};
