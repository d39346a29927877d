/*
 * Builds the page in its constructor: first the controls, then the sizers, then the bindings of
 * the two buttons to virtual handlers. The radio buttons only hold a choice and trigger nothing by
 * themselves, so an override of the select handler has to read them and apply the choice to
 * data_grid. Without overrides a click is merely logged.
 */
#pragma once
// Layout of the Measurements page: the results grid filling the page, a
// line, then the selection choice, the select button and the actions
// button. The grid comes from the GUI layer, hence the template parameter.

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/radiobut.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statline.h>

namespace wxGladeWidgets {

template <class tGrid>
class wxgMeasurementsPnl : public wxScrolledWindow {
public:
    wxgMeasurementsPnl(wxWindow* parent, wxWindowID id = wxID_ANY)
        : wxScrolledWindow(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL)
    {
        SetScrollRate(10, 10);
        data_grid = named(new tGrid(this, wxID_ANY), "data_grid");
        // wxRB_GROUP opens a new group, and the next radio button joins it because it lacks the
        // style. Another button with that style created between the two would split the pair, and
        // they would no longer exclude each other.
        m_RBTN_my_unsigned = named(new wxRadioButton(this, wxID_ANY, wxtr("&Your unsigned"), wxDefaultPosition,
                                                     wxDefaultSize, wxRB_GROUP),
                                   "_RBTN_my_unsigned");
        m_RBTN_my_unsigned->SetToolTip(
            wxtr("Apply selection to those unsigned results for which you are to take responsibility."));
        m_RBTN_my_unsigned->SetValue(true);
        m_RBTN_all_unsigned = named(new wxRadioButton(this, wxID_ANY, wxtr("&All unsigned")), "_RBTN_all_unsigned");
        m_RBTN_all_unsigned->SetToolTip(wxtr("Apply selection to all unsigned results."));
        m_BTN_select = named(make_button(this, wxID_ANY, wxtr("&Select"),
                                         wxtr("Select results according to your choice on the left.")),
                             "_BTN_select");
        m_BTN_review = named(make_button(this, wxID_ANY, wxtr("&Actions ... "),
                                         wxtr("Invoke actions on the selected measurements.")),
                             "_BTN_review");

        auto* bottom = new wxBoxSizer(wxHORIZONTAL);
        bottom->Add(m_RBTN_my_unsigned, item(0, wxRIGHT, 5).CenterVertical());
        bottom->Add(m_RBTN_all_unsigned, item(0, wxRIGHT, 5).CenterVertical());
        bottom->Add(m_BTN_select, item().CenterVertical());
        // This stretch and the one after the actions button share the spare width equally, which
        // centres that button between Select and the right edge: of 300 spare pixels, 150 go to
        // each side.
        add_stretch(bottom);
        bottom->Add(m_BTN_review, item().CenterVertical());
        add_stretch(bottom);

        auto* main = new wxBoxSizer(wxVERTICAL);
        // Only the grid has a proportion, so it takes all extra height, while the line and the
        // button row keep their own.
        main->Add(data_grid, item(1, wxALL, 3).Expand());
        main->Add(new wxStaticLine(this, wxID_ANY), item(0, wxLEFT | wxRIGHT, 3).Expand());
        main->Add(bottom, item(0, wxALL, 3).Expand());
        // There is no Fit here: the page takes the size its parent gives it.
        SetSizer(main);
        Layout();

        // The handlers are bound through pointers to virtual methods, so overrides are called
        // without binding again in the derived class.
        m_BTN_select->Bind(wxEVT_BUTTON, &wxgMeasurementsPnl::_on_select_button_pressed, this);
        m_BTN_review->Bind(wxEVT_BUTTON, &wxgMeasurementsPnl::_on_review_button_pressed, this);
    }

protected:
    virtual void _on_select_button_pressed(wxCommandEvent&) { stub_handler("_on_select_button_pressed"); }
    virtual void _on_review_button_pressed(wxCommandEvent&) { stub_handler("_on_review_button_pressed"); }

    tGrid* data_grid = nullptr;
    wxRadioButton* m_RBTN_my_unsigned = nullptr;
    wxRadioButton* m_RBTN_all_unsigned = nullptr;
    wxButton* m_BTN_select = nullptr;
    wxButton* m_BTN_review = nullptr;
};

}  // namespace wxGladeWidgets
