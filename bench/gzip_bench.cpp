// gzip decode and encode of a body file through the module's coder beside
// raw zlib gz* calls on the same data (64 KiB reads and writes, zlib's
// default buffer), file to file in the same folder.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BaselineReport.h"
#include "Compression.h"
#include "GzipData.h"
#include "KxPlatform.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kBodySize = 32u << 20;

// Text-like data: compresses about 4:1, like HTML and scripts.
std::string BodyData() {
    static const char* kWords[] = {"<div class=\"item\">", "</div>\n", "function(x) { return x; }",
                                   " var ", "http://www.example.com/", "0123456789", " the ", "scan"};
    std::mt19937 rng(11);
    std::string s;
    s.reserve(kBodySize);
    while (s.size() < kBodySize) {
        s += kWords[rng() % 8];
        if (rng() % 4 == 0) s.push_back(static_cast<char>('a' + rng() % 26));
    }
    s.resize(kBodySize);
    return s;
}

struct Files {
    Files() {
        folder = fs::temp_directory_path() / ("kxsm-gzip-bench-" + std::to_string(KxPlatform::CurrentProcessId()));
        fs::create_directories(folder);
        plain = (folder / "plain.bin").string();
        gz = (folder / "body.gz").string();
        const std::string body = BodyData();
        std::ofstream(plain, std::ios::binary) << body;
        std::ofstream(gz, std::ios::binary) << GzipBytes(body);
        out = (folder / "raw.out").string();
        dir = folder.string() + static_cast<char>(fs::path::preferred_separator);
    }
    ~Files() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    fs::path folder;
    std::string plain, gz, out, dir;
};

Files& TheFiles() {
    static Files files;
    return files;
}

void BM_GzipDecode(benchmark::State& state) {
    Files& f = TheFiles();
    for (auto _ : state) {
        CCompression coder(f.dir);
        coder.SetFile(f.gz);
        std::string path;
        if (coder.GetUncompressedFile(kCompressGzip, path, ~uint64_t{0}) != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        std::remove(path.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_GzipDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawZlibDecode(benchmark::State& state) {
    Files& f = TheFiles();
    std::vector<char> buffer(64 * 1024);
    for (auto _ : state) {
        gzFile in = gzopen(f.gz.c_str(), "rb");
        FILE* out = std::fopen(f.out.c_str(), "wb");
        int n;
        while ((n = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
            std::fwrite(buffer.data(), 1, static_cast<size_t>(n), out);
        }
        gzclose(in);
        std::fclose(out);
        std::remove(f.out.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_RawZlibDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GzipEncode(benchmark::State& state) {
    Files& f = TheFiles();
    for (auto _ : state) {
        CCompression coder(f.dir);
        coder.SetFile(f.plain);
        std::string path;
        if (coder.GetCompressedFile(kCompressGzip, path) != 0) {
            state.SkipWithError("encode failed");
            break;
        }
        std::remove(path.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_GzipEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawZlibEncode(benchmark::State& state) {
    Files& f = TheFiles();
    std::vector<char> buffer(64 * 1024);
    for (auto _ : state) {
        FILE* in = std::fopen(f.plain.c_str(), "rb");
        gzFile out = gzopen(f.out.c_str(), "wb");
        size_t n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
            gzwrite(out, buffer.data(), static_cast<unsigned>(n));
        }
        gzclose(out);
        std::fclose(in);
        std::remove(f.out.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_RawZlibEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RateRecorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    PrintRatios(recorder, {{"BM_GzipDecode/real_time", "BM_RawZlibDecode/real_time"},
                           {"BM_GzipEncode/real_time", "BM_RawZlibEncode/real_time"}});
    benchmark::Shutdown();
    return 0;
}
