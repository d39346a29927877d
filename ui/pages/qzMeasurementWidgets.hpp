#pragma once
// Test results in the window: the Measurements page with its grid (one row
// per test type, one column per day), the review (sign-off) dialog, the
// editor of one result with its unit and indicator fields, the test type
// and laboratory editors and lists, and the LOINC update.
//
// The page reads on the task runner and fills the grid in place when the
// rows arrive; its writes (signing, deleting) run as tasks too, with the
// actions locked until their answer. The database announces every change
// of results and reviews, from whichever workstation: the page then reads
// again.

#include "wxgMeasurementEditAreaPnl.hpp"
#include "wxgMeasurementsPnl.hpp"
#include "wxgMeasurementsReviewDlg.hpp"

#include "qzDateTimeInput.hpp"
#include "qzEMRStructWidgets.hpp"
#include "qzEditArea.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzPathLab.hpp"
#include "qzPhraseWheel.hpp"
#include "qzPlugin.hpp"
#include "qzRegetMixin.hpp"
#include "qzTasks.hpp"

#include <wx/grid.h>
#include <wx/menu.h>
#include <wx/weakref.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class wxDialog;
class wxHyperlinkCtrl;

namespace qzMeasurementWidgets {

using qzPathLab::cTestResult;
using qzPathLab::cUnifiedTestType;

// ---------------------------------------------------------------------------
// window-free logic

// What the page reads for one patient (on a worker). The grid's days are
// those of the results.
struct cGridData {
    std::vector<cUnifiedTestType> types;  // most recent first
    std::vector<cTestResult> results;     // newest first
};
cGridData load_grid_data(std::int64_t pk_patient);

// The column date format: the translation of "lab_grid_date_format::%Y\n%b
// %d" without its tag.
std::string column_date_format();

// Lines of text by their look, for measuring: every digit written as '0'.
// A grid's font draws its digits at one width (the GUI measures them as the
// widest one), so the few dozen looks of thousands of cells are measured
// instead of every cell.
class cTextLooks {
public:
    // The looks of the text's lines, in order, as indices into looks().
    std::vector<int> add(const std::string& text);
    const std::vector<std::string>& looks() const { return m_looks; }

private:
    std::vector<std::string> m_looks;
    std::map<std::string, int, std::less<>> m_index;
};

// The grid as shown: rows (one per label), columns, cells.
struct cGridLayout {
    // What a cell with results shows.
    struct cShown {
        std::string text;        // cell_text
        bool relevant = false;   // cell_is_relevant
        std::vector<int> lines;  // the looks of the text's lines
    };

    std::vector<std::string> row_labels;
    std::vector<cUnifiedTestType> row_types;  // the first type of each row
    std::vector<std::string> column_labels;
    std::vector<std::vector<int>> column_label_lines;  // the looks of each label's lines
    // (row, column) -> the cell's results, newest first
    std::map<std::pair<int, int>, std::vector<cTestResult>> cells;
    // (row, column) -> what the cell shows; the same keys as `cells`.
    std::map<std::pair<int, int>, cShown> shown;
    // The looks of the cells' and the column labels' lines.
    cTextLooks looks;
    // The patient's newest result per row, for the row tooltips.
    std::map<int, cTestResult> newest_of_row;

    const std::vector<cTestResult>* cell(int row, int col) const;
    const cShown* shown_at(int row, int col) const;
};
// Window-free, so that a worker lays the grid out and makes the cells'
// texts: the GUI thread only measures the looks and sizes the grid, which
// asks for the texts of the cells it paints.
cGridLayout layout_grid(cGridData data, const std::string& date_format);

// "HbA1c (haemoglobin A1c)"
std::string row_label(const cUnifiedTestType& type);
// One line per result of the cell, as the grid shows it.
std::string cell_text(const std::vector<cTestResult>& cell);
// A result of the cell is marked clinically relevant.
bool cell_is_relevant(const std::vector<cTestResult>& cell);
// The result is not signed, or the user is responsible and has not signed
// it personally.
bool review_missing(const cTestResult& result);
std::string row_tooltip(const cGridLayout& layout, int row);
std::string cell_tooltip(const std::vector<cTestResult>* cell);
// The cell tooltip's lines that set a value against a range's limits ("5.0 %
// of the normal lower limit", "13 times the target upper limit"); none
// within the range or against a limit of zero.
std::string range_evaluation(double value, const std::optional<qzValue::cNumeric>& min,
                             const std::optional<qzValue::cNumeric>& max, bool target);

// The results of the cells, each once, in grid order (row, column, then
// newest first); empty cells give none.
std::vector<cTestResult> results_of_cells(const cGridLayout& layout, const std::set<std::pair<int, int>>& cells);

// The cells `select_cells` takes: every cell with results whose results
// all qualify (not signed; with accountables_only the user responsible for
// each).
std::set<std::pair<int, int>> cells_by_rule(const cGridLayout& layout, bool unsigned_only, bool accountables_only);

// "%s %s (%s): %s %s%s" for the delete question
std::string deletion_line(const cTestResult& result);
// "%s: %s %s (%s)" entries joined by " // " for the review dialog
std::string review_listing(const std::vector<cTestResult>& results);

// The question before deleting: the results listed when there are at
// most `list_limit` of them, else counted.
std::string deletion_question(const std::vector<cTestResult>& results, std::size_t list_limit = 20);

// An encyclopedia search term: blanks become "+".
std::string encyclopedia_search_term(const std::string& text);
// The address to open for a type text: the start page without text, else
// the search address with "%(search_term)s" replaced by the term.
std::string encyclopedia_address(const std::string& search_template, const std::string& start_page,
                                 const std::optional<std::string>& type_text);

// A number as the editor reads it: trimmed, the first comma as a point;
// none when it is no decimal number.
std::optional<qzValue::cNumeric> parse_decimal(const std::string& text);

// Opens an http or https address in the desktop's web browser (one
// argument of its own); other schemes are refused (false, logged).
bool open_url_in_browser(const std::string& url);

// ---------------------------------------------------------------------------
// the grid

class cMeasurementsGrid : public wxGrid {
public:
    explicit cMeasurementsGrid(wxWindow* parent, wxWindowID id = wxID_ANY);
    ~cMeasurementsGrid() override;

    // Writing refills the grid (on the task runner); none empties it.
    void set_patient(std::optional<std::int64_t> pk_patient);
    std::optional<std::int64_t> patient() const { return m_patient; }
    void repopulate_grid();
    void empty_grid();

    std::set<std::pair<int, int>> get_selected_cells() const;
    void select_cells(bool unsigned_only, bool accountables_only, bool keep_preselections = false);

    void sign_current_selection();
    void plot_current_selection();
    void delete_current_selection();

    std::string get_row_tooltip(int row) const;
    std::string get_cell_tooltip(int col, int row) const;

    const cGridLayout& layout() const;
    // For tests: a read or a write is on its way.
    bool fill_pending() const { return m_fill.pending(); }
    bool write_pending() const { return m_writing; }
    // Called with every change of the write lock (the page's buttons).
    std::function<void(bool writing)> on_write_state;
    // After each fill, for the page.
    std::function<void()> on_filled;

private:
    class cTable;

    void show(cGridLayout layout);
    void size_to_layout();
    // The results of the selected cells; several results of a cell are
    // asked for unless `take_all`. None when the user cancelled everything.
    std::vector<cTestResult> selected_results(bool take_all, bool single_pick = false);
    void on_cell_dclick(wxGridEvent& event);
    void on_cell_motion(wxMouseEvent& event);
    void on_label_motion(wxMouseEvent& event);
    void on_size(wxSizeEvent& event);
    // The work on a worker; its failure is told with failure_text, and the
    // grid shows what is stored then either way.
    void write(std::function<qzResult::cResult<void>()> work, std::string failure_text);
    void set_writing(bool writing);
    void show_encyclopedia(const std::string& address);

    std::optional<std::int64_t> m_patient;
    cTable* m_table = nullptr;  // the grid's; it holds the layout shown
    int m_widest_row_label = 0;
    std::string m_date_format;
    std::pair<int, int> m_tooltip_cell{-1, -1};
    int m_tooltip_row = -1;
    wxHyperlinkCtrl* m_corner_link = nullptr;
    bool m_writing = false;
    qzTasks::cLifetime m_lifetime;
    qzTasks::cLatest m_corner_read;  // the stored encyclopedia
    qzTasks::cLatest m_fill;         // last: its end drops a pending answer first
};

// Plots the results with a gnuplot template the user picks; the templates
// are read and the plot runs on a worker. An image the script writes
// (qz2gpl_outputfile) is shown in a window of the client, another file of
// the script's by the desktop's viewer; no template picked, a run that
// shows nothing, or fails, is told in an error box. False when there is
// nothing to plot.
bool plot_measurements(wxWindow* parent, const std::vector<cTestResult>& tests);

// A window (not modal) showing the plot image, named "_BMP_plot" inside;
// none when the file is no image the toolkit reads.
wxDialog* show_plot_image(wxWindow* parent, const std::filesystem::path& image);

// Opens the web encyclopedia of measurements on a type text.
void call_browser_on_measurement_type(const std::optional<std::string>& measurement_type);

// ---------------------------------------------------------------------------
// the page

class cMeasurementsPnl : public wxGladeWidgets::wxgMeasurementsPnl<cMeasurementsGrid>,
                         public qzRegetMixin::cRegetOnPaintMixin,
                         public qzPlugin::cRepopulatable {
public:
    explicit cMeasurementsPnl(wxWindow* parent, wxWindowID id = wxID_ANY);
    ~cMeasurementsPnl() override;

    void repopulate_ui() override { cRegetOnPaintMixin::repopulate_ui(); }
    cMeasurementsGrid& grid() { return *data_grid; }

protected:
    bool _populate_with_data() override;
    void _on_select_button_pressed(wxCommandEvent& event) override;
    void _on_review_button_pressed(wxCommandEvent& event) override;

private:
    wxMenu m_actions;
    int m_id_sign = wxID_ANY;
    int m_id_plot = wxID_ANY;
    int m_id_delete = wxID_ANY;
    qzDispatcher::cConnection m_on_results_mod_db;
};

// ---------------------------------------------------------------------------
// the review dialog

struct cReviewDlgOptions {
    std::optional<std::vector<cTestResult>> tests{};  // else only their number
    std::size_t test_count = 0;
};

class cMeasurementsReviewDlg : public wxGladeWidgets::wxgMeasurementsReviewDlg {
public:
    cMeasurementsReviewDlg(wxWindow* parent, cReviewDlgOptions options);
    // The dialog's choices as a review.
    qzPathLab::cReviewOptions review(bool single_result) const;

private:
    void on_sign_off(wxCommandEvent& event);
};

// ---------------------------------------------------------------------------
// type-ahead fields

// Units from results, test types, LOINC, ATC and substances; contexts
// pk_type, test_name, loinc, substance.
class cUnitPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cUnitPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
    // The picked unit, else the trimmed text; none when blank.
    std::optional<std::string> unit() ;
};

class cTestResultIndicatorPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cTestResultIndicatorPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};

class cMeasurementTypePhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cMeasurementTypePhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};

class cMeasurementOrgPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cMeasurementOrgPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};

// The staff member field: active staff, bound to the staff key.
class cStaffPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cStaffPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY);
};

// ---------------------------------------------------------------------------
// the result editor

class cMeasurementEditAreaPnl
    : public wxGladeWidgets::wxgMeasurementEditAreaPnl<cMeasurementTypePhraseWheel, cUnitPhraseWheel,
                                                       cTestResultIndicatorPhraseWheel,
                                                       qzDateTimeInput::cFuzzyTimestampInput, cStaffPhraseWheel,
                                                       qzEMRStructWidgets::cEpisodeSelectionPhraseWheel>,
      public qzEditArea::cGenericEditAreaMixin,
      public qzEditAreaTasks::cTaskEditAreaOf<qzResult::cResult<cTestResult>> {
public:
    cMeasurementEditAreaPnl(wxWindow* parent, std::optional<cTestResult> measurement = std::nullopt);

    // The result with a new test type, a new episode and its review stored
    // on a worker in one unit; a refusal is said and the form kept.
    std::optional<cJob> save_job() override;
    // The picked test type (and its LOINC text) is being read on a worker;
    // the dialog's Save waits for it, as the unit it brings is stored too.
    bool type_read_pending() const { return m_type_read.pending(); }
    bool saved(qzResult::cResult<cTestResult> answer) override;
    void save_failed(std::exception_ptr error) override;

protected:
    bool _valid_for_save() override;
    bool _refresh_as_new() override;
    bool _refresh_from_existing() override;
    bool _refresh_as_new_from_existing() override;

private:
    // The test type picked, read with its LOINC text when the pick happens.
    struct cPickedType {
        qzPathLab::cMeasurementType type;
        std::optional<std::string> loinc_info;
    };
    // Follows the test field: the unit field's context at once, the picked
    // type's unit and LOINC once read. A pick of the user's holds the
    // dialog's Save meanwhile (a refresh does not: the dialog may hold its
    // buttons itself then, for a store).
    void update_loinc_and_unit_context(bool hold_save_meanwhile = false);
    void take_picked_type(std::optional<cPickedType> picked);
    void hold_save(bool hold);
    void on_indicator_lost_focus();
    void on_info_button(wxCommandEvent& event);
    void clear_fields();

    std::optional<cPickedType> m_picked;  // the type bound to the test field, once read
    std::optional<std::int64_t> m_read_for;  // the key m_picked is read for, or on its way for
    std::vector<std::pair<wxWeakRef<wxWindow>, bool>> m_held_save;  // the dialog's buttons held meanwhile
    qzTasks::cLatest m_type_read;  // last: its end drops the answer
};

// True when the dialog ended with OK.
bool edit_measurement(wxWindow* parent, std::optional<cTestResult> measurement = std::nullopt,
                      bool single_entry = true);

// ---------------------------------------------------------------------------
// test types, laboratories, LOINC

void manage_measurement_types(wxWindow* parent = nullptr);
void manage_meta_test_types(wxWindow* parent = nullptr);
void manage_measurement_orgs(wxWindow* parent = nullptr);
bool edit_measurement_org(wxWindow* parent, std::optional<qzPathLab::cTestOrg> org = std::nullopt);
bool edit_measurement_type(wxWindow* parent, std::optional<qzPathLab::cMeasurementType> type = std::nullopt);
// Fetches the LOINC pack and checks and splits it on a worker, asks for the
// owner's password on the GUI thread, then imports on a worker; `done`
// hears whether the import was attempted. True when started.
bool update_loinc_reference_data(std::function<void(bool attempted)> done = {});

}  // namespace qzMeasurementWidgets
