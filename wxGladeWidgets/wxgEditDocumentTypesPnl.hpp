/*
 * Provides a panel and a dialog that join at compile time through template parameters. The panel
 * builds its controls and routes selection, typing and button presses to virtual handlers. The
 * dialog creates whichever panel class it is given, so a deriving panel with real handlers can be
 * shown without changing the dialog. Buttons that change data start disabled, and the handlers are
 * the place to enable them as the selection and the text change.
 */
#pragma once
// Layout of the document-type editor: the list of types above the two name
// fields and the row of buttons with Close at the far right; the dialog
// holds the panel alone.
//
// The list is a parameter (parent, id): its class lives above this layer.

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

// There is no default type, so each user has to name a list class. Besides the (parent, id)
// constructor it must send wxEVT_LIST_ITEM_SELECTED, or the selection handler is not reached.
template <class tList>
class wxgEditDocumentTypesPnl : public wxScrolledWindow {
public:
    // Here the style is an ordinary default argument without a special value; whatever is passed
    // goes straight to the base class.
    explicit wxgEditDocumentTypesPnl(wxWindow* parent, wxWindowID id = wxID_ANY,
                                     const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                                     long style = wxBORDER_NONE | wxTAB_TRAVERSAL)
        : wxScrolledWindow(parent, id, pos, size, style)
    {
        SetScrollRate(10, 10);
        m_LCTRL_doc_type = named(new tList(this, wxID_ANY), "_LCTRL_doc_type");
        m_LCTRL_doc_type->SetToolTip(wxtr("This lists the available document types."));
        m_TCTRL_type = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_type");
        m_TCTRL_type->SetToolTip(wxtr("The document type, usually in English."));
        m_TCTRL_l10n_type = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_l10n_type");
        m_TCTRL_l10n_type->SetToolTip(wxtr("The document type in the local language."));

        auto* fields = new wxFlexGridSizer(2, 3, 5);
        fields->AddGrowableCol(1);
        fields->Add(new wxStaticText(this, wxID_ANY, wxtr("Type (English)")), wxSizerFlags().CenterVertical());
        fields->Add(m_TCTRL_type, wxSizerFlags(1).Expand());
        fields->Add(new wxStaticText(this, wxID_ANY, wxtr("Local language")), wxSizerFlags().CenterVertical());
        fields->Add(m_TCTRL_l10n_type, wxSizerFlags(1).Expand());

        m_BTN_set_translation = named(make_button(this, wxID_ANY, wxtr("Set &translation"),
                                                  wxtr("Change translation of selected document type for your local "
                                                       "language.")),
                                      "_BTN_set_translation");
        m_BTN_add = named(make_button(this, wxID_ADD, wxString(), wxtr("Add above input as a new document type.")),
                          "_BTN_add");
        m_BTN_delete = named(make_button(this, wxID_DELETE, wxString(),
                                         wxtr("Delete selected document type. Note that you can only delete document "
                                              "types that are not in use.")),
                             "_BTN_delete");
        m_BTN_reassign = named(make_button(this, wxID_ANY, wxtr("&Reassign"),
                                           wxtr("Change the type of all documents currently having the selected "
                                                "document type.")),
                               "_BTN_reassign");
        // wxID_CANCEL is handled by wxDialog itself, which closes on this id and on Escape. That
        // is why the button has no Bind below. Giving it another id would require a handler of its
        // own.
        m_BTN_dismiss = named(make_button(this, wxID_CANCEL, wxtr("&Close")), "_BTN_dismiss");
        // Enter therefore closes the dialog by default and does not add the type being typed.
        m_BTN_dismiss->SetDefault();
        // All four act on a selection or on typed text, neither of which exists yet. Close is left
        // out, so the dialog can be left at any time.
        for (auto* b : {m_BTN_set_translation, m_BTN_add, m_BTN_delete, m_BTN_reassign}) b->Disable();
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        for (auto* b : {m_BTN_set_translation, m_BTN_add, m_BTN_delete, m_BTN_reassign})
            buttons->Add(b, item(0, wxRIGHT, 3));
        // The single stretch takes up the free width, which sends Close to the right edge.
        add_stretch(buttons);
        buttons->Add(m_BTN_dismiss, item());

        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(m_LCTRL_doc_type, item(1, wxALL, 3).Expand());
        main->Add(fields, item(0, wxALL, 3).Expand());
        main->Add(buttons, item(0, wxALL, 3).Expand());
        SetSizer(main);
        // FitInside adjusts only the scrollable area to the content and leaves the size of the
        // panel alone, so the surrounding dialog decides how large it is and scrollbars appear
        // when it is too small.
        main->FitInside(this);

        m_LCTRL_doc_type->Bind(wxEVT_LIST_ITEM_SELECTED, &wxgEditDocumentTypesPnl::_on_list_item_selected, this);
        // Calling SetValue on this field sends wxEVT_TEXT as well, so filling it from the
        // selection handler also runs the modification handler. ChangeValue sets the text without
        // the event.
        m_TCTRL_type->Bind(wxEVT_TEXT, &wxgEditDocumentTypesPnl::_on_type_modified, this);
        m_BTN_set_translation->Bind(wxEVT_BUTTON, &wxgEditDocumentTypesPnl::_on_set_translation_button_pressed, this);
        m_BTN_add->Bind(wxEVT_BUTTON, &wxgEditDocumentTypesPnl::_on_add_button_pressed, this);
        m_BTN_delete->Bind(wxEVT_BUTTON, &wxgEditDocumentTypesPnl::_on_delete_button_pressed, this);
        m_BTN_reassign->Bind(wxEVT_BUTTON, &wxgEditDocumentTypesPnl::_on_reassign_button_pressed, this);
    }

protected:
    // This handler receives a wxListEvent, the others a wxCommandEvent; an override must match the
    // parameter type exactly, or it becomes a separate function that is not called.
    virtual void _on_list_item_selected(wxListEvent&) { stub_handler("_on_list_item_selected"); }
    virtual void _on_type_modified(wxCommandEvent&) { stub_handler("_on_type_modified"); }
    virtual void _on_set_translation_button_pressed(wxCommandEvent&) { stub_handler("_on_set_translation_button_pressed"); }
    virtual void _on_add_button_pressed(wxCommandEvent&) { stub_handler("_on_add_button_pressed"); }
    virtual void _on_delete_button_pressed(wxCommandEvent&) { stub_handler("_on_delete_button_pressed"); }
    virtual void _on_reassign_button_pressed(wxCommandEvent&) { stub_handler("_on_reassign_button_pressed"); }

    // The dismiss button is kept although no handler uses it, which lets a deriving class adjust
    // it. All controls belong to the panel as their parent.
    tList* m_LCTRL_doc_type = nullptr;
    wxTextCtrl* m_TCTRL_type = nullptr;
    wxTextCtrl* m_TCTRL_l10n_type = nullptr;
    wxButton* m_BTN_set_translation = nullptr;
    wxButton* m_BTN_add = nullptr;
    wxButton* m_BTN_delete = nullptr;
    wxButton* m_BTN_reassign = nullptr;
    wxButton* m_BTN_dismiss = nullptr;
};

// The panel class takes (parent, id).
template <class tPanel>
class wxgEditDocumentTypesDlg : public wxDialog {
public:
    // The title is a default argument and so is translated anew at each construction, in the
    // language active at that moment. The initial size of 400 by 400 stays in force because the
    // sizer is not asked to fit the dialog.
    explicit wxgEditDocumentTypesDlg(wxWindow* parent, wxWindowID id = wxID_ANY,
                                     const wxString& title = wxtr("Edit Document Types"),
                                     const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(400, 400),
                                     long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER)
        : wxDialog(parent, id, title, pos, size, style)
    {
        // The dialog is the parent and destroys the panel along with itself. The member keeps the
        // concrete type tPanel, so a deriving dialog can call methods the base panel does not
        // have.
        m_PNL_types = named(new tPanel(this, wxID_ANY), "_PNL_types");
        auto* main = new wxBoxSizer(wxVERTICAL);
        // Proportion 1 together with Expand makes the panel fill the dialog and follow it when the
        // user resizes it.
        main->Add(m_PNL_types, item(1).Expand());
        SetSizer(main);
        Layout();
        Centre();
    }

protected:
    tPanel* m_PNL_types = nullptr;
};

}  // namespace wxGladeWidgets
