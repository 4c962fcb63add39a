// "End call" never waits for the sound server: a microphone that stops delivering holds SDL's
// capture thread (and with it the closing of the device) until it delivers again, which once
// froze the window for seconds. Needs the test sound server; suspends its microphone for a
// moment, so it runs with the other tests of this folder, one at a time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "call/call_controller.h"
#include "call/call_state.h"

namespace duetline {
namespace {

using namespace std::chrono_literals;

bool pactl(const char* arguments) {
    const std::string command = std::string("pactl ") + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Resumes the microphone however the test ends, before the controller (which waits for its
// closer at the end) goes away.
class SuspendedMicrophone {
public:
    SuspendedMicrophone() : suspended_(pactl("suspend-source duet-mic 1")) {}
    ~SuspendedMicrophone() { resume(); }
    SuspendedMicrophone(const SuspendedMicrophone&) = delete;
    SuspendedMicrophone& operator=(const SuspendedMicrophone&) = delete;
    bool suspended() const { return suspended_; }
    void resume() {
        if (suspended_) {
            pactl("suspend-source duet-mic 0");
            suspended_ = false;
        }
    }

private:
    bool suspended_;
};

TEST(EndCall, ReturnsAtOnceWhileTheMicrophoneHoldsItsDevice) {
    if (std::getenv("PULSE_SERVER") == nullptr) {
        GTEST_SKIP() << "needs the test sound server (scripts/test-services.sh)";
    }
    CallController controller;
    controller.config.stun.clear();
    // A port nobody serves: the call is lost at once, its microphone stays open until "End call".
    controller.startCall(false, "127.0.0.1:1");
    ASSERT_TRUE(controller.inCall);
    std::this_thread::sleep_for(1s);  // the device is open and delivering
    {
        SuspendedMicrophone stopped;
        ASSERT_TRUE(stopped.suspended()) << "pactl could not suspend duet-mic";
        // Should "End call" wait for the device after all, the microphone comes back after 3 s
        // and the wait shows as a figure that fails, not as a test that never ends.
        std::thread comeBack([] {
            std::this_thread::sleep_for(3300ms);
            pactl("suspend-source duet-mic 0");
        });
        std::this_thread::sleep_for(300ms);
        const auto pressed = std::chrono::steady_clock::now();
        controller.endCall();
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pressed)
                .count();
        std::printf("[ figure ] End call with the microphone stalled: %.0f ms\n", ms);
        EXPECT_FALSE(controller.inCall);
        EXPECT_EQ(controller.status.state.load(), CallState::Ended);
        // It waited for the sound server for as long as the microphone stalled, seconds.
        EXPECT_LT(ms, 1000.0);
        comeBack.join();
    }
    controller.shutdown();
}

}  // namespace
}  // namespace duetline
