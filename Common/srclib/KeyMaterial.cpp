#include "KeyMaterial.h"

#include <cstring>

#include "HmacSha1.h"
#include "KxComn_IniFile.h"
#include "KxPlatform.h"

namespace KxCommon {

namespace {

constexpr char kSection[] = "KeyMaterial";
constexpr char kDefaultKeyText[] = "6F3B2A1D-8C4E-4B7A-9D15-E2C0F4A8B937";
constexpr uint32_t kDefaultSerial = 0x4B58534Du;
static_assert(sizeof kDefaultKeyText - 1 == 36, "GUID form");

}  // namespace

KeyMaterialSettings DefaultKeyMaterialSettings() { return {kDefaultKeyText, kDefaultSerial}; }

KeyMaterialSettings LoadKeyMaterialSettings(const Storage::Key& key) {
    KeyMaterialSettings settings = DefaultKeyMaterialSettings();
    // The settings file beside the module is the only store in use.
    if (key.Kind() != Storage::kKindIniFile) return settings;
    Storage::IniFile ini;
    try {
        ini.Open(key, kSection);
        std::string text = ini.ReadText("KeyText", settings.key_text);
        if (!text.empty()) settings.key_text = std::move(text);
        settings.default_serial = ini.ReadInteger("DefaultSerial", settings.default_serial);
        ini.Close(false);
    } catch (Storage::Exception* e) {
        // What was read so far stays; the rest keeps the built-in value.
        delete e;
    }
    return settings;
}

std::string KeyMaterialFromSerial(const KeyMaterialSettings& settings, uint32_t serial) {
    const uint8_t data[4] = {static_cast<uint8_t>(serial), static_cast<uint8_t>(serial >> 8),
                             static_cast<uint8_t>(serial >> 16), static_cast<uint8_t>(serial >> 24)};
    uint8_t digest[SHA1HashSize] = {};
    HmacSha1(reinterpret_cast<const uint8_t*>(settings.key_text.data()), settings.key_text.size(),
             data, sizeof data, digest);
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(30);
    for (int i = 0; i < 15; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    std::memset(digest, 0, sizeof digest);
    return out;
}

bool GetKeyMaterial(const KeyMaterialSettings& settings, std::string& out) {
    uint32_t serial = 0;
    if (!KxPlatform::SystemVolumeSerial(&serial)) serial = settings.default_serial;
    out = KeyMaterialFromSerial(settings, serial);
    return true;
}

}  // namespace KxCommon
