/*
 * Draws the two device choosers and the lost-device notice, keeping the device lists between
 * frames. The picker's draw refreshes both lists when they are due, then passes each chooser the
 * config string it edits, so a click changes the setting at once. The text helpers make no Dear
 * ImGui calls: the caller supplies the width test as a function, and the same wording serves the
 * closed chooser and its open list. The notice keeps no state and depends only on the call's
 * status flags.
 */
#include "ui/device_panel.h"

#include <algorithm>
#include <cfloat>
#include <utility>

#include "imgui.h"
#include "ui/focus_order.h"

namespace duetline {

namespace {

// Stands out from the panel's ordinary text without reading as a failure of the call.
const ImVec4 kNoticeColour(1.00f, 0.75f, 0.30f, 1.00f);

bool isListed(const std::string& name, const std::vector<std::string>& listed) {
    return std::find(listed.begin(), listed.end(), name) != listed.end();
}

}  // namespace

// The empty name is handled first, since a lookup would mark it as missing. With only "Mic A"
// listed, a chosen "Mic B" gives "Mic B (not connected)".
std::string deviceChoiceText(const std::string& chosen, const std::vector<std::string>& listed) {
    if (chosen.empty()) {
        return kSystemDefaultDevice;
    }
    return isListed(chosen, listed) ? chosen : chosen + " (not connected)";
}

std::string fittedChoiceText(const std::string& chosen, const std::vector<std::string>& listed,
                             const std::function<bool(const std::string&)>& fits) {
    const std::string whole = deviceChoiceText(chosen, listed);
    if (fits(whole)) {
        return whole;
    }
    // Relies on the whole text starting with the chosen name. An empty name would make all of
    // "System default" the mark, so drawChooser doesn't call this function for one.
    const std::string mark = whole.substr(chosen.size());  // "" or " (not connected)"
    // Cut at a character's start, never inside a UTF-8 sequence.
    for (size_t keep = chosen.size(); keep > 0; --keep) {
        // Bytes of the form 10xxxxxx continue a character. For "Mé" (4D C3 A9), a cut at 2 would
        // fall before A9 and is skipped, so the next text tried is "M...".
        if ((static_cast<unsigned char>(chosen[keep]) & 0xC0) == 0x80) {
            continue;
        }
        std::string text = chosen.substr(0, keep) + "..." + mark;
        if (fits(text)) {
            return text;
        }
    }
    // The last resort is returned without asking whether it fits.
    return "..." + mark;
}

DevicePicker::DevicePicker(Lister lister)
    : lister_(std::move(lister)),
      microphone_{AudioDevice::Direction::Capture, "Microphone", "##microphone", {}},
      speaker_{AudioDevice::Direction::Playback, "Speaker", "##speaker", {}} {}

void DevicePicker::relist(Chooser& chooser) {
    chooser.listed = lister_ ? lister_(chooser.direction) : std::vector<std::string>{};
}

void DevicePicker::draw(AppConfig& config, std::chrono::steady_clock::time_point now) {
    // The flag forces a listing on the first draw, whatever the clock reads. After a listing at 10
    // s, a frame at 12.9 s reuses it and one at 13 s lists again.
    if (!listed_ || now - listedAt_ >= kRelistEvery) {
        relist(microphone_);
        relist(speaker_);
        listed_ = true;
        listedAt_ = now;
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    const float labels =
        std::max(ImGui::CalcTextSize(microphone_.label).x, ImGui::CalcTextSize(speaker_.label).x);
    const float left = ImGui::GetCursorPosX() + labels + style.ItemSpacing.x;
    drawChooser(microphone_, config.capture_device, left);
    drawChooser(speaker_, config.playback_device, left);
}

void DevicePicker::drawChooser(Chooser& chooser, std::string& chosen, float left) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(chooser.label);
    ImGui::SameLine(left);
    // Must precede CalcItemWidth below, which takes this pending width into account.
    ImGui::SetNextItemWidth(-1.0f);
    const ImGuiStyle& style = ImGui::GetStyle();
    // The preview's room: the chooser less its arrow button and the text's padding.
    const float room =
        ImGui::CalcItemWidth() - ImGui::GetFrameHeight() - 2.0f * style.FramePadding.x;
    const std::string shown =
        chosen.empty() ? deviceChoiceText(chosen, chooser.listed)
                       : fittedChoiceText(chosen, chooser.listed, [room](const std::string& text) {
                             return ImGui::CalcTextSize(text.c_str()).x <= room;
                         });
    // The list opens downwards, scrolling if it must, rather than upwards over the buttons.
    const float below = ImGui::GetMainViewport()->WorkPos.y + ImGui::GetMainViewport()->WorkSize.y -
                        (ImGui::GetCursorScreenPos().y + ImGui::GetFrameHeight()) -
                        style.WindowPadding.y;
    ImGui::SetNextWindowSizeConstraints(
        ImVec2(0.0f, 0.0f),
        ImVec2(FLT_MAX, std::max(below, 3.0f * ImGui::GetTextLineHeightWithSpacing())));
    // Recorded before BeginCombo because an open list becomes the current window, and both the ID
    // and the focus order's storage belong to the current window.
    addToFocusOrder(ImGui::GetID(chooser.id));
    const bool open = ImGui::BeginCombo(chooser.id, shown.c_str());
    if (open && !chooser.wasOpen) {
        relist(chooser);  // what is plugged in now, not a few seconds ago
    }
    // Stored before the early return, so closing resets it and the next opening lists the devices
    // again.
    chooser.wasOpen = open;
    if (!open) {
        return;
    }
    if (ImGui::Selectable(kSystemDefaultDevice, chosen.empty())) {
        chosen.clear();
    }
    if (chosen.empty()) {
        ImGui::SetItemDefaultFocus();
    }
    for (size_t i = 0; i < chooser.listed.size(); ++i) {
        const std::string& name = chooser.listed[i];
        ImGui::PushID(static_cast<int>(i));  // two devices may share a name
        // The config holds only a name, so devices sharing the chosen one all appear selected.
        const bool selected = name == chosen;
        if (ImGui::Selectable(name.c_str(), selected)) {
            chosen = name;
        }
        if (selected) {
            ImGui::SetItemDefaultFocus();
        }
        ImGui::PopID();
    }
    // A chosen device that went away stays chosen, so it is used again once it is back.
    if (!chosen.empty() && !isListed(chosen, chooser.listed)) {
        ImGui::BeginDisabled();
        ImGui::Selectable(deviceChoiceText(chosen, chooser.listed).c_str(), true);
        ImGui::EndDisabled();
    }
    ImGui::EndCombo();
}

void drawDevicePicker(CallController& controller) {
    static DevicePicker picker;  // the user-interface thread's only picker
    picker.draw(controller.config, std::chrono::steady_clock::now());
}

void drawDeviceNotice(const CallStatus& status) {
    // Each flag is read once, so the early return and the lines drawn agree even if a flag changes
    // meanwhile.
    const bool microphone = status.microphoneLost.load();
    const bool speaker = status.speakerLost.load();
    if (!microphone && !speaker) {
        return;
    }
    ImGui::PushStyleColor(ImGuiCol_Text, kNoticeColour);
    if (microphone) {
        ImGui::TextWrapped("%s", kMicrophoneLostText);
    }
    if (speaker) {
        ImGui::TextWrapped("%s", kSpeakerLostText);
    }
    ImGui::PopStyleColor();
}

}  // namespace duetline
