// URL rating from category list folders: each category folder holds list
// files of domains (a domain covers its sub-domains) and URL prefixes. An
// entry with a port ("host:8080", "http://host:8080/path") matches that
// port only; one without matches every port (http 80 and https 443 when
// the URL names none). A
// local cache answers the fast lookup of the asynchronous path; the full
// rating fills it, in shards with a lock each, so scan threads rating
// different URLs do not wait on each other. Thread-safe once loaded.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "EngineConfig.h"
#include "kxsm/KxsmRecords.h"

namespace KxEngines {

class UrlRating {
public:
    // Reads every list file of every category folder; false with `error`
    // ("FILE:LINE: what", or the folder and what is wrong). Without
    // `lookups` nothing asks Lookup, so the full rating fills no cache.
    bool Load(const UrlRatingConfig& config, std::string& error, bool lookups = true);

    // The full rating: the category of the longest matching URL prefix,
    // else of the nearest listed domain; a pass with no category code (the
    // module then does nothing) when nothing matches. Fills the cache.
    KxsmUrlFilterVerdict Rate(std::string_view url);
    // The local-cache lookup: the cached verdict, or result 2 (not cached).
    KxsmUrlFilterVerdict Lookup(std::string_view url);

    size_t CachedEntries() const;

    // A list entry and where it was read.
    struct Entry {
        size_t category = 0;
        uint16_t port = 0;  // 0: every port
        std::string file;
        int line = 0;
        std::string text;   // the line as written
        bool operator==(const Entry&) const = default;
    };
    // The entry that rates `url`, null when none; its category is
    // Categories()[entry->category].
    const Entry* Match(std::string_view url) const;
    const std::vector<Category>& Categories() const { return categories_; }
    // Whether both hold the same categories and entries (and cache size;
    // whether lookups come is the module's setting, told on its own).
    bool SameLists(const UrlRating& other) const {
        return categories_ == other.categories_ && engine_version_ == other.engine_version_ &&
               cache_limit_ == other.cache_limit_ && domains_ == other.domains_ &&
               prefixes_ == other.prefixes_;
    }

private:
    struct Prefix {
        std::string text;  // lower case, no scheme or port
        Entry entry;
        bool operator==(const Prefix&) const = default;
    };
    KxsmUrlFilterVerdict VerdictFor(const Category* category) const;
    static std::string CacheKey(std::string_view url);

    // One part of the local cache, picked by the key's hash: every scan
    // thread rates through here, so different URLs take different locks.
    struct alignas(64) CacheShard {
        mutable std::mutex mu;
        size_t limit = 0;  // the shards' limits add up to cache_limit_
        // Most recently used first.
        std::list<std::pair<std::string, KxsmUrlFilterVerdict>> lru;
        std::unordered_map<std::string, decltype(lru)::iterator> index;
    };
    static constexpr size_t kMaxShards = 16;
    // Below this many entries a shard's LRU order would stray too far from
    // the whole cache's.
    static constexpr size_t kMinShardEntries = 64;
    CacheShard& ShardFor(std::string_view key);

    std::vector<Category> categories_;
    std::string engine_version_;
    // By host, in the order read: the first whose port fits decides.
    std::unordered_map<std::string, std::vector<Entry>> domains_;
    std::unordered_map<std::string, std::vector<Prefix>> prefixes_;  // by host

    size_t cache_limit_ = 0;  // as configured
    size_t shard_count_ = 0;  // a power of two; 0: no cache kept
    std::array<CacheShard, kMaxShards> shards_;
};

}  // namespace KxEngines
