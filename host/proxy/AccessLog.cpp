#include "AccessLog.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "EventLog.h"
#include "KxPlatform.h"
#include "kxsm/KxsmHttp.h"
#include "kxsm/KxsmRecords.h"

namespace KxProxy {

namespace {

const char* const kFeatureNames[] = {"host_filter", "url_filter", "content_scan", "privacy",
                                     "virus_scan", nullptr};
const char* const kHostFilter = kFeatureNames[0];
const char* const kUrlFilter = kFeatureNames[1];
const char* const kContentScan = kFeatureNames[2];
const char* const kPrivacy = kFeatureNames[3];
const char* const kVirusScan = kFeatureNames[4];

// The feature a writelog or notify code names; the URL filter's code also
// serves the content scan, told apart by the caller.
const char* ByCode(uint32_t feature) {
    switch (feature) {
        case KXSM_FEATURE_HOST_FILTER: return kHostFilter;
        case KXSM_FEATURE_PRIVACY: return kPrivacy;
        case KXSM_FEATURE_VIRUS_SCAN: return kVirusScan;
        case KXSM_FEATURE_URL_FILTER: return kUrlFilter;
        default: return nullptr;
    }
}

uint32_t BitOf(const char* name) {
    for (uint32_t i = 0; kFeatureNames[i] != nullptr; ++i) {
        if (kFeatureNames[i] == name) return 1u << i;
    }
    return 0;
}

// "2026-01-31T12:34:56.789Z"
std::string IsoTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

}  // namespace

const char* const* FeatureNames() { return kFeatureNames; }

void FeatureTap::Recorded(KxHost::RecordCall call, uint32_t feature, uint32_t subkind) {
    const char* name = nullptr;
    switch (call) {
        case KxHost::RecordCall::WriteLog:
            name = ByCode(feature);
            if (name == kUrlFilter && content_notice_) name = kContentScan;
            break;
        case KxHost::RecordCall::WriteLogEx:
            name = kVirusScan;
            break;
        case KxHost::RecordCall::Notify:
            name = ByCode(feature);
            break;
        case KxHost::RecordCall::NotifyEx:
            name = ByCode(feature);
            if (name == kUrlFilter) {
                content_notice_ = subkind == KXSM_NOTIFY_CONTENT_SCAN;
                if (content_notice_) name = kContentScan;
            }
            break;
    }
    if (name == nullptr) return;
    if (call == KxHost::RecordCall::WriteLog || call == KxHost::RecordCall::WriteLogEx) {
        last_record_ = name;
        reported_ |= BitOf(name);
    } else {
        last_notice_ = name;
    }
}

std::string FormatAccessLine(const AccessEntry& e, std::chrono::steady_clock::time_point end) {
    using KxEngines::JsonString;
    const double ms =
        std::chrono::duration<double, std::milli>(end - e.started).count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3f", ms < 0 ? 0.0 : ms);
    std::string line;
    line.reserve(256 + e.url.size());
    line += "{\"time\":" + JsonString(IsoTime(e.time));
    line += ",\"client\":" + JsonString(e.client);
    line += ",\"client_port\":" + std::to_string(e.client_port);
    line += ",\"method\":" + JsonString(e.method);
    line += ",\"url\":" + JsonString(e.url);
    line += ",\"status\":" + std::to_string(e.status);
    line += ",\"bytes\":" + std::to_string(e.bytes);
    line += ",\"duration_ms\":";
    line += duration;
    line += ",\"verdict\":" + JsonString(e.verdict);
    line += ",\"feature\":";
    line += e.feature.empty() ? std::string("null") : JsonString(e.feature);
    line += ",\"reported\":[";
    bool first = true;
    for (uint32_t i = 0; kFeatureNames[i] != nullptr; ++i) {
        if ((e.tap.Reported() & (1u << i)) == 0) continue;
        if (!first) line += ',';
        first = false;
        line += JsonString(kFeatureNames[i]);
    }
    line += ']';
    if (!e.detail.empty()) line += ",\"detail\":" + JsonString(e.detail);
    line += '}';
    return line;
}

AccessLog::~AccessLog() {
    if (file_ >= 0) KxPlatform::CloseAppendFile(file_);
}

bool AccessLog::Open(const std::string& path, std::string& error,
                     const KxPlatform::FileAccess& access) {
    if (file_ >= 0) KxPlatform::CloseAppendFile(file_);
    file_ = -1;
    if (path.empty()) return true;
    file_ = KxPlatform::OpenAppendFile(path.c_str(), nullptr, access);
    if (file_ < 0) {
        error = path + ": cannot open for appending";
        return false;
    }
    return true;
}

bool AccessLog::Write(const AccessEntry& e, std::chrono::steady_clock::time_point end) const {
    if (file_ < 0) return true;
    std::string line = FormatAccessLine(e, end);
    line += '\n';
    return KxPlatform::AppendToFile(file_, line.data(), line.size());
}

}  // namespace KxProxy
