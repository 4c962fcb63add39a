#include "ui/call_panels.h"

#include <cmath>
#include <cstdio>

#include "imgui.h"

namespace duetline {

namespace {

constexpr float kWideButtonWidth = 140.0f;
constexpr float kAddressFieldWidth = 240.0f;

void drawErrorLine(const std::string& errorText) {
    if (!errorText.empty()) {
        ImGui::TextWrapped("%s", errorText.c_str());
    }
}

void drawElapsedLine(CallController& controller, CallState state,
                     std::chrono::steady_clock::time_point now) {
    if (state == CallState::Connected && !controller.timerStarted) {
        controller.connectedAt = now;
        controller.timerStarted = true;
    }
    if (controller.timerStarted) {
        const int64_t elapsedNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - controller.connectedAt)
                .count();
        ImGui::TextUnformatted(elapsedText(elapsedNs).c_str());
    } else {
        ImGui::TextUnformatted("Elapsed: --:--");
    }
}

}  // namespace

std::string elapsedText(int64_t elapsedNs) {
    const long long wholeSeconds = elapsedNs > 0 ? elapsedNs / 1000000000 : 0;
    const long long minutes = wholeSeconds / 60;
    const long long seconds = wholeSeconds % 60;
    char text[64];
    std::snprintf(text, sizeof text, "Elapsed: %02lld:%02lld", minutes, seconds);
    return text;
}

float meterFraction(float level) {
    if (std::isnan(level)) {
        return 0.0f;
    }
    return level < 1.0f ? level : 1.0f;
}

void drawIdlePanel(CallController& controller) {
    ImGui::TextUnformatted("Duetline");
    ImGui::Separator();
    if (ImGui::Button("Host call", ImVec2(kWideButtonWidth, 0.0f))) {
        controller.startCall(true, "0.0.0.0");
    }
    ImGui::Spacing();
    ImGui::TextUnformatted("Join a call:");
    ImGui::SetNextItemWidth(kAddressFieldWidth);
    ImGui::InputText("##address", controller.addressInput.data(), controller.addressInput.size());
    ImGui::SameLine(0.0f, -1.0f);
    if (ImGui::Button("Join", ImVec2(0.0f, 0.0f))) {
        // The buffer always ends in a zero byte; the text goes on exactly as typed.
        controller.addressInput.back() = '\0';
        controller.startCall(false, std::string(controller.addressInput.data()));
    }
    drawErrorLine(controller.status.errorText.load());
}

void drawInCallPanel(CallController& controller) {
    drawInCallPanel(controller, std::chrono::steady_clock::now());
}

void drawInCallPanel(CallController& controller, std::chrono::steady_clock::time_point now) {
    // One reading for the whole frame, so the text and the timer agree.
    const CallState state = controller.status.state.load();

    ImGui::TextUnformatted("Duetline");
    ImGui::SameLine(0.0f, -1.0f);
    ImGui::TextDisabled("| %s", callStateText(state));
    ImGui::Separator();
    drawElapsedLine(controller, state, now);

    if (controller.role == CallRole::Joiner) {
        bool muted = controller.status.muted.load();
        if (ImGui::Checkbox("Mute", &muted) && controller.session) {
            controller.setMuted(muted);
        }
        ImGui::TextUnformatted("Mic level");
        ImGui::ProgressBar(meterFraction(controller.status.micLevel.load()), ImVec2(-1.0f, 0.0f));
    } else {
        ImGui::TextUnformatted("Received level");
        ImGui::ProgressBar(meterFraction(controller.status.receivedLevel.load()),
                           ImVec2(-1.0f, 0.0f));
        std::string peer = controller.session ? controller.peerAddress() : std::string();
        if (peer.empty()) {
            peer = controller.peerLabel;
        }
        ImGui::Text("Peer: %s", peer.c_str());
    }

    ImGui::Spacing();
    drawErrorLine(controller.status.errorText.load());
    ImGui::Spacing();
    if (ImGui::Button("End call", ImVec2(kWideButtonWidth, 0.0f))) {
        controller.endCall();
    }
}

}  // namespace duetline
