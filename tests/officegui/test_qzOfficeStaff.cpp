// Staff and their accounts through the dialogs: a person enlisted with a
// new account logs in from a second connection until deactivated, and the
// password reaches no log, not even at debug level.

#include "qzOfficeTestSupport.hpp"
#include "qzTestGermanLocale.hpp"
#include "qzTestLogin.hpp"

#include "qzLog2.hpp"
#include "qzStaffWidgets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzGuiTest::find;
using qzGuiTest::pump_until;

using qzTestDb::can_log_in;

// Enlists, changes, deactivates and lists staff through two dialogs, and checks the outcome on the
// screen, in the tables and by logging in. The enlisting dialog works on the active patient, so
// the tests set one before they create it; the staff list works on the selected row. Prompts and
// messages are met by a cDialogPlayer, which has to exist before the click that raises them and
// needs its answers by then. Roles outlive the scratch database, so a test that may create one
// puts its name into account, and TearDown removes it.
class OfficeStaff : public qzOfficeTest::cOfficeFixture {
protected:
    void TearDown() override
    {
        // Comes first and does not depend on how the test went, so the debug level set by one test
        // does not reach the next.
        qzLog2::set_level(m_level);
        // An empty name means that the test had no role to create, so no superuser connection is
        // opened.
        if (!account.empty()) {
            auto su = qzTestDb::connect({.account = qzTestDb::eAccount::superuser, .read_write = true});
            // the scratch database goes with the fixture; the role is the cluster's
            PQclear(PQexec(su.get(), ("DROP OWNED BY \"" + account + "\"").c_str()));
            // PostgreSQL refuses to drop a role that still owns objects or holds privileges, hence
            // DROP OWNED before this. IF EXISTS covers a name that was chosen but whose role was
            // refused or not reached.
            PQclear(PQexec(su.get(), ("DROP ROLE IF EXISTS \"" + account + "\"").c_str()));
        }
        cOfficeFixture::TearDown();
    }
    // Filled before the role is created, so that a test ending early at an assertion is still
    // cleaned up.
    std::string account;
    // Read when the fixture is built, before a test's body can change the level.
    qzLog2::eLevel m_level = qzLog2::get_level();
};

TEST_F(OfficeStaff, AnEnlistedUserLogsInUntilDeactivatedAndThePasswordIsInNoLog)
{
    // Unlike any ordinary wording of a log, so finding it there could only mean the password
    // itself.
    const std::string password = "Ko9-very-secret-Pw";
    account = qzPG2Test::unique_name("qz-office-user");
    const auto log = home / "debug.log";
    // Level and file are set before the dialog is opened, so the log covers the enlisting from its
    // start.
    qzLog2::set_level(qzLog2::eLevel::debug);
    qzLog2::open_file(log);

    // Somebody who is not yet on the staff, as this person is about to be enlisted.
    const std::string person = value("SELECT min(pk) FROM dem.identity i WHERE NOT EXISTS "
                                     "(SELECT 1 FROM dem.staff s WHERE s.fk_identity = i.pk)");
    ASSERT_TRUE(qzPerson::set_active_patient(qzPerson::cIdentity::load_existing(std::stoll(person))));
    frame->Show();
    {
        qzStaffWidgets::cAddPatientAsStaffDlg dlg(frame);
        screenshot(&dlg, "office-enlist-user");
        // The blanks are deliberate: the staff row and the login are looked up further down by the
        // bare name, so the dialog has to trim what was typed.
        find<wxTextCtrl>(&dlg, "_TXT_account")->SetValue(to_wx("  " + account + " "));
        find<wxTextCtrl>(&dlg, "_TXT_password")->SetValue(to_wx(password));
        find<wxTextCtrl>(&dlg, "_TXT_password_again")->SetValue(to_wx(password));
        find<wxTextCtrl>(&dlg, "_TXT_dbo_password")->SetValue(to_wx(qzTestDb::params().dbo_password));
        // The function clicks while the dialog is shown modally; the call returns with the
        // dialog's answer, wxID_OK once the person is enlisted.
        const int answer = qzGuiTest::show_modal_with(dlg, [](wxDialog& d) {
            qzGuiTest::click(find<wxButton>(&d, "_BTN_enlist"));
        });
        EXPECT_EQ(answer, wxID_OK);
    }
    EXPECT_EQ(value("SELECT fk_identity FROM dem.staff WHERE db_user = $1", {account}), person);
    // Logs in with the new account and password, which shows that the role exists in the server
    // and not just as a name in dem.staff.
    EXPECT_TRUE(can_log_in(scratch.name(), account, password));

    // Deactivate from the staff list: the login fails.
    auto* list_dlg = new qzStaffWidgets::cEditStaffListDlg(frame);
    list_dlg->Show();
    auto* list = find<qzListWidgets::cReportListCtrl>(list_dlg, "_LCTRL_staff");
    ASSERT_TRUE(pump_until([&] { return !list_dlg->busy() && list->GetItemCount() > 0; }, 10000));
    // Stays -1 when no row carries the account in column 1, and the check after the loop then ends
    // the test before the row is used.
    long row = -1;
    for (long i = 0; i < list->GetItemCount(); ++i)
        if (from_wx(list->GetItemText(i, 1)) == account) row = i;
    ASSERT_GE(row, 0);
    EXPECT_EQ(from_wx(list->GetItemText(row, 5)), "active / can login");
    list->set_selections({row});
    list->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    // The button becomes usable only once the selection has been dealt with, so the click has to
    // wait for that.
    ASSERT_TRUE(pump_until([&] { return find<wxButton>(list_dlg, "_BTN_deactivate")->IsEnabled(); }));
    screenshot(list_dlg, "office-staff-list");
    {
        qzShellTest::cDialogPlayer player;
        // The answer to the prompt for the database owner's password, queued before the click that
        // brings the prompt up.
        player.texts.push_back(qzTestDb::params().dbo_password);
        qzGuiTest::click(find<wxButton>(list_dlg, "_BTN_deactivate"));
        ASSERT_TRUE(pump_until([&] { return !list_dlg->busy(); }, 10000));
    }
    // Deactivating works on both sides: the server turns the login away, and the staff row
    // remains, marked as not active.
    EXPECT_FALSE(can_log_in(scratch.name(), account, password));
    EXPECT_EQ(value("SELECT is_active::text FROM dem.staff WHERE db_user = $1", {account}), "false");
    list_dlg->Destroy();

    // Lines still in a buffer would be missing from the file, and the checks for absent passwords
    // would then pass without having seen them.
    qzLog2::flush();
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Finding the account shows that the log recorded this work; without it, the three absences
    // that follow would prove nothing.
    EXPECT_NE(text.find(account), std::string::npos) << "the log was written";
    EXPECT_EQ(text.find(password), std::string::npos);
    EXPECT_EQ(text.find(qzTestDb::params().dbo_password), std::string::npos);
    // PostgreSQL's stored form of a SCRAM password starts so. The hashed password is to stay out
    // of the log as much as the plain one.
    EXPECT_EQ(text.find("SCRAM-SHA-256$"), std::string::npos);
}

TEST_F(OfficeStaff, TwoDifferentPasswordsEmptyBothEntriesAndStoreNothing)
{
    const std::string person = value("SELECT min(pk) FROM dem.identity");
    ASSERT_TRUE(qzPerson::set_active_patient(qzPerson::cIdentity::load_existing(std::stoll(person))));
    // Counted before and after; equal numbers mean that no staff row was added.
    const auto rows = value("SELECT count(*) FROM dem.staff");
    qzStaffWidgets::cAddPatientAsStaffDlg dlg(frame);
    find<wxTextCtrl>(&dlg, "_TXT_password")->SetValue("one");
    find<wxTextCtrl>(&dlg, "_TXT_password_again")->SetValue("two");
    qzShellTest::cDialogPlayer player;
    qzGuiTest::click(find<wxButton>(&dlg, "_BTN_enlist"));
    // The message is expected as soon as the click returns, with no wait in between.
    ASSERT_EQ(player.of_kind("message").size(), 1u);
    EXPECT_EQ(player.shown[0].title, "Adding Quorel user");
    EXPECT_TRUE(find<wxTextCtrl>(&dlg, "_TXT_password")->IsEmpty());
    EXPECT_TRUE(find<wxTextCtrl>(&dlg, "_TXT_password_again")->IsEmpty());
    EXPECT_EQ(value("SELECT count(*) FROM dem.staff"), rows);
}

TEST_F(OfficeStaff, ARefusedAliasOrAccountSaysWhichOfThemIsTaken)
{
    // Two members of the practice: the demo doctor and one more.
    const std::string taken_alias = "TaKn";
    // The account of the member with the lowest key, called the first in the cases further down.
    const std::string taken_account = value("SELECT db_user FROM dem.staff ORDER BY pk LIMIT 1");
    const std::string person = value("SELECT min(pk) FROM dem.identity i WHERE NOT EXISTS "
                                     "(SELECT 1 FROM dem.staff s WHERE s.fk_identity = i.pk)");
    // RETURNING gives value() something to read from an INSERT. The account is only a name in the
    // row here; no role is created for it.
    value("INSERT INTO dem.staff (fk_identity, fk_role, db_user, short_alias) VALUES ($1, "
          "(SELECT pk FROM dem.staff_role WHERE name = 'doctor'), 'qz-office-other', $2) RETURNING pk",
          {person, taken_alias});
    account = qzPG2Test::unique_name("qz-office-new");
    const auto rows = value("SELECT count(*) FROM dem.staff");
    // The same question as before has a new answer, because the person found first now has a staff
    // row.
    ASSERT_TRUE(qzPerson::set_active_patient(qzPerson::cIdentity::load_existing(std::stoll(value(
        "SELECT min(pk) FROM dem.identity i WHERE NOT EXISTS (SELECT 1 FROM dem.staff s WHERE s.fk_identity = i.pk)")))));
    frame->Show();

    // Enlisting under an alias another user has, or under a name that
    // cannot be an account: the dialog says what the database refused.
    auto enlist = [&](const std::string& alias, const std::string& as_account) {
        // A new dialog for each attempt, so nothing typed for one is left over in the next.
        qzStaffWidgets::cAddPatientAsStaffDlg dlg(frame);
        find<wxTextCtrl>(&dlg, "_TXT_alias")->SetValue(to_wx(alias));
        find<wxTextCtrl>(&dlg, "_TXT_account")->SetValue(to_wx(as_account));
        find<wxTextCtrl>(&dlg, "_TXT_password")->SetValue("pw");
        find<wxTextCtrl>(&dlg, "_TXT_password_again")->SetValue("pw");
        find<wxTextCtrl>(&dlg, "_TXT_dbo_password")->SetValue(to_wx(qzTestDb::params().dbo_password));
        qzShellTest::cDialogPlayer player;
        qzGuiTest::click(find<wxButton>(&dlg, "_BTN_enlist"));
        // The refusal comes from the database after the click, so both are awaited: the end of the
        // work and the message. Stopping at the first alone could return an empty list.
        EXPECT_TRUE(pump_until([&] { return !dlg.busy() && !player.of_kind("message").empty(); }, 20000));
        return player.of_kind("message");
    };
    // Every error box ends so.
    const std::string see_log = "\n\nPlease consult the error log for all the gory details !";
    auto shown = enlist(taken_alias, account);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Adding Quorel user");
    // The reason ends with a line break of its own and see_log begins with two, so two empty lines
    // stand between them.
    EXPECT_EQ(shown[0].text, "Cannot add Quorel user.\n\nThe alias [" + taken_alias +
                                 "] is already used by another\nQuorel user. Each Quorel user needs an alias\nof "
                                 "their own.\n" + see_log);
    shown = enlist("NeWw", "xxxDEFAULTxxx");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Cannot add Quorel user.\n\ncannot use [xxxDEFAULTxxx] as a practice account" + see_log);
    // A refused enlisting leaves nothing half done: no staff row, and no role under either name.
    EXPECT_EQ(value("SELECT count(*) FROM dem.staff"), rows);
    EXPECT_EQ(value("SELECT count(*) FROM pg_roles WHERE rolname IN ($1, 'xxxDEFAULTxxx')", {account}), "0");

    // Saving the other member with the alias, then with the account, of the first.
    auto* list_dlg = new qzStaffWidgets::cEditStaffListDlg(frame);
    list_dlg->Show();
    auto* list = find<qzListWidgets::cReportListCtrl>(list_dlg, "_LCTRL_staff");
    ASSERT_TRUE(pump_until([&] { return !list_dlg->busy() && list->GetItemCount() > 1; }, 10000));
    const std::string first_alias = value("SELECT short_alias FROM dem.staff WHERE db_user = $1", {taken_account});
    // What to type for one attempt, with the middle part of the expected message; what only labels
    // a failure.
    struct cCase {
        const char* what;
        std::string alias;
        std::string account;
        std::string reason;
    };
    // Each case changes one field and keeps the other: the first takes the alias but keeps
    // qz-office-other, the second takes the account but keeps TaKn. So just one of the two can be
    // the reason for the refusal.
    for (const auto& c : std::vector<cCase>{
             {"the first's alias", first_alias, "qz-office-other",
              "The alias [" + first_alias + "] is already used by another Quorel user.\nEach Quorel user needs an "
              "alias of their own."},
             {"the first's account", taken_alias, taken_account,
              "The database account [" + taken_account + "] is already listed as another\nQuorel user. There can "
              "only be one Quorel user\nfor each database account."}}) {
        SCOPED_TRACE(c.what);
        // The row is looked for anew in each round. It is still found under TaKn in the second,
        // because the first save was refused.
        long row = -1;
        for (long i = 0; i < list->GetItemCount(); ++i)
            if (from_wx(list->GetItemText(i, 0)) == taken_alias) row = i;
        ASSERT_GE(row, 0);
        list->set_selections({row});
        list->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        ASSERT_TRUE(pump_until([&] { return find<wxButton>(list_dlg, "_BTN_save")->IsEnabled(); }));
        find<wxTextCtrl>(list_dlg, "_TCTRL_alias")->SetValue(to_wx(c.alias));
        find<wxTextCtrl>(list_dlg, "_TCTRL_account")->SetValue(to_wx(c.account));
        qzShellTest::cDialogPlayer player;
        player.texts.push_back(qzTestDb::params().dbo_password);
        qzGuiTest::click(find<wxButton>(list_dlg, "_BTN_save"));
        ASSERT_TRUE(pump_until([&] { return !list_dlg->busy() && !player.of_kind("message").empty(); }, 20000));
        const auto shown = player.of_kind("message");
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, "Modifying Quorel user");
        EXPECT_EQ(shown[0].text, "Failed to save changes to Quorel database user.\n\n" + c.reason + see_log);
    }
    // After both refusals the row holds the account and the alias it was inserted with.
    EXPECT_EQ(value("SELECT db_user || '/' || short_alias FROM dem.staff WHERE short_alias = $1", {taken_alias}),
              "qz-office-other/" + taken_alias);
    list_dlg->Destroy();
}

// A German practice reads the staff's roles in its database language, as
// the other lists name them.
TEST_F(OfficeStaff, TheListNamesTheRolesInTheDatabaseLanguage)
{
    // Sets the language for the account the tests connect with, replacing one already stored. It
    // is done before the dialog is created, so that the list is read in German.
    value("INSERT INTO i18n.curr_lang (db_user, lang) VALUES ($1, 'de') "
          "ON CONFLICT (db_user) DO UPDATE SET lang = excluded.lang RETURNING lang",
          {qzTestDb::params().user});
    const std::string pk = value("INSERT INTO dem.identity (gender) VALUES ('f') RETURNING pk");
    value("INSERT INTO dem.names (id_identity, firstnames, lastnames) VALUES ($1, 'Ida', 'Rolle') RETURNING id", {pk});
    value("INSERT INTO dem.staff (fk_identity, fk_role, db_user, short_alias) VALUES ($1, "
          "(SELECT pk FROM dem.staff_role WHERE name = 'medical assistant'), 'qz-office-role', 'IdRo') RETURNING pk",
          {pk});
    auto* list_dlg = new qzStaffWidgets::cEditStaffListDlg(frame);
    list_dlg->Show();
    auto* list = find<qzListWidgets::cReportListCtrl>(list_dlg, "_LCTRL_staff");
    ASSERT_TRUE(pump_until([&] { return !list_dlg->busy() && list->GetItemCount() > 0; }, 10000));
    // Stays empty when the new member is not in the list, so a missing row fails the comparison as
    // a wrong role does.
    std::string role;
    for (long i = 0; i < list->GetItemCount(); ++i)
        if (from_wx(list->GetItemText(i, 0)) == "IdRo") role = from_wx(list->GetItemText(i, 2));
    EXPECT_EQ(role, "Medizinische Fachangestellte");
    list_dlg->Destroy();
}

// The dialog tells the person by the date of birth in the locale's form: a
// German workstation reads it German.
TEST_F(OfficeStaff, TheDateOfBirthIsShownInTheLocalesForm)
{
    // Needed until the dialog has written its text, so it lives to the end of the test. Where the
    // locale cannot be had, the test is skipped and does not fail.
    qzTestGermanLocale::cGuard german;
    if (!german.active()) GTEST_SKIP() << qzTestGermanLocale::skip_reason;
    // Noon at +01 is 11:00 UTC, which is 17 December in every zone from UTC-11 to UTC+12, so the
    // session's time zone does not shift the day there.
    const std::string pk =
        value("INSERT INTO dem.identity (gender, dob) VALUES ('f', '1980-12-17 12:00+01') RETURNING pk");
    value("INSERT INTO dem.names (id_identity, firstnames, lastnames) VALUES ($1, 'Jo', 'Li') RETURNING id", {pk});
    ASSERT_TRUE(qzPerson::set_active_patient(qzPerson::cIdentity::load_existing(std::stoll(pk))));
    qzStaffWidgets::cAddPatientAsStaffDlg dlg(frame);
    EXPECT_EQ(from_wx(find<wxTextCtrl>(&dlg, "_TXT_person")->GetValue()), "\n  Jo Li\n  born: 17.12.1980");
}

TEST(OfficeStaffTexts, ThePersonTextNamesThePreferredNameOnlyWhenThereIsOne)
{
    // The date is passed in as text and appears unchanged. A preferred name stands in quotes
    // between the other two; without one, no empty quotes or second blank remain.
    EXPECT_EQ(qzStaffWidgets::cAddPatientAsStaffDlg::person_text("Jo", std::string("Joey"), "Li", "1980-05-01"),
              "\n  Jo \"Joey\" Li\n  born: 1980-05-01");
    EXPECT_EQ(qzStaffWidgets::cAddPatientAsStaffDlg::person_text("Jo", std::nullopt, "Li", "1980-05-01"),
              "\n  Jo Li\n  born: 1980-05-01");
}

}  // namespace
