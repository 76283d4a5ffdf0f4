// Settings in the registry: "<sub-key>\<section>" below a root key. Where
// the platform has no registry every open throws kErrorNotFound.
#pragma once

#include "KxComn_Storage.h"

namespace KxCommon::Storage {

class Registry : public Base {
public:
    ~Registry() override;

    // Opens the key for reading; throws kErrorBadArguments for a null root or
    // an empty sub-key, otherwise the system error code.
    bool Open(const Key& key, const std::string& section) override;
    bool Open(const Key& key) override;
    bool Create(const Key& key, const std::string& section) override;  // false: read-only store
    bool Create(const Key& key) override;                              // false: read-only store
    void Close(bool flush) override;
    void Flush() override;
    bool DeleteValue(const std::string& name) override;  // false: not supported
    bool DeleteSection() override;                       // false: not supported
    std::string ReadExpandText(const std::string& name, const std::string& default_value) override;
    // A missing value answers the default.
    std::string ReadText(const std::string& name, const std::string& default_value) override;
    uint64_t ReadInteger64(const std::string& name, uint64_t default_value) override;
    uint32_t ReadInteger(const std::string& name, uint32_t default_value) override;
    bool ReadBinary(const std::string& name, std::vector<uint8_t>& data) override;
    void WriteText(const std::string& name, const std::string& value) override;
    void WriteInteger(const std::string& name, uint32_t value) override;
    bool WriteInteger64(const std::string& name, uint64_t value) override;
    bool WriteBinary(const std::string& name, const std::vector<uint8_t>& data) override;

    bool IsOpen() const { return key_ != nullptr; }

private:
    // Throws unless a key is open and `name` is given.
    void CheckOpen(const std::string& name) const;

    KxPlatform::RegistryKey key_ = nullptr;
    std::string section_path_;
};

}  // namespace KxCommon::Storage
