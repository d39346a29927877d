#pragma once
// The structure of a patient's clinical record: health issues (lasting
// conditions), episodes (periods of care for a problem, optionally under an
// issue) and encounters (contacts with the practice, each of a type). Every
// clinical item is filed under one episode and one encounter.
//
// The classes are typed records (qzRecord): each declares the columns of
// its view once. Reads use the calling thread's pooled read-only
// connection, so they run on task workers as well; writers that make rows
// take the caller's unit of work, and a form without one stores at once.
// Database errors reach the caller.
//
// Report sections about medication, hospital stays, procedures, documents,
// test results and vaccinations are added by the modules of those items;
// the reports here hold the structure, the encounters and the notes.

#include "qzBusinessDBObject.hpp"
#include "qzClinNarrative.hpp"
#include "qzDateTime.hpp"
#include "qzPG2.hpp"
#include "qzRecord.hpp"
#include "qzResult.hpp"
#include "qzUnitOfWork.hpp"
#include "qzValue.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace qzEMRStructItems {

using qzBusinessDBObject::cRowBundle;

class cEpisode;
class cEncounter;

// Whether a relation ("blobs.doc_med") exists in the database. Some record
// parts arrive with later schema files; queries that reach into them ask
// first. Answered once per process and relation.
bool relation_exists(const std::string& qualified_name);

// ---- label tables --------------------------------------------------------------

// Laterality code to label: none "?", "na" "", "sd"/"ds" "bilateral",
// "s" "left", "d" "right" (translated at first use).
const std::map<std::optional<std::string>, std::string>& laterality2str();
// none "", "A" "A: Sign" .. "D" "D: Scientific diagnosis", any other code
// "<%s>: unknown diagnostic certainty classification".
std::string diagnostic_certainty_classification2str(const std::optional<std::string>& classification);

// ---- health issues -------------------------------------------------------------

// The issue of that exact description, of the patient or, without one, of
// the encounter's patient.
struct cHealthIssueByName {
    std::string name;
    std::optional<std::int64_t> patient{};
    std::optional<std::int64_t> encounter{};
};

struct cJournalFormatOptions {
    std::size_t left_margin = 0;
    std::string date_format = "%a, %b %d %Y";
};

// One row of clin.v_health_issues. Texts that are blank are stored as
// NULL (summary, laterality, grouping, certainty).
class cHealthIssue : public qzRecord::cRecord<cHealthIssue> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cHealthIssue", .view = "clin.v_health_issues", .table = "clin.health_issue"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_health_issue", std::int64_t>({.column = "pk"}),
        qzRecord::read_only<"pk_patient", std::int64_t>(),
        qzRecord::read_only<"pk_encounter", std::int64_t>(),
        qzRecord::updatable<"description", std::string>({.value = "{}::text"}),
        qzRecord::updatable<"summary", std::optional<std::string>>({.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"age_noted", std::optional<qzValue::cInterval>>({.value = "{}::interval"}),
        qzRecord::updatable<"laterality", std::optional<std::string>>(
            {.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"grouping", std::optional<std::string>>({.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"diagnostic_certainty_classification", std::optional<std::string>>(
            {.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"is_active", bool>({.value = "{}::boolean"}),
        qzRecord::updatable<"clinically_relevant", bool>({.value = "{}::boolean"}),
        qzRecord::updatable<"is_confidential", bool>({.value = "{}::boolean"}),
        qzRecord::updatable<"is_cause_of_death", bool>({.value = "{}::boolean"}),
        qzRecord::updatable<"is_operation", bool>({.value = "{}::boolean"}),
        qzRecord::returned<"modified_when", qzDateTime::cDateTime>(),
        qzRecord::read_only<"modified_by", std::string>(),
        qzRecord::returned<"row_version", std::int64_t>(),
        qzRecord::version<"xmin_health_issue">()};
    QZ_FIELD(pk_health_issue)
    QZ_FIELD(pk_patient)
    QZ_FIELD(pk_encounter)
    QZ_FIELD(description)
    QZ_FIELD(summary)
    QZ_FIELD(age_noted)
    QZ_FIELD(laterality)
    QZ_FIELD(grouping)
    QZ_FIELD(diagnostic_certainty_classification)
    QZ_FIELD(is_active)
    QZ_FIELD(clinically_relevant)
    QZ_FIELD(is_confidential)
    QZ_FIELD(is_cause_of_death)
    QZ_FIELD(is_operation)
    QZ_FIELD(modified_when)
    QZ_FIELD(modified_by)
    QZ_FIELD(row_version)

    explicit cHealthIssue(cRowBundle row) : cRecord(std::move(row)) {}

    // The issue of that exact description, of the patient or, without one,
    // of the encounter's patient; none when there is none.
    static std::optional<cHealthIssue> load_by_name(const cHealthIssueByName& by_name);

    std::int64_t pk() const { return pk_health_issue(); }
    std::optional<qzValue::cValue> get_patient() const override;

    std::vector<cEpisode> get_episodes() const;
    // The first open episode of the issue.
    std::optional<cEpisode> get_open_episode() const;
    // Closes the open episode when its latest access plus `ttl_days` is not
    // later than now; true when nothing was open or it was closed (saved),
    // false when it is still young or the save failed.
    bool close_expired_episode(int ttl_days = 180);

    // "<???>" when not noted, else the compact medical form.
    std::string age_noted_human_readable() const;
    // "<???>" for a code outside laterality2str().
    std::string laterality_description() const;
    std::string diagnostic_certainty_description() const;

    // The report of the issue for the record browser. std::invalid_argument
    // "<patient>.ID = %s but health issue %s belongs to patient %s" for
    // another patient.
    std::string format(std::int64_t pk_patient, std::size_t left_margin = 0) const;
    // The journal of everything filed under the issue; empty without items.
    std::string format_as_journal(const cJournalFormatOptions& options = {}) const;
};

// The issues of the patient, by key.
std::vector<cHealthIssue> get_health_issues_of_patient(std::int64_t pk_patient);

// The returned issue of that description of the patient (or of the
// encounter's patient when `patient` is none), else a new one noted during
// the encounter.
// In the caller's unit (found and made as the unit sees the rows), or at
// once.
cHealthIssue create_health_issue(qzUnitOfWork::cUnitOfWork& unit, const std::string& description,
                                 std::int64_t encounter, std::optional<std::int64_t> patient = std::nullopt);
cHealthIssue create_health_issue(const std::string& description, std::int64_t encounter,
                                 std::optional<std::int64_t> patient = std::nullopt);
// qzExceptions::DatabaseObjectInUseError "cannot delete health issue, it is
// in use" when rows still refer to it. The unit form throws the same
// (the unit then has failed).
void delete_health_issue(std::int64_t pk_health_issue);
void delete_health_issue(qzUnitOfWork::cUnitOfWork& unit, std::int64_t pk_health_issue);

// The pseudo issue under which lists collect the episodes without issue.
struct cDummyHealthIssue {
    std::optional<std::int64_t> pk_health_issue{};
    std::string description;  // translated "Unattributed episodes"
    std::optional<qzValue::cInterval> age_noted{};
    std::string laterality = "na";
    bool is_active = true;
    bool clinically_relevant = true;
    std::optional<bool> is_confidential{};
    bool is_cause_of_death = false;
    bool is_dummy = true;
    std::optional<std::string> grouping{};
};
cDummyHealthIssue get_dummy_health_issue();

// ---- episodes --------------------------------------------------------------------

// The first episode of that description, narrowed to what is given.
struct cEpisodeByName {
    std::string name;
    std::optional<std::int64_t> id_patient{};
    std::optional<std::int64_t> health_issue{};
    std::optional<std::int64_t> encounter{};
};

// One row of clin.v_pat_episodes. Texts that are blank are stored as NULL
// (summary, certainty).
class cEpisode : public qzRecord::cRecord<cEpisode> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cEpisode", .view = "clin.v_pat_episodes", .table = "clin.episode"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_episode", std::int64_t>({.column = "pk"}),
        qzRecord::read_only<"pk_patient", std::int64_t>(),
        qzRecord::updatable<"pk_health_issue", std::optional<std::int64_t>>(
            {.column = "fk_health_issue", .value = "{}::integer"}),
        qzRecord::returned<"health_issue", std::optional<std::string>>(
            {.value = "(SELECT description FROM clin.health_issue WHERE pk = fk_health_issue)"}),
        qzRecord::read_only<"pk_encounter", std::int64_t>(),
        qzRecord::updatable<"description", std::string>({.value = "{}::text"}),
        qzRecord::updatable<"episode_open", bool>({.column = "is_open", .value = "{}::boolean"}),
        qzRecord::updatable<"summary", std::optional<std::string>>({.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"diagnostic_certainty_classification", std::optional<std::string>>(
            {.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::read_only<"diagnostic_certainty_classification_issue", std::optional<std::string>>(),
        qzRecord::read_only<"issue_active", std::optional<bool>>(),
        qzRecord::read_only<"issue_clinically_relevant", std::optional<bool>>(),
        qzRecord::returned<"episode_modified_when", qzDateTime::cDateTime>({.column = "modified_when"}),
        qzRecord::read_only<"episode_modified_by", std::string>(),
        qzRecord::returned<"row_version", std::int64_t>(),
        qzRecord::version<"xmin_episode">()};
    QZ_FIELD(pk_episode)
    QZ_FIELD(pk_patient)
    QZ_FIELD(pk_health_issue)
    QZ_FIELD(health_issue)
    QZ_FIELD(pk_encounter)
    QZ_FIELD(description)
    QZ_FIELD(episode_open)
    QZ_FIELD(summary)
    QZ_FIELD(diagnostic_certainty_classification)
    QZ_FIELD(diagnostic_certainty_classification_issue)
    QZ_FIELD(issue_active)
    QZ_FIELD(issue_clinically_relevant)
    QZ_FIELD(episode_modified_when)
    QZ_FIELD(episode_modified_by)
    QZ_FIELD(row_version)

    explicit cEpisode(cRowBundle row) : cRecord(std::move(row)) {}

    // The first episode of that description, narrowed to what is given;
    // none when there is none.
    static std::optional<cEpisode> load_by_name(const cEpisodeByName& by_name);

    std::int64_t pk() const { return pk_episode(); }
    bool is_open() const { return episode_open(); }
    std::optional<qzValue::cValue> get_patient() const override;

    // Earliest and latest access: the clinical and modification times of
    // the episode's items and the episode's own modification time.
    std::pair<qzDateTime::cDateTime, qzDateTime::cDateTime> get_access_range() const;
    // Whether a note of one of the patient's encounters is filed here.
    bool has_narrative() const;
    // The episode's notes, narrowed to categories (a none member: notes
    // without category) and encounters when given.
    std::vector<qzClinNarrative::cNarrative> get_narrative(
        const std::optional<std::vector<std::optional<std::string>>>& soap_cats = std::nullopt,
        const std::optional<std::vector<std::int64_t>>& encounters = std::nullopt,
        const std::string& order_by = {}) const;
    std::string diagnostic_certainty_description() const;
    // The encounters that have items in this episode, by start.
    std::vector<cEncounter> get_encounters() const;

    // std::invalid_argument "<patient>.ID = %s but episode %s belongs to
    // patient %s" for another patient.
    std::string format(std::int64_t pk_patient, std::size_t left_margin = 0) const;
    std::string format_as_journal(const cJournalFormatOptions& options = {}) const;
};

// The episodes of the patient, by key.
std::vector<cEpisode> get_episodes_of_patient(std::int64_t pk_patient);

struct cCreateEpisodeOptions {
    std::optional<std::int64_t> pk_health_issue{};
    bool is_open = false;
    bool allow_dupes = false;
};
// Unless dupes are allowed, the episode of that name of the encounter's
// patient (under the issue when one is given) is returned, its open state
// set to `is_open` (and saved) when it differs; else a new episode. A
// failure (for the user) when that open state cannot be saved: the row was
// changed or deleted meanwhile (a conflict).
//
// In the caller's unit: the episode found is saved in it, a new one made
// in it and read back inside it; a failure of that save is the unit's.
// Without a unit: a unit of its own, committed.
qzResult::cResult<cEpisode> create_episode(qzUnitOfWork::cUnitOfWork& unit, const std::string& episode_name,
                                           std::int64_t encounter, const cCreateEpisodeOptions& options = {});
qzResult::cResult<cEpisode> create_episode(const std::string& episode_name, std::int64_t encounter,
                                           const cCreateEpisodeOptions& options = {});
// The encounter's patient's episode of that name (under any issue) as it
// is, its open state untouched; else a new one with the options' issue and
// open state (allow_dupes is not asked). Open episodes are taken before
// closed ones, then the oldest. In the caller's unit. For a name the user
// typed without picking a match, and for the episodes filing picks by
// itself ("administration"): neither may close a problem the patient has
// open, nor re-open one. std::invalid_argument for a blank name.
cEpisode find_or_create_episode(qzUnitOfWork::cUnitOfWork& unit, const std::string& episode_name,
                                std::int64_t encounter, const cCreateEpisodeOptions& options = {});
// qzExceptions::DatabaseObjectInUseError "cannot delete episode, it is in
// use" when items still refer to it. The unit form throws the same (the
// unit then has failed).
void delete_episode(std::int64_t pk_episode);
void delete_episode(qzUnitOfWork::cUnitOfWork& unit, std::int64_t pk_episode);

// ---- encounters ------------------------------------------------------------------

struct cEncounterFormatOptions {
    std::optional<std::vector<std::int64_t>> episodes{};
    bool with_soap = false;
    std::size_t left_margin = 0;
    // Required with with_soap: the patient who must own the encounter.
    std::optional<std::int64_t> patient{};
    std::optional<std::vector<std::int64_t>> issues{};
    bool fancy_header = true;
    bool with_co_encountlet_hints = false;
    bool with_rfe_aoe = false;
};

struct cLatexFormatOptions {
    std::string date_format = "%A, %B %d %Y";
    std::string soap_cats = "soap";
    std::string soap_order = "date";  // an order of clin.v_pat_narrative columns
};

// One row of clin.v_pat_encounters. The *_original_tz fields are the
// times as seen where the encounter was recorded. Blank reason and
// assessment texts are stored as NULL.
class cEncounter : public qzRecord::cRecord<cEncounter> {
public:
    static constexpr qzRecord::cSource source{
        .class_name = "cEncounter", .view = "clin.v_pat_encounters", .table = "clin.encounter"};
    static constexpr auto fields = std::tuple{
        qzRecord::key<"pk_encounter", std::int64_t>({.column = "pk"}),
        qzRecord::read_only<"pk_patient", std::int64_t>(),
        qzRecord::updatable<"started", qzDateTime::cDateTime>({.value = "{}::timestamptz"}),
        qzRecord::updatable<"last_affirmed", qzDateTime::cDateTime>({.value = "{}::timestamptz"}),
        qzRecord::returned<"started_original_tz", qzValue::cNaiveDateTime>(
            {.value = "started AT TIME ZONE source_time_zone"}),
        qzRecord::returned<"last_affirmed_original_tz", qzValue::cNaiveDateTime>(
            {.value = "last_affirmed AT TIME ZONE source_time_zone"}),
        qzRecord::read_only<"source_time_zone", std::string>(),
        qzRecord::updatable<"pk_type", std::int64_t>({.column = "fk_type", .value = "{}::integer"}),
        qzRecord::returned<"type", std::string>(
            {.value = "(SELECT description FROM clin.encounter_type WHERE pk = fk_type)"}),
        qzRecord::returned<"l10n_type", std::string>(
            {.value = "(SELECT i18n._(description) FROM clin.encounter_type WHERE pk = fk_type)"}),
        qzRecord::updatable<"pk_location", std::int64_t>({.column = "fk_location", .value = "{}::integer"}),
        qzRecord::updatable<"reason_for_encounter", std::optional<std::string>>(
            {.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::updatable<"assessment_of_encounter", std::optional<std::string>>(
            {.value = "qz.nullify_empty_string({}::text)"}),
        qzRecord::returned<"modified_when", qzDateTime::cDateTime>(),
        qzRecord::read_only<"modified_by", std::string>(),
        qzRecord::returned<"row_version", std::int64_t>(),
        qzRecord::version<"xmin_encounter">()};
    QZ_FIELD(pk_encounter)
    QZ_FIELD(pk_patient)
    QZ_FIELD(started)
    QZ_FIELD(last_affirmed)
    QZ_FIELD(started_original_tz)
    QZ_FIELD(last_affirmed_original_tz)
    QZ_FIELD(source_time_zone)
    QZ_FIELD(pk_type)
    QZ_FIELD(type)
    QZ_FIELD(l10n_type)
    QZ_FIELD(pk_location)
    QZ_FIELD(reason_for_encounter)
    QZ_FIELD(assessment_of_encounter)
    QZ_FIELD(modified_when)
    QZ_FIELD(modified_by)
    QZ_FIELD(row_version)
    QZ_FIELD(xmin_encounter)

    explicit cEncounter(cRowBundle row) : cRecord(std::move(row)) {}

    std::int64_t pk() const { return pk_encounter(); }
    std::optional<qzValue::cValue> get_patient() const override;

    // Any clinical item or document of this encounter.
    bool has_clinical_data() const;
    // Any clinical item (of any kind) of this encounter.
    bool has_narrative() const;
    bool has_documents() const;
    // A note in one of the categories: each of "s", "o", "a", "p" (any
    // case) selects it, a blank selects notes without category.
    bool has_soap_narrative(const std::string& soap_cats = "soap ") const;
    // The text of the newest note of the category under the episode.
    std::optional<std::string> get_latest_soap(const std::optional<std::string>& soap_cat,
                                               std::int64_t episode) const;
    // The episodes with items or documents in this encounter.
    std::vector<cEpisode> get_episodes(const std::vector<std::int64_t>& exclude = {}) const;
    // Moves every item of this encounter from one episode to another; true.
    bool transfer_clinical_data(std::int64_t source_episode, std::int64_t target_episode);

    // Same patient, type, location, RFE and AOE, and times equal to the minute.
    bool same_payload(const qzBusinessDBObject::cBusinessDBObject& other) const override;

    // The notes by category, with a header line per category.
    std::vector<std::string> format_soap(const std::optional<std::vector<std::int64_t>>& episodes = std::nullopt,
                                         std::size_t left_margin = 0, const std::string& soap_cats = "soap",
                                         const std::optional<std::vector<std::int64_t>>& issues = std::nullopt) const;
    // Rows of a two-column LaTeX table; every value is escaped.
    std::string format_latex(const cLatexFormatOptions& options = {}) const;
    std::string format(const cEncounterFormatOptions& options = {}) const;
};

// The encounters of the patient, by start.
std::vector<cEncounter> get_encounters_of_patient(std::int64_t pk_patient);

// A type text of digits is the type's key; any other text a type
// description; none is "in surgery". A key or description that names no
// type gives key 0, the fall-back type (logged).
// Made and read back in the caller's unit, or in a unit of its own.
cEncounter create_encounter(qzUnitOfWork::cUnitOfWork& unit, std::int64_t fk_patient,
                            const std::optional<std::string>& enc_type = std::nullopt);
cEncounter create_encounter(std::int64_t fk_patient, const std::optional<std::string>& enc_type = std::nullopt);

// ---- encounter types ---------------------------------------------------------------

struct cEncounterTypeText {
    std::string description;
    std::string l10n_description;
};
// Every type as (translation, description).
std::vector<cEncounterTypeText> get_encounter_types();
// One row of clin.encounter_type.
class cEncounterType : public qzRecord::cRowRecord<cEncounterType> {
public:
    static constexpr qzRecord::cSource source{.class_name = "cEncounterType", .view = "clin.encounter_type"};
    static constexpr auto fields =
        std::tuple{qzRecord::key<"pk", std::int64_t>(), qzRecord::read_only<"description", std::string>()};
    QZ_FIELD_READ(pk)
    QZ_FIELD_READ(description)

    explicit cEncounterType(qzPG2::cRow row) : cRowRecord(std::move(row)) {}
};
// The types with that description.
std::vector<cEncounterType> get_encounter_type(const std::string& description);
// None when the type exists with another translation in the database's
// current language (logged).
std::optional<cEncounterTypeText> create_encounter_type(const std::optional<std::string>& description,
                                                        const std::string& l10n_description);
cEncounterTypeText update_encounter_type(const std::string& description, const std::string& l10n_description);
// False when encounters still refer to the type.
bool delete_encounter_type(const std::string& description);

}  // namespace qzEMRStructItems
