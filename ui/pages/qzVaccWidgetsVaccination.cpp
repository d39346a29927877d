// The vaccination editor and the patient's vaccination history.

#include "qzVaccWidgets.hpp"

#include "qzCfg.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzExceptionText.hpp"
#include "qzEMRStructItems.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzListWidgets.hpp"
#include "qzLog2.hpp"
#include "qzPersonPatient.hpp"
#include "qzSurgery.hpp"
#include "qzTasks.hpp"
#include "qzTools.hpp"

#include <wx/app.h>

namespace qzVaccWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::tr;
using qzValue::cValue;

constexpr const char* k_plans_option = "external.urls.vaccination_plans";
constexpr const char* k_default_plans = "https://www.rki.de/DE/Content/Kommissionen/STIKO/Empfehlungen/Impfempfehlungen_node.html";
constexpr const char* k_vaccine_adr_option = "external.urls.report_vaccine_ADR";
constexpr const char* k_default_vaccine_adr = "https://www.pei.de/DE/arzneimittelsicherheit/pharmakovigilanz/meldeformulare-online-meldung/meldeformulare-online-meldung-node.html";
// This option has no built-in address, so it counts only when it is configured.
constexpr const char* k_adr_option = "external.urls.report_ADR";

using qzGuiHelpers::trimmed;

std::optional<std::string> non_empty(const wxString& text)
{
    // Blank text becomes nullopt, so an optional value that was left out is stored as missing and
    // not as an empty string.
    auto t = trimmed(text);
    if (t.empty()) return std::nullopt;
    return t;
}

struct cAddressOption {
    const char* option;
    // Used when the option is not set or cannot be read; without it the option contributes only a
    // configured address.
    std::optional<std::string> fallback;
};

// Opens the first address the options give, read on a worker (a changed
// setting takes effect at the next click); none: `when_none` is said.
void open_configured_address(std::vector<cAddressOption> options, std::optional<std::string> when_none)
{
    // The workplace is looked up here, when the capture is built, and not on the worker.
    qzTasks::submit(
        [options = std::move(options), workplace = qzSurgery::qzCurrentPractice().active_workplace()] {
            qzCfg::cCfgSQL cfg;
            // The order of the options is their priority: the first address that is not blank
            // wins, and an option set to blank passes on to the next one.
            for (const auto& [option, fallback] : options) {
                // Starting with the fallback means that a failed read still leaves an address to
                // open; the failure is logged and the loop goes on.
                std::optional<std::string> address = fallback;
                try {
                    qzCfg::cGetOptions o;
                    if (fallback) o.default_value = cValue(*fallback);
                    auto v = cfg.get2(option, workplace, "user", o);
                    if (v && !v->is_null()) address = v->to_text();
                } catch (const std::exception& e) {
                    _log.warning("cannot read [{}]: {}", option, e.what());
                }
                if (address && !qzTools::is_blank(*address)) return address;
            }
            return std::optional<std::string>();
        },
        [when_none](std::optional<std::string> address) {
            if (address)
                qzMeasurementWidgets::open_url_in_browser(*address);
            else if (when_none)
                qzDispatcher::send_statustext(*when_none, true);
        });
}

std::shared_ptr<qzClinicalRecord::cClinicalRecord> active_emr()
{
    qzPerson::qzCurrentPatient current;
    // Callers need an active patient: without one this throws instead of returning null.
    if (!current.connected()) throw std::runtime_error("no active patient");
    return current.patient()->get_emr();
}

}  // namespace

cVaccinationEAPnl::cVaccinationEAPnl(wxWindow* parent, std::optional<cVaccination> vaccination)
    : wxgVaccinationEAPnl(parent)
{
    // A provider field without a pick is accepted, and save_job() then passes no provider.
    m_PRW_provider->selection_only = false;
    m_PRW_vaccine->add_callback_on_lose_focus([this] { vaccine_left(); });
    // The report button follows the reaction text, but only when the field is left, not while
    // typing.
    m_PRW_reaction->add_callback_on_lose_focus(
        [this] { m_BTN_report->Enable(!qzTools::is_blank(from_wx(m_PRW_reaction->GetValue()))); });
    m_BTN_report->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { report_adr(); });
    // The editor's result is not used, so a vaccine added this way still has to be chosen in the
    // vaccine field.
    m_BTN_add_vaccine->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { edit_vaccine(this, std::nullopt, false); });
    init_edit_area(vaccination);
}

void cVaccinationEAPnl::show_vaccine_conditions(const std::optional<cVaccine>& vaccine)
{
    // The vaccine shown before may have locked the panel and left its ticks, so both are undone
    // before anything new is selected.
    m_PNL_indications->enable_all();
    m_PNL_indications->clear_all();
    if (vaccine) {
        // The context puts this vaccine's batch numbers first. It is removed again when there is
        // no vaccine, or the former one would go on steering the suggestions.
        m_PRW_batch->set_context("pk_vaccine", cValue(vaccine->pk()));
        m_PNL_indications->select(vaccine->indication_names());
        // Locking comes last and keeps the ticks, so save_job() still reads the conditions from
        // the panel.
        m_PNL_indications->disable_all();
    } else {
        m_PRW_batch->unset_context("pk_vaccine");
    }
}

void cVaccinationEAPnl::read_vaccine_conditions(const cValue& pk_vaccine)
{
    // Without a vaccine there is nothing to read, but a read still under way has to be cancelled:
    // its late answer would tick the conditions of a vaccine that is no longer chosen.
    if (pk_vaccine.is_null()) {
        m_vaccine_read.cancel();
        show_vaccine_conditions(std::nullopt);
        return;
    }
    // The key is taken out of the value before the job starts; the worker only loads, and the
    // widgets are changed in the callback. If no vaccine is found, the callback gets an empty
    // optional and the panel is shown without ticks.
    m_vaccine_read.submit([pk = pk_vaccine.as_int()] { return cVaccine::load(pk); },
                          [this](std::optional<cVaccine> vaccine) {
                              show_vaccine_conditions(vaccine);
                              // An empty answer leaves the panel enabled. While editing, the
                              // conditions cannot be chosen by hand, so it is locked in that case
                              // too.
                              if (mode() == qzEditArea::eMode::edit) m_PNL_indications->disable_all();
                          },
                          [](std::exception_ptr error) {
                              // A failed read is only logged; the panel and the batch context stay
                              // as they were.
                              _log.error("cannot read the vaccine: {}", qzExceptionText::error_text(error));
                          });
}

void cVaccinationEAPnl::vaccine_left()
{
    // Creating: a vaccine fixes the conditions; without one they are ticked
    // by hand. Editing: they are the vaccine's.
    read_vaccine_conditions(m_PRW_vaccine->GetData());
}

void cVaccinationEAPnl::report_adr()
{
    // The address for vaccines is tried before the general one. The message appears only if
    // neither gives an address.
    open_configured_address({{k_vaccine_adr_option, std::string(k_default_vaccine_adr)}, {k_adr_option, std::nullopt}},
                            tr("No address configured for reporting adverse reactions."));
}

bool cVaccinationEAPnl::_valid_for_save()
{
    bool valid = true;
    // The date is required, so a blank field fails just like text that is no valid date.
    const bool date_ok =
        !qzTools::is_blank(from_wx(m_PRW_date_given->GetValue())) && m_PRW_date_given->is_valid_timestamp(false);
    valid &= date_ok;
    // the vaccine as chosen; its conditions follow the choice
    const bool has_vaccine = !m_PRW_vaccine->GetData().is_null();
    // A stored vaccination always names its vaccine, so editing requires one. A new entry may
    // instead give only the conditions, for example a single ticked box and an empty vaccine
    // field.
    if (mode() == qzEditArea::eMode::edit) {
        m_PRW_vaccine->display_as_valid(has_vaccine);
        valid &= has_vaccine;
    } else {
        const bool ok = has_vaccine || m_PNL_indications->has_selection();
        m_PRW_vaccine->display_as_valid(ok);
        valid &= ok;
    }
    // The batch number is required in both modes, but it need not be a known one.
    const bool batch_ok = !qzTools::is_blank(from_wx(m_PRW_batch->GetValue()));
    display_tctrl_as_valid(m_PRW_batch, batch_ok);
    valid &= batch_ok;
    // The check also changes the form: a blank episode becomes the translated "prevention". It
    // therefore has to run before save_job() reads the episode, which then finds a name there.
    if (qzTools::is_blank(from_wx(m_PRW_episode->GetValue()))) m_PRW_episode->SetText(tr("prevention"));
    return valid;
}

std::optional<cVaccinationEAPnl::cJob> cVaccinationEAPnl::save_job()
{
    if (!_valid_for_save()) return std::nullopt;
    const auto date = m_PRW_date_given->date();
    // Keeps the dereferences below valid should the field give no date in spite of the check.
    if (!date) return std::nullopt;
    // The encounter active at the time of saving is used, for a changed vaccination as well as for
    // a new one.
    const std::int64_t encounter = active_emr()->active_encounter().pk();
    std::optional<std::int64_t> picked_episode;
    // A picked episode is passed by its key; otherwise the typed name is passed in its place.
    if (auto e = m_PRW_episode->GetData(); !e.is_null()) picked_episode = e.as_int();
    const std::string episode_name = trimmed(m_PRW_episode->GetValue());
    std::optional<std::int64_t> provider;
    if (auto p = m_PRW_provider->GetData(); !p.is_null()) provider = p.as_int();

    if (mode() != qzEditArea::eMode::edit) {
        qzVaccination::cVaccinationInput in{.date_given = *date,
                                            .batch_no = trimmed(m_PRW_batch->GetValue()),
                                            .pk_encounter = encounter,
                                            .anamnestic = m_CHBOX_anamnestic->GetValue(),
                                            .site = non_empty(m_PRW_site->GetValue()),
                                            .pk_provider = provider,
                                            .reaction = non_empty(m_PRW_reaction->GetValue()),
                                            .comment = non_empty(m_TCTRL_comment->GetValue())};
        if (auto v = m_PRW_vaccine->GetData(); !v.is_null()) in.pk_vaccine = v.as_int();
        // The conditions are passed along with the vaccine, if there is one; boxes locked by a
        // vaccine are read like those ticked by hand.
        in.indications = m_PNL_indications->selected_indications();
        if (picked_episode)
            in.episode = *picked_episode;
        else
            in.episode = episode_name;
        return cJob([in = std::move(in)] {
            std::vector<cVaccination> stored;
            try {
                // Invalid input becomes a failure whose text saved() shows. Other exceptions leave
                // the job and reach save_failed().
                stored = qzVaccination::store_new_vaccinations(in);
            } catch (const std::invalid_argument& e) {
                return qzResult::cResult<cVaccination>::failure(e.what());  // nothing stored
            }
            // The empty message makes saved() keep the form open without showing an error box.
            if (stored.empty()) return qzResult::cResult<cVaccination>::failure("");
            // One entry can store several vaccinations; the editor goes on with the last of them.
            return qzResult::cResult<cVaccination>::success(std::move(stored.back()));
        });
    }

    const auto* vaccination = data_as<cVaccination>();
    const auto vaccine = m_PRW_vaccine->GetData();
    // Both are needed below: the loaded vaccination as the basis of the change and the key of its
    // vaccine.
    if (vaccination == nullptr || vaccine.is_null()) return std::nullopt;
    // The setters work on a copy, so the editor's own data stays as loaded if the change is
    // refused.
    qzVaccination::cVaccinationChange change{.vaccination = *vaccination, .pk_encounter = encounter};
    cVaccination& changed = change.vaccination;
    // The check box is stored as the category: "s" when ticked, "p" when not.
    // _refresh_from_existing() ticks it again for "s", so both places have to agree.
    changed.set_soap_cat(std::string(m_CHBOX_anamnestic->GetValue() ? "s" : "p"));
    changed.set_date_given(*date);
    changed.set_pk_vaccine(vaccine.as_int());
    changed.set_batch_no(non_empty(m_PRW_batch->GetValue()));
    changed.set_site(non_empty(m_PRW_site->GetValue()));
    changed.set_pk_provider(provider);
    changed.set_reaction(non_empty(m_PRW_reaction->GetValue()));
    changed.set_comment(non_empty(m_TCTRL_comment->GetValue()));
    if (picked_episode)
        change.episode = *picked_episode;
    else
        change.episode = episode_name;
    return cJob([change = std::move(change)] { return qzVaccination::store_vaccination_change(change); });
}

bool cVaccinationEAPnl::saved(qzResult::cResult<cVaccination> answer)
{
    // The mode tells the refusals apart: a failed change is reported as changed elsewhere, while a
    // failed new entry shows its own message, or none if that is empty.
    const bool was_new = mode() != qzEditArea::eMode::edit;
    if (!answer.ok()) {
        if (!was_new)
            qzGuiHelpers::qz_show_error(
                tr("The vaccination was changed elsewhere meanwhile and was not saved.") + "\n\n" + answer.message(),
                tr("Saving vaccination"));
        else if (!answer.message().empty())
            qzGuiHelpers::qz_show_error(answer.message(), tr("Saving vaccination"));
        return false;
    }
    set_data(std::any(std::move(answer.value())));
    // A further save now changes the stored vaccination instead of adding another one.
    if (was_new) set_mode(qzEditArea::eMode::edit);
    return true;
}

void cVaccinationEAPnl::save_failed(std::exception_ptr error)
{
    qzEditAreaTasks::show_store_error(error, tr("Saving vaccination"));
}

bool cVaccinationEAPnl::_refresh_as_new()
{
    m_PRW_date_given->SetValue(std::optional<qzDateTime::cDateTime>(qzDateTime::pydt_now_here()));
    m_CHBOX_anamnestic->SetValue(false);
    // Clearing the field in code is not the user leaving it, so the panel and the batch context
    // that depend on the vaccine are reset here as well.
    m_PRW_vaccine->SetText("");
    m_PNL_indications->enable_all();
    m_PNL_indications->clear_all();
    m_PRW_batch->unset_context("pk_vaccine");
    m_PRW_batch->SetText("");
    m_PRW_episode->SetText("");
    m_PRW_site->SetText("");
    m_PRW_provider->SetText("");
    m_PRW_reaction->SetText("");
    m_BTN_report->Disable();
    m_TCTRL_comment->SetValue(wxString());
    m_PRW_date_given->SetFocus();
    return true;
}

bool cVaccinationEAPnl::_refresh_from_existing()
{
    const auto* v = data_as<cVaccination>();
    if (v == nullptr) return false;
    m_PRW_date_given->SetValue(std::optional<qzDateTime::cDateTime>(v->date_given()));
    m_CHBOX_anamnestic->SetValue(v->soap_cat().value_or("") == "s");
    m_PRW_vaccine->SetData(cValue(v->pk_vaccine()));
    // The conditions come from a worker, so they appear only after the form has been filled.
    read_vaccine_conditions(cValue(v->pk_vaccine()));
    m_PRW_batch->SetText(v->batch_no().value_or(""));
    // Set by key, so that an untouched episode is saved as a pick and not as a typed name.
    m_PRW_episode->SetData(cValue(v->pk_episode()));
    m_PRW_site->SetText(v->site().value_or(""));
    if (v->pk_provider())
        m_PRW_provider->SetData(cValue(*v->pk_provider()));
    else
        m_PRW_provider->SetText("");
    m_PRW_reaction->SetText(v->reaction().value_or(""));
    m_BTN_report->Enable(v->reaction().has_value());
    m_TCTRL_comment->SetValue(to_wx(v->comment().value_or("")));
    m_PRW_date_given->SetFocus();
    return true;
}

bool cVaccinationEAPnl::_refresh_as_new_from_existing()
{
    // The same date, vaccine, conditions, episode, site and provider for
    // the next one.
    const auto* v = data_as<cVaccination>();
    // Without an earlier vaccination there is nothing to carry over, and the form starts blank.
    if (v == nullptr) return _refresh_as_new();
    // Fills the whole form first; batch, reaction and comment belong to the one dose and are
    // emptied afterwards, so the order matters.
    _refresh_from_existing();
    m_PRW_batch->SetText("");
    m_PRW_reaction->SetText("");
    // The reaction was just cleared, so there is nothing to report.
    m_BTN_report->Disable();
    m_TCTRL_comment->SetValue(wxString());
    m_PRW_date_given->SetFocus();
    return true;
}

bool edit_vaccination(wxWindow* parent, std::optional<cVaccination> vaccination, bool single_entry)
{
    // Has to be read before the vaccination is moved into the editor, because the title is chosen
    // later.
    const bool is_new = !vaccination.has_value();
    auto* ea = new cVaccinationEAPnl(parent, std::move(vaccination));
    qzEditAreaTasks::cTaskEditAreaDlg2 dlg(parent, ea, {.single_entry = single_entry});
    dlg.SetTitle(to_wx(is_new ? tr("Adding new vaccinations") : tr("Editing vaccination")));
    dlg.Fit();
    const bool saved = dlg.ShowModal() == wxID_OK;
    // With several entries allowed the list refreshes in any case: "Add
    // another" stored some.
    return saved || !single_entry;
}

void manage_vaccinations(wxWindow* parent)
{
    parent = parent != nullptr ? parent : wxTheApp->GetTopWindow();
    qzPerson::qzCurrentPatient current;
    // Returns without a word; the menu entry's guard has its own message for a missing patient.
    if (!current.connected()) return;
    // The key is taken once, so a refresh goes on reading this patient even if another one becomes
    // active while the list is open.
    const auto pk_patient = current.patient()->ID();
    qzListWidgets::cChoicesOptions<cVaccination> o{
        .parent = parent,
        .msg = "\n" + tr("Complete vaccination history for this patient.") + "\n",
        .caption = tr("Showing vaccinations."),
        .columns = std::vector<std::string>{tr("Date"), tr("Vaccine"), tr("Intended to protect from"), tr("Batch"),
                                            tr("Site"), tr("Reaction"), tr("Comment")},
        .edit_callback = [parent](const cVaccination* v) { return v && edit_vaccination(parent, *v, true); },
        .new_callback = [parent] { return edit_vaccination(parent, std::nullopt, false); },
        .delete_task =
            [](const cVaccination& v) -> std::optional<qzListWidgets::cDeleteJob> {
                return [pk = v.pk()] {
                    // There is no refusal to report here, unlike with vaccines: the job answers
                    // that the row is deleted unless the call throws.
                    qzVaccination::delete_vaccination(pk);
                    return qzListWidgets::cDeleteAnswer{.deleted = true};
                };
            },
        .single_selection = true,
        .ignore_OK_button = true,
        .left_extra_button =
            qzListWidgets::cChoicesOptions<cVaccination>::cExtra{
                .label = tr("Vaccination Plans"),
                .tooltip = tr("Open a browser showing vaccination schedules."),
                .callback =
                    [](const cVaccination*) {
                        // Without an address, as when the option is set to blank, nothing opens
                        // and nothing is said.
                        open_configured_address({{k_plans_option, std::string(k_default_plans)}}, std::nullopt);
                        return false;
                    }},
        .refresh_query =
            [pk_patient] {
                // As in the catalogue, data and rows are filled together so that the callbacks get
                // the vaccination of the chosen row, and the row is built before the move.
                qzListWidgets::cListItems items;
                qzListWidgets::cItems data;
                for (auto& v : qzVaccination::get_vaccinations_of_patient(pk_patient)) {
                    items.rows.emplace_back(vaccination_row(v));
                    data.emplace_back(std::move(v));
                }
                items.data = std::move(data);
                return items;
            }};
    qzListWidgets::get_choices_from_list(std::move(o));
}

}  // namespace qzVaccWidgets
