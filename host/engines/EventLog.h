// The host's records as JSON lines: detections (writelog, writelogEx) and
// notifications (notify, notifyEx) and reported errors in the log folder;
// file events (PostEvent) and feedback blobs (SendFeedback) in the spool
// folder. Each line is one JSON object; thread-safe.
#pragma once

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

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
    JsonObject& Add(std::string_view key, std::string_view utf8);
    JsonObject& Add(std::string_view key, std::u16string_view utf16);
    JsonObject& Add(std::string_view key, uint64_t number);
    JsonObject& AddSigned(std::string_view key, int64_t number);
    std::string Text() const { return text_ + "}"; }

private:
    void Key(std::string_view key);
    std::string text_ = "{";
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

private:
    // Lines are appended without a lock: each is one write at the end of
    // the file, so writers on many threads do not wait for each other.
    struct Sink {
        Sink() = default;
        ~Sink();
        Sink(const Sink&) = delete;
        Sink& operator=(const Sink&) = delete;
        int file = -1;
        std::string path;
    };
    bool OpenSink(Sink& sink, const std::string& path, std::string& error);
    static int32_t Write(Sink& sink, const std::string& line);

    Sink detections_, notifications_, errors_, events_, feedback_;
    std::string spool_folder_;
    KxPlatform::FileAccess access_;
    std::mutex feedback_mu_;     // a feedback file and its index line
    uint64_t feedback_seq_ = 0;  // under feedback_mu_
};

}  // namespace KxEngines
