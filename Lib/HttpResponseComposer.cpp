#include "HttpResponseComposer.h"

#include <cinttypes>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "HttpParseUtil.h"
#include "KxAscii.h"
#include "KxTrace.h"
#include "Utility.h"

using KxCommon::kLevelError;

namespace {

constexpr std::string_view kContentLength = "Content-Length:";

enum class Version { kHttp11, kHttp10, kOther };

// The version of the start line that the response replaces, and whether it
// answers a CONNECT; false when the line does not parse.
bool FindVersion(const CHttpScanData& data, Version& version, bool& tunnel) {
    uint32_t major = 0;
    uint32_t minor = 0;
    tunnel = false;
    try {
        const KxsmContentBlock* block = data.ContentBlock();
        if (block != nullptr && block->direction == KXSM_DIRECTION_REQUEST) {
            CHttpParseUtil parser;
            if (!parser.SetRequestLine(data.GetRequestLine())) return false;
            major = parser.GetMajor();
            minor = parser.GetMinor();
            tunnel = KxPlatform::AsciiEqualsNoCase(parser.GetMethod(), "CONNECT");
        } else {
            const std::string line = data.GetStatusLine();
            CHttpParseUtil parser;
            if (parser.SetStatusLine(line)) {
                major = parser.GetMajor();
                minor = parser.GetMinor();
            } else {
                // Before the first response scan the start-line record may
                // still hold the request line.
                if (!data.TestFlags(KXSM_CB_PRE_1ST_SCAN)) return false;
                CHttpParseUtil request;
                if (!request.SetRequestLine(line)) return false;
                major = request.GetMajor();
                minor = request.GetMinor();
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (major == 1 && minor == 1) {
        version = Version::kHttp11;
    } else if (major == 1 && minor == 0) {
        version = Version::kHttp10;
    } else {
        version = Version::kOther;
    }
    return true;
}

// Adds the start line and the headers while each add succeeds.
int32_t AddLines(CHttpScanData& data, std::string_view status_line,
                 std::initializer_list<std::string_view> headers) {
    int32_t status = data.AddStatusLine(status_line);
    for (std::string_view header : headers) {
        if (status != KXSM_OK) break;
        status = data.AddHeader(header);
    }
    return status;
}

int32_t ComposeBlock(CHttpScanData& data, Version version) {
    if (version == Version::kHttp11) {
        return AddLines(data, "HTTP/1.1 403 Forbidden\r\n", {"Connection: close\r\n"});
    }
    return AddLines(data, "HTTP/1.0 403 Forbidden\r\n", {});
}

// A 2xx answer to a CONNECT opens the tunnel: a page in its place is a
// refusal.
int32_t ComposePage(CHttpScanData& data, Version version, bool tunnel, const char* page,
                    uint32_t length) {
    int32_t status =
        version == Version::kHttp11
            ? AddLines(data, tunnel ? "HTTP/1.1 403 Forbidden\r\n" : "HTTP/1.1 200 OK\r\n",
                       {"Connection: close\r\n", "Cache-Control: no-cache\r\n"})
            : AddLines(data, tunnel ? "HTTP/1.0 403 Forbidden\r\n" : "HTTP/1.0 200 OK\r\n",
                       {"Pragma: no-cache\r\n"});
    if (status == KXSM_OK) status = data.AddHeader("Expires: 0\r\n");
    if (status != KXSM_OK || page == nullptr) return status;
    status = data.AddHeader("Content-Type: text/html\r\n");
    if (status != KXSM_OK) return status;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "Content-Length: %" PRIu32 "\r\n", length);
    if (n < 1 || static_cast<size_t>(n) >= sizeof line) return KXSM_E_FAIL;
    status = data.AddHeader(std::string_view(line, static_cast<size_t>(n)));
    if (status != KXSM_OK) return status;
    return data.AppendBodyCopy(page, length);
}

// Header lines that RemoveHeader(name) would take, one after another.
size_t CountHeaders(const CHttpScanData& data, std::string_view name) {
    size_t count = 0;
    for (size_t i = 0; i < data.PayloadCount(); ++i) {
        const KxsmPayload* p = data.PayloadAt(i);
        if (p->type != KXSM_PAYLOAD_HEADER_LINE || p->storage != KXSM_STORAGE_MEMORY) continue;
        const std::string_view text =
            p->data != nullptr ? std::string_view(static_cast<const char*>(p->data), p->size)
                               : std::string_view();
        if (CHttpHeaderContainer::NameMatches(text, name)) ++count;
    }
    return count;
}

}  // namespace

namespace {

enum class Shape { kBlock, kPage };

bool Compose(Shape shape, const char* page, uint32_t length, CHttpScanData& data) {
    Version version = Version::kOther;
    bool tunnel = false;
    if (!FindVersion(data, version, tunnel)) return false;

    // The message is gone from here on, whatever the outcome.
    if (data.NewBlock() != KXSM_OK) return false;
    if (version == Version::kOther) return false;

    const int32_t status = shape == Shape::kBlock ? ComposeBlock(data, version)
                                                  : ComposePage(data, version, tunnel, page, length);
    if (status != KXSM_OK) {
        // A half-composed response would go out as it is: start again from
        // an empty block.
        data.NewBlock();
        return false;
    }
    return true;
}

}  // namespace

bool SetBlockResponse(CHttpScanData& data) { return Compose(Shape::kBlock, nullptr, 0, data); }

bool SetResponsePage(const char* page, uint32_t length, CHttpScanData& data) {
    return Compose(Shape::kPage, page, length, data);
}

bool AdjustContentLength(CHttpScanData& data) {
    if (!data.HasBody()) {
        KXTRACE(kLevelError, "AdjustContentLength: No body");
        return false;
    }
    const KxsmPayload* body = data.PayloadAt(data.PayloadCount() - 1);
    int64_t size = -1;
    if (body->storage == KXSM_STORAGE_FILE) {
        const char* path = static_cast<const char*>(body->data);
        if (path != nullptr) size = KxCommon::GetFileSize(path);
        if (size < 0) {
            KXTRACE(kLevelError, "Failed to get file size (file=%s)", path != nullptr ? path : "");
            return false;
        }
    } else {
        // A body held in memory has its size in the record; its bytes are
        // no path.
        size = body->size;
    }

    const size_t old_lines = CountHeaders(data, kContentLength);
    if (old_lines == 0) return true;

    char line[512];
    const int n = std::snprintf(line, sizeof line, "Content-Length: %" PRId64 "\r\n", size);
    if (n < 1) {
        KXTRACE(kLevelError, "::_snprintf() failed (size=%I64d, file=%s)", size,
                body->storage == KXSM_STORAGE_FILE ? static_cast<const char*>(body->data) : "");
        return false;
    }
    // The new line goes in before the old ones go, so that a failed
    // allocation leaves the message as it was rather than without a length.
    if (data.AddHeader(std::string_view(line, static_cast<size_t>(n))) != KXSM_OK) {
        KXTRACE(kLevelError, "AdjustContentLength: No memory for the header (size=%I64d)", size);
        return false;
    }
    // The new line follows every old one, so the first matches are the old.
    for (size_t i = 0; i < old_lines; ++i) data.RemoveHeader(kContentLength);
    return true;
}
