#pragma once
// Constants both signaling endpoints agree on.

#include <cstddef>

namespace duetline {

inline constexpr char kSignalPath[] = "/signal";

// An SDP is a few kilobytes; anything far larger is refused instead of buffered.
inline constexpr size_t kMaxSignalMessageBytes = size_t{1} << 20;

}  // namespace duetline
