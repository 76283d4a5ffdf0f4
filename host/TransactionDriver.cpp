#include "TransactionDriver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "ContentBlock.h"

namespace KxHost {

namespace {

// Flags that belong to one scan stage and are not carried to the next.
constexpr uint32_t kStageFlags = KXSM_CB_1ST_SCAN | KXSM_CB_2ND_SCAN | KXSM_CB_IDENTIFY_TYPE |
                                 KXSM_CB_PRE_1ST_SCAN | KXSM_CB_BODY_REQUIRED |
                                 KXSM_CB_BODY_NOT_EXIST;

// Now as a FILETIME: 100 ns units since 1601-01-01 UTC.
uint64_t FileTimeNow() {
    constexpr uint64_t kUnixEpoch = 116444736000000000ull;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return kUnixEpoch + static_cast<uint64_t>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() /
                            100);
}

}  // namespace

// ---- ModuleSession ------------------------------------------------------------

int32_t ModuleSession::Init(const KxsmHostTable* table) {
    if (!module_.ok()) return KXSM_E_FAIL;
    const int32_t status = module_.Init(table);
    initialised_ = status == KXSM_OK;
    return status;
}

int32_t ModuleSession::Exit() {
    if (!initialised_) return KXSM_OK;
    initialised_ = false;
    module_.FreeContext(KXSM_FREE_ALL_REUSABLE);
    return module_.Exit();
}

uint64_t ModuleSession::CreateContext(uint32_t features, bool reload) const {
    if (!initialised_) return 0;
    KxsmContextConfig config{KXSM_PROTOCOL_ID, features, reload ? 1u : 0u};
    return module_.CreateContext(&config);
}

void ModuleSession::FreeContext(uint64_t handle) const {
    if (initialised_) module_.FreeContext(handle);
}

int32_t ModuleSession::Scan(uint64_t handle, KxsmDescriptor* descriptor) const {
    return initialised_ ? module_.Scan(handle, descriptor) : KXSM_RESULT_FAILED;
}

// ---- Transaction ----------------------------------------------------------------

Transaction::Transaction(const ModuleSession& module, HostServices& host, uint32_t features,
                         std::string url, TransactionObserver* observer)
    : module_(module),
      host_(host),
      observer_(observer != nullptr ? observer : &quiet_),
      url_(std::move(url)) {
    const bool reload = host_.TakeConfigReload();
    handle_ = module_.CreateContext(features, reload);
    // No context, no record carried the reload: the next one must.
    if (handle_ == 0 && reload) host_.GiveBackConfigReload();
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

bool MemoryBody::Read(uint64_t offset, size_t n, std::string& out) const {
    if (offset > body_.size()) return false;
    out.assign(body_, static_cast<size_t>(offset), n);
    return true;
}

Transaction::Step Transaction::Scan(Stage stage, size_t offset, uint32_t direction,
                                    const std::string& message, uint32_t flags,
                                    const std::string& body_file) {
    Step step;
    if (handle_ == 0) {
        std::error_code ec;
        if (!body_file.empty()) std::filesystem::remove(body_file, ec);
        return step;
    }
    KxsmContentBlock* block = BuildContentBlock(host_, direction, message, url_, flags, body_file);
    if (block == nullptr) {
        observer_->BuildFailed(stage);
        return step;
    }
    block->address_family = address_family_;
    std::memcpy(block->server_address, server_address_, sizeof block->server_address);
    std::memcpy(block->user_agent, user_agent_.data(), user_agent_.size());
    block->user_agent[user_agent_.size()] = '\0';
    block->timestamp = FileTimeNow();
    observer_->BeforeScan(stage, offset, *block);
    KxsmDescriptor d = MakeDescriptor(block);
    step.result = module_.Scan(handle_, &d);
    // The module hands back the block it holds now, which may be a new one.
    KxsmContentBlock* back = d.block;
    observer_->AfterScan(stage, step.result, flags, back);
    if (back != nullptr) {
        step.flags = back->flags;
        if (step.result == KXSM_RESULT_BLOCKED || step.result == KXSM_RESULT_CLEANED) {
            step.message = ContentBlockText(back);
        }
        FreeContentBlock(host_, back);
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
    MemoryBody b(body);
    return ScanRequest(head, b);
}

bool Transaction::WholeMessage(const std::string& head, BodySource& body, std::string& message,
                               std::string& body_file) {
    body_file = body.TakeFileForBlock();
    if (!body_file.empty()) {
        message = head;
        return true;
    }
    std::string bytes;
    if (!body.Read(0, static_cast<size_t>(body.Size()), bytes)) return false;
    message = head + bytes;
    return true;
}

Verdict Transaction::ScanRequest(const std::string& head, BodySource& body) {
    Verdict v = ScanRequestHead(head, body.Size() != 0);
    if (v.result != KXSM_RESULT_PASS || !RequestBodyNeeded()) return v;
    return ScanRequestBody(head, body);
}

Verdict Transaction::ScanRequestHead(const std::string& head, bool has_body) {
    const uint32_t no_body = has_body ? 0 : KXSM_CB_BODY_NOT_EXIST;
    request_flags_ = 0;
    Step s = Scan(Stage::RequestHeaders, 0, KXSM_DIRECTION_REQUEST, head,
                  KXSM_CB_1ST_SCAN | no_body);
    if (s.result == KXSM_RESULT_PASS) request_flags_ = s.flags;
    return Final(s);
}

Verdict Transaction::ScanRequestBody(const std::string& head, BodySource& body) {
    const uint32_t flags = request_flags_;
    request_flags_ = 0;  // one body scan per header scan
    if ((flags & KXSM_CB_BODY_REQUIRED) == 0) return Verdict{};
    if (body.Size() == 0) {
        observer_->NoRequestBody();
        return Verdict{};
    }
    std::string message, body_file;
    if (!WholeMessage(head, body, message, body_file)) {
        observer_->BuildFailed(Stage::RequestBody);
        return Verdict{KXSM_RESULT_FAILED, {}};
    }
    Step s = Scan(Stage::RequestBody, 0, KXSM_DIRECTION_REQUEST, message,
                  (flags & ~kStageFlags) | KXSM_CB_2ND_SCAN, body_file);
    return Final(s);
}

Verdict Transaction::ScanResponseHead(const std::string& head, bool has_body) {
    const uint32_t no_body = has_body ? 0 : KXSM_CB_BODY_NOT_EXIST;
    response_flags_ = 0;
    Step s = Scan(Stage::ResponsePrePass, 0, KXSM_DIRECTION_RESPONSE, head,
                  KXSM_CB_PRE_1ST_SCAN | no_body);
    if (s.result != KXSM_RESULT_PASS) return Final(s);
    s = Scan(Stage::ResponseHeaders, 0, KXSM_DIRECTION_RESPONSE, head,
             (s.flags & ~kStageFlags) | KXSM_CB_1ST_SCAN | no_body);
    if (s.result == KXSM_RESULT_PASS && has_body) response_flags_ = s.flags;
    StartBody();
    return Final(s);
}

void Transaction::StartBody() {
    body_flags_ = response_flags_;
    identified_ = false;
    block_at_ = 0;
    body_done_ = false;
}

bool Transaction::ResponseBodyNeeded() const {
    return (response_flags_ & (KXSM_CB_IDENTIFY_TYPE | KXSM_CB_BLOCKS_REQUIRED |
                               KXSM_CB_BODY_REQUIRED)) != 0;
}

Verdict Transaction::ScanResponseBody(const std::string& head, const std::string& body) {
    MemoryBody b(body);
    return ScanResponseBody(head, b);
}

Verdict Transaction::ScanResponseBody(const std::string& head, BodySource& body) {
    StartBody();
    return ScanResponseBodyPart(head, body, true);
}

Verdict Transaction::ScanResponseBodyPart(const std::string& head, BodySource& body,
                                          bool complete) {
    if (body_done_) return Verdict{};
    Step s;
    s.result = KXSM_RESULT_PASS;
    const uint64_t size = body.Size();
    auto end = [this](Step& step) {
        body_done_ = true;
        return Final(step);
    };
    if (complete && size == 0) return end(s);
    std::string piece;
    auto unreadable = [this](Stage stage) {
        body_done_ = true;
        observer_->BuildFailed(stage);
        return Verdict{KXSM_RESULT_FAILED, {}};
    };
    uint32_t& flags = body_flags_;
    if (IdentifyPending()) {
        if (size < kIdentifyBytes && !complete) return Verdict{};
        if (!body.Read(0, kIdentifyBytes, piece)) return unreadable(Stage::IdentifyType);
        identified_ = true;
        s = Scan(Stage::IdentifyType, 0, KXSM_DIRECTION_RESPONSE, head + piece,
                 (flags & ~kStageFlags) | KXSM_CB_IDENTIFY_TYPE | (flags & KXSM_CB_BODY_REQUIRED));
        if (s.result != KXSM_RESULT_PASS) return end(s);
        // The body stays required once the header scan asked for it.
        flags = (s.flags & ~KXSM_CB_IDENTIFY_TYPE) | (flags & KXSM_CB_BODY_REQUIRED);
    }
    while (block_at_ < size && (flags & KXSM_CB_BLOCKS_REQUIRED)) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlockBytes, size - block_at_));
        if (n < kBlockBytes && !complete) break;  // the block is not full yet
        if (!body.Read(block_at_, n, piece)) return unreadable(Stage::BodyBlock);
        s = Scan(Stage::BodyBlock, static_cast<size_t>(block_at_), KXSM_DIRECTION_RESPONSE,
                 head + piece, (flags & ~kStageFlags) | (flags & KXSM_CB_BODY_REQUIRED));
        if (s.result != KXSM_RESULT_PASS) return end(s);
        flags = s.flags | (flags & KXSM_CB_BODY_REQUIRED);
        block_at_ += n;
    }
    if (!complete) return Verdict{};
    if (flags & KXSM_CB_BODY_REQUIRED) {
        std::string message, body_file;
        if (!WholeMessage(head, body, message, body_file)) return unreadable(Stage::ResponseBody);
        s = Scan(Stage::ResponseBody, 0, KXSM_DIRECTION_RESPONSE, message,
                 (flags & ~kStageFlags) | KXSM_CB_2ND_SCAN, body_file);
    }
    return end(s);
}

Verdict Transaction::ScanResponse(const std::string& head, const std::string& body) {
    Verdict v = ScanResponseHead(head, !body.empty());
    if (v.result != KXSM_RESULT_PASS || !ResponseBodyNeeded()) return v;
    return ScanResponseBody(head, body);
}

}  // namespace KxHost
