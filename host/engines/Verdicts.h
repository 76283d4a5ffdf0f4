// Building engine verdicts in the layouts the module reads, and reading the
// engine inputs it hands over. Shared by the engines and kxsm-scan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kxsm/KxsmRecords.h"

namespace KxEngines {

// Engine scan types.
constexpr uint32_t kScanUrlRating = 2;
constexpr uint32_t kScanPrivacy = 3;
constexpr uint32_t kScanContent = 4;      // size 4: start, size 0: rate
constexpr uint32_t kScanHostFilter = 7;
constexpr uint32_t kScanContentRequestHeader = 11;
constexpr uint32_t kScanContentResponseHeader = 13;
constexpr uint32_t kScanContentResponseBody = 14;
constexpr uint32_t kScanUrlLocalCache = 16;

constexpr uint32_t kUrlResultPass = 0;
constexpr uint32_t kUrlResultBlock = 1;
constexpr uint32_t kUrlResultNotCached = 2;
constexpr uint32_t kPrivacyBlock = 101;

constexpr size_t kInputUrlBytes = 2084;
constexpr size_t kUrlInputSize = sizeof(KxsmUrlFilterInput);
constexpr size_t kHostInputSize = sizeof(KxsmHostFilterInput);

template <class T>
std::vector<uint8_t> RecordBytes(const T& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return std::vector<uint8_t>(p, p + sizeof(T));
}

// Copies `value` into a NUL-terminated field of `size` bytes, zeroing the
// rest; false (field untouched) when it does not fit or holds a NUL.
bool SetField(char* field, size_t size, std::string_view value);
template <size_t N>
bool SetField(char (&field)[N], std::string_view value) {
    return SetField(field, N, value);
}

// Narrow text up to the first NUL within `size` bytes.
std::string_view FieldText(const void* data, size_t size);

// The host part of a URL: no scheme, user, port, path or query.
std::string_view UrlHost(std::string_view url);

// The server address record (u32 family, 16 address bytes) as text; empty
// for none or an unknown family.
std::string AddressText(const uint8_t* record);

// 8 + 80 x items; the result is 101 when any item blocks. Empty (the
// engine's null output) when there are no items.
std::vector<uint8_t> PrivacyVerdictBytes(const std::vector<KxsmPrivacyItem>& items);

}  // namespace KxEngines
