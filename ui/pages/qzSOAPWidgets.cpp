/*
 * Runs the progress note page: a list of the patient's active problems beside a notebook with one
 * editor per note. To save, a panel gathers its lines and popup data on the GUI thread, asks for
 * an episode name unless the note belongs to an episode already, and hands the bundle to a worker;
 * the outcome comes back through a done callback. The lines are read-only while a save runs, and
 * popup data outlives a failed one. The notebook also refuses a patient switch over unsaved notes
 * and queues the saves at exit.
 */
#include "qzSOAPWidgets.hpp"
#include "qzSOAPWidgetsPopups.hpp"

#include "qzCfg.hpp"
#include "qzClinicalRecord.hpp"
#include "qzClinicalRecordProblems.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzExceptionText.hpp"
#include "qzExitSaves.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzNarrativeWidgets.hpp"
#include "qzPersonPatient.hpp"
#include "qzPersonStaff.hpp"
#include "qzSurgery.hpp"
#include "qzTools.hpp"
#include "qzWindowEvents.hpp"

#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/stattext.h>
#include <wx/textdlg.h>

#include <algorithm>
#include <stdexcept>

namespace qzSOAPWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzEMRStructItems::cProblem;
using qzExceptionText::error_text;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;

// Strips the end only, so indentation at the start survives: "  a \n" becomes "  a". Text of
// nothing but white space becomes an empty string.
std::string rstrip(const std::string& text)
{
    auto end = text.find_last_not_of(" \t\r\n\v\f");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// Puts a line break between parts and none at the end: "a" and "b" give "a\nb". The test is on the
// result so far, so empty parts at the front add no break.
std::string join_lines(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += "\n";
        out += p;
    }
    return out;
}

// A value that holds no date gives an empty string instead of an error; a date in March 2024 gives
// "03/2024".
std::string month_of(const qzValue::cValue& v)
{
    const auto* dt = v.get_if<qzDateTime::cDateTime>();
    if (dt == nullptr) return {};
    return qzDateTime::pydt_strftime(*dt, {.format = "%m/%Y", .accuracy = qzDateTime::acc_days});
}

}  // namespace

// ---------------------------------------------------------------------------
// window-free parts

std::vector<cSOAPLineDef> default_line_defs()
{
    // Both of the first two lines are stored under category "s", but only the first is flagged
    // is_rfe, so only its text reaches the reason for encounter in bundle_of. The labels are
    // translated on each call.
    return {
        {.label = tr("Patient Request"), .soap_cat = "s", .is_rfe = true},
        {.label = tr("History Taken"), .soap_cat = "s"},
        {.label = tr("Findings"), .soap_cat = "o"},
        {.label = tr("Assessment"), .soap_cat = "a"},
        {.label = tr("Plan"), .soap_cat = "p"},
    };
}

// The keywords depend on the line's category, and a category other than s, o, a or p gets an empty
// map. Keywords entered by without_action have an empty popup entry, so they are known to the line
// but open nothing from here.
qzResizingWidgets::cPopupKeywords progress_note_keywords(const std::string& soap_cat)
{
    qzResizingWidgets::cPopupKeywords keywords;
    auto without_action = [&](const char* keyword) { keywords[keyword] = {}; };
    if (soap_cat == "s") {
        without_action("$missing_action");
        for (const char* k : {"phx$", "ea$:"}) keywords[k] = health_issue_popup();
        for (const char* k : {"$vacc", "impf:"}) keywords[k] = vaccination_popup({.anamnestic = true});
    }
    // The same keyword "$vacc" means a past vaccination in an "s" line and a current one in a "p"
    // line; the anamnestic flag carries the difference.
    if (soap_cat == "p") keywords["$vacc"] = vaccination_popup({.anamnestic = false});
    if (soap_cat == "s" || soap_cat == "o" || soap_cat == "a" || soap_cat == "p") {
        without_action("icpc:");
        without_action("icpc?");
    }
    return keywords;
}

// Keeps at most one item per popup type and description. Renaming "a" to "b" while a "b" exists
// drops both old items and adds one new "b".
void cPopupDataHolder::store_data(qzResizingWidgets::cPopupData item)
{
    auto drop = [this](const std::string& type, const std::string& description) {
        std::erase_if(m_items,
                      [&](const cItem& i) { return i.popup_type == type && i.description == description; });
    };
    // The item is stored under its old description until now, so dropping by the new one alone
    // would leave the unedited version to be saved as well.
    if (item.old_description) drop(item.popup_type, *item.old_description);
    drop(item.popup_type, item.description);
    m_items.push_back({std::move(item.popup_type), std::move(item.description), std::move(item.data)});
}

// All or nothing: the first item whose data is not a cNoteEntry fails the whole call, so a note is
// not stored with part of its data missing. The entries are copied, which leaves the items in
// place for another try if the save fails.
qzResult::cResult<std::vector<qzClinicalRecord::cNoteEntry>> cPopupDataHolder::note_entries() const
{
    using cRes = qzResult::cResult<std::vector<qzClinicalRecord::cNoteEntry>>;
    std::vector<qzClinicalRecord::cNoteEntry> entries;
    for (const auto& item : m_items) {
        const auto* entry = std::any_cast<qzClinicalRecord::cNoteEntry>(&item.data);
        if (entry == nullptr) {
            _log.error("popup data [{}] of type [{}] cannot be stored with a note", item.description, item.popup_type);
            return cRes::failure(subst(tr("no saver for popup data type [%s] configured"), {item.popup_type}));
        }
        entries.push_back(*entry);
    }
    return cRes::success(std::move(entries));
}

// Turns the editor lines into rows to store, in line order. With "cough \n" in the request line,
// blanks in the history and "cold" in the assessment, the bundle has two rows, rfe is "cough" and
// aoe is "cold".
cNoteBundle bundle_of(const std::vector<cLineValue>& lines)
{
    cNoteBundle note;
    std::vector<std::string> rfe, aoe;
    for (const auto& line : lines) {
        // Blank lines are skipped before the rfe and aoe lists are filled, so neither gets empty
        // parts.
        if (qzTools::trim(line.text).empty()) continue;
        const std::string text = rstrip(line.text);
        note.bundle.push_back({.soap = line.soap_cat, .types = {}, .text = text});
        if (line.is_rfe) rfe.push_back(text);
        if (line.soap_cat == "a") aoe.push_back(text);
    }
    note.rfe = join_lines(rfe);
    note.aoe = join_lines(aoe);
    return note;
}

// Empty texts are passed as nullopt, so that default_episode_name can tell a missing assessment or
// request from a real one. The assessment goes first.
std::string proposed_episode_name(const cNoteBundle& note)
{
    return qzNarrativeWidgets::default_episode_name(
        {note.aoe.empty() ? std::nullopt : std::optional(note.aoe), note.rfe.empty() ? std::nullopt
                                                                                      : std::optional(note.rfe)});
}

// ---------------------------------------------------------------------------
// an editor

cResizingSoapWin::cResizingSoapWin(wxWindow* parent, std::vector<cSOAPLineDef> input_defs,
                                   std::optional<cProblem> problem, wxSize size)
    : cResizingWindow(parent, wxID_ANY, wxDefaultPosition, size), m_defs(std::move(input_defs)),
      m_problem(std::move(problem))
{
    // DoLayout builds one field per definition, so without definitions there would be nothing to
    // type into. The check comes before build() for that reason.
    if (m_defs.empty()) throw std::invalid_argument("cResizingSoapWin needs line definitions");
    build();
}

// Creates the fields in the order of m_defs and records them in m_lines, which every later loop
// over the lines relies on.
void cResizingSoapWin::DoLayout()
{
    for (const auto& def : m_defs) {
        auto keywords = progress_note_keywords(def.soap_cat);
        // Each popup of this line reports its data to the one holder of the editor, so an item
        // edited from another line still replaces its older version. The sink captures this, so it
        // must not be called after the window is gone.
        for (auto& [keyword, action] : keywords) {
            action.widget_data_sink = [this](qzResizingWidgets::cPopupData d) { m_popup_data.store_data(std::move(d)); };
        }
        // Framed: on the window's white the lines are otherwise not seen.
        auto* line =
            new qzResizingWidgets::cResizingSTC(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_THEME, def);
        // The number is the count of lines made before this one, which keeps names apart within a
        // category: the default definitions give _STC_s0, _STC_s1, _STC_o2, _STC_a3 and _STC_p4.
        line->SetName(to_wx("_STC_" + def.soap_cat + std::to_string(m_lines.size())));
        line->SetText(to_wx(def.text));
        line->set_keywords(std::move(keywords));
        AddWidget(line, def.label);
        Newline();
        m_lines.push_back(line);
    }
    // A second pass, since a line can only point to its successor once that exists. The last line
    // has no next one, while going back from the first leads to the last.
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        m_lines[i]->next_in_tab_order = i + 1 < m_lines.size() ? m_lines[i + 1] : nullptr;
        m_lines[i]->prev_in_tab_order = i > 0 ? m_lines[i - 1] : m_lines.back();
    }
}

std::vector<cLineValue> cResizingSoapWin::line_values() const
{
    std::vector<cLineValue> values;
    for (auto* line : m_lines) {
        // The category and the flag come from the definition attached to the line when it was
        // created. If that data is of another type, the text is still returned, with an empty
        // category and no rfe flag.
        const auto* def = std::any_cast<cSOAPLineDef>(&line->GetData());
        values.push_back({line->text(), def != nullptr ? def->soap_cat : std::string(), def != nullptr && def->is_rfe});
    }
    return values;
}

// White space alone counts as empty, by the same trim test as in bundle_of, so an editor that is
// not empty yields at least one row.
bool cResizingSoapWin::is_empty() const
{
    return std::all_of(m_lines.begin(), m_lines.end(),
                       [](const auto* line) { return qzTools::trim(line->text()).empty(); });
}

// The popup data must go together with the text, or items of the discarded note would be stored
// with the next one typed here.
void cResizingSoapWin::Clear()
{
    cResizingWindow::Clear();
    m_popup_data.clear();
}

cResizingSoapPanel::cResizingSoapPanel(wxWindow* parent, std::optional<cProblem> problem,
                                       std::vector<cSOAPLineDef> input_defs)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE)
{
    // Filling in the defaults here keeps the window below from throwing on an empty list.
    if (input_defs.empty()) input_defs = default_line_defs();
    m_soap = new cResizingSoapWin(this, std::move(input_defs), std::move(problem));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_soap, wxSizerFlags(1).Expand());
    SetSizer(sizer);
}

void cResizingSoapPanel::Clear() { m_soap->Clear(); }

// Collects on the GUI thread everything the worker needs, as plain values, and may open a modal
// dialog. On success the note has either an episode or the name of a new one. The editor's content
// is left alone, so the user can try again after any failure.
qzResult::cResult<qzClinicalRecord::cBundleNote> cResizingSoapPanel::begin_save()
{
    using cRes = qzResult::cResult<qzClinicalRecord::cBundleNote>;
    const auto& patient = qzPerson::qzCurrentPatient().patient();
    if (!patient) return cRes::failure(tr("no patient is active"));
    // Checked before the name dialog, so the user is not asked for a name when the embedded data
    // cannot be stored anyway.
    auto entries = m_soap->popup_data().note_entries();
    if (!entries) {
        qzGuiHelpers::qz_show_error(tr("Error saving embedded data.") + "\n\n" + entries.message(),
                                    tr("saving progress note"));
        return cRes::failure(entries.message());
    }
    const auto lines = bundle_of(m_soap->line_values());
    qzClinicalRecord::cBundleNote note{.patient = patient->ID(),
                                       .encounter = patient->get_emr()->active_encounter().pk(),
                                       .staff = qzPerson::qzCurrentProvider().pk_staff(),
                                       .bundle = lines.bundle,
                                       .entries = std::move(entries.value())};
    const auto& problem = m_soap->get_problem();
    // A problem of type "episode" takes the note directly. With a health issue, or no problem at
    // all, a new episode has to be named first.
    if (problem && problem->type() == "episode") {
        note.episode = problem->pk_episode();
        return cRes::success(std::move(note));
    }
    wxTextEntryDialog dlg(this, to_wx(tr("Enter a descriptive name for this new problem:")),
                          to_wx(tr("Creating a problem (episode) to save the notelet under ...")),
                          to_wx(proposed_episode_name(lines)), wxOK | wxCANCEL | wxCENTRE);
    // Marked as cancelled, which sets the user's own choice apart from a real failure.
    if (dlg.ShowModal() != wxID_OK)
        return cRes::failure(tr("no name was given for the new problem"), qzResult::eFailure::cancelled);
    const std::string name = std::string(qzTools::trim(from_wx(dlg.GetValue())));
    if (name.empty()) {
        qzGuiHelpers::qz_show_error(tr("Cannot save a new problem without a name."), tr("saving progress note"));
        return cRes::failure(tr("a new problem needs a name"));
    }
    note.new_episode = qzNarrativeWidgets::cut_episode_name(name);
    // Only a note started from a health issue carries one; this field is what makes save() read
    // the rule for new episodes before storing.
    if (problem) note.issue = problem->pk_health_issue();
    return cRes::success(std::move(note));
}

// Tells the user about a failure or the rest of the program about a success. After a failure the
// popup data stays, so that a repeated save includes it again.
bool cResizingSoapPanel::finish(const qzClinicalRecord::cBundleAnswer& answer)
{
    if (!answer.stored) {
        const std::string failure =
            answer.entry_failed ? tr("Error saving embedded data.") : tr("Error saving progress note.");
        _log.error("progress note not saved: {} {}", failure, answer.stored.message());
        qzGuiHelpers::qz_show_error(failure + "\n\n" + answer.stored.message(), tr("saving progress note"));
        return false;
    }
    m_soap->popup_data().clear();
    qzDispatcher::send(qzDispatcher::cClinItemUpdated{});
    return true;
}

// Keeps the text from changing between the snapshot taken in begin_save() and the answer;
// otherwise words typed meanwhile would be missing from the stored note.
void cResizingSoapPanel::lock(bool locked)
{
    m_saving = locked;
    for (auto* line : m_soap->lines()) line->SetReadOnly(locked);
}

// Reports through done, which can run before this call returns: when a save is already running,
// when the editor is empty or when begin_save() fails. Callers must therefore set up their own
// state first.
void cResizingSoapPanel::save(std::function<void(bool, const std::string&)> done)
{
    if (m_saving) return done(false, tr("a save of this note is on its way"));
    // Nothing to store counts as success.
    if (editor_empty()) return done(true, {});
    auto begun = begin_save();
    if (!begun) return done(false, begun.message());
    // From here on each way out has to unlock again; the answer in store() and the handler from
    // store_failed() do so.
    lock(true);
    if (!begun.value().issue) return store(std::move(begun.value()), std::move(done));
    // The Notes page's rule for a new episode under an issue that runs
    // one: read on a worker, asked here, then stored.
    const std::int64_t issue = *begun.value().issue;
    // The workplace and the issue are copied on the GUI thread. The issue also has to be taken out
    // before the note is moved into the answer's callback.
    const std::string workplace = qzSurgery::qzCurrentPractice().active_workplace();
    qzTasks::submit([issue, workplace] { return qzNarrativeWidgets::read_new_episode_rule(issue, workplace); },
                    [this, note = std::move(begun.value()), done, issue](qzClinicalRecord::cNewEpisodeUnderIssue rule) mutable {
                        const auto settled = qzNarrativeWidgets::settle_new_episode_under_issue(
                            rule, issue, note.new_episode);
                        // The settled issue replaces the chosen one, so the note is stored under
                        // what was decided here and not necessarily under the issue it started
                        // from.
                        note.issue = settled.issue;
                        note.close_running = settled.close_running;
                        note.new_episode_open = settled.new_episode_open;
                        if (settled.closed_expired)
                            qzDispatcher::send_statustext(subst(tr("Closed episodes older than %s days on health issue [%s]"),
                                                            {std::to_string(rule.ttl_days), rule.issue_name}),
                                                      false);
                        // The lines stay locked across both tasks; store() unlocks them. Here done
                        // is copied, not moved, because the error path holds it too.
                        store(std::move(note), done);
                    },
                    store_failed(done),
                    {.lifetime = m_lifetime.token()});
}

// Shared error path of both tasks. It unlocks first, so the user can go on editing, then shows the
// exception and reports the save as failed.
qzTasks::cErrorFn cResizingSoapPanel::store_failed(std::function<void(bool, const std::string&)> done)
{
    return [this, done = std::move(done)](std::exception_ptr e) {
        lock(false);
        const std::string why = error_text(e);
        qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e);
        done(false, why);
    };
}

void cResizingSoapPanel::store(qzClinicalRecord::cBundleNote note, std::function<void(bool, const std::string&)> done)
{
    qzTasks::submit([note = std::move(note)] { return qzClinicalRecord::store_bundle_note(note); },
                    [this, done](qzClinicalRecord::cBundleAnswer answer) {
                        // Unlocking and finish() use this panel, so they come before done: the
                        // callback of the Save button deletes the page the panel sits on.
                        lock(false);
                        const bool ok = finish(answer);
                        done(ok, ok ? std::string() : answer.stored.message());
                    },
                    store_failed(done),
                    {.lifetime = m_lifetime.token()});
}

// ---------------------------------------------------------------------------
// the editors' notebook

cProgressNoteInputNotebook::cProgressNoteInputNotebook(wxWindow* parent, wxWindowID id)
    : wxNotebook(parent, id, wxDefaultPosition, wxDefaultSize, wxNB_TOP | wxNB_MULTILINE | wxBORDER_NONE),
      cRegetOnPaintMixin(this)
{
    // The notebook starts with one blank editor, and a patient switch restores that state, so text
    // for one patient cannot end up with the next.
    add_editor();
    qzWindowEvents::subscribe<qzDispatcher::cPatientSelected>(*this, [this](const qzDispatcher::cPatientSelected&) {
        remove_all_editors();
        add_editor();
        _schedule_data_reget();
    });
    qzWindowEvents::subscribe<qzDispatcher::cPreExit>(
        *this, [this](const qzDispatcher::cPreExit&) { save_unsaved_soap(); }, {.at_once = true});
    qzPerson::qzCurrentPatient().register_pre_selection_callback(
        [this, alive = m_lifetime.token()](qzPerson::cPreSelectionAnswer answer) {
            // A notebook that no longer exists must not block the switch. The expired test comes
            // first, so that warn_on_unsaved_soap() is not called on a destroyed object.
            answer(alive.expired() || warn_on_unsaved_soap());
        },
        "notebooked progress notes: unsaved notes");
}

cProgressNoteInputNotebook::~cProgressNoteInputNotebook() = default;

// Gives nullptr for a page number out of range or a page of another type, so callers test the
// result instead of the index.
cResizingSoapPanel* cProgressNoteInputNotebook::editor(std::size_t page) const
{
    if (page >= GetPageCount()) return nullptr;
    return dynamic_cast<cResizingSoapPanel*>(GetPage(page));
}

cResizingSoapPanel* cProgressNoteInputNotebook::current_editor() const
{
    const int sel = GetSelection();
    // wxNOT_FOUND is -1 and would turn into a huge page number in the cast, so it is handled
    // before.
    return sel == wxNOT_FOUND ? nullptr : editor(static_cast<std::size_t>(sel));
}

// Opens an editor for the problem, or for a new one without a problem. Unless duplicates are
// allowed, an editor that already shows it is selected instead, which also counts as success.
bool cProgressNoteInputNotebook::add_editor(std::optional<cProblem> problem, bool allow_same_problem)
{
    if (!allow_same_problem) {
        for (std::size_t i = 0; i < GetPageCount(); ++i) {
            const auto* e = editor(i);
            if (e == nullptr) continue;
            const auto& shown = e->get_problem();
            // Two editors without a problem match each other. An issue matches an open episode
            // under it, and an episode matches an open editor of its issue. An episode that has no
            // issue is not matched to an issue, as the test for a set key prevents two missing
            // keys from comparing equal.
            bool same = false;
            if (!problem) {
                same = !shown;
            } else if (shown) {
                if (shown->type() == "episode")
                    same = problem->type() == "issue"
                               ? (shown->pk_health_issue() && shown->pk_health_issue() == problem->pk_health_issue())
                               : shown->pk_episode() == problem->pk_episode();
                else
                    same = shown->pk_health_issue() == problem->pk_health_issue();
            }
            if (same) {
                ChangeSelection(i);
                return true;
            }
        }
    }
    // The label has to be made before the problem is moved into the panel below.
    const std::string label =
        problem ? qzNarrativeWidgets::problem_tab_label(problem->problem()) : tr("new problem");
    auto* page = new cResizingSoapPanel(this, std::move(problem));
    return AddPage(page, to_wx(label), true);
}

void cProgressNoteInputNotebook::close_current_editor()
{
    auto* e = current_editor();
    // A page being saved may not be closed, as the answer still has to reach its editor.
    if (e == nullptr || e->saving()) return;
    if (!e->editor_empty()) {
        const auto sure = qzGuiHelpers::qz_show_question(tr("Are you sure you really want to\ndiscard this progress note ?\n"),
                                                         tr("Discarding progress note"));
        // A question closed without an answer keeps the note, just like a "no".
        if (!sure || !*sure) return;
    }
    DeletePage(static_cast<std::size_t>(GetSelection()));
}

// Answers whether a patient switch may go on. One editor with content is enough to refuse it;
// nothing is saved or discarded here.
bool cProgressNoteInputNotebook::warn_on_unsaved_soap()
{
    for (std::size_t i = 0; i < GetPageCount(); ++i) {
        auto* e = editor(i);
        if (e != nullptr && !e->editor_empty()) {
            qzGuiHelpers::qz_show_warning(tr("There are unsaved progress notes !\n"), tr("Unsaved progress notes"));
            return false;
        }
    }
    return true;
}

// Goes through all pages and asks first, then starts the saves. A discarded note is only left out
// of the queue; its page stays.
void cProgressNoteInputNotebook::save_unsaved_soap()
{
    std::vector<cQueuedSave> queue;
    bool save_all = false;
    for (std::size_t i = 0; i < GetPageCount(); ++i) {
        auto* e = editor(i);
        if (e == nullptr || e->editor_empty()) continue;
        if (!save_all) {
            // Brings the page to the front, so the user sees the note the question is about.
            ChangeSelection(i);
            qzGuiHelpers::c3ButtonQuestionDlg dlg(
                this, tr("Unsaved progress note"),
                tr("This progress note has not been saved yet.\n\nDo you want to save it or discard it ?\n\n"),
                {{.label = tr("&Save"), .tooltip = tr("Save this progress note"), .is_default = true},
                 {.label = tr("&Discard"), .tooltip = tr("Discard this progress note")},
                 {.label = tr("Save &all"), .tooltip = tr("Save all remaining unsaved progress notes")}});
            const int answer = dlg.ShowModal();
            if (answer == wxID_NO) {
                _log.info("discarding unsaved progress note on page {}", i);
                continue;
            }
            // Answers other than Yes and No stand for "Save all": this note and the remaining ones
            // are queued without further questions.
            if (answer != wxID_YES) save_all = true;
        }
        // Each save is announced when it is queued, not when it starts, so the exit knows about
        // the waiting ones too. Every job begun here must later be told stored or failed.
        queue.push_back({e, qzExitSaves::begin(subst(tr("Progress notes: %s"), {from_wx(GetPageText(i))}))});
    }
    save_one_after_another(std::move(queue));
}

// The saves of one exit run one after another: run at once, notes of the
// same episode make each other's transactions fail to serialise, and all
// but one would be refused.
void cProgressNoteInputNotebook::save_one_after_another(std::vector<cQueuedSave> queue)
{
    if (queue.empty()) return;
    auto next = std::move(queue.front());
    queue.erase(queue.begin());
    // An editor can be gone by the time its turn comes. Its job is reported as failed and the
    // queue moves on.
    if (!next.editor) {
        next.job.failed(tr("the editor was closed"));
        return save_one_after_another(std::move(queue));
    }
    // The rest of the queue travels inside the callback, so the next save cannot start before this
    // one has answered. A failed save does not stop the others.
    next.editor->save([this, job = next.job, queue = std::move(queue), alive = m_lifetime.token()](
                          bool saved, const std::string& why) mutable {
        saved ? job.stored() : job.failed(why);
        // Without the notebook the chain cannot continue, so the waiting jobs are failed here;
        // otherwise they would remain unanswered. No member is touched on this path.
        if (alive.expired()) {
            for (auto& rest : queue) rest.job.failed(tr("the editor was closed"));
            return;
        }
        save_one_after_another(std::move(queue));
    });
}

void cProgressNoteInputNotebook::remove_all_editors() { DeleteAllPages(); }

// ---------------------------------------------------------------------------
// the page

std::vector<cProblemEntry> read_problem_entries(std::int64_t patient)
{
    // Runs on a worker and touches no window. Potential and inactive problems are left out, the
    // others keep the order in which they were read.
    std::vector<cProblemEntry> entries;
    for (auto& [row, problem] : qzClinicalRecord::read_listed_problems(patient, false, false)) {
        if (row.potential) continue;
        if (!problem.problem_active()) continue;
        // The month of the last encounter dates the entry; a problem without one shows when it was
        // last modified.
        const std::string last = row.last_encounter.is_null() ? month_of(row.modified) : month_of(row.last_encounter);
        // An episode "cough" under the issue "asthma", last seen in March 2024, reads: 03/2024:
        // episode "cough" (asthma), with the type translated where a translation exists.
        std::string label = last + ": " + qzI18N::tr_data(problem.type()) + " \"" + problem.problem() + "\"";
        if (problem.type() == "episode" && !row.issue.is_null()) label += subst(" (%s)", {row.issue.to_text()});
        entries.push_back({std::move(problem), std::move(label)});
    }
    return entries;
}

cNotebookedProgressNoteInputPanel::cNotebookedProgressNoteInputPanel(wxWindow* parent, wxWindowID id)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL)
{
    // The minimum size of 20 pixels keeps either side from being dragged shut.
    m_splitter = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_3D | wxSP_LIVE_UPDATE);
    m_splitter->SetMinimumPaneSize(20);

    auto* left = new wxPanel(m_splitter);
    auto* label = new wxStaticText(left, wxID_ANY, to_wx(tr("Active problems")), wxDefaultPosition, wxDefaultSize,
                                   wxALIGN_CENTRE_HORIZONTAL);
    m_LBOX_problems = new wxListBox(left, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr,
                                    wxLB_SINGLE | wxBORDER_NONE);
    m_LBOX_problems->SetName("_LBOX_problems");
    auto* left_sizer = new wxBoxSizer(wxVERTICAL);
    left_sizer->Add(label, wxSizerFlags().Expand().Border(wxALL, 2));
    left_sizer->Add(m_LBOX_problems, wxSizerFlags(1).Expand());
    left->SetSizer(left_sizer);

    auto* right = new wxPanel(m_splitter);
    m_NB_soap_editors = new cProgressNoteInputNotebook(right);
    m_NB_soap_editors->SetName("_NB_soap_editors");
    auto button = [&](wxButton*& member, const char* name, const std::string& text, const std::string& tip) {
        member = new wxButton(right, wxID_ANY, to_wx(text));
        member->SetName(name);
        member->SetToolTip(to_wx(tip));
    };
    button(m_BTN_new, "_BTN_new", tr("&New"),
           tr("Add editor for a new unassociated progress note.\n\nThere is a configuration option whether or not "
              "to\nallow several new unassociated progress notes at once."));
    button(m_BTN_clear, "_BTN_clear", tr("&Clear"), tr("Clear this progress note editor."));
    button(m_BTN_save, "_BTN_save", tr("&Save"), tr("Save progress note into medical record and close this editor."));
    button(m_BTN_discard, "_BTN_discard", tr("&Discard"),
           tr("Discard progress note and close this editor. You will loose any data already typed into this editor !"));
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    for (wxButton* b : {m_BTN_new, m_BTN_clear, m_BTN_save, m_BTN_discard})
        buttons->Add(b, wxSizerFlags(1).Border(wxALL, 2));
    auto* right_sizer = new wxBoxSizer(wxVERTICAL);
    right_sizer->Add(m_NB_soap_editors, wxSizerFlags(1).Expand());
    right_sizer->Add(buttons, wxSizerFlags().Expand());
    right->SetSizer(right_sizer);

    m_splitter->SplitVertically(left, right);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_splitter, wxSizerFlags(1).Expand());
    SetSizer(sizer);

    m_BTN_new->Bind(wxEVT_BUTTON, &cNotebookedProgressNoteInputPanel::on_new, this);
    m_BTN_clear->Bind(wxEVT_BUTTON, &cNotebookedProgressNoteInputPanel::on_clear, this);
    m_BTN_save->Bind(wxEVT_BUTTON, &cNotebookedProgressNoteInputPanel::on_save, this);
    m_BTN_discard->Bind(wxEVT_BUTTON, &cNotebookedProgressNoteInputPanel::on_discard, this);
    m_LBOX_problems->Bind(wxEVT_LISTBOX_DCLICK, &cNotebookedProgressNoteInputPanel::on_problem_activated, this);

    // Hidden pages skip the events below, which saves needless work. A panel whose parent is not a
    // book counts as shown.
    auto is_current_page = [this] {
        auto* book = dynamic_cast<wxBookCtrlBase*>(GetParent());
        return book == nullptr || book->GetCurrentPage() == this;
    };
    qzWindowEvents::subscribe<qzDispatcher::cPatientSelected>(
        *this, [this, is_current_page](const qzDispatcher::cPatientSelected&) {
            if (is_current_page()) reset_ui_content();
        });
    qzWindowEvents::subscribe<qzDispatcher::cRowsChanged>(
        *this, [this, is_current_page](const qzDispatcher::cRowsChanged& e) {
            // Changed episodes or issues only renew the problem list; the editors and their
            // unsaved text are left alone.
            if (e.of({"clin.episode", "clin.health_issue"}) && is_current_page()) repopulate_ui();
        });
}

void cNotebookedProgressNoteInputPanel::reset_ui_content()
{
    // Cancelled first, so a list still being read for the previous patient cannot arrive after the
    // reset and fill the box again.
    m_load.cancel();
    m_rows.clear();
    m_LBOX_problems->Clear();
    m_NB_soap_editors->remove_all_editors();
    m_NB_soap_editors->add_editor();
}

// Reads the problems on a worker and replaces the list when they arrive. If reading fails, the old
// list stays and the error is only logged.
void cNotebookedProgressNoteInputPanel::repopulate_ui()
{
    const auto& patient = qzPerson::qzCurrentPatient().patient();
    if (!patient) {
        m_load.cancel();
        m_rows.clear();
        m_LBOX_problems->Clear();
        return;
    }
    m_load.submit([pk = patient->ID()] { return read_problem_entries(pk); },
                  [this](std::vector<cProblemEntry> entries) {
                      m_LBOX_problems->Clear();
                      // m_rows and the list box are filled in step: the entry at position n of the
                      // box is m_rows[n], which on_problem_activated() relies on.
                      m_rows.clear();
                      for (auto& e : entries) {
                          m_LBOX_problems->Append(to_wx(e.label));
                          m_rows.push_back(std::move(e.problem));
                      }
                      // Each fresh list puts the divider back to the middle, even if the user had
                      // moved it.
                      m_splitter->SetSashPosition(m_splitter->GetSize().x / 2);
                  },
                  [](std::exception_ptr e) { _log.error("cannot read the problem list: {}", error_text(e)); });
}

void cNotebookedProgressNoteInputPanel::lock_buttons(bool locked)
{
    for (wxButton* b : {m_BTN_new, m_BTN_clear, m_BTN_save, m_BTN_discard}) b->Enable(!locked);
}

namespace {

// Whether a new problem may be edited in several editors at once: always
// for a patient without episodes, else as the workplace's setting says.
bool allows_same_new_problem(std::int64_t patient, const std::string& workplace)
{
    // Reads from the database, so on_new() calls it on a worker. Without episodes the setting is
    // not looked at.
    if (qzEMRStructItems::get_episodes_of_patient(patient).empty()) return true;
    auto v = qzCfg::cCfgSQL().get2("tarvospace.soap_editor.allow_same_episode_multiple_times", workplace, "user",
                                   {.default_value = qzValue::cValue(false)});
    // A setting that cannot be read counts as no, the same as its default.
    return v && qzCfg::is_true(*v);
}

}  // namespace

// Whether another blank editor may be opened needs a database read, so the editor appears only
// when the worker has answered. The buttons are disabled until then.
void cNotebookedProgressNoteInputPanel::on_new(wxCommandEvent&)
{
    const auto& patient = qzPerson::qzCurrentPatient().patient();
    if (!patient) {
        // Without a patient there is nothing to look up, and a blank editor already open is
        // selected again.
        m_NB_soap_editors->add_editor(std::nullopt, false);
        return;
    }
    if (m_new_editor.pending()) return;
    lock_buttons(true);
    m_new_editor.submit(
        [pk = patient->ID(), workplace = qzSurgery::qzCurrentPractice().active_workplace()] {
            return allows_same_new_problem(pk, workplace);
        },
        [this](bool allow_same) {
            lock_buttons(false);
            m_NB_soap_editors->add_editor(std::nullopt, allow_same);
        },
        [this](std::exception_ptr e) {
            // A failed lookup still gives the user an editor, under the stricter rule of one
            // unassociated note at a time.
            lock_buttons(false);
            _log.error("cannot tell whether several new progress notes are allowed: {}", error_text(e));
            m_NB_soap_editors->add_editor(std::nullopt, false);
        });
}

void cNotebookedProgressNoteInputPanel::on_clear(wxCommandEvent&)
{
    // A note on its way to the database is not cleared, as its text and popup data are needed
    // again if the save fails.
    if (auto* e = m_NB_soap_editors->current_editor(); e != nullptr && !e->saving()) e->Clear();
}

void cNotebookedProgressNoteInputPanel::on_save(wxCommandEvent&)
{
    auto* e = m_NB_soap_editors->current_editor();
    if (e == nullptr || e->saving()) return;
    // Has to come before save(), which may answer at once, for example for an empty editor. Locked
    // afterwards, the buttons would stay disabled.
    lock_buttons(true);
    // The editor may be destroyed while the save runs; the weak reference then turns null, where a
    // plain pointer would dangle.
    wxWeakRef<cResizingSoapPanel> editor(e);
    e->save([this, editor](bool saved, const std::string& why) {
        lock_buttons(false);
        if (!saved) {
            // The page stays open with its text, so the user can correct the problem and save
            // again.
            qzDispatcher::send_statustext(subst(tr("Problem saving progress note: %s"), {why}), true);
            return;
        }
        if (editor) {
            // The page is looked up by its window, since its number may have changed during the
            // save if other pages were closed.
            if (const int page = m_NB_soap_editors->FindPage(editor.get()); page != wxNOT_FOUND)
                m_NB_soap_editors->DeletePage(static_cast<std::size_t>(page));
        }
        // A blank editor follows each successful save, so the notebook is not left without a page.
        m_NB_soap_editors->add_editor();
    });
}

void cNotebookedProgressNoteInputPanel::on_discard(wxCommandEvent&) { m_NB_soap_editors->close_current_editor(); }

void cNotebookedProgressNoteInputPanel::on_problem_activated(wxCommandEvent& event)
{
    const int row = event.GetSelection();
    // The row is checked against m_rows before it is used as an index, which also covers a double
    // click without a selection, reported as a negative row.
    if (row < 0 || static_cast<std::size_t>(row) >= m_rows.size()) return;
    const auto& problem = m_rows[static_cast<std::size_t>(row)];
    if (!m_NB_soap_editors->add_editor(problem))
        qzGuiHelpers::qz_show_error(subst(tr("Cannot open progress note editor for\n\n[%s].\n\n"), {problem.problem()}),
                                    tr("opening progress note editor"));
}

}  // namespace qzSOAPWidgets
