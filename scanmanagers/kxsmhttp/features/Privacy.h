// Privacy protection: the values of a request's query and its body, of
// whatever method and type (its content codings undone), go to the host's
// privacy engine; every item it finds is logged (and, when it must not
// leave, notified), and a request that would send a blocked item is
// answered with the privacy alert page. Takes part in the request headers
// (asking for the body of a POST, or of another request whose header
// frames one) and the request body.
#pragma once

#include <memory>
#include <string_view>

#include "DetectionRecords.h"
#include "HttpFeature.h"

class CPrivacyProtection : public CHttpFeature {
public:
    // Its flag among the detail flags of the event record.
    static constexpr uint32_t kDetailFlag = 0x4;

    // Traces the feature on and creates its engine context; null (traced)
    // when the host gives none.
    static std::unique_ptr<CPrivacyProtection> Create(const FeatureEnv& env);
    ~CPrivacyProtection() override;

    Decision RequestHeaders(CHttpScanData& scan_data, const RequestInfo& request) override;
    Decision RequestBody(CHttpScanData& scan_data, const RequestInfo& request) override;
    void ClearDetails() override;
    void AttachDetails(KxsmEventRecord& record) override;

    const KxsmPrivacyDetails& details() const { return details_; }

private:
    friend class CHttpFeature;
    CPrivacyProtection(const FeatureEnv& env, void* engine) : CHttpFeature(env, engine) {}
    // Each a transaction result: PASS, BLOCKED or FAILED. The query check
    // and the body check, for any method.
    // `target`: the request line's, which holds the whole query.
    int32_t GetCheck(CHttpScanData& scan_data, std::string_view target);
    int32_t PostCheck(CHttpScanData& scan_data);
    // Runs the privacy engine on `size` bytes of request data.
    int32_t Scan(const void* data, uint32_t size, CHttpScanData& scan_data);

    KxsmPrivacyDetails details_{};
};

// One privacy item (LogAndNotifyPrivacyItem): the log record, and for an
// item result other than 0 the notification; a 101 item with `copy_details`
// sets the details value to 101 and copies the name. `url` is the
// shortened UTF-16 URL, `narrow_url` the request URL. 0 or the failing
// host status.
int32_t LogAndNotifyPrivacyItem(const DetectionChannel& channel, const char* narrow_url,
                                const KxsmPrivacyItem& item, const char16_t* url,
                                KxsmPrivacyDetails* details, bool copy_details);

// A privacy verdict: its header and exactly as many items as it counts.
bool IsPrivacyShape(const CProxyEngineOutput& output);

// Releases the copy the details point to and zeroes them.
void ClearDetails(KxsmPrivacyDetails& details);
