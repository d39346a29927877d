/*
 * Builds the two modal dialogs that keywords typed in a progress-note line can open, one for a
 * health issue and one for a vaccination, and the factories that create them on demand. In both,
 * the constructor lays out the fields and takes over the OK button; on_ok then either marks what
 * is wrong and keeps the dialog open, or stores the entry, passes it to the data sink and ends the
 * dialog. The sink gets a popup type, a one-line summary and the entry converted to what a note
 * stores. No database write happens here. The summary stays empty until OK has accepted the input.
 */
#include "qzSOAPWidgetsPopups.hpp"

#include "qzDateTimeInput.hpp"
#include "qzEMRStructWidgetsIssues.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPhraseWheel.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzSOAPWidgets.hpp"
#include "qzScreenFit.hpp"
#include "qzTools.hpp"
#include "qzVaccWidgets.hpp"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/settings.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <vector>

namespace qzSOAPWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;

using qzGuiHelpers::trimmed;

// A blank field becomes no value instead of an empty string: summary_of tests batch_no for
// presence and would otherwise print a batch without a number.
std::optional<std::string> text_or_none(const std::string& text)
{
    return text.empty() ? std::nullopt : std::optional(text);
}

// At the caret (given in the parent's coordinates), on the screen.
wxPoint screen_position(const qzResizingWidgets::cPopupFactoryArgs& args)
{
    // Without a parent there is nothing to convert from, so the position is used as it stands.
    return args.parent != nullptr ? args.parent->ClientToScreen(args.position) : args.position;
}

// The caller's style bits are added to the default ones, so args can extend the frame but not take
// the resize border away.
long dialog_style(const qzResizingWidgets::cPopupFactoryArgs& args)
{
    return wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | args.style;
}

// Set either field or fields: lay_out uses field when it is not null and otherwise adds fields
// unchecked.
struct cRow {
    std::string label;
    wxWindow* field = nullptr;
    wxSizer* fields = nullptr;  // several in a row
};

// Label and field rows, then OK and Cancel; the dialog at the caret, within
// the screen.
void lay_out(wxDialog* dialog, const std::vector<cRow>& rows, wxPoint at)
{
    // Two columns with gaps of 5 pixels; rows are added as needed. Only the second column grows,
    // so extra width goes to the fields and not to the labels.
    auto* grid = new wxFlexGridSizer(2, 5, 5);
    grid->AddGrowableCol(1);
    for (const auto& row : rows) {
        grid->Add(new wxStaticText(dialog, wxID_ANY, to_wx(row.label)), wxSizerFlags().CentreVertical().Right());
        if (row.field != nullptr)
            grid->Add(row.field, wxSizerFlags(1).Expand());
        else
            grid->Add(row.fields, wxSizerFlags(1).Expand());
    }
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(grid, wxSizerFlags().Expand().Border(wxALL, 10));
    // Takes up surplus height, which keeps the buttons at the bottom edge when the dialog is
    // enlarged.
    sizer->AddStretchSpacer();
    sizer->Add(dialog->CreateStdDialogButtonSizer(wxOK | wxCANCEL), wxSizerFlags().Expand().Border(wxALL, 10));
    dialog->SetSizer(sizer);
    // The sizer reports a client size, while SetMinSize and GetSize count the frame and title bar
    // too, hence the conversion.
    const wxSize needed = dialog->ClientToWindowSize(sizer->GetMinSize());
    const wxSize wanted = dialog->GetSize();
    dialog->SetMinSize(needed);
    // The requested size is only ever enlarged, each axis by itself: wanted 300x400 with 350x200
    // needed gives 350x400.
    if (needed.x > wanted.x || needed.y > wanted.y)
        dialog->SetSize(wxSize(std::max(wanted.x, needed.x), std::max(wanted.y, needed.y)));
    dialog->Layout();
    // The toolkit centres a modal dialog on its parent as it shows it: placed
    // again once it is up.
    dialog->Bind(wxEVT_SHOW, [dialog, at](wxShowEvent& event) {
        // Skipped so that the toolkit's own handling of the event still runs. The event also comes
        // on hiding, when there is nothing to place.
        event.Skip();
        if (!event.IsShown()) return;
        // Deferred, because the centring may follow this event and would undo a move made right
        // here. The call is queued on the dialog, whose pending events are dropped when it is
        // destroyed.
        dialog->CallAfter([dialog, at] {
            dialog->Move(at);
            qzScreenFit::fit_to_display(dialog);
        });
    });
    dialog->Move(at);
    qzScreenFit::fit_to_display(dialog);
}

// Marked as the phrase wheels mark themselves.
void mark(wxWindow* field, bool valid)
{
    field->SetBackgroundColour(valid ? wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW)
                                     : wxColour(to_wx(qzPhraseWheel::color_prw_invalid)));
    // A new background colour need not show before the next repaint, so one is requested.
    field->Refresh();
}

// Returns the pointer in its own type, so that creating, naming and assigning a control fit in one
// expression.
template <class W>
W* named(W* window, const char* name)
{
    window->SetName(name);
    return window;
}

}  // namespace

// ---------------------------------------------------------------------------
// summaries and savers

std::string summary_of(const cHealthIssueEntry& entry)
{
    // Laterality "s" is left, "d" right and "sd" both sides; any other value adds nothing. A
    // description "Fracture" with laterality "d" and no age gives "Fracture (right)"; without
    // details the description stands alone, without brackets.
    std::vector<std::string> details;
    if (entry.laterality == "s") details.push_back(tr("left"));
    if (entry.laterality == "d") details.push_back(tr("right"));
    if (entry.laterality == "sd") details.push_back(tr("both sides"));
    if (entry.age_noted)
        details.push_back(subst(tr("noted at %s"), {qzDateTime::format_interval_medically(*entry.age_noted)}));
    if (details.empty()) return entry.description;
    std::string joined;
    for (const auto& d : details) joined += (joined.empty() ? "" : ", ") + d;
    return entry.description + " (" + joined + ")";
}

// Gives, for example, "Name, batch A1, 2024-05-01", the batch part only when there is one. The
// date is cut to the day, whatever time date_given carries.
std::string summary_of(const cVaccinationEntry& entry)
{
    std::string text = entry.vaccine;
    if (entry.batch_no) text += ", " + subst(tr("batch %s"), {*entry.batch_no});
    text += ", " + qzDateTime::pydt_strftime(entry.date_given, {.format = "%Y-%m-%d", .accuracy = qzDateTime::acc_days});
    return text;
}

// An absent age stays absent. The explicit std::optional gives both branches of the conditional a
// common type.
qzClinicalRecord::cNoteEntry note_entry_of(const cHealthIssueEntry& entry)
{
    return qzClinicalRecord::cNoteHealthIssue{
        .description = entry.description,
        .age_noted = entry.age_noted ? std::optional(qzEMRStructWidgets::age_noted_value(*entry.age_noted))
                                     : std::nullopt,
        .laterality = entry.laterality,
        .is_active = entry.is_active,
        .clinically_relevant = entry.clinically_relevant};
}

// The vaccine's name is left behind: the note refers to it by pk_vaccine, and the name serves the
// summary only.
qzClinicalRecord::cNoteEntry note_entry_of(const cVaccinationEntry& entry)
{
    return qzClinicalRecord::cNoteVaccination{.pk_vaccine = entry.pk_vaccine,
                                              .date_given = entry.date_given,
                                              .batch_no = entry.batch_no,
                                              .site = entry.site,
                                              .anamnestic = entry.anamnestic};
}

// The factory runs when called, not here, and returns a new dialog. EndModal does not delete it,
// so its entry can still be read after OK, until the caller or the parent destroys it.
qzResizingWidgets::cPopupKeyword health_issue_popup()
{
    return {.factory_name = "health issue popup",
            .widget_factory = [](const qzResizingWidgets::cPopupFactoryArgs& args) -> wxWindow* {
                return new cHealthIssuePopupDlg(args);
            }};
}

// The options are captured by value, since the factory is called after this function has returned.
qzResizingWidgets::cPopupKeyword vaccination_popup(cVaccinationPopupOptions options)
{
    return {.factory_name = "vaccination popup",
            .widget_factory = [options](const qzResizingWidgets::cPopupFactoryArgs& args) -> wxWindow* {
                return new cVaccinationPopupDlg(args, options);
            }};
}

// ---------------------------------------------------------------------------
// the health-issue popup

cHealthIssuePopupDlg::cHealthIssuePopupDlg(const qzResizingWidgets::cPopupFactoryArgs& args)
    : wxDialog(args.parent, wxID_ANY, wxString(), screen_position(args), args.size, dialog_style(args)),
      m_sink(args.data_sink)
{
    // Controls are created in the order Tab visits them, which follows creation and not the
    // sizers; lay_out adds the buttons last.
    m_TCTRL_condition = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_condition");
    m_TCTRL_condition->SetToolTip(to_wx(tr("The condition of the past history, as the record is to name it.")));
    m_TCTRL_age_noted = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_age_noted");
    m_TCTRL_age_noted->SetToolTip(to_wx(tr("The patient's age when the condition was noted (for example 12y or 3m).")));
    m_CHBOX_left = named(new wxCheckBox(this, wxID_ANY, to_wx(tr("left"))), "_CHBOX_left");
    m_CHBOX_right = named(new wxCheckBox(this, wxID_ANY, to_wx(tr("right"))), "_CHBOX_right");
    m_CHBOX_active = named(new wxCheckBox(this, wxID_ANY, to_wx(tr("Active"))), "_CHBOX_active");
    m_CHBOX_relevant = named(new wxCheckBox(this, wxID_ANY, to_wx(tr("Clinically relevant"))), "_CHBOX_relevant");
    // A new issue starts as active and relevant, with neither side ticked.
    m_CHBOX_active->SetValue(true);
    m_CHBOX_relevant->SetValue(true);

    auto* sides = new wxBoxSizer(wxHORIZONTAL);
    sides->Add(m_CHBOX_left, wxSizerFlags().Border(wxRIGHT, 10));
    sides->Add(m_CHBOX_right);
    auto* kind = new wxBoxSizer(wxHORIZONTAL);
    kind->Add(m_CHBOX_active, wxSizerFlags().Border(wxRIGHT, 10));
    kind->Add(m_CHBOX_relevant);
    lay_out(this, {{.label = tr("Condition"), .field = m_TCTRL_condition},
                   {.label = tr("Age noted"), .field = m_TCTRL_age_noted},
                   {.label = tr("Side"), .fields = sides},
                   {.label = tr("Problem"), .fields = kind}},
            screen_position(args));
    m_TCTRL_condition->SetFocus();
    // on_ok does not skip the event, so wxDialog's default closing on OK does not run and refused
    // input keeps the dialog open. Cancel keeps its default handling and leaves m_entry unset.
    Bind(wxEVT_BUTTON, &cHealthIssuePopupDlg::on_ok, this, wxID_OK);
}

std::string cHealthIssuePopupDlg::get_summary() const { return m_entry ? summary_of(*m_entry) : std::string(); }

void cHealthIssuePopupDlg::on_ok(wxCommandEvent&)
{
    // Checks stop at the first bad field. Until all have passed, neither m_entry nor the sink is
    // touched, so a refused attempt leaves nothing behind.
    const std::string condition = trimmed(m_TCTRL_condition->GetValue());
    if (condition.empty()) {
        mark(m_TCTRL_condition, false);
        m_TCTRL_condition->SetFocus();
        qzDispatcher::send_statustext(tr("Cannot create health issue without a condition."), true);
        return;
    }
    // Removes the mark of an earlier refused attempt.
    mark(m_TCTRL_condition, true);
    cHealthIssueEntry entry{.description = condition};
    // The age is optional: blank is accepted as unknown, but text that does not parse is refused
    // rather than silently dropped.
    if (const std::string age = trimmed(m_TCTRL_age_noted->GetValue()); !age.empty()) {
        entry.age_noted = qzDateTime::str2interval(age);
        if (!entry.age_noted) {
            mark(m_TCTRL_age_noted, false);
            m_TCTRL_age_noted->SetFocus();
            qzDispatcher::send_statustext(subst(tr("Cannot parse [%s] into valid interval."), {age}), true);
            return;
        }
    }
    // Reached with a valid and with a blank age, so emptying a marked field clears its mark too.
    mark(m_TCTRL_age_noted, true);
    entry.laterality = qzEMRStructWidgets::laterality_of(m_CHBOX_left->GetValue(), m_CHBOX_right->GetValue());
    entry.is_active = m_CHBOX_active->GetValue();
    entry.clinically_relevant = m_CHBOX_relevant->GetValue();
    // Kept before the dialog ends, so that get_summary has its text as soon as the modal loop
    // returns. Without a sink this is all that remains of the input.
    m_entry = entry;
    if (m_sink)
        m_sink({.popup_type = k_popup_health_issue, .description = summary_of(entry), .data = note_entry_of(entry)});
    EndModal(wxID_OK);
}

// ---------------------------------------------------------------------------
// the vaccination popup

cVaccinationPopupDlg::cVaccinationPopupDlg(const qzResizingWidgets::cPopupFactoryArgs& args,
                                           cVaccinationPopupOptions options)
    : wxDialog(args.parent, wxID_ANY, to_wx(tr("Enter vaccination given")), screen_position(args), args.size,
               dialog_style(args)),
      m_sink(args.data_sink), m_options(options)
{
    m_PRW_date_given = named(new qzDateTimeInput::cDateInputPhraseWheel(this), "_PRW_date_given");
    // Today is preset, which is why the focus starts on the vaccine below.
    m_PRW_date_given->SetValue(std::optional<qzDateTime::cDateTime>(qzDateTime::pydt_now_here()));
    m_PRW_vaccine = named(new qzVaccWidgets::cVaccinePhraseWheel(this), "_PRW_vaccine");
    m_PRW_batch = named(new qzVaccWidgets::cBatchNoPhraseWheel(this), "_PRW_batch");
    m_TCTRL_site = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_site");
    m_TCTRL_site->SetToolTip(to_wx(tr("Where the vaccine went in (for example: left deltoid).")));
    // The batch field depends on the vaccine, so its context is updated each time the vaccine
    // field is left.
    m_PRW_vaccine->add_callback_on_lose_focus([this] { vaccine_left(); });
    lay_out(this, {{.label = tr("Date given"), .field = m_PRW_date_given},
                   {.label = tr("Vaccine"), .field = m_PRW_vaccine},
                   {.label = m_options.anamnestic ? tr("Batch no. (if known)") : tr("Batch no."), .field = m_PRW_batch},
                   {.label = tr("Site"), .field = m_TCTRL_site}},
            screen_position(args));
    m_PRW_vaccine->SetFocus();
    Bind(wxEVT_BUTTON, &cVaccinationPopupDlg::on_ok, this, wxID_OK);
}

std::string cVaccinationPopupDlg::get_summary() const { return m_entry ? summary_of(*m_entry) : std::string(); }

// When the vaccine was emptied the context is removed, or the batch field would go on working with
// the previous vaccine.
void cVaccinationPopupDlg::vaccine_left()
{
    // The batches of the vaccine first.
    if (const auto vaccine = m_PRW_vaccine->GetData(); !vaccine.is_null())
        m_PRW_batch->set_context("pk_vaccine", vaccine);
    else
        m_PRW_batch->unset_context("pk_vaccine");
}

void cVaccinationPopupDlg::on_ok(wxCommandEvent&)
{
    // Unlike in the health-issue popup, all three required fields are checked before the decision,
    // so several bad ones are marked in one go.
    const bool date_ok = m_PRW_date_given->is_valid_timestamp(false);
    const auto vaccine = m_PRW_vaccine->GetData();
    m_PRW_vaccine->display_as_valid(!vaccine.is_null());
    const std::string batch = trimmed(m_PRW_batch->GetValue());
    // A vaccination the patient merely reports may lack its batch number; one given here may not.
    // A blank batch thus passes with anamnestic set and is refused without it.
    const bool batch_ok = m_options.anamnestic || !batch.empty();
    m_PRW_batch->display_as_valid(batch_ok);
    // The date is read only when valid, and the test below covers an empty result as well, which
    // permits the dereference further down.
    const auto date = date_ok ? m_PRW_date_given->date() : std::nullopt;
    if (!date || vaccine.is_null() || !batch_ok) {
        // Focus goes to the first bad field in the order shown: date, vaccine, batch. The casts
        // give the branches a common pointer type.
        wxWindow* first_bad = !date ? static_cast<wxWindow*>(m_PRW_date_given)
                              : vaccine.is_null() ? static_cast<wxWindow*>(m_PRW_vaccine)
                                                  : static_cast<wxWindow*>(m_PRW_batch);
        first_bad->SetFocus();
        qzDispatcher::send_statustext(tr("Cannot save vaccination. Missing essential input."), true);
        return;
    }
    // The vaccine's key is known to be non-null here. Batch and site become no value when blank;
    // the site is never required.
    cVaccinationEntry entry{.pk_vaccine = vaccine.as_int(),
                            .vaccine = trimmed(m_PRW_vaccine->GetValue()),
                            .date_given = *date,
                            .batch_no = text_or_none(batch),
                            .site = text_or_none(trimmed(m_TCTRL_site->GetValue())),
                            .anamnestic = m_options.anamnestic};
    m_entry = entry;
    _log.debug("vaccination popup: vaccine [{}] given {}", entry.pk_vaccine, summary_of(entry));
    if (m_sink)
        m_sink({.popup_type = k_popup_vaccination, .description = summary_of(entry), .data = note_entry_of(entry)});
    EndModal(wxID_OK);
}

}  // namespace qzSOAPWidgets
