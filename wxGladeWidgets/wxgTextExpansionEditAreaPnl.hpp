/*
 * Builds the editor in its constructor: the keyword field, the expansion text and the two scope
 * buttons come first, and then a grid of labels and fields that takes them in. The expansion field
 * starts disabled and the scope starts as public. Nothing here reacts to input, so a derived class
 * has to enable the text and read the values through the protected pointers.
 */
#pragma once
// Layout of the editor of one keyword text expansion: the keyword, the
// text it expands to (the growing row) and who may use it.

#include "wxgLayout.hpp"

#include <wx/radiobut.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

class wxgTextExpansionEditAreaPnl : public wxScrolledWindow {
public:
    wxgTextExpansionEditAreaPnl(wxWindow* parent, wxWindowID id = wxID_ANY)
        : wxScrolledWindow(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL)
    {
        SetScrollRate(10, 10);
        m_TCTRL_keyword = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_keyword");
        m_TCTRL_keyword->SetToolTip(
            wxtr("The keyword you want to trigger this text expansion.\n\nTry to avoid words or abbreviations in their "
                 "day-to-day form as you may want to use them verbatim. Rather prefix or suffix your keywords with, "
                 "say, '*' or '$'. It is wise to not suffix keywords with typical word separators, such as:\n\n"
                 "       ! ? . , : ; ) ] } / ' \" SPACE TAB LINEBREAK\n\nas those are needed to detect when to "
                 "trigger keyword expansion."));
        // In the sizer the given size acts as the minimum, so the field asks for 440 x 160 and can
        // only grow from there.
        m_TCTRL_expansion = named(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(440, 160),
                                                 wxTE_MULTILINE | wxTE_WORDWRAP),
                                  "_TCTRL_expansion");
        m_TCTRL_expansion->SetToolTip(wxtr("This is the text the keyword will expand to. You can use any text-based "
                                           "punctuation and formatting."));
        // Must be enabled before the user can type a text; nothing in this layout does so.
        m_TCTRL_expansion->Disable();
        // wxRB_GROUP starts a new group, and the next radio button, made without the flag, joins
        // it. Keep the two creations together and in this order, or they no longer exclude each
        // other.
        m_RBTN_private = named(new wxRadioButton(this, wxID_ANY, wxtr("&Me only"), wxDefaultPosition, wxDefaultSize,
                                                 wxRB_GROUP),
                               "_RBTN_private");
        m_RBTN_private->SetToolTip(wxtr("Select this if you want to use this text expansion just for yourself."));
        m_RBTN_public = named(new wxRadioButton(this, wxID_ANY, wxtr("&All users")), "_RBTN_public");
        m_RBTN_public->SetToolTip(
            wxtr("Select this if you want to enable all Quorel users to invoke this expansion (unless they have "
                 "defined their own expansion with the same keyword)."));
        // Needed because a group starts with its first button selected; setting this one clears
        // "Me only".
        m_RBTN_public->SetValue(true);

        auto* scope = new wxBoxSizer(wxHORIZONTAL);
        scope->Add(m_RBTN_private, item(0, wxRIGHT, 10).CenterVertical());
        scope->Add(m_RBTN_public, item().CenterVertical());
        // Three rows by two columns, with gaps of 3 and 5; all six cells are filled below.
        auto* grid = new wxFlexGridSizer(3, 2, 3, 5);
        grid->AddGrowableCol(1);
        // Rows count from 0, so this is the second one, "Expand to". A row put in above it would
        // need this index changed.
        grid->AddGrowableRow(1);
        grid->Add(new wxStaticText(this, wxID_ANY, wxtr("Keyword")), item().CenterVertical());
        grid->Add(m_TCTRL_keyword, item(1).Expand());
        // Not centred, unlike the other labels, so it stays level with the top of the tall text
        // field.
        grid->Add(new wxStaticText(this, wxID_ANY, wxtr("Expand to")), item());
        grid->Add(m_TCTRL_expansion, item(1).Expand());
        grid->Add(new wxStaticText(this, wxID_ANY, wxtr("Scope")), item().CenterVertical());
        grid->Add(scope, item(1).Expand());
        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(grid, item(1, wxALL, 5).Expand());
        SetSizer(main);
        // Shown whole in its dialog; the dialog scrolls only on a small screen.
        SetMinSize(main->GetMinSize());
    }

protected:
    // These have no initial value and are set in the constructor body, so nothing may read them
    // earlier.
    wxTextCtrl* m_TCTRL_keyword;
    wxTextCtrl* m_TCTRL_expansion;
    wxRadioButton* m_RBTN_private;
    wxRadioButton* m_RBTN_public;
};

}  // namespace wxGladeWidgets
