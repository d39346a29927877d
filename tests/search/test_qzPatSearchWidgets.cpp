// The person search field, the active-patient selector, the pick list and
// the merge dialog: the rules without a window, then typed searches through
// the real control against the test database, with a script answering the
// dialogs they open.

#include "qzGuiTest.hpp"
#include "qzListTestSupport.hpp"
#include "qzActivationTestSupport.hpp"
#include "qzLockWaitTestSupport.hpp"
#include "qzTestDates.hpp"
#include "qzTestGermanLocale.hpp"
#include "qzTestGuiThread.hpp"
#include "test_qzPersonSupport.hpp"

#include "qzDispatcherEvents.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzListWidgets.hpp"
#include "qzPatSearchWidgets.hpp"
#include "qzPatSearchTerms.hpp"
#include "qzScreenFit.hpp"
#include "qzCfg.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzLoginInfo.hpp"
#include "qzPG2.hpp"
#include "qzTasks.hpp"
#include "qzClinicalRecord.hpp"
#include "qzPersonPatient.hpp"
#include "qzSurgery.hpp"

#include <wx/display.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/textdlg.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <thread>

using namespace qzPatSearchWidgets;
using qzGuiHelpers::from_wx;
using qzValue::cValue;

namespace {

// A person record built from a row, without the database: every declared
// column, NULL unless given.
cPersonPtr person(std::int64_t pk, const std::string& lastnames, const std::string& firstnames,
                  std::map<std::string, cValue> more = {})
{
    // A map keyed by column name lets later assignments replace the NULL defaults, so a column
    // appears once however often it is set.
    std::map<std::string, cValue> fields;
    for (const auto column : qzPerson::cIdentity::statements().columns) fields[std::string(column)] = cValue();
    fields["pk_identity"] = cValue(pk);
    fields["lastnames"] = cValue(lastnames);
    fields["firstnames"] = cValue(firstnames);
    fields["gender"] = cValue("f");
    // Applied last, so a value in more wins over the defaults above, the gender "f" included. A
    // key that is not a declared column would be added as a further column.
    for (auto& [k, v] : more) fields[k] = v;
    std::vector<std::string> names;
    std::vector<cValue> values;
    // One walk over the map fills both vectors, so names[i] and values[i] belong together. Two
    // separate lists filled by hand could drift apart and put a value under the wrong column.
    for (auto& [k, v] : fields) {
        names.push_back(k);
        values.push_back(v);
    }
    // The same index goes into the row and into the bundle, so that both find a column at the same
    // position.
    auto idx = qzPG2::cColIndex::from_column_names(names);
    return std::make_shared<qzPerson::cIdentity>(
        qzBusinessDBObject::cRowBundle{.data = qzPG2::cRow(values, idx), .idx = idx, .pk_field = "pk_identity"});
}

// Gets the month's full name from strftime, which follows the C locale in force. The expectations
// built with it therefore hold under whatever locale the tests run in, instead of assuming English
// names.
std::string locale_month(std::chrono::year_month_day d)
{
    std::tm tm{};
    // tm counts years from 1900 and months from 0: March 1980 becomes tm_year 80 and tm_mon 2.
    tm.tm_year = static_cast<int>(d.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(d.month())) - 1;
    // A zeroed tm holds day 0, which no month has. %B reads just the month, so the first does for
    // every date.
    tm.tm_mday = 1;
    char buf[64];
    // strftime returns the number of characters written without the closing zero, which is the
    // length the string needs. If the name did not fit, it would return 0 and the string would be
    // empty.
    return std::string(buf, std::strftime(buf, sizeof buf, "%B", &tm));
}

// Passes on what activate_and_wait returns. An exception comes through as well: the bare number 7
// ends in std::invalid_argument in the date of birth test.
bool activate(const cActivationArg& patient) { return qzGuiTest::activate_and_wait(patient); }

// A person as a search would have found them: the test's own read.
std::shared_ptr<qzPerson::cIdentity> person_record(std::int64_t pk)
{
    // The guard object lives until the function returns, so the database read in the next
    // statement happens while it is in force.
    qzTestGuiThread::cNotTheGuiThread test_side;
    return std::make_shared<qzPerson::cIdentity>(qzPerson::cIdentity::load_existing(pk));
}

// A stored setting the test arranges.
bool store_setting(const std::string& option, const cValue& value)
{
    // As in person_record, the guard has to outlive the write below. The value is stored for the
    // workplace that is active at the time of the call.
    qzTestGuiThread::cNotTheGuiThread test_side;
    return qzCfg::cCfgSQL().set(option, value, {.workplace = qzSurgery::qzCurrentPractice().active_workplace()});
}

using qzTestDates::locale_date;

}  // namespace

// ---------------------------------------------------------------- without a window

TEST(PersonSearchRules, EnterSearchesOnlyWhatTheUserTyped)
{
    // held is the name of the person the field holds, if there is one, and edited says whether the
    // text came from the user. term is expected even where search is false: " Weber, Anna " is
    // stripped to "Weber, Anna", found equal to the held name and not searched.
    struct cCase {
        const char* what;
        std::string text;
        std::optional<std::string> held;
        bool edited;
        bool search;
        std::string term;
    } cases[] = {
        {"empty field", "", std::nullopt, true, false, ""},
        {"blanks only", "   \t ", std::nullopt, true, false, ""},
        {"typed text, stripped", "  Berg \n", std::nullopt, true, true, "Berg"},
        {"the held person's unchanged name", "Weber, Anna", "Weber, Anna", true, false, "Weber, Anna"},
        {"the held person's name with blanks around", " Weber, Anna ", "Weber, Anna", true, false, "Weber, Anna"},
        {"another name while a person is held", "Berg", "Weber, Anna", true, true, "Berg"},
        {"text the program set (the selector's placeholder)", "<type here to search patient>", std::nullopt, false,
         false, "<type here to search patient>"},
        {"text the program set (the lock mark)", "Weber, Anna (locked)", "Weber, Anna", false, false,
         "Weber, Anna (locked)"},
    };
    // The two reasons for not searching are independent. Unedited text is refused although it
    // differs from the held name, as with the lock mark, and edited text is refused when it is
    // blank or equals the held name after stripping.
    for (const auto& c : cases) {
        auto d = decide_on_enter(c.text, c.held, c.edited);
        EXPECT_EQ(d.search, c.search) << c.what;
        // The same expectation as for the search itself: a text becomes the remembered term
        // exactly when it is searched, so a placeholder or an unchanged name cannot replace the
        // last real term.
        EXPECT_EQ(d.remember_as_term, c.search) << c.what;
        EXPECT_EQ(d.search_term, c.term) << c.what;
    }
}

TEST(PersonSearchRules, AQuotedSearchTermIsOneLineOfValidCharactersCutWithAnEllipsis)
{
    // The limit is 60 characters, with the ellipsis added on top. The mixed case has 1 + 30 + 1 +
    // 30 = 62 characters, and the cut keeps 1 + 30 + 1 + 28 = 60. The umlaut takes two bytes in
    // UTF-8, so a cut by bytes would keep one x less. A line break turns into a blank, and a byte
    // that is not valid UTF-8 into the replacement character.
    const struct {
        std::string term;
        std::string quoted;
    } cases[] = {
        {"Weber", "Weber"},
        {std::string(60, 'a'), std::string(60, 'a')},
        {std::string(61, 'a'), std::string(60, 'a') + "\u2026"},
        {std::string(2000, 'a'), std::string(60, 'a') + "\u2026"},
        // characters, not bytes
        {std::string() + "M" + std::string(30, ' ') + "\u00fc" + std::string(30, 'x'),
         "M" + std::string(30, ' ') + "\u00fc" + std::string(28, 'x') + "\u2026"},
        {"Weber\nAnna", "Weber Anna"},
        {"M\xFCller", "M\uFFFDller"},
    };
    // The failure message shows the first 20 bytes of the term, so that the case of 2000 letters
    // does not flood the output.
    for (const auto& c : cases) EXPECT_EQ(quoted_search_term(c.term), c.quoted) << c.term.substr(0, 20);
}

// Persons are told apart by their key, not by name or record object. Finding one again changes
// neither its place nor its stored record, so the order stays that of the first find.
TEST(PersonSearchRules, RememberedPersonsKeepTenUniqueOldestFirst)
{
    // Eleven inserts; the fourth finds the first person again (with another
    // snapshot) and the eighth repeats the second.
    struct cInsert {
        std::int64_t pk;
        std::string name;
        std::vector<std::int64_t> then;  // the remembered keys afterwards
    };
    // Traced at the fourth insert: key 1 is there already, so the keys stay 1, 2, 3 and the name
    // stays "One" although "One renamed" was offered. The eleven inserts hold nine different keys,
    // so the limit of ten is not reached in this part.
    const std::vector<cInsert> inserts = {
        {1, "One", {1}},
        {2, "Two", {1, 2}},
        {3, "Three", {1, 2, 3}},
        {1, "One renamed", {1, 2, 3}},
        {4, "Four", {1, 2, 3, 4}},
        {5, "Five", {1, 2, 3, 4, 5}},
        {6, "Six", {1, 2, 3, 4, 5, 6}},
        {2, "Two again", {1, 2, 3, 4, 5, 6}},
        {7, "Seven", {1, 2, 3, 4, 5, 6, 7}},
        {8, "Eight", {1, 2, 3, 4, 5, 6, 7, 8}},
        {9, "Nine", {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    cRememberedPersons list;
    for (const auto& i : inserts) {
        // remember() answers true for a repeated person too. False is kept for arguments that are
        // no person record, as tested further down.
        EXPECT_TRUE(list.remember(person(i.pk, i.name, "X"))) << i.name;
        std::vector<std::int64_t> keys;
        for (const auto& p : list.persons()) keys.push_back(p->ID());
        EXPECT_EQ(keys, i.then) << "after " << i.name;
    }
    // the re-found person kept its old snapshot
    EXPECT_EQ(list.persons().front()->get_description(), "One, X");

    // Eleven different persons: the first is gone.
    cRememberedPersons full;
    // Keys 1 to 11 go into a list that holds ten: the eleventh pushes out key 1, which leaves 2 at
    // the front and 11 at the back.
    for (std::int64_t pk = 1; pk <= 11; ++pk) full.remember(person(pk, "P" + std::to_string(pk), "X"));
    ASSERT_EQ(full.persons().size(), 10u);
    EXPECT_EQ(full.persons().front()->ID(), 2);
    EXPECT_EQ(full.persons().back()->ID(), 11);

    // Nobody, an empty pointer and the holder are no person records.
    EXPECT_FALSE(full.remember(std::monostate{}));
    // An empty pointer has the right type but no record behind it, so it has to be refused before
    // its key is read.
    EXPECT_FALSE(full.remember(cPersonPtr{}));
    EXPECT_FALSE(full.remember(qzPerson::qzCurrentPatient()));
    EXPECT_EQ(full.persons().size(), 10u);
}

TEST(PersonSearchRules, BirthdayTextStripsTheYearMarkAtTheEnds)
{
    using namespace std::chrono;
    // Both dates are fixed, so the text does not depend on the day of the run. The age comes in as
    // ready text and is not computed from the two dates, which is why "2y 3m" can stand beside the
    // same date of birth.
    const year_month_day dob = year{1980} / March / 5, today = year{2026} / February / 28;
    const auto march = locale_month(dob), february = locale_month(today);
    // "46y" loses its y and becomes "46". Days are written with two digits, so the 5th reads "05".
    // In "y2y 3m" the leading y goes, but stripping stops at the first other character, so the y
    // after the 2 remains.
    EXPECT_EQ(birthday_text("Mrs Weber, Anna", "46y", dob, today),
              "Mrs Weber, Anna turns 46 on " + march + " 05 ! (today is " + february + " 28)");
    // only at the ends: "y" inside stays
    EXPECT_EQ(birthday_text("Mr Berg, Paul", "y2y 3m", dob, today),
              "Mr Berg, Paul turns 2y 3m on " + march + " 05 ! (today is " + february + " 28)");
}

TEST(PersonSearchRules, UnderAGermanLocaleTheBirthdayNamesGermanMonths)
{
    // The guard is a local variable because the German locale has to be in force while
    // birthday_text formats. Where the system lacks that locale, the test is skipped instead of
    // failing on English month names.
    qzTestGermanLocale::cGuard german;
    if (!german.active()) GTEST_SKIP() << qzTestGermanLocale::skip_reason;
    using namespace std::chrono;
    // March is chosen for today because its German name holds an umlaut, so the month must also
    // arrive as UTF-8.
    EXPECT_EQ(birthday_text("Mrs Weber, Anna", "46y", year{1980} / December / 17, year{2026} / March / 1),
              "Mrs Weber, Anna turns 46 on Dezember 17 ! (today is M\u00e4rz 01)");
}

TEST(PersonSearchRules, TooltipNamesEmergencyContactAndComment)
{
    // The line of 35 dashes that separates a person's own part from the hints. It appears for a
    // person with nothing to tell too, but not when there is no person.
    const std::string rule = std::string(35, '-') + "\n";
    EXPECT_EQ(person_tooltip(nullptr), search_hints());
    auto plain = person(1, "Weber", "Anna");
    EXPECT_EQ(person_tooltip(plain.get()), rule + search_hints());
    // The expected order is contact, empty line, comment, dashes, hints. The contact is indented
    // by one blank under its heading, while the comment starts at the margin.
    auto full = person(2, "Weber", "Anna",
                       {{"emergency_contact", cValue("Paul, 0171 1234")}, {"comment", cValue("deaf left")}});
    EXPECT_EQ(person_tooltip(full.get()),
              "In case of emergency contact:\n Paul, 0171 1234\n\ndeaf left\n" + rule + search_hints());
    EXPECT_TRUE(search_hints().starts_with("To search for a person type any of:" + std::string(19, ' ') + "\n"));
}

// ---------------------------------------------------------------- against the database

namespace qzPatSearchWidgets_test {

using qzPerson::qzCurrentPatient;

// Answers the dialogs a search or merge opens, without showing them, and
// notes what they were.
class cDialogScript : public wxModalDialogHook {
public:
    // A wxModalDialogHook works from Register() to Unregister(), so the life of this object is the
    // time in which modal dialogs are answered. Tests that declare it inside a loop or block get a
    // fresh script with an empty record for that part.
    cDialogScript() { Register(); }
    ~cDialogScript() override { Unregister(); }

    // text is filled for message boxes alone. Password, question and pick dialogs leave it empty.
    struct cSeen {
        std::string kind, title, text;
    };
    // In the order the dialogs were opened, so front() is the first and back() the latest. Dialogs
    // that get cancelled are noted too.
    std::vector<cSeen> seen;
    // The pick list: the row to take (by its Firstname cell), none: Cancel.
    std::function<std::optional<std::string>(cSelectPersonFromListDlg&)> pick;
    // Cleared and refilled by each pick list, so after several of them it holds the rows of the
    // last one.
    std::vector<std::vector<std::string>> pick_rows;  // the rows it showed
    std::string pick_message, pick_cancel;            // its message and its Cancel button's label
    // The default stands for "Go back", the first button, so a search that finds nobody leaves
    // without opening an editor.
    int question_answer = wxID_YES;                    // of c2ButtonQuestionDlg
    // Set anew from the second button whenever a question opens. It becomes false if the button is
    // missing as well as when it is disabled.
    bool create_new_enabled = true;
    // Used up from the front, one per password dialog. Once the list is empty, the dialog is
    // cancelled, which is how a user who gives no password is played.
    std::vector<std::string> passwords;
    std::deque<int> message_answers;  // of yes/no questions in turn; then Yes

    int count(const std::string& kind) const
    {
        return static_cast<int>(std::count_if(seen.begin(), seen.end(), [&](auto& s) { return s.kind == kind; }));
    }

protected:
    // Called when a dialog is about to be shown modally. A result other than wxID_NONE keeps it
    // from appearing and becomes the result of ShowModal(), so the caller goes on as if a user had
    // answered. Windows opened with Show(), such as the merge dialog in these tests, do not come
    // through here.
    int Enter(wxDialog* dialog) override
    {
        // wxPasswordEntryDialog derives from wxTextEntryDialog, so this branch takes password
        // prompts along with plain text prompts.
        if (auto* pd = dynamic_cast<wxTextEntryDialog*>(dialog)) {
            seen.push_back({"password", from_wx(pd->GetTitle()), {}});
            if (passwords.empty()) return wxID_CANCEL;
            // The value is put into the dialog itself, because the caller reads it from there
            // after OK.
            pd->SetValue(qzGuiHelpers::to_wx(passwords.front()));
            passwords.erase(passwords.begin());
            return wxID_OK;
        }
        if (auto* m = dynamic_cast<wxMessageDialog*>(dialog)) {
            seen.push_back({"message", from_wx(m->GetTitle()), from_wx(m->GetMessage())});
            // A box with just an OK button uses up no entry of message_answers, so the answers
            // line up with the yes/no questions alone.
            if (!(m->GetMessageDialogStyle() & wxYES_NO)) return wxID_OK;
            if (message_answers.empty()) return wxID_YES;
            const int answer = message_answers.front();
            message_answers.pop_front();
            return answer;
        }
        if (auto* q = dynamic_cast<qzGuiHelpers::c2ButtonQuestionDlg*>(dialog)) {
            seen.push_back({"question", from_wx(q->GetTitle()), {}});
            auto* second = wxWindow::FindWindowByName("_BTN_2", q);
            create_new_enabled = second && second->IsEnabled();
            return question_answer;
        }
        if (auto* p = dynamic_cast<cSelectPersonFromListDlg*>(dialog)) {
            seen.push_back({"pick", from_wx(p->GetTitle()), {}});
            if (auto* m = wxWindow::FindWindowByName("_LBL_message", p)) pick_message = from_wx(m->GetLabel());
            // The label is compared as the user reads it, so the mark for the keyboard shortcut is
            // taken out: "&Cancel" counts as "Cancel".
            if (auto* b = wxWindow::FindWindowByName("_BTN_cancel", p)) pick_cancel = from_wx(wxControl::RemoveMnemonics(b->GetLabel()));
            auto* list = p->list();
            pick_rows.clear();
            // The cells are copied before the choice is made, so a test can check the rows after a
            // cancelled list too. The dialog may be gone by the time the test looks.
            for (long r = 0; r < list->GetItemCount(); ++r) {
                std::vector<std::string> row;
                for (int c = 0; c < list->GetColumnCount(); ++c) row.push_back(from_wx(list->GetItemText(r, c)));
                pick_rows.push_back(row);
            }
            // Without a pick function the list is cancelled. The function gets the dialog itself,
            // so a test can examine its controls while it still exists.
            auto take = pick ? pick(*p) : std::nullopt;
            if (!take) return wxID_CANCEL;
            // The row is looked up by the text in column 2, the first name. The name given should
            // stand in the list once: with no match the selection stays as the dialog set it, and
            // OK is returned all the same.
            for (long r = 0; r < list->GetItemCount(); ++r)
                if (from_wx(list->GetItemText(r, 2)) == *take) list->set_selections({r});
            return wxID_OK;
        }
        // A dialog the script does not know fails the test and is cancelled. Letting it open would
        // leave the run waiting for a user.
        ADD_FAILURE() << "unexpected dialog " << from_wx(dialog->GetTitle());
        return wxID_CANCEL;
    }
    // The base class demands this override. wxWidgets calls it for dialogs that were really shown,
    // and Enter() lets none through.
    void Exit(wxDialog*) override {}
};

class SearchWidgets : public qzPersonTest::cPersonFixture {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns before the base class is set up. GoogleTest still runs TearDown()
        // after a skip, which is why that begins with the same check.
        if (wxTheApp == nullptr) GTEST_SKIP() << "no display: GUI test skipped";
        qzPersonTest::cPersonFixture::SetUp();
        // Work handed to the broker is queued for wx's event loop and does not run at once. It
        // gets its turn when a test pumps events, so state that depends on it has to be read after
        // pumping.
        qzGuiBroker::set_call_after([](std::function<void()> fn) { wxTheApp->CallAfter(std::move(fn)); });
        // The record is the clinical record module's business; a stand-in
        // keeps the activation to the holder's own steps (nothing
        // dereferences the pointer as a record).
        qzPerson::set_emr_opener(
            [](qzPerson::cPatient&) {
                // The aliasing constructor shares ownership of the int while pointing at the
                // record type. The holder thus sees a pointer that is not null, and when the last
                // copy goes an int is freed, not a record.
                auto stand_in = std::make_shared<int>(0);
                return std::shared_ptr<qzClinicalRecord::cClinicalRecord>(
                    stand_in, reinterpret_cast<qzClinicalRecord::cClinicalRecord*>(stand_in.get()));
            },
            [](qzClinicalRecord::cClinicalRecord&) {});
        // Comes before the receivers are connected, so that the switch to nobody is not counted as
        // a selection of the test.
        reset_holder();
        {
            // As the start-up reads them before the window: the fields' genders.
            const qzTestGuiThread::cNotTheGuiThread before_the_window;
            (void)qzPerson::get_gender_list();
        }
        for (const char* signal : {"post_patient_selection", "statustext"})
            _receivers.emplace_back(
                [this, signal](const qzDispatcher::cKwargs& kw) {
                    // signal is captured as a pointer to a string literal, which outlives the
                    // loop. A status signal without a msg is noted as an empty text instead of
                    // being dropped, so it still shows up where a test expects no messages.
                    if (std::string(signal) == "statustext")
                        _status.push_back(qzDispatcher::kw_get<std::string>(kw, "msg").value_or(""));
                    else
                        ++_post_selections;
                },
                qzDispatcher::cConnectOptions{.signal = signal});
    }
    void TearDown() override
    {
        // After a skipped SetUp() nothing was set up here, the base class included, so nothing may
        // be taken down.
        if (wxTheApp == nullptr) return;
        // The birthday check goes on after an activation. It has to end while the database and the
        // event queue it works with are still in place.
        qzGuiTest::pump_until([] { return !birthday_check_pending(); });
        // Dropped before the holder is reset, because the receivers write into members of this
        // fixture and the reset is no longer part of the test.
        _receivers.clear();
        reset_holder();
        // Destroy() on a frame just marks it, and the deletion happens later in the event loop.
        // The short pumping below gives it that chance before the broker loses its queue, and the
        // fields and dialogs inside the frame go with it.
        if (_frame) _frame->Destroy();
        qzGuiTest::pump_for(20);
        qzPerson::set_emr_opener({});
        qzGuiBroker::set_call_after({});
        qzPersonTest::cPersonFixture::TearDown();
    }

    static void reset_holder()
    {
        // qzCurrentPatient objects are handles to one shared state, so a new one reaches whatever
        // a test left behind. Locks are released before the switch, since a test that stopped
        // early may not have undone its own.
        qzCurrentPatient holder;
        holder.force_unlock();
        (void)qzCurrentPatient(qzPerson::unset_patient);
    }
    // Empty when nobody is active, so a comparison with a key fails then without a separate check.
    static std::optional<std::int64_t> active() { return qzCurrentPatient().pk_identity(); }

    // Built at the first call and then shared by the fields and dialogs of the test. Tests that
    // open no window pay nothing for it, and TearDown() destroys it only if it exists.
    wxFrame* frame()
    {
        if (!_frame) {
            _frame = new wxFrame(nullptr, wxID_ANY, "search", wxDefaultPosition, wxSize(600, 200));
            _frame->Show();
        }
        return _frame;
    }
    // The frame owns the field as its parent, so the caller gets a plain pointer and need not
    // delete it. The wait for the focus ends after a second without failing. A test that depends
    // on the focus checks HasFocus() itself.
    cActivePatientSelector* selector()
    {
        auto* s = new cActivePatientSelector(frame());
        s->SetSize(0, 0, 400, 30);
        s->SetFocus();
        qzGuiTest::pump_until([s] { return s->HasFocus(); }, 1000);
        // The display is queued (without a patient it stays empty).
        qzGuiTest::pump_for(50);
        return s;
    }
    // Typing and keys reach the field as events to the control itself:
    // real key presses through the shared display could land in another
    // test's window. Nothing is dispatched between the typing and the key,
    // so a focus change that another test's window causes on the shared
    // display cannot reset the text in between.
    void type(wxTextCtrl* field, const std::string& text)
    {
        field->SetValue(qzGuiHelpers::to_wx(text));  // a text event, as typing sends
    }
    // HandleWindowEvent() runs the handlers before it returns, so a test can check
    // search_pending() or the text right after a press. Enter goes in as the control's own
    // text-enter event, the other keys as key-down events.
    void press(wxTextCtrl* field, int key_code)
    {
        if (key_code == WXK_RETURN) {
            wxCommandEvent enter(wxEVT_TEXT_ENTER, field->GetId());
            enter.SetEventObject(field);
            enter.SetString(field->GetValue());
            field->HandleWindowEvent(enter);
        } else {
            wxKeyEvent key(wxEVT_KEY_DOWN);
            key.m_keyCode = key_code;
            key.SetEventObject(field);
            field->HandleWindowEvent(key);
        }
    }
    void type_and_enter(wxTextCtrl* field, const std::string& text)
    {
        // The two steps follow each other without pumping, as explained above: an event loop run
        // in between could bring the active patient's name back into the field before Enter reads
        // it.
        type(field, text);
        press(field, WXK_RETURN);
    }
    void wait_for_search(cPersonSearchCtrl* field)
    {
        // Pumping is what delivers the answer, since a plain wait would block the thread it has to
        // arrive on. The extra 30 ms afterwards let display updates that were queued by the answer
        // run.
        EXPECT_TRUE(qzGuiTest::pump_until([field] { return !field->search_pending(); }, 10000)) << "search never ended";
        qzGuiTest::pump_for(30);
    }
    std::string display(wxTextCtrl* field)
    {
        // Shows what the field settles on, because its text is updated through the event queue. A
        // test that wants the text at the very moment of a key press reads GetValue() directly.
        qzGuiTest::pump_for(30);
        return from_wx(field->GetValue());
    }
    // Builds the chain a note needs: the encounter refers to the person, the episode to the
    // encounter, and the note to both. The encounter also turns the person into a patient with a
    // last visit on 2026-03-04. Two calls for one person create two encounters and two episodes.
    void add_note(std::int64_t pk, const std::string& text)
    {
        const auto p = std::to_string(pk);
        auto enc = dbo("INSERT INTO clin.encounter (fk_patient, started, last_affirmed) "
                       "VALUES ($1, '2026-03-04 10:00+00', '2026-03-04 10:30+00') RETURNING pk",
                       {p});
        auto epi = dbo("INSERT INTO clin.episode (fk_encounter, description) VALUES ($1, 'cough') RETURNING pk", {enc});
        dbo("INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, narrative, soap_cat) VALUES ($1, $2, $3, 's')",
            {enc, epi, text});
    }
    std::int64_t notes_of(std::int64_t pk)
    {
        // A note carries no person of its own, so it is counted through the patient of its
        // encounter. A merge that hands over the encounter therefore moves the count as well.
        return count("SELECT count(*) FROM clin.clin_narrative n JOIN clin.encounter e ON e.pk = n.fk_encounter "
                     "WHERE e.fk_patient = $1",
                     {std::to_string(pk)});
    }

    // Has to live as long as the test listens. The receivers capture this fixture, so TearDown()
    // empties the vector before the members go.
    std::vector<qzDispatcher::cConnection> _receivers;
    // Texts of the status signals in the order they came. Tests clear it just before the step they
    // examine, so that messages from an earlier activation do not mix in.
    std::vector<std::string> _status;
    // Counts switches of the patient, to nobody included. Tests compare it before and after a
    // step, since an activation during preparation counts too.
    int _post_selections = 0;
    wxFrame* _frame = nullptr;
};

}  // namespace qzPatSearchWidgets_test
using namespace qzPatSearchWidgets_test;

TEST_F(SearchWidgets, ASurnamePrefixWithOneMatchActivatesIt)
{
    const auto anna = add_person("Anna", "Zyxwaber", "f", "1980-05-01 12:00+00");
    // Does not match the prefix, so the single match is one of two persons and not simply the
    // whole table.
    add_person("Paul", "Berg", "m");
    auto* field = selector();
    EXPECT_EQ(display(field), "") << "without a patient the field is empty and shows its hint";
    EXPECT_EQ(from_wx(field->GetHint()), "<type here to search patient>");

    cDialogScript dialogs;
    type_and_enter(field, "Zyxw");
    wait_for_search(field);
    EXPECT_EQ(active(), anna);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(dialogs.seen.empty()) << dialogs.seen.front().kind;
    EXPECT_EQ(display(field), "Zyxwaber, Anna");
    EXPECT_EQ(field->previous_search_term(), "Zyxw");
    ASSERT_EQ(field->remembered().persons().size(), 1u);
    EXPECT_EQ(field->remembered().persons().front()->ID(), anna);

    // Enter on the unchanged display searches nothing and switches nothing.
    const int selections = _post_selections;
    // The text now equals the name of the held person, which is the case decide_on_enter refuses.
    // press() returns after the handler has run, so a search would be pending at the next line.
    press(field, WXK_RETURN);
    EXPECT_FALSE(field->search_pending());
    qzGuiTest::pump_for(100);
    EXPECT_EQ(_post_selections, selections);
}

// A search while the database cannot be reached: the box about the lost
// connection tells it, and no second box about the search stacks on it.
TEST_F(SearchWidgets, ASearchWhileTheDatabaseIsGoneIsToldByOneBox)
{
    add_person("Anna", "Zyxwaber", "f");
    auto* field = selector();
    qzExceptionHandlingWidgets::install_wx_exception_handler();
    // Kept to go back to at the end, because the default login is shared by everything that
    // connects later, the clean-up of the fixture included.
    const auto login = qzLoginInfo::get_default_login();
    // The server the user logged in to is gone: nothing listens at its port.
    int port = 0;
    {
        // Binding to port 0 lets the system choose a free port, and getsockname() reads back which
        // one. Closing the socket without ever listening leaves a port at which a connection is
        // refused at once, instead of one that runs into a timeout.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        // The port stands in network byte order in the address, while the login wants it as a
        // plain number.
        port = ntohs(a.sin_port);
    }
    auto gone = login;
    gone.host = "127.0.0.1";
    gone.port = std::to_string(port);
    // Running tasks end first, then the connections they may use, and only then is the login
    // replaced. A connection kept open from before would still reach the real server, and the
    // search would succeed.
    qzTasks::shutdown();
    qzPG2::shutdown();
    qzLoginInfo::set_default_login(gone);

    cDialogScript dialogs;
    type_and_enter(field, "Zyxw");
    wait_for_search(field);
    // EXPECT and not ASSERT, since a return at this point would skip the steps below that restore
    // the working login.
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return dialogs.count("message") >= 1; }, 5000)) << "the user is not told";
    qzGuiTest::pump_for(300);  // a second box would come by now
    qzExceptionHandlingWidgets::uninstall_wx_exception_handler();
    // The same order back again: connections made or tried with the unreachable login have to go
    // before the real one is put in place.
    qzTasks::shutdown();
    qzPG2::shutdown();
    qzLoginInfo::set_default_login(login);

    // (Each box here is answered at once: a failure after that may show it
    // again, where the user's box would still be open and take it in.)
    for (const auto& box : dialogs.seen) EXPECT_EQ(box.title, "Lost connection") << box.text;
    EXPECT_EQ(active(), std::nullopt);
    EXPECT_NE(std::find(_status.begin(), _status.end(),
                        "Searching for \"Zyxw\" failed: the connection to the database was lost."),
              _status.end());
}

TEST_F(SearchWidgets, TwoMatchesOpenThePickListAndTheChosenOneIsActivated)
{
    const auto anna = add_person("Anna", "Qwertmann", "f", "1980-05-01 12:00+00");
    const auto paul = add_person("Paul", "Qwertmann", "m");
    // Gives Paul an encounter and so a last visit, while Anna stays a person without one. The
    // checks of column 6 below rest on this difference.
    add_note(paul, "cough since Monday");
    auto* field = selector();

    cDialogScript dialogs;
    // The check sits inside the callback because the dialog exists just for that moment. After the
    // search the button can no longer be asked.
    dialogs.pick = [](cSelectPersonFromListDlg& dlg) -> std::optional<std::string> {
        EXPECT_TRUE(dlg.select_button()->IsEnabled()) << "the first row is selected, so Select is on";
        return "Paul";
    };
    type_and_enter(field, "Qwertm");
    wait_for_search(field);
    ASSERT_EQ(dialogs.count("pick"), 1);
    EXPECT_EQ(active(), paul);
    EXPECT_EQ(display(field), "Qwertmann, Paul");

    ASSERT_EQ(dialogs.pick_rows.size(), 2u);
    // Keyed by first name, so the checks of the cells do not depend on the order in which the two
    // matches are listed.
    std::map<std::string, std::vector<std::string>> rows;
    for (const auto& r : dialogs.pick_rows) rows[r.at(2)] = r;
    // Title, Lastname, Firstname, Nickname, DOB, Gender, last visit, found via
    EXPECT_EQ(rows["Paul"].at(1), "Qwertmann");
    EXPECT_EQ(rows["Paul"].at(4), "** DOB unknown **");
    EXPECT_EQ(rows["Paul"].at(6), locale_date(2026, 3, 4) + " (in surgery)");
    EXPECT_EQ(rows["Anna"].at(4), locale_date(1980, 5, 1));
    // Dates of a record span generations: the years keep all their digits.
    EXPECT_NE(rows["Anna"].at(4).find("1980"), std::string::npos) << rows["Anna"].at(4);
    EXPECT_NE(rows["Paul"].at(6).find("2026"), std::string::npos) << rows["Paul"].at(6);
    EXPECT_EQ(rows["Anna"].at(6), "") << "not a patient: no last visit";
    EXPECT_FALSE(rows["Anna"].at(7).empty()) << "found via";

    // Cancel in the pick list leaves the active patient.
    dialogs.pick = [](cSelectPersonFromListDlg&) { return std::nullopt; };
    // Paul is active and shown at this point. The typed text replaces his name, so this is a new
    // search and not an Enter on an unchanged name.
    type_and_enter(field, "Qwertm");
    wait_for_search(field);
    EXPECT_EQ(dialogs.count("pick"), 2);
    EXPECT_EQ(active(), paul);
    (void)anna;

    // Down lists the persons found lately; the one chosen is activated.
    dialogs.pick = [](cSelectPersonFromListDlg&) -> std::optional<std::string> { return "Paul"; };
    (void)qzCurrentPatient(qzPerson::unset_patient);
    // Nobody is active now, so Paul being active afterwards can come from this list alone. The
    // persons offered are those the field remembered from the searches above.
    press(field, WXK_DOWN);
    qzGuiTest::pump_for(50);
    EXPECT_EQ(dialogs.count("pick"), 3);
    EXPECT_EQ(active(), paul);
}

TEST_F(SearchWidgets, ZeroMatchesAndGoBackChangeNothing)
{
    const auto anna = add_person("Anna", "Weber", "f", "1980-05-01 12:00+00");
    // Activated before the field is built, so this also covers a field that has to fetch its first
    // display from a patient already active.
    ASSERT_TRUE(activate(person_record(anna)));
    auto* field = selector();
    EXPECT_EQ(display(field), "Weber, Anna");
    const int selections = _post_selections;

    cDialogScript dialogs;
    dialogs.question_answer = wxID_YES;  // "Go back"
    type_and_enter(field, "Nobodyhasthisname");
    wait_for_search(field);
    ASSERT_EQ(dialogs.count("question"), 1);
    EXPECT_EQ(dialogs.seen.front().title, "Selecting patient");
    EXPECT_TRUE(dialogs.create_new_enabled) << "\"Create new\" opens the new-person editor";
    EXPECT_EQ(active(), anna);
    // Switching to the same patient again would leave the active key unchanged, so the check above
    // could not notice it. The signal count does.
    EXPECT_EQ(_post_selections, selections) << "no switch, not even to the same patient";
    EXPECT_EQ(display(field), "Weber, Anna");
    // Up recalls what was typed (read at once: losing the focus would
    // show the active patient again).
    press(field, WXK_UP);
    EXPECT_EQ(from_wx(field->GetValue()), "Nobodyhasthisname");
}

TEST_F(SearchWidgets, ATextThatIsNotSearchedIsToldOnceWithItsReasonInABoxThatFits)
{
    // Three ways to be refused: a sign with nothing to search for, one overlong line, and 300 + 1
    // + 300 = 601 characters over two lines. In the last, the line break must not stretch the box
    // either.
    const struct {
        std::string text;
        std::string why;
    } cases[] = {
        {"%", "no letter or digit"},
        {std::string(2000, 'x'), "longer than 200 characters"},
        {std::string(300, 'x') + "\n" + std::string(300, 'y'), "longer than 200 characters"},
    };
    auto* field = selector();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        _status.clear();
        // Declared inside the loop, so each case starts with no dialogs seen and the size check
        // below counts this case alone.
        cDialogScript dialogs;
        type_and_enter(field, c.text);
        wait_for_search(field);
        ASSERT_EQ(dialogs.seen.size(), 1u) << "one message, no \"nobody found\" question after it";
        const auto& box = dialogs.seen.front();
        EXPECT_EQ(box.kind, "message");
        EXPECT_NE(box.text.find(c.why), std::string::npos) << box.text;
        EXPECT_TRUE(qzScreenFit::fits_message_box(box.text, qzScreenFit::work_area_of(frame()))) << box.text;
        // The box quotes the text cut short. With the full 2000 letters it could not stay below
        // 300 bytes.
        EXPECT_LT(box.text.size(), 300u);
        for (const auto& s : _status) EXPECT_EQ(s.find(c.why), std::string::npos) << "told twice: " << s;
        EXPECT_FALSE(active().has_value());
    }
}

TEST_F(SearchWidgets, F2WithoutExternalSourcesSaysSoAndChangesNothing)
{
    const auto anna = add_person("Anna", "Weber", "f", "1980-05-01 12:00+00");
    ASSERT_TRUE(activate(person_record(anna)));
    auto* field = selector();
    const int selections = _post_selections;
    cDialogScript dialogs;
    // Cleared right before the key, because activating the patient may have put messages of its
    // own into the list.
    _status.clear();
    press(field, WXK_F2);
    wait_for_search(field);
    EXPECT_NE(std::find(_status.begin(), _status.end(), "No patients found in external sources."), _status.end());
    EXPECT_TRUE(dialogs.seen.empty());
    EXPECT_EQ(active(), anna);
    EXPECT_EQ(_post_selections, selections);
}

TEST_F(SearchWidgets, F2HeldByALockElsewhereKeepsTheWindowTickingAndTheFieldHeldUntilTheSourcesAreRead)
{
    auto* field = selector();
    cDialogScript dialogs;
    _status.clear();
    const std::string none_found = "No patients found in external sources.";

    // A second workstation holds the settings' table for seconds: the flag
    // F2 reads with the sources waits for it, the window does not.
    qzGuiTest::cHeldLock lock(_scratch, "LOCK TABLE cfg.cfg_template IN ACCESS EXCLUSIVE MODE");
    // Started after the lock is held, so the gaps measured belong to the time in which the window
    // could be held up.
    qzGuiTest::cTicks ticks;
    press(field, WXK_F2);
    qzGuiTest::pump_for(200);
    EXPECT_TRUE(field->search_pending()) << "the field is not held while the sources are read";
    press(field, WXK_F2);  // held: a second F2 reads nothing more
    // Waits for the message, the visible end of reading the sources. 30 seconds are far more than
    // the lock lasts, so running out of time means no answer came.
    const bool told = qzGuiTest::pump_until(
        [&] { return std::find(_status.begin(), _status.end(), none_found) != _status.end(); }, 30000);
    // Read immediately after the answer and before more pumping. Asked later, the lock would have
    // been released in any case, and an F2 that had not waited for it would go unnoticed.
    const bool was_released = lock.released();
    qzGuiTest::pump_for(200);  // a second reading would be told by now
    // Stopped before join(), which keeps this thread from pumping events. That pause would
    // otherwise count as a gap of the window.
    ticks.stop();
    lock.join();

    ASSERT_TRUE(told) << "the sources were never read";
    EXPECT_TRUE(was_released) << "F2 did not wait for the locked settings: the test shows nothing";
    // A gap lies between two ticks, so with fewer than two the limit below would say nothing.
    ASSERT_GE(ticks.count(), 2u);
    EXPECT_LT(ticks.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
    EXPECT_EQ(std::count(_status.begin(), _status.end(), none_found), 1);
    EXPECT_FALSE(field->search_pending());
    EXPECT_TRUE(dialogs.seen.empty());
}

TEST_F(SearchWidgets, DateOfBirthWarningAndBirthdayNotice)
{
    // Birthdays relative to today, decided by the server with the default
    // interval of one week.
    auto dob = [this](const std::string& shift) {
        // Takes the day forty years ago and shifts it: "3 days" yields a person who turns 40 in
        // three days. Noon keeps the date from slipping to a neighbouring day when the time is
        // converted between nearby time zones. Letting the server compute it ties "today" to the
        // same clock the notice is decided by.
        return dbo("SELECT ((current_date - interval '40 years' + interval '" + shift + "')::date + time '12:00')"
                   "::timestamptz::text");
    };
    struct cCase {
        const char* what;
        std::optional<std::string> dob;
        bool warning, notice;
    } cases[] = {
        {"birthday today", dob("0 days"), false, true},
        {"birthday within the interval", dob("3 days"), false, true},
        {"birthday outside the interval", dob("2 months"), false, false},
        {"no date of birth", std::nullopt, true, false},
    };
    // Numbers the surnames so the persons stay apart. The case without a date of birth is the
    // fourth, which is why its box is checked for "Mrs Dobcase4, Anna".
    int n = 0;
    for (const auto& c : cases) {
        const auto pk = add_person("Anna", "Dobcase" + std::to_string(++n), "f", c.dob);
        cDialogScript dialogs;
        _status.clear();
        EXPECT_TRUE(activate(person_record(pk))) << c.what;
        // The warning is there once the activation has ended, but the notice comes from a check
        // that may still be on its way. Without this wait its absence would prove nothing.
        EXPECT_TRUE(qzGuiTest::pump_until([] { return !birthday_check_pending(); }, 5000)) << c.what;
        qzGuiTest::pump_for(20);
        EXPECT_EQ(active(), pk) << c.what;
        EXPECT_EQ(dialogs.count("message"), c.warning ? 1 : 0) << c.what;
        if (c.warning && !dialogs.seen.empty()) {
            EXPECT_EQ(dialogs.seen.front().title, "Checking date of birth");
            EXPECT_NE(dialogs.seen.front().text.find("Mrs Dobcase4, Anna"), std::string::npos);
            EXPECT_NE(dialogs.seen.front().text.find("The date of birth for this patient is not known !"),
                      std::string::npos);
        }
        const auto notices = std::count_if(_status.begin(), _status.end(),
                                           [](const std::string& s) { return s.find(" turns ") != std::string::npos; });
        EXPECT_EQ(notices, c.notice ? 1 : 0) << c.what;
        // The second condition protects the dereference below: a failed EXPECT does not stop the
        // test, and with no notice find_if would return the end.
        if (c.notice && notices == 1) {
            const auto& s = *std::find_if(_status.begin(), _status.end(),
                                          [](const std::string& t) { return t.find(" turns ") != std::string::npos; });
            EXPECT_TRUE(s.starts_with("Mrs Dobcase" + std::to_string(n) + ", Anna turns ")) << s;
            EXPECT_NE(s.find("(today is "), std::string::npos) << s;
        }
    }
    // The warning comes once per activation, also for the active person;
    // unsetting shows neither warning nor notice.
    {
        cDialogScript dialogs;
        _status.clear();
        // The last case left Dobcase4 active, who has no date of birth. Activating the same person
        // again has to bring the warning a second time, and this new script counts it as its
        // first.
        EXPECT_TRUE(activate(qzCurrentPatient()));
        EXPECT_EQ(dialogs.count("message"), 1);
        EXPECT_TRUE(activate(qzPerson::unset_patient));
        qzGuiTest::pump_until([] { return !birthday_check_pending(); });
        EXPECT_EQ(dialogs.count("message"), 1);
        EXPECT_FALSE(active());
        EXPECT_TRUE(_status.empty());
    }
    // A key alone is not accepted as a person to activate, and the exception passes through the
    // activate() helper unchanged.
    EXPECT_THROW(activate(7), std::invalid_argument);
}

TEST_F(SearchWidgets, TheLockedMarkFollowsTheSignals)
{
    const auto anna = add_person("Anna", "Weber", "f", "1980-05-01 12:00+00");
    auto* field = selector();
    ASSERT_TRUE(activate(person_record(anna)));
    EXPECT_EQ(display(field), "Weber, Anna");
    qzCurrentPatient holder;
    // Locks are counted. The calls take the count to 1, 2, 1 and 0, and the mark goes when it
    // reaches 0, not at the first release.
    holder.set_locked(true);
    EXPECT_EQ(display(field), "Weber, Anna (locked)");
    holder.set_locked(true);  // nested
    holder.set_locked(false);
    EXPECT_EQ(display(field), "Weber, Anna (locked)");
    holder.set_locked(false);
    EXPECT_EQ(display(field), "Weber, Anna");

    // Another workstation renames the active patient: the notification
    // arrives on the listener's thread and the field shows the new name.
    dbo("UPDATE dem.names SET lastnames = 'Weberling' WHERE id_identity = $1", {std::to_string(anna)});
    // The signal carries the key but no name, so the row is changed before it is sent and the
    // field has to read the new name itself. The thread is joined before events are pumped again,
    // so the sending must not wait for the GUI thread.
    std::thread([anna] {
        qzDispatcher::send(
            qzDispatcher::cRowsChanged{.name = "name_mod_db", .tables = {"dem.names"}, .pk_identity = anna});
    }).join();
    EXPECT_TRUE(qzGuiTest::pump_until([field] { return from_wx(field->GetValue()) == "Weberling, Anna"; }))
        << from_wx(field->GetValue());
    ASSERT_TRUE(activate(qzPerson::unset_patient));
    EXPECT_EQ(display(field), "");
}

TEST_F(SearchWidgets, MergeMovesTheSecondPersonsNotesToTheFirst)
{
    const auto keep = add_person("Anna", "Weber", "f", "1980-05-01 12:00+00");
    const auto gone = add_person("Anna", "Webber", "f", "1980-05-01 12:00+00");
    // Two notes here and one for the person to keep, so a complete merge ends with 3 and 0. A
    // merge that replaced notes instead of adding them would give another number.
    add_note(gone, "knee hurts");
    add_note(gone, "knee better");
    add_note(keep, "flu");

    cDialogScript dialogs;
    dialogs.passwords = {qzTestDb::params().dbo_password};
    dialogs.message_answers = {wxID_YES, wxID_NO};  // sure to merge; do not activate afterwards
    auto* dlg = new cMergePatientsDlg(frame());
    // Shown with Show() and not ShowModal(): the test goes on and works the controls itself, and
    // the script sees just the boxes the dialog opens.
    dlg->Show();
    dlg->patient1()->set_person(person_record(keep));
    dlg->patient2()->set_person(person_record(gone));
    qzGuiTest::pump_for(30);
    EXPECT_EQ(from_wx(dlg->patient2()->GetValue()), "Webber, Anna");
    qzGuiTest::click(qzGuiTest::find<wxButton>(dlg, "_BTN_merge"));
    // The click starts the merge and its answer comes through the event queue. The confirmation
    // and the password were given by the script along the way.
    EXPECT_TRUE(qzGuiTest::pump_until([dlg] { return !dlg->merging(); }, 30000)) << "the merge never answered";
    qzGuiTest::pump_for(30);

    ASSERT_EQ(dialogs.count("message"), 2) << "confirmation and success";
    EXPECT_EQ(dialogs.seen.front().title, "Merging patients: confirmation");
    EXPECT_EQ(dialogs.seen.back().title, "Merging patients: success");
    EXPECT_EQ(dialogs.count("password"), 1);
    EXPECT_EQ(notes_of(keep), 3);
    EXPECT_EQ(notes_of(gone), 0);
    EXPECT_EQ(count("SELECT count(*) FROM dem.identity WHERE pk = $1", {std::to_string(gone)}), 0);
    EXPECT_FALSE(active()) << "No: nobody activated";
    // The dialog is hidden and not yet deleted, so it can still be asked. The frame destroys it at
    // the end.
    EXPECT_FALSE(dlg->IsShown()) << "the dialog ends after the merge";
}

TEST_F(SearchWidgets, AMergeHeldByALockElsewhereKeepsTheWindowTickingAndTheDialogHeldUntilItsAnswer)
{
    const auto keep = add_person("Anna", "Weber", "f", "1980-05-01 12:00+00");
    const auto gone = add_person("Anna", "Webber", "f", "1980-05-01 12:00+00");
    add_note(gone, "knee hurts");

    cDialogScript dialogs;
    dialogs.passwords = {qzTestDb::params().dbo_password};
    dialogs.message_answers = {wxID_YES, wxID_NO};  // sure to merge; do not activate afterwards
    auto* dlg = new cMergePatientsDlg(frame());
    dlg->Show();
    dlg->patient1()->set_person(person_record(keep));
    dlg->patient2()->set_person(person_record(gone));
    qzGuiTest::pump_for(30);
    auto* merge = qzGuiTest::find<wxButton>(dlg, "_BTN_merge");

    // A second workstation holds the row of the person to go for seconds:
    // the merge's delete waits for it, the window does not.
    qzGuiTest::cHeldLock lock(_scratch, "SELECT 1 FROM dem.identity WHERE pk = " + std::to_string(gone) + " FOR UPDATE");
    qzGuiTest::cTicks ticks;
    qzGuiTest::click(merge);
    // In this time the script has confirmed and given the password, and the merge has reached the
    // locked row. The checks below look at the dialog in the middle of the work.
    qzGuiTest::pump_for(200);
    EXPECT_TRUE(dlg->merging());
    EXPECT_FALSE(merge->IsEnabled()) << "the dialog is not held";
    EXPECT_FALSE(dlg->patient1()->IsEnabled());
    // Close() returns false when the dialog refuses the close event. If it went away now, the
    // answer would come back to a window that no longer exists.
    EXPECT_FALSE(dlg->Close()) << "the dialog closes under the merge";
    EXPECT_TRUE(dlg->IsShown());
    const bool answered = qzGuiTest::pump_until([dlg] { return !dlg->merging(); }, 30000);
    // As in the F2 test, the state of the lock is read before more events are pumped, and the
    // ticks stop before join().
    const bool was_released = lock.released();
    qzGuiTest::pump_for(30);
    ticks.stop();
    lock.join();

    ASSERT_TRUE(answered) << "the merge never answered";
    EXPECT_TRUE(was_released) << "the merge did not wait for the locked row: the test shows nothing";
    ASSERT_GE(ticks.count(), 2u);
    EXPECT_LT(ticks.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
    ASSERT_EQ(dialogs.count("message"), 2) << "confirmation and success";
    EXPECT_EQ(dialogs.seen.back().title, "Merging patients: success");
    EXPECT_EQ(notes_of(keep), 1);
    EXPECT_EQ(count("SELECT count(*) FROM dem.identity WHERE pk = $1", {std::to_string(gone)}), 0);
    EXPECT_FALSE(dlg->IsShown());
}

TEST_F(SearchWidgets, AMergeWithoutTheOwnersConnectionIsToldAndChangesNothing)
{
    // Without a password the user has stepped back, so no error follows. With a wrong one the
    // connection fails and a box says so. The password is asked for once in both cases.
    const struct {
        const char* what;
        std::vector<std::string> passwords;
        bool error_box;
    } cases[] = {
        {"no password given", {}, false},
        {"a wrong password", {"not-the-owners-password"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round adds two new persons of the same names. The counts at the end go by key, so
        // those left from the first round do not disturb the second.
        const auto keep = add_person("Anna", "Weber", "f", "1980-05-01 12:00+00");
        const auto other = add_person("Anna", "Webber", "f", "1980-05-01 12:00+00");
        add_note(other, "knee hurts");

        cDialogScript dialogs;
        dialogs.passwords = c.passwords;
        // One answer is enough, because the question that follows a successful merge must not
        // come.
        dialogs.message_answers = {wxID_YES};  // sure to merge
        auto* dlg = new cMergePatientsDlg(frame());
        dlg->Show();
        dlg->patient1()->set_person(person_record(keep));
        dlg->patient2()->set_person(person_record(other));
        qzGuiTest::pump_for(30);
        auto* merge = qzGuiTest::find<wxButton>(dlg, "_BTN_merge");
        qzGuiTest::click(merge);
        EXPECT_TRUE(qzGuiTest::pump_until([dlg] { return !dlg->merging(); }, 30000)) << "the merge never answered";
        qzGuiTest::pump_for(30);

        EXPECT_EQ(dialogs.count("password"), 1);
        // The confirmation is the one box in both cases, and the failed connection adds the
        // second.
        ASSERT_EQ(dialogs.count("message"), c.error_box ? 2 : 1);
        if (c.error_box) {
            EXPECT_EQ(dialogs.seen.back().title, "Merging patients");
            EXPECT_NE(dialogs.seen.back().text.find("Cannot connect as the Quorel database owner <qz-dbo>."),
                      std::string::npos)
                << dialogs.seen.back().text;
        }
        EXPECT_TRUE(dlg->IsShown()) << "the dialog stays open to try again";
        EXPECT_TRUE(merge->IsEnabled()) << "the dialog stays held";
        EXPECT_EQ(notes_of(other), 1);
        EXPECT_EQ(count("SELECT count(*) FROM dem.identity WHERE pk IN ($1, $2)",
                        {std::to_string(keep), std::to_string(other)}),
                  2);
        // This dialog stays open by design, so the test removes it before the next round opens its
        // own.
        dlg->Destroy();
        qzGuiTest::pump_for(20);
    }
}

TEST_F(SearchWidgets, MergeRefusesTheActivePatientAndTheSamePersonTwice)
{
    const auto keep = add_person("Anna", "Weber", "f", "1980-05-01 12:00+00");
    const auto other = add_person("Anna", "Webber", "f", "1980-05-01 12:00+00");
    ASSERT_TRUE(activate(person_record(other)));

    cDialogScript dialogs;
    {
        // The dialog opens on the active patient; keeping the second person
        // would merge the active one away.
        auto* dlg = new cMergePatientsDlg(frame());
        dlg->Show();
        qzGuiTest::pump_for(30);
        EXPECT_EQ(from_wx(dlg->patient1()->GetValue()), "Webber, Anna");
        EXPECT_TRUE(qzGuiTest::find<wxRadioButton>(dlg, "_RBTN_patient1")->GetValue());
        dlg->patient2()->set_person(person_record(keep));
        // SetValue() on a radio button sends no event. The refusal below therefore shows that the
        // dialog looks at the button when Merge is clicked and does not rely on having been told
        // of the change.
        qzGuiTest::find<wxRadioButton>(dlg, "_RBTN_patient2")->SetValue(true);
        _status.clear();
        qzGuiTest::click(qzGuiTest::find<wxButton>(dlg, "_BTN_merge"));
        // Compares the whole list and not just one entry, so a further message beside the refusal
        // would fail as well.
        EXPECT_EQ(_status, std::vector<std::string>{"Cannot merge active patient into another patient."});
        EXPECT_TRUE(dlg->IsShown()) << "the dialog stays open";
        dlg->Destroy();
    }
    {
        auto* dlg = new cMergePatientsDlg(frame());
        dlg->Show();
        // Replaces the active patient the dialog opens with. Otherwise the rule about the active
        // patient could answer first, and the one about the same person would go untested.
        dlg->patient1()->set_person(person_record(keep));
        dlg->patient2()->set_person(person_record(keep));
        _status.clear();
        qzGuiTest::click(qzGuiTest::find<wxButton>(dlg, "_BTN_merge"));
        ASSERT_EQ(_status.size(), 1u);
        EXPECT_NE(_status.front().find("Cannot merge a patient into itself"), std::string::npos);
        EXPECT_TRUE(dlg->IsShown());
        dlg->Destroy();
    }
    // Both refusals come before the confirmation and the password, so the user is not asked to
    // confirm something that cannot be done.
    EXPECT_TRUE(dialogs.seen.empty()) << "no question, no owner password";
    EXPECT_EQ(count("SELECT count(*) FROM dem.identity WHERE pk IN ($1, $2)",
                    {std::to_string(keep), std::to_string(other)}),
              2);
    EXPECT_EQ(active(), other);
}

TEST_F(SearchWidgets, TheStoredFlagsDismissBeforeAndReloadAfterASearch)
{
    const auto anna = add_person("Anna", "Weber", "f", "1980-05-01 12:00+00");
    // The signals tell the cases apart where the active person does not. Found again without
    // reload gives 0, a forced switch to the same person 1, and dismissing gives 1 for the change
    // to nobody, with none to follow as nobody is found.
    struct cCase {
        const char* what;
        int dismiss, reload;
        std::string typed;
        std::optional<std::int64_t> active_after;
        int selections;  // post_patient_selection signals the search caused
    } cases[] = {
        {"the active person found again: nothing happens", 0, 0, "Webe", anna, 0},
        {"reload forced: the same person is switched to again", 0, 1, "Webe", anna, 1},
        {"dismissed first, then nobody found: nobody is active", 1, 0, "Nobodyhasthisname", std::nullopt, 1},
    };
    for (const auto& c : cases) {
        // Both flags are stored in each round, so no value from the round before stays in force.
        ASSERT_TRUE(store_setting("patient_search.always_dismiss_previous_patient", cValue(c.dismiss)));
        ASSERT_TRUE(store_setting("patient_search.always_reload_new_patient", cValue(c.reload)));
        // Needed in the first round. The first two cases leave Anna active, so the later rounds
        // start with her without another switch.
        if (active() != anna) {
            ASSERT_TRUE(activate(person_record(anna)));
        }
        // A new field for each round, built after the settings are stored. The old one is
        // destroyed at the end of the round, so it cannot react to the signals of the next.
        auto* field = selector();
        EXPECT_EQ(display(field), "Weber, Anna") << c.what;

        cDialogScript dialogs;  // "Go back" when nobody is found
        const int before = _post_selections;
        type_and_enter(field, c.typed);
        wait_for_search(field);
        // Read when the search started.
        EXPECT_EQ(field->dismiss_before_search(), c.dismiss == 1) << c.what;
        EXPECT_EQ(field->reload_after_search(), c.reload == 1) << c.what;
        EXPECT_EQ(active(), c.active_after) << c.what;
        EXPECT_EQ(_post_selections - before, c.selections) << c.what;
        field->Destroy();
        qzGuiTest::pump_for(20);
    }
}

TEST_F(SearchWidgets, FlagsHeldByALockElsewhereKeepTheWindowTickingAndTheSearchFollowsThem)
{
    const auto anna = add_person("Anna", "Zyxwflagged", "f", "1980-05-01 12:00+00");

    // A second workstation holds the settings' table for seconds while the
    // field is built and searches: the flags a search starts with wait for
    // it, the window does not.
    qzGuiTest::cHeldLock lock(_scratch, "LOCK TABLE cfg.cfg_template IN ACCESS EXCLUSIVE MODE");
    qzGuiTest::cTicks ticks;
    // Lets some ticks pass before the field is built, so that a standstill during its construction
    // would already show as a gap.
    qzGuiTest::pump_for(50);
    auto* field = selector();
    type_and_enter(field, "Zyxwflagged");
    // Waits for the person and not for the end of the search, because the switch is what the user
    // sees. The limit is far above the time the lock is held.
    const bool activated = qzGuiTest::pump_until([anna] { return active() == anna; }, 30000);
    const bool was_released = lock.released();
    ticks.stop();
    lock.join();

    ASSERT_TRUE(activated) << "the person found never became active";
    EXPECT_TRUE(was_released) << "the search did not wait for the locked settings: the test shows nothing";
    ASSERT_GE(ticks.count(), 2u);
    EXPECT_LT(ticks.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";
    wait_for_search(field);
    EXPECT_EQ(display(field), "Zyxwflagged, Anna");
}

TEST_F(SearchWidgets, ANewerSearchSupersedesTheOneOnItsWay)
{
    add_person("Anna", "Qwertmann");
    add_person("Paul", "Qwertmann", "m");
    const auto ida = add_person("Ida", "Zyxwaber", "f", "1980-05-01 12:00+00");
    auto* field = selector();
    cDialogScript dialogs;  // a pick list for the first search would fail the test
    // Enter is called directly, with no events pumped between the two searches. Even if the first
    // answer is ready early, it cannot be delivered before the second search has replaced it.
    field->SetValue("Qwertm");
    field->process_enter();
    EXPECT_TRUE(field->search_pending());
    field->SetValue("Zyxw");
    field->process_enter();
    wait_for_search(field);
    // The end of the newer search says nothing about the older one, so there is time for a late
    // answer to arrive and do harm.
    qzGuiTest::pump_for(200);  // a dropped answer would arrive meanwhile
    // Reports each dialog as its own failure with kind and title, which says more than a bare
    // count when the test fails.
    for (const auto& d : dialogs.seen) ADD_FAILURE() << "dialog " << d.kind << ": " << d.title;
    EXPECT_EQ(active(), ida);
    EXPECT_EQ(field->previous_search_term(), "Zyxw");
}

TEST_F(SearchWidgets, AOneLetterSearchKeepsTheWindowResponsiveAndTypingOnSupersedesIt)
{
    // Eve and Meyer both contain the letter, so the search of "e" has many matches. If its answer
    // were taken, a pick list would open and be noted by the script.
    for (int i = 0; i < 50; ++i) add_person("Eve", "Meyer" + std::to_string(i));
    const auto ida = add_person("Ida", "Zyxwaber", "f", "1980-05-01 12:00+00");
    auto* field = selector();
    cDialogScript dialogs;  // the pick list of "e" would mean its answer was not dropped

    // The names stay locked while the search of "e" runs, so that it cannot
    // end before the test lets it: the window must not wait for it. The
    // server gives the lock up after half a minute in any case, so that a
    // window that waits fails here instead of hanging; a window that does
    // not wait stands still for far less than that even on a loaded machine.
    using namespace std::chrono_literals;
    constexpr auto k_far_below_the_lock = 3s;
    // A connection of its own, because the lock has to stay in an open transaction while the
    // field's search runs on another one.
    auto locker = _scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
    qzTestDb::exec(locker.get(), "SET idle_in_transaction_session_timeout = '30s'");
    qzTestDb::exec(locker.get(), "BEGIN");
    qzTestDb::exec(locker.get(), "LOCK TABLE dem.names IN ACCESS EXCLUSIVE MODE");

    qzGuiTest::cTicks ticks;
    // Handling of Enter is timed separately, since it runs inside one call in which no tick can
    // arrive. The ticks cover the time after it.
    const auto before = std::chrono::steady_clock::now();
    type_and_enter(field, "e");
    const auto entered = std::chrono::steady_clock::now();
    EXPECT_LT(entered - before, k_far_below_the_lock) << "Enter waited for the search";
    // Pumps for longer than the limit of 3 seconds, so a standstill of that length would have room
    // to show.
    qzGuiTest::pump_for(4000);
    EXPECT_TRUE(field->search_pending());
    const auto longest = ticks.largest_gap(entered);
    EXPECT_LT(longest, k_far_below_the_lock)
        << "the GUI thread stood still for " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
        << " ms while the search ran";
    // A large gap is not the only sign of trouble: with hardly any ticks the measured gap would
    // prove little.
    EXPECT_GT(ticks.count(), 10u);

    // Typing on supersedes the search on its way; once the names are free
    // only the newer answer arrives.
    type_and_enter(field, "Zyxw");
    // Released after the second Enter, so the older answer cannot come in before it is superseded.
    // The newer search also reads the names and can finish from here on.
    qzTestDb::exec(locker.get(), "COMMIT");
    wait_for_search(field);
    qzGuiTest::pump_for(200);
    ticks.stop();
    for (const auto& d : dialogs.seen) ADD_FAILURE() << "dialog " << d.kind << ": " << d.title;
    EXPECT_EQ(active(), ida);
}

TEST_F(SearchWidgets, MoreMatchesThanThePickListShowsListTheFirstAndRefiningGivesTheTextBack)
{
    // Three persons share the surname, one more than the limit of 2. That is the smallest number
    // at which the list has to be cut.
    ASSERT_TRUE(store_setting("patient_search.pick_list_limit", cValue(2)));
    add_person("Anna", "Qwertmann");
    const auto paul = add_person("Paul", "Qwertmann", "m", "1970-01-01 12:00+00");
    add_person("Ida", "Qwertmann");
    const auto ute = add_person("Ute", "Weber", "f", "1980-05-01 12:00+00");
    // Somebody is active so that a cancelled list has a name it could wrongly bring back instead
    // of the typed text.
    ASSERT_TRUE(activate(person_record(ute)));
    auto* field = selector();
    EXPECT_EQ(display(field), "Weber, Ute");

    cDialogScript dialogs;  // Cancel in the pick list: refine
    type_and_enter(field, "Qwertm");
    wait_for_search(field);
    ASSERT_EQ(dialogs.count("pick"), 1);
    EXPECT_EQ(dialogs.pick_rows.size(), 2u) << "the first two of three";
    EXPECT_NE(dialogs.pick_message.find("More than 2 persons match \"Qwertm\". The first 2 are listed"),
              std::string::npos)
        << dialogs.pick_message;
    EXPECT_EQ(dialogs.pick_cancel, "Refine search");
    EXPECT_EQ(active(), ute);
    EXPECT_EQ(display(field), "Qwertm") << "the typed text is back to be typed on";
    // The focus going and coming back, as when the dialog closes, keeps it.
    for (auto type : {wxEVT_KILL_FOCUS, wxEVT_SET_FOCUS}) {
        wxFocusEvent focus(type, field->GetId());
        focus.SetEventObject(field);
        field->HandleWindowEvent(focus);
    }
    EXPECT_EQ(display(field), "Qwertm");

    // Typed on, it finds one and activates it.
    type_and_enter(field, "Qwertmann, Paul");
    wait_for_search(field);
    EXPECT_EQ(dialogs.count("pick"), 1);
    EXPECT_EQ(active(), paul);

    // Within the limit the list is as ever.
    ASSERT_TRUE(store_setting("patient_search.pick_list_limit", cValue(3)));
    // Three matches at a limit of 3 are not too many: all rows are listed and the button reads
    // "Cancel" again, since there is nothing to refine.
    auto* again = selector();
    dialogs.pick = [](cSelectPersonFromListDlg&) -> std::optional<std::string> { return "Ida"; };
    type_and_enter(again, "Qwertm");
    wait_for_search(again);
    ASSERT_EQ(dialogs.count("pick"), 2);
    EXPECT_EQ(dialogs.pick_rows.size(), 3u);
    EXPECT_EQ(dialogs.pick_cancel, "Cancel");
    EXPECT_EQ(display(again), "Qwertmann, Ida");
}

TEST_F(SearchWidgets, AfterACancelledPickListTheNextKeyReplacesWhatTheFieldShows)
{
    add_person("Anna", "Qwertmann");
    add_person("Paul", "Qwertmann", "m");
    auto* field = selector();
    // The key further down goes through the display server to whichever window has the focus.
    // Without it the test would type elsewhere, so it is skipped.
    if (!field->HasFocus()) GTEST_SKIP() << "the shared display gives the field no focus";
    cDialogScript dialogs;  // Cancel
    type_and_enter(field, "Qwertm");
    wait_for_search(field);
    ASSERT_EQ(dialogs.count("pick"), 1);
    // The field shows nobody again (its hint, no text), however its display
    // and the focus's return were ordered: whatever it holds is selected.
    EXPECT_EQ(display(field), "");
    // The selection must reach from 0 to the last position, so whatever stands in the field is
    // replaced by the next key. For an empty field both ends are 0.
    long from = 0, to = 0;
    field->GetSelection(&from, &to);
    EXPECT_EQ(from, 0);
    EXPECT_EQ(to, field->GetLastPosition());
    // A key typed through the X server starts a new search text.
    wxUIActionSimulator().Char('z');
    // display() pumps events first, which gives the simulated key the time to arrive.
    EXPECT_EQ(display(field), "z");
}

TEST_F(SearchWidgets, EscapeCancelsTheSearchOnItsWayAndItsStatementOnTheServer)
{
    for (int i = 0; i < 5; ++i) add_person("Eve", "Meyer" + std::to_string(i));
    const auto anna = add_person("Anna", "Weber", "f", "1980-05-01 12:00+00");
    ASSERT_TRUE(activate(person_record(anna)));
    auto* field = selector();
    cDialogScript dialogs;  // any dialog means the answer was not dropped

    // The search waits for the names locked here, on any machine: only a
    // cancelled statement lets its worker go while they stay locked.
    auto locker = _scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true});
    qzTestDb::exec(locker.get(), "BEGIN");
    qzTestDb::exec(locker.get(), "LOCK TABLE dem.names IN ACCESS EXCLUSIVE MODE");
    type_and_enter(field, "e");
    // Gives the search time to reach the server and stand at the lock, so that Escape meets a
    // running statement and not one that has yet to start.
    qzGuiTest::pump_for(300);
    ASSERT_TRUE(field->search_pending());
    // A copy of the handle taken before Escape, so the task can still be observed after the field
    // has let go of its search.
    const qzTasks::cTask task = field->search_task();
    ASSERT_TRUE(task.valid());
    _status.clear();
    press(field, WXK_ESCAPE);
    EXPECT_FALSE(field->search_pending()) << "at once";
    EXPECT_TRUE(task.cancelled());
    // The table is still locked here, so the worker cannot have ended by getting its rows. The
    // lock is given up further down, after this has been seen.
    EXPECT_TRUE(task.wait_done(std::chrono::seconds(20))) << "the statement still waits for the lock";
    EXPECT_NE(std::find(_status.begin(), _status.end(), "Person search cancelled."), _status.end());
    qzTestDb::exec(locker.get(), "COMMIT");
    // With the names free again, a statement that had survived would now deliver its answer.
    qzGuiTest::pump_for(300);
    for (const auto& d : dialogs.seen) ADD_FAILURE() << "dialog " << d.kind << ": " << d.title;
    EXPECT_EQ(active(), anna);
    EXPECT_EQ(display(field), "Weber, Anna");
}

namespace qzPatSearchWidgets_test {

// The search field with the real clinical record behind the activation.
class ActivationTask : public SearchWidgets {
protected:
    void SetUp() override
    {
        SearchWidgets::SetUp();
        // A skip in the base SetUp() ends that function but not this one, so it has to be asked
        // for. Without a display the rest must not run.
        if (IsSkipped()) return;
        qzPerson::reset_emr_opener();
    }
};

}  // namespace qzPatSearchWidgets_test

TEST_F(ActivationTask, ARecordWhoseTablesAreLockedKeepsTheWindowTickingAndOpensOnceTheyAreFree)
{
    const auto anna = add_person("Anna", "Zyxwlocked", "f", "1980-05-01 12:00+00");
    auto* field = selector();

    // A second workstation holds the tables the opening writes, for seconds.
    qzGuiTest::cHeldLock lock(_scratch, "LOCK TABLE clin.allergy_state, qz.access_log IN ACCESS EXCLUSIVE MODE");
    qzGuiTest::cTicks ticks;
    type_and_enter(field, "Zyxwlocked");
    // The person becomes active when the record has been opened, and the opening waits for the
    // locked tables. A patient made active earlier would show in was_released below.
    const bool activated = qzGuiTest::pump_until([] { return active().has_value(); }, 30000);
    const bool was_released = lock.released();
    ticks.stop();
    lock.join();

    ASSERT_TRUE(activated) << "the patient never became active";
    EXPECT_EQ(active(), anna);
    EXPECT_TRUE(was_released) << "the opening did not wait for the locked tables: the test shows nothing";
    ASSERT_GE(ticks.count(), 2u);
    EXPECT_LT(ticks.largest_gap(), std::chrono::milliseconds(1500)) << "the GUI thread waited for the lock";

    // The record opened is the patient's own, with what the opening writes.
    auto emr = qzCurrentPatient().patient()->get_emr();
    ASSERT_TRUE(emr);
    EXPECT_EQ(emr->active_encounter().payload()["pk_patient"].as_int(), anna);
    EXPECT_EQ(count("SELECT count(*) FROM clin.allergy_state WHERE fk_patient = $1", {std::to_string(anna)}), 1);
    EXPECT_EQ(display(field), "Zyxwlocked, Anna");
}

// Needs a display but no database: the persons are built from rows by person(), and the cells are
// given as text.
class PickLists : public qzGuiTest::cGuiTest {};

TEST_F(PickLists, FilledInOrderFirstRowSelectedEmptyRefused)
{
    cSelectPersonDTOFromListDlg dtos(frame());
    // An empty list is answered with false, Select stays off and no entry is selected, so the
    // caller can tell that there is nothing to choose from.
    EXPECT_FALSE(dtos.set_dtos({}));
    EXPECT_FALSE(dtos.select_button()->IsEnabled());
    EXPECT_FALSE(dtos.get_selected_dto());

    auto record = [](const std::string& last, std::optional<std::string> gender) {
        auto d = std::make_shared<qzPerson::cDTO_person>();
        d->firstnames = "Anna";
        d->lastnames = last;
        d->set_gender(gender);
        return d;
    };
    // Zeller comes first on purpose: a list sorted by name would put Abel on top and fail the
    // checks of the order.
    ASSERT_TRUE(dtos.set_dtos({{record("Zeller", std::nullopt), "KVK"}, {record("Abel", std::nullopt), "MCS/Isynet 01"}}));
    EXPECT_TRUE(dtos.select_button()->IsEnabled());
    ASSERT_EQ(dtos.list()->GetItemCount(), 2) << "not filtered";
    // not sorted: the order given
    EXPECT_EQ(from_wx(dtos.list()->GetItemText(0, 1)), "Zeller");
    EXPECT_EQ(from_wx(dtos.list()->GetItemText(1, 0)), "MCS/Isynet 01");
    EXPECT_EQ(from_wx(dtos.list()->GetItemText(1, 4)), "") << "no gender";
    ASSERT_TRUE(dtos.get_selected_dto());
    EXPECT_EQ(dtos.get_selected_dto()->source, "KVK");
    // Moves the selection to the second row. The record returned has to follow the selection and
    // not stay at the first row chosen when the list was filled.
    dtos.list()->set_selections({1});
    EXPECT_EQ(dtos.get_selected_dto()->dto->lastnames, "Abel");

    cSelectPersonFromListDlg persons(frame());
    EXPECT_FALSE(persons.set_persons({}));
    EXPECT_FALSE(persons.get_selected_person());
    const std::vector<cPersonPtr> two{person(7, "Zeller", "Anna"), person(3, "Abel", "Paul")};
    // The texts run parallel to the persons by position: row 0 shows Zeller and stands for key 7,
    // row 1 shows Abel and stands for key 3. An order by key would turn the two around.
    ASSERT_TRUE(persons.set_persons(two, {{"", "Zeller", "Anna", "", "", "f", "", "last name"},
                                          {"", "Abel", "Paul", "", "", "m", "", "last name"}}));
    EXPECT_TRUE(persons.select_button()->IsEnabled());
    // One column for each of the eight texts of a row, from the title to the way the person was
    // found.
    EXPECT_EQ(persons.list()->GetColumnCount(), 8);
    EXPECT_EQ(persons.get_selected_person()->ID(), 7);
    persons.list()->set_selections({1});
    EXPECT_EQ(persons.get_selected_person()->ID(), 3);
}

// German headers and a long last visit: the dialog grows instead of cutting
// the columns down to its first size.
TEST_F(PickLists, TheDialogGrowsUntilEveryColumnShowsItsTextsWhole)
{
    cSelectPersonFromListDlg persons(frame());
    const std::string visit = "17.12.2026 (Hausbesuch mit ausführlicher Untersuchung)";
    ASSERT_TRUE(persons.set_persons({person(7, "Zeller", "Anna")},
                                    {{"Dr. med.", "Zeller-Oberhofer", "Anna-Katharina", "Anni", "12.06.1948", "weiblich",
                                      visit, "Nachname"}}));
    auto* list = persons.list();
    // The widths are added up because a column could be wide enough for its text and still lie
    // outside the visible part of the list.
    int total = 0;
    for (int i = 0; i < list->GetColumnCount(); ++i) total += list->GetColumnWidth(i);
    EXPECT_LE(total, list->GetClientSize().GetWidth()) << "no column runs out of sight";
    // Measured with the list's own font, so the check holds whatever font the desktop uses. Column
    // 6 holds the last visit, the longest text of the row.
    EXPECT_GE(list->GetColumnWidth(6), list->GetTextExtent(qzGuiHelpers::to_wx(visit)).GetWidth())
        << "the last visit is cut";
    // The growth has its limit at the screen the dialog stands on.
    EXPECT_LE(persons.GetSize().GetWidth(), wxDisplay(&persons).GetClientArea().GetWidth());
}

// A full pick list: every column shows its header and the texts of the
// rows it is sized by whole, the widest name having fewer letters than
// the others and standing far down the list.
TEST_F(PickLists, AFullPickListShowsEveryColumnWhole)
{
    cSelectPersonFromListDlg persons(frame());
    std::vector<cPersonPtr> many;
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < 300; ++i) {
        // The names have 15 to 19 letters, 3 plus 12 to 16, and most of those letters are narrow.
        const std::string last = "Mil" + std::string(12 + i % 5, 'i');
        many.push_back(person(i + 1, last, "Ilse"));
        rows.push_back({"", last, "Ilse", "", "01.02.1950", "f", "", "last name"});
    }
    // Eight letters, but wide ones. A column sized by the number of letters would take one of the
    // long names as its measure and could cut this one. Only the shown text changes, as the record
    // at this place keeps its name.
    rows[150][1] = "MWMWMWMW";
    rows[160][6] = "17.12.2026 (Hausbesuch)";
    ASSERT_TRUE(persons.set_persons(many, rows));
    auto* list = persons.list();
    ASSERT_EQ(list->GetItemCount(), 300);
    EXPECT_EQ(from_wx(list->GetItemText(150, 1)), "MWMWMWMW") << "in the order given";
    // An empty result means that no cell is cut. Comparing with an empty list instead of asking
    // for its size makes a failure print the cells concerned.
    EXPECT_EQ(qzGuiTest::cut_cells(*list), std::vector<std::string>{});
    EXPECT_EQ(persons.get_selected_person()->ID(), 1);
}
