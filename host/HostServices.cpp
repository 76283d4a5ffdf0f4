#include "HostServices.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "KxPlatform.h"

namespace KxHost {
namespace {

// The C table carries no user pointer, so the slots reach the services
// through one process-wide binding. Calls made while nothing is bound
// answer failure and touch nothing, so a module that outlives its host
// cannot crash through the table.
std::atomic<HostServices*> g_services{nullptr};

HostServices* Bound() { return g_services.load(std::memory_order_acquire); }

thread_local RecordObserver* t_observer = nullptr;

void Observe(RecordCall call, uint32_t feature, uint32_t subkind) {
    if (RecordObserver* o = t_observer) o->Recorded(call, feature, subkind);
}

extern "C" {

static void SlotReportError(uint32_t proto, uint32_t module, int32_t status) {
    if (HostServices* s = Bound()) s->ReportError(proto, module, status);
}

static void SlotGetTempFolder(char* buf, uint32_t size) {
    if (HostServices* s = Bound()) {
        s->GetTempFolder(buf, size);
    } else if (buf != nullptr && size > 0) {
        buf[0] = '\0'; // no folder rather than whatever the buffer held
    }
}

static int32_t SlotReadConfig(uint32_t cls, uint32_t feature, uint32_t section, void* buf,
                              uint32_t* size) {
    HostServices* s = Bound();
    return s ? s->ReadConfig(cls, feature, section, buf, size) : KXSM_E_FAIL;
}

static int32_t SlotWriteConfig(uint32_t cls, uint32_t feature, uint32_t section,
                               const void* buf, uint32_t size) {
    HostServices* s = Bound();
    return s ? s->WriteConfig(cls, feature, section, buf, size) : KXSM_E_FAIL;
}

static int32_t SlotReadConfigEx(uint32_t cls, uint32_t feature, uint32_t subtype,
                                uint32_t zero, void* buf, uint32_t* size) {
    HostServices* s = Bound();
    return s ? s->ReadConfigEx(cls, feature, subtype, zero, buf, size) : KXSM_E_FAIL;
}

static void* SlotAllocBlock(uint32_t size) {
    HostServices* s = Bound();
    return s ? s->AllocBlock(size) : nullptr;
}

static void SlotFreeBlock(void* block) {
    // Unbound: the block cannot be returned to the allocator that made it.
    if (HostServices* s = Bound()) s->FreeBlock(block);
}

static int32_t SlotNotify(uint32_t proto, uint32_t feature, const void* rec, uint32_t size) {
    Observe(RecordCall::Notify, feature, 0);
    HostServices* s = Bound();
    return s ? s->Notify(proto, feature, rec, size) : KXSM_E_FAIL;
}

static int32_t SlotNotifyEx(uint32_t proto, uint32_t feature, uint32_t subkind,
                            const void* rec, uint32_t size) {
    Observe(RecordCall::NotifyEx, feature, subkind);
    HostServices* s = Bound();
    return s ? s->NotifyEx(proto, feature, subkind, rec, size) : KXSM_E_FAIL;
}

static void SlotPostEvent(uint32_t proto, uint32_t feature, uint32_t zero, const void* rec,
                          uint32_t size) {
    if (HostServices* s = Bound()) s->PostEvent(proto, feature, zero, rec, size);
}

static int32_t SlotWriteLog(uint32_t proto, uint32_t feature, const char16_t* text,
                            uint32_t extra) {
    Observe(RecordCall::WriteLog, feature, 0);
    HostServices* s = Bound();
    return s ? s->WriteLog(proto, feature, text, extra) : KXSM_E_FAIL;
}

static int32_t SlotWriteLogEx(uint32_t proto, uint32_t one, uint32_t kind,
                              const char16_t* text, uint32_t scan_type) {
    Observe(RecordCall::WriteLogEx, one, kind);
    HostServices* s = Bound();
    return s ? s->WriteLogEx(proto, one, kind, text, scan_type) : KXSM_E_FAIL;
}

static void* SlotCreateEngineContext(uint32_t proto, uint32_t feature) {
    HostServices* s = Bound();
    return s ? s->CreateEngineContext(proto, feature) : nullptr;
}

static void* SlotCreateEngineContextEx(uint32_t proto, uint32_t feature, uint32_t sub) {
    HostServices* s = Bound();
    return s ? s->CreateEngineContextEx(proto, feature, sub) : nullptr;
}

static void SlotFreeEngineContext(void* engine) {
    if (HostServices* s = Bound()) s->FreeEngineContext(engine);
}

static int32_t SlotEngineScan(void* engine, const KxsmEngineRequest* request,
                              KxsmEngineOutput* output) {
    HostServices* s = Bound();
    return s ? s->EngineScan(engine, request, output) : KXSM_E_FAIL;
}

static void SlotFreeEngineOutput(void* engine, KxsmEngineOutput* output) {
    if (HostServices* s = Bound()) s->FreeEngineOutput(engine, output);
}

static uint8_t SlotIsConfigChanged(uint32_t proto, uint32_t feature) {
    HostServices* s = Bound();
    return s ? s->IsConfigChanged(proto, feature) : 0;
}

static int32_t SlotSharePreEvent(const void* header, KxsmShareResult* result,
                                 uint64_t* cookie) {
    HostServices* s = Bound();
    return s ? s->SharePreEvent(header, result, cookie) : KXSM_E_FAIL;
}

static int32_t SlotSharePostEvent(const void* record, uint64_t cookie) {
    HostServices* s = Bound();
    return s ? s->SharePostEvent(record, cookie) : KXSM_E_FAIL;
}

static int32_t SlotSendFeedback(const void* blob, uint32_t size, const char* schema_id) {
    HostServices* s = Bound();
    return s ? s->SendFeedback(blob, size, schema_id) : KXSM_E_FAIL;
}

static void SlotGetFileSha1(const char16_t* path, uint8_t digest[20]) {
    if (HostServices* s = Bound()) s->GetFileSha1(path, digest);
}

static uint8_t SlotGetProcessImagePath(uint32_t pid, char16_t* buf, uint32_t chars) {
    HostServices* s = Bound();
    return s ? s->GetProcessImagePath(pid, buf, chars) : 0;
}

static uint8_t SlotCheckSha1SizeLimit(uint64_t file_size, uint64_t* limit) {
    HostServices* s = Bound();
    return s ? s->CheckSha1SizeLimit(file_size, limit) : 0;
}

static int32_t SlotIsFeedbackEnabled(uint32_t kind) {
    HostServices* s = Bound();
    return s ? s->IsFeedbackEnabled(kind) : 0;
}

static uint8_t SlotIsFeedbackCacheEnabled(uint32_t one) {
    HostServices* s = Bound();
    return s ? s->IsFeedbackCacheEnabled(one) : 0;
}

static uint8_t SlotIsFeedbackAllowed(uint32_t one) {
    HostServices* s = Bound();
    return s ? s->IsFeedbackAllowed(one) : 0;
}

static void SlotGetFeedbackCacheSettings(uint32_t* max_records, uint32_t* seconds) {
    if (HostServices* s = Bound()) s->GetFeedbackCacheSettings(max_records, seconds);
}

static uint8_t SlotQueryProcInfo(uint32_t pid, char16_t* path, uint64_t* image_size,
                                 uint8_t sha1[20]) {
    HostServices* s = Bound();
    return s ? s->QueryProcInfo(pid, path, image_size, sha1) : 0;
}

}  // extern "C"

KxsmHostTable g_table{};

}  // namespace

const KxsmHostTable* BindHostServices(HostServices* services) {
    KxsmHostTable& t = g_table;
    t.ReportError = SlotReportError;
    t.GetTempFolder = SlotGetTempFolder;
    t.KxpxReadConfig = SlotReadConfig;
    t.WriteConfig = SlotWriteConfig;
    t.KxpxReadConfigEx = SlotReadConfigEx;
    t.reserved5 = nullptr;
    t.AllocBlock = SlotAllocBlock;
    t.FreeBlock = SlotFreeBlock;
    t.notify = SlotNotify;
    t.notifyEx = SlotNotifyEx;
    t.PostEvent = SlotPostEvent;
    t.writelog = SlotWriteLog;
    t.writelogEx = SlotWriteLogEx;
    t.CreateEngineContext = SlotCreateEngineContext;
    t.CreateEngineContextEx = SlotCreateEngineContextEx;
    t.FreeEngineContext = SlotFreeEngineContext;
    t.EngineScan = SlotEngineScan;
    t.FreeEngineOutput = SlotFreeEngineOutput;
    t.IsConfigChanged = SlotIsConfigChanged;
    t.SharePreEvent = SlotSharePreEvent;
    t.SharePostEvent = SlotSharePostEvent;
    t.SendFeedback = SlotSendFeedback;
    // Unbound, every slot is filled: each answers failure on its own.
    t.GetFileSha1 = (!services || services->HasGetFileSha1()) ? SlotGetFileSha1 : nullptr;
    t.GetProcessImagePath =
        (!services || services->HasGetProcessImagePath()) ? SlotGetProcessImagePath : nullptr;
    t.CheckSha1SizeLimit = SlotCheckSha1SizeLimit;
    t.IsFeedbackEnabled = SlotIsFeedbackEnabled;
    t.reserved26 = nullptr;
    t.IsFeedbackCacheEnabled = SlotIsFeedbackCacheEnabled;
    t.IsFeedbackAllowed = SlotIsFeedbackAllowed;
    t.GetFeedbackCacheSettings = SlotGetFeedbackCacheSettings;
    t.queryProcInfo = (!services || services->HasQueryProcInfo()) ? SlotQueryProcInfo : nullptr;
    g_services.store(services, std::memory_order_release);
    return &g_table;
}

RecordObserver* SetThreadRecordObserver(RecordObserver* observer) {
    RecordObserver* before = t_observer;
    t_observer = observer;
    return before;
}

std::string SystemTempFolder() {
    std::error_code ec;
    std::string folder = std::filesystem::temp_directory_path(ec).string();
    if (ec || folder.empty()) folder = "/tmp";
    KxPlatform::AppendSeparator(folder);
    return folder;
}

void FillTempFolder(const std::string& folder, char* buf, uint32_t size) {
    if (buf == nullptr || size == 0) return;
    if (folder.size() >= size) {
        buf[0] = '\0';
        return;
    }
    std::memcpy(buf, folder.c_str(), folder.size() + 1);
}

}  // namespace KxHost
