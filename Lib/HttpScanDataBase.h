// One content block and its chain of payload records, held for the length
// of one scan call. Every feature reads and rewrites the message through it;
// all memory of the block and of the records comes from the host's
// allocator and goes back through its release function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kxsm/KxsmHttp.h"

class CHttpScanDataBase {
public:
    // Ownership mode: the scan data owns the block and every record it holds.
    static constexpr uint32_t kOwnsBlock = 1;

    // Takes `block` (may be null) with every record of its chain. When the
    // payload list cannot be built the block is left to its owner and not
    // held (HoldsBlock() answers false).
    CHttpScanDataBase(KxsmAllocBlockFn alloc, KxsmFreeBlockFn release, KxsmContentBlock* block);
    virtual ~CHttpScanDataBase();
    CHttpScanDataBase(const CHttpScanDataBase&) = delete;
    CHttpScanDataBase& operator=(const CHttpScanDataBase&) = delete;

    // Appends a body record over `data` (from AllocBlock; for the file kind
    // a NUL-terminated path). On success the record and its data are the
    // scan data's; on failure (-1 empty list, -7 no record) `data` stays the
    // caller's. An existing body is released first.
    virtual int32_t AppendBody(void* data, uint32_t storage, uint32_t size);
    // Whether GetScanData hands ownership of the block over.
    virtual bool DetachOnGetScanData();

    // ---- the block ---------------------------------------------------------
    // Rebuilds the block's chain in list order and hands the block over;
    // null (with an error trace) when none is held.
    KxsmContentBlock* GetScanData();
    // Lets go of the block and every record unchanged and answers the block.
    KxsmContentBlock* Detach();
    // Releases the block and every record.
    void Reset();
    // Reset, then a new zero-filled block: 0 or -7.
    int32_t NewBlock();
    bool HoldsBlock() const { return block_ != nullptr; }
    // The block whose fields (direction, flags, URL) the features read.
    KxsmContentBlock* ContentBlock() const { return block_; }

    // ---- the payload list --------------------------------------------------
    size_t PayloadCount() const { return payloads_.size(); }
    KxsmPayload* PayloadAt(size_t index) const { return payloads_[index]; }

    // ---- start lines and header lines --------------------------------------
    std::string GetRequestLine() const;
    std::string GetStatusLine() const;
    // New start line placed first: 0, -3 for a null text, -7.
    int32_t AddRequestLine(std::string_view text);
    int32_t AddRequestLine(const char* text);
    int32_t AddStatusLine(std::string_view text);
    int32_t AddStatusLine(const char* text);
    bool RemoveRequestLine();
    // A header line with its CR LF, placed before the body: 0 or -7.
    int32_t AddHeader(std::string_view line);
    // Index of the first in-memory header line starting with `name` (ASCII
    // case ignored), or PayloadCount().
    size_t FindHeader(std::string_view name) const;
    // True with the value when the first matching line holds a colon;
    // `value` is untouched otherwise.
    bool GetHeaderValue(std::string_view name, std::string& value) const;
    bool RemoveHeader(std::string_view name);
    // Bytes of every record that is not the body.
    uint32_t GetHeaderSize() const;
    // Copies whole non-body records while they fit; answers the bytes copied.
    uint32_t CopyHeader(void* buffer, uint32_t capacity) const;

    // ---- body --------------------------------------------------------------
    bool HasBody() const;
    // The bytes, or the file path; null without a body.
    void* GetBody() const;
    // Memory: the size field; file: the file's size (-1 when unreadable);
    // 0 without a body.
    int64_t GetBodySize() const;
    // Appends a copy of `bytes` as a memory body; on failure nothing is left
    // allocated.
    int32_t AppendBodyCopy(const void* bytes, uint32_t size);

    // ---- block fields ------------------------------------------------------
    // All bits of `mask` set in the block's flags (false without a block).
    bool TestFlags(uint32_t mask) const;
    bool Is1stScan() const { return TestFlags(KXSM_CB_1ST_SCAN); }
    void GetBodySha1(uint8_t* digest) const;
    uint32_t GetMethodCode() const;

protected:
    // The body record (the last one) or null.
    KxsmPayload* BodyPayload() const;
    // Removes the record at `index` from the list and releases it.
    void RemoveAt(size_t index);
    // Frees a record's data (after deleting its file) and the record.
    void ReleasePayload(KxsmPayload* payload);
    // A zeroed record from the host's allocator, or null.
    KxsmPayload* NewPayload();
    // A memory record holding a copy of `text` with a NUL after it.
    KxsmPayload* NewLinePayload(uint32_t type, std::string_view text);
    int32_t AddStartLine(uint32_t type, std::string_view text);
    static std::string_view TextOf(const KxsmPayload* payload);

    KxsmAllocBlockFn alloc_;
    KxsmFreeBlockFn release_;
    // The order of the records while the block is held.
    std::vector<KxsmPayload*> payloads_;
    KxsmContentBlock* block_ = nullptr;
    uint32_t mode_ = kOwnsBlock;

private:
    void Attach(KxsmContentBlock* block);
};
