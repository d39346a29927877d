// Substance intake against the schema: what a save stores, duplicate drug
// components, the record's medication filters and counts, the one-line
// text, the allergy made from an entry, the DDD, the LaTeX lists (compiled
// by the real pdflatex), the renal dosing search and the change hook.

#include "test_meds_support.hpp"

#include "qzBackendListener.hpp"
#include "qzClinicalRecord.hpp"
#include "qzDispatcherEvents.hpp"
#include "qzExportLatexMedication.hpp"
#include "qzHooks.hpp"
#include "qzMedication.hpp"
#include "qzTestTex.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

using namespace qzMedication;
using qzValue::cValue;
using testing::HasSubstr;

namespace {

// Most checks here read the row back through SQL or reload the entry instead of relying on the
// object that wrote it. The fixture adds the column reader and the LaTeX check shared by the tests
// below; patients, drugs and intakes come from the base class.
class MedsIntake : public qzMedsTest::cMedsFixture {
protected:
    // googletest calls only the most derived SetUp, so the base one has to be called here, and
    // first.
    void SetUp() override
    {
        qzMedsTest::cMedsFixture::SetUp();
        qzClinicalRecord::reset_func_ask_user();
    }
    // Reads one stored field past the entry class. The column name is pasted into the statement
    // because SQL cannot bind an identifier, so pass literal names only. The cast to text gives
    // the forms the tests compare with, such as "true" or "14 days"; nullopt stands for NULL.
    std::optional<std::string> column(std::int64_t intake, const std::string& col)
    {
        return dbo("SELECT " + col + "::text FROM clin.substance_intake WHERE pk = $1", {std::to_string(intake)});
    }
    // The exported tables are fragments and cannot be compiled alone. The frame loads no package,
    // so a fragment has to get by with what the article class offers.
    static std::string latex_document(const std::string& body)
    {
        return "\\documentclass{article}\n\\begin{document}\n" + body + "\n\\end{document}\n";
    }
    // pdflatex made a PDF and reported no error ("! ..." lines).
    static void expect_compiles(const std::string& body)
    {
        // Filled by the compile run and printed when either check fails. Both checks are needed,
        // since pdflatex can still write a PDF after an error. The search starts at a line break
        // because TeX begins its error lines with "! ", while an exclamation mark within a line
        // means nothing.
        std::string log;
        EXPECT_TRUE(qz_test_pdflatex_compiles(latex_document(body), &log)) << log;
        EXPECT_THAT(log, testing::Not(HasSubstr("\n! "))) << log;
    }
};

// Runs one entry based on a drug component and one based on a plain substance through load, set
// and save, then compares the table columns with what the saved object reports.
TEST_F(MedsIntake, SaveStoresWhatBelongsToTheEntry)
{
    auto p = add_patient();
    const auto drug = add_drug("Beloc-Zok", "retard tablet");
    const auto comp = add_component(drug, add_substance("metoprolol", "47.5", "mg"));
    // An intake names either a substance or a drug component, and the other argument stays
    // nullopt. The two kinds treat the preparation differently, so both are needed.
    const auto branded = add_intake(p, std::nullopt, comp);
    const auto plain = add_intake(p, add_substance("ramipril", "5", "mg"), std::nullopt);

    // A drug's preparation belongs to the drug: a typed one is not stored.
    auto e = cSubstanceIntakeEntry::load_existing(branded);
    e.set_preparation(std::string("drops"));
    e.set_schedule(std::string("1-0-0"));
    e.set_aim(std::string(""));
    ASSERT_TRUE(e.save().ok());
    EXPECT_EQ(column(branded, "preparation"), std::nullopt);
    EXPECT_EQ(column(branded, "schedule"), "1-0-0");
    EXPECT_EQ(column(branded, "aim"), std::nullopt) << "empty text stored as none";
    // Asked of the same object without reloading: save() itself has to replace the typed "drops"
    // with the drug's own form.
    EXPECT_EQ(e.preparation(), "retard tablet") << "the entry shows what was stored";

    // What is set and what is stored are kept apart because save() normalises the pair: {true, "14
    // days"} goes in and {"true", NULL} comes out.
    struct cCase {
        std::optional<bool> long_term;
        std::optional<std::string> duration;
        std::optional<std::string> stored_long_term;
        std::optional<std::string> stored_duration;
    };
    const cCase cases[] = {
        {false, std::nullopt, std::nullopt, std::nullopt},  // short-term of unknown length: unknown
        {true, "14 days", "true", std::nullopt},             // long-term has no duration
        {false, "14 days", "false", "14 days"},
        {std::nullopt, "7 days", std::nullopt, "7 days"},
        {true, std::nullopt, "true", std::nullopt},
    };
    for (const auto& c : cases) {
        // All cases reuse one row, so each starts from what the previous one stored. That also
        // shows that unset values are written: the fourth case has to turn the "false" left by the
        // third back into NULL.
        auto entry = cSubstanceIntakeEntry::load_existing(plain);
        entry.set_preparation(std::string("tablet"));
        entry.set_is_long_term(c.long_term);
        // stoi reads the leading digits and stops at the blank, so "14 days" becomes 14. A case
        // therefore has to give its duration in days, in the spelling PostgreSQL uses for an
        // interval.
        entry.set_duration(c.duration ? std::optional(qzValue::cInterval{.days = std::stoi(*c.duration)}) : std::nullopt);
        ASSERT_TRUE(entry.save().ok());
        // Names the failing case in the output; the first one reads "false/null".
        const std::string label = (c.long_term ? (*c.long_term ? "true" : "false") : "null") + std::string("/") +
                                  c.duration.value_or("null");
        EXPECT_EQ(column(plain, "is_long_term"), c.stored_long_term) << label;
        EXPECT_EQ(column(plain, "duration"), c.stored_duration) << label;
        // The object has to agree with the row on whether there is a duration. For {true, "14
        // days"} it must have dropped the 14 days it was given.
        EXPECT_EQ(!entry.duration().has_value(), !c.stored_duration.has_value()) << label;
    }
    // Unlike the drug-based entry above, a plain substance has no drug to supply the form, so the
    // typed one is kept.
    EXPECT_EQ(column(plain, "preparation"), "tablet");
}

// A null result from create_substance_intake means that the patient already has this component.
// The test tells that apart from permitted intakes and from real database errors, then repeats it
// with two sessions at once.
TEST_F(MedsIntake, ASecondIntakeOfTheSameComponentGivesNullAndOneRow)
{
    auto p = add_patient();
    auto other = add_patient("Bert", "Roth");
    const auto comp = add_component(add_drug("Aspirin"), add_substance("acetylsalicylic acid", "100", "mg"));

    auto first = create_substance_intake(std::nullopt, comp, std::nullopt, p.encounter, p.episode);
    ASSERT_TRUE(first.has_value());
    // A newly created intake starts out unapproved; approval is a separate step.
    EXPECT_FALSE(first->intake_is_approved_of());
    EXPECT_EQ(first->pk_drug_component(), comp);
    EXPECT_FALSE(create_substance_intake(std::nullopt, comp, std::nullopt, p.encounter, p.episode).has_value());
    // Null alone would not prove that nothing was written, so the rows are counted too.
    EXPECT_EQ(count("SELECT count(*) FROM clin.v_pat_substance_intake WHERE pk_patient = $1",
                    {std::to_string(p.pk)}),
              1);
    // Another patient may take it, and the same patient a plain substance.
    EXPECT_TRUE(create_substance_intake(std::nullopt, comp, std::nullopt, other.encounter, other.episode));
    // With a plain substance the caller supplies the preparation as the third argument; the
    // component calls above pass nullopt there.
    auto plain = create_substance_intake(add_substance("ibuprofen", "400", "mg"), std::nullopt, std::string("tablet"),
                                         p.encounter, p.episode);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->preparation(), "tablet");
    // Other errors reach the caller.
    EXPECT_THROW(create_substance_intake(std::nullopt, 999999, std::nullopt, p.encounter, p.episode),
                 qzPG2::cDatabaseError);

    // Another workstation adding the same drug at the same moment: the
    // second waits for the first and then gives null, leaving one row.
    auto third = add_patient("Carl", "Lang");
    // The transaction stays open across the next dbo calls. Its uncommitted row makes a second
    // insert of the same component wait, as PostgreSQL cannot tell whether that is a duplicate
    // until this transaction ends.
    dbo("BEGIN");
    dbo("INSERT INTO clin.substance_intake (fk_encounter, fk_episode, fk_drug_component) VALUES ($1, $2, $3)",
        {std::to_string(third.encounter), std::to_string(third.episode), std::to_string(comp)});
    // The call blocks until the COMMIT below, so it needs its own thread. The async policy is
    // required: a deferred task would not start before get(), and nobody would be waiting at the
    // check.
    auto pending = std::async(std::launch::async, [&] {
        return create_substance_intake(std::nullopt, comp, std::nullopt, third.encounter, third.episode).has_value();
    });
    // Has to come before the COMMIT, or the overlap is not shown. It is an EXPECT on purpose: an
    // ASSERT would leave the function with the transaction open, and the future's destructor would
    // then wait for a task that is itself waiting for that transaction.
    EXPECT_TRUE(someone_waits_for_a_lock()) << "waits for the other";
    dbo("COMMIT");
    EXPECT_FALSE(pending.get());
    EXPECT_EQ(count("SELECT count(*) FROM clin.v_pat_substance_intake WHERE pk_patient = $1",
                    {std::to_string(third.pk)}),
              1);

    delete_substance_intake(first->pk());
    EXPECT_EQ(count("SELECT count(*) FROM clin.substance_intake WHERE pk = $1", {std::to_string(first->pk())}), 0);
}

// Four intakes of one substance differ only in activity or approval, so each filter can be read
// off the keys it returns. Another patient's intake must not show up in the lists or the counts.
TEST_F(MedsIntake, TheRecordFiltersActivityAndApprovalAndCountsTheCurrentOnes)
{
    auto p = add_patient();
    const auto s = add_substance("ibuprofen", "400", "mg");
    const auto active = add_intake(p, s, std::nullopt);                                          // long-term
    const auto unknown = add_intake(p, s, std::nullopt, "is_long_term = NULL");                  // activity unknown
    const auto ended = add_intake(p, s, std::nullopt, "discontinued = now() - interval '1 day'");  // inactive
    const auto unapproved = add_intake(p, s, std::nullopt, "intake_is_approved_of = false");
    auto other = add_patient("Bert", "Roth");
    add_intake(other, s, std::nullopt);

    qzClinicalRecord::cClinicalRecord emr(p.pk);
    // Reduces entries to their keys, which are then compared without regard to order.
    auto keys = [](const std::vector<cSubstanceIntakeEntry>& entries) {
        std::vector<std::int64_t> out;
        for (const auto& e : entries) out.push_back(e.pk());
        return out;
    };
    using testing::UnorderedElementsAre;
    // By default inactive entries are included and unapproved ones are left out.
    EXPECT_THAT(keys(emr.get_current_substance_intake()), UnorderedElementsAre(active, unknown, ended));
    // Unknown activity is not the same as inactive: only the discontinued entry drops out.
    EXPECT_THAT(keys(emr.get_current_substance_intake({.include_inactive = false})), UnorderedElementsAre(active, unknown));
    EXPECT_THAT(keys(emr.get_current_substance_intake({.include_unapproved = true})),
                UnorderedElementsAre(active, unknown, ended, unapproved));
    // The shifted key belongs to none of this patient's entries, so the episode filter has to
    // leave nothing.
    EXPECT_THAT(keys(emr.get_current_substance_intake({.episodes = std::vector<std::int64_t>{p.episode + 1000}})),
                testing::IsEmpty());
    // The sort text carries a second statement and has to be refused with an exception, not run.
    EXPECT_THROW(emr.get_current_substance_intake({.order_by = "substance; drop table x"}), std::invalid_argument);
    // Counts the long-term entry and the one of unknown activity; the ended and the unapproved
    // ones do not count. The summary below lists the same two and does not merge them, though
    // their text is identical.
    EXPECT_EQ(emr.get_statistics().active_drugs, 2);
    EXPECT_THAT(emr.format_summary(), HasSubstr(" 2 active medications\n   ibuprofen 400mg\n   ibuprofen 400mg\n"));

    // Through the record, filed under its active encounter.
    auto added = emr.add_substance_intake(s, std::nullopt, p.episode, std::string("tablet"));
    ASSERT_TRUE(added);
    // The caller passes an episode but no encounter; the record fills in its own active one.
    EXPECT_EQ(added->pk_encounter(), emr.active_encounter().pk());
}

// Each case sets the columns by SQL, reloads the entry and compares the whole line, so spacing and
// punctuation are fixed as well.
TEST_F(MedsIntake, TheOneLineTextShowsTermAndStateOrTheirUncertainty)
{
    auto p = add_patient();
    const auto s = add_substance("ibuprofen", "400", "mg");
    // The tail is what follows the date, which is the same for all cases.
    struct cCase {
        std::string set;
        std::string expected_tail;
    };
    // A question mark stands for "not known". With is_long_term NULL both the term and the state
    // are uncertain, so the line reads "?short-term" and "?ongoing".
    const cCase cases[] = {
        {"is_long_term = NULL", "(\u2192 ?short-term): ibuprofen 400mg tablet (?ongoing)"},
        {"is_long_term = true", "(\u2192 long-term): ibuprofen 400mg tablet (ongoing)"},
        {"is_long_term = false, discontinued = now() - interval '1 day'",
         "(\u2192 short-term): ibuprofen 400mg tablet (inactive)"},
    };
    for (const auto& c : cases) {
        // Noon UTC keeps the calendar day at 2026-03-01 for local offsets from -12 up to just
        // under +12 hours, so the expected date hardly depends on the machine's time zone.
        const auto pk = add_intake(p, s, std::nullopt, "preparation = 'tablet', clin_when = '2026-03-01 12:00+00', " + c.set);
        auto e = cSubstanceIntakeEntry::load_existing(pk);
        EXPECT_EQ(e.format(), "2026-03-01 " + c.expected_tail) << c.set;
    }
    // A known duration takes the place of the guessed term: with is_long_term still NULL,
    // "short-term" must no longer appear after the arrow. The exact wording of the duration is
    // left open here.
    const auto pk = add_intake(p, s, std::nullopt, "preparation = 'tablet', clin_when = '2026-03-01 12:00+00', "
                                                   "is_long_term = NULL, duration = '10 days'");
    const auto line = cSubstanceIntakeEntry::load_existing(pk).format({.left_margin = 2, .date_format = "%d.%m.%Y"});
    EXPECT_THAT(line, testing::StartsWith("  01.03.2026 (\u2192 "));
    EXPECT_THAT(line, testing::Not(HasSubstr("short-term")));
}

// Follows the fields of an intake into the stored allergy, first for a component of a
// two-substance drug, then for a plain substance.
TEST_F(MedsIntake, AnEntryTurnsIntoAnAllergyAgainstItsDrug)
{
    auto p = add_patient();
    const auto drug = add_drug("Dolomo", "tablet", "N02BE51");
    dbo("UPDATE ref.branded_drug SET external_code = '1234567', external_code_type = 'DE-PZN' WHERE pk = $1",
        {std::to_string(drug)});
    // Created without an ATC code, so that the code of the allergy can only come from the drug.
    const auto para = add_substance("paracetamol", "250", "mg");
    const auto comp = add_component(drug, para);
    // The patient's intake refers to paracetamol alone. Codeine is added to show that the generics
    // name all components of the drug, sorted by name and not by the order in which they were
    // added.
    add_component(drug, add_substance("codeine", "30", "mg"));
    // The reason for stopping becomes the reaction of the allergy.
    const auto intake = add_intake(p, std::nullopt, comp, "discontinue_reason = 'urticaria'");
    dbo("INSERT INTO clin.allergy_state (fk_encounter, has_allergy) VALUES ($1, 1)", {std::to_string(p.encounter)});

    auto e = cSubstanceIntakeEntry::load_existing(intake);
    auto allergy = e.turn_into_allergy(p.encounter);
    // Reloaded by key, so the checks below see the database row and not the object that was just
    // filled.
    const auto stored = qzAllergy::cAllergy::load_existing(allergy.pk());
    // For a drug, the component's substance goes into the allergene and the brand name into the
    // substance field.
    EXPECT_EQ(stored.allergene(), "paracetamol");
    EXPECT_EQ(stored.substance(), "Dolomo");
    EXPECT_EQ(stored.reaction(), "urticaria");
    EXPECT_EQ(stored.atc_code(), "N02BE51") << "the brand's, the substance has none";
    // Code type and code are joined by four colons: DE-PZN and 1234567 give DE-PZN::::1234567.
    EXPECT_EQ(stored.substance_code(), "DE-PZN::::1234567");
    EXPECT_EQ(stored.generics(), "codeine; paracetamol");
    EXPECT_EQ(stored.type(), "allergy");

    const auto plain = add_intake(p, add_substance("penicillin V", "1", "MU", "J01CE02"), std::nullopt);
    // The second argument sets the type, which is "allergy" when left out as above. With no drug
    // behind the entry, the substance's own name serves as both substance and generics, and there
    // is no external code.
    auto intolerance = cSubstanceIntakeEntry::load_existing(plain).turn_into_allergy(p.encounter, "sensitivity");
    const auto stored_b = qzAllergy::cAllergy::load_existing(intolerance.pk());
    EXPECT_EQ(stored_b.type(), "sensitivity");
    EXPECT_EQ(stored_b.substance(), "penicillin V");
    EXPECT_EQ(stored_b.generics(), "penicillin V");
    EXPECT_EQ(stored_b.atc_code(), "J01CE02");
    EXPECT_FALSE(stored_b.substance_code().has_value());
}

// Three intakes cover the lookup: a code with a dose, a code without one, and no code at all,
// where the drug's code steps in.
TEST_F(MedsIntake, TheDDDComesFromTheSubstanceCodeWhenItHasOne)
{
    auto p = add_patient();
    // The ATC rows refer to a data source, so that row comes first and its key is read back from
    // RETURNING.
    const auto src = std::stoll(*dbo("INSERT INTO ref.data_source (name_long, name_short, version) "
                                     "VALUES ('ATC', 'ATC', '1') RETURNING pk"));
    // The middle code is in the table but has a NULL dose. That is a different case from having no
    // code, and the two are told apart below.
    for (const auto& [code, ddd] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"C07AB02", "0.15"}, {"C07AB52", std::nullopt}, {"C07FB02", "1"}})
        dbo("INSERT INTO ref.atc (fk_data_source, code, term, ddd, unit) VALUES ($1, $2, 'x', $3, 'g')",
            {std::to_string(src), code, ddd});
    const auto with_ddd = add_substance("metoprolol", "95", "mg", "C07AB02");
    const auto without_ddd = add_substance("metoprolol comb", "95", "mg", "C07AB52");
    const auto no_code = add_substance("felodipine", "5", "mg");
    const auto drug = add_drug("Mobloc", "tablet", "C07FB02");

    auto ddd_of = [&](std::int64_t intake) {
        auto e = cSubstanceIntakeEntry::load_existing(intake);
        auto row = e.ddd();
        return row ? (*row)["ddd"].to_text() + " " + (*row)["unit"].as_text() : std::string("<none>");
    };
    EXPECT_EQ(ddd_of(add_intake(p, with_ddd, std::nullopt)), "0.15 g");
    EXPECT_EQ(ddd_of(add_intake(p, std::nullopt, add_component(drug, without_ddd))), "<none>")
        << "the substance's code decides; the brand's is not tried";
    EXPECT_EQ(ddd_of(add_intake(p, std::nullopt, add_component(drug, no_code))), "1 g");
}

// Two strengths of one brand have to share a block, while the notes keep one row per intake. The
// texts contain characters that LaTeX treats as commands, and the result is also compiled, since
// equal strings alone do not show that LaTeX accepts them.
TEST_F(MedsIntake, TheMedicationListGroupsByBrandAndEscapesEveryValue)
{
    auto p = add_patient();
    const auto drug = add_drug("Ramipril_HEXAL", "tablet");
    const auto five = add_component(drug, add_substance("ramipril", "5", "mg"));
    const auto ten = add_component(drug, add_substance("ramipril", "10", "mg"));
    add_intake(p, std::nullopt, five, "schedule = '1-0-0'");
    add_intake(p, std::nullopt, ten, "schedule = '0-0-1', aim = '50% dose & _blood_ pressure #1'");
    add_intake(p, add_substance("ibuprofen", "400", "mg"), std::nullopt,
               "preparation = 'tablet', aim = 'pain', narrative = 'take with food & water_#2 100%'");
    // Zinc has ended and iron, added next, is unapproved. Neither appears in the expected list, so
    // the printed list holds only current, approved intakes.
    add_intake(p, add_substance("zinc", "25", "mg"), std::nullopt,
               "preparation = 'tablet', discontinued = now() - interval '1 day'");
    add_intake(p, add_substance("iron", "100", "mg"), std::nullopt,
               "preparation = 'tablet', intake_is_approved_of = false");

    const auto list = qzExportLatexMedication::format_substance_intake(p.pk);
    EXPECT_EQ(list,
              "\\noindent Medication list {\\tiny (ordered by brand)\\par}\n"
              "\n"
              "\\noindent \\begin{tabular}{|l|l|}\n"
              "\\hline\n"
              "Drug & Regimen \\\\ \n"
              "\\hline\n"
              "\n"
              "\\hline\n"
              "Ramipril\\_HEXAL tablet & 0-0-1 \\\\ \n"
              "5mg/10mg & {\\scriptsize 50\\% dose \\& \\_blood\\_ pressure \\#1\\par} \\\\ \n"
              "\\hline \n"
              "ibuprofen tablet &  \\\\ \n"
              "400mg & {\\scriptsize pain\\par} \\\\ \n"
              "\\hline\n"
              "\n"
              "\\end{tabular}\n");
    expect_compiles(list);

    // The notes put the brand name before the preparation. Ibuprofen has no brand, which leaves
    // the two blanks in front of "tablet".
    const auto notes = qzExportLatexMedication::format_substance_intake_notes(p.pk);
    EXPECT_THAT(notes, HasSubstr("ibuprofen & 400mg &  tablet & {\\scriptsize take with food \\& water\\_\\#2 100\\%} "
                                 "\\\\\n \\hline \n"));
    // An intake without a note still gets its row, with an empty last cell.
    EXPECT_THAT(notes, HasSubstr("ramipril & 10mg & Ramipril\\_HEXAL tablet & {\\scriptsize } \\\\\n"));
    expect_compiles(notes);
}

// Calls the functions that take entries directly, so no patient is needed. Both tables are
// compiled in one document, which also shows that an empty tabular holding only rules is accepted.
TEST_F(MedsIntake, AnEmptyListIsTheFrameWithoutRows)
{
    EXPECT_EQ(qzExportLatexMedication::format_substance_intake_entries({}),
              "\\noindent Medication list {\\tiny (ordered by brand)\\par}\n\n\\noindent \\begin{tabular}{|l|l|}\n"
              "\\hline\nDrug & Regimen \\\\ \n\\hline\n\n\\hline\n\n\n\\end{tabular}\n");
    expect_compiles(qzExportLatexMedication::format_substance_intake_entries({}) +
                    qzExportLatexMedication::format_substance_intake_notes_entries({}));
}

// Both tables byte for byte over a small fixture: a printed medication list
// of yesterday is the one of today.
TEST_F(MedsIntake, BothMedicationTablesKeepTheirExactBytes)
{
    // fill creates the patient's intakes; list and notes hold the complete expected output of the
    // two formatters. Any change to a blank or line break in them has to be made here as well.
    struct cCase {
        const char* name;
        std::function<void(const cPatient&)> fill;
        const char* list;
        const char* notes;
    };
    const cCase cases[] = {
        {"empty",
         [](const cPatient&) {},
         "\\noindent Medication list {\\tiny (ordered by brand)\\par}\n"
         "\n"
         "\\noindent \\begin{tabular}{|l|l|}\n"
         "\\hline\n"
         "Drug & Regimen \\\\ \n"
         "\\hline\n"
         "\n"
         "\\hline\n"
         "\n"
         "\n"
         "\\end{tabular}\n",
         "\n"
         "{\\small\n"
         "\\noindent Additional notes\n"
         "\n"
         "\\noindent \\begin{tabular}{|l|l|l|l|}\n"
         "\\hline\n"
         "Substance & Strength & Brand & \\\\ \n"
         "\\hline\n"
         "\n"
         "\n"
         "\\end{tabular}\n"
         "}\n"},
        {"one intake",
         [&](const cPatient& p) {
             // No narrative is given, yet the notes still contain the row. The aim appears only in
             // the list.
             add_intake(p, add_substance("candesartan", "8", "mg"), std::nullopt,
                        "preparation = 'tablet', schedule = '1-0-0', aim = 'blood pressure'");
         },
         "\\noindent Medication list {\\tiny (ordered by brand)\\par}\n"
         "\n"
         "\\noindent \\begin{tabular}{|l|l|}\n"
         "\\hline\n"
         "Drug & Regimen \\\\ \n"
         "\\hline\n"
         "\n"
         "\\hline\n"
         "candesartan tablet & 1-0-0 \\\\ \n"
         "8mg & {\\scriptsize blood pressure\\par} \\\\ \n"
         "\\hline\n"
         "\n"
         "\\end{tabular}\n",
         "\n"
         "{\\small\n"
         "\\noindent Additional notes\n"
         "\n"
         "\\noindent \\begin{tabular}{|l|l|l|l|}\n"
         "\\hline\n"
         "Substance & Strength & Brand & \\\\ \n"
         "\\hline\n"
         "candesartan & 8mg &  tablet & {\\scriptsize } \\\\\n"
         " \\hline \n"
         "\n"
         "\n"
         "\\end{tabular}\n"
         "}\n"},
        {"special characters and umlauts",
         [&](const cPatient& p) {
             // Name, strength unit, schedule, aim and note each carry special characters, so no
             // column can skip the escaping. The replacements must not be escaped again: a
             // backslash becomes $\backslash$ with bare dollar signs, whereas a typed dollar sign
             // becomes \$.
             const auto drug = add_drug("\u00c4&%$#_{}~^\\ \u00d6l", "Tr\u00f6pfchen");
             // The backslash just before the closing quote of the note is an ordinary character in
             // a standard SQL string, so the text ends there with a single backslash.
             add_intake(p, std::nullopt, add_component(drug, add_substance("s\u00fc\u00df_#1", "2.5", "m%")),
                        "schedule = '\u00bd-0-\u00bd & 50%', aim = '{~^\\} f\u00fcr \u00c4rger $', "
                        "narrative = '\u00dcbelkeit & 100% $ #_{}~^\\'");
         },
         "\\noindent Medication list {\\tiny (ordered by brand)\\par}\n"
         "\n"
         "\\noindent \\begin{tabular}{|l|l|}\n"
         "\\hline\n"
         "Drug & Regimen \\\\ \n"
         "\\hline\n"
         "\n"
         "\\hline\n"
         "Ä\\&\\%\\$\\#\\_\\{\\}\\textasciitilde{}\\textasciicircum{}$\\backslash$ Öl Tröpfchen & ½-0-½ \\& 50\\% \\\\ \n"
         "2.5m\\% & {\\scriptsize \\{\\textasciitilde{}\\textasciicircum{}$\\backslash$\\} für Ärger \\$\\par} \\\\ \n"
         "\\hline\n"
         "\n"
         "\\end{tabular}\n",
         "\n"
         "{\\small\n"
         "\\noindent Additional notes\n"
         "\n"
         "\\noindent \\begin{tabular}{|l|l|l|l|}\n"
         "\\hline\n"
         "Substance & Strength & Brand & \\\\ \n"
         "\\hline\n"
         "süß\\_\\#1 & 2.5m\\% & Ä\\&\\%\\$\\#\\_\\{\\}\\textasciitilde{}\\textasciicircum{}$\\backslash$ Öl Tröpfchen & {\\scriptsize Übelkeit \\& 100\\% \\$ \\#\\_\\{\\}\\textasciitilde{}\\textasciicircum{}$\\backslash$} \\\\\n"
         " \\hline \n"
         "\n"
         "\n"
         "\\end{tabular}\n"
         "}\n"},
        {"several intakes",
         [&](const cPatient& p) {
             const auto drug = add_drug("Ramipril HEXAL", "tablet");
             add_intake(p, std::nullopt, add_component(drug, add_substance("ramipril", "5", "mg")),
                        "schedule = '1-0-0', aim = 'blood pressure'");
             // Same brand as the 5 mg entry, so the list joins the strengths to "5mg/10mg" and
             // gives each aim its own line. The notes keep two rows.
             add_intake(p, std::nullopt, add_component(drug, add_substance("ramipril", "10", "mg")),
                        "schedule = '0-0-1', aim = 'heart failure'");
             add_intake(p, add_substance("metformin", "500", "mg"), std::nullopt,
                        "preparation = 'tablet', schedule = '1-0-1', narrative = 'with meals'");
             // Added after metformin but expected before it: the output follows the names, not the
             // order of entry. The branded drug comes ahead of both plain substances.
             add_intake(p, add_substance("ibuprofen", "400", "mg"), std::nullopt,
                        "preparation = 'tablet', aim = 'pain'");
         },
         "\\noindent Medication list {\\tiny (ordered by brand)\\par}\n"
         "\n"
         "\\noindent \\begin{tabular}{|l|l|}\n"
         "\\hline\n"
         "Drug & Regimen \\\\ \n"
         "\\hline\n"
         "\n"
         "\\hline\n"
         "Ramipril HEXAL tablet & 0-0-1 \\\\ \n"
         "5mg/10mg & {\\scriptsize blood pressure\\par} \\\\ \n"
         "& {\\scriptsize heart failure\\par} \\\\ \n"
         "\\hline \n"
         "ibuprofen tablet &  \\\\ \n"
         "400mg & {\\scriptsize pain\\par} \\\\ \n"
         "\\hline \n"
         "metformin tablet & 1-0-1 \\\\ \n"
         "500mg & \\\\ \n"
         "\\hline\n"
         "\n"
         "\\end{tabular}\n",
         "\n"
         "{\\small\n"
         "\\noindent Additional notes\n"
         "\n"
         "\\noindent \\begin{tabular}{|l|l|l|l|}\n"
         "\\hline\n"
         "Substance & Strength & Brand & \\\\ \n"
         "\\hline\n"
         "ramipril & 5mg & Ramipril HEXAL tablet & {\\scriptsize } \\\\\n"
         " \\hline \n"
         " \n"
         "ramipril & 10mg & Ramipril HEXAL tablet & {\\scriptsize } \\\\\n"
         " \\hline \n"
         " \n"
         "ibuprofen & 400mg &  tablet & {\\scriptsize } \\\\\n"
         " \\hline \n"
         " \n"
         "metformin & 500mg &  tablet & {\\scriptsize with meals} \\\\\n"
         " \\hline \n"
         "\n"
         "\n"
         "\\end{tabular}\n"
         "}\n"},
    };
    // Numbers the patients, so every case gets a fresh one and the intakes of earlier cases cannot
    // leak into its tables.
    int n = 0;
    for (const auto& c : cases) {
        const auto p = add_patient("Case", std::to_string(++n));
        c.fill(p);
        EXPECT_EQ(qzExportLatexMedication::format_substance_intake(p.pk), c.list) << c.name;
        EXPECT_EQ(qzExportLatexMedication::format_substance_intake_notes(p.pk), c.notes) << c.name;
    }
}

// Covers the forms the search accepts: an intake, a drug, free text and nothing. Checking only the
// end of the address leaves the fixed part of the query free to change.
TEST_F(MedsIntake, TheRenalDosingSearchAsksForCodesThenNames)
{
    auto p = add_patient();
    const auto amio = add_intake(p, add_substance("Amiodarone", "200", "mg", "C01BD01"), std::nullopt);
    const auto url = drug2renal_insufficiency_url(cSubstanceIntakeEntry::load_existing(amio));
    EXPECT_THAT(url, testing::StartsWith("https://"));
    EXPECT_THAT(url, HasSubstr("site%3A"));
    // The code comes first, then the name without its final "e": Amiodarone is searched as
    // Amiodaron.
    EXPECT_THAT(url, testing::EndsWith("+C01BD01+OR+Amiodaron"));

    const auto drug = add_drug("Glucophage", "tablet", "A10BA02");
    // Substance and drug carry the same code here, and the query must contain it only once.
    const auto metf = add_intake(p, std::nullopt, add_component(drug, add_substance("Metformine", "500", "mg", "A10BA02")));
    EXPECT_THAT(drug2renal_insufficiency_url(cSubstanceIntakeEntry::load_existing(metf)), testing::EndsWith("+A10BA02+OR+Metformin"));
    // Given the drug itself, the query ends with its code and adds no name.
    EXPECT_THAT(drug2renal_insufficiency_url(cBrandedDrug::load_existing(drug)), testing::EndsWith("+A10BA02"));
    // Free text: each term percent-encoded, the catalogue's codes first.
    EXPECT_THAT(drug2renal_insufficiency_url(std::string("metformine & co")),
                testing::EndsWith("+metformine%20%26%20co"));
    // The typed brand name is found in the catalogue, which adds the drug's code. The text before,
    // "metformine & co", matches nothing and is searched as it stands.
    EXPECT_THAT(drug2renal_insufficiency_url(std::string("Glucophage")), testing::EndsWith("+A10BA02+OR+Glucophag"));
    EXPECT_EQ(drug2renal_insufficiency_url(), drug2renal_insufficiency_url(std::monostate{}));
    // With nothing to look for, the result is an address without a search in it.
    EXPECT_THAT(drug2renal_insufficiency_url(), testing::Not(HasSubstr("search")));
}

// Triggers the hook twice, once by a signal sent by hand and once by a real insert, and tells from
// the script's output file when each run happened.
TEST_F(MedsIntake, TheChangeHookRunsOnTheHookWorkerNotOnTheSendingThread)
{
    // A script whose first run sleeps for seconds before it writes: a
    // sender that does not wait for it is back while nothing is written.
    std::filesystem::create_directories(_home / ".quorel" / "scripts");
    const auto script = _home / ".quorel" / "scripts" / "hook_script";
    // The output file doubles as the "has run before" mark: the first run finds none and sleeps 6
    // seconds, later runs write at once. The temporary stream closes at the end of this statement,
    // so the script is complete before it is imported.
    std::ofstream(script) << "[ -e \"$HOME/hooks_ran\" ] || sleep 6\necho \"$1\" >> \"$HOME/hooks_ran\"\n";
    // Gives the script owner-only access whatever the umask was; without this the import below has
    // no defined file mode to work with.
    ASSERT_EQ(::chmod(script.c_str(), 0600), 0);
    // Must follow the writing of the script. reimport asks for a fresh load even if an earlier
    // test in this process has already imported a hook module.
    qzHooks::import_hook_module({.reimport = true});
    connect_intake_hook();

    auto p = add_patient();
    // Uses a connection of its own and has to exist before the insert below, because PostgreSQL
    // delivers a notification only to sessions that are already listening.
    auto listener = std::make_unique<qzBackendListener::cListener>(
        qzPG2::get_raw_connection({.dsn = _scratch.dsn()}),
        qzBackendListener::cOptions{.poll_interval = std::chrono::milliseconds(200),
                                    .pk_identity = std::to_string(p.pk)});
    qzDispatcher::send(qzDispatcher::cRowsChanged{
        .name = "substance_intake_mod_db", .tables = {"clin.substance_intake"}, .pk_identity = 0});
    // Has to follow the send directly. Had the hook run on this thread, send would have returned
    // only after the sleep, with the line already written.
    EXPECT_EQ(hooks_ran(), "");

    // The real road: a new intake, the database's notification, the hook.
    ASSERT_TRUE(create_substance_intake(add_substance("x", "1", "mg"), std::nullopt, std::string("tablet"),
                                        p.encounter, p.episode));
    // Waits for both lines, at most 2400 times 25 ms, which is 60 seconds plus the time spent
    // reading. That leaves ample room for the 6-second sleep and the 200 ms polling, and the loop
    // ends as soon as the second line is there.
    for (int i = 0; i < 2400 && hooks_ran().find("after_substance_intake_modified\nafter_substance_intake_modified") ==
                                    std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // One line comes from the signal sent by hand and one from the insert. Comparing the whole
    // text also catches a surplus run that has been written by then.
    EXPECT_EQ(hooks_ran(), "after_substance_intake_modified\nafter_substance_intake_modified\n");
    // Stops the listener explicitly before the fixture is torn down.
    listener->shutdown();
}

}  // namespace
