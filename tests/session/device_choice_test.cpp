// The devices a call uses, chosen by name as the idle panel stores them in the settings: the
// host hears the microphone the joiner chose (two microphones play different tones), plays
// through the speaker it chose, and a chosen device pulled out mid-call ends nothing: the
// call stays connected, the default device takes over and the status says so.
// One side runs in this process with the choice in its controller's settings, the other is
// the call tool, both in one private network. Needs the test sound server; skips without it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/virtual_devices.h"
#include "call/call_controller.h"
#include "call/call_state.h"
#include "session/sound_helpers.h"
#include "support/private_network.h"

namespace duetline::test {
namespace {

// Before any thread exists: this process and the call tool it starts share this network.
const bool kPrivateNetwork = enterPrivateNetwork();

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kPort = "18090";
constexpr double kAmplitude = 0.4;
// A hundredth of the tone's full power: a call on a heavily loaded machine may lose much of it
// to gaps, while a tone that does not come through at all measures orders of magnitude below
// (the other microphone's tone, never sent, measures under 1e-6).
constexpr double kToneFloor = kAmplitude * kAmplitude / 2.0 / 100.0;

bool waitUntil(const std::function<bool()>& done, milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

CallState stateOf(const CallController& controller) {
    return controller.status.state.load();
}

class DeviceChoiceCall : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveTestSoundServer()) {
            GTEST_SKIP() << "needs the test sound server (scripts/test-services.sh)";
        }
        if (!kPrivateNetwork) {
            GTEST_SKIP() << "needs a private network namespace (root)";
        }
        controller.config.stun.clear();
    }

    void TearDown() override {
        controller.shutdown();
        if (peer) {
            peer->quit();
        }
    }

    // This process joins the call tool's host, trying again (as a user presses "Join" again)
    // while the host is not listening yet.
    bool joinToolHost() {
        peer = std::make_unique<CallPeer>(std::vector<std::string>{"host", kPort});
        if (!peer->waitFor("ready", seconds(10)) || !peer->send("start")) {
            return false;
        }
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::this_thread::sleep_for(seconds(1));
            controller.startCall(false, privateAddress() + ":" + kPort);
            waitUntil(
                [&] {
                    const CallState state = stateOf(controller);
                    return state == CallState::Connected || state == CallState::CallLost;
                },
                seconds(20));
            if (stateOf(controller) == CallState::Connected) {
                return peer->waitFor("state Connected", seconds(20)).has_value();
            }
            controller.endCall();
        }
        return false;
    }

    // The call tool joins the call this process hosts.
    bool hostToolJoiner() {
        controller.config.signaling_port = std::atoi(kPort);
        controller.startCall(true, "0.0.0.0");
        if (!waitUntil([&] { return controller.status.listening.load(); }, seconds(10))) {
            return false;
        }
        peer = std::make_unique<CallPeer>(
            std::vector<std::string>{"join", privateAddress() + ":" + kPort});
        if (!peer->waitFor("ready", seconds(10)) || !peer->send("start") ||
            !peer->waitFor("state Connected", seconds(20))) {
            return false;
        }
        return waitUntil([&] { return stateOf(controller) == CallState::Connected; }, seconds(20));
    }

    // True when the call stays connected on both sides for `span`.
    bool staysConnected(milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            if (stateOf(controller) != CallState::Connected) {
                return false;
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
        return peer->waitFor("state ", milliseconds(10)) == std::nullopt;
    }

    CallController controller;
    std::unique_ptr<CallPeer> peer;
};

TEST_F(DeviceChoiceCall, HostHearsTheMicrophoneTheJoinerChose) {
    VirtualMicrophone first("first");
    VirtualMicrophone chosen("chosen");
    ASSERT_TRUE(first.ok() && chosen.ok()) << "pactl could not add the microphones";
    ASSERT_TRUE(first.playTone(500.0, 30.0, kAmplitude));
    ASSERT_TRUE(chosen.playTone(1300.0, 30.0, kAmplitude));
    controller.config.capture_device = chosen.name();

    ASSERT_TRUE(joinToolHost()) << "host said:\n" << peer->seen();
    EXPECT_FALSE(controller.status.microphoneLost.load());
    std::this_thread::sleep_for(milliseconds(500));  // devices and jitter buffer settle
    const std::vector<float> heard = recordSource("duet-speaker-tap", 2.0);
    ASSERT_GE(heard.size(), 48000u);
    const size_t n = heard.size() - 24000;
    const double chosenPower = powerAt(heard.data() + 24000, n, 1300.0);
    const double otherPower = powerAt(heard.data() + 24000, n, 500.0);
    EXPECT_GT(chosenPower, kToneFloor) << "the chosen microphone's tone did not come through";
    EXPECT_LT(otherPower, chosenPower / 1000.0) << "the other microphone was heard";

    // Pulled out mid-call: the call goes on (on the default microphone) and says so.
    ASSERT_TRUE(chosen.remove());
    EXPECT_TRUE(waitUntil([&] { return controller.status.microphoneLost.load(); }, seconds(3)));
    EXPECT_TRUE(staysConnected(seconds(2))) << "host said:\n" << peer->seen();
    const std::vector<float> after = recordSource("duet-speaker-tap", 1.0);
    ASSERT_GE(after.size(), 24000u);
    EXPECT_LT(powerAt(after.data(), after.size(), 1300.0), chosenPower / 1000.0)
        << "the removed microphone was still heard";
}

TEST_F(DeviceChoiceCall, HostPlaysThroughTheSpeakerItChose) {
    VirtualSpeaker chosen("chosen");
    ASSERT_TRUE(chosen.ok()) << "pactl could not add the speaker";
    controller.config.playback_device = chosen.name();
    ScratchDir scratch;
    ASSERT_TRUE(scratch.ok());
    const std::string tone = scratch.file("tone.raw");
    ASSERT_TRUE(writeToneFile(tone, 700.0, 20.0, kAmplitude));

    ASSERT_TRUE(hostToolJoiner()) << "joiner said:\n" << peer->seen();
    EXPECT_FALSE(controller.status.speakerLost.load());
    std::unique_ptr<ChildProcess> player = playIntoMicrophone(tone);
    std::this_thread::sleep_for(milliseconds(1000));
    const std::vector<float> onChosen = recordSource(chosen.monitor(), 1.0);
    const std::vector<float> onDefault = recordSource("duet-speaker-tap", 1.0);
    ASSERT_GE(onChosen.size(), 24000u);
    ASSERT_GE(onDefault.size(), 24000u);
    EXPECT_GT(powerAt(onChosen.data(), onChosen.size(), 700.0), kToneFloor)
        << "the chosen speaker did not play the call";
    EXPECT_EQ(rmsOf(onDefault.data(), onDefault.size()), 0.0) << "the default speaker played";

    // Pulled out mid-call: the call goes on through the default speaker and says so.
    ASSERT_TRUE(chosen.remove());
    EXPECT_TRUE(waitUntil([&] { return controller.status.speakerLost.load(); }, seconds(3)));
    EXPECT_TRUE(staysConnected(seconds(1))) << "joiner said:\n" << peer->seen();
    const std::vector<float> moved = recordSource("duet-speaker-tap", 1.0);
    ASSERT_GE(moved.size(), 24000u);
    EXPECT_GT(powerAt(moved.data(), moved.size(), 700.0), kToneFloor)
        << "the call did not move to the default speaker";
}

}  // namespace
}  // namespace duetline::test
