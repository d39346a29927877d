#pragma once
// The patient header: the strip above the plugin notebook that always shows
// who the active patient is. The picture, the active-patient selector (the
// user types there to find and activate a person), a label with gender
// symbol, date of birth and age, the red "Caveat" field that condenses the
// patient's allergies, and the patient's tag images.
//
// It follows the active patient (post_patient_selection) and the database
// change signals of the patient's names, identity, allergies and tags; all
// receivers run on the GUI thread. What needs the database (allergies, tags,
// a re-read person) is read on the task runner, so the GUI thread never
// waits; an answer that arrives after the patient changed is dropped. Once
// no patient is active the header shows no patient data.

#include "qzAllergy.hpp"
#include "qzDemographicsWidgets.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzPatPicWidgets.hpp"
#include "qzPatSearchWidgets.hpp"
#include "qzPerson.hpp"
#include "qzTasks.hpp"
#include "wxgTopPanel.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class wxMouseEvent;

namespace qzTopPanel {

// ---------------------------------------------------------------------------
// window-free logic

// "♀  14 Mar 1980 (46y 2m)", on the birthday "... (46y today !)"; for a
// deceased person "♀  14.Mar 1980 - 02.Jan 2020 (✝39y 9m)". Dates in the
// user's locale; the age is the person's medical age.
std::string age_label(qzPerson::cIdentity& person);

struct cAllergyDisplay {
    std::string field;    // the text of the Caveat field
    std::string tooltip;  // its tooltip
    bool operator==(const cAllergyDisplay&) const = default;
};

// From the patient's allergy state (none: not recorded, shown as unknown)
// and allergies: the field lists the allergies proper (not intolerances),
// each allergen cut to ten characters and an ellipsis, else the state's
// symbol; the date of the last confirmation follows in parentheses. The
// tooltip spells out the state, the confirmation, the comment and every
// allergy and intolerance.
cAllergyDisplay allergy_display(const std::optional<qzAllergy::cAllergyState>& state,
                                const std::vector<qzAllergy::cAllergy>& allergies);

// Reads the state and the allergies of the patient and formats them. Never
// creates a state (the clinical record did when it was opened). Database
// work: call it on a worker.
cAllergyDisplay read_allergy_display(std::int64_t pk_patient);

// ---------------------------------------------------------------------------

class cMainTopPanel
    : public wxGladeWidgets::wxgTopPanel<qzPatPicWidgets::cPatientPicture, qzPatSearchWidgets::cActivePatientSelector,
                                         qzDemographicsWidgets::cImageTagPresenterPnl> {
public:
    cMainTopPanel(wxWindow* parent, wxWindowID id = wxID_ANY);
    ~cMainTopPanel() override;

    // What the header shows (tests, the remote control).
    std::string age_text() const;
    std::string allergy_text() const;
    std::string allergy_tooltip() const;
    const qzDemographicsWidgets::cImageTagPresenterPnl& tag_strip() const { return *m_PNL_tags; }
    const qzPatPicWidgets::cPatientPicture& picture() const { return *patient_picture; }
    // A read of the age label's or the allergies' data is on its way.
    bool loading() const { return m_age_load.pending() || m_allergy_load.pending(); }

private:
    void on_post_patient_selection();
    void on_person_mod_db();
    void on_allergies_mod_db();
    void on_tags_mod_db();
    void show_no_patient();
    void reload_allergies(std::int64_t pk_patient);
    void reload_age_label(std::int64_t pk_patient);
    void set_age_label(const std::string& text);
    void on_allergies_double_click(wxMouseEvent& event);
    void keep_selector_free_of_tooltip();
    // The signal's person key (a text) names the active patient, or nobody.
    static bool concerns_active_patient(const qzDispatcher::cRowsChanged& event);

    bool m_remote_controlled = false;
    qzTasks::cLatest m_age_load;
    qzTasks::cLatest m_allergy_load;
};

}  // namespace qzTopPanel
