// Path helpers that are the same on every platform; only the separator differs.
#include "KxPlatform.h"

namespace KxPlatform {

void AppendSeparator(std::string& path) {
    if (!path.empty() && path.back() != kPathSeparator) path.push_back(kPathSeparator);
}

namespace {
// Both separators end a folder name, so Windows-style source paths work everywhere.
template <typename Char>
const Char* FileNamePartOf(const Char* path) {
    if (path == nullptr) return nullptr;
    const Char* name = path;
    for (const Char* p = path; *p != 0; ++p) {
        if (*p == Char('/') || *p == Char('\\')) name = p + 1;
    }
    return name;
}
}  // namespace

const char* FileNamePart(const char* path) { return FileNamePartOf(path); }
const char16_t* FileNamePart(const char16_t* path) { return FileNamePartOf(path); }

}  // namespace KxPlatform
