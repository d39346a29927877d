// The drug catalogue: managers and editors of substances, components and
// branded drugs, the components picker and the ATC update (see
// qzMedicationWidgets.hpp).

#include "qzMedicationWidgets.hpp"

#include "qzATC.hpp"
#include "qzAuthWidgets.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzExceptionText.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzListWidgets.hpp"
#include "qzLog2.hpp"
#include "qzPersonPatient.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzTools.hpp"

#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/utils.h>

#include <map>
#include <set>

namespace qzMedicationWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using qzListWidgets::cRow;
using qzMedication::cBrandedDrug;
using qzMedication::cConsumableSubstance;
using qzMedication::cDrugComponent;
using qzValue::cValue;

// Managers can be called without a parent; their dialogs then hang on the application's top window
// instead of having none.
wxWindow* or_top(wxWindow* parent)
{
    return parent ? parent : wxTheApp->GetTopWindow();
}

using qzGuiHelpers::trimmed;

// Trims before testing, so a field holding nothing but blanks counts as missing, and what comes
// back is ready to store.
std::optional<std::string> nonblank(const wxString& text)
{
    auto t = trimmed(text);
    if (t.empty()) return std::nullopt;
    return t;
}

// "Name" with the code "X1" gives "Name [X1]"; without a code the name stands alone, with no empty
// brackets.
std::string with_code(const std::string& name, const std::optional<std::string>& code)
{
    return code ? name + " [" + *code + "]" : name;
}

// The code decides whether the cell is filled: "123" of type "T" gives "123 [T]", "123" without
// type gives "123 []", and a type without code gives an empty cell.
std::string code_cell(const std::optional<std::string>& code, const std::optional<std::string>& type)
{
    if (!code) return {};
    return *code + " [" + type.value_or("") + "]";
}

// Has the signature a task's error callback needs, so it can be handed to a submit directly.
void report(std::exception_ptr e)
{
    qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e);
}

// Runs a drug database's import on a worker (it waits for the program),
// then `then` on the GUI thread.
void import_from(cSource source, std::function<void()> then)
{
    // The patient's key is taken here, before the work goes to the worker, which reads its own
    // patient object from that key and never touches the GUI's.
    run_drug_database(
        source, qzPerson::qzCurrentPatient().pk_identity(), [](auto& s) { return s.import_drugs(); },
        [then](qzResult::cResult<qzDrugDataSources::cImported> r) {
            // An import that was carried out but refused comes back as a result with a message. An
            // exception takes the other way, to the error callback inside run_drug_database(), and
            // then neither this text nor `then` runs.
            if (!r.ok())
                qzDispatcher::send_statustext(r.message(), true);
            else
                qzDispatcher::send_statustext(
                    subst(tr("%s drugs imported."), {std::to_string(r.value().drugs.size())}));
            // Runs after a refused import as well as after a successful one, so the caller's list
            // is read again in both cases.
            then();
        });
}

// The managers' "Import" button: a drug database chosen, its drugs
// imported, then the list read again (if it is still open).
qzListWidgets::cExtraButton import_button(qzListWidgets::cGenericListSelectorDlg& dlg, const std::string& tooltip)
{
    return qzListWidgets::cExtraButton{
        .label = tr("Import"), .tooltip = tooltip, .callback = [&dlg](const qzListWidgets::cItemData*) {
            // The manager's dialog lives on its function's stack and can be closed while the drug
            // database's program is still running. The weak reference turns null then and the
            // refresh is skipped; a plain reference would dangle by the time the import answers.
            wxWeakRef<qzListWidgets::cGenericListSelectorDlg> weak(&dlg);
            get_drug_database(&dlg, [weak](cSource source) {
                import_from(source, [weak] {
                    if (weak) weak->refresh();
                });
            });
            // At this point the import has at most been started, so there is nothing new to show
            // yet. The refresh comes from the import's own end.
            return false;
        }};
}

// A manager's deletion as its delete task's job: `work` answers none when
// it deleted, else the status text that says why not.
qzListWidgets::cDeleteJob deletion(std::function<std::optional<std::string>()> work)
{
    // Turns the optional round: an empty one means deleted, a text means refused and travels to
    // the user as the answer's message. Work that throws is not caught here.
    return [work = std::move(work)] {
        if (auto refused = work()) return qzListWidgets::cDeleteAnswer{.message = std::move(*refused)};
        return qzListWidgets::cDeleteAnswer{.deleted = true};
    };
}

// An editor's store on a worker: `update` of the row it edits, or
// `make_new` without one; `answer` takes the result, an error ends the save
// unstored.
template <class Row, class Input, class Update, class MakeNew, class Answer>
void store_in_task(const qzTasks::cLifetime& life, const Row* editing, const Input& in, Update update,
                   MakeNew make_new, Answer answer, std::function<void(bool stored)> done)
{
    // The save is ended before the error is reported, so the editor waiting for `done` does not
    // depend on how long the report stays up.
    auto failed = [done](std::exception_ptr e) {
        done(false);
        report(e);
    };
    // The row is copied into the task, because `editing` points into the edit area, whose data may
    // be replaced or gone while the worker runs. The input is copied for the same reason. Both
    // tasks carry the editor's lifetime token, since `answer` holds a plain pointer to the editor.
    if (editing)
        qzTasks::submit([row = *editing, in, update] { return update(row, in); }, answer, failed,
                        {.lifetime = life.token()});
    else
        qzTasks::submit([in, make_new] { return make_new(in); }, answer, failed, {.lifetime = life.token()});
}

// An amount of 400 with the unit "mg" reads "Name 400mg"; without unit it ends after the amount.
// The picker, the editor's component field and the duplicate warning share this form, so a
// substance looks the same in each of them.
std::string substance_text(const cConsumableSubstance& s)
{
    return s.description() + " " + s.amount().text() + s.unit().value_or("");
}

}  // namespace

// ---------------------------------------------------------------------------
// substances

void manage_consumable_substances(wxWindow* parent)
{
    // Lives on the stack until ShowModal() returns, which is why the callbacks below may hold it
    // by reference. Work that can outlast the dialog must not do so.
    qzListWidgets::cGenericListSelectorDlg dlg(or_top(parent), {.caption = tr("Showing consumable substances."),
                                                                .msg = "\n" + tr("These are the consumable substances "
                                                                                 "registered with Quorel.") +
                                                                       "\n",
                                                                .single_selection = true});
    dlg.set_columns(std::vector<std::string>{tr("Substance"), tr("Amount"), tr("Unit"), tr("ATC"), "#"});
    // Rows and data are filled in the same pass, one entry each per substance, so that the item at
    // an index belongs to the row at that index. The callbacks below rely on this to get the right
    // substance.
    dlg.set_refresh_query([] {
        qzListWidgets::cListItems items;
        qzListWidgets::cItems data;
        for (auto& s : qzMedication::get_consumable_substances("description")) {
            items.rows.emplace_back(std::vector<std::string>{s.description(), s.amount().text(), s.unit().value_or(""),
                                                             s.atc_code().value_or(""), std::to_string(s.pk())});
            // Moved only after the row's texts were taken from it; the other way round the row
            // would be built from an emptied object.
            data.emplace_back(std::move(s));
        }
        items.data = std::move(data);
        return items;
    });
    dlg.set_new_callback([&dlg] { return edit_consumable_substance(&dlg, std::nullopt); });
    dlg.set_edit_callback([&dlg](const qzListWidgets::cItemData* d) {
        // Without a selected row the callback gets null, and there is nothing to edit.
        if (d == nullptr) return false;
        return edit_consumable_substance(&dlg, d->as<cConsumableSubstance>(), true);
    });
    // Works in two steps. A substance known to be in use is refused at once, without a job.
    // Otherwise the job gets just the key and the checked delete decides, whose refusal is shown
    // as its message. That second answer counts, because the row in the list may be older than the
    // database.
    dlg.set_delete_task([](const qzListWidgets::cItemData& d) -> std::optional<qzListWidgets::cDeleteJob> {
        const auto& s = d.as<cConsumableSubstance>();
        if (s.is_in_use_by_patients()) {
            qzDispatcher::send_statustext(tr("Cannot delete this substance. It is in use."), true);
            return std::nullopt;
        }
        return deletion([pk = s.pk()] {
            auto r = qzMedication::delete_substance_checked(pk);
            return r.ok() ? std::nullopt : std::optional<std::string>(r.message());
        });
    });
    dlg.set_left_extra_button(import_button(dlg, tr("Import consumable substances from a drug database.")));
    dlg.ShowModal();
}

cConsumableSubstanceEAPnl::cConsumableSubstanceEAPnl(wxWindow* parent, std::optional<cConsumableSubstance> substance)
    : wxgConsumableSubstanceEAPnl(parent)
{
    // The fields exist once the generated base class is constructed, so the edit area can be set
    // up no earlier than here.
    init_edit_area(substance);
}

// Gathers the result for each field first and marks them all afterwards, so one attempt shows
// every missing input and also clears the marks of fields put right since the last attempt.
bool cConsumableSubstanceEAPnl::_valid_for_save()
{
    std::vector<std::pair<wxWindow*, bool>> checks;
    checks.emplace_back(m_TCTRL_substance, nonblank(m_TCTRL_substance->GetValue()).has_value());
    bool amount_ok = true;
    try {
        // Called for its exception alone; the value is thrown away. input() parses the same text
        // the same way, so it must run only after this check has passed, or the exception would
        // leave start_save().
        qzMedication::amount_of(trimmed(m_TCTRL_amount->GetValue()));
    } catch (const std::invalid_argument&) {
        amount_ok = false;
    }
    checks.emplace_back(m_TCTRL_amount, amount_ok);
    checks.emplace_back(m_PRW_unit, nonblank(m_PRW_unit->GetValue()).has_value());
    wxWindow* last_bad = nullptr;
    for (auto& [field, ok] : checks) {
        // The cursor goes to the last field that failed: with both the substance and the unit
        // blank, it lands in the unit.
        display_ctrl_as_valid(field, ok);
        if (!ok) last_bad = field;
    }
    if (last_bad == nullptr) return true;
    last_bad->SetFocus();
    qzDispatcher::send_statustext(tr("Cannot save consumable substance. Missing essential input."), true);
    return false;
}

qzMedication::cSubstanceInput cConsumableSubstanceEAPnl::input() const
{
    qzMedication::cSubstanceInput in;
    in.description = trimmed(m_TCTRL_substance->GetValue());
    in.amount = qzMedication::amount_of(trimmed(m_TCTRL_amount->GetValue()));
    in.unit = m_PRW_unit->unit().value_or("");
    // The code comes from the picked entry and not from the text in the field. Without a picked
    // entry `atc` stays unset.
    if (const auto atc = m_PRW_atc->data(); !atc.is_null()) in.atc = atc.to_text();
    return in;
}

void cConsumableSubstanceEAPnl::stored(cConsumableSubstance substance)
{
    // Switching to edit mode makes the next save from the same editor an update of this row. Left
    // in new mode, a second save would try to create the substance again.
    const bool was_new = mode() != qzEditArea::eMode::edit;
    set_data(std::any(std::move(substance)));
    if (was_new) set_mode(qzEditArea::eMode::edit);
}

// Answers false when the input is invalid; nothing was started then and `done` is not called. True
// means that the store is on its way and that `done` will bring its outcome, unless the editor
// goes away first.
bool cConsumableSubstanceEAPnl::start_save(std::function<void(bool stored)> done)
{
    if (!_valid_for_save()) return false;
    // Read here on the GUI thread, since the worker must not touch the widgets. What the user
    // types after this point is not part of the store.
    const auto in = input();
    auto answer = [this, done](qzResult::cResult<cConsumableSubstance> r) {
        // A refused store leaves the fields and the mode as they are, so the user can correct the
        // input and save again.
        if (!r.ok()) {
            qzDispatcher::send_statustext(subst(tr("Cannot save consumable substance. %s"), {r.message()}), true);
            done(false);
            return;
        }
        stored(r.value());
        done(true);
    };
    // The mode chooses between update and insert, not the mere presence of data: outside edit mode
    // null is passed even if the edit area still holds a substance.
    store_in_task(
        m_lifetime, mode() == qzEditArea::eMode::edit ? data_as<cConsumableSubstance>() : nullptr, in,
        [](const cConsumableSubstance& s, const qzMedication::cSubstanceInput& in) {
            return qzMedication::store_substance_update(s, in);
        },
        [](const qzMedication::cSubstanceInput& in) { return qzMedication::store_new_substance(in); }, answer, done);
    return true;
}

// ChangeValue() sets a text without sending a text event, unlike SetValue(), so clearing the form
// does not look like typing.
bool cConsumableSubstanceEAPnl::_refresh_as_new()
{
    m_TCTRL_substance->ChangeValue(wxString());
    m_TCTRL_amount->ChangeValue(wxString());
    m_PRW_unit->SetText("");
    m_PRW_atc->SetText("");
    m_TCTRL_substance->SetFocus();
    return true;
}

bool cConsumableSubstanceEAPnl::_refresh_as_new_from_existing()
{
    // Nothing is carried over from the existing substance; the form starts blank.
    return _refresh_as_new();
}

bool cConsumableSubstanceEAPnl::_refresh_from_existing()
{
    const auto* s = data_as<cConsumableSubstance>();
    if (s == nullptr) return false;
    m_TCTRL_substance->ChangeValue(to_wx(s->description()));
    m_TCTRL_amount->ChangeValue(to_wx(s->amount().text()));
    // The code is handed over as data besides being shown as text, because input() reads the data.
    // Without it, saving an untouched substance would lose its ATC code. A missing value gives an
    // empty text with null data.
    m_PRW_unit->SetText(s->unit().value_or(""), {.data = s->unit() ? cValue(*s->unit()) : cValue()});
    m_PRW_atc->SetText(s->atc_code().value_or(""), {.data = s->atc_code() ? cValue(*s->atc_code()) : cValue()});
    m_TCTRL_substance->SetFocus();
    return true;
}

bool edit_consumable_substance(wxWindow* parent, std::optional<cConsumableSubstance> substance, bool single_entry)
{
    // Refused before the editor is created, so no window has to be cleaned up on this way out.
    if (substance && substance->is_in_use_by_patients()) {
        qzDispatcher::send_statustext(tr("Cannot edit this substance. It is in use."), true);
        return false;
    }
    // Has to be read before the move below, after which the optional no longer tells reliably
    // whether a substance was given.
    const bool is_new = !substance.has_value();
    auto* ea = new cConsumableSubstanceEAPnl(parent, std::move(substance));
    // Editing an existing substance always counts as a single entry, whatever the caller passed.
    // The parameter makes a difference for new ones only.
    qzEditAreaTasks::cTaskEditAreaDlg2 dlg(or_top(parent), ea, {.single_entry = single_entry || !is_new});
    dlg.SetTitle(to_wx(is_new ? tr("Adding new consumable substance") : tr("Editing consumable substance")));
    return dlg.ShowModal() == wxID_OK;
}

// ---------------------------------------------------------------------------
// components

namespace {

// Keeps the substance beside the component, so that the edit callback can open it without another
// read. It is empty when the component's substance was not among those read.
struct cComponentRow {
    cDrugComponent component;
    std::optional<cConsumableSubstance> substance;
};

}  // namespace

void manage_drug_components(wxWindow* parent)
{
    qzListWidgets::cGenericListSelectorDlg dlg(or_top(parent), {.caption = tr("Showing drug brand components."),
                                                                .msg = "\n" + tr("These are the components in the drug "
                                                                                 "brands known to Quorel.") +
                                                                       "\n",
                                                                .single_selection = true});
    dlg.set_columns(
        std::vector<std::string>{tr("Brand"), tr("Substance"), tr("Strength"), tr("Preparation"), tr("Code"), "#"});
    dlg.set_refresh_query([] {
        // Reads the substances once and finds them by key, instead of asking the database again
        // for each component.
        std::map<std::int64_t, cConsumableSubstance> substances;
        for (auto& s : qzMedication::get_consumable_substances()) substances.emplace(s.pk(), std::move(s));
        qzListWidgets::cListItems items;
        qzListWidgets::cItems data;
        for (auto& c : qzMedication::get_drug_components()) {
            items.rows.emplace_back(std::vector<std::string>{
                with_code(c.brand(), c.atc_brand()), with_code(c.substance(), c.atc_substance()),
                c.amount().text() + c.unit().value_or(""), c.preparation(),
                code_cell(c.external_code_brand(), c.external_code_type_brand()), std::to_string(c.pk())});
            // Copied from the map and not moved, because several components can refer to the same
            // substance and later rows still need it.
            std::optional<cConsumableSubstance> substance;
            if (auto s = substances.find(c.pk_consumable_substance()); s != substances.end()) substance = s->second;
            data.emplace_back(cComponentRow{std::move(c), std::move(substance)});
        }
        items.data = std::move(data);
        return items;
    });
    dlg.set_edit_callback([&dlg](const qzListWidgets::cItemData* d) {
        if (d == nullptr) return false;
        const auto& row = d->as<cComponentRow>();
        // A component's strength is corrected on its substance.
        if (!row.substance) return false;
        // Opens the substance editor, which itself refuses a substance that patients take. A
        // change made there applies to the substance, so it is not confined to the brand in this
        // row.
        return edit_consumable_substance(&dlg, row.substance, true);
    });
    dlg.set_delete_task([](const qzListWidgets::cItemData& d) -> std::optional<qzListWidgets::cDeleteJob> {
        const auto& c = d.as<cComponentRow>().component;
        // Quick refusal from the row as it was listed; the removal in the job can still be refused
        // after this.
        if (c.is_in_use_by_patients()) {
            qzDispatcher::send_statustext(tr("Cannot remove this component from the drug. It is in use."), true);
            return std::nullopt;
        }
        // Takes the keys and loads the drug again inside the job, so the removal works on the drug
        // as it is now and not as it was when the list was read. A drug that is gone and a refused
        // removal end in the same message.
        return deletion([brand = c.pk_brand(), pk = c.pk()] {
            auto drug = cBrandedDrug::load(brand);
            if (drug && drug->remove_component(pk)) return std::optional<std::string>();
            return std::optional<std::string>(
                tr("Cannot remove this component from the drug: it is its only one, or it is in use."));
        });
    });
    dlg.ShowModal();
}

// ---------------------------------------------------------------------------
// branded drugs

namespace {

// The list's callbacks get nothing but the row, so the vaccine flag is settled when the list is
// read and kept with the drug for the tooltip, the editing and the deletion.
struct cDrugRow {
    cBrandedDrug drug;
    bool is_vaccine = false;
};

std::string drug_tooltip(const cDrugRow& row)
{
    const auto& d = row.drug;
    std::string tip = d.brand() + " " + d.preparation() + "\n\n";
    if (row.is_vaccine) tip += tr("Vaccine") + ", ";
    tip += (d.is_in_use() ? tr("in use") : tr("not in use")) + ", ";
    if (d.is_fake_brand()) tip += tr("fake");
    // The ATC code and the external code get a line only when present, and each component gets a
    // line of its own after them.
    if (d.atc()) tip += "\n" + subst(tr("ATC: %s"), {*d.atc()});
    if (d.external_code()) tip += "\n" + d.external_code_type().value_or("") + ": " + *d.external_code();
    for (const auto& c : d.component_texts()) tip += "\n- " + c;
    return tip;
}

// `how` is the start of a sentence that the fixed last line completes, so callers must pass a text
// that reads on into "from the vaccine management section".
void refuse_vaccine(const cBrandedDrug& d, const std::string& title, const std::string& what, const std::string& how)
{
    qzGuiHelpers::qz_show_info(what + "\n\n \"" + d.brand() + "\" (" + d.preparation() + ")\n\n" + how + "\n" +
                                   tr("from the vaccine management section !"),
                               title);
}

}  // namespace

void manage_branded_drugs(wxWindow* parent, bool ignore_OK_button)
{
    qzListWidgets::cGenericListSelectorDlg dlg(
        or_top(parent), {.caption = tr("Showing branded drugs."),
                         .msg = "\n" + tr("These are the drug brands known to Quorel.") + "\n",
                         .single_selection = true});
    dlg.set_columns(
        std::vector<std::string>{tr("Name"), tr("Preparation"), tr("ATC"), tr("Components"), tr("Code"), "#"});
    dlg.set_ignore_OK_button(ignore_OK_button);
    dlg.set_refresh_query([] {
        // One read per refresh gives the keys of all vaccine brands; each drug is then looked up
        // in the set without a further query.
        std::set<std::int64_t> vaccines;
        for (const auto pk : qzMedication::vaccine_brands()) vaccines.insert(pk);
        qzListWidgets::cListItems items;
        qzListWidgets::cItems data;
        for (auto& d : qzMedication::get_branded_drugs()) {
            std::string components;
            // The separator goes before each text but the first: two components A and B give "A;
            // B", a drug without components an empty cell.
            for (const auto& c : d.component_texts()) components += (components.empty() ? "" : "; ") + c;
            items.rows.emplace_back(std::vector<std::string>{
                d.is_fake_brand() ? d.brand() + " (" + tr("fake") + ")" : d.brand(), d.preparation(),
                d.atc().value_or(""), components, code_cell(d.external_code(), d.external_code_type()),
                std::to_string(d.pk())});
            // Looked up while `d` still holds its key; the next line moves the drug into the row.
            const bool vaccine = vaccines.contains(d.pk());
            data.emplace_back(cDrugRow{std::move(d), vaccine});
        }
        items.data = std::move(data);
        return items;
    });
    dlg.set_list_tooltip_callback(
        [](const qzListWidgets::cItemData& d) { return std::optional<std::string>(drug_tooltip(d.as<cDrugRow>())); });
    dlg.set_new_callback([&dlg] { return edit_branded_drug(&dlg, std::nullopt, false); });
    dlg.set_edit_callback([&dlg](const qzListWidgets::cItemData* d) {
        if (d == nullptr) return false;
        const auto& row = d->as<cDrugRow>();
        // Vaccines are listed here but belong to another section, so they are turned away before
        // an editor is opened.
        if (row.is_vaccine) {
            refuse_vaccine(row.drug, tr("Editing medication"), tr("Cannot edit the medication"),
                           tr("because it is a vaccine. Please edit it"));
            return false;
        }
        return edit_branded_drug(&dlg, row.drug, true);
    });
    dlg.set_delete_task([](const qzListWidgets::cItemData& d) -> std::optional<qzListWidgets::cDeleteJob> {
        const auto& row = d.as<cDrugRow>();
        if (row.is_vaccine) {
            refuse_vaccine(row.drug, tr("Deleting medication"), tr("Cannot delete the medication"),
                           tr("because it is a vaccine. Please delete it"));
            return std::nullopt;
        }
        // Whether patients take the drug is not asked beforehand, unlike for substances and
        // components. The delete itself answers false, and that is what the message reports.
        return deletion([pk = row.drug.pk()] {
            if (qzMedication::delete_branded_drug(pk)) return std::optional<std::string>();
            return std::optional<std::string>(tr("Cannot delete this drug. Patients take it."));
        });
    });
    dlg.set_left_extra_button(import_button(dlg, tr("Import substances and brands from a drug database.")));
    dlg.ShowModal();
}

cBrandedDrugEAPnl::cBrandedDrugEAPnl(wxWindow* parent, std::optional<cBrandedDrug> drug) : wxgBrandedDrugEAPnl(parent)
{
    init_edit_area(drug);
}

// Fills the display only: components A and B become the lines "- A" and "- B". What gets stored
// comes from m_chosen, so a change of picks has to update both.
void cBrandedDrugEAPnl::show_components(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& l : lines) text += (text.empty() ? "" : "\n") + std::string("- ") + l;
    m_TCTRL_components->ChangeValue(to_wx(text));
}

bool cBrandedDrugEAPnl::_valid_for_save()
{
    // Repeats the check made when the editor was opened, for a drug that is already stored. A new
    // drug has no data yet and passes on to the field checks.
    if (const auto* d = data_as<cBrandedDrug>(); d && d->is_in_use()) {
        qzDispatcher::send_statustext(tr("Cannot edit drug brand. It is in use."), true);
        return false;
    }
    // Both fields are tested before either is marked, so a blank brand does not hide a blank
    // preparation.
    const bool brand_ok = nonblank(m_PRW_brand->GetValue()).has_value();
    const bool prep_ok = nonblank(m_PRW_preparation->GetValue()).has_value();
    display_ctrl_as_valid(m_PRW_brand, brand_ok);
    display_ctrl_as_valid(m_PRW_preparation, prep_ok);
    if (brand_ok && prep_ok) return true;
    qzDispatcher::send_statustext(tr("Cannot save branded drug. Invalid or missing essential input."), true);
    return false;
}

qzMedication::cDrugInput cBrandedDrugEAPnl::input() const
{
    qzMedication::cDrugInput in;
    in.brand = trimmed(m_PRW_brand->GetValue());
    const auto prep = m_PRW_preparation->data();
    // A preparation picked from the list wins by its data; one typed freely has null data and is
    // taken as written, so preparations not yet in the list can be entered.
    in.preparation = prep.is_null() ? trimmed(m_PRW_preparation->GetValue()) : std::string(qzTools::trim(prep.to_text()));
    in.is_fake = m_CHBOX_is_fake->GetValue();
    if (const auto atc = m_PRW_atc->data(); !atc.is_null()) in.atc = atc.to_text();
    // The type says something only about a code, so a type entered without a code is left out. A
    // code with a blank type is stored without type.
    if (auto code = nonblank(m_TCTRL_external_code->GetValue())) {
        in.external_code = code;
        in.external_code_type = nonblank(m_PRW_external_code_type->GetValue());
    }
    // Left unset unless the user confirmed the components picker. This keeps "components not
    // touched" apart from a list of picks.
    if (m_chosen) {
        std::vector<std::int64_t> keys;
        for (const auto& s : *m_chosen) keys.push_back(s.pk());
        in.substances = keys;
    }
    return in;
}

void cBrandedDrugEAPnl::stored(cBrandedDrug drug)
{
    const bool was_new = mode() != qzEditArea::eMode::edit;
    // The picks are part of the stored drug now. Kept here, they would be sent again with the next
    // save and would hide the drug's own components from the picker.
    m_chosen.reset();
    set_data(std::any(std::move(drug)));
    if (was_new) set_mode(qzEditArea::eMode::edit);
}

bool cBrandedDrugEAPnl::start_save(std::function<void(bool stored)> done)
{
    if (!_valid_for_save()) return false;
    const auto in = input();
    auto answer = [this, done](qzResult::cResult<cBrandedDrug> r) {
        // Fields and chosen components survive a refused store, so the user need not pick them
        // again.
        if (!r.ok()) {
            _log.error("cannot save branded drug: {}", r.message());
            qzDispatcher::send_statustext(subst(tr("Cannot save branded drug: %s"), {r.message()}), true);
            done(false);
            return;
        }
        qzDispatcher::send_statustext(subst(tr("Drug [%s] saved."), {r.value().brand()}));
        stored(r.value());
        done(true);
    };
    // As with substances, only edit mode hands over a row to update; in the other modes the input
    // makes a new drug.
    store_in_task(
        m_lifetime, mode() == qzEditArea::eMode::edit ? data_as<cBrandedDrug>() : nullptr, in,
        [](const cBrandedDrug& d, const qzMedication::cDrugInput& in) {
            return qzMedication::store_branded_drug_update(d, in);
        },
        [](const qzMedication::cDrugInput& in) { return qzMedication::store_new_branded_drug(in); }, answer, done);
    return true;
}

bool cBrandedDrugEAPnl::_refresh_as_new()
{
    // Drops a read for the components picker that is still pending. Its answer would otherwise
    // open the picker for the previous drug and put its components into the cleared form.
    m_components.cancel();
    m_PRW_brand->SetText("");
    m_PRW_preparation->SetText("");
    m_CHBOX_is_fake->SetValue(false);
    m_TCTRL_components->ChangeValue(wxString());
    m_PRW_atc->SetText("");
    m_TCTRL_external_code->ChangeValue(wxString());
    m_PRW_external_code_type->SetText("");
    // Without this a new drug would be saved with the substances picked for the one before it.
    m_chosen.reset();
    m_PRW_brand->SetFocus();
    return true;
}

bool cBrandedDrugEAPnl::_refresh_as_new_from_existing()
{
    // As for substances, the new drug starts from a blank form and takes nothing from the existing
    // one.
    return _refresh_as_new();
}

bool cBrandedDrugEAPnl::_refresh_from_existing()
{
    const auto* d = data_as<cBrandedDrug>();
    if (d == nullptr) return false;
    m_PRW_brand->SetText(d->brand(), {.data = cValue(d->pk())});
    // Set as text without data, so input() falls back to the field's text and returns the stored
    // preparation if the user leaves it alone.
    m_PRW_preparation->SetText(d->preparation());
    m_CHBOX_is_fake->SetValue(d->is_fake_brand());
    show_components(d->component_texts());
    m_PRW_atc->SetText(d->atc().value_or(""), {.data = d->atc() ? cValue(*d->atc()) : cValue()});
    m_TCTRL_external_code->ChangeValue(to_wx(d->external_code().value_or("")));
    m_PRW_external_code_type->SetText(d->external_code_type().value_or(""));
    // Goes with the components shown above: the field lists the stored components again, so picks
    // that were not saved must not linger behind it.
    m_chosen.reset();
    return true;
}

void cBrandedDrugEAPnl::_on_manage_components_button_pressed(wxCommandEvent&)
{
    // A copy, because the answer arrives later, when the edit area's data may have been replaced.
    std::optional<cBrandedDrug> drug;
    if (const auto* d = data_as<cBrandedDrug>()) drug = *d;
    // The picks so far: those chosen, else the drug's own components.
    std::vector<std::int64_t> have;
    // Picks not saved yet come first, so opening the picker a second time continues from them and
    // not from the stored drug. A new drug without picks starts with an empty list.
    if (m_chosen) {
        for (const auto& s : *m_chosen) have.push_back(s.pk());
    } else if (drug) {
        if (const auto keys = drug->get<"pk_substances">())
            for (const auto& v : keys->items) have.push_back(v.as_int());
    }
    // The catalogue is read on a worker; the picker opens in the answer, back on the GUI thread.
    // The drug is not changed by either step.
    m_components.submit(
        [have] {
            auto all = qzMedication::get_consumable_substances("description");
            std::vector<cConsumableSubstance> current;
            // The outer loop runs over the keys, so the picks keep their order: keys 7 and 3 give
            // substance 7, then 3, wherever they stand in the catalogue. A key that is not in the
            // catalogue is left out.
            for (auto k : have)
                for (const auto& s : all)
                    if (s.pk() == k) current.push_back(s);
            return std::make_pair(std::move(all), std::move(current));
        },
        [this, drug](std::pair<std::vector<cConsumableSubstance>, std::vector<cConsumableSubstance>> lists) {
            auto [confirmed, picks] = manage_components_of_branded_drug(this, drug, lists.first, lists.second);
            // After a refusal or a cancel the earlier picks and the text in the field stay as they
            // were.
            if (!confirmed || !picks) return;
            m_chosen = *picks;
            std::vector<std::string> lines;
            for (const auto& s : *picks) lines.push_back(substance_text(s));
            show_components(lines);
        },
        report);
}

bool edit_branded_drug(wxWindow* parent, std::optional<cBrandedDrug> branded_drug, bool single_entry)
{
    if (branded_drug && branded_drug->is_in_use()) {
        qzGuiHelpers::qz_show_info(tr("Cannot edit the branded drug product") + "\n\n \"" + branded_drug->brand() +
                                       "\" (" + branded_drug->preparation() + ")\n\n" +
                                       tr("because it is currently taken by patients."),
                                   tr("Editing drug"));
        return false;
    }
    // Read before the drug is moved into the editor, since the dialog's mode and its title both
    // depend on it.
    const bool is_new = !branded_drug.has_value();
    auto* ea = new cBrandedDrugEAPnl(parent, std::move(branded_drug));
    qzEditAreaTasks::cTaskEditAreaDlg2 dlg(or_top(parent), ea, {.single_entry = single_entry || !is_new});
    dlg.SetTitle(to_wx(is_new ? tr("Adding new drug brand") : tr("Editing drug brand")));
    return dlg.ShowModal() == wxID_OK;
}

// ---------------------------------------------------------------------------
// the components picker

std::optional<std::string> check_component_picks(const std::vector<cConsumableSubstance>& picks)
{
    // Tested first because the loop below would let an empty list pass.
    if (picks.empty()) return tr("The drug must contain at least one component.");
    // insert() reports false for a key already in the set: with the keys 4, 9, 4 the third one
    // fails and its substance is named. Keys are compared, not names, so the same name in two
    // strengths counts as two substances if they are separate catalogue rows.
    std::set<std::int64_t> seen;
    for (const auto& s : picks)
        if (!seen.insert(s.pk()).second)
            return subst(tr("The substance [%s] is picked twice: any given substance can only be included once per drug."),
                         {substance_text(s)});
    return std::nullopt;
}

std::pair<bool, std::optional<std::vector<cConsumableSubstance>>> manage_components_of_branded_drug(
    wxWindow* parent, const std::optional<cBrandedDrug>& brand, const std::vector<cConsumableSubstance>& all,
    const std::vector<cConsumableSubstance>& current)
{
    // Refused before the dialog is built; the caller gets the same answer as after a cancel, the
    // reason having been shown here.
    if (brand && brand->is_in_use()) {
        qzGuiHelpers::qz_show_info(tr("Cannot manage the components of the branded drug product") + "\n\n \"" +
                                       brand->brand() + "\" (" + brand->preparation() + ")\n\n" +
                                       tr("because it is currently taken by patients."),
                                   tr("Managing components of a drug"));
        return {false, std::nullopt};
    }
    std::string right_title = tr("Components of drug");
    std::string msg = tr("Pick the substances which are components of this drug.");
    if (brand) {
        right_title = brand->brand() + " (" + brand->preparation() + ")";
        msg = tr("Adjust the components of") + " \"" + right_title + "\"\n\n" +
              tr("The drug must contain at least one component. Any given") + "\n" +
              tr("substance can only be included once per drug.");
    }
    qzListWidgets::cItemPickerDlg dlg(parent, {.title = tr("Managing components of a drug ..."), .msg = msg});
    dlg.set_columns({tr("Substances")}, std::vector<std::string>{right_title});
    // The texts and the data handed over below are built in the order of the same list, so a line
    // the user picks leads back to the right substance. The picks further down follow the same
    // rule.
    std::vector<cRow> choices;
    for (const auto& s : all) choices.emplace_back(substance_text(s));
    dlg.set_choices(choices, qzListWidgets::as_row_data(all));
    std::vector<cRow> picks;
    for (const auto& s : current) picks.emplace_back(substance_text(s));
    dlg.set_picks(picks, qzListWidgets::as_row_data(current));
    // OK only with picks that make a drug.
    if (auto* ok = dynamic_cast<wxButton*>(wxWindow::FindWindowByName("_BTN_ok", &dlg)))
        ok->Bind(wxEVT_BUTTON, [&dlg](wxCommandEvent& event) {
            // This handler runs before the dialog's own. Returning without Skip() ends the event
            // here, so the dialog stays open with the picks intact. A missing answer from
            // get_picks() is treated as no picks and refused likewise.
            const auto chosen = dlg.get_picks<cConsumableSubstance>().value_or(std::vector<cConsumableSubstance>{});
            if (auto why = check_component_picks(chosen)) {
                qzGuiHelpers::qz_show_warning(*why, tr("Managing components of a drug"));
                return;
            }
            // Passes the click on to the dialog's normal handling, which closes it with OK.
            event.Skip();
        });
    if (dlg.ShowModal() != wxID_OK) return {false, std::nullopt};
    // Reached only with picks that passed the check above, provided the OK button was found by its
    // name.
    return {true, dlg.get_picks<cConsumableSubstance>().value_or(std::vector<cConsumableSubstance>{})};
}

// ---------------------------------------------------------------------------
// ATC

void update_atc_reference_data(wxWindow* parent)
{
    // Just the folder the file dialog starts in; the user may choose a file elsewhere.
    const wxString home = wxGetHomeDir() + "/quorel";
    wxFileDialog pick(or_top(parent), to_wx(tr("Choose an ATC import config file")), home, wxString(),
                      to_wx(tr("config files") + " (*.conf)|*.conf|" + tr("all files") + " (*)|*"),
                      wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (pick.ShowModal() != wxID_OK) return;
    const std::filesystem::path file(from_wx(pick.GetPath()));
    // Obtained here on the GUI thread, before the worker starts. Without a connection the import
    // is given up before anything is announced.
    auto conn = qzAuthWidgets::get_dbowner_connection({.procedure = tr("importing ATC reference data")});
    if (!conn) return;
    qzDispatcher::send_statustext(tr("Importing ATC reference data ..."));
    // The busy cursor lasts as long as the object does. Both callbacks share it, and the worker's
    // function does not, so it ends when the callbacks are dropped, after success as well as after
    // an error.
    auto busy = std::make_shared<wxBusyCursor>();
    // Submitted without a lifetime token, so the import is not tied to the window it was started
    // from. It therefore holds the path and the connection by value and uses nothing of `parent`.
    qzTasks::submit([file, conn] { return qzATC::atc_import(file, conn); },
                    [busy](bool) { qzDispatcher::send_statustext(tr("Successfully imported ATC reference data.")); },
                    [busy](std::exception_ptr e) {
                        // The details go to the log, while the user gets a short status text.
                        _log.error("ATC import failed: {}", qzExceptionText::error_text(e));
                        qzDispatcher::send_statustext(tr("Importing ATC reference data failed."), true);
                    });
}

}  // namespace qzMedicationWidgets
