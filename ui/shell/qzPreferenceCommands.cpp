/*
 * Puts up the dialogs with which the user changes stored settings, and checks typed values before
 * they are stored. Text and yes/no settings pass a message and an option name to the shared
 * editors, text settings together with a check whose result pairs a verdict with the value to
 * store. The encounter type, the plugin and the database language first read their choices on a
 * worker, and the dialog opens from the callback that receives the answer. These three hold the
 * parent as a weak reference, because the window may be destroyed in between. The e-mail address
 * is read and stored directly in its own dialog.
 */
#include "qzPreferenceCommands.hpp"

#include "qzCfg.hpp"
#include "qzCfgWidgets.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzEMRStructItems.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzFormsLetters.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzListWidgets.hpp"
#include "qzLog2.hpp"
#include "qzPG2Translations.hpp"
#include "qzShellAPI.hpp"
#include "qzSurgery.hpp"
#include "qzTarvoSpace.hpp"
#include "qzTasks.hpp"
#include "qzTools.hpp"

#include <wx/textdlg.h>
#include <wx/weakref.h>
#include <wx/window.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace qzPreferenceCommands {

namespace {

const qzLog2::cLogger _log("qz.preferences");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using qzValue::cValue;

// The LL suffix on the first factor makes the whole product 64 bits wide; the result, 10737418240,
// would overflow a 32-bit int.
constexpr std::int64_t k_max_chunk_size = 10LL * 1024 * 1024 * 1024;

// The options are an aggregate, so a caller names just the fields it needs; the risk calculator
// command, for example, passes no default value.
void ask_string(wxWindow* parent, const std::string& message, const std::string& option,
                qzCfgWidgets::cStringOptionOptions options)
{
    qzCfgWidgets::configure_string_option(parent, message, option, options);
}

// The two texts are tooltips for the buttons, not values to store. They are positional, yes first,
// so swapping them would describe each button with the other's effect. No default is passed along.
void ask_boolean(wxWindow* parent, const std::string& question, const std::string& option, const std::string& yes,
                 const std::string& no)
{
    qzCfgWidgets::configure_boolean_option(parent, question, option, {.button_tooltips = {yes, no}});
}

// A window that may be gone when a worker's answer arrives.
wxWindow* alive(const wxWeakRef<wxWindow>& w) { return w.get(); }

}  // namespace

// ---- checks -----------------------------------------------------------------------

cCheck check_chunk_size(const std::string& text)
{
    // Zero has to stay inside the range because the dialog offers it as the way to switch chunking
    // off. The value may be read only after ok was tested; a refused entry comes back as the typed
    // text.
    auto n = qzTools::input2int(text, 0, k_max_chunk_size);
    if (!n.ok) return {false, cValue(text)};
    return {true, cValue(static_cast<std::int64_t>(*n.value))};
}

// The upper bound mirrors the numbered choices in the message of configure_review_dialog: "2" is
// stored as the number 2, "3" is refused. A further choice there needs a higher bound here.
cCheck check_review_mode(const std::string& text)
{
    auto n = qzTools::input2int(text, 0, 2);
    if (!n.ok) return {false, cValue(text)};
    return {true, cValue(static_cast<std::int64_t>(*n.value))};
}

// The whole text must be one number, independent of the locale: "1.5" and "1e3" pass, while "1,5"
// stops at the comma and is refused. There is no lower limit, so "-2" passes as well.
cCheck check_number(const std::string& text)
{
    double d = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, d);
    // Comparing ptr with the end catches trailing characters, as in "5s", which from_chars would
    // otherwise accept as 5. An overflowing "1e999" is caught through ec. "inf" and "nan" do
    // parse, so the isfinite test has to turn them away.
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(d)) return {false, cValue(text)};
    return {true, cValue(d)};
}

bool is_web_address(const std::string& text)
{
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Becomes the length of the scheme prefix and thereby the index at which the host starts.
    std::size_t rest = 0;
    if (lower.rfind("http://", 0) == 0)
        rest = 7;
    else if (lower.rfind("https://", 0) == 0)
        rest = 8;
    else
        return false;
    if (text.find_first_of(" \t\r\n") != std::string::npos) return false;
    const std::string host = text.substr(rest, text.find_first_of("/?#", rest) - rest);
    return !host.empty() && host.front() != ':' && host.front() != '@';
}

cCheck check_url(const std::string& text, const std::string& default_url)
{
    // Clearing the field therefore stores the default address itself, not an empty text. The
    // default is not run through is_web_address.
    if (text.empty()) return {true, cValue(default_url)};
    return {is_web_address(text), cValue(text)};
}

// Differs from check_url in what an empty entry becomes: it is stored empty, which leaves the
// choice of a fallback to whoever reads the setting.
cCheck check_url_or_empty(const std::string& text)
{
    if (text.empty()) return {true, cValue(text)};
    return {is_web_address(text), cValue(text)};
}

cCheck check_command_found(const std::string& text, const std::string& refusal)
{
    // An empty command skips the search and takes the same way out as one that was not found, so
    // it is refused with the message too.
    if (!text.empty()) {
        if (auto found = qzShellAPI::detect_external_binary(text)) return {true, cValue(*found)};
    }
    // The message is sent from inside the check, so calling the check has a visible effect: a
    // refused value puts its text on the status line and sounds the bell.
    qzDispatcher::send_statustext(subst(refusal, {text}), true);
    return {false, cValue(text)};
}

// ---- string settings -------------------------------------------------------------------

void configure_export_chunk_size(wxWindow* parent)
{
    // The default of 1048576 bytes is 1 MiB. It is built as a 64-bit integer, the same type that
    // check_chunk_size returns, so a default and a typed value have one kind.
    ask_string(parent,
               tr("Some network installations cannot cope with loading\ndocuments of arbitrary size in one piece "
                  "from the\ndatabase (mainly observed on older Windows versions)\n.\nUnder such circumstances "
                  "documents need to be retrieved\nin chunks and reassembled on the client.\n\nHere you can set the "
                  "size (in Bytes) above which\nQuorel will retrieve documents in chunks. Setting this\nvalue to 0 "
                  "will disable the chunking protocol."),
               "tarvospace.blob_export_chunk_size",
               {.bias = "workplace", .default_value = cValue(std::int64_t(1048576)), .validator = check_chunk_size});
}

void configure_review_dialog(wxWindow* parent)
{
    // The default 2 is the last of the choices listed in the message. The numbers are part of the
    // translated text, so their meaning must stay the same in message, check and stored value.
    ask_string(parent,
               tr("Quorel can show the document review dialog after\ncalling the appropriate viewer for that "
                  "document.\n\nSelect the conditions under which you want\nQuorel to do so:\n\n 0: never display "
                  "the review dialog\n 1: always display the dialog\n 2: only if there is no previous review by "
                  "me\n\nNote that if a viewer is configured to not block\nQuorel during document display the review "
                  "dialog\nwill actually appear in parallel to the viewer."),
               "tarvospace.document_viewer.review_after_display",
               {.bias = "user", .default_value = cValue(std::int64_t(2)), .validator = check_review_mode});
}

void configure_risk_calculator_command(wxWindow* parent)
{
    ask_string(parent,
               tr("Enter the shell command with which to start the\nthe ACS risk assessment calculator.\n\nQuorel will "
                  "try to verify the path which may,\nhowever, fail if you are using an emulator such\nas Wine. "
                  "Nevertheless, starting the calculator\nwill work as long as the shell command is correct\ndespite "
                  "the failing test."),
               "external.tools.acs_risk_calculator_cmd",
               {.bias = "user", .validator = [](const std::string& text) {
                    // The editor calls a check with the typed text alone, so this lambda adds the
                    // wording of the refusal. The [%s] in it is filled in by check_command_found.
                    return check_command_found(text,
                                               tr("The command [%s] is not found. This may or may not be a problem."));
                }});
}

void configure_ooo_settle_time(wxWindow* parent)
{
    // Option name and default both come from qzForms instead of being spelled out here. Because
    // check_number does the checking, fractions such as "2.5" are accepted.
    ask_string(parent,
               tr("When Quorel cannot find an OpenOffice server it\nwill try to start one. OpenOffice, however, "
                  "needs\nsome time to fully start up.\n\nHere you can set the time for Quorel to wait for OOo.\n"),
               qzForms::k_ooo_settle_time_option,
               {.bias = "workplace", .default_value = cValue(qzForms::k_default_ooo_settle_time), .validator = check_number});
}

void configure_measurements_url(wxWindow* parent)
{
    // The default is given twice on purpose: once as the value the editor starts from when nothing
    // is stored, and once to check_url, which puts it in place of an empty entry. Both must name
    // the same constant. The lambda needs no capture because the constant lives at namespace
    // scope.
    ask_string(parent,
               tr("Quorel will use this URL to access an encyclopedia of\nmeasurement/lab methods from within the "
                  "measurments grid.\n\nYou can leave this empty but to set it to a specific\naddress the URL must be "
                  "accessible now."),
               "external.urls.measurements_encyclopedia",
               {.bias = "user", .default_value = cValue(std::string(k_default_measurements_url)),
                .validator = [](const std::string& text) { return check_url(text, k_default_measurements_url); }});
}

void configure_freediams_command(wxWindow* parent)
{
    // No default: nothing is stored before the user enters a value.
    ask_string(parent,
               tr("Enter the shell command with which to start\nthe FreeDiams drug database frontend.\n\nQuorel will "
                  "try to verify that path."),
               "external.tools.freediams_cmd",
               {.bias = "workplace", .default_value = cValue(), .validator = [](const std::string& text) {
                    // Wrapped in a lambda for the same reason as the risk calculator's check, but
                    // with a shorter refusal text.
                    return check_command_found(text, tr("The command [%s] is not found."));
                }});
}

void configure_adr_url(wxWindow* parent)
{
    // The fallback that the message promises for an empty entry happens while storing: check_url
    // replaces the empty text with the default address.
    ask_string(parent,
               tr("Quorel will use this URL to access a website which lets\nyou report an adverse drug reaction "
                  "(ADR).\n\nIf you leave this empty it will fall back\nto an URL for reporting ADRs in Germany."),
               "external.urls.report_ADR",
               {.bias = "user", .default_value = cValue(std::string(k_default_adr_url)),
                .validator = [](const std::string& text) { return check_url(text, k_default_adr_url); }});
}

void configure_vaccine_adr_url(wxWindow* parent)
{
    // Here the fallback is not applied while storing. The default is an empty text and
    // check_url_or_empty keeps an empty entry as it is, so the other reporting address is not
    // copied into this setting.
    ask_string(parent,
               tr("Quorel will use this URL to access a website which lets\nyou report an adverse vaccination "
                  "reaction (vADR).\n\nIf you set it to a specific address that URL must be\naccessible now. If you "
                  "leave it empty it will fall back\nto the URL for reporting other adverse drug reactions."),
               "external.urls.report_vaccine_ADR",
               {.bias = "user", .default_value = cValue(std::string()), .validator = check_url_or_empty});
}

void configure_vaccination_plans_url(wxWindow* parent)
{
    // An empty entry is turned into the default address by check_url, so this setting cannot be
    // stored as empty through its check.
    ask_string(parent,
               tr("Quorel will use this URL to access a page showing\nvaccination schedules.\n\nYou can leave this "
                  "empty but to set it to a specific\naddress the URL must be accessible now."),
               "external.urls.vaccination_plans",
               {.bias = "user", .default_value = cValue(std::string(k_default_vaccination_plans_url)),
                .validator = [](const std::string& text) { return check_url(text, k_default_vaccination_plans_url); }});
}

// ---- yes/no settings ---------------------------------------------------------------------

void configure_uuid_display(wxWindow* parent)
{
    ask_boolean(parent,
                tr("After importing a new document do you\nwant Quorel to display the unique ID\nit auto-generated for "
                   "that document ?\n\nThis can be useful if you want to label the\noriginals with that ID for later "
                   "identification."),
                "tarvospace.scan_index.show_doc_id",
                tr("Yes, display the ID generated for the new document after importing."),
                tr("No, do not display the ID generated for the new document after importing."));
}

void configure_partless_documents(wxWindow* parent)
{
    ask_boolean(parent,
                tr("Do you want to allow saving of new documents without\nany parts or do you want Quorel to enforce "
                   "that they\ncontain at least one part before they can be saved ?\n\nPart-less documents can be "
                   "useful if you want to build\nup an index of, say, archived documents but do not\nwant to scan in "
                   "all the pages contained therein."),
                "tarvospace.scan_index.allow_partless_documents", tr("Yes, allow saving documents without any parts."),
                tr("No, require documents to have at least one part."));
}

void configure_immediate_source_activation(wxWindow* parent)
{
    ask_boolean(parent,
                tr("If there is only one external patient\nsource available do you want Quorel\nto immediately go ahead "
                   "and search for\nmatching patient records ?\n\nIf not Quorel will let you confirm the source."),
                "patient_search.external_sources.immediately_search_if_single_source",
                tr("Yes, search for matches immediately."), tr("No, let me confirm the external patient first."));
}

void configure_multiple_new_episodes(wxWindow* parent)
{
    ask_boolean(parent,
                tr("When adding progress notes do you want to\nallow opening several unassociated, new\nepisodes for a "
                   "patient at once ?\n\nThis can be particularly helpful when entering\nprogress notes on entirely new "
                   "patients presenting\nwith a multitude of problems on their first visit."),
                "tarvospace.soap_editor.allow_same_episode_multiple_times",
                tr("Yes, allow for multiple new episodes concurrently."),
                tr("No, only allow editing one new episode at a time."));
}

void configure_auto_open_editors(wxWindow* parent)
{
    // As the tooltips put it, No does not mean that no editor opens: one for a new, unassociated
    // problem remains.
    ask_boolean(parent,
                tr("When activating a patient, do you want Quorel to\nauto-open editors for all active problems that "
                   "were\ntouched upon during the current and the most recent\nencounter ?"),
                "tarvospace.soap_editor.auto_open_latest_episodes",
                tr("Yes, auto-open editors for all problems of the most recent encounter."),
                tr("No, only auto-open one editor for a new, unassociated problem."));
}

// ---- choices from lists ------------------------------------------------------------------

void configure_default_encounter_type(wxWindow* parent)
{
    // Captured by value in the callback. The reference becomes null when the window is destroyed,
    // whereas a plain pointer would dangle by the time the answer arrives.
    wxWeakRef<wxWindow> owner(parent);
    // Just the read runs on the worker; the rows and the dialog are made in the second callback,
    // since windows may be touched on the GUI thread only.
    qzTasks::submit([] { return qzEMRStructItems::get_encounter_types(); },
                    [owner](std::vector<qzEMRStructItems::cEncounterTypeText> types) {
                        // Rows and data are parallel lists: entry i of one belongs to entry i of
                        // the other. Both have to be filled in the same pass and neither may be
                        // sorted or filtered alone.
                        std::vector<qzListWidgets::cRow> rows;
                        std::vector<cValue> data;
                        for (const auto& t : types) {
                            rows.emplace_back(t.l10n_description);
                            // The user sees the translated description, but the untranslated one
                            // is the value behind the row. That keeps the stored setting
                            // independent of the database language; the default "in surgery" is
                            // likewise compared with this text, not with the translation.
                            data.emplace_back(t.description);
                        }
                        // The parent is looked up at this point and not earlier, so a window
                        // closed during the read yields a null parent instead of a stale one.
                        qzCfgWidgets::configure_string_from_list_option(
                            alive(owner), tr("Select the default type for new encounters.\n"), "encounter.default_type",
                            {.bias = "user",
                             .default_value = cValue(std::string("in surgery")),
                             .choices = rows,
                             .columns = std::vector<std::string>{tr("Encounter type")},
                             .data = data});
                    },
                    [](std::exception_ptr e) {
                        _log.error("cannot read the encounter types: {}", qzLog2::describe_exception(e));
                        qzDispatcher::send_statustext(tr("Cannot read the encounter types."), true);
                    });
}

namespace {

// Carries the results of both reads from the worker to the dialog as one value, so the dialog
// needs no further database access.
struct cPluginChoice {
    std::vector<std::string> plugins;
    // Need not occur in the plugin list; in that case the dialog opens with nothing preselected.
    std::string current;
};

// Reduces a stored value to a list of non-empty texts in their stored order. An array holding "a",
// an empty text and a number gives just "a".
std::vector<std::string> texts_of(const std::optional<cValue>& v)
{
    std::vector<std::string> out;
    // A missing and a null setting are treated alike, as an empty list. The optional must be
    // tested first, before the value is looked at.
    if (!v || v->is_null()) return out;
    if (const auto* a = v->get_if<qzValue::cArray>()) {
        for (const auto& item : a->items)
            if (item.kind() == qzValue::eKind::text && !item.as_text().empty()) out.push_back(item.as_text());
    } else if (v->kind() == qzValue::eKind::text && !v->as_text().empty()) {
        // A single text counts as a list of one, so a setting stored without an array still works.
        // Values of other kinds fall through to the empty list.
        out.push_back(v->as_text());
    }
    return out;
}

}  // namespace

void configure_initial_plugin(wxWindow* parent)
{
    wxWeakRef<wxWindow> owner(parent);
    // Determined once, before the worker starts, and then passed along by value. The read and the
    // later store thus refer to the same workplace.
    const std::string workplace = qzSurgery::qzCurrentPractice().active_workplace();
    qzTasks::submit(
        [workplace] {
            // Created inside the task and used for both reads there, so it is not shared with the
            // GUI thread.
            qzCfg::cCfgSQL cfg;
            cPluginChoice c;
            c.plugins = texts_of(cfg.get2(qzSurgery::k_plugin_load_order_option, workplace, "user"));
            const auto current = cfg.get2(qzTarvoSpace::k_raise_after_search_option, workplace, "user",
                                          {.default_value = cValue(std::string("qzEMRBrowserPlugin"))});
            // The default passed to the read covers a setting that does not exist; this line also
            // covers a stored value that is no text. Both spell out the same plugin name and have
            // to be changed together.
            c.current = current && current->kind() == qzValue::eKind::text ? current->as_text() : "qzEMRBrowserPlugin";
            return c;
        },
        [owner, workplace](cPluginChoice c) {
            std::vector<qzListWidgets::cRow> rows(c.plugins.begin(), c.plugins.end());
            std::vector<long> selected;
            // The list dialog wants positions, so the current name is turned into its index: as
            // third entry it gives 2. The index fits the rows because they are built from the same
            // list in the same order.
            if (auto it = std::find(c.plugins.begin(), c.plugins.end(), c.current); it != c.plugins.end())
                selected.push_back(static_cast<long>(it - c.plugins.begin()));
            auto picked = qzListWidgets::get_choices_from_list<std::string>(
                {.parent = alive(owner),
                 .msg = tr("When a patient is activated Quorel can\nbe told to switch to a specific plugin.\n\nSelect "
                           "the desired plugin below:"),
                 .caption = tr("Configuration"),
                 .choices = rows,
                 .selections = selected,
                 .columns = std::vector<std::string>{tr("Quorel Plugin")},
                 .data = c.plugins,
                 .single_selection = true});
            // No answer and an empty answer both leave the stored setting as it was. The second
            // test also protects the call of front() below.
            if (!picked || picked->empty()) return;
            const std::string chosen = picked->front();
            // Storing goes to a worker again. The chosen name and the workplace are copied into
            // the task, since the locals of this callback are gone by the time it runs.
            qzTasks::submit(
                [chosen, workplace] {
                    return qzCfg::cCfgSQL().set(qzTarvoSpace::k_raise_after_search_option, cValue(chosen),
                                                {.workplace = workplace});
                },
                [](bool stored) {
                    // A store that reports false shows up on the status line; success passes
                    // silently.
                    if (!stored)
                        qzDispatcher::send_statustext(tr("Cannot store the plugin to raise after a patient search."),
                                                      true);
                });
        },
        [](std::exception_ptr e) {
            _log.error("cannot read the plugin list: {}", qzLog2::describe_exception(e));
            qzDispatcher::send_statustext(tr("Cannot read the plugin list of this workplace."), true);
        });
}

// ---- database language ---------------------------------------------------------------------

namespace {

struct cLanguages {
    std::vector<std::string> languages;
    // Empty when the user has no language set; the dialog then shows "not configured" in place of
    // a name.
    std::optional<std::string> current;
};

// Called when set_user_language has reported false for a chosen language. It asks first and then
// stores by another function, so the refusal is overridden only with the user's consent.
void ask_to_force_language(const std::string& language)
{
    auto yes = qzGuiHelpers::qz_show_question(
        subst(tr("The database currently holds no translations for\nlanguage [%s]. However, you can add "
                 "translations\nfor things like document or encounter types yourself.\n\nDo you want to force the "
                 "language setting to [%s] ?"),
              {language, language}),
        tr("Configuring database language"));
    // Closing the question without an answer counts as No.
    if (!yes.value_or(false)) return;
    // The parameter is a reference, but the lambdas copy the text. A captured reference could be
    // dead before the worker reads it.
    qzTasks::submit([language] { qzPG2::force_user_language(language); },
                    [language] { _log.info("database language forced to [{}]", language); },
                    [](std::exception_ptr e) {
                        _log.error("cannot force the database language: {}", qzLog2::describe_exception(e));
                        qzDispatcher::send_statustext(tr("Cannot set the database language."), true);
                    });
}

}  // namespace

void configure_database_language(wxWindow* parent)
{
    wxWeakRef<wxWindow> owner(parent);
    qzTasks::submit(
        [] { return cLanguages{qzPG2::get_translation_languages(), qzPG2::get_current_user_language()}; },
        [owner](cLanguages l) {
            // Adds the languages of the system locale to those the database offers, so the user
            // can pick one that has no translations yet. The search runs over the growing list, so
            // two equal locale levels are added once; empty ones are skipped.
            const auto levels = qzI18N::system_locale_level();
            for (const auto& level : {levels.language, levels.country, levels.full})
                if (!level.empty() && std::find(l.languages.begin(), l.languages.end(), level) == l.languages.end())
                    l.languages.push_back(level);
            // Has to follow the additions above: a current language that was earlier forced, and
            // is known only from the system locale, would otherwise not be found and not be
            // preselected.
            std::vector<long> selected;
            if (l.current)
                if (auto it = std::find(l.languages.begin(), l.languages.end(), *l.current); it != l.languages.end())
                    selected.push_back(static_cast<long>(it - l.languages.begin()));
            std::vector<qzListWidgets::cRow> rows(l.languages.begin(), l.languages.end());
            // can_return_empty is what makes the way back to English possible, because it lets the
            // user confirm with nothing selected.
            auto picked = qzListWidgets::get_choices_from_list<std::string>(
                {.parent = alive(owner),
                 .msg = subst(tr("Please select your database language from the list below.\n\nYour current setting "
                                 "is [%s].\n\nThis setting will not affect the language the user interface\nis "
                                 "displayed in but rather that of the metadata returned\nfrom the database such as "
                                 "encounter types, document types,\nand EMR formatting.\n\nTo switch back to the "
                                 "default English language unselect all\npre-selected languages from the list below."),
                              {l.current.value_or(tr("not configured"))}),
                 .caption = tr("Configuring database language"),
                 .choices = rows,
                 .selections = selected,
                 .columns = std::vector<std::string>{tr("Language")},
                 .data = l.languages,
                 .single_selection = true,
                 .can_return_empty = true});
            // Having no answer must be kept apart from an empty one: here nothing is changed,
            // whereas an empty list goes on to clear the language.
            if (!picked) return;
            // Nothing selected: no language, that is English.
            const std::optional<std::string> language =
                picked->empty() ? std::nullopt : std::optional<std::string>(picked->front());
            // The optional is copied into both callbacks, since the result callback still needs
            // the name for the log or for the question.
            qzTasks::submit([language] { return qzPG2::set_user_language({.language = language}); },
                            [language](bool set) {
                                if (set) {
                                    _log.info("database language set to [{}]", language.value_or("<none>"));
                                    return;
                                }
                                // The offer to force makes sense only for a named language; if
                                // clearing the language reports false, nothing is asked.
                                if (language) ask_to_force_language(*language);
                            },
                            [](std::exception_ptr e) {
                                _log.error("cannot set the database language: {}", qzLog2::describe_exception(e));
                                qzDispatcher::send_statustext(tr("Cannot set the database language."), true);
                            });
        },
        [](std::exception_ptr e) {
            _log.error("cannot read the database languages: {}", qzLog2::describe_exception(e));
            qzDispatcher::send_statustext(tr("Cannot read the languages of the database."), true);
        });
}

// ---- user e-mail -----------------------------------------------------------------------------

void configure_user_email(wxWindow* parent)
{
    // One object serves for the prefilled text and for storing the new address.
    qzSurgery::qzCurrentPractice practice;
    wxTextEntryDialog dlg(parent,
                          to_wx(tr("This email address will be used when Quorel\nis sending email on your behalf such "
                                   "as when\nreporting bugs or when you choose to contribute\nreference material to "
                                   "the Quorel community.\n\nThe developers will then be able to get back to "
                                   "you\ndirectly with advice. Otherwise you would have to\nfollow the mailing list "
                                   "discussion for help.\n\nLeave this blank if you wish to stay anonymous.")),
                          to_wx(tr("Please enter your email address.")), to_wx(practice.user_email().value_or("")));
    // Leaving the dialog in another way than with OK keeps the stored address and the one used for
    // reports.
    if (dlg.ShowModal() != wxID_OK) return;
    // Trimming comes before the test for an empty address, so an entry of nothing but blanks
    // counts as the wish to stay anonymous.
    const std::string address(qzTools::trim(from_wx(dlg.GetValue())));
    try {
        practice.set_user_email(address);
    } catch (const std::exception& e) {
        _log.error("cannot store the user's e-mail address: {}", e.what());
        qzDispatcher::send_statustext(tr("Cannot store your email address."), true);
        // Leaves before the sender address is updated, so reports do not carry an address that
        // could not be stored.
        return;
    }
    // An empty entry is passed on as no address at all, not as an empty text, which also takes
    // back one that was set before.
    qzExceptionHandlingWidgets::set_sender_email(address.empty() ? std::nullopt : std::optional<std::string>(address));
}

}  // namespace qzPreferenceCommands
