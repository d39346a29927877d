/*
 * Editors for single database settings, a list of all stored settings with deletion, and a
 * cancellable check for a newer client. An editor reads its setting on a worker through read_then,
 * shows its dialog on the GUI thread and writes through store_then, again on a worker; the yes/no
 * editor skips the read. The active workplace is looked up before each job is submitted and
 * travels with it. The update check keeps one worker in a shared state that only the GUI thread
 * touches, and its finding comes back through the GUI broker. Deleting asks for the owner's
 * password first and leaves connecting and deleting to a job.
 */
#include "qzCfgWidgets.hpp"

#include "qzAuthWidgets.hpp"
#include "qzCfg.hpp"
#include "qzCfg2.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzGuiBroker.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzNetworkTools.hpp"
#include "qzSurgery.hpp"
#include "qzTasks.hpp"
#include "qzTools.hpp"
#include "qzValue.hpp"

#include <wx/app.h>
#include <wx/textdlg.h>
#include <wx/weakref.h>
#include <wx/window.h>

#include <exception>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

namespace qzCfgWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using qzValue::cValue;

// Stands in when the setting cannot be read or is NULL.
constexpr const char* k_default_update_url = "https://www.quorel.example/client/versions.conf";

// Touched on the GUI thread only; the worker sees nothing of it but its
// stop token.
struct cCheckState {
    // Stays joinable after its function has returned, so joinable() does not tell whether a check
    // is under way; that is what running is for.
    std::jthread worker;
    // From the start of a check until its finding is handled or it is stopped.
    bool running = false;
};

// Built at the first call. The jthread's destructor would stop and join a leftover worker only
// while statics are destroyed, so stop_update_check() is the way to end it earlier.
cCheckState& state()
{
    static cCheckState s;
    return s;
}

// Everything a check needs, gathered before the worker starts, so that the worker itself reads
// neither settings nor configuration files.
struct cRequest {
    std::string url = k_default_update_url;
    bool consider_latest_branch = true;
    std::string branch;
    std::string version;
};

// A setting that cannot be read leaves its default in place: the check
// still runs and reports whatever it finds.
cRequest read_request()
{
    cRequest req;
    const std::string workplace = qzSurgery::qzCurrentPractice().active_workplace();
    // Each setting has its own try block: when the URL cannot be read, the branch setting is still
    // looked up, and the other way round.
    try {
        auto v = qzCfg::cCfgSQL().get2("tarvospace.update.url", workplace, "workplace",
                                       {.default_value = qzValue::cValue(req.url)});
        // A text value is taken as it stands, any other kind in its text form; NULL keeps the
        // default.
        if (v && !v->is_null()) req.url = v->kind() == qzValue::eKind::text ? v->as_text() : v->to_text();
    } catch (const std::exception& e) {
        _log.error("cannot read tarvospace.update.url: {}", e.what());
    }
    try {
        auto v = qzCfg::cCfgSQL().get2("tarvospace.update.consider_latest_branch", workplace, "workplace",
                                       {.default_value = qzValue::cValue(true)});
        if (v && !v->is_null()) req.consider_latest_branch = qzCfg::is_true(*v);
    } catch (const std::exception& e) {
        _log.error("cannot read tarvospace.update.consider_latest_branch: {}", e.what());
    }
    // Branch and version come from the configuration files, not from the database; a missing entry
    // becomes an empty string.
    qzCfg2::qzCfgData cfg;
    req.branch = cfg.get_text("internal", "client_branch").value_or("");
    req.version = cfg.get_text("internal", "client_version").value_or("");
    return req;
}

// Runs on the GUI thread. Being up to date is worth only a status line, a finding with a message
// gets a box, and one without a message ends silently.
void report(const qzNetworkTools::cUpdateState& found, const std::string& version)
{
    if (found.newer == false) {
        qzDispatcher::send_statustext(subst(tr("Your client (%s) is up to date."), {version}), true);
        return;
    }
    if (!found.message) return;
    qzGuiHelpers::qz_show_info(*found.message, tr("Checking for client updates"));
}

}  // namespace

// ---------------------------------------------------------------------------
// the editors

namespace {

// Falls back to the application's top window; the result is still null when there is no
// application object or it has no top window.
wxWindow* parent_or_main(wxWindow* parent)
{
    if (parent != nullptr) return parent;
    return wxTheApp != nullptr ? wxTheApp->GetTopWindow() : nullptr;
}

std::string active_workplace()
{
    return qzSurgery::qzCurrentPractice().active_workplace();
}

// The current value: get2 with the caller's bias and default (a NULL
// default stores nothing and finds nothing).
// Database work, for a worker.
std::optional<cValue> read_setting(const std::string& option, const std::string& bias, const cValue& default_value,
                                   const std::string& workplace)
{
    qzCfg::cGetOptions get;
    if (!default_value.is_null()) get.default_value = default_value;
    auto v = qzCfg::cCfgSQL().get2(option, workplace, bias, get);
    // A stored NULL is handed on as no value, so the editors have a single "nothing set" case to
    // test for.
    if (v && v->is_null()) return std::nullopt;
    return v;
}

std::string value_text(const cValue& v)
{
    return v.kind() == qzValue::eKind::text ? v.as_text() : v.to_text();
}

// Database work, for a worker.
void store_setting(const std::string& option, const cValue& value, const std::string& workplace)
{
    // Always for the current user at the active workplace; set() logs its
    // own failure.
    if (!qzCfg::cCfgSQL().set(option, value, {.workplace = workplace})) _log.error("storing option <{}> failed", option);
}

// Integer and numeric count as numbers here; a text made of digits does not and is compared as
// text.
bool is_number(const cValue& v)
{
    return v.kind() == qzValue::eKind::integer || v.kind() == qzValue::eKind::numeric;
}

}  // namespace

// Tells whether choosing b over a would change the setting, although the two may differ in kind.
// Integer 1 and numeric 1.0 are equal because both are compared as numerics; a text and a number
// are compared by their text forms. NULL never matches a value that is not NULL.
bool same_setting_value(const cValue& a, const cValue& b)
{
    if (a == b) return true;
    if (a.is_null() || b.is_null()) return false;
    if (is_number(a) && is_number(b)) return a.as_numeric() == b.as_numeric();
    return value_text(a) == value_text(b);
}

namespace {

// The editor's parent while it lives: null when one was given and it went
// while the setting was read.
struct cParent {
    wxWeakRef<wxWindow> window;
    bool given = false;
    explicit cParent(wxWindow* parent) : window(parent), given(parent != nullptr) {}
    // To be asked before get(): once the given window has been destroyed, get() would quietly fall
    // back to the main window instead of ending the editor. An editor opened without a parent is
    // never gone.
    bool gone() const { return given && !window; }
    wxWindow* get() const { return parent_or_main(window.get()); }
};

// Reads the setting on a worker, then `show` with it on the GUI thread; a
// failed read is told and ends the editor as `failed`.
void read_then(const std::string& option, const std::string& bias, const cValue& default_value,
               std::function<void(std::optional<cValue>)> show, std::function<void()> failed)
{
    // The workplace is captured here, on the calling thread, so the worker gets a plain string and
    // does not ask for the active workplace itself.
    qzTasks::submit(
        [option, bias, default_value, workplace = active_workplace()] {
            return read_setting(option, bias, default_value, workplace);
        },
        std::move(show),
        [option, failed](std::exception_ptr e) {
            _log.error("cannot read option <{}>: {}", option, qzLog2::describe_exception(e));
            qzDispatcher::send_statustext(subst(tr("Cannot read option <%s>."), {option}), true);
            if (failed) failed();
        });
}

// Stores on a worker, then `done` on the GUI thread (set() logs its own
// failure).
void store_then(const std::string& option, const cValue& value, std::function<void()> done)
{
    // Both outcomes run done, so an editor's caller hears back after a failed write too; done
    // means that the attempt is over, not that the value is stored.
    qzTasks::submit([option, value, workplace = active_workplace()] { store_setting(option, value, workplace); },
                    [done] {
                        if (done) done();
                    },
                    [option, done](std::exception_ptr e) {
                        _log.error("storing option <{}> failed: {}", option, qzLog2::describe_exception(e));
                        if (done) done();
                    });
}

}  // namespace

void configure_string_option(wxWindow* parent, const std::string& message, const std::string& option,
                             const cStringOptionOptions& options, cOptionAnswer answer)
{
    // Each way out of this editor ends in told, which allows for a caller that gave no answer
    // function. None stands for a cancelled dialog, a vanished parent or a failed read.
    auto told = [answer](std::optional<cValue> v) {
        if (answer) answer(std::move(v));
    };
    read_then(
        option, options.bias, options.default_value,
        [owner = cParent(parent), message, option, options, told](std::optional<cValue> current) {
            if (owner.gone()) return told(std::nullopt);
            const std::optional<std::string> current_text =
                current ? std::optional<std::string>(value_text(*current)) : std::nullopt;
            // Repeats until the entry is accepted, left unchanged or cancelled. Each round builds
            // a new dialog that starts from the stored value again, not from the rejected entry.
            while (true) {
                wxTextEntryDialog dlg(owner.get(), to_wx(message), to_wx(tr("Configuration")),
                                      to_wx(current_text.value_or("")), wxOK | wxCANCEL | wxCENTRE);
                if (dlg.ShowModal() != wxID_OK) return told(std::nullopt);
                const std::string entered(qzTools::trim(from_wx(dlg.GetValue())));
                // Compared after trimming: with "abc" stored, typing " abc " counts as unchanged,
                // so nothing is written and the validator is not asked. With no stored value even
                // an empty entry goes on to the next step.
                if (current_text && entered == *current_text) return told(current);
                // The validator may return a value other than the typed text, and that one is
                // stored and answered. Without a validator the trimmed text is accepted as it is,
                // empty included.
                auto [valid, value] = options.validator ? options.validator(entered) : std::pair{true, cValue(entered)};
                if (valid) return store_then(option, value, [told, stored = value] { told(stored); });
                qzDispatcher::send_statustext(subst(tr("Value [%s] not valid for option <%s>."), {entered, option}),
                                              true);
            }
        },
        [told] { told(std::nullopt); });
}

// Asks without reading the current setting first. The dialog is shown right away in the calling
// thread, so the parent needs no weak reference here.
void configure_boolean_option(wxWindow* parent, const std::string& question, const std::string& option,
                              const cBooleanOptionOptions& options, std::function<void()> done)
{
    std::vector<qzGuiHelpers::cButtonDef> buttons = {
        {.label = tr("Yes"), .tooltip = subst(tr("Set \"%s\" to <True>."), {option})},
        {.label = tr("No"), .tooltip = subst(tr("Set \"%s\" to <False>."), {option})},
        {.label = tr("Cancel"), .tooltip = tr("Abort the dialog and do not change the current setting."),
         .is_default = true}};
    // Replaces tooltips from the front: two given texts change Yes and No and leave Cancel's own.
    // The limit of 3 matches the buttons above, so further texts are ignored.
    for (std::size_t i = 0; i < std::min<std::size_t>(3, options.button_tooltips.size()); ++i)
        buttons[i].tooltip = options.button_tooltips[i];
    qzGuiHelpers::c3ButtonQuestionDlg dlg(parent_or_main(parent), tr("Configuration"), question, buttons);
    const int answer = dlg.ShowModal();
    // The answer is stored as integer 1 or 0. Any result other than Yes or No writes nothing and
    // just runs done.
    if (answer == wxID_YES)
        store_then(option, cValue(1), done);
    else if (answer == wxID_NO)
        store_then(option, cValue(0), done);
    else if (done)
        done();
}

// Lets the user pick one row and stores the value that belongs to it. Cancelling, picking the
// current value, a vanished parent and a failed read all run done without a write.
void configure_string_from_list_option(wxWindow* parent, const std::string& message, const std::string& option,
                                       const cListOptionOptions& options, std::function<void()> done)
{
    auto finish = [done] {
        if (done) done();
    };
    read_then(
        option, options.bias, options.default_value,
        [owner = cParent(parent), message, option, options, finish](std::optional<cValue> current) {
            if (owner.gone()) return finish();
            std::vector<cValue> data;
            // data runs parallel to the choices, one value per row. Without explicit data the
            // first cell of each row is the value, and a row without cells yields an empty string.
            if (options.data) {
                data = *options.data;
            } else {
                for (const auto& row : options.choices)
                    data.emplace_back(row.cells.empty() ? std::string() : row.cells.front());
            }
            std::vector<long> selections;
            if (current) {
                // Preselects the row of the current value: with data "a", "b", "c" and "b" stored,
                // selections becomes {1}. The search ends at the first match because the list
                // allows a single selection, so duplicates do not add a second one.
                for (std::size_t i = 0; i < data.size(); ++i) {
                    if (same_setting_value(data[i], *current)) {
                        selections.push_back(static_cast<long>(i));
                        break;
                    }
                }
            }
            auto picked =
                qzListWidgets::get_choices_from_list<cValue>({.parent = owner.get(),
                                                              .msg = message,
                                                              .caption = options.caption.value_or(tr("Configuration")),
                                                              .choices = options.choices,
                                                              .selections = selections,
                                                              .columns = options.columns,
                                                              .data = data,
                                                              .single_selection = true,
                                                              .can_return_empty = false});
            if (!picked || picked->empty()) return finish();
            const cValue& chosen = picked->front();
            // Compared by meaning, not by kind, so a stored 5 is not rewritten when the list
            // offers it as the text "5".
            if (current && same_setting_value(chosen, *current)) return finish();
            store_then(option, chosen, finish);
        },
        finish);
}

// ---------------------------------------------------------------------------
// the list of all stored settings

namespace {

// Without a line break find() gives npos, and substr() then returns the whole text.
std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

}  // namespace

// Takes plain copies of the rows, ordered by owner, workplace and option. A setting without a
// value shows as an empty string.
std::vector<cStoredOption> read_stored_options()
{
    std::vector<cStoredOption> out;
    for (const auto& item : qzCfg::get_all_options("owner, workplace, option"))
        out.push_back({.pk_cfg_item = item.pk_cfg_item(),
                       .option = item.option(),
                       .type = item.type(),
                       .description = item.description(),
                       .owner = item.owner(),
                       .workplace = item.workplace(),
                       .value = item.value().value_or("")});
    return out;
}

// Also serves as the body of the delete question. The first line must keep naming the option,
// since that question repeats it: option "a.b" with key 12 gives "a.b (#12)" between two rules.
// Long values wrap at 40 columns with continuation lines indented by 8 blanks.
std::string stored_option_tooltip(const cStoredOption& o)
{
    const std::string rule = "\u2500\u2500\u2500";
    std::string tip = rule + " " + o.option + " (#" + std::to_string(o.pk_cfg_item) + ") " + rule + "\n";
    tip += "\n";
    tip += " " + o.owner + " @ " + o.workplace + "\n";
    tip += "\n";
    tip += " " + o.type + ": " + qzTools::wrap(o.value, {.width = 40, .subsequent_indent = std::string(8, ' ')});
    if (o.description && !o.description->empty())
        tip += "\n" + qzTools::wrap(*o.description, {.width = 40, .initial_indent = " ", .subsequent_indent = " "});
    return tip;
}

// All dialogs come first, on the GUI thread; what is returned is the job that does the database
// work. None means that there is nothing to run, because the user declined or gave no password.
std::optional<qzListWidgets::cDeleteJob> delete_stored_option(const cStoredOption& o)
{
    const std::string tip = stored_option_tooltip(o);
    const std::string question = tip + "\n\n" + first_line(tip) + "\n\n" +
                                 tr("Do you really want to delete this option ?") + "\n\n" +
                                 tr("(Quorel will re-create options as needed.)");
    if (qzGuiHelpers::qz_show_question(question, tr("Deleting option")) != true) return std::nullopt;
    auto login = qzAuthWidgets::ask_dbowner_login({.procedure = tr("Deleting option")});
    if (!login) {
        qzDispatcher::send_statustext(tr("Cannot connect as database owner. Unable to delete option."), true);
        return std::nullopt;
    }
    // Captures copies of the login and the option, as the job runs after this function has
    // returned and must not depend on the list's own data.
    return [login = *login, o] {
        qzPG2::cConnectionPtr conn;
        try {
            conn = qzAuthWidgets::open_dbowner_connection(login);
        } catch (const std::exception&) {
            // The failure has already been logged by open_dbowner_connection(), so only the text
            // for the user is passed on.
            return qzListWidgets::cDeleteAnswer{.message = tr("Cannot connect as database owner. Unable to delete option.")};
        }
        if (!qzCfg::cCfgSQL().delete_option(o.pk_cfg_item, conn))
            _log.warning("option #{} <{}> was not deleted: not there any more", o.pk_cfg_item, o.option);
        // read again either way: the row is gone
        return qzListWidgets::cDeleteAnswer{.deleted = true};
    };
}

// The list has no fixed choices: refresh_query delivers the rows, and running it again after a
// deletion shows the remaining ones.
void list_configuration(wxWindow* parent)
{
    qzListWidgets::get_choices_from_list<cStoredOption>(
        {.parent = parent_or_main(parent),
         .msg = tr("This list shows all configuration settings from the database."),
         .caption = tr("Showing configuration"),
         .columns = std::vector<std::string>{tr("User"), tr("Workplace"), tr("Option"), tr("Value"), tr("Type"),
                                             tr("Description")},
         .delete_task = [](const cStoredOption& o) { return delete_stored_option(o); },
         .single_selection = false,
         .ignore_OK_button = true,
         .list_tooltip_callback = [](const cStoredOption& o) -> std::optional<std::string> {
             return stored_option_tooltip(o);
         },
         .refresh_query = [] {
             qzListWidgets::cListItems items;
             auto options = read_stored_options();
             qzListWidgets::cItems data;
             for (auto& o : options) {
                 // The cells follow the order of the columns above, and rows and data grow
                 // together so that a row's index finds its option. The row has to be built before
                 // the next statement moves the option's strings away.
                 items.rows.emplace_back(std::vector<std::string>{o.owner, o.workplace, o.option, o.value, o.type,
                                                                  o.description.value_or("")});
                 data.emplace_back(std::move(o));
             }
             items.data = std::move(data);
             return items;
         }});
}

// ---------------------------------------------------------------------------
// the update check

void check_for_updates()
{
    auto& s = state();
    // One check at a time. The flag stays set until the finding has reached the GUI thread, so a
    // second request is also refused while the finding is still queued.
    if (s.running) {
        _log.info("an update check is running already, request ignored");
        return;
    }
    // A finished check's worker has nothing left to do but end.
    if (s.worker.joinable()) s.worker.join();
    cRequest req = read_request();
    _log.info("checking for client updates at [{}]", qzNetworkTools::mask_url(req.url));
    // Set before the thread starts; the callback that clears it runs on the GUI thread and so
    // cannot come before this function returns to the event loop.
    s.running = true;
    s.worker = std::jthread([req = std::move(req)](std::stop_token stop) {
        qzNetworkTools::cUpdateState found;
        try {
            // The token is passed on as well, so that a stop can reach the check while it is at
            // work.
            found = qzNetworkTools::check_for_update(req.url, req.branch, req.version,
                                                     {.consider_latest_branch = req.consider_latest_branch,
                                                      .stop = stop});
        } catch (const std::exception& e) {
            // A failed check carries on with a default-made state, so the callback below is still
            // posted and running is cleared.
            _log.exception("update check failed: {}", e.what());
        }
        // Nothing is posted after a stop; running is then reset by stop_update_check().
        if (stop.stop_requested()) return;
        // The token travels along: a finding that reaches the GUI thread
        // after the stop finds no window to report to.
        qzGuiBroker::call_after([stop, found = std::move(found), version = req.version] {
            // Each jthread has its own stop state, so a late finding of a stopped check is
            // recognised even if a new check has started meanwhile, and it does not clear the new
            // check's flag.
            if (stop.stop_requested()) {
                _log.info("update check finding dropped: the check was stopped");
                return;
            }
            // Cleared before reporting, so that the flag does not depend on how the report ends.
            state().running = false;
            report(found, version);
        });
    });
}

// Call on the GUI thread. It blocks until the worker has returned; a finding already queued is
// then dropped by its token.
void stop_update_check()
{
    auto& s = state();
    if (s.worker.joinable()) {
        s.worker.request_stop();
        s.worker.join();
        _log.info("update check stopped");
    }
    // Needed here because both stopped paths, in the worker and in the callback, return without
    // clearing the flag; left set, it would make later checks be ignored.
    s.running = false;
}

}  // namespace qzCfgWidgets
