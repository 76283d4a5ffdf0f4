// kxsm-scan: a command-line host for the HTTP scan module. It stages the
// module, drives one transaction through it the way a proxy does (request
// headers, the body when asked for, response headers, the body as the flags
// ask) and shows what the module answered and which host calls it made.
// A rules file scripts what the URL, host and privacy engines answer.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "AltContents.h"
#include "KxAscii.h"
#include "ContentBlock.h"
#include "DetectionRecords.h"
#include "KxComn_String.h"
#include "HttpParseUtil.h"
#include "KxPlatform.h"
#include "ModuleLoader.h"
#include "Rules.h"
#include "TestHost.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kDefaultFeatures =
    KXSM_FEATURE_URL_FILTER | KXSM_FEATURE_PRIVACY | KXSM_FEATURE_HOST_FILTER;
constexpr unsigned kTraceLevel = 273; // trace, information and error lines
constexpr size_t kIdentifyBytes = 4096;
constexpr size_t kBodyBlockBytes = 8192;
constexpr size_t kShownLines = 12;
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kAnchor = 0; // an address inside this executable

struct Options {
    std::string module;
    uint32_t features = kDefaultFeatures;
    std::string url;
    bool trace = false;
    std::string request_file;
    std::string response_file;
    std::string page;            // --page KIND: render an alert page instead
    std::string page_out;        // --out FILE (default: KIND.html)
    std::string continue_browse = "plain";
    std::string rules;           // --rules FILE: scripted engine verdicts
    std::string alert_out;       // --page-out FILE: the page the module put in place
};

void PrintUsage(std::ostream& out) {
    out << "usage: kxsm-scan [options] REQUEST_FILE [RESPONSE_FILE]\n"
           "\n"
           "Loads the HTTP scan module, scans one transaction read from raw HTTP files\n"
           "(CRLF or LF line ends) and prints the results, the flags the module set and\n"
           "the host calls it made.\n"
           "\n"
           "options:\n"
           "  --module PATH    the module to load (default: libKxsmHttp.so beside kxsm-scan)\n"
           "  --features HEX   context feature bits (default 0x8c: URL filter 0x4,\n"
           "                   privacy 0x8, host filter 0x80; also virus scan 0x1,\n"
           "                   file event 0x100, script analysis 0x200)\n"
           "  --url URL        the request URL (default: from the request line and Host)\n"
           "  --trace          trace the module (level 273) with libKxQsrDbg.so from beside\n"
           "                   kxsm-scan and print the trace lines after the run\n"
           "  --page KIND      render an alert page with sample values instead of\n"
           "                   scanning; KIND: url[:GROUP], credibility[:KEY], host,\n"
           "                   host-error, privacy, content-scan (pages from AlertPages/\n"
           "                   beside kxsm-scan)\n"
           "  --out FILE       where --page writes the page (default: KIND.html)\n"
           "  --continue-browse off|plain|challenge\n"
           "                   the continue-browse section of URL pages (default plain)\n"
           "  --rules FILE     answer the URL filter, host filter and privacy engines\n"
           "                   from the rules in FILE (format below)\n"
           "  --page-out FILE  write the body of the message the module put in place\n"
           "                   (the alert page of a blocked request) to FILE\n"
           "  --help           show this text\n"
           "\n"
           "The host serves a common configuration that names only the alert pages\n"
           "(AlertPages/ beside kxsm-scan), so only features that need no switch run\n"
           "(host filter, privacy), and with --rules the URL filter too. Without --rules\n"
           "its engines find nothing: the host filter answers a pass verdict, every\n"
           "other engine an empty output.\n"
           "\n"
        << KxScan::kRulesFormatHelp
        << "\n"
           "exit status: 0 done, 1 the module failed (load, init, context, leaked host\n"
           "blocks or bad frees), 2 bad usage or unreadable input.\n";
}

int UsageError(const std::string& message) {
    std::cerr << "kxsm-scan: " << message << "\n";
    PrintUsage(std::cerr);
    return kExitUsage;
}

bool ParseHex(const std::string& text, uint32_t& value) {
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    if (digits.empty() || digits.size() > 8) return false;
    for (char c : digits) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    value = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
    return true;
}

// Parses the command line; answers -1 to go on, otherwise the exit status.
int ParseOptions(int argc, char** argv, Options& o) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            PrintUsage(std::cout);
            return kExitOk;
        } else if (arg == "--module") {
            if (!value(o.module)) return UsageError("--module needs a path");
        } else if (arg == "--url") {
            if (!value(o.url)) return UsageError("--url needs a URL");
        } else if (arg == "--features") {
            std::string text;
            if (!value(text) || !ParseHex(text, o.features)) {
                return UsageError("--features needs a hexadecimal number");
            }
        } else if (arg == "--trace") {
            o.trace = true;
        } else if (arg == "--page") {
            if (!value(o.page)) return UsageError("--page needs a page kind");
        } else if (arg == "--out") {
            if (!value(o.page_out)) return UsageError("--out needs a file");
        } else if (arg == "--rules") {
            if (!value(o.rules)) return UsageError("--rules needs a file");
        } else if (arg == "--page-out") {
            if (!value(o.alert_out)) return UsageError("--page-out needs a file");
        } else if (arg == "--continue-browse") {
            if (!value(o.continue_browse) ||
                (o.continue_browse != "off" && o.continue_browse != "plain" &&
                 o.continue_browse != "challenge")) {
                return UsageError("--continue-browse needs off, plain or challenge");
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            return UsageError("unknown option " + arg);
        } else {
            files.push_back(arg);
        }
    }
    if (!o.page.empty()) {
        if (!files.empty()) return UsageError("--page takes no files");
        if (!o.rules.empty() || !o.alert_out.empty()) {
            return UsageError("--page takes no --rules or --page-out");
        }
        return -1;
    }
    if (files.empty()) return UsageError("no request file given");
    if (files.size() > 2) return UsageError("too many files");
    o.request_file = files[0];
    if (files.size() == 2) o.response_file = files[1];
    return -1;
}

bool ReadFile(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Splits raw message text after the empty line that ends the headers (the
// first line is the start line, never the end of the headers).
void SplitMessage(const std::string& message, std::string& head, std::string& body) {
    size_t pos = message.find('\n');
    while (pos != std::string::npos) {
        const size_t start = pos + 1;
        const size_t eol = message.find('\n', start);
        if (eol == std::string::npos) break;
        const size_t len = eol - start;
        if (len == 0 || (len == 1 && message[start] == '\r')) {
            head = message.substr(0, eol + 1);
            body = message.substr(eol + 1);
            return;
        }
        pos = eol;
    }
    head = message;
    body.clear();
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// "http://" + Host + target, or the target itself when it is absolute.
std::string UrlOf(const std::string& head) {
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    std::istringstream start(line);
    std::string method, target;
    start >> method >> target;
    if (target.find("://") != std::string::npos) return target;
    std::string host;
    while (std::getline(lines, line)) {
        if (line.size() >= 5) {
            if (KxPlatform::AsciiStartsWithNoCase(line, "host:")) {
                host = Trim(line.substr(5));
                break;
            }
        }
    }
    return host.empty() ? target : "http://" + host + target;
}

std::string Hex(uint32_t v, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*x", width, v);
    return buf;
}

std::string FlagText(uint32_t flags) {
    static const std::pair<uint32_t, const char*> kNames[] = {
        {KXSM_CB_BODY_NOT_EXIST, "body not exist"}, {KXSM_CB_BODY_REQUIRED, "body required"},
        {KXSM_CB_2ND_SCAN, "2nd scan"},             {KXSM_CB_1ST_SCAN, "1st scan"},
        {KXSM_CB_BLOCKS_REQUIRED, "blocks required"}, {KXSM_CB_IDENTIFY_TYPE, "identify type"},
        {KXSM_CB_RESET_MODE, "reset mode"},         {KXSM_CB_FILE_EVENT, "file event"},
        {KXSM_CB_URLF_NOTIFY, "URL filter notify"}, {KXSM_CB_URL_ONLY, "URL only"},
        {KXSM_CB_URL_TRUNCATED, "URL truncated"},
        {KXSM_CB_URLF_NOTIFY_HOST, "URL filter notify host"},
        {KXSM_CB_NO_2ND_SCAN, "no 2nd scan"},       {KXSM_CB_EVENT_SHARING, "event sharing"},
        {KXSM_CB_PRE_1ST_SCAN, "pre 1st scan"},
    };
    std::string names;
    uint32_t known = 0;
    for (const auto& [bit, name] : kNames) {
        known |= bit;
        if (flags & bit) names += (names.empty() ? "" : ", ") + std::string(name);
    }
    if (flags & ~known) names += (names.empty() ? "" : ", ") + Hex(flags & ~known, 4);
    return Hex(flags, 4) + " [" + names + "]";
}

std::string FeatureText(uint32_t features) {
    static const std::pair<uint32_t, const char*> kNames[] = {
        {KXSM_FEATURE_VIRUS_SCAN, "virus scan"}, {KXSM_FEATURE_URL_FILTER, "URL filter"},
        {KXSM_FEATURE_PRIVACY, "privacy"},       {KXSM_FEATURE_HOST_FILTER, "host filter"},
        {KXSM_FEATURE_FILE_EVENT, "file event"}, {KXSM_FEATURE_SAL, "script analysis"},
    };
    std::string names;
    for (const auto& [bit, name] : kNames) {
        if (features & bit) names += (names.empty() ? "" : ", ") + std::string(name);
    }
    return Hex(features, 4) + " [" + names + "]";
}

std::string ResultText(int32_t result) {
    switch (result) {
    case KXSM_RESULT_PASS: return "0 (pass)";
    case KXSM_RESULT_CLEANED: return "1 (cleaned)";
    case KXSM_RESULT_BLOCKED: return "2 (blocked)";
    case KXSM_RESULT_RESET: return "102 (reset)";
    case KXSM_RESULT_FAILED: return "-1 (failed)";
    default: return std::to_string(result);
    }
}

void PrintExcerpt(const std::string& text, const char* indent) {
    std::istringstream lines(text);
    std::string line;
    size_t shown = 0, total = 0;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (shown < kShownLines) {
            std::cout << indent << line << "\n";
            ++shown;
        }
        ++total;
    }
    if (total > shown) std::cout << indent << "... (" << total - shown << " more lines)\n";
}

std::string Printable(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\r' || c == '\n') continue;
        out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    }
    return out;
}

std::string_view RecordText(const KxsmPayload* p) {
    if (p->storage != KXSM_STORAGE_MEMORY || p->data == nullptr) return {};
    return {static_cast<const char*>(p->data), p->size};
}

// The start line and header lines of the block as the module's parser reads
// them, then every record of the rebuilt chain.
void PrintBlock(const KxsmContentBlock* block) {
    size_t records = 0, headers = 0;
    for (const KxsmPayload* p = block->payloads; p != nullptr && records < 100000; p = p->next) {
        ++records;
        const std::string_view text = RecordText(p);
        if (p->type == KXSM_PAYLOAD_REQUEST_LINE) {
            std::string method, uri, version;
            uint32_t major = 0, minor = 0;
            if (CHttpParseUtil::ParseRequestLine(text, &method, &uri, &version) &&
                CHttpParseUtil::ParseVersion(version, &major, &minor)) {
                std::cout << "    request    method " << method << ", URI " << Printable(uri)
                          << ", version " << major << "." << minor << "\n";
            } else {
                std::cout << "    request    unparsable: " << Printable(text) << "\n";
            }
        } else if (p->type == KXSM_PAYLOAD_STATUS_LINE) {
            std::string version, reason;
            uint32_t status = 0, major = 0, minor = 0;
            if (CHttpParseUtil::ParseStatusLine(text, &version, &status, &reason) &&
                CHttpParseUtil::ParseVersion(version, &major, &minor)) {
                std::cout << "    status     " << status << " " << Printable(reason) << ", version "
                          << major << "." << minor << "\n";
            } else {
                std::cout << "    status     unparsable: " << Printable(text) << "\n";
            }
        } else if (p->type == KXSM_PAYLOAD_HEADER_LINE) {
            if (headers++ == 0) std::cout << "    headers\n";
            if (headers > kShownLines) continue;
            const size_t colon = text.find(':');
            std::string value;
            if (colon == std::string_view::npos || !CHttpHeaderContainer::ValueOf(text, &value)) {
                std::cout << "      (no colon) " << Printable(text) << "\n";
            } else {
                std::cout << "      " << Printable(text.substr(0, colon)) << " = " << Printable(value)
                          << "\n";
            }
        }
    }
    if (headers > kShownLines) std::cout << "      ... (" << headers - kShownLines << " more)\n";
    std::cout << "    rebuilt block, " << records << " record" << (records == 1 ? "" : "s") << "\n";
    static const char* const kTypes[] = {"?", "request line", "status line", "header line", "body"};
    for (const KxsmPayload* p = block->payloads; p != nullptr && records-- > 0; p = p->next) {
        const char* type = p->type < 5 ? kTypes[p->type] : "?";
        std::cout << "      " << std::left << std::setw(13) << type << std::right;
        if (p->storage == KXSM_STORAGE_FILE) {
            const std::string path = p->data ? static_cast<const char*>(p->data) : "";
            std::error_code ec;
            const auto size = fs::file_size(path, ec);
            std::cout << "file " << path << " (" << (ec ? std::string("unreadable")
                                                        : std::to_string(size) + " bytes")
                      << ")\n";
        } else {
            std::cout << "memory, " << p->size << " bytes\n";
        }
    }
}

struct Outcome {
    int32_t result = KXSM_RESULT_FAILED;
    uint32_t flags = 0;
};

class Transaction {
public:
    Transaction(KxHost::LoadedModule& module, KxHost::TestHost& host, uint64_t handle,
                std::string url, const KxScan::Rules* rules)
        : module_(module), host_(host), handle_(handle), url_(std::move(url)), rules_(rules) {}

    Outcome Scan(const char* stage, uint32_t direction, const std::string& message,
                 uint32_t flags) {
        Outcome outcome;
        std::cout << "  " << stage << " (" << message.size() << " bytes)\n"
                  << "    flags in   " << FlagText(flags) << "\n";
        const size_t build_from = host_.Calls().size();
        KxsmContentBlock* block = KxHost::BuildContentBlock(host_, direction, message, url_, flags);
        own_calls_.emplace_back(build_from, host_.Calls().size());
        if (block == nullptr) {
            std::cout << "    the host could not build the content block\n";
            return outcome;
        }
        const std::string before = KxHost::ContentBlockText(block);
        KxsmDescriptor d = KxHost::MakeDescriptor(block);
        outcome.result = module_.Scan(handle_, &d);
        // The module hands back the block it holds, which may be a new one.
        KxsmContentBlock* back = d.block;
        std::cout << "    result     " << ResultText(outcome.result) << "\n";
        PrintRuleMatches();
        if (back != nullptr) {
            outcome.flags = back->flags;
            std::cout << "    flags out  " << FlagText(back->flags) << "\n";
            const uint32_t set = back->flags & ~flags, cleared = flags & ~back->flags;
            if (set != 0) std::cout << "      set      " << FlagText(set) << "\n";
            if (cleared != 0) std::cout << "      cleared  " << FlagText(cleared) << "\n";
            PrintBlock(back);
            const std::string after = KxHost::ContentBlockText(back);
            if (after != before) {
                std::cout << "    the module put this message in place:\n";
                PrintExcerpt(after, "      | ");
                std::string head;
                SplitMessage(after, head, replaced_body_);
                replaced_ = true;
            }
            const size_t free_from = host_.Calls().size();
            KxHost::FreeContentBlock(host_, back);
            own_calls_.emplace_back(free_from, host_.Calls().size());
        } else {
            std::cout << "    the module handed no content block back\n";
        }
        return outcome;
    }

    // Index ranges of the host calls that the tool made itself (building and
    // freeing blocks), so that the summary shows only the module's.
    const std::vector<std::pair<size_t, size_t>>& OwnCalls() const { return own_calls_; }

    // The body of the last message the module put in place of one it was
    // given (an alert page), if it did.
    bool Replaced() const { return replaced_; }
    const std::string& ReplacedBody() const { return replaced_body_; }

private:
    // Which rule answered each engine request of this scan.
    void PrintRuleMatches() {
        if (rules_ == nullptr) return;
        for (const KxScan::RuleMatch& m : rules_->TakeMatches()) {
            std::cout << "    engine     " << m.engine << " "
                      << (m.line != 0 ? "rule at line " + std::to_string(m.line)
                                      : std::string("no rule"))
                      << " for " << Printable(m.subject) << "\n";
        }
    }

    bool replaced_ = false;
    std::string replaced_body_;
    std::vector<std::pair<size_t, size_t>> own_calls_;
    KxHost::LoadedModule& module_;
    KxHost::TestHost& host_;
    uint64_t handle_;
    std::string url_;
    const KxScan::Rules* rules_;
};

constexpr uint32_t kStageFlags = KXSM_CB_1ST_SCAN | KXSM_CB_2ND_SCAN | KXSM_CB_IDENTIFY_TYPE |
                                 KXSM_CB_PRE_1ST_SCAN | KXSM_CB_BODY_REQUIRED;

int32_t ScanRequest(Transaction& t, const std::string& head, const std::string& body) {
    std::cout << "request\n";
    const uint32_t no_body = body.empty() ? KXSM_CB_BODY_NOT_EXIST : 0;
    Outcome o = t.Scan("1st scan, headers", KXSM_DIRECTION_REQUEST, head,
                       KXSM_CB_1ST_SCAN | no_body);
    if (o.result != 0 || (o.flags & KXSM_CB_BODY_REQUIRED) == 0) return o.result;
    if (body.empty()) {
        std::cout << "  the module asked for the body, but the request has none\n";
        return o.result;
    }
    o = t.Scan("2nd scan, with the body", KXSM_DIRECTION_REQUEST, head + body,
               (o.flags & ~kStageFlags) | KXSM_CB_2ND_SCAN);
    return o.result;
}

int32_t ScanResponse(Transaction& t, const std::string& head, const std::string& body) {
    std::cout << "response\n";
    const uint32_t no_body = body.empty() ? KXSM_CB_BODY_NOT_EXIST : 0;
    Outcome o = t.Scan("1st scan, headers", KXSM_DIRECTION_RESPONSE, head,
                       KXSM_CB_1ST_SCAN | no_body);
    if (o.result != 0 || body.empty()) return o.result;
    if (o.flags & KXSM_CB_IDENTIFY_TYPE) {
        const uint32_t f = (o.flags & ~kStageFlags) | KXSM_CB_IDENTIFY_TYPE |
                           (o.flags & KXSM_CB_BODY_REQUIRED);
        o = t.Scan("identify type, first body data", KXSM_DIRECTION_RESPONSE,
                   head + body.substr(0, kIdentifyBytes), f);
        if (o.result != 0) return o.result;
    }
    const bool body_required = (o.flags & KXSM_CB_BODY_REQUIRED) != 0;
    for (size_t at = 0; at < body.size() && (o.flags & KXSM_CB_BLOCKS_REQUIRED); ) {
        const std::string piece = body.substr(at, kBodyBlockBytes);
        const std::string stage = "body block at " + std::to_string(at);
        const uint32_t keep = o.flags & KXSM_CB_BODY_REQUIRED;
        o = t.Scan(stage.c_str(), KXSM_DIRECTION_RESPONSE, head + piece,
                   (o.flags & ~kStageFlags) | keep);
        if (o.result != 0) return o.result;
        at += piece.size();
    }
    if (body_required) {
        o = t.Scan("2nd scan, with the body", KXSM_DIRECTION_RESPONSE, head + body,
                   (o.flags & ~kStageFlags) | KXSM_CB_2ND_SCAN);
    }
    return o.result;
}

void PrintHostCalls(const KxHost::TestHost& host,
                    const std::vector<std::pair<size_t, size_t>>& own_calls) {
    std::map<std::string, size_t> counts;
    size_t engines_created = 0, engines_freed = 0;
    const auto calls = host.Calls();
    std::vector<bool> own(calls.size(), false);
    for (const auto& [from, to] : own_calls) {
        for (size_t i = from; i < to && i < own.size(); ++i) own[i] = true;
    }
    for (size_t i = 0; i < calls.size(); ++i) {
        if (own[i]) continue;
        const KxHost::HostCall& c = calls[i];
        ++counts[c.name];
        if ((c.name == "CreateEngineContext" || c.name == "CreateEngineContextEx") &&
            c.status == 0) {
            ++engines_created;
        }
        if (c.name == "FreeEngineContext" && c.status == 0) ++engines_freed;
    }
    std::cout << "host calls made by the module\n";
    for (const auto& [name, n] : counts) std::cout << "  " << name << " x" << n << "\n";
    std::cout << "  reported errors: ";
    const auto errors = host.ReportedErrors(); // the tool itself reports none
    if (errors.empty()) std::cout << "none";
    for (size_t i = 0; i < errors.size(); ++i) std::cout << (i ? ", " : "") << errors[i];
    std::cout << "\n  engine contexts: " << engines_created << " created, " << engines_freed
              << " freed\n";
    std::cout << "outstanding host blocks: " << host.OutstandingBlocks() << "\n";
    std::cout << "outstanding engine outputs: " << host.OutstandingEngineOutputs() << "\n";
    std::cout << "bad frees: " << host.BadFrees() << "\n";
}

std::string MakeLogFolder() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return {};
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path dir = base / ("kxsm-scan-" + std::to_string(KxPlatform::CurrentProcessId()) +
                               "-" + std::to_string(random()));
        if (fs::create_directory(dir, ec)) return dir.string() + "/";
        if (ec) return {};
    }
    return {};
}

std::string ToolFolder() {
    std::string path;
    if (!KxPlatform::ModuleFilePath(&kAnchor, path)) return {};
    return path.substr(0, path.size() - std::string(KxPlatform::FileNamePart(path.c_str())).size());
}

// Writes the body of the message the module put in place, for a browser.
bool WritePage(const std::string& path, const Transaction& t) {
    if (!t.Replaced()) {
        std::cout << "no message was put in place; " << path << " not written\n";
        return true;
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << t.ReplacedBody();
    file.close();
    if (!file) {
        std::cout << "cannot write " << path << "\n";
        return false;
    }
    std::cout << "page written to " << path << " (" << t.ReplacedBody().size() << " bytes)\n";
    return true;
}

int Run(const Options& o) {
    std::string request, response;
    if (!ReadFile(o.request_file, request)) {
        std::cerr << "kxsm-scan: cannot read " << o.request_file << "\n";
        return kExitUsage;
    }
    if (!o.response_file.empty() && !ReadFile(o.response_file, response)) {
        std::cerr << "kxsm-scan: cannot read " << o.response_file << "\n";
        return kExitUsage;
    }
    KxScan::Rules rules;
    if (!o.rules.empty()) {
        std::string error;
        if (!rules.Load(o.rules, error)) {
            std::cerr << "kxsm-scan: " << error << "\n";
            return kExitUsage;
        }
    }
    const std::string tool_folder = ToolFolder();
    KxHost::ModuleOptions options;
    options.module_path =
        o.module.empty() ? tool_folder + KxPlatform::LibraryFileName("KxsmHttp.dll") : o.module;
    // The host's default record names the alert pages built beside the tool.
    std::vector<std::string> extra_folders;
    if (fs::is_directory(tool_folder + "AlertPages")) extra_folders.push_back(tool_folder + "AlertPages");
    std::string log_folder;
    if (o.trace) {
        log_folder = MakeLogFolder();
        if (log_folder.empty()) {
            std::cerr << "kxsm-scan: cannot create a folder for the trace log\n";
            return kExitFailed;
        }
        options.trace_library_path = tool_folder + KxPlatform::LibraryFileName("KxQsrDbg.dll");
        options.ini_text = KxHost::TraceIniText(log_folder, kTraceLevel);
    }

    int status = kExitOk;
    std::vector<std::pair<size_t, size_t>> own_calls;
    KxHost::TestHost host;
    KxHost::HostConfiguration configuration;
    configuration.url_filter_on = o.rules.empty() ? 0 : 1;
    host.ServeConfiguration(configuration);
    host.SetDefaultEngineVerdict(KXSM_FEATURE_HOST_FILTER,
                                 {0, std::vector<uint8_t>(128, 0)}); // result 0: pass
    if (!o.rules.empty()) {
        std::cout << "rules " << o.rules << ": " << rules.UrlRules().size() << " url, "
                  << rules.HostRules().size() << " host, " << rules.PrivacyRules().size()
                  << " privacy\n";
        host.SetEngineScript([&rules](uint32_t feature, uint32_t,
                                      const KxsmEngineRequest& engine_request,
                                      KxHost::EngineVerdict& verdict) {
            std::vector<uint8_t> output;
            if (!rules.Answer(feature, engine_request, output)) return false;
            verdict = KxHost::EngineVerdict{0, std::move(output)};
            return true;
        });
    }
    const KxsmHostTable* table = KxHost::BindHostServices(&host);
    {
        KxHost::LoadedModule module(options, extra_folders);
        std::cout << "module " << options.module_path << "\n";
        if (!module.ok()) {
            std::cout << "load failed: " << module.error() << "\n";
            status = kExitFailed;
        } else {
            const int32_t init = module.Init(table);
            std::cout << "KxsmInit: " << init << "\n";
            if (init != 0) {
                status = kExitFailed;
            } else {
                KxsmContextConfig config{KXSM_PROTOCOL_ID, o.features, 0};
                const uint64_t handle = module.CreateContext(&config);
                std::cout << "context: features " << FeatureText(o.features) << ", "
                          << (handle != 0 ? "created" : "creation FAILED") << "\n";
                if (handle == 0) {
                    status = kExitFailed;
                } else {
                    std::string head, body;
                    SplitMessage(request, head, body);
                    const std::string url = o.url.empty() ? UrlOf(head) : o.url;
                    std::cout << "url " << url << "\n";
                    Transaction t(module, host, handle, url, o.rules.empty() ? nullptr : &rules);
                    const int32_t r = ScanRequest(t, head, body);
                    if (!response.empty() && r == 0) {
                        SplitMessage(response, head, body);
                        ScanResponse(t, head, body);
                    } else if (!response.empty()) {
                        std::cout << "response not scanned: the request ended the transaction\n";
                    }
                    own_calls = t.OwnCalls();
                    module.FreeContext(handle);
                    if (!o.alert_out.empty() && !WritePage(o.alert_out, t)) {
                        status = kExitFailed;
                    }
                }
                std::cout << "KxsmExit: " << module.Exit() << "\n";
            }
            PrintHostCalls(host, own_calls);
            if (host.OutstandingBlocks() != 0 || host.OutstandingEngineOutputs() != 0 ||
                host.LiveEngineContexts() != 0 || host.BadFrees() != 0) {
                std::cout << "the module did not give back everything it was given\n";
                status = kExitFailed;
            }
        }
    }
    KxHost::BindHostServices(nullptr);

    if (o.trace) {
        const std::string log = KxHost::ReadTraceLog(log_folder);
        std::cout << "trace log\n";
        if (log.empty()) std::cout << "  (empty)\n";
        std::istringstream lines(log);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::cout << "  " << line << "\n";
        }
        std::error_code ec;
        fs::remove_all(log_folder, ec);
    }
    return status;
}

// ---- --page: an alert page filled the way its feature fills it -------------

// Erases every begin..end stretch; a begin marker without an end stays.
void RemoveSections(std::string& page, const std::string& begin, const std::string& end) {
    for (size_t at = page.find(begin); at != std::string::npos; at = page.find(begin)) {
        const size_t stop = page.find(end, at);
        if (stop == std::string::npos) return;
        page.erase(at, stop + end.size() - at);
    }
}

void Fill(std::string& page, const char* placeholder, std::string value, bool attribute) {
    if (attribute) {
        HtmlEscapeAttribute(value);
    } else {
        HtmlEscape(value);
    }
    KxCommon::String::ReplaceAll(page, placeholder, value.c_str());
}

int RenderPage(const Options& o) {
    const std::string kind = o.page.substr(0, o.page.find(':'));
    const bool has_key = o.page.find(':') != std::string::npos;
    const std::string key = has_key ? o.page.substr(o.page.find(':') + 1) : "DT";
    static const char* const kKinds[] = {"url",     "credibility",  "host", "host-error",
                                         "privacy", "content-scan"};
    if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds) ||
        (has_key && kind != "url" && kind != "credibility")) {
        return UsageError("unknown page kind " + o.page);
    }
    CAlertPages pages;
    int32_t failed = 0;
    const int32_t status = pages.InitializeInFolder(ToolFolder(), KxHost::DefaultCommonConfig(),
                                                    [&](int32_t s) { failed = s; });
    if (status != 0) {
        std::cerr << "kxsm-scan: the alert pages beside kxsm-scan cannot be loaded (status "
                  << failed << ")\n";
        return kExitFailed;
    }
    std::string page;
    int32_t got = 0;
    if (kind == "url") got = pages.UrlAlertPage(key, page);
    if (kind == "credibility") got = pages.CredibilityPage(key, page);
    if (kind == "host") got = pages.SinglePage(CAlertPages::Single::HostAlert, page);
    if (kind == "host-error") got = pages.SinglePage(CAlertPages::Single::HostError, page);
    if (kind == "privacy") got = pages.SinglePage(CAlertPages::Single::Privacy, page);
    if (kind == "content-scan") got = pages.SinglePage(CAlertPages::Single::ContentScan, page);
    if (got != 0 || page.empty()) {
        std::cerr << "kxsm-scan: no " << o.page << " page is configured\n";
        return kExitFailed;
    }

    // Sample values; the URL carries characters that must be escaped.
    const std::string url = "http://www.example.com/offers/index.html?item=7&ref=\"mail\"";
    if (kind == "url" || kind == "credibility") {
        Fill(page, "%URL%", url, false);
        Fill(page, "%Category%", "Gambling", false);
        Fill(page, "%CategoryGroup%", "Leisure <adult>", false);
        Fill(page, "%CredibilityLevel%", "Dangerous", false);
        Fill(page, "%OZKScore%", "12", false);
        if (o.continue_browse == "off") {
            RemoveSections(page, "<!--KxpxContinueBrowse-->", "<!--/KxpxContinueBrowse-->");
        } else {
            const bool challenge = o.continue_browse == "challenge";
            RemoveSections(page, challenge ? "<!--KxpxLowSecurity-->" : "<!--KxpxHighSecurity-->",
                           challenge ? "<!--/KxpxLowSecurity-->" : "<!--/KxpxHighSecurity-->");
            // Sample links: the blocked URL, the marker and an all-zero token.
            std::string link = url;
            if (challenge) KxCommon::String::ReplaceAll(link, "?", "KxpxQM");
            link += "/KxpxAuth" + std::string(64, '0');
            KxCommon::String::ReplaceAll(page, "%Challenge%", "47 + 8 = ");
            Fill(page, "%AddToWhiteList%", link, true);
            Fill(page, "%AllowOnce%", link, true);
        }
    } else if (kind == "host" || kind == "host-error") {
        Fill(page, "%URL%", url, false);
        KxCommon::String::ReplaceAll(page, "%DestIP%", "203.0.113.45");
    } else if (kind == "content-scan") {
        Fill(page, "%URL%", url, false);
        Fill(page, "%HCSScore%", "85", false);
        Fill(page, "%ThreatType%", "3", false);
    }

    std::string out = o.page_out;
    if (out.empty()) {
        out = o.page;
        std::replace(out.begin(), out.end(), ':', '-');
        out += ".html";
    }
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file << page;
    file.close();
    if (!file) {
        std::cerr << "kxsm-scan: cannot write " << out << "\n";
        return kExitFailed;
    }
    std::cout << "page " << o.page << " written to " << out << " (" << page.size()
              << " bytes)\n";
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const int parsed = ParseOptions(argc, argv, options);
    if (parsed >= 0) return parsed;
    if (!options.page.empty()) return RenderPage(options);
    return Run(options);
}
