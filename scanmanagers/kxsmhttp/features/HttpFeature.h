// What every protection feature of a scan context has in common: the stages
// it can take part in and the decision each stage answers. A feature is one
// class owning its engine context, its per-transaction state, its details
// block and its records; the scan context calls the stages in the fixed
// order of its sequences.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "kxsm/KxsmHttp.h"
#include "kxsm/KxsmRecords.h"

class CHttpScanData;
class CHttpScanManager;

// Action modes of a response body detection.
constexpr uint32_t kActionPass = 0;
constexpr uint32_t kActionChange = 1;
constexpr uint32_t kActionReset = 2;
// A mode setting that asks for a decision per response.
constexpr uint32_t kActionDecide = 3;

// The action modes of one transaction, held by the scan context: each
// body-scanning feature decides its own, the context settles them into the
// arbitrated one, which the content scan acts on.
struct ActionModes {
    uint32_t web_mail = kActionChange;
    uint32_t file_scan = kActionPass;
    uint32_t content_scan = kActionPass;
    uint32_t arbitrated = kActionPass;
};

// What a feature reaches through its scan context.
struct FeatureEnv {
    CHttpScanManager* manager = nullptr;
    const KxsmHostTable* host = nullptr;
    uint32_t protocol_id = 0;
    ActionModes* action_modes = nullptr;

    // ReportError(protocol id, module id, status).
    void ReportError(int32_t status) const {
        if (host != nullptr) host->ReportError(protocol_id, KXSM_MODULE_ID, status);
    }
};

// The request as the sequence read it once for every feature.
struct RequestInfo {
    uint32_t scheme = 0;        // kUrlScheme* of the content block URL
    bool has_query = false;     // the path holds "?"
    std::string method;         // of the request line
    std::string target;         // of the request line, whole (the block URL may be cut)
    void* result_copy = nullptr;  // the descriptor's URL-filter result copy, or null
};

// What a stage answers. `result` is a transaction result: PASS lets the
// sequence go on, anything else ends it with that result.
struct Decision {
    int32_t result = KXSM_RESULT_PASS;
    // The event record is to point at the feature's details.
    bool details = false;
    // The host is to bring the body (a second scan).
    bool body_required = false;
    // The host is to bring the body blocks as they arrive.
    bool blocks_required = false;
    // The file-scan action mode was decided: the context settles the modes.
    bool arbitrate = false;
};

class CHttpFeature {
public:
    // Frees the feature's engine context.
    virtual ~CHttpFeature() {
        if (engine_ != nullptr && env_.host != nullptr) env_.host->FreeEngineContext(engine_);
    }
    CHttpFeature(const CHttpFeature&) = delete;
    CHttpFeature& operator=(const CHttpFeature&) = delete;

    // The stages; a feature overrides those it takes part in.
    // Before anything else of a new request's first scan.
    virtual void RequestStart() {}
    virtual Decision RequestHeaders(CHttpScanData&, const RequestInfo&) { return {}; }
    // The second scan of the request: its body.
    virtual Decision RequestBody(CHttpScanData&, const RequestInfo&) { return {}; }
    // The response pre-pass, before the response headers.
    virtual Decision ResponsePrePass(CHttpScanData&) { return {}; }
    virtual Decision ResponseHeaders(CHttpScanData&) { return {}; }
    virtual Decision IdentifyPass(CHttpScanData&) { return {}; }
    virtual Decision BodyBlock(CHttpScanData&) { return {}; }
    // The second scan of the response: the whole body.
    virtual Decision WholeBody(CHttpScanData&) { return {}; }
    // The scan context ends: nothing of the feature may still run.
    virtual void ContextFreed() {}

    // Empties the details block (the sequences do it before each stage).
    virtual void ClearDetails() {}
    // Points the event record at the details block and sets its flag.
    virtual void AttachDetails(KxsmEventRecord&) {}

protected:
    CHttpFeature(const FeatureEnv& env, void* engine) : env_(env), engine_(engine) {}

    // For a feature's Create: the feature F(env, engine, args...) over the
    // engine context it got from the host, or null when there is no engine
    // context or no memory (the engine context is then freed).
    template <class F, class... Args>
    static std::unique_ptr<F> Make(const FeatureEnv& env, void* engine, const Args&... args) {
        if (engine == nullptr) return nullptr;
        std::unique_ptr<F> feature(new (std::nothrow) F(env, engine, args...));
        if (!feature) env.host->FreeEngineContext(engine);
        return feature;
    }

    FeatureEnv env_;
    void* const engine_;
};
