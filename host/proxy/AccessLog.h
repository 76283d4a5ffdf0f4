// The access log: one JSON line per transaction, tunnel or refused request,
// appended without a lock (each line is one write).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "EventLog.h"
#include "HostServices.h"
#include "KxPlatform.h"

namespace KxProxy {

// Which of the module's features reported, learnt from the detection
// records and notifications it hands the host while a scan runs on the
// thread. A feature that decides a transaction reports before the scan
// returns, so the last report of the deciding scan names it.
class FeatureTap final : public KxHost::RecordObserver {
public:
    void Recorded(KxHost::RecordCall call, uint32_t feature, uint32_t subkind) override;
    // A new scan: its decider is not yet known.
    void StartScan() { last_record_ = last_notice_ = nullptr; content_notice_ = false; }
    // The feature of the last scan's last detection record, else of its last
    // notification; null when it reported nothing.
    const char* Decider() const { return last_record_ != nullptr ? last_record_ : last_notice_; }
    // Every feature that reported during the transaction, as a bit set of
    // the names' positions in FeatureNames().
    uint32_t Reported() const { return reported_; }
    void Clear() { *this = FeatureTap(); }

private:
    const char* last_record_ = nullptr;
    const char* last_notice_ = nullptr;
    bool content_notice_ = false;  // the URL-filter code's last notice was the content scan's
    uint32_t reported_ = 0;
};

// "host_filter", "url_filter", "content_scan", "privacy", "virus_scan"; null-ended.
const char* const* FeatureNames();

// Runs `f` with `tap` seeing the records made on this thread meanwhile.
template <class F>
auto WithTap(FeatureTap* tap, F& f) {
    struct Scope {
        explicit Scope(FeatureTap* t) : before(KxHost::SetThreadRecordObserver(t)) {
            if (t != nullptr) t->StartScan();
        }
        ~Scope() { KxHost::SetThreadRecordObserver(before); }
        KxHost::RecordObserver* before;
    } scope(tap);
    return f();
}

// One line of the access log.
struct AccessEntry {
    std::chrono::system_clock::time_point time;    // the request began
    std::chrono::steady_clock::time_point started;
    std::string client;        // address of the client
    uint16_t client_port = 0;
    std::string method;        // as the client sent it; empty when not read
    std::string url;           // the request target as the client sent it
    unsigned status = 0;       // sent to the client; 0: none (reset, lost)
    uint64_t bytes = 0;        // body bytes sent to the client (a tunnel: all)
    // "pass", "blocked", "cleaned", "reset", "failed" (the module's result),
    // "refused" (the proxy's own refusal, before or without the module).
    std::string verdict;
    std::string feature;       // what decided: a feature name, "proxy"; empty: none
    std::string detail;        // what the proxy's own page said, when it sent one
    FeatureTap tap;
};

// The entry as one JSON object without the line end. Strings are escaped
// as JSON; bytes that are not UTF-8 become U+FFFD.
std::string FormatAccessLine(const AccessEntry& e, std::chrono::steady_clock::time_point end);
// The same, appended to `line`.
void AppendAccessLine(std::string& line, const AccessEntry& e,
                      std::chrono::steady_clock::time_point end);

class AccessLog {
public:
    AccessLog() = default;
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    // Opens `path` for appending; an empty path logs nothing.
    bool Open(const std::string& path, std::string& error,
              const KxPlatform::FileAccess& access = {});
    bool IsOpen() const { return file_.IsOpen(); }
    // Opens the same path again (the log rotated by renaming it); when it
    // cannot, the old file stays in use. Thread-safe with Write.
    bool Reopen(std::string& error) { return file_.Reopen(error); }
    // Thread-safe; false when the line could not be written.
    bool Write(const AccessEntry& e, std::chrono::steady_clock::time_point end) const;

private:
    KxEngines::AppendFile file_;
};

}  // namespace KxProxy
