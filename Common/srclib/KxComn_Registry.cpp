#include "KxComn_Registry.h"

#include "KxPlatform.h"

namespace KxCommon::Storage {

namespace {
const char* ThisFile() { return KxPlatform::FileNamePart(__FILE__); }

void ThrowIfFailed(int error) {
    if (error != 0) throw new Exception(static_cast<uint32_t>(error), 0, ThisFile());
}
}  // namespace

Registry::~Registry() { Close(false); }

bool Registry::Open(const Key& key, const std::string& section) {
    if (key.Root() == nullptr || key.Name().empty()) {
        throw new Exception(kErrorBadArguments, 0, ThisFile());
    }
    Close(false);
    std::string path = key.Name();
    if (!section.empty()) path += "\\" + section;
    KxPlatform::RegistryKey opened = nullptr;
    ThrowIfFailed(KxPlatform::RegistryOpen(key.Root(), path.c_str(), &opened));
    key_ = opened;
    section_path_ = std::move(path);
    return true;
}

bool Registry::Open(const Key& key) { return Open(key, std::string()); }
bool Registry::Create(const Key&, const std::string&) { return false; }
bool Registry::Create(const Key&) { return false; }

void Registry::Close(bool) {
    if (key_ != nullptr) {
        KxPlatform::RegistryClose(key_);
        key_ = nullptr;
    }
    section_path_.clear();
}

// Registry writes reach the store at once.
void Registry::Flush() {}

bool Registry::DeleteValue(const std::string&) { return false; }
bool Registry::DeleteSection() { return false; }

void Registry::CheckOpen(const std::string& name) const {
    if (name.empty()) throw new Exception(kErrorBadArguments, 0, ThisFile());
    if (key_ == nullptr) throw new Exception(kErrorInvalidHandle, 0, ThisFile());
}

std::string Registry::ReadExpandText(const std::string&, const std::string& default_value) {
    return default_value;
}

std::string Registry::ReadText(const std::string& name, const std::string& default_value) {
    CheckOpen(name);
    std::string value;
    const int error = KxPlatform::RegistryReadText(key_, name.c_str(), value);
    if (error == KxPlatform::kRegistryNotFound) return default_value;
    ThrowIfFailed(error);
    return value;
}

uint64_t Registry::ReadInteger64(const std::string&, uint64_t default_value) { return default_value; }

uint32_t Registry::ReadInteger(const std::string& name, uint32_t default_value) {
    CheckOpen(name);
    uint32_t value = 0;
    const int error = KxPlatform::RegistryReadInteger(key_, name.c_str(), &value);
    if (error == KxPlatform::kRegistryNotFound) return default_value;
    ThrowIfFailed(error);
    return value;
}

bool Registry::ReadBinary(const std::string&, std::vector<uint8_t>&) { return false; }

void Registry::WriteText(const std::string& name, const std::string& value) {
    CheckOpen(name);
    ThrowIfFailed(KxPlatform::RegistryWriteText(key_, name.c_str(), value.c_str()));
}

void Registry::WriteInteger(const std::string& name, uint32_t value) {
    CheckOpen(name);
    ThrowIfFailed(KxPlatform::RegistryWriteInteger(key_, name.c_str(), value));
}

bool Registry::WriteInteger64(const std::string&, uint64_t) { return false; }
bool Registry::WriteBinary(const std::string&, const std::vector<uint8_t>&) { return false; }

}  // namespace KxCommon::Storage
