#include "ui/focus_order.h"

#include "imgui_internal.h"

namespace duetline {

namespace {

// Two buffers of entries, one written by this frame and one read from the last, chosen by the
// frame's parity. Entry -1 of a buffer is its count.
ImGuiID entryKey(int index, int buffer, ImGuiID base) {
    const int key[2] = {index, buffer};
    return ImHashData(key, sizeof key, base);
}

ImGuiID flagKey(int index, int buffer, ImGuiID base) {
    const int key[3] = {index, buffer, 1};
    return ImHashData(key, sizeof key, base);
}

ImGuiID orderBase() {
    return ImGui::GetID("##focus-order");
}

// Set once Tab has moved the focus, cleared by a click: whether the focus may be shown.
ImGuiID tabbedKey() {
    return ImGui::GetID("##focus-tabbed");
}

int writeBuffer() {
    return ImGui::GetFrameCount() & 1;
}

void moveFocus(ImGuiStorage& storage, ImGuiID base, int buffer, int count, bool backwards) {
    ImGuiContext& g = *GImGui;
    // A focus nobody can see (the window's first item, or one the mouse left) does not count:
    // the first Tab goes to the first control.
    const ImGuiID current = g.ActiveId != 0 ? g.ActiveId : (g.NavDisableHighlight ? 0 : g.NavId);
    int at = -1;
    for (int i = 0; i < count; ++i) {
        if (static_cast<ImGuiID>(storage.GetInt(entryKey(i, buffer, base))) == current) {
            at = i;
        }
    }
    int next = 0;
    if (at < 0) {
        next = backwards ? count - 1 : 0;
    } else {
        next = (at + (backwards ? count - 1 : 1)) % count;
    }
    const ImGuiID target = static_cast<ImGuiID>(storage.GetInt(entryKey(next, buffer, base)));
    const bool textField = storage.GetBool(flagKey(next, buffer, base));
    if (g.ActiveId != 0) {
        ImGui::ClearActiveID();  // leaves the text field being typed in
    }
    ImGui::SetFocusID(target, ImGui::GetCurrentWindow());
    if (textField) {
        // Ready for typing, as a click would make it: a text field starts editing when
        // activated from the keyboard.
        g.NavInputSource = ImGuiInputSource_Keyboard;
        ImGui::ActivateItem(target);
    }
    // Show where the focus is, even if the mouse was used last.
    storage.SetBool(tabbedKey(), true);
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
}

}  // namespace

void beginFocusOrder() {
    ImGuiContext& g = *GImGui;
    ImGuiStorage& storage = *ImGui::GetStateStorage();
    const ImGuiID base = orderBase();
    const int last = writeBuffer() ^ 1;
    const int count = storage.GetInt(entryKey(-1, last, base), 0);
    // Not while a chooser is open: its list has the keys (arrows, Enter, Escape).
    const bool popupOpen = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
    const bool enter = keyPressed(ImGuiKey_Enter) || keyPressed(ImGuiKey_KeyPadEnter);
    if (popupOpen && enter && g.NavId != 0 && g.ActiveId == 0) {
        // In an open chooser Enter picks the entry the arrows reached, as Space does.
        ImGui::ActivateItem(g.NavId);
    } else if (count > 0 && !popupOpen && keyPressed(ImGuiKey_Tab) && !ImGui::GetIO().KeyCtrl) {
        moveFocus(storage, base, last, count, ImGui::GetIO().KeyShift);
    } else if (count > 0 && !popupOpen && g.ActiveId == 0 && g.NavId != 0 &&
               !g.NavDisableHighlight && enter) {
        // A focused button or checkbox; a text field handles its own Enter while typed in.
        for (int i = 0; i < count; ++i) {
            if (static_cast<ImGuiID>(storage.GetInt(entryKey(i, last, base))) == g.NavId &&
                !storage.GetBool(flagKey(i, last, base))) {
                ImGui::ActivateItem(g.NavId);
            }
        }
    }
    // The focus is shown once the user has tabbed, not because the library put it on a
    // panel's first control when the window appeared or a panel replaced the other: a window
    // nobody has touched looks the same every time. An open chooser shows its own.
    if (ImGui::GetIO().MouseClicked[0]) {
        storage.SetBool(tabbedKey(), false);
    }
    if (!popupOpen && !storage.GetBool(tabbedKey())) {
        g.NavDisableHighlight = true;
    }
    storage.SetInt(entryKey(-1, writeBuffer(), base), 0);
    // ImGui's own tabbing would move between the text fields alone.
    ImGui::PushItemFlag(ImGuiItemFlags_NoTabStop, true);
}

void addToFocusOrder(ImGuiID id, bool textField) {
    ImGuiStorage& storage = *ImGui::GetStateStorage();
    const ImGuiID base = orderBase();
    const int buffer = writeBuffer();
    const int index = storage.GetInt(entryKey(-1, buffer, base), 0);
    storage.SetInt(entryKey(index, buffer, base), static_cast<int>(id));
    storage.SetBool(flagKey(index, buffer, base), textField);
    storage.SetInt(entryKey(-1, buffer, base), index + 1);
}

void endFocusOrder() {
    ImGui::PopItemFlag();
}

bool keyPressed(ImGuiKey key) {
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), true);
}

}  // namespace duetline
