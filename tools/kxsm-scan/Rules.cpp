#include "Rules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "KxAscii.h"
#include "KxPlatform.h"
#include "Verdicts.h"

namespace KxScan {

const char kRulesFormatHelp[] =
    "rules file (--rules FILE): one rule a line; blank lines and lines starting\n"
    "with # are skipped. Words are separated by blanks; a word with blanks goes in\n"
    "double quotes (\\\" and \\\\ inside quotes). Patterns are globs: * any run, ?\n"
    "one character, ASCII case ignored. The first matching url or host rule\n"
    "answers; every privacy rule whose text occurs gives an item.\n"
    "  url PATTERN pass|block [FIELD=VALUE...]\n"
    "      rates URLs (the whole URL); fields: code=CC (category code, default 00;\n"
    "      code=\"\" makes the module ignore the verdict), category=N, name=TEXT,\n"
    "      group=CC, group-name=TEXT, credibility=N, credibility-text=TEXT,\n"
    "      score=N, kind=N (block kind: 16 credibility page by level, 32 by DT,\n"
    "      128 by group code, else the URL page of the group), ip=TEXT, log=N,\n"
    "      log-a=CC, log-b=CC, threshold=N, continue=N, version=TEXT\n"
    "  host PATTERN pass|block|error|log-only [ip=TEXT]\n"
    "      rates the host part of the URL; error selects the host error page,\n"
    "      log-only records without a page; ip defaults to the server address\n"
    "  privacy TEXT pass|block [name=TEXT] [value=N]\n"
    "      finds TEXT in the query values or the body the module hands over;\n"
    "      name (the item name, default TEXT) at most 35 characters\n"
    "Numbers are decimal, at most 4294967295. With no matching rule the URL and\n"
    "host engines answer a pass and the privacy engine finds nothing.\n";

namespace {

using KxPlatform::AsciiLower;
using KxPlatform::AsciiLowerCopy;

// Splits a line into words; quotes group blanks and may sit inside a word.
bool SplitWords(std::string_view line, std::vector<std::string>& words, std::string& error) {
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string word;
        bool quoted = false;
        for (; i < line.size(); ++i) {
            const char c = line[i];
            if (quoted) {
                if (c == '"') {
                    quoted = false;
                } else if (c == '\\' && i + 1 < line.size() &&
                           (line[i + 1] == '"' || line[i + 1] == '\\')) {
                    word += line[++i];
                } else {
                    word += c;
                }
            } else if (c == '"') {
                quoted = true;
            } else if (c == ' ' || c == '\t') {
                break;
            } else {
                word += c;
            }
        }
        if (quoted) {
            error = "unterminated quote";
            return false;
        }
        words.push_back(std::move(word));
    }
    return true;
}

bool ParseNumber(const std::string& text, uint32_t& value) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// Copies `value` into a NUL-terminated field of `size` bytes.
template <size_t N>
bool SetText(char (&field)[N], const std::string& value) {
    if (value.size() >= N || value.find('\0') != std::string::npos) return false;
    std::memset(field, 0, N);
    std::memcpy(field, value.data(), value.size());
    return true;
}

// The fields after the action: NAME=VALUE each, no name twice.
bool SplitFields(const std::vector<std::string>& words, std::map<std::string, std::string>& fields,
                 std::string& error) {
    for (size_t i = 3; i < words.size(); ++i) {
        const size_t eq = words[i].find('=');
        if (eq == std::string::npos || eq == 0) {
            error = "expected FIELD=VALUE, found \"" + words[i] + "\"";
            return false;
        }
        const std::string name = words[i].substr(0, eq);
        if (!fields.emplace(name, words[i].substr(eq + 1)).second) {
            error = "field " + name + " given twice";
            return false;
        }
    }
    return true;
}

bool ParseUrlRule(const std::vector<std::string>& words, UrlRule& rule, std::string& error) {
    KxsmUrlFilterVerdict& v = rule.verdict;
    if (words[2] == "block") {
        v.result = 1;
    } else if (words[2] != "pass") {
        error = "url action must be pass or block, found \"" + words[2] + "\"";
        return false;
    }
    std::map<std::string, std::string> fields;
    if (!SplitFields(words, fields, error)) return false;
    SetText(v.category_code, "00");
    struct TextField {
        const char* name;
        char* field;
        size_t size;
    };
    const TextField texts[] = {
        {"code", v.category_code, sizeof v.category_code},
        {"name", v.category_name, sizeof v.category_name},
        {"group", v.group_code, sizeof v.group_code},
        {"group-name", v.group_name, sizeof v.group_name},
        {"credibility-text", v.credibility_text, sizeof v.credibility_text},
        {"ip", v.real_ip, sizeof v.real_ip},
        {"log-a", v.log_code_a, sizeof v.log_code_a},
        {"log-b", v.log_code_b, sizeof v.log_code_b},
        {"version", v.engine_version, sizeof v.engine_version},
    };
    const std::pair<const char*, uint32_t*> numbers[] = {
        {"category", &v.category},       {"credibility", &v.credibility},
        {"score", &v.score},             {"kind", &v.block_kind},
        {"log", &v.log_value},           {"threshold", &v.score_threshold},
        {"continue", &v.continue_browse},
    };
    for (const auto& [name, value] : fields) {
        bool known = false;
        for (const TextField& t : texts) {
            if (name != t.name) continue;
            known = true;
            if (value.size() >= t.size || value.find('\0') != std::string::npos) {
                error = name + " is longer than " + std::to_string(t.size - 1) + " bytes";
                return false;
            }
            std::memset(t.field, 0, t.size);
            std::memcpy(t.field, value.data(), value.size());
        }
        for (const auto& [number_name, field] : numbers) {
            if (name != number_name) continue;
            known = true;
            if (!ParseNumber(value, *field)) {
                error = name + " needs a decimal number, found \"" + value + "\"";
                return false;
            }
        }
        if (!known) {
            error = "unknown url field " + name;
            return false;
        }
    }
    return true;
}

bool ParseHostRule(const std::vector<std::string>& words, HostRule& rule, std::string& error) {
    KxsmHostFilterVerdict& v = rule.verdict;
    const std::string& action = words[2];
    if (action == "block" || action == "error" || action == "log-only") {
        v.result = 1;
        v.error = action == "error" ? 1 : 0;
        v.log_only = action == "log-only" ? 1 : 0;
    } else if (action != "pass") {
        error = "host action must be pass, block, error or log-only, found \"" + action + "\"";
        return false;
    }
    std::map<std::string, std::string> fields;
    if (!SplitFields(words, fields, error)) return false;
    for (const auto& [name, value] : fields) {
        if (name != "ip") {
            error = "unknown host field " + name;
            return false;
        }
        if (!SetText(v.dest_ip, value)) {
            error = "ip is longer than " + std::to_string(sizeof v.dest_ip - 1) + " bytes";
            return false;
        }
        rule.ip_given = true;
    }
    return true;
}

bool ParsePrivacyRule(const std::vector<std::string>& words, PrivacyRule& rule,
                      std::string& error) {
    KxsmPrivacyItem& item = rule.item;
    if (words[1].empty()) {
        error = "privacy text is empty";
        return false;
    }
    rule.text = words[1];
    if (words[2] == "block") {
        item.result = kPrivacyBlock;
    } else if (words[2] != "pass") {
        error = "privacy action must be pass or block, found \"" + words[2] + "\"";
        return false;
    }
    std::map<std::string, std::string> fields;
    if (!SplitFields(words, fields, error)) return false;
    std::string name = rule.text;
    for (const auto& [field, value] : fields) {
        if (field == "name") {
            name = value;
        } else if (field == "value") {
            if (!ParseNumber(value, item.value)) {
                error = "value needs a decimal number, found \"" + value + "\"";
                return false;
            }
        } else {
            error = "unknown privacy field " + field;
            return false;
        }
    }
    std::u16string wide;
    if (!KxPlatform::ToWide(KxPlatform::kCodePageUtf8, name.data(), name.size(), wide) ||
        wide.size() >= KXSM_PRIVACY_NAME_CHARS || wide.find(u'\0') != std::u16string::npos) {
        error = "privacy name \"" + name + "\" is longer than " +
                std::to_string(KXSM_PRIVACY_NAME_CHARS - 1) + " characters";
        return false;
    }
    std::copy(wide.begin(), wide.end(), item.name);
    return true;
}

using KxEngines::AddressText;
using KxEngines::FieldText;
using KxEngines::kHostInputSize;
using KxEngines::kInputUrlBytes;
using KxEngines::kUrlInputSize;
using KxEngines::RecordBytes;
constexpr size_t kShownSubjectBytes = 200; // a body may be large

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view text) {
    // Iterative matching with one backtrack point: linear in practice and
    // never recursive, whatever the pattern.
    size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || AsciiLower(pattern[p]) == AsciiLower(text[t]))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool Rules::Parse(std::string_view text, std::string& error) {
    std::vector<UrlRule> url;
    std::vector<HostRule> host;
    std::vector<PrivacyRule> privacy;
    int number = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(at, eol - at);
        at = eol + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#') continue;

        std::vector<std::string> words;
        std::string what;
        bool ok = SplitWords(line, words, what);
        if (ok && words.size() < 3) {
            what = "expected KIND SUBJECT ACTION [FIELD=VALUE...]";
            ok = false;
        }
        if (ok) {
            const std::string kind = words[0];
            if (kind == "url" || kind == "host") {
                if (words[1].empty()) {
                    what = kind + " pattern is empty";
                    ok = false;
                }
            }
            if (ok && kind == "url") {
                UrlRule rule;
                rule.line = number;
                rule.pattern = words[1];
                ok = ParseUrlRule(words, rule, what);
                if (ok) url.push_back(std::move(rule));
            } else if (ok && kind == "host") {
                HostRule rule;
                rule.line = number;
                rule.pattern = words[1];
                ok = ParseHostRule(words, rule, what);
                if (ok) host.push_back(std::move(rule));
            } else if (ok && kind == "privacy") {
                PrivacyRule rule;
                rule.line = number;
                ok = ParsePrivacyRule(words, rule, what);
                if (ok) privacy.push_back(std::move(rule));
            } else if (ok) {
                what = "unknown rule kind \"" + kind + "\" (url, host or privacy)";
                ok = false;
            }
        }
        if (!ok) {
            error = "line " + std::to_string(number) + ": " + what;
            return false;
        }
    }
    url_ = std::move(url);
    host_ = std::move(host);
    privacy_ = std::move(privacy);
    return true;
}

bool Rules::Load(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    if (!Parse(text, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

std::vector<uint8_t> Rules::UrlVerdict(std::string_view url, int* line) const {
    for (const UrlRule& rule : url_) {
        if (GlobMatch(rule.pattern, url)) {
            if (line) *line = rule.line;
            return RecordBytes(rule.verdict);
        }
    }
    if (line) *line = 0;
    return RecordBytes(KxsmUrlFilterVerdict{});
}

std::vector<uint8_t> Rules::HostVerdict(std::string_view url, const uint8_t* address_record,
                                        int* line) const {
    const std::string_view host = KxEngines::UrlHost(url);
    for (const HostRule& rule : host_) {
        if (!GlobMatch(rule.pattern, host)) continue;
        if (line) *line = rule.line;
        KxsmHostFilterVerdict v = rule.verdict;
        if (!rule.ip_given) SetText(v.dest_ip, AddressText(address_record));
        return RecordBytes(v);
    }
    if (line) *line = 0;
    return RecordBytes(KxsmHostFilterVerdict{});
}

std::vector<uint8_t> Rules::PrivacyVerdict(std::string_view data, std::vector<int>* lines) const {
    const std::string lowered = AsciiLowerCopy(data);
    std::vector<KxsmPrivacyItem> items;
    for (const PrivacyRule& rule : privacy_) {
        if (lowered.find(AsciiLowerCopy(rule.text)) == std::string::npos) continue;
        items.push_back(rule.item);
        if (lines) lines->push_back(rule.line);
    }
    return KxEngines::PrivacyVerdictBytes(items);
}

bool Rules::Answer(uint32_t feature, const KxsmEngineRequest& request,
                   std::vector<uint8_t>& output) const {
    if (request.data_scan != 1 || (request.data == nullptr && request.size != 0)) return false;
    RuleMatch match;
    if (feature == KXSM_FEATURE_URL_FILTER &&
        (request.scan_type == kScanUrlRating || request.scan_type == kScanUrlLocalCache)) {
        if (request.size != kUrlInputSize || request.data == nullptr) return false;
        // A local-cache lookup is answered as a cache hit.
        match.engine = "url";
        match.subject = FieldText(request.data, kInputUrlBytes);
        output = UrlVerdict(match.subject, &match.line);
    } else if (feature == KXSM_FEATURE_HOST_FILTER && request.scan_type == kScanHostFilter) {
        if (request.size != kHostInputSize || request.data == nullptr) return false;
        const auto* input = static_cast<const uint8_t*>(request.data);
        match.engine = "host";
        const std::string_view url = FieldText(input, kInputUrlBytes);
        match.subject = KxEngines::UrlHost(url);
        output = HostVerdict(url, input + kInputUrlBytes, &match.line);
    } else if (feature == KXSM_FEATURE_PRIVACY && request.scan_type == kScanPrivacy) {
        match.engine = "privacy";
        const std::string_view data(static_cast<const char*>(request.data), request.size);
        match.subject = data.substr(0, kShownSubjectBytes);
        std::vector<int> lines;
        output = PrivacyVerdict(data, &lines);
        std::lock_guard<std::mutex> lock(matches_mu_);
        if (lines.empty()) lines.push_back(0);
        for (int line : lines) {
            match.line = line;
            matches_.push_back(match);
        }
        return true;
    } else {
        return false;
    }
    std::lock_guard<std::mutex> lock(matches_mu_);
    matches_.push_back(std::move(match));
    return true;
}

std::vector<RuleMatch> Rules::TakeMatches() const {
    std::lock_guard<std::mutex> lock(matches_mu_);
    std::vector<RuleMatch> out;
    out.swap(matches_);
    return out;
}

}  // namespace KxScan
