// The proxy-side locks and their scoped holders: the foundation's lock
// classes under the names the module uses.
#pragma once

#include "KxComn_Sync.h"

// Re-entrant for the owning thread.
class CKxCriticalSection : public KxCommon::Synchronize::CriticalSection {};

// Reader-writer lock: KxpxSingleLock holds it alone, KxpxSharedLock beside
// other readers. Not re-entrant.
class CKxSharedSection : public KxCommon::Synchronize::SharedSection {};

// Holds a lock alone for a scope; Unlock releases early.
class KxpxSingleLock : public KxCommon::Synchronize::SingleLock {
public:
    explicit KxpxSingleLock(CKxCriticalSection* lock) : SingleLock(lock) {}
    explicit KxpxSingleLock(CKxSharedSection* lock) : SingleLock(lock) {}
};

// Holds a CKxSharedSection shared for a scope.
class KxpxSharedLock : public KxCommon::Synchronize::SharedLock {
public:
    explicit KxpxSharedLock(CKxSharedSection* lock) : SharedLock(lock) {}
};
