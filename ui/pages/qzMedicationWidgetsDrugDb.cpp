// Drug-data sources and the printed medication list (see
// qzMedicationWidgets.hpp).

#include "qzMedicationWidgets.hpp"

#include "qzCfg.hpp"
#include "qzCfgWidgets.hpp"
#include "qzClinicalRecord.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzListWidgets.hpp"
#include "qzLog2.hpp"
#include "qzPersonPatient.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzSurgery.hpp"
#include "qzTools.hpp"

#include <wx/app.h>
#include <wx/weakref.h>

namespace qzMedicationWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using qzValue::cValue;

// The source and template options are read in one function and stored in another, so both sides
// take the key from here. A key spelled differently on one side would make a stored choice look
// unset, and the user would be asked again.
const char* const k_source_option = "external.drug_data.default_source";
const char* const k_freediams_option = "external.tools.freediams_cmd";
const char* const k_template_option = "form_templates.medication_list";

wxWindow* or_top(wxWindow* parent)
{
    // Covers callers without a window as well as a weak reference whose window has been destroyed;
    // in both cases the dialog is owned by the top window.
    return parent ? parent : wxTheApp->GetTopWindow();
}

void report(std::exception_ptr e)
{
    qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e);
}

std::string workplace()
{
    return qzSurgery::qzCurrentPractice().active_workplace();
}

// What the settings say about the source: its name and the program path
// the user gave (only FreeDiams has one).
struct cSourceSettings {
    // Empty when nothing, or a null value, is stored. get_drug_database() takes that as "not
    // configured yet", which is a different case from a name that matches no source.
    std::optional<std::string> name;
    std::optional<std::string> freediams_cmd;
};

// The stored source name (bias workplace) and program path, read on a
// worker, then `then`. The path names a program to run: only the user's own
// value or the site default is taken.
void read_source_settings(std::function<void(cSourceSettings)> then)
{
    // The workplace is looked up while the lambda is being built, in the calling thread, and the
    // worker gets its own copy. `then` goes on to open dialogs, so it relies on being run in the
    // GUI thread.
    qzTasks::submit(
        [wp = workplace()]() {
            cSourceSettings out;
            auto v = qzCfg::cCfgSQL().get2(k_source_option, wp, "workplace");
            if (v && !v->is_null()) out.name = v->to_text();
            const auto cmd = qzCfg::get_trusted_command(k_freediams_option, wp);
            if (cmd.refused_owner)
                _log.warning("the FreeDiams path set by [{}] for this workplace is not used", *cmd.refused_owner);
            // A path of blanks counts as no path, so tell_drug_database_not_started() then says
            // that none is configured instead of showing an empty one.
            if (cmd.command && !qzTools::is_blank(*cmd.command)) out.freediams_cmd = cmd.command;
            return out;
        },
        std::move(then), report);
}

// Needs settings.name to be set, as it is dereferenced unchecked; both callers test it first.
// Gives null when the name belongs to no known source.
cSource make_source(const cSourceSettings& settings)
{
    auto made = qzDrugDataSources::create_interface(*settings.name);
    if (!made) return nullptr;
    cSource source(std::move(made));
    // The configured path belongs to FreeDiams alone. Testing the concrete type keeps it from
    // being handed to another source, which would then be started with the wrong program.
    if (dynamic_cast<qzDrugDataSources::cFreeDiamsInterface*>(source.get()) != nullptr)
        source->custom_path_to_binary = settings.freediams_cmd;
    return source;
}

}  // namespace

cSourcePatient::cSourcePatient(qzDrugDataSources::cDrugDataSourceInterface& source,
                               std::optional<std::int64_t> pk_patient)
    : m_source(source)
{
    // The patient is attached to the source only for the lifetime of this object: loaded here,
    // released in the destructor. Without a key the source explicitly gets no patient, which also
    // clears one left from before. The source must outlive this object.
    m_source.patient = pk_patient ? qzPerson::cPatient::load_shared(*pk_patient) : nullptr;
}

cSourcePatient::~cSourcePatient() { m_source.patient.reset(); }

void report_drug_database_error(std::exception_ptr error) { report(error); }

void configure_drug_data_source(wxWindow* parent, std::function<void()> done)
{
    std::vector<qzListWidgets::cRow> choices;
    // The stored choice later goes to create_interface() as the source name, so the names offered
    // here have to be ones it recognises.
    for (const auto& i : qzDrugDataSources::drug_data_source_interfaces()) choices.emplace_back(i.display_name);
    qzCfgWidgets::configure_string_from_list_option(
        parent,
        "\n" + tr("Please select the default drug data source from the list below.") + "\n\n" +
            tr("Note that to actually use it you need to have the database installed, too."),
        k_source_option,
        {.bias = "user",
         .default_value = cValue(),
         .choices = choices,
         .columns = std::vector<std::string>{tr("Drug data source")},
         .caption = tr("Configuring default drug data source")},
        std::move(done));
}

// Runs in steps: read the settings, build the source, and if either the name is missing or
// unknown, ask the user and read once more. `use` is called at most once and only with a source
// that is not null; when the user settles on nothing it is not called at all.
void get_drug_database(wxWindow* parent, std::function<void(cSource)> use)
{
    wxWeakRef<wxWindow> owner(parent);
    // A weak reference is null both when no parent was given and when the parent has been
    // destroyed, so the difference is noted here. For example, jump_to_drug_database() passes
    // null: had_parent is false, gone() stays false and the work goes on. With a real window
    // closed in the meantime, gone() turns true and the chain stops.
    const bool had_parent = parent != nullptr;
    auto gone = [owner, had_parent] { return had_parent && !owner; };
    read_source_settings([owner, gone, use](cSourceSettings settings) {
        if (gone()) return;
        // Asks for a source and reads the setting again; none: nothing more.
        auto ask_again = [owner, gone, use](bool because_missing) {
            // because_missing separates the two reasons for asking. With no name stored the user
            // is told so now, and again if there still is none afterwards; with an unknown name
            // stored the dialog comes up without these messages.
            if (because_missing) qzDispatcher::send_statustext(tr("No default drug database configured."), true);
            // read again once the choice is stored
            configure_drug_data_source(owner, [gone, use, because_missing] {
                if (gone()) return;
                read_source_settings([gone, use, because_missing](cSourceSettings chosen) {
                    // Checked after every asynchronous step, since the window can be closed while
                    // the dialog is open or the worker is reading.
                    if (gone()) return;
                    if (!chosen.name) {
                        if (because_missing)
                            qzGuiHelpers::qz_show_error(tr("There is no default drug database configured."),
                                                        tr("Jumping to drug database"));
                        return;
                    }
                    // A second name that yields no source ends the attempt here instead of asking
                    // again, so the user cannot get caught in a loop of dialogs.
                    if (auto source = make_source(chosen)) use(source);
                });
            });
        };
        if (!settings.name) {
            ask_again(true);
            return;
        }
        auto source = make_source(settings);
        if (!source) {
            _log.error("faulty drug data source configuration: [{}] is no known source", *settings.name);
            ask_again(false);
            return;
        }
        use(source);
    });
}

void tell_drug_database_not_started(const cSource& source)
{
    std::string where;
    // The order of the tests matters: a FreeDiams source with a path passes the second test too,
    // and would be told that no path is configured. A null source is tolerated, as the cast of a
    // null pointer gives null and the last text is used.
    if (source && source->custom_path_to_binary)
        where = subst(tr("It is neither installed where Quorel looks for it nor started as configured:\n\n %s"),
                      {*source->custom_path_to_binary});
    else if (dynamic_cast<qzDrugDataSources::cFreeDiamsInterface*>(source.get()) != nullptr)
        where = tr("It is not installed where Quorel looks for it, and no path is configured for it\n"
                   "(Preferences > External tools > FreeDiams path).");
    else
        where = tr("It is not installed where Quorel looks for it.");
    qzGuiHelpers::qz_show_error(tr("The drug database program cannot be started.\n\n") + where,
                                tr("Jumping to drug database"));
}

void jump_to_drug_database()
{
    // No parent is passed, so the lookup does not depend on any window staying open. The inner
    // callback keeps its own copy of the source because the message needs its type and path after
    // the start has failed.
    get_drug_database(nullptr, [](cSource source) {
        run_drug_database(
            source, qzPerson::qzCurrentPatient().pk_identity(), [](auto& s) { return s.switch_to_frontend(false); },
            [source](bool ran) {
                if (!ran) tell_drug_database_not_started(source);
            });
    });
}

void update_substance_intake_list_from_prescription(wxWindow* parent,
                                                    const std::vector<qzMedication::cBrandedDrug>& prescribed_drugs,
                                                    std::int64_t pk_patient, std::int64_t encounter)
{
    if (prescribed_drugs.empty()) return;
    wxWeakRef<wxWindow> owner(parent);
    // The comparison with the patient's current list is done on the worker; only drugs not yet
    // listed come back. If there are none, the user is not bothered with a dialog.
    qzTasks::submit(
        [pk_patient, prescribed_drugs] { return qzMedication::prescribed_drugs_not_listed(pk_patient, prescribed_drugs); },
        [owner, encounter](std::vector<qzMedication::cBrandedDrug> fresh) {
            if (fresh.empty()) return;
            qzListWidgets::cItemPickerDlg dlg(or_top(owner), {.msg = tr("These brands have been prescribed but are not "
                                                                        "listed") +
                                                                     "\n" +
                                                                     tr("in the current medication list of this "
                                                                        "patient.") +
                                                                     "\n\n" +
                                                                     tr("Please select those you want added to the "
                                                                        "medication list.")});
            dlg.set_columns({tr("Newly prescribed drugs")}, std::vector<std::string>{tr("Add to medication list")});
            std::vector<qzListWidgets::cRow> rows;
            for (const auto& d : fresh) {
                std::string components;
                // The separator goes in front of each component but the first. Components "A 5mg"
                // and "B 10mg" become "A 5mg; B 10mg", and the row reads "Brand tablet (A 5mg; B
                // 10mg)".
                for (const auto& c : d.component_texts()) components += (components.empty() ? "" : "; ") + c;
                rows.emplace_back(d.brand() + " " + d.preparation() + " (" + components + ")");
            }
            // Rows and data are matched by position, so both must be built from `fresh` in the
            // same order. get_picks() then returns the drugs themselves, not the displayed text.
            dlg.set_choices(rows, qzListWidgets::as_row_data(fresh));
            if (dlg.ShowModal() != wxID_OK) return;
            auto picks = dlg.get_picks<qzMedication::cBrandedDrug>();
            if (!picks || picks->empty()) return;
            // The encounter is the one the caller passed in, even if another became active while
            // the dialog was open.
            qzTasks::submit([encounter, picks = *picks] { return qzMedication::add_prescribed_drugs(encounter, picks); },
                            [](qzResult::cResult<std::size_t> r) {
                                if (!r.ok()) {
                                    qzGuiHelpers::qz_show_error(r.message(), tr("Adding prescribed drugs"));
                                    return;
                                }
                                qzDispatcher::send_statustext(
                                    subst(tr("%s prescribed drugs added to the medication list."),
                                          {std::to_string(r.value())}));
                            },
                            report);
        },
        report);
}

void configure_medication_list_template(wxWindow* parent, std::function<void(std::optional<std::int64_t>)> done)
{
    wxWeakRef<wxWindow> owner(parent);
    const bool had_parent = parent != nullptr;
    // `done` is optional, and calling an empty std::function throws, hence the wrapper.
    auto finish = [done](std::optional<std::int64_t> pk) {
        if (done) done(pk);
    };
    qzTasks::submit(
        [] { return qzMedication::medication_list_templates(); },
        [owner, had_parent, finish](std::vector<qzMedication::cListTemplate> templates) {
            // Nothing is asked once the parent has been closed, and `done` is not called in that
            // case.
            if (had_parent && !owner) return;
            std::vector<qzListWidgets::cRow> rows;
            for (const auto& t : templates) rows.emplace_back(std::vector<std::string>{t.name, t.engine});
            auto picked = qzListWidgets::get_choices_from_list<qzMedication::cListTemplate>(
                {.parent = or_top(owner),
                 .msg = tr("Select the template for printing a medication list."),
                 .caption = tr("Medication list template"),
                 .choices = rows,
                 .columns = std::vector<std::string>{tr("Template"), tr("Engine")},
                 .data = templates,
                 .single_selection = true});
            // Cancelling, picking nothing and picking a template of an engine other than "L" all
            // end alike: nothing is stored and `done` gets no key.
            if (!picked || picked->empty() || picked->front().engine != "L") {
                qzDispatcher::send_statustext(tr("No medication list template configured."), true);
                finish(std::nullopt);
                return;
            }
            const auto pk = picked->front().pk;
            qzTasks::submit(
                [pk, wp = workplace()] {
                    return qzCfg::cCfgSQL().set(k_template_option, cValue(pk), {.workplace = wp});
                },
                [finish, pk](bool stored) {
                    // A failed store does not spoil the choice: the key is still passed on, so a
                    // print waiting for it can go ahead.
                    if (!stored) qzDispatcher::send_statustext(tr("Cannot store the medication list template."), true);
                    finish(pk);
                },
                report);
        },
        report);
}

void print_medication_list(wxWindow* parent, std::function<void(bool)> done)
{
    const std::string title = tr("Printing medication list");
    auto finish = [done](bool ok) {
        if (done) done(ok);
    };
    qzPerson::qzCurrentPatient current;
    if (!current.connected()) {
        qzDispatcher::send_statustext(tr("Cannot print medication list. No active patient."), true);
        finish(false);
        return;
    }
    // Patient and encounter are fixed here, before any asynchronous step. If another patient is
    // activated while the template is being looked up or chosen, the list printed is still that of
    // the patient active at the call. The connected() test above is what makes the dereference
    // valid.
    const std::int64_t pk_patient = *current.pk_identity();
    const std::int64_t encounter = current.patient()->get_emr()->active_encounter().pk();
    wxWeakRef<wxWindow> owner(parent);

    auto print_with = [title, finish, pk_patient, encounter](std::int64_t pk_template) {
        qzDispatcher::send_statustext(tr("Printing the medication list ..."));
        // The patient stays while the list is filled, printed and noted, as
        // for forms; the worker is handed the patient and reads nothing of
        // who is active.
        qzPerson::qzCurrentPatient().set_locked(true);
        // Every way out of the print task has to go through this wrapper, or the patient would
        // stay locked. Both callbacks below therefore capture it under the name `finish`, which
        // hides the plain one that does not unlock.
        auto unlocked = [finish](bool ok) {
            qzPerson::qzCurrentPatient().set_locked(false);
            finish(ok);
        };
        qzTasks::submit(
            [pk_patient, encounter, pk_template] {
                return qzMedication::print_medication_list(pk_patient, encounter, pk_template);
            },
            [title, finish = unlocked](qzResult::cResult<void> r) {
                if (!r.ok()) {
                    qzGuiHelpers::qz_show_error(r.message(), title);
                    finish(false);
                    return;
                }
                qzDispatcher::send_statustext(tr("Medication list printed."));
                finish(true);
            },
            [finish = unlocked](std::exception_ptr e) {
                // Unlocks and informs the caller first, so that neither depends on how report()
                // ends.
                finish(false);
                report(e);
            });
    };
    qzTasks::submit(
        [wp = workplace()] { return qzCfg::cCfgSQL().get2(k_template_option, wp, "user"); },
        [owner, title, finish, print_with](std::optional<cValue> stored) {
            // Nothing stored leads to the template dialog, and the key chosen there is used
            // directly without reading the option again.
            if (!stored || stored->is_null()) {
                configure_medication_list_template(owner, [title, finish, print_with](std::optional<std::int64_t> pk) {
                    if (!pk) {
                        qzGuiHelpers::qz_show_error(tr("There is no medication list template configured."), title);
                        finish(false);
                        return;
                    }
                    print_with(*pk);
                });
                return;
            }
            // The template goes by its key; anything else stored there is
            // no template this client can find.
            std::optional<std::int64_t> pk;
            try {
                // A value that does not convert leaves pk empty. The exception is swallowed so
                // that the caller still hears `false` through the branch below.
                pk = stored->as_int();
            } catch (const std::exception&) {
            }
            if (!pk) {
                qzDispatcher::send_statustext(tr("Problem loading medication list template."), true);
                finish(false);
                return;
            }
            print_with(*pk);
        },
        report);
}

}  // namespace qzMedicationWidgets
