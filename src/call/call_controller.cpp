#include "call/call_controller.h"

#include "audio/audio_device.h"
#include "audio/thread_priority.h"
#include "call/call_session.h"
#include "peer/peer_link.h"
#include "signaling/call_code.h"
#include "signaling/interface_addresses.h"

namespace duetline {

CallController::CallController() {
    // Before the warm-up thread starts: the environment must not change under its readers.
    AudioDevice::prepareEnvironment();
    try {
        warmUp_ = std::thread([this] {
            // GStreamer starts its pool of streaming threads from here: they carry every
            // packet and inherit this priority.
            raiseThreadPriority(ThreadPriority::Call);
            PeerLink::prepare();
            warmUpDone_.set();
        });
    } catch (...) {
        // No thread: the first call readies it instead.
        warmUpDone_.set();
    }
}

CallController::~CallController() {
    shutdown();
}

void CallController::dropSession() {
    if (session_) {
        session_->stop();
        session_.reset();
    }
}

void CallController::startCall(bool hosting, const std::string& address,
                               const std::string& callCode) {
    // A held session is stopped first, so nothing of it writes to the status after this.
    dropSession();
    // A fresh status for the new session: the one write of the state outside changeState.
    status.state.store(CallState::Idle);
    status.errorText.store({});
    status.micLevel.exchange(0.0f);
    status.receivedLevel.exchange(0.0f);
    status.muted.exchange(false);
    status.playout.reset();
    status.listening.exchange(false);
    status.interruptedMs.exchange(0);
    status.microphoneLost.exchange(false);
    status.speakerLost.exchange(false);
    status.callCode.store({});
    status.checkWords.store({});
    peerLabel = address;
    joinAddressList_.reset();
    quality.reset();

    std::unique_ptr<CallSession> created;
    if (hosting) {
        role = CallRole::Host;
        created =
            CallSession::createHost(static_cast<uint16_t>(config.signaling_port), config, status);
    } else {
        role = CallRole::Joiner;
        // A pasted address often brings a space or line break along.
        const std::string trimmed(trimAddressText(address));
        const std::string code = normalizeCallCode(callCode);
        const bool codeTyped = callCode.find_first_not_of(" \t\r\n") != std::string::npos;
        if (parseHostAddress(trimmed) && codeTyped && code.empty()) {
            status.errorText.store(kNotACallCodeText);
        } else if (parseHostAddress(trimmed)) {
            created = CallSession::createJoiner(trimmed, config, status, code);
        } else {
            // Refused before anything is built or sent: the user corrects the field.
            status.errorText.store(kNotAnAddressText);
        }
    }

    if (created) {
        created->setWarmUp(&warmUpDone_);
        created->setClosers(
            [this](std::shared_ptr<LinkPort> link) { linkCloser_.retire(std::move(link)); },
            [this](std::function<void()> closing) { linkCloser_.retire(std::move(closing)); });
    }
    session_ = std::move(created);
    if (session_) {
        session_->start();
        inCall = true;
        timer.reset();
    }
}

void CallController::endCall() {
    dropSession();
    inCall = false;
    timer.reset();
}

void CallController::setMuted(bool muted) {
    if (session_) {
        session_->setMuted(muted);
    }
}

std::string CallController::peerAddress() const {
    return session_ ? session_->peerAddress() : std::string();
}

const std::vector<std::string>& CallController::joinAddresses() {
    if (!status.listening.load()) {
        return noJoinAddresses_;
    }
    if (!joinAddressList_) {
        joinAddressList_ =
            joinAddressesFor(interfaceAddresses(), static_cast<uint16_t>(config.signaling_port));
    }
    return *joinAddressList_;
}

void CallController::shutdown() {
    dropSession();
    linkCloser_.finish();
    if (warmUp_.joinable()) {
        warmUp_.join();
    }
}

}  // namespace duetline
