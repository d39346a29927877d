#include "qzWindowEvents.hpp"

#include <wx/event.h>
#include <wx/window.h>

#include <memory>

namespace qzWindowEvents {

void keep_until_destroyed(wxWindow& window, qzDispatcher::cConnection connection)
{
    // Shared with the handler, which the window's event table owns: the
    // connection also ends when that table goes, should the event not come.
    auto held = std::make_shared<qzDispatcher::cConnection>(std::move(connection));
    const wxWindow* const self = &window;
    window.Bind(wxEVT_DESTROY, [held, self](wxWindowDestroyEvent& event) {
        // The destruction of a child reaches its parents too.
        if (event.GetEventObject() == self) held->disconnect();
        event.Skip();
    });
}

}  // namespace qzWindowEvents
