/*
 * Starts and ends the desktop client. main() checks the display and enters wxWidgets, whose OnInit
 * runs startup(): error handling, paths, preferences file, database login, then the main window
 * with the parts the seams supply. A step that fails or is declined gives a cResult, which OnInit
 * keeps in g_outcome and main() turns into the exit status. The order matters: the preferences
 * file is chosen before the language check may write to it, and the blocking reads come before the
 * thread is declared the GUI thread. In debug mode the standard streams go to a window through a
 * locked buffer.
 */
#include "qzGuiMain.hpp"

#include "qzAuthWidgets.hpp"
#include "qzBackendListener.hpp"
#include "qzCfg.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzExportLatexForms.hpp"
#include "qzFormTables.hpp"
#include "qzCfg2.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzHooks.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzMacro.hpp"
#include "qzMainMenu.hpp"
#include "qzPatSearchExternal.hpp"
#include "qzPerson.hpp"
#include "qzPracSoftAU.hpp"
#include "qzPG2.hpp"
#include "qzPG2GuiThread.hpp"
#include "qzPG2Translations.hpp"
#include "qzSurgery.hpp"
#include "qzTarvoSpace.hpp"
#include "qzTools.hpp"
#include "qzToolsCommands.hpp"
#include "qzTopLevelFrame.hpp"
#include "qzTopPanel.hpp"
#include "qzXdtObjects.hpp"
#include "qzUtf8.hpp"

#include <wx/app.h>
#include <wx/colour.h>
#include <wx/frame.h>
#include <wx/gdicmn.h>
#include <wx/image.h>
#include <wx/platinfo.h>
#include <wx/sizer.h>
#include <wx/stdpaths.h>
#include <wx/textctrl.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <gtk/gtk.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <system_error>

static_assert(wxCHECK_VERSION(2, 8, 0) && wxUSE_UNICODE,
              "Quorel needs a Unicode build of wxWidgets 2.8 or later.");

namespace qzGuiMain {

// field_text() reads the staff member's fields through this object, while bind_provider() sets the
// member through a temporary of the same type. Before that binding there is no staff member to
// read.
qzPerson::qzCurrentProvider _provider;
// Filled by start_remote_control() and empty when the client was not started for remote control.
// OnExit shuts a remaining listener down before dropping it.
std::unique_ptr<cRemoteControl> _scripting_listener;

namespace {

const qzLog2::cLogger _log("qz.main");

using qzCfg2::ePolicy;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;

// A function-local static is built on first use, so the seams can be set or read at any moment,
// even from another static initialiser.
cStartupSeams& startup_seam_store()
{
    static cStartupSeams s;
    return s;
}

// True from the beginning of startup() until do_after_init() runs in the event loop. The
// activation receiver picks its hook by it.
bool g_starting_up = false;
// main() and startup() both ask for the monitor in debug mode; this flag keeps each signal from
// being printed twice.
bool g_debug_monitor_connected = false;

// A null field becomes an empty string, so callers can put the result into a text without a check
// of their own.
std::string field_text(const char* name)
{
    auto v = _provider[name];
    return v.is_null() ? std::string() : v.to_text();
}

// The blank belongs to the prefix: a title is followed by one, and without a title the name does
// not begin with a stray blank.
std::string title_prefix()
{
    auto t = qzTools::trim(field_text("title"));
    return t.empty() ? t : t + " ";
}

// An incomplete UTF-8 sequence at `i` that the next write may complete.
bool incomplete_tail(std::string_view text, std::size_t i)
{
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence: 0xE2 asks for 3 bytes, 0xC3 for 2.
    // Continuation bytes and the leads 0xC0 and 0xC1, which UTF-8 never uses, give 0 and are not
    // waited for.
    const std::size_t need = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    // Leads above 0xF4 fall into the three-byte branch above, so they are turned away here. A
    // sequence with all its bytes present is not a cut one either: if it did not decode, more
    // input will not mend it.
    if (need == 0 || lead > 0xF4 || text.size() - i >= need) return false;
    // The bytes that did arrive must all be continuation bytes. 0xE2 0x82 at the end may still
    // become a character, 0xE2 followed by a letter cannot.
    for (std::size_t j = i + 1; j < text.size(); ++j)
        if ((static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) return false;
    return true;
}

// Takes the showable text out of `pending`: bytes that are not UTF-8 become
// U+FFFD, a sequence cut by the end of a write waits for the rest.
std::string take_showable(std::string& pending)
{
    std::string out;
    std::size_t i = 0;
    while (i < pending.size()) {
        char32_t cp = 0;
        // A length of 0 means that no valid character starts at i; otherwise its n bytes are
        // copied unchanged.
        if (const auto n = qzUtf8::decode_utf8(pending, i, cp)) {
            out.append(pending, i, n);
            i += n;
            continue;
        }
        // With "A" 0xE2 0x82 pending, "A" is taken and the two bytes stay. When the next write
        // brings 0xAC, the three decode together as the euro sign; replacing them here would have
        // shown broken characters instead.
        if (incomplete_tail(pending, i)) break;
        out += "\xEF\xBF\xBD";
        // Moving on by a single byte lets a valid character right behind a bad byte still be
        // found.
        ++i;
    }
    // What is left is empty or one unfinished sequence, which the next write is appended to.
    pending.erase(0, i);
    return out;
}

// The standard streams shown in a window of their own (debug mode). The
// database listener and other workers write to them too, and a window may
// only be touched on the GUI thread: writers append to a locked buffer, and
// the first write of a burst hands one task to the GUI thread that moves all
// that is buffered by then into the text control.
class cWindowSink : public std::streambuf {
public:
    bool attached() const
    {
        std::lock_guard lock(m_shared->mutex);
        return m_shared->attached;
    }
    // GUI thread.
    void attach(wxTextCtrl* text)
    {
        std::lock_guard lock(m_shared->mutex);
        // A second attach would store this sink as the streams' own buffer, and text passed on to
        // that buffer would then come straight back here.
        if (m_shared->attached) return;
        m_shared->target = text;
        // rdbuf() returns the buffer it replaces. It is kept for detach() and for text that can no
        // longer be shown.
        m_shared->out = std::cout.rdbuf(this);
        m_shared->err = std::cerr.rdbuf(this);
        m_shared->attached = true;
    }
    // GUI thread. Text still buffered is shown (or goes to the real
    // standard output when the window is gone); later writes go there too.
    void detach()
    {
        {
            std::lock_guard lock(m_shared->mutex);
            if (!m_shared->attached) return;
            // The streams get their own buffers back before attached is cleared, all under the
            // lock. A writer that entered the sink earlier then finds attached false in put() and
            // its text goes to the real output.
            std::cout.rdbuf(m_shared->out);
            std::cerr.rdbuf(m_shared->err);
            m_shared->attached = false;
        }
        // Outside the block above, because drain() locks the same mutex, which is not recursive.
        drain(*m_shared);
    }
    // Null before the first attach and again once the text control is destroyed, since the
    // reference is weak.
    wxTextCtrl* target() const { return m_shared->target.get(); }

protected:
    int_type overflow(int_type ch) override
    {
        // Overflow with end-of-file carries no character to store; any value other than
        // end-of-file reports success.
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        const char c = traits_type::to_char_type(ch);
        // The sink sets up no put area, so characters written singly arrive here one by one. They
        // go the same locked way as longer pieces.
        put(&c, 1);
        return ch;
    }
    std::streamsize xsputn(const char* text, std::streamsize n) override
    {
        // The full count is always reported, because the text is either buffered or handed to the
        // real output; a short count would put the stream into its error state.
        if (n > 0) put(text, static_cast<std::size_t>(n));
        return n;
    }

private:
    struct cShared {
        mutable std::mutex mutex;
        bool attached = false;
        bool posted = false;  // a drain is queued for the GUI thread
        std::string pending;
        std::streambuf* out = nullptr;  // the streams' own buffers
        std::streambuf* err = nullptr;
        wxWeakRef<wxTextCtrl> target;   // GUI thread only
    };

    void put(const char* text, std::size_t n)
    {
        {
            std::lock_guard lock(m_shared->mutex);
            // Reached by a writer that picked up the sink before detach() put the old buffers
            // back. Both streams end up in the buffer of standard output here.
            if (!m_shared->attached) {
                if (m_shared->out) m_shared->out->sputn(text, static_cast<std::streamsize>(n));
                return;
            }
            m_shared->pending.append(text, n);
            // A drain already queued will take this text as well: ten quick writes make one task
            // for the GUI thread, not ten.
            if (m_shared->posted) return;
            m_shared->posted = true;
        }
        // The lock is released first, as drain() takes it again and would deadlock if the task ran
        // at once. The task holds the shared state rather than the sink.
        qzGuiBroker::call_after([shared = m_shared] { drain(*shared); });
    }

    // GUI thread.
    static void drain(cShared& shared)
    {
        std::string text;
        {
            std::lock_guard lock(shared.mutex);
            // Cleared under the same lock that takes the text, so a write arriving just afterwards
            // queues a new drain and is not left lying in the buffer.
            shared.posted = false;
            text = take_showable(shared.pending);
            // With the text control gone, the text goes to the real standard output and is flushed
            // there, so that late messages are not lost.
            if (!shared.target && !text.empty() && shared.out) {
                shared.out->sputn(text.data(), static_cast<std::streamsize>(text.size()));
                shared.out->pubsync();
                return;
            }
        }
        // Appended without the lock: anything the toolkit prints while it updates the control
        // comes back through put(), which needs the mutex.
        if (shared.target && !text.empty()) shared.target->AppendText(to_wx(text));
    }

    // Shared with the queued tasks, which may run after a detach.
    std::shared_ptr<cShared> m_shared = std::make_shared<cShared>();
};

cWindowSink& window_sink()
{
    // Lives as long as the process: a writer on another thread may still
    // hold it while the GUI thread detaches it.
    static cWindowSink sink;
    return sink;
}

// The X11 colour names beyond the toolkit's own table.
void add_extended_colour_names()
{
    // Each entry holds three numbers and a name, as in "255 250 250 snow". A system without this
    // file merely has fewer colour names.
    std::ifstream rgb("/usr/share/X11/rgb.txt");
    if (!rgb) {
        _log.debug("no extended colour names available");
        return;
    }
    std::string line;
    int added = 0;
    while (std::getline(rgb, line)) {
        // Lines starting with an exclamation mark are comments in this file format.
        if (line.empty() || line[0] == '!') continue;
        std::istringstream in(line);
        int r, g, b;
        if (!(in >> r >> g >> b)) continue;
        std::string name;
        // Takes the rest of the line, with the blanks or tabs between the numbers and the name;
        // the next line trims them off.
        std::getline(in, name);
        name = std::string(qzTools::trim_ascii(name));
        // Names of several words, such as "ghost white", are left out; only single-word names are
        // added.
        if (name.empty() || name.find(' ') != std::string::npos) continue;
        wxTheColourDatabase->AddColour(to_wx(name), wxColour(r, g, b));
        ++added;
    }
    _log.debug("{} extended colour names added", added);
}

void platform_setup()
{
    add_extended_colour_names();
    const auto& info = wxPlatformInfo::Get();
    wxString desktop = info.GetDesktopEnvironment();
    if (!desktop.empty()) _log.info("desktop environment: [{}]", from_wx(desktop));
#if defined(__WXMSW__)
    _log.info("running on Windows");
#elif defined(__WXGTK__)
    _log.info("running on GTK ({})", from_wx(info.GetPortIdName()));
#elif defined(__WXOSX__)
    _log.info("running on macOS");
    wxSystemOptions::SetOption("mac.textcontrol-use-spell-checker", 1);
#else
    _log.info("running on an unknown platform");
#endif
}

// Sources in the order they are asked: the first that holds the option decides, so an explicit
// setting wins over the workbase, the user's over the system's.
const qzCfg2::cSourceOrder k_workplace_sources = {{"explicit", ePolicy::return_first},
                                                  {"workbase", ePolicy::return_first},
                                                  {"user", ePolicy::return_first},
                                                  {"system", ePolicy::return_first}};

// The kind matters to startup_exit_status(): a refusal ends the process with status 1, a
// cancellation by the user with 0.
qzResult::cResult<void> refused(std::string why)
{
    return qzResult::cResult<void>::failure(std::move(why), qzResult::eFailure::refused);
}

qzResult::cResult<void> start_remote_control()
{
    qzCfg2::qzCfgData cfg;
    auto personality = cfg.get_text("workplace", "slave personality", k_workplace_sources).value_or("quorel-client");
    // Writes the value in use back into the configuration data, so that a default taken here can
    // be read there too. The port below is treated the same way.
    cfg.set_option("slave personality", personality);
    int port = 9999;
    if (auto p = cfg.get_text("workplace", "xml-rpc port", k_workplace_sources)) {
        auto t = qzTools::trim_ascii(*p);
        int v = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        // The whole trimmed text must be a number: " 9998 " gives 9998, while "9998x", an empty
        // text or a number too large for an int is logged and leaves 9999 in place.
        if (ec == std::errc() && end == t.data() + t.size())
            port = v;
        else
            _log.warning("xml-rpc port [{}] is not a number, using {}", *p, port);
    }
    cfg.set_option("xml-rpc port", static_cast<long long>(port));

    std::string error;
    try {
        const auto& starter = startup_seams().start_remote_control;
        // A missing starter is thrown like a failure of the starter itself, so both reach the one
        // log entry, error box and refusal below.
        if (!starter) throw std::runtime_error(tr("remote control is not available in this client"));
        _scripting_listener = starter(personality, port);
        _log.info("remote control [{}] listening on port {}", personality, port);
        // Success is returned from inside the try block; whatever follows the catch is the failure
        // path only.
        return qzResult::cResult<void>::success();
    } catch (const std::exception& e) {
        error = e.what();
    }
    _log.error("cannot start the remote-control listener: {}", error);
    qzGuiHelpers::qz_show_error(subst(tr("Cannot start the Quorel server:\n\n [%s]"), {error}), tr("Quorel startup"));
    return refused(subst(tr("cannot start the remote-control listener: %s"), {error}));
}

void on_session_end(wxCloseEvent& event, const char* name)
{
    for (int i = 0; i < 3; ++i) wxBell();
    _log.warning("unhandled event detected: {}", name);
    // Flushed at once, as the end of a session may stop the process before the log is written out
    // in the ordinary way.
    qzLog2::flush();
    std::cout << "unhandled event detected: " << name << std::endl;
    // The toolkit tells the application; the main window, which saves
    // unsaved work on the same events, gets a copy processed by the window
    // alone (passed on as it is, the event would come back here from the
    // window's handlers, again and again). An event sent to the window
    // itself reaches the application after the window: it is not sent back.
    if (event.GetEventObject() == wxTheApp)
        if (auto* top = dynamic_cast<qzTopLevelFrame::qzTopLevelFrame*>(wxTheApp->GetTopWindow())) {
            wxCloseEvent copy(event);
            // The copy names the window as its source, so if it does reach the application the
            // test above fails and it is not sent to the window again.
            copy.SetEventObject(top);
            top->ProcessWindowEventLocally(copy);
            // The window answers on its copy, so its objection must be carried over to the real
            // event. That is done only where the event allows a veto.
            if (copy.GetVeto() && event.CanVeto()) event.Veto();
        }
    // Lets the toolkit's own handling of the session end go on after this receiver.
    event.Skip();
}

void register_app_receivers()
{
    // Once per application: bound again, each event would be handled twice.
    static bool registered = false;
    if (registered) return;
    registered = true;
    wxTheApp->Bind(wxEVT_QUERY_END_SESSION, [](wxCloseEvent& e) { on_session_end(e, "QUERY_END_SESSION"); });
    wxTheApp->Bind(wxEVT_END_SESSION, [](wxCloseEvent& e) { on_session_end(e, "END_SESSION"); });
    wxTheApp->Bind(wxEVT_ACTIVATE_APP, [](wxActivateEvent& e) {
        // Activations before do_after_init() run a hook of their own, so a script can tell the
        // first appearance of the window from a later return to it.
        if (e.GetActive())
            qzHooks::run_hook_script(g_starting_up ? "app_activated_startup" : "app_activated");
        else
            qzHooks::run_hook_script("app_deactivated");
        e.Skip();
    });
}

// Queued by startup() and run by the event loop, when the main window exists and is shown. The
// flag is cleared first, so an activation caused by the steps below already counts as a normal
// one.
void do_after_init()
{
    g_starting_up = false;
    const auto& seams = startup_seams();
    if (seams.install_encounter_continuation_question)
        seams.install_encounter_continuation_question();
    else
        _log.info("no encounter continuation question installed");
    if (seams.focus_patient_selector) seams.focus_patient_selector();
    qzHooks::run_hook_script("startup-after-GUI-init");
}

void update_check()
{
    qzCfg2::qzCfgData cfg;
    // Tested before the database option, so a requested skip costs no database access.
    if (cfg.get_flag("internal", "skip-update-check")) {
        _log.info("update check skipped by request");
        return;
    }
    // The check runs unless the option says otherwise: a null value or a failed read leaves this
    // true, and a failed read does not stop the start-up.
    bool autocheck = true;
    try {
        auto v = qzCfg::cCfgSQL().get2("tarvospace.update.autocheck_at_startup",
                                       qzSurgery::qzCurrentPractice().active_workplace(), "workplace",
                                       {.default_value = qzValue::cValue(true)});
        if (v && !v->is_null())
            autocheck = qzCfg::is_true(*v);
    } catch (const std::exception& e) {
        _log.error("cannot read tarvospace.update.autocheck_at_startup: {}", e.what());
    }
    if (!autocheck) return;
    if (const auto& check = startup_seams().check_for_updates)
        check();
    else
        _log.info("no update check installed");
}

// The genders the person fields offer and the salutations made of them,
// kept for the process: read before the window, which may not ask.
void read_gender_list()
{
    try {
        (void)qzPerson::get_gender_list();
    } catch (const std::exception&) {
        // A field offering no gender is a nuisance, not a reason to stop.
        _log.exception("cannot read the gender labels");
    }
}

}  // namespace

// ============================================================ seams

void set_startup_seams(cStartupSeams seams) { startup_seam_store() = std::move(seams); }
// A reference to the live store, so a later set_startup_seams() shows through it. Code that wants
// to change one seam copies the whole set first, as main() does.
const cStartupSeams& startup_seams() { return startup_seam_store(); }

void focus_header_patient_selector()
{
    auto* frame = qzTopLevelFrame::main_window();
    auto* panel = frame != nullptr ? frame->parts().top_panel : nullptr;
    // Any link of the chain may be missing: no main window, a window without a top panel, or a
    // panel without a selector. The focus then stays where it is.
    if (panel == nullptr || panel->patient_selector == nullptr) {
        _log.warning("no patient header, cannot focus the active-patient selector");
        return;
    }
    panel->patient_selector->SetFocus();
}

void install_client_seams()
{
    // Person files from other programs and the GDT writer; the remote
    // control loads from the same sources.
    qzXdtObjects::install();
    qzPracSoftAU::install();
    // The LaTeX tables that forms and the printed medication list put in.
    qzExportLatexForms::install();
    // The answer arrives through the callback rather than as a return value: true when a person
    // was taken, false when none was.
    qzMacro::set_external_loader([](std::function<void(bool)> answer) {
        qzPatSearchExternal::get_person_from_external_sources(
            nullptr, true, true,
            [answer = std::move(answer)](std::optional<qzPerson::cIdentity> taken) { answer(taken.has_value()); });
    });
    // Only empty seams are filled here and below, so a part that was set beforehand keeps its
    // place.
    auto& start = startup_seam_store();
    if (!start.check_for_updates) start.check_for_updates = qzCfgWidgets::check_for_updates;
    if (!start.install_encounter_continuation_question)
        start.install_encounter_continuation_question = qzEMRStructWidgets::install_encounter_continuation_question;
    if (!start.focus_patient_selector) start.focus_patient_selector = focus_header_patient_selector;

    // Works on a set of its own and hands it over in one go once the gaps are filled.
    auto frame = qzTopLevelFrame::frame_seams();
    if (!frame.build_menu_bar) frame.build_menu_bar = qzMainMenu::build_menu_bar;
    if (!frame.create_layout_manager)
        frame.create_layout_manager = [](wxWindow* parent, const qzMainWindowParts::cPartsPtr& parts) -> wxWindow* {
            return new qzTarvoSpace::cTarvoSpaceLayoutMgr(parent, wxID_ANY, parts);
        };
    // Must be worked out before frame is moved from on the next line. The three belong together:
    // if one is unset, install_patient_seams() runs.
    const bool patient_seams = frame.active_patient && frame.register_pre_selection_callback && frame.active_encounter;
    qzTopLevelFrame::set_frame_seams(std::move(frame));
    // The check before a patient change shows the encounter editor when the
    // encounter lacks its assessment.
    if (!patient_seams)
        qzTopLevelFrame::install_patient_seams([](qzEMRStructItems::cEncounter& encounter, wxWindow* parent) {
            qzEMRStructWidgets::edit_encounter(parent, encounter);
        });
}

// Lists by name the seams still empty, for the warnings startup() writes. Remote control is not
// among them because it is optional; startup() reports it separately.
std::vector<std::string> unset_seams()
{
    std::vector<std::string> out;
    const auto& start = startup_seams();
    if (!start.check_for_updates) out.emplace_back("cStartupSeams::check_for_updates");
    if (!start.install_encounter_continuation_question)
        out.emplace_back("cStartupSeams::install_encounter_continuation_question");
    if (!start.focus_patient_selector) out.emplace_back("cStartupSeams::focus_patient_selector");
    const auto& frame = qzTopLevelFrame::frame_seams();
    if (!frame.build_menu_bar) out.emplace_back("cFrameSeams::build_menu_bar");
    if (!frame.create_layout_manager) out.emplace_back("cFrameSeams::create_layout_manager");
    if (!frame.active_patient) out.emplace_back("cFrameSeams::active_patient");
    if (!frame.register_pre_selection_callback) out.emplace_back("cFrameSeams::register_pre_selection_callback");
    if (!frame.active_encounter) out.emplace_back("cFrameSeams::active_encounter");
    for (const auto& table : qzForms::unset_form_tables()) out.push_back("qzForms::" + table);
    return out;
}

// ============================================================ steps

std::vector<std::filesystem::path> preferences_file_candidates()
{
    // The order is the preference: a file named on the command line, then the user's configuration
    // directory, the local base directory and the working directory. find_preferences_file() takes
    // the first it can write.
    std::vector<std::filesystem::path> out;
    if (auto explicit_file = qzCfg2::qzCfgData().get_text("cli", "--conf-file", {{"cli", ePolicy::return_first}}))
        out.emplace_back(*explicit_file);
    qzTools::qzPaths paths;
    out.push_back(paths.user_config_dir() / "quorel.conf");
    out.push_back(paths.local_base_dir() / "quorel.conf");
    out.push_back(paths.working_dir() / "quorel.conf");
    return out;
}

std::optional<std::filesystem::path> find_preferences_file(const std::vector<std::filesystem::path>& candidates)
{
    for (const auto& c : candidates) {
        // Opening for appending tests for write access without emptying an existing file. It also
        // creates a missing file where the directory allows it, so a candidate need not exist yet
        // to be chosen.
        std::ofstream probe(c, std::ios::app);
        if (probe.is_open()) {
            _log.info("user preferences file: [{}]", c.string());
            return c;
        }
        _log.debug("cannot open [{}] for appending", c.string());
    }
    return std::nullopt;
}

bool bind_provider()
{
    try {
        // Constructing the object with a staff member is what binds it; the temporary itself is
        // not needed afterwards.
        qzPerson::qzCurrentProvider set(qzPerson::cStaff::of_current_account());
    } catch (const std::invalid_argument& e) {
        // Only an account without usable staff details ends as false. Other exceptions pass
        // through startup() to OnInit, which shows them and gives up.
        std::string account;
        // The account name is looked up in a try block of its own: if that fails too, the message
        // appears with an empty name and the first error is still reported.
        try {
            account = qzPG2::get_current_user();
        } catch (const std::exception& ue) {
            _log.error("cannot get the current database account: {}", ue.what());
        }
        _log.error("cannot bind database account [{}] to a staff member: {}", account, e.what());
        qzGuiHelpers::qz_show_error(
            subst(tr("The database account [%s] cannot be used as a\nstaff member login for Quorel. There was an\n"
                     "error retrieving staff details for it.\n\nPlease ask your administrator for help.\n"),
                  {account}),
            tr("Checking access permissions"));
        return false;
    }
    return true;
}

// Wraps each line of the text on its own, so the banner's line breaks and blank lines survive,
// while runs of blanks inside a line shrink to one.
std::string wrap_banner_question(const std::string& database, const std::string& host, const std::string& banner)
{
    const std::string text =
        "\n" + subst(tr("Database <%s> on <%s>"), {database, host}) + "\n\n" + banner + "\n\n";
    // The width includes the indent, which leaves 56 characters for the text.
    constexpr std::size_t width = 60;
    const std::string indent = "    ";
    std::string out;
    std::istringstream lines(text);
    std::string line;
    bool first = true;
    // The line break goes in front of every line but the first, so the result does not end with
    // one.
    auto emit = [&](const std::string& l) {
        if (!first) out += '\n';
        first = false;
        out += indent + l;
    };
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word, current;
        bool any = false;
        while (words >> word) {
            any = true;
            // With 50 characters collected, a word of 5 still fits (4 + 50 + 1 + 5 = 60) and a
            // word of 6 starts a new line. A word longer than the width is not cut; it gets a line
            // to itself.
            if (!current.empty() && indent.size() + current.size() + 1 + word.size() > width) {
                emit(current);
                current.clear();
            }
            current += current.empty() ? word : " " + word;
        }
        // The last, unfinished line is written here. A line without words still yields the indent,
        // which keeps the blank lines around the banner.
        if (any) emit(current);
        else emit("");
    }
    return out;
}

bool show_logon_banner()
{
    std::string banner = qzSurgery::qzCurrentPractice().db_logon_banner();
    // Without a banner there is nothing to confirm, and the connection is accepted without a
    // question.
    if (qzTools::is_blank(banner)) return true;
    auto login = qzLoginInfo::get_default_login();
    // A login without a host, or with an empty one, is shown to the user as localhost.
    std::string host = login.host && !login.host->empty() ? *login.host : "localhost";
    qzGuiHelpers::c2ButtonQuestionDlg dlg(
        nullptr, tr("Verifying database"), wrap_banner_question(login.database, host, banner),
        {{.label = tr("Connect"), .tooltip = tr("Yes, connect to this database."), .is_default = true},
         {.label = tr("Disconnect"), .tooltip = tr("No, do not connect to this database."), .is_default = false}});
    // Only an explicit "Connect" accepts; any other way out of the dialog counts as a refusal.
    if (dlg.ShowModal() == wxID_YES) return true;
    _log.info("user decided not to connect to this database");
    return false;
}

void check_database_language() { check_database_language(qzI18N::system_locale_level()); }

// Compares the language set in the database with the system locale and offers to change it. An
// error anywhere in here is logged and swallowed, so a failed check never stops the login.
void check_database_language(const qzI18N::cLocaleLevels& levels)
{
    try {
        const std::string sys = levels.full;
        if (qzTools::trim_ascii(sys).empty()) {
            _log.warning("system locale is undefined, not checking the database language");
            return;
        }
        const std::optional<std::string> db_lang = qzPG2::get_current_user_language();
        // A match on any level is enough: with country de_AT and language de, a database set to
        // plain de raises no question.
        if (db_lang && (*db_lang == levels.full || *db_lang == levels.country || *db_lang == levels.language)) {
            _log.info("database language [{}] matches system locale [{}]", *db_lang, sys);
            return;
        }

        // The levels to set, best first. A locale that names no language
        // stands for the untranslated texts: only a level the database holds
        // translations for is worth setting (set_curr_lang refuses others).
        std::vector<std::string> candidates;
        // Equal levels are kept once, in their order: de_AT, de_AT and de become de_AT and de.
        for (const auto& lvl : {levels.full, levels.country, levels.language})
            if (!lvl.empty() && std::find(candidates.begin(), candidates.end(), lvl) == candidates.end())
                candidates.push_back(lvl);
        if (!levels.names_language) {
            const auto known = qzPG2::get_translation_languages();
            std::erase_if(candidates, [&](const std::string& lvl) {
                return std::find(known.begin(), known.end(), lvl) == known.end();
            });
            if (candidates.empty()) {
                _log.info("the system locale names no language and the database holds no translations into [{}] "
                          "or [{}]: database language left as it is",
                          levels.country, levels.language);
                return;
            }
        }
        // There is at least one candidate here: the full level is known not to be blank, and the
        // filter above returns when it leaves nothing.
        const std::string target = candidates.front();

        std::string question, checkbox;
        if (!db_lang) {
            question = subst(tr("There is no language selected in the database for user [%s].\nYour system language "
                                "is currently set to [%s].\n\nDo you want to set the database language to '%s' ?\n\n"),
                             {field_text("db_user"), sys, target});
            checkbox = tr("Remember to ignore missing language");
        } else {
            question = subst(tr("The currently selected database language ('%s') does\nnot match the current system "
                                "language ('%s').\n\nDo you want to set the database language to '%s' ?\n"),
                             {*db_lang, sys, target});
            checkbox = tr("Remember to ignore language mismatch");
        }

        qzCfg2::qzCfgData cfg;
        auto ignored = cfg.get_text("backend", "ignored mismatching system locale",
                                    {{"explicit", ePolicy::return_first},
                                     {"local", ePolicy::return_first},
                                     {"user", ePolicy::return_first},
                                     {"system", ePolicy::return_first}});
        // The stored value is the locale for which the user declined, not a plain yes or no. When
        // the system locale changes, the texts differ and the question comes back.
        if (ignored && *ignored == sys) {
            _log.info("database language mismatch ignored for system locale [{}]", sys);
            return;
        }
        const std::string prefs = cfg.get_text("internal", "user_preferences_file").value_or("");
        qzGuiHelpers::c2ButtonQuestionDlg dlg(
            nullptr, tr("Checking database language settings"), question,
            {{.label = tr("Set"), .tooltip = subst(tr("Set your database language to [%s]."), {target}), .is_default = true},
             {.label = tr("Don't set"), .tooltip = tr("Do not set your database language now."), .is_default = false}},
            {.show_checkbox = true,
             .checkbox_msg = checkbox,
             .checkbox_tooltip = subst(tr("Checking this will make Quorel remember your decision\nuntil the system "
                                          "language is changed.\n\nYou can also reactivate this inquiry by removing "
                                          "the\ncorresponding \"ignore\" option from the configuration file\n\n [%s]"),
                                       {prefs})});
        if (dlg.ShowModal() == wxID_NO) {
            // The box counts only together with "Don't set", and the decision is kept only when
            // startup() has recorded a preferences file.
            if (dlg.checkbox_is_checked() && !prefs.empty()) {
                qzCfg2::set_option_in_INI_file(prefs, "backend", "ignored mismatching system locale", sys);
                _log.info("remembering to ignore database language mismatch for system locale [{}]", sys);
            }
            return;
        }
        // Goes from the most specific level to the most general and stops at the first the
        // database accepts. The dialog named only the first, so a more general one may end up set.
        for (const auto& lvl : candidates) {
            if (qzPG2::set_user_language({.language = lvl})) {
                _log.info("database language set to [{}]", lvl);
                return;
            }
            _log.info("database language [{}] not taken, trying the next level", lvl);
        }
        // The user asked for the language of a locale they chose: translations
        // into it can be added later.
        if (!levels.names_language) return;
        // Reached when no candidate was accepted. The country level is then set without depending
        // on existing translations.
        _log.info("forcing database language to [{}]", levels.country);
        qzPG2::force_user_language(levels.country);
    } catch (const std::exception& e) {
        _log.exception("database language check failed: {}", e.what());
    }
}

// Each step relies on the one before: the staff member can be bound only after the login, and the
// staff name, the banner and the language check read data that login and binding provide.
qzResult::cResult<void> connect_to_database()
{
    qzCfg2::qzCfgData cfg;
    const bool override_check = cfg.get_flag("cli", "--override-schema-check", {{"cli", ePolicy::return_first}});
    const auto branch = cfg.get_text("internal", "client_branch").value_or("0.9");
    // A client branch missing from the map makes at() throw; OnInit then reports the error and the
    // start ends.
    const std::string expected = qzPG2::map_client_branch2required_db_version().at(branch);
    if (auto login = qzAuthWidgets::connect_to_database(expected, {.require_version = !override_check}); !login) {
        _log.warning("login attempt unsuccessful, cannot start the client");
        // A login the user broke off stays a cancellation and ends the process with status 0; any
        // other failure becomes a refusal with status 1.
        if (login.kind() == qzResult::eFailure::cancelled)
            return qzResult::cResult<void>::failure(login.message(), qzResult::eFailure::cancelled);
        return refused(login.message());
    }
    if (!bind_provider())
        return refused(subst(tr("the database account [%s] is not bound to a staff member"),
                             {qzLoginInfo::get_default_login().user}));
    // Replaces the local account name that the exception handler had put in as staff name, so bug
    // reports from here on name the bound staff member. The title brings its own blank, hence none
    // between the first two places.
    qzExceptionHandlingWidgets::set_staff_name(subst("%s%s %s (%s = %s)",
                                                     {title_prefix(), field_text("firstnames"), field_text("lastnames"),
                                                      field_text("short_alias"), field_text("db_user")}));
    if (!show_logon_banner())
        return qzResult::cResult<void>::failure(tr("the user chose not to connect to this database"),
                                                qzResult::eFailure::cancelled);
    check_database_language();
    // Saving must not wait for the server's authentication.
    qzPG2::prepare_rw_connections(true);
    return qzResult::cResult<void>::success();
}

void connect_debug_monitor()
{
    if (g_debug_monitor_connected) return;
    // Set before connecting, and never reset: the monitor stays for the rest of the process. Its
    // receiver is connected with weak = false because nothing else holds the lambda.
    g_debug_monitor_connected = true;
    // Signals come from any thread (the database listener's too): each one is
    // written in one piece so that the lines of two signals do not mix.
    qzDispatcher::connect(qzDispatcher::receiver("debug monitor",
                                                 [](const qzDispatcher::cKwargs& kw) {
                                                     auto signal = qzDispatcher::kw_get<std::string>(kw, "signal");
                                                     // The mere presence of the argument marks a database
                                                     // signal; its value is not looked at.
                                                     bool from_db = kw.contains("originated_in_database");
                                                     std::string text = from_db ? "database signal: " : "client signal: ";
                                                     text += signal.value_or("?") + "\n";
                                                     for (const auto& [name, value] : kw) {
                                                         // The signal name and the origin are already in the
                                                         // heading, and the sender is left out.
                                                         if (name == "signal" || name == "sender" ||
                                                             name == "originated_in_database")
                                                             continue;
                                                         // Guarded one by one, so an argument that cannot be
                                                         // described costs only its own line and not the
                                                         // whole report.
                                                         try {
                                                             text += "    [" + name +
                                                                     "]: " + qzDispatcher::describe_argument(value) +
                                                                     "\n";
                                                         } catch (const std::exception&) {
                                                             text += "    <cannot print argument>\n";
                                                         }
                                                     }
                                                     std::cout << text << std::flush;
                                                 }),
                          {.signal = std::string(qzDispatcher::Any), .weak = false});
    // The message bus is a view of the dispatcher: its messages are printed above.
}

// Runs the numbered steps in order and returns at the first that fails, passing its result on
// unchanged so that a cancellation stays one. Exceptions are not caught here but in OnInit.
qzResult::cResult<void> startup(const std::function<void(wxWindow*)>& on_main_window)
{
    // 1
    g_starting_up = true;
    qzCfg2::qzCfgData cfg;
    // Installed before anything else can fail; the client version, sender and staff name are added
    // to its report context as they become known.
    qzExceptionHandlingWidgets::install_wx_exception_handler();
    qzExceptionHandlingWidgets::set_client_version(cfg.get_text("internal", "client_version").value_or(""));
    // Work that other threads hand to the GUI thread runs in the event loop.
    qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
    // A registered PNG handler shows that the image handlers were set up before; they are then not
    // registered again.
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxInitAllImageHandlers();

    // 2
    wxTheApp->SetAppName("quorel");
    wxTheApp->SetVendorName("The Quorel Development Community.");
    // Asked only after the application name is set, since wxWidgets builds the name into some of
    // these paths, such as the data directory on Unix.
    const auto& sp = wxStandardPaths::Get();
    qzTools::qzPaths().init_paths("quorel", qzTools::cToolkitPaths{.user_config_dir = from_wx(sp.GetUserConfigDir()),
                                                                     .config_dir = from_wx(sp.GetConfigDir()),
                                                                     .data_dir = from_wx(sp.GetDataDir())});
    // Must be in place before connect_to_database() below, which asks for the login.
    qzAuthWidgets::install_gui_login_request();

    // 3
    auto candidates = preferences_file_candidates();
    // The candidates are kept in a variable because the error message lists all of them when none
    // can be written.
    auto prefs = find_preferences_file(candidates);
    if (!prefs) {
        std::string list;
        for (const auto& c : candidates) list += (list.empty() ? "" : "\n ") + c.string();
        qzGuiHelpers::qz_show_error(subst(tr("Cannot find configuration file in any of:\n\n %s\nYou may need to use "
                                             "the comand line option\n\n\t--conf-file=<FILE>"),
                                          {list}),
                                    tr("Checking configuration files"));
        return refused(subst(tr("none of these configuration files can keep the user preferences: %s"), {list}));
    }
    // check_database_language() reads this entry to know where to store the decision to ignore a
    // mismatch.
    cfg.set_option("user_preferences_file", prefs->string());

    // 4
    qzExceptionHandlingWidgets::set_sender_email(qzSurgery::qzCurrentPractice().user_email());
    // 5, 6
    platform_setup();
    // The login dialog offers remote control only where a listener exists.
    qzAuthWidgets::set_remote_control_available(static_cast<bool>(startup_seams().start_remote_control));
    if (auto connected = connect_to_database(); !connected) return connected;

    // 7, 8
    update_check();
    // A client started to be controlled remotely is of no use without its listener, so a failure
    // here ends the start-up instead of being only logged.
    if (cfg.get_flag("internal", "slave"))
        if (auto listening = start_remote_control(); !listening) return listening;

    // 9
    // What the window needs when it is built.
    qzTopLevelFrame::read_stored_size();
    qzTarvoSpace::read_plugin_load_list();
    read_gender_list();
    // From here on the window runs: its reads and writes are tasks, and a
    // statement on this thread is refused. What came before (the login, the
    // banner, the language and version checks) is all the user waits for.
    qzPG2::declare_gui_thread();
    // Comes before the window is built, so that its menu bar and layout manager have their
    // builders when they are wanted.
    install_client_seams();
    for (const auto& seam : unset_seams()) _log.warning("seam {} is not set, its part is missing", seam);
    if (!startup_seams().start_remote_control)
        _log.info("seam cStartupSeams::start_remote_control is not set (optional): this build has no remote control");
    // Created with plain new and never deleted here: wxWidgets owns top-level windows and deletes
    // them after they are closed.
    auto* frame = new qzTopLevelFrame::qzTopLevelFrame(nullptr, wxID_ANY, to_wx(tr("Quorel client")), wxSize(640, 440));
    frame->CentreOnScreen(wxBOTH);
    // on_session_end() finds the main window through this setting.
    wxTheApp->SetTopWindow(frame);
    frame->Show(true);
    // The parts are taken from the finished frame, so macros get the main window only from here
    // on.
    qzMacro::set_main_window_parts(frame->parts_ptr());

    // 10, 11
    if (cfg.get_flag("internal", "debug")) open_output_window();
    register_app_receivers();
    // Does nothing when main() has connected the monitor already; it matters when startup() is
    // entered another way.
    if (cfg.get_flag("internal", "debug")) connect_debug_monitor();

    // 12
    wxTheApp->CallAfter([] { do_after_init(); });
    // Runs before do_after_init(), which is only queued above and waits for the event loop.
    if (on_main_window) on_main_window(frame);
    return qzResult::cResult<void>::success();
}

// A start the user broke off is not an error and gives 0, like a successful one. A refusal gives 1
// and is also written to standard error, for whoever started the client from a terminal.
int startup_exit_status(const qzResult::cResult<void>& outcome)
{
    if (outcome.ok()) return 0;
    if (outcome.kind() == qzResult::eFailure::cancelled) {
        _log.info("start-up ended by the user: {}", outcome.message());
        return 0;
    }
    _log.error("start-up refused: {}", outcome.message());
    std::cerr << subst(tr("Quorel: the start-up was refused: %s"), {outcome.message()}) << std::endl;
    return 1;
}

void open_output_window()
{
    auto& sink = window_sink();
    // One window at a time: while the sink is attached, another call leaves everything as it is.
    if (sink.attached()) return;
    auto* frame = new wxFrame(nullptr, wxID_ANY, to_wx(tr("Quorel stdout/stderr window")), wxDefaultPosition,
                              wxSize(600, 300));
    auto* text = new wxTextCtrl(frame, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                wxTE_MULTILINE | wxTE_READONLY);
    // Attached before the first line is written, so that the heading below already appears in the
    // window.
    sink.attach(text);
    frame->Show();
    std::cout << "---=== Quorel startup ===---\n"
              << "redirecting STDOUT/STDERR to this log window\n"
              << "---=== Quorel startup ===---" << std::endl;
}

// May be called repeatedly: both OnExit and main() do so, and the second call finds nothing
// attached.
void close_output_window() { window_sink().detach(); }

wxTextCtrl* output_window_text() { return window_sink().target(); }

// ============================================================ application

namespace {

// How the start-up ended; kept here because wx deletes the application
// object before wxEntry returns.
std::optional<qzResult::cResult<void>> g_outcome;

class qzApp : public wxApp {
public:
    bool OnInit() override
    {
        _log.info("start-up sequence begins");
        // No exception may leave OnInit. It is shown and kept as a refusal, so main() reports it
        // like any other failed step.
        try {
            g_outcome = startup();
        } catch (const std::exception& e) {
            _log.exception("start-up failed: {}", e.what());
            qzGuiHelpers::qz_show_error(e.what(), tr("Quorel startup"));
            g_outcome = refused(e.what());
        }
        const bool ok = g_outcome->ok();
        if (!ok) {
            _log.warning("start-up gave up, the client ends");
            // OnExit does not run after a refused start: stop what the login started.
            qzCfgWidgets::stop_update_check();
            qzBackendListener::qzBackendListener().shutdown();
            // The function set by startup() posts to wxTheApp, which is about to be deleted; work
            // from other threads must not reach it any more.
            qzGuiBroker::set_call_after({});
        }
        // False makes wxEntry return without running the event loop.
        return ok;
    }

    // An error that escaped an event handler goes to the exception handler;
    // the client keeps running unless the handler closes it.
    bool OnExceptionInMainLoop() override
    {
        qzExceptionHandlingWidgets::handle_uncaught_exception_wx(std::current_exception());
        return true;
    }

    // The toolkit runs queued calls (CallAfter: the answers of tasks, work
    // handed over by other threads) without its guard of event handlers; an
    // error escaping one would unwind the event loop and end the client.
    // The calls still queued behind it run as well.
    void ProcessPendingEvents() override
    {
        for (;;) {
            try {
                // Leaves the loop only after a pass without an error; each error is handled and
                // starts another pass over what is still queued.
                wxApp::ProcessPendingEvents();
                return;
            } catch (...) {
                qzExceptionHandlingWidgets::handle_uncaught_exception_wx(std::current_exception());
            }
        }
    }

    int OnExit() override
    {
        _log.info("OnExit begins");
        // A main window destroyed without its close sequence (a forced
        // remote shut-down) left the listener running.
        if (_scripting_listener) {
            // An error while stopping the listener must not keep the remaining steps of the exit
            // from running.
            try {
                _scripting_listener->shutdown();
            } catch (const std::exception& e) {
                _log.exception("cannot stop the remote-control listener: {}", e.what());
            }
            _scripting_listener.reset();
        }
        // From here on standard output and standard error write to their own buffers again, so the
        // messages of the steps below go there.
        close_output_window();
        // The windows are gone: the end's own work waits for nobody.
        qzPG2::end_gui_thread();
        // Calculator runs file into the database, which closes after this.
        qzToolsCommands::end_calculator_runs();
        // The event loop has ended and the application object is about to go, so nothing may be
        // posted to it now.
        qzGuiBroker::set_call_after({});
        int rc = wxApp::OnExit();
        _log.info("OnExit ends");
        return rc;
    }

};

}  // namespace

wxApp* create_app() { return new qzApp; }

int main()
{
    // GTK aborts the process when it cannot open the display; say so and
    // give up instead.
    gtk_disable_setlocale();  // the program sets its locale itself, as wx expects
    // Unlike gtk_init(), this returns false when there is no display, which leaves time for a
    // message and an orderly status.
    if (!gtk_init_check(nullptr, nullptr)) {
        _log.error("cannot open the graphical display, cannot start the GUI");
        std::cerr << "Quorel: cannot open the graphical display, cannot start the desktop client.\n";
        return 1;
    }
    // Connected before the toolkit starts, so the signals of the start-up are printed too: to the
    // real standard output until the output window opens.
    if (qzCfg2::qzCfgData().get_flag("internal", "debug")) connect_debug_monitor();
    // The real client has remote control; the login dialog then offers it.
    if (!startup_seams().start_remote_control) {
        // Changes one seam in a copy and stores the whole set again, which keeps the others. A
        // starter set beforehand is left alone.
        auto seams = startup_seams();
        seams.start_remote_control = qzMacro::start_remote_control;
        set_startup_seams(std::move(seams));
    }
    _log.info("starting GUI");
    // wxEntry() uses the instance set here, and wxWidgets takes ownership of it.
    wxApp::SetInstance(create_app());
    // The toolkit gets a made-up command line with only a program name, ended by the null pointer
    // it expects, so it never tries to interpret the client's own options.
    int argc = 1;
    char arg0[] = "quorel";
    char* argv[] = {arg0, nullptr};
    // An empty outcome must mean that OnInit did not run this time, so nothing from an earlier run
    // may remain.
    g_outcome.reset();
    const int rc = wxEntry(argc, argv);
    // After a refused start OnExit has not run, so the streams may still point at the output
    // window; they are restored here before anything more is printed.
    close_output_window();
    _log.info("GUI ended");
    // No outcome at all means that wxWidgets failed before it called OnInit.
    if (!g_outcome) return startup_exit_status(refused(tr("the GUI toolkit cannot be initialised")));
    // The recorded outcome takes precedence over the toolkit's return value, which cannot tell a
    // cancelled start from a refused one.
    if (!g_outcome->ok()) return startup_exit_status(*g_outcome);
    return rc;
}

}  // namespace qzGuiMain
