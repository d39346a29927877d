/*
 * Lists today's KOrganizer appointments so that a row can lead to its patient.
 * reload_appointments() looks up the export program, fetches through it on a worker, and hands the
 * result to show(), which fills the columns, the rows and the data behind them. Nothing is fetched
 * on construction: the first button or a caller starts it. The fifth button launches the calendar
 * program, which is looked up separately.
 */
#include "qzDemographicsWidgetsAppointments.hpp"

#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzShellAPI.hpp"

namespace qzDemographicsWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzAppointments::cAppointment;
using qzI18N::subst;
using qzI18N::tr;

// The field shown in each column, in column order.
constexpr int k_column_fields[] = {6, 1, 2, 4, 5, 7};

}  // namespace

// Translated once, on the first call, and kept from then on. The six titles must match
// k_column_fields in number and order: column 0, "Place", shows field 6, and column 4, "Patient",
// shows field 5.
const std::vector<std::string>& appointment_columns()
{
    static const std::vector<std::string> columns{tr("Place"), tr("Start"), "", "", tr("Patient"), tr("Comment")};
    return columns;
}

std::vector<std::string> appointment_cells(const cAppointment& appointment)
{
    std::vector<std::string> cells;
    for (int field : k_column_fields) cells.push_back(appointment.field(field));
    return cells;
}

cKOrganizerSchedulePnl::cKOrganizerSchedulePnl(wxWindow* parent, wxWindowID id, std::filesystem::path transfer_file)
    : cPatientListingPnl(parent, id, tr("Today's KOrganizer appointments ..."),
                         {{tr("Reload"), tr("Reload appointments from KOrganizer")},
                          {"", ""},
                          {"", ""},
                          {"", ""},
                          {tr("KOrganizer"), tr("Launch KOrganizer")}}),
      m_transfer_file(std::move(transfer_file))
{
}

// Buttons count from 1; the three between the first and the fifth have blank labels and so stay
// disabled.
void cKOrganizerSchedulePnl::_on_BTN_pressed(int n)
{
    if (n == 1) reload_appointments();
    if (n == 5) launch_calendar();
}

void cKOrganizerSchedulePnl::reload_appointments()
{
    const auto program = qzShellAPI::detect_external_binary(qzAppointments::k_export_program);
    if (!program) {
        // Drops a fetch still on its way, whose answer would otherwise fill the list again beneath
        // the message that it cannot be shown.
        m_fetch.cancel();
        list().set_columns(std::nullopt);
        set_message(subst(tr("Today's KOrganizer appointments cannot be shown: its export program [%s] is not "
                             "installed on this workstation."),
                          {qzAppointments::k_export_program}));
        return;
    }
    // Puts the usual heading back, which an earlier try without the export program may have
    // replaced.
    set_message(tr("Today's KOrganizer appointments ..."));
    const qzAppointments::cFetchOptions options{.file = m_transfer_file};
    m_fetch.submit([program = *program, options] { return qzAppointments::fetch_appointments(program, options); },
                   [this](std::optional<std::vector<cAppointment>> found) {
                       // No result means the transfer file could not be read. The list keeps what
                       // it showed before, as it does after an exception.
                       if (!found) {
                           qzDispatcher::send_statustext(
                               subst(tr("Cannot access KOrganizer transfer file [%s]"), {m_transfer_file.string()}),
                               true);
                           return;
                       }
                       show(*found);
                   },
                   [](std::exception_ptr e) {
                       _log.error("cannot fetch the appointments: {}", qzLog2::describe_exception(e));
                       qzDispatcher::send_statustext(tr("Cannot read the appointments."), true);
                   });
}

void cKOrganizerSchedulePnl::show(const std::vector<cAppointment>& appointments)
{
    auto& lctrl = list();
    // Set on each fill, since a reload without the export program takes the columns away.
    lctrl.set_columns(appointment_columns());
    std::vector<qzListWidgets::cRow> rows;
    // The title is what names the patient: the search text of the row.
    std::vector<qzDataMiningWidgets::cListingRow> data;
    for (const auto& a : appointments) {
        rows.emplace_back(appointment_cells(a));
        // Added in step with rows, so that entry n of both belongs to the same appointment.
        data.push_back({qzValue::cValue(a.field(5)), qzValue::cValue(a.field(8))});
    }
    lctrl.set_string_items(rows);
    lctrl.set_data(data);
    lctrl.set_column_widths(std::vector<int>(appointment_columns().size(), wxLIST_AUTOSIZE_USEHEADER));
    // Position 0 counts within the row's data, where field 5 comes first, not within the visible
    // columns, where 0 is the place. The explicit type picks the cell-position form of the key.
    lctrl.set_patient_key(std::size_t{0});
}

void cKOrganizerSchedulePnl::launch_calendar()
{
    const auto program = qzShellAPI::detect_external_binary(qzAppointments::k_calendar_program);
    if (!program) {
        qzDispatcher::send_statustext(tr("KOrganizer is not installed."), true);
        return;
    }
    if (!qzShellAPI::start_in_background({*program}))
        qzDispatcher::send_statustext(subst(tr("Cannot start [%s]."), {*program}), true);
}

}  // namespace qzDemographicsWidgets
