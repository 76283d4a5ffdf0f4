// Host filter: asks the host-rating engine whether the destination of a
// request may be contacted at all, and answers a blocked destination with
// the host alert page (or the host error page when the engine could not
// rate it).
#include <cstring>
#include <new>
#include <string>

#include "DetectionRecords.h"
#include "HttpResponseComposer.h"
#include "HttpScanContext.h"
#include "HttpScanData.h"
#include "HttpScanManager.h"
#include "KxComn_String.h"
#include "KxTrace.h"

using KxCommon::kLevelError;
using KxCommon::kLevelInfo;

namespace {

constexpr uint32_t kHostFilterScanType = 7;
constexpr uint32_t kHostFilterBlock = 1;

// The destination IP text as the engine gave it, read no further than its
// field even when the engine left it unterminated.
std::string DestinationIp(const KxsmHostFilterVerdict& verdict) {
    const void* end = std::memchr(verdict.dest_ip, '\0', sizeof(verdict.dest_ip));
    const size_t length = end == nullptr
                              ? sizeof(verdict.dest_ip)
                              : static_cast<size_t>(static_cast<const char*>(end) - verdict.dest_ip);
    return std::string(verdict.dest_ip, length);
}

// The page with its placeholders filled: "%URL%" by the escaped URL, then
// "%DestIP%" by the IP as it is. False when memory ran out.
bool FillHostPage(std::string& page, const char* url, const std::string& ip) {
    try {
        std::string escaped_url(url);
        HtmlEscape(escaped_url);
        return KxCommon::String::ReplaceAll(page, "%URL%", escaped_url.c_str()) &&
               KxCommon::String::ReplaceAll(page, "%DestIP%", ip.c_str());
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

int32_t CHttpScanContext::HostFilter(CHttpScanData& scan_data, KxsmHostFilterDetails* details) {
    if (details != nullptr) details->verdict = 0;
    const KxsmContentBlock* block = scan_data.ContentBlock();
    if (block == nullptr) return KXSM_E_FAIL;
    const char* url = block->url;
    KXTRACE(kLevelInfo, "Host Filter: url = %s", url);

    KxsmHostFilterInput input{};
    std::memcpy(input.url, url, strnlen(url, sizeof(input.url) - 1));
    input.address_family = block->address_family;
    std::memcpy(input.address, block->server_address, sizeof(input.address));

    CProxyEngineOutput output(host_, host_filter_engine_);
    const int32_t status =
        output.Scan(MakeDataScanRequest(kHostFilterScanType, &input, sizeof(input)));
    if (status != 0) {
        KXTRACE(kLevelError, "Host Filter: Engine failed (ret=%ld)", status);
        return KXSM_E_FAIL;
    }
    if (!output.HasSize(sizeof(KxsmHostFilterVerdict))) {
        KXTRACE(kLevelError, "Host Filter: Engine returns invalid output");
        output.ReportInvalid(protocol_id_);
        return KXSM_E_FAIL;
    }
    // The engine's buffer may not be aligned for the record: read a copy.
    KxsmHostFilterVerdict verdict;
    std::memcpy(&verdict, output.Data(), sizeof(verdict));
    KXTRACE(kLevelInfo, "Host Filter: result=%d", static_cast<int32_t>(verdict.result));
    if (verdict.result != kHostFilterBlock) return KXSM_RESULT_PASS;

    // Log record and notification; the details verdict is 3 from here on.
    if (ReportHostFilterBlock(DetectionChannel{host_, protocol_id_}, *block, verdict, details) !=
        KXSM_OK) {
        return KXSM_E_FAIL;
    }
    if (verdict.log_only != 0) return KXSM_RESULT_PASS;

    std::string page;
    const CAlertPages::Single which =
        verdict.error != 0 ? CAlertPages::Single::HostError : CAlertPages::Single::HostAlert;
    if (manager_->AlertPages().SinglePage(which, page) != KXSM_OK ||
        !FillHostPage(page, url, DestinationIp(verdict))) {
        KXTRACE(kLevelError, "Host Filter: No memory for creating an alternative web page");
        return KXSM_E_FAIL;
    }
    if (!SetResponsePage(page.data(), static_cast<uint32_t>(page.size()), scan_data)) {
        KXTRACE(kLevelError, "Host Filter: Failed to set the alert page");
        return KXSM_E_FAIL;
    }
    return KXSM_RESULT_BLOCKED;
}
