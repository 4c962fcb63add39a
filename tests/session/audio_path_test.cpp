// The whole audio path of a call, as its users meet it: a joiner and a host, each a process of
// its own with the real sound server, in one private network. What is played into the
// joiner's virtual microphone must come out of the host's virtual speaker with its frequencies
// and level; muting the joiner must silence the host; the meters must follow the sound.
// Needs the test sound server (scripts/test-services.sh: start_sound); skips without it.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_format.h"
#include "session/sound_helpers.h"
#include "support/private_network.h"

namespace duetline::test {
namespace {

// Before any thread exists: the call's processes inherit this network.
const bool kPrivateNetwork = enterPrivateNetwork();

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kPort = "18080";
constexpr size_t kBlock = 480;  // 10 ms

struct Signal {
    const char* name;
    // sox effects after "-n ... -t raw FILE": what is played into the microphone.
    const char* soxEffects;
    double strongestHz;
    std::vector<double> otherHz;  // further components that must come through
    bool steady;                  // constant level (tone) or a moving envelope (speech-like)
};

// The part of a recording where the sound is on, without its first and last 200 ms.
struct Window {
    size_t begin = 0;
    size_t end = 0;
    size_t size() const { return end - begin; }
};

Window activeWindow(const std::vector<float>& samples, double threshold) {
    Window window;
    bool found = false;
    for (size_t b = 0; b + kBlock <= samples.size(); b += kBlock) {
        if (rmsOf(samples.data() + b, kBlock) > threshold) {
            if (!found) {
                window.begin = b;
                found = true;
            }
            window.end = b + kBlock;
        }
    }
    const size_t trim = 9600;
    if (!found || window.size() <= 2 * trim) {
        return {};
    }
    return {window.begin + trim, window.end - trim};
}

// 20 ms blocks of the window holding no gap (a run of 8 or more samples of exact silence: the
// call or the sound server had nothing to play), each Hann-windowed. Gaps are the business of
// the mouth-to-ear benchmark; here only what was played counts.
std::vector<std::vector<float>> cleanBlocks(const std::vector<float>& samples, Window window) {
    constexpr size_t kLength = kFrameSamplesPerChannel;
    std::vector<std::vector<float>> blocks;
    for (size_t start = window.begin; start + kLength <= window.end; start += kLength) {
        size_t run = 0;
        bool gap = false;
        for (size_t i = start; i < start + kLength && !gap; ++i) {
            run = samples[i] == 0.0f ? run + 1 : 0;
            gap = run >= 8;
        }
        if (gap) {
            continue;
        }
        std::vector<float> block(samples.begin() + static_cast<long>(start),
                                 samples.begin() + static_cast<long>(start + kLength));
        blocks.push_back(std::move(block));
    }
    return blocks;
}

double medianRms(const std::vector<std::vector<float>>& blocks) {
    std::vector<double> levels;
    for (const std::vector<float>& block : blocks) {
        levels.push_back(rmsOf(block.data(), block.size()));
    }
    if (levels.empty()) {
        return 0.0;
    }
    std::sort(levels.begin(), levels.end());
    return levels[levels.size() / 2];
}

// Mean power of one frequency over the blocks, each under a Hann window.
double averagePower(const std::vector<std::vector<float>>& blocks, double hz) {
    double sum = 0.0;
    std::vector<float> windowed;
    for (const std::vector<float>& block : blocks) {
        windowed.resize(block.size());
        for (size_t i = 0; i < block.size(); ++i) {
            const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) /
                                                     static_cast<double>(block.size() - 1));
            windowed[i] = static_cast<float>(hann * block[i]);
        }
        sum += tonePower(windowed.data(), windowed.size(), hz);
    }
    return blocks.empty() ? 0.0 : sum / static_cast<double>(blocks.size());
}

// The strongest frequency between 100 Hz and 4 kHz, to 5 Hz.
double strongestFrequency(const std::vector<std::vector<float>>& blocks) {
    double best = 0.0;
    double bestPower = -1.0;
    for (double hz = 100.0; hz <= 4000.0; hz += 5.0) {
        const double power = averagePower(blocks, hz);
        if (power > bestPower) {
            bestPower = power;
            best = hz;
        }
    }
    return best;
}

class AudioPathTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (std::getenv("PULSE_SERVER") == nullptr || !kPrivateNetwork) {
            return;
        }
        scratch = std::make_unique<ScratchDir>();
        host = std::make_unique<CallPeer>(std::vector<std::string>{"host", kPort});
        joiner = std::make_unique<CallPeer>(
            std::vector<std::string>{"join", privateAddress() + ":" + kPort});
        connected = connectCall(*host, *joiner);
        // Let both devices and the jitter buffer settle.
        std::this_thread::sleep_for(milliseconds(500));
    }

    static void TearDownTestSuite() {
        if (joiner) {
            joiner->quit();
        }
        if (host) {
            host->quit();
        }
        joiner.reset();
        host.reset();
        scratch.reset();
    }

    void SetUp() override {
        if (std::getenv("PULSE_SERVER") == nullptr) {
            GTEST_SKIP() << "needs the test sound server (scripts/test-services.sh)";
        }
        if (!kPrivateNetwork) {
            GTEST_SKIP() << "needs a private network namespace (root)";
        }
        ASSERT_TRUE(scratch && scratch->ok());
        ASSERT_TRUE(connected) << "host said:\n"
                               << host->seen() << "joiner said:\n"
                               << joiner->seen();
    }

    // Writes the signal with sox; empty on failure.
    static std::vector<float> makeSignal(const std::string& path, const std::string& effects) {
        const std::string command = "sox -n -r 48000 -b 32 -e floating-point -c 2 -t raw '" + path +
                                    "' " + effects + " 2>/dev/null";
        if (std::system(command.c_str()) != 0) {
            return {};
        }
        return readLeftChannel(path);
    }

    // Plays `path` into the microphone while recording the host's speaker and sampling the
    // joiner's mic level every 50 ms; returns the recording's left channel.
    static std::vector<float> playThroughCall(const std::string& path, const std::string& record,
                                              std::vector<float>& before,
                                              std::vector<float>& micLevels) {
        SourceRecording recording("duet-speaker-tap", record);
        for (int i = 0; i < 6; ++i) {
            std::this_thread::sleep_for(milliseconds(50));
            if (auto levels = joiner->levels()) {
                before.push_back(levels->first);
            }
        }
        std::unique_ptr<ChildProcess> player = playIntoMicrophone(path);
        const auto limit = std::chrono::steady_clock::now() + seconds(15);
        while (std::chrono::steady_clock::now() < limit) {
            int status = 0;
            if (waitpid(player->pid(), &status, WNOHANG) == player->pid()) {
                break;
            }
            if (auto levels = joiner->levels()) {
                micLevels.push_back(levels->first);
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
        player->wait(milliseconds(100));
        std::this_thread::sleep_for(milliseconds(500));
        recording.stop();
        return readLeftChannel(record);
    }

    static inline std::unique_ptr<ScratchDir> scratch;
    static inline std::unique_ptr<CallPeer> host;
    static inline std::unique_ptr<CallPeer> joiner;
    static inline bool connected = false;
};

TEST_F(AudioPathTest, SoundPlayedIntoJoinerMicrophoneComesOutOfHostSpeaker) {
    const std::vector<Signal> signals{
        {"tone", "synth 3 sine 440 vol 0.25", 440.0, {}, true},
        // Three partials under a 4 Hz syllable-like envelope; sox halves what is there at each
        // mix, so 300 Hz ends at 1/2 and 800 and 1900 Hz at 1/4 each.
        {"speech-like",
         "synth 3 sine 1900 synth 3 sine mix 800 synth 3 sine mix 300 vol 0.6 tremolo 4 80",
         300.0,
         {800.0, 1900.0},
         false},
    };
    for (const Signal& signal : signals) {
        SCOPED_TRACE(signal.name);
        const std::string input = scratch->file(std::string(signal.name) + ".raw");
        const std::vector<float> played = makeSignal(input, signal.soxEffects);
        ASSERT_EQ(played.size(), 3u * 48000u) << "sox failed";
        const double playedRms = rmsOf(played.data(), played.size());

        std::vector<float> before;
        std::vector<float> micLevels;
        const std::vector<float> heard = playThroughCall(
            input, scratch->file(std::string(signal.name) + "-heard.raw"), before, micLevels);

        const Window window = activeWindow(heard, 0.1 * playedRms);
        ASSERT_GE(window.size(), 48000u)
            << "the host's speaker stayed (nearly) silent: " << heard.size() << " samples recorded";
        const auto blocks = cleanBlocks(heard, window);
        ASSERT_GE(blocks.size(), 10u) << "hardly any 20 ms of the sound came through unbroken";
        EXPECT_NEAR(strongestFrequency(blocks), signal.strongestHz, 10.0);
        // Each further component stands well above the spectrum between the components.
        const double floor = std::max(averagePower(blocks, 550.0), averagePower(blocks, 1350.0));
        for (double hz : signal.otherHz) {
            EXPECT_GT(averagePower(blocks, hz), 20.0 * floor) << hz << " Hz";
        }
        const auto playedBlocks = cleanBlocks(played, {9600, played.size() - 9600});
        const double ratio = medianRms(blocks) / medianRms(playedBlocks);
        EXPECT_GT(ratio, 0.7) << "level heard / level played";
        EXPECT_LT(ratio, 1.3) << "level heard / level played";

        // The level meter follows the microphone: up while the sound plays, steady for the
        // tone, moving with the envelope of the speech-like signal.
        ASSERT_FALSE(before.empty());
        EXPECT_LT(*std::max_element(before.begin(), before.end()), 0.01 * playedRms)
            << "mic level before the sound starts";
        ASSERT_GE(micLevels.size(), 10u);
        const float highest = *std::max_element(micLevels.begin(), micLevels.end());
        std::vector<float> during;
        for (float level : micLevels) {
            if (level > 0.05f * static_cast<float>(playedRms)) {
                during.push_back(level);
            }
        }
        ASSERT_GE(during.size(), 10u);
        std::sort(during.begin(), during.end());
        const double median = during[during.size() / 2];
        if (signal.steady) {
            EXPECT_NEAR(median, playedRms, 0.15 * playedRms);
        } else {
            EXPECT_GT(highest, 1.3 * playedRms) << "envelope peaks";
            EXPECT_GT(during.back(), 2.5 * during[during.size() / 10]) << "envelope moves";
        }
    }
}

TEST_F(AudioPathTest, MutedJoinerLeavesHostSilentAndUnmutingBringsSoundBack) {
    const std::string input = scratch->file("long-tone.raw");
    const std::vector<float> played = makeSignal(input, "synth 8 sine 440 vol 0.25");
    ASSERT_EQ(played.size(), 8u * 48000u) << "sox failed";
    std::unique_ptr<ChildProcess> player = playIntoMicrophone(input);

    // Wait for the tone to arrive at the host.
    bool arrived = false;
    for (int i = 0; i < 60 && !arrived; ++i) {
        std::this_thread::sleep_for(milliseconds(50));
        const auto levels = host->levels();
        arrived = levels && levels->second > 0.1f;
    }
    ASSERT_TRUE(arrived) << "the tone never reached the host";

    ASSERT_TRUE(joiner->send("mute on"));
    // What was already in flight drains (the jitter buffer holds at most 100 ms).
    std::this_thread::sleep_for(milliseconds(400));
    std::vector<float> muted;
    {
        SourceRecording recording("duet-speaker-tap", scratch->file("muted.raw"));
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(milliseconds(50));
            const auto hostLevels = host->levels();
            const auto joinerLevels = joiner->levels();
            ASSERT_TRUE(hostLevels && joinerLevels);
            EXPECT_EQ(hostLevels->second, 0.0f) << "received level while muted";
            EXPECT_EQ(joinerLevels->first, 0.0f) << "mic level while muted";
        }
        recording.stop();
        muted = readLeftChannel(scratch->file("muted.raw"));
    }
    ASSERT_GE(muted.size(), 24000u);
    const float loudest = std::abs(*std::max_element(
        muted.begin(), muted.end(), [](float a, float b) { return std::abs(a) < std::abs(b); }));
    EXPECT_EQ(loudest, 0.0f) << "the host's speaker played something while muted";

    ASSERT_TRUE(joiner->send("mute off"));
    bool back = false;
    for (int i = 0; i < 40 && !back; ++i) {
        std::this_thread::sleep_for(milliseconds(50));
        const auto levels = host->levels();
        back = levels && levels->second > 0.1f;
    }
    EXPECT_TRUE(back) << "the tone did not come back after unmuting";
    player->wait(seconds(10));

    // Once the microphone is quiet again, so is the meter.
    bool quiet = false;
    for (int i = 0; i < 40 && !quiet; ++i) {
        std::this_thread::sleep_for(milliseconds(50));
        const auto levels = joiner->levels();
        quiet = levels && levels->first < 0.001f;
    }
    EXPECT_TRUE(quiet) << "mic level stayed up after the sound stopped";
}

}  // namespace
}  // namespace duetline::test
