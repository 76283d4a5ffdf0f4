// The operating-system interface. Everything above this layer reaches the
// OS only through these declarations; each OS has one implementation file.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace KxPlatform {

// ---- path and library-name conventions -----------------------------------

// The separator of folder paths on this platform ('\\' on Windows).
extern const char kPathSeparator;

// Appends the platform separator unless `path` is empty or already ends in one.
void AppendSeparator(std::string& path);

// The file-name part of `path`: the text after the last separator
// (on POSIX both '/' and '\\' count, so Windows-style source paths work too).
const char* FileNamePart(const char* path);
const char16_t* FileNamePart(const char16_t* path);

// Platform file name of a library known by its Windows name:
// "KxQsrDbg.dll" -> "libKxQsrDbg.so" on POSIX, unchanged on Windows.
std::string LibraryFileName(const std::string& windows_name);

// Default trace-log folder, ending in the separator.
std::string DefaultLogFolder();

// ---- locks, events, threads, time ----------------------------------------

// Recursive lock with Windows critical-section semantics.
class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void Lock();
    void Unlock();

private:
    alignas(8) unsigned char storage_[64];
};

class ScopedLock {
public:
    explicit ScopedLock(CriticalSection& cs) : cs_(cs) { cs_.Lock(); }
    ~ScopedLock() { cs_.Unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    CriticalSection& cs_;
};

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Manual- or auto-reset event.
class Event {
public:
    Event(bool manual_reset, bool initially_set);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    void Set();
    void Reset();
    // True when signalled within `timeout_ms` (kInfinite waits for ever).
    bool Wait(uint32_t timeout_ms);

private:
    alignas(8) unsigned char storage_[160];
};

using ThreadHandle = void*;
using ThreadProc = uint32_t (*)(void* arg);

// Starts a thread; null on failure. The handle must be closed with CloseThread.
ThreadHandle StartThread(ThreadProc proc, void* arg);
// True when the thread ended within `timeout_ms`; `exit_code` may be null.
bool WaitThread(ThreadHandle thread, uint32_t timeout_ms, uint32_t* exit_code = nullptr);
// Releases the handle; a thread never waited for is detached.
void CloseThread(ThreadHandle thread);

// Calendar time in the field order of a Windows SYSTEMTIME.
struct SystemTime {
    uint16_t year;
    uint16_t month;        // 1..12
    uint16_t day_of_week;  // 0 = Sunday
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t milliseconds;
};
static_assert(sizeof(SystemTime) == 16, "SYSTEMTIME size");

void Sleep(uint32_t ms);
// Milliseconds since an arbitrary start, wrapping at 2^32.
uint32_t TickCount();
void GetLocalTime(SystemTime* out);
void GetSystemTime(SystemTime* out);
uint32_t CurrentProcessId();
uint32_t CurrentThreadId();

// ---- files ---------------------------------------------------------------

// Creates a new empty file with a unique name "<folder><prefix>XXXX.tmp" and
// stores its path; `folder` may or may not end in the separator. As on
// Windows only the first three characters of `prefix` are used and XXXX are
// four upper-case hex digits. The file is new (never one that was there) and
// readable by its owner only (POSIX: 0600); the digits start at a random
// point. False when no file could be created (LastError tells why).
bool TempFileName(const std::string& folder, const char* prefix, std::string& path);

// Who may read the files a process writes with what users sent and fetched
// (logs, spools, histories): the owner only (POSIX 0600), or also the
// members of one group (0640, the file given that group). Windows: the
// folder's inherited access applies and there are no group ids.
constexpr uint32_t kNoGroup = 0xFFFFFFFFu;
struct FileAccess {
    uint32_t group = kNoGroup;
    // In a folder other users may write to: a file one of them made first
    // (to read what is written to it) is refused. POSIX only.
    bool own_files_only = false;
};

// Full path of the module (shared library or executable) that contains
// `address`; a null address names the process's executable.
bool ModuleFilePath(const void* address, std::string& path);

// Size of a file opened read-only, or -1; `error` gets the errno-style code
// and `open_failed` (optional) tells whether the open or the length query
// failed. A folder is not a file (EISDIR).
int64_t FileSize(const char* path, int* error, bool* open_failed = nullptr);
// The same for a UTF-16 path.
int64_t FileSizeW(const char16_t* path, int* error, bool* open_failed = nullptr);
bool FileExists(const char* path);
// A file that many threads append records to without a lock of their own:
// each AppendToFile is one write at the end of the file, so records never
// interleave. OpenAppendFile creates the file when missing; a regular file
// of this user gets the mode of `access`, an existing one too. A symbolic
// link in the file's place is not followed (POSIX: ELOOP): one planted
// there would send the records to a file of the planter's choosing. -1
// (with `error`, optional) when it cannot be opened or given that mode.
int OpenAppendFile(const char* path, int* error, const FileAccess& access = {});
bool AppendToFile(int file, const char* data, size_t size);
void CloseAppendFile(int file);
// Opens `path` for writing from its start ("wb": emptied, created when
// missing) with the mode of `access`, as OpenAppendFile. Null with errno.
std::FILE* OpenDataFile(const char* path, const FileAccess& access = {});
// Which file `path` names now (its device and file number, not its name),
// so a file renamed into its place is told from the one before; 0 when it
// cannot be told (missing, or no such number on this system).
uint64_t FileIdentity(const char* path);
// Writes all of `data` to a new file `path`: never one that is there (the
// error says it exists already), never through a link. POSIX: the file gets
// exactly `mode`, whatever the umask; Windows: the folder's inherited access
// applies. On any failure the file is gone again; `error` names the file
// and why.
bool WriteNewFile(const std::string& path, const char* data, size_t size, uint32_t mode,
                  std::string& error);
// Reads a secret (a private key) that must be this user's own: not through a
// link, a regular file, POSIX: owned by the effective user and not readable
// by group or others. At most `max_size` bytes. On failure `text` is wiped
// and empty and `error` names the file and why, never what it holds.
bool ReadOwnPrivateFile(const std::string& path, size_t max_size, std::string& text,
                        std::string& error);
// Reads a regular file of at most `max_size` bytes; false with `error`.
bool ReadRegularFile(const std::string& path, size_t max_size, std::string& text, std::string& error);
// Whether anything is at `path`: a file, a folder or a link, even one to nowhere.
bool EntryExists(const std::string& path);
// Removes a file; false when it could not be removed.
bool RemoveFile(const std::string& path);
// Overwrites memory in a way the compiler does not drop.
void WipeMemory(void* data, size_t size);
// This machine's host name; empty when the system tells none.
std::string HostName();
// The shortest text form of an IPv6 address, as the system's resolver writes it.
std::string FormatIpv6(const uint8_t bytes[16]);
#ifndef _WIN32
// Reads an IPv6 address in text form as the system's resolver does (for
// the Linux hosts' lists; nothing on Windows reads one).
bool ParseIpv6Text(const char* text, uint8_t bytes[16]);
#endif
// Creates one folder; true also when it exists already (`existed` says which).
// `owner_only`: a new folder only its owner may enter (POSIX 0700 at most,
// from its creation on).
bool MakeFolder(const char* path, bool* existed, int* error, bool owner_only = false);
// A folder for this process's own files. Missing, it is created with its
// missing parents, 0700 (0750 and the group of `access` with a group).
// Existing, it is used as it is only when it belongs to this user or to the
// system administrator and not every user may write to it; else false.
// False with `error` (the folder and why).
bool PrepareOwnFolder(const std::string& path, const FileAccess& access, std::string& error);
// The id of the group named `name`; false when the system has none of that
// name (always on Windows).
bool LookupGroup(const std::string& name, uint32_t* group);
// Last OS error code of this thread.
int LastError();
void SetLastError(int code);

// OS error codes the portable code sets or tests itself.
#ifdef _WIN32
constexpr int kErrorPathNotFound = 3;   // ERROR_PATH_NOT_FOUND
constexpr int kErrorInvalidData = 13;   // ERROR_INVALID_DATA
#else
constexpr int kErrorPathNotFound = ENOENT;
constexpr int kErrorInvalidData = EINVAL;
#endif

// ---- INI files (Windows private-profile semantics) -----------------------
// Section and key names are case-insensitive; blanks around names and values
// are trimmed; a value in matching single or double quotes loses them; lines
// starting with ';' are comments. `section` and `key` must be given.

// Copies the value (or `default_value` without its trailing blanks when the
// file, section or key is missing) into `buffer`, at most size-1 characters,
// NUL-terminated; answers the number of characters copied (size-1 when cut).
uint32_t ProfileGetString(const char* section, const char* key, const char* default_value,
                          char* buffer, uint32_t size, const char* path);
// The value's optional sign and leading decimal digits, or hexadecimal,
// octal or binary ones after "0x", "0o" or "0b" ("12abc" -> 12, "abc" -> 0,
// "0x1F" -> 31, "0X1F" -> 0, "-1" -> 0xFFFFFFFF; larger numbers wrap
// modulo 2^32);
// `default_value` when the key is missing or its value empty.
uint32_t ProfileGetInt(const char* section, const char* key, int32_t default_value,
                       const char* path);
// Creates the file, section or key, or replaces the value, keeping every other
// line. A null `value` deletes the key, a null `key` the whole section; all
// three null flushes (nothing is cached, so it only answers true). Names and
// values holding line breaks are refused (EINVAL). False with LastError set.
bool ProfileWriteString(const char* section, const char* key, const char* value,
                        const char* path);

// ---- registry --------------------------------------------------------------
// The Windows registry; POSIX has none: opening answers kRegistryNotFound
// and there is never an open key.

struct RegistryRoot;  // an HKEY of the predefined roots
using RegistryKey = void*;
constexpr int kRegistryNotFound = 2;        // ERROR_FILE_NOT_FOUND
constexpr int kRegistryInvalidHandle = 6;   // ERROR_INVALID_HANDLE

// Opens `root`\`sub_key` for reading; 0 or the system error code.
int RegistryOpen(RegistryRoot* root, const char* sub_key, RegistryKey* key);
void RegistryClose(RegistryKey key);
// 0, kRegistryNotFound for a missing value, or another system error code.
int RegistryReadText(RegistryKey key, const char* name, std::string& value);
int RegistryReadInteger(RegistryKey key, const char* name, uint32_t* value);
int RegistryWriteText(RegistryKey key, const char* name, const char* value);
int RegistryWriteInteger(RegistryKey key, const char* name, uint32_t value);

// ---- dynamic libraries ---------------------------------------------------

using LibraryHandle = void*;
LibraryHandle LoadLibrary(const char* path);
void* GetSymbol(LibraryHandle lib, const char* name);
void FreeLibrary(LibraryHandle lib);

// ---- text ----------------------------------------------------------------

// Code pages: 0 is the ANSI code page (UTF-8 on POSIX), 65001 UTF-8.
constexpr uint32_t kCodePageAnsi = 0;
constexpr uint32_t kCodePageUtf8 = 65001;

// Converts with replacement of invalid sequences (U+FFFD), like the Windows
// conversions without the strict flag. False for an unknown code page or a
// null text with a non-zero length.
bool ToWide(uint32_t code_page, const char* text, size_t length, std::u16string& out);
bool FromWide(uint32_t code_page, const char16_t* text, size_t length, std::string& out);
// Whether `byte` starts a double-byte character of the ANSI code page
// (never on POSIX, where that code page is UTF-8).
bool IsAnsiLeadByte(uint8_t byte);

// ---- session and rights --------------------------------------------------

// How the service session can be recognised on this OS version.
enum class SessionModel : uint8_t {
    kUnknown,      // version unknown or too old: no answer
    kLocalSystem,  // no session ids: the service session is the system account
    kSessionId,    // session id 0 is the service session
};
SessionModel QuerySessionModel();
// Whether the OS version supports the session query; false = unknown.
bool SessionQuerySupported();
// Session id of the current process; session 0 is the service session
// (on POSIX: a process outside any login session).
bool QuerySessionId(uint32_t* session_id);
// Whether the caller runs as the local system account (POSIX: root).
bool QueryLocalSystem(bool* is_system);

// ---- system volume -------------------------------------------------------

// A 32-bit identifier of the volume that holds the system folder, fixed when
// the volume was made. Windows: the volume serial number of the system
// drive's root. POSIX: the filesystem id of /usr (statvfs f_fsid, folded to
// 32 bits), which the usual filesystems derive from their UUID, so it stays
// across reboots and device renumbering. False when it cannot be read (or
// the filesystem reports none).
bool SystemVolumeSerial(uint32_t* serial);

}  // namespace KxPlatform
