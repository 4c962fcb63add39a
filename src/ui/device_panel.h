#pragma once
// Which microphone and speaker a call uses: the idle panel's two choosers, and the in-call
// notice of a device that went away. Drawn inside a Dear ImGui frame on the user-interface
// thread.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "audio/audio_device.h"
#include "call/call_controller.h"
#include "call/call_status.h"
#include "config/app_config.h"

namespace duetline {

inline constexpr const char* kSystemDefaultDevice = "System default";
inline constexpr const char* kMicrophoneLostText =
    "Microphone disconnected - switched to the system default";
inline constexpr const char* kSpeakerLostText =
    "Speaker disconnected - switched to the system default";

// Two choosers, "Microphone" and "Speaker", each offering "System default" (the empty name,
// selected at start) and then the devices the sound system lists. The choice is stored in
// the controller's config, which the next call copies.
void drawDevicePicker(CallController& controller);

// One line per device of the call that went away (nothing while both are fine).
void drawDeviceNotice(const CallStatus& status);

// What a chooser shows for `chosen` among `listed`: "System default" for the empty name, a
// name the sound system no longer lists marked "(not connected)".
std::string deviceChoiceText(const std::string& chosen, const std::vector<std::string>& listed);

// deviceChoiceText shortened to what `fits` accepts: the end of a long name gives way to "..."
// before the " (not connected)" mark does, so the mark always shows.
std::string fittedChoiceText(const std::string& chosen, const std::vector<std::string>& listed,
                             const std::function<bool(const std::string&)>& fits);

// The choosers with their device lists, listed again when a chooser opens and every
// kRelistEvery while drawn, as devices come and go.
class DevicePicker {
public:
    using Lister = std::function<std::vector<std::string>(AudioDevice::Direction)>;
    static constexpr std::chrono::seconds kRelistEvery{3};

    explicit DevicePicker(Lister lister = &AudioDevice::list);
    void draw(AppConfig& config, std::chrono::steady_clock::time_point now);

private:
    struct Chooser {
        AudioDevice::Direction direction;
        const char* label;
        const char* id;
        std::vector<std::string> listed;
        bool wasOpen = false;
    };
    void drawChooser(Chooser& chooser, std::string& chosen, float left);
    void relist(Chooser& chooser);

    Lister lister_;
    Chooser microphone_;
    Chooser speaker_;
    std::chrono::steady_clock::time_point listedAt_{};
    bool listed_ = false;
};

}  // namespace duetline
