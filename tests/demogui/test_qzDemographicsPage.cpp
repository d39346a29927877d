// The Demographics page and the editors of a person's contacts, names and
// external identifiers, driven through their dialogs against the test
// database.

#include "qzOfficeTestSupport.hpp"
#include "qzListTestSupport.hpp"
#include "qzLockWaitTestSupport.hpp"

#include "qzDemographicsWidgetsNames.hpp"
#include "qzDemographicsWidgetsNotebook.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzPatSearchWidgets.hpp"
#include "qzPersonPatient.hpp"
#include "qzPersonContactWidgets.hpp"
#include "qzPersonContactWidgetsProvinces.hpp"

#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace {

using qzGuiHelpers::to_wx;
using qzGuiTest::click;
using qzGuiTest::find;
using qzGuiTest::pump_until;
using qzOfficeTest::rows_of;
using qzValue::cValue;
namespace cw = qzPersonContactWidgets;
namespace dw = qzDemographicsWidgets;

// Each test gets a freshly seeded person and a shown frame. The tests build a panel in that frame,
// drive its dialogs through a script that must exist before the click that opens them, wait in the
// event loop for the workers, and then check the rows with SQL. The frame, the owner connection
// and the query helper come from the base fixture.
class Demographics : public qzOfficeTest::cOfficeFixture {
protected:
    // Seeds the person before any panel exists, so a test can hand its key to the widgets at once.
    // The status subscription comes first and therefore also records messages sent during the rest
    // of the setup.
    void SetUp() override
    {
        cOfficeFixture::SetUp();
        // A skip or a fatal assertion in the base SetUp returns from that function alone, so
        // control still arrives here. Without this check the seeding would go on after a failed
        // base setup.
        if (IsSkipped() || HasFatalFailure()) return;
        // The callback writes into this fixture through the captured pointer, so the connection is
        // kept as a member. An event without a text is recorded as an empty string and still
        // counts as a status.
        m_status = qzDispatcher::subscribe<qzDispatcher::cStatusText>(
            [this](const qzDispatcher::cStatusText& e) { statuses.push_back(e.msg.value_or("")); });
        person = make_person();
        frame->Show();
    }

    // Anna Weber, once Anna Schmidt, with two addresses, two channels (one
    // confidential) and two external identifiers.
    std::int64_t make_person()
    {
        // The new key comes back as text and is pasted as it is into the statements below. It
        // becomes a number only in the return value.
        const std::string pk = value("INSERT INTO dem.identity (gender, dob) VALUES ('f', '1980-05-01 12:00+00') "
                                     "RETURNING pk");
        // One name is inactive and one is active, and the tests depend on that split: the inactive
        // one can be deleted, while the active one must be refused and is the one that gets
        // cloned.
        qzTestDb::exec(owner.get(), "INSERT INTO dem.names (id_identity, firstnames, lastnames, active, comment) VALUES "
                                    "(" + pk + ", 'Anna', 'Schmidt', false, 'before marriage'), "
                                    "(" + pk + ", 'Anna', 'Weber', true, NULL)");
        // Runs one INSERT ... SELECT per address, which creates the address and links it under the
        // type found by name. A type name missing from the table yields no source row, so nothing
        // would be linked and no error raised; the row counts in the tests would show it.
        for (const auto& [number, street, type] :
             std::vector<std::tuple<std::string, std::string, std::string>>{{"12", "Hauptstraße", "home"},
                                                                            {"3", "Marktplatz", "work"}})
            qzTestDb::exec(owner.get(),
                           "INSERT INTO dem.lnk_person_org_address (id_identity, id_address, id_type) SELECT " + pk +
                               ", dem.create_address('" + number + "', '" + street +
                               "', '04109', 'Leipzig', 'SN', 'DE', NULL), id FROM dem.address_type WHERE name = '" +
                               type + "'");
        // The bare pk in each SELECT is the key of the channel type, while the value pasted in
        // front is the key of the person. Each half looks up its type by description, so a missing
        // description would drop that channel without an error.
        qzTestDb::exec(owner.get(), "INSERT INTO dem.lnk_identity2comm (fk_identity, url, fk_type, is_confidential) "
                                    "SELECT " + pk + ", '0341 123456', pk, false FROM dem.enum_comm_types WHERE "
                                    "description = 'homephone' UNION ALL SELECT " + pk + ", 'anna@example.org', pk, "
                                    "true FROM dem.enum_comm_types WHERE description = 'email'");
        // One type has an issuer and the other has none, so the list has to show both a filled and
        // an empty issuer cell.
        qzTestDb::exec(owner.get(), "INSERT INTO dem.lnk_identity2ext_id (id_identity, external_id, fk_origin, comment) "
                                    "VALUES (" + pk + ", 'A123', dem.add_external_id_type('insurance number', 'AOK'), "
                                    "'card'), (" + pk + ", 'X-9', dem.add_external_id_type('old record', NULL), NULL)");
        return std::stoll(pk);
    }

    // Goes through load_existing at each call and keeps no identity object in the fixture, so a
    // test that has changed the row can ask again after the change.
    qzPerson::cIdentity identity() const { return qzPerson::cIdentity::load_existing(person); }

    // The demographics notebook filling the frame, on the person; not yet
    // refreshed.
    dw::cPersonDemographicsEditorNb* notebook()
    {
        // The frame is the parent and thus owns the notebook, and SetSizer hands it the sizer too,
        // so callers free neither of them. The person is set last, when the layout is in place;
        // the caller then starts the refresh itself.
        auto* nb = new dw::cPersonDemographicsEditorNb(frame);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(nb, wxSizerFlags(1).Expand());
        frame->SetSizer(sizer);
        frame->Layout();
        nb->set_identity(identity());
        return nb;
    }

    // Puts one list panel into the frame and waits for its first rows, which have to follow from
    // set_identity because no refresh is called here. The person needs at least one row in that
    // list, otherwise the wait runs its full 20 seconds. A timeout is recorded as a failure but
    // the panel is still returned, so callers assert the exact row count next.
    template <class P>
    P* manager(P* panel, const qzPerson::cIdentity& who)
    {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(panel, wxSizerFlags(1).Expand());
        frame->SetSizer(sizer);
        frame->Layout();
        panel->set_identity(who);
        EXPECT_TRUE(pump_until([&] { return !panel->refresh_running() && panel->list().GetItemCount() > 0; }, 20000));
        return panel;
    }

    // Refreshes, then waits for the list to settle on `rows` rows.
    template <class P>
    bool has_rows(P* panel, long rows)
    {
        // The row count alone is not enough: it can already match while a refresh or a delete is
        // still running, and the rows could change under the next step. All three conditions must
        // hold in the same poll.
        return pump_until(
            [&] { return !panel->refresh_running() && !panel->delete_running() && panel->list().GetItemCount() == rows; },
            20000);
    }

    // Clicks Save of an editor's dialog and waits for it to close.
    static void save_and_wait(wxDialog& d)
    {
        // The assertion after this click returns from this helper alone. If the dialog does not
        // close in time, the calling script step carries on with its next statement, so the call
        // is best placed last in a step.
        click(find(&d, "_BTN_save"));
        // The store runs on a worker; the dialog ends with its answer.
        ASSERT_TRUE(pump_until([&] { return !d.IsModal(); }, 20000));
    }

    // Returns the first value as text, which is why expectations compare with "1" and not with 1.
    // The tests also use it for strings and flags.
    std::string count(const std::string& sql) { return value(sql); }

    // Key of the seeded person; zero until SetUp has run its inserts.
    std::int64_t person = 0;
    // Status texts in the order they arrived. A test that looks for one particular message clears
    // the vector first, so that an earlier message cannot satisfy it.
    std::vector<std::string> statuses;

private:
    // Declared after the vector its callback fills. Members are destroyed in reverse order, so the
    // connection goes first and the vector is still alive at that moment.
    qzDispatcher::cConnection m_status;
};

TEST_F(Demographics, ThePageShowsEveryRowOfAPersonWithSeveralOfEach)
{
    // A single refresh has to fill four lists on two pages, including the page that is not
    // selected. Each list loads on its own, so the test waits until the four have settled together
    // before it reads any of them.
    auto* nb = notebook();
    ASSERT_TRUE(nb->refresh());
    EXPECT_EQ(nb->GetSelection(), 0);
    EXPECT_EQ(qzGuiHelpers::from_wx(nb->GetPageText(0)), "Contacts");

    // Generic over the panel type because the four list panels are of different classes. The
    // running flag is tested together with the count, so rows of an unfinished refresh are not
    // accepted.
    auto settled = [&](auto* p, long n) { return !p->refresh_running() && p->list().GetItemCount() == n; };
    ASSERT_TRUE(pump_until(
        [&] {
            return settled(nb->m_PNL_contacts->m_PNL_addresses, 2) && settled(nb->m_PNL_contacts->m_PNL_comms, 2) &&
                   settled(nb->m_PNL_identity->m_PNL_names, 2) && settled(nb->m_PNL_identity->m_PNL_ids, 2);
        },
        20000));
    // Addresses and channels are sorted before the comparison, so their order in the list is left
    // open. The names and identifiers below are compared as they stand, which makes their order
    // part of the check.
    auto addresses = rows_of(nb->m_PNL_contacts->m_PNL_addresses->list());
    std::sort(addresses.begin(), addresses.end());
    // A row is its cells joined by " | ", with empty cells kept. The addresses were created with
    // the codes SN and DE, but the list has to show the names Sachsen and Germany. The trailing
    // separator stands for an empty last column.
    EXPECT_EQ(addresses, (std::vector<std::string>{
                             "home | Hauptstraße |  | 12 |  | 04109 | Leipzig |  | Sachsen | Germany | ",
                             "work | Marktplatz |  | 3 |  | 04109 | Leipzig |  | Sachsen | Germany | "}));
    auto channels = rows_of(nb->m_PNL_contacts->m_PNL_comms->list());
    std::sort(channels.begin(), channels.end());
    // The first cell carries the X of a confidential channel. The phone number was stored with
    // false and starts with an empty cell; the mail address was stored with true.
    EXPECT_EQ(channels, (std::vector<std::string>{" | homephone | 0341 123456", "X | email | anna@example.org"}));
    EXPECT_EQ(rows_of(nb->m_PNL_identity->m_PNL_names->list()),
              (std::vector<std::string>{" | Schmidt | Anna |  | before marriage", "X | Weber | Anna |  | "}));
    EXPECT_EQ(rows_of(nb->m_PNL_identity->m_PNL_ids->list()),
              (std::vector<std::string>{"insurance number | A123 | AOK | card", "old record | X-9 |  | "}));
    // The identity editor holds the person.
    auto* ea = nb->m_PNL_identity->m_PNL_identity;
    // The mode tells the two states of the editor apart: edit while it holds a person, and new_ at
    // the end of the test once the person is taken away.
    EXPECT_EQ(ea->mode(), qzEditArea::eMode::edit);
    EXPECT_EQ(qzGuiHelpers::from_wx(ea->m_LBL_info->GetLabel()), "ID: #" + std::to_string(person));
    EXPECT_EQ(ea->m_PRW_gender->gender(), std::optional<std::string>("f"));
    screenshot(frame, "demographics-identity");

    // Without a person every list empties and the editor holds nothing.
    nb->set_identity(std::nullopt);
    nb->refresh();
    // Waits until the addresses and the names, one list from each page, are empty. The mode of the
    // editor is read after that.
    ASSERT_TRUE(pump_until([&] { return settled(nb->m_PNL_contacts->m_PNL_addresses, 0) && settled(nb->m_PNL_identity->m_PNL_names, 0); }, 20000));
    EXPECT_EQ(ea->mode(), qzEditArea::eMode::new_);
}

TEST_F(Demographics, TheIdentityFieldsAndTheListsShowTheirTextsAtEveryWindowSize)
{
    // Both sizes run through the same checks with a notebook built anew, so column widths and
    // field positions of the first size cannot carry over into the second.
    for (const wxSize size : {wxSize(1024, 768), wxSize(1400, 981)}) {
        SCOPED_TRACE(std::to_string(size.x) + "x" + std::to_string(size.y));
        // The frame gets its size before the notebook is created, so the lists are laid out and
        // filled at the size under test and not stretched to it afterwards.
        frame->SetSize(size);
        auto* nb = notebook();
        ASSERT_TRUE(nb->refresh());
        auto settled = [&](auto* p, long n) { return !p->refresh_running() && p->list().GetItemCount() == n; };
        ASSERT_TRUE(pump_until(
            [&] {
                return settled(nb->m_PNL_contacts->m_PNL_addresses, 2) && settled(nb->m_PNL_contacts->m_PNL_comms, 2) &&
                       settled(nb->m_PNL_identity->m_PNL_names, 2) && settled(nb->m_PNL_identity->m_PNL_ids, 2);
            },
            20000));
        // The lists are loaded at this point, but layout and paint events may still be queued.
        // They are given 100 ms before widths are measured.
        qzGuiTest::pump_for(100);
        for (auto* list : {&nb->m_PNL_contacts->m_PNL_addresses->list(), &nb->m_PNL_contacts->m_PNL_comms->list()}) {
            // Comparing with an empty vector, instead of testing for emptiness, makes a failure
            // print the cells that were reported as cut.
            EXPECT_EQ(qzGuiTest::cut_cells(*list), std::vector<std::string>{});
            // The columns together must be at least as wide as the visible area of the list. With
            // a client width of 900, for example, columns adding up to 850 would leave a bare
            // strip at the right and fail.
            EXPECT_GE(qzGuiTest::columns_width(*list), list->GetClientSize().GetWidth()) << "the rest to the last column";
        }

        // Switches to the identity page and lays the frame out again before measuring, because the
        // positions below are to be those of the page as it is shown.
        nb->SetSelection(1);
        frame->Layout();
        qzGuiTest::pump_for(100);
        auto* ea = nb->m_PNL_identity->m_PNL_identity;
        // Screen coordinates give the editor and its fields a common origin, so the comparison
        // holds even if a field sits inside a nested parent.
        const wxRect shown = ea->GetScreenRect();
        for (wxWindow* field : std::initializer_list<wxWindow*>{ea->m_PRW_dob, ea->m_PRW_dod, ea->m_PRW_gender,
                                                                ea->m_PRW_ethnicity, ea->m_PRW_title,
                                                                ea->m_TCTRL_comment}) {
            SCOPED_TRACE(qzGuiHelpers::from_wx(field->GetName()));
            const wxRect r = field->GetScreenRect();
            // A lower bound of 150 pixels catches a field that was squeezed but still lies inside
            // the editor, which the two edge checks would let pass.
            EXPECT_GE(r.width, 150);
            EXPECT_GE(r.GetLeft(), shown.GetLeft());
            EXPECT_LE(r.GetRight(), shown.GetRight()) << "the field shows whole";
        }
        // The date of birth reads whole in its field.
        const wxString born = ea->m_PRW_dob->GetValue();
        EXPECT_FALSE(born.empty());
        // The text is measured in the field's own font and must leave more than 10 pixels of the
        // inner width free. A date 90 pixels wide, for example, needs a client width of at least
        // 101.
        EXPECT_LT(ea->m_PRW_dob->GetTextExtent(born).GetWidth() + 10, ea->m_PRW_dob->GetClientSize().GetWidth())
            << born.utf8_string();
        for (auto* list : {&nb->m_PNL_identity->m_PNL_names->list(), &nb->m_PNL_identity->m_PNL_ids->list()})
            EXPECT_EQ(qzGuiTest::cut_cells(*list), std::vector<std::string>{});
        screenshot(frame, "demographics-identity-" + std::to_string(size.x));

        // Drops the sizer first and then the notebook, so the next size starts with an empty frame
        // and two notebooks never compete for it. The short pump lets events that are still queued
        // run before the next one is built.
        frame->SetSizer(nullptr);
        nb->Destroy();
        qzGuiTest::pump_for(30);
    }
}

TEST_F(Demographics, ThePluginPageFollowsTheActivePatient)
{
    // Unlike the notebook in the other tests, this page is never handed a person. It has to learn
    // of one from the change of the active patient below.
    auto* page = new dw::cNotebookedPatEditionPanel(frame);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(page, wxSizerFlags(1).Expand());
    frame->SetSizer(sizer);
    frame->Layout();
    ASSERT_TRUE(qzPerson::set_active_patient(identity()));
    // Activation has to lead the page to load by itself, which shows when its stale flag clears.
    // The explicit repopulate comes after that wait, so it cannot stand in for a page that failed
    // to react.
    ASSERT_TRUE(pump_until([&] { return !page->data_stale(); }, 20000)) << "the page never painted its data";
    page->repopulate_ui();
    auto* names = page->notebook()->m_PNL_identity->m_PNL_names;
    ASSERT_TRUE(pump_until([&] { return !names->refresh_running() && names->list().GetItemCount() == 2; }, 20000));
    // The identity is optional, so it is asserted before the next line dereferences it.
    ASSERT_TRUE(page->notebook()->identity());
    EXPECT_EQ(page->notebook()->identity()->ID(), person);
}

TEST_F(Demographics, AnAddressIsAddedOnlyCompleteEditedIntoAnotherAndRemovedWhileTheAddressStays)
{
    // The test follows one address through its life: refused, completed, edited and unlinked. The
    // row count moves from 2 to 3, stays at 3 over the edit and returns to 2.
    auto* list = manager(new cw::cPersonAddressesManagerPnl(frame), identity());
    ASSERT_TRUE(has_rows(list, 2));
    // Keys come back from the query as text, while a pick field holds its data as a typed value;
    // hence the conversion to a number where the type is set.
    const std::string home_type = value("SELECT id FROM dem.address_type WHERE name = 'home'");
    // Lives outside the block because the script ends with the block, and its record of dialogs is
    // checked afterwards.
    std::vector<qzShellTest::cShown> shown;
    {
    // The step runs while the dialog is modal, that is, inside the click on Add further down. The
    // script therefore has to be in place before that click.
    qzOfficeTest::cDialogScript script({[&](wxDialog& d) {
        EXPECT_EQ(qzGuiHelpers::from_wx(d.GetTitle()), "Adding new address");
        auto* ea = find<cw::cAddressEditAreaPnl>(&d, "cAddressEditAreaPnl");
        // Only the town: refused, the type (first of the required) marked.
        ea->m_PRW_urb->SetText("Dresden", {});
        click(find(&d, "_BTN_save"));
        // the town binds from a worker, then the check refuses
        auto& editor = dynamic_cast<qzEditAreaTasks::cTaskEditAreaDlg&>(d);
        // Whether the save was refused can be told only after the attempt has ended. A check for
        // the open dialog right after the click would pass even if the store were still on its way
        // to success.
        EXPECT_TRUE(pump_until([&] { return !editor.saving(); }, 20000));
        EXPECT_TRUE(d.IsModal());
        // Fields given data behave as if a row had been picked, with the key next to the text. The
        // postcode and the street get plain text without a key, as someone typing a new value
        // would leave them.
        ea->m_PRW_type->SetText("home", {.data = cValue(std::stoll(home_type))});
        ea->m_PRW_zip->SetText("01067", {});
        ea->m_PRW_street->SetText("Schloßstraße", {});
        ea->m_TCTRL_number->SetValue("5");
        ea->m_PRW_state->SetText("Sachsen", {.data = cValue("SN")});
        ea->m_PRW_country->SetText("Germany (DE)", {.data = cValue("DE")});
        ea->m_TCTRL_notes_street->SetValue("rear house");
        save_and_wait(d);
    }});
    click(find(list, "_BTN_add"));
    ASSERT_TRUE(has_rows(list, 3));
    // Copies the record while the script still exists. By now the list has its third row, so the
    // dialog has closed.
    shown = script.shown;
    }
    // Two entries: the editor itself at index 0 and the message about the refused save at index 1.
    // The successful second save must not add a third.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].title, "Saving contact data");
    EXPECT_EQ(shown[1].text, "Address details must be filled in completely or not at all.");
    EXPECT_EQ(count("SELECT count(*) FROM dem.v_pat_addresses WHERE pk_identity = " + std::to_string(person) +
                    " AND urb = 'Dresden' AND street = 'Schloßstraße' AND notes_street = 'rear house'"),
              "1");

    // Another street is another address: the old one stays for others.
    const std::string old_pk = value("SELECT pk_address FROM dem.v_pat_addresses WHERE pk_identity = " +
                                     std::to_string(person) + " AND street = 'Schloßstraße'");
    // The row is looked up by the street in column 1, because the position of a new row is not
    // known. The whole list is scanned and a later match would replace an earlier one, so the
    // street has to be unique.
    for (long r = 0; r < list->list().GetItemCount(); ++r)
        if (qzGuiHelpers::from_wx(list->list().GetItemText(r, 1)) == "Schloßstraße") list->set_selections({r});
    {
    qzOfficeTest::cDialogScript edit({[&](wxDialog& d) {
        EXPECT_EQ(qzGuiHelpers::from_wx(d.GetTitle()), "Editing address");
        auto* ea = find<cw::cAddressEditAreaPnl>(&d, "cAddressEditAreaPnl");
        EXPECT_EQ(ea->m_PRW_street->text(), "Schloßstraße");
        EXPECT_EQ(qzGuiHelpers::from_wx(ea->m_TCTRL_notes_street->GetValue()), "rear house");
        // The street alone changes; number, postcode, town and notes stay as they were loaded. The
        // queries below can thus tell a new address from a changed one.
        ea->m_PRW_street->SetText("Theaterplatz", {});
        save_and_wait(d);
    }});
    click(find(list, "_BTN_edit"));
    // The edit leaves the list at 3 rows, so the row count cannot show that it took place. Waiting
    // for the script to finish does, and it also keeps the script alive as long as the dialog
    // needs it.
    ASSERT_TRUE(pump_until([&] { return edit.done(); }, 20000));
    }
    ASSERT_TRUE(has_rows(list, 3));
    const std::string pk = std::to_string(person);
    // Three facts together describe the edit: the person is linked to the new address, no longer
    // linked to the old one, and the old address row still exists. An update in place would fail
    // the second.
    EXPECT_EQ(count("SELECT count(*) FROM dem.v_pat_addresses WHERE pk_identity = " + pk + " AND street = 'Theaterplatz'"), "1");
    EXPECT_EQ(count("SELECT count(*) FROM dem.v_pat_addresses WHERE pk_identity = " + pk + " AND pk_address = " + old_pk), "0");
    EXPECT_EQ(count("SELECT count(*) FROM dem.address WHERE id = " + old_pk), "1");
    // The notes were not touched in the dialog and have to move along to the new address.
    EXPECT_EQ(count("SELECT notes_street FROM dem.v_pat_addresses WHERE pk_identity = " + pk +
                    " AND street = 'Theaterplatz'"),
              "rear house");

    // Removing asks and unlinks; the address itself stays.
    const std::string theater = value("SELECT pk_address FROM dem.v_pat_addresses WHERE pk_identity = " + pk +
                                      " AND street = 'Theaterplatz'");
    for (long r = 0; r < list->list().GetItemCount(); ++r)
        if (qzGuiHelpers::from_wx(list->list().GetItemText(r, 1)) == "Theaterplatz") list->set_selections({r});
    // A script without steps still records what is shown and lets the question be answered so that
    // the removal goes ahead. The record then holds that one question.
    qzOfficeTest::cDialogScript remove;
    click(find(list, "_BTN_remove"));
    ASSERT_TRUE(has_rows(list, 2));
    ASSERT_EQ(remove.shown.size(), 1u);
    EXPECT_EQ(remove.shown[0].title, "Removing address");
    EXPECT_EQ(count("SELECT count(*) FROM dem.v_pat_addresses WHERE pk_identity = " + pk + " AND pk_address = " + theater), "0");
    // Read with the check before it: the link is gone from the person's view, but the row in the
    // address table has to remain.
    EXPECT_EQ(count("SELECT count(*) FROM dem.address WHERE id = " + theater), "1");
}

TEST_F(Demographics, AChannelNeedsTypeAndValueKeepsItsValueWhenBlankedAndIsRemoved)
{
    auto* list = manager(new cw::cPersonCommsManagerPnl(frame), identity());
    ASSERT_TRUE(has_rows(list, 2));
    const std::string mobile = value("SELECT pk FROM dem.enum_comm_types WHERE description = 'mobile'");
    {
    qzOfficeTest::cDialogScript script({[&](wxDialog& d) {
        auto* ea = find<cw::cCommChannelEditAreaPnl>(&d, "cCommChannelEditAreaPnl");
        // Neither a chosen type nor a value: nothing stored, no message.
        click(find(&d, "_BTN_save"));
        EXPECT_TRUE(d.IsModal());
        ea->m_TCTRL_url->SetValue("0171 555");
        // Second attempt, now with a value but still no type, so the refusal must come from the
        // type alone.
        click(find(&d, "_BTN_save"));
        EXPECT_TRUE(d.IsModal()) << "saved without a chosen type";
        ea->m_PRW_type->SetText("mobile", {.data = cValue(std::stoll(mobile))});
        ea->m_CHBOX_confidential->SetValue(true);
        save_and_wait(d);
    }});
    click(find(list, "_BTN_add"));
    ASSERT_TRUE(has_rows(list, 3));
    // The single entry is the editor dialog itself. Two refused saves came before the good one,
    // and a message for either would have raised the count.
    EXPECT_TRUE(script.shown.size() == 1u) << "a refused channel showed a message";
    }
    const std::string pk = std::to_string(person);
    EXPECT_EQ(count("SELECT count(*) FROM dem.v_person_comms WHERE pk_identity = " + pk +
                    " AND url = '0171 555' AND comm_type = 'mobile' AND is_confidential"),
              "1");

    for (long r = 0; r < list->list().GetItemCount(); ++r)
        if (qzGuiHelpers::from_wx(list->list().GetItemText(r, 2)) == "0171 555") list->set_selections({r});
    {
    qzOfficeTest::cDialogScript edit({[&](wxDialog& d) {
        auto* ea = find<cw::cCommChannelEditAreaPnl>(&d, "cCommChannelEditAreaPnl");
        EXPECT_TRUE(ea->m_CHBOX_confidential->GetValue());
        // Blanks in the value field must not overwrite the stored number. The confidential flag is
        // cleared in the same save, which proves that the dialog did store something and did not
        // merely close.
        ea->m_TCTRL_url->SetValue("   ");
        ea->m_CHBOX_confidential->SetValue(false);
        save_and_wait(d);
    }});
    click(find(list, "_BTN_edit"));
    ASSERT_TRUE(pump_until([&] { return edit.done(); }, 20000));
    }
    // The row count does not change here, so the test polls the database for the combined result:
    // the old value together with the cleared flag.
    ASSERT_TRUE(pump_until([&] {
        return count("SELECT count(*) FROM dem.v_person_comms WHERE pk_identity = " + pk +
                     " AND url = '0171 555' AND NOT is_confidential") == "1";
    }, 20000));

    // The edit is followed by a reload of the list. It has to settle before a row is looked up,
    // since a selection made in the old rows could be lost.
    ASSERT_TRUE(has_rows(list, 3));
    for (long r = 0; r < list->list().GetItemCount(); ++r)
        if (qzGuiHelpers::from_wx(list->list().GetItemText(r, 2)) == "0171 555") list->set_selections({r});
    qzOfficeTest::cDialogScript remove;
    click(find(list, "_BTN_remove"));
    ASSERT_TRUE(has_rows(list, 2));
    // Uses at() so that a removal without a question ends in an exception and a failed test, not
    // in a read past the end of an empty vector.
    EXPECT_EQ(remove.shown.at(0).title, "Removing communication channel");
    EXPECT_EQ(count("SELECT count(*) FROM dem.v_person_comms WHERE pk_identity = " + pk + " AND url = '0171 555'"), "0");
}

TEST_F(Demographics, ANewNameIsClonedActiveAndTheActiveOrOnlyNameIsNeverDeleted)
{
    auto* list = manager(new dw::cPersonNamesManagerPnl(frame), identity());
    ASSERT_TRUE(has_rows(list, 2));
    EXPECT_EQ(qzGuiHelpers::from_wx(find(list, "_BTN_edit")->GetLabel()), "Clone and &edit");
    const std::string pk = std::to_string(person);

    // The active name cannot go.
    for (long r = 0; r < list->list().GetItemCount(); ++r)
        if (qzGuiHelpers::from_wx(list->list().GetItemText(r, 0)) == "X") list->set_selections({r});
    {
        // The refusal has to come without any dialog. The script is there to record one if it
        // appears, which would show that the question was asked before the rule was applied.
        qzOfficeTest::cDialogScript none;
        click(find(list, "_BTN_remove"));
        EXPECT_TRUE(none.shown.empty()) << "asked before refusing";
    }
    // Since no dialog explains the refusal, a status text has to. The count that follows confirms
    // that both names are still there.
    EXPECT_FALSE(statuses.empty());
    EXPECT_EQ(count("SELECT count(*) FROM dem.names WHERE id_identity = " + pk), "2");

    // Cloning the active name under a new last name keeps the old one.
    {
    qzOfficeTest::cDialogScript script({[&](wxDialog& d) {
        EXPECT_EQ(qzGuiHelpers::from_wx(d.GetTitle()), "Cloning name");
        auto* ea = find<dw::cNameGenderDOBEditAreaPnl>(&d, "cNameGenderDOBEditAreaPnl");
        // The clone starts from the values of the selected name, including its active mark. Only
        // what the test changes should differ in the new row.
        EXPECT_EQ(ea->m_PRW_lastname->text(), "Weber");
        EXPECT_TRUE(ea->m_CHBOX_active->GetValue());
        ea->m_PRW_lastname->SetText("Weber-Lang", {});
        ea->m_PRW_nick->SetText("Anni", {});
        ea->m_PRW_dob->SetText("", {});
        save_and_wait(d);
    }});
    click(find(list, "_BTN_edit"));
    ASSERT_TRUE(pump_until([&] { return script.done(); }, 20000));
    }
    ASSERT_TRUE(has_rows(list, 3));
    // Exactly one name should be active now, and it is the clone: the last name, a slash and the
    // nickname give "Weber-Lang/Anni". The coalesce keeps a missing nickname from turning the
    // whole text into NULL.
    EXPECT_EQ(count("SELECT lastnames || '/' || coalesce(preferred, '') FROM dem.names WHERE active AND id_identity = " + pk),
              "Weber-Lang/Anni");
    // The comparison is for the whole last name, so "Weber-Lang" does not count. The result 1
    // means the source of the clone was kept beside it.
    EXPECT_EQ(count("SELECT count(*) FROM dem.names WHERE lastnames = 'Weber' AND id_identity = " + pk), "1");
    // An empty date of birth stores none.
    EXPECT_EQ(count("SELECT (dob IS NULL)::text FROM dem.identity WHERE pk = " + pk), "true");

    // An inactive name goes after the question.
    for (long r = 0; r < list->list().GetItemCount(); ++r)
        if (qzGuiHelpers::from_wx(list->list().GetItemText(r, 1)) == "Schmidt") list->set_selections({r});
    qzOfficeTest::cDialogScript remove;
    click(find(list, "_BTN_remove"));
    // Back to 2 from the 3 rows after cloning: the clone and its source remain, the inactive name
    // from the setup is gone.
    ASSERT_TRUE(has_rows(list, 2));
    EXPECT_EQ(remove.shown.at(0).title, "Deleting name");
    EXPECT_EQ(count("SELECT count(*) FROM dem.names WHERE lastnames = 'Schmidt' AND id_identity = " + pk), "0");
}

TEST_F(Demographics, AnExternalIdIsSavedUnderThePlainTypeNameEditedAndDeleted)
{
    auto* list = manager(new dw::cPersonIDsManagerPnl(frame), identity());
    ASSERT_TRUE(has_rows(list, 2));
    const std::string pk = std::to_string(person);
    {
    qzOfficeTest::cDialogScript script({[&](wxDialog& d) {
        auto* ea = find<dw::cExternalIDEditAreaPnl>(&d, "cExternalIDEditAreaPnl");
        // Both empty: both marked, nothing stored.
        click(find(&d, "_BTN_save"));
        // The dialog must stay open with both required fields empty; the step then fills them in
        // the same dialog, so the refusal must not end it.
        EXPECT_TRUE(d.IsModal());
        // A label as the type field offers it: the issuer part is cut off.
        ea->m_PRW_type->SetText("insurance number (issued by AOK)", {});
        // The blanks around the value have to be trimmed, since the query and the row lookup below
        // search for exactly "B-77".
        ea->m_TCTRL_value->SetValue(" B-77 ");
        ea->m_PRW_issuer->SetText("TK", {});
        save_and_wait(d);
    }});
    click(find(list, "_BTN_add"));
    ASSERT_TRUE(has_rows(list, 3));
    }
    // The label typed into the type field carries an issuer of its own, while the issuer field
    // holds another. The stored type must be the plain "insurance number", and the issuer must be
    // the one from the issuer field.
    EXPECT_EQ(count("SELECT name || '/' || coalesce(issuer, '') FROM dem.v_external_ids4identity "
                    "WHERE value = 'B-77' AND pk_identity = " + pk),
              "insurance number/TK");

    for (long r = 0; r < list->list().GetItemCount(); ++r)
        if (qzGuiHelpers::from_wx(list->list().GetItemText(r, 1)) == "B-77") list->set_selections({r});
    {
    qzOfficeTest::cDialogScript edit({[&](wxDialog& d) {
        auto* ea = find<dw::cExternalIDEditAreaPnl>(&d, "cExternalIDEditAreaPnl");
        EXPECT_EQ(qzGuiHelpers::from_wx(ea->m_TCTRL_value->GetValue()), "B-77");
        // Changes the value itself, so the row is found again under "B-78" from here on. The count
        // of 3 after the edit shows that no second identifier was added.
        ea->m_TCTRL_value->SetValue("B-78");
        ea->m_TCTRL_comment->SetValue("new card");
        save_and_wait(d);
    }});
    click(find(list, "_BTN_edit"));
    ASSERT_TRUE(pump_until([&] { return edit.done(); }, 20000));
    }
    ASSERT_TRUE(has_rows(list, 3));
    EXPECT_EQ(count("SELECT comment FROM dem.v_external_ids4identity WHERE value = 'B-78' AND pk_identity = " + pk),
              "new card");

    for (long r = 0; r < list->list().GetItemCount(); ++r)
        if (qzGuiHelpers::from_wx(list->list().GetItemText(r, 1)) == "B-78") list->set_selections({r});
    qzOfficeTest::cDialogScript remove;
    click(find(list, "_BTN_remove"));
    ASSERT_TRUE(has_rows(list, 2));
    EXPECT_EQ(remove.shown.at(0).title, "Deleting external ID");
    EXPECT_EQ(count("SELECT count(*) FROM dem.v_external_ids4identity WHERE value = 'B-78'"), "0");
}

// Walks through three outcomes in order: the question is declined, the password is withheld, and
// the password is given. The answers collect in one vector across the blocks, so each check also
// covers the earlier ones.
TEST_F(Demographics, DisablingAPersonNeedsTheOwnerAndSetsTheFlag)
{
    const std::string pk = std::to_string(person);
    std::vector<bool> answers;
    auto note = [&answers](bool answer) { answers.push_back(answer); };
    {
        qzOfficeTest::cDialogScript script;
        // Answers are chosen by dialog title. Here the first question gets a No, and the single
        // recorded dialog shows that the password was not asked for after it.
        script.answers["Disabling person"] = wxID_NO;
        EXPECT_FALSE(dw::disable_identity(identity(), note).valid());
        EXPECT_EQ(script.shown.size(), 1u) << "asked for a password after No";
        // Declining reports true through the callback, whereas the missing password below reports
        // false. Both return an invalid task, so the return value alone cannot tell them apart.
        EXPECT_EQ(answers, std::vector<bool>{true});
    }
    {
        qzOfficeTest::cDialogScript script;
        script.texts.push_back(std::nullopt);  // no password
        EXPECT_FALSE(dw::disable_identity(identity(), note).valid());
        EXPECT_EQ(answers, (std::vector<bool>{true, false}));
    }
    // PostgreSQL casts a boolean to the words true and false, whereas its plain output would be t
    // or f; hence the ::text in this and similar queries.
    EXPECT_EQ(count("SELECT deleted::text FROM dem.identity WHERE pk = " + pk), "false");
    {
        qzOfficeTest::cDialogScript script;
        script.texts.push_back(qzTestDb::params().dbo_password);
        // The handle is kept in a local until the answer has arrived, so the task is not given up
        // while the event loop is still being pumped.
        auto task = dw::disable_identity(identity(), note);
        EXPECT_TRUE(task.valid());
        // The update is the task runner's: its answer comes through the
        // event loop, never before the call returns.
        EXPECT_EQ(answers.size(), 2u);
        // The third answer belongs to the update. The size is asserted first so that back() reads
        // that answer and not the false left by the block before.
        ASSERT_TRUE(pump_until([&] { return answers.size() == 3; }, 20000));
        EXPECT_TRUE(answers.back());
        EXPECT_NE(script.shown.front().text.find("Anna Weber f"), std::string::npos) << script.shown.front().text;
    }
    EXPECT_EQ(count("SELECT deleted::text FROM dem.identity WHERE pk = " + pk), "true");
}

TEST_F(Demographics, ProvincesOfOneCountryAreAddedInARowAndGoWithTheirTownsWithoutStreets)
{
    {
    // One dialog serves for two provinces. The step saves the first with the forward button,
    // checks what was cleared, fills in the second and closes the dialog with Save.
    qzOfficeTest::cDialogScript script({[&](wxDialog& d) {
        EXPECT_EQ(qzGuiHelpers::from_wx(d.GetTitle()), "Adding province");
        auto* ea = find<cw::cProvinceEAPnl>(&d, "cProvinceEAPnl");
        ea->m_PRW_province->SetText("Nordmark", {});
        ea->m_TCTRL_code->SetValue("NM");
        ea->m_PRW_country->SetText("Germany (DE)", {.data = cValue("DE")});
        // Save and start the next one: the country stays.
        click(find(&d, "_BTN_forward"));
        // The forward button leaves the dialog open, so its closing cannot signal the store. The
        // step asks the database until the row is there.
        ASSERT_TRUE(pump_until([&] { return count("SELECT count(*) FROM dem.state WHERE name = 'Nordmark'") == "1"; },
                               20000));
        // The row can be visible in the database before the editor has handled the answer. The
        // re-enabled Save button marks the point at which the fields can be checked and filled
        // again.
        ASSERT_TRUE(pump_until([&] { return find(&d, "_BTN_save")->IsEnabled(); }, 20000));
        EXPECT_EQ(ea->m_PRW_province->text(), "");
        EXPECT_EQ(qzGuiHelpers::from_wx(ea->m_TCTRL_code->GetValue()), "");
        // The key is compared, not just the shown text: the second province is saved with this
        // kept country, and its row must carry DE as well.
        EXPECT_EQ(ea->m_PRW_country->data(), cValue("DE"));
        ea->m_PRW_province->SetText("Südmark", {});
        ea->m_TCTRL_code->SetValue("SM");
        save_and_wait(d);
    }});
    EXPECT_TRUE(cw::edit_province(frame));
    }
    // Collapses both rows into one text ordered by code, so a wrong code, a wrong country or a
    // missing row fails in a single comparison: "NM/DE,SM/DE".
    EXPECT_EQ(count("SELECT string_agg(code || '/' || country, ',' ORDER BY code) FROM dem.state "
                    "WHERE name IN ('Nordmark', 'Südmark')"),
              "NM/DE,SM/DE");
    {
        // A name another country has: nothing is added, yet the dialog
        // closes as saved.
        qzOfficeTest::cDialogScript script({[&](wxDialog& d) {
            auto* ea = find<cw::cProvinceEAPnl>(&d, "cProvinceEAPnl");
            ea->m_PRW_province->SetText("Nordmark", {});
            ea->m_TCTRL_code->SetValue("NO");
            ea->m_PRW_country->SetText("Austria (AT)", {.data = cValue("AT")});
            save_and_wait(d);
        }});
        EXPECT_TRUE(cw::edit_province(frame));
        // The name still exists once, although the call above returned true. The return value
        // therefore says that the dialog was saved, not that a row was added.
        EXPECT_EQ(count("SELECT count(*) FROM dem.state WHERE name = 'Nordmark'"), "1");
    }

    // A town without streets goes with its province; one with a street keeps it.
    const std::string nord = value("SELECT pk FROM dem.state WHERE name = 'Nordmark'");
    const std::string sued = value("SELECT pk FROM dem.state WHERE name = 'Südmark'");
    // Each province gets one town, and the next statement adds a street to just one of them. This
    // street is the difference between the two deletes below.
    qzTestDb::exec(owner.get(), "INSERT INTO dem.urb (fk_state, postcode, name) VALUES (" + nord + ", '11111', 'Leerdorf'), (" +
                                    sued + ", '22222', 'Vollstadt')");
    qzTestDb::exec(owner.get(), "INSERT INTO dem.street (fk_urb, name, postcode) SELECT pk, 'Ringweg', '22222' "
                                "FROM dem.urb WHERE name = 'Vollstadt'");
    auto with_towns = [](wxDialog& d) {
        // The checkbox in this dialog carries the option to delete the towns too, whatever its
        // control name says; the button then confirms the question.
        find<wxCheckBox>(&d, "_CHBOX_dont_ask_again")->SetValue(true);
        click(find(&d, "_BTN_1"));
    };
    // The jobs run on a worker, as the list dialog runs them.
    qzTasks::cLatest slot;
    std::vector<bool> deleted;
    // Takes over the job that delete_province returned and submits it. The answer is appended to
    // the vector, and an exception from the worker becomes a test failure instead of a silent
    // timeout.
    auto run = [&](qzListWidgets::cDeleteJob job) {
        slot.submit(std::move(job), [&](qzListWidgets::cDeleteAnswer a) { deleted.push_back(a.deleted); },
                    [&](std::exception_ptr) { ADD_FAILURE() << "the delete failed"; });
    };
    {
        // One step for each of the two questions, used in the order in which the deletes are
        // started.
        qzOfficeTest::cDialogScript ask({with_towns, with_towns});
        auto job = cw::delete_province(frame, std::stoll(nord));
        ASSERT_TRUE(job);
        run(std::move(*job));
        // The second delete starts only after the first has answered. Both go through the same
        // slot, and the order of the answers in the vector is compared below.
        ASSERT_TRUE(pump_until([&] { return deleted.size() == 1; }, 20000));
        job = cw::delete_province(frame, std::stoll(sued));
        ASSERT_TRUE(job);
        run(std::move(*job));
        ASSERT_TRUE(pump_until([&] { return deleted.size() == 2; }, 20000));
    }
    // The first province goes with its town. The second question was answered the same way, but
    // the town with a street keeps its province, and the job reports false instead of throwing.
    EXPECT_EQ(deleted, (std::vector<bool>{true, false}));
    EXPECT_EQ(count("SELECT count(*) FROM dem.state WHERE pk = " + nord), "0");
    EXPECT_EQ(count("SELECT count(*) FROM dem.urb WHERE name = 'Leerdorf'"), "0");
    EXPECT_EQ(count("SELECT count(*) FROM dem.state WHERE pk = " + sued), "1") << "a province in use went";
    // "No" deletes nothing and gives no job.
    qzOfficeTest::cDialogScript no({[](wxDialog& d) { click(find(&d, "_BTN_2")); }});
    EXPECT_FALSE(cw::delete_province(frame, std::stoll(sued)));
}

TEST_F(Demographics, TheOccupationAnswerReplacesTheOthersAndABlankOneChangesNothing)
{
    const std::string pk = std::to_string(person);
    // Two occupations, so that the test can tell replacing from adding: saving one of them has to
    // make the other disappear.
    qzTestDb::exec(owner.get(), "INSERT INTO dem.lnk_job2person (fk_identity, fk_occupation) VALUES (" + pk +
                                    ", dem.create_occupation('baker')), (" + pk + ", dem.create_occupation('pilot'))");
    // The occupation dialog takes no person as an argument and works on the active patient, so
    // that patient must be set before it is called.
    ASSERT_TRUE(qzPerson::set_active_patient(identity()));
    auto jobs = [&] {
        return count("SELECT string_agg(occupation, ',' ORDER BY occupation) FROM dem.v_person_jobs WHERE pk_identity = " + pk);
    };
    {
        qzOfficeTest::cDialogScript script;
        script.texts.push_back(std::string("   "));
        dw::edit_occupation();
        // First waits for the prompt to have been shown. That nothing is stored cannot be waited
        // for, so the test then pumps for another 200 ms, in which an unwanted store could still
        // show up.
        ASSERT_TRUE(pump_until([&] { return script.shown.size() == 1u; }, 20000));
        qzGuiTest::pump_for(200);
    }
    EXPECT_EQ(jobs(), "baker,pilot");
    {
        qzOfficeTest::cDialogScript script;
        // The answer has blanks around it and names an occupation the person already has. The
        // expected result is "pilot" alone, trimmed and without a duplicate, and with the other
        // occupation removed.
        script.texts.push_back(std::string(" pilot "));
        dw::edit_occupation();
        ASSERT_TRUE(pump_until([&] { return jobs() == "pilot"; }, 20000)) << jobs();
        EXPECT_EQ(script.shown.at(0).title, "Editing primary occupation");
    }
}

TEST_F(Demographics, TheIdentityAndSocialNetworkPagesStoreWhatTheyShow)
{
    const std::string pk = std::to_string(person);
    // A second person who serves as the emergency contact. The name and a confidential mobile
    // number are added below because the tooltip has to show both.
    const std::string contact = value("INSERT INTO dem.identity (gender) VALUES ('m') RETURNING pk");
    qzTestDb::exec(owner.get(), "INSERT INTO dem.names (id_identity, firstnames, lastnames) VALUES (" + contact +
                                    ", 'Karl', 'Weber')");
    qzTestDb::exec(owner.get(), "INSERT INTO dem.lnk_identity2comm (fk_identity, url, fk_type, is_confidential) "
                                "SELECT " + contact + ", '0170 999', pk, true FROM dem.enum_comm_types "
                                "WHERE description = 'mobile'");
    // Takes the staff member with the lowest key as provider. At least one must exist, otherwise
    // the subquery gives NULL and the check for a filled provider field fails.
    qzTestDb::exec(owner.get(), "UPDATE dem.identity SET fk_emergency_contact = " + contact +
                                    ", emergency_contact = 'husband', fk_primary_provider = (SELECT min(pk) FROM "
                                    "dem.staff), title = 'Dr.' WHERE pk = " + pk);
    auto* nb = notebook();
    nb->refresh();

    // The social network: the contact with his channels, the doctor.
    auto* social = nb->m_PNL_social;
    // Being idle covers the fields of the page, but the tooltip of the contact person is polled
    // separately below, as it may be filled later than the fields.
    ASSERT_TRUE(pump_until([&] { return !social->busy(); }, 20000));
    EXPECT_EQ(qzGuiHelpers::from_wx(social->m_TCTRL_er_contact->GetValue()), "husband");
    std::string tip;
    EXPECT_TRUE(pump_until([&] {
        tip = qzGuiHelpers::from_wx(social->m_TCTRL_person->GetToolTipText());
        return tip.find("Weber, Karl") != std::string::npos;
    }, 20000));
    EXPECT_NE(tip.find("Weber, Karl"), std::string::npos) << tip;
    EXPECT_NE(tip.find("mobile: 0170 999 (confidential !)"), std::string::npos) << tip;
    EXPECT_FALSE(social->m_PRW_provider->data().is_null());
    // An emptied doctor is removed; the contact stays until Remove.
    social->m_PRW_provider->SetText("", {});
    // The blanks at both ends have to be trimmed, while the comma and the blank inside the text
    // must survive.
    social->m_TCTRL_er_contact->SetValue("  Karl, husband ");
    click(social->m_BTN_save);
    ASSERT_TRUE(pump_until([&] { return !social->busy(); }, 20000));
    // In SQL, joining NULL to a text gives NULL, so the emptied provider is replaced by "none".
    // The expected text also shows that saving the form left the link to the contact in place.
    EXPECT_EQ(count("SELECT coalesce(fk_primary_provider::text, 'none') || '/' || fk_emergency_contact || '/' || "
                    "emergency_contact FROM dem.identity WHERE pk = " + pk),
              "none/" + contact + "/Karl, husband");
    click(social->m_BTN_remove_contact);
    ASSERT_TRUE(pump_until([&] { return !social->busy(); }, 20000));
    EXPECT_EQ(count("SELECT (fk_emergency_contact IS NULL)::text FROM dem.identity WHERE pk = " + pk), "true");

    // The identity: an emptied "Born" stores no date of birth.
    auto* page = nb->m_PNL_identity;
    // Gives the page an identity loaded after the social page has stored its changes to the same
    // row, instead of the one from the beginning of the test.
    page->set_identity(identity());
    auto* ea = page->m_PNL_identity;
    EXPECT_EQ(ea->m_PRW_title->text(), "Dr.");
    ea->m_PRW_dob->SetText("", {});
    ea->m_PRW_title->SetText("Prof.", {});
    ea->m_TCTRL_comment->SetValue(" twin ");
    click(page->m_BTN_save_identity);
    ASSERT_TRUE(pump_until([&] { return !page->saving(); }, 20000));
    // One value covers the three edits: no date of birth, the new title, and the comment without
    // its surrounding blanks.
    EXPECT_EQ(count("SELECT (dob IS NULL)::text || '/' || title || '/' || comment FROM dem.identity WHERE pk = " + pk),
              "true/Prof./twin");
    // Without a gender nothing is stored, and the page says why.
    statuses.clear();
    ea->m_PRW_gender->SetText("", {});
    // The new title serves as a probe: if the save went through despite the missing gender, the
    // database would hold this title instead of the previous one.
    ea->m_PRW_title->SetText("Dr. med.", {});
    click(page->m_BTN_save_identity);
    // the typed title binds from a worker before the check
    const auto said_incomplete = [&] {
        // Searches the whole list and not just its last entry, since other status texts may arrive
        // around the expected one.
        return std::find(statuses.begin(), statuses.end(), "Cannot save identity. Incomplete information.") !=
               statuses.end();
    };
    EXPECT_TRUE(pump_until(said_incomplete, 20000));
    EXPECT_EQ(count("SELECT title FROM dem.identity WHERE pk = " + pk), "Prof.");
}

// Activate on the Social network page makes the contact the active patient
// as a task: the page is held until the switch answers, and a record whose
// tables another workstation holds keeps the window ticking meanwhile.
TEST_F(Demographics, TheEmergencyContactBecomesTheActivePatientWithThePageHeldAndTheWindowTicking)
{
    const std::string contact =
        value("INSERT INTO dem.identity (gender, dob) VALUES ('m', '1978-02-03 12:00+00') RETURNING pk");
    qzTestDb::exec(owner.get(), "INSERT INTO dem.names (id_identity, firstnames, lastnames) VALUES (" + contact +
                                    ", 'Karl', 'Weber')");
    qzTestDb::exec(owner.get(), "UPDATE dem.identity SET fk_emergency_contact = " + contact +
                                    " WHERE pk = " + std::to_string(person));
    auto* nb = notebook();
    nb->refresh();
    auto* social = nb->m_PNL_social;
    ASSERT_TRUE(pump_until([&] {
        // The contact field may still be without a person after the refresh. The optional is
        // tested before its ID is compared, and the test goes on only when the field holds the
        // very contact it created.
        const auto held = qzPatSearchWidgets::person_of(social->m_TCTRL_person->person());
        return !social->busy() && held && std::to_string(held->ID()) == contact;
    }, 20000));
    // No patient may be active beforehand, so that the switch observed later can only be the
    // result of the click.
    ASSERT_FALSE(qzPerson::qzCurrentPatient().connected());

    // ACCESS EXCLUSIVE blocks even plain reads of these tables by other connections, so opening
    // the record has to wait until the lock is released.
    qzGuiTest::cHeldLock lock(scratch, "LOCK TABLE clin.allergy_state, qz.access_log IN ACCESS EXCLUSIVE MODE");
    // Starts before the click so that a blocking call inside the click handler would show up as a
    // gap as well.
    qzGuiTest::cTicks ticks;
    click(social->m_BTN_activate_contact);
    // Read straight after the click, without pumping. The page must therefore mark itself as busy
    // within the handler and not when some later event arrives.
    EXPECT_TRUE(social->busy());
    for (wxWindow* w : std::initializer_list<wxWindow*>{social->m_BTN_save, social->m_BTN_activate_contact,
                                                        social->m_TCTRL_er_contact})
        EXPECT_FALSE(w->IsEnabled()) << qzGuiHelpers::from_wx(w->GetName()) << " is not held";
    // The limit is longer than elsewhere in the tests because the time for which the lock is held
    // comes on top of the opening itself.
    const bool activated = pump_until(
        [&] { return qzPerson::qzCurrentPatient().pk_identity() == std::optional<std::int64_t>(std::stoll(contact)); },
        30000);
    // Has to be read right after the switch and before the join. If the patient became active
    // while the lock was still held, this is false and the run has not tested any waiting.
    const bool was_released = lock.released();
    // Stopped before the join, which may block this thread; a pause caused by the test itself
    // would otherwise count as a gap. The assertions come after the join, so a failing one cannot
    // leave the function with the lock still held.
    ticks.stop();
    lock.join();

    ASSERT_TRUE(activated) << "the contact never became the active patient";
    EXPECT_TRUE(was_released) << "the opening did not wait for the locked tables: the test shows nothing";
    // A gap needs two ticks. With fewer, the largest gap would say nothing and the next check
    // could pass without meaning.
    ASSERT_GE(ticks.count(), 2u);
    EXPECT_LT(ticks.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
    EXPECT_TRUE(pump_until([&] { return !social->busy(); }, 20000));
    EXPECT_TRUE(social->m_BTN_save->IsEnabled()) << "the page stays held";
    EXPECT_TRUE(social->m_BTN_activate_contact->IsEnabled());
}

// Every field's query runs against the schema and offers what it should;
// a failing query would only be dropped, with an empty pick list.
TEST_F(Demographics, EveryTypeAheadFieldOffersItsRowsAndTheZipNarrowsTheStreetsFirst)
{
    const std::string pk = std::to_string(person);
    // Gives the suburb field something to offer, and also adds the "(Zentrum)" part to the address
    // label expected in the table below.
    qzTestDb::exec(owner.get(), "UPDATE dem.street SET suburb = 'Zentrum' WHERE name = 'Hauptstraße'");
    qzTestDb::exec(owner.get(), "UPDATE dem.identity SET title = 'Dr.' WHERE pk = " + pk);
    qzTestDb::exec(owner.get(), "SELECT dem.create_occupation('baker')");
    // A second street beginning with "Ha" but with another postcode, used at the end of the test
    // to see which of the two comes first.
    qzTestDb::exec(owner.get(), "SELECT dem.create_address('1', 'Hafenweg', '20095', 'Hamburg', 'HH', 'DE', NULL)");
    struct cCase {
        // A function and not a finished control, so each field is created only when its turn comes
        // and is destroyed before the next.
        std::function<qzPhraseWheel::cPhraseWheel*()> make;
        std::string fragment;
        std::string label;
    };
    // The frame is a member, and a lambda cannot capture a member by name. The local copy lets the
    // table hold the pointer without capturing the fixture.
    auto f = frame;
    // Each row gives a field, a typed beginning and a label that must be among the matches. The
    // nickname row expects a first name, as the seeded names have no nickname; the identifier type
    // is offered with its issuer in parentheses.
    const std::vector<cCase> cases{
        {[f] { return new cw::cCountryPhraseWheel(f); }, "Germ", "Germany (DE)"},
        {[f] { return new cw::cStateSelectionPhraseWheel(f); }, "Sach", "Sachsen"},
        {[f] { return new cw::cAddressPhraseWheel(f); }, "Hauptstr", "Hauptstraße 12, Leipzig (Zentrum), 04109"},
        {[f] { return new cw::cAddressTypePhraseWheel(f); }, "wo", "work"},
        {[f] { return new cw::cZipcodePhraseWheel(f); }, "041", "04109"},
        {[f] { return new cw::cStreetPhraseWheel(f); }, "Mark", "Marktplatz"},
        {[f] { return new cw::cSuburbPhraseWheel(f); }, "Zen", "Zentrum"},
        {[f] { return new cw::cUrbPhraseWheel(f); }, "Leip", "Leipzig"},
        {[f] { return new cw::cCommChannelTypePhraseWheel(f); }, "mob", "mobile"},
        {[f] { return new dw::cLastnamePhraseWheel(f); }, "Schm", "Schmidt"},
        {[f] { return new dw::cFirstnamePhraseWheel(f); }, "Ann", "Anna"},
        {[f] { return new dw::cNicknamePhraseWheel(f); }, "Ann", "Anna"},
        {[f] { return new dw::cTitlePhraseWheel(f); }, "Dr", "Dr."},
        {[f] { return new dw::cOccupationPhraseWheel(f); }, "bak", "baker"},
        {[f] { return new dw::cExternalIDTypePhraseWheel(f); }, "insu", "insurance number (issued by AOK)"},
        {[f] { return new dw::cExternalIDIssuerPhraseWheel(f); }, "AO", "AOK"},
    };
    for (const auto& c : cases) {
        auto* wheel = c.make();
        SCOPED_TRACE(wheel->class_name());
        std::vector<std::string> labels;
        // Asks the matcher directly, without keyboard or popup, so the result depends on the query
        // alone. Other labels may appear too; the expected one just has to be among them.
        for (const auto& m : wheel->matcher->getMatchesByPhrase(c.fragment).matches()) labels.push_back(m.label);
        EXPECT_NE(std::find(labels.begin(), labels.end(), c.label), labels.end()) << ::testing::PrintToString(labels);
        wheel->Destroy();
    }
    // A typed "%" is a letter, not a pattern.
    auto* last = new dw::cLastnamePhraseWheel(frame);
    // Passed unescaped into an SQL LIKE, "%%%" would match any last name at all. Finding nothing
    // shows that the signs are taken literally.
    EXPECT_FALSE(last->matcher->getMatchesByPhrase("%%%").found());
    last->Destroy();

    auto* streets = new cw::cStreetPhraseWheel(frame);
    // Runs the query again at each call, so the same fragment can be compared before, during and
    // after the context is set. With no match at all, at(0) throws and the test fails.
    auto first_of = [&] { return streets->matcher->getMatchesByPhrase("Ha").matches().at(0).label; };
    EXPECT_EQ(first_of(), "Hafenweg");
    // The postcode belongs to the other street. It moves that street to the front, and taking the
    // context away has to restore the earlier order.
    streets->set_context("zip", cValue("04109"));
    EXPECT_EQ(first_of(), "Hauptstraße") << "the postcode's streets come first";
    streets->unset_context("zip");
    EXPECT_EQ(first_of(), "Hafenweg");
    streets->Destroy();
}

TEST_F(Demographics, TheStateFieldNarrowsToTheCountryAndTheTypeFieldsSplitWordsOnlyAtBlanks)
{
    // This province and Sachsen both begin with "Sa" but lie in different countries, so one
    // fragment shows whether the country narrows the result.
    qzTestDb::exec(owner.get(), "INSERT INTO dem.state (code, country, name) VALUES ('S', 'AT', 'Salzburg')");
    qzTestDb::exec(owner.get(), "INSERT INTO dem.state (code, country, name) VALUES ('BW', 'DE', 'Baden-Württemberg')");
    qzTestDb::exec(owner.get(), "INSERT INTO dem.address_type (name) VALUES ('post-box')");
    qzTestDb::exec(owner.get(), "INSERT INTO dem.enum_comm_types (description) VALUES ('tele-fax')");

    // Returns the labels sorted, so the comparisons cover which entries are offered and leave
    // their ranking open.
    auto labels_of = [](qzPhraseWheel::cPhraseWheel* wheel, const std::string& fragment) {
        std::vector<std::string> labels;
        for (const auto& m : wheel->matcher->getMatches(fragment).matches()) labels.push_back(m.label);
        std::sort(labels.begin(), labels.end());
        return labels;
    };
    using cLabels = std::vector<std::string>;
    auto* states = new cw::cStateSelectionPhraseWheel(frame);
    // The same check runs before and after the country cases: without a country both provinces are
    // offered, and the last pattern must not stick once the context is removed.
    EXPECT_EQ(labels_of(states, "Sa"), (cLabels{"Sachsen", "Salzburg"}));
    struct cCountryCase {
        std::string pattern;
        cLabels labels;
    };
    // Sachsen also comes from the postcode data, which carry the country's
    // names; Salzburg only from the provinces, which carry its code.
    for (const auto& c : std::vector<cCountryCase>{{"Germany", {"Sachsen"}},
                                                   {"germ%", {"Sachsen"}},
                                                   {"Austria", {"Salzburg"}},
                                                   {"Nowhere", {}}}) {
        SCOPED_TRACE(c.pattern);
        // The context replaces the one from the case before. The value may be a full name or a
        // pattern: "germ%" in lower case has to find the same province as "Germany", and an
        // unknown country has to give an empty list.
        states->set_context("country_name", cValue(c.pattern));
        EXPECT_EQ(labels_of(states, "Sa"), c.labels);
    }
    states->unset_context("country_name");
    EXPECT_EQ(labels_of(states, "Sa"), (cLabels{"Sachsen", "Salzburg"}));

    // A hyphen typed into these fields is part of the name.
    struct cWordCase {
        std::function<qzPhraseWheel::cPhraseWheel*()> make;
        std::string fragment;
        std::string label;
    };
    auto f = frame;
    states->Destroy();
    for (const auto& c : std::vector<cWordCase>{
             {[f] { return new cw::cStateSelectionPhraseWheel(f); }, "Baden-W", "Baden-Württemberg"},
             {[f] { return new cw::cAddressTypePhraseWheel(f); }, "post-b", "post-box"},
             {[f] { return new cw::cCommChannelTypePhraseWheel(f); }, "tele-f", "tele-fax"},
         }) {
        auto* wheel = c.make();
        SCOPED_TRACE(wheel->class_name());
        // Checks the cause apart from the effect: the hyphen must survive normalization. If it
        // were treated as a word break, "post-b" would be searched as two words, and the lookup
        // below might still find the entry.
        EXPECT_NE(wheel->matcher->normalize_fragment(c.fragment).find('-'), std::string::npos);
        const auto labels = labels_of(wheel, c.fragment);
        EXPECT_NE(std::find(labels.begin(), labels.end(), c.label), labels.end()) << ::testing::PrintToString(labels);
        wheel->Destroy();
    }
}

}  // namespace
