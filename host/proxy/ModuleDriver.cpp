#include "ModuleDriver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "ContentBlock.h"
#include "KxPlatform.h"

namespace KxProxy {

namespace {

// Flags that belong to one scan stage and are not carried to the next.
constexpr uint32_t kStageFlags = KXSM_CB_1ST_SCAN | KXSM_CB_2ND_SCAN | KXSM_CB_IDENTIFY_TYPE |
                                 KXSM_CB_PRE_1ST_SCAN | KXSM_CB_BODY_REQUIRED |
                                 KXSM_CB_BODY_NOT_EXIST;

template <class Fn>
bool Resolve(void* library, const char* name, Fn& fn, std::string& error) {
    fn = reinterpret_cast<Fn>(KxPlatform::GetSymbol(library, name));
    if (fn == nullptr) error = std::string("the module has no export ") + name;
    return fn != nullptr;
}

}  // namespace

ScanModule::~ScanModule() {
    Exit();
    if (library_ != nullptr) KxPlatform::FreeLibrary(library_);
}

bool ScanModule::Load(const std::string& path, std::string& error) {
    library_ = KxPlatform::LoadLibrary(path.c_str());
    if (library_ == nullptr) {
        error = "cannot load the module " + path;
        return false;
    }
    return Resolve(library_, "KxsmInit", init_, error) &&
           Resolve(library_, "KxsmExit", exit_, error) &&
           Resolve(library_, "KxsmCreateContext", create_, error) &&
           Resolve(library_, "KxsmFreeContext", free_, error) &&
           Resolve(library_, "KxsmScan", scan_, error);
}

bool ScanModule::Init(const KxsmHostTable* table, std::string& error) {
    const int32_t status = init_(table);
    if (status != KXSM_OK) {
        error = "KxsmInit failed with status " + std::to_string(status);
        return false;
    }
    initialised_ = true;
    return true;
}

void ScanModule::Exit() {
    if (!initialised_) return;
    free_(KXSM_FREE_ALL_REUSABLE);
    exit_();
    initialised_ = false;
}

uint64_t ScanModule::CreateContext(uint32_t features) const {
    KxsmContextConfig config{KXSM_PROTOCOL_ID, features, 0};
    return create_(&config);
}

void ScanModule::FreeContext(uint64_t handle) const { free_(handle); }

int32_t ScanModule::Scan(uint64_t handle, KxsmDescriptor* descriptor) const {
    return scan_(handle, descriptor);
}

Transaction::Transaction(const ScanModule& module, KxHost::HostServices& host,
                         uint32_t features, std::string url)
    : module_(module), host_(host), url_(std::move(url)) {
    handle_ = module_.CreateContext(features);
}

Transaction::~Transaction() {
    if (handle_ != 0) module_.FreeContext(handle_);
}

void Transaction::SetServerAddress(const uint8_t* address, size_t size) {
    if (size != 4 && size != 16) return;
    address_family_ = size == 4 ? KXSM_AF_INET : KXSM_AF_INET6;
    std::memset(server_address_, 0, sizeof server_address_);
    std::memcpy(server_address_, address, size);
}

void Transaction::SetUserAgent(std::string_view user_agent) {
    user_agent_.assign(user_agent.substr(0, KXSM_USER_AGENT_CHARS - 1));
}

namespace {

// Now as a FILETIME: 100 ns units since 1601-01-01 UTC.
uint64_t FileTimeNow() {
    constexpr uint64_t kUnixEpoch = 116444736000000000ull;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return kUnixEpoch +
           static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
}

}  // namespace

Transaction::Step Transaction::Scan(uint32_t direction, const std::string& message,
                                    uint32_t flags) {
    Step step;
    if (handle_ == 0) return step;
    KxsmContentBlock* block = KxHost::BuildContentBlock(host_, direction, message, url_, flags);
    if (block == nullptr) return step;
    block->address_family = address_family_;
    std::memcpy(block->server_address, server_address_, sizeof block->server_address);
    std::memcpy(block->user_agent, user_agent_.data(), user_agent_.size());
    block->user_agent[user_agent_.size()] = '\0';
    block->timestamp = FileTimeNow();
    KxsmDescriptor d = KxHost::MakeDescriptor(block);
    step.result = module_.Scan(handle_, &d);
    // The module hands back the block it holds now, which may be a new one.
    if (KxsmContentBlock* back = d.block) {
        step.flags = back->flags;
        if (step.result == KXSM_RESULT_BLOCKED || step.result == KXSM_RESULT_CLEANED) {
            step.message = KxHost::ContentBlockText(back);
        }
        KxHost::FreeContentBlock(host_, back);
    }
    return step;
}

Verdict Transaction::Final(Step& step) {
    Verdict v;
    v.result = step.result;
    v.message = std::move(step.message);
    return v;
}

Verdict Transaction::ScanRequest(const std::string& head, const std::string& body) {
    const uint32_t no_body = body.empty() ? KXSM_CB_BODY_NOT_EXIST : 0;
    Step s = Scan(KXSM_DIRECTION_REQUEST, head, KXSM_CB_1ST_SCAN | no_body);
    if (s.result != KXSM_RESULT_PASS || (s.flags & KXSM_CB_BODY_REQUIRED) == 0 || body.empty()) {
        return Final(s);
    }
    s = Scan(KXSM_DIRECTION_REQUEST, head + body, (s.flags & ~kStageFlags) | KXSM_CB_2ND_SCAN);
    return Final(s);
}

Verdict Transaction::ScanResponseHead(const std::string& head, bool has_body) {
    const uint32_t no_body = has_body ? 0 : KXSM_CB_BODY_NOT_EXIST;
    Step s = Scan(KXSM_DIRECTION_RESPONSE, head, KXSM_CB_PRE_1ST_SCAN | no_body);
    if (s.result != KXSM_RESULT_PASS) return Final(s);
    s = Scan(KXSM_DIRECTION_RESPONSE, head,
             (s.flags & ~kStageFlags) | KXSM_CB_1ST_SCAN | no_body);
    response_flags_ = has_body ? s.flags : 0;
    return Final(s);
}

bool Transaction::ResponseBodyNeeded() const {
    return (response_flags_ & (KXSM_CB_IDENTIFY_TYPE | KXSM_CB_BLOCKS_REQUIRED |
                               KXSM_CB_BODY_REQUIRED)) != 0;
}

Verdict Transaction::ScanResponseBody(const std::string& head, const std::string& body) {
    uint32_t flags = response_flags_;
    Step s;
    s.result = KXSM_RESULT_PASS;
    s.flags = flags;
    if (body.empty()) return Final(s);
    if (flags & KXSM_CB_IDENTIFY_TYPE) {
        s = Scan(KXSM_DIRECTION_RESPONSE, head + body.substr(0, kIdentifyBytes),
                 (flags & ~kStageFlags) | KXSM_CB_IDENTIFY_TYPE | (flags & KXSM_CB_BODY_REQUIRED));
        if (s.result != KXSM_RESULT_PASS) return Final(s);
        // The body stays required once the header scan asked for it.
        flags = s.flags | (flags & KXSM_CB_BODY_REQUIRED);
    }
    const bool body_required = (flags & KXSM_CB_BODY_REQUIRED) != 0;
    for (size_t at = 0; at < body.size() && (flags & KXSM_CB_BLOCKS_REQUIRED);) {
        const size_t n = std::min(kBlockBytes, body.size() - at);
        s = Scan(KXSM_DIRECTION_RESPONSE, head + body.substr(at, n),
                 (flags & ~kStageFlags) | (flags & KXSM_CB_BODY_REQUIRED));
        if (s.result != KXSM_RESULT_PASS) return Final(s);
        flags = s.flags | (flags & KXSM_CB_BODY_REQUIRED);
        at += n;
    }
    if (body_required) {
        s = Scan(KXSM_DIRECTION_RESPONSE, head + body, (flags & ~kStageFlags) | KXSM_CB_2ND_SCAN);
    }
    return Final(s);
}

}  // namespace KxProxy
