#include "ui/call_panels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "imgui.h"
#include "imgui_internal.h"
#include "imgui_stdlib.h"
#include "signaling/host_address.h"
#include "ui/device_panel.h"
#include "ui/focus_order.h"

namespace duetline {

namespace {

constexpr float kWideButtonWidth = 140.0f;
constexpr float kAddressFieldWidth = 240.0f;
constexpr float kCallCodeFieldWidth = 110.0f;

// The address field's edits: what goes past the longest address is cut off, and the cut is
// remembered (under the key in `UserData`) so the field can say so.
int keepWhatFits(ImGuiInputTextCallbackData* data) {
    const int most = static_cast<int>(kMaxHostAddressChars);
    if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit && data->BufTextLen > most) {
        data->DeleteChars(most, data->BufTextLen - most);
        ImGui::GetStateStorage()->SetBool(*static_cast<const ImGuiID*>(data->UserData), true);
    }
    return 0;
}

// Wrapped at spaces only: the library's own wrapping also breaks after a dot, which splits an
// address the text names ("127.0.0." / "1:8080") or a figure ("70." / "0 ms").
void drawWrappedAtSpaces(const std::string& text) {
    const std::vector<std::string> lines =
        wrapAtSpaces(text, ImGui::GetContentRegionAvail().x,
                     [](const std::string& piece) { return ImGui::CalcTextSize(piece.c_str()).x; });
    for (size_t i = 0; i < lines.size(); ++i) {
        // Lines of one text sit as close as the library's own wrapping sets them.
        const bool inside = i + 1 < lines.size();
        if (inside) {
            ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                                ImVec2(ImGui::GetStyle().ItemSpacing.x, 0.0f));
        }
        ImGui::TextUnformatted(lines[i].c_str());
        if (inside) {
            ImGui::PopStyleVar();
        }
    }
}

void drawElapsedLine(CallController& controller, CallState state,
                     std::chrono::steady_clock::time_point now) {
    if (const auto elapsed = controller.timer.elapsed(state, now)) {
        const int64_t elapsedNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(*elapsed).count();
        ImGui::TextUnformatted(elapsedText(elapsedNs).c_str());
    } else {
        ImGui::TextUnformatted("Elapsed: --:--");
    }
}

// Once the call is lost or ended nothing is sent: the joiner's controls say so instead of
// showing a live microphone.
void drawJoinerLines(CallController& controller, CallState state) {
    const bool sending = state != CallState::CallLost && state != CallState::Ended;
    ImGui::BeginDisabled(!sending);
    bool muted = controller.status.muted.load();
    if (sending) {
        addToFocusOrder(ImGui::GetID("Mute"));
    }
    if (ImGui::Checkbox("Mute", &muted)) {
        controller.setMuted(muted);
    }
    ImGui::TextUnformatted("Mic level");
    if (sending) {
        ImGui::ProgressBar(meterFraction(controller.status.micLevel.load()), ImVec2(-1.0f, 0.0f));
    } else {
        ImGui::ProgressBar(0.0f, ImVec2(-1.0f, 0.0f), "not sending");
    }
    ImGui::EndDisabled();
}

// Likewise the host's meter: once the call is lost or ended nothing arrives, whatever level
// was last published.
void drawHostLines(CallController& controller, CallState state) {
    const bool receiving = state != CallState::CallLost && state != CallState::Ended;
    ImGui::TextUnformatted("Received level");
    if (receiving) {
        ImGui::ProgressBar(meterFraction(controller.status.receivedLevel.load()),
                           ImVec2(-1.0f, 0.0f));
    } else {
        ImGui::BeginDisabled();
        ImGui::ProgressBar(0.0f, ImVec2(-1.0f, 0.0f), "nothing received");
        ImGui::EndDisabled();
    }
    std::string peer = controller.peerAddress();
    if (peer.empty()) {
        peer = controller.peerLabel;
    }
    ImGui::Text("Peer: %s", peer.c_str());
}

void drawAddressRows(const JoinAddressRows& rows) {
    for (size_t i = 0; i < rows.rows.size(); ++i) {
        if (i > 0) {
            ImGui::SetCursorPosX(ImGui::GetCursorPosX() + rows.indent);
        }
        ImGui::TextUnformatted(rows.rows[i].c_str());
    }
}

// Up, Down, Page Up, Page Down, Home and End scroll the focused list instead of moving the focus
// off it.
void scrollByKeys(float rowHeight, float pageHeight) {
    float by = 0.0f;
    by -= keyPressed(ImGuiKey_UpArrow) ? rowHeight : 0.0f;
    by += keyPressed(ImGuiKey_DownArrow) ? rowHeight : 0.0f;
    by -= keyPressed(ImGuiKey_PageUp) ? pageHeight : 0.0f;
    by += keyPressed(ImGuiKey_PageDown) ? pageHeight : 0.0f;
    if (keyPressed(ImGuiKey_Home)) {
        by = -ImGui::GetScrollMaxY();
    } else if (keyPressed(ImGuiKey_End)) {
        by = ImGui::GetScrollMaxY();
    }
    if (by != 0.0f) {
        ImGui::SetScrollY(std::clamp(ImGui::GetScrollY() + by, 0.0f, ImGui::GetScrollMaxY()));
        ImGui::NavMoveRequestCancel();
    }
}

// Where joiners can reach the host, an address a row, never split at a dot. A list taller than
// the room left (less `reservedBelow`, at least three rows) scrolls in a region of its own,
// which Tab reaches and the arrows then scroll.
void drawJoinAddresses(CallController& controller, float reservedBelow) {
    const JoinAddressRows rows = joinAddressRows(
        controller.joinAddresses(), controller.config.signaling_port,
        ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ScrollbarSize,
        [](const std::string& text) { return ImGui::CalcTextSize(text.c_str()).x; });
    const float row = ImGui::GetTextLineHeightWithSpacing();
    const auto count = static_cast<float>(rows.rows.size());
    const float whole = row * count;
    const float room = ImGui::GetContentRegionAvail().y - reservedBelow;
    if (whole <= room) {
        drawAddressRows(rows);
        return;
    }
    const float height = std::max(room, row * std::min(3.0f, count));
    const ImGuiID id = ImGui::GetID("##joiner-addresses");
    addToFocusOrder(id);
    ImGui::BeginChild("##joiner-addresses", ImVec2(0.0f, height));
    drawAddressRows(rows);
    if (ImGui::GetFocusID() == id && !GImGui->NavDisableHighlight) {
        scrollByKeys(row, height - row);
    }
    ImGui::EndChild();
}

// Until a joiner arrives: whether one can come yet, and where to.
void drawHostReadiness(CallController& controller, CallState state) {
    if (state == CallState::Signaling) {
        ImGui::Spacing();
        const std::string code = controller.status.callCode.load();
        if (controller.status.listening.load()) {
            drawJoinAddresses(controller, code.empty() ? 0.0f : ImGui::GetFrameHeightWithSpacing());
        } else {
            ImGui::TextUnformatted("Getting ready for joiners...");
        }
        if (!code.empty()) {
            ImGui::TextUnformatted(callCodeText(code).c_str());
        }
    }
}

}  // namespace

std::string elapsedText(int64_t elapsedNs) {
    // Part seconds are cut, not rounded, and a negative span counts as zero. For example,
    // 3725900000000 ns gives 3725 s, which is 62 minutes and 5 seconds: "Elapsed: 62:05".
    const long long wholeSeconds = elapsedNs > 0 ? elapsedNs / 1000000000 : 0;
    const long long minutes = wholeSeconds / 60;
    const long long seconds = wholeSeconds % 60;
    char text[64];
    std::snprintf(text, sizeof text, "Elapsed: %02lld:%02lld", minutes, seconds);
    return text;
}

float meterFraction(float level) {
    // Needs its own test: a comparison with NaN is false, so the line below would return 1 and
    // show a full meter.
    if (std::isnan(level)) {
        return 0.0f;
    }
    return level < 1.0f ? level : 1.0f;
}

std::string interruptedText(uint32_t interruptedMs) {
    // The first branch keeps short silences, even 0 ms, from reading "0 s". From there adding 500
    // rounds to nearest: 1499 gives 1, 1500 gives 2, 2499 still gives 2.
    const uint32_t seconds = interruptedMs < 1500 ? 1 : (interruptedMs + 500) / 1000;
    return "Connection interrupted - waiting (" + std::to_string(seconds) + " s)";
}

std::vector<std::string> wrapAtSpaces(const std::string& text, float width,
                                      const std::function<float(const std::string&)>& measure) {
    std::vector<std::string> lines;
    std::string line;
    size_t at = 0;
    while (at < text.size()) {
        const size_t space = text.find(' ', at);
        const size_t end = space == std::string::npos ? text.size() : space;
        const std::string word = text.substr(at, end - at);
        at = end + 1;
        if (word.empty()) {
            continue;
        }
        const std::string longer = line.empty() ? word : line + " " + word;
        if (!line.empty() && measure(longer) > width) {
            lines.push_back(line);
            line = word;
        } else {
            line = longer;
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

JoinAddressRows joinAddressRows(const std::vector<std::string>& addresses, int32_t port,
                                float width,
                                const std::function<float(const std::string&)>& measure) {
    if (addresses.empty()) {
        return {{"Joiners can use: this computer's address, port " + std::to_string(port)}, 0.0f};
    }
    const std::string label = "Joiners can use: ";
    float widest = 0.0f;
    for (const std::string& address : addresses) {
        widest = std::max(widest, measure(address));
    }
    JoinAddressRows rows;
    if (measure(label) + widest <= width) {
        rows.indent = measure(label);
        rows.rows.push_back(label + addresses[0]);
        rows.rows.insert(rows.rows.end(), addresses.begin() + 1, addresses.end());
    } else {
        rows.rows.push_back("Joiners can use:");
        rows.rows.insert(rows.rows.end(), addresses.begin(), addresses.end());
    }
    return rows;
}

std::string callCodeText(const std::string& code) {
    // Read aloud or typed in two halves, like a phone number.
    if (code.size() == 6) {
        return "Call code: " + code.substr(0, 3) + " " + code.substr(3);
    }
    return "Call code: " + code;
}

std::string checkWordsText(const std::string& words) {
    return "Check words: " + words + " (the other side must show the same)";
}

void drawIdlePanel(CallController& controller) {
    beginFocusOrder();
    ImGui::TextUnformatted("Duetline");
    ImGui::Separator();
    addToFocusOrder(ImGui::GetID("Host call"));
    if (ImGui::Button("Host call", ImVec2(kWideButtonWidth, 0.0f))) {
        controller.startCall(true, "0.0.0.0");
    }
    ImGui::Spacing();
    ImGui::TextUnformatted("Join a call:");
    ImGui::SetNextItemWidth(kAddressFieldWidth);
    addToFocusOrder(ImGui::GetID("##address"), true);
    ImGuiID cutKey = ImGui::GetID("##address-cut");
    std::string field(controller.addressInput.data());
    // The field takes any paste and then keeps what fits, as it does with typing: with a
    // fixed buffer Dear ImGui would refuse a long paste whole, and say nothing.
    const bool enter =
        ImGui::InputText("##address", &field,
                         ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackEdit,
                         &keepWhatFits, &cutKey);
    ImGui::SameLine(0.0f, -1.0f);
    addToFocusOrder(ImGui::GetID("Join"));
    const bool clicked = ImGui::Button("Join", ImVec2(0.0f, 0.0f));
    field.resize(std::min(field.size(), kMaxHostAddressChars));
    std::fill(controller.addressInput.begin(), controller.addressInput.end(), '\0');
    std::copy(field.begin(), field.end(), controller.addressInput.begin());
    ImGuiStorage& storage = *ImGui::GetStateStorage();
    if (field.size() < kMaxHostAddressChars) {
        storage.SetBool(cutKey, false);
    }
    if (storage.GetBool(cutKey)) {
        ImGui::TextWrapped("Address field is full: an address has at most %d characters",
                           static_cast<int>(kMaxHostAddressChars));
    }
    // Why the last Join or Host call failed, under the field it is most often about.
    drawWrappedAtSpaces(controller.status.errorText.load());
    ImGui::TextUnformatted("Call code:");
    ImGui::SameLine(0.0f, -1.0f);
    ImGui::SetNextItemWidth(kCallCodeFieldWidth);
    addToFocusOrder(ImGui::GetID("##callcode"), true);
    const bool codeEnter = ImGui::InputTextWithHint(
        "##callcode", "if asked", controller.callCodeInput.data(), controller.callCodeInput.size(),
        ImGuiInputTextFlags_EnterReturnsTrue);
    controller.callCodeInput.back() = '\0';
    if (enter || clicked || codeEnter) {
        // The controller ignores the spaces around the address and within the code.
        controller.startCall(false, std::string(controller.addressInput.data()),
                             std::string(controller.callCodeInput.data()));
    }
    ImGui::Spacing();
    drawDevicePicker(controller);
    endFocusOrder();
}

void drawInCallPanel(CallController& controller) {
    // The clock is read once here, so the timer and the quality line work from the same moment.
    drawInCallPanel(controller, std::chrono::steady_clock::now());
}

void drawInCallPanel(CallController& controller, std::chrono::steady_clock::time_point now) {
    // One reading for the whole frame, so the text and the timer agree.
    const CallState state = controller.status.state.load();
    beginFocusOrder();

    ImGui::TextUnformatted("Duetline");
    ImGui::SameLine(0.0f, -1.0f);
    ImGui::TextDisabled("| %s", callStateText(state));
    ImGui::Separator();
    drawElapsedLine(controller, state, now);

    if (controller.role == CallRole::Joiner) {
        drawJoinerLines(controller, state);
    } else {
        drawHostLines(controller, state);
    }

    ImGui::Spacing();
    drawWrappedAtSpaces(controller.status.errorText.load());
    ImGui::Spacing();
    addToFocusOrder(ImGui::GetID("End call"));
    if (ImGui::Button("End call", ImVec2(kWideButtonWidth, 0.0f))) {
        controller.endCall();
    }

    // What comes and goes during a call goes below the button, so nothing the user may be
    // about to click moves when it appears.
    if (controller.role != CallRole::Joiner) {
        drawHostReadiness(controller, state);
    }
    const uint32_t interruptedMs = controller.status.interruptedMs.load();
    if (state == CallState::Connected && interruptedMs > 0) {
        ImGui::Spacing();
        ImGui::TextUnformatted(interruptedText(interruptedMs).c_str());
    }
    if (state == CallState::Connected || state == CallState::CallLost) {
        // Once the call is lost the line stays at what it last knew, and says so.
        if (state == CallState::Connected) {
            controller.quality.update(now, controller.status);
        }
        std::string quality = controller.quality.text(controller.role);
        if (!quality.empty()) {
            if (state == CallState::CallLost) {
                quality = "Last reading: " + quality;
            }
            ImGui::Spacing();
            // Quieter than the call's own lines, and wrapped: the host's line is long.
            ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
            drawWrappedAtSpaces(quality);
            ImGui::PopStyleColor();
        }
    }
    if (state == CallState::Connected) {
        const std::string words = controller.status.checkWords.load();
        if (!words.empty()) {
            ImGui::Spacing();
            drawWrappedAtSpaces(checkWordsText(words));
        }
    }
    drawDeviceNotice(controller.status);
    endFocusOrder();
}

}  // namespace duetline
