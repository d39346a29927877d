/*
 * Runs a data-entry panel as a small state machine of mode plus bound object, and hosts such
 * panels in two dialogs. Changes of mode or data in the mixin end in refresh(), which picks the
 * panel's fill hook by mode. save() checks the fields, calls the storing hook for the mode and
 * moves a new entry on to "edit". The dialogs swap a placeholder for the panel, then turn button
 * presses into save() and refresh() on it, closing only on a true result. A mixin panel must have
 * run init_edit_area() before a dialog takes it, because the dialog's constructor already
 * refreshes it.
 */
#include "qzEditArea.hpp"

#include "qzDispatcherEvents.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzScreenFit.hpp"

#include <wx/button.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <stdexcept>

namespace qzEditArea {

namespace {

// Builds the text for the error messages from the array itself: "['new', 'edit',
// 'new_from_existing']".
std::string modes_as_list()
{
    std::string s = "[";
    for (std::size_t i = 0; i < edit_area_modes.size(); ++i) {
        if (i > 0) s += ", ";
        s += "'" + std::string(edit_area_modes[i]) + "'";
    }
    return s + "]";
}

}  // namespace

// The enumerator's value is the index, so the enum and the array must keep the same order. A value
// past the end throws std::out_of_range.
std::string_view mode_name(eMode mode) { return edit_area_modes.at(static_cast<std::size_t>(mode)); }

// ---------------------------------------------------------------------------
// the mixin

std::string cGenericEditAreaMixin::class_name() const { return qzGuiHelpers::class_name(typeid(*this)); }

void cGenericEditAreaMixin::require_initialised() const
{
    if (!m_initialised) throw std::logic_error("[" + class_name() + "] edit area used before init_edit_area()");
}

// Reached from data_as() when std::any_cast finds another type. The cast wants the exact stored
// type, so asking for a base class of the bound object ends here too.
void cGenericEditAreaMixin::throw_wrong_data_type(const std::type_info& wanted) const
{
    throw std::logic_error("[" + class_name() + "] data is a [" + qzGuiHelpers::class_name(m_data.type()) +
                           "], not a [" + qzGuiHelpers::class_name(wanted) + "]");
}

void cGenericEditAreaMixin::init_edit_area(std::any data)
{
    // Set first, because set_data() and set_mode() below refuse to run without it.
    m_initialised = true;
    _refresh_as_new();
    if (data.has_value()) {
        // Data goes in before the mode, since "edit" is refused while nothing is bound. The mode
        // is still "new" here, so this call runs _refresh_as_new() again and checks the fields;
        // set_mode() then fills them from the object.
        set_data(std::move(data));
        set_mode(eMode::edit);
    }
}

void cGenericEditAreaMixin::set_mode(std::string_view mode)
{
    for (std::size_t i = 0; i < edit_area_modes.size(); ++i) {
        if (edit_area_modes[i] == mode) {
            set_mode(static_cast<eMode>(i));
            return;
        }
    }
    throw std::invalid_argument(
        qzI18N::subst("[%s] <mode> must be in %s", std::vector<std::string>{class_name(), modes_as_list()}));
}

void cGenericEditAreaMixin::set_mode(eMode mode)
{
    require_initialised();
    if (static_cast<std::size_t>(mode) >= edit_area_modes.size())
        throw std::invalid_argument(
            qzI18N::subst("[%s] <mode> must be in %s", std::vector<std::string>{class_name(), modes_as_list()}));
    if (mode == eMode::edit && !m_data.has_value())
        throw std::invalid_argument(qzI18N::subst("[%s] <mode> \"edit\" needs data value", {class_name()}));
    // Setting the current mode again does not refill the fields; a caller who wants that calls
    // refresh().
    if (mode == m_mode) return;
    m_mode = mode;
    refresh();
}

void cGenericEditAreaMixin::set_data(std::any data)
{
    require_initialised();
    // Checked before the assignment, so a refused call leaves the old object bound and the fields
    // untouched.
    if (!data.has_value() && m_mode == eMode::edit)
        throw std::invalid_argument(qzI18N::subst("[%s] <mode> \"edit\" needs data value", {class_name()}));
    m_data = std::move(data);
    refresh();
}

bool cGenericEditAreaMixin::valid_for_save()
{
    require_initialised();
    return _valid_for_save();
}

// Returns false with the mode unchanged when the check or the storing hook fails, so the user can
// correct the fields and try again.
bool cSavingEditAreaMixin::save()
{
    if (!valid_for_save()) return false;
    switch (mode()) {
        case eMode::new_:
        case eMode::new_from_existing:
            if (!_save_as_new()) return false;
            // _save_as_new() must have bound the new object by now, or this throws. The change of
            // mode also refills the fields from that object.
            set_mode(eMode::edit);
            return true;
        case eMode::edit:
            return _save_as_update();
    }
    throw std::invalid_argument(
        qzI18N::subst("[%s] <mode> must be in %s", std::vector<std::string>{class_name(), modes_as_list()}));
}

// The return value is the fill hook's. In the two new modes _valid_for_save() runs only to colour
// the fields, so its answer is dropped.
bool cGenericEditAreaMixin::refresh()
{
    require_initialised();
    switch (m_mode) {
        case eMode::new_: {
            bool result = _refresh_as_new();
            _valid_for_save();
            return result;
        }
        case eMode::edit:
            return _refresh_from_existing();
        case eMode::new_from_existing: {
            bool result = _refresh_as_new_from_existing();
            _valid_for_save();
            return result;
        }
    }
    throw std::invalid_argument(
        qzI18N::subst("[%s] <mode> must be in %s", std::vector<std::string>{class_name(), modes_as_list()}));
}

void cGenericEditAreaMixin::display_tctrl_as_valid(wxTextCtrl* tctrl, bool valid)
{
    display_ctrl_as_valid(tctrl, valid);
}

void cGenericEditAreaMixin::display_ctrl_as_valid(wxWindow* ctrl, bool valid)
{
    // Read once per panel and kept, so later calls restore the same background after pink.
    if (!m_valid_colour) m_valid_colour = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW);
    ctrl->SetBackgroundColour(valid ? *m_valid_colour : wxColour("pink"));
    ctrl->Refresh();
}

// ---------------------------------------------------------------------------
// cGenericEditAreaDlg2

namespace {
// The most of a display's work area that an edit area's fields are given:
// what the title bar, the buttons and the borders leave.
wxSize edit_area_room(const wxRect& work_area)
{
    // A 1024 x 768 work area leaves 984 x 628. The floor of 0 keeps a tiny display from giving a
    // negative size.
    return {std::max(0, work_area.width - 40), std::max(0, work_area.height - 140)};
}
}  // namespace

cGenericEditAreaDlg2::cGenericEditAreaDlg2(wxWindow* parent, wxWindow* edit_area, cDlg2Options options)
    : cGenericEditAreaDlg2(parent, edit_area, options, cStoredByHost{})
{
    // The delegated constructor has finished by now, so the panel is already the dialog's child,
    // and a throw below destroys it together with the dialog.
    m_saving = dynamic_cast<cSavingEditAreaMixin*>(edit_area);
    if (m_saving == nullptr)
        throw std::invalid_argument(qzI18N::subst(
            "[%s]: edit area instance does not save itself: it goes into cTaskEditAreaDlg2", {"cGenericEditAreaDlg2"}));
}

cGenericEditAreaDlg2::cGenericEditAreaDlg2(wxWindow* parent, wxWindow* edit_area, cDlg2Options options,
                                           cStoredByHost)
    : wxgGenericEditAreaDlg2(parent, options.id, qzGuiHelpers::to_wx(options.title), options.pos, options.size,
                             options.style),
      m_edit_area_window(edit_area),
      m_edit_area(dynamic_cast<cGenericEditAreaMixin*>(edit_area)),
      m_single_entry(options.single_entry)
{
    // Must precede the button setup, which asks the panel whether it has data. A throw here comes
    // before the reparenting, so the panel stays with its former parent.
    if (m_edit_area == nullptr)
        throw std::invalid_argument(
            qzI18N::subst("[%s]: edit area instance must be child of cGenericEditAreaMixin", {"cGenericEditAreaDlg2"}));
    set_left_extra_button(std::nullopt);

    // The panel takes the placeholder's place.
    wxWindow* placeholder_parent = m_PNL_ea->GetParent();
    // Detached before it is destroyed, so the sizer keeps no item for a dead window.
    _szr_ea->Detach(m_PNL_ea);
    m_PNL_ea->Destroy();
    m_PNL_ea = nullptr;
    wxSize min_size = edit_area->GetMinSize();
    // A scrolling edit area asks its sizer for no more than a scroll bar:
    // it gets the room its fields need, as far as the screen has it, and
    // scrolls only on a screen too small for them.
    if (wxSizer* fields = edit_area->GetSizer()) {
        const wxSize needed = fields->GetMinSize();
        const wxSize room = edit_area_room(qzScreenFit::work_area_of(parent != nullptr ? parent : this));
        // Raises the minimum to what the fields need, capped by the room. Fields needing 700 x 900
        // with a room of 984 x 628 get 700 x 628 and scroll vertically.
        min_size.x = std::max(min_size.x, std::min(needed.x, room.x));
        min_size.y = std::max(min_size.y, std::min(needed.y, room.y));
    }
    // The panel must share the parent of the sizer's other windows before it is added to the
    // sizer.
    edit_area->Reparent(placeholder_parent);
    _szr_ea->Add(edit_area, wxSizerFlags(1).Expand());
    _szr_ea->SetMinSize(min_size);
    _szr_ea->Fit(edit_area);

    update_buttons();
    _szr_main->Fit(this);
    Layout();
    qzScreenFit::fit_to_display(this);
    // Throws std::logic_error if the panel never called init_edit_area().
    m_edit_area->refresh();
}

// Shows Revert when an object is bound and Clear when none is, so it has to run again after
// anything that may bind one.
void cGenericEditAreaDlg2::update_buttons()
{
    m_BTN_forward->Enable(!m_single_entry);
    m_BTN_forward->Show(!m_single_entry);

    bool bound = m_edit_area->has_data();
    m_BTN_clear->Enable(!bound);
    m_BTN_clear->Show(!bound);
    m_BTN_revert->Enable(bound);
    m_BTN_revert->Show(bound);

    bool extra = m_left_extra.has_value();
    m_BTN_extra_left->Enable(extra);
    m_BTN_extra_left->Show(extra);
    Layout();
}

void cGenericEditAreaDlg2::set_left_extra_button(std::optional<cExtraButton> button)
{
    if (button) {
        // Tested before any change, so a refused button leaves the earlier one in place.
        if (!button->callback)
            throw std::invalid_argument(
                qzI18N::subst("<left extra button> callback is not a callable: %s", {"<empty function>"}));
        m_BTN_extra_left->SetLabel(qzGuiHelpers::to_wx(button->label));
        m_BTN_extra_left->SetToolTip(qzGuiHelpers::to_wx(button->tooltip));
    }
    m_left_extra = std::move(button);
    update_buttons();
}

void cGenericEditAreaDlg2::_on_save_button_pressed(wxCommandEvent&)
{
    if (m_saving != nullptr && m_saving->save()) qzGuiHelpers::end_dialog(this, wxID_OK);
}

void cGenericEditAreaDlg2::_on_left_extra_button_pressed(wxCommandEvent&)
{
    if (!m_left_extra) return;
    // A copy: the callback may replace the button definition.
    auto callback = m_left_extra->callback;
    // The callback gets the bound object, which is an empty std::any when there is none; a false
    // result keeps the dialog open.
    if (callback(m_edit_area->data())) qzGuiHelpers::end_dialog(this, wxID_OK);
}

void cGenericEditAreaDlg2::_on_forward_button_pressed(wxCommandEvent&)
{
    if (m_saving == nullptr || !m_saving->save()) return;
    if (m_edit_area->successful_save_msg) qzDispatcher::send_statustext(*m_edit_area->successful_save_msg, true);
    // The save left the panel in "edit", so this is a real change and refills the fields. The
    // stored object stays bound as the template for the next entry, which makes update_buttons()
    // show Revert.
    m_edit_area->set_mode(eMode::new_from_existing);
    update_buttons();
    Layout();
    _szr_main->Fit(this);
    Refresh();
    m_edit_area->refresh();
}

// Revert and Clear make the same call; the panel's mode decides whether fields are reloaded from
// the object or filled as new.
void cGenericEditAreaDlg2::_on_revert_button_pressed(wxCommandEvent&) { m_edit_area->refresh(); }

void cGenericEditAreaDlg2::_on_clear_button_pressed(wxCommandEvent&) { m_edit_area->refresh(); }

// ---------------------------------------------------------------------------
// cGenericEditAreaDlg

cGenericEditAreaDlg::cGenericEditAreaDlg(wxWindow* parent, wxWindow* edit_area, cDlgOptions options)
    : wxgGenericEditAreaDlg(parent, options.id, qzGuiHelpers::to_wx(options.title), options.pos, options.size,
                            options.style),
      m_edit_area(dynamic_cast<cRefreshable*>(edit_area)),
      m_saving(dynamic_cast<cSimpleEditArea*>(edit_area))
{
    // One test covers both pointers: cSimpleEditArea derives from cRefreshable, so a panel that
    // passes also has a valid m_edit_area.
    if (m_saving == nullptr)
        throw std::invalid_argument(
            qzI18N::subst("[%s]: edit area instance must offer save() and refresh()", {"cGenericEditAreaDlg"}));
    place(edit_area);
}

// Leaves m_saving null, so the Save handler here does nothing and the derived host must override
// it.
cGenericEditAreaDlg::cGenericEditAreaDlg(wxWindow* parent, wxWindow* edit_area, cDlgOptions options, cStoredByHost)
    : wxgGenericEditAreaDlg(parent, options.id, qzGuiHelpers::to_wx(options.title), options.pos, options.size,
                            options.style),
      m_edit_area(dynamic_cast<cRefreshable*>(edit_area))
{
    if (m_edit_area == nullptr)
        throw std::invalid_argument(
            qzI18N::subst("[%s]: edit area instance must offer refresh()", {"cGenericEditAreaDlg"}));
    place(edit_area);
}

void cGenericEditAreaDlg::place(wxWindow* edit_area)
{
    // The placeholder goes entirely: left in place it would show as an
    // empty patch at the dialog's corner.
    _szr_ea->Detach(m_PNL_ea);
    m_PNL_ea->Destroy();
    m_PNL_ea = nullptr;
    // Reparented before it joins the sizer, and refreshed last, once the dialog has its final
    // layout.
    edit_area->Reparent(this);
    _szr_ea->Add(edit_area, wxSizerFlags(1).Expand().Border(wxALL, 4));
    Layout();
    _szr_main->Fit(this);
    Refresh();
    m_edit_area->refresh();
}

void cGenericEditAreaDlg::_on_save_button_pressed(wxCommandEvent&)
{
    // A false save() leaves the dialog open with the panel as it is.
    if (m_saving != nullptr && m_saving->save()) qzGuiHelpers::end_dialog(this, wxID_OK);
}

void cGenericEditAreaDlg::_on_clear_button_pressed(wxCommandEvent&) { m_edit_area->refresh(); }

}  // namespace qzEditArea
