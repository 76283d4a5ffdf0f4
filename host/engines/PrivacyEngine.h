// Privacy: the patterns the user configures, looked for in the data a
// request sends (query values or a POST body): plain texts (ASCII case
// ignored), card numbers (13 to 19 digits, single blanks or dashes between
// them, passing the Luhn check) and e-mail addresses. Thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "EngineConfig.h"
#include "kxsm/KxsmRecords.h"

namespace KxEngines {

// Whether the digits pass the Luhn check.
bool LuhnValid(std::string_view digits);
// Whether `data` holds a card number / an e-mail address.
bool HasCardNumber(std::string_view data);
bool HasEmailAddress(std::string_view data);

class PrivacyEngine {
public:
    void Load(const PrivacyConfig& config) { patterns_ = config.patterns; }
    // One item per pattern found, in configuration order; `found` (may be
    // null) gets the indices of those patterns.
    std::vector<KxsmPrivacyItem> Scan(std::string_view data,
                                      std::vector<size_t>* found = nullptr) const;
    const std::vector<PrivacyPattern>& Patterns() const { return patterns_; }

private:
    std::vector<PrivacyPattern> patterns_;
};

}  // namespace KxEngines
