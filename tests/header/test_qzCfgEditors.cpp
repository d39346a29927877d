// The editors of stored settings against the test database: what each
// dialog offers, what is written (for the current user at the active
// workplace) and, as much, what is not; and the list of all settings with
// its deletion through the database owner.

#include "qzGuiTestWaits.hpp"
#include "qzHeaderTestSupport.hpp"
#include "qzTestGuiThread.hpp"

#include "qzCfg.hpp"
#include "qzCfgWidgets.hpp"
#include "qzDispatcher.hpp"
#include "qzGuiHelpers.hpp"
#include "qzListWidgets.hpp"
#include "qzSurgery.hpp"

#include <wx/msgdlg.h>
#include <wx/textdlg.h>
#include <wx/tooltip.h>
#include <wx/weakref.h>

#include <gtest/gtest.h>

namespace {

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzValue::cValue;
using cAction = qzHeaderTest::cDialogScript::cAction;

// Types `text` into a text entry and confirms it; `preset` receives what the
// dialog showed first.
cAction enter_text(const std::string& text, std::string* preset = nullptr, std::string* caption = nullptr)
{
    // The action runs later, when a dialog opens, so it holds its own copy of the text. The two
    // pointers are copied as pointers: the strings they name must outlive the script.
    return [=](wxDialog& d) {
        auto* t = dynamic_cast<wxTextEntryDialog*>(&d);
        if (t == nullptr) {
            ADD_FAILURE() << "no text entry: " << from_wx(d.GetTitle());
            // ADD_FAILURE() records the failure and goes on, so the action still has to give the
            // unexpected dialog an answer; Cancel is the one that confirms nothing.
            return int(wxID_CANCEL);
        }
        // Read before SetValue() below, which would otherwise replace the text the editor had put
        // there.
        if (preset) *preset = from_wx(t->GetValue());
        if (caption) *caption = from_wx(t->GetTitle());
        t->SetValue(to_wx(text));
        return int(wxID_OK);
    };
}
// Ignores which dialog it gets, so it serves question boxes and, with wxID_CANCEL, a text entry
// that is to be given up.
cAction answer(int id)
{
    return [id](wxDialog&) { return id; };
}

// Runs the asynchronous editors as if they were blocking calls and looks at the result in the
// tables themselves, not through the settings code under test. Each test scripts the dialogs
// first, then starts an editor with one of the run_ helpers, then compares stored() and
// status_texts.
class cCfgEditors : public qzHeaderTest::cHeaderFixture {
protected:
    void TearDown() override
    {
        // Disconnected before the base class tears down, so that a status text sent during the
        // teardown is no longer recorded.
        on_status.disconnect();
        cHeaderFixture::TearDown();
    }
    static std::string workplace() { return qzSurgery::qzCurrentPractice().active_workplace(); }

    // The value stored for the test's user at the active workplace, and a
    // stamp that changes with every write of it (the row version).
    struct cStored {
        // Both members are empty when the option has no row for this user and workplace, which is
        // how a deleted or never stored setting shows.
        std::optional<std::string> value;
        std::optional<std::string> stamp;
    };
    // Looks in the string and the numeric table at once and gives either kind as text, so a stored
    // number 33 compares as "33".
    cStored stored(const std::string& option)
    {
        // Value and row version come back as one text joined by a bar. PostgreSQL's xmin is the
        // transaction that wrote the row version, so it differs after a later write even if the
        // value written is the same.
        const std::string sql =
            "SELECT q.value || '|' || q.stamp FROM ("
            " SELECT i.fk_template, i.owner, i.workplace, s.value, s.xmin::text AS stamp"
            "   FROM cfg.cfg_item i JOIN cfg.cfg_string s ON s.fk_item = i.pk"
            " UNION ALL"
            " SELECT i.fk_template, i.owner, i.workplace, n.value::text, n.xmin::text"
            "   FROM cfg.cfg_item i JOIN cfg.cfg_numeric n ON n.fk_item = i.pk) q"
            " JOIN cfg.cfg_template t ON t.pk = q.fk_template"
            " WHERE t.name = $1 AND q.owner = $2 AND q.workplace = $3";
        auto row = dbo(sql, {option, qzTestDb::params().user, workplace()});
        if (!row) return {};
        // Split at the last bar: xmin is all digits, while the value may hold bars itself.
        // "a|b|731" gives the value "a|b" and the stamp "731".
        auto bar = row->rfind('|');
        return {row->substr(0, bar), row->substr(bar + 1)};
    }
    // The value as another session of the user stored it before.
    static void store(const std::string& option, const cValue& value)
    {
        // Lives until the end of the function and so covers the whole set() call below.
        qzTestGuiThread::cNotTheGuiThread prepare;
        // A fatal assertion leaves only this helper, not the test that called it: after a failed
        // store the test is marked as failed but runs on.
        ASSERT_TRUE(qzCfg::cCfgSQL().set(option, value, {.workplace = workplace()}));
    }

    // The editors read and store on workers: each runs until its answer.
    std::optional<cValue> run_string(const std::string& message, const std::string& option,
                                     const qzCfgWidgets::cStringOptionOptions& options = {})
    {
        // The outer optional says whether the callback came, the inner one whether it brought a
        // value; a cancelled editor answers with an empty inner one. It is shared with the
        // callback because that may still come after the wait below has timed out and this
        // function has returned.
        auto answer = std::make_shared<std::optional<std::optional<cValue>>>();
        qzCfgWidgets::configure_string_option(frame(), message, option, options,
                                              [answer](std::optional<cValue> v) { *answer = std::move(v); });
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return answer->has_value(); }, 20000)) << "no answer";
        // A timeout and a cancelled editor both give an empty result here; only the failed
        // expectation above tells them apart.
        return answer->value_or(std::nullopt);
    }
    // The callback carries no value, so callers learn the outcome from stored(). The flag is
    // shared for the same reason as the answer in run_string().
    void run_boolean(const std::string& question, const std::string& option,
                     const qzCfgWidgets::cBooleanOptionOptions& options = {})
    {
        auto done = std::make_shared<bool>(false);
        qzCfgWidgets::configure_boolean_option(frame(), question, option, options, [done] { *done = true; });
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return *done; }, 20000)) << "no answer";
    }
    void run_list(const std::string& message, const std::string& option,
                  const qzCfgWidgets::cListOptionOptions& options = {})
    {
        auto done = std::make_shared<bool>(false);
        qzCfgWidgets::configure_string_from_list_option(frame(), message, option, options, [done] { *done = true; });
        EXPECT_TRUE(qzGuiTest::pump_until([&] { return *done; }, 20000)) << "no answer";
    }

    // Declared before the connection that fills it: members are made in this order and destroyed
    // in reverse, so the vector exists as long as the handler does. It gathers texts over the
    // whole test, not per editor run.
    std::vector<std::string> status_texts;
    qzDispatcher::cConnection on_status{
        [this](const qzDispatcher::cKwargs& kw) {
            // A status signal without a text is recorded too, so that it breaks the comparison
            // with the expected list instead of going unnoticed.
            status_texts.push_back(qzDispatcher::kw_get<std::string>(kw, "msg").value_or("<none>"));
        },
        {.signal = "statustext"}};
};

// The three blocks build on each other: the row version taken at the start must survive the first
// two, and the counters and status texts add up across them.
TEST_F(cCfgEditors, FreeTextEditorKeepsUnchangedAndInvalidValuesAndStoresValidOnes)
{
    const std::string option = "qztest.header.free_text";
    store(option, cValue("abc"));
    const auto before = stored(option);
    ASSERT_EQ(before.value, "abc");
    int validations = 0;
    std::vector<std::string> validated;
    // Returns whether the text is accepted and the value to store for it. Upper case makes the
    // validator's value differ from the typed one, so the test can tell which of them was stored.
    auto upper_unless_bad = [&](const std::string& text) {
        ++validations;
        validated.push_back(text);
        if (text.starts_with("bad")) return std::pair{false, cValue()};
        std::string up = text;
        // Through unsigned char, because toupper() is undefined for negative values other than
        // EOF, which a plain char can hold.
        for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return std::pair{true, cValue(up)};
    };

    // Confirmed unchanged (blanks around do not count): no validator, no write.
    {
        std::string preset, caption;
        qzHeaderTest::cDialogScript script({enter_text("  abc ", &preset, &caption)});
        auto result = run_string("Enter the text", option, {.validator = upper_unless_bad});
        ASSERT_TRUE(result.has_value());
        // Nothing is written, yet the caller gets the stored value and not an empty result: empty
        // is what a cancelled editor gives.
        EXPECT_EQ(*result, cValue("abc"));
        EXPECT_EQ(preset, "abc");
        EXPECT_EQ(caption, "Configuration");
    }
    EXPECT_EQ(validations, 0);
    // The value alone could not show this, since writing "abc" over "abc" leaves it equal; the row
    // version would change.
    EXPECT_EQ(stored(option).stamp, before.stamp);

    // Invalid twice, then Cancel: asked again with the stored value each
    // time, told twice, nothing stored, none returned.
    {
        std::string preset2, preset3;
        // One action for each time the entry opens: two refused texts and the cancelled third. The
        // second and third note what the entry shows on opening, to see that the refused text is
        // not offered again.
        qzHeaderTest::cDialogScript script(
            {enter_text("bad one"), enter_text("bad two", &preset2), [&](wxDialog& d) {
                 preset3 = from_wx(dynamic_cast<wxTextEntryDialog&>(d).GetValue());
                 return int(wxID_CANCEL);
             }});
        auto result = run_string("Enter the text", option, {.validator = upper_unless_bad});
        EXPECT_FALSE(result.has_value());
        EXPECT_EQ(preset2, "abc");
        EXPECT_EQ(preset3, "abc");
    }
    // The complete list since the start of the test: the unchanged text of the first block and the
    // cancelled entry never reached the validator.
    EXPECT_EQ(validated, (std::vector<std::string>{"bad one", "bad two"}));
    EXPECT_EQ(status_texts, (std::vector<std::string>{"Value [bad one] not valid for option <" + option + ">.",
                                                      "Value [bad two] not valid for option <" + option + ">."}));
    EXPECT_EQ(stored(option).stamp, before.stamp);
    EXPECT_EQ(stored(option).value, "abc");

    // Valid: the validator's value is stored and returned.
    {
        qzHeaderTest::cDialogScript script({enter_text(" hello ")});
        auto result = run_string("Enter the text", option, {.validator = upper_unless_bad});
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, cValue("HELLO"));
    }
    // The validator was given the text already stripped: " hello " was typed.
    EXPECT_EQ(validated.back(), "hello");
    EXPECT_EQ(stored(option).value, "HELLO");
}

// The setting's read and its store wait for a lock held elsewhere: the
// window keeps ticking, the text entry opens only with the stored value,
// and the answer comes once the value is stored.
TEST_F(cCfgEditors, ASettingLockedElsewhereKeepsTheWindowTickingUntilItIsReadAndStored)
{
    const std::string option = "qztest.header.locked";
    store(option, cValue("old"));
    struct cCase {
        const char* name;
        bool confirm;  // confirm a new value (its store waits) or cancel (the read waits)
    };
    // Both turns use the same option and start from the stored "old", which the last line of the
    // loop restores.
    for (const cCase c : {cCase{"the read waits", false}, cCase{"the store waits", true}}) {
        SCOPED_TRACE(c.name);
        std::string preset;
        bool shown_while_held = false;
        auto answer = std::make_shared<std::optional<std::optional<cValue>>>();
        std::chrono::steady_clock::duration largest_gap{};
        bool was_released = false;
        {
            // Optional so that the dialog action can end one hold and begin another. Declared
            // before the script, whose action refers to it, and filled before the editor starts.
            std::optional<qzGuiTest::cHeldTables> held;
            qzHeaderTest::cDialogScript script({[&](wxDialog& d) {
                preset = from_wx(dynamic_cast<wxTextEntryDialog&>(d).GetValue());
                // Noted the moment the entry opens: the read needs the locked tables, so an entry
                // seen while the hold lasts did not wait for the stored value.
                shown_while_held = !held->released();
                if (!c.confirm) return int(wxID_CANCEL);
                // Another workstation takes the settings now: the store waits.
                held.reset();
                // The first hold is ended by reset() beforehand, because emplace() alone would
                // have its arguments evaluated, and so a new connection opened, while the old hold
                // still stood.
                held.emplace(m_scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true}),
                             "cfg.cfg_item, cfg.cfg_string", std::chrono::seconds(3));
                dynamic_cast<wxTextEntryDialog&>(d).SetValue("new");
                return int(wxID_OK);
            }});
            // Taken before the editor starts, so that its read meets the lock. When cancelling,
            // this hold of 3 seconds is the one tested; when confirming it is cut to 1 second,
            // since the second hold, of 3 seconds, is the one that matters.
            held.emplace(m_scratch.connect({.account = qzTestDb::eAccount::dbo, .read_write = true}),
                         "cfg.cfg_item, cfg.cfg_string", std::chrono::seconds(c.confirm ? 1 : 3));
            // Started only after the first lock is taken, so that the time needed for this does
            // not count as a gap.
            qzGuiTest::cTickRecorder timer;
            qzCfgWidgets::configure_string_option(frame(), "Enter the text", option, {},
                                                  [answer](std::optional<cValue> v) { *answer = std::move(v); });
            EXPECT_TRUE(qzGuiTest::pump_until([&] { return answer->has_value(); }, 30000)) << "no answer";
            // Sampled as soon as the answer is there and before join(), since afterwards it would
            // say nothing about the moment of the answer.
            was_released = held->released();
            held->join();
            largest_gap = timer.largest_gap();
        }
        EXPECT_EQ(preset, "old") << "the entry opened before the stored value was read";
        if (!c.confirm) {
            EXPECT_FALSE(shown_while_held) << "the entry opened before the lock ended";
        }
        EXPECT_TRUE(was_released) << "answered before the lock ended: the test shows nothing";
        // The tested hold lasts 3 seconds, so a GUI thread that waited for it would leave a gap
        // well over this limit, while ordinary delays stay below it.
        EXPECT_LT(largest_gap, std::chrono::milliseconds(1000)) << "the GUI thread waited for the lock";
        ASSERT_TRUE(answer->has_value());
        // The first star goes through the shared pointer, the second through the outer optional,
        // which the assertion above has checked. What is compared is the inner optional: the new
        // value, or none after Cancel.
        EXPECT_EQ(**answer, c.confirm ? std::optional<cValue>(cValue("new")) : std::nullopt);
        EXPECT_EQ(stored(option).value, c.confirm ? "new" : "old");
        store(option, cValue("old"));
    }
}

// The option is deliberately not stored first. The default only fills the entry: "nine" is shown,
// "ten" is typed, and "ten" is what ends up in the table.
TEST_F(cCfgEditors, FreeTextEditorOfAnUnsetOptionStartsFromTheDefault)
{
    const std::string option = "qztest.header.defaulted";
    std::string preset;
    qzHeaderTest::cDialogScript script({enter_text("ten", &preset)});
    auto result = run_string("msg", option, {.default_value = cValue("nine")});
    EXPECT_EQ(preset, "nine");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, cValue("ten"));
    EXPECT_EQ(stored(option).value, "ten");
}

TEST_F(cCfgEditors, YesNoEditorStoresOneOrZeroAndCancelKeepsTheStoredValue)
{
    const std::string option = "qztest.header.flag";
    // The buttons: Yes, No and Cancel, Cancel the default, tooltips naming
    // the option.
    {
        std::vector<std::string> tips;
        std::string caption, question;
        std::string default_button;
        qzHeaderTest::cDialogScript script({[&](wxDialog& d) {
            caption = from_wx(d.GetTitle());
            for (const char* name : {"_BTN_1", "_BTN_2", "_BTN_3"}) {
                auto* b = qzGuiTest::find<wxButton>(&d, name);
                // A missing button or tooltip gives a placeholder, so it shows as a difference in
                // the comparison below instead of a null dereference here.
                tips.push_back(b && b->GetToolTip() ? from_wx(b->GetToolTip()->GetTip()) : "<none>");
                if (b && d.GetDefaultItem() == b) default_button = name;
            }
            return int(wxID_YES);
        }});
        run_boolean("Really?", option);
        EXPECT_EQ(caption, "Configuration");
        EXPECT_EQ(tips, (std::vector<std::string>{"Set \"" + option + "\" to <True>.",
                                                  "Set \"" + option + "\" to <False>.",
                                                  "Abort the dialog and do not change the current setting."}));
        EXPECT_EQ(default_button, "_BTN_3");
    }
    EXPECT_EQ(stored(option).value, "1");

    {
        qzHeaderTest::cDialogScript script({answer(wxID_NO)});
        run_boolean("Really?", option);
    }
    // The row as No left it is the baseline for the two ways of giving up below.
    const auto after_no = stored(option);
    EXPECT_EQ(after_no.value, "0");

    for (int id : {int(wxID_CANCEL), int(wxID_NONE) /* closed */}) {
        qzHeaderTest::cDialogScript script({[id](wxDialog& d) {
            // EndModal() needs the box to be running, so it is queued for the box's own event
            // loop. The action returns wxID_NONE, which is no button's answer, and the queued call
            // then ends the box.
            if (id == wxID_NONE) d.CallAfter([&d] { d.EndModal(wxID_CANCEL); });
            return id;
        }});
        run_boolean("Really?", option);
    }
    EXPECT_EQ(stored(option).value, "0");
    EXPECT_EQ(stored(option).stamp, after_no.stamp);

    // The caller's tooltips replace the stock ones in order.
    {
        std::vector<std::string> tips;
        qzHeaderTest::cDialogScript script({[&](wxDialog& d) {
            for (const char* name : {"_BTN_1", "_BTN_2", "_BTN_3"})
                tips.push_back(from_wx(qzGuiTest::find<wxButton>(&d, name)->GetToolTip()->GetTip()));
            return int(wxID_CANCEL);
        }});
        // Two tooltips for three buttons: the third, Cancel, keeps its stock text.
        run_boolean("Really?", option, {.button_tooltips = {"on", "off"}});
        EXPECT_EQ(tips, (std::vector<std::string>{"on", "off",
                                                  "Abort the dialog and do not change the current setting."}));
    }
}

// The blocks share one option and run in order: 22 is stored first, choosing row 2 makes it 33,
// and the last look at the list relies on that.
TEST_F(cCfgEditors, ListEditorPreselectsByDataAndWritesOnlyAChange)
{
    const std::string option = "qztest.header.provider";
    // Staff keys as data, names as rows; stored as a number, read back as a
    // decimal.
    store(option, cValue(22));
    const auto before = stored(option);
    // Data and choices belong together by position: row 1, Klein, stands for the key 22. The rows
    // show names and aliases only, so a key can be preselected only through the data.
    const qzCfgWidgets::cListOptionOptions list{
        .default_value = cValue(),
        .choices = {{"Dr. Ann Weber", "AW"}, {"Dr. Bert Klein", "BK"}, {"Dr. Cora Lang", "CL"}},
        .columns = std::vector<std::string>{"Name", "Alias"},
        .data = std::vector<cValue>{cValue(11), cValue(22), cValue(33)}};
    // Chooses the given row and confirms, or cancels when the row is negative. With a pointer
    // given, it first notes the rows selected on opening.
    auto pick = [](long row, std::vector<long>* preselected, std::string* caption = nullptr) -> cAction {
        return [=](wxDialog& d) {
            auto* dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg*>(&d);
            if (dlg == nullptr) {
                ADD_FAILURE() << "no list dialog";
                return int(wxID_CANCEL);
            }
            // Read before set_selections() below, which replaces the editor's own preselection.
            if (preselected) *preselected = dlg->list().get_selected_items();
            if (caption) *caption = from_wx(d.GetTitle());
            if (row < 0) return int(wxID_CANCEL);
            dlg->list().set_selections({row});
            return int(wxID_OK);
        };
    };

    // The stored key's row is preselected; choosing it writes nothing.
    std::vector<long> preselected;
    std::string caption;
    {
        qzHeaderTest::cDialogScript script({pick(1, &preselected, &caption)});
        run_list("Pick the provider", option, list);
    }
    // The stored 22 comes back as a decimal and still matches the integer 22 at index 1; a
    // comparison that minded the kind of number would preselect nothing.
    EXPECT_EQ(preselected, (std::vector<long>{1}));
    EXPECT_EQ(caption, "Configuration");
    EXPECT_EQ(stored(option).stamp, before.stamp);

    // Cancel writes nothing either.
    {
        qzHeaderTest::cDialogScript script({pick(-1, nullptr)});
        run_list("Pick the provider", option, list);
    }
    EXPECT_EQ(stored(option).stamp, before.stamp);

    // Another row stores its data, and is preselected from then on.
    {
        qzHeaderTest::cDialogScript script({pick(2, nullptr)});
        run_list("Pick the provider", option, list);
    }
    EXPECT_EQ(stored(option).value, "33");
    {
        auto with_caption = list;
        with_caption.caption = "Providers";
        // Cancels, so this run only looks: the key 33 stored above must now be found at index 2.
        qzHeaderTest::cDialogScript script({pick(-1, &preselected, &caption)});
        run_list("Pick the provider", option, with_caption);
    }
    EXPECT_EQ(preselected, (std::vector<long>{2}));
    EXPECT_EQ(caption, "Providers");

    // Without data the rows are their own data (their first cell).
    const std::string plain = "qztest.header.plain_list";
    store(plain, cValue("beta"));
    {
        // "beta" is stored and preselected as row 1; confirming row 0 stores the text of that row,
        // "alpha".
        qzHeaderTest::cDialogScript script({pick(0, &preselected)});
        run_list("Pick", plain, {.choices = {"alpha", "beta", "gamma"}});
    }
    EXPECT_EQ(preselected, (std::vector<long>{1}));
    EXPECT_EQ(stored(plain).value, "alpha");
}

TEST(cfgWidgets, SameSettingValueComparesKeysAcrossNumberKinds)
{
    using qzCfgWidgets::same_setting_value;
    struct cCase {
        cValue a, b;
        bool same;
    };
    // Numbers are compared by value, so 22 equals 22.0, and also with a text that spells the
    // number. Other texts are compared exactly, including case, and a missing value differs from
    // an empty text.
    const std::vector<cCase> cases = {
        {cValue(22), cValue(qzValue::cNumeric("22")), true},
        {cValue(22), cValue(qzValue::cNumeric("22.0")), true},
        {cValue(22), cValue(qzValue::cNumeric("23")), false},
        {cValue("22"), cValue(22), true},
        {cValue("abc"), cValue("abc"), true},
        {cValue("abc"), cValue("ABC"), false},
        {cValue(), cValue(""), false},
        {cValue(), cValue(), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(same_setting_value(c.a, c.b), c.same) << c.a.to_text() << " / " << c.b.to_text();
}

TEST(cfgWidgets, TooltipOfAStoredSetting)
{
    qzCfgWidgets::cStoredOption o{.pk_cfg_item = 17,
                                  .option = "tarvospace.update.url",
                                  .type = "string",
                                  .description = "Where the client looks for the list of published versions",
                                  .owner = "any-doc",
                                  .workplace = "Front desk",
                                  .value = "https://example.org/versions/client-version-list.conf and more"};
    // Long texts are wrapped at blanks. The address has none and stays whole though it is longer
    // than a line of the description; the words after it go to an indented line of their own.
    EXPECT_EQ(qzCfgWidgets::stored_option_tooltip(o),
              "\u2500\u2500\u2500 tarvospace.update.url (#17) \u2500\u2500\u2500\n"
              "\n"
              " any-doc @ Front desk\n"
              "\n"
              " string: https://example.org/versions/client-version-list.conf\n"
              "        and more\n"
              " Where the client looks for the list of\n"
              " published versions");
    // Without a description the text ends right after the value, with no line end left over, and a
    // short value stays on its line.
    o.description.reset();
    o.value = "1";
    EXPECT_EQ(qzCfgWidgets::stored_option_tooltip(o),
              "\u2500\u2500\u2500 tarvospace.update.url (#17) \u2500\u2500\u2500\n\n any-doc @ Front desk\n\n string: 1");
}

// One dialog stays open for the whole test while three deletions are tried in it: refused at the
// question, given up at the password, and carried out. The rows are copied after each try and
// compared once the dialog is closed.
TEST_F(cCfgEditors, ListOfAllSettingsShowsThemAndTheOwnerDeletesOne)
{
    const std::string keep = "qztest.header.keep";
    const std::string doomed = "qztest.header.doomed";
    store(keep, cValue("stays"));
    store(doomed, cValue(5));
    // Gives one of the two settings a description, so that the last column is seen both filled and
    // empty.
    dbo("UPDATE cfg.cfg_template SET description = 'to be deleted' WHERE name = $1", {doomed});

    std::vector<std::vector<std::string>> rows_before, rows_after_no, rows_after_cancel, rows_after_yes;
    std::string message, caption, question_title, question_text;
    // Starts as true so that the expectation below fails if the dialog steps never get to read the
    // button.
    bool ok_shown = true;
    auto rows_of = [](qzListWidgets::cGenericListSelectorDlg& dlg) {
        std::vector<std::vector<std::string>> out;
        auto& l = dlg.list();
        for (long r = 0; r < l.GetItemCount(); ++r) {
            std::vector<std::string> cells;
            for (int c = 0; c < l.GetColumnCount(); ++c) cells.push_back(from_wx(l.GetItemText(r, c)));
            out.push_back(cells);
        }
        return out;
    };
    // Finds a row by the option name in the third column; the ones before it are owner and
    // workplace. Returns -1 if the option is not listed.
    auto row_of = [](const std::vector<std::vector<std::string>>& rows, const std::string& option) -> long {
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].size() > 2 && rows[i][2] == option) return static_cast<long>(i);
        return -1;
    };
    const std::string me = qzTestDb::params().user;

    auto drive = [&](wxDialog& d) {
        // The queued steps run later; the weak reference turns null if the dialog is gone by then,
        // and the assertion then stops them before they touch it.
        wxWeakRef<wxDialog> target(&d);
        // Queued so that the steps run inside the list's own modal loop, after this action has
        // returned. The question boxes they cause open on top of it and take the next actions of
        // the script.
        d.CallAfter([&, target] {
            auto* dlg = dynamic_cast<qzListWidgets::cGenericListSelectorDlg*>(target.get());
            ASSERT_NE(dlg, nullptr);
            // Deleting and refreshing go on in the background after the click has returned; rows
            // copied before both have ended could still be the old ones.
            auto settle = [&] {
                EXPECT_TRUE(qzGuiTest::pump_until([&] { return !dlg->delete_running() && !dlg->refresh_running(); }));
            };
            settle();
            caption = from_wx(dlg->GetTitle());
            message = from_wx(qzGuiTest::find<wxStaticText>(dlg, "_LBL_msg")->GetLabel());
            ok_shown = qzGuiTest::find<wxButton>(dlg, "_BTN_ok")->IsShown();
            rows_before = rows_of(*dlg);
            auto press_delete_on = [&](const std::string& option) {
                // The row is looked up afresh each time, because a refresh may have moved it since
                // the last try.
                dlg->list().set_selections({row_of(rows_of(*dlg), option)});
                dlg->list().SetItemState(row_of(rows_of(*dlg), option), wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
                qzGuiTest::click(qzGuiTest::find<wxButton>(dlg, "_BTN_delete"));
                settle();
            };
            press_delete_on(doomed);  // answered No
            rows_after_no = rows_of(*dlg);
            press_delete_on(doomed);  // Yes, but the password is not given
            rows_after_cancel = rows_of(*dlg);
            press_delete_on(doomed);  // Yes, with the owner's password
            rows_after_yes = rows_of(*dlg);
            // The list has to be closed from here, as the action that met it gave no answer of its
            // own.
            dlg->EndModal(wxID_CANCEL);
        });
        return int(wxID_NONE);
    };
    auto question = [&](int id) -> cAction {
        return [&, id](wxDialog& d) {
            auto* m = dynamic_cast<wxMessageDialog*>(&d);
            if (m == nullptr) {
                ADD_FAILURE() << "no question box";
                return int(wxID_CANCEL);
            }
            // Overwritten by each question, so the checks at the end see the last one, which led
            // to the deletion.
            question_title = from_wx(m->GetTitle());
            question_text = from_wx(m->GetMessage());
            return id;
        };
    };
    {
        // The order is that of the dialogs: the list itself; No for the first try; Yes and a
        // cancelled password for the second; Yes and the owner's password for the third. A dialog
        // more or less in the code under test shifts all answers after it.
        qzHeaderTest::cDialogScript script({drive, question(wxID_NO), question(wxID_YES), answer(wxID_CANCEL),
                                            question(wxID_YES), enter_text(qzTestDb::params().dbo_password)});
        qzCfgWidgets::list_configuration(frame());
    }
    EXPECT_EQ(caption, "Showing configuration");
    EXPECT_EQ(message, "This list shows all configuration settings from the database.");
    EXPECT_FALSE(ok_shown);

    const long keep_row = row_of(rows_before, keep);
    const long doomed_row = row_of(rows_before, doomed);
    // Fatal, because -1 used as an index below would turn into a huge unsigned number.
    ASSERT_GE(keep_row, 0);
    ASSERT_GE(doomed_row, 0);
    EXPECT_EQ(rows_before[keep_row], (std::vector<std::string>{me, workplace(), keep, "stays", "string", ""}));
    EXPECT_EQ(rows_before[doomed_row],
              (std::vector<std::string>{me, workplace(), doomed, "5", "numeric", "to be deleted"}));

    EXPECT_EQ(rows_after_no, rows_before);
    EXPECT_EQ(rows_after_cancel, rows_before);
    // The whole list of messages: only the try without the password reports something, while the
    // answer No and the successful deletion leave no status text.
    EXPECT_EQ(status_texts, (std::vector<std::string>{"Cannot connect as database owner. Unable to delete option."}));
    EXPECT_EQ(row_of(rows_after_yes, doomed), -1);
    EXPECT_GE(row_of(rows_after_yes, keep), 0);
    // Together with the two checks above, this shows that no other setting went along with the
    // deleted one.
    EXPECT_EQ(rows_after_yes.size(), rows_before.size() - 1);
    EXPECT_FALSE(stored(doomed).value.has_value());
    EXPECT_EQ(stored(keep).value, "stays");

    EXPECT_EQ(question_title, "Deleting option");
    // Stops at the number sign, since the key that follows is given by the database and not known
    // here.
    const std::string first_line = "\u2500\u2500\u2500 " + doomed + " (#";
    EXPECT_TRUE(question_text.starts_with(first_line)) << question_text;
    // The heading occurs twice, once at the very start and again after an empty line; the search
    // includes the line ends so that it cannot match the first one.
    EXPECT_NE(question_text.find("\n\n" + first_line), std::string::npos) << question_text;
    EXPECT_TRUE(question_text.ends_with("\n\nDo you really want to delete this option ?\n\n"
                                        "(Quorel will re-create options as needed.)"))
        << question_text;
}

}  // namespace
