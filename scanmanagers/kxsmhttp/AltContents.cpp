#include "AltContents.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "KxAscii.h"
#include "KxComn_String.h"
#include "KxTrace.h"
#include "Utility.h"

using KxCommon::kLevelError;
using KxCommon::kLevelTrace;

namespace {

constexpr size_t kReadChunk = 512;
constexpr char kDefaultKey[] = "DT";
constexpr char kHeadEnd[] = "</head>";
constexpr size_t kHeadEndLength = sizeof(kHeadEnd) - 1;

// Thread-safe text of a C library error number (strerror is not).
std::string ErrnoText(int error) {
    try {
        return std::generic_category().message(error);
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}

using KxCommon::String::FieldView;
using KxPlatform::AsciiLower;
using KxPlatform::AsciiUpper;

// Inserts the base element before the first "</head>" (any case), so that
// relative links of the page resolve beside the module.
void InsertBaseElement(std::string& text, const std::string& folder) {
    size_t at = text.find("</");
    while (at != std::string::npos) {
        if (text.size() - at < kHeadEndLength) return;
        bool head_end = true;
        for (size_t i = 0; i < kHeadEndLength; ++i) {
            if (AsciiLower(text[at + i]) != kHeadEnd[i]) {
                head_end = false;
                break;
            }
        }
        if (head_end) {
            text.insert(at, "<base href=\"file://" + folder + "\">");
            return;
        }
        at = text.find("</", at + 2);
    }
}

// One entry of a page list: the file name, and the key text when the entry
// has "<" (empty key text for "<>").
struct ListEntry {
    std::string file;
    bool has_keys = false;
    std::string keys;  // ":" already turned into ","
};

ListEntry ParseEntry(const std::string& entry) {
    ListEntry parsed;
    const size_t open = entry.find('<');
    if (open == std::string::npos) {
        parsed.file = entry;
        return parsed;
    }
    parsed.file = entry.substr(0, open);
    parsed.has_keys = true;
    const size_t close = entry.find('>', open + 1);
    parsed.keys = entry.substr(open + 1, close == std::string::npos ? std::string::npos
                                                                    : close - open - 1);
    for (char& c : parsed.keys)
        if (c == ':') c = ',';
    return parsed;
}

// The loop shared by both page lists. `store_default` and `store_keyed`
// enter a loaded page; `check_keys` may refuse a key list (answers -3).
template <class StoreDefault, class CheckKeys, class StoreKeyed>
int32_t LoadPageList(const std::string& folder, std::string_view setting,
                     StoreDefault store_default, CheckKeys check_keys, StoreKeyed store_keyed) {
    CCsv entries;
    entries.Split(setting);
    uint32_t index = 0;
    int defaults = 0;
    for (const std::string& entry : entries.Fields()) {
        const ListEntry parsed = ParseEntry(entry);
        if (parsed.file.empty()) {
            KXTRACE(kLevelError, "URL alert file is empty");
            return KXSM_E_INVALID_ARG;
        }
        if (!parsed.has_keys && ++defaults == 2) break;
        CAltContents page;
        const int32_t status = page.LoadFromFolder(folder, parsed.file.c_str());
        if (status != KXSM_OK) return status;
        if (!parsed.has_keys) {
            store_default(index, std::move(page));
        } else {
            CCsv keys;
            keys.Split(parsed.keys);
            if (!check_keys(keys)) {
                const std::string joined = keys.Join();
                KXTRACE(kLevelError, "Group code must be 2 bytes: %s", joined.c_str());
                return KXSM_E_INVALID_ARG;
            }
            store_keyed(index, keys, std::move(page));
        }
        ++index;
    }
    if (defaults != 1) {
        const std::string text(setting);
        KXTRACE(kLevelError, "Default URL aleart file appears %d times: %s", defaults,
                text.c_str());
        return KXSM_E_INVALID_ARG;
    }
    return KXSM_OK;
}

}  // namespace

// ---- CCsv -------------------------------------------------------------------

void CCsv::Split(std::string_view text) {
    fields_.clear();
    if (text.empty()) return;
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
                field.push_back('"');
                ++i;
            } else {
                quoted = !quoted;
            }
        } else if (c == ',' && !quoted) {
            fields_.push_back(std::move(field));
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    fields_.push_back(std::move(field));
}

std::string CCsv::Join() const {
    std::string out;
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (i != 0) out.push_back(',');
        const std::string& field = fields_[i];
        const bool quote = field.find(',') != std::string::npos;
        if (quote) out.push_back('"');
        for (char c : field) {
            if (c == '"') out.push_back('"');
            out.push_back(c);
        }
        if (quote) out.push_back('"');
    }
    return out;
}

// ---- CAltContents -----------------------------------------------------------

int32_t CAltContents::Load(const void* module_handle, const char* file_name) {
    if (file_name == nullptr || *file_name == '\0') {
        text_.clear();
        return KXSM_OK;
    }
    return LoadFromFolder(KxCommon::GetApplicationPath(module_handle), file_name);
}

int32_t CAltContents::LoadFromFolder(const std::string& folder, const char* file_name) {
    text_.clear();
    if (file_name == nullptr || *file_name == '\0') return KXSM_OK;
    KXTRACE(kLevelTrace, "Loading: '%s'", file_name);
    if (folder.empty()) {
        KXTRACE(kLevelError, "GetApplicationPath() failed");
        return KXSM_E_FAIL;
    }
    std::string path;
    try {
        path = folder + file_name;
    } catch (const std::bad_alloc&) {
        KXTRACE(kLevelError, "CAltContents::Load - No memory");
        return KXSM_E_NO_MEMORY;
    }
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        const int error = errno;
        KXTRACE(kLevelError, "::fopen() failed (file='%s', errno=%d: %s)", path.c_str(), error,
                ErrnoText(error).c_str());
        return error == ENOENT ? KXSM_E_FILE_NOT_FOUND : KXSM_E_FILE_IO;
    }
    int32_t status = KXSM_OK;
    try {
        char chunk[kReadChunk];
        for (;;) {
            const size_t got = std::fread(chunk, 1, sizeof(chunk), file);
            text_.append(chunk, got);
            if (got < sizeof(chunk)) {
                if (std::ferror(file)) {
                    const int error = errno;
                    KXTRACE(kLevelError, "::fread() failed (file='%s', errno=%d: %s)",
                            path.c_str(), error, ErrnoText(error).c_str());
                    status = KXSM_E_FILE_IO;
                }
                break;
            }
        }
        if (status == KXSM_OK) InsertBaseElement(text_, folder);
    } catch (const std::bad_alloc&) {
        KXTRACE(kLevelError, "CAltContents::Load - No memory");
        status = KXSM_E_NO_MEMORY;
    }
    std::fclose(file);
    if (status != KXSM_OK) text_.clear();
    return status;
}

// ---- CAlertPages ------------------------------------------------------------

int32_t CAlertPages::LoadUrlAlertPages(const std::string& folder, std::string_view setting) {
    group_index_.clear();
    url_pages_.clear();
    try {
        return LoadPageList(
            folder, setting,
            [this](uint32_t index, CAltContents&& page) {
                group_index_[kDefaultKey] = index;
                url_pages_[index] = std::move(page);
            },
            [](const CCsv& keys) {
                for (const std::string& key : keys.Fields())
                    if (key.size() != 2) return false;
                return true;
            },
            [this](uint32_t index, const CCsv& keys, CAltContents&& page) {
                for (const std::string& key : keys.Fields()) {
                    const std::string upper{AsciiUpper(key[0]), AsciiUpper(key[1])};
                    group_index_[upper] = index;
                }
                url_pages_[index] = std::move(page);
            });
    } catch (const std::bad_alloc&) {
        KXTRACE(kLevelError, "CAlertPages - No memory for the URL alert pages");
        return KXSM_E_NO_MEMORY;
    }
}

int32_t CAlertPages::LoadCredibilityPages(const std::string& folder, std::string_view setting) {
    credibility_pages_.clear();
    try {
        return LoadPageList(
            folder, setting,
            [this](uint32_t, CAltContents&& page) {
                credibility_pages_[kDefaultKey] = std::move(page);
            },
            [](const CCsv&) { return true; },
            [this](uint32_t, const CCsv& keys, CAltContents&& page) {
                for (const std::string& key : keys.Fields()) credibility_pages_[key] = page;
            });
    } catch (const std::bad_alloc&) {
        KXTRACE(kLevelError, "CAlertPages - No memory for the URL credibility alert pages");
        return KXSM_E_NO_MEMORY;
    }
}

int32_t CAlertPages::Initialize(const void* module_handle, const KxsmCommonConfig& record,
                                const Reporter& report) {
    return InitializeInFolder(KxCommon::GetApplicationPath(module_handle), record, report);
}

int32_t CAlertPages::InitializeInFolder(const std::string& folder, const KxsmCommonConfig& record,
                                        const Reporter& report) {
    KxpxSingleLock lock(&lock_);
    // A record field need not hold a NUL; the copy bounds it.
    auto load_single = [&folder](CAltContents& page, std::string_view name) {
        try {
            return page.LoadFromFolder(folder, std::string(name).c_str());
        } catch (const std::bad_alloc&) {
            page.Clear();
            KXTRACE(kLevelError, "CAltContents::Load - No memory");
            return KXSM_E_NO_MEMORY;
        }
    };
    int32_t status = LoadUrlAlertPages(folder, FieldView(record.url_alert_definition));
    if (status != KXSM_OK) {
        KXTRACE(kLevelError, "Failed to initialize URL alert page (err=%ld)", status);
    } else if ((status = LoadCredibilityPages(
                    folder, FieldView(record.url_credibility_definition))) != KXSM_OK) {
        KXTRACE(kLevelError, "Failed to initialize URL credibility alert page (err=%ld)", status);
    } else if ((status = load_single(host_alert_, FieldView(record.host_alert_page))) != KXSM_OK) {
        KXTRACE(kLevelError, "Failed to initialize Host alert page (err=%ld)", status);
    } else if ((status = load_single(host_error_, FieldView(record.host_error_page))) != KXSM_OK) {
        KXTRACE(kLevelError, "Failed to initialize Host error page (err=%ld)", status);
    } else if ((status = load_single(privacy_alert_, FieldView(record.privacy_alert_page))) !=
               KXSM_OK) {
        KXTRACE(kLevelError, "Failed to initialize Privacy Protection alert page (err=%ld)",
                status);
    } else if ((status = load_single(content_scan_alert_,
                                     FieldView(record.content_scan_alert_page))) != KXSM_OK) {
        KXTRACE(kLevelError, "Failed to initialize Http Content Scan alert page (err=%ld)", status);
    }
    if (status != KXSM_OK && report) report(status);
    return status;
}

int32_t CAlertPages::UrlAlertPage(std::string_view group_code, std::string& page) const {
    KxpxSingleLock lock(&lock_);
    try {
        page.clear();
        auto index = group_index_.find(group_code);
        if (index == group_index_.end()) index = group_index_.find(kDefaultKey);
        if (index == group_index_.end()) return KXSM_OK;
        const auto found = url_pages_.find(index->second);
        if (found != url_pages_.end()) page = found->second.Text();
        return KXSM_OK;
    } catch (const std::bad_alloc&) {
        return KXSM_E_NO_MEMORY;
    }
}

int32_t CAlertPages::CredibilityPage(std::string_view key, std::string& page) const {
    KxpxSingleLock lock(&lock_);
    try {
        page.clear();
        auto found = credibility_pages_.find(key);
        if (found == credibility_pages_.end()) found = credibility_pages_.find(kDefaultKey);
        if (found != credibility_pages_.end()) page = found->second.Text();
        return KXSM_OK;
    } catch (const std::bad_alloc&) {
        return KXSM_E_NO_MEMORY;
    }
}

int32_t CAlertPages::SinglePage(Single which, std::string& page) const {
    KxpxSingleLock lock(&lock_);
    const CAltContents* source = nullptr;
    switch (which) {
        case Single::HostAlert: source = &host_alert_; break;
        case Single::HostError: source = &host_error_; break;
        case Single::Privacy: source = &privacy_alert_; break;
        case Single::ContentScan: source = &content_scan_alert_; break;
    }
    try {
        page.clear();
        if (source != nullptr) page = source->Text();
        return KXSM_OK;
    } catch (const std::bad_alloc&) {
        return KXSM_E_NO_MEMORY;
    }
}

size_t CAlertPages::UrlAlertPageCount() const {
    KxpxSingleLock lock(&lock_);
    return url_pages_.size();
}

size_t CAlertPages::CredibilityKeyCount() const {
    KxpxSingleLock lock(&lock_);
    return credibility_pages_.size();
}
