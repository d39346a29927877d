#pragma once
// The remote-control command set: what another program on this workstation
// may ask of a running client over the scripting listener (attach under the
// agreed personality, find and activate a patient, lock the client onto it,
// raise a page, close the client).
//
// A controller attaches under the personality and gets an auth cookie that
// every guarded operation must show. Locking the patient hands out a patient
// lock cookie, replaced by every lock, so after nested locks only the newest
// one unlocks (one level per call). Cookies are 128 random bits from the
// system's cryptographic generator, as hex; they are compared in constant
// time and never logged.
//
// Operations run on the listener's thread. Whatever touches windows, the
// GUI registry or the active patient runs on the GUI thread: the forced
// detach question, the shut-down, raising a page and the external load are
// queued and answered at once; reading the loaded plugins, activating the
// patient found and every change of the lock depth are queued and waited
// for (the activation runs as a task, so the GUI thread goes on answering
// until the record is open). The person search of lock_into_patient runs on the task runner, whose
// workers have pooled connections (the listener's threads take none). A
// wait the GUI does not answer in time (or the end of remote control) gives
// the controller a fault, and the queued step then changes nothing.

#include "qzGuiMain.hpp"
#include "qzScriptingListener.hpp"
#include "qzMainWindowParts.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qzMacro {

using qzScriptingListener::cRpcValue;

// Runs on the GUI thread: searches the external sources with immediate
// activation (the user may pick from a list) and answers, then or once the
// activation has ended, true when a person was found and activated. An
// answer it drops unsent counts as false.
using cExternalLoader = std::function<void(std::function<void(bool found)> answer)>;
// The process's loader of persons from external sources; without one the
// external load tells the user that no source is available and answers 0.
void set_external_loader(cExternalLoader loader);

// The main window's parts the primitives read (its loaded plugins); the
// start-up hands them over once the window is built. None: no plugins.
void set_main_window_parts(std::weak_ptr<qzMainWindowParts::cMainWindowParts> parts);

struct cMacroOptions {
    // How long an operation waits for its GUI step before it fails.
    std::chrono::milliseconds gui_timeout = std::chrono::seconds(60);
};

class cMacroPrimitives : public qzScriptingListener::cMacroExecutor {
public:
    // An empty personality raises qzExceptions::ConstructorError.
    explicit cMacroPrimitives(const std::string& personality, const cMacroOptions& options = {});
    ~cMacroPrimitives() override;

    // ---- cMacroExecutor
    std::string description() const override;
    std::vector<std::string> operation_names() const override;
    cRpcValue call(const std::string& name, const std::vector<cRpcValue>& args) override;

    // ---- the operations (listener thread; see the file comment). Pairs are
    // arrays of two values, flags the integers 0 and 1.
    cRpcValue attach(const std::optional<std::string>& personality);
    cRpcValue detach(const std::string& auth_cookie);
    // Asks the user whether to break the attachment; refused (0) while an
    // earlier call's question is still open.
    cRpcValue force_detach();
    cRpcValue version() const;
    cRpcValue shutdown_quorel(const std::string& auth_cookie, bool forced);
    // Answers that it is not implemented: the window is not raised.
    cRpcValue raise_quorel(const std::string& auth_cookie);
    cRpcValue get_loaded_plugins(const std::string& auth_cookie);
    cRpcValue raise_notebook_plugin(const std::string& auth_cookie, const std::string& plugin_name);
    cRpcValue load_patient_from_external_source(const std::string& auth_cookie);
    cRpcValue lock_loaded_patient(const std::string& auth_cookie, const std::string& lock_after_load_cookie);
    // `search` is a text, or a mapping of search fields (refused).
    cRpcValue lock_into_patient(const std::string& auth_cookie, const cRpcValue& search);
    cRpcValue unlock_patient(const std::string& auth_cookie, const std::string& patient_lock_cookie);
    // Answers that it is not implemented. Switching the logged-in member of
    // staff from outside is never done, so the staff name and credentials
    // the caller sends are not even read.
    cRpcValue assume_staff_identity(const std::string& auth_cookie);
    cRpcValue get_user_answer();

    // Every wait for the GUI ends at once (with a fault); called before the
    // listener stops, whose thread may be waiting for the GUI thread that
    // stops it.
    void stop_waiting();

    bool attached() const;

    struct cState;

private:
    // `given` is what the caller sent, as the refusal names it (a number is
    // no personality, but is named as sent).
    cRpcValue attach_as(const std::optional<std::string>& personality, const std::string& given);
    enum class eGuard { ok, not_attached, wrong_cookie };
    eGuard guard(const char* operation, const std::string& auth_cookie) const;
    void _force_detach_question();
    void _external_load();

    std::string m_personality;
    cMacroOptions m_options;
    std::shared_ptr<cState> m_state;  // shared with the queued GUI steps
};

// A fresh cookie: 32 hex digits from 128 random bits.
std::string make_cookie();
// Constant-time comparison of a cookie shown with the current one.
bool cookie_matches(const std::string& shown, const std::string& current);

// The client's remote control: a command set for `personality` and a
// listener on 127.0.0.1:`port`; std::system_error when the port cannot be
// bound. What cStartupSeams::start_remote_control is in the real client.
std::unique_ptr<qzGuiMain::cRemoteControl> start_remote_control(const std::string& personality, int port);

// The same with a listener and command set configured by the caller (tests).
class cRemoteControl : public qzGuiMain::cRemoteControl {
public:
    cRemoteControl(std::shared_ptr<cMacroPrimitives> primitives, int port,
                   const qzScriptingListener::cListenerOptions& options = {});
    ~cRemoteControl() override;
    void shutdown() override;
    int port() const { return m_listener.port(); }
    cMacroPrimitives& primitives() { return *m_primitives; }
    qzScriptingListener::cScriptingListener& listener() { return m_listener; }

private:
    std::shared_ptr<cMacroPrimitives> m_primitives;
    qzScriptingListener::cScriptingListener m_listener;
};

}  // namespace qzMacro
