/*
 * Creates the fields, the picture and its button in the constructor, and then sets them into a
 * two-column grid inside a bordered sizer. The panel is fitted to that sizer and made scrollable
 * at the end. No events are bound here, and the control pointers are public, so the code that uses
 * the panel can fill, read and connect them directly.
 */
#pragma once
// Layout of the tag image editor: the tag's name, an example file name and
// the image with the button that picks its file, in a label-and-field grid
// that scrolls.

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

class wxgTagImageEAPnl : public wxScrolledWindow {
public:
    explicit wxgTagImageEAPnl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                              const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL)
        : wxScrolledWindow(parent, id, pos, size, style)
    {
        m_TCTRL_description = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_description");
        m_TCTRL_description->SetToolTip(
            wxtr("A name for the tag.\n\nNote that there cannot be two tags with the same name."));
        m_TCTRL_filename = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_filename");
        m_TCTRL_filename->SetToolTip(
            wxtr("An example file name for this image. Mainly used for deriving a suitable file extension."));
        m_BMP_image = named(new wxStaticBitmap(this, wxID_ANY, wxBitmap(100, 100), wxDefaultPosition,
                                               wxDefaultSize, wxBORDER_SIMPLE),
                            "_BMP_image");
        // Keeps the cell at 100 x 100 or more, even when a smaller picture is set.
        m_BMP_image->SetMinSize(wxSize(100, 100));
        m_BMP_image->SetToolTip(wxtr("The image to use for the tag.\n\nDo not use a big image because the tag will "
                                     "be downscaled anyway."));
        m_BTN_pick_image = named(make_button(this, wxID_ANY, wxtr("&Pick"),
                                             wxtr("Pick the file from which to load the tag image.")),
                                 "_BTN_pick_image");

        // Three numbers mean columns, vertical gap and horizontal gap; the rows follow from the
        // cells added.
        auto* grid = new wxFlexGridSizer(2, 3, 5);
        grid->AddGrowableCol(1);
        // Adds the label cell only, so each call must be followed by adding one field, or the
        // columns shift. Red marks a required entry and has no other effect here.
        auto label = [&](qzI18N::cMsgid text, bool required) {
            auto* lbl = new wxStaticText(this, wxID_ANY, wxtr(text));
            if (required) lbl->SetForegroundColour(*wxRED);
            grid->Add(lbl, wxSizerFlags().CenterVertical());
        };
        label(qzI18N::tr_noop("Tag name"), true);
        grid->Add(m_TCTRL_description, wxSizerFlags(1).Expand());
        label(qzI18N::tr_noop("File name"), false);
        grid->Add(m_TCTRL_filename, wxSizerFlags(1).Expand());
        label(qzI18N::tr_noop("Image"), true);
        // The picture and its button share one grid cell, which keeps the grid at two cells a row.
        auto* image_row = new wxBoxSizer(wxHORIZONTAL);
        image_row->Add(m_BMP_image, wxSizerFlags(0));
        image_row->Add(m_BTN_pick_image, wxSizerFlags(0).CenterVertical().Border(wxLEFT, 5));
        grid->Add(image_row, wxSizerFlags(1).Expand());
        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(grid, item(1, wxALL, 5).Expand());
        SetSizer(main);
        // Sizes the panel to the minimum of its content; made smaller afterwards, it scrolls in
        // steps of 10 pixels.
        main->Fit(this);
        SetScrollRate(10, 10);
    }

    // Child windows of the panel, which deletes them.
    wxTextCtrl* m_TCTRL_description = nullptr;
    wxTextCtrl* m_TCTRL_filename = nullptr;
    wxStaticBitmap* m_BMP_image = nullptr;
    wxButton* m_BTN_pick_image = nullptr;
};

}  // namespace wxGladeWidgets
