// SHA-1 throughput beside OpenSSL's, on its default path and on its
// integer-only path. OpenSSL reads its capability mask once per process,
// so the integer-only run is this program started again with
// OPENSSL_ia32cap set (KXSM_SHA1_IA32CAP overrides the mask).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BaselineReport.h"
#include "HmacSha1.h"
#include "sha1.h"

namespace {

// Hides SSSE3 (first word, bit 41) and the SHA extensions (second word,
// bit 29): the x86-64 SHA-1 code then takes its integer-only path.
constexpr const char* kIntegerOnlyMask = "~0x20000000000:~0x20000000";
constexpr const char* kChildFlag = "--kxsm-child";

const std::vector<uint8_t>& Data(size_t size) {
    static std::vector<uint8_t> data;
    if (data.size() != size) {
        data.resize(size);
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    return data;
}

void BM_Sha1(benchmark::State& state) {
    const auto& data = Data(static_cast<size_t>(state.range(0)));
    uint8_t digest[SHA1HashSize];
    for (auto _ : state) {
        SHA1Context c;
        SHA1Reset(&c);
        SHA1Input(&c, data.data(), static_cast<unsigned>(data.size()));
        SHA1Result(&c, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha1)->Arg(1 << 20)->Arg(4096);

void BM_OpenSslSha1(benchmark::State& state) {
    const auto& data = Data(static_cast<size_t>(state.range(0)));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSslSha1)->Arg(1 << 20)->Arg(4096);

void BM_HmacSha1(benchmark::State& state) {
    const auto& data = Data(static_cast<size_t>(state.range(0)));
    const uint8_t key[36] = {1, 2, 3};
    uint8_t digest[SHA1HashSize];
    for (auto _ : state) {
        HmacSha1(key, sizeof key, data.data(), data.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HmacSha1)->Arg(4);

// Runs OpenSSL's benchmarks in a child with the mask; its rates come back
// as "name rate" lines.
std::map<std::string, double> IntegerOnlyRates(const char* self, const char* mask) {
    std::map<std::string, double> rates;
    const std::string command = std::string("OPENSSL_ia32cap='") + mask + "' '" + self + "' " +
                                kChildFlag + " --benchmark_color=false --benchmark_filter=BM_OpenSslSha1 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return rates;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        char name[256];
        double rate = 0;
        if (std::sscanf(line, "KXSM_RATE %255s %lf", name, &rate) == 2) {
            rates[std::string(name) + "/integer-only"] = rate;
        }
    }
    pclose(pipe);
    return rates;
}

}  // namespace

int main(int argc, char** argv) {
    bool child = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], kChildFlag) == 0) {
            child = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RateRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    if (child) {
        std::printf("\n");
        for (const auto& [name, rate] : recorder.Rates()) std::printf("KXSM_RATE %s %.0f\n", name.c_str(), rate);
        return 0;
    }
    const char* mask = std::getenv("KXSM_SHA1_IA32CAP");
    if (mask == nullptr) mask = kIntegerOnlyMask;
    std::printf("\nOpenSSL integer-only path: OPENSSL_ia32cap=%s\n", mask);
    const auto integer = IntegerOnlyRates(argv[0], mask);
    PrintRatios(recorder,
                {{"BM_Sha1/1048576", "BM_OpenSslSha1/1048576/integer-only"},
                 {"BM_Sha1/1048576", "BM_OpenSslSha1/1048576"},
                 {"BM_Sha1/4096", "BM_OpenSslSha1/4096/integer-only"},
                 {"BM_Sha1/4096", "BM_OpenSslSha1/4096"}},
                integer);
    benchmark::Shutdown();
    return 0;
}
