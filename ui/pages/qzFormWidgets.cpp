/*
 * Lets the user choose, edit, delete and print form templates: dialogs run on the GUI thread,
 * while stores, exports, print runs and office calls go to tasks. The editor panel packs its
 * fields into a job, which its dialog runs on a database owner connection. Printing starts in
 * print_doc_from_template, which puts the chosen template, the caller's options and a placeholder
 * handler into one shared cPrintRun and branches on the engine code. Both branches lock the
 * current patient before submitting, and cPrintRun::finish gives that lock back unless the
 * document receiver has taken it over.
 */
#include "qzFormWidgets.hpp"

#include "qzAuthWidgets.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzDocumentWidgetsScan.hpp"
#include "qzDocuments.hpp"
#include "qzExitSaves.hpp"
#include "qzFormsLetters.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzListWidgets.hpp"
#include "qzLog2.hpp"
#include "qzMacroPlaceholders.hpp"
#include "qzOOoBridge.hpp"
#include "qzPersonPatient.hpp"
#include "qzPrinting.hpp"
#include "qzTools.hpp"

#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/settings.h>
#include <wx/utils.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace qzFormWidgets {

namespace {

namespace fs = std::filesystem;
using qzForms::cFormTemplate;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using qzValue::cValue;

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::trimmed;

// Where the template file dialogs open: HOME=/home/a gives /home/a/quorel, and without a usable
// HOME it is the quorel folder under the system's temporary directory. The folder is named here,
// not created.
fs::path start_dir()
{
    const char* h = std::getenv("HOME");
    // An empty HOME counts as unset, because an empty path joined with the folder name would be
    // relative to the working directory.
    return (h && *h ? fs::path(h) : fs::temp_directory_path()) / "quorel";
}

// The engines' labels in the editor's choice, in the order of the codes.
std::vector<std::string> engine_choice_labels()
{
    // engine_code and refresh use the position in this choice directly as an index into
    // form_engine_abbrevs. A label moved, added or dropped here without the same change there
    // would pair a label with another engine's code.
    return {tr("OpenOffice"), tr("LaTeX"), tr("Image editor"), tr("Gnuplot")};
}

// One answerer for the whole process, held in a function-local static. It starts empty, and
// choose_template_file takes empty to mean that the file dialog is shown.
cTemplateFileAnswerer& file_answerer()
{
    static cTemplateFileAnswerer a;
    return a;
}

// Asks for a path to open or to save to; nullopt means the user cancelled. With an answerer set no
// window opens, so parent and engine go unused and the answerer's result is returned as it is,
// without the dialog's overwrite and must-exist checks.
std::optional<fs::path> choose_template_file(wxWindow* parent, bool for_saving, const std::string& engine)
{
    if (file_answerer()) return file_answerer()(for_saving);
    const long style = for_saving ? wxFD_SAVE | wxFD_OVERWRITE_PROMPT : wxFD_OPEN | wxFD_FILE_MUST_EXIST;
    wxFileDialog dlg(parent,
                     to_wx(for_saving ? tr("Enter a filename to save the template in") : tr("Choose a form template file")),
                     to_wx(start_dir().string()), wxString(), to_wx(template_file_wildcard(engine)), style);
    if (dlg.ShowModal() != wxID_OK) return std::nullopt;
    return fs::path(from_wx(dlg.GetPath()));
}

}  // namespace

// ---- window-free rules ---------------------------------------------------------------

std::string template_file_wildcard(std::string_view engine)
{
    // wxFileDialog reads its wildcard as description and pattern pairs, all joined by bars. An
    // engine named LaTeX with the pattern *.tex would give "LaTeX (*.tex)|*.tex|all files
    // (*)|*|all files (Windows) (*.*)|*.*". The engine's own pair comes first because the dialog
    // preselects the first filter; an engine without a pattern leaves just the two general pairs.
    std::vector<std::string> parts;
    if (auto pattern = qzForms::form_engine_template_wildcard(engine)) {
        const std::string name = qzForms::form_engine_name(engine);
        parts.push_back(subst("%s (%s)|%s", {name, *pattern, *pattern}));
    }
    parts.push_back(subst("%s (*)|*", {tr("all files")}));
    parts.push_back(subst("%s (*.*)|*.*", {tr("all files (Windows)")}));
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "|") + p;
    return out;
}

// Name under which print_letter stores the filled letter: a.ott becomes a.odt, so the text
// document lands beside the exported template and not over it. Other extensions come back
// unchanged, and the comparison is case-sensitive, so a.OTT stays a.OTT.
fs::path letter_file_name(const fs::path& exported)
{
    if (exported.extension() != ".ott") return exported;
    return fs::path(exported).replace_extension(".odt");
}

// Replaces the process-wide answerer that choose_template_file asks before it opens a dialog; an
// empty one brings the dialog back.
void set_template_file_answerer(cTemplateFileAnswerer answerer)
{
    file_answerer() = std::move(answerer);
}

// ---- the editor ---------------------------------------------------------------------------

cFormTemplateEditAreaPnl::cFormTemplateEditAreaPnl(wxWindow* parent, wxWindowID id)
    : wxgFormTemplateEditAreaPnl(parent, id)
{
    m_PRW_name_long->set_matcher(std::make_shared<qzForms::cFormTemplateNameLong_MatchProvider>());
    m_PRW_name_short->set_matcher(std::make_shared<qzForms::cFormTemplateNameShort_MatchProvider>());
    m_PRW_template_type->set_matcher(std::make_shared<qzForms::cFormTemplateType_MatchProvider>());
    for (const auto& label : engine_choice_labels()) m_CH_engine->Append(to_wx(label));
    // Must follow the appending of the labels: with no template bound, refresh selects entry 0 of
    // the engine choice, which has to exist by then.
    refresh();
}

// Translates the selected position into the engine's code. With nothing selected wx reports -1,
// which is read as the first engine; a position beyond the code list makes at() throw.
std::string cFormTemplateEditAreaPnl::engine_code() const
{
    const int sel = m_CH_engine->GetSelection();
    const auto& codes = qzForms::form_engine_abbrevs();
    return codes.at(sel < 0 ? 0 : static_cast<std::size_t>(sel));
}

// Loads the fields from the bound template, or empties them when there is none. Passing nullopt
// does not unbind: a template bound earlier stays bound and its fields are reloaded, so a panel
// that has held a template cannot be turned back into an empty one this way.
void cFormTemplateEditAreaPnl::refresh(std::optional<cFormTemplate> form_template)
{
    if (form_template) m_template = std::move(form_template);
    // A file picked but not yet saved is forgotten on each refresh, so a later save cannot send it
    // along with another template's fields.
    m_template_file.reset();
    if (!m_template) {
        for (auto* w : {m_PRW_name_long, m_PRW_name_short, m_PRW_template_type}) {
            w->SetText({}, {.suppress_smarts = true});
            // The key goes together with the text, since save_work stores the template type by its
            // key and not by what the field shows.
            w->set_data({});
        }
        m_PRW_instance_type->SetText({}, {.suppress_smarts = true});
        m_PRW_instance_type->set_data({});
        m_TCTRL_external_version->ChangeValue(wxString());
        m_TCTRL_filename->ChangeValue(wxString());
        m_CH_engine->SetSelection(0);
        m_CHBOX_active->SetValue(true);
        m_TCTRL_date_modified->ChangeValue(wxString());
        m_TCTRL_modified_by->ChangeValue(wxString());
        m_BTN_load->Enable();
        // There is nothing to export until a template is bound; _on_export_button_pressed tests
        // for the same condition.
        m_BTN_export->Disable();
    } else {
        const cFormTemplate& t = *m_template;
        m_PRW_name_long->SetText(t.name_long(), {.suppress_smarts = true});
        m_PRW_name_short->SetText(t.name_short(), {.suppress_smarts = true});
        m_TCTRL_external_version->ChangeValue(to_wx(t.external_version()));
        // The key is set along with the text. Without it valid_for_save would refuse an unchanged
        // template, because it wants both a text and a key for the type.
        m_PRW_template_type->SetText(t.l10n_template_type(), {.data = cValue(t.pk_template_type())});
        // Prefers the translated instance type, then the raw one, then an empty text, which
        // valid_for_save marks as a fault.
        m_PRW_instance_type->SetText(t.l10n_instance_type().value_or(t.instance_type().value_or("")),
                                     {.suppress_smarts = true});
        m_TCTRL_filename->ChangeValue(to_wx(t.filename().value_or("")));
        m_TCTRL_filename->Enable();
        const auto& codes = qzForms::form_engine_abbrevs();
        // The reverse of engine_code: the third code in the list selects entry 2. A code that is
        // not in the list selects entry 0.
        auto at = std::find(codes.begin(), codes.end(), t.engine());
        m_CH_engine->SetSelection(at == codes.end() ? 0 : static_cast<int>(at - codes.begin()));
        m_CHBOX_active->SetValue(t.in_use());
        m_TCTRL_date_modified->ChangeValue(to_wx(qzDateTime::pydt_strftime(t.last_modified(), {.format = "%x"})));
        m_TCTRL_modified_by->ChangeValue(to_wx(t.modified_by()));
        // Once a template has instances its file can no longer be replaced from here, while its
        // names, version and types can still be edited.
        m_BTN_load->Enable(!t.has_instances());
        m_BTN_export->Enable();
    }
    m_PRW_name_long->SetFocus();
}

// Checks each field even after one has failed, so the user sees all the faults marked at once.
// Blanks alone count as empty. Fields that pass get the normal window colour back, which clears
// the marks of an earlier attempt.
bool cFormTemplateEditAreaPnl::valid_for_save()
{
    bool ok = true;
    const wxColour good = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW);
    auto mark = [&](wxWindow* w, bool valid) {
        w->SetBackgroundColour(valid ? good : wxColour(to_wx(qzPhraseWheel::color_prw_invalid)));
        w->Refresh();
        // Once false, ok stays false, whatever the later fields report.
        ok = ok && valid;
    };
    mark(m_PRW_name_long, !trimmed(m_PRW_name_long->GetValue()).empty());
    mark(m_PRW_name_short, !trimmed(m_PRW_name_short->GetValue()).empty());
    mark(m_TCTRL_external_version, !trimmed(m_TCTRL_external_version->GetValue()).empty());
    // A type is one of the list: its key is what is stored.
    mark(m_PRW_template_type,
         !trimmed(m_PRW_template_type->GetValue()).empty() && !m_PRW_template_type->data().is_null());
    mark(m_PRW_instance_type, !trimmed(m_PRW_instance_type->GetValue()).empty());
    // A new template needs a file to store, whereas a bound one may be saved with none chosen.
    // There is no field to colour for this, hence the status text.
    if (!m_template && !m_template_file) {
        qzDispatcher::send_statustext(tr("You must select a template file before saving."), true);
        ok = false;
    }
    return ok;
}

// Checks the form and reads the widgets now, on the GUI thread, and returns a job that owns copies
// of the values. The job can therefore run on a worker without touching a window. With nullopt the
// faults are already shown and the caller has nothing to report.
std::optional<std::function<cFormTemplate(const qzPG2::cConnectionPtr&)>> cFormTemplateEditAreaPnl::save_work()
{
    if (!valid_for_save()) return std::nullopt;
    // This is the name recorded with the template, not the place to read from: the full path of a
    // newly chosen file travels separately as data_file. An emptied name is passed on as no name
    // at all.
    const std::string filename = from_wx(m_TCTRL_filename->GetValue());
    qzForms::cFormTemplateInput in{.existing = m_template,
                                   .template_type = m_PRW_template_type->data().as_int(),
                                   .name_short = trimmed(m_PRW_name_short->GetValue()),
                                   .name_long = trimmed(m_PRW_name_long->GetValue()),
                                   .external_version = from_wx(m_TCTRL_external_version->GetValue()),
                                   .instance_type = trimmed(m_PRW_instance_type->GetValue()),
                                   .filename = filename.empty() ? std::nullopt : std::optional<std::string>(filename),
                                   .engine = engine_code(),
                                   .in_use = m_CHBOX_active->GetValue(),
                                   .data_file = m_template_file};
    return [in = std::move(in)](const qzPG2::cConnectionPtr& conn) { return qzForms::store_form_template(conn, in); };
}

// Remembers the path and shows its last part as the name, so /tmp/x/letter.ott appears as
// letter.ott. The file is not read here; its path goes into the next save_work. Cancelling keeps
// an earlier choice.
void cFormTemplateEditAreaPnl::_on_load_button_pressed(wxCommandEvent&)
{
    auto chosen = choose_template_file(this, false, engine_code());
    if (!chosen) return;
    m_template_file = *chosen;
    m_TCTRL_filename->ChangeValue(to_wx(chosen->filename().string()));
}

// Writes the template as it was last bound, so edits in the fields that have not been saved are
// not part of the export.
void cFormTemplateEditAreaPnl::_on_export_button_pressed(wxCommandEvent&)
{
    if (!m_template) return;
    auto chosen = choose_template_file(this, true, engine_code());
    if (!chosen) return;
    // The job and its answer hold copies of the template and the path and do not refer to the
    // panel, so a refresh in the meantime cannot change what is written or reported.
    m_export.submit(
        [t = *m_template, file = *chosen]() mutable { t.export_to_file(file); },
        [file = *chosen] {
            qzDispatcher::send_statustext(subst(tr("Exported the form template to [%s]."), {file.string()}));
        },
        [](std::exception_ptr e) {
            _log.error("cannot export the template: {}", qzLog2::describe_exception(e));
            qzDispatcher::send_statustext(tr("Cannot export the form template."), true);
        });
}

cFormTemplateEditAreaDlg::cFormTemplateEditAreaDlg(wxWindow* parent, wxWindowID id,
                                                   std::optional<cFormTemplate> form_template)
    : wxgFormTemplateEditAreaDlg(parent, id)
{
    // With nullopt the panel stays as its constructor left it, empty and ready for a new template.
    m_PNL_edit_area->refresh(std::move(form_template));
}

// The fields are checked before the owner connection is requested, so a faulty form does not cost
// the user that step. Both early returns come before the buttons are disabled and leave the dialog
// usable.
void cFormTemplateEditAreaDlg::_on_save_button_pressed(wxCommandEvent&)
{
    auto work = m_PNL_edit_area->save_work();
    if (!work) return;
    auto conn = qzAuthWidgets::get_dbowner_connection({.procedure = tr("Storing a form template")});
    if (!conn) return;
    // Save and Cancel stay disabled until the store has answered, which keeps a second store from
    // starting and the dialog from being cancelled under the callbacks that use it.
    m_BTN_save->Disable();
    m_BTN_cancel->Disable();
    m_store.submit([work = std::move(*work), conn] { return work(conn); },
                   [this](cFormTemplate stored) {
                       // The panel is bound to the stored row before the dialog closes, so it no
                       // longer holds the state from before the save.
                       m_PNL_edit_area->refresh(std::move(stored));
                       qzGuiHelpers::end_dialog(this, wxID_OK);
                   },
                   [this](std::exception_ptr e) {
                       // After a failure the dialog stays open with the fields as entered, and the
                       // user can try again or cancel.
                       m_BTN_save->Enable();
                       m_BTN_cancel->Enable();
                       _log.error("cannot store the form template: {}", qzLog2::describe_exception(e));
                       qzGuiHelpers::qz_show_error(
                           subst(tr("Cannot store the form template:\n\n%s"), {qzLog2::describe_exception(e)}),
                           tr("edit form template details"));
                   });
}

// ---- the list ------------------------------------------------------------------------------

std::optional<cFormTemplate> manage_form_templates(wxWindow* parent, const cManageTemplatesOptions& options)
{
    if (parent == nullptr) parent = wxTheApp->GetTopWindow();
    qzListWidgets::cGenericListSelectorDlg dlg(parent, {.caption = tr("Select letter or form template."),
                                                        .single_selection = true});
    dlg.set_columns(std::vector<std::string>{tr("Template"), tr("Version"), tr("Type")});
    // The options are captured by value, so each refresh of the list applies the filters the
    // caller gave.
    dlg.set_refresh_query([options] {
        qzListWidgets::cListItems items;
        qzListWidgets::cItems data;
        for (auto& t : qzForms::get_form_templates({.active_only = options.active_only,
                                                    .template_types = options.template_types,
                                                    .excluded_types = options.excluded_types})) {
            std::string engine;
            // form_engine_name throws for a code it does not know. Such a template is listed with
            // its raw code, so that one odd row does not cost the user the whole list.
            try {
                engine = qzForms::form_engine_name(t.engine());
            } catch (const std::out_of_range&) {
                engine = t.engine();
            }
            // The row takes its texts before the template is moved into data. Rows and data grow
            // in step, so the item at one position belongs to the row at the same position.
            items.rows.emplace_back(std::vector<std::string>{t.name_long(), t.external_version(), engine});
            data.emplace_back(std::move(t));
        }
        items.data = std::move(data);
        return items;
    });
    // Serves both new and edit: nullopt opens an empty editor. It is true just when the editor
    // ended with OK, which happens after a successful store. It refers to dlg, so it must not be
    // used once this function has returned.
    auto edit = [&dlg](std::optional<cFormTemplate> t) {
        cFormTemplateEditAreaDlg editor(&dlg, wxID_ANY, std::move(t));
        return editor.ShowModal() == wxID_OK;
    };
    dlg.set_new_callback([edit] { return edit(std::nullopt); });
    dlg.set_edit_callback([edit](const qzListWidgets::cItemData* data) {
        if (data == nullptr) return false;
        return edit(data->as<cFormTemplate>());
    });
    // Asks first and only then builds the job; nullopt means nothing is to be deleted. An
    // unanswered question counts as no. The template is copied into the job, which therefore does
    // not depend on the list's item staying in place.
    dlg.set_delete_task([](const qzListWidgets::cItemData& data) -> std::optional<qzListWidgets::cDeleteJob> {
        const auto& t = data.as<cFormTemplate>();
        auto yes = qzGuiHelpers::qz_show_question(
            subst(tr("Are you sure you want to delete\nthe following form template ?\n\n \"%s (%s)\"\n\nYou can only "
                     "delete templates which\nhave not yet been used to generate\nany forms from."),
                  {t.name_long(), t.external_version()}),
            tr("Deleting form template."));
        if (!yes.value_or(false)) return std::nullopt;
        return qzAuthWidgets::owner_delete_job(
            {.procedure = tr("Deleting a form template")}, [t](const qzPG2::cConnectionPtr& conn) {
            // Failures are turned into an answer with a message instead of leaving the job as
            // exceptions. The log and the user get the same description.
            try {
                qzForms::delete_form_template(t, conn);
            } catch (...) {
                const auto e = std::current_exception();
                _log.error("cannot delete the form template: {}", qzLog2::describe_exception(e));
                return qzListWidgets::cDeleteAnswer{
                    .message = subst(tr("Cannot delete the form template:\n\n%s"), {qzLog2::describe_exception(e)}),
                    .caption = tr("Deleting form template."),
                    .error = true};
            }
            return qzListWidgets::cDeleteAnswer{.deleted = true};
        });
    });
    if (dlg.ShowModal() != wxID_OK) return std::nullopt;
    // OK with no row selected ends like a cancel: the caller gets nullopt in both cases.
    const auto* chosen = dlg.get_selected_item_data();
    if (chosen == nullptr) return std::nullopt;
    return chosen->as<cFormTemplate>();
}

// ---- printing -------------------------------------------------------------------------------

namespace {

// A print run lives until its last step has answered.
struct cPrintRun {
    cPrintOptions options;
    cFormTemplate form_template;
    std::shared_ptr<qzMacro::qzPlaceholderHandler> handler;
    // True while this run owes the patient an unlock. It is cleared when the lock is given back or
    // when someone else takes over that duty.
    bool locked = false;

    // Last step of a run. The lock goes back before on_done is called, so the callback no longer
    // finds the run's own lock in place. The flag keeps a second call from unlocking again. True
    // means the run went through, false that it failed.
    void finish(std::optional<bool> result)
    {
        if (locked) qzPerson::qzCurrentPatient().set_locked(false);
        locked = false;
        if (options.on_done) options.on_done(result);
    }
};

// What the LaTeX and Gnuplot engines leave for the GUI thread.
struct cPrinted {
    // The worker's fixed texts "no engine", "no output" and "not printed" are compared literally
    // in the answer of print_with_engine. A new text needs its own branch there, otherwise it
    // would be treated as printed.
    std::string failure;  // empty: printed
    fs::path output;
};

void print_letter(const std::shared_ptr<cPrintRun>& run);

// Prints a form through its engine: a worker fills, edits, outputs and prints it, then the GUI
// thread reports the result. It needs an active patient, which print_doc_from_template has
// checked, because patient() is dereferenced here.
void print_with_engine(const std::shared_ptr<cPrintRun>& run)
{
    // The patient stays while the form is made: its copy is filed for him.
    qzPerson::qzCurrentPatient().set_locked(true);
    run->locked = true;
    // Read on the GUI thread and handed over as a plain number, as is the episode's key, so the
    // worker does not have to ask for the current patient.
    const std::int64_t encounter = qzPerson::qzCurrentPatient().patient()->get_emr()->active_encounter().pk();
    auto busy = std::make_shared<wxBusyCursor>();
    qzTasks::submit(
        [t = run->form_template, handler = run->handler, jobtype = run->options.jobtype,
         episode = run->options.episode ? std::optional<std::int64_t>(run->options.episode->pk()) : std::nullopt,
         encounter]() mutable {
            const std::string title_no_engine = "no engine";
            // Tested before instantiate, so that a missing engine gets its own message instead of
            // the general one for exceptions.
            if (!qzForms::has_engine(t.engine())) return cPrinted{.failure = title_no_engine, .output = {}};
            auto engine = t.instantiate();
            engine->substitute_placeholders(*handler);
            // An edit that did not take place is no reason to stop: the output is then generated
            // from the form as the placeholders filled it.
            if (!engine->edit()) _log.warning("the filled form was not edited");
            auto output = engine->generate_output();
            if (!output) return cPrinted{.failure = "no output", .output = {}};
            if (!qzPrinting::print_file_by_shellscript(*output, jobtype))
                return cPrinted{.failure = "not printed", .output = *output};
            // The note goes with its episode or not at all; the patient's
            // "administration" episode is taken as it is (never closed by a print).
            const std::string note =
                subst(tr("%s printed from template [%s - %s]"), {jobtype, t.name_long(), t.external_version()});
            // Reached only after the print script has reported success, so a failed print leaves
            // no note in the record.
            qzForms::record_printed_form({.text = note, .episode = episode, .encounter = encounter});
            return cPrinted{.failure = {}, .output = *output};
        },
        [run, busy](cPrinted printed) mutable {
            busy.reset();
            const std::string title = tr("Printing document");
            if (printed.failure == "no engine") {
                qzGuiHelpers::qz_show_error(tr("Error creating printable document.\n\nThere is no engine for this type "
                                               "of template."),
                                            title);
                return run->finish(false);
            }
            if (printed.failure == "no output") {
                qzGuiHelpers::qz_show_error(tr("Error creating printable document."), title);
                return run->finish(false);
            }
            if (printed.failure == "not printed") {
                qzGuiHelpers::qz_show_error(subst(tr("Error printing document (%s)."), {run->options.jobtype}), title);
                return run->finish(false);
            }
            if (run->options.keep_a_copy) {
                // The receiver files it and gives the patient lock back.
                qzDocumentWidgets::install_import_receiver();
                // Cleared before finish runs: unlock_patient below passes the duty to the
                // receiver, and finish would otherwise release the lock as well, perhaps while the
                // copy is still being filed.
                run->locked = false;
                qzDispatcher::send(qzDispatcher::cImportDocumentFromFile{
                    .filename = printed.output.string(),
                    .document_type = run->form_template.instance_type().value_or(""),
                    .unlock_patient = true});
            }
            run->finish(true);
        },
        [run, busy](std::exception_ptr e) mutable {
            busy.reset();
            _log.error("cannot print from template: {}", qzLog2::describe_exception(e));
            qzGuiHelpers::qz_show_error(subst(tr("Error creating printable document.\n\n%s"), {qzLog2::describe_exception(e)}),
                                        tr("Printing document"));
            run->finish(false);
        });
}

// What the worker leaves for the GUI thread of a letter it prepared.
struct cPreparedLetter {
    enum class eOutcome { ready, not_exported, no_bridge, not_opened };
    eOutcome outcome = eOutcome::ready;
    // Filled for not_exported and no_bridge. It goes to the log, while the user sees a fixed text
    // for each outcome.
    std::string message;
    std::optional<qzForms::cOOoLetter> letter;  // ready: loaded, filled and stored, not attached
};

// Letters still open when the program ends are stored as they are (with
// what the user wrote so far) and filed under the patient's "Documents"
// episode on a worker, a save the exit waits for; then they close and the
// offices the program started end.
void file_open_letters_and_end_offices()
{
    auto letters = qzForms::open_letters();
    // Holds its own copies of the letters, because it may run long after this function has
    // returned. The letters are closed first and the offices ended afterwards.
    auto close_and_end = [letters]() mutable {
        for (auto& letter : letters) letter.close_in_ooo();
        qzForms::end_started_offices();
    };
    std::vector<qzDocuments::cNewDocument> documents;
    for (auto letter : letters) {
        // Each letter is handled by itself: one that cannot be saved, has no stored file or has no
        // active patient is logged and left out, and the others are still filed.
        try {
            letter.save_in_ooo();
            const auto file = letter.stored_file();
            qzPerson::qzCurrentPatient patient;
            if (!file || !patient.connected()) throw std::runtime_error("no stored file or no active patient");
            documents.push_back(
                qzDocuments::cNewDocument{.type = letter.instance_type(),
                                          .encounter = patient.patient()->get_emr()->active_encounter().pk(),
                                          .episode = tr("Documents"),
                                          .new_episode_open = false,
                                          .files = {*file}});
        } catch (const std::exception& e) {
            _log.error("cannot file the open letter from <{}> as the program ends: {}",
                       letter.template_file().string(), e.what());
        }
    }
    // With nothing to file there is no save for the exit to wait for, so the letters close at
    // once.
    if (documents.empty()) {
        close_and_end();
        return;
    }
    // Begun before the task is submitted, so there is no gap in which the exit could find nothing
    // to wait for.
    auto job = qzExitSaves::begin(tr("Letter writer: letters still open"));
    qzTasks::submit(
        [documents] {
            // Collects failures instead of stopping at the first. If one of three letters fails,
            // the other two are filed and the list holds a single entry of the form "file:
            // reason".
            std::vector<std::string> failed;
            for (const auto& document : documents) {
                const std::string file = document.files.front().string();
                try {
                    qzDocuments::create_document(document);
                    _log.info("the open letter <{}> is filed as the program ends", file);
                } catch (const std::exception& e) {
                    _log.error("cannot file the open letter <{}> as the program ends: {}", file, e.what());
                    failed.push_back(file + ": " + e.what());
                }
            }
            return failed;
        },
        [job, close_and_end](std::vector<std::string> failed) mutable {
            // The office documents close only after the worker is done with the stored files,
            // whether or not the filing worked.
            close_and_end();
            if (failed.empty()) return job.stored();
            std::string why;
            // One line for each failed letter. The save as a whole counts as failed even if other
            // letters were filed.
            for (const auto& f : failed) why += (why.empty() ? "" : "\n") + f;
            job.failed(why);
        },
        [job, close_and_end](std::exception_ptr e) mutable {
            close_and_end();
            job.failed(qzLog2::describe_exception(e));
        });
}

// print_letter calls this for each letter, but only the first call subscribes. A second
// subscription would file the same open letters twice at exit.
void end_letters_with_the_program()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Held for the whole process; at once: the exit does not wait for queued calls.
        qzDispatcher::keep_for_process(qzDispatcher::subscribe<qzDispatcher::cPreExit>(
            [](const qzDispatcher::cPreExit&) { file_open_letters_and_end_offices(); }));
    });
}

void show_cannot_connect()
{
    qzGuiHelpers::qz_show_error(
        subst(tr("Cannot connect to OpenOffice.\n\nYou may want to increase the option\n\n <%s>"), {tr("OOo startup time")}),
        tr("Letter writer"));
}

// On the GUI thread: the letter the worker prepared is attached (it takes
// the patient lock) and shown, or, where the office has no windows, handed
// in at once, since nobody could finish and close it there.
void open_prepared_letter(const std::shared_ptr<cPrintRun>& run, cPreparedLetter prepared)
{
    using eOutcome = cPreparedLetter::eOutcome;
    const std::string title = tr("Letter writer");
    // Each outcome but ready ends the run with false. Only ready leaves the switch, which is what
    // makes the dereference of prepared.letter below valid.
    switch (prepared.outcome) {
    case eOutcome::not_exported:
        _log.error("cannot export the letter template: {}", prepared.message);
        qzGuiHelpers::qz_show_error(subst(tr("Error exporting form template\n\n \"%s\" (%s)"),
                                          {run->form_template.name_long(), run->form_template.external_version()}),
                                    tr("Letter template export"));
        return run->finish(false);
    case eOutcome::no_bridge:
        _log.error("no office bridge: {}", prepared.message);
        qzGuiHelpers::qz_show_error(
            tr("Cannot connect to OpenOffice.\n\nThe UNO bridge module for OpenOffice is not installed."), title);
        return run->finish(false);
    case eOutcome::not_opened:
        show_cannot_connect();
        return run->finish(false);
    case eOutcome::ready:
        break;
    }
    auto& letter = *prepared.letter;
    // Happens while the run's own lock is still held, so the patient stays locked from the
    // preparation up to the letter's takeover.
    if (!letter.attach()) {
        show_cannot_connect();
        return run->finish(false);
    }
    if (letter.shows_window()) {
        try {
            letter.show(true);
        } catch (const qzOOoBridge::cBridgeError& e) {
            // A letter that cannot be brought to the front is still attached, so this is logged
            // and the run goes on as opened.
            _log.error("cannot show the letter: {}", e.what());
        }
        if (run->options.on_letter_opened) run->options.on_letter_opened(letter);
        // The letter holds the patient; it gives the lock back when the
        // office files or loses it.
        return run->finish(true);
    }
    _log.warning("the office shows no windows: the letter is filed unseen");
    const std::string file = letter.stored_file() ? letter.stored_file()->filename().string() : std::string();
    qzDispatcher::send_statustext(tr("The letter was filed unedited: the office has no window here."), true);
    qzGuiHelpers::qz_show_warning(
        subst(tr("The office on this computer cannot show windows, so the letter\n\n %s\n\ncannot be opened for you to "
                 "write it.\n\nIt was filled in for the patient and is now filed unedited, with the template's own "
                 "text, among the patient's documents.\n\nTo write letters, install the office with its windows "
                 "(on Debian: libreoffice-writer and libreoffice-gtk3)."),
              {file}),
        title);
    if (run->options.on_letter_opened) run->options.on_letter_opened(letter);
    // Handed in after the warning and after on_letter_opened, so the caller gets to know the
    // letter before it is filed.
    letter.hand_in();
    run->finish(true);
}

// Prepares a letter in the office on a worker and passes the result to open_prepared_letter on the
// GUI thread. The run ends once the letter is open or handed in, not when the user has finished
// writing it.
void print_letter(const std::shared_ptr<cPrintRun>& run)
{
    // The letter is filed when the office closes it: someone must listen.
    qzDocumentWidgets::install_import_receiver();
    end_letters_with_the_program();
    // The patient stays while the office starts and fills the letter for him.
    qzPerson::qzCurrentPatient().set_locked(true);
    run->locked = true;
    auto busy = std::make_shared<wxBusyCursor>();
    qzDispatcher::send_statustext(tr("Preparing the letter in the office ..."));
    // The office may have to start first: that takes seconds, up to a
    // minute on a first start, and runs on a worker like every office call
    // until the letter is ready; the lock and the listeners are taken on
    // the GUI thread (attach).
    qzTasks::submit(
        [t = run->form_template, handler = run->handler]() mutable {
            using eOutcome = cPreparedLetter::eOutcome;
            cPreparedLetter prepared;
            fs::path exported;
            try {
                // Has its own try block so that a failed export is reported as such and not as an
                // office problem. No letter exists yet, so there is nothing to close.
                exported = t.export_to_file();
            } catch (...) {
                return cPreparedLetter{.outcome = eOutcome::not_exported,
                                       .message = qzLog2::describe_exception(std::current_exception()),
                                       .letter = std::nullopt};
            }
            try {
                qzForms::cOOoLetter letter(exported, t.instance_type().value_or(""));
                if (!letter.load_in_ooo()) {
                    std::error_code ec;
                    // The exported file is of no use without an office to load it. The error_code
                    // overload keeps a failed removal from throwing and hiding the real outcome.
                    fs::remove(exported, ec);
                    return cPreparedLetter{.outcome = eOutcome::not_opened, .message = {}, .letter = std::nullopt};
                }
                try {
                    // The window is hidden while the placeholders are replaced;
                    // open_prepared_letter shows it again once the letter is attached.
                    letter.show(false);
                    letter.replace_placeholders(*handler);
                    letter.save_in_ooo(letter_file_name(exported));
                } catch (...) {
                    // Closes the document before passing the error on, since a half-filled letter
                    // would otherwise stay open in the office with no run to look after it.
                    letter.close_in_ooo();
                    throw;
                }
                // Moved in only when the letter is loaded, filled and stored, which is what the
                // default outcome ready promises. Errors other than a missing bridge pass the
                // catch below and reach the task's error callback.
                prepared.letter = std::move(letter);
            } catch (const qzForms::cOOoBridgeMissingError& e) {
                return cPreparedLetter{.outcome = eOutcome::no_bridge, .message = e.what(), .letter = std::nullopt};
            }
            return prepared;
        },
        [run, busy](cPreparedLetter prepared) mutable {
            busy.reset();
            open_prepared_letter(run, std::move(prepared));
        },
        [run, busy](std::exception_ptr e) mutable {
            busy.reset();
            _log.error("cannot fill the letter: {}", qzLog2::describe_exception(e));
            qzGuiHelpers::qz_show_error(subst(tr("Error creating printable document.\n\n%s"), {qzLog2::describe_exception(e)}),
                                        tr("Letter writer"));
            run->finish(false);
        });
}

}  // namespace

// Lets the user choose an active template and starts its print run. It returns before the printing
// is done; the result comes through on_done: true when the run went through, false when it failed,
// nullopt when no template was chosen.
void print_doc_from_template(wxWindow* parent, cPrintOptions options)
{
    if (parent == nullptr) parent = wxTheApp->GetTopWindow();
    auto chosen = manage_form_templates(
        parent, {.active_only = true, .excluded_types = {"gnuplot script", "visual progress note"}});
    if (!chosen) {
        qzDispatcher::send_statustext(tr("No document template selected."));
        if (options.on_done) options.on_done(std::nullopt);
        return;
    }
    // Checked after the modal choice and directly before the run, because both branches go on to
    // lock and use the patient.
    if (!qzPerson::qzCurrentPatient().connected()) {
        qzDispatcher::send_statustext(tr("Cannot write letter. No active patient."), true);
        if (options.on_done) options.on_done(false);
        return;
    }
    // Shared, because the task callbacks still need the options, the template and the lock flag
    // after this function has returned.
    auto run = std::make_shared<cPrintRun>(cPrintRun{.options = std::move(options),
                                                     .form_template = std::move(*chosen),
                                                     .handler = std::make_shared<qzMacro::qzPlaceholderHandler>(),
                                                     .locked = false});
    // Code "O" stands for letters written in the office, which stay open for the user; the other
    // engines produce a file that is printed straight away.
    if (run->form_template.engine() == "O")
        print_letter(run);
    else
        print_with_engine(run);
}

}  // namespace qzFormWidgets
