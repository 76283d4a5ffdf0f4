#include "Privacy.h"

#include <cstring>
#include <memory>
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

using KxCommon::kLevelError;
using KxCommon::kLevelInfo;
using KxCommon::kLevelTrace;

namespace {

constexpr uint32_t kPrivacyScanType = 3;
constexpr uint32_t kPrivacyResultPass = 0;
constexpr uint32_t kPrivacyResultBlock = 101;
// A query value text must fit a URL: at most 2083 bytes and the NUL.
constexpr size_t kQueryValueBuffer = 2084;

enum class ContentClass { None, FormUrlEncoded, Multipart, Text, NotTargeted };

ContentClass ClassifyContentType(std::string_view value) {
    if (KxPlatform::AsciiStartsWithNoCase(value, "application/x-www-form-urlencoded")) {
        return ContentClass::FormUrlEncoded;
    }
    if (KxPlatform::AsciiStartsWithNoCase(value, "multipart/form-data")) return ContentClass::Multipart;
    if (KxPlatform::AsciiStartsWithNoCase(value, "text/")) return ContentClass::Text;
    return ContentClass::NotTargeted;
}

// The values of a query, one per line, into `out` (at least the query's
// size and the NUL: the value text is never longer than the query). A
// query without "=" or "&" is one value whose "+" separate lines. Answers
// the length.
size_t QueryValueText(std::string_view query, char* out) {
    size_t length = 0;
    if (query.find_first_of("=&") == std::string_view::npos) {
        for (char c : query) out[length++] = c == '+' ? '\n' : c;
        out[length] = '\0';
        return length;
    }
    size_t pos = 0;
    while (pos < query.size()) {
        const size_t next = query.find_first_of("=&", pos);
        if (next == pos) {
            ++pos;
            continue;
        }
        if (next != std::string_view::npos && query[next] == '=') {
            pos = next + 1;  // a name
            continue;
        }
        const size_t end = next == std::string_view::npos ? query.size() : next;
        if (length != 0) out[length++] = '\n';
        for (size_t i = pos; i < end; ++i) out[length++] = query[i] == '+' ? ' ' : query[i];
        pos = end + 1;
    }
    out[length] = '\0';
    return length;
}

// Log record capacity in characters, terminator included.
constexpr size_t kPrivacyCapacity = 2193;

// The details count when the check decided.
Decision Decided(int32_t result) { return Decision{result, result != KXSM_RESULT_PASS}; }

}  // namespace

std::unique_ptr<CPrivacyProtection> CPrivacyProtection::Create(const FeatureEnv& env) {
    KXTRACE(kLevelInfo, "Enabled: Privacy Protection");
    void* engine = env.host->CreateEngineContext(env.protocol_id, KXSM_FEATURE_PRIVACY);
    if (engine == nullptr) {
        KXTRACE(kLevelError, "Faild to create scan context for Privacy Protection");
    }
    return Make<CPrivacyProtection>(env, engine);
}

CPrivacyProtection::~CPrivacyProtection() { ClearDetails(); }

void CPrivacyProtection::ClearDetails() { ::ClearDetails(details_); }

void CPrivacyProtection::AttachDetails(KxsmEventRecord& record) {
    record.detail_flags |= kDetailFlag;
    record.privacy = &details_;
}

Decision CPrivacyProtection::RequestHeaders(CHttpScanData& scan_data, const RequestInfo& request) {
    ClearDetails();
    if (request.method == "GET" && request.has_query) return Decided(GetCheck(scan_data));
    if (request.method != "POST") return {};
    if (scan_data.HasBody()) return Decided(PostCheck(scan_data));
    if (scan_data.TestFlags(KXSM_CB_BODY_NOT_EXIST)) return {};
    KXTRACE(kLevelInfo, "Set PDP second scan");
    Decision wait_for_body;
    wait_for_body.body_required = true;
    return wait_for_body;
}

Decision CPrivacyProtection::RequestBody(CHttpScanData& scan_data, const RequestInfo& request) {
    if (request.method != "POST") return {};
    ClearDetails();
    return Decided(PostCheck(scan_data));
}

int32_t CPrivacyProtection::GetCheck(CHttpScanData& scan_data) {
    const KxsmContentBlock* block = scan_data.ContentBlock();
    if (block == nullptr) return KXSM_RESULT_FAILED;
    const std::string_view url = KxCommon::String::FieldView(block->url);
    const size_t mark = url.find('?');
    if (mark == std::string_view::npos) return KXSM_RESULT_PASS;
    const std::string_view query = url.substr(mark + 1);
    KXTRACE(kLevelInfo, "Privacy Protection (GET): %s", block->url + mark + 1);

    char values[KXSM_URL_CHARS];
    const size_t length = QueryValueText(query, values);
    if (length >= kQueryValueBuffer) {
        details_.value = KXSM_RESULT_FAILED;
        KXTRACE(kLevelError, "Privacy Protection: Query value longer than max URL length");
        return KXSM_RESULT_FAILED;
    }
    char decoded[kQueryValueBuffer];
    const int64_t size = KxCommon::String::PercentDecode(values, decoded);
    return Scan(decoded, static_cast<uint32_t>(size < 0 ? 0 : size), scan_data);
}

int32_t CPrivacyProtection::PostCheck(CHttpScanData& scan_data) {
    std::string type;
    ContentClass content_class = ContentClass::None;
    try {
        if (scan_data.GetHeaderValue("Content-Type:", type)) {
            KXTRACE(kLevelInfo, "Content-Type: %s", type.c_str());
            content_class = ClassifyContentType(type);
        } else {
            KXTRACE(kLevelInfo, "Content-Type not specified");
        }
    } catch (const std::bad_alloc&) {
        details_.value = KXSM_RESULT_FAILED;
        KXTRACE(kLevelError, "Privacy Protection (POST): Failed to allocate memory");
        env_.ReportError(KXSM_E_NO_MEMORY);
        return KXSM_RESULT_FAILED;
    }
    if (content_class == ContentClass::NotTargeted) {
        KXTRACE(kLevelInfo, "Privacy Protection (POST): Ignore non-targeted Content-Type");
        return KXSM_RESULT_PASS;
    }

    const int64_t body_size = scan_data.GetBodySize();
    if (body_size < 0) {
        // A body file whose size cannot be read cannot be copied either;
        // taken as 4 GiB - 1 it would only make a useless allocation.
        details_.value = KXSM_RESULT_FAILED;
        KXTRACE(kLevelError, "Privacy Protection (POST): Failed to copy the body");
        env_.ReportError(KXSM_E_FILE_IO);
        return KXSM_RESULT_FAILED;
    }
    const uint32_t size = static_cast<uint32_t>(body_size);
    KXTRACE(kLevelInfo, "Privacy Protection (POST): size=%lu", size);
    if (size == 0) {
        KXTRACE(kLevelInfo, "Privacy Protection (POST): No message-body");
        return KXSM_RESULT_PASS;
    }
    // size + 1 in the width of the allocation: a body of 4 GiB - 1 must not
    // wrap it to an empty buffer.
    std::unique_ptr<char[]> body(new (std::nothrow) char[static_cast<size_t>(size) + 1]);
    if (!body) {
        details_.value = KXSM_RESULT_FAILED;
        KXTRACE(kLevelError, "Privacy Protection (POST): Failed to allocate memory");
        env_.ReportError(KXSM_E_NO_MEMORY);
        return KXSM_RESULT_FAILED;
    }
    uint32_t copied = size;
    const int32_t status = scan_data.CopyBodyToMemory(body.get(), &copied);
    if (status != KXSM_OK) {
        details_.value = KXSM_RESULT_FAILED;
        KXTRACE(kLevelError, "Privacy Protection (POST): Failed to copy the body");
        env_.ReportError(status);
        return KXSM_RESULT_FAILED;
    }
    body[copied] = '\0';

    if (content_class != ContentClass::FormUrlEncoded) {
        return Scan(body.get(), copied, scan_data);
    }
    for (uint32_t i = 0; i < copied; ++i) {
        if (body[i] == '+') body[i] = ' ';
    }
    // Decoding never lengthens the text, so it runs in place. A NUL inside
    // the body ends the text as it would end a C string.
    const int64_t decoded = KxCommon::String::PercentDecode(body.get(), body.get());
    return Scan(body.get(), static_cast<uint32_t>(decoded < 0 ? 0 : decoded), scan_data);
}

int32_t CPrivacyProtection::Scan(const void* data, uint32_t size, CHttpScanData& scan_data) {
    if (size == 0) {
        KXTRACE(kLevelInfo, "Privacy Protection: Data size is zero");
        return KXSM_RESULT_PASS;
    }
    KXDUMP(kLevelTrace, data, size);
    const KxsmContentBlock* block = scan_data.ContentBlock();
    if (block == nullptr) return KXSM_RESULT_FAILED;
    const char* narrow_url = block->url;

    KxsmEngineRequest request = MakeDataScanRequest(kPrivacyScanType, data, size);
    request.optional_size = std::strlen(narrow_url) + 1;
    request.optional = narrow_url;
    CProxyEngineOutput output(env_.host, engine_);
    const int32_t status = output.Scan(request);
    if (status != 0) {
        details_.value = KXSM_RESULT_FAILED;
        KXTRACE(kLevelError, "Privacy Protection: Engine failed (ret=%ld)", status);
        return KXSM_RESULT_FAILED;
    }
    if (output.IsEmpty()) {
        details_.value = KXSM_RESULT_PASS;
        KXTRACE(kLevelInfo, "Privacy Protection: result=PASS");
        return KXSM_RESULT_PASS;
    }
    if (!IsPrivacyShape(output)) {
        details_.value = KXSM_RESULT_FAILED;
        KXTRACE(kLevelError, "Privacy Protection: Engine returns invalid output");
        output.ReportInvalid(env_.protocol_id);
        return KXSM_RESULT_FAILED;
    }
    KXTRACE(kLevelInfo, "Privacy Protection: result=FOUND");

    char16_t url[kRecordUrlBufferChars];
    ConvertRecordUrl(narrow_url, url);
    ShortenUrl(url);

    // The engine's buffer may not be aligned for the records: read copies.
    const auto* bytes = static_cast<const uint8_t*>(output.Data());
    KxsmPrivacyVerdict verdict;
    std::memcpy(&verdict, bytes, sizeof(verdict));
    const auto item_at = [bytes](uint32_t index) {
        KxsmPrivacyItem item;
        std::memcpy(&item, bytes + sizeof(KxsmPrivacyVerdict) + index * sizeof(KxsmPrivacyItem),
                    sizeof(item));
        return item;
    };
    const DetectionChannel channel{env_.host, env_.protocol_id};
    const bool copy_details = scan_data.TestFlags(KXSM_CB_EVENT_SHARING);
    const auto report = [&](const KxsmPrivacyItem& item) {
        const int32_t ret =
            LogAndNotifyPrivacyItem(channel, narrow_url, item, url, &details_, copy_details);
        if (ret != 0) {
            details_.value = KXSM_RESULT_FAILED;
            KXTRACE(kLevelError, "Privacy Protection: LogAndNotifyPrivacyItem() failed (ret=%ld)",
                    ret);
        }
        return ret == 0;
    };

    if (verdict.result == kPrivacyResultPass) {
        for (uint32_t i = 0; i < verdict.item_count; ++i) {
            const KxsmPrivacyItem item = item_at(i);
            if (item.result != kPrivacyResultPass) {
                KXTRACE(kLevelError, "Unknown dwItemResult: %lu", item.result);
                continue;
            }
            if (!report(item)) return KXSM_RESULT_FAILED;
        }
        details_.value = KXSM_RESULT_PASS;
        KXTRACE(kLevelInfo, "Privacy Protection: result=FOUND & PASS");
        return KXSM_RESULT_PASS;
    }
    if (verdict.result != kPrivacyResultBlock) {
        details_.value = KXSM_RESULT_FAILED;
        KXTRACE(kLevelError, "Unknown dwResult: %lu", verdict.result);
        return KXSM_RESULT_FAILED;
    }

    for (uint32_t i = 0; i < verdict.item_count; ++i) {
        const KxsmPrivacyItem item = item_at(i);
        if (item.result != kPrivacyResultBlock) continue;
        if (!report(item)) return KXSM_RESULT_FAILED;
        break;  // only the first blocked item is reported
    }
    std::string page;
    if (env_.manager->AlertPages().SinglePage(CAlertPages::Single::Privacy, page) != KXSM_OK ||
        !SetResponsePage(page.data(), static_cast<uint32_t>(page.size()), scan_data)) {
        details_.value = KXSM_RESULT_FAILED;
        KXTRACE(kLevelError, "Privacy Protection: Failed to set alert page");
        return KXSM_RESULT_FAILED;
    }
    details_.value = KXSM_RESULT_BLOCKED;
    return KXSM_RESULT_BLOCKED;
}

// ---- records ------------------------------------------------------------------------

void ClearDetails(KxsmPrivacyDetails& details) {
    ReleaseDetailsCopy(details.item_name);
    details = KxsmPrivacyDetails{};
}

bool IsPrivacyShape(const CProxyEngineOutput& output) {
    if (!output.HasAtLeast(sizeof(KxsmPrivacyVerdict))) return false;
    KxsmPrivacyVerdict verdict;
    std::memcpy(&verdict, output.Data(), sizeof(verdict));
    return output.Size() ==
           sizeof(KxsmPrivacyVerdict) + uint64_t{verdict.item_count} * sizeof(KxsmPrivacyItem);
}

int32_t LogAndNotifyPrivacyItem(const DetectionChannel& channel, const char* narrow_url,
                                const KxsmPrivacyItem& item, const char16_t* url,
                                KxsmPrivacyDetails* details, bool copy_details) {
    const std::u16string name = WideFieldText(item.name, KXSM_PRIVACY_NAME_CHARS);
    const DelimiterChanger changer;
    std::u16string escaped;
    if (changer.Escape(std::u16string(url), escaped) != KXSM_OK) {
        KXTRACE(kLevelError, "Privacy Protection: failed to escape delimiter (%s)", narrow_url);
    }
    const char16_t* delimiter = changer.WideDelimiter().c_str();
    char16_t text[kPrivacyCapacity];
    if (FormatRecord(text, kPrivacyCapacity, u"%s%s%lu%s%s%s%s",
                     {name.c_str(), delimiter, item.result, delimiter, escaped.c_str(), delimiter,
                      u""})) {
        const int32_t status =
            channel.host->writelog(channel.protocol_id, KXSM_FEATURE_PRIVACY, text, 0);
        if (status != 0) {
            KXTRACE(kLevelError, "Privacy Protection: writelog() failed (ret=%ld)", status);
            return status;
        }
    } else {
        KXTRACE(kLevelError, "Privacy Protection: ::_snwprintf() insufficient buffer");
    }

    if (item.result == 0) {
        KXTRACE(kLevelInfo, "Privacy Protection: result=FOUND & PASS");
        return KXSM_OK;
    }
    if (item.result == 101 && copy_details && details != nullptr) {
        details->value = 101;
        ReplaceDetailsCopy(details->item_name, name);
    }
    KxsmCommonNotifyRecord record{};
    CopyTruncated(record.url, KXSM_RECORD_URL_CHARS, url);
    CopyTruncated(record.privacy_name, KXSM_PRIVACY_NAME_CHARS, name.c_str());
    record.privacy_value = item.value;
    const int32_t status = NotifyRecord(channel, KXSM_FEATURE_PRIVACY, record);
    if (status != 0) {
        KXTRACE(kLevelError, "Privacy Protection: notify() failed (ret=%ld)", status);
        return status;
    }
    return KXSM_OK;
}
