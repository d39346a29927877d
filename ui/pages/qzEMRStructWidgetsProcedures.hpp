#pragma once
// The procedures performed on the active patient: their list manager, their
// editor and the type-ahead field of the patient's hospital stays. A
// procedure took place either during a hospital stay (and is filed under
// the stay's episode) or at a place under an episode of its own. The
// editor stores as a task; the list is read on a task worker.

#include "qzDateTimeInput.hpp"
#include "qzEMRStructItemsProblems.hpp"
#include "qzEMRStructWidgets.hpp"
#include "qzEditArea.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzListWidgets.hpp"
#include "qzPhraseWheel.hpp"
#include "qzTasks.hpp"
#include "wxgProcedureEAPnl.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qzEMRStructWidgets {

// The stays of the patient given when it is built whose hospital, episode
// or health issue matches; only a chosen stay is taken.
class cHospitalStayPhraseWheel : public qzPhraseWheel::cPhraseWheel {
public:
    explicit cHospitalStayPhraseWheel(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& value = {},
                                      const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                                      long style = 0);
    void set_patient(std::optional<std::int64_t> pk_patient);
};

class cProcedureEAPnl
    : public wxGladeWidgets::wxgProcedureEAPnl<qzPhraseWheel::cPhraseWheel, qzDateTimeInput::cFuzzyTimestampInput,
                                               cEpisodeSelectionPhraseWheel, cHospitalStayPhraseWheel>,
      public qzEditArea::cGenericEditAreaMixin,
      public qzEditAreaTasks::cTaskEditAreaOf<qzResult::cResult<qzEMRStructItems::cPerformedProcedure>> {
public:
    explicit cProcedureEAPnl(wxWindow* parent,
                             std::optional<qzEMRStructItems::cPerformedProcedure> procedure = std::nullopt,
                             wxWindowID id = wxID_ANY);

    std::optional<cJob> save_job() override;
    bool saved(qzResult::cResult<qzEMRStructItems::cPerformedProcedure> answer) override;
    void save_failed(std::exception_ptr error) override;

    // The details of the chosen stay are being read.
    bool reading_stay() const { return m_stay_read.pending(); }

    // The reactions to leaving a field (also run by the checks' callers).
    void on_stay_chosen();
    void on_location_left();
    void on_date_left();
    void on_end_left();
    void on_ongoing_toggled();

protected:
    // Every rule is applied and marks its fields; any failure posts
    // "Cannot save procedure.".
    bool _valid_for_save() override;
    bool _refresh_as_new() override;
    bool _refresh_from_existing() override;
    bool _refresh_as_new_from_existing() override { return _refresh_as_new(); }

private:
    std::optional<qzDateTime::cDateTime> timestamp_of(qzDateTimeInput::cFuzzyTimestampInput& field);
    std::optional<std::int64_t> chosen_stay();
    void show_stay_details(std::optional<std::int64_t> pk_stay);
    void add_stay();
    void show_all_valid();

    // The check that follows an emptied form only colours the fields: its
    // status text would greet the user before anything was entered.
    bool m_colour_only = false;
    qzTasks::cLatest m_stay_read;  // last: drops a pending answer
};

// The list row of a procedure: when (with " (ongoing)" or " - <end>"),
// where, episode, procedure.
qzListWidgets::cRow procedure_row(const qzEMRStructItems::cPerformedProcedure& procedure);

// Modal editor; a new procedure without one. True when saved.
bool edit_procedure(wxWindow* parent,
                    const std::optional<qzEMRStructItems::cPerformedProcedure>& procedure = std::nullopt);
// The list manager of the active patient's procedures: new, edit, delete.
void manage_performed_procedures(wxWindow* parent = nullptr);

}  // namespace qzEMRStructWidgets
