// The new-person editor against the test database: a registration with
// every field read back row by row, a registration whose phone step the
// server refuses (nothing stored, every field kept, a corrected second save
// storing one person), the address the server refuses (the person stored
// without it), dates of birth that are refused or questioned, and the
// window-free rules behind the editor.

#include "qzHeaderTestSupport.hpp"
#include "qzLockWaitTestSupport.hpp"
#include "qzTestDates.hpp"
#include "qzTestGermanLocale.hpp"
#include "qzTestGuiThread.hpp"

#include "qzCfg.hpp"
#include "qzDemographicsWidgetsNewPerson.hpp"
#include "qzSurgery.hpp"
#include "qzDispatcher.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzGuiHelpers.hpp"
#include "qzPersonRegistration.hpp"
#include "qzUnitOfWork.hpp"

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qzDemographicsWidgets;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzHeaderTest::cDialogScript;

using cRow = std::vector<std::optional<std::string>>;

qzDateTime::cDateTime noon_of(int y, unsigned m, unsigned d)
{
    return qzDateTime::cDateTime::from_local(
        qzDateTime::make_local(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d), std::chrono::hours(12)),
        std::chrono::seconds(0));
}

class cNewPerson : public qzHeaderTest::cHeaderFixture {
protected:
    void SetUp() override
    {
        cHeaderFixture::SetUp();
        if (IsSkipped() || !m_ready) return;
        m_frame = new wxFrame(nullptr, wxID_ANY, "new person");
        m_frame->Show();
        dbo("INSERT INTO dem.state (code, country, name) VALUES ('BY', 'DE', 'Bavaria')");
        m_id_type = dbo_key("INSERT INTO dem.enum_ext_id_types (name, issuer) VALUES ('insurance no', 'AOK') "
                            "RETURNING pk");
    }

    // The editor in its dialog, shown without a modal loop; the look-ups it
    // starts have answered.
    cNewPatientEAPnl* open_editor()
    {
        m_area = new cNewPatientEAPnl(m_frame, wxID_ANY, cNewPersonDefaults{});
        m_dlg = new qzEditAreaTasks::cTaskEditAreaDlg2(m_frame, m_area, {.title = "Adding new person", .single_entry = true});
        m_dlg->Show();
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !m_area->lookups_pending(); }, 20000));
        return m_area;
    }
    // Save pressed once the texts given to the fields are bound (their
    // matches come from a worker), as a user sees them before pressing it.
    void click_save()
    {
        qzGuiTest::wait_all_bound<qzPhraseWheel::cPhraseWheel>(m_dlg);
        qzGuiTest::click(qzGuiTest::find(m_dlg, "_BTN_save"));
    }
    template <class W = qzPhraseWheel::cPhraseWheel>
    W* field(const char* name)
    {
        return qzGuiTest::find<W>(m_area, name);
    }
    wxTextCtrl* text(const char* name) { return qzGuiTest::find<wxTextCtrl>(m_area, name); }

    // Every field a registration can hold.
    void fill_everything(const std::string& phone)
    {
        field("_PRW_lastname")->SetText("Weber");
        field("_PRW_firstnames")->SetText("Anna Maria");
        field<qzDateTimeInput::cDateInputPhraseWheel>("_PRW_dob")->set_date(noon_of(1980, 5, 1));
        text("_TCTRL_tob")->ChangeValue("7:30");
        field("_PRW_gender")->SetData(qzValue::cValue("f"));
        field("_PRW_nickname")->SetText("Ann");
        field("_PRW_title")->SetText("Dr.");
        field("_PRW_zip")->SetText("80331");
        field("_PRW_street")->SetText("Marienplatz");
        text("_TCTRL_number")->ChangeValue("8");
        field("_PRW_urb")->SetText("München");
        field("_PRW_region")->SetText("Bavaria", {.data = qzValue::cValue("BY"), .suppress_smarts = true});
        field("_PRW_country")->SetText("Germany", {.data = qzValue::cValue("DE"), .suppress_smarts = true});
        text("_TCTRL_phone")->ChangeValue(phone);
        field("_PRW_external_id_type")
            ->SetText("insurance no (AOK)", {.data = qzValue::cValue(m_id_type), .suppress_smarts = true});
        text("_TCTRL_external_id_value")->ChangeValue(" A123 ");
        field("_PRW_occupation")->SetText("teacher");
        text("_TCTRL_comment")->ChangeValue("moved here in 2020");
    }

    // Presses Save and waits for the answer of the store.
    void save()
    {
        click_save();
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !m_dlg->saving(); }, 30000));
        qzGuiTest::pump_for(20);
    }

    std::int64_t persons() { return std::stoll(*dbo("SELECT count(*) FROM dem.identity")); }
    cRow row(const std::string& sql, const std::vector<std::optional<std::string>>& params = {})
    {
        auto res = qzTestDb::exec(m_dbo.get(), sql, params);
        cRow out;
        if (PQntuples(res.get()) != 1) {
            ADD_FAILURE() << PQntuples(res.get()) << " rows of " << sql;
            return out;
        }
        for (int c = 0; c < PQnfields(res.get()); ++c)
            out.push_back(PQgetisnull(res.get(), 0, c) ? std::nullopt : std::optional(std::string(PQgetvalue(res.get(), 0, c))));
        return out;
    }

    wxFrame* m_frame = nullptr;
    cNewPatientEAPnl* m_area = nullptr;
    qzEditAreaTasks::cTaskEditAreaDlg2* m_dlg = nullptr;
    std::int64_t m_id_type = 0;
    std::vector<std::string> status_texts;
    qzDispatcher::cConnection on_status = qzDispatcher::subscribe<qzDispatcher::cStatusText>(
        [this](const qzDispatcher::cStatusText& e) { status_texts.push_back(e.msg.value_or("")); });
};

TEST_F(cNewPerson, ARegistrationWithEveryFieldStoresEachRowOnce)
{
    const auto before = persons();
    open_editor();
    // It opens showing what is missing.
    EXPECT_NE(std::find(status_texts.begin(), status_texts.end(), "Must select gender."), status_texts.end());
    fill_everything("089 123456");
    save();

    ASSERT_TRUE(m_area->new_person());
    EXPECT_EQ(persons(), before + 1);
    const std::string pk = std::to_string(m_area->new_person()->ID());
    EXPECT_EQ(row("SELECT gender, to_char(dob, 'YYYY-MM-DD'), tob::text, title FROM dem.identity WHERE pk = $1", {pk}),
              (cRow{"f", "1980-05-01", "07:30:00", "Dr."}));
    EXPECT_EQ(row("SELECT lastnames, firstnames, preferred, comment, active::text FROM dem.names "
                  "WHERE id_identity = $1",
                  {pk}),
              (cRow{"Weber", "Anna Maria", "Ann", "moved here in 2020", "true"}));
    EXPECT_EQ(row("SELECT number, street, postcode, urb, code_state, code_country, address_type "
                  "FROM dem.v_pat_addresses WHERE pk_identity = $1",
                  {pk}),
              (cRow{"8", "Marienplatz", "80331", "München", "BY", "DE", "home"}));
    EXPECT_EQ(row("SELECT url, comm_type, is_confidential::text FROM dem.v_person_comms WHERE pk_identity = $1", {pk}),
              (cRow{"089 123456", "homephone", "false"}));
    EXPECT_EQ(row("SELECT value, name, issuer FROM dem.v_external_ids4identity WHERE pk_identity = $1", {pk}),
              (cRow{"A123", "insurance no", "AOK"}));
    EXPECT_EQ(row("SELECT l10n_occupation FROM dem.v_person_jobs WHERE pk_identity = $1", {pk}), (cRow{"teacher"}));
}

// Escape as the toolkit delivers it: to the focused field first, then on
// up to its dialog.
void press_escape(wxWindow* focused)
{
    wxKeyEvent escape(wxEVT_CHAR_HOOK);
    escape.m_keyCode = WXK_ESCAPE;
    escape.SetEventObject(focused);
    focused->HandleWindowEvent(escape);
}

TEST_F(cNewPerson, EscapeWithAFieldsListOpenClosesTheListOnlyAndKeepsWhatWasTyped)
{
    open_editor();
    field("_PRW_lastname")->SetText("Weber");
    field("_PRW_firstnames")->SetText("Anna");
    {
        auto* wheel = field("_PRW_gender");
        wxFocusEvent in(wxEVT_SET_FOCUS, wheel->GetId());
        in.SetEventObject(wheel);
        wheel->HandleWindowEvent(in);
        wxKeyEvent down(wxEVT_KEY_DOWN);
        down.m_keyCode = WXK_DOWN;
        down.SetEventObject(wheel);
        wheel->HandleWindowEvent(down);
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return wheel->picklist_shown(); }, 5000));

        press_escape(wheel);
        EXPECT_FALSE(wheel->picklist_shown());
        qzGuiTest::pump_for(400);  // past the typing pause: the list stays closed
        EXPECT_FALSE(wheel->picklist_shown());
        EXPECT_TRUE(m_dlg->IsShown()) << "the dialog went with the list";
        EXPECT_EQ(field("_PRW_lastname")->text(), "Weber");
        wxFocusEvent out(wxEVT_KILL_FOCUS, wheel->GetId());
        out.SetEventObject(wheel);
        wheel->HandleWindowEvent(out);
    }
    // Without a list open Escape cancels the dialog, as ever.
    press_escape(field("_PRW_gender"));
    EXPECT_FALSE(qzGuiTest::on_screen(m_dlg));
    EXPECT_FALSE(m_area->new_person());
}

TEST_F(cNewPerson, AStepTheServerRefusesStoresNothingKeepsTheFieldsAndASecondSaveStoresOnePerson)
{
    // The phone channel, the fifth step of a registration, is refused.
    dbo("CREATE FUNCTION public.refuse_phone() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.url = 'refuse me' THEN RAISE EXCEPTION 'refused for the test'; END IF; RETURN NEW; END $$");
    dbo("CREATE TRIGGER refuse_phone BEFORE INSERT ON dem.lnk_identity2comm "
        "FOR EACH ROW EXECUTE FUNCTION public.refuse_phone()");
    const auto before = persons();
    const auto addresses = std::stoll(*dbo("SELECT count(*) FROM dem.address"));
    open_editor();
    fill_everything("refuse me");
    {
        cDialogScript dialogs({[](wxDialog& d) {
            EXPECT_NE(dynamic_cast<qzExceptionHandlingWidgets::cUnhandledExceptionDlg*>(&d), nullptr)
                << from_wx(d.GetTitle());
            return wxID_CANCEL;
        }});
        save();
    }
    EXPECT_FALSE(m_area->new_person());
    EXPECT_EQ(persons(), before) << "no person without the rest";
    EXPECT_EQ(std::stoll(*dbo("SELECT count(*) FROM dem.address")), addresses);
    EXPECT_EQ(*dbo("SELECT count(*) FROM dem.lnk_job2person"), "0");
    EXPECT_EQ(*dbo("SELECT count(*) FROM dem.lnk_identity2ext_id"), "0");
    // Every field kept, the dialog open and its buttons back.
    EXPECT_EQ(field("_PRW_lastname")->text(), "Weber");
    EXPECT_EQ(field("_PRW_street")->text(), "Marienplatz");
    EXPECT_EQ(from_wx(text("_TCTRL_comment")->GetValue()), "moved here in 2020");
    EXPECT_EQ(field("_PRW_region")->data(), qzValue::cValue("BY"));
    EXPECT_TRUE(m_dlg->IsShown());
    EXPECT_TRUE(qzGuiTest::find(m_dlg, "_BTN_save")->IsEnabled());

    text("_TCTRL_phone")->ChangeValue("089 654321");
    save();
    ASSERT_TRUE(m_area->new_person());
    EXPECT_EQ(persons(), before + 1) << "one person, not two";
    const std::string pk = std::to_string(m_area->new_person()->ID());
    EXPECT_EQ(row("SELECT url FROM dem.v_person_comms WHERE pk_identity = $1", {pk}), (cRow{"089 654321"}));
    EXPECT_EQ(row("SELECT count(*) FROM dem.v_pat_addresses WHERE pk_identity = $1", {pk}), (cRow{"1"}));
    EXPECT_FALSE(qzGuiTest::on_screen(m_dlg));
}

TEST_F(cNewPerson, ASaveHeldByALockElsewhereKeepsTheWindowAnsweringWithTheDialogLockedUntilItsAnswer)
{
    open_editor();
    fill_everything("089 123456");
    const auto before = persons();
    dbo("BEGIN");
    dbo("LOCK TABLE dem.identity IN SHARE MODE");  // another workstation's, say
    int ticks = 0;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { ++ticks; });
    timer.Start(10);
    click_save();
    qzGuiTest::pump_for(1000);
    EXPECT_TRUE(m_dlg->saving());
    EXPECT_GE(ticks, 3) << "the window kept answering";
    EXPECT_FALSE(qzGuiTest::find(m_dlg, "_BTN_save")->IsEnabled());
    EXPECT_FALSE(qzGuiTest::find(m_dlg, "_BTN_cancel")->IsEnabled());
    EXPECT_FALSE(m_area->IsEnabled()) << "no typing into a form being stored";
    dbo("COMMIT");
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !m_dlg->saving(); }, 30000));
    timer.Stop();
    EXPECT_EQ(persons(), before + 1);
    EXPECT_TRUE(m_area->new_person());
}

TEST_F(cNewPerson, AnAddressTheServerRefusesIsReportedAndThePersonStoredWithoutIt)
{
    dbo("CREATE FUNCTION public.refuse_street() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "RAISE EXCEPTION 'no new streets today'; END $$");
    dbo("CREATE TRIGGER refuse_street BEFORE INSERT ON dem.street FOR EACH ROW EXECUTE FUNCTION public.refuse_street()");
    open_editor();
    fill_everything("089 123456");
    std::string message;
    {
        cDialogScript dialogs({[&](wxDialog& d) {
            message = from_wx(dynamic_cast<wxMessageDialog&>(d).GetMessage());
            EXPECT_EQ(from_wx(d.GetTitle()), "Saving address");
            return wxID_OK;
        }});
        save();
    }
    EXPECT_TRUE(message.starts_with("Cannot save this address.\n\nYou will have to add it via the Demographics plugin.\n"))
        << message;
    ASSERT_TRUE(m_area->new_person());
    const std::string pk = std::to_string(m_area->new_person()->ID());
    EXPECT_EQ(row("SELECT count(*) FROM dem.lnk_person_org_address WHERE id_identity = $1", {pk}), (cRow{"0"}));
    // The steps after the address are stored all the same.
    EXPECT_EQ(row("SELECT url FROM dem.v_person_comms WHERE pk_identity = $1", {pk}), (cRow{"089 123456"}));
    EXPECT_EQ(row("SELECT l10n_occupation FROM dem.v_person_jobs WHERE pk_identity = $1", {pk}), (cRow{"teacher"}));
}

TEST_F(cNewPerson, DatesOfBirthBefore1900OrInTheFutureAreRefusedAndAnEmptyOneIsAskedAbout)
{
    struct cCase {
        const char* name;
        std::optional<qzDateTime::cDateTime> dob;
        const char* dob_text;                  // typed instead of a date when set
        std::optional<std::string> box_start;  // the error box, when one is shown
        int question_answer;                   // wxID_NONE: no question
        bool stored;
    };
    const std::vector<cCase> cases = {
        {"in 1899", noon_of(1899, 12, 31), nullptr,
         "DOB: " + qzTestDates::locale_date(1899, 12, 31) + "\n\nWhile this is a valid point", wxID_NONE, false},
        {"in the future", qzDateTime::pydt_now_here().add_years(1), nullptr, "DOB: ", wxID_NONE, false},
        {"unreadable", std::nullopt, "no date at all", std::nullopt, wxID_NONE, false},
        {"empty, answered No", std::nullopt, nullptr, std::nullopt, wxID_NO, false},
        {"empty, answered Yes", std::nullopt, nullptr, std::nullopt, wxID_YES, true},
        {"1 January 1900", noon_of(1900, 1, 1), nullptr, std::nullopt, wxID_NONE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = persons();
        open_editor();
        field("_PRW_lastname")->SetText("Alt");
        field("_PRW_firstnames")->SetText(c.name);
        field("_PRW_gender")->SetData(qzValue::cValue("m"));
        auto* dob = field<qzDateTimeInput::cDateInputPhraseWheel>("_PRW_dob");
        if (c.dob) dob->set_date(*c.dob);
        if (c.dob_text) dob->SetText(c.dob_text);
        std::deque<cDialogScript::cAction> answers;
        if (c.box_start)
            answers.push_back([&](wxDialog& d) {
                EXPECT_EQ(from_wx(d.GetTitle()), "Registering new person");
                const std::string msg = from_wx(dynamic_cast<wxMessageDialog&>(d).GetMessage());
                EXPECT_TRUE(msg.starts_with(*c.box_start)) << msg;
                if (std::string(c.name) == "in the future") {
                    EXPECT_NE(msg.find("\n\nDate of birth in the future !"), std::string::npos) << msg;
                }
                return wxID_OK;
            });
        if (c.question_answer != wxID_NONE)
            answers.push_back([&](wxDialog& d) {
                EXPECT_EQ(from_wx(d.GetTitle()), "Registering new person");
                EXPECT_TRUE(from_wx(dynamic_cast<wxMessageDialog&>(d).GetMessage()).starts_with(
                    "Are you sure you want to register this person\nwithout a valid date of birth ?"));
                return c.question_answer;
            });
        {
            cDialogScript dialogs(std::move(answers));
            if (c.stored) {
                save();
            } else {
                click_save();
                EXPECT_FALSE(m_dlg->saving()) << "a refused form starts no store";
            }
        }
        EXPECT_EQ(persons(), before + (c.stored ? 1 : 0));
        EXPECT_EQ(qzGuiTest::on_screen(m_dlg), !c.stored);
        if (c.stored) {
            const std::string pk = std::to_string(m_area->new_person()->ID());
            const auto stored_dob = dbo("SELECT to_char(dob, 'YYYY-MM-DD') FROM dem.identity "
                                        "WHERE pk = $1",
                                        {pk});
            EXPECT_EQ(stored_dob, c.dob ? std::optional<std::string>("1900-01-01") : std::nullopt);
        }
        m_dlg->Destroy();
        qzGuiTest::pump_for(20);
    }
}

// The refused date is shown as the user reads dates: on a German
// workstation in the German form.
TEST_F(cNewPerson, ARefusedDateOfBirthIsShownInTheLocalesForm)
{
    qzTestGermanLocale::cGuard german;
    if (!german.active()) GTEST_SKIP() << qzTestGermanLocale::skip_reason;
    open_editor();
    field("_PRW_lastname")->SetText("Alt");
    field("_PRW_firstnames")->SetText("Otto");
    field("_PRW_gender")->SetData(qzValue::cValue("m"));
    field<qzDateTimeInput::cDateInputPhraseWheel>("_PRW_dob")->set_date(noon_of(1899, 12, 17));
    std::string message;
    {
        cDialogScript dialogs({[&](wxDialog& d) {
            message = from_wx(dynamic_cast<wxMessageDialog&>(d).GetMessage());
            return wxID_OK;
        }});
        click_save();
        // the typed names bind from a worker before the check asks
        qzGuiTest::pump_until([&] { return !message.empty(); }, 20000);
    }
    EXPECT_TRUE(message.starts_with("DOB: 17.12.1899\n\nWhile this is a valid point in time")) << message;
    m_dlg->Destroy();
    qzGuiTest::pump_for(20);
}

// The main window's status line is behind the dialog: the dialog itself
// names what is missing, once, and the date-of-birth question waits.
TEST_F(cNewPerson, MissingNamesOrGenderAreNamedInTheDialogAndNothingIsAsked)
{
    open_editor();
    status_texts.clear();
    field("_PRW_firstnames")->SetText("Nobody");
    std::string box;
    {
        cDialogScript told({[&](wxDialog& d) {
            box = from_wx(d.GetTitle()) + ": " + from_wx(dynamic_cast<wxMessageDialog&>(d).GetMessage());
            return wxID_OK;
        }});
        click_save();
    }
    EXPECT_EQ(box, "Required fields: Must enter lastname.\nMust select gender.");
    EXPECT_EQ(status_texts, (std::vector<std::string>{"Must enter lastname.", "Must select gender."}));
    for (const char* name : {"_PRW_lastname", "_PRW_gender"})
        EXPECT_EQ(field(name)->GetBackgroundColour(), wxColour("pink")) << name;
    EXPECT_NE(field("_PRW_firstnames")->GetBackgroundColour(), wxColour("pink"));
    EXPECT_FALSE(m_dlg->saving());
    EXPECT_TRUE(m_dlg->IsShown());
}

TEST_F(cNewPerson, AGenderIsTakenFromTheFirstNamesOnlyWhileNoneIsChosen)
{
    dbo("INSERT INTO dem.name_gender_map (name, gender) VALUES ('Maximilian', 'm')");
    open_editor();
    auto* first = field("_PRW_firstnames");
    auto* gender = field("_PRW_gender");
    auto leave = [&] {
        wxFocusEvent lost(wxEVT_KILL_FOCUS, first->GetId());
        lost.SetEventObject(first);
        first->HandleWindowEvent(lost);
        // The field's own look-up of its text first, then the gender's.
        auto settled = [&] { return !first->lookup_running() && !m_area->lookups_pending(); };
        EXPECT_TRUE(qzGuiTest::pump_until(settled, 20000));
        qzGuiTest::pump_for(50);
        EXPECT_TRUE(qzGuiTest::pump_until(settled, 20000));
        qzGuiTest::pump_for(20);
    };
    first->SetText("maximilian");
    leave();
    EXPECT_EQ(gender->data(), qzValue::cValue("m"));

    gender->SetData(qzValue::cValue("f"));
    leave();
    EXPECT_EQ(gender->data(), qzValue::cValue("f")) << "a chosen gender is never replaced";
}

TEST_F(cNewPerson, AnAddressOnlyPartlyTypedOrWithARegionNotChosenIsRefused)
{
    struct cCase {
        const char* name;
        bool complete;
        std::string expected_message;
    };
    const std::vector<cCase> cases = {
        {"postal code and street only", false, "To properly create an address, all the related fields must be filled in."},
        {"region typed, not chosen", true, "This field must contain an item selected from the dropdown list."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_editor();
        field("_PRW_lastname")->SetText("Haus");
        field("_PRW_firstnames")->SetText("Otto");
        field("_PRW_gender")->SetData(qzValue::cValue("m"));
        field<qzDateTimeInput::cDateInputPhraseWheel>("_PRW_dob")->set_date(noon_of(1970, 1, 2));
        field("_PRW_zip")->SetText("80331");
        field("_PRW_street")->SetText("Marienplatz");
        if (c.complete) {
            text("_TCTRL_number")->ChangeValue("1");
            field("_PRW_urb")->SetText("München");
            field("_PRW_region")->SetText("Nowhere land", {.suppress_smarts = true});
            field("_PRW_country")->SetText("Germany", {.data = qzValue::cValue("DE"), .suppress_smarts = true});
        }
        std::string shown;
        {
            cDialogScript dialogs({[&](wxDialog& d) {
                shown = from_wx(dynamic_cast<wxMessageDialog&>(d).GetMessage());
                EXPECT_EQ(from_wx(d.GetTitle()), "Required fields");
                return wxID_OK;
            }});
            click_save();
        }
        EXPECT_TRUE(shown.starts_with(c.expected_message)) << shown;
        EXPECT_FALSE(m_dlg->saving());
        EXPECT_TRUE(m_dlg->IsShown());
        m_dlg->Destroy();
        qzGuiTest::pump_for(20);
    }
}

TEST_F(cNewPerson, CreateNewPersonActivatesTheRegisteredPersonAndRaisesTheDemographicsOrStoresNothing)
{
    std::vector<std::string> raised;
    auto on_raise = qzDispatcher::subscribe<qzDispatcher::cDisplayWidget>(
        [&](const qzDispatcher::cDisplayWidget& e) { raised.push_back(e.name); });
    auto editor_of = [](wxWindow* w) {
        std::function<cNewPatientEAPnl*(wxWindow*)> find = [&](wxWindow* at) -> cNewPatientEAPnl* {
            for (auto* child : at->GetChildren()) {
                if (auto* e = dynamic_cast<cNewPatientEAPnl*>(child)) return e;
                if (auto* inner = find(child)) return inner;
            }
            return nullptr;
        };
        return find(w);
    };
    const auto before = persons();
    {
        cDialogScript dialogs({[](wxDialog& d) {
            EXPECT_EQ(from_wx(d.GetTitle()), "Adding new person");
            return wxID_CANCEL;
        }});
        EXPECT_FALSE(create_new_person(m_frame, true));
    }
    EXPECT_EQ(persons(), before);
    EXPECT_TRUE(raised.empty()) << "a cancelled registration raises no page";
    EXPECT_FALSE(qzPerson::qzCurrentPatient().connected());

    // The window the dialog came from: held while the switch runs.
    auto* probe = new wxButton(m_frame, wxID_ANY, "probe");
    // Another workstation holds the tables the record's opening writes,
    // from the save on.
    std::unique_ptr<qzGuiTest::cHeldLock> lock;
    {
        cDialogScript dialogs({
            [&](wxDialog& d) {
                d.CallAfter([&d, &lock, editor_of, this] {
                    auto* area = editor_of(&d);
                    ASSERT_NE(area, nullptr);
                    EXPECT_FALSE(qzGuiTest::find(&d, "_BTN_clear")->IsShown()) << "it would clear nothing";
                    EXPECT_FALSE(qzGuiTest::find(&d, "_BTN_forward")->IsShown()) << "one person per dialog";
                    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !area->lookups_pending(); }, 20000));
                    qzGuiTest::find<qzPhraseWheel::cPhraseWheel>(area, "_PRW_lastname")->SetText("Neu");
                    qzGuiTest::find<qzPhraseWheel::cPhraseWheel>(area, "_PRW_firstnames")->SetText("Nora");
                    qzGuiTest::find<qzPhraseWheel::cPhraseWheel>(area, "_PRW_gender")->SetData(qzValue::cValue("f"));
                    qzGuiTest::find<qzDateTimeInput::cDateInputPhraseWheel>(area, "_PRW_dob")->set_date(noon_of(2001, 2, 3));
                    lock = std::make_unique<qzGuiTest::cHeldLock>(
                        m_scratch, "LOCK TABLE clin.allergy_state, qz.access_log IN ACCESS EXCLUSIVE MODE",
                        std::chrono::seconds(6));
                    qzGuiTest::click(qzGuiTest::find(&d, "_BTN_save"));
                });
                return wxID_NONE;
            },
        });
        EXPECT_TRUE(create_new_person(m_frame, true));
    }
    EXPECT_EQ(persons(), before + 1);
    ASSERT_TRUE(lock);
    // The switch is a task: the window waits, the event loop goes on, and
    // the page is raised once it has answered.
    EXPECT_FALSE(probe->IsEnabled()) << "the window below the dialog is not held";
    EXPECT_TRUE(raised.empty()) << "raised before the switch";
    qzGuiTest::cTicks ticks;
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return !raised.empty(); }, 30000));
    const bool was_released = lock->released();
    ticks.stop();
    lock.reset();
    EXPECT_TRUE(was_released) << "the opening did not wait for the locked tables: the test shows nothing";
    ASSERT_GE(ticks.count(), 2u);
    EXPECT_LT(ticks.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
    EXPECT_TRUE(probe->IsEnabled()) << "the window stays held";
    qzPerson::qzCurrentPatient holder;
    ASSERT_TRUE(holder.connected());
    EXPECT_EQ(*dbo("SELECT lastnames || ', ' || firstnames FROM dem.names WHERE id_identity = $1",
                   {std::to_string(*holder.pk_identity())}),
              "Neu, Nora");
    EXPECT_EQ(raised, (std::vector<std::string>{"qzNotebookedPatientEditionPlugin"}));
}

TEST_F(cNewPerson, TheDefaultRegionGivesItsCountryOnlyWhenOneCountryHasIt)
{
    dbo("INSERT INTO dem.state (code, country, name) VALUES ('LI', 'AT', 'Lindwurm'), ('LI', 'CH', 'Lindwurm')");
    const std::string workplace = qzSurgery::qzCurrentPractice().active_workplace();
    auto set = [&](const char* option, const std::string& value) {
        qzTestGuiThread::cNotTheGuiThread prepare;
        ASSERT_TRUE(qzCfg::cCfgSQL().set(option, qzValue::cValue(value), {.workplace = workplace}));
    };
    // read on a thread of its own, as the editor reads them on a worker
    auto defaults_read = [] {
        return std::async(std::launch::async, [] { return qzDemographicsWidgets::read_new_person_defaults(); }).get();
    };
    auto unset = [&](const char* option) {
        dbo("DELETE FROM cfg.cfg_item WHERE fk_template IN (SELECT pk FROM cfg.cfg_template WHERE name = $1)",
            {std::string(option)});
    };
    EXPECT_EQ(defaults_read(), cNewPersonDefaults{}) << "nothing stored: nothing shown";

    set("person.create.default_country", "Germany");
    EXPECT_EQ(defaults_read(),
              (cNewPersonDefaults{.country = cBoundText{.text = "Germany", .key = "DE"}}));

    // A region takes the place of the country setting.
    set("person.create.default_region", "Bavaria");
    EXPECT_EQ(defaults_read(),
              (cNewPersonDefaults{.region = cBoundText{.text = "Bavaria", .key = "BY"},
                                  .country = cBoundText{.text = "Germany", .key = "DE"}}));
    set("person.create.default_region", "Lindwurm");
    EXPECT_EQ(defaults_read(), (cNewPersonDefaults{.region = cBoundText{.text = "Lindwurm"}}))
        << "two countries have a region of that name";
    unset("person.create.default_region");
    unset("person.create.default_country");
    EXPECT_EQ(defaults_read(), cNewPersonDefaults{});
}

TEST_F(cNewPerson, AChosenAddressFillsTheFieldsAndATypedChangeLetsItGo)
{
    const auto pk_address = dbo_key("SELECT dem.create_address('8', 'Marienplatz', '80331', 'München', 'BY', 'DE', NULL)");
    open_editor();
    auto* searcher = field("_PRW_address_searcher");
    searcher->SetText("Marienplatz 8, 80331 München, Bavaria, Germany",
                      {.data = qzValue::cValue(pk_address), .suppress_smarts = true});
    auto leave = [&](wxWindow* w) {
        wxFocusEvent lost(wxEVT_KILL_FOCUS, w->GetId());
        lost.SetEventObject(w);
        w->HandleWindowEvent(lost);
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return !m_area->lookups_pending(); }, 20000));
        qzGuiTest::pump_for(50);
    };
    leave(searcher);
    EXPECT_EQ(field("_PRW_zip")->text(), "80331");
    EXPECT_EQ(field("_PRW_street")->text(), "Marienplatz");
    EXPECT_EQ(from_wx(text("_TCTRL_number")->GetValue()), "8");
    EXPECT_EQ(field("_PRW_urb")->text(), "München");
    EXPECT_EQ(field("_PRW_region")->data(), qzValue::cValue("BY"));
    EXPECT_EQ(field("_PRW_country")->data(), qzValue::cValue("DE"));

    // The same street leaves the search as it is; another number does not.
    leave(field("_PRW_street"));
    EXPECT_EQ(searcher->data(), qzValue::cValue(pk_address));
    text("_TCTRL_number")->ChangeValue("9");
    leave(text("_TCTRL_number"));
    EXPECT_TRUE(searcher->data().is_null());
    EXPECT_EQ(searcher->text(), "");
    EXPECT_EQ(field("_PRW_street")->text(), "Marienplatz") << "the typed fields stay";
}

TEST(NewPersonRules, TimesOfBirthAddressFillAndAgreementWithAChosenAddress)
{
    const std::vector<std::pair<std::string, std::optional<std::string>>> times = {
        {"7:30", "07:30:00"}, {"23:59:58", "23:59:58"}, {" 00:00 ", "00:00:00"},
        {"24:00", std::nullopt}, {"7.30", std::nullopt}, {"730", std::nullopt}, {"", std::nullopt},
        {"0:00", "00:00:00"}, {"19:07:05", "19:07:05"}, {"20:00", "20:00:00"}, {"09:59", "09:59:00"},
        {"7:5", std::nullopt}, {"07:60", std::nullopt}, {"23:59:60", std::nullopt}, {"30:00", std::nullopt},
        {"123:45", std::nullopt}, {"12:34:", std::nullopt}, {"12:34:5", std::nullopt}, {"1:00:00:00", std::nullopt},
        {":30", std::nullopt}, {"12:3a", std::nullopt}, {"1 2:30", std::nullopt},
        {"\u0661\u0662:\u0663\u0664", std::nullopt}, {std::string(200000, '1') + ":00", std::nullopt},
        {"07:30" + std::string(200000, ':'), std::nullopt}};
    for (const auto& [typed, read] : times) EXPECT_EQ(parse_time_of_birth(typed), read) << typed;

    EXPECT_EQ(address_fill({"", "", ""}), eAddressFill::empty);
    EXPECT_EQ(address_fill({"1", "", "x"}), eAddressFill::partial);
    EXPECT_EQ(address_fill({"1", "2", "x"}), eAddressFill::complete);

    const cAddressRow a{.pk_address = 1, .number = "8", .street = "Marienplatz", .postcode = "80331",
                        .urb = "München", .l10n_state = "Bavaria", .code_state = "BY", .l10n_country = "Germany",
                        .code_country = "DE"};
    EXPECT_TRUE(agrees_with(a, eAddressField::street, " Marienplatz "));
    EXPECT_FALSE(agrees_with(a, eAddressField::number, "9"));
    EXPECT_TRUE(agrees_with(a, eAddressField::country, "Germany"));
    EXPECT_FALSE(agrees_with(a, eAddressField::region, "BY")) << "the region's name, not its code";

    const auto now = noon_of(2026, 6, 1);
    EXPECT_EQ(judge_dob("  ", std::nullopt, now), eDobVerdict::empty);
    EXPECT_EQ(judge_dob("x", std::nullopt, now), eDobVerdict::unreadable);
    EXPECT_EQ(judge_dob("x", noon_of(1899, 12, 31), now), eDobVerdict::before_1900);
    EXPECT_EQ(judge_dob("x", noon_of(1900, 1, 1), now), eDobVerdict::fine);
    EXPECT_EQ(judge_dob("x", noon_of(2026, 6, 2), now), eDobVerdict::in_future);
}

}  // namespace
