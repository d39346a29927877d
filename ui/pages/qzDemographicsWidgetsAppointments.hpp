#pragma once
// The appointments page: today's events of the desktop calendar, fetched
// through the calendar's export tool into a transfer file, one row an
// event. A double-clicked row activates the patient its title names (the
// person search runs with the title); a button opens the calendar itself.
//
// The export tool runs, and its file is read, on the task runner; the list
// fills on the GUI thread. Without the tool the page says so and shows
// nothing. GUI thread only.

#include "qzAppointments.hpp"
#include "qzDataMiningWidgets.hpp"
#include "qzPlugin.hpp"
#include "qzTasks.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qzDemographicsWidgets {

// The list's column headings, in order, and the field of an event under
// each: "Place" (6), "Start" (1), two unlabelled ones (2 and 4), "Patient"
// (5), "Comment" (7).
const std::vector<std::string>& appointment_columns();
std::vector<std::string> appointment_cells(const qzAppointments::cAppointment& appointment);

class cKOrganizerSchedulePnl : public qzDataMiningWidgets::cPatientListingPnl, public qzPlugin::cRepopulatable {
public:
    explicit cKOrganizerSchedulePnl(wxWindow* parent, wxWindowID id = wxID_ANY,
                                    std::filesystem::path transfer_file = qzAppointments::transfer_file());

    // Fetches the appointments again (also each time the page is shown).
    void reload_appointments();
    void repopulate_ui() override { reload_appointments(); }
    // A fetch is on its way.
    bool loading() const { return m_fetch.pending(); }

protected:
    void _on_BTN_pressed(int n) override;

private:
    void show(const std::vector<qzAppointments::cAppointment>& appointments);
    void launch_calendar();

    std::filesystem::path m_transfer_file;
    qzTasks::cLatest m_fetch;  // last: its end drops a pending answer
};

}  // namespace qzDemographicsWidgets
