// Locks, events, threads and clocks of the platform layer.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>

#include "KxPlatform.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using KxPlatform::CriticalSection;
using KxPlatform::Event;

TEST(CriticalSection, IsReentrantForItsOwner) {
    CriticalSection cs;
    cs.Lock();
    cs.Lock();  // would deadlock on a plain mutex
    cs.Unlock();
    cs.Unlock();
    KxPlatform::ScopedLock again(cs);
    SUCCEED();
}

struct Counter {
    CriticalSection cs;
    long value = 0;
};

uint32_t AddMany(void* arg) {
    Counter* counter = static_cast<Counter*>(arg);
    for (int i = 0; i < 100000; ++i) {
        KxPlatform::ScopedLock outer(counter->cs);
        KxPlatform::ScopedLock inner(counter->cs);
        const long seen = counter->value;
        counter->value = seen + 1;
    }
    return 0;
}

TEST(CriticalSection, SerialisesTwoThreads) {
    Counter counter;
    KxPlatform::ThreadHandle a = KxPlatform::StartThread(AddMany, &counter);
    KxPlatform::ThreadHandle b = KxPlatform::StartThread(AddMany, &counter);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(KxPlatform::WaitThread(a, KxPlatform::kInfinite));
    EXPECT_TRUE(KxPlatform::WaitThread(b, KxPlatform::kInfinite));
    KxPlatform::CloseThread(a);
    KxPlatform::CloseThread(b);
    EXPECT_EQ(counter.value, 200000);
}

struct LockHolder {
    CriticalSection* cs;
    Event* locked;
    Event* release;
};

uint32_t HoldLock(void* arg) {
    LockHolder* h = static_cast<LockHolder*>(arg);
    h->cs->Lock();
    h->locked->Set();
    h->release->Wait(KxPlatform::kInfinite);
    h->cs->Unlock();
    return 0;
}

uint32_t TakeLock(void* arg) {
    CriticalSection* cs = static_cast<CriticalSection*>(arg);
    cs->Lock();
    cs->Unlock();
    return 1;
}

TEST(CriticalSection, OtherThreadWaitsForTheOwner) {
    CriticalSection cs;
    Event locked(true, false), release(true, false);
    LockHolder holder{&cs, &locked, &release};
    KxPlatform::ThreadHandle owner = KxPlatform::StartThread(HoldLock, &holder);
    ASSERT_TRUE(locked.Wait(KxPlatform::kInfinite));
    KxPlatform::ThreadHandle taker = KxPlatform::StartThread(TakeLock, &cs);
    EXPECT_FALSE(KxPlatform::WaitThread(taker, 50));  // blocked behind the owner
    release.Set();
    uint32_t code = 0;
    EXPECT_TRUE(KxPlatform::WaitThread(taker, KxPlatform::kInfinite, &code));
    EXPECT_EQ(code, 1u);
    EXPECT_TRUE(KxPlatform::WaitThread(owner, KxPlatform::kInfinite));
    KxPlatform::CloseThread(taker);
    KxPlatform::CloseThread(owner);
}

TEST(Event, ManualResetStaysSetForEveryWaiter) {
    Event e(true, false);
    EXPECT_FALSE(e.Wait(0));
    e.Set();
    EXPECT_TRUE(e.Wait(0));
    EXPECT_TRUE(e.Wait(10));
    e.Reset();
    EXPECT_FALSE(e.Wait(0));
    Event initially(true, true);
    EXPECT_TRUE(initially.Wait(0));
}

TEST(Event, AutoResetReleasesOneWait) {
    Event e(false, true);
    EXPECT_TRUE(e.Wait(0));
    EXPECT_FALSE(e.Wait(0));
    e.Set();
    e.Set();  // not counted: still one release
    EXPECT_TRUE(e.Wait(10));
    EXPECT_FALSE(e.Wait(0));
}

TEST(Event, TimedWaitLastsAtLeastTheTimeout) {
    Event e(true, false);
    const uint32_t start = KxPlatform::TickCount();
    EXPECT_FALSE(e.Wait(60));
    EXPECT_GE(KxPlatform::TickCount() - start, 59u);
}

struct Waker {
    Event* event;
    std::atomic<int> woken{0};
};

uint32_t WaitAndCount(void* arg) {
    Waker* w = static_cast<Waker*>(arg);
    if (w->event->Wait(KxPlatform::kInfinite)) ++w->woken;
    return 0;
}

TEST(Event, SetWakesWaitingThreads) {
    for (bool manual : {true, false}) {
        Event e(manual, false);
        Waker waker{&e};
        KxPlatform::ThreadHandle t1 = KxPlatform::StartThread(WaitAndCount, &waker);
        KxPlatform::ThreadHandle t2 = KxPlatform::StartThread(WaitAndCount, &waker);
        KxPlatform::Sleep(20);
        e.Set();
        if (!manual) {
            // An auto-reset event lets one waiter through per Set.
            for (int i = 0; i < 500 && waker.woken.load() == 0; ++i) KxPlatform::Sleep(10);
            KxPlatform::Sleep(20);
            EXPECT_EQ(waker.woken.load(), 1);
            e.Set();
        }
        EXPECT_TRUE(KxPlatform::WaitThread(t1, KxPlatform::kInfinite));
        EXPECT_TRUE(KxPlatform::WaitThread(t2, KxPlatform::kInfinite));
        KxPlatform::CloseThread(t1);
        KxPlatform::CloseThread(t2);
        EXPECT_EQ(waker.woken.load(), 2) << "manual=" << manual;
    }
}

uint32_t ReturnArg(void* arg) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)); }

uint32_t WaitForEvent(void* arg) {
    static_cast<Event*>(arg)->Wait(KxPlatform::kInfinite);
    return 7;
}

TEST(Thread, ExitCodeAndRepeatedWait) {
    KxPlatform::ThreadHandle t =
        KxPlatform::StartThread(ReturnArg, reinterpret_cast<void*>(uintptr_t{0xFFFFFFF0u}));
    ASSERT_NE(t, nullptr);
    uint32_t code = 0;
    EXPECT_TRUE(KxPlatform::WaitThread(t, KxPlatform::kInfinite, &code));
    EXPECT_EQ(code, 0xFFFFFFF0u);
    code = 0;
    EXPECT_TRUE(KxPlatform::WaitThread(t, 0, &code));  // an ended thread stays signalled
    EXPECT_EQ(code, 0xFFFFFFF0u);
    KxPlatform::CloseThread(t);
}

TEST(Thread, WaitTimesOutWhileTheThreadRuns) {
    Event go(true, false);
    KxPlatform::ThreadHandle t = KxPlatform::StartThread(WaitForEvent, &go);
    ASSERT_NE(t, nullptr);
    uint32_t code = 99;
    EXPECT_FALSE(KxPlatform::WaitThread(t, 0, &code));
    EXPECT_FALSE(KxPlatform::WaitThread(t, 30, &code));
    EXPECT_EQ(code, 99u);
    go.Set();
    EXPECT_TRUE(KxPlatform::WaitThread(t, KxPlatform::kInfinite, &code));
    EXPECT_EQ(code, 7u);
    KxPlatform::CloseThread(t);
}

TEST(Thread, ClosingARunningThreadDetachesIt) {
    static Event go(true, false);
    static Event finished(true, false);
    KxPlatform::ThreadHandle t = KxPlatform::StartThread(
        [](void*) -> uint32_t {
            go.Wait(KxPlatform::kInfinite);
            finished.Set();
            return 0;
        },
        nullptr);
    ASSERT_NE(t, nullptr);
    KxPlatform::CloseThread(t);  // the thread keeps running on its own
    go.Set();
    EXPECT_TRUE(finished.Wait(KxPlatform::kInfinite));
}

TEST(Thread, BadArguments) {
    EXPECT_EQ(KxPlatform::StartThread(nullptr, nullptr), nullptr);
    EXPECT_FALSE(KxPlatform::WaitThread(nullptr, 0));
    KxPlatform::CloseThread(nullptr);
}

TEST(Time, SleepAdvancesTheTickCount) {
    const uint32_t start = KxPlatform::TickCount();
    KxPlatform::Sleep(30);
    const uint32_t elapsed = KxPlatform::TickCount() - start;
#ifdef _WIN32
    // The system tick moves in steps of up to 16 ms.
    EXPECT_GE(elapsed, 14u);
#else
    EXPECT_GE(elapsed, 29u);
#endif
}

TEST(Time, SystemTimeMatchesTheCalendar) {
    KxPlatform::SystemTime st{};
    const std::time_t before = std::time(nullptr);
    KxPlatform::GetSystemTime(&st);
    const std::time_t after = std::time(nullptr);
    const std::tm expected = *std::gmtime(&before);
    EXPECT_LT(st.milliseconds, 1000);
    // time() may run on a coarser clock than the platform's, so allow a second
    // either way around the calls.
    const long seconds = st.hour * 3600L + st.minute * 60L + st.second;
    const std::tm first = *std::gmtime(&before);
    const std::tm last = *std::gmtime(&after);
    const long lo = first.tm_hour * 3600L + first.tm_min * 60L + first.tm_sec - 1;
    const long hi = last.tm_hour * 3600L + last.tm_min * 60L + last.tm_sec + 1;
    if (lo >= 0 && hi < 86400) {  // not across midnight
        EXPECT_EQ(st.year, expected.tm_year + 1900);
        EXPECT_EQ(st.month, expected.tm_mon + 1);
        EXPECT_EQ(st.day_of_week, expected.tm_wday);  // 0 = Sunday
        EXPECT_EQ(st.day, expected.tm_mday);
        EXPECT_GE(seconds, lo);
        EXPECT_LE(seconds, hi);
    }
    KxPlatform::SystemTime local{};
    KxPlatform::GetLocalTime(&local);
    EXPECT_GE(local.month, 1);
    EXPECT_LE(local.month, 12);
    EXPECT_LE(local.day_of_week, 6);
}

TEST(Process, IdsAreThoseOfTheCaller) {
    EXPECT_NE(KxPlatform::CurrentProcessId(), 0u);
    const uint32_t main_tid = KxPlatform::CurrentThreadId();
    EXPECT_EQ(KxPlatform::CurrentThreadId(), main_tid);
    static uint32_t other_tid = 0;
    KxPlatform::ThreadHandle t = KxPlatform::StartThread(
        [](void*) -> uint32_t {
            other_tid = KxPlatform::CurrentThreadId();
            return 0;
        },
        nullptr);
    ASSERT_TRUE(KxPlatform::WaitThread(t, KxPlatform::kInfinite));
    KxPlatform::CloseThread(t);
    EXPECT_NE(other_tid, 0u);
    EXPECT_NE(other_tid, main_tid);
}

#ifndef _WIN32
// The ids are kept after the first call: a forked child must not answer
// with its parent's.
TEST(Process, ForkedChildGetsItsOwnIds) {
    const uint32_t parent_pid = KxPlatform::CurrentProcessId();
    const uint32_t parent_tid = KxPlatform::CurrentThreadId();
    ASSERT_EQ(parent_pid, static_cast<uint32_t>(getpid()));
    ASSERT_EQ(parent_tid, static_cast<uint32_t>(gettid()));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool own = KxPlatform::CurrentProcessId() == static_cast<uint32_t>(getpid()) &&
                         KxPlatform::CurrentThreadId() == static_cast<uint32_t>(gettid()) &&
                         KxPlatform::CurrentProcessId() != parent_pid;
        _exit(own ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(KxPlatform::CurrentProcessId(), parent_pid);
    EXPECT_EQ(KxPlatform::CurrentThreadId(), parent_tid);
}
#endif

}  // namespace
