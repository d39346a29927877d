/*
 * Builds a resizable dialog from top to bottom: the property grid, the box with existing reviews,
 * the box for the user's own review and the button row. The constructor only sets the starting
 * state and binds two events, the review checkbox and Save, to virtual handlers. A derived class
 * overrides those handlers, fills the fields through the protected pointers and decides when the
 * disabled controls become usable. Cancel needs no handler, because wxDialog closes on wxID_CANCEL
 * by itself.
 */
#pragma once
// Layout of the dialog that edits a document's or a part's properties and
// takes the user's review: seven property rows, the reviews by others, the
// user's own review, Save and Cancel.
//
// The episode, type and comment fields, the date input and the review list
// are parameters: their classes live above this layer; each takes
// (parent, id).

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>

namespace wxGladeWidgets {

// The episode and date classes and the list class must offer SetToolTip, and the list also
// SetMinSize and Disable. The type and comment fields are only created and placed, so they get no
// tip here.
template <class tEpisodeWheel, class tTypeWheel, class tCommentWheel, class tDateInput, class tList>
class wxgReviewDocPartDlg : public wxDialog {
public:
    // The default title is evaluated anew at each call, so it is translated with whatever language
    // is active at that moment.
    explicit wxgReviewDocPartDlg(wxWindow* parent, wxWindowID id = wxID_ANY,
                                 const wxString& title = wxtr("Edit document properties"),
                                 const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                                 long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | wxSTAY_ON_TOP)
        : wxDialog(parent, id, title, pos, size, style)
    {
        m_PhWheel_episode = named(new tEpisodeWheel(this, wxID_ANY), "_PhWheel_episode");
        m_PhWheel_episode->SetToolTip(wxtr("Shows the episode associated with this document. Select another one or "
                                           "type in a new episode name to associate a different one."));
        m_PhWheel_doc_type = named(new tTypeWheel(this, wxID_ANY), "_PhWheel_doc_type");
        m_PRW_doc_comment = named(new tCommentWheel(this, wxID_ANY), "_PRW_doc_comment");
        m_PhWheel_doc_date = named(new tDateInput(this, wxID_ANY), "_PhWheel_doc_date");
        m_PhWheel_doc_date->SetToolTip(wxtr("Enter the date of creation of the document."));
        m_TCTRL_reference = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_reference");
        m_TCTRL_reference->SetToolTip(wxtr("Enter the ID by which this document is referenced externally."));
        m_TCTRL_filename = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_filename");
        m_TCTRL_filename->SetToolTip(
            wxtr("An example file name for this document type.\n\nMainly used to derive a file name extension "
                 "during export for operating systems which need that to guesstimate the viewer."));
        // The range is 0 to 10000, starting at 0. With wxSP_WRAP a step up from 10000 goes to 0,
        // and a step down from 0 goes to 10000.
        m_SPINCTRL_seq_idx = named(new wxSpinCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                                  wxSP_ARROW_KEYS | wxSP_WRAP, 0, 10000, 0),
                                   "_SPINCTRL_seq_idx");
        // Kept in a variable because both the spin control and its label show the same tip.
        const wxString seq_tip = wxtr("The sequence index or page number. If invoked from a document instead of a "
                                      "page always applies to the first page.");
        m_SPINCTRL_seq_idx->SetToolTip(seq_tip);

        auto* grid = new wxFlexGridSizer(2, 3, 5);
        grid->AddGrowableCol(1);
        // Adds one complete row, label on the left and control on the right, so the two columns
        // cannot get out of step. The label gets a tip only when one is passed; the control keeps
        // the tip it already has.
        auto row = [&](qzI18N::cMsgid label, wxWindow* ctrl, const wxString& label_tip = wxString()) {
            auto* l = new wxStaticText(this, wxID_ANY, wxtr(label));
            if (!label_tip.empty()) l->SetToolTip(label_tip);
            grid->Add(l, wxSizerFlags().CenterVertical());
            grid->Add(ctrl, wxSizerFlags(1).Expand());
        };
        row(qzI18N::tr_noop("Episode"), m_PhWheel_episode);
        row(qzI18N::tr_noop("Type"), m_PhWheel_doc_type);
        row(qzI18N::tr_noop("Comment"), m_PRW_doc_comment);
        row(qzI18N::tr_noop("Date"), m_PhWheel_doc_date);
        row(qzI18N::tr_noop("Reference"), m_TCTRL_reference);
        row(qzI18N::tr_noop("Filename"), m_TCTRL_filename,
            wxtr("The original filename (if any). Only editable if invoked from a single part of the document."));
        row(qzI18N::tr_noop("Seq #"), m_SPINCTRL_seq_idx, seq_tip);

        auto* others = new wxStaticBoxSizer(wxVERTICAL, this, wxtr("Reviews by others"));
        // The list is created as a child of the static box rather than of the dialog, as wxWidgets
        // expects for controls laid out inside a wxStaticBoxSizer.
        m_LCTRL_existing_reviews = named(new tList(others->GetStaticBox(), wxID_ANY), "_LCTRL_existing_reviews");
        m_LCTRL_existing_reviews->SetToolTip(
            wxtr("Lists previous reviews for this document part.\n\nThe first line (marked with an icon) will show "
                 "your previous review if there is one.\nThe second line (marked with a blue bar) will display the "
                 "review of the responsible provider if there is such a review.\n\n You can edit your review below."));
        // A width of -1 leaves the width to the default; only the height has a lower limit of 90
        // px, so the list stays readable when the dialog is small.
        m_LCTRL_existing_reviews->SetMinSize(wxSize(-1, 90));
        // The list starts disabled, so a derived class must enable it once there are reviews to
        // show.
        m_LCTRL_existing_reviews->Disable();
        others->Add(m_LCTRL_existing_reviews, item(1, wxALL, 3).Expand());

        auto* mine = new wxStaticBoxSizer(wxVERTICAL, this, wxtr("Your review"));
        wxWindow* box = mine->GetStaticBox();
        // The text is a placeholder that a derived class replaces. Being read-only and without a
        // border, the control looks like a label.
        m_TCTRL_responsible = named(new wxTextCtrl(box, wxID_ANY, wxtr("(you are/are not the primary reviewer)"),
                                                   wxDefaultPosition, wxDefaultSize, wxTE_READONLY | wxBORDER_NONE),
                                    "_TCTRL_responsible");
        // A text control would otherwise be drawn on the field background and look editable; the
        // button face colour blends it into the dialog.
        m_TCTRL_responsible->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
        // Creates a checkbox inside the review box. Label and tip arrive as untranslated message
        // ids marked with tr_noop and are translated here by wxtr, so callers must not translate
        // them first.
        auto check = [&](qzI18N::cMsgid label, qzI18N::cMsgid tip, const char* name) {
            auto* c = named(new wxCheckBox(box, wxID_ANY, wxtr(label)), name);
            c->SetToolTip(wxtr(tip));
            return c;
        };
        m_ChBOX_review = check(qzI18N::tr_noop("review document"), qzI18N::tr_noop("Check this if you want to edit your review."), "_ChBOX_review");
        m_ChBOX_abnormal = check(qzI18N::tr_noop("technically abnormal"),
                                 qzI18N::tr_noop("Does this document inform on a state of the patient's health that is technically "
                                 "abnormal ?"),
                                 "_ChBOX_abnormal");
        m_ChBOX_responsible = check(qzI18N::tr_noop("take over responsibility"),
                                    qzI18N::tr_noop("Check this if you intend to take over responsibility for this document and not "
                                    "just review it."),
                                    "_ChBOX_responsible");
        m_ChBOX_relevant = check(qzI18N::tr_noop("clinically relevant"), qzI18N::tr_noop("Is this document clinically relevant."), "_ChBOX_relevant");
        m_ChBOX_sign_all_pages =
            check(qzI18N::tr_noop("sign all pages"), qzI18N::tr_noop("Apply review to entire document rather than just this part or page."),
                  "_ChBOX_sign_all_pages");
        // The four details depend on the review checkbox, which starts unchecked, so they start
        // disabled. Enabling them is up to the override of _on_review_box_checked.
        m_ChBOX_abnormal->Disable();
        m_ChBOX_responsible->Disable();
        m_ChBOX_relevant->Disable();
        m_ChBOX_sign_all_pages->Disable();
        auto* checks = new wxFlexGridSizer(2, 3, 10);
        checks->Add(m_ChBOX_review);
        // The empty spacer fills the second cell of the first row, so the review checkbox stands
        // alone. The other four then form two rows of two; without the spacer each would move up
        // by one cell.
        checks->AddSpacer(0);
        checks->Add(m_ChBOX_abnormal);
        checks->Add(m_ChBOX_responsible);
        checks->Add(m_ChBOX_relevant);
        checks->Add(m_ChBOX_sign_all_pages);
        mine->Add(m_TCTRL_responsible, item(0, wxALL, 3).Expand());
        mine->Add(checks, item(0, wxALL, 3));

        // The standard ids matter: wxDialog knows wxID_OK and wxID_CANCEL, and Escape is mapped to
        // the Cancel button.
        m_BTN_save = named(make_button(this, wxID_OK, wxtr("Save"), wxtr("Save your review.")), "_BTN_save");
        m_BTN_cancel = named(make_button(this, wxID_CANCEL, wxtr("Cancel"), wxtr("Cancel this review.")), "_BTN_cancel");
        // Cancel is the default button and also gets the focus at the end, so pressing Enter right
        // after opening does not save anything.
        m_BTN_cancel->SetDefault();
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        buttons->Add(m_BTN_save, item());
        add_stretch(buttons);
        buttons->Add(m_BTN_cancel, item());

        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(grid, item(0, wxALL, 5).Expand());
        main->Add(others, item(1, wxALL, 5).Expand());
        main->Add(mine, item(0, wxALL, 5).Expand());
        main->Add(buttons, item(0, wxALL, 5).Expand());
        SetSizer(main);
        // Fits the dialog to its contents and makes that size the minimum. The fitted size
        // replaces the one passed to the constructor.
        main->SetSizeHints(this);
        // Widens a narrow dialog to 520 px and keeps the height: a fitted width of 430 becomes
        // 520, while 600 stays 600. It has to follow SetSizeHints, which would otherwise undo it.
        SetSize(wxSize(std::max(GetSize().x, 520), GetSize().y));
        Layout();
        m_BTN_cancel->SetFocus();

        // The handlers are virtual, so an override in a derived class is called although the
        // binding is made in this base class.
        m_ChBOX_review->Bind(wxEVT_CHECKBOX, &wxgReviewDocPartDlg::_on_review_box_checked, this);
        // A handler bound to the button runs before the default handling in wxDialog. Unless it
        // calls Skip on the event, Save does not close the dialog, so the override must either
        // skip or end the dialog itself.
        m_BTN_save->Bind(wxEVT_BUTTON, &wxgReviewDocPartDlg::_on_save_button_pressed, this);
    }

protected:
    virtual void _on_review_box_checked(wxCommandEvent&) { stub_handler("_on_review_box_checked"); }
    virtual void _on_save_button_pressed(wxCommandEvent&) { stub_handler("_on_save_button_pressed"); }

    // The constructor sets all of these, so they are valid in a derived constructor's body. The
    // controls belong to their parent windows and must not be deleted through these pointers.
    tEpisodeWheel* m_PhWheel_episode = nullptr;
    tTypeWheel* m_PhWheel_doc_type = nullptr;
    tCommentWheel* m_PRW_doc_comment = nullptr;
    tDateInput* m_PhWheel_doc_date = nullptr;
    wxTextCtrl* m_TCTRL_reference = nullptr;
    wxTextCtrl* m_TCTRL_filename = nullptr;
    wxSpinCtrl* m_SPINCTRL_seq_idx = nullptr;
    tList* m_LCTRL_existing_reviews = nullptr;
    wxTextCtrl* m_TCTRL_responsible = nullptr;
    wxCheckBox* m_ChBOX_review = nullptr;
    wxCheckBox* m_ChBOX_abnormal = nullptr;
    wxCheckBox* m_ChBOX_responsible = nullptr;
    wxCheckBox* m_ChBOX_relevant = nullptr;
    wxCheckBox* m_ChBOX_sign_all_pages = nullptr;
    wxButton* m_BTN_save = nullptr;
    wxButton* m_BTN_cancel = nullptr;
};

}  // namespace wxGladeWidgets
