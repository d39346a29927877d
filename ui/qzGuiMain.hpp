#pragma once
// The GUI main entry: creates the application object and runs the event loop.
// Returns when the main window has closed or start-up gave up.

namespace qzGuiMain {

void main();

}  // namespace qzGuiMain
