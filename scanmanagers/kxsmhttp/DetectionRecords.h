// What every protection feature shares to report a verdict: the engine
// output holder, the delimiter escaping of log fields, URL shortening, HTML
// escaping of page values, record formatting and the copies that details
// blocks hold. Each feature's own records are built in its own file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "kxsm/KxsmHttp.h"
#include "kxsm/KxsmRecords.h"

// ---- engine call ------------------------------------------------------------

// Owns one engine output for one feature call; the destructor hands it back
// through FreeEngineOutput, exactly once, whatever path the feature took.
class CProxyEngineOutput {
public:
    CProxyEngineOutput(const KxsmHostTable* host, void* engine);
    virtual ~CProxyEngineOutput();
    CProxyEngineOutput(const CProxyEngineOutput&) = delete;
    CProxyEngineOutput& operator=(const CProxyEngineOutput&) = delete;

    // Calls EngineScan with `request` into this holder and answers its
    // status; -1 when the host offers no engine call. Call once.
    int32_t Scan(const KxsmEngineRequest& request);

    uint64_t Size() const { return output_.size; }
    const void* Data() const { return output_.data; }
    template <class T>
    const T* As() const { return static_cast<const T*>(output_.data); }

    // Null data and size 0: the engine found nothing.
    bool IsEmpty() const { return output_.data == nullptr && output_.size == 0; }
    // Data present and exactly `size` bytes.
    bool HasSize(uint64_t size) const { return output_.data != nullptr && output_.size == size; }
    // Data present and at least `size` bytes.
    bool HasAtLeast(uint64_t size) const {
        return output_.data != nullptr && output_.size >= size;
    }
    // Tells the host the output was unusable: ReportError(module id, -1).
    // The caller traces its own message first.
    void ReportInvalid(uint32_t protocol_id) const;

private:
    KxsmEngineOutput output_{0, nullptr};
    void* engine_;
    const KxsmHostTable* host_;
};

// A zero-filled data-scan request: scan type, the word 1, size and data.
KxsmEngineRequest MakeDataScanRequest(uint32_t scan_type, const void* data, uint64_t size);

// ---- text helpers -------------------------------------------------------------

// Escapes the delimiter of log records in a field value: "%" -> "%%", then
// "|" -> "%I".
class DelimiterChanger {
public:
    DelimiterChanger();
    virtual ~DelimiterChanger() = default;
    // 0, or -1 for an empty value (the output is then empty).
    int32_t Escape(const std::u16string& value, std::u16string& out) const;
    int32_t Escape(const std::string& value, std::string& out) const;
    const std::u16string& WideDelimiter() const { return wide_delimiter_; }

private:
    std::string escape_;
    std::string delimiter_;
    std::u16string wide_escape_;
    std::u16string wide_delimiter_;
};

// Record URLs: at most 2083 characters and the terminator.
constexpr size_t kRecordUrlBufferChars = 2084;
constexpr size_t kShortUrlChars = 512;

// In place: a URL longer than 512 characters becomes its first 255, "..."
// and its last 254 characters; shorter ones stay.
void ShortenUrl(char16_t* url);

// The narrow URL in UTF-16 (ANSI code page), cut to 2083 characters; the
// buffer is empty and the answer false when it cannot be converted.
bool ConvertRecordUrl(const char* url, char16_t (&buffer)[kRecordUrlBufferChars]);

// Copies NUL-terminated `text` into `dest` of `chars` characters, cut so
// that the terminator always fits; the rest of `dest` is untouched.
void CopyTruncated(char16_t* dest, size_t chars, const char16_t* text);

// A narrow text field of an engine output in UTF-16 (ANSI code page), read
// no further than `bytes` even when it lacks its terminator.
std::u16string WideFromField(const char* field, size_t bytes);

// Decides which bytes start a double-byte character; the default is the
// system's ANSI code page.
using LeadBytePredicate = bool (*)(uint8_t byte);

// HTML escaping of a page value placed between tags: & < > " ' and the
// space (as &nbsp;). Both bytes of a double-byte character are kept.
void HtmlEscape(std::string& text, LeadBytePredicate is_lead = nullptr);
// The same for a value placed in a quoted attribute: spaces are kept.
void HtmlEscapeAttribute(std::string& text, LeadBytePredicate is_lead = nullptr);

// One placeholder of an alert page ("%URL%": a name between percent signs,
// none inside) and the text it stands for.
struct PagePlaceholder {
    std::string_view name;
    std::string_view value;
};
// Replaces every placeholder of `fills` in an alert page by its value,
// HTML-escaped on its own so that markup in one value cannot open another,
// in one pass: a value is never searched for placeholders itself. False for
// a malformed name (may throw std::bad_alloc when memory runs out).
bool FillPagePlaceholders(std::string& page, std::initializer_list<PagePlaceholder> fills);

// Formats a log record into `buffer` of `capacity` characters (room for the
// terminator included), zero-filled first. Knows %s (UTF-16 text), %lu
// (u32) and %d (i32), taken in order from `args`. False when the text does
// not fit or the arguments do not match the format.
using RecordArg = std::variant<const char16_t*, uint32_t, int32_t>;
bool FormatRecord(char16_t* buffer, size_t capacity, const char16_t* format,
                  std::initializer_list<RecordArg> args);

// ---- detection details and records ------------------------------------------------

// Where a builder reports: the host table and the scan context's protocol id.
struct DetectionChannel {
    const KxsmHostTable* host;
    uint32_t protocol_id;
};

// Replaces the module heap copy a details block points to by a copy of
// `text`; null when memory ran out. Release with ReleaseDetailsCopy.
void ReplaceDetailsCopy(char16_t*& slot, const std::u16string& text);
void ReleaseDetailsCopy(char16_t*& slot);

// The request URL of a content block, which the host may leave unterminated.
std::string BlockUrl(const KxsmContentBlock& block);

// A UTF-16 field of an engine output that may lack its terminator.
std::u16string WideFieldText(const char16_t* field, size_t chars);

// notify(proto, feature, record, its size): the host's status.
template <class T>
int32_t NotifyRecord(const DetectionChannel& channel, uint32_t feature, const T& record) {
    return channel.host->notify(channel.protocol_id, feature, &record,
                                static_cast<uint32_t>(sizeof(T)));
}
