#pragma once
// The editor of one health issue of the active patient (past history). Its
// save is one unit of work on the task runner, with the dialog locked until
// the answer. The age noted and the year noted keep each other in step
// through the patient's date of birth.
//
// GUI thread only; the save job runs on a worker.

#include "qzDateTimeInput.hpp"
#include "qzDateTimeInterval.hpp"
#include "qzEMRStructItems.hpp"
#include "qzEMRStructWidgets.hpp"
#include "qzEditArea.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzPhraseWheel.hpp"
#include "qzValue.hpp"
#include "wxgHealthIssueEditAreaPnl.hpp"

#include <any>
#include <exception>
#include <functional>
#include <optional>
#include <string>

class wxWindow;

namespace qzEMRStructWidgets {

// "s" for left, then "d" for right; none for neither.
std::optional<std::string> laterality_of(bool left, bool right);
// A parsed age as the record stores it: whole days and the rest.
qzValue::cInterval age_noted_value(qzDateTime::cInterval age);
// The age noted as the field shows it: whole days and "d".
std::string age_noted_text(const qzValue::cInterval& age);

class cHealthIssueEditAreaPnl
    : public wxGladeWidgets::wxgHealthIssueEditAreaPnl<qzPhraseWheel::cPhraseWheel,
                                                       cDiagnosticCertaintyClassificationPhraseWheel,
                                                       qzDateTimeInput::cFuzzyTimestampInput>,
      public qzEditArea::cGenericEditAreaMixin,
      public qzEditAreaTasks::cTaskEditAreaOf<qzResult::cResult<qzEMRStructItems::cHealthIssue>> {
public:
    explicit cHealthIssueEditAreaPnl(wxWindow* parent,
                                     std::optional<qzEMRStructItems::cHealthIssue> issue = std::nullopt,
                                     wxWindowID id = wxID_ANY);

    // A new issue re-uses the patient's issue of that description. The age
    // field as it stands is stored: emptied, it clears the stored age.
    std::optional<cJob> save_job() override;
    bool saved(qzResult::cResult<qzEMRStructItems::cHealthIssue> answer) override;
    void save_failed(std::exception_ptr error) override;

    // What leaving the two "noted" fields does (bound to their focus loss).
    void age_left();
    void year_left();

protected:
    // A condition; an age that reads as an interval (blank is fine).
    bool _valid_for_save() override;
    bool _refresh_as_new() override;
    bool _refresh_from_existing() override;
    bool _refresh_as_new_from_existing() override { return _refresh_as_new(); }

private:
    std::optional<qzDateTime::cDateTime> patient_dob() const;
    // Fills one of the two "noted" fields without it clearing the other.
    void set_quietly(const std::function<void()>& change);
    void clear(qzPhraseWheel::cPhraseWheel& field);
    bool m_syncing = false;
};

// The editor in its dialog; a new issue without one (then "Add another"
// is offered). True when saved.
bool edit_health_issue(wxWindow* parent, const std::optional<qzEMRStructItems::cHealthIssue>& issue = std::nullopt);

}  // namespace qzEMRStructWidgets
