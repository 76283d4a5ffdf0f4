// Alert page templates: one HTML page per CAltContents, read into memory so
// a blocked request never waits for a file, and the set of pages the scan
// manager holds (URL alert pages by category group, credibility pages by
// key, four single pages) behind the alert page lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "KxpxLock.h"
#include "kxsm/KxsmHttp.h"

// A comma-separated list. Commas inside double quotes do not split; a
// double quote toggles quoting and is dropped, two in a row leave one.
// Nothing is trimmed.
class CCsv {
public:
    CCsv() = default;
    virtual ~CCsv() = default;

    // Replaces the fields. An empty text gives none; a trailing comma gives
    // a last, empty field. Throws std::bad_alloc.
    void Split(std::string_view text);
    // The fields separated by ","; a field with a comma is quoted and its
    // quotes doubled. Throws std::bad_alloc.
    std::string Join() const;

    const std::vector<std::string>& Fields() const { return fields_; }

private:
    std::vector<std::string> fields_;
};

class CAltContents {
public:
    CAltContents() = default;
    virtual ~CAltContents() { text_.clear(); }
    CAltContents(const CAltContents&) = default;
    CAltContents& operator=(const CAltContents&) = default;
    CAltContents(CAltContents&&) noexcept = default;
    CAltContents& operator=(CAltContents&&) noexcept = default;

    // Reads `file_name` (relative to the folder of the module that contains
    // `module_handle`) and puts a base element pointing at that folder in
    // front of the page's head end tag. A null or empty name leaves the page
    // empty and answers 0. 0, -1 module folder unknown, -6 no such file,
    // -7 no memory, -8 open or read failure.
    int32_t Load(const void* module_handle, const char* file_name);
    // The same with the module's folder given (ending in the separator); an
    // empty folder counts as unknown.
    int32_t LoadFromFolder(const std::string& folder, const char* file_name);

    const std::string& Text() const { return text_; }
    void Clear() { text_.clear(); }

private:
    std::string text_;
};

// Every alert page of the module. Initialisation and lookups hold the
// alert page lock, so a lookup sees either the old or the new pages.
class CAlertPages {
public:
    enum class Single { HostAlert, HostError, Privacy, ContentScan };
    // Receives the status of a failed initialisation, once.
    using Reporter = std::function<void(int32_t status)>;

    CAlertPages() = default;
    virtual ~CAlertPages() = default;
    CAlertPages(const CAlertPages&) = delete;
    CAlertPages& operator=(const CAlertPages&) = delete;

    // Loads every page the record names, files relative to the folder of
    // the module that contains `module_handle`. 0, or the status of the
    // first step that failed (traced and handed to `report`); the steps
    // after it keep their previous pages.
    int32_t Initialize(const void* module_handle, const KxsmCommonConfig& record,
                       const Reporter& report);
    // The same with the module's folder given (ending in the separator).
    int32_t InitializeInFolder(const std::string& folder, const KxsmCommonConfig& record,
                               const Reporter& report);

    // Copies of page texts; a page that is not there gives an empty text.
    // 0, or -7 when the copy cannot be made.
    // By category group code, exactly as given; unknown codes get "DT".
    int32_t UrlAlertPage(std::string_view group_code, std::string& page) const;
    // By credibility key as written; unknown keys get "DT".
    int32_t CredibilityPage(std::string_view key, std::string& page) const;
    int32_t SinglePage(Single which, std::string& page) const;

    // Number of URL alert pages and credibility keys loaded (tests, tools).
    size_t UrlAlertPageCount() const;
    size_t CredibilityKeyCount() const;

private:
    int32_t LoadUrlAlertPages(const std::string& folder, std::string_view setting);
    int32_t LoadCredibilityPages(const std::string& folder, std::string_view setting);

    // Guarded by lock_.
    std::map<std::string, uint32_t, std::less<>> group_index_;
    std::map<uint32_t, CAltContents> url_pages_;
    std::map<std::string, CAltContents, std::less<>> credibility_pages_;
    CAltContents host_alert_;
    CAltContents host_error_;
    CAltContents privacy_alert_;
    CAltContents content_scan_alert_;
    mutable CKxCriticalSection lock_;
};
