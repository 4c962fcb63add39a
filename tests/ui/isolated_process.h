#pragma once
// Puts the whole UI test process, before any thread exists, into a network namespace of its
// own (loopback plus a veth pair with 10.77.0.1, see support/private_network.h) and a mount
// namespace whose name service reads /etc/hosts alone. Joins that a test starts by typing an
// address then cannot send a packet off this machine, not even a name lookup. Needs root;
// without it kIsolatedProcess is false and the tests that need it skip.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/private_network.h"

namespace duetline::test {

namespace detail {

inline bool readNamesFromHostsFileOnly() {
    if (unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    // Private first: the bind below must not reach the system's own mount table.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    char path[] = "/tmp/duetline-ui-nsswitch-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return false;
    }
    const std::string text = "hosts: files\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    const bool bound = written && mount(path, "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
    unlink(path);
    return bound;
}

}  // namespace detail

// Decided during static initialisation, while the process has a single thread.
inline const bool kIsolatedProcess = detail::readNamesFromHostsFileOnly() && enterPrivateNetwork();

}  // namespace duetline::test
