#include "IcapExchange.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace KxIcap {

Exchange::Exchange(const KxAdapt::Service& service, Start start) : start_(std::move(start)) {
    // squid keeps only bodies it announced with "Allow: 204"; everything
    // else must be answered while it comes.
    const bool squid_keeps = start_.allow204 && start_.length && *start_.length <= kSquidKeeps;
    tx_ = service.NewTransaction(start_.url, squid_keeps ? kSquidKeeps : 0);
    if (start_.kind == Kind::Response && start_.has_body) {
        start_.response_head = WithBodyFraming(std::move(start_.response_head));
    }
}

Exchange::Answer Exchange::Preview(std::string_view data) {
    if (!tx_ || !tx_->ok()) {
        mode_ = Mode::Failed;
        return Answer::Fail;
    }
    received_ = data.size();
    KxAdapt::Decision d =
        start_.kind == Kind::Request
            ? tx_->RequestHead(start_.request_head, start_.has_body)
            : tx_->ResponseHead(start_.response_head, start_.has_body, start_.length);
    if (d.action == KxAdapt::Action::Continue) {
        d = start_.kind == Kind::Request ? tx_->RequestBody(data.data(), data.size())
                                         : tx_->ResponseBody(data.data(), data.size());
        return Apply(d, true, !start_.has_body, {});
    }
    // Decided on the head: the preview bytes are not the core's.
    return Apply(d, true, !start_.has_body, data);
}

void Exchange::Take(std::string_view data) {
    if (data.empty()) return;
    received_ += data.size();
    switch (mode_) {
        case Mode::Echo:
            Echo(data);
            return;
        case Mode::Scan: {
            const KxAdapt::Decision d = start_.kind == Kind::Request
                                            ? tx_->RequestBody(data.data(), data.size())
                                            : tx_->ResponseBody(data.data(), data.size());
            Apply(d, false, false, {});
            return;
        }
        default:
            // Decided already (a page): what squid still sends is dropped.
            return;
    }
}

Exchange::Answer Exchange::End() {
    ended_ = true;
    switch (mode_) {
        case Mode::Scan: {
            const KxAdapt::Decision d =
                start_.kind == Kind::Request ? tx_->EndRequest() : tx_->EndResponse();
            return Apply(d, false, true, {});
        }
        case Mode::Failed:
            return Answer::Fail;
        default:
            return Answer::Continue;
    }
}

Exchange::Answer Exchange::Apply(const KxAdapt::Decision& d, bool preview, bool ended,
                                 std::string_view unscanned) {
    result_ = d.result;
    switch (d.action) {
        case KxAdapt::Action::Continue:
            // Everything of the preview may go on and nothing is held: the
            // module needs no more of the body (its type told it), so the
            // preview is answered with 204 instead of streaming the body
            // back unchanged.
            if (preview && start_.kind == Kind::Response && (start_.preview || start_.allow204) &&
                !tx_->Holding() && received_ > 0 && tx_->Releasable() == received_) {
                passed_ = true;
                mode_ = Mode::Replace;  // nothing more is sent
                return Answer::Allow204;
            }
            if (start_.kind == Kind::Response && !unlocked_ && !tx_->Holding() &&
                (tx_->Releasable() > 0 || received_ > kAnswerBy)) {
                unlocked_ = true;
            }
            return Answer::Continue;
        case KxAdapt::Action::Pass:
            return Pass(preview, ended, unscanned);
        case KxAdapt::Action::Replace:
            return Page(d.message);
        case KxAdapt::Action::BreakOff:
        default:
            if (!unlocked_ && d.result == KXSM_RESULT_BLOCKED) {
                // Nothing went out yet: a page can still say why.
                return Page(KxAdapt::HostPage(
                    403, "403 Forbidden",
                    std::string("The ") + (start_.kind == Kind::Request ? "request" : "response") +
                        " was blocked: the scan found a threat in it."));
            }
            mode_ = Mode::Failed;
            return Answer::Fail;
    }
}

Exchange::Answer Exchange::Pass(bool preview, bool ended, std::string_view unscanned) {
    passed_ = true;
    if (ended) ended_ = true;  // a message without a body ends with its head
    if (!unlocked_ && sent_ == 0) {
        // 204 is always allowed in answer to a preview; after the body only
        // when squid said so (else c-icap answers 500).
        if ((preview && (start_.preview || start_.allow204)) || (ended && start_.allow204)) {
            mode_ = Mode::Replace;  // nothing more is sent
            return Answer::Allow204;
        }
    }
    unlocked_ = true;
    if (!ended) {
        // The core takes no more of the body: what it holds goes first, the
        // rest as it comes.
        std::string piece;
        while (tx_->Releasable() > 0) {
            if (!tx_->TakeReleasable(1 << 20, piece)) {
                mode_ = Mode::Failed;
                return Answer::Fail;
            }
            out_.append(piece);
        }
        mode_ = Mode::Echo;
        Echo(unscanned);
    }
    return Answer::Continue;
}

Exchange::Answer Exchange::Page(std::string message) {
    auto r = std::make_unique<Replacement>();
    if (unlocked_ || !SplitReplacement(message, *r)) {
        // Too late for another message, or none to put in place.
        mode_ = Mode::Failed;
        return Answer::Fail;
    }
    // The answer to a HEAD has the page's fields and no body.
    if (start_.request_head.rfind("HEAD ", 0) == 0) {
        r->has_body = false;
        r->body.clear();
    }
    out_ = std::move(r->body);
    out_at_ = 0;
    r->body.clear();
    replacement_ = std::move(r);
    mode_ = Mode::Replace;
    unlocked_ = true;
    return Answer::Continue;
}

void Exchange::Echo(std::string_view data) {
    // Drops what was sent once it is half the buffer.
    if (out_at_ > 0 && out_at_ >= out_.size() / 2) {
        out_.erase(0, out_at_);
        out_at_ = 0;
    }
    out_.append(data);
}

std::unique_ptr<Replacement> Exchange::TakeReplacement() { return std::move(replacement_); }

Exchange::Out Exchange::Pull(char* buf, size_t cap, size_t& n) {
    n = 0;
    if (mode_ == Mode::Failed) return Out::Break;
    if (!unlocked_) return Out::More;
    if (mode_ == Mode::Replace || mode_ == Mode::Echo) {
        n = std::min(cap, out_.size() - out_at_);
        std::memcpy(buf, out_.data() + out_at_, n);
        out_at_ += n;
        sent_ += n;
        const bool all = mode_ == Mode::Replace || ended_;
        return all && out_at_ == out_.size() ? Out::End : Out::More;
    }
    if (!tx_->TakeReleasable(cap, piece_)) {
        mode_ = Mode::Failed;
        return Out::Break;
    }
    n = piece_.size();
    std::memcpy(buf, piece_.data(), n);
    sent_ += n;
    return passed_ && ended_ && tx_->Releasable() == 0 ? Out::End : Out::More;
}

}  // namespace KxIcap
