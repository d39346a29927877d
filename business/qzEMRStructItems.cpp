/*
 * Finds, creates, reports on and deletes the health issues and episodes of a patient; an encounter
 * key is often enough to tell whose they are. Look-ups append conditions to a class's own select
 * statement and turn the rows into objects with from_result, while values travel as named
 * arguments. The format methods collect lines in a vector and hand it to join_report, which adds
 * the margin and the line breaks. Functions that take a unit of work run inside it and leave the
 * commit to the caller; the create functions without one open a unit and commit it themselves.
 * Deletions report an integrity error as "in use".
 */
#include "qzEMRStructItems.hpp"

#include "qzClinNarrative.hpp"
#include "qzDateTimeInterval.hpp"
#include "qzEMRStructItemsText.hpp"
#include "qzExceptions.hpp"
#include "qzI18N.hpp"
#include "qzLog2.hpp"
#include "qzTools.hpp"
#include "qzUnitOfWork.hpp"
#include "qzUtf8.hpp"

#include <algorithm>
#include <mutex>

namespace qzEMRStructItems {

using qzBusinessDBObject::cClassInfo;
using qzI18N::subst;
using qzI18N::tr;
using qzPG2::cArgs;
using qzPG2::cNamedArgs;
using qzPG2::cQuery;
using qzValue::cValue;
using namespace detail;

namespace {
const qzLog2::cLogger _log("qz.emr");
}  // namespace

// ---- shared helpers ------------------------------------------------------------------

namespace detail {

// Null and an empty text both come back as "", so a caller that must tell them apart has to test
// the value itself.
std::string text_or_empty(const cValue& v)
{
    return v.is_null() ? std::string() : v.to_text();
}

// Null counts as false, so as_bool() is reached only with a value present.
bool flag(const cValue& v)
{
    return !v.is_null() && v.as_bool();
}

// Picks the formatter by the type held: a cDateTime is formatted here, a naive time goes to
// format_wall_time, and another type falls back to its plain text with the format ignored. Null
// gives "".
std::string format_time(const cValue& v, const std::string& format)
{
    if (v.is_null()) return {};
    if (auto* dt = v.get_if<qzDateTime::cDateTime>())
        return qzDateTime::pydt_strftime(*dt, {.format = format, .accuracy = qzDateTime::acc_minutes});
    if (v.get_if<qzValue::cNaiveDateTime>()) return format_wall_time(v, format);
    return v.to_text();
}

// Mirror of format_time for naive times. Each of the two handles its own type before handing over
// the other's, so the mutual calls end after one hop; changing one branch without its partner
// could make them call each other for ever.
std::string format_wall_time(const cValue& v, const std::string& format)
{
    if (v.is_null()) return {};
    if (auto* naive = v.get_if<qzValue::cNaiveDateTime>())
        return qzDateTime::local_strftime(naive->local, {.format = format, .accuracy = qzDateTime::acc_minutes});
    if (v.get_if<qzDateTime::cDateTime>()) return format_time(v, format);
    return v.to_text();
}

// Order and duplicates are kept, and an empty vector gives an empty tuple, not null.
cValue keys_tuple(const std::vector<std::int64_t>& keys)
{
    qzValue::cTuple t;
    for (auto k : keys) t.items.emplace_back(k);
    return cValue(std::move(t));
}

// The margin goes before each vector element, not after line breaks inside one, so multi-line text
// should pass through push_lines first. With margin 2, {"a", "b"} becomes "  a\n  b\n". An empty
// element still gets the margin, and an empty vector yields the margin and a line break.
std::string join_report(const std::vector<std::string>& lines, std::size_t left_margin)
{
    const std::string margin(left_margin, ' ');
    std::string out = margin;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += "\n" + margin;
        out += lines[i];
    }
    return out + "\n";
}

}  // namespace detail

// Asks the server once per name and remembers the answer, "no" included, for the life of the
// process. A relation created or dropped after the first question is therefore not noticed here.
bool relation_exists(const std::string& qualified_name)
{
    static std::mutex mutex;
    static std::map<std::string, bool> known;
    {
        // This lock ends with its block, so the mutex is not held while the server is asked. Two
        // threads may both miss and both run the query; each then stores its answer under the
        // second lock, which does no harm to the map.
        std::lock_guard lock(mutex);
        if (auto it = known.find(qualified_name); it != known.end()) return it->second;
    }
    // to_regclass gives NULL for an unknown name where a cast to regclass would raise an error, so
    // absence arrives as an ordinary false.
    auto r = qzPG2::run_ro_queries(
        {cQuery("SELECT to_regclass(%(name)s) IS NOT NULL", cArgs{{"name", qualified_name}})});
    const bool exists = r.rows && !r.rows->empty() && (*r.rows)[0][0].as_bool();
    std::lock_guard lock(mutex);
    known[qualified_name] = exists;
    return exists;
}

namespace {

// The keys of the patient's (%(pat)s) encounters, as an array: her issues
// and episodes are found through their encounter's index, where the views'
// join alone made the server read those of the whole practice.
constexpr const char* k_patients_encounters = "(ARRAY(SELECT pk FROM clin.encounter WHERE fk_patient = %(pat)s))";

// A server interval as the duration the interval formatter reads (a month
// counts 30 days there too).
qzDateTime::cInterval as_duration(const qzValue::cInterval& i)
{
    using namespace std::chrono;
    // 12 months and 2 days become 362 days, to which the microseconds are added. The 30LL makes
    // the multiplication run in 64 bits.
    return microseconds(i.microseconds) + duration_cast<microseconds>(days(i.days + 30LL * i.months));
}

// The result may hold several lines in one string; callers split it with push_lines so that the
// report margin reaches each of them.
std::string summary_lines(const std::string& summary)
{
    return qzTools::wrap(summary, {.width = 60, .initial_indent = "  ", .subsequent_indent = "  "});
}

// The condition is SQL text pasted into the statement, so it must be written in code, with values
// passed in args. It has to select encounter keys; IN lets an encounter with many matching items
// appear once. Callers rely on the order: front() is the encounter that started first, back() the
// one that started last.
std::vector<cEncounter> encounters_of(const std::string& condition, const cArgs& args)
{
    return cEncounter::from_result(qzPG2::run_ro_queries({cQuery(
        cEncounter::statements().select + " WHERE pk_encounter IN (" + condition + ") ORDER BY started", args)}));
}

// Splits at line breaks and keeps empty parts: "a\n\nb" adds three lines, "" adds one empty line,
// and a trailing break adds an empty line at the end.
void push_lines(std::vector<std::string>& lines, const std::string& block)
{
    std::string::size_type start = 0;
    while (true) {
        auto end = block.find('\n', start);
        lines.push_back(block.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

// " Created during encounter: ..." of the encounter an issue or episode was
// created in.
std::string wall_time(const qzValue::cNaiveDateTime& t, const std::string& format)
{
    return format_wall_time(cValue(t), format);
}

// Loads the encounter by its key, so each call costs a read. The second time shows hours and
// minutes only, since the date already stands with the first. Callers put the leading blank in
// front.
std::string created_during_line(std::int64_t pk_encounter)
{
    const auto enc = cEncounter::load_existing(pk_encounter);
    return subst(tr("Created during encounter: %s (%s - %s)   [#%s]"),
                 {enc.l10n_type(), wall_time(enc.started_original_tz(), "%Y-%m-%d %H:%M"),
                  wall_time(enc.last_affirmed_original_tz(), "%H:%M"), std::to_string(pk_encounter)});
}

// The entries under the title, a blank line before each group (the
// entries of one episode or encounter, by the key `group` gives).
std::string journal_text(const std::vector<qzClinNarrative::cJournalEntry>& entries, const std::string& title,
                         std::int64_t (*group)(const qzClinNarrative::cJournalEntry&),
                         const cJournalFormatOptions& options)
{
    // Without entries the result is an empty string, without even the title, so a caller can test
    // for "nothing to show".
    if (entries.empty()) return {};
    const std::string margin(options.left_margin, ' ');
    std::vector<std::string> lines{title};
    // Starts out empty and so differs from any key, which puts a blank line between the title and
    // the first entry.
    std::optional<std::int64_t> previous;
    for (const auto& entry : entries) {
        const std::int64_t key = group(entry);
        // Compares with the preceding entry only, so the entries must arrive sorted by the group
        // key. Keys 7, 7, 9 give blank lines before the first 7 and before the 9; keys 7, 9, 7
        // would split group 7 in two.
        if (previous != key) lines.emplace_back();
        previous = key;
        const auto& words = qzClinNarrative::soap_cat2l10n_str();
        // A category without a translation leaves the word empty instead of failing the whole
        // journal.
        auto word = words.find(entry.real_soap_cat());
        lines.push_back(subst("%s%s %s (%s) %s",
                              {"\u256d", "\u2500", word != words.end() ? word->second : std::string(),
                               format_time(cValue(entry.clin_when()), options.date_format),
                               "\u2500\u2500\u2500\u2500\u2500"}));
        push_lines(lines, qzTools::wrap(entry.narrative().value_or(""),
                                        {.width = 60, .initial_indent = "  ", .subsequent_indent = "  " + margin}));
        // The version is shown only when above zero; otherwise the footer has just the author and
        // the date.
        const std::int64_t version = entry.row_version();
        lines.push_back(subst("%s%s %s, %s%s %s",
                              {std::string(40, ' '), "\u257c", entry.modified_by(),
                               version > 0 ? subst("v%s: ", {std::to_string(version)}) : std::string(),
                               entry.date_modified(), "\u257e"}));
    }
    return join_report(lines, options.left_margin);
}

}  // namespace

// ---- label tables -------------------------------------------------------------------

const std::map<std::optional<std::string>, std::string>& laterality2str()
{
    // The key is optional so that an unset laterality has its own entry, "?", apart from "na",
    // which is deliberately blank. Both "sd" and "ds" read as bilateral. The table is filled on
    // the first call, so the labels keep the language in force at that moment.
    static const std::map<std::optional<std::string>, std::string> m = {
        {std::nullopt, tr("?")},        {"na", ""},           {"sd", tr("bilateral")},
        {"ds", tr("bilateral")},        {"s", tr("left")},    {"d", tr("right")}};
    return m;
}

// No classification gives "", which the reports use to leave the part out. A code outside A to D
// is shown inside a message, so odd data stays visible and does not stop a report.
std::string diagnostic_certainty_classification2str(const std::optional<std::string>& classification)
{
    static const std::map<std::string, std::string> m = {{"A", tr("A: Sign")},
                                                         {"B", tr("B: Cluster of signs")},
                                                         {"C", tr("C: Syndromic diagnosis")},
                                                         {"D", tr("D: Scientific diagnosis")}};
    if (!classification) return {};
    if (auto it = m.find(*classification); it != m.end()) return it->second;
    return subst(tr("<%s>: unknown diagnostic certainty classification"), {*classification});
}

// ---- cHealthIssue --------------------------------------------------------------------

std::optional<cHealthIssue> cHealthIssue::load_by_name(const cHealthIssueByName& by_name)
{
    // The name is looked up within one patient, given directly or through an encounter; if both
    // are set, the patient wins and the encounter is ignored. Among equal names the lowest key is
    // taken.
    cNamedArgs args{{"name", by_name.name}};
    std::string sql = statements().select + " WHERE description = %(name)s AND ";
    if (by_name.patient) {
        sql += "pk_patient = %(pat)s";
        args["pat"] = *by_name.patient;
    } else {
        sql += "pk_patient = (SELECT fk_patient FROM clin.encounter WHERE pk = %(enc)s)";
        // With neither patient nor encounter the key is null. The subquery then yields no patient,
        // the comparison is never true, and the result is nullopt rather than an issue of somebody
        // else.
        args["enc"] = by_name.encounter ? cValue(*by_name.encounter) : cValue();
    }
    auto found = from_result(qzPG2::run_ro_queries({cQuery(sql + " ORDER BY pk_health_issue LIMIT 1", cArgs(args))}));
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::optional<cValue> cHealthIssue::get_patient() const
{
    return cValue(pk_patient());
}

std::vector<cEpisode> cHealthIssue::get_episodes() const
{
    return cEpisode::from_result(qzPG2::run_ro_queries({cQuery(
        cEpisode::statements().select + " WHERE pk_health_issue = %(pk)s ORDER BY pk_episode", cArgs{{"pk", pk()}})}));
}

// Should several episodes be open, the one with the lowest key is returned; nullopt means none is
// open.
std::optional<cEpisode> cHealthIssue::get_open_episode() const
{
    auto found = cEpisode::from_result(qzPG2::run_ro_queries(
        {cQuery(cEpisode::statements().select +
                    " WHERE pk_health_issue = %(pk)s AND episode_open ORDER BY pk_episode LIMIT 1",
                cArgs{{"pk", pk()}})}));
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

// True means no open episode is left to deal with: there was none, or it was closed and saved.
// False means either that it has not expired yet or that saving failed, and the result does not
// tell which. Only the one episode from get_open_episode is looked at per call.
bool cHealthIssue::close_expired_episode(int ttl_days)
{
    auto open = get_open_episode();
    if (!open) return true;
    // Counts from the last activity, not from the start of the episode. Last touched on 1 March
    // with 30 days to live, it expires on 31 March at the same UTC time; at exactly that moment it
    // is already closed. get_access_range throws if the episode has been deleted meanwhile.
    const auto latest = open->get_access_range().second;
    const auto expiry = latest.utc + std::chrono::duration_cast<qzDateTime::cMicroseconds>(std::chrono::days(ttl_days));
    if (expiry > qzDateTime::utc_now()) return false;
    open->set_episode_open(false);
    return open->save_payload().ok();
}

// The encounter condition repeats the patient condition in a form that can use an index. The
// constant brings the parentheses that ANY needs, and its %(pat)s is filled by the same single
// argument as the first one.
std::vector<cHealthIssue> get_health_issues_of_patient(std::int64_t pk_patient)
{
    return cHealthIssue::from_result(qzPG2::run_ro_queries(
        {cQuery(cHealthIssue::statements().select + " WHERE pk_patient = %(pat)s AND pk_encounter = ANY " +
                    k_patients_encounters + " ORDER BY pk_health_issue",
                cArgs{{"pat", pk_patient}})}));
}

std::string cHealthIssue::age_noted_human_readable() const
{
    const auto age = age_noted();
    if (!age) return "<\?\?\?>";
    return qzDateTime::format_interval_medically(as_duration(*age));
}

std::string cHealthIssue::laterality_description() const
{
    const auto& table = laterality2str();
    auto it = table.find(laterality());
    // This marker is for codes missing from the table; an unset laterality is found there and
    // reads "?".
    return it == table.end() ? "<\?\?\?>" : it->second;
}

std::string cHealthIssue::diagnostic_certainty_description() const
{
    return diagnostic_certainty_classification2str(diagnostic_certainty_classification());
}

// Refuses to report on an issue of another patient, so a mixed-up key cannot put foreign data into
// a chart. The parameter hides the accessor of the same name, hence this->pk_patient(). The parts
// come from separate queries, so a change made by others in between may show in one part and not
// in another.
std::string cHealthIssue::format(std::int64_t pk_patient, std::size_t left_margin) const
{
    if (this->pk_patient() != pk_patient)
        throw std::invalid_argument(subst("<patient>.ID = %s but health issue %s belongs to patient %s",
                                          {std::to_string(pk_patient), std::to_string(pk()),
                                           std::to_string(this->pk_patient())}));
    std::vector<std::string> lines;
    std::string lat;
    if (laterality()) {
        std::string d = laterality_description();
        // Skips laterality that says nothing, so the title has no "()" or "(?)" after the name.
        if (!d.empty() && d != "?") lat = " (" + d + ")";
    }
    lines.push_back(subst(tr("Health Issue %s%s%s%s   [#%s]"),
                          {k_open_quote, description(), k_close_quote, lat, std::to_string(pk())}));
    if (is_confidential()) {
        lines.emplace_back();
        lines.push_back(tr(" ***** CONFIDENTIAL *****"));
        lines.emplace_back();
    }
    if (is_cause_of_death()) {
        lines.emplace_back();
        lines.push_back(tr(" contributed to death of patient"));
        lines.emplace_back();
    }
    lines.push_back(" " + created_during_line(pk_encounter()));
    if (age_noted()) lines.push_back(subst(tr(" Noted at age: %s"), {age_noted_human_readable()}));
    const std::string cert = diagnostic_certainty_description();
    lines.push_back(" " + tr("Status") +
                    subst(": %s, %s%s", {is_active() ? tr("active") : tr("inactive"),
                                         clinically_relevant() ? tr("clinically relevant")
                                                               : tr("not clinically relevant"),
                                         cert.empty() ? std::string() : ", " + cert}));
    // An unset summary leaves out the block together with its blank line.
    if (const auto text = summary()) {
        lines.emplace_back();
        push_lines(lines, summary_lines(*text));
    }
    lines.emplace_back();

    // This list supplies the count and the lines below, in key order. The most recent episode
    // needs its own query, which compares the episode's modification time with the latest time
    // among its items. GREATEST skips nulls, so an episode without items still ranks by its own
    // modification time.
    const auto episodes = get_episodes();
    if (episodes.empty()) {
        lines.push_back(tr("There are no episodes for this health issue."));
    } else {
        // The most recent: the one worked on last.
        auto recent = qzPG2::run_ro_queries({cQuery(
            "SELECT ep.description FROM clin.episode ep WHERE ep.fk_health_issue = %(pk)s "
            "ORDER BY greatest(ep.modified_when, (SELECT max(greatest(ri.clin_when, ri.modified_when)) "
            "FROM clin.clin_root_item ri WHERE ri.fk_episode = ep.pk)) DESC, ep.pk DESC LIMIT 1",
            cArgs{{"pk", pk()}})});
        // Stays empty if the second query finds no row, for instance because the last episode was
        // deleted after the list was read.
        const std::string recent_name =
            recent.rows && !recent.rows->empty() ? text_or_empty((*recent.rows)[0][0]) : std::string();
        lines.push_back(subst(tr("Episodes: %s (most recent: %s%s%s)"),
                              {std::to_string(episodes.size()), k_open_quote, recent_name, k_close_quote}));
        for (const auto& ep : episodes)
            lines.push_back(subst(" \u00bb%s\u00ab (%s)", {ep.description(), ep.is_open() ? tr("ongoing") : tr("closed")}));
    }
    lines.emplace_back();

    // Encounters count only if a clinical item of one of the issue's episodes was recorded in
    // them. The encounter in which the issue itself was created is thus absent here unless it has
    // such an item, though it is named further up.
    const auto encounters = encounters_of(
        "SELECT ri.fk_encounter FROM clin.clin_root_item ri JOIN clin.episode ep ON ep.pk = ri.fk_episode "
        "WHERE ep.fk_health_issue = %(pk)s",
        cArgs{{"pk", pk()}});
    if (encounters.empty()) {
        lines.push_back(tr("No encounters found for this health issue."));
    } else {
        // Sorted by start, so these bound the range; with one encounter both refer to the same
        // object.
        const auto& first = encounters.front();
        const auto& last = encounters.back();
        lines.push_back(subst(tr("Encounters: %s (%s - %s):"),
                              {std::to_string(encounters.size()),
                               wall_time(first.started_original_tz(), "%m/%Y"),
                               wall_time(last.last_affirmed_original_tz(), "%m/%Y")}));
        lines.push_back(subst(tr(" Most recent: %s - %s"),
                              {wall_time(last.started_original_tz(), "%Y-%m-%d %H:%M"),
                               wall_time(last.last_affirmed_original_tz(), "%H:%M")}));
    }
    return join_report(lines, left_margin);
}

// The sort order must begin with pk_episode, because journal_text opens a new group whenever that
// key changes. The lambda captures nothing, which lets it be passed as a plain function pointer.
std::string cHealthIssue::format_as_journal(const cJournalFormatOptions& options) const
{
    auto entries = qzClinNarrative::get_as_journal(
        {.issues = std::vector<std::int64_t>{pk()}, .order_by = "pk_episode, pk_encounter, clin_when, scr, src_table"});
    return journal_text(
        entries, tr("Clinical data generated during encounters under this health issue:"),
        [](const qzClinNarrative::cJournalEntry& e) -> std::int64_t { return e.pk_episode(); }, options);
}

// Returns the patient's issue of that name if there is one and inserts only otherwise, so repeated
// calls in a unit give the same issue. The patient argument only steers the search: the new row
// stores the encounter, and the patient follows from that. Nothing is committed here.
cHealthIssue create_health_issue(qzUnitOfWork::cUnitOfWork& unit, const std::string& description,
                                 std::int64_t encounter, std::optional<std::int64_t> patient)
{
    // Looked for inside the unit: an issue it has just made counts.
    cNamedArgs args{{"name", description}, {"enc", encounter}};
    // Only SQL text written here goes into the statement; the keys themselves are passed as
    // arguments.
    std::string owner = "(SELECT fk_patient FROM clin.encounter WHERE pk = %(enc)s)";
    if (patient) {
        owner = "%(pat)s";
        args["pat"] = *patient;
    }
    auto found = unit.run_or_throw(
        {cQuery("SELECT pk_health_issue FROM clin.v_health_issues WHERE description = %(name)s AND pk_patient = " +
                    owner + " ORDER BY pk_health_issue LIMIT 1",
                cArgs(args))},
        {.return_data = true});
    if (found.rows && !found.rows->empty()) return cHealthIssue::load_existing(unit, found.rows->front()[0].as_int());
    auto made = unit.run_or_throw(
        {cQuery("INSERT INTO clin.health_issue (description, fk_encounter) VALUES (%(desc)s, %(enc)s) RETURNING pk",
                cArgs{{"desc", description}, {"enc", encounter}})},
        {.return_data = true});
    // Loaded through the unit, since the new row is not visible to other connections before the
    // commit.
    return cHealthIssue::load_existing(unit, made.rows->front()[0].as_int());
}

// Commits before returning, so the caller never gets an issue whose insert was not made permanent.
// A failure in the search, the insert or the commit leaves as an exception.
cHealthIssue create_health_issue(const std::string& description, std::int64_t encounter,
                                 std::optional<std::int64_t> patient)
{
    qzUnitOfWork::cUnitOfWork unit;
    auto issue = create_health_issue(unit, description, encounter, patient);
    unit.commit_or_throw();
    return issue;
}

namespace {
const char* k_delete_health_issue = "DELETE FROM clin.health_issue WHERE pk = %(pk)s";
const char* k_delete_episode = "DELETE FROM clin.episode WHERE pk = %(pk)s";

// The database text goes to the log only, while the caller gets the general "in use" error. Being
// [[noreturn]], it can end a catch block for the compiler as well.
[[noreturn]] void throw_in_use(const char* what, const std::exception& e)
{
    _log.error("cannot delete {}: {}", what, e.what());
    throw qzExceptions::DatabaseObjectInUseError(std::string("cannot delete ") + what + ", it is in use");
}
}  // namespace

// Only integrity errors are translated; others pass through unchanged. A key that does not exist
// matches no row, and for SQL that is no error.
void delete_health_issue(std::int64_t pk_health_issue)
{
    try {
        qzPG2::run_rw_queries({cQuery(k_delete_health_issue, cArgs{{"pk", pk_health_issue}})});
    } catch (const qzPG2::cIntegrityError& e) {
        throw_in_use("health issue", e);
    }
}

// Same translation as above, but the row is gone for good only once the caller commits the unit.
void delete_health_issue(qzUnitOfWork::cUnitOfWork& unit, std::int64_t pk_health_issue)
{
    try {
        unit.run_or_throw({cQuery(k_delete_health_issue, cArgs{{"pk", pk_health_issue}})});
    } catch (const qzPG2::cIntegrityError& e) {
        throw_in_use("health issue", e);
    }
}

// Built in memory without touching the database; only the description is set here, and it is
// translated on each call.
cDummyHealthIssue get_dummy_health_issue()
{
    cDummyHealthIssue d;
    d.description = tr("Unattributed episodes");
    return d;
}

// ---- cEpisode ------------------------------------------------------------------------

std::optional<cEpisode> cEpisode::load_by_name(const cEpisodeByName& by_name)
{
    // Each filter is optional and those given are joined with AND. With a name alone the search
    // spans all patients and returns the lowest key, so callers who mean one patient must pass the
    // patient or an encounter.
    cNamedArgs args{{"name", by_name.name}};
    std::string sql = statements().select + " WHERE description = %(name)s";
    if (by_name.id_patient) {
        sql += " AND pk_patient = %(pat)s";
        args["pat"] = *by_name.id_patient;
    }
    if (by_name.health_issue) {
        sql += " AND pk_health_issue = %(issue)s";
        args["issue"] = *by_name.health_issue;
    }
    // The encounter serves only to find the patient; the episode need not have been created or
    // worked on in it.
    if (by_name.encounter) {
        sql += " AND pk_patient = (SELECT fk_patient FROM clin.encounter WHERE pk = %(enc)s)";
        args["enc"] = *by_name.encounter;
    }
    auto found = from_result(qzPG2::run_ro_queries({cQuery(sql + " ORDER BY pk_episode LIMIT 1", cArgs(args))}));
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::optional<cValue> cEpisode::get_patient() const
{
    return cValue(pk_patient());
}

std::vector<cEpisode> get_episodes_of_patient(std::int64_t pk_patient)
{
    return cEpisode::from_result(qzPG2::run_ro_queries(
        {cQuery(cEpisode::statements().select + " WHERE pk_patient = %(pat)s AND pk_encounter = ANY " +
                    k_patients_encounters + " ORDER BY pk_episode",
                cArgs{{"pat", pk_patient}})}));
}

// Spans the earliest and latest of the items' clinical and modification times plus the episode's
// own modification time. An item dated 3 March but entered on 5 March, in an episode modified on 4
// March, gives 3 to 5 March.
std::pair<qzDateTime::cDateTime, qzDateTime::cDateTime> cEpisode::get_access_range() const
{
    auto r = qzPG2::run_ro_queries({cQuery(
        "SELECT min(earliest), max(latest) FROM ("
        "SELECT least(clin_when, modified_when) AS earliest, greatest(clin_when, modified_when) AS latest "
        "FROM clin.clin_root_item WHERE fk_episode = %(pk)s "
        "UNION ALL SELECT modified_when, modified_when FROM clin.episode WHERE pk = %(pk)s) AS accesses",
        cArgs{{"pk", pk()}})});
    const auto& row = r.rows->front();
    // An aggregate always returns one row, so front() is valid even without data. The episode's
    // own row supplies a time when it has no items, so null here means that neither items nor the
    // episode exist any more.
    if (row[0].is_null()) throw qzExceptions::NoSuchBusinessObjectError("episode [" + std::to_string(pk()) + "] is gone");
    return {row[0].get<qzDateTime::cDateTime>(), row[1].get<qzDateTime::cDateTime>()};
}

// EXISTS lets the server stop at the first note and always yields one row, so the result can be
// read without a check. The encounter condition limits the search to encounters of this patient.
bool cEpisode::has_narrative() const
{
    auto r = qzPG2::run_ro_queries({cQuery(
        "SELECT EXISTS (SELECT 1 FROM clin.clin_narrative WHERE fk_episode = %(pk)s AND fk_encounter IN "
        "(SELECT pk FROM clin.encounter WHERE fk_patient = %(pat)s))",
        cArgs{{"pk", pk()}, {"pat", pk_patient()}})});
    return (*r.rows)[0][0].as_bool();
}

// The episode is fixed to this one; the other filters are handed on as they are, including unset
// ones.
std::vector<qzClinNarrative::cNarrative> cEpisode::get_narrative(
    const std::optional<std::vector<std::optional<std::string>>>& soap_cats,
    const std::optional<std::vector<std::int64_t>>& encounters, const std::string& order_by) const
{
    return qzClinNarrative::get_narrative({.encounters = encounters,
                                           .episodes = std::vector<std::int64_t>{pk()},
                                           .soap_cats = soap_cats,
                                           .order_by = order_by});
}

std::string cEpisode::diagnostic_certainty_description() const
{
    return diagnostic_certainty_classification2str(diagnostic_certainty_classification());
}

// Lists encounters in which an item of this episode was recorded, each once and in order of start.
// An episode without items gives an empty list, even though it was created in some encounter.
std::vector<cEncounter> cEpisode::get_encounters() const
{
    return encounters_of("SELECT fk_encounter FROM clin.clin_root_item WHERE fk_episode = %(pk)s",
                         cArgs{{"pk", pk()}});
}

namespace {
// The assessment takes precedence over the reason for the encounter; with neither, the line ends
// after the type and the colon.
std::string encounter_line(const cEncounter& enc)
{
    std::string tail;
    if (const auto aoe = enc.assessment_of_encounter())
        tail = " " + k_open_quote + *aoe + k_close_quote + " (" + tr("AOE") + ")";
    else if (const auto rfe = enc.reason_for_encounter())
        tail = " " + k_open_quote + *rfe + k_close_quote + " (" + tr("RFE") + ")";
    return subst(" %s - %s (%s):%s", {wall_time(enc.started_original_tz(), "%Y-%m-%d %H:%M"),
                                      wall_time(enc.last_affirmed_original_tz(), "%H:%M"), enc.l10n_type(), tail});
}
}  // namespace

// As with health issues, a patient that does not match is refused with an exception. The
// encounters are read once and used for the duration, the list and the notes, so these three agree
// with each other.
std::string cEpisode::format(std::int64_t pk_patient, std::size_t left_margin) const
{
    if (this->pk_patient() != pk_patient)
        throw std::invalid_argument(subst("<patient>.ID = %s but episode %s belongs to patient %s",
                                          {std::to_string(pk_patient), std::to_string(pk()),
                                           std::to_string(this->pk_patient())}));
    std::vector<std::string> lines;
    lines.push_back(
        subst(tr("Episode %s%s%s   [#%s]"), {k_open_quote, description(), k_close_quote, std::to_string(pk())}));
    lines.push_back(" " + created_during_line(pk_encounter()));

    const auto encounters = get_encounters();
    if (!encounters.empty()) {
        const auto& first = encounters.front();
        const auto& last = encounters.back();
        const auto start = first.started();
        // An open episode lasts until now, a closed one until its last encounter was last
        // affirmed. The offset is copied only to form a complete value; the duration is computed
        // from the UTC parts. It starts with the first encounter, not with the creation of the
        // episode.
        const auto end = is_open() ? qzDateTime::cDateTime{qzDateTime::utc_now(), start.utc_offset}
                                   : last.last_affirmed();
        lines.push_back(subst(tr(" Duration: %s (%s - %s)"),
                              {qzDateTime::format_interval_medically(end.utc - start.utc),
                               wall_time(first.started_original_tz(), "%m/%Y"),
                               is_open() ? k_ellipsis : wall_time(last.last_affirmed_original_tz(), "%m/%Y")}));
    }
    const std::string cert = diagnostic_certainty_description();
    lines.push_back(" " + tr("Status") + subst(": %s%s", {is_open() ? tr("active") : tr("finished"),
                                                          cert.empty() ? std::string() : ", " + cert}));
    if (const auto text = summary()) {
        lines.emplace_back();
        push_lines(lines, summary_lines(*text));
    }
    lines.emplace_back();

    if (encounters.empty()) {
        lines.push_back(tr("There are no encounters for this episode."));
    } else {
        const auto& first = encounters.front();
        const auto& last = encounters.back();
        const std::size_t n = encounters.size();
        // The line break inside the text makes an empty line after this one when the lines are
        // joined.
        lines.push_back(
            subst(tr("Last worked on: %s\n"), {wall_time(last.last_affirmed_original_tz(), "%Y-%m-%d %H:%M")}));
        const std::vector<std::string> args{std::to_string(n), wall_time(first.started_original_tz(), "%m/%Y"),
                                            wall_time(last.last_affirmed_original_tz(), "%m/%Y")};
        // Up to three encounters are simply listed. With four the second heading applies, yet all
        // are still shown and no "skipped" line appears.
        lines.push_back(n < 4 ? subst(tr("%s encounter(s) (%s - %s):"), args)
                              : subst(tr("1st and (up to 3) most recent (of %s) encounters (%s - %s):"), args));
        lines.push_back(encounter_line(first));
        if (n > 4) lines.push_back(subst(tr(" ... %s skipped ..."), {std::to_string(n - 4)}));
        // Index 0 is already printed, so the loop never starts below 1. With 3 encounters it
        // covers 1 and 2, with 4 it covers 1 to 3, and with 6 it covers 3 to 5 after "2 skipped".
        // The test n >= 3 keeps the unsigned n - 3 from wrapping round to a huge number for 1 or 2
        // encounters.
        for (std::size_t i = std::max<std::size_t>(1, n >= 3 ? n - 3 : 1); i < n; ++i)
            lines.push_back(encounter_line(encounters[i]));

        lines.emplace_back();
        lines.push_back(tr("Progress notes in most recent encounter:"));
        // The last encounter may also hold notes on other episodes; passing this key asks for
        // those of this episode.
        for (auto& l : last.format_soap(std::vector<std::int64_t>{pk()}, left_margin, "soap")) lines.push_back(l);
    }
    return join_report(lines, left_margin);
}

// Sorted and grouped by encounter, where the journal of a health issue groups by episode; the two
// keys must change together.
std::string cEpisode::format_as_journal(const cJournalFormatOptions& options) const
{
    auto entries = qzClinNarrative::get_as_journal(
        {.episodes = std::vector<std::int64_t>{pk()}, .order_by = "pk_encounter, clin_when, scr, src_table"});
    return journal_text(
        entries, tr("Clinical data generated during encounters within this episode:"),
        [](const qzClinNarrative::cJournalEntry& e) -> std::int64_t { return e.pk_encounter(); }, options);
}

// Unless duplicates are allowed, an episode of the same name for the encounter's patient is reused
// and its open state brought in line with the options. Failing to save that state is returned as a
// failure, whereas errors in the queries are thrown, so callers must expect both. Nothing is
// committed here.
qzResult::cResult<cEpisode> create_episode(qzUnitOfWork::cUnitOfWork& unit, const std::string& episode_name,
                                           std::int64_t encounter, const cCreateEpisodeOptions& options)
{
    using cRes = qzResult::cResult<cEpisode>;
    if (!options.allow_dupes) {
        // Looked for inside the unit: an episode it has just made counts.
        cNamedArgs args{{"name", episode_name}, {"enc", encounter}};
        std::string sql = "SELECT pk_episode FROM clin.v_pat_episodes WHERE description = %(name)s "
                          "AND pk_patient = (SELECT fk_patient FROM clin.encounter WHERE pk = %(enc)s)";
        // Without an issue in the options, an episode of that name under any of the patient's
        // issues is reused, not just an unattributed one.
        if (options.pk_health_issue) {
            sql += " AND pk_health_issue = %(issue)s";
            args["issue"] = *options.pk_health_issue;
        }
        auto found = unit.run_or_throw({cQuery(sql + " ORDER BY pk_episode LIMIT 1", cArgs(args))},
                                       {.return_data = true});
        if (found.rows && !found.rows->empty()) {
            auto episode = cEpisode::load_existing(unit, found.rows->front()[0].as_int());
            // Saves only when the state differs, so reusing a matching episode writes nothing.
            if (episode.is_open() != options.is_open) {
                episode.set_episode_open(options.is_open);
                auto saved = unit.save(episode);
                // The caller asked for that open state: an episode left in the
                // other one (changed elsewhere meanwhile) is no success.
                if (!saved.ok()) {
                    _log.error("cannot re-set open state of episode [{}]: {}", episode.pk(), saved.message());
                    return cRes::failure(
                        subst(options.is_open ? tr("The episode [%s] could not be re-opened: %s")
                                              : tr("The episode [%s] could not be closed: %s"),
                              {episode_name, saved.message()}),
                        saved.kind());
                }
            }
            return cRes::success(std::move(episode));
        }
    }
    // Reached when duplicates are allowed or none was found. Without an issue the column is set to
    // null, which leaves the episode unattributed.
    auto made = unit.run_or_throw(
        {cQuery("INSERT INTO clin.episode (fk_health_issue, description, is_open, fk_encounter) "
                "VALUES (%(issue)s, %(desc)s, %(open)s, %(enc)s) RETURNING pk",
                cArgs{{"issue", options.pk_health_issue ? cValue(*options.pk_health_issue) : cValue()},
                      {"desc", episode_name},
                      {"open", options.is_open},
                      {"enc", encounter}})},
        {.return_data = true});
    return cRes::success(cEpisode::load_existing(unit, made.rows->front()[0].as_int()));
}

qzResult::cResult<cEpisode> create_episode(const std::string& episode_name, std::int64_t encounter,
                                           const cCreateEpisodeOptions& options)
{
    using cRes = qzResult::cResult<cEpisode>;
    qzUnitOfWork::cUnitOfWork unit;
    auto made = create_episode(unit, episode_name, encounter, options);
    // Returns before the commit, so a failed change of the open state is not made permanent.
    if (!made.ok()) return made;
    cEpisode episode = std::move(made.value());
    // The episode is handed out only after the commit has succeeded; a failed commit comes back as
    // a result with its message and kind, not as an exception.
    if (auto committed = unit.commit(); !committed.ok()) return cRes::failure(committed.message(), committed.kind());
    return cRes::success(std::move(episode));
}

// An existing episode is returned untouched: the issue and open state in the options apply only to
// a new one, unlike in create_episode, which adjusts the open state. Open episodes come before
// closed ones, so with a closed one of key 5 and an open one of key 9 the result is 9. A blank
// name is refused before any query.
cEpisode find_or_create_episode(qzUnitOfWork::cUnitOfWork& unit, const std::string& episode_name,
                                std::int64_t encounter, const cCreateEpisodeOptions& options)
{
    if (qzTools::is_blank(episode_name)) throw std::invalid_argument("an episode needs a name");
    auto found = unit.run_or_throw(
        {cQuery("SELECT pk_episode FROM clin.v_pat_episodes WHERE description = %(name)s "
                "AND pk_patient = (SELECT fk_patient FROM clin.encounter WHERE pk = %(enc)s) "
                "ORDER BY episode_open DESC, pk_episode LIMIT 1",
                cArgs{{"name", episode_name}, {"enc", encounter}})},
        {.return_data = true});
    // Past this point create_episode runs with duplicates allowed, which skips the branch that can
    // return a failure; its value can therefore be taken without a check, while a failing insert
    // throws.
    if (found.rows && !found.rows->empty()) return cEpisode::load_existing(unit, found.rows->front()[0].as_int());
    // Made without looking again: nothing of that name was found.
    return std::move(create_episode(unit, episode_name, encounter,
                                    {.pk_health_issue = options.pk_health_issue, .is_open = options.is_open,
                                     .allow_dupes = true})
                         .value());
}

// An episode still referenced by other rows raises the "in use" error; other database errors pass
// through as they are.
void delete_episode(std::int64_t pk_episode)
{
    try {
        qzPG2::run_rw_queries({cQuery(k_delete_episode, cArgs{{"pk", pk_episode}})});
    } catch (const qzPG2::cIntegrityError& e) {
        throw_in_use("episode", e);
    }
}

// For use within a larger change: the deletion takes effect together with the rest when the caller
// commits.
void delete_episode(qzUnitOfWork::cUnitOfWork& unit, std::int64_t pk_episode)
{
    try {
        unit.run_or_throw({cQuery(k_delete_episode, cArgs{{"pk", pk_episode}})});
    } catch (const qzPG2::cIntegrityError& e) {
        throw_in_use("episode", e);
    }
}

}  // namespace qzEMRStructItems
