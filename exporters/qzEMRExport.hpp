#pragma once
// A patient's record as text and as a tree, for the record browser.
//
// cEmrExport writes a plain-text dump of one patient's record (the filter in
// use, the demographics, an overview with the allergies and the history of
// health issues, episodes and encounters with their notes, the documents)
// and fills the browser's tree of issues, episodes and encounters. The tree
// is reached through cTreeSink, so that the domain model never sees a
// window: the GUI's tree control implements it, tests use cTextTreeSink.
//
// The dump reads the record in a handful of queries and arranges it in
// memory: a long record (thousands of notes) must not cost one round trip
// per encounter and category.
//
// GUI thread only; database errors reach the caller.

#include "qzClinicalRecord.hpp"
#include "qzDateTime.hpp"
#include "qzEMRStructItems.hpp"
#include "qzPersonPatient.hpp"

#include "qzResult.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace qzEMRExport {

using cKeys = std::optional<std::vector<std::int64_t>>;

// Every member none: no filter. since, until and encounters narrow the
// encounters of the dump; episodes and issues narrow episodes and issues of
// dump and tree; all five narrow the allergies.
struct cConstraints {
    std::optional<qzDateTime::cDateTime> since{};
    std::optional<qzDateTime::cDateTime> until{};
    cKeys encounters{};
    cKeys episodes{};
    cKeys issues{};
};

// ---- file names ----------------------------------------------------------------

// A part of a file name made from what users typed (a name, a date): only
// letters (any beyond ASCII too), digits, "-" and "_" stay; blanks become
// `blank`; path separators, dots, quotes and control characters are
// dropped, so that a name such as "../x" cannot leave its directory. An
// empty result is "_".
std::string safe_name_part(std::string_view text, char blank = '_');

// Writes the bytes into a new file beside `target` and renames it into
// place, so that `target` holds either its previous content or all of the
// new one. A failure (for the user) names the file and the reason; the
// temporary file is removed then.
qzResult::cResult<void> replace_file(const std::filesystem::path& target, std::string_view bytes);

// ---- the tree ----------------------------------------------------------------

// What a node carries: an issue, the pool of episodes without issue, an
// episode or an encounter (nothing for the root).
using cNodeData = std::variant<std::monostate, qzEMRStructItems::cHealthIssue, qzEMRStructItems::cDummyHealthIssue,
                               qzEMRStructItems::cEpisode, qzEMRStructItems::cEncounter>;

// The order of siblings in the record tree: the pool first; issues with a
// grouping before those without, then by grouping and by description
// without regard to case; episodes by the start of their access range,
// oldest first; encounters by start, newest first. Computed once per node.
struct cSortKey {
    int rank = 0;  // pool, issue with grouping, issue without, episode, encounter, other
    std::string text1{};
    std::string text2{};
    // microseconds since the epoch; negated for newest first
    std::int64_t when = 0;
    std::int64_t pk = 0;  // a stable order for equal keys
    auto operator<=>(const cSortKey&) const = default;
};
// An episode's key needs the start of its access range, which the caller
// reads for all episodes at once (std::invalid_argument without it).
cSortKey sort_key(const cNodeData& data, const std::optional<qzDateTime::cDateTime>& episode_start = std::nullopt);
using cSortKeyOf = std::function<cSortKey(const cNodeData&)>;

// What the exporter needs of a tree widget. Nodes are handles the sink
// hands out; the root exists before the exporter is called.
class cTreeSink {
public:
    using cNode = std::uint64_t;
    virtual ~cTreeSink() = default;
    virtual cNode root() = 0;
    virtual cNode append_child(cNode parent, const std::string& label) = 0;
    virtual void set_data(cNode node, cNodeData data) = 0;
    virtual const cNodeData& get_data(cNode node) const = 0;
    virtual void set_has_children(cNode node, bool has_children) = 0;
    virtual void set_bold(cNode node, bool bold) = 0;
    // Orders the node's children by the keys of their data.
    virtual void sort_children(cNode node, const cSortKeyOf& key_of) = 0;
};

// An episode's node and the episode's key.
struct cEpisodeNode {
    cTreeSink::cNode node = 0;
    std::int64_t episode = 0;
};
using cEpisodeNodes = std::vector<cEpisodeNode>;

// A tree in memory, shown as indented text: one line per node below the
// root, two blanks of indent per level, "*" before a bold label, "+" after
// a label marked as having children.
class cTextTreeSink : public cTreeSink {
public:
    cTextTreeSink();
    cNode root() override { return 0; }
    cNode append_child(cNode parent, const std::string& label) override;
    void set_data(cNode node, cNodeData data) override;
    const cNodeData& get_data(cNode node) const override;
    void set_has_children(cNode node, bool has_children) override;
    void set_bold(cNode node, bool bold) override;
    void sort_children(cNode node, const cSortKeyOf& key_of) override;

    bool has_children(cNode node) const { return m_nodes.at(node).has_children; }
    const std::vector<cNode>& children(cNode node) const { return m_nodes.at(node).children; }
    const std::string& label(cNode node) const { return m_nodes.at(node).label; }
    std::string render() const;

private:
    struct cItem {
        std::string label;
        cNodeData data;
        bool has_children = false;
        bool bold = false;
        std::vector<cNode> children;
    };
    void render(cNode node, int depth, std::string& out) const;
    std::vector<cItem> m_nodes;
};

// ---- the exporter --------------------------------------------------------------

class cEmrExport {
public:
    // Without a patient: the active one (at the time of each call).
    explicit cEmrExport(const cConstraints& constraints = {}, std::ostream* target = nullptr,
                        std::shared_ptr<qzPerson::cPatient> patient = nullptr);

    bool set_constraints(const std::optional<cConstraints>& constraints);
    const cConstraints& get_constraints() const { return m_constraints; }
    // A null patient is refused (logged); the previous one stays.
    void set_patient(std::shared_ptr<qzPerson::cPatient> patient);
    std::shared_ptr<qzPerson::cPatient> get_patient() const;
    void set_output_file(std::ostream* target) { m_target = target; }
    void cleanup() {}

    // The sections, in the order the browser writes them.
    void dump_constraints();
    void dump_demographic_record(bool all = false);
    void dump_clinical_record();
    void dump_med_docs();

    // Fills the tree below its existing root; nothing without a patient.
    void get_historical_tree(cTreeSink& emr_tree);
    // The same in two steps, so that a long record shows its issues before
    // its encounters are read: the issues (and the pool) with their
    // episodes, each episode marked as having children when anything is
    // recorded for it; then the encounters below the episode nodes the
    // first step gave (in the same sink, or in a copy that keeps its nodes).
    cEpisodeNodes add_issue_level(cTreeSink& emr_tree);
    void add_encounter_level(cTreeSink& emr_tree, const cEpisodeNodes& episode_nodes);

    // The label of an encounter node under the episode.
    static std::string encounter_label(const qzEMRStructItems::cEncounter& encounter, std::int64_t episode,
                                       const std::optional<std::string>& latest_assessment);

private:
    std::ostream& out();
    bool read_filtered_items(qzClinicalRecord::cClinicalRecord& emr);
    void dump_history(qzClinicalRecord::cClinicalRecord& emr);

    cConstraints m_constraints;
    std::ostream* m_target = nullptr;
    std::shared_ptr<qzPerson::cPatient> m_patient;
    std::vector<qzAllergy::cAllergy> m_filtered_items;
};

// The whole text export (constraints, demographics, record, documents, in
// this order) of the patient into the file, in UTF-8, written beside it and
// renamed into place; the file's name. Without a patient: the active one;
// a failure (for the user) when none is active or the file cannot be
// written. Database errors reach the caller.
qzResult::cResult<std::filesystem::path> export_to_file(const std::filesystem::path& filename,
                                                        std::shared_ptr<qzPerson::cPatient> patient = nullptr,
                                                        const cConstraints& constraints = {});
// ~/quorel/export/EMR/<last>-<first>-<dob>/emr-export-<last>-<first>-<dob>.txt,
// the parts reduced to safe file names; the directory is not created.
std::filesystem::path default_export_filename(qzPerson::cIdentity& patient);

}  // namespace qzEMRExport
