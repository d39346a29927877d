/*
 * The two editor templates share one scheme: the constructor creates the fields, places them
 * beside their labels in a two-column grid and leaves the pointers in protected members for a
 * derived class to work with. Loading, checking and saving values are not done here, and colours
 * on labels are just a cue to the user. The conditions panel has a constructor that fits the
 * tIndications parameter of both editors. Fields are created in reading order, which also gives
 * the tab order.
 */
#pragma once
// Layouts of the vaccination editors: the panel of 31 conditions (check
// boxes bound to the conditions' untranslated names), the vaccine editor
// and the vaccination editor. The type-ahead fields come from the GUI
// layer, hence the template parameters.

#include "wxgLayout.hpp"

#include <wx/checkbox.h>
#include <wx/colour.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <map>
#include <string>
#include <vector>

namespace wxGladeWidgets {

// One check box of the conditions panel.
struct cIndicationBox {
    // Stored as the key in m_boxes; unlike the label, it is not passed through wxtr.
    const char* condition;  // clin.vacc_indication.description
    // Also the key by which the panel's constructor finds the box for its grid cell, so it has to
    // be unique within the table.
    const char* name;       // "_CHBOX_tetanus"
    // Kept as a message id and translated when the check box is created.
    qzI18N::cMsgid label;
    qzI18N::cMsgid tooltip;  // none: empty
};

// Creates one check box for each row of boxes() and keeps it together with its condition. A
// derived class can go through m_boxes to read or set the ticks without knowing the grid.
class wxgVaccinationIndicationsPnl : public wxPanel {
public:
    explicit wxgVaccinationIndicationsPnl(wxWindow* parent, wxWindowID id = wxID_ANY);

    // The boxes with their conditions, in table order.
    static const std::vector<cIndicationBox>& boxes();

protected:
    // The check boxes are children of the panel, which destroys them; these pointers do not own
    // them. The entries follow the order of boxes().
    std::vector<std::pair<std::string, wxCheckBox*>> m_boxes;  // condition -> box
};

// Each field type must be a window that can be constructed from a parent and an id. The route, ATC
// and age types also need SetToolTip. A type that does not fit fails to compile when the template
// is instantiated.
template <class tBrandField, class tRouteField, class tIndications, class tAtcField, class tAgeField>
class wxgVaccineEAPnl : public wxScrolledWindow {
public:
    explicit wxgVaccineEAPnl(wxWindow* parent, wxWindowID id = wxID_ANY)
        : wxScrolledWindow(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL)
    {
        // Without a scroll rate a wxScrolledWindow shows no scroll bars; here one step is 10
        // pixels in both directions.
        SetScrollRate(10, 10);
        const wxColour red(255, 0, 0);
        // Two columns with gaps of 3 pixels between rows and 5 between columns. As the row count
        // is not fixed, further rows can be added freely.
        auto* grid = new wxFlexGridSizer(2, 3, 5);
        grid->AddGrowableCol(1);
        // Fills the left cell of a row, so each call has to be followed by exactly one Add for the
        // right cell. The red of mandatory labels enforces nothing; checking the input is left to
        // other code.
        auto title = [&](qzI18N::cMsgid text, bool mandatory = false) {
            auto* t = new wxStaticText(this, wxID_ANY, wxtr(text));
            if (mandatory) t->SetForegroundColour(red);
            grid->Add(t, item().CenterVertical());
        };
        title(qzI18N::tr_noop("Name"), true);
        m_PRW_brand = named(new tBrandField(this, wxID_ANY), "_PRW_brand");
        grid->Add(m_PRW_brand, item().Expand());
        title(qzI18N::tr_noop("Route"), true);
        m_PRW_route = named(new tRouteField(this, wxID_ANY), "_PRW_route");
        m_PRW_route->SetToolTip(wxtr("The route by which this vaccine is to be administered.\n\nTypically one of i.m., "
                                     "s.c., or orally."));
        m_CHBOX_live = named(new wxCheckBox(this, wxID_ANY, wxtr("Live")), "_CHBOX_live");
        m_CHBOX_live->SetToolTip(wxtr("Check if this is a live attenuated vaccine."));
        m_CHBOX_fake = named(new wxCheckBox(this, wxID_ANY, wxtr("Fake")), "_CHBOX_fake");
        m_CHBOX_fake->SetToolTip(wxtr("Whether this is an actual brand or a generic, fake vaccine."));
        // Route, live and fake share one grid cell through a sizer of their own. The route field
        // alone has proportion 1 and takes the spare width.
        auto* route_row = new wxBoxSizer(wxHORIZONTAL);
        route_row->Add(m_PRW_route, item(1, wxRIGHT, 5).CenterVertical());
        route_row->Add(m_CHBOX_live, item(0, wxRIGHT, 5).CenterVertical());
        route_row->Add(m_CHBOX_fake, item().CenterVertical());
        grid->Add(route_row, item().Expand());
        // The line break keeps the label column narrow and so leaves more width for the panel of
        // check boxes.
        title(qzI18N::tr_noop("Protects\nfrom"), true);
        m_PNL_indications = named(new tIndications(this, wxID_ANY), "_PNL_indications");
        grid->Add(m_PNL_indications, item().Expand());
        title(qzI18N::tr_noop("ATC"));
        m_PRW_atc = named(new tAtcField(this, wxID_ANY), "_PRW_atc");
        m_PRW_atc->SetToolTip(wxtr("The ATC for this vaccine."));
        grid->Add(m_PRW_atc, item().Expand());
        title(qzI18N::tr_noop("Age range"));
        // Both ends of the range are of the same type and independent of each other: no check is
        // made here that the minimum lies below the maximum.
        m_PRW_age_min = named(new tAgeField(this, wxID_ANY), "_PRW_age_min");
        m_PRW_age_min->SetToolTip(wxtr("The minimum age at which this vaccine should be given."));
        m_PRW_age_max = named(new tAgeField(this, wxID_ANY), "_PRW_age_max");
        m_PRW_age_max->SetToolTip(wxtr("The maximum age at which this vaccine should be given."));
        auto* age_row = new wxBoxSizer(wxHORIZONTAL);
        age_row->Add(m_PRW_age_min, item(1, wxRIGHT, 5).CenterVertical());
        // The arrow is not ASCII, so its bytes are decoded explicitly as UTF-8 instead of by the
        // current locale.
        age_row->Add(new wxStaticText(this, wxID_ANY, wxString::FromUTF8("\u2192")), item(0, wxRIGHT, 5).CenterVertical());
        age_row->Add(m_PRW_age_max, item(1).CenterVertical());
        grid->Add(age_row, item().Expand());
        title(qzI18N::tr_noop("Comment"));
        m_TCTRL_comment = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_comment");
        m_TCTRL_comment->SetToolTip(wxtr("Any comment you may wish to relate to this vaccine."));
        grid->Add(m_TCTRL_comment, item().Expand());
        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(grid, item(1, wxALL, 5).Expand());
        SetSizer(main);
        // Sizes the window to its content at first. When the parent later gives it less room, the
        // scroll bars come into play.
        main->Fit(this);
        Layout();
    }

protected:
    // These pointers are set once in the constructor and are valid from then on. The controls
    // belong to the window, which destroys them, so a derived class must not delete them.
    tBrandField* m_PRW_brand = nullptr;
    tRouteField* m_PRW_route = nullptr;
    wxCheckBox* m_CHBOX_live = nullptr;
    wxCheckBox* m_CHBOX_fake = nullptr;
    tIndications* m_PNL_indications = nullptr;
    tAtcField* m_PRW_atc = nullptr;
    tAgeField* m_PRW_age_min = nullptr;
    tAgeField* m_PRW_age_max = nullptr;
    wxTextCtrl* m_TCTRL_comment = nullptr;
};

// tTextField serves both the injection site and the reaction, so one type has to suit the two. As
// in the vaccine editor, each type is constructed from a parent and an id; all but tIndications
// also need SetToolTip.
template <class tDateField, class tVaccineField, class tIndications, class tBatchField, class tEpisodeField,
          class tTextField, class tProviderField>
class wxgVaccinationEAPnl : public wxScrolledWindow {
public:
    explicit wxgVaccinationEAPnl(wxWindow* parent, wxWindowID id = wxID_ANY)
        : wxScrolledWindow(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL)
    {
        SetScrollRate(10, 10);
        // Gives the sizers around the editor a lower limit, so they do not squeeze it down to a
        // few scrolled lines.
        SetMinSize(wxSize(650, 420));
        const wxColour red(255, 0, 0);
        // Red marks the date and the batch. Orange marks input with an alternative: a vaccine or
        // the conditions it was given against, and an episode that falls back to "prevention" when
        // none is chosen, as the tooltips say.
        const wxColour orange(255, 127, 0);
        auto* grid = new wxFlexGridSizer(2, 3, 5);
        grid->AddGrowableCol(1);
        // Takes text that is already translated, unlike the helper of the same name in the vaccine
        // editor, which takes a message id. A null colour leaves the default. Again, one field
        // must follow each call.
        auto title = [&](const wxString& text, const wxColour* colour = nullptr) {
            auto* t = new wxStaticText(this, wxID_ANY, text);
            if (colour) t->SetForegroundColour(*colour);
            grid->Add(t, item().CenterVertical());
        };
        // The label is shown as it stands and just the tooltip is translated. wxBU_EXACTFIT drops
        // the usual minimal button width, so the button fits beside its field.
        auto small_button = [&](const char* name, const char* label, qzI18N::cMsgid tooltip) {
            return named(make_button(this, wxID_ANY, wxString::FromUTF8(label), wxtr(tooltip), wxBU_EXACTFIT), name);
        };

        title(wxtr("Date given"), &red);
        m_PRW_date_given = named(new tDateField(this, wxID_ANY), "_PRW_date_given");
        m_PRW_date_given->SetToolTip(wxtr("Mandatory: When was the vaccination given to the patient ?"));
        m_CHBOX_anamnestic = named(new wxCheckBox(this, wxID_ANY, wxtr("Anamnestic")), "_CHBOX_anamnestic");
        m_CHBOX_anamnestic->SetToolTip(wxtr("Check this if - within the SOAP classification - you want to mark the "
                                            "entry as Subjective rather than Plan."));
        auto* date_row = new wxBoxSizer(wxHORIZONTAL);
        date_row->Add(m_PRW_date_given, item(1, wxRIGHT, 5).CenterVertical());
        date_row->Add(m_CHBOX_anamnestic, item().CenterVertical());
        grid->Add(date_row, item().Expand());

        title(wxtr("Vaccine ..."), &orange);
        m_PRW_vaccine = named(new tVaccineField(this, wxID_ANY), "_PRW_vaccine");
        m_PRW_vaccine->SetToolTip(
            wxtr("The vaccine used, if known.\n\nIf unknown check off the indications which were vaccinated against."));
        m_BTN_add_vaccine = small_button("_BTN_add_vaccine", " + ", qzI18N::tr_noop("Add a vaccine to Quorel."));
        auto* vaccine_row = new wxBoxSizer(wxHORIZONTAL);
        vaccine_row->Add(m_PRW_vaccine, item(1, wxRIGHT, 3).CenterVertical());
        vaccine_row->Add(m_BTN_add_vaccine, item().CenterVertical());
        grid->Add(vaccine_row, item().Expand());

        // The wording continues the "Vaccine ..." label above, so the two rows have to stay next
        // to each other. Nothing here links them: choosing a vaccine does not tick boxes or clear
        // them.
        title(wxtr("... or ...\n\nvaccinated\nagainst"), &orange);
        m_PNL_indications = named(new tIndications(this, wxID_ANY), "_PNL_indications");
        grid->Add(m_PNL_indications, item().Expand());

        title(wxtr("Batch \u2116"), &red);
        m_PRW_batch = named(new tBatchField(this, wxID_ANY), "_PRW_batch");
        m_PRW_batch->SetToolTip(wxtr("The batch number of the vaccine."));
        grid->Add(m_PRW_batch, item().Expand());

        title(wxtr("Episode"), &orange);
        m_PRW_episode = named(new tEpisodeField(this, wxID_ANY), "_PRW_episode");
        m_PRW_episode->SetToolTip(wxtr("Select an episode to file this vaccination under.\n\nIf you do not select one it "
                                       "will be filed under \"prevention\".\n\nAlternatively, type the name for a new "
                                       "episode."));
        grid->Add(m_PRW_episode, item().Expand());

        title(wxtr("Site"));
        m_PRW_site = named(new tTextField(this, wxID_ANY), "_PRW_site");
        m_PRW_site->SetToolTip(wxtr("The injection site, if known."));
        grid->Add(m_PRW_site, item().Expand());

        title(wxtr("Given by"));
        m_PRW_provider = named(new tProviderField(this, wxID_ANY), "_PRW_provider");
        m_PRW_provider->SetToolTip(wxtr("The provider who administered the vaccine, if known."));
        grid->Add(m_PRW_provider, item().Expand());

        title(wxtr("Reaction"));
        m_PRW_reaction = named(new tTextField(this, wxID_ANY), "_PRW_reaction");
        m_PRW_reaction->SetToolTip(wxtr("Record any adverse reactions to this vaccine."));
        m_BTN_report = small_button("_BTN_report", "ADR", qzI18N::tr_noop("Report this event as an adverse drug reaction."));
        // Starts disabled and is not enabled in this class; a derived class has to do that once
        // there is a reaction to report.
        m_BTN_report->Disable();
        auto* reaction_row = new wxBoxSizer(wxHORIZONTAL);
        reaction_row->Add(m_PRW_reaction, item(1, wxRIGHT, 3).CenterVertical());
        reaction_row->Add(m_BTN_report, item().CenterVertical());
        grid->Add(reaction_row, item().Expand());

        title(wxtr("Comment"));
        m_TCTRL_comment = named(new wxTextCtrl(this, wxID_ANY), "_TCTRL_comment");
        m_TCTRL_comment->SetToolTip(wxtr("Any comment you may wish to relate to this vaccination."));
        grid->Add(m_TCTRL_comment, item().Expand());

        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(grid, item(1, wxALL, 5).Expand());
        SetSizer(main);
        // The grid is complete by now, so the minimal size computed here covers all rows.
        main->Fit(this);
        Layout();
    }

protected:
    tDateField* m_PRW_date_given = nullptr;
    wxCheckBox* m_CHBOX_anamnestic = nullptr;
    tVaccineField* m_PRW_vaccine = nullptr;
    // No handler is bound to this button or to m_BTN_report here, so a derived class has to bind
    // both.
    wxButton* m_BTN_add_vaccine = nullptr;
    tIndications* m_PNL_indications = nullptr;
    tBatchField* m_PRW_batch = nullptr;
    tEpisodeField* m_PRW_episode = nullptr;
    tTextField* m_PRW_site = nullptr;
    tProviderField* m_PRW_provider = nullptr;
    tTextField* m_PRW_reaction = nullptr;
    wxButton* m_BTN_report = nullptr;
    wxTextCtrl* m_TCTRL_comment = nullptr;
};

}  // namespace wxGladeWidgets
