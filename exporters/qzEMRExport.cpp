/*
 * Turns one patient's record into two kinds of output: a plain text dump that ends up in a file,
 * and a tree of issues, episodes and encounters built into a cTreeSink. Both read the record in
 * bulk into a cRecordData and then join its lists in memory by key. For the file, the dump methods
 * append their sections to one string stream in the order they are called, and replace_file puts
 * the finished text in place. The tree takes two steps: issues and episodes come first, and the
 * episode nodes returned by that step are where the second step attaches encounters.
 */
#include "qzEMRExport.hpp"

#include "qzDocuments.hpp"
#include "qzEMRTreeReads.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzPG2.hpp"
#include "qzTools.hpp"
#include "qzUtf8.hpp"
#include "qzValue.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <iostream>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace qzEMRExport {

namespace {

const qzLog2::cLogger _log("qz.export");

using qzEMRStructItems::cDummyHealthIssue;
using qzEMRStructItems::cEncounter;
using qzEMRStructItems::cEpisode;
using qzEMRStructItems::cHealthIssue;
using qzPG2::cArgs;
using qzPG2::cQuery;
using qzValue::cValue;

// Applies the format only to a zoned timestamp. Any other kind ignores it and gives its own text
// form, so a plain date prints as "2024-01-31" even when "%x" was asked for.
std::string fmt_time(const cValue& v, const std::string& format)
{
    // Without this test a NULL would reach to_text() below and print as "NULL" in the dump.
    if (v.is_null()) return {};
    if (auto* dt = v.get_if<qzDateTime::cDateTime>())
        return qzDateTime::pydt_strftime(*dt, {.format = format, .accuracy = qzDateTime::acc_minutes});
    return v.to_text();
}

// A cDateTime passed directly picks this overload, with accuracy in days. Callers that print hours
// and minutes wrap the value in cValue first, to get the overload with accuracy in minutes.
std::string fmt_time(const qzDateTime::cDateTime& dt, const std::string& format)
{
    return qzDateTime::pydt_strftime(dt, {.format = format, .accuracy = qzDateTime::acc_days});
}

std::string blanks(std::size_t n) { return std::string(n, ' '); }

// Microseconds since the epoch in UTC, so times with different offsets compare correctly as sort
// keys. Any other kind, NULL included, gives 0 and sorts like the epoch itself.
std::int64_t micros(const cValue& v)
{
    if (auto* dt = v.get_if<qzDateTime::cDateTime>())
        return std::chrono::duration_cast<std::chrono::microseconds>(dt->utc.time_since_epoch()).count();
    return 0;
}

// An absent key list means no restriction, while a present but empty list lets nothing through.
bool in_keys(const cKeys& keys, std::int64_t key)
{
    return !keys || std::find(keys->begin(), keys->end(), key) != keys->end();
}

// Everything of the record the dump and the tree arrange, read at once:
// the issues and episodes first, then the encounters and notes (the tree
// shows the first before it reads the rest).
struct cRecordData {
    std::vector<cHealthIssue> issues;
    // True when at least one episode belongs to no issue. It is set before any episode filter
    // applies, so the pool can appear with no episodes below it.
    bool has_pool = false;
    std::vector<cEpisode> episodes;  // all of the patient's
    std::vector<cEncounter> encounters;  // by start
    // The indexes hold only as long as `encounters` is neither reordered nor shortened after
    // read_encounters.
    std::map<std::int64_t, std::size_t> position_of;  // encounter -> its index in `encounters`
    // episode -> encounters with items in it
    std::map<std::int64_t, std::vector<std::int64_t>> encounters_of_episode;
    // (encounter, episode, category) -> notes, by date and rank
    std::map<std::tuple<std::int64_t, std::int64_t, std::string>, std::vector<qzClinNarrative::cNarrative>> notes;

    void read_issues(qzClinicalRecord::cClinicalRecord& emr, const cConstraints& c)
    {
        // A present but empty issue list skips the query and leaves `issues` empty. Episodes are
        // read in full regardless, because encounters_of needs the sibling episodes of an issue
        // even when they are filtered out of the output.
        if (!c.issues || !c.issues->empty()) issues = emr.get_health_issues(c.issues);
        episodes = emr.get_episodes();
        has_pool = std::any_of(episodes.begin(), episodes.end(),
                               [](const cEpisode& e) { return !e.pk_health_issue(); });
    }

    // The encounters, and which of them have items in each of `episode_keys`
    // (the patient's, as read before).
    void read_encounters(qzClinicalRecord::cClinicalRecord& emr, const cConstraints& c, bool encounters_filtered,
                         const std::vector<std::int64_t>& episode_keys)
    {
        // The text dump passes true and the tree passes false, so the dates and encounter keys of
        // the constraints narrow the dump but not the tree.
        if (encounters_filtered)
            encounters = emr.get_encounters({.since = c.since, .until = c.until, .id_list = c.encounters});
        else
            encounters = emr.get_encounters();
        for (std::size_t i = 0; i < encounters.size(); ++i) position_of.emplace(encounters[i].pk(), i);
        encounters_of_episode = qzEMRTreeReads::encounters_by_episode(episode_keys);
    }

    // Fills everything for the text dump. The episodes must be read before their keys are
    // collected, since those keys decide which episode-to-encounter links are fetched.
    void read(qzClinicalRecord::cClinicalRecord& emr, const cConstraints& c, bool encounters_filtered,
              const std::vector<qzClinNarrative::cSoapCat>& cats)
    {
        read_issues(emr, c);
        std::vector<std::int64_t> keys;
        keys.reserve(episodes.size());
        for (const auto& e : episodes) keys.push_back(e.pk());
        read_encounters(emr, c, encounters_filtered, keys);
        for (auto& n : emr.get_clin_narrative({.soap_cats = cats})) {
            // std::move here is only a cast; the note is really moved inside push_back, after the
            // map key has been taken from it. A note without a category is filed under the empty
            // text.
            notes[{n.pk_encounter(), n.pk_episode(), n.soap_cat().value_or("")}].push_back(std::move(n));
        }
    }

    // Passing no issue selects the episodes that have none, because an empty optional equals only
    // another empty one. The pointers lead into `episodes` and are valid only while this object
    // lives and that list stays unchanged.
    std::vector<const cEpisode*> episodes_of(std::optional<std::int64_t> issue, const cKeys& filter) const
    {
        std::vector<const cEpisode*> out;
        for (const auto& e : episodes)
            if (e.pk_health_issue() == issue && in_keys(filter, e.pk())) out.push_back(&e);
        return out;
    }

    // The encounters with items in the episode or, for an issue, in any
    // episode of the issue; in the order of `encounters`.
    std::vector<const cEncounter*> encounters_of(std::int64_t episode, std::optional<std::int64_t> issue) const
    {
        // Collects positions rather than keys, so that sorting restores the order of `encounters`.
        // Say keys 70, 40 and 90 sit at 0, 1 and 2, the episode has 90 and 70, and a sibling has
        // 70: the list is 2, 0, then 2, 0, 0 from the issue, which sorts and shrinks to 0, 2,
        // giving 70 and 90.
        std::vector<std::size_t> at;
        auto add = [&](std::int64_t ep) {
            // Encounters that the constraints kept out of `encounters` have no position and drop
            // out here.
            if (auto it = encounters_of_episode.find(ep); it != encounters_of_episode.end())
                for (const auto pk : it->second)
                    if (auto p = position_of.find(pk); p != position_of.end()) at.push_back(p->second);
        };
        add(episode);
        // Without an issue only the episode itself counts; episodes of the pool do not share their
        // encounters with each other.
        if (issue)
            for (const auto& e : episodes)
                if (e.pk_health_issue() == issue) add(e.pk());
        std::sort(at.begin(), at.end());
        // unique removes only neighbouring duplicates, so it depends on the sort before it.
        at.erase(std::unique(at.begin(), at.end()), at.end());
        std::vector<const cEncounter*> out;
        out.reserve(at.size());
        for (const auto i : at) out.push_back(&encounters[i]);
        return out;
    }

    // Gives null when there are no notes, which lets the caller leave out the heading too. It uses
    // find because operator[] would insert an empty entry and is not available on a const map.
    const std::vector<qzClinNarrative::cNarrative>* notes_of(std::int64_t encounter, std::int64_t episode,
                                                           const std::string& cat) const
    {
        auto it = notes.find({encounter, episode, cat});
        return it == notes.end() ? nullptr : &it->second;
    }
};

std::string allergy_summary(const qzAllergy::cAllergy& a, const std::string& margin)
{
    const std::string reaction = a.reaction().value_or(qzI18N::tr("unknown reaction"));
    return qzI18N::subst(qzI18N::tr("%sAllergy: %s, %s (noted %s)\n"),
                         {margin, a.descriptor(), reaction, fmt_time(qzValue::cValue(a.date()), "%x")});
}

// Writes a heading and one indented line per field. A field without a value shows its name alone,
// while a present but empty value still gets the colon.
std::string allergy_details(const qzAllergy::cAllergy& a, std::size_t margin)
{
    std::string out = blanks(margin) + qzI18N::tr("Allergy") + ": \n";
    auto line = [&](const char* field, const std::optional<std::string>& value) {
        out += blanks(margin + 3) + field;
        if (value) out += ": " + *value;
        out += "\n";
    };
    // Going through cValue gives the words "true" and "false"; streaming or to_string would give 1
    // and 0.
    auto yes_no = [](bool b) { return std::optional<std::string>(qzValue::cValue(b).to_text()); };
    line("allergene", a.allergene());
    line("substance", a.substance());
    line("generic_specific", yes_no(a.generic_specific()));
    line("l10n_type", a.l10n_type());
    line("definite", yes_no(a.definite()));
    line("reaction", a.reaction());
    return out;
}

}  // namespace

// ---- file names ----------------------------------------------------------------------------

std::string safe_name_part(std::string_view text, char blank)
{
    // Makes text usable as one component of a path: slashes, dots, quotes and control characters
    // are dropped. With '_' as the blank, "O'Neil Jr." becomes "ONeil_Jr".
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        std::size_t len = qzUtf8::decode_utf8(text, i, cp);
        // Skipping a single byte lets decoding pick up again at the next valid character, so one
        // bad byte does not cost the rest of the text.
        if (len == 0) {  // not UTF-8: dropped
            ++i;
            continue;
        }
        // Only the plain space turns into the blank. Tabs and the no-break space match no branch
        // and vanish.
        if (cp == ' ')
            out += blank;
        else if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '-' ||
                 cp == '_')
            out += static_cast<char>(cp);
        else if (cp >= 0xC0 && cp != 0xD7 && cp != 0xF7 && !(cp >= 0x2000 && cp <= 0x2BFF) && cp < 0xFFF0)
            // Letters of other scripts; the punctuation, symbol and special
            // blocks are left out.
            out.append(text.substr(i, len));
        // Advances by the whole encoded length, so a character of several bytes is copied or
        // dropped as a unit.
        i += len;
    }
    // The placeholder keeps a path component from being empty, which would otherwise change the
    // directory structure of the path built from it.
    return out.empty() ? "_" : out;
}

// Writes a temporary file beside the target and renames it over the target, so a reader finds
// either the old content or the complete new one. The directory must already exist.
qzResult::cResult<void> replace_file(const std::filesystem::path& target, std::string_view bytes)
{
    namespace fs = std::filesystem;
    // It has to be in the target's own directory because a rename cannot cross file systems. The
    // process id keeps two processes apart: "a.txt" written by process 4711 goes through
    // ".a.txt.4711.tmp".
    const fs::path tmp = target.parent_path() / ("." + target.filename().string() + "." +
                                                 std::to_string(::getpid()) + ".tmp");
    auto fail = [&](const std::string& why) {
        // The error code overload keeps remove from throwing, for example when fopen failed and no
        // temporary file exists. Its result is ignored, since the first failure is the one to
        // report.
        std::error_code ec;
        fs::remove(tmp, ec);
        _log.error("cannot write [{}]: {}", target.string(), why);
        return qzResult::cResult<void>::failure(
            qzI18N::subst(qzI18N::tr("Cannot write the file [%s]: %s"), {target.string(), why}));
    };
    {
        std::FILE* f = std::fopen(tmp.c_str(), "wb");
        if (!f) return fail(std::strerror(errno));
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        // Saved at once because the flush, sync and close below may overwrite errno.
        const int saved = errno;
        // fflush hands the stdio buffer to the system and fsync sends it on to the disk. Both come
        // before the rename, so the target name is not given to content that is still unwritten.
        const bool flushed = std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
        // Runs even after a failed write, so the handle is released on every path. Its result
        // counts too, because a write error may show up only at closing.
        const bool closed = std::fclose(f) == 0;
        if (!written || !flushed || !closed) return fail(std::strerror(written ? errno : saved));
    }
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec) return fail(ec.message());
    return qzResult::cResult<void>::success();
}

// ---- tree ----------------------------------------------------------------------------------

cSortKey sort_key(const cNodeData& data, const std::optional<qzDateTime::cDateTime>& episode_start)
{
    // The rank keeps kinds apart: 0 for the pool, 1 for issues with a grouping, 2 for issues
    // without, 3 for episodes, 4 for encounters and 5 for anything else. The other fields order
    // nodes within a rank.
    cSortKey k;
    if (std::holds_alternative<cDummyHealthIssue>(data)) {
        k.rank = 0;
    } else if (auto* issue = std::get_if<cHealthIssue>(&data)) {
        const auto grouping = issue->grouping();
        k.rank = grouping ? 1 : 2;
        // Lower case makes the order ignore capitals; "Asthma" and "asthma" then differ only by
        // their pk.
        k.text1 = qzTools::lower(grouping.value_or(""));
        k.text2 = qzTools::lower(issue->description());
        k.pk = issue->pk();
    } else if (auto* episode = std::get_if<cEpisode>(&data)) {
        // The start has to come from the caller, because it depends on item times that are read
        // separately from the episode. Throwing here exposes a key function that forgot to supply
        // it.
        if (!episode_start)
            throw std::invalid_argument("episode [" + std::to_string(episode->pk()) + "] sorted without its start");
        k.rank = 3;
        k.when = micros(cValue(*episode_start));
        k.pk = episode->pk();
    } else if (auto* encounter = std::get_if<cEncounter>(&data)) {
        k.rank = 4;
        // Negated so that an ascending sort puts the latest encounter first: times 100 and 200
        // become -100 and -200, and 200 leads. The pk is negated to match, so the higher one leads
        // among equal times.
        k.when = -micros(cValue(encounter->started()));
        k.pk = -encounter->pk();
    } else {
        k.rank = 5;
    }
    return k;
}

// Item 0 is the root. It exists from the start, and the first appended node therefore gets handle
// 1.
cTextTreeSink::cTextTreeSink() { m_nodes.push_back(cItem{}); }

cTreeSink::cNode cTextTreeSink::append_child(cNode parent, const std::string& label)
{
    m_nodes.at(parent);  // an unknown parent throws before anything changes
    cItem item;
    item.label = label;
    m_nodes.push_back(std::move(item));
    const cNode node = m_nodes.size() - 1;
    // The parent is looked up again by index, because the push_back above may have moved the
    // stored items.
    m_nodes[parent].children.push_back(node);
    return node;
}

void cTextTreeSink::set_data(cNode node, cNodeData data) { m_nodes.at(node).data = std::move(data); }
const cNodeData& cTextTreeSink::get_data(cNode node) const { return m_nodes.at(node).data; }
void cTextTreeSink::set_has_children(cNode node, bool has_children) { m_nodes.at(node).has_children = has_children; }
void cTextTreeSink::set_bold(cNode node, bool bold) { m_nodes.at(node).bold = bold; }

// Reorders only the list of child handles, so the handles callers hold remain valid. Children with
// equal keys keep the order in which they were appended.
void cTextTreeSink::sort_children(cNode node, const cSortKeyOf& key_of)
{
    auto& children = m_nodes.at(node).children;
    std::vector<std::pair<cSortKey, cNode>> keyed;
    // All keys are computed before the list is touched. If key_of throws, the children are still
    // in their old order, and no key is computed twice.
    for (auto child : children) keyed.emplace_back(key_of(m_nodes[child].data), child);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i) children[i] = keyed[i].second;
}

std::string cTextTreeSink::render() const
{
    std::string out;
    // Starts at the children of the root, so the root itself prints no line.
    for (auto child : m_nodes[0].children) render(child, 0, out);
    return out;
}

// Indents two blanks per level, puts "*" before a bold label and "+" after one flagged as having
// children. A bold "Asthma" with the flag at depth 1 gives "  *Asthma+". The flag is what the
// caller set, not a count of the children present.
void cTextTreeSink::render(cNode node, int depth, std::string& out) const
{
    const auto& item = m_nodes[node];
    out += std::string(2 * static_cast<std::size_t>(depth), ' ') + (item.bold ? "*" : "") + item.label +
           (item.has_children ? "+" : "") + "\n";
    for (auto child : item.children) render(child, depth + 1, out);
}

// ---- exporter -------------------------------------------------------------------------------

cEmrExport::cEmrExport(const cConstraints& constraints, std::ostream* target,
                       std::shared_ptr<qzPerson::cPatient> patient)
    : m_constraints(constraints), m_target(target), m_patient(std::move(patient))
{
}

// Passing nothing resets to default constraints instead of keeping the current ones.
bool cEmrExport::set_constraints(const std::optional<cConstraints>& constraints)
{
    m_constraints = constraints.value_or(cConstraints{});
    return true;
}

void cEmrExport::set_patient(std::shared_ptr<qzPerson::cPatient> patient)
{
    if (!patient) {
        _log.error("cannot export the record of no patient, keeping the previous one");
        return;
    }
    m_patient = std::move(patient);
}

// Without a patient of its own, the exporter asks for the current one on each call and so follows
// a change of patient. Callers have to be ready for null.
std::shared_ptr<qzPerson::cPatient> cEmrExport::get_patient() const
{
    return m_patient ? m_patient : qzPerson::qzCurrentPatient().patient();
}

// The stream is borrowed and must outlive the exporter's use of it. The tree methods do not come
// through here, so an exporter used only for the tree needs no target.
std::ostream& cEmrExport::out()
{
    if (!m_target) throw std::logic_error("cEmrExport: no output target set");
    return *m_target;
}

void cEmrExport::dump_constraints()
{
    const auto& c = m_constraints;
    bool titled = false;
    // Prints the title before the first constraint that is set, so a dump without constraints gets
    // no section at all.
    auto title = [&] {
        if (titled) return;
        titled = true;
        const std::string t = qzI18N::tr("Clinical items dump constraints");
        out() << "\n" << t << "\n" << std::string(31, '-');
    };
    auto keys = [&](qzI18N::cMsgid label, const cKeys& k) {

        // Only an absent list is skipped. A present but empty one prints its label with no keys,
        // which shows that it excludes everything.
        if (!k) return;
        title();
        out() << "\n" << qzI18N::tr(label);
        for (auto key : *k) out() << key << " ";
    };
    if (c.since) {
        title();
        out() << "\n" << qzI18N::tr("Since: ") << fmt_time(*c.since, "%Y-%m-%d");
    }
    if (c.until) {
        title();
        out() << "\n" << qzI18N::tr("Until: ") << fmt_time(*c.until, "%Y-%m-%d");
    }
    // The labels go in untranslated, and the lambda runs them through tr when it prints them.
    keys(qzI18N::tr_noop("Encounters: "), c.encounters);
    keys(qzI18N::tr_noop("Episodes: "), c.episodes);
    keys(qzI18N::tr_noop("Issues: "), c.issues);
}

void cEmrExport::dump_demographic_record(bool /*all*/)
{
    auto patient = get_patient();
    if (!patient) {
        _log.error("cannot get Demographic export");
        // Failures are reported on standard output, so the export text simply lacks the section.
        std::cout << qzI18N::tr("An error occurred while Demographic record export\n"
                                "Please check the log file for details.")
                  << std::endl;
        return;
    }
    auto& o = out();
    o << "\n\n\nDemographics\n" << std::string(12, '-') << "\n";
    o << "    Id: " << patient->ID() << " \n";
    auto names = patient->get_names();
    // The loop below labels the first name as active by its position alone, so active names have
    // to lead. The partition is stable, so the others keep their order and are numbered from 1.
    std::stable_partition(names.begin(), names.end(),
                          [](const qzPerson::cPersonName& n) { return n.active_name(); });
    int n = 0;
    for (auto& name : names) {
        if (n == 0)
            o << "    " << qzI18N::subst("Name (Active): %s, %s", {name.firstnames(), name.lastnames()}) << "\n";
        else
            o << "    " << qzI18N::subst("Name %s: %s, %s", {std::to_string(n), name.firstnames(), name.lastnames()})
              << "\n";
        ++n;
    }
    o << "    Gender: " << patient->gender().value_or("") << "\n";
    o << "    Title: " << patient->title().value_or("") << "\n";
    o << "    Dob: " << patient->get_formatted_dob({.format = "%Y-%m-%d", .none_string = ""}) << "\n";
    o << "    Medical age: " << patient->get_medical_age() << "\n";
}

bool cEmrExport::read_filtered_items(qzClinicalRecord::cClinicalRecord& emr)
{
    const auto& c = m_constraints;
    auto found = emr.get_allergies(
        {.since = c.since, .until = c.until, .encounters = c.encounters, .episodes = c.episodes, .issues = c.issues});
    // Having no result empties the list, so allergies from an earlier dump cannot leak into this
    // one.
    m_filtered_items = found ? std::move(*found) : std::vector<qzAllergy::cAllergy>{};
    return true;
}

void cEmrExport::dump_clinical_record()
{
    auto patient = get_patient();
    std::shared_ptr<qzClinicalRecord::cClinicalRecord> emr;
    if (patient) emr = patient->get_emr();
    if (!emr) {
        _log.error("cannot get EMR text dump");
        std::cout << qzI18N::tr("An error occurred while retrieving a text\n"
                                "dump of the EMR for the active patient.\n\n"
                                "Please check the log file for details.")
                  << std::endl;
        return;
    }
    auto& o = out();
    o << "\n" << qzI18N::tr("Overview") << "\n" << std::string(8, '-') << "\n";
    o << qzI18N::tr("1) Allergy status (for details, see below):") << "\n\n";
    // This overview ignores the constraints and lists every allergy returned; the history further
    // down uses the filtered ones.
    if (auto all = emr->get_allergies())
        for (const auto& a : *all) o << "    " << a.descriptor() << "\n\n";
    o << qzI18N::tr("2) Vaccination status (* indicates booster):") << "\n";
    o << "\n" << qzI18N::tr("3) Historical:") << "\n\n";
    dump_history(*emr);
    // A failing cleanup is only reported, because the text is already complete by then. Exceptions
    // from dump_history are not covered and reach the caller.
    try {
        emr->cleanup();
    } catch (const std::exception& e) {
        _log.error("error cleaning up EMR: {}", e.what());
        std::cout << "error cleaning up EMR" << std::endl;
    }
}

void cEmrExport::dump_history(qzClinicalRecord::cClinicalRecord& emr)
{
    // Has to come first: it fills m_filtered_items, which serves both the summary lines here and
    // the details under each encounter.
    read_filtered_items(emr);
    auto& o = out();
    for (const auto& item : m_filtered_items) o << allergy_summary(item, "   ");

    cRecordData data;
    // The categories requested here are the ones dump_encounter prints; one added there must be
    // added here as well, or its notes are never read.
    data.read(emr, m_constraints, true, {"s", "o", "a", "p"});
    const auto& c = m_constraints;
    const std::size_t m = 12;

    // Prints one encounter as seen from one episode. The same encounter can appear under several
    // episodes, each time with only the notes that belong to that episode.
    auto dump_encounter = [&](const cEncounter& enc, std::int64_t episode) {
        const std::string type = enc.l10n_type();
        const std::string aoe = enc.assessment_of_encounter().value_or("");
        const cValue started(enc.started()), ended(enc.last_affirmed());
        o << "\n" << blanks(12) << qzI18N::tr("Encounter") << " " << type << ": "
          << fmt_time(started, "%A, %Y-%m-%d %H:%M") << " - " << fmt_time(ended, "%m-%d %H:%M") << " (" << aoe
          << ")\n";
        o << blanks(m) << "#" << enc.pk() << ": " << fmt_time(started, "%Y-%m-%d %H:%M") << " - "
          << fmt_time(ended, "%H:%M (%Z)") << "   " << type;
        if (!aoe.empty()) o << " \"" << aoe << "\"";
        o << "\n\n";
        o << blanks(m) << qzI18N::tr("RFE") << ": " << enc.reason_for_encounter().value_or("") << "\n";
        o << blanks(m) << qzI18N::tr("AOE") << ": " << aoe << "\n";
        for (const char* cat : {"s", "o", "a", "p"}) {
            const auto* notes = data.notes_of(enc.pk(), episode, cat);
            if (!notes) continue;
            o << blanks(m) << qzClinNarrative::soap_cat2l10n_str().at(std::string(cat)) << ":\n";
            for (const auto& n : *notes) {
                const std::string line =
                    qzI18N::subst("%s %s: %s", {fmt_time(cValue(n.date()), "%d.%m. %H:%M"),
                                                qzUtf8::first_chars(n.provider(), 8), n.narrative()});
                o << qzTools::wrap(line + "\n", {.width = 75});
            }
        }
        // Allergies are matched by encounter and not by episode, so their details repeat wherever
        // the encounter is shown.
        for (const auto& item : m_filtered_items)
            if (item.pk_encounter() == enc.pk()) o << allergy_details(item, m);
    };

    auto dump_issue = [&](const std::string& description, std::optional<std::int64_t> issue) {
        o << "\n" << blanks(3) << qzI18N::tr("Health Issue: ") << description << "\n";
        for (const auto* ep : data.episodes_of(issue, c.episodes)) {
            o << "\n" << blanks(6) << qzI18N::tr("Episode: ") << ep->description() << "\n";
            // For a real issue this lists the encounters of all its episodes. If issue 5 has
            // episodes 1 and 2 and encounter 40 has items only in 2, encounter 40 is printed under
            // both, but under 1 without notes.
            for (const auto* enc : data.encounters_of(ep->pk(), issue)) dump_encounter(*enc, ep->pk());
        }
    };

    if (data.has_pool) dump_issue(qzEMRStructItems::get_dummy_health_issue().description, std::nullopt);
    for (const auto& issue : data.issues) dump_issue(issue.description(), issue.pk());
}

// Lists all documents of the folder, whatever the constraints say. Without a patient only the
// headings are written.
void cEmrExport::dump_med_docs()
{
    auto& o = out();
    o << "\n" << qzI18N::tr("4) Medical documents: (date) reference - type \"comment\"") << "\n" << blanks(26)
      << qzI18N::tr("object - comment");
    if (auto patient = get_patient()) {
        // The folder is the patient's key and nothing else: no opener needed.
        const qzDocuments::cDocumentFolder folder(patient->ID());
        for (auto& doc : folder.get_documents()) {
            o << "\n\n    (" << fmt_time(doc.clin_when(), "%Y-%m-%d") << ") "
              << doc.ext_ref().value_or("") << " - " << doc.l10n_type() << " \"" << doc.comment().value_or("")
              << "\"";
            for (auto& part : doc.parts())
                o << "\n" << blanks(9) << part.seq_idx() << " - " << part.obj_comment().value_or("");
        }
    }
    o << "\n\n";
}

// Takes the first candidate that is neither missing nor blank, from the most specific to the
// encounter type. With no latest assessment, a blank assessment and the reason "cough", an
// encounter started on 31 January 2024 is labelled "2024-01-31: cough".
std::string cEmrExport::encounter_label(const cEncounter& encounter, std::int64_t /*episode*/,
                                        const std::optional<std::string>& latest_assessment)
{
    std::string text;
    auto usable = [](const std::optional<std::string>& s) { return s && !qzTools::is_blank(*s); };
    for (const auto& candidate : {latest_assessment, encounter.assessment_of_encounter(),
                                  encounter.reason_for_encounter(), std::optional<std::string>(encounter.l10n_type())})
        if (usable(candidate)) {
            text = *candidate;
            break;
        }
    return fmt_time(cValue(encounter.started()), "%Y-%m-%d") + ": " + qzTools::unwrap(text, {.max_length = 40});
}

void cEmrExport::get_historical_tree(cTreeSink& emr_tree)
{
    // The inner call finishes first, so the episode nodes exist before encounters are attached to
    // them.
    add_encounter_level(emr_tree, add_issue_level(emr_tree));
}

// Returns each episode's node with its key for add_encounter_level. Without a patient or record
// the list is empty, and that second step then does nothing.
cEpisodeNodes cEmrExport::add_issue_level(cTreeSink& emr_tree)
{
    auto patient = get_patient();
    if (!patient) return {};
    auto emr = patient->get_emr();
    if (!emr) return {};

    cRecordData data;
    data.read_issues(*emr, m_constraints);
    // Where each episode sorts, and whether it has encounters below it,
    // for all of them in one statement.
    std::vector<std::int64_t> episode_keys;
    episode_keys.reserve(data.episodes.size());
    for (const auto& ep : data.episodes) episode_keys.push_back(ep.pk());
    const auto earliest = qzEMRTreeReads::earliest_item_times(episode_keys);
    // An episode sorts by its earliest item or by its modification time, whichever is earlier:
    // modified on 10 March with a first item on 5 January, it sorts at 5 January. The map is
    // captured by reference, so this function must not outlive it.
    const cSortKeyOf key_of = [&earliest](const cNodeData& node_data) {
        const auto* ep = std::get_if<cEpisode>(&node_data);
        if (ep == nullptr) return sort_key(node_data);
        auto start = ep->episode_modified_when();
        if (auto it = earliest.find(ep->pk()); it != earliest.end() && it->second < start) start = it->second;
        return sort_key(node_data, start);
    };
    const auto root = emr_tree.root();
    cEpisodeNodes episode_nodes;
    bool any_issue = false;

    auto add_issue = [&](const std::string& description, cNodeData node_data, std::optional<std::int64_t> issue) {
        any_issue = true;
        const auto node = emr_tree.append_child(root, description);
        emr_tree.set_data(node, std::move(node_data));
        const auto episodes = data.episodes_of(issue, m_constraints.episodes);
        emr_tree.set_has_children(node, !episodes.empty());
        for (const auto* ep : episodes) {
            const auto ep_node = emr_tree.append_child(node, ep->description());
            emr_tree.set_data(ep_node, *ep);
            // Marks the issue node, not the episode node: a single open episode is enough to make
            // its issue bold.
            if (ep->is_open()) emr_tree.set_bold(node, true);
            // An entry in `earliest` means the episode has items, so the node can show as
            // expandable before any encounter is read. add_encounter_level later replaces this
            // with the actual result.
            emr_tree.set_has_children(ep_node, earliest.contains(ep->pk()));
            episode_nodes.push_back({.node = ep_node, .episode = ep->pk()});
        }
        // Sorting reads the data attached to each child, so it must come after every set_data
        // above.
        emr_tree.sort_children(node, key_of);
    };

    if (data.has_pool) {
        auto pool = qzEMRStructItems::get_dummy_health_issue();
        add_issue(pool.description, pool, std::nullopt);
    }
    for (const auto& issue : data.issues) add_issue(issue.description(), issue, issue.pk());
    emr_tree.set_has_children(root, any_issue);
    emr_tree.sort_children(root, key_of);
    return episode_nodes;
}

void cEmrExport::add_encounter_level(cTreeSink& emr_tree, const cEpisodeNodes& episode_nodes)
{
    if (episode_nodes.empty()) return;
    auto patient = get_patient();
    if (!patient) return;
    auto emr = patient->get_emr();
    if (!emr) return;

    std::vector<std::int64_t> episode_keys;
    episode_keys.reserve(episode_nodes.size());
    for (const auto& node : episode_nodes) episode_keys.push_back(node.episode);
    cRecordData data;
    // Fills only the encounter part of the record; `episodes` stays empty here. encounters_of must
    // therefore be called without an issue below, since it could not find any sibling episodes.
    data.read_encounters(*emr, m_constraints, false, episode_keys);
    const auto assessments = qzEMRTreeReads::latest_assessments(episode_keys);
    const cSortKeyOf key_of = [](const cNodeData& node_data) { return sort_key(node_data); };
    for (const auto& [ep_node, episode] : episode_nodes) {
        const auto encounters = data.encounters_of(episode, std::nullopt);
        emr_tree.set_has_children(ep_node, !encounters.empty());
        for (const auto* enc : encounters) {
            std::optional<std::string> latest;
            // Assessments are kept per encounter and episode, so one encounter can carry different
            // labels under different episodes. If none is found, the label falls back to the
            // encounter's own texts.
            if (auto it = assessments.find({enc->pk(), episode}); it != assessments.end()) latest = it->second;
            const auto enc_node = emr_tree.append_child(ep_node, encounter_label(*enc, episode, latest));
            emr_tree.set_data(enc_node, *enc);
            emr_tree.set_has_children(enc_node, false);
        }
        emr_tree.sort_children(ep_node, key_of);
    }
}

qzResult::cResult<std::filesystem::path> export_to_file(const std::filesystem::path& filename,
                                                        std::shared_ptr<qzPerson::cPatient> patient,
                                                        const cConstraints& constraints)
{
    using cRes = qzResult::cResult<std::filesystem::path>;
    if (!patient) patient = qzPerson::qzCurrentPatient().patient();
    if (!patient) return cRes::failure(qzI18N::tr("Cannot export the EMR. No active patient."));
    // The whole text is built in memory first, so an exception during the dump leaves an existing
    // file untouched. The stream is declared before the exporter that points to it and so outlives
    // it.
    std::ostringstream text;
    cEmrExport exporter(constraints, &text, patient);
    exporter.dump_constraints();
    exporter.dump_demographic_record();
    exporter.dump_clinical_record();
    exporter.dump_med_docs();
    // Passes on both message and kind, so the caller can tell failures apart just as replace_file
    // reported them.
    if (auto written = replace_file(filename, text.str()); !written)
        return cRes::failure(written.message(), written.kind());
    _log.info("EMR text export written to [{}]", filename.string());
    return cRes::success(filename);
}

// Only composes the path and creates nothing; the directory has to exist before replace_file
// writes there. With HOME "/home/u", Doe, Jane and 1980-05-17, untranslated, it gives
// "/home/u/quorel/export/EMR/Doe-Jane-1980-05-17/emr-export-Doe-Jane-1980-05-17.txt". Missing
// names turn into "_".
std::filesystem::path default_export_filename(qzPerson::cIdentity& patient)
{
    const std::string dob = patient.get_formatted_dob({.format = "%Y-%m-%d", .none_string = "unknown"});
    const std::string person = safe_name_part(patient.lastnames().value_or("")) + "-" +
                               safe_name_part(patient.firstnames().value_or("")) + "-" + safe_name_part(dob);
    const char* home = std::getenv("HOME");
    // Without HOME the path is relative to the working directory.
    return std::filesystem::path(home ? home : ".") / "quorel" / "export" / "EMR" / person /
           (safe_name_part(qzI18N::tr("emr-export")) + "-" + person + ".txt");
}

}  // namespace qzEMRExport
