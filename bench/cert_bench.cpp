// The local CA's leaf certificates: making one, and the cached one that
// each intercepted connection takes, from several threads at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "CertAuthority.h"
#include "TempFolder.h"

namespace {

// One CA for the whole run, in a folder removed at exit.
const KxProxy::CertAuthority& Ca() {
    static TempFolder folder;
    static std::unique_ptr<KxProxy::CertAuthority> ca = [] {
        std::string error;
        const std::string dir = (folder.path() / "ca").string();
        if (!KxProxy::MakeCertAuthority(dir, error)) std::abort();
        auto loaded = KxProxy::CertAuthority::Load(dir, 1000, error);
        if (!loaded) std::abort();
        return loaded;
    }();
    return *ca;
}

struct Connection {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL* ssl = SSL_new(ctx);
    ~Connection() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
};

// A new host each time: the cache (bounded at 1000) keeps evicting, so
// every call signs.
void BM_MakeLeaf(benchmark::State& state) {
    const KxProxy::CertAuthority& ca = Ca();
    Connection c;
    std::string error;
    static std::atomic<unsigned> next{0};
    for (auto _ : state) {
        const std::string host = "h" + std::to_string(next++) + ".bench.test";
        if (!ca.UseLeafFor(c.ssl, host, error)) state.SkipWithError(error.c_str());
    }
}
BENCHMARK(BM_MakeLeaf);

// The common case: a host seen before, from many connection threads.
void BM_CachedLeaf(benchmark::State& state) {
    const KxProxy::CertAuthority& ca = Ca();
    Connection c;
    std::string error;
    // A few hosts per thread, so threads meet on shards as real traffic does.
    const std::string hosts[] = {"www.example.com", "cdn.example.net", "api.example.org",
                                 "t" + std::to_string(state.thread_index()) + ".example.com"};
    for (const std::string& host : hosts) ca.UseLeafFor(c.ssl, host, error);
    size_t i = 0;
    for (auto _ : state) {
        if (!ca.UseLeafFor(c.ssl, hosts[i++ & 3], error)) state.SkipWithError(error.c_str());
    }
}
BENCHMARK(BM_CachedLeaf)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
