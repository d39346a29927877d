/*
 * Builds the type-ahead fields, editors and lists for a person's names and external identifiers. A
 * field is a phrase wheel that gets its match provider, thresholds and tooltip through one shared
 * set-up function. An editor's save_job() checks the widgets and copies their contents into a
 * closure that touches no widget; the outcome comes back through saved() or save_failed(). The
 * list panels install their new, edit and delete handlers first and take the person last, and
 * their read_rows() pairs a text row with the object it shows. Handlers get that object back from
 * the list to edit or delete it.
 */
#include "qzDemographicsWidgetsNames.hpp"

#include "qzDispatcherEvents.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzMatchProvider.hpp"
#include "qzPersonLookups.hpp"
#include "qzPersonPageHelpers.hpp"
#include "qzPersonStores.hpp"
#include "qzTools.hpp"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <utility>

namespace qzDemographicsWidgets {

namespace {

using qzPersonPageHelpers::trimmed;
using qzPersonPageHelpers::none_if_empty;
using qzPersonPageHelpers::add_row;
using qzPersonPageHelpers::error_text;

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using qzPerson::cExternalId;
using qzPerson::cIdentity;
using qzPerson::cPersonName;
using qzValue::cValue;

const qzLog2::cLogger _log("qz.ui");

// Common set-up of the type-ahead fields. Without a tooltip text the wheel's tooltip is left
// alone, and without capitalise its capitalisation mode is left alone.
void setup(qzPhraseWheel::cPhraseWheel& wheel, std::shared_ptr<qzMatchProvider::cMatchProvider> provider, int phrase,
           int word, int substring, const std::optional<std::string>& tooltip, bool capitalise)
{
    // Has to come before the next line, which moves the provider away and leaves this pointer
    // empty.
    provider->setThresholds(phrase, word, substring);
    wheel.set_matcher(std::move(provider));
    if (capitalise) wheel.capitalisation_mode = qzTools::CAPS_FIRST;
    if (tooltip) wheel.SetToolTip(to_wx(*tooltip));
}

bool ask(wxWindow* parent, const std::string& caption, const std::string& question)
{
    // "No" is the preselected button, and any result other than wxID_YES counts as a refusal, so a
    // stray Enter key deletes nothing.
    wxMessageDialog dlg(parent, to_wx(question), to_wx(caption), wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
    return dlg.ShowModal() == wxID_YES;
}

// Gives an empty text for an unset time. Otherwise seconds are left out: 14:07:55 on 5 March 2024
// reads "2024-03-05 14:07".
std::string minutes_of(const std::optional<qzDateTime::cDateTime>& when)
{
    if (!when) return {};
    return qzDateTime::pydt_strftime(*when, {.format = "%Y-%m-%d %H:%M", .accuracy = qzDateTime::acc_minutes});
}

// The translated label, else the label.
std::string shown_label(const qzPerson::cGenderLabel& gender)
{
    return gender.l10n_label.value_or(gender.label.value_or(""));
}

// The opening of the issuer part in a type label, with the blank before the bracket included, so
// that cutting a label here leaves no trailing blank on the type name.
std::string issued_by()
{
    return " (" + tr("issued by") + " ";
}

}  // namespace

void show_valid(wxWindow* ctrl, bool valid)
{
    // Invalid fields turn pink. The Refresh() below is needed because setting the colour does not
    // by itself repaint the control.
    ctrl->SetBackgroundColour(valid ? wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW) : wxColour(255, 192, 203));
    ctrl->Refresh();
}

// ---- type-ahead fields ----------------------------------------------------------------------

cLastnamePhraseWheel::cLastnamePhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    setup(*this, qzPerson::lastname_match_provider(),
          3, 5, 9, tr("Type or select a last name (family name/surname)."), true);
}

cFirstnamePhraseWheel::cFirstnamePhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    setup(*this, qzPerson::firstname_match_provider(),
          3, 5, 9, tr("Type or select a first name (forename/Christian name/given name)."), true);
}

cNicknamePhraseWheel::cNicknamePhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    // Capitalisation is off here and for titles, unlike first and last names, so an alias keeps
    // the spelling it was typed in.
    setup(*this, qzPerson::nickname_match_provider(),
          3, 5, 9, tr("Type or select an alias (nick name, preferred name, call name, warrior name, artist name)."),
          false);
}

cTitlePhraseWheel::cTitlePhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    setup(*this, qzPerson::title_match_provider(),
          1, 3, 9, tr("Type or select a title. Note that the title applies to the person, not to a particular name !"),
          false);
}

cGenderSelectionPhraseWheel::cGenderSelectionPhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    // The person model reads the labels once per process and keeps them.
    std::vector<qzMatchProvider::cMatch> matches;
    // Turns the labels into a fixed list: the tag is the data, the translated label is the text,
    // and a label without a sort weight counts as 0.0.
    for (const auto& gender : qzPerson::gender_labels())
        matches.push_back({.data = cValue(gender.tag),
                           .label = shown_label(gender),
                           .weight = gender.sort_weight.value_or(0.0)});
    setup(*this, std::make_shared<qzMatchProvider::cMatchProvider_FixedList>(std::move(matches)), 1, 1, 3,
          std::nullopt, false);
    selection_only = true;
    picklist_delay = 50;
}

// Sets text and data together, since gender() reads the data and not the text. The tag must match
// a label's tag exactly to be shown under that label.
void cGenderSelectionPhraseWheel::select_gender(const std::optional<std::string>& tag)
{
    if (!tag) {
        SetText("", {});
        return;
    }
    for (const auto& gender : qzPerson::gender_labels())
        if (gender.tag == *tag) {
            SetText(shown_label(gender), {.data = cValue(*tag)});
            return;
        }
    // A tag without a label is shown as it stands and kept as data. With no label for "xx", the
    // field reads "xx" and gender() still returns "xx", so saving does not lose it.
    SetText(*tag, {.data = cValue(*tag)});
}

std::optional<std::string> cGenderSelectionPhraseWheel::gender() const
{
    // Null data means that no gender is chosen, which valid_for_save() refuses.
    if (data().is_null()) return std::nullopt;
    return data().to_text();
}

cOccupationPhraseWheel::cOccupationPhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    setup(*this, qzPerson::occupation_match_provider(), 1, 3, 5, tr("Type or select an occupation."), true);
}

cExternalIDTypePhraseWheel::cExternalIDTypePhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    // The database translates the words of the label into the session's
    // language.
    setup(*this, qzPerson::external_id_type_match_provider(),
          1, 3, 5, tr("Enter or select a type for the external ID."), false);
}

// Turns a picked label back into the bare type name, as save_job() stores the type by name.
// "Passport (issued by City)" becomes "Passport"; a typed "Passport" comes back trimmed but
// otherwise unchanged.
std::string cExternalIDTypePhraseWheel::type_name_of(const std::string& label)
{
    const std::string text(qzTools::trim(label));
    // The issuer part ends with a bracket, so a text without one at its end has nothing to cut,
    // even if it contains the marker words.
    if (!text.ends_with(')')) return text;
    // The label's words in the client's language, else untranslated.
    for (const std::string& marker : {issued_by(), std::string(" (issued by ")}) {
        const auto at = text.find(marker);
        if (at != std::string::npos) return text.substr(0, at);
    }
    // A bracket that is not an issuer part stays: "Insurance (private)" is returned whole.
    return text;
}

cExternalIDIssuerPhraseWheel::cExternalIDIssuerPhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    setup(*this, qzPerson::external_id_issuer_match_provider(), 1, 3, 5, tr("Type or select an ID issuer."), true);
}

// ---- the name editor ------------------------------------------------------------------------

cNameGenderDOBEditAreaPnl::cNameGenderDOBEditAreaPnl(wxWindow* parent, cIdentity person, cPersonName name)
    : wxScrolledWindow(parent, wxID_ANY), m_person(std::move(person)), m_name(std::move(name))
{
    // The name set here, like those given to the fields, lets wxWidgets find the window by name.
    SetName("cNameGenderDOBEditAreaPnl");
    auto* grid = new wxFlexGridSizer(2, 5, 5);
    grid->AddGrowableCol(1);
    m_PRW_title = add_row(this, grid, tr("Title"), new cTitlePhraseWheel(this), "_PRW_title");
    m_PRW_firstname = add_row(this, grid, tr("First name"), new cFirstnamePhraseWheel(this), "_PRW_firstname");
    m_PRW_lastname = add_row(this, grid, tr("Last name"), new cLastnamePhraseWheel(this), "_PRW_lastname");
    m_PRW_nick = add_row(this, grid, tr("Nick name"), new cNicknamePhraseWheel(this), "_PRW_nick");
    m_PRW_dob = add_row(this, grid, tr("Date of birth"), new qzDateTimeInput::cFuzzyTimestampInput(this), "_PRW_dob");
    m_PRW_dob->SetToolTip(to_wx(tr("The date of birth for this person.")));
    m_PRW_gender = add_row(this, grid, tr("Gender"), new cGenderSelectionPhraseWheel(this), "_PRW_gender");
    m_PRW_dod = add_row(this, grid, tr("Date of death"), new qzDateTimeInput::cDateInputPhraseWheel(this), "_PRW_dod");
    m_PRW_dod->SetToolTip(to_wx(tr("The date of death.")));
    m_TCTRL_comment = add_row(this, grid, tr("Comment"), new wxTextCtrl(this, wxID_ANY), "_TCTRL_comment");
    m_TCTRL_comment->SetToolTip(to_wx(tr("Enter a comment relevant to this name (such as \"before marriage\").")));
    // Fills the label cell of this row, so that the checkbox lands in the second column under the
    // other fields.
    grid->AddSpacer(1);
    m_CHBOX_active = new wxCheckBox(this, wxID_ANY, to_wx(tr("Active name")));
    m_CHBOX_active->SetName("_CHBOX_active");
    m_CHBOX_active->SetToolTip(to_wx(tr("Check this to make this the currently active name.")));
    grid->Add(m_CHBOX_active);
    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(grid, wxSizerFlags(1).Expand().Border(wxALL, 5));
    SetSizer(outer);
    SetScrollRate(10, 10);
    // Works out the scrollable area from the sizer, so it must follow SetSizer().
    FitInside();
    m_PRW_firstname->add_callback_on_lose_focus([this] { on_firstname_left(); });
    // Fills the fields once all of them exist. Called from a constructor, this runs this class's
    // own refresh(), not an override in a derived class.
    refresh();
}

// Overwrites the fields from the held person and name, so unsaved input is lost. The name supplies
// the gender, while the person supplies the dates of birth and death.
bool cNameGenderDOBEditAreaPnl::refresh()
{
    m_PRW_title->SetText(m_name.title().value_or(""), {});
    m_PRW_firstname->SetText(m_name.firstnames(), {.data = cValue(m_name.firstnames())});
    m_PRW_lastname->SetText(m_name.lastnames(), {.data = cValue(m_name.lastnames())});
    m_PRW_nick->SetText(m_name.preferred().value_or(""), {});
    // The text shows the date down to the minute, while the data carries the original value. An
    // unknown date empties both.
    if (const auto dob = m_person.dob())
        m_PRW_dob->SetText(m_person.get_formatted_dob({.format = "%Y-%m-%d %H:%M",
                                                       .encoding = qzDateTime::process_encoding()}),
                           {.data = cValue(*dob)});
    else
        m_PRW_dob->SetText("", {});
    m_PRW_gender->select_gender(m_name.gender());
    m_CHBOX_active->SetValue(m_name.active_name());
    if (const auto dod = m_person.deceased())
        m_PRW_dod->SetText(minutes_of(dod), {.data = cValue(*dod)});
    else
        m_PRW_dod->SetText("", {});
    m_TCTRL_comment->SetValue(to_wx(m_name.comment().value_or("")));
    return true;
}

// Suggests a gender for the first name once the focus leaves that field. The look-up gets a copy
// of the text and never reads the widget itself.
void cNameGenderDOBEditAreaPnl::on_firstname_left()
{
    const std::string first = qzTools::trim(m_PRW_firstname->text());
    if (first.empty()) return;
    // The map's names compare as text: a typed "%" is a letter.
    m_gender_lookup.submit([first] { return qzPerson::map_firstnames2gender(first); },
                           [this](std::optional<std::string> gender) {
                               // A name without a known gender leaves the field as it is. A known
                               // one replaces the current choice, including one made by hand.
                               if (gender) m_PRW_gender->select_gender(gender);
                           });
}

// Goes through all the checks instead of stopping at the first failure, so several fields can be
// marked in one go. A failed check takes the focus, so the last one to fail keeps it: with gender
// and last name both missing, the cursor ends in the last name.
bool cNameGenderDOBEditAreaPnl::valid_for_save()
{
    bool ok = true;
    const bool gender_ok = m_PRW_gender->gender().has_value();
    m_PRW_gender->display_as_valid(gender_ok);
    if (!gender_ok) {
        ok = false;
        m_PRW_gender->SetFocus();
    }
    const bool dob_ok = m_PRW_dob->is_valid_timestamp();
    m_PRW_dob->display_as_valid(dob_ok);
    if (!dob_ok) {
        ok = false;
        qzDispatcher::send_statustext(
            subst(tr("Cannot parse <%s> into proper timestamp."), {qzTools::trim(m_PRW_dob->text())}), true);
        m_PRW_dob->SetFocus();
    }
    const bool dod_ok = m_PRW_dod->is_valid_timestamp(true);
    if (!dod_ok) {
        ok = false;
        qzDispatcher::send_statustext(tr("Invalid date of death."), true);
        m_PRW_dod->SetFocus();
    }
    // Blanks alone do not count as a name, because the text is trimmed before the test.
    const bool last_ok = !qzTools::trim(m_PRW_lastname->text()).empty();
    m_PRW_lastname->display_as_valid(last_ok);
    if (!last_ok) {
        ok = false;
        m_PRW_lastname->SetFocus();
    }
    const bool first_ok = !qzTools::trim(m_PRW_firstname->text()).empty();
    m_PRW_firstname->display_as_valid(first_ok);
    if (!first_ok) {
        ok = false;
        m_PRW_firstname->SetFocus();
    }
    return ok;
}

// Returns no job when a field is refused. Otherwise the widgets are read here, before the job
// runs, and the job works on that copy.
std::optional<cNameGenderDOBEditAreaPnl::cJob> cNameGenderDOBEditAreaPnl::save_job()
{
    if (!valid_for_save()) return std::nullopt;
    qzPersonStores::cNameInput d{.person = m_person, .name = m_name};
    d.gender = m_PRW_gender->gender();
    // With a blank field, or no timestamp from the input, the date of birth is not assigned here.
    if (!qzTools::trim(m_PRW_dob->text()).empty())
        if (auto ts = m_PRW_dob->GetFuzzyTimestamp()) d.dob = ts->get_pydt();
    d.title = none_if_empty(qzTools::trim(m_PRW_title->text()));
    d.deceased = m_PRW_dod->date();
    // First and last names skip none_if_empty, since valid_for_save() has already refused blank
    // ones.
    d.firstnames = qzTools::trim(m_PRW_firstname->text());
    d.lastnames = qzTools::trim(m_PRW_lastname->text());
    d.active = m_CHBOX_active->GetValue();
    d.nickname = none_if_empty(qzTools::trim(m_PRW_nick->text()));
    d.comment = none_if_empty(trimmed(m_TCTRL_comment->GetValue()));
    // The closure owns the whole input and can run without the panel. The name that store_name()
    // returns is what saved() receives.
    return cJob([d = std::move(d)] { return qzPersonStores::store_name(d); });
}

// Keeps the stored name in place of the one the editor was opened with, so a later refresh() or
// save starts from it.
bool cNameGenderDOBEditAreaPnl::saved(cPersonName answer)
{
    m_name = std::move(answer);
    return true;
}

// Logs and shows the reason. The fields are not touched, so the user can correct the input and try
// again.
void cNameGenderDOBEditAreaPnl::save_failed(std::exception_ptr error)
{
    _log.error("cannot save name: {}", error_text(error));
    qzGuiHelpers::qz_show_error(tr("Cannot save name.") + "\n\n" + error_text(error), tr("Saving name"));
}

// Blocks until the dialog closes. The panel holds its own copies of person and name, so the
// caller's objects do not change; a caller that shows them has to read them again.
bool edit_name(wxWindow* parent, const cIdentity& person, const cPersonName& name, const std::string& title)
{
    auto* panel = new cNameGenderDOBEditAreaPnl(parent, person, name);
    qzEditAreaTasks::cTaskEditAreaDlg dlg(parent, panel, {.title = title});
    return dlg.ShowModal() == wxID_OK;
}

cPersonNamesManagerPnl::cPersonNamesManagerPnl(wxWindow* parent, std::optional<cIdentity> person)
    : cPersonRowsManagerPnl(parent, &cPersonNamesManagerPnl::read_rows)
{
    SetName("cPersonNamesManagerPnl");
    set_columns(std::vector<std::string>{tr("Active"), tr("Lastname"), tr("Firstname(s)"), tr("Preferred Name"),
                                         tr("Comment")});
    // Finds the button by its window name. If there is none, or it is not a wxButton, the label is
    // simply not changed.
    if (auto* edit = dynamic_cast<wxButton*>(FindWindow("_BTN_edit"))) edit->SetLabel(to_wx(tr("Clone and &edit")));
    // Collects the names from the list's rows rather than from the database, so it sees what is on
    // display. Rows without a name attached are skipped.
    auto names_shown = [this] {
        std::vector<cPersonName> out;
        for (long row = 0; row < list().GetItemCount(); ++row)
            if (const auto* n = list().get_item_data<cPersonName>(row)) out.push_back(*n);
        return out;
    };
    // Returns true only when the editor saved something. A missing person or a missing active name
    // is reported in the status line and gives false.
    set_new_callback([this, names_shown] {
        if (!identity()) {
            qzDispatcher::send_statustext(tr("No person to add a name to."), true);
            return false;
        }
        // Started from the active name; a person without one has no
        // name to start from.
        for (const auto& n : names_shown())
            if (n.active_name()) return edit_name(this, *identity(), n, tr("Adding new name"));
        qzDispatcher::send_statustext(tr("This person has no active name to start from: clone one of the names."),
                                      true);
        return false;
    });
    set_edit_callback([this](const qzListWidgets::cItemData& data) {
        if (!identity()) return false;
        return edit_name(this, *identity(), data.as<cPersonName>(), tr("Cloning name"));
    });
    // Returning no job means nothing is deleted. The rules are tested before the question is
    // asked, so the user does not confirm a deletion that is then refused.
    set_delete_task([this](const qzListWidgets::cItemData& data) -> std::optional<qzListWidgets::cDeleteJob> {
        if (!identity()) return std::nullopt;
        const auto& name = data.as<cPersonName>();
        // Counts the rows on display: with one row left a person would end up without a name.
        if (list().GetItemCount() <= 1) {
            qzDispatcher::send_statustext(tr("Cannot delete the only name of a person."), true);
            return std::nullopt;
        }
        // Refused so that deleting cannot leave the person without an active name, which the
        // handler for new names needs as its starting point.
        if (name.active_name()) {
            qzDispatcher::send_statustext(
                tr("Cannot delete the active name of a person. Make another name active first."), true);
            return std::nullopt;
        }
        if (!ask(this, tr("Deleting name"),
                 tr("It is often advisable to keep old names around and\njust create a new \"currently active\" "
                    "name.\n\nThis allows finding the patient by both the old\nand the new name (think before/after "
                    "marriage).\n\nDo you still want to really delete\nthis name from the patient ?")))
            return std::nullopt;
        // The job takes copies of person and name, so it does not depend on the list's row. It is
        // mutable because delete_name() is called on its own copy of the person.
        return removal([person = *identity(), name]() mutable { person.delete_name(name); });
    });
    // Comes last, after the columns and handlers are in place.
    set_identity(std::move(person));
}

// Static and given its own copy of the person, so it uses no widget or panel state and can run on
// the task runner.
qzListWidgets::cListItems cPersonNamesManagerPnl::read_rows(cIdentity person)
{
    qzListWidgets::cListItems items;
    // Creates the data vector up front, so a person without names yields an empty vector and not
    // an absent one.
    items.data.emplace();
    for (auto& n : person.get_names()) {
        // The row must be built before the name is moved into the data below. Both vectors grow by
        // one in each pass, so row 3 always belongs to data item 3.
        items.rows.emplace_back(std::vector<std::string>{n.active_name() ? "X" : "", n.lastnames(), n.firstnames(),
                                                         n.preferred().value_or(""), n.comment().value_or("")});
        items.data->emplace_back(std::move(n));
    }
    return items;
}

// ---- external identifiers -----------------------------------------------------------------------

cExternalIDEditAreaPnl::cExternalIDEditAreaPnl(wxWindow* parent, std::optional<cExternalId> external_id)
    : wxScrolledWindow(parent, wxID_ANY), m_external_id(std::move(external_id))
{
    SetName("cExternalIDEditAreaPnl");
    auto* grid = new wxFlexGridSizer(2, 5, 5);
    grid->AddGrowableCol(1);
    m_PRW_type = add_row(this, grid, tr("ID Type"), new cExternalIDTypePhraseWheel(this), "_PRW_type");
    m_TCTRL_value = add_row(this, grid, tr("Value"), new wxTextCtrl(this, wxID_ANY), "_TCTRL_value");
    m_TCTRL_value->SetToolTip(to_wx(tr("Enter the actual ID (number, identifier, ...) here.")));
    m_PRW_issuer = add_row(this, grid, tr("Issuer"), new cExternalIDIssuerPhraseWheel(this), "_PRW_issuer");
    m_TCTRL_comment = add_row(this, grid, tr("Comment"), new wxTextCtrl(this, wxID_ANY), "_TCTRL_comment");
    m_TCTRL_comment->SetToolTip(to_wx(tr("Enter a comment on this external ID.")));
    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(grid, wxSizerFlags(1).Expand().Border(wxALL, 5));
    SetSizer(outer);
    SetScrollRate(10, 10);
    FitInside();
    // The handler looks up the issuer that goes with the chosen type.
    m_PRW_type->add_callback_on_lose_focus([this] { on_type_left(); });
    refresh();
}

// Leaves the fields alone when a new identifier is being entered.
bool cExternalIDEditAreaPnl::refresh()
{
    if (!m_external_id) return true;
    const auto& id = *m_external_id;
    // Shows the bare type name without an issuer part, but keeps the type's key as data, so
    // leaving the field can still look up the issuer.
    m_PRW_type->SetText(id.name(), {.data = cValue(id.pk_type())});
    m_TCTRL_value->SetValue(to_wx(id.value()));
    m_PRW_issuer->SetText(id.issuer().value_or(""), {});
    m_TCTRL_comment->SetValue(to_wx(id.comment().value_or("")));
    return true;
}

void cExternalIDEditAreaPnl::on_type_left()
{
    // A type without a key, such as one not picked from the list, has no issuer to look up.
    if (m_PRW_type->data().is_null()) return;
    const std::int64_t pk_type = m_PRW_type->data().as_int();
    m_issuer_lookup.submit(
        [pk_type] { return qzPerson::external_id_type_issuer(pk_type); },
        [this](std::optional<std::optional<std::string>> issuer) {
            // Two levels of "none": without an outer value the issuer field stays as it is, while
            // an outer value holding no issuer empties it.
            if (issuer) m_PRW_issuer->SetText(issuer->value_or(""), {});
        });
}

// Type and value are required, issuer and comment are not. Both required fields are coloured
// before returning, and when both are empty the focus ends in the value.
std::optional<cExternalIDEditAreaPnl::cJob> cExternalIDEditAreaPnl::save_job()
{
    const std::string type_text = qzTools::trim(m_PRW_type->text());
    const std::string value = trimmed(m_TCTRL_value->GetValue());
    show_valid(m_PRW_type, !type_text.empty());
    show_valid(m_TCTRL_value, !value.empty());
    if (type_text.empty()) m_PRW_type->SetFocus();
    if (value.empty()) m_TCTRL_value->SetFocus();
    if (type_text.empty() || value.empty()) return std::nullopt;
    // The owner has to set the identity before saving; edit_external_id() does so right after
    // creating the panel.
    if (!identity) {
        qzDispatcher::send_statustext(tr("Cannot save external ID: no person."), true);
        return std::nullopt;
    }
    // The type goes by name and issuer: a picked type's key is not used.
    const std::string type_name = cExternalIDTypePhraseWheel::type_name_of(type_text);
    const auto issuer = none_if_empty(qzTools::trim(m_PRW_issuer->text()));
    const auto comment = none_if_empty(trimmed(m_TCTRL_comment->GetValue()));
    // Chooses between the two ways to store: a held identifier supplies its key and is updated,
    // without one a new identifier is added.
    const std::optional<std::int64_t> pk_id =
        m_external_id ? std::optional(m_external_id->pk_id()) : std::nullopt;
    // Holds copies of all the inputs, so nothing is read from the fields while it runs. It returns
    // no value, which is why saved() takes none.
    return cJob([person = *identity, pk_id, type_name, value, issuer, comment]() mutable {
        if (pk_id)
            person.update_external_id(*pk_id, type_name, value, issuer, comment);
        else
            person.add_external_id(type_name, value, {.issuer = issuer, .comment = comment});
    });
}

// Nothing to take over: the held identifier stays the one the editor was opened with.
bool cExternalIDEditAreaPnl::saved() { return true; }

void cExternalIDEditAreaPnl::save_failed(std::exception_ptr error)
{
    _log.error("cannot save external ID: {}", error_text(error));
    qzGuiHelpers::qz_show_error(tr("Cannot save external ID.") + "\n\n" + error_text(error), tr("Saving external ID"));
}

// Without an identifier the editor adds a new one, with one it changes that one; the dialog title
// follows the same choice. Returns true when the dialog ends with OK.
bool edit_external_id(wxWindow* parent, const cIdentity& person, const std::optional<cExternalId>& external_id)
{
    auto* panel = new cExternalIDEditAreaPnl(parent, external_id);
    panel->identity = person;
    qzEditAreaTasks::cTaskEditAreaDlg dlg(
        parent, panel, {.title = external_id ? tr("Editing external ID") : tr("Adding new external ID")});
    return dlg.ShowModal() == wxID_OK;
}

cPersonIDsManagerPnl::cPersonIDsManagerPnl(wxWindow* parent, std::optional<cIdentity> person)
    : cPersonRowsManagerPnl(parent, &cPersonIDsManagerPnl::read_rows)
{
    SetName("cPersonIDsManagerPnl");
    set_columns(std::vector<std::string>{tr("ID type"), tr("Value"), tr("Issuer"), tr("Comment")});
    set_new_callback([this] {
        if (!identity()) {
            qzDispatcher::send_statustext(tr("No person to add an external ID to."), true);
            return false;
        }
        // Passing no identifier opens the editor in its adding mode.
        return edit_external_id(this, *identity());
    });
    set_edit_callback([this](const qzListWidgets::cItemData& data) {
        if (!identity()) return false;
        return edit_external_id(this, *identity(), data.as<cExternalId>());
    });
    set_delete_task([this](const qzListWidgets::cItemData& data) -> std::optional<qzListWidgets::cDeleteJob> {
        if (!identity()) return std::nullopt;
        if (!ask(this, tr("Deleting external ID"), tr("Do you really want to delete this\nexternal ID from the patient ?")))
            return std::nullopt;
        // The key is enough to delete by, so the job copies that and the person, not the whole
        // identifier.
        return removal([person = *identity(), pk = data.as<cExternalId>().pk_id()]() mutable {
            person.delete_external_id(pk);
        });
    });
    set_identity(std::move(person));
}

// Works like the reader for names: it uses no panel state and returns rows and data in the same
// order.
qzListWidgets::cListItems cPersonIDsManagerPnl::read_rows(cIdentity person)
{
    qzListWidgets::cListItems items;
    items.data.emplace();
    for (auto& id : person.get_external_ids()) {
        // Copies the texts out first, because the identifier is moved into the data two statements
        // on. A missing issuer or comment shows as an empty cell.
        items.rows.emplace_back(std::vector<std::string>{id.name(), id.value(), id.issuer().value_or(""),
                                                         id.comment().value_or("")});
        items.data->emplace_back(std::move(id));
    }
    return items;
}

}  // namespace qzDemographicsWidgets
