#include "qzPG2GuiThread.hpp"

#include "qzLog2.hpp"
#include "qzLoginInfo.hpp"
#include "qzPG2.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace qzPG2 {

namespace {

const qzLog2::cLogger _log("qz.db");

// Read by every statement of every thread: no lock for it.
std::atomic<std::thread::id> g_gui_thread{};

std::mutex g_hook_mutex;  // guards g_hook
cGuiStatementHook g_hook;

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

void refuse_on_gui_thread(std::string_view statement)
{
    if (!on_gui_thread()) return;
    const std::string text = qzLoginInfo::mask_dsn(statement);
    cGuiStatementHook hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    if (hook) hook(text);
    // Thrown and caught here, so that the log shows who sent it.
    try {
        throw cGuiThreadError("the GUI thread may not wait for the database: statement refused: [" + text + "]",
                              {.statement = text});
    } catch (const cGuiThreadError&) {
        _log.exception("statement on the GUI thread refused: [{}]", text);
        throw;
    }
}

}  // namespace qzPG2
