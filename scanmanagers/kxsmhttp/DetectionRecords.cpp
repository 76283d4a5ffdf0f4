#include "DetectionRecords.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "KxPlatform.h"
#include "KxTrace.h"
#include "UrlString.h"

using KxCommon::kLevelError;
using KxCommon::kLevelInfo;

namespace {

constexpr uint32_t kFlagUrlOnly = KXSM_CB_URL_ONLY;
constexpr uint32_t kFlagUrlfNotify = KXSM_CB_URLF_NOTIFY;
constexpr uint32_t kFlagUrlfNotifyHost = KXSM_CB_URLF_NOTIFY_HOST;
constexpr uint32_t kFlagDetails = KXSM_CB_EVENT_SHARING;

// Log record capacities in characters, terminator included.
constexpr size_t kHostFilterCapacity = 2215;
constexpr size_t kPrivacyCapacity = 2193;
constexpr size_t kUrlFilterCapacity = 2161;
constexpr size_t kContentScanCapacity = 2167;
constexpr size_t kVirusCapacity = 2275;

constexpr size_t kHostPartChars = 256;

size_t BoundedLength(const char* text, size_t bytes) {
    const void* end = std::memchr(text, '\0', bytes);
    return end == nullptr ? bytes : static_cast<size_t>(static_cast<const char*>(end) - text);
}

size_t BoundedLength(const char16_t* text, size_t chars) {
    size_t n = 0;
    while (n < chars && text[n] != u'\0') ++n;
    return n;
}

// A UTF-16 field of an engine output that may lack its terminator.
std::u16string WideField(const char16_t* field, size_t chars) {
    return std::u16string(field, BoundedLength(field, chars));
}

// The request URL of a content block, which the host may leave unterminated.
std::string NarrowUrl(const KxsmContentBlock& block) {
    return std::string(block.url, BoundedLength(block.url, KXSM_URL_CHARS));
}

// A module heap copy for a details block; null when memory ran out.
char16_t* HeapCopy(const std::u16string& text) {
    auto* copy = new (std::nothrow) char16_t[text.size() + 1];
    if (copy != nullptr) {
        std::copy(text.begin(), text.end(), copy);
        copy[text.size()] = u'\0';
    }
    return copy;
}

void ReplaceCopy(char16_t*& slot, const std::u16string& text) {
    delete[] slot;
    slot = HeapCopy(text);
}

template <class T>
bool Notify(const DetectionChannel& channel, uint32_t proto, uint32_t feature, const T& record,
            int32_t* status) {
    *status = channel.host->notify(proto, feature, &record, static_cast<uint32_t>(sizeof(T)));
    return *status == 0;
}

void EscapeHtml(std::string& text, LeadBytePredicate is_lead, bool keep_spaces) {
    if (is_lead == nullptr) is_lead = KxPlatform::IsAnsiLeadByte;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (is_lead(static_cast<uint8_t>(c)) && i + 1 < text.size()) {
            // The trail byte may look like markup; the pair stays as it is.
            out.push_back(c);
            out.push_back(text[++i]);
            continue;
        }
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            case ' ':
                if (keep_spaces) {
                    out.push_back(c);
                } else {
                    out += "&nbsp;";
                }
                break;
            default: out.push_back(c); break;
        }
    }
    text.swap(out);
}

}  // namespace

// ---- CProxyEngineOutput -----------------------------------------------------------

CProxyEngineOutput::CProxyEngineOutput(const KxsmHostTable* host, void* engine)
    : engine_(engine), host_(host) {}

CProxyEngineOutput::~CProxyEngineOutput() {
    if (host_ != nullptr && host_->FreeEngineOutput != nullptr) {
        host_->FreeEngineOutput(engine_, &output_);
    }
}

int32_t CProxyEngineOutput::Scan(const KxsmEngineRequest& request) {
    if (host_ == nullptr || host_->EngineScan == nullptr) return KXSM_E_FAIL;
    return host_->EngineScan(engine_, &request, &output_);
}

bool CProxyEngineOutput::IsPrivacyShape() const {
    if (!HasAtLeast(sizeof(KxsmPrivacyVerdict))) return false;
    const uint64_t count = As<KxsmPrivacyVerdict>()->item_count;
    return output_.size == sizeof(KxsmPrivacyVerdict) + count * sizeof(KxsmPrivacyItem);
}

void CProxyEngineOutput::ReportInvalid(uint32_t protocol_id) const {
    if (host_ != nullptr && host_->ReportError != nullptr) {
        host_->ReportError(protocol_id, KXSM_MODULE_ID, KXSM_E_FAIL);
    }
}

KxsmEngineRequest MakeDataScanRequest(uint32_t scan_type, const void* data, uint64_t size) {
    KxsmEngineRequest request{};
    request.scan_type = scan_type;
    request.data_scan = 1;
    request.size = size;
    request.data = data;
    return request;
}

// ---- text helpers -------------------------------------------------------------------

DelimiterChanger::DelimiterChanger()
    : escape_("%"), delimiter_("|"), wide_escape_(u"%"), wide_delimiter_(u"|") {}

namespace {
template <class S>
int32_t EscapeWith(const S& escape, const S& delimiter, const S& value, S& out) {
    out.clear();
    if (value.empty()) return KXSM_E_FAIL;
    S doubled;
    doubled.reserve(value.size() + 8);
    for (auto c : value) {
        doubled.push_back(c);
        if (c == escape[0]) doubled.push_back(c);
    }
    out.reserve(doubled.size() + 8);
    for (auto c : doubled) {
        if (c == delimiter[0]) {
            out += escape;
            out.push_back(static_cast<typename S::value_type>('I'));
        } else {
            out.push_back(c);
        }
    }
    return KXSM_OK;
}
}  // namespace

int32_t DelimiterChanger::Escape(const std::u16string& value, std::u16string& out) const {
    return EscapeWith(wide_escape_, wide_delimiter_, value, out);
}

int32_t DelimiterChanger::Escape(const std::string& value, std::string& out) const {
    return EscapeWith(escape_, delimiter_, value, out);
}

void ShortenUrl(char16_t* url) {
    constexpr size_t kHead = 255;
    constexpr size_t kTail = 254;
    const size_t length = std::char_traits<char16_t>::length(url);
    if (length <= kShortUrlChars) return;
    std::memmove(url + kHead + 3, url + length - kTail, kTail * sizeof(char16_t));
    url[kHead] = url[kHead + 1] = url[kHead + 2] = u'.';
    url[kShortUrlChars] = u'\0';
}

bool ConvertRecordUrl(const char* url, char16_t (&buffer)[kRecordUrlBufferChars]) {
    buffer[0] = u'\0';
    std::u16string wide;
    if (url == nullptr ||
        !KxPlatform::ToWide(KxPlatform::kCodePageAnsi, url, BoundedLength(url, KXSM_URL_CHARS),
                            wide)) {
        return false;
    }
    CopyTruncated(buffer, kRecordUrlBufferChars, wide.c_str());
    return true;
}

void CopyTruncated(char16_t* dest, size_t chars, const char16_t* text) {
    if (chars == 0) return;
    const size_t n = BoundedLength(text, chars - 1);
    std::copy(text, text + n, dest);
    dest[n] = u'\0';
}

std::u16string WideFromField(const char* field, size_t bytes) {
    std::u16string wide;
    if (!KxPlatform::ToWide(KxPlatform::kCodePageAnsi, field, BoundedLength(field, bytes), wide)) {
        wide.clear();
    }
    return wide;
}

void HtmlEscape(std::string& text, LeadBytePredicate is_lead) {
    EscapeHtml(text, is_lead, false);
}

void HtmlEscapeAttribute(std::string& text, LeadBytePredicate is_lead) {
    EscapeHtml(text, is_lead, true);
}

bool FormatRecord(char16_t* buffer, size_t capacity, const char16_t* format,
                  std::initializer_list<RecordArg> args) {
    if (buffer == nullptr || capacity == 0) return false;
    std::fill(buffer, buffer + capacity, u'\0');
    std::u16string text;
    const RecordArg* arg = args.begin();
    for (const char16_t* p = format; *p != u'\0'; ++p) {
        if (*p != u'%') {
            text.push_back(*p);
            continue;
        }
        if (arg == args.end()) return false;
        if (p[1] == u's' && std::holds_alternative<const char16_t*>(*arg)) {
            const char16_t* s = std::get<const char16_t*>(*arg);
            if (s != nullptr) text += s;
            p += 1;
        } else if (p[1] == u'l' && p[2] == u'u' && std::holds_alternative<uint32_t>(*arg)) {
            const std::string digits = std::to_string(std::get<uint32_t>(*arg));
            text.append(digits.begin(), digits.end());
            p += 2;
        } else if (p[1] == u'd' && std::holds_alternative<int32_t>(*arg)) {
            const std::string digits = std::to_string(std::get<int32_t>(*arg));
            text.append(digits.begin(), digits.end());
            p += 1;
        } else {
            return false;
        }
        ++arg;
    }
    // As the wide printf with room kept for the terminator: an empty text
    // counts as a failure too.
    if (arg != args.end() || text.empty() || text.size() > capacity - 1) return false;
    std::copy(text.begin(), text.end(), buffer);
    return true;
}

// ---- detection details --------------------------------------------------------------

void ClearDetails(KxsmHostFilterDetails& details) {
    delete[] details.dest_ip;
    details = KxsmHostFilterDetails{};
}

void ClearDetails(KxsmUrlFilterDetails& details) {
    delete[] details.group_code;
    delete[] details.group_name;
    delete[] details.real_ip;
    details = KxsmUrlFilterDetails{};
}

void ClearDetails(KxsmPrivacyDetails& details) {
    delete[] details.item_name;
    details = KxsmPrivacyDetails{};
}

void ClearDetails(KxsmVirusDetails& details) {
    delete[] details.items;
    details = KxsmVirusDetails{};
}

void ClearDetails(KxsmContentScanDetails& details) { details = KxsmContentScanDetails{}; }

// ---- host filter ----------------------------------------------------------------------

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
        KXTRACE(kLevelError, "Host Filter: failed to escape delimiter (%s)", NarrowUrl(block).c_str());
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
    const std::string narrow = NarrowUrl(block);
    const CUrlString parts(narrow.c_str());
    const std::string& host = parts.GetHost();
    CopyTruncated(record.host, kHostPartChars + 1,
                  WideFromField(host.c_str(), host.size()).c_str());
    CopyTruncated(record.dest_ip, KXSM_RECORD_IP_CHARS, ip);
    if (details != nullptr && (block.flags & kFlagDetails) != 0) {
        ReplaceCopy(details->dest_ip, ip);
    }
    int32_t status = 0;
    if (!Notify(channel, channel.protocol_id, KXSM_FEATURE_HOST_FILTER, record, &status)) {
        KXTRACE(kLevelError, "Host Filter: notify() failed (ret=%ld)", status);
        return KXSM_E_FAIL;
    }
    return KXSM_OK;
}

// ---- URL filter ------------------------------------------------------------------------

void PrepareUrlFilterUrl(const KxsmContentBlock& block,
                         char16_t (&buffer)[kRecordUrlBufferChars]) {
    if ((block.flags & kFlagUrlfNotifyHost) == 0) {
        ConvertRecordUrl(block.url, buffer);
        return;
    }
    const std::string narrow = NarrowUrl(block);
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
    std::memcpy(record->real_ip, verdict.real_ip,
                BoundedLength(verdict.real_ip, sizeof(verdict.real_ip) - 1));
    record->block_kind = verdict.block_kind;
    record->blocked = blocked ? 1 : 0;
    const bool url_only = (block.flags & kFlagUrlOnly) != 0;
    if (!url_only) {
        record->has_requester = 1;
        record->pid = block.pid;
        record->tid = block.tid;
        record->ra_count = block.ra_count;
        record->ra_list = reinterpret_cast<uintptr_t>(block.ra_list);
    }

    const std::u16string real_ip = WideFromField(verdict.real_ip, sizeof(verdict.real_ip));
    if (details != nullptr && (block.flags & kFlagDetails) != 0) {
        details->verdict = blocked ? KXSM_DETAILS_BLOCKED : 0;
        details->category = verdict.category;
        ReplaceCopy(details->group_code, group_code);
        ReplaceCopy(details->group_name, group_name);
        details->credibility = verdict.credibility;
        details->score = verdict.score;
        ReplaceCopy(details->real_ip, real_ip);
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
    } else if ((block.flags & kFlagUrlfNotify) != 0) {
        status = channel.host->notify(8, KXSM_FEATURE_URL_FILTER, record.get(), size);
    } else if ((block.flags & kFlagUrlfNotifyHost) != 0) {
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
        KXTRACE(kLevelError, "URL Filter: failed to escape delimiter (%s)", NarrowUrl(block).c_str());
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

// ---- privacy ----------------------------------------------------------------------------

int32_t LogAndNotifyPrivacyItem(const DetectionChannel& channel, const char* narrow_url,
                                const KxsmPrivacyItem& item, const char16_t* url,
                                KxsmPrivacyDetails* details, bool copy_details) {
    const std::u16string name = WideField(item.name, KXSM_PRIVACY_NAME_CHARS);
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
        ReplaceCopy(details->item_name, name);
    }
    KxsmCommonNotifyRecord record{};
    CopyTruncated(record.url, KXSM_RECORD_URL_CHARS, url);
    CopyTruncated(record.privacy_name, KXSM_PRIVACY_NAME_CHARS, name.c_str());
    record.privacy_value = item.value;
    int32_t status = 0;
    if (!Notify(channel, channel.protocol_id, KXSM_FEATURE_PRIVACY, record, &status)) {
        KXTRACE(kLevelError, "Privacy Protection: notify() failed (ret=%ld)", status);
        return status;
    }
    return KXSM_OK;
}

// ---- content scan --------------------------------------------------------------------------

int32_t ReportContentScanVerdict(const DetectionChannel& channel, const KxsmContentBlock& block,
                                 const KxsmContentScanVerdict& verdict, uint32_t action_mode,
                                 uint32_t arbitrated_mode, KxsmContentScanDetails* details) {
    if (details != nullptr) {
        details->value = verdict.result != 0 ? static_cast<int32_t>(KXSM_DETAILS_BLOCKED) : 0;
        details->score = verdict.score;
        details->threat_type = verdict.threat_type;
    }
    char16_t url[kRecordUrlBufferChars];
    ConvertRecordUrl(block.url, url);
    ShortenUrl(url);

    const bool block_action = action_mode != 0 && verdict.result == 1;
    KXTRACE(kLevelInfo, "HTTP Content Scan Action Mode in Notification: %d",
            static_cast<int32_t>(arbitrated_mode));
    KXTRACE(kLevelInfo, "HTTP Content Scan Result Action in Notification: %s",
            block_action ? "BLOCK" : "PASS");
    KxsmContentScanNotifyRecord record{};
    CopyTruncated(record.url, KXSM_RECORD_URL_CHARS, url);
    record.score = verdict.score;
    record.threat_type = verdict.threat_type;
    record.action_mode = action_mode;
    record.blocked = block_action ? 1 : 0;
    int32_t status = channel.host->notifyEx(channel.protocol_id, KXSM_FEATURE_URL_FILTER,
                                            KXSM_NOTIFY_CONTENT_SCAN, &record,
                                            static_cast<uint32_t>(sizeof(record)));
    if (status != 0) {
        KXTRACE(kLevelError, "Content scan notify() failed (ret=%ld)", status);
        return KXSM_E_FAIL;
    }
    if (verdict.result != 1) return KXSM_OK;

    const DelimiterChanger changer;
    std::u16string escaped;
    if (changer.Escape(std::u16string(url), escaped) != KXSM_OK) {
        KXTRACE(kLevelError, "Content scan: failed to escape delimiter (%s)",
                NarrowUrl(block).c_str());
    }
    const char16_t* delimiter = changer.WideDelimiter().c_str();
    char16_t text[kContentScanCapacity];
    if (!FormatRecord(text, kContentScanCapacity, u"%s%s%lu%s%lu%s",
                      {escaped.c_str(), delimiter, verdict.score, delimiter, verdict.threat_type,
                       delimiter})) {
        KXTRACE(kLevelError, "Content scan: ::_snwprintf() insufficient buffer");
        return KXSM_OK;
    }
    status = channel.host->writelog(channel.protocol_id, KXSM_FEATURE_URL_FILTER, text, 0);
    if (status != 0) {
        KXTRACE(kLevelError, "Content scan writelog() failed (ret=%ld)", status);
        return KXSM_E_FAIL;
    }
    return KXSM_OK;
}

// ---- virus scan ------------------------------------------------------------------------------

bool ReportVirusItems(const DetectionChannel& channel, const KxsmContentBlock& block,
                      uint32_t kind, const KxsmVirusOutput& output, uint32_t file_action_mode,
                      KxsmVirusDetails* details) {
    if (output.item_count == 0) return true;
    if (output.items == nullptr) return false;

    char16_t url[kRecordUrlBufferChars];
    if (!ConvertRecordUrl(block.url, url)) {
        KXTRACE(kLevelError, "Virus Scan: Failed to convert the URL (err=%d)",
                KxPlatform::LastError());
        return false;
    }
    ShortenUrl(url);

    const bool copy = details != nullptr && (block.flags & kFlagDetails) != 0;
    if (copy) {
        delete[] details->items;
        details->items = new (std::nothrow) KxsmVirusItemCopy[output.item_count]();
        details->item_count = details->items != nullptr ? output.item_count : 0;
        if (details->items == nullptr) {
            KXTRACE(kLevelError, "Virus Scan: Not enough memory for item copies");
            return false;
        }
    }

    const DelimiterChanger changer;
    std::u16string escaped;
    if (changer.Escape(std::u16string(url), escaped) != KXSM_OK) {
        KXTRACE(kLevelError, "Virus Scan: failed to escape delimiter (%s)", NarrowUrl(block).c_str());
    }
    const char16_t* delimiter = changer.WideDelimiter().c_str();
    const bool file_actions = kind != kVirusKindFile || file_action_mode == 1;

    for (uint32_t i = 0; i < output.item_count; ++i) {
        const KxsmVirusItem& item = output.items[i];
        const std::u16string name = WideField(item.virus_name, KXSM_VIRUS_NAME_CHARS);
        const std::string file_name(item.file_name, BoundedLength(item.file_name, 260));
        const std::string archive(item.archive_name, BoundedLength(item.archive_name, 260));
        KXTRACE(kLevelInfo, "Result[%lu] 1st action=%lu, result=%lu", i, item.first_action,
                item.first_result);
        KXTRACE(kLevelInfo, "Result[%lu] 2nd action=%lu, result=%lu", i, item.second_action,
                item.second_result);
        KXTRACE(kLevelInfo, "Result[%lu] Filename=%s", i, file_name.c_str());
        KXTRACE(kLevelInfo, "Result[%lu] Archive file=%s", i, archive.c_str());
        KXTRACE(kLevelInfo, "Result[%lu] Scan=%s, Virus name=%ls, number=%lu, type=%lu", i,
                item.scan_type == 1 ? "Spyware" : "Virus", name.c_str(), item.number, item.type);

        uint32_t scan_type = item.scan_type;
        if (scan_type != 0 && scan_type != 1) {
            KXTRACE(kLevelError, "Unknown scanType: %d", static_cast<int32_t>(scan_type));
            scan_type = 0;
        }
        char16_t text[kVirusCapacity];
        if (FormatRecord(text, kVirusCapacity, u"%s%s%s%s%s%s%lu%s%lu%s%lu%s%lu",
                         {name.c_str(), delimiter, escaped.c_str(), delimiter, u"", delimiter,
                          item.first_action, delimiter, item.first_result, delimiter,
                          item.second_action, delimiter, item.second_result})) {
            const int32_t status =
                channel.host->writelogEx(channel.protocol_id, KXSM_FEATURE_VIRUS_SCAN, kind,
                                         text, scan_type);
            if (status != 0) {
                KXTRACE(kLevelError, "Virus Scan: writelog() failed (ret=%ld)", status);
                return false;
            }
        } else {
            KXTRACE(kLevelError, "Virus Scan: ::_snwprintf() insufficient buffer");
        }

        if (copy) {
            KxsmVirusItemCopy& c = details->items[i];
            c.scan_type = scan_type;
            CopyTruncated(c.virus_name, KXSM_VIRUS_NAME_CHARS, name.c_str());
            if (file_actions) {
                c.first_action = item.first_action;
                c.first_result = item.first_result;
                c.second_action = item.second_action;
                c.second_result = item.second_result;
            }
        }
        const uint32_t actions[4] = {item.first_action, item.first_result, item.second_action,
                                     item.second_result};
        int32_t status = 0;
        if (kind == kVirusKindFile) {
            KxsmFileVirusNotifyRecord record{};
            CopyTruncated(record.url, KXSM_RECORD_URL_CHARS, url);
            record.scan_type = scan_type;
            CopyTruncated(record.virus_name, KXSM_VIRUS_NAME_CHARS, name.c_str());
            if (file_actions) std::memcpy(record.actions, actions, sizeof(actions));
            std::memcpy(record.virus_words,
                        scan_type == 0 ? output.virus_words : output.spyware_words,
                        sizeof(record.virus_words));
            std::memcpy(record.info, output.info, sizeof(record.info));
            status = channel.host->notifyEx(channel.protocol_id, KXSM_FEATURE_VIRUS_SCAN,
                                            KXSM_NOTIFY_FILE_VIRUS, &record,
                                            static_cast<uint32_t>(sizeof(record)));
        } else {
            KxsmCommonNotifyRecord record{};
            CopyTruncated(record.url, KXSM_RECORD_URL_CHARS, url);
            record.scan_type = scan_type;
            CopyTruncated(record.virus_name, KXSM_VIRUS_NAME_CHARS, name.c_str());
            std::memcpy(record.actions, actions, sizeof(actions));
            Notify(channel, channel.protocol_id, KXSM_FEATURE_VIRUS_SCAN, record, &status);
        }
        if (status != 0) {
            KXTRACE(kLevelError, "notify() failed (ret=%ld)", status);
            return false;
        }
    }
    return true;
}
