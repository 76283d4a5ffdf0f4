#include "AccessLog.h"

#include <charconv>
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

// Appends "2026-01-31T12:34:56.789Z". The date and time of day are made
// again only when the second changes: most lines of a busy thread share it.
void AppendIsoTime(std::string& out, std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    const auto seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    const int milli = static_cast<int>(ms - static_cast<int64_t>(seconds) * 1000);
    thread_local std::time_t cached_second = -1;
    thread_local char cached[64] = {};  // "2026-01-31T12:34:56"
    if (seconds != cached_second) {
        std::tm tm{};
        gmtime_r(&seconds, &tm);
        std::snprintf(cached, sizeof cached, "%04d-%02d-%02dT%02d:%02d:%02d",
                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec);
        cached_second = seconds;
    }
    out += '"';
    out += cached;
    const char fraction[] = {'.', static_cast<char>('0' + milli / 100),
                             static_cast<char>('0' + milli / 10 % 10),
                             static_cast<char>('0' + milli % 10), 'Z', '"'};
    out.append(fraction, sizeof fraction);
}

void AppendNumber(std::string& out, uint64_t n) {
    char text[24];
    const auto r = std::to_chars(text, text + sizeof text, n);
    out.append(text, r.ptr);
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

void AppendAccessLine(std::string& line, const AccessEntry& e,
                     std::chrono::steady_clock::time_point end) {
    using KxEngines::AppendJsonText;
    line.reserve(line.size() + 256 + e.url.size());
    auto key = [&line](const char* name) {
        line += ",\"";
        line += name;
        line += "\":";
    };
    auto text = [&](const char* name, std::string_view value) {
        key(name);
        AppendJsonText(line, value);
    };
    auto number = [&](const char* name, uint64_t value) {
        key(name);
        AppendNumber(line, value);
    };
    line += "{\"time\":";
    AppendIsoTime(line, e.time);
    text("client", e.client);
    number("client_port", e.client_port);
    text("method", e.method);
    text("url", e.url);
    number("status", e.status);
    number("bytes", e.bytes);
    // Milliseconds with three decimals, from whole microseconds.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(end - e.started).count();
    const uint64_t micro = us < 0 ? 0 : static_cast<uint64_t>(us);
    number("duration_ms", micro / 1000);
    const char fraction[] = {'.', static_cast<char>('0' + micro % 1000 / 100),
                             static_cast<char>('0' + micro % 100 / 10),
                             static_cast<char>('0' + micro % 10)};
    line.append(fraction, sizeof fraction);
    text("verdict", e.verdict);
    if (e.feature.empty()) {
        key("feature");
        line += "null";
    } else {
        text("feature", e.feature);
    }
    key("reported");
    line += '[';
    bool first = true;
    for (uint32_t i = 0; kFeatureNames[i] != nullptr; ++i) {
        if ((e.tap.Reported() & (1u << i)) == 0) continue;
        if (!first) line += ',';
        first = false;
        AppendJsonText(line, kFeatureNames[i]);
    }
    line += ']';
    if (!e.detail.empty()) text("detail", e.detail);
    line += '}';
}

std::string FormatAccessLine(const AccessEntry& e, std::chrono::steady_clock::time_point end) {
    std::string line;
    AppendAccessLine(line, e, end);
    return line;
}

bool AccessLog::Open(const std::string& path, std::string& error,
                     const KxPlatform::FileAccess& access) {
    return file_.Open(path, access, error);
}

bool AccessLog::Write(const AccessEntry& e, std::chrono::steady_clock::time_point end) const {
    if (!file_.IsOpen()) return true;
    // One buffer per thread, kept: a line costs no allocation once it has grown.
    thread_local std::string line;
    line.clear();
    AppendAccessLine(line, e, end);
    line += '\n';
    const bool written = file_.Write(line.data(), line.size());
    // A rare huge URL does not stay held by the thread.
    if (line.capacity() > 64 * 1024) std::string().swap(line);
    return written;
}

}  // namespace KxProxy
