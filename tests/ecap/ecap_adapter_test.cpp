// The adapter as squid loads it, over a host that collects its services
// and gives a transaction a request: what it does when memory runs out.
#include <gtest/gtest.h>

#include <libecap/common/autoconf.h>
#include <libecap/adapter/service.h>
#include <libecap/adapter/xaction.h>
#include <libecap/common/body.h>
#include <libecap/common/delay.h>
#include <libecap/common/header.h>
#include <libecap/common/message.h>
#include <libecap/common/names.h>
#include <libecap/common/named_values.h>
#include <libecap/common/version.h>
#include <libecap/common/registry.h>
#include <libecap/host/host.h>
#include <libecap/host/xaction.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "KxPlatform.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KXSM_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KXSM_TEST_ASAN 1
#endif

namespace {
// While set, every allocation through operator new fails.
std::atomic<bool> g_no_memory{false};
}  // namespace

#ifndef KXSM_TEST_ASAN
// The sanitizer brings its own operator new; elsewhere this one lets a
// test take the memory away.
void* operator new(std::size_t n) {
    if (g_no_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

class CollectingHost : public libecap::host::Host {
public:
    std::string uri() const override { return "ecap://kxsm.test/host"; }
    void describe(std::ostream& os) const override { os << "test host"; }
    void noteVersionedService(const char*,
                              const libecap::weak_ptr<libecap::adapter::Service>& s) override {
        services.push_back(s.lock());
    }
    std::ostream* openDebug(libecap::LogVerbosity) override { return &log; }
    void closeDebug(std::ostream*) override {}
    libecap::shared_ptr<libecap::Message> newRequest() const override { return {}; }
    libecap::shared_ptr<libecap::Message> newResponse() const override { return {}; }

    std::vector<libecap::shared_ptr<libecap::adapter::Service>> services;
    std::ostringstream log;
};

// A GET request whose URI does not fit in a string's own buffer.
class Request : public libecap::Message {
public:
    class Line : public libecap::RequestLine {
    public:
        libecap::Version version() const override { return libecap::Version(1, 1); }
        void version(const libecap::Version&) override {}
        libecap::Name protocol() const override { return libecap::protocolHttp; }
        void protocol(const libecap::Name&) override {}
        void uri(const libecap::Area&) override {}
        libecap::Area uri() const override {
            static const char kUri[] = "http://files.example/a/long/enough/path";
            return libecap::Area(kUri, sizeof kUri - 1);
        }
        void method(const libecap::Name&) override {}
        libecap::Name method() const override { return libecap::methodGet; }
    };
    class Fields : public libecap::Header {
    public:
        bool hasAny(const libecap::Name&) const override { return false; }
        Value value(const libecap::Name&) const override { return Value(); }
        void add(const libecap::Name&, const Value&) override {}
        void removeAny(const libecap::Name&) override {}
        void visitEach(libecap::NamedValueVisitor&) const override {}
        libecap::Area image() const override { return libecap::Area(); }
        void parse(const libecap::Area&) override {}
    };
    libecap::shared_ptr<libecap::Message> clone() const override { return {}; }
    libecap::FirstLine& firstLine() override { return line_; }
    const libecap::FirstLine& firstLine() const override { return line_; }
    libecap::Header& header() override { return fields_; }
    const libecap::Header& header() const override { return fields_; }
    void addBody() override {}
    libecap::Body* body() override { return nullptr; }
    const libecap::Body* body() const override { return nullptr; }

private:
    Line line_;
    Fields fields_;
};

// squid's side of one transaction: the request, and how it was ended.
class HostXaction : public libecap::host::Xaction {
public:
    const libecap::Area option(const libecap::Name&) const override { return libecap::Area(); }
    void visitEachOption(libecap::NamedValueVisitor&) const override {}
    libecap::Message& virgin() override { return request_; }
    const libecap::Message& cause() override { return request_; }
    libecap::Message& adapted() override { return request_; }
    void useVirgin() override { ++passed; }
    void useAdapted(const libecap::shared_ptr<libecap::Message>&) override { ++passed; }
    void blockVirgin() override { ++refused; }
    void adaptationDelayed(const libecap::Delay&) override {}
    void adaptationAborted() override { ++refused; }
    void resume() override {}
    void vbDiscard() override {}
    void vbMake() override {}
    void vbStopMaking() override {}
    void vbMakeMore() override {}
    libecap::Area vbContent(libecap::size_type, libecap::size_type) override { return {}; }
    void vbContentShift(libecap::size_type) override {}
    void noteAbContentDone(bool) override {}
    void noteAbContentAvailable() override {}

    int passed = 0;
    int refused = 0;

private:
    Request request_;
};

// Loaded once: the adapter registers its services when loaded.
CollectingHost& Adapter() {
    static CollectingHost* host = [] {
        auto* h = new CollectingHost();  // libecap keeps it to the end
        libecap::RegisterHost(libecap::shared_ptr<libecap::host::Host>(h));
        EXPECT_NE(KxPlatform::LoadLibrary(KXSM_ECAP_ADAPTER), nullptr);
        return h;
    }();
    return *host;
}

// Whether `f`, run without memory, throws.
template <class F>
bool ThrowsWithoutMemory(F f) {
    g_no_memory = true;
    bool threw = false;
    try {
        f();
    } catch (...) {
        threw = true;
    }
    g_no_memory = false;
    return threw;
}

class EcapAdapter : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef KXSM_TEST_ASAN
        GTEST_SKIP() << "operator new belongs to the sanitizer";
#endif
        ASSERT_EQ(Adapter().services.size(), 2u);  // a request and a response service
    }
};

TEST_F(EcapAdapter, WithoutMemoryATransactionIsStillMadeAndNothingIsThrown) {
    CollectingHost& host = Adapter();
    for (auto& service : host.services) {
        SCOPED_TRACE(service->uri());
        for (int round = 0; round < 2; ++round) {
            libecap::adapter::Service::MadeXactionPointer x;
            EXPECT_FALSE(ThrowsWithoutMemory([&] { x = service->makeXaction(nullptr); }));
            // The first time the spare goes; with memory back, a new spare
            // is made for the next time.
            EXPECT_NE(x, nullptr) << round;
            x.reset();
            EXPECT_NE(service->makeXaction(nullptr), nullptr);
        }
    }
}

// A transaction that meets no memory at its start is refused (squid then
// fails it closed), and neither the fault nor its report throws into squid.
TEST_F(EcapAdapter, WithoutMemoryATransactionIsRefusedAndNothingIsThrown) {
    CollectingHost& host = Adapter();
    auto& request_service = host.services[0]->uri().find("request") != std::string::npos
                                ? host.services[0]
                                : host.services[1];
    HostXaction hostx;
    libecap::adapter::Service::MadeXactionPointer x = request_service->makeXaction(&hostx);
    ASSERT_NE(x, nullptr);
    EXPECT_FALSE(ThrowsWithoutMemory([&] { x->start(); }));
    EXPECT_EQ(hostx.refused, 1);
    EXPECT_EQ(hostx.passed, 0);
    x->stop();
}

}  // namespace
