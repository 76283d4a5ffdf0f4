// Costs of the module's frame through the real exports: a pooled context
// cycle, a scan that passes, and the trace front end when tracing is off,
// filtered out, or written.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ContentBlock.h"
#include "ModuleLoader.h"
#include "TempFolder.h"
#include "TestHost.h"

namespace {

enum class Tracing { kNoLibrary, kDisabled, kFiltered, kWritten };

struct Rig {
    explicit Rig(Tracing tracing) {
        host.ServeConfiguration(KxHost::HostConfiguration{});
        host.SetRecording(false);
        table = KxHost::BindHostServices(&host);
        KxHost::ModuleOptions options;
        options.module_path = KXSM_MODULE_PATH;
        if (tracing != Tracing::kNoLibrary) {
            options.trace_library_path = KXSM_TRACELIB_PATH;
            // Level 16 lets the entry and return traces (level 1) be filtered.
            const unsigned level = tracing == Tracing::kWritten ? 273 : 16;
            std::string ini = KxHost::TraceIniText(logs.str(), level);
            if (tracing == Tracing::kDisabled) {
                for (size_t pos; (pos = ini.find("Enable=1")) != std::string::npos;)
                    ini.replace(pos, 8, "Enable=0");
            }
            options.ini_text = ini;
        }
        // The default configuration names the alert pages built beside the module.
        module = std::make_unique<KxHost::LoadedModule>(
            options, std::vector<std::string>{
                         (std::filesystem::path(KXSM_MODULE_PATH).parent_path() / "AlertPages")
                             .string()});
        ok = module->ok() && module->Init(table) == 0;
    }
    ~Rig() {
        if (ok) module->Exit();
        module.reset();
        KxHost::BindHostServices(nullptr);
    }

    TempFolder logs;
    KxHost::TestHost host;
    const KxsmHostTable* table = nullptr;
    std::unique_ptr<KxHost::LoadedModule> module;
    bool ok = false;
};

void ContextCycle(benchmark::State& state, Tracing tracing) {
    Rig rig(tracing);
    if (!rig.ok) {
        state.SkipWithError("module did not load");
        return;
    }
    KxsmContextConfig config{KXSM_PROTOCOL_ID, KXSM_FEATURE_HOST_FILTER, 0};
    for (auto _ : state) {
        const uint64_t h = rig.module->CreateContext(&config);
        benchmark::DoNotOptimize(h);
        rig.module->FreeContext(h);
    }
}

void ScanPass(benchmark::State& state, Tracing tracing) {
    Rig rig(tracing);
    if (!rig.ok) {
        state.SkipWithError("module did not load");
        return;
    }
    KxsmContextConfig config{KXSM_PROTOCOL_ID, KXSM_FEATURE_HOST_FILTER, 0};
    const uint64_t h = rig.module->CreateContext(&config);
    KxsmContentBlock* block = KxHost::BuildContentBlock(
        rig.host, KXSM_DIRECTION_REQUEST, "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n",
        "http://a.test/", KXSM_CB_1ST_SCAN);
    for (auto _ : state) {
        KxsmDescriptor d = KxHost::MakeDescriptor(block);
        benchmark::DoNotOptimize(rig.module->Scan(h, &d));
    }
    KxHost::FreeContentBlock(rig.host, block);
    rig.module->FreeContext(h);
}

}  // namespace

BENCHMARK_CAPTURE(ContextCycle, no_trace_library, Tracing::kNoLibrary);
BENCHMARK_CAPTURE(ContextCycle, trace_disabled, Tracing::kDisabled);
BENCHMARK_CAPTURE(ContextCycle, trace_filtered, Tracing::kFiltered);
BENCHMARK_CAPTURE(ContextCycle, trace_written, Tracing::kWritten);
BENCHMARK_CAPTURE(ScanPass, no_trace_library, Tracing::kNoLibrary);
BENCHMARK_CAPTURE(ScanPass, trace_disabled, Tracing::kDisabled);
BENCHMARK_CAPTURE(ScanPass, trace_written, Tracing::kWritten);

BENCHMARK_MAIN();
