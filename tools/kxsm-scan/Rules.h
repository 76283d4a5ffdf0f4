// Scripted engine verdicts for kxsm-scan: a small rules file says which URL
// gets which category and score, which host is blocked and which private
// text is found, and the rules answer each engine request with a verdict
// record in the layout the module reads.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Verdicts.h"
#include "kxsm/KxsmRecords.h"

namespace KxScan {

// Engine scan types the rules answer.
constexpr uint32_t kScanUrlRating = KxEngines::kScanUrlRating;
constexpr uint32_t kScanUrlLocalCache = KxEngines::kScanUrlLocalCache;
constexpr uint32_t kScanPrivacy = KxEngines::kScanPrivacy;
constexpr uint32_t kScanHostFilter = KxEngines::kScanHostFilter;
constexpr uint32_t kPrivacyBlock = KxEngines::kPrivacyBlock;

// Glob match without regard to ASCII case: '*' any run, '?' one character.
bool GlobMatch(std::string_view pattern, std::string_view text);

struct UrlRule {
    int line = 0;
    std::string pattern;  // against the whole URL
    KxsmUrlFilterVerdict verdict{};
};

struct HostRule {
    int line = 0;
    std::string pattern;  // against the host part of the URL
    KxsmHostFilterVerdict verdict{};
    bool ip_given = false;  // else the server address of the request
};

struct PrivacyRule {
    int line = 0;
    std::string text;  // looked for in the data, without regard to ASCII case
    KxsmPrivacyItem item{};
};

// What a verdict was built from, for the tool to show.
struct RuleMatch {
    const char* engine = "";  // "url", "host" or "privacy"
    int line = 0;             // 0: no rule matched
    std::string subject;      // the URL, host or data looked at (its start)
};

class Rules {
public:
    // Parses rules text, replacing the rules held. False with `error` set
    // to "line N: what is wrong"; the rules held before stay then.
    bool Parse(std::string_view text, std::string& error);
    // Reads and parses a file; an unreadable file is an error too.
    bool Load(const std::string& path, std::string& error);

    const std::vector<UrlRule>& UrlRules() const { return url_; }
    const std::vector<HostRule>& HostRules() const { return host_; }
    const std::vector<PrivacyRule>& PrivacyRules() const { return privacy_; }

    // The 728-byte verdict for `url`: the first matching rule's, else a pass
    // with no category code (the module then does nothing).
    std::vector<uint8_t> UrlVerdict(std::string_view url, int* line = nullptr) const;
    // The 128-byte verdict for the host of `url`: the first matching rule's
    // (its IP text, or the address record formatted), else a pass.
    std::vector<uint8_t> HostVerdict(std::string_view url, const uint8_t* address_record,
                                     int* line = nullptr) const;
    // 8 + 80 x items: one item per rule whose text occurs in `data`, in file
    // order; the result is 101 when any of them blocks. Empty when nothing
    // is found (the engine's null output).
    std::vector<uint8_t> PrivacyVerdict(std::string_view data,
                                        std::vector<int>* lines = nullptr) const;

    // Answers an engine request of the URL filter (feature 0x4, scan type 2
    // or 16), the host filter (0x80, type 7) or privacy (0x8, type 3); false
    // for any other request or one whose input is malformed. Each answer is
    // kept for TakeMatches. Thread-safe.
    bool Answer(uint32_t feature, const KxsmEngineRequest& request,
                std::vector<uint8_t>& output) const;
    std::vector<RuleMatch> TakeMatches() const;

private:
    std::vector<UrlRule> url_;
    std::vector<HostRule> host_;
    std::vector<PrivacyRule> privacy_;
    mutable std::mutex matches_mu_;
    mutable std::vector<RuleMatch> matches_;
};

// The format, for --help and the README.
extern const char kRulesFormatHelp[];

}  // namespace KxScan
