#pragma once
// Editors of the settings stored in the database, and the client's update
// check.
//
// The update check reads its settings on the GUI thread and fetches the
// published version list on a worker thread of its own (the fetch may take
// up to 30 s); the finding comes back to the GUI thread through
// qzGuiBroker::call_after: a status text when the client is up to date, an
// information box for anything else.

namespace qzCfgWidgets {

// Starts the update check; returns at once. GUI thread only. While a check
// runs, a further call is ignored (logged).
void check_for_updates();

// Stops a running check and waits for its worker (about a second at most);
// a finding that arrives afterwards is dropped. The main window calls it on
// its way out; a later check_for_updates() starts afresh.
void stop_update_check();

}  // namespace qzCfgWidgets
