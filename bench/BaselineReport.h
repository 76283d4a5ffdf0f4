// Benchmarks paired with their baselines: a console reporter that keeps
// each run's bytes per second, and the ratio table printed after the runs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

class RateRecorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end() && run.run_type == Run::RT_Iteration) {
                rates_[run.benchmark_name()] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Bytes per second of a run, 0 when it did not run.
    double Rate(const std::string& name) const {
        const auto it = rates_.find(name);
        return it == rates_.end() ? 0.0 : it->second;
    }
    const std::map<std::string, double>& Rates() const { return rates_; }

private:
    std::map<std::string, double> rates_;
};

// Prints "ours MB/s  baseline MB/s  ratio" for each pair that ran.
inline void PrintRatios(const RateRecorder& rec,
                        const std::vector<std::pair<std::string, std::string>>& pairs,
                        const std::map<std::string, double>& extra = {}) {
    auto rate = [&](const std::string& name) {
        const auto it = extra.find(name);
        return it != extra.end() ? it->second : rec.Rate(name);
    };
    std::printf("\n%-44s %10s %10s %7s\n", "ours / baseline", "ours MB/s", "base MB/s", "ratio");
    for (const auto& [ours, base] : pairs) {
        const double a = rate(ours), b = rate(base);
        if (a <= 0 || b <= 0) continue;
        std::printf("%-44s %10.1f %10.1f %7.3f\n", (ours + " / " + base).c_str(), a / 1e6, b / 1e6,
                    a / b);
    }
}
