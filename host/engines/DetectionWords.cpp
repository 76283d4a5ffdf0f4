#include "DetectionWords.h"

#include <array>

#include "KxAscii.h"
#include "KxPlatform.h"
#include "ListFile.h"
#include "Verdicts.h"

namespace KxEngines {

namespace {

constexpr size_t kMaxTextChars = size_t{1} << 20;

struct KeptWords {
    const void* owner = nullptr;
    uint32_t feature = 0;
    std::string words;
};
thread_local KeptWords t_kept;

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The lexical comparison of paths costs more than the rest of a detection
// line, and a thread's detections come from a few list files: the last few
// answers are kept per thread (no lock), keyed by both texts.
const std::string& ShownPathOnThread(const std::string& file, const std::string& base) {
    struct Shown {
        std::string file, base, shown;
    };
    thread_local std::array<Shown, 4> t_shown;
    thread_local size_t t_next = 0;
    for (const Shown& s : t_shown) {
        if (s.file == file && s.base == base) return s.shown;
    }
    Shown& s = t_shown[t_next];
    t_next = (t_next + 1) % t_shown.size();
    s.shown = ShownPath(file, base);
    s.file = file;
    s.base = base;
    return s.shown;
}

std::string Place(const EngineConfig& config, const std::string& file, uint32_t line) {
    const std::string& shown = ShownPathOnThread(file, config.base);
    const std::string number = std::to_string(line);
    std::string out;
    out.reserve(shown.size() + 1 + number.size());
    out += shown;
    out += ':';
    out += number;
    return out;
}

// The record holds the URL as the request wrote it, but it was rated in its
// canonical spelling (host case, root dot, numeric forms, escapes and dot
// segments), which the list entries are read in too: matched as written,
// "WWW.Casino.Test." would find no entry, or a path spelt another way a
// shorter one. What cannot be read that way is matched as it is.
std::string RatedSpelling(std::string_view url) {
    std::string out;
    std::string_view rest = url;
    if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
        out = KxPlatform::AsciiLowerCopy(rest.substr(0, scheme + 3));
        rest.remove_prefix(scheme + 3);
    }
    const size_t authority_end = KxPlatform::FindFirstOf(rest, "/?#");
    std::string_view authority = rest.substr(0, authority_end);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view written_host;
    uint16_t port = 0;
    if (!SplitHostPort(authority, written_host, port)) return std::string(url);
    const std::string host = NormalizeHost(written_host);
    if (host.empty()) return std::string(url);
    if (host.find(':') != std::string::npos) {
        out += '[';
        out += host;
        out += ']';
    } else {
        out += host;
    }
    if (port != 0) out += ":" + std::to_string(port);
    if (authority_end != std::string_view::npos) out += NormalizedPath(rest.substr(authority_end));
    return out;
}

const char* ActionWord(HostAction a) {
    switch (a) {
    case HostAction::Error: return "error page";
    case HostAction::LogOnly: return "log only";
    case HostAction::Block: break;
    }
    return "block";
}

}  // namespace

std::u16string_view BoundedText(const char16_t* text) {
    if (text == nullptr) return {};
    size_t n = 0;
    while (n < kMaxTextChars && text[n] != 0) ++n;
    return std::u16string_view(text, n);
}

std::vector<std::string> RecordFields(std::u16string_view text) {
    std::string narrow;
    KxPlatform::FromWide(KxPlatform::kCodePageUtf8, text.data(), text.size(), narrow);
    const std::string_view all(narrow);
    std::vector<std::string> fields(1);
    size_t i = 0;
    while (i < all.size()) {
        // Runs between delimiters and escapes go in whole.
        const size_t stop = KxPlatform::FindFirstOf(all, "|%", i);
        fields.back().append(all.substr(i, stop - i));
        if (stop == std::string_view::npos) break;
        i = stop + 1;
        if (all[stop] == '|') {
            fields.emplace_back();
        } else if (i < all.size() && all[i] == 'I') {
            fields.back() += '|';
            ++i;
        } else if (i < all.size() && all[i] == '%') {
            fields.back() += '%';
            ++i;
        } else {
            fields.back() += '%';
        }
    }
    return fields;
}

void KeepWords(const void* owner, uint32_t feature, std::string words) {
    t_kept.owner = owner;
    t_kept.feature = feature;
    t_kept.words = std::move(words);
}

void ForgetWords() {
    t_kept.owner = nullptr;
    t_kept.words.clear();
}

std::string TakeWords(const void* owner, uint32_t feature) {
    if (t_kept.owner != owner || t_kept.feature != feature) return {};
    t_kept.owner = nullptr;
    return std::move(t_kept.words);
}

std::string HostWords(const EngineConfig& config, const HostFilterEngine& engine,
                      std::string_view url, std::string_view address) {
    std::string key;
    const HostFilterEngine::Entry* e = engine.Find(RatedSpelling(url), address, &key);
    const std::string host = KxPlatform::AsciiLowerCopy(UrlHost(url));
    if (e == nullptr) return "host " + host + ": no entry of the host list matches it now";
    const bool by_address =
        !address.empty() && key == NormalizeHost(address) && key != NormalizeHost(host);
    std::string out = by_address ? "server address " + key : "host " + host;
    out += " matched " + Place(config, engine.List(), static_cast<uint32_t>(e->line)) + " (" +
           Quoted(e->text) + "), " + ActionWord(e->action);
    return out;
}

std::string UrlWords(const EngineConfig& config, const UrlRating& rating, std::string_view url) {
    const UrlRating::Entry* e = rating.Match(RatedSpelling(url));
    if (e == nullptr) return "URL " + std::string(url) + ": no entry of the category lists matches it now";
    const Category& c = rating.Categories()[e->category];
    return "URL category " + c.name + " from " + Place(config, e->file, static_cast<uint32_t>(e->line)) +
           " (" + Quoted(e->text) + "), action " + (c.block ? "block" : "pass");
}

std::string PrivacyWords(const EngineConfig& config, const std::vector<PrivacyPattern>& patterns,
                         const std::vector<size_t>& found, std::string_view where) {
    std::string out;
    for (size_t index : found) {
        if (index >= patterns.size()) continue;
        const PrivacyPattern& p = patterns[index];
        if (!out.empty()) out += "; ";
        switch (p.kind) {
        case PrivacyKind::Card: out += "card number (Luhn)"; break;
        case PrivacyKind::Email: out += "e-mail address"; break;
        case PrivacyKind::Text: out += "text " + Quoted(p.text); break;
        }
        if (!where.empty()) out += " in " + std::string(where);
        out += ", pattern " + Quoted(p.name) + " (" + Place(config, config.source, p.line) +
               "), action " + (p.block ? "block" : "pass");
    }
    return out;
}

std::string ContentWords(const EngineConfig& config, const ContentScanRules& rules,
                         const ContentState& state, const KxsmContentScanVerdict& verdict) {
    std::string out;
    for (size_t i = 0; i < state.found.size() && i < rules.rules.size(); ++i) {
        if (!state.found[i]) continue;
        const PhraseRule& r = rules.rules[i];
        out += out.empty() ? "phrase " : ", phrase ";
        out += Quoted(r.phrase) + " (" + Place(config, config.source, r.line) + ", score " +
               std::to_string(r.score) + ")";
    }
    if (out.empty()) out = "no phrase";
    out += ": total score " + std::to_string(verdict.score) + ", block score " +
           std::to_string(rules.block_score);
    if (verdict.result != 1) out += ", suspicious";
    return out;
}

}  // namespace KxEngines
