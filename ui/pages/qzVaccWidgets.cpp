// The conditions panel, the type-ahead fields, the vaccine editor and the
// vaccine catalogue.

#include "qzVaccWidgets.hpp"

#include "qzDateTimeInterval.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzListWidgets.hpp"
#include "qzLog2.hpp"
#include "qzPG2Errors.hpp"
#include "qzTools.hpp"

#include <wx/app.h>
#include <wx/stattext.h>

#include <algorithm>
#include <set>

namespace qzVaccWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using qzValue::cValue;

// One day in microseconds, the unit in which ages are converted to and from text.
constexpr std::int64_t k_day_us = 86'400'000'000LL;

using qzGuiHelpers::trimmed;

// Gives dialogs a parent when the caller passed none, as the default argument of the manage
// functions does.
wxWindow* top_window(wxWindow* parent) { return parent != nullptr ? parent : wxTheApp->GetTopWindow(); }

// The separator is added only once the result holds some text, so it never leads the string; "a"
// and "b" with ", " give "a, b", and no items give an empty string.
std::string joined(const std::vector<std::string>& items, const std::string& sep)
{
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// window-free logic

std::string age_text(const qzValue::cInterval& age)
{
    // Whole years count 365 days and only the left-over months 30, so 14 months and 3 days are 365
    // + 60 + 3 = 428 days. With 30 days for each of the 14 months it would be 423, which
    // age_from_text() reads as one year, one month and 28 days. The LL constants keep the
    // arithmetic in 64 bits.
    const std::int64_t days = (age.months / 12) * 365LL + (age.months % 12) * 30LL + age.days;
    return qzDateTime::format_interval(qzDateTime::cInterval(days * k_day_us + age.microseconds), qzDateTime::acc_years);
}

std::optional<qzValue::cInterval> age_from_text(const std::string& text)
{
    // Text that is no interval gives nullopt. _valid_for_save() uses this to reject a typed age,
    // so that it is not silently stored as a missing limit.
    auto us = qzDateTime::str2interval(text);
    if (!us) return std::nullopt;
    // The interval is taken apart from the largest unit down: 428 days are one year with 63 days
    // left, those are 2 months with 3 days left, and the result is 14 months and 3 days. The part
    // below one day is kept as microseconds.
    std::int64_t days = us->count() / k_day_us;
    const std::int64_t rest = us->count() % k_day_us;
    const auto years = days / 365;
    days %= 365;
    const auto months = days / 30;
    days %= 30;
    return qzValue::cInterval{.months = static_cast<std::int32_t>(years * 12 + months),
                              .days = static_cast<std::int32_t>(days),
                              .microseconds = rest};
}

std::string age_range_text(const std::optional<qzValue::cInterval>& min_age,
                           const std::optional<qzValue::cInterval>& max_age)
{
    std::string out = min_age ? age_text(*min_age) : "?";
    out += max_age ? " - " + age_text(*max_age) : "?";
    return out;
}

std::vector<std::string> vaccination_row(const cVaccination& v)
{
    // The cells have to stay in the order of the columns set in manage_vaccinations(). Optional
    // values that are missing become empty cells, so each row has the same length.
    return {qzDateTime::pydt_strftime(v.date_given(), {.format = "%Y %B %d", .accuracy = qzDateTime::acc_days}),
            v.vaccine(),
            joined(v.l10n_indication_names(), ", "),
            v.batch_no().value_or(""),
            v.site().value_or(""),
            v.reaction().value_or(""),
            v.comment().value_or("")};
}

std::vector<std::string> vaccine_row(const cVaccine& v)
{
    // Stays empty for a vaccine without a route abbreviation; a missing description alone leaves
    // empty brackets after the abbreviation.
    std::string route;
    if (v.route_abbreviation())
        route = *v.route_abbreviation() + " (" + qzI18N::tr_data(v.route_description().value_or("")) + ")";
    // The order has to match the columns in manage_vaccines(). The first cell is the key of the
    // brand, not the vaccine's own key that deleting uses.
    return {std::to_string(v.pk_brand()),
            v.vaccine() + (v.is_fake_vaccine() ? " (" + tr("fake") + ")" : std::string()),
            v.preparation(),
            route,
            v.is_live() ? "\u2713" : "",
            v.atc_code().value_or(""),
            age_range_text(v.min_age(), v.max_age()),
            v.comment().value_or("")};
}

// ---------------------------------------------------------------------------
// cVaccinationIndicationsPnl

cVaccinationIndicationsPnl::cVaccinationIndicationsPnl(wxWindow* parent, wxWindowID id)
    : wxgVaccinationIndicationsPnl(parent, id)
{
    // This label is not part of the generated layout, so it is created here and added to the
    // layout's sizer. It stays hidden until select() meets a condition without a box. The panel is
    // its wx parent and destroys it.
    m_LBL_others = new wxStaticText(this, wxID_ANY, wxString());
    m_LBL_others->SetName("_LBL_other_indications");
    GetSizer()->Add(m_LBL_others, wxSizerFlags().Border(wxALL, 2));
    m_LBL_others->Hide();
}

wxCheckBox* cVaccinationIndicationsPnl::box(const std::string& condition) const
{
    // Names are compared untranslated and exactly. Null is a normal answer: select() takes it to
    // mean that the condition has no box and keeps the name in m_others.
    for (const auto& [name, b] : m_boxes)
        if (name == condition) return b;
    return nullptr;
}

void cVaccinationIndicationsPnl::enable_all()
{
    // In wxWidgets a child of a disabled window cannot be used whatever its own state, so the
    // panel has to be enabled along with the boxes.
    Enable();
    for (auto& [name, b] : m_boxes) b->Enable();
}

void cVaccinationIndicationsPnl::disable_all()
{
    // Only the enabled state changes; the ticks stay, and selected_indications() still returns
    // them.
    for (auto& [name, b] : m_boxes) b->Disable();
    Disable();
}

void cVaccinationIndicationsPnl::clear_all()
{
    // The names without a box have to go too: selected_indications() returns them with the ticked
    // boxes, so any left behind would be stored with the next vaccine.
    for (auto& [name, b] : m_boxes) b->SetValue(false);
    m_others.clear();
    m_LBL_others->Hide();
}

void cVaccinationIndicationsPnl::select(const std::vector<std::string>& indications)
{
    // Selecting only adds and never unticks, so a caller that wants to show exactly one vaccine's
    // conditions has to call clear_all() first.
    for (const auto& ind : indications) {
        // A name without a box is kept once, however often it is passed, so it does not show up
        // twice in the label or in the result.
        if (auto* b = box(ind))
            b->SetValue(true);
        else if (std::find(m_others.begin(), m_others.end(), ind) == m_others.end())
            m_others.push_back(ind);
    }
    if (!m_others.empty()) {
        // Translation is for display only. m_others keeps the untranslated names, because those
        // are what selected_indications() hands on for storing.
        std::vector<std::string> shown;
        for (const auto& o : m_others) shown.push_back(qzI18N::tr_data(o));
        m_LBL_others->SetLabel(to_wx(subst(tr("Also: %s"), {joined(shown, ", ")})));
        m_LBL_others->Show();
    }
    // The label may have just appeared or changed its length, and the sizer has to place it anew.
    Layout();
}

std::vector<std::string> cVaccinationIndicationsPnl::selected_indications() const
{
    // Returns the ticked boxes in the order of m_boxes, then the names without a box. That order
    // can differ from the one passed to select(), so results should be compared as sets.
    std::vector<std::string> out;
    for (const auto& [name, b] : m_boxes)
        if (b->GetValue()) out.push_back(name);
    out.insert(out.end(), m_others.begin(), m_others.end());
    return out;
}

// Conditions without a box count as well, so a vaccine that has only such conditions can still be
// saved.
bool cVaccinationIndicationsPnl::has_selection() const { return !selected_indications().empty(); }

// ---------------------------------------------------------------------------
// type-ahead fields

cVaccinePhraseWheel::cVaccinePhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    set_matcher(qzVaccination::make_vaccine_match_provider());
    selection_only = true;
}

cBatchNoPhraseWheel::cBatchNoPhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    set_matcher(qzVaccination::make_batch_no_match_provider());
    // A batch number may be used for the first time and then matches no suggestion, so typed text
    // has to be accepted; the vaccination editor reads this field's text and not its data.
    selection_only = false;
    SetToolTip(to_wx(tr("Enter or select the batch/lot number of the vaccine used.")));
}

cVaccineRoutePhraseWheel::cVaccineRoutePhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    set_matcher(qzVaccination::make_route_match_provider());
    selection_only = true;
}

cVaccineBrandPhraseWheel::cVaccineBrandPhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    set_matcher(qzVaccination::make_brand_match_provider());
    // A brand typed without a pick is accepted too: input() then passes the name and leaves
    // pk_brand unset.
    selection_only = false;
    SetToolTip(to_wx(tr("The brand name of the drug.")));
}

cVaccineAtcPhraseWheel::cVaccineAtcPhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    set_matcher(qzVaccination::make_atc_match_provider());
    // "J07" without a pick is valid too: the editor's check decides.
    selection_only = false;
    SetToolTip(to_wx(tr("Select an ATC (Anatomical-Therapeutic-Chemical) code.")));
}

cPlainPhraseWheel::cPlainPhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    // The list gets no entries, so nothing is suggested, while the editors can use the field like
    // their other type-ahead fields.
    set_matcher(std::make_shared<qzMatchProvider::cMatchProvider_FixedList>());
    selection_only = false;
}

// ---------------------------------------------------------------------------
// cVaccineEAPnl

cVaccineEAPnl::cVaccineEAPnl(wxWindow* parent, std::optional<cVaccine> vaccine) : wxgVaccineEAPnl(parent)
{
    init_edit_area(vaccine);
}

qzVaccination::cVaccineInput cVaccineEAPnl::input()
{
    // Collects the form as it stands, without checking it, so save_job() has to call
    // _valid_for_save() first. A key is set only where the field holds a pick; the brand name is
    // passed in either case.
    qzVaccination::cVaccineInput in;
    if (auto b = m_PRW_brand->GetData(); !b.is_null()) in.pk_brand = b.as_int();
    in.brand_name = trimmed(m_PRW_brand->GetValue());
    in.indications = m_PNL_indications->selected_indications();
    if (auto r = m_PRW_route->GetData(); !r.is_null()) in.pk_route = r.as_int();
    in.is_live = m_CHBOX_live->GetValue();
    in.is_fake = m_CHBOX_fake->GetValue();
    if (auto atc = m_PRW_atc->GetData(); !atc.is_null()) in.atc = atc.to_text();
    in.min_age = age_from_text(trimmed(m_PRW_age_min->GetValue()));
    in.max_age = age_from_text(trimmed(m_PRW_age_max->GetValue()));
    in.comment = trimmed(m_TCTRL_comment->GetValue());
    return in;
}

bool cVaccineEAPnl::_valid_for_save()
{
    // The checks do not stop at the first failure, so the marks on brand, route, ATC code and both
    // ages are all brought up to date in one pass.
    bool valid = true;
    const bool name_ok = !qzTools::is_blank(from_wx(m_PRW_brand->GetValue()));
    m_PRW_brand->display_as_valid(name_ok);
    valid &= name_ok;
    // The route needs a pick; typed text without data behind it does not pass.
    const bool route_ok = !m_PRW_route->GetData().is_null();
    m_PRW_route->display_as_valid(route_ok);
    valid &= route_ok;
    valid &= m_PNL_indications->has_selection();
    const auto atc_text = trimmed(m_PRW_atc->GetValue());
    // The code may be left blank. Otherwise it has to be a pick or exactly "J07".
    const bool atc_ok = atc_text.empty() || atc_text == "J07" || !m_PRW_atc->GetData().is_null();
    m_PRW_atc->display_as_valid(atc_ok);
    valid &= atc_ok;
    // A blank age is valid and means that there is no such limit; only text that cannot be read as
    // an interval fails.
    for (auto* f : {m_PRW_age_min, m_PRW_age_max}) {
        const auto text = trimmed(f->GetValue());
        const bool ok = text.empty() || age_from_text(text).has_value();
        f->display_as_valid(ok);
        valid &= ok;
    }
    if (!valid) return false;

    // The fields are valid from here on. The rest concerns an existing vaccine only, since a new
    // one cannot have been used in a vaccination yet.
    const auto* vaccine = data_as<cVaccine>();
    if (mode() != qzEditArea::eMode::edit || vaccine == nullptr) return true;
    // A pick is compared by key and typed text by name, because text without a pick has no key.
    // Typing the same name again is therefore no change.
    const auto picked = m_PRW_brand->GetData();
    const bool brand_changed = picked.is_null() ? trimmed(m_PRW_brand->GetValue()) != vaccine->vaccine()
                                                : picked.as_int() != vaccine->pk_brand();
    // The panel returns its own order, so the conditions are compared as sets; a different order
    // or a repeated name is no change.
    const auto now = m_PNL_indications->selected_indications();
    const auto had = vaccine->indication_names();
    const bool conditions_changed =
        std::set<std::string>(now.begin(), now.end()) != std::set<std::string>(had.begin(), had.end());
    // The question comes only when the name or the conditions change, as these show in the
    // patients' existing vaccinations. A new comment or age limit is saved without asking, and
    // is_in_use() is then not called.
    if ((brand_changed || conditions_changed) && vaccine->is_in_use()) {
        const auto yes = qzGuiHelpers::qz_show_question(
            subst(tr("This vaccine is already in use:\n\n \"%s\"\n (%s)\n\nAre you absolutely positively sure that\n"
                     "you really want to edit this vaccine ?\n\nThis will change the vaccine name and/or target\n"
                     "conditions in each patient this vaccine was\nused in to document a vaccination with.\n"),
                  {from_wx(m_PRW_brand->GetValue()), joined(vaccine->l10n_indication_names(), ", ")}),
            tr("Saving vaccine"));
        // A question closed without an answer counts as a no, and nothing is saved.
        if (!yes.value_or(false)) return false;
    }
    return true;
}

namespace {

}  // namespace

std::optional<cVaccineEAPnl::cJob> cVaccineEAPnl::save_job()
{
    // The widgets are read here, before the job exists. The job gets copies and touches no window,
    // which it must not do on a worker. nullopt means that there is nothing to run.
    if (!_valid_for_save()) return std::nullopt;
    auto in = input();
    if (mode() != qzEditArea::eMode::edit)
        return cJob([in = std::move(in)] {
            return qzResult::cResult<cVaccine>::success(qzVaccination::store_new_vaccine(in));
        });
    const auto* vaccine = data_as<cVaccine>();
    if (vaccine == nullptr) return std::nullopt;
    // The job owns its copy of the vaccine and returns it on success; the lambda is mutable so
    // that the copy can be moved out. The editor's own data stays as loaded until saved() receives
    // the answer, so a refused update leaves it unchanged.
    return cJob([changed = *vaccine, in = std::move(in)]() mutable {
        auto outcome = qzVaccination::store_vaccine_update(changed, in);
        if (!outcome.ok()) return qzResult::cResult<cVaccine>::failure(outcome.message());
        return qzResult::cResult<cVaccine>::success(std::move(changed));
    });
}

bool cVaccineEAPnl::saved(qzResult::cResult<cVaccine> answer)
{
    // Only the update job returns a failure, which is why the text speaks of a change elsewhere.
    // The job for a new vaccine returns success or throws, and exceptions arrive in save_failed().
    if (!answer.ok()) {
        qzGuiHelpers::qz_show_error(tr("The vaccine was changed elsewhere meanwhile and was not saved.") + "\n\n" +
                                        answer.message(),
                                    tr("Saving vaccine"));
        return false;
    }
    // After the first save the editor holds a stored vaccine. Switching to edit mode makes a
    // further save update it instead of creating a second one.
    const bool was_new = mode() != qzEditArea::eMode::edit;
    set_data(std::any(std::move(answer.value())));
    if (was_new) set_mode(qzEditArea::eMode::edit);
    return true;
}

void cVaccineEAPnl::save_failed(std::exception_ptr error)
{
    qzEditAreaTasks::show_store_error(error, tr("Saving vaccine"));
}

bool cVaccineEAPnl::_refresh_as_new()
{
    // Each field is reset, since the form may still show the vaccine entered before.
    m_PRW_brand->SetText("");
    m_PRW_route->SetText(tr("intramuscular"));
    m_CHBOX_live->SetValue(false);
    m_CHBOX_fake->SetValue(false);
    m_PNL_indications->clear_all();
    m_PRW_atc->SetText("");
    m_PRW_age_min->SetText("");
    m_PRW_age_max->SetText("");
    m_TCTRL_comment->SetValue(wxString());
    m_PRW_brand->SetFocus();
    return true;
}

bool cVaccineEAPnl::_refresh_from_existing()
{
    const auto* v = data_as<cVaccine>();
    if (v == nullptr) return false;
    // The key is set together with the text, so an untouched field counts as a pick and
    // _valid_for_save() compares keys.
    m_PRW_brand->SetText(v->vaccine(), {.data = cValue(v->pk_brand())});
    // The text has the same form as in vaccine_row(). The key goes with it as data, because saving
    // requires a picked route.
    if (v->route_abbreviation())
        m_PRW_route->SetText(*v->route_abbreviation() + " (" + qzI18N::tr_data(v->route_description().value_or("")) + ")",
                             {.data = v->pk_route() ? cValue(*v->pk_route()) : cValue()});
    else
        m_PRW_route->SetText("");
    m_CHBOX_live->SetValue(v->is_live());
    m_CHBOX_fake->SetValue(v->is_fake_vaccine());
    m_PNL_indications->clear_all();
    m_PNL_indications->select(v->indication_names());
    m_PRW_atc->SetText(v->atc_code().value_or(""), {.data = v->atc_code() ? cValue(*v->atc_code()) : cValue()});
    m_PRW_age_min->SetText(v->min_age() ? age_text(*v->min_age()) : "");
    m_PRW_age_max->SetText(v->max_age() ? age_text(*v->max_age()) : "");
    m_TCTRL_comment->SetValue(to_wx(v->comment().value_or("")));
    m_PRW_brand->SetFocus();
    return true;
}

// The next vaccine starts from an empty form and takes nothing over from the last one, unlike in
// the vaccination editor.
bool cVaccineEAPnl::_refresh_as_new_from_existing() { return _refresh_as_new(); }

bool edit_vaccine(wxWindow* parent, std::optional<cVaccine> vaccine, bool single_entry)
{
    // Noted now because the vaccine is moved into the editor before the title is set.
    const bool is_new = !vaccine.has_value();
    auto* ea = new cVaccineEAPnl(parent, std::move(vaccine));
    qzEditAreaTasks::cTaskEditAreaDlg2 dlg(parent, ea, {.single_entry = single_entry});
    dlg.SetTitle(to_wx(is_new ? tr("Adding new vaccine") : tr("Editing vaccine")));
    dlg.Fit();
    return dlg.ShowModal() == wxID_OK;
}

void manage_vaccines(wxWindow* parent)
{
    // Resolved before the lambdas below capture it, so the editors opened from the list get the
    // same parent as the list.
    parent = top_window(parent);
    qzListWidgets::cChoicesOptions<cVaccine> o{
        .parent = parent,
        .msg = "\n" + tr("The vaccines currently known to Quorel.") + "\n",
        .caption = tr("Showing vaccines."),
        .columns = std::vector<std::string>{"#", tr("Brand"), tr("Preparation"), tr("Route"), tr("Live"), tr("ATC"),
                                            tr("Age range"), tr("Comment")},
        .edit_callback = [parent](const cVaccine* v) { return v && edit_vaccine(parent, *v, true); },
        .new_callback = [parent] { return edit_vaccine(parent, std::nullopt, true); },
        .delete_task =
            [](const cVaccine& v) -> std::optional<qzListWidgets::cDeleteJob> {
                // The key and both texts are copied, so the job does not depend on the list's row
                // while it runs.
                return [pk = v.pk(), name = v.vaccine(), preparation = v.preparation()] {
                    // A vaccine that cannot be deleted is an expected outcome: it comes back as a
                    // message for the user instead of an exception.
                    if (qzVaccination::delete_vaccine(pk)) return qzListWidgets::cDeleteAnswer{.deleted = true};
                    return qzListWidgets::cDeleteAnswer{
                        .message = subst(
                            tr("Cannot delete vaccine\n\n %s - %s (#%s)\n\nIt is probably documented in a vaccination."),
                            {name, preparation, std::to_string(pk)}),
                        .caption = tr("Deleting vaccine")};
                };
            },
        .single_selection = true,
        .ignore_OK_button = true,
        .refresh_query =
            [] {
                // Rows and data are filled in step, so that entry n of the data belongs to row n.
                // The row has to be built before the vaccine is moved away.
                qzListWidgets::cListItems items;
                qzListWidgets::cItems data;
                for (auto& v : qzVaccination::get_vaccines("vaccine")) {
                    items.rows.emplace_back(vaccine_row(v));
                    data.emplace_back(std::move(v));
                }
                items.data = std::move(data);
                return items;
            }};
    qzListWidgets::get_choices_from_list(std::move(o));
}

void manage_vaccination_indications(wxWindow* parent)
{
    parent = top_window(parent);
    qzListWidgets::cChoicesOptions<qzListWidgets::cRow> o{
        .parent = parent,
        .msg = "\n" + tr("Conditions preventable by vaccination as currently known to Quorel.") + "\n",
        .caption = tr("Showing vaccination preventable conditions."),
        .columns = std::vector<std::string>{tr("Condition"), tr("ATCs: single-condition vaccines"),
                                            tr("ATCs: multi-condition vaccines"), "#"},
        .single_selection = true,
        .ignore_OK_button = true,
        .refresh_query =
            [] {
                // Only rows are filled, in the order of the columns above. This list has no edit,
                // new or delete callback that would need the objects behind them.
                qzListWidgets::cListItems items;
                for (const auto& ind : qzVaccination::get_indications_with_atcs())
                    items.rows.emplace_back(std::vector<std::string>{
                        ind.l10n_description(), ind.atcs_single_indication().value_or(""),
                        ind.atcs_combi_indication().value_or(""), std::to_string(ind.id())});
                return items;
            }};
    qzListWidgets::get_choices_from_list(std::move(o));
}

}  // namespace qzVaccWidgets
