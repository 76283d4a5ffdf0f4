#include "DetectionRecords.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "KxComn_String.h"
#include "KxPlatform.h"

namespace {

size_t BoundedLength(const char16_t* text, size_t chars) {
    size_t n = 0;
    while (n < chars && text[n] != u'\0') ++n;
    return n;
}

// Appends `text` escaped; plain stretches go in whole.
void AppendEscapedHtml(std::string& out, std::string_view text, LeadBytePredicate is_lead, bool keep_spaces) {
    if (is_lead == nullptr) is_lead = KxPlatform::IsAnsiLeadByte;
    size_t plain = 0;  // start of the stretch not yet appended
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (is_lead(static_cast<uint8_t>(c)) && i + 1 < text.size()) {
            // The trail byte may look like markup; the pair stays as it is.
            ++i;
            continue;
        }
        const char* entity = nullptr;
        switch (c) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '"': entity = "&quot;"; break;
            case '\'': entity = "&#39;"; break;
            case ' ':
                if (!keep_spaces) entity = "&nbsp;";
                break;
            default: break;
        }
        if (entity == nullptr) continue;
        out.append(text, plain, i - plain);
        out += entity;
        plain = i + 1;
    }
    out.append(text, plain, std::string_view::npos);
}

void EscapeHtml(std::string& text, LeadBytePredicate is_lead, bool keep_spaces) {
    std::string out;
    out.reserve(text.size());
    AppendEscapedHtml(out, text, is_lead, keep_spaces);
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
        !KxPlatform::ToWide(KxPlatform::kCodePageAnsi, url,
                            KxCommon::String::FieldView(url, KXSM_URL_CHARS).size(), wide)) {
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
    if (!KxPlatform::ToWide(KxPlatform::kCodePageAnsi, field,
                            KxCommon::String::FieldView(field, bytes).size(), wide)) {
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

bool FillPagePlaceholders(std::string& page, std::initializer_list<PagePlaceholder> fills) {
    for (const PagePlaceholder& fill : fills) {
        if (fill.name.size() < 2 || fill.name.front() != '%' || fill.name.back() != '%') return false;
    }
    size_t at = page.find('%');
    if (at == std::string::npos) return true;
    std::string out;
    out.reserve(page.size() + page.size() / 4);
    size_t copied = 0;
    while (at != std::string::npos) {
        const std::string_view rest = std::string_view(page).substr(at);
        const PagePlaceholder* match = nullptr;
        for (const PagePlaceholder& fill : fills) {
            // Most percent signs on a page are markup ("100%"): the letter
            // after one rules out nearly every name without a compare.
            if (rest.size() >= fill.name.size() && rest[1] == fill.name[1] &&
                rest.compare(0, fill.name.size(), fill.name) == 0) {
                match = &fill;
                break;
            }
        }
        if (match == nullptr) {
            at = page.find('%', at + 1);
            continue;
        }
        out.append(page, copied, at - copied);
        AppendEscapedHtml(out, match->value, nullptr, false);
        copied = at + match->name.size();
        at = page.find('%', copied);
    }
    out.append(page, copied, std::string::npos);
    page.swap(out);
    return true;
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

// ---- detection details and records ------------------------------------------------

void ReplaceDetailsCopy(char16_t*& slot, const std::u16string& text) {
    delete[] slot;
    slot = new (std::nothrow) char16_t[text.size() + 1];
    if (slot != nullptr) {
        std::copy(text.begin(), text.end(), slot);
        slot[text.size()] = u'\0';
    }
}

void ReleaseDetailsCopy(char16_t*& slot) {
    delete[] slot;
    slot = nullptr;
}

std::string BlockUrl(const KxsmContentBlock& block) {
    return std::string(KxCommon::String::FieldView(block.url));
}

std::u16string WideFieldText(const char16_t* field, size_t chars) {
    return std::u16string(field, BoundedLength(field, chars));
}
