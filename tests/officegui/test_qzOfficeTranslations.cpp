// The translations of database strings through their dialogs: the choice of
// the language, the list of all strings, the editor, deleting over the
// owner's connection, and mailing the exported script, which then is gone.

#include "qzOfficeTestSupport.hpp"

#include "test_qzNetworkTools_mail.hpp"
#include "test_qzNetworkTools_servers.hpp"

#include "qzCfg2.hpp"
#include "qzDispatcher.hpp"
#include "qzEditAreaTasks.hpp"
#include "qzI18nWidgets.hpp"
#include "qzListWidgets.hpp"
#include "qzPG2Translations.hpp"
#include "qzTools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace {

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzGuiTest::click;
using qzGuiTest::find;
using qzGuiTest::pump_until;
using qzListWidgets::cGenericListSelectorDlg;
using qzOfficeTest::rows_of;

// Works through the dialogs for translating database strings, from choosing a language to mailing
// the result. A cDialogScript holds an action for each expected dialog, and these must stand in
// the order in which the dialogs open, even when one opens from inside another's action. SetUp
// stores one translated and one untranslated string and starts collecting the status texts, by
// which a test learns that mailing is over. Results are read twice, from the rows of the list and
// through translation() from the table.
class OfficeTranslations : public qzOfficeTest::cOfficeFixture {
protected:
    void SetUp() override
    {
        cOfficeFixture::SetUp();
        if (IsSkipped()) return;
        // One string with a German translation; the next statement only registers a string, which
        // leaves it without language or translation.
        qzTestDb::exec(owner.get(), "SELECT i18n.upd_tx('de', 'in surgery', 'in der Praxis')");
        qzTestDb::exec(owner.get(), "SELECT i18n.i18n('Hello world')");
        frame->Show();
        // The callback writes into this fixture, so the connection must not outlive it. A signal
        // without "msg" is kept as an empty text and thus still counted.
        status.emplace(
            [this](const qzDispatcher::cKwargs& kw) {
                statustexts.push_back(qzDispatcher::kw_get<std::string>(kw, "msg").value_or(""));
            },
            qzDispatcher::cConnectOptions{.signal = "statustext"});
    }
    void TearDown() override
    {
        // Ends the callbacks before the base class takes its parts down. After a skipped SetUp
        // there is no connection, and the reset does nothing.
        status.reset();
        cOfficeFixture::TearDown();
    }
    // Waits for the list's rows, selects the first whose text starts with `row`.
    static bool select(cGenericListSelectorDlg& dlg, const std::string& row)
    {
        // Rows read during a refresh could be replaced before the selection is made.
        EXPECT_TRUE(pump_until([&] { return !dlg.refresh_running(); }, 10000));
        const auto rows = rows_of(dlg.list());
        // Comparing only the start lets a caller name the first columns: "in surgery | de | "
        // finds the row whatever its translation is.
        const auto it = std::find_if(rows.begin(), rows.end(), [&](const std::string& r) { return r.rfind(row, 0) == 0; });
        if (it == rows.end()) return false;
        const long r = static_cast<long>(it - rows.begin());
        dlg.list().SetItemState(r, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        // A moment of event handling, so that the dialog learns of the selection before a caller
        // clicks a button.
        qzGuiTest::pump_for(20);
        return true;
    }
    static bool has(const std::vector<std::string>& rows, const std::string& row)
    {
        return std::find(rows.begin(), rows.end(), row) != rows.end();
    }
    std::string translation(const std::string& lang, const std::string& orig)
    {
        return value("SELECT coalesce((SELECT trans FROM i18n.translations WHERE lang = $1 AND orig = $2), '<none>')",
                     {lang, orig});
    }

    std::vector<std::string> statustexts;
    // Declared after statustexts and therefore destroyed before it, so the callback does not meet
    // a list that is already gone.
    std::optional<qzDispatcher::cConnection> status;
};

TEST_F(OfficeTranslations, CancellingTheLanguageListsEveryStringAndAnUntranslatedOneIsTranslatedTrimmed)
{
    std::vector<std::string> offered, all, after;
    qzOfficeTest::cDialogScript script({
        // The choice of the language: the stored ones and the locale's; Cancel.
        [&](wxDialog& d) {
            EXPECT_EQ(from_wx(d.GetTitle()), "Selecting language for translation");
            auto& dlg = dynamic_cast<cGenericListSelectorDlg&>(d);
            offered = dlg.list().get_string_items();
            // Cancelling here does not end the task; the next dialog is expected to list the
            // strings of all languages.
            d.EndModal(wxID_CANCEL);
        },
        // Every string: the untranslated ones without language.
        [&](wxDialog& d) {
            auto& dlg = dynamic_cast<cGenericListSelectorDlg&>(d);
            EXPECT_EQ(from_wx(d.GetTitle()), "Showing translatable database strings for all languages.");
            // Two empty columns after the string: neither a language nor a translation is stored
            // yet.
            ASSERT_TRUE(select(dlg, "Hello world |  | "));
            all = rows_of(dlg.list());
            screenshot(&d, "office-translations");
            // Opens the editor, which the third action answers. The rows are read again only after
            // the list has refreshed, so they include what was saved there.
            click(find<wxButton>(&d, "_BTN_edit"));
            ASSERT_TRUE(pump_until([&] { return !dlg.refresh_running(); }, 10000));
            after = rows_of(dlg.list());
            d.EndModal(wxID_CANCEL);
        },
        // Its editor: the string fixed, both other fields needed.
        [&](wxDialog& d) {
            auto& dlg = dynamic_cast<qzEditAreaTasks::cTaskEditAreaDlg2&>(d);
            EXPECT_EQ(from_wx(d.GetTitle()), "Editing translation");
            auto* original = find<wxTextCtrl>(&d, "_TCTRL_original");
            EXPECT_EQ(from_wx(original->GetValue()), "Hello world");
            EXPECT_FALSE(original->IsEditable());
            EXPECT_TRUE(find<wxTextCtrl>(&d, "_TCTRL_translation")->IsEmpty());
            EXPECT_TRUE(find<wxTextCtrl>(&d, "_TCTRL_language")->IsEmpty());
            screenshot(&d, "office-translation-editor");
            find<wxTextCtrl>(&d, "_TCTRL_translation")->SetValue("  Bonjour le monde ");
            click(find<wxButton>(&d, "_BTN_save"));
            // The language is still empty, so the first click must neither start to save nor close
            // the dialog.
            EXPECT_FALSE(dlg.saving());
            EXPECT_TRUE(d.IsModal());
            // With the last field filled the second click can save. The blanks round both entries
            // are gone in the table: "fr" and "Bonjour le monde".
            find<wxTextCtrl>(&d, "_TCTRL_language")->SetValue(" fr ");
            click(find<wxButton>(&d, "_BTN_save"));
        },
    });
    qzI18nWidgets::manage_translations(frame);
    ASSERT_TRUE(pump_until([&] { return script.done(); }, 60000));

    // The machine's locale decides what is offered beside the stored "de", so the expected entries
    // are derived from it and not written down.
    const auto levels = qzI18N::split_locale_name(qzI18N::system_locale());
    for (const auto& l : {std::string("de"), levels.language, levels.country}) EXPECT_TRUE(has(offered, l)) << l;
    EXPECT_TRUE(has(all, "in surgery |  | "));
    EXPECT_TRUE(has(all, "in surgery | de | in der Praxis"));
    EXPECT_TRUE(has(after, "Hello world | fr | Bonjour le monde"));
    EXPECT_EQ(translation("fr", "Hello world"), "Bonjour le monde");
}

TEST_F(OfficeTranslations, ANewTranslationNeedsAllThreeFields)
{
    qzOfficeTest::cDialogScript script({[&](wxDialog& d) {
        EXPECT_EQ(from_wx(d.GetTitle()), "Adding new translation");
        auto* original = find<wxTextCtrl>(&d, "_TCTRL_original");
        // Editable here, unlike in the editor of an existing string, because a new translation has
        // to name its original.
        EXPECT_TRUE(original->IsEditable());
        original->SetValue(" Good morning ");
        find<wxTextCtrl>(&d, "_TCTRL_language")->SetValue("de_AT");
        click(find<wxButton>(&d, "_BTN_save"));
        // The translation is missing, so the dialog stays open; filling it in is all that the
        // second save needs.
        EXPECT_TRUE(d.IsModal());
        find<wxTextCtrl>(&d, "_TCTRL_translation")->SetValue("Servus");
        click(find<wxButton>(&d, "_BTN_save"));
    }});
    EXPECT_TRUE(qzI18nWidgets::edit_translation(frame));
    EXPECT_EQ(translation("de_AT", "Good morning"), "Servus");
}

TEST_F(OfficeTranslations, DeletingTakesTheOwnersPasswordAndContributingMailsTheScriptAndRemovesIt)
{
    qztest::cSmtpFixture smtp;
    // Points the mail settings to the SMTP server of the test, so the contribution is caught there
    // and can be examined.
    std::istringstream cfg("[mail]\nsender = doc@practice.example\nserver = " + smtp.server() + "\n");
    qzCfg2::qzCfgData().add_stream_source("explicit", cfg);
    // A temporary directory of its own, so a script left behind by the mailing can be found by
    // listing it.
    const auto tmp = home / "tmp";
    std::filesystem::create_directories(tmp);
    qzTools::qzPaths().set_tmp_dir(tmp);

    qzOfficeTest::cDialogScript script;
    // The answers to the two password prompts in their order: none for the first attempt to
    // delete, the owner's password for the second.
    script.texts = {std::nullopt, qzTestDb::params().dbo_password};
    script.actions = {[&](wxDialog& d) {
        auto& dlg = dynamic_cast<cGenericListSelectorDlg&>(d);
        EXPECT_EQ(from_wx(d.GetTitle()), "Showing translatable database strings for target language [de].");
        // Without the owner's password nothing goes; with it the row goes.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Selected anew for the second attempt, as the list may have been refreshed after the
            // first.
            ASSERT_TRUE(select(dlg, "in surgery | de | "));
            click(find<wxButton>(&d, "_BTN_delete"));
            ASSERT_TRUE(pump_until([&] { return !dlg.refresh_running(); }, 10000));
            ASSERT_TRUE(pump_until([&] { return find<wxButton>(&d, "_BTN_cancel")->IsEnabled(); }, 10000));
            // The first attempt has to leave the translation as it was, and the second has to
            // remove it.
            EXPECT_EQ(translation("de", "in surgery"), attempt == 0 ? "in der Praxis" : "<none>");
        }
        // Mailing: the buttons rest until the answer.
        qzTestDb::exec(owner.get(), "SELECT i18n.upd_tx('de', $1, $2)", {"it's \\ 'quoted'", "l'a\nb"});
        click(find<wxButton>(&d, "_BTN_extra_right"));
        // The status text comes when the mailing is over; only then are the buttons checked and
        // the dialog closed.
        ASSERT_TRUE(pump_until([&] { return !statustexts.empty(); }, 30000));
        EXPECT_TRUE(find<wxButton>(&d, "_BTN_cancel")->IsEnabled());
        d.EndModal(wxID_CANCEL);
    }};
    qzI18nWidgets::manage_translations(frame, "de");
    EXPECT_TRUE(script.done());
    // Six in all: the list is 0, question and password are 1 and 2 for the first attempt and 3 and
    // 4 for the second, and the question before mailing is 5.
    ASSERT_EQ(script.shown.size(), 1u + 2 * 2 + 1);  // the list; two questions and passwords; one question
    EXPECT_EQ(script.shown[1].title, "Deleting translation from database");
    EXPECT_NE(script.shown[1].text.find("\n  in surgery\n\ninto [de] as:\n\n  in der Praxis\n"), std::string::npos)
        << script.shown[1].text;
    EXPECT_EQ(script.shown[2].title, "deleting a translation");
    EXPECT_EQ(script.shown[5].title, "Contributing translations");

    EXPECT_EQ(statustexts, (std::vector<std::string>{"Thank you for your contribution to the Quorel community!"}));
    const auto mails = smtp.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"<" + qzPG2::translations_mailing_list() + ">"});
    const auto mail = qztest::cMailPart::parse(mails[0].data);
    EXPECT_EQ(mail.header("Subject"), "<contribution>: database translation");
    EXPECT_EQ(mail.header("From"), "Quorel Client <doc@practice.example>");
    const auto parts = mail.parts();
    // The first part is the text of the mail and the second the attached script, known by the
    // start of its name.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_TRUE(parts[0].header("Content-Type").value_or("").starts_with("text/plain"));
    EXPECT_EQ(parts[0].header("Content-Transfer-Encoding"), "quoted-printable");
    EXPECT_TRUE(parts[1].parameter("Content-Type", "name").value_or("").starts_with("qz-db-translations-"));
    // The script is gone from the temporary directory once mailed.
    for (const auto& e : std::filesystem::directory_iterator(tmp))
        EXPECT_EQ(e.path().filename().string().rfind("qz-db-translations-", 0), std::string::npos) << e.path();
    // Takes the mail settings out again, under the name they were added with, so that later tests
    // do not find them.
    qzCfg2::qzCfgData().remove_source("explicit");
}

TEST(OfficeTranslationTexts, TheLocaleAddsItsLanguageAndCountryWhenMissing)
{
    using qzI18nWidgets::offered_languages;
    struct cCase {
        std::vector<std::string> stored;
        std::string locale;
        std::vector<std::string> offered;
    };
    // The encoding and the part after "@" are dropped: "pt_BR.UTF-8" adds pt and pt_BR behind the
    // stored languages, and "de_DE@euro" gives de and de_DE. In the second case both are stored
    // already and are not repeated.
    for (const auto& c : std::vector<cCase>{{{"de", "fr"}, "pt_BR.UTF-8", {"de", "fr", "pt", "pt_BR"}},
                                           {{"pt", "pt_BR"}, "pt_BR.UTF-8", {"pt", "pt_BR"}},
                                           {{}, "de_DE@euro", {"de", "de_DE"}}})
        EXPECT_EQ(offered_languages(c.stored, c.locale), c.offered) << c.locale;
    // Without a translation its line keeps only the two blanks of the indent, and the rest of the
    // question is unchanged.
    EXPECT_EQ(qzI18nWidgets::delete_question({"de", "word", std::nullopt}),
              "Are you sure you want to delete the translation of:\n\n  word\n\ninto [de] as:\n\n  \n\n?  (Note that you "
              "must know the database administrator password !)\n");
}

}  // namespace
