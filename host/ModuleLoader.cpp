#include "ModuleLoader.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "ContentBlock.h"
#include "KxPlatform.h"

namespace KxHost {
namespace fs = std::filesystem;

namespace {

constexpr int kFolderAttempts = 64;

std::string WithSeparator(std::string folder) {
    KxPlatform::AppendSeparator(folder);
    return folder;
}

// An address inside the program that links this code.
const char kAnchor = 0;

fs::path MakeFolderUnderTemp(const std::string& prefix, std::string& error) {
    static std::atomic<uint64_t> counter{0};
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) {
        error = "no temporary folder: " + ec.message();
        return {};
    }
    std::random_device random;
    for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
        std::ostringstream name;
        name << prefix << '-' << KxPlatform::CurrentProcessId() << '-' << counter.fetch_add(1) << '-'
             << std::hex << random();
        fs::path dir = base / name.str();
        // This user's only from the start: the module is loaded from it and
        // the trace log written in it.
        bool existed = false;
        int code = 0;
        if (!KxPlatform::MakeFolder(dir.string().c_str(), &existed, &code, true)) {
            error = "cannot create folder " + dir.string() + ": " +
                    std::system_category().message(code);
            return {};
        }
        if (!existed) return dir;
        // The name was taken: try another one.
    }
    error = "no free folder name under " + base.string();
    return {};
}

bool CopyBeside(const std::string& source, const fs::path& folder, const char* what,
                std::string& error) {
    std::error_code ec;
    fs::path from(source);
    fs::copy_file(from, folder / from.filename(), fs::copy_options::overwrite_existing, ec);
    if (ec) {
        error = std::string("cannot copy the ") + what + " " + source + ": " + ec.message();
        return false;
    }
    return true;
}

bool CopyFolderBeside(const std::string& source, const fs::path& folder, std::string& error) {
    std::error_code ec;
    fs::path from(source);
    if (!from.has_filename()) from = from.parent_path();  // "dir/" names dir
    fs::copy(from, folder / from.filename(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) {
        error = "cannot copy the folder " + source + ": " + ec.message();
        return false;
    }
    return true;
}

template <class Fn>
bool ResolveExport(KxPlatform::LibraryHandle lib, const char* name, Fn& fn, std::string& error) {
    void* symbol = KxPlatform::GetSymbol(lib, name);
    if (symbol == nullptr) {
        error = std::string("the module does not export ") + name;
        return false;
    }
    fn = reinterpret_cast<Fn>(symbol);
    return true;
}

}  // namespace

LoadedModule::LoadedModule(const ModuleOptions& options,
                           const std::vector<std::string>& extra_folders) {
    if (options.module_path.empty()) {
        error_ = "no module path given";
        return;
    }
    fs::path dir = MakeFolderUnderTemp("kxsm", error_);
    if (dir.empty()) return;
    folder_ = WithSeparator(dir.string());
    private_folder_ = true;

    if (!CopyBeside(options.module_path, dir, "module", error_)) return;
    if (!options.trace_library_path.empty() &&
        !CopyBeside(options.trace_library_path, dir, "trace library", error_)) {
        return;
    }
    for (const std::string& extra : extra_folders)
        if (!CopyFolderBeside(extra, dir, error_)) return;
    if (!options.ini_text.empty()) {
        std::ofstream ini(dir / "KxProxy.ini", std::ios::binary | std::ios::trunc);
        ini << options.ini_text;
        ini.close();
        if (!ini) {
            error_ = "cannot write " + (dir / "KxProxy.ini").string();
            return;
        }
    }

    std::string copy = (dir / fs::path(options.module_path).filename()).string();
    KxPlatform::LibraryHandle lib = KxPlatform::LoadLibrary(copy.c_str());
    if (lib == nullptr) {
        error_ = "cannot load " + copy + " (error " + std::to_string(KxPlatform::LastError()) + ")";
        return;
    }
    Resolve(lib);
}

LoadedModule::LoadedModule(const std::string& module_path, InPlace) {
    if (module_path.empty()) {
        error_ = "no module path given";
        return;
    }
    const fs::path path(module_path);
    folder_ = WithSeparator(path.has_parent_path() ? path.parent_path().string() : ".");
    KxPlatform::LibraryHandle lib = KxPlatform::LoadLibrary(module_path.c_str());
    if (lib == nullptr) {
        error_ = "cannot load " + module_path + " (error " +
                 std::to_string(KxPlatform::LastError()) + ")";
        return;
    }
    Resolve(lib);
}

// Keeps `library` when it has every export, else unloads it.
bool LoadedModule::Resolve(void* library) {
    if (!ResolveExport(library, "KxsmInit", Init, error_) ||
        !ResolveExport(library, "KxsmExit", Exit, error_) ||
        !ResolveExport(library, "KxsmCreateContext", CreateContext, error_) ||
        !ResolveExport(library, "KxsmFreeContext", FreeContext, error_) ||
        !ResolveExport(library, "KxsmScan", Scan, error_)) {
        KxPlatform::FreeLibrary(library);
        Unload();
        return false;
    }
    handle_ = library;
    return true;
}

LoadedModule::~LoadedModule() {
    Unload();
    if (private_folder_) {
        std::error_code ec;
        fs::remove_all(fs::path(folder_), ec);
    }
}

void LoadedModule::Unload() {
    if (handle_ != nullptr) {
        KxPlatform::FreeLibrary(handle_);
        handle_ = nullptr;
    }
    Init = nullptr;
    Exit = nullptr;
    CreateContext = nullptr;
    FreeContext = nullptr;
    Scan = nullptr;
}

std::string MakeTempFolder(const std::string& prefix, std::string& error) {
    const fs::path dir = MakeFolderUnderTemp(prefix, error);
    return dir.empty() ? std::string() : WithSeparator(dir.string());
}

std::string ProgramFolder() {
    std::string path;
    if (!KxPlatform::ModuleFilePath(&kAnchor, path)) return {};
    return path.substr(0, path.size() - std::string(KxPlatform::FileNamePart(path.c_str())).size());
}

std::string DefaultModulePath() {
    return ProgramFolder() + KxPlatform::LibraryFileName("KxsmHttp.dll");
}

std::string TraceIniText(const std::string& log_folder, unsigned level) {
    std::string body = "Enable=1\n"
                       "Level=" + std::to_string(level) + "\n"
                       "LogFolder=" + log_folder + "\n"
                       "LogPrefix=QSR_\n"
                       "LogFile=KxProxy\n"
                       "LogExtension=log\n";
    return "[ServiceSession]\n" + body + "\n[InteractiveSession]\n" + body;
}

std::string ReadTraceLog(const std::string& log_folder) {
    std::string log;
    ReadFileText(WithSeparator(log_folder) + "QSR_KxProxy.log", log);
    return log;
}

}  // namespace KxHost
