/*
 * Builds a scrollable page for putting a document together and connects its buttons and the review
 * checkbox to virtual handlers. Three static boxes are filled one after the other, each with its
 * controls as children of the box, and are then joined in a horizontal sizer above the description
 * and the closing buttons. The class holds no document data and applies no rules of its own. A
 * derived class overrides the handlers, reads and writes the controls through the protected
 * pointers and checks the input before saving.
 */
#pragma once
// Layout of the Attach documents page: in the upper part the boxes "Part
// Sources", "Document Properties" and "Parts" side by side (narrow enough
// for an 800 px wide window); below them the
// description taking the free height; at the bottom Save and Discard.
//
// The episode, type, comment and reviewer fields and the date input are
// parameters: their classes live above this layer; each takes (parent, id).

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listbox.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

// Each parameter must be a window class with SetToolTip, because the constructor gives all five
// fields a tip before placing them in the grid.
template <class tEpisodeWheel, class tTypeWheel, class tCommentWheel, class tDateInput, class tReviewerWheel>
class wxgScanIdxPnl : public wxScrolledWindow {
public:
    explicit wxgScanIdxPnl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                           const wxSize& size = wxDefaultSize, long style = wxBORDER_NONE | wxTAB_TRAVERSAL)
        : wxScrolledWindow(parent, id, pos, size, style)
    {
        // Allows scrolling in steps of 10 px both ways, which is what makes the page usable when
        // the window is smaller than the contents.
        SetScrollRate(10, 10);
        // part sources
        auto* sources = new wxStaticBoxSizer(wxVERTICAL, this, wxtr("Part Sources"));
        // Both source buttons get this box as parent, not the panel, to match the sizer they are
        // laid out in. The same holds for the other two boxes.
        wxWindow* sbox = sources->GetStaticBox();
        m_BTN_scan = named(make_button(sbox, wxID_ANY, wxtr("&Scan page(s)"),
                                       wxtr("Acquire a page from an image source (scanner, camera). This may bring up "
                                            "an intermediate dialog. It uses Sane (Linux) or TWAIN (Windows).")),
                           "_BTN_scan");
        // Makes scanning the default button of the top-level window that contains the page, so
        // Enter can trigger it when the focused control does not use the key itself.
        m_BTN_scan->SetDefault();
        m_BTN_load = named(make_button(sbox, wxID_ANY, wxtr("Pick &file(s)"),
                                       wxtr("Add a file from the filesystem as a new part. Shows a file selector "
                                            "dialog.")),
                           "_BTN_load");
        sources->Add(m_BTN_scan, item(0, wxALL, 3).Expand());
        sources->Add(m_BTN_load, item(0, wxALL, 3).Expand());

        // document properties
        auto* props = new wxStaticBoxSizer(wxVERTICAL, this, wxtr("Document Properties"));
        // The labels, fields and checkboxes of this section all have this box as parent.
        wxWindow* pbox = props->GetStaticBox();
        // Two columns, with 3 px between rows and 5 px between columns. Cells are filled from left
        // to right in the order of the Add calls.
        auto* grid = new wxFlexGridSizer(2, 3, 5);
        grid->AddGrowableCol(1);
        // Adds only the left cell of a row, so one field must be added right after each call. Red
        // text marks a label as required; it is a visual hint and checks nothing.
        auto label = [&](qzI18N::cMsgid text, bool required) {
            auto* l = new wxStaticText(pbox, wxID_ANY, wxtr(text));
            if (required) l->SetForegroundColour(*wxRED);
            grid->Add(l, wxSizerFlags().CenterVertical());
        };
        // The five fields are created in the same order as their rows below, which keeps the tab
        // order in line with what the user sees.
        m_PhWheel_episode = named(new tEpisodeWheel(pbox, wxID_ANY), "_PhWheel_episode");
        m_PhWheel_episode->SetToolTip(wxtr("Required: The primary episode this document is to be listed under."));
        m_PhWheel_doc_type = named(new tTypeWheel(pbox, wxID_ANY), "_PhWheel_doc_type");
        m_PhWheel_doc_type->SetToolTip(wxtr("Required: The type of this document."));
        m_PRW_doc_comment = named(new tCommentWheel(pbox, wxID_ANY), "_PRW_doc_comment");
        m_PRW_doc_comment->SetToolTip(wxtr("Optional: A short comment identifying the document. Good comments give an "
                                           "idea of the content and source of the document."));
        m_PhWheel_doc_date = named(new tDateInput(pbox, wxID_ANY), "_PhWheel_doc_date");
        m_PhWheel_doc_date->SetToolTip(
            wxtr("Required: The date when the medical information described in the document was produced. This is "
                 "free text so you can add approximate dates, too, such as 3/2004 where appropriate."));
        m_PhWheel_reviewer = named(new tReviewerWheel(pbox, wxID_ANY), "_PhWheel_reviewer");
        m_PhWheel_reviewer->SetToolTip(
            wxtr("Required: Enter the provider who will be notified about the new document so it can be reviewed. In "
                 "most cases this is the primary doctor of the patient."));
        // The fields already exist at this point. From here on labels and fields alternate, and a
        // missing field would push every later label into the field column.
        label(qzI18N::tr_noop("Associate to episode:"), true);
        grid->Add(m_PhWheel_episode, wxSizerFlags(1).Expand());
        label(qzI18N::tr_noop("Type:"), true);
        grid->Add(m_PhWheel_doc_type, wxSizerFlags(1).Expand());
        label(qzI18N::tr_noop("Comment:"), false);
        grid->Add(m_PRW_doc_comment, wxSizerFlags(1).Expand());
        label(qzI18N::tr_noop("Date of creation:"), false);
        grid->Add(m_PhWheel_doc_date, wxSizerFlags(1).Expand());
        label(qzI18N::tr_noop("Intended reviewer:"), true);
        grid->Add(m_PhWheel_reviewer, wxSizerFlags(1).Expand());
        props->Add(grid, item(0, wxALL, 3).Expand());
        // The ampersand in a label marks the letter after it as keyboard shortcut. A translation
        // has to keep these letters distinct within the page.
        m_ChBOX_reviewed = named(new wxCheckBox(pbox, wxID_ANY, wxtr("&review and sign")), "_ChBOX_reviewed");
        m_ChBOX_reviewed->SetToolTip(
            wxtr("Check this to mark the document as reviewed upon import. If checked you can (and must) decide on "
                 "\"technically abnormal\" and \"clinically relevant\", too. The default can be set by an option."));
        m_ChBOX_abnormal = named(new wxCheckBox(pbox, wxID_ANY, wxtr("&technically abnormal")), "_ChBOX_abnormal");
        m_ChBOX_abnormal->SetToolTip(wxtr("Whether this document report technically abormal results."));
        m_ChBOX_relevant = named(new wxCheckBox(pbox, wxID_ANY, wxtr("&clinically relevant")), "_ChBOX_relevant");
        m_ChBOX_relevant->SetToolTip(wxtr("Whether this document reports clinically relevant results. Note that both "
                                          "normal and abnormal resuslts can be relevant."));
        // Both answers only make sense for a reviewed document. They start disabled to match the
        // unchecked review box, and the override of _reviewed_box_checked has to enable and
        // disable them from then on.
        m_ChBOX_abnormal->Disable();
        m_ChBOX_relevant->Disable();
        // Stacked, so that the page fits an 800 px wide window beside the other boxes.
        auto* checks = new wxBoxSizer(wxVERTICAL);
        // The loop works on a braced list, so all entries must have the same pointer type. The
        // order in the list is the order from top to bottom.
        for (auto* c : {m_ChBOX_reviewed, m_ChBOX_abnormal, m_ChBOX_relevant}) checks->Add(c, item(0, wxBOTTOM, 2));
        props->Add(checks, item(0, wxALL, 3));

        // parts
        auto* parts = new wxStaticBoxSizer(wxVERTICAL, this, wxtr("Parts"));
        wxWindow* lbox = parts->GetStaticBox();
        // Starts with no entries, hence the count 0 and the null array. The size of 120 by 120 px
        // also acts as the minimum, and wxLB_HSCROLL lets long part names be scrolled sideways.
        m_LBOX_doc_pages = named(new wxListBox(lbox, wxID_ANY, wxDefaultPosition, wxSize(120, 120), 0, nullptr,
                                               wxLB_SINGLE | wxLB_HSCROLL),
                                 "_LBOX_doc_pages");
        m_LBOX_doc_pages->SetToolTip(wxtr("This field lists the parts belonging to the current document."));
        // Showing and removing act on the list selection, but both buttons are enabled even while
        // the list is empty. Their handlers must therefore cope with no selection.
        m_BTN_show_page = named(make_button(lbox, wxID_ANY, wxtr("Show part"), wxtr("View the part selected in the above "
                                                                                  "list.")),
                                "_BTN_show_page");
        m_BTN_del_page = named(make_button(lbox, wxID_ANY, wxtr("Remove part"),
                                           wxtr("Remove the part selected in the above list. Will ask before physical "
                                                "deletion from disk.")),
                               "_BTN_del_page");
        // The list takes the free height of the box, and the two buttons below it keep their
        // natural height.
        parts->Add(m_LBOX_doc_pages, item(1, wxALL, 3).Expand());
        auto* part_buttons = new wxBoxSizer(wxVERTICAL);
        part_buttons->Add(m_BTN_show_page, item(0, wxBOTTOM, 3).Expand());
        part_buttons->Add(m_BTN_del_page, item(0).Expand());
        parts->Add(part_buttons, item(0, wxALL, 3).Expand());

        auto* upper = new wxBoxSizer(wxHORIZONTAL);
        // The sources box keeps its natural width and the other two share the rest 2 to 1. If 600
        // px remain, the properties get 400 and the parts 200, borders included.
        upper->Add(sources, item(0, wxALL, 3).Expand());
        upper->Add(props, item(2, wxALL, 3).Expand());
        upper->Add(parts, item(1, wxALL, 3).Expand());

        // The height of 80 px is a lower limit, because the sizer below lets the field grow. A
        // width of -1 leaves the width to the sizer.
        m_TBOX_description = named(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(-1, 80),
                                                  wxTE_MULTILINE | wxTE_WORDWRAP),
                                   "_TBOX_description");
        m_TBOX_description->SetToolTip(wxtr("Optional: A free-text document description."));

        // Save and Discard use wxID_ANY, since this is a panel and not a dialog. No default
        // handling exists for them, so everything they do comes from the bound handlers.
        m_BTN_save = named(make_button(this, wxID_ANY, wxtr("Save"), wxtr("Save finished document.")), "_BTN_save");
        m_BTN_discard =
            named(make_button(this, wxID_ANY, wxtr("Discard"), wxtr("Start over (discards current data).")), "_BTN_discard");
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        buttons->Add(m_BTN_save, item(0, wxRIGHT, 5));
        buttons->Add(m_BTN_discard, item());

        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(upper, item(0, wxALL, 3).Expand());
        // Only the description has a proportion above 0, so it alone grows when the page gets
        // taller.
        main->Add(m_TBOX_description, item(1, wxALL, 6).Expand());
        main->Add(buttons, item(0, wxALL, 6));
        SetSizer(main);
        // Adjusts the scrollable area to the minimum size of the contents without resizing the
        // panel. It must come last, since items added later would not be counted.
        main->FitInside(this);

        // The binding goes through pointers to virtual members, so the override of a derived class
        // is called when the event arrives. A derived class should not bind the same events again,
        // or its handler could run twice.
        m_BTN_scan->Bind(wxEVT_BUTTON, &wxgScanIdxPnl::_scan_btn_pressed, this);
        m_BTN_load->Bind(wxEVT_BUTTON, &wxgScanIdxPnl::_load_btn_pressed, this);
        m_BTN_show_page->Bind(wxEVT_BUTTON, &wxgScanIdxPnl::_show_btn_pressed, this);
        m_BTN_del_page->Bind(wxEVT_BUTTON, &wxgScanIdxPnl::_del_btn_pressed, this);
        m_BTN_save->Bind(wxEVT_BUTTON, &wxgScanIdxPnl::_save_btn_pressed, this);
        m_BTN_discard->Bind(wxEVT_BUTTON, &wxgScanIdxPnl::_startover_btn_pressed, this);
        m_ChBOX_reviewed->Bind(wxEVT_CHECKBOX, &wxgScanIdxPnl::_reviewed_box_checked, this);
    }

protected:
    // Each default handler passes its own name to stub_handler and does nothing else. The event is
    // not handed on, so an override that needs it must use its own parameter.
    virtual void _scan_btn_pressed(wxCommandEvent&) { stub_handler("_scan_btn_pressed"); }
    virtual void _load_btn_pressed(wxCommandEvent&) { stub_handler("_load_btn_pressed"); }
    virtual void _show_btn_pressed(wxCommandEvent&) { stub_handler("_show_btn_pressed"); }
    virtual void _del_btn_pressed(wxCommandEvent&) { stub_handler("_del_btn_pressed"); }
    virtual void _save_btn_pressed(wxCommandEvent&) { stub_handler("_save_btn_pressed"); }
    virtual void _startover_btn_pressed(wxCommandEvent&) { stub_handler("_startover_btn_pressed"); }
    virtual void _reviewed_box_checked(wxCommandEvent&) { stub_handler("_reviewed_box_checked"); }

    // All are set in the constructor and stay owned by their parent windows, the panel or one of
    // the boxes. They become invalid once the panel is destroyed.
    wxButton* m_BTN_scan = nullptr;
    wxButton* m_BTN_load = nullptr;
    tEpisodeWheel* m_PhWheel_episode = nullptr;
    tTypeWheel* m_PhWheel_doc_type = nullptr;
    tCommentWheel* m_PRW_doc_comment = nullptr;
    tDateInput* m_PhWheel_doc_date = nullptr;
    tReviewerWheel* m_PhWheel_reviewer = nullptr;
    wxCheckBox* m_ChBOX_reviewed = nullptr;
    wxCheckBox* m_ChBOX_abnormal = nullptr;
    wxCheckBox* m_ChBOX_relevant = nullptr;
    wxListBox* m_LBOX_doc_pages = nullptr;
    wxButton* m_BTN_show_page = nullptr;
    wxButton* m_BTN_del_page = nullptr;
    wxTextCtrl* m_TBOX_description = nullptr;
    wxButton* m_BTN_save = nullptr;
    wxButton* m_BTN_discard = nullptr;
};

}  // namespace wxGladeWidgets
