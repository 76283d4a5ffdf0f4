// The pointers a host handed out and not yet taken back, spread over shards
// with a lock each: every content block of every transaction passes through
// here, from every worker thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace KxHost {

class PointerRegistry {
public:
    void Insert(void* p) {
        Shard& s = ShardOf(p);
        std::lock_guard<std::mutex> lock(s.mu);
        s.set.insert(p);
    }
    // True when `p` was registered (and is no longer).
    bool Erase(void* p) {
        Shard& s = ShardOf(p);
        std::lock_guard<std::mutex> lock(s.mu);
        return s.set.erase(p) == 1;
    }
    bool Contains(void* p) const {
        const Shard& s = ShardOf(p);
        std::lock_guard<std::mutex> lock(s.mu);
        return s.set.count(p) == 1;
    }
    size_t Size() const {
        size_t n = 0;
        for (const Shard& s : shards_) {
            std::lock_guard<std::mutex> lock(s.mu);
            n += s.set.size();
        }
        return n;
    }
    // Everything still registered; the registry is left empty.
    std::vector<void*> TakeAll() {
        std::vector<void*> all;
        for (Shard& s : shards_) {
            std::lock_guard<std::mutex> lock(s.mu);
            all.insert(all.end(), s.set.begin(), s.set.end());
            s.set.clear();
        }
        return all;
    }

private:
    static constexpr size_t kShards = 64;
    struct alignas(64) Shard {
        mutable std::mutex mu;
        std::unordered_set<void*> set;
    };
    // Heap blocks are 16-byte aligned: the bits above those pick the shard.
    static size_t Index(const void* p) {
        const auto v = reinterpret_cast<uintptr_t>(p);
        return static_cast<size_t>((v >> 4) ^ (v >> 10) ^ (v >> 16)) % kShards;
    }
    Shard& ShardOf(const void* p) { return shards_[Index(p)]; }
    const Shard& ShardOf(const void* p) const { return shards_[Index(p)]; }

    std::array<Shard, kShards> shards_;
};

}  // namespace KxHost
