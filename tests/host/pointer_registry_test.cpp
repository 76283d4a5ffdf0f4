#include "PointerRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

void* Ptr(uint64_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

// Against a plain set, through growth and the back-shift of erased runs:
// addresses 16 bytes apart, as heap blocks are, crowd a few shards.
TEST(PointerRegistry, BehavesAsASetThroughGrowthAndErasure) {
    KxHost::PointerRegistry registry;
    std::set<void*> model;
    std::mt19937_64 rng(7);
    for (int step = 0; step < 200000; ++step) {
        void* p = Ptr(0x10000 + 16 * (rng() % 5000));
        switch (rng() % 3) {
            case 0:
                ASSERT_TRUE(registry.Insert(p));
                model.insert(p);
                break;
            case 1:
                ASSERT_EQ(model.erase(p) == 1, registry.Erase(p)) << step;
                break;
            default:
                ASSERT_EQ(model.count(p) == 1, registry.Contains(p)) << step;
        }
    }
    EXPECT_EQ(model.size(), registry.Size());
    for (void* p : model) ASSERT_TRUE(registry.Contains(p));

    std::vector<void*> all = registry.TakeAll();
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::vector<void*>(model.begin(), model.end()), all);
    EXPECT_EQ(0u, registry.Size());
    EXPECT_FALSE(registry.Erase(*model.begin()));
    EXPECT_TRUE(registry.Insert(*model.begin()));  // usable after TakeAll
}

TEST(PointerRegistry, InsertingTwiceKeepsOneEntry) {
    KxHost::PointerRegistry registry;
    EXPECT_TRUE(registry.Insert(Ptr(0x1000)));
    EXPECT_TRUE(registry.Insert(Ptr(0x1000)));
    EXPECT_EQ(1u, registry.Size());
    EXPECT_TRUE(registry.Erase(Ptr(0x1000)));
    EXPECT_FALSE(registry.Erase(Ptr(0x1000)));  // a double free is seen
}

// Threads register and release their own pointers while the others do the
// same; nothing is lost or left behind.
TEST(PointerRegistry, ThreadsKeepTheirOwnEntries) {
    KxHost::PointerRegistry registry;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (int i = 0; i < kPerThread; ++i) {
                    if (!registry.Insert(Ptr((uint64_t(t + 1) << 32) + 16 * i))) ++failures[t];
                }
                for (int i = 0; i < kPerThread; i += 2) {
                    if (!registry.Erase(Ptr((uint64_t(t + 1) << 32) + 16 * i))) ++failures[t];
                }
                for (int i = 1; i < kPerThread; i += 2) {
                    if (!registry.Erase(Ptr((uint64_t(t + 1) << 32) + 16 * i))) ++failures[t];
                }
            }
            registry.Insert(Ptr((uint64_t(t + 1) << 32) + 8));
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << t;
    EXPECT_EQ(size_t{kThreads}, registry.Size());
}

}  // namespace
