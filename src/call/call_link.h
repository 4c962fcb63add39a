#pragma once
// The first steps both set-up procedures share: create the session's peer link from its
// settings, install the callbacks that report to the call's status, and publish the link.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace duetline {

class CallSession;

// False (after reporting "peer initialization failed") when the link cannot be created.
// `onMessage` may be empty: the joiner ignores what arrives.
bool createCallLink(CallSession& session,
                    std::function<void(const uint8_t* data, size_t size)> onMessage);

}  // namespace duetline
