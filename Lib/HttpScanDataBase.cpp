#include "HttpScanDataBase.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "HttpParseUtil.h"
#include "KxTrace.h"
#include "Utility.h"

using KxCommon::kLevelError;

CHttpScanDataBase::CHttpScanDataBase(KxsmAllocBlockFn alloc, KxsmFreeBlockFn release,
                                     KxsmContentBlock* block)
    : alloc_(alloc), release_(release) {
    if (block != nullptr) Attach(block);
}

CHttpScanDataBase::~CHttpScanDataBase() { Reset(); }

void CHttpScanDataBase::Attach(KxsmContentBlock* block) {
    Reset();
    // Build the list aside, so that a failure leaves nothing half-owned.
    std::vector<KxsmPayload*> list;
    try {
        for (KxsmPayload* p = block->payloads; p != nullptr; p = p->next) list.push_back(p);
    } catch (const std::bad_alloc&) {
        KXTRACE(kLevelError, "CHttpScanDataBase::Attach: No memory for the payload list");
        return;
    }
    payloads_.swap(list);
    block_ = block;
}

KxsmContentBlock* CHttpScanDataBase::GetScanData() {
    if (block_ == nullptr) {
        KXTRACE(kLevelError, "[KxsmHttp] GetScanData() failed: No scan data");
        return nullptr;
    }
    KxsmContentBlock* block = block_;
    const bool detach = DetachOnGetScanData();
    if (detach) block_ = nullptr;
    block->payloads = payloads_.empty() ? nullptr : payloads_.front();
    for (size_t i = 0; i < payloads_.size(); ++i) {
        payloads_[i]->next = i + 1 < payloads_.size() ? payloads_[i + 1] : nullptr;
    }
    if (detach) payloads_.clear();
    return block;
}

KxsmContentBlock* CHttpScanDataBase::Detach() {
    KxsmContentBlock* block = block_;
    block_ = nullptr;
    payloads_.clear();
    return block;
}

void CHttpScanDataBase::Reset() {
    if (release_ != nullptr) release_(block_);
    block_ = nullptr;
    while (!payloads_.empty()) {
        KxsmPayload* last = payloads_.back();
        payloads_.pop_back();
        ReleasePayload(last);
    }
}

int32_t CHttpScanDataBase::NewBlock() {
    Reset();
    void* block = alloc_(KXSM_CONTENT_BLOCK_SIZE);
    if (block == nullptr) return KXSM_E_NO_MEMORY;
    std::memset(block, 0, KXSM_CONTENT_BLOCK_SIZE);
    block_ = static_cast<KxsmContentBlock*>(block);
    return KXSM_OK;
}

bool CHttpScanDataBase::DetachOnGetScanData() { return true; }

// ---- records ---------------------------------------------------------------

KxsmPayload* CHttpScanDataBase::NewPayload() {
    void* p = alloc_(sizeof(KxsmPayload));
    if (p == nullptr) return nullptr;
    std::memset(p, 0, sizeof(KxsmPayload));
    return static_cast<KxsmPayload*>(p);
}

KxsmPayload* CHttpScanDataBase::NewLinePayload(uint32_t type, std::string_view text) {
    KxsmPayload* payload = NewPayload();
    if (payload == nullptr) return nullptr;
    const uint32_t size = static_cast<uint32_t>(text.size());
    char* data = static_cast<char*>(alloc_(size + 1));
    if (data == nullptr) {
        release_(payload);
        return nullptr;
    }
    if (size != 0) std::memcpy(data, text.data(), size);
    data[size] = '\0';
    payload->type = type;
    payload->storage = KXSM_STORAGE_MEMORY;
    payload->data = data;
    payload->size = size;
    return payload;
}

void CHttpScanDataBase::ReleasePayload(KxsmPayload* payload) {
    if (payload == nullptr) return;
    if (payload->storage == KXSM_STORAGE_FILE && payload->data != nullptr) {
        std::remove(static_cast<const char*>(payload->data));
    }
    if (payload->data != nullptr) release_(payload->data);
    release_(payload);
}

void CHttpScanDataBase::RemoveAt(size_t index) {
    KxsmPayload* payload = payloads_[index];
    payloads_.erase(payloads_.begin() + static_cast<std::ptrdiff_t>(index));
    ReleasePayload(payload);
}

std::string_view CHttpScanDataBase::TextOf(const KxsmPayload* payload) {
    if (payload->data == nullptr) return {};
    return {static_cast<const char*>(payload->data), payload->size};
}

KxsmPayload* CHttpScanDataBase::BodyPayload() const {
    if (payloads_.empty() || payloads_.back()->type != KXSM_PAYLOAD_BODY) return nullptr;
    return payloads_.back();
}

// ---- start lines and header lines ------------------------------------------

std::string CHttpScanDataBase::GetRequestLine() const {
    for (const KxsmPayload* p : payloads_) {
        if (p->type == KXSM_PAYLOAD_REQUEST_LINE) return std::string(TextOf(p));
    }
    return {};
}

std::string CHttpScanDataBase::GetStatusLine() const {
    for (const KxsmPayload* p : payloads_) {
        if (p->type == KXSM_PAYLOAD_STATUS_LINE) return std::string(TextOf(p));
    }
    return {};
}

int32_t CHttpScanDataBase::AddStartLine(uint32_t type, std::string_view text) {
    KxsmPayload* payload = NewLinePayload(type, text);
    if (payload == nullptr) return KXSM_E_NO_MEMORY;
    try {
        payloads_.insert(payloads_.begin(), payload);
    } catch (const std::bad_alloc&) {
        ReleasePayload(payload);
        return KXSM_E_NO_MEMORY;
    }
    return KXSM_OK;
}

int32_t CHttpScanDataBase::AddRequestLine(std::string_view text) {
    return AddStartLine(KXSM_PAYLOAD_REQUEST_LINE, text);
}

int32_t CHttpScanDataBase::AddRequestLine(const char* text) {
    if (text == nullptr) return KXSM_E_INVALID_ARG;
    return AddRequestLine(std::string_view(text));
}

int32_t CHttpScanDataBase::AddStatusLine(std::string_view text) {
    return AddStartLine(KXSM_PAYLOAD_STATUS_LINE, text);
}

int32_t CHttpScanDataBase::AddStatusLine(const char* text) {
    if (text == nullptr) return KXSM_E_INVALID_ARG;
    return AddStatusLine(std::string_view(text));
}

bool CHttpScanDataBase::RemoveRequestLine() {
    for (size_t i = 0; i < payloads_.size(); ++i) {
        if (payloads_[i]->type == KXSM_PAYLOAD_REQUEST_LINE) {
            RemoveAt(i);
            return true;
        }
    }
    return false;
}

int32_t CHttpScanDataBase::AddHeader(std::string_view line) {
    KxsmPayload* payload = NewLinePayload(KXSM_PAYLOAD_HEADER_LINE, line);
    if (payload == nullptr) return KXSM_E_NO_MEMORY;
    try {
        auto at = BodyPayload() != nullptr ? payloads_.end() - 1 : payloads_.end();
        payloads_.insert(at, payload);
    } catch (const std::bad_alloc&) {
        ReleasePayload(payload);
        return KXSM_E_NO_MEMORY;
    }
    return KXSM_OK;
}

size_t CHttpScanDataBase::FindHeader(std::string_view name) const {
    for (size_t i = 0; i < payloads_.size(); ++i) {
        const KxsmPayload* p = payloads_[i];
        if (p->type == KXSM_PAYLOAD_HEADER_LINE && p->storage == KXSM_STORAGE_MEMORY &&
            CHttpHeaderContainer::NameMatches(TextOf(p), name)) {
            return i;
        }
    }
    return payloads_.size();
}

bool CHttpScanDataBase::GetHeaderValue(std::string_view name, std::string& value) const {
    const size_t at = FindHeader(name);
    if (at == payloads_.size()) return false;
    return CHttpHeaderContainer::ValueOf(TextOf(payloads_[at]), &value);
}

bool CHttpScanDataBase::RemoveHeader(std::string_view name) {
    const size_t at = FindHeader(name);
    if (at == payloads_.size()) return false;
    RemoveAt(at);
    return true;
}

uint32_t CHttpScanDataBase::GetHeaderSize() const {
    uint32_t size = 0;
    for (const KxsmPayload* p : payloads_) {
        if (p->type != KXSM_PAYLOAD_BODY) size += p->size;
    }
    return size;
}

uint32_t CHttpScanDataBase::CopyHeader(void* buffer, uint32_t capacity) const {
    if (buffer == nullptr) return 0;
    uint32_t copied = 0;
    for (const KxsmPayload* p : payloads_) {
        if (p->type == KXSM_PAYLOAD_BODY) continue;
        if (p->size > capacity - copied) break;
        if (p->size != 0 && p->data != nullptr) {
            std::memcpy(static_cast<char*>(buffer) + copied, p->data, p->size);
        }
        copied += p->size;
    }
    return copied;
}

// ---- body ------------------------------------------------------------------

bool CHttpScanDataBase::HasBody() const { return BodyPayload() != nullptr; }

void* CHttpScanDataBase::GetBody() const {
    const KxsmPayload* body = BodyPayload();
    return body != nullptr ? body->data : nullptr;
}

int64_t CHttpScanDataBase::GetBodySize() const {
    const KxsmPayload* body = BodyPayload();
    if (body == nullptr) return 0;
    if (body->storage == KXSM_STORAGE_FILE) {
        if (body->data == nullptr) return -1;
        return KxCommon::GetFileSize(static_cast<const char*>(body->data));
    }
    return body->size;
}

int32_t CHttpScanDataBase::AppendBody(void* data, uint32_t storage, uint32_t size) {
    KxsmPayload* payload = NewPayload();
    if (payload == nullptr) return KXSM_E_NO_MEMORY;
    payload->type = KXSM_PAYLOAD_BODY;
    payload->storage = storage;
    payload->data = data;
    payload->size = storage == KXSM_STORAGE_MEMORY ? size : 0;
    if (payloads_.empty()) {
        KXTRACE(kLevelError, "No payload in a scan data when appending a body payload");
        release_(payload);
        return KXSM_E_FAIL;
    }
    if (payloads_.back()->type == KXSM_PAYLOAD_BODY) {
        KXTRACE(kLevelError, "A body exists in a scan data when appending another one");
        // The new body takes the old one's place, so the list needs no room.
        ReleasePayload(payloads_.back());
        payloads_.back() = payload;
        return KXSM_OK;
    }
    try {
        payloads_.push_back(payload);
    } catch (const std::bad_alloc&) {
        release_(payload);
        return KXSM_E_NO_MEMORY;
    }
    return KXSM_OK;
}

int32_t CHttpScanDataBase::AppendBodyCopy(const void* bytes, uint32_t size) {
    void* copy = alloc_(size);
    if (copy == nullptr) return KXSM_E_NO_MEMORY;
    if (size != 0 && bytes != nullptr) std::memcpy(copy, bytes, size);
    const int32_t status = AppendBody(copy, KXSM_STORAGE_MEMORY, size);
    // A body that was not taken would otherwise be lost to everyone.
    if (status != KXSM_OK) release_(copy);
    return status;
}

// ---- block fields ----------------------------------------------------------

bool CHttpScanDataBase::TestFlags(uint32_t mask) const {
    return block_ != nullptr && (block_->flags & mask) == mask;
}

void CHttpScanDataBase::GetBodySha1(uint8_t* digest) const {
    if (block_ != nullptr && digest != nullptr) {
        std::memcpy(digest, block_->body_sha1, sizeof(block_->body_sha1));
    }
}

uint32_t CHttpScanDataBase::GetMethodCode() const { return block_ != nullptr ? block_->method : 0; }
