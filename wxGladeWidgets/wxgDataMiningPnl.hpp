/*
 * Splits a page into two panes that the user can resize against each other, one for entering a
 * query and one for its results. The constructor creates both panes as children of the splitter,
 * fills each through its own sizer and only then splits. No events are bound here, so running,
 * saving and the other actions have to be connected by a deriving class through the protected
 * pointers.
 */
#pragma once
// Layout of the report generator: report name and SQL command above a
// splitter, the buttons Run, Visualize, Clear; Save, Delete, Contribute;
// Schema; the result list below. Name field and list come from the GUI
// layer.

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

// The two replacement types are constructed differently: tNameField from (parent, id), tReportList
// from (parent, id, position, size, style) with list control style flags. A list type lacking the
// longer constructor will not compile here.
template <class tNameField = wxTextCtrl, class tReportList = wxListCtrl>
class wxgDataMiningPnl : public wxScrolledWindow {
public:
    wxgDataMiningPnl(wxWindow* parent, wxWindowID id = wxID_ANY)
        : wxScrolledWindow(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL)
    {
        SetScrollRate(10, 10);
        // wxSP_LIVE_UPDATE redraws the panes while the sash is dragged. The two panels must have
        // the splitter as parent, since it manages only its own children.
        m_splitter = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_3D | wxSP_LIVE_UPDATE);
        auto* top = new wxPanel(m_splitter);
        auto* bottom = new wxPanel(m_splitter);
        m_PRW_report_name = named(new tNameField(top, wxID_ANY), "_PRW_report_name");
        m_PRW_report_name->SetToolTip(wxtr("If you want to save this query into the database for later use you must "
                                           "provide a descriptive label for it here."));
        m_TCTRL_query = named(new wxTextCtrl(top, wxID_ANY, wxString(), wxDefaultPosition, wxSize(-1, 60),
                                             wxTE_MULTILINE | wxTE_WORDWRAP),
                              "_TCTRL_query");
        // The text promises a read-only transaction, a limit of 1024 rows and a special meaning
        // for the column pk_patient. Changing any of this where queries are run means changing the
        // tooltip too.
        m_TCTRL_query->SetToolTip(
            wxtr("Enter the SQL commands to run here. It doesn't matter whether or not you enter a trailing \";\".\n\n"
                 "Note that:\n- the query is run in a read-only transaction\n- the result list will be artificially "
                 "limited to the first 1024 rows\n- you can include a column named \"pk_patient\" to make the result "
                 "rows activate the corresponding patient on double-clicking"));
        m_BTN_run = named(make_button(top, wxID_ANY, wxtr("Run"), wxtr("Run the query and present the results below.")),
                          "_BTN_run");
        // The default button belongs to the top-level window, not to this panel, so a later
        // SetDefault elsewhere in the same window takes over.
        m_BTN_run->SetDefault();
        m_BTN_visualize = named(make_button(top, wxID_ANY, wxtr("Visualize"),
                                            wxtr("Visualize data from the result list below.")),
                                "_BTN_visualize");
        // There are no results to draw at first. Enabling the button is left to the code that
        // fills the list.
        m_BTN_visualize->Disable();
        m_BTN_clear = named(make_button(top, wxID_ANY, wxtr("Clear"), wxtr("Clear all fields.")), "_BTN_clear");
        m_BTN_save = named(make_button(top, wxID_ANY, wxtr("Save"), wxtr("Save the report definition.")), "_BTN_save");
        m_BTN_delete = named(make_button(top, wxID_ANY, wxtr("Delete"), wxtr("Delete this report definition.")),
                             "_BTN_delete");
        m_BTN_contribute = named(
            make_button(top, wxID_ANY, wxtr("Contribute"),
                        wxtr("Contribute this report definition to the Quorel community. The report name and SQL "
                             "command will be sent to the mailing list.\n\nPatient data will NOT be put AT RISK.\n\n"
                             "You may want to be careful about the SQL itself as it just might contain bits of "
                             "sensitive data in, say, the WHERE conditions.")),
            "_BTN_contribute");
        m_BTN_schema = named(make_button(top, wxID_ANY, wxtr("Schema"),
                                         wxtr("Show the database schema definition in your web browser.")),
                             "_BTN_schema");
        // Report mode gives rows and columns, and at most one row can be selected at a time.
        m_LCTRL_result = named(new tReportList(bottom, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                               wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_SIMPLE),
                               "_LCTRL_result");

        // Two rows by two columns. Index 1 grows in both directions, which is the cell with the
        // SQL text; the name field gains width but keeps its height.
        auto* grid = new wxFlexGridSizer(2, 2, 3, 5);
        grid->AddGrowableCol(1);
        grid->AddGrowableRow(1);
        grid->Add(new wxStaticText(top, wxID_ANY, wxtr("Report")), item().CenterVertical());
        grid->Add(m_PRW_report_name, item(1).Expand());
        // The leading line break moves the caption down by one line, as the cell is aligned to the
        // top rather than centred.
        grid->Add(new wxStaticText(top, wxID_ANY, wxtr("\nCommand\n(SQL)")), item());
        grid->Add(m_TCTRL_query, item(1).Expand());
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        for (wxButton* b : {m_BTN_run, m_BTN_visualize, m_BTN_clear}) buttons->Add(b, item(0, wxRIGHT, 3));
        add_stretch(buttons);
        for (wxButton* b : {m_BTN_save, m_BTN_delete, m_BTN_contribute}) buttons->Add(b, item(0, wxRIGHT, 3));
        add_stretch(buttons);
        buttons->Add(m_BTN_schema, item());
        auto* top_sizer = new wxBoxSizer(wxVERTICAL);
        top_sizer->Add(grid, item(1, wxALL, 5).Expand());
        top_sizer->Add(buttons, item(0, wxLEFT | wxRIGHT | wxBOTTOM, 5).Expand());
        top->SetSizer(top_sizer);
        auto* bottom_sizer = new wxBoxSizer(wxVERTICAL);
        bottom_sizer->Add(m_LCTRL_result, item(1, wxALL, 5).Expand());
        bottom->SetSizer(bottom_sizer);
        // A minimum above 0 keeps either pane from being dragged shut; 40 pixels stay visible.
        m_splitter->SetMinimumPaneSize(40);
        // A positive position is measured from the top, so the query pane starts 150 pixels high.
        // With the default sash gravity, further height goes to the result list.
        m_splitter->SplitHorizontally(top, bottom, 150);
        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(m_splitter, item(1).Expand());
        SetSizer(main);
    }

protected:
    // These pointers have no initial value of their own; the constructor assigns each one. A field
    // added here needs the same treatment before it is used.
    wxSplitterWindow* m_splitter;
    tNameField* m_PRW_report_name;
    wxTextCtrl* m_TCTRL_query;
    wxButton* m_BTN_run;
    wxButton* m_BTN_visualize;
    wxButton* m_BTN_clear;
    wxButton* m_BTN_save;
    wxButton* m_BTN_delete;
    wxButton* m_BTN_contribute;
    wxButton* m_BTN_schema;
    tReportList* m_LCTRL_result;
};

}  // namespace wxGladeWidgets
