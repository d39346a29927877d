#pragma once
// The seam through which code below ui/ hands work to the GUI thread. (The
// main window hands its menus, notebook and plugins to its modules in one
// explicit struct, qzMainWindowParts, not through a registry of objects.)

#include <cstddef>
#include <functional>

namespace qzGuiBroker {

// ------------------------------------------------------------ GUI thread

// Runs a task on the GUI thread some time later; the application installs
// one built on wxTheApp->CallAfter.
using cRunner = std::function<void(std::function<void()>)>;

// Hands `fn` to the GUI thread. Never runs it on the caller's stack: a
// receiver may hold a lock that `fn` takes. Until a runner is installed,
// tasks wait in a queue, in order.
void call_after(std::function<void()> fn);

// Installs the runner (an empty one uninstalls it, e.g. when the GUI ends)
// and hands it the waiting tasks in order.
void set_call_after(cRunner runner);

// Runs the waiting tasks on the calling thread (a program or test without
// GUI event loop); tasks they queue wait for the next call. Returns how many
// ran. An exception of a task reaches the caller; later tasks stay queued.
std::size_t run_pending_calls();

std::size_t pending_calls();

}  // namespace qzGuiBroker
