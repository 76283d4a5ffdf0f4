// URL filtering: rates the URL of every request through the host's
// URL-rating engine, synchronously or as a local-cache lookup followed by a
// full rating on a thread of its own, and puts the category alert page in
// place of a blocked response. Takes part in the request start and headers,
// the response pre-pass (the deferred verdict) and the context's end.
#pragma once

#include <memory>

#include "DetectionRecords.h"
#include "HttpFeature.h"
#include "KxPlatform.h"

struct CHttpScanSettings;

class CUrlFilter : public CHttpFeature {
public:
    // Its flag among the detail flags of the event record.
    static constexpr uint32_t kDetailFlag = 0x2;

    // Traces the feature on and creates its engine context (with the
    // content scan when that is on); null (traced) when the host gives none.
    // The switches and the asynchronous rating come from the settings.
    static std::unique_ptr<CUrlFilter> Create(const FeatureEnv& env,
                                              const CHttpScanSettings& settings);
    ~CUrlFilter() override;

    // Its own settings: the asynchronous rating section. Always 0; a failed
    // read is traced, reported and leaves the defaults (on, value 0).
    static int32_t LoadAsyncWTPConfig(CHttpScanManager& manager, CHttpScanSettings& settings);

    // A rating still running from an earlier transaction belongs to that
    // one: it is waited for and its verdict dropped.
    void RequestStart() override;
    Decision RequestHeaders(CHttpScanData& scan_data, const RequestInfo& request) override;
    // Applies the verdict of the asynchronous rating, once it is in.
    Decision ResponsePrePass(CHttpScanData& scan_data) override;
    void ContextFreed() override;
    void ClearDetails() override;
    void AttachDetails(KxsmEventRecord& record) override;

    const KxsmUrlFilterDetails& details() const { return details_; }
    // The engine context, which the content scan shares.
    void* EngineContext() const { return engine_; }

private:
    friend class CHttpFeature;
    CUrlFilter(const FeatureEnv& env, void* engine, const CHttpScanSettings& settings);

    // Where a rating thread is waited for; each place traces its own words.
    enum class JoinAt { kRequest, kResponse, kContextEnd, kNewRating };
    // Waits for the rating thread, when one runs, and closes its handle.
    // True when there was one.
    bool JoinRatingThread(JoinAt where);

    // The request entry: rates the URL synchronously or starts the rating
    // thread. A transaction result: PASS, BLOCKED or FAILED.
    int32_t Filter(CHttpScanData& scan_data, const std::string& method, void* result_copy,
                   KxsmUrlFilterDetails* details);
    // Verdict handling shared by the entry and the deferred verdict.
    int32_t HandleVerdict(CHttpScanData& scan_data, const KxsmUrlFilterVerdict& verdict,
                          void* result_copy, KxsmUrlFilterDetails* details);
    int32_t SetPage(CHttpScanData& scan_data, const KxsmUrlFilterVerdict& verdict);
    static uint32_t AsyncWTPThread(void* context);
    void DoUrlFilterAsync();

    bool on_;
    bool async_rating_on_;
    // Asynchronous URL rating thread; null when none runs.
    KxPlatform::ThreadHandle rating_thread_ = nullptr;
    // The input of the pending full rating and the verdict slot its thread
    // fills. Only the rating thread touches them while it runs; readers
    // join it first.
    KxsmUrlFilterInput saved_rating_input_{};
    KxsmUrlFilterVerdict saved_verdict_{};
    KxsmUrlFilterDetails details_{};
};

// The UTF-16 URL of a URL-filter record: the host part of the URL when the
// content block flag 0x1000 is set, else the whole URL; not yet shortened,
// so the feedback can take it first.
void PrepareUrlFilterUrl(const KxsmContentBlock& block,
                         char16_t (&buffer)[kRecordUrlBufferChars]);

// A URL-filter verdict that carries a category code, with the URL from
// PrepareUrlFilterUrl (shortened here, in place): notification record,
// details (with 0x4000), result copy (with 0x200) and, for result 1, the
// log record. 0, or -1 when the record cannot be allocated or notify or
// writelog failed.
int32_t ReportUrlFilterVerdict(const DetectionChannel& channel, const KxsmContentBlock& block,
                               const KxsmUrlFilterVerdict& verdict,
                               char16_t (&url)[kRecordUrlBufferChars], void* result_copy,
                               KxsmUrlFilterDetails* details);

// Releases the copies the details point to and zeroes them.
void ClearDetails(KxsmUrlFilterDetails& details);
