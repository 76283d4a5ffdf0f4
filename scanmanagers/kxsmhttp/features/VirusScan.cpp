#include "VirusScan.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "FeatureHelpers.h"
#include "HttpBodyEncoding.h"
#include "HttpParseUtil.h"
#include "HttpResponseComposer.h"
#include "HttpScanData.h"
#include "HttpScanManager.h"
#include "KxAscii.h"
#include "KxTrace.h"
#include "UrlString.h"
#include "Utility.h"

using KxCommon::kLevelError;
using KxCommon::kLevelInfo;
using KxCommon::kLevelTrace;
using KxCommon::RuntimeFormat;

// What differs between the two kinds in their traces.
struct CVirusScan::Texts {
    const char* who;            // of the partial-download lines
    const char* scan;           // prefix of the scan lines
    const char* page_failed;    // the block response could not be set
    const char* no_optional;    // no memory for the optional data
    const char* invalid_1;      // a null output that is not empty
    const char* invalid_2;      // items missing
};

namespace {

constexpr CVirusScan::Texts kWebMailTexts{
    "CHttpScanContext::DoWebMailScan", "WebMail Scan",
    "Web Mail Scan: Failed to set response page",
    "Web Mail Scan: Not enough memory for optional data.",
    "WebMail Scan: Engine returnes invalid output (1)",
    "WebMail Scan: Engine returnes invalid output (2)"};
constexpr CVirusScan::Texts kFileTexts{
    "CHttpScanContext::DoHttpFileScan", "HTTP File Scan",
    "HTTP File Scan: Failed to set response page",
    "HTTP File Scan: Not enough memory for optional data.",
    "HTTP File Scan: Engine returns invalid output (1)",
    "HTTP File Scan: Engine returns invalid output (2)"};

// Scan type of the virus engine's file scan and of its type identification.
constexpr uint32_t kScanFile = 0;
constexpr uint32_t kScanIdentify = 9;
// A lower-cased host holding this is the AOL mail service.
constexpr std::string_view kAolMailHostFragment = "mail.aol.";
constexpr const char* kWebMailPaths[] = {"/ya/securedownload", "/ya/download", "/ym/ShowLetter"};
// Log record capacity in characters, terminator included.
constexpr size_t kVirusLogCapacity = 2275;
constexpr size_t kTempFolderChars = 260;

// At each "/" of the path, the text from there against the pattern; the
// search ends where a "?" directly follows a "/".
bool PathMatches(const std::string& path, std::string_view pattern) {
    for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
        if (at + 1 < path.size() && path[at + 1] == '?') return false;
        if (KxPlatform::AsciiStartsWithNoCase(std::string_view(path).substr(at), pattern)) {
            KXTRACE(kLevelInfo, "Found: '%s' in '%s'", std::string(pattern).c_str(), path.c_str());
            return true;
        }
    }
    return false;
}

const char* ScanTypeName(uint32_t scan_type) { return scan_type == 1 ? "Spyware" : "Virus"; }

// Removes a file of this scan when it goes out of scope.
class CTempFile {
public:
    CTempFile() = default;
    ~CTempFile() {
        if (!path_.empty()) std::remove(path_.c_str());
    }
    CTempFile(const CTempFile&) = delete;
    CTempFile& operator=(const CTempFile&) = delete;
    std::string& path() { return path_; }

private:
    std::string path_;
};

}  // namespace

// ---- common part ----------------------------------------------------------------

CVirusScan::CVirusScan(const FeatureEnv& env, void* engine, Kind kind)
    : CHttpFeature(env, engine),
      kind_(kind),
      texts_(kind == Kind::WebMail ? kWebMailTexts : kFileTexts) {}

CVirusScan::~CVirusScan() = default;

void CVirusScan::ClearDetails() {
    details_ = KxsmVirusDetails{};
    copies_.reset();
}

void CVirusScan::AttachDetails(KxsmEventRecord& record) {
    record.detail_flags |= kDetailFlag;
    record.virus = &details_;
}

uint32_t& CVirusScan::Mode() const {
    return kind_ == Kind::WebMail ? env_.action_modes->web_mail : env_.action_modes->file_scan;
}

uint32_t CVirusScan::SizeLimit() const {
    const CHttpScanSettings& settings = env_.manager->Settings();
    return kind_ == Kind::WebMail ? settings.web_mail_size_limit : settings.file_size_limit;
}

int32_t CVirusScan::Fail() {
    details_.result = KXSM_RESULT_FAILED;
    return KXSM_RESULT_FAILED;
}

bool CVirusScan::IsPartialRequest(CHttpScanData& scan_data, const char* who) {
    if (!scan_data.Is1stScan()) return false;
    std::string range;
    if (!scan_data.GetHeaderValue("Range:", range)) return false;
    KXTRACE(kLevelInfo, RuntimeFormat((std::string(who) + ": 1st Scan - Request").c_str()));
    KXTRACE(kLevelInfo,
            RuntimeFormat((std::string(who) +
                           ": Partial Download - URL: %s, query to lookup table.").c_str()),
            scan_data.ContentBlock()->url);
    return true;
}

Decision CVirusScan::RequestHeaders(CHttpScanData& scan_data, const RequestInfo&) {
    const int32_t r = PartialDownload(scan_data);
    return Decision{r, r != KXSM_RESULT_PASS};
}

int32_t CVirusScan::PartialDownload(CHttpScanData& scan_data) {
    const std::string url = BlockUrl(*scan_data.ContentBlock());
    if (!env_.manager->PartialDownloads().Lookup(url.c_str())) {
        KXTRACE(kLevelInfo,
                RuntimeFormat((std::string(texts_.who) +
                               ": Partial Download - URL: %s not-found in lookup table, allow "
                               "URL.").c_str()),
                url.c_str());
        return KXSM_RESULT_PASS;
    }
    details_.result = KXSM_RESULT_BLOCKED;
    KXTRACE(kLevelInfo,
            RuntimeFormat((std::string(texts_.who) +
                           ": Partial Download - URL: %s found in lookup table, block URL.")
                              .c_str()),
            url.c_str());
    if (!SetBlockResponse(scan_data)) {
        KXTRACE(kLevelError, RuntimeFormat(texts_.page_failed));
        return Fail();
    }
    return KXSM_RESULT_BLOCKED;
}

Decision CVirusScan::WholeBody(CHttpScanData& scan_data) {
    ClearDetails();
    const int32_t r = ScanBody(scan_data);
    return Decision{r, r != KXSM_RESULT_PASS};
}

int32_t CVirusScan::DecideActionMode(CHttpScanData& scan_data) {
    const CHttpScanSettings& settings = env_.manager->Settings();
    const bool web_mail = kind_ == Kind::WebMail;
    const uint32_t setting = web_mail ? settings.web_mail_action_mode : settings.file_scan_action_mode;
    const uint32_t change_limit =
        web_mail ? settings.web_mail_change_size_limit : settings.file_scan_change_size_limit;
    uint32_t& mode = Mode();
    if (setting != kActionDecide) {
        mode = setting;
    } else {
        bool no_length = false;
        if (DecideModeOfResponse(scan_data, change_limit, &mode, &no_length) != KXSM_OK) {
            return KXSM_RESULT_FAILED;
        }
        if (no_length && web_mail) {
            KXTRACE(kLevelInfo, "Can't find Content-Length and set ActionMode as RESET");
        }
    }
    if (mode == kActionChange) {
        ClearBlockFlags(scan_data, KXSM_CB_RESET_MODE);
    } else {
        SetBlockFlags(scan_data, KXSM_CB_RESET_MODE);
    }
    return KXSM_OK;
}

// ---- the body scan ----------------------------------------------------------------

int32_t CVirusScan::ScanBody(CHttpScanData& scan_data) {
    const std::string scan = texts_.scan;
    // The whole 64-bit size is weighed: a body past 4 GB must not pass the
    // limit by its low 32 bits.
    const int64_t size = scan_data.GetBodySize();
    KXTRACE(kLevelInfo, RuntimeFormat((scan + ": (size=%ld)").c_str()), static_cast<int32_t>(size));
    if (size < 0) {
        KXTRACE(kLevelError, RuntimeFormat((scan + ": ConvertBodyToFile() failed (ret=%ld)").c_str()), KXSM_E_FILE_IO);
        env_.ReportError(KXSM_E_FILE_IO);
        return Fail();
    }
    if (size == 0 || static_cast<uint64_t>(size) > SizeLimit()) {
        KXTRACE(kLevelInfo, RuntimeFormat((scan + ": Size limit exceeded (size=%lu)").c_str()),
                static_cast<uint32_t>(size));
        return KXSM_RESULT_PASS;
    }

    char folder_buffer[kTempFolderChars] = {};
    env_.host->GetTempFolder(folder_buffer, kTempFolderChars);
    folder_buffer[kTempFolderChars - 1] = '\0';
    const std::string folder(folder_buffer);
    const int32_t moved = scan_data.ConvertBodyToFile(folder);
    if (moved != KXSM_OK) {
        details_.result = KXSM_RESULT_FAILED;
        KXTRACE(kLevelError, RuntimeFormat((scan + ": ConvertBodyToFile() failed (ret=%ld)").c_str()), moved);
        env_.ReportError(moved);
        return KXSM_RESULT_FAILED;
    }
    const std::string body_file = static_cast<const char*>(scan_data.GetBody());

    CTempFile decoded;
    if (GetContentEncoding(scan_data) != kCompressNone) {
        const int32_t status = DecodeBodyToFile(scan_data, folder, SizeLimit(), decoded.path());
        if (status == KXSM_OK) {
            const int64_t plain_size = KxCommon::GetFileSize(decoded.path().c_str());
            if (plain_size < 1 || static_cast<uint64_t>(plain_size) > SizeLimit()) {
                KXTRACE(kLevelInfo, RuntimeFormat((scan + ": Size limit exceeded (size=%I64d)").c_str()), plain_size);
                return KXSM_RESULT_PASS;
            }
        } else if (status == CCompression::kSizeLimitExceeded) {
            // The decoding stopped at the limit: the body is larger.
            decoded.path().clear();
            KXTRACE(kLevelInfo, RuntimeFormat((scan + ": Size limit exceeded (size=%I64d)").c_str()),
                    static_cast<int64_t>(SizeLimit()) + 1);
            return KXSM_RESULT_PASS;
        } else if (status == CCompression::kNotSupported) {
            decoded.path().clear();
        } else {
            decoded.path().clear();
            details_.result = KXSM_RESULT_FAILED;
            KXTRACE(kLevelError, RuntimeFormat((scan + ": GetUncompressedFile() failed (ret=%ld)").c_str()), status);
            env_.ReportError(status);
            return KXSM_RESULT_FAILED;
        }
    }
    const bool was_decoded = !decoded.path().empty();
    return ScanFile(scan_data, folder, was_decoded ? decoded.path() : body_file, was_decoded);
}

int32_t CVirusScan::ScanFile(CHttpScanData& scan_data, const std::string& folder,
                             const std::string& file, bool decoded) {
    const std::string scan = texts_.scan;
    const KxsmContentBlock block = *scan_data.ContentBlock();
    const bool copy = (block.flags & KXSM_CB_EVENT_SHARING) != 0;

    int32_t r;
    if (kind_ == Kind::WebMail) {
        void* engine = env_.host->CreateEngineContext(env_.protocol_id, KXSM_FEATURE_VIRUS_SCAN);
        if (engine == nullptr) {
            details_.result = KXSM_RESULT_FAILED;
            KXTRACE(kLevelError, "WebMail Scan: Faild to create scan context");
            return KXSM_RESULT_FAILED;
        }
        r = CallEngine(engine, file, block, copy);
        env_.host->FreeEngineContext(engine);
    } else {
        r = CallEngine(engine_, file, block, copy);
    }

    const uint32_t mode = Mode();
    if (r == KXSM_RESULT_FAILED) {
        KXTRACE(kLevelError, RuntimeFormat((scan + ": Engine returned KXPX_SCAN_RESULT_ERROR").c_str()));
        r = KXSM_RESULT_BLOCKED;
    }
    if (r == KXSM_RESULT_BLOCKED) {
        if (mode == kActionReset) {
            r = KXSM_RESULT_RESET;
        } else if (!SetBlockResponse(scan_data)) {
            KXTRACE(kLevelError, RuntimeFormat(texts_.page_failed));
            r = KXSM_RESULT_FAILED;
        }
    } else if (r == KXSM_RESULT_CLEANED) {
        if (decoded) {
            const int32_t status = EncodeFileToBody(scan_data, folder, file);
            // A failed rename is traced where it happens.
            if (status != KXSM_OK && status != CCompression::kNotSupported) {
                KXTRACE(kLevelError, RuntimeFormat((scan + ": GetCompressedFile() failed (ret=%ld)").c_str()), status);
                env_.ReportError(status);
                r = KXSM_RESULT_FAILED;
            }
        }
        if (r == KXSM_RESULT_CLEANED && !AdjustContentLength(scan_data)) {
            KXTRACE(kLevelError, RuntimeFormat((scan + ": Failed to adjust Content-Length").c_str()));
            r = KXSM_RESULT_FAILED;
        }
    }
    if (r == KXSM_RESULT_RESET) env_.manager->PartialDownloads().AddUrl(BlockUrl(block).c_str());
    return r;
}

int32_t CVirusScan::CallEngine(void* engine, const std::string& file,
                               const KxsmContentBlock& block, bool copy) {
    const std::string scan = texts_.scan;
    const uint32_t mode = Mode();
    KxsmEngineRequest request{};
    request.scan_type = kScanFile;
    request.data_scan = 0;
    request.data = file.c_str();
    std::unique_ptr<KxsmVirusOptionalData> optional;
    std::unique_ptr<uint32_t[]> actions;
    if (mode != kActionChange) {
        optional.reset(new (std::nothrow) KxsmVirusOptionalData{});
        actions.reset(new (std::nothrow) uint32_t[3]);
        if (!optional || !actions) {
            details_.result = KXSM_RESULT_FAILED;
            KXTRACE(kLevelError, RuntimeFormat(texts_.no_optional));
            return KXSM_RESULT_FAILED;
        }
        const uint32_t word = mode == kActionReset ? KXSM_VIRUS_ACTION_RESET : 0;
        for (int i = 0; i < 3; ++i) actions[i] = word;
        optional->actions = actions.get();
        request.optional_size = sizeof(KxsmVirusOptionalData);
        request.optional = optional.get();
    }

    CProxyEngineOutput output(env_.host, engine);
    const int32_t status = output.Scan(request);
    optional.reset();
    actions.reset();
    if (status != 0) {
        details_.result = KXSM_RESULT_FAILED;
        KXTRACE(kLevelError, RuntimeFormat((scan + ": Engine failed (ret=%ld)").c_str()), status);
        return KXSM_RESULT_FAILED;
    }
    if (output.Data() == nullptr) {
        if (output.Size() == 0) {
            KXTRACE(kLevelInfo, RuntimeFormat((scan + ": No virus").c_str()));
            return KXSM_RESULT_PASS;
        }
        details_.result = KXSM_RESULT_FAILED;
        KXTRACE(kLevelError, RuntimeFormat(texts_.invalid_1));
        output.ReportInvalid(env_.protocol_id);
        return KXSM_RESULT_FAILED;
    }
    // A shorter output would be read past its end.
    if (!output.HasAtLeast(sizeof(KxsmVirusOutput))) {
        details_.result = KXSM_RESULT_FAILED;
        KXTRACE(kLevelError, RuntimeFormat(texts_.invalid_1));
        output.ReportInvalid(env_.protocol_id);
        return KXSM_RESULT_FAILED;
    }
    KxsmVirusOutput result;
    std::memcpy(&result, output.Data(), sizeof(result));
    if (kind_ == Kind::File) {
        KXTRACE(kLevelInfo, "HTTP File Scan: ORB Feedback found (items=%d)",
                static_cast<int32_t>(result.feedback_count));
        if (result.feedback_count != 0 && result.feedback_items == nullptr) {
            KXTRACE(kLevelError, "HTTP File Scan: Engine returns invalid feedback");
        }
        // The engine's feedback items are taken from `result` here by the
        // feedback assembly once the module builds feedback records.
    }
    KXTRACE(kLevelInfo, RuntimeFormat((scan + ": Virus found (result=%d)").c_str()), static_cast<int32_t>(result.result));
    if (result.items == nullptr && result.item_count != 0) {
        details_.result = KXSM_RESULT_FAILED;
        KXTRACE(kLevelError, RuntimeFormat(texts_.invalid_2));
        output.ReportInvalid(env_.protocol_id);
        return KXSM_RESULT_FAILED;
    }
    if (ReportItems(result, block, copy) != KXSM_OK) {
        details_.result = KXSM_RESULT_FAILED;
        env_.ReportError(KXSM_RESULT_FAILED);
        return KXSM_RESULT_FAILED;
    }
    details_.result = static_cast<int32_t>(result.result);
    return static_cast<int32_t>(result.result);
}

int32_t CVirusScan::ReportItems(const KxsmVirusOutput& output, const KxsmContentBlock& block,
                                bool copy) {
    if (output.item_count == 0) return KXSM_OK;
    if (copy) {
        copies_.reset(new (std::nothrow) KxsmVirusItemCopy[output.item_count]());
        if (!copies_) {
            KXTRACE(kLevelError, "Virus Scan: No memory for the result items");
            return KXSM_E_FAIL;
        }
        details_.item_count = output.item_count;
        details_.items = copies_.get();
    }
    char16_t url[kRecordUrlBufferChars];
    if (!ConvertRecordUrl(block.url, url)) {
        KXTRACE(kLevelError, "Virus Scan: failed to convert the URL (%s)", BlockUrl(block).c_str());
        return KXSM_E_FAIL;
    }
    ShortenUrl(url);
    const DelimiterChanger changer;
    std::u16string escaped;
    if (changer.Escape(std::u16string(url), escaped) != KXSM_OK) {
        KXTRACE(kLevelError, "Virus Scan: failed to escape delimiter (%s)", BlockUrl(block).c_str());
    }
    const char16_t* delimiter = changer.WideDelimiter().c_str();
    const uint32_t kind = static_cast<uint32_t>(kind_);

    for (uint32_t i = 0; i < output.item_count; ++i) {
        KxsmVirusItem item;
        std::memcpy(&item, &output.items[i], sizeof(item));
        const std::u16string name = WideFieldText(item.virus_name, KXSM_VIRUS_NAME_CHARS);
        const std::string file_name(item.file_name, strnlen(item.file_name, sizeof(item.file_name)));
        const std::string archive(item.archive_name,
                                  strnlen(item.archive_name, sizeof(item.archive_name)));
        KXTRACE(kLevelInfo, "Result[%lu] 1st action=%lu, result=%lu", i, item.first_action,
                item.first_result);
        KXTRACE(kLevelInfo, "Result[%lu] 2nd action=%lu, result=%lu", i, item.second_action,
                item.second_result);
        KXTRACE(kLevelInfo, "Result[%lu] Filename=%s", i, file_name.c_str());
        KXTRACE(kLevelInfo, "Result[%lu] Archive file=%s", i, archive.c_str());
        KXTRACE(kLevelInfo, "Result[%lu] Scan=%s, Virus name=%ls, number=%lu, type=%lu", i,
                ScanTypeName(item.scan_type), name.c_str(), item.number, item.type);

        uint32_t scan_type = item.scan_type;
        if (scan_type != 0 && scan_type != 1) {
            KXTRACE(kLevelError, "Unknown scanType: %d", static_cast<int32_t>(scan_type));
            scan_type = 0;
        }
        char16_t text[kVirusLogCapacity];
        if (!FormatRecord(text, kVirusLogCapacity, u"%s%s%s%s%s%s%lu%s%lu%s%lu%s%lu",
                          {name.c_str(), delimiter, escaped.c_str(), delimiter, u"", delimiter,
                           item.first_action, delimiter, item.first_result, delimiter,
                           item.second_action, delimiter, item.second_result})) {
            KXTRACE(kLevelError, "Virus Scan: ::_snwprintf() insufficient buffer");
        } else {
            const int32_t status = env_.host->writelogEx(env_.protocol_id, KXSM_FEATURE_VIRUS_SCAN,
                                                         kind, text, scan_type);
            if (status != 0) {
                KXTRACE(kLevelError, "Virus Scan: writelog() failed (ret=%ld)", status);
                return KXSM_E_FAIL;
            }
        }

        if (copy) {
            KxsmVirusItemCopy& c = copies_[i];
            c.scan_type = item.scan_type;
            CopyTruncated(c.virus_name, KXSM_VIRUS_NAME_CHARS, name.c_str());
            if (kind_ == Kind::WebMail || Mode() == kActionChange) {
                c.first_action = item.first_action;
                c.first_result = item.first_result;
                c.second_action = item.second_action;
                c.second_result = item.second_result;
            }
        }
        int32_t status;
        if (kind_ == Kind::WebMail) {
            KxsmCommonNotifyRecord record{};
            CopyTruncated(record.url, KXSM_RECORD_URL_CHARS, url);
            record.scan_type = item.scan_type;
            CopyTruncated(record.virus_name, KXSM_VIRUS_NAME_CHARS, name.c_str());
            record.actions[0] = item.first_action;
            record.actions[1] = item.first_result;
            record.actions[2] = item.second_action;
            record.actions[3] = item.second_result;
            status = env_.host->notify(env_.protocol_id, KXSM_FEATURE_VIRUS_SCAN, &record,
                                       static_cast<uint32_t>(sizeof(record)));
        } else {
            KxsmFileVirusNotifyRecord record{};
            CopyTruncated(record.url, KXSM_RECORD_URL_CHARS, url);
            record.scan_type = item.scan_type;
            CopyTruncated(record.virus_name, KXSM_VIRUS_NAME_CHARS, name.c_str());
            if (Mode() == kActionChange) {
                record.actions[0] = item.first_action;
                record.actions[1] = item.first_result;
                record.actions[2] = item.second_action;
                record.actions[3] = item.second_result;
            }
            const uint32_t* words = item.scan_type == 1 ? output.spyware_words : output.virus_words;
            std::memcpy(record.virus_words, words, sizeof(record.virus_words));
            std::memcpy(record.info, output.info, sizeof(record.info));
            status = env_.host->notifyEx(env_.protocol_id, KXSM_FEATURE_VIRUS_SCAN,
                                         KXSM_NOTIFY_FILE_VIRUS, &record,
                                         static_cast<uint32_t>(sizeof(record)));
        }
        if (status != 0) {
            KXTRACE(kLevelError, "notify() failed (ret=%ld)", status);
            return KXSM_E_FAIL;
        }
    }
    return KXSM_OK;
}

// ---- web mail ---------------------------------------------------------------------

std::unique_ptr<CWebMailScan> CWebMailScan::Create(const FeatureEnv& env) {
    if (env.action_modes == nullptr) return nullptr;
    return std::unique_ptr<CWebMailScan>(new (std::nothrow) CWebMailScan(env, nullptr));
}

bool CWebMailScan::IsTarget(CHttpScanData& scan_data) {
    const KxsmContentBlock& block = *scan_data.ContentBlock();
    if (block.direction == KXSM_DIRECTION_REQUEST) {
        return IsPartialRequest(scan_data, "CHttpScanContext::IsWebMail");
    }
    std::string value;
    if (!scan_data.GetHeaderValue("Content-Disposition:", value) ||
        !(KxPlatform::AsciiStartsWithNoCase(value, "attachment") ||
          KxPlatform::AsciiStartsWithNoCase(value, "inline"))) {
        return false;
    }
    KXTRACE(kLevelInfo, "Found: 'Content-Disposition: %s'", value.c_str());
    if (scan_data.GetHeaderValue("HMServer:", value)) {
        KXTRACE(kLevelInfo, "Found: 'HMServer'");
        return true;
    }
    if (scan_data.GetHeaderValue("MSNSERVER:", value)) {
        KXTRACE(kLevelInfo, "Found: 'MSNSERVER'");
        return true;
    }
    if (scan_data.GetHeaderValue("Server:", value) &&
        KxPlatform::AsciiStartsWithNoCase(value, "AOLServer/")) {
        KXTRACE(kLevelInfo, "Found: 'Server: %s'", value.c_str());
        return true;
    }
    const std::string url = BlockUrl(block);
    const CUrlString parts(url.c_str());
    const std::string host = KxPlatform::AsciiLowerCopy(parts.GetHost());
    if (host.find(kAolMailHostFragment) != std::string::npos) {
        KXTRACE(kLevelInfo, "Found: '%s' in '%s'", std::string(kAolMailHostFragment).c_str(),
                host.c_str());
        return true;
    }
    for (const char* pattern : kWebMailPaths) {
        if (PathMatches(parts.GetPath(), pattern)) return true;
    }
    return false;
}

Decision CWebMailScan::ResponseHeaders(CHttpScanData& scan_data) {
    if (scan_data.HasBody()) {
        ClearDetails();
        const int32_t r = ScanBody(scan_data);
        return Decision{r, r != KXSM_RESULT_PASS};
    }
    Decision ask;
    if (!scan_data.TestFlags(KXSM_CB_BODY_NOT_EXIST) && DecideActionMode(scan_data) == KXSM_OK) {
        ask.body_required = true;
    }
    return ask;
}

// ---- file downloads ---------------------------------------------------------------

std::unique_ptr<CHttpFileScan> CHttpFileScan::Create(const FeatureEnv& env, void* engine) {
    if (env.action_modes == nullptr) {
        if (engine != nullptr) env.host->FreeEngineContext(engine);
        return nullptr;
    }
    return Make<CHttpFileScan>(env, engine);
}

bool CHttpFileScan::IsTarget(CHttpScanData& scan_data) {
    const KxsmContentBlock& block = *scan_data.ContentBlock();
    if (block.direction == KXSM_DIRECTION_REQUEST) {
        return IsPartialRequest(scan_data, "CHttpScanContext::IsHttpFileScan");
    }
    if (scan_data.Is1stScan()) return IsResponseTarget(scan_data);
    if (scan_data.TestFlags(KXSM_CB_IDENTIFY_TYPE)) {
        const bool target = IsTargetType(scan_data);
        const std::string url = BlockUrl(block);
        if (target) {
            KXTRACE(kLevelInfo,
                    "CHttpScanContext::IsHttpFileScan: Identify Type - Target file found (%s), scan "
                    "for virus.",
                    url.c_str());
        } else {
            KXTRACE(kLevelInfo,
                    "CHttpScanContext::IsHttpFileScan: Identify Type - Non-Target file, skip (%s).",
                    url.c_str());
        }
        return target;
    }
    if (scan_data.TestFlags(KXSM_CB_2ND_SCAN)) return scan_data.HasBody();
    return false;
}

bool CHttpFileScan::IsResponseTarget(CHttpScanData& scan_data) const {
    KXTRACE(kLevelInfo, "CHttpScanContext::IsHttpFileScan: 1st Scan - Response");
    CHttpParseUtil parser;
    if (!parser.SetStatusLine(scan_data.GetStatusLine())) return false;
    if (!parser.StatusIs(200)) return false;
    if (parser.GetMajor() != 1 || parser.GetMinor() != 1) return true;
    if (IsChunked(scan_data)) return true;
    std::string value;
    uint64_t length = 0;
    return scan_data.GetHeaderValue("Content-Length:", value) && PlainDecimal(value, &length) &&
           length > 0 && length <= env_.manager->Settings().file_size_limit;
}

bool CHttpFileScan::IsTargetType(CHttpScanData& scan_data) {
    if (env_.manager->IsScanAllFileTypes()) {
        target_ = true;
        return true;
    }
    const int32_t type = DoIdentifyType(scan_data);
    if (type == 0 || !env_.manager->IsHttpFileScanTargetType(type)) return false;
    target_ = true;
    return true;
}

int32_t CHttpFileScan::DoIdentifyType(CHttpScanData& scan_data) {
    const int64_t size = scan_data.GetBodySize();
    if (size == 0) {
        KXTRACE(kLevelInfo, "CHttpScanContext::DoIdentifyType - Empty body, skip identifying it.");
        return 0;
    }
    const int32_t moved = scan_data.ConvertBodyToMemory();
    if (moved != KXSM_OK) {
        KXTRACE(kLevelError, "CHttpScanContext::DoIdentifyType - Cannot convert body to memory (ret=%ld)",
                moved);
        return 0;
    }
    const KxsmPayload* body = scan_data.PayloadAt(scan_data.PayloadCount() - 1);
    CProxyEngineOutput output(env_.host, engine_);
    const int32_t status = output.Scan(MakeDataScanRequest(kScanIdentify, body->data, body->size));
    if (status != 0) {
        KXTRACE(kLevelError, "CHttpScanContext::DoIdentifyType - ZXDT failed (ret=%ld)", status);
        return 0;
    }
    if (output.IsEmpty()) {
        KXTRACE(kLevelInfo, "CHttpScanContext::DoIdentifyType - No ZXDT Identification");
        return 0;
    }
    if (!output.HasSize(sizeof(int32_t))) {
        KXTRACE(kLevelError, "CHttpScanContext::DoIdentifyType - Invalid ZXDT output");
        output.ReportInvalid(env_.protocol_id);
        return 0;
    }
    int32_t type = 0;
    std::memcpy(&type, output.Data(), sizeof(type));
    KXTRACE(kLevelInfo, "CHttpScanContext::DoIdentifyType - ZXDT = %ld (%s)", type,
            BlockUrl(*scan_data.ContentBlock()).c_str());
    return type;
}

Decision CHttpFileScan::AskForBody(CHttpScanData& scan_data) {
    Decision ask;
    if (DecideActionMode(scan_data) == KXSM_OK) {
        ask.body_required = true;
        ask.arbitrate = true;
    }
    return ask;
}

Decision CHttpFileScan::ResponseHeaders(CHttpScanData& scan_data) {
    target_ = false;
    if (scan_data.HasBody()) {
        if (!IsTargetType(scan_data)) return {};
        ClearDetails();
        const int32_t r = ScanBody(scan_data);
        return Decision{r, r != KXSM_RESULT_PASS};
    }
    if (scan_data.TestFlags(KXSM_CB_BODY_NOT_EXIST)) return {};
    if (env_.manager->IsScanAllFileTypes()) {
        target_ = true;
        return AskForBody(scan_data);
    }
    SetBlockFlags(scan_data, KXSM_CB_IDENTIFY_TYPE);
    return {};
}

Decision CHttpFileScan::IdentifyPass(CHttpScanData& scan_data) {
    if (!IsTarget(scan_data)) return {};
    return AskForBody(scan_data);
}

Decision CHttpFileScan::WholeBody(CHttpScanData& scan_data) {
    if (!target_) return {};
    return CVirusScan::WholeBody(scan_data);
}
