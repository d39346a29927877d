// Person search against the schema: which queries a typed text becomes, in
// which order and with which labels; what they find (sound-alike names,
// former names, dates of birth in zones east of UTC, keys and external
// identifiers); that a person found twice is listed once with the first
// label; that user text cannot act as a regular expression; that text the
// server cannot read (no date, no key, no UTF-8) never reaches it and odd or
// hostile text finds nobody rather than everybody, quickly and without an
// error in the log; and that a failing or overlong query does not stop the
// others, while a slow search stops at its deadline.

#include "test_qzPersonSupport.hpp"
#include "qzPersonSearchRefusal.hpp"

#include "test_qzLog2_util.hpp"

#include "qzDateTimeRegex.hpp"
#include "qzDispatcher.hpp"
#include "qzLog2.hpp"
#include "qzPersonSearch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <sstream>
#include <thread>

using namespace qzPersonSearch;

namespace qzPersonSearch_test {

std::vector<std::string> labels_of(const qzPG2::cQueries& queries)
{
    std::vector<std::string> out;
    for (const auto& q : queries) out.push_back(q.args->positional()->at(0).as_text());
    return out;
}

class PersonSearch : public qzPersonTest::cPersonFixture {
protected:
    // "Lastnames, Firstnames [match_type]" of every person found, in order.
    std::vector<std::string> found(const std::string& term)
    {
        auto result = cPatientSearcher_SQL().get_identities(term);
        if (!result) return {"<none>"};
        return described(*result);
    }
    static std::vector<std::string> described(cIdentities persons)
    {
        std::vector<std::string> out;
        for (auto& p : persons)
            out.push_back(p.read_field("lastnames").as_text() + ", " + p.read_field("firstnames").as_text() + " [" +
                          p.read_field("match_type").as_text() + "]");
        return out;
    }
    std::set<std::string> names_found(const std::string& term)
    {
        std::set<std::string> out;
        auto persons = cPatientSearcher_SQL().get_identities(term);
        for (auto& p : persons.value())
            out.insert(p.read_field("lastnames").as_text() + ", " + p.read_field("firstnames").as_text());
        return out;
    }
    void add_external_id(std::int64_t pk, const std::string& value)
    {
        dbo("INSERT INTO dem.lnk_identity2ext_id (id_identity, external_id, fk_origin) "
            "VALUES ($1, $2, dem.add_external_id_type('insurance number', 'Test Insurer'))",
            {std::to_string(pk), value});
    }
};

}  // namespace qzPersonSearch_test
using namespace qzPersonSearch_test;

TEST(PersonSearchQueries, TypedTextsBecomeTheseQueriesInThisOrder)
{
    const std::string ft = "name: first-last", lf = "name: last-first";
    const std::string lc = "name: last, first";
    const std::vector<std::pair<std::string, std::vector<std::string>>> table{
        // Digits that name no day are no date of birth, digits too many for
        // a key no key.
        {"12345", {"internal patient ID", "external patient ID"}},
        {" 12345 ", {"internal patient ID", "external patient ID"}},
        {"19800501", {"internal patient ID", "date of birth", "external patient ID"}},
        {"123456789012", {"external patient ID"}},
        {"12 345", {"internal patient ID"}},
        {"12.0", {}},
        {"#123456789012", {"external patient ID"}},
        {"   ", {}},
        {"*", {}},
        {"#", {}},
        {"#12 34", {"internal patient ID", "external patient ID"}},
        {" #AB-12/3", {"external patient ID"}},
        {"22.04.1906", {"date of birth"}},
        {"22-04-1906", {"date of birth"}},
        {"1980/5/1 .", {"date of birth"}},
        {"*22.04.1906", {"date of birth"}},
        {"$1980-05-01", {"date of birth"}},
        {", hans", {"first name"}},
        {"müller", {"last name"}},
        {" Øster ", {"last name"}},
        {"Anna Weber", {ft, ft, lf, lf, "name"}},
        {"Meier Hans 1.2.1980",
         {"names: first-last, date of birth", "names: first-last, date of birth", "names: last-first, date of birth",
          "names: last-first, dob", "name, date of birth"}},
        {"Meier Hans 1", {}},
        {"Weber, Anna", {lc, lc, lc, lc, "name"}},
        {"Weber,", {lc, lc, lc, lc, "name"}},
        {"Weber, Anna, 1.2.1980",
         {lc + ", date of birth", lc + ", date of birth", lc, lc, "name"}},
        {"Weber, Anna, 1", {lc, lc, "name"}},  // the two narrowed by a part naming no day go
        {"Weber, 1", {}},
        {"Weber, Anna,", {lc, lc, lc, lc, "name"}},  // as without the trailing comma
        {"Weber,, Anna", {lc, lc, lc, lc, "name"}},
        {"Weber; Anna; -", {"name", "name"}},  // a part of quotes or hyphens adds nobody
        {"'; drop table dem.identity; --", {"name"}},
        {"Weber, -", {}},
        {"'; 1.2.1980", {}},
        {"Weber, Anna; 1.2.1980; 3.4.2020",
         {lc + ", date of birth/death", lc + ", date of birth/death", lc, lc, "name"}},
        {"Anna Weber, 1.2.1980",
         {"names: first last, date of birth", "names: first last, date of birth", "names: last, first",
          "names: last, first", "name"}},
        {"Anna Maria Weber, 1.2.1980", {"name, date of birth", "name, date of birth", "name"}},
        {"Weber; Anna; Maria", {"name", "name", "name"}},
        {"1.2.1980; 3.4.2020", {"date of birth/death"}},
        {"Anna Maria Weber", {"full name"}},
        {"Anna Weber ", {"full name"}},
        {"O'Brien", {"full name"}},
        {"", {"full name"}},
        {"Meier 1980", {}},
        {"1980 Meier", {}},
    };
    for (const auto& [text, labels] : table)
        EXPECT_EQ(labels_of(cPatientSearcher_SQL::generate_queries_from_text(text)), labels) << "text [" << text << "]";
}

TEST(PersonSearchQueries, SoundAlikeGroupsGoIntoTheEscapedText)
{
    const std::vector<std::pair<std::string, std::string>> table{
        {"müller", "m(ü|ue|u|y)ller"},
        {"Theo", "(Th|T)eo"},
        {"Matthias", "Ma(th|t)(th|t)ias"},
        {"Ärzte", "(Ä|AE|Ae|A|E)rz(th|t)e"},
        {"Straße", "S(th|t)ra(ß|sz|ss|s)e"},
        {"Philipp", "Philipp"},  // upper-case "Ph" has no rule
        {"Raphael", "Ra(v|f|ph)ael"},
        {"René", "Ren(é|e|è|ä|ae)"},
        {"O'Neill", R"(O("|'|`|-|\s)*Neill)"},
        {"Meier-Lüd", R"(Meier(-|\s)*L(ü|ue|u|y)d)"},
        {R"(\(t\))", R"(\((th|t)\))"},  // escape pairs pass unchanged
        {"  ", "  "},
    };
    for (const auto& [in, out] : table) EXPECT_EQ(make_sound_alike(in), out) << in;
}

TEST_F(PersonSearch, MuellerFindsItsUsualSpellingsAndTheoFindsTeo)
{
    add_person("Hans", "Müller", "m");
    add_person("Grete", "Mueller");
    add_person("Paul", "Muller", "m");
    add_person("Eva", "Myller");
    add_person("Karl", "Miller", "m");
    add_person("Teo", "Schmidt", "m");
    EXPECT_EQ(names_found("müller"),
              (std::set<std::string>{"Müller, Hans", "Mueller, Grete", "Muller, Paul", "Myller, Eva"}));
    EXPECT_EQ(names_found("Theo"), (std::set<std::string>{"Schmidt, Teo"}));
    EXPECT_EQ(names_found("MÜLLER"), (std::set<std::string>{"Müller, Hans", "Mueller, Grete", "Muller, Paul"}))
        << "the upper-case umlauts' groups hold no Y";
}

TEST_F(PersonSearch, WhitespaceFindsNobodyTheEmptyTextEveryone)
{
    add_person("Anna", "Weber");
    add_person("Paul", "Weber", "m");
    const auto nobody = cPatientSearcher_SQL().get_identities(" \t ");
    ASSERT_TRUE(nobody.has_value()) << "nobody found is an answer, not a failed search";
    EXPECT_TRUE(nobody->empty());
    EXPECT_EQ(found(""), (std::vector<std::string>{"Weber, Anna [full name]", "Weber, Paul [full name]"}));
}

TEST_F(PersonSearch, UserTextNeverActsAsARegularExpression)
{
    add_person("Anna", "Weber");
    add_person("Erika", "Weber (geb. Schulz)");
    add_external_id(add_person("Paul", "Muller", "m"), "AB-12 34");
    // Each would find someone (or everyone) if it reached the server as a
    // pattern; escaped, it matches only itself.
    for (const std::string text : {".*", "a|e", "Anna .*", "Weber, .*", ", .*", "#.*", "#A.", "[a-z]", "^W", "Weber$",
                                   "\\w", "(?i)weber", "***=Weber", "Wéber.*"}) {
        auto result = cPatientSearcher_SQL().get_identities(text);
        ASSERT_TRUE(result.has_value()) << text;
        EXPECT_TRUE(result->empty()) << text << ": " << described(*result).front();
    }
    // Metacharacters match themselves (unescaped, "(" would make the query fail).
    EXPECT_EQ(names_found("(geb."), (std::set<std::string>{"Weber (geb. Schulz), Erika"}));
    EXPECT_EQ(names_found("#B-12 3"), (std::set<std::string>{"Muller, Paul"}));
    EXPECT_EQ(found("Mü(ller"), std::vector<std::string>{});
}

TEST_F(PersonSearch, BothNameOrdersComeWithTheirLabelsFirstLastFirst)
{
    add_person("Anna", "Weber", "f", "1980-05-01 11:11:11+02");
    add_person("Weber", "Anna", "m");
    add_person("Annabel", "Webering", "f", "1990-01-01 11:11:11+01");
    add_person("Paul", "Weber", "m");
    EXPECT_EQ(found("Anna Weber"), (std::vector<std::string>{"Weber, Anna [name: first-last]",
                                                             "Webering, Annabel [name: first-last]",
                                                             "Anna, Weber [name: last-first]"}));
    EXPECT_EQ(found("anna weber"), (std::vector<std::string>{"Weber, Anna [name: first-last]",
                                                             "Webering, Annabel [name: first-last]",
                                                             "Anna, Weber [name: last-first]"}));
    // Comma queries have no order of their own: compare within each query.
    auto weber_anna = found("Weber, Anna");
    ASSERT_EQ(weber_anna.size(), 3u);
    EXPECT_EQ(std::set<std::string>(weber_anna.begin(), weber_anna.begin() + 2),
              (std::set<std::string>{"Weber, Anna [name: last, first]", "Webering, Annabel [name: last, first]"}));
    EXPECT_EQ(weber_anna[2], "Anna, Weber [name: last, first]");
    auto weber = found("Weber,");
    ASSERT_EQ(weber.size(), 4u);
    EXPECT_EQ(std::set<std::string>(weber.begin(), weber.begin() + 3),
              (std::set<std::string>{"Weber, Anna [name: last, first]", "Weber, Paul [name: last, first]",
                                     "Webering, Annabel [name: last, first]"}));
    EXPECT_EQ(weber[3], "Anna, Weber [name: last, first]");
    EXPECT_EQ(found("Anna Weber 1980-05-01"), (std::vector<std::string>{"Weber, Anna [names: first-last, date of birth]"}));
    EXPECT_EQ(found("Weber, Anna, 1980-05-01"),
              (std::vector<std::string>{"Weber, Anna [name: last, first, date of birth]", "Anna, Weber [name: last, first]",
                                        "Webering, Annabel [name]"}));
    EXPECT_EQ(found("Meier 1980"), std::vector<std::string>{"<none>"});
}

TEST_F(PersonSearch, FirstNamesAreSearchedInFormerNamesTooAndShownAsActive)
{
    add_person("Hans", "Müller", "m");
    const auto lotte = add_person("Hansine", "Berg");
    dbo("SELECT dem.add_name($1, 'Lotte', 'Berg', true)", {std::to_string(lotte)});
    add_person("Johannes", "Hansen", "m");
    EXPECT_EQ(found(", hans"), (std::vector<std::string>{"Berg, Lotte [first name]", "Müller, Hans [first name]"}));
}

TEST_F(PersonSearch, KeysComeFirstAndAPersonFoundAgainKeepsTheFirstLabel)
{
    const auto anna = add_person("Anna", "Weber", "f", "1980-05-01 11:11:11+02");
    const auto paul = add_person("Paul", "Weber", "m");
    add_external_id(anna, "X" + std::to_string(anna) + "Y");
    add_external_id(paul, "K-" + std::to_string(anna));
    EXPECT_EQ(found(std::to_string(anna)),
              (std::vector<std::string>{"Weber, Anna [internal patient ID]", "Weber, Paul [external patient ID]"}));
    // Too large for a key: that query fails, the others still run.
    add_external_id(paul, "123456789012");
    EXPECT_EQ(found("123456789012"), (std::vector<std::string>{"Weber, Paul [external patient ID]"}));
    EXPECT_EQ(found("#" + std::to_string(paul)), (std::vector<std::string>{"Weber, Paul [internal patient ID]"}));
}

TEST_F(PersonSearch, ADateOfBirthIsTheTypedDayAlsoEastOfUtc)
{
    const auto old_zone = qzPG2::default_client_timezone();
    qzPG2::set_default_client_timezone("Asia/Tokyo");
    add_person("Anna", "Weber", "f", "1980-05-01 11:11:11+02");
    add_person("Ute", "Weber", "f", "1980-05-02 11:11:11+02");
    EXPECT_EQ(found("1980-05-01"), (std::vector<std::string>{"Weber, Anna [date of birth]"}));
    EXPECT_EQ(found("*1980-05-02"), (std::vector<std::string>{"Weber, Ute [date of birth]"}));
    EXPECT_EQ(found("no such date, 1980-13-45"), std::vector<std::string>{}) << "a date the server refuses";
    qzPG2::shutdown();
    qzPG2::set_default_client_timezone(old_zone.value_or("UTC"));
}

TEST_F(PersonSearch, AnOverlongQueryIsCancelledAndTheOthersStillRun)
{
    add_person("Anna", "Weber");
    auto settings = [] {
        auto r = qzPG2::run_ro_queries({"SELECT current_setting('statement_timeout') || ' ' || "
                                        "current_setting('max_parallel_workers_per_gather')"});
        return (*r.rows)[0][0].as_text();
    };
    qzPG2::run_ro_queries({"SELECT set_config('max_parallel_workers_per_gather', '3', false)"});
    const auto before = settings();
    // A timeout far above what the fast query needs on a loaded machine, far
    // below the half minute of the slow one.
    const cPatientSearcher_SQL searcher({.statement_timeout = std::chrono::seconds(3)});
    const auto started = std::chrono::steady_clock::now();
    auto result = searcher.run_queries(
        {qzPG2::cQuery("SELECT p.*, %s::text AS match_type FROM dem.v_basic_person p, pg_sleep(30)", {"slow"}),
         qzPG2::cQuery("SELECT p.*, %s::text AS match_type FROM dem.v_basic_person p", {"fast"})});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(described(result), std::vector<std::string>{"Weber, Anna [fast]"});
    // The settings belong to the search, not to the connection's later reads.
    EXPECT_EQ(before, "0 3");
    EXPECT_EQ(settings(), before);
}

TEST_F(PersonSearch, ACancelledSearchLeavesItsSettingsOnNoConnection)
{
    add_person("Anna", "Weber");
    auto settings = [] {
        auto r = qzPG2::run_ro_queries({"SELECT current_setting('statement_timeout') || ' ' || "
                                        "current_setting('max_parallel_workers_per_gather')"});
        return (*r.rows)[0][0].as_text();
    };
    // A task runner's worker: the search runs under the task's cancel flag.
    std::atomic<bool> cancelled{false};
    std::promise<std::pair<std::thread::id, int>> started;
    std::string before, after;
    int after_pid = 0;
    bool searched_on_closed = false;
    cIdentities found;
    std::thread worker([&] {
        qzPG2::set_thread_cancel_flag(&cancelled);
        before = settings();
        auto conn = qzPG2::get_connection();
        started.set_value({std::this_thread::get_id(), conn->backend_pid()});
        found = cPatientSearcher_SQL().run_queries(
            {qzPG2::cQuery("SELECT p.*, %s::text AS match_type FROM dem.v_basic_person p, pg_sleep(30)", {"slow"}),
             qzPG2::cQuery("SELECT p.*, %s::text AS match_type FROM dem.v_basic_person p", {"fast"})});
        qzPG2::set_thread_cancel_flag(nullptr);
        searched_on_closed = conn->closed();
        conn.reset();
        after = settings();
        after_pid = qzPG2::get_connection()->backend_pid();
    });
    auto [worker_id, pid] = started.get_future().get();
    auto su = _scratch.connect({.account = qzTestDb::eAccount::superuser});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (qzTestDb::query_value(su.get(),
                                 "SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int AND state = 'active' "
                                 "AND query LIKE '%pg_sleep%'",
                                 {std::to_string(pid)}) != "1") {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the search's slow query does not run";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // As the task runner cancels: the flag first, then the server's statement.
    cancelled = true;
    EXPECT_TRUE(qzPG2::cancel_pooled_statement(worker_id));
    worker.join();

    EXPECT_TRUE(found.empty()) << "nothing is sent after the cancel";
    // Its settings could not be restored: the connection is closed, and the
    // worker's next read runs on a new one with the server's settings.
    EXPECT_TRUE(searched_on_closed);
    EXPECT_NE(after_pid, pid);
    EXPECT_EQ(after, before);
}

TEST_F(PersonSearch, ARecordFindsPersonsByAnyOfTheirNamesNarrowedByWhatItHas)
{
    using qzDateTime::cDateTime;
    const auto anna = add_person("Anna", "Weber", "f", "1980-05-01 11:11:11+02");
    dbo("SELECT dem.add_name($1, 'Anna', 'Schulz', true)", {std::to_string(anna)});
    add_person("Anna", "Weber", "f", "1975-03-03 11:11:11+01");
    const cPatientSearcher_SQL searcher;
    const auto dob = cDateTime::from_local(
        qzDateTime::make_local(std::chrono::year_month_day(std::chrono::year(1980), std::chrono::month(5),
                                                           std::chrono::day(1)),
                               std::chrono::hours(11)),
        std::chrono::hours(2));
    EXPECT_EQ(described(searcher.get_identities_from_record({.firstnames = "Anna", .lastnames = "Weber"})),
              (std::vector<std::string>{"Schulz, Anna [name, gender, date of birth]",
                                        "Weber, Anna [name, gender, date of birth]"}));
    EXPECT_EQ(described(searcher.get_identities_from_record(
                  {.firstnames = "Anna", .lastnames = "Weber", .dob = dob, .gender = "f"})),
              std::vector<std::string>{"Schulz, Anna [name, gender, date of birth]"});
    EXPECT_TRUE(searcher.get_identities_from_record({.firstnames = "Anna", .lastnames = "Weber", .dob = dob, .gender = "m"})
                    .empty());
    // The record wins over a search term; neither is an error.
    auto both = searcher.get_identities({.search_term = "Anna Weber", .locale = "de_DE",
                                         .person_record = cPersonRecord{"Anna", "Weber", dob, std::nullopt}});
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->size(), 1u);
    EXPECT_THROW(searcher.get_identities(cSearchArgs{}), std::invalid_argument);
}

TEST_F(PersonSearch, PatientsComeInTheOrderFoundWithTheirLabels)
{
    const auto anna = add_person("Anna", "Weber", "f");
    const auto paul = add_person("Paul", "Weber", "m");
    add_external_id(paul, "K-" + std::to_string(anna));
    auto patients = cPatientSearcher_SQL().get_patients(std::to_string(anna));
    ASSERT_TRUE(patients.has_value());
    ASSERT_EQ(patients->size(), 2u);
    EXPECT_EQ((*patients)[0]->ID(), anna);
    EXPECT_EQ((*patients)[1]->ID(), paul);
    EXPECT_EQ((*patients)[1]->read_field("match_type").as_text(), "external patient ID");
    EXPECT_THROW(cPatientSearcher_SQL().get_patients(cSearchArgs{}), std::invalid_argument);
}

TEST_F(PersonSearch, APickListHasTheSearchsPersonsInItsOrderTheirCountedNumberAndWhatItShowsOfEach)
{
    const auto anna = add_person("Anna", "Weber", "f", "1980-05-01 11:11:11+02");
    const auto paul = add_person("Paul", "Weber", "m");
    dbo("SELECT dem.add_name($1, 'Paul', 'Webster', false)", {std::to_string(paul)});  // found twice, listed once
    add_person("Weber", "Anna", "m");
    add_person("Annabel", "Webering", "f", "1990-01-01 11:11:11+01");
    add_external_id(paul, "K-" + std::to_string(anna));
    // Paul is a patient: two encounters, the later one with a note; Anna
    // has an encounter and nothing in it.
    auto encounter = [this](std::int64_t pk, const std::string& affirmed) {
        return *dbo("INSERT INTO clin.encounter (fk_patient, started, last_affirmed) VALUES ($1, $2, $2) RETURNING pk",
                    {std::to_string(pk), affirmed});
    };
    encounter(paul, "2026-01-05 10:00+00");
    const auto later = encounter(paul, "2026-03-04 10:00+00");
    const auto episode = dbo("INSERT INTO clin.episode (fk_encounter, description) VALUES ($1, 'cough') RETURNING pk",
                             {later});
    dbo("INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, narrative, soap_cat) VALUES ($1, $2, 'dry', 's')",
        {later, episode});
    encounter(anna, "2026-02-01 10:00+00");

    const cPatientSearcher_SQL searcher;
    for (const std::string& term : std::vector<std::string>{"Weber", "web", "Anna Weber", "Weber, Anna", "Weber,",
                                                           std::to_string(anna), "1980-05-01", "Nobody"}) {
        SCOPED_TRACE(term);
        const auto all = described(*searcher.get_identities(term));
        for (std::size_t limit : {std::size_t{100}, std::size_t{2}, std::size_t{0}}) {
            auto first = searcher.get_pick_list(term, limit);
            ASSERT_TRUE(first.has_value());
            // Counted no further than one more than the list shows.
            EXPECT_EQ(first->matches, std::min(all.size(), limit + 1)) << "limit " << limit;
            const std::vector<std::string> head(all.begin(), all.begin() + std::min(all.size(), limit));
            EXPECT_EQ(described(first->persons), head) << "limit " << limit;
        }
    }

    auto list = searcher.get_pick_list("Weber", 100);
    ASSERT_TRUE(list.has_value());
    for (auto& p : list->persons) {
        SCOPED_TRACE(p.ID());
        EXPECT_EQ(p.payload()["is_patient"].as_bool(), p.is_patient());
        const auto last = p.get_last_encounter();
        EXPECT_EQ(p.payload()["last_encounter_started"], last ? qzValue::cValue(last->started()) : qzValue::cValue());
        EXPECT_EQ(p.payload()["last_encounter_l10n_type"], last ? qzValue::cValue(last->l10n_type()) : qzValue::cValue());
        // The same, typed.
        const auto facts = qzPersonSearch::pick_list_facts(p);
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->is_patient, p.is_patient());
        EXPECT_EQ(facts->last_encounter_l10n_type, last ? std::optional(last->l10n_type()) : std::nullopt);
        EXPECT_EQ(facts->last_encounter_started.has_value(), last.has_value());
        EXPECT_TRUE(qzPersonSearch::match_type(p).has_value());
    }
    auto by_key = [&](std::int64_t pk) -> qzPerson::cIdentity& {
        for (auto& p : list->persons)
            if (p.ID() == pk) return p;
        throw std::out_of_range("not listed");
    };
    EXPECT_TRUE(by_key(paul).payload()["is_patient"].as_bool());
    EXPECT_FALSE(by_key(anna).payload()["is_patient"].as_bool());
    EXPECT_EQ(by_key(paul).payload()["last_encounter_l10n_type"].as_text(), "in surgery");
    EXPECT_EQ(qzPersonSearch::pick_list_facts(by_key(paul))->last_encounter_l10n_type, "in surgery");
    // A person read by key carries none of them.
    const auto loaded = qzPerson::cIdentity::load_existing(paul);
    EXPECT_EQ(qzPersonSearch::pick_list_facts(loaded), std::nullopt);
    EXPECT_EQ(qzPersonSearch::match_type(loaded), std::nullopt);

    // What cannot be searched is no pick list either, and nobody is none.
    EXPECT_FALSE(searcher.get_pick_list("Meier 1980", 10).has_value());
    auto nobody = searcher.get_pick_list(" \t ", 10);
    ASSERT_TRUE(nobody.has_value());
    EXPECT_EQ(nobody->matches, 0u);
}

TEST_F(PersonSearch, APickListOfManyMatchesListsTheFirstInOrderAndCountsOneMore)
{
    // More persons than the list shows, found by every query of their
    // searches, some twice (a former name), in an order of insertion that
    // is not the list's.
    std::vector<std::string> expected;
    for (int i = 29; i >= 0; --i) {
        const std::string first = "Anna" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i);
        const auto pk = add_person(first, "Quastmann", "f", "1970-01-01 11:11:11+01");
        if (i % 3 == 0) dbo("SELECT dem.add_name($1, $2, 'Quastmeier', false)", {std::to_string(pk), first});
    }
    const cPatientSearcher_SQL searcher;
    struct cCase {
        std::string term;
        std::size_t limit;
    };
    for (const auto& c : std::vector<cCase>{{"Quastm", 5}, {"quastmann", 29}, {"Quastmann, Anna", 7},
                                            {"Anna Quastm", 4}, {"Quastm", 30}, {"Quastm", 31}}) {
        SCOPED_TRACE(c.term + " / " + std::to_string(c.limit));
        const auto all = described(*searcher.get_identities(c.term));
        ASSERT_EQ(all.size(), 30u) << "each person once";
        auto first = searcher.get_pick_list(c.term, c.limit);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->matches, std::min<std::size_t>(30, c.limit + 1));
        EXPECT_EQ(described(first->persons),
                  std::vector<std::string>(all.begin(), all.begin() + std::min<std::size_t>(30, c.limit)));
    }
}

TEST_F(PersonSearch, AShortFragmentThatFewNamesHoldFindsThemBeyondTheNamesItWalks)
{
    // More names before them in the list's order than a walk for a list of
    // three reads; one of the two found only by a former name.
    for (int i = 0; i < 120; ++i) add_person("Anna", "Abel" + std::to_string(1000 + i));
    add_person("Paul", "Zqmann", "m");
    const auto ida = add_person("Ida", "Zander");
    dbo("SELECT dem.add_name($1, 'Ida', 'Zqmeier', false)", {std::to_string(ida)});
    const cPatientSearcher_SQL searcher;
    for (const std::string term : {"Zq", "zq", "Z"}) {
        SCOPED_TRACE(term);
        const auto all = described(*searcher.get_identities(term));
        auto first = searcher.get_pick_list(term, 3);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->matches, std::min<std::size_t>(all.size(), 4));
        EXPECT_EQ(described(first->persons),
                  std::vector<std::string>(all.begin(), all.begin() + std::min<std::size_t>(all.size(), 3)));
    }
    EXPECT_EQ(described(searcher.get_pick_list("Zq", 3)->persons),
              (std::vector<std::string>{"Zander, Ida [last name]", "Zqmann, Paul [last name]"}));
}

TEST_F(PersonSearch, APickListOfANameFragmentIsTheHeadOfItsSearchForEveryKindOfMatch)
{
    // Sound-alike spellings, a first name, a part inside a name, a former
    // name, a merged person, and persons of one name whose dates of birth
    // decide who is still in a short list; inserted out of the list's order.
    add_person("Karl", "Miller", "m");
    add_person("Eva", "Myller");
    add_person("Paul", "Muller", "m");
    add_person("Mülla", "Schmidt");
    add_person("Lotte", "von Mülheim");
    add_person("Grete", "Mueller");
    add_person("Hans", "Müller", "m");
    add_person("Otto", "mueller", "m");
    std::vector<std::int64_t> annas;  // by date of birth: the last, the first, the second
    for (const char* dob : {"1990-01-01 11:11:11+01", "1950-01-01 11:11:11+01", "1970-01-01 11:11:11+01"})
        annas.push_back(add_person("Anna", "Schäfer", "f", dob));
    add_person("Anna", "Schaefer");
    add_person("Jonas", "Schafer", "m");
    add_person("Hans", "Scheffer", "m");
    const auto ida = add_person("Ida", "Berg");
    dbo("SELECT dem.add_name($1, 'Ida', 'Mülling', false)", {std::to_string(ida)});
    const auto keep = add_person("Emil", "Stein", "m");
    const auto gone = add_person("Emil", "Mühlstein", "m");
    auto kept = qzPerson::cIdentity::load_existing(keep);
    auto other = qzPerson::cIdentity::load_existing(gone);
    ASSERT_TRUE(kept.assimilate_identity(other, owner_connection()).ok());

    const cPatientSearcher_SQL searcher;
    auto keys = [](const cIdentities& persons) {
        std::vector<std::int64_t> out;
        for (const auto& p : persons) out.push_back(p.ID());
        return out;
    };
    EXPECT_EQ(described(searcher.get_pick_list("Mül", 100)->persons),
              (std::vector<std::string>{"Berg, Ida [last name]", "Mueller, Grete [last name]",
                                        "Muller, Paul [last name]", "Myller, Eva [last name]",
                                        "Müller, Hans [last name]", "Schmidt, Mülla [first name]",
                                        "mueller, Otto [last name]", "von Mülheim, Lotte [any name part]"}));
    EXPECT_EQ(described(searcher.get_pick_list("Schäfer", 2)->persons),
              (std::vector<std::string>{"Schaefer, Anna [last name]", "Schafer, Jonas [last name]"}));
    for (const std::string term : {"Mül", "mül", "MÜL", "Mühl", "Müller", "Schäfer", "schaef", "Anna", "Hans",
                                   "Stein", "Mü", "Zq"}) {
        SCOPED_TRACE(term);
        const auto found = *searcher.get_identities(term);
        const auto all = described(found);
        const auto all_keys = keys(found);
        for (std::size_t limit : {std::size_t{100}, std::size_t{4}, std::size_t{1}}) {
            auto first = searcher.get_pick_list(term, limit);
            ASSERT_TRUE(first.has_value());
            const std::size_t shown = std::min(all.size(), limit);
            EXPECT_EQ(first->matches, std::min(all.size(), limit + 1)) << "limit " << limit;
            EXPECT_EQ(described(first->persons), std::vector<std::string>(all.begin(), all.begin() + shown))
                << "limit " << limit;
            // the same persons of one name too, in the order of their births
            EXPECT_EQ(keys(first->persons), std::vector<std::int64_t>(all_keys.begin(), all_keys.begin() + shown))
                << "limit " << limit;
            for (const auto pk : keys(first->persons)) EXPECT_NE(pk, gone) << "the merged person is gone";
        }
    }
    // Of three of one name, a list of four has room for the two born first.
    const auto four = keys(searcher.get_pick_list("Schäfer", 4)->persons);
    EXPECT_EQ(std::vector<std::int64_t>(four.begin() + 2, four.end()), (std::vector<std::int64_t>{annas[1], annas[2]}));
}

TEST_F(PersonSearch, ASearchOfSeveralQueriesIsOneStatementPreparedOncePerConnection)
{
    add_person("Anna", "Schmidt");
    add_person("Paul", "Schmidt", "m");
    const cPatientSearcher_SQL searcher;
    // The thread's pooled connection, which the search takes too.
    auto conn = qzPG2::get_connection();
    auto prepared = [&conn] {
        auto r = qzPG2::run_ro_queries({"SELECT count(*) FROM pg_prepared_statements"}, {.link_obj = conn});
        return (*r.rows)[0][0].as_int();
    };
    const auto before = prepared();
    ASSERT_EQ(cPatientSearcher_SQL::generate_queries_from_text("Schmidt, Anna").size(), 5u);
    auto one = searcher.get_pick_list("Schmidt, Anna", 10);
    ASSERT_TRUE(one.has_value());
    ASSERT_EQ(one->persons.size(), 1u);
    EXPECT_EQ(one->persons[0].read_field("firstnames").as_text(), "Anna");
    // One statement for the five queries, one for the rows of the persons.
    EXPECT_EQ(prepared(), before + 2);
    // The same kind of search with other names uses it again.
    auto other = searcher.get_pick_list("Schmidt, Paul", 10);
    ASSERT_TRUE(other.has_value());
    ASSERT_EQ(other->persons.size(), 1u);
    EXPECT_EQ(other->persons[0].read_field("firstnames").as_text(), "Paul");
    EXPECT_TRUE(searcher.get_pick_list("Schmidt, Anna", 10).has_value());
    EXPECT_EQ(prepared(), before + 2);
    // Another kind of search is a statement of its own; the rows' is the same.
    EXPECT_TRUE(searcher.get_pick_list("Schmidt", 10).has_value());
    EXPECT_EQ(prepared(), before + 3);

    // A new session has none of them: the search prepares its statement
    // there anew.
    const int old_backend = conn->backend_pid();
    conn->discard();
    conn = qzPG2::get_connection();
    ASSERT_NE(conn->backend_pid(), old_backend);
    auto again = searcher.get_pick_list("Schmidt, Anna", 10);
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(again->persons.size(), 1u);
    EXPECT_EQ(again->persons[0].read_field("firstnames").as_text(), "Anna");
    EXPECT_EQ(prepared(), 2);
}

namespace qzPersonSearch_test {

// A few persons to find, the log in a file of the test's own and the status
// texts the search sends.
class PersonSearchInput : public PersonSearch {
protected:
    void SetUp() override
    {
        PersonSearch::SetUp();
        add_person("Anna", "Schmidt", "f", "1980-02-01 11:11:11+01");
        add_person("Paul", "Schmidt", "m");
        add_person("Anna", "Weber", "f", "1980-01-02 11:11:11+01");
        add_person("Erika", "Weber", "f", "1980-02-01 11:11:11+01");
        add_person("Hans", "O'Brien", "m");
        add_person("Karl", "Meier-Lüd", "m", "1906-04-22 11:11:11+01");
        add_person("Greta", "Olsen", "f", "1930-02-01 11:11:11+01");
        qzLog2::open_file(_log_dir / "search.log");
    }

    // Starts the log anew and drops the pooled connections, so that a search
    // that sends anything opens a connection and says so in the log.
    void fresh_start()
    {
        qzPG2::shutdown();
        qzLog2::open_file(_log_dir / "search.log");
        _notices.clear();
    }
    std::vector<std::string> log_lines_at(std::string_view level) const
    {
        std::vector<std::string> out;
        for (const auto& line : qztest::lines_of(qztest::slurp(_log_dir / "search.log"))) {
            std::istringstream in(line);
            std::string day, time, lvl;
            if (in >> day >> time >> lvl && lvl == level) out.push_back(line);
        }
        return out;
    }
    bool sent_anything() const
    {
        return qztest::slurp(_log_dir / "search.log").find("new database connection") != std::string::npos;
    }

    qztest::cTempDir _log_dir;
    std::vector<std::string> _notices;
    qzDispatcher::cConnection _on_status{
        [this](const qzDispatcher::cKwargs& kw) {
            _notices.push_back(qzDispatcher::kw_get<std::string>(kw, "msg").value_or("<no msg>"));
        },
        {.signal = "statustext"}};
};

std::string repeated(std::string_view piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace qzPersonSearch_test
using namespace qzPersonSearch_test;

TEST_F(PersonSearchInput, TextThatCannotMatchFindsNobodyAtOnceSaysWhyAndNeverReachesTheServer)
{
    using namespace std::string_literals;
    const struct {
        std::string text;
        std::string why;
    } table[] = {
        {repeated("a", 100'000), "longer than 200 characters"},
        {repeated("a,", 50'000), "longer than 200 characters"},
        {repeated("a", 201), "longer than 200 characters"},
        {"  " + repeated("ä", 201) + "  ", "longer than 200 characters"},
        {"M\xFCller", "not valid characters"},  // Latin-1
        {"Weber\xC3", "not valid characters"},  // a character cut off
        {"Web\0er"s, "not valid characters"},   // a parameter ends at a NUL
        {"   ", "no letter or digit"},
        {"\t\u00A0", "no letter or digit"},
        {"*", "no letter or digit"},
        {",", "no letter or digit"},
        {"#", "no letter or digit"},
        {"-", "no letter or digit"},
        {"'", "no letter or digit"},
        {", ' ; --", "no letter or digit"},
        {"a,b,c,d,e,f,g,h,i", "more than 8 parts"},
        {"Weber;;;;;;;;", "more than 8 parts"},
        {"a b c d e f g h i, 1.2.1980", "more than 8 words"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.text.substr(0, 40));
        fresh_start();
        const auto started = std::chrono::steady_clock::now();
        auto result = cPatientSearcher_SQL().get_identities(c.text);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        EXPECT_TRUE(result.has_value()) << "nobody found is an answer, not a failed search";
        EXPECT_TRUE(result && result->empty());
        EXPECT_EQ(_notices.size(), 1u);
        if (!_notices.empty()) {
            EXPECT_NE(_notices[0].find(c.why), std::string::npos) << _notices[0];
        }
        EXPECT_FALSE(sent_anything());
        EXPECT_EQ(log_lines_at("ERROR"), std::vector<std::string>{});
        EXPECT_TRUE(cPatientSearcher_SQL::generate_queries_from_text(c.text).empty());
        // A window asks beforehand and hears the same reason.
        EXPECT_NE(qzPersonSearch::search_refusal(c.text).value_or("").find(c.why), std::string::npos);
    }
    // The same for patients.
    fresh_start();
    auto patients = cPatientSearcher_SQL().get_patients("*");
    ASSERT_TRUE(patients.has_value());
    EXPECT_TRUE(patients->empty());
    EXPECT_EQ(_notices.size(), 1u);
    EXPECT_FALSE(sent_anything());
}

TEST_F(PersonSearchInput, PartsWithoutLetterOrDigitNarrowNothingAndWidenNothing)
{
    const std::set<std::string> none;
    const struct {
        std::string text;
        std::set<std::string> found;
    } table[] = {
        // Each of these found every person of the fixture when a part of
        // quotes, hyphens or nothing became a pattern matching anything.
        {"'; drop table dem.identity; --", none},
        {"Schmidt, Anna,", {"Schmidt, Anna"}},
        {"Schmidt,, Anna", {"Schmidt, Anna"}},
        {"Schmidt, Anna, -", {"Schmidt, Anna", "Schmidt, Paul", "Weber, Anna"}},  // three names, one of them none
        {"Weber; '; -", {"Weber, Anna", "Weber, Erika"}},
        {"', -, 1.2.1980", none},
        {"-; 1.2.1980", none},
        {"Weber, '", none},
        {"Weber, -", none},
        // Lone quotes and hyphens between the words of a part carry nothing.
        {"Weber -, 1.2.1980", {"Weber, Erika"}},
        {"- Weber ', 1.2.1980", {"Weber, Erika"}},
        // Two parts are last and first names; an empty one stands for any.
        {"Weber,", {"Weber, Anna", "Weber, Erika"}},
        // Up to the bounds, text is searched.
        {repeated("a", 200), none},
        {"  " + repeated("ä", 200) + "  ", none},
        {"qa,qb,qc,qd,qe,qf,qg,qh", none},
        {"Meier-Lüd, Karl", {"Meier-Lüd, Karl"}},
        {"O'Brien", {"O'Brien, Hans"}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.text.substr(0, 40));
        fresh_start();
        EXPECT_EQ(names_found(c.text), c.found);
        EXPECT_EQ(_notices, std::vector<std::string>{});
        EXPECT_EQ(qzPersonSearch::search_refusal(c.text), std::nullopt);
        EXPECT_EQ(log_lines_at("ERROR"), std::vector<std::string>{});
    }
}

TEST_F(PersonSearchInput, TypingOrdinarySearchesLetterByLetterLogsNoError)
{
    // Each prefix is what a search field may search while the user types.
    for (const std::string full : {"12.03.1980", "1.2.80", "123456789012", "#12 34", "*1.2.1980", "$1980-02-01",
                                   "Schmidt, Anna, 1.2.1980", "Anna Schmidt 1.2.1980", "Weber; Erika; 1.2.1980; 3.4.2020",
                                   ", hans", "Meier-Lüd", "O'Brien"}) {
        fresh_start();
        for (std::size_t n = 1; n <= full.size(); ++n) {
            const std::string typed = full.substr(0, n);
            if (!qzDateTime::cRegex(".*").matches(typed)) continue;  // inside a character
            EXPECT_TRUE(cPatientSearcher_SQL().get_identities(typed).has_value()) << "[" << typed << "]";
        }
        EXPECT_EQ(log_lines_at("ERROR"), std::vector<std::string>{}) << full;
    }
}

TEST_F(PersonSearchInput, DatesAreReadDayFirstAsThePracticeWritesThem)
{
    const std::set<std::string> feb_first{"Schmidt, Anna", "Weber, Erika"};
    const struct {
        std::string text;
        std::set<std::string> found;
    } table[] = {
        {"1.2.1980", feb_first},  // not the second of January
        {"01.02.1980", feb_first},
        {"1.2.1980.", feb_first},
        {"1-2-1980", feb_first},
        {"1980-02-01", feb_first},
        {"1980/2/1 .", feb_first},
        {"19800201", feb_first},
        {"*1,2,1980", feb_first},
        {"1/2/1980", feb_first},
        {"2.1.1980", {"Weber, Anna"}},
        {"1.2.80", feb_first},
        {"1.2.30", {"Olsen, Greta"}},  // two-digit years lie in the past
        {"22.04.1906", {"Meier-Lüd, Karl"}},
        {"Weber, Erika, 1.2.1980", {"Weber, Erika"}},
        {"Erika Weber 01.02.1980", {"Weber, Erika"}},
        {"31.02.1980", {}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.text);
        fresh_start();
        EXPECT_EQ(names_found(c.text), c.found);
        EXPECT_EQ(log_lines_at("ERROR"), std::vector<std::string>{});
    }
}

TEST_F(PersonSearchInput, ASlowSearchStopsAtItsDeadlineAndSaysSo)
{
    auto timeout = [] {
        return (*qzPG2::run_ro_queries({"SELECT current_setting('statement_timeout')"}).rows)[0][0].as_text();
    };
    const auto before = timeout();
    const cPatientSearcher_SQL searcher(
        {.statement_timeout = std::chrono::milliseconds(20000), .search_timeout = std::chrono::milliseconds(300)});
    const auto started = std::chrono::steady_clock::now();
    auto result = searcher.run_queries(
        {qzPG2::cQuery("SELECT p.*, %s::text AS match_type FROM dem.v_basic_person p, pg_sleep(30)", {"slow"}),
         qzPG2::cQuery("SELECT p.*, %s::text AS match_type FROM dem.v_basic_person p", {"fast"})});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(result.empty()) << "the query after the deadline does not run";
    ASSERT_EQ(_notices.size(), 1u);
    EXPECT_NE(_notices[0].find("took too long"), std::string::npos) << _notices[0];
    EXPECT_EQ(timeout(), before);

    // Within the deadline every query runs under its own timeout.
    _notices.clear();
    const cPatientSearcher_SQL roomy({.search_timeout = std::chrono::milliseconds(5000)});
    EXPECT_EQ(described(roomy.run_queries(
                  {qzPG2::cQuery("SELECT p.*, %s::text AS match_type FROM dem.v_basic_person p, pg_sleep(0.1) "
                                 "WHERE p.firstnames = 'Paul'",
                                 {"first"}),
                   qzPG2::cQuery("SELECT p.*, %s::text AS match_type FROM dem.v_basic_person p WHERE p.firstnames = 'Hans'",
                                 {"second"})})),
              (std::vector<std::string>{"Schmidt, Paul [first]", "O'Brien, Hans [second]"}));
    EXPECT_EQ(_notices, std::vector<std::string>{});
}
