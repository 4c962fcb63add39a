#pragma once
// Runs Dear ImGui frames with no window and no renderer: a 560 by 420 display, a built font
// atlas, the text of every frame captured through the library's own log, and a mouse that
// can hover and click the widget with a given label. The default window is placed as the
// program places it (ui/main_window.h).

#include <functional>
#include <optional>
#include <string>

#include "imgui.h"
#include "imgui_internal.h"
#include "ui/main_window.h"

namespace duetline::test {

class HeadlessUi {
public:
    // `setup` runs once the context exists, before the font atlas is built (fonts, style).
    explicit HeadlessUi(const std::function<void()>& setup = {}) {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.DisplaySize = ImVec2(560.0f, 420.0f);
        io.DeltaTime = 1.0f / 60.0f;
        if (setup) {
            setup();
        }
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }
    ~HeadlessUi() { ImGui::DestroyContext(context_); }
    HeadlessUi(const HeadlessUi&) = delete;
    HeadlessUi& operator=(const HeadlessUi&) = delete;

    // One frame; returns the text it drew, line by line as the library logs it.
    std::string frame(const std::function<void()>& draw) {
        ImGui::NewFrame();
        placeMainWindow();
        ImGui::LogToBuffer();
        if (!contentOrigin_) {
            contentOrigin_ = ImGui::GetCursorScreenPos();
        }
        draw();
        std::string text = GImGui->LogBuffer.c_str();
        ImGui::LogFinish();
        ImGui::Render();
        return text;
    }

    // The centre of the widget labelled `label`, found by hovering the display in a grid.
    std::optional<ImVec2> locate(const char* label, const std::function<void()>& draw) {
        ImGuiID id = 0;
        ImRect area;
        setMouse(ImVec2(-1.0f, -1.0f), false);
        frame([&] {
            draw();
            id = ImGui::GetID(label);
            area = ImGui::GetCurrentWindow()->Rect();
        });
        std::optional<ImVec2> first;
        std::optional<ImVec2> last;
        for (float y = area.Min.y; y < area.Max.y; y += 3.0f) {
            for (float x = area.Min.x; x < area.Max.x; x += 3.0f) {
                setMouse(ImVec2(x, y), false);
                frame(draw);
                if (GImGui->HoveredId == id) {
                    if (!first) {
                        first = ImVec2(x, y);
                    }
                    last = ImVec2(x, y);
                }
            }
        }
        setMouse(ImVec2(-1.0f, -1.0f), false);
        if (!first) {
            return std::nullopt;
        }
        return ImVec2((first->x + last->x) / 2.0f, (first->y + last->y) / 2.0f);
    }

    // Press and release over `at`, one frame each after a hovering frame; the release frame
    // is the one in which the widget reports its click.
    void click(ImVec2 at, const std::function<void()>& draw) {
        setMouse(at, false);
        frame(draw);
        setMouse(at, true);
        frame(draw);
        setMouse(at, false);
        frame(draw);
        setMouse(ImVec2(-1.0f, -1.0f), false);
    }

    // Where the first widget of every frame starts.
    ImVec2 contentOrigin() const { return contentOrigin_.value_or(ImVec2(0.0f, 0.0f)); }

private:
    static void setMouse(ImVec2 at, bool down) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        io.MouseDown[0] = down;
    }

    ImGuiContext* context_ = nullptr;
    std::optional<ImVec2> contentOrigin_;
};

}  // namespace duetline::test
