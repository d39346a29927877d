/*
 * Builds a scrollable form entirely in its constructor and offers it as a base class. Controls are
 * created first, then arranged by sizers, and events are bound last, so a deriving class starts
 * with a finished form. Data does not pass through this code: fields start empty or at a default,
 * and a deriving class fills and reads them through the protected pointers. Three buttons and one
 * checkbox lead to virtual handlers, which is where behaviour is added by overriding.
 */
#pragma once
// Layout of the substance intake editor: the allergy summary on top, then
// a two-column grid of labels and fields (component or substance with its
// preparation, start and approval, discontinuation and its reason,
// schedule, duration and long-term, episode, aim, advice). The type-ahead
// fields come from the GUI layer, hence the template parameters.

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/colour.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace wxGladeWidgets {

// Field types shared by several controls must suit each of them: tDateField serves both start and
// discontinuation, tTextField serves reason, duration, aim and advice. A replacement type needs a
// (parent, id) constructor and must derive from wxWindow, because the fields are handed to the
// layout helper as wxWindow pointers. With the defaults the form consists of plain text boxes.
template <class tComponentField = wxTextCtrl, class tSubstanceField = wxTextCtrl, class tPreparationField = wxTextCtrl,
          class tDateField = wxTextCtrl, class tTextField = wxTextCtrl, class tScheduleField = wxTextCtrl,
          class tEpisodeField = wxTextCtrl>
class wxgCurrentMedicationEAPnl : public wxScrolledWindow {
public:
    // A style of -1 means "use the default", here no border plus Tab navigation between the
    // children. A style passed by the caller replaces these flags rather than adding to them, so
    // it has to include wxTAB_TRAVERSAL itself if keyboard navigation is wanted.
    wxgCurrentMedicationEAPnl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                              const wxSize& size = wxDefaultSize, long style = -1)
        : wxScrolledWindow(parent, id, pos, size, style == -1 ? wxBORDER_NONE | wxTAB_TRAVERSAL : style)
    {
        // One scroll step is 10 pixels each way; a rate of 0 would turn scrolling off in that
        // direction.
        SetScrollRate(10, 10);
        SetMinSize(wxSize(660, 525));
        const wxColour red(255, 0, 0), orange(255, 127, 0);
        // The control name is optional: labels that a deriving class may need get one and are kept
        // in a field, the others stay local and keep the wxStaticText default name. Translation
        // happens here through wxtr, so callers pass the untranslated message.
        auto label = [this](qzI18N::cMsgid text, const char* name = nullptr) {
            auto* l = new wxStaticText(this, wxID_ANY, wxtr(text));
            if (name) l->SetName(name);
            return l;
        };
        // Starts without text; the allergy summary has to be set from outside this constructor.
        m_LBL_allergies = named(new wxStaticText(this, wxID_ANY, wxString()), "_LBL_allergies");

        m_LBL_component = label(qzI18N::tr_noop("Component"), "_LBL_component");
        m_LBL_component->SetForegroundColour(red);
        // From here on input controls are created in the order in which they appear on screen.
        // wxWidgets derives the Tab order from creation order, so a new field belongs at its
        // visual position here as well as in the grid below.
        m_PRW_component = named(new tComponentField(this, wxID_ANY), "_PRW_component");
        m_PRW_component->SetToolTip(wxtr("A component of a drug brand the patient is taking."));
        m_BTN_database_brand = named(
            make_button(this, wxID_ANY, wxtr("Brands"),
                        wxtr("Manage drug brands.") + "\n\n" +
                            wxtr("Note that this will not select a component for you. What it does is to let you "
                                 "manage (add/edit/delete) the drug products/brands known to Quorel from which you "
                                 "can select a component."),
                        wxBU_EXACTFIT),
            "_BTN_database_brand");
        m_LBL_or = label(qzI18N::tr_noop("... or ..."), "_LBL_or");
        // The height of 60 pixels gives room for several ingredient lines, while -1 leaves the
        // width to the sizer. Being read-only, the box can be filled by code but not typed into.
        m_TCTRL_brand_ingredients = named(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxSize(-1, 60),
                                                         wxTE_MULTILINE | wxTE_READONLY),
                                          "_TCTRL_brand_ingredients");
        m_TCTRL_brand_ingredients->SetToolTip(wxtr("The active ingredients of this brand."));
        m_TCTRL_brand_ingredients->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BACKGROUND));
        m_LBL_substance = label(qzI18N::tr_noop("Substance"), "_LBL_substance");
        m_LBL_substance->SetForegroundColour(red);
        m_PRW_substance = named(new tSubstanceField(this, wxID_ANY), "_PRW_substance");
        m_BTN_database_substance = named(
            make_button(this, wxID_ANY, wxtr("Manage"),
                        wxtr("Manage consumable substances.") + "\n\n" +
                            wxtr("This will not select a substance for you. It will, however, enable you to manage "
                                 "(add/edit/delete) the consumable substances available for selection."),
                        wxBU_EXACTFIT),
            "_BTN_database_substance");
        m_LBL_preparation = label(qzI18N::tr_noop("Preparation"), "_LBL_preparation");
        m_PRW_preparation = named(new tPreparationField(this, wxID_ANY), "_PRW_preparation");
        m_PRW_preparation->SetToolTip(wxtr("The preparation the substance comes in."));

        auto* started_label = label(qzI18N::tr_noop("Started"));
        started_label->SetForegroundColour(red);
        m_DP_started = named(new tDateField(this, wxID_ANY), "_DP_started");
        m_DP_started->SetToolTip(wxtr("When was this substance started to be consumed."));
        m_CHBOX_approved = named(new wxCheckBox(this, wxID_ANY, wxtr("Approved of")), "_CHBOX_approved");
        m_CHBOX_approved->SetToolTip(wxtr("Whether this substance is taken by advice."));
        // Ticked by default, and no handler is bound to it, so a deriving class has to read its
        // state when it needs it.
        m_CHBOX_approved->SetValue(true);
        m_DP_discontinued = named(new tDateField(this, wxID_ANY), "_DP_discontinued");
        m_DP_discontinued->SetToolTip(wxtr("When was intake of this substance discontinued ?"));
        m_BTN_discontinued_as_planned = named(make_button(this, wxID_ANY, wxtr("Per plan"),
                                                          wxtr("Press if discontinuation was as planned."),
                                                          wxBU_EXACTFIT),
                                              "_BTN_discontinued_as_planned");
        // Created directly rather than through the label helper, because it needs wxALIGN_RIGHT to
        // place its text against the field beside it.
        m_LBL_reason = new wxStaticText(this, wxID_ANY, wxtr("... Reason"), wxDefaultPosition, wxDefaultSize,
                                        wxALIGN_RIGHT);
        m_LBL_reason->SetName("_LBL_reason");
        m_PRW_discontinue_reason = named(new tTextField(this, wxID_ANY), "_PRW_discontinue_reason");
        m_PRW_discontinue_reason->SetToolTip(wxtr("Reason for discontinuation."));
        // A reason cannot be typed at first. Nothing in this constructor re-enables the field, so
        // that is up to the deriving class, for instance once a discontinuation date is present.
        m_PRW_discontinue_reason->Disable();
        m_PRW_schedule = named(new tScheduleField(this, wxID_ANY), "_PRW_schedule");
        m_PRW_schedule->SetToolTip(wxtr("The schedule for taking this substance."));
        m_PRW_duration = named(new tTextField(this, wxID_ANY), "_PRW_duration");
        m_PRW_duration->SetToolTip(wxtr("How long is this substance supposed to be taken."));
        m_CHBOX_long_term = named(new wxCheckBox(this, wxID_ANY, wxtr("Long-term")), "_CHBOX_long_term");
        m_CHBOX_long_term->SetToolTip(wxtr("Whether this substance is to be taken for the rest of the patient's life."));
        auto* episode_label = label(qzI18N::tr_noop("Episode"));
        episode_label->SetForegroundColour(orange);
        m_PRW_episode = named(new tEpisodeField(this, wxID_ANY), "_PRW_episode");
        m_PRW_episode->SetToolTip(wxtr("The episode this substance is taken under."));
        m_PRW_aim = named(new tTextField(this, wxID_ANY), "_PRW_aim");
        m_PRW_aim->SetToolTip(wxtr("The aim of consuming this substance."));
        m_PRW_notes = named(new tTextField(this, wxID_ANY), "_PRW_notes");
        m_PRW_notes->SetToolTip(wxtr("Any clinical notes, comments, or instructions on this substance intake."));

        // Two columns with 3 pixels between rows and 5 between columns. The row count is left
        // open, so rows appear as cells are added and the order of the calls below is the order on
        // screen.
        auto* grid = new wxFlexGridSizer(2, 3, 5);
        // Packs one field, optionally with a companion control, into a single grid cell. The field
        // has proportion 1 and takes the width the companion leaves: in a cell 400 pixels wide
        // with a 90 pixel checkbox it gets 400 - 90 - 5 = 305. With a null companion the gap
        // becomes 0 and the field spans the whole cell.
        auto with = [](wxWindow* field, wxWindow* beside) {
            auto* s = new wxBoxSizer(wxHORIZONTAL);
            s->Add(field, item(1, wxRIGHT, beside ? 5 : 0).CenterVertical());
            if (beside) s->Add(beside, item().CenterVertical());
            return s;
        };
        // Fills exactly two cells, title then fields, which keeps the two-column grid in step.
        // Adding a single cell between calls would shift every later title into the field column.
        auto row = [grid](wxWindow* title, wxSizer* fields, int proportion = 0) {
            grid->Add(title, item().CenterVertical());
            grid->Add(fields, item(proportion).Expand());
        };
        row(m_LBL_component, with(m_PRW_component, m_BTN_database_brand));
        row(m_LBL_or, with(m_TCTRL_brand_ingredients, nullptr));
        // Rows count from 0, so index 1 is the "... or ..." row with the ingredients; it receives
        // the spare height. Inserting a row above it means adjusting this index.
        grid->AddGrowableRow(1);
        row(m_LBL_substance, with(m_PRW_substance, m_BTN_database_substance));
        row(m_LBL_preparation, with(m_PRW_preparation, nullptr));
        // An empty text fills the title cell, so that the separator line lands in the field
        // column.
        grid->Add(new wxStaticText(this, wxID_ANY, wxString()));
        grid->Add(new wxStaticLine(this, wxID_ANY), item().Expand().CenterVertical());
        row(started_label, with(m_DP_started, m_CHBOX_approved));
        row(label(qzI18N::tr_noop("Discontinued")), with(m_DP_discontinued, m_BTN_discontinued_as_planned));
        // Added without the row helper because the label must stretch over the full column width;
        // otherwise its right alignment would have no visible effect.
        grid->Add(m_LBL_reason, item().Expand().CenterVertical());
        grid->Add(with(m_PRW_discontinue_reason, nullptr), item().Expand());
        row(label(qzI18N::tr_noop("Schedule")), with(m_PRW_schedule, nullptr));
        row(label(qzI18N::tr_noop("Duration")), with(m_PRW_duration, m_CHBOX_long_term));
        row(episode_label, with(m_PRW_episode, nullptr));
        row(label(qzI18N::tr_noop("Aim")), with(m_PRW_aim, nullptr));
        row(label(qzI18N::tr_noop("Advice")), with(m_PRW_notes, nullptr));
        grid->AddGrowableCol(1);

        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(m_LBL_allergies, item(0, wxALL, 3).Expand());
        main->Add(new wxStaticLine(this, wxID_ANY), item(0, wxLEFT | wxRIGHT, 3).Expand());
        main->Add(grid, item(1, wxALL, 3).Expand());
        SetSizer(main);
        main->Fit(this);
        Layout();

        // Binding through a pointer to a virtual member still dispatches virtually, so an override
        // in a deriving class is called without binding again. A second Bind for the same button
        // would be an addition, not a replacement.
        m_BTN_database_brand->Bind(wxEVT_BUTTON, &wxgCurrentMedicationEAPnl::_on_manage_brands_button_pressed, this);
        m_BTN_database_substance->Bind(wxEVT_BUTTON, &wxgCurrentMedicationEAPnl::_on_manage_substances_button_pressed,
                                       this);
        m_BTN_discontinued_as_planned->Bind(wxEVT_BUTTON,
                                            &wxgCurrentMedicationEAPnl::_on_discontinued_as_planned_button_pressed, this);
        m_CHBOX_long_term->Bind(wxEVT_CHECKBOX, &wxgCurrentMedicationEAPnl::_on_chbox_long_term_checked, this);
    }

protected:
    // The default bodies only pass their own name to stub_handler. They do not call Skip on the
    // event, so it stops here; an override that wants parent windows to see the event must skip it
    // itself.
    virtual void _on_manage_brands_button_pressed(wxCommandEvent&) { stub_handler("_on_manage_brands_button_pressed"); }
    virtual void _on_manage_substances_button_pressed(wxCommandEvent&)
    {
        stub_handler("_on_manage_substances_button_pressed");
    }
    virtual void _on_discontinued_as_planned_button_pressed(wxCommandEvent&)
    {
        stub_handler("_on_discontinued_as_planned_button_pressed");
    }
    virtual void _on_chbox_long_term_checked(wxCommandEvent&) { stub_handler("_on_chbox_long_term_checked"); }

    // None of these pointers own their control. The controls are children of the panel and
    // wxWidgets destroys them with it, so they must not be deleted by hand.
    wxStaticText* m_LBL_allergies = nullptr;
    wxStaticText* m_LBL_component = nullptr;
    tComponentField* m_PRW_component = nullptr;
    wxButton* m_BTN_database_brand = nullptr;
    wxStaticText* m_LBL_or = nullptr;
    wxTextCtrl* m_TCTRL_brand_ingredients = nullptr;
    wxStaticText* m_LBL_substance = nullptr;
    tSubstanceField* m_PRW_substance = nullptr;
    wxButton* m_BTN_database_substance = nullptr;
    wxStaticText* m_LBL_preparation = nullptr;
    tPreparationField* m_PRW_preparation = nullptr;
    tDateField* m_DP_started = nullptr;
    wxCheckBox* m_CHBOX_approved = nullptr;
    tDateField* m_DP_discontinued = nullptr;
    wxButton* m_BTN_discontinued_as_planned = nullptr;
    wxStaticText* m_LBL_reason = nullptr;
    tTextField* m_PRW_discontinue_reason = nullptr;
    tScheduleField* m_PRW_schedule = nullptr;
    tTextField* m_PRW_duration = nullptr;
    wxCheckBox* m_CHBOX_long_term = nullptr;
    tEpisodeField* m_PRW_episode = nullptr;
    tTextField* m_PRW_aim = nullptr;
    tTextField* m_PRW_notes = nullptr;
};

}  // namespace wxGladeWidgets
