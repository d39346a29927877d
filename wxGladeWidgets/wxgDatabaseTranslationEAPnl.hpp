/*
 * Lays out a small form of three text fields and derives its own minimum size from the finished
 * sizer. It neither loads nor stores anything and checks no input; the text is exchanged through
 * the protected pointers.
 */
#pragma once
// Layout of the editor of one translation of a database string: the
// string, its translation and the language.

#include "wxgLayout.hpp"

#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

class wxgDatabaseTranslationEAPnl : public wxScrolledWindow {
public:
    wxgDatabaseTranslationEAPnl(wxWindow* parent, wxWindowID id = wxID_ANY)
        : wxScrolledWindow(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL)
    {
        SetScrollRate(10, 10);
        // The size given here acts as a minimum for the sizer: the field can grow beyond 400 by 70
        // pixels, but is not laid out smaller.
        m_TCTRL_original = named(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(400, 70),
                                                wxTE_MULTILINE | wxTE_WORDWRAP),
                                 "_TCTRL_original");
        m_TCTRL_original->SetToolTip(wxtr("Original string as found in the database. Usually in English."));
        m_TCTRL_translation = named(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(400, 70),
                                                   wxTE_MULTILINE | wxTE_WORDWRAP),
                                    "_TCTRL_translation");
        m_TCTRL_translation->SetToolTip(wxtr("Enter your translation here."));
        m_TCTRL_language = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_language");
        m_TCTRL_language->SetToolTip(
            wxtr("Enter the language code here. You need either the two letter or the four letter ISO code. When "
                 "entering four letter codes use the format xx_XX, such as de_DE."));

        auto* grid = new wxFlexGridSizer(3, 2, 3, 5);
        grid->AddGrowableCol(1);
        // Rows 0 and 1 share the spare height equally, so both texts stay the same size for
        // comparison, while the language row remains one line high.
        grid->AddGrowableRow(0);
        grid->AddGrowableRow(1);
        grid->Add(new wxStaticText(this, wxID_ANY, wxtr("String")), item());
        grid->Add(m_TCTRL_original, item(1).Expand());
        grid->Add(new wxStaticText(this, wxID_ANY, wxtr("Translation")), item());
        grid->Add(m_TCTRL_translation, item(1).Expand());
        grid->Add(new wxStaticText(this, wxID_ANY, wxtr("Language")), item().CenterVertical());
        grid->Add(m_TCTRL_language, item(1).Expand());
        auto* main = new wxBoxSizer(wxVERTICAL);
        // The border of 5 counts towards the minimum size taken below. In height that is at least
        // 70 + 3 + 70 + 3 + 10 = 156 pixels plus the language field, so the grid must be complete
        // before the size is read.
        main->Add(grid, item(1, wxALL, 5).Expand());
        SetSizer(main);
        // Shown whole in its dialog; the dialog scrolls only on a small screen.
        SetMinSize(main->GetMinSize());
    }

protected:
    // Set in the constructor and owned by the panel as child windows.
    wxTextCtrl* m_TCTRL_original;
    wxTextCtrl* m_TCTRL_translation;
    wxTextCtrl* m_TCTRL_language;
};

}  // namespace wxGladeWidgets
