/*
 * Builds the sign-off dialog in its constructor: first the controls, then the sizers that place
 * them, then one fit to the content. The radio helper makes the buttons of both choices, and their
 * grouping depends on the order of creation. Both choices start on leaving the current decision
 * alone, and Cancel is the default button. No handlers are bound here, so reading the choices and
 * acting on them falls to a derived class, which can reach the controls as protected members.
 */
#include "wxgMeasurementsReviewDlg.hpp"

#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/statline.h>

namespace wxGladeWidgets {

namespace {

// Label and tooltip come in as untranslated message ids and go through wxtr here, so callers wrap
// them in tr_noop and not in wxtr. Pass first = true for the opening button of a choice only:
// wxRB_GROUP starts a new group there, and the buttons created after it without the flag join that
// group.
wxRadioButton* radio(wxWindow* parent, const char* name, qzI18N::cMsgid label, qzI18N::cMsgid tooltip, bool first = false)
{
    auto* b = named(new wxRadioButton(parent, wxID_ANY, wxtr(label), wxDefaultPosition, wxDefaultSize,
                                      first ? wxRB_GROUP : 0),
                    name);
    b->SetToolTip(wxtr(tooltip));
    return b;
}

}  // namespace

wxgMeasurementsReviewDlg::wxgMeasurementsReviewDlg(wxWindow* parent, wxWindowID id)
    : wxDialog(parent, id, wxtr("Signing off test results"), wxDefaultPosition, wxDefaultSize,
               resizable_dialog_style | wxSTAY_ON_TOP)
{
    auto* scope = new wxStaticText(
        this, wxID_ANY,
        wxtr("This signing applies to ALL results currently selected in the viewer.") + "\n\n" +
            wxtr("If you want to change the scope of the sign-off") + "\n" +
            wxtr("you need to narrow or widen the selection of results."),
        wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
    // Placeholder until the real listing is set. The dialog is fitted below with this short text
    // in place, so a longer listing needs a new layout and fit.
    m_LBL_tests = named(new wxStaticText(this, wxID_ANY, wxtr("... test results listing goes here ...")), "_LBL_tests");

    auto* abnormal_box = new wxStaticBoxSizer(wxVERTICAL, this, wxtr("Technically abnormal"));
    // The static box, not the dialog, is the parent of the buttons, as wxWidgets recommends for
    // controls inside a box.
    auto* ab = abnormal_box->GetStaticBox();
    m_RBTN_confirm_abnormal = radio(ab, "_RBTN_confirm_abnormal", qzI18N::tr_noop("Leave as is"),
                                    qzI18N::tr_noop("Select this if you want to agree with the current decision on technical "
                                    "abnormality of the results."),
                                    true);
    m_RBTN_results_normal = radio(ab, "_RBTN_results_normal", qzI18N::tr_noop("&Normal"),
                                  qzI18N::tr_noop("Select this if you think the selected results are normal regardless of what the "
                                  "result provider said."));
    // The letters after & are N, B, R and T across this dialog; a new label should avoid them to
    // keep the shortcuts distinct.
    m_RBTN_results_abnormal = radio(ab, "_RBTN_results_abnormal", qzI18N::tr_noop("A&bnormal"),
                                    qzI18N::tr_noop("Select this if you think the selected results are technically abnormal - "
                                    "regardless of what the result provider said."));
    m_RBTN_confirm_abnormal->SetValue(true);
    for (auto* b : {m_RBTN_confirm_abnormal, m_RBTN_results_normal, m_RBTN_results_abnormal})
        abnormal_box->Add(b, item(0, wxALL, 2));

    auto* relevant_box = new wxStaticBoxSizer(wxVERTICAL, this, wxtr("Clinically relevant"));
    auto* rb = relevant_box->GetStaticBox();
    // The group flag is set again here, so these three buttons exclude each other without touching
    // the abnormality choice.
    m_RBTN_confirm_relevance = radio(rb, "_RBTN_confirm_relevance", qzI18N::tr_noop("Leave as is"),
                                     qzI18N::tr_noop("Select this if you want to agree with the current decision on clinical "
                                     "relevance of the results."),
                                     true);
    m_RBTN_results_not_relevant = radio(rb, "_RBTN_results_not_relevant", qzI18N::tr_noop("Not relevant"),
                                        qzI18N::tr_noop("Select this if you think the selected results are clinically not significant."));
    m_RBTN_results_relevant = radio(rb, "_RBTN_results_relevant", qzI18N::tr_noop("&Relevant"),
                                    qzI18N::tr_noop("Select this if you think the selected results are cliniccally significant."));
    m_RBTN_confirm_relevance->SetValue(true);
    for (auto* b : {m_RBTN_confirm_relevance, m_RBTN_results_not_relevant, m_RBTN_results_relevant})
        relevant_box->Add(b, item(0, wxALL, 2));

    m_TCTRL_comment = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_comment");
    m_TCTRL_comment->SetToolTip(
        wxtr("Enter a comment on this review. Only available if the review applies to a single result only."));
    // Starts disabled because a comment is meant for a single result and the selection is not
    // known here. Code that knows it has to enable the field.
    m_TCTRL_comment->Disable();
    m_CHBOX_responsible = named(new wxCheckBox(this, wxID_ANY, wxtr("&Take responsibility")), "_CHBOX_responsible");
    m_CHBOX_responsible->SetToolTip(wxtr("Check this to take over responsibility for initiating action on these results."));

    // wxDialog does not close by itself on wxID_APPLY, so the code handling the sign-off must end
    // the dialog.
    m_BTN_sign_off = named(make_button(this, wxID_APPLY, wxString(),
                                       wxtr("Sign off test results and save review status for all selected results.")),
                           "_BTN_sign_off");
    m_BTN_cancel = named(make_button(this, wxID_CANCEL, wxString(),
                                     wxtr("Cancel and discard review, that is, do NOT sign off results.")),
                         "_BTN_cancel");
    // Enter triggers the default button, so a stray Enter discards the review and signs nothing.
    m_BTN_cancel->SetDefault();

    auto* groups = new wxBoxSizer(wxHORIZONTAL);
    groups->Add(abnormal_box, item(1, wxRIGHT, 5).Expand());
    groups->Add(relevant_box, item(1).Expand());
    auto* comment_row = new wxBoxSizer(wxHORIZONTAL);
    comment_row->Add(new wxStaticText(this, wxID_ANY, wxtr("Comment")), item(0, wxRIGHT, 5).CenterVertical());
    comment_row->Add(m_TCTRL_comment, item(1, wxRIGHT, 5).CenterVertical());
    comment_row->Add(m_CHBOX_responsible, item().CenterVertical());
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    // The stretch shares are 2, 1 and 2: of 100 spare pixels, 40 go left of Sign off, 20 between
    // the buttons and 40 right of Cancel.
    add_stretch(buttons, 2);
    buttons->Add(m_BTN_sign_off);
    add_stretch(buttons, 1);
    buttons->Add(m_BTN_cancel);
    add_stretch(buttons, 2);

    auto* main = new wxBoxSizer(wxVERTICAL);
    main->Add(scope, item(0, wxALL, 5).Expand());
    main->Add(new wxStaticLine(this, wxID_ANY), item(0, wxLEFT | wxRIGHT, 5).Expand());
    main->Add(m_LBL_tests, item(0, wxALL, 5).Expand());
    main->Add(groups, item(0, wxALL, 5).Expand());
    main->Add(comment_row, item(0, wxALL, 5).Expand());
    main->Add(buttons, item(0, wxALL, 5).Expand());
    // The dialog takes ownership of the whole sizer tree. Fit must follow the last Add, since it
    // takes the dialog's size from the minimum sizes of the rows.
    SetSizer(main);
    main->Fit(this);
    Layout();
}

}  // namespace wxGladeWidgets
