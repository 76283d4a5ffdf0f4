#include "Adaptation.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "EngineConfig.h"
#include "EngineHost.h"
#include "HtmlText.h"
#include "KxAscii.h"
#include "KxPlatform.h"
#include "ModuleLoader.h"

namespace KxAdapt {

namespace {

using KxHost::HtmlEscape;

const char* Reason(unsigned status) {
    switch (status) {
        case 403: return "Forbidden";
        case 413: return "Payload Too Large";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        default: return "Error";
    }
}

bool IsStatus200(const std::string& head) {
    // "HTTP/1.x 200 ..."
    return head.size() >= 12 && head.compare(0, 5, "HTTP/") == 0 &&
           head.compare(8, 4, " 200") == 0;
}

// A field name: a token.
bool IsToken(std::string_view s) {
    if (s.empty()) return false;
    constexpr std::string_view kSeparators = "\"(),/:;<=>?@[\\]{}";
    for (unsigned char c : s) {
        if (c <= ' ' || c >= 0x7f || kSeparators.find(static_cast<char>(c)) != kSeparators.npos)
            return false;
    }
    return true;
}

// Text that may stand in a field value or a reason phrase: no control
// characters but the tab (a bare CR is a line break to some receivers).
bool IsFieldText(std::string_view s) {
    for (unsigned char c : s) {
        if ((c < ' ' && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// Longer reason phrases are left out.
constexpr size_t kMaxReason = 512;

std::string Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

std::string HostPage(unsigned status, const std::string& title, const std::string& detail) {
    const std::string body = "<!DOCTYPE html>\n<html><head><title>" + HtmlEscape(title) +
                             "</title></head>\n<body><h1>" + HtmlEscape(title) + "</h1>\n<p>" +
                             HtmlEscape(detail) + "</p>\n<hr><p>KxsmHttp</p></body></html>\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool SplitResponse(const std::string& message, ResponseParts& out) {
    out = ResponseParts{};
    // The head ends at the first empty line, whichever line ends it uses.
    size_t end = message.find("\r\n\r\n");
    size_t body_at = end + 4;
    const size_t lf = message.find("\n\n");
    if (lf != std::string::npos && (end == std::string::npos || lf < end)) {
        end = lf;
        body_at = lf + 2;
    }
    if (end == std::string::npos) return false;
    std::string_view head(message.data(), end);
    const size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "HTTP/1.1 403 Forbidden"
    if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || line[8] != ' ') return false;
    unsigned status = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
        status = status * 10 + static_cast<unsigned>(line[i] - '0');
    }
    // A page stands for a final response: no 1xx.
    if (status < 200 || status > 599 || (line.size() > 12 && line[12] != ' ')) return false;
    out.status = status;
    const std::string_view reason = line.size() > 13 ? line.substr(13) : std::string_view();
    if (reason.size() <= kMaxReason && IsFieldText(reason)) out.reason = std::string(reason);
    std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
    while (!rest.empty()) {
        const size_t n = rest.find('\n');
        std::string_view field = rest.substr(0, n);
        rest = n == std::string_view::npos ? std::string_view() : rest.substr(n + 1);
        if (!field.empty() && field.back() == '\r') field.remove_suffix(1);
        // A folded line would become a field of its own: left out, like
        // any field the host could not write out as it stands.
        const size_t colon = field.find(':');
        if (colon == std::string_view::npos || !IsToken(field.substr(0, colon)) ||
            !IsFieldText(field.substr(colon + 1)))
            continue;
        std::string name(field.substr(0, colon));
        if (KxPlatform::AsciiEqualsNoCase(name, "Content-Length") ||
            KxPlatform::AsciiEqualsNoCase(name, "Transfer-Encoding") ||
            KxPlatform::AsciiEqualsNoCase(name, "Connection") ||
            KxPlatform::AsciiEqualsNoCase(name, "Keep-Alive")) {
            continue;
        }
        out.fields.emplace_back(std::move(name), Trim(field.substr(colon + 1)));
    }
    out.body = message.substr(body_at);
    return true;
}

// ---- AdaptTransaction -----------------------------------------------------------

AdaptTransaction::AdaptTransaction(const KxHost::ModuleSession& module,
                                   KxHost::HostServices& host, uint32_t features, std::string url,
                                   BodyLimits limits, NotScannedLog not_scanned)
    : driver_(module, host, features, url),
      limits_(std::move(limits)),
      not_scanned_(std::move(not_scanned)),
      url_(std::move(url)),
      held_(limits_.spool_folder, limits_.spool_threshold, "kxadapt-body-") {}

AdaptTransaction::~AdaptTransaction() = default;

Decision AdaptTransaction::PassAll() {
    mode_ = Mode::Done;
    all_released_ = true;
    return Decision{Action::Pass, KXSM_RESULT_PASS, {}};
}

Decision AdaptTransaction::Decide(const KxHost::Verdict& v, const char* where) {
    if (v.result == KXSM_RESULT_PASS) return PassAll();
    mode_ = Mode::Done;
    Decision d;
    d.result = v.result;
    switch (v.result) {
        case KXSM_RESULT_BLOCKED:
        case KXSM_RESULT_CLEANED: {
            d.action = Action::Replace;
            ResponseParts parts;
            if (!SplitResponse(v.message, parts)) {
                d.message = HostPage(403, "403 Forbidden", std::string("The ") + where +
                                                               " was blocked.");
            } else if (v.result == KXSM_RESULT_BLOCKED && parts.status == 403 &&
                       parts.body.empty()) {
                // A bare 403 (a virus found, part of an infected download
                // asked for) gets a page saying why, not a blank screen.
                d.message = HostPage(403, "403 Forbidden",
                                     std::string("The ") + where +
                                         " was blocked: the virus scan found a threat in it, or "
                                         "in the file it is part of.");
            } else {
                d.message = v.message;
            }
            return d;
        }
        case KXSM_RESULT_RESET:
            d.action = Action::BreakOff;
            return d;
        default:
            // Fail closed: what the module could not judge does not go on.
            d.action = Action::Replace;
            d.message = HostPage(502, "502 Bad Gateway",
                                 std::string("The ") + where + " could not be scanned (status " +
                                     std::to_string(v.result) + "), so it was not passed on.");
            return d;
    }
}

Decision AdaptTransaction::Fail(const char* where, const std::string& why) {
    const bool sent = !request_ && mode_ != Mode::Hold && mode_ != Mode::Idle;
    mode_ = Mode::Done;
    Decision d;
    d.result = KXSM_RESULT_FAILED;
    if (sent) {
        d.action = Action::BreakOff;
        return d;
    }
    d.action = Action::Replace;
    d.message = HostPage(502, "502 Bad Gateway", std::string("The ") + where + " " + why);
    return d;
}

bool AdaptTransaction::Append(const char* data, size_t n, std::string& error) {
    return held_.Append(data, n, error);
}

Decision AdaptTransaction::RequestHead(const std::string& head, bool has_body) {
    request_ = true;
    head_ = head;
    const KxHost::Verdict v = driver_.ScanRequestHead(head, has_body);
    if (v.result != KXSM_RESULT_PASS) return Decide(v, "request");
    if (!has_body || !driver_.RequestBodyNeeded()) return PassAll();
    mode_ = Mode::Hold;
    return Decision{};
}

Decision AdaptTransaction::RequestBody(const char* data, size_t n) {
    if (!request_ || mode_ != Mode::Hold) return Decision{};
    if (held_.Size() + n > limits_.max_body) {
        mode_ = Mode::Done;
        Decision d{Action::Replace, KXSM_RESULT_FAILED,
                   HostPage(413, "413 Payload Too Large",
                            "The request body is larger than " +
                                std::to_string(limits_.max_body) +
                                " bytes and cannot be scanned whole, so it was not passed on.")};
        return d;
    }
    std::string error;
    if (!Append(data, n, error)) return Fail("request", "could not be held for scanning: " + error + ".");
    return Decision{};
}

Decision AdaptTransaction::EndRequest() {
    if (!request_ || mode_ != Mode::Hold) {
        return Decision{all_released_ ? Action::Pass : Action::BreakOff, KXSM_RESULT_PASS, {}};
    }
    const KxHost::Verdict v = driver_.ScanRequestBody(head_, held_);
    return Decide(v, "request");
}

Decision AdaptTransaction::ResponseHead(const std::string& head, bool has_body,
                                        std::optional<uint64_t> length) {
    request_ = false;
    head_ = head;
    held_.Replace({});
    through_.clear();
    through_taken_ = 0;
    released_ = 0;
    dropped_ = 0;
    all_released_ = false;
    unscanned_ = false;
    length_ = length.value_or(0);
    status_200_ = IsStatus200(head);
    const KxHost::Verdict v = driver_.ScanResponseHead(head, has_body);
    if (v.result != KXSM_RESULT_PASS) return Decide(v, "response");
    if (!has_body || !driver_.ResponseBodyNeeded()) {
        // The module takes no body past the scan limit: it goes on unscanned.
        if (has_body && limits_.scan_limit != 0 && length && *length > limits_.scan_limit &&
            status_200_ && not_scanned_) {
            not_scanned_(url_, *length);
        }
        return PassAll();
    }
    const bool fits = !length || (*length <= limits_.hold_limit && *length <= limits_.max_body);
    mode_ = limits_.hold_limit != 0 && fits ? Mode::Hold : Mode::Stream;
    return Decision{};
}

Decision AdaptTransaction::ResponseBody(const char* data, size_t n) {
    if (request_) return Decision{};
    if (mode_ == Mode::Through) {
        through_.append(data, n);
        return Decision{};
    }
    if (mode_ != Mode::Hold && mode_ != Mode::Stream) return Decision{};
    std::string error;
    if (!Append(data, n, error)) return Fail("response", "could not be held for scanning: " + error + ".");
    const uint64_t size = held_.Size();
    const uint64_t bound = limits_.scan_limit != 0 ? std::min(limits_.scan_limit, limits_.max_body)
                                                   : limits_.max_body;
    if (size > bound) {
        if (limits_.scan_limit == 0) {
            // Nothing may pass unscanned: the body is refused.
            return Fail("response", "is larger than " + std::to_string(limits_.max_body) +
                                        " bytes and cannot be scanned whole, so it was not "
                                        "passed on.");
        }
        unscanned_ = true;
        mode_ = Mode::Through;
        if (status_200_ && not_scanned_) not_scanned_(url_, length_ != 0 ? length_ : size);
        return Decision{};
    }
    if (mode_ == Mode::Hold && size > limits_.hold_limit) mode_ = Mode::Stream;
    // A held body is scanned whole at its end, in one go; a streamed one as
    // it comes (catching up on what was held before).
    if (mode_ == Mode::Hold) return Decision{};
    const KxHost::Verdict v = driver_.ScanResponseBodyPart(head_, held_, false);
    if (v.result == KXSM_RESULT_PASS) {
        // The first data told the module all it needed (a type it does not
        // scan): the body goes on as it comes.
        if (!driver_.IdentifyPending() && !driver_.BlocksWanted() && !driver_.WholeBodyWanted())
            mode_ = Mode::Through;
        return Decision{};
    }
    mode_ = Mode::Done;
    return Decision{Action::BreakOff, v.result, {}};
}

Decision AdaptTransaction::EndResponse() {
    if (request_) return Decision{Action::BreakOff, KXSM_RESULT_FAILED, {}};
    if (mode_ == Mode::Through) return PassAll();
    if (mode_ == Mode::Done) {
        // Decided before; only a pass lets the end through.
        return Decision{all_released_ ? Action::Pass : Action::BreakOff, KXSM_RESULT_PASS, {}};
    }
    if (mode_ != Mode::Hold && mode_ != Mode::Stream) {
        return Decision{Action::BreakOff, KXSM_RESULT_FAILED, {}};
    }
    const bool holding = mode_ == Mode::Hold;
    const KxHost::Verdict v = driver_.ScanResponseBodyPart(head_, held_, true);
    if (v.result == KXSM_RESULT_PASS) return PassAll();
    if (holding) return Decide(v, "response");
    // The receiver has the head and most of the body: only breaking off is
    // left to say.
    mode_ = Mode::Done;
    return Decision{Action::BreakOff, v.result, {}};
}

uint64_t AdaptTransaction::Releasable() const {
    const uint64_t size = dropped_ + held_.Size();
    uint64_t limit = 0;
    if (all_released_ || mode_ == Mode::Through) {
        limit = size + through_taken_ + through_.size();
    } else if (mode_ == Mode::Stream && !request_) {
        limit = size;
        if (driver_.IdentifyPending()) limit = 0;
        if (driver_.BlocksWanted()) limit = std::min(limit, driver_.BlocksScanned());
        if (driver_.WholeBodyWanted()) {
            limit = std::min(limit, size > limits_.tail ? size - limits_.tail : 0);
        }
    }
    return limit > released_ ? limit - released_ : 0;
}

bool AdaptTransaction::TakeReleasable(size_t max, std::string& out) {
    out.clear();
    const uint64_t n = std::min<uint64_t>(max, Releasable());
    if (n == 0) return true;
    const uint64_t size = dropped_ + held_.Size();
    if (released_ < size) {
        const size_t from_held = static_cast<size_t>(std::min<uint64_t>(n, size - released_));
        if (!held_.Read(released_ - dropped_, from_held, out) || out.size() != from_held)
            return false;
        released_ += from_held;
        // Once past the scan limit, the held part is not needed again.
        if (mode_ == Mode::Through && released_ == size && size != 0) {
            dropped_ += held_.Size();
            held_.Replace({});
        }
        return true;
    }
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, through_.size()));
    out.assign(through_, 0, k);
    through_.erase(0, k);
    through_taken_ += k;
    released_ += k;
    return true;
}

// ---- Service ----------------------------------------------------------------------

namespace {
std::mutex g_open_mu;  // Open and the service's end; never on the scan path
std::weak_ptr<Service> g_current;
// A service let go is gone for Open (g_current expired) before its
// destructor has exited the module and unbound the host services, which
// may run on another thread: a new one waits for that, or the old one's
// end would exit and unbind the new one's module.
std::condition_variable g_gone;
bool g_live = false;
}  // namespace

std::shared_ptr<Service> Service::Open(const ServiceOptions& options, std::string& error) {
    // A service given up on, or one another caller let go, is destroyed
    // after the lock is released: its destructor takes the lock too.
    std::shared_ptr<Service> made;
    std::shared_ptr<Service> current;
    {
        std::unique_lock<std::mutex> lock(g_open_mu);
        g_gone.wait(lock, [&current] {
            current = g_current.lock();
            return current || !g_live;
        });
        if (current) {
            if (current->options_.config == options.config &&
                current->options_.module == options.module) {
                return current;
            }
            error = "the scan module is already in use in this process with " +
                    current->options_.config;
        } else {
            made.reset(new Service());
            if (made->Start(options, error)) {
                g_current = made;
                made->live_ = true;
                g_live = true;
                return made;
            }
        }
    }
    return nullptr;
}

bool Service::Start(const ServiceOptions& options, std::string& error) {
    options_ = options;
    KxEngines::EngineConfig config;
    if (!KxEngines::LoadEngineConfig(options.config, config, error)) return false;
    // A URL rated on a thread is judged at the response's pre-pass, on the
    // request's scan context; here the response is a transaction of its
    // own, so that verdict would be lost and the site let through. The
    // request's scan rates it itself.
    config.records.async_rating.enabled = 0;
    engines_ = KxEngines::EngineHost::Create(config, error);
    if (!engines_) return false;
    std::string module = options.module.empty() ? KxHost::DefaultModulePath() : options.module;
    if (options.private_copy) {
        const std::string folder =
            module.substr(0, module.size() - std::string(KxPlatform::FileNamePart(module.c_str())).size());
        KxHost::ModuleOptions mo;
        mo.module_path = module;
        loaded_ = std::make_unique<KxHost::LoadedModule>(
            mo, std::vector<std::string>{folder + "AlertPages"});
    } else {
        loaded_ = std::make_unique<KxHost::LoadedModule>(module, KxHost::InPlace{});
    }
    if (!loaded_->ok()) {
        error = loaded_->error();
        return false;
    }
    session_ = std::make_unique<KxHost::ModuleSession>(*loaded_);
    const KxsmHostTable* table = KxHost::BindHostServices(engines_.get());
    const int32_t init = session_->Init(table);
    if (init != KXSM_OK) {
        session_.reset();
        KxHost::BindHostServices(nullptr);
        error = "KxsmInit failed with status " + std::to_string(init);
        return false;
    }
    features_ = engines_->ContextFeatures();
    if (config.virus.enabled) limits_.scan_limit = config.ScanLimitBytes();
    limits_.max_body = options.max_body;
    limits_.spool_threshold = options.spool_threshold;
    char temp[260] = {};  // the table's buffer size
    engines_->GetTempFolder(temp, sizeof temp);
    limits_.spool_folder = temp;
    if (limits_.spool_folder.empty()) limits_.spool_folder = KxHost::SystemTempFolder();
    KxPlatform::AppendSeparator(limits_.spool_folder);
    return true;
}

Service::~Service() {
    Stop();
    engines_.reset();
    std::lock_guard<std::mutex> lock(g_open_mu);
    if (live_) {
        g_live = false;
        g_gone.notify_all();
    }
}

void Service::Stop() {
    std::lock_guard<std::mutex> lock(g_open_mu);
    if (session_) {
        session_->Exit();
        session_.reset();
        KxHost::BindHostServices(nullptr);
    }
    loaded_.reset();
}

std::unique_ptr<AdaptTransaction> Service::NewTransaction(std::string url,
                                                          uint64_t hold_limit) const {
    BodyLimits l = limits_;
    l.hold_limit = std::min(hold_limit, l.max_body);
    KxEngines::EngineHost* engines = engines_.get();
    const uint64_t scan_limit = l.scan_limit;
    return std::make_unique<AdaptTransaction>(
        *session_, *engines_, features_, std::move(url), std::move(l),
        [engines, scan_limit](const std::string& u, uint64_t size) {
            engines->LogNotScanned(u, size, scan_limit);
        });
}

std::string Service::Leftovers() const {
    if (!engines_) return {};
    const uint64_t blocks = engines_->OutstandingBlocks();
    const uint64_t contexts = engines_->LiveEngineContexts();
    const uint64_t outputs = engines_->OutstandingEngineOutputs();
    if (blocks == 0 && contexts == 0 && outputs == 0) return {};
    return "the module kept " + std::to_string(blocks) + " blocks, " + std::to_string(contexts) +
           " engine contexts and " + std::to_string(outputs) + " engine outputs";
}

}  // namespace KxAdapt
