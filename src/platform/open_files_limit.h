#pragma once
// Lets the program hold as many open files as the system allows it: sound, display, the peer
// link and every signaling connection each take descriptors.

namespace duetline {

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard limit; false when that
// fails. Never throws. Call once at start, before any thread is started.
bool raiseOpenFilesLimit();

}  // namespace duetline
