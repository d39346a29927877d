// The text export and the record tree against small fixture records: the
// sections of the dump with their order, dates, wrapping and empty values;
// the tree's order, bold issues, child markers and encounter labels; and
// the file-name parts made from what users typed.

#include "test_qzEMRSupport.hpp"

#include "qzEMRExport.hpp"
#include "qzEMRTreeReads.hpp"
#include "qzPersonPatient.hpp"
#include "qzTools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using qzEMRExport::cEmrExport;
using qzEMRExport::cTextTreeSink;

// Reads in binary, so line ends reach the comparison unchanged. A file that cannot be opened gives
// an empty string, not an error: a missing fixture then shows up as a failed comparison against
// "".
std::string read_file(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces "{name}" by its value.
std::string fill(std::string text, const std::map<std::string, std::string>& values)
{
    // Each name is replaced until no occurrence is left, searching from the start every time. A
    // value must therefore not contain its own placeholder, or the loop would not end. The 2 added
    // to the length covers the braces: for "e1" the four characters of "{e1}" go.
    for (const auto& [name, value] : values)
        for (std::size_t pos; (pos = text.find("{" + name + "}")) != std::string::npos;)
            text.replace(pos, name.size() + 2, value);
    return text;
}

class EmrExport : public qzEMRTest::cEMRFixture {
protected:
    // Saves TZ before overwriting it, and copies it into a string because the pointer from getenv
    // need not survive setenv. The zone is set before the base fixture starts, so whatever that
    // sets up already runs in UTC.
    void SetUp() override
    {
        // Times of the fixture are written and expected in UTC.
        if (const char* tz = std::getenv("TZ")) _old_tz = tz;
        ::setenv("TZ", "UTC", 1);
        qzEMRTest::cEMRFixture::SetUp();
    }
    // Undoes SetUp in reverse order: the base fixture is torn down while UTC still holds, then the
    // zone is put back. A TZ that was not set is removed again, since an empty TZ is not the same
    // as none.
    void TearDown() override
    {
        qzEMRTest::cEMRFixture::TearDown();
        if (_old_tz)
            ::setenv("TZ", _old_tz->c_str(), 1);
        else
            ::unsetenv("TZ");
    }
    // Returns the new key as text, the form in which the other helpers and the statements take
    // their parameters. The times carry their own offset, so what is stored does not depend on the
    // session's zone.
    std::string encounter_at(std::int64_t patient, const std::string& started, const std::string& affirmed,
                             const std::optional<std::string>& rfe = std::nullopt,
                             const std::optional<std::string>& aoe = std::nullopt)
    {
        return *dbo("INSERT INTO clin.encounter (fk_patient, started, last_affirmed, reason_for_encounter, "
                    "assessment_of_encounter) VALUES ($1, $2, $3, $4, $5) RETURNING pk",
                    {std::to_string(patient), started, affirmed, rfe, aoe});
    }
    std::string issue(const std::string& encounter, const std::string& name,
                      const std::optional<std::string>& grouping = std::nullopt)
    {
        return *dbo("INSERT INTO clin.health_issue (fk_encounter, description, grouping) VALUES ($1, $2, $3) "
                    "RETURNING pk",
                    {encounter, name, grouping});
    }
    // Bridges the two forms of key: the fixture's add_episode takes the encounter as a number and
    // gives a number back, while the helpers here pass keys on as text. Without an issue the
    // episode counts as unattributed.
    std::string episode(const std::string& encounter, const std::string& name, bool open,
                        const std::optional<std::string>& issue = std::nullopt)
    {
        return std::to_string(add_episode(std::stoll(encounter), name, open, issue));
    }
    // Four of the five arguments are plain strings next to each other, so a swapped pair compiles;
    // the order is encounter, episode, category, text, clinical time.
    void note_at(const std::string& encounter, const std::string& episode, const std::string& cat,
                 const std::string& text, const std::string& when)
    {
        dbo("INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, soap_cat, narrative, clin_when) "
            "VALUES ($1, $2, $3, $4, $5)",
            {encounter, episode, cat, text, when});
    }
    // Empty when TZ was not set before the test, which TearDown tells apart from a TZ set to an
    // empty string.
    std::optional<std::string> _old_tz;
};

TEST_F(EmrExport, TextDumpOfARecordMatchesTheFixture)
{
    auto pat = add_person("Anna", "Weber", "f", "1980-05-01 11:11:11+00");
    // A second, inactive name: the path expected further down is built from Weber, so Schulz must
    // not be picked up there.
    dbo("INSERT INTO dem.names (id_identity, firstnames, lastnames, active) VALUES ($1, 'Anna', 'Schulz', false)",
        {std::to_string(pat)});
    // One encounter with both its reason and its assessment, and a second with neither, so that
    // the dump has to print filled and empty values.
    auto e1 = encounter_at(pat, "2024-03-04 09:00+00", "2024-03-04 09:20+00", "cough", "bronchitis");
    auto e2 = encounter_at(pat, "2024-03-11 10:00+00", "2024-03-11 10:15+00");
    auto asthma = issue(e1, "Asthma");
    auto wheeze = episode(e1, "wheeze", false, asthma);
    auto flu = episode(e2, "flu", true);
    // Stored as o, s, a with the times 09:10, 09:05 and 09:12, so the order of storage matches
    // neither the clinical times nor the order s, o, a, p. The flu notes below are likewise stored
    // with the later p first.
    note_at(e1, wheeze, "o", "expiratory wheeze", "2024-03-04 09:10+00");
    note_at(e1, wheeze, "s", "wheezing for 3 days", "2024-03-04 09:05+00");
    // Three runs of 60 characters and two blanks make 182 characters, too long for one line of the
    // dump, with the blanks as the places to break.
    note_at(e1, wheeze, "a", std::string(60, 'x') + " " + std::string(60, 'y') + " " + std::string(60, 'z'),
            "2024-03-04 09:12+00");
    note_at(e2, flu, "p", "rest", "2024-03-11 10:10+00");
    note_at(e2, flu, "s", "fever", "2024-03-11 10:05+00");
    // The allergy's reaction is unknown.
    dbo("INSERT INTO clin.allergy (fk_encounter, fk_episode, allergene, substance, fk_type, clin_when) "
        "VALUES ($1, $2, 'penicillin', 'penicillin', (SELECT pk FROM clin._enum_allergy_type WHERE value = "
        "'allergy'), '2024-03-04 09:15+00')",
        {e1, wheeze});

    // Documents come by clinical date; a missing reference or comment
    // prints as nothing.
    auto letter = *dbo("INSERT INTO blobs.doc_med (fk_type, fk_encounter, fk_episode, clin_when, comment, ext_ref) "
                       "VALUES (2, $1, $2, '2024-03-12 08:00+00', 'to the ENT', 'R-17') RETURNING pk",
                       {e2, flu});
    // Page two is stored before page one, so the pages must be sorted by seq_idx to come out
    // right; page one has no comment.
    dbo("INSERT INTO blobs.doc_obj (fk_doc, seq_idx, comment) VALUES ($1, 2, 'page two'), ($1, 1, NULL)", {letter});
    dbo("INSERT INTO blobs.doc_med (fk_type, fk_encounter, fk_episode, clin_when) "
        "VALUES (1, $1, $2, '2024-03-05 08:00+00')",
        {e1, wheeze});

    auto patient = qzPerson::cPatient::load_shared(pat);
    std::ostringstream out;
    // The exporter is handed the address of the stream, so the stream is declared first and
    // outlives it.
    cEmrExport exporter({}, &out, patient);
    // The order of these four calls is the order of the sections in the text. With no filter set
    // the first one adds nothing, which the next test checks by itself.
    exporter.dump_constraints();
    exporter.dump_demographic_record();
    exporter.dump_clinical_record();
    exporter.dump_med_docs();

    // The keys are given out by the database and the age grows with the day of the run, so the
    // expected file holds placeholders for them; all its other text must match to the byte.
    const auto expected = fill(read_file(std::filesystem::path(QZ_EXPORT_TEST_DATA) / "emr_dump.txt"),
                               {{"pat", std::to_string(pat)},
                                {"e1", e1},
                                {"e2", e2},
                                {"age", patient->get_medical_age()}});
    EXPECT_EQ(out.str(), expected);

    // The file holds the same text.
    const auto file = qzEMRExport::default_export_filename(*patient);
    // Family name, first name and date of birth appear twice, in the directory and in the file
    // name. The time of day of the birth, 11:11:11, is left out.
    EXPECT_EQ(file, _home / "quorel/export/EMR/Weber-Anna-1980-05-01/emr-export-Weber-Anna-1980-05-01.txt");
    // The directories are made here, before the export; the call on "missing-dir" below shows that
    // export_to_file does not create a parent directory itself but returns an error whose message
    // holds the path.
    std::filesystem::create_directories(file.parent_path());
    auto written = qzEMRExport::export_to_file(file, patient);
    ASSERT_TRUE(written.ok()) << written.message();
    EXPECT_EQ(read_file(file), expected);
    auto unwritable = qzEMRExport::export_to_file(_home / "missing-dir" / "x.txt", patient);
    EXPECT_FALSE(unwritable.ok());
    EXPECT_NE(unwritable.message().find("missing-dir"), std::string::npos) << unwritable.message();
}

TEST_F(EmrExport, ConstraintsNarrowTheDumpAndAreListedFirst)
{
    auto pat = add_person("Anna", "Weber");
    auto e1 = encounter_at(pat, "2024-03-04 09:00+00", "2024-03-04 09:20+00");
    auto e2 = encounter_at(pat, "2024-03-11 10:00+00", "2024-03-11 10:15+00");
    auto kept = episode(e1, "kept", true);
    auto dropped = episode(e1, "dropped", true);
    // Each note tests one filter by itself: the first is in the wanted episode but dated before
    // the start, the second passes both, the third is late enough but in the other episode.
    note_at(e1, kept, "s", "before the start", "2024-03-04 09:05+00");
    note_at(e2, kept, "s", "within", "2024-03-11 10:05+00");
    note_at(e2, dropped, "s", "other episode", "2024-03-11 10:06+00");

    std::ostringstream none;
    cEmrExport all({}, &none, qzPerson::cPatient::load_shared(pat));
    all.dump_constraints();
    EXPECT_EQ(none.str(), "");  // no filter: no section

    std::ostringstream out;
    qzEMRExport::cConstraints c;
    // Midnight of 10 March 2024 at offset zero, which lies between the encounters of 4 and 11
    // March, so one falls on each side.
    c.since = qzDateTime::cDateTime::from_local(
        qzDateTime::cLocalTime(std::chrono::sys_days(std::chrono::year{2024} / 3 / 10).time_since_epoch()),
        std::chrono::seconds(0));
    c.episodes = std::vector<std::int64_t>{std::stoll(kept)};
    cEmrExport exporter(c, &out, qzPerson::cPatient::load_shared(pat));
    exporter.dump_constraints();
    // Each key in the list of episodes is followed by a blank, and the section ends without a line
    // break; both are part of the expected text.
    EXPECT_EQ(out.str(), "\nClinical items dump constraints\n-------------------------------\nSince: 2024-03-10"
                         "\nEpisodes: " + kept + " ");
    // Empties the buffer while the exporter goes on writing to the same stream, so the checks
    // below see the clinical section without the constraints before it.
    out.str("");
    exporter.dump_clinical_record();
    const std::string text = out.str();
    EXPECT_NE(text.find("within"), std::string::npos) << text;
    EXPECT_EQ(text.find("before the start"), std::string::npos) << text;
    EXPECT_EQ(text.find("other episode"), std::string::npos) << text;
    // The episode filtered out must lose its heading too, not just its notes.
    EXPECT_EQ(text.find("Episode: dropped"), std::string::npos) << text;

    // A person without date of birth and title: empty fields.
    out.str("");
    exporter.dump_demographic_record();
    EXPECT_NE(out.str().find("\n    Title: \n    Dob: \n    Medical age: ??\n"), std::string::npos) << out.str();
}

// The dump arranges what it reads at once; the record's accessors, asked
// call by call as the history is defined, must give the same issues,
// episodes, encounters and notes in the same order.
TEST_F(EmrExport, HistoryAgreesWithTheAccessorsCallByCall)
{
    auto pat = add_person("Anna", "Weber");
    const std::string p = std::to_string(pat);
    // 25 encounters, g from 0 to 24, three days apart and each 20 minutes long.
    dbo("INSERT INTO clin.encounter (fk_patient, started, last_affirmed, assessment_of_encounter) "
        "SELECT $1, timestamptz '2024-01-01 08:00+00' + g * interval '3 days', "
        "timestamptz '2024-01-01 08:20+00' + g * interval '3 days', 'aoe ' || g FROM generate_series(0, 24) g",
        {p});
    const auto first = *dbo("SELECT min(pk) FROM clin.encounter WHERE fk_patient = $1", {p});
    // Three issues, of which the first stays without episodes: the statement below picks issue 1 +
    // g % 3, and g % 3 is 1 or 2 where it is not NULL. A heading with nothing under it is thus
    // part of the comparison.
    dbo("INSERT INTO clin.health_issue (fk_encounter, description) SELECT $1, 'issue ' || g "
        "FROM generate_series(1, 3) g",
        {first});
    // Nine episodes, every third without issue.
    dbo("INSERT INTO clin.episode (fk_encounter, description, is_open, fk_health_issue) "
        "SELECT $1, 'episode ' || g, g % 2 = 0, CASE WHEN g % 3 = 0 THEN NULL ELSE "
        "(SELECT pk FROM clin.health_issue WHERE description = 'issue ' || (1 + g % 3)) END "
        "FROM generate_series(1, 9) g",
        {first});
    // Spreads 8 notes per encounter over four episodes, two in each, because n and 9 - n have the
    // same square modulo 9. For the first encounter, n = 1 and n = 8 both give 6. The category
    // runs p, a, o, s, p, a, o, s, so of that pair the p note is the earlier and the s note the
    // later: sorting by time alone would not give the order s, o, a, p.
    dbo("INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, soap_cat, narrative, clin_when) "
        "SELECT e.pk, ep.pk, (ARRAY['s','o','a','p'])[1 + (n * 7) % 4], 'note ' || e.r || '-' || n, "
        "e.started + n * interval '1 minute' "
        "FROM (SELECT pk, started, row_number() OVER (ORDER BY pk) AS r FROM clin.encounter WHERE fk_patient = $1) e "
        "CROSS JOIN generate_series(1, 8) n "
        "JOIN (SELECT ep.pk, row_number() OVER (ORDER BY ep.pk) - 1 AS r FROM clin.episode ep "
        "      JOIN clin.encounter x ON x.pk = ep.fk_encounter WHERE x.fk_patient = $1) ep "
        "  ON ep.r = (e.r * 5 + n * n) % 9",
        {p});

    auto patient = qzPerson::cPatient::load_shared(pat);
    std::ostringstream out;
    cEmrExport exporter({}, &out, patient);
    exporter.dump_clinical_record();

    // What the dump shows, reduced to its structure.
    std::vector<std::string> shown;
    std::istringstream lines(out.str());
    // Matches a date, a time, one word and a colon, and captures the text after them. It is
    // applied to the untrimmed line, so a note counts when it starts in the first column.
    const std::regex note_line(R"(^\d\d\.\d\d\. \d\d:\d\d \S+: (.*)$)");
    // Lines of no known kind are passed over. An encounter's line is cut at its first colon,
    // leaving "#" and the key, which is what the accessors' side builds as well.
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        const auto text = std::string(qzTools::trim(line));
        if (text.starts_with("Health Issue: ") || text.starts_with("Episode: "))
            shown.push_back(text);
        else if (text.starts_with("#"))
            shown.push_back(text.substr(0, text.find(':')));
        else if (std::regex_match(line, m, note_line))
            shown.push_back("note " + m[1].str());
    }

    // The same, asked of the accessors one call at a time.
    auto emr = patient->get_emr();
    std::vector<std::string> expected;
    // Appends one issue with all below it. The issue is an optional so that the same loop serves
    // the unattributed episodes: an episode without issue compares equal to nullopt, and the
    // encounter filter then names no issue.
    auto history = [&](const std::string& name, std::optional<std::int64_t> issue) {
        expected.push_back("Health Issue: " + name);
        for (const auto& ep : emr->get_episodes()) {
            if (ep.pk_health_issue() != issue) continue;
            expected.push_back("Episode: " + ep.description());
            qzClinicalRecord::cClinicalRecord::cEncounterFilter f;
            f.episodes = std::vector<std::int64_t>{ep.pk()};
            if (issue) f.issues = std::vector<std::int64_t>{*issue};
            for (const auto& enc : emr->get_encounters(f)) {
                expected.push_back("#" + std::to_string(enc.pk()));
                // Asks for one category at a time, which puts the categories in the order s, o, a,
                // p whatever the times are; within a category the accessor's own order stands.
                for (const char* cat : {"s", "o", "a", "p"})
                    for (const auto& n : emr->get_clin_narrative(
                             {.encounters = std::vector<std::int64_t>{enc.pk()},
                              .episodes = std::vector<std::int64_t>{ep.pk()},
                              .soap_cats = std::vector<qzClinNarrative::cSoapCat>{cat}}))
                        expected.push_back("note " + n.narrative());
            }
        }
    };
    // The unattributed episodes come first, then the issues as the accessor orders them; the dump
    // is held to the same order.
    history("Unattributed episodes", std::nullopt);
    for (const auto& issue : emr->get_health_issues()) history(issue.description(), issue.pk());

    // 25 encounters times 8 notes. Fewer would mean that the join on the modulo lost rows, more
    // that it matched a note to several episodes.
    EXPECT_EQ(count("SELECT count(*) FROM clin.clin_narrative n JOIN clin.encounter e ON e.pk = n.fk_encounter "
                    "WHERE e.fk_patient = $1",
                    {p}),
              200);
    // Keeps two nearly empty lists from passing as equal. The 200 notes lie in 100 pairs of
    // encounter and episode, and nine episodes and four headings come on top.
    EXPECT_GT(expected.size(), 300u);
    EXPECT_EQ(shown, expected);
}

TEST_F(EmrExport, TreeOrdersMarksAndLabelsTheRecord)
{
    auto pat = add_person("Anna", "Weber");
    // The encounters from ea on differ in what they offer for a label: ea has a reason and
    // assessment notes, eb a reason and a long assessment, ec neither, ed a reason alone. The
    // expected tree shows which one wins.
    auto e0 = encounter_at(pat, "2020-01-01 08:00+00", "2020-01-01 08:30+00");
    auto ea = encounter_at(pat, "2023-01-01 08:00+00", "2023-01-01 08:30+00", "ear ache");
    auto eb = encounter_at(pat, "2023-02-01 08:00+00", "2023-02-01 08:30+00", "rfe",
                           "an assessment of the encounter that is much too long for a label");
    auto ec = encounter_at(pat, "2023-03-01 08:00+00", "2023-03-01 08:30+00");
    auto ed = encounter_at(pat, "2023-04-01 08:00+00", "2023-04-01 08:30+00", "sore throat");
    // Names and keys in an order other than the tree's.
    auto zeta = issue(e0, "zeta");
    // Its capital letter tests that sorting ignores case: in plain byte order "Beta" would come
    // before "alpha". The open episode b-new below is what makes it bold.
    auto beta = issue(e0, "Beta");
    auto alpha = issue(e0, "alpha", "g1");
    // Stored before b-old but expected after it: its first item dates from 2023, that of b-old
    // from 2020.
    auto b_new = episode(e0, "b-new", true, beta);
    auto b_old = episode(e0, "b-old", false, beta);
    auto a1 = episode(e0, "a1", false, alpha);
    auto loose = episode(e0, "loose", false);
    note_at(e0, b_old, "s", "old", "2020-01-01 08:10+00");
    // Two assessments in the same encounter and episode. The later one, of 08:10, becomes the
    // label, ahead of the reason "ear ache", and its line breaks turn into " // ".
    note_at(ea, b_new, "a", "older assessment", "2023-01-01 08:05+00");
    note_at(ea, b_new, "a", "Otitis media\n\nright", "2023-01-01 08:10+00");
    note_at(eb, b_new, "s", "subjective only", "2023-02-01 08:10+00");
    note_at(ec, b_new, "s", "no assessment", "2023-03-01 08:10+00");
    note_at(ed, b_new, "p", "gargle", "2023-04-01 08:10+00");
    note_at(e0, a1, "s", "one", "2020-01-01 08:11+00");
    note_at(e0, loose, "s", "loose", "2020-01-01 08:12+00");
    (void)zeta;

    cTextTreeSink tree;
    // No output stream is needed here, as the tree goes to the sink.
    cEmrExport exporter({}, nullptr, qzPerson::cPatient::load_shared(pat));
    exporter.get_historical_tree(tree);
    // A "+" marks a node with children and a "*" a bold one. Encounters run from newest to oldest
    // under their episode, while the episodes run from the earliest start. The long assessment is
    // cut to 40 characters, ending in "is m".
    EXPECT_EQ(tree.render(),
              "Unattributed episodes+\n"
              "  loose+\n"
              "    2020-01-01: in surgery\n"
              "alpha+\n"
              "  a1+\n"
              "    2020-01-01: in surgery\n"
              "*Beta+\n"
              "  b-old+\n"
              "    2020-01-01: in surgery\n"
              "  b-new+\n"
              "    2023-04-01: sore throat\n"
              "    2023-03-01: in surgery\n"
              "    2023-02-01: an assessment of the encounter that is m\n"
              "    2023-01-01: Otitis media // right\n"
              "zeta\n");
    EXPECT_TRUE(tree.has_children(tree.root()));
    // The nodes carry their objects.
    const auto& first = tree.get_data(tree.children(tree.root()).at(0));
    EXPECT_TRUE(std::holds_alternative<qzEMRStructItems::cDummyHealthIssue>(first));
    const auto beta_node = tree.children(tree.root()).at(2);
    // Stops the test here if the node holds another kind of object, since the std::get below would
    // throw.
    ASSERT_TRUE(std::holds_alternative<qzEMRStructItems::cHealthIssue>(tree.get_data(beta_node)));
    EXPECT_EQ(std::get<qzEMRStructItems::cHealthIssue>(tree.get_data(beta_node)).pk(), std::stoll(beta));
    // Second child of Beta, so b-new, and of that the second encounter, so ec of March 2023.
    const auto enc_node = tree.children(tree.children(beta_node).at(1)).at(1);
    EXPECT_EQ(std::get<qzEMRStructItems::cEncounter>(tree.get_data(enc_node)).pk(), std::stoll(ec));

    // In two steps, as the record browser reads a long record: the issues
    // with their episodes (those with items can be opened), then the
    // encounters below them, in the same order as in one go.
    cTextTreeSink steps;
    auto patient = qzPerson::cPatient::load_shared(pat);
    cEmrExport stepwise({}, nullptr, patient);
    // The episodes returned are what the second step needs; they have to be handed on together
    // with the same sink.
    const auto episodes = stepwise.add_issue_level(steps);
    // The episodes already carry their "+" although no encounter has been added yet, so the marker
    // cannot come from counting the nodes below.
    EXPECT_EQ(steps.render(), "Unattributed episodes+\n  loose+\nalpha+\n  a1+\n*Beta+\n  b-old+\n  b-new+\nzeta\n");
    ASSERT_EQ(episodes.size(), 4u);
    // Fills in the encounters under the nodes of the first step. The finished text must equal that
    // of the tree built in one call.
    stepwise.add_encounter_level(steps, episodes);
    EXPECT_EQ(steps.render(), tree.render());

    // The one statement for all episodes places each as its own range does.
    const auto all_episodes = patient->get_emr()->get_episodes();
    std::vector<std::int64_t> keys;
    for (const auto& ep : all_episodes) keys.push_back(ep.pk());
    const auto earliest = qzEMRTreeReads::earliest_item_times(keys);
    EXPECT_EQ(earliest.size(), 4u);
    for (const auto& ep : all_episodes) {
        // An episode starts when it was last modified itself or at its earliest item, whichever
        // comes first; one without an entry in the map keeps the first of these.
        auto start = ep.episode_modified_when();
        if (auto it = earliest.find(ep.pk()); it != earliest.end() && it->second < start) start = it->second;
        EXPECT_EQ(start, ep.get_access_range().first) << ep.description();
    }
}

TEST_F(EmrExport, EachEpisodeStartsAtTheEarliestTimeAnyOfItsItemsWasRecordedOrChanged)
{
    auto pat = add_person("Anna", "Weber");
    auto enc = encounter_at(pat, "2015-01-01 08:00+00", "2015-01-01 08:30+00");
    // Stores one item of the given kind, all in the same encounter, so the encounter's time cannot
    // tell the episodes apart. Any kind other than "note" and "stay" is stored as an allergy.
    auto item = [&](const std::string& kind, const std::string& episode, const std::string& when) {
        if (kind == "note")
            note_at(enc, episode, "s", "note of " + when, when);
        else if (kind == "stay")
            dbo("INSERT INTO clin.hospital_stay (fk_encounter, fk_episode, clin_when) VALUES ($1, $2, $3)",
                {enc, episode, when});
        else
            dbo("INSERT INTO clin.allergy (fk_encounter, fk_episode, allergene, substance, fk_type, clin_when) "
                "VALUES ($1, $2, 'penicillin', 'penicillin', (SELECT pk FROM clin._enum_allergy_type "
                "WHERE value = 'allergy'), $3)",
                {enc, episode, when});
    };
    // Cuts a time to the minute, the precision in which the expected times are written.
    const auto minute = [](const qzDateTime::cDateTime& t) {
        return qzDateTime::pydt_strftime(t, {.format = "%Y-%m-%d %H:%M"});
    };
    // Each episode's items (kind, clinical time) in the order they are
    // stored, and where it starts ("" for none: it has no items).
    const struct {
        const char* episode;
        std::vector<std::pair<std::string, std::string>> items;
        std::string earliest;
    } cases[] = {
        {"one note", {{"note", "2020-03-01 10:00+00"}}, "2020-03-01 10:00"},
        {"notes out of order",
         {{"note", "2021-05-01 10:00+00"}, {"note", "2019-02-01 10:00+00"}, {"note", "2020-01-01 10:00+00"}},
         "2019-02-01 10:00"},
        {"a stay before its notes", {{"note", "2021-01-01 10:00+00"}, {"stay", "2017-06-01 10:00+00"}},
         "2017-06-01 10:00"},
        {"an allergy only", {{"allergy", "2016-04-01 10:00+00"}}, "2016-04-01 10:00"},
        {"nothing recorded", {}, ""},
    };
    std::vector<std::int64_t> keys;
    std::map<std::int64_t, std::string> expected;
    // For "notes out of order" the notes are stored as 2021, 2019, 2020 and the start expected is
    // that of 2019, so neither the first nor the last one stored will do.
    for (const auto& c : cases) {
        const auto ep = episode(enc, c.episode, false);
        for (const auto& [kind, when] : c.items) item(kind, ep, when);
        keys.push_back(std::stoll(ep));
        // An episode without items gets no expected entry, although its key is asked for: it must
        // be absent from the result, not present with some default time.
        if (!c.earliest.empty()) expected[std::stoll(ep)] = c.earliest;
    }
    // A note dated ahead was stored, and so changed, before its clinical time.
    const auto ahead = episode(enc, "noted ahead", false);
    item("note", ahead, "2099-01-01 10:00+00");
    keys.push_back(std::stoll(ahead));
    // The start is the time of storing, which is known to the database alone, so it is read back
    // from there, in UTC and cut to the minute like the others.
    expected[std::stoll(ahead)] = *dbo("SELECT to_char(modified_when AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI') "
                                       "FROM clin.clin_narrative WHERE fk_episode = $1",
                                       {ahead});
    // Another patient's episode with an older item is not asked for; a key
    // that names no episode has nothing.
    auto other = add_person("Bert", "Roth");
    auto other_enc = encounter_at(other, "2010-01-01 08:00+00", "2010-01-01 08:30+00");
    // The key of this episode is not added to the list, so an entry for 2010 in the result would
    // mean that the keys do not limit the query.
    note_at(other_enc, episode(other_enc, "elsewhere", false), "s", "old", "2010-01-01 08:10+00");
    // Lies 1000 above the highest key in the table, so no episode has it.
    keys.push_back(std::stoll(*dbo("SELECT max(pk) + 1000 FROM clin.episode")));

    std::map<std::int64_t, std::string> got;
    for (const auto& [ep, when] : qzEMRTreeReads::earliest_item_times(keys)) got[ep] = minute(when);
    // Compares the whole maps, so an entry too many fails just as a missing one does.
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(qzEMRTreeReads::earliest_item_times({}).empty());
}

TEST_F(EmrExport, EncounterStepReadsTheEncountersAndAssessmentsOfTheEpisodesGiven)
{
    auto pat = add_person("Anna", "Weber");
    auto e1 = encounter_at(pat, "2020-01-01 08:00+00", "2020-01-01 08:30+00");
    auto e2 = encounter_at(pat, "2020-02-01 08:00+00", "2020-02-01 08:30+00");
    // Three kinds of episode: flu gets notes, stay an item that is no note, and quiet nothing at
    // all.
    auto flu = episode(e1, "flu", false), stay = episode(e1, "stay", false), quiet = episode(e1, "quiet", false);
    note_at(e1, flu, "a", "first thought", "2020-01-01 08:05+00");
    note_at(e1, flu, "a", "second thought", "2020-01-01 08:20+00");
    // The latest item of this episode in e1, but no assessment: "second thought" of 08:20 must
    // still be found, not this one of 08:25.
    note_at(e1, flu, "s", "a later complaint", "2020-01-01 08:25+00");
    // Of equal clinical times the one stored last.
    note_at(e2, flu, "a", "stored first", "2020-02-01 08:10+00");
    // With both at 08:10 the clinical time does not decide, so without a second criterion the
    // result could be either note.
    note_at(e2, flu, "a", "stored last", "2020-02-01 08:10+00");
    // An item that is no note has an encounter but no assessment.
    dbo("INSERT INTO clin.hospital_stay (fk_encounter, fk_episode, clin_when) VALUES ($1, $2, $3)",
        {e2, stay, "2020-02-01 08:15+00"});
    // Another patient's items are never found through this record's keys.
    auto other = add_person("Bert", "Roth");
    auto o1 = encounter_at(other, "2020-01-01 09:00+00", "2020-01-01 09:30+00");
    auto elsewhere = episode(o1, "elsewhere", false);
    note_at(o1, elsewhere, "a", "not hers", "2020-01-01 09:05+00");

    const auto n = [](const std::string& key) { return std::stoll(key); };
    const std::vector<std::int64_t> keys{n(flu), n(stay), n(quiet)};
    using cEncounters = std::map<std::int64_t, std::vector<std::int64_t>>;
    // The encounters of an episode are expected oldest first here, while the tree below shows them
    // newest first. The quiet episode has no entry rather than an empty list.
    EXPECT_EQ(qzEMRTreeReads::encounters_by_episode(keys),
              (cEncounters{{n(flu), {n(e1), n(e2)}}, {n(stay), {n(e2)}}}));
    using cTexts = std::map<std::pair<std::int64_t, std::int64_t>, std::string>;
    // The key is the pair of encounter and episode, in that order, as one encounter can hold
    // assessments for several episodes.
    EXPECT_EQ(qzEMRTreeReads::latest_assessments(keys),
              (cTexts{{{n(e1), n(flu)}, "second thought"}, {{n(e2), n(flu)}, "stored last"}}));
    // Only what is asked for: one episode of the record, or none.
    EXPECT_EQ(qzEMRTreeReads::encounters_by_episode({n(stay)}), (cEncounters{{n(stay), {n(e2)}}}));
    EXPECT_TRUE(qzEMRTreeReads::latest_assessments({n(stay), n(quiet)}).empty());
    // An empty list of keys must give nothing; it does not stand for "no filter".
    EXPECT_TRUE(qzEMRTreeReads::encounters_by_episode({}).empty());
    EXPECT_TRUE(qzEMRTreeReads::latest_assessments({}).empty());

    // The tree shows the same: the episode without items has no encounter
    // below it, the other patient's note is in neither record's labels.
    cTextTreeSink tree;
    cEmrExport exporter({}, nullptr, qzPerson::cPatient::load_shared(pat));
    exporter.get_historical_tree(tree);
    EXPECT_EQ(tree.render(),
              "Unattributed episodes+\n"
              "  flu+\n"
              "    2020-02-01: stored last\n"
              "    2020-01-01: second thought\n"
              "  stay+\n"
              "    2020-02-01: in surgery\n"
              "  quiet\n");
}

TEST_F(EmrExport, TreeOfARecordWithoutLooseEpisodesHasNoPool)
{
    auto pat = add_person("Anna", "Weber");
    auto e0 = encounter_at(pat, "2020-01-01 08:00+00", "2020-01-01 08:30+00");
    // The one episode belongs to an issue, so the node "Unattributed episodes" must not appear,
    // not even empty. As the episode is closed, the issue is not bold either.
    episode(e0, "cough", false, issue(e0, "Asthma"));
    cTextTreeSink tree;
    cEmrExport exporter({}, nullptr, qzPerson::cPatient::load_shared(pat));
    exporter.get_historical_tree(tree);
    // An episode without items has no encounter below it.
    EXPECT_EQ(tree.render(), "Asthma+\n  cough\n");

    cTextTreeSink empty;
    // A person without any encounter: the tree renders as an empty text and its root has no
    // children.
    cEmrExport nobody({}, nullptr, qzPerson::cPatient::load_shared(add_person("Bert", "Roth")));
    nobody.get_historical_tree(empty);
    EXPECT_EQ(empty.render(), "");
    EXPECT_FALSE(empty.has_children(empty.root()));
}

// Runs without the fixture, as the function works on its two arguments alone and needs no record.
TEST(EmrExportNames, FileNamePartsKeepToTheSafeSet)
{
    const struct {
        // What the user typed. Two of these literals are split because a hex escape takes in every
        // hex digit that follows: the "d" and the "b" of "byte" would otherwise become part of the
        // character.
        const char* typed;
        // Stands in for a blank. A tab is not treated as one but dropped, as "abcd" shows.
        char blank;
        // Quotes, slashes, dots and control characters vanish, so "O'Brien/../x" shrinks to
        // "OBrienx". Letters such as "ü" stay, while a byte that is not valid UTF-8 goes. If
        // nothing is left, as with "..", the part is "_", so that it is never empty in these
        // cases.
        const char* part;
    } cases[] = {
        {"O'Brien/../x", '_', "OBrienx"},
        {".hidden", '_', "hidden"},
        {"..", '_', "_"},
        {"", '_', "_"},
        {"a\\b\tc\x01" "d", '_', "abcd"},
        {"Müller Lüdenscheidt", '_', "Müller_Lüdenscheidt"},
        {"van der Berg", '-', "van-der-Berg"},
        {"Jean-Luc_2", '_', "Jean-Luc_2"},
        {"bad\xff" "byte", '_', "badbyte"},
    };
    for (const auto& c : cases) EXPECT_EQ(qzEMRExport::safe_name_part(c.typed, c.blank), c.part) << c.typed;
}

}  // namespace
