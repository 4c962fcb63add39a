#pragma once
// Why a call whose two sides exchanged their descriptions never connected, in words the user
// can act on, from what this side gathered and what its settings asked for.

#include <string>

#include "config/app_config.h"

namespace duetline {

// "the TURN relay did not answer" when a relay is set and no relay candidate was gathered,
// "the STUN server did not answer" when a STUN server is set and no public address was
// learned, else "no path between the two networks", with "(a TURN relay is needed)" when
// none is set.
std::string unreachableReason(const std::string& localSdp, const AppConfig& config);

}  // namespace duetline
