// One ICAP transaction of the service, apart from c-icap's types: what to
// answer to the preview and at the end of the body, which message replaces
// the one squid sent, and which bytes may go back to squid so far. The
// scanning itself is the adaptation core's.
//
// How a response body is handled:
// - Held and answered at its end (204, a page, a cleaned body) only when
//   squid keeps the body itself, which it says with "Allow: 204" (it does
//   so for bodies of a known length under 64 KB). squid stalls when a
//   service holds a larger body before it starts answering.
// - Otherwise streamed: the answer starts once the core lets bytes go, or
//   at the latest after kAnswerBy bytes came, so squid never waits for the
//   start of an answer; the end of the body waits for the verdict, and a
//   late detection breaks the transfer off (the ICAP connection is closed,
//   and squid breaks off the client's transfer). A short body found
//   infected before anything went out still gets a page.
// Request bodies the module wants are held whole (squid does not stall on
// those), up to the core's largest body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Adaptation.h"
#include "IcapMessage.h"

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
        std::optional<uint64_t> length;  // the body's Content-Length, when given
        bool allow204 = false;      // squid sent "Allow: 204"
        bool preview = false;       // squid sent a preview
    };
    // What c-icap is to do: answer 204 (nothing changed), go on (read the
    // rest, send what Pull gives), or fail the ICAP transaction (c-icap
    // answers 500 before anything went out, else closes the connection).
    enum class Answer { Allow204, Continue, Fail };
    enum class Out { More, End, Break };

    // A streamed answer starts by this many body bytes at the latest.
    static constexpr uint64_t kAnswerBy = 32 * 1024;
    // The largest body squid keeps whole itself (with "Allow: 204").
    static constexpr uint64_t kSquidKeeps = 64 * 1024 - 1;

    Exchange(const KxAdapt::Service& service, Start start);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // The preview (empty when squid sent none).
    Answer Preview(std::string_view data);
    // Body bytes after the preview.
    void Take(std::string_view data);
    // All of the body came.
    Answer End();

    // The message to put in place of squid's, once, before anything is
    // sent; null when there is none (yet).
    std::unique_ptr<Replacement> TakeReplacement();
    // Whether c-icap may start sending.
    bool Unlocked() const { return unlocked_; }
    // Up to `cap` bytes of the body to send, into `buf`.
    Out Pull(char* buf, size_t cap, size_t& n);
    // The module's last result (-1 for a host fault), for the log.
    int32_t Result() const { return result_; }

private:
    enum class Mode {
        Scan,     // the core decides; bytes go as it releases them
        Echo,     // passed, but squid cannot take a 204: sent back as it comes
        Replace,  // a page or cleaned message in place; squid's body is dropped
        Failed,   // fail the ICAP transaction
    };
    // `unscanned`: bytes of this step the core did not take (the preview
    // when the head decided), passed on when the message passes.
    Answer Apply(const KxAdapt::Decision& d, bool preview, bool ended,
                 std::string_view unscanned);
    Answer Pass(bool preview, bool ended, std::string_view unscanned);
    Answer Page(std::string message);
    void Echo(std::string_view data);

    Start start_;
    std::unique_ptr<KxAdapt::AdaptTransaction> tx_;
    Mode mode_ = Mode::Scan;
    bool passed_ = false;      // the core let the whole message go
    bool ended_ = false;       // squid's body is all here
    bool unlocked_ = false;
    uint64_t received_ = 0;
    uint64_t sent_ = 0;
    std::string out_;          // Echo: bytes not sent yet; Replace: the body
    size_t out_at_ = 0;
    std::string piece_;
    int32_t result_ = KXSM_RESULT_PASS;
    std::unique_ptr<Replacement> replacement_;
};

}  // namespace KxIcap
