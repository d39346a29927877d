// Vaccines and vaccinations against the schema: creation with re-use of the
// drug and all-or-nothing indications, the exact-set generic mapping, the
// regeneration of generic vaccines, indication changes, deletion refused
// for a vaccine in use, the record's latest vaccinations and summary, and
// the LaTeX table (the exporters') compiled by the real pdflatex.

#include "test_meds_support.hpp"

#include "qzClinicalRecord.hpp"
#include "qzExportLatexVaccinations.hpp"
#include "qzLog2.hpp"
#include "qzTestTex.hpp"
#include "qzVaccination.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

using namespace qzVaccination;
using qzValue::cValue;
using testing::HasSubstr;

namespace {

// Creates vaccines and vaccinations through the library and checks both the returned objects and
// the rows behind them. The tests count on the generic vaccines being in the database from the
// start, and look them up by the array text of their indications. Where dates, source letters or
// details matter, add_vaccination_row writes the row directly, so the reading and formatting side
// is tested without the storing side. The LaTeX tests follow such rows to the finished table,
// compared byte for byte and then compiled.
class Vaccination : public qzMedsTest::cMedsFixture {
protected:
    void SetUp() override
    {
        qzMedsTest::cMedsFixture::SetUp();
        // The reset is called without an object, so it clears something shared between tests.
        // Unlike the other fixture, nothing here touches the database after the base SetUp, so no
        // check for a skip is needed.
        qzClinicalRecord::reset_func_ask_user();
    }
    // extra is pasted in as the SET part of an UPDATE, so it is written as SQL with its own
    // quotes, such as "site = 'left arm'". Without a batch the lot number is stored as NULL. The
    // key returned lets a test recognise this very row later.
    std::int64_t add_vaccination_row(const cPatient& p, std::int64_t vaccine, const std::string& when,
                                     const std::string& soap = "p", const std::optional<std::string>& batch = std::nullopt,
                                     const std::string& extra = "")
    {
        // The tests pass times at 10:00 UTC. That hour falls on the same calendar day for every
        // local offset from -10 to +13 hours, so the dates expected in the output do not hang on
        // the time zone.
        auto pk = std::stoll(*dbo("INSERT INTO clin.vaccination (fk_encounter, fk_episode, fk_vaccine, clin_when, "
                                  "soap_cat, batch_no) VALUES ($1, $2, $3, $4, $5, $6) RETURNING pk",
                                  {std::to_string(p.encounter), std::to_string(p.episode), std::to_string(vaccine),
                                   when, soap, batch}));
        if (!extra.empty()) dbo("UPDATE clin.vaccination SET " + extra + " WHERE pk = $1", {std::to_string(pk)});
        return pk;
    }
    static std::vector<std::string> indications_of(cVaccine& v)
    {
        return v.indication_names();
    }
};

TEST_F(Vaccination, ANewBrandGetsAVaccineDrugWhichTheNextVaccineReuses)
{
    // "Tetanus" is capitalised on purpose: indications are matched whatever their case and come
    // back as the table spells them.
    auto first = create_vaccine(std::nullopt, std::string("Boostrix"), {"Tetanus", "diphtheria", "pertussis"});
    EXPECT_THAT(indications_of(first), testing::UnorderedElementsAre("tetanus", "diphtheria", "pertussis"));
    auto drug = first.brand();
    EXPECT_EQ(drug.brand(), "Boostrix");
    EXPECT_EQ(drug.preparation(), "vaccine");
    // Neither the preparation nor the code was passed in. Both are supplied when the drug is made
    // for a new vaccine brand, and other tests rely on that "J07".
    EXPECT_EQ(drug.atc(), "J07");
    EXPECT_TRUE(drug.is_vaccine());
    EXPECT_FALSE(first.is_fake_vaccine());

    // Only the case of the name differs, so the drug is found and used again. The vaccine is still
    // a new one, since its indications are not those of the first.
    auto second = create_vaccine(std::nullopt, std::string("boostrix"), {"tetanus"});
    EXPECT_EQ(second.pk_brand(), drug.pk());
    EXPECT_NE(second.pk(), first.pk());
    // Counting on the lower-case name would also catch a second drug stored as "boostrix".
    EXPECT_EQ(count("SELECT count(*) FROM ref.branded_drug WHERE lower(description) = 'boostrix'"), 1);
}

TEST_F(Vaccination, AnUnknownIndicationStoresNothing)
{
    const auto vaccines = count("SELECT count(*) FROM clin.vaccine");
    const auto links = count("SELECT count(*) FROM clin.lnk_vaccine2inds");
    const auto drugs = count("SELECT count(*) FROM ref.branded_drug");
    // The valid indication comes first, so a store that linked them one by one would have got as
    // far as the drug, the vaccine and one link. The three counts below show that none of these
    // stays.
    EXPECT_THROW(create_vaccine(std::nullopt, std::string("Newvax"), {"tetanus", "tetanos"}), std::invalid_argument);
    const auto drug = add_drug("Othervax", "vaccine");
    EXPECT_THROW(create_vaccine(drug, std::nullopt, {"tetanos"}), std::invalid_argument);
    // An empty list is refused like a misspelt one: a vaccine must have at least one indication.
    EXPECT_THROW(create_vaccine(drug, std::nullopt, {}), std::invalid_argument);
    EXPECT_EQ(count("SELECT count(*) FROM clin.vaccine"), vaccines);
    EXPECT_EQ(count("SELECT count(*) FROM clin.lnk_vaccine2inds"), links);
    // The count was taken before "Othervax" was added by the test itself. The one extra drug is
    // that one, so "Newvax" left nothing behind.
    EXPECT_EQ(count("SELECT count(*) FROM ref.branded_drug"), drugs + 1) << "only the one added here";
}

TEST_F(Vaccination, GenericMappingMatchesTheExactSetOfIndications)
{
    struct cCase {
        std::vector<std::string> indications;
        std::optional<std::string> expected;  // the array literal of the generic vaccine
    };
    // Order and repeats do not matter, so tetanus, diphtheria, tetanus is the same set as tetanus,
    // diphtheria. Tetanus alone must find the single vaccine and not a combination containing it.
    // Measles with tetanus are both known but have no common generic vaccine, and one unknown name
    // makes the whole set unmatched instead of being ignored.
    const cCase cases[] = {
        {{"tetanus", "diphtheria"}, "{tetanus,diphtheria}"},
        {{"diphtheria", "tetanus"}, "{tetanus,diphtheria}"},
        {{"tetanus", "diphtheria", "tetanus"}, "{tetanus,diphtheria}"},
        {{"tetanus", "diphtheria", "pertussis"}, "{tetanus,diphtheria,pertussis}"},
        {{"tetanus"}, "{tetanus}"},
        {{"measles", "tetanus"}, std::nullopt},
        {{"tetanus", "no such thing"}, std::nullopt},
    };
    // A brand's own vaccine of the same set is no generic one.
    create_vaccine(std::nullopt, std::string("Td-pur"), {"tetanus", "diphtheria"});
    // The generic Td made anew comes after Tdap, so a search that only asked
    // for "covers at least these" would find Tdap first.
    dbo("DELETE FROM clin.vaccine WHERE pk = $1", {std::to_string(generic_vaccine("{tetanus,diphtheria}"))});
    // Exactly one vaccine was deleted, so exactly one is made. If more were missing at the start,
    // the key order the next line needs would not be certain.
    ASSERT_EQ(regenerate_generic_vaccines(), 1);
    // Checks the setup, not the mapping: the pair must have the higher key, or a search that is
    // too loose could pass by luck.
    ASSERT_GT(generic_vaccine("{tetanus,diphtheria}"), generic_vaccine("{tetanus,diphtheria,pertussis}"));
    for (const auto& c : cases) {
        auto found = map_indications2generic_vaccine(c.indications);
        const std::string label = testing::PrintToString(c.indications);
        if (!c.expected) {
            EXPECT_FALSE(found.has_value()) << label;
            // A case that expects no vaccine ends here, before found and the expected text are
            // dereferenced.
            continue;
        }
        ASSERT_TRUE(found.has_value()) << label;
        // Keys are compared rather than names, which also rules out "Td-pur" with its identical
        // set of indications.
        EXPECT_EQ(found->pk(), generic_vaccine(*c.expected)) << label;
        EXPECT_TRUE(found->is_fake_vaccine());
    }
}

TEST_F(Vaccination, RegenerationMakesTheMissingGenericsOnly)
{
    const auto before = count("SELECT count(*) FROM clin.vaccine");
    // Nothing is missing at first, so a run must add nothing. This makes the call repeatable.
    EXPECT_EQ(regenerate_generic_vaccines(), 0);
    EXPECT_EQ(count("SELECT count(*) FROM clin.vaccine"), before);

    dbo("INSERT INTO clin.vacc_indication (description) VALUES ('dengue')");
    dbo("DELETE FROM clin.vaccine WHERE pk = $1", {std::to_string(generic_vaccine("{measles,mumps,rubella}"))});
    EXPECT_EQ(regenerate_generic_vaccines(), 1) << "the combination deleted above";
    // The result and the growth of the table differ. One vaccine was deleted, then the combination
    // and the one for dengue are there as well: before - 1 + 2 = before + 1. The returned 1 covers
    // the combination only, not the vaccine for the single new condition.
    EXPECT_EQ(count("SELECT count(*) FROM clin.vaccine"), before + 1);
    EXPECT_TRUE(map_indications2generic_vaccine({"dengue"}).has_value());
    EXPECT_TRUE(map_indications2generic_vaccine({"mumps", "rubella", "measles"}).has_value());
}

TEST_F(Vaccination, EachConditionListsTheCodesOfItsSingleAndCombinedVaccines)
{
    // Inserted out of alphabetical order, so that a list in order of insertion would fail the
    // position checks below.
    dbo("INSERT INTO clin.vacc_indication (description) VALUES ('zika'), ('chikungunya'), ('dengue')");
    create_vaccine(std::nullopt, std::string("Chikvax"), {"chikungunya"});
    // Zika occurs only in this combination, chikungunya in both vaccines and dengue in neither.
    // The three conditions thus cover a combined code alone, both codes, and none.
    create_vaccine(std::nullopt, std::string("Arbovax"), {"chikungunya", "zika"});

    const auto all = get_indications_with_atcs();
    auto position = [&](const std::string& name) {
        auto it = std::find_if(all.begin(), all.end(), [&](const cIndicationAtcs& i) { return i.description() == name; });
        EXPECT_NE(it, all.end()) << name;
        return it - all.begin();
    };
    const auto chik = position("chikungunya"), dengue = position("dengue"), zika = position("zika");
    ASSERT_LT(chik, dengue) << "by description";
    ASSERT_LT(dengue, zika) << "by description";
    // Typed as optional so that "no code" is compared as a missing value and not as some text.
    const std::optional<std::string> none, j07("J07");
    // The code comes from the drugs that create_vaccine made for the two brands. Chikungunya gets
    // it once through "Chikvax" and once through "Arbovax".
    EXPECT_EQ(all[chik].atcs_single_indication(), j07);
    EXPECT_EQ(all[chik].atcs_combi_indication(), j07);
    EXPECT_EQ(all[dengue].atcs_single_indication(), none) << "no vaccine yet";
    EXPECT_EQ(all[dengue].atcs_combi_indication(), none);
    EXPECT_EQ(all[zika].atcs_single_indication(), none);
    EXPECT_EQ(all[zika].atcs_combi_indication(), j07);
    EXPECT_EQ(all[zika].l10n_description(), "zika") << "untranslated";
}

TEST_F(Vaccination, IndicationsChangeOnlyWhenTheSetDoesAndThenWhole)
{
    auto v = create_vaccine(std::nullopt, std::string("Repevax"), {"tetanus", "diphtheria", "pertussis"});
    // The keys of the link rows are kept, not just the indications. Deleting and inserting the
    // same links again would leave the same names but new keys, and so would be noticed.
    const auto links = dbo_column("SELECT pk FROM clin.lnk_vaccine2inds WHERE fk_vaccine = $1 ORDER BY pk",
                                  {std::to_string(v.pk())});
    v.set_indications({"pertussis", "tetanus", "diphtheria", "tetanus"});
    EXPECT_EQ(dbo_column("SELECT pk FROM clin.lnk_vaccine2inds WHERE fk_vaccine = $1 ORDER BY pk",
                         {std::to_string(v.pk())}),
              links)
        << "the same set in another order changes nothing";

    // An unknown description fails the whole change.
    EXPECT_THROW(v.set_indications({"tetanus", "poliomyelitis", "tetanos"}), qzPG2::cDatabaseError);
    // Poliomyelitis is valid and stands before the misspelt name, yet it is not linked either. The
    // failure comes from the database during the call itself, so no save() is involved, and its
    // type differs from the invalid_argument that create_vaccine throws.
    EXPECT_EQ(dbo_column("SELECT pk FROM clin.lnk_vaccine2inds WHERE fk_vaccine = $1 ORDER BY pk",
                         {std::to_string(v.pk())}),
              links);

    v.set_indications({"tetanus", "diphtheria", "pertussis", "poliomyelitis"});
    EXPECT_THAT(indications_of(v), testing::UnorderedElementsAre("tetanus", "diphtheria", "pertussis", "poliomyelitis"));
    const auto polio = std::stoll(*dbo("SELECT id FROM clin.vacc_indication WHERE description = 'poliomyelitis'"));
    // The second argument takes indications by key, here with no descriptions at all. The set is
    // replaced: of the four before, only the one given remains.
    v.set_indications({}, std::vector<std::int64_t>{polio});
    EXPECT_THAT(indications_of(v), testing::ElementsAre("poliomyelitis"));
}

TEST_F(Vaccination, AVaccineStoresRouteLimitsAndCommentAndRefusesAStaleSave)
{
    auto v = create_vaccine(std::nullopt, std::string("Priorix"), {"measles", "mumps", "rubella"});
    const auto sc = std::stoll(*dbo("SELECT id FROM clin.vacc_route WHERE abbreviation = 's.c.'"));
    // The setters change the object only; the row follows with save(). The stale save further down
    // relies on this, as its changed flag must not have reached the table.
    v.set_pk_route(sc);
    v.set_is_live(true);
    v.set_min_age(qzValue::cInterval{.months = 9});
    v.set_comment(std::string("  "));
    ASSERT_TRUE(v.save().ok());
    // concat_ws skips NULL, so neither max_age, which was never set, nor the blank comment leaves
    // a separator. Had the comment been stored as an empty text, the result would end in "9
    // mons|". PostgreSQL writes an interval of nine months as "9 mons".
    EXPECT_EQ(*dbo("SELECT concat_ws('|', id_route, is_live, min_age, max_age, comment) FROM clin.vaccine WHERE pk = $1",
                   {std::to_string(v.pk())}),
              std::to_string(sc) + "|t|9 mons") << "a blank comment is stored as none";
    EXPECT_EQ(cVaccine::load_existing(v.pk()).route_description(), "subcutaneous");

    // Loaded before the change made elsewhere, so this copy no longer matches the row when it is
    // saved. The save must fail as a whole, and is_live stays true.
    auto stale = cVaccine::load_existing(v.pk());
    dbo("UPDATE clin.vaccine SET comment = 'elsewhere' WHERE pk = $1", {std::to_string(v.pk())});
    stale.set_is_live(false);
    EXPECT_FALSE(stale.save().ok());
    EXPECT_EQ(*dbo("SELECT is_live::text FROM clin.vaccine WHERE pk = $1", {std::to_string(v.pk())}), "true");
    // The newest vaccine has the highest key and so comes first. The order text is checked before
    // use: anything but a proper ordering throws instead of reaching the database.
    EXPECT_EQ(get_vaccines("pk_vaccine desc").front().pk(), v.pk());
    EXPECT_THROW(get_vaccines("pk_vaccine; delete"), std::invalid_argument);
}

TEST_F(Vaccination, AVaccineInUseIsNotDeleted)
{
    auto p = add_patient();
    auto used = create_vaccine(std::nullopt, std::string("Infanrix"), {"tetanus"});
    // The same indication as the vaccine in use, so that the one vaccination row is the only thing
    // that decides which of the two may go.
    auto unused = create_vaccine(std::nullopt, std::string("Spare"), {"tetanus"});
    add_vaccination_row(p, used.pk(), "2025-01-01 10:00+00");
    EXPECT_TRUE(used.is_in_use());
    // A refusal is reported as false and not thrown, so callers must look at the result.
    EXPECT_FALSE(delete_vaccine(used.pk()));
    EXPECT_EQ(count("SELECT count(*) FROM clin.vaccine WHERE pk = $1", {std::to_string(used.pk())}), 1);
    EXPECT_TRUE(delete_vaccine(unused.pk()));
    EXPECT_EQ(count("SELECT count(*) FROM clin.vaccine WHERE pk = $1", {std::to_string(unused.pk())}), 0);
}

TEST_F(Vaccination, SavedFieldsAndTheTextLines)
{
    auto p = add_patient();
    auto vacc = create_vaccination(p.encounter, p.episode, generic_vaccine("{tetanus,diphtheria}"), std::string("AB12"));
    // Days since the epoch plus ten hours, with an offset of zero: 4 March 2025, 10:00 UTC. The
    // text lines show only the date of it.
    vacc.set_date_given(qzDateTime::cDateTime{
        qzDateTime::cUtcTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 4).time_since_epoch() +
                             std::chrono::hours(10)),
        std::chrono::seconds(0)});
    vacc.set_site(std::string("left deltoid"));
    vacc.set_reaction(std::string());
    vacc.set_comment(std::string("booster"));
    vacc.set_soap_cat(std::string("s"));
    ASSERT_TRUE(vacc.save().ok());
    EXPECT_EQ(dbo("SELECT reaction FROM clin.vaccination WHERE pk = $1", {std::to_string(vacc.pk())}), std::nullopt);

    auto again = cVaccination::load_existing(vacc.pk());
    // Without options there is a single line: the date, the vaccine, then the lot in square
    // brackets and the site in round ones.
    EXPECT_EQ(again.format(), (std::vector<std::string>{
                                  "2025-03-04: generic tetanus-diphtheria vaccine [AB12] (left deltoid)"}));
    // Each extra gets its own line, indented by three blanks, the comment before the indications.
    // These are sorted, so diphtheria comes first although the vaccine's name starts with tetanus.
    // The reaction was asked for too, but none is stored and no line is printed for it.
    EXPECT_EQ(again.format({.with_indications = true, .with_comment = true, .with_reaction = true}),
              (std::vector<std::string>{"2025-03-04: generic tetanus-diphtheria vaccine [AB12] (left deltoid)",
                                        "   booster", "   diphtheria / tetanus"}));
    delete_vaccination(vacc.pk());
    EXPECT_EQ(count("SELECT count(*) FROM clin.vaccination"), 0);
}

// The editor's store of new vaccinations: every field given reaches each
// vaccination, a typed episode name is the patient's episode of that name
// as it is, and no vaccination is said to lose its changes on the way (they
// take their saves at the commit).
TEST_F(Vaccination, NewVaccinationsAreStoredWithEveryFieldAndLoseNoChangeOnTheWay)
{
    auto p = add_patient();
    // The patient's own episode is renamed and opened, so that the typed name has something to
    // match. A store that made a new "travel" instead would show another key.
    dbo("UPDATE clin.episode SET is_open = true, description = 'travel' WHERE pk = $1", {std::to_string(p.episode)});
    const auto log = _home / "vaccinations.log";
    // The log has to be open before the first store, or its messages would not reach the file that
    // is searched at the end.
    qzLog2::open_file(log);
    struct cCase {
        const char* name;
        std::optional<std::int64_t> vaccine;
        std::vector<std::string> indications;
        std::size_t stored;
    };
    // With a vaccine given, one vaccination results. Measles with mumps has no generic vaccine of
    // exactly that set (the one with rubella does not count), so each condition gets its own
    // vaccination and two are expected.
    const cCase cases[] = {
        {"by vaccine", generic_vaccine("{tetanus}"), {}, 1},
        {"by two conditions without a combined vaccine", std::nullopt, {"measles", "mumps"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = store_new_vaccinations({.date_given = qzDateTime::pydt_now_here(),
                                                  .pk_vaccine = c.vaccine,
                                                  .indications = c.indications,
                                                  .batch_no = "B-7",
                                                  .pk_encounter = p.encounter,
                                                  .episode = std::string("travel"),
                                                  .anamnestic = true,
                                                  .site = std::string(" left deltoid "),
                                                  .reaction = std::string("redness"),
                                                  .comment = std::string("booster")});
        ASSERT_EQ(made.size(), c.stored);
        for (const auto& v : made) {
            EXPECT_EQ(v.pk_episode(), p.episode);
            // The source letter is not passed: anamnestic = true becomes "s", the letter for what
            // the patient remembers.
            EXPECT_EQ(v.soap_cat(), "s");
            EXPECT_EQ(v.batch_no(), "B-7");
            EXPECT_EQ(v.site(), "left deltoid");
            EXPECT_EQ(v.reaction(), "redness");
            EXPECT_EQ(v.comment(), "booster");
        }
    }
    // Using the episode by name must not close it, although new episodes may be made closed
    // elsewhere.
    EXPECT_EQ(dbo("SELECT is_open::text FROM clin.episode WHERE pk = $1", {std::to_string(p.episode)}), "true");
    // Messages may still be buffered. Reading the file before the flush could miss the very line
    // looked for.
    qzLog2::flush();
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // This passes whenever the text is absent, so it has to match the logged wording letter for
    // letter, odd spelling included. If the message is ever reworded, this line must follow or it
    // no longer proves anything.
    EXPECT_EQ(text.find("loosing payload changes"), std::string::npos) << text;
}

TEST_F(Vaccination, TheRecordGivesTheLatestPerIndicationAndItsSummaryListsThem)
{
    auto p = add_patient();
    const auto td = generic_vaccine("{tetanus,diphtheria}");
    const auto t = generic_vaccine("{tetanus}");
    add_vaccination_row(p, td, "2010-06-01 10:00+00", "s");
    const auto latest_t = add_vaccination_row(p, t, "2024-02-01 10:00+00", "p", "T-99");
    // A name with a blank is put in quotes inside PostgreSQL's array text, hence the escaped
    // quotes.
    const auto flu = add_vaccination_row(p, generic_vaccine("{\"influenza (seasonal)\"}"), "2025-10-15 10:00+00", "p", "FL_1");
    auto other = add_patient("Bert", "Roth");
    // Newer than the first patient's tetanus vaccination. If the queries did not narrow by
    // patient, this one would be taken as the latest.
    add_vaccination_row(other, t, "2025-01-01 10:00+00");

    qzClinicalRecord::cClinicalRecord emr(p.pk);
    EXPECT_EQ(emr.get_vaccinations().size(), 3u);
    EXPECT_EQ(emr.get_vaccinations({.order_by = "date_given desc"}).front().pk(), flu);
    EXPECT_TRUE(emr.get_vaccinations({.episodes = std::vector<std::int64_t>{p.episode + 1000}}).empty());
    EXPECT_EQ(emr.get_vaccinations({.episodes = std::vector<std::int64_t>{}}).size(), 3u) << "empty list: no narrowing";
    EXPECT_EQ(emr.get_statistics().vaccinations, 3);

    auto latest = emr.get_latest_vaccinations();
    ASSERT_EQ(latest.size(), 3u);
    // Each condition maps to a count and the latest vaccination. Tetanus counts 2, the combination
    // of 2010 and the single vaccine of 2024, and the later one is kept. Three vaccinations happen
    // to give three conditions here because the combination adds diphtheria.
    EXPECT_EQ(latest.at("tetanus").first, 2);
    EXPECT_EQ(latest.at("tetanus").second.pk(), latest_t);
    EXPECT_EQ(latest.at("diphtheria").first, 1) << "the combination stands under each of its indications";
    EXPECT_EQ(latest.at("influenza (seasonal)").second.pk(), flu);

    const auto dob = qzDateTime::cDateTime{
        qzDateTime::cUtcTime(std::chrono::sys_days(std::chrono::year(1960) / 5 / 17).time_since_epoch()),
        std::chrono::seconds(0)};
    const auto summary = emr.format_summary(dob);
    EXPECT_THAT(summary, HasSubstr("\nVaccinations\n diphtheria (\u22111): "));
    EXPECT_THAT(summary, HasSubstr(" tetanus (\u22112): "));
    EXPECT_THAT(summary, HasSubstr("(generic tetanus vaccine \u00bbT-99\u00ab)\n"));
    // The age at the vaccination, not today's: born 17 May 1960 and vaccinated 1 February 2024, so
    // the birthday of that year is still to come and 64 - 1 = 63. The other two were given at 50
    // and 65, so only the tetanus line can match.
    EXPECT_THAT(summary, HasSubstr(" @ 63y"));
    // The conditions stand in alphabetical order. The bracket after "influenza" belongs to its own
    // name, "influenza (seasonal)", whereas for the others it opens the count.
    EXPECT_LT(summary.find(" diphtheria ("), summary.find(" influenza ("));
    EXPECT_LT(summary.find(" influenza ("), summary.find(" tetanus ("));
    // Without a date of birth no age can be worked out, and a question mark takes its place.
    EXPECT_THAT(emr.format_summary(), HasSubstr(" @ ? (generic tetanus vaccine"));

    // Through the record, under its active encounter.
    auto added = emr.add_vaccination(p.episode, t, std::string("X1"));
    // The call names no encounter. The record puts in its active one, and the new vaccination must
    // carry it.
    EXPECT_EQ(added.pk_encounter(), emr.active_encounter().pk());
}

// The table byte for byte over a small fixture: a form filled yesterday is
// the one of today.
TEST_F(Vaccination, TheLatexTableKeepsItsExactBytes)
{
    // fill writes the rows for a patient made just for the case, and table is the complete text
    // expected, trailing blanks and line ends included. Even a change of white space in the
    // exporter therefore shows up here.
    struct cCase {
        const char* name;
        std::function<void(const cPatient&)> fill;
        const char* table;
    };
    const cCase cases[] = {
        {"empty",
         [](const cPatient&) {},
         "\\noindent No vaccinations to format."},
        {"one vaccination",
         [&](const cPatient& p) { add_vaccination_row(p, generic_vaccine("{tetanus}"), "2024-02-01 10:00+00"); },
         "\\noindent Latest vaccinations {\\tiny (per target condition)\\par}\n"
         "\n"
         "\\noindent \\begin{tabular}{|l|l|l|l|l|l|}\n"
         "\\hline\n"
         "Target & Last given & {\\footnotesize Vaccine} & {\\footnotesize Lot \\#} & {\\footnotesize S/P\\footnotemark} & {\\footnotesize ∑\\footnotemark} \\\\ \n"
         "\\hline\n"
         "\n"
         "\\hline\n"
         "tetanus & 2024 Feb 01 & {\\scriptsize generic tetanus vaccine} & {\\scriptsize } & {\\scriptsize P} & {\\scriptsize 1} \\\\\n"
         "\\hline \n"
         "\n"
         "\\end{tabular}\n"
         "\n"
         "\\addtocounter{footnote}{-1} \n"
         "\\footnotetext{S/P -- \"S\"ubjective: this vaccination was remembered by the patient. \"P\"lan: this vaccination was administered in the practice or copied from trustworthy records.} \n"
         "\\addtocounter{footnote}{1} \n"
         "\\footnotetext{∑ -- Total number of vaccinations recorded for the corresponding target condition.} \n"
         "\n"},
        {"special characters and umlauts",
         [&](const cPatient& p) {
             // The name holds the characters LaTeX treats specially. "&", "#", "_", "%", "$" and
             // the braces get a backslash, "~" and "^" become text commands, and a backslash turns
             // into "$\backslash$". The accented letter must pass through as it is.
             const auto vaccine = create_vaccine(std::nullopt, std::string("Vax\u00e9 & Co_#1 {50%} ~^\\ $"), {"tetanus"});
             // The lot is also padded, and the blanks must be gone in the table. "$3" stands
             // inside a quoted SQL text, so it is plain text and not a parameter. Site, reaction
             // and comment each add a line that leaves the first of the six columns empty and
             // spans the other five.
             add_vaccination_row(p, vaccine.pk(), "2025-03-04 10:00+00", "s", " L\u00f6_#1 & 5% ",
                                 "site = 'Oberarm {links} ~^\\', reaction = 'R\u00f6tung 50% & $3', "
                                 "narrative = '\u00c4\u00d6\u00dc \u00e4\u00f6\u00fc \u00df #_'");
         },
         "\\noindent Latest vaccinations {\\tiny (per target condition)\\par}\n"
         "\n"
         "\\noindent \\begin{tabular}{|l|l|l|l|l|l|}\n"
         "\\hline\n"
         "Target & Last given & {\\footnotesize Vaccine} & {\\footnotesize Lot \\#} & {\\footnotesize S/P\\footnotemark} & {\\footnotesize ∑\\footnotemark} \\\\ \n"
         "\\hline\n"
         "\n"
         "\\hline\n"
         "tetanus & 2025 Mar 04 & {\\scriptsize Vaxé \\& Co\\_\\#1 \\{50\\%\\} \\textasciitilde{}\\textasciicircum{}$\\backslash$ \\$} & {\\scriptsize Lö\\_\\#1 \\& 5\\%} & {\\scriptsize S} & {\\scriptsize 1} \\\\\n"
         "& \\multicolumn{5}{l|}{\\scriptsize Injection site: Oberarm \\{links\\} \\textasciitilde{}\\textasciicircum{}$\\backslash$\\par} \\\\\n"
         "& \\multicolumn{5}{l|}{\\scriptsize Reaction: Rötung 50\\% \\& \\$3\\par} \\\\\n"
         "& \\multicolumn{5}{l|}{\\scriptsize Comment: ÄÖÜ äöü ß \\#\\_\\par} \\\\\n"
         "\\hline \n"
         "\n"
         "\\end{tabular}\n"
         "\n"
         "\\addtocounter{footnote}{-1} \n"
         "\\footnotetext{S/P -- \"S\"ubjective: this vaccination was remembered by the patient. \"P\"lan: this vaccination was administered in the practice or copied from trustworthy records.} \n"
         "\\addtocounter{footnote}{1} \n"
         "\\footnotetext{∑ -- Total number of vaccinations recorded for the corresponding target condition.} \n"
         "\n"},
        {"several vaccinations",
         [&](const cPatient& p) {
             // This one row counts for two conditions. Diphtheria shows it with the total 1, while
             // tetanus shows the later "T-2" with the total 2. The lines go by condition and not
             // by date: 2020, 2025, 2024.
             add_vaccination_row(p, generic_vaccine("{tetanus,diphtheria}"), "2020-06-01 10:00+00", "p", "TD-1");
             add_vaccination_row(p, generic_vaccine("{tetanus}"), "2024-02-01 10:00+00", "p", "T-2",
                                 "reaction = 'none'");
             add_vaccination_row(p, generic_vaccine("{\"influenza (seasonal)\"}"), "2025-10-15 10:00+00", "s");
         },
         "\\noindent Latest vaccinations {\\tiny (per target condition)\\par}\n"
         "\n"
         "\\noindent \\begin{tabular}{|l|l|l|l|l|l|}\n"
         "\\hline\n"
         "Target & Last given & {\\footnotesize Vaccine} & {\\footnotesize Lot \\#} & {\\footnotesize S/P\\footnotemark} & {\\footnotesize ∑\\footnotemark} \\\\ \n"
         "\\hline\n"
         "\n"
         "\\hline\n"
         "diphtheria & 2020 Jun 01 & {\\scriptsize generic tetanus-diphtheria vaccine} & {\\scriptsize TD-1} & {\\scriptsize P} & {\\scriptsize 1} \\\\\n"
         "\\hline \n"
         "influenza (seasonal) & 2025 Oct 15 & {\\scriptsize generic influenza (seasonal) vaccine} & {\\scriptsize } & {\\scriptsize S} & {\\scriptsize 1} \\\\\n"
         "\\hline \n"
         "tetanus & 2024 Feb 01 & {\\scriptsize generic tetanus vaccine} & {\\scriptsize T-2} & {\\scriptsize P} & {\\scriptsize 2} \\\\\n"
         "& \\multicolumn{5}{l|}{\\scriptsize Reaction: none\\par} \\\\\n"
         "\\hline \n"
         "\n"
         "\\end{tabular}\n"
         "\n"
         "\\addtocounter{footnote}{-1} \n"
         "\\footnotetext{S/P -- \"S\"ubjective: this vaccination was remembered by the patient. \"P\"lan: this vaccination was administered in the practice or copied from trustworthy records.} \n"
         "\\addtocounter{footnote}{1} \n"
         "\\footnotetext{∑ -- Total number of vaccinations recorded for the corresponding target condition.} \n"
         "\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Every case gets a new patient, named "Case 1" to "Case 4", so the rows of earlier cases
        // stay out of its table without any clearing.
        const auto p = add_patient("Case", std::to_string(++n));
        c.fill(p);
        // A mismatch does not end the loop, so one run shows every case that differs.
        EXPECT_EQ(qzExportLatexVaccinations::format_latest_vaccinations(p.pk), c.table) << c.name;
    }
}

TEST_F(Vaccination, TheLatexTableShowsSourceLotAndDetailsEscaped)
{
    auto p = add_patient();
    // No lot is given, so its cell must stay empty but present, or the cells after it would shift.
    // The narrative column is what the table prints as "Comment".
    add_vaccination_row(p, generic_vaccine("{tetanus}"), "2024-02-01 10:00+00", "s", std::nullopt,
                        "site = 'left arm', reaction = 'redness 50% & swelling', narrative = 'given at #3'");
    add_vaccination_row(p, generic_vaccine("{\"influenza (seasonal)\"}"), "2025-10-15 10:00+00", "p", " FL_1 ");
    const auto table = qzExportLatexVaccinations::format_latest_vaccinations(p.pk);

    // Checks only the head, up to where the first condition begins. The rows are looked for
    // separately below.
    EXPECT_THAT(table, testing::StartsWith("\\noindent Latest vaccinations {\\tiny (per target condition)\\par}\n\n"
                                           "\\noindent \\begin{tabular}{|l|l|l|l|l|l|}\n\\hline\n"
                                           "Target & Last given & {\\footnotesize Vaccine} & {\\footnotesize Lot \\#} & "
                                           "{\\footnotesize S/P\\footnotemark} & {\\footnotesize \u2211\\footnotemark} "
                                           "\\\\ \n\\hline\n\n\\hline\n"));
    EXPECT_THAT(table, HasSubstr("influenza (seasonal) & 2025 Oct 15 & {\\scriptsize generic influenza (seasonal) vaccine} & "
                                 "{\\scriptsize FL\\_1} & {\\scriptsize P} & {\\scriptsize 1} \\\\\n\\hline \n"));
    EXPECT_THAT(table, HasSubstr("tetanus & 2024 Feb 01 & {\\scriptsize generic tetanus vaccine} & {\\scriptsize } & "
                                 "{\\scriptsize S} & {\\scriptsize 1} \\\\\n"
                                 "& \\multicolumn{5}{l|}{\\scriptsize Injection site: left arm\\par} \\\\\n"
                                 "& \\multicolumn{5}{l|}{\\scriptsize Reaction: redness 50\\% \\& swelling\\par} \\\\\n"
                                 "& \\multicolumn{5}{l|}{\\scriptsize Comment: given at \\#3\\par} \\\\\n"
                                 "\\hline \n"));
    // Influenza was inserted second but is listed first, as the conditions are sorted by name.
    EXPECT_LT(table.find("influenza (seasonal) &"), table.find("tetanus &"));
    std::string log;
    // The exporter gives only a fragment, so a minimal document is put around it. The sum sign in
    // the heading has to be declared, because LaTeX does not know that character by itself and
    // would report an error.
    EXPECT_TRUE(qz_test_pdflatex_compiles("\\documentclass{article}\n\\DeclareUnicodeCharacter{2211}{$\\Sigma$}\n"
                                          "\\begin{document}\n" +
                                              table + "\\end{document}\n",
                                          &log))
        << log;
    // pdflatex starts its error messages with "! " at the beginning of a line and may still
    // produce a document after one. Success alone would therefore not show that the table is free
    // of errors.
    EXPECT_THAT(log, testing::Not(HasSubstr("\n! "))) << log;

    EXPECT_EQ(qzExportLatexVaccinations::format_latest_vaccinations_table({}), "\\noindent No vaccinations to format.");
    // An unknown format is answered with a text naming it, not with an exception, so a caller gets
    // that text in place of the table.
    EXPECT_EQ(qzExportLatexVaccinations::format_latest_vaccinations(p.pk, "html"), "unknown vaccinations output format [html]");
}

}  // namespace
