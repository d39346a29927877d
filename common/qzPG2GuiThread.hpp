#pragma once
// The GUI thread sends no statement and opens no connection: a window that
// waits for the server stands still as long as the server takes, which a
// lock held at another workstation makes as long as that workstation
// wants. Reads and writes of a window run as tasks (qzTasks); their answers
// come back to the GUI thread.
//
// The application declares its GUI thread once its window runs (before
// that, the login and the checks at start-up run on the same thread, with
// nothing else for the user to do). The test main declares its thread too
// and sets a hook: a statement on that thread is then refused before
// anything reaches the server, thrown as cGuiThreadError and made a failure
// of the running test that names the statement (tests/main_wx.cpp), unless
// it belongs to the paths the test main lists as not yet moved to a task.
// The client, without a hook, logs each such statement once with the stack
// of its caller and lets it through, so that those paths keep working until
// the list is empty.

#include "qzPG2Errors.hpp"

#include <functional>
#include <string_view>

namespace qzPG2 {

// A statement the GUI thread tried to send; statement() holds its text.
class cGuiThreadError : public cError {
public:
    using cError::cError;
};

// The calling thread is the GUI thread from now on; a pooled connection it
// still holds from the start-up is given back.
void declare_gui_thread();
// No thread is the GUI thread any more (the windows are gone at the end).
void end_gui_thread();
bool on_gui_thread();

// Asked with the statement's text before a refusal; true lets the
// statement through after all. Only the test main sets one: it lets
// through the paths it lists as not yet moved to a task, and fails the test
// for every other. Without a hook a statement on the GUI thread is logged
// (once per text) and let through.
using cGuiStatementHook = std::function<bool(std::string_view statement)>;
void set_gui_statement_hook(cGuiStatementHook hook);
cGuiStatementHook gui_statement_hook();

// The layer's check before it sends `statement` (or opens a connection for
// it): on the GUI thread it refuses, unless the hook lets it through, and
// then every check inside the gate's life lets through too (the
// connection the statement needs, the statements of the same run). Any
// other thread passes.
class cGuiThreadGate {
public:
    explicit cGuiThreadGate(std::string_view statement);
    ~cGuiThreadGate();
    cGuiThreadGate(const cGuiThreadGate&) = delete;
    cGuiThreadGate& operator=(const cGuiThreadGate&) = delete;

private:
    bool m_let_through = false;
};

}  // namespace qzPG2
