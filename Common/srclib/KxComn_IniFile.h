// Settings in an INI file: "<folder>/<file name>", one section at a time.
#pragma once

#include "KxComn_Storage.h"

namespace KxCommon::Storage {

class IniFile : public Base {
public:
    // Keeps the path and the section; nothing is read yet and a missing file
    // is not an error (reads then answer their defaults).
    bool Open(const Key& key, const std::string& section) override;
    bool Open(const Key& key) override;
    bool Create(const Key& key, const std::string& section) override;  // false: not supported
    bool Create(const Key& key) override;                              // false: not supported
    void Close(bool flush) override;
    void Flush() override;
    bool DeleteValue(const std::string& name) override;  // false: not supported
    bool DeleteSection() override;                       // false: not supported
    std::string ReadExpandText(const std::string& name, const std::string& default_value) override;
    std::string ReadText(const std::string& name, const std::string& default_value) override;
    uint64_t ReadInteger64(const std::string& name, uint64_t default_value) override;
    uint32_t ReadInteger(const std::string& name, uint32_t default_value) override;
    bool ReadBinary(const std::string& name, std::vector<uint8_t>& data) override;
    void WriteText(const std::string& name, const std::string& value) override;
    void WriteInteger(const std::string& name, uint32_t value) override;
    bool WriteInteger64(const std::string& name, uint64_t value) override;
    bool WriteBinary(const std::string& name, const std::vector<uint8_t>& data) override;

    const std::string& Path() const { return path_; }
    const std::string& Section() const { return section_; }

private:
    void CheckNames(const std::string& name) const;

    std::string path_;
    std::string section_;
};

}  // namespace KxCommon::Storage
