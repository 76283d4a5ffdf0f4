#include "UrlFilter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "AltContents.h"
#include "HttpResponseComposer.h"
#include "HttpScanData.h"
#include "HttpScanManager.h"
#include "KxAscii.h"
#include "KxComn_String.h"
#include "KxTrace.h"
#include "UrlString.h"

using KxCommon::kLevelError;
using KxCommon::kLevelInfo;
using KxCommon::kLevelTrace;
using KxCommon::String::FieldView;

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

// Log record capacity in characters, terminator included.
constexpr size_t kUrlFilterCapacity = 2161;

constexpr std::string_view kContinueBrowseBegin = "<!--KxpxContinueBrowse-->";
constexpr std::string_view kContinueBrowseEnd = "<!--/KxpxContinueBrowse-->";

// Copies at most `limit` bytes of `text` into a zero-filled field.
void CopyField(char* dest, std::string_view text, size_t limit) {
    std::memcpy(dest, text.data(), text.size() < limit ? text.size() : limit);
}

// Every stretch from a begin marker to the next end marker goes, markers
// included; a begin marker with no end marker after it stays.
// A page has a '<' every few bytes, which a plain find stops at each time;
// these skip ahead by up to a marker's length.
size_t FindMarker(const std::string& page, size_t from, std::string_view marker) {
    using Searcher = std::boyer_moore_horspool_searcher<std::string_view::const_iterator>;
    static const Searcher begin_searcher(kContinueBrowseBegin.begin(), kContinueBrowseBegin.end());
    static const Searcher end_searcher(kContinueBrowseEnd.begin(), kContinueBrowseEnd.end());
    const Searcher& searcher = marker == kContinueBrowseBegin ? begin_searcher : end_searcher;
    if (from > page.size()) return std::string::npos;
    const auto found = std::search(page.begin() + static_cast<std::ptrdiff_t>(from), page.end(), searcher);
    return found == page.end() ? std::string::npos : static_cast<size_t>(found - page.begin());
}

void RemoveContinueBrowseSections(std::string& page) {
    size_t from = 0;
    while ((from = FindMarker(page, from, kContinueBrowseBegin)) != std::string::npos) {
        const size_t end = FindMarker(page, from + kContinueBrowseBegin.size(), kContinueBrowseEnd);
        if (end == std::string::npos) break;
        page.erase(from, end + kContinueBrowseEnd.size() - from);
    }
}

// The handle is traced as a 32-bit value, as the log has always shown it.
uint32_t HandleWord(KxPlatform::ThreadHandle thread) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(thread));
}

}  // namespace

// ---- set-up and settings --------------------------------------------------------

CUrlFilter::CUrlFilter(const FeatureEnv& env, void* engine, const CHttpScanSettings& settings)
    : CHttpFeature(env, engine),
      on_(settings.url_filter_on),
      async_rating_on_(settings.async_rating_on) {}

std::unique_ptr<CUrlFilter> CUrlFilter::Create(const FeatureEnv& env,
                                               const CHttpScanSettings& settings) {
    KXTRACE(kLevelInfo, "Enabled: URL Filter");
    void* engine = nullptr;
    // The content scan shares the URL filter's engine context.
    if (settings.content_scan_on) {
        KXTRACE(kLevelInfo, "Enabled: Content Scan");
        engine = env.host->CreateEngineContextEx(env.protocol_id, KXSM_FEATURE_URL_FILTER,
                                                 KXSM_FEATURE_URL_FILTER);
    } else {
        engine = env.host->CreateEngineContext(env.protocol_id, KXSM_FEATURE_URL_FILTER);
    }
    if (engine == nullptr) KXTRACE(kLevelError, "Faild to create scan context for URL Filter");
    return Make<CUrlFilter>(env, engine, settings);
}

CUrlFilter::~CUrlFilter() {
    // The thread uses the engine context, which goes with the base.
    JoinRatingThread(JoinAt::kContextEnd);
    ClearDetails();
}

int32_t CUrlFilter::LoadAsyncWTPConfig(CHttpScanManager& manager, CHttpScanSettings& settings) {
    KxsmAsyncRatingConfig section;
    const int32_t status =
        manager.ReadSection(KXSM_SECTION_ASYNC_RATING, &section, sizeof(section));
    if (status != KXSM_OK) {
        KXTRACE(kLevelError, "CHttpScanManager::LoadAsyncWTPConfig() failed (ret=%ld)", status);
        manager.ReportError(0, status);
        settings.async_rating_on = true;
        settings.async_rating_value = 0;
        return KXSM_OK;
    }
    settings.async_rating_on = section.enabled != 0;
    settings.async_rating_value = section.value;
    return KXSM_OK;
}

// ---- stages ------------------------------------------------------------------------

void CUrlFilter::ClearDetails() { ::ClearDetails(details_); }

void CUrlFilter::AttachDetails(KxsmEventRecord& record) {
    record.detail_flags |= kDetailFlag;
    record.url_filter = &details_;
}

void CUrlFilter::RequestStart() {
    if (on_ && async_rating_on_) JoinRatingThread(JoinAt::kRequest);
}

Decision CUrlFilter::RequestHeaders(CHttpScanData& scan_data, const RequestInfo& request) {
    ClearDetails();
    if (!on_) return {};
    if (request.scheme != kUrlSchemeHttp && request.scheme != kUrlSchemeHttps &&
        request.scheme != kUrlSchemeDns) {
        return {};
    }
    // Every method is rated: a HEAD, PUT, DELETE or CONNECT reaches the
    // origin as surely as a GET does.
    // The details count whatever the entry answered.
    return Decision{Filter(scan_data, request.method, request.result_copy, &details_), true};
}

Decision CUrlFilter::ResponsePrePass(CHttpScanData& scan_data) {
    if (!on_ || !async_rating_on_ || !JoinRatingThread(JoinAt::kResponse)) return {};
    return Decision{HandleVerdict(scan_data, saved_verdict_, nullptr, nullptr)};
}

void CUrlFilter::ContextFreed() { JoinRatingThread(JoinAt::kContextEnd); }

bool CUrlFilter::JoinRatingThread(JoinAt where) {
    if (rating_thread_ == nullptr) return false;
    switch (where) {
        case JoinAt::kRequest:
            KXTRACE(kLevelInfo, "Start --- (In ScanRequestData) Wait Async thread: %x",
                    HandleWord(rating_thread_));
            break;
        case JoinAt::kResponse:
            KXTRACE(kLevelInfo, "Start --- (In ScanResponseData)Wait Async thread: %x",
                    HandleWord(rating_thread_));
            break;
        case JoinAt::kContextEnd:
            KXTRACE(kLevelInfo, "Start --- Wait Async thread: %x", HandleWord(rating_thread_));
            break;
        case JoinAt::kNewRating:
            break;
    }
    KxPlatform::WaitThread(rating_thread_, KxPlatform::kInfinite);
    switch (where) {
        case JoinAt::kRequest:
            KXTRACE(kLevelInfo, "End   --- (In ScanRequestData)Wait Async thread.");
            break;
        case JoinAt::kResponse:
            KXTRACE(kLevelInfo, "End   --- (In ScanResponseData)Wait Async thread.");
            break;
        case JoinAt::kContextEnd:
            KXTRACE(kLevelInfo, "End   --- Wait Async thread.");
            break;
        case JoinAt::kNewRating:
            break;
    }
    KxPlatform::CloseThread(rating_thread_);
    rating_thread_ = nullptr;
    return true;
}

// ---- rating ------------------------------------------------------------------------

int32_t CUrlFilter::Filter(CHttpScanData& scan_data, const std::string& method,
                           void* result_copy, KxsmUrlFilterDetails* details) {
    KxsmContentBlock& block = *scan_data.ContentBlock();
    const std::string_view url = FieldView(block.url);
    KXTRACE(kLevelInfo, "URL Filter: %s", std::string(url).c_str());

    KxsmUrlFilterInput input{};
    CopyField(input.url, url, KXSM_URLF_INPUT_URL_BYTES - 1);
    std::string user_agent;
    if (scan_data.GetHeaderValue("User-Agent:", user_agent)) {
        CopyField(input.user_agent, user_agent, kUserAgentCopyBytes);
    }
    // The word says "a POST": other methods that send a body (PUT, PATCH)
    // are not form posts, so they are rated as 0 like a GET.
    input.post = KxPlatform::AsciiEqualsNoCase(method, "POST") ? 1 : 0;

    // The continue-browse answer to an authorised or refused request is
    // taken here, before the engine sees the URL; that feature is not part
    // of this module yet, so every request is rated.

    const bool local_cache = async_rating_on_ && (block.flags & KXSM_CB_URL_ONLY) == 0;
    if (local_cache) KXTRACE(kLevelInfo, "Async WTP is enabled, check local cache first.");
    const KxsmEngineRequest engine_request = MakeDataScanRequest(
        local_cache ? kScanTypeLocalCache : kScanTypeFullRating, &input, sizeof(input));

    CProxyEngineOutput output(env_.host, engine_);
    const int32_t status = output.Scan(engine_request);
    if (status != 0) {
        KXTRACE(kLevelError, "URL Filter: Engine failed (ret=%ld)", status);
        return KXSM_RESULT_FAILED;
    }
    if (!output.HasSize(sizeof(KxsmUrlFilterVerdict))) {
        KXTRACE(kLevelError, "URL Filter: Engine returns invalid output");
        output.ReportInvalid(env_.protocol_id);
        return KXSM_RESULT_FAILED;
    }
    const auto& verdict = *output.As<KxsmUrlFilterVerdict>();
    // Only a local-cache lookup can miss: a full rating that answered 2
    // would start a thread that no later step waits for.
    if (!local_cache || verdict.result != kResultNotCached) {
        return HandleVerdict(scan_data, verdict, result_copy, details);
    }

    KXTRACE(kLevelInfo, "Async WTP, local cache no result, begin a thread to do async WTP.");
    // The sequences join a thread before rating again; keep at most one
    // thread per context even if a caller did not.
    JoinRatingThread(JoinAt::kNewRating);
    saved_rating_input_ = input;
    // A rating that fails leaves the slot as it is: it must then pass.
    saved_verdict_ = KxsmUrlFilterVerdict{};
    rating_thread_ = KxPlatform::StartThread(&CUrlFilter::AsyncWTPThread, this);
    if (rating_thread_ == nullptr) {
        KXTRACE(kLevelError, "Async WTP: failed to start the rating thread");
        return KXSM_RESULT_FAILED;
    }
    return KXSM_RESULT_PASS;
}

uint32_t CUrlFilter::AsyncWTPThread(void* context) {
    KXTRACE(kLevelTrace, "AsyncWTPThread : Start");
    static_cast<CUrlFilter*>(context)->DoUrlFilterAsync();
    KXTRACE(kLevelTrace, "AsyncWTPThread : End");
    return 0;
}

void CUrlFilter::DoUrlFilterAsync() {
    KXTRACE(kLevelTrace, "DoUrlFilterAsync : Start");
    {
        CProxyEngineOutput output(env_.host, engine_);
        const int32_t status = output.Scan(MakeDataScanRequest(
            kScanTypeFullRating, &saved_rating_input_, sizeof(saved_rating_input_)));
        if (status != 0) {
            KXTRACE(kLevelError, "Async URL Filter: Engine failed (ret=%ld)", status);
        } else if (!output.HasSize(sizeof(KxsmUrlFilterVerdict))) {
            KXTRACE(kLevelError, "Async URL Filter: Engine returns invalid output");
            output.ReportInvalid(env_.protocol_id);
        } else {
            std::memcpy(&saved_verdict_, output.Data(), sizeof(saved_verdict_));
        }
    }
    KXTRACE(kLevelTrace, "DoUrlFilterAsync : End");
}

int32_t CUrlFilter::HandleVerdict(CHttpScanData& scan_data, const KxsmUrlFilterVerdict& verdict,
                                  void* result_copy, KxsmUrlFilterDetails* details) {
    KXTRACE(kLevelInfo, "URL Filter: result=%d", verdict.result);
    KXTRACE(kLevelInfo, "URL Filter: category group code=%s",
            std::string(FieldView(verdict.group_code)).c_str());
    KXTRACE(kLevelInfo, "URL Filter: category group name=%s",
            std::string(FieldView(verdict.group_name)).c_str());
    KXTRACE(kLevelInfo, "URL Filter: Real IP=%s", std::string(FieldView(verdict.real_ip)).c_str());
    if (verdict.category_code[0] == '\0') return KXSM_RESULT_PASS;

    const KxsmContentBlock& block = *scan_data.ContentBlock();
    char16_t url[kRecordUrlBufferChars];
    PrepareUrlFilterUrl(block, url);
    // The URL-filter feedback record takes the unshortened URL here once the
    // feedback assembly is part of the module.
    const int32_t reported = ReportUrlFilterVerdict(DetectionChannel{env_.host, env_.protocol_id},
                                                    block, verdict, url, result_copy, details);
    if (reported != KXSM_OK) return KXSM_RESULT_FAILED;
    if (verdict.result != kResultBlock) return KXSM_RESULT_PASS;
    return SetPage(scan_data, verdict);
}

int32_t CUrlFilter::SetPage(CHttpScanData& scan_data, const KxsmUrlFilterVerdict& verdict) {
    const std::string_view group_code = FieldView(verdict.group_code);
    const CAlertPages& pages = env_.manager->AlertPages();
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

    // A page half filled in is not sent: a failed replacement is no memory.
    bool filled = false;
    try {
        const KxsmContentBlock& block = *scan_data.ContentBlock();
        const std::string score = std::to_string(verdict.score);
        filled = FillPagePlaceholders(page, {{"%URL%", FieldView(block.url)},
                                             {"%Category%", FieldView(verdict.category_name)},
                                             {"%CategoryGroup%", FieldView(verdict.group_name)},
                                             {"%CredibilityLevel%", FieldView(verdict.credibility_text)},
                                             {"%OZKScore%", score}});
        // Without continue browse the page offers no way past the warning.
        if (filled) RemoveContinueBrowseSections(page);
    } catch (const std::bad_alloc&) {
        filled = false;
    }
    if (!filled) {
        KXTRACE(kLevelError, "URL Filter: No memory for creating an alternative web page");
        return KXSM_RESULT_FAILED;
    }

    if (!SetResponsePage(page.data(), static_cast<uint32_t>(page.size()), scan_data)) {
        KXTRACE(kLevelError, "URL Filter: Failed to set the alert page");
        return KXSM_RESULT_FAILED;
    }
    return KXSM_RESULT_BLOCKED;
}

// ---- records ------------------------------------------------------------------------

void ClearDetails(KxsmUrlFilterDetails& details) {
    ReleaseDetailsCopy(details.group_code);
    ReleaseDetailsCopy(details.group_name);
    ReleaseDetailsCopy(details.real_ip);
    details = KxsmUrlFilterDetails{};
}

void PrepareUrlFilterUrl(const KxsmContentBlock& block,
                         char16_t (&buffer)[kRecordUrlBufferChars]) {
    if ((block.flags & KXSM_CB_URLF_NOTIFY_HOST) == 0) {
        ConvertRecordUrl(block.url, buffer);
        return;
    }
    const std::string narrow = BlockUrl(block);
    const CUrlString parts(narrow.c_str());
    ConvertRecordUrl(parts.GetHost().c_str(), buffer);
}

int32_t ReportUrlFilterVerdict(const DetectionChannel& channel, const KxsmContentBlock& block,
                               const KxsmUrlFilterVerdict& verdict,
                               char16_t (&url)[kRecordUrlBufferChars], void* result_copy,
                               KxsmUrlFilterDetails* details) {
    ShortenUrl(url);
    const bool blocked = verdict.result == 1;
    const std::u16string group_code = WideFromField(verdict.group_code, sizeof(verdict.group_code));
    const std::u16string group_name = WideFromField(verdict.group_name, sizeof(verdict.group_name));

    std::unique_ptr<KxsmUrlFilterNotifyRecord> record(new (std::nothrow)
                                                          KxsmUrlFilterNotifyRecord());
    if (!record) {
        KXTRACE(kLevelError, "URL Filter: No memory for notification!");
        return KXSM_E_FAIL;
    }
    CopyTruncated(record->url, KXSM_RECORD_URL_CHARS, url);
    record->category = verdict.category;
    CopyTruncated(record->group_code, KXSM_CATEGORY_CODE_CHARS, group_code.c_str());
    CopyTruncated(record->group_name, KXSM_CATEGORY_NAME_CHARS, group_name.c_str());
    record->credibility = verdict.credibility;
    record->score = verdict.score;
    const std::string_view real_ip = FieldView(verdict.real_ip, sizeof(verdict.real_ip) - 1);
    std::memcpy(record->real_ip, real_ip.data(), real_ip.size());
    record->block_kind = verdict.block_kind;
    record->blocked = blocked ? 1 : 0;
    const bool url_only = (block.flags & KXSM_CB_URL_ONLY) != 0;
    if (!url_only) {
        record->has_requester = 1;
        record->pid = block.pid;
        record->tid = block.tid;
        record->ra_count = block.ra_count;
        record->ra_list = reinterpret_cast<uintptr_t>(block.ra_list);
    }

    if (details != nullptr && (block.flags & KXSM_CB_EVENT_SHARING) != 0) {
        details->verdict = blocked ? KXSM_DETAILS_BLOCKED : 0;
        details->category = verdict.category;
        ReplaceDetailsCopy(details->group_code, group_code);
        ReplaceDetailsCopy(details->group_name, group_name);
        details->credibility = verdict.credibility;
        details->score = verdict.score;
        ReplaceDetailsCopy(details->real_ip,
                           WideFromField(verdict.real_ip, sizeof(verdict.real_ip)));
        details->block_kind = verdict.block_kind;
        details->blocked = blocked ? 1 : 0;
    }

    if (url_only && result_copy != nullptr) {
        KxsmUrlFilterResultCopy copy{};
        CopyTruncated(copy.url, KXSM_RECORD_URL_CHARS, url);
        copy.category = verdict.category;
        copy.credibility = verdict.credibility;
        copy.score = verdict.score;
        copy.block_kind = verdict.block_kind;
        copy.blocked = blocked ? 1 : 0;
        CopyTruncated(copy.category_name, KXSM_CATEGORY_NAME_CHARS,
                      WideFromField(verdict.category_name, sizeof(verdict.category_name)).c_str());
        CopyTruncated(copy.group_code, KXSM_CATEGORY_CODE_CHARS, group_code.c_str());
        CopyTruncated(copy.group_name, KXSM_CATEGORY_NAME_CHARS, group_name.c_str());
        CopyTruncated(copy.credibility_text, KXSM_CATEGORY_NAME_CHARS,
                      WideFromField(verdict.credibility_text, sizeof(verdict.credibility_text))
                          .c_str());
        std::memcpy(copy.real_ip, record->real_ip, sizeof(copy.real_ip));
        copy.continue_browse = verdict.continue_browse;
        std::memcpy(result_copy, &copy, sizeof(copy));
    }

    int32_t status = 0;
    const uint32_t size = static_cast<uint32_t>(sizeof(KxsmUrlFilterNotifyRecord));
    if (!url_only) {
        status = channel.host->notifyEx(channel.protocol_id, KXSM_FEATURE_URL_FILTER,
                                        KXSM_NOTIFY_URL_FILTER, record.get(), size);
    } else if ((block.flags & KXSM_CB_URLF_NOTIFY) != 0) {
        status = channel.host->notify(8, KXSM_FEATURE_URL_FILTER, record.get(), size);
    } else if ((block.flags & KXSM_CB_URLF_NOTIFY_HOST) != 0) {
        status = channel.host->notify(9, KXSM_FEATURE_URL_FILTER, record.get(), size);
    } else {
        status = channel.host->notifyEx(channel.protocol_id, KXSM_FEATURE_URL_FILTER,
                                        KXSM_NOTIFY_URL_FILTER_ONLY, record.get(), size);
    }
    record.reset();
    if (status != 0) {
        KXTRACE(kLevelError, "URL Filter: notify() failed (ret=%ld)", status);
        return KXSM_E_FAIL;
    }
    if (!blocked) return KXSM_OK;

    const DelimiterChanger changer;
    std::u16string escaped;
    if (changer.Escape(std::u16string(url), escaped) != KXSM_OK) {
        KXTRACE(kLevelError, "URL Filter: failed to escape delimiter (%s)", BlockUrl(block).c_str());
    }
    const char16_t* delimiter = changer.WideDelimiter().c_str();
    const std::u16string code_a = WideFromField(verdict.log_code_a, sizeof(verdict.log_code_a));
    const std::u16string code_b = WideFromField(verdict.log_code_b, sizeof(verdict.log_code_b));
    char16_t text[kUrlFilterCapacity];
    if (!FormatRecord(text, kUrlFilterCapacity, u"%lu%s%s%s%s%s%s",
                      {verdict.category, delimiter, escaped.c_str(), delimiter, code_a.c_str(),
                       delimiter, code_b.c_str()})) {
        KXTRACE(kLevelError, "URL Filter: ::_snwprintf() insufficient buffer");
        return KXSM_OK;
    }
    status = channel.host->writelog(channel.protocol_id, KXSM_FEATURE_URL_FILTER, text,
                                    verdict.log_value);
    if (status != 0) {
        KXTRACE(kLevelError, "URL Filter writelog() failed (ret=%ld)", status);
        return KXSM_E_FAIL;
    }
    return KXSM_OK;
}
