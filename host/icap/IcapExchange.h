// One ICAP transaction of the service, apart from c-icap's types: what to
// answer to the preview and at the end of the body, which message replaces
// the one squid sent, and which bytes may go back to squid so far.
//
// How a body is handled:
// - Hold: kept whole and answered at its end (204, a page, a cleaned
//   message). Only for bodies squid keeps whole itself, which it says with
//   "Allow: 204": it stalls when a service holds a larger body before
//   answering. Request bodies are always held (the privacy check needs them
//   whole), up to kMaxRequestBody.
// - Stream: the answer starts at once and the body goes back as it comes,
//   except its last kHoldBack bytes, which wait for the verdict on the
//   whole body; a detection then breaks the transfer off, so the client
//   never gets the whole file. Past the scan limit the rest goes unscanned
//   and the log says so.
// - Echo: the module needs no body but squid cannot take a 204: the body
//   goes back unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "IcapMessage.h"
#include "IcapProcess.h"
#include "TransactionDriver.h"

namespace KxIcap {

class Exchange {
public:
    enum class Kind { Request, Response };
    struct Start {
        Kind kind = Kind::Response;
        std::string url;
        std::string request_head;   // the HTTP request head (both kinds)
        std::string response_head;  // RESPMOD only
        bool has_body = false;      // the encapsulated message has a body
        bool allow204 = false;      // squid sent "Allow: 204"
        bool preview = false;       // squid sent a preview
    };
    // What c-icap is to do: answer 204 (nothing changed), go on (read the
    // rest, send what Pull gives), or fail the ICAP transaction (squid,
    // with bypass off, does not pass the message).
    enum class Answer { Allow204, Continue, Fail };
    // What Pull gave.
    enum class Out { More, End, Break };

    // Bytes of a streamed body held back until the verdict.
    static constexpr size_t kHoldBack = 32 * 1024;
    // Largest request body held for the privacy check; a larger one fails.
    static constexpr uint64_t kMaxRequestBody = 64ull << 20;

    Exchange(ScanProcess& process, Start start);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // The preview (or nothing when squid sent none); `eof` when it held the
    // whole body.
    Answer Preview(std::string_view data, bool eof);
    // Body bytes after the preview.
    void Take(std::string_view data);
    // All of the body came.
    Answer End();

    // A message to put in place of squid's, once, before anything is sent;
    // null when there is none (yet). `response` says whether it is an HTTP
    // response (a page, or a cleaned response) or a cleaned request.
    std::unique_ptr<Replacement> TakeReplacement(bool& response);
    // Whether c-icap may start sending.
    bool Unlocked() const { return unlocked_; }
    // Up to `cap` bytes of the body to send into `buf`.
    Out Pull(char* buf, size_t cap, size_t& n);

private:
    enum class Mode { Undecided, Hold, Stream, Echo, Replace, Failed };
    Answer Decide(const KxHost::Verdict& v, const char* what);
    void Keep(std::string_view data);
    void Compact();

    ScanProcess& process_;
    Start start_;
    KxHost::Transaction transaction_;
    Mode mode_ = Mode::Undecided;
    bool unlocked_ = false;
    bool ended_ = false;       // the verdict on the whole body is in
    bool broken_ = false;      // break the transfer off
    bool unscanned_ = false;   // past the scan limit: streamed unscanned
    std::string body_;         // held or streamed bytes from base_ on
    uint64_t base_ = 0;        // body bytes dropped before body_ (echoed)
    uint64_t received_ = 0;
    uint64_t sent_ = 0;
    std::unique_ptr<Replacement> replacement_;
    bool replacement_is_response_ = true;
    std::string out_;          // the body of a replacement, sent from out_sent_
    size_t out_sent_ = 0;
};

}  // namespace KxIcap
