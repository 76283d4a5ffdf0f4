// The adapter as squid loads it, over a host that only collects its
// services: what it hands back when memory runs out.
#include <gtest/gtest.h>

#include <libecap/common/autoconf.h>
#include <libecap/adapter/service.h>
#include <libecap/adapter/xaction.h>
#include <libecap/common/message.h>
#include <libecap/common/registry.h>
#include <libecap/host/host.h>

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

TEST(EcapAdapter, WithoutMemoryATransactionIsStillMadeAndNothingIsThrown) {
#ifdef KXSM_TEST_ASAN
    GTEST_SKIP() << "operator new belongs to the sanitizer";
#endif
    CollectingHost& host = Adapter();
    ASSERT_EQ(host.services.size(), 2u);
    for (auto& service : host.services) {
        SCOPED_TRACE(service->uri());
        for (int round = 0; round < 2; ++round) {
            libecap::adapter::Service::MadeXactionPointer x;
            g_no_memory = true;
            bool threw = false;
            try {
                x = service->makeXaction(nullptr);
            } catch (...) {
                threw = true;
            }
            g_no_memory = false;
            EXPECT_FALSE(threw);
            // The first time the spare goes; with memory back, a new spare
            // is made for the next time.
            EXPECT_NE(x, nullptr) << round;
            x.reset();
            EXPECT_NE(service->makeXaction(nullptr), nullptr);
        }
    }
}

}  // namespace
