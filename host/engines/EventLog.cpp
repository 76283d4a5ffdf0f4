#include "EventLog.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "KxPlatform.h"
#include "kxsm/KxsmRecords.h"

namespace KxEngines {

const char kDetectionLog[] = "detections.jsonl";
const char kNotificationLog[] = "notifications.jsonl";
const char kErrorLog[] = "errors.jsonl";
const char kEventLog[] = "events.jsonl";
const char kFeedbackLog[] = "feedback.jsonl";

namespace {

// Texts handed over are NUL-terminated; a runaway read stops here.
constexpr size_t kMaxTextChars = size_t{1} << 20;
// Bytes of an unknown record shown in hexadecimal.
constexpr size_t kMaxHexBytes = 4096;

std::u16string_view TextOf(const char16_t* text) {
    if (text == nullptr) return {};
    size_t n = 0;
    while (n < kMaxTextChars && text[n] != 0) ++n;
    return std::u16string_view(text, n);
}

template <size_t N>
std::u16string_view FixedText(const char16_t (&field)[N]) {
    size_t n = 0;
    while (n < N && field[n] != 0) ++n;
    return std::u16string_view(field, n);
}

template <size_t N>
std::string_view FixedText(const char (&field)[N]) {
    return std::string_view(field, strnlen(field, N));
}

std::string Hex(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

JsonObject Line(const char* kind) {
    JsonObject o;
    o.Add("time_ms", NowMs()).Add("kind", std::string_view(kind));
    return o;
}

template <class T>
bool RecordAs(const void* rec, uint32_t size, T& out) {
    if (rec == nullptr || size != sizeof(T)) return false;
    std::memcpy(&out, rec, sizeof(T));
    return true;
}

void AddRecord(JsonObject& o, const void* rec, uint32_t size) {
    o.Add("size", uint64_t{size});
    KxsmCommonNotifyRecord common;
    KxsmUrlFilterNotifyRecord url;
    KxsmContentScanNotifyRecord content;
    KxsmFileVirusNotifyRecord file;
    if (RecordAs(rec, size, common)) {
        o.Add("url", FixedText(common.url))
            .Add("host", FixedText(common.host))
            .Add("dest_ip", FixedText(common.dest_ip))
            .Add("privacy_name", FixedText(common.privacy_name))
            .Add("privacy_value", uint64_t{common.privacy_value})
            .Add("virus_name", FixedText(common.virus_name))
            .Add("scan_type", uint64_t{common.scan_type});
    } else if (RecordAs(rec, size, url)) {
        o.Add("url", FixedText(url.url))
            .Add("category", uint64_t{url.category})
            .Add("group_code", FixedText(url.group_code))
            .Add("group_name", FixedText(url.group_name))
            .Add("credibility", uint64_t{url.credibility})
            .Add("score", uint64_t{url.score})
            .Add("real_ip", FixedText(url.real_ip))
            .Add("block_kind", uint64_t{url.block_kind})
            .Add("blocked", uint64_t{url.blocked});
    } else if (RecordAs(rec, size, content)) {
        o.Add("url", FixedText(content.url))
            .Add("score", uint64_t{content.score})
            .Add("threat_type", uint64_t{content.threat_type})
            .Add("action_mode", uint64_t{content.action_mode})
            .Add("blocked", uint64_t{content.blocked});
    } else if (RecordAs(rec, size, file)) {
        o.Add("url", FixedText(file.url))
            .Add("virus_name", FixedText(file.virus_name))
            .Add("scan_type", uint64_t{file.scan_type});
    } else if (rec != nullptr) {
        o.Add("data_hex", Hex(rec, std::min<size_t>(size, kMaxHexBytes)));
    }
}

}  // namespace

namespace {

// What a character needs in a JSON string: 0 nothing, 1 an escape, 2 (past
// ASCII) a look at its encoding first. Looked up, not compared four ways:
// every key and text of every log line goes through here.
constexpr std::array<uint8_t, 256> kCharClass = [] {
    std::array<uint8_t, 256> c{};
    for (size_t i = 0; i < 0x20; ++i) c[i] = 1;
    c['"'] = c['\\'] = c[0x7F] = 1;
    for (size_t i = 0x80; i < 0x100; ++i) c[i] = 2;
    return c;
}();

template <class CharT>
uint8_t ClassOf(CharT c) {
    const auto u = static_cast<std::make_unsigned_t<CharT>>(c);
    if constexpr (sizeof(CharT) == 1) {
        return kCharClass[u];
    } else {
        return u < 0x80 ? kCharClass[u] : 2;
    }
}

void AppendEscape(std::string& out, unsigned u) {
    switch (u) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: {
        static const char digits[] = "0123456789abcdef";
        const char code[] = {'\\', 'u', '0', '0', digits[u >> 4], digits[u & 15]};
        out.append(code, sizeof code);
    }
    }
}

// Quoted and escaped onto `out`; runs that need no escape go in whole. A
// character past ASCII is taken as it is (valid UTF-8), or with
// `ascii_only` ends the work: false, `out` as it was, and the caller
// converts the text first.
template <class CharT>
bool AppendQuoted(std::string& out, std::basic_string_view<CharT> text, bool ascii_only) {
    const size_t start = out.size();
    out.reserve(start + text.size() + 2);
    out += '"';
    size_t plain = 0;  // start of the run not yet appended
    auto flush = [&](size_t to) {
        if constexpr (sizeof(CharT) == 1) {
            out.append(text.data() + plain, to - plain);
        } else {
            const size_t at = out.size();
            out.resize(at + (to - plain));
            for (size_t i = plain; i < to; ++i) out[at + (i - plain)] = static_cast<char>(text[i]);
        }
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t k = ClassOf(text[i]);
        if (k == 0) continue;
        if (k == 2) {
            if (!ascii_only) continue;
            out.resize(start);
            return false;
        }
        flush(i);
        plain = i + 1;
        AppendEscape(out, static_cast<unsigned>(text[i]));
    }
    flush(text.size());
    out += '"';
    return true;
}

void AppendJsonUtf8(std::string& out, std::string_view utf8) {
    // Most texts are plain ASCII, which the conversions would give back as it is.
    if (AppendQuoted(out, utf8, true)) return;
    // Through UTF-16 and back: invalid sequences become U+FFFD.
    std::u16string wide;
    KxPlatform::ToWide(KxPlatform::kCodePageUtf8, utf8.data(), utf8.size(), wide);
    std::string narrow;
    KxPlatform::FromWide(KxPlatform::kCodePageUtf8, wide.data(), wide.size(), narrow);
    AppendQuoted(out, std::string_view(narrow), false);
}

void AppendJsonUtf16(std::string& out, std::u16string_view utf16) {
    if (AppendQuoted(out, utf16, true)) return;
    std::string narrow;
    KxPlatform::FromWide(KxPlatform::kCodePageUtf8, utf16.data(), utf16.size(), narrow);
    AppendQuoted(out, std::string_view(narrow), false);
}

void AppendNumber(std::string& out, uint64_t n) {
    char text[24];
    const auto r = std::to_chars(text, text + sizeof text, n);
    out.append(text, r.ptr);
}

void AppendNumber(std::string& out, int64_t n) {
    char text[24];
    const auto r = std::to_chars(text, text + sizeof text, n);
    out.append(text, r.ptr);
}

}  // namespace

std::string JsonString(std::string_view utf8) {
    std::string out;
    AppendJsonUtf8(out, utf8);
    return out;
}

void AppendJsonText(std::string& out, std::string_view utf8) { AppendJsonUtf8(out, utf8); }

std::string JsonString(std::u16string_view utf16) {
    std::string out;
    AppendJsonUtf16(out, utf16);
    return out;
}

void JsonObject::Key(std::string_view key) {
    if (text_.size() > 1) text_ += ',';
    AppendJsonUtf8(text_, key);
    text_ += ':';
}

JsonObject& JsonObject::Add(std::string_view key, std::string_view utf8) {
    Key(key);
    AppendJsonUtf8(text_, utf8);
    return *this;
}

JsonObject& JsonObject::Add(std::string_view key, std::u16string_view utf16) {
    Key(key);
    AppendJsonUtf16(text_, utf16);
    return *this;
}

JsonObject& JsonObject::Add(std::string_view key, uint64_t number) {
    Key(key);
    AppendNumber(text_, number);
    return *this;
}

JsonObject& JsonObject::AddSigned(std::string_view key, int64_t number) {
    Key(key);
    AppendNumber(text_, number);
    return *this;
}

// A writer loads the descriptor and writes with it while counted in
// writers_. A reopen swaps the descriptor first and closes the old one only
// once it has seen writers_ at zero afterwards: any writer still holding the
// old number was counted before the swap, and any writer counted after it
// loads the new one, so no write lands on a closed or reused number. Under
// a load that never lets the count reach zero the old descriptors stay
// open (one per reopen) until a later reopen or the destructor.
AppendFile::~AppendFile() {
    const int file = file_.exchange(-1);
    if (file >= 0) KxPlatform::CloseAppendFile(file);
    for (const int old : retired_) KxPlatform::CloseAppendFile(old);
}

bool AppendFile::Open(const std::string& path, const KxPlatform::FileAccess& access,
                      std::string& error) {
    std::lock_guard<std::mutex> lock(reopen_mu_);
    path_ = path;
    access_ = access;
    if (path_.empty()) {
        const int old = file_.exchange(-1);
        if (old >= 0) retired_.push_back(old);
        CloseRetired();
        return true;
    }
    return Swap(error);
}

bool AppendFile::Reopen(std::string& error) {
    std::lock_guard<std::mutex> lock(reopen_mu_);
    if (path_.empty()) return true;
    return Swap(error);
}

bool AppendFile::Swap(std::string& error) {
    int code = 0;
    const int fresh = KxPlatform::OpenAppendFile(path_.c_str(), &code, access_);
    if (fresh < 0) {
        error = path_ + ": cannot open for appending: " + std::strerror(code);
        return false;
    }
    const int old = file_.exchange(fresh);
    if (old >= 0) retired_.push_back(old);
    CloseRetired();
    return true;
}

void AppendFile::CloseRetired() {
    if (retired_.empty()) return;
    // A write takes microseconds; one stuck on a slow disk is not waited
    // for longer than this.
    constexpr int kTries = 200;
    for (int i = 0; i < kTries && writers_.load() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (writers_.load() != 0) return;
    for (const int old : retired_) KxPlatform::CloseAppendFile(old);
    retired_.clear();
}

bool AppendFile::Write(const char* data, size_t size) const {
    writers_.fetch_add(1);
    const int file = file_.load();
    const bool written = file >= 0 && KxPlatform::AppendToFile(file, data, size);
    writers_.fetch_sub(1);
    return written;
}

int32_t EventLog::Write(const Sink& sink, JsonObject& line) {
    if (!sink.IsOpen()) return KXSM_E_FILE_IO;
    const std::string record = line.TakeLine();
    return sink.Write(record.data(), record.size()) ? 0 : KXSM_E_FILE_IO;
}

bool EventLog::Open(const std::string& log_folder, const std::string& spool_folder,
                    std::string& error, const KxPlatform::FileAccess& access) {
    namespace fs = std::filesystem;
    for (const std::string& folder : {log_folder, spool_folder}) {
        if (!KxPlatform::PrepareOwnFolder(folder, access, error)) return false;
    }
    access_ = access;
    spool_folder_ = spool_folder;
    const fs::path log(log_folder), spool(spool_folder);
    return detections_.Open((log / kDetectionLog).string(), access_, error) &&
           notifications_.Open((log / kNotificationLog).string(), access_, error) &&
           errors_.Open((log / kErrorLog).string(), access_, error) &&
           events_.Open((spool / kEventLog).string(), access_, error) &&
           feedback_.Open((spool / kFeedbackLog).string(), access_, error);
}

bool EventLog::Reopen(std::string& error) {
    bool all = true;
    for (Sink* sink : {&detections_, &notifications_, &errors_, &events_, &feedback_}) {
        std::string why;
        if (sink->Reopen(why)) continue;
        all = false;
        error += (error.empty() ? "" : "; ") + why;
    }
    return all;
}

int32_t EventLog::Detection(uint32_t proto, uint32_t feature, const char16_t* text,
                            uint32_t extra, std::string_view words) {
    if (text == nullptr) return KXSM_E_INVALID_ARG;
    JsonObject o = Line("writelog");
    o.Add("proto", uint64_t{proto}).Add("feature", uint64_t{feature}).Add("text", TextOf(text));
    o.Add("extra", uint64_t{extra});
    if (!words.empty()) o.Add("detail", words);
    return Write(detections_, o);
}

int32_t EventLog::DetectionEx(uint32_t proto, uint32_t one, uint32_t kind, const char16_t* text,
                              uint32_t scan_type) {
    if (text == nullptr) return KXSM_E_INVALID_ARG;
    JsonObject o = Line("writelogEx");
    o.Add("proto", uint64_t{proto}).Add("feature", uint64_t{one}).Add("log_kind", uint64_t{kind});
    o.Add("text", TextOf(text)).Add("scan_type", uint64_t{scan_type});
    return Write(detections_, o);
}

int32_t EventLog::Notification(uint32_t proto, uint32_t feature, int64_t subkind,
                               const void* rec, uint32_t size) {
    if (rec == nullptr && size != 0) return KXSM_E_INVALID_ARG;
    JsonObject o = Line(subkind < 0 ? "notify" : "notifyEx");
    o.Add("proto", uint64_t{proto}).Add("feature", uint64_t{feature});
    if (subkind >= 0) o.Add("subkind", static_cast<uint64_t>(subkind));
    AddRecord(o, rec, size);
    return Write(notifications_, o);
}

void EventLog::Error(uint32_t proto, uint32_t module, int32_t status) {
    JsonObject o = Line("error");
    o.Add("proto", uint64_t{proto}).Add("module", uint64_t{module}).AddSigned("status", status);
    Write(errors_, o);
}

void EventLog::ConfigProblem(std::string_view what, std::string_view text) {
    JsonObject o = Line(std::string(what).c_str());
    o.Add("text", text);
    Write(errors_, o);
}

void EventLog::EngineError(std::string_view engine, std::string_view source,
                           std::string_view text, int32_t status) {
    JsonObject o = Line("engine_error");
    o.Add("engine", engine).Add("source", source).Add("text", text).AddSigned("status", status);
    Write(errors_, o);
}

int32_t EventLog::VirusDetection(std::string_view source, std::string_view name,
                                 uint32_t result) {
    JsonObject o = Line("virus");
    o.Add("source", source).Add("virus_name", name).Add("result", uint64_t{result});
    return Write(detections_, o);
}

int32_t EventLog::NotScanned(std::string_view url, uint64_t size, uint64_t limit) {
    JsonObject o = Line("not_scanned");
    o.Add("url", url).Add("size", size).Add("limit", limit);
    o.Add("why", "larger than the scan size limit; passed on unscanned");
    return Write(detections_, o);
}

void EventLog::FileEvent(uint32_t proto, uint32_t feature, const void* rec, uint32_t size) {
    JsonObject o = Line("PostEvent");
    o.Add("proto", uint64_t{proto}).Add("feature", uint64_t{feature}).Add("size", uint64_t{size});
    if (rec != nullptr) o.Add("data_hex", Hex(rec, std::min<size_t>(size, kMaxHexBytes)));
    Write(events_, o);
}

int32_t EventLog::Feedback(const void* blob, uint32_t size, const char* schema_id) {
    if (blob == nullptr && size != 0) return KXSM_E_INVALID_ARG;
    std::string schema;
    if (schema_id != nullptr) schema.assign(schema_id, strnlen(schema_id, 256));
    std::lock_guard<std::mutex> lock(feedback_mu_);
    const uint64_t now = NowMs();
    const std::string name = "feedback-" + std::to_string(now) + "-" +
                             std::to_string(++feedback_seq_) + ".bin";
    const std::string path = (std::filesystem::path(spool_folder_) / name).string();
    {
        std::FILE* out = KxPlatform::OpenDataFile(path.c_str(), access_);
        if (out == nullptr) return KXSM_E_FILE_IO;
        const bool written = (size == 0 || std::fwrite(blob, 1, size, out) == size);
        if ((std::fclose(out) != 0) || !written) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
            return KXSM_E_FILE_IO;
        }
    }
    JsonObject o;
    o.Add("time_ms", now).Add("kind", std::string_view("SendFeedback"));
    o.Add("file", name).Add("schema", schema).Add("size", uint64_t{size});
    return Write(feedback_, o);
}

}  // namespace KxEngines
