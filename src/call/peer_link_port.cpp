/*
 * Adapts a PeerLink to the LinkPort interface. createPeerLinkPort() makes the link first and wraps
 * it only if that succeeded. From then on each operation goes straight to the link, and its result
 * comes back unchanged: no lock, state or check is added here.
 */
#include "call/link_port.h"

#include <utility>

namespace duetline {

namespace {

// Hands every operation to the PeerLink it owns.
class PeerLinkPort final : public LinkPort {
public:
    // `link` must not be null, since no method tests link_ before using it.
    explicit PeerLinkPort(std::unique_ptr<PeerLink> link) : link_(std::move(link)) {}

    void setCallbacks(PeerLinkCallbacks callbacks) override {
        link_->setCallbacks(std::move(callbacks));
    }
    bool openAudioChannel() override { return link_->openAudioChannel(); }
    std::optional<std::string> createOffer() override { return link_->createOffer(); }
    std::optional<std::string> createAnswer() override { return link_->createAnswer(); }
    bool applyOffer(const std::string& sdp) override { return link_->applyOffer(sdp); }
    bool applyAnswer(const std::string& sdp) override { return link_->applyAnswer(sdp); }
    bool send(const uint8_t* data, size_t size) override { return link_->send(data, size); }
    uint64_t bufferedAmount() const override { return link_->bufferedAmount(); }
    std::optional<uint32_t> millisecondsSinceReceived() const override {
        return link_->millisecondsSinceReceived();
    }
    std::string peerCertificate() const override { return link_->peerCertificate(); }
    std::string lastError() const override { return link_->lastError(); }
    std::string remoteAddress() const override { return link_->remoteAddress(); }
    void close() override { link_->close(); }
    void detachCallbacks() override { link_->detachCallbacks(); }
    void cancel() override { link_->cancel(); }

private:
    // The port is the sole owner, so the link is destroyed with it; no close() is called from here
    // first.
    std::unique_ptr<PeerLink> link_;
};

}  // namespace

std::unique_ptr<LinkPort> createPeerLinkPort(const AppConfig& config, std::string* failure) {
    std::unique_ptr<PeerLink> link = PeerLink::create(config, failure);
    // Returning null here keeps the rule that a PeerLinkPort has a link to forward to; the reason,
    // if any, is what create() left in `failure`.
    if (!link) {
        return nullptr;
    }
    return std::make_unique<PeerLinkPort>(std::move(link));
}

}  // namespace duetline
