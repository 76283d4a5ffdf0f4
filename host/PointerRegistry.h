// The pointers a host handed out and not yet taken back, spread over shards
// with a lock each: every content block of every transaction passes through
// here, from every worker thread. A shard is an open-addressing table, so
// nothing is allocated under its lock but when it grows, and its lock spins
// briefly before sleeping: the sections are a few loads long.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "KxPlatform.h"

namespace KxHost {

class PointerRegistry {
public:
    // False when the table could not grow (the pointer is not registered).
    bool Insert(void* p) {
        Shard& s = ShardOf(p);
        KxPlatform::ScopedLock lock(s.mu);
        return s.table.Insert(p);
    }
    // True when `p` was registered (and is no longer).
    bool Erase(void* p) {
        Shard& s = ShardOf(p);
        KxPlatform::ScopedLock lock(s.mu);
        return s.table.Erase(p);
    }
    bool Contains(void* p) const {
        const Shard& s = ShardOf(p);
        KxPlatform::ScopedLock lock(s.mu);
        return s.table.Find(p) != Table::kNone;
    }
    size_t Size() const {
        size_t n = 0;
        for (const Shard& s : shards_) {
            KxPlatform::ScopedLock lock(s.mu);
            n += s.table.size();
        }
        return n;
    }
    // Everything still registered; the registry is left empty.
    std::vector<void*> TakeAll() {
        std::vector<void*> all;
        for (Shard& s : shards_) {
            KxPlatform::ScopedLock lock(s.mu);
            s.table.MoveTo(all);
        }
        return all;
    }

private:
    // Linear probing over a power-of-two array; erasing shifts the run back,
    // so there are no tombstones and a look-up ends at the first empty slot.
    class Table {
    public:
        static constexpr size_t kNone = ~size_t{0};

        size_t size() const { return count_; }

        size_t Find(const void* p) const {
            if (capacity_ == 0) return kNone;
            for (size_t i = Home(p);; i = (i + 1) & (capacity_ - 1)) {
                if (slots_[i] == p) return i;
                if (slots_[i] == nullptr) return kNone;
            }
        }
        bool Insert(void* p) {
            if ((count_ + 1) * 4 > capacity_ * 3 && !Grow()) return false;
            size_t i = Home(p);
            while (slots_[i] != nullptr) {
                if (slots_[i] == p) return true;
                i = (i + 1) & (capacity_ - 1);
            }
            slots_[i] = p;
            ++count_;
            return true;
        }
        bool Erase(const void* p) {
            size_t hole = Find(p);
            if (hole == kNone) return false;
            slots_[hole] = nullptr;
            --count_;
            // Pull back every later entry of the run that may sit at the hole.
            for (size_t i = (hole + 1) & (capacity_ - 1); slots_[i] != nullptr;
                 i = (i + 1) & (capacity_ - 1)) {
                const size_t home = Home(slots_[i]);
                const bool between = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
                if (between) continue;
                slots_[hole] = slots_[i];
                slots_[i] = nullptr;
                hole = i;
            }
            return true;
        }
        void MoveTo(std::vector<void*>& out) {
            for (size_t i = 0; i < capacity_; ++i) {
                if (slots_[i] != nullptr) out.push_back(slots_[i]);
            }
            slots_.reset();
            capacity_ = count_ = 0;
        }

    private:
        size_t Home(const void* p) const {
            // Bits other than the shard's: the shard took the top ones.
            const auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
            return static_cast<size_t>((v * 0x9E3779B97F4A7C15ull) >> 20) & (capacity_ - 1);
        }
        bool Grow() {
            const size_t wanted = capacity_ == 0 ? 16 : capacity_ * 2;
            std::unique_ptr<void*[]> old(new (std::nothrow) void*[wanted]());
            if (!old) return false;
            old.swap(slots_);
            const size_t old_capacity = capacity_;
            capacity_ = wanted;
            count_ = 0;
            for (size_t i = 0; i < old_capacity; ++i) {
                if (old[i] != nullptr) Insert(old[i]);
            }
            return true;
        }

        std::unique_ptr<void*[]> slots_;
        size_t capacity_ = 0;
        size_t count_ = 0;
    };

    static constexpr size_t kShards = 1024;
    struct alignas(64) Shard {
        mutable KxPlatform::CriticalSection mu;
        Table table;
    };
    // Every bit of the address picks the shard: the allocator's per-thread
    // arenas give threads blocks that differ only in their high bits.
    static size_t Index(const void* p) {
        const auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
        return static_cast<size_t>((v * 0x9E3779B97F4A7C15ull) >> 54);
    }
    Shard& ShardOf(const void* p) { return shards_[Index(p)]; }
    const Shard& ShardOf(const void* p) const { return shards_[Index(p)]; }

    std::array<Shard, kShards> shards_;
};

}  // namespace KxHost
