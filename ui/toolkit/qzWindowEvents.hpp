#pragma once
// Typed events for windows: a subscription that belongs to a window. Its
// receiver runs on the GUI thread (never on the sender's), and only while
// the window exists: the subscription ends when the window is destroyed,
// and a call that was still waiting in the GUI queue then is dropped.
//
//   qzWindowEvents::subscribe<qzDispatcher::cPatientSelected>(
//       *this, [this](const qzDispatcher::cPatientSelected& e) { show_patient(e.pk_identity); });
//
// The window needs no member for it. A subscription that must end before
// its window does is a qzDispatcher::cConnection member instead (declared
// after what its receiver uses).

#include "qzDispatcherEvents.hpp"

#include <utility>

class wxWindow;

namespace qzWindowEvents {

// Holds the connection until the window is destroyed: its destroy event,
// which wx sends before the window's own class is taken apart when it is
// destroyed as wx destroys windows (Destroy(), with its parent). A child's
// destruction leaves the parent's subscriptions alone.
void keep_until_destroyed(wxWindow& window, qzDispatcher::cConnection connection);

struct cOptions {
    // Called on the sender's stack instead of through the GUI queue: for
    // events the GUI thread sends and whose receivers must act before the
    // sender goes on (the patient about to change: the views store their
    // edits while the old patient is still active). A send from another
    // thread then runs the receiver there: use it for such events only.
    bool at_once = false;
};

template <qzDispatcher::cEventType E, class F>
    requires std::invocable<F&, const E&>
void subscribe(wxWindow& window, F fn, cOptions options = {})
{
    keep_until_destroyed(window, qzDispatcher::subscribe<E>(std::move(fn), {.gui_thread = !options.at_once}));
}

}  // namespace qzWindowEvents
