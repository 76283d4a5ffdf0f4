#include "EngineConfig.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "KxPlatform.h"

namespace KxEngines {

namespace {

// The tables of the file; [proxy] and [tls] belong to the proxy and are not
// read here.
const std::set<std::string> kTables = {
    "folders",   "module",      "pages",     "url_filter", "async_rating",
    "continue_browse", "host_filter", "privacy", "content_scan", "web_mail",
    "file_scan", "safe_search", "file_event", "sal",        "feedback",  "proxy",
    "virus",     "tls",
};

struct ConfigError {
    std::string text;
};

class Reader {
public:
    Reader(std::string source, std::string base)
        : source_(std::move(source)), base_(std::move(base)) {}

    [[noreturn]] void Fail(const toml::node* node, const std::string& what) const {
        std::ostringstream out;
        out << source_;
        if (node != nullptr && node->source().begin.line != 0) {
            out << ':' << node->source().begin.line << ':' << node->source().begin.column;
        }
        out << ": " << what;
        throw ConfigError{out.str()};
    }

    // Every key of `table` must be one of `keys`.
    void OnlyKeys(const toml::table& table, const std::string& name,
                  const std::set<std::string>& keys) const {
        for (const auto& [key, node] : table) {
            if (keys.count(std::string(key.str())) == 0)
                Fail(&node, "unknown key \"" + std::string(key.str()) + "\" in [" + name + "]");
        }
    }

    const toml::table* Table(const toml::table& root, const std::string& name) const {
        const toml::node* node = root.get(name);
        if (node == nullptr) return nullptr;
        if (!node->is_table()) Fail(node, "\"" + name + "\" must be a table");
        return node->as_table();
    }

    bool Bool(const toml::table& t, const std::string& key, bool fallback) const {
        const toml::node* node = t.get(key);
        if (node == nullptr) return fallback;
        if (!node->is_boolean()) Fail(node, key + " must be true or false");
        return node->as_boolean()->get();
    }

    uint32_t U32(const toml::table& t, const std::string& key, uint32_t fallback) const {
        const toml::node* node = t.get(key);
        if (node == nullptr) return fallback;
        if (!node->is_integer()) Fail(node, key + " must be an integer");
        const int64_t v = node->as_integer()->get();
        if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
            Fail(node, key + " must be between 0 and 4294967295");
        return static_cast<uint32_t>(v);
    }

    int32_t I32(const toml::table& t, const std::string& key, int32_t fallback) const {
        const toml::node* node = t.get(key);
        if (node == nullptr) return fallback;
        if (!node->is_integer()) Fail(node, key + " must be an integer");
        const int64_t v = node->as_integer()->get();
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
            Fail(node, key + " must fit 32 bits");
        return static_cast<int32_t>(v);
    }

    // A string of at most `max_bytes` bytes without NUL.
    std::string Text(const toml::table& t, const std::string& key, const std::string& fallback,
                     size_t max_bytes) const {
        const toml::node* node = t.get(key);
        if (node == nullptr) return fallback;
        if (!node->is_string()) Fail(node, key + " must be a string");
        std::string v = node->as_string()->get();
        if (v.size() > max_bytes)
            Fail(node, key + " is longer than " + std::to_string(max_bytes) + " bytes");
        if (v.find('\0') != std::string::npos) Fail(node, key + " holds a NUL character");
        return v;
    }

    std::string Path(const toml::table& t, const std::string& key,
                     const std::string& fallback) const {
        std::string v = Text(t, key, fallback, 4096);
        if (v.empty()) return v;
        const std::filesystem::path p(v);
        return p.is_absolute() ? v : (std::filesystem::path(base_) / p).lexically_normal().string();
    }

    // Copies `key` into a fixed narrow field of the records.
    template <size_t N>
    void Field(const toml::table& t, const std::string& key, char (&field)[N]) const {
        if (t.get(key) == nullptr) return;
        const std::string v = Text(t, key, "", N - 1);
        std::memset(field, 0, N);
        std::memcpy(field, v.data(), v.size());
    }

    const toml::array* Array(const toml::table& t, const std::string& key) const {
        const toml::node* node = t.get(key);
        if (node == nullptr) return nullptr;
        if (!node->is_array()) Fail(node, key + " must be an array");
        return node->as_array();
    }

    const std::string& Base() const { return base_; }
    const std::string& Source() const { return source_; }

private:
    std::string source_;
    std::string base_;
};

// A two-character code: the verdict's 3-byte fields.
std::string Code(const Reader& r, const toml::table& t, const std::string& key) {
    const std::string v = r.Text(t, key, "", 2);
    if (v.size() != 2) r.Fail(t.get(key) ? t.get(key) : &t, key + " must be two characters");
    return v;
}

void ReadFolders(const Reader& r, const toml::table& root, EngineConfig& c) {
    const toml::table empty;
    const toml::table* t = r.Table(root, "folders");
    if (t == nullptr) t = &empty;
    r.OnlyKeys(*t, "folders", {"log", "spool", "temp", "group"});
    // Left out or empty: a folder of this instance's own.
    const std::filesystem::path state =
        std::filesystem::path(r.Base()) / DefaultStateFolder(r.Source());
    auto folder = [&](const char* key, const char* fallback) {
        const std::string v = r.Path(*t, key, "");
        return v.empty() ? (state / fallback).lexically_normal().string() : v;
    };
    c.log_folder = folder("log", "log");
    c.spool_folder = folder("spool", "spool");
    c.temp_folder = folder("temp", "temp");
    c.file_group = r.Text(*t, "group", "", 256);
    c.file_access = {};
    if (!c.file_group.empty() && !KxPlatform::LookupGroup(c.file_group, &c.file_access.group))
        r.Fail(t->get("group"),
               "[folders] group \"" + c.file_group + "\" is not a group of this system");
}

void ReadModule(const Reader& r, const toml::table& root, KxHost::HostConfiguration& h) {
    if (const toml::table* t = r.Table(root, "module")) {
        r.OnlyKeys(*t, "module", {"url_history_file", "url_history_limit", "exclusion_extensions"});
        r.Field(*t, "url_history_file", h.common.url_history_file);
        h.common.url_history_limit = r.U32(*t, "url_history_limit", 0);
        if (const toml::array* a = r.Array(*t, "exclusion_extensions")) {
            if (a->size() > KXSM_EXCLUSION_EXTENSIONS)
                r.Fail(a, "at most " + std::to_string(KXSM_EXCLUSION_EXTENSIONS) + " extensions");
            size_t i = 0;
            for (const toml::node& n : *a) {
                if (!n.is_string()) r.Fail(&n, "an extension must be a string");
                const std::string& ext = n.as_string()->get();
                if (ext.empty() || ext.size() > 5 || ext.find('\0') != std::string::npos)
                    r.Fail(&n, "an extension has 1 to 5 characters");
                std::memcpy(h.common.exclusion_extensions[i++], ext.data(), ext.size());
            }
        }
    }
    if (const toml::table* t = r.Table(root, "pages")) {
        r.OnlyKeys(*t, "pages",
                   {"url_alert", "url_credibility", "host_alert", "host_error", "privacy_alert",
                    "content_scan_alert"});
        r.Field(*t, "url_alert", h.common.url_alert_definition);
        r.Field(*t, "url_credibility", h.common.url_credibility_definition);
        r.Field(*t, "host_alert", h.common.host_alert_page);
        r.Field(*t, "host_error", h.common.host_error_page);
        r.Field(*t, "privacy_alert", h.common.privacy_alert_page);
        r.Field(*t, "content_scan_alert", h.common.content_scan_alert_page);
    }
}

void ReadUrlFilter(const Reader& r, const toml::table& root, EngineConfig& c) {
    const toml::table* t = r.Table(root, "url_filter");
    if (t == nullptr) return;
    r.OnlyKeys(*t, "url_filter",
               {"enabled", "lists", "cache_entries", "engine_version", "categories"});
    UrlRatingConfig& u = c.url_rating;
    u.enabled = r.Bool(*t, "enabled", true);
    u.lists = r.Path(*t, "lists", "");
    if (u.enabled && u.lists.empty()) r.Fail(t, "[url_filter] needs lists (a folder)");
    u.cache_entries = r.U32(*t, "cache_entries", u.cache_entries);
    u.engine_version = r.Text(*t, "engine_version", u.engine_version,
                              sizeof(KxsmUrlFilterVerdict::engine_version) - 1);
    c.records.url_filter_on = u.enabled ? 1 : 0;
    const toml::table* cats = r.Table(*t, "categories");
    if (cats == nullptr) return;
    for (const auto& [key, node] : *cats) {
        const std::string name(key.str());
        const std::string where = "url_filter.categories." + name;
        if (!node.is_table()) r.Fail(&node, where + " must be a table");
        const toml::table& ct = *node.as_table();
        r.OnlyKeys(ct, where,
                   {"code", "number", "name", "group", "group_name", "action", "credibility",
                    "credibility_text", "score", "block_kind"});
        Category cat;
        cat.key = name;
        cat.folder = (std::filesystem::path(u.lists) / name).string();
        cat.code = Code(r, ct, "code");
        cat.number = r.U32(ct, "number", 0);
        cat.name = r.Text(ct, "name", name, sizeof(KxsmUrlFilterVerdict::category_name) - 1);
        cat.group_code = Code(r, ct, "group");
        cat.group_name = r.Text(ct, "group_name", "", sizeof(KxsmUrlFilterVerdict::group_name) - 1);
        const std::string action = r.Text(ct, "action", "block", 16);
        if (action != "block" && action != "pass")
            r.Fail(ct.get("action"), "action must be \"block\" or \"pass\"");
        cat.block = action == "block";
        cat.credibility = r.U32(ct, "credibility", 0);
        cat.credibility_text = r.Text(ct, "credibility_text", "",
                                      sizeof(KxsmUrlFilterVerdict::credibility_text) - 1);
        cat.score = r.U32(ct, "score", 0);
        cat.block_kind = r.U32(ct, "block_kind", 0);
        u.categories.push_back(std::move(cat));
    }
}

void ReadPrivacy(const Reader& r, const toml::table& root, EngineConfig& c) {
    const toml::table* t = r.Table(root, "privacy");
    if (t == nullptr) return;
    r.OnlyKeys(*t, "privacy", {"enabled", "pattern"});
    c.privacy.enabled = r.Bool(*t, "enabled", true);
    const toml::array* a = r.Array(*t, "pattern");
    if (a == nullptr) return;
    for (const toml::node& n : *a) {
        if (!n.is_table()) r.Fail(&n, "[[privacy.pattern]] entries must be tables");
        const toml::table& p = *n.as_table();
        r.OnlyKeys(p, "[privacy.pattern]", {"name", "kind", "text", "action", "value"});
        PrivacyPattern pat;
        const std::string kind = r.Text(p, "kind", "text", 16);
        if (kind == "text") {
            pat.kind = PrivacyKind::Text;
        } else if (kind == "card") {
            pat.kind = PrivacyKind::Card;
        } else if (kind == "email") {
            pat.kind = PrivacyKind::Email;
        } else {
            r.Fail(p.get("kind"), "kind must be \"text\", \"card\" or \"email\"");
        }
        pat.text = r.Text(p, "text", "", 1024);
        if (pat.kind == PrivacyKind::Text && pat.text.empty())
            r.Fail(&p, "a text pattern needs a non-empty text");
        if (pat.kind != PrivacyKind::Text && p.get("text") != nullptr)
            r.Fail(p.get("text"), "text is only for kind \"text\"");
        pat.name = r.Text(p, "name", pat.kind == PrivacyKind::Text ? pat.text : kind, 1024);
        std::u16string wide;
        if (!KxPlatform::ToWide(KxPlatform::kCodePageUtf8, pat.name.data(), pat.name.size(),
                                wide) ||
            wide.empty() || wide.size() >= KXSM_PRIVACY_NAME_CHARS)
            r.Fail(p.get("name") ? p.get("name") : &p,
                   "a pattern name has 1 to " + std::to_string(KXSM_PRIVACY_NAME_CHARS - 1) +
                       " characters");
        const std::string action = r.Text(p, "action", "block", 16);
        if (action != "block" && action != "pass")
            r.Fail(p.get("action"), "action must be \"block\" or \"pass\"");
        pat.block = action == "block";
        pat.value = r.U32(p, "value", 0);
        pat.line = p.source().begin.line;
        c.privacy.patterns.push_back(std::move(pat));
    }
}

void ReadContentScan(const Reader& r, const toml::table& root, EngineConfig& c) {
    const toml::table* t = r.Table(root, "content_scan");
    if (t == nullptr) return;
    r.OnlyKeys(*t, "content_scan",
               {"enabled", "action_mode", "change_size_limit_kb", "block_score",
                "suspicious_score", "rule"});
    c.records.content_scan_on = r.Bool(*t, "enabled", true) ? 1 : 0;
    c.records.content_scan.action_mode = r.U32(*t, "action_mode", 0);
    if (c.records.content_scan.action_mode > 3)
        r.Fail(t->get("action_mode"), "action_mode must be 0, 1, 2 or 3");
    c.records.content_scan.change_size_limit_kb = r.U32(*t, "change_size_limit_kb", 0);
    ContentScanRules& s = c.content_scan;
    s.block_score = r.U32(*t, "block_score", s.block_score);
    s.suspicious_score = r.U32(*t, "suspicious_score", s.suspicious_score);
    if (s.block_score == 0) r.Fail(t->get("block_score"), "block_score must be above 0");
    const toml::array* a = r.Array(*t, "rule");
    // Switched on without a rule it would rate every page clean and say nothing.
    if (c.records.content_scan_on != 0 && (a == nullptr || a->empty()))
        r.Fail(t->get("enabled") ? t->get("enabled") : t,
               "[content_scan] enabled = true needs at least one [[content_scan.rule]]; "
               "without one nothing is ever found");
    if (a == nullptr) return;
    for (const toml::node& n : *a) {
        if (!n.is_table()) r.Fail(&n, "[[content_scan.rule]] entries must be tables");
        const toml::table& p = *n.as_table();
        r.OnlyKeys(p, "[content_scan.rule]", {"phrase", "score", "threat_type"});
        PhraseRule rule;
        rule.phrase = r.Text(p, "phrase", "", 1024);
        if (rule.phrase.empty()) r.Fail(&p, "a rule needs a non-empty phrase");
        rule.score = r.U32(p, "score", 0);
        rule.threat_type = r.U32(p, "threat_type", 0);
        rule.line = p.source().begin.line;
        s.rules.push_back(std::move(rule));
    }
}

void ReadRecords(const Reader& r, const toml::table& root, EngineConfig& c) {
    KxHost::HostConfiguration& h = c.records;
    if (const toml::table* t = r.Table(root, "async_rating")) {
        r.OnlyKeys(*t, "async_rating", {"enabled", "value"});
        h.async_rating.enabled = r.Bool(*t, "enabled", true) ? 1 : 0;
        h.async_rating.value = r.U32(*t, "value", 0);
    }
    if (const toml::table* t = r.Table(root, "continue_browse")) {
        r.OnlyKeys(*t, "continue_browse",
                   {"enabled", "token_lifetime", "security_mode", "challenge_digits"});
        h.continue_browse.enabled = r.Bool(*t, "enabled", true) ? 1 : 0;
        h.continue_browse.token_lifetime = r.U32(*t, "token_lifetime", 0);
        h.continue_browse.security_mode = r.U32(*t, "security_mode", 0);
        if (h.continue_browse.security_mode > 1)
            r.Fail(t->get("security_mode"), "security_mode must be 0 or 1");
        h.continue_browse.challenge_digits = r.U32(*t, "challenge_digits", 0);
    }
    if (const toml::table* t = r.Table(root, "host_filter")) {
        r.OnlyKeys(*t, "host_filter", {"enabled", "list"});
        c.host_filter.enabled = r.Bool(*t, "enabled", true);
        c.host_filter.list = r.Path(*t, "list", "");
        if (c.host_filter.enabled && c.host_filter.list.empty())
            r.Fail(t, "[host_filter] needs list (a file)");
    }
    // Either of them switches the virus engine on.
    if (const toml::table* t = r.Table(root, "web_mail")) {
        r.OnlyKeys(*t, "web_mail",
                   {"enabled", "size_limit_kb", "change_size_limit_kb", "action_mode"});
        h.web_mail_on = r.Bool(*t, "enabled", false) ? 1 : 0;
        h.web_mail.size_limit_kb = r.U32(*t, "size_limit_kb", kDefaultScanLimitKb);
        h.web_mail.change_size_limit_kb = r.U32(*t, "change_size_limit_kb", kDefaultScanLimitKb);
        // The module reads web mail's mode from the virus record: 3 holds
        // the body and answers, 4 decides per response by its size.
        const uint32_t mode = r.U32(*t, "action_mode", 1);
        if (mode != 1 && mode != 3) r.Fail(t->get("action_mode"), "action_mode must be 1 or 3");
        const uint32_t value = mode == 3 ? 4 : 3;
        h.web_mail_virus.values[0] = value;
        h.web_mail_virus.values[9] = value;
    }
    if (const toml::table* t = r.Table(root, "file_scan")) {
        r.OnlyKeys(*t, "file_scan", {"enabled", "size_limit_kb", "change_size_limit_kb",
                                     "action_mode", "target_types"});
        h.file_scan_on = r.Bool(*t, "enabled", false) ? 1 : 0;
        h.file_scan.size_limit_kb = r.U32(*t, "size_limit_kb", kDefaultScanLimitKb);
        h.file_scan.change_size_limit_kb =
            r.U32(*t, "change_size_limit_kb", kDefaultScanLimitKb);
        h.file_scan.action_mode = r.U32(*t, "action_mode", 1);
        if (h.file_scan.action_mode < 1 || h.file_scan.action_mode > 3)
            r.Fail(t->get("action_mode"), "action_mode must be 1, 2 or 3");
        // "*" scans every type; else the identified type numbers, comma-separated.
        const std::string types =
            r.Text(*t, "target_types", "*", sizeof h.file_scan.target_types - 1);
        std::memcpy(h.file_scan.target_types, types.data(), types.size());
    }
    if (const toml::table* t = r.Table(root, "safe_search")) {
        r.OnlyKeys(*t, "safe_search", {"enabled", "google", "bing", "yahoo", "youtube"});
        h.safe_search_on = r.Bool(*t, "enabled", true) ? 1 : 0;
        h.safe_search.google = r.Bool(*t, "google", false) ? 1 : 0;
        h.safe_search.bing = r.Bool(*t, "bing", false) ? 1 : 0;
        h.safe_search.yahoo = r.Bool(*t, "yahoo", false) ? 1 : 0;
        h.safe_search.youtube = r.Bool(*t, "youtube", false) ? 1 : 0;
    }
    if (const toml::table* t = r.Table(root, "file_event")) {
        r.OnlyKeys(*t, "file_event", {"enabled", "method_mask", "size_limit"});
        h.file_event_on = r.Bool(*t, "enabled", true) ? 1 : 0;
        h.file_event.method_mask = r.U32(*t, "method_mask", 0);
        h.file_event.size_limit = r.U32(*t, "size_limit", 0);
    }
    if (const toml::table* t = r.Table(root, "sal")) {
        r.OnlyKeys(*t, "sal", {"enabled"});
        h.sal_on = r.Bool(*t, "enabled", true) ? 1 : 0;
    }
    if (const toml::table* t = r.Table(root, "feedback")) {
        r.OnlyKeys(*t, "feedback", {"enabled"});
        c.feedback_enabled = r.I32(*t, "enabled", 0);
    }
}

const char kSignaturesAnchor = 0;

// The signatures shipped beside the program.
std::string DefaultSignatures() {
    std::string path;
    if (!KxPlatform::ModuleFilePath(&kSignaturesAnchor, path))
        return "signatures";
    return (std::filesystem::path(path).parent_path() / "signatures").string();
}

void ReadVirus(const Reader& r, const toml::table& root, EngineConfig& c) {
    VirusConfig& v = c.virus;
    v.enabled = c.records.web_mail_on != 0 || c.records.file_scan_on != 0;
    // Above the largest body the module hands over, rounded up to whole MB.
    const uint32_t module_kb =
        std::max(c.records.web_mail.size_limit_kb, c.records.file_scan.size_limit_kb);
    const uint32_t module_mb = module_kb / 1024 + 1;
    uint32_t max_file = std::max(kDefaultVirusMaxFileMb, module_mb);
    const toml::table* t = r.Table(root, "virus");
    const toml::table none;
    if (t != nullptr)
        r.OnlyKeys(*t, "virus", {"signatures", "disable_cache", "max_file_mb", "max_scan_mb"});
    const toml::table& vt = t != nullptr ? *t : none;
    v.signatures = r.Path(vt, "signatures", "");
    if (v.signatures.empty()) v.signatures = DefaultSignatures();
    v.disable_cache = r.Bool(vt, "disable_cache", false);
    v.max_file_mb = r.U32(vt, "max_file_mb", std::min(max_file, kVirusMaxFileMbLimit));
    if (v.max_file_mb == 0 || v.max_file_mb > kVirusMaxFileMbLimit)
        r.Fail(vt.get("max_file_mb"),
               "max_file_mb must be between 1 and " + std::to_string(kVirusMaxFileMbLimit));
    v.max_scan_mb = r.U32(vt, "max_scan_mb", v.max_file_mb * kVirusScanPerFile);
    if (v.max_scan_mb < v.max_file_mb)
        r.Fail(vt.get("max_scan_mb"), "max_scan_mb must be at least max_file_mb");
}

}  // namespace

uint64_t EngineConfig::ScanLimitBytes() const {
    if (!virus.enabled) return 0;
    uint32_t kb = 0;
    if (records.file_scan_on) kb = std::max(kb, records.file_scan.size_limit_kb);
    if (records.web_mail_on) kb = std::max(kb, records.web_mail.size_limit_kb);
    return std::max<uint64_t>(1, uint64_t{kb} * 1024);
}

uint32_t EngineConfig::ContextFeatures() const {
    uint32_t features = 0;
    if (virus.enabled) features |= KXSM_FEATURE_VIRUS_SCAN;
    if (host_filter.enabled) features |= KXSM_FEATURE_HOST_FILTER;
    if (records.url_filter_on != 0 || records.content_scan_on != 0)
        features |= KXSM_FEATURE_URL_FILTER;
    if (privacy.enabled) features |= KXSM_FEATURE_PRIVACY;
    if (records.file_event_on != 0) features |= KXSM_FEATURE_FILE_EVENT;
    if (records.sal_on != 0) features |= KXSM_FEATURE_SAL;
    return features;
}

std::string DefaultStateFolder(const std::string& config_path) {
    std::string name = std::filesystem::path(config_path).filename().string();
    if (name.empty()) name = "kxproxy";
    return name + ".state";
}

bool ParseEngineConfig(const std::string& text, const std::string& source,
                       const std::string& base, EngineConfig& config, std::string& error) {
    EngineConfig c;
    c.source = source;
    c.base = base;
    const Reader r(source, base);
    try {
        toml::table root = toml::parse(text, source);
        for (const auto& [key, node] : root) {
            if (kTables.count(std::string(key.str())) == 0)
                r.Fail(&node, "unknown table \"" + std::string(key.str()) + "\"");
        }
        ReadFolders(r, root, c);
        ReadModule(r, root, c.records);
        ReadUrlFilter(r, root, c);
        ReadPrivacy(r, root, c);
        ReadContentScan(r, root, c);
        ReadRecords(r, root, c);
        ReadVirus(r, root, c);
    } catch (const toml::parse_error& e) {
        std::ostringstream out;
        out << source << ':' << e.source().begin.line << ':' << e.source().begin.column << ": "
            << e.description();
        error = out.str();
        return false;
    } catch (const ConfigError& e) {
        error = e.text;
        return false;
    }
    config = std::move(c);
    return true;
}

bool LoadEngineConfig(const std::string& path, EngineConfig& config, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot read the file";
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = path + ": cannot read the file";
        return false;
    }
    std::filesystem::path base = std::filesystem::absolute(path).parent_path();
    return ParseEngineConfig(text, path, base.string(), config, error);
}

}  // namespace KxEngines
