// POSIX implementation of the operating-system interface (Linux, glibc).
#include "KxPlatform.h"
#include "KxAscii.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#endif
#include <grp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace KxPlatform {

// ---- path and library-name conventions -----------------------------------

const char kPathSeparator = '/';

std::string LibraryFileName(const std::string& windows_name) {
    const size_t cut = windows_name.find_last_of("/\\");
    const size_t name_start = (cut == std::string::npos) ? 0 : cut + 1;
    std::string base = windows_name.substr(name_start);
    if (base.size() > 4 && AsciiEqualsNoCase(std::string_view(base).substr(base.size() - 4), ".dll")) {
        base.resize(base.size() - 4);
    }
    return windows_name.substr(0, name_start) + "lib" + base + ".so";
}

std::string DefaultLogFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    AppendSeparator(folder);
    folder += "kxsm/";
    return folder;
}

// ---- locks, events, threads, time ----------------------------------------

namespace {
template <typename T, size_t N>
T* As(unsigned char (&storage)[N]) {
    static_assert(sizeof(T) <= N, "platform storage too small");
    static_assert(alignof(T) <= 8, "platform storage under-aligned");
    return static_cast<T*>(static_cast<void*>(storage));
}

void InitMonotonicCond(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

timespec MonotonicDeadline(uint32_t timeout_ms) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(timeout_ms / 1000);
    ts.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// Waits on `cond` until `*flag` is set or the timeout passes; `mutex` is held.
bool WaitFlag(pthread_cond_t* cond, pthread_mutex_t* mutex, const bool* flag, uint32_t timeout_ms) {
    if (timeout_ms == kInfinite) {
        while (!*flag) pthread_cond_wait(cond, mutex);
        return true;
    }
    const timespec deadline = MonotonicDeadline(timeout_ms);
    while (!*flag) {
        if (pthread_cond_timedwait(cond, mutex, &deadline) == ETIMEDOUT) return *flag;
    }
    return true;
}

struct EventState {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool manual_reset;
    bool signalled;
};
}  // namespace

#if defined(__linux__)
// A recursive lock on a futex word: 0 free, 1 held, 2 held with sleepers.
// An uncontended Lock and Unlock are one atomic operation each, and Unlock
// enters the kernel only when someone sleeps. Before sleeping a thread
// watches the word for a short while (loads only, so the holder's cache
// line is not fought over): sections here are short.
namespace {
struct FutexLock {
    std::atomic<uint32_t> state{0};
    std::atomic<uintptr_t> owner{0};
    uint32_t depth = 0;  // only the owner touches it
};

// Distinct for every live thread and cheaper than asking the kernel.
uintptr_t SelfToken() {
    thread_local char token;
    return reinterpret_cast<uintptr_t>(&token);
}

// Measured on the scaling benchmark (8 threads): no watching lost a third
// of the rate to sleeps and wake-ups, 1,000 rounds burnt what 200 saved.
constexpr int kSpinRounds = 200;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWakeOne(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
}  // namespace

CriticalSection::CriticalSection() { new (storage_) FutexLock; }
CriticalSection::~CriticalSection() { As<FutexLock>(storage_)->~FutexLock(); }

void CriticalSection::Lock() {
    FutexLock* l = As<FutexLock>(storage_);
    const uintptr_t self = SelfToken();
    if (l->owner.load(std::memory_order_relaxed) == self) {
        ++l->depth;
        return;
    }
    uint32_t seen = 0;
    if (!l->state.compare_exchange_strong(seen, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        bool got = false;
        for (int i = kSpinRounds; i > 0 && !got; --i) {
            CpuRelax();
            seen = 0;
            got = l->state.load(std::memory_order_relaxed) == 0 &&
                  l->state.compare_exchange_weak(seen, 1, std::memory_order_acquire, std::memory_order_relaxed);
        }
        if (!got) {
            // From here on the word says 2, so the holder's Unlock wakes one.
            while (l->state.exchange(2, std::memory_order_acquire) != 0) FutexWait(&l->state, 2);
        }
    }
    l->owner.store(self, std::memory_order_relaxed);
    l->depth = 1;
}

void CriticalSection::Unlock() {
    FutexLock* l = As<FutexLock>(storage_);
    if (--l->depth != 0) return;
    l->owner.store(0, std::memory_order_relaxed);
    if (l->state.exchange(0, std::memory_order_release) == 2) FutexWakeOne(&l->state);
}
#else
CriticalSection::CriticalSection() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(As<pthread_mutex_t>(storage_), &attr);
    pthread_mutexattr_destroy(&attr);
}
CriticalSection::~CriticalSection() { pthread_mutex_destroy(As<pthread_mutex_t>(storage_)); }
void CriticalSection::Lock() { pthread_mutex_lock(As<pthread_mutex_t>(storage_)); }
void CriticalSection::Unlock() { pthread_mutex_unlock(As<pthread_mutex_t>(storage_)); }
#endif

Event::Event(bool manual_reset, bool initially_set) {
    EventState* state = new (storage_) EventState;
    pthread_mutex_init(&state->mutex, nullptr);
    InitMonotonicCond(&state->cond);
    state->manual_reset = manual_reset;
    state->signalled = initially_set;
}

Event::~Event() {
    EventState* state = As<EventState>(storage_);
    pthread_cond_destroy(&state->cond);
    pthread_mutex_destroy(&state->mutex);
    state->~EventState();
}

void Event::Set() {
    EventState* state = As<EventState>(storage_);
    pthread_mutex_lock(&state->mutex);
    state->signalled = true;
    if (state->manual_reset) {
        pthread_cond_broadcast(&state->cond);
    } else {
        pthread_cond_signal(&state->cond);
    }
    pthread_mutex_unlock(&state->mutex);
}

void Event::Reset() {
    EventState* state = As<EventState>(storage_);
    pthread_mutex_lock(&state->mutex);
    state->signalled = false;
    pthread_mutex_unlock(&state->mutex);
}

bool Event::Wait(uint32_t timeout_ms) {
    EventState* state = As<EventState>(storage_);
    pthread_mutex_lock(&state->mutex);
    const bool signalled = WaitFlag(&state->cond, &state->mutex, &state->signalled, timeout_ms);
    if (signalled && !state->manual_reset) state->signalled = false;
    pthread_mutex_unlock(&state->mutex);
    return signalled;
}

namespace {
// Shared by the thread and its handle; the last of the two frees it, so a
// closed handle never leaves the running thread with a dangling record.
struct ThreadRecord {
    ThreadProc proc = nullptr;
    void* arg = nullptr;
    pthread_t thread{};
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool done = false;
    bool joined = false;
    uint32_t exit_code = 0;
    std::atomic<int> refs{2};
};

void Release(ThreadRecord* record) {
    if (record->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        pthread_cond_destroy(&record->cond);
        pthread_mutex_destroy(&record->mutex);
        delete record;
    }
}

void* ThreadMain(void* arg) {
    ThreadRecord* record = static_cast<ThreadRecord*>(arg);
    const uint32_t code = record->proc(record->arg);
    pthread_mutex_lock(&record->mutex);
    record->exit_code = code;
    record->done = true;
    pthread_cond_broadcast(&record->cond);
    pthread_mutex_unlock(&record->mutex);
    Release(record);
    return nullptr;
}
}  // namespace

ThreadHandle StartThread(ThreadProc proc, void* arg) {
    if (proc == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    ThreadRecord* record = new (std::nothrow) ThreadRecord;
    if (record == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    record->proc = proc;
    record->arg = arg;
    pthread_mutex_init(&record->mutex, nullptr);
    InitMonotonicCond(&record->cond);
    const int rc = pthread_create(&record->thread, nullptr, ThreadMain, record);
    if (rc != 0) {
        pthread_cond_destroy(&record->cond);
        pthread_mutex_destroy(&record->mutex);
        delete record;
        errno = rc;
        return nullptr;
    }
    return record;
}

bool WaitThread(ThreadHandle thread, uint32_t timeout_ms, uint32_t* exit_code) {
    if (thread == nullptr) {
        errno = EINVAL;
        return false;
    }
    ThreadRecord* record = static_cast<ThreadRecord*>(thread);
    pthread_mutex_lock(&record->mutex);
    const bool done = WaitFlag(&record->cond, &record->mutex, &record->done, timeout_ms);
    if (done && !record->joined) {
        // The thread has nothing left to do but return: the join is immediate.
        pthread_join(record->thread, nullptr);
        record->joined = true;
    }
    if (done && exit_code != nullptr) *exit_code = record->exit_code;
    pthread_mutex_unlock(&record->mutex);
    if (!done) errno = ETIMEDOUT;
    return done;
}

void CloseThread(ThreadHandle thread) {
    if (thread == nullptr) return;
    ThreadRecord* record = static_cast<ThreadRecord*>(thread);
    pthread_mutex_lock(&record->mutex);
    if (!record->joined) {
        pthread_detach(record->thread);
        record->joined = true;
    }
    pthread_mutex_unlock(&record->mutex);
    Release(record);
}

void Sleep(uint32_t ms) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint32_t TickCount() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u +
                        static_cast<uint64_t>(ts.tv_nsec / 1000000L);
    return static_cast<uint32_t>(ms);
}

namespace {
void FillTime(SystemTime* out, bool local) {
    if (out == nullptr) return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const time_t seconds = ts.tv_sec;
    tm parts{};
    if (local) {
        localtime_r(&seconds, &parts);
    } else {
        gmtime_r(&seconds, &parts);
    }
    out->year = static_cast<uint16_t>(parts.tm_year + 1900);
    out->month = static_cast<uint16_t>(parts.tm_mon + 1);
    out->day_of_week = static_cast<uint16_t>(parts.tm_wday);
    out->day = static_cast<uint16_t>(parts.tm_mday);
    out->hour = static_cast<uint16_t>(parts.tm_hour);
    out->minute = static_cast<uint16_t>(parts.tm_min);
    // A leap second (60) has no place in SYSTEMTIME.
    out->second = static_cast<uint16_t>(std::min(parts.tm_sec, 59));
    out->milliseconds = static_cast<uint16_t>(ts.tv_nsec / 1000000L);
}
}  // namespace

void GetLocalTime(SystemTime* out) { FillTime(out, true); }
void GetSystemTime(SystemTime* out) { FillTime(out, false); }
// Every content block and trace line asks for both: answered from memory,
// since each is a system call otherwise. A fork changes them; the child
// handler makes the copies stale there.
namespace {
std::atomic<uint32_t> g_pid{0};            // 0: not known yet
std::atomic<uint32_t> g_fork_generation{1};
void ForgetIdsAfterFork() {
    g_pid.store(0, std::memory_order_relaxed);
    g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}
[[maybe_unused]] const int g_at_fork = pthread_atfork(nullptr, nullptr, ForgetIdsAfterFork);
struct ThreadIdCopy {
    uint32_t generation = 0;
    uint32_t tid = 0;
};
thread_local ThreadIdCopy t_tid;
}  // namespace

uint32_t CurrentProcessId() {
    uint32_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<uint32_t>(getpid());
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}
uint32_t CurrentThreadId() {
    const uint32_t generation = g_fork_generation.load(std::memory_order_relaxed);
    if (t_tid.generation != generation) {
        t_tid.tid = static_cast<uint32_t>(gettid());
        t_tid.generation = generation;
    }
    return t_tid.tid;
}

// ---- files ---------------------------------------------------------------

namespace {
// A start for the name search that another local user cannot guess.
uint32_t RandomStart() {
    static std::atomic<uint32_t> counter{0};
    uint32_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value))
        return value;
    // No entropy yet (early boot): still different per process and call.
    return (TickCount() ^ (CurrentProcessId() * 2654435761u)) +
           counter.fetch_add(1, std::memory_order_relaxed) * 40503u;
}

// Gives a regular file of this user the mode and group of `access`.
bool ApplyAccess(int fd, const FileAccess& access) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    if (access.own_files_only && st.st_uid != geteuid()) {
        errno = EPERM;
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) return true;
    if (access.group != kNoGroup && st.st_gid != access.group &&
        fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(access.group)) != 0) {
        return false;
    }
    const mode_t mode = access.group != kNoGroup ? 0640 : 0600;
    if ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0) return false;
    return true;
}

int OpenWithAccess(const char* path, int flags, const FileAccess& access) {
    const mode_t mode = access.group != kNoGroup ? 0640 : 0600;
    const int fd = open(path, flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    if (!ApplyAccess(fd, access)) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}
}  // namespace

bool TempFileName(const std::string& folder, const char* prefix, std::string& path) {
    std::string base = folder;
    AppendSeparator(base);
    if (prefix != nullptr) base.append(prefix, strnlen(prefix, 3));

    const uint32_t start = RandomStart();
    char digits[8];
    for (uint32_t i = 0; i < 0x10000u; ++i) {
        std::snprintf(digits, sizeof digits, "%04X", (start + i) & 0xFFFFu);
        std::string candidate = base + digits + ".tmp";
        // O_EXCL: never a file (or link) someone put there before.
        const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            path = std::move(candidate);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

bool ModuleFilePath(const void* address, std::string& path) {
    std::string file;
    if (address != nullptr) {
        Dl_info info{};
        link_map* map = nullptr;
        if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
            map == nullptr) {
            errno = ENOENT;
            return false;
        }
        // The main program has no name in its link map.
        if (map->l_name != nullptr && map->l_name[0] != '\0') file = map->l_name;
    }
    if (file.empty()) {
        char buffer[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        if (n <= 0) return false;
        path.assign(buffer, static_cast<size_t>(n));
        return true;
    }
    char* resolved = realpath(file.c_str(), nullptr);
    if (resolved == nullptr) return false;
    path = resolved;
    std::free(resolved);
    return true;
}

int64_t FileSize(const char* path, int* error, bool* open_failed) {
    int dummy_error = 0;
    bool dummy_failed = false;
    if (error == nullptr) error = &dummy_error;
    if (open_failed == nullptr) open_failed = &dummy_failed;
    *error = 0;
    *open_failed = false;
    if (path == nullptr) {
        *error = errno = EINVAL;
        *open_failed = true;
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        *open_failed = true;
        return -1;
    }
    struct stat st {};
    int64_t size = -1;
    if (fstat(fd, &st) != 0) {
        *error = errno;
    } else if (S_ISDIR(st.st_mode)) {
        *error = EISDIR;
        *open_failed = true;
    } else {
        size = static_cast<int64_t>(st.st_size);
    }
    close(fd);
    if (size < 0) errno = *error;
    return size;
}

int OpenAppendFile(const char* path, int* error, const FileAccess& access) {
    int dummy_error = 0;
    if (error == nullptr) error = &dummy_error;
    *error = 0;
    if (path == nullptr) {
        *error = EINVAL;
        return -1;
    }
    const int fd = OpenWithAccess(path, O_WRONLY | O_APPEND, access);
    if (fd < 0) *error = errno;
    return fd;
}

bool ParseIpv6Text(const char* text, uint8_t bytes[16]) {
    return text != nullptr && ::inet_pton(AF_INET6, text, bytes) == 1;
}

uint64_t FileIdentity(const char* path) {
    struct stat st {};
    if (path == nullptr || ::stat(path, &st) != 0) return 0;
    return (static_cast<uint64_t>(st.st_dev) << 40) ^ static_cast<uint64_t>(st.st_ino);
}

namespace {
std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

void WipeText(std::string& text) {
    WipeMemory(text.data(), text.size());
    text.clear();
}

// Reads a whole file from an open descriptor into `out`, sized up front
// so a secret is not copied about (and left behind) as the string grows.
bool ReadAll(int fd, size_t expected, size_t max_size, std::string& out) {
    out.clear();
    out.reserve(std::min(expected, max_size) + 1);
    char buffer[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
        if (out.size() > max_size) {
            errno = EFBIG;
            ok = false;
            break;
        }
    }
    const int saved = errno;
    WipeMemory(buffer, sizeof buffer);
    errno = saved;
    return ok;
}
}  // namespace

bool WriteNewFile(const std::string& path, const char* data, size_t size, uint32_t mode,
                  std::string& error) {
    const mode_t bits = static_cast<mode_t>(mode & 07777);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
    if (fd < 0) {
        error = errno == EEXIST ? Quoted(path) + " exists already; it is never overwritten"
                                : Quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    errno = 0;
    bool ok = ::fchmod(fd, bits) == 0;  // the umask may have taken bits of a public file
    size_t done = 0;
    while (ok && done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (ok) ok = ::fsync(fd) == 0;
    int saved = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(path.c_str());
        error = Quoted(path) + ": cannot be written: " + std::strerror(saved ? saved : EIO);
    }
    return ok;
}

namespace {
// Reads a whole regular file. `key`: a link in its place is refused, not
// followed, and the file must be this user's and closed to group and others.
bool ReadChecked(const std::string& path, size_t max_size, bool key, std::string& text, std::string& error) {
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (key ? O_NOFOLLOW : 0));
    if (fd < 0) {
        error = key && errno == ELOOP ? Quoted(path) + " is a symbolic link; use the key file itself"
                                      : Quoted(path) + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = false;
    if (::fstat(fd, &st) != 0) {
        error = Quoted(path) + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = Quoted(path) + " is not a regular file";
    } else if (key && st.st_uid != ::geteuid()) {
        error = Quoted(path) + " belongs to another user (uid " + std::to_string(st.st_uid) +
                "); the key must be this user's own";
    } else if (key && (st.st_mode & 077) != 0) {
        error = Quoted(path) + " is readable by group or others (mode " + ModeText(st.st_mode) +
                "); run chmod 600 on it";
    } else if (!ReadAll(fd, static_cast<size_t>(st.st_size), max_size, text)) {
        error = Quoted(path) + ": cannot be read: " + std::strerror(errno);
    } else {
        ok = true;
    }
    ::close(fd);
    if (!ok) WipeText(text);
    return ok;
}
}  // namespace

bool ReadOwnPrivateFile(const std::string& path, size_t max_size, std::string& text,
                        std::string& error) {
    return ReadChecked(path, max_size, true, text, error);
}

bool ReadRegularFile(const std::string& path, size_t max_size, std::string& text, std::string& error) {
    return ReadChecked(path, max_size, false, text, error);
}

bool EntryExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

void WipeMemory(void* data, size_t size) {
    if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

std::string HostName() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return {};
    return host;
}

std::string FormatIpv6(const uint8_t bytes[16]) {
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, bytes, text, sizeof text) == nullptr) return {};
    return text;
}

std::FILE* OpenDataFile(const char* path, const FileAccess& access) {
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = OpenWithAccess(path, O_WRONLY | O_TRUNC, access);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        const int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}

bool AppendToFile(int file, const char* data, size_t size) {
    // O_APPEND: the kernel puts each write at the end under the file's own
    // lock. Only a short write (a full disk) needs a second one.
    while (size > 0) {
        const ssize_t n = write(file, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void CloseAppendFile(int file) {
    if (file >= 0) close(file);
}

int64_t FileSizeW(const char16_t* path, int* error, bool* open_failed) {
    std::string narrow;
    if (path == nullptr) return FileSize(static_cast<const char*>(nullptr), error, open_failed);
    // File names are bytes here; UTF-8 is the convention.
    FromWide(kCodePageUtf8, path, std::char_traits<char16_t>::length(path), narrow);
    return FileSize(narrow.c_str(), error, open_failed);
}

bool FileExists(const char* path) { return path != nullptr && access(path, F_OK) == 0; }

bool MakeFolder(const char* path, bool* existed, int* error, bool owner_only) {
    bool dummy_existed = false;
    int dummy_error = 0;
    if (existed == nullptr) existed = &dummy_existed;
    if (error == nullptr) error = &dummy_error;
    *existed = false;
    *error = 0;
    if (path == nullptr) {
        *error = errno = EINVAL;
        return false;
    }
    if (mkdir(path, owner_only ? 0700 : 0777) == 0) return true;
    *error = errno;
    if (errno == EEXIST) {
        *existed = true;
        return true;
    }
    return false;
}

namespace {
std::string ErrorText(int error) {
    char buffer[256];
    // The GNU strerror_r answers its own text or the buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

// Creates `path` and the parents it lacks with `mode`; EEXIST is no error.
bool MakeFolders(const std::string& path, mode_t mode, gid_t group, std::string& error) {
    if (path.empty()) return true;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return true;
    const size_t cut = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
    if (cut != std::string::npos && cut > 0 && !MakeFolders(path.substr(0, cut), mode, group, error))
        return false;
    if (mkdir(path.c_str(), mode) != 0) {
        if (errno == EEXIST) return true;
        error = path + ": cannot create the folder: " + ErrorText(errno);
        return false;
    }
    // mkdir leaves out what the umask takes; the mode is set as asked.
    if ((group != static_cast<gid_t>(-1) && chown(path.c_str(), static_cast<uid_t>(-1), group) != 0) ||
        chmod(path.c_str(), mode) != 0) {
        error = path + ": cannot set the folder's group and mode: " + ErrorText(errno);
        return false;
    }
    return true;
}
}  // namespace

bool PrepareOwnFolder(const std::string& path, const FileAccess& access, std::string& error) {
    if (path.empty()) {
        error = "no folder given";
        return false;
    }
    const bool with_group = access.group != kNoGroup;
    const gid_t group = with_group ? static_cast<gid_t>(access.group) : static_cast<gid_t>(-1);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = path + ": " + ErrorText(errno);
            return false;
        }
        if (!MakeFolders(path, with_group ? 0750 : 0700, group, error)) return false;
        // Checked as any other: someone may have made it first.
        if (stat(path.c_str(), &st) != 0) {
            error = path + ": " + ErrorText(errno);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        error = path + ": not a folder";
        return false;
    }
    // Another user could swap or read our files in such a folder.
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        error = path + ": belongs to another user (uid " + std::to_string(st.st_uid) +
                "); use a folder of this user";
        return false;
    }
    if ((st.st_mode & S_IWOTH) != 0) {
        error = path + ": every user may write to it; use a folder of this instance";
        return false;
    }
    return true;
}

bool LookupGroup(const std::string& name, uint32_t* group) {
    if (name.empty() || group == nullptr) return false;
    std::vector<char> buffer(4096);
    for (;;) {
        struct group entry {};
        struct group* found = nullptr;
        const int rc = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) return false;
        *group = static_cast<uint32_t>(found->gr_gid);
        return true;
    }
}

int LastError() { return errno; }
void SetLastError(int code) { errno = code; }

// ---- INI files -----------------------------------------------------------

namespace {
// Whole profile operations are serialised, as the Windows functions are.
pthread_mutex_t g_profile_mutex = PTHREAD_MUTEX_INITIALIZER;

struct ProfileLock {
    ProfileLock() { pthread_mutex_lock(&g_profile_mutex); }
    ~ProfileLock() { pthread_mutex_unlock(&g_profile_mutex); }
    ProfileLock(const ProfileLock&) = delete;
    ProfileLock& operator=(const ProfileLock&) = delete;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// One line of the file with its line break, and what it means.
struct ProfileLine {
    enum Kind { kOther, kSection, kEntry } kind = kOther;
    std::string_view text;   // the whole line, line break included
    std::string_view name;   // section or key name, trimmed
    std::string_view value;  // entry value, trimmed
};

std::vector<ProfileLine> ParseProfile(std::string_view file) {
    std::vector<ProfileLine> lines;
    if (file.size() >= 3 && file.substr(0, 3) == "\xEF\xBB\xBF") {
        lines.push_back({ProfileLine::kOther, file.substr(0, 3), {}, {}});
        file.remove_prefix(3);
    }
    while (!file.empty()) {
        const size_t end = file.find('\n');
        const size_t length = (end == std::string_view::npos) ? file.size() : end + 1;
        ProfileLine line;
        line.text = file.substr(0, length);
        file.remove_prefix(length);
        const std::string_view body = Trim(line.text);
        if (body.empty() || body.front() == ';') {
            // blank line or comment
        } else if (body.front() == '[') {
            const size_t close = body.find(']');
            line.kind = ProfileLine::kSection;
            line.name = Trim(body.substr(1, close == std::string_view::npos ? body.size() - 1 : close - 1));
        } else {
            const size_t eq = body.find('=');
            if (eq != std::string_view::npos) {
                line.kind = ProfileLine::kEntry;
                line.name = Trim(body.substr(0, eq));
                line.value = Trim(body.substr(eq + 1));
            }
        }
        lines.push_back(line);
    }
    return lines;
}

bool ReadWholeFile(const char* path, std::string& content) {
    content.clear();
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[8192];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            close(fd);
            errno = saved;
            return false;
        }
        if (n == 0) break;
        content.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// Finds the entry `key` in the first section `section` that holds it.
const ProfileLine* FindEntry(const std::vector<ProfileLine>& lines, std::string_view section,
                             std::string_view key) {
    bool in_section = false;
    for (const ProfileLine& line : lines) {
        if (line.kind == ProfileLine::kSection) {
            in_section = AsciiEqualsNoCase(line.name, section);
        } else if (in_section && line.kind == ProfileLine::kEntry && AsciiEqualsNoCase(line.name, key)) {
            return &line;
        }
    }
    return nullptr;
}

std::string_view Unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// The value of `key`, or false when the file, section or key is missing.
bool LookUp(const char* section, const char* key, const char* path, std::string& value) {
    if (section == nullptr || key == nullptr || path == nullptr) return false;
    std::string content;
    if (!ReadWholeFile(path, content)) return false;
    const std::vector<ProfileLine> lines = ParseProfile(content);
    const ProfileLine* entry = FindEntry(lines, Trim(section), Trim(key));
    if (entry == nullptr) return false;
    value.assign(Unquote(entry->value));
    return true;
}

bool HasLineBreak(const char* text) {
    return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

// Replaces the file's content through a new file beside it, so a failure
// half-way never leaves a cut file behind.
bool WriteWholeFile(const char* path, const std::string& content) {
    struct stat st {};
    const bool existed = stat(path, &st) == 0;
    const std::string temp = std::string(path) + ".kxw" + std::to_string(getpid());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    if (existed) fchmod(fd, st.st_mode & 07777);
    size_t done = 0;
    bool ok = true;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (ok && fsync(fd) != 0) ok = false;
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(temp.c_str(), path) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        errno = saved;
    }
    return ok;
}
}  // namespace

uint32_t ProfileGetString(const char* section, const char* key, const char* default_value,
                          char* buffer, uint32_t size, const char* path) {
    if (buffer == nullptr || size == 0) return 0;
    std::string value;
    ProfileLock lock;
    if (!LookUp(section, key, path, value)) {
        std::string_view fallback = default_value != nullptr ? default_value : "";
        while (!fallback.empty() && fallback.back() == ' ') fallback.remove_suffix(1);
        value.assign(fallback);
    }
    const size_t count = std::min<size_t>(value.size(), size - 1);
    std::memcpy(buffer, value.data(), count);
    buffer[count] = '\0';
    return static_cast<uint32_t>(count);
}

uint32_t ProfileGetInt(const char* section, const char* key, int32_t default_value, const char* path) {
    std::string value;
    {
        ProfileLock lock;
        if (!LookUp(section, key, path, value) || value.empty()) {
            return static_cast<uint32_t>(default_value);
        }
    }
    size_t i = 0;
    bool negative = false;
    if (value[i] == '+' || value[i] == '-') negative = value[i++] == '-';
    // 32-bit arithmetic that wraps, as the Windows reader's does; like it,
    // a lower-case prefix "0x", "0o" or "0b" picks base 16, 8 or 2.
    uint32_t base = 10;
    if (i + 1 < value.size() && value[i] == '0') {
        const char prefix = value[i + 1];
        base = prefix == 'x' ? 16 : prefix == 'o' ? 8 : prefix == 'b' ? 2 : 10;
        if (base != 10) i += 2;
    }
    uint32_t number = 0;
    for (; i < value.size(); ++i) {
        const char c = value[i];
        uint32_t digit = 16;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        }
        if (digit >= base) break;
        number = number * base + digit;
    }
    return negative ? 0u - number : number;
}

bool ProfileWriteString(const char* section, const char* key, const char* value, const char* path) {
    if (section == nullptr && key == nullptr && value == nullptr) return true;  // flush
    if (section == nullptr || path == nullptr || *path == '\0' || HasLineBreak(section) ||
        HasLineBreak(key) || HasLineBreak(value)) {
        errno = EINVAL;
        return false;
    }
    ProfileLock lock;
    std::string content;
    if (!ReadWholeFile(path, content)) {
        if (errno != ENOENT) return false;
        if (key == nullptr || value == nullptr) return true;  // nothing to delete
        content.clear();
    }
    const std::vector<ProfileLine> lines = ParseProfile(content);
    const std::string_view wanted_section = Trim(section);
    const std::string_view wanted_key = key != nullptr ? Trim(key) : std::string_view();
    const std::string eol = content.find("\r\n") != std::string::npos ? "\r\n" : "\n";

    // Locate the first section of that name and, in it, the key.
    size_t section_line = lines.size();
    size_t section_end = lines.size();  // one past the section's last non-blank line
    size_t key_line = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        const ProfileLine& line = lines[i];
        if (line.kind == ProfileLine::kSection) {
            if (section_line != lines.size()) break;
            if (AsciiEqualsNoCase(line.name, wanted_section)) section_line = section_end = i + 1;
            continue;
        }
        if (section_line == lines.size()) continue;
        if (!Trim(line.text).empty()) section_end = i + 1;
        if (key != nullptr && key_line == lines.size() && line.kind == ProfileLine::kEntry &&
            AsciiEqualsNoCase(line.name, wanted_key)) {
            key_line = i;
        }
    }

    std::string out;
    out.reserve(content.size() + 64);
    auto append_lines = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) out.append(lines[i].text);
    };
    // The last line may lack its line break; anything appended after it needs one.
    auto ensure_break = [&]() {
        if (!out.empty() && out.back() != '\n') out += eol;
    };
    if (key == nullptr) {  // delete the section
        if (section_line == lines.size()) return true;
        size_t next = section_line;
        while (next < lines.size() && lines[next].kind != ProfileLine::kSection) ++next;
        append_lines(0, section_line - 1);
        append_lines(next, lines.size());
    } else if (value == nullptr) {  // delete the key
        if (key_line == lines.size()) return true;
        append_lines(0, key_line);
        append_lines(key_line + 1, lines.size());
    } else if (key_line != lines.size()) {  // replace the value
        append_lines(0, key_line);
        out.append(lines[key_line].name).append("=").append(value);
        const std::string_view old = lines[key_line].text;
        if (!old.empty() && old.back() == '\n') out += eol;
        append_lines(key_line + 1, lines.size());
    } else if (section_line != lines.size()) {  // new key at the end of the section
        append_lines(0, section_end);
        ensure_break();
        out.append(wanted_key).append("=").append(value).append(eol);
        append_lines(section_end, lines.size());
    } else {  // new section at the end of the file
        append_lines(0, lines.size());
        ensure_break();
        out.append("[").append(wanted_section).append("]").append(eol);
        out.append(wanted_key).append("=").append(value).append(eol);
    }
    return WriteWholeFile(path, out);
}

// ---- registry --------------------------------------------------------------

int RegistryOpen(RegistryRoot*, const char*, RegistryKey* key) {
    if (key != nullptr) *key = nullptr;
    return kRegistryNotFound;
}

void RegistryClose(RegistryKey) {}
int RegistryReadText(RegistryKey, const char*, std::string&) { return kRegistryInvalidHandle; }
int RegistryReadInteger(RegistryKey, const char*, uint32_t*) { return kRegistryInvalidHandle; }
int RegistryWriteText(RegistryKey, const char*, const char*) { return kRegistryInvalidHandle; }
int RegistryWriteInteger(RegistryKey, const char*, uint32_t) { return kRegistryInvalidHandle; }

// ---- dynamic libraries ---------------------------------------------------

LibraryHandle LoadLibrary(const char* path) {
    // dlopen(nullptr) would answer the main program.
    if (path == nullptr || *path == '\0') return nullptr;
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void* GetSymbol(LibraryHandle lib, const char* name) {
    if (lib == nullptr || name == nullptr) return nullptr;
    return dlsym(lib, name);
}

void FreeLibrary(LibraryHandle lib) {
    if (lib != nullptr) dlclose(lib);
}

// ---- text ----------------------------------------------------------------

namespace {
constexpr char16_t kReplacement = 0xFFFD;

bool KnownCodePage(uint32_t code_page) {
    return code_page == kCodePageAnsi || code_page == kCodePageUtf8;
}

void AppendUtf16(uint32_t cp, std::u16string& out) {
    if (cp < 0x10000u) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000u;
        out.push_back(static_cast<char16_t>(0xD800u + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00u + (cp & 0x3FFu)));
    }
}

void AppendUtf8(uint32_t cp, std::string& out) {
    if (cp < 0x80u) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800u) {
        out.push_back(static_cast<char>(0xC0u | (cp >> 6)));
        out.push_back(static_cast<char>(0x80u | (cp & 0x3Fu)));
    } else if (cp < 0x10000u) {
        out.push_back(static_cast<char>(0xE0u | (cp >> 12)));
        out.push_back(static_cast<char>(0x80u | ((cp >> 6) & 0x3Fu)));
        out.push_back(static_cast<char>(0x80u | (cp & 0x3Fu)));
    } else {
        out.push_back(static_cast<char>(0xF0u | (cp >> 18)));
        out.push_back(static_cast<char>(0x80u | ((cp >> 12) & 0x3Fu)));
        out.push_back(static_cast<char>(0x80u | ((cp >> 6) & 0x3Fu)));
        out.push_back(static_cast<char>(0x80u | (cp & 0x3Fu)));
    }
}
}  // namespace

bool ToWide(uint32_t code_page, const char* text, size_t length, std::u16string& out) {
    out.clear();
    if (!KnownCodePage(code_page)) {
        errno = EINVAL;
        return false;
    }
    if (text == nullptr) return length == 0;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    out.reserve(length);
    size_t i = 0;
    while (i < length) {
        const unsigned char lead = s[i];
        if (lead < 0x80u) {
            out.push_back(lead);
            ++i;
            continue;
        }
        // Each maximal ill-formed subsequence becomes one U+FFFD.
        uint32_t cp = 0;
        size_t need = 0;
        unsigned char lo = 0x80u, hi = 0xBFu;
        if (lead >= 0xC2u && lead <= 0xDFu) {
            need = 1;
            cp = lead & 0x1Fu;
        } else if (lead >= 0xE0u && lead <= 0xEFu) {
            need = 2;
            cp = lead & 0x0Fu;
            if (lead == 0xE0u) lo = 0xA0u;       // no overlong forms
            if (lead == 0xEDu) hi = 0x9Fu;       // no encoded surrogates
        } else if (lead >= 0xF0u && lead <= 0xF4u) {
            need = 3;
            cp = lead & 0x07u;
            if (lead == 0xF0u) lo = 0x90u;       // no overlong forms
            if (lead == 0xF4u) hi = 0x8Fu;       // nothing above U+10FFFF
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (size_t k = 0; k < need; ++k, ++j) {
            const unsigned char c = j < length ? s[j] : 0;
            if (j >= length || c < lo || c > hi) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3Fu);
            lo = 0x80u;
            hi = 0xBFu;
        }
        if (ok) {
            AppendUtf16(cp, out);
        } else {
            out.push_back(kReplacement);
        }
        i = j;
    }
    return true;
}

bool FromWide(uint32_t code_page, const char16_t* text, size_t length, std::string& out) {
    out.clear();
    if (!KnownCodePage(code_page)) {
        errno = EINVAL;
        return false;
    }
    if (text == nullptr) return length == 0;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const uint32_t unit = text[i];
        if (unit >= 0xD800u && unit <= 0xDBFFu && i + 1 < length && text[i + 1] >= 0xDC00u &&
            text[i + 1] <= 0xDFFFu) {
            AppendUtf8(0x10000u + ((unit - 0xD800u) << 10) + (text[i + 1] - 0xDC00u), out);
            ++i;
        } else if (unit >= 0xD800u && unit <= 0xDFFFu) {
            AppendUtf8(kReplacement, out);
        } else {
            AppendUtf8(unit, out);
        }
    }
    return true;
}

bool IsAnsiLeadByte(uint8_t) { return false; }

// ---- session and rights --------------------------------------------------

SessionModel QuerySessionModel() { return SessionModel::kSessionId; }
bool SessionQuerySupported() { return QuerySessionModel() == SessionModel::kSessionId; }

bool QuerySessionId(uint32_t* session_id) {
    if (session_id == nullptr) {
        errno = EINVAL;
        return false;
    }
    // The audit login session; a process started outside any login (a system
    // service) has none, written as 4294967295.
    const int fd = open("/proc/self/sessionid", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[32];
    const ssize_t n = read(fd, buffer, sizeof buffer - 1);
    const int saved = errno;
    close(fd);
    if (n <= 0) {
        errno = n < 0 ? saved : EIO;
        return false;
    }
    buffer[n] = '\0';
    char* end = nullptr;
    errno = 0;
    const unsigned long long id = std::strtoull(buffer, &end, 10);
    if (end == buffer || errno != 0 || id > 0xFFFFFFFFull) {
        errno = EIO;
        return false;
    }
    *session_id = id == 0xFFFFFFFFull ? 0u : static_cast<uint32_t>(id);
    return true;
}

bool QueryLocalSystem(bool* is_system) {
    if (is_system == nullptr) {
        errno = EINVAL;
        return false;
    }
    *is_system = geteuid() == 0;
    return true;
}

// ---- system volume -------------------------------------------------------

bool SystemVolumeSerial(uint32_t* serial) {
    if (serial == nullptr) {
        errno = EINVAL;
        return false;
    }
    struct statvfs fs;
    if (statvfs("/usr", &fs) != 0) return false;
    const uint64_t id = static_cast<uint64_t>(fs.f_fsid);
    const uint32_t folded = static_cast<uint32_t>(id) ^ static_cast<uint32_t>(id >> 32);
    if (folded == 0) {
        errno = ENODATA;
        return false;
    }
    *serial = folded;
    return true;
}

}  // namespace KxPlatform
