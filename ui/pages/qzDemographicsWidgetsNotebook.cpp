/*
 * Builds the Demographics page, which shows a person's contacts, identity and social network, and
 * carries out two commands: changing the primary occupation and disabling a person. The active
 * patient is copied into a plain record in active_person(); the page hands that copy to the
 * notebook, and the notebook's refresh passes it on to its three pages. Each editor reads its
 * widgets on the GUI thread, packs the plain values and a copy of the person into a job, and lets
 * a worker store them through stored(). The stored record comes back to a callback on the page,
 * which keeps it as the base for the next edit. The commands follow the same pattern but ask their
 * questions in modal dialogs between the steps.
 */
#include "qzDemographicsWidgetsNotebook.hpp"

#include "qzAuthWidgets.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPatSearchWidgets.hpp"
#include "qzPersonLookups.hpp"
#include "qzPersonPageHelpers.hpp"
#include "qzPersonPatient.hpp"
#include "qzPersonStaffLabel.hpp"
#include "qzProviderInboxWidgets.hpp"
#include "qzTools.hpp"
#include "qzWindowEvents.hpp"

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>

#include <initializer_list>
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
using qzPerson::cIdentity;
using qzValue::cValue;

const qzLog2::cLogger _log("qz.ui");

// The narrowest an identity field gets, in DIPs.
constexpr int k_identity_field_width = 200;

// The person as a plain record, whatever the holder holds.
std::optional<cIdentity> active_person()
{
    // Without an active patient the result is empty, and the callers take that as "show nobody" or
    // "do nothing".
    const auto& patient = qzPerson::qzCurrentPatient().patient();
    if (!patient) return std::nullopt;
    // The cast selects the cIdentity part, so what is returned is a record of its own and not a
    // reference into the holder, whose patient can be switched while a page still shows this one.
    return cIdentity(static_cast<const cIdentity&>(*patient));
}

std::string provider_label(const qzPerson::cStaff& staff)
{
    return qzPerson::staff_label(staff.short_alias(), staff.title(), staff.firstnames(), staff.lastnames());
}

// The store of one person, worker side: a refused store (changed
// meanwhile) is an error the page reports.
cIdentity stored(cIdentity person)
{
    // The person was taken by value, so a store that fails leaves the caller's record as it was.
    // The exception ends the job, and its message is what the failure callbacks show through
    // error_text().
    auto result = person.save();
    if (!result.ok()) throw std::runtime_error(result.message());
    return person;
}

}  // namespace

// ---- the identity editor ------------------------------------------------------------------

cIdentityEAPnl::cIdentityEAPnl(wxWindow* parent, wxWindowID id, std::optional<cIdentity> identity)
    : wxScrolledWindow(parent, id)
{
    SetName("cIdentityEAPnl");
    auto* grid = new wxFlexGridSizer(2, 5, 5);
    // Column 1 holds the fields; column 0, the labels, keeps its natural width when the window
    // grows.
    grid->AddGrowableCol(1);
    m_LBL_info = new wxStaticText(this, wxID_ANY, "");
    m_LBL_info->SetName("_LBL_info");
    grid->Add(new wxStaticText(this, wxID_ANY, to_wx(tr("Status"))), wxSizerFlags().CentreVertical());
    grid->Add(m_LBL_info, wxSizerFlags(1).Expand());
    m_PRW_dob = add_row(this, grid, tr("Born"), new qzDateTimeInput::cFuzzyTimestampInput(this), "_PRW_dob");
    m_PRW_dob->SetToolTip(to_wx(tr("The date of birth for this person.")));
    m_PRW_dod = add_row(this, grid, tr("Deceased"), new qzDateTimeInput::cDateInputPhraseWheel(this), "_PRW_dod");
    m_PRW_dod->SetToolTip(to_wx(tr("The date of death.")));
    m_PRW_gender = add_row(this, grid, tr("Gender"), new cGenderSelectionPhraseWheel(this), "_PRW_gender");
    m_PRW_ethnicity = add_row(this, grid, tr("Ethnicity"), new wxTextCtrl(this, wxID_ANY), "_PRW_ethnicity");
    m_PRW_ethnicity->Disable();
    m_PRW_title = add_row(this, grid, tr("Title"), new cTitlePhraseWheel(this), "_PRW_title");
    m_TCTRL_comment = add_row(this, grid, tr("Comment"), new wxTextCtrl(this, wxID_ANY), "_TCTRL_comment");
    m_TCTRL_comment->SetToolTip(to_wx(tr("A free-text comment on this person.")));
    // A date of birth and a title must fit without scrolling sideways.
    for (wxWindow* field : std::initializer_list<wxWindow*>{m_PRW_dob, m_PRW_dod, m_PRW_gender, m_PRW_ethnicity,
                                                            m_PRW_title, m_TCTRL_comment})
        field->SetMinSize(wxSize(FromDIP(k_identity_field_width), -1));
    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(grid, wxSizerFlags(1).Expand().Border(wxALL, 5));
    SetSizer(outer);
    // Vertical scrolling only: a window scrolling both ways asks its sizer
    // for the width of a scroll bar, and beside the names list that is all
    // it would get.
    SetScrollRate(0, 10);
    // Must follow SetSizer(), because the virtual size for scrolling is worked out from the sizer.
    FitInside();
    // Comes after all fields have been created, since the refresh hooks of this class write into
    // them without checking for null.
    init_edit_area(identity);
}

// Fills the fields from the record the edit area holds and reports false when it holds no
// cIdentity. Each optional value has its own branch for "missing", so nothing of a previously
// shown person stays behind in a field.
bool cIdentityEAPnl::_refresh_from_existing()
{
    const auto* person = data_as<cIdentity>();
    if (person == nullptr) return false;
    cIdentity p = *person;
    m_LBL_info->SetLabel(to_wx(subst(tr("ID: #%s"), {std::to_string(p.ID())})));
    // The text is for reading and stops at the minute, while the full timestamp travels along as
    // the field's data. A birth at 1980-03-05 14:30:20 shows as "1980-03-05 14:30".
    if (const auto dob = p.dob())
        m_PRW_dob->SetText(p.get_formatted_dob({.format = "%Y-%m-%d %H:%M", .encoding = qzDateTime::process_encoding()}),
                           {.data = cValue(*dob)});
    else
        m_PRW_dob->SetText("", {});
    // Same split as for the date of birth: minute text to read, the exact value as data. A living
    // person gets empty text and no data.
    if (const auto dod = p.deceased())
        m_PRW_dod->SetText(qzDateTime::pydt_strftime(*dod, {.format = "%Y-%m-%d %H:%M", .accuracy = qzDateTime::acc_minutes}),
                           {.data = cValue(*dod)});
    else
        m_PRW_dod->SetText("", {});
    m_PRW_gender->select_gender(p.gender());
    // Only the text is set, without data; save_job() also reads the title back as text.
    m_PRW_title->SetText(p.title().value_or(""), {});
    m_TCTRL_comment->SetValue(to_wx(p.comment().value_or("")));
    return true;
}

// Runs all checks even after one has failed, so that one attempt brings up every problem. Each
// failing check takes the focus, so the last one wins: with gender and date of birth both wrong,
// the cursor ends in the date of birth.
bool cIdentityEAPnl::_valid_for_save()
{
    bool ok = true;
    // A gender is required: without a selected one the person cannot be saved from here.
    const bool gender_ok = m_PRW_gender->gender().has_value();
    m_PRW_gender->display_as_valid(gender_ok);
    if (!gender_ok) {
        ok = false;
        m_PRW_gender->SetFocus();
    }
    if (m_PRW_dob->is_valid_timestamp()) {
        show_valid(m_PRW_dob, true);
    } else {
        ok = false;
        qzDispatcher::send_statustext(
            subst(tr("Cannot parse <%s> into proper timestamp."), {qzTools::trim(m_PRW_dob->text())}), true);
        show_valid(m_PRW_dob, false);
        m_PRW_dob->SetFocus();
    }
    // Checked after the other two, so a wrong date of death has the focus in the end, whatever
    // else failed.
    if (!m_PRW_dod->is_valid_timestamp(true)) {
        ok = false;
        qzDispatcher::send_statustext(tr("Invalid date of death."), true);
        m_PRW_dod->SetFocus();
    }
    return ok;
}

// Validates, then takes every value out of the widgets while still on the GUI thread; the returned
// job works on these copies alone and touches no window. An empty result means there is nothing to
// store, either because of the mode or because a field is invalid.
std::optional<cIdentityEAPnl::cJob> cIdentityEAPnl::save_job()
{
    // This editor never makes a person.
    if (mode() != qzEditArea::eMode::edit) return std::nullopt;
    if (!_valid_for_save()) return std::nullopt;
    // Stays empty for a blank field, and storing then clears the date of birth.
    std::optional<qzDateTime::cDateTime> dob;
    if (!qzTools::trim(m_PRW_dob->text()).empty())
        if (auto ts = m_PRW_dob->GetFuzzyTimestamp()) dob = ts->get_pydt();
    // Dereferencing the held record relies on edit mode being set only once there is a person, as
    // the Identity page's refresh() does. Starting from that record keeps the properties this
    // editor does not show. Blank title and comment become "no value" instead of empty strings.
    return cJob([person = *data_as<cIdentity>(), gender = m_PRW_gender->gender(), dob,
                 title = none_if_empty(qzTools::trim(m_PRW_title->text())), deceased = m_PRW_dod->date(),
                 comment = none_if_empty(trimmed(m_TCTRL_comment->GetValue()))]() mutable {
        person.set_gender(gender);
        person.set_dob(dob);
        person.set_title(title);
        person.set_deceased(deceased);
        person.set_comment(comment);
        // Moves the captured person out, so a job is good for a single run.
        return stored(std::move(person));
    });
}

// Replaces the held record by the one that was just stored. The next save then starts from the
// current state; starting from the older copy could get it refused as changed meanwhile.
bool cIdentityEAPnl::saved(qzPerson::cIdentity answer)
{
    set_data(std::any(std::move(answer)));
    return true;
}

// The held record and the fields are left alone here, so the user's input is still there for
// another try.
void cIdentityEAPnl::save_failed(std::exception_ptr error)
{
    _log.error("cannot save identity: {}", error_text(error));
    qzGuiHelpers::qz_show_error(tr("Cannot save identity.") + "\n\n" + error_text(error), tr("Saving identity"));
}

// ---- the Identity page ---------------------------------------------------------------------

cPersonIdentityManagerPnl::cPersonIdentityManagerPnl(wxWindow* parent, wxWindowID id) : wxScrolledWindow(parent, id)
{
    SetName("cPersonIdentityManagerPnl");
    // The child windows belong to their parent, which destroys them; the member pointers only
    // refer to them and must not be deleted.
    m_PNL_identity = new cIdentityEAPnl(this);
    m_PNL_identity->SetName("_PNL_identity");
    m_BTN_save_identity = new wxButton(this, wxID_SAVE, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    m_BTN_save_identity->SetName("_BTN_save_identity");
    m_BTN_save_identity->SetToolTip(to_wx(tr("Save the identity details.")));
    m_BTN_reload_identity =
        new wxButton(this, wxID_REVERT_TO_SAVED, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    m_BTN_reload_identity->SetName("_BTN_reload_identity");
    m_BTN_reload_identity->SetToolTip(to_wx(tr("Reload identity from the database.")));
    m_PNL_names = new cPersonNamesManagerPnl(this);
    m_PNL_names->SetName("_PNL_names");
    m_PNL_ids = new cPersonIDsManagerPnl(this);
    m_PNL_ids->SetName("_PNL_ids");

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(m_BTN_save_identity, wxSizerFlags().Border(wxRIGHT, 5));
    buttons->Add(m_BTN_reload_identity);
    auto* left = new wxBoxSizer(wxVERTICAL);
    left->Add(m_PNL_identity, wxSizerFlags(1).Expand());
    left->Add(buttons, wxSizerFlags().Border(wxALL, 5));
    // The identity editor and the names share the width 2 to 3, so of 500 pixels about 200 go to
    // the editor and 300 to the names, as far as their minimum sizes allow.
    auto* upper = new wxBoxSizer(wxHORIZONTAL);
    upper->Add(left, wxSizerFlags(2).Expand());
    upper->Add(m_PNL_names, wxSizerFlags(3).Expand().Border(wxLEFT, 5));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(upper, wxSizerFlags(1).Expand().Border(wxALL, 5));
    sizer->Add(m_PNL_ids, wxSizerFlags(1).Expand().Border(wxALL, 5));
    SetSizer(sizer);
    SetScrollRate(10, 10);

    m_BTN_save_identity->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        m_save.start(
            *m_PNL_identity, {m_BTN_save_identity, m_BTN_reload_identity, m_PNL_identity},
            [this](bool stored) {
                // Brings this page's own copy up to date with the editor's. Without it, a later
                // refresh() would hand the values from before the save to all three panels again.
                if (stored) m_identity = *m_PNL_identity->data_as<cIdentity>();
            },
            [] { qzDispatcher::send_statustext(tr("Cannot save identity. Incomplete information."), true); });
    });
    m_BTN_reload_identity->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { m_PNL_identity->refresh(); });
}

// Takes the person and shows it at once; an empty value stands for no person.
void cPersonIdentityManagerPnl::set_identity(const std::optional<cIdentity>& person)
{
    m_identity = person;
    refresh();
}

void cPersonIdentityManagerPnl::refresh()
{
    m_PNL_names->set_identity(m_identity);
    m_PNL_ids->set_identity(m_identity);
    // The order matters. New mode first makes sure that edit mode is not left over from an earlier
    // person while the data is exchanged, and edit mode is set only when a person is in place.
    // Without a person the editor stays in new mode, where save_job() yields nothing.
    m_PNL_identity->set_mode(qzEditArea::eMode::new_);
    m_PNL_identity->set_data(m_identity);
    if (m_identity) m_PNL_identity->set_mode(qzEditArea::eMode::edit);
}

// ---- the Social network page ---------------------------------------------------------------

std::string emergency_contact_hint()
{
    return tr("Link another person in this database as the emergency contact.");
}

// Collects everything that needs the database in one go, so that show() only has to fill widgets.
// Parts that are missing stay empty in the result, and the tooltip then is the plain hint.
cSocialNetwork read_social_network(const cIdentity& given)
{
    cIdentity person = given;
    cSocialNetwork out;
    out.contact_tooltip = emergency_contact_hint();
    if (auto contact = person.emergency_contact_in_database()) {
        // The text is the hint, a blank line, the description, and after another blank line one
        // line per channel, for instance "phone: 555 (confidential !)" for a confidential one.
        std::string tip = emergency_contact_hint() + "\n\n" + contact->get_description_gender() + "\n";
        for (const auto& c : contact->get_comm_channels()) {
            tip += "\n" + c.l10n_comm_type() + ": " + c.url();
            if (c.is_confidential()) tip += tr(" (confidential !)");
        }
        // The tooltip has to be finished before the contact is moved into the result, as it is
        // built from the contact.
        out.contact_tooltip = tip;
        out.contact = std::move(contact);
    }
    out.pk_provider = person.pk_primary_provider();
    if (out.pk_provider)
        if (auto staff = qzPerson::cStaff::load(*out.pk_provider)) out.provider_label = provider_label(*staff);
    return out;
}

cPersonSocialNetworkManagerPnl::cPersonSocialNetworkManagerPnl(wxWindow* parent, wxWindowID id) : wxPanel(parent, id)
{
    SetName("cPersonSocialNetworkManagerPnl");
    auto* grid = new wxFlexGridSizer(2, 5, 5);
    grid->AddGrowableCol(1);
    // Row 1 is the free-text field, the one part of the grid that gains from extra height.
    grid->AddGrowableRow(1);
    grid->Add(new wxStaticText(this, wxID_ANY, to_wx(tr("Emergency contact"))), wxSizerFlags().CentreVertical());
    auto* contact_row = new wxBoxSizer(wxHORIZONTAL);
    m_TCTRL_person = new qzPatSearchWidgets::cPersonSearchCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                                              wxDefaultSize, wxBORDER_NONE);
    m_TCTRL_person->SetName("_TCTRL_person");
    m_TCTRL_person->SetToolTip(to_wx(emergency_contact_hint()));
    m_BTN_remove_contact = new wxButton(this, wxID_REMOVE, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    m_BTN_remove_contact->SetName("_BTN_remove_contact");
    m_BTN_activate_contact =
        new wxButton(this, wxID_ANY, to_wx(tr("Activate")), wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    m_BTN_activate_contact->SetName("_BTN_activate_contact");
    m_BTN_activate_contact->SetToolTip(to_wx(tr("Make the emergency contact the active patient.")));
    contact_row->Add(m_TCTRL_person, wxSizerFlags(1).Expand());
    contact_row->Add(m_BTN_remove_contact, wxSizerFlags().Border(wxLEFT, 5));
    contact_row->Add(m_BTN_activate_contact, wxSizerFlags().Border(wxLEFT, 5));
    grid->Add(contact_row, wxSizerFlags(1).Expand());
    // Fills the label cell of row 1, so that the free-text field lands in the second column under
    // the search field. Without it, every later cell would shift by one.
    grid->AddSpacer(1);
    m_TCTRL_er_contact = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                        wxTE_MULTILINE | wxTE_WORDWRAP | wxBORDER_NONE);
    m_TCTRL_er_contact->SetName("_TCTRL_er_contact");
    m_TCTRL_er_contact->SetToolTip(to_wx(
        tr("Name, relation, and contact details for person to notify in case of emergency/serious trouble.")));
    grid->Add(m_TCTRL_er_contact, wxSizerFlags(1).Expand());
    m_PRW_provider = add_row(this, grid, tr("Primary doctor"), new qzProviderInboxWidgets::cProviderPhraseWheel(this),
                             "_PRW_provider");
    // Here an emptied field means "no primary doctor".
    m_PRW_provider->selection_only = false;
    m_BTN_save = new wxButton(this, wxID_SAVE);
    m_BTN_save->SetName("_BTN_save");
    m_BTN_save->SetDefault();
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(grid, wxSizerFlags(1).Expand().Border(wxALL, 5));
    sizer->Add(m_BTN_save, wxSizerFlags().CentreHorizontal().Border(wxALL, 5));
    SetSizer(sizer);

    m_BTN_save->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_save(); });
    m_BTN_remove_contact->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_remove(); });
    m_BTN_activate_contact->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_activate(); });
}

// Takes over the person and starts filling the page; the linked contact and the doctor arrive
// later, from the worker.
void cPersonSocialNetworkManagerPnl::set_identity(const std::optional<cIdentity>& person)
{
    m_identity = person;
    refresh();
}

void cPersonSocialNetworkManagerPnl::refresh()
{
    if (!m_identity) {
        // A load for the previous person may still be running; its answer would fill the fields
        // again right after they were emptied here.
        m_load.cancel();
        m_TCTRL_er_contact->SetValue("");
        m_TCTRL_person->set_person(qzPatSearchWidgets::cHeldPerson{});
        m_TCTRL_person->SetToolTip(to_wx(emergency_contact_hint()));
        m_PRW_provider->SetText("", {});
        return;
    }
    // The free text is part of the record and can be shown right away. The linked contact, its
    // tooltip and the doctor's label need further reads, so they come through show() when the
    // worker has answered.
    m_TCTRL_er_contact->SetValue(to_wx(m_identity->emergency_contact().value_or("")));
    m_load.submit([person = *m_identity] { return read_social_network(person); },
                  [this](cSocialNetwork network) { show(std::move(network)); },
                  [](std::exception_ptr e) { _log.error("cannot read the social network: {}", error_text(e)); });
}

void cPersonSocialNetworkManagerPnl::show(cSocialNetwork network)
{
    // The contact becomes a shared object here because the search field holds its person by shared
    // pointer. An empty holder clears the field.
    if (network.contact)
        m_TCTRL_person->set_person(std::make_shared<cIdentity>(std::move(*network.contact)));
    else
        m_TCTRL_person->set_person(qzPatSearchWidgets::cHeldPerson{});
    // After the field's own display of the person, which sets its tooltip.
    CallAfter([this, tip = network.contact_tooltip] { m_TCTRL_person->SetToolTip(to_wx(tip)); });
    // The label is what the user sees, the key is what on_save() reads back from the field's data.
    if (network.pk_provider)
        m_PRW_provider->SetText(network.provider_label, {.data = cValue(*network.pk_provider)});
    else
        m_PRW_provider->SetText("", {});
}

// The common path of Save and Remove. The change is applied on the worker to a copy of the person,
// so it must carry plain values and never touch a widget; both callers capture their values
// beforehand. The page's own record is replaced only after the store succeeded.
void cPersonSocialNetworkManagerPnl::store(std::function<void(cIdentity&)> change)
{
    if (!m_identity) return;
    for (wxWindow* w : std::initializer_list<wxWindow*>{m_BTN_save, m_BTN_remove_contact, m_BTN_activate_contact})
        w->Disable();
    // Shared by the success and the failure callback. A path that did not call it would leave the
    // three buttons disabled.
    auto release = [this] {
        for (wxWindow* w : std::initializer_list<wxWindow*>{m_BTN_save, m_BTN_remove_contact, m_BTN_activate_contact})
            w->Enable();
    };
    m_store.submit(
        [person = *m_identity, change = std::move(change)]() mutable {
            change(person);
            return stored(std::move(person));
        },
                   [this, release](cIdentity now) {
                       release();
                       // The stored record becomes the base of the next change, and the refresh
                       // reads the contact and the doctor anew, since either may just have
                       // changed.
                       m_identity = std::move(now);
                       refresh();
                   },
                   [release](std::exception_ptr e) {
                       release();
                       _log.error("cannot save the social network: {}", error_text(e));
                       qzGuiHelpers::qz_show_error(tr("Cannot save the social network.") + "\n\n" + error_text(e));
                   });
}

// Gathers the three inputs as plain values and passes them to store() as one change, so they are
// written by a single save of the person.
void cPersonSocialNetworkManagerPnl::on_save()
{
    if (!m_identity) return;
    const auto text = none_if_empty(trimmed(m_TCTRL_er_contact->GetValue()));
    // An emptied search field keeps the link: only Remove clears it.
    std::optional<std::int64_t> contact;
    if (auto held = qzPatSearchWidgets::person_of(m_TCTRL_person->person())) contact = held->ID();
    std::optional<std::int64_t> provider;
    // The doctor counts only when the field has both text and data. Text is checked as well as
    // data, so a field the user has blanked gives no key, whatever data it may still carry.
    if (!qzTools::trim(m_PRW_provider->text()).empty() && !m_PRW_provider->data().is_null())
        provider = m_PRW_provider->data().as_int();
    // The two links are treated differently: an empty contact is skipped, an empty doctor is
    // written. With 42 as the stored contact and both fields emptied, the person keeps contact 42
    // and loses the primary doctor.
    store([text, contact, provider](cIdentity& person) {
        person.set_emergency_contact(text);
        if (contact) person.set_pk_emergency_contact(contact);
        person.set_pk_primary_provider(provider);
    });
}

// Clears the link explicitly, which on_save() does not do. The free text about the contact is a
// separate property and is not changed by this.
void cPersonSocialNetworkManagerPnl::on_remove()
{
    if (!m_identity) return;
    m_TCTRL_person->set_person(qzPatSearchWidgets::cHeldPerson{});
    store([](cIdentity& person) { person.set_pk_emergency_contact(std::optional<std::int64_t>()); });
}

void cPersonSocialNetworkManagerPnl::on_activate()
{
    // The person comes from the search field and not from the stored link, so a contact that was
    // picked but not yet saved can be activated too. An empty field makes the button do nothing.
    auto contact = qzPatSearchWidgets::person_of(m_TCTRL_person->person());
    if (!contact) return;
    // Held until the switch has answered: a save here meanwhile would
    // store the patient that is about to go.
    qzPatSearchWidgets::set_active_patient(m_activation, qzPatSearchWidgets::cActivationArg(contact), false,
                                           qzPatSearchWidgets::holding(this, {}));
}

// ---- the notebook and the page --------------------------------------------------------------

cPersonDemographicsEditorNb::cPersonDemographicsEditorNb(wxWindow* parent, wxWindowID id)
    : wxNotebook(parent, id, wxDefaultPosition, wxDefaultSize, wxNB_TOP | wxNB_MULTILINE | wxBORDER_NONE,
                 "cPersonDemographicsEditorNb")
{
    m_PNL_contacts = new qzPersonContactWidgets::cPersonContactsManagerPnl(this);
    m_PNL_identity = new cPersonIdentityManagerPnl(this);
    m_PNL_social = new cPersonSocialNetworkManagerPnl(this);
    AddPage(m_PNL_contacts, to_wx(tr("Contacts")), true);
    AddPage(m_PNL_identity, to_wx(tr("Identity")));
    AddPage(m_PNL_social, to_wx(tr("Social network")));
    SetSelection(0);
}

// Gives the stored person to all three pages, including an empty one, so that they cannot show
// different people.
bool cPersonDemographicsEditorNb::refresh()
{
    m_PNL_contacts->set_identity(m_identity);
    m_PNL_identity->set_identity(m_identity);
    m_PNL_social->set_identity(m_identity);
    return true;
}

cNotebookedPatEditionPanel::cNotebookedPatEditionPanel(wxWindow* parent, wxWindowID id)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE), cRegetOnPaintMixin(this)
{
    SetName("cNotebookedPatEditionPanel");
    m_notebook = new cPersonDemographicsEditorNb(this);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_notebook, wxSizerFlags(1).Expand());
    SetSizer(sizer);
    // Both events only mark the data as stale; the actual reading waits until the page is painted.
    // Several events in a row therefore need no work while the page is hidden.
    qzWindowEvents::subscribe<qzDispatcher::cPatientChanging>(
        *this, [this](const qzDispatcher::cPatientChanging&) { _schedule_data_reget(); });
    qzWindowEvents::subscribe<qzDispatcher::cPatientSelected>(
        *this, [this](const qzDispatcher::cPatientSelected&) { _schedule_data_reget(); });
}

bool cNotebookedPatEditionPanel::_populate_with_data()
{
    // The active patient is in memory: the pages read the rest themselves.
    m_notebook->set_identity(active_person());
    return m_notebook->refresh();
}

// ---- commands -------------------------------------------------------------------------------

void edit_occupation()
{
    // Works in three steps: a worker reads the recorded jobs, the dialog asks on the GUI thread,
    // and a second task stores the answer. The person is copied at the start, so the answer goes
    // to the patient the command was called for even if another one becomes active meanwhile.
    auto person = active_person();
    if (!person) {
        qzDispatcher::send_statustext(tr("No active patient."), true);
        return;
    }
    qzTasks::submit(
        [p = *person]() mutable { return qzPerson::person_jobs(p); },
        [p = *person](std::vector<qzPerson::cPersonJob> jobs) {
            std::string current;
            std::string when;
            // The first job in the list is taken as the current occupation. With an empty list
            // both texts stay empty, and the dialog opens with a blank field.
            if (!jobs.empty()) {
                current = jobs.front().l10n_occupation;
                // The date is optional in the record and is shown as month and year: 15 March 2021
                // becomes "03/2021".
                if (const auto& at = jobs.front().modified_when)
                    when = qzDateTime::pydt_strftime(*at, {.format = "%m/%Y"});
            }
            wxTextEntryDialog dlg(nullptr,
                                  to_wx(subst(tr("Please enter the primary occupation of the patient.\n\nCurrently "
                                                 "recorded:\n\n %s (last updated %s)"),
                                              {current, when})),
                                  to_wx(tr("Editing primary occupation")), to_wx(current));
            if (dlg.ShowModal() != wxID_OK) return;
            // Trimmed first, so an answer made of spaces counts as blank and ends the command
            // without a store.
            const std::string answer = trimmed(dlg.GetValue());
            if (answer.empty()) return;
            qzTasks::submit(
                [p, answer]() mutable {
                    // Runs on this task's own copy of the person; the lambda is mutable because
                    // replacing the occupations is a call on that copy.
                    p.replace_occupations(answer);
                    return true;
                },
                [](bool) { qzDispatcher::send_statustext(tr("Occupation saved.")); },
                [](std::exception_ptr e) {
                    _log.error("cannot save the occupation: {}", error_text(e));
                    qzGuiHelpers::qz_show_error(tr("Cannot save the occupation.") + "\n\n" + error_text(e));
                });
        },
        [](std::exception_ptr e) { _log.error("cannot read the occupations: {}", error_text(e)); });
}

qzTasks::cTask disable_identity(const cIdentity& given, std::function<void(bool)> answer)
{
    // For the ways out that submit nothing: reports the result at once and returns an empty task.
    // It refers to the callback instead of copying it, so it may only be used before the callback
    // is moved into the submitted task further down.
    auto tell = [&answer](bool result) {
        if (answer) answer(result);
        return qzTasks::cTask();
    };
    cIdentity person = given;
    // An unknown date of birth leaves the text empty, and missing names or gender do the same in
    // the question, so an incomplete record can still be asked about.
    const std::string dob = person.dob() ? qzValue::cValue(*person.dob()).to_text() : std::string();
    const std::string question =
        subst(tr("Are you sure you really, positively want\nto disable the following person ?\n\n %s %s %s\n born "
                 "%s\n\n%s\n"),
              {person.firstnames().value_or(""), person.lastnames().value_or(""), person.gender().value_or(""), dob,
               person.is_patient() ? tr("This patient DID receive care.") : tr("This person did NOT receive care.")});
    // No is the default button, so pressing Enter by reflex does not disable the person.
    wxMessageDialog ask(nullptr, to_wx(question), to_wx(tr("Disabling person")), wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
    if (ask.ShowModal() != wxID_YES) return tell(true);
    // Asked for only after the user has confirmed, so a declined question never leads to a login.
    auto owner = qzAuthWidgets::get_dbowner_connection({.procedure = tr("Disabling patient")});
    if (!owner) return tell(false);
    // The owner's connection goes to the worker alone and is closed there.
    return qzTasks::submit(
        [owner = std::move(owner), pk = person.ID()]() mutable {
            // Closes the connection when the job ends, whether it returns or throws. It refers to
            // the connection captured by the job, which outlives this local object.
            struct cCloser {
                qzPG2::cConnectionPtr& conn;
                ~cCloser() { conn->close(); }
            } closer{owner};
            // Only the key is handed over, not the record that was shown in the question.
            qzPerson::disable_identity(pk, owner);
        },
        [answer = std::move(answer)] {
            // The callback is optional, and calling an empty std::function would throw.
            if (answer) answer(true);
        },
        [](std::exception_ptr e) {
            _log.error("cannot disable the person: {}", error_text(e));
            qzGuiHelpers::qz_show_error(tr("Cannot disable the person.") + "\n\n" + error_text(e));
        });
}

}  // namespace qzDemographicsWidgets
