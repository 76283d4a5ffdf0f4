#include "HttpScanContext.h"

#include <cstring>
#include <string>

#include "DetectionRecords.h"
#include "HttpParseUtil.h"
#include "HttpScanData.h"
#include "HttpScanManager.h"
#include "KxTrace.h"
#include "UrlString.h"

using KxCommon::kLevelError;
using KxCommon::kLevelInfo;
using KxCommon::kLevelTrace;

CHttpScanContext::~CHttpScanContext() {
    ClearDetails(host_filter_details_);
    ClearDetails(url_filter_details_);
    ClearDetails(privacy_details_);
    ClearDetails(virus_details_);
    ClearDetails(content_scan_details_);
    if (!host_) return;
    if (host_filter_engine_) host_->FreeEngineContext(host_filter_engine_);
    if (rating_thread_) {
        // The handle is traced as a 32-bit value, as the log has always shown it.
        KXTRACE(kLevelInfo, "Start --- Wait Async thread: %x",
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rating_thread_)));
        KxPlatform::WaitThread(rating_thread_, KxPlatform::kInfinite);
        KXTRACE(kLevelInfo, "End   --- Wait Async thread.");
        KxPlatform::CloseThread(rating_thread_);
    }
    if (url_filter_engine_) host_->FreeEngineContext(url_filter_engine_);
    if (privacy_engine_) host_->FreeEngineContext(privacy_engine_);
    if (file_scan_engine_) host_->FreeEngineContext(file_scan_engine_);
    if (sal_engine_) host_->FreeEngineContext(sal_engine_);
}

int32_t CHttpScanContext::Setup(CHttpScanManager* manager, const KxsmContextConfig& config) {
    manager_ = manager;
    host_ = manager->HostTable();
    protocol_id_ = config.protocol_id;
    const CHttpScanSettings& settings = manager->Settings();

    web_mail_size_limit_ = settings.web_mail_size_limit;
    file_size_limit_ = settings.file_size_limit;
    file_event_size_limit_ = settings.file_event_size_limit;
    file_scan_action_mode_ = 0;
    web_mail_action_mode_ = 1;
    event_id_ = 0;
    content_scan_action_mode_ = 0;
    arbitrated_action_mode_ = 0;

    const uint32_t features = config.features;
    if (features & KXSM_FEATURE_VIRUS_SCAN) {
        KXTRACE(kLevelInfo, "Enabled: ZXAPI");
        web_mail_on_ = settings.web_mail_on;
        file_scan_on_ = settings.file_scan_on;
        // Web mail creates its engine contexts per scan.
        if (file_scan_on_) {
            file_scan_engine_ = host_->CreateEngineContextEx(protocol_id_, 1, 1);
            if (!file_scan_engine_) {
                KXTRACE(kLevelError, "Failed to create scan context for Http File Scan");
                return KXSM_E_FAIL;
            }
        }
    }
    if (features & KXSM_FEATURE_HOST_FILTER) {
        KXTRACE(kLevelInfo, "Enabled: Host Filter");
        host_filter_engine_ = host_->CreateEngineContext(protocol_id_, KXSM_FEATURE_HOST_FILTER);
        if (!host_filter_engine_) {
            KXTRACE(kLevelError, "Faild to create scan context for Host Filter");
            return KXSM_E_FAIL;
        }
    }
    if (features & KXSM_FEATURE_URL_FILTER) {
        KXTRACE(kLevelInfo, "Enabled: URL Filter");
        url_filter_on_ = settings.url_filter_on;
        content_scan_on_ = settings.content_scan_on;
        if (content_scan_on_) {
            KXTRACE(kLevelInfo, "Enabled: Content Scan");
            url_filter_engine_ = host_->CreateEngineContextEx(protocol_id_, KXSM_FEATURE_URL_FILTER,
                                                              KXSM_FEATURE_URL_FILTER);
        } else {
            url_filter_engine_ = host_->CreateEngineContext(protocol_id_, KXSM_FEATURE_URL_FILTER);
        }
        if (!url_filter_engine_) {
            KXTRACE(kLevelError, "Faild to create scan context for URL Filter");
            return KXSM_E_FAIL;
        }
        async_rating_on_ = settings.async_rating_on;
        async_rating_value_ = settings.async_rating_value;
    }
    if (features & KXSM_FEATURE_SAL) {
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
    if (features & KXSM_FEATURE_PRIVACY) {
        KXTRACE(kLevelInfo, "Enabled: Privacy Protection");
        privacy_engine_ = host_->CreateEngineContext(protocol_id_, KXSM_FEATURE_PRIVACY);
        if (!privacy_engine_) {
            KXTRACE(kLevelError, "Faild to create scan context for Privacy Protection");
            return KXSM_E_FAIL;
        }
    }
    if (features & KXSM_FEATURE_FILE_EVENT) {
        KXTRACE(kLevelInfo, "Enabled: HTTP File Event");
        file_event_on_ = settings.file_event_on;
    }
    safe_search_on_ = settings.safe_search_on;
    return KXSM_OK;
}

void CHttpScanContext::ReportError(int32_t status) const {
    if (host_) host_->ReportError(protocol_id_, KXSM_MODULE_ID, status);
}

int32_t CHttpScanContext::Dispatch(KxsmDescriptor* d) {
    const uint32_t type = d->content_type;
    if (type != KXSM_CONTENT_TYPE_A && type != KXSM_CONTENT_TYPE_B && type != KXSM_CONTENT_TYPE_C) {
        KXTRACE(kLevelError, "Invalid content block (contentType=0x%x)", type);
        ReportError(KXSM_E_INVALID_ARG);
        return KXSM_RESULT_FAILED;
    }
    if (d->resource != KXSM_RESOURCE_MEMORY) {
        KXTRACE(kLevelError, "Invalid content block (resouce=0x%x)", d->resource);
        ReportError(KXSM_E_INVALID_ARG);
        return KXSM_RESULT_FAILED;
    }
    if (!d->block) {
        KXTRACE(kLevelError, "Invalid content block (memblock is NULL)");
        ReportError(KXSM_E_INVALID_ARG);
        return KXSM_RESULT_FAILED;
    }
    if (d->data_size != KXSM_CONTENT_BLOCK_SIZE) {
        KXTRACE(kLevelError, "Invalid content block (dataSize=%lu must be %lu)", d->data_size,
                KXSM_CONTENT_BLOCK_SIZE);
        ReportError(KXSM_E_INVALID_ARG);
        return KXSM_RESULT_FAILED;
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
    const bool event_sharing = scan_data.TestFlags(KXSM_CB_EVENT_SHARING);
    int32_t result;
    switch (d->block->direction) {
    case KXSM_DIRECTION_REQUEST: {
        const int32_t action = event_sharing ? ESPreRequest(scan_data) : 0;
        if (action != 0) {
            result = action == KXSM_RESULT_BLOCKED ? KXSM_RESULT_BLOCKED : event_record_.result;
        } else {
            result = ScanRequestData(scan_data, d->result_copy);
        }
        if (event_sharing) ESPostRequest(scan_data);
        break;
    }
    case KXSM_DIRECTION_RESPONSE: {
        const int32_t action = event_sharing ? ESPreResponse(scan_data) : 0;
        if (action != 0) {
            result = action == KXSM_RESULT_BLOCKED ? KXSM_RESULT_BLOCKED : event_record_.result;
        } else {
            result = ScanResponseData(scan_data);
        }
        if (event_sharing) ESPostResponse(scan_data);
        break;
    }
    default:
        KXTRACE(kLevelError, "Scan data may be broken");
        KXDUMP(kLevelInfo, d->block, KXSM_CONTENT_BLOCK_SIZE);
        ReportError(KXSM_E_INVALID_ARG);
        // The descriptor still points at the block: releasing it here would
        // leave the host holding freed memory, so it goes back untouched.
        scan_data.Detach();
        return KXSM_RESULT_FAILED;
    }
    d->block = scan_data.GetScanData();
    return result;
}

namespace {

int Bit(uint32_t flags, uint32_t mask) { return (flags & mask) != 0 ? 1 : 0; }

bool EqualsNoCase(const std::string& text, const char* word) {
    const size_t n = std::strlen(word);
    if (text.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != word[i]) return false;
    }
    return true;
}

}  // namespace

int32_t CHttpScanContext::Decide(int32_t r) {
    event_record_.result = r;
    event_result_ready_ = 1;
    return r;
}

void CHttpScanContext::SetDetail(uint32_t flag) {
    event_record_.detail_flags |= flag;
    switch (flag) {
    case kDetailVirus: event_record_.virus = &virus_details_; break;
    case kDetailUrlFilter: event_record_.url_filter = &url_filter_details_; break;
    case kDetailPrivacy: event_record_.privacy = &privacy_details_; break;
    case kDetailHostFilter: event_record_.host_filter = &host_filter_details_; break;
    case kDetailContentScan: event_record_.content_scan = &content_scan_details_; break;
    default: break;
    }
}

namespace {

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
        if (!(flags & KXSM_CB_2ND_SCAN)) return KXSM_RESULT_PASS;
        // Second scan: the request body has arrived.
        CHttpParseUtil parser;
        if (!parser.SetRequestLine(scan_data.GetRequestLine())) {
            KXTRACE(kLevelError, "ScanRequestData: invalid request line");
            return KXSM_RESULT_FAILED;
        }
        if (privacy_engine_ && parser.GetMethod() == "POST") {
            ClearDetails(privacy_details_);
            const int32_t r = PrivacyPostCheck(scan_data, &privacy_details_);
            if (r != 0) {
                SetDetail(kDetailPrivacy);
                return Decide(r);
            }
        }
        if (sal_on_) SalFeed(scan_data);
        event_record_.result = KXSM_RESULT_PASS;
        return KXSM_RESULT_PASS;
    }

    if (url_filter_on_ && async_rating_on_ && rating_thread_) {
        // A rating still running from an earlier transaction: its verdict
        // belongs to that one and is dropped.
        KXTRACE(kLevelInfo, "Start --- (In ScanRequestData) Wait Async thread: %x",
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rating_thread_)));
        KxPlatform::WaitThread(rating_thread_, KxPlatform::kInfinite);
        KXTRACE(kLevelInfo, "End   --- (In ScanRequestData)Wait Async thread.");
        KxPlatform::CloseThread(rating_thread_);
        rating_thread_ = nullptr;
    }

    CUrlString url(block->url);
    const bool url_only = (flags & KXSM_CB_URL_ONLY) != 0;
    const uint32_t scheme = url.GetScheme();

    if ((scheme == kUrlSchemeHttp || scheme == kUrlSchemeHttps) &&
        !manager_->IsExclusionExtension(url.GetFileExtension().c_str())) {
        const int32_t status = manager_->UrlHistory().Add(block->url);
        if (status != 0) {
            KXTRACE(kLevelError, "Failed to add URL history");
            ReportError(status);
        }
    }

    ClearDetails(host_filter_details_);
    if (host_filter_engine_ && !url_only) {
        const int32_t r = HostFilter(scan_data, &host_filter_details_);
        // A log-only block passes but is still reported.
        if (host_filter_details_.verdict != 0) SetDetail(kDetailHostFilter);
        if (r != 0) return Decide(r);
    }

    CHttpParseUtil parser;
    if (!parser.SetRequestLine(scan_data.GetRequestLine())) {
        KXTRACE(kLevelError, "ScanRequestData: invalid request line");
        event_record_.result = KXSM_RESULT_FAILED;
        return KXSM_RESULT_FAILED;
    }
    const std::string& method = parser.GetMethod();

    ClearDetails(url_filter_details_);
    if (url_filter_on_ &&
        (scheme == kUrlSchemeHttp || scheme == kUrlSchemeHttps || scheme == kUrlSchemeDns) &&
        (EqualsNoCase(method, "GET") || EqualsNoCase(method, "POST"))) {
        const int32_t r = UrlFilter(scan_data, result_copy, &url_filter_details_);
        SetDetail(kDetailUrlFilter);
        if (r != 0) return Decide(r);
    }

    ClearDetails(content_scan_details_);
    if (content_scan_on_ && scheme == kUrlSchemeHttp && method == "GET") {
        const int32_t r = DoHttpContentScan(scan_data, &content_scan_details_);
        if (r != 0) {
            SetDetail(kDetailContentScan);
            return Decide(r);
        }
    }

    bool second_scan = false;
    ClearDetails(privacy_details_);
    if (privacy_engine_ && !url_only) {
        if (method == "GET" && url.GetPath().find('?') != std::string::npos) {
            const int32_t r = PrivacyGetCheck(scan_data, &privacy_details_);
            if (r != 0) {
                SetDetail(kDetailPrivacy);
                return Decide(r);
            }
        } else if (method == "POST") {
            if (scan_data.HasBody()) {
                const int32_t r = PrivacyPostCheck(scan_data, &privacy_details_);
                if (r != 0) {
                    SetDetail(kDetailPrivacy);
                    return Decide(r);
                }
            } else if (!HasFlag(scan_data, KXSM_CB_BODY_NOT_EXIST)) {
                SetFlags(scan_data, KXSM_CB_BODY_REQUIRED);
                second_scan = true;
                KXTRACE(kLevelInfo, "Set PDP second scan");
            }
        }
    }

    ClearDetails(virus_details_);
    bool web_mail_scanned = false;
    if (web_mail_on_ && IsWebMail(scan_data) && !url_only) {
        const int32_t r = DoWebMailScan(scan_data, &virus_details_);
        if (r != 0) {
            SetDetail(kDetailVirus);
            return Decide(r);
        }
        web_mail_scanned = true;
    }
    if (!web_mail_scanned && file_scan_on_ && IsHttpFileScan(scan_data) && !url_only) {
        const int32_t r = DoHttpFileScan(scan_data, &virus_details_);
        if (r != 0) {
            SetDetail(kDetailVirus);
            return Decide(r);
        }
    }

    if (sal_on_ && scheme == kUrlSchemeHttp) SalFeed(scan_data);
    if (safe_search_on_) DoSafeSearch(scan_data);

    ClearFlags(scan_data, KXSM_CB_1ST_SCAN);
    if (!second_scan) {
        KXTRACE(kLevelInfo, "Have no second scan, set the flag");
        SetFlags(scan_data, KXSM_CB_NO_2ND_SCAN);
        event_result_ready_ = 1;
    }
    return KXSM_RESULT_PASS;
}

int32_t CHttpScanContext::ScanResponseData(CHttpScanData& scan_data) {
    KxsmContentBlock* block = scan_data.ContentBlock();
    const uint32_t flags = block->flags;
    KXTRACE(kLevelInfo,
            "In ScanResponseData ==> Pre 1st scan:%d, 1st scan:%d, 2nd scan:%d, identify type:%d, "
            "blocks required:%d.",
            Bit(flags, KXSM_CB_PRE_1ST_SCAN), Bit(flags, KXSM_CB_1ST_SCAN),
            Bit(flags, KXSM_CB_2ND_SCAN), Bit(flags, KXSM_CB_IDENTIFY_TYPE),
            Bit(flags, KXSM_CB_BLOCKS_REQUIRED));
    const bool has_body = scan_data.HasBody();
    KXTRACE(kLevelInfo, "Body not exist:%d, has body:%d,", Bit(flags, KXSM_CB_BODY_NOT_EXIST),
            has_body ? 1 : 0);
    const bool body_required = !(flags & KXSM_CB_NO_2ND_SCAN);

    if (flags & KXSM_CB_PRE_1ST_SCAN) {
        int32_t result = KXSM_RESULT_PASS;
        if (url_filter_on_ && async_rating_on_ && rating_thread_) {
            KXTRACE(kLevelInfo, "Start --- (In ScanResponseData)Wait Async thread: %x",
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rating_thread_)));
            KxPlatform::WaitThread(rating_thread_, KxPlatform::kInfinite);
            KXTRACE(kLevelInfo, "End   --- (In ScanResponseData)Wait Async thread.");
            KxPlatform::CloseThread(rating_thread_);
            rating_thread_ = nullptr;
            result = UrlFilterPrePass(scan_data);
        }
        ClearFlags(scan_data, KXSM_CB_PRE_1ST_SCAN);
        return result;
    }

    if (flags & KXSM_CB_1ST_SCAN) {
        CHttpParseUtil parser;
        if (!parser.SetStatusLine(scan_data.GetStatusLine())) {
            KXTRACE(kLevelError, "ScanResponseData: invalid status line");
            return KXSM_RESULT_FAILED;
        }
        const bool ok = parser.StatusIs(200);
        KXTRACE(kLevelInfo, "Status 200:%d.", ok ? 1 : 0);
        if (!ok) return KXSM_RESULT_PASS;

        SetFlags(scan_data, KXSM_CB_RESET_MODE);
        if (file_event_on_ && IsHttpFileEvent(scan_data)) {
            SetFlags(scan_data, KXSM_CB_BODY_REQUIRED | KXSM_CB_FILE_EVENT);
        }

        ClearDetails(content_scan_details_);
        if (content_scan_on_ && IsHttpContentScan(scan_data)) {
            const int32_t r = DoHttpContentScan(scan_data, &content_scan_details_);
            KXTRACE(kLevelInfo, "DoHttpContentScan() result = %d", r);
            if (r != 0) {
                SetDetail(kDetailContentScan);
                event_record_.result = r;
                return r;
            }
            if (!HasFlag(scan_data, KXSM_CB_BODY_NOT_EXIST) && DecideContentScanActionMode(scan_data) == 0) {
                SetFlags(scan_data, KXSM_CB_BODY_REQUIRED | KXSM_CB_BLOCKS_REQUIRED);
            }
        }

        if (web_mail_on_ && IsWebMail(scan_data)) {
            if (has_body) {
                ClearDetails(virus_details_);
                const int32_t r = DoWebMailScan(scan_data, &virus_details_);
                if (virus_details_.item_count > 0) {
                    // With a second scan still to come the verdict is not final.
                    if (!body_required) {
                        SetDetail(kDetailVirus);
                        event_record_.result = r;
                    }
                    return r;
                }
            } else if (!HasFlag(scan_data, KXSM_CB_BODY_NOT_EXIST)) {
                if (DecideWebMailActionMode(scan_data) == 0) SetFlags(scan_data, KXSM_CB_BODY_REQUIRED);
            }
        } else if (file_scan_on_ && IsHttpFileScan(scan_data)) {
            if (has_body) {
                if (IsFileScanTargetType(scan_data)) {
                    ClearDetails(virus_details_);
                    const int32_t r = DoHttpFileScan(scan_data, &virus_details_);
                    if (virus_details_.item_count != 0) {
                        if (!body_required) {
                            SetDetail(kDetailVirus);
                            event_record_.result = r;
                        }
                        return r;
                    }
                }
            } else if (!HasFlag(scan_data, KXSM_CB_BODY_NOT_EXIST)) {
                if (manager_->IsScanAllFileTypes()) {
                    file_scan_target_ = 1;
                    if (DecideFileScanActionMode(scan_data) == 0) {
                        SetFlags(scan_data, KXSM_CB_BODY_REQUIRED);
                        ArbitrateActionMode(scan_data);
                    }
                } else {
                    SetFlags(scan_data, KXSM_CB_IDENTIFY_TYPE);
                }
            }
        }

        if (sal_on_) {
            SalFeed(scan_data);
            if (!HasFlag(scan_data, KXSM_CB_BODY_NOT_EXIST)) {
                SetFlags(scan_data, KXSM_CB_BODY_REQUIRED | KXSM_CB_BLOCKS_REQUIRED);
            }
        }
        ClearFlags(scan_data, KXSM_CB_1ST_SCAN);
        if (!body_required) event_record_.result = KXSM_RESULT_PASS;
        KXTRACE(kLevelInfo, "Http Body required:%d.", body_required ? 1 : 0);
        return KXSM_RESULT_PASS;
    }

    if (flags & KXSM_CB_IDENTIFY_TYPE) {
        if (file_scan_on_ && IsHttpFileScan(scan_data) && DecideFileScanActionMode(scan_data) == 0) {
            SetFlags(scan_data, KXSM_CB_BODY_REQUIRED);
            ArbitrateActionMode(scan_data);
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
        ClearDetails(content_scan_details_);
        if (content_scan_on_ && IsHttpContentScan(scan_data)) {
            const int32_t r = DoHttpContentScan(scan_data, &content_scan_details_);
            SetDetail(kDetailContentScan);
            if (r != 0) {
                event_record_.result = r;
                return r;
            }
        }
        if (web_mail_on_ && IsWebMail(scan_data)) {
            ClearDetails(virus_details_);
            const int32_t r = DoWebMailScan(scan_data, &virus_details_);
            if (virus_details_.item_count != 0) {
                SetDetail(kDetailVirus);
                event_record_.result = r;
                return r;
            }
        } else if (file_scan_on_ && IsHttpFileScan(scan_data) && file_scan_target_) {
            ClearDetails(virus_details_);
            const int32_t r = DoHttpFileScan(scan_data, &virus_details_);
            if (virus_details_.item_count != 0) {
                SetDetail(kDetailVirus);
                event_record_.result = r;
                return r;
            }
        }
        if (sal_on_) SalFeed(scan_data);
        event_record_.result = KXSM_RESULT_PASS;
        if (file_event_on_ && IsHttpFileEvent(scan_data)) DoHttpFileEvent(scan_data);
        return KXSM_RESULT_PASS;
    }

    if (flags & KXSM_CB_BLOCKS_REQUIRED) {
        if (content_scan_on_ && IsHttpContentScan(scan_data)) {
            const int32_t r = DoHttpContentScan(scan_data, &content_scan_details_);
            if (r != 0) return r;
        }
        if (sal_on_) SalFeed(scan_data);
        return KXSM_RESULT_PASS;
    }
    return KXSM_RESULT_PASS;
}

int32_t CHttpScanContext::ArbitrateActionMode(CHttpScanData& scan_data) {
    const uint32_t h = content_scan_action_mode_;
    const uint32_t s = file_scan_action_mode_;
    KXTRACE(kLevelInfo, "CHttpScanContext::ArbitrateActionMode(): HCS (%d), HFS (%d)", h, s);
    const auto clear_reset_mode = [&scan_data] { ClearFlags(scan_data, KXSM_CB_RESET_MODE); };
    if (h == kActionPass && s == kActionChange) {
        KXTRACE(kLevelInfo, "Action mode conflict: HCS-Pass(%d), HFS-Change(%d)", h, s);
        clear_reset_mode();
        arbitrated_action_mode_ = kActionChange;
    } else if (h == kActionPass && s == kActionReset) {
        KXTRACE(kLevelInfo, "Action mode conflict: HCS-Pass(%d), HFS-Reset(%d)", h, s);
        arbitrated_action_mode_ = kActionReset;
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
        arbitrated_action_mode_ = kActionChange;
    }
    return 0;
}
