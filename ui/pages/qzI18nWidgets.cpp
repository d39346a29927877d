/*
 * Lists, edits, deletes and mails translations of database strings. Without a given language,
 * manage_translations reads the languages on a worker and lets the user choose; show_translations
 * then runs a modal list whose callbacks open the editor, build a delete job or start the mailing.
 * The editor panel checks its fields on the GUI thread and hands out a job holding copies of them;
 * the stored values come back through saved() and become the panel's data. Answers of tasks need
 * the window that started them, so each path ties them to its life or to a weak reference.
 */
#include "qzI18nWidgets.hpp"

#include "qzAuthWidgets.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzGuiHelpers.hpp"
#include "qzHeldControls.hpp"
#include "qzI18N.hpp"
#include "qzListWidgets.hpp"
#include "qzLog2.hpp"
#include "qzNetworkTools.hpp"
#include "qzPG2Translations.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzTasks.hpp"
#include "qzTools.hpp"

#include <wx/app.h>
#include <wx/weakref.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

namespace qzI18nWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;

using qzGuiHelpers::trimmed;

// Keeps NULL apart from an empty string, so that a missing translation stays distinguishable from
// an empty one.
std::optional<std::string> text_of(const qzValue::cValue& v)
{
    if (v.is_null()) return std::nullopt;
    return v.text_or_empty();
}

std::string indented(const std::string& text)
{
    return qzTools::wrap(text, {.width = 60, .initial_indent = "  ", .subsequent_indent = "  "});
}

using qzHeldControls::cHeld;

// The exported file goes however the mailing ends.
struct cRemovedAtEnd {
    std::filesystem::path file;
    ~cRemovedAtEnd()
    {
        // The overload with an error code does not throw; an exception leaving this destructor
        // while an export or mail error unwinds the stack would end the program.
        std::error_code ec;
        std::filesystem::remove(file, ec);
    }
};

// What manage_translations reads on the worker in one go, for choose_language to use on the GUI
// thread.
struct cLanguages {
    std::vector<std::string> stored;
    std::optional<std::string> current;
};

// The user's choice, none for Cancel.
std::optional<std::string> choose_language(wxWindow* parent, const cLanguages& languages)
{
    // The same vector gives both the rows and their data, so a row's index is also its language's
    // index; the preselection below relies on that.
    const auto offered = offered_languages(languages.stored, qzI18N::system_locale());
    std::vector<qzListWidgets::cRow> rows(offered.begin(), offered.end());
    std::vector<long> selections;
    // A current language that is not among those offered leaves nothing preselected.
    if (languages.current)
        if (auto it = std::find(offered.begin(), offered.end(), *languages.current); it != offered.end())
            selections.push_back(static_cast<long>(it - offered.begin()));
    auto picked = qzListWidgets::get_choices_from_list<std::string>(
        {.parent = parent,
         .msg = tr("Please select the language the translations for which you want to work on."),
         .caption = tr("Selecting language for translation"),
         .choices = rows,
         .selections = selections,
         .columns = std::vector<std::string>{tr("Language")},
         .data = offered,
         .single_selection = true,
         .can_return_empty = false});
    // None is passed on to show_translations, where it means all languages.
    if (!picked || picked->empty()) return std::nullopt;
    return picked->front();
}

// Asks on the GUI thread before there is any job; every answer but a clear yes gives none.
std::optional<qzListWidgets::cDeleteJob> delete_translation(const cTranslation& t)
{
    auto yes = qzGuiHelpers::qz_show_question(delete_question(t), tr("Deleting translation from database"));
    if (!yes.value_or(false)) return std::nullopt;
    // The job owns copies of the language and the string, as it runs later on the owner's
    // connection and must not depend on the list's row.
    return qzAuthWidgets::owner_delete_job(
        {.procedure = tr("deleting a translation")},
        [lang = t.lang.value_or(""), orig = t.orig](const qzPG2::cConnectionPtr& conn) {
            qzPG2::delete_translation_from_database(lang, orig, conn);
            return qzListWidgets::cDeleteAnswer{.deleted = true};
        });
}

// Mails an export of the stored translations as a task, with the dialog held meanwhile. Both
// handlers run on the GUI thread, and the success handler uses `dlg` by reference; the token of
// `alive` is what keeps that answer from arriving after the dialog has ended.
void contribute_translations(qzListWidgets::cGenericListSelectorDlg& dlg, const qzTasks::cLifetime& alive)
{
    auto yes = qzGuiHelpers::qz_show_question(tr("Do you want to contribute your translations to the Quorel project ?"),
                                              tr("Contributing translations"));
    if (!yes.value_or(false)) return;
    std::string sender = "Quorel Client";
    if (auto address = qzNetworkTools::default_mail_sender()) sender += " <" + *address + ">";
    // The mail server's login comes from the configuration; nothing is built in.
    const auto settings = qzNetworkTools::mail_settings();
    // Stays none without a configured password, and then no login is passed on. With one, the user
    // name falls back to the configured sender, then to empty text.
    std::optional<qzNetworkTools::cMailAuth> auth;
    if (settings.password)
        auth = qzNetworkTools::cMailAuth{settings.user.value_or(settings.sender.value_or("")), *settings.password};
    const std::string body = tr("These are database string translations contributed by a Quorel user.\n\n\tThe Quorel Client");
    auto held = std::make_shared<cHeld>(&dlg);
    qzTasks::submit(
        [sender, auth, body] {
            // Constructed before the export is written, so the file is removed when the export
            // throws, when the sending throws, and after a normal return.
            const cRemovedAtEnd exported{
                qzTools::get_unique_filename({.prefix = "qz-db-translations-", .suffix = ".sql"})};
            qzPG2::export_translations_from_database(exported.file);
            return qzNetworkTools::send_mail(
                body, {.sender = sender,
                       .receiver = {qzPG2::translations_mailing_list()},
                       .auth = auth,
                       .subject = "<contribution>: database translation",
                       .attachments = {{exported.file, "text/plain", "quoted-printable"}}});
        },
        [&dlg, held](bool sent) mutable {
            held.reset();
            if (!sent) {
                qzDispatcher::send_statustext(
                    tr("Unable to send mail. Cannot contribute translations to Quorel community."), true);
                return;
            }
            qzDispatcher::send_statustext(tr("Thank you for your contribution to the Quorel community!"), true);
            dlg.refresh();
        },
        [held](std::exception_ptr e) mutable {
            held.reset();
            qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e);
        },
        {.lifetime = alive.token()});
}

// Returns once the dialog is closed. The callbacks take the dialog and `alive` by reference, which
// holds because both are locals that outlast ShowModal().
void show_translations(wxWindow* parent, const std::optional<std::string>& language)
{
    qzListWidgets::cGenericListSelectorDlg dlg(
        parent, {.caption = language ? subst(tr("Showing translatable database strings for target language [%s]."),
                                             {*language})
                                     : tr("Showing translatable database strings for all languages."),
                 .single_selection = true});
    // Declared after the dialog and so destroyed before it: pending answers are dropped while the
    // dialog still exists.
    qzTasks::cLifetime alive;  // the answers of the writes need the dialog
    dlg.set_columns(std::vector<std::string>{tr("String"), tr("Language"), tr("Translation")});
    // Takes the language by value and touches no window, as the list runs this query on a worker.
    dlg.set_refresh_query([language] {
        const auto found = translations_of(
            qzPG2::get_database_translations({.language = language, .order_by = std::string("orig, lang")}));
        qzListWidgets::cListItems items;
        for (const auto& t : found)
            items.rows.emplace_back(std::vector<std::string>{t.orig, t.lang.value_or(""), t.trans.value_or("")});
        // Rows and data come from the same vector in the same order, so a selected row hands its
        // own cTranslation to the edit and delete callbacks.
        items.data = qzListWidgets::as_row_data(found);
        return items;
    });
    // A column of short codes, mostly empty with all languages: sized by its heading.
    dlg.set_column_widths(std::vector<int>{wxLIST_AUTOSIZE, wxLIST_AUTOSIZE_USEHEADER, wxLIST_AUTOSIZE});
    dlg.set_ignore_OK_button(true);
    dlg.set_new_callback([&dlg] { return edit_translation(&dlg, std::nullopt, true); });
    dlg.set_edit_callback([&dlg](const qzListWidgets::cItemData* data) {
        if (data == nullptr) return false;
        return edit_translation(&dlg, data->as<cTranslation>(), true);
    });
    dlg.set_delete_task([](const qzListWidgets::cItemData& data) { return delete_translation(data.as<cTranslation>()); });
    dlg.set_right_extra_button(qzListWidgets::cExtraButton{
        tr("Contribute"), tr("Contribute translations to Quorel community by email."),
        [&dlg, &alive](const qzListWidgets::cItemData*) {
            // Returns before the mail is sent; the success handler refreshes the list itself.
            contribute_translations(dlg, alive);
            return false;
        }});
    dlg.ShowModal();
}

}  // namespace

// Language and translation may be none in the result, while the string is plain text, since it is
// what every row is about.
std::vector<cTranslation> translations_of(const qzPG2::cRows& rows)
{
    std::vector<cTranslation> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back({text_of(r["lang"]), r["orig"].text_or_empty(), text_of(r["trans"])});
    return out;
}

// Stored languages keep their order and the locale's levels are appended, the language before the
// country. With "de" and "pt" stored and the locale "pt_BR.UTF-8", "pt" is found and skipped and
// "pt_BR" is added, giving "de", "pt", "pt_BR". An empty level is skipped.
std::vector<std::string> offered_languages(std::vector<std::string> stored, const std::string& locale)
{
    const auto levels = qzI18N::split_locale_name(locale);
    for (const std::string& level : {levels.language, levels.country})
        if (!level.empty() && std::find(stored.begin(), stored.end(), level) == stored.end()) stored.push_back(level);
    return stored;
}

// The values follow the order of the three placeholders: string, language, translation. A
// translated message has to keep that order.
std::string delete_question(const cTranslation& t)
{
    return subst(tr("Are you sure you want to delete the translation of:\n\n%s\n\ninto [%s] as:\n\n%s\n\n?  (Note that "
                    "you must know the database administrator password !)\n"),
                 {indented(t.orig), t.lang.value_or(""), indented(t.trans.value_or(""))});
}

// ---- the editor -------------------------------------------------------------------

cDatabaseTranslationEAPnl::cDatabaseTranslationEAPnl(wxWindow* parent, std::optional<cTranslation> translation)
    : wxgDatabaseTranslationEAPnl(parent)
{
    init_edit_area(translation);
}

// Text made only of blanks counts as empty. The loop does not stop at a failure, so every field
// gets its colour: with the translation and the language blank, both are marked and the focus goes
// to the translation.
bool cDatabaseTranslationEAPnl::_valid_for_save()
{
    bool valid = true;
    // Each field on its own; the first blank one takes the focus.
    for (wxTextCtrl* field : {m_TCTRL_original, m_TCTRL_translation, m_TCTRL_language}) {
        const bool filled = !trimmed(field->GetValue()).empty();
        display_tctrl_as_valid(field, filled);
        // Has to come before `valid` is updated: it is still true only until the first blank
        // field, and later ones must not take the focus away.
        if (!filled && valid) field->SetFocus();
        valid = valid && filled;
    }
    return valid;
}

// The controls are read here, while the job is built on the GUI thread; the job itself runs on a
// worker and holds only the trimmed copies. A blank field gives no job.
std::optional<cDatabaseTranslationEAPnl::cJob> cDatabaseTranslationEAPnl::save_job()
{
    if (!_valid_for_save()) return std::nullopt;
    return cJob([lang = trimmed(m_TCTRL_language->GetValue()), orig = trimmed(m_TCTRL_original->GetValue()),
                 trans = trimmed(m_TCTRL_translation->GetValue())] {
        // The answer is built from what the store call returns, not from the typed text, so the
        // editor goes on with the stored values.
        auto stored = qzPG2::update_translation_in_database(lang, orig, trans);
        return cTranslation{stored.at("lang"), stored.at("orig"), stored.at("trans")};
    });
}

// The mode is read first because it changes below. The data is set before the switch, so that edit
// mode has a row behind it; a later save then counts as editing that row.
bool cDatabaseTranslationEAPnl::saved(cTranslation answer)
{
    const bool was_new = mode() != qzEditArea::eMode::edit;
    set_data(std::any(std::move(answer)));
    if (was_new) set_mode(qzEditArea::eMode::edit);
    return true;
}

// Only tells the error; the fields, the mode and the data stay as they were.
void cDatabaseTranslationEAPnl::save_failed(std::exception_ptr error)
{
    qzExceptionHandlingWidgets::handle_uncaught_exception_wx(error);
}

// ChangeValue() sends no text event, unlike SetValue(), so filling the fields does not pass for
// typing. Of the three refreshes only this one leaves the string editable.
bool cDatabaseTranslationEAPnl::_refresh_as_new()
{
    m_TCTRL_original->ChangeValue(wxString());
    m_TCTRL_original->SetEditable(true);
    m_TCTRL_translation->ChangeValue(wxString());
    m_TCTRL_language->ChangeValue(wxString());
    m_TCTRL_original->SetFocus();
    return true;
}

// Without a row it gives false and leaves the fields alone. The string is locked because the store
// call is addressed by it: a changed one would no longer mean the row being edited.
bool cDatabaseTranslationEAPnl::_refresh_from_existing()
{
    const auto* t = data_as<cTranslation>();
    if (t == nullptr) return false;
    m_TCTRL_original->ChangeValue(to_wx(t->orig));
    m_TCTRL_original->SetEditable(false);
    // Clears the marks of an earlier failed check. A row without a translation is shown unmarked
    // too, until the next check.
    for (wxTextCtrl* field : {m_TCTRL_original, m_TCTRL_translation, m_TCTRL_language}) display_tctrl_as_valid(field, true);
    m_TCTRL_translation->ChangeValue(to_wx(t->trans.value_or("")));
    m_TCTRL_language->ChangeValue(to_wx(t->lang.value_or("")));
    m_TCTRL_translation->SetFocus();
    return true;
}

// Keeps the string, locked, and empties the other two fields, for translating the same string into
// a further language.
bool cDatabaseTranslationEAPnl::_refresh_as_new_from_existing()
{
    const auto* t = data_as<cTranslation>();
    m_TCTRL_original->ChangeValue(to_wx(t ? t->orig : std::string()));
    m_TCTRL_original->SetEditable(false);
    m_TCTRL_translation->ChangeValue(wxString());
    m_TCTRL_language->ChangeValue(wxString());
    m_TCTRL_translation->SetFocus();
    return true;
}

bool edit_translation(wxWindow* parent, std::optional<cTranslation> translation, bool single_entry)
{
    if (parent == nullptr) parent = wxTheApp->GetTopWindow();
    // Asked before the translation is moved into the panel, so that the title does not depend on a
    // moved-from object.
    const bool editing = translation.has_value();
    auto* panel = new cDatabaseTranslationEAPnl(parent, std::move(translation));
    qzEditAreaTasks::cTaskEditAreaDlg2 dlg(parent, panel, {.single_entry = single_entry});
    dlg.SetTitle(to_wx(editing ? tr("Editing translation") : tr("Adding new translation")));
    return dlg.ShowModal() == wxID_OK;
}

// With a language given, this blocks until the list is closed. Without one it returns at once, and
// the dialogs appear when the languages have been read.
void manage_translations(wxWindow* parent, std::optional<std::string> language)
{
    if (parent == nullptr) parent = wxTheApp->GetTopWindow();
    if (language) {
        show_translations(parent, language);
        return;
    }
    // The languages are read first; the choice and the list follow on the
    // GUI thread while the parent lives.
    wxWeakRef<wxWindow> owner(parent);
    // A weak reference is empty both for a window that has died and for none at all. This flag
    // tells them apart: a dead parent drops the answer, while without a main window the list still
    // opens.
    const bool had_parent = parent != nullptr;
    qzTasks::submit(
        [] { return cLanguages{qzPG2::get_translation_languages(), qzPG2::get_current_user_language()}; },
        [owner, had_parent](cLanguages languages) {
            if (had_parent && !owner) return;
            wxWindow* p = owner.get();
            show_translations(p, choose_language(p, languages));
        },
        [](std::exception_ptr e) { qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e); });
}

}  // namespace qzI18nWidgets
