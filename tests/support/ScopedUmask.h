// Clears the process's umask for one scope, so a test sees the modes the
// code asks for and not what the umask of the run would take away. POSIX.
#pragma once

#include <sys/stat.h>

class ScopedUmask {
public:
    ScopedUmask() : saved_(umask(0)) {}
    ~ScopedUmask() { umask(saved_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t saved_;
};
