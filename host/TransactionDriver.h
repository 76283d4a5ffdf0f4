// The host's side of a transaction: a loaded module from KxsmInit to
// KxsmExit, and one scan context driven through the stages the module's
// flags ask for. kxproxy and kxsm-scan both drive the module through this.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "HostServices.h"
#include "ModuleLoader.h"
#include "kxsm/KxsmHttp.h"

namespace KxHost {

// A loaded module between KxsmInit and KxsmExit.
class ModuleSession {
public:
    explicit ModuleSession(const LoadedModule& module) : module_(module) {}
    ~ModuleSession() { Exit(); }  // KxsmExit when initialised
    ModuleSession(const ModuleSession&) = delete;
    ModuleSession& operator=(const ModuleSession&) = delete;

    // KxsmInit's status; the session is initialised when it is 0.
    int32_t Init(const KxsmHostTable* table);
    // Frees the pooled contexts and calls KxsmExit, once; its status (0 when
    // the session was not initialised).
    int32_t Exit();

    // `reload`: the record asks the module to reload its common configuration.
    uint64_t CreateContext(uint32_t features, bool reload = false) const;
    void FreeContext(uint64_t handle) const;
    int32_t Scan(uint64_t handle, KxsmDescriptor* descriptor) const;

private:
    const LoadedModule& module_;
    bool initialised_ = false;
};

// The calls of one transaction, in the order a host makes them.
enum class Stage {
    RequestHeaders,   // 1st scan of the request
    RequestBody,      // 2nd scan, when the module set "body required"
    ResponsePrePass,  // "pre 1st scan": a deferred URL verdict is applied
    ResponseHeaders,  // 1st scan of the response
    IdentifyType,     // the first body data, when the module asked to identify it
    BodyBlock,        // one block of the body, while the module asks for blocks
    ResponseBody,     // 2nd scan with the whole body, when the module asked for it
};

// Sees every step of a transaction; the default does nothing.
class TransactionObserver {
public:
    virtual ~TransactionObserver() = default;
    // `block` is about to be handed to the module; `offset` is where a body
    // block starts in the body (0 for every other stage).
    virtual void BeforeScan(Stage, size_t /*offset*/, const KxsmContentBlock& /*block*/) {}
    // The module answered `result` and handed `back` back (null when it
    // handed none); `flags_in` are the flags the block went in with. The
    // block is freed right after.
    virtual void AfterScan(Stage, int32_t /*result*/, uint32_t /*flags_in*/,
                           const KxsmContentBlock* /*back*/) {}
    // The host could not build the block of this stage.
    virtual void BuildFailed(Stage) {}
    // The module asked for a request body the request does not have.
    virtual void NoRequestBody() {}
};

// What a scan sequence decided: the transaction result and, for blocked or
// cleaned results, the message the module put in place.
struct Verdict {
    int32_t result = KXSM_RESULT_PASS;
    std::string message;
};

// A message body as the driver reads it: in pieces for the identify-type
// pass and the body blocks, whole for the second scan, where a body kept in
// a file goes to the module as a file payload instead of into memory.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual uint64_t Size() const = 0;
    // Bytes [offset, offset + n) into `out` (fewer at the end); false when
    // they cannot be read.
    virtual bool Read(uint64_t offset, size_t n, std::string& out) const = 0;
    // A file with the whole body that the content block may own (removed
    // when the block is freed); empty when the body is held in memory. Asked
    // at most once per body.
    virtual std::string TakeFileForBlock() = 0;
};

// A body held in a string.
class MemoryBody final : public BodySource {
public:
    explicit MemoryBody(const std::string& body) : body_(body) {}
    uint64_t Size() const override { return body_.size(); }
    bool Read(uint64_t offset, size_t n, std::string& out) const override;
    std::string TakeFileForBlock() override { return {}; }

private:
    const std::string& body_;
};

// One transaction: a scan context from creation to free, and the flags
// carried from one scan to the next.
class Transaction {
public:
    Transaction(const ModuleSession& module, HostServices& host, uint32_t features,
                std::string url, TransactionObserver* observer = nullptr);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // Whether the module gave a scan context.
    bool ok() const { return handle_ != 0; }

    // What the content blocks carry besides the message: the origin's
    // address once connected (4 bytes IPv4, 16 bytes IPv6) and the client's
    // User-Agent (cut to the field).
    void SetServerAddress(const uint8_t* address, size_t size);
    void SetUserAgent(std::string_view user_agent);

    // The request: headers first, the body in a second scan when the
    // module asks for it. `head` ends with the empty line.
    Verdict ScanRequest(const std::string& head, const std::string& body);
    Verdict ScanRequest(const std::string& head, BodySource& body);
    // The same in two steps, for hosts that have the head before the body:
    // the header scan, then (when RequestBodyNeeded) the body's scan.
    Verdict ScanRequestHead(const std::string& head, bool has_body);
    bool RequestBodyNeeded() const { return (request_flags_ & KXSM_CB_BODY_REQUIRED) != 0; }
    Verdict ScanRequestBody(const std::string& head, BodySource& body);
    // Response pre-pass and header scan.
    Verdict ScanResponseHead(const std::string& head, bool has_body);
    // Whether the module needs the response body before it is sent on.
    bool ResponseBodyNeeded() const;
    // The flags the response header scan left (reset mode, body required).
    uint32_t ResponseFlags() const { return response_flags_; }
    // Identify-type pass, body blocks and the second scan, as the flags ask.
    Verdict ScanResponseBody(const std::string& head, const std::string& body);
    Verdict ScanResponseBody(const std::string& head, BodySource& body);
    // The whole response: the head, then the body when the module needs it.
    Verdict ScanResponse(const std::string& head, const std::string& body);

    // The response body as it comes, after ScanResponseHead: each call runs
    // the stages the bytes of `body` so far allow (identify-type pass once
    // its bytes are there, each full block), and with `complete` the rest
    // and the second scan. A result other than pass ends the body's scan;
    // calls after the end answer pass and scan nothing.
    Verdict ScanResponseBodyPart(const std::string& head, BodySource& body, bool complete);
    // Where the body's scan stands, for a host that sends the body on
    // before its end: the identify-type pass still waits for its bytes;
    // the module still takes blocks, and how many bytes the blocks covered;
    // the module will take the whole body at the end.
    bool IdentifyPending() const {
        return !identified_ && (body_flags_ & KXSM_CB_IDENTIFY_TYPE) != 0;
    }
    bool BlocksWanted() const { return (body_flags_ & KXSM_CB_BLOCKS_REQUIRED) != 0; }
    uint64_t BlocksScanned() const { return block_at_; }
    bool WholeBodyWanted() const { return (body_flags_ & KXSM_CB_BODY_REQUIRED) != 0; }

    // Bytes of body the identify-type pass sees, and the size of a block.
    static constexpr size_t kIdentifyBytes = 4096;
    static constexpr size_t kBlockBytes = 64 * 1024;

private:
    struct Step {
        int32_t result = KXSM_RESULT_FAILED;
        uint32_t flags = 0;
        std::string message;
    };
    // With `body_file`, `message` is the head and the body is that file,
    // which the block owns.
    Step Scan(Stage stage, size_t offset, uint32_t direction, const std::string& message,
              uint32_t flags, const std::string& body_file = {});
    // The head and the whole body for a second scan, in memory or with the
    // body's file; false when the body cannot be read.
    bool WholeMessage(const std::string& head, BodySource& body, std::string& message,
                      std::string& body_file);
    static Verdict Final(Step& step);

    const ModuleSession& module_;
    HostServices& host_;
    TransactionObserver* observer_;
    TransactionObserver quiet_;
    uint64_t handle_ = 0;
    std::string url_;
    void StartBody();

    uint32_t request_flags_ = 0;
    uint32_t response_flags_ = 0;
    // The response body's scan so far.
    uint32_t body_flags_ = 0;
    bool identified_ = false;
    uint64_t block_at_ = 0;
    bool body_done_ = false;
    uint32_t address_family_ = 0;
    uint8_t server_address_[16] = {};
    std::string user_agent_;
};

}  // namespace KxHost
