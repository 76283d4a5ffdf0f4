// URLs of downloads stopped in reset mode, remembered for a while so that
// later partial requests for them can be refused. One list per process,
// shared by every scan context; every operation holds the list lock.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "KxpxLock.h"
#include "UrlPattern.h"

class CPartialDownloadUrlList {
public:
    // Seconds on a wrapping 32-bit clock.
    using Clock = std::function<uint32_t()>;

    CPartialDownloadUrlList();
    virtual ~CPartialDownloadUrlList();
    CPartialDownloadUrlList(const CPartialDownloadUrlList&) = delete;
    CPartialDownloadUrlList& operator=(const CPartialDownloadUrlList&) = delete;

    // True when the URL is now listed (added, or found and refreshed).
    bool AddUrl(const char* url);
    // True when a new entry was added.
    bool Add(const char* url);
    // True when an entry matches; that entry is refreshed. Purges old
    // entries afterwards, unless the URL cannot be read at all.
    bool Lookup(const char* url);
    void RemoveOldEntries();
    void Clear();

    // 0 keeps entries for ever / allows any number of them.
    void SetTimeout(uint32_t seconds);
    void SetMaxEntries(uint32_t count);
    // Replaces the tick-count clock (tests).
    void SetClock(Clock clock);

    uint32_t Count();

private:
    struct Entry {
        std::unique_ptr<CMatchingUrlRecord> record;
        uint32_t stamp;
    };

    uint32_t Now() const;

    std::list<Entry> entries_;  // oldest first
    uint32_t count_ = 0;
    CKxCriticalSection lock_;
    uint32_t timeout_ = 0;
    uint32_t max_entries_ = 0;
    Clock clock_;
};
