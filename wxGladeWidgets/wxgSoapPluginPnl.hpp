/*
 * Builds the page from nested splitters: the main one separates a left and a right panel, and each
 * panel holds a splitter of its own with an upper and a lower pane. The constructor fills the four
 * panes one after the other, gives each its own sizer, splits the inner splitters and then joins
 * the two halves. Everything is created there and stays reachable through the protected pointers.
 * No events are bound and no data is loaded, so a derived class has to connect the controls to
 * their work. The template types are used only through construction, naming, tool tips, sizes and
 * sizers.
 */
#pragma once
// Layout of the Notes page: the problem list with the recent notes on the
// left; the encounter fields, the editor notebook and the buttons on the
// right, above the hints.

#include "wxgLayout.hpp"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/wrapsizer.h>

namespace wxGladeWidgets {

// The controls of kinds of their own are template arguments: the report
// list, the encounter type wheel, the timestamp input (both built like a
// wxTextCtrl) and the editor notebook (parent, id).
template <class tList = wxListCtrl, class tTypeWheel = wxTextCtrl, class tTimestamp = wxTextCtrl,
          class tNotebook = wxNotebook>
class wxgSoapPluginPnl : public wxScrolledWindow {
public:
    // All controls exist once this constructor returns, so a derived constructor can use the
    // pointers in its body.
    wxgSoapPluginPnl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                     const wxSize& size = wxDefaultSize, long style = wxBORDER_NONE | wxTAB_TRAVERSAL)
        : wxScrolledWindow(parent, id, pos, size, style)
    {
        // With a scroll rate set, the window takes its scroll range from its sizer: bars appear,
        // in steps of 10 pixels, once the page is smaller than the sizer's minimum.
        SetScrollRate(10, 10);
        // wxSP_PERMIT_UNSPLIT lets the user close a half with the sash even if a minimum pane size
        // is set; the two inner splitters do not have this flag.
        _splitter_main = named(new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                                    wxSP_3D | wxSP_BORDER | wxSP_PERMIT_UNSPLIT),
                               "_splitter_main");
        // A pane must be a child of the splitter that shows it, hence _splitter_main as the parent
        // here and for the right half.
        auto* left = new wxPanel(_splitter_main, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                 wxBORDER_NONE | wxTAB_TRAVERSAL);
        auto* right = new wxPanel(_splitter_main, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                  wxBORDER_NONE | wxTAB_TRAVERSAL);
        _splitter_left = named(new wxSplitterWindow(left, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_3D),
                               "_splitter_left");
        _splitter_right = named(new wxSplitterWindow(right, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_3D),
                                "_splitter_right");

        // left top: the problem list
        auto* problems = new wxPanel(_splitter_left, wxID_ANY);
        // Created before the controls it frames: they are its siblings on the panel, not its
        // children, and wxWidgets wants the box made first so that it lies behind them.
        m_SZR_problem_list_staticbox = new wxStaticBox(problems, wxID_ANY, wxtr("Active problems"));
        auto* problem_box = new wxStaticBoxSizer(m_SZR_problem_list_staticbox, wxVERTICAL);
        // The check boxes one below the other: side by side they would not
        // leave the editors room on a 1024 x 768 screen.
        auto* filter = new wxBoxSizer(wxHORIZONTAL);
        filter->Add(new wxStaticText(problems, wxID_ANY, wxtr("Include:")), item(0, wxRIGHT, 5));
        auto* filter_boxes = new wxBoxSizer(wxVERTICAL);
        m_CHBOX_show_closed_episodes =
            named(new wxCheckBox(problems, wxID_ANY, wxtr("Closed episodes")), "_CHBOX_show_closed_episodes");
        m_CHBOX_show_closed_episodes->SetToolTip(wxtr("Show closed episodes as pseudo-problems ?"));
        m_CHBOX_irrelevant_issues =
            named(new wxCheckBox(problems, wxID_ANY, wxtr("Non-relevant issues")), "_CHBOX_irrelevant_issues");
        m_CHBOX_irrelevant_issues->SetToolTip(wxtr("Show issues marked clinically NOT relevant."));
        filter_boxes->Add(m_CHBOX_show_closed_episodes, item());
        filter_boxes->Add(m_CHBOX_irrelevant_issues, item());
        filter->Add(filter_boxes, item());
        problem_box->Add(filter, item(0, wxBOTTOM, 3).Expand());
        // Borderless because the static box already frames it. This layout adds no columns, which
        // a report list needs to show its rows.
        m_LCTRL_active_problems = named(new tList(problems, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                                 wxLC_REPORT | wxBORDER_NONE),
                                       "_LCTRL_active_problems");
        m_LCTRL_active_problems->SetToolTip(
            wxtr("This shows the list of active problems, They include open episodes as well as active health "
                 "issues."));
        // Proportion 1 gives the list all the height that the filter row above it leaves.
        problem_box->Add(m_LCTRL_active_problems, item(1).Expand());
        problems->SetSizer(problem_box);

        // left bottom: the recent notes
        auto* recent = new wxPanel(_splitter_left, wxID_ANY);
        m_SZR_recent_notes_staticbox = new wxStaticBox(recent, wxID_ANY, wxtr("Most recent notes on above problem"));
        auto* recent_box = new wxStaticBoxSizer(m_SZR_recent_notes_staticbox, wxVERTICAL);
        m_TCTRL_recent_notes = named(new wxTextCtrl(recent, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                                                   wxTE_MULTILINE | wxTE_READONLY | wxTE_WORDWRAP | wxBORDER_NONE),
                                    "_TCTRL_recent_notes");
        // The panel colour sets this read-only text apart from the fields one can type in. It is
        // read once, so a later change of the system colours is not picked up here.
        m_TCTRL_recent_notes->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_3DFACE));
        recent_box->Add(m_TCTRL_recent_notes, item(1).Expand());
        recent->SetSizer(recent_box);
        // Both panes are complete by now. No sash position is passed, so the splitter starts with
        // its default, the middle.
        _splitter_left->SplitHorizontally(problems, recent);

        // right top: encounter, editors, buttons
        auto* upper = new wxPanel(_splitter_right, wxID_ANY);
        // This sizer makes its own static box on the panel, again ahead of the controls inside it.
        // No pointer to the box is kept.
        auto* notelets = new wxStaticBoxSizer(wxVERTICAL, upper, wxtr("New notelets in current encounter"));
        // With four numbers the order is rows, columns, vertical gap, horizontal gap. The 2 x 2
        // cells are all used, so a further row needs the first number raised.
        auto* grid = new wxFlexGridSizer(2, 2, 3, 5);
        grid->AddGrowableCol(1);
        grid->Add(new wxStaticText(upper, wxID_ANY, wxtr("Encounter")), item().CenterVertical());
        auto* enc_row = new wxBoxSizer(wxHORIZONTAL);
        m_PRW_encounter_type = named(new tTypeWheel(upper, wxID_ANY), "_PRW_encounter_type");
        m_PRW_encounter_type->SetToolTip(wxtr("Select the type of encounter."));
        m_PRW_encounter_start = named(new tTimestamp(upper, wxID_ANY), "_PRW_encounter_start");
        m_PRW_encounter_start->SetToolTip(wxtr("Date and time when the current (!) encounter started."));
        m_PRW_encounter_end = named(new tTimestamp(upper, wxID_ANY), "_PRW_encounter_end");
        m_PRW_encounter_end->SetToolTip(wxtr("Date and time when the current (!) encounter ends."));
        // The fields' natural widths would not fit beside each other: the type
        // takes what is left, the times what a timestamp needs.
        m_PRW_encounter_type->SetMinSize(wxSize(m_PRW_encounter_type->GetSizeFromTextSize(80).x, -1));
        // The sample is as long as a timestamp to the minute, 16 characters, and is measured in
        // the field's own font. GetSizeFromTextSize() then adds the control's margins, and -1
        // leaves the height to the control.
        for (tTimestamp* t : {m_PRW_encounter_start, m_PRW_encounter_end})
            t->SetMinSize(wxSize(t->GetSizeFromTextSize(t->GetTextExtent("0000-00-00 00:00").x).x, -1));
        // Only the type has a proportion. In a row 500 wide, with times of 120 each, an "until" of
        // 30 and three borders of 5, it gets 500 - 240 - 30 - 15 = 215.
        enc_row->Add(m_PRW_encounter_type, item(1, wxRIGHT, 5).CenterVertical());
        enc_row->Add(m_PRW_encounter_start, item(0, wxRIGHT, 5).CenterVertical());
        enc_row->Add(new wxStaticText(upper, wxID_ANY, wxtr("until")), item(0, wxRIGHT, 5).CenterVertical());
        enc_row->Add(m_PRW_encounter_end, item(0).CenterVertical());
        grid->Add(enc_row, item().Expand());
        grid->Add(new wxStaticText(upper, wxID_ANY, wxtr("Purpose ...")), item().CenterVertical());
        // A border: an unframed field on the panel shows no place to type.
        m_TCTRL_rfe = named(new wxTextCtrl(upper, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxBORDER_THEME),
                           "_TCTRL_rfe");
        m_TCTRL_rfe->SetToolTip(
            wxtr("This documents why the encounter takes place.\n\nIt may be due to a patient request or it may be "
                 "prompted by other reasons. Often initially collected at the front desk and put into a waiting list "
                 "comment. May turn out to just be a proxy request for why the patient really is here.\n\nAlso known "
                 "as the Reason For Encounter/Visit (RFE)."));
        grid->Add(m_TCTRL_rfe, item().Expand());
        notelets->Add(grid, item(0, wxBOTTOM, 3).Expand());

        m_NB_soap_editors = named(new tNotebook(upper, wxID_ANY), "_NB_soap_editors");
        // Proportion 1 makes the editors take the height that is left over when the pane grows.
        notelets->Add(m_NB_soap_editors, item(1, wxBOTTOM, 3).Expand());

        // Kept out of the grid above because the notebook stands between them; its label therefore
        // does not line up with the grid's label column.
        auto* aoe_row = new wxBoxSizer(wxHORIZONTAL);
        aoe_row->Add(new wxStaticText(upper, wxID_ANY, wxtr("... summary")), item(0, wxRIGHT, 5).CenterVertical());
        m_TCTRL_aoe = named(new wxTextCtrl(upper, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, wxBORDER_THEME),
                           "_TCTRL_aoe");
        m_TCTRL_aoe->SetToolTip(
            wxtr("This summarizes the outcome/assessment of the consultation from the doctors point of view. Note "
                 "that this summary spans all the problems discussed during this encounter."));
        aoe_row->Add(m_TCTRL_aoe, item(1).CenterVertical());
        notelets->Add(aoe_row, item(0, wxBOTTOM, 3).Expand());

        // The buttons wrap onto a second row where the pane is narrow (a
        // 1024 x 768 screen, the 800 x 600 default window) instead of running
        // out of sight; a group label stays with its first button.
        auto* buttons = new wxWrapSizer(wxHORIZONTAL);
        // Holds a started group until the next button joins it; null means that the next button
        // goes straight into the wrap sizer. Both lambdas share it by reference.
        wxSizer* group = nullptr;
        // Creates a button and places it at once, so the order of the calls is the order on
        // screen. The label and tool tip come as message ids and are translated here.
        auto button = [&](qzI18N::cMsgid label, qzI18N::cMsgid tooltip, const char* name, long style = 0) {
            auto* b = named(make_button(upper, wxID_ANY, wxtr(label), wxtr(tooltip), style), name);
            if (group != nullptr) {
                group->Add(b, item().CenterVertical());
                // Only here does a group enter the wrap sizer. As one item it cannot be torn apart
                // when the row wraps.
                buttons->Add(group, item(0, wxRIGHT | wxBOTTOM, 3));
                group = nullptr;
            } else {
                buttons->Add(b, item(0, wxRIGHT | wxBOTTOM, 3).CenterVertical());
            }
            return b;
        };
        // Must be followed by a button() call before the next group_label(): until then the new
        // sizer belongs to no other sizer, and a second call would replace it.
        auto group_label = [&](qzI18N::cMsgid label, int gap) {
            group = new wxBoxSizer(wxHORIZONTAL);
            // The gap lies inside the group and so moves with it to a new row. Between "Image" and
            // "Encounter:" it adds to that button's right border: 3 + 12 = 15.
            if (gap > 0) group->AddSpacer(gap);
            if (label != nullptr)
                group->Add(new wxStaticText(upper, wxID_ANY, wxtr(label)), item(0, wxRIGHT, 3).CenterVertical());
        };
        // Trace: this sets group, the "New" call puts its button behind the label, adds the pair
        // and clears group, and "Clear" then goes in alone.
        group_label(qzI18N::tr_noop("Notelet:"), 0);
        m_BTN_new_editor = button(qzI18N::tr_noop("&New"),
                                 qzI18N::tr_noop("Open a new progress note editor.\n\nThere is a configuration item on whether to "
                                 "allow several new-episode editors at once."),
                                 "_BTN_new_editor", wxBU_EXACTFIT);
        m_BTN_clear_editor = button(qzI18N::tr_noop("&Clear"), qzI18N::tr_noop("Clear the editor for the displayed progress note."), "_BTN_clear_editor");
        m_BTN_discard_editor =
            button(qzI18N::tr_noop("&Discard"), qzI18N::tr_noop("Discard the editor for the displayed progress note."), "_BTN_discard_editor");
        m_BTN_save_note = button(qzI18N::tr_noop("&Save"), qzI18N::tr_noop("Save the currently displayed progress note under the current encounter."),
                                "_BTN_save_note");
        m_BTN_save_note_under = button(
            qzI18N::tr_noop("Save &under"),
            qzI18N::tr_noop("Save the currently displayed note into an encounter selected from a list of encounters."),
            "_BTN_save_note_under");
        m_BTN_image = button(qzI18N::tr_noop("&Image"), qzI18N::tr_noop("Add a visual progress note for this episode."), "_BTN_image");
        group_label(qzI18N::tr_noop("Encounter:"), 12);
        // Has no marked letter, like the encounter's "Save" below, so that N and S stay with the
        // notelet buttons.
        m_BTN_new_encounter = button(qzI18N::tr_noop("New"),
                                    qzI18N::tr_noop("Start a new encounter. If there are any changes to the current encounter you "
                                    "will be asked whether to save them."),
                                    "_BTN_new_encounter");
        m_BTN_save_encounter = button(qzI18N::tr_noop("Save"), qzI18N::tr_noop("Save the encounter details."), "_BTN_save_encounter");
        // Without a label the group holds just the gap and "Save all", which sets that button off
        // from the encounter pair.
        group_label(nullptr, 12);
        m_BTN_save_all = button(qzI18N::tr_noop("Save &all"), qzI18N::tr_noop("Save encounter details and all progress notes."), "_BTN_save_all");
        // Expand() is needed for the wrapping: the wrap sizer breaks its rows by the width it is
        // given, here that of the pane.
        notelets->Add(buttons, item().Expand());
        upper->SetSizer(notelets);

        // right bottom: hints
        auto* lower = new wxPanel(_splitter_right, wxID_ANY);
        auto* hints = new wxStaticBoxSizer(wxVERTICAL, lower, wxtr("Tips and hints"));
        // Starts empty; proportion 1 and Expand() give it the whole box, so text set later has
        // that room.
        _lbl_hints = named(new wxStaticText(lower, wxID_ANY, wxString()), "_lbl_hints");
        hints->Add(_lbl_hints, item(1).Expand());
        lower->SetSizer(hints);
        _splitter_right->SplitHorizontally(upper, lower);

        // Each half needs a sizer so that its inner splitter follows when the main sash or the
        // window changes the size of the half.
        auto* left_szr = new wxBoxSizer(wxVERTICAL);
        left_szr->Add(_splitter_left, item(1).Expand());
        left->SetSizer(left_szr);
        auto* right_szr = new wxBoxSizer(wxVERTICAL);
        right_szr->Add(_splitter_right, item(1).Expand());
        right->SetSizer(right_szr);
        _splitter_main->SplitVertically(left, right);

        auto* main = new wxBoxSizer(wxVERTICAL);
        main->Add(_splitter_main, item(1).Expand());
        SetSizer(main);
        // Places the children now instead of waiting for the first size event.
        Layout();
    }

protected:
    // All of these are child windows, deleted along with their parents; the pointers must not be
    // deleted.
    wxSplitterWindow* _splitter_main = nullptr;
    wxSplitterWindow* _splitter_left = nullptr;
    wxSplitterWindow* _splitter_right = nullptr;
    // Unlike the boxes on the right, the two on the left are kept, so a derived class can change
    // their titles.
    wxStaticBox* m_SZR_problem_list_staticbox = nullptr;
    wxCheckBox* m_CHBOX_show_closed_episodes = nullptr;
    wxCheckBox* m_CHBOX_irrelevant_issues = nullptr;
    // Kept in its template type, as are the encounter fields and the notebook, so that a derived
    // class can call that type's own methods without a cast.
    tList* m_LCTRL_active_problems = nullptr;
    wxStaticBox* m_SZR_recent_notes_staticbox = nullptr;
    wxTextCtrl* m_TCTRL_recent_notes = nullptr;
    tTypeWheel* m_PRW_encounter_type = nullptr;
    tTimestamp* m_PRW_encounter_start = nullptr;
    tTimestamp* m_PRW_encounter_end = nullptr;
    wxTextCtrl* m_TCTRL_rfe = nullptr;
    tNotebook* m_NB_soap_editors = nullptr;
    wxTextCtrl* m_TCTRL_aoe = nullptr;
    // The nine buttons are all created with wxID_ANY, so handlers have to be bound through these
    // pointers and not by a fixed id.
    wxButton* m_BTN_new_editor = nullptr;
    wxButton* m_BTN_clear_editor = nullptr;
    wxButton* m_BTN_discard_editor = nullptr;
    wxButton* m_BTN_save_note = nullptr;
    wxButton* m_BTN_save_note_under = nullptr;
    wxButton* m_BTN_image = nullptr;
    wxButton* m_BTN_new_encounter = nullptr;
    wxButton* m_BTN_save_encounter = nullptr;
    wxButton* m_BTN_save_all = nullptr;
    wxStaticText* _lbl_hints = nullptr;
};

}  // namespace wxGladeWidgets
