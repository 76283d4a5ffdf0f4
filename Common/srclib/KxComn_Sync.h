// Lock classes of the foundation library.
#pragma once

#include "KxPlatform.h"

namespace KxCommon::Synchronize {

class Base {
public:
    Base() = default;
    virtual ~Base() = default;
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
};

// Re-entrant for the owning thread.
class CriticalSection : public Base {
public:
    void Lock() override { cs_.Lock(); }
    void Unlock() override { cs_.Unlock(); }

private:
    KxPlatform::CriticalSection cs_;
};

// Holds a lock for a scope, so every return path releases it.
class SingleLock {
public:
    explicit SingleLock(Base* lock) : lock_(lock) {
        if (lock_ != nullptr) {
            lock_->Lock();
            held_ = true;
        }
    }
    ~SingleLock() { Unlock(); }
    SingleLock(const SingleLock&) = delete;
    SingleLock& operator=(const SingleLock&) = delete;

    // Releases early; the destructor then does nothing.
    void Unlock() {
        if (held_) {
            held_ = false;
            lock_->Unlock();
        }
    }

private:
    Base* lock_;
    bool held_ = false;
};

}  // namespace KxCommon::Synchronize
