#include "VirusScanEngine.h"

#include <clamav.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "KxPlatform.h"

namespace KxEngines {

namespace {

// A path handed over is NUL-terminated; a runaway read stops here.
constexpr size_t kMaxPathBytes = 4096;
// What libclamav answers for a file it did not scan whole under
// CL_SCAN_HEURISTIC_EXCEEDS_MAX.
constexpr char kLimitsExceeded[] = "Heuristics.Limits.Exceeded";
constexpr char kEngineName[] = "virus";

// Messages of libclamav while this thread loads signatures.
thread_local std::string* t_load_messages = nullptr;

void OnLibraryMessage(enum cl_msg severity, const char*, const char* msg, void* context) {
    if (severity != CL_MSG_ERROR || msg == nullptr) return;
    if (context != nullptr) {
        static_cast<VirusScanEngine*>(context)->LibraryError(msg);
    } else if (t_load_messages != nullptr && t_load_messages->size() < 1024) {
        if (!t_load_messages->empty()) *t_load_messages += "; ";
        *t_load_messages += msg;
    }
}

// Once per process; libclamav prints nothing to stderr from here on.
cl_error_t InitLibrary() {
    static const cl_error_t status = [] {
        cl_set_clcb_msg(&OnLibraryMessage);
        return cl_init(CL_INIT_DEFAULT);
    }();
    return status;
}

std::string Trimmed(const char* text) {
    std::string s(text, strnlen(text, 1024));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Copies `text` into a narrow field, cut at a UTF-8 character boundary.
template <size_t N>
void CopyNarrow(char (&field)[N], const std::string& text) {
    size_t n = std::min(text.size(), N - 1);
    if (n < text.size()) {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// Copies `text` (UTF-8) into a UTF-16 field, never splitting a pair.
template <size_t N>
void CopyWide(char16_t (&field)[N], const std::string& text) {
    std::u16string wide;
    if (!KxPlatform::ToWide(KxPlatform::kCodePageUtf8, text.data(), text.size(), wide))
        wide.clear();
    size_t n = std::min(wide.size(), N - 1);
    if (n < wide.size() && n > 0 && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
    std::copy(wide.begin(), wide.begin() + static_cast<std::ptrdiff_t>(n), field);
    field[n] = 0;
}

}  // namespace

void* BuildVirusOutput(const std::vector<std::string>& names, const std::string& file_name,
                       bool reset, uint64_t& size) {
    size = 0;
    const size_t count = names.size();
    const size_t bytes = sizeof(KxsmVirusOutput) + count * sizeof(KxsmVirusItem);
    static_assert(sizeof(KxsmVirusOutput) % alignof(KxsmVirusItem) == 0, "items follow the header");
    void* block = std::calloc(1, bytes);
    if (block == nullptr) return nullptr;
    auto* out = static_cast<KxsmVirusOutput*>(block);
    auto* items = reinterpret_cast<KxsmVirusItem*>(static_cast<uint8_t*>(block) +
                                                   sizeof(KxsmVirusOutput));
    out->result = reset ? kVirusResultReset : kVirusResultBlock;
    out->item_count = static_cast<uint32_t>(count);
    out->items = count != 0 ? items : nullptr;
    out->virus_words[0] = static_cast<uint32_t>(count);
    for (size_t i = 0; i < count; ++i) {
        KxsmVirusItem& item = items[i];
        item.scan_type = 0;
        item.first_action = reset ? KXSM_VIRUS_ACTION_RESET : kVirusActionBlock;
        item.first_result = kVirusResultBlocked;
        CopyNarrow(item.file_name, file_name);
        CopyWide(item.virus_name, names[i]);
    }
    size = bytes;
    return block;
}

std::unique_ptr<VirusScanEngine> VirusScanEngine::Load(const VirusConfig& config, EventLog& log,
                                                       std::string& error,
                                                       const std::string& temp_folder) {
    const std::string& folder = config.signatures;
    if (const cl_error_t r = InitLibrary(); r != CL_SUCCESS) {
        error = std::string("libclamav: cannot initialise: ") + cl_strerror(r);
        return nullptr;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        error = folder + ": not a folder of virus signatures";
        return nullptr;
    }
    std::unique_ptr<VirusScanEngine> e(new VirusScanEngine(log, config));
    e->engine_ = cl_engine_new();
    if (e->engine_ == nullptr) {
        error = folder + ": cannot create the virus engine";
        return nullptr;
    }
    const long long max_file = static_cast<long long>(config.max_file_mb) << 20;
    const long long max_scan = static_cast<long long>(config.max_scan_mb) << 20;
    const struct {
        cl_engine_field field;
        long long value;
        const char* name;
    } settings[] = {
        {CL_ENGINE_MAX_FILESIZE, max_file, "max_file_mb"},
        {CL_ENGINE_MAX_SCANSIZE, max_scan, "max_scan_mb"},
        {CL_ENGINE_DISABLE_CACHE, config.disable_cache ? 1 : 0, "disable_cache"},
    };
    for (const auto& s : settings) {
        int err = 0;
        // A value libclamav clamps would let larger files pass as scanned.
        if (cl_engine_set_num(e->engine_, s.field, s.value) != CL_SUCCESS ||
            (s.field != CL_ENGINE_DISABLE_CACHE &&
             cl_engine_get_num(e->engine_, s.field, &err) != s.value) ||
            err != 0) {
            error = folder + ": libclamav does not take " + s.name + " = " +
                    std::to_string(s.value);
            return nullptr;
        }
    }
    // What it unpacks from a download (archive members, decoded parts) is
    // as private as the body: kept in the instance's folder, not the
    // system's shared one.
    if (!temp_folder.empty() &&
        cl_engine_set_str(e->engine_, CL_ENGINE_TMPDIR, temp_folder.c_str()) != CL_SUCCESS) {
        error = folder + ": libclamav does not take the temporary folder " + temp_folder;
        return nullptr;
    }

    std::string messages;
    t_load_messages = &messages;
    unsigned int count = 0;
    cl_error_t r = cl_load(folder.c_str(), e->engine_, &count, CL_DB_STDOPT);
    if (r == CL_SUCCESS && count != 0) r = cl_engine_compile(e->engine_);
    t_load_messages = nullptr;
    if (r != CL_SUCCESS) {
        error = folder + ": cannot load the virus signatures: " + cl_strerror(r);
        if (!messages.empty()) error += " (" + messages + ")";
        return nullptr;
    }
    if (count == 0) {
        error = folder + ": no virus signatures in the folder";
        return nullptr;
    }
    e->signatures_ = count;
    return e;
}

VirusScanEngine::~VirusScanEngine() {
    if (engine_ != nullptr) cl_engine_free(engine_);
}

void VirusScanEngine::LibraryError(const char* message) {
    log_.EngineError(kEngineName, "libclamav", Trimmed(message), 0);
}

int32_t VirusScanEngine::Fail(const std::string& what, const std::string& text, int32_t status) {
    log_.EngineError(kEngineName, what, text, status);
    return status;
}

int32_t VirusScanEngine::Scan(const KxsmEngineRequest& request, void*& output, uint64_t& size) {
    output = nullptr;
    size = 0;
    if (request.scan_type != kScanVirus)
        return Fail("request", "scan type " + std::to_string(request.scan_type),
                    KXSM_E_INVALID_ARG);

    bool reset = false;
    if (request.optional_size != 0 || request.optional != nullptr) {
        if (request.optional_size != sizeof(KxsmVirusOptionalData) || request.optional == nullptr)
            return Fail("request", "optional data of " + std::to_string(request.optional_size) +
                                       " bytes",
                        KXSM_E_INVALID_ARG);
        KxsmVirusOptionalData optional;
        std::memcpy(&optional, request.optional, sizeof optional);
        if (optional.actions == nullptr)
            return Fail("request", "optional data without action words", KXSM_E_INVALID_ARG);
        for (int i = 0; i < 3; ++i) reset = reset || optional.actions[i] == KXSM_VIRUS_ACTION_RESET;
    }

    const uint64_t max_file = uint64_t{config_.max_file_mb} << 20;
    cl_scan_options options{};
    options.parse = ~0u;
    options.heuristic = CL_SCAN_HEURISTIC_EXCEEDS_MAX;
    const char* virname = nullptr;
    unsigned long scanned = 0;
    cl_error_t r = CL_CLEAN;
    std::string source, file_name;

    if (request.data_scan == 0) {
        if (request.data == nullptr) return Fail("request", "no file path", KXSM_E_INVALID_ARG);
        const char* path = static_cast<const char*>(request.data);
        const size_t length = strnlen(path, kMaxPathBytes);
        if (length == 0 || length == kMaxPathBytes)
            return Fail("request", "the file path is empty or too long", KXSM_E_INVALID_ARG);
        source.assign(path, length);
        int err = 0;
        const int64_t file_size = KxPlatform::FileSize(path, &err);
        if (file_size < 0)
            return Fail(source, "cannot read the file (error " + std::to_string(err) + ")",
                        err == KxPlatform::kErrorPathNotFound ? KXSM_E_FILE_NOT_FOUND
                                                              : KXSM_E_FILE_IO);
        if (static_cast<uint64_t>(file_size) > max_file)
            return Fail(source, std::to_string(file_size) + " bytes, over max_file_mb = " +
                                    std::to_string(config_.max_file_mb) + ": not scanned",
                        KXSM_E_FAIL);
        file_name = KxPlatform::FileNamePart(source.c_str());
        r = cl_scanfile_callback(source.c_str(), &virname, &scanned, engine_, &options, this);
    } else if (request.data_scan == 1) {
        source = "memory";
        if (request.data == nullptr && request.size != 0)
            return Fail("request", "no data", KXSM_E_INVALID_ARG);
        if (request.size > max_file)
            return Fail(source, std::to_string(request.size) + " bytes, over max_file_mb = " +
                                    std::to_string(config_.max_file_mb) + ": not scanned",
                        KXSM_E_FAIL);
        if (request.size == 0) return 0;  // nothing in it
        cl_fmap_t* map = cl_fmap_open_memory(request.data, static_cast<size_t>(request.size));
        if (map == nullptr) return Fail(source, "cannot map the data", KXSM_E_NO_MEMORY);
        r = cl_scanmap_callback(map, nullptr, &virname, &scanned, engine_, &options, this);
        cl_fmap_close(map);
    } else {
        return Fail("request", "data_scan " + std::to_string(request.data_scan),
                    KXSM_E_INVALID_ARG);
    }

    if (r == CL_CLEAN) return 0;
    if (r != CL_VIRUS)
        return Fail(source, std::string("scan failed: ") + cl_strerror(r), KXSM_E_FAIL);
    const std::string name = virname != nullptr ? virname : "";
    if (name.rfind(kLimitsExceeded, 0) == 0)
        return Fail(source, "not scanned whole: " + name, KXSM_E_FAIL);

    output = BuildVirusOutput({name}, file_name, reset, size);
    if (output == nullptr) return Fail(source, "out of memory for the output", KXSM_E_NO_MEMORY);
    log_.VirusDetection(source, name, reset ? kVirusResultReset : kVirusResultBlock);
    return 0;
}

}  // namespace KxEngines
