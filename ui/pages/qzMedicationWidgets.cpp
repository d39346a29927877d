// The Medication page: its grid (rows, colours, tooltips, actions), the
// type-ahead fields of the catalogue and the edit-area dialog whose stores
// are tasks.

#include "qzMedicationWidgets.hpp"

#include "qzCfg.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDateTimeInterval.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzNetworkTools.hpp"
#include "qzPersonPatient.hpp"
#include "qzPersonStaff.hpp"
#include "qzSurgery.hpp"
#include "qzTools.hpp"
#include "qzUtf8.hpp"
#include "qzWindowEvents.hpp"

#include <wx/button.h>
#include <wx/tooltip.h>
#include <wx/utils.h>

#include <algorithm>

namespace qzMedicationWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;

const char* const k_no_entry = "\u2300";  // ⌀: no episode, no brand
const char* const k_infinity = "\u221e";
const char* const k_arrow = "\u2192";

// Where adverse drug reactions are reported when the practice set no
// address of its own.
const char* const k_default_adr_url = "https://www.akdae.de/arzneimittelsicherheit/uaw-meldung";

std::string date_text(const qzDateTime::cDateTime& dt, const char* format)
{
    return qzDateTime::pydt_strftime(dt, {.format = format, .accuracy = qzDateTime::acc_days});
}

// Flattens the three parts of a database interval into one length, counting a month as 30 days: 1
// month and 2 days become 32 days. The 30LL keeps the multiplication in 64 bits.
std::chrono::microseconds as_duration(const qzValue::cInterval& iv)
{
    using namespace std::chrono;
    return microseconds(iv.microseconds) + duration_cast<microseconds>(days(iv.days)) +
           duration_cast<microseconds>(days(30LL * iv.months));
}

// Empty without a brand. An unset fake flag counts as not fake, so the suffix needs an explicit
// true.
std::string brand_text(const cSubstanceIntakeEntry& e)
{
    if (!e.brand()) return {};
    return e.fake_brand().value_or(false) ? subst(tr("%s (fake)"), {*e.brand()}) : *e.brand();
}

std::string approval_cell(const cSubstanceIntakeEntry& e)
{
    return e.intake_is_approved_of() ? "\u2713" : "";
}

}  // namespace

// ---------------------------------------------------------------------------
// window-free logic of the grid

std::vector<std::string> grid_columns(eGrouping mode, bool show_unapproved)
{
    // The order here must match the order in which grid_rows() fills its cells, since fill() pairs
    // labels and cells by index only.
    std::vector<std::string> cols =
        mode == eGrouping::episode
            ? std::vector<std::string>{tr("Episode"), tr("Substance"), tr("Strength"), tr("Schedule"), tr("Started"),
                                       tr("Duration / Until"), tr("Brand")}
            : std::vector<std::string>{tr("Brand"), tr("Schedule"), tr("Substance"), tr("Strength"), tr("Started"),
                                       tr("Duration / Until"), tr("Episode")};
    // Has to stay the last column: grid_rows() appends its cell last, and fill() sizes the column
    // at index cols - 1.
    if (show_unapproved) cols.push_back("OK?");
    return cols;
}

// The sort order for the query. It brings rows of the same episode or brand next to each other,
// which grid_rows() needs because it compares a row only with the one before it.
std::string grid_order(eGrouping mode)
{
    return mode == eGrouping::episode ? "pk_health_issue nulls first, episode, substance, started"
                                      : "brand nulls last, substance, started";
}

// The first case that fits wins: long-term shows the infinity sign even if an end date is set,
// then the end date, then the planned duration, else an empty cell. An unset long-term flag counts
// as not long-term.
std::string duration_cell(const cSubstanceIntakeEntry& e)
{
    if (e.is_long_term().value_or(false)) return k_infinity;
    if (!e.discontinued()) {
        if (!e.duration()) return {};
        return qzDateTime::format_interval(as_duration(*e.duration()), qzDateTime::acc_days);
    }
    return date_text(*e.discontinued(), "%Y-%m-%d");
}

// Breaks greedily at blanks and keeps existing line breaks. Width counts characters, not bytes, so
// umlauts count once. With width 7, "aaa bbb ccc" gives "aaa bbb" (3 + 1 + 3 = 7 still fits) and
// then "ccc" (7 + 1 + 3 = 11 does not).
std::string wrap(const std::string& text, std::size_t width)
{
    std::string out;
    std::size_t start = 0;
    // The <= lets the loop run once more when start equals the size, so that a trailing line break
    // survives as an empty last line.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string wrapped, current;
        std::size_t current_len = 0;
        std::size_t pos = 0;
        while (pos <= line.size()) {
            auto blank = line.find(' ', pos);
            const std::string word = line.substr(pos, blank == std::string::npos ? std::string::npos : blank - pos);
            const std::size_t word_len = qzUtf8::char_count(word);
            // The test for current_len > 0 keeps a word longer than the width whole on a line of
            // its own instead of putting an empty line before it. The 1 stands for the blank that
            // would join the word.
            if (current_len > 0 && current_len + 1 + word_len > width) {
                wrapped += current + "\n";
                current.clear();
                current_len = 0;
            }
            // A blank goes only between words already on the line, so blanks at the start of a
            // line are dropped.
            if (current_len > 0) {
                current += " ";
                ++current_len;
            }
            current += word;
            current_len += word_len;
            if (blank == std::string::npos) break;
            pos = blank + 1;
        }
        wrapped += current;
        out += (start == 0 ? "" : "\n") + wrapped;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Yields exactly one row per intake in the same order; the grid relies on this to use a row number
// as an index into its stored intakes. The group name is written only where the group changes:
// episodes A, A, B give first cells "A", "", "B".
std::vector<cGridRow> grid_rows(const std::vector<cIntakeRow>& rows, eGrouping mode, bool show_unapproved)
{
    std::vector<cGridRow> out;
    // The group name last written. While unset it differs from every name, so the next named row
    // shows its name.
    std::optional<std::string> remembered;
    for (const auto& r : rows) {
        const auto& e = r.intake;
        cGridRow row;
        const std::string started = date_text(e.started(), "%Y-%m-%d");
        if (mode == eGrouping::episode) {
            // Every intake has an episode here; the mark stays for one
            // without a name.
            std::string first;
            if (e.episode().empty()) {
                first = k_no_entry;
                // Forgetting the name makes a group that resumes after a nameless row show its
                // name again, rather than look like part of the nameless one.
                remembered.reset();
            } else if (remembered != e.episode()) {
                first = wrap(e.episode(), 40);
                remembered = e.episode();
            }
            row.cells = {first, e.substance(), e.strength(), e.schedule().value_or(""), started, duration_cell(e),
                         wrap(brand_text(e), 35)};
        } else {
            std::string first;
            if (!e.brand()) {
                first = k_no_entry;
                // Same rule as for nameless episodes: the next branded row has to write its name
                // again.
                remembered.reset();
            } else if (remembered != brand_text(e)) {
                // Comparing the text with its "(fake)" suffix, not the bare brand, starts a new
                // group where a fake and a real brand share a name.
                first = wrap(brand_text(e), 35);
                remembered = brand_text(e);
            }
            row.cells = {first, e.schedule().value_or(""), e.substance(), e.strength(), started, duration_cell(e),
                         wrap(e.episode(), 40)};
        }
        if (show_unapproved) row.cells.push_back(approval_cell(e));
        // Activity is a three-state value. Comparing with true sends both false and unknown to the
        // grey branch, so an allergy colours a row only while the intake is known to be active.
        if (e.is_currently_active() == true)
            row.colour = !r.allergy ? eRowColour::normal
                                    : r.allergy->is_allergy() ? eRowColour::allergy : eRowColour::intolerance;
        else
            row.colour = eRowColour::inactive;
        out.push_back(std::move(row));
    }
    return out;
}

// Collects the text line by line and joins it at the end. Empty entries serve as spacers between
// the sections, and optional facts add a line only when they are set.
std::string row_tooltip(const cIntakeRow& row)
{
    const auto& e = row.intake;
    std::vector<std::string> lines;
    std::string state;
    // Unknown activity has to be ruled out before the value is dereferenced. For an active intake,
    // seems_inactive() then has three outcomes: unset reads "assumed active", true "active, needs
    // check", false "active".
    if (!e.is_currently_active())
        state = tr("activity unknown");
    else if (!*e.is_currently_active())
        state = tr("inactive");
    else if (!e.seems_inactive())
        state = tr("assumed active");
    else
        state = *e.seems_inactive() ? tr("active, needs check") : tr("active");
    lines.push_back(subst(tr("Substance intake entry (%s, %s)   [#%s]"),
                          {state, e.intake_is_approved_of() ? tr("approved") : tr("unapproved"),
                           std::to_string(e.pk())}) +
                    std::string(21, ' '));
    if (const auto& a = row.allergy) {
        // Cuts the reaction after 40 characters, counted in UTF-8 characters so that none is
        // split.
        std::string reaction = a->reaction() ? qzUtf8::first_chars(*a->reaction(), 40) : std::string();
        lines.emplace_back();
        lines.push_back(" !! ---- Cave ---- !!");
        lines.push_back(subst("%s (%s): %s (%s)", {a->l10n_type(), a->definite() ? tr("definite") : tr("suspected"),
                                                   a->descriptor(), reaction}));
        lines.emplace_back();
    }
    lines.push_back(subst(tr("Substance: %s   [#%s]"), {e.substance(), std::to_string(e.pk_substance())}));
    lines.push_back(subst(tr("Preparation: %s"), {e.preparation().value_or("")}));
    std::string amount = subst(tr("Amount per dose: %s%s"), {e.amount().text(), e.unit().value_or("")});
    // The defined daily dose is appended only for a row that carries one, so it can be compared
    // with the amount on the same line.
    if (row.ddd) amount += " " + subst(tr("(DDD: %s %s)"), {row.ddd->ddd, row.ddd->unit});
    lines.push_back(amount);
    if (e.atc_substance()) lines.push_back(subst(tr("ATC (substance): %s"), {*e.atc_substance()}));
    lines.emplace_back();
    if (e.brand()) {
        lines.push_back(tr("Brand name:") + " " + *e.brand() + "   [#" + std::to_string(e.pk_brand().value_or(0)) + "]");
        if (e.atc_brand()) lines.push_back(subst(tr("ATC (brand): %s"), {*e.atc_brand()}));
        lines.emplace_back();
    }
    if (e.schedule()) lines.push_back(subst(tr("Regimen: %s"), {*e.schedule()}));
    // The planned term only: infinity for long-term, else the duration, else nothing. Unlike in
    // duration_cell(), an end date does not replace it, because the tooltip has a separate line
    // for that.
    std::string term;
    if (e.is_long_term().value_or(false))
        term = std::string(" ") + k_arrow + " " + k_infinity;
    else if (e.duration())
        term = std::string(" ") + k_arrow + " " +
               qzDateTime::format_interval(as_duration(*e.duration()), qzDateTime::acc_days);
    // An unset flag adds no word at all; it must not read as short-term.
    const std::string kind = !e.is_long_term() ? "" : *e.is_long_term() ? tr(" (long-term)") : tr(" (short-term)");
    lines.push_back(subst(tr("Started %s%s%s"), {date_text(e.started(), "%Y %B %d"), term, kind}));
    if (e.discontinued()) {
        lines.push_back(subst(tr("Discontinued %s"), {date_text(*e.discontinued(), "%Y %B %d")}));
        lines.push_back(subst(tr("Reason: %s"), {e.discontinue_reason().value_or("")}));
    }
    lines.emplace_back();
    if (e.aim()) lines.push_back(subst(tr("Aim: %s"), {*e.aim()}));
    if (!e.episode().empty()) lines.push_back(subst(tr("Episode: %s"), {e.episode()}));
    if (e.notes()) lines.push_back(subst(tr("Advice: %s"), {*e.notes()}));
    lines.emplace_back();
    // Named placeholders let a translation put the three values in a different order.
    lines.push_back(subst(tr("Revision: #%(row_ver)s, %(mod_when)s by %(mod_by)s."),
                          std::map<std::string, std::string>{
                              {"row_ver", std::to_string(e.row_version())},
                              {"mod_when", qzDateTime::pydt_strftime(e.modified_when(), {.format = "%c"})},
                              {"mod_by", e.modified_by()}}));
    std::string out;
    // Each line after the first is indented by one blank, so a spacer becomes a line holding a
    // single blank.
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? "" : "\n ") + lines[i];
    return out;
}

// ---------------------------------------------------------------------------
// type-ahead fields

cATCPhraseWheel::cATCPhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    set_matcher(qzMedication::atc_match_provider());
    selection_only = true;
    SetToolTip(to_wx(tr("Select an ATC (Anatomical-Therapeutic-Chemical) code.")));
}

cSubstancePhraseWheel::cSubstancePhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    auto mp = std::make_shared<qzMedication::cSubstanceMatchProvider>();
    // This provider is created here, not fetched from a shared function, and gets its thresholds
    // before the field starts to use it.
    mp->setThresholds(1, 2, 4);
    set_matcher(mp);
    set_phrase_separators(std::nullopt);
    SetToolTip(to_wx(tr("The substance with optional strength.")));
}

cDrugComponentPhraseWheel::cDrugComponentPhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    auto mp = std::make_shared<qzMedication::cDrugComponentMatchProvider>();
    mp->setThresholds(2, 3, 4);
    set_matcher(mp);
    SetToolTip(to_wx(tr("A drug component with optional strength.")));
}

cSubstancePreparationPhraseWheel::cSubstancePreparationPhraseWheel(wxWindow* parent, wxWindowID id)
    : cPhraseWheel(parent, id)
{
    set_matcher(qzMedication::preparation_match_provider());
    SetToolTip(to_wx(tr("The preparation (form) of the substance or brand.")));
}

cBrandedDrugPhraseWheel::cBrandedDrugPhraseWheel(wxWindow* parent, wxWindowID id) : cPhraseWheel(parent, id)
{
    set_matcher(qzMedication::branded_drug_match_provider());
    SetToolTip(to_wx(tr("The brand name of the drug.")));
}

cSubstanceSchedulePhraseWheel::cSubstanceSchedulePhraseWheel(wxWindow* parent, wxWindowID id)
    : cPhraseWheel(parent, id)
{
    set_matcher(qzMedication::schedule_match_provider());
    SetToolTip(to_wx(tr("The schedule for taking this substance.")));
}

// ---------------------------------------------------------------------------
// the grid

cCurrentSubstancesGrid::cCurrentSubstancesGrid(wxWindow* parent, wxWindowID id)
    : wxGrid(parent, id, wxDefaultPosition, wxDefaultSize)
{
    // wxGrid needs its table before rows, columns or labels can be changed. It starts empty;
    // fill() adds what the data call for.
    CreateGrid(0, 0);
    EnableEditing(false);
    EnableDragGridSize(true);
    SetSelectionMode(wxGridSelectRows);
    SetColLabelAlignment(wxALIGN_LEFT, wxALIGN_CENTRE);
    SetRowLabelSize(0);
    SetMinSize(wxSize(400, 200));
    // The cells are drawn by a child window of wxGrid, and mouse motion is reported there, not to
    // the grid itself.
    GetGridWindow()->Bind(wxEVT_MOTION, &cCurrentSubstancesGrid::on_motion, this);
    Bind(wxEVT_GRID_CELL_LEFT_DCLICK, &cCurrentSubstancesGrid::on_double_click, this);
}

// Reloads even if the patient is the same as before; the page depends on this to refresh the grid
// after a change of rows. Passing no patient empties the grid.
void cCurrentSubstancesGrid::set_patient(std::optional<std::int64_t> pk_patient)
{
    m_patient = pk_patient;
    repopulate_grid();
}

void cCurrentSubstancesGrid::set_grouping_mode(eGrouping mode)
{
    m_grouping = mode;
    repopulate_grid();
}

// Changes both the query and the layout, since the "OK?" column exists only while this is set.
void cCurrentSubstancesGrid::set_filter_show_unapproved(bool show)
{
    m_show_unapproved = show;
    repopulate_grid();
}

void cCurrentSubstancesGrid::set_filter_show_inactive(bool show)
{
    m_show_inactive = show;
    repopulate_grid();
}

// The pending load is cancelled first; otherwise its rows could arrive later and refill the grid
// that was just emptied, possibly with those of the former patient.
void cCurrentSubstancesGrid::empty_grid()
{
    m_fill.cancel();
    fill({});
}

// Every change of patient, grouping or filter ends here. The query runs as a task and hands its
// rows to fill(), so the grid still holds the old rows when this returns.
void cCurrentSubstancesGrid::repopulate_grid()
{
    if (!m_patient) {
        empty_grid();
        return;
    }
    // The rows shown stay until the new ones are there.
    const qzMedication::cIntakeFilter filter{.include_inactive = m_show_inactive,
                                             .include_unapproved = m_show_unapproved,
                                             .order_by = grid_order(m_grouping)};
    // The patient and the filter are captured by value, so the query does not read members that
    // may change while it runs.
    m_fill.submit([pk = *m_patient, filter] { return qzMedication::get_intake_rows(pk, filter); },
                  [this](std::vector<cIntakeRow> rows) { fill(std::move(rows)); },
                  [](std::exception_ptr e) { qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e); });
}

// Puts rows into the grid. It adjusts the existing table by the difference in size instead of
// rebuilding it, then rewrites every cell. From here on, grid row r belongs to m_rows[r], which
// selection, tooltip and double click build on.
void cCurrentSubstancesGrid::fill(std::vector<cIntakeRow> rows)
{
    m_rows = std::move(rows);
    // Without this, a mouse resting on the same row number would keep the tooltip of the previous
    // rows, because on_motion() returns early for an unchanged row.
    m_tooltip_row.reset();
    // Holds back repainting until EndBatch(). The calls must balance, so the early return below
    // needs its own EndBatch().
    BeginBatch();
    ClearSelection();
    if (m_rows.empty()) {
        // No intakes: no columns at all.
        if (GetNumberRows() > 0) DeleteRows(0, GetNumberRows());
        if (GetNumberCols() > 0) DeleteCols(0, GetNumberCols());
        EndBatch();
        return;
    }
    const auto labels = grid_columns(m_grouping, m_show_unapproved);
    const int cols = static_cast<int>(labels.size());
    // Going from 7 to 8 columns, as when the approval column is switched on, appends one; the way
    // back deletes everything from index 7.
    if (GetNumberCols() < cols) AppendCols(cols - GetNumberCols());
    if (GetNumberCols() > cols) DeleteCols(cols, GetNumberCols() - cols);
    for (int c = 0; c < cols; ++c) SetColLabelValue(c, to_wx(labels[c]));
    const auto shown = grid_rows(m_rows, m_grouping, m_show_unapproved);
    const int n = static_cast<int>(shown.size());
    if (GetNumberRows() < n) AppendRows(n - GetNumberRows());
    if (GetNumberRows() > n) DeleteRows(n, GetNumberRows() - n);
    const wxColour normal = GetDefaultCellTextColour();
    for (int r = 0; r < n; ++r) {
        // The colour is set on normal rows too: a reused row would otherwise keep the red or grey
        // of the intake it showed before.
        wxColour colour = normal;
        switch (shown[r].colour) {
            case eRowColour::allergy: colour = wxColour(255, 0, 0); break;
            case eRowColour::intolerance: colour = wxColour(204, 170, 0); break;
            case eRowColour::inactive: colour = wxColour(128, 128, 128); break;
            case eRowColour::normal: break;
        }
        for (int c = 0; c < cols; ++c) {
            SetCellValue(r, c, to_wx(shown[r].cells[static_cast<std::size_t>(c)]));
            SetCellTextColour(r, c, colour);
        }
    }
    if (m_show_unapproved) SetColSize(cols - 1, 40);
    // Passing false keeps the computed widths from becoming minimum widths, so the user can still
    // make a column narrower.
    AutoSizeColumns(false);
    // Auto-sizing may have shrunk the narrow approval column, so it is brought back to at least 40
    // pixels.
    if (m_show_unapproved) SetColSize(cols - 1, std::max(40, GetColSize(cols - 1)));
    // Gives rows whose names were wrapped over several lines the height they need.
    AutoSizeRows(false);
    EndBatch();
}

// wxGrid keeps single cells, whole rows, whole columns and blocks in separate lists, and a
// selection may be spread over them. All are expanded to cells; the set removes overlaps. A block
// from (2,0) to (3,6) gives 2 x 7 = 14 cells.
std::set<std::pair<int, int>> cCurrentSubstancesGrid::get_selected_cells() const
{
    std::set<std::pair<int, int>> cells;
    const wxGridCellCoordsArray singles = GetSelectedCells();
    for (std::size_t i = 0; i < singles.size(); ++i) cells.emplace(singles[i].GetRow(), singles[i].GetCol());
    const wxArrayInt rows = GetSelectedRows();
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (int c = 0; c < GetNumberCols(); ++c) cells.emplace(rows[i], c);
    const wxArrayInt cols = GetSelectedCols();
    for (std::size_t i = 0; i < cols.size(); ++i)
        for (int r = 0; r < GetNumberRows(); ++r) cells.emplace(r, cols[i]);
    const wxGridCellCoordsArray tops = GetSelectionBlockTopLeft();
    const wxGridCellCoordsArray bottoms = GetSelectionBlockBottomRight();
    // The two lists belong together by index: entry b of each gives opposite corners of one block,
    // both inclusive.
    for (std::size_t b = 0; b < tops.size() && b < bottoms.size(); ++b)
        for (int r = tops[b].GetRow(); r <= bottoms[b].GetRow(); ++r)
            for (int c = tops[b].GetCol(); c <= bottoms[b].GetCol(); ++c) cells.emplace(r, c);
    return cells;
}

// Going through a set gives each row once and in ascending order, however many of its cells are
// selected.
std::vector<int> cCurrentSubstancesGrid::get_selected_rows() const
{
    std::set<int> rows;
    for (const auto& [r, c] : get_selected_cells()) rows.insert(r);
    return {rows.begin(), rows.end()};
}

// Returns copies, so callers can go on using them after the grid has been refilled. Row numbers
// outside the stored rows are skipped.
std::vector<cIntakeRow> cCurrentSubstancesGrid::get_selected_data() const
{
    std::vector<cIntakeRow> out;
    for (int r : get_selected_rows())
        if (r >= 0 && static_cast<std::size_t>(r) < m_rows.size()) out.push_back(m_rows[static_cast<std::size_t>(r)]);
    return out;
}

std::string cCurrentSubstancesGrid::get_row_tooltip(int row) const
{
    // YToRow() gives -1 below the last row, so this case is ordinary. The single blank replaces
    // the text of the row the mouse has left.
    if (row < 0 || static_cast<std::size_t>(row) >= m_rows.size()) return " ";
    return row_tooltip(m_rows[static_cast<std::size_t>(row)]);
}

void cCurrentSubstancesGrid::on_motion(wxMouseEvent& event)
{
    // Lets wxGrid go on with its own handling of the motion, such as selecting by dragging.
    event.Skip();
    // The event position is relative to the visible part, while YToRow() expects a position in the
    // whole, unscrolled grid.
    const wxPoint pos = CalcUnscrolledPosition(event.GetPosition());
    const int row = YToRow(pos.y);
    // Sets the tooltip only when the row changes, not on each small movement within it.
    if (m_tooltip_row == row) return;
    m_tooltip_row = row;
    GetGridWindow()->SetToolTip(to_wx(get_row_tooltip(row)));
}

void cCurrentSubstancesGrid::on_double_click(wxGridEvent& event)
{
    const int row = event.GetRow();
    if (row < 0 || static_cast<std::size_t>(row) >= m_rows.size()) return;
    edit_intake_of_substance(this, m_rows[static_cast<std::size_t>(row)].intake);
}

// Gives the one selected intake or nothing. An empty selection is passed over silently; several
// selected rows put the refusal in the status line. Callers mark the refusal with tr_noop() and it
// is translated here, at the time it is shown.
std::optional<cIntakeRow> cCurrentSubstancesGrid::single_selection(qzI18N::cMsgid refusal) const
{
    auto selected = get_selected_data();
    if (selected.empty()) return std::nullopt;
    if (selected.size() > 1) {
        qzDispatcher::send_statustext(tr(refusal), true);
        return std::nullopt;
    }
    return std::move(selected.front());
}

void cCurrentSubstancesGrid::add_substance()
{
    // Passing no intake is what distinguishes adding from editing; the same function serves both.
    edit_intake_of_substance(this);
}

void cCurrentSubstancesGrid::edit_substance()
{
    if (auto row = single_selection(qzI18N::tr_noop("Cannot edit more than one substance at once."))) edit_intake_of_substance(this, row->intake);
}

void cCurrentSubstancesGrid::delete_substance()
{
    if (auto row = single_selection(qzI18N::tr_noop("Cannot delete more than one substance at once.")))
        delete_substance_intake(this, row->intake.pk());
}

void cCurrentSubstancesGrid::create_allergy_from_substance()
{
    auto row = single_selection(qzI18N::tr_noop("Cannot create allergy from more than one substance at once."));
    if (!row) return;
    qzPerson::qzCurrentPatient current;
    // The encounter below comes from the current patient, so the grid must be showing that same
    // patient; otherwise the allergy would be tied to someone else's encounter.
    if (!current.connected() || current.pk_identity() != m_patient) return;
    const auto encounter = current.patient()->get_emr()->active_encounter().pk();
    turn_substance_intake_into_allergy(this, row->intake, encounter);
}

void cCurrentSubstancesGrid::show_info_on_entry()
{
    if (m_rows.empty()) return;
    auto selected = get_selected_data();
    // Unlike single_selection(), this does nothing for several rows and shows no message.
    if (selected.size() != 1) return;
    // Works in two steps: the first callback receives the drug database, the second learns whether
    // it ran. The intake is captured as a copy because the grid may be refilled in between.
    get_drug_database(this, [this, intake = selected.front().intake](cSource source) {
        run_drug_database(
            source, m_patient,
            [intake](auto& s) { return intake.pk_brand() ? s.show_info_on_drug(intake) : s.show_info_on_substance(intake); },
            [source](bool ran) {
                if (!ran) tell_drug_database_not_started(source);
            },
            {.lifetime = m_lifetime.token()});
    });
}

void cCurrentSubstancesGrid::show_renal_insufficiency_info()
{
    if (m_rows.empty()) return;
    auto selected = get_selected_data();
    if (selected.size() != 1) return;
    qzNetworkTools::open_url_in_browser(qzMedication::drug2renal_insufficiency_url(selected.front().intake));
}

void cCurrentSubstancesGrid::check_interactions()
{
    if (m_rows.empty()) return;
    auto selected = get_selected_data();
    // An interaction takes at least two substances, so with none or one selected all rows shown
    // are checked: one selected out of five checks five. Rows hidden by the filters are not
    // included.
    if (selected.size() < 2) selected = m_rows;
    qzDrugDataSources::cIntakes intakes;
    for (const auto& r : selected) intakes.push_back(r.intake);
    get_drug_database(this, [this, intakes](cSource source) {
        run_drug_database(
            source, m_patient, [intakes](auto& s) { return s.check_interactions(intakes); },
            [source](bool ran) {
                if (!ran) tell_drug_database_not_started(source);
            },
            {.lifetime = m_lifetime.token()});
    });
}

// Patient and encounter are read once at the start and carried through both callbacks. The
// prescribed drugs are thus recorded for the patient the prescription was started for, even if
// another one is shown by the time they arrive.
void cCurrentSubstancesGrid::prescribe()
{
    qzPerson::qzCurrentPatient current;
    if (!current.connected() || current.pk_identity() != m_patient) return;
    const std::int64_t pk_patient = *m_patient;
    const std::int64_t encounter = current.patient()->get_emr()->active_encounter().pk();
    get_drug_database(this, [this, pk_patient, encounter](cSource source) {
        // Reviewer and encounter have to be on the source before it runs. Without a staff key for
        // the current provider the reviewer is left as it was.
        if (const auto reviewer = qzPerson::qzCurrentProvider().pk_staff()) source->reviewer = *reviewer;
        source->encounter = encounter;
        run_drug_database(
            source, pk_patient, [](auto& s) { return s.prescribe(); },
            [this, pk_patient, encounter](std::vector<qzMedication::cBrandedDrug> drugs) {
                update_substance_intake_list_from_prescription(this, drugs, pk_patient, encounter);
            },
            {.lifetime = m_lifetime.token()});
    });
}

// The address is read from the configuration in a task, and the browser is opened from its result
// callback. The default applies both when the option is not set and when the lookup returns no
// value.
void cCurrentSubstancesGrid::report_ADR()
{
    qzTasks::submit(
        [] {
            auto url = qzCfg::cCfgSQL().get2("external.urls.report_ADR", qzSurgery::qzCurrentPractice().active_workplace(),
                                            "user", {.default_value = qzValue::cValue(std::string(k_default_adr_url))});
            return url ? url->to_text() : std::string(k_default_adr_url);
        },
        // A failure, also of the browser it starts, is told in the status line.
        [](std::string url) { qzNetworkTools::open_url_in_browser(url); },
        [](std::exception_ptr e) { qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e); },
        {.lifetime = m_lifetime.token()});
}

void cCurrentSubstancesGrid::print_medication_list()
{
    qzMedicationWidgets::print_medication_list(this);
}

// ---------------------------------------------------------------------------
// the page

cCurrentSubstancesPnl::cCurrentSubstancesPnl(wxWindow* parent, wxWindowID id)
    : wxgCurrentSubstancesPnl(parent, id), cRegetOnPaintMixin(this)
{
    using namespace qzDispatcher;
    // A patient change takes two steps: the grid is emptied at once when the change begins, so the
    // old intakes are gone before the new patient is there, and a reload is scheduled once that
    // patient is selected.
    qzWindowEvents::subscribe<cPatientChanging>(*this, [this](const cPatientChanging&) { grid().set_patient(std::nullopt); });
    qzWindowEvents::subscribe<cPatientSelected>(*this, [this](const cPatientSelected&) { _schedule_data_reget(); });
    qzWindowEvents::subscribe<cRowsChanged>(*this, [this](const cRowsChanged& e) {
        // Intakes, and the allergies that colour them, of the patient shown.
        if (!e.of({"clin.substance_intake", "clin.allergy", "clin.allergy_state"})) return;
        // A change that names no patient may concern the one shown, so only changes that name a
        // different patient are ignored.
        if (e.pk_identity && e.pk_identity != grid().patient()) return;
        _schedule_data_reget();
    });
}

cCurrentSubstancesPnl::~cCurrentSubstancesPnl() = default;

// Loads the current patient, or empties the grid if none is connected. The true means that loading
// was started, as the rows themselves arrive later through the grid's own task.
bool cCurrentSubstancesPnl::_populate_with_data()
{
    qzPerson::qzCurrentPatient current;
    grid().set_patient(current.connected() ? current.pk_identity() : std::nullopt);
    return true;
}

// The handlers from here on hold no logic of their own: they pass on to the grid, which checks the
// selection and the patient itself.
void cCurrentSubstancesPnl::_on_episode_grouping_selected(wxCommandEvent&) { grid().set_grouping_mode(eGrouping::episode); }
void cCurrentSubstancesPnl::_on_brand_grouping_selected(wxCommandEvent&) { grid().set_grouping_mode(eGrouping::brand); }
void cCurrentSubstancesPnl::_on_show_inactive_checked(wxCommandEvent& event)
{
    grid().set_filter_show_inactive(event.IsChecked());
}
void cCurrentSubstancesPnl::_on_show_unapproved_checked(wxCommandEvent& event)
{
    grid().set_filter_show_unapproved(event.IsChecked());
}
void cCurrentSubstancesPnl::_on_add_button_pressed(wxCommandEvent&) { grid().add_substance(); }
void cCurrentSubstancesPnl::_on_edit_button_pressed(wxCommandEvent&) { grid().edit_substance(); }
void cCurrentSubstancesPnl::_on_delete_button_pressed(wxCommandEvent&) { grid().delete_substance(); }
void cCurrentSubstancesPnl::_on_allergy_button_pressed(wxCommandEvent&) { grid().create_allergy_from_substance(); }
void cCurrentSubstancesPnl::_on_info_button_pressed(wxCommandEvent&) { grid().show_info_on_entry(); }
void cCurrentSubstancesPnl::_on_kidneys_button_pressed(wxCommandEvent&) { grid().show_renal_insufficiency_info(); }
void cCurrentSubstancesPnl::_on_interactions_button_pressed(wxCommandEvent&) { grid().check_interactions(); }
void cCurrentSubstancesPnl::_on_rx_button_pressed(wxCommandEvent&) { grid().prescribe(); }
void cCurrentSubstancesPnl::_on_adr_button_pressed(wxCommandEvent&) { grid().report_ADR(); }
void cCurrentSubstancesPnl::_on_print_button_pressed(wxCommandEvent&) { grid().print_medication_list(); }

}  // namespace qzMedicationWidgets
