// A fresh folder under the system temporary folder, removed with everything
// in it when the object goes away.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "KxPlatform.h"

// `path` with each '/' written as the platform's separator.
inline std::string NativePath(std::string path) {
    for (char& c : path) {
        if (c == '/') c = KxPlatform::kPathSeparator;
    }
    return path;
}

class TempFolder {
public:
    TempFolder() {
        static std::atomic<unsigned> counter{0};
        const auto base = std::filesystem::temp_directory_path();
        for (;;) {
            std::ostringstream name;
            name << "kxsm-test-" << KxPlatform::CurrentProcessId() << "-" << counter++;
            path_ = base / name.str();
            if (std::filesystem::create_directory(path_)) break;
        }
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // The folder with a trailing separator.
    std::string str() const {
        return path_.string() + static_cast<char>(std::filesystem::path::preferred_separator);
    }
    const std::filesystem::path& path() const { return path_; }

    std::string Read(const std::string& name) const {
        std::ifstream in(path_ / name, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ / name, std::ios::binary) << text;
    }

private:
    std::filesystem::path path_;
};
