#include "PartialDownloadUrlList.h"

#include <new>

#include "KxPlatform.h"
#include "KxTrace.h"

using KxCommon::kLevelTrace;

CPartialDownloadUrlList::CPartialDownloadUrlList() = default;

CPartialDownloadUrlList::~CPartialDownloadUrlList() { Clear(); }

uint32_t CPartialDownloadUrlList::Now() const {
    return clock_ ? clock_() : KxPlatform::TickCount() / 1000;
}

bool CPartialDownloadUrlList::Lookup(const char* url) {
    CMatchingUrl matching;
    if (!matching.Set(url)) return false;
    bool hit = false;
    {
        KxpxSingleLock hold(&lock_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->record->Test(matching)) {
                it->stamp = Now();
                entries_.splice(entries_.end(), entries_, it);
                hit = true;
                break;
            }
        }
    }
    RemoveOldEntries();
    return hit;
}

bool CPartialDownloadUrlList::AddUrl(const char* url) {
    // One hold over the look-up and the add (the lock is recursive), so two
    // threads stopping the same download add it once.
    KxpxSingleLock hold(&lock_);
    if (Lookup(url)) {
        KXTRACE(kLevelTrace,
                "CPartialDownloadUrlList::AddUrl: Partial Download - URL: %s is already in lookup "
                "table, refreshed timeout.",
                url);
        return true;
    }
    return Add(url);
}

bool CPartialDownloadUrlList::Add(const char* url) {
    KxpxSingleLock hold(&lock_);
    if (max_entries_ != 0 && count_ >= max_entries_ && !entries_.empty()) {
        entries_.pop_front();
        --count_;
        KXTRACE(kLevelTrace,
                "CPartialDownloadUrlList::Add: Lookup table has reached maximum entry, removing "
                "the very first entry.");
    }
    try {
        auto record = std::make_unique<CMatchingUrlRecord>();
        if (!record->Set(url)) return false;
        entries_.push_back(Entry{std::move(record), Now()});
    } catch (const std::bad_alloc&) {
        return false;
    }
    ++count_;
    KXTRACE(kLevelTrace, "CPartialDownloadUrlList::Add: New URL entry was added: %s (count: %ld/%ld).",
            url, static_cast<int32_t>(count_), static_cast<int32_t>(max_entries_));
    return true;
}

void CPartialDownloadUrlList::RemoveOldEntries() {
    KxpxSingleLock hold(&lock_);
    if (timeout_ == 0) return;
    const uint32_t now = Now();
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Unsigned: a wrapped clock makes old stamps look very old.
        if (now - it->stamp < timeout_) {
            ++it;
            continue;
        }
        it = entries_.erase(it);
        --count_;
        KXTRACE(kLevelTrace,
                "CPartialDownloadUrlList::RemoveOldEntries: A URL entry was removed. (count: "
                "%ld/%ld).",
                static_cast<int32_t>(count_), static_cast<int32_t>(max_entries_));
    }
}

void CPartialDownloadUrlList::Clear() {
    KxpxSingleLock hold(&lock_);
    entries_.clear();
    count_ = 0;
}

void CPartialDownloadUrlList::SetTimeout(uint32_t seconds) {
    KxpxSingleLock hold(&lock_);
    timeout_ = seconds;
}

void CPartialDownloadUrlList::SetMaxEntries(uint32_t count) {
    KxpxSingleLock hold(&lock_);
    max_entries_ = count;
}

void CPartialDownloadUrlList::SetClock(Clock clock) {
    KxpxSingleLock hold(&lock_);
    clock_ = std::move(clock);
}

uint32_t CPartialDownloadUrlList::Count() {
    KxpxSingleLock hold(&lock_);
    return count_;
}
