// What the tests over the real engines share: the anti-virus test file,
// incompressible bodies, and the example engine configuration set up for a
// test folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

// The standard anti-virus test file, put together here so that no file of
// the tree holds it whole.
inline std::string TestVirus() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR") +
           "-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

// `n` bytes that neither compress nor look like any file type.
inline std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

#ifdef KXSM_SOURCE_DIR
// examples/kxproxy.toml with its lists from the tree, its log, spool and
// temporary folders under `work`, and the download scan on with the test
// signatures beside `module` (no result cache). Written to `work`/kx.toml;
// its path.
inline std::string WriteExampleEngineConfig(const std::string& work, const std::string& module) {
    const std::string examples = std::string(KXSM_SOURCE_DIR) + "/examples";
    std::ifstream in(examples + "/kxproxy.toml");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(text.empty());
    auto replace = [&text](const std::string& from, const std::string& to) {
        size_t n = 0;
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size(), ++n)
            text.replace(at, from.size(), to);
        EXPECT_GT(n, 0u) << "the example no longer has " << from;
    };
    replace("\"lists/", "\"" + examples + "/lists/");
    replace("log = \"\"", "log = \"" + work + "/log\"");
    replace("spool = \"\"", "spool = \"" + work + "/spool\"");
    replace("# temp = \"\"", "temp = \"" + work + "/tmp\"");
    replace("[file_scan]\nenabled = false", "[file_scan]\nenabled = true");
    replace("disable_cache = false",
            "disable_cache = true\nsignatures = \"" +
                std::filesystem::path(module).parent_path().string() + "/signatures\"");
    std::filesystem::create_directories(work + "/tmp");
    const std::string path = work + "/kx.toml";
    std::ofstream(path) << text;
    return path;
}
#endif
