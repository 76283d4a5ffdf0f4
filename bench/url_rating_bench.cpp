// The full URL rating from many scan threads at once, on URLs already in
// the local cache: what the cache's locking costs as threads are added.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "CategoryTestLists.h"
#include "TempFolder.h"
#include "UrlRating.h"

namespace {

constexpr size_t kUrls = 2048;

struct Rated {
    TempFolder dir;
    KxEngines::UrlRating rating;
    std::vector<std::string> urls;

    Rated() {
        KxEngines::UrlRatingConfig config = GamblingLists(dir.path());
        config.cache_entries = 4096;
        {
            std::ofstream list(dir.path() / "cats/gambling/domains");
            for (int i = 0; i < 500; ++i) list << "casino" << i << ".test\n";
        }
        std::string error;
        if (!rating.Load(config, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
        // Half listed, half not; every one cached before the runs.
        for (size_t i = 0; i < kUrls; ++i) {
            urls.push_back("http://" + std::string(i % 2 ? "www.casino" : "site") +
                           std::to_string(i % 1000) + ".test/page/" + std::to_string(i));
            rating.Rate(urls.back());
        }
    }
};

Rated& Shared() {
    static Rated rated;
    return rated;
}

void BM_RateCached(benchmark::State& state) {
    Rated& r = Shared();
    // Each thread walks the set from its own place.
    size_t i = static_cast<size_t>(state.thread_index()) * (kUrls / 8);
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.rating.Rate(r.urls[i % kUrls]));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RateCached)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
