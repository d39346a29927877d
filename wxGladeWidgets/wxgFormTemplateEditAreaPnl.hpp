/*
 * Provides a scrollable form for the properties of a form template and a dialog that hosts it. The
 * panel creates its controls first, sets their starting states, then lays them out with small
 * local helpers, several controls to a row where needed. Its Load and Export buttons and the
 * dialog's Save button lead to virtual handlers that a subclass overrides. The engine list starts
 * without entries, and no data is loaded or stored here.
 */
#pragma once
// Layout of the form-template editor: seven label rows (names, version,
// template type, document type, file name with its two buttons, engine and
// active flag, last change) and the dialog around it with Save and Cancel.
//
// The name, type and document-type fields are parameters (parent, id):
// their classes live above this layer.

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

// tNameWheel is used for both the long and the short name, so anything that differs between the
// two has to be set on the objects afterwards.
template <class tNameWheel, class tTypeWheel, class tDocTypeWheel>
class wxgFormTemplateEditAreaPnl : public wxScrolledWindow {
public:
    explicit wxgFormTemplateEditAreaPnl(wxWindow* parent, wxWindowID id = wxID_ANY,
                                        const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                                        long style = wxBORDER_NONE | wxTAB_TRAVERSAL)
        : wxScrolledWindow(parent, id, pos, size, style)
    {
        SetScrollRate(10, 10);
        // Takes the untranslated text and translates it on use, so callers pass message ids marked
        // with tr_noop rather than finished strings.
        auto tip = [](wxWindow* w, qzI18N::cMsgid text) { w->SetToolTip(wxtr(text)); };
        m_PRW_name_long = named(new tNameWheel(this, wxID_ANY), "_PRW_name_long");
        tip(m_PRW_name_long, qzI18N::tr_noop("A long, descriptive name for this form template."));
        m_PRW_name_short = named(new tNameWheel(this, wxID_ANY), "_PRW_name_short");
        tip(m_PRW_name_short, qzI18N::tr_noop("A short, catchy name for this template."));
        m_TCTRL_external_version = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_external_version");
        tip(m_TCTRL_external_version, qzI18N::tr_noop("External version information such as the exact version/release/revision of a "
                                      "paper form onto which to print data with the help of this template."));
        m_PRW_template_type = named(new tTypeWheel(this, wxID_ANY), "_PRW_template_type");
        tip(m_PRW_template_type, qzI18N::tr_noop("The type of this template. The intended use case for this template."));
        m_PRW_instance_type = named(new tDocTypeWheel(this, wxID_ANY), "_PRW_instance_type");
        tip(m_PRW_instance_type, qzI18N::tr_noop("The document type under which to store forms generated from this template."));
        m_TCTRL_filename = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_filename");
        tip(m_TCTRL_filename, qzI18N::tr_noop("Examplary filename. Mainly used for deriving a suitable file extension since that "
                              "matters to some form engines. Most of the time this should already be set correctly "
                              "when the template data is imported initially."));
        // Disabled rather than read-only: the field is greyed out and cannot take the focus,
        // though code can still set its text. The two "last modified" fields are treated the same
        // way.
        m_TCTRL_filename->Disable();
        // The ampersand makes T the keyboard shortcut of this button; it is not shown as a
        // character.
        m_BTN_load = named(make_button(this, wxID_ANY, wxtr("&Template"), wxtr("Load template data from a file.")),
                           "_BTN_load");
        m_BTN_export =
            named(make_button(this, wxID_ANY, wxtr("Export"), wxtr("Export the form template into a file.")), "_BTN_export");
        // Starts disabled and nothing here enables it, so a subclass must do that once there is a
        // template to export.
        m_BTN_export->Disable();
        m_CH_engine = named(new wxChoice(this, wxID_ANY), "_CH_engine");
        tip(m_CH_engine, qzI18N::tr_noop("The form engine this template must be processed with."));
        m_CHBOX_active = named(new wxCheckBox(this, wxID_ANY, wxtr("active")), "_CHBOX_active");
        tip(m_CHBOX_active, qzI18N::tr_noop("Mark this checkbox if you want this template to be active in Quorel."));
        // The box starts ticked, so a new template is active unless the user clears it. SetValue()
        // sends no checkbox event.
        m_CHBOX_active->SetValue(true);
        m_TCTRL_date_modified = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_date_modified");
        m_TCTRL_date_modified->Disable();
        m_TCTRL_modified_by = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_modified_by");
        m_TCTRL_modified_by->Disable();

        auto* grid = new wxFlexGridSizer(2, 3, 5);
        grid->AddGrowableCol(1);
        // Fills the left cell of a grid row. Each call must be followed by exactly one addition
        // for the right cell, either a plain grid->Add() or row(), or all later rows shift.
        auto label = [&](qzI18N::cMsgid text) {
            grid->Add(new wxStaticText(this, wxID_ANY, wxtr(text)), wxSizerFlags().CenterVertical());
        };
        // Packs several controls into the single right-hand cell, each with an optional text in
        // front. For the alias row this gives the short name, then "Version:", then the version
        // field, all in one horizontal sizer.
        auto row = [&](std::initializer_list<std::pair<qzI18N::cMsgid, wxWindow*>> parts) {
            auto* line = new wxBoxSizer(wxHORIZONTAL);
            bool first = true;
            for (const auto& [text, w] : parts) {
                // A null text adds nothing at all, since this inner sizer has no columns to keep
                // in step.
                if (text) line->Add(new wxStaticText(this, wxID_ANY, wxtr(text)), item(0, wxLEFT | wxRIGHT, 5).CenterVertical());
                // Only the first control gets proportion 1 and takes the spare width; later ones
                // keep their natural size. In the filename row the text field stretches while the
                // two buttons stay small. The flag counts controls, not texts, so the engine
                // choice still stretches although "Processed by:" precedes it.
                line->Add(w, item(first ? 1 : 0, wxRIGHT, 3).CenterVertical());
                first = false;
            }
            // A grid sizer ignores the proportion; the cell widens because column 1 is growable
            // and the item expands.
            grid->Add(line, wxSizerFlags(1).Expand());
        };
        label(qzI18N::tr_noop("Name"));
        grid->Add(m_PRW_name_long, wxSizerFlags(1).Expand());
        label(qzI18N::tr_noop("Alias"));
        row({{nullptr, m_PRW_name_short}, {qzI18N::tr_noop("Version:"), m_TCTRL_external_version}});
        label(qzI18N::tr_noop("Template type"));
        grid->Add(m_PRW_template_type, wxSizerFlags(1).Expand());
        label(qzI18N::tr_noop("Document type"));
        grid->Add(m_PRW_instance_type, wxSizerFlags(1).Expand());
        label(qzI18N::tr_noop("Filename"));
        row({{nullptr, m_TCTRL_filename}, {nullptr, m_BTN_load}, {nullptr, m_BTN_export}});
        label(qzI18N::tr_noop("Options"));
        row({{qzI18N::tr_noop("Processed by:"), m_CH_engine}, {nullptr, m_CHBOX_active}});
        label(qzI18N::tr_noop("Status"));
        row({{qzI18N::tr_noop("Last modified:"), m_TCTRL_date_modified}, {qzI18N::tr_noop("by:"), m_TCTRL_modified_by}});
        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(grid, item(1, wxALL, 5).Expand());
        SetSizer(main);
        // Adjusts only the scrollable area. It has to come after all rows are added, as it
        // measures the finished sizer.
        main->FitInside(this);

        // The bound pointers name virtual methods, so overrides in a subclass are called without
        // binding again.
        m_BTN_load->Bind(wxEVT_BUTTON, &wxgFormTemplateEditAreaPnl::_on_load_button_pressed, this);
        m_BTN_export->Bind(wxEVT_BUTTON, &wxgFormTemplateEditAreaPnl::_on_export_button_pressed, this);
    }

protected:
    // Placeholders for a subclass, which replaces them with the real file handling.
    virtual void _on_load_button_pressed(wxCommandEvent&) { stub_handler("_on_load_button_pressed"); }
    virtual void _on_export_button_pressed(wxCommandEvent&) { stub_handler("_on_export_button_pressed"); }

    tNameWheel* m_PRW_name_long = nullptr;
    tNameWheel* m_PRW_name_short = nullptr;
    wxTextCtrl* m_TCTRL_external_version = nullptr;
    tTypeWheel* m_PRW_template_type = nullptr;
    tDocTypeWheel* m_PRW_instance_type = nullptr;
    wxTextCtrl* m_TCTRL_filename = nullptr;
    wxButton* m_BTN_load = nullptr;
    wxButton* m_BTN_export = nullptr;
    wxChoice* m_CH_engine = nullptr;
    wxCheckBox* m_CHBOX_active = nullptr;
    wxTextCtrl* m_TCTRL_date_modified = nullptr;
    wxTextCtrl* m_TCTRL_modified_by = nullptr;
};

// The panel class takes (parent, id).
template <class tPanel>
class wxgFormTemplateEditAreaDlg : public wxDialog {
public:
    // The title's default is translated anew for each dialog, not once at program start.
    explicit wxgFormTemplateEditAreaDlg(wxWindow* parent, wxWindowID id = wxID_ANY,
                                        const wxString& title = wxtr("edit form template details"),
                                        const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                                        long style = resizable_dialog_style | wxSTAY_ON_TOP)
        : wxDialog(parent, id, title, pos, size, style)
    {
        m_PNL_edit_area = named(new tPanel(this, wxID_ANY), "_PNL_edit_area");
        // wxID_OK would make wxDialog end itself on a click; the handler bound below gets the
        // event first and prevents that unless it calls Skip().
        m_BTN_save = named(make_button(this, wxID_OK, wxtr("Save")), "_BTN_save");
        m_BTN_cancel = named(make_button(this, wxID_CANCEL, wxtr("Cancel"), wxtr("Close this dialog.")), "_BTN_cancel");
        // Enter in a single-line field therefore triggers Cancel, not Save.
        m_BTN_cancel->SetDefault();
        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(m_PNL_edit_area, item(1, wxALL, 3).Expand());
        auto* buttons = new wxBoxSizer(wxHORIZONTAL);
        buttons->Add(m_BTN_save, item());
        add_stretch(buttons);
        buttons->Add(m_BTN_cancel, item());
        main->Add(buttons, item(0, wxALL, 3).Expand());
        SetSizer(main);
        // Dialog units scale with the font: a quarter of the average character width across, an
        // eighth of its height down. With characters of 8 by 16 pixels, 450 by 200 becomes 900 by
        // 400. Layout() follows to fit the children to the new size.
        SetSize(ConvertDialogToPixels(wxSize(450, 200)));
        Layout();
        m_BTN_save->Bind(wxEVT_BUTTON, &wxgFormTemplateEditAreaDlg::_on_save_button_pressed, this);
    }

protected:
    // An override decides whether the dialog closes, and can keep it open when the input is not
    // acceptable.
    virtual void _on_save_button_pressed(wxCommandEvent&) { stub_handler("_on_save_button_pressed"); }

    tPanel* m_PNL_edit_area = nullptr;
    wxButton* m_BTN_save = nullptr;
    wxButton* m_BTN_cancel = nullptr;
};

}  // namespace wxGladeWidgets
