/*
 * Lets the user preset the region and country of new persons, add and delete provinces, and look
 * through the stored addresses. The presets read their choices on a worker and open a settings
 * editor once the rows arrive. The province list opens the editor panel for a new entry and a
 * question dialog for a deletion. Both the save and the deletion collect what they need from the
 * controls first and hand a job holding only plain values to the worker, so no job touches a
 * window.
 */
#include "qzPersonContactWidgetsProvinces.hpp"

#include "qzCfgWidgets.hpp"
#include "qzDemographicRecordLookups.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzListWidgets.hpp"
#include "qzLog2.hpp"
#include "qzPersonPageHelpers.hpp"
#include "qzTools.hpp"

#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

namespace qzPersonContactWidgets {

namespace {

using qzPersonPageHelpers::error_text;

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::tr;
using qzValue::cValue;

const qzLog2::cLogger _log("qz.ui");

// Opens an error box, so it belongs in the answer callbacks and not in a job. The delete job below
// therefore logs for itself and returns its message in the answer.
void report(const std::string& what, std::exception_ptr e)
{
    _log.error("{}: {}", what, error_text(e));
    qzGuiHelpers::qz_show_error(what + "\n\n" + error_text(e));
}

// Reads on a worker, then runs the settings editor with the rows.
void configure_from_rows(wxWindow* parent, std::function<qzCfgWidgets::cListOptionOptions()> read,
                         std::string message, std::string option)
{
    // The weak reference turns null when the parent is destroyed while the read is running. The
    // separate flag is needed because a null reference alone can't tell a destroyed parent from a
    // caller that gave none.
    wxWeakRef<wxWindow> owner(parent);
    const bool had_parent = parent != nullptr;
    qzTasks::submit(std::move(read),
                    [owner, had_parent, message, option](qzCfgWidgets::cListOptionOptions options) {
                        // With a parent that is gone the answer is dropped. Called with null,
                        // had_parent is false and the editor still opens, without a parent.
                        if (had_parent && !owner) return;
                        qzCfgWidgets::configure_string_from_list_option(owner.get(), message, option, options);
                    },
                    [](std::exception_ptr e) { report(tr("Cannot read the list."), e); });
}

}  // namespace

void configure_default_country(wxWindow* parent)
{
    configure_from_rows(
        parent,
        [] {
            // Runs on a worker, so it captures nothing and builds the options from scratch.
            qzCfgWidgets::cListOptionOptions o{.bias = "user", .default_value = cValue()};
            o.columns = std::vector<std::string>{tr("Country"), tr("Code")};
            // data is optional and must hold a list before the loop appends to it through the
            // arrow.
            o.data.emplace();
            for (const auto& country : qzDemographicRecord::country_entries()) {
                o.choices.emplace_back(std::vector<std::string>{country.l10n_country, country.code});
                // Choices and data run in parallel: entry i of data is the value behind row i, so
                // both must be appended in the same pass. A row shown as "Deutschland", "DE" would
                // carry "Germany".
                o.data->push_back(cValue(country.name));
            }
            return o;
        },
        tr("Select the default country for new persons.\n"), k_default_country_option);
}

void configure_default_region(wxWindow* parent)
{
    configure_from_rows(
        parent,
        [] {
            qzCfgWidgets::cListOptionOptions o{.bias = "user", .default_value = cValue()};
            o.columns = std::vector<std::string>{tr("Country"), tr("Region"), tr("Code")};
            o.data.emplace();
            for (const auto& province : qzDemographicRecord::province_entries()) {
                o.choices.emplace_back(
                    std::vector<std::string>{province.l10n_country, province.l10n_state, province.code_state});
                // The shown region is the translated one, while the value behind the row is
                // province.state. Skipping a province in only one of the two lists would shift the
                // values of all later rows.
                o.data->push_back(cValue(province.state));
            }
            return o;
        },
        tr("Select the default region/province/state/territory for new persons.\n"), k_default_region_option);
}

// ---- the province editor -------------------------------------------------------------------

cProvinceEAPnl::cProvinceEAPnl(wxWindow* parent, wxWindowID id) : wxScrolledWindow(parent, id)
{
    SetName("cProvinceEAPnl");
    auto* grid = new wxFlexGridSizer(2, 5, 5);
    grid->AddGrowableCol(1);
    grid->Add(new wxStaticText(this, wxID_ANY, to_wx(tr("Province"))), wxSizerFlags().CentreVertical());
    m_PRW_province = new cStateSelectionPhraseWheel(this);
    m_PRW_province->SetName("_PRW_province");
    // A new province is typed here.
    m_PRW_province->selection_only = false;
    grid->Add(m_PRW_province, wxSizerFlags(1).Expand());
    grid->Add(new wxStaticText(this, wxID_ANY, to_wx(tr("Code"))), wxSizerFlags().CentreVertical());
    auto* code_row = new wxBoxSizer(wxHORIZONTAL);
    m_TCTRL_code = new wxTextCtrl(this, wxID_ANY);
    m_TCTRL_code->SetName("_TCTRL_code");
    m_TCTRL_code->SetToolTip(to_wx(tr("A code for this province.")));
    code_row->Add(m_TCTRL_code, wxSizerFlags(1));
    code_row->AddStretchSpacer(1);
    grid->Add(code_row, wxSizerFlags(1).Expand());
    grid->Add(new wxStaticText(this, wxID_ANY, to_wx(tr("Country"))), wxSizerFlags().CentreVertical());
    m_PRW_country = new cCountryPhraseWheel(this);
    m_PRW_country->SetName("_PRW_country");
    grid->Add(m_PRW_country, wxSizerFlags(1).Expand());
    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(grid, wxSizerFlags(1).Expand().Border(wxALL, 5));
    SetSizer(outer);
    SetScrollRate(10, 10);
    FitInside();
    // Kept after the fields are created, since the refresh and validation methods dereference them
    // without a null check.
    init_edit_area();
}

// Passing no data with the empty text also clears an earlier selection, which validation would
// otherwise take as a chosen province.
bool cProvinceEAPnl::_refresh_as_new()
{
    m_PRW_province->SetText("", {});
    m_TCTRL_code->SetValue("");
    m_PRW_province->SetFocus();
    return true;
}

// Returns false when the panel holds no province. The name is set without data, so it counts as
// typed text and the code stays required; the country gets its code as data because validation
// accepts only a selected country.
bool cProvinceEAPnl::_refresh_from_existing()
{
    const auto* p = data_as<cProvince>();
    if (p == nullptr) return false;
    m_PRW_province->SetText(p->name, {});
    m_TCTRL_code->SetValue(to_wx(p->code));
    m_PRW_country->SetText(p->l10n_country, {.data = cValue(p->code_country)});
    return true;
}

// A province picked from the list passes without a code, a typed one needs both name and code.
// Typing "Tyrol" with a blank code marks the code field invalid, while picking it from the list
// does not. All three fields are marked before the result is formed, so the user sees every
// problem at once.
bool cProvinceEAPnl::_valid_for_save()
{
    bool ok = true;
    const bool chosen = !m_PRW_province->data().is_null();
    const bool name_ok = chosen || !qzTools::trim(m_PRW_province->text()).empty();
    const bool code_ok = chosen || !qzTools::trim(from_wx(m_TCTRL_code->GetValue())).empty();
    display_ctrl_as_valid(m_PRW_province, name_ok);
    display_tctrl_as_valid(m_TCTRL_code, code_ok);
    const bool country_ok = !m_PRW_country->data().is_null();
    display_ctrl_as_valid(m_PRW_country, country_ok);
    ok = name_ok && code_ok && country_ok;
    return ok;
}

// Returns no job when validation fails. Otherwise the fields are read here, before the worker
// starts, and trimmed, so " Tyrol " is stored as "Tyrol".
std::optional<cProvinceEAPnl::cJob> cProvinceEAPnl::save_job()
{
    if (!_valid_for_save()) return std::nullopt;
    cProvince p{.name = std::string(qzTools::trim(m_PRW_province->text())),
                .code = std::string(qzTools::trim(from_wx(m_TCTRL_code->GetValue()))),
                .code_country = m_PRW_country->data().to_text(),
                .l10n_country = m_PRW_country->text()};
    // The job owns a copy of the values and returns it as the answer that saved() receives.
    return cJob([p] {
        // An existing province of that name is kept as it is.
        qzDemographicRecord::create_province(p.name, p.code, p.code_country);
        return p;
    });
}

// The panel now holds the stored province, which _refresh_from_existing() can read back.
bool cProvinceEAPnl::saved(cProvince answer)
{
    set_data(std::any(std::move(answer)));
    return true;
}

void cProvinceEAPnl::save_failed(std::exception_ptr error) { report(tr("Cannot save the province."), error); }

// A given province is set before the dialog is built and also turns on single_entry.
bool edit_province(wxWindow* parent, const std::optional<cProvince>& province)
{
    auto* panel = new cProvinceEAPnl(parent);
    if (province) panel->set_data(std::any(*province));
    qzEditAreaTasks::cTaskEditAreaDlg2 dlg(parent, panel,
                                           {.title = tr("Adding province"), .single_entry = province.has_value()});
    return dlg.ShowModal() == wxID_OK;
}

// The question is asked right away, but nothing is deleted until the returned job runs.
std::optional<qzListWidgets::cDeleteJob> delete_province(wxWindow* parent, std::int64_t pk_state)
{
    qzGuiHelpers::c2ButtonQuestionDlg dlg(
        parent, tr("Deleting province"),
        tr("Are you sure you want to delete this province ?\n\nDeletion will only work if this province is not\nyet "
           "in use in any patient addresses."),
        {{.label = tr("Yes, delete"), .tooltip = tr("Delete province and possibly related townships.")},
         {.label = tr("No"), .tooltip = tr("No, do NOT delete anything."), .is_default = true}},
        {.show_checkbox = true,
         .checkbox_msg = tr("delete related townships"),
         .checkbox_tooltip = tr("Also delete any towns/cities/villages known\nto be situated in this state as long "
                                "as\nno patients are recorded to live there.")});
    // Any answer other than yes, including closing the dialog, yields no job.
    if (dlg.ShowModal() != wxID_YES) return std::nullopt;
    // Read while the dialog still exists; the job gets the plain bool, as it may run after this
    // function has returned.
    const bool towns = dlg.checkbox_is_checked();
    // Failures are caught inside the job and become an answer with error set, so the list can show
    // them. Without an exception, deleted carries the result of the database call.
    return [pk_state, towns] {
        try {
            return qzListWidgets::cDeleteAnswer{.deleted = qzDemographicRecord::delete_province(pk_state, towns)};
        } catch (...) {
            const std::string why = error_text(std::current_exception());
            _log.error("{}: {}", tr("Cannot delete the province."), why);
            return qzListWidgets::cDeleteAnswer{.message = tr("Cannot delete the province.") + "\n\n" + why,
                                                .caption = tr("generic error message"),
                                                .error = true};
        }
    };
}

void manage_provinces(wxWindow* parent)
{
    qzListWidgets::cGenericListSelectorDlg dlg(
        parent, {.caption = tr("Editing provinces ..."),
                 .msg = tr("\nThis list shows the provinces known to Quorel.\n\nIn your jurisdiction \"province\" may "
                           "correspond to either of \"state\",\n\"county\", \"region\", \"territory\", or some such "
                           "term.\n\nSelect the province you want to edit !\n"),
                 .single_selection = true});
    dlg.set_columns(std::vector<std::string>{tr("Country"), tr("Province")});
    dlg.set_refresh_query([] {
        qzListWidgets::cListItems items;
        items.data.emplace();
        for (const auto& province : qzDemographicRecord::province_entries()) {
            items.rows.emplace_back(std::vector<std::string>{province.l10n_country, province.l10n_state});
            // The key behind each row, which the delete task below reads back as std::int64_t; the
            // two types must stay the same.
            items.data->emplace_back(province.pk_state);
        }
        return items;
    });
    // Capturing the local dialog by reference holds because ShowModal() below blocks until the
    // dialog is closed.
    dlg.set_new_callback([&dlg] { return edit_province(&dlg); });
    dlg.set_delete_task([&dlg](const qzListWidgets::cItemData& data) { return delete_province(&dlg, data.as<std::int64_t>()); });
    dlg.ShowModal();
}

// A list for viewing: it gets no callbacks for adding, editing or deleting, its rows carry no
// data, and the selection is ignored.
void manage_addresses(wxWindow* parent)
{
    qzListWidgets::get_choices_from_list<qzListWidgets::cRow>(
        {.parent = parent,
         .caption = tr("Showing addresses registered in Quorel."),
         .columns = std::vector<std::string>{tr("Street"), tr("Street info"), tr("Number"), tr("Subunit"),
                                             tr("Postal code"), tr("Place"), tr("Suburb"), tr("Region"), tr("Country"),
                                             tr("Comment")},
         .single_selection = true,
         .refresh_query = [] {
             qzListWidgets::cListItems items;
             // The ten values must follow the order of the columns above; missing optional parts
             // become empty cells so that later values keep their column.
             for (const auto& a : qzDemographicRecord::get_addresses("l10n_country, urb, street, number, subunit"))
                 items.rows.emplace_back(std::vector<std::string>{
                     a.street(), a.notes_street().value_or(""), a.number(), a.subunit().value_or(""), a.postcode(),
                     a.urb(), a.suburb().value_or(""), a.l10n_state(), a.l10n_country(),
                     a.notes_subunit().value_or("")});
             return items;
         }});
}

}  // namespace qzPersonContactWidgets
