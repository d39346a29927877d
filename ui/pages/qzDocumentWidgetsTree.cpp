/*
 * Shows the active patient's documents as a tree, on their own or grouped by episode or type, with
 * their parts below, and carries out what its context menus offer. A worker reads the documents,
 * and rebuild() then merges the result into the items on the GUI thread. Items hold only indices
 * into m_docs, so the tree and that list have to change together. Longer actions copy what they
 * need out of m_docs and go through act(), which runs them on a worker and reports back on the GUI
 * thread. A change of patient cancels both kinds of work and empties the tree.
 */
#include "qzDocumentWidgetsTree.hpp"

#include "qzCfg.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzEMRStructWidgets.hpp"
#include "qzForms.hpp"
#include "qzGuiHelpers.hpp"
#include "qzHooks.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPersonPatient.hpp"
#include "qzShellAPI.hpp"
#include "qzSurgery.hpp"
#include "qzTools.hpp"
#include "qzWindowEvents.hpp"

#include <wx/app.h>
#include <wx/dirdlg.h>
#include <wx/utils.h>
#include <wx/wupdlock.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <type_traits>

namespace qzDocumentWidgets {

namespace {

namespace fs = std::filesystem;
using qzDocuments::cDocument;
using qzDocuments::cDocumentPart;
using qzDocuments::cDocumentWithParts;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using qzValue::cValue;

const qzLog2::cLogger _log("qz.ui");

// Marks what still needs a signature: documents with unreviewed parts, parts nobody has signed
// off, and the menu entries that open the review.
constexpr const char* k_writing_hand = "\u270D";
constexpr std::int64_t k_default_chunk_size = 1048576;

// Pads on the left with blanks. Text at least as wide as the column comes back uncut, which also
// keeps the unsigned subtraction from wrapping. With width 2, "3" becomes " 3" and "12" stays as
// it is.
std::string right_aligned(const std::string& text, std::size_t width)
{
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string month_year(const qzDateTime::cDateTime& when)
{
    return qzDateTime::pydt_strftime(when, {.format = "%m/%Y"});
}

// The settings a display or export needs, read on the worker.
struct cExportSettings {
    std::size_t chunk_size = k_default_chunk_size;
    bool block = false;
    std::int64_t review_after_display = 2;
};
// Goes to the configuration in the database, so it is called inside the work given to act(), not
// on the GUI thread. A setting that is missing or null leaves the member's initial value in place.
cExportSettings read_settings(const std::string& workplace)
{
    qzCfg::cCfgSQL cfg;
    cExportSettings s;
    if (auto v = cfg.get2("tarvospace.blob_export_chunk_size", workplace, "workplace",
                          {.default_value = cValue(k_default_chunk_size)});
        v && !v->is_null()) {
        try {
            // A negative number is raised to 0 before the cast: as an unsigned size, -1 would
            // otherwise turn into an enormous chunk.
            s.chunk_size = static_cast<std::size_t>(std::max<std::int64_t>(0, std::stoll(v->to_text())));
        } catch (const std::exception&) {
            _log.warning("export chunk size [{}] is no number, using the default", v->to_text());
        }
    }
    if (auto v = cfg.get2("tarvospace.document_viewer.block_during_view", workplace, "user"); v && !v->is_null())
        s.block = qzCfg::is_true(*v);
    if (auto v = cfg.get2("tarvospace.document_viewer.review_after_display", workplace, "user",
                          {.default_value = cValue(std::int64_t(2))});
        v && !v->is_null()) {
        // stoll throws for text that does not start with a number and for one out of range; both
        // end at 2, the same value as the default.
        try {
            s.review_after_display = std::stoll(v->to_text());
        } catch (const std::exception&) {
            s.review_after_display = 2;
        }
    }
    return s;
}

// Read on the GUI thread when an action is set up and captured by value, so that the worker does
// not have to ask the current practice for it.
std::string workplace()
{
    return qzSurgery::qzCurrentPractice().active_workplace();
}

// An unset and an empty HOME are treated alike: the system's temporary directory takes its place,
// so the export path is not built from an empty base.
fs::path home_dir()
{
    const char* h = std::getenv("HOME");
    return h && *h ? fs::path(h) : fs::temp_directory_path();
}

// For messages and titles only. Script and hook names are built from the untranslated action, so
// they stay the same in every language. An action not listed here comes back as it is.
std::string l10n_action(const std::string& action)
{
    if (action == "print") return tr("print");
    if (action == "fax") return tr("fax");
    if (action == "mail") return tr("mail");
    return action;
}

// The texts of the two failures of a script run on a part or a document.
void show_script_failure(const cScriptOutcome& outcome, const std::string& action, bool whole_document)
{
    const std::map<std::string, std::string> args{{"l10n_action", l10n_action(action)}};
    const std::string title =
        subst(whole_document ? tr("Processing document: %s") : tr("Processing document part: %s"), {l10n_action(action)});
    const std::string given = whole_document ? tr("The command is passed a list of file names.")
                                             : tr("The command is passed the file name.");
    // Built from the raw action, so the names shown are those action_scripts() looks for: "print"
    // gives qz-print_doc and qz-print_doc.bat.
    const std::string scripts = subst(" qz-%s_doc (Unix/Mac) or\n qz-%s_doc.bat (Windows)", {action, action});
    std::string msg;
    if (outcome.outcome == eScriptRun::no_script) {
        msg = subst(whole_document ? tr("Cannot %(l10n_action)s document - %(l10n_action)s command not found.")
                                   : tr("Cannot %(l10n_action)s document part - %(l10n_action)s command not found."),
                    args) +
              "\n\n" + tr("Either of\n") + scripts + "\n" + tr("must be in the execution path.") + "\n\n" + given;
        _log.error("no script to {} a document: {}", action, scripts);
    } else if (outcome.outcome == eScriptRun::nothing_exported) {
        // The only case that says nothing about scripts: one was found, but no file could be
        // written for it to work on.
        msg = tr("Cannot write the document's data into a file.");
    } else {
        msg = subst(whole_document ? tr("Cannot %(l10n_action)s document - %(l10n_action)s command failed.")
                                   : tr("Cannot %(l10n_action)s document part - %(l10n_action)s command failed."),
                    args) +
              "\n\n" + tr("You may need to check and fix either of\n") + scripts + "\n\n" + given;
        _log.error("cannot start [{}] to {} a document", outcome.command, action);
    }
    qzGuiHelpers::qz_show_error(msg, title);
}

}  // namespace

// ---- window-free rules ---------------------------------------------------------------

std::string root_label(std::string_view mode)
{
    // "age" has no branch of its own: it and any unknown mode take the last one, just as
    // compare_documents() falls back to newest first.
    std::string inner;
    if (mode == "review")
        inner = subst(tr("unsigned (%s) on top"), {k_writing_hand});
    else if (mode == "episode")
        inner = tr("sorted by episode");
    else if (mode == "type")
        inner = tr("sorted by type");
    else
        inner = tr("most recent on top");
    return subst(tr("available documents (%s)"), {inner});
}

// The label doubles as the test for change: rebuild() compares it with the text shown and leaves
// the item alone when both are equal. Whatever has to become visible after a refresh must
// therefore be part of it.
std::string document_label(const cDocumentWithParts& entry)
{
    const cDocument& d = entry.document;
    const std::string mark = entry.has_unreviewed_parts ? k_writing_hand : "";
    const std::string comment = d.comment() && !d.comment()->empty() ? " " + *d.comment() : std::string();
    const std::string ref = d.ext_ref() && !d.ext_ref()->empty() ? ", \u00BB" + *d.ext_ref() + "\u00AB" : std::string();
    // The template's width is filled here: subst() puts texts in as they are.
    std::string label = tr("%s%7s %s:%s (%s part(s)%s)");
    // The search runs on the translated template, which may lack the width; then nothing is
    // replaced. The date is padded to 7 below, which "03/2024" fills exactly.
    const auto width_at = label.find("%7s");
    if (width_at != std::string::npos) label.replace(width_at, 3, "%s");
    return subst(label, {mark, right_aligned(month_year(d.clin_when()), 7), qzForms::cut_text(d.l10n_type(), 26),
                         comment, std::to_string(entry.parts.size()), ref});
}

// As with documents, rebuild() compares these labels to decide whether the parts shown can stay,
// so a new review, size or comment must alter the text to be seen.
std::string part_label(const cDocumentPart& p)
{
    // One review of any of the three kinds is enough to drop the writing hand, whether it came
    // from this user, the intended reviewer or someone else.
    const bool signed_off = p.reviewed() || p.reviewed_by_you() || p.reviewed_by_intended_reviewer();
    std::string label = signed_off ? "" : k_writing_hand;
    std::string part = tr("part %2s");
    const auto width_at = part.find("%2s");
    if (width_at != std::string::npos) part.replace(width_at, 3, "%s");
    // The number is padded to two places so that short lists line up: part 3 is shown as " 3",
    // part 12 as "12".
    label += subst(part, {right_aligned(std::to_string(p.seq_idx()), 2)});
    label += " (" + qzTools::size2str(static_cast<std::uintmax_t>(p.size())) + ")";
    if (p.obj_comment() && !p.obj_comment()->empty()) label += ": \u00BB" + *p.obj_comment() + "\u00AB";
    return label;
}

// Negative puts a before b, as the tree's sorting expects. Every mode falls back to the date,
// newest first, when its own criterion ties: in "type" mode two letters of 2023 and 2024 compare
// equal by type, so the one of 2024 comes first. Equal dates give 0.
int compare_documents(std::string_view mode, const cDocumentWithParts& a, const cDocumentWithParts& b)
{
    auto newer_first = [&]() {
        // Compared as UTC instants, so documents dated in different time zones still sort by when
        // they really happened.
        const auto ta = a.document.clin_when().utc, tb = b.document.clin_when().utc;
        return ta > tb ? -1 : (ta < tb ? 1 : 0);
    };
    auto by = [&](const std::string& x, const std::string& y) {
        if (x != y) return x < y ? -1 : 1;
        return newer_first();
    };
    if (mode == "review") {
        if (a.has_unreviewed_parts != b.has_unreviewed_parts) return a.has_unreviewed_parts ? -1 : 1;
        return newer_first();
    }
    if (mode == "episode") return by(a.document.episode(), b.document.episode());
    if (mode == "type") return by(a.document.l10n_type(), b.document.l10n_type());
    return newer_first();
}

// Joins type, date and, if there is one, the external reference. A type "Letter" of 5 March 2024
// with the reference "AB 12" gives "Letter-2024-03-05-AB_12", which then passes through
// safe_file_name(). Blanks are replaced here in the reference only.
std::string export_dir_name(const cDocument& document)
{
    std::string name = document.l10n_type() + "-" + qzDateTime::pydt_strftime(document.clin_when(), {.format = "%Y-%m-%d"});
    if (document.ext_ref() && !document.ext_ref()->empty()) {
        std::string ref = *document.ext_ref();
        std::replace(ref.begin(), ref.end(), ' ', '_');
        name += "-" + ref;
    }
    return qzDocuments::safe_file_name(name);
}

// Makes a directory of its own for each run, so that files of the same name from two runs cannot
// overwrite each other. Throws when that fails, so an existing object has a directory.
cRunFiles::cRunFiles()
{
    // mkdtemp() overwrites the six X in place, so t has to be a writable string and holds the
    // final name only after the call.
    std::string t = (qzTools::process_tmp_dir() / "qz-docs-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr)
        throw fs::filesystem_error("cannot make a directory for the run", t,
                                   std::error_code(errno, std::generic_category()));
    m_dir = t;  // mkdtemp makes it 0700
}

// Takes the exported files with it, so whoever still needs them must hold on to the object. Uses
// the error_code form of remove_all because an exception leaving a destructor would end the
// program; a failure is only logged.
cRunFiles::~cRunFiles()
{
    std::error_code ec;
    fs::remove_all(m_dir, ec);
    if (ec) _log.warning("cannot remove [{}]: {}", m_dir.string(), ec.message());
}

// Returns exactly two names, the plain one first. The callers index [0] and [1] and rely on that.
std::vector<std::string> action_scripts(std::string_view action)
{
    return {"qz-" + std::string(action) + "_doc", "qz-" + std::string(action) + "_doc.bat"};
}

// Starts the first of the scripts that can be found and returns without waiting for it to end. The
// outcome therefore tells whether the program started, not whether it did its work. The keep
// object goes along until the program exits; process_part() and process_document() hand over their
// directory this way, since the script reads the files after this function has returned.
cScriptOutcome run_document_script(const std::vector<std::string>& scripts, const std::vector<std::string>& args,
                                   std::shared_ptr<const void> keep)
{
    std::vector<std::optional<std::string>> candidates(scripts.begin(), scripts.end());
    auto found = qzShellAPI::find_first_binary(candidates);
    if (!found) return {.outcome = eScriptRun::no_script, .command = {}};
    // By convention "--" ends the options, so a file name or reference beginning with a dash is
    // still taken as an argument. The script is thus called as: program, "--", then the arguments.
    std::vector<std::string> argv{"--"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The program found is one word: nothing of it is split or read by a shell.
    const bool started = qzShellAPI::run_words({.words = [&] {
                                                    std::vector<std::string> w{found->program};
                                                    w.insert(w.end(), argv.begin(), argv.end());
                                                    return w;
                                                }(),
                                                .background = true},
                                               {.blocking = false, .keep_until_exit = std::move(keep)});
    return {.outcome = started ? eScriptRun::started : eScriptRun::not_started, .command = found->program};
}

// ---- the tree -------------------------------------------------------------------------------

struct cDocTree::cNode : public wxTreeItemData {
    // Tells how to read the two indices. Group items carry no cNode at all, so node() gives null
    // for them; "group" is not assigned in rebuild().
    enum class eKind { root, group, document, part } kind = eKind::root;
    // An index into m_docs, not a key: it holds only for the list the tree was last built from,
    // and rebuild() renews it on every item it keeps.
    std::size_t doc = 0;
    // Position in the document's list of parts, which is not the sequence index shown in the
    // label. Meaningful only for items of the kind part; documents leave it at 0.
    std::size_t part = 0;
};

cDocTree::cDocTree(wxWindow* parent, wxWindowID id)
    : wxTreeCtrl(parent, id, wxDefaultPosition, wxDefaultSize,
                 wxTR_NO_BUTTONS | wxTR_SINGLE | wxTR_HAS_VARIABLE_ROW_HEIGHT | wxBORDER_NONE),
      cRegetOnPaintMixin(this)
{
    // The menus are built once and used for every click; their entries look up the clicked item
    // through m_menu_doc and m_menu_part.
    build_menus();
    Bind(wxEVT_TREE_ITEM_ACTIVATED, &cDocTree::on_activated, this);
    Bind(wxEVT_TREE_ITEM_RIGHT_CLICK, &cDocTree::on_right_click, this);
    // Emptied before the switch is made, so that no document of the old patient stays on the
    // screen or can be acted on while the new one is being activated.
    qzWindowEvents::subscribe<qzDispatcher::cPatientChanging>(*this, [this](const qzDispatcher::cPatientChanging&) {
        clear();
    });
    qzWindowEvents::subscribe<qzDispatcher::cPatientSelected>(*this, [this](const qzDispatcher::cPatientSelected&) {
        clear();
        _schedule_data_reget();
    });
    // A change without a patient counts as one that may concern us, and the list is read again;
    // one naming another patient is ignored.
    qzWindowEvents::subscribe<qzDispatcher::cRowsChanged>(*this, [this](const qzDispatcher::cRowsChanged& e) {
        // Reviews carry no patient; the others name theirs.
        if (e.of({"blobs.reviewed_doc_objs"}) ||
            (e.of({"blobs.doc_med", "blobs.doc_obj"}) &&
             (!e.pk_identity || e.pk_identity == qzPerson::qzCurrentPatient().pk_identity())))
            _schedule_data_reget();
    });
    // The events above report only later changes, so a tree made while a patient is already active
    // has to ask for its first load itself.
    _schedule_data_reget();
}

cDocTree::~cDocTree() = default;

// None means "age". An unknown mode throws std::invalid_argument before anything has changed. The
// new order appears with the next rebuild; without a patient nothing is read, and the mode is
// simply used by the next load.
void cDocTree::set_sort_mode(const std::optional<std::string>& mode)
{
    const std::string wanted = mode.value_or("age");
    if (wanted == m_sort_mode) return;
    if (std::find(k_sort_modes.begin(), k_sort_modes.end(), wanted) == k_sort_modes.end()) {
        std::string valid;
        for (auto m : k_sort_modes) valid += (valid.empty() ? "" : ", ") + std::string(m);
        throw std::invalid_argument(subst(tr("invalid document tree sort mode [%s], valid modes: %s"), {wanted, valid}));
    }
    m_sort_mode = wanted;
    if (qzPerson::qzCurrentPatient().connected()) _schedule_data_reget();
}

void cDocTree::clear()
{
    // Both are cancelled first: a late list would fill the tree with the previous patient's
    // documents, and a late action would come back with indices into a list that is gone.
    m_load.cancel();
    m_action.cancel();
    // Items go before the documents they index, so no item is left pointing into an empty list.
    DeleteAllItems();
    m_docs.clear();
}

// True means that a read was started, not that the tree is filled: that happens when rebuild()
// gets the result. If the read fails, the user is told and the tree keeps what it showed.
bool cDocTree::_populate_with_data()
{
    qzPerson::qzCurrentPatient current;
    if (!current.connected()) {
        qzDispatcher::send_statustext(tr("Cannot load documents. No active patient."), true);
        return false;
    }
    // Taken out here, so the worker gets a plain number and does not touch the current patient,
    // which may change meanwhile.
    const std::int64_t pk = *current.pk_identity();
    m_load.submit([pk] { return qzDocuments::get_documents_with_parts(pk); },
                  [this](std::vector<cDocumentWithParts> docs) { rebuild(std::move(docs)); },
                  [](std::exception_ptr e) {
                      _log.error("cannot read the documents: {}", qzLog2::describe_exception(e));
                      qzGuiHelpers::qz_show_error(tr("Error searching documents."), tr("loading document list"));
                  });
    return true;
}

// Null stands for an invalid item as well as for a group, which has no data. Code that must tell
// the two apart has to check the item first.
const cDocTree::cNode* cDocTree::node(const wxTreeItemId& item) const
{
    if (!item.IsOk()) return nullptr;
    return dynamic_cast<const cNode*>(GetItemData(item));
}

// Gives the document for a part's item too, and null for the root and the groups. The pointer
// leads into m_docs and is good only until the next rebuild() or clear().
const cDocumentWithParts* cDocTree::document_of(const wxTreeItemId& item) const
{
    const cNode* n = node(item);
    if (n == nullptr || (n->kind != cNode::eKind::document && n->kind != cNode::eKind::part)) return nullptr;
    return &m_docs.at(n->doc);
}

// Merges a fresh list into the items in four steps: note what is shown, reuse or add an item for
// each document, delete what was not met again, then swap m_docs and sort. A switch from "age" to
// "type" looks documents up under their type instead of "", so they are made anew below their
// groups.
void cDocTree::rebuild(std::vector<cDocumentWithParts> docs)
{
    wxWindowUpdateLocker freeze(this);
    // The items of documents read again as they were stay: the tree
    // measures the text of every new item on the GUI thread, which for a
    // long list took most of the time of a refresh (a review, a new
    // document, the page raised again). Items are found by the group they
    // are in ("" for the root) and their document.
    wxTreeItemId root = GetRootItem();
    if (!root.IsOk()) root = AddRoot(to_wx(root_label(m_sort_mode)), -1, -1, new cNode{});
    if (const wxString label = to_wx(root_label(m_sort_mode)); GetItemText(root) != label) SetItemText(root, label);
    // Filled while m_docs is still the old list, the one the items' indices refer to. This is why
    // m_docs is replaced only near the end.
    std::map<std::pair<std::string, std::int64_t>, wxTreeItemId> shown;
    std::map<std::string, wxTreeItemId> groups;
    for (const auto& child : children_of(root)) {
        const cNode* n = node(child);
        if (n != nullptr && n->kind == cNode::eKind::document) {
            shown.emplace(std::pair{std::string(), m_docs[n->doc].document.pk()}, child);
        } else if (n == nullptr) {
            // A group has no key besides its label, so the text is read back and must match the
            // episode or type it was made from.
            const std::string key = from_wx(GetItemText(child));
            groups.emplace(key, child);
            for (const auto& doc : children_of(child))
                if (const cNode* d = node(doc); d != nullptr && d->kind == cNode::eKind::document)
                    shown.emplace(std::pair{key, m_docs[d->doc].document.pk()}, doc);
        }
    }
    const bool grouped = m_sort_mode == "episode" || m_sort_mode == "type";
    std::set<std::string> used_groups;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const auto& entry = docs[i];
        wxTreeItemId parent = root;
        std::string key;
        if (grouped) {
            key = m_sort_mode == "episode" ? entry.document.episode() : entry.document.l10n_type();
            auto it = groups.find(key);
            if (it == groups.end()) {
                // Group nodes carry no data of their own: they sort by label.
                auto group = AppendItem(root, to_wx(key));
                SetItemBold(group);
                SetItemHasChildren(group, true);
                it = groups.emplace(key, group).first;
            }
            // Groups not entered here are removed at the end, for example when the last document
            // of an episode has been deleted.
            used_groups.insert(key);
            parent = it->second;
        }
        const wxString label = to_wx(document_label(entry));
        wxTreeItemId doc_item;
        if (auto it = shown.find({key, entry.document.pk()}); it != shown.end()) {
            doc_item = it->second;
            // Taking the item out means that what remains in shown afterwards are exactly the
            // items to delete.
            shown.erase(it);
            // The document may have moved within the new list, from position 5 to 6 when a newer
            // one was added, say. A kept item needs its new index even if its label is unchanged.
            dynamic_cast<cNode*>(GetItemData(doc_item))->doc = i;
            if (GetItemText(doc_item) != label) SetItemText(doc_item, label);
        } else {
            // The tree owns the data once the item is appended and deletes it together with the
            // item.
            auto* data = new cNode{};
            data->kind = cNode::eKind::document;
            data->doc = i;
            doc_item = AppendItem(parent, label, -1, -1, data);
        }
        SetItemHasChildren(doc_item, !entry.parts.empty());
        // A document's parts are few: they go in anew unless their labels are
        // those shown.
        const auto parts = children_of(doc_item);
        // The counts are compared first, so the loop below can use one index for both lists. A
        // document without parts and without children counts as the same and is left alone.
        bool same = parts.size() == entry.parts.size();
        for (std::size_t j = 0; same && j < parts.size(); ++j)
            same = GetItemText(parts[j]) == to_wx(part_label(entry.parts[j]));
        if (same) {
            // Shown by their sequence index, as read.
            for (std::size_t j = 0; j < parts.size(); ++j) {
                auto* p = dynamic_cast<cNode*>(GetItemData(parts[j]));
                p->doc = i;
                p->part = j;
            }
            continue;
        }
        // One differing label replaces all parts of this document. Other documents keep their
        // items.
        DeleteChildren(doc_item);
        for (std::size_t j = 0; j < entry.parts.size(); ++j) {
            auto* p = new cNode{};
            p->kind = cNode::eKind::part;
            p->doc = i;
            p->part = j;
            AppendItem(doc_item, to_wx(part_label(entry.parts[j])), -1, -1, p);
        }
    }
    // What was not read again goes, and the groups left empty.
    for (const auto& [key, item] : shown) Delete(item);
    for (auto it = groups.begin(); it != groups.end();) {
        if (used_groups.contains(it->first)) {
            ++it;
            continue;
        }
        Delete(it->second);
        it = groups.erase(it);
    }
    // From here on the indices in the items and the list agree again. Sorting has to wait for
    // this, since OnCompareItems() looks up the documents through m_docs.
    m_docs = std::move(docs);
    SetItemHasChildren(root, !m_docs.empty());
    if (m_docs.empty()) return;
    sort_below(root);
    SelectItem(root);
    Expand(root);
    for (const auto& [key, group] : groups) Expand(group);
}

// Collects the ids up front, so callers can change or delete items without disturbing a running
// iteration.
std::vector<wxTreeItemId> cDocTree::children_of(const wxTreeItemId& item) const
{
    std::vector<wxTreeItemId> out;
    wxTreeItemIdValue cookie;
    for (auto c = GetFirstChild(item, cookie); c.IsOk(); c = GetNextChild(item, cookie)) out.push_back(c);
    return out;
}

// SortChildren() orders one level only, hence the recursion: groups by label, then the documents
// in each, then the parts of each document. Leaves return at once.
void cDocTree::sort_below(const wxTreeItemId& item)
{
    if (GetChildrenCount(item, false) == 0) return;
    SortChildren(item);
    wxTreeItemIdValue cookie;
    for (auto child = GetFirstChild(item, cookie); child.IsOk(); child = GetNextChild(item, cookie)) sort_below(child);
}

// Called by SortChildren() for two items with the same parent. Two items without data are groups
// and go by label; documents follow the sort mode, and parts their sequence index. Pairs that do
// not match in kind count as equal.
int cDocTree::OnCompareItems(const wxTreeItemId& item1, const wxTreeItemId& item2)
{
    if (!item1.IsOk() || !item2.IsOk()) return 0;
    const cNode* a = node(item1);
    const cNode* b = node(item2);
    if (!a && !b) {
        const std::string la = from_wx(GetItemText(item1)), lb = from_wx(GetItemText(item2));
        return la < lb ? -1 : (la > lb ? 1 : 0);
    }
    if (!a || !b || a->kind != b->kind) return 0;
    if (a->kind == cNode::eKind::document) return compare_documents(m_sort_mode, m_docs[a->doc], m_docs[b->doc]);
    if (a->kind == cNode::eKind::part) {
        const auto sa = m_docs[a->doc].parts[a->part].seq_idx(), sb = m_docs[b->doc].parts[b->part].seq_idx();
        return sa < sb ? -1 : (sa > sb ? 1 : 0);
    }
    return 0;
}

void cDocTree::on_activated(wxTreeEvent& event)
{
    const cNode* n = node(event.GetItem());
    if (!n) return;
    if (n->kind == cNode::eKind::document) {
        if (IsExpanded(event.GetItem()))
            Collapse(event.GetItem());
        else
            Expand(event.GetItem());
    } else if (n->kind == cNode::eKind::part) {
        display_part(n->doc, n->part);
    }
}

// Entries capture only this and read m_menu_doc and m_menu_part when chosen, so on_right_click()
// must set both before a menu opens.
void cDocTree::build_menus()
{
    const std::string sign = subst(tr("%s Sign/Edit properties"), {k_writing_hand});
    auto add = [this](wxMenu& menu, const std::string& label, std::function<void()> action) {
        const int id = wxWindow::NewControlId();
        menu.Append(id, to_wx(label));
        menu.Bind(wxEVT_MENU, [action = std::move(action)](wxCommandEvent&) { action(); }, id);
    };
    m_part_menu = std::make_unique<wxMenu>(to_wx(tr("part menu")));
    add(*m_part_menu, tr("Display part"), [this] { display_part(m_menu_doc, m_menu_part); });
    add(*m_part_menu, sign, [this] { review(m_menu_doc, m_menu_part); });
    m_part_menu->AppendSeparator();
    add(*m_part_menu, tr("Print part"), [this] { process_part(m_menu_doc, m_menu_part, "print"); });
    add(*m_part_menu, tr("Fax part"), [this] { process_part(m_menu_doc, m_menu_part, "fax"); });
    add(*m_part_menu, tr("Mail part"), [this] { process_part(m_menu_doc, m_menu_part, "mail"); });
    m_part_menu->AppendSeparator();
    // Only the id and its handler are set up here. The entry itself is added by on_right_click()
    // for the time of one popup, and only for parts of a patient photograph.
    m_photo_id = wxWindow::NewControlId();
    m_part_menu->Bind(wxEVT_MENU, [this](wxCommandEvent&) { activate_photograph(m_menu_doc, m_menu_part); },
                      m_photo_id);

    m_doc_menu = std::make_unique<wxMenu>(to_wx(tr("document menu")));
    add(*m_doc_menu, sign, [this] { review(m_menu_doc, std::nullopt); });
    m_doc_menu->AppendSeparator();
    add(*m_doc_menu, tr("Print all parts"), [this] { process_document(m_menu_doc, "print"); });
    add(*m_doc_menu, tr("Fax all parts"), [this] { process_document(m_menu_doc, "fax"); });
    add(*m_doc_menu, tr("Mail all parts"), [this] { process_document(m_menu_doc, "mail"); });
    add(*m_doc_menu, tr("Export all parts"), [this] { export_document(m_menu_doc); });
    m_doc_menu->AppendSeparator();
    add(*m_doc_menu, tr("Delete document"), [this] { delete_document(m_menu_doc); });
    add(*m_doc_menu, tr("Access external original"), [this] { access_external_original(m_menu_doc); });
    add(*m_doc_menu, tr("Edit corresponding encounter"), [this] { edit_encounter(m_menu_doc); });
    add(*m_doc_menu, tr("Select corresponding encounter"), [this] { select_encounter(m_menu_doc); });
    add(*m_doc_menu, tr("Manage descriptions"), [this] { manage_descriptions(m_menu_doc); });
}

void cDocTree::on_right_click(wxTreeEvent& event)
{
    const cNode* n = node(event.GetItem());
    // The root and the groups have no menu.
    if (!n || (n->kind != cNode::eKind::document && n->kind != cNode::eKind::part)) return;
    m_menu_doc = n->doc;
    m_menu_part = n->part;
    if (n->kind == cNode::eKind::document) {
        PopupMenu(m_doc_menu.get());
        return;
    }
    const bool photo = m_docs[n->doc].document.type() == qzDocuments::DOCUMENT_TYPE_PATIENT_PHOTOGRAPH;
    if (photo) m_part_menu->Append(m_photo_id, to_wx(tr("Activate as current photo")));
    PopupMenu(m_part_menu.get());
    // PopupMenu() returns once the menu is closed, so the entry can go again here. Left in, it
    // would show up for parts of other documents and be doubled at the next photograph.
    if (photo) m_part_menu->Delete(m_photo_id);
}

// Runs work on a worker and then done on the GUI thread, with its result if it has one. An
// exception from work ends in the error box instead and done is not called, so work may simply
// throw to report a failure. Work should own copies of all it uses, as the tree can be rebuilt
// meanwhile.
template <class Work, class Done>
void cDocTree::act(Work work, Done done)
{
    using R = std::invoke_result_t<Work&>;
    // Ends with the continuations, on the GUI thread.
    auto busy = std::make_shared<wxBusyCursor>();
    // Holds busy as the success path does, so the busy cursor lasts until both continuations have
    // been released, whichever of them runs.
    auto failed = [busy](std::exception_ptr e) {
        _log.error("document action failed: {}", qzLog2::describe_exception(e));
        qzGuiHelpers::qz_show_error(qzLog2::describe_exception(e), tr("Documents"));
    };
    if constexpr (std::is_void_v<R>)
        m_action.submit(std::move(work), [busy, done = std::move(done)]() mutable { done(); }, failed);
    else
        m_action.submit(std::move(work), [busy, done = std::move(done)](R value) mutable { done(std::move(value)); },
                        failed);
}

// ---- actions ---------------------------------------------------------------------------------

void cDocTree::display_part(std::size_t doc, std::size_t part_idx)
{
    if (doc >= m_docs.size() || part_idx >= m_docs[doc].parts.size()) return;
    cDocumentPart part = m_docs[doc].parts[part_idx];
    if (part.size() == 0) {
        _log.error("part [{}] holds no data, not shown", part.pk());
        qzGuiHelpers::qz_show_error(tr("Document part does not seem to exist in database !"), tr("showing document"));
        return;
    }
    // Carries both answers back from the worker, as the error box and the review dialog may only
    // be opened on the GUI thread.
    struct cShown {
        qzResult::cResult<void> shown = qzResult::cResult<void>::success();
        bool open_review = false;
    };
    act(
        [part, wp = workplace()]() mutable {
            const auto settings = read_settings(wp);
            cShown out;
            out.shown = part.display_via_mime({.chunk_size = settings.chunk_size, .block = settings.block});
            // A part that could not be shown must not lead to a request to sign it.
            if (!out.shown.ok()) return out;
            if (settings.review_after_display == 1) out.open_review = true;
            // 1 asks for a review after every display, 2 only while the current user has none on
            // this part, and other values never ask. With 2, reviews by colleagues alone still
            // open the dialog; one of the user's own keeps it closed.
            if (settings.review_after_display == 2) {
                auto reviews = part.get_reviews();
                out.open_review = std::none_of(reviews.begin(), reviews.end(),
                                               [](const qzDocuments::cReview& r) { return r.is_your_review; });
            }
            return out;
        },
        [this, doc, part_idx](cShown shown) {
            if (!shown.shown.ok()) {
                qzGuiHelpers::qz_show_error(subst(tr("Cannot display document part:\n%s"), {shown.shown.message()}),
                                            tr("showing document"));
                return;
            }
            if (shown.open_review) review(doc, part_idx);
        });
}

// Without a part index the whole document is under review, and its first part, if there is one,
// stands in as the part to show. The subject holds copies. The list is read again only if the
// dialog reports a change.
void cDocTree::review(std::size_t doc, std::optional<std::size_t> part)
{
    if (doc >= m_docs.size()) return;
    const auto& entry = m_docs[doc];
    cReviewSubject subject{.document = entry.document, .part = std::nullopt, .whole_document = !part};
    if (part && *part < entry.parts.size())
        subject.part = entry.parts[*part];
    else if (!entry.parts.empty())
        subject.part = entry.parts.front();
    if (review_document(this, std::move(subject))) _schedule_data_reget();
}

void cDocTree::process_part(std::size_t doc, std::size_t part_idx, const std::string& action)
{
    if (doc >= m_docs.size() || part_idx >= m_docs[doc].parts.size()) return;
    act(
        [part = m_docs[doc].parts[part_idx], action, wp = workplace()]() mutable {
            // The hook runs before the search for the script, so it is called even if the action
            // then fails for want of one.
            qzHooks::run_hook_script("before_" + action + "_doc_part");
            const auto scripts = action_scripts(action);
            // Checked before the export, so that no patient data is written to disk when there is
            // no program to hand it to.
            if (!qzShellAPI::find_first_binary({scripts[0], scripts[1]}))
                return cScriptOutcome{.outcome = eScriptRun::no_script, .command = {}};
            // Shared, so that the directory outlives this function if the script starts, and
            // disappears on return if nothing was written.
            auto files = std::make_shared<cRunFiles>();
            std::string name = qzDocuments::safe_file_name(qzTools::trim(part.filename().value_or("")));
            // A part without a usable file name is called after its sequence index, such as
            // "part_3".
            if (name.empty()) name = "part_" + std::to_string(part.seq_idx());
            auto written = part.export_to_file({.chunk_size = read_settings(wp).chunk_size,
                                                .filename = files->dir() / name});
            if (!written) return cScriptOutcome{.outcome = eScriptRun::nothing_exported, .command = {}};
            return run_document_script(scripts, {written->string()}, files);
        },
        [action](cScriptOutcome outcome) {
            if (outcome.outcome != eScriptRun::started) show_script_failure(outcome, action, false);
        });
}

// Like process_part(), but the script is called once with the files of all parts as its arguments
// instead of a single one.
void cDocTree::process_document(std::size_t doc, const std::string& action)
{
    if (doc >= m_docs.size()) return;
    act(
        [document = m_docs[doc].document, action, wp = workplace()]() mutable {
            qzHooks::run_hook_script("before_" + action + "_doc");
            const auto scripts = action_scripts(action);
            if (!qzShellAPI::find_first_binary({scripts[0], scripts[1]}))
                return cScriptOutcome{.outcome = eScriptRun::no_script, .command = {}};
            auto files = std::make_shared<cRunFiles>();
            std::vector<std::string> args;
            // Entries without a path are parts that were not written; they are left out of the
            // arguments. Only when no file at all remains is the script not run.
            for (const auto& f : document.export_parts_to_files(files->dir(), read_settings(wp).chunk_size))
                if (f) args.push_back(f->string());
            if (args.empty()) return cScriptOutcome{.outcome = eScriptRun::nothing_exported, .command = {}};
            return run_document_script(scripts, args, files);
        },
        [action](cScriptOutcome outcome) {
            if (outcome.outcome != eScriptRun::started) show_script_failure(outcome, action, true);
        });
}

void cDocTree::export_document(std::size_t doc)
{
    if (doc >= m_docs.size()) return;
    cDocument document = m_docs[doc].document;
    // Needed for the name of the patient's directory; without an active patient there is no
    // export.
    auto patient = qzPerson::qzCurrentPatient().patient();
    if (!patient) return;
    const fs::path docs_dir = home_dir() / "quorel" / "export" / "docs";
    const fs::path patient_dir = docs_dir / qzDocuments::safe_file_name(patient->get_dirname());
    const fs::path default_dir = patient_dir / export_dir_name(document);
    std::error_code ec;
    // Makes only the general folders above the patient's. The error is not looked at, because a
    // missing folder shows up in the mkdir calls that follow, which log it.
    fs::create_directories(docs_dir, ec);
    // Patient data: the folders made here are the user's alone. One that is
    // there already keeps its modes: it may be a link to a folder shared
    // with another program, and a change would go through the link.
    for (const auto& dir : {patient_dir, default_dir})
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            _log.warning("cannot create the export directory [{}]: {}", dir.string(), std::strerror(errno));
    wxDirDialog dlg(this, to_wx(tr("Save document into directory ...")), to_wx(default_dir.string()),
                    wxDD_DEFAULT_STYLE);
    if (dlg.ShowModal() != wxID_OK) return;
    // The user may have chosen a directory other than the one proposed, so the export and the
    // message use the dialog's path.
    const fs::path target = from_wx(dlg.GetPath());
    act(
        [document, target, wp = workplace()]() mutable {
            std::size_t n = 0;
            for (const auto& f : document.export_parts_to_files(target, read_settings(wp).chunk_size))
                if (f) ++n;
            return n;
        },
        [target](std::size_t n) {
            qzDispatcher::send_statustext(subst(tr("Successfully exported %s parts into the directory [%s]."),
                                                {std::to_string(n), target.string()}));
        });
}

void cDocTree::delete_document(std::size_t doc)
{
    if (doc >= m_docs.size()) return;
    auto yes = qzGuiHelpers::qz_show_question(tr("Are you sure you want to delete the document ?"),
                                              tr("Deleting document"));
    if (!yes.value_or(false)) return;
    const auto pk = m_docs[doc].document.pk();
    // Fetched here along with the key, so the worker receives two plain numbers and needs neither
    // the tree nor the current patient.
    const auto encounter = qzPerson::qzCurrentPatient().patient()->get_emr()->active_encounter().pk();
    // The tree follows through the change notification.
    act([pk, encounter] { qzDocuments::delete_document(pk, encounter); }, [] {});
}

void cDocTree::access_external_original(std::size_t doc)
{
    if (doc >= m_docs.size()) return;
    const cDocument& d = m_docs[doc].document;
    if (!d.ext_ref() || d.ext_ref()->empty()) {
        qzDispatcher::send_statustext(tr("This document has no external reference."), true);
        return;
    }
    act(
        [type = d.type(), ref = *d.ext_ref()] {
            qzHooks::run_hook_script("before_external_doc_access");
            // Passes the type and the reference, in this order. No files are exported, so there is
            // nothing to keep until the script ends.
            return run_document_script({"qz_access_external_doc.sh", "qz_access_external_doc.bat"}, {type, ref});
        },
        [](cScriptOutcome outcome) {
            const std::string title = tr("Accessing external document");
            if (outcome.outcome == eScriptRun::no_script) {
                _log.error("no script to access external documents");
                qzGuiHelpers::qz_show_error(
                    tr("Cannot access external document - access command not found.\n\nEither of "
                       "qz_access_external_doc.sh or *.bat must be\nin the execution path. The command will be "
                       "passed the\ndocument type and the reference URL for processing."),
                    title);
            } else if (outcome.outcome != eScriptRun::started) {
                _log.error("cannot start [{}]", outcome.command);
                qzGuiHelpers::qz_show_error(
                    tr("Cannot access external document - access command failed.\n\nYou may need to check and fix "
                       "either of\n qz_access_external_doc.sh (Unix/Mac) or\n qz_access_external_doc.bat "
                       "(Windows)\n\nThe command is passed the document type and the\nexternal reference URL on the "
                       "command line."),
                    title);
            }
        });
}

void cDocTree::edit_encounter(std::size_t doc)
{
    if (doc >= m_docs.size()) return;
    // Loaded afresh by key on the worker, since the document holds no more than the encounter's
    // key; the editor opens once the record is there.
    act([pk = m_docs[doc].document.pk_encounter()] { return qzEMRStructItems::cEncounter::load_existing(pk); },
        [this](qzEMRStructItems::cEncounter encounter) { qzEMRStructWidgets::edit_encounter(this, encounter); });
}

void cDocTree::select_encounter(std::size_t doc)
{
    if (doc >= m_docs.size()) return;
    auto picked = qzEMRStructWidgets::select_encounters({.parent = this, .single_selection = true});
    auto* encounters = std::get_if<std::vector<qzEMRStructItems::cEncounter>>(&picked);
    // A cancelled dialog and an empty selection both leave the document as it is.
    if (!encounters || encounters->empty()) return;
    // Changed on a copy: m_docs keeps the old encounter until the save has succeeded and the list
    // has been read again, so a failed save leaves the tree showing what is stored.
    auto document = m_docs[doc].document;
    document.set_pk_encounter(encounters->front().pk());
    act(
        [document]() mutable {
            auto saved = document.save();
            // save() reports a failure in its result; thrown from here, it reaches the error box
            // of act() and the list is not read again.
            if (!saved) throw std::runtime_error(saved.message());
        },
        [this] { _schedule_data_reget(); });
}

void cDocTree::manage_descriptions(std::size_t doc)
{
    if (doc >= m_docs.size()) return;
    manage_document_descriptions(this, m_docs[doc].document);
}

void cDocTree::activate_photograph(std::size_t doc, std::size_t part_idx)
{
    if (doc >= m_docs.size() || part_idx >= m_docs[doc].parts.size()) return;
    act([part = m_docs[doc].parts[part_idx]]() mutable { part.set_as_active_photograph(); },
        [this] { _schedule_data_reget(); });
}

// ---- the panel ---------------------------------------------------------------------------------

cSelectablySortedDocTreePnl::cSelectablySortedDocTreePnl(wxWindow* parent, wxWindowID id)
    : wxgSelectablySortedDocTreePnl(parent, id)
{
}

// The one path for all four buttons, also usable from code: it sets the tree's mode and brings the
// buttons in line with it. SetValue() sends no event, so this does not call itself again. An
// unknown mode throws in set_sort_mode() before any button changes.
void cSelectablySortedDocTreePnl::sort_by(std::string_view mode)
{
    m_doc_tree->set_sort_mode(std::string(mode));
    m_doc_tree->SetFocus();
    wxRadioButton* button = mode == "review"    ? m_rbtn_sort_by_review
                            : mode == "episode" ? m_rbtn_sort_by_episode
                            : mode == "type"    ? m_rbtn_sort_by_type
                                                : m_rbtn_sort_by_age;
    button->SetValue(true);
}

void cSelectablySortedDocTreePnl::_on_sort_by_age_selected(wxCommandEvent&) { sort_by("age"); }
void cSelectablySortedDocTreePnl::_on_sort_by_review_selected(wxCommandEvent&) { sort_by("review"); }
void cSelectablySortedDocTreePnl::_on_sort_by_episode_selected(wxCommandEvent&) { sort_by("episode"); }
void cSelectablySortedDocTreePnl::_on_sort_by_type_selected(wxCommandEvent&) { sort_by("type"); }

}  // namespace qzDocumentWidgets
