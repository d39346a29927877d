#pragma once
// The GUI thread sends no statement and opens no connection: a window that
// waits for the server stands still as long as the server takes, which a
// lock held at another workstation makes as long as that workstation
// wants. Reads and writes of a window run as tasks (qzTasks); their answers
// come back to the GUI thread.
//
// The application declares its GUI thread once its window runs (before
// that, the login and the checks at start-up run on the same thread, with
// nothing else for the user to do). A statement on that thread is then
// refused before anything reaches the server: logged with the stack of its
// caller and thrown as cGuiThreadError, which the caller's error path tells
// like any failed read. The test main declares its thread too and sets a
// hook that makes every refusal a failure of the running test, naming the
// statement (tests/main_wx.cpp).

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

// Told the statement's text before it is refused. Only the test main sets
// one.
using cGuiStatementHook = std::function<void(std::string_view statement)>;
void set_gui_statement_hook(cGuiStatementHook hook);
cGuiStatementHook gui_statement_hook();

// The layer's check before it sends `statement` (or opens a connection for
// it): on the GUI thread it throws cGuiThreadError; any other thread passes.
void refuse_on_gui_thread(std::string_view statement);

}  // namespace qzPG2
