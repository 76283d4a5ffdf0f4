// Host filter: asks the host-rating engine whether the destination of a
// request may be contacted at all, and answers a blocked destination with
// the host alert page (or the host error page when the engine could not
// rate it). Takes part in the request headers.
#pragma once

#include <memory>

#include "DetectionRecords.h"
#include "HttpFeature.h"

class CHostFilter : public CHttpFeature {
public:
    // Its flag among the detail flags of the event record.
    static constexpr uint32_t kDetailFlag = 0x10;

    // Traces the feature on and creates its engine context; null (traced)
    // when the host gives none.
    static std::unique_ptr<CHostFilter> Create(const FeatureEnv& env);
    ~CHostFilter() override;

    // PASS also for a log-only block; the details count whenever the
    // verdict blocked.
    Decision RequestHeaders(CHttpScanData& scan_data, const RequestInfo& request) override;
    void ClearDetails() override;
    void AttachDetails(KxsmEventRecord& record) override;

    const KxsmHostFilterDetails& details() const { return details_; }

private:
    friend class CHttpFeature;
    CHostFilter(const FeatureEnv& env, void* engine) : CHttpFeature(env, engine) {}
    // The transaction result of one request: PASS, BLOCKED or FAILED.
    int32_t Filter(CHttpScanData& scan_data);

    KxsmHostFilterDetails details_{};
};

// Blocking host-filter verdict: sets the details verdict to 3, writes the
// log record and, when the verdict has no error, the notification (and
// with 0x4000 the IP copy). 0, or -1 when writelog or notify failed.
int32_t ReportHostFilterBlock(const DetectionChannel& channel, const KxsmContentBlock& block,
                              const KxsmHostFilterVerdict& verdict,
                              KxsmHostFilterDetails* details);

// Releases the copy the details point to and zeroes them.
void ClearDetails(KxsmHostFilterDetails& details);
