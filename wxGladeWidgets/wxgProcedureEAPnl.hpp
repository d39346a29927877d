/*
 * Builds a scrollable entry form in a single constructor and binds no events, so reacting to input
 * is left to the code that uses the panel. The constructor works in two passes: it first creates
 * the named controls as children of the panel, then places them in a grid of labels and fields.
 * The grid is filled purely by the order of the Add calls, so moving one of those calls moves
 * everything after it.
 */
#pragma once
// Layout of the procedure editor: what was done and when, then either the
// place and episode or the hospital stay it was done during.
//
// The field classes live above this layer; each takes (parent, id).

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

namespace wxGladeWidgets {

// Each parameter must be a window class with SetToolTip, because the constructor sets a tip on
// every such field and then hands it to a sizer.
template <class tTextWheel, class tTimestampInput, class tEpisodeWheel, class tStayWheel>
class wxgProcedureEAPnl : public wxScrolledWindow {
public:
    explicit wxgProcedureEAPnl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                               const wxSize& size = wxDefaultSize, long style = wxBORDER_NONE | wxTAB_TRAVERSAL)
        : wxScrolledWindow(parent, id, pos, size, style)
    {
        // Scrolling moves in steps of 10 px in both directions. Without a scroll rate, fields
        // beyond the visible area could not be reached.
        SetScrollRate(10, 10);
        // Controls are created from top to bottom as they appear, because creation order is also
        // the default tab order.
        m_PRW_procedure = named(new tTextWheel(this, wxID_ANY), "_PRW_procedure");
        m_PRW_procedure->SetToolTip(wxtr("The actual procedure performed on the patient."));
        m_DPRW_date = named(new tTimestampInput(this, wxID_ANY), "_DPRW_date");
        m_DPRW_date->SetToolTip(wxtr("When did this procedure take place ?"));
        m_DPRW_end = named(new tTimestampInput(this, wxID_ANY), "_DPRW_end");
        m_DPRW_end->SetToolTip(wxtr("When did this procedure end ?\n\nLeave empty for ongoing or \"one-off\" "
                                    "procedures without a significant duration."));
        m_CHBOX_ongoing = named(new wxCheckBox(this, wxID_ANY, wxtr("Ongoing")), "_CHBOX_ongoing");
        m_CHBOX_ongoing->SetToolTip(wxtr("Select if procedure is ongoing (say, desensibilization)."));
        m_PRW_location = named(new tTextWheel(this, wxID_ANY), "_PRW_location");
        m_PRW_location->SetToolTip(wxtr("The location (praxis, clinic, ...) this procedure was performed at.\n\n"
                                        "Mutually exclusive with \"Hospital stay\". Requires \"Episode\"."));
        m_PRW_episode = named(new tEpisodeWheel(this, wxID_ANY), "_PRW_episode");
        m_PRW_episode->SetToolTip(wxtr("The episode this procedure was performed under.\n\n"
                                       "Mutually exclusive with \"Hospital stay\". Requires \"Location\"."));
        m_PRW_hospital_stay = named(new tStayWheel(this, wxID_ANY), "_PRW_hospital_stay");
        m_PRW_hospital_stay->SetToolTip(wxtr("During which hospital stay was this procedure performed."));
        m_BTN_add_stay = named(new wxButton(this, wxID_ANY, wxtr("+"), wxDefaultPosition, wxDefaultSize,
                                            wxBU_EXACTFIT),
                               "_BTN_add_stay");
        m_BTN_add_stay->SetToolTip(wxtr("Add a hospital stay."));
        m_LBL_hospital_details = named(new wxStaticText(this, wxID_ANY, wxString()), "_LBL_hospital_details");

        const wxColour orange(255, 127, 0);
        // Two columns, with 3 px between rows and 5 px between columns.
        auto* grid = new wxFlexGridSizer(2, 3, 5);
        // Column indexes start at 0, so the fields take the spare width and the labels keep their
        // own.
        grid->AddGrowableCol(1);
        // Fills only the left cell of a row. Exactly one Add for the right cell must follow, or
        // all later rows shift by one cell. A null colour keeps the default text colour.
        auto label = [&](qzI18N::cMsgid text, const wxColour* colour) {
            auto* lbl = new wxStaticText(this, wxID_ANY, wxtr(text));
            if (colour != nullptr) lbl->SetForegroundColour(*colour);
            grid->Add(lbl, wxSizerFlags().CenterVertical());
        };
        // Fills both cells of a separator row. Null text still creates an empty label, since the
        // left cell must be taken for the line to land in the field column.
        auto line = [&](qzI18N::cMsgid text) {
            grid->Add(new wxStaticText(this, wxID_ANY, text == nullptr ? wxString() : wxtr(text)),
                      wxSizerFlags().CenterVertical());
            grid->Add(new wxStaticLine(this), wxSizerFlags(1).CenterVertical().Expand());
        };
        // Red marks the procedure and its date, orange the two alternatives. The colours are only
        // a hint; nothing here enforces the choice.
        label(qzI18N::tr_noop("Procedure"), wxRED);
        grid->Add(m_PRW_procedure, wxSizerFlags(1).Expand());
        label(qzI18N::tr_noop("Date"), wxRED);
        grid->Add(m_DPRW_date, wxSizerFlags(1).Expand());
        label(qzI18N::tr_noop("End"), nullptr);
        // A grid cell holds one item, so the end date and its checkbox share a nested row in which
        // the date takes the spare width.
        auto* end_row = new wxBoxSizer(wxHORIZONTAL);
        end_row->Add(m_DPRW_end, wxSizerFlags(1).Expand());
        end_row->Add(m_CHBOX_ongoing, wxSizerFlags().CenterVertical().Border(wxLEFT, 5));
        grid->Add(end_row, wxSizerFlags(1).Expand());
        line(nullptr);
        label(qzI18N::tr_noop("Location"), &orange);
        grid->Add(m_PRW_location, wxSizerFlags(1).Expand());
        label(qzI18N::tr_noop("and Episode"), &orange);
        grid->Add(m_PRW_episode, wxSizerFlags(1).Expand());
        line(qzI18N::tr_noop("... or ..."));
        label(qzI18N::tr_noop("Hospital stay"), &orange);
        auto* stay_row = new wxBoxSizer(wxHORIZONTAL);
        stay_row->Add(m_PRW_hospital_stay, wxSizerFlags(1).Expand());
        stay_row->Add(m_BTN_add_stay, wxSizerFlags().CenterVertical().Border(wxLEFT, 5));
        grid->Add(stay_row, wxSizerFlags(1).Expand());
        // An empty spacer takes the label cell, so that the details text lands under the stay
        // field.
        grid->Add(1, 1);
        grid->Add(m_LBL_hospital_details, wxSizerFlags(1).Expand());
        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(grid, item(1, wxALL, 5).Expand());
        SetSizer(main);
        // Sets the scrollable area from the sizer's minimum size and leaves the window's own size
        // alone. It must run after the last item has been added.
        main->FitInside(this);
    }

    // These are public, so the holder of the panel works on the fields directly. The parent window
    // destroys the controls, so nobody may delete them through these pointers.
    tTextWheel* m_PRW_procedure = nullptr;
    tTimestampInput* m_DPRW_date = nullptr;
    tTimestampInput* m_DPRW_end = nullptr;
    wxCheckBox* m_CHBOX_ongoing = nullptr;
    tTextWheel* m_PRW_location = nullptr;
    tEpisodeWheel* m_PRW_episode = nullptr;
    tStayWheel* m_PRW_hospital_stay = nullptr;
    wxButton* m_BTN_add_stay = nullptr;
    wxStaticText* m_LBL_hospital_details = nullptr;
};

}  // namespace wxGladeWidgets
