#include "HttpScanContext.h"

#include <array>
#include <string>

#include "HttpParseUtil.h"
#include "HttpScanData.h"
#include "HttpScanManager.h"
#include "KxTrace.h"
#include "UrlString.h"
#include "features/ContentScan.h"
#include "features/HostFilter.h"
#include "features/Privacy.h"
#include "features/UrlFilter.h"
#include "features/VirusScan.h"

using KxCommon::kLevelError;
using KxCommon::kLevelInfo;
using KxCommon::kLevelTrace;

namespace {

// ---- the order of the features in each stage ------------------------------------
// A feature takes part in a stage by one entry in that stage's list (and its
// override of the stage).

// The first scan of a request, before anything else.
constexpr std::array kRequestStartOrder{CHttpScanContext::kUrlFilter,
                                        CHttpScanContext::kContentScan,
                                        CHttpScanContext::kFileScan};
// Request headers. The host filter needs no request line: it runs before
// the line is read, the others after.
constexpr std::array kBeforeRequestLineOrder{CHttpScanContext::kHostFilter};
constexpr std::array kRequestHeaderOrder{CHttpScanContext::kUrlFilter,
                                         CHttpScanContext::kContentScan,
                                         CHttpScanContext::kPrivacy};
constexpr std::array kRequestBodyOrder{CHttpScanContext::kPrivacy};
constexpr std::array kResponsePrePassOrder{CHttpScanContext::kUrlFilter};
constexpr std::array kResponseHeaderOrder{CHttpScanContext::kContentScan};
constexpr std::array<CHttpScanContext::FeatureId, 0> kIdentifyPassOrder{};
constexpr std::array kWholeBodyOrder{CHttpScanContext::kContentScan};
constexpr std::array kBodyBlockOrder{CHttpScanContext::kContentScan};
// The host has always seen the host filter's engine context freed first,
// then the rating thread waited for, then the other engine contexts.
// The content scan goes before the URL filter, whose engine context it uses.
constexpr std::array kContextFreedOrder{CHttpScanContext::kHostFilter,
                                        CHttpScanContext::kContentScan,
                                        CHttpScanContext::kUrlFilter, CHttpScanContext::kPrivacy,
                                        CHttpScanContext::kWebMail, CHttpScanContext::kFileScan};

// A request that asks for a URL rating only skips these.
constexpr bool SkippedForUrlOnly(CHttpScanContext::FeatureId id) {
    return id == CHttpScanContext::kHostFilter || id == CHttpScanContext::kPrivacy ||
           id == CHttpScanContext::kWebMail || id == CHttpScanContext::kFileScan;
}

int Bit(uint32_t flags, uint32_t mask) { return (flags & mask) != 0 ? 1 : 0; }

// Features may replace the whole message (a page in place of the response),
// which gives the scan data a new block: flags are always set on the block
// it holds now.
void SetFlags(CHttpScanData& data, uint32_t bits) {
    if (KxsmContentBlock* b = data.ContentBlock()) b->flags |= bits;
}
void ClearFlags(CHttpScanData& data, uint32_t bits) {
    if (KxsmContentBlock* b = data.ContentBlock()) b->flags &= ~bits;
}
bool HasFlag(CHttpScanData& data, uint32_t bit) {
    const KxsmContentBlock* b = data.ContentBlock();
    return b != nullptr && (b->flags & bit) != 0;
}

}  // namespace

CHttpScanContext::~CHttpScanContext() {
    for (const FeatureId id : kContextFreedOrder) {
        if (!features_[id]) continue;
        features_[id]->ContextFreed();
        features_[id].reset();
    }
    if (host_ != nullptr && sal_engine_) host_->FreeEngineContext(sal_engine_);
}

int32_t CHttpScanContext::Setup(CHttpScanManager* manager, const KxsmContextConfig& config) {
    manager_ = manager;
    host_ = manager->HostTable();
    protocol_id_ = config.protocol_id;
    const FeatureEnv env{manager, host_, protocol_id_, &action_modes_};
    const CHttpScanSettings& settings = manager->Settings();
    action_modes_ = ActionModes{};

    // Set up in this order; each feature creates its own engine context.
    const uint32_t bits = config.features;
    if (bits & KXSM_FEATURE_VIRUS_SCAN) {
        KXTRACE(kLevelInfo, "Enabled: ZXAPI");
        // Web mail creates its engine contexts per scan.
        if (settings.web_mail_on && !(features_[kWebMail] = CWebMailScan::Create(env))) {
            return KXSM_E_FAIL;
        }
        if (settings.file_scan_on) {
            void* engine = host_->CreateEngineContextEx(protocol_id_, KXSM_FEATURE_VIRUS_SCAN, 1);
            if (!engine) {
                KXTRACE(kLevelError, "Failed to create scan context for Http File Scan");
                return KXSM_E_FAIL;
            }
            if (!(features_[kFileScan] = CHttpFileScan::Create(env, engine))) return KXSM_E_FAIL;
        }
    }
    if (bits & KXSM_FEATURE_HOST_FILTER) {
        if (!(features_[kHostFilter] = CHostFilter::Create(env))) return KXSM_E_FAIL;
    }
    if (bits & KXSM_FEATURE_URL_FILTER) {
        auto url_filter = CUrlFilter::Create(env, settings);
        if (!url_filter) return KXSM_E_FAIL;
        // The content scan rates through the URL filter's engine context,
        // which was made with it when the setting is on.
        if (settings.content_scan_on) {
            features_[kContentScan] = CContentScan::Create(env, url_filter->EngineContext());
        }
        features_[kUrlFilter] = std::move(url_filter);
        if (settings.content_scan_on && !features_[kContentScan]) return KXSM_E_FAIL;
    }
    if (bits & KXSM_FEATURE_SAL) {
        sal_on_ = settings.sal_on;
        if (sal_on_) sal_engine_ = host_->CreateEngineContext(protocol_id_, KXSM_FEATURE_SAL);
        // Asking for script analysis while it is off in the settings is a
        // setup failure too.
        if (!sal_engine_) {
            KXTRACE(kLevelError, "[SAL]Faild to create scan context for SAL");
            return KXSM_E_FAIL;
        }
        KXTRACE(kLevelTrace, "[SAL]pe context %p", sal_engine_);
    }
    if (bits & KXSM_FEATURE_PRIVACY) {
        if (!(features_[kPrivacy] = CPrivacyProtection::Create(env))) return KXSM_E_FAIL;
    }
    if (bits & KXSM_FEATURE_FILE_EVENT) KXTRACE(kLevelInfo, "Enabled: HTTP File Event");
    return KXSM_OK;
}

void CHttpScanContext::ReportError(int32_t status) const {
    if (host_) host_->ReportError(protocol_id_, KXSM_MODULE_ID, status);
}

int32_t CHttpScanContext::RejectDescriptor() const {
    ReportError(KXSM_E_INVALID_ARG);
    return KXSM_RESULT_FAILED;
}

int32_t CHttpScanContext::Dispatch(KxsmDescriptor* d) {
    const uint32_t type = d->content_type;
    if (type != KXSM_CONTENT_TYPE_A && type != KXSM_CONTENT_TYPE_B && type != KXSM_CONTENT_TYPE_C) {
        KXTRACE(kLevelError, "Invalid content block (contentType=0x%x)", type);
        return RejectDescriptor();
    }
    if (d->resource != KXSM_RESOURCE_MEMORY) {
        KXTRACE(kLevelError, "Invalid content block (resouce=0x%x)", d->resource);
        return RejectDescriptor();
    }
    if (!d->block) {
        KXTRACE(kLevelError, "Invalid content block (memblock is NULL)");
        return RejectDescriptor();
    }
    if (d->data_size != KXSM_CONTENT_BLOCK_SIZE) {
        KXTRACE(kLevelError, "Invalid content block (dataSize=%lu must be %lu)", d->data_size,
                KXSM_CONTENT_BLOCK_SIZE);
        return RejectDescriptor();
    }
    const uint32_t direction = d->block->direction;
    if (direction != KXSM_DIRECTION_REQUEST && direction != KXSM_DIRECTION_RESPONSE) {
        KXTRACE(kLevelError, "Scan data may be broken");
        KXDUMP(kLevelInfo, d->block, KXSM_CONTENT_BLOCK_SIZE);
        // The block goes back untouched: the descriptor still points at it.
        return RejectDescriptor();
    }

    // From here the scan data owns the block and its records until it hands
    // them back rebuilt.
    CHttpScanData scan_data(host_->AllocBlock, host_->FreeBlock, d->block);
    if (!scan_data.HoldsBlock()) {
        // The payload list could not be built: the block stays the host's.
        ReportError(KXSM_E_NO_MEMORY);
        return KXSM_RESULT_FAILED;
    }
    // The URL field is read as a C string everywhere; a block that fills it
    // to the end must not send those reads past it.
    d->block->url[KXSM_URL_CHARS - 1] = '\0';
    // Event sharing, which runs its hooks around the sequences when the
    // block asks for them (0x4000), is not part of the module yet.
    const int32_t result = direction == KXSM_DIRECTION_REQUEST
                               ? ScanRequestData(scan_data, d->result_copy)
                               : ScanResponseData(scan_data);
    d->block = scan_data.GetScanData();
    return result;
}

int32_t CHttpScanContext::Decide(int32_t r) {
    event_record_.result = r;
    event_result_ready_ = 1;
    return r;
}

template <class Call>
CHttpScanContext::StageResult CHttpScanContext::RunStage(std::span<const FeatureId> order,
                                                         CHttpScanData& scan_data,
                                                         bool url_only, Call call) {
    StageResult out;
    for (const FeatureId id : order) {
        CHttpFeature* feature = features_[id].get();
        if (feature == nullptr) continue;
        if (url_only && SkippedForUrlOnly(id)) {
            feature->ClearDetails();
            continue;
        }
        const Decision decision = call(*feature);
        if (decision.details) feature->AttachDetails(event_record_);
        if (decision.body_required) {
            SetFlags(scan_data, KXSM_CB_BODY_REQUIRED);
            out.body_required = true;
        }
        if (decision.blocks_required) SetFlags(scan_data, KXSM_CB_BLOCKS_REQUIRED);
        if (decision.result != KXSM_RESULT_PASS) {
            out.result = decision.result;
            out.decided = true;
            break;
        }
    }
    return out;
}

void CHttpScanContext::AddToUrlHistory(const char* url) {
    CUrlString parts(url);
    const uint32_t scheme = parts.GetScheme();
    if (scheme != kUrlSchemeHttp && scheme != kUrlSchemeHttps) return;
    if (manager_->IsExclusionExtension(parts.GetFileExtension().c_str())) return;
    const int32_t status = manager_->UrlHistory().Add(url);
    if (status != 0) {
        KXTRACE(kLevelError, "Failed to add URL history");
        ReportError(status);
    }
}

int32_t CHttpScanContext::ScanRequestData(CHttpScanData& scan_data, void* result_copy) {
    KxsmContentBlock* block = scan_data.ContentBlock();
    const uint32_t flags = block->flags;
    KXTRACE(kLevelInfo,
            "In ScanRequestData ==> Pre 1st scan:%d, 1st scan:%d, 2nd scan:%d, identify type:%d, "
            "blocks required:%d.",
            Bit(flags, KXSM_CB_PRE_1ST_SCAN), Bit(flags, KXSM_CB_1ST_SCAN),
            Bit(flags, KXSM_CB_2ND_SCAN), Bit(flags, KXSM_CB_IDENTIFY_TYPE),
            Bit(flags, KXSM_CB_BLOCKS_REQUIRED));
    if (!(flags & KXSM_CB_1ST_SCAN)) {
        return (flags & KXSM_CB_2ND_SCAN) ? ScanRequestBody(scan_data) : KXSM_RESULT_PASS;
    }

    // Every transaction of a pooled context starts undecided.
    action_modes_ = ActionModes{};
    RunStage(kRequestStartOrder, scan_data, false, [](CHttpFeature& f) {
        f.RequestStart();
        return Decision{};
    });
    AddToUrlHistory(block->url);

    RequestInfo request;
    {
        const CUrlString url(block->url);
        request.scheme = url.GetScheme();
        request.has_query = url.GetPath().find('?') != std::string::npos;
    }
    request.result_copy = result_copy;
    const bool url_only = (flags & KXSM_CB_URL_ONLY) != 0;
    const auto headers = [&](CHttpFeature& f) { return f.RequestHeaders(scan_data, request); };

    StageResult stage = RunStage(kBeforeRequestLineOrder, scan_data, url_only, headers);
    if (stage.decided) return Decide(stage.result);
    bool body_required = stage.body_required;
    CHttpParseUtil parser;
    if (!parser.SetRequestLine(scan_data.GetRequestLine())) {
        KXTRACE(kLevelError, "ScanRequestData: invalid request line");
        event_record_.result = KXSM_RESULT_FAILED;
        return KXSM_RESULT_FAILED;
    }
    request.method = parser.GetMethod();
    request.target = parser.GetUri();
    stage = RunStage(kRequestHeaderOrder, scan_data, url_only, headers);
    if (stage.decided) return Decide(stage.result);
    body_required = body_required || stage.body_required;

    ClearVirusDetails();
    if (!url_only) {
        if (CVirusScan* scan = VirusScanOf(scan_data)) {
            stage = RunVirusStage(scan_data, scan->RequestHeaders(scan_data, request), *scan);
            if (stage.decided) return Decide(stage.result);
        }
    }

    ClearFlags(scan_data, KXSM_CB_1ST_SCAN);
    if (!body_required) {
        KXTRACE(kLevelInfo, "Have no second scan, set the flag");
        SetFlags(scan_data, KXSM_CB_NO_2ND_SCAN);
        event_result_ready_ = 1;
    }
    return KXSM_RESULT_PASS;
}

int32_t CHttpScanContext::ScanRequestBody(CHttpScanData& scan_data) {
    CHttpParseUtil parser;
    if (!parser.SetRequestLine(scan_data.GetRequestLine())) {
        KXTRACE(kLevelError, "ScanRequestData: invalid request line");
        return KXSM_RESULT_FAILED;
    }
    RequestInfo request;
    request.method = parser.GetMethod();
    const StageResult stage = RunStage(kRequestBodyOrder, scan_data, false, [&](CHttpFeature& f) {
        return f.RequestBody(scan_data, request);
    });
    if (stage.decided) return Decide(stage.result);
    event_record_.result = KXSM_RESULT_PASS;
    return KXSM_RESULT_PASS;
}

int32_t CHttpScanContext::ScanResponseData(CHttpScanData& scan_data) {
    const uint32_t flags = scan_data.ContentBlock()->flags;
    KXTRACE(kLevelInfo,
            "In ScanResponseData ==> Pre 1st scan:%d, 1st scan:%d, 2nd scan:%d, identify type:%d, "
            "blocks required:%d.",
            Bit(flags, KXSM_CB_PRE_1ST_SCAN), Bit(flags, KXSM_CB_1ST_SCAN),
            Bit(flags, KXSM_CB_2ND_SCAN), Bit(flags, KXSM_CB_IDENTIFY_TYPE),
            Bit(flags, KXSM_CB_BLOCKS_REQUIRED));
    KXTRACE(kLevelInfo, "Body not exist:%d, has body:%d,", Bit(flags, KXSM_CB_BODY_NOT_EXIST),
            scan_data.HasBody() ? 1 : 0);
    const bool body_required = !(flags & KXSM_CB_NO_2ND_SCAN);

    // The stages in the order the flags are tested; the first that applies
    // runs and answers.
    if (flags & KXSM_CB_PRE_1ST_SCAN) {
        // A deferred verdict is the pre-pass's answer; it is not stored as
        // the transaction result.
        const StageResult stage = RunStage(kResponsePrePassOrder, scan_data, false,
                                           [&](CHttpFeature& f) { return f.ResponsePrePass(scan_data); });
        ClearFlags(scan_data, KXSM_CB_PRE_1ST_SCAN);
        return stage.result;
    }
    if (flags & KXSM_CB_1ST_SCAN) return ScanResponseHeaders(scan_data, body_required);
    if (flags & KXSM_CB_IDENTIFY_TYPE) {
        RunStage(kIdentifyPassOrder, scan_data, false,
                 [&](CHttpFeature& f) { return f.IdentifyPass(scan_data); });
        if (auto* file = static_cast<CVirusScan*>(features_[kFileScan].get())) {
            RunVirusStage(scan_data, file->IdentifyPass(scan_data), *file);
        }
        ClearFlags(scan_data, KXSM_CB_IDENTIFY_TYPE);
        return KXSM_RESULT_PASS;
    }
    if (flags & KXSM_CB_2ND_SCAN) {
        const int64_t body_size = scan_data.GetBodySize();
        if (body_size == 0) {
            KXTRACE(kLevelTrace, "2nd Scan Pre-Event Sharing: Skip 2nd Scan (Body size = %d)",
                    static_cast<int32_t>(body_size));
            return KXSM_RESULT_PASS;
        }
        StageResult stage = RunStage(kWholeBodyOrder, scan_data, false,
                                     [&](CHttpFeature& f) { return f.WholeBody(scan_data); });
        ClearVirusDetails();
        if (!stage.decided) {
            if (CVirusScan* scan = VirusScanOf(scan_data)) {
                stage = RunVirusStage(scan_data, scan->WholeBody(scan_data), *scan);
            }
        }
        event_record_.result = stage.result;
        return stage.result;
    }
    if (flags & KXSM_CB_BLOCKS_REQUIRED) {
        // A block's verdict is the call's answer only.
        return RunStage(kBodyBlockOrder, scan_data, false,
                        [&](CHttpFeature& f) { return f.BodyBlock(scan_data); })
            .result;
    }
    return KXSM_RESULT_PASS;
}

int32_t CHttpScanContext::ScanResponseHeaders(CHttpScanData& scan_data, bool body_required) {
    CHttpParseUtil parser;
    if (!parser.SetStatusLine(scan_data.GetStatusLine())) {
        KXTRACE(kLevelError, "ScanResponseData: invalid status line");
        return KXSM_RESULT_FAILED;
    }
    const bool ok = parser.StatusIs(200);
    KXTRACE(kLevelInfo, "Status 200:%d.", ok ? 1 : 0);
    // Only a 200 response is scanned; the others keep every flag.
    if (!ok) return KXSM_RESULT_PASS;

    SetFlags(scan_data, KXSM_CB_RESET_MODE);
    const StageResult stage = RunStage(kResponseHeaderOrder, scan_data, false,
                                       [&](CHttpFeature& f) { return f.ResponseHeaders(scan_data); });
    if (stage.decided) {
        event_record_.result = stage.result;
        return stage.result;
    }
    ClearVirusDetails();
    if (CVirusScan* scan = VirusScanOf(scan_data)) {
        const StageResult virus = RunVirusStage(scan_data, scan->ResponseHeaders(scan_data), *scan);
        if (virus.decided) {
            // With a second scan to come the result is that scan's to store.
            if (!body_required) event_record_.result = virus.result;
            return virus.result;
        }
    }
    if (sal_on_ && !HasFlag(scan_data, KXSM_CB_BODY_NOT_EXIST)) {
        SetFlags(scan_data, KXSM_CB_BODY_REQUIRED | KXSM_CB_BLOCKS_REQUIRED);
    }
    ClearFlags(scan_data, KXSM_CB_1ST_SCAN);
    if (!body_required) event_record_.result = KXSM_RESULT_PASS;
    KXTRACE(kLevelInfo, "Http Body required:%d.", body_required ? 1 : 0);
    return KXSM_RESULT_PASS;
}

void CHttpScanContext::ClearVirusDetails() {
    for (const FeatureId id : {kWebMail, kFileScan}) {
        if (features_[id]) features_[id]->ClearDetails();
    }
}

CVirusScan* CHttpScanContext::VirusScanOf(CHttpScanData& scan_data) {
    auto* web_mail = static_cast<CVirusScan*>(features_[kWebMail].get());
    if (web_mail != nullptr && web_mail->IsTarget(scan_data)) return web_mail;
    auto* file = static_cast<CVirusScan*>(features_[kFileScan].get());
    if (file != nullptr && file->IsTarget(scan_data)) return file;
    return nullptr;
}

CHttpScanContext::StageResult CHttpScanContext::RunVirusStage(CHttpScanData& scan_data,
                                                              Decision decision,
                                                              CVirusScan& scan) {
    StageResult out;
    if (decision.details) scan.AttachDetails(event_record_);
    if (decision.body_required) {
        SetFlags(scan_data, KXSM_CB_BODY_REQUIRED);
        out.body_required = true;
    }
    if (decision.arbitrate) ArbitrateActionMode(scan_data);
    if (decision.result != KXSM_RESULT_PASS) {
        out.result = decision.result;
        out.decided = true;
    }
    return out;
}

int32_t CHttpScanContext::ArbitrateActionMode(CHttpScanData& scan_data) {
    const uint32_t h = action_modes_.content_scan;
    const uint32_t s = action_modes_.file_scan;
    KXTRACE(kLevelInfo, "CHttpScanContext::ArbitrateActionMode(): HCS (%d), HFS (%d)", h, s);
    const auto clear_reset_mode = [&scan_data] { ClearFlags(scan_data, KXSM_CB_RESET_MODE); };
    if (h == kActionPass && s == kActionChange) {
        KXTRACE(kLevelInfo, "Action mode conflict: HCS-Pass(%d), HFS-Change(%d)", h, s);
        clear_reset_mode();
        action_modes_.arbitrated = kActionChange;
    } else if (h == kActionPass && s == kActionReset) {
        KXTRACE(kLevelInfo, "Action mode conflict: HCS-Pass(%d), HFS-Reset(%d)", h, s);
        action_modes_.arbitrated = kActionReset;
    } else if (h == kActionChange && s == kActionPass) {
        KXTRACE(kLevelInfo, "Action mode conflict: HCS-Change(%d), HFS-Pass(%d)", h, s);
        clear_reset_mode();
    } else if (h == kActionChange && s == kActionReset) {
        KXTRACE(kLevelInfo, "Action mode conflict: HCS-Change(%d), HFS-Reset(%d)", h, s);
        clear_reset_mode();
    } else if (h == kActionReset && s == kActionPass) {
        KXTRACE(kLevelInfo, "Action mode conflict: HCS-Reset(%d), HFS-Pass(%d)", h, s);
    } else if (h == kActionReset && s == kActionChange) {
        KXTRACE(kLevelInfo, "Action mode conflict: HCS-Reset(%d), HFS-Change(%d)", h, s);
        clear_reset_mode();
        action_modes_.arbitrated = kActionChange;
    }
    return 0;
}
