// Host side of the boundary: the host service table over a C++ interface.
// A host implements HostServices; BindHostServices gives the C table whose
// slots forward to it. One binding is active per process at a time, since
// the table's C functions carry no user pointer.
#pragma once

#include <cstdint>
#include <string>

#include "kxsm/KxsmHttp.h"

namespace KxHost {

class HostServices {
public:
    virtual ~HostServices() = default;
    virtual void ReportError(uint32_t proto, uint32_t module, int32_t status) = 0;
    virtual void GetTempFolder(char* buf, uint32_t size) = 0;
    virtual int32_t ReadConfig(uint32_t cls, uint32_t feature, uint32_t section, void* buf,
                               uint32_t* size) = 0;
    virtual int32_t WriteConfig(uint32_t cls, uint32_t feature, uint32_t section,
                                const void* buf, uint32_t size) = 0;
    virtual int32_t ReadConfigEx(uint32_t cls, uint32_t feature, uint32_t subtype,
                                 uint32_t zero, void* buf, uint32_t* size) = 0;
    virtual void* AllocBlock(uint32_t size) = 0;
    virtual void FreeBlock(void* block) = 0;
    virtual int32_t Notify(uint32_t proto, uint32_t feature, const void* rec,
                           uint32_t size) = 0;
    virtual int32_t NotifyEx(uint32_t proto, uint32_t feature, uint32_t subkind,
                             const void* rec, uint32_t size) = 0;
    virtual void PostEvent(uint32_t proto, uint32_t feature, uint32_t zero, const void* rec,
                           uint32_t size) = 0;
    virtual int32_t WriteLog(uint32_t proto, uint32_t feature, const char16_t* text,
                             uint32_t extra) = 0;
    virtual int32_t WriteLogEx(uint32_t proto, uint32_t one, uint32_t kind,
                               const char16_t* text, uint32_t scan_type) = 0;
    virtual void* CreateEngineContext(uint32_t proto, uint32_t feature) = 0;
    virtual void* CreateEngineContextEx(uint32_t proto, uint32_t feature, uint32_t sub) = 0;
    virtual void FreeEngineContext(void* engine) = 0;
    virtual int32_t EngineScan(void* engine, const KxsmEngineRequest* request,
                               KxsmEngineOutput* output) = 0;
    virtual void FreeEngineOutput(void* engine, KxsmEngineOutput* output) = 0;
    virtual uint8_t IsConfigChanged(uint32_t proto, uint32_t feature) = 0;
    virtual int32_t SharePreEvent(const void* header, KxsmShareResult* result,
                                  uint64_t* cookie) = 0;
    virtual int32_t SharePostEvent(const void* record, uint64_t cookie) = 0;
    virtual int32_t SendFeedback(const void* blob, uint32_t size, const char* schema_id) = 0;
    virtual void GetFileSha1(const char16_t* path, uint8_t digest[20]) = 0;
    virtual uint8_t GetProcessImagePath(uint32_t pid, char16_t* buf, uint32_t chars) = 0;
    virtual uint8_t CheckSha1SizeLimit(uint64_t file_size, uint64_t* limit) = 0;
    virtual int32_t IsFeedbackEnabled(uint32_t kind) = 0;
    virtual uint8_t IsFeedbackCacheEnabled(uint32_t one) = 0;
    virtual uint8_t IsFeedbackAllowed(uint32_t one) = 0;
    virtual void GetFeedbackCacheSettings(uint32_t* max_records, uint32_t* seconds) = 0;
    virtual uint8_t QueryProcInfo(uint32_t pid, char16_t* path, uint64_t* image_size,
                                  uint8_t sha1[20]) = 0;
    // Which of the optional slots (22, 23, 30) the table fills.
    virtual bool HasGetFileSha1() const { return true; }
    virtual bool HasGetProcessImagePath() const { return true; }
    virtual bool HasQueryProcInfo() const { return true; }
    // Whether the next context configuration record asks the module to
    // reload its common configuration (the host's settings changed since).
    virtual bool TakeConfigReload() { return false; }
    // Hands a taken reload back when no context carried it.
    virtual void GiveBackConfigReload() {}
};

// Routes the table's slots to `services` (null unbinds) and returns the
// table; slots 5 and 26 are null, optional slots null when not offered
// (read at binding time). While unbound every slot stays callable and
// answers failure (-1, null, 0) without doing anything; GetTempFolder
// answers an empty text. Unbind only when no call is in flight.
const KxsmHostTable* BindHostServices(HostServices* services);

// Sees the detection records and notifications that the module hands over
// on one thread, whichever services are bound: a host that runs a scan on
// that thread learns from them which features reported while it ran.
enum class RecordCall { WriteLog, WriteLogEx, Notify, NotifyEx };
class RecordObserver {
public:
    virtual ~RecordObserver() = default;
    // `subkind` is notifyEx's sub-kind, writelogEx's kind, else 0.
    virtual void Recorded(RecordCall call, uint32_t feature, uint32_t subkind) = 0;
};
// Sets the calling thread's observer (null: none); returns the one before.
RecordObserver* SetThreadRecordObserver(RecordObserver* observer);

// The system's temporary folder, ending in the separator, for GetTempFolder.
std::string SystemTempFolder();

// GetTempFolder's answer: `folder` when it fits the buffer with its NUL,
// else an empty text (a cut folder name would point elsewhere).
void FillTempFolder(const std::string& folder, char* buf, uint32_t size);

}  // namespace KxHost
