#pragma once
// The Documents page: the active patient's documents as a tree of documents
// and their parts in one of four orders, with the actions on a part or a
// whole document (display, review, print, fax, mail, export, delete, the
// external original, the encounter, descriptions, the patient photograph).
//
// The tree is read on a task worker whenever it is painted stale (a change
// of patient, of sort order, of the patient's documents), one read per
// burst of changes. A part is written to a private file in chunks and shown
// from a worker as well; the scripts get their files as arguments after
// "--", without a shell, from a private directory of each run that goes when
// the script ends (or at exit).
//
// GUI thread only.

#include "wxgSelectablySortedDocTreePnl.hpp"

#include "qzDocumentWidgets.hpp"
#include "qzDocuments.hpp"
#include "qzPlugin.hpp"
#include "qzRegetMixin.hpp"
#include "qzTasks.hpp"

#include <wx/menu.h>
#include <wx/treectrl.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzDocumentWidgets {

// ---- window-free rules ---------------------------------------------------------------

inline constexpr std::array<std::string_view, 4> k_sort_modes{"age", "review", "episode", "type"};

// "available documents (most recent on top)" and its siblings.
std::string root_label(std::string_view mode);
// "✍ 05/2026 lab report: blood count (2 part(s), »REF«)".
std::string document_label(const qzDocuments::cDocumentWithParts& doc);
// "✍part  1 (12 Bytes): »comment«".
std::string part_label(const qzDocuments::cDocumentPart& part);
// Negative when `a` sorts before `b` in that mode.
int compare_documents(std::string_view mode, const qzDocuments::cDocumentWithParts& a,
                      const qzDocuments::cDocumentWithParts& b);

// The name of a document's export directory: translated type, "-", the
// clinical date as "%Y-%m-%d", and "-" with the reference (blanks as "_").
std::string export_dir_name(const qzDocuments::cDocument& document);

// The files of one script run: a private directory (0700) that is removed,
// with what was written into it, when the last holder lets go (the script
// has ended) or at exit.
class cRunFiles {
public:
    cRunFiles();
    ~cRunFiles();
    cRunFiles(const cRunFiles&) = delete;
    cRunFiles& operator=(const cRunFiles&) = delete;
    const std::filesystem::path& dir() const { return m_dir; }

private:
    std::filesystem::path m_dir;
};

// The scripts a document action looks for: "qz-<action>_doc" and
// "qz-<action>_doc.bat" (the first found wins).
std::vector<std::string> action_scripts(std::string_view action);

// What one script run came to.
enum class eScriptRun { started, no_script, nothing_exported, not_started };
struct cScriptOutcome {
    eScriptRun outcome = eScriptRun::not_started;
    std::string command;  // the program found
};
// Finds the first of `scripts` and starts it in the background with "--"
// and the arguments; `keep` is held until it ends. Any thread.
cScriptOutcome run_document_script(const std::vector<std::string>& scripts, const std::vector<std::string>& args,
                                   std::shared_ptr<const void> keep = {});

// ---- the tree -------------------------------------------------------------------------------

class cDocTree : public wxTreeCtrl, public qzRegetMixin::cRegetOnPaintMixin {
public:
    explicit cDocTree(wxWindow* parent, wxWindowID id = wxID_ANY);
    ~cDocTree() override;

    const std::string& sort_mode() const { return m_sort_mode; }
    // None is "age"; the same mode again does nothing; a name outside the
    // four is std::invalid_argument. With a patient the tree is read again.
    void set_sort_mode(const std::optional<std::string>& mode);

    // A read of the tree is on its way.
    bool filling() const { return m_load.pending(); }
    // What the tree shows, as read.
    const std::vector<qzDocuments::cDocumentWithParts>& documents() const { return m_docs; }
    // The document an item (a document's or a part's) stands for; none for
    // the root and the groups.
    const qzDocuments::cDocumentWithParts* document_of(const wxTreeItemId& item) const;

    // The actions of the context menus, on documents and parts the tree
    // shows. Each runs its slow part on a worker.
    void display_part(std::size_t doc, std::size_t part);
    void review(std::size_t doc, std::optional<std::size_t> part);
    void process_part(std::size_t doc, std::size_t part, const std::string& action);
    void process_document(std::size_t doc, const std::string& action);
    void export_document(std::size_t doc);
    void delete_document(std::size_t doc);
    void access_external_original(std::size_t doc);
    void edit_encounter(std::size_t doc);
    void select_encounter(std::size_t doc);
    void manage_descriptions(std::size_t doc);
    void activate_photograph(std::size_t doc, std::size_t part);

    // An action's worker part is on its way.
    bool acting() const { return m_action.pending(); }

protected:
    bool _populate_with_data() override;
    int OnCompareItems(const wxTreeItemId& item1, const wxTreeItemId& item2) override;

private:
    struct cNode;
    const cNode* node(const wxTreeItemId& item) const;
    void rebuild(std::vector<qzDocuments::cDocumentWithParts> docs);
    std::vector<wxTreeItemId> children_of(const wxTreeItemId& item) const;
    void sort_below(const wxTreeItemId& item);
    void build_menus();
    void on_activated(wxTreeEvent& event);
    void on_right_click(wxTreeEvent& event);
    void clear();
    // Runs an action's work on a worker under the busy cursor.
    template <class Work, class Done>
    void act(Work work, Done done);

    std::string m_sort_mode = "age";
    std::vector<qzDocuments::cDocumentWithParts> m_docs;
    std::unique_ptr<wxMenu> m_part_menu;
    std::unique_ptr<wxMenu> m_doc_menu;
    int m_photo_id = wxID_NONE;
    // The subject of the menu that is up.
    std::size_t m_menu_doc = 0;
    std::size_t m_menu_part = 0;
    // Last: their ends drop what is still on its way.
    qzTasks::cLatest m_load;
    qzTasks::cLatest m_action;
};

class cSelectablySortedDocTreePnl : public wxGladeWidgets::wxgSelectablySortedDocTreePnl<cDocTree>,
                                    public qzPlugin::cRepopulatable {
public:
    explicit cSelectablySortedDocTreePnl(wxWindow* parent, wxWindowID id = wxID_ANY);

    cDocTree& tree() { return *m_doc_tree; }
    void repopulate_ui() override { m_doc_tree->repopulate_ui(); }

    // What the radio buttons do, also from code: the tree's order, its
    // focus, and the button checked.
    void _on_sort_by_age_selected(wxCommandEvent& event) override;
    void _on_sort_by_review_selected(wxCommandEvent& event) override;
    void _on_sort_by_episode_selected(wxCommandEvent& event) override;
    void _on_sort_by_type_selected(wxCommandEvent& event) override;
    void sort_by(std::string_view mode);
};

}  // namespace qzDocumentWidgets
