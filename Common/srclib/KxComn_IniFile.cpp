#include "KxComn_IniFile.h"

#include <memory>
#include <new>

#include "KxPlatform.h"

namespace KxCommon::Storage {

namespace {
const char* ThisFile() { return KxPlatform::FileNamePart(__FILE__); }

[[noreturn]] void ThrowSystemError() {
    throw new Exception(static_cast<uint32_t>(KxPlatform::LastError()), 0, ThisFile());
}
}  // namespace

bool IniFile::Open(const Key& key, const std::string& section) {
    std::string path = key.Location();
    KxPlatform::AppendSeparator(path);
    path += key.Name();
    path_ = std::move(path);
    section_ = section;
    return true;
}

bool IniFile::Open(const Key& key) { return Open(key, std::string()); }
bool IniFile::Create(const Key&, const std::string&) { return false; }
bool IniFile::Create(const Key&) { return false; }

void IniFile::Close(bool flush) {
    if (flush) Flush();
}

void IniFile::Flush() {
    if (!KxPlatform::ProfileWriteString(nullptr, nullptr, nullptr, path_.c_str())) ThrowSystemError();
}

bool IniFile::DeleteValue(const std::string&) { return false; }
bool IniFile::DeleteSection() { return false; }

void IniFile::CheckNames(const std::string& name) const {
    if (path_.empty() || section_.empty() || name.empty()) {
        throw new Exception(kErrorBadArguments, 0, ThisFile());
    }
}

std::string IniFile::ReadExpandText(const std::string&, const std::string& default_value) {
    return default_value;
}

std::string IniFile::ReadText(const std::string& name, const std::string& default_value) {
    CheckNames(name);
    // The reader cannot tell a value that fits exactly from a cut one: grow
    // while the answer fills the buffer.
    uint32_t size = 256;
    for (;;) {
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]());
        if (!buffer) throw new Exception(kErrorNoMemory, 0, ThisFile());
        const uint32_t length = KxPlatform::ProfileGetString(
            section_.c_str(), name.c_str(), default_value.c_str(), buffer.get(), size, path_.c_str());
        if (length != size - 1) return std::string(buffer.get(), length);
        size += 256;
    }
}

uint64_t IniFile::ReadInteger64(const std::string&, uint64_t default_value) { return default_value; }

uint32_t IniFile::ReadInteger(const std::string& name, uint32_t default_value) {
    CheckNames(name);
    return KxPlatform::ProfileGetInt(section_.c_str(), name.c_str(),
                                     static_cast<int32_t>(default_value), path_.c_str());
}

bool IniFile::ReadBinary(const std::string&, std::vector<uint8_t>&) { return false; }

void IniFile::WriteText(const std::string& name, const std::string& value) {
    CheckNames(name);
    if (!KxPlatform::ProfileWriteString(section_.c_str(), name.c_str(), value.c_str(), path_.c_str())) {
        ThrowSystemError();
    }
}

void IniFile::WriteInteger(const std::string& name, uint32_t value) {
    WriteText(name, std::to_string(value));
}

bool IniFile::WriteInteger64(const std::string&, uint64_t) { return false; }
bool IniFile::WriteBinary(const std::string&, const std::vector<uint8_t>&) { return false; }

}  // namespace KxCommon::Storage
