// The editor of one test result and its type-ahead fields.

#include "qzMeasurementWidgets.hpp"

#include "qzClinicalRecord.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzEMRStructItems.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLOINC.hpp"
#include "qzLog2.hpp"
#include "qzPathLabStores.hpp"
#include "qzPersonPatient.hpp"
#include "qzPersonStaff.hpp"
#include "qzTools.hpp"

#include <wx/dialog.h>

#include <cctype>
#include <utility>

namespace qzMeasurementWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using qzValue::cValue;

using qzGuiHelpers::trimmed;

// Makes a blank optional field none, so that save_job hands over no value instead of an empty
// string.
std::optional<std::string> non_empty(const wxString& text)
{
    auto t = trimmed(text);
    if (t.empty()) return std::nullopt;
    return t;
}

// A numeric range field: none when empty, else its number.
std::optional<qzValue::cNumeric> range_number(const wxTextCtrl* field)
{
    // Blank and unreadable text both give none. By the time save_job calls this, _valid_for_save
    // has refused unreadable text, so none then means a blank field.
    return parse_decimal(from_wx(field->GetValue()));
}

std::string number_text(const std::optional<qzValue::cNumeric>& n) { return n ? cValue(*n).to_text() : std::string(); }

// Throws without an active patient, so save_job ends in an exception rather than in a job without
// an encounter.
std::shared_ptr<qzClinicalRecord::cClinicalRecord> active_emr()
{
    qzPerson::qzCurrentPatient current;
    if (!current.connected()) throw std::runtime_error("no active patient");
    return current.patient()->get_emr();
}

}  // namespace

// Reads a decimal written with a comma or a point and refuses everything else, which lets
// split_value keep such text as words. "+3,5" becomes "+3.5", passes the check of its characters
// and ends as 3.5; "<5", "1e3" and "-" give none.
std::optional<qzValue::cNumeric> parse_decimal(const std::string& text)
{
    std::string t(qzTools::trim(std::string_view(text)));
    if (t.empty()) return std::nullopt;
    // Turns the first comma only. Text with both separators, such as "1.234,5" or "1,234.5", then
    // has two points and is refused by the loop instead of being read as another number.
    if (auto comma = t.find(','); comma != std::string::npos) t[comma] = '.';
    // A decimal number: an optional sign, digits with at most one point.
    std::size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    bool digits = false, point = false;
    for (; i < t.size(); ++i) {
        // The cast is needed: std::isdigit is undefined for negative values, which the bytes of
        // non-ASCII text have where char is signed.
        if (std::isdigit(static_cast<unsigned char>(t[i]))) {
            digits = true;
        } else if (t[i] == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    // A lone sign, point or comma gets this far without a digit and is no number; "5." and ".5"
    // are accepted.
    if (!digits) return std::nullopt;
    if (t[0] == '+') t.erase(0, 1);
    return qzValue::cNumeric(t);
}

// ---------------------------------------------------------------------------
// type-ahead fields

cUnitPhraseWheel::cUnitPhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    set_matcher(qzPathLab::make_unit_match_provider());
    // A unit outside the list may be typed; unit() then gives the text itself.
    selection_only = false;
    // Just ; and | part phrases, so a unit such as mg/dl, or one with a blank in it, is matched as
    // one phrase.
    set_phrase_separators("[;|]+");
    SetToolTip(to_wx(tr("Select the desired unit for the amount or measurement.")));
}

// A picked unit wins over the text in the field; the text counts when nothing is picked. None
// comes back only for a blank field, which _valid_for_save refuses before a save.
std::optional<std::string> cUnitPhraseWheel::unit()
{
    auto picked = GetData();
    if (!picked.is_null()) return picked.to_text();
    auto text = trimmed(GetValue());
    if (text.empty()) return std::nullopt;
    return text;
}

cTestResultIndicatorPhraseWheel::cTestResultIndicatorPhraseWheel(wxWindow* parent, wxWindowID id)
    : cPhraseWheel(parent, id)
{
    set_matcher(qzPathLab::make_indicator_match_provider());
    // Indicators outside the list are welcome: save_job takes the field's text and does not look
    // at what was picked.
    selection_only = false;
    SetToolTip(to_wx(tr("Select an indicator for the level of abnormality.")));
}

cMeasurementTypePhraseWheel::cMeasurementTypePhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    set_matcher(qzPathLab::make_measurement_type_match_provider(tr("in house lab")));
    // A test may be named without being picked: save_job then hands over the name without a key.
    selection_only = false;
    SetToolTip(to_wx(tr("Select the type of measurement.")));
}

cMeasurementOrgPhraseWheel::cMeasurementOrgPhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    set_matcher(qzPathLab::make_test_org_match_provider());
    selection_only = false;
    SetToolTip(to_wx(tr("The name of the path lab/diagnostic organisation.")));
}

cStaffPhraseWheel::cStaffPhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    set_matcher(std::make_shared<qzPerson::cMatchProvider_Provider>());
    // Unlike the other fields here this one insists on a listed entry, since save_job needs the
    // reviewer's key and a typed name has none.
    selection_only = true;
    SetToolTip(to_wx(tr("Select a healthcare provider.")));
}

// ---------------------------------------------------------------------------
// cMeasurementEditAreaPnl

cMeasurementEditAreaPnl::cMeasurementEditAreaPnl(wxWindow* parent, std::optional<cTestResult> measurement)
    : wxgMeasurementEditAreaPnl(parent)
{
    successful_save_msg = tr("Successfully saved measurement.");
    // The user's pick: Save waits for its read.
    m_PRW_test->add_callback_on_selection([this](const cValue&) { update_loinc_and_unit_context(true); });
    // Typing a name without picking one makes no selection, so leaving the field has to update the
    // unit's context too.
    m_PRW_test->add_callback_on_lose_focus([this] { update_loinc_and_unit_context(true); });
    m_PRW_abnormality_indicator->add_callback_on_lose_focus([this] { on_indicator_lost_focus(); });
    // The three review fields are open while the box is ticked, as save_job reads them only then.
    // SetValue on a checkbox sends no event, so the methods that fill the form set the enabled
    // state themselves.
    m_CHBOX_review->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) {
        const bool on = m_CHBOX_review->GetValue();
        m_CHBOX_abnormal->Enable(on);
        m_CHBOX_relevant->Enable(on);
        m_TCTRL_review_comment->Enable(on);
    });
    m_BTN_test_info->Bind(wxEVT_BUTTON, &cMeasurementEditAreaPnl::on_info_button, this);
    init_edit_area(measurement);
}

// Brings the LOINC text and the unit field's context in line with the test field. A picked type is
// read on a worker and take_picked_type does the rest; a typed name has no key and goes into the
// context at once. The handlers of the user's actions pass true, which keeps Save disabled until
// the read has ended.
void cMeasurementEditAreaPnl::update_loinc_and_unit_context(bool hold_save_meanwhile)
{
    const auto key = m_PRW_test->GetData();
    // Leaving the field with its type read, or on its way, changes nothing:
    // a click on Save that takes the focus from it stays a click.
    if (hold_save_meanwhile && !key.is_null() && m_read_for == key.as_int()) return;
    m_TCTRL_loinc->SetValue(wxString());
    m_PRW_units->unset_context("loinc");
    // What was read for the previous type goes before the next read starts, so on_info_button
    // cannot search for the old test meanwhile.
    m_picked.reset();
    m_read_for.reset();
    if (key.is_null()) {
        // A read still running belongs to a type the field no longer names; its answer would fill
        // in that type's unit and LOINC code. As the answer will not come, Save is released here.
        m_type_read.cancel();
        hold_save(false);
        m_PRW_units->unset_context("pk_type");
        const auto name = trimmed(m_PRW_test->GetValue());
        if (name.empty())
            m_PRW_units->unset_context("test_name");
        else
            m_PRW_units->set_context("test_name", cValue(name));
        return;
    }
    m_PRW_units->set_context("pk_type", key);
    if (hold_save_meanwhile) hold_save(true);
    // Noted when the read starts, not when it ends: leaving the field during the read must not
    // start it again.
    m_read_for = key.as_int();
    m_type_read.submit(
        [pk = key.as_int()]() -> std::optional<cPickedType> {
            // The worker has just the key and touches no widget. A key without a stored type gives
            // none, as a failed read does later.
            auto type = qzPathLab::cMeasurementType::load(pk);
            if (!type) return std::nullopt;
            cPickedType picked{.type = std::move(*type), .loinc_info = std::nullopt};
            if (const auto loinc = picked.type.loinc(); loinc && !qzTools::is_blank(*loinc)) {
                const auto info = qzLOINC::loinc2info(*loinc);
                // Shows the code with the first name found for it. Without a name the LOINC field
                // stays blank, though the unit field still gets the code as context.
                if (!info.empty() && info.front()) picked.loinc_info = subst("%s: %s", {*loinc, *info.front()});
            }
            return picked;
        },
        [this](std::optional<cPickedType> picked) { take_picked_type(std::move(picked)); },
        [this](std::exception_ptr e) {
            _log.error("cannot read the test type picked: {}", qzLog2::describe_exception(e));
            m_read_for.reset();  // read again at the next pick
            take_picked_type(std::nullopt);
        });
}

// Ends what update_loinc_and_unit_context began, for a type that was read as well as for none.
// Save is released first, so both outcomes give the buttons back; without a type the fields stay
// as the update left them.
void cMeasurementEditAreaPnl::take_picked_type(std::optional<cPickedType> picked)
{
    hold_save(false);
    m_picked = std::move(picked);
    if (!m_picked) return;
    const auto& type = m_picked->type;
    // The stored name replaces whatever name was in the context before; a type without a name is
    // known by its abbreviation.
    m_PRW_units->set_context("test_name", cValue(type.name().value_or(type.abbrev())));
    // A result comes in its test's unit unless the user has given another.
    if (const auto unit = type.conversion_unit();
        unit && !qzTools::is_blank(*unit) && qzTools::is_blank(from_wx(m_PRW_units->GetValue())))
        m_PRW_units->SetText(*unit, {.data = cValue(*unit)});
    if (const auto loinc = type.loinc(); loinc && !qzTools::is_blank(*loinc))
        m_PRW_units->set_context("loinc", cValue(*loinc));
    if (m_picked->loinc_info) m_TCTRL_loinc->SetValue(to_wx(*m_picked->loinc_info));
}

// Disables the saving buttons and remembers the state of each, so that the release restores that
// state: a button disabled before the hold is still disabled after it. A release without a hold
// does nothing.
void cMeasurementEditAreaPnl::hold_save(bool hold)
{
    if (!hold) {
        // The references are weak because a button may be destroyed while the read runs.
        for (auto& [button, enabled] : m_held_save)
            if (button) button->Enable(enabled);
        m_held_save.clear();
        return;
    }
    // A second hold must not record the buttons again: it would note them as disabled, and the
    // release would leave them so.
    if (!m_held_save.empty()) return;
    // Only the dialog this editor sits in: a panel not yet in one holds nothing.
    auto* dlg = dynamic_cast<wxDialog*>(wxGetTopLevelParent(this));
    if (dlg == nullptr) return;
    for (const char* name : {"_BTN_save", "_BTN_forward"}) {
        if (auto* button = wxWindow::FindWindowByName(name, dlg)) {
            m_held_save.emplace_back(wxWeakRef<wxWindow>(button), button->IsEnabled());
            button->Disable();
        }
    }
}

void cMeasurementEditAreaPnl::on_indicator_lost_focus()
{
    // With the review ticked the judgement is the user's. Until then the box follows the
    // indicator: "+" ticks it, a blank field clears it. It reaches the store only if the review is
    // ticked before saving.
    if (m_CHBOX_review->GetValue()) return;
    m_CHBOX_abnormal->SetValue(!qzTools::is_blank(from_wx(m_PRW_abnormality_indicator->GetValue())));
}

void cMeasurementEditAreaPnl::on_info_button(wxCommandEvent&)
{
    std::string term;
    // A type that has been read gives its name, abbreviation and LOINC code as search words.
    // Before the read has ended, or for a name just typed, the field's text has to do.
    if (m_picked) {
        const auto& type = m_picked->type;
        term = type.name().value_or("") + " " + type.abbrev() + " " + type.loinc().value_or("");
    } else {
        term = from_wx(m_PRW_test->GetValue());
    }
    call_browser_on_measurement_type(encyclopedia_search_term(term));
}

// Leaves the date, the reviewer and the problem alone: _refresh_as_new sets them itself, and
// _refresh_as_new_from_existing counts on their survival.
void cMeasurementEditAreaPnl::clear_fields()
{
    m_PRW_test->SetText("");
    m_TCTRL_result->SetValue(wxString());
    m_PRW_units->SetText("");
    m_PRW_abnormality_indicator->SetText("");
    m_TCTRL_note_test_org->SetValue(wxString());
    m_TCTRL_narrative->SetValue(wxString());
    m_TCTRL_review_comment->SetValue(wxString());
    for (auto* f : {m_TCTRL_normal_min, m_TCTRL_normal_max, m_TCTRL_normal_range, m_TCTRL_target_min,
                    m_TCTRL_target_max, m_TCTRL_target_range, m_TCTRL_norm_ref_group})
        f->SetValue(wxString());
    m_CHBOX_review->SetValue(false);
    m_CHBOX_abnormal->SetValue(false);
    m_CHBOX_relevant->SetValue(false);
    m_CHBOX_abnormal->Disable();
    m_CHBOX_relevant->Disable();
    m_TCTRL_review_comment->Disable();
    // Comes after the test field was cleared, since it takes the key and the name from there.
    update_loinc_and_unit_context();
}

bool cMeasurementEditAreaPnl::_refresh_as_new()
{
    clear_fields();
    m_PRW_intended_reviewer->SetText("");
    m_PRW_problem->SetText("");
    m_DPRW_evaluated->SetData(cValue(qzDateTime::pydt_now_here()));
    m_PRW_test->SetFocus();
    return true;
}

bool cMeasurementEditAreaPnl::_refresh_from_existing()
{
    const auto* r = data_as<cTestResult>();
    if (r == nullptr) return false;
    m_PRW_test->SetData(cValue(r->pk_test_type()));
    update_loinc_and_unit_context();
    m_TCTRL_result->SetValue(to_wx(r->unified_val().value_or("")));
    // With a unit in the field, take_picked_type does not put the type's usual unit in its place,
    // so the result keeps the one it was stored with.
    m_PRW_units->SetText(r->val_unit().value_or(""), {.data = r->val_unit() ? cValue(*r->val_unit()) : cValue()});
    m_PRW_abnormality_indicator->SetText(r->abnormality_indicator().value_or(""));
    m_DPRW_evaluated->SetData(cValue(r->clin_when()));
    m_TCTRL_note_test_org->SetValue(to_wx(r->note_test_org().value_or("")));
    m_PRW_intended_reviewer->SetData(cValue(r->pk_intended_reviewer()));
    m_PRW_problem->SetData(cValue(r->pk_episode()));
    m_TCTRL_narrative->SetValue(to_wx(r->comment().value_or("")));
    m_TCTRL_review_comment->SetValue(to_wx(r->review_comment().value_or("")));
    m_TCTRL_normal_min->SetValue(to_wx(number_text(r->val_normal_min())));
    m_TCTRL_normal_max->SetValue(to_wx(number_text(r->val_normal_max())));
    m_TCTRL_normal_range->SetValue(to_wx(r->val_normal_range().value_or("")));
    m_TCTRL_target_min->SetValue(to_wx(number_text(r->val_target_min())));
    m_TCTRL_target_max->SetValue(to_wx(number_text(r->val_target_max())));
    m_TCTRL_target_range->SetValue(to_wx(r->val_target_range().value_or("")));
    m_TCTRL_norm_ref_group->SetValue(to_wx(r->norm_ref_group().value_or("")));
    // The boxes show the stored judgement but stay disabled, and the review starts unticked:
    // correcting a value does not sign the result unless the user asks for it.
    m_CHBOX_review->SetValue(false);
    m_CHBOX_abnormal->SetValue(r->is_technically_abnormal().value_or(false));
    m_CHBOX_relevant->SetValue(r->is_clinically_relevant().value_or(false));
    m_CHBOX_abnormal->Disable();
    m_CHBOX_relevant->Disable();
    m_TCTRL_review_comment->Disable();
    m_TCTRL_result->SetFocus();
    return true;
}

bool cMeasurementEditAreaPnl::_refresh_as_new_from_existing()
{
    // The date, the clinician in charge and the problem stay for the next
    // result.
    _refresh_from_existing();
    // Must follow the fill above: in the reverse order the old value and test would stand in the
    // new form.
    clear_fields();
    m_PRW_test->SetFocus();
    return true;
}

// Goes on after a field has failed, so that the wrong ones are marked together. While binding,
// just the marks and the message are held back; the answer is still the true one.
bool cMeasurementEditAreaPnl::_valid_for_save()
{
    // Binding a stored result at construction passes through the new form's
    // check on the way to edit mode: what that check finds blank is not
    // this result's, so it marks nothing and says nothing.
    const bool binding = mode() == qzEditArea::eMode::new_ && data_as<cTestResult>() != nullptr;
    bool valid = true;
    // An empty date is refused too: a result needs its time.
    const bool date_ok = !qzTools::is_blank(from_wx(m_DPRW_evaluated->GetValue())) &&
                         m_DPRW_evaluated->is_valid_timestamp() && m_DPRW_evaluated->GetFuzzyTimestamp().has_value();
    m_DPRW_evaluated->display_as_valid(date_ok || binding);
    valid &= date_ok;
    // These four are judged by their text alone: save_job also accepts a problem, a test or a unit
    // that was typed and has no key.
    for (wxTextCtrl* f : {static_cast<wxTextCtrl*>(m_TCTRL_result), static_cast<wxTextCtrl*>(m_PRW_problem),
                          static_cast<wxTextCtrl*>(m_PRW_test), static_cast<wxTextCtrl*>(m_PRW_units)}) {
        const bool ok = !qzTools::is_blank(from_wx(f->GetValue()));
        display_tctrl_as_valid(f, ok || binding);
        valid &= ok;
    }
    // The reviewer must have been picked: save_job reads the key without a further check.
    const bool reviewer_ok = !m_PRW_intended_reviewer->GetData().is_null();
    m_PRW_intended_reviewer->display_as_valid(reviewer_ok || binding);
    valid &= reviewer_ok;
    // A blank bound is fine, an unreadable one is not: "3,5" passes, "3-5" is refused and belongs
    // in the range text.
    for (auto* f : {m_TCTRL_normal_min, m_TCTRL_normal_max, m_TCTRL_target_min, m_TCTRL_target_max}) {
        const auto text = from_wx(f->GetValue());
        const bool ok = qzTools::is_blank(text) || parse_decimal(text).has_value();
        display_tctrl_as_valid(f, ok || binding);
        valid &= ok;
    }
    if (!valid && !binding)
        qzDispatcher::send_statustext(tr("Cannot save result. Invalid or missing essential input."), true);
    return valid;
}

namespace {

// split_value sets exactly one of the two.
struct cValueSplit {
    std::optional<qzValue::cNumeric> num;
    std::optional<std::string> alpha;
};

// "5,4" is stored as the number 5.4; "<0.5" and "positive" are no decimals and stay words.
cValueSplit split_value(const wxString& text)
{
    if (auto n = parse_decimal(from_wx(text))) return {.num = n, .alpha = std::nullopt};
    return {.num = std::nullopt, .alpha = trimmed(text)};
}

}  // namespace

// Gathers the input from the widgets into a plain struct. The job returned owns that struct and
// touches no widget, so it can run away from the window's thread. None means that there is nothing
// to run.
std::optional<cMeasurementEditAreaPnl::cJob> cMeasurementEditAreaPnl::save_job()
{
    if (!_valid_for_save()) return std::nullopt;
    const auto when = m_DPRW_evaluated->GetFuzzyTimestamp();
    if (!when) return std::nullopt;
    std::optional<cTestResult> existing;
    // Edit mode alone names a result to change. In the other modes, also when the form was filled
    // from an existing result, existing stays empty and the input is handed over as a new one.
    if (mode() == qzEditArea::eMode::edit) {
        const auto* result = data_as<cTestResult>();
        if (result == nullptr) return std::nullopt;
        existing = *result;
    }
    qzPathLabStores::cResultInput f;
    f.existing = std::move(existing);
    f.encounter = active_emr()->active_encounter().pk();
    // The key is there for a picked problem only, while the name goes along in both cases; the
    // test type below is handled alike.
    if (auto e = m_PRW_problem->GetData(); !e.is_null()) f.episode = e.as_int();
    f.episode_name = trimmed(m_PRW_problem->GetValue());
    if (auto t = m_PRW_test->GetData(); !t.is_null()) f.type = t.as_int();
    f.type_name = trimmed(m_PRW_test->GetValue());
    f.unit = m_PRW_units->unit();
    const auto value = split_value(m_TCTRL_result->GetValue());
    f.value_num = value.num;
    f.value_alpha = value.alpha;
    f.when = when->get_pydt();
    f.reviewer = m_PRW_intended_reviewer->GetData().as_int();
    f.abnormality_indicator = non_empty(m_PRW_abnormality_indicator->GetValue());
    f.note_test_org = non_empty(m_TCTRL_note_test_org->GetValue());
    f.comment = non_empty(m_TCTRL_narrative->GetValue());
    f.normal_range = non_empty(m_TCTRL_normal_range->GetValue());
    f.target_range = non_empty(m_TCTRL_target_range->GetValue());
    f.norm_ref_group = non_empty(m_TCTRL_norm_ref_group->GetValue());
    f.normal_min = range_number(m_TCTRL_normal_min);
    f.normal_max = range_number(m_TCTRL_normal_max);
    f.target_min = range_number(m_TCTRL_target_min);
    f.target_max = range_number(m_TCTRL_target_max);
    // Without the tick the input carries no review, whatever the disabled boxes show.
    if (m_CHBOX_review->GetValue())
        f.review = qzPathLab::cReviewOptions{.technically_abnormal = m_CHBOX_abnormal->GetValue(),
                                             .clinically_relevant = m_CHBOX_relevant->GetValue(),
                                             .comment = non_empty(m_TCTRL_review_comment->GetValue()),
                                             .sign_off = true};
    return cJob([f = std::move(f)] { return qzPathLabStores::store_result(f); });
}

// A refusal leaves the form as it is. Success binds the stored result and turns a new entry into
// an edit, so that another Save changes this result instead of adding a second one.
bool cMeasurementEditAreaPnl::saved(qzResult::cResult<cTestResult> answer)
{
    const bool was_new = mode() != qzEditArea::eMode::edit;
    if (!answer.ok()) {
        // The input stays; a result changed at another workstation meanwhile says so.
        qzGuiHelpers::qz_show_error(
            was_new ? answer.message()
                    : tr("The result was changed elsewhere meanwhile and was not saved.") + "\n\n" + answer.message(),
            tr("Saving measurement"));
        return false;
    }
    set_data(std::any(std::move(answer.value())));
    if (was_new) set_mode(qzEditArea::eMode::edit);
    return true;
}

// For a store that threw; a refusal it answered with goes to saved instead.
void cMeasurementEditAreaPnl::save_failed(std::exception_ptr error)
{
    qzEditAreaTasks::show_store_error(error, tr("Saving measurement"));
}

// Runs the editor as a modal dialog. True means it ended with OK, which on_cell_dclick takes as
// the sign to read the grid again.
bool edit_measurement(wxWindow* parent, std::optional<cTestResult> measurement, bool single_entry)
{
    const bool is_new = !measurement.has_value();
    auto* ea = new cMeasurementEditAreaPnl(parent, std::move(measurement));
    qzEditAreaTasks::cTaskEditAreaDlg2 dlg(parent, ea, {.single_entry = single_entry});
    dlg.SetTitle(to_wx(is_new ? tr("Adding new measurement") : tr("Editing measurement")));
    dlg.Fit();
    return dlg.ShowModal() == wxID_OK;
}

}  // namespace qzMeasurementWidgets
