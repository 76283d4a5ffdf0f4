// The scan data with the moves of a payload between memory and temporary
// files. A record keeps its kind and data on every failure; a temporary
// file belongs to its record and goes when the record goes or the body moves
// back into memory.
#pragma once

#include <cstdint>
#include <string>

#include "HttpScanDataBase.h"

class CHttpScanData : public CHttpScanDataBase {
public:
    // Prefix of the temporary body files.
    static constexpr const char* kTempPrefix = "htt";
    // Statuses of the moves beside the common ones.
    static constexpr int32_t kBufferTooSmall = -2;  // also: file too big for memory
    static constexpr int32_t kNoTempFileName = -13;

    CHttpScanData(KxsmAllocBlockFn alloc, KxsmFreeBlockFn release, KxsmContentBlock* block)
        : CHttpScanDataBase(alloc, release, block) {}
    ~CHttpScanData() override = default;

    // Copies the record's bytes (or its file's) into `buffer`; `size` holds
    // the capacity in and the byte count out. 0, -2 too small, -3, -8.
    int32_t CopyPayloadToMemory(const KxsmPayload* payload, void* buffer, uint32_t* size) const;
    // Reads a file-kind record into a host block and deletes the file.
    // 0, -2 file above 4 GiB - 1, -3, -7, -8.
    int32_t ConvertPayloadToMemory(KxsmPayload* payload);
    // Writes a memory-kind record to a new "htt" file in `folder` (created
    // when missing). 0, -3, -7, -8, -13 no temporary file name.
    int32_t ConvertPayloadToFile(KxsmPayload* payload, const std::string& folder);

    // The same on the body record; -1 when the last record is not a body.
    int32_t CopyBodyToMemory(void* buffer, uint32_t* size) const;
    int32_t ConvertBodyToMemory();
    int32_t ConvertBodyToFile(const std::string& folder);
};
