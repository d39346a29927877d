#pragma once
// The "EMR tree" page: the active patient's record as a tree of health
// issues, episodes and encounters, with the text of the chosen node and its
// visual notes beside it, and per-node menus that reach the record's
// editors.
//
// The record is read on a task worker, through the exporter's tree sink,
// into a model in memory, in two steps: the issues with their episodes,
// which the window shows at once, then the encounters, which it takes in
// when they arrive. A node's children are added to the window only when it
// is first opened, so that a long record never holds up the window. The
// details of a node are also built on a worker. GUI thread only.

#include "qzEMRExport.hpp"
#include "qzPlugin.hpp"
#include "qzSlicedText.hpp"
#include "qzTasks.hpp"

#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/treectrl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class wxRadioButton;
class wxSplitterWindow;
class wxTextCtrl;

namespace qzVisualSoapWidgets {
class cVisualSoapPresenterPnl;
}

namespace qzEMRBrowser {

// The record as the exporter hands it over: every node with its label,
// data, bold state and children, sorted. Filled on a worker, then only read.
class cTreeModel : public qzEMRExport::cTreeSink {
public:
    cTreeModel();
    // The root is node 0.
    cNode root() override { return 0; }
    cNode append_child(cNode parent, const std::string& label) override;
    void set_data(cNode node, qzEMRExport::cNodeData data) override;
    const qzEMRExport::cNodeData& get_data(cNode node) const override;
    void set_has_children(cNode node, bool has_children) override;
    void set_bold(cNode node, bool bold) override;
    void sort_children(cNode node, const qzEMRExport::cSortKeyOf& key_of) override;

    struct cItem {
        std::string label{};
        qzEMRExport::cNodeData data{};
        bool has_children = false;
        bool bold = false;
        std::vector<cNode> children{};
    };
    const cItem& item(cNode node) const { return m_nodes.at(node); }
    std::size_t size() const { return m_nodes.size(); }

    // Root label and tooltip, from the patient.
    std::string root_label;
    std::string root_tooltip;
    // The episode nodes, below which the second step adds the encounters.
    qzEMRExport::cEpisodeNodes episode_nodes;
    // Whether the encounters are in.
    bool complete = false;

private:
    std::vector<cItem> m_nodes;
};

// Reads the issues and episodes of the patient's record into a model: the
// worker's first step. `emr` is the patient's opened record (shared, only
// read here).
std::shared_ptr<const cTreeModel> load_tree_model(std::int64_t pk_patient,
                                                  std::shared_ptr<qzClinicalRecord::cClinicalRecord> emr);
// The second step: a copy of the first step's model (its nodes keep their
// handles) with the encounters below the episodes.
std::shared_ptr<const cTreeModel> load_encounters(const cTreeModel& first, std::int64_t pk_patient,
                                                  std::shared_ptr<qzClinicalRecord::cClinicalRecord> emr);

// What a node shows when the mouse rests on it (the root's is
// computed with the model).
std::string node_tooltip(const qzEMRExport::cNodeData& data);

enum class eDetailsMode { details, journal };

// The text shown for a node: reads the database (any thread). The root's
// is the record's summary, which gives ages at the patient's `dob`.
std::string node_details(const qzEMRExport::cNodeData& data, std::optional<std::int64_t> parent_episode,
                         eDetailsMode mode, std::int64_t pk_patient, std::optional<qzDateTime::cDateTime> dob,
                         const std::shared_ptr<qzClinicalRecord::cClinicalRecord>& emr);

class cEMRTree : public wxTreeCtrl {
public:
    explicit cEMRTree(wxWindow* parent, wxWindowID id = wxID_ANY);

    // Without an active patient the status text and false; else the tree
    // is read again (its nodes follow) and true.
    bool refresh();
    // Where a node's text goes, in slices (an issue's journal can hold most of a record).
    void set_narrative_display(wxTextCtrl* text);
    void set_image_display(qzVisualSoapWidgets::cVisualSoapPresenterPnl* strip) { m_strip = strip; }

    // "details" or "journal"; anything else is std::invalid_argument. A
    // change renders the selected node again.
    std::string details_display_mode() const;
    void set_details_display_mode(const std::string& mode);

    // For tests and the benchmark: the tree (either step) or a node's text
    // is on its way; the issues and episodes are on their way.
    bool loading() const { return m_load.pending() || m_encounters.pending(); }
    bool loading_issues() const { return m_load.pending(); }
    bool rendering() const { return m_details.pending() || (m_fill && m_fill->filling()); }
    bool deleting() const;
    // What the root shows when the mouse rests on it.
    std::string root_tooltip() const { return m_model ? m_model->root_tooltip : std::string(" "); }
    // The data of a node (none for the root and unknown items).
    const qzEMRExport::cNodeData* data_of(const wxTreeItemId& item) const;
    // The model node behind an item.
    std::optional<qzEMRExport::cTreeSink::cNode> node_of(const wxTreeItemId& item) const;
    // The context menu of the item, as it would open (for tests).
    std::unique_ptr<wxMenu> context_menu(const wxTreeItemId& item);
    // Adds the children of the item from the model, once.
    void fill_children(const wxTreeItemId& item);
    // Expands the root and, down to `depth` (1 issues, 2 episodes), every
    // node above it; deeper ones are collapsed.
    void open_to_level(int depth);

private:
    void show_model(std::shared_ptr<const cTreeModel> model);
    void take_encounters(std::shared_ptr<const cTreeModel> model);
    bool item_has_children(const cTreeModel::cItem& item) const;
    wxTreeItemId add_node(const wxTreeItemId& parent, qzEMRExport::cTreeSink::cNode node);
    // `again`: also when the text shown (or on its way) is the selected
    // node's already.
    void render_selected(bool again = false);
    // The node's text read on a worker, into the display.
    void submit_details(const qzEMRExport::cNodeData& data, std::optional<std::int64_t> episode);
    std::optional<std::int64_t> parent_episode(const wxTreeItemId& item) const;

    void on_expanding(wxTreeEvent& event);
    void on_selection_changed(wxTreeEvent& event);
    void on_tooltip(wxTreeEvent& event);
    void on_item_menu(wxTreeEvent& event);

    void edit_episode(const qzEMRStructItems::cEpisode& episode);
    void delete_episode(const qzEMRStructItems::cEpisode& episode);
    void promote_episode(qzEMRStructItems::cEpisode episode);
    void delete_issue(const qzEMRStructItems::cHealthIssue& issue);
    void run_delete(std::int64_t pk, bool episode);

    wxTextCtrl* m_narrative = nullptr;
    std::optional<qzSlicedText::cSlicedFill> m_fill;  // into m_narrative
    qzVisualSoapWidgets::cVisualSoapPresenterPnl* m_strip = nullptr;
    eDetailsMode m_mode = eDetailsMode::details;
    std::optional<std::int64_t> m_patient;
    std::optional<qzDateTime::cDateTime> m_dob;
    std::shared_ptr<qzClinicalRecord::cClinicalRecord> m_emr;
    // The text shown, or on its way, is the root's summary of the record
    // last read (refresh() asks for it before the tree arrives).
    bool m_root_text = false;
    // While the items are replaced: their selection changes show nothing.
    bool m_replacing = false;
    std::shared_ptr<const cTreeModel> m_model;
    std::vector<qzTasks::cTask> m_deletes;
    qzTasks::cLatest m_details;
    qzTasks::cLatest m_load;
    qzTasks::cLatest m_encounters;
    qzTasks::cLifetime m_lifetime;  // last: its end drops the answers of the deletes
};

class cScrolledEMRTreePnl : public wxScrolledWindow {
public:
    explicit cScrolledEMRTreePnl(wxWindow* parent, wxWindowID id = wxID_ANY);
    bool repopulate_ui();
    cEMRTree* tree() const { return m_emr_tree; }

private:
    cEMRTree* m_emr_tree;
};

class cSplittedEMRTreeBrowserPnl : public wxPanel, public qzPlugin::cRepopulatable {
public:
    explicit cSplittedEMRTreeBrowserPnl(wxWindow* parent, wxWindowID id = wxID_ANY);
    void repopulate_ui() override;

    cEMRTree* tree() const { return m_pnl_emr_tree->tree(); }
    wxTextCtrl* details() const { return m_TCTRL_item_details; }
    wxRadioButton* details_button() const { return m_RBTN_details; }
    wxRadioButton* journal_button() const { return m_RBTN_journal; }

private:
    wxSplitterWindow* m_splitter_browser;
    cScrolledEMRTreePnl* m_pnl_emr_tree;
    wxRadioButton* m_RBTN_details;
    wxRadioButton* m_RBTN_journal;
    wxTextCtrl* m_TCTRL_item_details;
    qzVisualSoapWidgets::cVisualSoapPresenterPnl* m_PNL_visual_soap;
};

}  // namespace qzEMRBrowser

class qzEMRBrowserPlugin : public qzPlugin::cNotebookPlugin {
public:
    static constexpr const char* k_class_name = "qzEMRBrowserPlugin";

    std::string class_name() const override { return k_class_name; }
    std::string name() const override;
    wxWindow* GetWidget(wxWindow* parent) override;
    std::optional<qzPlugin::cMenuInfo> MenuInfo() const override;
    bool can_receive_focus() override { return _verify_patient_avail(); }
};
