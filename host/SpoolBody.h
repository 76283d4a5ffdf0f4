// A body held for the module: in memory up to a threshold, then in a
// temporary file (0600, in the host's temporary folder), so bodies held at
// once cost disk, not memory. The file may be handed to a content block,
// which removes its name when freed; the descriptor kept open still reads
// it, and whatever name is left is removed here. POSIX hosts only.
#pragma once

#include <cstdint>
#include <string>

#include "TransactionDriver.h"

namespace KxHost {

class SpoolBody final : public BodySource {
public:
    // Files are named "<folder><prefix>XXXXXX".
    SpoolBody(const std::string& folder, uint64_t threshold,
              const char* prefix = "kxproxy-body-")
        : folder_(folder), prefix_(prefix), threshold_(threshold) {}
    ~SpoolBody() override { Clear(); }
    SpoolBody(const SpoolBody&) = delete;
    SpoolBody& operator=(const SpoolBody&) = delete;

    // False with `error` when the file cannot be made or written.
    bool Append(const char* data, size_t n, std::string& error);
    // Puts `bytes` in place of the body (a message the module rewrote).
    void Replace(std::string bytes);
    bool InMemory() const { return fd_ < 0; }
    const std::string& Memory() const { return memory_; }

    uint64_t Size() const override { return size_; }
    bool Read(uint64_t offset, size_t n, std::string& out) const override;
    std::string TakeFileForBlock() override;

private:
    bool ToFile(std::string& error);
    bool WriteAll(const char* data, size_t n);
    void Clear();

    std::string folder_;
    std::string prefix_;
    uint64_t threshold_;
    std::string memory_;
    int fd_ = -1;
    std::string path_;
    bool handed_ = false;
    uint64_t size_ = 0;
};

}  // namespace KxHost
