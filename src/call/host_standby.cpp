/*
 * Keeps one standby's link pointer, offer, certificate and answer under a single mutex, so the
 * resume and the signaling thread see them change together.
 */
#include "call/host_standby.h"

#include <utility>

#include "call/resume_proof.h"

namespace duetline {

void HostStandby::offer(LinkPort* link, std::string sdp, std::string joinerCertificate) {
    std::lock_guard lock(mutex_);
    link_ = link;
    offer_ = std::move(sdp);
    joinerCertificate_ = std::move(joinerCertificate);
    // An answer left from an earlier standby would make offerText() return "" and applyAnswer()
    // refuse.
    answer_.clear();
}

void HostStandby::withdraw() {
    std::lock_guard lock(mutex_);
    link_ = nullptr;
    offer_.clear();
    joinerCertificate_.clear();
    answer_.clear();
}

std::string HostStandby::answer() const {
    std::lock_guard lock(mutex_);
    return answer_;
}

std::string HostStandby::offerText() const {
    std::lock_guard lock(mutex_);
    return answer_.empty() ? offer_ : std::string();
}

bool HostStandby::applyAnswer(const std::string& sdp, const std::string& proof) {
    std::lock_guard lock(mutex_);
    // The tests run in this order so that a second answer or a bad proof is refused before the
    // link sees it.
    if (link_ == nullptr || !answer_.empty() ||
        !checkResumeProof(joinerCertificate_, offer_, sdp, proof) || !link_->applyAnswer(sdp)) {
        return false;
    }
    answer_ = sdp;
    return true;
}

}  // namespace duetline
