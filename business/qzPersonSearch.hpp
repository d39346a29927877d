#pragma once
// Person search: what the user types into the patient selector (part of a
// name, a date of birth, an internal key, an external identifier), or a
// person record read from outside, becomes an ordered list of queries over
// dem.v_basic_person. The queries run one after another; their rows are
// joined in order, a person found again is dropped (the first row stays),
// and each person carries the label of the query that found it in the
// column match_type.
//
// User text never changes what a query does: it reaches the server only as
// bound parameters, and text that becomes part of a server regular
// expression is escaped first (the sound-alike groups are inserted into the
// escaped text). What the server cannot read is decided here, so that typing
// never makes a query fail: dates are read by the client's date reader and
// sent as dates, keys only when they fit the key column. A text that cannot
// match anybody (not valid UTF-8, longer than k_max_characters, without any
// letter or digit, more than k_max_parts parts between commas or semicolons
// or words in one of them) is not sent at all: the search finds nobody and
// says why on the status bar (signal "statustext"). Each query runs as a
// transaction of its own under a statement timeout and the whole search
// under a deadline, so a failing query is logged and skipped and a
// pathological one cannot hang the caller.

#include "qzDateTime.hpp"
#include "qzPG2.hpp"
#include "qzPerson.hpp"
#include "qzPersonPatient.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qzPersonSearch {

// The plain fields of a person read from a file or card.
struct cPersonRecord {
    std::string firstnames;
    std::string lastnames;
    std::optional<qzDateTime::cDateTime> dob{};
    std::optional<std::string> gender{};  // a gender tag
};

struct cSearchArgs {
    std::optional<std::string> search_term{};
    // Not supported: a warning is logged and the search runs as usual.
    std::optional<std::string> locale{};
    // Takes precedence over the search term.
    std::optional<cPersonRecord> person_record{};
};

struct cSearcherOptions {
    // Per query; a query running longer is cancelled and skipped.
    std::chrono::milliseconds statement_timeout{5000};
    // For all queries of one search together: the query running at the
    // deadline is cancelled, the rest are not run, and the status bar says
    // that the list may be incomplete.
    std::chrono::milliseconds search_timeout{10000};
};

// The longest text searched (in characters, white space at either end not
// counted); no name, date or identifier comes near it.
inline constexpr std::size_t k_max_characters = 200;
// At most this many parts between commas or semicolons, and words in one
// part: each may become a query of its own.
inline constexpr std::size_t k_max_parts = 8;

using cIdentities = std::vector<qzPerson::cIdentity>;
using cPatients = std::vector<std::shared_ptr<qzPerson::cPatient>>;

// How many persons a search found, counted up to one more than the pick
// list shows (a count above the limit says "more than the limit"), and the
// first of them in its order: what a pick list shows. Their rows hold,
// besides the person's
// columns and match_type, what a pick list shows of each: is_patient (as
// cIdentity::is_patient()), last_encounter_started and
// last_encounter_l10n_type (of the row cIdentity::get_last_encounter()
// gives; NULL without encounter).
struct cFirstMatches {
    std::size_t matches = 0;
    cIdentities persons;
};

// What a pick list shows of a person besides its fields (the columns named
// above), typed; none for a person read otherwise.
struct cPickListFacts {
    bool is_patient = false;
    std::optional<qzDateTime::cDateTime> last_encounter_started{};
    std::optional<std::string> last_encounter_l10n_type{};
};
std::optional<cPickListFacts> pick_list_facts(const qzPerson::cIdentity& person);
// The label of the query that found the person (empty for none); none for
// a person not read by a search.
std::optional<std::string> match_type(const qzPerson::cIdentity& person);

class cPatientSearcher_SQL {
public:
    explicit cPatientSearcher_SQL(const cSearcherOptions& options = {}) : m_options(options) {}

    // The persons found, possibly none; none (logged "query tree empty")
    // when no query could be made of the arguments. A text that cannot match
    // finds nobody without a query and sends the reason as status text.
    // std::invalid_argument without record and term.
    std::optional<cIdentities> get_identities(const cSearchArgs& args) const;
    std::optional<cIdentities> get_identities(const std::string& search_term) const
    {
        return get_identities(cSearchArgs{.search_term = search_term});
    }
    // The same search, each person found as a patient; none as above.
    std::optional<cPatients> get_patients(const cSearchArgs& args) const;
    std::optional<cPatients> get_patients(const std::string& search_term) const
    {
        return get_patients(cSearchArgs{.search_term = search_term});
    }
    // The same search for a pick list of at most `limit` persons: the
    // number found (each once, counted up to limit + 1) and the first
    // `limit` of them. One statement (kept by the connection) for the keys
    // of all the search's queries, which reads no more of each than the
    // list shows, however many persons match, and one for the rows of the
    // persons shown. None and nobody as get_identities().
    std::optional<cFirstMatches> get_pick_list(const cSearchArgs& args, std::size_t limit) const;
    std::optional<cFirstMatches> get_pick_list(const std::string& search_term, std::size_t limit) const
    {
        return get_pick_list(cSearchArgs{.search_term = search_term}, limit);
    }
    // The search from a person record: persons having a name with exactly
    // these first and last names and, where the record has them, that day
    // of birth and gender.
    cIdentities get_identities_from_record(const cPersonRecord& record) const;

    // The queries a text or record becomes (in running order); the first
    // argument of each is its label. Empty when none can be made or when the
    // text can match nobody.
    static qzPG2::cQueries generate_queries_from_text(std::string_view search_term);
    static qzPG2::cQueries generate_queries_from_record(const cPersonRecord& record);

    // Runs the queries as described above; each must return the columns of
    // dem.v_basic_person and match_type.
    cIdentities run_queries(const qzPG2::cQueries& queries) const;

private:
    // On a pooled connection put into the search's settings; the second on
    // one that is.
    std::vector<qzPG2::cRow> found_rows(const qzPG2::cQueries& queries) const;
    std::vector<qzPG2::cRow> found_rows(const qzPG2::cQueries& queries, const qzPG2::cConnectionPtr& conn) const;

    cSearcherOptions m_options;
};

// The statements that put the connection into the search's settings (the
// statement timeout; no parallel workers: their start costs more than they
// save on the few rows a search finds; index look-ups priced as reads from
// memory) and back; the first returns the values it replaced, in the order
// of cSessionSettings. Public for the benchmark, which sends the same
// statements itself.
struct cSessionSettings {
    std::string statement_timeout, workers, page_cost;
};
qzPG2::cQuery search_settings_query(std::chrono::milliseconds statement_timeout);
qzPG2::cQuery restore_settings_query(const cSessionSettings& old);

// The sound-alike form of a text already escaped for a server regular
// expression: umlauts, sharp s, accented e, v/f/ph, t/th and quotes and
// hyphens become groups of their usual spellings ("m(ü|ue|u|y)ller").
// Escape pairs ("\.") pass unchanged; whitespace alone stays as it is.
std::string make_sound_alike(std::string_view escaped);

}  // namespace qzPersonSearch
