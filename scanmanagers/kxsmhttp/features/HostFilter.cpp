#include "HostFilter.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "AltContents.h"
#include "HttpResponseComposer.h"
#include "HttpScanData.h"
#include "HttpScanManager.h"
#include "KxComn_String.h"
#include "KxTrace.h"
#include "UrlString.h"

using KxCommon::kLevelError;
using KxCommon::kLevelInfo;

namespace {

constexpr uint32_t kHostFilterScanType = 7;
constexpr uint32_t kHostFilterBlock = 1;
// Log record capacity in characters, terminator included.
constexpr size_t kHostFilterCapacity = 2215;
constexpr size_t kHostPartChars = 256;

// The page with its placeholders filled: "%URL%" by the escaped URL, then
// "%DestIP%" by the IP as it is. False when memory ran out.
// The destination text is the engine's, and the engine writes the host
// name there when it has no address: it comes from the request, so it is
// escaped as the URL is.
bool FillHostPage(std::string& page, const char* url, const std::string& ip) {
    try {
        return FillPagePlaceholders(page, {{"%URL%", url}, {"%DestIP%", ip}});
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

std::unique_ptr<CHostFilter> CHostFilter::Create(const FeatureEnv& env) {
    KXTRACE(kLevelInfo, "Enabled: Host Filter");
    void* engine = env.host->CreateEngineContext(env.protocol_id, KXSM_FEATURE_HOST_FILTER);
    if (engine == nullptr) KXTRACE(kLevelError, "Faild to create scan context for Host Filter");
    return Make<CHostFilter>(env, engine);
}

CHostFilter::~CHostFilter() { ClearDetails(); }

void CHostFilter::ClearDetails() { ::ClearDetails(details_); }

void CHostFilter::AttachDetails(KxsmEventRecord& record) {
    record.detail_flags |= kDetailFlag;
    record.host_filter = &details_;
}

Decision CHostFilter::RequestHeaders(CHttpScanData& scan_data, const RequestInfo&) {
    ClearDetails();
    const int32_t result = Filter(scan_data);
    // A log-only block passes but is still reported.
    return Decision{result, details_.verdict != 0};
}

int32_t CHostFilter::Filter(CHttpScanData& scan_data) {
    details_.verdict = 0;
    const KxsmContentBlock* block = scan_data.ContentBlock();
    if (block == nullptr) return KXSM_RESULT_FAILED;
    const char* url = block->url;
    KXTRACE(kLevelInfo, "Host Filter: url = %s", url);

    KxsmHostFilterInput input{};
    // The host in its canonical spelling, as the URL filter rates it.
    const std::string_view written = KxCommon::String::FieldView(block->url);
    const std::string canonical = KxUrl::CanonicalUrl(written);
    if (canonical != written) KXTRACE(kLevelInfo, "Host Filter: rated as %s", canonical.c_str());
    const std::string_view input_url =
        KxCommon::String::FieldView(canonical.c_str(), sizeof(input.url) - 1);
    std::memcpy(input.url, input_url.data(), input_url.size());
    input.address_family = block->address_family;
    std::memcpy(input.address, block->server_address, sizeof(input.address));

    CProxyEngineOutput output(env_.host, engine_);
    const int32_t status =
        output.Scan(MakeDataScanRequest(kHostFilterScanType, &input, sizeof(input)));
    if (status != 0) {
        KXTRACE(kLevelError, "Host Filter: Engine failed (ret=%ld)", status);
        return KXSM_RESULT_FAILED;
    }
    if (!output.HasSize(sizeof(KxsmHostFilterVerdict))) {
        KXTRACE(kLevelError, "Host Filter: Engine returns invalid output");
        output.ReportInvalid(env_.protocol_id);
        return KXSM_RESULT_FAILED;
    }
    // The engine's buffer may not be aligned for the record: read a copy.
    KxsmHostFilterVerdict verdict;
    std::memcpy(&verdict, output.Data(), sizeof(verdict));
    KXTRACE(kLevelInfo, "Host Filter: result=%d", static_cast<int32_t>(verdict.result));
    if (verdict.result != kHostFilterBlock) return KXSM_RESULT_PASS;

    // Log record and notification; the details verdict is 3 from here on.
    if (ReportHostFilterBlock(DetectionChannel{env_.host, env_.protocol_id}, *block, verdict,
                              &details_) != KXSM_OK) {
        return KXSM_RESULT_FAILED;
    }
    if (verdict.log_only != 0) return KXSM_RESULT_PASS;

    std::string page;
    const CAlertPages::Single which =
        verdict.error != 0 ? CAlertPages::Single::HostError : CAlertPages::Single::HostAlert;
    if (env_.manager->AlertPages().SinglePage(which, page) != KXSM_OK ||
        !FillHostPage(page, url,
                      std::string(KxCommon::String::FieldView(verdict.dest_ip)))) {
        KXTRACE(kLevelError, "Host Filter: No memory for creating an alternative web page");
        return KXSM_RESULT_FAILED;
    }
    if (!SetResponsePage(page.data(), static_cast<uint32_t>(page.size()), scan_data)) {
        KXTRACE(kLevelError, "Host Filter: Failed to set the alert page");
        return KXSM_RESULT_FAILED;
    }
    return KXSM_RESULT_BLOCKED;
}

// ---- records ------------------------------------------------------------------

void ClearDetails(KxsmHostFilterDetails& details) {
    ReleaseDetailsCopy(details.dest_ip);
    details = KxsmHostFilterDetails{};
}

int32_t ReportHostFilterBlock(const DetectionChannel& channel, const KxsmContentBlock& block,
                              const KxsmHostFilterVerdict& verdict,
                              KxsmHostFilterDetails* details) {
    char16_t url[kRecordUrlBufferChars];
    ConvertRecordUrl(block.url, url);
    if (details != nullptr) details->verdict = KXSM_DETAILS_BLOCKED;
    ShortenUrl(url);

    char16_t ip[KXSM_RECORD_IP_CHARS];
    CopyTruncated(ip, KXSM_RECORD_IP_CHARS,
                  WideFromField(verdict.dest_ip, sizeof(verdict.dest_ip)).c_str());

    const DelimiterChanger changer;
    std::u16string escaped;
    if (changer.Escape(std::u16string(url), escaped) != KXSM_OK) {
        KXTRACE(kLevelError, "Host Filter: failed to escape delimiter (%s)", BlockUrl(block).c_str());
    }
    const char16_t* delimiter = changer.WideDelimiter().c_str();
    char16_t text[kHostFilterCapacity];
    if (FormatRecord(text, kHostFilterCapacity, u"%s%s%s%s%d",
                     {escaped.c_str(), delimiter, verdict.error != 0 ? u"-" : ip, delimiter,
                      static_cast<int32_t>(verdict.error)})) {
        const int32_t status = channel.host->writelog(channel.protocol_id,
                                                      KXSM_FEATURE_HOST_FILTER, text, 0);
        if (status != 0) {
            KXTRACE(kLevelError, "Host Filter writelog() failed (ret=%ld)", status);
            return KXSM_E_FAIL;
        }
    } else {
        KXTRACE(kLevelError, "Host Filter: ::_snwprintf() insufficient buffer");
    }

    if (verdict.error != 0) return KXSM_OK;
    KxsmCommonNotifyRecord record{};
    CopyTruncated(record.url, KXSM_RECORD_URL_CHARS, url);
    const std::string narrow = BlockUrl(block);
    const CUrlString parts(narrow.c_str());
    const std::string& host = parts.GetHost();
    CopyTruncated(record.host, kHostPartChars + 1,
                  WideFromField(host.c_str(), host.size()).c_str());
    CopyTruncated(record.dest_ip, KXSM_RECORD_IP_CHARS, ip);
    if (details != nullptr && (block.flags & KXSM_CB_EVENT_SHARING) != 0) {
        ReplaceDetailsCopy(details->dest_ip, ip);
    }
    const int32_t status = NotifyRecord(channel, KXSM_FEATURE_HOST_FILTER, record);
    if (status != 0) {
        KXTRACE(kLevelError, "Host Filter: notify() failed (ret=%ld)", status);
        return KXSM_E_FAIL;
    }
    return KXSM_OK;
}
