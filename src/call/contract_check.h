#pragma once
// Checks of what a caller has been told to do, in the habit of Dear ImGui's asserts: each names
// the contract it guards, so a broken one says what went wrong where it went wrong.
//
// On in debug and sanitizer builds, where a broken contract stops the program at once with its
// message, file and line. Off in release builds (NDEBUG): the condition is not evaluated, and the
// code after each check keeps the program running safely instead.

#include <cstdio>
#include <cstdlib>

namespace duetline::detail {

[[noreturn]] inline void contractBroken(const char* message, const char* file, int line) noexcept {
    std::fprintf(stderr, "duetline: contract broken: %s (%s:%d)\n", message, file, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace duetline::detail

#ifdef NDEBUG
#define DUETLINE_CHECK(condition, message) static_cast<void>(sizeof(!(condition)))
#else
#define DUETLINE_CHECK(condition, message) \
    ((condition) ? static_cast<void>(0)    \
                 : ::duetline::detail::contractBroken(message, __FILE__, __LINE__))
#endif
