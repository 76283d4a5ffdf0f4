// URL filtering: rates the URL of a GET or POST request through the host's
// URL-rating engine, synchronously or as a local-cache lookup followed by a
// full rating on a thread of the context, and puts the category alert page
// in place of a blocked response.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "AltContents.h"
#include "DetectionRecords.h"
#include "HttpParseUtil.h"
#include "HttpResponseComposer.h"
#include "HttpScanContext.h"
#include "HttpScanData.h"
#include "HttpScanManager.h"
#include "KxComn_String.h"
#include "KxTrace.h"

using KxCommon::kLevelError;
using KxCommon::kLevelInfo;
using KxCommon::kLevelTrace;

namespace {

constexpr uint32_t kScanTypeFullRating = 2;
constexpr uint32_t kScanTypeLocalCache = 16;

constexpr uint32_t kResultBlock = 1;
constexpr uint32_t kResultNotCached = 2;

// Block kinds that choose a credibility page instead of the group's page.
constexpr uint32_t kBlockByCredibility = 16;
constexpr uint32_t kBlockDefault = 32;
constexpr uint32_t kBlockByGroupKey = 128;

// The engine reads at most this much of the User-Agent value.
constexpr size_t kUserAgentCopyBytes = 256;

// Credibility keys written from the level number hold at most 7 characters.
constexpr size_t kCredibilityKeyChars = 7;

constexpr std::string_view kContinueBrowseBegin = "<!--KxpxContinueBrowse-->";
constexpr std::string_view kContinueBrowseEnd = "<!--/KxpxContinueBrowse-->";

// A text field that the engine or the host may leave unterminated.
std::string Field(const char* text, size_t bytes) {
    const void* end = std::memchr(text, '\0', bytes);
    return std::string(text, end == nullptr
                                 ? bytes
                                 : static_cast<size_t>(static_cast<const char*>(end) - text));
}

// Copies at most `limit` bytes of `text` into a zero-filled field.
void CopyField(char* dest, const std::string& text, size_t limit) {
    std::memcpy(dest, text.data(), text.size() < limit ? text.size() : limit);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Each value is escaped on its own, so markup in one cannot open another.
void ReplacePlaceholder(std::string& page, std::string_view placeholder, std::string value) {
    HtmlEscape(value);
    KxCommon::String::ReplaceAll(page, std::string(placeholder), value);
}

// Every stretch from a begin marker to the next end marker goes, markers
// included; a begin marker with no end marker after it stays.
void RemoveContinueBrowseSections(std::string& page) {
    size_t from = 0;
    while ((from = page.find(kContinueBrowseBegin, from)) != std::string::npos) {
        const size_t end = page.find(kContinueBrowseEnd, from + kContinueBrowseBegin.size());
        if (end == std::string::npos) break;
        page.erase(from, end + kContinueBrowseEnd.size() - from);
    }
}

}  // namespace

int32_t CHttpScanContext::UrlFilter(CHttpScanData& scan_data, void* result_copy,
                                    KxsmUrlFilterDetails* details) {
    KxsmContentBlock& block = *scan_data.ContentBlock();
    const std::string url = Field(block.url, KXSM_URL_CHARS);
    KXTRACE(kLevelInfo, "URL Filter: %s", url.c_str());

    std::string method;
    const bool line_ok = CHttpParseUtil::ParseRequestLine(scan_data.GetRequestLine(), &method,
                                                          nullptr, nullptr);
    KxsmUrlFilterInput input{};
    CopyField(input.url, url, KXSM_URLF_INPUT_URL_BYTES - 1);
    std::string user_agent;
    if (scan_data.GetHeaderValue("User-Agent:", user_agent)) {
        CopyField(input.user_agent, user_agent, kUserAgentCopyBytes);
    }
    input.post = EqualsNoCase(method, "POST") ? 1 : 0;
    if (!line_ok) {
        KXTRACE(kLevelError, "URL Filter: Failed to parse the request line");
        return KXSM_RESULT_FAILED;
    }

    // The continue-browse answer to an authorised or refused request is
    // taken here, before the engine sees the URL; that feature is not part
    // of this module yet, so every request is rated.

    const bool local_cache = async_rating_on_ && (block.flags & KXSM_CB_URL_ONLY) == 0;
    if (local_cache) KXTRACE(kLevelInfo, "Async WTP is enabled, check local cache first.");
    const KxsmEngineRequest request = MakeDataScanRequest(
        local_cache ? kScanTypeLocalCache : kScanTypeFullRating, &input, sizeof(input));

    CProxyEngineOutput output(host_, url_filter_engine_);
    const int32_t status = output.Scan(request);
    if (status != 0) {
        KXTRACE(kLevelError, "URL Filter: Engine failed (ret=%ld)", status);
        return KXSM_RESULT_FAILED;
    }
    if (!output.HasSize(sizeof(KxsmUrlFilterVerdict))) {
        KXTRACE(kLevelError, "URL Filter: Engine returns invalid output");
        output.ReportInvalid(protocol_id_);
        return KXSM_RESULT_FAILED;
    }
    const auto& verdict = *output.As<KxsmUrlFilterVerdict>();
    // Only a local-cache lookup can miss: a full rating that answered 2
    // would start a thread that no later step waits for.
    if (!local_cache || verdict.result != kResultNotCached) {
        return HandleUrlFilterVerdict(scan_data, verdict, result_copy, details);
    }

    KXTRACE(kLevelInfo, "Async WTP, local cache no result, begin a thread to do async WTP.");
    if (rating_thread_ != nullptr) {
        // The sequences join a thread before rating again; keep at most one
        // thread per context even if a caller did not.
        KxPlatform::WaitThread(rating_thread_, KxPlatform::kInfinite);
        KxPlatform::CloseThread(rating_thread_);
        rating_thread_ = nullptr;
    }
    saved_rating_input_ = input;
    // A rating that fails leaves the slot as it is: it must then pass.
    saved_verdict_ = KxsmUrlFilterVerdict{};
    rating_thread_ = KxPlatform::StartThread(&CHttpScanContext::AsyncWTPThread, this);
    if (rating_thread_ == nullptr) {
        KXTRACE(kLevelError, "Async WTP: failed to start the rating thread");
        return KXSM_RESULT_FAILED;
    }
    return KXSM_RESULT_PASS;
}

uint32_t CHttpScanContext::AsyncWTPThread(void* context) {
    KXTRACE(kLevelTrace, "AsyncWTPThread : Start");
    static_cast<CHttpScanContext*>(context)->DoUrlFilterAsync();
    KXTRACE(kLevelTrace, "AsyncWTPThread : End");
    return 0;
}

void CHttpScanContext::DoUrlFilterAsync() {
    KXTRACE(kLevelTrace, "DoUrlFilterAsync : Start");
    {
        CProxyEngineOutput output(host_, url_filter_engine_);
        const int32_t status = output.Scan(MakeDataScanRequest(
            kScanTypeFullRating, &saved_rating_input_, sizeof(saved_rating_input_)));
        if (status != 0) {
            KXTRACE(kLevelError, "Async URL Filter: Engine failed (ret=%ld)", status);
        } else if (!output.HasSize(sizeof(KxsmUrlFilterVerdict))) {
            KXTRACE(kLevelError, "Async URL Filter: Engine returns invalid output");
            output.ReportInvalid(protocol_id_);
        } else {
            std::memcpy(&saved_verdict_, output.Data(), sizeof(saved_verdict_));
        }
    }
    KXTRACE(kLevelTrace, "DoUrlFilterAsync : End");
}

int32_t CHttpScanContext::UrlFilterPrePass(CHttpScanData& scan_data) {
    return HandleUrlFilterVerdict(scan_data, saved_verdict_, nullptr, nullptr);
}

int32_t CHttpScanContext::HandleUrlFilterVerdict(CHttpScanData& scan_data,
                                                 const KxsmUrlFilterVerdict& verdict,
                                                 void* result_copy,
                                                 KxsmUrlFilterDetails* details) {
    const std::string group_code = Field(verdict.group_code, sizeof(verdict.group_code));
    KXTRACE(kLevelInfo, "URL Filter: result=%d", verdict.result);
    KXTRACE(kLevelInfo, "URL Filter: category group code=%s", group_code.c_str());
    KXTRACE(kLevelInfo, "URL Filter: category group name=%s",
            Field(verdict.group_name, sizeof(verdict.group_name)).c_str());
    KXTRACE(kLevelInfo, "URL Filter: Real IP=%s",
            Field(verdict.real_ip, sizeof(verdict.real_ip)).c_str());
    if (verdict.category_code[0] == '\0') return KXSM_RESULT_PASS;

    const KxsmContentBlock& block = *scan_data.ContentBlock();
    char16_t url[kRecordUrlBufferChars];
    PrepareUrlFilterUrl(block, url);
    // The URL-filter feedback record takes the unshortened URL here once the
    // feedback assembly is part of the module.
    const int32_t reported = ReportUrlFilterVerdict(DetectionChannel{host_, protocol_id_}, block,
                                                    verdict, url, result_copy, details);
    if (reported != KXSM_OK) return KXSM_RESULT_FAILED;
    if (verdict.result != kResultBlock) return KXSM_RESULT_PASS;
    return SetUrlFilterPage(scan_data, verdict);
}

int32_t CHttpScanContext::SetUrlFilterPage(CHttpScanData& scan_data,
                                           const KxsmUrlFilterVerdict& verdict) {
    const std::string group_code = Field(verdict.group_code, sizeof(verdict.group_code));
    const CAlertPages& pages = manager_->AlertPages();
    std::string page;
    int32_t status = KXSM_OK;
    switch (verdict.block_kind) {
    case kBlockByCredibility: {
        char key[16];
        std::snprintf(key, sizeof(key), "%u", verdict.credibility);
        status = pages.CredibilityPage(std::string_view(key).substr(0, kCredibilityKeyChars), page);
        break;
    }
    case kBlockDefault:
        status = pages.CredibilityPage("DT", page);
        break;
    case kBlockByGroupKey:
        status = pages.CredibilityPage(group_code, page);
        break;
    default:
        status = pages.UrlAlertPage(group_code, page);
        break;
    }
    if (status != KXSM_OK) {
        KXTRACE(kLevelError, "URL Filter: No memory for creating an alternative web page");
        return KXSM_RESULT_FAILED;
    }

    try {
        const KxsmContentBlock& block = *scan_data.ContentBlock();
        ReplacePlaceholder(page, "%URL%", Field(block.url, KXSM_URL_CHARS));
        ReplacePlaceholder(page, "%Category%",
                           Field(verdict.category_name, sizeof(verdict.category_name)));
        ReplacePlaceholder(page, "%CategoryGroup%",
                           Field(verdict.group_name, sizeof(verdict.group_name)));
        ReplacePlaceholder(page, "%CredibilityLevel%",
                           Field(verdict.credibility_text, sizeof(verdict.credibility_text)));
        ReplacePlaceholder(page, "%OZKScore%", std::to_string(verdict.score));
        // Without continue browse the page offers no way past the warning.
        RemoveContinueBrowseSections(page);
    } catch (const std::bad_alloc&) {
        KXTRACE(kLevelError, "URL Filter: No memory for creating an alternative web page");
        return KXSM_RESULT_FAILED;
    }

    if (!SetResponsePage(page.data(), static_cast<uint32_t>(page.size()), scan_data)) {
        KXTRACE(kLevelError, "URL Filter: Failed to set the alert page");
        return KXSM_RESULT_FAILED;
    }
    return KXSM_RESULT_BLOCKED;
}
