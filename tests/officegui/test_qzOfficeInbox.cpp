// The inbox page over the demo practice: the doctor's stored messages and
// the virtual ones for work waiting for review, the double-click handlers
// and the message editor.

#include "qzOfficeTestSupport.hpp"
#include "qzGuiTestSave.hpp"

#include "qzDispatcher.hpp"
#include "qzProviderInboxWidgets.hpp"

#include <wx/checkbox.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>
#include <wx/radiobut.h>

#include <gtest/gtest.h>

namespace {

using qzGuiHelpers::from_wx;
using qzGuiTest::find;
using qzGuiTest::pump_until;
using qzProviderInbox::cInboxMessage;
using namespace qzProviderInboxWidgets;

class OfficeInbox : public qzOfficeTest::cOfficeFixture {
protected:
    // Builds the page as a child of the frame, which owns it, and waits until loading has ended
    // and rows are there. It therefore suits tests whose inbox is not empty: with no rows the wait
    // runs out and counts as a failure.
    cProviderInboxPnl* show_inbox()
    {
        auto* page = new cProviderInboxPnl(frame);
        frame->Show();
        page->SetSize(frame->GetClientSize());
        page->repopulate_ui();
        auto* list = find<qzListWidgets::cReportListCtrl>(page, "_LCTRL_provider_inbox");
        EXPECT_TRUE(pump_until([&] { return !page->loading() && list->GetItemCount() > 0; }, 10000));
        return page;
    }
    // The row whose message column starts with `text`, -1 without.
    static long row_of(qzListWidgets::cReportListCtrl* list, const std::string& text)
    {
        // rfind with position 0 can match at the start only, which makes it a prefix test. Column
        // 4 is the fifth, counted from 0. The first matching row wins, and an empty text matches
        // row 0.
        for (long i = 0; i < list->GetItemCount(); ++i)
            if (from_wx(list->GetItemText(i, 4)).rfind(text, 0) == 0) return i;
        return -1;
    }
};

TEST_F(OfficeInbox, TheDoctorsInboxListsTheDemoMessagesAndTheWorkWaitingForReview)
{
    auto* page = show_inbox();
    auto* list = find<qzListWidgets::cReportListCtrl>(page, "_LCTRL_provider_inbox");
    // The staff member is found through the database user of the test connection, so the expected
    // counts follow whoever is logged in.
    const std::string me = value("SELECT pk FROM dem.staff WHERE db_user = $1", {qzTestDb::params().user});
    // The view is counted rather than the table, because the list also holds the virtual messages
    // that have no row in dem.message_inbox.
    EXPECT_EQ(std::to_string(list->GetItemCount()),
              value("SELECT count(*) FROM dem.v_message_inbox WHERE pk_staff = $1", {me}));
    // every stored message of hers, by subject
    auto stored = qzTestDb::exec(owner.get(), "SELECT comment FROM dem.message_inbox WHERE fk_staff = $1", {me});
    // Without this the loop below would pass over an empty result and prove nothing.
    ASSERT_GT(PQntuples(stored.get()), 0);
    for (int i = 0; i < PQntuples(stored.get()); ++i)
        EXPECT_GE(row_of(list, PQgetvalue(stored.get(), i, 0)), 0) << PQgetvalue(stored.get(), i, 0);
    // and the virtual entries of unreviewed results and documents
    EXPECT_GE(row_of(list, "unreviewed results: "), 0);
    EXPECT_GE(row_of(list, "unreviewed documents: "), 0);
    EXPECT_NE(from_wx(find<wxStaticText>(page, "_msg_welcome")->GetLabel()).find("Lindqvist."),
              std::string::npos);
    screenshot(frame, "office-inbox");

    // Only the active patient's, and none without one.
    auto* active_only = find<wxRadioButton>(page, "_RBTN_active_patient");
    active_only->Enable();
    active_only->SetValue(true);
    // SetValue changes the button without sending an event, so the page would not notice; the
    // event is sent by hand.
    wxCommandEvent pick(wxEVT_RADIOBUTTON, active_only->GetId());
    active_only->HandleWindowEvent(pick);
    EXPECT_TRUE(pump_until([&] { return list->GetItemCount() == 0; }));
}

TEST_F(OfficeInbox, OpeningAnUnreviewedResultActivatesThePatientAndRaisesTheResultsPage)
{
    auto* page = show_inbox();
    auto* list = find<qzListWidgets::cReportListCtrl>(page, "_LCTRL_provider_inbox");
    const long row = row_of(list, "unreviewed results: ");
    ASSERT_GE(row, 0);
    // A copy, so that the patient's key can still be compared after the activation, whatever the
    // list does with its rows meanwhile.
    const auto message = *list->get_item_data<cInboxMessage>(row);
    ASSERT_TRUE(message.pk_patient());
    list->set_selections({row});

    // Without the results page: the patient is active and the box names the page.
    {
        // The block ends this player before the next one is made further down, so the two do not
        // overlap and the later count starts from nothing.
        qzShellTest::cDialogPlayer player;
        page->activate_selected();
        ASSERT_TRUE(pump_until([&] { return !player.of_kind("message").empty(); }, 30000))
            << "the activation runs as a task: the box follows its answer";
        ASSERT_EQ(player.of_kind("message").size(), 1u);
        EXPECT_NE(player.shown[0].text.find("qzMeasurementsGridPlugin"), std::string::npos) << player.shown[0].text;
    }
    EXPECT_EQ(qzPerson::qzCurrentPatient().pk_identity(), message.pk_patient());

    // With it: raised by name.
    qzProviderInboxWidgets::set_review_pages([](const std::string& p) { return p == "qzMeasurementsGridPlugin"; });
    std::vector<std::string> raised;
    // Records the page names asked for through display_widget. The predicate set above accepts
    // just this one page, so the request goes out instead of the message box.
    qzDispatcher::cConnection conn(
        [&](const qzDispatcher::cKwargs& kw) { raised.push_back(qzDispatcher::kw_get<std::string>(kw, "name").value_or("")); },
        {.signal = "display_widget"});
    // Looked up afresh, since the row number from before the activation need not hold any more.
    list->set_selections({row_of(list, "unreviewed results: ")});
    page->activate_selected();
    EXPECT_TRUE(pump_until([&] { return !raised.empty(); }));
    EXPECT_EQ(raised, (std::vector<std::string>{"qzMeasurementsGridPlugin"}));

    // A stored message of a type without handler only warns.
    const long memo = row_of(list, value("SELECT comment FROM dem.message_inbox WHERE fk_staff IS NOT NULL "
                                         "AND fk_patient IS NULL LIMIT 1"));
    ASSERT_GE(memo, 0);
    list->set_selections({memo});
    qzShellTest::cDialogPlayer player;
    page->activate_selected();
    // Checked without pumping: this box is shown before activate_selected returns.
    ASSERT_EQ(player.of_kind("message").size(), 1u);
    EXPECT_NE(player.shown[0].text.find("No double-click action"), std::string::npos);
}

// Answers message boxes with OK and closes every other dialog unshown,
// noting the titles of those.
class cListWatcher : public wxModalDialogHook {
public:
    // wxWidgets keeps a pointer to a registered hook, so the destructor has to take it out again.
    // The hook is thus in force for the object's scope.
    cListWatcher() { Register(); }
    ~cListWatcher() override { Unregister(); }
    std::vector<std::string> lists;
    std::vector<std::string> messages;

protected:
    // Called by wxWidgets before a dialog is shown modally. Any result other than wxID_NONE
    // becomes the result of ShowModal, and the dialog does not appear. Message boxes are told
    // apart first, so that their texts do not end up among the list titles.
    int Enter(wxDialog* dialog) override
    {
        if (auto* m = dynamic_cast<wxMessageDialog*>(dialog)) {
            messages.push_back(from_wx(m->GetMessage()));
            return wxID_OK;
        }
        lists.push_back(from_wx(dialog->GetTitle()));
        return wxID_CANCEL;
    }
    // Pure virtual in the base class, so it needs a body even though there is nothing to do.
    void Exit(wxDialog*) override {}
};

TEST_F(OfficeInbox, AConflictingVaccinationsMessageActivatesThePatientAndOpensTheirVaccinationList)
{
    const std::string me = value("SELECT pk FROM dem.staff WHERE db_user = $1", {qzTestDb::params().user});
    // The lowest key of a person who is not on the staff.
    const std::string patient = value("SELECT min(pk) FROM dem.identity i WHERE NOT EXISTS "
                                      "(SELECT 1 FROM dem.staff s WHERE s.fk_identity = i.pk)");
    // The type is looked up by its two descriptions. If the database has no such pair the SELECT
    // yields no row, nothing is inserted, and the row check below stops the test.
    qzTestDb::exec(owner.get(),
                   "INSERT INTO dem.message_inbox (fk_staff, fk_patient, fk_inbox_item_type, comment) "
                   "SELECT $1, $2, t.pk, 'vaccinations conflict' FROM dem.inbox_item_type t "
                   "JOIN dem.inbox_item_category c ON c.pk = t.fk_inbox_item_category "
                   "WHERE c.description = 'clinical' AND t.description = 'review vaccs'",
                   {me, patient});
    auto* page = show_inbox();
    auto* list = find<qzListWidgets::cReportListCtrl>(page, "_LCTRL_provider_inbox");
    const long row = row_of(list, "vaccinations conflict");
    ASSERT_GE(row, 0);
    list->set_selections({row});
    // Has to exist before the activation, or a dialog would open and wait for a user.
    cListWatcher watcher;  // also the warning about a missing date of birth, if any
    page->activate_selected();
    EXPECT_TRUE(pump_until([&] { return !watcher.lists.empty(); }, 30000));
    EXPECT_EQ(watcher.lists, std::vector<std::string>{"Showing vaccinations."}) << "the patient's vaccination list";
    EXPECT_EQ(qzPerson::qzCurrentPatient().pk_identity(), std::stoll(patient));
    // A box saying that the target is missing from the client would mean the list was not reached
    // by the intended way.
    for (const auto& m : watcher.messages) EXPECT_EQ(m.find("not part of this client"), std::string::npos) << m;
}

TEST_F(OfficeInbox, ANewMessageIsStoredOnAWorkerWithItsTextImportanceAndANewType)
{
    frame->Show();
    // The owner holds the inbox table: the dialog's insert waits for it.
    qzTestDb::exec(owner.get(), "BEGIN");
    // This mode conflicts with the ROW EXCLUSIVE lock an INSERT takes, but not with plain SELECTs.
    // The dialog can still read the table while its save hangs until the COMMIT below.
    qzTestDb::exec(owner.get(), "LOCK TABLE dem.message_inbox IN SHARE ROW EXCLUSIVE MODE");
    int ticks = 0;
    // Set up before edit_inbox_message, which blocks in its modal loop; the handler works the
    // dialog from inside that loop.
    qzGuiTest::cModalDriver driver(
        {[&](wxDialog& d) {
            auto& dlg = dynamic_cast<qzEditAreaTasks::cTaskEditAreaDlg2&>(d);
            // The outer blanks are there to be trimmed: the row is later looked up as 'Call the
            // lab'.
            find<wxTextCtrl>(&dlg, "_TCTRL_subject")->SetValue("  Call the lab  ");
            find<cMessageTypePhraseWheel>(&dlg, "_PRW_type")->SetText("lab callback");
            find<wxTextCtrl>(&dlg, "_TCTRL_message")->SetValue("about the potassium");
            find<wxRadioButton>(&dlg, "_RBTN_high")->SetValue(true);
            qzGuiTest::click(find<wxButton>(&dlg, "_BTN_save"));
            ASSERT_TRUE(dlg.saving());
            // Timer events arrive only while the event loop runs, so the ticks show that the
            // waiting insert does not hold up the GUI thread.
            wxTimer ticker;
            ticker.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { ++ticks; });
            ticker.Start(20);
            qzGuiTest::pump_for(2000);
            ticker.Stop();
            // Waiting, with every button off and the close box refused.
            EXPECT_TRUE(dlg.saving());
            for (const char* b : {"_BTN_save", "_BTN_cancel", "_BTN_clear"})
                EXPECT_FALSE(find<wxButton>(&dlg, b)->IsEnabled()) << b;
            // A close request during the save must leave the dialog modal, because the outcome is
            // not known yet.
            dlg.Close();
            EXPECT_TRUE(dlg.IsModal());
            // Releases the table lock. The insert can now finish, the dialog ends, and
            // edit_inbox_message returns true.
            qzTestDb::exec(owner.get(), "COMMIT");
        }},
        30000);
    EXPECT_TRUE(edit_inbox_message(frame, std::nullopt, true));
    // 2 s at 20 ms a tick (fewer on a loaded machine); a blocked loop ticks once
    EXPECT_GE(ticks, 20);
    const std::string pk = value("SELECT pk FROM dem.message_inbox WHERE comment = 'Call the lab'");
    ASSERT_FALSE(pk.empty());
    // Reads back what the worker stored: importance 1 for the high button, and the typed "lab
    // callback" as a type in the category clinical.
    EXPECT_EQ(value("SELECT m.data || '/' || m.importance || '/' || t.description || '/' || c.description "
                    "FROM dem.message_inbox m JOIN dem.inbox_item_type t ON t.pk = m.fk_inbox_item_type "
                    "JOIN dem.inbox_item_category c ON c.pk = t.fk_inbox_item_category WHERE m.pk = $1",
                    {pk}),
              "about the potassium/1/lab callback/clinical");

    // Neither audience nor patient: refused.
    auto* other = new cInboxMessageEAPnl(frame);
    find<wxTextCtrl>(other, "_TCTRL_subject")->SetValue("nobody's");
    find<cMessageTypePhraseWheel>(other, "_PRW_type")->SetText("lab callback");
    auto* myself = find<wxCheckBox>(other, "_CHBOX_send_to_me");
    myself->SetValue(false);
    // As SetValue sends no event, the panel is told of the cleared box by hand.
    wxCommandEvent untick(wxEVT_CHECKBOX, myself->GetId());
    myself->HandleWindowEvent(untick);
    EXPECT_FALSE(other->draft());
    EXPECT_FALSE(qzGuiTest::save_and_wait(other));
}

TEST_F(OfficeInbox, TheMessageDialogShowsEveryFieldWholeAboveItsButtons)
{
    frame->Show();
    std::vector<std::string> cut;
    qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
        auto& dlg = dynamic_cast<qzEditAreaTasks::cTaskEditAreaDlg2&>(d);
        // Gives the dialog time to lay itself out before positions are measured.
        qzGuiTest::pump_for(100);
        // Screen coordinates, because the fields and the buttons need not share a parent window.
        const wxRect area = dlg.edit_area_window()->GetScreenRect();
        const int buttons_top = find<wxButton>(&dlg, "_BTN_save")->GetScreenRect().GetTop();
        for (const char* name : {"_TCTRL_subject", "_PRW_type", "_CHBOX_send_to_me", "_PRW_receiver",
                                 "_CHBOX_active_patient", "_PRW_patient", "_TCTRL_message", "_RBTN_normal",
                                 "_RBTN_high", "_RBTN_low"}) {
            auto* w = find<wxWindow>(&dlg, name);
            const wxRect r = w->GetScreenRect();
            // A field counts as cut if it leaves the edit area, reaches the buttons or is smaller
            // than its best size. GetBottom is the last row inside the rectangle: y 300 with
            // height 24 gives 323, which passes with buttons at 324 and fails with buttons at 323.
            if (!area.Contains(r) || r.GetBottom() >= buttons_top || r.width < w->GetBestSize().x ||
                r.height < w->GetBestSize().y)
                cut.push_back(std::string(name) + " at " + std::to_string(r.y) + "+" + std::to_string(r.height) +
                              ", area " + std::to_string(area.y) + "+" + std::to_string(area.height));
        }
        d.EndModal(wxID_CANCEL);
    }});
    EXPECT_FALSE(edit_inbox_message(frame, std::nullopt, true));
    // Compared with an empty list instead of testing empty(), so that a failure prints the fields
    // and their positions.
    EXPECT_EQ(cut, std::vector<std::string>{});
}

TEST_F(OfficeInbox, AnEditedMessageIsStoredAndOneChangedMeanwhileIsNot)
{
    frame->Show();
    const std::string pk = value("SELECT min(pk) FROM dem.message_inbox WHERE fk_staff IS NOT NULL");
    std::vector<std::string> status;
    qzDispatcher::cConnection conn(
        [&](const qzDispatcher::cKwargs& kw) { status.push_back(qzDispatcher::kw_get<std::string>(kw, "msg").value_or("")); },
        {.signal = "statustext"});
    // Edits the subject, sets low importance and saves, calling `meanwhile` after the panel has
    // loaded and before the save. The result is that of edit_inbox_message: true when the message
    // was stored.
    auto edit = [&](const std::string& subject, const std::function<void()>& meanwhile) {
        qzGuiTest::cModalDriver driver({[&](wxDialog& d) {
            auto& dlg = dynamic_cast<qzEditAreaTasks::cTaskEditAreaDlg2&>(d);
            auto* panel = dynamic_cast<cInboxMessageEAPnl*>(dlg.edit_area_window());
            // The fields are filled in by a load; text typed before its end could be overwritten.
            ASSERT_TRUE(pump_until([&] { return !panel->loading(); }));
            find<wxTextCtrl>(&dlg, "_TCTRL_subject")->SetValue(qzGuiHelpers::to_wx(subject));
            find<wxRadioButton>(&dlg, "_RBTN_low")->SetValue(true);
            meanwhile();
            qzGuiTest::click(find<wxButton>(&dlg, "_BTN_save"));
            ASSERT_TRUE(pump_until([&] { return !dlg.saving(); }, 10000));
            // A successful save has already ended the dialog. After a refused one it is still
            // modal and must be cancelled here, or edit_inbox_message would not return.
            if (dlg.IsModal()) dlg.EndModal(wxID_CANCEL);
        }});
        // Loaded anew on each call, so the second edit starts from the row as the first one stored
        // it.
        return edit_inbox_message(frame, cInboxMessage::load_existing(std::stoll(pk)), true);
    };
    EXPECT_TRUE(edit("edited subject", [] {}));
    // The low button is stored as -1.
    EXPECT_EQ(value("SELECT comment || '/' || importance FROM dem.message_inbox WHERE pk = $1", {pk}),
              "edited subject/-1");

    // The row the editor holds changes on another workstation: nothing stored, the dialog stays.
    EXPECT_FALSE(edit("lost subject", [&] {
        // Runs on the owner's connection while the dialog holds the older state of the row, which
        // makes the save find a changed row.
        qzTestDb::exec(owner.get(), "UPDATE dem.message_inbox SET comment = 'theirs' WHERE pk = $1", {pk});
    }));
    EXPECT_EQ(value("SELECT comment FROM dem.message_inbox WHERE pk = $1", {pk}), "theirs");
    // back() on an empty vector is undefined, so this has to end the test first.
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status.back(), "The message was changed meanwhile and is not saved.");
}

TEST(OfficeInboxTexts, TheImportanceColumnMarksOnlyHighMessages)
{
    // Importance runs from 1 for high over 0 for normal to -1 for low; the last two leave the
    // column empty.
    EXPECT_EQ(importance_indicator(1), "*!!*");
    EXPECT_EQ(importance_indicator(0), "");
    EXPECT_EQ(importance_indicator(-1), "");
}

}  // namespace
