#include "HttpScanContext.h"

#include "HttpScanData.h"
#include "HttpScanManager.h"
#include "KxTrace.h"

using KxCommon::kLevelError;
using KxCommon::kLevelInfo;
using KxCommon::kLevelTrace;

CHttpScanContext::~CHttpScanContext() {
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
    int32_t result;
    switch (d->block->direction) {
    case KXSM_DIRECTION_REQUEST:
        result = ScanRequestData(scan_data, d->result_copy);
        break;
    case KXSM_DIRECTION_RESPONSE:
        result = ScanResponseData(scan_data);
        break;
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

// The request and response sequences run here; with no feature deciding,
// the transaction passes.
int32_t CHttpScanContext::ScanRequestData(CHttpScanData&, void*) { return KXSM_RESULT_PASS; }

int32_t CHttpScanContext::ScanResponseData(CHttpScanData&) { return KXSM_RESULT_PASS; }
