#pragma once
// Moves the whole test process into a network namespace of its own, so WebRTC traffic of the
// tests never leaves it. libnice ignores loopback, so the namespace gets a veth pair, both ends
// inside, with 10.77.0.1 on duet0.
//
// A namespace belongs to a thread, and only threads started afterwards inherit it: call
// enterPrivateNetwork() before any thread exists, e.g. from a static initializer of the test
// file (GoogleTest, GStreamer and libnice start no threads before main). Needs root; on failure
// it returns false and the tests that need the network skip.

#include <net/if.h>
#include <sched.h>

#include <cstdlib>
#include <string>

namespace duetline::test {

namespace detail {

// True when the calling thread's namespace holds no interface but "lo": the guard against
// adding interfaces to a namespace that is not brand new.
inline bool onlyLoopbackPresent() {
    struct if_nameindex* interfaces = if_nameindex();
    if (interfaces == nullptr) {
        return false;
    }
    bool onlyLo = true;
    int count = 0;
    for (struct if_nameindex* entry = interfaces; entry->if_index != 0; ++entry) {
        ++count;
        if (std::string(entry->if_name) != "lo") {
            onlyLo = false;
        }
    }
    if_freenameindex(interfaces);
    return onlyLo && count == 1;
}

inline bool run(const char* command) {
    return std::system(command) == 0;
}

inline bool setUpPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    if (!onlyLoopbackPresent()) {
        return false;
    }
    return run("ip link set lo up") && run("ip link add duet0 type veth peer name duet0p") &&
           run("ip addr add 10.77.0.1/24 dev duet0") && run("ip link set duet0 up") &&
           run("ip link set duet0p up");
}

}  // namespace detail

// Idempotent: the first call decides, later calls return its outcome.
inline bool enterPrivateNetwork() {
    static const bool entered = detail::setUpPrivateNetwork();
    return entered;
}

inline std::string privateAddress() {
    return "10.77.0.1";
}

}  // namespace duetline::test
