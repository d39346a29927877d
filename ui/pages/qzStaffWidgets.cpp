/*
 * Lists, changes and enlists the users of the practice. The list dialog reads the members on a
 * worker, fill() puts them into rows, and the button handlers act on the selected one. Save,
 * deactivate and delete share write(); activation has its own path, because it must ask for a new
 * password between getting the owner's connection and starting the task. m_busy keeps the buttons
 * off meanwhile, and a successful change ends in refresh(). The second dialog stores the active
 * person as a user in a single task and closes with wxID_OK once that has worked.
 */
#include "qzStaffWidgets.hpp"

#include "qzAuthWidgets.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2Errors.hpp"
#include "qzPersonPatient.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzTools.hpp"

#include <wx/display.h>
#include <wx/settings.h>
#include <wx/textdlg.h>
#include <wx/utils.h>

#include <algorithm>
#include <ctime>
#include <memory>

namespace qzStaffWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using qzPerson::cStaff;

using qzGuiHelpers::trimmed;

// Missing names count as empty, but the blank between them stays: a member with only the last name
// Lee comes out as " Lee".
std::string full_name(const cStaff& s)
{
    std::string name = s.firstnames().value_or("") + " " + s.lastnames().value_or("");
    if (s.title() && !s.title()->empty()) name = *s.title() + " " + name;
    return name;
}

// Compares primary keys, so an alias or account changed since login makes no difference. Without a
// current provider no row counts as the user's own.
bool is_own_row(const cStaff& s)
{
    auto me = qzPerson::qzCurrentProvider().get_staff();
    return me && me->pk_staff() == s.pk_staff();
}

// A password for the account, asked twice; none when cancelled, blank or
// the two entries differ (then told).
std::optional<std::string> ask_new_password(wxWindow* parent, const std::string& caption, const std::string& account)
{
    wxPasswordEntryDialog first(parent, to_wx(subst(tr("The new password for the database account [%s]:"), {account})),
                                to_wx(caption));
    if (first.ShowModal() != wxID_OK) return std::nullopt;
    wxPasswordEntryDialog again(parent, to_wx(tr("The same password once more, to rule out typos:")), to_wx(caption));
    if (again.ShowModal() != wxID_OK) return std::nullopt;
    const std::string pw = from_wx(first.GetValue());
    // The entries are compared without trimming, so a blank typed at the end of just one of them
    // counts as a difference.
    if (pw != from_wx(again.GetValue())) {
        qzGuiHelpers::qz_show_error(tr("Password entries do not match. Please type in the passwords again to rule "
                                       "out typos."),
                                    caption);
        return std::nullopt;
    }
    // Two empty entries match each other, so blankness needs a test of its own after the
    // comparison.
    if (qzTools::is_blank(pw)) {
        qzDispatcher::send_statustext(tr("A user cannot be activated with an empty password."), true);
        return std::nullopt;
    }
    return pw;
}

// Why the database refused a member's alias or account, when it was one
// of the two keys every member needs to have alone; none otherwise.
std::optional<std::string> duplicate_reason(const qzPG2::cError& e, const std::string& account,
                                            const std::string& alias)
{
    // Which key was hit decides the text, and each text names the value the user typed. An error
    // that hit neither key falls through to none, which on_save() passes on as "no text for this".
    switch (qzPerson::staff_key_hit(e)) {
    case qzPerson::eStaffKey::account:
        return subst(tr("The database account [%s] is already listed as another\nQuorel user. There can only be one "
                        "Quorel user\nfor each database account."),
                     {account});
    case qzPerson::eStaffKey::alias:
        return subst(tr("The alias [%s] is already used by another Quorel user.\nEach Quorel user needs an alias of "
                        "their own."),
                     {alias});
    case qzPerson::eStaffKey::none: break;
    }
    return std::nullopt;
}

// The server's words for a refusal of qz.create_user (a name that cannot
// be an account, an account with more rights than a practice account's):
// the user can act on them.
std::optional<std::string> account_refusal(const qzPG2::cError& e)
{
    // Callers show this text below their own sentence. For any other state they get none and hand
    // the error to the exception handling.
    if (e.sqlstate() == qzPG2::sql_error_codes::INVALID_PARAMETER_VALUE ||
        e.sqlstate() == qzPG2::sql_error_codes::INSUFFICIENT_PRIVILEGE)
        return e.server_message();
    return std::nullopt;
}

}  // namespace

qzListWidgets::cRow staff_row(const cStaff& s)
{
    // The comma stays even when a name is missing. With the title "Dr.", last name Lee and first
    // name Ann the cell reads "Dr. Lee, Ann".
    std::string name = s.lastnames().value_or("") + ", " + s.firstnames().value_or("");
    if (s.title() && !s.title()->empty()) name = *s.title() + " " + name;
    const std::string status = (s.is_active() ? tr("active") : tr("inactive")) + " / " +
                               (s.can_login() ? tr("can login") : tr("can not login"));
    // The role in the database's language, as the other lists name it.
    const std::string role = s.l10n_role().value_or(s.role().value_or(""));
    // The cells must keep the order of the columns set in cEditStaffListDlg's constructor, or
    // values land under the wrong heading.
    return qzListWidgets::cRow{std::vector<std::string>{s.short_alias(), s.db_user(), role, name,
                                                        s.comment().value_or(""), status}};
}

eRowColour staff_row_colour(const cStaff& s)
{
    if (s.is_active() && s.can_login()) return eRowColour::normal;
    if (!s.is_active() && !s.can_login()) return eRowColour::grey;
    // Reached when the two flags disagree: an active member who cannot log in, or an inactive one
    // whose account still can.
    return eRowColour::red;
}

// ---- the staff list ---------------------------------------------------------------

cEditStaffListDlg::cEditStaffListDlg(wxWindow* parent, wxWindowID id) : wxgEditStaffListDlg(parent, id)
{
    m_LCTRL_staff->set_columns(std::vector<std::string>{tr("Alias"), tr("DB account"), tr("Role"), tr("Name"),
                                                        tr("Comment"), tr("Status")});
    m_LCTRL_staff->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent&) { show_selected(); });
    // A deselected row leaves nothing to show, so the fields are emptied. When another row is
    // picked, its own selection event fills them again.
    m_LCTRL_staff->Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent&) {
        clear_fields();
        update_buttons();
    });
    m_BTN_save->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_save(); });
    m_BTN_activate->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_activate(); });
    m_BTN_deactivate->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_deactivate(); });
    m_BTN_delete->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_delete(); });
    update_buttons();
    // The dialog comes up with an empty list; the rows follow when the worker answers.
    refresh();
}

void cEditStaffListDlg::refresh()
{
    // Set before update_buttons(), which reads it. Both answers clear it again, the good one
    // before fill(), so that the button update at the end of fill() sees the idle state.
    m_busy = true;
    update_buttons();
    m_load.submit([] { return qzPerson::get_staff_list(); },
                  [this](std::vector<cStaff> staff) {
                      m_busy = false;
                      fill(std::move(staff));
                  },
                  [this](std::exception_ptr e) {
                      // A failed read leaves the rows already shown in place, and their buttons
                      // work again if one is selected.
                      m_busy = false;
                      update_buttons();
                      _log.error("cannot read the staff list: {}", qzLog2::describe_exception(e));
                      qzDispatcher::send_statustext(tr("Cannot read the list of Quorel users."), true);
                  });
}

// Replaces the rows together with the data behind them. Texts, data and colours all take their
// index from the same vector, so the sort has to come first; otherwise selected() would return a
// different member from the one the user sees. Members with equal aliases keep the order in which
// they were read.
void cEditStaffListDlg::fill(std::vector<cStaff> staff)
{
    // The list shows its rows sorted by alias; the data follow the rows.
    std::stable_sort(staff.begin(), staff.end(),
                     [](const cStaff& a, const cStaff& b) { return a.short_alias() < b.short_alias(); });
    std::vector<qzListWidgets::cRow> rows;
    for (const auto& s : staff) rows.push_back(staff_row(s));
    m_LCTRL_staff->set_string_items(rows);
    m_LCTRL_staff->set_data(staff);
    for (std::size_t i = 0; i < staff.size(); ++i) {
        switch (staff_row_colour(staff[i])) {
        case eRowColour::normal: break;
        case eRowColour::grey: m_LCTRL_staff->SetItemTextColour(static_cast<long>(i), wxColour(192, 192, 192)); break;
        case eRowColour::red: m_LCTRL_staff->SetItemTextColour(static_cast<long>(i), *wxRED); break;
        }
    }
    // Fitting to contents needs at least one row, so an empty list leaves the columns and the
    // dialog as they are. The account column also takes its heading into account.
    if (!staff.empty()) {
        m_LCTRL_staff->set_column_widths(std::vector<int>{wxLIST_AUTOSIZE, wxLIST_AUTOSIZE_USEHEADER, wxLIST_AUTOSIZE,
                                                          wxLIST_AUTOSIZE, wxLIST_AUTOSIZE, wxLIST_AUTOSIZE});
        widen_to_columns();
    }
    m_staff = std::move(staff);
    // The fields may still show a member of the previous list. Anything typed there and not saved
    // is lost with a reload.
    clear_fields();
    update_buttons();
}

void cEditStaffListDlg::widen_to_columns()
{
    // Adds up the column widths, then the part of the dialog that is not list. With columns of 700
    // pixels, a dialog of 600, a list area of 560 and a scroll bar of 17, the surroundings come to
    // 57 and the wanted width to 757. On a display 720 wide it is cut to 720.
    int columns = 0;
    for (int c = 0; c < m_LCTRL_staff->GetColumnCount(); ++c) columns += m_LCTRL_staff->GetColumnWidth(c);
    // What the dialog has around the list, and room for a vertical scroll bar.
    const int around = GetSize().x - m_LCTRL_staff->GetClientSize().x + wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this);
    // A window that lies on no display gives wxNOT_FOUND, which is no valid index, so the first
    // display stands in.
    const wxRect screen = wxDisplay(wxDisplay::GetFromWindow(this) == wxNOT_FOUND ? 0u
                                                                                 : unsigned(wxDisplay::GetFromWindow(this)))
                              .GetClientArea();
    const int wanted = std::min(columns + around, screen.width);
    // The dialog only ever grows here: shorter rows after a reload do not shrink it, nor is a
    // width the user has chosen reduced.
    if (wanted <= GetSize().x) return;
    // The -1 keeps the present height.
    SetSize(wanted, -1);
    // Still on the display after growing.
    if (GetScreenRect().GetRight() > screen.GetRight()) Move(std::max(screen.x, screen.GetRight() - wanted), GetPosition().y);
}

// Null when no row is selected. The handlers copy the member before they start a task, so that the
// worker does not depend on a pointer into the list's data while the list may be filled again.
const cStaff* cEditStaffListDlg::selected() const { return m_LCTRL_staff->get_selected_item_data<cStaff>(); }

void cEditStaffListDlg::show_selected()
{
    const cStaff* s = selected();
    if (s == nullptr) {
        clear_fields();
    } else {
        // The name is for display: on_save() reads the other three fields and not this one.
        m_TCTRL_name->SetValue(to_wx(full_name(*s)));
        m_TCTRL_alias->SetValue(to_wx(s->short_alias()));
        m_TCTRL_account->SetValue(to_wx(s->db_user()));
        m_TCTRL_comment->SetValue(to_wx(s->comment().value_or("")));
    }
    update_buttons();
}

void cEditStaffListDlg::clear_fields()
{
    // ChangeValue sends no text event, unlike SetValue.
    for (wxTextCtrl* t : {m_TCTRL_name, m_TCTRL_alias, m_TCTRL_account, m_TCTRL_comment}) t->ChangeValue(wxString());
}

// One condition serves all four buttons: a selected row, and no read or write under way. Code that
// changes m_busy has to call this afterwards, since nothing else brings the buttons in line with
// it.
void cEditStaffListDlg::update_buttons()
{
    const bool can = !m_busy && selected() != nullptr;
    for (wxButton* b : {m_BTN_save, m_BTN_activate, m_BTN_deactivate, m_BTN_delete}) b->Enable(can);
}

// The common path of save, deactivate and delete. `work` runs on the worker and must therefore
// capture copies and nothing of the dialog; `refused` runs on the GUI thread and only picks a
// text. There are three ways out after the task: success reads the list again, a conflict returned
// by `work` shows `failure`, and a thrown database error shows what `refused` makes of it.
template <class Work, class Refused>
void cEditStaffListDlg::write(const std::string& procedure, const std::string& title, const std::string& failure,
                              Work work, Refused refused)
{
    // The buttons go off before the connection is asked for, so no second change can be started
    // from them during that step.
    m_busy = true;
    update_buttons();
    auto conn = qzAuthWidgets::get_dbowner_connection({.procedure = procedure});
    // Without a connection nothing has been written, and what the user typed stays in the fields.
    if (!conn) {
        m_busy = false;
        update_buttons();
        return;
    }
    qzTasks::submit(
        [conn, work]() -> std::optional<std::string> {
            const qzResult::cResult<void> done = work(conn);
            // A conflict travels back as an ordinary value, not as an exception. Its message goes
            // to the log, while the user reads `failure`.
            if (!done.ok()) return done.message();
            return std::nullopt;
        },
        [this, title, failure](std::optional<std::string> conflict) {
            m_busy = false;
            if (conflict) {
                _log.warning("{}: {}", title, *conflict);
                qzGuiHelpers::qz_show_error(failure, title);
                // The list is not read again after a conflict, so the user's entries survive for
                // another try.
                update_buttons();
                return;
            }
            // Sets m_busy again for the reading, so the buttons stay off until the rows show what
            // is now stored.
            refresh();
        },
        [this, title, refused](std::exception_ptr e) {
            m_busy = false;
            update_buttons();
            // The stored exception has to be thrown again to sort it by type. The current
            // exception exists only inside the handlers, which is why it is passed on from there.
            try {
                std::rethrow_exception(e);
            } catch (const qzPG2::cDatabaseError& de) {
                const std::optional<std::string> text = refused(de);
                if (!text) {
                    qzExceptionHandlingWidgets::handle_uncaught_exception_wx(std::current_exception());
                    return;
                }
                _log.warning("{}: {}", title, de.what());
                qzGuiHelpers::qz_show_error(*text, title);
            } catch (...) {
                qzExceptionHandlingWidgets::handle_uncaught_exception_wx(std::current_exception());
            }
        },
        {.lifetime = m_alive.token()});
}

void cEditStaffListDlg::on_save()
{
    const cStaff* s = selected();
    if (s == nullptr) return;
    cStaff staff = *s;
    // Blanks around the alias and the account are dropped, as they would otherwise become part of
    // the name. The comment is not trimmed.
    const std::string alias = trimmed(m_TCTRL_alias->GetValue());
    const std::string account = trimmed(m_TCTRL_account->GetValue());
    const std::string comment = from_wx(m_TCTRL_comment->GetValue());
    const std::string failure = tr("Failed to save changes to Quorel database user.");
    write(tr("Modifying Quorel user."), tr("Modifying Quorel user"), failure,
          [change = qzPerson::cStaffChange{.staff = staff, .alias = alias, .account = account, .comment = comment}](
              const qzPG2::cConnectionPtr& owner) { return qzPerson::store_staff_change(owner, change); },
          [failure, account, alias](const qzPG2::cDatabaseError& e) -> std::optional<std::string> {
              // A clash of alias or account gives the general sentence, an empty line and then the
              // reason. Other database errors get no text here, so write() hands them to the
              // exception handling.
              if (auto why = duplicate_reason(e, account, alias)) return failure + "\n\n" + *why;
              return std::nullopt;
          });
}

void cEditStaffListDlg::on_activate()
{
    const cStaff* s = selected();
    if (s == nullptr) return;
    cStaff staff = *s;
    const std::string caption = tr("Activating Quorel user.");
    // The owner's password first: without it the new password is not asked for.
    m_busy = true;
    update_buttons();
    auto conn = qzAuthWidgets::get_dbowner_connection({.procedure = caption});
    if (!conn) {
        m_busy = false;
        update_buttons();
        return;
    }
    // The account named in the prompt comes from the loaded member, not from the text field: an
    // account edited but not yet saved plays no part in the activation.
    auto password = ask_new_password(this, caption, staff.db_user());
    // Cleared here for the case that the user gives no password, and set again below before the
    // task starts.
    m_busy = false;
    if (!password) {
        update_buttons();
        return;
    }
    // The connection is not asked for again: the step above already has it.
    m_busy = true;
    update_buttons();
    qzTasks::submit(
        [conn, activation = qzPerson::cStaffActivation{.staff = staff, .password = *password}]()
            -> std::optional<std::string> {
            // As in write(), a refusal returned as a result becomes a message for the log, and the
            // user sees a general sentence. The server's own words are shown only for thrown
            // errors that account_refusal() recognises.
            auto done = qzPerson::activate_staff(conn, activation);
            if (!done.ok()) return done.message();
            return std::nullopt;
        },
        [this, caption](std::optional<std::string> refused) {
            m_busy = false;
            if (refused) {
                _log.warning("{}: {}", caption, *refused);
                qzGuiHelpers::qz_show_error(tr("Failed to activate Quorel user."), caption);
                update_buttons();
                return;
            }
            refresh();
        },
        [this, caption](std::exception_ptr e) {
            m_busy = false;
            update_buttons();
            try {
                std::rethrow_exception(e);
            } catch (const qzPG2::cDatabaseError& de) {
                const auto why = account_refusal(de);
                if (!why) {
                    qzExceptionHandlingWidgets::handle_uncaught_exception_wx(std::current_exception());
                    return;
                }
                _log.warning("{}: {}", caption, de.what());
                qzGuiHelpers::qz_show_error(tr("Failed to activate Quorel user.") + "\n\n" + *why, caption);
            } catch (...) {
                qzExceptionHandlingWidgets::handle_uncaught_exception_wx(std::current_exception());
            }
        },
        {.lifetime = m_alive.token()});
}

void cEditStaffListDlg::on_deactivate()
{
    const cStaff* s = selected();
    if (s == nullptr) return;
    // Checked before the owner's connection is asked for, so the user types no password for a step
    // that will be refused.
    if (is_own_row(*s)) {
        qzDispatcher::send_statustext(tr("You cannot deactivate your own Quorel user."), true);
        return;
    }
    cStaff staff = *s;
    const std::string failure = tr("Failed to deactivate Quorel user.");
    write(tr("Deactivating Quorel user."), tr("Deactivating Quorel user"), failure,
          [staff](const qzPG2::cConnectionPtr& owner) { return qzPerson::deactivate_staff(owner, staff); },
          [failure](const qzPG2::cDatabaseError& e) -> std::optional<std::string> {
              if (auto why = account_refusal(e)) return failure + "\n\n" + *why;
              return std::nullopt;
          });
}

void cEditStaffListDlg::on_delete()
{
    const cStaff* s = selected();
    if (s == nullptr) return;
    if (is_own_row(*s)) {
        qzDispatcher::send_statustext(tr("You cannot delete your own Quorel user."), true);
        return;
    }
    auto yes = qzGuiHelpers::qz_show_question(
        subst(tr("Do you really want to remove the Quorel user\n\n [%s] (%s)\n\nand switch its database account off ?"),
              {s->short_alias(), s->db_user()}),
        tr("Deleting Quorel user"));
    // Closing the question without an answer counts as no.
    if (!yes.value_or(false)) return;
    cStaff staff = *s;
    write(tr("Deleting Quorel user."), tr("Deleting Quorel user"), tr("Failed to delete Quorel user."),
          [staff](const qzPG2::cConnectionPtr& owner) { return qzPerson::delete_staff(owner, staff); },
          [](const qzPG2::cDatabaseError& e) -> std::optional<std::string> {
              // This state means that other rows still refer to the member, so the row cannot go.
              // The text offers deactivation, which leaves those references alone.
              if (e.sqlstate() != qzPG2::sql_error_codes::FOREIGN_KEY_VIOLATION) return std::nullopt;
              return tr("Cannot delete this Quorel user: records of the practice refer to it.\n\nDeactivate the "
                        "user instead.");
          });
}

// ---- enlisting the active person ------------------------------------------------------

std::string cAddPatientAsStaffDlg::person_text(const std::string& firstnames, const std::optional<std::string>& preferred,
                                               const std::string& lastnames, const std::string& dob)
{
    // With Anna, Annie and Lee the second line reads Anna "Annie" Lee, and the birth date follows
    // on a line of its own. A missing or empty preferred name leaves out the quotes as well.
    std::string name = firstnames;
    if (preferred && !preferred->empty()) name += " \"" + *preferred + "\"";
    return "\n  " + name + " " + lastnames + "\n  " + tr("born: ") + dob;
}

cAddPatientAsStaffDlg::cAddPatientAsStaffDlg(wxWindow* parent, wxWindowID id) : wxgAddPatientAsStaffDlg(parent, id)
{
    const auto patient = qzPerson::qzCurrentPatient().patient();
    std::string firstnames;
    std::string lastnames;
    std::optional<std::string> preferred;
    std::string dob;
    if (patient) {
        // Kept for on_enlist(), so the person stored is the one the dialog was opened for, even if
        // another patient has become active since.
        m_pk_identity = patient->ID();
        firstnames = patient->firstnames().value_or("");
        lastnames = patient->lastnames().value_or("");
        preferred = patient->preferred();
        // In the locale's date form, as the user reads dates.
        if (const auto d = patient->dob()) dob = qzDateTime::format_dob(*d);
    }
    m_TXT_person->SetValue(to_wx(person_text(firstnames, preferred, lastnames, dob)));
    // Only a suggestion: on_enlist() reads both fields again, so the user's corrections count.
    const auto proposal = qzPerson::propose_account(firstnames, lastnames);
    m_TXT_alias->SetValue(to_wx(proposal.alias));
    m_TXT_account->SetValue(to_wx(proposal.account));
    m_BTN_enlist->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_enlist(); });
    // Alias and account are filled in already, so typing starts at the password.
    m_TXT_password->SetFocus();
}

// Cancel goes off together with Enlist, so the user cannot leave by it before knowing whether the
// person was added.
void cAddPatientAsStaffDlg::set_busy(bool busy)
{
    m_busy = busy;
    m_BTN_enlist->Enable(!busy);
    m_BTN_cancel->Enable(!busy);
}

// Settles everything that needs the user first, then stores person, account, alias and password in
// one task. A failure at any step leaves the dialog open for another try.
void cAddPatientAsStaffDlg::on_enlist()
{
    const std::string caption = tr("Adding Quorel user");
    const std::string password = from_wx(m_TXT_password->GetValue());
    if (password != from_wx(m_TXT_password_again->GetValue())) {
        qzGuiHelpers::qz_show_error(
            tr("Password entries do not match. Please type in the passwords again to rule out typos."), caption);
        // Nobody can tell which of the two was mistyped, so both are emptied.
        m_TXT_password->ChangeValue(wxString());
        m_TXT_password_again->ChangeValue(wxString());
        return;
    }
    // Unlike activation, which refuses a blank password, enlisting accepts one after an explicit
    // yes.
    if (qzTools::is_blank(password)) {
        auto yes = qzGuiHelpers::qz_show_question(tr("Are you positively sure you want to create\na user with an empty "
                                                     "password ?\n\nThink about the record access implications !"),
                                                  caption);
        if (!yes.value_or(false)) return;
    }
    // An empty field is passed on as none, not as an empty password.
    std::optional<std::string> dbo_password;
    if (const std::string typed = from_wx(m_TXT_dbo_password->GetValue()); !typed.empty()) dbo_password = typed;
    set_busy(true);
    auto conn = qzAuthWidgets::get_dbowner_connection(
        {.procedure = tr("Enlisting person as user."), .dbo_password = dbo_password});
    if (!conn) {
        set_busy(false);
        return;
    }
    const std::string account = trimmed(m_TXT_account->GetValue());
    const std::string alias = trimmed(m_TXT_alias->GetValue());
    // Copied because the worker must not reach into the dialog.
    const std::int64_t person = m_pk_identity;
    qzTasks::submit(
        [conn, enlistment = qzPerson::cEnlistment{
                   .pk_identity = person, .account = account, .alias = alias, .password = password}] {
            // Failures arrive as exceptions here, so there is no conflict value to check. Only the
            // new key goes back to the GUI thread, for the log.
            return qzPerson::enlist_as_staff(conn, enlistment).pk_staff();
        },
        [this, account](std::int64_t pk_staff) {
            _log.info("person [{}] enlisted as staff member [{}] with account [{}]", m_pk_identity, pk_staff, account);
            set_busy(false);
            // enlist_active_patient() turns this code into its true.
            EndModal(wxID_OK);
        },
        [this, account, alias, caption](std::exception_ptr e) {
            // The buttons come back before any message, and the fields keep their contents, so a
            // taken alias can be changed and tried again.
            set_busy(false);
            try {
                std::rethrow_exception(e);
            } catch (const qzPG2::cDatabaseError& de) {
                std::string text;
                switch (qzPerson::staff_key_hit(de)) {
                case qzPerson::eStaffKey::account:
                    text = subst(tr("Cannot add Quorel user.\n\nThe database account [%s] is already listed as a\n"
                                    "Quorel user. There can only be one Quorel user\nfor each database account.\n"),
                                 {account});
                    break;
                case qzPerson::eStaffKey::alias:
                    text = subst(tr("Cannot add Quorel user.\n\nThe alias [%s] is already used by another\nQuorel "
                                    "user. Each Quorel user needs an alias\nof their own.\n"),
                                 {alias});
                    break;
                case qzPerson::eStaffKey::none:
                    // Neither key was hit, so the server's own words are used if it refused the
                    // account itself.
                    if (const auto why = account_refusal(de)) text = tr("Cannot add Quorel user.") + "\n\n" + *why;
                    break;
                }
                // Still empty means that no case above had an explanation, and the error goes to
                // the exception handling.
                if (text.empty()) {
                    qzExceptionHandlingWidgets::handle_uncaught_exception_wx(std::current_exception());
                    return;
                }
                _log.warning("cannot enlist: {}", de.what());
                qzGuiHelpers::qz_show_error(text, caption);
            } catch (...) {
                qzExceptionHandlingWidgets::handle_uncaught_exception_wx(std::current_exception());
            }
        },
        {.lifetime = m_alive.token()});
}

// ---- entries ----------------------------------------------------------------------------

void edit_staff_list(wxWindow* parent)
{
    // The dialog lives only as long as this call. A write still running when it closes is
    // finished, but its answer is dropped with m_alive.
    cEditStaffListDlg dlg(parent);
    dlg.ShowModal();
}

bool enlist_active_patient(wxWindow* parent)
{
    // Has to come before the dialog is built, since its constructor takes the person from the
    // active patient. The caller gets false both here and after a cancel.
    if (!qzPerson::qzCurrentPatient().connected()) {
        qzDispatcher::send_statustext(tr("Cannot add staff member. No active patient."));
        return false;
    }
    cAddPatientAsStaffDlg dlg(parent);
    return dlg.ShowModal() == wxID_OK;
}

}  // namespace qzStaffWidgets
