// The virus engine: libclamav over files and memory, with the signatures of
// one folder compiled once and shared by concurrent scans.
//
// Answers, in the layouts the module reads:
// - nothing found: status 0 and the null output (size 0);
// - a detection: one KxsmVirusOutput followed by its items in one heap
//   block; result 2 (block), or 102 when the request asked for reset mode.
//   Each item: scan type 0 (virus), first action kVirusActionBlock (or
//   KXSM_VIRUS_ACTION_RESET in reset mode), first result kVirusResultBlocked,
//   no second action, the scanned file's name (empty for memory), no
//   archive name, the detection name as libclamav gives it. Virus word 0
//   counts the items; no feedback items. Files are never cleaned.
// - a body that could not be scanned whole (over the size limits, a scan
//   error, a timeout): a non-zero status and a line in the error log, never
//   "clean".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "EngineConfig.h"
#include "EventLog.h"
#include "kxsm/KxsmRecords.h"

struct cl_engine;

namespace KxEngines {

// Scan type of a virus scan request.
constexpr uint32_t kScanVirus = 0;
// Item words of a detection.
constexpr uint32_t kVirusActionBlock = 2;
constexpr uint32_t kVirusResultBlocked = 2;
// Output results.
constexpr uint32_t kVirusResultBlock = 2;
constexpr uint32_t kVirusResultReset = 102;

class VirusScanEngine {
public:
    // Loads and compiles the signatures of `config.signatures`; null with
    // `error` set ("FOLDER: what") when that fails. `log` outlives the engine.
    // `temp_folder` (when not empty) takes the files libclamav unpacks
    // while it scans, in place of the system's temporary folder.
    static std::unique_ptr<VirusScanEngine> Load(const VirusConfig& config, EventLog& log,
                                                 std::string& error,
                                                 const std::string& temp_folder = {});
    ~VirusScanEngine();
    VirusScanEngine(const VirusScanEngine&) = delete;
    VirusScanEngine& operator=(const VirusScanEngine&) = delete;

    uint32_t Signatures() const { return signatures_; }

    // Scans what `request` names. On status 0 `output` is the malloc'd
    // output block (KxsmVirusOutput and its items) or null when nothing was
    // found, with `size` its bytes; the caller frees it with std::free.
    int32_t Scan(const KxsmEngineRequest& request, void*& output, uint64_t& size);

    // Where libclamav's error messages of a scan go.
    void LibraryError(const char* message);

private:
    VirusScanEngine(EventLog& log, const VirusConfig& config) : log_(log), config_(config) {}
    int32_t Fail(const std::string& what, const std::string& text, int32_t status);

    EventLog& log_;
    VirusConfig config_;
    cl_engine* engine_ = nullptr;
    uint32_t signatures_ = 0;
};

// The output block for `names` (detection names) found in `file_name`.
// Null when out of memory.
void* BuildVirusOutput(const std::vector<std::string>& names, const std::string& file_name,
                       bool reset, uint64_t& size);

}  // namespace KxEngines
