// Privacy protection: the values of a GET query and the body of a POST go
// to the host's privacy engine; every item it finds is logged (and, when it
// must not leave, notified), and a request that would send a blocked item
// is answered with the privacy alert page.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "DetectionRecords.h"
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

constexpr uint32_t kPrivacyScanType = 3;
constexpr uint32_t kPrivacyResultPass = 0;
constexpr uint32_t kPrivacyResultBlock = 101;
// A query value text must fit a URL: at most 2083 bytes and the NUL.
constexpr size_t kQueryValueBuffer = 2084;

enum class ContentClass { None, FormUrlEncoded, Multipart, Text, NotTargeted };

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(text[i]) != lower(prefix[i])) return false;
    }
    return true;
}

ContentClass ClassifyContentType(std::string_view value) {
    if (StartsWithNoCase(value, "application/x-www-form-urlencoded")) {
        return ContentClass::FormUrlEncoded;
    }
    if (StartsWithNoCase(value, "multipart/form-data")) return ContentClass::Multipart;
    if (StartsWithNoCase(value, "text/")) return ContentClass::Text;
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

void SetValue(KxsmPrivacyDetails* details, int32_t value) {
    if (details != nullptr) details->value = value;
}

}  // namespace

int32_t CHttpScanContext::PrivacyGetCheck(CHttpScanData& scan_data, KxsmPrivacyDetails* details) {
    const KxsmContentBlock* block = scan_data.ContentBlock();
    if (block == nullptr) return KXSM_E_FAIL;
    const size_t url_length = strnlen(block->url, KXSM_URL_CHARS);
    const std::string_view url(block->url, url_length);
    const size_t mark = url.find('?');
    if (mark == std::string_view::npos) return KXSM_RESULT_PASS;
    const std::string_view query = url.substr(mark + 1);
    KXTRACE(kLevelInfo, "Privacy Protection (GET): %s", block->url + mark + 1);

    char values[KXSM_URL_CHARS];
    const size_t length = QueryValueText(query, values);
    if (length >= kQueryValueBuffer) {
        SetValue(details, KXSM_E_FAIL);
        KXTRACE(kLevelError, "Privacy Protection: Query value longer than max URL length");
        return KXSM_E_FAIL;
    }
    char decoded[kQueryValueBuffer];
    const int64_t size = KxCommon::String::PercentDecode(values, decoded);
    return PrivacyScan(decoded, static_cast<uint32_t>(size < 0 ? 0 : size), scan_data, details);
}

int32_t CHttpScanContext::PrivacyPostCheck(CHttpScanData& scan_data,
                                           KxsmPrivacyDetails* details) {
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
        SetValue(details, KXSM_E_FAIL);
        KXTRACE(kLevelError, "Privacy Protection (POST): Failed to allocate memory");
        ReportError(KXSM_E_NO_MEMORY);
        return KXSM_E_FAIL;
    }
    if (content_class == ContentClass::NotTargeted) {
        KXTRACE(kLevelInfo, "Privacy Protection (POST): Ignore non-targeted Content-Type");
        return KXSM_RESULT_PASS;
    }

    const int64_t body_size = scan_data.GetBodySize();
    if (body_size < 0) {
        // A body file whose size cannot be read cannot be copied either;
        // taken as 4 GiB - 1 it would only make a useless allocation.
        SetValue(details, KXSM_E_FAIL);
        KXTRACE(kLevelError, "Privacy Protection (POST): Failed to copy the body");
        ReportError(KXSM_E_FILE_IO);
        return KXSM_E_FAIL;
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
        SetValue(details, KXSM_E_FAIL);
        KXTRACE(kLevelError, "Privacy Protection (POST): Failed to allocate memory");
        ReportError(KXSM_E_NO_MEMORY);
        return KXSM_E_FAIL;
    }
    uint32_t copied = size;
    const int32_t status = scan_data.CopyBodyToMemory(body.get(), &copied);
    if (status != KXSM_OK) {
        SetValue(details, KXSM_E_FAIL);
        KXTRACE(kLevelError, "Privacy Protection (POST): Failed to copy the body");
        ReportError(status);
        return KXSM_E_FAIL;
    }
    body[copied] = '\0';

    if (content_class != ContentClass::FormUrlEncoded) {
        return PrivacyScan(body.get(), copied, scan_data, details);
    }
    for (uint32_t i = 0; i < copied; ++i) {
        if (body[i] == '+') body[i] = ' ';
    }
    // Decoding never lengthens the text, so it runs in place. A NUL inside
    // the body ends the text as it would end a C string.
    const int64_t decoded = KxCommon::String::PercentDecode(body.get(), body.get());
    return PrivacyScan(body.get(), static_cast<uint32_t>(decoded < 0 ? 0 : decoded), scan_data,
                       details);
}

int32_t CHttpScanContext::PrivacyScan(const void* data, uint32_t size, CHttpScanData& scan_data,
                                      KxsmPrivacyDetails* details) {
    if (size == 0) {
        KXTRACE(kLevelInfo, "Privacy Protection: Data size is zero");
        return KXSM_RESULT_PASS;
    }
    KXDUMP(kLevelTrace, data, size);
    const KxsmContentBlock* block = scan_data.ContentBlock();
    if (block == nullptr) return KXSM_E_FAIL;
    const char* narrow_url = block->url;

    KxsmEngineRequest request = MakeDataScanRequest(kPrivacyScanType, data, size);
    request.optional_size = std::strlen(narrow_url) + 1;
    request.optional = narrow_url;
    CProxyEngineOutput output(host_, privacy_engine_);
    const int32_t status = output.Scan(request);
    if (status != 0) {
        SetValue(details, KXSM_E_FAIL);
        KXTRACE(kLevelError, "Privacy Protection: Engine failed (ret=%ld)", status);
        return KXSM_E_FAIL;
    }
    if (output.IsEmpty()) {
        SetValue(details, KXSM_RESULT_PASS);
        KXTRACE(kLevelInfo, "Privacy Protection: result=PASS");
        return KXSM_RESULT_PASS;
    }
    if (!output.IsPrivacyShape()) {
        SetValue(details, KXSM_E_FAIL);
        KXTRACE(kLevelError, "Privacy Protection: Engine returns invalid output");
        output.ReportInvalid(protocol_id_);
        return KXSM_E_FAIL;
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
    const DetectionChannel channel{host_, protocol_id_};
    const bool copy_details = scan_data.TestFlags(KXSM_CB_EVENT_SHARING);
    const auto report = [&](const KxsmPrivacyItem& item) {
        const int32_t ret =
            LogAndNotifyPrivacyItem(channel, narrow_url, item, url, details, copy_details);
        if (ret != 0) {
            SetValue(details, KXSM_E_FAIL);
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
            if (!report(item)) return KXSM_E_FAIL;
        }
        SetValue(details, KXSM_RESULT_PASS);
        KXTRACE(kLevelInfo, "Privacy Protection: result=FOUND & PASS");
        return KXSM_RESULT_PASS;
    }
    if (verdict.result != kPrivacyResultBlock) {
        SetValue(details, KXSM_E_FAIL);
        KXTRACE(kLevelError, "Unknown dwResult: %lu", verdict.result);
        return KXSM_E_FAIL;
    }

    for (uint32_t i = 0; i < verdict.item_count; ++i) {
        const KxsmPrivacyItem item = item_at(i);
        if (item.result != kPrivacyResultBlock) continue;
        if (!report(item)) return KXSM_E_FAIL;
        break;  // only the first blocked item is reported
    }
    std::string page;
    if (manager_->AlertPages().SinglePage(CAlertPages::Single::Privacy, page) != KXSM_OK ||
        !SetResponsePage(page.data(), static_cast<uint32_t>(page.size()), scan_data)) {
        SetValue(details, KXSM_E_FAIL);
        KXTRACE(kLevelError, "Privacy Protection: Failed to set alert page");
        return KXSM_E_FAIL;
    }
    SetValue(details, KXSM_RESULT_BLOCKED);
    return KXSM_RESULT_BLOCKED;
}
