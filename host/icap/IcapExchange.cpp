#include "IcapExchange.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace KxIcap {

Exchange::Exchange(ScanProcess& process, Start start)
    : process_(process),
      start_(std::move(start)),
      transaction_(process.Module(), process.Host(), process.Features(), start_.url) {
    if (start_.kind == Kind::Response && start_.has_body) {
        start_.response_head = WithBodyFraming(std::move(start_.response_head));
    }
}

Exchange::Answer Exchange::Preview(std::string_view data, bool eof) {
    if (!transaction_.ok()) {
        mode_ = Mode::Failed;
        return Answer::Fail;
    }
    if (start_.kind == Kind::Request) {
        if (!start_.has_body) {
            // Nothing more will come: decided now.
            ended_ = true;
            return Decide(transaction_.ScanRequest(start_.request_head, std::string()), "request");
        }
        mode_ = Mode::Hold;
        Keep(data);
        return Answer::Continue;
    }

    const KxHost::Verdict head = transaction_.ScanResponseHead(start_.response_head,
                                                               start_.has_body);
    if (head.result != KXSM_RESULT_PASS || !start_.has_body) {
        ended_ = true;
        return Decide(head, "response");
    }
    if (!transaction_.ResponseBodyNeeded()) {
        // 204 is always allowed after a preview.
        if (start_.preview || start_.allow204) return Answer::Allow204;
        mode_ = Mode::Echo;
        unlocked_ = true;
        Keep(data);
        return Answer::Continue;
    }
    const bool reset_mode = (transaction_.ResponseFlags() & KXSM_CB_RESET_MODE) != 0;
    mode_ = start_.allow204 && !reset_mode ? Mode::Hold : Mode::Stream;
    Keep(data);
    (void)eof;  // End() follows either way
    return Answer::Continue;
}

void Exchange::Take(std::string_view data) {
    if (data.empty()) return;
    switch (mode_) {
        case Mode::Hold:
        case Mode::Stream:
        case Mode::Echo:
            Keep(data);
            break;
        default:
            // Decided already (a page): what squid still sends is dropped.
            received_ += data.size();
            break;
    }
}

void Exchange::Keep(std::string_view data) {
    received_ += data.size();
    if (mode_ == Mode::Hold && start_.kind == Kind::Request && received_ > kMaxRequestBody) {
        // Too large to judge: not passed.
        mode_ = Mode::Failed;
        std::string().swap(body_);
        return;
    }
    if (mode_ == Mode::Stream && !unscanned_ && process_.ScanLimit() != 0 &&
        received_ > process_.ScanLimit()) {
        // The module takes no body past its limit: the rest goes unscanned.
        unscanned_ = true;
        process_.LogNotScanned(start_.url, received_);
    }
    body_.append(data);
    // Nothing is sent before there is more than the held-back end, so a
    // short body found infected still gets the page.
    if (mode_ == Mode::Stream && (unscanned_ || received_ > kHoldBack)) unlocked_ = true;
    if (mode_ == Mode::Echo || unscanned_) Compact();
}

// Drops what was sent when nothing is left to scan.
void Exchange::Compact() {
    const uint64_t done = sent_ - base_;
    if (done == 0 || done < body_.size() / 2) return;
    body_.erase(0, static_cast<size_t>(done));
    base_ = sent_;
}

Exchange::Answer Exchange::End() {
    switch (mode_) {
        case Mode::Failed:
            return Answer::Fail;
        case Mode::Undecided:
        case Mode::Replace:
            return Answer::Continue;
        case Mode::Echo:
            ended_ = true;
            return Answer::Continue;
        default:
            break;
    }
    ended_ = true;
    if (mode_ == Mode::Stream && unscanned_) {
        unlocked_ = true;
        return Answer::Continue;
    }
    KxHost::MemoryBody body(body_);
    if (start_.kind == Kind::Request) {
        return Decide(transaction_.ScanRequest(start_.request_head, body), "request");
    }
    const KxHost::Verdict v = transaction_.ScanResponseBody(start_.response_head, body);
    if (mode_ == Mode::Stream && (v.result == KXSM_RESULT_PASS || unlocked_)) {
        unlocked_ = true;
        if (v.result == KXSM_RESULT_PASS) return Answer::Continue;
        // Most of the body is with the client: only breaking off is left.
        broken_ = true;
        std::string().swap(body_);
        return Answer::Fail;
    }
    return Decide(v, "response");
}

Exchange::Answer Exchange::Decide(const KxHost::Verdict& v, const char* what) {
    switch (v.result) {
        case KXSM_RESULT_PASS:
            if (start_.allow204 && sent_ == 0 && !unlocked_) {
                std::string().swap(body_);
                return Answer::Allow204;
            }
            // Squid cannot take a 204 here: the message goes back as it came.
            if (mode_ == Mode::Undecided) mode_ = Mode::Echo;
            unlocked_ = true;
            return Answer::Continue;
        case KXSM_RESULT_BLOCKED:
        case KXSM_RESULT_CLEANED: {
            auto r = std::make_unique<Replacement>();
            if (!SplitMessage(v.message, *r)) {
                if (v.result == KXSM_RESULT_CLEANED) break;
                *r = BarePageFor(what);
            } else if (v.result == KXSM_RESULT_BLOCKED && r->body.empty() && StatusIs(*r, 403)) {
                // A bare 403 would leave the user a blank screen.
                *r = BarePageFor(what);
            }
            replacement_is_response_ =
                v.result == KXSM_RESULT_BLOCKED || start_.kind == Kind::Response;
            out_ = std::move(r->body);
            r->body.clear();
            replacement_ = std::move(r);
            mode_ = Mode::Replace;
            std::string().swap(body_);
            unlocked_ = true;
            return Answer::Continue;
        }
        default:
            break;
    }
    // A failed scan, a reset or a message that cannot be read: fail closed.
    mode_ = Mode::Failed;
    std::string().swap(body_);
    return Answer::Fail;
}

std::unique_ptr<Replacement> Exchange::TakeReplacement(bool& response) {
    response = replacement_is_response_;
    return std::move(replacement_);
}

Exchange::Out Exchange::Pull(char* buf, size_t cap, size_t& n) {
    n = 0;
    if (broken_ || mode_ == Mode::Failed) return Out::Break;
    if (!unlocked_) return Out::More;
    if (mode_ == Mode::Replace) {
        n = std::min(cap, out_.size() - out_sent_);
        std::memcpy(buf, out_.data() + out_sent_, n);
        out_sent_ += n;
        return out_sent_ == out_.size() ? Out::End : Out::More;
    }
    // Held back until the verdict: the end of a body still being scanned.
    uint64_t until = received_;
    if (mode_ == Mode::Stream && !ended_ && !unscanned_) {
        until = received_ > kHoldBack ? received_ - kHoldBack : 0;
    }
    if (sent_ < until) {
        n = static_cast<size_t>(std::min<uint64_t>(cap, until - sent_));
        std::memcpy(buf, body_.data() + (sent_ - base_), n);
        sent_ += n;
    }
    if (ended_ && sent_ == received_) return Out::End;
    return Out::More;
}

}  // namespace KxIcap
