/*
 * Shows the addresses and communication channels of one person in two lists and edits single
 * entries in a dialog. A list gets its person through set_identity, which swaps its query and
 * refreshes it; its callbacks open an editor or hand back a delete job. An editor fills its fields
 * in refresh, and on saving turns them into a job that works on copied values and touches no
 * window. The stored result comes back through saved, an exception through save_failed. The
 * type-ahead fields differ in whether they hold a chosen key or code, which is read from data(),
 * or free text, which is read from text(). An editor's identity has to be set before it can save.
 */
#include "qzPersonContactWidgets.hpp"

#include "qzDemographicRecordLookups.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzMatchProvider.hpp"
#include "qzPG2Errors.hpp"
#include "qzPersonPageHelpers.hpp"
#include "qzPersonStores.hpp"
#include "qzTools.hpp"

#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <utility>

namespace qzPersonContactWidgets {

namespace {

using qzPersonPageHelpers::trimmed;
using qzPersonPageHelpers::none_if_empty;
using qzPersonPageHelpers::add_row;
using qzPersonPageHelpers::error_text;

using qzDemographicRecord::cAddress;
using qzDemographicRecord::cCommChannel;
using qzDemographicRecord::cPatientAddress;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using qzMatchProvider::cMatchProvider_SQL2;
using qzValue::cValue;

const qzLog2::cLogger _log("qz.ui");

// Common set-up of the type-ahead fields below. The three numbers go to the provider in the order
// phrase, word, substring. With capitalise false the wheel keeps the capitalisation mode it
// already has.
void setup(qzPhraseWheel::cPhraseWheel& wheel, std::shared_ptr<cMatchProvider_SQL2> provider, int phrase, int word,
           int substring, const std::string& tooltip, bool selection_only, bool capitalise)
{
    // The thresholds must be set before the next line, which moves the provider away and leaves
    // this pointer null.
    provider->setThresholds(phrase, word, substring);
    wheel.set_matcher(std::move(provider));
    wheel.selection_only = selection_only;
    if (capitalise) wheel.capitalisation_mode = qzTools::CAPS_FIRST;
    wheel.SetToolTip(to_wx(tooltip));
}

// An error box of exactly this text.
void error_box(const std::string& text, const std::string& caption)
{
    wxMessageDialog dlg(nullptr, to_wx(text), to_wx(caption), wxOK | wxICON_ERROR);
    dlg.ShowModal();
}

// True only for an explicit Yes. No is the default button, so a hasty Enter does not confirm a
// removal, and closing the box counts as a refusal too.
bool ask(wxWindow* parent, const std::string& caption, const std::string& question)
{
    wxMessageDialog dlg(parent, to_wx(question), to_wx(caption), wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
    return dlg.ShowModal() == wxID_YES;
}

}  // namespace

// ---- type-ahead fields --------------------------------------------------------------------

cCountryPhraseWheel::cCountryPhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    setup(*this, qzDemographicRecord::country_match_provider(), 2, 5, 9, tr("Type or select a country."), true, true);
}

cStateSelectionPhraseWheel::cStateSelectionPhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    // Bound to a selection because the address editor stores the state's code from data(), not the
    // text on screen.
    setup(*this, qzDemographicRecord::state_match_provider(), 2, 5, 6,
          tr("Type or select a state/region/province/territory."), true, true);
}

cAddressPhraseWheel::cAddressPhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    setup(*this, qzDemographicRecord::address_match_provider(), 2, 4, 6,
          tr("Select an address by postcode or street name."), true, false);
}

// Builds one line from the address; optional parts that are absent leave no brackets or commas
// behind. For example, street "Main Road", number "12", subunit "3", town "Oldtown", no suburb,
// postcode "12345" and the subunit note "ring twice" give "Main Road 12 (3), Oldtown, 12345, ring
// twice".
std::string cAddressPhraseWheel::label_of(const cAddress& a)
{
    std::string out = a.street() + " " + a.number();
    if (auto s = a.subunit()) out += " (" + *s + ")";
    out += ", " + a.urb();
    if (auto s = a.suburb()) out += " (" + *s + ")";
    out += ", " + a.postcode();
    if (auto n = a.notes_street()) out += ", " + *n;
    if (auto n = a.notes_subunit()) out += ", " + *n;
    return out;
}

cAddressTypePhraseWheel::cAddressTypePhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    setup(*this, qzDemographicRecord::address_type_match_provider(), 1, 2, 4,
          tr("Select the type of address."), true, false);
}

cZipcodePhraseWheel::cZipcodePhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    // Free text is allowed here, as in the street, suburb and town fields: the address editor
    // saves their text, so a value that is not among the choices can be entered.
    setup(*this, qzDemographicRecord::postcode_match_provider(), 2, 3, 15,
          tr("Type or select a zip code (postcode)."), false, false);
}

cStreetPhraseWheel::cStreetPhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    setup(*this, qzDemographicRecord::street_match_provider(), 3, 5, 8, tr("Type or select a street."), false, true);
}

cSuburbPhraseWheel::cSuburbPhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    setup(*this, qzDemographicRecord::suburb_match_provider(), 2, 3, 6, tr("Type or select the suburb."), false, true);
}

cUrbPhraseWheel::cUrbPhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    setup(*this, qzDemographicRecord::urb_match_provider(), 3, 5, 7,
          tr("Type or select a city/town/village/dwelling."), false, true);
}

cCommChannelTypePhraseWheel::cCommChannelTypePhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    setup(*this, qzDemographicRecord::comm_channel_type_match_provider(), 1, 2, 4,
          tr("Select the type of communications channel."), true, false);
}

// ---- the address editor ----------------------------------------------------------------

cAddressEditAreaPnl::cAddressEditAreaPnl(wxWindow* parent, std::optional<cPatientAddress> address)
    : wxScrolledWindow(parent, wxID_ANY), m_address(std::move(address))
{
    // Builds the form row by row, then hooks up the postcode callback and fills the fields. The
    // fields must all exist before refresh() at the end, which writes to them through the member
    // pointers.
    SetName("cAddressEditAreaPnl");
    SetToolTip(to_wx(tr("Select the type of address here.")));
    auto* grid = new wxFlexGridSizer(2, 5, 5);
    grid->AddGrowableCol(1);
    m_PRW_type = add_row(this, grid, tr("Type"), new cAddressTypePhraseWheel(this), "_PRW_type");
    m_PRW_zip = add_row(this, grid, tr("Zip code"), new cZipcodePhraseWheel(this), "_PRW_zip");
    m_PRW_street = add_row(this, grid, tr("Street"), new cStreetPhraseWheel(this), "_PRW_street");
    m_TCTRL_notes_street = add_row(this, grid, tr("Directions"), new wxTextCtrl(this, wxID_ANY), "_TCTRL_notes_street");
    m_TCTRL_notes_street->SetToolTip(
        to_wx(tr("Enter any additional street level instructions, such as postal box or driving directions.")));

    // Number and unit share one grid cell, so this row is put together by hand instead of with
    // add_row, which takes one field. The grid has two columns, so each row must add exactly two
    // items or the later rows shift.
    grid->Add(new wxStaticText(this, wxID_ANY, to_wx(tr("Number"))), wxSizerFlags().CentreVertical());
    auto* number_row = new wxBoxSizer(wxHORIZONTAL);
    m_TCTRL_number = new wxTextCtrl(this, wxID_ANY);
    m_TCTRL_number->SetName("_TCTRL_number");
    m_TCTRL_number->SetToolTip(to_wx(tr("Enter the house number for this address.")));
    m_TCTRL_subunit = new wxTextCtrl(this, wxID_ANY);
    m_TCTRL_subunit->SetName("_TCTRL_subunit");
    m_TCTRL_subunit->SetToolTip(to_wx(tr("Enter the subunit/appartment/room/level/entrance for this address.")));
    number_row->Add(m_TCTRL_number, wxSizerFlags(1).Expand());
    number_row->Add(new wxStaticText(this, wxID_ANY, to_wx(tr("Unit:"))), wxSizerFlags().CentreVertical().Border(wxLEFT | wxRIGHT, 5));
    number_row->Add(m_TCTRL_subunit, wxSizerFlags(1).Expand());
    grid->Add(number_row, wxSizerFlags(1).Expand());

    // The same hand-made layout for town and suburb in one cell.
    grid->Add(new wxStaticText(this, wxID_ANY, to_wx(tr("Town"))), wxSizerFlags().CentreVertical());
    auto* town_row = new wxBoxSizer(wxHORIZONTAL);
    m_PRW_urb = new cUrbPhraseWheel(this);
    m_PRW_urb->SetName("_PRW_urb");
    m_PRW_suburb = new cSuburbPhraseWheel(this);
    m_PRW_suburb->SetName("_PRW_suburb");
    town_row->Add(m_PRW_urb, wxSizerFlags(1).Expand());
    town_row->Add(new wxStaticText(this, wxID_ANY, to_wx(tr("Suburb:"))), wxSizerFlags().CentreVertical().Border(wxLEFT | wxRIGHT, 5));
    town_row->Add(m_PRW_suburb, wxSizerFlags(1).Expand());
    grid->Add(town_row, wxSizerFlags(1).Expand());

    m_PRW_state = add_row(this, grid, tr("State"), new cStateSelectionPhraseWheel(this), "_PRW_state");
    m_PRW_country = add_row(this, grid, tr("Country"), new cCountryPhraseWheel(this), "_PRW_country");
    m_TCTRL_notes_subunit = add_row(this, grid, tr("Comment"), new wxTextCtrl(this, wxID_ANY), "_TCTRL_notes_subunit");
    m_TCTRL_notes_subunit->SetToolTip(
        to_wx(tr("Enter any additional notes and comments on this address which didn't fit anywhere else.")));

    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(grid, wxSizerFlags(1).Expand().Border(wxALL, 5));
    SetSizer(outer);
    SetScrollRate(10, 10);
    FitInside();

    // Narrowing is tied to leaving the postcode field. refresh() does not call on_zip_left, so
    // opening an existing address does not by itself narrow the other fields.
    m_PRW_zip->add_callback_on_lose_focus([this] { on_zip_left(); });
    refresh();
}

// Passes the postcode on to street, town, state and country as their "zip" context. The text is
// trimmed first, so " 12345 " narrows to "12345" and a field of blanks counts as empty.
void cAddressEditAreaPnl::on_zip_left()
{
    const std::string zip(qzTools::trim(m_PRW_zip->text()));
    // The zip-data part of their choices, which comes first, is narrowed to
    // the postcode; their other parts stay open.
    for (qzPhraseWheel::cPhraseWheel* wheel :
         std::initializer_list<qzPhraseWheel::cPhraseWheel*>{m_PRW_street, m_PRW_urb, m_PRW_state, m_PRW_country}) {
        // An emptied postcode takes the context away again; otherwise the four fields would stay
        // narrowed to the postcode entered before.
        if (zip.empty())
            wheel->unset_context("zip");
        else
            wheel->set_context("zip", cValue(zip));
    }
}

// Fills the fields from the address the editor was opened with. Without one it leaves them as they
// are, which is blank when the constructor calls it.
bool cAddressEditAreaPnl::refresh()
{
    if (!m_address) return true;
    const auto& a = *m_address;
    const auto type_label = a.l10n_address_type().value_or("");
    // An address may lack a type. The field then gets an empty label and null data, and save_job
    // leaves the type out of the draft.
    m_PRW_type->SetText(type_label, {.data = a.pk_address_type() ? cValue(*a.pk_address_type()) : cValue()});
    m_PRW_zip->SetText(a.postcode(), {.data = cValue(a.postcode())});
    m_PRW_street->SetText(a.street(), {.data = cValue(a.street())});
    m_TCTRL_notes_street->SetValue(to_wx(a.notes_street().value_or("")));
    m_TCTRL_number->SetValue(to_wx(a.number()));
    m_TCTRL_subunit->SetValue(to_wx(a.subunit().value_or("")));
    m_PRW_suburb->SetText(a.suburb().value_or(""), {.data = a.suburb() ? cValue(*a.suburb()) : cValue()});
    m_PRW_urb->SetText(a.urb(), {.data = cValue(a.urb())});
    // State and country show the translated name but carry the code as data. save_job reads the
    // code, so setting the text without the data would make valid_for_save treat the field as not
    // filled.
    m_PRW_state->SetText(a.l10n_state(), {.data = cValue(a.code_state())});
    m_PRW_country->SetText(a.l10n_country(), {.data = cValue(a.code_country())});
    m_TCTRL_notes_subunit->SetValue(to_wx(a.notes_subunit().value_or("")));
    return true;
}

// Accepts the form when the seven required fields are all filled or all empty. Suburb, unit,
// directions and comment are optional and are not looked at, so a form holding nothing but a
// comment passes as empty.
bool cAddressEditAreaPnl::valid_for_save()
{
    // State and country count as filled only when a choice is bound, since their codes come from
    // data(); typed text without a match is not enough.
    const bool state_chosen = !m_PRW_state->data().is_null();
    const bool country_chosen = !m_PRW_country->data().is_null();
    struct cRequired {
        wxWindow* ctrl;
        bool filled;
    };
    // The order matters: the first unfilled entry in this list is the one that gets marked and
    // focused.
    const std::vector<cRequired> required{
        {m_PRW_type, !qzTools::trim(m_PRW_type->text()).empty()},
        {m_PRW_zip, !qzTools::trim(m_PRW_zip->text()).empty()},
        {m_PRW_street, !qzTools::trim(m_PRW_street->text()).empty()},
        {m_TCTRL_number, !trimmed(m_TCTRL_number->GetValue()).empty()},
        {m_PRW_urb, !qzTools::trim(m_PRW_urb->text()).empty()},
        {m_PRW_state, state_chosen},
        {m_PRW_country, country_chosen}};
    bool any = false;
    for (const auto& r : required) any = any || r.filled;
    // All fields go back to the normal colour first, so that one marked at an earlier attempt and
    // filled since does not stay pink.
    for (const auto& r : required) {
        r.ctrl->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
        r.ctrl->Refresh();
    }
    // All or nothing: an empty address is the database's to refuse.
    if (!any) return true;
    // Stops at the first gap, so one field is marked per attempt. With only the number "12"
    // entered, the type field turns pink and gets the focus; once a type is chosen, the next
    // attempt marks the postcode.
    for (const auto& r : required) {
        if (r.filled) continue;
        r.ctrl->SetBackgroundColour(wxColour(255, 192, 203));
        r.ctrl->Refresh();
        r.ctrl->SetFocus();
        error_box(tr("Address details must be filled in completely or not at all."), tr("Saving contact data"));
        return false;
    }
    return true;
}

// Reads all fields into a draft and returns the job that stores it. No job is returned when there
// is no person or the check fails; the user has been told by then, in the status line or in a box.
std::optional<cAddressEditAreaPnl::cJob> cAddressEditAreaPnl::save_job()
{
    if (!identity) {
        qzDispatcher::send_statustext(tr("Cannot save address: no person."), true);
        return std::nullopt;
    }
    if (!valid_for_save()) return std::nullopt;
    qzPersonStores::cAddressInput draft{.person = *identity};
    // Turns null data into an empty string. That happens when the whole form is empty, which
    // valid_for_save lets through.
    auto value_text = [](const cValue& v) { return v.is_null() ? std::string() : v.to_text(); };
    draft.parts = {.country_code = value_text(m_PRW_country->data()),
                   .state_code = value_text(m_PRW_state->data()),
                   .urb = std::string(qzTools::trim(m_PRW_urb->text())),
                   .suburb = none_if_empty(std::string(qzTools::trim(m_PRW_suburb->text()))),
                   .postcode = std::string(qzTools::trim(m_PRW_zip->text())),
                   .street = std::string(qzTools::trim(m_PRW_street->text())),
                   .number = trimmed(m_TCTRL_number->GetValue()),
                   .subunit = none_if_empty(trimmed(m_TCTRL_subunit->GetValue()))};
    // The null test has to come first, as as_int() needs a value; without a chosen type the
    // draft's type key keeps its default.
    if (!m_PRW_type->data().is_null()) draft.pk_address_type = m_PRW_type->data().as_int();
    draft.notes_street = none_if_empty(trimmed(m_TCTRL_notes_street->GetValue()));
    draft.notes_subunit = none_if_empty(trimmed(m_TCTRL_notes_subunit->GetValue()));
    // Set only when an existing address is being edited: the key of the address the editor was
    // opened with.
    if (m_address) draft.replaces = m_address->pk_address();
    // The job owns its draft and captures neither the panel nor a field, so it can run away from
    // the GUI thread.
    return cJob([draft = std::move(draft)] { return qzPersonStores::store_address(draft); });
}

// The answer is kept apart from m_address, which still holds the address the editor was opened
// with, so refresh() and a later save_job go on using that one.
bool cAddressEditAreaPnl::saved(cAddress answer)
{
    m_saved = std::move(answer);
    return true;
}

// Rethrows the error to sort it by type, so the pointer must not be null. A cAddressLinkError gets
// a question about state and country; anything else is shown with its own text.
void cAddressEditAreaPnl::save_failed(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const qzPersonStores::cAddressLinkError& e) {
        _log.error("cannot save address: {}", e.what());
        // The placeholders are filled in order, state first and country second, as in "Does the
        // state [Saxony] exist in country [France] ?".
        error_box(subst(tr("Cannot save address.\n\nDoes the state [%s]\nexist in country [%s] ?"),
                        {m_PRW_state->text(), m_PRW_country->text()}),
                  tr("Saving address"));
    } catch (...) {
        _log.error("cannot save address: {}", error_text(error));
        qzGuiHelpers::qz_show_error(tr("Cannot save address.") + "\n\n" + error_text(error), tr("Saving address"));
    }
}

// ---- the channel editor ------------------------------------------------------------------

cCommChannelEditAreaPnl::cCommChannelEditAreaPnl(wxWindow* parent, std::optional<cCommChannel> channel)
    : wxScrolledWindow(parent, wxID_ANY), m_channel(std::move(channel))
{
    SetName("cCommChannelEditAreaPnl");
    auto* grid = new wxFlexGridSizer(2, 5, 5);
    grid->AddGrowableCol(1);
    m_PRW_type = add_row(this, grid, tr("Channel"), new cCommChannelTypePhraseWheel(this), "_PRW_type");
    m_TCTRL_url = add_row(this, grid, tr("Value"), new wxTextCtrl(this, wxID_ANY), "_TCTRL_url");
    m_TCTRL_url->SetToolTip(to_wx(tr("Enter the address or number for this communications channel here.")));
    m_PRW_address = add_row(this, grid, tr("Address"), new cAddressPhraseWheel(this), "_PRW_address");
    // Fills the label column, so that the checkbox lands in the second column below the other
    // fields.
    grid->AddSpacer(1);
    m_CHBOX_confidential = new wxCheckBox(this, wxID_ANY, to_wx(tr("Confidential")));
    m_CHBOX_confidential->SetName("_CHBOX_confidential");
    m_CHBOX_confidential->SetToolTip(
        to_wx(tr("Check this if the communications channel is to be treated confidentially.")));
    grid->Add(m_CHBOX_confidential);
    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(grid, wxSizerFlags(1).Expand().Border(wxALL, 5));
    SetSizer(outer);
    SetScrollRate(10, 10);
    FitInside();
    refresh();
}

// Shows the channel, or clears every field when there is none. With an address bound it also
// starts reading that address's label, which arrives later.
bool cCommChannelEditAreaPnl::refresh()
{
    if (!m_channel) {
        m_PRW_type->SetText("", {});
        m_TCTRL_url->SetValue("");
        m_PRW_address->SetText("", {});
        m_CHBOX_confidential->SetValue(false);
        return true;
    }
    const auto& c = *m_channel;
    m_PRW_type->SetText(c.l10n_comm_type(), {.data = cValue(c.pk_type())});
    m_TCTRL_url->SetValue(to_wx(c.url()));
    // The address's label is not part of the channel: it is read, and the
    // key stays bound meanwhile.
    if (auto pk = c.pk_address()) {
        // Binding the key at once means that a save before the label has arrived still keeps the
        // channel's address; with null data save_job would store the channel without one.
        m_PRW_address->SetText("", {.data = cValue(*pk)});
        m_address_label.submit(
            [pk = *pk] {
                // The read needs only the key and touches no window. If the address is not found
                // the label stays blank, but the key remains bound.
                auto address = cAddress::load(pk);
                return address ? cAddressPhraseWheel::label_of(*address) : std::string();
            },
            [this, pk = *pk](std::string label) {
                // The user may have chosen another address while the label was being read. If key
                // 7 was asked for and the field holds 9 by now, the late label is dropped instead
                // of overwriting the choice.
                if (m_PRW_address->data() == cValue(pk)) m_PRW_address->SetText(label, {.data = cValue(pk)});
            });
    } else {
        m_PRW_address->SetText("", {});
    }
    m_CHBOX_confidential->SetValue(c.is_confidential());
    return true;
}

// Takes one of two ways: without a channel it checks the fields and creates one, with a channel it
// changes a copy. After the person check, only the first way can refuse to return a job.
std::optional<cCommChannelEditAreaPnl::cJob> cCommChannelEditAreaPnl::save_job()
{
    if (!identity) {
        qzDispatcher::send_statustext(tr("Cannot save communications channel: no person."), true);
        return std::nullopt;
    }
    const std::string url = trimmed(m_TCTRL_url->GetValue());
    const bool confidential = m_CHBOX_confidential->GetValue();
    // Linking an address is optional: null data becomes nullopt, meaning no address, and as_int()
    // is not called on it.
    const std::optional<std::int64_t> pk_address =
        m_PRW_address->data().is_null() ? std::nullopt : std::optional(m_PRW_address->data().as_int());
    if (!m_channel) {
        const bool type_ok = !m_PRW_type->data().is_null();
        const bool url_ok = !url.empty();
        // Both fields are checked and coloured before returning, so two gaps show at once. If both
        // are wrong the value field gets the focus last and keeps it.
        m_PRW_type->display_as_valid(type_ok);
        if (!type_ok) m_PRW_type->SetFocus();
        m_TCTRL_url->SetBackgroundColour(url_ok ? wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW)
                                                : wxColour(255, 192, 203));
        m_TCTRL_url->Refresh();
        if (!url_ok) m_TCTRL_url->SetFocus();
        if (!type_ok || !url_ok) return std::nullopt;
        const std::int64_t pk_type = m_PRW_type->data().as_int();
        return cJob([pk_identity = identity->ID(), url, confidential, pk_type, pk_address] {
            return *qzDemographicRecord::create_comm_channel(
                pk_identity, url,
                {.pk_channel_type = pk_type, .is_confidential = confidential, .pk_address = pk_address});
        });
    }
    // Blank fields keep what the channel has.
    const std::string type_text(qzTools::trim(m_PRW_type->text()));
    // The job works on its own copy, hence mutable: m_channel stays as it was if storing fails,
    // and changes only in saved().
    return cJob([channel = *m_channel, type_text, url, confidential, pk_address]() mutable {
        // The type is set by its text here, not by its key, and only when that text differs from
        // the channel's present label.
        if (!type_text.empty() && type_text != channel.l10n_comm_type()) channel.set_comm_type(type_text);
        if (!url.empty()) channel.set_url(url);
        // These two are written every time, unlike type and value: an emptied address field
        // removes the link to the address, and an unticked box clears the confidential mark.
        channel.set_is_confidential(confidential);
        channel.set_pk_address(pk_address);
        auto stored = channel.save();
        // save() reports a failure in its result. Throwing turns it into an exception, which
        // save_failed then shows in its general error box.
        if (!stored.ok()) throw std::runtime_error(stored.message());
        return channel;
    });
}

// Keeping the stored channel makes a further save from this panel a change of that channel, not
// the creation of a second one.
bool cCommChannelEditAreaPnl::saved(cCommChannel answer)
{
    m_channel = std::move(answer);
    return true;
}

// An integrity error from the database gives a short status line message with the details in the
// log; other errors open a box with their text. The error pointer must not be null.
void cCommChannelEditAreaPnl::save_failed(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const qzPG2::cIntegrityError& e) {
        _log.error("cannot save communications channel: {}", e.what());
        qzDispatcher::send_statustext(tr("Cannot save communications channel."), true);
    } catch (...) {
        _log.error("cannot save communications channel: {}", error_text(error));
        qzGuiHelpers::qz_show_error(tr("Cannot save communications channel.") + "\n\n" + error_text(error),
                                    tr("Saving communications channel"));
    }
}

bool edit_address(wxWindow* parent, const qzPerson::cIdentity& person, const std::optional<cPatientAddress>& address)
{
    auto* panel = new cAddressEditAreaPnl(parent, address);
    // The person has to be set before the dialog runs, because save_job refuses to work without
    // one. The constructor does not need it.
    panel->identity = person;
    qzEditAreaTasks::cTaskEditAreaDlg dlg(parent, panel,
                                          {.title = address ? tr("Editing address") : tr("Adding new address")});
    return dlg.ShowModal() == wxID_OK;
}

bool edit_comm_channel(wxWindow* parent, const qzPerson::cIdentity& person, const std::optional<cCommChannel>& channel)
{
    auto* panel = new cCommChannelEditAreaPnl(parent, channel);
    panel->identity = person;
    qzEditAreaTasks::cTaskEditAreaDlg dlg(
        parent, panel,
        {.title = channel ? tr("Editing communications channel") : tr("Adding new communications channel")});
    return dlg.ShowModal() == wxID_OK;
}

// ---- the lists ------------------------------------------------------------------------------

cPersonRowsManagerPnl::cPersonRowsManagerPnl(wxWindow* parent, cReader reader)
    : cGenericListManagerPnl(parent), m_reader(std::move(reader))
{
}

// Switches the list to another person, or empties it for none. The query holds copies of the
// reader and the person, so it does not depend on this panel's members when it runs. The refresh
// comes last because it has to use the new query.
void cPersonRowsManagerPnl::set_identity(std::optional<qzPerson::cIdentity> person)
{
    m_identity = std::move(person);
    if (!m_identity) {
        set_refresh_query([] { return qzListWidgets::cListItems{}; });
    } else {
        set_refresh_query([reader = m_reader, person = *m_identity] { return reader(person); });
    }
    refresh();
}

// Wraps the actual removal in a job that lets no exception of the work escape: a failure becomes
// an error answer with the reason in it, success an answer marked as deleted. The job does not
// capture the panel.
qzListWidgets::cDeleteJob cPersonRowsManagerPnl::removal(std::function<void()> work)
{
    return [work = std::move(work)] {
        try {
            work();
        } catch (...) {
            const std::string why = error_text(std::current_exception());
            _log.error("cannot remove: {}", why);
            return qzListWidgets::cDeleteAnswer{
                .message = tr("Cannot remove the entry.") + "\n\n" + why, .caption = tr("generic error message"), .error = true};
        }
        return qzListWidgets::cDeleteAnswer{.deleted = true};
    };
}

cPersonAddressesManagerPnl::cPersonAddressesManagerPnl(wxWindow* parent, std::optional<qzPerson::cIdentity> person)
    : cPersonRowsManagerPnl(parent, &cPersonAddressesManagerPnl::read_rows)
{
    SetName("cPersonAddressesManagerPnl");
    list().SetToolTip(to_wx(tr("List of known addresses.")));
    // The eleven columns must stay in the order in which read_rows fills its cells; a column added
    // here needs its cell there.
    set_columns(std::vector<std::string>{tr("Type"), tr("Street"), tr("Street info"), tr("Number"), tr("Subunit"),
                                         tr("Postal code"), tr("Place"), tr("Suburb"), tr("Region"), tr("Country"),
                                         tr("Comment")});
    // The callbacks check the person each time they run, because set_identity can change or clear
    // it after they were installed. False means that nothing was changed.
    set_new_callback([this] {
        if (!identity()) return false;
        return edit_address(this, *identity());
    });
    set_edit_callback([this](const qzListWidgets::cItemData& data) {
        if (!identity()) return false;
        return edit_address(this, *identity(), data.as<cPatientAddress>());
    });
    // The question is asked here, before any job exists, since a dialog belongs on the GUI thread;
    // the returned job does only the database work. A refusal returns no job.
    set_delete_task([this](const qzListWidgets::cItemData& data) -> std::optional<qzListWidgets::cDeleteJob> {
        if (!identity()) return std::nullopt;
        if (!ask(this, tr("Removing address"),
                 tr("Are you sure you want to remove this\naddress from the patient's addresses ?\n\nThe address "
                    "itself will not be deleted\nbut it will no longer be associated with\nthis patient.")))
            return std::nullopt;
        // Person and key are copied into the job, so choosing another person meanwhile cannot
        // redirect the removal. It is mutable because unlink_address is called on the captured
        // copy.
        return removal([person = *identity(), pk = data.as<cPatientAddress>().pk_address()]() mutable {
            person.unlink_address(pk);
        });
    });
    // Comes last because it triggers the first refresh, which needs the columns in place.
    set_identity(std::move(person));
}

// Reads the person's addresses and builds rows and row data side by side. It uses nothing but its
// argument, so the query can call it without the panel.
qzListWidgets::cListItems cPersonAddressesManagerPnl::read_rows(qzPerson::cIdentity person)
{
    qzListWidgets::cListItems items;
    // The row data is optional and must be created before the loop adds to it. Rows and data grow
    // in step, so entry 0 of the data is the address shown in row 0, which the edit and delete
    // callbacks rely on.
    items.data.emplace();
    for (auto& a : person.get_addresses()) {
        items.rows.emplace_back(std::vector<std::string>{
            a.l10n_address_type().value_or(""), a.street(), a.notes_street().value_or(""), a.number(),
            a.subunit().value_or(""), a.postcode(), a.urb(), a.suburb().value_or(""), a.l10n_state(), a.l10n_country(),
            a.notes_subunit().value_or("")});
        // The address is moved away only after its cells have been read; the other order would
        // read from an emptied object.
        items.data->emplace_back(std::move(a));
    }
    return items;
}

cPersonCommsManagerPnl::cPersonCommsManagerPnl(wxWindow* parent, std::optional<qzPerson::cIdentity> person)
    : cPersonRowsManagerPnl(parent, &cPersonCommsManagerPnl::read_rows)
{
    SetName("cPersonCommsManagerPnl");
    list().SetToolTip(to_wx(tr("List of known communication channels.")));
    set_columns(std::vector<std::string>{tr("confidential"), tr("Type"), tr("Value")});
    set_new_callback([this] {
        if (!identity()) return false;
        return edit_comm_channel(this, *identity());
    });
    set_edit_callback([this](const qzListWidgets::cItemData& data) {
        if (!identity()) return false;
        return edit_comm_channel(this, *identity(), data.as<cCommChannel>());
    });
    set_delete_task([this](const qzListWidgets::cItemData& data) -> std::optional<qzListWidgets::cDeleteJob> {
        if (!identity()) return std::nullopt;
        if (!ask(this, tr("Removing communication channel"),
                 tr("Are you sure this patient can no longer\nbe contacted via this channel ?")))
            return std::nullopt;
        // The job carries the whole channel, not just its key as with addresses, because
        // unlink_comm_channel takes the channel itself.
        return removal([person = *identity(), channel = data.as<cCommChannel>()]() mutable {
            person.unlink_comm_channel(channel);
        });
    });
    set_identity(std::move(person));
}

// The counterpart of the address reader, with the same pairing of rows and data. A confidential
// channel shows "X" in the first column, others a blank cell.
qzListWidgets::cListItems cPersonCommsManagerPnl::read_rows(qzPerson::cIdentity person)
{
    qzListWidgets::cListItems items;
    items.data.emplace();
    for (auto& c : person.get_comm_channels()) {
        items.rows.emplace_back(
            std::vector<std::string>{c.is_confidential() ? "X" : "", c.l10n_comm_type(), c.url()});
        items.data->emplace_back(std::move(c));
    }
    return items;
}

cPersonContactsManagerPnl::cPersonContactsManagerPnl(wxWindow* parent, wxWindowID id) : wxScrolledWindow(parent, id)
{
    SetName("cPersonContactsManagerPnl");
    // Both lists are created without a person and so start out empty, with adding, editing and
    // removing inactive until set_identity passes one on.
    m_PNL_addresses = new cPersonAddressesManagerPnl(this);
    m_PNL_addresses->SetName("_PNL_addresses");
    m_PNL_comms = new cPersonCommsManagerPnl(this);
    m_PNL_comms->SetName("_PNL_comms");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_PNL_addresses, wxSizerFlags(1).Expand().Border(wxALL, 5));
    sizer->Add(m_PNL_comms, wxSizerFlags(1).Expand().Border(wxALL, 5));
    SetSizer(sizer);
    SetScrollRate(10, 10);
}

// Both lists are switched together, so that they do not show entries of two different persons.
// Passing no person empties both.
void cPersonContactsManagerPnl::set_identity(const std::optional<qzPerson::cIdentity>& person)
{
    m_PNL_addresses->set_identity(person);
    m_PNL_comms->set_identity(person);
}

}  // namespace qzPersonContactWidgets
