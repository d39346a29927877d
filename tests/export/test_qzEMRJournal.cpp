// The journal of a record: the table's date and author columns shown only
// when they change, the category letters (the ellipsis for notes without
// one), wrapping at 72 columns with blank continuation cells, the newest
// notes alone as the end of the whole table, the file and its default name,
// and the refusal without a patient.

#include "test_qzEMRSupport.hpp"

#include "qzEMRJournal.hpp"
#include "qzPersonPatient.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

using qzEMRJournal::cEMRJournalExporter;

// Writes notes into a scratch database under two accounts, exports the patient's journal and
// compares the text with a literal table or with another export. The two helpers differ in the
// account that inserts, because the Doc column follows it: user_note's rows appear under the staff
// name a test adds, owner_note's as "qz-dbo". Order and cell contents come from the clinical time
// passed in, so tests can insert in another order than they expect. Text that depends on the
// moment of the run goes through normalised() before it is compared.
class EmrJournal : public qzEMRTest::cEMRFixture {
protected:
    // A note written by the practice account, at a given clinical time.
    void user_note(const std::string& enc, const std::string& epi, const std::optional<std::string>& cat,
                   const std::string& text, const std::string& when)
    {
        // dbo() would write as the other account, so this insert opens a connection of its own,
        // with writing asked for explicitly.
        auto conn = _scratch.connect({.account = qzTestDb::eAccount::user, .read_write = true});
        qzTestDb::exec(conn.get(),
                       "INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, soap_cat, narrative, clin_when) "
                       "VALUES ($1, $2, $3, $4, $5)",
                       {enc, epi, cat, text, when});
    }
    // Takes the category as a plain string, so a note without one has to go through user_note.
    void owner_note(const std::string& enc, const std::string& epi, const std::string& cat, const std::string& text,
                    const std::string& when)
    {
        dbo("INSERT INTO clin.clin_narrative (fk_encounter, fk_episode, soap_cat, narrative, clin_when) "
            "VALUES ($1, $2, $3, $4, $5)",
            {enc, epi, cat, text, when});
    }
    // The journal with the modification stamps (the time of the test run)
    // and the export time replaced.
    static std::string normalised(const std::string& journal)
    {
        // Only a parenthesised date with minutes matches. The days in the first column have no
        // parentheses, so they stay and are still compared.
        std::string out = std::regex_replace(journal, std::regex(R"(\(\d{4}-\d\d-\d\d \d\d:\d\d\))"), "(MOD)");
        // The line is replaced and not removed, so a journal without its export line still fails
        // the comparison.
        return std::regex_replace(out, std::regex("Exported: [^\n]*\n"), "Exported: NOW\n");
    }
};

TEST_F(EmrJournal, TableShowsChangesOfDateAndAuthorAndWrapsNotes)
{
    // Gives the account behind user_note the name expected in the Doc column.
    add_staff(me(), "ann");
    auto pat = add_person("Anna", "Weber", "f", "1980-05-01 11:11:11+00");
    const auto enc = std::to_string(add_encounter(pat));
    const auto epi = std::to_string(add_episode(std::stoll(enc), "cough"));
    std::string long_note;
    // Thirty words of four letters make 149 characters. Fourteen words with their spaces take 69
    // of the 72 columns and a fifteenth would need 74, so the note breaks into 14, 14 and 2 words.
    for (int i = 0; i < 30; ++i) long_note += (i ? " " : "") + std::string("abcd");
    // The later note goes in first, so a table in order of insertion would not match.
    owner_note(enc, epi, "o", "second", "2024-03-04 09:05+00");
    owner_note(enc, epi, "s", "first", "2024-03-04 09:00+00");
    user_note(enc, epi, "a", "third by another author", "2024-03-04 09:10+00");
    user_note(enc, epi, "p", long_note, "2024-03-05 08:00+00");
    // The CR LF has to end up as one line break: "note" gets a continuation row, and no carriage
    // return may remain in the cell.
    user_note(enc, epi, std::nullopt, "admin\r\nnote", "2024-03-05 08:05+00");

    auto patient = std::make_shared<qzPerson::cIdentity>(qzPerson::cIdentity::load_existing(pat));
    std::ostringstream out;
    cEMRJournalExporter().export_journal(out, patient);

    const std::string dashes = std::string(101, '-');
    const std::string words14 = "abcd abcd abcd abcd abcd abcd abcd abcd abcd abcd abcd abcd abcd abcd";
    // A new day prints the author again even when it is the same one: "ann" wrote the last note of
    // 2024-03-04 and still appears in the first row of 2024-03-05. The stamp follows a note's last
    // line only, not each wrapped row.
    const std::string expected =
        "Chronological EMR Journal\n=========================\n"
        "Patient: Weber, Anna (f), No: " + std::to_string(pat) + "\n"
        "Born   : " + patient->get_formatted_dob({.format = "%x"}) + ", age: " + patient->get_medical_age() + "\n\n"
        ".-" + dashes + "\n"
        "|   Happened |       Doc |     | Narrative\n"
        "|-" + dashes + "\n"
        "| 2024-03-04 |    qz-dbo |   S | first (MOD)\n"
        "|            |           |   O | second (MOD)\n"
        "|            |       ann |   A | third by another author (MOD)\n"
        "| 2024-03-05 |       ann |   P | " + words14 + "\n"
        "|            |           |     | " + words14 + "\n"
        "|            |           |     | abcd abcd (MOD)\n"
        "|            |           |   \u2026 | admin\n"
        "|            |           |     | note (MOD)\n"
        "`-" + dashes + "\n\n"
        "Exported: NOW\n";
    EXPECT_EQ(normalised(out.str()), expected);
}

TEST_F(EmrJournal, TheNewestNotesAloneAreTheEndOfTheWholeTable)
{
    add_staff(me(), "ann");
    auto pat = add_person("Anna", "Weber", "f", "1980-05-01 11:11:11+00");
    const auto enc = std::to_string(add_encounter(pat));
    const auto epi = std::to_string(add_episode(std::stoll(enc), "cough"));
    // A second episode, so that the order by time has to hold across episodes.
    const auto other_epi = std::to_string(add_episode(std::stoll(enc), "knee"));
    // Days of several notes and authors, notes alike in every key but the
    // row's own, long ones and one of two lines.
    std::string long_note;
    // Forty words wrap to three rows (14, 14 and 12), so counting rows instead of notes would cut
    // at the wrong place.
    for (int i = 0; i < 40; ++i) long_note += (i ? " " : "") + std::string("wort");
    owner_note(enc, epi, "s", "one", "2024-03-04 09:00+00");
    // Asking for the newest 6 or 7 of the eight notes cuts inside this group of three, which works
    // only if ties are broken the same way with and without a limit.
    owner_note(enc, epi, "s", "two, alike", "2024-03-04 09:00+00");
    owner_note(enc, epi, "s", "three, alike", "2024-03-04 09:00+00");
    user_note(enc, epi, "o", long_note, "2024-03-04 10:00+00");
    user_note(enc, other_epi, "o", "four", "2024-03-04 11:00+00");
    owner_note(enc, epi, "a", "five", "2024-03-05 08:00+00");
    user_note(enc, epi, std::nullopt, "six\nin two lines", "2024-03-05 09:00+00");
    user_note(enc, epi, "p", "seven", "2024-03-06 08:00+00");
    // Has to equal the number of inserts above; both the whole flag and the row count are checked
    // against it.
    const std::size_t notes = 8;

    const std::string whole = cEMRJournalExporter::table(pat).text;
    // Makes sure the reference has content before its endings are compared.
    ASSERT_NE(whole.find("| 2024-03-06 |       ann |   P | seven ("), std::string::npos) << whole;
    // Covers no notes, cuts between and inside days, exactly all eight, and more than there are.
    for (const std::size_t newest : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 8u, 20u}) {
        const auto part = cEMRJournalExporter::table(pat, newest);
        EXPECT_EQ(part.whole, newest >= notes) << newest;
        // The part keeps the blank cells of the whole. With 2 notes it starts at "six", whose date
        // cell is empty because "five" opened that day, and the date must not be filled in again.
        EXPECT_TRUE(whole.ends_with(part.text)) << newest << " newest:\n" << part.text << "\nwhole:\n" << whole;
        const std::size_t from = whole.size() - part.text.size();
        // An ending could also begin in the middle of a row; this asks for a row boundary. With 0
        // notes it checks that the table ends in a line feed.
        EXPECT_TRUE(from == 0 || whole[from - 1] == '\n') << newest;
        // As many notes as asked: the lines with a category in its column.
        std::size_t shown = 0;
        // Byte 27 starts the three-wide category cell, which is blank on continuation rows. The
        // step needs a line feed after the last row too: find() would otherwise give npos, and
        // adding 1 would wrap to 0 and start over.
        for (std::size_t at = 0; at < part.text.size(); at = part.text.find('\n', at) + 1)
            shown += part.text.compare(at + 27, 3, "   ") != 0;
        EXPECT_EQ(shown, std::min(newest, notes)) << part.text;
    }

    // The export is the three parts.
    auto patient = std::make_shared<qzPerson::cIdentity>(qzPerson::cIdentity::load_existing(pat));
    std::ostringstream out;
    cEMRJournalExporter().export_journal(out, patient);
    // Both sides are normalised because the export time is taken once for each.
    EXPECT_EQ(normalised(out.str()),
              normalised(cEMRJournalExporter::head(*patient) + whole + cEMRJournalExporter::foot()));
}

TEST_F(EmrJournal, FileGoesToThePatientsExportDirectory)
{
    auto pat = add_person("Anna", "Weber", "f", "1980-05-01 11:11:11+00");
    add_note(add_encounter(pat), add_episode(add_encounter(pat), "cough"), "a note");
    auto patient = std::make_shared<qzPerson::cIdentity>(qzPerson::cIdentity::load_existing(pat));
    const auto written = cEMRJournalExporter().export_to_file(std::nullopt, patient);
    EXPECT_EQ(written, _home / "quorel/export/EMR/Weber-Anna-1980-05-01/emr-journal-Weber-Anna-1980-05-01.txt");
    std::ifstream in(written);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(text.starts_with("Chronological EMR Journal\n")) << text;
    EXPECT_NE(text.find(" a note ("), std::string::npos) << text;

    // Names as typed cannot lead out of the export directory.
    auto odd = std::make_shared<qzPerson::cIdentity>(qzPerson::cIdentity::load_existing(add_person(".hidden", "O'Brien/../x")));
    // Slashes, dots and the apostrophe drop out of the names, and "unknown" stands where the birth
    // date would.
    const auto odd_file = cEMRJournalExporter().export_to_file(std::nullopt, odd);
    // Exactly one directory below EMR: a slash or ".." left in the name would change the depth.
    EXPECT_EQ(odd_file.parent_path().parent_path(), _home / "quorel/export/EMR");
    EXPECT_EQ(odd_file.filename(), "emr-journal-OBrienx-hidden-unknown.txt");
    EXPECT_TRUE(std::filesystem::is_regular_file(odd_file));
}

TEST_F(EmrJournal, WithoutPatientIsRefused)
{
    // Without an argument the exporter falls back on the active patient, so one left over from
    // elsewhere would defeat the test.
    ASSERT_FALSE(qzPerson::qzCurrentPatient().connected());
    std::ostringstream out;
    try {
        cEMRJournalExporter().export_journal(out);
        // FAIL returns from the test and throws nothing, so the handler below cannot swallow it.
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "[cEMRJournalExporter].export(): no active patient");
    }
    // The refusal has to come before the heading is written, and below before the file is created.
    EXPECT_EQ(out.str(), "");
    EXPECT_THROW(cEMRJournalExporter().export_to_file(_home / "j.txt"), std::invalid_argument);
    EXPECT_FALSE(std::filesystem::exists(_home / "j.txt"));
}

}  // namespace
