// The scan module inside squid, as an eCAP adapter: a REQMOD and a RESPMOD
// service, each transaction driven through the adaptation core. squid
// calls every method on its own thread; nothing here may throw into it.
//
// Options of the ecap_service line:
//   config=FILE       the engine configuration (required; the TOML kxproxy reads)
//   module=FILE       the scan module (default: beside this adapter)
//   hold_limit=BYTES  the most response body held back whole before
//                     answering (default below); larger ones are streamed
//   max_body=BYTES    the largest body held for scanning
//   threads=N         threads that run the scans of whole bodies, so that
//                     squid's own thread goes on serving meanwhile (default:
//                     one per CPU, at most 8); 0 scans on squid's thread
#include <libecap/common/autoconf.h>
#include <libecap/adapter/service.h>
#include <libecap/adapter/xaction.h>
#include <libecap/common/area.h>
#include <libecap/common/body.h>
#include <libecap/common/delay.h>
#include <libecap/common/errors.h>
#include <libecap/common/header.h>
#include <libecap/common/log.h>
#include <libecap/common/message.h>
#include <libecap/common/name.h>
#include <libecap/common/named_values.h>
#include <libecap/common/names.h>
#include <libecap/common/options.h>
#include <libecap/common/registry.h>
#include <libecap/common/version.h>
#include <libecap/host/host.h>
#include <libecap/host/xaction.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Adaptation.h"
#include "EngineConfig.h"

namespace {

using KxAdapt::Action;
using KxAdapt::Decision;

// The most response body held back whole before answering: such a body
// can still get the alert page or its cleaned copy; a larger one is
// streamed and broken off on a late detection. Through eCAP squid does not
// stall on held bodies (the adapter takes the virgin body as it comes;
// up to 60 MB held whole came through), so the limit weighs the wait for
// the first byte against a page instead of a broken-off transfer.
constexpr uint64_t kDefaultHoldLimit = 1 << 20;
// Adapted body bytes handed to squid at once.
constexpr size_t kAbChunk = 256 * 1024;

void Log(libecap::LogVerbosity level, const std::string& text) {
    try {
        std::ostream* os = libecap::MyHost().openDebug(level);
        if (os != nullptr) {
            *os << "kxsm-ecap: " << text;
            libecap::MyHost().closeDebug(os);
        }
    } catch (...) {
    }
}
void LogError(const std::string& text) {
    Log(libecap::LogVerbosity(static_cast<unsigned>(libecap::ilCritical) |
                              static_cast<unsigned>(libecap::flXaction)),
        text);
}

bool ParseBytes(const std::string& text, uint64_t& out) {
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    out = v;
    return true;
}

// The settings both services share: they come from the same squid.conf
// lines, and the core is opened once, on the first transaction (in the
// process and as the user that serves it).
struct Shared {
    std::mutex mu;  // guards the fields; held only while opening
    KxAdapt::ServiceOptions options;
    bool configured = false;
    std::string config_error;
    uint64_t hold_limit = kDefaultHoldLimit;
    unsigned threads = DefaultThreads();
    std::shared_ptr<KxAdapt::Service> core;
    std::string open_error;

    static unsigned DefaultThreads() {
        return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    }
};
Shared& Settings() {
    static Shared* s = new Shared();  // lives as long as squid may call in
    return *s;
}

// The core, opened on first use; null with the reason logged.
std::shared_ptr<KxAdapt::Service> Core() {
    Shared& s = Settings();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.core) return s.core;
    if (!s.config_error.empty()) return nullptr;
    if (!s.configured) {
        s.config_error = "no config= option on the ecap_service line";
        LogError(s.config_error);
        return nullptr;
    }
    std::string error;
    s.core = KxAdapt::Service::Open(s.options, error);
    if (!s.core) {
        if (error != s.open_error) LogError("cannot start the scan module: " + error);
        s.open_error = error;
    }
    return s.core;
}

// The scans of whole bodies, off squid's thread. A job never calls into
// squid: its result waits in the ready list until squid asks the services
// to resume (on its own thread), which then resumes the transaction.
class ScanPool {
public:
    // What a transaction waits for: the decision (written by the pool under
    // its lock, read on squid's thread after TakeReady) and how to resume
    // it (squid's thread only).
    struct Pending {
        Decision decision;
        std::function<void(Decision)> resume;  // set on squid's thread; null once stopped
    };

    static ScanPool& Get() {
        static ScanPool* pool = new ScanPool();  // lives as long as squid may call in
        return *pool;
    }
    // Runs `job` on a pool thread; false when no thread can be started.
    bool Submit(std::shared_ptr<Pending> pending, std::function<Decision()> job, unsigned threads) {
        std::lock_guard<std::mutex> lock(mu_);
        while (workers_.size() < threads) {
            try {
                workers_.emplace_back([this] { Work(); });
                workers_.back().detach();
            } catch (...) {
                if (workers_.empty()) return false;
                break;
            }
        }
        if (workers_.empty()) return false;
        jobs_.push_back({std::move(pending), std::move(job)});
        ++in_flight_;
        cv_.notify_one();
        return true;
    }
    // squid's thread: whether to wake soon, and the finished ones.
    bool Busy() {
        std::lock_guard<std::mutex> lock(mu_);
        return in_flight_ != 0 || !ready_.empty();
    }
    std::vector<std::shared_ptr<Pending>> TakeReady() {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::shared_ptr<Pending>> out;
        out.swap(ready_);
        return out;
    }

private:
    struct Job {
        std::shared_ptr<Pending> pending;
        std::function<Decision()> run;
    };
    void Work() {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            Decision d;
            try {
                d = job.run();
            } catch (...) {
                d = Decision{Action::BreakOff, KXSM_RESULT_FAILED, {}};
            }
            job.run = nullptr;  // what the job held goes here, off squid's thread
            std::lock_guard<std::mutex> lock(mu_);
            job.pending->decision = std::move(d);
            ready_.push_back(std::move(job.pending));
            --in_flight_;
        }
    }

    std::mutex mu_;  // the lists only, never held while a job runs
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    std::vector<std::shared_ptr<Pending>> ready_;
    std::vector<std::thread> workers_;
    size_t in_flight_ = 0;
};

class OptionReader : public libecap::NamedValueVisitor {
public:
    void visit(const libecap::Name& name, const libecap::Area& value) override {
        const std::string n = name.image();
        const std::string v = value.toString();
        uint64_t bytes = 0;
        if (n == "config") {
            options.config = v;
        } else if (n == "module") {
            options.module = v;
        } else if (n == "hold_limit") {
            if (!ParseBytes(v, bytes)) error = "hold_limit takes a number of bytes, not '" + v + "'";
            hold_limit = bytes;
        } else if (n == "threads") {
            if (!ParseBytes(v, bytes) || bytes > 256)
                error = "threads takes a number from 0 to 256, not '" + v + "'";
            threads = static_cast<unsigned>(bytes);
        } else if (n == "max_body") {
            if (!ParseBytes(v, bytes) || bytes == 0)
                error = "max_body takes a number of bytes, not '" + v + "'";
            options.max_body = bytes;
        }
        // squid hands its own options (uri, bypass, ...) on too.
    }
    KxAdapt::ServiceOptions options;
    uint64_t hold_limit = kDefaultHoldLimit;
    unsigned threads = Shared::DefaultThreads();
    std::string error;
};

enum class Mode { Request, Response };

class Xaction;

class Service : public libecap::adapter::Service {
public:
    explicit Service(Mode mode);
    std::string uri() const override {
        return mode_ == Mode::Request ? "ecap://kxsm.local/scan/request"
                                      : "ecap://kxsm.local/scan/response";
    }
    std::string tag() const override { return "1"; }
    void describe(std::ostream& os) const override {
        os << "KxsmHttp scan module, " << (mode_ == Mode::Request ? "requests" : "responses");
    }
    void configure(const libecap::Options& cfg) override { Configure(cfg); }
    void reconfigure(const libecap::Options& cfg) override { Configure(cfg); }
    bool wantsUrl(const char*) const override { return true; }
    // Scans finish on the pool's threads; squid asks here whether to wake
    // soon and then lets the finished transactions go on.
    bool makesAsyncXactions() const override { return true; }
    void suspend(timeval& timeout) override {
        try {
            if (ScanPool::Get().Busy() && (timeout.tv_sec > 0 || timeout.tv_usec > 1000)) {
                timeout.tv_sec = 0;
                timeout.tv_usec = 1000;
            }
        } catch (...) {
        }
    }
    void resume() override {
        try {
            for (auto& p : ScanPool::Get().TakeReady()) {
                if (p->resume) p->resume(std::move(p->decision));
            }
        } catch (...) {
        }
    }
    // squid stops using the service (shutdown, reconfiguration): the module
    // exits once the last transaction on it is gone.
    void retire() override {
        try {
            Shared& s = Settings();
            std::lock_guard<std::mutex> lock(s.mu);
            s.core.reset();
        } catch (...) {
        }
    }
    MadeXactionPointer makeXaction(libecap::host::Xaction* hostx) override;

private:
    static MadeXactionPointer NewXaction(libecap::host::Xaction* hostx, Mode mode);
    // One transaction made ahead, for when memory runs out: squid gets
    // it (it fails closed) instead of an exception.
    MadeXactionPointer spare_;
    void Configure(const libecap::Options& cfg) {
        try {
            OptionReader r;
            cfg.visitEachOption(r);
            Shared& s = Settings();
            std::lock_guard<std::mutex> lock(s.mu);
            if (!r.error.empty()) {
                s.config_error = r.error;
            } else if (r.options.config.empty()) {
                s.config_error = "no config= option on the ecap_service line";
            } else {
                // Read it now, so a broken file shows at start; the
                // engines and the module start with the first transaction.
                KxEngines::EngineConfig check;
                std::string error;
                if (!KxEngines::LoadEngineConfig(r.options.config, check, error)) {
                    s.config_error = error;
                } else {
                    s.config_error.clear();
                }
            }
            if (!s.config_error.empty()) {
                LogError(s.config_error);
                return;
            }
            // Both services share one module: the file named last is the
            // one used. A reconfiguration naming another file starts the
            // module anew once the transactions on the old one are gone.
            if (s.configured && s.options.config != r.options.config) {
                Log(libecap::LogVerbosity(static_cast<unsigned>(libecap::ilNormal) |
                                          static_cast<unsigned>(libecap::flApplication)),
                    "using config=" + r.options.config + " (was " + s.options.config + ")");
                s.core.reset();
            }
            s.options = r.options;
            s.hold_limit = r.hold_limit;
            s.threads = r.threads;
            s.configured = true;
        } catch (...) {
            LogError("configuration failed");
        }
    }
    Mode mode_;
};

// A body the adapter produces for squid: bytes the core let go, or a page.
class Xaction : public libecap::adapter::Xaction {
public:
    Xaction(libecap::host::Xaction* hostx, Mode mode) : hostx_(hostx), mode_(mode) {}
    // A spare made ahead takes its transaction here.
    void Attach(libecap::host::Xaction* hostx) { hostx_ = hostx; }

    const libecap::Area option(const libecap::Name&) const override { return libecap::Area(); }
    void visitEachOption(libecap::NamedValueVisitor&) const override {}

    void start() override { Guard([this] { Start(); }); }
    ~Xaction() override { Forget(); }
    void stop() override {
        Forget();
        hostx_ = nullptr;
        t_.reset();
    }
    // squid resumes the transaction after a scan on the pool finished.
    void resume() override {
        Guard([this] {
            if (!pending_) return;
            Decision d = std::move(pending_->decision);
            pending_.reset();
            if (hostx_ == nullptr || state_ == State::Done) return;
            Answer(d);
        });
    }
    void abDiscard() override {}
    void abMake() override {}
    void abMakeMore() override {}
    void abStopMaking() override {}
    libecap::Area abContent(libecap::size_type offset, libecap::size_type size) override {
        libecap::Area area;
        Guard([&] {
            Fill();
            if (offset >= ab_.size()) return;
            const size_t n = std::min<size_t>(size, ab_.size() - offset);
            area = libecap::Area::FromTempBuffer(ab_.data() + offset, n);
        });
        return area;
    }
    void abContentShift(libecap::size_type size) override {
        Guard([&] { ab_.erase(0, std::min<size_t>(size, ab_.size())); });
    }
    void noteVbContentAvailable() override { Guard([this] { VirginBody(); }); }
    void noteVbContentDone(bool at_end) override { Guard([this, at_end] { VirginEnd(at_end); }); }

private:
    enum class State { Scanning, Sending, Done };

    // Any fault fails closed: not started, the message is blocked; started,
    // the body ends short. The fault is often want of memory, so nothing
    // is put together before the catch, and the message is ended even
    // when its report cannot be.
    template <class F>
    void Guard(F f) {
        try {
            f();
        } catch (const std::exception& e) {
            Abort("fault: ", e.what());
        } catch (...) {
            Abort("fault", "");
        }
    }
    void Abort(const char* why, const char* detail) {
        try {
            LogError(url_ + ": " + why + detail);
        } catch (...) {
        }
        try {
            if (hostx_ == nullptr || state_ == State::Done) return;
            EndShort(false);
        } catch (...) {
        }
    }

    static std::string Text(const libecap::Area& a) { return std::string(a.start, a.size); }

    // The head as the module takes it: first line, fields, empty line.
    class FieldWriter : public libecap::NamedValueVisitor {
    public:
        explicit FieldWriter(std::string& out) : out_(out) {}
        void visit(const libecap::Name& name, const libecap::Area& value) override {
            out_ += name.image();
            out_ += ": ";
            out_.append(value.start, value.size);
            out_ += "\r\n";
        }

    private:
        std::string& out_;
    };
    static std::string Version(const libecap::FirstLine& line) {
        const libecap::Version v = line.version();
        if (!v.known()) return "HTTP/1.1";
        return "HTTP/" + std::to_string(v.majr) + "." + std::to_string(v.minr < 0 ? 0 : v.minr);
    }
    static std::string Head(const libecap::Message& m, bool request, std::string& uri) {
        std::string head;
        if (request) {
            const auto& line = dynamic_cast<const libecap::RequestLine&>(m.firstLine());
            uri = Text(line.uri());
            head = line.method().image() + " " + uri + " " + Version(line) + "\r\n";
        } else {
            const auto& line = dynamic_cast<const libecap::StatusLine&>(m.firstLine());
            std::string reason = Text(line.reasonPhrase());
            head = Version(line) + " " + std::to_string(line.statusCode()) +
                   (reason.empty() ? "" : " " + reason) + "\r\n";
        }
        FieldWriter w(head);
        m.header().visitEach(w);
        head += "\r\n";
        return head;
    }
    // An origin-form URI gets its scheme and authority from Host.
    static std::string FullUrl(const std::string& uri, const libecap::Message& request) {
        if (uri.find("://") != std::string::npos) return uri;
        const std::string host = Text(request.header().value(libecap::Name("Host")));
        return "http://" + host + uri;
    }

    void Start() {
        libecap::Message& virgin = hostx_->virgin();
        const bool request = mode_ == Mode::Request;
        if (request && dynamic_cast<const libecap::RequestLine&>(virgin.firstLine()).method() ==
                           libecap::methodConnect) {
            // A tunnel carries nothing the module could read.
            state_ = State::Done;
            hostx_->useVirgin();
            return;
        }
        std::string uri;
        head_ = Head(virgin, request, uri);
        if (request) {
            url_ = FullUrl(uri, virgin);
        } else {
            std::string cause_uri;
            const libecap::Message& cause = hostx_->cause();
            Head(cause, true, cause_uri);
            url_ = FullUrl(cause_uri, cause);
        }
        core_ = Core();
        if (!core_) {
            // Fail closed: no scan module, no message.
            Answer(Decision{Action::Replace, KXSM_RESULT_FAILED,
                            KxAdapt::HostPage(502, "502 Bad Gateway",
                                              "The scan module is not available, so the " +
                                                  std::string(request ? "request" : "response") +
                                                  " was not passed on.")});
            return;
        }
        t_ = core_->NewTransaction(url_, request ? core_->Limits().max_body : HoldLimit());
        const std::string agent =
            Text((request ? virgin : hostx_->cause()).header().value(libecap::Name("User-Agent")));
        t_->SetUserAgent(agent);
        const libecap::Body* body = virgin.body();
        const bool has_body = body != nullptr;
        Decision d;
        if (request) {
            d = t_->RequestHead(head_, has_body);
        } else {
            std::optional<uint64_t> length;
            if (has_body && body->bodySize().known()) length = body->bodySize().value();
            d = t_->ResponseHead(head_, has_body, length);
        }
        if (d.action != Action::Continue) {
            Answer(d);
            return;
        }
        vb_making_ = true;
        vb_used_ = true;  // from now on the body comes through the core
        hostx_->vbMake();
        if (!request && !t_->Holding()) Send();
    }
    static uint64_t HoldLimit() {
        Shared& s = Settings();
        std::lock_guard<std::mutex> lock(s.mu);
        return s.hold_limit;
    }

    void VirginBody() {
        if (hostx_ == nullptr || state_ == State::Done || !t_) return;
        const libecap::Area a = hostx_->vbContent(0, libecap::nsize);
        Decision d = mode_ == Mode::Request ? t_->RequestBody(a.start, a.size)
                                            : t_->ResponseBody(a.start, a.size);
        hostx_->vbContentShift(a.size);
        if (d.action != Action::Continue) {
            Answer(d);
            return;
        }
        if (mode_ == Mode::Response && state_ == State::Scanning && !t_->Holding()) {
            Send();
        } else if (state_ == State::Sending && t_->Releasable() > 0) {
            hostx_->noteAbContentAvailable();
        }
    }

    void VirginEnd(bool at_end) {
        if (hostx_ == nullptr || state_ == State::Done || !t_) return;
        // squid counts the virgin side done only when told so; without it
        // the transaction is never let go.
        StopVirgin();
        if (hostx_ == nullptr) return;
        if (!at_end) {
            // The message did not come whole: nothing of it is judged.
            Abort(mode_ == Mode::Request ? "the request body ended early"
                                         : "the response body ended early",
                  "");
            return;
        }
        // The scan of the whole body: on the pool, while squid serves on;
        // the transaction is not touched here until it comes back.
        const unsigned threads = Threads();
        if (threads != 0) {
            auto pending = std::make_shared<ScanPool::Pending>();
            std::shared_ptr<KxAdapt::AdaptTransaction> t = t_;
            std::shared_ptr<KxAdapt::Service> core = core_;  // outlives the scan
            const bool request = mode_ == Mode::Request;
            libecap::host::Xaction* hostx = hostx_;
            pending->resume = [this, hostx](Decision d) {
                if (hostx_ != hostx || !pending_) return;
                pending_->decision = std::move(d);
                hostx_->resume();
            };
            pending_ = pending;
            if (ScanPool::Get().Submit(
                    pending,
                    [t, core, request] { return request ? t->EndRequest() : t->EndResponse(); },
                    threads)) {
                hostx_->adaptationDelayed(libecap::Delay("scanning"));
                return;
            }
            pending_.reset();
        }
        Answer(mode_ == Mode::Request ? t_->EndRequest() : t_->EndResponse());
    }
    static unsigned Threads() {
        Shared& s = Settings();
        std::lock_guard<std::mutex> lock(s.mu);
        return s.threads;
    }
    // A scan still on the pool finds nobody to resume.
    void Forget() {
        if (pending_) pending_->resume = nullptr;
        pending_.reset();
    }

    // The virgin message goes on with its body from the core.
    void Send() {
        if (state_ == State::Scanning) {
            state_ = State::Sending;
            libecap::shared_ptr<libecap::Message> copy = hostx_->virgin().clone();
            hostx_->useAdapted(copy);
            if (hostx_ == nullptr) return;
        }
        if (t_->Releasable() > 0 || final_) hostx_->noteAbContentAvailable();
    }

    // Tops the adapted body up from what the core lets go.
    void Fill() {
        if (!t_ || page_ || pending_) return;  // the pool has the transaction
        std::string piece;
        while (ab_.size() < kAbChunk && t_->Releasable() > 0) {
            if (!t_->TakeReleasable(kAbChunk, piece)) {
                throw std::runtime_error("the held body cannot be read");
            }
            ab_ += piece;
        }
    }

    void Answer(const Decision& d) {
        if (hostx_ == nullptr) return;
        switch (d.action) {
            case Action::Continue:
                return;
            case Action::Pass:
                if (state_ == State::Scanning && vb_untouched()) {
                    state_ = State::Done;
                    hostx_->useVirgin();
                    return;
                }
                final_ = true;
                Send();
                if (hostx_ != nullptr && state_ != State::Done) {
                    state_ = State::Done;
                    hostx_->noteAbContentDone(true);
                }
                return;
            case Action::Replace:
                if (state_ == State::Sending) {
                    BreakOff(d.result);
                    return;
                }
                SendPage(d.message);
                return;
            case Action::BreakOff:
                BreakOff(d.result);
                return;
        }
    }
    bool vb_untouched() const { return !vb_making_ && !vb_used_; }

    // The rest of the virgin body is not wanted.
    void StopVirgin() {
        if (!vb_making_) return;
        vb_making_ = false;
        hostx_->vbStopMaking();
    }

    void BreakOff(int32_t result) {
        LogError(url_ + ": broken off (scan result " + std::to_string(result) + ")");
        EndShort(true);
    }
    // The message does not go on: once started its body ends short, else
    // squid blocks it (`block`) or counts the adaptation as failed.
    void EndShort(bool block) {
        const bool sending = state_ == State::Sending;
        state_ = State::Done;
        StopVirgin();
        if (sending) {
            hostx_->noteAbContentDone(false);
        } else if (block) {
            hostx_->blockVirgin();
        } else {
            hostx_->adaptationAborted();
        }
    }

    void SendPage(const std::string& message) {
        KxAdapt::ResponseParts parts;
        if (!KxAdapt::SplitResponse(message, parts)) {
            KxAdapt::SplitResponse(
                KxAdapt::HostPage(502, "502 Bad Gateway", "The scan result could not be read."),
                parts);
        }
        libecap::shared_ptr<libecap::Message> page = libecap::MyHost().newResponse();
        auto& line = dynamic_cast<libecap::StatusLine&>(page->firstLine());
        line.statusCode(static_cast<int>(parts.status));
        line.reasonPhrase(libecap::Area::FromTempString(parts.reason));
        line.version(libecap::Version(1, 1));
        line.protocol(libecap::protocolHttp);
        for (const auto& f : parts.fields) {
            page->header().add(libecap::Name(f.first), libecap::Area::FromTempString(f.second));
        }
        page->header().add(libecap::headerContentLength,
                           libecap::Area::FromTempString(std::to_string(parts.body.size())));
        page->addBody();
        StopVirgin();
        page_ = true;
        ab_ = std::move(parts.body);
        state_ = State::Sending;
        hostx_->useAdapted(page);
        if (hostx_ == nullptr) return;
        state_ = State::Done;
        hostx_->noteAbContentDone(true);
    }

    libecap::host::Xaction* hostx_;
    Mode mode_;
    std::shared_ptr<KxAdapt::Service> core_;
    std::shared_ptr<KxAdapt::AdaptTransaction> t_;  // shared with a scan on the pool
    std::shared_ptr<ScanPool::Pending> pending_;   // the scan on the pool, if any
    std::string head_;
    std::string url_;
    std::string ab_;  // adapted body bytes squid has not taken yet
    State state_ = State::Scanning;
    bool vb_making_ = false;
    bool vb_used_ = false;
    bool final_ = false;
    bool page_ = false;
};

Service::MadeXactionPointer Service::NewXaction(libecap::host::Xaction* hostx, Mode mode) {
    return MadeXactionPointer(new Xaction(hostx, mode));
}

// Nothing may throw into squid: without memory for a transaction, the
// spare one goes, and its first step fails it closed.
Service::MadeXactionPointer Service::makeXaction(libecap::host::Xaction* hostx) {
    MadeXactionPointer x;
    try {
        x = NewXaction(hostx, mode_);
    } catch (...) {
        if (spare_) {
            static_cast<Xaction&>(*spare_).Attach(hostx);
            x.swap(spare_);
        }
        try {
            LogError("no memory for a transaction");
        } catch (...) {
        }
    }
    if (!spare_) {
        try {
            spare_ = NewXaction(nullptr, mode_);
        } catch (...) {
        }
    }
    return x;
}

Service::Service(Mode mode) : mode_(mode) {
    try {
        spare_ = NewXaction(nullptr, mode);
    } catch (...) {
    }
}

const bool kRegistered =
    libecap::RegisterVersionedService(new Service(Mode::Request)) &&
    libecap::RegisterVersionedService(new Service(Mode::Response));

}  // namespace
