// Settings storage: named integer and text values in a section of a store
// chosen by a key descriptor (an INI file, or the registry where there is one).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "KxComn_Exception.h"
#include "KxPlatform.h"

namespace KxCommon::Storage {

constexpr uint32_t kKindRegistry = 0;
constexpr uint32_t kKindIniFile = 1;
constexpr uint32_t kKindRegistryAlt = 4;  // the second registry kind

// Codes of Storage::Exception besides system error codes.
constexpr uint32_t kErrorBadArguments = 160;  // empty path, section or value name
constexpr uint32_t kErrorNotFound = 2;        // no such key (always so without a registry)
constexpr uint32_t kErrorInvalidHandle = 6;   // no key is open
constexpr uint32_t kErrorNoMemory = 8;        // a read buffer could not be allocated

using RootKey = KxPlatform::RegistryRoot*;

// Where the settings live. INI file: the folder and the file name;
// registry: the root key and the sub-key path.
class Key {
public:
    Key(uint32_t kind, std::string folder, std::string name)
        : kind_(kind), location_(std::move(folder)), name_(std::move(name)) {}
    Key(uint32_t kind, RootKey root, std::string sub_key)
        : kind_(kind), root_(root), name_(std::move(sub_key)) {}
    virtual ~Key() = default;
    Key(const Key&) = default;
    Key& operator=(const Key&) = default;

    uint32_t Kind() const { return kind_; }
    const std::string& Location() const { return location_; }  // INI: the folder
    RootKey Root() const { return root_; }                     // registry: the root key
    const std::string& Name() const { return name_; }          // file name or sub-key

private:
    uint32_t kind_;
    std::string location_;
    RootKey root_ = nullptr;
    std::string name_;
};

// Thrown by pointer (`throw new Exception(...)`); the catcher deletes it.
class Exception : public KxCommon::Exception::Base {
public:
    using Base::Base;
};

// The store interface. Failures throw Exception.
class Base {
public:
    Base() = default;
    virtual ~Base() = default;
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    virtual bool Open(const Key& key, const std::string& section) = 0;
    virtual bool Open(const Key& key) = 0;  // with an empty section
    virtual bool Create(const Key& key, const std::string& section) = 0;
    virtual bool Create(const Key& key) = 0;
    virtual void Close(bool flush) = 0;
    virtual void Flush() = 0;
    virtual bool DeleteValue(const std::string& name) = 0;
    virtual bool DeleteSection() = 0;
    virtual std::string ReadExpandText(const std::string& name, const std::string& default_value) = 0;
    virtual std::string ReadText(const std::string& name, const std::string& default_value) = 0;
    virtual uint64_t ReadInteger64(const std::string& name, uint64_t default_value) = 0;
    virtual uint32_t ReadInteger(const std::string& name, uint32_t default_value) = 0;
    virtual bool ReadBinary(const std::string& name, std::vector<uint8_t>& data) = 0;
    virtual void WriteText(const std::string& name, const std::string& value) = 0;
    virtual void WriteInteger(const std::string& name, uint32_t value) = 0;
    virtual bool WriteInteger64(const std::string& name, uint64_t value) = 0;
    virtual bool WriteBinary(const std::string& name, const std::vector<uint8_t>& data) = 0;
};

}  // namespace KxCommon::Storage
