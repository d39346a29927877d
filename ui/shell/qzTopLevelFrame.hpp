#pragma once
// The one main window: status bar with clock, the title naming patient,
// provider and workplace, the receiver of the application-wide notices, the
// check of the current encounter before the patient changes, and the one
// orderly exit of the GUI.
//
// The menu bar, the notebook layout manager, the active patient and the
// clinical record are built by modules of their own; they plug in through
// cFrameSeams. Without them the window has no menu bar and an empty panel
// as its child, and the title shows no patient.

#include "qzDispatcherEvents.hpp"
#include "qzMainWindowParts.hpp"
#include "qzTasks.hpp"

#include <wx/frame.h>
#include <wx/timer.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class wxMenu;
class wxMenuBar;
class wxDialog;
class wxWindowDisabler;

namespace qzExitSaves {
class cRound;
}

namespace qzEMRStructItems {
class cEncounter;
}

namespace qzTopLevelFrame {

class qzTopLevelFrame;

// What the title shows of the active patient.
struct cTitlePatient {
    std::optional<std::string> title;
    std::string firstnames;
    std::string lastnames;
    std::optional<std::chrono::year_month_day> dob;
    std::int64_t pk_identity = 0;
};

// What the title and the login notice show of the provider.
struct cTitleProvider {
    std::optional<std::string> title;
    std::string firstnames;
    std::string lastnames;
    std::string short_alias;
    std::string db_user;
};

// What the check before a patient change knows of the active encounter,
// read on a worker.
struct cEncounterFacts {
    // The user's encounter.show_editor_before_patient_change: false, and
    // the check does nothing (the rest is not read).
    bool wanted = true;
    bool narrative = false;  // any clinical item of the patient
    bool documents = false;
    std::optional<std::string> assessment{};
    bool zero_duration = false;  // last_affirmed equals started
    // Read only where the check needs them: the type whose description is
    // "chart review" (an encounter with documents only), the episodes'
    // descriptions (notes without an assessment).
    std::optional<std::int64_t> chart_review_type{};
    std::vector<std::string> episode_descriptions{};
};

// The active encounter as the check before a patient change sees it: its
// facts read on a worker through the reader it hands out, the rest on the
// GUI thread without a statement, its store on a worker.
class cEncounterCheckSubject {
public:
    virtual ~cEncounterCheckSubject() = default;
    // The reader runs on a worker: it holds copies, nothing of the GUI thread's.
    virtual std::function<cEncounterFacts()> facts_reader() = 0;
    virtual void set_assessment(const std::string& assessment) = 0;
    virtual void affirm_now() = 0;  // last_affirmed = now, local time zone
    virtual void set_type(std::int64_t pk_type) = 0;
    // Stores the encounter on a worker; `done` on the GUI thread, stored or not.
    virtual void save(std::function<void()> done) = 0;
    virtual void edit(wxWindow* parent) = 0;  // the encounter editor, modal
};

// A check before a patient change and the answer it gives, as the holder of
// the active patient takes them (qzPerson::cPreSelectionCallback).
using cCheckAnswer = std::function<void(bool)>;
using cCheck = std::function<void(cCheckAnswer answer)>;

struct cFrameSeams {
    // Builds the menu bar into the frame, sets its mainmenu and menu_plugins
    // and puts its menus into the frame's parts.
    std::function<void(qzTopLevelFrame& frame)> build_menu_bar{};
    // The notebook layout manager, the frame's only child, which puts its
    // notebook, header and plugins into the parts.
    std::function<wxWindow*(wxWindow* parent, const qzMainWindowParts::cPartsPtr& parts)> create_layout_manager{};
    // The active patient, none without one.
    std::function<std::optional<cTitlePatient>()> active_patient{};
    // Registers the encounter check with the holder of the active patient.
    std::function<void(cCheck callback)> register_pre_selection_callback{};
    // The active encounter of the current patient, none without one.
    std::function<std::unique_ptr<cEncounterCheckSubject>()> active_encounter{};
};
void set_frame_seams(cFrameSeams seams);
const cFrameSeams& frame_seams();
// The seams filled from the active-patient holder and its clinical record;
// `edit_encounter` is the encounter editor (none: the check completes the
// encounter without showing it).
void install_patient_seams(std::function<void(qzEMRStructItems::cEncounter&, wxWindow*)> edit_encounter = {});

// ---- pieces of the window's behaviour, exposed for tests -------------------

// "QZd: %(pat)s [%(prov)s@%(wp)s]", or with remote control the same after
// "QZdS: " with "(personality:port)" at the end.
std::string make_title_template(bool slave, const std::string& personality, const std::string& port);
std::string format_title(const std::string& title_template, const std::optional<cTitlePatient>& patient,
                         const cTitleProvider& provider, const std::string& workplace);
std::string login_notice(const cTitleProvider& provider);
// "%H:%M", a blank, the message (or the placeholder for a missing one).
std::string status_text(const std::optional<std::string>& msg, std::chrono::system_clock::time_point now);
// The clock field: the local time in the locale's date and time form ("%c").
std::string clock_text(std::chrono::system_clock::time_point now);
// Reads the client size stored for the workplace (storing the default when
// there is none), which the main windows built afterwards take; without it
// they take 800 x 600. The start-up calls it before the window runs.
void read_stored_size();
// A stored size clamped to the display, at least 100 x 100.
wxSize clamp_client_size(long width, long height, const wxSize& display);
// The encounter check: the facts read on a worker, then the encounter
// completed here (stored on a worker, or shown in its editor over
// `parent`, none when the parent is gone by then). `done(true)` once it is
// over: the check never vetoes, its errors are logged.
void check_encounter(std::shared_ptr<cEncounterCheckSubject> encounter, wxWindow* parent, cCheckAnswer done);

// How long the close waits for the views' saves before it asks whether to
// wait on; tests shorten it.
void set_exit_wait(std::chrono::milliseconds limit);
std::chrono::milliseconds exit_wait();

// The application's top window when it is the main window; null before it
// is built and after it is gone.
qzTopLevelFrame* main_window();

class qzTopLevelFrame : public wxFrame {
public:
    qzTopLevelFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxSize& size);
    ~qzTopLevelFrame() override;

    void OnClose(wxCloseEvent& event);
    void _clean_exit();
    void setup_statusbar();
    void _cb_update_clock();
    void update_title();

    std::map<int, std::string> menu_id2plugin;
    wxMenu* menu_plugins = nullptr;  // "&Go to plugin ..." of the first menu
    wxMenuBar* mainmenu = nullptr;
    wxWindow* LayoutMgr = nullptr;
    wxTimer clock_update_timer;

    // The window's menus, notebook, header and plugins, for the modules that
    // build and use them.
    qzMainWindowParts::cMainWindowParts& parts() { return *m_parts; }
    const qzMainWindowParts::cPartsPtr& parts_ptr() const { return m_parts; }
    const std::string& title_template() const { return m_title_template; }

private:
    void set_font();
    void set_size_from_settings();
    void connect_receivers();
    // Both on the GUI thread.
    void show_status(const std::string& text, bool beep);
    void on_statustext(const qzDispatcher::cStatusText& event);
    void on_request_user_attention(std::optional<std::string> msg, bool urgent);
    void on_db_maintenance_warning();
    // A maintenance notification from the database: shown only when its
    // sender may announce downtime (looked up on a task worker).
    void on_db_maintenance_notification(std::optional<int> sending_backend_pid);
    void on_plugin_loaded(const qzDispatcher::cPluginLoaded& event);
    void on_post_patient_selection();
    void on_session_end(wxCloseEvent& event, const char* name);
    // The encounter check as the holder asks it; without a source of the
    // active encounter it agrees at once.
    void encounter_check(cCheckAnswer answer);
    // The client size stored for the workplace, as an exit save job.
    void store_size_at_exit();
    // Stores what the views hold (cPreExit), each subscriber's failure logged.
    void run_pre_exit(const char* when);
    // The close: the views' saves started; true when none is left on its
    // way and the window may go, else the window waits with the saves
    // listed in a dialog of their own.
    bool start_exit_saves();
    void on_exit_saves_changed();
    void on_exit_wait_over();
    // All saves ended: the window goes, unless one failed and the user stays.
    void finish_exit_wait();
    bool saves_allow_close(const std::vector<std::string>& failures);
    void end_exit_wait();

    std::string m_title_template;
    bool m_closed = false;
    // The saves of the close: on their way, their dialog, the window held
    // meanwhile, the limit of the wait; then whether they are behind us.
    std::unique_ptr<qzExitSaves::cRound> m_exit_round;
    wxDialog* m_exit_dialog = nullptr;
    std::unique_ptr<wxWindowDisabler> m_exit_disabler;
    wxTimer m_exit_timer;
    std::chrono::steady_clock::time_point m_exit_since{};
    bool m_exit_starting = false;
    bool m_exit_asking = false;
    bool m_exit_saved = false;
    qzMainWindowParts::cPartsPtr m_parts = std::make_shared<qzMainWindowParts::cMainWindowParts>();
    // Work queued for the window (answers of its look-ups, the check before
    // a patient change) runs only while this lives.
    qzTasks::cLifetime m_tasks;

    // Last, so that they go first: no call queued for the GUI thread reaches
    // a window that is being taken apart.
    std::vector<qzDispatcher::cConnection> m_connections;
    qzDispatcher::cConnection m_on_statustext;
};

}  // namespace qzTopLevelFrame
