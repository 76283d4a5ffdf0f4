// What every protection feature shares to report a verdict: the engine
// output holder, the delimiter escaping of log fields, URL shortening, HTML
// escaping of page values, and one record builder per feature that writes
// the detection log record, sends the notification and fills the details.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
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
    // A privacy verdict: its header and exactly as many items as it counts.
    bool IsPrivacyShape() const;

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

// Formats a log record into `buffer` of `capacity` characters (room for the
// terminator included), zero-filled first. Knows %s (UTF-16 text), %lu
// (u32) and %d (i32), taken in order from `args`. False when the text does
// not fit or the arguments do not match the format.
using RecordArg = std::variant<const char16_t*, uint32_t, int32_t>;
bool FormatRecord(char16_t* buffer, size_t capacity, const char16_t* format,
                  std::initializer_list<RecordArg> args);

// ---- detection details ----------------------------------------------------------

// Release the heap copies a details block points to and zero it; the
// sequences call them before each feature call and when the context ends.
void ClearDetails(KxsmHostFilterDetails& details);
void ClearDetails(KxsmUrlFilterDetails& details);
void ClearDetails(KxsmPrivacyDetails& details);
void ClearDetails(KxsmVirusDetails& details);
void ClearDetails(KxsmContentScanDetails& details);

// ---- record builders ---------------------------------------------------------------

// Where a builder reports: the host table and the scan context's protocol id.
struct DetectionChannel {
    const KxsmHostTable* host;
    uint32_t protocol_id;
};

// Blocking host-filter verdict: sets the details verdict to 3, writes the
// log record and, when the verdict has no error, the notification (and
// with 0x4000 the IP copy). 0, or -1 when writelog or notify failed.
int32_t ReportHostFilterBlock(const DetectionChannel& channel, const KxsmContentBlock& block,
                              const KxsmHostFilterVerdict& verdict,
                              KxsmHostFilterDetails* details);

// The UTF-16 URL of a URL-filter record: the host part of the URL when the
// content block flag 0x1000 is set, else the whole URL; not yet shortened,
// so the feedback can take it first.
void PrepareUrlFilterUrl(const KxsmContentBlock& block,
                         char16_t (&buffer)[kRecordUrlBufferChars]);

// A URL-filter verdict that carries a category code, with the URL from
// PrepareUrlFilterUrl (shortened here, in place): notification record,
// details (with 0x4000), result copy (with 0x200) and, for result 1, the
// log record. 0, or -1 when the record cannot be allocated or notify or
// writelog failed.
int32_t ReportUrlFilterVerdict(const DetectionChannel& channel, const KxsmContentBlock& block,
                               const KxsmUrlFilterVerdict& verdict,
                               char16_t (&url)[kRecordUrlBufferChars], void* result_copy,
                               KxsmUrlFilterDetails* details);

// One privacy item (LogAndNotifyPrivacyItem): the log record, and for an
// item result other than 0 the notification; a 101 item with `copy_details`
// sets the details value to 101 and copies the name. `url` is the
// shortened UTF-16 URL, `narrow_url` the request URL. 0 or the failing
// host status.
int32_t LogAndNotifyPrivacyItem(const DetectionChannel& channel, const char* narrow_url,
                                const KxsmPrivacyItem& item, const char16_t* url,
                                KxsmPrivacyDetails* details, bool copy_details);

// A rated content-scan verdict: details, notification (block flag when
// `action_mode` is not 0 and the result is 1) and, for result 1, the log
// record. `arbitrated_mode` is what the trace shows. 0, or -1 when notifyEx
// or writelog failed.
int32_t ReportContentScanVerdict(const DetectionChannel& channel, const KxsmContentBlock& block,
                                 const KxsmContentScanVerdict& verdict, uint32_t action_mode,
                                 uint32_t arbitrated_mode, KxsmContentScanDetails* details);

// The items of a virus engine output: kind 0 web mail (notify with the
// common record), 1 file download (notifyEx with the file record, whose
// action words are filled only for `file_action_mode` 1). With 0x4000 the
// details get the item count and the item copies. True on success; false
// when the URL cannot be converted or a host call failed.
constexpr uint32_t kVirusKindWebMail = 0;
constexpr uint32_t kVirusKindFile = 1;
bool ReportVirusItems(const DetectionChannel& channel, const KxsmContentBlock& block,
                      uint32_t kind, const KxsmVirusOutput& output, uint32_t file_action_mode,
                      KxsmVirusDetails* details);
