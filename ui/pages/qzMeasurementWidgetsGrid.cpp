// The results grid, its page and the review dialog.

#include "qzMeasurementWidgets.hpp"

#include "qzCfg.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzForms.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzListWidgets.hpp"
#include "qzLog2.hpp"
#include "qzMimeLib.hpp"
#include "qzNetworkTools.hpp"
#include "qzPersonPatient.hpp"
#include "qzShellAPI.hpp"
#include "qzSurgery.hpp"
#include "qzTools.hpp"
#include "qzUtf8.hpp"
#include "qzWindowEvents.hpp"

#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/dialog.h>
#include <wx/hyperlink.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

namespace qzMeasurementWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;

// Read for the grid's corner link and again at each call of call_browser_on_measurement_type;
// without a stored value the default below is used.
constexpr const char* k_encyclopedia_option = "external.urls.measurements_encyclopedia";
constexpr const char* k_search_option = "external.urls.measurements_search";
constexpr const char* k_default_encyclopedia = "https://labtestsonline.org";
// %(search_term)s marks the place of the search term. The %3A before it is an escaped colon of the
// address itself and must stay as it is.
constexpr const char* k_default_search = "https://www.google.com/search?q=site%3Alabtestsonline.org+%(search_term)s";

// A result's time in the pick list of a cell with several results: the
// locale's date, as the delete question shows it.
constexpr const char* k_pick_time = "%x %H:%M";

std::string stamp(const qzDateTime::cDateTime& t, const char* format)
{
    return qzDateTime::pydt_strftime(t, {.format = format, .accuracy = qzDateTime::acc_minutes});
}

// The width of the row labels: the widest test name with a margin, at
// least a narrow minimum, at most half the grid (a fixed bound while the
// grid has no width yet).
int row_label_size(const wxGrid& grid, int widest)
{
    // In a grid 800 wide, a widest name of 200 gives 212, and one of 500 is cut to 400. Before the
    // grid has a width, the bound is 400.
    constexpr int margin = 12, narrowest = 60, unknown_width_bound = 400;
    const int width = grid.GetClientSize().GetWidth();
    // The bound must not fall below the minimum, as std::clamp is undefined then: a grid 100 wide
    // gets 60, not 50.
    const int bound = width > 0 ? std::max(narrowest, width / 2) : unknown_width_bound;
    return std::clamp(widest + margin, narrowest, bound);
}

// Thousands of results take several milliseconds to free: a worker frees
// a layout no longer shown while the window goes on.
void free_on_a_worker(cGridLayout layout)
{
    if (layout.cells.empty()) return;
    // The lambda is mutable so that it can empty the layout itself: the assignment does the
    // freeing inside the job, wherever the closure is destroyed later.
    qzTasks::submit([gone = std::move(layout)]() mutable { gone = {}; }, [] {});
}

// The extents of texts of a layout's looks in one font, each look measured
// once, its digits as the font's widest.
class cLookExtents {
public:
    // Keeps a reference to the looks, so the layout they belong to must outlive this object. Sizes
    // start as wxDefaultSize (-1, -1), which no measured text has and which marks a look not yet
    // measured.
    cLookExtents(wxWindow* window, const wxFont& font, const cTextLooks& looks)
        : m_dc(window), m_looks(looks.looks()), m_sizes(m_looks.size(), wxDefaultSize)
    {
        m_dc.SetFont(font);
        int widest = -1;
        // Digits differ in width in some fonts. Only a wider digit replaces the one found so far,
        // so with digits of equal width '0' stays and line() has nothing to replace.
        for (wxChar c = '0'; c <= '9'; ++c)
            if (const int w = m_dc.GetTextExtent(wxString(c)).GetWidth(); w > widest) {
                widest = w;
                m_digit = c;
            }
    }
    // The widest of the lines, their heights summed (as a multi-line text).
    wxSize text(const std::vector<int>& lines)
    {
        // Lines of 40x15 and 60x15 give 60x30; no lines give 0x0.
        wxSize out(0, 0);
        for (int look : lines) {
            const wxSize line = this->line(look);
            out.x = std::max(out.x, line.x);
            out.y += line.y;
        }
        return out;
    }

private:
    wxSize line(int look)
    {
        // A reference into the cache: the size measured below is stored through it and serves the
        // next cell with this look.
        auto& size = m_sizes[static_cast<std::size_t>(look)];
        if (size == wxDefaultSize) {
            wxString text = to_wx(m_looks[static_cast<std::size_t>(look)]);
            // A look writes its digits as 0. Where 8 is the widest digit, "00.0" is measured as
            // "88.8", so the size holds whichever digits the cell shows.
            if (m_digit != '0') text.Replace("0", wxString(m_digit));
            // An empty line has the height of a line, as in a text of several.
            size = m_dc.GetMultiLineTextExtent(text);
        }
        return size;
    }

    // The order of these members matters: m_sizes takes its length from m_looks, and members are
    // initialized as declared, not as the constructor lists them.
    wxClientDC m_dc;
    const std::vector<std::string>& m_looks;
    std::vector<wxSize> m_sizes;
    wxChar m_digit = '0';
};

}  // namespace

bool open_url_in_browser(const std::string& url)
{
    // Every failure, also a desktop opener that finds no browser, is told
    // in the status line.
    return qzNetworkTools::open_url_in_browser(url);
}

// Reads on a worker and opens the browser once the address is there. A failed read opens nothing
// and is told in the status line.
void call_browser_on_measurement_type(const std::optional<std::string>& measurement_type)
{
    // The stored addresses are read on a worker, so a change the user made
    // takes effect at the next click.
    qzTasks::submit(
        [workplace = qzSurgery::qzCurrentPractice().active_workplace(), measurement_type] {
            qzCfg::cCfgSQL cfg;
            // The fallback serves twice: as the default for an option without a value, and for a
            // value stored as null.
            auto read = [&](const char* option, const char* fallback) {
                auto v = cfg.get2(option, workplace, "user", {.default_value = qzValue::cValue(std::string(fallback))});
                return v && !v->is_null() ? v->to_text() : std::string(fallback);
            };
            return encyclopedia_address(read(k_search_option, k_default_search),
                                        read(k_encyclopedia_option, k_default_encyclopedia), measurement_type);
        },
        [](std::string address) { open_url_in_browser(address); },
        [](std::exception_ptr e) {
            _log.warning("cannot read the encyclopedia's address: {}", qzLog2::describe_exception(e));
            qzDispatcher::send_statustext(tr("Cannot open the encyclopedia of measurements."), true);
        });
}

// ---------------------------------------------------------------------------
// plotting

namespace {

// Asks for the script on the window's thread, then leaves the work to a worker and shows its
// outcome. Having no templates and cancelling the choice end alike, with the message that a script
// is needed.
void pick_script_and_plot(wxWindow* parent, const std::vector<qzForms::cFormTemplate>& templates,
                          const std::vector<cTestResult>& tests)
{
    std::vector<qzListWidgets::cRow> rows;
    for (const auto& t : templates)
        rows.emplace_back(std::vector<std::string>{t.name_long(), t.external_version()});
    std::optional<std::vector<qzForms::cFormTemplate>> picked;
    if (!templates.empty())
        picked = qzListWidgets::get_choices_from_list<qzForms::cFormTemplate>(
            {.parent = parent,
             .msg = tr("Select the plot script to use."),
             .caption = tr("Plotting test results"),
             .choices = rows,
             .columns = std::vector<std::string>{tr("Template"), tr("Version")},
             .data = templates,
             .single_selection = true});
    if (!picked || picked->empty()) {
        qzGuiHelpers::qz_show_error(tr("Cannot plot without a plot script."), tr("Plotting test results"));
        return;
    }
    auto form_template = picked->front();
    // Stands for three ends: a failure to tell, a file to show, or neither when gnuplot has the
    // plot in a window of its own.
    struct cOutcome {
        std::string failure;                       // for the user; empty: plotted
        std::optional<std::filesystem::path> file;  // the plot's file, unless gnuplot shows it itself
    };
    // Writing the data, exporting the script and gnuplot's run all wait for
    // files or a program: a worker does them.
    wxWeakRef<wxWindow> owner(parent);
    qzTasks::submit(
        [form_template, tests]() mutable {
            const auto data_file = qzPathLab::export_results_for_gnuplot(tests);
            auto engine = form_template.instantiate();
            auto* gnuplot = dynamic_cast<qzForms::cGnuplotForm*>(engine.get());
            // Thrown on the worker and reported by the error callback below; cOutcome::failure is
            // for what gnuplot itself reports.
            if (gnuplot == nullptr) throw std::runtime_error("the plot template is no gnuplot script");
            // The script plots from this file, so the name has to be set before generate_output
            // runs.
            gnuplot->data_filename = data_file;
            // wxp is gnuplot's interactive window terminal. Output may still end in a file, so
            // shown_on_screen is asked afterwards.
            const auto output = gnuplot->generate_output({.format = "wxp"});
            if (!output) return cOutcome{.failure = gnuplot->failure(), .file = std::nullopt};
            if (gnuplot->shown_on_screen()) return cOutcome{};
            return cOutcome{.failure = {}, .file = *output};
        },
        [owner](cOutcome outcome) {
            const std::string title = tr("Plotting test results");
            if (!outcome.failure.empty()) {
                qzGuiHelpers::qz_show_error(outcome.failure, title);
                return;
            }
            if (!outcome.file) return;  // in gnuplot's own window
            // The owner may have gone during gnuplot's run. get() is null then, and the plot opens
            // without that parent instead of being lost.
            if (show_plot_image(owner.get(), *outcome.file) != nullptr) return;
            // Another kind of file (PDF, SVG): the desktop's viewer.
            qzMimeLib::show_file_in_background(*outcome.file, [title](const std::string& message) {
                // Passed on through call_after, so the error dialog opens from the event loop and
                // not inside this callback.
                qzGuiBroker::call_after([message, title] { qzGuiHelpers::qz_show_error(message, title); });
            });
        },
        [](std::exception_ptr e) { qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e); });
}

}  // namespace

// True means that the plot was asked for, not that it was drawn: reading the scripts, the choice
// and gnuplot's run come later and report their own failures. An empty list is refused with false.
bool plot_measurements(wxWindow* parent, const std::vector<cTestResult>& tests)
{
    if (tests.empty()) return false;
    // The scripts to choose from are read on a worker; the choice follows,
    // unless the window asking has gone meanwhile.
    wxWeakRef<wxWindow> owner(parent);
    qzTasks::submit(
        [] { return qzForms::get_form_templates({.active_only = true, .template_types = {"gnuplot script"}}); },
        [owner, tests](std::vector<qzForms::cFormTemplate> templates) {
            if (owner) pick_script_and_plot(owner.get(), templates, tests);
        },
        [](std::exception_ptr e) { qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e); });
    return true;
}

// Null means that the file could not be read as an image, and pick_script_and_plot then turns to
// the desktop's viewer. No window has been made by that time.
wxDialog* show_plot_image(wxWindow* parent, const std::filesystem::path& image)
{
    wxImage picture;
    {
        // Silences wx's own messages about a failed load. The block ends right after it, so that
        // later messages are logged again.
        wxLogNull quiet;  // a file that is no image is told by the caller
        if (!picture.LoadFile(to_wx(image.string())) || !picture.IsOk()) return nullptr;
    }
    auto* dlg = new wxDialog(parent, wxID_ANY, to_wx(tr("Plot of test results")), wxDefaultPosition, wxDefaultSize,
                             wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    auto* scroll = new wxScrolledWindow(dlg, wxID_ANY);
    auto* bitmap = new wxStaticBitmap(scroll, wxID_ANY, wxBitmap(picture));
    bitmap->SetName("_BMP_plot");
    auto* inner = new wxBoxSizer(wxVERTICAL);
    inner->Add(bitmap, wxSizerFlags().Center());
    scroll->SetSizer(inner);
    scroll->SetScrollRate(10, 10);
    const wxSize screen = wxGetDisplaySize();
    // The view takes the picture's size up to three quarters of the screen: on 1920x1080 at most
    // 1440x810, with scrolling for a larger plot.
    scroll->SetMinSize(wxSize(std::min(picture.GetWidth(), screen.GetWidth() * 3 / 4),
                              std::min(picture.GetHeight(), screen.GetHeight() * 3 / 4)));
    auto* close = new wxButton(dlg, wxID_CLOSE);
    close->SetName("_BTN_close");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(scroll, wxSizerFlags(1).Expand().Border(wxALL, 5));
    sizer->Add(close, wxSizerFlags().Right().Border(wxALL, 5));
    dlg->SetSizerAndFit(sizer);
    // Not modal: the user looks at the plot beside the record; closing ends it.
    close->Bind(wxEVT_BUTTON, [dlg](wxCommandEvent&) { dlg->Destroy(); });
    // By default wx merely hides a modeless dialog closed from its title bar, and the plotting
    // code keeps no pointer to delete it by. Destroy rather than delete, since events of the
    // dialog may still be under way.
    dlg->Bind(wxEVT_CLOSE_WINDOW, [dlg](wxCloseEvent&) { dlg->Destroy(); });
    dlg->Show();
    return dlg;
}

// ---------------------------------------------------------------------------
// cMeasurementsGrid

// The grid's cells as the layout holds them: the grid asks for the texts
// and colours of the cells it paints; none is copied into it. The grid
// owns the table, which holds the layout: it outlasts the grid's members.
class cMeasurementsGrid::cTable : public wxGridTableBase {
public:
    // One attribute serves the relevant cells together. size_to_layout measures their texts in the
    // same bold font; change both or neither, else the columns no longer fit the text.
    explicit cTable(const wxFont& cell_font) : m_relevant(new wxGridCellAttr)
    {
        wxFont bold = cell_font;
        bold.MakeBold();
        m_relevant->SetTextColour(wxColour("firebrick"));
        m_relevant->SetFont(bold);
        m_relevant->SetAlignment(wxALIGN_RIGHT, wxALIGN_CENTRE);
    }

    const cGridLayout& layout() const { return m_layout; }
    // Takes the layout, telling the grid in two steps, each true to the
    // table: the rows and columns shown are gone, the layout's are there
    // (none without rows). Gives back the layout shown before.
    cGridLayout show(cGridLayout layout)
    {
        // The swap below happens while the grid counts no rows and no columns, so it cannot use an
        // index of the old layout on the new one.
        resize(wxGRIDTABLE_NOTIFY_ROWS_DELETED, m_rows, 0);
        resize(wxGRIDTABLE_NOTIFY_COLS_DELETED, m_cols, 0);
        // After the swap the parameter holds the old layout; the callers pass it to
        // free_on_a_worker.
        std::swap(m_layout, layout);
        const int rows = static_cast<int>(m_layout.row_labels.size());
        resize(wxGRIDTABLE_NOTIFY_ROWS_APPENDED, m_rows, rows);
        resize(wxGRIDTABLE_NOTIFY_COLS_APPENDED, m_cols, rows > 0 ? static_cast<int>(m_layout.column_labels.size()) : 0);
        return layout;
    }

    int GetNumberRows() override { return m_rows; }
    int GetNumberCols() override { return m_cols; }
    bool IsEmptyCell(int row, int col) override { return m_layout.shown_at(row, col) == nullptr; }
    wxString GetValue(int row, int col) override
    {
        const auto* shown = m_layout.shown_at(row, col);
        return shown != nullptr ? to_wx(shown->text) : wxString();
    }
    // Editing is switched off in the grid's constructor, so a call here is a programming error.
    // Results are changed through edit_measurement.
    void SetValue(int, int, const wxString&) override { wxFAIL_MSG("the results grid is not edited in place"); }
    wxString GetRowLabelValue(int row) override { return label(m_layout.row_labels, row); }
    wxString GetColLabelValue(int col) override { return label(m_layout.column_labels, col); }
    // A relevant cell's colours; rows and columns have none of their own.
    wxGridCellAttr* GetAttr(int row, int col, wxGridCellAttr::wxAttrKind kind) override
    {
        // Null makes the grid use its default look, which the constructor has aligned to the right
        // as well.
        if (kind != wxGridCellAttr::Any && kind != wxGridCellAttr::Cell) return nullptr;
        const auto* shown = m_layout.shown_at(row, col);
        if (shown == nullptr || !shown->relevant) return nullptr;
        // The grid releases the attribute after use, so each call gives out a reference of its
        // own. Without this the count would run out while m_relevant still points to the
        // attribute.
        m_relevant->IncRef();
        return m_relevant.get();
    }

private:
    static wxString label(const std::vector<std::string>& labels, int i)
    {
        // An index outside the labels gives an empty text instead of reading past the vector.
        return i >= 0 && i < static_cast<int>(labels.size()) ? to_wx(labels[static_cast<std::size_t>(i)]) : wxString();
    }
    // Sets the count first and tells the grid second, as the grid may ask the table for its size
    // while it takes the message. When show goes from 12 rows to 30, the grid hears of 12 deleted
    // from row 0 and then of 30 appended. An unchanged count sends nothing.
    void resize(wxGridTableRequest change, int& count, int to)
    {
        const int by = std::abs(to - count);
        if (by == 0) return;
        count = to;
        const bool deleted = change == wxGRIDTABLE_NOTIFY_ROWS_DELETED || change == wxGRIDTABLE_NOTIFY_COLS_DELETED;
        // The numbers mean different things by kind: a deletion gives position and count, an
        // appending gives the count alone and leaves the second at -1.
        wxGridTableMessage message(this, change, deleted ? 0 : by, deleted ? by : -1);
        GetView()->ProcessTableMessage(message);
    }

    cGridLayout m_layout;
    int m_rows = 0;
    int m_cols = 0;
    // The table's own reference, held for as long as the table lives.
    wxGridCellAttrPtr m_relevant;
};

// Builds an empty grid; results come with set_patient. The date format is taken once here, so a
// grid keeps the same format through its refills.
cMeasurementsGrid::cMeasurementsGrid(wxWindow* parent, wxWindowID id)
    : wxGrid(parent, id), m_date_format(column_date_format())
{
    // SetTable takes ownership with its second argument. m_table remains as a typed way to the
    // layout and must not be deleted by this class.
    m_table = new cTable(GetDefaultCellFont());
    SetTable(m_table, true);
    EnableEditing(false);
    SetDefaultCellAlignment(wxALIGN_RIGHT, wxALIGN_CENTRE);
    EnableDragGridSize(true);
    SetRowLabelSize(150);
    SetRowLabelAlignment(wxALIGN_LEFT, wxALIGN_CENTRE);

    // The corner: a link to the encyclopedia, the default one until the
    // stored choice has been read on a worker (read at each build, so a
    // changed choice shows in the next grid).
    auto* corner = GetGridCornerLabelWindow();
    m_corner_link = new wxHyperlinkCtrl(corner, wxID_ANY, to_wx(tr("Reference")), to_wx(k_default_encyclopedia));
    show_encyclopedia(k_default_encyclopedia);
    m_corner_link->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
    // Handling the event without Skip keeps the control from opening the address by itself. The
    // address is asked at the click, so it is the stored one once that has been read.
    m_corner_link->Bind(wxEVT_HYPERLINK,
                        [this](wxHyperlinkEvent&) { open_url_in_browser(from_wx(m_corner_link->GetURL())); });
    m_corner_read.submit(
        [workplace = qzSurgery::qzCurrentPractice().active_workplace()] {
            qzCfg::cCfgSQL cfg;
            std::string address = k_default_encyclopedia;
            auto v = cfg.get2(k_encyclopedia_option, workplace, "user", {.default_value = qzValue::cValue(address)});
            if (v && !v->is_null()) address = v->to_text();
            return address;
        },
        [this](std::string address) { show_encyclopedia(address); },
        [](std::exception_ptr e) {
            // The link keeps the default address set above, so a failed read needs no message to
            // the user.
            _log.warning("cannot read [{}]: {}", k_encyclopedia_option, qzLog2::describe_exception(e));
        });
    auto* corner_sizer = new wxBoxSizer(wxVERTICAL);
    corner_sizer->AddStretchSpacer();
    corner_sizer->Add(m_corner_link, wxSizerFlags().CenterHorizontal());
    corner_sizer->AddStretchSpacer();
    corner->SetSizer(corner_sizer);

    Bind(wxEVT_SIZE, &cMeasurementsGrid::on_size, this);
    Bind(wxEVT_GRID_CELL_LEFT_DCLICK, &cMeasurementsGrid::on_cell_dclick, this);
    // Mouse movement reaches the grid's inner windows and not the grid itself, so the tooltip
    // handlers are bound there.
    GetGridWindow()->Bind(wxEVT_MOTION, &cMeasurementsGrid::on_cell_motion, this);
    GetGridRowLabelWindow()->Bind(wxEVT_MOTION, &cMeasurementsGrid::on_label_motion, this);
}

cMeasurementsGrid::~cMeasurementsGrid() = default;

// Sets the link and its tooltip together, first with the default and again when the stored address
// arrives, so that the tooltip names the address a click opens.
void cMeasurementsGrid::show_encyclopedia(const std::string& address)
{
    m_corner_link->SetURL(to_wx(address));
    m_corner_link->SetToolTip(to_wx(tr("Navigate to an encyclopedia of measurements") + "\n" +
                                    tr("and test methods on the web.") + "\n\n" + subst(" <%s>", {address})));
}

const cGridLayout& cMeasurementsGrid::layout() const { return m_table->layout(); }

// Fits the row labels to the new width from the widest label stored at the last fill, without
// measuring text again. With a widest name of 300, going from 800 to 500 takes the labels from 312
// to 250.
void cMeasurementsGrid::on_size(wxSizeEvent& event)
{
    GetGridCornerLabelWindow()->Layout();
    // Half of the new width may hold more of the labels, or less.
    if (GetNumberRows() > 0) {
        const int size = row_label_size(*this, m_widest_row_label);
        if (size != GetRowLabelSize()) SetRowLabelSize(size);
    }
    // Without Skip wxGrid would miss its own handling of the size, such as adjusting the
    // scrollbars.
    event.Skip();
}

// On a change of patient the old results go at once, before the new ones are read, so they do not
// stand under another patient's name. The same patient again is a refresh: the rows stay until
// their successors arrive.
void cMeasurementsGrid::set_patient(std::optional<std::int64_t> pk_patient)
{
    const bool changed = pk_patient != m_patient;
    m_patient = pk_patient;
    if (changed) empty_grid();
    repopulate_grid();
}

void cMeasurementsGrid::empty_grid()
{
    // A fill still running was started for what the grid showed until now; its answer would bring
    // those results back.
    m_fill.cancel();
    BeginBatch();
    free_on_a_worker(m_table->show({}));
    // wxGrid caches the attribute it asked for last. With the layout gone that position no longer
    // holds the result it was made for.
    ClearAttrCache();
    EndBatch();
    m_widest_row_label = 0;
    m_tooltip_cell = {-1, -1};
    m_tooltip_row = -1;
}

// Loads and lays out on a worker, which has copies of the key and the format; show() takes the
// finished layout. Without a patient the grid is emptied and on_filled runs at once. After a
// failed read the old rows stay and on_filled is not called.
void cMeasurementsGrid::repopulate_grid()
{
    if (!m_patient) {
        empty_grid();
        if (on_filled) on_filled();
        return;
    }
    // The rows shown stay until the new ones are there: the grid fills in
    // place.
    m_fill.submit([pk = *m_patient, format = m_date_format] { return layout_grid(load_grid_data(pk), format); },
                  [this](cGridLayout layout) { show(std::move(layout)); },
                  [this](std::exception_ptr e) {
                      _log.error("cannot read the results: {}", qzLog2::describe_exception(e));
                      qzDispatcher::send_statustext(tr("Cannot read the test results."), true);
                  });
}

void cMeasurementsGrid::show(cGridLayout layout)
{
    BeginBatch();
    // The selection is kept as rows and columns. In the new layout these may be other results, and
    // signing or deleting would act on them.
    ClearSelection();
    free_on_a_worker(m_table->show(std::move(layout)));
    ClearAttrCache();
    // Forgets where the pointer was, so the next movement over a cell builds its tooltip from the
    // new layout even if the position is the same.
    m_tooltip_cell = {-1, -1};
    m_tooltip_row = -1;
    if (GetNumberRows() > 0) size_to_layout();
    EndBatch();
    // Comes after the sizes are set and the batch has ended, so the listener finds the grid in its
    // final state.
    if (on_filled) on_filled();
}

// Needs the new layout in the table already, as it reads layout(). Texts are measured as looks in
// three fonts: plain cells, bold relevant cells and column labels. The largest sizes then set the
// columns and rows.
void cMeasurementsGrid::size_to_layout()
{
    // Sized by what the cells hold: the looks of their lines are measured,
    // a few dozen, where measuring each cell (a patient may have hundreds of
    // days and dozens of types) kept the window still for long.
    const cGridLayout& shown_layout = layout();
    const int rows = GetNumberRows();
    const int cols = GetNumberCols();
    cLookExtents plain(GetGridWindow(), GetDefaultCellFont(), shown_layout.looks);
    wxFont bold = GetDefaultCellFont();
    bold.MakeBold();
    cLookExtents relevant(GetGridWindow(), bold, shown_layout.looks);
    cLookExtents labels(GetGridColLabelWindow(), GetLabelFont(), shown_layout.looks);
    std::vector<int> widths(static_cast<std::size_t>(cols), 0);
    std::vector<int> heights(static_cast<std::size_t>(rows), 0);
    int label_height = 0;
    for (int i = 0; i < cols; ++i) {
        const wxSize label = labels.text(shown_layout.column_label_lines[static_cast<std::size_t>(i)]);
        widths[static_cast<std::size_t>(i)] = label.x;
        label_height = std::max(label_height, label.y);
    }
    // Visits just the cells that show something; empty ones take no part in the sizes.
    for (const auto& [at, shown] : shown_layout.shown) {
        const auto [row, col] = at;
        const wxSize size = (shown.relevant ? relevant : plain).text(shown.lines);
        // The width started as that of the column's label, so a column does not become narrower
        // than its heading.
        widths[static_cast<std::size_t>(col)] = std::max(widths[static_cast<std::size_t>(col)], size.x);
        heights[static_cast<std::size_t>(row)] = std::max(heights[static_cast<std::size_t>(row)], size.y);
    }
    // The test names, a few dozen, measured as they are: the labels must
    // show them whole.
    {
        wxClientDC dc(GetGridRowLabelWindow());
        dc.SetFont(GetLabelFont());
        m_widest_row_label = 0;
        for (const auto& label : shown_layout.row_labels)
            m_widest_row_label = std::max(m_widest_row_label, dc.GetMultiLineTextExtent(to_wx(label)).GetWidth());
    }
    SetRowLabelSize(row_label_size(*this, m_widest_row_label));
    constexpr int pad = 8;
    // Widths get 8 pixels more, heights 4: a widest line of 52 gives a column of 60, a text 30
    // high gives a row of 34 unless the default row is higher.
    for (int i = 0; i < cols; ++i) SetColSize(i, widths[static_cast<std::size_t>(i)] + pad);
    for (int i = 0; i < rows; ++i)
        SetRowSize(i, std::max(GetDefaultRowSize(), heights[static_cast<std::size_t>(i)] + pad / 2));
    // This height only grows: a later fill with lower labels keeps the height reached before.
    SetColLabelSize(std::max(GetColLabelSize(), label_height + pad / 2));
}

// wxGrid reports a selection in four separate lists: cells, rows, columns and blocks. The set
// joins them, names each cell once and sorts by row, then column. In a grid of three columns, row
// 2 with the block from (1, 0) to (2, 1) gives five cells, not seven.
std::set<std::pair<int, int>> cMeasurementsGrid::get_selected_cells() const
{
    std::set<std::pair<int, int>> out;
    const int rows = GetNumberRows();
    const int cols = GetNumberCols();
    const auto single = GetSelectedCells();
    for (std::size_t i = 0; i < single.size(); ++i) out.emplace(single[i].GetRow(), single[i].GetCol());
    for (int row : GetSelectedRows())
        for (int col = 0; col < cols; ++col) out.emplace(row, col);
    for (int col : GetSelectedCols())
        for (int row = 0; row < rows; ++row) out.emplace(row, col);
    const auto tops = GetSelectionBlockTopLeft();
    const auto bottoms = GetSelectionBlockBottomRight();
    // Corner i of one list belongs to corner i of the other; the loop stops at the shorter list.
    for (std::size_t i = 0; i < tops.size() && i < bottoms.size(); ++i)
        for (int row = tops[i].GetRow(); row <= bottoms[i].GetRow(); ++row)
            for (int col = tops[i].GetCol(); col <= bottoms[i].GetCol(); ++col) out.emplace(row, col);
    return out;
}

// cells_by_rule decides which cells match; this method turns its answer into a selection, added to
// the present one when keep_preselections is set.
void cMeasurementsGrid::select_cells(bool unsigned_only, bool accountables_only, bool keep_preselections)
{
    wxBusyCursor busy;
    BeginBatch();
    if (!keep_preselections) ClearSelection();
    // Each block is one cell, and the last argument adds it to the selection. Without it the cell
    // selected last would be the only one left.
    for (const auto& [row, col] : cells_by_rule(layout(), unsigned_only, accountables_only))
        SelectBlock(row, col, row, col, true);
    EndBatch();
}

// Turns the selected cells into results. A cell with several is taken whole with take_all,
// otherwise the user picks from a list. The results are copies, so they outlast a refill of the
// grid while a dialog is open.
std::vector<cTestResult> cMeasurementsGrid::selected_results(bool take_all, bool single_pick)
{
    std::vector<cTestResult> out;
    std::set<std::int64_t> seen;
    for (const auto& [row, col] : get_selected_cells()) {
        const auto* cell = layout().cell(row, col);
        if (cell == nullptr || cell->empty()) continue;
        std::vector<cTestResult> taken;
        if (cell->size() == 1 || take_all) {
            taken = *cell;
        } else {
            std::vector<qzListWidgets::cRow> rows;
            for (const auto& r : *cell)
                rows.emplace_back(std::vector<std::string>{stamp(r.clin_when(), k_pick_time), r.unified_abbrev(),
                                                           r.unified_name().value_or(""), r.unified_val().value_or("")});
            auto picked = qzListWidgets::get_choices_from_list<cTestResult>(
                {.parent = this,
                 .msg = tr("Your selection includes a field with multiple results.") + "\n\n" +
                        tr("Please select the individual results you want to work on:"),
                 .caption = tr("Selecting test results"),
                 .choices = rows,
                 .columns = std::vector<std::string>{tr("Date / Time"), tr("Code"), tr("Test"), tr("Result")},
                 .data = *cell,
                 .single_selection = single_pick});
            // Cancelling leaves out this cell and goes on with the next. If nothing remains,
            // signing and deleting end without a message.
            if (!picked) continue;
            taken = std::move(*picked);
        }
        // A result found in more than one cell is taken once, told by its key, at its first place
        // in row and column order.
        for (auto& r : taken)
            if (seen.insert(r.pk()).second) out.push_back(std::move(r));
    }
    return out;
}

// The flag that turns away a second write and the listener's view of it change together here.
void cMeasurementsGrid::set_writing(bool writing)
{
    m_writing = writing;
    if (on_write_state) on_write_state(writing);
}

// The way by which signing and deleting change stored results. The work runs on a worker; a
// refusal is shown after failure_text, an exception goes to the general handler, and either way,
// as after success, the grid is read again. A call during a running write is dropped.
void cMeasurementsGrid::write(std::function<qzResult::cResult<void>()> work, std::string failure_text)
{
    if (m_writing) return;
    set_writing(true);
    qzTasks::submit(
        std::move(work),
        [this, failure_text](const qzResult::cResult<void>& outcome) {
            // The lock ends before a message is shown, so the actions do not wait for the user to
            // close it.
            set_writing(false);
            // Another workstation changed a result meanwhile: nothing was
            // stored; the grid shows what is stored now.
            if (!outcome.ok())
                qzGuiHelpers::qz_show_info(failure_text + "\n\n" + outcome.message(), tr("Test results"));
            repopulate_grid();
        },
        [this](std::exception_ptr e) {
            set_writing(false);
            qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e);
            repopulate_grid();
        },
        {.lifetime = m_lifetime.token()});
}

void cMeasurementsGrid::sign_current_selection()
{
    const auto cells = get_selected_cells();
    // Asked before a pick list can open: a selection of empty cells gets a line in the status bar,
    // not a dialog about nothing.
    if (results_of_cells(layout(), cells).empty()) {
        qzDispatcher::send_statustext(tr("Cannot sign results. No results selected."));
        return;
    }
    // Many cells: the dialog only counts them, and several results of a
    // cell are all taken.
    const bool many = cells.size() > 10;
    // With up to 10 cells the user picks from those with several results, and the dialog lists
    // what was chosen. From 11 cells on everything is taken and the dialog shows the number.
    std::vector<cTestResult> results = selected_results(many);
    if (results.empty()) return;
    cMeasurementsReviewDlg dlg(this, many ? cReviewDlgOptions{.test_count = results.size()}
                                          : cReviewDlgOptions{.tests = results});
    // on_sign_off ends the dialog with wxID_APPLY; any other end signs nothing.
    if (dlg.ShowModal() != wxID_APPLY) return;
    // The comment is asked for with a single result only, in step with the dialog, which opens its
    // comment field for just one listed result.
    auto review = dlg.review(results.size() == 1);
    write(
        [results, review]() mutable { return qzPathLab::sign_results(results, review); },
        tr("The results were not signed."));
}

void cMeasurementsGrid::plot_current_selection()
{
    // Takes the results of a cell together without asking, since a plot changes nothing that is
    // stored.
    auto results = selected_results(true);
    if (results.empty()) {
        qzDispatcher::send_statustext(tr("Cannot plot results. No results selected."));
        return;
    }
    plot_measurements(this, results);
}

void cMeasurementsGrid::delete_current_selection()
{
    const auto cells = get_selected_cells();
    if (results_of_cells(layout(), cells).empty()) {
        qzDispatcher::send_statustext(tr("No results selected for deletion."));
        return;
    }
    // The question counts results, never cells: each result once, empty
    // cells not at all.
    const bool many = cells.size() > 20;
    // Here the user still picks within up to 20 cells; from 21 on the cells are taken whole, and
    // the question below is the one chance to stop.
    auto results = selected_results(many);
    if (results.empty()) return;
    // Cancel is the default button, so Enter pressed out of habit deletes nothing.
    qzGuiHelpers::c2ButtonQuestionDlg question(
        this, tr("Deleting test results"), deletion_question(results),
        {{.label = tr("Delete"), .tooltip = tr("Yes, delete all the results.")},
         {.label = tr("Cancel"), .tooltip = tr("No, do NOT delete any results."), .is_default = true}});
    if (question.ShowModal() != wxID_YES) return;
    // The worker needs the keys alone. As selected_results drops repeats, no key is listed twice.
    std::vector<std::int64_t> keys;
    for (const auto& r : results) keys.push_back(r.pk());
    write(
        [keys] { return qzPathLab::delete_test_results(keys); },
        tr("The results were not deleted."));
}

// Opens the editor for the cell's result; from several the user picks one, and cancelling that
// list opens nothing. An empty cell does nothing.
void cMeasurementsGrid::on_cell_dclick(wxGridEvent& event)
{
    const auto* cell = layout().cell(event.GetRow(), event.GetCol());
    if (cell == nullptr || cell->empty()) return;
    std::optional<cTestResult> result;
    if (cell->size() == 1) {
        // Copied out of the layout, which a refill may replace before the queued editor opens.
        result = cell->front();
    } else {
        std::vector<qzListWidgets::cRow> rows;
        for (const auto& r : *cell)
            rows.emplace_back(std::vector<std::string>{stamp(r.clin_when(), k_pick_time), r.unified_abbrev(),
                                                       r.unified_name().value_or(""), r.unified_val().value_or("")});
        auto picked = qzListWidgets::get_choices_from_list<cTestResult>(
            {.parent = this,
             .msg = tr("Your selection includes a field with multiple results.") + "\n\n" +
                    tr("Please select the individual results you want to work on:"),
             .caption = tr("Selecting test results"),
             .choices = rows,
             .columns = std::vector<std::string>{tr("Date / Time"), tr("Code"), tr("Test"), tr("Result")},
             .data = *cell,
             .single_selection = true});
        if (!picked || picked->empty()) return;
        result = picked->front();
    }
    // Queued: the grid's event ends before the editor's modal loop starts.
    CallAfter([this, result] {
        if (edit_measurement(this, result, true)) repopulate_grid();
    });
}

std::string cMeasurementsGrid::get_row_tooltip(int row) const { return row_tooltip(layout(), row); }

// Takes the column before the row, the other way round from layout().cell. Swapped arguments would
// compile and show another cell's text.
std::string cMeasurementsGrid::get_cell_tooltip(int col, int row) const
{
    return cell_tooltip(layout().cell(row, col));
}

void cMeasurementsGrid::on_cell_motion(wxMouseEvent& event)
{
    // The event counts from the visible corner, while YToRow and XToCol expect a position in the
    // whole grid. Without the conversion a scrolled grid would show the tooltip of another cell.
    const wxPoint at = CalcUnscrolledPosition(event.GetPosition());
    const int row = YToRow(at.y);
    const int col = XToCol(at.x);
    // The event comes with each small movement, so the text is built and set on a change of cell
    // only. Beyond the last row or column the index is -1.
    if (std::pair{row, col} != m_tooltip_cell) {
        m_tooltip_cell = {row, col};
        GetGridWindow()->SetToolTip(to_wx(get_cell_tooltip(col, row)));
    }
    event.Skip();
}

// Works like on_cell_motion, but a label belongs to a whole row, so the height of the pointer
// alone decides.
void cMeasurementsGrid::on_label_motion(wxMouseEvent& event)
{
    const wxPoint at = CalcUnscrolledPosition(event.GetPosition());
    const int row = YToRow(at.y);
    if (row != m_tooltip_row) {
        m_tooltip_row = row;
        GetGridRowLabelWindow()->SetToolTip(to_wx(get_row_tooltip(row)));
    }
    event.Skip();
}

// ---------------------------------------------------------------------------
// cMeasurementsPnl

cMeasurementsPnl::cMeasurementsPnl(wxWindow* parent, wxWindowID id)
    : wxgMeasurementsPnl(parent, id), cRegetOnPaintMixin(this), m_actions(to_wx(tr("Act on selected results")))
{
    // The constructor ties three sides together: the menu acts through the grid, the grid reports
    // back through its two callbacks, and the dispatcher's events decide when the results are read
    // again.
    m_id_sign = NewControlId();
    m_id_plot = NewControlId();
    const int id_file = NewControlId();
    const int id_clipboard = NewControlId();
    m_id_delete = NewControlId();
    m_actions.Append(m_id_sign, to_wx(tr("Review and &sign")));
    m_actions.Append(m_id_plot, to_wx(tr("Plot")));
    m_actions.Append(id_file, to_wx(tr("Export to &file")));
    m_actions.Append(id_clipboard, to_wx(tr("Export to &clipboard")));
    m_actions.AppendSeparator();
    m_actions.Append(m_id_delete, to_wx(tr("&Delete")));
    m_actions.Enable(id_file, false);
    m_actions.Enable(id_clipboard, false);
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { data_grid->sign_current_selection(); }, m_id_sign);
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { data_grid->plot_current_selection(); }, m_id_plot);
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { data_grid->delete_current_selection(); }, m_id_delete);

    // Signing and deleting lock the actions until they are stored.
    data_grid->on_write_state = [this](bool writing) { m_BTN_review->Enable(!writing); };
    // A fill changes the sizes of columns, rows and labels, so the panel is laid out again after
    // it.
    data_grid->on_filled = [this] { Layout(); };

    // The results go as soon as the change is announced. The next patient's are asked for by
    // cPatientSelected, once there is somebody to read them for.
    qzWindowEvents::subscribe<qzDispatcher::cPatientChanging>(
        *this, [this](const qzDispatcher::cPatientChanging&) { data_grid->set_patient(std::nullopt); });
    qzWindowEvents::subscribe<qzDispatcher::cPatientSelected>(
        *this, [this](const qzDispatcher::cPatientSelected&) { _schedule_data_reget(); });
    qzWindowEvents::subscribe<qzDispatcher::cRowsChanged>(*this, [this](const qzDispatcher::cRowsChanged& e) {
        // Other tables do not bear on this page, so changes in them cause no read.
        if (!e.of({"clin.test_result", "clin.reviewed_test_results"})) return;
        // Skips a change known to be another patient's: with patient 12 shown, one for 15 is
        // ignored. A change that names no patient might concern this one and leads to a read.
        if (e.pk_identity && data_grid->patient() && *e.pk_identity != *data_grid->patient()) return;
        _schedule_data_reget();
    });
}

cMeasurementsPnl::~cMeasurementsPnl() = default;

// Handing over the patient already shown is intended: set_patient takes that as a refresh and
// fills the grid in place. Without a connected patient the grid is emptied.
bool cMeasurementsPnl::_populate_with_data()
{
    qzPerson::qzCurrentPatient current;
    if (current.connected())
        data_grid->set_patient(current.patient()->ID());
    else
        data_grid->set_patient(std::nullopt);
    return true;
}

void cMeasurementsPnl::_on_select_button_pressed(wxCommandEvent&)
{
    // Starts a new selection of unsigned results, narrowed to those the user is accountable for
    // while m_RBTN_my_unsigned is on.
    data_grid->select_cells(true, m_RBTN_my_unsigned->GetValue(), false);
}

void cMeasurementsPnl::_on_review_button_pressed(wxCommandEvent&)
{
    // The button opening this menu is disabled by on_write_state, so no further action can be
    // started from it until the running write has ended.
    PopupMenu(&m_actions);
}

// ---------------------------------------------------------------------------
// cMeasurementsReviewDlg

cMeasurementsReviewDlg::cMeasurementsReviewDlg(wxWindow* parent, cReviewDlgOptions options)
    : wxgMeasurementsReviewDlg(parent)
{
    // Lists the results when they are given and otherwise shows their number. A single listed
    // result also opens the comment field, filled with the comment it already has.
    if (options.tests) {
        m_LBL_tests->SetLabel(to_wx(review_listing(*options.tests)));
        m_LBL_tests->Wrap(600);
        if (options.tests->size() == 1) {
            const auto& r = options.tests->front();
            m_TCTRL_comment->Enable();
            m_TCTRL_comment->SetValue(to_wx(r.review_comment().value_or("")));
            // Who is responsible already has nothing to take over; review() reads the disabled box
            // as no.
            if (r.you_are_responsible()) m_CHBOX_responsible->Disable();
        }
    } else {
        m_LBL_tests->SetLabel(to_wx(subst(tr("%s results selected. Too many to list individually."),
                                          {std::to_string(options.test_count)})));
    }
    m_BTN_sign_off->Bind(wxEVT_BUTTON, &cMeasurementsReviewDlg::on_sign_off, this);
    // Follows the labels, whose text decides how much room the dialog needs.
    GetSizer()->Fit(this);
    Layout();
}

void cMeasurementsReviewDlg::on_sign_off(wxCommandEvent&)
{
    qzGuiHelpers::end_dialog(this, wxID_APPLY);
}

// Reads the user's judgement once the dialog has ended. Where neither button of a pair is chosen,
// that judgement is left unset here, so having no opinion differs from calling the results normal.
qzPathLab::cReviewOptions cMeasurementsReviewDlg::review(bool single_result) const
{
    qzPathLab::cReviewOptions r{.sign_off = true};
    if (m_RBTN_results_normal->GetValue()) r.technically_abnormal = false;
    if (m_RBTN_results_abnormal->GetValue()) r.technically_abnormal = true;
    if (m_RBTN_results_not_relevant->GetValue()) r.clinically_relevant = false;
    if (m_RBTN_results_relevant->GetValue()) r.clinically_relevant = true;
    // One comment would not suit several results, so it is taken for a single one. A cleared field
    // is passed on as an empty text.
    if (single_result) r.comment = qzGuiHelpers::from_wx(m_TCTRL_comment->GetValue());
    // A disabled box may still be ticked, so its enabled state is asked too.
    r.make_me_responsible = m_CHBOX_responsible->IsEnabled() && m_CHBOX_responsible->GetValue();
    return r;
}

}  // namespace qzMeasurementWidgets
