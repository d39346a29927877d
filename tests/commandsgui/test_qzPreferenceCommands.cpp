// The preference commands of the first menu, run from the menu against a
// scratch database: each typed value is stored as the setting needs it or
// refused with its reason, the yes/no settings store 1 and 0, the choices
// store what the row stands for, and the database language and the e-mail
// address reach where they are read.

#include "qzCommandsTestSupport.hpp"

#include "qzCfg.hpp"
#include "qzCfgWidgets.hpp"
#include "qzEMRStructItems.hpp"
#include "qzPG2Translations.hpp"
#include "qzPreferenceCommands.hpp"
#include "qzShellAPI.hpp"
#include "qzSurgery.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qzCommandsTest;
using qzValue::cValue;
namespace pc = qzPreferenceCommands;

// Drives the preference commands through their menu paths: answers are queued, the menu entry is
// run, and the setting is read back from the database or the preferences file. Most commands store
// on a worker thread, so the tests pump events until the expected value appears instead of reading
// it once. The answers are taken strictly in order, and the queue running empty shows that the
// last dialog has been answered. The check functions behind the typed entries are also tested
// directly, without menu or database.
const std::string p = "&Quorel > Preferences ... > ";
// Built from p when the program starts; constants of one file are initialised in the order of
// their definition, so p has to stay above these three.
const std::string ui = p + "User interface ... > ";
const std::string tools = p + "External tools ... > ";
const std::string enc = p + "EMR ... > Encounter ... > ";

TEST(PreferenceChecks, TypedValuesAndWhatIsStored)
{
    struct cCase {
        const char* what;
        std::function<pc::cCheck(const std::string&)> check;
        std::string text;
        std::optional<cValue> stored;  // none: refused
    } cases[] = {
        {"chunk size", pc::check_chunk_size, "0", cValue(std::int64_t(0))},
        {"chunk size", pc::check_chunk_size, "10737418240", cValue(std::int64_t(10737418240))},
        {"chunk size", pc::check_chunk_size, "10737418241", std::nullopt},
        {"chunk size", pc::check_chunk_size, "-1", std::nullopt},
        {"chunk size", pc::check_chunk_size, "1 MB", std::nullopt},
        {"review", pc::check_review_mode, "2", cValue(std::int64_t(2))},
        {"review", pc::check_review_mode, "3", std::nullopt},
        {"review", pc::check_review_mode, "1.5", std::nullopt},
        {"number", pc::check_number, "2.5", cValue(2.5)},
        {"number", pc::check_number, "-1e1", cValue(-10.0)},
        {"number", pc::check_number, "soon", std::nullopt},
        {"number", pc::check_number, "3s", std::nullopt},
        {"number", pc::check_number, "nan", std::nullopt},
        {"url", [](const std::string& t) { return pc::check_url(t, "https://default.example"); }, "",
         cValue(std::string("https://default.example"))},
        {"url", [](const std::string& t) { return pc::check_url(t, "https://d.example"); }, "HTTP://lab.example/x?y=1",
         cValue(std::string("HTTP://lab.example/x?y=1"))},
        {"url", [](const std::string& t) { return pc::check_url(t, "https://d.example"); }, "ftp://lab.example/", std::nullopt},
        {"url", [](const std::string& t) { return pc::check_url(t, "https://d.example"); }, "javascript:alert(1)", std::nullopt},
        {"url", [](const std::string& t) { return pc::check_url(t, "https://d.example"); }, "https:///path", std::nullopt},
        {"url", [](const std::string& t) { return pc::check_url(t, "https://d.example"); }, "www.rki.de", std::nullopt},
        {"url or empty", pc::check_url_or_empty, "", cValue(std::string())},
        {"url or empty", pc::check_url_or_empty, "file:///etc/passwd", std::nullopt},
        {"url or empty", pc::check_url_or_empty, "https://pei.example/form", cValue(std::string("https://pei.example/form"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " [" + c.text + "]");
        // Each check returns whether the text is valid and the value to store; for refused text
        // only the first is compared, so the value returned with a refusal is left open.
        auto [valid, value] = c.check(c.text);
        EXPECT_EQ(valid, c.stored.has_value());
        if (c.stored) {
            EXPECT_EQ(value, *c.stored);
        }
    }
}

class cPreferences : public cMenuFixture {
protected:
    // Reads the setting for the active workplace from the database on every call, so polling with
    // it sees what a worker has stored in the meantime.
    std::optional<cValue> stored(const std::string& option)
    {
        return qzCfg::cCfgSQL().get2(option, qzSurgery::qzCurrentPractice().active_workplace(), "user");
    }
};

// Each row is one visit to the menu entry: the refused texts are typed first and the dialog must
// come back after each, then the valid text ends it. The rows share one database and run in order;
// the second vaccADR row needs the address stored by the row before it to show that emptying
// replaces it.
TEST_F(cPreferences, EachTypedSettingStoresAValidValueAndRefusesAnInvalidOne)
{
    make_frame();
    // The command settings are typed as a bare name but stored as the full path found for it, so
    // the expected values are looked up in the same way on the machine running the test.
    const std::string sh = qzShellAPI::find_executable("sh")->string();
    const std::string true_prog = qzShellAPI::find_executable("true")->string();
    // Filled with the typed text and the option name, for example "Value [3] not valid for option
    // <tarvospace.document_viewer.review_after_display>."
    const std::string refusal = "Value [%s] not valid for option <%s>.";
    struct cCase {
        std::string path;
        std::string option;
        std::vector<std::string> refused;  // typed first, each refused
        std::string valid;
        cValue stored;
        // Set only for the two rows that type an unknown command; the others leave it empty and
        // the check for it is skipped.
        std::string reason = {};  // a status text besides the refusal
    } cases[] = {
        {p + "Client parameters ... > Export chunk size", "tarvospace.blob_export_chunk_size", {"10737418241", "-1"},
         "0", cValue(std::int64_t(0))},
        {ui + "Document handling ... > Review dialog", "tarvospace.document_viewer.review_after_display", {"3"}, "0",
         cValue(std::int64_t(0))},
        {ui + "Person ... > Birthday reminder", "patient_search.dob_warn_interval", {"soonish"}, "2 weeks",
         cValue(std::string("2 weeks"))},
        {tools + "MI/stroke risk calc cmd", "external.tools.acs_risk_calculator_cmd", {"qz-no-such-calculator"}, "sh",
         cValue(sh), "The command [qz-no-such-calculator] is not found. This may or may not be a problem."},
        {tools + "OOo startup time", "external.ooo.startup_settle_time", {"soon"}, "4.5", cValue(4.5)},
        {tools + "Measurements URL", "external.urls.measurements_encyclopedia", {"ftp://lab.example"},
         "https://lab.example/lexikon", cValue(std::string("https://lab.example/lexikon"))},
        {tools + "FreeDiams path", "external.tools.freediams_cmd", {"qz-no-such-freediams"}, "true", cValue(true_prog),
         "The command [qz-no-such-freediams] is not found."},
        {tools + "ADR URL", "external.urls.report_ADR", {"javascript:alert(1)"}, "",
         cValue(std::string(pc::k_default_adr_url))},
        {tools + "vaccADR URL", "external.urls.report_vaccine_ADR", {"file:///etc/passwd"}, "https://pei.example/form",
         cValue(std::string("https://pei.example/form"))},
        // Emptied again: stored empty, so that the ADR address stands in.
        {tools + "vaccADR URL", "external.urls.report_vaccine_ADR", {}, "", cValue(std::string())},
        {tools + "Vacc plans URL", "external.urls.vaccination_plans", {"www.rki.de"}, "https://impfen.example",
         cValue(std::string("https://impfen.example"))},
        {enc + "Minimum duration", "encounter.minimum_ttl", {"a while"}, "2 hours", cValue(std::string("2 hours"))},
        {enc + "Maximum duration", "encounter.maximum_ttl", {"x"}, "8 hours", cValue(std::string("8 hours"))},
        {enc + "Minimum empty age", "encounter.ttl_if_empty", {""}, "2 weeks", cValue(std::string("2 weeks"))},
        {p + "EMR ... > Episode ... > Dormancy", "episode.ttl", {"sixty", "1 week"}, "90", cValue(std::int64_t(90))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Made anew for each row, so the dialogs and status texts counted below belong to this row
        // alone, and the dialog hook is unregistered before the next one registers.
        cAnswerer answers;
        cStatusTexts status;
        for (const auto& r : c.refused) answers.texts.push_back(r);
        answers.texts.push_back(c.valid);
        run(c.path);
        // read and stored on workers: the answer comes once the value is stored
        EXPECT_TRUE(qzGuiTest::pump_until([&] {
            // Both conditions are needed: the queue is empty as soon as the last text is taken,
            // which may be before the worker has stored it, while the stored value alone does not
            // show that all texts were asked for.
            auto v = stored(c.option);
            return answers.texts.empty() && v && qzCfgWidgets::same_setting_value(*v, c.stored);
        })) << "asked again after each refusal, then stored";
        // One dialog for each refused text and one for the valid one: Dormancy with "sixty", "1
        // week" and "90" gives 3, the emptied vaccADR address gives 1. It is an ASSERT because the
        // next line reads the first entry.
        ASSERT_EQ(answers.shown.size(), c.refused.size() + 1);
        EXPECT_EQ(answers.shown[0].title, "Configuration");
        for (const auto& r : c.refused)
            EXPECT_TRUE(status.contains(qzI18N::subst(refusal, {r, c.option}))) << r;
        if (!c.reason.empty()) {
            EXPECT_TRUE(status.contains(c.reason));
        }
        auto value = stored(c.option);
        ASSERT_TRUE(value);
        EXPECT_TRUE(qzCfgWidgets::same_setting_value(*value, c.stored)) << value->to_text();
    }
}

TEST_F(cPreferences, AnUpdateListThatCannotBeReadNowIsRefused)
{
    make_frame();
    cAnswerer answers;
    cStatusTexts status;
    // Well formed, but nothing listens on that port, so this address can be refused only by trying
    // to read the list. The loopback address keeps the test off the network.
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(qzShellTest::closed_port()) + "/versions.conf";
    // The first address fails by its scheme, the second because it cannot be read; the final none
    // cancels the dialog, which would otherwise be asked again without an answer.
    answers.texts = {std::string("ftp://example.org/versions.conf"), unreachable, std::nullopt};
    run(ui + "Update handling ... > URL");
    // The queue empties when the third dialog is cancelled. The status checks below do not wait,
    // so they rely on both refusals having been told before that dialog opened.
    EXPECT_TRUE(qzGuiTest::pump_until([&] { return answers.texts.empty(); }));
    EXPECT_TRUE(status.contains("Value [ftp://example.org/versions.conf] not valid for option <tarvospace.update.url>."));
    EXPECT_TRUE(status.contains("Value [" + unreachable + "] not valid for option <tarvospace.update.url>."));
    auto value = stored("tarvospace.update.url");
    ASSERT_TRUE(value) << "the default, stored when it was read";
    EXPECT_NE(value->as_text(), unreachable);
}

TEST_F(cPreferences, YesStoresOneNoStoresZeroCancelNothing)
{
    make_frame();
    const std::pair<std::string, std::string> cases[] = {
        {ui + "Document handling ... > UUID display", "tarvospace.scan_index.show_doc_id"},
        {ui + "Document handling ... > Empty documents", "tarvospace.scan_index.allow_partless_documents"},
        {ui + "Person ... > Immediate source activation",
         "patient_search.external_sources.immediately_search_if_single_source"},
        {ui + "Progress notes handling ... > Multiple new episodes",
         "tarvospace.soap_editor.allow_same_episode_multiple_times"},
        {ui + "Progress notes handling ... > Auto-open editors", "tarvospace.soap_editor.auto_open_latest_episodes"},
    };
    for (const auto& [path, option] : cases) {
        SCOPED_TRACE(path);
        cAnswerer answers;
        // One answer for each of the four runs below. A Cancel follows both the Yes and the No, so
        // it is shown to keep a stored 1 as well as a stored 0.
        answers.questions = {wxID_YES, wxID_CANCEL, wxID_NO, wxID_CANCEL};
        // the choice is stored on a worker
        auto stored_soon = [&](int expected) {
            // The option may have no stored value yet, hence the test of v before the comparison.
            return qzGuiTest::pump_until([&] {
                auto v = stored(option);
                return v && qzCfgWidgets::same_setting_value(*v, cValue(expected));
            });
        };
        run(path);
        EXPECT_TRUE(stored_soon(1));
        run(path);
        EXPECT_TRUE(qzCfgWidgets::same_setting_value(*stored(option), cValue(1))) << "Cancel changes nothing";
        run(path);
        EXPECT_TRUE(stored_soon(0));
        run(path);
        EXPECT_TRUE(qzCfgWidgets::same_setting_value(*stored(option), cValue(0)));
        // Four runs, four questions: the command asks once per run, also after a Cancel.
        EXPECT_EQ(answers.shown.size(), 4u);
    }
}

TEST_F(cPreferences, ChoicesStoreWhatTheRowStandsFor)
{
    make_frame();
    const auto types = qzEMRStructItems::get_encounter_types();
    ASSERT_GE(types.size(), 2u);
    // Takes a type other than "in surgery", whichever place that one has in the list; this is why
    // at least two types are required above.
    const auto& other = types[0].description == "in surgery" ? types[1] : types[0];
    {
        cAnswerer answers;
        // The row is picked by its translated text, while the setting is expected to hold the
        // untranslated description; storing the row's text would break as soon as the two differ.
        answers.picks = {other.l10n_description};
        run(enc + "Default type");
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return answers.picks.empty(); })) << "the list came";
        EXPECT_EQ(answers.offered.at(0).size(), types.size());
        EXPECT_EQ(answers.preselected.at(0).size(), 1u) << "the current type";
        // stored on a worker after the pick
        EXPECT_TRUE(qzGuiTest::pump_until([&] {
            auto v = stored("encounter.default_type");
            return v && v->as_text() == other.description;
        })) << "untranslated";
    }
    {
        const std::string wp = qzSurgery::qzCurrentPractice().active_workplace();
        // The load order stored for this workplace supplies the rows: the list must offer exactly
        // these three names in this order. It has to be stored before the command runs.
        qzValue::cArray plugins;
        for (const char* name : {"qzEMRBrowserPlugin", "qzSoapPlugin", "qzWaitingListPlugin"}) plugins.items.emplace_back(std::string(name));
        ASSERT_TRUE(qzCfg::cCfgSQL().set(qzSurgery::k_plugin_load_order_option, cValue(plugins), {.workplace = wp}));
        cAnswerer answers;
        // The first run picks a row, the second cancels the list.
        answers.picks = {std::string("qzWaitingListPlugin"), std::nullopt};
        run(ui + "Person ... > Initial plugin");
        ASSERT_TRUE(qzGuiTest::pump_until([&] {
            auto v = stored("patient_search.plugin_to_raise_after_search");
            return v && v->as_text() == "qzWaitingListPlugin";
        }));
        EXPECT_EQ(answers.offered.at(0), (std::vector<std::string>{"qzEMRBrowserPlugin", "qzSoapPlugin", "qzWaitingListPlugin"}));
        EXPECT_EQ(answers.preselected.at(0), std::vector<std::string>{"qzEMRBrowserPlugin"}) << "the default";
        // Cancel changes nothing.
        run(ui + "Person ... > Initial plugin");
        ASSERT_TRUE(qzGuiTest::pump_until([&] { return answers.picks.empty(); }));
        // There is no event to wait for when nothing should change, so a worker that wrongly
        // stored something gets 200 ms to do so before the value is read.
        qzGuiTest::pump_for(200);
        EXPECT_EQ(stored("patient_search.plugin_to_raise_after_search")->as_text(), "qzWaitingListPlugin");
        // Index 1 is the list of the second run, which now preselects the stored plugin instead of
        // the default.
        EXPECT_EQ(answers.preselected.at(1), std::vector<std::string>{"qzWaitingListPlugin"});
    }
}

TEST_F(cPreferences, DatabaseLanguageIsForcedOnlyWhenConfirmedAndUnsetByChoosingNone)
{
    make_frame();
    // The system locale's levels are offered whether or not the database translates into them.
    if (qzI18N::system_locale().empty()) qzI18N::activate_locale();
    const auto offered_language = qzI18N::system_locale_level().country;
    // An empty text in the queue of picks means choosing no row, so an empty language would turn
    // the first two picks into something else.
    ASSERT_FALSE(offered_language.empty());
    cAnswerer answers;
    // No translations into it: asked, declined, then asked again and confirmed.
    answers.picks = {offered_language, offered_language, std::string(""), std::nullopt};
    // Used by the first two runs only: No leaves one answer in the queue, which is the sign that
    // the first question was asked, and Yes lets the second run set the language. The third run
    // chooses no row and the fourth cancels, and neither may ask.
    answers.questions = {wxID_NO, wxID_YES};
    run(p + "Database ... > Language");
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return answers.questions.size() == 1; })) << "asked to force it";
    qzGuiTest::pump_for(200);
    EXPECT_EQ(qzPG2::get_current_user_language(), std::nullopt) << "declined";
    run(p + "Database ... > Language");
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return qzPG2::get_current_user_language() == offered_language; }));
    run(p + "Database ... > Language");
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return !qzPG2::get_current_user_language().has_value(); }))
        << "nothing chosen: no language";
    // Each run opens one list, so index 2 is the third run's; its preselected row shows that the
    // forced language was read back.
    EXPECT_EQ(answers.preselected.at(2), std::vector<std::string>{offered_language});
    run(p + "Database ... > Language");
    ASSERT_TRUE(qzGuiTest::pump_until([&] { return answers.picks.empty(); }));
    EXPECT_EQ(answers.shown.front().title, "Configuring database language");
}

TEST_F(cPreferences, EmailAddressIsStoredTrimmedAndBlanksLeaveItEmpty)
{
    make_frame();
    // The preferences file is the user's file source, as in the client.
    qzCfg2::qzCfgData().add_file_source("user", prefs);
    cAnswerer answers;
    // One answer per run: an address with blanks around it, a Cancel, and blanks only.
    answers.texts = {std::string("  doc@practice.example  "), std::nullopt, std::string("   ")};
    qzSurgery::qzCurrentPractice practice;
    run(p + "Client parameters ... > Email address");
    // Read directly after the command, without pumping: unlike the settings in the database, the
    // address must be in place when the command returns.
    EXPECT_EQ(practice.user_email(), "doc@practice.example");
    // Reads the file itself, so an address kept only in memory would not pass.
    EXPECT_NE(qzShellTest::slurp(prefs).find("doc@practice.example"), std::string::npos);
    run(p + "Client parameters ... > Email address");
    EXPECT_EQ(practice.user_email(), "doc@practice.example") << "Cancel changes nothing";
    run(p + "Client parameters ... > Email address");
    // Accepts both an address that is gone and one stored as empty text; what matters is that the
    // blanks are not kept.
    EXPECT_EQ(practice.user_email().value_or(""), "");
    EXPECT_EQ(answers.shown.at(0).title, "Please enter your email address.");
}

}  // namespace
