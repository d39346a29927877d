// Health issues, episodes and encounters against the schema: creation and
// re-use by name, the open state, deletion of what is in use, the closing
// of expired episodes, labels, encounter checks and their text forms.

#include "test_qzEMRSupport.hpp"

#include "qzClinNarrative.hpp"
#include "qzEMRStructItems.hpp"
#include "qzExceptions.hpp"
#include "qzUnitOfWork.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace qzEMRStructItems;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Health issues, episodes and encounters are made through the code under test, while the stored
// state is checked with direct queries, so an object that merely looks right does not pass.
class EMRStructItems : public qzEMRTest::cEMRFixture {
protected:
    // Some tests set a clock whose function refers to their local variables. These are gone by
    // now, so the clock is reset before the base class does its own work, which might ask for the
    // time.
    void TearDown() override
    {
        qzDateTime::set_clock({});
        qzEMRTest::cEMRFixture::TearDown();
    }
    // Asks the table and not an episode object; boolean columns arrive as the text t or f. The
    // episode must exist, as an empty result is dereferenced without a check.
    bool episode_open(std::int64_t pk) { return *dbo("SELECT is_open FROM clin.episode WHERE pk = $1", {std::to_string(pk)}) == "t"; }
};

// An issue belongs to a patient through the encounter it was made in, which is why each patient
// needs an encounter of her or his own.
TEST_F(EMRStructItems, HealthIssuesAreReusedByNameWithinThePatient)
{
    auto anna = add_person("Anna", "Weber");
    auto bert = add_person("Bert", "Weber");
    auto enc_anna = create_encounter(anna);
    auto enc_bert = create_encounter(bert);

    auto diabetes = create_health_issue("Diabetes", enc_anna.pk(), anna);
    EXPECT_EQ(diabetes.payload()["pk_patient"].as_int(), anna);
    EXPECT_EQ(create_health_issue("Diabetes", enc_anna.pk(), anna).pk(), diabetes.pk());
    // Looked up through the encounter's patient when no patient is given.
    EXPECT_EQ(create_health_issue("Diabetes", enc_anna.pk()).pk(), diabetes.pk());
    // Exact description only; another patient has an issue of his own.
    EXPECT_NE(create_health_issue("diabetes", enc_anna.pk(), anna).pk(), diabetes.pk());
    EXPECT_NE(create_health_issue("Diabetes", enc_bert.pk(), bert).pk(), diabetes.pk());

    // A look-up by name that finds nothing gives an empty result and creates nothing.
    EXPECT_FALSE(cHealthIssue::load_by_name({.name = "Asthma", .patient = anna}));
}

// The cases run in order on one episode, each starting from the open state the one before has
// left.
TEST_F(EMRStructItems, EpisodesAreReusedByNameAndTakeTheAskedOpenState)
{
    auto pat = add_person("Anna", "Weber");
    auto enc = create_encounter(pat);
    auto lung = create_health_issue("Lung", enc.pk(), pat);
    auto heart = create_health_issue("Heart", enc.pk(), pat);

    auto cough = create_episode("cough", enc.pk(), {.pk_health_issue = lung.pk(), .is_open = true}).value();
    EXPECT_TRUE(episode_open(cough.pk()));

    // The last field tells whether the call should return the first episode or make another one.
    struct cCase {
        const char* what;
        std::optional<std::int64_t> issue;
        bool is_open;
        bool allow_dupes;
        bool reused;
    };
    const std::vector<cCase> cases = {
        {"same issue, re-opened as asked", lung.pk(), true, false, true},
        {"no issue: any issue, closed as asked", std::nullopt, false, false, true},
        {"same issue, re-opened again", lung.pk(), true, false, true},
        {"another issue: a new episode", heart.pk(), false, false, false},
        {"dupes allowed: a new episode", lung.pk(), false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = create_episode("cough", enc.pk(),
                                  {.pk_health_issue = c.issue, .is_open = c.is_open, .allow_dupes = c.allow_dupes})
                       .value();
        // Compares two truth values, so a case expecting a new episode fails if the old one comes
        // back, and the other way round.
        EXPECT_EQ(got.pk() == cough.pk(), c.reused);
        // The returned object and, in the next line, the stored row are both checked, so that a
        // state set only in memory is noticed.
        EXPECT_EQ(got.is_open(), c.is_open);
        EXPECT_EQ(episode_open(got.pk()), c.is_open);
    }
    // The first episode, the one under the heart issue and the permitted duplicate make three; the
    // re-using cases added none.
    EXPECT_EQ(count("SELECT count(*) FROM clin.episode WHERE description = 'cough'"), 3);
}

// What a typed name or filing's own episode name gets: the patient's
// episode of that name under any issue as it is (a running one before a
// closed one), else a new one as asked; nothing is closed or re-opened.
TEST_F(EMRStructItems, AnEpisodeFoundByNameIsTakenAsItIsAndOnlyAMissingOneIsMade)
{
    auto pat = add_person("Anna", "Weber");
    auto other = add_person("Otto", "Other");
    auto enc = create_encounter(pat);
    auto lung = create_health_issue("Lung disease", enc.pk(), pat);
    // This episode has no health issue and is older than the running one of the same name, so that
    // a look-up by age or by first row could pick it wrongly.
    const auto old_closed = add_episode(enc.pk(), "Pneumonia", false);
    const auto running = add_episode(enc.pk(), "Pneumonia", true, std::to_string(lung.pk()));
    const auto knee = add_episode(enc.pk(), "knee", false, std::to_string(lung.pk()));
    // Same encounter type of data but for another patient; the name must not be found from the
    // first patient's encounter.
    add_episode(create_encounter(other).pk(), "headache", true);

    // What is asked for and what is expected differ on purpose: open_after is the state of the
    // episode found, or the asked one where it is made.
    struct cCase {
        const char* name;
        cCreateEpisodeOptions asked;
        std::optional<std::int64_t> found;  // none: made
        bool open_after;
    };
    // The first two cases ask for the opposite of the stored state. \"Pneumonia\" is asked closed
    // and stays running, \"knee\" is asked open and stays closed.
    const cCase cases[] = {
        {"Pneumonia", {.is_open = false}, running, true},
        {"knee", {.is_open = true}, knee, false},
        {"headache", {.is_open = false}, std::nullopt, false},  // another patient's is not hers
        {"administration", {.pk_health_issue = lung.pk(), .is_open = true}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The function works inside the caller's unit of work, and each case has its own, so one
        // case's work is committed before the next looks.
        qzUnitOfWork::cUnitOfWork unit;
        const auto got = find_or_create_episode(unit, c.name, enc.pk(), c.asked);
        // Committed before the table is queried, since work in an open transaction is not visible
        // to other connections.
        ASSERT_TRUE(unit.commit().ok());
        if (c.found) {
            EXPECT_EQ(got.pk(), *c.found);
        } else {
            // A new episode takes its issue from the options: the lung issue for
            // \"administration\", none for \"headache\".
            EXPECT_EQ(got.pk_health_issue(), c.asked.pk_health_issue);
        }
        EXPECT_EQ(got.is_open(), c.open_after);
        EXPECT_EQ(episode_open(got.pk()), c.open_after);
    }
    // The closed namesake was neither chosen nor re-opened, and the count in the next line shows
    // that no third one was made.
    EXPECT_FALSE(episode_open(old_closed));
    EXPECT_EQ(count("SELECT count(*) FROM clin.episode WHERE description = 'Pneumonia'"), 2);
    qzUnitOfWork::cUnitOfWork unit;
    // A name of blanks only is refused with an exception, so no episode without a readable name
    // comes about.
    EXPECT_THROW(find_or_create_episode(unit, "  ", enc.pk()), std::invalid_argument);
}

TEST_F(EMRStructItems, AReusedEpisodeLeftInTheOtherOpenStateIsAFailure)
{
    auto pat = add_person("Anna", "Weber");
    auto enc = create_encounter(pat);
    const auto cough = create_episode("cough", enc.pk(), {.is_open = true}).value().pk();
    const auto knee = create_episode("knee", enc.pk(), {.is_open = false}).value().pk();
    // The store finds no row, as when another workstation changed or
    // deleted the episode since it was read.
    dbo(R"(CREATE FUNCTION public.skip_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END; $$)");
    // A BEFORE row trigger that returns NULL makes PostgreSQL skip the row without an error. The
    // update then reports zero rows, which is what the store takes for a conflict.
    dbo("CREATE TRIGGER skip_row BEFORE UPDATE ON clin.episode FOR EACH ROW EXECUTE FUNCTION public.skip_row()");

    struct cCase {
        const char* name;
        std::int64_t pk;
        bool is_open;
        const char* message;
    };
    // Each episode is asked for the state it is not in: the open one is to be closed, the closed
    // one to be re-opened.
    for (const auto& c : {cCase{"cough", cough, false, "The episode [cough] could not be closed: "},
                          cCase{"knee", knee, true, "The episode [knee] could not be re-opened: "}}) {
        SCOPED_TRACE(c.name);
        auto got = create_episode(c.name, enc.pk(), {.is_open = c.is_open});
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.kind(), qzResult::eFailure::conflict);
        // Only the start is fixed here; after the colon follows the reason.
        EXPECT_THAT(got.message(), ::testing::StartsWith(c.message));
        // The stored state is still the opposite of what was asked, so handing out the episode as
        // a success would have been wrong.
        EXPECT_EQ(episode_open(c.pk), !c.is_open);
    }
    // Already in the asked state: nothing to save, nothing to fail.
    EXPECT_EQ(create_episode("cough", enc.pk(), {.is_open = true}).value().pk(), cough);
    // The failed calls must not fall back to making an episode of the same name in the asked
    // state.
    EXPECT_EQ(count("SELECT count(*) FROM clin.episode"), 2) << "no second episode instead";
}

TEST_F(EMRStructItems, WhatIsInUseIsNotDeleted)
{
    auto pat = add_person("Anna", "Weber");
    auto enc = create_encounter(pat);
    auto issue = create_health_issue("Lung", enc.pk(), pat);
    auto episode = create_episode("cough", enc.pk(), {.pk_health_issue = issue.pk()}).value();
    // The note puts the episode in use, and the episode in turn puts the health issue in use, so
    // one note is enough for both refusals.
    add_note(enc.pk(), episode.pk(), "dry cough");

    // The refusal is an exception of its own type, so callers can tell it from other database
    // errors; the counts below show that both rows survived.
    EXPECT_THROW(delete_health_issue(issue.pk()), qzExceptions::DatabaseObjectInUseError);
    EXPECT_THROW(delete_episode(episode.pk()), qzExceptions::DatabaseObjectInUseError);
    EXPECT_EQ(count("SELECT count(*) FROM clin.health_issue"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM clin.episode"), 1);

    auto free_episode = create_episode("headache", enc.pk()).value();
    // Nothing refers to this episode, so the deletion goes through, and the counts return to the
    // rows that are in use.
    delete_episode(free_episode.pk());
    auto free_issue = create_health_issue("Knee", enc.pk(), pat);
    delete_health_issue(free_issue.pk());
    EXPECT_EQ(count("SELECT count(*) FROM clin.episode"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM clin.health_issue"), 1);
}

// The clock is replaced instead of waiting, with times set relative to the latest entry of the
// episode.
TEST_F(EMRStructItems, ExpiredEpisodesCloseAtTheirTimeToLive)
{
    auto pat = add_person("Anna", "Weber");
    auto enc = create_encounter(pat);
    auto issue = create_health_issue("Lung", enc.pk(), pat);
    // True means that no open episode is left over, which also holds when there was none to begin
    // with.
    EXPECT_TRUE(issue.close_expired_episode(60)) << "nothing open";

    auto episode = create_episode("cough", enc.pk(), {.pk_health_issue = issue.pk(), .is_open = true}).value();
    add_note(enc.pk(), episode.pk(), "dry cough");
    // The end of the episode's access range is the moment from which the 60 days are counted.
    const auto latest = episode.get_access_range().second.utc;
    using std::chrono::days;

    qzDateTime::set_clock([&] { return latest + days(59); });
    // False reports that an open episode remains because its time is not up yet.
    EXPECT_FALSE(issue.close_expired_episode(60));
    EXPECT_TRUE(episode_open(episode.pk()));
    // One microsecond short of 60 days still counts as running, while exactly 60 days closes the
    // episode in the next step. The limit itself thus belongs to the expired side.
    qzDateTime::set_clock([&] { return latest + days(60) - std::chrono::microseconds(1); });
    EXPECT_FALSE(issue.close_expired_episode(60));
    qzDateTime::set_clock([&] { return latest + days(60); });
    EXPECT_TRUE(issue.close_expired_episode(60));
    EXPECT_FALSE(episode_open(episode.pk()));
    // Once the episode is closed, the issue has no open one left, and the look-up gives an empty
    // result.
    EXPECT_FALSE(issue.get_open_episode());
}

TEST_F(EMRStructItems, LabelsOfCodes)
{
    auto pat = add_person("Anna", "Weber");
    auto enc = create_encounter(pat);
    auto issue = create_health_issue("Knee", enc.pk(), pat);
    // A side that was never set gives a single question mark; a code that is not known gives a
    // different text, tested below.
    EXPECT_EQ(issue.laterality_description(), "?");
    // The escaped question marks keep the compiler from reading a trigraph: two question marks and
    // a greater-than sign can stand for a closing brace.
    EXPECT_EQ(issue.age_noted_human_readable(), "<\?\?\?>");
    issue["laterality"] = "s";
    // 400 days are one year of 365 days and 35 days more, which is one full month; the days left
    // over are not shown, so the text is \"1y 1m\".
    issue["age_noted"] = qzValue::cInterval{.months = 0, .days = 400, .microseconds = 0};
    ASSERT_TRUE(issue.save().ok());
    auto reread = cHealthIssue::load_existing(issue.pk());
    EXPECT_EQ(reread.laterality_description(), "left");
    EXPECT_EQ(reread.age_noted_human_readable(), "1y 1m");

    // A code the schema would not take, as a row from elsewhere may hold it.
    auto r = qzPG2::run_ro_queries({qzPG2::cQuery("SELECT * FROM clin.v_health_issues")}, {.get_col_idx = true});
    // A copy of the row, changed in memory only. The issue built from it below takes these values
    // as they are and does not read the table again.
    auto row = r.rows->front();
    row.at("laterality") = "x";
    row.at("diagnostic_certainty_classification") = "E";
    cHealthIssue odd(cRowBundle{.data = row, .idx = r.idx, .pk_field = "pk_health_issue"});
    EXPECT_EQ(odd.laterality_description(), "<\?\?\?>");
    // Unlike the laterality text, this one repeats the unknown code, so the reader can see what
    // was stored.
    EXPECT_EQ(odd.diagnostic_certainty_description(), "<E>: unknown diagnostic certainty classification");
    EXPECT_EQ(diagnostic_certainty_classification2str("C"), "C: Syndromic diagnosis");
    // No classification at all gives an empty text and not the message for an unknown code.
    EXPECT_EQ(diagnostic_certainty_classification2str(std::nullopt), "");
}

// The type argument is a text that may hold a key or a description. What matches neither gets the
// fall-back type with key 0, so creating an encounter does not fail for a bad setting.
TEST_F(EMRStructItems, EncounterTypesByKeyDescriptionAndFallBack)
{
    auto pat = add_person("Anna", "Weber");
    auto chart_review = std::stoll(*dbo("SELECT pk FROM clin.encounter_type WHERE description = 'chart review'"));
    EXPECT_EQ(create_encounter(pat, std::to_string(chart_review)).payload()["pk_type"].as_int(), chart_review);
    // The same type is reached by its description as by its key in the line before.
    EXPECT_EQ(create_encounter(pat, "chart review").payload()["pk_type"].as_int(), chart_review);
    auto unknown = create_encounter(pat, "no such type");
    // An unknown description does not add a type; the encounter gets key 0, whose description is
    // \"in surgery\", as it does when no type is given.
    EXPECT_EQ(unknown.payload()["pk_type"].as_int(), 0);
    EXPECT_EQ(create_encounter(pat).payload()["type"].as_text(), "in surgery");
    EXPECT_EQ(unknown.payload()["pk_location"].as_int(), -1);
    // A stored setting may hold any digits: a key that names no type, or
    // one beyond every integer type, gets the fall-back type too.
    for (const std::string key : {"4711", "2147483648", "9223372036854775808", "123456789012345678901234567890"}) {
        SCOPED_TRACE(key);
        // The second key is one above the 32-bit maximum and the third one above the 64-bit
        // maximum. Neither the conversion nor the query may fail on them.
        auto enc = create_encounter(pat, key);
        EXPECT_EQ(enc.payload()["pk_type"].as_int(), 0);
        EXPECT_EQ(enc.payload()["type"].as_text(), "in surgery");
    }

    // Creating, translating, deleting.
    dbo("SELECT i18n.force_curr_lang('de', $1)", {me()});
    // The translation is stored for the language just set, so the checks below depend on that
    // setting.
    auto made = create_encounter_type("home visit", "Hausbesuch");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->l10n_description, "Hausbesuch");
    // Asking again for the same pair is a success without effect; with another translation, as in
    // the next line, the call fails and the stored one is kept.
    EXPECT_TRUE(create_encounter_type("home visit", "Hausbesuch")) << "same translation";
    EXPECT_FALSE(create_encounter_type("home visit", "Visite")) << "another translation in the language";
    // This is the way to change a translation. The description stays the same and remains the key
    // for looking the type up.
    EXPECT_EQ(update_encounter_type("home visit", "Visite").l10n_description, "Visite");
    EXPECT_EQ(get_encounter_type("home visit").size(), 1u);
    bool listed = false;
    // The whole list is searched, as the other types in it and their order are not fixed by this
    // test.
    for (const auto& t : get_encounter_types()) listed |= t.description == "home visit" && t.l10n_description == "Visite";
    EXPECT_TRUE(listed);
    // Made only so that an encounter refers to the type, which blocks its deletion in the next
    // line.
    create_encounter(pat, "home visit");
    EXPECT_FALSE(delete_encounter_type("home visit")) << "in use";
    EXPECT_FALSE(delete_encounter_type("in surgery")) << "the fall-back stays";
    // Without a description the translated name serves as both, which is why the type can be
    // deleted by that name below.
    ASSERT_TRUE(create_encounter_type(std::nullopt, "phone call"));
    EXPECT_TRUE(delete_encounter_type("phone call"));
    EXPECT_TRUE(get_encounter_type("phone call").empty());
}

// Builds up notes in one encounter and checks after each step; the counts at the end include all
// notes added on the way.
TEST_F(EMRStructItems, EncounterChecks)
{
    auto pat = add_person("Anna", "Weber");
    auto enc = create_encounter(pat);
    EXPECT_FALSE(enc.has_clinical_data());
    auto admin = add_episode(enc.pk(), "admin");
    // The last argument is the SOAP category; nullopt makes an administrative note without one.
    add_note(enc.pk(), admin, "called in sick", std::nullopt);
    EXPECT_TRUE(enc.has_narrative());
    EXPECT_TRUE(enc.has_clinical_data());
    // The blank in the text stands for notes without a category. It is what matches here, since
    // there is no note of category s; the next check has four categories and no blank and finds
    // nothing.
    EXPECT_TRUE(enc.has_soap_narrative("s "));
    EXPECT_FALSE(enc.has_soap_narrative("soap"));
    auto cough = add_episode(enc.pk(), "cough");
    add_note(enc.pk(), cough, "first", "o");
    // Moves the first note an hour back, so that the order of the two notes is certain and the
    // newest one can be told by its clinical time.
    dbo("UPDATE clin.clin_narrative SET clin_when = now() - interval '1 hour' WHERE narrative = 'first'");
    add_note(enc.pk(), cough, "second", "o");
    EXPECT_TRUE(enc.has_soap_narrative("O"));
    EXPECT_EQ(cEpisode::load_existing(cough).get_narrative(std::vector<std::optional<std::string>>{"o"}).size(), 2u);
    // A nullopt in the list asks for notes without a category. The cough episode has none of
    // these; the admin episode, checked next, has one.
    EXPECT_EQ(cEpisode::load_existing(cough).get_narrative(std::vector<std::optional<std::string>>{std::nullopt}).size(), 0u);
    EXPECT_EQ(cEpisode::load_existing(admin).get_narrative(std::vector<std::optional<std::string>>{std::nullopt}).size(), 1u);
    EXPECT_TRUE(cEpisode::load_existing(admin).has_narrative());
    // The category is accepted in upper case although the notes were stored in lower case.
    EXPECT_EQ(enc.get_latest_soap("O", cough), "second");
    EXPECT_FALSE(enc.get_latest_soap("s", cough));

    std::vector<std::int64_t> got;
    // The argument lists episodes to leave out, so of the two in this encounter only the cough
    // episode remains.
    for (const auto& ep : enc.get_episodes({admin})) got.push_back(ep.pk());
    EXPECT_EQ(got, std::vector<std::int64_t>{cough});

    // Source and target are the same, which counts as done and leaves both notes where they are.
    EXPECT_TRUE(enc.transfer_clinical_data(cough, cough));
    EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative WHERE fk_episode = $1", {std::to_string(cough)}), 2);
    EXPECT_TRUE(enc.transfer_clinical_data(cough, admin));
    // The admin episode had one note and takes over two from the cough episode, which makes three.
    EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative WHERE fk_episode = $1", {std::to_string(admin)}), 3);
}

TEST_F(EMRStructItems, SamePayloadComparesTimesToTheMinute)
{
    auto pat = add_person("Anna", "Weber");
    auto enc = create_encounter(pat);
    // A second object for the same row, so the two differ only in what the test writes into them.
    // Neither is saved.
    auto other = cEncounter::load_existing(enc.pk());
    using namespace std::chrono;
    const auto base = enc.payload()["started"].get<qzDateTime::cDateTime>();
    // Builds a time on the local day of the encounter with the same UTC offset, so the values
    // compared differ in their clock time alone.
    auto at = [&](int h, int m, int s) {
        auto day = floor<days>(base.local());
        return qzDateTime::cDateTime::from_local(qzDateTime::cLocalTime(day.time_since_epoch() + hours(h) + minutes(m) +
                                                                        seconds(s)),
                                                 base.utc_offset);
    };
    enc["started"] = at(10, 15, 5);
    // 54 seconds later but within the same minute, so the payloads still count as equal.
    other["started"] = at(10, 15, 59);
    EXPECT_TRUE(enc.same_payload(other));
    // Only one second after the time before, yet in the next minute: times are cut to the minute,
    // not compared by distance.
    other["started"] = at(10, 16, 0);
    EXPECT_FALSE(enc.same_payload(other));
    // The start is made equal again first, so that the differing reason alone decides the next
    // result.
    other["started"] = at(10, 15, 5);
    other["reason_for_encounter"] = "pain";
    EXPECT_FALSE(enc.same_payload(other));
}

TEST_F(EMRStructItems, LatexRowsOfAnEncounter)
{
    auto pat = add_person("Anna", "Weber");
    auto enc = create_encounter(pat);
    // With neither a reason nor notes there is nothing to print, and not even the heading row is
    // made.
    EXPECT_EQ(enc.format_latex(), "");

    // Each special character here has a meaning in LaTeX. Unescaped, the percent sign would
    // comment out the rest of the line and the ampersand would start another table column.
    enc["reason_for_encounter"] = "50% worse & {sore}";
    ASSERT_TRUE(enc.save().ok());
    // The underscore in the date format ends up in the heading, so formatted dates must be escaped
    // like typed text.
    const std::string rows = enc.format_latex({.date_format = "%Y_%m"});
    std::vector<std::string> lines;
    // Cuts the text at each newline. Text after the last newline would be dropped, but the rows
    // asserted below all end with one.
    for (std::size_t s = 0, e; (e = rows.find('\n', s)) != std::string::npos; s = e + 1) lines.push_back(rows.substr(s, e - s));
    ASSERT_EQ(lines.size(), 5u) << rows;
    EXPECT_THAT(lines[0], HasSubstr("\\multicolumn{2}{l}{in surgery: "));
    EXPECT_THAT(lines[0], HasSubstr("\\_")) << "the date format's underscore is escaped";
    EXPECT_EQ(lines[1], "\\hline \\tabularnewline");
    EXPECT_EQ(lines[2], "RFE & 50\\% worse \\& \\{sore\\} \\tabularnewline");
    EXPECT_EQ(lines[3], "\\hline \\tabularnewline");
    EXPECT_EQ(lines[4], " & \\tabularnewline");

    auto ep = add_episode(enc.pk(), "Knee_pain");
    // The line breaks around the note are removed, so that the text fits into its table cell.
    add_note(enc.pk(), ep, "\nswollen $knee\n", "o");
    const std::string with_note = enc.format_latex();
    EXPECT_THAT(with_note, HasSubstr("\\multicolumn{2}{l}{\\emph{Problem: Knee\\_pain}} \\tabularnewline\n"));
    EXPECT_THAT(with_note, HasSubstr("{\\small O} & {\\small swollen \\$knee} \\tabularnewline\n"));
}

// Uses two encounters with one note each, of which only the second is changed afterwards, to
// compare a changed note with an untouched one in the same journal.
TEST_F(EMRStructItems, JournalOfAnEpisode)
{
    auto pat = add_person("Anna", "Weber");
    auto enc1 = create_encounter(pat);
    auto ep = create_episode("cough", enc1.pk(), {.is_open = true}).value();
    EXPECT_EQ(ep.format_as_journal(), "");
    add_note(enc1.pk(), ep.pk(), "dry cough since Monday", "s");
    auto enc2 = create_encounter(pat);
    auto changed = add_note(enc2.pk(), ep.pk(), "lungs clear", "o");
    // The update raises the note's row version from 0 to 1 and makes the owner's account the last
    // to have changed it; both appear in the journal.
    dbo("UPDATE clin.clin_narrative SET narrative = 'lungs clear on both sides' WHERE pk = $1",
        {std::to_string(changed)});

    const std::string journal = ep.format_as_journal({.left_margin = 2, .date_format = "%Y"});
    EXPECT_THAT(journal, HasSubstr("  Clinical data generated during encounters within this episode:\n  \n"));
    EXPECT_THAT(journal, HasSubstr("\u256d\u2500 Subjective ("));
    EXPECT_THAT(journal, HasSubstr(") \u2500\u2500\u2500\u2500\u2500\n"));
    // The note is indented by four blanks: two from the requested margin and two of its own.
    EXPECT_THAT(journal, HasSubstr("    dry cough since Monday\n"));
    EXPECT_THAT(journal, HasSubstr("\u256d\u2500 Objective ("));
    // The changed note shows its version, the other does not.
    EXPECT_THAT(journal, HasSubstr("\u257c " + qzTestDb::params().dbo_user + ", v1: "));
    EXPECT_EQ(journal.find("v0"), std::string::npos);
    // Each encounter starts after an empty line.
    auto first = journal.find("Subjective");
    auto second = journal.find("Objective");
    // The separating line is not quite empty, as it carries the left margin of two blanks. It is
    // searched for only between the two headings.
    EXPECT_NE(journal.substr(first, second - first).find("\n  \n"), std::string::npos);
}

TEST_F(EMRStructItems, EpisodeReportShowsFirstAndLastEncounters)
{
    auto pat = add_person("Anna", "Weber");
    auto first_enc = add_encounter(pat, "10 days");
    auto ep = add_episode(first_enc, "back pain", false);
    for (int i = 0; i < 6; ++i) {
        // The first note goes into the encounter the episode was made in. The others follow at 9,
        // 8, 7, 6 and 5 days ago, so \"visit 5\" is the newest.
        auto enc = i == 0 ? first_enc : add_encounter(pat, std::to_string(10 - i) + " days");
        add_note(enc, ep, "visit " + std::to_string(i), "s");
    }
    auto episode = cEpisode::load_existing(ep);
    // The patient is passed only as a check: a key that is not the episode's own patient is
    // refused instead of printing a report for the wrong person.
    EXPECT_THROW(episode.format(pat + 1), std::invalid_argument);
    const std::string report = episode.format(pat);
    EXPECT_THAT(report, HasSubstr("Episode \u00bbback pain\u00ab   [#" + std::to_string(ep) + "]\n"));
    EXPECT_THAT(report, HasSubstr(" Status: finished\n"));
    EXPECT_THAT(report, HasSubstr("1st and (up to 3) most recent (of 6) encounters ("));
    // Of six encounters the first and the last three are shown, which leaves two to skip.
    EXPECT_THAT(report, HasSubstr(" ... 2 skipped ...\n"));
    EXPECT_THAT(report, HasSubstr("Progress notes in most recent encounter:\n-- Subjective ----------\nvisit 5\n"));
    // Notes are printed only for the most recent encounter, so the one before it is listed without
    // its text.
    EXPECT_THAT(report, Not(HasSubstr("visit 4")));

    // Four encounters: all of them, nothing skipped.
    auto ep4 = add_episode(first_enc, "knee", true);
    for (int i = 0; i < 4; ++i) add_note(add_encounter(pat, std::to_string(5 - i) + " days"), ep4, "k", "o");
    const std::string four = cEpisode::load_existing(ep4).format(pat);
    // Four encounters are exactly the first plus three recent ones, the largest number that is
    // shown in full.
    EXPECT_THAT(four, HasSubstr("1st and (up to 3) most recent (of 4) encounters"));
    EXPECT_THAT(four, Not(HasSubstr("skipped")));
    EXPECT_THAT(four, HasSubstr(" Duration: "));
    EXPECT_THAT(four, HasSubstr(" - \u2026)")) << "an open episode runs until now";
}

TEST_F(EMRStructItems, HealthIssueReport)
{
    auto pat = add_person("Anna", "Weber");
    auto enc = create_encounter(pat);
    auto issue = create_health_issue("Asthma", enc.pk(), pat);
    EXPECT_THROW(issue.format(pat + 1), std::invalid_argument);
    // Without episodes and encounters the report still has its heading and says in words what is
    // missing.
    std::string empty = issue.format(pat);
    EXPECT_THAT(empty, HasSubstr("Health Issue \u00bbAsthma\u00ab   [#"));
    EXPECT_THAT(empty, HasSubstr("There are no episodes for this health issue."));
    EXPECT_THAT(empty, HasSubstr("No encounters found for this health issue."));

    issue["is_confidential"] = true;
    // The two letters for left and right together mean both sides, which the report shows as
    // \"bilateral\".
    issue["laterality"] = "sd";
    issue["summary"] = "since childhood";
    ASSERT_TRUE(issue.save().ok());
    auto ep = create_episode("attack", enc.pk(), {.pk_health_issue = issue.pk(), .is_open = true}).value();
    add_note(enc.pk(), ep.pk(), "wheezing", "o");
    // Loaded again, so the report rests on the saved values. The margin of 1 explains the extra
    // leading blank in the lines expected below.
    std::string full = cHealthIssue::load_existing(issue.pk()).format(pat, 1);
    EXPECT_THAT(full, HasSubstr(" Health Issue \u00bbAsthma\u00ab (bilateral)   [#"));
    EXPECT_THAT(full, HasSubstr("\n \n  ***** CONFIDENTIAL *****\n"));
    EXPECT_THAT(full, HasSubstr("\n   since childhood\n"));
    EXPECT_THAT(full, HasSubstr("Episodes: 1 (most recent: \u00bbattack\u00ab)\n  \u00bbattack\u00ab (ongoing)"));
    EXPECT_THAT(full, HasSubstr("Encounters: 1 ("));
}

}  // namespace
