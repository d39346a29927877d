// The substance intake editor, the deletion of an intake and the allergy
// documented from one (see qzMedicationWidgets.hpp).

#include "qzMedicationWidgets.hpp"

#include "qzAllergyWidgets.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDateTimeInterval.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPersonPatient.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzTools.hpp"

#include <wx/app.h>

#include <utility>

namespace qzMedicationWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using qzValue::cValue;

// Shown in the duration field for a long-term intake and read back by typed_duration as no
// duration, so writer and reader have to share this constant.
const char* const k_infinity = "\u221e";

using qzGuiHelpers::trimmed;

// Empty text becomes no value; other text keeps its surrounding blanks. _valid_for_save trims
// before it tests a field, so a value made of blanks counts as empty there but would come through
// here as text.
std::optional<std::string> as_typed(const wxString& text)
{
    std::string t = from_wx(text);
    if (t.empty()) return std::nullopt;
    return t;
}

std::string substance_label(const cSubstanceIntakeEntry& e)
{
    return e.substance() + " " + e.strength();
}

// Flattens an interval to one length by counting a month as 30 days: 1 month and 2 days give 32
// days. Both the planned end and the duration shown in the editor rest on this.
std::chrono::microseconds as_duration(const qzValue::cInterval& iv)
{
    using namespace std::chrono;
    return microseconds(iv.microseconds) + duration_cast<microseconds>(days(iv.days)) +
           duration_cast<microseconds>(days(30LL * iv.months));
}

// A duration as stored: whole days and what is left of the last one.
qzValue::cInterval as_interval(std::chrono::microseconds us)
{
    using namespace std::chrono;
    // The cast cuts off the part of a day: 36 hours give 1 day and 43,200,000,000 microseconds.
    // Months stay 0, because a plain length no longer tells how many there were.
    const auto d = duration_cast<days>(us);
    return qzValue::cInterval{.months = 0, .days = static_cast<int>(d.count()), .microseconds = (us - d).count()};
}

// The text of the duration field as a duration: none for blank or "∞",
// an empty optional inside for text that is no duration.
std::optional<std::optional<qzValue::cInterval>> typed_duration(const std::string& text)
{
    // The outer optional says whether the text could be read, the inner one whether there is a
    // duration. Blank text and the infinity sign are readable, so has_value() is true while the
    // value inside is empty.
    if (text.empty() || text == k_infinity) return std::optional<qzValue::cInterval>{};
    auto us = qzDateTime::str2interval(text);
    // Unreadable text leaves the outer optional empty, which is what _valid_for_save tests to
    // reject the field.
    if (!us) return std::nullopt;
    return std::optional<qzValue::cInterval>(as_interval(*us));
}

// Expects a result that is not ok. A conflict gets a text of its own because the user has to
// reopen the intake to see the other change; other failures show their message as it is.
void say_why(const qzResult::cResult<cSubstanceIntakeEntry>& result)
{
    if (result.is_conflict())
        qzDispatcher::send_statustext(
            subst(tr("Not saved: the substance intake was changed at another workstation meanwhile (%s). Your input is "
                     "kept; close the editor and open the intake again to see the change."),
                  {result.message()}),
            true);
    else
        qzDispatcher::send_statustext(result.message(), true);
}

}  // namespace

// ---------------------------------------------------------------------------
// window-free logic

std::string allergy_summary(const qzAllergy::cAllergyOverview& overview)
{
    // Without a recorded state the heading reads as unknown and never confirmed. A recorded state
    // that has no confirmation date also shows as never confirmed.
    const auto& state = overview.state;
    const auto confirmed = state ? state->last_confirmed() : std::nullopt;
    std::string out = subst(tr("%s, last confirmed %s"),
                            {state ? state->state_string() : tr("unknown allergy state"),
                             confirmed ? qzDateTime::pydt_strftime(*confirmed, {.format = "%Y %B %d"}) : tr("never")}) +
                      "\n";
    if (state && state->comment())
        out += tr("Comment (") + state->modified_by() + "): " + *state->comment() + "\n";
    out += "\n";
    for (const auto& a : overview.allergies)
        out += subst("%s (%s, %s): %s", {a.descriptor(), a.l10n_type(), a.definite() ? tr("definite") : tr("suspected"),
                                         a.reaction().value_or(tr("reaction not recorded"))}) +
               "\n";
    return out;
}

// Works out the end date for an intake discontinued as planned, or none while that end is still
// ahead. Started on 1 March for 10 days, it gives 11 March when asked on 20 March and nothing when
// asked on 5 March. Without a duration the end is now, unless the start lies in the future;
// without a start it is now as well.
std::optional<qzDateTime::cDateTime> planned_discontinuation(const std::optional<qzDateTime::cDateTime>& started,
                                                             const std::optional<qzValue::cInterval>& duration,
                                                             const qzDateTime::cDateTime& now)
{
    if (started && duration) {
        // Takes over the start's UTC offset, so the computed end is expressed in the same local
        // time as the start.
        const qzDateTime::cDateTime end{started->utc + as_duration(*duration), started->utc_offset};
        if (end > now) return std::nullopt;
        return end;
    }
    if (started && *started > now) return std::nullopt;
    return now;
}

// ---------------------------------------------------------------------------
// the edit area

cSubstanceIntakeEAPnl::cSubstanceIntakeEAPnl(wxWindow* parent, std::optional<cSubstanceIntakeEntry> substance)
    : wxgCurrentMedicationEAPnl(parent)
{
    // Patient and encounter are read once, here, and the editor keeps using them for its whole
    // life. Without a connected patient both stay empty: the allergy summary is then blank and
    // start_save refuses.
    qzPerson::qzCurrentPatient current;
    if (current.connected()) {
        m_pk_patient = current.pk_identity();
        if (auto emr = current.patient()->get_emr()) m_encounter = emr->active_encounter().pk();
    }
    // input() takes only the keys behind these two fields, never their text, so an entry has to be
    // picked from the list to count.
    m_PRW_component->selection_only = true;
    m_PRW_substance->selection_only = true;
    m_PRW_component->add_callback_on_lose_focus([this] { on_component_lost_focus(); });
    m_PRW_substance->add_callback_on_lose_focus([this] { on_substance_lost_focus(); });
    // The date can change by typing, by picking or by leaving the field, and the reason field has
    // to follow in each case.
    m_DP_discontinued->add_callback_on_modified([this] { show_discontinuation_state(); });
    m_DP_discontinued->add_callback_on_selection([this](const cValue&) { show_discontinuation_state(); });
    m_DP_discontinued->add_callback_on_lose_focus([this] { show_discontinuation_state(); });
    // Stays last: the refresh methods load the allergy summary with m_pk_patient, which must be
    // set before the fields are filled.
    init_edit_area(substance);
}

void cSubstanceIntakeEAPnl::load_allergy_summary()
{
    if (!m_pk_patient) {
        m_LBL_allergies->SetLabel(wxString());
        return;
    }
    // The loading function gets a copy of the key and does not touch the window; the label is set
    // in the second function. Layout() follows because the number of lines in the text varies with
    // the allergies.
    m_summary.submit([pk = *m_pk_patient] { return allergy_summary(qzAllergy::get_allergy_overview(pk)); },
                     [this](std::string text) {
                         m_LBL_allergies->SetLabel(to_wx(text));
                         Layout();
                     },
                     [](std::exception_ptr e) { qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e); });
}

void cSubstanceIntakeEAPnl::show_ingredients(std::int64_t pk_brand)
{
    // Shares m_details with on_component_lost_focus, as both fill the same ingredients field. A
    // brand that is not found or has no components yields empty text, which clears the field.
    m_details.submit(
        [pk_brand] {
            auto drug = qzMedication::cBrandedDrug::load(pk_brand);
            std::string text;
            if (drug && !drug->component_texts().empty()) {
                text = drug->brand();
                for (const auto& c : drug->component_texts()) text += "\n- " + c;
            }
            return text;
        },
        [this](std::string text) { m_TCTRL_brand_ingredients->ChangeValue(to_wx(text)); },
        [](std::exception_ptr e) { qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e); });
}

// Opens the reason field only while the date field holds text. For a long-term intake it leaves at
// once, since the date callbacks would otherwise reopen what set_long_term has locked.
void cSubstanceIntakeEAPnl::show_discontinuation_state()
{
    if (m_CHBOX_long_term->GetValue()) return;
    m_PRW_discontinue_reason->Enable(!trimmed(m_DP_discontinued->GetValue()).empty());
}

// Locks the fields that make no sense without a planned end. When the mark is taken off, the
// reason field opens only if a discontinuation date is present, so the date field must be filled
// before this is called.
void cSubstanceIntakeEAPnl::set_long_term(bool long_term)
{
    m_PRW_duration->Enable(!long_term);
    m_BTN_discontinued_as_planned->Enable(!long_term);
    m_PRW_discontinue_reason->Enable(!long_term && !trimmed(m_DP_discontinued->GetValue()).empty());
    if (long_term) m_PRW_discontinue_reason->Disable();
}

// Component and substance exclude each other. A picked component locks the substance side, brings
// its own preparation and shows the brand's ingredients; leaving the field without a pick undoes
// that.
void cSubstanceIntakeEAPnl::on_component_lost_focus()
{
    if (mode() == qzEditArea::eMode::edit) return;
    const cValue picked = m_PRW_component->GetData();
    if (!picked.is_null()) {
        for (wxWindow* w : std::vector<wxWindow*>{m_LBL_or, m_LBL_substance, m_LBL_preparation, m_PRW_substance,
                                                  m_PRW_preparation})
            w->Disable();
        m_PRW_substance->SetText("");
        // An earlier failed check may have coloured this field as invalid, which no longer applies
        // once a component is picked.
        display_ctrl_as_valid(m_PRW_substance, true);
        // The key is copied out of the field here so that the loading function works without the
        // window.
        const std::int64_t pk = picked.as_int();
        m_details.submit(
            [pk] {
                auto c = qzMedication::cDrugComponent::load_existing(pk);
                std::string ingredients;
                if (auto drug = qzMedication::cBrandedDrug::load(c.pk_brand()); drug && !drug->component_texts().empty()) {
                    ingredients = drug->brand();
                    for (const auto& t : drug->component_texts()) ingredients += "\n- " + t;
                }
                return std::make_pair(c.preparation(), ingredients);
            },
            [this](std::pair<std::string, std::string> details) {
                m_PRW_preparation->SetText(details.first, {.data = cValue(details.first)});
                m_preparation_from_component = true;
                m_TCTRL_brand_ingredients->ChangeValue(to_wx(details.second));
            },
            [](std::exception_ptr e) { qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e); });
        return;
    }
    // Text that was typed without picking an entry has no key behind it and is dropped.
    m_PRW_component->SetText("");
    for (wxWindow* w : std::vector<wxWindow*>{m_LBL_or, m_LBL_substance, m_LBL_preparation, m_PRW_substance,
                                              m_PRW_preparation})
        w->Enable();
    // A load still under way for the former component would otherwise fill in its preparation and
    // ingredients after they were cleared.
    m_details.cancel();
    // Only the component's own preparation goes with it: one the user typed
    // before passing through the empty field stays.
    if (m_preparation_from_component) m_PRW_preparation->SetText("");
    m_preparation_from_component = false;
    m_TCTRL_brand_ingredients->ChangeValue(wxString());
}

// Mirror of on_component_lost_focus: a picked substance empties and locks the component field and
// opens the preparation, which then has to be typed. Without a pick the component field opens
// again. An existing intake is left alone, as its substance is fixed.
void cSubstanceIntakeEAPnl::on_substance_lost_focus()
{
    if (mode() == qzEditArea::eMode::edit) return;
    if (!m_PRW_substance->GetData().is_null()) {
        m_LBL_or->Disable();
        m_LBL_component->Disable();
        m_PRW_component->SetText("");
        display_ctrl_as_valid(m_PRW_component, true);
        m_PRW_component->Disable();
        m_LBL_preparation->Enable();
        m_PRW_preparation->Enable();
        m_TCTRL_brand_ingredients->ChangeValue(wxString());
        return;
    }
    m_PRW_substance->SetText("");
    m_LBL_or->Enable();
    m_LBL_component->Enable();
    m_PRW_component->Enable();
}

// Brings every field back to its starting state, including the locks the focus handlers may have
// set. Approval starts out ticked, so a new intake needs an episode unless the user unticks it.
bool cSubstanceIntakeEAPnl::_refresh_as_new()
{
    // Tells the next _valid_for_save to colour the fields without reporting an error, since an
    // empty form is bound to fail the check.
    m_refreshed = true;
    // Comes before the fields are emptied, so that details of a previously picked component cannot
    // arrive in the new form.
    m_details.cancel();
    m_preparation_from_component = false;
    for (auto* f : std::vector<qzPhraseWheel::cPhraseWheel*>{m_PRW_component, m_PRW_substance, m_PRW_preparation,
                                                             m_PRW_schedule, m_PRW_duration, m_PRW_aim, m_PRW_notes,
                                                             m_PRW_episode, m_PRW_discontinue_reason})
        f->SetText("");
    m_TCTRL_brand_ingredients->ChangeValue(wxString());
    for (wxWindow* w : std::vector<wxWindow*>{m_PRW_component, m_PRW_substance, m_PRW_preparation, m_LBL_component,
                                              m_LBL_or, m_LBL_substance, m_LBL_preparation, m_PRW_duration,
                                              m_BTN_discontinued_as_planned})
        w->Enable();
    m_PRW_discontinue_reason->Disable();
    m_CHBOX_long_term->SetValue(false);
    m_CHBOX_approved->SetValue(true);
    m_DP_started->SetValue(std::optional<qzDateTime::cDateTime>(qzDateTime::pydt_now_here()));
    m_DP_discontinued->SetValue(std::optional<qzDateTime::cDateTime>());
    load_allergy_summary();
    m_PRW_component->SetFocus();
    return true;
}

// Nothing is carried over from the previous intake; the form starts as empty as for any new one.
bool cSubstanceIntakeEAPnl::_refresh_as_new_from_existing()
{
    return _refresh_as_new();
}

// Fills the form from the stored intake. An intake with a brand shows in the component field, one
// without in the substance field, and the unused field is emptied so that input() finds one key
// only. Returns false when there is no intake to show.
bool cSubstanceIntakeEAPnl::_refresh_from_existing()
{
    const auto* e = data_as<cSubstanceIntakeEntry>();
    if (e == nullptr) return false;
    m_details.cancel();
    m_TCTRL_brand_ingredients->ChangeValue(wxString());
    if (!e->pk_brand()) {
        m_LBL_component->Disable();
        m_PRW_component->SetText("");
        display_ctrl_as_valid(m_PRW_component, true);
        // The key goes in along with the text, because input() reads the key and ignores the
        // label.
        m_PRW_substance->SetText(substance_label(*e), {.data = cValue(e->pk_substance())});
        m_PRW_preparation->SetText(e->preparation().value_or(""));
        m_PRW_preparation->Enable();
        m_LBL_or->Enable();
        m_LBL_substance->Enable();
        m_LBL_preparation->Enable();
    } else {
        m_LBL_component->Enable();
        m_PRW_component->SetText(substance_label(*e) + " (" + *e->brand() + ")",
                                 {.data = cValue(e->pk_drug_component())});
        show_ingredients(*e->pk_brand());
        m_LBL_or->Disable();
        m_LBL_substance->Disable();
        m_PRW_substance->SetText("");
        display_ctrl_as_valid(m_PRW_substance, true);
        m_PRW_preparation->SetText(e->preparation().value_or(""));
        m_PRW_preparation->Disable();
        m_LBL_preparation->Disable();
    }
    // What is taken cannot change in an existing intake.
    m_PRW_component->Disable();
    m_PRW_substance->Disable();

    // An intake that does not say whether it is long-term is treated as not long-term.
    const bool long_term = e->is_long_term().value_or(false);
    m_CHBOX_long_term->SetValue(long_term);
    if (long_term) {
        m_PRW_duration->SetText(k_infinity);
    } else {
        m_PRW_duration->SetText(
            e->duration() ? qzDateTime::format_interval(as_duration(*e->duration()), qzDateTime::acc_days) : "");
    }
    m_PRW_aim->SetText(e->aim().value_or(""));
    m_PRW_notes->SetText(e->notes().value_or(""));
    m_PRW_schedule->SetText(e->schedule().value_or(""));
    m_PRW_episode->SetText(e->episode(), {.data = cValue(e->pk_episode())});
    m_CHBOX_approved->SetValue(e->intake_is_approved_of());
    m_DP_started->SetValue(std::optional<qzDateTime::cDateTime>(e->started()));
    m_DP_discontinued->SetValue(e->discontinued());
    m_PRW_discontinue_reason->SetText(e->discontinue_reason().value_or(""));
    // Runs after the date fields are set, because it reads the discontinuation field to decide
    // about the reason. The next line then settles the reason field from the stored intake itself.
    set_long_term(long_term);
    m_PRW_discontinue_reason->Enable(!long_term && e->discontinued().has_value());
    load_allergy_summary();
    m_PRW_schedule->SetFocus();
    return true;
}

// Checks the whole form and colours each field without stopping at the first problem, so the user
// sees everything that is wrong at once. input() relies on a true result, above all for the start
// date.
bool cSubstanceIntakeEAPnl::_valid_for_save()
{
    bool valid = true;
    const bool is_new = mode() != qzEditArea::eMode::edit;
    const bool component = !m_PRW_component->GetData().is_null();
    if (is_new) {
        const bool substance = !m_PRW_substance->GetData().is_null();
        display_ctrl_as_valid(m_PRW_component, component || substance);
        display_ctrl_as_valid(m_PRW_substance, component || substance);
        valid = component || substance;
    }
    // When editing, the brand comes from the stored intake, as the component field is locked then.
    // A branded intake has its preparation from the brand, so the field may be blank; a plain
    // substance needs one.
    const bool branded = is_new ? component : data_as<cSubstanceIntakeEntry>()->pk_brand().has_value();
    const bool preparation_ok = branded || !trimmed(m_PRW_preparation->GetValue()).empty();
    display_ctrl_as_valid(m_PRW_preparation, preparation_ok);
    valid = valid && preparation_ok;

    // Only an approved intake needs an episode; without approval the field may stay blank.
    const bool episode_ok = !m_CHBOX_approved->GetValue() || !trimmed(m_PRW_episode->GetValue()).empty();
    display_ctrl_as_valid(m_PRW_episode, episode_ok);
    valid = valid && episode_ok;

    // An intake without start cannot be stored or listed.
    const bool started_ok = m_DP_started->is_valid_timestamp(false) && m_DP_started->date().has_value();
    const bool discontinued_ok = m_DP_discontinued->is_valid_timestamp(true);
    valid = valid && started_ok && discontinued_ok;
    // The order is compared only when both dates can be read. Equal times pass; a start on 10
    // March with an end on 9 March marks both fields, since either may be the wrong one.
    if (started_ok && discontinued_ok) {
        const auto start = m_DP_started->date();
        const auto end = m_DP_discontinued->date();
        const bool ordered = !start || !end || *start <= *end;
        display_ctrl_as_valid(m_DP_started, ordered);
        display_ctrl_as_valid(m_DP_discontinued, ordered);
        valid = valid && ordered;
    }
    const bool duration_ok = typed_duration(trimmed(m_PRW_duration->GetValue())).has_value();
    display_ctrl_as_valid(m_PRW_duration, duration_ok);
    valid = valid && duration_ok;

    // A refresh checks only to colour the fields; the message is for an
    // attempt to save.
    const bool refreshing = std::exchange(m_refreshed, false);
    // Reading the flag has also cleared it, so only the first check after _refresh_as_new is
    // silent; a later attempt to save reports as usual.
    if (!valid && !refreshing)
        qzDispatcher::send_statustext(tr("Cannot save substance intake. Invalid or missing essential input."), true);
    return valid;
}

// Collects the form into one value that the storing function can use without the window. Call it
// only after _valid_for_save has returned true, because the start date is read without a test.
qzMedication::cIntakeInput cSubstanceIntakeEAPnl::input() const
{
    qzMedication::cIntakeInput in;
    if (auto c = m_PRW_component->data(); !c.is_null()) in.pk_component = c.as_int();
    if (auto s = m_PRW_substance->data(); !s.is_null()) in.pk_substance = s.as_int();
    in.preparation = as_typed(m_PRW_preparation->GetValue());
    in.started = *m_DP_started->date();
    in.discontinued = m_DP_discontinued->date();
    in.discontinue_reason = as_typed(m_PRW_discontinue_reason->GetValue());
    in.schedule = as_typed(m_PRW_schedule->GetValue());
    in.aim = as_typed(m_PRW_aim->GetValue());
    in.notes = as_typed(m_PRW_notes->GetValue());
    in.is_long_term = m_CHBOX_long_term->GetValue();
    in.approved = m_CHBOX_approved->GetValue();
    // Removes the outer optional: an unreadable duration would turn into none here, which is why
    // the check has to reject it beforehand.
    in.duration = typed_duration(trimmed(m_PRW_duration->GetValue())).value_or(std::nullopt);
    // A picked episode goes in by key and its text is ignored. Typed text without a key goes in as
    // a name, and a blank field sets neither.
    if (auto ep = m_PRW_episode->data(); !ep.is_null())
        in.pk_episode = ep.as_int();
    else if (auto name = trimmed(m_PRW_episode->GetValue()); !name.empty())
        in.episode_name = name;
    return in;
}

// Makes the stored intake the editor's data. After a first save the editor switches to edit mode,
// so that saving again updates this intake and does not create a second one.
void cSubstanceIntakeEAPnl::stored(cSubstanceIntakeEntry intake)
{
    const bool was_new = mode() != qzEditArea::eMode::edit;
    set_data(std::any(std::move(intake)));
    if (was_new) set_mode(qzEditArea::eMode::edit);
}

// Returns false without calling done when nothing was started. After true, done reports the
// outcome later: true once stored, false on a conflict or failure, with the form left as it is.
bool cSubstanceIntakeEAPnl::start_save(std::function<void(bool stored)> done)
{
    // The order matters: the form is checked, and its error message shown, only if there is an
    // encounter and no other save is running. m_saving keeps a second click from storing the
    // intake twice.
    if (!m_encounter || m_saving || !_valid_for_save()) return false;
    m_saving = true;
    // Taken before the task starts, so that what the user types during the save does not get into
    // it.
    const auto in = input();
    auto answer = [this, done](qzResult::cResult<cSubstanceIntakeEntry> result) {
        m_saving = false;
        if (!result.ok()) {
            say_why(result);
            done(false);
            return;
        }
        qzDispatcher::send_statustext(subst(tr("Substance intake of [%s] saved."), {result.value().substance()}));
        // Must come before done(true), as start_left_extra reads the stored intake from the
        // editor's data in its callback.
        stored(result.value());
        done(true);
    };
    auto failed = [this, done](std::exception_ptr e) {
        m_saving = false;
        done(false);
        qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e);
    };
    // An update carries a copy of the intake as last loaded or saved along with the new input; a
    // new intake needs the encounter instead.
    if (mode() == qzEditArea::eMode::edit)
        qzTasks::submit([intake = *data_as<cSubstanceIntakeEntry>(), in] { return qzMedication::store_intake_update(intake, in); },
                        answer, failed, {.lifetime = m_lifetime.token()});
    else
        qzTasks::submit([encounter = *m_encounter, in] { return qzMedication::store_new_intake(encounter, in); }, answer,
                        failed, {.lifetime = m_lifetime.token()});
    return true;
}

// Saves first, because the allergy is made from the stored intake and not from the typed fields.
// If the save fails, done gets false and no allergy is made; otherwise
// turn_substance_intake_into_allergy passes its own outcome to done.
bool cSubstanceIntakeEAPnl::start_left_extra(std::function<void(bool end_dialog)> done)
{
    if (!m_encounter) return false;
    return start_save([this, done](bool ok) {
        if (!ok) {
            done(false);
            return;
        }
        turn_substance_intake_into_allergy(this, *data_as<cSubstanceIntakeEntry>(), *m_encounter, done);
    });
}

void cSubstanceIntakeEAPnl::_on_manage_brands_button_pressed(wxCommandEvent&)
{
    manage_branded_drugs(this, true);
}

void cSubstanceIntakeEAPnl::_on_manage_substances_button_pressed(wxCommandEvent&)
{
    manage_consumable_substances(this);
}

void cSubstanceIntakeEAPnl::_on_discontinued_as_planned_button_pressed(wxCommandEvent&)
{
    load_allergy_summary();
    // Works from the intake as last loaded or saved, so for a new intake, which has no data yet,
    // the button changes no date.
    const auto* e = data_as<cSubstanceIntakeEntry>();
    if (e == nullptr) return;
    const auto end = planned_discontinuation(e->started(), e->duration(), qzDateTime::pydt_now_here());
    // No end means that it is still ahead, and the fields stay as they are.
    if (!end) return;
    m_DP_discontinued->SetValue(end);
    m_PRW_discontinue_reason->Enable();
    m_PRW_discontinue_reason->SetText("");
}

void cSubstanceIntakeEAPnl::_on_chbox_long_term_checked(wxCommandEvent& event)
{
    set_long_term(event.IsChecked());
    load_allergy_summary();
}

// ---------------------------------------------------------------------------
// the dialogs

bool edit_intake_of_substance(wxWindow* parent, std::optional<cSubstanceIntakeEntry> substance)
{
    if (!qzPerson::qzCurrentPatient().connected()) {
        qzDispatcher::send_statustext(tr("Cannot add medication. No active patient."), true);
        return false;
    }
    // Has to be noted before the intake is moved into the editor on the next line.
    const bool is_new = !substance.has_value();
    auto* ea = new cSubstanceIntakeEAPnl(parent, std::move(substance));
    // An existing intake is edited on its own, while adding leaves the dialog open to further
    // entries.
    qzEditAreaTasks::cTaskEditAreaDlg2 dlg(parent, ea, {.single_entry = !is_new});
    dlg.SetTitle(to_wx(is_new ? tr("Adding substance intake") : tr("Editing substance intake")));
    dlg.set_left_extra_task(tr("Allergy"), tr("Document an allergy against this substance."));
    return dlg.ShowModal() == wxID_OK;
}

// Loads the intake afresh, asks whether to edit it first, and deletes it after that. All of this
// happens after the call has returned, so the caller learns the outcome through done, which may be
// empty.
void delete_substance_intake(wxWindow* parent, std::int64_t substance, std::function<void(bool)> done)
{
    wxWeakRef<wxWindow> owner(parent);
    auto finish = [done](bool deleted) {
        if (done) done(deleted);
    };
    qzTasks::submit(
        [substance] { return cSubstanceIntakeEntry::load(substance); },
        [owner, substance, finish](std::optional<cSubstanceIntakeEntry> intake) {
            // The window may have been closed while the intake was loading; the questions would
            // then have no parent, and nothing is deleted.
            if (!owner) return;
            if (!intake) {
                qzDispatcher::send_statustext(tr("The substance intake was deleted at another workstation meanwhile."));
                finish(false);
                return;
            }
            const std::string title = tr("Deleting medication / substance intake");
            qzGuiHelpers::c3ButtonQuestionDlg question(
                owner, title,
                "\n[" + intake->format() + "]\n\n" + tr("It may be prudent to edit (before deletion) the details") +
                    "\n" + tr("of this substance intake entry so as to leave behind") + "\n" +
                    tr("some indication of why it was deleted."),
                {{.label = tr("&Edit"), .tooltip = tr("Allow editing of substance intake entry before deletion."),
                  .is_default = true},
                 {.label = tr("&Delete"), .tooltip = tr("Delete immediately without editing first.")},
                 {.label = tr("&Cancel"), .tooltip = tr("Abort. Do not delete or edit substance intake entry.")}});
            const int answer = question.ShowModal();
            // Yes stands for the first button, Edit, and No for the second, Delete. Any other
            // answer, such as closing the dialog, leaves the intake untouched.
            if (answer != wxID_YES && answer != wxID_NO) {
                finish(false);
                return;
            }
            if (answer == wxID_YES) {
                // The outcome of the editor is not used: the user is asked again in either case,
                // and anything but a clear yes keeps the intake.
                edit_intake_of_substance(owner, intake);
                if (!qzGuiHelpers::qz_show_question(tr("Now delete substance intake entry ?"), title).value_or(false)) {
                    finish(false);
                    return;
                }
            }
            qzTasks::submit([substance] { qzMedication::delete_substance_intake(substance); },
                            [finish] {
                                qzDispatcher::send_statustext(tr("Substance intake deleted."));
                                finish(true);
                            },
                            [finish](std::exception_ptr e) {
                                finish(false);
                                qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e);
                            });
        },
        [](std::exception_ptr e) { qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e); });
}

// Stores the allergy in a task, reports it and then opens the allergy manager. done may be empty;
// it gets false if nothing was documented.
void turn_substance_intake_into_allergy(wxWindow* parent, cSubstanceIntakeEntry intake, std::int64_t encounter,
                                        std::function<void(bool)> done)
{
    wxWeakRef<wxWindow> owner(parent);
    auto finish = [done](bool ok) {
        if (done) done(ok);
    };
    qzTasks::submit(
        [intake = std::move(intake), encounter] { return qzMedication::turn_intake_into_allergy(intake, encounter); },
        [owner, finish](qzResult::cResult<qzMedication::cAllergyFromIntake> result) {
            if (!result.ok()) {
                qzDispatcher::send_statustext(
                    subst(tr("No allergy documented: the substance intake could not be stored (%s)."),
                          {result.message()}),
                    true);
                finish(false);
                return;
            }
            const auto& made = result.value();
            qzDispatcher::send_statustext(subst(tr("Allergy against [%s] documented."), {made.allergy.allergene()}));
            if (made.multi_component_brand) {
                std::string substances;
                // Puts the separator before every name but the first, so two substances A and B
                // read "A & B".
                for (const auto& s : made.brand_substances) substances += (substances.empty() ? "" : " & ") + s;
                qzGuiHelpers::qz_show_info(
                    tr("An allergy was documented against the substance:") + "\n\n  [" + made.intake.substance() +
                        "]\n\n" + tr("This substance was taken with the multi-component brand:") + "\n\n  [" +
                        *made.multi_component_brand + " (" + substances + ")]\n\n" +
                        tr("Note that ALL components of this brand were discontinued."),
                    tr("Documented an allergy"));
            }
            // The parent may be gone by the time the answer arrives, so the main window stands in
            // for it. ShowModal blocks, hence finish(true) runs only after the user has closed the
            // manager.
            qzAllergyWidgets::cAllergyManagerDlg dlg(owner ? owner.get() : wxTheApp->GetTopWindow());
            dlg.ShowModal();
            finish(true);
        },
        [finish](std::exception_ptr e) {
            finish(false);
            qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e);
        });
}

}  // namespace qzMedicationWidgets
