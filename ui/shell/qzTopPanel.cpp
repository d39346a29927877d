/*
 * Fills the patient header and keeps it current. A patient selection redraws everything, while a
 * change of database rows redraws just the parts whose tables it names, and only if it concerns
 * the active patient. The age label and the allergies each have a load of their own, so one can be
 * cancelled or started again without touching the other. Workers receive nothing but the patient's
 * key and hand back finished texts. The GUI thread compares that key with the active patient
 * before it writes them to the widgets.
 */
#include "qzTopPanel.hpp"

#include "qzAllergyWidgets.hpp"

#include "qzBusinessDBObject.hpp"
#include "qzCfg2.hpp"
#include "qzDateTime.hpp"
#include "qzExceptionText.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2.hpp"
#include "qzTools.hpp"
#include "qzUtf8.hpp"
#include "qzWindowEvents.hpp"

#include <wx/event.h>
#include <wx/tooltip.h>

#include <exception>
#include <utility>

namespace qzTopPanel {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using qzValue::cValue;

// Padded with blanks or cut, to exactly `width` characters.
std::string fit_to(std::string_view text, std::size_t width)
{
    // Cutting comes first: it keeps the count at or below `width`, as the unsigned subtraction in
    // the next step would otherwise wrap to a huge number. Both steps count characters, not bytes,
    // so a text of 20 characters at width 90 gets 70 blanks whatever its encoded length.
    std::string out = qzUtf8::first_chars(text, width);
    out.append(width - qzUtf8::char_count(out), ' ');
    return out;
}

// Null stays distinct from an empty text. Text is returned unchanged, other kinds go through their
// own conversion.
std::optional<std::string> text_of(const cValue& v)
{
    if (v.is_null()) return std::nullopt;
    return v.kind() == qzValue::eKind::text ? v.as_text() : v.to_text();
}

std::string strftime_of(const qzDateTime::cDateTime& when, const char* format)
{
    return qzDateTime::pydt_strftime(when, {.format = format, .accuracy = qzDateTime::acc_days});
}

std::string gender_symbol(const cValue& gender)
{
    auto g = text_of(gender);
    if (!g) return {};
    const auto& symbols = qzPerson::map_gender2symbol();
    auto it = symbols.find(*g);
    // A gender missing from the map is shown by its own code instead of vanishing from the label.
    return it == symbols.end() ? *g : it->second;
}

void log_error(const char* what, std::exception_ptr e)
{
    _log.error("cannot read {}: {}", what, qzExceptionText::error_text(e));
}

}  // namespace

// ---------------------------------------------------------------------------

std::string age_label(qzPerson::cIdentity& person)
{
    const std::string symbol = gender_symbol(qzValue::cValue(person.gender()));
    const std::string age = person.get_medical_age();
    const auto dob = person.dob();
    // Tested before the birthday, so a deceased person's label never says "today !".
    if (const auto deceased = person.deceased()) {
        return subst(tr("%s  %s - %s (%s)"), {symbol, person.get_formatted_dob({.format = "%d.%b %Y"}),
                                                strftime_of(*deceased, "%d.%b %Y"), age});
    }
    const std::string formatted_dob = person.get_formatted_dob({.format = "%d %b %Y"});
    // The birthday by the local calendar: the date of birth shown in the
    // local offset, as the user reads it.
    if (dob) {
        const auto now = qzDateTime::pydt_now_here();
        const auto local_dob = dob->in_offset(now.utc_offset);
        // Only month and day are compared: born on 14 March 1980, the person matches on any 14
        // March, as both sides give "03-14". Someone born on 29 February matches in leap years
        // only. Without a date of birth the plain form below is used.
        if (strftime_of(local_dob, "%m-%d") == strftime_of(now, "%m-%d"))
            return subst(tr("%s  %s (%s today !)"), {symbol, formatted_dob, age});
    }
    return subst(tr("%s  %s (%s)"), {symbol, formatted_dob, age});
}

cAllergyDisplay allergy_display(const std::optional<qzAllergy::cAllergyState>& state,
                                const std::vector<qzAllergy::cAllergy>& allergies)
{
    // Empty in two cases: no state is recorded, or the state has no confirmation. Either way the
    // tooltip says "never" and the field ends without a date.
    const std::optional<qzDateTime::cDateTime> confirmed = state ? state->last_confirmed() : std::nullopt;
    const std::string confirmed_text = confirmed ? strftime_of(*confirmed, "%Y %B %d") : tr("never");

    std::string tooltip = fit_to(state ? state->state_string() : tr("unknown allergy state"), 90) + "\n";
    tooltip += subst(tr("last confirmed %s\n"), {confirmed_text});
    if (state) {
        if (auto comment = state->comment()) {
            tooltip += subst(tr("Comment (%s): "), {state->modified_by()});
            tooltip += *comment;
        }
    }
    // Ends the comment's line if there was a comment. Without one it leaves a blank line above the
    // list.
    tooltip += "\n";

    std::string field;
    for (const auto& allergy : allergies) {
        const std::string descriptor = allergy.descriptor();
        std::string reaction = qzTools::trim(allergy.reaction().value_or(""));
        // A missing reaction and one of blanks only have both become empty by now and get the same
        // placeholder. Longer ones are cut after 50 characters: one of 50 stays whole, one of 51
        // loses its last and gains the ellipsis.
        if (reaction.empty())
            reaction = tr("reaction not recorded");
        else if (qzUtf8::char_count(reaction) > 50)
            reaction = qzUtf8::first_chars(reaction, 50) + std::string(qzTools::u_ellipsis);
        tooltip += subst("%s (%s, %s): %s\n", {descriptor, allergy.l10n_type(),
                                               allergy.definite() ? tr("definite") : tr("suspected"), reaction});
        // Comes after the tooltip line on purpose: intolerances are listed in the tooltip but stay
        // out of the field.
        if (!allergy.is_allergy()) continue;
        if (!field.empty()) field += ",";
        // Trimming after the cut removes a blank left at its end: "Ibuprofen 400" is cut to
        // "Ibuprofen " and shown as "Ibuprofen…". The ellipsis is added to short names as well, so
        // it does not prove that something was cut.
        field += std::string(qzTools::trim(qzUtf8::first_chars(descriptor, 10))) + std::string(qzTools::u_ellipsis);
    }
    // Also reached when the patient has intolerances but no allergy proper. "?" stands for a state
    // that was never recorded.
    if (field.empty()) field = state ? state->state_symbol() : "?";
    if (confirmed) field += subst(" (%s)", {strftime_of(*confirmed, "%x")});
    return {.field = field, .tooltip = tooltip};
}

cAllergyDisplay read_allergy_display(std::int64_t pk_patient)
{
    // Without the record's creation of a missing state: the header only
    // looks.
    const auto overview = qzAllergy::get_allergy_overview(pk_patient);
    return allergy_display(overview.state, overview.allergies);
}

// ---------------------------------------------------------------------------

cMainTopPanel::cMainTopPanel(wxWindow* parent, wxWindowID id) : wxgTopPanel(parent, id)
{
    // The header's height follows what it holds: the size its layout had
    // when it was made, before its texts and tags, would squeeze the tag
    // strip to a sliver.
    SetMinSize(wxDefaultSize);
    // Read once, here: changing the flag later does not unlock the selector of a panel already
    // built.
    m_remote_controlled = qzCfg2::qzCfgData().get_flag("internal", "slave");
    if (m_remote_controlled) {
        // Remote control drives the patient: the user cannot type here.
        patient_selector->SetEditable(false);
        keep_selector_free_of_tooltip();
    }
    txt_allergies->Bind(wxEVT_LEFT_DCLICK, &cMainTopPanel::on_allergies_double_click, this);

    qzWindowEvents::subscribe<qzDispatcher::cPatientSelected>(
        *this, [this](const qzDispatcher::cPatientSelected&) { on_post_patient_selection(); });
    qzWindowEvents::subscribe<qzDispatcher::cRowsChanged>(*this, [this](const qzDispatcher::cRowsChanged& e) {
        // Must stay first: the handlers for allergies and person dereference the active patient's
        // key without a check of their own. The tests below are independent, not alternatives,
        // because one event may name several tables.
        if (!concerns_active_patient(e)) return;
        if (e.of({"clin.allergy", "clin.allergy_state"})) on_allergies_mod_db();
        if (e.of({"dem.names", "dem.identity"})) on_person_mod_db();
        if (e.of({"dem.identity_tag"})) on_tags_mod_db();
    });

    // Built while a patient is active already (a rebuilt main window).
    if (qzPerson::qzCurrentPatient().connected()) on_post_patient_selection();
}

cMainTopPanel::~cMainTopPanel() = default;

std::string cMainTopPanel::age_text() const
{
    return from_wx(lbl_age->GetLabel());
}

std::string cMainTopPanel::allergy_text() const
{
    return from_wx(txt_allergies->GetValue());
}

std::string cMainTopPanel::allergy_tooltip() const
{
    auto* tip = txt_allergies->GetToolTip();
    return tip ? from_wx(tip->GetTip()) : std::string();
}

bool cMainTopPanel::concerns_active_patient(const qzDispatcher::cRowsChanged& event)
{
    const auto active = qzPerson::qzCurrentPatient().pk_identity();
    return active && event.concerns(active);
}

// Also called by the constructor. The pending re-read of the age is cancelled because the key
// check in reload_age_label does not stop an older answer for the same person, which would then
// replace the label set here.
void cMainTopPanel::on_post_patient_selection()
{
    qzPerson::qzCurrentPatient holder;
    const auto& patient = holder.patient();
    if (!patient) {
        show_no_patient();
        return;
    }
    // The holder has just read the person: the label needs no database.
    m_age_load.cancel();
    set_age_label(age_label(*patient));
    reload_allergies(patient->ID());
    m_PNL_tags->refresh(holder);
    Layout();
}

void cMainTopPanel::on_person_mod_db()
{
    // The key is dereferenced unchecked, relying on the test for the active patient in the
    // row-change receiver. Any new caller has to make that test itself.
    reload_age_label(*qzPerson::qzCurrentPatient().pk_identity());
}

void cMainTopPanel::on_allergies_mod_db()
{
    reload_allergies(*qzPerson::qzCurrentPatient().pk_identity());
}

void cMainTopPanel::on_tags_mod_db()
{
    m_PNL_tags->refresh(qzPerson::qzCurrentPatient());
}

// Cancels both loads before clearing. An answer that still got through would be dropped, since an
// empty active key equals no patient's key.
void cMainTopPanel::show_no_patient()
{
    m_age_load.cancel();
    m_allergy_load.cancel();
    set_age_label("");
    txt_allergies->ChangeValue(wxString());
    txt_allergies->UnsetToolTip();
    m_PNL_tags->clear();
    Layout();
}

void cMainTopPanel::reload_allergies(std::int64_t pk_patient)
{
    // The first function runs on a worker, so it captures the key by value and must not touch
    // `this` or a widget. The second runs on the GUI thread, where ChangeValue sets the text
    // without sending a text event.
    m_allergy_load.submit([pk_patient] { return read_allergy_display(pk_patient); },
                          [this, pk_patient](cAllergyDisplay shown) {
                              if (qzPerson::qzCurrentPatient().pk_identity() != pk_patient) return;
                              txt_allergies->ChangeValue(to_wx(shown.field));
                              txt_allergies->SetToolTip(to_wx(shown.tooltip));
                          },
                          [](std::exception_ptr e) { log_error("the patient's allergies", e); });
}

void cMainTopPanel::reload_age_label(std::int64_t pk_patient)
{
    m_age_load.submit(
        [pk_patient] {
            // The worker loads a person object of its own, so it shares none with the GUI thread
            // and sees what the database holds now.
            auto person = qzPerson::cIdentity::load_existing(pk_patient);
            return age_label(person);
        },
        [this, pk_patient](std::string text) {
            if (qzPerson::qzCurrentPatient().pk_identity() != pk_patient) return;
            set_age_label(text);
            Layout();
        },
        [](std::exception_ptr e) { log_error("the patient's identity", e); });
}

// Does not lay out the panel. Callers do so once they have finished their changes, as a new text
// can need a different width.
void cMainTopPanel::set_age_label(const std::string& text)
{
    lbl_age->SetLabel(to_wx(text));
}

void cMainTopPanel::on_allergies_double_click(wxMouseEvent&)
{
    // Queued: the mouse event ends before the modal dialog runs.
    CallAfter([this] {
        qzAllergyWidgets::manage_allergies(this, tr("Cannot activate Allergy Manager. No active patient."));
    });
}

void cMainTopPanel::keep_selector_free_of_tooltip()
{
    patient_selector->UnsetToolTip();
    // The selector sets its tooltip whenever it shows a person: take it
    // away again at the next idle time, and before the mouse can show it.
    patient_selector->Bind(wxEVT_UPDATE_UI, [this](wxUpdateUIEvent& event) {
        // Skipping lets the selector's other handlers still receive the event.
        event.Skip();
        // This event recurs at idle times, so the tooltip is removed only if one has been set
        // again.
        if (patient_selector->GetToolTip() != nullptr) patient_selector->UnsetToolTip();
    });
    patient_selector->Bind(wxEVT_ENTER_WINDOW, [this](wxMouseEvent& event) {
        event.Skip();
        patient_selector->UnsetToolTip();
    });
}

}  // namespace qzTopPanel
