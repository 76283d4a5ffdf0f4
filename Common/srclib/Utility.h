// Small shared operations on paths, files and the running system. Failures
// are traced and reported by the result, never by an exception.
#pragma once

#include <cstdint>
#include <string>

namespace KxCommon {

// Folder of the module that contains `module_handle` (on POSIX any address
// inside the module; null names the executable), ending in the separator.
// Empty on failure.
std::string GetApplicationPath(const void* module_handle);

// Creates every folder of `path` up to its last separator (the text after it
// is not a folder). False with KxPlatform::LastError() set: a path shorter
// than 4 characters gives kErrorInvalidData, a missing root
// kErrorPathNotFound. Folders that exist already are not a failure.
bool CreateDirectories(const std::string& path);

// Appends the platform separator unless `path` is empty or ends in one.
void AppendBackslash(std::string& path);

// Size of a file in bytes, -1 when it cannot be opened or measured.
int64_t GetFileSize(const char* path);
int64_t GetFileSizeW(const char16_t* path);

// Whether the process runs in the service session; true when `*is_service`
// could be determined.
bool IsServiceSession(bool* is_service);
// Whether the caller runs as the local system account; true when
// `*is_system` could be determined.
bool IsLocalSystem(bool* is_system);

}  // namespace KxCommon
