// Base of the foundation library's exceptions. They are thrown by pointer
// (`throw new ...`); the catcher deletes them.
#pragma once

#include <cstdint>

namespace KxCommon::Exception {

class Base {
public:
    // `source_file` is a file name with static storage (the unit's own name).
    Base(uint32_t code, uint32_t detail, const char* source_file)
        : code_(code), detail_(detail), source_file_(source_file != nullptr ? source_file : "") {}
    virtual ~Base() = default;
    Base(const Base&) = default;
    Base& operator=(const Base&) = default;

    uint32_t Code() const { return code_; }
    uint32_t Detail() const { return detail_; }
    const char* SourceFile() const { return source_file_; }

private:
    uint32_t code_;
    uint32_t detail_;
    const char* source_file_;
};

}  // namespace KxCommon::Exception
