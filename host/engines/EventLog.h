// The host's records as JSON lines: detections (writelog, writelogEx) and
// notifications (notify, notifyEx) and reported errors in the log folder;
// file events (PostEvent) and feedback blobs (SendFeedback) in the spool
// folder. Each line is one JSON object; thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "KxPlatform.h"

namespace KxEngines {

// JSON string text (quotes included); invalid UTF-8 becomes U+FFFD.
std::string JsonString(std::string_view utf8);
std::string JsonString(std::u16string_view utf16);
// The same text appended to `out`, without a string of its own.
void AppendJsonText(std::string& out, std::string_view utf8);

// Builds one JSON object.
class JsonObject {
public:
    // Room for a whole record line at once, not grown step by step.
    JsonObject() {
        text_.reserve(512);
        text_ += '{';
    }
    JsonObject& Add(std::string_view key, std::string_view utf8);
    JsonObject& Add(std::string_view key, std::u16string_view utf16);
    JsonObject& Add(std::string_view key, uint64_t number);
    JsonObject& AddSigned(std::string_view key, int64_t number);
    // The object closed and ended with a newline, taken out of the builder.
    std::string TakeLine() {
        text_ += "}\n";
        return std::move(text_);
    }

private:
    void Key(std::string_view key);
    std::string text_;
};

// A file many threads append lines to without a lock, which can be opened
// again at its path (a log rotated by renaming it) while they write.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens `path` for appending with the mode and group of `access`; an
    // empty path writes nothing.
    bool Open(const std::string& path, const KxPlatform::FileAccess& access, std::string& error);
    // Opens the same path again (creating it when it was moved away) and
    // writes there from now on; when it cannot, the old file stays in use.
    bool Reopen(std::string& error);
    bool IsOpen() const { return file_.load() >= 0; }
    // One append; false when not open or not written.
    bool Write(const char* data, size_t size) const;

private:
    bool Swap(std::string& error);
    void CloseRetired();

    std::atomic<int> file_{-1};
    mutable std::atomic<uint32_t> writers_{0};  // inside Write now
    std::mutex reopen_mu_;
    std::string path_;                  // under reopen_mu_
    KxPlatform::FileAccess access_;     // under reopen_mu_
    std::vector<int> retired_;          // under reopen_mu_
};

// File names in the folders.
extern const char kDetectionLog[];     // "detections.jsonl"
extern const char kNotificationLog[];  // "notifications.jsonl"
extern const char kErrorLog[];         // "errors.jsonl"
extern const char kEventLog[];         // "events.jsonl" (spool)
extern const char kFeedbackLog[];      // "feedback.jsonl" (spool)

class EventLog {
public:
    // Creates the folders and opens the files for appending; the files get
    // the mode and group of `access`.
    bool Open(const std::string& log_folder, const std::string& spool_folder, std::string& error,
              const KxPlatform::FileAccess& access = {});

    // `words`: the record in words ("detail"); empty for none.
    int32_t Detection(uint32_t proto, uint32_t feature, const char16_t* text, uint32_t extra,
                      std::string_view words = {});
    int32_t DetectionEx(uint32_t proto, uint32_t one, uint32_t kind, const char16_t* text,
                        uint32_t scan_type);
    // `subkind` < 0 for notify.
    int32_t Notification(uint32_t proto, uint32_t feature, int64_t subkind, const void* rec,
                         uint32_t size);
    void Error(uint32_t proto, uint32_t module, int32_t status);
    // A configuration the proxy could not take (`what`: "reload_failed",
    // "restart_needed"), in the error log.
    void ConfigProblem(std::string_view what, std::string_view text);
    // A host engine's own failure: `engine` names it, `source` what it
    // worked on (a file path, "memory", a folder).
    void EngineError(std::string_view engine, std::string_view source, std::string_view text,
                     int32_t status);
    // A virus engine detection in `source`; `result` is the engine result.
    int32_t VirusDetection(std::string_view source, std::string_view name, uint32_t result);
    // A body that went through without a virus scan: larger than `limit`.
    int32_t NotScanned(std::string_view url, uint64_t size, uint64_t limit);
    void FileEvent(uint32_t proto, uint32_t feature, const void* rec, uint32_t size);
    // Writes the blob to its own file in the spool folder and indexes it.
    int32_t Feedback(const void* blob, uint32_t size, const char* schema_id);

    // Opens every file again at its path (logs rotated by renaming them).
    // A file that cannot be opened keeps its old one; `error` says which
    // and why. Thread-safe with the writers.
    bool Reopen(std::string& error);

private:
    // Lines are appended without a lock: each is one write at the end of
    // the file, so writers on many threads do not wait for each other.
    using Sink = AppendFile;
    static int32_t Write(const Sink& sink, JsonObject& line);

    Sink detections_, notifications_, errors_, events_, feedback_;
    std::string spool_folder_;
    KxPlatform::FileAccess access_;
    std::mutex feedback_mu_;     // a feedback file and its index line
    uint64_t feedback_seq_ = 0;  // under feedback_mu_
};

}  // namespace KxEngines
