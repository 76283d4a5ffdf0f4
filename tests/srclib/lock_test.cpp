// Lock classes of the foundation library and of the proxy side.
#include <gtest/gtest.h>

#include <string>

#include "KxComn_Sync.h"
#include "KxpxLock.h"

namespace {

namespace Sync = KxCommon::Synchronize;

// Records the calls made on it.
class RecordingLock : public Sync::Base {
public:
    void Lock() override { log += "L"; }
    void Unlock() override { log += "U"; }
    std::string log;
};

TEST(SingleLock, ReleasesOnEveryPath) {
    RecordingLock lock;
    {
        Sync::SingleLock hold(&lock);
        EXPECT_EQ(lock.log, "L");
    }
    EXPECT_EQ(lock.log, "LU");

    lock.log.clear();
    {
        Sync::SingleLock hold(&lock);
        hold.Unlock();  // early release: the destructor must not unlock again
        hold.Unlock();
    }
    EXPECT_EQ(lock.log, "LU");

    lock.log.clear();
    try {
        Sync::SingleLock hold(&lock);
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(lock.log, "LU");

    Sync::SingleLock none(nullptr);
    none.Unlock();
}

struct Shared {
    Sync::CriticalSection sync_lock;
    CKxCriticalSection proxy_lock;
    long sync_count = 0;
    long proxy_count = 0;
};

uint32_t Work(void* arg) {
    Shared* s = static_cast<Shared*>(arg);
    for (int i = 0; i < 50000; ++i) {
        {
            Sync::SingleLock outer(&s->sync_lock);
            Sync::SingleLock inner(&s->sync_lock);  // re-entrant for the owner
            const long seen = s->sync_count;
            s->sync_count = seen + 1;
        }
        {
            KxpxSingleLock outer(&s->proxy_lock);
            KxpxSingleLock inner(&s->proxy_lock);
            const long seen = s->proxy_count;
            s->proxy_count = seen + 1;
        }
    }
    return 0;
}

TEST(CriticalSections, SerialiseThreadsAndAllowRecursion) {
    Shared shared;
    KxPlatform::ThreadHandle threads[3];
    for (auto& t : threads) {
        t = KxPlatform::StartThread(Work, &shared);
        ASSERT_NE(t, nullptr);
    }
    for (auto& t : threads) {
        EXPECT_TRUE(KxPlatform::WaitThread(t, KxPlatform::kInfinite));
        KxPlatform::CloseThread(t);
    }
    EXPECT_EQ(shared.sync_count, 150000);
    EXPECT_EQ(shared.proxy_count, 150000);
}

TEST(KxpxSingleLock, EarlyUnlockLetsOthersIn) {
    static CKxCriticalSection lock;
    KxpxSingleLock hold(&lock);
    hold.Unlock();
    KxPlatform::ThreadHandle t = KxPlatform::StartThread(
        [](void*) -> uint32_t {
            KxpxSingleLock other(&lock);
            return 5;
        },
        nullptr);
    uint32_t code = 0;
    // Bounded: a lock still held would leave the thread blocked.
    EXPECT_TRUE(KxPlatform::WaitThread(t, 10000, &code));
    EXPECT_EQ(code, 5u);
    KxPlatform::CloseThread(t);
}

}  // namespace
