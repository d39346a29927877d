#pragma once
// The keyword popups of the notebooked progress-note lines: a past-history
// item (health issue) and a vaccination, each a small modal dialog shown at
// the caret. On OK a dialog hands its entry to the editor's data holder and
// its summary to the line, which embeds it; the entry is stored with the
// note, in the note's unit of work (qzClinicalRecord::store_bundle_note).
//
// GUI thread.

#include "qzClinicalRecord.hpp"
#include "qzDateTimeInterval.hpp"
#include "qzDateTime.hpp"
#include "qzResizingWidgets.hpp"

#include <wx/dialog.h>

#include <any>
#include <cstdint>
#include <optional>
#include <string>

class wxCheckBox;
class wxTextCtrl;

namespace qzDateTimeInput {
class cDateInputPhraseWheel;
}
namespace qzVaccWidgets {
class cBatchNoPhraseWheel;
class cVaccinePhraseWheel;
}
namespace qzSOAPWidgets {

inline constexpr const char* k_popup_health_issue = "health_issue";
inline constexpr const char* k_popup_vaccination = "vaccination";

// What the health-issue popup delivers.
struct cHealthIssueEntry {
    std::string description;
    std::optional<qzDateTime::cInterval> age_noted{};
    std::optional<std::string> laterality{};  // "s", "d" or "sd"
    bool is_active = true;
    bool clinically_relevant = true;
};
// "asthma (left, noted at 12y)"
std::string summary_of(const cHealthIssueEntry& entry);

// What the vaccination popup delivers.
struct cVaccinationEntry {
    std::int64_t pk_vaccine = 0;
    std::string vaccine;  // as the vaccine field showed it
    qzDateTime::cDateTime date_given;
    std::optional<std::string> batch_no{};
    std::optional<std::string> site{};
    bool anamnestic = false;  // reported by the patient, not given here
};
// "Tetanus vaccine, batch AB12, 2026-05-12"
std::string summary_of(const cVaccinationEntry& entry);

// What the note stores of an entry (the vaccination under the note's
// episode and encounter, given by the current provider); the popups
// deliver this as their data.
qzClinicalRecord::cNoteEntry note_entry_of(const cHealthIssueEntry& entry);
qzClinicalRecord::cNoteEntry note_entry_of(const cVaccinationEntry& entry);

// The line's actions of the two popups.
qzResizingWidgets::cPopupKeyword health_issue_popup();
struct cVaccinationPopupOptions {
    bool anamnestic = false;
};
qzResizingWidgets::cPopupKeyword vaccination_popup(cVaccinationPopupOptions options);

// Untitled. OK needs a condition and, when one is typed, an age that reads
// as an interval; otherwise the field is marked, the status line says why
// and the dialog stays.
class cHealthIssuePopupDlg : public wxDialog, public qzResizingWidgets::cKeywordPopup {
public:
    explicit cHealthIssuePopupDlg(const qzResizingWidgets::cPopupFactoryArgs& args);
    std::string get_summary() const override;
    const std::optional<cHealthIssueEntry>& entry() const { return m_entry; }

private:
    void on_ok(wxCommandEvent& event);

    qzResizingWidgets::cDataSink m_sink;
    std::optional<cHealthIssueEntry> m_entry;
    wxTextCtrl* m_TCTRL_condition = nullptr;
    wxTextCtrl* m_TCTRL_age_noted = nullptr;
    wxCheckBox* m_CHBOX_left = nullptr;
    wxCheckBox* m_CHBOX_right = nullptr;
    wxCheckBox* m_CHBOX_active = nullptr;
    wxCheckBox* m_CHBOX_relevant = nullptr;
};

// "Enter vaccination given". OK needs a date, a vaccine picked from the
// list and, for a vaccination given here, its batch number.
class cVaccinationPopupDlg : public wxDialog, public qzResizingWidgets::cKeywordPopup {
public:
    cVaccinationPopupDlg(const qzResizingWidgets::cPopupFactoryArgs& args, cVaccinationPopupOptions options);
    std::string get_summary() const override;
    const std::optional<cVaccinationEntry>& entry() const { return m_entry; }

private:
    void on_ok(wxCommandEvent& event);
    void vaccine_left();

    qzResizingWidgets::cDataSink m_sink;
    cVaccinationPopupOptions m_options;
    std::optional<cVaccinationEntry> m_entry;
    qzDateTimeInput::cDateInputPhraseWheel* m_PRW_date_given = nullptr;
    qzVaccWidgets::cVaccinePhraseWheel* m_PRW_vaccine = nullptr;
    qzVaccWidgets::cBatchNoPhraseWheel* m_PRW_batch = nullptr;
    wxTextCtrl* m_TCTRL_site = nullptr;
};

}  // namespace qzSOAPWidgets
