/*
 * Runs SQL reports and shows their rows in a list from which a patient can be activated. In the
 * report generator, run starts the query on a worker, show_result or show_error fills the list,
 * and m_result keeps the last result with rows for visualize. Saving, deleting and contributing go
 * through m_write, and update_buttons follows busy(). show_result tells the list which column
 * holds the patient key; activating a row turns that cell into a key or a search text, looks up
 * the person on a worker and activates the one found or picked. A separate listing panel offers a
 * message and five configurable buttons.
 */
#include "qzDataMiningWidgets.hpp"

#include "qzExceptionText.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzMimeLib.hpp"
#include "qzNetworkTools.hpp"
#include "qzPG2Errors.hpp"
#include "qzPatSearchWidgets.hpp"
#include "qzPerson.hpp"
#include "qzPersonSearch.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzShellAPI.hpp"
#include "qzTools.hpp"
#include "qzUtf8.hpp"

#include <wx/utils.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace qzDataMiningWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;

constexpr const char* k_schema_url = "https://quorel.example.org/schema/";
constexpr const char* k_gnuplot = "gnuplot";

using qzGuiHelpers::trimmed;

// 1024 as "1,024".
std::string grouped(std::size_t n)
{
    std::string digits = std::to_string(n), out;
    // A comma goes in wherever the number of digits still to come is a multiple of three:
    // "1234567" gets one with six left and one with three left, giving "1,234,567". The test for i
    // > 0 keeps "123" from starting with a comma.
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Empty text gives no lines, and a final line break adds no empty one: "a\nb\n" gives "a" and "b".
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A value that cannot be turned into text becomes a placeholder, so that one cell does not cost
// the whole report.
std::string cell_text(const qzValue::cValue& v)
{
    try {
        return v.text_or_empty();
    } catch (const std::exception&) {
        return tr("<cannot convert to string>");
    }
}

// What the worker found for a listing cell.
struct cFound {
    // Empty with no missing key means that the text search matched nobody.
    std::vector<qzPatSearchWidgets::cPersonPtr> persons;
    // Filled only when there are several persons, and then in the same order as they are.
    std::vector<std::vector<std::string>> rows;  // the pick list's texts, read on the worker
    std::optional<std::int64_t> missing_key;     // a key without person
};

}  // namespace

// Decides whether a cell is a person's key or a text to search for. An integer is a key, and so is
// text that is a number from end to end: " 42 " becomes 42. "12a" stays text because parsing stops
// before the "a", and so does a number too large for 64 bits.
cPersonRef person_ref(const qzValue::cValue& cell)
{
    if (const auto* i = cell.get_if<std::int64_t>()) return *i;
    const std::string text = qzTools::trim(cell.text_or_empty());
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (!text.empty() && ec == std::errc() && p == text.data() + text.size()) return n;
    return text;
}

// ---- the listing ----------------------------------------------------------------

cPatientListingCtrl::cPatientListingCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                                         long style)
    : cReportListCtrl(parent, id, pos, size, style)
{
    set_activate_callback([this](wxListEvent&) { activate_selected(); });
}

// Works in two halves: here the key cell of the selected row is found and read, then the person is
// looked up on a worker and activated in the answer.
void cPatientListingCtrl::activate_selected()
{
    // Without a known key column any cell would be a guess, so the activation ends here.
    if (std::holds_alternative<std::monostate>(m_patient_key)) {
        qzDispatcher::send_statustext(tr("List not known to be patient-related."));
        return;
    }
    const auto* row = get_selected_item_data<cListingRow>();
    if (row == nullptr) return;
    std::optional<std::size_t> pos;
    std::string key_text;
    // The key column is given either by position or by title. Either way key_text keeps it in
    // readable form for the message below.
    if (const auto* p = std::get_if<std::size_t>(&m_patient_key)) {
        pos = *p;
        key_text = std::to_string(*p);
    } else {
        key_text = std::get<std::string>(m_patient_key);
        // The loop does not stop at a match, so with two columns of the same title the last one
        // counts.
        for (int c = 0; c < GetColumnCount(); ++c) {
            wxListItem col;
            // GetColumn fills in only what the mask asks for; without it the title would not be
            // read.
            col.SetMask(wxLIST_MASK_TEXT);
            GetColumn(c, col);
            if (from_wx(col.GetText()) == key_text) pos = static_cast<std::size_t>(c);
        }
    }
    // Covers a title that no column has as well as a position beyond the end of this row.
    if (!pos || *pos >= row->size()) {
        qzGuiHelpers::qz_show_info(tr("Cannot activate patient.\n\nThe row does not contain a column\nnamed or indexed ") +
                                       "\"" + key_text + "\".\n\n",
                                   tr("activating patient from list"));
        return;
    }
    // Read before the task starts, so the worker gets a value of its own and does not touch the
    // list.
    const cPersonRef ref = person_ref((*row)[*pos]);
    // Each of the two answers ends the busy cursor as its first step, before a message or the pick
    // list can open.
    wxBeginBusyCursor();
    m_find.submit(
        [ref] {
            cFound found;
            // A key is loaded directly and never falls back to a text search. Both exceptions
            // caught here count as a key without a person, which the answer reports together with
            // the key.
            if (const auto* pk = std::get_if<std::int64_t>(&ref)) {
                try {
                    found.persons.push_back(std::make_shared<qzPerson::cIdentity>(qzPerson::cIdentity::load_existing(*pk)));
                } catch (const qzExceptions::NoSuchBusinessObjectError&) {
                    found.missing_key = *pk;
                } catch (const qzExceptions::ConstructorError&) {
                    found.missing_key = *pk;
                }
                return found;
            }
            auto identities = qzPersonSearch::cPatientSearcher_SQL().get_identities(std::get<std::string>(ref));
            if (!identities) return found;
            for (auto& i : *identities) found.persons.push_back(std::make_shared<qzPerson::cIdentity>(std::move(i)));
            // The pick list's texts are needed only when there is something to pick from; a single
            // match is activated without them.
            if (found.persons.size() > 1)
                for (auto& p : found.persons) found.rows.push_back(qzPatSearchWidgets::person_row(*p));
            return found;
        },
        [this](cFound found) {
            wxEndBusyCursor();
            if (found.missing_key) {
                qzGuiHelpers::qz_show_warning(subst(tr("Cannot activate patient.\n\nThere does not seem to exist a "
                                                       "patient\nwith an internal ID of [%s].\n"),
                                                    {std::to_string(*found.missing_key)}),
                                              tr("Activating patient from report result"));
                return;
            }
            if (found.persons.empty()) {
                qzDispatcher::send_statustext(tr("No matching patient found."));
                return;
            }
            qzPatSearchWidgets::cPersonPtr person = found.persons.front();
            // Several matches are left to the user. Cancelling, or closing the list without a
            // person, changes nothing about the active patient.
            if (found.persons.size() > 1) {
                qzPatSearchWidgets::cSelectPersonFromListDlg dlg(wxGetTopLevelParent(this));
                dlg.set_persons(found.persons, found.rows);
                if (dlg.ShowModal() != wxID_OK) return;
                person = dlg.get_selected_person();
                if (!person) return;
            }
            qzPatSearchWidgets::set_active_patient(m_activation, person, false, [](bool) {});
        },
        [](std::exception_ptr e) {
            // The user sees the same text as for an empty search; the cause goes to the log only.
            wxEndBusyCursor();
            _log.error("cannot find the patient of a list row: {}", qzLog2::describe_exception(e));
            qzDispatcher::send_statustext(tr("No matching patient found."), true);
        });
}

cPatientListingPnl::cPatientListingPnl(wxWindow* parent, wxWindowID id, std::optional<std::string> message,
                                       const std::vector<cListingButton>& button_defs)
    : wxgPatientListingPnl(parent, id)
{
    set_message(message.value_or(tr("Activate the respective patient by double-clicking a row.")));
    // Goes over the five buttons whatever the number of definitions. With two definitions buttons
    // 3 to 5 stay blank and disabled, as does one whose label is blank; a sixth definition is
    // ignored.
    for (int i = 0; i < 5; ++i) {
        wxButton* b = m_BTN[i];
        const bool defined = i < static_cast<int>(button_defs.size()) && !qzTools::is_blank(button_defs[i].label);
        if (defined) {
            b->SetLabel(to_wx(button_defs[i].label));
            b->SetToolTip(to_wx(button_defs[i].tooltip));
        } else {
            b->SetLabel(wxString());
        }
        b->Enable(defined);
        // The index is captured by value, as the loop variable is gone when the button is pressed.
        // The handler counts from 1 to 5.
        b->Bind(wxEVT_BUTTON, [this, i](wxCommandEvent&) { _on_BTN_pressed(i + 1); });
    }
}

void cPatientListingPnl::set_message(const std::string& message)
{
    m_LBL_message->SetLabel(to_wx(message));
    Layout();
}

// ---- the report generator ---------------------------------------------------------

cDataMiningPnl::cDataMiningPnl(wxWindow* parent, wxWindowID id) : wxgDataMiningPnl(parent, id)
{
    m_PRW_report_name->set_matcher(std::make_shared<qzDataMining::cMatchProvider_Reports>());
    // The data behind a report name is its query text, so choosing a name fills the query field
    // and moves the focus to the run button.
    m_PRW_report_name->add_callback_on_selection([this](const qzValue::cValue& data) {
        if (data.is_null()) return;
        m_TCTRL_query->SetValue(to_wx(data.text_or_empty()));
        m_BTN_run->SetFocus();
    });
    m_PRW_report_name->add_callback_on_lose_focus([this] {
        const auto& data = m_PRW_report_name->data();
        // Leaving the name field fills in the query only when that field is empty; a query the
        // user has typed or changed is not overwritten.
        if (!data.is_null() && m_TCTRL_query->IsEmpty()) m_TCTRL_query->SetValue(to_wx(data.text_or_empty()));
    });
    m_BTN_run->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { run(); });
    m_BTN_visualize->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { visualize(); });
    m_BTN_clear->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { clear(); });
    m_BTN_save->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { save(); });
    m_BTN_delete->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { remove(); });
    m_BTN_contribute->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { contribute(); });
    m_BTN_schema->Bind(wxEVT_BUTTON, [](wxCommandEvent&) { wxLaunchDefaultBrowser(k_schema_url, wxBROWSER_NEW_WINDOW); });
    // The window takes ownership of the drop target and deletes it.
    SetDropTarget(new qzGuiHelpers::cFileDropTarget(*this));
}

void cDataMiningPnl::update_buttons()
{
    const bool idle = !busy();
    for (wxButton* b : {m_BTN_run, m_BTN_clear, m_BTN_save, m_BTN_delete}) b->Enable(idle);
    // Plotting also needs a kept result, which exists only after a run that returned rows.
    m_BTN_visualize->Enable(idle && m_result.has_value());
}

void cDataMiningPnl::run()
{
    // The old result goes before anything else, even if the command turns out to be empty, so that
    // visualize cannot plot the rows of an earlier report.
    m_result.reset();
    m_BTN_visualize->Disable();
    const std::string command = qzDataMining::trimmed_command(from_wx(m_TCTRL_query->GetValue()));
    if (command.empty()) return;
    m_LCTRL_result->set_columns(std::nullopt);
    // show_result sets a key only when it finds a matching column. Without this reset the key of
    // the previous report would be applied to the rows of the next one.
    m_LCTRL_result->set_patient_key({});
    const qzDataMining::cReportOptions options{.timeout = m_timeout};
    m_run.submit([command, options] { return qzDataMining::run_report(command, options); },
                 [this](qzDataMining::cReportResult result) {
                     // Runs before update_buttons, because it sets the result that enables the
                     // visualize button.
                     show_result(std::move(result));
                     update_buttons();
                 },
                 [this, command](std::exception_ptr e) {
                     show_error(e, qzDataMining::wrapped_command(command));
                     update_buttons();
                 });
    // After the submit, so that the buttons reflect the run just started; each answer calls it
    // again.
    update_buttons();
}

// Uses the result list to show the error: a headline, the kind of error, the message and the
// statement, in a single column.
void cDataMiningPnl::show_error(const std::exception_ptr& error, const std::string& statement)
{
    const std::string message = qzExceptionText::error_text(error);
    std::string kind;
    // Rethrowing is the way to get at the type behind an exception_ptr. The kind stays empty for
    // something that is not a standard exception.
    try {
        std::rethrow_exception(error);
    } catch (const qzPG2::cDatabaseError& e) {
        // 57014 is PostgreSQL's code for a cancelled query, which is what a statement timeout
        // leads to. It gets a plain sentence; other errors show their class name.
        kind = e.sqlstate() == "57014" ? tr("The query took too long and was stopped (statement timeout).")
                                       : qzGuiHelpers::class_name(typeid(e));
    } catch (const std::exception& e) {
        kind = qzGuiHelpers::class_name(typeid(e));
    } catch (...) {
    }
    _log.warning("report failed: {}", message);
    std::vector<qzListWidgets::cRow> rows{tr("The query failed."), "", kind};
    // Message and statement are split up, so that each of their lines gets a row of its own.
    for (const auto& l : lines_of(message)) rows.emplace_back(l);
    rows.emplace_back("");
    for (const auto& l : lines_of(statement)) rows.emplace_back(l);
    m_LCTRL_result->set_columns(std::vector<std::string>{tr("Error")});
    m_LCTRL_result->set_string_items(rows);
    m_LCTRL_result->set_column_widths(std::vector<int>{wxLIST_AUTOSIZE});
    qzDispatcher::send_statustext(tr("The query failed."), true);
}

void cDataMiningPnl::show_result(qzDataMining::cReportResult result)
{
    // A report without rows shows a note in place of data and returns before m_result is set, so
    // there is nothing to visualize.
    if (result.rows.empty()) {
        m_LCTRL_result->set_columns(std::vector<std::string>{tr("Results")});
        m_LCTRL_result->set_string_items(std::vector<qzListWidgets::cRow>{tr("Report returned no data.")});
        m_LCTRL_result->set_column_widths(std::vector<int>{wxLIST_AUTOSIZE});
        qzDispatcher::send_statustext(tr("No data returned for this report."), true);
        return;
    }
    const std::string count = std::to_string(result.rows.size());
    // A result that was cut off names the row count twice: 1024 rows read "Found 1024 results
    // (first 1,024 rows of more)."
    qzDispatcher::send_statustext(
        result.cut ? subst(tr("Found %s results (first %s rows of more)."), {count, grouped(result.rows.size())})
                   : subst(tr("Found %s results."), {count}));
    std::vector<std::string> columns = result.columns;
    // Makes sure that each cell of the first row has a column. Two names for three cells get one
    // "?column?" added, the name PostgreSQL itself gives to unnamed columns.
    const std::size_t width = result.rows.front().size();
    while (columns.size() < width) columns.push_back("?column?");
    m_LCTRL_result->set_columns(columns);
    std::vector<qzListWidgets::cRow> rows;
    std::vector<cListingRow> data;
    rows.reserve(result.rows.size());
    // Each row is kept twice: as text for display and as values for activation, where person_ref
    // treats an integer differently from text.
    for (const auto& r : result.rows) {
        std::vector<std::string> cells;
        cListingRow values;
        for (std::size_t i = 0; i < r.size(); ++i) {
            cells.push_back(cell_text(r[i]));
            values.push_back(r[i]);
        }
        rows.emplace_back(std::move(cells));
        data.push_back(std::move(values));
    }
    m_LCTRL_result->set_string_items(rows);
    m_LCTRL_result->set_data(data);
    m_LCTRL_result->set_column_widths(std::vector<int>(columns.size(), wxLIST_AUTOSIZE_USEHEADER));
    // A column called exactly "pk_patient" makes the rows activatable, and its position is stored
    // as the key. If there are several, the last one counts.
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == "pk_patient") m_LCTRL_result->set_patient_key(i);
    // Moved only at the end, since columns and rows are read from it up to here.
    m_result = std::move(result);
}

void cDataMiningPnl::clear()
{
    m_PRW_report_name->SetText(std::string());
    // ChangeValue sets the text without sending a change event, unlike SetValue.
    m_TCTRL_query->ChangeValue(wxString());
    m_LCTRL_result->set_columns(std::nullopt);
    // The patient key goes together with the columns it refers to.
    m_LCTRL_result->set_patient_key({});
    m_result.reset();
    update_buttons();
}

void cDataMiningPnl::save()
{
    const std::string name = trimmed(m_PRW_report_name->GetValue());
    const std::string query = trimmed(m_TCTRL_query->GetValue());
    if (name.empty()) return qzDispatcher::send_statustext(tr("Cannot save report definition without name."), true);
    if (query.empty()) return qzDispatcher::send_statustext(tr("Cannot save report definition without query."), true);
    // Name and query are captured by value, so the worker does not read the fields and the message
    // names the saved report even if the field has changed since.
    m_write.submit(
        [name, query] { return qzDataMining::save_report_definition(name, query, true); },
        [this, name](bool saved) {
            // A false result and an exception give the user the same message; the exception is
            // logged as well.
            qzDispatcher::send_statustext(
                subst(saved ? tr("Saved report definition [%s].") : tr("Error saving report definition [%s]."), {name}),
                !saved);
            update_buttons();
        },
        [this, name](std::exception_ptr e) {
            _log.error("cannot save report [{}]: {}", name, qzLog2::describe_exception(e));
            qzDispatcher::send_statustext(subst(tr("Error saving report definition [%s]."), {name}), true);
            update_buttons();
        });
    update_buttons();
}

void cDataMiningPnl::remove()
{
    const std::string name = trimmed(m_PRW_report_name->GetValue());
    if (name.empty()) return;
    m_write.submit(
        [name] {
            // Said in so many words: a name without definition is no deletion.
            if (!qzDataMining::report_exists(name)) return false;
            return qzDataMining::delete_report_definition(name);
        },
        [this, name](bool deleted) {
            if (deleted) {
                // The fields are emptied only once the deletion has succeeded; otherwise the query
                // stays at hand.
                m_PRW_report_name->SetText(std::string());
                m_TCTRL_query->ChangeValue(wxString());
                qzDispatcher::send_statustext(subst(tr("Deleted report definition [%s]."), {name}));
            } else {
                qzDispatcher::send_statustext(subst(tr("There is no report definition [%s] to delete."), {name}), true);
            }
            update_buttons();
        },
        [this, name](std::exception_ptr e) {
            _log.error("cannot delete report [{}]: {}", name, qzLog2::describe_exception(e));
            qzDispatcher::send_statustext(subst(tr("Error deleting report definition [%s]."), {name}), true);
            update_buttons();
        });
    update_buttons();
}

void cDataMiningPnl::visualize()
{
    if (!m_result) return;
    // Checked before any question is put, so nobody chooses columns for a plot that cannot be
    // drawn.
    if (!qzShellAPI::find_executable(k_gnuplot)) {
        qzGuiHelpers::qz_show_info(tr("Cannot import \"gnuplot\" plotting module.\n\nThe query results cannot be "
                                      "visualized."),
                                   tr("Query result visualizer"));
        return;
    }
    // Asks for one column of the kept result and returns its position, not its name, so two
    // columns with the same name remain distinct.
    auto choose = [&](const std::string& msg) -> std::optional<std::size_t> {
        std::vector<qzListWidgets::cRow> rows;
        std::vector<std::size_t> positions;
        for (std::size_t i = 0; i < m_result->columns.size(); ++i) {
            rows.emplace_back(m_result->columns[i]);
            positions.push_back(i);
        }
        auto picked = qzListWidgets::get_choices_from_list<std::size_t>(
            {.parent = this,
             .msg = msg,
             .caption = tr("Choose column from query results ..."),
             .choices = rows,
             .columns = std::vector<std::string>{tr("column name")},
             .data = positions,
             .single_selection = true});
        // A cancelled dialog and an empty choice both count as none, which ends the plotting
        // without a message.
        if (!picked || picked->empty()) return std::nullopt;
        return picked->front();
    };
    auto x = choose(tr("Choose a column to be used as the X-Axis:"));
    if (!x) return;
    auto y = choose(tr("Choose a column to be used as the Y-Axis:"));
    if (!y) return;
    std::vector<std::pair<std::string, std::string>> points;
    // Uses the same conversion as the list, so a value that cannot be converted enters the plot
    // data as the placeholder text.
    for (const auto& r : m_result->rows) points.emplace_back(cell_text(r[*x]), cell_text(r[*y]));
    const std::string name = trimmed(m_PRW_report_name->GetValue());
    // The report's name is cut to its first 40 characters to keep the title short.
    const std::string title =
        name.empty() ? tr("Quorel report results") : subst(tr("Quorel report: %s"), {qzUtf8::first_chars(name, 40)});
    // The plotted columns are patient data: they go into a private
    // directory (0700) that goes when gnuplot has ended (a window it leaves
    // open keeps its picture without the files).
    std::string dir_template = (qzTools::process_tmp_dir() / "qz-report-plot-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, which is why it gets a writable
    // buffer. From here on dir_template holds the real path.
    if (::mkdtemp(dir_template.data()) == nullptr) {
        _log.error("cannot make a directory for the report plot in [{}]", qzTools::process_tmp_dir().string());
        qzDispatcher::send_statustext(tr("Error plotting data."), true);
        return;
    }
    const std::filesystem::path dir = dir_template;
    // Holds its own copy of the path, because it can run long after this method has returned, when
    // gnuplot ends.
    auto remove_dir = [dir] {
        // With an error code remove_all reports a failed removal instead of throwing, so the
        // callback can log it and carry on.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (ec) _log.warning("cannot remove the report plot's directory [{}]: {}", dir.string(), ec.message());
    };
    try {
        const auto script = qzDataMining::write_plot_files(dir, title, m_result->columns[*x], m_result->columns[*y], points);
        // The option -persist keeps the plot window open after gnuplot itself has ended, and that
        // end is what triggers the removal of the directory.
        if (!qzShellAPI::start_in_background({k_gnuplot, "-persist", script.string()}, {.on_exit = remove_dir}))
            throw std::runtime_error("cannot start gnuplot");
    } catch (const std::exception& e) {
        // If the files could not be written or gnuplot did not start, there is no exit to wait
        // for, so the directory is removed here.
        remove_dir();
        _log.error("cannot plot the report: {}", e.what());
        qzDispatcher::send_statustext(tr("Error plotting data."), true);
    }
}

// Mails the name and the query text, and only after the user has agreed. The rows of a result do
// not enter the message.
void cDataMiningPnl::contribute()
{
    const std::string name = trimmed(m_PRW_report_name->GetValue());
    const std::string query = trimmed(m_TCTRL_query->GetValue());
    if (name.empty()) return qzDispatcher::send_statustext(tr("Report must have a name for contribution."));
    if (query.empty()) return qzDispatcher::send_statustext(tr("Report must have a query for contribution."));
    auto yes = qzGuiHelpers::qz_show_question(
        tr("Be careful that your contribution (the query itself) does\nnot contain any person-identifiable search "
           "parameters.\n\nNote, however, that no query result data whatsoever\nis included in the contribution that "
           "will be sent.\n\nAre you sure you wish to send this query to\nthe quorel community mailing list?\n"),
        tr("Contributing custom report"));
    // A question closed without an answer counts as no.
    if (!yes.value_or(false)) return;
    const std::string body = subst(tr("--- This is a report definition contributed by a Quorel user:\n\n"
                                      "----------------------------------------\n\n--- %s\n\n%s\n\n"
                                      "----------------------------------------\n\n--- The Quorel client.\n"),
                                   {name, query});
    std::string sender = "Quorel Report Generator";
    // A configured address is added in angle brackets after the display name; without one the name
    // alone is the sender.
    if (auto address = qzNetworkTools::default_mail_sender()) sender += " <" + *address + ">";
    // Sending runs on a worker, as a mail server can take its time. The worker has copies of text
    // and sender.
    m_write.submit(
        [body, sender] {
            return qzNetworkTools::send_mail(body, {.sender = sender, .subject = "user contributed report"});
        },
        [this, name](bool sent) {
            if (sent)
                qzDispatcher::send_statustext(tr("Thank you for your contribution to the Quorel community!"));
            else
                qzDispatcher::send_statustext(
                    subst(tr("Unable to send mail. Cannot contribute report [%s] to Quorel community."), {name}), true);
            update_buttons();
        },
        [this](std::exception_ptr e) {
            update_buttons();
            _log.error("cannot send the report: {}", qzLog2::describe_exception(e));
            qzDispatcher::send_statustext(tr("Unable to send mail."), true);
        });
}

void cDataMiningPnl::add_filenames(const std::vector<std::string>& filenames)
{
    if (filenames.empty()) return;
    // Only the first of several files is read; the others are ignored.
    const std::string& file = filenames.front();
    // Searching backwards from position 0 can match only at the start, so this tests whether the
    // type begins with "text/".
    if (qzMimeLib::guess_mimetype(file).rfind("text/", 0) != 0)
        return qzDispatcher::send_statustext(subst(tr("Cannot read SQL from [%s]. Not a text file."), {file}), true);
    std::error_code ec;
    // Exactly 2000 bytes still pass, 2001 do not. A size that cannot be determined is refused with
    // the same message.
    if (std::filesystem::file_size(file, ec) > 2000 || ec)
        return qzDispatcher::send_statustext(
            subst(tr("Cannot read SQL from [%s]. File too big (> 2000 bytes)."), {file}), true);
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Appended to the query already there, so dropping several files one after another joins their
    // texts.
    m_TCTRL_query->AppendText(to_wx(text));
}

}  // namespace qzDataMiningWidgets

std::string qzDataMiningPlugin::name() const { return qzI18N::tr("Reports"); }

wxWindow* qzDataMiningPlugin::GetWidget(wxWindow* parent)
{
    // The page is built on the first request; later calls return the same one and ignore their
    // parent argument.
    if (_widget == nullptr) _widget = new qzDataMiningWidgets::cDataMiningPnl(parent);
    return _widget;
}

std::optional<qzPlugin::cMenuInfo> qzDataMiningPlugin::MenuInfo() const
{
    return qzPlugin::cMenuInfo{"tools", qzI18N::tr("&Report Generator")};
}
