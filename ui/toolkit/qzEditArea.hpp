#pragma once
// The edit-area protocol of the data-entry panels that create or change one
// business object, and the two dialogs that host such a panel.
//
// A panel derives from its layout and from cGenericEditAreaMixin, supplies
// the hooks that fill and check its fields, and calls init_edit_area() at the
// end of its constructor (the hooks need the fields, and a base-class
// constructor cannot reach them). How it stores is not the mixin's: a panel
// over the database stores on a worker (qzEditAreaTasks::cTaskEditAreaOf, in
// cTaskEditAreaDlg2); a panel that keeps its object in memory derives
// cSavingEditAreaMixin and saves in place:
//
//   class cNameEAPnl : public wxPanel, public qzEditArea::cSavingEditAreaMixin {
//   public:
//       cNameEAPnl(wxWindow* parent, std::optional<cName> name = {})
//           : wxPanel(parent) { init_edit_area(name); }
//   protected:
//       bool _valid_for_save() override;   // colour the fields, say whether saving may go ahead
//       bool _save_as_new() override;      // create from the fields, then set_data() (last)
//       bool _save_as_update() override;   // write the fields into data_as<cName>()
//       bool _refresh_as_new() override;
//       bool _refresh_from_existing() override;
//       bool _refresh_as_new_from_existing() override;
//   };
//
//   cGenericEditAreaDlg2 dlg(parent, new cNameEAPnl(parent, name), {.single_entry = true});
//   dlg.SetTitle(...);
//   bool saved = dlg.ShowModal() == wxID_OK;

#include "wxgGenericEditAreaDlg.hpp"
#include "wxgGenericEditAreaDlg2.hpp"

#include <wx/colour.h>

#include <any>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

class wxTextCtrl;

namespace qzEditArea {

enum class eMode { new_, edit, new_from_existing };

// The modes' names, in this order.
inline constexpr std::array<std::string_view, 3> edit_area_modes = {"new", "edit", "new_from_existing"};

std::string_view mode_name(eMode mode);

// What a host dialog's Clear asks of its panel: fill the fields anew.
class cRefreshable {
public:
    virtual ~cRefreshable() = default;
    virtual bool refresh() = 0;
};

// The older protocol: any panel that saves and refreshes itself.
class cSimpleEditArea : public virtual cRefreshable {
public:
    virtual bool save() = 0;
};

// The modes, the bound object and the filling and checking of the fields.
class cGenericEditAreaMixin : public virtual cRefreshable {
public:
    ~cGenericEditAreaMixin() override = default;

    eMode mode() const { return m_mode; }
    // A change of mode refreshes the fields; "edit" needs data.
    void set_mode(eMode mode);
    // By name; a name outside edit_area_modes is std::invalid_argument.
    void set_mode(std::string_view mode);

    // The bound object; an empty std::any is "none". Setting always
    // refreshes; none in mode "edit" is refused.
    const std::any& data() const { return m_data; }
    bool has_data() const { return m_data.has_value(); }
    void set_data(std::any data);
    void set_data(std::nullopt_t) { set_data(std::any()); }
    template <class T>
    void set_data(const std::optional<T>& data)
    {
        set_data(data ? std::any(*data) : std::any());
    }
    // The bound object as T; nullptr without data, std::logic_error when it
    // holds something else.
    template <class T>
    const T* data_as() const
    {
        if (!m_data.has_value()) return nullptr;
        if (const T* p = std::any_cast<T>(&m_data)) return p;
        throw_wrong_data_type(typeid(T));
    }
    template <class T>
    T* data_as()
    {
        return const_cast<T*>(std::as_const(*this).data_as<T>());
    }

    // Checks (and colours) the fields: whether saving may go ahead.
    bool valid_for_save();
    // Fills the fields for the current mode; the new modes also colour them.
    bool refresh() final;

    void display_tctrl_as_valid(wxTextCtrl* tctrl, bool valid);
    void display_ctrl_as_valid(wxWindow* ctrl, bool valid);

    // Shown as status text by the host dialog after "Add another".
    std::optional<std::string> successful_save_msg;

protected:
    cGenericEditAreaMixin() = default;

    void require_initialised() const;
    std::string class_name() const;

    // Runs _refresh_as_new once, then binds `data` (mode "edit") when given.
    void init_edit_area(std::any data = {});
    void init_edit_area(std::nullopt_t) { init_edit_area(std::any()); }
    template <class T>
    void init_edit_area(const std::optional<T>& data)
    {
        init_edit_area(data ? std::any(*data) : std::any());
    }

    virtual bool _valid_for_save() = 0;
    virtual bool _refresh_as_new() = 0;
    virtual bool _refresh_from_existing() = 0;
    virtual bool _refresh_as_new_from_existing() = 0;

private:
    [[noreturn]] void throw_wrong_data_type(const std::type_info& wanted) const;

    eMode m_mode = eMode::new_;
    std::any m_data;
    bool m_initialised = false;
    std::optional<wxColour> m_valid_colour;  // the system window colour, read on first use
};

// A mixin panel that saves in place, on the GUI thread: for objects kept in
// memory. A panel whose store reaches the database is a task edit area.
class cSavingEditAreaMixin : public cGenericEditAreaMixin, public cSimpleEditArea {
public:
    // Checks the fields, then saves as new (moving to mode "edit" on the new
    // object) or as update.
    bool save() final;

protected:
    virtual bool _save_as_new() = 0;
    virtual bool _save_as_update() = 0;
};

struct cDlgOptions {
    wxWindowID id = wxID_ANY;
    std::string title = {};  // empty: the layout's title
    wxPoint pos = wxDefaultPosition;
    wxSize size = wxDefaultSize;
    long style = -1;  // -1: the layout's style
};

struct cDlg2Options {
    wxWindowID id = wxID_ANY;
    std::string title = {};
    wxPoint pos = wxDefaultPosition;
    wxSize size = wxDefaultSize;
    long style = -1;
    bool single_entry = false;  // hides "Add another"
};

// Save, an optional left extra button, Add another, Revert or Clear, Cancel.
class cGenericEditAreaDlg2 : public wxGladeWidgets::wxgGenericEditAreaDlg2 {
public:
    // The left extra button: label, tooltip, and a callback that receives the
    // panel's data; a true result ends the dialog with wxID_OK.
    struct cExtraButton {
        std::string label;
        std::string tooltip;
        std::function<bool(const std::any& data)> callback;
    };

    // `edit_area` must derive from cSavingEditAreaMixin (else
    // std::invalid_argument); the dialog becomes its parent.
    cGenericEditAreaDlg2(wxWindow* parent, wxWindow* edit_area, cDlg2Options options = {});

    // None hides the button.
    void set_left_extra_button(std::optional<cExtraButton> button);

    cGenericEditAreaMixin& edit_area() { return *m_edit_area; }
    wxWindow* edit_area_window() { return m_edit_area_window; }

protected:
    // For a host that stores the area itself (overriding Save and Add
    // another): `edit_area` need only derive from cGenericEditAreaMixin.
    struct cStoredByHost {};
    cGenericEditAreaDlg2(wxWindow* parent, wxWindow* edit_area, cDlg2Options options, cStoredByHost);

    void _on_save_button_pressed(wxCommandEvent& event) override;
    void _on_left_extra_button_pressed(wxCommandEvent& event) override;
    void _on_forward_button_pressed(wxCommandEvent& event) override;
    void _on_revert_button_pressed(wxCommandEvent& event) override;
    void _on_clear_button_pressed(wxCommandEvent& event) override;

private:
    void update_buttons();

    wxWindow* m_edit_area_window;
    cGenericEditAreaMixin* m_edit_area;
    cSimpleEditArea* m_saving = nullptr;  // none when the host stores
    bool m_single_entry;
    std::optional<cExtraButton> m_left_extra;
};

// Save, Clear, Cancel around a panel that offers save() and refresh().
class cGenericEditAreaDlg : public wxGladeWidgets::wxgGenericEditAreaDlg {
public:
    // `edit_area` must derive from cSimpleEditArea (else std::invalid_argument).
    cGenericEditAreaDlg(wxWindow* parent, wxWindow* edit_area, cDlgOptions options = {});

    cRefreshable& edit_area() { return *m_edit_area; }

protected:
    // For a host that stores the area itself (overriding Save): `edit_area`
    // need only offer refresh().
    struct cStoredByHost {};
    cGenericEditAreaDlg(wxWindow* parent, wxWindow* edit_area, cDlgOptions options, cStoredByHost);

    void _on_save_button_pressed(wxCommandEvent& event) override;
    void _on_clear_button_pressed(wxCommandEvent& event) override;

private:
    void place(wxWindow* edit_area);

    cRefreshable* m_edit_area;
    cSimpleEditArea* m_saving = nullptr;  // none when the host stores
};

}  // namespace qzEditArea
