/*
 * Compares the candidate types in the local description with the configured servers and returns
 * the first explanation that fits, testing the relay before STUN.
 */
#include "call/connect_failure.h"

#include <algorithm>

namespace duetline {

std::string unreachableReason(const std::string& localSdp, const AppConfig& config) {
    const bool relayGathered = localSdp.find(" typ relay") != std::string::npos;
    // A relay candidate counts as public too, so STUN is not blamed when the relay answered.
    const bool publicGathered = relayGathered || localSdp.find(" typ srflx") != std::string::npos;
    const bool relaySet = config.turn.enabled && !config.turn.urls.empty();
    const bool stunSet = std::any_of(config.stun.begin(), config.stun.end(),
                                     [](const std::string& url) { return !url.empty(); });
    if (relaySet && !relayGathered) {
        return "the TURN relay did not answer";
    }
    if (stunSet && !publicGathered) {
        return "the STUN server did not answer";
    }
    // A relay that is set has answered by this point.
    if (!relaySet) {
        return "no path between the two networks (a TURN relay is needed)";
    }
    return "no path between the two networks";
}

}  // namespace duetline
