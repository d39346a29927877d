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

template <qzDispatcher::cEventType E, class F>
    requires std::invocable<F&, const E&>
void subscribe(wxWindow& window, F fn)
{
    keep_until_destroyed(window, qzDispatcher::subscribe<E>(std::move(fn), {.gui_thread = true}));
}

}  // namespace qzWindowEvents
