/*
 * Checks the window's style, font and starting address without opening a real window. The style
 * test needs no ImGui context because it works on plain style objects, while the font test runs a
 * headless frame for each case. The address test passes a settings file through loadConfig into a
 * CallController, and fillAddressInput then builds the text from that configuration.
 */
#include "app/ui_setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/config_loader.h"
#include "imgui.h"
#include "ui/headless_ui.h"

namespace duetline {
namespace {

// Exact comparison with no tolerance, so a colour that is merely close counts as different.
bool sameColor(const ImVec4& a, const ImVec4& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

TEST(UiSetupTest, StyleIsTheDarkPresetWithTheProgramsChanges) {
    ImGuiStyle style;
    applyUiStyle(style);
    // StyleColorsDark fills the style it is given, so this reference copy stays independent of the
    // one under test.
    ImGuiStyle dark;
    ImGui::StyleColorsDark(&dark);

    EXPECT_EQ(style.WindowPadding.x, 16.0f);
    EXPECT_EQ(style.WindowPadding.y, 12.0f);
    EXPECT_EQ(style.FramePadding.x, 10.0f);
    EXPECT_EQ(style.FramePadding.y, 6.0f);
    EXPECT_EQ(style.ItemSpacing.x, 8.0f);
    EXPECT_EQ(style.ItemSpacing.y, 8.0f);
    EXPECT_EQ(style.WindowRounding, 10.0f);
    for (float rounding : {style.FrameRounding, style.ChildRounding, style.PopupRounding,
                           style.ScrollbarRounding, style.GrabRounding}) {
        EXPECT_EQ(rounding, 8.0f);
    }

    struct Slot {
        ImGuiCol slot;
        ImVec4 color;
    };
    const Slot changed[] = {
        {ImGuiCol_WindowBg, {0.12f, 0.12f, 0.15f, 1.00f}},
        {ImGuiCol_Border, {0.26f, 0.26f, 0.32f, 1.00f}},
        {ImGuiCol_FrameBg, {0.18f, 0.18f, 0.22f, 1.00f}},
        {ImGuiCol_FrameBgHovered, {0.22f, 0.22f, 0.26f, 1.00f}},
        {ImGuiCol_FrameBgActive, {0.24f, 0.24f, 0.28f, 1.00f}},
        {ImGuiCol_Button, {0.24f, 0.32f, 0.48f, 1.00f}},
        {ImGuiCol_ButtonHovered, {0.28f, 0.38f, 0.56f, 1.00f}},
        {ImGuiCol_ButtonActive, {0.20f, 0.28f, 0.42f, 1.00f}},
        {ImGuiCol_Header, {0.24f, 0.32f, 0.48f, 0.80f}},
        {ImGuiCol_HeaderHovered, {0.28f, 0.38f, 0.56f, 0.90f}},
        {ImGuiCol_HeaderActive, {0.20f, 0.28f, 0.42f, 1.00f}},
        {ImGuiCol_Separator, {0.30f, 0.30f, 0.36f, 1.00f}},
    };
    // Marks the slots the table covers so that the second loop can hold the rest to the preset. A
    // colour changed in applyUiStyle without a row here fails in that loop.
    bool isChanged[ImGuiCol_COUNT] = {};
    for (const Slot& s : changed) {
        EXPECT_TRUE(sameColor(style.Colors[s.slot], s.color)) << ImGui::GetStyleColorName(s.slot);
        isChanged[s.slot] = true;
    }
    for (int slot = 0; slot < ImGuiCol_COUNT; ++slot) {
        if (!isChanged[slot]) {
            EXPECT_TRUE(sameColor(style.Colors[slot], dark.Colors[slot]))
                << ImGui::GetStyleColorName(slot);
        }
    }
}

TEST(UiSetupTest, FontIsDejaVuAtTwentyPixelsOrTheBuiltInOne) {
    struct Case {
        std::filesystem::path path;
        bool loaded;
        float size;
    };
    // The first case needs the font installed at kUiFontPath. "/tmp" exists but is a directory, so
    // finding the path is not enough to count as loaded. 13 pixels is the size of ImGui's built-in
    // font.
    const Case cases[] = {{kUiFontPath, true, 20.0f},
                          {"/nonexistent/DejaVuSans.ttf", false, 13.0f},
                          {"/tmp", false, 13.0f}};
    for (const Case& c : cases) {
        bool loaded = false;
        test::HeadlessUi ui([&] { loaded = loadUiFont(ImGui::GetIO(), c.path); });
        EXPECT_EQ(loaded, c.loaded) << c.path;
        // GetFontSize reads the current font size, which ImGui sets when a frame begins, so an
        // empty frame has to run first.
        ui.frame([] {});
        EXPECT_EQ(ImGui::GetFontSize(), c.size) << c.path;
    }
}

TEST(UiSetupTest, AddressFieldStartsWithLoopbackAndTheConfiguredPort) {
    // The process id keeps test processes running at the same time out of each other's folder.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("duetline-ui-setup-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    { std::ofstream(dir / "config.json") << R"({"signaling_port": 9000})"; }
    struct Case {
        std::filesystem::path config;
        const char* address;
    };
    // With no file the port is the default 8080; with 9000 in the file the text ends in ":9000".
    const Case cases[] = {{dir / "missing.json", "127.0.0.1:8080"},
                          {dir / "config.json", "127.0.0.1:9000"}};
    for (const Case& c : cases) {
        CallController controller;
        // Filling the buffer leaves no terminating null, so the comparison passes only if
        // fillAddressInput writes its own after the address.
        controller.addressInput.fill('#');
        controller.config = loadConfig(c.config);
        fillAddressInput(controller);
        EXPECT_STREQ(controller.addressInput.data(), c.address);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace duetline
