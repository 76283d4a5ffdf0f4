// Scanning for hosts that are handed a message in pieces and must say, per
// piece, what they may pass on: adapters inside another proxy. One Service
// per process holds the engines and the loaded module; one
// AdaptTransaction per HTTP transaction drives the module through the
// shared transaction driver.
//
// A response body the module wants is either held whole (when the host can
// keep it back: it is scanned at its end, and the verdict can still put a
// page or a cleaned body in its place) or streamed: bytes go on once the
// module has seen them, the last part waits for the verdict, and a late
// detection breaks the transfer off.
//
// The calls of one transaction come from one thread at a time; different
// transactions may run on any threads at once. Calls may throw
// std::bad_alloc; nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "HostServices.h"
#include "SpoolBody.h"
#include "TransactionDriver.h"

namespace KxEngines {
class EngineHost;
}

namespace KxAdapt {

// What the host is to do with the message.
enum class Action {
    Continue,  // nothing decided yet: go on, passing what Releasable allows
    Pass,      // the message goes on as it came, the rest of its body too
    Replace,   // `message` goes out in place of the message
    BreakOff,  // break the transfer off: the receiver must not get it whole
};

struct Decision {
    Action action = Action::Continue;
    int32_t result = KXSM_RESULT_PASS;  // the module's result (or -1 for a host fault)
    // Replace: a whole HTTP response (status line, fields, empty line, body).
    std::string message;
};

struct BodyLimits {
    // Bytes of body the host can keep back whole before it must answer;
    // 0: it can keep none.
    uint64_t hold_limit = 0;
    // Bodies larger than this go on unscanned (logged); 0: no such limit,
    // and a body the module wants past max_body is refused.
    uint64_t scan_limit = 0;
    // The largest body held for the module.
    uint64_t max_body = 64ull << 20;
    // A streamed body whose end the module must see: bytes kept back until
    // the verdict, so a late detection leaves the receiver short.
    uint64_t tail = 64 * 1024;
    // Held bodies past the threshold go to a 0600 file in the folder
    // (ending in the separator).
    std::string spool_folder;
    uint64_t spool_threshold = 1 << 20;
};

// Called for a body passed on unscanned, with its size (0: not known).
using NotScannedLog = std::function<void(const std::string& url, uint64_t size)>;

class AdaptTransaction {
public:
    AdaptTransaction(const KxHost::ModuleSession& module, KxHost::HostServices& host,
                     uint32_t features, std::string url, BodyLimits limits,
                     NotScannedLog not_scanned = {});
    ~AdaptTransaction();
    AdaptTransaction(const AdaptTransaction&) = delete;
    AdaptTransaction& operator=(const AdaptTransaction&) = delete;

    // Whether the module gave a scan context; without one every step fails
    // closed.
    bool ok() const { return driver_.ok(); }
    void SetServerAddress(const uint8_t* address, size_t size) {
        driver_.SetServerAddress(address, size);
    }
    void SetUserAgent(std::string_view user_agent) { driver_.SetUserAgent(user_agent); }

    // ---- the request -------------------------------------------------------
    // `head` ends with the empty line. Continue: the module wants the body,
    // which the host holds back and pushes with RequestBody, then calls
    // EndRequest. Pass: the request goes on, body and all. A request body is
    // always held whole, whatever hold_limit says (what went on to the
    // origin cannot be called back); past max_body it gets a 413 page.
    Decision RequestHead(const std::string& head, bool has_body);
    Decision RequestBody(const char* data, size_t n);
    Decision EndRequest();

    // ---- the response --------------------------------------------------------
    // `length`: the body's length when the head says it. Continue: push
    // the body with ResponseBody and finish with EndResponse; while
    // Holding(), the host sends nothing, else it sends the head now and the
    // body bytes as Releasable allows.
    Decision ResponseHead(const std::string& head, bool has_body,
                          std::optional<uint64_t> length);
    bool Holding() const { return mode_ == Mode::Hold; }
    Decision ResponseBody(const char* data, size_t n);
    Decision EndResponse();

    // Body bytes that may go on now and have not been taken yet (of the
    // response, or of a passed request held for the module).
    uint64_t Releasable() const;
    // Up to `max` of them into `out` (replaced), marked as taken; false when
    // the held body cannot be read.
    bool TakeReleasable(size_t max, std::string& out);
    // Body bytes taken so far.
    uint64_t Released() const { return released_; }
    // Whether the body went on unscanned (past the scan limit).
    bool Unscanned() const { return unscanned_; }

private:
    enum class Mode { Idle, Hold, Stream, Through, Done };
    Decision Decide(const KxHost::Verdict& v, const char* where);
    Decision Fail(const char* where, const std::string& why);
    Decision PassAll();
    bool Append(const char* data, size_t n, std::string& error);

    KxHost::Transaction driver_;
    BodyLimits limits_;
    NotScannedLog not_scanned_;
    std::string url_;
    std::string head_;
    KxHost::SpoolBody held_;
    std::string through_;  // past the scan limit: bytes to pass on as they are
    uint64_t through_taken_ = 0;
    Mode mode_ = Mode::Idle;
    bool request_ = false;
    bool unscanned_ = false;
    bool all_released_ = false;  // the verdict let everything go
    uint64_t released_ = 0;
    uint64_t dropped_ = 0;  // held bytes already passed on and freed
    uint64_t length_ = 0;  // the response's announced length, 0 when unknown
    bool status_200_ = false;
};

struct ServiceOptions {
    std::string config;  // the engine configuration (TOML)
    // The module file; empty: the one beside the program or library this
    // code is linked into.
    std::string module;
    // Load a private copy of the module in a fresh folder, with its alert
    // pages copied beside it (tests); else the module as it lies.
    bool private_copy = false;
    uint64_t max_body = 64ull << 20;
    uint64_t spool_threshold = 1 << 20;
};

// The engines and the module, once per process: the host service table
// binds one set of host services, so a second Open shares the first
// service while it lives (with the same configuration file) or fails.
class Service {
public:
    static std::shared_ptr<Service> Open(const ServiceOptions& options, std::string& error);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // A transaction whose host can keep `hold_limit` body bytes back.
    std::unique_ptr<AdaptTransaction> NewTransaction(std::string url, uint64_t hold_limit) const;

    const ServiceOptions& Options() const { return options_; }
    const BodyLimits& Limits() const { return limits_; }
    KxEngines::EngineHost& Engines() const { return *engines_; }
    // Exits the module, once (every transaction must be gone); the
    // destructor does it too. Then Leftovers says what the module kept:
    // empty when nothing.
    void Stop();
    std::string Leftovers() const;

private:
    Service() = default;
    bool Start(const ServiceOptions& options, std::string& error);
    ServiceOptions options_;
    BodyLimits limits_;
    std::unique_ptr<KxEngines::EngineHost> engines_;
    std::unique_ptr<KxHost::LoadedModule> loaded_;
    std::unique_ptr<KxHost::ModuleSession> session_;
    uint32_t features_ = 0;
    bool live_ = false;  // started: the next service waits for its end
};

// A response message split for hosts that rebuild it field by field.
struct ResponseParts {
    unsigned status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> fields;  // framing fields left out
    std::string body;
};
// Splits a message a Decision carries; false when it is no HTTP response.
// Content-Length, Transfer-Encoding and Connection are left out: the host
// frames the body itself; so are fields it could not write out as they
// stand (a name that is no token, a control character in the value, a
// folded line), and a reason phrase with a control character or too long.
// Only final statuses (200 to 599) make a response.
bool SplitResponse(const std::string& message, ResponseParts& out);

// The page for a message that was not passed on: `status` with its reason,
// `title` and `detail` (escaped) in a small HTML page.
std::string HostPage(unsigned status, const std::string& title, const std::string& detail);

}  // namespace KxAdapt
