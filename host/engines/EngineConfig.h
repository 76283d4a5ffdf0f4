// The proxy's configuration: one TOML file for the engines behind the host
// services and for the configuration records the module reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ConfigRecords.h"
#include "KxPlatform.h"
#include "kxsm/KxsmRecords.h"

namespace KxEngines {

// A URL category: the folder of its lists and what its verdict says.
struct Category {
    std::string key;            // the folder name
    std::string folder;         // absolute or relative to the config file
    std::string code;           // two characters
    uint32_t number = 0;        // category number
    std::string name;
    std::string group_code;     // two characters
    std::string group_name;
    bool block = false;
    uint32_t credibility = 0;   // credibility level number
    std::string credibility_text;
    uint32_t score = 0;         // reputation score
    uint32_t block_kind = 0;    // 16 credibility page by level, 32 "DT", 128 by group
    bool operator==(const Category&) const = default;
};

struct UrlRatingConfig {
    bool enabled = false;
    std::string lists;          // folder of category folders
    std::vector<Category> categories;
    uint32_t cache_entries = 4096;
    std::string engine_version = "kxengines-1";
    bool operator==(const UrlRatingConfig&) const = default;
};

enum class HostAction { Block, Error, LogOnly };

struct HostFilterConfig {
    bool enabled = false;
    std::string list;           // host list file
    bool operator==(const HostFilterConfig&) const = default;
};

enum class PrivacyKind { Text, Card, Email };

struct PrivacyPattern {
    std::string name;           // item name, at most 35 characters
    PrivacyKind kind = PrivacyKind::Text;
    std::string text;           // for Text: looked for without regard to ASCII case
    bool block = true;
    uint32_t value = 0;         // handed on in the notification
    uint32_t line = 0;          // where it is in the file, for the records in words
    bool operator==(const PrivacyPattern&) const = default;
};

struct PrivacyConfig {
    bool enabled = false;
    std::vector<PrivacyPattern> patterns;
    bool operator==(const PrivacyConfig&) const = default;
};

struct PhraseRule {
    std::string phrase;         // looked for without regard to ASCII case
    uint32_t score = 0;
    uint32_t threat_type = 0;
    uint32_t line = 0;          // where it is in the file
    bool operator==(const PhraseRule&) const = default;
};

struct ContentScanRules {
    std::vector<PhraseRule> rules;
    uint32_t block_score = 100;      // total score from which the result is 1 (block)
    uint32_t suspicious_score = 50;  // from which it is 2 (suspicious); 0: never
    bool operator==(const ContentScanRules&) const = default;
};

// The virus engine, loaded when web mail or file scan is on.
struct VirusConfig {
    bool enabled = false;
    std::string signatures;      // folder of signature files
    bool disable_cache = false;  // libclamav's cache of clean files
    uint32_t max_file_mb = 0;    // larger files and bodies are never reported clean
    uint32_t max_scan_mb = 0;    // data taken from one file, archive members included
    bool operator==(const VirusConfig&) const = default;
};

// Size limits when none are configured; always above the module's limits.
constexpr uint32_t kDefaultVirusMaxFileMb = 100;
// The module's scan limits for web mail and downloads when none are given.
constexpr uint32_t kDefaultScanLimitKb = 10240;
constexpr uint32_t kVirusScanPerFile = 4;   // default max_scan_mb = 4 x max_file_mb
constexpr uint32_t kVirusMaxFileMbLimit = 2047;  // libclamav scans no file of 2 GB

// The folder of one instance's own files when [folders] names none: beside
// the configuration file and named after it ("kx.toml" -> "kx.toml.state"),
// so two configuration files never share one.
std::string DefaultStateFolder(const std::string& config_path);

struct EngineConfig {
    std::string source;         // the file it was read from
    std::string base;           // its folder: relative paths start here
    // Read from a file, the defaults are "log", "spool" and "temp" in
    // DefaultStateFolder(source).
    std::string log_folder = "log";
    std::string spool_folder = "spool";
    std::string temp_folder;    // empty: the system's
    // [folders] group: log and spool files 0640 with this group, else 0600.
    std::string file_group;
    KxPlatform::FileAccess file_access;
    UrlRatingConfig url_rating;
    HostFilterConfig host_filter;
    PrivacyConfig privacy;
    ContentScanRules content_scan;
    VirusConfig virus;
    int32_t feedback_enabled = 0;    // IsFeedbackEnabled's answer
    // What the host serves to the module.
    KxHost::HostConfiguration records;

    // The feature mask for the scan contexts: the engines switched on.
    uint32_t ContextFeatures() const;
    // Bytes of body the virus scans take at most (the larger of the
    // download and web-mail limits; at least 1): bodies past it go on
    // unscanned, logged. 0 when the virus scan is off.
    uint64_t ScanLimitBytes() const;
};

// Reads `path`. False with `error` as "FILE:LINE:COLUMN: what" (or
// "FILE: what" when no place applies). Relative folders and lists are
// resolved against the file's folder.
bool LoadEngineConfig(const std::string& path, EngineConfig& config, std::string& error);
// Parses `text` as if read from `source` (relative paths against `base`).
bool ParseEngineConfig(const std::string& text, const std::string& source,
                       const std::string& base, EngineConfig& config, std::string& error);

}  // namespace KxEngines
