#include "Privacy.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "AltContents.h"
#include "FeatureHelpers.h"
#include "HttpBodyEncoding.h"
#include "HttpParseUtil.h"
#include "HttpResponseComposer.h"
#include "HttpScanData.h"
#include "HttpScanManager.h"
#include "KxAscii.h"
#include "KxComn_String.h"
#include "KxPlatform.h"
#include "KxTrace.h"

using KxCommon::kLevelError;
using KxCommon::kLevelInfo;
using KxCommon::kLevelTrace;

namespace {

constexpr uint32_t kPrivacyScanType = 3;
constexpr uint32_t kPrivacyResultPass = 0;
constexpr uint32_t kPrivacyResultBlock = 101;

// Every body is scanned: form bodies decoded, the others as their bytes.
// A type outside the list (JSON, XML, anything) carries private data as
// well as a form does.
enum class ContentClass { None, FormUrlEncoded, Multipart, Text, NotTargeted };

ContentClass ClassifyContentType(std::string_view value) {
    if (KxPlatform::AsciiStartsWithNoCase(value, "application/x-www-form-urlencoded")) {
        return ContentClass::FormUrlEncoded;
    }
    if (KxPlatform::AsciiStartsWithNoCase(value, "multipart/form-data")) return ContentClass::Multipart;
    if (KxPlatform::AsciiStartsWithNoCase(value, "text/")) return ContentClass::Text;
    return ContentClass::NotTargeted;
}

// The names and values of a query, one per line: a name leaves with the
// request as surely as a value does. A query without "=" or "&" is one
// value whose "+" separate lines. Never longer than the query.
std::string QueryValueText(std::string_view query) {
    std::string out;
    out.reserve(query.size());
    if (query.find_first_of("=&") == std::string_view::npos) {
        for (char c : query) out += c == '+' ? '\n' : c;
        return out;
    }
    size_t pos = 0;
    while (pos < query.size()) {
        const size_t next = query.find_first_of("=&", pos);
        if (next == pos) {
            ++pos;
            continue;
        }
        const size_t end = next == std::string_view::npos ? query.size() : next;
        if (!out.empty()) out += '\n';
        for (size_t i = pos; i < end; ++i) out += query[i] == '+' ? ' ' : query[i];
        pos = end + 1;
    }
    return out;
}

// Decodes the percent escapes of text[0, size) in place (text[size] is
// NUL) and answers the decoded size. A NUL byte in the text is kept, not
// taken as its end: the bytes after it leave with the request as well.
size_t DecodeEscapes(char* text, size_t size) {
    size_t read = 0;
    size_t written = 0;
    for (;;) {
        const size_t piece = strnlen(text + read, size - read);
        // Decoding never lengthens a piece, so it runs in place; it ends the
        // piece with the NUL that follows it.
        const int64_t n = KxCommon::String::PercentDecode(text + read, text + written);
        written += static_cast<size_t>(n < 0 ? 0 : n);
        read += piece;
        if (read >= size) return written;
        ++read;     // the NUL, already written after the piece
        ++written;
    }
}

// The query the request sends: that of the request line, which holds the
// whole target, where the content block's URL field may hold only its
// start; the URL's when the line has none (a host that writes the target
// there without it).
std::string RequestQuery(std::string_view target, std::string_view url, bool& found) {
    if (const size_t mark = target.find('?'); mark != std::string_view::npos) {
        found = true;
        return std::string(target.substr(mark + 1));
    }
    const size_t mark = url.find('?');
    found = mark != std::string_view::npos;
    return found ? std::string(url.substr(mark + 1)) : std::string();
}

// A request other than a POST has a body only when its header frames one.
bool FramesBody(const CHttpScanData& data) {
    std::string value;
    if (data.GetHeaderValue("Transfer-Encoding:", value)) return true;
    if (!data.GetHeaderValue("Content-Length:", value)) return false;
    uint64_t length = 0;
    return !PlainDecimal(value, &length) || length != 0;
}

// Two Content-Type lines let the origin read the body as another type
// than the one it was scanned as.
size_t ContentTypeLines(const CHttpScanData& data) {
    size_t count = 0;
    for (size_t i = 0; i < data.PayloadCount(); ++i) {
        const KxsmPayload* p = data.PayloadAt(i);
        if (p->type != KXSM_PAYLOAD_HEADER_LINE || p->data == nullptr) continue;
        const std::string_view line(static_cast<const char*>(p->data), p->size);
        if (CHttpHeaderContainer::NameMatches(line, "Content-Type:")) ++count;
    }
    return count;
}

// A decoded request body larger than this is not passed: a small bomb
// must not take the memory of the process.
constexpr uint64_t kDecodedBodyLimit = 64ull << 20;

// Log record capacity in characters, terminator included.
constexpr size_t kPrivacyCapacity = 2193;

// The page says what was kept back and where it was going: the name of
// the item the engine found (the page is UTF-8) and the request URL.
bool FillPrivacyPage(std::string& page, const std::u16string& item, const char* url) {
    try {
        std::string name;
        if (!KxPlatform::FromWide(KxPlatform::kCodePageUtf8, item.data(), item.size(), name)) {
            name.clear();
        }
        return FillPagePlaceholders(page, {{"%PrivacyItem%", name}, {"%URL%", url}});
    } catch (const std::bad_alloc&) {
        return false;
    }
}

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
    // Whatever the method, its query and its body leave with it.
    const int32_t query = GetCheck(scan_data, request.target);
    if (query != KXSM_RESULT_PASS) return Decided(query);
    if (scan_data.HasBody()) return Decided(PostCheck(scan_data));
    if (scan_data.TestFlags(KXSM_CB_BODY_NOT_EXIST)) return {};
    if (request.method != "POST" && !FramesBody(scan_data)) return {};
    KXTRACE(kLevelInfo, "Set PDP second scan");
    Decision wait_for_body;
    wait_for_body.body_required = true;
    return wait_for_body;
}

Decision CPrivacyProtection::RequestBody(CHttpScanData& scan_data, const RequestInfo&) {
    ClearDetails();
    return Decided(PostCheck(scan_data));
}

int32_t CPrivacyProtection::GetCheck(CHttpScanData& scan_data, std::string_view target) {
    const KxsmContentBlock* block = scan_data.ContentBlock();
    if (block == nullptr) return KXSM_RESULT_FAILED;
    std::string decoded;
    try {
        bool found = false;
        const std::string query =
            RequestQuery(target, KxCommon::String::FieldView(block->url), found);
        if (!found) return KXSM_RESULT_PASS;
        KXTRACE(kLevelInfo, "Privacy Protection (GET): %s", query.c_str());
        // The whole value text, however long: a URL longer than the records
        // carry is checked to its end. Decoding never lengthens it.
        decoded = QueryValueText(query);
        decoded.resize(DecodeEscapes(decoded.data(), decoded.size()));
    } catch (const std::bad_alloc&) {
        details_.value = KXSM_RESULT_FAILED;
        KXTRACE(kLevelError, "Privacy Protection (GET): Failed to allocate memory");
        env_.ReportError(KXSM_E_NO_MEMORY);
        return KXSM_RESULT_FAILED;
    }
    if (decoded.size() > UINT32_MAX) {
        details_.value = KXSM_RESULT_FAILED;
        KXTRACE(kLevelError, "Privacy Protection: Query value longer than max URL length");
        return KXSM_RESULT_FAILED;
    }
    return Scan(decoded.data(), static_cast<uint32_t>(decoded.size()), scan_data);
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
        KXTRACE(kLevelInfo, "Privacy Protection (POST): Content-Type not targeted, scanned as bytes");
        content_class = ContentClass::None;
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
    if (ContentTypeLines(scan_data) > 1) {
        details_.value = KXSM_RESULT_FAILED;
        KXTRACE(kLevelError, "Privacy Protection (POST): More than one Content-Type, not passed");
        return KXSM_RESULT_FAILED;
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

    // The origin reads the body with its content codings undone, so the
    // engine gets it so; one that cannot be undone is not passed unread.
    char* text = body.get();
    size_t length = copied;
    std::string plain;
    std::string codings;
    try {
        if (ContentCodingsOf(scan_data, codings) && NeedsDecoding(codings)) {
            const int32_t decoded =
                DecodeContentCodings(codings, {body.get(), copied}, kDecodedBodyLimit, plain);
            if (decoded != KXSM_OK) {
                details_.value = KXSM_RESULT_FAILED;
                KXTRACE(kLevelError,
                        "Privacy Protection (POST): Content-Encoding \"%s\" not decoded "
                        "(ret=%ld), not passed",
                        codings.c_str(), decoded);
                if (decoded == KXSM_E_NO_MEMORY) env_.ReportError(KXSM_E_NO_MEMORY);
                return KXSM_RESULT_FAILED;
            }
            KXTRACE(kLevelInfo, "Privacy Protection (POST): Content-Encoding \"%s\" decoded, size=%lu",
                    codings.c_str(), static_cast<uint32_t>(plain.size()));
            body.reset();
            text = plain.data();
            length = plain.size();
        }
    } catch (const std::bad_alloc&) {
        details_.value = KXSM_RESULT_FAILED;
        KXTRACE(kLevelError, "Privacy Protection (POST): Failed to allocate memory");
        env_.ReportError(KXSM_E_NO_MEMORY);
        return KXSM_RESULT_FAILED;
    }

    if (content_class != ContentClass::FormUrlEncoded) {
        return Scan(text, static_cast<uint32_t>(length), scan_data);
    }
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '+') text[i] = ' ';
    }
    // A NUL inside the body does not end it: the origin gets what follows.
    const size_t decoded = DecodeEscapes(text, length);
    return Scan(text, static_cast<uint32_t>(decoded), scan_data);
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

    std::u16string found;
    for (uint32_t i = 0; i < verdict.item_count; ++i) {
        const KxsmPrivacyItem item = item_at(i);
        if (item.result != kPrivacyResultBlock) continue;
        if (!report(item)) return KXSM_RESULT_FAILED;
        found = WideFieldText(item.name, KXSM_PRIVACY_NAME_CHARS);
        break;  // only the first blocked item is reported
    }
    std::string page;
    if (env_.manager->AlertPages().SinglePage(CAlertPages::Single::Privacy, page) != KXSM_OK ||
        !FillPrivacyPage(page, found, narrow_url) ||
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
