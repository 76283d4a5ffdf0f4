// The text from which the continue-browse key is filled: an HMAC-SHA1 of the
// system volume's serial number, written as 30 upper-case hex digits. The
// HMAC key and the serial that stands in when the volume cannot be read are
// settings ("KxProxy.ini", section "KeyMaterial"); none of it is traced.
#pragma once

#include <cstdint>
#include <string>

namespace KxCommon {

namespace Storage {
class Key;
}

struct KeyMaterialSettings {
    std::string key_text;     // HMAC key, 36 characters in GUID form by default
    uint32_t default_serial;  // used when the volume serial cannot be read
};

// The built-in values, the same in every build, so tokens made by one
// installation stay valid after an upgrade.
KeyMaterialSettings DefaultKeyMaterialSettings();

// Reads "KeyText" and "DefaultSerial" from the section "KeyMaterial" of the
// INI file `key` names; a missing file, section or value (or an empty text,
// or a key of another kind) keeps the built-in value.
KeyMaterialSettings LoadKeyMaterialSettings(const Storage::Key& key);

// 30 upper-case hex digits: the first 15 bytes of HMAC-SHA1(key text,
// serial as 4 little-endian bytes).
std::string KeyMaterialFromSerial(const KeyMaterialSettings& settings, uint32_t serial);

// The key material of this machine: the system volume's serial, or the
// default serial when it cannot be read. Always succeeds.
bool GetKeyMaterial(const KeyMaterialSettings& settings, std::string& out);

}  // namespace KxCommon
