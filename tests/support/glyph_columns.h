#pragma once
// Which pixel columns the glyphs of `text` cover when Dear ImGui's current font draws it from
// x = `left`: how the window test and the end-to-end layout tool tell one state text from
// another in a screenshot. Needs a frame's font (between NewFrame and Render).

#include <cmath>
#include <string>
#include <vector>

#include "imgui.h"

namespace duetline::test {

inline std::vector<bool> glyphColumns(const std::string& text, float left, int width) {
    std::vector<bool> columns(static_cast<size_t>(width), false);
    ImFont* font = ImGui::GetFont();
    float pen = left;
    for (char c : text) {
        const ImFontGlyph* glyph = font->FindGlyph(static_cast<ImWchar>(c));
        if (glyph->Visible) {
            for (int x = static_cast<int>(std::floor(pen + glyph->X0));
                 x < static_cast<int>(std::ceil(pen + glyph->X1)) && x < width; ++x) {
                columns[static_cast<size_t>(x)] = true;
            }
        }
        pen += glyph->AdvanceX;
    }
    return columns;
}

}  // namespace duetline::test
