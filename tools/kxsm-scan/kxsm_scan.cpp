// kxsm-scan: a command-line host for the HTTP scan module. It stages the
// module, drives one transaction through it with the host's transaction
// driver, as kxproxy does (request headers, the body when asked for, the
// response pre-pass and headers, the body as the flags ask) and shows what
// the module answered and which host calls it made. A rules file scripts
// what the URL, host and privacy engines answer.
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
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ConfigRecords.h"
#include "ContentBlock.h"
#include "KxAscii.h"
#include "KxPlatform.h"
#include "ModuleLoader.h"
#include "Rules.h"
#include "ToolHost.h"
#include "TransactionDriver.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kDefaultFeatures =
    KXSM_FEATURE_URL_FILTER | KXSM_FEATURE_PRIVACY | KXSM_FEATURE_HOST_FILTER;
constexpr unsigned kTraceLevel = 273; // trace, information and error lines
constexpr size_t kShownLines = 12;
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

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
           "  --page KIND      instead of scanning files, have the module block a sample\n"
           "                   transaction with sample values and write the alert page it\n"
           "                   puts in place; KIND: url[:GROUP], credibility[:KEY], host,\n"
           "                   host-error, privacy, content-scan (pages from AlertPages/\n"
           "                   beside kxsm-scan)\n"
           "  --out FILE       where --page writes the page (default: KIND.html)\n"
           "  --continue-browse off|plain|challenge\n"
           "                   the continue-browse settings served with --page (default plain)\n"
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

// The text after the last blank of `s`, trimmed of blanks.
std::string_view AfterBlank(std::string_view s) {
    const size_t b = s.find_first_of(" \t");
    if (b == std::string_view::npos) return {};
    const size_t v = s.find_first_not_of(" \t", b);
    return v == std::string_view::npos ? std::string_view{} : s.substr(v);
}

std::string_view TrimLineEnd(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' ||
                          s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

std::string_view FirstWord(std::string_view s) { return s.substr(0, s.find_first_of(" \t")); }

// "HTTP/1.1" -> "1.1"; empty for anything else.
std::string_view VersionNumber(std::string_view word) {
    if (word.size() <= 5 || !KxPlatform::AsciiStartsWithNoCase(word, "HTTP/")) return {};
    return word.substr(5);
}

// The start line and header lines of the block as a host reads them, then
// every record of the rebuilt chain.
void PrintBlock(const KxsmContentBlock* block) {
    size_t records = 0, headers = 0;
    for (const KxsmPayload* p = block->payloads; p != nullptr && records < 100000; p = p->next) {
        ++records;
        const std::string_view text = RecordText(p);
        if (p->type == KXSM_PAYLOAD_REQUEST_LINE) {
            const std::string_view line = TrimLineEnd(text);
            const std::string_view method = FirstWord(line);
            const std::string_view uri = FirstWord(AfterBlank(line));
            const std::string_view version = VersionNumber(AfterBlank(AfterBlank(line)));
            if (!method.empty() && !uri.empty() && !version.empty()) {
                std::cout << "    request    method " << Printable(method) << ", URI "
                          << Printable(uri) << ", version " << Printable(version) << "\n";
            } else {
                std::cout << "    request    unparsable: " << Printable(text) << "\n";
            }
        } else if (p->type == KXSM_PAYLOAD_STATUS_LINE) {
            const std::string_view line = TrimLineEnd(text);
            const std::string_view version = VersionNumber(FirstWord(line));
            const std::string_view status = FirstWord(AfterBlank(line));
            const std::string_view reason = AfterBlank(AfterBlank(line));
            if (!version.empty() && status.size() == 3 &&
                std::all_of(status.begin(), status.end(),
                            [](char c) { return c >= '0' && c <= '9'; })) {
                std::cout << "    status     " << status << " " << Printable(reason)
                          << ", version " << Printable(version) << "\n";
            } else {
                std::cout << "    status     unparsable: " << Printable(text) << "\n";
            }
        } else if (p->type == KXSM_PAYLOAD_HEADER_LINE) {
            if (headers++ == 0) std::cout << "    headers\n";
            if (headers > kShownLines) continue;
            const size_t colon = text.find(':');
            if (colon == std::string_view::npos) {
                std::cout << "      (no colon) " << Printable(text) << "\n";
            } else {
                std::string_view value = TrimLineEnd(text.substr(colon + 1));
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
                    value.remove_prefix(1);
                }
                std::cout << "      " << Printable(text.substr(0, colon)) << " = "
                          << Printable(value) << "\n";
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

const char* StageText(KxHost::Stage stage) {
    switch (stage) {
    case KxHost::Stage::RequestHeaders: return "1st scan, headers";
    case KxHost::Stage::RequestBody: return "2nd scan, with the body";
    case KxHost::Stage::ResponsePrePass: return "pre 1st scan, before the headers";
    case KxHost::Stage::ResponseHeaders: return "1st scan, headers";
    case KxHost::Stage::IdentifyType: return "identify type, first body data";
    case KxHost::Stage::BodyBlock: return "body block at ";
    case KxHost::Stage::ResponseBody: return "2nd scan, with the body";
    }
    return "?";
}

// Prints every step of the transaction: the block handed over, the result,
// the flags the module set and cleared, the block handed back and the
// message the module put in place, if it did.
class Printer : public KxHost::TransactionObserver {
public:
    Printer(KxScan::ToolHost& host, const KxScan::Rules* rules) : host_(host), rules_(rules) {}

    void BeforeScan(KxHost::Stage stage, size_t offset, const KxsmContentBlock& block) override {
        before_ = KxHost::ContentBlockText(&block);
        std::cout << "  " << StageText(stage)
                  << (stage == KxHost::Stage::BodyBlock ? std::to_string(offset) : "") << " ("
                  << before_.size() << " bytes)\n"
                  << "    flags in   " << FlagText(block.flags) << "\n";
        host_.EnterModule();
    }

    void AfterScan(KxHost::Stage, int32_t result, uint32_t flags,
                   const KxsmContentBlock* back) override {
        host_.LeaveModule();
        std::cout << "    result     " << ResultText(result) << "\n";
        PrintRuleMatches();
        if (back == nullptr) {
            std::cout << "    the module handed no content block back\n";
            return;
        }
        std::cout << "    flags out  " << FlagText(back->flags) << "\n";
        const uint32_t set = back->flags & ~flags, cleared = flags & ~back->flags;
        if (set != 0) std::cout << "      set      " << FlagText(set) << "\n";
        if (cleared != 0) std::cout << "      cleared  " << FlagText(cleared) << "\n";
        PrintBlock(back);
        const std::string after = KxHost::ContentBlockText(back);
        if (after != before_) {
            std::cout << "    the module put this message in place:\n";
            PrintExcerpt(after, "      | ");
            std::string head;
            KxHost::SplitHeadAndBody(after, head, replaced_body_);
            replaced_ = true;
        }
    }

    void BuildFailed(KxHost::Stage) override {
        std::cout << "    the host could not build the content block\n";
    }

    void NoRequestBody() override {
        std::cout << "  the module asked for the body, but the request has none\n";
    }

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

    KxScan::ToolHost& host_;
    const KxScan::Rules* rules_;
    std::string before_;
    bool replaced_ = false;
    std::string replaced_body_;
};

void PrintHostCalls(const KxScan::ToolHost& host) {
    std::cout << "host calls made by the module\n";
    for (const auto& [name, n] : host.CallCounts()) std::cout << "  " << name << " x" << n << "\n";
    std::cout << "  reported errors: ";
    const auto errors = host.ReportedErrors();  // the tool itself reports none
    if (errors.empty()) std::cout << "none";
    for (size_t i = 0; i < errors.size(); ++i) std::cout << (i ? ", " : "") << errors[i];
    std::cout << "\n  engine contexts: " << host.EnginesCreated() << " created, "
              << host.EnginesFreed() << " freed\n";
    std::cout << "outstanding host blocks: " << host.OutstandingBlocks() << "\n";
    std::cout << "outstanding engine outputs: " << host.OutstandingEngineOutputs() << "\n";
    std::cout << "bad frees: " << host.BadFrees() << "\n";
}

// One run of the module: what it is handed and what the host serves.
struct Job {
    std::string request;   // raw HTTP text
    std::string response;  // raw HTTP text; empty: no response
    std::string url;       // empty: from the request line and Host
    uint32_t features = kDefaultFeatures;
    KxHost::HostConfiguration configuration;
    const KxScan::Rules* rules = nullptr;
    // Load the module where it lies, beside its pages, not a private copy
    // (no trace then: that needs settings written beside the module).
    bool in_place = false;
    // Every content-scan rating answers this verdict.
    std::optional<KxsmContentScanVerdict> content_verdict;
};

// What the module put in place of a message, if it did.
struct Replacement {
    bool replaced = false;
    std::string body;
};

// Stages the module beside the alert pages, serves the job's configuration,
// drives one transaction and prints every step; the exit status.
int RunJob(const Options& o, const Job& job, Replacement& replacement) {
    const std::string tool_folder = KxHost::ProgramFolder();
    KxHost::ModuleOptions options;
    options.module_path = o.module.empty() ? KxHost::DefaultModulePath() : o.module;
    // The host's default record names the alert pages built beside the tool.
    std::vector<std::string> extra_folders;
    if (fs::is_directory(tool_folder + "AlertPages")) extra_folders.push_back(tool_folder + "AlertPages");
    std::string log_folder;
    if (o.trace) {
        std::string error;
        log_folder = KxHost::MakeTempFolder("kxsm-scan", error);
        if (log_folder.empty()) {
            std::cerr << "kxsm-scan: cannot create a folder for the trace log: " << error << "\n";
            return kExitFailed;
        }
        options.trace_library_path = tool_folder + KxPlatform::LibraryFileName("KxQsrDbg.dll");
        options.ini_text = KxHost::TraceIniText(log_folder, kTraceLevel);
    }

    int status = kExitOk;
    KxScan::ToolHost host;
    host.ServeConfiguration(job.configuration);
    host.SetDefaultOutput(KXSM_FEATURE_HOST_FILTER, std::vector<uint8_t>(128, 0));  // a pass
    if (job.content_verdict) host.SetContentVerdict(*job.content_verdict);
    if (job.rules != nullptr) {
        host.SetEngineAnswer([rules = job.rules](uint32_t feature, const KxsmEngineRequest& request,
                                                 std::vector<uint8_t>& output) {
            return rules->Answer(feature, request, output);
        });
    }
    const KxsmHostTable* table = KxHost::BindHostServices(&host);
    {
        std::optional<KxHost::LoadedModule> staged;
        if (job.in_place && !o.trace) {
            staged.emplace(options.module_path, KxHost::InPlace{});
        } else {
            staged.emplace(options, extra_folders);
        }
        const KxHost::LoadedModule& loaded = *staged;
        KxHost::ModuleSession module(loaded);
        std::cout << "module " << options.module_path << "\n";
        if (!loaded.ok()) {
            std::cout << "load failed: " << loaded.error() << "\n";
            status = kExitFailed;
        } else {
            int32_t init = 0;
            {
                KxScan::ToolHost::ModuleCall call(host);
                init = module.Init(table);
            }
            std::cout << "KxsmInit: " << init << "\n";
            if (init != 0) {
                status = kExitFailed;
            } else {
                std::string head, body;
                KxHost::SplitHeadAndBody(job.request, head, body);
                const std::string url = job.url.empty() ? UrlOf(head) : job.url;
                Printer printer(host, job.rules);
                std::optional<KxHost::Transaction> t;
                {
                    KxScan::ToolHost::ModuleCall call(host);
                    t.emplace(module, host, job.features, url, &printer);
                }
                std::cout << "context: features " << FeatureText(job.features) << ", "
                          << (t->ok() ? "created" : "creation FAILED") << "\n";
                if (!t->ok()) {
                    status = kExitFailed;
                } else {
                    std::cout << "url " << url << "\n";
                    std::cout << "request\n";
                    const KxHost::Verdict v = t->ScanRequest(head, body);
                    if (!job.response.empty() && v.result == KXSM_RESULT_PASS) {
                        KxHost::SplitHeadAndBody(job.response, head, body);
                        std::cout << "response\n";
                        t->ScanResponse(head, body);
                    } else if (!job.response.empty()) {
                        std::cout << "response not scanned: the request ended the transaction\n";
                    }
                }
                {
                    KxScan::ToolHost::ModuleCall call(host);
                    t.reset();  // frees the context
                }
                replacement.replaced = printer.Replaced();
                replacement.body = printer.ReplacedBody();
            }
            {
                KxScan::ToolHost::ModuleCall call(host);
                const int32_t exit = module.Exit();
                if (init == 0) std::cout << "KxsmExit: " << exit << "\n";
            }
            PrintHostCalls(host);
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

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    return static_cast<bool>(file);
}

// The continue-browse settings the host serves.
KxsmContinueBrowseConfig ContinueBrowse(const std::string& mode) {
    KxsmContinueBrowseConfig c{};
    c.enabled = mode == "off" ? 0 : 1;
    c.token_lifetime = 60;
    c.security_mode = mode == "challenge" ? 1 : 0;
    return c;
}

int Run(const Options& o) {
    Job job;
    if (!KxHost::ReadFileText(o.request_file, job.request)) {
        std::cerr << "kxsm-scan: cannot read " << o.request_file << "\n";
        return kExitUsage;
    }
    if (!o.response_file.empty() && !KxHost::ReadFileText(o.response_file, job.response)) {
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
        std::cout << "rules " << o.rules << ": " << rules.UrlRules().size() << " url, "
                  << rules.HostRules().size() << " host, " << rules.PrivacyRules().size()
                  << " privacy\n";
        job.rules = &rules;
    }
    job.url = o.url;
    job.features = o.features;
    job.configuration.url_filter_on = o.rules.empty() ? 0 : 1;

    Replacement replacement;
    int status = RunJob(o, job, replacement);
    if (!o.alert_out.empty()) {
        // The body of the message the module put in place, for a browser.
        if (!replacement.replaced) {
            std::cout << "no message was put in place; " << o.alert_out << " not written\n";
        } else if (!WriteFile(o.alert_out, replacement.body)) {
            std::cout << "cannot write " << o.alert_out << "\n";
            status = kExitFailed;
        } else {
            std::cout << "page written to " << o.alert_out << " (" << replacement.body.size()
                      << " bytes)\n";
        }
    }
    return status;
}

// ---- --page: the alert page the module puts in place -------------------------

// Group codes and credibility keys: letters and digits.
bool PlainKey(const std::string& key, size_t max_chars) {
    return !key.empty() && key.size() <= max_chars &&
           std::all_of(key.begin(), key.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// A transaction that the module blocks with the page asked for: a request
// and the rule that makes its engine block it, with sample values (the URL
// carries characters that must be escaped).
int RenderPage(const Options& o) {
    const size_t colon = o.page.find(':');
    const std::string kind = o.page.substr(0, colon);
    const bool has_key = colon != std::string::npos;
    const std::string key = has_key ? o.page.substr(colon + 1) : "";
    const bool all_digits =
        PlainKey(key, 10) &&
        std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
    static const char* const kKinds[] = {"url",     "credibility",  "host", "host-error",
                                         "privacy", "content-scan"};
    if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds) ||
        (has_key && kind != "url" && kind != "credibility") ||
        (has_key && kind == "url" && !PlainKey(key, 2)) ||
        (has_key && kind == "credibility" && !all_digits && !PlainKey(key, 2))) {
        return UsageError("unknown page kind " + o.page);
    }
    const std::string url = "http://www.example.com/offers/index.html?item=7&ref=\"mail\"";
    const std::string target = "/offers/index.html?item=7&ref=%22mail%22";
    const std::string headers = "Host: www.example.com\r\nUser-Agent: kxsm-scan\r\n";
    std::string rule;
    Job job;
    job.url = url;
    job.request = "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
    const std::string url_rule =
        "url * block category=12 code=GB name=Gambling group-name=\"Leisure <adult>\" "
        "credibility-text=Dangerous score=12 ";
    if (kind == "url") {
        rule = url_rule + "credibility=2 group=" + (has_key ? key : "DT");
    } else if (kind == "credibility") {
        if (!has_key || key == "DT") {
            rule = url_rule + "credibility=2 kind=32";  // the default credibility page
        } else if (all_digits) {
            rule = url_rule + "kind=16 credibility=" + key;
        } else {
            rule = url_rule + "credibility=2 kind=128 group=" + key;
        }
    } else if (kind == "host" || kind == "host-error") {
        rule = std::string("host * ") + (kind == "host" ? "block" : "error") + " ip=203.0.113.45";
    } else if (kind == "content-scan") {
        // The URL passes; the content engine rates the response malicious
        // and the module changes it (action mode 1).
        const std::string body = "<html><body>Sample offer</body></html>";
        job.response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
        job.content_verdict = KxsmContentScanVerdict{1, 85, 3};
        job.configuration.content_scan_on = 1;
        job.configuration.content_scan = KxsmContentScanConfig{1, 1024, 0};
    } else {  // privacy
        const std::string form = "name=Jane+Doe&card=4111+1111+1111+1111";
        rule = "privacy \"4111 1111 1111 1111\" block name=\"Credit card\" value=1";
        job.request = "POST " + target + " HTTP/1.1\r\n" + headers +
                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      std::to_string(form.size()) + "\r\n\r\n" + form;
    }
    KxScan::Rules rules;
    std::string error;
    if (!rules.Parse(rule, error)) {
        std::cerr << "kxsm-scan: " << error << "\n";
        return kExitFailed;
    }
    job.rules = &rules;
    // Where it lies, so that the page's links resolve beside the module.
    job.in_place = true;
    job.configuration.url_filter_on = 1;
    job.configuration.continue_browse = ContinueBrowse(o.continue_browse);

    // The run is shown only when it did not give the page.
    std::ostringstream run;
    std::streambuf* const shown = std::cout.rdbuf(run.rdbuf());
    Replacement replacement;
    const int status = RunJob(o, job, replacement);
    std::cout.rdbuf(shown);
    if (status != kExitOk || !replacement.replaced || replacement.body.empty()) {
        std::cerr << run.str() << "kxsm-scan: the module put no " << o.page
                  << " page in place\n";
        return kExitFailed;
    }

    std::string out = o.page_out;
    if (out.empty()) {
        out = o.page;
        std::replace(out.begin(), out.end(), ':', '-');
        out += ".html";
    }
    if (!WriteFile(out, replacement.body)) {
        std::cerr << "kxsm-scan: cannot write " << out << "\n";
        return kExitFailed;
    }
    std::cout << "page " << o.page << " written to " << out << " (" << replacement.body.size()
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
