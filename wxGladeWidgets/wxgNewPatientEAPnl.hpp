/*
 * Builds the form for entering a new person, with its fields open to the code that uses the panel.
 * The constructor works in two passes: it first creates every input field through the wheel and
 * text helpers, then fills a two-column grid through label, row and section. The first pass fixes
 * the Tab order, the second the position on screen, so both must list the fields in the same
 * order. Nothing is validated, loaded or saved here, and no events are bound.
 */
#pragma once
// Layout of the new-person editor: a heading, then labels and fields in
// three sections (identity, the home address, other data). Required labels
// are red, recommended ones orange.
//
// The field classes live above this layer; each takes (parent, id).

#include "wxgLayout.hpp"

#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

// Both types must be windows with SetToolTip. tWheel serves the fields with phrase input,
// tDateInput the date of birth alone.
template <class tWheel, class tDateInput>
class wxgNewPatientEAPnl : public wxPanel {
public:
    // A caller passing its own style should include wxTAB_TRAVERSAL, which lets Tab move between
    // the fields.
    explicit wxgNewPatientEAPnl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                                const wxSize& size = wxDefaultSize, long style = wxBORDER_NONE | wxTAB_TRAVERSAL)
        : wxPanel(parent, id, pos, size, style)
    {
        // The tooltip is a message id and is translated here, so callers mark it with tr_noop and
        // leave the translation to this helper.
        auto wheel = [this](const char* name, qzI18N::cMsgid tooltip) {
            auto* w = named(new tWheel(this, wxID_ANY), name);
            w->SetToolTip(wxtr(tooltip));
            return w;
        };
        auto text = [this](const char* name, qzI18N::cMsgid tooltip) {
            auto* t = named(new wxTextCtrl(this, wxID_ANY), name);
            t->SetToolTip(wxtr(tooltip));
            return t;
        };
        // Tab follows this order of creation. It matches the rows below from last name to comment,
        // so a new field belongs at the same place in both lists.
        m_PRW_lastname = wheel("_PRW_lastname", qzI18N::tr_noop("Required: lastname (family name)"));
        m_PRW_firstnames = wheel("_PRW_firstnames", qzI18N::tr_noop("Required: surname/first name/given name"));
        // Created directly because the wheel helper only makes tWheel objects.
        m_PRW_dob = named(new tDateInput(this, wxID_ANY), "_PRW_dob");
        m_PRW_dob->SetToolTip(wxtr("Recommended: Date of birth. Your current time zone applies."));
        m_TCTRL_tob = text("_TCTRL_tob", qzI18N::tr_noop("Optional: the time of birth if known"));
        m_PRW_gender = wheel("_PRW_gender", qzI18N::tr_noop("Required: gender"));
        m_PRW_nickname = wheel("_PRW_nickname",
                               qzI18N::tr_noop("Optional: nickname (alias, preferred name, call name, warrior name, artist name, "
                               "pseudonym)"));
        m_PRW_title = wheel("_PRW_title",
                            qzI18N::tr_noop("Optional: title (academic or honorary). Note that a title applies to a person, not to a "
                            "particular name of that person (it will be kept even if the name changes)."));
        // The search field is only placed here. Filling the address fields from a found address,
        // as the tooltip describes, needs code outside this layout.
        m_PRW_address_searcher = wheel(
            "_PRW_address_searcher",
            qzI18N::tr_noop("Here you can enter a postal code or street name to search for an existing address from which the "
            "fields below will be pre-filled.\n\nThat address - or a new address created from any modifications "
            "below - will be used as the person's \"home\" address.\n\nYou can also just enter the relevant "
            "information into the corresponding fields without searching for an existing address."));
        m_PRW_zip = wheel("_PRW_zip", qzI18N::tr_noop("Primary address: zip/postal code"));
        m_PRW_street = wheel("_PRW_street", qzI18N::tr_noop("Primary address: name of street"));
        m_TCTRL_number = text("_TCTRL_number", qzI18N::tr_noop("Primary address: number"));
        m_PRW_urb = wheel("_PRW_urb", qzI18N::tr_noop("Primary address: city/town/village/dwelling/..."));
        m_PRW_region = wheel("_PRW_region", qzI18N::tr_noop("Primary address: state/province/county/..."));
        m_PRW_country = wheel("_PRW_country", qzI18N::tr_noop("Primary address: country of residence"));
        m_TCTRL_phone = text("_TCTRL_phone", qzI18N::tr_noop("Primary phone number."));
        m_PRW_external_id_type = wheel("_PRW_external_id_type", qzI18N::tr_noop("The type of the external ID (selection only)."));
        m_TCTRL_external_id_value = text("_TCTRL_external_id_value", qzI18N::tr_noop("The value of the external ID."));
        m_PRW_occupation = wheel("_PRW_occupation", qzI18N::tr_noop("The current occupation."));
        m_TCTRL_comment = text("_TCTRL_comment", qzI18N::tr_noop("A comment on this person."));

        // Cells fill from left to right, two to a row, so whatever is added must come in pairs.
        // The rows below make 7 for identity, 8 for the address and 5 for the rest: 20 rows, 40
        // cells.
        auto* grid = new wxFlexGridSizer(2, 3, 5);
        grid->AddGrowableCol(1);
        const wxColour required(255, 0, 0);
        const wxColour recommended(255, 127, 0);
        // Fills only the left cell, so the caller must add one item for the right cell next. A
        // null colour keeps the default text colour. Inside this helper, text is the message id
        // and hides the text helper above.
        auto label = [&](qzI18N::cMsgid text, const wxColour* colour) {
            auto* lbl = new wxStaticText(this, wxID_ANY, wxtr(text));
            if (colour != nullptr) lbl->SetForegroundColour(*colour);
            grid->Add(lbl, wxSizerFlags().CenterVertical());
        };
        // Adds a complete caption and field pair, which keeps the grid aligned. The field
        // stretches over the growable second column.
        auto row = [&](qzI18N::cMsgid text, const wxColour* colour, wxWindow* field) {
            label(text, colour);
            grid->Add(field, wxSizerFlags(1).Expand());
        };
        // The zero-size spacer occupies the left cell so that the heading lands in the right one.
        // Without it, every later caption and field would swap columns.
        auto section = [&](qzI18N::cMsgid text) {
            grid->AddSpacer(0);
            auto* heading = new wxStaticText(this, wxID_ANY, wxtr(text));
            heading->SetForegroundColour(wxColour(95, 159, 159));
            grid->Add(heading, wxSizerFlags().Center());
        };
        section(qzI18N::tr_noop("Identity"));
        // The colour is only a hint to the user; an empty required field is not rejected here.
        row(qzI18N::tr_noop("Last name"), &required, m_PRW_lastname);
        row(qzI18N::tr_noop("First name(s)"), &required, m_PRW_firstnames);
        // Date and time share one grid cell, so label is used alone and a horizontal sizer follows
        // as the second item of the pair. The date takes the spare width and the time keeps its
        // own.
        label(qzI18N::tr_noop("Date of birth"), &recommended);
        auto* dob_row = new wxBoxSizer(wxHORIZONTAL);
        dob_row->Add(m_PRW_dob, wxSizerFlags(1).Expand());
        dob_row->Add(new wxStaticText(this, wxID_ANY, wxtr("Time:")),
                     wxSizerFlags().CenterVertical().Border(wxLEFT | wxRIGHT, 5));
        dob_row->Add(m_TCTRL_tob, wxSizerFlags(0).Expand());
        grid->Add(dob_row, wxSizerFlags(1).Expand());
        row(qzI18N::tr_noop("Gender"), &required, m_PRW_gender);
        row(qzI18N::tr_noop("Nick name"), nullptr, m_PRW_nickname);
        row(qzI18N::tr_noop("Title"), nullptr, m_PRW_title);
        section(qzI18N::tr_noop("Primary (home) address (optional)"));
        row(qzI18N::tr_noop("Search"), nullptr, m_PRW_address_searcher);
        row(qzI18N::tr_noop("Postal code"), &recommended, m_PRW_zip);
        row(qzI18N::tr_noop("Street"), &recommended, m_PRW_street);
        row(qzI18N::tr_noop("Number"), &recommended, m_TCTRL_number);
        row(qzI18N::tr_noop("Place"), &recommended, m_PRW_urb);
        row(qzI18N::tr_noop("Region"), &recommended, m_PRW_region);
        row(qzI18N::tr_noop("Country"), &recommended, m_PRW_country);
        section(qzI18N::tr_noop("Other"));
        row(qzI18N::tr_noop("Phone"), nullptr, m_TCTRL_phone);
        // Type and value also share one cell, as with the date of birth, but both have proportion
        // 1 and split the width evenly.
        label(qzI18N::tr_noop("External ID"), nullptr);
        auto* id_row = new wxBoxSizer(wxHORIZONTAL);
        id_row->Add(m_PRW_external_id_type, wxSizerFlags(1).Expand());
        id_row->Add(m_TCTRL_external_id_value, wxSizerFlags(1).Expand().Border(wxLEFT, 5));
        grid->Add(id_row, wxSizerFlags(1).Expand());
        row(qzI18N::tr_noop("Occupation"), nullptr, m_PRW_occupation);
        row(qzI18N::tr_noop("Comment"), nullptr, m_TCTRL_comment);

        auto* heading = new wxStaticText(this, wxID_ANY, wxtr("Basic demographics"));
        // GetFont returns a copy, so the changes show only after SetFont. This has to happen
        // before Fit, which measures the heading in its final font.
        wxFont bold = heading->GetFont();
        bold.SetPointSize(11);
        bold.SetWeight(wxFONTWEIGHT_BOLD);
        heading->SetFont(bold);
        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(heading, wxSizerFlags().Center().Border(wxALL, 3));
        main->Add(new wxStaticLine(this, wxID_ANY), wxSizerFlags().Expand().Border(wxALL, 3));
        // The grid is the only item with a proportion and so receives the spare height of the
        // panel.
        main->Add(grid, item(1, wxALL, 5).Expand());
        main->Add(new wxStaticLine(this, wxID_ANY), wxSizerFlags().Expand().Border(wxALL, 3));
        SetSizer(main);
        // Resizes the panel to the minimum size of its content, which overrides the size given to
        // the constructor.
        main->Fit(this);
    }

    // The fields are public, so the code using the panel reads and sets them directly. They are
    // child windows of the panel, which destroys them, so nobody else may delete them.
    tWheel* m_PRW_lastname = nullptr;
    tWheel* m_PRW_firstnames = nullptr;
    tDateInput* m_PRW_dob = nullptr;
    wxTextCtrl* m_TCTRL_tob = nullptr;
    tWheel* m_PRW_gender = nullptr;
    tWheel* m_PRW_nickname = nullptr;
    tWheel* m_PRW_title = nullptr;
    tWheel* m_PRW_address_searcher = nullptr;
    tWheel* m_PRW_zip = nullptr;
    tWheel* m_PRW_street = nullptr;
    wxTextCtrl* m_TCTRL_number = nullptr;
    tWheel* m_PRW_urb = nullptr;
    tWheel* m_PRW_region = nullptr;
    tWheel* m_PRW_country = nullptr;
    wxTextCtrl* m_TCTRL_phone = nullptr;
    tWheel* m_PRW_external_id_type = nullptr;
    wxTextCtrl* m_TCTRL_external_id_value = nullptr;
    tWheel* m_PRW_occupation = nullptr;
    wxTextCtrl* m_TCTRL_comment = nullptr;
};

}  // namespace wxGladeWidgets
