#pragma once
// The process's Dear ImGui context, the program's one piece of global state: created with no
// settings file and no log file, so nothing is read or written beside the program, and with
// keyboard navigation on.

namespace duetline {

class UiContext {
public:
    UiContext();
    ~UiContext();
    UiContext(const UiContext&) = delete;
    UiContext& operator=(const UiContext&) = delete;
};

}  // namespace duetline
