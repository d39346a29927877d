#pragma once
// Progress notes: the free text of the record, one text in one SOAP
// category ("s", "o", "a", "p", or none for administrative notes) under one
// episode and one encounter. The category tables every view of notes uses,
// the note object, creation (an identical note is re-used), the filtered
// read, the journal of a record and the search across all records.
//
// Database errors reach the caller.

#include "qzBusinessDBObject.hpp"
#include "qzDateTime.hpp"
#include "qzPG2.hpp"
#include "qzRecord.hpp"
#include "qzResult.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace qzUnitOfWork {
class cUnitOfWork;
}

namespace qzClinNarrative {

using cSoapCat = std::optional<std::string>;

// Built at first use, in the language active then; translations lose a
// leading "soap_", so an untranslated catalogue yields "S", "Subjective".
// Category to one-letter label (none and "" to U+2026).
const std::map<cSoapCat, std::string>& soap_cat2l10n();
// Category to full word (none to "Administrative").
const std::map<cSoapCat, std::string>& soap_cat2l10n_str();
// One-letter label back to category (U+2026 to none).
const std::map<std::string, cSoapCat>& l10n2soap_cat();

// The notes with the rank of their category (soap_rank), which orders
// them within a date.
inline constexpr std::string_view k_ranked_narrative =
    "(SELECT n.*, r.rank AS soap_rank FROM clin.v_pat_narrative n"
    " LEFT JOIN clin.soap_cat_ranks r ON r.soap_cat IS NOT DISTINCT FROM n.soap_cat) AS notes";

// One row of clin.v_pat_narrative. The category is stored lower-cased.
class cNarrative : public qzRecord::cRecord<cNarrative> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cNarrative", .view = k_ranked_narrative, .table = "clin.clin_narrative"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_narrative", std::int64_t>({.column = "pk"}),
        qzRecord::read_only<"pk_patient", std::int64_t>(),
        qzRecord::updatable<"pk_encounter", std::int64_t>({.column = "fk_encounter", .value = "{}::integer"}),
        qzRecord::updatable<"pk_episode", std::int64_t>({.column = "fk_episode", .value = "{}::integer"}),
        qzRecord::returned<"pk_health_issue", std::optional<std::int64_t>>(
            {.value = "(SELECT fk_health_issue FROM clin.episode WHERE pk = fk_episode)"}),
        qzRecord::updatable<"date", qzDateTime::cDateTime>({.column = "clin_when", .value = "{}::timestamptz"}),
        qzRecord::updatable<"soap_cat", std::optional<std::string>>({.value = "lower({}::text)"}),
        qzRecord::updatable<"narrative", std::string>({.value = "{}::text"}),
        qzRecord::read_only<"provider", std::string>(),
        qzRecord::returned<"modified_when", qzDateTime::cDateTime>(),
        qzRecord::read_only<"modified_by", std::string>(),
        qzRecord::returned<"row_version", std::int64_t>(),
        qzRecord::read_only<"soap_rank", std::optional<std::int64_t>>(),
        qzRecord::version<"xmin_clin_narrative">()};
    QZ_FIELD(pk_narrative)
    QZ_FIELD(pk_patient)
    QZ_FIELD(pk_encounter)
    QZ_FIELD(pk_episode)
    QZ_FIELD(pk_health_issue)
    QZ_FIELD(date)
    QZ_FIELD(soap_cat)
    QZ_FIELD(narrative)
    QZ_FIELD(provider)
    QZ_FIELD(modified_when)
    QZ_FIELD(modified_by)
    QZ_FIELD(row_version)
    QZ_FIELD(soap_rank)

    explicit cNarrative(qzBusinessDBObject::cRowBundle row) : cRecord(std::move(row)) {}

    std::int64_t pk() const { return pk_narrative(); }
    std::optional<qzValue::cValue> get_patient() const override;

    // Fancy: "<date>: <category word> by <provider>" and the text, wrapped;
    // plain: "<date> [<letter>]: <text> (<provider>)" cut to `width`
    // characters plus U+2026 when longer.
    std::string format(const std::string& left_margin = {}, bool fancy = false, std::size_t width = 75) const;
};

// Stores one note under the episode and encounter: the stripped text, the
// category lower-cased. A note of the same text and category (both
// compared ignoring case), episode and encounter is returned instead of a
// second one, also when another workstation stores it at the same moment
// (the database holds each note once); a blank text stores nothing and
// gives none.
//
// In the caller's unit: a note stored at the same moment elsewhere makes
// a serializable unit fail (qzUnitOfWork::cFailedError), and running the
// unit again finds it. Without a unit: a unit of its own, run again when
// it lost that way.
std::optional<cNarrative> create_clin_narrative(qzUnitOfWork::cUnitOfWork& unit, const std::string& narrative,
                                                const cSoapCat& soap_cat, std::int64_t episode_id,
                                                std::int64_t encounter_id);
std::optional<cNarrative> create_clin_narrative(const std::string& narrative, const cSoapCat& soap_cat,
                                                std::int64_t episode_id, std::int64_t encounter_id);
// create_clin_narrative in the unit, giving only the note's key: one
// statement, for saves of many notes.
std::optional<std::int64_t> store_note(qzUnitOfWork::cUnitOfWork& unit, const std::string& narrative,
                                       const cSoapCat& soap_cat, std::int64_t episode_id, std::int64_t encounter_id);
// True; the row goes to the audit trail of the database.
bool delete_clin_narrative(std::int64_t pk_narrative);

using cKeys = std::optional<std::vector<std::int64_t>>;

struct cNarrativeFilter {
    std::optional<qzDateTime::cDateTime> since{};  // date at or after
    std::optional<qzDateTime::cDateTime> until{};  // date before
    cKeys encounters{};
    cKeys episodes{};
    cKeys issues{};
    // A none member includes the notes without category.
    std::optional<std::vector<cSoapCat>> soap_cats{};
    std::optional<std::vector<std::string>> providers{};
    std::optional<std::int64_t> patient{};
    // Columns of clin.v_pat_narrative (and soap_rank), ASC/DESC; default by
    // date, then category rank.
    std::string order_by{};
};
std::vector<cNarrative> get_narrative(const cNarrativeFilter& filter = {});

struct cJournalFilter {
    std::optional<std::int64_t> patient{};
    cKeys episodes{};
    cKeys issues{};
    std::optional<std::vector<cSoapCat>> soap_cats{};
    // Only items of the last that many days.
    std::optional<std::int64_t> time_range{};
    // Fields of cJournalEntry, ASC/DESC; default clinical time, episode,
    // rank, source table.
    std::string order_by{};
};
// One row of clin.v_emr_journal: any clinical item of the record. Form
// templates read its fields by name (field(), row()).
class cJournalEntry : public qzRecord::cRowRecord<cJournalEntry> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cJournalEntry", .view = "clin.v_emr_journal"};
    static constexpr auto fields = std::tuple{
        qzRecord::read_only<"pk_patient", std::int64_t>(),
        qzRecord::read_only<"pk_encounter", std::int64_t>(),
        qzRecord::read_only<"pk_episode", std::int64_t>(),
        qzRecord::read_only<"pk_health_issue", std::optional<std::int64_t>>(),
        qzRecord::read_only<"date", std::string>(),  // the clinical day, YYYY-MM-DD
        qzRecord::read_only<"clin_when", qzDateTime::cDateTime>(),
        qzRecord::read_only<"soap_cat", std::string>(),  // "" for none
        qzRecord::read_only<"real_soap_cat", std::optional<std::string>>(),
        qzRecord::read_only<"narrative", std::optional<std::string>>(),
        qzRecord::read_only<"src_table", std::string>(),
        qzRecord::read_only<"scr", std::optional<std::int64_t>>(),  // the category's rank
        qzRecord::read_only<"modified_when", qzDateTime::cDateTime>(),
        qzRecord::read_only<"date_modified", std::string>(),
        qzRecord::read_only<"modified_by", std::string>(),
        qzRecord::read_only<"row_version", std::int64_t>(),
        qzRecord::read_only<"src_pk", std::int64_t>()};
    QZ_FIELD_READ(pk_patient)
    QZ_FIELD_READ(pk_encounter)
    QZ_FIELD_READ(pk_episode)
    QZ_FIELD_READ(pk_health_issue)
    QZ_FIELD_READ(date)
    QZ_FIELD_READ(clin_when)
    QZ_FIELD_READ(soap_cat)
    QZ_FIELD_READ(real_soap_cat)
    QZ_FIELD_READ(narrative)
    QZ_FIELD_READ(src_table)
    QZ_FIELD_READ(scr)
    QZ_FIELD_READ(modified_when)
    QZ_FIELD_READ(date_modified)
    QZ_FIELD_READ(modified_by)
    QZ_FIELD_READ(row_version)
    QZ_FIELD_READ(src_pk)

    explicit cJournalEntry(qzPG2::cRow row) : cRowRecord(std::move(row)) {}
};
// std::invalid_argument when none of patient, episodes, issues is given.
std::vector<cJournalEntry> get_as_journal(const cJournalFilter& filter);

// How long a search of the records' texts may run.
inline constexpr std::chrono::milliseconds k_search_timeout{15000};

struct cSearchOptions {
    std::chrono::milliseconds timeout = k_search_timeout;
};

inline constexpr std::string_view k_narrative_hits =
    "(SELECT n.*, coalesce(ep.description, n.src_table) AS episode, "
    "coalesce(hi.description, n.src_table) AS health_issue, "
    "e.started AS encounter_started, e.last_affirmed AS encounter_ended, "
    "i18n._(et.description) AS encounter_type "
    "FROM clin.v_narrative4search n "
    "LEFT JOIN clin.episode ep ON ep.pk = n.pk_episode "
    "LEFT JOIN clin.health_issue hi ON hi.pk = n.pk_health_issue "
    "LEFT JOIN clin.encounter e ON e.pk = n.pk_encounter "
    "LEFT JOIN clin.encounter_type et ON et.pk = e.fk_type) AS hits";

// A text of a record that a search found (a note, an episode's or health
// issue's name, an encounter's reason or assessment), with the names of
// the episode and health issue around it (the source table for none) and
// its encounter.
class cNarrativeHit : public qzRecord::cRowRecord<cNarrativeHit> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cNarrativeHit", .view = k_narrative_hits};
    static constexpr auto fields = std::tuple{
        qzRecord::read_only<"pk_patient", std::int64_t>(),
        qzRecord::read_only<"pk_encounter", std::optional<std::int64_t>>(),
        qzRecord::read_only<"pk_episode", std::optional<std::int64_t>>(),
        qzRecord::read_only<"pk_health_issue", std::optional<std::int64_t>>(),
        qzRecord::read_only<"soap_cat", std::optional<std::string>>(),
        qzRecord::read_only<"narrative", std::string>(),
        qzRecord::read_only<"clin_when", std::optional<qzDateTime::cDateTime>>(),
        qzRecord::read_only<"src_table", std::string>(),
        qzRecord::read_only<"src_pk", std::int64_t>(),
        qzRecord::read_only<"episode", std::string>(),
        qzRecord::read_only<"health_issue", std::string>(),
        qzRecord::read_only<"encounter_started", std::optional<qzDateTime::cDateTime>>(),
        qzRecord::read_only<"encounter_ended", std::optional<qzDateTime::cDateTime>>(),
        qzRecord::read_only<"encounter_type", std::optional<std::string>>()};
    QZ_FIELD_READ(pk_patient)
    QZ_FIELD_READ(pk_encounter)
    QZ_FIELD_READ(pk_episode)
    QZ_FIELD_READ(pk_health_issue)
    QZ_FIELD_READ(soap_cat)
    QZ_FIELD_READ(narrative)
    QZ_FIELD_READ(clin_when)
    QZ_FIELD_READ(src_table)
    QZ_FIELD_READ(src_pk)
    QZ_FIELD_READ(episode)
    QZ_FIELD_READ(health_issue)
    QZ_FIELD_READ(encounter_started)
    QZ_FIELD_READ(encounter_ended)
    QZ_FIELD_READ(encounter_type)

    explicit cNarrativeHit(qzPG2::cRow row) : cRowRecord(std::move(row)) {}
};
using cNarrativeHits = qzResult::cResult<std::vector<cNarrativeHit>>;

// Texts of all records matching the term as a case-insensitive regular
// expression, by patient, at most 1000. A blank term gives none; an
// invalid expression or a search that runs too long gives a failure with
// a message for the user.
cNarrativeHits search_text_across_emrs(const std::optional<std::string>& search_term,
                                       const cSearchOptions& options = {});

// The rows of `query`, a read that matches the typed `term` as a server
// regular expression, run under the options' statement timeout (the
// hits, for a query of cNarrativeHit::statements().select). Failures
// for the user: an invalid expression (error "invalid pattern", SQLSTATE
// 2201B) and a search cancelled at the timeout (error "timeout"); other
// database errors are raised.
qzResult::cResult<qzPG2::cRows> run_pattern_search(const std::string& term, const qzPG2::cQuery& query,
                                                   const cSearchOptions& options = {});
cNarrativeHits find_narrative(const std::string& term, const qzPG2::cQuery& query, const cSearchOptions& options = {});

// Connects the receiver that runs the hook "after_soap_modified" whenever
// notes change in the database (signal clin_narrative_mod_db). The hook
// runs on the hook worker, so the listener does not wait for the user's
// script. Once per process; later calls do nothing.
void connect_soap_hook();

}  // namespace qzClinNarrative
