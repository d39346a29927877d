#pragma once
// The controls of a window held disabled while one of its writes runs on
// the task runner, and enabled as they were when it answers (those that
// still exist). Hold it in a shared_ptr captured by the task's
// continuations: the last one to end releases it. GUI thread only.

#include <wx/weakref.h>
#include <wx/window.h>

#include <utility>
#include <vector>

namespace qzHeldControls {

class cHeld {
public:
    explicit cHeld(wxWindow* window)
    {
        for (wxWindow* w : window->GetChildren()) {
            m_windows.emplace_back(wxWeakRef<wxWindow>(w), w->IsEnabled());
            w->Disable();
        }
    }
    ~cHeld()
    {
        for (auto& [w, enabled] : m_windows)
            if (w) w->Enable(enabled);
    }
    cHeld(const cHeld&) = delete;
    cHeld& operator=(const cHeld&) = delete;

private:
    std::vector<std::pair<wxWeakRef<wxWindow>, bool>> m_windows;
};

}  // namespace qzHeldControls
