#pragma once
// Layout of one progress-note editor: the four SOAP lines and the problem's
// summary line, each below its label, in a vertically scrolling column. The
// lines are made by build_lines(), which a derived editor may call later
// than its construction (five multi-line controls are dear to make).

#include "wxgLayout.hpp"

#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

// `tLine` is the line control; it is built like a wxTextCtrl.
template <class tLine = wxTextCtrl>
class wxgSoapNoteExpandoEditAreaPnl : public wxScrolledWindow {
public:
    wxgSoapNoteExpandoEditAreaPnl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                                  const wxSize& size = wxDefaultSize, long style = wxBORDER_NONE | wxTAB_TRAVERSAL)
        : wxScrolledWindow(parent, id, pos, size, style)
    {
        SetScrollRate(10, 10);
        SetSizer(new wxBoxSizer(wxVERTICAL));
    }

protected:
    void build_lines()
    {
        auto* column = GetSizer();
        auto add_line = [&](qzI18N::cMsgid label, const char* name) {
            column->Add(new wxStaticText(this, wxID_ANY, wxtr(label)), item(0, wxLEFT | wxRIGHT, 5).Expand());
            // Framed: unframed lines on the panel show no place to type.
            auto* line = named(new tLine(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                         wxTE_MULTILINE | wxTE_WORDWRAP | wxBORDER_THEME),
                               name);
            column->Add(line, item(0, wxLEFT | wxRIGHT, 3).Expand());
            return line;
        };
        m_TCTRL_Soap = add_line(qzI18N::tr_noop("Subjective"), "_TCTRL_Soap");
        m_TCTRL_sOap = add_line(qzI18N::tr_noop("Objective"), "_TCTRL_sOap");
        m_TCTRL_soAp = add_line(qzI18N::tr_noop("Assessment"), "_TCTRL_soAp");
        m_TCTRL_soaP = add_line(qzI18N::tr_noop("Plan"), "_TCTRL_soaP");
        column->Add(new wxStaticLine(this, wxID_ANY), item(0, wxTOP | wxBOTTOM, 3).Expand());
        m_TCTRL_summary = add_line(qzI18N::tr_noop("Problem summary"), "_TCTRL_summary");
        m_TCTRL_summary->SetToolTip(
            wxtr("Here you can modify the cumulative summary of the problem (regardless of whether that is a new "
                 "one, a health issue, or an episode)."));
        column->FitInside(this);
        Layout();
    }

    tLine* m_TCTRL_Soap = nullptr;
    tLine* m_TCTRL_sOap = nullptr;
    tLine* m_TCTRL_soAp = nullptr;
    tLine* m_TCTRL_soaP = nullptr;
    tLine* m_TCTRL_summary = nullptr;
};

}  // namespace wxGladeWidgets
