#include "qzPG2GuiThread.hpp"

#include "qzLog2.hpp"
#include "qzLoginInfo.hpp"
#include "qzPG2.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace qzPG2 {

namespace {

const qzLog2::cLogger _log("qz.db");

// Read by every statement of every thread: no lock for it.
std::atomic<std::thread::id> g_gui_thread{};

std::mutex g_hook_mutex;  // guards g_hook and g_logged
cGuiStatementHook g_hook;
std::set<std::string> g_logged;  // the statements let through and logged

// Gates the hook let through that are open on this thread.
thread_local int t_let_through = 0;

}  // namespace

void declare_gui_thread()
{
    g_gui_thread = std::this_thread::get_id();
    release_pooled_connection();
}

void end_gui_thread() { g_gui_thread = std::thread::id{}; }

bool on_gui_thread() { return g_gui_thread.load() == std::this_thread::get_id(); }

void set_gui_statement_hook(cGuiStatementHook hook)
{
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(hook);
}

cGuiStatementHook gui_statement_hook()
{
    std::lock_guard lock(g_hook_mutex);
    return g_hook;
}

cGuiThreadGate::cGuiThreadGate(std::string_view statement)
{
    if (t_let_through > 0 || !on_gui_thread()) return;
    const std::string text = qzLoginInfo::mask_dsn(statement);
    cGuiStatementHook hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    if (!hook) {
        // The client still has a few paths that read or store on the GUI
        // thread (the test main lists them); refusing those would break
        // them, so until that list is empty the client logs each such
        // statement once, with who sent it, and lets it through.
        bool first = false;
        {
            std::lock_guard lock(g_hook_mutex);
            first = g_logged.insert(text).second;
        }
        if (first) {
            try {
                throw cGuiThreadError("statement on the GUI thread: [" + text + "]", {.statement = text});
            } catch (const cGuiThreadError&) {
                _log.exception("statement on the GUI thread, let through: [{}]", text);
            }
        }
        m_let_through = true;
        ++t_let_through;
        return;
    }
    if (hook(text)) {
        m_let_through = true;
        ++t_let_through;
        return;
    }
    // Thrown and caught here, so that the log shows who sent it.
    try {
        throw cGuiThreadError("the GUI thread may not wait for the database: statement refused: [" + text + "]",
                              {.statement = text});
    } catch (const cGuiThreadError&) {
        _log.exception("statement on the GUI thread refused: [{}]", text);
        throw;
    }
}

cGuiThreadGate::~cGuiThreadGate()
{
    if (m_let_through) --t_let_through;
}

}  // namespace qzPG2
