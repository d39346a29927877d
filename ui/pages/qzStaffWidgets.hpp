#pragma once
// The users of the practice: the staff list dialog (alias, account and
// comment; activate, deactivate, delete) and the dialog that enlists the
// active person as a new user with a new database account.
//
// Every change runs over a connection of the database owner, asked for
// through get_dbowner_connection for that one step, as one unit of work:
// the staff row and the account change are stored together or not at all.
// The writes and the list's reads run on the task runner; the dialog's
// buttons stay disabled until the answer. Passwords are handed on, never
// kept, logged or shown.
//
// GUI thread only.

#include "wxgAddPatientAsStaffDlg.hpp"
#include "wxgEditStaffListDlg.hpp"

#include "qzListWidgets.hpp"
#include "qzPersonStaff.hpp"
#include "qzTasks.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qzStaffWidgets {

// The list row of a member: alias, account, role, "<title> <last>, <first>",
// comment, "active / can login" (or "inactive", "can not login").
qzListWidgets::cRow staff_row(const qzPerson::cStaff& staff);
// Normal for active and able to log in, light grey for neither, red otherwise.
enum class eRowColour { normal, grey, red };
eRowColour staff_row_colour(const qzPerson::cStaff& staff);

class cEditStaffListDlg : public wxGladeWidgets::wxgEditStaffListDlg<qzListWidgets::cReportListCtrl> {
public:
    explicit cEditStaffListDlg(wxWindow* parent, wxWindowID id = wxID_ANY);

    // Reads the staff list again (on a worker).
    void refresh();
    // A read or a write is on its way: the buttons are disabled.
    bool busy() const { return m_busy; }

private:
    void fill(std::vector<qzPerson::cStaff> staff);
    // Wide enough to show every column, within the display.
    void widen_to_columns();
    void show_selected();
    void clear_fields();
    void update_buttons();
    const qzPerson::cStaff* selected() const;

    void on_save();
    void on_activate();
    void on_deactivate();
    void on_delete();
    // Runs `work` on a worker with the owner's connection (asked for for
    // `procedure`), then reads the list again. A refusal is shown titled
    // `title`: `failure` for a conflict, `refused(error)` for a database
    // error it has a text for; any other error goes to the exception
    // handling.
    template <class Work, class Refused>
    void write(const std::string& procedure, const std::string& title, const std::string& failure, Work work,
               Refused refused);

    std::vector<qzPerson::cStaff> m_staff;
    bool m_busy = false;
    qzTasks::cLifetime m_alive;  // writes finish without the dialog; their answers need it
    qzTasks::cLatest m_load;     // last: its end drops a pending answer
};

class cAddPatientAsStaffDlg : public wxGladeWidgets::wxgAddPatientAsStaffDlg {
public:
    // The caller makes sure that a patient is active.
    explicit cAddPatientAsStaffDlg(wxWindow* parent, wxWindowID id = wxID_ANY);

    bool busy() const { return m_busy; }
    // The person text of the dialog.
    static std::string person_text(const std::string& firstnames, const std::optional<std::string>& preferred,
                                   const std::string& lastnames, const std::string& dob);

private:
    void on_enlist();
    void set_busy(bool busy);

    std::int64_t m_pk_identity = 0;
    bool m_busy = false;
    qzTasks::cLifetime m_alive;
};

// The staff list, modal.
void edit_staff_list(wxWindow* parent);
// The enlist dialog for the active patient, modal; true when a user was
// added. Without an active patient only a status text.
bool enlist_active_patient(wxWindow* parent);

}  // namespace qzStaffWidgets
