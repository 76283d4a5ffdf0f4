// The scan module as the proxy drives it: loaded from a path, initialised
// with a host table, and one scan context per transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "HostServices.h"
#include "kxsm/KxsmHttp.h"

namespace KxProxy {

class ScanModule {
public:
    ScanModule() = default;
    ~ScanModule();  // KxsmExit when initialised, then unloads
    ScanModule(const ScanModule&) = delete;
    ScanModule& operator=(const ScanModule&) = delete;

    bool Load(const std::string& path, std::string& error);
    // KxsmInit; false with `error` on a non-zero status.
    bool Init(const KxsmHostTable* table, std::string& error);
    // Frees the pooled contexts and calls KxsmExit (once).
    void Exit();

    uint64_t CreateContext(uint32_t features) const;
    void FreeContext(uint64_t handle) const;
    int32_t Scan(uint64_t handle, KxsmDescriptor* descriptor) const;

private:
    void* library_ = nullptr;
    bool initialised_ = false;
    KxsmInitFn init_ = nullptr;
    KxsmExitFn exit_ = nullptr;
    KxsmCreateContextFn create_ = nullptr;
    KxsmFreeContextFn free_ = nullptr;
    KxsmScanFn scan_ = nullptr;
};

// What a scan sequence decided: the transaction result and, for blocked or
// cleaned results, the message the module put in place.
struct Verdict {
    int32_t result = KXSM_RESULT_PASS;
    std::string message;
};

// One transaction: a scan context from creation to free, and the flags
// carried from one scan to the next.
class Transaction {
public:
    Transaction(const ScanModule& module, KxHost::HostServices& host, uint32_t features,
                std::string url);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // What the content blocks carry besides the message: the origin's
    // address once connected (4 bytes IPv4, 16 bytes IPv6) and the client's
    // User-Agent (cut to the field).
    void SetServerAddress(const uint8_t* address, size_t size);
    void SetUserAgent(std::string_view user_agent);

    // The request: headers first, the body in a second scan when the
    // module asks for it. `head` ends with the empty line.
    Verdict ScanRequest(const std::string& head, const std::string& body);
    // Response pre-pass and header scan.
    Verdict ScanResponseHead(const std::string& head, bool has_body);
    // Whether the module needs the response body before it is sent on.
    bool ResponseBodyNeeded() const;
    // Identify-type pass, body blocks and the second scan, as the flags ask.
    Verdict ScanResponseBody(const std::string& head, const std::string& body);

    // Bytes of body the identify-type pass sees, and the size of a block.
    static constexpr size_t kIdentifyBytes = 4096;
    static constexpr size_t kBlockBytes = 64 * 1024;

private:
    struct Step {
        int32_t result = KXSM_RESULT_FAILED;
        uint32_t flags = 0;
        std::string message;
    };
    Step Scan(uint32_t direction, const std::string& message, uint32_t flags);
    static Verdict Final(Step& step);

    const ScanModule& module_;
    KxHost::HostServices& host_;
    uint64_t handle_ = 0;
    std::string url_;
    uint32_t response_flags_ = 0;
    uint32_t address_family_ = 0;
    uint8_t server_address_[16] = {};
    std::string user_agent_;
};

}  // namespace KxProxy
