#pragma once
// The allergies of the active patient: the allergy editor and the allergy
// manager, the one place where allergies and the allergy state are
// documented (from the EMR menu, the header's allergy field and an intake
// turned into an allergy).
//
// The manager reads the patient's state and allergies on the task runner
// and writes nothing by being opened. Each of its stores (an allergy, a
// deletion, a confirmed state) is one task and one unit, with the buttons
// disabled until the answer: a store that meets a row changed at another
// workstation keeps the editor's input and says so; the state's last
// confirmation is set only with a store that succeeded. Deleting the last
// allergy puts the state back to unknown, which the manager then shows so
// that "no known allergies" can be confirmed.

#include "wxgAllergyEditAreaPnl.hpp"
#include "wxgAllergyManagerDlg.hpp"

#include "qzAllergy.hpp"
#include "qzDateTimeInput.hpp"
#include "qzListWidgets.hpp"
#include "qzPhraseWheel.hpp"
#include "qzTasks.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qzAllergyWidgets {

// ---------------------------------------------------------------------------
// window-free logic

// The manager's list row: translated type, "definite" or empty, trigger,
// reaction (empty when none).
std::vector<std::string> allergy_row(const qzAllergy::cAllergy& allergy);

enum class eStateChoice { unknown, none, some };

// What the state half shows.
struct cStateView {
    std::string state_text;           // the state's text, unknown without a state row
    std::string last_confirmed_text;  // "<allergy state unasked>" when never confirmed
    eStateChoice selected = eStateChoice::unknown;
    bool unknown_enabled = true;
    bool none_enabled = true;
    std::optional<std::string> comment{};  // shown when the state has one
    bool operator==(const cStateView&) const = default;
};
// From the stored state and whether allergies are listed: with allergies
// only "Has allergies" can be chosen (whatever is stored).
cStateView state_view(const std::optional<qzAllergy::cAllergyState>& state, bool allergies_listed);

// The choice as stored: none, 0 or 1.
std::optional<std::int64_t> has_allergy_of(eStateChoice choice);

// ---------------------------------------------------------------------------
// the editor

// An allergy as the manager stores it: the one held (none: a new one) and
// the fields.
struct cAllergySave {
    std::optional<qzAllergy::cAllergy> held;
    qzAllergy::cAllergyInput input;
};

class cAllergyEditAreaPnl
    : public wxGladeWidgets::wxgAllergyEditAreaPnl<qzDateTimeInput::cFuzzyTimestampInput, qzPhraseWheel::cPhraseWheel> {
public:
    explicit cAllergyEditAreaPnl(wxWindow* parent, wxWindowID id = wxID_ANY);

    // Forgets the held allergy: an empty form for a new one.
    void clear();
    // Shows `allergy` (held from now on), or the held one, or an empty
    // form (date noted today, "Allergy" and "Definite").
    void refresh(std::optional<qzAllergy::cAllergy> allergy = std::nullopt);
    // The validity check (a trigger, a readable date noted; a failing field
    // is marked and takes the focus) and what to store; none when the check
    // failed, or when there is no held allergy and `can_create` is false
    // ("Creating new allergy not allowed.").
    std::optional<cAllergySave> prepare_save(bool can_create = true);

    const std::optional<qzAllergy::cAllergy>& held() const { return m_held; }
    // The patient whose own entries the type-ahead offers.
    void set_patient(std::optional<std::int64_t> pk_patient);

private:
    void mark(wxWindow* field, bool valid);

    std::optional<qzAllergy::cAllergy> m_held;
};

// ---------------------------------------------------------------------------
// the manager

class cAllergyManagerDlg
    : public wxGladeWidgets::wxgAllergyManagerDlg<qzListWidgets::cReportListCtrl, cAllergyEditAreaPnl> {
public:
    // For the active patient; without one the dialog shows nothing and
    // refuses every store.
    explicit cAllergyManagerDlg(wxWindow* parent, wxWindowID id = wxID_ANY);

    // A read or a store is on its way (tests).
    bool busy() const { return m_load.pending() || m_storing; }
    cAllergyEditAreaPnl& editor() { return *m_PNL_edit_area; }
    qzListWidgets::cReportListCtrl& list() { return *m_LCTRL_allergies; }

    // Reads state and allergies again and shows them.
    void reload();

protected:
    void _on_confirm_button_pressed(wxCommandEvent& event) override;
    void _on_save_details_button_pressed(wxCommandEvent& event) override;
    void _on_clear_button_pressed(wxCommandEvent& event) override;
    void _on_delete_button_pressed(wxCommandEvent& event) override;
    void _on_dismiss_button_pressed(wxCommandEvent& event) override;
    void _on_list_item_selected(wxListEvent& event) override;

private:
    void show(qzAllergy::cAllergyOverview overview);
    void show_state(const cStateView& view);
    void select_choice(eStateChoice choice);
    eStateChoice chosen() const;
    // Runs a store on the task runner with the buttons disabled; `done`
    // gets whether it succeeded, its failure is shown in the status line.
    template <class Work, class Done>
    void store(Work work, Done done);
    void update_buttons();

    std::optional<std::int64_t> m_pk_patient;
    std::optional<std::int64_t> m_encounter;
    std::optional<qzAllergy::cAllergyState> m_state;
    bool m_storing = false;
    qzTasks::cLifetime m_lifetime;
    qzTasks::cLatest m_load;  // last: its end drops a pending answer
};

// Shows the manager modally for the active patient; without one only the
// status text `no_patient_msg`. True when it was shown.
bool manage_allergies(wxWindow* parent, const std::string& no_patient_msg);

}  // namespace qzAllergyWidgets
