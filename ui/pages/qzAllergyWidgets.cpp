/*
 * Lets the user document a patient's allergies in a modal dialog that holds the list of stored
 * allergies, an editor for one of them and the overall allergy state. The dialog takes the patient
 * and the encounter once, in its constructor, then loads through reload, show and show_state. The
 * button handlers copy what they need out of the widgets and pass it to store, which runs the work
 * on a task and reports back to the dialog. A pending load or a running store makes busy() true,
 * and update_buttons turns that into disabled buttons. The free functions hold the display rules,
 * so they need no window.
 */
#include "qzAllergyWidgets.hpp"

#include "qzClinicalRecord.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPersonPatient.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzTools.hpp"

#include <wx/app.h>
#include <wx/settings.h>

#include <utility>

namespace qzAllergyWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;

using qzGuiHelpers::trimmed;

// The trimmed text, none when blank.
std::optional<std::string> non_blank(const wxString& text)
{
    // A reaction or state comment of spaces only is thus passed on as none, not as an empty
    // string.
    std::string t = trimmed(text);
    if (t.empty()) return std::nullopt;
    return t;
}

// The active patient and the encounter stores are filed under.
struct cActive {
    // Both stay none without a connected patient. A key without an encounter is possible too: the
    // allergies can then be read, but nothing can be stored.
    std::optional<std::int64_t> patient{};
    std::optional<std::int64_t> encounter{};
};
cActive active_patient()
{
    qzPerson::qzCurrentPatient current;
    // Has to come before the record is asked for, because current.patient() is dereferenced below.
    if (!current.connected()) return {};
    cActive out{.patient = current.pk_identity()};
    if (auto emr = current.patient()->get_emr()) out.encounter = emr->active_encounter().pk();
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// window-free logic

std::vector<std::string> allergy_row(const qzAllergy::cAllergy& allergy)
{
    // The order has to match the four column titles set in the manager's constructor: type,
    // certainty, trigger, reaction.
    return {allergy.l10n_type(), allergy.definite() ? tr("definite") : std::string(), allergy.descriptor(),
            allergy.reaction().value_or("")};
}

// Takes the choice from the stored value first and lets the listed allergies override it
// afterwards. Stored 0 with allergies listed gives "some" with the other two choices disabled;
// stored 1 with an empty list gives "some" with only "none" disabled.
cStateView state_view(const std::optional<qzAllergy::cAllergyState>& state, bool allergies_listed)
{
    cStateView v;
    // The text tells what is stored, even where listed allergies force another choice further
    // down.
    v.state_text = state ? state->state_string() : tr("unknown allergy state");
    const auto confirmed = state ? state->last_confirmed() : std::nullopt;
    v.last_confirmed_text =
        confirmed ? qzDateTime::pydt_strftime(*confirmed, {.format = "%x %H:%M"}) : tr("<allergy state unasked>");
    const auto has = state ? state->has_allergy() : std::nullopt;
    // No value gives unknown, 0 gives none and anything else gives some. A stray 2 therefore
    // passes through "some" here and is put back to unknown by the next check.
    v.selected = !has ? eStateChoice::unknown : *has == 0 ? eStateChoice::none : eStateChoice::some;
    // An unexpected value is reported and shown as unknown instead of stopping the dialog. With
    // allergies listed, the step after this one still moves the choice to "some".
    if (has && *has != 0 && *has != 1) {
        qzDispatcher::send_statustext(subst(tr("invalid allergy state [%s]"), {std::to_string(*has)}));
        v.selected = eStateChoice::unknown;
    }
    // Comparing the optional with 1 is false when it is empty, so an unasked state with an empty
    // list leaves every choice open.
    if (has == 1 || allergies_listed) {
        v.selected = eStateChoice::some;
        v.none_enabled = false;
    }
    // Listed allergies leave only "has allergies" to confirm.
    if (allergies_listed) v.unknown_enabled = false;
    // When this stays none, show_state leaves the comment field as it is and does not empty it.
    if (state) v.comment = state->comment();
    return v;
}

// The way back from the choice to the stored value; it has to agree with the mapping in
// state_view.
std::optional<std::int64_t> has_allergy_of(eStateChoice choice)
{
    switch (choice) {
        case eStateChoice::unknown: return std::nullopt;
        case eStateChoice::none: return 0;
        case eStateChoice::some: return 1;
    }
    // The switch handles each enumerator, so only a value from outside the enumeration gets here,
    // and it counts as unknown.
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// the editor

cAllergyEditAreaPnl::cAllergyEditAreaPnl(wxWindow* parent, wxWindowID id) : wxgAllergyEditAreaPnl(parent, id)
{
    m_PRW_trigger->set_matcher(qzAllergy::trigger_match_provider());
    m_PRW_reaction->set_matcher(qzAllergy::reaction_match_provider());
    m_PRW_reaction->enable_default_spellchecker();
    // The editor looks up the active patient itself and so works without the manager, which sets
    // the patient again from its own reading.
    set_patient(qzPerson::qzCurrentPatient().pk_identity());
    refresh();
}

// Both type-ahead fields get the same "pat" context, so trigger and reaction suggestions refer to
// the same patient.
void cAllergyEditAreaPnl::set_patient(std::optional<std::int64_t> pk_patient)
{
    // A key no patient has: the own entries stay empty without a patient.
    const qzValue::cValue pk(pk_patient.value_or(-1));
    m_PRW_trigger->set_context("pat", pk);
    m_PRW_reaction->set_context("pat", pk);
}

void cAllergyEditAreaPnl::clear()
{
    // Has to come before refresh, which without an argument would show the held allergy again.
    m_held.reset();
    refresh();
}

// An argument replaces the held allergy; after that m_held alone decides between the stored values
// and the form for a new one.
void cAllergyEditAreaPnl::refresh(std::optional<qzAllergy::cAllergy> allergy)
{
    if (allergy) m_held = std::move(allergy);
    // Pink left by an earlier failed check goes first, since either branch below fills both fields
    // anew.
    mark(m_PRW_trigger, true);
    mark(m_DPRW_date_noted, true);
    if (!m_held) {
        // The current moment with an accuracy of days, so the field starts as today without a time
        // of day.
        m_DPRW_date_noted->SetData(qzDateTimeInput::fuzzy_to_value(
            qzDateTime::cFuzzyTimestamp(qzDateTime::pydt_now_here(), qzDateTime::acc_days)));
        m_PRW_trigger->SetText("");
        m_TCTRL_brand_name->ChangeValue(wxString());
        m_TCTRL_generic->ChangeValue(wxString());
        m_ChBOX_generic_specific->SetValue(false);
        m_TCTRL_atc_classes->ChangeValue(wxString());
        m_PRW_reaction->SetText("");
        m_RBTN_type_allergy->SetValue(true);
        m_ChBOX_definite->SetValue(true);
        return;
    }
    const auto& a = *m_held;
    m_DPRW_date_noted->SetData(qzDateTimeInput::fuzzy_to_value(qzDateTime::cFuzzyTimestamp(a.date(), qzDateTime::acc_days)));
    m_PRW_trigger->SetText(a.allergene());
    m_TCTRL_brand_name->ChangeValue(to_wx(a.substance().value_or("")));
    m_TCTRL_generic->ChangeValue(to_wx(a.generics().value_or("")));
    m_ChBOX_generic_specific->SetValue(a.generic_specific());
    m_TCTRL_atc_classes->ChangeValue(to_wx(a.atc_code().value_or("")));
    m_PRW_reaction->SetText(a.reaction().value_or(""));
    if (a.is_allergy())
        m_RBTN_type_allergy->SetValue(true);
    else
        m_RBTN_type_sensitivity->SetValue(true);
    m_ChBOX_definite->SetValue(a.definite());
}

void cAllergyEditAreaPnl::mark(wxWindow* field, bool valid)
{
    // A new background colour does not repaint the control by itself, hence the Refresh after it.
    field->SetBackgroundColour(valid ? wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW) : wxColour("pink"));
    field->Refresh();
}

// Checks the trigger, then the date, then whether a new allergy may be created, and stops at the
// first failure, so the user gets one message at a time. The result holds copies, so a task can
// work with it while the fields change.
std::optional<cAllergySave> cAllergyEditAreaPnl::prepare_save(bool can_create)
{
    const auto trigger = non_blank(m_PRW_trigger->GetValue());
    // Called for a good value as well, which takes the pink away once the field has been
    // corrected.
    mark(m_PRW_trigger, trigger.has_value());
    if (!trigger) {
        m_PRW_trigger->SetFocus();
        qzDispatcher::send_statustext(tr("Cannot save allergy. A trigger is needed."), true);
        return std::nullopt;
    }
    // A note without a readable date cannot be stored; today is no guess
    // to make for the user.
    std::optional<qzDateTime::cFuzzyTimestamp> noted;
    if (m_DPRW_date_noted->is_valid_timestamp()) noted = m_DPRW_date_noted->GetFuzzyTimestamp();
    mark(m_DPRW_date_noted, noted.has_value());
    if (!noted) {
        m_DPRW_date_noted->SetFocus();
        qzDispatcher::send_statustext(tr("Cannot save allergy. The date noted cannot be read."), true);
        return std::nullopt;
    }
    // A held allergy passes whatever can_create says; only a new one is refused.
    if (!m_held && !can_create) {
        qzDispatcher::send_statustext(tr("Creating new allergy not allowed."));
        return std::nullopt;
    }
    // Brand name, generics and ATC code are not part of the input: the form shows them, but edits
    // there are not passed on. The held allergy goes along so that the store knows which one to
    // change, or that it is a new one when there is none.
    return cAllergySave{.held = m_held,
                        .input = {.date = noted->get_pydt(),
                                  .trigger = *trigger,
                                  .type = m_RBTN_type_allergy->GetValue() ? "allergy" : "sensitivity",
                                  .generic_specific = m_ChBOX_generic_specific->GetValue(),
                                  .reaction = non_blank(m_PRW_reaction->GetValue()),
                                  .definite = m_ChBOX_definite->GetValue()}};
}

// ---------------------------------------------------------------------------
// the manager

cAllergyManagerDlg::cAllergyManagerDlg(wxWindow* parent, wxWindowID id) : wxgAllergyManagerDlg(parent, id)
{
    m_LCTRL_allergies->set_columns(std::vector<std::string>{tr("Type"), tr("Certainty"), tr("Trigger"), tr("Reaction")});
    const auto active = active_patient();
    // Set only here: the dialog stays with this patient and encounter for as long as it lives.
    m_pk_patient = active.patient;
    m_encounter = active.encounter;
    m_PNL_edit_area->set_patient(m_pk_patient);
    // Until the first answer arrives the state half reads as never asked, and the list stays
    // disabled.
    show_state(state_view(std::nullopt, false));
    m_LCTRL_allergies->Disable();
    reload();
}

void cAllergyManagerDlg::reload()
{
    if (!m_pk_patient) {
        update_buttons();
        return;
    }
    // The worker gets its own copy of the key and does not touch the dialog; only the two answers
    // do.
    m_load.submit([pk = *m_pk_patient] { return qzAllergy::get_allergy_overview(pk); },
                  [this](qzAllergy::cAllergyOverview overview) {
                      show(std::move(overview));
                      update_buttons();
                  },
                  [this](std::exception_ptr e) {
                      // After a failed read the list and the state stay as they were; only the
                      // buttons are brought up to date.
                      update_buttons();
                      qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e);
                  });
    // Runs after the submit, so that the pending load is seen by busy() and the buttons stay off
    // until one of the answers above calls this again.
    update_buttons();
}

// Replaces everything the dialog shows with one read: the state, the list and the editor.
void cAllergyManagerDlg::show(qzAllergy::cAllergyOverview overview)
{
    // Kept because the confirm handler hands this very state to its task later.
    m_state = std::move(overview.state);
    const bool listed = !overview.allergies.empty();
    show_state(state_view(m_state, listed));

    std::vector<qzListWidgets::cRow> rows;
    for (const auto& a : overview.allergies) rows.emplace_back(allergy_row(a));
    // Rows and data are filled from the same sequence, so an index in the list finds its allergy
    // in the data.
    m_LCTRL_allergies->set_string_items(rows);
    m_LCTRL_allergies->set_data(overview.allergies);
    m_LCTRL_allergies->Enable(listed);
    m_LCTRL_allergies->set_column_widths(std::vector<int>(4, wxLIST_AUTOSIZE_USEHEADER));
    // What the editor held came from the previous read. This also discards typed text, so reload
    // must not be called where the input has to survive.
    m_PNL_edit_area->clear();
    m_BTN_delete->Disable();
    Layout();
}

void cAllergyManagerDlg::show_state(const cStateView& view)
{
    m_TXT_current_state->SetLabel(to_wx(view.state_text));
    m_TXT_last_confirmed->SetLabel(to_wx(view.last_confirmed_text));
    select_choice(view.selected);
    m_RBTN_unknown->Enable(view.unknown_enabled);
    m_RBTN_none->Enable(view.none_enabled);
    if (view.comment) m_TCTRL_state_comment->ChangeValue(to_wx(*view.comment));
    Layout();
}

void cAllergyManagerDlg::select_choice(eStateChoice choice)
{
    switch (choice) {
        case eStateChoice::unknown: m_RBTN_unknown->SetValue(true); break;
        case eStateChoice::none: m_RBTN_none->SetValue(true); break;
        case eStateChoice::some: m_RBTN_some->SetValue(true); break;
    }
}

// Unknown is the fallback when neither of the other two buttons is set.
eStateChoice cAllergyManagerDlg::chosen() const
{
    if (m_RBTN_none->GetValue()) return eStateChoice::none;
    if (m_RBTN_some->GetValue()) return eStateChoice::some;
    return eStateChoice::unknown;
}

// Has to be called after each change of the load, of m_storing or of the selection, as nothing
// else brings the buttons in line with them.
void cAllergyManagerDlg::update_buttons()
{
    const bool idle = m_pk_patient && m_encounter && !busy();
    m_BTN_save_details->Enable(idle);
    m_BTN_confirm->Enable(idle);
    // Clearing changes nothing stored, so it needs no patient and works during a load. A running
    // store blocks it, because a failed one leaves the input in the editor for another try.
    m_BTN_clear->Enable(!m_storing);
    m_BTN_delete->Enable(idle && m_LCTRL_allergies->get_selected_item_data<qzAllergy::cAllergy>() != nullptr);
}

// A template because the results differ: saving yields an allergy, deleting nothing and confirming
// a state. The work runs on the task and must not touch widgets; done runs with the answer.
template <class Work, class Done>
void cAllergyManagerDlg::store(Work work, Done done)
{
    // Set before update_buttons, which reads it through busy().
    m_storing = true;
    update_buttons();
    qzTasks::submit(
        std::move(work),
        [this, done = std::move(done)](auto result) {
            // Reset before done is called, because done may start a reload that works out the
            // buttons again.
            m_storing = false;
            if (!result.ok()) {
                // A row changed at another workstation: the editor keeps
                // what was typed, and the list shows what is stored now.
                if (result.is_conflict())
                    qzDispatcher::send_statustext(
                        subst(tr("Not saved: the allergy data were changed at another workstation meanwhile (%s). "
                                 "Your input is kept."),
                              {result.message()}),
                        true);
                else
                    qzDispatcher::send_statustext(result.message(), true);
            }
            // Called for failures too, so each done has to check the result itself. The failure
            // has been reported by then.
            done(result);
            // Needed because done may return without a reload, which would otherwise leave the
            // buttons disabled.
            update_buttons();
        },
        [this](std::exception_ptr e) {
            // An exception skips done, so there is no reload and the editor keeps its content.
            m_storing = false;
            update_buttons();
            qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e);
        },
        {.lifetime = m_lifetime.token()});
}

void cAllergyManagerDlg::_on_list_item_selected(wxListEvent& event)
{
    // The editor gets its own copy of the allergy and does not depend on the list's data
    // afterwards.
    if (const auto* a = m_LCTRL_allergies->get_item_data<qzAllergy::cAllergy>(event.GetIndex()))
        m_PNL_edit_area->refresh(*a);
    update_buttons();
}

void cAllergyManagerDlg::_on_clear_button_pressed(wxCommandEvent&)
{
    // Delete works on the list's selection and save on the allergy the editor holds, so both have
    // to go before a new allergy can be entered.
    m_LCTRL_allergies->deselect_selected_item();
    m_PNL_edit_area->clear();
    update_buttons();
}

void cAllergyManagerDlg::_on_save_details_button_pressed(wxCommandEvent&)
{
    // The same conditions that disable the button, checked again in case the handler is reached
    // anyway.
    if (!m_encounter || busy()) return;
    auto request = m_PNL_edit_area->prepare_save(true);
    if (!request) return;
    store([encounter = *m_encounter, request = *request] {
              return qzAllergy::save_allergy(encounter, request.held, request.input);
          },
          [this](const qzResult::cResult<qzAllergy::cAllergy>& result) {
              // No reload after a failure: it would clear the editor and with it the typed input.
              if (!result.ok()) return;
              qzDispatcher::send_statustext(subst(tr("Allergy against [%s] saved."), {result.value().descriptor()}));
              reload();
          });
}

void cAllergyManagerDlg::_on_delete_button_pressed(wxCommandEvent&)
{
    const auto* selected = m_LCTRL_allergies->get_selected_item_data<qzAllergy::cAllergy>();
    if (selected == nullptr || !m_encounter || busy()) return;
    // The name and the key are copied now, since the selected pointer leads into list data that a
    // reload replaces.
    const std::string name = selected->descriptor();
    store([encounter = *m_encounter, pk = selected->pk()] {
              return qzAllergy::delete_allergy_and_confirm(encounter, pk);
          },
          [this, name](const qzResult::cResult<void>& result) {
              // The list is read again after a failure as well, because the deletion may have
              // failed over a row that has changed.
              if (result.ok()) qzDispatcher::send_statustext(subst(tr("Allergy against [%s] deleted."), {name}));
              reload();
          });
}

void cAllergyManagerDlg::_on_confirm_button_pressed(wxCommandEvent&)
{
    if (!m_encounter || busy()) return;
    const auto choice = chosen();
    const auto comment = non_blank(m_TCTRL_state_comment->GetValue());
    // State, choice and comment are copied at the click, so later changes in the dialog do not
    // alter what gets confirmed.
    store(
        [encounter = *m_encounter, state = m_state, has = has_allergy_of(choice), comment] {
            // Confirming is the user's choice: a patient without a state
            // row gets one now.
            auto current = state ? *state : qzAllergy::ensure_has_allergy_state(encounter);
            return qzAllergy::confirm_allergy_state(current, has, comment);
        },
        [this, choice](const qzResult::cResult<qzAllergy::cAllergyState>& result) {
            // A refusal of "unknown" or "none" moves the selection to "some" and returns without a
            // reload, which would set the choice from the stored state again. A refusal with
            // "some" already chosen falls through to the reload.
            if (result.ok()) {
                qzDispatcher::send_statustext(tr("Allergy state confirmed."));
            } else if (result.kind() == qzResult::eFailure::refused && choice != eStateChoice::some) {
                select_choice(eStateChoice::some);
                return;
            }
            reload();
        });
}

void cAllergyManagerDlg::_on_dismiss_button_pressed(wxCommandEvent&)
{
    // EndModal is valid only while ShowModal runs; a dialog shown without it has to be closed
    // instead.
    if (IsModal())
        EndModal(wxID_OK);
    else
        Close();
}

bool manage_allergies(wxWindow* parent, const std::string& no_patient_msg)
{
    if (!qzPerson::qzCurrentPatient().connected()) {
        qzDispatcher::send_statustext(no_patient_msg);
        return false;
    }
    // The dialog can live on the stack because ShowModal returns only after it has been dismissed.
    // The result is true whatever the user did in it.
    cAllergyManagerDlg dlg(parent ? parent : wxTheApp->GetTopWindow());
    dlg.ShowModal();
    return true;
}

}  // namespace qzAllergyWidgets
