// Win32 implementation of the operating-system interface (Windows x86-64).
#include "KxPlatform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/stat.h>

// windows.h maps LoadLibrary to LoadLibraryA; ours is KxPlatform::LoadLibrary.
#undef LoadLibrary

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t expected");
namespace KxPlatform {

static_assert(sizeof(SYSTEMTIME) == sizeof(SystemTime), "SYSTEMTIME layout");

// ---- path and library-name conventions -----------------------------------

const char kPathSeparator = '\\';

namespace {
// Function pointers resolved by name; the detour through void (*)() keeps
// the cast from FARPROC free of warnings.
template <typename Fn>
Fn ProcAddress(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}
}  // namespace

std::string LibraryFileName(const std::string& windows_name) { return windows_name; }

std::string DefaultLogFolder() { return "c:\\temp\\"; }

// ---- locks, events, threads, time ----------------------------------------

namespace {
template <typename T, size_t N>
T* As(unsigned char (&storage)[N]) {
    static_assert(sizeof(T) <= N, "platform storage too small");
    static_assert(alignof(T) <= 8, "platform storage under-aligned");
    return static_cast<T*>(static_cast<void*>(storage));
}
}  // namespace

CriticalSection::CriticalSection() { ::InitializeCriticalSection(As<CRITICAL_SECTION>(storage_)); }
CriticalSection::~CriticalSection() { ::DeleteCriticalSection(As<CRITICAL_SECTION>(storage_)); }
void CriticalSection::Lock() { ::EnterCriticalSection(As<CRITICAL_SECTION>(storage_)); }
void CriticalSection::Unlock() { ::LeaveCriticalSection(As<CRITICAL_SECTION>(storage_)); }

Event::Event(bool manual_reset, bool initially_set) {
    *As<HANDLE>(storage_) = ::CreateEventA(nullptr, manual_reset ? TRUE : FALSE,
                                           initially_set ? TRUE : FALSE, nullptr);
}

Event::~Event() {
    HANDLE event = *As<HANDLE>(storage_);
    if (event != nullptr) ::CloseHandle(event);
}

void Event::Set() {
    HANDLE event = *As<HANDLE>(storage_);
    if (event != nullptr) ::SetEvent(event);
}

void Event::Reset() {
    HANDLE event = *As<HANDLE>(storage_);
    if (event != nullptr) ::ResetEvent(event);
}

bool Event::Wait(uint32_t timeout_ms) {
    HANDLE event = *As<HANDLE>(storage_);
    return event != nullptr && ::WaitForSingleObject(event, timeout_ms) == WAIT_OBJECT_0;
}

namespace {
struct ThreadStart {
    ThreadProc proc;
    void* arg;
};

unsigned __stdcall ThreadMain(void* arg) {
    const ThreadStart start = *static_cast<ThreadStart*>(arg);
    delete static_cast<ThreadStart*>(arg);
    return start.proc(start.arg);
}
}  // namespace

ThreadHandle StartThread(ThreadProc proc, void* arg) {
    if (proc == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ThreadStart* start = new (std::nothrow) ThreadStart{proc, arg};
    if (start == nullptr) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const uintptr_t handle = _beginthreadex(nullptr, 0, ThreadMain, start, 0, nullptr);
    if (handle == 0) {
        delete start;
        return nullptr;
    }
    return reinterpret_cast<ThreadHandle>(handle);
}

bool WaitThread(ThreadHandle thread, uint32_t timeout_ms, uint32_t* exit_code) {
    if (thread == nullptr) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    const DWORD rc = ::WaitForSingleObject(static_cast<HANDLE>(thread), timeout_ms);
    if (rc != WAIT_OBJECT_0) {
        if (rc == WAIT_TIMEOUT) ::SetLastError(WAIT_TIMEOUT);
        return false;
    }
    if (exit_code != nullptr) {
        DWORD code = 0;
        if (::GetExitCodeThread(static_cast<HANDLE>(thread), &code)) *exit_code = code;
    }
    return true;
}

void CloseThread(ThreadHandle thread) {
    if (thread != nullptr) ::CloseHandle(static_cast<HANDLE>(thread));
}

void Sleep(uint32_t ms) { ::Sleep(ms); }
uint32_t TickCount() { return ::GetTickCount(); }

void GetLocalTime(SystemTime* out) {
    if (out == nullptr) return;
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    std::memcpy(out, &st, sizeof st);
}

void GetSystemTime(SystemTime* out) {
    if (out == nullptr) return;
    SYSTEMTIME st;
    ::GetSystemTime(&st);
    std::memcpy(out, &st, sizeof st);
}

uint32_t CurrentProcessId() { return ::GetCurrentProcessId(); }
uint32_t CurrentThreadId() { return ::GetCurrentThreadId(); }

// ---- files ---------------------------------------------------------------

bool TempFileName(const std::string& folder, const char* prefix, std::string& path) {
    // The system keeps three prefix characters; copy them so a longer prefix
    // is never read past its end.
    char short_prefix[4] = {};
    if (prefix != nullptr) std::memcpy(short_prefix, prefix, strnlen(prefix, 3));
    char buffer[MAX_PATH];
    if (::GetTempFileNameA(folder.c_str(), short_prefix, 0, buffer) == 0) return false;
    path = buffer;
    return true;
}

namespace {
// The file name of `module`; the buffer grows past MAX_PATH, so a long
// folder is never cut to a wrong one.
bool ModuleFileName(HMODULE module, std::string& path) {
    std::vector<char> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameA(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return false;
        if (n < buffer.size()) {
            path.assign(buffer.data(), n);
            return true;
        }
        if (buffer.size() >= 32768) {
            ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
}
}  // namespace

bool ModuleFilePath(const void* address, std::string& path) {
    HMODULE module = nullptr;
    if (address != nullptr &&
        !::GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCSTR>(address), &module)) {
        return false;
    }
    return ModuleFileName(module, path);
}

namespace {
// Opens read-only in binary mode with writers shut out and takes the length,
// as the C runtime reports it (errno codes).
int64_t OpenAndMeasure(int fd, int open_error, int* error, bool* open_failed) {
    if (open_error != 0) {
        *error = open_error;
        *open_failed = true;
        return -1;
    }
    const int64_t size = _filelengthi64(fd);
    if (size < 0) *error = errno;
    _close(fd);
    return size;
}
}  // namespace

int64_t FileSize(const char* path, int* error, bool* open_failed) {
    int dummy_error = 0;
    bool dummy_failed = false;
    if (error == nullptr) error = &dummy_error;
    if (open_failed == nullptr) open_failed = &dummy_failed;
    *error = 0;
    *open_failed = false;
    int fd = -1;
    const int rc = path == nullptr ? EINVAL
                                   : _sopen_s(&fd, path, _O_RDONLY | _O_BINARY, _SH_DENYWR, _S_IREAD);
    return OpenAndMeasure(fd, rc, error, open_failed);
}

int64_t FileSizeW(const char16_t* path, int* error, bool* open_failed) {
    int dummy_error = 0;
    bool dummy_failed = false;
    if (error == nullptr) error = &dummy_error;
    if (open_failed == nullptr) open_failed = &dummy_failed;
    *error = 0;
    *open_failed = false;
    int fd = -1;
    const int rc = path == nullptr
                       ? EINVAL
                       : _wsopen_s(&fd, reinterpret_cast<const wchar_t*>(path), _O_RDONLY | _O_BINARY,
                                   _SH_DENYWR, _S_IREAD);
    return OpenAndMeasure(fd, rc, error, open_failed);
}

bool FileExists(const char* path) { return path != nullptr && _access(path, 0) == 0; }

int OpenAppendFile(const char* path, int* error, const FileAccess&) {
    int dummy_error = 0;
    if (error == nullptr) error = &dummy_error;
    *error = 0;
    int fd = -1;
    const int rc = path == nullptr ? EINVAL
                                   : _sopen_s(&fd, path, _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY,
                                              _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (rc != 0) {
        *error = rc;
        return -1;
    }
    return fd;
}

bool AppendToFile(int file, const char* data, size_t size) {
    // The runtime holds the descriptor's lock for each write and seeks to
    // the end first (_O_APPEND), so records from threads stay whole.
    while (size > 0) {
        const unsigned chunk = static_cast<unsigned>(std::min<size_t>(size, 1u << 30));
        const int n = _write(file, data, chunk);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void CloseAppendFile(int file) {
    if (file >= 0) _close(file);
}

bool MakeFolder(const char* path, bool* existed, int* error, bool /*owner_only: inherited access*/) {
    bool dummy_existed = false;
    int dummy_error = 0;
    if (existed == nullptr) existed = &dummy_existed;
    if (error == nullptr) error = &dummy_error;
    *existed = false;
    *error = 0;
    if (path == nullptr) {
        *error = ERROR_INVALID_PARAMETER;
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (::CreateDirectoryA(path, nullptr)) return true;
    *error = static_cast<int>(::GetLastError());
    if (*error == ERROR_ALREADY_EXISTS) {
        *existed = true;
        return true;
    }
    return false;
}

uint64_t FileIdentity(const char*) { return 0; }

namespace {
std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

std::string ErrorText(DWORD code) { return "error " + std::to_string(code); }

// Reads the whole of an open file; false with the Windows error.
bool ReadAll(HANDLE file, size_t max_size, std::string& out, DWORD& code) {
    out.clear();
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file, &size) && size.QuadPart >= 0)
        out.reserve(static_cast<size_t>(std::min<LONGLONG>(size.QuadPart, static_cast<LONGLONG>(max_size))) + 1);
    char buffer[4096];
    bool ok = true;
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
            code = ::GetLastError();
            ok = false;
            break;
        }
        if (n == 0) break;
        out.append(buffer, n);
        if (out.size() > max_size) {
            code = ERROR_FILE_TOO_LARGE;
            ok = false;
            break;
        }
    }
    WipeMemory(buffer, sizeof buffer);
    return ok;
}

// Opens for reading; `no_link`: a link in the file's place is opened
// itself (and then refused), not followed.
HANDLE OpenForReading(const std::string& path, bool no_link) {
    return ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | (no_link ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
}

bool ReadFileChecked(const std::string& path, size_t max_size, bool no_link, std::string& text,
                     std::string& error) {
    text.clear();
    const HANDLE file = OpenForReading(path, no_link);
    if (file == INVALID_HANDLE_VALUE) {
        error = Quoted(path) + ": " + ErrorText(::GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    DWORD code = 0;
    bool ok = false;
    if (!::GetFileInformationByHandle(file, &info)) {
        error = Quoted(path) + ": " + ErrorText(::GetLastError());
    } else if (no_link && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        error = Quoted(path) + " is a symbolic link; use the key file itself";
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || ::GetFileType(file) != FILE_TYPE_DISK) {
        error = Quoted(path) + " is not a regular file";
    } else if (!ReadAll(file, max_size, text, code)) {
        error = Quoted(path) + ": cannot be read: " + ErrorText(code);
    } else {
        ok = true;
    }
    ::CloseHandle(file);
    if (!ok) {
        WipeMemory(text.data(), text.size());
        text.clear();
    }
    return ok;
}
}  // namespace

bool WriteNewFile(const std::string& path, const char* data, size_t size, uint32_t /*mode*/,
                  std::string& error) {
    // No mode bits here: the file gets the access its folder passes on.
    // CREATE_NEW never opens what is there, a link included.
    const HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        error = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS
                    ? Quoted(path) + " exists already; it is never overwritten"
                    : Quoted(path) + ": " + ErrorText(code);
        return false;
    }
    bool ok = true;
    DWORD code = 0;
    size_t done = 0;
    while (ok && done < size) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
        if (!::WriteFile(file, data + done, chunk, &n, nullptr) || n == 0) {
            code = ::GetLastError();
            ok = false;
            break;
        }
        done += n;
    }
    if (ok && !::FlushFileBuffers(file)) {
        code = ::GetLastError();
        ok = false;
    }
    if (!::CloseHandle(file) && ok) {
        code = ::GetLastError();
        ok = false;
    }
    if (!ok) {
        ::DeleteFileA(path.c_str());
        error = Quoted(path) + ": cannot be written: " + ErrorText(code ? code : ERROR_WRITE_FAULT);
    }
    return ok;
}

// Owner and mode bits have no Windows meaning: who may read the key is the
// folder's access list (kxproxy --make-ca makes the folder). What is left
// to check is that no link is followed and that it is a plain file.
bool ReadOwnPrivateFile(const std::string& path, size_t max_size, std::string& text,
                        std::string& error) {
    return ReadFileChecked(path, max_size, true, text, error);
}

bool ReadRegularFile(const std::string& path, size_t max_size, std::string& text, std::string& error) {
    return ReadFileChecked(path, max_size, false, text, error);
}

// A link's own attributes: it is not followed.
bool EntryExists(const std::string& path) { return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool RemoveFile(const std::string& path) { return ::DeleteFileA(path.c_str()) != 0; }

void WipeMemory(void* data, size_t size) {
    if (data != nullptr && size != 0) ::SecureZeroMemory(data, size);
}

std::string HostName() {
    char host[256] = {};
    DWORD size = sizeof host;
    if (!::GetComputerNameExA(ComputerNameDnsHostname, host, &size)) return {};
    return std::string(host, size);
}

std::string FormatIpv6(const uint8_t bytes[16]) {
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    char text[64];
    // An IPv4-mapped address keeps its dotted quad, as resolvers write it.
    if (groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
        groups[5] == 0xffff) {
        std::snprintf(text, sizeof text, "::ffff:%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
        return text;
    }
    // The longest run of two or more zero groups (the first of equals) becomes "::".
    int best = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            i += best_length - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(text, sizeof text, "%x", groups[i]);
        out += text;
    }
    return out;
}

std::FILE* OpenDataFile(const char* path, const FileAccess&) {
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return std::fopen(path, "wb");
}

bool PrepareOwnFolder(const std::string& path, const FileAccess&, std::string& error) {
    if (path.empty()) {
        error = "no folder given";
        return false;
    }
    // Parents first; each one created inherits the access of its parent.
    for (size_t at = path.find_first_of("\\/", 1); at != std::string::npos;
         at = path.find_first_of("\\/", at + 1)) {
        const std::string part = path.substr(0, at);
        if (part.size() == 2 && part[1] == ':') continue;  // a drive
        ::CreateDirectoryA(part.c_str(), nullptr);
    }
    if (!::CreateDirectoryA(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        error = path + ": cannot create the folder (error " + std::to_string(::GetLastError()) + ")";
        return false;
    }
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error = path + ": not a folder";
        return false;
    }
    return true;
}

bool LookupGroup(const std::string&, uint32_t*) { return false; }

int LastError() { return static_cast<int>(::GetLastError()); }
void SetLastError(int code) { ::SetLastError(static_cast<DWORD>(code)); }

// ---- INI files -----------------------------------------------------------
// The system functions, guarded where a null argument would select another
// meaning (section lists, key lists, win.ini).

namespace {
uint32_t CopyDefault(const char* default_value, char* buffer, uint32_t size) {
    size_t n = default_value != nullptr ? std::strlen(default_value) : 0;
    while (n > 0 && default_value[n - 1] == ' ') --n;
    if (n > size - 1) n = size - 1;
    if (n > 0) std::memcpy(buffer, default_value, n);
    buffer[n] = '\0';
    return static_cast<uint32_t>(n);
}

bool HasLineBreak(const char* text) {
    return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}
}  // namespace

uint32_t ProfileGetString(const char* section, const char* key, const char* default_value,
                          char* buffer, uint32_t size, const char* path) {
    if (buffer == nullptr || size == 0) return 0;
    if (section == nullptr || key == nullptr || path == nullptr || *path == '\0') {
        return CopyDefault(default_value, buffer, size);
    }
    return ::GetPrivateProfileStringA(section, key, default_value != nullptr ? default_value : "",
                                      buffer, size, path);
}

uint32_t ProfileGetInt(const char* section, const char* key, int32_t default_value,
                       const char* path) {
    if (section == nullptr || key == nullptr || path == nullptr || *path == '\0') {
        return static_cast<uint32_t>(default_value);
    }
    return ::GetPrivateProfileIntA(section, key, default_value, path);
}

bool ProfileWriteString(const char* section, const char* key, const char* value,
                        const char* path) {
    if (section == nullptr && key == nullptr && value == nullptr) {
        // Flushes the system's cache of the file; the system's answer to a
        // flush carries no meaning, so it is always true, as on POSIX.
        if (path != nullptr) ::WritePrivateProfileStringA(nullptr, nullptr, nullptr, path);
        return true;
    }
    // A line break would smuggle further keys or sections into the file.
    if (section == nullptr || path == nullptr || *path == '\0' || HasLineBreak(section) ||
        HasLineBreak(key) || HasLineBreak(value)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return ::WritePrivateProfileStringA(section, key, value, path) != FALSE;
}

// ---- registry --------------------------------------------------------------

int RegistryOpen(RegistryRoot* root, const char* sub_key, RegistryKey* key) {
    if (key == nullptr) return ERROR_INVALID_PARAMETER;
    *key = nullptr;
    HKEY opened = nullptr;
    const LSTATUS rc =
        ::RegOpenKeyExA(reinterpret_cast<HKEY>(root), sub_key, 0, KEY_READ, &opened);
    if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
    *key = opened;
    return 0;
}

void RegistryClose(RegistryKey key) {
    if (key != nullptr) ::RegCloseKey(static_cast<HKEY>(key));
}

int RegistryReadText(RegistryKey key, const char* name, std::string& value) {
    if (key == nullptr) return kRegistryInvalidHandle;
    for (;;) {
        DWORD type = 0;
        DWORD size = 0;
        LSTATUS rc = ::RegQueryValueExA(static_cast<HKEY>(key), name, nullptr, &type, nullptr, &size);
        if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
        if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
        std::vector<char> buffer(size + 1u);
        DWORD got = size;
        rc = ::RegQueryValueExA(static_cast<HKEY>(key), name, nullptr, &type,
                                reinterpret_cast<BYTE*>(buffer.data()), &got);
        if (rc == ERROR_MORE_DATA) continue;  // it grew between the two calls
        if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
        // A stored value need not end in its NUL.
        buffer[got] = '\0';
        value.assign(buffer.data());
        return 0;
    }
}

int RegistryReadInteger(RegistryKey key, const char* name, uint32_t* value) {
    if (key == nullptr) return kRegistryInvalidHandle;
    if (value == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof data;
    const LSTATUS rc = ::RegQueryValueExA(static_cast<HKEY>(key), name, nullptr, &type,
                                          reinterpret_cast<BYTE*>(&data), &size);
    if (rc != ERROR_SUCCESS) return static_cast<int>(rc);
    if (type != REG_DWORD || size != sizeof data) return ERROR_INVALID_DATA;
    *value = data;
    return 0;
}

int RegistryWriteText(RegistryKey key, const char* name, const char* value) {
    if (key == nullptr) return kRegistryInvalidHandle;
    if (value == nullptr) return ERROR_INVALID_PARAMETER;
    const size_t length = std::strlen(value) + 1;
    if (length > UINT32_MAX) return ERROR_INVALID_PARAMETER;
    return static_cast<int>(::RegSetValueExA(static_cast<HKEY>(key), name, 0, REG_SZ,
                                             reinterpret_cast<const BYTE*>(value),
                                             static_cast<DWORD>(length)));
}

int RegistryWriteInteger(RegistryKey key, const char* name, uint32_t value) {
    if (key == nullptr) return kRegistryInvalidHandle;
    const DWORD data = value;
    return static_cast<int>(::RegSetValueExA(static_cast<HKEY>(key), name, 0, REG_DWORD,
                                             reinterpret_cast<const BYTE*>(&data), sizeof data));
}

// ---- dynamic libraries ---------------------------------------------------

LibraryHandle LoadLibrary(const char* path) {
    if (path == nullptr || *path == '\0') return nullptr;
    return ::LoadLibraryA(path);
}

void* GetSymbol(LibraryHandle lib, const char* name) {
    if (lib == nullptr || name == nullptr) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(lib), name));
}

void FreeLibrary(LibraryHandle lib) {
    if (lib != nullptr) ::FreeLibrary(static_cast<HMODULE>(lib));
}

// ---- text ----------------------------------------------------------------

namespace {
// Only the two code pages the module uses are accepted, as on POSIX.
bool SystemCodePage(uint32_t code_page, UINT* system) {
    if (code_page == kCodePageAnsi) {
        *system = CP_ACP;
        return true;
    }
    if (code_page == kCodePageUtf8) {
        *system = CP_UTF8;
        return true;
    }
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}
}  // namespace

bool ToWide(uint32_t code_page, const char* text, size_t length, std::u16string& out) {
    out.clear();
    UINT cp = 0;
    if (!SystemCodePage(code_page, &cp)) return false;
    if (text == nullptr) return length == 0;
    if (length == 0) return true;
    if (length > static_cast<size_t>(INT_MAX)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const int n = ::MultiByteToWideChar(cp, 0, text, static_cast<int>(length), nullptr, 0);
    if (n <= 0) return false;
    out.resize(static_cast<size_t>(n));
    const int done = ::MultiByteToWideChar(cp, 0, text, static_cast<int>(length),
                                           reinterpret_cast<wchar_t*>(out.data()), n);
    if (done != n) {
        out.clear();
        return false;
    }
    return true;
}

bool FromWide(uint32_t code_page, const char16_t* text, size_t length, std::string& out) {
    out.clear();
    UINT cp = 0;
    if (!SystemCodePage(code_page, &cp)) return false;
    if (text == nullptr) return length == 0;
    if (length == 0) return true;
    if (length > static_cast<size_t>(INT_MAX)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const wchar_t* wide = reinterpret_cast<const wchar_t*>(text);
    const int n = ::WideCharToMultiByte(cp, 0, wide, static_cast<int>(length), nullptr, 0, nullptr,
                                        nullptr);
    if (n <= 0) return false;
    out.resize(static_cast<size_t>(n));
    const int done = ::WideCharToMultiByte(cp, 0, wide, static_cast<int>(length), out.data(), n,
                                           nullptr, nullptr);
    if (done != n) {
        out.clear();
        return false;
    }
    return true;
}

bool IsAnsiLeadByte(uint8_t byte) { return ::IsDBCSLeadByte(byte) != FALSE; }

// ---- session and rights --------------------------------------------------

namespace {
struct WindowsVersion {
    bool known = false;
    DWORD major = 0;
    DWORD minor = 0;
};

// Read once; a failure is remembered for the life of the process.
const WindowsVersion& Version() {
    static const WindowsVersion version = [] {
        WindowsVersion v;
        OSVERSIONINFOEXA info{};
        info.dwOSVersionInfoSize = sizeof info;
        // GetVersionExA is deprecated but still the call that says what we need.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
        BOOL ok = ::GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info));
        if (!ok) {
            OSVERSIONINFOA basic{};
            basic.dwOSVersionInfoSize = sizeof basic;
            ok = ::GetVersionExA(&basic);
            info.dwMajorVersion = basic.dwMajorVersion;
            info.dwMinorVersion = basic.dwMinorVersion;
            info.dwPlatformId = basic.dwPlatformId;
        }
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
        if (ok && info.dwPlatformId == VER_PLATFORM_WIN32_NT) {
            v.known = true;
            v.major = info.dwMajorVersion;
            v.minor = info.dwMinorVersion;
        }
        return v;
    }();
    return version;
}
}  // namespace

SessionModel QuerySessionModel() {
    const WindowsVersion& v = Version();
    if (!v.known || v.major < 5) return SessionModel::kUnknown;
    return v.major >= 6 ? SessionModel::kSessionId : SessionModel::kLocalSystem;
}

bool SessionQuerySupported() { return QuerySessionModel() == SessionModel::kSessionId; }

bool QuerySessionId(uint32_t* session_id) {
    if (session_id == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    using ProcessIdToSessionIdFn = BOOL(WINAPI*)(DWORD, DWORD*);
    HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
    if (kernel == nullptr) return false;
    const auto query = ProcAddress<ProcessIdToSessionIdFn>(kernel, "ProcessIdToSessionId");
    if (query == nullptr) return false;
    DWORD id = 0;
    if (!query(::GetCurrentProcessId(), &id)) return false;
    *session_id = id;
    return true;
}

bool QueryLocalSystem(bool* is_system) {
    if (is_system == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    using CreateWellKnownSidFn = BOOL(WINAPI*)(int, void*, void*, DWORD*);
    using CheckTokenMembershipFn = BOOL(WINAPI*)(HANDLE, void*, BOOL*);
    HMODULE advapi = ::LoadLibraryA("advapi32.dll");
    if (advapi == nullptr) return false;
    bool answered = false;
    const auto create_sid = ProcAddress<CreateWellKnownSidFn>(advapi, "CreateWellKnownSid");
    const auto check = ProcAddress<CheckTokenMembershipFn>(advapi, "CheckTokenMembership");
    if (create_sid != nullptr && check != nullptr) {
        constexpr int kWinLocalSystemSid = 22;
        alignas(8) unsigned char sid[68] = {};
        DWORD size = sizeof sid;
        BOOL member = FALSE;
        // A null token is the calling thread's effective token.
        if (create_sid(kWinLocalSystemSid, nullptr, sid, &size) && check(nullptr, sid, &member)) {
            *is_system = member != FALSE;
            answered = true;
        }
    }
    ::FreeLibrary(advapi);
    return answered;
}

// ---- system volume -------------------------------------------------------

bool SystemVolumeSerial(uint32_t* serial) {
    if (serial == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    char folder[MAX_PATH + 1] = {};
    const UINT length = ::GetSystemDirectoryA(folder, MAX_PATH);
    if (length < 2 || length > MAX_PATH || folder[1] != ':') return false;
    // The root of the system drive: "C:\".
    const char root[4] = {folder[0], ':', '\\', '\0'};
    DWORD number = 0;
    if (!::GetVolumeInformationA(root, nullptr, 0, &number, nullptr, nullptr, nullptr, 0)) {
        return false;
    }
    *serial = number;
    return true;
}

}  // namespace KxPlatform
