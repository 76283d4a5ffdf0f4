// The proxy-side lock and its scoped holder: the foundation's lock classes
// under the names the module uses.
#pragma once

#include "KxComn_Sync.h"

// Re-entrant for the owning thread.
class CKxCriticalSection : public KxCommon::Synchronize::CriticalSection {};

// Holds a CKxCriticalSection for a scope; Unlock releases early.
class KxpxSingleLock : public KxCommon::Synchronize::SingleLock {
public:
    explicit KxpxSingleLock(CKxCriticalSection* lock) : SingleLock(lock) {}
};
