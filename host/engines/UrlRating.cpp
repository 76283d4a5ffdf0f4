#include "UrlRating.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "ListFile.h"
#include "KxAscii.h"
#include "Verdicts.h"

namespace KxEngines {

namespace {

// The URL without its scheme, in lower case.
std::string WithoutScheme(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    return KxPlatform::AsciiLowerCopy(url);
}

}  // namespace

bool UrlRating::Load(const UrlRatingConfig& config, std::string& error, bool lookups) {
    namespace fs = std::filesystem;
    categories_ = config.categories;
    engine_version_ = config.engine_version;
    cache_limit_ = config.cache_entries;
    shard_count_ = 0;
    for (CacheShard& s : shards_) {
        std::lock_guard<std::mutex> lock(s.mu);
        s.limit = 0;
        s.lru.clear();
        s.index.clear();
    }
    if (lookups && cache_limit_ > 0) {
        shard_count_ = 1;
        while (shard_count_ < kMaxShards && cache_limit_ / (shard_count_ * 2) >= kMinShardEntries)
            shard_count_ *= 2;
        // Split whole: the first shards take the remainder.
        for (size_t i = 0; i < shard_count_; ++i) {
            shards_[i].limit =
                cache_limit_ / shard_count_ + (i < cache_limit_ % shard_count_ ? 1 : 0);
        }
    }
    domains_.clear();
    prefixes_.clear();
    std::error_code ec;
    if (!fs::is_directory(config.lists, ec)) {
        error = config.lists + ": not a folder of category lists";
        return false;
    }
    std::set<std::string> known;
    for (const Category& c : categories_) known.insert(c.key);
    std::vector<std::string> folders;
    for (const fs::directory_entry& e : fs::directory_iterator(config.lists, ec)) {
        if (!e.is_directory(ec)) continue;
        const std::string name = e.path().filename().string();
        if (known.count(name) == 0) {
            error = e.path().string() + ": no [url_filter.categories." + name +
                    "] table gives this category's code and group";
            return false;
        }
        folders.push_back(name);
    }
    if (ec) {
        error = config.lists + ": " + ec.message();
        return false;
    }
    for (size_t index = 0; index < categories_.size(); ++index) {
        const Category& cat = categories_[index];
        if (std::find(folders.begin(), folders.end(), cat.key) == folders.end()) {
            error = cat.folder + ": the folder of category \"" + cat.key + "\" is missing";
            return false;
        }
        std::vector<std::string> files;
        for (const fs::directory_entry& e : fs::directory_iterator(cat.folder, ec)) {
            if (e.is_regular_file(ec)) files.push_back(e.path().string());
        }
        std::sort(files.begin(), files.end());
        for (const std::string& file : files) {
            auto entry = [&](int number, std::string_view line, std::string& what) {
                std::string_view bare = line;
                if (const size_t scheme = bare.find("://"); scheme != std::string_view::npos)
                    bare.remove_prefix(scheme + 3);
                const size_t slash = bare.find_first_of("/?");
                const std::string_view authority = bare.substr(0, slash);
                std::string_view name;
                uint16_t port = 0;
                if (!SplitHostPort(authority, name, port)) {
                    what = "\"" + std::string(line) + "\" has a port that is not 1 to 65535";
                    return false;
                }
                const std::string host = NormalizeHost(name);
                if (host.empty() || (slash != std::string::npos && line.substr(0, 2) == "*.")) {
                    what = "\"" + std::string(line) + "\" is neither a domain nor a URL prefix";
                    return false;
                }
                Entry e{index, port, file, number, std::string(line)};
                if (slash == std::string::npos) {
                    domains_[host].push_back(std::move(e));
                } else {
                    // Spelled as the rated URLs are, so "a//b" or "%7Euser" still match.
                    const std::string path =
                        KxPlatform::AsciiLowerCopy(NormalizedPath(bare.substr(slash)));
                    prefixes_[host].push_back(Prefix{host + path, std::move(e)});
                }
                return true;
            };
            if (!ReadListFile(file, entry, error)) return false;
        }
    }
    return true;
}

const UrlRating::Entry* UrlRating::Match(std::string_view url) const {
    const std::string text = WithoutScheme(url);
    std::string host = KxPlatform::AsciiLowerCopy(UrlHost(url));
    // Entries hold IPv6 addresses without their brackets.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const uint16_t port = UrlPort(url);
    auto fits = [port](const Entry& e) { return e.port == 0 || e.port == port; };
    // Path and query after the host, port dropped.
    const size_t rest_at = KxPlatform::FindFirstOf(text, "/?");
    const std::string rest = rest_at == std::string::npos ? "/" : text.substr(rest_at);
    const std::string bare = host + rest;
    if (auto it = prefixes_.find(host); it != prefixes_.end()) {
        const Prefix* best = nullptr;
        for (const Prefix& p : it->second) {
            if (fits(p.entry) && bare.compare(0, p.text.size(), p.text) == 0 &&
                (best == nullptr || p.text.size() > best->text.size()))
                best = &p;
        }
        if (best != nullptr) return &best->entry;
    }
    // The nearest listed domain: the host itself, then each parent.
    std::string_view h(host);
    while (!h.empty()) {
        if (auto it = domains_.find(std::string(h)); it != domains_.end()) {
            for (const Entry& e : it->second) {
                if (fits(e)) return &e;
            }
        }
        const size_t dot = h.find('.');
        if (dot == std::string_view::npos) break;
        h.remove_prefix(dot + 1);
    }
    return nullptr;
}

KxsmUrlFilterVerdict UrlRating::VerdictFor(const Category* c) const {
    KxsmUrlFilterVerdict v{};
    SetField(v.engine_version, engine_version_);
    if (c == nullptr) return v;
    v.result = c->block ? kUrlResultBlock : kUrlResultPass;
    v.category = c->number;
    SetField(v.group_code, c->group_code);
    SetField(v.group_name, c->group_name);
    SetField(v.category_code, c->code);
    SetField(v.category_name, c->name);
    v.credibility = c->credibility;
    SetField(v.credibility_text, c->credibility_text);
    v.score = c->score;
    v.block_kind = c->block_kind;
    SetField(v.log_code_a, c->code);
    SetField(v.log_code_b, c->group_code);
    return v;
}

// The rating depends on the port too ("host:443" entries), and a URL
// without one takes its scheme's: the key holds it beside the URL.
std::string UrlRating::CacheKey(std::string_view url) {
    const uint16_t port = UrlPort(url);
    std::string key;
    key.reserve(url.size() + 2);
    key.push_back(static_cast<char>(port >> 8));
    key.push_back(static_cast<char>(port & 0xff));
    key += WithoutScheme(url);
    return key;
}

UrlRating::CacheShard& UrlRating::ShardFor(std::string_view key) {
    const size_t h = std::hash<std::string_view>{}(key);
    // The high bits: the shard's map buckets by the low ones.
    return shards_[(h >> 32 ^ h >> 7) & (shard_count_ - 1)];
}

KxsmUrlFilterVerdict UrlRating::Rate(std::string_view url) {
    const Entry* e = Match(url);
    const KxsmUrlFilterVerdict v = VerdictFor(e != nullptr ? &categories_[e->category] : nullptr);
    if (shard_count_ == 0) return v;
    std::string key = CacheKey(url);
    CacheShard& s = ShardFor(key);
    std::lock_guard<std::mutex> lock(s.mu);
    if (auto it = s.index.find(key); it != s.index.end()) {
        it->second->second = v;
        s.lru.splice(s.lru.begin(), s.lru, it->second);
        return v;
    }
    s.lru.emplace_front(key, v);
    s.index.emplace(std::move(key), s.lru.begin());
    if (s.lru.size() > s.limit) {
        s.index.erase(s.lru.back().first);
        s.lru.pop_back();
    }
    return v;
}

KxsmUrlFilterVerdict UrlRating::Lookup(std::string_view url) {
    KxsmUrlFilterVerdict v{};
    v.result = kUrlResultNotCached;
    if (shard_count_ == 0) return v;
    const std::string key = CacheKey(url);
    CacheShard& s = ShardFor(key);
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.index.find(key);
    if (it == s.index.end()) return v;
    s.lru.splice(s.lru.begin(), s.lru, it->second);
    return it->second->second;
}

size_t UrlRating::CachedEntries() const {
    size_t n = 0;
    for (size_t i = 0; i < shard_count_; ++i) {
        const CacheShard& s = shards_[i];
        std::lock_guard<std::mutex> lock(s.mu);
        n += s.lru.size();
    }
    return n;
}

}  // namespace KxEngines
