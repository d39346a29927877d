/*
 * Provides the dialogs for keyword text expansions, workplace plugin lists, the fallback primary
 * provider and the database audit trail. The public functions fall back to the main window when no
 * parent is given. Workplace reads and writes run on a worker while the dialog's controls are
 * held; the answer releases them, and a write then has the list read again. A lifetime token ties
 * these answers to the dialog, so the lifetime must end before the dialog does. The expansion
 * editor serves new and existing keywords alike, told apart by whether m_keyword is set.
 */
#include "qzProviderInboxWidgetsAdmin.hpp"

#include "qzAuditTrail.hpp"
#include "qzAuthWidgets.hpp"
#include "qzCfg.hpp"
#include "qzCfgWidgets.hpp"
#include "qzExceptionHandlingWidgets.hpp"
#include "qzGuiHelpers.hpp"
#include "qzHeldControls.hpp"
#include "qzI18N.hpp"
#include "qzListWidgets.hpp"
#include "qzLog2.hpp"
#include "qzPG2Expansions.hpp"
#include "qzPersonStaff.hpp"
#include "qzPlugin.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzSurgery.hpp"
#include "qzTools.hpp"

#include <wx/app.h>
#include <wx/settings.h>
#include <wx/textdlg.h>
#include <wx/weakref.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace qzProviderInboxWidgets {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzHeldControls::cHeld;
using qzI18N::subst;
using qzI18N::tr;
using qzListWidgets::cGenericListSelectorDlg;
using qzListWidgets::cListItems;

using qzGuiHelpers::trimmed;

// The result can still be null if the application has no top window.
wxWindow* parent_or_main(wxWindow* parent) { return parent != nullptr ? parent : wxTheApp->GetTopWindow(); }

void report(std::exception_ptr e) { qzExceptionHandlingWidgets::handle_uncaught_exception_wx(e); }

// The dialog's controls held until a task answers. Both continuations
// share it, and the answer releases it before it goes on: a later hold
// (a dialog opened from the answer, a next write) must see the controls as
// they were before this one.
class cHold {
public:
    explicit cHold(wxWindow* window) : m_held(std::make_shared<std::optional<cHeld>>()) { m_held->emplace(window); }
    void release() const { m_held->reset(); }

private:
    // Copies of a cHold share this one optional. The first release() empties it for all of them,
    // and a further one does nothing.
    std::shared_ptr<std::optional<cHeld>> m_held;
};

// A write of a list dialog on a worker: the dialog held until the answer,
// then `done` (while the dialog lives) and its list read again.
template <class Work, class Done>
void run_for_list(cGenericListSelectorDlg& dlg, const qzTasks::cLifetime& alive, Work work, Done done)
{
    // Taken before the task starts, so the user cannot begin another action in this dialog while
    // the write is under way.
    const cHold held(&dlg);
    qzTasks::submit(
        std::move(work),
        [&dlg, held, done](auto&&... answer) {
            // The order counts: the controls come back first, then `done` runs, and the refresh
            // comes last so that it reads what was just written.
            held.release();
            done(answer...);
            dlg.refresh();
        },
        [held](std::exception_ptr e) {
            held.release();
            report(e);
        },
        {.lifetime = alive.token()});
}

// ---- text expansions ----------------------------------------------------------------

void show_text_expansions(wxWindow* parent)
{
    cGenericListSelectorDlg dlg(parent, {.caption = tr("Editing keyword-based text expansions ..."),
                                         .msg = tr("\nSelect the keyword you want to edit !\n"),
                                         .single_selection = true});
    dlg.set_columns(std::vector<std::string>{tr("Keyword"), tr("Public"), tr("Private"), tr("Owner")});
    // Marks and short keywords under longer headings: as wide as the heading or the widest value.
    dlg.set_column_widths(std::vector<int>(4, wxLIST_AUTOSIZE_USEHEADER));
    dlg.set_refresh_query([] {
        cListItems items;
        std::vector<std::string> keywords;
        for (const auto& k : qzPG2::get_text_expansion_keywords()) {
            // One row per keyword, with a tick for each kind of expansion that exists; a keyword
            // that has both shows two ticks.
            items.rows.emplace_back(std::vector<std::string>{k.keyword, k.public_expansion ? "✔" : "",
                                                             k.private_expansion ? "✔" : "", k.owner});
            keywords.push_back(k.keyword);
        }
        // Each row carries its keyword, so the edit and delete callbacks need not read it from the
        // cells.
        items.data = qzListWidgets::as_row_data(keywords);
        return items;
    });
    dlg.set_ignore_OK_button(true);
    dlg.set_new_callback([&dlg] { return edit_text_expansion(&dlg); });
    dlg.set_edit_callback([&dlg](const qzListWidgets::cItemData* data) {
        // No data means that no row is chosen; false reports that nothing was changed.
        if (data == nullptr) return false;
        return edit_text_expansion(&dlg, data->as<std::string>());
    });
    // At once, without a question: only the user's own expansions go.
    dlg.set_delete_task([](const qzListWidgets::cItemData& data) -> std::optional<qzListWidgets::cDeleteJob> {
        return [keyword = data.as<std::string>()] {
            qzPG2::delete_text_expansion(keyword);
            return qzListWidgets::cDeleteAnswer{.deleted = true};
        };
    });
    dlg.ShowModal();
}

// ---- workplaces ---------------------------------------------------------------------

constexpr qzI18N::cMsgid k_workplaces_caption = qzI18N::tr_noop("Configuring Quorel workplaces ...");

// Accepts both forms a setting can have. An array of "a", 3 and "b" gives {"a", "b"}, as items
// that are not text are skipped; a single text "a" gives {"a"}. No value, an empty text or any
// other kind gives an empty list.
std::vector<std::string> texts_of(const std::optional<qzValue::cValue>& v)
{
    std::vector<std::string> out;
    if (!v) return out;
    if (const auto* a = v->get_if<qzValue::cArray>()) {
        for (const auto& item : a->items)
            if (item.kind() == qzValue::eKind::text) out.push_back(item.as_text());
    } else if (v->kind() == qzValue::eKind::text && !v->as_text().empty()) {
        out.push_back(v->as_text());
    }
    return out;
}

// The counterpart of texts_of(): a single name is stored as an array too, and comes back as the
// same list.
qzValue::cValue text_array(const std::vector<std::string>& names)
{
    qzValue::cArray a;
    for (const auto& n : names) a.items.emplace_back(n);
    return qzValue::cValue(std::move(a));
}

// The stored plugin list of the workplace, empty when none is stored.
// Database work: for a worker.
std::vector<std::string> stored_plugins(const std::string& workplace)
{
    return texts_of(qzCfg::cCfgSQL().get2(qzSurgery::k_plugin_load_order_option, workplace, "workplace"));
}

// Replaces the whole stored list. A refused write becomes an exception, so it reaches the error
// continuation of the task instead of passing for success.
void store_plugins(const std::string& workplace, const std::vector<std::string>& plugins)
{
    if (!qzCfg::cCfgSQL().set(qzSurgery::k_plugin_load_order_option, text_array(plugins), {.workplace = workplace}))
        throw std::runtime_error("cannot store the plugin list of workplace [" + workplace + "]");
}

// The picker over the installed plugins; none for Cancel.
std::optional<std::vector<std::string>> pick_plugins(wxWindow* parent, const std::string& workplace,
                                                     const std::vector<std::string>& current)
{
    qzListWidgets::cItemPickerDlg picker(
        parent, {.title = tr("Configuring workplace plugins ..."),
                 .msg = subst(tr("Pick the plugin(s) to be loaded the next time the client is restarted under the "
                                 "workplace:\n\n    [%s]\n"),
                              {workplace})});
    picker.set_columns({tr("Available plugins")}, std::vector<std::string>{tr("Active plugins")});
    const auto installed = qzPlugin::get_installed_plugins("gui");
    // Rows and data come from the same vector, so the picks come back as plugin names. The same
    // holds for the current picks below.
    picker.set_choices(std::vector<qzListWidgets::cRow>(installed.begin(), installed.end()),
                       qzListWidgets::as_row_data(installed));
    picker.set_picks(std::vector<qzListWidgets::cRow>(current.begin(), current.end()),
                     qzListWidgets::as_row_data(current));
    if (picker.ShowModal() != wxID_OK) return std::nullopt;
    // OK with nothing picked gives an empty list, which differs from the empty optional for
    // Cancel.
    return picker.get_picks<std::string>().value_or(std::vector<std::string>{});
}

// Picks the list and stores it unless it stayed as it was.
void configure_plugins_of(cGenericListSelectorDlg& dlg, const qzTasks::cLifetime& alive, const std::string& workplace,
                          const std::vector<std::string>& current)
{
    auto picked = pick_plugins(&dlg, workplace, current);
    // The comparison looks at the order as well: {"a", "b"} changed to {"b", "a"} is stored,
    // because the setting is a load order. An unchanged list saves the write and the refresh.
    if (!picked || *picked == current) return;
    // The worker gets its own copies of the name and the list, since both locals are gone once
    // this function returns.
    run_for_list(
        dlg, alive, [workplace, plugins = *picked] { store_plugins(workplace, plugins); },
        [workplace] { _log.info("plugin list of workplace [{}] changed", workplace); });
}

bool new_workplace(cGenericListSelectorDlg& dlg, const qzTasks::cLifetime& alive)
{
    wxTextEntryDialog ask(&dlg, to_wx(tr("Enter a descriptive name for the new workplace:")),
                          to_wx(tr(k_workplaces_caption)), wxString(), wxOK | wxCENTRE);
    ask.ShowModal();  // the name counts however the dialog closes
    const std::string name = trimmed(ask.GetValue());
    // Spaces alone do not make a name, as the input is trimmed before this test.
    if (name.empty()) {
        qzGuiHelpers::qz_show_error(tr("Cannot save a new workplace without a name."), tr(k_workplaces_caption));
        return false;
    }
    // Starts from an empty list. Cancel, or OK without a pick, equals that list or gives none, so
    // nothing is written and no plugin list exists for the name.
    configure_plugins_of(dlg, alive, name, {});
    return false;  // a stored list reads the list again
}

// Works in two steps: a worker reads the stored list, and its answer opens the picker on the GUI
// thread. The dialog is held only during the read; a changed list then starts a write with a hold
// of its own.
void edit_workplace(cGenericListSelectorDlg& dlg, const qzTasks::cLifetime& alive, const std::string& workplace)
{
    const cHold held(&dlg);
    qzTasks::submit(
        [workplace] { return stored_plugins(workplace); },
        [&dlg, &alive, held, workplace](std::vector<std::string> current) {
            // Must come before the picker opens. The write started from there takes a new hold,
            // which has to find the controls in their normal state.
            held.release();
            configure_plugins_of(dlg, alive, workplace, current);
        },
        [held](std::exception_ptr e) {
            held.release();
            report(e);
        },
        {.lifetime = alive.token()});
}

// Asks on the GUI thread and returns the job that deletes. An empty result means that nothing is
// to be deleted, either because the workplace is in use or because the user declined.
std::optional<qzListWidgets::cDeleteJob> delete_workplace(cGenericListSelectorDlg& dlg, const std::string& workplace)
{
    // The workplace this client runs under must stay, so it is turned down before any question is
    // asked.
    if (workplace == qzSurgery::qzCurrentPractice().active_workplace()) {
        qzDispatcher::send_statustext(tr("Cannot delete the active workplace."), true);
        return std::nullopt;
    }
    qzGuiHelpers::c2ButtonQuestionDlg ask(
        &dlg, tr("Deleting workplace ..."),
        subst(tr("Are you sure you want to delete this workplace ?\n\n \"%s\"\n"), {workplace}),
        {{.label = tr("Delete"), .tooltip = tr("Yes, delete this workplace."), .is_default = true},
         {.label = tr("Do NOT delete"), .tooltip = tr("No, do NOT delete this workplace")}},
        {.show_checkbox = true,
         .checkbox_msg = tr("delete configuration, too"),
         .checkbox_tooltip = tr("Check this if you want to delete all configuration items\nfor this workplace along "
                                "with the workplace itself.")});
    if (ask.ShowModal() != wxID_YES) return std::nullopt;
    // Read now, because the job runs after the question dialog is gone. Unticked, the
    // configuration is to be kept.
    const bool delete_config = ask.checkbox_is_checked();
    // The deletion needs the database owner's rights, and it works on the connection handed to it
    // rather than opening its own.
    return qzAuthWidgets::owner_delete_job(
        {.procedure = tr("delete workplace")}, [workplace, delete_config](const qzPG2::cConnectionPtr& conn) {
            qzSurgery::delete_workplace(workplace, {.delete_config = delete_config, .conn = conn});
            return qzListWidgets::cDeleteAnswer{.deleted = true};
        });
}

// Suggests the old name with "-2" added, so "lab" becomes "lab-2". Unlike for a new workplace,
// Cancel or an empty name ends this without a message.
void clone_workplace(cGenericListSelectorDlg& dlg, const qzTasks::cLifetime& alive, const std::string& workplace)
{
    wxTextEntryDialog ask(&dlg, to_wx(tr("Enter a name for the new workplace !")), to_wx(tr("Cloning workplace")),
                          to_wx(subst("%s-2", {workplace})));
    if (ask.ShowModal() != wxID_OK) return;
    const std::string name = trimmed(ask.GetValue());
    if (name.empty()) return;
    // Reads the old list and stores it under the new name in one job. A workplace without a stored
    // list is cloned with an empty one.
    run_for_list(
        dlg, alive, [workplace, name] { store_plugins(name, stored_plugins(workplace)); },
        [workplace, name] { _log.info("workplace [{}] cloned as [{}]", workplace, name); });
}

void show_workplaces(wxWindow* parent)
{
    cGenericListSelectorDlg dlg(parent, {.caption = tr(k_workplaces_caption),
                                         .msg = tr("\nSelect the workplace to configure below.\n\nThe currently "
                                                   "active workplace is preselected.\n"),
                                         .single_selection = true});
    // Declared after the dialog and so destroyed before it. Answers tied to its token are then no
    // longer delivered to callbacks that hold a reference to the dialog.
    qzTasks::cLifetime alive;
    dlg.set_columns(std::vector<std::string>{tr("Workplace")});
    // The active workplace is read once, when the dialog opens, and goes into the query as a copy.
    dlg.set_refresh_query([active = qzSurgery::qzCurrentPractice().active_workplace()] {
        cListItems items;
        const auto workplaces = qzSurgery::qzCurrentPractice().workplaces();
        for (std::size_t i = 0; i < workplaces.size(); ++i) {
            items.rows.emplace_back(workplaces[i]);
            // Selections are row numbers: with the rows "front" and "lab" and "lab" active, this
            // stores 1.
            if (workplaces[i] == active) items.selections.push_back(static_cast<long>(i));
        }
        items.data = qzListWidgets::as_row_data(workplaces);
        return items;
    });
    dlg.set_ignore_OK_button(true);
    dlg.set_new_callback([&dlg, &alive] { return new_workplace(dlg, alive); });
    dlg.set_edit_callback([&dlg, &alive](const qzListWidgets::cItemData* data) {
        if (data != nullptr) edit_workplace(dlg, alive, data->as<std::string>());
        // Only a task has been started so far, so there is no change to report. If a write
        // follows, run_for_list() refreshes the list itself.
        return false;
    });
    dlg.set_delete_task([&dlg](const qzListWidgets::cItemData& data) { return delete_workplace(dlg, data.as<std::string>()); });
    dlg.set_left_extra_button(qzListWidgets::cExtraButton{
        tr("Clone"), tr("Clone the selected workplace"), [&dlg, &alive](const qzListWidgets::cItemData* data) {
            if (data != nullptr) clone_workplace(dlg, alive, data->as<std::string>());
            return false;
        }});
    dlg.ShowModal();
}

// ---- the fallback provider -----------------------------------------------------------

void offer_fallback_providers(wxWindow* parent, const std::vector<qzPerson::cStaff>& staff)
{
    // `rows` and `keys` grow together, so the provider in row i has the key at position i.
    std::vector<qzListWidgets::cRow> rows;
    std::vector<qzValue::cValue> keys;
    for (const auto& s : staff) {
        // Skipped before either vector grows; inactive staff are not offered, and the two stay in
        // step.
        if (!s.is_active()) continue;
        std::string name = s.title() ? *s.title() + " " : std::string();
        name += s.firstnames().value_or("") + " " + s.lastnames().value_or("");
        // Shows the translated role, else the raw one, else nothing.
        rows.emplace_back(std::vector<std::string>{s.short_alias(), name, s.l10n_role().value_or(s.role().value_or("")),
                                                   s.comment().value_or("")});
        keys.emplace_back(s.pk_staff());
    }
    // What gets stored is the staff key from `keys`, not the text of the row. The null default
    // stands for no fallback provider.
    qzCfgWidgets::configure_string_from_list_option(
        parent,
        tr("\nPlease select the provider to fall back to in case\nno primary provider is configured for a patient.\n"),
        "patient.fallback_primary_provider",
        {.bias = "user",
         .default_value = qzValue::cValue(),
         .choices = rows,
         .columns = std::vector<std::string>{tr("Alias"), tr("Provider"), tr("Role"), tr("Comment")},
         .data = keys,
         .caption = tr("Configuring fallback primary provider")});
}

// ---- the audit trail -----------------------------------------------------------------

// The owner's connection serves one refresh at a time: a newer refresh may
// start while an older one still reads.
struct cOwnerLink {
    std::mutex mutex;
    qzPG2::cConnectionPtr conn;
};

}  // namespace

// ---- the expansion editor ----------------------------------------------------------------

cTextExpansionEditAreaPnl::cTextExpansionEditAreaPnl(wxWindow* parent, wxWindowID id, std::optional<std::string> keyword)
    : wxgTextExpansionEditAreaPnl(parent, id), m_keyword(std::move(keyword))
{
    // For a new keyword the text field opens once the keyword has something other than spaces, and
    // closes again when it is emptied. For an existing one refresh() decides, since the text must
    // be loaded first.
    m_TCTRL_keyword->Bind(wxEVT_TEXT, [this](wxCommandEvent& event) {
        event.Skip();
        if (!m_keyword) m_TCTRL_expansion->Enable(!trimmed(m_TCTRL_keyword->GetValue()).empty());
    });
    refresh();
}

// Puts the form into one of two states. Without a keyword it is blank, with the keyword and the
// choice of public or private open; with one, both are locked and only the text can be changed,
// after it has been read.
bool cTextExpansionEditAreaPnl::refresh()
{
    for (wxTextCtrl* field : {m_TCTRL_keyword, m_TCTRL_expansion}) show_valid(field, true);
    // ChangeValue sends no text event, so the handler from the constructor does not run in between
    // and the enabling below is set by hand.
    m_TCTRL_expansion->ChangeValue(wxString());
    if (!m_keyword) {
        // A text still being read belongs to the keyword shown before and must not arrive in the
        // blank form.
        m_load.cancel();
        m_TCTRL_keyword->ChangeValue(wxString());
        m_TCTRL_keyword->SetEditable(true);
        m_TCTRL_expansion->Disable();
        m_RBTN_public->SetValue(true);
        m_RBTN_private->Enable();
        m_RBTN_public->Enable();
        m_TCTRL_keyword->SetFocus();
        return true;
    }
    m_TCTRL_keyword->ChangeValue(to_wx(*m_keyword));
    m_TCTRL_keyword->SetEditable(false);
    m_RBTN_private->Disable();
    m_RBTN_public->Disable();
    // Stays locked until the text is there; otherwise the answer would overwrite what the user had
    // typed meanwhile. After a failed read it remains locked.
    m_TCTRL_expansion->Disable();
    m_load.submit([keyword = *m_keyword] { return qzPG2::expand_keyword(keyword); },
                  [this](std::optional<std::string> text) {
                      // A keyword without a text opens an empty field, which the user can fill in.
                      m_TCTRL_expansion->ChangeValue(to_wx(text.value_or("")));
                      m_TCTRL_expansion->Enable();
                      m_TCTRL_expansion->SetFocus();
                  },
                  [](std::exception_ptr e) { report(e); });
    return true;
}

void cTextExpansionEditAreaPnl::show_valid(wxTextCtrl* field, bool valid)
{
    field->SetBackgroundColour(valid ? wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW) : wxColour("pink"));
    field->Refresh();
}

// Marks both fields before it returns, so two gaps are visible at once. The message and the focus
// go to the first one, the keyword before the text.
bool cTextExpansionEditAreaPnl::valid_for_save()
{
    const bool has_keyword = !trimmed(m_TCTRL_keyword->GetValue()).empty();
    const bool has_text = !trimmed(m_TCTRL_expansion->GetValue()).empty();
    show_valid(m_TCTRL_keyword, has_keyword);
    show_valid(m_TCTRL_expansion, has_text);
    if (!has_keyword) {
        qzDispatcher::send_statustext(tr("Cannot save text expansion without keyword."), true);
        m_TCTRL_keyword->SetFocus();
        return false;
    }
    if (!has_text) {
        qzDispatcher::send_statustext(tr("Cannot save text expansion without expansion text."), true);
        m_TCTRL_expansion->SetFocus();
        return false;
    }
    return true;
}

std::optional<cTextExpansionEditAreaPnl::cJob> cTextExpansionEditAreaPnl::save_job()
{
    // While the text is being read its field is empty, so this test comes first and no complaint
    // about missing text appears.
    if (loading() || !valid_for_save()) return std::nullopt;
    // Kept as typed: the check ignores outer spaces, but the stored text retains them. A new
    // keyword, in contrast, is trimmed.
    const std::string text = from_wx(m_TCTRL_expansion->GetValue());
    if (m_keyword)
        return cJob([keyword = *m_keyword, text] {
            // Changes the text only; whether the expansion is public was settled when it was
            // added.
            qzPG2::edit_text_expansion(keyword, text);
            return std::optional<std::string>(keyword);
        });
    return cJob([keyword = trimmed(m_TCTRL_keyword->GetValue()), text, is_public = m_RBTN_public->GetValue()] {
        // An empty answer means that the keyword was refused. saved() turns it into false.
        if (!qzPG2::add_text_expansion(keyword, text, is_public)) return std::optional<std::string>();
        return std::optional<std::string>(keyword);
    });
}

bool cTextExpansionEditAreaPnl::saved(std::optional<std::string> answer)
{
    // Refused: a public one exists, or the user's private one; the dialog stays.
    if (!answer) return false;
    if (!m_keyword) {
        // From here on the panel edits an existing keyword, so the next save_job() changes this
        // expansion instead of trying to add it a second time. The locks below match what
        // refresh() sets for that state.
        m_keyword = std::move(answer);
        m_TCTRL_keyword->SetEditable(false);
        m_RBTN_private->Disable();
        m_RBTN_public->Disable();
    }
    return true;
}

void cTextExpansionEditAreaPnl::save_failed(std::exception_ptr error) { report(error); }

bool edit_text_expansion(wxWindow* parent, std::optional<std::string> keyword)
{
    parent = parent_or_main(parent);
    // Built before `keyword` is moved into the panel on the next line.
    const std::string title =
        keyword ? tr("Editing text expansion") + " \"" + *keyword + "\"" : tr("Adding text expansion");
    auto* panel = new cTextExpansionEditAreaPnl(parent, wxID_ANY, std::move(keyword));
    qzEditAreaTasks::cTaskEditAreaDlg dlg(parent, panel, {.title = title});
    return dlg.ShowModal() == wxID_OK;
}

// ---- the lists -------------------------------------------------------------------------------

void configure_keyword_text_expansion(wxWindow* parent) { show_text_expansions(parent_or_main(parent)); }

void configure_workplace_plugins(wxWindow* parent) { show_workplaces(parent_or_main(parent)); }

void configure_fallback_primary_provider(wxWindow* parent)
{
    parent = parent_or_main(parent);
    // The staff list is read on a worker, and the parent may be closed meanwhile. The weak
    // reference then turns null instead of dangling.
    wxWeakRef<wxWindow> owner(parent);
    const bool had_parent = parent != nullptr;
    qzTasks::submit([] { return qzPerson::get_staff_list(); },
                    [owner, had_parent](std::vector<qzPerson::cStaff> staff) {
                        // Tells a parent that has been destroyed, where the answer is dropped,
                        // from one that was null from the start, where the list is still offered.
                        if (had_parent && !owner) return;
                        offer_fallback_providers(owner.get(), staff);
                    },
                    [](std::exception_ptr e) { report(e); });
}

// False only when no owner connection was obtained; otherwise true once the dialog is closed,
// whatever was done in it.
bool show_audit_trail(wxWindow* parent)
{
    parent = parent_or_main(parent);
    // Shared with the refresh query, so connection and mutex outlive a read that is still running
    // when this function returns.
    auto link = std::make_shared<cOwnerLink>();
    link->conn = qzAuthWidgets::get_dbowner_connection({.procedure = tr("showing audit trail")});
    if (!link->conn) return false;
    cGenericListSelectorDlg dlg(parent, {.caption = tr("Quorel database audit log ..."), .msg = std::string(),
                                         .single_selection = true});
    dlg.set_columns(std::vector<std::string>{tr("When"), tr("Who"), tr("Revisions"), tr("Table"), tr("Event"), "#"});
    // Short values under longer headings: each column as wide as its heading or its widest value.
    dlg.set_column_widths(std::vector<int>(6, wxLIST_AUTOSIZE_USEHEADER));
    dlg.set_refresh_query([link] {
        // Held for the whole read, so a second refresh waits here until the connection is free.
        std::lock_guard lock(link->mutex);
        cListItems items;
        for (const auto& e : qzAuditTrail::get_audit_trail(link->conn))
            items.rows.emplace_back(std::vector<std::string>{e.when, e.by, qzAuditTrail::revisions_text(e), e.table,
                                                             e.event, std::to_string(e.pk_audit)});
        return items;
    });
    dlg.ShowModal();
    return true;
}

}  // namespace qzProviderInboxWidgets
