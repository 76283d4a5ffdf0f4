// Detection records in words for the operator: which rule, list file and
// line decided, written beside the module's own record text (which is kept
// as it is for whoever reads it). An engine that decides keeps its words
// for the thread until the module writes the record; the host filter and
// the URL filter are described again from the record, since a URL may be
// rated on a thread of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ContentScanEngine.h"
#include "EngineConfig.h"
#include "HostFilterEngine.h"
#include "UrlRating.h"

namespace KxEngines {

// A NUL-terminated text handed over, bounded against a runaway read.
std::u16string_view BoundedText(const char16_t* text);

// The fields of a record text ("|" between them, "%I" and "%%" undone).
std::vector<std::string> RecordFields(std::u16string_view text);

// The words an engine keeps for the record that follows on this thread;
// `owner` tells hosts apart. Taken once.
void KeepWords(const void* owner, uint32_t feature, std::string words);
void ForgetWords();
std::string TakeWords(const void* owner, uint32_t feature);

std::string HostWords(const EngineConfig& config, const HostFilterEngine& engine,
                      std::string_view url, std::string_view address);
std::string UrlWords(const EngineConfig& config, const UrlRating& rating, std::string_view url);
// `found`: indices of the patterns found; `where`: what was scanned.
std::string PrivacyWords(const EngineConfig& config, const std::vector<PrivacyPattern>& patterns,
                         const std::vector<size_t>& found, std::string_view where);
std::string ContentWords(const EngineConfig& config, const ContentScanRules& rules,
                         const ContentState& state, const KxsmContentScanVerdict& verdict);

}  // namespace KxEngines
