// The c-icap service "kxsm": REQMOD and RESPMOD through the scan module,
// with preview and 204. c-icap calls these on its worker threads; nothing
// may throw out of them.
//
// c-icap.conf:
//   Service kxsm /path/to/srv_kxsm.so
//   kxsm.EngineConfig /path/to/engines.toml
//   kxsm.Module /path/to/libKxsmHttp.so   (default: beside srv_kxsm.so)
#include <c_icap/c-icap.h>  // first: the others need its definitions
#include <c_icap/body.h>
#include <c_icap/cfg_param.h>
#include <c_icap/commands.h>
#include <c_icap/debug.h>
#include <c_icap/header.h>
#include <c_icap/request.h>
#include <c_icap/service.h>
#include <c_icap/simple_api.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Adaptation.h"
#include "EngineConfig.h"
#include "IcapExchange.h"
#include "IcapMessage.h"
#include "KxPlatform.h"

namespace {

char* g_engine_config = nullptr;
char* g_module = nullptr;

// Set up once per process; after that every transaction reads the pointer
// without a lock.
std::once_flag g_start_once;
std::shared_ptr<KxAdapt::Service> g_service;
std::atomic<KxAdapt::Service*> g_current{nullptr};
std::atomic<int> g_live{0};  // transactions alive

// ci_debug_printf is an unbraced if: always inside braces here. Takes a
// plain string so the catch blocks log without allocating (nothing may
// throw out of a callback).
void LogError(const char* text) noexcept {
    ci_debug_printf(1, "kxsm: %s\n", text);
}
void LogError(const std::string& text) noexcept { LogError(text.c_str()); }

const char kAnchor = 0;

// The scan module: named, or the one beside this service's file.
std::string ModulePath() {
    if (g_module != nullptr && g_module[0] != '\0') return g_module;
    std::string self;
    if (!KxPlatform::ModuleFilePath(&kAnchor, self)) return "libKxsmHttp.so";
    return (std::filesystem::path(self).parent_path() / "libKxsmHttp.so").string();
}

KxAdapt::ServiceOptions Options() {
    KxAdapt::ServiceOptions o;
    if (g_engine_config != nullptr) o.config = g_engine_config;
    o.module = ModulePath();
    return o;
}

// The scan side of this process, set up on first use (each child has its
// own: the module starts threads, which a fork does not carry over).
KxAdapt::Service* Service() {
    std::call_once(g_start_once, [] {
        std::string error;
        g_service = KxAdapt::Service::Open(Options(), error);
        if (!g_service) LogError("cannot start scanning: " + error);
        g_current.store(g_service.get());
    });
    return g_current.load();
}

void ChildStart(const char*, int, const char**) {
    try {
        Service();
    } catch (...) {
        LogError("starting the scan side failed");
    }
}

std::string HeadOf(ci_headers_list_t* h) {
    if (h == nullptr) return {};
    std::vector<std::string_view> lines;
    for (int i = 0; i < h->used; ++i) {
        if (h->headers[i] != nullptr) lines.emplace_back(h->headers[i]);
    }
    return KxIcap::HeadText(lines);
}

// What the exchange decided, applied to c-icap's request before anything
// goes out: the message in place of squid's, then the unlock.
void Apply(KxIcap::Exchange& x, ci_request_t* req) {
    if (std::unique_ptr<KxIcap::Replacement> r = x.TakeReplacement()) {
        if (ci_req_type(req) == ICAP_RESPMOD && ci_http_response_headers(req) != nullptr &&
            (ci_req_hasbody(req) || !r->has_body)) {
            ci_http_response_reset_headers(req);
            for (const std::string& l : r->lines) ci_http_response_add_header(req, l.c_str());
        } else {
            // A request answered with a page, or a response squid sent
            // without a head or a body: its encapsulation has no room for
            // the page's.
            ci_http_response_create(req, 1, r->has_body ? 1 : 0);
            for (const std::string& l : r->lines) ci_http_response_add_header(req, l.c_str());
        }
    }
    if (x.Unlocked()) ci_req_unlock_data(req);
}

KxIcap::Exchange* ExchangeOf(ci_request_t* req) {
    return static_cast<KxIcap::Exchange*>(ci_service_data(req));
}

struct ci_conf_entry g_conf_table[] = {
    {"EngineConfig", &g_engine_config, ci_cfg_set_str,
     "The engines' TOML file (the format kxproxy reads)"},
    {"Module", &g_module, ci_cfg_set_str, "The scan module; default: beside the service"},
    {nullptr, nullptr, nullptr, nullptr}};

int InitService(ci_service_xdata_t* srv_xdata, struct ci_server_conf*) {
    // The module tells a download's type from its first 4096 bytes: with
    // that much preview, a body it need not scan is answered 204 at once.
    ci_service_set_preview(srv_xdata, 4096);
    ci_service_enable_204(srv_xdata);
    ci_service_set_transfer_preview(srv_xdata, "*");
    register_command("kxsm:start", CHILD_START_CMD, ChildStart);
    return CI_OK;
}

// The options are read by now: a bad file stops the server at start, not
// at the first request.
int PostInitService(ci_service_xdata_t*, struct ci_server_conf*) {
    try {
        const KxAdapt::ServiceOptions o = Options();
        if (o.config.empty()) {
            LogError("no engine configuration: set kxsm.EngineConfig to the engines' TOML file");
            return CI_ERROR;
        }
        KxEngines::EngineConfig config;
        std::string error;
        if (!KxEngines::LoadEngineConfig(o.config, config, error)) {
            LogError(error);
            return CI_ERROR;
        }
        std::error_code ec;
        if (!std::filesystem::is_regular_file(o.module, ec)) {
            LogError("the scan module " + o.module + " is not there (kxsm.Module names it)");
            return CI_ERROR;
        }
        return CI_OK;
    } catch (...) {
        LogError("checking the options failed");
        return CI_ERROR;
    }
}

void CloseService() {
    try {
        g_current.store(nullptr);
        if (g_live.load() != 0) {
            // KxsmExit would wait for contexts that threads stopped with
            // c-icap still hold: the process is ending, the module stays.
            new std::shared_ptr<KxAdapt::Service>(std::move(g_service));
            return;
        }
        g_service.reset();
    } catch (...) {
    }
}

// The Content-Length of a head, when it has one that reads.
std::optional<uint64_t> LengthOf(ci_headers_list_t* h) {
    const char* v = h != nullptr ? ci_headers_value(h, "Content-Length") : nullptr;
    if (v == nullptr) return std::nullopt;
    uint64_t n = 0;
    const char* p = v;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (p == v || (*p != '\0' && *p != ' ' && *p != '\t')) return std::nullopt;
    return n;
}

void* InitRequestData(ci_request_t* req) {
    // Counted before the scan side is looked up: CloseService, which clears
    // the pointer and then reads the count, either sees this transaction or
    // leaves it no service to use.
    g_live.fetch_add(1);
    bool kept = false;
    struct Uncount {
        bool& kept;
        ~Uncount() {
            if (!kept) g_live.fetch_sub(1);
        }
    } uncount{kept};
    try {
        KxAdapt::Service* service = Service();
        if (service == nullptr) return nullptr;
        KxIcap::Exchange::Start s;
        s.kind = ci_req_type(req) == ICAP_REQMOD ? KxIcap::Exchange::Kind::Request
                                                 : KxIcap::Exchange::Kind::Response;
        // The URL the request names (from its Host when the line has a path only).
        std::vector<char> url(8192, '\0');
        if (ci_http_request_url(req, url.data(), static_cast<int>(url.size()) - 1) > 0) {
            s.url.assign(url.data(), strnlen(url.data(), url.size()));
        }
        s.request_head = HeadOf(ci_http_request_headers(req));
        if (s.kind == KxIcap::Exchange::Kind::Response) {
            ci_headers_list_t* h = ci_http_response_headers(req);
            s.response_head = HeadOf(h);
            s.length = LengthOf(h);
        } else {
            s.length = LengthOf(ci_http_request_headers(req));
        }
        s.has_body = ci_req_hasbody(req) != 0;
        s.allow204 = ci_req_allow204(req) != 0;
        s.preview = ci_req_preview_size(req) >= 0;
        ci_debug_printf(5, "kxsm: %s %s body=%d allow204=%d preview=%d\n",
                        s.kind == KxIcap::Exchange::Kind::Request ? "REQMOD" : "RESPMOD",
                        s.url.c_str(), s.has_body ? 1 : 0, s.allow204 ? 1 : 0,
                        ci_req_preview_size(req));
        auto* x = new KxIcap::Exchange(*service, std::move(s));
        kept = true;
        return x;
    } catch (...) {
        LogError("cannot set up a transaction");
        return nullptr;
    }
}

void ReleaseRequestData(void* data) {
    auto* x = static_cast<KxIcap::Exchange*>(data);
    if (x == nullptr) return;
    try {
        delete x;
    } catch (...) {
    }
    g_live.fetch_sub(1);
}

int CheckPreview(char* preview_data, int preview_data_len, ci_request_t* req) {
    KxIcap::Exchange* x = ExchangeOf(req);
    if (x == nullptr) return CI_ERROR;
    try {
        const std::string_view data(preview_data != nullptr ? preview_data : "",
                                    preview_data_len > 0 ? static_cast<size_t>(preview_data_len)
                                                         : 0);
        const auto a = x->Preview(data);
        Apply(*x, req);
        switch (a) {
            case KxIcap::Exchange::Answer::Allow204:
                return CI_MOD_ALLOW204;
            case KxIcap::Exchange::Answer::Continue:
                return CI_MOD_CONTINUE;
            default:
                return CI_ERROR;
        }
    } catch (...) {
        LogError("the preview scan failed");
        return CI_ERROR;
    }
}

int EndOfData(ci_request_t* req) {
    KxIcap::Exchange* x = ExchangeOf(req);
    if (x == nullptr) return CI_ERROR;
    try {
        const auto a = x->End();
        Apply(*x, req);
        switch (a) {
            case KxIcap::Exchange::Answer::Allow204:
                // Only when squid asked for it and nothing went out: else
                // c-icap answers 500.
                if (ci_req_allow204(req) && !ci_req_sent_data(req)) return CI_MOD_ALLOW204;
                LogError("a 204 squid cannot take");
                return CI_ERROR;
            case KxIcap::Exchange::Answer::Continue:
                return CI_MOD_DONE;
            default:
                LogError(std::string("not passed on (scan result ") +
                         std::to_string(x->Result()) + ")");
                return CI_ERROR;
        }
    } catch (...) {
        LogError("the body scan failed");
        return CI_ERROR;
    }
}

int ServiceIo(char* wbuf, int* wlen, char* rbuf, int* rlen, int iseof, ci_request_t* req) {
    (void)iseof;  // EndOfData follows the last data
    KxIcap::Exchange* x = ExchangeOf(req);
    if (x == nullptr) return CI_ERROR;
    try {
        if (rbuf != nullptr && rlen != nullptr && *rlen > 0) {
            x->Take(std::string_view(rbuf, static_cast<size_t>(*rlen)));
            // A page decided on part of a held body, or the start of a
            // streamed answer.
            if (req->data_locked) Apply(*x, req);
        }
        if (wbuf != nullptr && wlen != nullptr) {
            const size_t cap = *wlen > 0 ? static_cast<size_t>(*wlen) : 0;
            size_t n = 0;
            const auto out = x->Pull(wbuf, cap, n);
            if (out == KxIcap::Exchange::Out::Break) return CI_ERROR;
            if (n > 0) {
                *wlen = static_cast<int>(n);
            } else {
                *wlen = out == KxIcap::Exchange::Out::End ? CI_EOF : 0;
            }
        }
        return CI_OK;
    } catch (...) {
        LogError("passing the body on failed");
        return CI_ERROR;
    }
}

}  // namespace

// c-icap looks the service up by this name; its flags hide every other
// symbol.
extern "C" {
CI_DECLARE_MOD_DATA ci_service_module_t service = {
    "kxsm",
    "Web scan: URL, host, privacy, content and virus checks",
    ICAP_RESPMOD | ICAP_REQMOD,
    InitService,
    PostInitService,
    CloseService,
    InitRequestData,
    ReleaseRequestData,
    CheckPreview,
    EndOfData,
    ServiceIo,
    g_conf_table,
    nullptr};
}
