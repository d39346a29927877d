#pragma once
// The GUI layer's short notices: a status-bar text sent as the typed event
// qzDispatcher::cStatusText, which the main window shows. Other
// notifications are typed events too (qzDispatcherEvents); windows receive
// them through qzWindowEvents.
//
// No wx here: usable and testable without a display.

#include <string>

namespace qzPubSub {

// Sends cStatusText {msg, beep}. A field's notice does not ring the bell
// unless asked to (the event's own default is to ring).
void send_statustext(const std::string& msg, bool beep = false);

}  // namespace qzPubSub
