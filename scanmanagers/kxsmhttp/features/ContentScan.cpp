#include "ContentScan.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "AltContents.h"
#include "FeatureHelpers.h"
#include "HttpParseUtil.h"
#include "HttpResponseComposer.h"
#include "HttpScanData.h"
#include "HttpScanManager.h"
#include "KxAscii.h"
#include "KxTrace.h"
#include "UrlString.h"

using KxCommon::kLevelError;
using KxCommon::kLevelInfo;
using KxCommon::kLevelTrace;

namespace {

constexpr int32_t kAddBufferFull = -4;
constexpr uint32_t kResultBlock = 1;

// Log record capacity in characters, terminator included.
constexpr size_t kContentScanCapacity = 2167;
// Score and threat type in the alert page: at most this many characters.
constexpr size_t kPageNumberChars = 7;

const char* Verb(bool block) { return block ? "BLOCK" : "PASS"; }

std::string PageNumber(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%u", value);
    return std::string(std::string_view(text).substr(0, kPageNumberChars));
}

}  // namespace

// ---- set-up and settings --------------------------------------------------------

std::unique_ptr<CContentScan> CContentScan::Create(const FeatureEnv& env, void* shared_engine) {
    if (shared_engine == nullptr || env.action_modes == nullptr) return nullptr;
    return std::unique_ptr<CContentScan>(new (std::nothrow) CContentScan(env, shared_engine));
}

int32_t CContentScan::ReadConfig(CHttpScanManager& manager, CHttpScanSettings& settings) {
    KxsmContentScanConfig record{};
    uint32_t size = sizeof(record);
    const int32_t status = manager.HostTable()->KxpxReadConfigEx(
        KXSM_CONFIG_CLASS_MODULE, KXSM_FEATURE_URL_FILTER, 4, 0, &record, &size);
    if (status != KXSM_OK) {
        KXTRACE(kLevelError, "readConfigurationEx() failed for HTTP Content Scan (ret=%ld)",
                status);
        manager.ReportError(0, status);
        return status;
    }
    settings.content_scan_action_mode = record.action_mode;
    uint32_t bytes = 0;
    if (!KbToBytes(record.change_size_limit_kb, &bytes))
        KXTRACE(kLevelError,
                "HTTP Content Scan Action Size Threshold %lu KB is too big, truncated to %lu KB",
                record.change_size_limit_kb, kMaxSizeKb);
    settings.content_scan_change_size_limit = bytes;
    return KXSM_OK;
}

// ---- stages ------------------------------------------------------------------------

void CContentScan::AttachDetails(KxsmEventRecord& record) {
    record.detail_flags |= kDetailFlag;
    record.content_scan = &details_;
}

void CContentScan::RequestStart() {
    // A pooled context starts every transaction unrated: a mark or a mode
    // left by the one before must not decide this one.
    scanned_ = false;
    started_ = false;
    mode_decided_ = false;
}

Decision CContentScan::RequestHeaders(CHttpScanData& scan_data, const RequestInfo& request) {
    ClearDetails();
    if (request.scheme != kUrlSchemeHttp || request.method != "GET") return {};
    std::string range;
    if (scan_data.Is1stScan() && scan_data.GetHeaderValue("Range:", range)) {
        KXTRACE(kLevelInfo,
                "CHttpScanContext::IsHttpContentScan: Partial Download - URL: %s, query to lookup "
                "table.",
                BlockUrl(*scan_data.ContentBlock()).c_str());
    }
    const int32_t r = DoHttpContentScan(scan_data);
    return Decision{r, r != KXSM_RESULT_PASS};
}

Decision CContentScan::ResponseHeaders(CHttpScanData& scan_data) {
    ClearDetails();
    mode_decided_ = false;
    if (!IsHttpContentScan(scan_data)) return {};
    // A request the content scan did not see (not a GET of a plain HTTP
    // URL) started no buffer: this response starts its own.
    if (!started_) StartBuffer();
    const int32_t r = DoHttpContentScan(scan_data);
    KXTRACE(kLevelInfo, "DoHttpContentScan() result = %d", r);
    if (r != KXSM_RESULT_PASS) return Decision{r, true};
    // Rated already (its buffer filled at once): no body is needed.
    if (scanned_ || scan_data.TestFlags(KXSM_CB_BODY_NOT_EXIST)) return {};
    SettleActionMode(scan_data);
    Decision ask;
    ask.body_required = true;
    ask.blocks_required = true;
    return ask;
}

Decision CContentScan::BodyBlock(CHttpScanData& scan_data) {
    if (!IsHttpContentScan(scan_data)) return {};
    return Decision{DoHttpContentScan(scan_data)};
}

Decision CContentScan::WholeBody(CHttpScanData& scan_data) {
    ClearDetails();
    if (!IsHttpContentScan(scan_data)) return {};
    return Decision{DoHttpContentScan(scan_data), true};
}

bool CContentScan::IsHttpContentScan(CHttpScanData& scan_data) const {
    if (!scan_data.Is1stScan()) return true;
    CHttpParseUtil parser;
    if (!parser.SetStatusLine(scan_data.GetStatusLine())) {
        KXTRACE(kLevelError, "CHttpScanContext::IsHttpContentScan(): parser.SetStatusLine() fail");
        return false;
    }
    if (!parser.StatusIs(200)) {
        KXTRACE(kLevelInfo, "CHttpScanContext::IsHttpContentScan(): parser.StatusIs() fail");
        return false;
    }
    return true;
}

// ---- action mode ------------------------------------------------------------------

int32_t CContentScan::DecideActionMode(CHttpScanData& scan_data) {
    ActionModes& modes = *env_.action_modes;
    const CHttpScanSettings& settings = env_.manager->Settings();
    const uint32_t setting = settings.content_scan_action_mode;
    uint32_t mode = modes.content_scan;
    if (setting != kActionDecide) {
        mode = setting;
    } else {
        bool no_length = false;
        if (DecideModeOfResponse(scan_data, settings.content_scan_change_size_limit, &mode,
                                 &no_length) != KXSM_OK) {
            return KXSM_RESULT_FAILED;
        }
        // Settled like any other mode: the scan acts on the arbitrated one,
        // which left as it was would answer a detection here by a stale mode
        // (or pass) instead of a reset.
        if (no_length) {
            KXTRACE(kLevelInfo,
                    "Http Content Scan: Can't find header (Content-Length) in response, so we "
                    "use reset mode");
        }
    }
    modes.content_scan = mode;
    if (mode == kActionPass || mode == kActionChange) {
        ClearBlockFlags(scan_data, KXSM_CB_RESET_MODE);
    } else {
        SetBlockFlags(scan_data, KXSM_CB_RESET_MODE);
    }
    modes.arbitrated = mode;
    return KXSM_OK;
}

void CContentScan::SettleActionMode(CHttpScanData& scan_data) {
    if (mode_decided_) return;
    mode_decided_ = true;
    if (DecideActionMode(scan_data) == KXSM_OK) return;
    // A response whose length cannot be read would otherwise go unscanned
    // or be rated under no mode: it is scanned, and a detection resets it.
    KXTRACE(kLevelError,
            "HTTP Content Scan: Can't decide the action mode of the response, so we use reset "
            "mode");
    ActionModes& modes = *env_.action_modes;
    modes.content_scan = kActionReset;
    modes.arbitrated = kActionReset;
    SetBlockFlags(scan_data, KXSM_CB_RESET_MODE);
}

// ---- scan ------------------------------------------------------------------------

int32_t CContentScan::DoHttpContentScan(CHttpScanData& scan_data) {
    const KxsmContentBlock* block = scan_data.ContentBlock();
    if (block == nullptr) return KXSM_RESULT_FAILED;
    return block->direction == KXSM_DIRECTION_REQUEST ? ScanRequest(scan_data)
                                                      : ScanResponse(scan_data);
}

int32_t CContentScan::ScanRequest(CHttpScanData& scan_data) {
    const std::string url = BlockUrl(*scan_data.ContentBlock());
    if (env_.manager->PartialDownloads().Lookup(url.c_str())) {
        details_.value = KXSM_RESULT_BLOCKED;
        KXTRACE(kLevelInfo,
                "CHttpScanContext::DoHttpContentScan: Partial Download - URL: %s found in lookup "
                "table, block URL.",
                url.c_str());
        if (!SetBlockResponse(scan_data)) {
            KXTRACE(kLevelError, "HTTP Content Scan: Failed to set response page");
            details_.value = KXSM_RESULT_FAILED;
            return KXSM_RESULT_FAILED;
        }
        return KXSM_RESULT_BLOCKED;
    }
    KXTRACE(kLevelInfo,
            "CHttpScanContext::DoHttpContentScan: Partial Download - URL: %s not-found in lookup "
            "table, allow URL.",
            url.c_str());
    if (scan_data.Is1stScan()) {
        StartBuffer();
        scanned_ = false;
        AddHeader(scan_data, KXSM_SCAN_CONTENT_REQUEST_HEADER);
    }
    if (scan_data.TestFlags(KXSM_CB_2ND_SCAN)) {
        KXTRACE(kLevelInfo, "HTTP Content Scan: Skip to add HTTP Request Body");
    }
    return KXSM_RESULT_PASS;
}

int32_t CContentScan::ScanResponse(CHttpScanData& scan_data) {
    if (scanned_) {
        KXTRACE(kLevelInfo, "IsHttpContentScanned() = %d", 1);
        return KXSM_RESULT_PASS;
    }
    const bool first = scan_data.Is1stScan();
    KXTRACE(kLevelInfo, "Handle Response, pScanData->Is1stScan() = %d, pScanData->HasBody() = %d",
            first ? 1 : 0, scan_data.HasBody() ? 1 : 0);
    if (first && !AddHeader(scan_data, KXSM_SCAN_CONTENT_RESPONSE_HEADER)) {
        return KXSM_RESULT_PASS;
    }
    if (!scan_data.HasBody()) return KXSM_RESULT_PASS;
    KXTRACE(kLevelInfo, "CHttpScanContext::DoHttpContentScan(): for response body");
    if (!scan_data.TestFlags(KXSM_CB_2ND_SCAN)) {
        if (AddBody(scan_data) == KXSM_OK) return KXSM_RESULT_PASS;
        // The buffer holds what it can: rate that, and want no more blocks.
        ClearBlockFlags(scan_data, KXSM_CB_BLOCKS_REQUIRED);
    }

    KXTRACE(kLevelInfo, "HTTP Content Scan: Call scan");
    // Rated before the header stage decided a mode (the first data already
    // filled the buffer): decide it now.
    SettleActionMode(scan_data);
    bool verdict_stands = false;
    int32_t r = Rate(scan_data, &verdict_stands);
    // The engine's failure to rate passes the transaction; a failure after
    // a verdict that blocks or resets must not.
    if (r == KXSM_RESULT_FAILED && !verdict_stands) {
        KXTRACE(kLevelInfo,
                "HTTP Content Scan: Engine returned KXPX_SCAN_RESULT_ERROR, change error to PASS");
        r = KXSM_RESULT_PASS;
    }
    if (r == KXSM_RESULT_RESET) {
        env_.manager->PartialDownloads().AddUrl(BlockUrl(*scan_data.ContentBlock()).c_str());
    }
    scanned_ = true;
    return r;
}

void CContentScan::StartBuffer() {
    const KxsmContentScanStart start{1};
    AddContent(KXSM_SCAN_CONTENT, &start, sizeof(start));
    started_ = true;
}

bool CContentScan::AddHeader(CHttpScanData& scan_data, uint32_t scan_type) {
    const uint32_t size = scan_data.GetHeaderSize();
    std::unique_ptr<char[]> copy(new (std::nothrow) char[size == 0 ? 1 : size]);
    if (!copy) {
        KXTRACE(kLevelError, "No memory for creating content buffer");
        env_.host->ReportError(env_.protocol_id, KXSM_FEATURE_URL_FILTER, KXSM_E_NO_MEMORY);
        return false;
    }
    const uint32_t copied = scan_data.CopyHeader(copy.get(), size);
    if (scan_type == KXSM_SCAN_CONTENT_REQUEST_HEADER) {
        KXTRACE(kLevelInfo, "HTTP Content Scan: Add HTTP Request Header (size=%d)", copied);
    } else {
        KXTRACE(kLevelInfo, "HTTP Content Scan: Add HTTP Response Header (size=%d)", copied);
    }
    AddContent(scan_type, copy.get(), copied);
    return true;
}

int32_t CContentScan::AddBody(CHttpScanData& scan_data) {
    const int64_t body_size = scan_data.GetBodySize();
    const KxsmPayload* body = scan_data.PayloadCount() != 0
                                  ? scan_data.PayloadAt(scan_data.PayloadCount() - 1)
                                  : nullptr;
    if (body == nullptr || body_size < 0 || body_size > UINT32_MAX) {
        KXTRACE(kLevelError, "HTTP Content Scan: Failed to read the response body");
        return KXSM_RESULT_FAILED;
    }
    const uint32_t size = static_cast<uint32_t>(body_size);
    KXTRACE(kLevelInfo, "HTTP Content Scan: Add HTTP Response Body (size=%d)", size);
    if (body->storage == KXSM_STORAGE_MEMORY) return AddContent(KXSM_SCAN_CONTENT_RESPONSE_BODY,
                                                                body->data, size);
    // A body in a file is read into memory for the engine.
    std::unique_ptr<char[]> bytes(new (std::nothrow) char[size == 0 ? 1 : size]);
    if (!bytes) {
        KXTRACE(kLevelError, "No memory for creating content buffer");
        env_.host->ReportError(env_.protocol_id, KXSM_FEATURE_URL_FILTER, KXSM_E_NO_MEMORY);
        return KXSM_RESULT_FAILED;
    }
    uint32_t copied = size;
    const int32_t status = scan_data.CopyBodyToMemory(bytes.get(), &copied);
    if (status != KXSM_OK) {
        KXTRACE(kLevelError, "HTTP Content Scan: Failed to read the response body (ret=%ld)",
                status);
        return KXSM_RESULT_FAILED;
    }
    return AddContent(KXSM_SCAN_CONTENT_RESPONSE_BODY, bytes.get(), copied);
}

int32_t CContentScan::AddContent(uint32_t scan_type, const void* data, uint64_t size) {
    CProxyEngineOutput output(env_.host, engine_context_);
    const int32_t status = output.Scan(MakeDataScanRequest(scan_type, data, size));
    if (status == KXSM_CONTENT_BUFFER_FULL) {
        KXTRACE(kLevelInfo,
                "HTTP Content Scan: Engine failed to add contents (ret=%ld) because buffer is full",
                status);
        return kAddBufferFull;
    }
    if (status != 0) {
        KXTRACE(kLevelError, "HTTP Content Scan: Engine failed to add contents (ret=%ld)", status);
        return KXSM_RESULT_FAILED;
    }
    return KXSM_OK;
}

// ---- rating and verdict --------------------------------------------------------------

int32_t CContentScan::Rate(CHttpScanData& scan_data, bool* verdict_stands) {
    CProxyEngineOutput output(env_.host, engine_context_);
    const int32_t status = output.Scan(MakeDataScanRequest(KXSM_SCAN_CONTENT, nullptr, 0));
    if (status != 0) {
        KXTRACE(kLevelError, "HTTP Content Scan: Engine failed to scan (ret=%ld)", status);
        details_.value = KXSM_RESULT_FAILED;
        return KXSM_RESULT_FAILED;
    }
    if (output.IsEmpty()) {
        KXTRACE(kLevelInfo, "HTTP Content Scan: No suspicious content");
        details_.value = 0;
        return KXSM_RESULT_PASS;
    }
    if (output.Data() == nullptr) {
        KXTRACE(kLevelError, "HTTP Content Scan: Engine returns invalid output (1)");
        output.ReportInvalid(env_.protocol_id);
        details_.value = KXSM_RESULT_FAILED;
        return KXSM_RESULT_FAILED;
    }
    // A verdict of another size would be read past its end (or misread).
    if (!output.HasSize(sizeof(KxsmContentScanVerdict))) {
        KXTRACE(kLevelError, "HTTP Content Scan: Engine returns invalid output (2)");
        output.ReportInvalid(env_.protocol_id);
        details_.value = KXSM_RESULT_FAILED;
        return KXSM_RESULT_FAILED;
    }
    // The engine's buffer may not be aligned for the record: read a copy.
    KxsmContentScanVerdict verdict;
    std::memcpy(&verdict, output.Data(), sizeof(verdict));
    return HandleVerdict(scan_data, verdict, verdict_stands);
}

int32_t CContentScan::HandleVerdict(CHttpScanData& scan_data,
                                    const KxsmContentScanVerdict& verdict, bool* verdict_stands) {
    const bool suspicious = verdict.result != 0;
    KXTRACE(kLevelInfo, "HTTP Content Scan Result: %s", Verb(suspicious));
    details_.value = suspicious ? static_cast<int32_t>(KXSM_DETAILS_BLOCKED) : 0;
    details_.score = verdict.score;
    details_.threat_type = verdict.threat_type;

    const KxsmContentBlock& block = *scan_data.ContentBlock();
    const uint32_t mode = env_.action_modes->arbitrated;
    char16_t url[kRecordUrlBufferChars];
    ConvertRecordUrl(block.url, url);
    ShortenUrl(url);
    // Both records are tried; either failing fails the handling.
    bool recorded = Notify(verdict, mode, url) == KXSM_OK;
    if (verdict.result == kResultBlock && WriteLog(block, verdict, url) != KXSM_OK) {
        recorded = false;
    }

    if (mode == kActionPass || !suspicious) return recorded ? KXSM_RESULT_PASS : KXSM_RESULT_FAILED;
    *verdict_stands = true;
    // A reset needs no page: the host breaks the transfer off whatever
    // became of the records. Any mode but change told the host to stream
    // (flag 0x40), so a page could no longer replace what it passed on.
    if (mode != kActionChange) return KXSM_RESULT_RESET;
    if (!recorded) return KXSM_RESULT_FAILED;
    return SetPage(scan_data, verdict);
}

int32_t CContentScan::Notify(const KxsmContentScanVerdict& verdict, uint32_t mode,
                             const char16_t* url) {
    const bool blocked = mode != kActionPass && verdict.result == kResultBlock;
    KXTRACE(kLevelInfo, "HTTP Content Scan Action Mode in Notification: %d", mode);
    KXTRACE(kLevelInfo, "HTTP Content Scan Result Action in Notification: %s", Verb(blocked));
    KxsmContentScanNotifyRecord record{};
    CopyTruncated(record.url, KXSM_RECORD_URL_CHARS, url);
    record.score = verdict.score;
    record.threat_type = verdict.threat_type;
    record.action_mode = mode;
    record.blocked = blocked ? 1 : 0;
    const int32_t status =
        env_.host->notifyEx(env_.protocol_id, KXSM_FEATURE_URL_FILTER, KXSM_NOTIFY_CONTENT_SCAN,
                            &record, static_cast<uint32_t>(sizeof(record)));
    if (status != 0) {
        KXTRACE(kLevelError, "Content scan notify() failed (ret=%ld)", status);
        return KXSM_E_FAIL;
    }
    return KXSM_OK;
}

int32_t CContentScan::WriteLog(const KxsmContentBlock& block, const KxsmContentScanVerdict& verdict,
                               const char16_t* url) {
    const DelimiterChanger changer;
    std::u16string escaped;
    if (changer.Escape(std::u16string(url), escaped) != KXSM_OK) {
        KXTRACE(kLevelError, "Content scan: failed to escape delimiter (%s)",
                BlockUrl(block).c_str());
    }
    const char16_t* delimiter = changer.WideDelimiter().c_str();
    char16_t text[kContentScanCapacity];
    if (!FormatRecord(text, kContentScanCapacity, u"%s%s%lu%s%lu%s",
                      {escaped.c_str(), delimiter, verdict.score, delimiter, verdict.threat_type,
                       delimiter})) {
        KXTRACE(kLevelError, "Content scan: ::_snwprintf() insufficient buffer");
        return KXSM_OK;
    }
    const int32_t status = env_.host->writelog(env_.protocol_id, KXSM_FEATURE_URL_FILTER, text, 0);
    if (status != 0) {
        KXTRACE(kLevelError, "Content scan writelog() failed (ret=%ld)", status);
        return KXSM_E_FAIL;
    }
    return KXSM_OK;
}

int32_t CContentScan::SetPage(CHttpScanData& scan_data, const KxsmContentScanVerdict& verdict) {
    std::string page;
    bool made = env_.manager->AlertPages().SinglePage(CAlertPages::Single::ContentScan, page) ==
                KXSM_OK;
    try {
        if (made) {
            const std::string url = BlockUrl(*scan_data.ContentBlock());
            const std::string score = PageNumber(verdict.score);
            const std::string threat = PageNumber(verdict.threat_type);
            made = FillPagePlaceholders(page, {{"%URL%", url}, {"%HCSScore%", score}, {"%ThreatType%", threat}});
        }
    } catch (const std::bad_alloc&) {
        made = false;
    }
    if (!made) {
        KXTRACE(kLevelError, "Content scan: No memory for creating an alternative web page");
        return KXSM_RESULT_FAILED;
    }
    if (!SetResponsePage(page.data(), static_cast<uint32_t>(page.size()), scan_data)) {
        KXTRACE(kLevelError, "HTTP Content Scan: Failed to set response page");
        return KXSM_RESULT_FAILED;
    }
    return KXSM_RESULT_BLOCKED;
}
