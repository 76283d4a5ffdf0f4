// How the module scales with threads: whole transactions (create, request
// headers, response headers, a 10 KB body, free) and blocked requests (the
// URL filter's alert page and log lines) on independent contexts
// through the engine host of the proxy, with the engines of
// examples/kxproxy.toml. Each tracing case runs beside the host's own work
// on the same blocks (built and freed, no module call) as the ceiling of
// the machine, and the table at the end divides the rates:
//   speed-up  = items/s at N threads / items/s at 1 thread
//   of ceiling = speed-up / the ceiling's speed-up at N threads
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ContentBlock.h"
#include "EngineConfig.h"
#include "EngineHost.h"
#include "HostServices.h"
#include "ModuleLoader.h"
#include "TempFolder.h"

namespace {

enum Tracing { kNoLibrary, kDisabled, kDefaultLevel, kAllLevels, kCases };
const char* const kCaseNames[kCases] = {"no_trace_library", "trace_disabled", "trace_default_level",
                                        "trace_all_levels"};

const std::string kUrl = "http://bench.test/index.html";
const std::string kRequest =
    "GET /index.html HTTP/1.1\r\nHost: bench.test\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n";
const std::string kResponseHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 10240\r\n\r\n";
const std::string kResponse = kResponseHead + std::string(10240, 'x');

// The module and trace library built beside this program, or the copies
// named by KXSM_BENCH_MODULE and KXSM_BENCH_TRACELIB (to compare builds).
std::string FromEnv(const char* name, const char* built) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != 0 ? value : built;
}

// One engine host for every module copy (the host table binds one host).
struct Shared {
    TempFolder folder;
    std::unique_ptr<KxEngines::EngineHost> host;
    const KxsmHostTable* table = nullptr;
    uint32_t features = 0;
    std::string error;
    TempFolder logs[kCases];
    std::unique_ptr<KxHost::LoadedModule> modules[kCases];
    bool ready[kCases] = {};

    Shared() {
        KxEngines::EngineConfig config;
        if (!KxEngines::LoadEngineConfig(KXSM_PROXY_CONFIG, config, error)) return;
        config.log_folder = folder.str() + "log";
        config.spool_folder = folder.str() + "spool";
        host = KxEngines::EngineHost::Create(config, error);
        if (!host) return;
        features = host->ContextFeatures();
        table = KxHost::BindHostServices(host.get());
        for (int c = 0; c < kCases; ++c) Load(static_cast<Tracing>(c));
    }
    ~Shared() {
        for (int c = 0; c < kCases; ++c) {
            if (ready[c]) modules[c]->Exit();
            modules[c].reset();
        }
        KxHost::BindHostServices(nullptr);
    }

    void Load(Tracing tracing) {
        KxHost::ModuleOptions options;
        options.module_path = FromEnv("KXSM_BENCH_MODULE", KXSM_MODULE_PATH);
        if (tracing != kNoLibrary) {
            options.trace_library_path = FromEnv("KXSM_BENCH_TRACELIB", KXSM_TRACELIB_PATH);
            // 256 is what a settings file without "Level" gives.
            std::string ini = KxHost::TraceIniText(logs[tracing].str(), tracing == kAllLevels ? 273 : 256);
            if (tracing == kDisabled) {
                for (size_t pos; (pos = ini.find("Enable=1")) != std::string::npos;) ini.replace(pos, 8, "Enable=0");
            }
            options.ini_text = ini;
        }
        modules[tracing] = std::make_unique<KxHost::LoadedModule>(
            options,
            std::vector<std::string>{(std::filesystem::path(KXSM_MODULE_PATH).parent_path() / "AlertPages").string()});
        ready[tracing] = modules[tracing]->ok() && modules[tracing]->Init(table) == 0;
    }
};

Shared& Rig() {
    static Shared shared;
    return shared;
}

// One scan of a freshly built block; frees whatever block the module hands
// back. KXSM_RESULT_FAILED when the block cannot be built.
int32_t ScanResult(KxHost::LoadedModule& module, KxHost::HostServices& host, uint64_t handle,
                   uint32_t direction, const std::string& message, const std::string& url, uint32_t flags) {
    KxsmContentBlock* block = KxHost::BuildContentBlock(host, direction, message, url, flags);
    if (block == nullptr) return KXSM_RESULT_FAILED;
    KxsmDescriptor d = KxHost::MakeDescriptor(block);
    const int32_t result = module.Scan(handle, &d);
    if (d.block != nullptr) KxHost::FreeContentBlock(host, d.block);
    return result;
}

bool ScanOnce(KxHost::LoadedModule& module, KxHost::HostServices& host, uint64_t handle, uint32_t direction,
              const std::string& message, uint32_t flags) {
    return ScanResult(module, host, handle, direction, message, kUrl, flags) == KXSM_RESULT_PASS;
}

void Transaction(benchmark::State& state, Tracing tracing) {
    Shared& rig = Rig();
    if (!rig.ready[tracing]) {
        state.SkipWithError(rig.error.empty() ? "module did not start" : rig.error.c_str());
        return;
    }
    KxHost::LoadedModule& module = *rig.modules[tracing];
    KxsmContextConfig config{KXSM_PROTOCOL_ID, rig.features, 0};
    for (auto _ : state) {
        const uint64_t h = module.CreateContext(&config);
        const bool pass = h != 0 &&
                          ScanOnce(module, *rig.host, h, KXSM_DIRECTION_REQUEST, kRequest,
                                   KXSM_CB_1ST_SCAN | KXSM_CB_BODY_NOT_EXIST) &&
                          ScanOnce(module, *rig.host, h, KXSM_DIRECTION_RESPONSE, kResponseHead, KXSM_CB_1ST_SCAN) &&
                          ScanOnce(module, *rig.host, h, KXSM_DIRECTION_RESPONSE, kResponse, KXSM_CB_2ND_SCAN);
        if (h != 0) module.FreeContext(h);
        if (!pass) {
            state.SkipWithError("a transaction did not pass");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// A request the URL filter blocks: the rating, the two log lines and the
// alert page the module composes, as kxproxy runs it (trace library there,
// tracing off).
void Blocked(benchmark::State& state) {
    Shared& rig = Rig();
    if (!rig.ready[kDisabled]) {
        state.SkipWithError(rig.error.empty() ? "module did not start" : rig.error.c_str());
        return;
    }
    static const std::string kBlockedUrl = "http://casino.example/";
    static const std::string kBlockedRequest =
        "GET / HTTP/1.1\r\nHost: casino.example\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n";
    KxHost::LoadedModule& module = *rig.modules[kDisabled];
    KxsmContextConfig config{KXSM_PROTOCOL_ID, rig.features, 0};
    for (auto _ : state) {
        const uint64_t h = module.CreateContext(&config);
        const int32_t result =
            h == 0 ? KXSM_RESULT_FAILED
                   : ScanResult(module, *rig.host, h, KXSM_DIRECTION_REQUEST, kBlockedRequest, kBlockedUrl,
                                KXSM_CB_1ST_SCAN | KXSM_CB_BODY_NOT_EXIST);
        if (h != 0) module.FreeContext(h);
        if (result != KXSM_RESULT_BLOCKED) {
            state.SkipWithError("the request was not blocked");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// The same blocks built and freed by the host alone.
void HostWork(benchmark::State& state) {
    Shared& rig = Rig();
    if (!rig.host) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    const std::string* messages[] = {&kRequest, &kResponseHead, &kResponse};
    const uint32_t directions[] = {KXSM_DIRECTION_REQUEST, KXSM_DIRECTION_RESPONSE, KXSM_DIRECTION_RESPONSE};
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            KxsmContentBlock* block = KxHost::BuildContentBlock(*rig.host, directions[i], *messages[i], kUrl, 0);
            benchmark::DoNotOptimize(block);
            if (block != nullptr) KxHost::FreeContentBlock(*rig.host, block);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Keeps items/s per benchmark and thread count (the median over repetitions).
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            auto it = run.counters.find("items_per_second");
            if (it == run.counters.end()) continue;
            rates_[run.run_name.function_name][static_cast<int>(run.threads)].push_back(it->second.value);
        }
    }

    void PrintTable() const {
        const auto ceiling = rates_.find("HostWork");
        std::printf("\n%-36s %7s %14s %9s %11s\n", "benchmark", "threads", "items/s", "speed-up", "of ceiling");
        for (const auto& [name, by_threads] : rates_) {
            const double one = Median(by_threads, 1);
            for (const auto& [threads, values] : by_threads) {
                const double rate = Median(by_threads, threads);
                const double speedup = one > 0 ? rate / one : 0;
                double of_ceiling = 0;
                if (ceiling != rates_.end() && name != "HostWork") {
                    const double c1 = Median(ceiling->second, 1);
                    const double cn = Median(ceiling->second, threads);
                    if (c1 > 0 && cn > 0) of_ceiling = speedup / (cn / c1);
                }
                std::printf("%-36s %7d %14.0f %8.2fx", name.c_str(), threads, rate, speedup);
                if (of_ceiling > 0) std::printf(" %10.2f", of_ceiling);
                std::printf("\n");
            }
        }
    }

private:
    static double Median(const std::map<int, std::vector<double>>& by_threads, int threads) {
        auto it = by_threads.find(threads);
        if (it == by_threads.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }

    std::map<std::string, std::map<int, std::vector<double>>> rates_;
};

void Register() {
    auto threads = [](benchmark::internal::Benchmark* b) {
        b->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
    };
    threads(benchmark::RegisterBenchmark("HostWork", HostWork));
    threads(benchmark::RegisterBenchmark("Blocked/trace_disabled", Blocked));
    for (int c = 0; c < kCases; ++c) {
        const auto tracing = static_cast<Tracing>(c);
        threads(benchmark::RegisterBenchmark((std::string("Transaction/") + kCaseNames[c]).c_str(),
                                             [tracing](benchmark::State& s) { Transaction(s, tracing); }));
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Register();
    Rig();  // loads every module copy before the clock starts
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintTable();
    benchmark::Shutdown();
    return 0;
}
