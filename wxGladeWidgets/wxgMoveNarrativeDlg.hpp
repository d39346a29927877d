/*
 * Shows which notes are about to move and lets the user pick the episode that receives them. The
 * constructor creates the controls, puts captions and values into a two-column grid with the
 * buttons beneath, and binds Move to a virtual handler. The value labels start out blank and the
 * base handler is a stub, so a derived class supplies the texts, performs the move and ends the
 * dialog.
 */
#pragma once
// Layout of the dialog that moves the notes of one encounter from one
// episode to another: encounter, source episode, target episode field, the
// notes, Move and Cancel.
//
// The episode field is a parameter because its class lives above this
// layer; it takes (parent, id).

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace wxGladeWidgets {

// Besides its constructor, tEpisodeWheel must offer SetToolTip and SetFocus and be a window that a
// sizer can hold.
template <class tEpisodeWheel>
class wxgMoveNarrativeDlg : public wxDialog {
public:
    // The defaults are evaluated on each call, so the title is translated when the dialog is
    // created. An empty title passed in is shown as empty.
    explicit wxgMoveNarrativeDlg(wxWindow* parent, wxWindowID id = wxID_ANY,
                                 const wxString& title = wxtr("Moving narrative to another episode"),
                                 const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(500, 650),
                                 long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER)
        : wxDialog(parent, id, title, pos, size, style)
    {
        LBL_encounter = named(new wxStaticText(this, wxID_ANY, wxString()), "LBL_encounter");
        LBL_source_episode = named(new wxStaticText(this, wxID_ANY, wxString()), "LBL_source_episode");
        m_PRW_episode_selector = named(new tEpisodeWheel(this, wxID_ANY), "_PRW_episode_selector");
        m_PRW_episode_selector->SetToolTip(wxtr("Select the episode you want to move the narrative to."));
        LBL_narrative = named(new wxStaticText(this, wxID_ANY, wxString()), "LBL_narrative");
        // By default wxDialog closes itself on wxID_OK but not on wxID_YES, so an override of the
        // handler must end the dialog after a successful move.
        m_BTN_move = named(make_button(this, wxID_YES, wxtr("Move"),
                                      wxtr("Move the narrative from the source to the target episode.")),
                          "_BTN_move");
        m_BTN_cancel = named(make_button(this, wxID_CANCEL, wxtr("Cancel"),
                                        wxtr("Cancel moving the narrative entries and leave them where they are.")),
                            "_BTN_cancel");
        m_BTN_cancel->SetDefault();

        // Two columns, 3 pixels between rows and 5 between columns. Cells fill from left to right,
        // so each caption must be followed by exactly one value; a single extra Add would shift
        // all later rows.
        auto* grid = new wxFlexGridSizer(2, 3, 5);
        // Column 1 holds the values and takes the spare width; the captions keep their natural
        // width.
        grid->AddGrowableCol(1);
        grid->Add(new wxStaticText(this, wxID_ANY, wxtr("Encounter")));
        grid->Add(LBL_encounter, wxSizerFlags(1).Expand());
        auto* source = new wxStaticText(this, wxID_ANY, wxtr("Source episode"));
        source->SetToolTip(wxtr("The episode the displayed narrative currently belongs to."));
        grid->Add(source);
        grid->Add(LBL_source_episode, wxSizerFlags(1).Expand());
        auto* target = new wxStaticText(this, wxID_ANY, wxtr("Target episode"));
        target->SetToolTip(wxtr("The episode you want to move the displayed narrative to."));
        grid->Add(target, wxSizerFlags().CenterVertical());
        grid->Add(m_PRW_episode_selector, wxSizerFlags(1).Expand());
        grid->Add(new wxStaticText(this, wxID_ANY, wxtr("Narrative")));
        grid->Add(LBL_narrative, wxSizerFlags(1).Expand());
        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(grid, item(1, wxALL, 5).Expand());
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        add_stretch(buttons);
        buttons->Add(m_BTN_move, item(0, wxRIGHT, 5));
        buttons->Add(m_BTN_cancel, item());
        add_stretch(buttons);
        main->Add(buttons, item(0, wxALL, 3).Expand());
        SetSizer(main);
        Layout();
        Centre();
        // The user can type the target episode at once, while Cancel remains the default button.
        m_PRW_episode_selector->SetFocus();

        m_BTN_move->Bind(wxEVT_BUTTON, &wxgMoveNarrativeDlg::_on_move_button_pressed, this);
    }

protected:
    // Reached through the binding above, which dispatches virtually, so overriding is enough.
    virtual void _on_move_button_pressed(wxCommandEvent&) { stub_handler("_on_move_button_pressed"); }

    wxStaticText* LBL_encounter = nullptr;
    wxStaticText* LBL_source_episode = nullptr;
    tEpisodeWheel* m_PRW_episode_selector = nullptr;
    wxStaticText* LBL_narrative = nullptr;
    wxButton* m_BTN_move = nullptr;
    wxButton* m_BTN_cancel = nullptr;
};

}  // namespace wxGladeWidgets
