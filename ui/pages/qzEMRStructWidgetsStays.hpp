#pragma once
// The hospital stays of the active patient: their list manager and their
// editor. Runs on the GUI thread; the list is read on a task worker.

#include "qzDateTimeInput.hpp"
#include "qzEMRStructItemsProblems.hpp"
#include "qzEMRStructWidgets.hpp"
#include "qzEditArea.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzListWidgets.hpp"
#include "qzPhraseWheel.hpp"
#include "wxgHospitalStayEditAreaPnl.hpp"

#include <optional>
#include <string>

namespace qzEMRStructWidgets {

// Hospital, episode, admission and discharge of one stay. A new stay is
// filed under the active encounter.
class cHospitalStayEditAreaPnl
    : public wxGladeWidgets::wxgHospitalStayEditAreaPnl<qzPhraseWheel::cPhraseWheel, cEpisodeSelectionPhraseWheel,
                                                        qzDateTimeInput::cDateInputPhraseWheel>,
      public qzEditArea::cGenericEditAreaMixin,
      public qzEditAreaTasks::cTaskEditAreaOf<qzResult::cResult<qzEMRStructItems::cHospitalStay>> {
public:
    explicit cHospitalStayEditAreaPnl(wxWindow* parent,
                                      std::optional<qzEMRStructItems::cHospitalStay> stay = std::nullopt,
                                      wxWindowID id = wxID_ANY);

    // The store of the fields, for a worker: a new stay under the active
    // encounter, or the bound one changed; an episode typed by name is found
    // or made in the same unit.
    std::optional<cJob> save_job() override;
    // A refused store (a row changed elsewhere) says why and keeps the form.
    bool saved(qzResult::cResult<qzEMRStructItems::cHospitalStay> answer) override;
    void save_failed(std::exception_ptr error) override;

protected:
    // Admission readable and given, discharge empty or readable and not
    // before the admission, an episode named; each fault marks its field
    // and posts its status text.
    bool _valid_for_save() override;
    bool _refresh_as_new() override;
    bool _refresh_from_existing() override;
    bool _refresh_as_new_from_existing() override;

private:
    // The check that follows an emptied form only colours the fields: its
    // status texts would greet the user before anything was entered.
    bool m_colour_only = false;
};

// The list row of a stay: admission, discharge, reason (episode), hospital.
qzListWidgets::cRow hospital_stay_row(const qzEMRStructItems::cHospitalStay& stay);

// Modal editor; a new stay without one. True when saved. The store runs
// on a worker with the dialog held until its answer.
bool edit_hospital_stay(wxWindow* parent, const std::optional<qzEMRStructItems::cHospitalStay>& stay = std::nullopt);
// The list manager of the active patient's stays: new, edit, delete.
void manage_hospital_stays(wxWindow* parent = nullptr);

}  // namespace qzEMRStructWidgets
