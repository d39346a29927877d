/*
 * Builds the form for registering a new person, checks what was typed and hands one complete
 * registration to a worker job. Database look-ups run in task lambdas that touch no widget; their
 * answers come back to the editor, which fills fields from them. A chosen existing address is kept
 * beside the address fields and is dropped as soon as a field stops agreeing with it. Saving first
 * runs the identity and address checks, then copies the widgets into a plain record, and only that
 * record reaches the job. Once the stored person has come back, the editor holds it and its checks
 * pass without asking again.
 */
#include "qzDemographicsWidgetsNewPerson.hpp"

#include "qzCfg.hpp"
#include "qzDemographicRecordLookups.hpp"
#include "qzDispatcher.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzExceptionText.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzMatchProvider.hpp"
#include "qzPersonLookups.hpp"
#include "qzPatSearchWidgets.hpp"
#include "qzSurgery.hpp"
#include "qzTools.hpp"

#include <wx/app.h>
#include <wx/msgdlg.h>

#include <stdexcept>

namespace qzDemographicsWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using qzValue::cValue;

// Only marked for translation here; the translated text is fetched by tr(k_caption) each time a
// date-of-birth box is shown.
constexpr qzI18N::cMsgid k_caption = qzI18N::tr_noop("Registering new person");

using qzGuiHelpers::trimmed;

// Does not trim: a text of blanks would count as filled, so callers trim first. The empty optional
// is how a registration says that an optional field was left out.
std::optional<std::string> non_empty(const std::string& text)
{
    if (text.empty()) return std::nullopt;
    return text;
}

// Used for failed look-ups: they are logged and not shown, since the user can still fill in the
// fields by hand.
void log_error(const char* what, std::exception_ptr e)
{
    _log.error("{}: {}", what, qzExceptionText::error_text(e));
}

// Carries both results of the opening look-up from the worker to the form in one answer. The
// defaults stay empty when the caller supplied its own.
struct cLookups {
    cNewPersonDefaults defaults;
    std::vector<qzMatchProvider::cMatch> genders;
};

}  // namespace

// ---------------------------------------------------------------------------
// window-free logic

cNewPersonDefaults read_new_person_defaults()
{
    // The region setting wins over the country setting. When a region is set, the country comes
    // from the region or stays empty, and the country setting is not read at all.
    const std::string workplace = qzSurgery::qzCurrentPractice().active_workplace();
    qzCfg::cCfgSQL cfg;
    // A missing setting, a null one and one of blanks all count as not set. The trimmed text is
    // copied into a string within the same expression, while the value it came from still exists.
    auto text_of = [](const std::optional<cValue>& v) -> std::optional<std::string> {
        if (!v || v->is_null()) return std::nullopt;
        return non_empty(std::string(qzTools::trim(v->as_text())));
    };
    cNewPersonDefaults out;
    if (auto region = text_of(cfg.get2("person.create.default_region", workplace, "user"))) {
        const auto countries = qzDemographicRecord::countries_of_region(*region);
        std::optional<std::string> code_country;
        // A region name found in two countries gives no country, so the form does not propose a
        // wrong one. The region's text is still offered, with whatever key the look-up can settle
        // without a country.
        if (countries.size() == 1) {
            code_country = countries.front().code_country;
            out.country = cBoundText{.text = countries.front().l10n_country, .key = code_country};
        }
        // The region's code, when the name names one region only.
        out.region = cBoundText{.text = *region, .key = qzDemographicRecord::unique_state_code(*region, code_country)};
        return out;
    }
    // The key stays empty when the country's name gives no unique code; show_defaults() then shows
    // the text without a value behind it.
    if (auto country = text_of(cfg.get2("person.create.default_country", workplace, "user")))
        out.country = cBoundText{.text = *country, .key = qzDemographicRecord::unique_country_code(*country)};
    return out;
}

std::optional<cAddressRow> read_address(std::int64_t pk_address)
{
    auto found = qzDemographicRecord::address_summary(pk_address);
    if (!found) return std::nullopt;
    return cAddressRow{.pk_address = found->pk_address,
                       .number = found->number,
                       .street = found->street,
                       .postcode = found->postcode,
                       .urb = found->urb,
                       .l10n_state = found->l10n_state,
                       .code_state = found->code_state,
                       .l10n_country = found->l10n_country,
                       .code_country = found->code_country};
}

bool agrees_with(const cAddressRow& a, eAddressField field, const std::string& text)
{
    // The comparison is exact apart from blanks at the ends, so a change of case counts as a
    // different address. Region and country are compared by their displayed names and not by their
    // codes, because the names are what the fields show.
    const std::string_view typed = qzTools::trim(text);
    switch (field) {
    case eAddressField::street: return typed == qzTools::trim(a.street);
    case eAddressField::number: return typed == qzTools::trim(a.number);
    case eAddressField::urb: return typed == qzTools::trim(a.urb);
    case eAddressField::region: return typed == qzTools::trim(a.l10n_state);
    case eAddressField::postcode: return typed == qzTools::trim(a.postcode);
    case eAddressField::country: return typed == qzTools::trim(a.l10n_country);
    }
    // Reached only for a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new field is added without a case.
    return false;
}

eDobVerdict judge_dob(const std::string& text, const std::optional<qzDateTime::cDateTime>& date,
                      const qzDateTime::cDateTime& now)
{
    // The order matters: an empty text also has no date, and must be told apart from a text that
    // could not be read, because only the empty one may be confirmed by the user. The later tests
    // need a date to be present. 31 December 1899 is refused, 1 January 1900 is accepted.
    if (qzTools::is_blank(text)) return eDobVerdict::empty;
    if (!date) return eDobVerdict::unreadable;
    if (date->date().year() < std::chrono::year(1900)) return eDobVerdict::before_1900;
    if (*date > now) return eDobVerdict::in_future;
    return eDobVerdict::fine;
}

std::optional<std::string> parse_time_of_birth(const std::string& text)
{
    // [H]H:MM[:SS] with hours 0 to 23, read in one pass.
    const std::string t(qzTools::trim(text));
    // Tests the index before reading, so the parser can look ahead past the end of the text and
    // simply get false.
    auto digit = [&t](std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
    // ":" and two digits 00 to 59 at i.
    auto minutes_at = [&](std::size_t i) {
        return i < t.size() && t[i] == ':' && digit(i + 1) && t[i + 1] <= '5' && digit(i + 2);
    };
    // Takes at most two digits as the hour. "7:05" stops at 1 and the hour becomes "07"; "123:00"
    // stops at 2, where a digit stands instead of the colon, and is refused.
    std::size_t at = 0;
    while (at < 2 && digit(at)) ++at;
    if (at == 0) return std::nullopt;
    const std::string hours = at == 1 ? "0" + t.substr(0, 1) : t.substr(0, 2);
    // Both strings have two digits here, so comparing them as text gives the same order as
    // comparing numbers: "24" is greater than "23" and is refused.
    if (hours > "23" || !minutes_at(at)) return std::nullopt;
    const std::string minutes = t.substr(at + 1, 2);
    // Steps over the colon and the two minute digits. For "7:05" this gives 4, the end of the
    // text, and the result is "07:05:00".
    at += 3;
    if (at == t.size()) return hours + ":" + minutes + ":00";
    // Seconds must be complete and nothing may follow them: "23:59:5" and "23:59:30x" both give
    // none.
    if (!minutes_at(at) || at + 3 != t.size()) return std::nullopt;
    return hours + ":" + minutes + ":" + t.substr(at + 1, 2);
}

eAddressFill address_fill(const std::vector<std::string>& fields)
{
    // Expects trimmed texts, as a field of blanks would count as filled. With six fields, none
    // filled is empty, six is complete, and one to five is partial. An empty list counts as empty.
    std::size_t filled = 0;
    for (const auto& f : fields)
        if (!f.empty()) ++filled;
    if (filled == 0) return eAddressFill::empty;
    return filled == fields.size() ? eAddressFill::complete : eAddressFill::partial;
}

// ---------------------------------------------------------------------------
// the editor

cNewPatientEAPnl::cNewPatientEAPnl(wxWindow* parent, wxWindowID id, std::optional<cNewPersonDefaults> defaults)
    : wxgNewPatientEAPnl(parent, id),
      m_genders(std::make_shared<qzMatchProvider::cMatchProvider_FixedList>())
{
    // The matchers and callbacks come first, because the defaults are then put into these same
    // wheels. Defaults handed in by the caller are shown at once, without waiting for the task.
    set_up_wheels();
    const bool read_defaults = !defaults.has_value();
    if (defaults) show_defaults(*defaults);
    // The task runs even when defaults were handed in, since the genders are read here too. The
    // worker lambda captures only a flag; widgets are touched in the answer.
    m_defaults_task.submit(
        [read_defaults] {
            cLookups found;
            if (read_defaults) found.defaults = read_new_person_defaults();
            for (const auto& gender : qzPerson::gender_labels())
                found.genders.push_back(
                    {.data = cValue(gender.tag), .label = gender.l10n_label.value_or(gender.tag), .weight = 1});
            return found;
        },
        [this, read_defaults](cLookups found) {
            set_genders(std::move(found.genders));
            if (read_defaults) show_defaults(found.defaults);
        },
        [](std::exception_ptr e) { log_error("cannot read the new person's defaults", e); });
    init_edit_area();
}

cNewPatientEAPnl::~cNewPatientEAPnl() = default;

bool cNewPatientEAPnl::lookups_pending() const
{
    return m_defaults_task.pending() || m_gender_task.pending() || m_address_task.pending();
}

void cNewPatientEAPnl::set_up_wheels()
{
    // The names are capitalised as names, and the final pattern asks for at least one character.
    // identity_valid() does its own check on the trimmed text, so a name of blanks is still
    // refused.
    m_PRW_lastname->set_matcher(qzPerson::lastname_match_provider());
    m_PRW_lastname->set_final_regex(".+");
    m_PRW_lastname->capitalisation_mode = qzTools::CAPS_NAMES;
    m_PRW_firstnames->set_matcher(qzPerson::registration_firstname_match_provider());
    m_PRW_firstnames->set_final_regex(".+");
    m_PRW_firstnames->capitalisation_mode = qzTools::CAPS_NAMES;
    m_PRW_firstnames->add_callback_on_lose_focus([this] { on_leaving_firstnames(); });
    m_PRW_nickname->set_matcher(qzPerson::registration_nickname_match_provider());
    m_PRW_title->set_matcher(qzPerson::registration_title_match_provider());
    m_genders->setThresholds(1, 1, 2);
    // The wheel and this editor share the one provider object. It is empty at this point;
    // set_genders() fills it later, and the wheel sees the items without being given a new
    // matcher.
    m_PRW_gender->set_matcher(m_genders);
    m_PRW_gender->selection_only = true;

    m_PRW_address_searcher->set_matcher(qzDemographicRecord::registration_address_match_provider());
    m_PRW_address_searcher->selection_only = false;
    // Leaving the field and picking an entry lead to the same handler, so one address can be
    // reported twice. The handler ignores an address it already holds.
    m_PRW_address_searcher->add_callback_on_lose_focus([this] { on_leaving_address_searcher(); });
    m_PRW_address_searcher->add_callback_on_selection([this](const cValue&) { on_leaving_address_searcher(); });

    m_PRW_zip->set_matcher(qzDemographicRecord::registration_postcode_match_provider());
    m_PRW_zip->add_callback_on_lose_focus([this] { on_leaving_zip(); });
    // With a postal code: its streets, places, regions and countries first;
    // the others when it has none yet.
    m_PRW_street->set_matcher(qzDemographicRecord::registration_street_match_provider());
    m_PRW_urb->set_matcher(qzDemographicRecord::registration_urb_match_provider());
    m_PRW_region->set_matcher(qzDemographicRecord::registration_region_match_provider());
    m_PRW_country->set_matcher(qzDemographicRecord::registration_country_match_provider());
    m_PRW_country->add_callback_on_lose_focus([this] { on_leaving_country(); });

    m_PRW_street->add_callback_on_lose_focus(
        [this] { check_address_field(eAddressField::street, m_PRW_street->text()); });
    m_TCTRL_number->Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& e) {
        check_address_field(eAddressField::number, from_wx(m_TCTRL_number->GetValue()));
        // Passes the event on, as the native text control needs its own focus handling to run as
        // well.
        e.Skip();
    });
    m_PRW_urb->add_callback_on_lose_focus([this] { check_address_field(eAddressField::urb, m_PRW_urb->text()); });
    m_PRW_region->add_callback_on_lose_focus(
        [this] { check_address_field(eAddressField::region, m_PRW_region->text()); });

    m_PRW_external_id_type->set_matcher(qzPerson::registration_external_id_type_match_provider());
    m_PRW_external_id_type->selection_only = true;
    m_PRW_occupation->set_matcher(qzPerson::registration_occupation_match_provider());
}

void cNewPatientEAPnl::show_defaults(const cNewPersonDefaults& defaults)
{
    // What the user typed meanwhile stays.
    auto show = [](qzPhraseWheel::cPhraseWheel* wheel, const std::optional<cBoundText>& value) {
        if (!value || !qzTools::trim(wheel->text()).empty()) return;
        wheel->SetText(value->text, {.data = value->key ? cValue(*value->key) : cValue(), .suppress_smarts = true});
        // A default without a key is text only. Clearing the value makes sure that no earlier key
        // stays attached to the new text, which would store a region or country other than the one
        // shown.
        if (!value->key) wheel->set_data(cValue());
    };
    show(m_PRW_country, defaults.country);
    show(m_PRW_region, defaults.region);
    // Narrows the region's matches to the default country, the same context that
    // on_leaving_country() sets later from the typed text.
    if (defaults.country) m_PRW_region->set_context("country", cValue(defaults.country->text));
}

void cNewPatientEAPnl::set_genders(std::vector<qzMatchProvider::cMatch> genders)
{
    m_genders->set_items(std::move(genders));
}

void cNewPatientEAPnl::on_leaving_firstnames()
{
    // A gender chosen by the user is never replaced.
    if (!m_PRW_gender->data().is_null()) return;
    const std::string firstnames = qzTools::trim(m_PRW_firstnames->text());
    if (firstnames.empty()) return;
    // The names are copied into the task, so the worker does not read the field.
    m_gender_task.submit([firstnames] { return qzPerson::map_firstnames2gender(firstnames); },
                         [this](std::optional<std::string> gender) {
                             // Checked a second time because the user may have picked a gender
                             // while the look-up was running. No answer from the look-up leaves
                             // the field as it is.
                             if (!gender || !m_PRW_gender->data().is_null()) return;
                             m_PRW_gender->SetData(cValue(*gender));
                         },
                         [](std::exception_ptr e) { log_error("cannot look up the gender of first names", e); });
}

void cNewPatientEAPnl::on_leaving_address_searcher()
{
    const cValue pk = m_PRW_address_searcher->data();
    // With nothing selected in the search field the form holds a typed address, and
    // address_valid() then checks the single fields.
    if (pk.is_null()) {
        m_chosen_address.reset();
        return;
    }
    // Without this test, each pass through the search field would read the same address again and
    // write over the fields.
    if (m_chosen_address && m_chosen_address->pk_address == pk.as_int()) return;
    m_address_task.submit([pk = pk.as_int()] { return read_address(pk); },
                          [this](std::optional<cAddressRow> address) {
                              // The address may have been deleted since it was listed; the fields
                              // then stay as they are.
                              if (!address) return;
                              m_chosen_address = *address;
                              fill_from_address(*address);
                          },
                          [](std::exception_ptr e) { log_error("cannot read the chosen address", e); });
}

void cNewPatientEAPnl::fill_from_address(const cAddressRow& a)
{
    // Writes names as text and codes as values for region and country, as the registration sends
    // the codes. The postcode is also set as context on the other wheels, as on_leaving_zip()
    // would do, because filling by program does not pass through that handler.
    const cValue zip(a.postcode);
    m_PRW_zip->SetText(a.postcode, {.data = zip, .suppress_smarts = true});
    m_PRW_street->SetText(a.street, {.data = cValue(a.street), .suppress_smarts = true});
    m_PRW_street->set_context("zip", zip);
    // ChangeValue() sets the text without sending a text event, unlike SetValue().
    m_TCTRL_number->ChangeValue(to_wx(a.number));
    m_PRW_urb->SetText(a.urb, {.data = cValue(a.urb), .suppress_smarts = true});
    m_PRW_urb->set_context("zip", zip);
    m_PRW_region->SetText(a.l10n_state, {.data = cValue(a.code_state), .suppress_smarts = true});
    m_PRW_region->set_context("zip", zip);
    m_PRW_country->SetText(a.l10n_country, {.data = cValue(a.code_country), .suppress_smarts = true});
    m_PRW_country->set_context("zip", zip);
}

void cNewPatientEAPnl::clear_address_searcher()
{
    // Forgets the chosen address and cancels a read still on its way, so that a late answer cannot
    // overwrite what the user is typing. The address fields themselves keep their contents.
    m_chosen_address.reset();
    m_address_task.cancel();
    m_PRW_address_searcher->SetText("", {.suppress_smarts = true});
    m_PRW_address_searcher->set_data(cValue());
}

void cNewPatientEAPnl::check_address_field(eAddressField field, const std::string& text)
{
    if (!m_chosen_address) return;
    // The clearing is put off until the current event has been handled, since this runs from focus
    // handlers. An example: with "12" chosen and "12a" typed as the number, the search field is
    // emptied and the form goes on as a typed address.
    if (!agrees_with(*m_chosen_address, field, text)) CallAfter([this] { clear_address_searcher(); });
}

void cNewPatientEAPnl::on_leaving_zip()
{
    const std::string zip = qzTools::trim(m_PRW_zip->text());
    // The agreement is checked before the contexts change. An empty postcode removes the context
    // instead of setting an empty one, so the four wheels offer matches not bound to a postcode.
    check_address_field(eAddressField::postcode, zip);
    for (auto* wheel : {m_PRW_street, m_PRW_urb, m_PRW_region, m_PRW_country}) {
        if (zip.empty())
            wheel->unset_context("zip");
        else
            wheel->set_context("zip", cValue(zip));
    }
}

void cNewPatientEAPnl::on_leaving_country()
{
    const std::string country = qzTools::trim(m_PRW_country->text());
    check_address_field(eAddressField::country, country);
    if (country.empty())
        m_PRW_region->unset_context("country");
    else
        m_PRW_region->set_context("country", cValue(country));
}

bool cNewPatientEAPnl::identity_valid(bool saving)
{
    // The checks do not stop at the first failure, so that every wrong field gets its mark in one
    // pass. `saving` only decides whether the missing fields are also named in a box.
    bool valid = true;
    std::vector<std::string> missing;
    qzPhraseWheel::cPhraseWheel* first_missing = nullptr;
    auto required = [&](qzPhraseWheel::cPhraseWheel* wheel, bool ok, const std::string& notice) {
        wheel->display_as_valid(ok);
        if (ok) return;
        qzDispatcher::send_statustext(notice);
        missing.push_back(notice);
        // Keeps the first failure in the order of the calls below. With first name and gender
        // missing, the focus goes to the first name and the box shows two lines.
        if (first_missing == nullptr) first_missing = wheel;
        valid = false;
    };
    required(m_PRW_lastname, !qzTools::trim(m_PRW_lastname->text()).empty(), tr("Must enter lastname."));
    required(m_PRW_firstnames, !qzTools::trim(m_PRW_firstnames->text()).empty(), tr("Must enter first name."));
    required(m_PRW_gender, !m_PRW_gender->GetData().is_null(), tr("Must select gender."));
    // The status line is behind the dialog: a save refused for a missing
    // field says so here, as the address and date checks do. The form as
    // it opens shows its marks only.
    if (saving && first_missing != nullptr) {
        first_missing->SetFocus();
        std::string lines;
        for (const auto& notice : missing) lines += (lines.empty() ? "" : "\n") + notice;
        qzGuiHelpers::qz_show_warning(lines, tr("Required fields"));
    }

    const std::string dob_text = m_PRW_dob->text();
    if (!qzTools::is_blank(dob_text)) m_PRW_dob->GetData();
    const auto dob = m_PRW_dob->date();
    // The comparison uses the present moment, not only the day.
    const auto verdict = judge_dob(dob_text, dob, qzDateTime::pydt_now_here());
    // Marks the field, moves the focus there and makes the whole check fail. Each refused date
    // goes through here, as does a "no" to the question about a missing one.
    auto refuse_dob = [&] {
        m_PRW_dob->display_as_valid(false);
        m_PRW_dob->SetFocus();
        valid = false;
    };
    // A refused date is shown in the locale's form, as the user reads dates.
    switch (verdict) {
    case eDobVerdict::fine: m_PRW_dob->display_as_valid(true); break;
    case eDobVerdict::unreadable: refuse_dob(); break;
    case eDobVerdict::before_1900:
        qzGuiHelpers::qz_show_error(
            subst(tr("DOB: %s\n\nWhile this is a valid point in time Quorel cannot handle it.\n\n"
                     "Please enter 1 January 1901 as the date of birth and add the true date of birth "
                     "to the comment.\n\nSorry for the inconvenience %s"),
                  {qzDateTime::format_dob(dob), "\u2639"}),
            tr(k_caption));
        refuse_dob();
        break;
    case eDobVerdict::in_future:
        qzGuiHelpers::qz_show_error(
            subst(tr("DOB: %s\n\nDate of birth in the future !"), {qzDateTime::format_dob(dob)}),
            tr(k_caption));
        refuse_dob();
        break;
    case eDobVerdict::empty:
        if (!valid) {
            // The question waits until the rest of the identity is right.
            m_PRW_dob->display_as_valid(false);
            break;
        }
        {
            wxMessageDialog ask(this,
                                to_wx(tr("Are you sure you want to register this person\n"
                                         "without a valid date of birth ?\n\n"
                                         "This can be useful for temporary staff members\n"
                                         "but will provoke nag screens if this person\n"
                                         "becomes a patient.\n")),
                                to_wx(tr(k_caption)), wxYES_NO | wxICON_QUESTION);
            if (ask.ShowModal() == wxID_YES) {
                // The user's "yes" makes the empty date acceptable for this check only. The answer
                // is not kept, so another check with an empty date asks again.
                m_PRW_dob->display_as_valid(true);
            } else {
                refuse_dob();
            }
        }
        break;
    }

    const std::string tob = trimmed(m_TCTRL_tob->GetValue());
    // The time is optional, so an empty field passes. A wrong one is reported in the status line
    // and leaves the focus where it is.
    const bool tob_ok = tob.empty() || parse_time_of_birth(tob).has_value();
    display_tctrl_as_valid(m_TCTRL_tob, tob_ok);
    if (!tob_ok) {
        qzDispatcher::send_statustext(tr("Time of birth must be given as HH:MM."));
        valid = false;
    }
    return valid;
}

std::optional<bool> cNewPatientEAPnl::address_valid(bool empty_is_valid)
{
    // Both must hold: an address was read, and the search field still has a value. The fields are
    // then filled again from that address, so what is stored is the existing address in full,
    // including its codes.
    if (m_chosen_address && !m_PRW_address_searcher->data().is_null()) {
        fill_from_address(*m_chosen_address);
        return true;
    }
    const std::vector<std::pair<wxWindow*, std::string>> fields = {
        {m_TCTRL_number, trimmed(m_TCTRL_number->GetValue())},
        {m_PRW_zip, qzTools::trim(m_PRW_zip->text())},
        {m_PRW_street, qzTools::trim(m_PRW_street->text())},
        {m_PRW_urb, qzTools::trim(m_PRW_urb->text())},
        {m_PRW_region, qzTools::trim(m_PRW_region->text())},
        {m_PRW_country, qzTools::trim(m_PRW_country->text())}};
    std::vector<std::string> texts;
    for (const auto& [ctrl, text] : fields) {
        texts.push_back(text);
        if (!text.empty()) display_ctrl_as_valid(ctrl, true);
    }
    switch (address_fill(texts)) {
    case eAddressFill::empty:
        if (empty_is_valid) return true;
        return std::nullopt;
    case eAddressFill::partial:
        for (const auto& [ctrl, text] : fields)
            if (text.empty()) {
                // Each empty field takes the focus in turn, so the last one in the list above ends
                // up with it. With postcode and urb missing, that is urb.
                display_ctrl_as_valid(ctrl, false);
                ctrl->SetFocus();
            }
        qzGuiHelpers::qz_show_error(tr("To properly create an address, all the related fields must be filled in."),
                                    tr("Required fields"));
        return false;
    case eAddressFill::complete: break;
    }
    bool chosen = true;
    for (auto* wheel : {m_PRW_region, m_PRW_country}) {
        // Text alone is not enough for region and country: registration() reads a code from each
        // of them, so a null value has to be refused here, before it gets there.
        const bool has_value = !wheel->GetData().is_null();
        display_ctrl_as_valid(wheel, has_value);
        if (!has_value) {
            wheel->SetFocus();
            chosen = false;
        }
    }
    if (!chosen) {
        qzGuiHelpers::qz_show_error(tr("This field must contain an item selected from the dropdown list."),
                                    tr("Required fields"));
        return false;
    }
    return true;
}

bool cNewPatientEAPnl::_valid_for_save()
{
    return valid_for(false);
}

bool cNewPatientEAPnl::valid_for(bool saving)
{
    // The mixin's refreshes after the registration check nothing again.
    if (m_person) return true;
    // The identity comes first, and a failure there ends the check, so the user does not get
    // address messages on top of identity ones. With an empty address allowed the second check
    // always gives a value; the fallback only turns the optional into a plain bool.
    if (!identity_valid(saving)) return false;
    return address_valid(true).value_or(true);
}

std::optional<qzPersonRegistration::cRegistration> cNewPatientEAPnl::registration()
{
    // Everything below relies on this check: the gender has a value, and a date or time that was
    // typed can be read.
    if (!valid_for(true)) return std::nullopt;
    qzPersonRegistration::cRegistration r;
    r.gender = m_PRW_gender->GetData().as_text();
    r.dob = m_PRW_dob->date();
    // After the check above, none can only mean that the field was left empty. The stored form
    // includes seconds, so "7:05" is passed on as "07:05:00".
    r.tob = parse_time_of_birth(from_wx(m_TCTRL_tob->GetValue()));
    r.lastnames = qzTools::trim(m_PRW_lastname->text());
    r.firstnames = qzTools::trim(m_PRW_firstnames->text());
    r.title = non_empty(qzTools::trim(m_PRW_title->text()));
    r.nickname = non_empty(qzTools::trim(m_PRW_nickname->text()));
    r.comment = non_empty(trimmed(m_TCTRL_comment->GetValue()));
    // Asked again with false to tell an empty address from a filled one: the empty form gives
    // none, and the registration then carries no address. The codes read below are present because
    // the check has passed.
    if (address_valid(false).value_or(false)) {
        r.address = qzPersonRegistration::cAddressFields{.number = trimmed(m_TCTRL_number->GetValue()),
                                                         .street = qzTools::trim(m_PRW_street->text()),
                                                         .postcode = qzTools::trim(m_PRW_zip->text()),
                                                         .urb = qzTools::trim(m_PRW_urb->text()),
                                                         .region_code = m_PRW_region->GetData().as_text(),
                                                         .country_code = m_PRW_country->GetData().as_text()};
    }
    r.phone = non_empty(trimmed(m_TCTRL_phone->GetValue()));
    if (const cValue type = m_PRW_external_id_type->data(); !type.is_null()) r.pk_external_id_type = type.as_int();
    r.external_id = non_empty(trimmed(m_TCTRL_external_id_value->GetValue()));
    r.occupation = non_empty(qzTools::trim(m_PRW_occupation->text()));
    return r;
}

std::optional<cNewPatientEAPnl::cJob> cNewPatientEAPnl::save_job()
{
    // All widgets are read here, before the job exists. The record is moved into the job, so later
    // typing cannot change what is being stored. None means a check failed and there is nothing to
    // run.
    auto r = registration();
    if (!r) return std::nullopt;
    return cJob([r = std::move(*r)] {
        const auto stored = qzPersonRegistration::register_person(r);
        // Reads the person back by its new key, so the editor gets the stored state and not a copy
        // of the fields.
        auto persons = qzPerson::get_persons_from_pks({stored.pk_identity});
        return cNewPersonSaved{.person = std::make_shared<qzPerson::cIdentity>(std::move(persons.front())),
                               .address_refusal = stored.address_refusal};
    });
}

bool cNewPatientEAPnl::saved(cNewPersonSaved answer)
{
    // A refused address does not undo the registration: the person is kept, and the user is told
    // to add the address later.
    if (answer.address_refusal)
        qzGuiHelpers::qz_show_error(
            tr("Cannot save this address.\n\nYou will have to add it via the Demographics plugin.\n"),
            tr("Saving address"));
    m_person = std::move(answer.person);
    // The value is held as a shared pointer to the identity, and must be taken out of the std::any
    // as exactly that type.
    set_data(std::any(m_person));
    set_mode(qzEditArea::eMode::edit);
    return true;
}

void cNewPatientEAPnl::save_failed(std::exception_ptr error)
{
    // Nothing was stored: the fields stay for another try.
    qzExceptionHandlingWidgets::handle_uncaught_exception_wx(error);
}

bool cNewPatientEAPnl::_refresh_as_new()
{
    // The fields keep what was typed.
    return true;
}

bool cNewPatientEAPnl::_refresh_from_existing()
{
    // saved() switches the editor to edit mode with the fields still showing what was registered,
    // so there is nothing to load.
    return true;
}

bool cNewPatientEAPnl::_refresh_as_new_from_existing()
{
    throw std::logic_error(subst("[%s]: not expected to be used", {std::string("cNewPatientEAPnl")}));
}

// ---------------------------------------------------------------------------

bool create_new_person(wxWindow* parent, bool activate)
{
    // Says that a person was registered, not that the person is active: with `activate` the switch
    // may still be running or may fail later.
    return register_new_person(parent, activate) != nullptr;
}

std::shared_ptr<qzPerson::cIdentity> register_new_person(wxWindow* parent, bool activate, cAfterActivation then)
{
    // Without a parent the application's top window is used, both for the dialog and for the
    // controls held during the activation.
    if (parent == nullptr && wxTheApp != nullptr) parent = wxTheApp->GetTopWindow();
    auto* area = new cNewPatientEAPnl(parent);
    qzEditAreaTasks::cTaskEditAreaDlg2 dlg(parent, area, {.title = tr("Adding new person"), .single_entry = true});
    // The editor's refresh keeps what was typed, so Clear would clear nothing.
    if (auto* clear = wxWindow::FindWindowByName("_BTN_clear", &dlg)) clear->Hide();
    dlg.Layout();
    area->m_PRW_lastname->SetFocus();
    // Cancelling ends here: no page is raised and `then` is not called.
    if (dlg.ShowModal() != wxID_OK) return nullptr;
    // Takes its own share of the pointer, so the person outlives the dialog and its editor.
    auto person = area->new_person();
    auto raise_page = [] { qzDispatcher::send(qzDispatcher::cDisplayWidget{.name = "qzNotebookedPatientEditionPlugin"}); };
    // Without activation `then` is dropped uncalled, as it only follows a switch of patient.
    if (!activate || !person) {
        raise_page();
        return person;
    }
    // The dialog has gone: the window below it waits, so that nothing is
    // done to the patient that is about to go.
    qzPatSearchWidgets::set_active_patient(
        qzPatSearchWidgets::shared_activation_slot(), qzPatSearchWidgets::cPersonPtr(person), false,
        qzPatSearchWidgets::holding(parent, [raise_page, person, then = std::move(then)](bool ok) {
            raise_page();
            if (then) then(*person, ok);
        }));
    return person;
}

}  // namespace qzDemographicsWidgets
