/*
 * Builds the client's main window and carries it from set-up through patient changes to the close.
 * The window reaches the menu bar, the pages and the active patient through a shared set of
 * functions, the seams, which have to be installed before it is constructed; so does the stored
 * size, read by read_stored_size(). Before a patient change the encounter check reads its facts on
 * a worker and acts on them on the GUI thread. A close starts the saves, keeps the window while
 * they run and then closes it a second time, with m_exit_round, m_exit_saved and m_closed marking
 * how far it has come.
 */
#include "qzTopLevelFrame.hpp"

#include "qzBackendListener.hpp"
#include "qzCfg.hpp"
#include "qzCfg2.hpp"
#include "qzCfgWidgets.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDateTime.hpp"
#include "qzEMRStructItems.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzExceptionText.hpp"
#include "qzExitSaves.hpp"
#include "qzGuiHelpers.hpp"
#include "qzGuiMain.hpp"
#include "qzHooks.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2Runners.hpp"
#include "qzPersonPatient.hpp"
#include "qzPhraseWheel.hpp"
#include "qzScreenFit.hpp"
#include "qzSurgery.hpp"
#include "qzTimer.hpp"
#include "qzTools.hpp"
#include "qzUtf8.hpp"

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/icon.h>
#include <wx/listbox.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

namespace qzTopLevelFrame {

namespace {

const qzLog2::cLogger _log("qz.main");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;

// The one set of seams behind set_frame_seams(), frame_seams() and install_patient_seams(). It is
// built at the first call, so it can be filled however early that happens.
cFrameSeams& seams_store()
{
    static cFrameSeams s;
    return s;
}

// How long the close waits before it asks the user, and how long it waits again each time the user
// chooses to wait on.
std::chrono::milliseconds g_exit_wait{std::chrono::seconds(20)};
// The client size stored for the workplace, read by the start-up before the
// window runs (the window itself may not ask the database).
std::optional<wxSize> g_stored_size;

// The size may be stored twice in a row (at the session's end, then at the
// close), by workers that need not run in order: the newest is stored last,
// and an older store still waiting behind it is skipped.
std::mutex g_size_store_mutex;
// Raised on the GUI thread and compared on workers, hence atomic. A store whose number is no
// longer the current one has been overtaken.
std::atomic<std::uint64_t> g_size_generation{0};

// What the close waits for, while the window stays: one line per save on
// its way. Modeless, so that the answers it waits for arrive; no close box.
class cExitSavesDlg : public wxDialog {
public:
    explicit cExitSavesDlg(wxWindow* parent)
        : wxDialog(parent, wxID_ANY, to_wx(tr("Closing Quorel")), wxDefaultPosition, wxDefaultSize, wxCAPTION)
    {
        SetName("_DLG_exit_saves");
        auto* label = new wxStaticText(this, wxID_ANY, to_wx(tr("Saving before the client closes:")));
        m_LBOX_saves = new wxListBox(this, wxID_ANY, wxDefaultPosition, wxSize(360, 100));
        m_LBOX_saves->SetName("_LBOX_exit_saves");
        auto* hint = new wxStaticText(this, wxID_ANY, to_wx(tr("The window closes once these are saved.")));
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(label, wxSizerFlags().Border(wxALL, 8));
        sizer->Add(m_LBOX_saves, wxSizerFlags(1).Expand().Border(wxLEFT | wxRIGHT, 8));
        sizer->Add(hint, wxSizerFlags().Border(wxALL, 8));
        SetSizerAndFit(sizer);
        CentreOnParent();
    }
    // Replaces all lines, so saves that have ended since the last call drop out of the list.
    void show_running(const std::vector<std::string>& running)
    {
        wxArrayString lines;
        for (const auto& r : running) lines.Add(to_wx(r));
        m_LBOX_saves->Set(lines);
    }

private:
    wxListBox* m_LBOX_saves = nullptr;
};

// Puts a line break between items but none after the last: "a" and "b" give " - a", a break and "
// - b". An empty list gives an empty text.
std::string bullet_list(const std::vector<std::string>& items)
{
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : "\n") + std::string(" - ") + i;
    return out;
}

// The space belongs to the prefix, so a missing or blank title leaves no gap: "Dr." gives "Dr. ",
// no title gives nothing.
std::string title_prefix(const std::optional<std::string>& title)
{
    return title && !qzTools::is_blank(*title) ? *title + " " : std::string();
}

// strftime in the user's locale, decoded from the locale's encoding.
std::string local_strftime(const char* format, const std::tm& tm)
{
    char buf[256];
    // strftime returns 0 when the text does not fit into the buffer, whose content is then
    // undefined. Passing the length on turns that case into an empty text.
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return from_wx(wxString(buf, wxConvLibc, n));
}

// localtime_r fills the caller's own struct, where localtime would hand out one buffer shared by
// the whole process.
std::tm local_tm(std::time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

cTitleProvider current_provider()
{
    cTitleProvider p;
    const auto staff = qzGuiMain::_provider.get_staff();
    // With nobody logged in the default-made provider goes back, so the callers can build their
    // texts without a test for null.
    if (!staff) return p;
    p.title = staff->title();
    p.firstnames = staff->firstnames().value_or("");
    p.lastnames = staff->lastnames().value_or("");
    p.short_alias = staff->short_alias();
    p.db_user = staff->db_user();
    return p;
}

// An internal option as text, whether it was stored as text or as a number.
std::optional<std::string> internal_text(const std::string& option)
{
    auto found = qzCfg2::qzCfgData().get("internal", option);
    // The lookup can answer with something other than a value; that, and a value that is neither
    // text nor number, gives none, so the caller's default applies. A port stored as the number
    // 9999 comes back as "9999".
    const auto* v = std::get_if<qzCfg2::cCfgValue>(&found);
    if (!v) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    if (const auto* n = std::get_if<long long>(v)) return std::to_string(*n);
    return std::nullopt;
}

void log_threads()
{
    // Linux lists each thread of the process as a directory named by its id. Where there is no
    // such directory, the error code keeps the iterator from throwing and zero threads are logged.
    // A thread that ends between the listing and the reading appears with an empty name.
    std::error_code ec;
    std::vector<std::string> threads;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        threads.push_back(fmt::format("{} ({})", e.path().filename().string(), name));
    }
    _log.info("{} running thread(s)", threads.size());
    for (const auto& t : threads) _log.info("thread: {}", t);
}

}  // namespace

// Replaces the whole set: called after install_patient_seams() it would also replace the three
// functions installed there.
void set_frame_seams(cFrameSeams seams) { seams_store() = std::move(seams); }
// Fills g_stored_size for the window's constructor. Both queries are made before the first value
// is taken over, so when one of them throws, the pair stays 800 x 600 and is no mix of stored and
// default sizes.
void read_stored_size()
{
    const std::string workplace = qzSurgery::qzCurrentPractice().active_workplace();
    long width = 800, height = 600;
    try {
        qzCfg::cCfgSQL cfg;
        auto w = cfg.get2("main.window.width", workplace, "workplace", {.default_value = qzValue::cValue(800)});
        auto h = cfg.get2("main.window.height", workplace, "workplace", {.default_value = qzValue::cValue(600)});
        if (w && !w->is_null()) width = long(w->as_double());
        if (h && !h->is_null()) height = long(h->as_double());
    } catch (const std::exception& e) {
        _log.error("cannot read the stored window size: {}", e.what());
    }
    _log.debug("stored client size: {} x {}", width, height);
    g_stored_size = wxSize(int(width), int(height));
}

void set_exit_wait(std::chrono::milliseconds limit) { g_exit_wait = limit; }
std::chrono::milliseconds exit_wait() { return g_exit_wait; }
const cFrameSeams& frame_seams() { return seams_store(); }

namespace {

// The setting of the check, as the user stored it (read at each check, so
// that a change takes effect at the next patient change). Any thread.
bool check_wanted(const std::string& workplace)
{
    // A setting that is missing or cannot be read counts as switched on, so trouble with the
    // database does not silently drop the check.
    try {
        auto v = qzCfg::cCfgSQL().get2("encounter.show_editor_before_patient_change", workplace, "user",
                                       {.default_value = qzValue::cValue(true)});
        return !v || qzCfg::is_true(*v);
    } catch (const std::exception& e) {
        _log.error("cannot read encounter.show_editor_before_patient_change: {}", e.what());
    }
    return true;
}

// The active encounter of the active patient's record, for the check.
class cRecordEncounter : public cEncounterCheckSubject {
public:
    // Shares ownership of the record, so that the encounter the check works on stays there until
    // the check has let go of this object.
    cRecordEncounter(std::shared_ptr<qzClinicalRecord::cClinicalRecord> emr,
                     std::function<void(qzEMRStructItems::cEncounter&, wxWindow*)> editor)
        : m_emr(std::move(emr)), m_editor(std::move(editor))
    {
    }
    std::function<cEncounterFacts()> facts_reader() override
    {
        // The encounter is copied and the workplace read while still on the GUI thread; the
        // function returned then queries the database without touching the record or this object.
        // In the capture, enc() still means the member function, since the captured name begins
        // only in the body.
        return [enc = enc(), workplace = qzSurgery::qzCurrentPractice().active_workplace()] {
            cEncounterFacts f;
            f.wanted = check_wanted(workplace);
            // Each early return saves the queries after it. The facts left at their defaults are
            // not looked at, as complete_encounter() leaves at the same conditions.
            if (!f.wanted) return f;
            f.narrative = enc.has_narrative();
            f.documents = enc.has_documents();
            if (!f.narrative && !f.documents) return f;
            f.assessment = enc.assessment_of_encounter();
            f.zero_duration = enc.started() == enc.last_affirmed();
            // Only what the later step can use is fetched: the chart review type for an encounter
            // with documents alone, the episode names for one with notes but no assessment.
            if (!f.narrative) {
                auto types = qzEMRStructItems::get_encounter_type("chart review");
                if (!types.empty()) f.chart_review_type = types.front().pk();
            } else if (qzTools::is_blank(f.assessment.value_or(""))) {
                for (const auto& ep : enc.get_episodes()) f.episode_descriptions.push_back(ep.description());
            }
            return f;
        };
    }
    void set_assessment(const std::string& a) override { enc().set_assessment_of_encounter(a); }
    void affirm_now() override { enc().set_last_affirmed(qzDateTime::pydt_now_here()); }
    void set_type(std::int64_t pk_type) override { enc().set_pk_type(pk_type); }
    void save(std::function<void()> done) override
    {
        // Carries the outcome and the saved copy back together, as the worker has one return
        // value.
        struct cStored {
            qzResult::cResult<void> result;
            qzEMRStructItems::cEncounter encounter;
        };
        // Held weakly, so a save on its way does not keep a record alive that the client has let
        // go. The callbacks use no member either, as this object may be gone when the answer
        // comes.
        std::weak_ptr<qzClinicalRecord::cClinicalRecord> record = m_emr;
        // The worker saves a copy, so the GUI thread can go on using the record's own encounter.
        // On success the record takes over the saved copy. done() is called after success, refusal
        // and exception alike, because the patient change waits for it.
        qzTasks::submit(
            [copy = enc()]() mutable {
                auto result = copy.save();
                return cStored{std::move(result), std::move(copy)};
            },
            [record, done](cStored stored) {
                if (!stored.result.ok())
                    _log.warning("encounter not saved: {}", stored.result.message());
                else if (auto emr = record.lock())
                    emr->take_stored_encounter(std::move(stored.encounter), false);
                done();
            },
            [done](std::exception_ptr e) {
                _log.error("encounter not saved: {}", qzExceptionText::error_text(e));
                done();
            });
    }
    void edit(wxWindow* parent) override
    {
        if (m_editor)
            m_editor(enc(), parent);
        else
            _log.warning("no encounter editor installed, encounter left as it is");
    }

private:
    qzEMRStructItems::cEncounter& enc() { return m_emr->active_encounter(); }
    std::shared_ptr<qzClinicalRecord::cClinicalRecord> m_emr;
    std::function<void(qzEMRStructItems::cEncounter&, wxWindow*)> m_editor;
};

}  // namespace

// Fills three seams and leaves the others as they are. The functions ask for the current patient
// at each call and keep none, so they follow patient changes. The window takes up the check in its
// constructor, so a later call would leave it without one.
void install_patient_seams(std::function<void(qzEMRStructItems::cEncounter&, wxWindow*)> edit_encounter)
{
    auto& s = seams_store();
    s.active_patient = []() -> std::optional<cTitlePatient> {
        auto patient = qzPerson::qzCurrentPatient().patient();
        if (!patient) return std::nullopt;
        cTitlePatient t;
        t.title = patient->title();
        t.firstnames = patient->firstnames().value_or("");
        t.lastnames = patient->lastnames().value_or("");
        if (const auto dob = patient->dob()) t.dob = dob->date();
        t.pk_identity = patient->ID();
        return t;
    };
    s.register_pre_selection_callback = [](cCheck cb) {
        qzPerson::qzCurrentPatient().register_pre_selection_callback(std::move(cb), "encounter check of the main window");
    };
    s.active_encounter = [edit_encounter]() -> std::unique_ptr<cEncounterCheckSubject> {
        // No patient means no encounter to check; encounter_check() takes the null pointer as
        // permission to go on.
        auto patient = qzPerson::qzCurrentPatient().patient();
        if (!patient) return nullptr;
        return std::make_unique<cRecordEncounter>(patient->get_emr(), edit_encounter);
    };
}

// ============================================================ pieces

std::string make_title_template(bool slave, const std::string& personality, const std::string& port)
{
    if (!slave) return "QZd: %(pat)s [%(prov)s@%(wp)s]";
    // Substituted twice: here the doubled percent signs become single ones, and format_title()
    // fills the names later. With "p1" and "9999" this gives "QZdS: %(pat)s [%(prov)s@%(wp)s]
    // (p1:9999)".
    return subst("QZdS: %%(pat)s [%%(prov)s@%%(wp)s] (%s:%s)", {personality, port});
}

std::string format_title(const std::string& title_template, const std::optional<cTitlePatient>& patient,
                         const cTitleProvider& provider, const std::string& workplace)
{
    std::string pat;
    // The title is cut to four characters, so "Prof. Dr." shows as "Prof". A missing title leaves
    // its space at the front, and a missing birth date, or one that is no calendar day, leaves
    // empty brackets: " Ann Lee () #12".
    if (patient) {
        std::string dob;
        if (patient->dob && patient->dob->ok())
            dob = qzDateTime::local_strftime(qzDateTime::cLocalTime(std::chrono::local_days(*patient->dob)),
                                             {.format = "%x", .accuracy = qzDateTime::acc_days});
        pat = fmt::format("{} {} {} ({}) #{}", qzUtf8::first_chars(patient->title.value_or(""), 4), patient->firstnames,
                          patient->lastnames, dob, patient->pk_identity);
    } else {
        pat = tr("no patient");
    }
    // Only the first letter of the first names is shown: title "Dr.", first names "Jane" and last
    // names "Doe" give "Dr. J.Doe".
    std::string prov =
        title_prefix(provider.title) + qzUtf8::first_chars(provider.firstnames, 1) + "." + provider.lastnames;
    return subst(title_template, std::map<std::string, std::string>{{"pat", pat}, {"prov", prov}, {"wp", workplace}});
}

std::string login_notice(const cTitleProvider& provider)
{
    return subst(tr("You are logged in as %s%s.%s (%s). DB account <%s>."),
                 {title_prefix(provider.title), qzUtf8::first_chars(provider.firstnames, 1), provider.lastnames,
                  provider.short_alias, provider.db_user});
}

// Puts the time in front, so the user can see how old the text in the status line is: "saved" at
// five past two in the afternoon becomes "14:05 saved" where the locale does not change the
// digits.
std::string status_text(const std::optional<std::string>& msg, std::chrono::system_clock::time_point now)
{
    auto tm = local_tm(std::chrono::system_clock::to_time_t(now));
    return local_strftime("%H:%M", tm) + " " + msg.value_or("programmer forgot to specify status message");
}

std::string clock_text(std::chrono::system_clock::time_point now)
{
    return local_strftime("%c", local_tm(std::chrono::system_clock::to_time_t(now)));
}

wxSize clamp_client_size(long width, long height, const wxSize& display)
{
    // The lower bound is applied last and therefore wins: on a display 1920 wide, 5000 becomes
    // 1920 and 20 becomes 100, but on one 80 wide the result is 100. The comparison is made in
    // long, before the value is narrowed to int.
    auto clamp = [](long v, int max) { return int(std::max(100L, std::min<long>(v, max))); };
    return {clamp(width, display.GetWidth()), clamp(height, display.GetHeight())};
}

namespace {

// The check's steps on the GUI thread, once the facts are in.
void complete_encounter(cEncounterCheckSubject& enc, const cEncounterFacts& f, wxWindow* parent,
                        const std::function<void()>& done)
{
    // Nothing to do when the check is switched off or the encounter is empty. Each way through
    // this function leads to one call of done(): at once, after the save, or after the editor.
    // When a step throws before that, check_encounter() gives the answer instead.
    if (!f.wanted || (!f.narrative && !f.documents)) return done();
    const bool no_assessment = qzTools::is_blank(f.assessment.value_or(""));
    if (!no_assessment && !f.zero_duration) return done();
    // Started and last affirmed are the same moment here; affirming the encounter now gives it a
    // duration.
    if (f.zero_duration) enc.affirm_now();
    // Documents without notes need no decision from the user: the assessment and type are filled
    // in and saved without showing the editor. An assessment already there is kept.
    if (!f.narrative) {
        if (no_assessment) enc.set_assessment(tr("only documents added"));
        if (f.chart_review_type)
            enc.set_type(*f.chart_review_type);
        else
            _log.warning("no encounter type \"chart review\", type kept");
        return enc.save(done);
    }
    if (no_assessment) {
        // Each episode name is followed by "; ", the last one too: "cough" and "fever" give
        // "cough; fever; ". The text is a proposal set before the editor opens. Without episodes
        // the assessment stays blank.
        std::string preset;
        for (const auto& d : f.episode_descriptions) preset += d + "; ";
        if (!preset.empty()) enc.set_assessment(preset);
    }
    // The answer goes out as soon as edit() returns, so an editor function must not return before
    // the user has finished with it.
    enc.edit(parent);
    done();
}

}  // namespace

// Runs in two stages: the subject's reader gathers the facts on a worker, then
// complete_encounter() acts on them. The subject is kept alive by the answer function until that
// second stage has run. The patient change waits for `done`, so errors at either stage have to end
// there too.
void check_encounter(std::shared_ptr<cEncounterCheckSubject> enc, wxWindow* parent, cCheckAnswer done)
{
    // Never a veto through an error: the patient change goes on.
    auto allow = [done](const std::string& error) {
        if (!error.empty()) _log.error("encounter check before patient change failed: {}", error);
        done(true);
    };
    std::function<cEncounterFacts()> reader;
    try {
        // Called here and not on the worker, because the reader copies what it needs from the live
        // record. It may throw before there is a task, so it needs a catch of its own beside the
        // task's error function.
        reader = enc->facts_reader();
    } catch (const std::exception& e) {
        return allow(e.what());
    }
    // A weak reference that has gone null looks the same as a parent that was not given. This flag
    // keeps the two apart: without a parent the check goes on, with a destroyed one it ends.
    const bool with_parent = parent != nullptr;
    qzTasks::submit(std::move(reader),
                    [enc, allow, with_parent, parent = wxWeakRef<wxWindow>(parent)](const cEncounterFacts& facts) {
                        // The window went meanwhile: no editor without it.
                        wxWindow* over = parent.get();
                        if (with_parent && over == nullptr) return allow({});
                        try {
                            complete_encounter(*enc, facts, over, [allow] { allow({}); });
                        } catch (const std::exception& e) {
                            allow(e.what());
                        }
                    },
                    [allow](std::exception_ptr e) { allow(qzExceptionText::error_text(e)); });
}

// ============================================================ the window

qzTopLevelFrame* main_window()
{
    // Null without an application object, and also while its top window is of another class.
    return wxTheApp != nullptr ? dynamic_cast<qzTopLevelFrame*>(wxTheApp->GetTopWindow()) : nullptr;
}

qzTopLevelFrame::qzTopLevelFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxSize& size)
    : wxFrame(parent, id, title, wxDefaultPosition, size, wxDEFAULT_FRAME_STYLE)
{
    // Before any child window is made, as children take over the font their parent has when they
    // are created.
    set_font();
    m_parts->frame = this;

    const std::string workplace = qzSurgery::qzCurrentPractice().active_workplace();
    _log.info("active workplace: [{}]", workplace);

    // The menus have to be there before the layout manager loads the plugins, since
    // on_plugin_loaded() adds items to them.
    if (const auto& build = frame_seams().build_menu_bar)
        build(*this);
    else
        _log.info("no menu bar builder installed");

    // The status bar has to be created before the login notice can be written into its first
    // field.
    setup_statusbar();
    SetStatusText(to_wx(login_notice(current_provider())), 0);

    qzCfg2::qzCfgData cfg;
    m_title_template = make_title_template(cfg.get_flag("internal", "slave"),
                                           cfg.get_text("internal", "slave personality").value_or("quorel-client"),
                                           internal_text("xml-rpc port").value_or("9999"));
    update_title();
    if (auto icon = qzTools::get_icon_file()) {
        wxIcon ico;
        if (ico.LoadFile(to_wx(icon->string()), wxBITMAP_TYPE_ANY)) SetIcon(ico);
    }

    // Before the layout manager is made: it loads the plugins while it is constructed, and their
    // cPluginLoaded signals would otherwise find no receiver and leave the menus without items.
    connect_receivers();

    LayoutMgr = frame_seams().create_layout_manager ? frame_seams().create_layout_manager(this, m_parts) : nullptr;
    // An empty panel stands in when there is no layout manager, so that the sizer below has
    // something to hold.
    if (LayoutMgr == nullptr) LayoutMgr = new wxPanel(this, wxID_ANY);
    // After the pages, whose own checks run first (callbacks run in the order
    // registered): a page may veto (unsaved notes) before the encounter editor
    // is shown, and the encounter check sees the encounter details the user
    // saved there.
    if (const auto& reg = frame_seams().register_pre_selection_callback) {
        // The registration is not taken back when the window goes. The token tells whether the
        // window's tasks still exist; once they are gone, the check agrees without touching
        // `this`.
        reg([this, alive = m_tasks.token()](cCheckAnswer answer) {
            if (alive.expired()) return answer(true);
            encounter_check(std::move(answer));
        });
    } else {
        _log.info("no active-patient holder installed, no encounter check before patient changes");
    }
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(LayoutMgr, wxSizerFlags(10).Expand().Border(wxALL, 1));
    SetSizer(sizer);
    Layout();
    Fit();

    // After Fit(), which sizes the window by its contents and would undo the stored size if it
    // came later.
    set_size_from_settings();
}

qzTopLevelFrame::~qzTopLevelFrame()
{
    // Covers a window destroyed while it still waits for saves: the timer, the disabled windows
    // and the waiting dialog are dealt with before the round is dropped.
    end_exit_wait();
    m_exit_round.reset();
    // Receivers first (they may run on other threads); the parts then name
    // no menu of this window, which goes with it.
    m_on_statustext.disconnect();
    m_connections.clear();
    m_parts->menus.clear();
    m_parts->menu_bar = nullptr;
    m_parts->plugins_menu = nullptr;
    m_parts->frame = nullptr;
}

void qzTopLevelFrame::set_font()
{
    wxFont font = GetFont();
    _log.info("system font: {}", from_wx(font.GetNativeFontInfoUserDesc()));
    // The faces are tried in order and the first one accepted is used; SetFaceName() refuses a
    // face that is not installed. With none accepted, or an empty list, the system font stays.
    std::vector<std::string> faces;
    auto configured = qzCfg2::qzCfgData().get_text("workplace", "client font",
                                                   {{"explicit", qzCfg2::ePolicy::return_first},
                                                    {"workbase", qzCfg2::ePolicy::return_first},
                                                    {"local", qzCfg2::ePolicy::return_first},
                                                    {"user", qzCfg2::ePolicy::return_first},
                                                    {"system", qzCfg2::ePolicy::return_first}});
    if (configured && !qzTools::is_blank(*configured)) {
        _log.info("client font configured: [{}]", *configured);
        faces.emplace_back(qzTools::trim(*configured));
    }
#ifdef __WXMSW__
    faces.push_back("DejaVu Sans");
#endif
    for (const auto& face : faces) {
        if (font.SetFaceName(to_wx(face))) {
            SetFont(font);
            _log.info("font set to [{}]", face);
            return;
        }
        _log.error("cannot set font face [{}]", face);
    }
}

void qzTopLevelFrame::setup_statusbar()
{
    CreateStatusBar(2, wxSTB_DEFAULT_STYLE);
    // The clock's field is 225 pixels wide; the -1 gives the rest of the width to the message
    // field.
    const int widths[] = {-1, 225};
    SetStatusWidths(2, widths);
    // The timer gets an id of its own because the exit timer sends the same type of event to this
    // window; the id keeps the two handlers apart.
    const int timer_id = wxWindow::NewControlId();
    clock_update_timer.SetOwner(this, timer_id);
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { _cb_update_clock(); }, timer_id);
    // Shows the time at once; the first tick comes only after a second.
    _cb_update_clock();
    clock_update_timer.Start(1000);
}

void qzTopLevelFrame::_cb_update_clock()
{
    SetStatusText(to_wx(clock_text(std::chrono::system_clock::now())), 1);
}

// Reads patient, provider and workplace afresh each time, so callers need not pass on what has
// changed. Without a patient source the title says that there is no patient.
void qzTopLevelFrame::update_title()
{
    std::optional<cTitlePatient> patient;
    if (const auto& source = frame_seams().active_patient) patient = source();
    SetTitle(to_wx(format_title(m_title_template, patient, current_provider(),
                                qzSurgery::qzCurrentPractice().active_workplace())));
}

void qzTopLevelFrame::set_size_from_settings()
{
    // The fallback applies when read_stored_size() was not called before the window was made.
    const wxSize stored = g_stored_size.value_or(wxSize(800, 600));
    wxSize display = wxGetDisplaySize();
    wxSize size = clamp_client_size(stored.GetWidth(), stored.GetHeight(), display);
    _log.info("setting client size to {} x {} (display {} x {})", size.GetWidth(), size.GetHeight(),
              display.GetWidth(), display.GetHeight());
    SetClientSize(size);
    // The menu, status bar and frame come on top of the client area: the
    // window as a whole stays on the screen.
    qzScreenFit::fit_to_display(this);
}

void qzTopLevelFrame::show_status(const std::string& text, bool beep)
{
    if (GetStatusBar()) SetStatusText(to_wx(text), 0);
    if (beep) wxBell();
}

void qzTopLevelFrame::on_statustext(const qzDispatcher::cStatusText& event)
{
    std::string text = status_text(event.msg, std::chrono::system_clock::now());
    // The log gets the message without the time put in front for the status line. Line breaks
    // become spaces, so that one message stays one line of the log.
    if (event.loglevel) {
        std::string line = event.msg.value_or("programmer forgot to specify status message");
        for (auto& c : line)
            if (c == '\r' || c == '\n') c = ' ';
        _log.log(*event.loglevel, line);
    }
    show_status(text, event.beep);
}

// Signals are subscribed here and window events bound. The status text connection has a member of
// its own because _clean_exit() ends it ahead of the others, which stay in m_connections until the
// destructor.
void qzTopLevelFrame::connect_receivers()
{
    using namespace qzDispatcher;
    // The one path of status texts; the subscription going with the window
    // drops queued texts too. The subscribers run on the GUI thread.
    m_on_statustext = subscribe<cStatusText>([this](const cStatusText& e) { on_statustext(e); }, {.gui_thread = true});
    auto on = [this](cConnection connection) { m_connections.push_back(std::move(connection)); };
    const cSubscribeOptions gui{.gui_thread = true};
    on(subscribe<cPatientSelected>([this](const cPatientSelected&) { on_post_patient_selection(); }, gui));
    // Once the holder has taken the patient's row as read again.
    on(subscribe<cPatientReread>([this](const cPatientReread&) { update_title(); }, gui));
    on(subscribe<cRequestUserAttention>(
        [this](const cRequestUserAttention& e) { on_request_user_attention(e.msg, e.urgent); }, gui));
    // Any account that may connect can send the notification: one from the
    // database is shown only after its sender was checked. The client's own
    // sends (no database origin) are trusted.
    on(subscribe<cMaintenanceWarning>(
        [this](const cMaintenanceWarning& e) {
            if (!e.originated_in_database)
                on_db_maintenance_warning();
            else
                on_db_maintenance_notification(e.sending_backend_pid);
        },
        gui));
    // At once: plugins register on the GUI thread, and their menu items are
    // there when the loading ends.
    on(subscribe<cPluginLoaded>([this](const cPluginLoaded& e) { on_plugin_loaded(e); }));
    // Views store their edits on cPreExit; a callback handed through the
    // bus is refused, so that nobody counts on it being run.
    m_connections.emplace_back(
        [](const cKwargs&) {
            throw std::invalid_argument("register_pre_exit_callback is not taken: subscribe to qzDispatcher::cPreExit");
        },
        cConnectOptions{.signal = "register_pre_exit_callback"});

    Bind(wxEVT_CLOSE_WINDOW, &qzTopLevelFrame::OnClose, this);
    const int exit_timer_id = wxWindow::NewControlId();
    m_exit_timer.SetOwner(this, exit_timer_id);
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { on_exit_wait_over(); }, exit_timer_id);
    Bind(wxEVT_QUERY_END_SESSION, [this](wxCloseEvent& e) { on_session_end(e, "QUERY_END_SESSION"); });
    Bind(wxEVT_END_SESSION, [this](wxCloseEvent& e) { on_session_end(e, "END_SESSION"); });
}

void qzTopLevelFrame::on_post_patient_selection()
{
    // Ahead of the hook script, so the title names the new patient even when the script fails. The
    // failure is told in the status line and then thrown on to the caller.
    update_title();
    try {
        qzHooks::run_hook_script("post_patient_activation");
    } catch (...) {
        qzDispatcher::send_statustext(tr("Cannot run script after patient activation."), true);
        throw;
    }
}

void qzTopLevelFrame::on_request_user_attention(std::optional<std::string> msg, bool urgent)
{
    // The desktop is asked to point at the window only while the user is in another application;
    // the text, the bell and the hook script do not depend on that.
    if (!wxTheApp->IsActive()) RequestUserAttention(urgent ? wxUSER_ATTENTION_ERROR : wxUSER_ATTENTION_INFO);
    if (msg) SetStatusText(to_wx(*msg), 0);
    if (urgent) wxBell();
    qzHooks::run_hook_script("request_user_attention");
}

void qzTopLevelFrame::on_db_maintenance_notification(std::optional<int> pid)
{
    if (!pid) {
        _log.warning("maintenance warning from the database without a sending process, not shown");
        return;
    }
    // The sender is looked up on a worker, so a slow database does not hold up the window. A
    // process that is gone, an account without the right and a failed query each end in a log
    // entry and no warning. The answer function uses `this`; the lifetime token ties it to the
    // window.
    qzTasks::submit([p = *pid] { return qzPG2::check_downtime_announcer(p); },
                    [this, p = *pid](const qzPG2::cDowntimeAnnouncer& who) {
                        if (!who.connected) {
                            _log.warning("maintenance warning from server process [{}], which is gone: sender "
                                         "unknown, not shown",
                                         p);
                            return;
                        }
                        if (!who.allowed) {
                            _log.warning("maintenance warning from account [{}] (server process [{}]), which may "
                                         "not announce downtime: not shown",
                                         who.account, p);
                            return;
                        }
                        _log.info("maintenance warning from account [{}] (server process [{}])", who.account, p);
                        on_db_maintenance_warning();
                    },
                    [p = *pid](std::exception_ptr e) {
                        _log.warning("cannot check the sender of the maintenance warning (server process [{}]), "
                                     "not shown: {}",
                                     p, qzLog2::describe_exception(e));
                    },
                    {.lifetime = m_tasks.token()});
}

void qzTopLevelFrame::on_db_maintenance_warning()
{
    // The text, bell and hook script come before the dialog, because ShowModal() does not return
    // until the user has answered.
    SetStatusText(to_wx(tr("The database will be shut down for maintenance in a few minutes.")), 0);
    wxBell();
    if (!wxTheApp->IsActive()) RequestUserAttention(wxUSER_ATTENTION_ERROR);
    qzHooks::run_hook_script("db_maintenance_warning");
    qzGuiHelpers::c2ButtonQuestionDlg dlg(
        this, tr("Database shutdown warning"),
        tr("The database will be shut down for maintenance\nin a few minutes.\n\nIn order to not suffer any loss of "
           "data you\nwill need to save your current work and log\nout of this Quorel client.\n"),
        {{.label = tr("Close now"), .tooltip = tr("Close this Quorel client immediately."), .is_default = false},
         {.label = tr("Finish work"),
          .tooltip = tr("Finish and save current work first, then manually close this Quorel client."),
          .is_default = true}});
    if (dlg.ShowModal() == wxID_YES) {
        // The close is put off until this handler has returned and its dialog is gone. The top
        // window is looked up again then, as this one may no longer exist.
        wxTheApp->CallAfter([] {
            if (auto* top = wxTheApp->GetTopWindow()) top->Close();
        });
    }
}

void qzTopLevelFrame::on_plugin_loaded(const qzDispatcher::cPluginLoaded& event)
{
    _log.info("plugin loaded: [{}] class [{}] menu [{}]", event.plugin_name, event.class_name,
              event.menu_name.value_or(""));
    // Holds a copy of the class name, as the event is gone by the time the menu item is used. The
    // items do not switch pages themselves: they send cDisplayWidget with that name.
    auto raise = [class_name = event.class_name](wxCommandEvent&) {
        qzDispatcher::send(qzDispatcher::cDisplayWidget{.name = class_name});
    };
    // A plugin can get two items that do the same: one in the common plugins menu and, when it
    // names a menu, one there. Each has an id of its own, and both ids lead to the same class name
    // in menu_id2plugin.
    if (menu_plugins != nullptr) {
        const int id = wxWindow::NewControlId();
        menu_plugins->Append(id, to_wx(event.plugin_name), to_wx(subst(tr("Raise plugin [%s]."), {event.plugin_name})));
        menu_id2plugin[id] = event.class_name;
        Bind(wxEVT_MENU, raise, id);
    }
    if (!event.menu_name) return;
    // A menu the window does not have fails here only; the plugin keeps its
    // "Go to plugin" item.
    auto* menu = m_parts->menu(*event.menu_name);
    if (menu == nullptr) throw std::out_of_range("the main window has no menu [" + *event.menu_name + "]");
    const int id = wxWindow::NewControlId();
    menu->Append(id, to_wx(event.menu_item_name.value_or(event.plugin_name)),
                 to_wx(event.menu_help_string.value_or("")));
    menu_id2plugin[id] = event.class_name;
    Bind(wxEVT_MENU, raise, id);
}

void qzTopLevelFrame::encounter_check(cCheckAnswer answer)
{
    const auto& source = frame_seams().active_encounter;
    // No source, a source that throws and no encounter all let the patient change go on. Each path
    // answers once; the last one hands that duty to check_encounter().
    if (!source) return answer(true);
    std::unique_ptr<cEncounterCheckSubject> enc;
    try {
        enc = source();
    } catch (const std::exception& e) {
        _log.exception("cannot get the active encounter: {}", e.what());
        return answer(true);
    }
    if (!enc) return answer(true);
    check_encounter(std::move(enc), this, std::move(answer));
}

void qzTopLevelFrame::on_session_end(wxCloseEvent& event, const char* name)
{
    for (int i = 0; i < 3; ++i) wxBell();
    _log.warning("unhandled event detected: {}", name);
    // Written out at once, since the system may end the process soon after this event.
    qzLog2::flush();
    std::cout << "unhandled event detected: " << name << std::endl;
    // The session is not vetoed; unsaved work is saved before the client goes.
    run_pre_exit("at session end");
    // Leaves the event to the toolkit's own handling, so this handler does not hold up the end of
    // the session.
    event.Skip();
}

// Usually runs twice. The first close starts the saves and is vetoed while they are on their way;
// finish_exit_wait() then closes again, finds m_exit_saved set, and the clean exit and Destroy()
// follow. With nothing to wait for, the first close goes all the way.
void qzTopLevelFrame::OnClose(wxCloseEvent& event)
{
    // A close that cannot be vetoed waits all the same: the window goes
    // once the saves have ended.
    if (m_exit_round) {
        if (event.CanVeto()) event.Veto();
        return;
    }
    // Mid-way through the checks of a patient change (a question up, a
    // store on its way) the window stays until they have answered.
    if (!m_closed && qzPerson::qzCurrentPatient().checking() && event.CanVeto()) {
        _log.info("close refused: the checks of a patient change are running");
        qzDispatcher::send_statustext(tr("The client stays open until the patient change is checked."), true);
        event.Veto();
        return;
    }
    if (!m_closed) {
        if (!m_exit_saved && !start_exit_saves()) {
            if (event.CanVeto()) event.Veto();
            return;
        }
        // Set before the clean exit, so that another close event arriving meanwhile does not run
        // it a second time.
        m_closed = true;
        _clean_exit();
    }
    Destroy();
}

// Returns true when the window may go now. False means either that saves are on their way, with
// the waiting dialog up, or that the user chose to stay because some failed.
bool qzTopLevelFrame::start_exit_saves()
{
    // The round has to exist before run_pre_exit(), as it is to count the saves begun there.
    m_exit_round = std::make_unique<qzExitSaves::cRound>([this] { on_exit_saves_changed(); });
    m_exit_since = std::chrono::steady_clock::now();
    // A save may end while other subscribers have not begun theirs. Until this flag is cleared,
    // on_exit_saves_changed() ignores such news, so the round is not taken for finished too early.
    m_exit_starting = true;
    run_pre_exit("before closing");
    m_exit_round->close_begins();
    m_exit_starting = false;
    const auto running = m_exit_round->running();
    if (running.empty()) {
        // The failures are copied into texts first because they belong to the round, which is
        // dropped before the user is asked about them.
        std::vector<std::string> failed;
        for (const auto& f : m_exit_round->failures()) failed.push_back(f.what + ": " + f.why);
        m_exit_round.reset();
        return saves_allow_close(failed);
    }
    _log.info("clean exit: waiting for {} save(s)", running.size());
    auto* dlg = new cExitSavesDlg(this);
    dlg->show_running(running);
    m_exit_dialog = dlg;
    // The window takes no input meanwhile; its timers and answers go on.
    m_exit_disabler = std::make_unique<wxWindowDisabler>(dlg);
    dlg->Show();
    // Fires once; on_exit_wait_over() starts it again if the user wants to go on waiting.
    m_exit_timer.StartOnce(static_cast<int>(g_exit_wait.count()));
    return false;
}

void qzTopLevelFrame::on_exit_saves_changed()
{
    if (!m_exit_round || m_exit_starting) return;
    if (auto* dlg = dynamic_cast<cExitSavesDlg*>(m_exit_dialog)) dlg->show_running(m_exit_round->running());
    // Later: the save's own answer finishes before the window may go.
    if (m_exit_round->ended()) qzTasks::run_on_gui_thread_later(m_tasks, [this] { finish_exit_wait(); });
}

// Asks whether to go on waiting when the time is up. The saves may end while the question is open,
// so the state is looked at again after the answer.
void qzTopLevelFrame::on_exit_wait_over()
{
    if (!m_exit_round || m_exit_asking) return;
    if (m_exit_round->ended()) return finish_exit_wait();
    // The seconds count from the start of the saves and not from the last question: with a wait of
    // 20 seconds and a first answer given after 5, the second question says 45.
    const std::string question =
        subst(tr("These are still being saved after %s seconds:\n\n%s\n\nThe database has not answered yet. Wait "
                 "on, or go back to the client? The text stays in its editor until it is saved."),
              {std::to_string(
                   std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_exit_since)
                       .count()),
               bullet_list(m_exit_round->running())});
    int answer = wxID_YES;
    {
        // While this is set, finish_exit_wait() does nothing, so the window is not closed
        // underneath the open question. The block ends the question dialog before its parent, the
        // waiting dialog, can be destroyed.
        m_exit_asking = true;
        qzGuiHelpers::c2ButtonQuestionDlg dlg(
            m_exit_dialog, tr("Closing Quorel"), question,
            {{.label = tr("&Wait on"), .tooltip = tr("Keep waiting for the saves."), .is_default = true},
             {.label = tr("&Back to the client"),
              .tooltip = tr("Stop waiting: the window stays open and the saves go on.")}});
        answer = dlg.ShowModal();
        m_exit_asking = false;
    }
    if (!m_exit_round) return;
    if (m_exit_round->ended()) return finish_exit_wait();
    // Only the second button goes back to the client; whatever else ends the dialog means waiting
    // on. Dropping the round lets the saves run without leading to a close, and the next close
    // begins a new round.
    if (answer == wxID_NO) {
        _log.info("clean exit: the user stopped waiting for {} save(s)", m_exit_round->running().size());
        end_exit_wait();
        m_exit_round.reset();
        qzDispatcher::send_statustext(tr("The client stays open: some work is still being saved."), true);
        return;
    }
    m_exit_timer.StartOnce(static_cast<int>(g_exit_wait.count()));
}

void qzTopLevelFrame::finish_exit_wait()
{
    // May be queued more than once, as each change after the end of the round queues a call. The
    // first one to get through drops the round, and the others then stop here.
    if (!m_exit_round || m_exit_asking || !m_exit_round->ended()) return;
    std::vector<std::string> failed;
    for (const auto& f : m_exit_round->failures()) failed.push_back(f.what + ": " + f.why);
    // The waiting dialog and the round go before the question about failures and the new close:
    // the disabled window has to take input again, and OnClose() turns away any close while a
    // round exists.
    end_exit_wait();
    m_exit_round.reset();
    if (saves_allow_close(failed)) Close(true);
}

// Decides whether the window may go after the saves. Setting m_exit_saved is what keeps the
// following OnClose() from saving again; when the user stays it remains false, so a later close
// starts over.
bool qzTopLevelFrame::saves_allow_close(const std::vector<std::string>& failures)
{
    if (failures.empty()) {
        m_exit_saved = true;
        return true;
    }
    // Told before the window goes; the text waits in its editor, which
    // goes with the window unless the user stays.
    qzGuiHelpers::c2ButtonQuestionDlg dlg(
        this, tr("Closing Quorel"),
        subst(tr("These could not be saved:\n\n%s\n\nTheir text stays in the editors. Stay in the client to save "
                 "it, or close anyway and lose it?"),
              {bullet_list(failures)}),
        {{.label = tr("&Stay"), .tooltip = tr("Keep the window open with the text in its editors."), .is_default = true},
         {.label = tr("&Close anyway"), .tooltip = tr("Close the client: the text that was not saved is lost.")}});
    // Only the second button closes. Dismissing the dialog in another way counts as staying, which
    // loses no text.
    if (dlg.ShowModal() == wxID_NO) {
        _log.warning("clean exit: closing without {} failed save(s), as the user chose", failures.size());
        m_exit_saved = true;
        return true;
    }
    _log.info("clean exit: called off, {} save(s) failed", failures.size());
    qzDispatcher::send_statustext(tr("The client stays open: some work could not be saved."), true);
    return false;
}

// Ends the waiting but leaves the round to the caller. It does no harm when nothing is being
// waited for, which the destructor relies on.
void qzTopLevelFrame::end_exit_wait()
{
    m_exit_timer.Stop();
    // The other windows are enabled before the dialog goes. In the reverse order no window of the
    // client could take the focus, and the desktop might bring another application to the front.
    m_exit_disabler.reset();
    if (m_exit_dialog != nullptr) {
        m_exit_dialog->Destroy();
        m_exit_dialog = nullptr;
    }
}

void qzTopLevelFrame::store_size_at_exit()
{
    // Size and workplace are read here on the GUI thread; the worker gets plain values and does
    // not touch the window.
    const wxSize size = GetClientSize();
    const std::string workplace = qzSurgery::qzCurrentPractice().active_workplace();
    // The size is no work of the user's: its failure is logged, and the
    // exit only waits for it so that the client does not end before it.
    auto job = qzExitSaves::begin(tr("the main window's size"));
    const std::uint64_t generation = ++g_size_generation;
    qzTasks::submit(
        [width = std::int64_t(size.GetWidth()), height = std::int64_t(size.GetHeight()), workplace, generation] {
            const std::lock_guard lock(g_size_store_mutex);
            // Say the session's end stores as number 1 and the close as number 2. If the first
            // worker gets the lock late, it sees 2 and leaves; if it is already writing, the
            // second waits for the lock and writes after it. Either way the newest size stays.
            if (generation != g_size_generation) {
                _log.debug("exit: window size {} x {} not stored, a newer one is", width, height);
                return;
            }
            qzCfg::cCfgSQL cfg;
            // The height is written only when the width was, so a first failure ends the attempt
            // and both are reported together.
            const bool ok = cfg.set("main.window.width", qzValue::cValue(width), {.workplace = workplace}) &&
                            cfg.set("main.window.height", qzValue::cValue(height), {.workplace = workplace});
            if (ok)
                _log.info("exit: window size {} x {} stored for workplace [{}]", width, height, workplace);
            else
                _log.error("exit: cannot store the window size {} x {} for workplace [{}]", width, height, workplace);
        },
        [job]() mutable { job.stored(); },
        [job](std::exception_ptr e) mutable {
            // The job is reported as stored even after an error, so that the close does not go on
            // waiting for it or ask the user about a window size.
            _log.error("exit: cannot store the window size: {}", qzExceptionText::error_text(e));
            job.stored();
        });
}

void qzTopLevelFrame::run_pre_exit(const char* when)
{
    store_size_at_exit();
    // The dispatcher logs a failing subscriber and calls the others; each
    // one that ran is counted.
    const auto ran = qzDispatcher::send(qzDispatcher::cPreExit{});
    _log.info("pre-exit {}: {} subscriber(s) started storing their work", when, ran.size());
}

// Shuts down what still runs before the window is destroyed. OnClose() calls it once, guarded by
// m_closed. The two listeners are stopped in separate try blocks, so trouble with one does not
// keep the steps after it from running.
void qzTopLevelFrame::_clean_exit()
{
    _log.info("clean exit: starting");
    // Its finding would have no window left to go to.
    qzCfgWidgets::stop_update_check();
    try {
        qzBackendListener::qzBackendListener().shutdown();
        _log.info("clean exit: notification listener stopped");
    } catch (const std::exception& e) {
        _log.exception("cannot stop the notification listener: {}", e.what());
    }
    if (qzGuiMain::_scripting_listener) {
        try {
            qzGuiMain::_scripting_listener->shutdown();
            _log.info("clean exit: remote-control listener stopped");
        } catch (const std::exception& e) {
            _log.exception("cannot stop the remote-control listener: {}", e.what());
        }
        qzGuiMain::_scripting_listener.reset();
    }
    // The clock, the shared timers and the phrase wheels are stopped before cApplicationClosing is
    // sent, so its subscribers can take things down without these still at work.
    clock_update_timer.Stop();
    qzTimer::shutdown();
    qzPhraseWheel::shutdown();
    qzDispatcher::send(qzDispatcher::cApplicationClosing{});
    // After cApplicationClosing, so that texts its subscribers send while closing can still reach
    // the status line.
    m_on_statustext.disconnect();

    if (qzCfg2::qzCfgData().get_flag("internal", "debug")) {
        std::cout << "---=== Quorel shutdown ===---\n"
                  << tr("You have to manually close this window to finalize shutting down Quorel.") << "\n"
                  << tr("This is so that you can inspect the console output at your leisure.") << "\n"
                  << "---=== Quorel shutdown ===---" << std::endl;
    }
    // Late in the exit, so that an exception in the steps above still meets the client's own
    // handler.
    qzExceptionHandlingWidgets::uninstall_wx_exception_handler();
    // After the listeners and timers have been stopped, the log shows which threads are still left
    // at the end.
    log_threads();
    _log.info("clean exit: done");
}

}  // namespace qzTopLevelFrame
