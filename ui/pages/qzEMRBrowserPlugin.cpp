/*
 * Shows the active patient's record as a tree of health issues, episodes and encounters, next to a
 * text and an image display for the selected node. A worker builds the model in two steps, issues
 * and episodes first, encounters second, and the tree turns it into window items as branches are
 * opened. An item holds a node index into the current model, so the second model must keep the
 * indices of the first. Selecting a node has its text rendered on a worker. Changed episodes and
 * issues lead to a new read of the whole tree, changed narrative to a new rendering of the
 * selected node.
 */
#include "qzEMRBrowserPlugin.hpp"

#include "qzAllergyWidgets.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDemographicsWidgetsNotebook.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzEMRStructWidgets.hpp"
#include "qzEMRStructWidgetsEpisodes.hpp"
#include "qzEMRStructWidgetsIssues.hpp"
#include "qzEMRStructWidgetsProcedures.hpp"
#include "qzEMRStructWidgetsStays.hpp"
#include "qzExceptions.hpp"
#include "qzExceptionText.hpp"
#include "qzGuiHelpers.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzNarrativeWidgetsTools.hpp"
#include "qzPerson.hpp"
#include "qzPersonPatient.hpp"
#include "qzPersonStaff.hpp"
#include "qzTools.hpp"
#include "qzVaccWidgets.hpp"
#include "qzVisualSoapWidgets.hpp"
#include "qzWindowEvents.hpp"

#include <wx/menu.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>
#include <wx/wupdlock.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

namespace qzEMRBrowser {

namespace {

const qzLog2::cLogger _log("qz.ui");

using qzEMRExport::cNodeData;
using qzEMRStructItems::cDummyHealthIssue;
using qzEMRStructItems::cEncounter;
using qzEMRStructItems::cEpisode;
using qzEMRStructItems::cHealthIssue;
using qzGuiHelpers::from_wx;
using qzGuiHelpers::to_wx;
using qzI18N::subst;
using qzI18N::tr;
using cNode = qzEMRExport::cTreeSink::cNode;

// What a window item carries: its model node, and whether its children
// have been added yet.
class cNodeItem : public wxTreeItemData {
public:
    explicit cNodeItem(cNode node) : node(node) {}
    cNode node;
    // Set by fill_children() when it has dealt with the children. It stays false for an episode
    // opened before its encounters arrived, so that take_encounters() can still fill it.
    bool filled = false;
};

// Cuts line breaks at both ends and keeps those inside: "\nab\n\ncd\n" becomes "ab\n\ncd". Empty
// text, or text of nothing but breaks, becomes a single blank.
std::string strip_breaks(std::string text)
{
    const auto first = text.find_first_not_of('\n');
    if (first == std::string::npos) return " ";
    const auto last = text.find_last_not_of('\n');
    text = text.substr(first, last - first + 1);
    return text.empty() ? " " : text;
}

// Puts together the patient's tooltip: name, dates and age, comment, primary provider, emergency
// contact. load_tree_model() calls it on the worker and keeps the text in the model, so hovering
// does not have to collect these again.
std::string root_tooltip(qzPerson::cIdentity& patient)
{
    std::string tip = patient.get_description_gender() + "\n";
    const auto born = patient.dob();
    const auto gender = patient.gender().value_or("");
    const auto& symbols = qzPerson::map_gender2symbol();
    // A missing or unknown gender shows as "?". The test comes first because at() throws for a key
    // that is not in the map.
    const std::string symbol = symbols.contains(gender) ? symbols.at(gender) : std::string("?");
    if (const auto died = patient.deceased()) {
        tip += " " + symbol + "  " + qzDateTime::format_dob(born, {.format = "%d.%b %Y"}) +
               " - " + qzDateTime::pydt_strftime(*died, {.format = "%d.%b %Y"}) + " (" + patient.get_medical_age() +
               ")\n\n";
    } else {
        tip += " " + symbol + "  " +
               qzDateTime::format_dob(born, {.format = "%d %b %Y"}) + " (" +
               patient.get_medical_age() + ")\n\n";
    }
    if (const auto comment = patient.comment().value_or(""); !comment.empty()) tip += comment + "\n\n";
    if (const auto provider = patient.primary_provider()) {
        const std::string title = provider->title().value_or("");
        tip += tr("Primary provider in this praxis") + ":\n";
        // A provider without a title gets the salutation for the gender instead.
        tip += " " + (title.empty() ? qzPerson::map_gender2salutation(provider->gender().value_or("")) : title) + " " +
               provider->firstnames().value_or("") + " " + provider->lastnames().value_or("") + " (" +
               provider->short_alias() + ")";
        if (!provider->is_active()) tip += " [" + tr("inactive") + "]";
        tip += "\n\n";
    }
    const auto contact = patient.emergency_contact().value_or("");
    auto contact_person = patient.emergency_contact_in_database();
    if (!contact.empty() || contact_person) {
        tip += tr("In case of emergency contact:") + "\n";
        if (!contact.empty())
            tip += qzTools::wrap(contact, {.width = 60, .initial_indent = " ", .subsequent_indent = " "}) + "\n";
        if (contact_person) tip += " " + contact_person->get_description_gender() + "\n";
    }
    // The sections end in line breaks so that an optional one can be left out without changing the
    // others; the surplus at the end is cut here.
    return strip_breaks(tip);
}

// Monostate is a node that stands for no issue, episode or encounter, like the empty cNodeData{}
// with which refresh() asks for the root's text.
bool is_root_like(const cNodeData& data) { return std::holds_alternative<std::monostate>(data); }

}  // namespace

// ---- the model ----------------------------------------------------------------------

cTreeModel::cTreeModel() { m_nodes.push_back({}); }

// A handle is the node's index, and 0 is the root made by the constructor. New nodes go to the
// end, so existing handles keep their meaning, in a copy of the model too. The parent is looked up
// after the push, so no reference to it has to outlive the growth; an unknown parent makes at()
// throw.
cNode cTreeModel::append_child(cNode parent, const std::string& label)
{
    cItem item;
    item.label = label;
    m_nodes.push_back(std::move(item));
    const cNode node = m_nodes.size() - 1;
    m_nodes.at(parent).children.push_back(node);
    return node;
}

void cTreeModel::set_data(cNode node, cNodeData data) { m_nodes.at(node).data = std::move(data); }
const cNodeData& cTreeModel::get_data(cNode node) const { return m_nodes.at(node).data; }
void cTreeModel::set_has_children(cNode node, bool has_children) { m_nodes.at(node).has_children = has_children; }
void cTreeModel::set_bold(cNode node, bool bold) { m_nodes.at(node).bold = bold; }

// Each child's key is computed once, then the pairs are sorted by key alone. The sort is stable:
// children with equal keys keep their order. Handles do not change, just their order in the
// parent's list: children 4 and 7 with the keys B and A become 7 and 4.
void cTreeModel::sort_children(cNode node, const qzEMRExport::cSortKeyOf& key_of)
{
    auto& children = m_nodes.at(node).children;
    std::vector<std::pair<qzEMRExport::cSortKey, cNode>> keyed;
    keyed.reserve(children.size());
    for (cNode c : children) keyed.emplace_back(key_of(m_nodes.at(c).data), c);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i) children[i] = keyed[i].second;
}

// The first step, for a quick first view: issues and episodes. The episode nodes that
// add_issue_level() returns are kept in the model, as load_encounters() needs them to know where
// encounters go. Without such nodes the model is complete at once and refresh() starts no second
// read.
std::shared_ptr<const cTreeModel> load_tree_model(std::int64_t pk_patient,
                                                  std::shared_ptr<qzClinicalRecord::cClinicalRecord> emr)
{
    // A person of its own: the worker shares only the record, which it reads.
    auto patient = qzPerson::cPatient::load_shared(pk_patient);
    patient->adopt_emr(std::move(emr));
    auto model = std::make_shared<cTreeModel>();
    model->root_label = subst(tr("EMR of %(lastnames)s, %(firstnames)s"),
                              std::map<std::string, std::string>{
                                  {"lastnames", patient->lastnames().value_or("")},
                                  {"firstnames", patient->firstnames().value_or("")}});
    model->root_tooltip = root_tooltip(*patient);
    qzEMRExport::cEmrExport exporter({}, nullptr, patient);
    model->episode_nodes = exporter.add_issue_level(*model);
    model->complete = model->episode_nodes.empty();
    return model;
}

// The second step works on a copy, because the window may be showing the first model at the same
// time. append_child() puts the encounters behind the copied nodes, so an index held by a window
// item means the same node in both models.
std::shared_ptr<const cTreeModel> load_encounters(const cTreeModel& first, std::int64_t pk_patient,
                                                  std::shared_ptr<qzClinicalRecord::cClinicalRecord> emr)
{
    auto patient = qzPerson::cPatient::load_shared(pk_patient);
    patient->adopt_emr(std::move(emr));
    auto model = std::make_shared<cTreeModel>(first);
    qzEMRExport::cEmrExport exporter({}, nullptr, patient);
    exporter.add_encounter_level(*model, model->episode_nodes);
    model->complete = true;
    return model;
}

// Covers encounters, episodes and issues. The remaining kinds give a blank here; on_tooltip()
// handles them before it gets this far.
std::string node_tooltip(const cNodeData& data)
{
    if (const auto* enc = std::get_if<cEncounter>(&data)) {
        const auto hm = [](const qzDateTime::cDateTime& t) {
            return qzDateTime::pydt_strftime(t, {.format = "%H:%M"});
        };
        return qzDateTime::pydt_strftime(enc->started(), {.format = "%x"}) + "  " + enc->l10n_type() + "  " +
               hm(enc->started()) + " - " + hm(enc->last_affirmed()) + "\n\n" + tr("RFE: ") +
               enc->reason_for_encounter().value_or("") + "\n" + tr("AOE: ") +
               enc->assessment_of_encounter().value_or("");
    }
    if (const auto* ep = std::get_if<cEpisode>(&data)) {
        std::string tip;
        if (ep->diagnostic_certainty_classification()) tip += ep->diagnostic_certainty_description() + "\n\n";
        tip += (ep->is_open() ? tr("ongoing episode") : tr("closed episode")) + "\n";
        if (ep->summary()) tip += "\n" + *ep->summary();
        return strip_breaks(tip);
    }
    if (const auto* issue = std::get_if<cHealthIssue>(&data)) {
        std::string tip;
        if (issue->is_confidential()) tip += tr("*** CONFIDENTIAL ***") + "\n\n";
        if (issue->diagnostic_certainty_classification()) tip += issue->diagnostic_certainty_description() + "\n";
        // The laterality "na" is treated like none and gets no line.
        if (issue->laterality() && *issue->laterality() != "na") tip += issue->laterality_description() + "\n";
        if (issue->is_active()) tip += tr("active") + "\n";
        if (issue->clinically_relevant()) tip += tr("clinically relevant") + "\n";
        if (issue->is_cause_of_death()) tip += tr("contributed to death") + "\n";
        // The grouping line brings its own blank line; the other branch adds one, so the summary
        // is set off in both cases. If nothing came before it, strip_breaks() removes the leading
        // break.
        if (issue->grouping())
            tip += subst(tr("Grouping: %s"), {*issue->grouping()}) + "\n\n";
        else
            tip += "\n";
        tip += issue->summary().value_or("");
        return strip_breaks(tip);
    }
    return " ";
}

// Renders a node on the worker from what it is handed, without touching the tree. The mode matters
// for issues and episodes; the pool and the encounters read the same in both. The root matches
// none of the types and falls through to the record's summary, or to empty text without a record.
std::string node_details(const cNodeData& data, std::optional<std::int64_t> parent_episode, eDetailsMode mode,
                         std::int64_t pk_patient, std::optional<qzDateTime::cDateTime> dob,
                         const std::shared_ptr<qzClinicalRecord::cClinicalRecord>& emr)
{
    const bool journal = mode == eDetailsMode::journal;
    if (const auto* issue = std::get_if<cHealthIssue>(&data))
        return journal ? issue->format_as_journal({.left_margin = 1}) : issue->format(pk_patient, 1);
    if (const auto* pool = std::get_if<cDummyHealthIssue>(&data))
        return tr("Pool of unassociated episodes:") + "\n\n  \"" + pool->description + "\"";
    if (const auto* ep = std::get_if<cEpisode>(&data))
        return journal ? ep->format_as_journal({.left_margin = 1}) : ep->format(pk_patient, 1);
    if (const auto* enc = std::get_if<cEncounter>(&data)) {
        qzEMRStructItems::cEncounterFormatOptions options{.with_soap = true,
                                                          .left_margin = 1,
                                                          .patient = pk_patient,
                                                          .with_co_encountlet_hints = true};
        // An encounter can appear under several episodes, so the one it was selected under is
        // named: below episode 12, options.episodes is {12}.
        if (parent_episode) options.episodes = std::vector<std::int64_t>{*parent_episode};
        return enc->format(options);
    }
    return emr ? emr->format_summary(dob) : std::string();
}

// ---- the tree --------------------------------------------------------------------------

cEMRTree::cEMRTree(wxWindow* parent, wxWindowID id)
    : wxTreeCtrl(parent, id, wxDefaultPosition, wxDefaultSize,
                 wxTR_HAS_BUTTONS | wxTR_SINGLE | wxBORDER_NONE)
{
    SetName("_emr_tree");
    Bind(wxEVT_TREE_ITEM_EXPANDING, &cEMRTree::on_expanding, this);
    Bind(wxEVT_TREE_SEL_CHANGED, &cEMRTree::on_selection_changed, this);
    Bind(wxEVT_TREE_ITEM_GETTOOLTIP, &cEMRTree::on_tooltip, this);
    Bind(wxEVT_TREE_ITEM_MENU, &cEMRTree::on_item_menu, this);
    // Changes for another patient, or before the first refresh() has set m_patient, are ignored.
    // Episodes and issues are nodes, so a change there needs a new read. Narrative leaves the
    // nodes as they are and needs just the text again, with `again` set because the root would
    // otherwise keep what it shows.
    qzWindowEvents::subscribe<qzDispatcher::cRowsChanged>(*this, [this](const qzDispatcher::cRowsChanged& e) {
        if (!m_patient || !e.concerns(*m_patient)) return;
        if (e.of({"clin.episode", "clin.health_issue"}))
            refresh();
        else if (e.of({"clin.clin_narrative"}))
            render_selected(true);
    });
}

void cEMRTree::set_narrative_display(wxTextCtrl* text)
{
    // The filler works on the control, so it is replaced along with it. Null leaves the tree
    // without either; refresh() and render_selected() test m_narrative, so submit_details() is not
    // reached without a filler.
    m_fill.reset();
    m_narrative = text;
    if (text != nullptr) m_fill.emplace(text);
}

// True means that a read was started, not that the tree is up: show_model() runs when the worker
// has answered. Without a patient the tree keeps what it showed.
bool cEMRTree::refresh()
{
    const auto& patient = qzPerson::qzCurrentPatient().patient();
    if (!patient) {
        qzDispatcher::send_statustext(tr("Cannot load clinical narrative. No active patient."), false);
        return false;
    }
    // Patient, birth date and record are kept here because later renderings and the second read
    // use them, rather than whoever is the active patient by then.
    m_patient = patient->ID();
    m_dob = patient->dob();
    m_emr = patient->get_emr();
    // The new tree opens on the root: its summary, a read of its own, goes
    // alongside the tree's instead of after it.
    if (m_narrative != nullptr) {
        if (m_strip != nullptr) m_strip->clear();
        submit_details(cNodeData{}, std::nullopt);
        // Tells render_selected() that the root's text is already on its way, so selecting the
        // root in show_model() does not request it a second time.
        m_root_text = true;
    }
    // Serves both steps. It reports and leaves the tree alone: if the encounters cannot be read,
    // the issues and episodes of the first step stay up.
    const auto failed = [](std::exception_ptr e) {
        _log.error("cannot read the record tree: {}", qzExceptionText::error_text(e));
        qzDispatcher::send_statustext(tr("Cannot load clinical narrative."), true);
    };
    // The encounters of the tree being replaced are of no use any more.
    m_encounters.cancel();
    // The key and the record pointer are captured as copies, so the worker does not read members
    // that the GUI thread may change.
    m_load.submit([pk = *m_patient, emr = m_emr] { return load_tree_model(pk, emr); },
                  [this, failed](std::shared_ptr<const cTreeModel> model) {
                      show_model(model);
                      // Complete already means there were no episode nodes, hence no encounters to
                      // fetch.
                      if (model->complete) return;
                      // Submitted after the first model is shown, since take_encounters() expects
                      // the items of that model in the window. The model goes along as the base to
                      // which the encounters are added.
                      m_encounters.submit(
                          [first = std::move(model), pk = *m_patient, emr = m_emr] {
                              return load_encounters(*first, pk, emr);
                          },
                          [this](std::shared_ptr<const cTreeModel> full) { take_encounters(std::move(full)); },
                          failed);
                  },
                  failed);
    return true;
}

void cEMRTree::show_model(std::shared_ptr<const cTreeModel> model)
{
    // Holds back painting while the items are taken down and built again, which would flicker.
    wxWindowUpdateLocker freeze(this);
    {
        // The old items point into the old model: none while they go.
        m_replacing = true;
        // Deleting items can raise selection events. With m_replacing set they render nothing, and
        // with no model data_of() gives null instead of looking up an old index in a new model.
        m_model.reset();
        DeleteAllItems();
        m_model = std::move(model);
        // Handle 0 is the node that the model's constructor creates.
        const auto root = AddRoot(to_wx(m_model->root_label), -1, -1, new cNodeItem(0));
        SetItemHasChildren(root, true);
        fill_children(root);
        m_replacing = false;
    }
    const auto root = GetRootItem();
    // m_replacing is down again, so an event raised by this selection renders the root. The direct
    // call at the end serves when no event comes; if both happen, m_root_text turns the repeat
    // into nothing.
    SelectItem(root);
    Expand(root);
    render_selected();
}

void cEMRTree::take_encounters(std::shared_ptr<const cTreeModel> model)
{
    // The nodes of the first step keep their handles in the full model, so
    // the items shown stay valid; the episodes opened meanwhile get their
    // encounters now.
    wxWindowUpdateLocker freeze(this);
    // The swap comes first: the loops below look up the items' nodes in the full model, and
    // item_has_children() now sees it as complete.
    m_model = std::move(model);
    const auto root = GetRootItem();
    if (!root.IsOk()) return;
    wxTreeItemIdValue cookie;
    for (auto issue = GetFirstChild(root, cookie); issue.IsOk(); issue = GetNextChild(root, cookie)) {
        wxTreeItemIdValue inner;
        for (auto ep = GetFirstChild(issue, inner); ep.IsOk(); ep = GetNextChild(issue, inner)) {
            const auto node = node_of(ep);
            if (!node) continue;
            // An episode for which no encounters came loses its expand button here.
            SetItemHasChildren(ep, item_has_children(m_model->item(*node)));
            // A closed episode needs nothing more now: on_expanding() fills it when it is opened.
            if (!IsExpanded(ep)) continue;
            fill_children(ep);
            // An item without children cannot stay open: open it again now.
            Collapse(ep);
            Expand(ep);
        }
    }
}

// For an episode flagged has_children but with an empty child list this is true while the
// encounters are still being read and false once the model is complete. A node without the flag
// gives false at either time.
bool cEMRTree::item_has_children(const cTreeModel::cItem& item) const
{
    // Until the encounters are in, an episode shows what the first step
    // found; afterwards only a node with children can be opened.
    return item.has_children && (!item.children.empty() || !m_model->complete);
}

wxTreeItemId cEMRTree::add_node(const wxTreeItemId& parent, cNode node)
{
    const auto& item = m_model->item(node);
    // The control owns the item data and deletes it with the item.
    const auto id = AppendItem(parent, to_wx(item.label), -1, -1, new cNodeItem(node));
    // Shows the expand button although no child items exist yet; they are added when the branch is
    // opened, which keeps a large record quick to show.
    SetItemHasChildren(id, item_has_children(item));
    if (item.bold) SetItemBold(id, true);
    return id;
}

// Adds one level of items below an item, once: without the `filled` test a branch closed and
// opened again would show its children twice. An item without node data, or a tree without a
// model, is left alone.
void cEMRTree::fill_children(const wxTreeItemId& item)
{
    auto* data = item.IsOk() ? dynamic_cast<cNodeItem*>(GetItemData(item)) : nullptr;
    if (data == nullptr || data->filled || !m_model) return;
    const auto& children = m_model->item(data->node).children;
    // An episode opened before its encounters arrived is filled when they do.
    if (children.empty() && !m_model->complete) return;
    // Also set for an empty list in a complete model, as nothing further will come for that node.
    data->filled = true;
    for (cNode child : children) add_node(item, child);
}

void cEMRTree::on_expanding(wxTreeEvent& event)
{
    // This event arrives before the branch opens, so the children are there in time. Skip() lets
    // the control's own handling go on.
    fill_children(event.GetItem());
    event.Skip();
}

// None for an invalid item, such as the empty selection or the parent of the root, and for an item
// without node data.
std::optional<cNode> cEMRTree::node_of(const wxTreeItemId& item) const
{
    if (!item.IsOk()) return std::nullopt;
    const auto* data = dynamic_cast<const cNodeItem*>(GetItemData(item));
    if (data == nullptr) return std::nullopt;
    return data->node;
}

// The pointer leads into m_model and is valid until that is replaced. Code that needs the data for
// longer has to copy it, as submit_details() and context_menu() do. Null also while show_model()
// replaces the items.
const cNodeData* cEMRTree::data_of(const wxTreeItemId& item) const
{
    const auto node = node_of(item);
    if (!node || !m_model) return nullptr;
    return &m_model->item(*node).data;
}

// The key of the episode directly above the item. An encounter below an episode has one; an issue,
// whose parent is the root, and an episode, whose parent is an issue or the pool, have none.
std::optional<std::int64_t> cEMRTree::parent_episode(const wxTreeItemId& item) const
{
    if (!item.IsOk() || item == GetRootItem()) return std::nullopt;
    const auto* data = data_of(GetItemParent(item));
    if (const auto* ep = data ? std::get_if<cEpisode>(data) : nullptr) return ep->pk();
    return std::nullopt;
}

std::string cEMRTree::details_display_mode() const
{
    return m_mode == eDetailsMode::details ? "details" : "journal";
}

// An unknown name throws before m_mode is touched, and the current mode again returns without a
// new rendering.
void cEMRTree::set_details_display_mode(const std::string& mode)
{
    eDetailsMode wanted;
    if (mode == "details")
        wanted = eDetailsMode::details;
    else if (mode == "journal")
        wanted = eDetailsMode::journal;
    else
        throw std::invalid_argument("details display mode must be [details] or [journal], not [" + mode + "]");
    if (wanted == m_mode) return;
    m_mode = wanted;
    // No `again` is needed: node_details() gives the root the same text in both modes, so with the
    // root selected the text may stay.
    render_selected();
}

void cEMRTree::on_selection_changed(wxTreeEvent& event)
{
    // While show_model() exchanges the items, a selection event concerns an item on its way out.
    if (!m_replacing) render_selected();
    event.Skip();
}

// Brings text and images in line with the selection. Selecting the root twice renders it once
// unless `again` is set; the other nodes are rendered on each call.
void cEMRTree::render_selected(bool again)
{
    const auto item = GetSelection();
    const auto* data = data_of(item);
    if (m_narrative == nullptr || data == nullptr || !m_patient) {
        // With no node or no text control, a rendering still under way is dropped, so that its
        // text does not appear later without a node to match. The flag is cleared so that the root
        // is rendered when it is selected next.
        m_details.cancel();
        m_root_text = false;
        if (m_strip != nullptr) m_strip->clear();
        return;
    }
    const bool root = item == GetRootItem();
    // The root's text is up or on its way, whether refresh() or an earlier selection asked for it.
    if (root && m_root_text && !again) return;
    m_root_text = root;
    const auto episode = parent_episode(item);
    if (m_strip != nullptr) {
        // An issue shows the images of the episodes below it. Their keys come from the model and
        // not from the window items, which do not exist until the issue is opened.
        if (const auto* issue = std::get_if<cHealthIssue>(data)) {
            std::vector<std::int64_t> episodes;
            if (m_model)
                for (cNode c : m_model->item(*node_of(item)).children)
                    if (const auto* ep = std::get_if<cEpisode>(&m_model->item(c).data)) episodes.push_back(ep->pk());
            m_strip->refresh(issue->pk_patient(), episodes);
        } else if (const auto* ep = std::get_if<cEpisode>(data)) {
            m_strip->refresh(ep->pk_patient(), {ep->pk()});
        } else if (const auto* enc = std::get_if<cEncounter>(data); enc && episode) {
            // An encounter is narrowed by the episode it hangs under; without one the strip is
            // cleared by the last branch.
            m_strip->refresh(enc->pk_patient(), {*episode}, enc->pk());
        } else {
            m_strip->clear();
        }
    }
    submit_details(*data, episode);
}

// Works on copies, so a model replaced meanwhile does not take the data away from the worker.
// m_patient and m_fill must be set, which both callers see to. A failed rendering goes to the log
// and leaves the text as it is.
void cEMRTree::submit_details(const cNodeData& data, std::optional<std::int64_t> episode)
{
    m_details.submit([d = data, episode, mode = m_mode, pk = *m_patient, dob = m_dob,
                      emr = m_emr] { return node_details(d, episode, mode, pk, dob, emr); },
                     [this](std::string text) { m_fill->fill(std::move(text), qzSlicedText::eView::start); },
                     [](std::exception_ptr e) {
                         _log.error("cannot render the node: {}", qzExceptionText::error_text(e));
                     });
}

void cEMRTree::on_tooltip(wxTreeEvent& event)
{
    const auto item = event.GetItem();
    const auto* data = data_of(item);
    if (data == nullptr) {
        event.SetToolTip(" ");
        return;
    }
    // node_tooltip() has nothing to say about the root and the pool of unassociated episodes, so
    // both show the patient's tooltip.
    if (is_root_like(*data) || std::holds_alternative<cDummyHealthIssue>(*data)) {
        event.SetToolTip(to_wx(root_tooltip()));
        return;
    }
    event.SetToolTip(to_wx(node_tooltip(*data)));
}

// Depth 1 shows the issues, 2 the episodes as well, 3 the encounters too. What lies deeper is
// closed, even if it was opened by hand: with 2 the root and the issues are opened and the
// episodes collapsed.
void cEMRTree::open_to_level(int depth)
{
    const auto root = GetRootItem();
    if (!root.IsOk()) return;
    Expand(root);
    wxTreeItemIdValue cookie;
    for (auto issue = GetFirstChild(root, cookie); issue.IsOk(); issue = GetNextChild(root, cookie)) {
        if (depth < 2) {
            Collapse(issue);
            continue;
        }
        // Has to come before the inner loop: opening the issue makes on_expanding() create the
        // episode items that the loop walks.
        Expand(issue);
        wxTreeItemIdValue inner;
        for (auto ep = GetFirstChild(issue, inner); ep.IsOk(); ep = GetNextChild(issue, inner)) {
            if (depth < 3)
                Collapse(ep);
            else
                Expand(ep);
        }
    }
}

// ---- context menus ---------------------------------------------------------------------

namespace {

// A menu whose items run their commands when chosen.
class cCommandMenu : public wxMenu {
public:
    explicit cCommandMenu(const std::string& title) : wxMenu(to_wx(title))
    {
        // Commands are found by the id that wxID_ANY had wx assign to the item. An id without a
        // command does nothing.
        Bind(wxEVT_MENU, [this](wxCommandEvent& e) {
            if (auto it = m_commands.find(e.GetId()); it != m_commands.end()) it->second();
        });
    }
    // An item without a command is shown disabled. A submenu's items reach
    // the submenu's handler first: it runs them too.
    wxMenuItem* add(wxMenu& menu, const std::string& label, std::function<void()> command)
    {
        // insert() reports true the first time a submenu is seen, so its handler is bound once,
        // however many items follow. The handlers do not call Skip(), so a command run by the
        // submenu's handler is not run again by the outer menu's.
        if (&menu != this && m_bound.insert(&menu).second)
            menu.Bind(wxEVT_MENU, [this](wxCommandEvent& e) {
                if (auto it = m_commands.find(e.GetId()); it != m_commands.end()) it->second();
            });
        auto* item = menu.Append(wxID_ANY, to_wx(label));
        if (command)
            m_commands.emplace(item->GetId(), std::move(command));
        else
            item->Enable(false);
        return item;
    }
    wxMenuItem* add(const std::string& label, std::function<void()> command) { return add(*this, label, std::move(command)); }

private:
    std::map<int, std::function<void()>> m_commands;
    std::set<wxMenu*> m_bound;
};

// Cancelling is the default button, so a hasty Enter deletes nothing. Any answer but wxID_YES
// counts as no.
bool ask_delete(wxWindow* parent, const std::string& title, const std::string& question, const std::string& name,
                const std::string& yes_tip, const std::string& no_tip)
{
    qzGuiHelpers::c2ButtonQuestionDlg dlg(parent, title, question + "\n\n \"" + name + "\"\n",
                                          {{.label = tr("Yes, delete"), .tooltip = yes_tip},
                                           {.label = tr("No, cancel"), .tooltip = no_tip, .is_default = true}});
    return dlg.ShowModal() == wxID_YES;
}

}  // namespace

// Picks the menu by the kind of node; the pool of unassociated episodes and an invalid item get
// none. The commands hold copies of the episode, encounter or issue, not pointers into the model,
// because a refresh can replace the model while a dialog is open.
std::unique_ptr<wxMenu> cEMRTree::context_menu(const wxTreeItemId& item)
{
    const auto* data = data_of(item);
    if (data == nullptr) return nullptr;
    if (const auto* ep = std::get_if<cEpisode>(data)) {
        auto menu = std::make_unique<cCommandMenu>(subst(tr("Episode %s"), {ep->description()}));
        const cEpisode episode = *ep;
        menu->add(tr("Edit details"), [this, episode] { edit_episode(episode); });
        menu->add(tr("Delete"), [this, episode] { delete_episode(episode); });
        menu->add(tr("Promote"), [this, episode] { promote_episode(episode); });
        menu->add(tr("Move encounters"), [this, pk = episode.pk()] {
            qzNarrativeWidgets::move_progress_notes_to_another_encounter(
                this, {.episodes = std::vector<std::int64_t>{pk}, .move_all = true});
        });
        return menu;
    }
    if (const auto* enc = std::get_if<cEncounter>(data)) {
        auto menu = std::make_unique<cCommandMenu>(tr("Encounter Menu"));
        const cEncounter encounter = *enc;
        const auto episode = parent_episode(item);
        // The progress note commands receive keys as lists: for encounter 7 under episode 12 these
        // are {7} and {12}. With no episode above, the second is none.
        const qzNarrativeWidgets::cKeys encounters = std::vector<std::int64_t>{encounter.pk()};
        const qzNarrativeWidgets::cKeys episodes =
            episode ? qzNarrativeWidgets::cKeys(std::vector<std::int64_t>{*episode}) : std::nullopt;
        // The episode as the tree holds it: the dialog reads the rest itself.
        const auto* parent_data = data_of(GetItemParent(item));
        const auto* parent = parent_data != nullptr ? std::get_if<cEpisode>(parent_data) : nullptr;
        // The source episode is copied out of the model now. If the encounter does not hang under
        // an episode, the command does nothing.
        menu->add(tr("Move data to another episode"),
                  [this, encounter, source = parent != nullptr ? std::optional<cEpisode>(*parent) : std::nullopt] {
                      if (!source) return;
                      qzNarrativeWidgets::cMoveNarrativeDlg dlg(this, encounter, *source);
                      if (dlg.ShowModal() == wxID_OK) refresh();
                  });
        // The lambda is mutable because a captured copy is otherwise const, and the dialog is
        // given one it can change. The tree is read again however the dialog ends.
        menu->add(tr("Edit details"), [this, edited = encounter]() mutable {
            qzEMRStructWidgets::edit_encounter(this, edited);
            refresh();
        });
        menu->add(tr("Edit progress notes"), [this, encounters, episodes] {
            qzNarrativeWidgets::manage_progress_notes(this, {.encounters = encounters, .episodes = episodes});
        });
        menu->add(tr("Move progress notes"), [this, encounters, episodes] {
            qzNarrativeWidgets::move_progress_notes_to_another_encounter(this,
                                                                         {.encounters = encounters, .episodes = episodes});
        });
        menu->add(tr("Export for Medistar"), [this, pk = encounter.pk()] {
            qzNarrativeWidgets::export_narrative_for_medistar_import(this, "soap", pk);
        });
        return menu;
    }
    if (const auto* is = std::get_if<cHealthIssue>(data)) {
        auto menu = std::make_unique<cCommandMenu>(tr("Health Issue Menu"));
        const cHealthIssue issue = *is;
        menu->add(tr("Edit details"), [this, issue] { qzEMRStructWidgets::edit_health_issue(this, issue); });
        menu->add(tr("Delete"), [this, issue] { delete_issue(issue); });
        menu->AppendSeparator();
        menu->add(tr("Open to encounter level"), [this, item] {
            // Opening the issue first creates the episode items for the loop, which then opens
            // each to show its encounters.
            Expand(item);
            wxTreeItemIdValue cookie;
            for (auto ep = GetFirstChild(item, cookie); ep.IsOk(); ep = GetNextChild(item, cookie)) Expand(ep);
        });
        return menu;
    }
    // Asked last and by the item itself, as the root's data is none of the types above. The pool
    // fails this test too and ends at the null below.
    if (item == GetRootItem()) {
        auto menu = std::make_unique<cCommandMenu>(tr("EMR Menu"));
        menu->add(tr("Create health issue"), [this] { qzEMRStructWidgets::edit_health_issue(this); });
        menu->add(tr("Manage allergies"), [this] {
            if (qzAllergyWidgets::manage_allergies(this, tr("Cannot manage allergies. No active patient."))) refresh();
        });
        menu->add(tr("Manage vaccinations"), [this] { qzVaccWidgets::manage_vaccinations(this); });
        menu->add(tr("Manage procedures"), [this] { qzEMRStructWidgets::manage_performed_procedures(this); });
        menu->add(tr("Manage hospitalizations"), [this] { qzEMRStructWidgets::manage_hospital_stays(this); });
        menu->add(tr("Manage occupation"), [] { qzDemographicsWidgets::edit_occupation(); });
        menu->AppendSeparator();
        // The outer menu takes ownership of the submenu in AppendSubMenu(). The commands of its
        // items are kept by the outer menu as well.
        auto* levels = new wxMenu;
        menu->add(*levels, tr("... issue level"), [this] { open_to_level(1); });
        menu->add(*levels, tr("... episode level"), [this] { open_to_level(2); });
        menu->add(*levels, tr("... encounter level"), [this] { open_to_level(3); });
        menu->AppendSubMenu(levels, to_wx(tr("Open EMR to ...")));
        return menu;
    }
    return nullptr;
}

void cEMRTree::on_item_menu(wxTreeEvent& event)
{
    const auto item = event.GetItem();
    if (!item.IsOk()) return;
    // Selecting the node first makes the text beside the tree match the node the menu is about.
    SelectItem(item);
    // PopupMenu() returns when the menu has closed, so the menu can belong to this scope. A null
    // menu means that nothing pops up.
    if (auto menu = context_menu(item)) PopupMenu(menu.get());
}

void cEMRTree::edit_episode(const cEpisode& episode) { qzEMRStructWidgets::edit_episode(this, episode); }

// Whether the episode is empty is not checked here: the deletion is tried after a yes, and
// run_delete() reports a refusal.
void cEMRTree::delete_episode(const cEpisode& episode)
{
    if (!ask_delete(this, tr("Deleting episode"), tr("Are you sure you want to delete this episode ?"),
                    episode.description(), tr("Delete the episode if possible (it must be completely empty)."),
                    tr("Cancel and do NOT delete the episode.")))
        return;
    run_delete(episode.pk(), true);
}

void cEMRTree::delete_issue(const cHealthIssue& issue)
{
    if (!ask_delete(this, tr("Deleting health issue"), tr("Are you sure you want to delete this health issue ?"),
                    issue.description(), tr("Delete the health issue if possible (it must be completely empty)."),
                    tr("Cancel and do NOT delete the health issue.")))
        return;
    // False makes run_delete() take the key as that of a health issue.
    run_delete(issue.pk(), false);
}

void cEMRTree::run_delete(std::int64_t pk, bool episode)
{
    // The change signals rebuild the tree; a refusal only says why.
    // Its own task, not a slot: a second delete must not cancel the first.
    m_deletes.push_back(qzTasks::submit(
        [pk, episode] {
            // An item still in use is an expected answer and becomes false, which the next
            // callback explains in the status line. Other exceptions go to the error callback,
            // which logs and shows their text.
            try {
                if (episode)
                    qzEMRStructItems::delete_episode(pk);
                else
                    qzEMRStructItems::delete_health_issue(pk);
            } catch (const qzExceptions::DatabaseObjectInUseError&) {
                return false;
            }
            return true;
        },
        [episode](bool deleted) {
            if (deleted) return;
            qzDispatcher::send_statustext(
                episode ? tr("Cannot delete episode. There is still clinical data recorded for it.")
                        : tr("Cannot delete health issue. There is still clinical data recorded for it."),
                true);
        },
        [](std::exception_ptr e) {
            const std::string what = qzExceptionText::error_text(e);
            _log.error("cannot delete: {}", what);
            qzDispatcher::send_statustext(what, true);
        },
        {.lifetime = m_lifetime.token()}));
    // Done tasks are swept out when a new one is added, so the list does not grow with the number
    // of deletes.
    std::erase_if(m_deletes, [](const qzTasks::cTask& t) { return t.answered() || t.cancelled(); });
}

// Done tasks can stay in the list until the next delete, so a list that is not empty proves
// nothing; each task is asked.
bool cEMRTree::deleting() const
{
    return std::any_of(m_deletes.begin(), m_deletes.end(),
                       [](const qzTasks::cTask& t) { return !t.answered() && !t.cancelled(); });
}

void cEMRTree::promote_episode(cEpisode episode)
{
    // The record is there after the first refresh(); without it there is no active encounter to
    // pass on.
    if (!m_emr) return;
    // The answer comes through a callback that uses this tree, so the tree's lifetime goes along.
    // The tree is read again if the episode was moved; other outcomes leave it as it is.
    qzEMRStructWidgets::promote_episode_to_issue(this, episode, m_emr->active_encounter().pk(), m_lifetime,
                                                 [this](qzEMRStructWidgets::ePromotion done) {
                                                     if (done == qzEMRStructWidgets::ePromotion::moved) refresh();
                                                 });
}

// ---- the panels -----------------------------------------------------------------------------

cScrolledEMRTreePnl::cScrolledEMRTreePnl(wxWindow* parent, wxWindowID id)
    : wxScrolledWindow(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxTAB_TRAVERSAL)
{
    SetScrollRate(10, 10);
    m_emr_tree = new cEMRTree(this);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_emr_tree, wxSizerFlags(1).Expand());
    SetSizer(sizer);
}

// True whatever refresh() returns: a missing patient is announced there, in the status line.
bool cScrolledEMRTreePnl::repopulate_ui()
{
    m_emr_tree->refresh();
    return true;
}

cSplittedEMRTreeBrowserPnl::cSplittedEMRTreeBrowserPnl(wxWindow* parent, wxWindowID id) : wxPanel(parent, id)
{
    m_splitter_browser = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                              wxSP_3D | wxSP_BORDER | wxSP_LIVE_UPDATE);
    m_splitter_browser->SetName("_splitter_browser");
    m_pnl_emr_tree = new cScrolledEMRTreePnl(m_splitter_browser);
    m_pnl_emr_tree->SetName("_pnl_emr_tree");
    auto* right = new wxPanel(m_splitter_browser);
    // wxRB_GROUP starts a group, and the journal button created next without it joins, so that
    // checking one clears the other.
    m_RBTN_details = new wxRadioButton(right, wxID_ANY, to_wx(tr("Synopsis")), wxDefaultPosition, wxDefaultSize,
                                       wxRB_GROUP);
    m_RBTN_details->SetName("_RBTN_details");
    m_RBTN_details->SetToolTip(to_wx(tr("Show succinct item synopsis.")));
    m_RBTN_details->SetValue(true);
    m_RBTN_journal = new wxRadioButton(right, wxID_ANY, to_wx(tr("Journal")));
    m_RBTN_journal->SetName("_RBTN_journal");
    m_RBTN_journal->SetToolTip(to_wx(tr("Show item journal.")));
    m_TCTRL_item_details =
        new wxTextCtrl(right, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                       wxTE_MULTILINE | wxTE_READONLY | wxHSCROLL | wxTE_WORDWRAP | wxBORDER_NONE);
    m_TCTRL_item_details->SetName("_TCTRL_item_details");
    m_PNL_visual_soap = new qzVisualSoapWidgets::cVisualSoapPresenterPnl(right, wxID_ANY, wxBORDER_NONE);
    m_PNL_visual_soap->SetName("_PNL_visual_soap");

    auto* show = new wxBoxSizer(wxHORIZONTAL);
    show->Add(new wxStaticText(right, wxID_ANY, to_wx(tr("Show:"))), wxSizerFlags().CenterVertical().Border(wxRIGHT, 5));
    show->Add(m_RBTN_details, wxSizerFlags().CenterVertical().Border(wxRIGHT, 5));
    show->Add(m_RBTN_journal, wxSizerFlags().CenterVertical());
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(show, wxSizerFlags().Border(wxALL, 3));
    // Proportion 1 gives the text the spare height; the images below take the height they ask for.
    column->Add(m_TCTRL_item_details, wxSizerFlags(1).Expand());
    column->Add(m_PNL_visual_soap, wxSizerFlags().Expand());
    right->SetSizer(column);
    // The splitter takes just its own children as panes, which is why both were created with it as
    // their parent.
    m_splitter_browser->SplitVertically(m_pnl_emr_tree, right);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_splitter_browser, wxSizerFlags(1).Expand());
    SetSizer(sizer);

    // The tree was created before the controls it writes to, so they are handed over here, ahead
    // of the first repopulate_ui().
    tree()->set_narrative_display(m_TCTRL_item_details);
    tree()->set_image_display(m_PNL_visual_soap);
    m_RBTN_details->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { tree()->set_details_display_mode("details"); });
    m_RBTN_journal->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { tree()->set_details_display_mode("journal"); });
    qzWindowEvents::subscribe<qzDispatcher::cPatientSelected>(*this, [this](const qzDispatcher::cPatientSelected&) {
        // A page that is not on screen skips the read when the patient changes; it catches up when
        // repopulate_ui() is called.
        if (IsShownOnScreen()) repopulate_ui();
    });
}

void cSplittedEMRTreeBrowserPnl::repopulate_ui()
{
    m_pnl_emr_tree->repopulate_ui();
    // A third of the width goes to the tree: 900 pixels put the sash at 300. This is done at each
    // repopulation, so a sash moved by hand goes back.
    m_splitter_browser->SetSashPosition(m_splitter_browser->GetSize().GetWidth() / 3);
}

}  // namespace qzEMRBrowser

std::string qzEMRBrowserPlugin::name() const { return qzI18N::tr("EMR tree"); }

wxWindow* qzEMRBrowserPlugin::GetWidget(wxWindow* parent)
{
    // The page is created on the first call. Later calls return the same window, and their parent
    // has no effect. The parent window given first owns it.
    if (_widget == nullptr) _widget = new qzEMRBrowser::cSplittedEMRTreeBrowserPnl(parent);
    return _widget;
}

std::optional<qzPlugin::cMenuInfo> qzEMRBrowserPlugin::MenuInfo() const
{
    // In a wx menu label the ampersand marks the letter after it as the keyboard mnemonic, here
    // the t of "tree".
    return qzPlugin::cMenuInfo{"emr_show", qzI18N::tr("Topical &tree")};
}
