#pragma once
// The GUI thread of a test program: the wx test main (main_wx.cpp) declares
// its thread the GUI thread, as the client does once its window runs, and
// fails the running test for every statement sent on it.

#include "qzPG2GuiThread.hpp"

namespace qzTestGuiThread {

// Within its scope the test's thread is not the GUI thread, as the client's
// thread is not before its window runs: for the client's start-up (the
// login and the checks, after which it declares the thread itself), and
// for rows a test prepares or checks through the product's functions on
// its own thread. The product has no such scope: only tests/ includes this.
class cNotTheGuiThread {
public:
    cNotTheGuiThread() { qzPG2::end_gui_thread(); }
    ~cNotTheGuiThread() { qzPG2::declare_gui_thread(); }
    cNotTheGuiThread(const cNotTheGuiThread&) = delete;
    cNotTheGuiThread& operator=(const cNotTheGuiThread&) = delete;
};

}  // namespace qzTestGuiThread
